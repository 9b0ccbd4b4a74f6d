#include "controller/resources/ResourcePreview.h"

#include <chrono>
#include <map>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "controller/ControllerHelpers.h"
#include "controller/blends/BlendLibrary.h"
#include "controller/resources/ResourceRecord.h"
#include "controller/presets/ArchiveFileNames.h"
#include "controller/presets/PresetArchive.h"
#include "controller/presets/PresetDocumentJson.h"
#include "controller/presets/ZipArchiveReader.h"
#include "controller/resources/ResourcePayloadChecks.h"

namespace tonewell {

namespace fs = std::filesystem;
using nlohmann::json;

std::string ResourcePreviewFileName(const std::string& tempResourceId, const std::string& resourceType) {
    std::uint64_t hash = kFnvOffsetBasis;
    Fnv1aUpdate(hash, AsBytes(tempResourceId));
    return "preview_" + std::to_string(hash) + (resourceType == "ir" ? ".wav" : ".nam");
}

ResourceRef PreviewSlotReference(const std::optional<ResourceRef>& current, const std::string& resourceType,
                                 const fs::path& file) {
    ResourceRef ref = current.value_or(ResourceRef{});
    if (!resourceType.empty()) ref.resourceType = resourceType;
    ref.filePath = file;
    ref.resourceId.clear();
    return ref;
}

namespace {

GraphNode* FindPreviewNode(SignalGraph& graph, const std::string& nodeId) {
    for (GraphNode& node : graph.nodes)
        if (node.id == nodeId) return &node;
    return nullptr;
}

} // namespace

bool SetGraphNodeSlot(SignalGraph& graph, const std::string& nodeId, int index, const ResourceRef& ref) {
    GraphNode* node = FindPreviewNode(graph, nodeId);
    if (node == nullptr || index >= kMaxNodeResourceSlots) return false;
    const std::size_t slot = index < 0 ? 0 : static_cast<std::size_t>(index);
    if (node->resources.size() < slot + 1) node->resources.resize(slot + 1);
    node->resources[slot] = ref;
    return true;
}

std::optional<ResourceRef> GraphNodeSlot(const SignalGraph& graph, const std::string& nodeId, int index) {
    if (index < 0) return std::nullopt;
    for (const GraphNode& node : graph.nodes)
        if (node.id == nodeId && static_cast<std::size_t>(index) < node.resources.size())
            return node.resources[static_cast<std::size_t>(index)];
    return std::nullopt;
}

std::string StagedPreviewFileName(const std::string& name, const std::string& resourceType,
                                  std::function<bool(const std::string&)> used) {
    constexpr std::size_t kMaxLength = 72;
    const std::string base = SanitizeFileName(name);
    const std::string extension = resourceType == "ir" ? ".wav" : ".nam";
    std::string candidate = TruncateResourceFileName(base + extension, kMaxLength);
    for (int n = 2; used(candidate); ++n)
        candidate = TruncateResourceFileName(base + "-" + std::to_string(n) + extension, kMaxLength);
    return candidate;
}

namespace {

void RemoveQuietly(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

std::string PathText(const fs::path& path) { return PathToGenericUtf8(path); }

fs::path TempFolder(ResourcePreviewRequestContext& c) { return c.dataRoot() / "temp"; }

void CancelPreview(ResourcePreviewRequestContext& c, bool restoreOriginal) {
    ResourcePreviewState& s = c.state;
    if (!s.active) return;
    if (restoreOriginal && !s.nodeId.empty() && s.savedResource) {
        // Only the preset the preview was started in: a node of the same id in another
        // preset is not the one that was changed.
        if (!c.writeSlot(s.presetId, s.nodeId, s.resourceIndex, *s.savedResource))
            c.log("Preview cancelled without restoring: preset '" + s.presetId + "' is no longer loaded");
    }
    if (!s.tempFilePath.empty()) RemoveQuietly(s.tempFilePath);
    s = ResourcePreviewState{};
    c.log("Preview cancelled");
}

void Fail(ResourcePreviewRequestContext& c, const std::string& line, const std::string& detail) {
    c.log("Preview failed: " + line);
    c.postError("Preview failed", detail);
}

void HandlePreviewRemoteResource(ResourcePreviewRequestContext& c, const json& m) {
    const std::string type = StringMember(m, "resourceType");
    const std::string tempId = StringMember(m, "tempResourceId");
    const std::string nodeId = StringMember(m, "nodeId");
    const int index = Member<int>(m, "resourceIndex", 0);
    const std::string data = StringMember(m, "data");
    const bool isZip = Member<bool>(m, "isZip", false);
    if (type.empty() || data.empty())
        return Fail(c, "missing resource type or data", "Missing resource type or data");
    if (index >= kMaxNodeResourceSlots) return Fail(c, "no resource slot " + std::to_string(index), "No such resource slot");
    const ByteBuffer bytes = Base64Decode(data);
    if (bytes.empty()) return Fail(c, "invalid base64 payload", "Invalid base64 payload");
    // Checked before anything changes: junk never replaces what a node plays.
    const std::string checkedType = type == "ir" ? "ir" : "nam";
    if (isZip) {
        if (bytes.size() > kMaxResourceZipBytes) return Fail(c, "zip too large", "The archive is too large");
    } else if (std::optional<std::string> refused = CheckResourcePayload(checkedType, bytes)) {
        return Fail(c, *refused, *refused);
    }

    const std::string presetId = c.editedPresetId();
    ResourcePreviewState& s = c.state;
    const bool sameSlot = s.active && s.presetId == presetId && s.nodeId == nodeId && s.resourceIndex == index;
    if (s.active && !sameSlot) CancelPreview(c, true);

    std::error_code ec;
    fs::create_directories(TempFolder(c), ec);
    const fs::path file = TempFolder(c) / ResourcePreviewFileName(tempId, type);

    if (!isZip) {
        if (!c.writeFile(file, bytes)) return Fail(c, "could not write temp file", "Could not write the preview file");
    } else {
        const char* missing = type == "ir" ? "No IR in the archive" : "No NAM model in the archive";
        std::optional<ZipEntryBytes> entry;
        if (type == "nam" || type == "ir") {
            const std::vector<std::string> suffixes =
                type == "ir" ? std::vector<std::string>{".wav", ".ir"} : std::vector<std::string>{".nam", ".json"};
            entry = ReadFirstZipEntryWithSuffix(ByteView(bytes.data(), bytes.size()), suffixes);
        } else {
            c.log("Preview from zip: unsupported resource type " + type);
        }
        if (!entry || entry->bytes.empty()) return Fail(c, "no matching resource in zip", missing);
        if (std::optional<std::string> refused =
                CheckResourcePayload(checkedType, ByteView(entry->bytes.data(), entry->bytes.size())))
            return Fail(c, "no matching resource in zip", std::string(missing) + ": " + *refused);
        if (!c.writeFile(file, entry->bytes)) {
            c.log("Preview from zip: could not write " + PathText(file));
            return Fail(c, "no matching resource in zip", missing);
        }
        c.log("Preview from zip: using " + entry->name);
    }

    fs::path previousFile;
    if (!sameSlot) {
        s = ResourcePreviewState{};
        if (!presetId.empty() && index >= 0) s.savedResource = c.readSlot(presetId, nodeId, index);
    } else {
        previousFile = s.tempFilePath;
    }
    s.active = true;
    s.presetId = presetId;
    s.nodeId = nodeId;
    s.resourceIndex = index;
    s.resourceType = type;
    s.tempFilePath = file;

    if (!nodeId.empty()) {
        const ResourceRef ref = PreviewSlotReference(c.readSlot(presetId, nodeId, index), type, file);
        c.writeSlot(presetId, nodeId, index, ref);
    }
    if (!previousFile.empty() && previousFile != file) RemoveQuietly(previousFile);
    c.log("Preview started: " + type + " at " + PathText(file));
}

void HandleCancelPreviewResource(ResourcePreviewRequestContext& c, const json& m) {
    CancelPreview(c, Member<bool>(m, "restoreOriginal", true));
}

// ---------------------------------------------------------------------------------------
// Preset preview

void ForEachPresetGraph(Preset& preset, const std::function<void(SignalGraph&)>& visit) {
    visit(preset.graph);
    for (PresetScene& scene : preset.scenes) visit(scene.graph);
}

void PruneOldStagingFolders(const fs::path& root) {
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    if (ec) return;
    const auto cutoff = fs::file_time_type::clock::now() - std::chrono::hours(24);
    for (const fs::directory_entry& entry : it) {
        std::error_code entryError;
        if (!entry.is_directory(entryError) || entryError) continue;
        const auto written = entry.last_write_time(entryError);
        if (!entryError && written < cutoff) fs::remove_all(entry.path(), entryError);
    }
}

void HandlePreviewPreset(ResourcePreviewRequestContext& c, const json& m) {
    auto presetMember = m.find("preset");
    if (!m.is_object() || presetMember == m.end() || !presetMember->is_object())
        return c.postError("Preview failed", "No preset to preview");
    std::optional<Preset> read = PresetDocumentFromJson(presetMember->dump(-1, ' ', false, json::error_handler_t::replace));
    if (!read) return c.postError("Preview failed", "The preset could not be read");
    Preset preset = std::move(*read);
    // As for any preset from outside: fresh node ids where they are not plain, no file
    // paths of someone else's machine.
    RemapArchiveCustomEffectNodes(preset);
    // Model blends sent with the preset play in its blend nodes, which then no longer name them.
    if (auto blends = m.find("blends"); blends != m.end() && blends->is_array() && !blends->empty()) {
        auto apply = [&blends](SignalGraph& graph) {
            for (GraphNode& node : graph.nodes)
                if (const json* blend = FindBlendById(*blends, GetNodeBlendId(node))) {
                    ApplyBlendDefinitionToNode(node, *blend);
                    node.config.erase("blendId");
                }
        };
        apply(preset.graph);
        for (PresetScene& scene : preset.scenes) apply(scene.graph);
    }

    const fs::path root = c.dataRoot() / "temp" / "tone-preview";
    std::error_code ec;
    if (!c.previewStagingFolder.empty()) {
        fs::remove_all(c.previewStagingFolder, ec);
        c.previewStagingFolder.clear();
    }
    PruneOldStagingFolders(root);

    std::map<std::pair<std::string, std::string>, fs::path> staged;
    auto resources = m.find("resources");
    if (resources != m.end() && resources->is_array() && !resources->empty()) {
        const fs::path folder = root / std::to_string(c.monotonicTicks());
        fs::create_directories(folder, ec);
        std::set<std::string> usedNames;
        for (const json& element : *resources) {
            if (!element.is_object()) continue;
            const std::string type = StringMember(element, "resourceType");
            const std::string id = StringMember(element, "resourceId");
            if ((type != "nam" && type != "ir") || id.empty() || staged.count({type, id}) != 0) continue;
            const ByteBuffer bytes = Base64Decode(StringMember(element, "data"));
            if (bytes.empty()) continue;
            const fs::path path =
                folder / StagedPreviewFileName(StringMember(element, "name", id), type,
                                               [&](const std::string& name) { return usedNames.count(name) != 0; });
            usedNames.insert(path.filename().string());
            // A file that is not what its type says is never staged.
            if (std::optional<std::string> refused = CheckResourcePayload(type, ByteView(bytes.data(), bytes.size()))) {
                c.log("Tone preview: skipped " + PathText(path.filename()) + ": " + *refused);
                continue;
            }
            if (c.writeFile(path, bytes))
                staged[{type, id}] = path;
            else
                c.log("Tone preview: could not write " + PathText(path));
        }
        c.previewStagingFolder = folder;
    }

    ForEachPresetGraph(preset, [&](SignalGraph& graph) {
        for (GraphNode& node : graph.nodes)
            for (ResourceRef& ref : node.resources) {
                auto file = staged.find({ref.resourceType, ref.resourceId});
                if (file != staged.end()) ref.filePath = file->second;
            }
    });
    c.log("Tone preview: " + std::to_string(staged.size()) + " file(s) staged for " + preset.name);
    if (m.contains("presetId")) preset.id = StringMember(m, "presetId");
    c.loadPreset(json{{"preset", json::parse(PresetDocumentToJson(preset))}, {"presetId", preset.id}});
}

} // namespace

bool RegisterResourcePreviewRequests(MessageHandlerRegistry& registry, ResourcePreviewRequestContext& context) {
    ResourcePreviewRequestContext* c = &context;
    return registry.RegisterAll({
        {"previewPreset", [c](const json& m) { HandlePreviewPreset(*c, m); }},
        {"previewRemoteResource", [c](const json& m) { HandlePreviewRemoteResource(*c, m); }},
        {"cancelPreviewResource", [c](const json& m) { HandleCancelPreviewResource(*c, m); }},
    });
}

} // namespace tonewell
