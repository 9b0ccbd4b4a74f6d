/*
 * Gives presets one interface over two places, a JSON store and a folder of files, with free
 * functions doing the store and scan work. An id is the key in both: the store source turns away
 * an empty one, and the folder source passes each id through IsPresetFileId before building a path
 * from it. Failures come back as none, false or a shorter list, so a preset that cannot be parsed
 * looks like a missing one unless it is read through ReadPresetDocument, which hands a reason
 * string to the parser.
 */
#include "controller/presets/PresetSources.h"

#include <algorithm>
#include <exception>

#include "controller/presets/PresetDocumentJson.h"

namespace tonewell {

bool IsPresetFileId(const std::string& id) {
    if (id.empty() || id == "." || id == "..") return false;
    // Without the cast, bytes from 0x80 up are negative where char is signed and would count as
    // control bytes, refusing ids with UTF-8 letters. Refusing separators keeps folder / (id +
    // ".json") directly inside the folder.
    return std::none_of(id.begin(), id.end(), [](char c) {
        return c == '/' || c == '\\' || c == ':' || static_cast<unsigned char>(c) < 0x20;
    });
}

bool StorePreset(storage::JsonStore& store, const Preset& preset) {
    if (preset.id.empty()) return false;
    return store.Put(kPresetItemType, preset.id, PresetDocumentToJson(preset));
}

std::optional<Preset> LoadStoredPreset(storage::JsonStore& store, const std::string& id) {
    const std::optional<std::string> text = store.Get(kPresetItemType, id);
    if (!text) return std::nullopt;
    return PresetDocumentFromJson(*text);
}

std::vector<Preset> ListStoredPresets(storage::JsonStore& store) {
    std::vector<storage::StoreItem> items = store.List(kPresetItemType);
    // Sorting makes the result independent of the order the store lists in. Upper case sorts
    // before lower case, so "B" precedes "a".
    std::sort(items.begin(), items.end(),
              [](const storage::StoreItem& a, const storage::StoreItem& b) { return a.id < b.id; });
    std::vector<Preset> out;
    for (const storage::StoreItem& item : items)
        if (auto preset = PresetDocumentFromJson(item.json)) out.push_back(std::move(*preset));
    return out;
}

std::vector<Preset> ScanPresetFolder(const std::filesystem::path& folder) {
    // A folder that cannot be listed (missing, a file, no permission) lists nothing rather
    // than failing the whole preset list.
    std::vector<Preset> out;
    std::error_code ec;
    // The error_code overloads do not throw. An error while advancing ends the loop, and the
    // presets read up to then are still returned.
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        // A separate error code keeps one entry whose type cannot be read from ending the whole
        // scan. The extension test is case-sensitive, so "A.JSON" is skipped.
        std::error_code typeError;
        if (!it->is_regular_file(typeError) || it->path().extension() != ".json") continue;
        if (auto preset = LoadPresetDocumentFile(it->path())) out.push_back(std::move(*preset));
    }
    return out;
}

std::filesystem::path FactoryPresetsFolder(const std::filesystem::path& resourceRoot,
                                           const std::filesystem::path& userDataFolder) {
    if (!resourceRoot.empty()) {
        std::error_code ec;
        for (const std::filesystem::path& candidate :
             {resourceRoot / "ui" / "presets" / "factory", resourceRoot / "presets" / "factory"})
            if (std::filesystem::exists(candidate, ec)) return candidate;
    }
    // This fallback is returned without checking that it exists; ScanPresetFolder lists nothing
    // for a missing folder.
    return userDataFolder / "presets" / "factory";
}

std::optional<Preset> StorePresetSource::LoadPresetDocument(const std::string& id) {
    if (id.empty()) return std::nullopt;
    return LoadStoredPreset(store_(), id);
}

// For an empty or unknown id, why is left untouched; the parser receives it only once a text was
// found.
std::optional<Preset> StorePresetSource::ReadPresetDocument(const std::string& id, std::string& why) {
    if (id.empty()) return std::nullopt;
    const std::optional<std::string> text = store_().Get(kPresetItemType, id);
    if (!text) return std::nullopt;
    return ReadPresetDocumentText(*text, why);
}

std::vector<Preset> StorePresetSource::ListPresetDocuments() { return ListStoredPresets(store_()); }

bool StorePresetSource::PresetDocumentExists(const std::string& id) {
    return !id.empty() && store_().Exists(kPresetItemType, id);
}

bool StorePresetSource::SavePresetDocument(const Preset& preset) { return StorePreset(store_(), preset); }

bool StorePresetSource::RemovePresetDocument(const std::string& id) {
    return !id.empty() && store_().Remove(kPresetItemType, id);
}

std::optional<Preset> FolderPresetSource::LoadPresetDocument(const std::string& id) {
    if (!IsPresetFileId(id)) return std::nullopt;
    return LoadPresetDocumentFile(folder_ / (id + ".json"));
}

std::optional<Preset> FolderPresetSource::ReadPresetDocument(const std::string& id, std::string& why) {
    if (!IsPresetFileId(id)) return std::nullopt;
    return ReadPresetDocumentFile(folder_ / (id + ".json"), why);
}

std::vector<Preset> FolderPresetSource::ListPresetDocuments() { return ScanPresetFolder(folder_); }

bool FolderPresetSource::PresetDocumentExists(const std::string& id) {
    std::error_code ec;
    return IsPresetFileId(id) && std::filesystem::is_regular_file(folder_ / (id + ".json"), ec);
}

bool FolderPresetSource::SavePresetDocument(const Preset& preset) {
    if (!IsPresetFileId(preset.id)) return false;
    std::error_code ec;
    // create_directories returns false when the folder is already there, so the error code
    // decides, not the result.
    std::filesystem::create_directories(folder_, ec);
    if (ec) return false;
    return WritePresetDocumentFile(preset, folder_ / (preset.id + ".json"));
}

bool FolderPresetSource::RemovePresetDocument(const std::string& id) {
    if (!IsPresetFileId(id)) return false;
    std::error_code ec;
    // remove returns false when there was no such file, so true means that something was deleted.
    return std::filesystem::remove(folder_ / (id + ".json"), ec) && !ec;
}

} // namespace tonewell
