#include "controller/graph/CustomEffectNodes.h"

#include <set>

#include "custom/wasm/WasmEffect.h"
#include "effects/catalogue/EffectRegistry.h"

namespace tonewell {

bool IsCustomEffectNodeType(const std::string& type) {
    // The literal key counts even before the type is registered: a preset read early must
    // not lose its module's cache to an unresolved alias.
    return type == kCustomEffectTypeKey || EffectRegistry::Instance().ResolveAlias(type) == kCustomEffectTypeKey;
}

namespace {

// Empty, the type's own text, or the previous module's (non-empty) text.
bool ShouldAdopt(const std::string& current, const std::string* base, const std::string* cached) {
    if (current.empty()) return true;
    if (base != nullptr && current == *base) return true;
    return cached != nullptr && !cached->empty() && current == *cached;
}

bool IsAssigned(const ResourceRef& r) {
    return (!r.resourceType.empty() && !r.resourceId.empty()) || !r.filePath.empty() || !r.embeddedId.empty();
}

// The node follows this descriptor: its cache text, the label and category it gives unless
// the user set theirs, and its parameter list.
void AdoptDescriptor(CustomEffectRefresh& refresh, const WasmGuestDescriptor& module, std::string cacheText) {
    GraphNode& node = refresh.node;
    const WasmGuestDescriptor* cached = refresh.cached;
    // Both tests see the previous cache: a label the last module gave is replaced, one the
    // user typed is not.
    const bool adoptLabel = ShouldAdoptDescriptorLabel(refresh) && !module.name.empty();
    const bool adoptCategory = ShouldAdoptDescriptorCategory(refresh) && !module.category.empty();
    node.config[kWasmDescriptorConfigKey] = std::move(cacheText);
    if (adoptLabel) node.label = module.name;
    if (adoptCategory) node.category = module.category;

    std::set<std::string> listed;
    for (const WasmGuestParameter& p : module.parameters) {
        const std::string& id = p.descriptor.key;
        listed.insert(id);
        if (node.params.count(id) != 0) continue;
        double value = p.descriptor.defaultValue;
        // A node saved before its module described itself kept the slot values under the
        // generic ids; they are left in place for the node's own slot mapping.
        if (cached == nullptr)
            if (auto legacy = node.params.find("param" + std::to_string(p.slot + 1)); legacy != node.params.end())
                value = legacy->second;
        node.params[id] = value;
    }
    if (cached != nullptr)
        for (const WasmGuestParameter& p : cached->parameters)
            if (listed.count(p.descriptor.key) == 0) node.params.erase(p.descriptor.key);
}

} // namespace

bool ShouldAdoptDescriptorLabel(const CustomEffectRefresh& refresh) {
    return ShouldAdopt(refresh.node.label, refresh.base != nullptr ? &refresh.base->name : nullptr,
                       refresh.cached != nullptr ? &refresh.cached->name : nullptr);
}

bool ShouldAdoptDescriptorCategory(const CustomEffectRefresh& refresh) {
    return ShouldAdopt(refresh.node.category, refresh.base != nullptr ? &refresh.base->category : nullptr,
                       refresh.cached != nullptr ? &refresh.cached->category : nullptr);
}

void RevertCustomEffectNodeToBase(CustomEffectRefresh& refresh) {
    GraphNode& node = refresh.node;
    if (refresh.cached != nullptr)
        for (const WasmGuestParameter& p : refresh.cached->parameters) node.params.erase(p.descriptor.key);
    node.config.erase(kWasmDescriptorConfigKey);
    if (refresh.base == nullptr) return;
    // Both tests run before either field changes: they compare against the cache, which
    // is still the one read at the start of the refresh.
    const bool label = ShouldAdoptDescriptorLabel(refresh);
    const bool category = ShouldAdoptDescriptorCategory(refresh);
    if (label) node.label = refresh.base->name;
    if (category) node.category = refresh.base->category;
}

void RefreshCustomEffectNode(const CustomEffectNodeContext& context, GraphNode& node) {
    if (!IsCustomEffectNodeType(node.type)) return;
    auto log = [&](const std::string& line) {
        if (context.log) context.log(line);
    };

    // A module on a share could change under the preset or hang a read; it is never
    // kept, whatever the switch says.
    for (ResourceRef& resource : node.resources) {
        if (resource.filePath.empty() || !IsNetworkPath(resource.filePath)) continue;
        log("Custom Effect " + node.id + ": dropped a module path on a network share");
        resource.filePath.clear();
    }
    if (!AreCustomEffectsEnabled()) return;

    std::optional<WasmGuestDescriptor> cached;
    if (auto it = node.config.find(kWasmDescriptorConfigKey); it != node.config.end()) {
        std::string error;
        cached = ParseWasmDescriptorConfig(it->second, &error);
        if (!cached && !error.empty())
            log("WASM descriptor cache parse failed for node " + node.id + ": " + error);
    }
    const std::optional<EffectTypeDescriptor> base = EffectRegistry::Instance().FindDescriptor(kCustomEffectTypeKey);
    CustomEffectRefresh refresh{node, base ? &*base : nullptr, cached ? &*cached : nullptr};

    if (node.resources.empty() || !IsAssigned(node.resources.front())) {
        RevertCustomEffectNodeToBase(refresh);
        return;
    }
    // The stored descriptor serves as long as it describes something; its text is kept as
    // it was stored.
    if (context.source == CustomEffectDescriptorSource::CacheFirst && cached && !cached->entries.empty()) {
        AdoptDescriptor(refresh, *cached, node.config[kWasmDescriptorConfigKey]);
        return;
    }

    // A library record that is missing for now must not wipe the node's parameters.
    std::optional<std::filesystem::path> file =
        context.resolvePath ? context.resolvePath(node.resources.front()) : std::optional<std::filesystem::path>();
    if (!file || file->empty()) return;

    std::string error;
    std::optional<WasmGuestDescriptor> module;
    WasmEffect::ModuleFileFailure failure = WasmEffect::ModuleFileFailure::Refused;
    try {
        module = WasmEffect::LoadModuleFile(*file, &error, &failure);
    } catch (const std::filesystem::filesystem_error& e) {
        error = e.what();
        failure = WasmEffect::ModuleFileFailure::Unreadable;
    }
    if (!module) {
        // Neither does a file out of reach: only a module that was read and refused, or
        // describes nothing, sends the node back to the plain effect.
        if (failure == WasmEffect::ModuleFileFailure::Refused) RevertCustomEffectNodeToBase(refresh);
        if (!error.empty()) log("WASM descriptor read failed for node " + node.id + ": " + error);
        return;
    }
    if (module->entries.empty()) {
        RevertCustomEffectNodeToBase(refresh);
        return;
    }

    std::string cacheText;
    try {
        cacheText = WasmDescriptorConfigToJson(*module);
    } catch (const std::exception& e) {
        // Guest bytes that are not UTF-8 cannot be cached; the node falls back rather
        // than storing a text no reader would take.
        RevertCustomEffectNodeToBase(refresh);
        log("WASM descriptor read failed for node " + node.id + ": " + e.what());
        return;
    }
    AdoptDescriptor(refresh, *module, std::move(cacheText));
}

} // namespace tonewell
