/*
 * Mixes delayed, panned branches into a node's buffers and then scales the sum by a master level.
 * The setters store dB, pan and milliseconds, and UpdateBranch turns them into the linear gains
 * and sample counts the audio loops use. MixBranch compares those with its current targets and
 * starts a ramp or a crossfade when they differ; Process ramps the master level in the same way.
 * MixBranch adds to what the node buffers already hold, so they must be cleared before the first
 * branch, and Process follows the last one. Prepare has to come first, because MixBranch returns
 * at once while the rings are empty.
 */
#include "effects/fx/MixerEffect.h"

#include <algorithm>
#include <charconv>
#include <cctype>
#include <climits>
#include <cmath>
#include <numbers>

namespace tonewell {

namespace {

inline float MixerFinite(float x) { return std::isfinite(x) ? x : 0.0f; }

// 48000 Hz gives 480 samples. The result is at least 1 because the ramps divide by it, and the cap
// comes before the cast because converting a double beyond the int range is undefined.
int RampLengthFor(double rate) {
    const double r = std::round(0.01 * rate);
    return (std::isfinite(r) && r >= 1.0) ? static_cast<int>(std::min(r, double(INT_MAX))) : 1;
}

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

} // namespace

std::optional<int> MixerEffect::ParseBranchIndex(std::string_view id, std::string_view prefix) {
    if (!StartsWith(id, prefix))
        return std::nullopt;
    // As the standard string-to-int reading: leading blanks and one sign, then decimal
    // digits; whatever follows them is ignored.
    std::string_view rest = id.substr(prefix.size());
    while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.front())))
        rest.remove_prefix(1);
    bool negative = false;
    if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
        negative = rest.front() == '-';
        rest.remove_prefix(1);
    }
    // No digits ("pan_x", "pan_") or beyond 32 bits: the id names no branch. Refused
    // without throwing, since a page or a document may send any text.
    if (rest.empty() || rest.front() < '0' || rest.front() > '9')
        return std::nullopt;
    // from_chars accepts no plus sign, which is why the sign was taken off by hand. "level_ +2x"
    // gives 2 and "level_-0" gives 0, while "level_4" and "level_-1" fail the range test below.
    long long index = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), index);
    if (ec != std::errc())
        return std::nullopt;
    if (negative)
        index = -index;
    if (index < INT_MIN || index > INT_MAX || index < 0 || index >= kMaxBranches)
        return std::nullopt;
    return static_cast<int>(index);
}

void MixerEffect::SetParameter(const std::string& id, double value) {
    if (!std::isfinite(value))
        return;
    if (id == "masterLevel") {
        masterLevelDb_ = std::clamp(value, kMinLevelDb, kMaxLevelDb);
        masterLinear_ = static_cast<float>(std::pow(10.0, masterLevelDb_ / 20.0));
        return;
    }
    if (auto i = ParseBranchIndex(id, "level_")) {
        branches_[*i].levelDb = std::clamp(value, kMinLevelDb, kMaxLevelDb);
        UpdateBranch(*i);
    } else if (auto i = ParseBranchIndex(id, "pan_")) {
        branches_[*i].pan = std::clamp(value, -1.0, 1.0);
        UpdateBranch(*i);
    } else if (auto i = ParseBranchIndex(id, "delay_")) {
        branches_[*i].delayMs = std::clamp(value, 0.0, kMaxDelayMs);
        UpdateBranch(*i);
    } else if (auto i = ParseBranchIndex(id, "mute_")) {
        branches_[*i].muted = value > 0.5;
        UpdateBranch(*i);
    }
}

double MixerEffect::GetParameter(const std::string& id) const {
    if (id == "masterLevel")
        return masterLevelDb_;
    if (auto i = ParseBranchIndex(id, "level_"))
        return branches_[*i].levelDb;
    if (auto i = ParseBranchIndex(id, "pan_"))
        return branches_[*i].pan;
    if (auto i = ParseBranchIndex(id, "delay_"))
        return branches_[*i].delayMs;
    if (auto i = ParseBranchIndex(id, "mute_"))
        return branches_[*i].muted ? 1.0 : 0.0;
    return 0.0;
}

std::uint64_t MixerEffect::BranchDelaySamples(int branch) const {
    return (branch >= 0 && branch < kMaxBranches) ? branches_[branch].delaySamples : 0;
}

// Must run after a change to a branch setting or to the sample rate. At 48000 Hz, -6 dB gives a
// gain of about 0.501, pan 0 gives 0.707 on both sides, pan -1 gives 1 and 0, and 10 ms gives 480
// samples.
void MixerEffect::UpdateBranch(int index) {
    if (index < 0 || index >= kMaxBranches)
        return;
    Branch& b = branches_[index];
    b.gain = static_cast<float>(std::pow(10.0, (b.muted ? -100.0 : b.levelDb) / 20.0));
    const double angle = std::numbers::pi / 4.0 * (1.0 + b.pan);
    b.panLeft = static_cast<float>(std::cos(angle));
    b.panRight = static_cast<float>(std::sin(angle));
    const double samples = std::trunc(sampleRate * b.delayMs * 0.001);
    b.delaySamples = (std::isfinite(samples) && samples > 0.0) ? static_cast<std::uint64_t>(samples) : 0;
}

void MixerEffect::UpdateAllBranches() {
    masterLinear_ = static_cast<float>(std::pow(10.0, masterLevelDb_ / 20.0));
    for (int i = 0; i < kMaxBranches; ++i)
        UpdateBranch(i);
}

void MixerEffect::Prepare(double rate, int blockSize) {
    sampleRate = rate;
    maxBlockSize = blockSize;
    // A rate that is not a positive finite number still leaves a one-sample ring.
    const double ring = std::trunc(0.06 * rate);
    // The extra sample lets the longest delay fit: at 48000 Hz, 60 ms is 2880 samples and the ring
    // holds 2881, so the oldest sample is still there when it is read.
    const std::size_t ringLength = (std::isfinite(ring) && ring > 0.0) ? static_cast<std::size_t>(ring) + 1 : 1;
    for (Branch& b : branches_) {
        b.ringLeft.assign(ringLength, 0.0f);
        b.ringRight.assign(ringLength, 0.0f);
        b.writeIndex = 0;
    }
    rampLength_ = RampLengthFor(rate);
    UpdateAllBranches();
    Reset();
}

// Settings and the values derived from them survive; only audio history and running ramps are
// dropped.
void MixerEffect::Reset() {
    for (Branch& b : branches_) {
        std::fill(b.ringLeft.begin(), b.ringLeft.end(), 0.0f);
        std::fill(b.ringRight.begin(), b.ringRight.end(), 0.0f);
        b.writeIndex = 0;
        b.initialised = false;
        b.rampLeft = 0;
        b.crossfadeLeft = 0;
    }
    masterSeeded_ = false;
    masterRampLeft_ = 0;
}

void MixerEffect::MixBranch(int branch, const float* branchLeft, const float* branchRight, float* nodeLeft,
                            float* nodeRight, int n, float edgeGain) {
    if (branch < 0 || branch >= kMaxBranches || n <= 0)
        return;
    Branch& b = branches_[branch];
    const std::size_t len = b.ringLeft.size();
    if (len == 0 || b.ringRight.size() != len)
        return;
    const float edge = std::isfinite(edgeGain) ? edgeGain : 0.0f;

    // The derived gain of a muted branch is -100 dB, not zero, so the mute is applied here as a
    // true 0.
    const float g = b.muted ? 0.0f : b.gain;
    const std::uint64_t d = std::min<std::uint64_t>(b.delaySamples, len - 1);
    const int R = rampLength_;

    if (!b.initialised) {
        b.curGain = b.tgtGain = g;
        b.curPanL = b.tgtPanL = b.panLeft;
        b.curPanR = b.tgtPanR = b.panRight;
        b.curDelay = b.prevDelay = d;
        b.rampLeft = 0;
        b.crossfadeLeft = 0;
        b.initialised = true;
    } else if (g != b.tgtGain || b.panLeft != b.tgtPanL || b.panRight != b.tgtPanR) {
        // A change during a ramp starts a new full ramp from the present values, so nothing jumps.
        // Going from gain 1 to 0 with R = 480 steps by -1/480 per sample.
        b.tgtGain = g;
        b.tgtPanL = b.panLeft;
        b.tgtPanR = b.panRight;
        b.rampLeft = R;
        b.stepGain = (b.tgtGain - b.curGain) / static_cast<float>(R);
        b.stepPanL = (b.tgtPanL - b.curPanL) / static_cast<float>(R);
        b.stepPanR = (b.tgtPanR - b.curPanR) / static_cast<float>(R);
    }
    // A new delay waits while a crossfade runs, since only two taps are kept and replacing one
    // midway would click. A later call picks up whatever delay is set by then.
    if (b.crossfadeLeft <= 0 && d != b.curDelay) {
        b.prevDelay = b.curDelay;
        b.curDelay = d;
        b.crossfadeLeft = R;
    }

    // Delays never exceed len - 1 (the clamp above), so one wrap suffices.
    auto tap = [len](const std::vector<float>& ring, std::size_t w, std::uint64_t delay) {
        const std::size_t back = static_cast<std::size_t>(delay);
        return ring[w >= back ? w - back : w + len - back];
    };

    for (int i = 0; i < n; ++i) {
        const std::size_t w = b.writeIndex;
        // Written before the taps are read, so a delay of 0 returns the present sample.
        b.ringLeft[w] = branchLeft ? MixerFinite(branchLeft[i]) : 0.0f;
        b.ringRight[w] = branchRight ? MixerFinite(branchRight[i]) : 0.0f;
        float aL = tap(b.ringLeft, w, b.curDelay);
        float aR = tap(b.ringRight, w, b.curDelay);
        if (b.crossfadeLeft > 0) {
            // f starts at 1, all old tap, and ends at 1/R, so the next sample is the new tap
            // alone.
            const float f = static_cast<float>(b.crossfadeLeft) / static_cast<float>(R);
            aL += f * (tap(b.ringLeft, w, b.prevDelay) - aL);
            aR += f * (tap(b.ringRight, w, b.prevDelay) - aR);
            --b.crossfadeLeft;
        }
        if (b.rampLeft > 0) {
            b.curGain += b.stepGain;
            b.curPanL += b.stepPanL;
            b.curPanR += b.stepPanR;
            // Landing on the exact targets removes the rounding error gathered by the repeated
            // additions.
            if (--b.rampLeft == 0) {
                b.curGain = b.tgtGain;
                b.curPanL = b.tgtPanL;
                b.curPanR = b.tgtPanR;
            }
        }
        const float h = edge * b.curGain;
        if (nodeLeft)
            nodeLeft[i] += h * aL * b.curPanL;
        if (nodeRight)
            nodeRight[i] += h * aR * b.curPanR;
        b.writeIndex = (w + 1 == len) ? 0 : w + 1;
    }
}

void MixerEffect::Process(const float* const* inputs, float* const* outputs, int n) {
    if (inputs == nullptr || outputs == nullptr || n <= 0)
        return;
    const float target = masterLinear_;
    // The first block after a Reset takes the master level at once; later changes ramp from
    // wherever the level stands.
    if (!masterSeeded_) {
        masterCurrent_ = masterTarget_ = target;
        masterRampLeft_ = 0;
        masterSeeded_ = true;
    } else if (target != masterTarget_) {
        masterTarget_ = target;
        masterRampLeft_ = rampLength_;
        masterStep_ = (target - masterCurrent_) / static_cast<float>(rampLength_);
    }
    const float* inL = inputs[0];
    const float* inR = inputs[1];
    float* outL = outputs[0];
    float* outR = outputs[1];
    for (int i = 0; i < n; ++i) {
        if (masterRampLeft_ > 0) {
            masterCurrent_ += masterStep_;
            if (--masterRampLeft_ == 0)
                masterCurrent_ = masterTarget_;
        }
        const float g = masterCurrent_;
        if (outL)
            outL[i] = g * (inL ? MixerFinite(inL[i]) : 0.0f);
        if (outR)
            outR[i] = g * (inR ? MixerFinite(inR[i]) : 0.0f);
    }
}

} // namespace tonewell
