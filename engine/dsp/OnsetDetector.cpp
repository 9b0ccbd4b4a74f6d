/*
 * Finds note attacks by comparing a smoothed power envelope of the highpassed input with its own
 * recent past. Prepare derives the filter and the sample counts and ends in Reset, so it also
 * discards all history. ProcessSample then updates the envelope, folds it into a ring of block
 * extremes, and tests the thresholds only once the hold has run out.
 */
#include "engine/dsp/OnsetDetector.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tonewell {

void OnsetDetector::Prepare(double sampleRate, double holdSeconds) noexcept {
    const double fs = sampleRate > 0.0 ? sampleRate : 48000.0;
    const double fc = std::min(1500.0, 0.49 * fs);
    const double w = 2.0 * std::numbers::pi * fc / fs;
    const double cs = std::cos(w);
    const double alpha = std::sin(w) * 0.7071067811865475;
    const double a0 = 1.0 + alpha;
    highpass_.b0 = (1.0 + cs) / 2.0 / a0;
    highpass_.b1 = -(1.0 + cs) / a0;
    highpass_.b2 = highpass_.b0;
    highpass_.a1 = -2.0 * cs / a0;
    highpass_.a2 = (1.0 - alpha) / a0;

    k_ = std::exp(-1000.0 / fs);
    // At 48 kHz a block is 48 samples; the floor of 1 keeps very low rates from giving empty
    // blocks.
    blockLength_ = std::max(1, static_cast<int>(std::lround(fs * 0.001)));
    firstReference_ = 3;
    historyLength_ = std::clamp(45, firstReference_ + 1, kMaxBlocks);
    // A negative or NaN hold would leave the detector armed forever or never; treat as 0.
    const double hold = std::isfinite(holdSeconds) && holdSeconds > 0.0 ? holdSeconds : 0.0;
    refractoryLength_ = static_cast<int>(std::min(std::lround(fs * hold), 1L << 30));
    Reset();
}

void OnsetDetector::Reset() noexcept {
    state_.Reset();
    envelope_ = 0.0;
    blockMaxima_.fill(0.0);
    blockMinima_.fill(0.0);
    blockMax_ = 0.0;
    blockMin_ = 0.0;
    referenceMax_ = 0.0;
    referenceMin_ = 0.0;
    blockCount_ = 0;
    writePosition_ = 0;
    // A full counter arms the detector at once. Until older blocks feed the references both are 0,
    // so the 1e-7 floor alone decides.
    refractoryCounter_ = refractoryLength_;
}

bool OnsetDetector::ProcessSample(float x) noexcept {
    // A non-finite sample counts as silence; left in, it would stick in the filter states
    // and keep the envelope at NaN, so nothing could fire again until a Reset.
    const double in = std::isfinite(x) ? static_cast<double>(x) : 0.0;
    double y = state_.Process(highpass_, in);
    if (!std::isfinite(y) || !std::isfinite(state_.s1) || !std::isfinite(state_.s2)) {
        state_.Reset();
        y = 0.0;
    }
    double e = k_ * envelope_ + (1.0 - k_) * y * y;
    if (!std::isfinite(e)) e = 0.0;
    envelope_ = FlushTiny(e);
    e = envelope_;

    blockMax_ = std::max(blockMax_, e);
    blockMin_ = blockCount_ == 0 ? e : std::min(blockMin_, e);
    if (++blockCount_ >= blockLength_) {
        blockMaxima_[static_cast<std::size_t>(writePosition_)] = blockMax_;
        blockMinima_[static_cast<std::size_t>(writePosition_)] = blockMin_;
        blockCount_ = 0;
        blockMax_ = 0.0;
        writePosition_ = (writePosition_ + 1) % historyLength_;
        referenceMax_ = 0.0;
        referenceMin_ = 1e30;
        // The two newest finished blocks are left out, so an attack's own rise does not lift the
        // bar it must clear.
        for (int i = firstReference_; i < historyLength_; ++i) {
            const auto j = static_cast<std::size_t>((writePosition_ - i + historyLength_) % historyLength_);
            referenceMax_ = std::max(referenceMax_, blockMaxima_[j]);
            referenceMin_ = std::min(referenceMin_, blockMinima_[j]);
        }
    }

    // The envelope and blocks above keep updating through the hold, so the references are current
    // when it ends.
    if (refractoryCounter_ < refractoryLength_) {
        ++refractoryCounter_;
        return false;
    }
    if (e < 1e-7) return false;

    const auto newest = static_cast<std::size_t>((writePosition_ - 1 + historyLength_) % historyLength_);
    const double recentMin = std::min(blockMinima_[newest], blockMin_);
    // A steep rise needs less margin. With referenceMax_ 0.01 and e 0.018, a recentMin of 0.0005
    // gives factor 1.6 and a bar of 0.016, which e clears; 0.001 gives 2.5 and 0.025, which it
    // does not.
    const double factor = e <= 30.0 * recentMin ? 2.5 : 1.6;
    if (e > 8.0 * referenceMin_ && e > factor * referenceMax_) {
        refractoryCounter_ = 0;
        blockMaxima_.fill(e);
        blockMinima_.fill(e);
        referenceMax_ = e;
        referenceMin_ = e;
        return true;
    }
    return false;
}

} // namespace tonewell
