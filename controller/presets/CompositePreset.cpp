/*
 * Converts Multi-Rig records between CompositePreset and JSON text and keeps them in two places: a
 * JsonStore, and a folder with one file per record. Both places write through ToText and read
 * through ParseCompositePreset, so they share one format and one set of checks. The FromJson
 * functions throw on a member of the wrong kind; ParseCompositePreset turns that into an empty
 * result, so a load returns nothing and a listing skips the record. A member that is missing is no
 * error and leaves the field at the value it already had.
 */
#include "controller/presets/CompositePreset.h"

#include <exception>
#include <system_error>

#include "controller/UiMessageParse.h"
#include "controller/presets/ArchiveFileNames.h"
#include "storage/FileUtilities.h"

namespace tonewell {

using nlohmann::json;

namespace {

// A record is three levels deep; a text nested far deeper is not one, and the JSON library
// would recurse once per level building it.
constexpr std::size_t kMaxCompositePresetDepth = 32;
// Far above any real line-up; a larger file in the folder is not read into memory.
constexpr std::uintmax_t kMaxCompositePresetFileBytes = 4u * 1024u * 1024u;

[[noreturn]] void WrongType(const char* key, const char* expected, const json& value) {
    throw json::type_error::create(302, std::string("\"") + key + "\" must be " + expected, &value);
}

// The JSON library turns a boolean into a number on request; a Multi-Rig's numbers must be
// numbers and its flags booleans.
void ReadStringInto(const json& object, const char* key, std::string& out) {
    // A missing member leaves out untouched, but a JSON null is present and not a string, so it
    // throws. ReadNumber and ReadBool treat both cases the same way.
    auto it = object.find(key);
    if (it == object.end()) return;
    if (!it->is_string()) WrongType(key, "a string", *it);
    out = it->get<std::string>();
}

void ReadNumber(const json& object, const char* key, double& out) {
    auto it = object.find(key);
    if (it == object.end()) return;
    // Integers pass as well, so a "mix" written as 1 is read as 1.0.
    if (!it->is_number()) WrongType(key, "a number", *it);
    out = it->get<double>();
}

void ReadBool(const json& object, const char* key, bool& out) {
    auto it = object.find(key);
    if (it == object.end()) return;
    if (!it->is_boolean()) WrongType(key, "a boolean", *it);
    out = it->get<bool>();
}

void RequireObject(const json& value, const char* what) {
    if (!value.is_object()) WrongType(what, "an object", value);
}

// An indent of -1 writes a single line, as used for the store; 2 writes an indented text, as used
// for the files. Both parse to the same record.
std::string ToText(const CompositePreset& preset, int indent) {
    // Texts come from the page; a byte that is not UTF-8 must not fail the write.
    return CompositePresetToJson(preset).dump(indent, ' ', false, json::error_handler_t::replace);
}

} // namespace

json CompositePresetSlotToJson(const CompositePresetSlot& slot) {
    return json{{"slotId", slot.slotId}, {"presetId", slot.presetId}, {"mix", slot.mix},
                {"pan", slot.pan},       {"mute", slot.mute},         {"solo", slot.solo}};
}

json CompositePresetToJson(const CompositePreset& preset) {
    // Starting from json::array() makes an empty list come out as []. A default json would be
    // null, which CompositePresetFromJson refuses because it is not an array.
    json slots = json::array();
    for (const CompositePresetSlot& slot : preset.slots) slots.push_back(CompositePresetSlotToJson(slot));
    json tags = json::array();
    for (const std::string& tag : preset.tags) tags.push_back(tag);
    // An ordered map: members come out in ascending byte order of their names.
    return json{{"id", preset.id},
                {"name", preset.name},
                {"description", preset.description},
                {"tags", std::move(tags)},
                {"createdAt", preset.createdAt},
                {"modifiedAt", preset.modifiedAt},
                {"slots", std::move(slots)},
                {"mixGainDb", preset.mixGainDb}};
}

void CompositePresetSlotFromJson(const json& value, CompositePresetSlot& slot) {
    RequireObject(value, "slot");
    ReadStringInto(value, "slotId", slot.slotId);
    ReadStringInto(value, "presetId", slot.presetId);
    ReadNumber(value, "mix", slot.mix);
    ReadNumber(value, "pan", slot.pan);
    ReadBool(value, "mute", slot.mute);
    ReadBool(value, "solo", slot.solo);
}

// Writes straight into preset, so an exception can leave it half filled, for example with its old
// tags already cleared. ParseCompositePreset fills a local object that is dropped in that case; a
// caller passing a record still in use has to allow for this.
void CompositePresetFromJson(const json& value, CompositePreset& preset) {
    RequireObject(value, "Multi-Rig");
    ReadStringInto(value, "id", preset.id);
    ReadStringInto(value, "name", preset.name);
    ReadStringInto(value, "description", preset.description);
    if (auto tags = value.find("tags"); tags != value.end()) {
        if (!tags->is_array()) WrongType("tags", "an array", *tags);
        // An array that is present replaces the old tags, so an empty one clears them; without the
        // member they stay. The slots below follow the same rule.
        preset.tags.clear();
        for (const json& tag : *tags) {
            if (!tag.is_string()) WrongType("tags", "an array of strings", tag);
            preset.tags.push_back(tag.get<std::string>());
        }
    }
    ReadStringInto(value, "createdAt", preset.createdAt);
    ReadStringInto(value, "modifiedAt", preset.modifiedAt);
    if (auto slots = value.find("slots"); slots != value.end()) {
        if (!slots->is_array()) WrongType("slots", "an array", *slots);
        preset.slots.clear();
        for (const json& entry : *slots) {
            // A new slot for each entry, so a member missing from one entry gets its default and
            // not the value of the entry before it.
            CompositePresetSlot slot;
            CompositePresetSlotFromJson(entry, slot);
            preset.slots.push_back(std::move(slot));
        }
    }
    ReadNumber(value, "mixGainDb", preset.mixGainDb);
}

std::optional<CompositePreset> ParseCompositePreset(std::string_view text) {
    try {
        // Measured on the raw text, because the check has to come before the parser builds
        // anything: a depth of 32 passes, 33 is refused.
        if (JsonNestingDepth(text, kMaxCompositePresetDepth) > kMaxCompositePresetDepth) return std::nullopt;
        // The arguments mean no callback, exceptions on and comments not skipped, so a text with
        // comments in it fails to parse and ends in the catch below.
        const json value = json::parse(text.begin(), text.end(), nullptr, true, false);
        CompositePreset preset;
        CompositePresetFromJson(value, preset);
        return preset;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool StoreCompositePreset(storage::JsonStore& store, const CompositePreset& preset) {
    if (preset.id.empty()) return false;
    return store.Put(kCompositePresetItemType, preset.id, ToText(preset, -1));
}

std::optional<CompositePreset> LoadCompositePreset(storage::JsonStore& store, const std::string& id) {
    const std::optional<std::string> text = store.Get(kCompositePresetItemType, id);
    // An empty result stands both for an id the store does not have and for an item whose text
    // cannot be parsed; the caller cannot tell them apart.
    if (!text) return std::nullopt;
    return ParseCompositePreset(*text);
}

std::vector<CompositePreset> ListCompositePresets(storage::JsonStore& store) {
    std::vector<CompositePreset> out;
    for (const storage::StoreItem& item : store.List(kCompositePresetItemType)) {
        // A text that cannot be parsed is left out without a report, so one damaged record does
        // not hide the others; the list may therefore be shorter than the store's.
        if (std::optional<CompositePreset> preset = ParseCompositePreset(item.json)) out.push_back(std::move(*preset));
    }
    return out;
}

bool RemoveCompositePreset(storage::JsonStore& store, const std::string& id) {
    return store.Remove(kCompositePresetItemType, id);
}

std::filesystem::path CompositePresetFilePath(const std::filesystem::path& folder, const std::string& id) {
    // Saving, loading and removing all find the file through this mapping, so a change to the
    // cleaning rules would leave files already on disk unfound. The id "live rig 1" gives
    // "live_rig_1" plus the suffix.
    return folder / (SanitizeFileName(id) + kCompositePresetFileSuffix);
}

bool SaveCompositePresetFile(const std::filesystem::path& folder, const CompositePreset& preset) {
    std::error_code ec;
    // create_directories returns false when the folder already exists, so its result says nothing
    // about failure; ec and the is_directory test decide instead.
    std::filesystem::create_directories(folder, ec);
    if (ec || !std::filesystem::is_directory(folder, ec)) return false;
    const std::filesystem::path path = CompositePresetFilePath(folder, preset.id);
    if (path.empty()) return false;
    return WriteTextFileAtomically(path, ToText(preset, 2));
}

namespace {

// A regular file of bounded size, read whole; nothing otherwise (a FIFO is never opened).
std::optional<CompositePreset> ReadCompositePresetFile(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    // A failed size query shows only in ec, so it is tested along with the limit; a file of
    // exactly 4194304 bytes is still read.
    if (ec || size > kMaxCompositePresetFileBytes) return std::nullopt;
    const ByteBuffer bytes = ReadFileToString(path);
    // The view points into bytes and is used only during this call, while the parsed record holds
    // its own strings. An empty file is not valid JSON and gives nothing.
    return ParseCompositePreset(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

bool IsCompositePresetFileName(const std::string& name) {
    const std::string_view suffix(kCompositePresetFileSuffix);
    // The length test must come first: for a shorter name the subtraction would wrap and compare
    // would throw std::out_of_range.
    return name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

} // namespace

std::optional<CompositePreset> LoadCompositePresetFile(const std::filesystem::path& folder, const std::string& id) {
    return ReadCompositePresetFile(CompositePresetFilePath(folder, id));
}

std::vector<CompositePreset> ListCompositePresetFiles(const std::filesystem::path& folder) {
    std::vector<CompositePreset> out;
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) return out;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) return out;
    // increment(ec) reports a failure through ec, where ++ could throw; the listing then ends with
    // the records read so far. The order is whatever the directory iteration yields, so a caller
    // that needs a fixed order has to sort.
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (!IsCompositePresetFileName(it->path().filename().string())) continue;
        if (std::optional<CompositePreset> preset = ReadCompositePresetFile(it->path())) out.push_back(std::move(*preset));
    }
    return out;
}

bool RemoveCompositePresetFile(const std::filesystem::path& folder, const std::string& id) {
    std::error_code ec;
    // remove also returns false when there was no such file, so true means that this call deleted
    // one.
    return std::filesystem::remove(CompositePresetFilePath(folder, id), ec) && !ec;
}

} // namespace tonewell
