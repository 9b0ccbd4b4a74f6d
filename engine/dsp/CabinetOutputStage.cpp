/*
 * Mixes the saturation change of the low band into the signal, then lowers the gain according to
 * the running input power, with separate states per channel. Prepare clears these states and puts
 * the stored amount back into use, replacing a value given to SetAmountInUse; the two functions
 * for running changes leave the states alone.
 */
#include "engine/dsp/CabinetOutputStage.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "engine/dsp/BiquadCoefficients.h"

namespace tonewell {
namespace {
constexpr double kLevelKnee = 0.0158;               // −18 dB mean power
constexpr double kLevelCap = 0.2504131244088605;    // 12 dB above the knee
} // namespace

void CabinetOutputStage::Prepare(double sampleRate) noexcept {
    const double fs = sampleRate > 0.0 ? sampleRate : 48000.0;
    sampleRate_ = fs;
    // One-pole coefficients with time constants of 50 ms for rising power and 400 ms for falling
    // power.
    rising_ = 1.0 - std::exp(-20.0 / fs);
    falling_ = 1.0 - std::exp(-2.5 / fs);
    smoothing_ = 1.0 - std::exp(-50.0 / fs);
    const double cutoff = std::isfinite(cutoff_) ? std::max(0.0, std::min(cutoff_, fs / 4.0)) : fs / 4.0;
    lowpass_ = 1.0 - std::exp(-2.0 * std::numbers::pi * cutoff / fs);
    low_[0] = low_[1] = level_[0] = level_[1] = 0.0;
    // A NaN amount would turn every output into NaN; treat it as off.
    amountInUse_ = std::isfinite(amount_) ? amount_ : 0.0;
    driveGain_ = std::pow(10.0, 0.9 * amountInUse_);
}

void CabinetOutputStage::RetuneCutoffHz(double hz) noexcept {
    cutoff_ = hz;
    const double fs = sampleRate_;
    const double cutoff = std::isfinite(cutoff_) ? std::max(0.0, std::min(cutoff_, fs / 4.0)) : fs / 4.0;
    lowpass_ = 1.0 - std::exp(-2.0 * std::numbers::pi * cutoff / fs);
}

void CabinetOutputStage::SetAmountInUse(double amount) noexcept {
    amountInUse_ = std::isfinite(amount) ? amount : 0.0;
    driveGain_ = std::pow(10.0, 0.9 * amountInUse_);
}

double CabinetOutputStage::ProcessSample(double x, int channel) noexcept {
    const int ch = channel & 1;
    const double a = amountInUse_;
    // Clearing the states makes the channel start from silence when the amount rises again.
    if (a <= 1e-6) {
        low_[ch] = 0.0;
        level_[ch] = 0.0;
        return x;
    }
    const double xin = std::isfinite(x) ? x : 0.0;
    double& s = low_[ch];
    s = FlushTiny(s + lowpass_ * (xin - s));
    const double g = driveGain_;
    const double e = std::clamp(s * g, -1.5, 1.5);
    // At the limit of 1.5 the cubic reaches 1 with slope 0, so clamping leaves no corner. Dividing
    // by g restores unity gain for small signals, and d holds only the change, close to 0 for
    // quiet lows.
    const double d = (e - (4.0 / 27.0) * e * e * e) / g - s;
    const double y = xin + a * d;

    double& level = level_[ch];
    const double power = xin * xin;
    const double k = power > level ? rising_ : falling_;
    // The cap bounds the reduction: 12 dB over the knee, raised to the power 0.25, gives m ≈ 0.5,
    // about 6 dB at full amount.
    level = std::min(FlushTiny(level + k * (power - level)), kLevelCap);
    const double m = level > kLevelKnee ? std::pow(kLevelKnee / level, 0.25) : 1.0;
    return y * (1.0 - a * (1.0 - m));
}

} // namespace tonewell
