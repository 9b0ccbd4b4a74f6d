#pragma once

// "mixer": joins up to four parallel branches of a split. The executor adds each
// incoming branch into the node's input buffers through MixBranch (branch = the edge's
// input port); Process then applies the master level. Level, pan (equal power), delay
// (up to 60 ms) and mute per branch; every change glides over 10 ms, and a delay change
// crossfades between the old and the new tap instead of sliding.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <cstddef>
#include <string_view>
#include <vector>

#include "engine/EffectProcessor.h"
#include "engine/ExecutorMixerBridge.h"

namespace tonewell {

class MixerEffect : public EffectProcessor, public MixerInputStage {
public:
    static constexpr int kMaxBranches = 4;
    static constexpr double kMinLevelDb = -60.0;
    static constexpr double kMaxLevelDb = 12.0;
    static constexpr double kMaxDelayMs = 60.0;

    // "masterLevel" (dB); "level_i" (dB), "pan_i" (-1..1), "delay_i" (ms, 0..60),
    // "mute_i" (on above 0.5), i = 0..3 in decimal. Values are clamped; non-finite
    // values, malformed ids and out-of-range indices change nothing. Never throws and
    // never allocates, so it is safe wherever parameters arrive.
    void SetParameter(const std::string& id, double value) override;
    // Same ids; mute reads 1 or 0. Anything else (bad index included) reads 0.
    double GetParameter(const std::string& id) const override;
    void SetConfig(const std::string& key, const std::string& value) override {}

    // Sizes every branch ring to trunc(0.06 * rate) + 1 samples; ramp length
    // R = max(1, round(0.01 * rate)). Then Reset. Message thread; allocates.
    void Prepare(double sampleRate, int maxBlockSize) override;
    // Zeroes the rings; the next mix of each branch and the next block snap to their
    // targets. No allocation.
    void Reset() override;
    // Master level over the node's summed input; a missing input reads 0, a missing
    // output is skipped. Audio thread; no allocation.
    void Process(const float* const* inputs, float* const* outputs, int numSamples) override;

    // Adds branch `branch` (0..3; anything else is ignored, as is an unprepared mixer)
    // into nodeLeft/nodeRight with its delay, gain, pan and the edge's linear gain.
    // Missing or non-finite branch samples read as 0. Audio thread; no allocation.
    void MixBranch(int branch, const float* branchLeft, const float* branchRight, float* nodeLeft,
                   float* nodeRight, int numSamples, float edgeGain) override;

    bool SupportsMonoProcessing() const override { return false; }
    bool CanWidenToStereo() const override { return true; }
    bool SupportsDualMono() const override { return true; }

    std::string GetTypeId() const override { return "mixer"; }
    std::string GetGroup() const override { return "utility"; }

    int RampLengthSamples() const { return rampLength_; }
    std::size_t RingLength() const { return branches_[0].ringLeft.size(); }
    std::uint64_t BranchDelaySamples(int branch) const;

    // Reads the branch index after a prefix such as "level_" as a string-to-int reading
    // does (leading blanks and a sign taken, trailing characters ignored), 0..3. Nothing
    // for a rest without digits, one beyond 32 bits or an index outside 0..3.
    static std::optional<int> ParseBranchIndex(std::string_view id, std::string_view prefix);

private:
    struct Branch {
        // Settings.
        double levelDb = 0.0;
        double pan = 0.0;
        double delayMs = 0.0;
        bool muted = false;
        // Derived by UpdateBranch.
        float gain = 1.0f;
        float panLeft = 0.70710678f;
        float panRight = 0.70710678f;
        std::uint64_t delaySamples = 0;
        // Runtime.
        float curGain = 1.0f, curPanL = 0.70710678f, curPanR = 0.70710678f;
        float tgtGain = 1.0f, tgtPanL = 0.70710678f, tgtPanR = 0.70710678f;
        float stepGain = 0.0f, stepPanL = 0.0f, stepPanR = 0.0f;
        int rampLeft = 0;
        std::uint64_t curDelay = 0;
        std::uint64_t prevDelay = 0;
        int crossfadeLeft = 0;
        bool initialised = false;
        std::vector<float> ringLeft;
        std::vector<float> ringRight;
        std::size_t writeIndex = 0;
    };

    void UpdateBranch(int index);
    void UpdateAllBranches();

    double masterLevelDb_ = 0.0;
    float masterLinear_ = 1.0f;
    float masterCurrent_ = 1.0f;
    float masterTarget_ = 1.0f;
    float masterStep_ = 0.0f;
    int masterRampLeft_ = 0;
    bool masterSeeded_ = false;
    int rampLength_ = 480;
    std::array<Branch, kMaxBranches> branches_{};
};

} // namespace tonewell
