/*
 * Reads a preset archive from zip bytes into presets, model and impulse files, blends, folders and
 * effect presets. ReadPresetArchive opens the zip, parses its one JSON document under a depth
 * limit, and sends each preset through ParseArchivePresetJson, which cleans node ids and file
 * paths before the preset is added. An error at any stage returns a separate archive that is not
 * marked ok, so callers never get half-read content. RemapArchiveBlendIds is a later step for
 * callers that have given blends or resources new ids.
 */
#include "controller/presets/PresetArchive.h"

#include <cctype>
#include <exception>
#include <string_view>

#include "controller/UiMessageParse.h"
#include "controller/presets/ArchiveFileNames.h"
#include "controller/presets/PresetDocumentJson.h"
#include "controller/presets/ZipArchiveReader.h"
#include "controller/resources/RemoteResourceRecords.h"
#include "effects/catalogue/EffectRegistry.h"
#include "controller/ControllerHelpers.h"

namespace tonewell {

using nlohmann::json;

namespace {

constexpr const char* kWasmHostUuid = "b96693c3-b1f4-44f8-99b4-016620f89d95";

// A string member; absent gives the fallback; another JSON type throws the library's
// type error, which fails the whole read.
std::string StringField(const json& object, const char* key, const std::string& fallback = {}) {
    auto it = object.find(key);
    if (it == object.end()) return fallback;
    return it->get<std::string>();
}

// The two direct comparisons give an answer without the registry; the lookup adds any other alias
// that it resolves to the same id.
bool IsCustomEffectType(const std::string& type) {
    return type == "wasm_host" || type == kWasmHostUuid || EffectRegistry::Instance().ResolveAlias(type) == kWasmHostUuid;
}

// Nodes must be handled before edges, since they fill the table that the edges read. The table is
// shared by all graphs of a preset, so an id that has to change gets the same replacement in each.
// A node "amp 1" gets a random id and its edges follow; an edge naming "ghost 2", which no node
// has used, is dropped.
void RemapGraph(SignalGraph& graph, IdMap& table) {
    auto mapped = [&](const std::string& id) -> std::string {
        if (IsPlainNodeId(id)) return id;
        auto it = table.find(id);
        if (it != table.end()) return it->second;
        return table.emplace(id, MakeRandomId()).first->second;
    };
    for (GraphNode& node : graph.nodes) {
        node.id = mapped(node.id);
        for (ResourceRef& resource : node.resources) resource.filePath.clear();
        if (IsCustomEffectType(node.type)) {
            // The number of slots stays the same, but each is emptied down to its type, so the
            // node no longer names a module from the archive.
            for (ResourceRef& resource : node.resources) {
                resource = ResourceRef{};
                resource.resourceType = "wasm";
            }
            node.config.erase("wasmGuestDescriptor");
            node.config.erase("customEffectId");
        }
    }
    std::vector<GraphEdge> edges;
    edges.reserve(graph.edges.size());
    for (GraphEdge edge : graph.edges) {
        bool keep = true;
        for (std::string* end : {&edge.from, &edge.to}) {
            // A plain end is kept without checking that such a node exists; only ends that needed
            // a new id are looked up.
            if (IsPlainNodeId(*end)) continue;
            auto it = table.find(*end);
            if (it == table.end()) {
                keep = false;
                break;
            }
            *end = it->second;
        }
        if (keep) edges.push_back(std::move(edge));
    }
    graph.edges = std::move(edges);
}

// Ids that the maps lack stay as they are, in contrast to factory effect presets, where an unknown
// id refuses the entry. Each id is looked up once, so a replacement is not itself mapped again.
void RemapBlendsInGraph(SignalGraph& graph, const IdMap& resourceIds, const IdMap& blendIds) {
    for (GraphNode& node : graph.nodes) {
        if (auto blend = node.config.find("blendId"); blend != node.config.end())
            if (auto it = blendIds.find(blend->second); it != blendIds.end()) blend->second = it->second;
        for (ResourceRef& resource : node.resources) {
            if (resource.resourceType.empty() || resource.resourceId.empty()) continue;
            if (auto it = resourceIds.find(resource.resourceId); it != resourceIds.end()) resource.resourceId = it->second;
        }
    }
}

} // namespace

// "amp_1" passes; "amp 1", an empty id and one of 65 characters do not.
bool IsPlainNodeId(const std::string& id) {
    if (id.empty() || id.size() > 64) return false;
    for (const char c : id) {
        // isalnum is undefined for negative values, which a plain char may hold for bytes above
        // 127, hence the cast.
        const unsigned char u = static_cast<unsigned char>(c);
        if (!std::isalnum(u) && c != '-' && c != '_') return false;
    }
    return true;
}

bool IsModelOrIrKind(const std::string& kind) { return kind == "nam" || kind == "ir"; }

// The last dot decides and case is ignored: "Rock.PRESETS" passes and "Rock.preset.zip" does not.
// A file named just ".preset" passes too, although the path class would say it has no extension.
bool IsPresetArchiveExtension(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos) return false;
    const std::string extension = LowerAscii(name.substr(dot));
    return extension == ".preset" || extension == ".presets";
}

std::string ArchiveNameFromFileName(const std::filesystem::path& path) {
    std::string name = path.filename().string();
    const std::string lower = LowerAscii(name);
    // The two-part endings must be tried first; otherwise the short ones would match and leave the
    // first part in the name. The match uses the lower-case copy but the cut is made in the
    // original, so "Rock.PRESET" gives "Rock".
    for (std::string_view ending : {".quillvane.presets", ".quillvane.preset", ".presets", ".preset"}) {
        if (lower.size() >= ending.size() && lower.compare(lower.size() - ending.size(), ending.size(), ending) == 0) {
            name.erase(name.size() - ending.size());
            break;
        }
    }
    return SanitizeFileName(name);
}

// One table serves the main graph, the scenes and the global chain, so a node that appears in
// several of them keeps one common id.
void RemapArchiveCustomEffectNodes(Preset& preset) {
    IdMap table;
    RemapGraph(preset.graph, table);
    for (PresetScene& scene : preset.scenes) RemapGraph(scene.graph, table);
    if (preset.globalChain) {
        RemapGraph(preset.globalChain->preChainGraph, table);
        RemapGraph(preset.globalChain->postChainGraph, table);
    }
    for (EmbeddedResource& resource : preset.embeddedResources) resource.originalPath.clear();
}

// An empty map changes nothing; the factory loader passes one for the resources because it does
// not install them.
void RemapArchiveBlendIds(Preset& preset, const IdMap& resourceIds, const IdMap& blendIds) {
    RemapBlendsInGraph(preset.graph, resourceIds, blendIds);
    for (PresetScene& scene : preset.scenes) RemapBlendsInGraph(scene.graph, resourceIds, blendIds);
}

bool ParseArchivePresetJson(const json& presetJson, const std::filesystem::path& archivePath, std::string& error,
                            std::vector<Preset>& presets) {
    // An element that is not an object is passed over without failing the archive, whereas an
    // object that does not read as a preset fails it.
    if (!presetJson.is_object()) return true;
    // The strict handler throws on text that is not valid UTF-8; the catch in ReadPresetArchive
    // turns that into a failed read.
    std::optional<Preset> preset = PresetDocumentFromJson(presetJson.dump(-1, ' ', false, json::error_handler_t::strict));
    if (!preset) {
        error = "Failed to parse preset JSON from archive " + archivePath.filename().string();
        return false;
    }
    RemapArchiveCustomEffectNodes(*preset);
    presets.push_back(std::move(*preset));
    return true;
}

// Several returns hand back this function's untouched "failed" value, which drops whatever had
// been gathered in "archive"; the reason is in error.
PresetArchive ReadPresetArchive(const std::filesystem::path& archivePath, ByteView bytes, std::string& error,
                                ZipLimits limits) {
    PresetArchive failed;
    auto zip = ZipArchiveReader::Open(bytes, error, limits);
    if (!zip) {
        if (error.empty()) error = "Invalid zip archive";
        return failed;
    }
    // When a zip holds both documents, preset.json is the one read.
    const bool single = zip->Contains("preset.json");
    if (!single && !zip->Contains("presets.json")) {
        error = "Archive is missing preset.json or presets.json";
        return failed;
    }
    std::string extractError;
    std::optional<ByteBuffer> documentBytes = zip->Extract(single ? "preset.json" : "presets.json", extractError);
    if (!documentBytes) {
        // An entry over the size limits says so; a merely unreadable one is invalid JSON.
        error = zip->LastRefusalWasALimit() ? extractError : "Archive JSON is invalid";
        return failed;
    }
    const std::string_view text(reinterpret_cast<const char*>(documentBytes->data()), documentBytes->size());
    const ParsedUiMessage parsed = ParseUiMessage(text, kMaxArchiveJsonDepth);
    if (!parsed.ok()) {
        // The prefix is 10 characters long and a closing bracket ends the text, 11 in all: "not
        // JSON (bad token)" has 20 characters, so 9 are taken from position 10, giving "bad
        // token".
        error = parsed.error.rfind("not JSON (", 0) == 0 ? parsed.error.substr(10, parsed.error.size() - 11)
                                                          : "Archive JSON is " + parsed.error;
        return failed;
    }
    const json& document = parsed.message;
    if (!document.is_object()) {
        error = "Archive JSON is invalid";
        return failed;
    }
    PresetArchive archive;
    // The try covers the whole reading of the document, because a member of the wrong type, such
    // as a numeric "fileName", throws from StringField.
    try {
        if (auto resources = document.find("resources"); resources != document.end() && resources->is_array()) {
            for (const json& entry : *resources) {
                if (!entry.is_object()) continue;
                ArchiveResource resource;
                resource.id = StringField(entry, "id");
                resource.type = StringField(entry, "type");
                resource.fileName = StringField(entry, "fileName");
                // The id stands in only when "name" is absent; an empty name stays empty.
                resource.name = StringField(entry, "name", resource.id);
                resource.category = StringField(entry, "category");
                resource.hash = StringField(entry, "hash");
                // This test comes before the extraction, so an entry of another kind is skipped
                // even if its file is missing. One that passes must have its file, or the whole
                // archive fails.
                if (resource.id.empty() || resource.fileName.empty() || !IsModelOrIrKind(resource.type)) continue;
                // The name is looked up in the archive only; it never becomes a path.
                std::optional<ByteBuffer> file = zip->Extract("resources/" + resource.fileName, extractError);
                if (!file) {
                    error = zip->LastRefusalWasALimit() ? extractError
                                                         : "Archive resource missing: resources/" + resource.fileName;
                    return failed;
                }
                resource.bytes = std::move(*file);
                archive.resources.push_back(std::move(resource));
            }
        }
        if (auto blends = document.find("blends"); blends != document.end() && blends->is_array())
            for (const json& blend : *blends)
                if (blend.is_object()) archive.blends.push_back(blend);
        if (auto folders = document.find("presetFolders"); folders != document.end() && folders->is_array())
            archive.presetFolders = *folders;
        // Kept as the archive carries them: the effect preset reader that interprets them
        // belongs to its own area.
        if (auto effectPresets = document.find("effectPresets"); effectPresets != document.end() && effectPresets->is_object())
            archive.effectPresets = *effectPresets;
        // Older archives list their remote models as "tone3000Resources"; both lists become
        // records of one form, so the install can look each up in the library.
        archive.remoteResources = CollectArchiveRemoteResources(document);
        if (single) {
            auto preset = document.find("preset");
            if (preset == document.end() || !preset->is_object()) {
                error = "Archive has no preset data";
                return failed;
            }
            if (!ParseArchivePresetJson(*preset, archivePath, error, archive.presets)) return failed;
        } else {
            auto presets = document.find("presets");
            // An empty list counts as an error here, so a document with nothing to read is not
            // reported as a good archive.
            if (presets == document.end() || !presets->is_array() || presets->empty()) {
                error = "Archive has no presets data";
                return failed;
            }
            for (const json& preset : *presets)
                if (!ParseArchivePresetJson(preset, archivePath, error, archive.presets)) return failed;
        }
    } catch (const json::exception& e) {
        error = e.what();
        return failed;
    }
    // Set last, once every part has been read, so that ok means the whole archive was accepted.
    archive.ok = true;
    return archive;
}

} // namespace tonewell
