#pragma once

// One mono stream transposed by a short-time Fourier transform (the STFT transposers'
// per-channel engine). The channel collects its input in blocks of S samples; once a
// block is in, the STFT has run over the input buffer (the last N + S samples) with
// frames of N samples a hop h apart, (N + S − N) / h = S / h of them, each spectrum
// through the per-bin pitch-shift core and overlap-added into the output buffer, whose
// complete block is then played one sample per input sample. A frame runs as soon as
// the block holds its last sample, so a block's frames spread over the calls that fill
// it rather than all landing in the one that completes it.
//
//   mode, |semitones|      frame N   block S   hop h   frames per block   latency N − S
//   Low Latency, ≤ 2       512       128       32      4                  384
//   Polyphonic, ≤ 2        1024      256       32      8                  768
//   Low Latency, > 2       1024      256       64      4                  768
//   Polyphonic, > 2        2048      512       64      8                  1536
//
// Threads: Prepare builds all four layouts (transforms, cores, buffers) and allocates;
// Configure only switches between the prepared layouts, so a change of semitones or
// mode never allocates on the audio thread. Process, Reset, Configure and SetTimed
// never allocate, lock or free; TimingReport allocates. The setters and the report run
// between blocks, not while Process does.

#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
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
    bool normalize = true;   // keep each frame's spectral energy, and its played part's, through the shift
};

// One setting's frame N, collected block S, STFT hop h and frames per block S / h.
struct StftLayout {
    std::size_t frame = 1024, hop = 256, stftHop = 64, blockMultiple = 4;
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
    // core takes the new factor (its phases start afresh) or only the new settings (the
    // phases carry on). No allocation.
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
    // The collected block S and the STFT's own hop h.
    std::size_t Hop() const noexcept { return layout_.hop; }
    std::size_t StftHop() const noexcept { return layout_.stftHop; }
    const stftpitchshift::STFT* Stft() const noexcept;
    bool Prepared() const noexcept { return active_ != nullptr; }
    // Frame timing of every layout's transform (off after Prepare); the report is the
    // active layout's "mean ± sd ms n=" line (empty before Prepare).
    void SetTimed(bool on) noexcept;
    std::string TimingReport() const;
    // Layout switches and in-place settings updates since Prepare (test probes).
    std::uint64_t RebuildCount() const noexcept { return rebuilds_; }
    std::uint64_t SettingsCount() const noexcept { return settingsApplied_; }
    const stftpitchshift::StftPitchShiftCore* Core() const noexcept;

private:
    struct Engine;
    enum class Phases { Keep, Clear };
    void Select(int layoutIndex) noexcept;
    void ApplySettings(Phases phases) noexcept;
    void ResetEngine(Engine& e) noexcept;
    void ProcessSynthesisBlock(Engine& e) noexcept;
    void RunReadyFrames(Engine& e) noexcept;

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
