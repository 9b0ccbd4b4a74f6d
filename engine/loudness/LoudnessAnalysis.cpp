/*
 * Measures a signal fed in chunks of any size. Process filters each sample and adds its energy to
 * the current piece, storing the piece when it is full; Result joins the stored pieces into
 * overlapping blocks and gates them. Peak and RMS come from the unfiltered samples.
 */
#include "engine/loudness/LoudnessAnalysis.h"

#include "engine/loudness/GatedLoudness.h"
#include "engine/loudness/SampleCount.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace tonewell {

LoudnessAnalysis::LoudnessAnalysis(double rate) {
    sampleRate = (std::isfinite(rate) && rate > 0.0) ? rate : 48000.0;
    gateLength = std::max<std::uint64_t>(1, loudness_detail::RoundHalfEvenCount(0.4 * sampleRate));
    stepLength = std::max<std::uint64_t>(1, loudness_detail::RoundHalfEvenCount(0.1 * sampleRate));
    // The greatest common divisor makes both the block and the step a whole number of pieces. At
    // 48000 Hz, 19200 and 4800 give pieces of 4800, four to a block.
    hopLength = std::gcd(gateLength, stepLength);
    DesignKWeighting(left, sampleRate);
    DesignKWeighting(right, sampleRate);
}

void LoudnessAnalysis::Process(const float* leftIn, const float* rightIn, std::uint64_t n) {
    if (leftIn == nullptr) {
        return;
    }
    for (std::uint64_t i = 0; i < n; ++i) {
        const float l = leftIn[i];
        const float r = rightIn != nullptr ? rightIn[i] : l;
        const double zl = left.Process(l);
        const double zr = right.Process(r);
        hopAccumulator += zl * zl + zr * zr;
        rawEnergy += static_cast<double>(l) * l + static_cast<double>(r) * r;
        peak = std::max({peak, std::fabs(l), std::fabs(r)});
        if (++hopFill == hopLength) {
            hopEnergies.push_back(hopAccumulator);
            hopAccumulator = 0.0;
            hopFill = 0;
        }
    }
    totalSamples += n;
}

LoudnessSummary LoudnessAnalysis::Result() const {
    LoudnessSummary summary;
    summary.samples = totalSamples;
    summary.sampleRate = sampleRate;
    if (totalSamples == 0) {
        return summary;
    }

    const std::uint64_t piecesPerBlock = gateLength / hopLength;
    const std::uint64_t piecesPerStep = stepLength / hopLength;
    const std::uint64_t pieces = hopEnergies.size();
    // With prefix sums a block's energy is one subtraction, however many pieces it spans.
    std::vector<double> prefix(pieces + 1, 0.0);
    for (std::uint64_t i = 0; i < pieces; ++i) {
        prefix[i + 1] = prefix[i] + hopEnergies[i];
    }
    std::vector<double> blockPowers;
    // Without this test the unsigned subtraction below would wrap. Ten pieces, four per block and
    // one per step, give seven blocks; a piece still being filled is left out.
    if (pieces >= piecesPerBlock) {
        blockPowers.reserve((pieces - piecesPerBlock) / piecesPerStep + 1);
        for (std::uint64_t start = 0; start + piecesPerBlock <= pieces; start += piecesPerStep) {
            blockPowers.push_back((prefix[start + piecesPerBlock] - prefix[start]) / static_cast<double>(gateLength));
        }
    }
    summary.integrated = ComputeGatedLoudness(blockPowers.data(), blockPowers.size());

    if (peak > 0.0f && std::isfinite(rawEnergy)) {
        summary.peakDb = 20.0 * std::log10(static_cast<double>(peak));
        // The 0.5 averages the two channels: a constant 1.0 in both gives a mean square of 1, or 0
        // dB.
        const double meanSquare = 0.5 / static_cast<double>(totalSamples) * rawEnergy;
        if (meanSquare > 0.0) {
            summary.rmsDb = 10.0 * std::log10(meanSquare);
        }
    }
    return summary;
}

} // namespace tonewell
