#pragma once

// Preset archives: zip files holding one preset ("preset.json", files ending
// ".quillvane.preset") or a collection ("presets.json", ".quillvane.presets"), with the
// model and impulse-response files the presets use under "resources/", model blends,
// effect presets, remote resource references and a folder tree. The native side reads
// archives (factory archives beside the program, archive sessions, installs); an export
// writes the bytes the page assembled or an archive ZipArchiveWriter.h packed.
//
// The reader holds the whole archive in memory and touches no file, store or controller
// state. The zip reader bounds what an archive may expand to (ZipArchiveReader.h); the
// archive's JSON is bounded in nesting before it is parsed. Any thread; allocates.

#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "controller/presets/PresetDocument.h"
#include "controller/presets/ZipArchiveReader.h"
#include "storage/FileUtilities.h"

namespace tonewell {

// One accepted resource entry with the bytes of its file.
struct ArchiveResource {
    std::string id;
    std::string name;
    std::string category;
    std::string type; // "nam" or "ir"
    std::string fileName;
    std::string hash;
    ByteBuffer bytes;
};

struct PresetArchive {
    bool ok = false;
    std::vector<Preset> presets;
    std::vector<nlohmann::json> blends;
    std::vector<ArchiveResource> resources;
    nlohmann::json presetFolders = nlohmann::json::array();
    nlohmann::json effectPresets = nlohmann::json::object(); // the archive's object, uninterpreted
    nlohmann::json remoteResources = nlohmann::json::array(); // both lists as CollectArchiveRemoteResources gathers them
};

using IdMap = std::unordered_map<std::string, std::string>;

// Deepest nesting the archive document may have.
inline constexpr std::size_t kMaxArchiveJsonDepth = 128;

// Reads the archive; on failure ok is false and error holds the reason. The path only
// names the archive in one error text. A member of the wrong JSON type inside a resource
// entry makes the read fail with the JSON library's text (never thrown).
// An entry refused by a limit fails the read with the limit's own text.
PresetArchive ReadPresetArchive(const std::filesystem::path& archivePath, ByteView bytes, std::string& error,
                                ZipLimits limits = {});
// One preset element: non-objects are skipped (true); an object the preset reader
// refuses fails (false, error set).
bool ParseArchivePresetJson(const nlohmann::json& presetJson, const std::filesystem::path& archivePath,
                            std::string& error, std::vector<Preset>& presets);
// The archive's short name: the file name without ".quillvane.presets", ".quillvane.preset",
// ".presets" or ".preset" (any letter case), cleaned by SanitizeFileName.
std::string ArchiveNameFromFileName(const std::filesystem::path& path);
// Every node id that is not plain gets one fresh random id (the same everywhere in the
// preset), edges follow or are dropped, resource file paths and embedded original paths
// are cleared, and custom effect nodes lose their module references.
void RemapArchiveCustomEffectNodes(Preset& preset);
// "blendId" configs and resource ids of the preset's graph and scene graphs through the maps.
void RemapArchiveBlendIds(Preset& preset, const IdMap& resourceIds, const IdMap& blendIds);
bool IsModelOrIrKind(const std::string& kind);
// 1 to 64 ASCII letters, digits, '-' or '_'.
bool IsPlainNodeId(const std::string& id);
// ".preset" or ".presets" (extension from the last dot, compared lower-cased).
bool IsPresetArchiveExtension(const std::filesystem::path& path);

} // namespace tonewell
