/*
 * Unpacks the preset archives of a folder into the document store and returns the tables that
 * describe them. LoadFactoryPresetArchives drives a run: it reads the state document, lists the
 * archives, gives each preset a library id, writes presets where needed, replaces the archive's
 * folder group and collects blends and effect presets. The state document carries each archive's
 * hash and id mappings from one run to the next, which is what keeps ids stable. It is saved last,
 * after the archives have been handled. Both shared documents go through KeepUnreadableAside
 * before they are overwritten.
 */
#include "controller/presets/FactoryArchiveLoader.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <vector>

#include "controller/presets/ArchiveFileNames.h"
#include "controller/presets/EffectPresets.h"
#include "controller/presets/PresetDocumentJson.h"
#include "controller/presets/PresetSources.h"
#include "storage/FileUtilities.h"

namespace tonewell {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Stored folders are recognised by this text. With another value, groups written earlier would no
// longer match, and a second group would be added beside them.
constexpr const char* kFolderIdPrefix = "factory-archive-folder::";

// On systems where a backslash is an ordinary character generic_string leaves it in place, so it
// is replaced by hand to give the same text everywhere.
std::string ArchivePathText(const fs::path& path) {
    std::string text = path.generic_string();
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

// Gives an empty string for a non-object, a missing key or another JSON type, so callers need a
// single test for "nothing usable".
std::string StringOrEmpty(const json& object, const char* key) {
    if (!object.is_object()) return {};
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The closing "::" belongs to the comparison: without it the key "Amps" would also match the
// folders of "Amps2".
bool FolderIdHasPrefix(const std::string& key, const json& folder) {
    const std::string prefix = kFolderIdPrefix + key + "::";
    return StringOrEmpty(folder, "id").rfind(prefix, 0) == 0;
}

// An unreadable document looks the same as a missing one here. Writing the result back without
// calling KeepUnreadableAside first would therefore destroy the stored text.
json LoadDocument(storage::JsonStore& store, const char* id) {
    std::optional<json> value = store.GetJson("document", id);
    return value && value->is_object() ? *value : json::object();
}

// A stored document that does not read as an object (left half-written by a crash, say) is
// kept, unchanged, as "<id>.unreadable-<unix ms>" before a fresh one replaces it. False when
// it could not be kept: then it must not be replaced.
bool KeepUnreadableAside(storage::JsonStore& store, const char* id, const std::string& what,
                         const std::function<void(const std::string&)>& log) {
    const std::optional<std::string> text = store.Get("document", id);
    // The raw text is parsed with exceptions turned off, so broken JSON gives a discarded value,
    // which is not an object. No stored text means there is nothing to lose, and the caller may
    // write.
    if (!text || json::parse(*text, nullptr, false, false).is_object()) return true;
    const auto now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    const std::string aside = std::string(id) + ".unreadable-" + std::to_string(now);
    // This adds a second document and leaves the first in place; the caller's own write replaces
    // it afterwards. With the id "preset-folders" and the time 1700000000000 the copy is named
    // "preset-folders.unreadable-1700000000000".
    if (!store.Put("document", aside, *text)) {
        log("The stored " + what + " could not be read nor kept aside; it is left as it is");
        return false;
    }
    log("The stored " + what + " could not be read; it was kept as document " + aside + " and a new one was started");
    return true;
}

} // namespace

// For the prefix "Amps" and an id "lead" that cleaning leaves alone, the result is "Amps__lead".
// The stored mappings hold ids of this form, so a change here affects only presets that have no
// mapping yet.
std::string MakeArchiveScopedId(const std::string& prefix, const std::string& id) {
    return prefix + "__" + SanitizeFileName(id);
}

// The key "Amps" with the path "Lead/High" gives "factory-archive-folder::Amps::Lead_High",
// provided cleaning leaves the path alone.
std::string MakeFactoryArchiveFolderId(const std::string& key, const std::string& folderPath) {
    std::string path = SanitizeRelativePath(folderPath).generic_string();
    std::replace(path.begin(), path.end(), '/', '_');
    if (path.empty()) path = "folder";
    return kFolderIdPrefix + key + "::" + path;
}

// Two prefixes are accepted, though MakeFactoryArchiveFolderId writes only the second.
bool IsFactoryArchiveFolderId(const std::string& id) {
    return id.rfind("factory-archive::", 0) == 0 || id.rfind(kFolderIdPrefix, 0) == 0;
}

// Calls itself for the children, passing the path so far, so "High" inside "Lead" gets its id from
// "Lead/High". A tree or "children" value that is not an array gives an empty list.
json ArchiveFolderTreeToJson(const std::string& key, const json& tree, const IdMap& presetKeys,
                             const std::string& parentPath) {
    json out = json::array();
    if (!tree.is_array()) return out;
    for (const json& element : tree) {
        // A non-empty name also proves that the element is an object, which the find calls below
        // rely on.
        const std::string name = StringOrEmpty(element, "name");
        if (name.empty()) continue;
        const std::string path = parentPath.empty() ? name : parentPath + "/" + name;
        json folder = {{"id", MakeFactoryArchiveFolderId(key, path)},
                       {"name", name},
                       {"children", json::array()},
                       {"presetIds", json::array()}};
        if (auto ids = element.find("presetIds"); ids != element.end() && ids->is_array())
            for (const json& id : *ids)
                if (id.is_string())
                    if (auto mapped = presetKeys.find(id.get<std::string>()); mapped != presetKeys.end())
                        folder["presetIds"].push_back(mapped->second);
        if (auto children = element.find("children"); children != element.end())
            folder["children"] = ArchiveFolderTreeToJson(key, *children, presetKeys, path);
        out.push_back(std::move(folder));
    }
    return out;
}

// Only top-level folders are compared with the key, so nested ones move or stay with their parent.
// An empty tree removes the archive's group and adds nothing.
void ReplacePresetFolderGroup(storage::JsonStore& store, const std::string& key, const json& tree,
                              const IdMap& presetKeys, const std::function<void(const std::string&)>& log) {
    // This has to come before LoadDocument, whose empty object would otherwise be written over
    // text that merely failed to parse.
    if (!KeepUnreadableAside(store, "preset-folders", "preset folders document", log)) return;
    json document = LoadDocument(store, "preset-folders");
    if (!document.contains("folders") || !document["folders"].is_array()) document["folders"] = json::array();
    if (!document.contains("activeFolderId") || !document["activeFolderId"].is_string())
        document["activeFolderId"] = "__all__";
    json kept = json::array();
    for (const json& folder : document["folders"])
        if (!FolderIdHasPrefix(key, folder)) kept.push_back(folder);
    for (json& folder : ArchiveFolderTreeToJson(key, tree, presetKeys)) kept.push_back(std::move(folder));
    document["folders"] = std::move(kept);
    store.PutJson("document", "preset-folders", document);
}

// The tables are filled even for archives that did not change, since callers need them on every
// run; the hash decides only whether presets are written again.
FactoryArchiveTables LoadFactoryPresetArchives(storage::JsonStore& store, const fs::path& factoryFolder, bool enabled,
                                               const std::function<void(const std::string&)>& log) {
    FactoryArchiveTables tables;
    json state = LoadDocument(store, kFactoryArchiveStateId);
    state["schemaVersion"] = 1;
    if (!state.contains("archives") || !state["archives"].is_object()) state["archives"] = json::object();
    // This runs before the enabled test so that a caller can still tell which library ids came
    // from archives, and hide them, while loading is off.
    for (const auto& [key, entry] : state["archives"].items()) {
        if (!entry.is_object() || !entry.contains("presetMappings") || !entry["presetMappings"].is_object()) continue;
        for (const auto& [presetKey, id] : entry["presetMappings"].items())
            if (id.is_string() && !id.get<std::string>().empty()) tables.presetIds.insert(id.get<std::string>());
    }
    if (!enabled) {
        log("Factory preset archive loading disabled by app setting");
        return tables;
    }
    // Mappings of earlier runs count even when their archive is no longer in the folder, so old
    // preset keys still lead to their library ids.
    for (const auto& [key, entry] : state["archives"].items()) {
        if (!entry.is_object() || !entry.contains("presetMappings") || !entry["presetMappings"].is_object()) continue;
        for (const auto& [presetKey, id] : entry["presetMappings"].items()) {
            if (!id.is_string() || id.get<std::string>().empty()) continue;
            tables.aliases[presetKey] = id.get<std::string>();
            tables.activePresetIds.insert(id.get<std::string>());
        }
    }
    std::error_code ec;
    // Without the folder the run ends here, before anything is written, and the recorded mappings
    // stay as they are.
    if (!fs::is_directory(factoryFolder, ec)) return tables;

    // Names a new preset should not take: ids already in the store and the stems of loose .json
    // files in the folder, so "Clean.json" reserves "Clean".
    std::set<std::string> taken;
    for (const std::string& id : store.ListIds(kPresetItemType)) taken.insert(id);
    std::vector<fs::path> archives;
    // The error-code forms end the loop when the folder cannot be read further, instead of
    // throwing during start-up.
    for (fs::directory_iterator it(factoryFolder, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_regular_file(ec)) continue;
        if (it->path().extension() == ".json") taken.insert(it->path().stem().string());
        if (IsPresetArchiveExtension(it->path())) archives.push_back(it->path());
    }

    for (const fs::path& file : archives) {
        std::string readError;
        const ByteBuffer fileBytes = ReadFileToString(file, &readError);
        const ByteBuffer* bytes = &fileBytes;
        if (!readError.empty() || bytes->empty()) {
            log("Factory preset archive skipped (empty or unreadable): " + ArchivePathText(file));
            continue;
        }
        std::string error;
        const PresetArchive archive = ReadPresetArchive(file, *bytes, error);
        const std::string fileName = ArchivePathText(file.filename());
        if (!archive.ok) {
            log("Factory preset archive skipped (" + fileName + "): " + error);
            continue;
        }
        // The key comes from the file name, not the content: a new version under the same name
        // keeps its ids, while a renamed file counts as a new archive.
        const std::string key = ArchiveNameFromFileName(file);
        const std::string hash = HashStringFnv1a(*bytes);
        // Starts from the recorded entry, so mappings of presets that the archive no longer holds
        // are carried on.
        json entry = state["archives"].contains(key) && state["archives"][key].is_object() ? state["archives"][key]
                                                                                          : json::object();
        if (!entry.contains("presetMappings") || !entry["presetMappings"].is_object())
            entry["presetMappings"] = json::object();
        std::set<std::string> recorded;
        for (const auto& [presetKey, id] : entry["presetMappings"].items()) {
            if (!id.is_string() || id.get<std::string>().empty()) continue;
            recorded.insert(id.get<std::string>());
            tables.aliases[presetKey] = id.get<std::string>();
            tables.activePresetIds.insert(id.get<std::string>());
        }
        // Must be worked out before the new hash is put in the entry below. An archive seen for
        // the first time has no hash on record and so counts as changed.
        const bool changed = StringOrEmpty(entry, "hash") != hash;
        if (!archive.resources.empty())
            log("Factory preset archive resources not installed (" + fileName + "): " +
                std::to_string(archive.resources.size()) + " model or impulse files");

        IdMap presetKeys;
        const IdMap noIds;
        // Model blends: archive-scoped ids, marked as factory blends. The archive's model
        // files are not installed, so the blends keep naming the models as they were.
        IdMap blendIds;
        for (const json& original : archive.blends) {
            auto id = original.find("id");
            if (id == original.end() || !id->is_string() || id->get<std::string>().empty()) continue;
            json blend = original;
            // The same assignment fills blendIds, which the preset and effect preset steps below
            // use to follow the blend to its new id.
            blend["id"] = blendIds[id->get<std::string>()] = MakeArchiveScopedId(key, id->get<std::string>());
            blend["factory"] = true;
            tables.blends.push_back(std::move(blend));
        }
        for (const Preset& original : archive.presets) {
            Preset preset = original;
            RemapArchiveBlendIds(preset, noIds, blendIds);
            preset.EnsureScenes();
            std::string presetKey = preset.id;
            // A preset without an id gets a key from its name. The key is what the mapping is
            // stored under, so renaming such a preset inside the archive gives it a new mapping.
            if (presetKey.empty()) presetKey = MakeArchiveScopedId(key, preset.name.empty() ? "preset" : preset.name);
            std::string libraryId = StringOrEmpty(entry["presetMappings"], presetKey.c_str());
            if (libraryId.empty()) {
                const std::string base = MakeArchiveScopedId(key, presetKey);
                // With "Amps__lead" as the base, the names tried are "Amps__lead", "Amps__lead-2",
                // "Amps__lead-3" and so on. A key that is already mapped skips this search.
                for (int n = 1;; ++n) {
                    const std::string candidate = n == 1 ? base : base + "-" + std::to_string(n);
                    if ((!taken.count(candidate) && !tables.presets.count(candidate)) || recorded.count(candidate)) {
                        libraryId = candidate;
                        break;
                    }
                }
            }
            entry["presetMappings"][presetKey] = libraryId;
            presetKeys[presetKey] = libraryId;
            tables.aliases[presetKey] = libraryId;
            tables.activePresetIds.insert(libraryId);
            tables.presetIds.insert(libraryId);
            taken.insert(libraryId);
            preset.id = libraryId;
            preset.category = "Factory";
            // An unchanged archive does not overwrite a stored preset, so edits kept under that id
            // last until the archive's bytes change. A preset missing from the store is written
            // again.
            if (changed || !store.Exists(kPresetItemType, libraryId)) {
                if (!StorePreset(store, preset)) log("Factory preset archive preset write failed: " + libraryId);
            }
            tables.presets[libraryId] = std::move(preset);
        }
        ReplacePresetFolderGroup(store, key, archive.presetFolders, presetKeys, log);
        // A JSON error costs this archive its effect presets and nothing more. Both readers finish
        // before anything is appended, so no partial list gets into the table.
        try {
            // No model or IR of a factory archive reaches the library yet, so an effect
            // preset that names one is refused; the archive's blends are known.
            std::vector<std::string> rejected;
            AppendEffectPresetsByType(tables.effectPresets,
                                      ReadFactoryArchiveEffectPresets(ReadArchiveEffectPresets(archive.effectPresets),
                                                                      key, noIds, blendIds, rejected));
            for (const std::string& name : rejected)
                log("Factory effect preset skipped (" + fileName + "): " + name +
                    " names a model, IR or blend the archive does not carry");
        } catch (const nlohmann::json::exception& e) {
            log("Factory effect presets skipped (" + fileName + "): " + e.what());
        }
        entry["hash"] = hash;
        entry["fileName"] = fileName;
        state["archives"][key] = std::move(entry);
        if (!archive.remoteResources.empty())
            log("Factory preset archive contains remote resource references that are not auto-imported at startup: " +
                fileName);
    }
    // State that could not be read was treated as empty above. If its text cannot be kept aside it
    // is not overwritten, and this run's tables are still returned.
    if (!KeepUnreadableAside(store, kFactoryArchiveStateId, "factory archive state", log)) return tables;
    if (!store.PutJson("document", kFactoryArchiveStateId, state))
        log("Failed to save UI storage document: " + std::string(kFactoryArchiveStateId));
    return tables;
}

} // namespace tonewell
