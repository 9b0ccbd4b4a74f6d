/*
 * Builds the list of click kits from JSON entries and turns a kit's files into samples at the
 * engine's rate. Configure must run first: it fills the list through AddKits, which resolves each
 * path and drops kits it cannot use. FindKit then picks a kit and LoadKitSamples decodes and
 * resamples its files. Broken manifests and samples are logged or skipped, so the outcome is a
 * shorter list or a null sample set.
 */
#include "controller/services/MetronomeClickLibrary.h"

#include <algorithm>
#include <cstdint>
#include <system_error>

#include "controller/ControllerHelpers.h"
#include "controller/IPluginHost.h"
#include "controller/services/AudioFile.h"
#include "effects/amp/cab/ImpulseResponseReader.h"
#include "platform/BoundedFileRead.h"
#include "platform/Log.h"
#include "storage/FileUtilities.h"

namespace tonewell {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A kit list is a few lines per kit; anything this large is no manifest.
constexpr std::uint64_t kMaxKitManifestBytes = 1u << 20;

// True for an existing path that is not a directory. Since it can throw, so can the path lookup,
// the kit list and the sample reading built on it.
bool IsFile(const fs::path& path) {
    if (path.empty()) return false;
    // Anything but absence (access denied, say) goes to the caller.
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
        throw fs::filesystem_error("Cannot test a metronome sample", path, ec);
    return fs::exists(status) && !fs::is_directory(status);
}

} // namespace

const MetronomeClickLibrary::ClickSamples::Sound* MetronomeClickLibrary::ClickSamples::ForKind(int kind) const noexcept {
    // The null slot ends the accent and normal orders after two sounds: the subdivision sound
    // never stands in for a beat.
    const Sound* order[3] = {&low, &high, nullptr};
    if (kind == 0) {
        order[0] = &high;
        order[1] = &low;
    } else if (kind == 2) {
        order[0] = &sub;
        order[1] = &low;
        order[2] = &high;
    }
    for (const Sound* s : order)
        if (s != nullptr && Present(*s)) return s;
    return nullptr;
}

fs::path MetronomeClickLibrary::ResolveSamplePath(const std::string& text) const {
    if (text.empty()) return {};
    const fs::path given = fs::u8path(text);
    // A Windows path such as "C:kick.wav" has a root name without being absolute; joining it to a
    // base could discard the base, so it is passed through too.
    if (given.is_absolute() || given.has_root_name()) return given;
    const fs::path bases[] = {host_.GetResourceRoot(), host_.GetUserDataFolder()};
    for (const fs::path& base : bases) {
        if (base.empty()) continue;
        // Both places under the resource root come before the user folder, so a shipped file wins
        // over a user file of the same relative name.
        for (const fs::path& candidate : {base / "ui" / given, base / given})
            if (IsFile(candidate)) return candidate;
    }
    return {};
}

// Accepts a bare array of kits or an object holding one under "kits". Other content gives an empty
// array, which lets Configure fall back to the built-in kit.
json MetronomeClickLibrary::LoadManifest() const {
    const fs::path path = ResolveSamplePath("metronome/kits.json");
    if (path.empty() || !IsFile(path)) return json::array();
    const platform::BoundedFileRead read = platform::ReadBoundedFile(path, kMaxKitManifestBytes, platform::EmptyFile::Refused);
    if (read.refusal == platform::FileReadRefusal::TooLarge) {
        LogLine("Metronome kit manifest is too large: " + path.string());
        return json::array();
    }
    if (!read.ok()) return json::array();
    // With exceptions switched off, a syntax error comes back as a discarded value, tested next.
    const json manifest = json::parse(read.bytes.begin(), read.bytes.end(), nullptr, false);
    if (manifest.is_discarded()) {
        LogLine("Metronome kit manifest is not valid JSON: " + path.string());
        return json::array();
    }
    if (manifest.is_array()) return manifest;
    if (manifest.is_object()) {
        auto it = manifest.find("kits");
        if (it != manifest.end() && it->is_array()) return *it;
    }
    return json::array();
}

void MetronomeClickLibrary::AddKits(const json& entries) {
    if (!entries.is_array()) return;
    for (const json& entry : entries) {
        if (!entry.is_object()) continue;
        Kit kit;
        kit.id = RequestTextIfString(entry, "id");
        if (kit.id.empty()) continue;
        kit.label = entry.contains("label") && entry["label"].is_string() ? entry["label"].get<std::string>() : kit.id;
        kit.lowPath = ResolveSamplePath(RequestTextIfString(entry, "lowPath"));
        kit.highPath = ResolveSamplePath(RequestTextIfString(entry, "highPath"));
        kit.subPath = ResolveSamplePath(RequestTextIfString(entry, "subPath"));
        // Tested again because ResolveSamplePath returns absolute paths without looking at the
        // disk. A subdivision file alone does not make a kit.
        if (!IsFile(kit.lowPath) && !IsFile(kit.highPath)) continue;
        // Replacing in place keeps the order of the list, and with it which kit FindKit falls back
        // to.
        auto same = std::find_if(kits_.begin(), kits_.end(), [&](const Kit& k) { return k.id == kit.id; });
        if (same != kits_.end()) *same = std::move(kit);
        else kits_.push_back(std::move(kit));
    }
}

// Clearing the list invalidates pointers handed out by FindKit, so callers look the kit up again
// afterwards.
void MetronomeClickLibrary::Configure(const json* custom) {
    kits_.clear();
    AddKits(LoadManifest());
    // Tests the kits that survived, not the manifest: a valid manifest whose sound files are all
    // missing also leads here. The built-in kit passes the same file check and can be dropped too.
    if (kits_.empty())
        AddKits(json::array({{{"id", "kit1"},
                              {"label", "Drum Kit"},
                              {"lowPath", "metronome/kit1/Low.wav"},
                              {"highPath", "metronome/kit1/High.wav"}}}));
    if (custom != nullptr) AddKits(*custom);
}

// As the fallback has another id, a caller that stores the id must compare it with the one it
// asked for.
const MetronomeClickLibrary::Kit* MetronomeClickLibrary::FindKit(const std::string& id) const {
    for (const Kit& k : kits_)
        if (k.id == id) return &k;
    return kits_.empty() ? nullptr : &kits_.front();
}

std::optional<DecodedAudio> MetronomeClickLibrary::ReadSample(const fs::path& path, std::string& problem) {
    if (!IsFile(path)) {
        problem = "not found";
        return std::nullopt;
    }
    // A file larger than any sound the reader takes is not read at all.
    const platform::BoundedFileRead read =
        platform::ReadBoundedFile(path, kMaxImpulseFileBytes, platform::EmptyFile::Refused);
    if (read.refusal == platform::FileReadRefusal::TooLarge) {
        problem = "unsupported WAV";
        return std::nullopt;
    }
    // Unreadable, gone or not a file at all: nothing to play, as with an empty one.
    if (!read.ok()) {
        problem = "empty";
        return std::nullopt;
    }
    std::optional<DecodedAudio> audio = ReadWavBytes(read.bytes);
    if (!audio) problem = "unsupported WAV";
    return audio;
}

// Leaves `sound` untouched on failure, so one bad file costs the kit that sound and not the
// others. An empty path is skipped without a log line, since a kit need not name every sound.
void MetronomeClickLibrary::LoadSampleChannels(double rate, const fs::path& path, const char* label,
                                               ClickSamples::Sound& sound) const {
    if (path.empty()) return;
    const std::string what = std::string("Metronome ") + label + " sample ";
    std::string problem;
    const std::optional<DecodedAudio> audio = ReadSample(path, problem);
    if (!audio) {
        LogLine(what + problem + ": " + path.string());
        return;
    }
    // Resampling here lets the audio thread step through the sound one frame per output sample.
    ClickSamples::Sound channels = ResampleAudio(*audio, rate);
    if (channels.empty() || channels.front().empty()) {
        LogLine(what + "empty after resample: " + path.string());
        return;
    }
    sound = std::move(channels);
}

std::shared_ptr<MetronomeClickLibrary::ClickSamples> MetronomeClickLibrary::LoadKitSamples(const Kit& kit,
                                                                                           double rate) const {
    // The negated test also turns away a NaN rate.
    if (!(rate > 0.0)) return nullptr;
    auto samples = std::make_shared<ClickSamples>();
    LoadSampleChannels(rate, kit.lowPath, "low", samples->low);
    LoadSampleChannels(rate, kit.highPath, "high", samples->high);
    LoadSampleChannels(rate, kit.subPath, "subdivision", samples->sub);
    return samples->IsEmpty() ? nullptr : samples;
}

void MetronomeClickLibrary::NormalizeClickConfig(json& settings) {
    auto it = settings.find("metronome.clickConfig");
    if (it == settings.end() || !it->is_array()) return;
    json kept = json::array();
    for (const json& entry : *it) {
        if (!entry.is_object()) continue;
        const std::string id = RequestTextIfString(entry, "id");
        // rfind from position 0 is a prefix test. An entry "drum" on "metronome/kit1/Low.wav"
        // goes, while "drum" on a file of the user's own stays.
        const bool legacy = (id == "drum" || id == "click") && RequestTextIfString(entry, "lowPath").rfind("metronome/kit1/", 0) == 0;
        if (!legacy) kept.push_back(entry);
    }
    if (kept.empty()) settings.erase(it);
    else *it = std::move(kept);
}

} // namespace tonewell
