#pragma once

// The metronome's click kits: the kits shipped in the manifest "metronome/kits.json" among
// the program's resources (one built-in kit when it yields none), then the user's own kits
// from "metronome.clickConfig". A kit names up to three WAV samples (low click for normal
// beats, high click for accents, subdivision click); a kit whose low and high files are both
// missing is left out, and with no kit at all the metronome synthesises its clicks.
//
// Message thread only: configuring, finding and loading (reading and resampling files). The
// audio thread only reads finished ClickSamples, which never change once made.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "controller/services/AudioFile.h"

namespace tonewell {

class IPluginHost;

class MetronomeClickLibrary {
public:
    struct Kit {
        std::string id;
        std::string label;
        std::filesystem::path lowPath, highPath, subPath; // absolute; empty when not found
    };

    // Three sounds (low, high, subdivision), each a list of equally long channels at the
    // engine's rate, or empty.
    struct ClickSamples {
        using Sound = std::vector<std::vector<float>>;
        Sound low, high, sub;

        static bool Present(const Sound& s) noexcept { return !s.empty() && !s.front().empty(); }
        // Kind 0 (accent): high, else low; 2 (subdivision): sub, else low, else high; any
        // other: low, else high. Null when the kit has none of them.
        const Sound* ForKind(int kind) const noexcept;
        // Neither low nor high present (the subdivision sound does not count).
        bool IsEmpty() const noexcept { return !Present(low) && !Present(high); }
    };

    explicit MetronomeClickLibrary(const IPluginHost& host) : host_(host) {}

    // Rebuilds the kit list: the manifest's kits, else the built-in kit, then `custom` (an
    // array of kit entries; an id already listed replaces that kit in place).
    void Configure(const nlohmann::json* custom);
    // The kit of exactly that id, else the first; null only with no kits.
    const Kit* FindKit(const std::string& id) const;
    const std::vector<Kit>& Kits() const noexcept { return kits_; }
    // The kit's samples at `sampleRate`; null when neither its low nor its high click loads.
    std::shared_ptr<ClickSamples> LoadKitSamples(const Kit& kit, double sampleRate) const;
    // An absolute path unchanged (not tested); a relative one under the resource root's "ui"
    // folder, the resource root, the user folder's "ui" folder or the user folder, the first
    // that exists; empty when none does.
    std::filesystem::path ResolveSamplePath(const std::string& text) const;

    // Keeps the object entries of an array "metronome.clickConfig" but the old built-in
    // ones ("drum" or "click" on "metronome/kit1/..."); removes the key when none is left.
    static void NormalizeClickConfig(nlohmann::json& settings);
    // A sample file's audio as a kit would load it, or none with why ("not found", "empty",
    // "unsupported WAV"). Reads the file.
    static std::optional<DecodedAudio> ReadSample(const std::filesystem::path& path, std::string& problem);

private:
    void AddKits(const nlohmann::json& entries);
    nlohmann::json LoadManifest() const;
    void LoadSampleChannels(double sampleRate, const std::filesystem::path& path, const char* label,
                            ClickSamples::Sound& sound) const;

    const IPluginHost& host_;
    std::vector<Kit> kits_;
};

} // namespace tonewell
