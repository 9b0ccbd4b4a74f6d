/*
 * Holds peaks under a ceiling with one gain per channel that falls at once and recovers slowly.
 * SetParameter and Prepare feed the release coefficient, while Process converts the ceiling to
 * linear once per block and then runs each sample through gain and final stage. The gains are the
 * only signal state carried between blocks, and Reset sets them back to unity.
 */
#include "effects/amp/dynamics/LimiterEffect.h"

#include <algorithm>
#include <cmath>

#include "effects/amp/dynamics/DynamicsMath.h"
#include "effects/amp/dynamics/OutputSoftClip.h"
#include "engine/dsp/ScopedFlushDenormals.h"

namespace tonewell {
namespace {

// These values index kRows, so both must keep the same order.
enum Row : std::size_t { kCeiling, kRelease, kSoftClip };

const ParameterTableRow kRows[] = {
    {"ceiling", "Ceiling", -0.1, -24, 0, "dB", "", false, 0},
    {"release", "Release", 50, 1, 500, "ms", "", false, 0},
    {"softClip", "Soft Clip", 0, 0, 1, "amount", "Output", true, 0},
};

} // namespace

std::span<const ParameterTableRow> LimiterEffect::ParameterTable() noexcept { return kRows; }

void LimiterEffect::Prepare(double rate, int maxBlock) {
    // rate_ takes even an invalid rate, which makes UpdateCoefficients choose 0, while the
    // inherited sampleRate keeps its last valid value.
    rate_ = rate;
    if (rate > 0.0 && std::isfinite(rate)) sampleRate = rate;
    if (maxBlock > 0) maxBlockSize = maxBlock;
    UpdateCoefficients();
}

void LimiterEffect::Reset() { gain_[0] = gain_[1] = 1.0f; }

void LimiterEffect::UpdateCoefficients() noexcept {
    // A limiter with no valid rate holds every reduction rather than computing NaN.
    releaseCoefficient_ = rate_ > 0.0 && std::isfinite(rate_) ? dynamics::TimeConstantCoefficient(release_, rate_) : 0.0f;
}

void LimiterEffect::SetParameter(const std::string& id, double value) {
    const std::size_t row = FindParameterRow(kRows, id);
    double v = 0.0;
    if (row == kNoParameterRow || !CleanParameterValue(kRows[row], value, v)) return;
    const float f = static_cast<float>(v);
    switch (row) {
    case kCeiling: ceiling_ = f; break;
    case kRelease: release_ = f; UpdateCoefficients(); break;
    case kSoftClip: softClip_ = f; break;
    default: break;
    }
}

double LimiterEffect::GetParameter(const std::string& id) const {
    switch (FindParameterRow(kRows, id)) {
    case kCeiling: return ceiling_;
    case kRelease: return release_;
    case kSoftClip: return softClip_;
    default: return 0.0;
    }
}

void LimiterEffect::Process(const float* const* inputs, float* const* outputs, int n) {
    if (inputs == nullptr || outputs == nullptr || n < 1) return;
    const ScopedFlushDenormals flush;
    const float ceiling = static_cast<float>(std::pow(10.0, 0.05 * static_cast<double>(ceiling_)));
    const float clipAmount = std::clamp(softClip_, 0.0f, 1.0f);
    // Used as a divisor below, so it is kept above zero.
    const float clipScale = std::max(ceiling, 1e-6f);
    const float* inL = inputs[0];
    const float* inR = inputs[1];
    float* outL = outputs[0];
    float* outR = outputs[1];
    for (int i = 0; i < n; ++i) {
        const float l = dynamics::Sanitize(inL != nullptr ? inL[i] : 0.0f);
        // A missing right input is fed from the left. Both inputs are read before either output is
        // written, so processing in place works.
        const float x[2] = {l, inR != nullptr ? dynamics::Sanitize(inR[i]) : l};
        float y[2];
        for (int c = 0; c < 2; ++c) {
            const float magnitude = std::fabs(x[c]);
            const float target = magnitude > ceiling && magnitude > 1e-12f ? ceiling / magnitude : 1.0f;
            float& g = gain_[c];
            if (!std::isfinite(g)) g = 1.0f;
            if (target < g) {
                g = target;
            } else {
                // Recovery aims at 1, not at target, so the gain can pass what the sample allows.
                // With a ceiling of 0.5 and two samples of 1.0, the first sets g to 0.5 and the
                // second lifts it slightly; the final stage catches that excess.
                g += releaseCoefficient_ * (1.0f - g);
            }
            float out = g * x[c];
            if (!std::isfinite(out)) out = 0.0f;
            // The soft clip works in units of the ceiling, where 1 means the ceiling itself, hence
            // the division before and the multiplication after.
            out = softClip_ > 0.0f ? clipScale * OutputSoftClip(out / clipScale, clipAmount)
                                   : std::clamp(out, -ceiling, ceiling);
            y[c] = out;
        }
        if (outL != nullptr) outL[i] = y[0];
        if (outR != nullptr) outR[i] = y[1];
    }
}

} // namespace tonewell
