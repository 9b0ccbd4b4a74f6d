#pragma once
// The STFT transposers' engine as it was before frames were batched per collected block:
// the comparison benchmark's "before" (run with its dense layout). Kept verbatim but for
// its namespaces; nothing in the product uses it.



// One mono stream transposed by a short-time Fourier transform (the STFT transposers'
// per-channel engine). A frame of N samples is analysed every hop H; each spectrum goes
// through the pitch-shift core and is overlap-added into an output ring that is read
// back N − H samples late, which is the engine's whole delay.
//
//   mode (0 Low Latency, 1 Polyphonic)   |semitones| ≤ 2      |semitones| > 2
//   Low Latency                          frame 512, hop 128   1024, 256
//   Polyphonic                           1024, 256            2048, 512
//   (latency N − H: 384, 768, 768, 1536)
//
// Analysis frames overlap four to one, synthesis spans three to one; the core moves each
// partial's bins together (peak shifting), which keeps them coherent at that overlap.
// The earlier engine ran four (Low Latency) or eight (Polyphonic) frames per hop, 32 or
// 64 samples apart, and moved every bin on its own, at four to eight times the cost;
// that frame density and core stay selectable (SetFrameDensity) so the benchmark can
// time both side by side.
//
// Threads: Prepare builds all four layouts (transforms, cores, rings) and allocates;
// Configure only switches between the prepared layouts, so a change of semitones or
// mode never allocates on the audio thread. Process, Reset, Configure, SetFrameOffset
// and SetTimed never allocate, lock or free; TimingReport allocates. The setters and the
// report run between blocks, not while Process does.

#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bench/pitch/reference/DenseStftCore.h"

namespace tonewell::reference {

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

// One setting's frame N and hop H, and for the dense layout the frame step (H divided by
// the block multiple).
struct StftLayout {
    std::size_t frame = 1024, hop = 256, denseStep = 64, blockMultiple = 4;
};
StftLayout StftTransposeLayout(int semitones, int mode) noexcept;

// kDense: the earlier engine (dense frames, bins moved one by one).
enum class StftFrameDensity { kOnePerHop, kDense };

class StftTransposeChannel {
public:
    StftTransposeChannel();
    ~StftTransposeChannel();

    // Frames per hop for the next Prepare (one by default).
    void SetFrameDensity(StftFrameDensity density) noexcept { density_ = density; }
    // Where in the hop the frames fall, as a fraction of it (0 by default): the owners
    // of several channels set them apart, so their frames land in different blocks. The
    // latency does not depend on it. Takes effect at once.
    void SetFrameOffset(double fraction) noexcept {
        frameOffset_ = std::isfinite(fraction) ? fraction - std::floor(fraction) : 0.0;
    }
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
    std::size_t Frame() const noexcept { return layout_.frame; }
    std::size_t Hop() const noexcept { return layout_.hop; }
    // Samples between two frames: the hop, or the dense step.
    std::size_t FrameStep() const noexcept;
    StftFrameDensity FrameDensity() const noexcept { return density_; }
    bool Prepared() const noexcept { return active_ != nullptr; }
    // Frame timing of every layout's transform (off after Prepare); the report is the
    // active layout's "mean ± sd ms n=" line (empty before Prepare).
    void SetTimed(bool on) noexcept;
    std::string TimingReport() const;
    // Layout switches and in-place settings updates since Prepare (test probes).
    std::uint64_t RebuildCount() const noexcept { return rebuilds_; }
    std::uint64_t SettingsCount() const noexcept { return settingsApplied_; }
    const stftreference::StftPitchShiftCore* Core() const noexcept;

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
    std::shared_ptr<stftreference::RFFT> fft_;
    StftFrameDensity density_ = StftFrameDensity::kOnePerHop;
    double frameOffset_ = 0.0;
    std::array<std::unique_ptr<Engine>, 4> engines_;
    Engine* active_ = nullptr;
    std::uint64_t rebuilds_ = 0, settingsApplied_ = 0;
};

} // namespace detail
} // namespace tonewell
