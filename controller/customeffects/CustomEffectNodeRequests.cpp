#include "controller/customeffects/CustomEffectRequests.h"

// Entries made from a custom effect node of the editable graph: from the module the node
// already names ("saveCurrentCustomEffect"), or from a module the page generated and sends
// as Base64 with its texts ("importGeneratedCustomEffect"). Both fill the entry by one
// table (FillEntry); the import differs in a few rows, given as EntryRules. Every check
// runs before anything is stored: a refused request leaves the library, the resource
// library and the graph as they were.

#include <initializer_list>
#include <optional>

#include "controller/ControllerHelpers.h"
#include "controller/graph/CustomEffectNodes.h"
#include "engine/graph/GraphEdits.h"
#include "controller/presets/ArchiveFileNames.h"
#include "controller/resources/ResourceLibraryService.h"
#include "custom/wasm/WasmGuestDescriptor.h"

namespace tonewell {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kSaveFailed = "Custom Effect save failed";
constexpr const char* kGeneratedImportFailed = "Generated Custom Effect import failed";

// ---------------------------------------------------------------------------------------
// The page's partial entry

// Text members count only when they are strings; anything else of the page is ignored.
struct PageEntry {
    std::optional<std::string> id, name, category, description, origin, thumbnailDataUrl, latestRevisionId;
    std::optional<std::vector<std::string>> tags;
    // Read by the import only.
    std::map<std::string, double> defaultParams;
    json descriptorSummary = json::object();
};

std::optional<std::string> OptionalText(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

PageEntry ReadPageEntry(const json& entry, bool withParamsAndSummary) {
    PageEntry page;
    page.id = OptionalText(entry, "id");
    page.name = OptionalText(entry, "name");
    page.category = OptionalText(entry, "category");
    page.description = OptionalText(entry, "description");
    page.origin = OptionalText(entry, "origin");
    page.thumbnailDataUrl = OptionalText(entry, "thumbnailDataUrl");
    page.latestRevisionId = OptionalText(entry, "latestRevisionId");
    if (auto it = entry.find("tags"); it != entry.end() && it->is_array()) page.tags = CustomEffectTagsFromJson(*it);
    if (!withParamsAndSummary) return page;
    if (auto it = entry.find("defaultParams"); it != entry.end()) page.defaultParams = CustomEffectParamsFromJson(*it);
    if (auto it = entry.find("descriptorSummary"); it != entry.end() && it->is_object()) page.descriptorSummary = *it;
    return page;
}

// ---------------------------------------------------------------------------------------
// Filling the entry

// Where the import's rows differ from the save's.
struct EntryRules {
    bool nameFromNodeLabel = true;
    // Save: a description the page sent wins even when empty. Import: empty counts as none.
    bool emptyPageDescriptionWins = true;
    const char* defaultOrigin = "imported";
    // Import: the page's summary and parameters stand in when the module gives none.
    bool pageSummaryAndParams = false;
};

constexpr EntryRules kSaveRules{};
constexpr EntryRules kImportRules{false, false, "generated", true};

struct EntrySources {
    const PageEntry& page;
    const std::optional<CustomEffectEntry>& linked;
    const std::optional<WasmGuestDescriptor>& descriptor;
    const ResourceRecord& module;
    const GraphNode& node;    // as the editable graph holds it
    const GraphNode& refreshed; // the working copy after the refresh
};

const std::string& FirstNonEmpty(std::initializer_list<const std::string*> candidates) {
    static const std::string none;
    for (const std::string* c : candidates)
        if (c != nullptr && !c->empty()) return *c;
    return none;
}

const std::string* PageText(const std::optional<std::string>& text) { return text ? &*text : nullptr; }

template <typename Field>
const std::string* LinkedText(const std::optional<CustomEffectEntry>& linked, Field field) {
    return linked ? &((*linked).*field) : nullptr;
}

const std::string* DescriptorText(const std::optional<WasmGuestDescriptor>& d, std::string WasmGuestDescriptor::*field) {
    return d ? &((*d).*field) : nullptr;
}

std::string ConfigText(const GraphNode& node, const char* key) {
    auto it = node.config.find(key);
    return it == node.config.end() ? std::string() : it->second;
}

json DescriptorSummary(const WasmGuestDescriptor& d) {
    json summary = json::object();
    if (!d.name.empty()) summary["displayName"] = d.name;
    if (!d.version.empty()) summary["version"] = d.version;
    if (!d.category.empty()) summary["category"] = d.category;
    summary["parameterCount"] = static_cast<std::uint64_t>(d.parameters.size());
    summary["resourceCount"] = static_cast<std::uint64_t>(d.resourceSlots.size());
    return summary;
}

// The sanitised name, then name-2, name-3 ... until the library does not hold it.
std::string DeriveEntryId(const CustomEffectLibrary& library, const std::string& name) {
    const std::string base = SanitizeFileNameComponent(name, true);
    std::string id = base;
    for (int n = 2; library.Find(id) != nullptr; ++n) id = base + "-" + std::to_string(n);
    return id;
}

CustomEffectEntry FillEntry(const EntryRules& rules, const EntrySources& s, const CustomEffectLibrary& library,
                            const std::string& now) {
    using E = CustomEffectEntry;
    const std::optional<CustomEffectEntry>& linked = s.linked;
    const std::string linkedId = ConfigText(s.node, kCustomEffectIdConfigKey);
    CustomEffectEntry entry;

    static const std::string kDefaultName = "Custom Effect";
    entry.name = FirstNonEmpty({PageText(s.page.name), LinkedText(linked, &E::name),
                                DescriptorText(s.descriptor, &WasmGuestDescriptor::name),
                                rules.nameFromNodeLabel ? &s.node.label : nullptr, &s.module.name, &kDefaultName});
    entry.id = FirstNonEmpty({PageText(s.page.id), &linkedId});
    if (entry.id.empty()) entry.id = DeriveEntryId(library, entry.name);

    static const std::string kUtility = "utility";
    entry.category = FirstNonEmpty({PageText(s.page.category), LinkedText(linked, &E::category),
                                    DescriptorText(s.descriptor, &WasmGuestDescriptor::category), &s.node.category,
                                    &kUtility});

    if (s.page.description && (rules.emptyPageDescriptionWins || !s.page.description->empty()))
        entry.description = *s.page.description;
    else
        entry.description = FirstNonEmpty({LinkedText(linked, &E::description),
                                           DescriptorText(s.descriptor, &WasmGuestDescriptor::description)});

    entry.baseEffectType = kCustomEffectTypeKey;
    entry.moduleResourceType = s.module.type;
    entry.moduleResourceId = s.module.id;
    const std::string revision = RecordMetadataValue(s.module, "customEffectRevisionId");
    entry.latestRevisionId =
        FirstNonEmpty({PageText(s.page.latestRevisionId), LinkedText(linked, &E::latestRevisionId), &revision});
    entry.thumbnailDataUrl =
        FirstNonEmpty({PageText(s.page.thumbnailDataUrl), LinkedText(linked, &E::thumbnailDataUrl),
                       DescriptorText(s.descriptor, &WasmGuestDescriptor::thumbnailDataUrl)});
    if (s.page.tags) entry.tags = *s.page.tags;
    else if (linked) entry.tags = linked->tags;

    if (rules.pageSummaryAndParams && !s.page.defaultParams.empty()) entry.defaultParams = s.page.defaultParams;
    else entry.defaultParams = s.refreshed.params;

    if (s.descriptor) entry.descriptorSummary = DescriptorSummary(*s.descriptor);
    else if (rules.pageSummaryAndParams && !s.page.descriptorSummary.empty()) entry.descriptorSummary = s.page.descriptorSummary;
    else if (linked && linked->descriptorSummary.is_object()) entry.descriptorSummary = linked->descriptorSummary;
    else entry.descriptorSummary = json::object();

    const std::string defaultOrigin = rules.defaultOrigin;
    entry.origin = FirstNonEmpty({PageText(s.page.origin), LinkedText(linked, &E::origin), &defaultOrigin});
    entry.createdAt = FirstNonEmpty({LinkedText(linked, &E::createdAt), &now});
    entry.updatedAt = now;
    return entry;
}

// ---------------------------------------------------------------------------------------
// Shared steps

GraphNode* FindNode(SignalGraph* graph, const std::string& id) {
    return graph != nullptr ? FindGraphNode(*graph, id) : nullptr;
}

std::optional<CustomEffectEntry> LinkedEntry(CustomEffectRequestContext& c, const GraphNode& node) {
    const std::string id = ConfigText(node, kCustomEffectIdConfigKey);
    if (id.empty()) return std::nullopt;
    const CustomEffectEntry* found = c.library().Find(id);
    return found != nullptr ? std::optional<CustomEffectEntry>(*found) : std::nullopt;
}

// The node's first resource names the module resource, and nothing else.
void PointModuleSlotAt(GraphNode& node, const std::string& type, const std::string& id) {
    if (node.resources.empty()) node.resources.emplace_back();
    ResourceRef& slot = node.resources.front();
    slot.resourceType = type;
    slot.resourceId = id;
    slot.filePath.clear();
    slot.embeddedId.clear();
}

std::optional<WasmGuestDescriptor> ReadCachedDescriptor(CustomEffectRequestContext& c, const GraphNode& copy,
                                                        const std::string& nodeId, const char* logPrefix) {
    auto it = copy.config.find(kWasmDescriptorConfigKey);
    if (it == copy.config.end()) return std::nullopt;
    std::string error;
    std::optional<WasmGuestDescriptor> descriptor = ParseWasmDescriptorConfig(it->second, &error);
    if (!descriptor && !error.empty()) c.log(std::string(logPrefix) + nodeId + ": " + error);
    return descriptor;
}

// Stores the entry, changes the node when asked, and tells the page: the full state first,
// then the reply naming the entry.
void StoreAndApply(CustomEffectRequestContext& c, const CustomEffectEntry& entry, const std::string& nodeId,
                   bool applyToNode, bool takeDefaultParams) {
    c.library().Upsert(entry);
    c.saveLibrary();
    // The stored form: the library normalised the category on the way in.
    const CustomEffectEntry* found = c.library().Find(entry.id);
    const CustomEffectEntry stored = found != nullptr ? *found : entry;
    if (applyToNode) {
        const bool composite = c.frame.compositeEditMode();
        if (!composite) c.frame.foldHostedPluginState();
        // Found again: the fold may have renewed the working copy under the first pointer.
        if (GraphNode* node = FindNode(c.frame.editableGraph(), nodeId)) {
            PointModuleSlotAt(*node, stored.moduleResourceType, stored.moduleResourceId);
            node->config[kCustomEffectIdConfigKey] = stored.id;
            node->label = stored.name;
            node->category = stored.category;
            if (takeDefaultParams && !stored.defaultParams.empty()) node->params = stored.defaultParams;
            c.refreshCustomEffectNode(*node);
            if (composite) {
                c.frame.sendCompositeEditState();
            } else if (c.frame.hasWorkingCopy()) {
                c.frame.commitActiveSceneGraph();
                c.frame.pushWorkingCopyToEngine();
            }
        }
    }
    c.broadcastFullState();
    c.sendToUi(CompactJsonLenient(json{{"type", "customEffectSaved"},
                                       {"id", stored.id},
                                       {"name", stored.name},
                                       {"applyToNode", applyToNode},
                                       {"nodeId", nodeId}}));
}

// ---------------------------------------------------------------------------------------
// "saveCurrentCustomEffect"

// The file name without its last extension.
std::string FileStem(const fs::path& path) { return PathToGenericUtf8(path.filename().stem()); }

void HandleSaveCurrentCustomEffect(CustomEffectRequestContext& c, const json& m) {
    const std::string nodeId = StringMember(m, "nodeId");
    if (nodeId.empty()) return c.postError(kSaveFailed, "Missing node id");
    GraphNode* node = FindNode(c.frame.editableGraph(), nodeId);
    if (node == nullptr) return c.postError(kSaveFailed, "Selected node was not found");
    if (c.resolveEffectAlias(node->type) != kCustomEffectTypeKey)
        return c.postError(kSaveFailed, "Selected node is not a Custom Effect");
    const bool applyToNode = Member<bool>(m, "applyToNode", false);
    const json entryJson = m.contains("entry") ? m["entry"] : json::object();
    if (!entryJson.is_object()) return c.postError(kSaveFailed, "Missing entry payload");
    const PageEntry page = ReadPageEntry(entryJson, false);
    const std::optional<CustomEffectEntry> linked = LinkedEntry(c, *node);

    ResourceRef slot = node->resources.empty() ? ResourceRef{} : node->resources.front();
    if (slot.resourceType.empty()) slot.resourceType = "wasm";
    if (slot.resourceType != "wasm") return c.postError(kSaveFailed, "The selected node is missing a WASM module resource");

    ResourceLibraryService& resources = c.resources();
    std::optional<ResourceRecord> module;
    if (!slot.resourceId.empty()) module = resources.Find(slot.resourceType, slot.resourceId);
    if (!module) {
        if (slot.filePath.empty())
            return c.postError(kSaveFailed, !slot.embeddedId.empty()
                                                ? "Embedded module resources are not supported by this save flow yet"
                                                : "Select a WASM module before saving this Custom Effect");
        static const std::string kModuleName = "Custom Effect Module";
        const std::string stem = FileStem(slot.filePath);
        const std::string name = FirstNonEmpty({PageText(page.name), &stem, &kModuleName});
        const json request = {{"resourceType", slot.resourceType},
                              {"filePath", PathToGenericUtf8(slot.filePath)},
                              {"name", name},
                              {"category", "Local"},
                              {"metadata", {{"provider", "local"}}}};
        ResourceOutcome outcome = resources.SaveLocalResource(request);
        if (!outcome.record)
            return c.postError(kSaveFailed, !outcome.error.empty() ? outcome.error : "Failed to save local WASM module");
        module = std::move(outcome.record);
    }

    GraphNode copy = *node;
    PointModuleSlotAt(copy, module->type, module->id);
    c.refreshCustomEffectNode(copy);
    const std::optional<WasmGuestDescriptor> descriptor =
        ReadCachedDescriptor(c, copy, nodeId, "WASM descriptor cache parse failed while saving current Custom Effect ");

    const CustomEffectEntry entry = FillEntry(kSaveRules, {page, linked, descriptor, *module, *node, copy},
                                              c.library(), c.nowTimestamp());
    StoreAndApply(c, entry, nodeId, applyToNode, false);
}

// ---------------------------------------------------------------------------------------
// "importGeneratedCustomEffect"

// The module member of the request, every member read (and type-checked) before anything
// is stored.
struct GeneratedModule {
    json resourceRequest;
    std::string descriptorText;
    std::string specText;
    json manifest = json::object();
};

const json& ObjectMember(const json& object, const char* key) {
    static const json empty = json::object();
    auto it = object.find(key);
    if (it == object.end()) return empty;
    // Anything but an object raises the library's type error, as a wrong string member does.
    (void)it->get_ref<const json::object_t&>();
    return *it;
}

GeneratedModule ReadGeneratedModule(const json& module, const json& entry, const std::string& sessionId) {
    GeneratedModule out;
    const std::string fallbackName = OptionalText(entry, "name").value_or("Generated Custom Effect");
    json metadata = ObjectMember(module, "metadata");
    if (std::optional<std::string> revision = OptionalText(entry, "latestRevisionId"); revision && !revision->empty())
        metadata["customEffectRevisionId"] = *revision;
    if (!sessionId.empty()) metadata["customEffectSessionId"] = sessionId;
    metadata["customEffectOrigin"] = OptionalText(entry, "origin").value_or("generated");
    out.resourceRequest = {{"resourceType", "wasm"},
                           {"data", StringMember(module, "data")},
                           {"fileName", StringMember(module, "fileName")},
                           {"resourceId", StringMember(module, "resourceId")},
                           {"name", StringMember(module, "name", fallbackName)},
                           {"category", StringMember(module, "category", "Custom Effects")},
                           {"subfolder", StringMember(module, "subfolder")},
                           {"metadata", std::move(metadata)}};
    out.descriptorText = StringMember(module, "descriptorText");
    out.specText = StringMember(module, "specText");
    out.manifest = ObjectMember(module, "manifest");
    return out;
}

ByteBuffer TextBytes(const std::string& text) { return ByteBuffer(text.begin(), text.end()); }

// A generated module named like one of its own texts ("descriptor.txt") lands in the same
// folder as them: the text must not replace the module, nor any other library file.
bool IsLibraryFile(ResourceLibraryService& resources, const fs::path& path) {
    const std::string wanted = PathToGenericUtf8(path.lexically_normal());
    for (const ResourceRecord& r : resources.ListAll())
        if (!r.filePath.empty() && PathToGenericUtf8(r.filePath.lexically_normal()) == wanted) return true;
    return false;
}

// Writes the texts beside the module and records their paths; the failure's sentence, or
// nothing when every text that was there to write is written.
std::optional<std::string> WriteArtifacts(CustomEffectRequestContext& c, ResourceRecord& record,
                                          const GeneratedModule& module) {
    const fs::path folder = record.filePath.parent_path();
    if (folder.empty()) return std::nullopt;
    ResourceLibraryService& resources = c.resources();
    auto write = [&](const char* file, const ByteBuffer& bytes, const char* key) {
        const fs::path path = folder / file;
        if (IsLibraryFile(resources, path)) {
            c.log(std::string("Generated Custom Effect: ") + file + " would replace the library file " +
                  PathToGenericUtf8(path) + "; not written");
            return false;
        }
        if (!c.writeFile(path, bytes)) return false;
        record.metadata[key] = PathToGenericUtf8(path);
        return true;
    };
    if (!module.descriptorText.empty() &&
        !write("descriptor.txt", TextBytes(module.descriptorText), "customEffectDescriptorPath"))
        return "Failed to write generated descriptor artifact";
    if (!module.specText.empty() && !write("spec.txt", TextBytes(module.specText), "customEffectSpecPath"))
        return "Failed to write generated implementation spec artifact";
    if (!module.manifest.empty()) {
        const auto dump = [](const json& value) { return TextBytes(value.dump(2, ' ', false, json::error_handler_t::replace)); };
        if (!write("manifest.json", dump(module.manifest), "customEffectManifestPath"))
            return "Failed to write generated manifest artifact";
        auto validation = module.manifest.find("validation");
        if (validation != module.manifest.end() && validation->is_object() &&
            !write("validation-report.json", dump(*validation), "customEffectValidationPath"))
            return "Failed to write generated validation artifact";
    }
    return std::nullopt;
}

void HandleImportGeneratedCustomEffect(CustomEffectRequestContext& c, const json& m) {
    if (!c.customEffectsEnabled()) return c.postError(kGeneratedImportFailed, "Custom Effects are turned off in Settings");
    const std::string nodeId = StringMember(m, "nodeId");
    if (nodeId.empty()) return c.postError(kGeneratedImportFailed, "Missing node id");
    GraphNode* node = FindNode(c.frame.editableGraph(), nodeId);
    if (node == nullptr) return c.postError(kGeneratedImportFailed, "Selected node was not found");
    if (c.resolveEffectAlias(node->type) != kCustomEffectTypeKey)
        return c.postError(kGeneratedImportFailed, "Selected node is not a Custom Effect");
    const json entryJson = m.contains("entry") ? m["entry"] : json::object();
    const json moduleJson = m.contains("module") ? m["module"] : json::object();
    if (!entryJson.is_object() || !moduleJson.is_object())
        return c.postError(kGeneratedImportFailed, "Missing entry or module payload");
    if (StringMember(moduleJson, "data").empty()) return c.postError(kGeneratedImportFailed, "Generated module data is missing");

    const bool applyToNode = Member<bool>(m, "applyToNode", false);
    const std::optional<CustomEffectEntry> linked = LinkedEntry(c, *node);
    const PageEntry page = ReadPageEntry(entryJson, true);
    const GeneratedModule generated = ReadGeneratedModule(moduleJson, entryJson, StringMember(m, "sessionId"));

    ResourceLibraryService& resources = c.resources();
    // The resource road decodes the Base64, refuses what is no WebAssembly binary or is
    // too large, and keeps file and folder names inside the library's content folder.
    ResourceOutcome outcome = resources.SaveLocalResource(generated.resourceRequest);
    if (!outcome.record)
        return c.postError(kGeneratedImportFailed, !outcome.error.empty() ? outcome.error : "Failed to save generated WASM module");
    ResourceRecord module = std::move(*outcome.record);
    if (std::optional<std::string> failed = WriteArtifacts(c, module, generated)) return c.postError(kGeneratedImportFailed, *failed);
    resources.StoreResourceRecord(module);

    GraphNode copy = *node;
    PointModuleSlotAt(copy, module.type, module.id);
    if (!page.defaultParams.empty()) copy.params = page.defaultParams;
    c.refreshCustomEffectNode(copy);
    const std::optional<WasmGuestDescriptor> descriptor = ReadCachedDescriptor(
        c, copy, nodeId, "WASM descriptor cache parse failed while importing generated Custom Effect ");

    const CustomEffectEntry entry = FillEntry(kImportRules, {page, linked, descriptor, module, *node, copy},
                                              c.library(), c.nowTimestamp());
    StoreAndApply(c, entry, nodeId, applyToNode, true);
}

} // namespace

bool RegisterCustomEffectNodeRequests(MessageHandlerRegistry& registry, CustomEffectRequestContext& context) {
    CustomEffectRequestContext& c = context;
    return registry.RegisterAll({
        {"saveCurrentCustomEffect", [&c](const json& m) { HandleSaveCurrentCustomEffect(c, m); }},
        {"importGeneratedCustomEffect", [&c](const json& m) { HandleImportGeneratedCustomEffect(c, m); }},
    });
}

} // namespace tonewell
