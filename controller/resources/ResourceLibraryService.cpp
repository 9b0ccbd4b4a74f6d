/*
 * Takes resources sent as data or named by a path into the library and keeps index, store and
 * content folder in step. Saves, imports and updates follow one path: check the content, settle
 * the file, fill in metadata and category, then index and store the record through
 * StoreResourceRecord. When the store refuses, the record stays usable in memory and the outcome
 * says so. The startup passes rewrite older records in bulk, and Cleanup deletes a file before its
 * record. Files outside the content folder are referenced but neither overwritten nor deleted
 * here.
 */
#include "controller/resources/ResourceLibraryService.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <map>
#include <system_error>

#include "controller/Slug.h"
#include "hosted/PluginFormatTable.h"
#include "controller/presets/ArchiveFileNames.h"
#include "controller/resources/ResourceCategories.h"
#include "controller/resources/ResourcePayloadChecks.h"
#include "controller/resources/WavFileInfo.h"
#include "effects/amp/cab/ImpulseResponseReader.h"
#include "effects/neural/models/NamModelMetadata.h"
#include "storage/AppDataPaths.h"
#include "storage/JsonStore.h"

namespace tonewell {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Name candidates tried before a collision is given up (stem-hash, stem-hash-2 ...).
constexpr int kMaxNameCandidates = 1000;
constexpr std::size_t kShortHashLength = 12;

// A missing member reads as an empty string, but a member that is not a string makes get throw,
// and the exception leaves the method that called Str.
std::string Str(const json& m, const char* key) {
    auto it = m.find(key);
    return it == m.end() ? std::string() : it->get<std::string>();
}

bool PathExists(const fs::path& path) {
    std::error_code ec;
    return !path.empty() && fs::exists(path, ec);
}

bool IsRegularFile(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

std::string ShortHash(const std::string& hash) { return hash.substr(0, kShortHashLength); }

void MergeMetadata(std::map<std::string, std::string>& into, const json& metadata) {
    if (!metadata.is_object()) return;
    for (auto it = metadata.begin(); it != metadata.end(); ++it)
        if (std::optional<std::string> text = MetadataValueText(it.value())) into[it.key()] = *text;
}

// Anything but an array gives an empty list, so a caller that assigns the result clears the tags
// on such input. Entries that are empty or not strings are dropped.
std::vector<std::string> TagsOf(const json& tags) {
    std::vector<std::string> out;
    if (!tags.is_array()) return out;
    for (const json& tag : tags)
        if (tag.is_string() && !tag.get<std::string>().empty()) out.push_back(tag.get<std::string>());
    return out;
}

// The stem + suffix + extension sibling of target.
fs::path Sibling(const fs::path& target, const std::string& suffix) {
    fs::path name = target.stem();
    name += suffix;
    name += target.extension();
    return target.parent_path() / name;
}

// A free name for bytes in target's folder: target itself when free or already holding
// these bytes, else stem-<short hash>, stem-<short hash>-2 ...; nothing when all are taken.
template <typename Usable>
std::optional<fs::path> ChooseTarget(const fs::path& target, const std::string& hash, Usable&& usable) {
    // The caller's usable test decides which existing files may be taken. With the hash
    // "0123456789abcdef" and "cab.wav" refused, the tries are "cab-0123456789ab.wav",
    // "cab-0123456789ab-2.wav" and so on up to the suffix "-1000".
    if (usable(target)) return target;
    const std::string base = "-" + ShortHash(hash);
    for (int n = 1; n <= kMaxNameCandidates; ++n) {
        const fs::path candidate = Sibling(target, n == 1 ? base : base + "-" + std::to_string(n));
        if (usable(candidate)) return candidate;
    }
    return std::nullopt;
}

bool WriteBytes(const fs::path& target, ByteView bytes, const std::function<void(const std::string&)>& log) {
    if (FileContentEquals(target, bytes)) return true;
    std::string error;
    if (WriteFileAtomically(target, bytes, &error)) return true;
    log("Failed to write " + PathToGenericUtf8(target) + ": " + error);
    return false;
}

}  // namespace

// Replaces the facts as a set. The old ones are erased before the file is read, so a file that is
// gone or cannot be read leaves a record without facts and not with those of an earlier file.
void FillImpulseResponseFacts(ResourceRecord& record) {
    if (record.type != "ir") return;
    for (const char* key : {kIrSampleRateKey, kIrChannelsKey, kIrFramesKey, kIrDurationKey, kIrDeclaredFramesKey})
        record.metadata.erase(key);
    ImpulseResponseData impulse;
    if (record.filePath.empty() || !ReadImpulseResponseFile(record.filePath, impulse) || impulse.channels == 0) return;
    // The samples of all channels are counted together: 96000 samples in 2 channels are 48000
    // frames, and at 48000 Hz the duration text becomes "1.000". The test for zero channels above
    // protects this division.
    const std::size_t frames = impulse.samples.size() / impulse.channels;
    record.metadata[kIrSampleRateKey] = std::to_string(static_cast<long long>(std::llround(impulse.sampleRate)));
    record.metadata[kIrChannelsKey] = std::to_string(impulse.channels);
    record.metadata[kIrFramesKey] = std::to_string(frames);
    if (impulse.sampleRate > 0.0) {
        char text[32];
        std::snprintf(text, sizeof text, "%.3f", static_cast<double>(frames) / impulse.sampleRate);
        record.metadata[kIrDurationKey] = text;
    }
    // The reader plays what a cut file holds; the player is told how much its header promised.
    const WavFileInfo info = ReadWavFileInfo(record.filePath);
    // Bytes per frame: 2 channels of 24 bits give 6, so 600000 declared bytes stand for 100000
    // frames. The product is zero when the header gives no channels or fewer than 8 bits, and the
    // test below keeps it from being a divisor.
    const std::uint64_t frameBytes = static_cast<std::uint64_t>(info.channels) * (info.bitsPerSample / 8u);
    if (info.valid && frameBytes > 0 && info.dataBytesPresent < info.dataBytesDeclared)
        record.metadata[kIrDeclaredFramesKey] = std::to_string(info.dataBytesDeclared / frameBytes);
}

std::string ImpulseResponseCutShortText(const ResourceRecord& record) {
    auto declared = record.metadata.find(kIrDeclaredFramesKey);
    auto frames = record.metadata.find(kIrFramesKey);
    if (record.type != "ir" || declared == record.metadata.end() || frames == record.metadata.end()) return {};
    return "its sound data ends after " + frames->second + " of the " + declared->second +
           " samples its header gives; it is kept and plays what it holds";
}

namespace {

// Keys the user or the sender already set win over what the model file says.
void FillCategory(ResourceRecord& record) {
    // The model's metadata and the impulse facts go into the record first, because the category is
    // then worked out from that record.
    if (record.type == "nam") ReadNamModelMetadata(record, record.filePath, kNamMetadataFillMissing);
    FillImpulseResponseFacts(record);
    const std::string word = record.category;
    record.category = ReadGearCategory(record, word, [&] { return NormalizeResourceCategory(record, word); });
}

// The plug-in kind of a path's bundle: "vst3", "clap" and so on; empty for none.
// An impulse response file the library would keep that holds no sound the cabinet can
// play, and why; nothing for other files (FLAC is read by another reader) or other types.
std::optional<std::string> ImpulseFileProblem(const std::string& type, const fs::path& path) {
    if (type != "ir" || !IsRegularFile(path)) return std::nullopt;
    std::string extension = PathToGenericUtf8(path.extension());
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    if (extension != ".wav" && extension != ".wave" && extension != ".aif" && extension != ".aiff" &&
        extension != ".aifc")
        return std::nullopt;
    ImpulseResponseData data;
    std::string why;
    if (ReadImpulseResponseFile(path, data, &why)) return std::nullopt;
    return "The file holds no sound that can play (" + why + ")";
}

std::string PluginFormatIdOf(const fs::path& path) { return std::string(PluginFormatId(DetectPluginFormat(path))); }

// A request member or, failing that, the request metadata's member of that name.
std::string RequestOrMetadata(const json& request, const json& metadata, const char* key) {
    std::string value = Str(request, key);
    if (value.empty() && metadata.is_object())
        if (auto it = metadata.find(key); it != metadata.end())
            value = MetadataValueText(*it).value_or(std::string());
    return value;
}

} // namespace

std::string DefaultPluginStableId(const std::string& manufacturer, const std::string& name) {
    return JoinSlugs(manufacturer, name);
}

std::string DefaultResourceExtension(const std::string& resourceType) {
    if (resourceType == "ir") return ".wav";
    if (resourceType == "wasm") return ".wasm";
    if (resourceType == "nam") return ".nam";
    return ".bin";
}

// Keeps an import out of folders that have another use: the three reserved names give "remote"
// instead. The comparison ignores ASCII case because "Local" and "local" are one folder on a file
// system that ignores case, and it runs on the sanitized name, since that is what becomes the
// folder.
std::string ProviderFolderName(const std::string& provider) {
    const std::string folder = SanitizeFileName(provider.empty() ? std::string("remote") : provider);
    std::string lower = folder;
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (lower == "local" || lower == "factory-archives" || lower == "preset-archive-session") return "remote";
    return folder;
}

ResourceLibraryService::ResourceLibraryService(Environment environment) : env_(std::move(environment)) {}

void ResourceLibraryService::LoadFromStore() { env_.library.LoadFromStore(env_.store(), env_.resourcesFolder); }

// Returns the path that holds the content afterwards, or an empty path when the record must keep
// its old one. A free new name is a plain rename; a taken one is a merge, in which the old file
// goes away only if both hold the same bytes.
fs::path RenameOrMergeResourceFile(const fs::path& oldPath, const fs::path& newPath) {
    std::error_code ec;
    const bool newExists = fs::exists(newPath, ec) && !ec;
    if (!newExists) {
        if (!PathExists(oldPath)) return {};
        fs::rename(oldPath, newPath, ec);
        if (!ec || PathExists(newPath)) return newPath;
        return {};
    }
    // The old file is gone and the new one is there, as after a rename whose record was not
    // stored; the new path is taken without comparing contents.
    if (!PathExists(oldPath)) return newPath;
    const ByteBuffer bytes = ReadFileToString(oldPath);
    if (bytes.empty() || !FileContentEquals(newPath, bytes)) return {};
    fs::remove(oldPath, ec);
    return newPath;
}

namespace {

constexpr const char* kMetadataRevisionKey = "nam_metadata_revision";
// NormalizeCategoriesAndMetadata compares this with the value in the store; changing it makes the
// next run read the library's NAM models again in overwriting mode.
constexpr const char* kMetadataRevision = "2";

// Hands the whole batch to one transaction and stops at the first record the store refuses. Both
// callers have updated the index by then, so a failure leaves the index ahead of the store.
bool PutAllInTransaction(storage::JsonStore& store, const ResourceLibrary& library,
                         const std::vector<ResourceRecord>& records, const fs::path& base) {
    return store.RunInTransaction([&] {
        for (const ResourceRecord& r : records)
            if (!library.PutToStore(store, r, base)) return false;
        return true;
    });
}

} // namespace

// Moves content folder files whose name repeats its hash to the shortened name and repoints their
// records. The result says that records changed, also when storing them failed.
bool ResourceLibraryService::CollapseDoubledHashFileNames() {
    const fs::path content = ContentFolder().lexically_normal();
    // Remembers the result for each old path, because several records can name one file: the first
    // moves it and the others take over the result. An empty result is remembered too, so a failed
    // move is not tried again in this run.
    std::map<std::string, fs::path> renamed;
    std::vector<ResourceRecord> changed;
    for (ResourceRecord record : env_.library.ListAll()) {
        if (record.filePath.empty()) continue;
        const fs::path relative = record.filePath.lexically_normal().lexically_relative(content);
        // A path outside the content folder starts with "..", and one with no relative form, such
        // as a path on another drive, comes out empty; neither is the library's to rename.
        if (relative.empty() || *relative.begin() == "..") continue;
        const std::string name = PathToGenericUtf8(record.filePath.filename());
        const std::string collapsed = CollapseRepeatedHashPrefix(name);
        if (collapsed == name) continue;
        const std::string key = PathToGenericUtf8(record.filePath.lexically_normal());
        auto done = renamed.find(key);
        if (done == renamed.end())
            done = renamed.emplace(key, RenameOrMergeResourceFile(record.filePath,
                                                                  record.filePath.parent_path() / PathFromUtf8(collapsed)))
                       .first;
        if (done->second.empty()) continue;
        record.filePath = done->second;
        env_.library.Replace(record.type, record.id, record);
        changed.push_back(record);
    }
    if (changed.empty()) return false;
    // The files are already moved and the index has the new paths, so a refusal is just logged. If
    // the old path is loaded from the store again later, RenameOrMergeResourceFile finds the new
    // file in place and returns it.
    if (!PutAllInTransaction(env_.store(), env_.library, changed, env_.resourcesFolder))
        env_.log("[ResourceLibrary] the renamed library files could not be stored; they are kept until the program ends");
    env_.log("Renamed library files that carried their hash twice: " + std::to_string(changed.size()) + " entries");
    return true;
}

// Brings older records to the present rules: impulse categories are normalized, NAM metadata is
// completed or read again, and missing impulse facts are added. The loop works on copies; the
// changed ones go back to the index one by one and to the store as one batch.
void ResourceLibraryService::NormalizeCategoriesAndMetadata() {
    storage::JsonStore& store = env_.store();
    const bool reread = store.GetMeta(kMetadataRevisionKey).value_or("") != kMetadataRevision;
    std::vector<ResourceRecord> changed;
    for (ResourceRecord record : env_.library.ListAll()) {
        bool isChanged = false;
        if (record.type == "ir" && record.category != "cab" && record.category != "reverb") {
            // The user's own word would be lost when the category is normalized, so its label is
            // kept as a tag, once, and has to be taken before the category changes.
            if (std::optional<std::string> label = UserCategoryLabel(record.category))
                if (std::find(record.tags.begin(), record.tags.end(), *label) == record.tags.end())
                    record.tags.push_back(*label);
            record.category = NormalizeResourceCategory(record, record.category);
            isChanged = true;
        } else if (record.type == "nam") {
            // Kept so that a model whose metadata comes out the same is not written again;
            // comparing whole maps catches added, altered and removed keys alike.
            const auto before = record.metadata;
            // A new revision overwrites what was read before. Otherwise a model is read only when
            // it has no "namFileVersion", and then just gaps are filled.
            if (reread) ReadNamModelMetadata(record, record.filePath, kNamMetadataOverwrite);
            else if (!record.metadata.count("namFileVersion"))
                ReadNamModelMetadata(record, record.filePath, kNamMetadataFillMissing);
            const std::string category = ReadGearCategory(record, record.category);
            // An empty answer must not wipe the category the record has.
            if (!category.empty() && category != record.category) {
                record.category = category;
                isChanged = true;
            }
            isChanged = isChanged || record.metadata != before;
        }
        // Impulses stored before the library kept their facts get them once.
        if (record.type == "ir" && !record.metadata.count(kIrFramesKey) && PathExists(record.filePath)) {
            const auto before = record.metadata;
            // When the file cannot be read no facts are added, so the record is tried again on the
            // next run.
            FillImpulseResponseFacts(record);
            isChanged = isChanged || record.metadata != before;
        }
        if (!isChanged) continue;
        env_.library.Replace(record.type, record.id, record);
        changed.push_back(record);
    }
    bool stored = true;
    if (!changed.empty()) {
        stored = PutAllInTransaction(store, env_.library, changed, env_.resourcesFolder);
        env_.log("Normalized resource categories or NAM metadata at startup: " + std::to_string(changed.size()));
    }
    // The revision is marked after the batch is stored, or at once when nothing changed. Marked
    // earlier, a failed batch would leave old metadata in the store that later runs take for
    // current.
    if (reread && stored) {
        store.SetMeta(kMetadataRevisionKey, kMetadataRevision);
        env_.log(std::string("Re-read NAM model metadata (revision ") + kMetadataRevision + ")");
    }
}

// Index first, then store: on a refusal the record works until the program ends, and the false
// result is what the callers turn into storeFailed.
bool ResourceLibraryService::StoreResourceRecord(const ResourceRecord& record) {
    env_.library.Insert(record);
    if (env_.library.PutToStore(env_.store(), record, env_.resourcesFolder)) return true;
    env_.log("[ResourceLibrary] the store refused the record " + ResourceKey(record.type, record.id) +
             "; it is kept until the program ends");
    return false;
}

// The result tells about the store alone; a record that was in the index but not in the store is
// still removed from the index.
bool ResourceLibraryService::DeleteResourceRecord(const std::string& type, const std::string& id) {
    env_.library.Remove(type, id);
    return env_.library.RemoveFromStore(env_.store(), type, id);
}

// Adds or refreshes a resource from a path or from Base64 data; the path wins when both are given.
// A path is referenced where it lies, data is written into the content folder. Without an id in
// the request, an existing record is sought by path, then by content, then by plug-in identity,
// and after that a new id is made. A record found keeps its name, description and tags where the
// request gives none.
ResourceOutcome ResourceLibraryService::SaveLocalResource(const json& request) {
    const std::string type = Str(request, "resourceType");
    std::string id = Str(request, "resourceId");
    const std::string filePath = Str(request, "filePath");
    const std::string data = Str(request, "data");
    const std::string fileName = Str(request, "fileName");
    const std::string name = Str(request, "name");
    const std::string description = Str(request, "description");
    const std::string category = Str(request, "category");
    const std::string subfolder = Str(request, "subfolder");
    const json metadata = request.value("metadata", json::object());
    if (type.empty()) return {std::nullopt, "Missing resource type"};
    if (filePath.empty() && data.empty()) return {std::nullopt, "Missing local file path or file data"};

    const std::vector<ResourceRecord> records = env_.library.ListAll();
    fs::path target;
    std::string hash;
    ByteBuffer bytes;
    const bool fromData = filePath.empty();
    if (!fromData) {
        target = PathFromUtf8(filePath);
        // A plug-in is its bundle folder, whichever file inside it was picked.
        if (type == "plugin") target = ResolvePluginBundleRoot(target);
        if (!PathExists(target)) return {std::nullopt, "Selected file does not exist"};
        if (std::optional<std::string> refused = ImpulseFileProblem(type, target)) return {std::nullopt, *refused};
        // A plug-in bundle that is a folder gets no hash; the empty string then stands for unknown
        // in the comparisons below.
        if (IsRegularFile(target)) hash = HashFileFnv1a(target);
    } else {
        bytes = Base64Decode(data);
        if (bytes.empty()) return {std::nullopt, "Invalid file data"};
        // The checks come before the first write, so refused data leaves no file behind.
        if (std::optional<std::string> refused = CheckResourcePayload(type, bytes)) return {std::nullopt, *refused};
        if (type == "ir")
            if (std::optional<std::string> refused = CheckImpulseResponsePlays(bytes)) return {std::nullopt, *refused};
        fs::path folder = ContentFolder() / "local";
        folder /= SanitizeRelativePath(subfolder);
        EnsureDirectory(folder);
        std::string file = SanitizeFileName(!fileName.empty() ? fileName : !id.empty() ? id : name);
        if (file.find('.') == std::string::npos) file += DefaultResourceExtension(type);
        hash = HashStringFnv1a(bytes);
        // An existing file is accepted when it holds these very bytes, so sending the same file
        // twice does not make a second copy. Different content under the same name leads to a hash
        // suffix and not to an overwrite.
        const std::optional<fs::path> chosen = ChooseTarget(folder / file, hash, [&](const fs::path& candidate) {
            return !PathExists(candidate) || FileContentEquals(candidate, bytes);
        });
        if (!chosen || !WriteBytes(*chosen, bytes, env_.log)) return {std::nullopt, "Failed to write local resource file"};
        target = *chosen;
    }

    // Paths are compared as normalized text, so "a/../cab.wav" equals "cab.wav", while links to
    // the same file are not followed.
    const std::string normal = PathToGenericUtf8(target.lexically_normal());
    // The same path is the same resource unless both hashes are known and differ: a file whose
    // content changed since it was saved gets an id of its own, and a record without a hash still
    // matches.
    if (id.empty())
        for (const ResourceRecord& r : records)
            if (r.type == type && !r.filePath.empty() && PathToGenericUtf8(r.filePath.lexically_normal()) == normal &&
                !(!r.hash.empty() && !hash.empty() && r.hash != hash)) {
                id = r.id;
                break;
            }
    // The same bytes sent again are the same resource; equal hashes alone are not enough,
    // unless the record's file went away: then it takes the bytes back under its id, so
    // the presets that name it play them again.
    if (id.empty() && fromData)
        for (const ResourceRecord& r : records)
            if (r.type == type && !r.hash.empty() && r.hash == hash && !r.filePath.empty() &&
                (FileContentEquals(r.filePath, bytes) || !PathExists(r.filePath))) {
                id = r.id;
                break;
            }
    // A plug-in saved again, from another file or folder, is the same plug-in by identity.
    const bool plugin = type == "plugin";
    std::string pluginSlug;
    if (plugin) {
        std::string pluginName = RequestOrMetadata(request, metadata, "pluginName");
        if (pluginName.empty()) pluginName = PathToGenericUtf8(target.stem());
        const std::string manufacturer = RequestOrMetadata(request, metadata, "pluginManufacturer");
        std::string stableId = RequestOrMetadata(request, metadata, "pluginStableId");
        if (stableId.empty()) stableId = DefaultPluginStableId(manufacturer, pluginName);
        pluginSlug = Slugify(stableId);
        // An empty slug must not be searched for, because it would match plug-in records that have
        // no stable id.
        if (id.empty() && !pluginSlug.empty())
            for (const ResourceRecord& r : records)
                if (r.type == "plugin" && Slugify(RecordMetadataValue(r, "pluginStableId")) == pluginSlug) {
                    id = r.id;
                    break;
                }
    }
    if (id.empty()) {
        std::string base;
        // A file's id carries its stem and 12 characters of its hash, so another "cab.wav" with
        // other bytes gets another id. A plug-in is named by its slug, which does not depend on
        // the content of its file.
        if (plugin && !pluginSlug.empty()) base = "local:plugin:" + pluginSlug;
        else {
            base = "local:" + SanitizeFileName(PathToGenericUtf8(target.stem()));
            if (!hash.empty()) base += ":" + ShortHash(hash);
        }
        id = base;
        // Contains goes through Find and its "__" fallbacks, so an id can count as taken through a
        // related record as well. The second id tried ends in "-2".
        for (int n = 2; env_.library.Contains(type, id); ++n) id = base + "-" + std::to_string(n);
    }

    ResourceRecord record = env_.library.Find(type, id).value_or(ResourceRecord{});
    record.type = type;
    // Find may have answered with a related record under another id; setting type and id makes
    // sure the result is stored under the requested one.
    record.id = id;
    // An empty name keeps the old one here, whereas UpdateResource takes an empty name as given.
    if (!name.empty()) record.name = name;
    else if (record.name.empty()) record.name = PathToGenericUtf8(target.stem());
    if (!category.empty()) record.category = category;
    else if (record.category.empty()) record.category = "Local";
    if (!description.empty()) record.description = description;
    record.filePath = target;
    record.hash = hash;
    // The request's metadata goes in first, so that it cannot change the two keys set after it.
    MergeMetadata(record.metadata, metadata);
    record.metadata["provider"] = "local";
    record.metadata["sourceFileName"] = PathToGenericUtf8(target.filename());
    if (auto tags = request.find("tags"); tags != request.end()) record.tags = TagsOf(*tags);
    // Needs the new path and the merged metadata: it reads the file at record.filePath, and a NAM
    // model's keys that are already set stand.
    FillCategory(record);
    if (plugin) {
        // Each field comes from the request, then from the record with the metadata merged in,
        // then from a derived value where there is one. The stable id is stored as a slug, the
        // form the identity search above compares, so a later save from another folder finds this
        // record.
        std::string pluginName = Str(request, "pluginName");
        if (pluginName.empty()) pluginName = RecordMetadataValue(record, "pluginName");
        if (pluginName.empty()) pluginName = PathToGenericUtf8(target.stem());
        if (!pluginName.empty()) record.metadata["pluginName"] = pluginName;
        std::string manufacturer = Str(request, "pluginManufacturer");
        if (manufacturer.empty()) manufacturer = RecordMetadataValue(record, "pluginManufacturer");
        if (!manufacturer.empty()) record.metadata["pluginManufacturer"] = manufacturer;
        std::string stableId = Slugify(Str(request, "pluginStableId"));
        if (stableId.empty()) stableId = Slugify(RecordMetadataValue(record, "pluginStableId"));
        if (stableId.empty()) stableId = Slugify(DefaultPluginStableId(manufacturer, pluginName));
        if (!stableId.empty()) record.metadata["pluginStableId"] = stableId;
        if (RecordMetadataValue(record, "pluginFormat").empty())
            if (const std::string format = PluginFormatIdOf(target); !format.empty())
                record.metadata["pluginFormat"] = format;
    }

    ResourceOutcome outcome{record, {}};
    // The outcome carries the record even when the store refused it, since it is in the index and
    // can be used.
    outcome.storeFailed = !StoreResourceRecord(record);
    return outcome;
}

// Writes the bytes into the provider's folder and indexes the caller's record around them. An
// indexed record with the same key is replaced as a whole and nothing of it is merged in, so the
// caller has to pass a complete record.
ResourceOutcome ResourceLibraryService::ImportResourcePayload(ResourceRecord record, const std::string& provider,
                                                              const std::string& subfolder, const std::string& fileName,
                                                              ByteView bytes) {
    if (std::optional<std::string> refused = CheckResourcePayload(record.type, bytes)) return {std::nullopt, *refused};
    if (record.type == "ir")
        if (std::optional<std::string> refused = CheckImpulseResponsePlays(ByteBuffer(bytes.begin(), bytes.end())))
            return {std::nullopt, *refused};
    fs::path folder = ContentFolder() / ProviderFolderName(provider);
    folder /= LimitPathComponents(SanitizeRelativePath(subfolder), 40);
    EnsureDirectory(folder);
    std::string file = SanitizeFileName(!fileName.empty() ? fileName : record.id);
    // A repeated hash prefix is collapsed before the cut, so that the length limit is spent on the
    // rest of the name.
    file = TruncateResourceFileName(CollapseRepeatedHashPrefix(file), 72);
    if (file.find('.') == std::string::npos) file += record.type == "ir" ? ".wav" : ".nam";
    const std::string hash = HashStringFnv1a(bytes);

    // Another record's path is never taken, even while its file is missing: that record
    // would play these bytes in its place.
    auto usable = [&](const fs::path& candidate) {
        if (NamedByAnotherRecord(candidate, record.type, record.id)) return false;
        // The record's own file may be overwritten, which lets a repeated import with new bytes
        // keep its path. A file that no record names is left alone unless it already holds these
        // bytes.
        return !PathExists(candidate) || NamedByRecord(candidate, record.type, record.id) ||
               FileContentEquals(candidate, bytes);
    };
    const std::optional<fs::path> target = ChooseTarget(folder / file, hash, usable);
    if (!target || !WriteBytes(*target, bytes, env_.log)) return {std::nullopt, "Failed to write file"};

    record.filePath = *target;
    record.hash = hash;
    FillCategory(record);
    ResourceOutcome outcome{record, {}};
    outcome.storeFailed = !StoreResourceRecord(record);
    env_.log("Imported resource " + record.type + ":" + record.id + " (" + PathToGenericUtf8(*target) + ")");
    return outcome;
}

// Changes a working copy of the record, so each early return leaves index and store untouched.
// Fields absent from the request stay. New content can come as a path, which is referenced, or as
// data, which is written; when both are given, the path is applied first and the data then decides
// the final file.
ResourceOutcome ResourceLibraryService::UpdateResource(const json& request) {
    const std::string type = Str(request, "resourceType");
    const std::string id = Str(request, "resourceId");
    if (type.empty() || id.empty()) return {std::nullopt, "Missing resource id"};
    std::optional<ResourceRecord> found = env_.library.Find(type, id);
    if (!found) return {std::nullopt, "Resource not found"};
    ResourceRecord record = *found;

    if (request.contains("name")) record.name = Str(request, "name");
    if (request.contains("description")) record.description = Str(request, "description");
    if (request.contains("category")) {
        // For an impulse, a word that ResourceCategoryFromWord does not map leaves the old
        // category in place.
        const std::string word = Str(request, "category");
        if (type != "ir") record.category = word;
        else if (std::optional<std::string> mapped = ResourceCategoryFromWord(word)) record.category = *mapped;
    }
    if (auto tags = request.find("tags"); tags != request.end()) record.tags = TagsOf(*tags);
    if (auto metadata = request.find("metadata"); metadata != request.end() && metadata->is_object()) {
        // The iterator points into found and not into record, because record's metadata is cleared
        // next and an iterator into it would no longer be valid.
        const auto previous = found->metadata.find("provider");
        // Metadata is replaced as a whole, unlike the merge in SaveLocalResource, so a key left
        // out of the request is dropped. The provider is the exception: it is carried over, or set
        // to "local" if there was none.
        record.metadata.clear();
        MergeMetadata(record.metadata, *metadata);
        if (!record.metadata.count("provider"))
            record.metadata["provider"] = previous != found->metadata.end() ? previous->second : "local";
    }

    const std::string filePath = Str(request, "filePath");
    if (!filePath.empty()) {
        const fs::path path = type == "plugin" ? ResolvePluginBundleRoot(PathFromUtf8(filePath)) : PathFromUtf8(filePath);
        if (!PathExists(path)) return {std::nullopt, "Selected file does not exist"};
        if (std::optional<std::string> refused = ImpulseFileProblem(type, path)) return {std::nullopt, *refused};
        record.filePath = path;
        // A folder has no hash, and the old file's hash must not stay beside the new path.
        record.hash = IsRegularFile(path) ? HashFileFnv1a(path) : std::string();
        record.metadata["sourceFileName"] = PathToGenericUtf8(path.filename());
    }

    const std::string data = Str(request, "data");
    // Names the old file when the new content goes to another path; it is deleted at the end,
    // after the store has accepted the record.
    fs::path replaced;
    if (!data.empty()) {
        const ByteBuffer bytes = Base64Decode(data);
        if (bytes.empty()) return {std::nullopt, "Invalid file data"};
        if (std::optional<std::string> refused = CheckResourcePayload(type, bytes)) return {std::nullopt, *refused};
        if (type == "ir")
            if (std::optional<std::string> refused = CheckImpulseResponsePlays(bytes)) return {std::nullopt, *refused};
        if (record.filePath.empty()) return {std::nullopt, "Existing resource file path is missing"};
        fs::path target = record.filePath;
        const std::string fileName = Str(request, "fileName");
        if (!fileName.empty()) {
            std::string file = SanitizeFileName(fileName);
            if (file.find('.') == std::string::npos) file += DefaultResourceExtension(type);
            target = target.parent_path() / file;
        }
        // New content is written only inside the library: a record pointing at the
        // user's own file gets its new content in the local content folder instead.
        if (!IsPathInsideFolder(target, ContentFolder())) target = ContentFolder() / "local" / target.filename();
        // Another record's path is left alone, wherever it lies and even while its file is
        // missing: the new bytes take a free name beside it, as a save from data would.
        const std::string own = PathToGenericUtf8(record.filePath.lexically_normal());
        EnsureDirectory(target.parent_path());
        const std::optional<fs::path> chosen =
            ChooseTarget(target, HashStringFnv1a(bytes), [&](const fs::path& candidate) {
                // Tested first, so that another record's path is refused even if it is free or
                // holds the same bytes. This record's own path then passes whatever it holds,
                // which allows an overwrite in place.
                if (NamedByAnotherRecord(candidate, type, id)) return false;
                return !PathExists(candidate) || FileContentEquals(candidate, bytes) ||
                       PathToGenericUtf8(candidate.lexically_normal()) == own;
            });
        if (!chosen) return {std::nullopt, "Failed to write replacement file"};
        target = *chosen;
        if (!WriteBytes(target, bytes, env_.log)) return {std::nullopt, "Failed to write replacement file"};
        // The old file may go when the path changed, the file lies in the content folder and no
        // other record names it.
        if (!record.filePath.empty() && record.filePath != target && IsPathInsideFolder(record.filePath, ContentFolder()) &&
            !NamedByAnotherRecord(record.filePath, type, id))
            replaced = record.filePath;
        record.filePath = target;
        record.hash = HashStringFnv1a(bytes);
        record.metadata["sourceFileName"] = PathToGenericUtf8(target.filename());
    }
    if (type == "nam") ReadNamModelMetadata(record, record.filePath, kNamMetadataFillMissing);
    // Runs on each impulse update, because a new file changes the facts and a metadata replacement
    // above drops them.
    FillImpulseResponseFacts(record);

    env_.library.Replace(type, id, record);
    ResourceOutcome outcome{record, {}};
    outcome.storeFailed = !StoreResourceRecord(record);
    // The stored record still names the old file when the store refused the new one.
    if (!replaced.empty() && !outcome.storeFailed) {
        std::error_code ec;
        fs::remove(replaced, ec);
    }
    return outcome;
}

// With other false it asks whether the record with this type and id names the path, with other
// true whether a different record does; the != flips the identity test. Paths are compared as
// normalized text without looking at the disk, so a missing file still counts as named.
bool ResourceLibraryService::NamedByRecord(const fs::path& path, const std::string& type, const std::string& id,
                                           bool other) const {
    if (path.empty()) return false;
    const std::string normal = PathToGenericUtf8(path.lexically_normal());
    for (const ResourceRecord& r : env_.library.ListAll())
        if (!r.filePath.empty() && (r.type == type && r.id == id) != other &&
            PathToGenericUtf8(r.filePath.lexically_normal()) == normal)
            return true;
    return false;
}

// True means the file does not stand in the way of removing the record: it was deleted, was
// already absent, lies outside the content folder or is still named by another record. Removing an
// absent file is no error for fs::remove.
bool ResourceLibraryService::RemoveManagedFile(const ResourceRecord& record, std::string& error) const {
    if (record.filePath.empty() || !IsPathInsideFolder(record.filePath, ContentFolder())) return true;
    // A file another record still names stays for that record.
    if (NamedByAnotherRecord(record.filePath, record.type, record.id)) return true;
    std::error_code ec;
    fs::remove(record.filePath, ec);
    if (!ec) return true;
    error = ec.message();
    return false;
}

// Deletes the listed records that are in scope and not in use. An entry outside the scope adds to
// requested alone: with three entries, one out of scope, one in use and one deleted, the counts
// are requested 3, skippedUsed 1, removed 1 and skipped 0. An entry listed twice is deleted once
// and then skipped.
CleanupCounts ResourceLibraryService::Cleanup(const json& resources, const std::string& scope, bool removeFiles,
                                              const std::unordered_set<std::string>& keysInUse) {
    CleanupCounts counts;
    counts.requested = resources.size();
    for (const json& element : resources) {
        if (!element.is_object()) {
            ++counts.skipped;
            continue;
        }
        const std::string type = element.value("type", std::string());
        const std::string id = element.value("id", std::string());
        if (type.empty() || id.empty()) {
            ++counts.skipped;
            continue;
        }
        if (scope != "all" && scope != type) continue;
        const std::string key = ResourceKey(type, id);
        if (keysInUse.count(key) != 0) {
            ++counts.skippedUsed;
            continue;
        }
        const std::optional<ResourceRecord> record = env_.library.Find(type, id);
        // Find also returns related records. Without the exact comparison, an outdated entry
        // "s1__amp" could delete the file of "amp".
        if (!record || record->id != id) {
            ++counts.skipped;
            continue;
        }
        const bool stored = env_.store().Exists("resource", key);
        const bool managed = !record->filePath.empty() && IsPathInsideFolder(record->filePath, ContentFolder());
        if (!stored && !managed) {
            ++counts.skipped;
            continue;
        }
        // The file goes before the record: if it cannot be deleted, the record stays and the
        // cleanup can be tried again, whereas a file left without a record would no longer be
        // found through the library.
        if (removeFiles && managed) {
            std::string error;
            if (!RemoveManagedFile(*record, error)) {
                env_.log("Resource cleanup could not delete " + PathToGenericUtf8(record->filePath) + ": " + error);
                ++counts.skipped;
                continue;
            }
        }
        DeleteResourceRecord(type, id);
        ++counts.removed;
    }
    return counts;
}

// Returns a resource's file name and bytes; a file outside the content folder has to pass an
// extension and a content check first. The reference built here is given no path of its own, so
// the library's records decide which file is read.
std::optional<std::pair<std::string, ByteBuffer>> ResourceLibraryService::ReadResourceData(const std::string& type,
                                                                                         const std::string& id,
                                                                                         std::string& error) const {
    ResourceRef reference;
    reference.resourceType = type;
    reference.resourceId = id;
    const std::optional<fs::path> file = env_.library.ResolveFilePath(reference);
    // A record can resolve to an empty or a missing path; the empty one stops here, the missing
    // one at the regular-file test.
    if (!file || file->empty()) {
        error = "Resource not found";
        return std::nullopt;
    }
    std::error_code ec;
    const bool regular = fs::is_regular_file(*file, ec) && !ec;
    // The size is tested before the read so that an oversized file is not loaded into memory.
    const std::uintmax_t size = regular ? fs::file_size(*file, ec) : 0;
    if (!regular || ec || size == 0 || size > kMaxResourcePayloadBytes) {
        error = "Failed to read resource file";
        return std::nullopt;
    }
    const bool managed = IsPathInsideFolder(*file, ContentFolder());
    std::string extension = file->extension().string();
    for (char& c : extension)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // The extensions a file outside the content folder may have for its type. A type not listed,
    // such as "plugin", does not qualify there, so a record's path alone is not enough to hand out
    // a file from elsewhere on the disk.
    const bool resourceName = type == "nam"   ? extension == ".nam" || extension == ".json"
                              : type == "ir"  ? extension == ".wav" || extension == ".aif" || extension == ".aiff" ||
                                                  extension == ".flac"
                              : type == "wasm" ? extension == ".wasm"
                                               : false;
    if (!managed && !resourceName) {
        error = "The file is not a library resource";
        return std::nullopt;
    }
    ByteBuffer bytes = ReadFileToString(*file);
    if (bytes.empty()) {
        error = "Failed to read resource file";
        return std::nullopt;
    }
    // A FLAC impulse response from a folder of the user's is read where it lies; the
    // payload check only knows the WAV and AIFF files the page may upload.
    const bool flac = type == "ir" && extension == ".flac" && bytes.size() >= 4 &&
                      std::equal(bytes.begin(), bytes.begin() + 4, "fLaC");
    if (!managed && !flac) {
        if (std::optional<std::string> refused = CheckResourcePayload(type, bytes)) {
            error = "The file is not a library resource";
            return std::nullopt;
        }
    }
    return std::make_pair(PathToGenericUtf8(file->filename()), std::move(bytes));
}

// Builds one object with "totalCount" beside an array for each type that has records: two impulses
// and one model give "totalCount" 3, an "ir" array of 2 and a "nam" array of 1. Inside an array
// the entries keep the key order of ListAll.
json ResourceLibraryService::LibraryJson() const {
    json out = json::object();
    const std::vector<ResourceRecord> records = env_.library.ListAll();
    out["totalCount"] = records.size();
    for (const ResourceRecord& r : records) {
        // The missing flag comes from a disk test at the time of the call, so it can go out of
        // date and costs a file system access for each record that has a path.
        json entry = {{"id", r.id},
                      {"name", r.name},
                      {"category", r.category},
                      {"description", r.description},
                      {"tags", r.tags},
                      {"filePath", PathToGenericUtf8(r.filePath)},
                      {"hash", r.hash},
                      {"fileMissing", !PathExists(r.filePath)}};
        if (!r.metadata.empty()) entry["metadata"] = r.metadata;
        if (!out.contains(r.type)) out[r.type] = json::array();
        out[r.type].push_back(std::move(entry));
    }
    return out;
}

} // namespace tonewell
