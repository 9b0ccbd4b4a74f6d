/*
 * Walks a graph's enabled nodes and lists the file slots whose file cannot be found, or whose
 * running node loaded nothing from it. Both searches share one test of what counts as a file slot
 * and one way of describing it, so their entries have the same shape. The unplayable search takes
 * the missing list as input, so the missing search has to run first. The graph key covers the
 * graph's side of the answer, and the JSON and the sentence are built from finished entries alone.
 */
#include "controller/resources/MissingResources.h"

namespace tonewell {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

bool IsRelinkableResourceType(const std::string& type) { return type == "nam" || type == "ir" || type == "wasm"; }

const char* MissingKindWord(const std::string& type) {
    if (type == "nam") return "capture";
    if (type == "ir") return "impulse response";
    return "module";
}

// A slot that names a file of a kind a pedal plays (a model, an impulse, a module).
bool IsFileSlot(const ResourceRef& slot) {
    // A library reference needs both type and id. A slot with type "nam", no id and no path is an
    // unset slot and is passed over.
    const bool named = !slot.resourceType.empty() && !slot.resourceId.empty();
    if (!named && slot.filePath.empty()) return false;
    // A file slot without a type plays whatever its node loads: the node's kind decides.
    return slot.resourceType.empty() || IsRelinkableResourceType(slot.resourceType);
}

// The slot told by the names a player gave: its record's name and file, else its own file.
MissingResource DescribeSlot(const GraphNode& node, std::size_t index, const MissingResourceLookup& lookup) {
    const ResourceRef& slot = node.resources[index];
    const bool named = !slot.resourceType.empty() && !slot.resourceId.empty();
    MissingResource entry;
    entry.nodeId = node.id;
    entry.nodeType = node.type;
    entry.resourceIndex = index;
    entry.resourceType = slot.resourceType;
    entry.resourceId = named ? slot.resourceId : std::string();
    std::optional<ResourceRecord> record;
    if (named && lookup.findRecord) record = lookup.findRecord(slot.resourceType, slot.resourceId);
    // The library's path wins over the slot's own, which is used when there is no record or the
    // record has no path. From "amps/Clean.nam" come the file name "Clean.nam" and, without a
    // record name, the name "Clean".
    fs::path played = record && !record->filePath.empty() ? record->filePath : slot.filePath;
    entry.fileName = PathToGenericUtf8(played.filename());
    if (entry.fileName.empty() && record) {
        auto source = record->metadata.find("sourceFileName");
        if (source != record->metadata.end()) entry.fileName = source->second;
    }
    entry.name = record && !record->name.empty() ? record->name : PathToGenericUtf8(played.stem());
    if (entry.name.empty()) entry.name = entry.fileName;
    return entry;
}

} // namespace

std::vector<MissingResource> FindMissingResources(const SignalGraph& graph, const MissingResourceLookup& lookup) {
    std::vector<MissingResource> missing;
    for (const GraphNode& node : graph.nodes) {
        if (!node.enabled) continue;
        for (std::size_t i = 0; i < node.resources.size(); ++i) {
            const ResourceRef& slot = node.resources[i];
            if (!IsFileSlot(slot)) continue;
            // Without a resolver no file can be shown to exist, so every file slot is listed.
            if (lookup.resolvePath && lookup.resolvePath(slot)) continue;
            missing.push_back(DescribeSlot(node, i, lookup));
        }
    }
    return missing;
}

std::vector<MissingResource> FindUnplayableResources(const SignalGraph& graph, const std::vector<MissingResource>& missing,
                                                     const std::function<bool(const GraphNode&)>& loadedNothing,
                                                     const MissingResourceLookup& lookup) {
    std::vector<MissingResource> unplayable;
    for (const GraphNode& node : graph.nodes) {
        if (!node.enabled) continue;
        // A pedal whose file is missing says so already.
        bool isMissing = false;
        // The match is by node, not by slot: one missing file keeps the whole pedal out of this
        // list.
        for (const MissingResource& m : missing) isMissing = isMissing || m.nodeId == node.id;
        if (isMissing) continue;
        for (std::size_t i = 0; i < node.resources.size(); ++i) {
            if (!IsFileSlot(node.resources[i])) continue;
            // The answer is about the node as a whole, so it is asked once, at the first file
            // slot, and the break keeps a pedal with two files from being listed twice.
            // loadedNothing must hold a function, as it is called without a test.
            if (loadedNothing(node)) unplayable.push_back(DescribeSlot(node, i, lookup));
            break;
        }
    }
    return unplayable;
}

std::string MissingResourcesGraphKey(const SignalGraph& graph) {
    std::string key;
    for (const GraphNode& node : graph.nodes) {
        // Nodes without slots can never be listed, so adding or moving one leaves the key, and a
        // list kept under it, valid.
        if (!node.enabled || node.resources.empty()) continue;
        // The control characters keep neighbouring fields apart: without them type "a" with id
        // "bc" would give the same key as "ab" with "c".
        key += node.id + '\x1f' + node.type + '\x1e';
        for (const ResourceRef& slot : node.resources)
            key += slot.resourceType + '\x1f' + slot.resourceId + '\x1f' + PathToGenericUtf8(slot.filePath) + '\x1e';
        key += '\x1d';
    }
    return key;
}

json MissingResourcesJson(const std::vector<MissingResource>& missing) {
    json list = json::array();
    for (const MissingResource& m : missing)
        list.push_back(json{{"nodeId", m.nodeId},
                            {"nodeType", m.nodeType},
                            {"resourceIndex", m.resourceIndex},
                            {"resourceType", m.resourceType},
                            {"resourceId", m.resourceId},
                            {"name", m.name},
                            {"fileName", m.fileName}});
    return list;
}

std::string DescribeMissingResource(const MissingResource& missing, const std::string& pedalName) {
    std::string text = std::string("the ") + MissingKindWord(missing.resourceType) + " \"" + missing.name + "\"";
    // The file name is added only when it tells more than the name, as in "Clean" (Clean.nam).
    if (!missing.fileName.empty() && missing.fileName != missing.name) text += " (" + missing.fileName + ")";
    text += " is missing, so the " + pedalName + " pedal passes the sound through until it is relinked";
    return text;
}

} // namespace tonewell
