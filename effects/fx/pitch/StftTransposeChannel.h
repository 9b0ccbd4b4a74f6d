#pragma once

// One mono stream transposed by a short-time Fourier transform (the STFT transposers'
// per-channel engine). Frames of N samples are analysed every hop; each spectrum goes
// through the pitch-shift core and is overlap-added into an output ring that is read
// back N − S samples late, which is the engine's whole delay. Frames are spread over
// the input, one per hop, so no audio block carries more than one hop's share.
//
//   mode (0 Low Latency, 1 Polyphonic)   |semitones| ≤ 2      |semitones| > 2
//   Low Latency                          512 / 128, hop 32    1024 / 256, hop 64
//   Polyphonic                           1024 / 256, hop 32   2048 / 512, hop 64
//   (analysis N / synthesis S; latency N − S: 384, 768, 768, 1536)
//
// Threads: Prepare builds all four layouts (transforms, cores, rings) and allocates;
// Configure only switches between the prepared layouts, so a change of semitones or
// mode never allocates on the audio thread. Process, Reset and Configure never
// allocate, lock or free.

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "effects/fx/pitch/StftPitchShiftCore.h"

namespace tonewell {

// Latency of a channel engine for the setting: semitones clamped to [−15, 12]; 0 for
// none; mode ≤ 0: 384 for |n| ≤ 2, else 768; mode > 0: 768 for |n| ≤ 2, else 1536.
int StftTransposeFrameSize(int semitones, int mode) noexcept;

namespace detail {

struct StftChannelSettings {
    int mode = 0;            // 0 Low Latency, 1 Polyphonic
    double quefrency = 0.0;  // cepstral lifter cut-off, seconds, [0, 0.005]; 0 = no envelope
    double timbre = 1.0;     // formant shift factor, [0.5, 2]
    bool normalize = true;   // keep each frame's spectral energy through the shift
};

struct StftLayout {
    std::size_t analysis = 1024, synthesis = 256, hop = 64, ratio = 4;
};
StftLayout StftTransposeLayout(int semitones, int mode) noexcept;

class StftTransposeChannel {
public:
    StftTransposeChannel();
    ~StftTransposeChannel();

    // Stores the rate and settings, builds every layout and selects the one for them.
    // Allocates.
    void Prepare(double sampleRate, int maxBlock, int semitones, const StftChannelSettings& settings);
    // Semitones clamped to [−15, 12], settings clamped; nothing happens when they equal
    // the stored ones. A new layout is switched in and reset; within the same layout the
    // core takes the new factor and settings. No allocation.
    void Configure(int semitones, const StftChannelSettings& settings) noexcept;
    void Reconfigure(int semitones, const StftChannelSettings& settings) noexcept { Configure(semitones, settings); }
    // Clears rings and the output in flight and re-applies the settings.
    void Reset() noexcept;
    // One shifted sample out per sample in (clamped to ±8, non-finite as 0).
    void Process(const float* in, float* out, int n) noexcept;

    int Latency() const noexcept { return latency_; }
    int Semitones() const noexcept { return semitones_; }
    double Factor() const noexcept { return factor_; }
    int Mode() const noexcept { return settings_.mode; }
    double Quefrency() const noexcept { return settings_.quefrency; }
    double Timbre() const noexcept { return settings_.timbre; }
    bool Normalize() const noexcept { return settings_.normalize; }
    std::size_t AnalysisWindow() const noexcept { return layout_.analysis; }
    std::size_t SynthesisWindow() const noexcept { return layout_.synthesis; }
    std::size_t Hop() const noexcept { return layout_.hop; }
    std::size_t WindowRatio() const noexcept { return layout_.ratio; }
    bool Prepared() const noexcept { return active_ != nullptr; }
    // Layout switches and in-place settings updates since Prepare (test probes).
    std::uint64_t RebuildCount() const noexcept { return rebuilds_; }
    std::uint64_t SettingsCount() const noexcept { return settingsApplied_; }
    const stftpitchshift::StftPitchShiftCore* Core() const noexcept;

private:
    struct Engine;
    void Select(int layoutIndex) noexcept;
    void ApplySettings() noexcept;
    void ResetEngine(Engine& e) noexcept;

    double sampleRate_ = 48000.0;
    int maxBlock_ = 512;
    int semitones_ = 0;
    int latency_ = 768;
    double factor_ = 1.0;
    StftLayout layout_;
    StftChannelSettings settings_;
    std::shared_ptr<stftpitchshift::RFFT> fft_;
    std::array<std::unique_ptr<Engine>, 4> engines_;
    Engine* active_ = nullptr;
    std::uint64_t rebuilds_ = 0, settingsApplied_ = 0;
};

} // namespace detail
} // namespace tonewell
