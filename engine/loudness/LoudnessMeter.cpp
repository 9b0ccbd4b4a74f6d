/*
 * Turns samples into 100 ms block powers and derives loudness from those. Process and FeedSilence
 * run frames through the two filters and hand the weighted squares to AddWeighted, which closes a
 * block every blockLength frames, stores its mean in a ring of 30 and extends the gated
 * measurement. WindowLoudness only reads that ring, so its answer changes at block ends, not with
 * each sample.
 */
#include "engine/loudness/LoudnessMeter.h"

#include "engine/loudness/GatedLoudness.h"
#include "engine/loudness/SampleCount.h"

#include <algorithm>
#include <cmath>

namespace tonewell {

void LoudnessMeter::Prepare(double rate) {
    sampleRate = (std::isfinite(rate) && rate > 0.0) ? rate : 48000.0;
    // At 11025 Hz this is 1102.5, and the tie goes to the even 1102. The minimum of 1 matters for
    // rates of 5 Hz or less, which round to 0 and would make AddWeighted divide by zero.
    blockLength = std::max<std::uint64_t>(1, loudness_detail::RoundHalfEvenCount(0.1 * sampleRate));
    DesignKWeighting(left, sampleRate);
    DesignKWeighting(right, sampleRate);
    Reset();
}

void LoudnessMeter::Reset() noexcept {
    left.ClearState();
    right.ClearState();
    blockAccumulator = 0.0;
    blockFill = 0;
    blockPowers.fill(0.0);
    ringIndex = 0;
    blocksDone = 0;
    gatingHistory.clear();
    integrated.reset();
    totalSamples = 0;
}

void LoudnessMeter::Process(const float* leftIn, const float* rightIn, std::uint64_t n) {
    if (leftIn == nullptr) {
        return;
    }
    if (rightIn != nullptr) {
        for (std::uint64_t i = 0; i < n; ++i) {
            const double zl = left.Process(leftIn[i]);
            const double zr = right.Process(rightIn[i]);
            AddWeighted(zl * zl + zr * zr);
        }
        return;
    }
    for (std::uint64_t i = 0; i < n; ++i) {
        const double z = left.Process(leftIn[i]);
        AddWeighted(2.0 * z * z);
    }
    // A later stereo call continues from the state the mono signal left behind.
    right = left;
}

void LoudnessMeter::FeedSilence(std::uint64_t n) {
    for (std::uint64_t i = 0; i < n; ++i) {
        const double zl = left.Process(0.0);
        const double zr = right.Process(0.0);
        AddWeighted(zl * zl + zr * zr);
    }
}

void LoudnessMeter::AddWeighted(double e) {
    blockAccumulator += e;
    ++totalSamples;
    if (++blockFill < blockLength) {
        return;
    }
    blockPowers[ringIndex] = blockAccumulator / static_cast<double>(blockLength);
    ringIndex = (ringIndex + 1) % kRingBlocks;
    ++blocksDone;
    blockAccumulator = 0.0;
    blockFill = 0;

    if (blocksDone >= 4) {
        double sum = 0.0;
        for (std::uint64_t i = 1; i <= 4; ++i) {
            // ringIndex is the next slot to write, so i = 1 is the newest block. Adding
            // kRingBlocks first keeps the unsigned subtraction from wrapping: index 2 with i = 4
            // gives slot 28.
            sum += blockPowers[(ringIndex + kRingBlocks - i) % kRingBlocks];
        }
        const double w = sum / 4.0;
        if (std::isfinite(w) && w > kAbsoluteGatePower) {
            gatingHistory.push_back(w);
            integrated = ComputeGatedLoudness(gatingHistory.data(), gatingHistory.size());
        }
    }
}

LoudnessWindow LoudnessMeter::WindowLoudness(int blocks) const noexcept {
    LoudnessWindow window;
    if (blocks < 1 || static_cast<std::uint64_t>(blocks) > kRingBlocks || blocksDone < static_cast<std::uint64_t>(blocks)) {
        return window;
    }
    double sum = 0.0;
    for (std::uint64_t i = 1; i <= static_cast<std::uint64_t>(blocks); ++i) {
        sum += blockPowers[(ringIndex + kRingBlocks - i) % kRingBlocks];
    }
    const double mean = sum / static_cast<double>(blocks);
    // A mean of 1.0 reads as -0.691 LUFS; at 1e-12 or less the window stays invalid, which keeps
    // log10 away from zero.
    if (std::isfinite(mean) && mean > 1e-12) {
        window.value = 10.0 * std::log10(mean) - 0.691;
        window.valid = true;
    }
    return window;
}

} // namespace tonewell
