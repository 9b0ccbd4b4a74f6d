#pragma once

// Writing zip archives in memory (libzip over a growing buffer; nothing touches the
// disk), and the preset archive an export is made of: "preset.json" for one preset or
// "presets.json" for several, with the model and impulse-response files under
// "resources/". What is written reads back through ReadPresetArchive unchanged.
//
// Threading: any thread; no state is shared. Allocates.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "controller/presets/PresetArchive.h"
#include "storage/FileUtilities.h"

namespace tonewell {

struct ZipWriteEntry {
    std::string name; // stored as given
    ByteView bytes;   // must stay valid until the archive is written
};

// The archive bytes, deflated, entries in the order given; nothing with error set when
// libzip refuses an entry (an empty or repeated name among them).
std::optional<ByteBuffer> WriteZipArchive(const std::vector<ZipWriteEntry>& entries, std::string& error);

// One preset gives a single-preset archive, several a collection. Resources are listed
// in "resources" and stored under "resources/" + their file name; a resource without a
// file name, a kind other than "nam" or "ir", or a file name repeated is refused (error
// set), since the reader could not find it again. Folders, when given, become
// "presetFolders".
std::optional<ByteBuffer> BuildPresetArchive(const std::vector<Preset>& presets,
                                             const std::vector<ArchiveResource>& resources,
                                             const nlohmann::json& presetFolders, std::string& error);

// The name a save dialog suggests for an export: the sent name cleaned, every trailing
// ".quillvane.presets" / ".quillvane.preset" cut, then one ".quillvane.presets" when the
// name ended so and ".quillvane.preset" otherwise.
std::string SuggestedPresetExportName(const std::string& fileName);
// A chosen path whose file name repeats ".quillvane.presets" or ".quillvane.preset" at
// its end loses the repeats; the folder part stays.
std::filesystem::path CollapseRepeatedArchiveExtension(const std::filesystem::path& path);

} // namespace tonewell
