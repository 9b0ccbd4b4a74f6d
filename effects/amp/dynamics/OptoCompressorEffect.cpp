/*
 * Compresses by tracking the input's power per channel, turning it into a level in dB and moving a
 * gain reduction towards what that level asks for. SetParameter and Prepare only store settings
 * and coefficients; Process hands the stage two callbacks, one squaring a sample and one returning
 * the reduction in dB, and the stage does the rest with make-up, mix, soft clip and link. The
 * power and reduction of each side carry over from block to block until Reset. Prepare has to come
 * first, because the attack and release coefficients start at zero and depend on the sample rate.
 */
#include "effects/amp/dynamics/OptoCompressorEffect.h"

#include <algorithm>
#include <cmath>

#include "effects/amp/dynamics/CompressorEffect.h"
#include "effects/amp/dynamics/DynamicsMath.h"
#include "engine/dsp/ScopedFlushDenormals.h"

namespace tonewell {
namespace {

constexpr const char* kStereoLinkLabels[] = {"Independent", "Linked"};

// The values index kRows, and both switches below rely on that, so a row added or moved there must
// be added or moved here too.
enum Row : std::size_t { kThreshold, kRatio, kAttack, kRelease, kMakeup, kMix, kSoftClip, kStereoLink };

// The defaults repeat the member initialisers in the header; change both together, or a fresh
// effect reports one value and the catalogue another.
const ParameterTableRow kRows[] = {
    {"threshold", "Threshold", -20, -60, 0, "dB", "", false, 0},
    {"ratio", "Ratio", 3, 1, 20, ":1", "", false, 0},
    {"attack", "Attack", 20, 5, 200, "ms", "", false, 0},
    {"release", "Release", 300, 50, 3000, "ms", "", false, 0},
    {"makeup", "Makeup", 0, 0, 24, "dB", "", false, 0},
    {"mix", "Mix", 1, 0, 1, "amount", "", false, 0},
    {"softClip", "Soft Clip", 0, 0, 1, "amount", "Output", true, 0},
    {"stereoLink", "Stereo Link", 1, 0, 1, "", "", true, 1, kStereoLinkLabels, 2},
};

bool Finite(float v) noexcept { return std::isfinite(v); }

} // namespace

std::span<const ParameterTableRow> OptoCompressorEffect::ParameterTable() noexcept { return kRows; }

void OptoCompressorEffect::Prepare(double rate, int maxBlock) {
    // Written as a negation so that NaN is refused along with zero and negative rates; the earlier
    // rate and state then stay in force.
    if (!(rate > 0.0) || !std::isfinite(rate)) return;
    sampleRate = rate;
    if (maxBlock > 0) maxBlockSize = maxBlock;
    // Uses the stored attack_ and release_, so times set before Prepare take effect here.
    UpdateTimeConstants();
    detectorCoefficient_ = dynamics::FixedCoefficient(200.0, sampleRate);
    smoothingCoefficient_ = dynamics::FixedCoefficient(50.0, sampleRate);
    Reset();
}

void OptoCompressorEffect::Reset() {
    power_[0] = power_[1] = 0.0f;
    reduction_[0] = reduction_[1] = 0.0f;
    stage_.Reset();
}

void OptoCompressorEffect::UpdateTimeConstants() noexcept {
    if (!(sampleRate > 0.0)) return;
    attackCoefficient_ = dynamics::TimeConstantCoefficient(attack_, sampleRate);
    releaseCoefficient_ = dynamics::TimeConstantCoefficient(release_, sampleRate);
}

void OptoCompressorEffect::SetParameter(const std::string& id, double value) {
    const std::size_t row = FindParameterRow(kRows, id);
    double v = 0.0;
    if (row == kNoParameterRow || !CleanParameterValue(kRows[row], value, v)) return;
    const float f = static_cast<float>(v);
    switch (row) {
    case kThreshold: threshold_ = f; break;
    case kRatio: ratio_ = f; break;
    case kAttack: attack_ = f; UpdateTimeConstants(); break;
    case kRelease: release_ = f; UpdateTimeConstants(); break;
    case kMakeup: makeup_ = f; break;
    case kMix: mix_ = f; break;
    case kSoftClip: softClip_ = f; break;
    // Stored as exactly 0 or 1, so GetParameter returns a clean switch value.
    case kStereoLink: stereoLink_ = v >= 0.5 ? 1.0f : 0.0f; break;
    default: break;
    }
}

double OptoCompressorEffect::GetParameter(const std::string& id) const {
    switch (FindParameterRow(kRows, id)) {
    case kThreshold: return threshold_;
    case kRatio: return ratio_;
    case kAttack: return attack_;
    case kRelease: return release_;
    case kMakeup: return makeup_;
    case kMix: return mix_;
    case kSoftClip: return softClip_;
    case kStereoLink: return stereoLink_;
    default: return 0.0;
    }
}

void OptoCompressorEffect::Process(const float* const* inputs, float* const* outputs, int n) {
    if (inputs == nullptr || outputs == nullptr || n < 1) return;
    const ScopedFlushDenormals flush;
    // Both states feed back into themselves, so a NaN would otherwise stay for good. One bad value
    // on either side clears both sides and the stage.
    if (!Finite(power_[0]) || !Finite(power_[1]) || !Finite(reduction_[0]) || !Finite(reduction_[1])) Reset();
    // In dual mono the link is passed as off, whatever stereoLink_ holds.
    const dynamics::CompressorStage::Settings settings{makeup_, mix_, softClip_, stereoLink_ >= 0.5f && !dualMono_,
                                                       smoothingCoefficient_};
    stage_.Run(inputs, outputs, n, settings, [](float x) { return x * x; },
               [this](int c, float d) {
                   float& power = power_[c];
                   power = dynamics::FlushTinyFloat(power + (d - power) * detectorCoefficient_);
                   const float rms = std::sqrt(power);
                   // The floor avoids the logarithm of zero in silence and meets the curve without
                   // a step, as an rms of 1e-10 is exactly -200 dB.
                   const float level = rms > 1e-10f ? 20.0f * std::log10(rms) : -200.0f;
                   const float target = CompressorEffect::TargetReductionDb(level, threshold_, ratio_, 0.0f);
                   float& red = reduction_[c];
                   // A larger target means more reduction is wanted, which is the attack. On
                   // release the coefficient is scaled by the present reduction: at 10 dB by 0.8,
                   // at 25 dB by 0.5, from 40 dB on by 0.2, so recovery speeds up as it nears
                   // zero.
                   float k = target > red ? attackCoefficient_ : releaseCoefficient_;
                   // The cell lets go more slowly the harder it was driven.
                   if (target < red) k *= std::max(1.0f - 0.02f * red, 0.2f);
                   red = dynamics::FlushTinyFloat(red + k * (target - red));
                   return red;
               });
}

int OptoCompressorEffect::GetEnvelopeSettleSamples() const {
    // With the defaults this is 5 * 300 + 20 = 1520 ms, or 72960 samples at 48 kHz. The cap of
    // 60000 ms is applied before the cast to int.
    const double ms = 5.0 * release_ + attack_;
    return sampleRate > 0.0 && std::isfinite(ms) ? static_cast<int>(std::min(60000.0, ms) * 0.001 * sampleRate) : 0;
}

} // namespace tonewell
