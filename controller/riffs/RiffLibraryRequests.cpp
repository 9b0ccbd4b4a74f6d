/*
 * Turns the page's riff requests into changes of the library's in-memory JSON document, WAV files
 * on disk and messages back to the page. The handlers that change riffs read their request members
 * first, then check that the stored library can be read, then find, change and save under the
 * library's mutex, and send the new state once the lock is gone. Saving a take writes its WAV file
 * before the entry that names it and lets go of the captured take last. Loading a take for edit
 * runs the other way, from file to captured take, and changes no library entry.
 */
#include "controller/riffs/RiffLibraryRequests.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "controller/presets/ArchiveFileNames.h"
#include "controller/resources/WavEncoder.h"
#include "controller/riffs/RiffCapture.h"
#include "controller/riffs/RiffLibrary.h"
#include "controller/riffs/RiffMessageMembers.h"
#include "controller/services/AudioFile.h"
#include "storage/FileUtilities.h"
#include "controller/ControllerHelpers.h"

namespace tonewell {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace riff_detail;

namespace {

constexpr const char* kArea = "Riff Library";

// A missing or non-string id reads as "", so a damaged record is passed over instead of throwing.
// An empty search id would match such records, which is why the delete, favorite and used handlers
// return early on one.
std::string IdOf(const json& riff) {
    auto it = riff.find("id");
    return it != riff.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Searches in array order, so the first of two riffs with the same id wins. The pointer refers
// into the array: use it under the library's mutex and not after a push_back, an erase or a new
// assignment of the library.
json* FindRiff(json& riffs, const std::string& riffId) {
    for (json& riff : riffs)
        if (riff.is_object() && IdOf(riff) == riffId) return &riff;
    return nullptr;
}

// The library's "riffs" array, or null when the in-memory library has none.
json* RiffsOf(json& library) {
    // A null result lets each caller choose: the save and path handlers create the array, while
    // delete and ChangeRiff stop without saving.
    if (!library.is_object()) return nullptr;
    auto it = library.find("riffs");
    return it != library.end() && it->is_array() ? &*it : nullptr;
}

// Take files are the only files this library writes; a damaged record naming anything
// else is not deleted.
bool IsWavFile(const fs::path& path) {
    // Lower-casing first lets "Take.WAV" pass as well as "take.wav".
    return LowerAscii(path.extension().string()) == ".wav";
}

// False, with the page told why, while the stored library cannot be read: a change saved
// now would replace every stored riff by what memory holds (nothing, after a failed start).
bool LibraryReadable(RiffLibraryRequestContext& c) {
    std::string why;
    {
        // The inner scope ends the lock before postError runs, so the page callback is not called
        // with the library's mutex held.
        std::lock_guard<std::mutex> lock(c.library->Mutex());
        if (c.library->EnsureLoaded(why)) return true;
    }
    c.postError(kArea, why);
    return false;
}

// Moves the library to another folder: create the folder, store the setting, load what the folder
// holds, then save and send it. A throw on the way ends in one error message to the page, and the
// state is sent only when the load succeeded.
void HandleSetRiffLibraryPath(RiffLibraryRequestContext& c, const json& m) {
    const std::string text = StringMember(m, "path");
    if (text.empty()) {
        c.postError(kArea, "Path is required");
        return;
    }
    try {
        const fs::path folder = RiffPathFromText(text);
        std::error_code ec;
        fs::create_directories(folder, ec);
        // The error_code form does not throw by itself. Raising the error here sends a folder that
        // cannot be created to the catch below, before the setting is touched.
        if (ec) throw fs::filesystem_error("create_directories", folder, ec);
        std::string setting = text;
        // The setting is kept with forward slashes: "D:\Riffs\Live" is stored as "D:/Riffs/Live".
        // The folder above was made from the text as it was sent.
        std::replace(setting.begin(), setting.end(), '\\', '/');
        // The setting is stored before the load below, because the load is meant to read the store
        // under the new folder.
        c.settings()[kRiffLibraryPathSetting] = setting;
        c.saveSettings();
        std::string unreadable;
        {
            std::lock_guard<std::mutex> lock(c.library->Mutex());
            // A store that cannot be read under the new folder is left as it is.
            if (c.library->LoadInMemory(unreadable)) {
                json& library = c.library->InMemory();
                library["path"] = setting;
                // A folder without a usable riff list starts with an empty one, so the save below
                // writes a document that later searches accept.
                if (RiffsOf(library) == nullptr) library["riffs"] = json::array();
                c.library->SaveRiffLibrary(library);
            }
        }
        // Reported after the lock scope, and the state is not sent in this case.
        if (!unreadable.empty()) {
            c.postError(kArea, unreadable);
            return;
        }
        c.library->SendRiffLibraryState();
    } catch (const std::exception& e) {
        c.postError(kArea, e.what());
    }
}

// What "saveRiffTake" may change, read before anything is written.
struct SaveTakeRequest {
    // Unset means that the request did not carry the member, which is different from carrying a
    // zero, a false or an empty text. Apply and the save handler leave the existing value alone
    // for each unset one.
    std::optional<double> tempoBpm;
    std::optional<std::int32_t> timeSigNum, timeSigDen, bars;
    std::optional<bool> metronomeClickEnabled;
    std::optional<std::string> patternType, patternId, presetId, notes;
    std::optional<json> categories, tags;
    std::optional<bool> favorite;
    std::string riffId;
    std::string title;

    explicit SaveTakeRequest(const json& m) {
        // The contains check keeps an absent tempo unset. Without it the fallback 0.0 would count
        // as a request and Apply would clamp it to 30.
        if (m.contains("tempoBpm")) tempoBpm = NumberMember(m, "tempoBpm", 0.0);
        if (m.contains("timeSigNum")) timeSigNum = TruncatedIntMember(m, "timeSigNum", 4);
        if (m.contains("timeSigDen")) timeSigDen = TruncatedIntMember(m, "timeSigDen", 4);
        if (m.contains("bars")) bars = TruncatedIntMember(m, "bars", 1);
        if (m.contains("metronomeClickEnabled")) metronomeClickEnabled = Member<bool>(m, "metronomeClickEnabled", true);
        // Unlike the numeric members, which throw on a wrong type, a text or array of another type
        // is treated as if it were absent.
        auto text = [&m](const char* key) -> std::optional<std::string> {
            auto it = m.find(key);
            return it != m.end() && it->is_string() ? std::optional<std::string>(it->get<std::string>()) : std::nullopt;
        };
        auto array = [&m](const char* key) -> std::optional<json> {
            auto it = m.find(key);
            return it != m.end() && it->is_array() ? std::optional<json>(*it) : std::nullopt;
        };
        patternType = text("patternType");
        patternId = text("patternId");
        presetId = text("presetId");
        notes = text("notes");
        categories = array("categories");
        tags = array("tags");
        // Taken only when it is a boolean, for a new riff as for an existing one: a save
        // must not fail half-way after its file is written.
        auto flag = m.find("favorite");
        if (flag != m.end() && flag->is_boolean()) favorite = flag->get<bool>();
        riffId = StringMember(m, "riffId");
        title = StringMember(m, "title", "New Riff");
    }

    // Works on a copy, so the captured take keeps its own settings if the save is refused later.
    // Values are brought into range here: a tempo of 500 becomes 300, and 0 bars become 1.
    RiffCaptureSettings Apply(RiffCaptureSettings settings) const {
        if (tempoBpm) settings.tempoBpm = ClampTempo(*tempoBpm);
        if (timeSigNum) settings.timeSigNum = std::max(1, *timeSigNum);
        if (timeSigDen) settings.timeSigDen = std::max(1, *timeSigDen);
        if (bars) settings.bars = std::max(1, *bars);
        if (metronomeClickEnabled) settings.metronomeClickEnabled = *metronomeClickEnabled;
        if (patternType) settings.patternType = *patternType;
        if (patternId) settings.patternId = *patternId;
        if (presetId) settings.presetId = *presetId;
        return settings;
    }
};

json TakeRecord(const RiffCaptureRuntime& take, const RiffCaptureSettings& settings, const fs::path& file) {
    json record = {{"id", take.takeId},
                   {"filePath", RiffPathText(file)},
                   {"durationSec", take.sampleRate > 0.0 ? static_cast<double>(take.left.size()) / take.sampleRate : 0.0},
                   {"bars", settings.bars},
                   {"tempoBpm", settings.tempoBpm},
                   {"timeSigNum", settings.timeSigNum},
                   {"timeSigDen", settings.timeSigDen},
                   {"metronomeClickEnabled", settings.metronomeClickEnabled},
                   {"patternType", settings.patternType}};
    // These texts are left out when empty, so a record holds the key only where there is a value.
    // Loading for edit reads the missing ones it needs back with a default.
    if (!settings.patternId.empty()) record["patternId"] = settings.patternId;
    if (!settings.beatPattern.empty()) record["beatPattern"] = settings.beatPattern;
    if (!settings.presetId.empty()) record["presetId"] = settings.presetId;
    if (!settings.presetName.empty()) record["presetName"] = settings.presetName;
    record["sampleRate"] = take.sampleRate;
    record["bitsPerSample"] = take.bitsPerSample;
    record["createdAt"] = FormatUtcTimestamp();
    return record;
}

// Saves the completed take as a WAV file plus a library entry. The order matters: parse, check the
// library, write the file, change the library, release the take. Each refusal before the library
// change returns with the take still held by the capture service, so the page can try again.
void HandleSaveRiffTake(RiffLibraryRequestContext& c, const json& m) {
    // Parsed before anything else, so a member of the wrong type throws before a file or a record
    // exists.
    const SaveTakeRequest request(m);
    // The shared pointer keeps this take's audio alive to the end of the function, even when the
    // service takes up a newer one meanwhile.
    const std::shared_ptr<RiffCaptureRuntime> take = c.capture->CompletedTake();
    if (!take) {
        c.postError(kArea, "No completed take to save");
        return;
    }
    // Before the file is written, so a refused save leaves nothing behind and keeps the take.
    if (!LibraryReadable(c)) return;
    const RiffCaptureSettings settings = request.Apply(take->settings);
    // No id means a new riff. An id that the library does not hold also ends in a new riff,
    // created below under that same id.
    const std::string riffId = request.riffId.empty() ? NewRiffId() : request.riffId;
    const std::string& title = request.title;
    // Only the file name falls back for an empty title; the record below stores the title as it
    // came.
    const std::string stem = SanitizeFileName(title.empty() ? std::string("New Riff") : title);
    const fs::path folder = c.library->RiffLibraryDocumentPath();
    // The take id in the name keeps takes of one riff apart when they share a title: title "Blues"
    // and take "t1" end in "Blues_t1.wav". The riff id and the title pass through SanitizeFileName
    // since both can come from the request.
    const fs::path file = folder / "takes" / SanitizeFileName(riffId) / (stem + "_" + take->takeId + ".wav");
    // Written before the mutex is taken, so the library is not locked during the file write, and a
    // failed write leaves no entry pointing at a missing file.
    if (!WriteStereoWavFile(file, take->left, take->right, RiffWavSampleRate(take->sampleRate))) {
        c.postError(kArea, "Failed to write WAV file");
        return;
    }
    json record = TakeRecord(*take, settings, file);

    json reloaded;
    {
        std::lock_guard<std::mutex> lock(c.library->Mutex());
        json& library = c.library->InMemory();
        // Memory may hold something other than an object; the string keys below would then throw,
        // after the file has already been written.
        if (!library.is_object()) library = json::object();
        library["path"] = RiffPathText(folder);
        if (RiffsOf(library) == nullptr) library["riffs"] = json::array();
        json& riffs = library["riffs"];
        json* riff = FindRiff(riffs, riffId);
        if (riff == nullptr) {
            const std::string now = FormatUtcTimestamp();
            riffs.push_back({{"id", riffId},
                             {"title", title},
                             {"categories", json::array()},
                             {"tags", json::array()},
                             {"notes", ""},
                             {"favorite", request.favorite.value_or(false)},
                             {"used", false},
                             {"createdAt", now},
                             {"updatedAt", now},
                             {"takes", json::array()}});
            // Taken after the push_back, because growing the array can move its elements and would
            // invalidate an earlier pointer.
            riff = &riffs.back();
        }
        json& target = *riff;
        target["title"] = title;
        target["updatedAt"] = FormatUtcTimestamp();
        // Only the members that the request carried replace the riff's own; the title and the
        // update time are set on every save.
        if (request.categories) target["categories"] = *request.categories;
        if (request.tags) target["tags"] = *request.tags;
        if (request.notes) target["notes"] = *request.notes;
        if (request.favorite) target["favorite"] = *request.favorite;
        auto takes = target.find("takes");
        // A riff whose "takes" is missing or not an array gets a fresh one, since push_back on
        // another JSON type would throw.
        if (takes == target.end() || !takes->is_array()) target["takes"] = json::array();
        target["takes"].push_back(std::move(record));
        target["preferredTakeId"] = take->takeId;
        c.library->SaveRiffLibrary(library);
        // Read back after the save, so memory and the reply to the page both hold what the store
        // returns. The assignment invalidates the riff pointers above.
        reloaded = c.library->LoadRiffLibrary();
        library = reloaded;
    }
    // Saved: the controller holds no captured take any more, unless a newer one came.
    c.capture->ReleaseIfCurrent(take.get());
    // The take is still read here after its release, through the local shared pointer.
    c.sendToUi(CompactJsonLenient(json{{"type", "riffSaved"},
                                       {"riffId", riffId},
                                       {"takeId", take->takeId},
                                       {"path", RiffPathText(file)},
                                       {"library", std::move(reloaded)}}));
    c.library->SendRiffLibraryState();
}

// Reads a saved take from disk and installs it as the completed take, as if it had just been
// captured. Everything that can fail, from reading the file to parsing the record, comes before
// the install, so a refusal leaves the current take in place.
void HandleLoadRiffTakeForEdit(RiffLibraryRequestContext& c, const json& m) {
    const std::string takeId = StringMember(m, "takeId");
    const RiffTakeRead read = ReadRiffTakeById(*c.library, takeId, "Missing takeId for edit");
    if (!read.error.empty()) {
        c.postError(kArea, read.error);
        return;
    }
    const std::optional<DecodedAudio> audio = ReadWavBytes(read.bytes);
    // Audio without samples is refused like an undecodable file, so the code below can rely on a
    // first channel with content.
    if (!audio || audio->channels.empty() || audio->channels[0].empty()) {
        c.postError(kArea, "Unable to decode take WAV file");
        return;
    }
    const json& stored = read.take;
    RiffCaptureSettings settings;
    // Stored values go through the same limits as a save request. A take without a tempo gets the
    // metronome's present one.
    settings.tempoBpm = ClampTempo(NumberMember(stored, "tempoBpm", c.metronomeBpm()));
    settings.timeSigNum = std::max(1, TruncatedIntMember(stored, "timeSigNum", 4));
    settings.timeSigDen = std::max(1, TruncatedIntMember(stored, "timeSigDen", 4));
    settings.bars = std::max(1, TruncatedIntMember(stored, "bars", 1));
    settings.countInBars = 0;
    settings.metronomeClickEnabled = Member<bool>(stored, "metronomeClickEnabled", true);
    settings.patternType = StringMember(stored, "patternType", "click");
    settings.patternId = StringMember(stored, "patternId");
    settings.presetId = StringMember(stored, "presetId");
    settings.presetName = StringMember(stored, "presetName");

    std::vector<float> left, right;
    RiffChannelsFromAudio(*audio, left, right);
    // Capped at 64 while still unsigned, so the conversion to a signed number cannot change the
    // value.
    const auto bits = static_cast<std::int32_t>(std::min<std::uint32_t>(audio->bitsPerSample, 64));
    // The edit gets a take id of its own. Saving it therefore writes a new file and a new entry
    // beside the original, whose id goes to the page as "originalTakeId".
    std::shared_ptr<RiffCaptureRuntime> take =
        MakeCompletedRiffTake(NewRiffTakeId(), settings, std::move(left), std::move(right), audio->sampleRate, bits);
    json peaks = WaveformPeaksJson(take->left, take->right, kRiffPeakBins);
    json reply = {{"type", "riffCaptureStopped"},
                  {"takeId", take->takeId},
                  {"capturedSamples", take->left.size()},
                  {"sampleRate", take->sampleRate},
                  {"hasAudio", !take->left.empty() && !take->right.empty()},
                  {"waveformPeaks", std::move(peaks)},
                  {"bars", settings.bars},
                  {"tempoBpm", settings.tempoBpm},
                  {"timeSigNum", settings.timeSigNum},
                  {"timeSigDen", settings.timeSigDen},
                  {"metronomeClickEnabled", settings.metronomeClickEnabled},
                  {"patternType", settings.patternType},
                  {"source", "editLoad"},
                  {"originalTakeId", takeId}};
    if (!settings.patternId.empty()) reply["patternId"] = settings.patternId;
    // The pointer is moved away here, so the reply and the peaks must be built from the take
    // before this line. Installing before the reply is sent means that a page answering with a
    // save finds the take in place.
    c.capture->InstallCompletedTake(std::move(take));
    c.sendToUi(CompactJsonLenient(reply));
}

// Removes the riff from the library first and its files second. If a file cannot be deleted, it
// stays behind on disk, but no saved riff points to a deleted file.
void HandleDeleteRiff(RiffLibraryRequestContext& c, const json& m) {
    const std::string riffId = StringMember(m, "riffId");
    if (riffId.empty()) return;
    if (!LibraryReadable(c)) return;
    // Filled under the lock and used after it, so the slower file deletion runs without the
    // library's mutex.
    std::vector<fs::path> files;
    fs::path takeFolder;
    {
        std::lock_guard<std::mutex> lock(c.library->Mutex());
        json* riffs = RiffsOf(c.library->InMemory());
        if (riffs == nullptr) return;
        if (const json* riff = FindRiff(*riffs, riffId)) {
            auto takes = riff->find("takes");
            if (takes != riff->end() && takes->is_array())
                for (const json& take : *takes) {
                    auto path = take.is_object() ? take.find("filePath") : take.end();
                    // Damaged takes and empty paths are skipped one by one, so they do not stop
                    // the removal of the riff.
                    if (take.is_object() && path != take.end() && path->is_string() && !path->get<std::string>().empty())
                        files.push_back(RiffPathFromText(path->get<std::string>()));
                }
        }
        riffs->erase(std::remove_if(riffs->begin(), riffs->end(),
                                    [&riffId](const json& riff) { return riff.is_object() && IdOf(riff) == riffId; }),
                     riffs->end());
        c.library->SaveRiffLibrary(c.library->InMemory());
        takeFolder = c.library->RiffLibraryDocumentPath() / "takes" / SanitizeFileName(riffId);
    }
    for (const fs::path& file : files) {
        // Each file has its own ignored error, so one that is gone or in use does not keep the
        // others from being removed.
        std::error_code ignored;
        if (IsWavFile(file)) fs::remove(file, ignored);
    }
    std::error_code ec;
    // remove takes away an empty folder and reports no error for one that does not exist. For a
    // folder with content, systems answer with either of the two codes tested below.
    fs::remove(takeFolder, ec);
    if (ec == std::errc::directory_not_empty || ec == std::errc::file_exists) fs::remove_all(takeFolder, ec);
    c.library->SendRiffLibraryState();
}

// The first riff of that id gets the change; the library is saved and sent even when no
// riff has it. Nothing without a "riffs" array.
template <typename Change>
void ChangeRiff(RiffLibraryRequestContext& c, const std::string& riffId, Change&& change) {
    if (!LibraryReadable(c)) return;
    {
        std::lock_guard<std::mutex> lock(c.library->Mutex());
        json* riffs = RiffsOf(c.library->InMemory());
        if (riffs == nullptr) return;
        // The change runs with the mutex held. It is a plain std::mutex, so a change that locks it
        // again would deadlock.
        if (json* riff = FindRiff(*riffs, riffId)) change(*riff);
        c.library->SaveRiffLibrary(c.library->InMemory());
    }
    c.library->SendRiffLibraryState();
}

void HandleSetRiffFavorite(RiffLibraryRequestContext& c, const json& m) {
    const std::string riffId = StringMember(m, "riffId");
    // Read before the id check and before any change; an absent "favorite" means false.
    const bool favorite = Member<bool>(m, "favorite", false);
    if (riffId.empty()) return;
    ChangeRiff(c, riffId, [favorite](json& riff) {
        riff["favorite"] = favorite;
        riff["updatedAt"] = FormatUtcTimestamp();
    });
}

void HandleMarkRiffUsed(RiffLibraryRequestContext& c, const json& m) {
    const std::string riffId = StringMember(m, "riffId");
    const bool used = Member<bool>(m, "used", false);
    const std::string songTitle = StringMember(m, "songTitle");
    if (riffId.empty()) return;
    // The title is captured by reference, which holds because ChangeRiff runs the change before it
    // returns.
    ChangeRiff(c, riffId, [used, &songTitle](json& riff) {
        // One timestamp for both fields, so "usedAt" and "updatedAt" of the same change are equal.
        const std::string now = FormatUtcTimestamp();
        riff["used"] = used;
        if (used) {
            riff["usedSongTitle"] = songTitle;
            riff["usedAt"] = now;
        } else {
            // Unmarking drops the song and the time, so an unused riff carries no stale song
            // title. Erasing a key that is absent does nothing.
            riff.erase("usedSongTitle");
            riff.erase("usedAt");
        }
        riff["updatedAt"] = now;
    });
}

} // namespace

// The handlers keep a reference to the context, not a copy, so the context must outlive their use
// by the registry. Its ports are read at each call and may be filled after registration.
bool RegisterRiffLibraryRequests(MessageHandlerRegistry& registry, RiffLibraryRequestContext& c) {
    return registry.RegisterAll({
        {"getRiffLibrary", [&c](const json&) { c.library->SendRiffLibraryState(); }},
        {"setRiffLibraryPath", [&c](const json& m) { HandleSetRiffLibraryPath(c, m); }},
        {"saveRiffTake", [&c](const json& m) { HandleSaveRiffTake(c, m); }},
        {"loadRiffTakeForEdit", [&c](const json& m) { HandleLoadRiffTakeForEdit(c, m); }},
        {"deleteRiff", [&c](const json& m) { HandleDeleteRiff(c, m); }},
        {"setRiffFavorite", [&c](const json& m) { HandleSetRiffFavorite(c, m); }},
        {"markRiffUsed", [&c](const json& m) { HandleMarkRiffUsed(c, m); }},
    });
}

} // namespace tonewell
