// Installing preset archives (tone-sharing packs) into the library and removing them.
//
// An install is all or nothing: every archive is read before anything is written, and a
// failure while writing takes back what this install had already added (its resource
// records and their files, its stored presets) before it is reported. Reinstalling a
// pack only replaces its record: the earlier install's presets may carry the user's
// favourites, ratings, MIDI slots and setlist or Multi-Rig entries, so they stay, as do
// its blends and resources, tied to no record.
// Removing a pack keeps the presets the user edited since (their text no longer matches
// the signature recorded at install time).

#include <algorithm>
#include <set>

#include "controller/ControllerHelpers.h"
#include "engine/graph/GraphNormalization.h"
#include "controller/presets/ArchiveFileNames.h"
#include "controller/presets/PresetArchive.h"
#include "controller/presets/PresetArchiveRequests.h"
#include "controller/presets/PresetDocumentJson.h"
#include "controller/presets/PresetRequests.h"
#include "controller/resources/RemoteResourceRecords.h"
#include "controller/resources/ResourceLibraryService.h"

namespace tonewell {

using nlohmann::json;

namespace {

// Separators go in only once out holds text, so {"a", "b"} gives "a, b" and an empty list gives an
// empty string.
std::string JoinWithCommas(const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& item : items) out += (out.empty() ? "" : ", ") + item;
    return out;
}

// A member of a stored record; stored data of the wrong kind counts as empty.
std::string Text(const json& object, const char* key) {
    auto it = object.is_object() ? object.find(key) : object.end();
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The error_code overload makes a path that can't be examined count as absent instead of throwing.
bool ArchiveFileExists(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::is_regular_file(path, error);
}

// The signature covers the preset's whole JSON text, so a change to any value written there gives
// another hash. Install and removal both hash a preset loaded from the store; hashing another form
// on one side could make untouched presets look edited.
std::string PresetSignature(const Preset& preset) { return HashStringFnv1a(AsBytes(PresetDocumentToJson(preset))); }

// Returns a copy, so callers can build a new list while the stored setting stays as it is until
// WriteInstalledPacks. A missing or non-array setting reads as an empty list.
json InstalledPacks(PresetArchiveRequestContext& c) {
    const json& settings = c.settings();
    auto it = settings.is_object() ? settings.find(kInstalledPacksSetting) : settings.end();
    return it != settings.end() && it->is_array() ? *it : json::array();
}

// Replaces the whole list, so the caller must pass the records it wants to keep as well as the
// changed one. Settings that aren't an object are replaced by an empty object first, because a key
// can't be set on other JSON kinds.
void WriteInstalledPacks(PresetArchiveRequestContext& c, json packs) {
    json& settings = c.settings();
    if (!settings.is_object()) settings = json::object();
    settings[kInstalledPacksSetting] = std::move(packs);
    c.saveSettings();
}

// Reads the list back from the settings, so it has to run after WriteInstalledPacks to carry the
// new value.
void SendPacksChanged(PresetArchiveRequestContext& c) {
    c.sendToUi(CompactJson(json{{"type", "appSettingChanged"}, {"key", kInstalledPacksSetting}, {"value", InstalledPacks(c)}}));
}

// Rewrites the two config values that hold library ids directly. An id with no entry in the map is
// left alone, so references to things the archive didn't bring stay as they were.
void RemapConfigIds(SignalGraph& graph, const IdMap& ids) {
    for (GraphNode& node : graph.nodes)
        for (const char* key : {"audioFxModelId", "irId"}) {
            auto it = node.config.find(key);
            if (it == node.config.end()) continue;
            auto mapped = ids.find(it->second);
            if (mapped != ids.end()) it->second = mapped->second;
        }
}

// Items that aren't strings are skipped and a missing or non-array member gives an empty list, so
// a damaged record yields fewer ids rather than an exception. The record itself must be an object
// if the member is to be found.
std::vector<std::string> StringsOf(const json& record, const char* key) {
    std::vector<std::string> out;
    auto it = record.find(key);
    if (it == record.end() || !it->is_array()) return out;
    for (const json& item : *it)
        if (item.is_string()) out.push_back(item.get<std::string>());
    return out;
}

// What one install wrote so far, so a failure can take it back.
struct InstallWrites {
    // Holds newly imported records only. A library resource the install merely reused must not be
    // listed here, or TakeBack would delete something that was there before.
    std::vector<ResourceRecord> resources;
    std::vector<std::string> presetIds;
};

// Undoes the presets first, newest to oldest, then the resources they refer to. Blends, the folder
// and the pack record need no undoing, because the install writes them after its last failure
// exit. A step that fails is logged and the rest still runs, so one stuck item doesn't keep the
// others behind.
void TakeBack(PresetArchiveRequestContext& c, const InstallWrites& writes) {
    for (auto id = writes.presetIds.rbegin(); id != writes.presetIds.rend(); ++id)
        if (!c.removePreset(*id)) c.log("Could not take back the installed preset " + *id);
    ResourceLibraryService& service = c.resources();
    for (const ResourceRecord& record : writes.resources) {
        service.DeleteResourceRecord(record.type, record.id);
        // A file another record already pointed at stays (RemoveManagedFile).
        std::string error;
        if (!service.RemoveManagedFile(record, error))
            c.log("Could not remove " + PathToGenericUtf8(record.filePath) + ": " + error);
    }
}

struct InstallFailure {
    std::string message;
    std::string detail;
};

// Reports twice: postError for the general error display, and a typed message carrying requestId
// and entryId so the page can tie the failure to its request.
void SendInstallFailed(PresetArchiveRequestContext& c, const std::string& requestId, const std::string& entryId,
                       const InstallFailure& failure) {
    c.postError(failure.message, failure.detail);
    c.sendToUi(CompactJson(json{{"type", "presetArchivesInstallFailed"},
                                {"requestId", requestId},
                                {"entryId", entryId},
                                {"message", failure.message},
                                {"detail", failure.detail}}));
}

// The match for an archive file in the library: same type, an existing file, and the same
// content (stored hash, or the same file name whose bytes hash the same).
std::optional<ResourceRecord> FindSameResource(const ResourceLibrary& library, const ArchiveResource& resource,
                                               const std::string& hash, const std::string& cleanName) {
    // The first match in ListAll order wins. The cheap tests come first; a file is read and hashed
    // only when its type and name fit but its stored hash differs, for example because the record
    // has none.
    for (const ResourceRecord& record : library.ListAll()) {
        if (record.type != resource.type || record.filePath.empty() || !ArchiveFileExists(record.filePath)) continue;
        if (record.hash == hash) return record;
        if (!cleanName.empty() && PathToGenericUtf8(record.filePath.filename()) == cleanName &&
            HashFileFnv1a(record.filePath) == hash)
            return record;
    }
    return std::nullopt;
}

// The set serves quick membership tests while cleaning the documents, and the vector keeps the
// record's order for the reply. A preset that was already gone or couldn't be removed appears in
// neither list nor in kept.
struct PackRemoval {
    std::unordered_set<std::string> removed;
    std::vector<std::string> removedInOrder;
    std::vector<std::string> kept; // edited by the user since the install
};

// Removes the record's presets (unless edited), their folder entries, favourites and
// ratings, then the resources nothing uses any more.
PackRemoval RemovePackContents(PresetArchiveRequestContext& c, const json& record) {
    // Works in an order that matters: presets, then the documents that mention them, then blends,
    // then resources. Each later step asks what is still in use, so it has to see the store
    // without the presets already removed.
    PackRemoval out;
    const json signatures = record.contains("presetSignatures") && record["presetSignatures"].is_object()
                                ? record["presetSignatures"]
                                : json::object();
    for (const std::string& id : StringsOf(record, "presetIds")) {
        // An id listed twice in the record is handled once; the second pass finds it in removed.
        if (out.removed.count(id) != 0) continue;
        std::optional<Preset> stored = c.loadPreset(id);
        if (!stored) continue;
        // A preset with no recorded signature can't be compared and is removed as unedited. Only a
        // recorded signature that differs marks it as edited.
        auto signature = signatures.find(id);
        if (signature != signatures.end() && signature->is_string() &&
            signature->get<std::string>() != PresetSignature(*stored)) {
            // Everything below goes by out.removed, so an edited preset also keeps its folder
            // entries, favourite, rating and automation slots.
            out.kept.push_back(id);
            continue;
        }
        if (!c.removePreset(id)) {
            c.log("Could not remove the installed preset " + id);
            continue;
        }
        out.removed.insert(id);
        out.removedInOrder.push_back(id);
        c.removePresetAutomationSlots(id);
    }
    // With nothing removed, the three documents are neither loaded nor saved.
    if (!out.removed.empty()) {
        json folders = c.loadDocument(kPresetFoldersDocument);
        if (!folders.is_object()) folders = json::object();
        json tree = folders.contains("folders") ? folders["folders"] : json::array();
        RemovePresetIdsFromFolderTree(tree, out.removed);
        folders["folders"] = std::move(tree);
        c.saveDocument(kPresetFoldersDocument, folders);

        json favorites = c.loadDocument(kPresetFavoritesDocument);
        if (!favorites.is_object()) favorites = json::object();
        json list = json::array();
        // Builds a new list instead of erasing in place. Entries that aren't strings are carried
        // over, since they can't name a removed preset.
        if (favorites.contains("favorites") && favorites["favorites"].is_array())
            for (const json& id : favorites["favorites"])
                if (!id.is_string() || out.removed.count(id.get<std::string>()) == 0) list.push_back(id);
        favorites["favorites"] = std::move(list);
        c.saveDocument(kPresetFavoritesDocument, favorites);

        json ratings = c.loadDocument(kPresetRatingsDocument);
        if (!ratings.is_object()) ratings = json::object();
        // Ratings are an object keyed by preset id, so erasing an id that was never rated does
        // nothing. Without such an object there is nothing to clean and the document isn't saved.
        if (ratings.contains("ratings") && ratings["ratings"].is_object()) {
            for (const std::string& id : out.removed) ratings["ratings"].erase(id);
            c.saveDocument(kPresetRatingsDocument, ratings);
        }
    }
    json resources = json::array();
    if (record.contains("resources") && record["resources"].is_array())
        for (const json& item : record["resources"])
            if (item.is_object()) resources.push_back(item);
    // The pack's blends go unless a stored preset still names them.
    const std::vector<std::string> packBlends = StringsOf(record, "blends");
    if (!packBlends.empty() && c.blends) {
        BlendLibraryState& blends = c.blends();
        if (blends.library.is_array()) {
            // Gathered from the presets still stored, so a blend named by a kept, edited preset or
            // by a preset from elsewhere survives. Scene graphs are searched too, because a blend
            // may be used in one scene and not in the main graph.
            std::unordered_set<std::string> used;
            auto collect = [&used](const SignalGraph& graph) {
                for (const GraphNode& node : graph.nodes)
                    if (auto id = node.config.find("blendId"); id != node.config.end()) used.insert(id->second);
            };
            for (const Preset& preset : c.listPresets()) {
                collect(preset.graph);
                for (const PresetScene& scene : preset.scenes) collect(scene.graph);
            }
            const std::unordered_set<std::string> drop(packBlends.begin(), packBlends.end());
            json kept = json::array();
            for (const json& blend : blends.library) {
                auto at = blend.find("id");
                const std::string id = at != blend.end() && at->is_string() ? at->get<std::string>() : std::string();
                // A blend goes only if this pack installed it and nothing names it. For drop {b1,
                // b2} and used {b2}, b1 goes, while b2 and the library's other blends stay.
                if (drop.count(id) == 0 || used.count(id) != 0) kept.push_back(blend);
            }
            // Filtering can only shrink the list, so equal sizes mean nothing changed and the save
            // is skipped.
            if (kept.size() != blends.library.size()) {
                blends.library = std::move(kept);
                c.saveBlends();
            }
        }
    }
    if (!resources.empty()) {
        // The keys in use are gathered here, after the presets and blends have gone; gathered
        // earlier, they would still count the pack's own presets. The list holds what the install
        // imported, not library files it reused.
        const CleanupCounts counts = c.resources().Cleanup(resources, "all", true, c.resourceKeysInUse());
        c.log("Pack resources removed: " + std::to_string(counts.removed) + " of " + std::to_string(counts.requested));
    }
    return out;
}

// Runs in stages: check the request, read every archive, resolve remote references, import
// resources, store presets, then write the folder, blends and pack record, and finally tell the
// page. Failures up to the remote check leave the stores untouched; failures in the import and
// preset stages go through TakeBack first.
void HandleInstallPresetArchives(PresetArchiveRequestContext& c, const json& m) {
    const std::string requestId = StringMember(m, "requestId");
    const json entry = m.contains("entry") ? json(m.at("entry").get<json::object_t>()) : json::object();
    const std::string entryId = StringMember(entry, "id");
    const std::string title = StringMember(entry, "title");
    const std::string packId = StringMember(entry, "packId");
    const std::string source = StringMember(entry, "source", "toneSharingApi");
    const std::string folderName = StringMember(m, "folder");
    auto fail = [&](const std::string& message, const std::string& detail) {
        SendInstallFailed(c, requestId, entryId, {message, detail});
    };
    auto archivesIt = m.find("archives");
    if (entryId.empty() || archivesIt == m.end() || !archivesIt->is_array() || archivesIt->empty())
        return fail("Install failed", "Nothing to install");
    // A session's presets are files that vanish with it; the pack record would outlive them.
    if (c.sessionOpen()) return fail("Install failed", "Close the archive session first");

    // Everything is read before anything is written.
    struct ReadArchive {
        std::string title;
        PresetArchive archive;
    };
    std::vector<ReadArchive> archives;
    for (const json& item : *archivesIt) {
        // get<object_t> throws when the item isn't a JSON object. At this point nothing has been
        // written, so there is nothing to take back.
        const json archiveJson = json(item.get<json::object_t>());
        const std::string archiveTitle = StringMember(archiveJson, "title");
        const ByteBuffer bytes = Base64Decode(StringMember(archiveJson, "data"));
        std::string error;
        PresetArchive archive;
        // Data that decodes to no bytes skips the reader and leaves error empty, so the message
        // falls back to its fixed reason. An archive titled Lead with no data gives: "Lead" could
        // not be read: not a preset archive.
        if (!bytes.empty()) archive = ReadPresetArchive(archiveTitle.empty() ? "archive" : archiveTitle, bytes, error);
        if (bytes.empty() || !archive.ok)
            return fail("Install failed", (archiveTitle.empty() ? std::string("A download") : "\"" + archiveTitle + "\"") +
                                              " could not be read: " + (error.empty() ? "not a preset archive" : error));
        archives.push_back({archiveTitle, std::move(archive)});
    }

    ResourceLibraryService& service = c.resources();
    // Maps remote ids used in the archives to ids already in the library. It is complete before
    // the first import, because one unresolved reference refuses the whole install.
    IdMap remote;
    std::vector<std::string> missing;
    std::vector<std::string> providers;
    for (const ReadArchive& read : archives)
        for (const json& record : read.archive.remoteResources) {
            if (!record.is_object()) continue;
            if (std::optional<std::string> id = FindLibraryIdForRemoteRecord(c.library(), record)) {
                // A record without an id can still be found in the library, but no preset could
                // refer to it by id, so it gets no map entry.
                if (!Text(record, "id").empty()) remote[Text(record, "id")] = *id;
                continue;
            }
            const std::string name = Text(record, "name");
            missing.push_back(name.empty() ? Text(record, "id") : name);
            const std::string provider = Text(record, "provider");
            // Keeps each provider once, in the order first met, for the message below.
            if (std::find(providers.begin(), providers.end(), provider) == providers.end()) providers.push_back(provider);
        }
    if (!missing.empty()) {
        // The specific wording needs exactly one provider. Providers {"tone3000"} gives "Tone3000
        // models", while {"tone3000", "other"} gives "models from tone3000, other".
        const bool tone3000 = providers.size() == 1 && providers.front() == "tone3000";
        return fail(tone3000 ? "Needs Tone3000 models" : "Needs remote models",
                    "This tone uses " + (tone3000 ? std::string("Tone3000 models") : "models from " + JoinWithCommas(providers)) +
                        " that are not in your library (" + JoinWithCommas(missing) +
                        "). Install it in Quillvane Guitar, which can download them.");
    }

    json packs = InstalledPacks(c);

    InstallWrites writes;
    // Lists what this install added to the library, since removal offers these entries for
    // clean-up. A reused resource belonged to the library before and is left out.
    json packResources = json::array();
    std::set<std::string> packResourceKeys;
    json signatures = json::object();
    std::vector<std::string> presetIds;
    // The packs' blends under new ids; they join the library once everything else is in.
    json packBlends = json::array();
    json addedBlends = json::array();
    for (const ReadArchive& read : archives) {
        // Each archive starts from the remote ids with a map of its own, because two archives may
        // use the same resource id for different files. An id the archive supplies as a file
        // overrides the remote entry of that name.
        IdMap resourceIds = remote;
        for (const ArchiveResource& resource : read.archive.resources) {
            // Computed from the bytes at hand, not taken from the hash the archive states, so the
            // match rests on the real content.
            const std::string hash = HashStringFnv1a(resource.bytes);
            const std::string cleanName = SanitizeFileNameComponent(resource.fileName, true);
            std::string libraryId;
            // The library is searched again for each resource, so a file imported a moment ago for
            // an earlier archive is found and reused instead of stored twice.
            std::optional<ResourceRecord> same = FindSameResource(c.library(), resource, hash, cleanName);
            const bool reused = same.has_value();
            if (same) {
                libraryId = same->id;
            } else {
                ResourceRecord record;
                record.type = resource.type;
                record.id = MakeRandomId();
                record.name = resource.name.empty() ? resource.id : resource.name;
                record.category = resource.category;
                record.metadata["archiveProvider"] = "presetArchive";
                record.metadata["sourceFile"] = resource.fileName;
                ResourceOutcome outcome = service.ImportResourcePayload(record, "presetArchive", "preset-imports",
                                                                        resource.fileName, resource.bytes);
                // Noted before the failure test on purpose: an outcome can carry a record and
                // still report storeFailed, and TakeBack must remove that record too.
                if (outcome.record) writes.resources.push_back(*outcome.record);
                if (!outcome.record || outcome.storeFailed) {
                    TakeBack(c, writes);
                    return fail("Install failed", "Could not add \"" + record.name + "\" to the library: " +
                                                      (outcome.storeFailed ? "the library could not be saved" : outcome.error));
                }
                libraryId = outcome.record->id;
            }
            const std::string key = ResourceKey(resource.type, libraryId);
            if (!reused && packResourceKeys.insert(key).second)
                packResources.push_back(json{{"id", libraryId}, {"type", resource.type}});
            // Reused and new resources are both mapped, so the presets and blends below end up
            // pointing at library ids either way.
            resourceIds[resource.id] = libraryId;
        }
        IdMap blendIds;
        for (const json& original : read.archive.blends) {
            auto blendId = original.find("id");
            if (blendId == original.end() || !blendId->is_string() || blendId->get<std::string>().empty()) continue;
            json blend = original;
            // The one new id goes into the map and the blend together. Presets are remapped
            // through that map later, so both must hold the same value.
            blend["id"] = blendIds[blendId->get<std::string>()] = MakeRandomId();
            blend.erase("factory");
            // Needs the finished resource map, which is why the resources of an archive are
            // handled before its blends.
            RemapBlendModelIds(blend, resourceIds);
            // Must come before the move on the next line, which would leave no id to read.
            packBlends.push_back(blend["id"]);
            addedBlends.push_back(std::move(blend));
        }
        for (const Preset& archived : read.archive.presets) {
            Preset preset = archived;
            RemapArchiveBlendIds(preset, resourceIds, blendIds);
            RemapConfigIds(preset.graph, resourceIds);
            for (PresetScene& scene : preset.scenes) RemapConfigIds(scene.graph, resourceIds);
            // These four values are set to neutral (no gain change, scale 1, no transposition)
            // whatever the archive holds.
            preset.globalInputGain = 0.0;
            preset.globalOutputGain = 0.0;
            preset.runtimeScale = 1.0;
            preset.globalTranspose = 0;
            // A fresh id means the save can't overwrite a preset from an earlier install of the
            // same pack or one made by the user.
            preset.id = "user-" + MakeRandomId();
            // The archive title names a preset only when it is the archive's sole one; with
            // several, they would all get the same name. If the name is still empty, the entry
            // title is used, then "Shared preset".
            if (read.archive.presets.size() == 1 && !read.title.empty()) preset.name = read.title;
            if (preset.name.empty()) preset.name = title.empty() ? "Shared preset" : title;
            if (preset.category.empty()) preset.category = "User";
            // Comes before the loop over the scenes, so that any scene it adds is normalised along
            // with the archive's own.
            preset.EnsureScenes();
            NormalizeSignalGraph(preset.graph);
            for (PresetScene& scene : preset.scenes) NormalizeSignalGraph(scene.graph);
            std::optional<Preset> stored;
            // Loading the preset back proves it can be read and gives the form to sign. Removal
            // compares against a loaded preset, so signing the one in memory could record a hash
            // that never matches. A failed load counts as a failed save.
            if (c.savePreset(preset)) stored = c.loadPreset(preset.id);
            if (!stored) {
                // A half-written preset goes too.
                c.removePreset(preset.id);
                TakeBack(c, writes);
                return fail("Install failed", "Could not save \"" + preset.name + "\"");
            }
            // Added only once the preset is stored and readable. That is why the failure branch
            // removes the current preset itself before TakeBack handles the earlier ones.
            writes.presetIds.push_back(preset.id);
            signatures[preset.id] = PresetSignature(*stored);
            presetIds.push_back(preset.id);
        }
    }

    bool wroteFolders = false;
    if (!folderName.empty() && !presetIds.empty()) {
        json document = c.loadDocument(kPresetFoldersDocument);
        if (!document.is_object()) document = json::object();
        json folders = document.contains("folders") && document["folders"].is_array() ? document["folders"] : json::array();
        // A pack id gives the same folder id on every install, so pack "p7" always maps to
        // "tone-sharing::p7" and a reinstall finds its folder. Without a pack id the random part
        // makes a new folder each time.
        const std::string folderId = "tone-sharing::" + (packId.empty() ? MakeRandomId() : packId);
        json folder = {{"children", json::array()}, {"id", folderId}, {"name", folderName}, {"presetIds", presetIds}};
        bool replaced = false;
        // Looks at top-level folders only. A match is replaced whole, so the folder then lists the
        // presets of this install.
        for (json& existing : folders)
            if (Text(existing, "id") == folderId) {
                existing = folder;
                replaced = true;
            }
        if (!replaced) folders.push_back(std::move(folder));
        document["folders"] = std::move(folders);
        // Set only when the document has no active folder yet, so the user's current choice isn't
        // changed.
        if (!document.contains("activeFolderId")) document["activeFolderId"] = kAllPresetsFolderId;
        c.saveDocument(kPresetFoldersDocument, document);
        wroteFolders = true;
    }

    // Waits until every preset is stored, past the last failure exit, so a failed install leaves
    // no blends behind.
    if (!addedBlends.empty() && c.blends) {
        BlendLibraryState& blends = c.blends();
        if (!blends.library.is_array()) blends.library = json::array();
        for (json& blend : addedBlends) blends.library.push_back(std::move(blend));
        c.saveBlends();
    }

    // This record is what removal works from: presetIds and presetSignatures decide which presets
    // go, blends and resources what is offered for clean-up. Renaming a member here means changing
    // RemovePackContents too. archives has at least one element, since an empty list was refused
    // at the start.
    json record = {{"blends", packBlends},
                   {"id", entryId},
                   {"importedAt", FormatUtcTimestamp()},
                   {"presetIds", presetIds},
                   {"presetSignatures", signatures},
                   {"resources", packResources},
                   {"source", source},
                   {"title", !title.empty() ? title
                             : (presetIds.size() == 1 && !archives.front().title.empty()) ? archives.front().title
                                                                                            : std::string("Shared tones")}};
    if (!packId.empty()) record["packId"] = packId;
    json kept = json::array();
    // The new record goes to the front and any older one with the same entry id is dropped, so
    // there is one record per entry. Other records, even malformed ones, are carried over.
    kept.push_back(record);
    for (const json& pack : packs)
        if (Text(pack, "id") != entryId) kept.push_back(pack);
    WriteInstalledPacks(c, std::move(kept));

    // The page is told only after everything is written, since these calls pass on the stored
    // state.
    c.touchSharedSync({"presetLibrary", "resourceLibrary", "appSettings"});
    c.broadcastFullState();
    c.sendPresetList();
    if (wroteFolders) c.sendPresetFolders();
    SendPacksChanged(c);
    // resourceCount covers newly imported resources. A pack whose files were all in the library
    // already reports 0.
    c.sendToUi(CompactJson(json{{"type", "presetArchivesInstalled"},
                                {"requestId", requestId},
                                {"entryId", entryId},
                                {"presetIds", presetIds},
                                {"resourceCount", packResources.size()}}));
    c.log("Installed " + entryId + ": " + std::to_string(presetIds.size()) + " preset(s), " +
          std::to_string(packResources.size()) + " resource(s)");
}

void HandleDeleteInstalledPresetArchive(PresetArchiveRequestContext& c, const json& m) {
    const std::string id = StringMember(m, "id");
    const json& settings = c.settings();
    auto it = settings.is_object() ? settings.find(kInstalledPacksSetting) : settings.end();
    // A setting that exists but isn't an array is left untouched: InstalledPacks would read it as
    // empty, and writing the list back would replace it.
    if (id.empty() || (it != settings.end() && !it->is_array())) return;
    json packs = InstalledPacks(c);
    // Starts as null and doubles as the "found" flag. The first record with the id is taken;
    // everything else goes to rest and is written back.
    json record;
    json rest = json::array();
    for (const json& pack : packs) {
        if (!record.is_object() && Text(pack, "id") == id)
            record = pack;
        else
            rest.push_back(pack);
    }
    if (!record.is_object()) return c.postError("Not installed", id);
    // During a session the preset lookups and the use counts see the session's presets
    // only: the pack's own presets would stay while blends and resources they use went.
    if (c.sessionOpen()) return c.postError("Cannot remove the pack", "Close the archive session first");
    // The record goes first, so the clean-up below no longer counts its presets as in use.
    WriteInstalledPacks(c, std::move(rest));
    const PackRemoval removal = RemovePackContents(c, record);
    c.touchSharedSync({"presetLibrary", "resourceLibrary", "appSettings"});
    c.broadcastFullState();
    c.sendPresetList();
    c.sendPresetFolders();
    c.sendPresetFavorites();
    c.sendPresetRatings();
    SendPacksChanged(c);
    // keptPresetIds names the edited presets that stayed, so the page can tell them from those
    // removed.
    c.sendToUi(CompactJson(json{{"type", "installedPresetArchiveDeleted"},
                                {"id", id},
                                {"presetIds", removal.removedInOrder},
                                {"keptPresetIds", removal.kept}}));
    c.log("Removed " + id + ": " + std::to_string(removal.removed.size()) + " preset(s)");
}

// Element by element, as the library compares folders; the folder itself is inside.
bool StartsWithFolder(const std::filesystem::path& path, const std::filesystem::path& folder) {
    // Comparing whole elements keeps similar names apart: with folder /d/tone-sharing, the path
    // /d/tone-sharing-old/x is outside, though a plain text prefix test would accept it. Empty
    // elements, such as the one a trailing slash leaves, are skipped.
    auto p = path.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
        if (f->empty()) continue;
        if (p == path.end() || *p != *f) return false;
    }
    return true;
}

// Works on the file system alone: it deletes one path below the import folder and touches neither
// the pack records nor the library.
void HandleDeleteImportedToneSharingPack(PresetArchiveRequestContext& c, const json& m) {
    auto fail = [&](const std::string& message) {
        c.sendToUi(CompactJson(json{{"type", "toneSharingPackDeleteFailed"}, {"message", message}}));
    };
    const std::string pathText = StringMember(m, "path");
    if (pathText.empty()) return fail("Missing pack path");
    std::error_code error;
    const std::filesystem::path imports =
        std::filesystem::weakly_canonical(c.dataRoot() / "imports" / "tone-sharing", error);
    if (error || imports.empty()) return fail("Unable to resolve import directory");
    // Both paths are made canonical before they are compared, which resolves ".." and links. A
    // path like tone-sharing/../other becomes a sibling of the folder and is refused. The weak
    // form also accepts a path that doesn't exist.
    const std::filesystem::path pack = std::filesystem::weakly_canonical(PathFromUtf8(pathText), error);
    if (error || pack.empty()) return fail("Imported pack path is invalid");
    if (!StartsWithFolder(pack, imports)) return fail("Refusing to delete outside tone-sharing imports");
    // Not recursive, so a directory that still has content gives an error and the failure reply. A
    // path that is already gone is no error: the reply is still toneSharingPackDeleted, with
    // removed false.
    const bool removed = std::filesystem::remove(pack, error);
    if (error) return fail("Failed to delete imported pack");
    const std::string shown = PathToGenericUtf8(pack);
    c.sendToUi(CompactJson(json{{"type", "toneSharingPackDeleted"}, {"path", shown}, {"removed", removed}}));
    c.log("Deleted imported tone sharing pack -> " + shown);
}

} // namespace

// Filters the tree in place, depth first. With ids {a}, a folder holding just a and no children
// disappears, one holding a and b stays with b, and one that was empty beforehand stays, as the
// user may have made it so. Elements that aren't objects are dropped.
void RemovePresetIdsFromFolderTree(json& folders, const std::unordered_set<std::string>& ids) {
    if (!folders.is_array()) return;
    json out = json::array();
    for (json& folder : folders) {
        if (!folder.is_object()) continue;
        auto presetIds = folder.find("presetIds");
        // Has to be read before the filtering below, since it separates a folder this call emptied
        // from one that held no presets to begin with.
        const bool heldIds = presetIds != folder.end() && presetIds->is_array() && !presetIds->empty();
        if (presetIds != folder.end() && presetIds->is_array()) {
            json kept = json::array();
            for (const json& id : *presetIds)
                if (!id.is_string() || ids.count(id.get<std::string>()) == 0) kept.push_back(id);
            *presetIds = std::move(kept);
        }
        auto children = folder.find("children");
        // Children are cleaned before hasChildren is tested, so a folder whose last preset and
        // last child both go in this call is dropped as well.
        if (children != folder.end()) RemovePresetIdsFromFolderTree(*children, ids);
        const bool hasIds = presetIds != folder.end() && presetIds->is_array() && !presetIds->empty();
        const bool hasChildren = children != folder.end() && children->is_array() && !children->empty();
        if (heldIds && !hasIds && !hasChildren) continue;
        out.push_back(std::move(folder));
    }
    folders = std::move(out);
}

// The handlers keep a reference to the context, not a copy, so the context must outlive every call
// the registry may make to them. The result is whatever RegisterAll reports.
bool RegisterPresetArchiveInstallRequests(MessageHandlerRegistry& registry, PresetArchiveRequestContext& context) {
    PresetArchiveRequestContext& c = context;
    return registry.RegisterAll({
        {"installPresetArchives", [&c](const json& m) { HandleInstallPresetArchives(c, m); }},
        {"deleteInstalledPresetArchive", [&c](const json& m) { HandleDeleteInstalledPresetArchive(c, m); }},
        {"deleteImportedToneSharingPack", [&c](const json& m) { HandleDeleteImportedToneSharingPack(c, m); }},
    });
}

} // namespace tonewell
