/*
 * Computes how many dB each channel must be turned down and smooths that figure over time, while
 * CompressorStage does the sample loop, linking, make-up, mix and soft clip. Process hands the
 * stage two callbacks: one rectifies a sample, the other turns the detected peak into a target and
 * moves reduction_ towards it. Parameter changes land in plain float members, and the attack and
 * release coefficients are recomputed whenever their time or the sample rate changes.
 */
#include "effects/amp/dynamics/CompressorEffect.h"

#include <algorithm>
#include <cmath>

#include "effects/amp/dynamics/DynamicsMath.h"
#include "engine/dsp/ScopedFlushDenormals.h"

namespace tonewell {
namespace {

constexpr const char* kStereoLinkLabels[] = {"Independent", "Linked"};

// Names the rows of kRows by position; both parameter methods switch on the found row, so the two
// orders must stay equal.
enum Row : std::size_t { kThreshold, kRatio, kAttack, kRelease, kKnee, kMakeup, kMix, kSoftClip, kStereoLink };

const ParameterTableRow kRows[] = {
    {"threshold", "Threshold", -20, -60, 0, "dB", "", false, 0},
    {"ratio", "Ratio", 4, 1, 20, ":1", "", false, 0},
    {"attack", "Attack", 10, 0.1, 500, "ms", "", false, 0},
    {"release", "Release", 100, 10, 2000, "ms", "", false, 0},
    {"knee", "Knee", 6, 0, 24, "dB", "", false, 0},
    {"makeup", "Makeup", 0, 0, 24, "dB", "", false, 0},
    {"mix", "Mix", 1, 0, 1, "amount", "", false, 0},
    {"softClip", "Soft Clip", 0, 0, 1, "amount", "Output", true, 0},
    {"stereoLink", "Stereo Link", 1, 0, 1, "", "", true, 1, kStereoLinkLabels, 2},
};

// 20·log10(d) for d above 1e-10, else −200 dB.
float PeakLevelDb(float d) noexcept { return d > 1e-10f ? 20.0f * std::log10(d) : -200.0f; }

} // namespace

std::span<const ParameterTableRow> CompressorEffect::ParameterTable() noexcept { return kRows; }

// Above the knee the reduction is the excess less excess/ratio: at threshold -20 and ratio 4, a
// level of -8 gives 12 - 3 = 9 dB. Ratio must be at least 1 for the result to stay non-negative.
float CompressorEffect::TargetReductionDb(float level, float threshold, float ratio, float knee) noexcept {
    const float half = 0.5f * knee;
    if (knee > 0.0f && level > threshold - half && level < threshold + half) {
        const float v = (level - threshold + half) / knee;
        // The excess grows with the square of the position in the knee and meets the straight line
        // at its top. With threshold -20 and knee 6, level -20 gives 0.75 dB and level -17 gives
        // the full 3 dB.
        const float over = v * v * knee * 0.5f;
        return over - over / ratio;
    }
    if (level > threshold) {
        const float over = level - threshold;
        return over - over / ratio;
    }
    return 0.0f;
}

void CompressorEffect::Prepare(double rate, int maxBlock) {
    // The negated test also rejects NaN. A bad rate leaves the earlier setup untouched.
    if (!(rate > 0.0) || !std::isfinite(rate)) return;
    sampleRate = rate;
    if (maxBlock > 0) maxBlockSize = maxBlock;
    UpdateTimeConstants();
    // A time constant of 20 ms for make-up and mix, whatever the sample rate.
    smoothingCoefficient_ = dynamics::FixedCoefficient(50.0, sampleRate);
    Reset();
}

void CompressorEffect::Reset() {
    reduction_[0] = reduction_[1] = 0.0f;
    stage_.Reset();
}

void CompressorEffect::UpdateTimeConstants() noexcept {
    // Without a valid rate the times just stay stored, and Prepare derives the coefficients later.
    if (!(sampleRate > 0.0)) return;
    attackCoefficient_ = dynamics::TimeConstantCoefficient(attack_, sampleRate);
    releaseCoefficient_ = dynamics::TimeConstantCoefficient(release_, sampleRate);
}

void CompressorEffect::SetParameter(const std::string& id, double value) {
    const std::size_t row = FindParameterRow(kRows, id);
    double v = 0.0;
    // An unknown id or a refused value is dropped silently and the old setting stays.
    if (row == kNoParameterRow || !CleanParameterValue(kRows[row], value, v)) return;
    const float f = static_cast<float>(v);
    switch (row) {
    case kThreshold: threshold_ = f; break;
    case kRatio: ratio_ = f; break;
    case kAttack: attack_ = f; UpdateTimeConstants(); break;
    case kRelease: release_ = f; UpdateTimeConstants(); break;
    case kKnee: knee_ = f; break;
    case kMakeup: makeup_ = f; break;
    case kMix: mix_ = f; break;
    case kSoftClip: softClip_ = f; break;
    case kStereoLink: stereoLink_ = v >= 0.5 ? 1.0f : 0.0f; break;
    default: break;
    }
}

double CompressorEffect::GetParameter(const std::string& id) const {
    switch (FindParameterRow(kRows, id)) {
    case kThreshold: return threshold_;
    case kRatio: return ratio_;
    case kAttack: return attack_;
    case kRelease: return release_;
    case kKnee: return knee_;
    case kMakeup: return makeup_;
    case kMix: return mix_;
    case kSoftClip: return softClip_;
    case kStereoLink: return stereoLink_;
    default: return 0.0;
    }
}

void CompressorEffect::Process(const float* const* inputs, float* const* outputs, int n) {
    if (inputs == nullptr || outputs == nullptr || n < 1) return;
    const ScopedFlushDenormals flush;
    // Taken once per block, so all its samples see the same targets. Dual mono overrides the link,
    // keeping one side's peaks from turning down the other.
    const dynamics::CompressorStage::Settings settings{makeup_, mix_, softClip_, stereoLink_ >= 0.5f && !dualMono_,
                                                       smoothingCoefficient_};
    stage_.Run(inputs, outputs, n, settings, [](float x) { return std::fabs(x); },
               [this](int c, float d) {
                   const float target = TargetReductionDb(PeakLevelDb(d), threshold_, ratio_, knee_);
                   float& red = reduction_[c];
                   // A rising target uses the attack, a falling one the release. At 48 kHz a 10 ms
                   // attack has a coefficient near 0.0021, so a 9 dB target moves the first sample
                   // by about 0.019 dB.
                   red += (target - red) * (target > red ? attackCoefficient_ : releaseCoefficient_);
                   red = dynamics::FlushTinyFloat(red);
                   return red;
               });
}

int CompressorEffect::GetEnvelopeSettleSamples() const {
    // Three time constants leave about 5 % of a step. The default 10 and 100 ms give 330 ms, or
    // 15840 samples at 48 kHz.
    const double ms = 3.0 * (attack_ + release_);
    return sampleRate > 0.0 && std::isfinite(ms) ? static_cast<int>(std::min(60000.0, ms) * 0.001 * sampleRate) : 0;
}

} // namespace tonewell
