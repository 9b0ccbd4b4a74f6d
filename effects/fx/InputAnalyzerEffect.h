#pragma once

// "input_analyzer": passes its input through unchanged and measures it: peak and RMS
// meters with ballistics, the RMS level in dBu, dBV and volts against the process-wide
// nominal operating level (DspLevels, the user's "audio.dsp.nominalOperatingLevelDbfs",
// read every block so a change applies at once), channel activity and true-stereo
// detection, a 64-bin log-frequency spectrum, a 24-band critical-band spectrum, and
// BS.1770 momentary, short-term and gated integrated loudness. It has no parameters;
// the engine's diagnostics snapshot reads Readouts() directly.
//
// Threads: Prepare on the message thread (allocates the loudness rings). Process and
// Reset on the audio thread: no allocation, lock or wait. Readouts() is read while the
// audio thread does not run this node (the engine lock is held).

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "engine/AnalyzerReadouts.h"
#include "engine/EffectProcessor.h"
#include "engine/loudness/KWeightingFilter.h"

namespace tonewell {

class InputAnalyzerEffect : public EffectProcessor, public AnalyzerReadoutSource {
public:
    static constexpr int kSpectrumBins = AnalyzerReadouts::kSpectrumBins;
    static constexpr int kBands = AnalyzerReadouts::kBands;
    static constexpr int kHistoryCapacity = 4096;
    // Loudness readings hold this when they have no value.
    static constexpr double kNoValue = AnalyzerReadouts::kNoValue;

    using Readouts = AnalyzerReadouts;

    InputAnalyzerEffect();

    // Ignored unless both are positive (and the rate finite). Sizes the loudness rings,
    // designs the K-weighting for the rate, then Reset. Message thread; allocates.
    void Prepare(double sampleRate, int maxBlockSize) override;
    // Readouts to their reset values, all working state cleared. No allocation.
    void Reset() override;
    // Copies each input to its output (an output without input gets zeros), then
    // measures the input. Nothing at all for a null output array. Non-finite input
    // samples are passed on as they are but measured as 0. Audio thread; no allocation.
    void Process(const float* const* inputs, float* const* outputs, int numSamples) override;

    bool SupportsMonoProcessing() const override { return false; }
    bool CanWidenToStereo() const override { return false; }
    bool SupportsDualMono() const override { return true; }

    void SetParameter(const std::string& id, double value) override {}
    double GetParameter(const std::string& id) const override { return 0.0; }
    void SetConfig(const std::string& key, const std::string& value) override {}

    std::string GetTypeId() const override { return "input_analyzer"; }
    std::string GetGroup() const override { return "utility"; }

    const Readouts& GetAnalyzerReadouts() const noexcept override { return readouts_; }

    // The nominal operating level (dBFS) the dBu, dBV and volt readings refer to: the
    // process-wide level, clamped to [-30, -6], a non-finite value giving -18. Any thread.
    static double NominalLevelDbfs() noexcept;

    // Window sizes in samples chosen by Prepare.
    std::int64_t ActivityHoldSamples() const noexcept { return holdSamples_; }
    std::int64_t MomentaryWindowSamples() const noexcept { return momentaryWindow_; }
    std::int64_t ShortTermWindowSamples() const noexcept { return shortTermWindow_; }
    std::int64_t LoudnessHopSamples() const noexcept { return loudnessHop_; }
    // Momentary readings kept for the integrated loudness (at most 4096).
    int LoudnessHistoryCount() const noexcept { return historyCount_; }
    double LoudnessHistoryValue(int i) const noexcept { return history_[static_cast<std::size_t>(i)]; }

    // Centre frequency (Hz) of spectrum bin k and the lower edge of band b (b = 24 is
    // the top edge).
    static double SpectrumBinHz(int k) noexcept;
    static double BandEdgeHz(int b) noexcept;

    // Integrated loudness over the momentary history; audio thread, no allocation.
    void ComputeIntegratedLoudness() noexcept;

private:
    void UpdateLoudness(const float* left, const float* right, int n) noexcept;
    void UpdateSpectrum(const float* left, const float* right, bool leftActive, bool rightActive,
                        int n) noexcept;

    Readouts readouts_;

    // Sizes (samples); 1 until Prepare.
    std::int64_t holdSamples_ = 1;
    std::int64_t momentaryWindow_ = 1;
    std::int64_t shortTermWindow_ = 1;
    std::int64_t loudnessHop_ = 1;

    // Activity and stereo detection.
    std::int64_t sampleCounter_ = 0;
    std::array<std::int64_t, 2> lastActive_{}; // 0 = never
    double powerLeft_ = 0.0;
    double powerRight_ = 0.0;
    double powerDifference_ = 0.0;
    std::int64_t stereoHold_ = 0;
    bool stereoDetector_ = false;

    // Meter followers.
    double peakFollower_ = 0.0;
    double rmsFollower_ = 0.0;

    // Loudness.
    KWeightingFilter weightLeft_;
    KWeightingFilter weightRight_;
    std::vector<double> momentaryRing_;
    double momentarySum_ = 0.0;
    std::int64_t momentaryFill_ = 0;
    std::size_t momentaryPos_ = 0;
    std::vector<double> shortTermRing_;
    double shortTermSum_ = 0.0;
    std::int64_t shortTermFill_ = 0;
    std::size_t shortTermPos_ = 0;
    std::int64_t loudnessSamples_ = 0;
    std::int64_t nextHop_ = 1;
    std::array<double, kHistoryCapacity> history_{};
    int historyCount_ = 0;
    int historyPos_ = 0;
    std::array<double, kHistoryCapacity> gatePowers_{}; // scratch of the gating step

    // Hann-windowed analysis block, sized to the largest block.
    std::vector<float> windowed_;
};

// Registers "input_analyzer" with the effect registry. Message thread; allocates.
void RegisterInputAnalyzerEffect();

} // namespace tonewell
