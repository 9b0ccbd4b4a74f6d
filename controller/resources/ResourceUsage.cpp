/*
 * Finds which library resources a graph or preset names, and words such uses for a reply to the
 * page. The walks hand each filled slot to the visitor as it is met and gather nothing, so a
 * resource named by several slots is reported once per slot, and a visitor that wants each holder
 * once must drop the repeats itself. The reply functions work on uses already collected.
 */
#include "controller/resources/ResourceUsage.h"

#include "controller/resources/ResourceRecord.h"

namespace tonewell {

void WalkGraphResourceUses(const SignalGraph& graph, const ResourceUse& use, const ResourceUseVisitor& visit) {
    for (const GraphNode& node : graph.nodes)
        for (const ResourceRef& slot : node.resources)
            if (!slot.resourceType.empty() && !slot.resourceId.empty())
                visit(ResourceKey(slot.resourceType, slot.resourceId), use);
}

void WalkPresetResourceUses(const Preset& preset, const ResourceUseVisitor& visit) {
    // The graphs below are all reported under this one use, so a resource found only in a scene or
    // in the global chain copy still shows the preset as its holder.
    const ResourceUse use{"preset", !preset.name.empty() ? preset.name
                                    : !preset.id.empty() ? preset.id
                                                         : std::string("Unnamed preset")};
    WalkGraphResourceUses(preset.graph, use, visit);
    for (const PresetScene& scene : preset.scenes) WalkGraphResourceUses(scene.graph, use, visit);
    if (preset.globalChain) {
        WalkGraphResourceUses(preset.globalChain->preChainGraph, use, visit);
        WalkGraphResourceUses(preset.globalChain->postChainGraph, use, visit);
    }
}

std::string UsageKindLabel(const std::string& usageKind) {
    if (usageKind == "effectPreset") return "effect preset";
    if (usageKind == "customEffect") return "custom effect";
    if (usageKind == "globalChain") return "global chain";
    return usageKind;
}

void AddResourceUsageDetail(nlohmann::json& reply, const ResourceUse& use) {
    reply["detail"] = "Used by " + UsageKindLabel(use.usageKind) + ": " + use.usageName;
    reply["usageKind"] = use.usageKind;
    reply["usageName"] = use.usageName;
    if (use.usageKind == "preset") reply["presetName"] = use.usageName;
    if (use.usageKind == "blend") reply["blendName"] = use.usageName;
}

void AddResourceUsesDetail(nlohmann::json& reply, const std::vector<ResourceUse>& uses) {
    if (uses.empty()) return;
    // Must run before "detail" is set below, since it writes a "detail" for the first use alone.
    // For preset "Lead" and blend "Mix" the reply ends with "presetName": "Lead", "blendName"
    // untouched and "detail": "Used by preset: Lead, blend: Mix".
    AddResourceUsageDetail(reply, uses.front());
    std::string detail = "Used by ";
    nlohmann::json list = nlohmann::json::array();
    for (std::size_t i = 0; i < uses.size(); ++i) {
        detail += (i == 0 ? "" : ", ") + UsageKindLabel(uses[i].usageKind) + ": " + uses[i].usageName;
        list.push_back({{"usageKind", uses[i].usageKind}, {"usageName", uses[i].usageName}});
    }
    reply["detail"] = detail;
    reply["uses"] = std::move(list);
}

} // namespace tonewell
