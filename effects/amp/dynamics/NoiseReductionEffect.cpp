/*
 * Runs the noise reduction on one or two channels, with one core per channel and one settings
 * struct that both cores read. SetParameter only stores values; at the start of each block
 * ApplyParameters turns them into settings, and the cores then run BeginBlock, their samples and
 * EndBlock. Values that depend on the sample rate are computed in PrepareCores, which also resets
 * the cores. Mono processing advances the first core only, and SetStereoInput copies its state to
 * the second when stereo begins.
 */
#include "effects/amp/dynamics/NoiseReductionEffect.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string_view>

#include "effects/amp/dynamics/DynamicsMath.h"
#include "engine/dsp/ScopedFlushDenormals.h"

namespace tonewell {
namespace {

constexpr const char* kPickupLabels[] = {"Single Coil", "Humbucker", "Active", "Bass"};
constexpr const char* kMainsLabels[] = {"Auto", "50 Hz", "60 Hz"};
constexpr const char* kListenLabels[] = {"Output", "Removed Noise"};

// params_ is indexed both by row number here and by constants such as kHum, so the row order must
// match those constants. The sample rate sits in params_ too, but has no row.
const ParameterTableRow kRows[] = {
    {"pickup", "Pickup", 0, 0, 3, "enum", "Pickup", false, 1, kPickupLabels, 4},
    {"hum", "Hum", 1, 0, 1, "amount", "Hum", false, 0},
    {"mains", "Mains", 0, 0, 2, "enum", "Hum", false, 1, kMainsLabels, 3},
    {"hiss", "Hiss", 0.5, 0, 1, "amount", "Hiss", false, 0},
    {"threshold", "Threshold", 10, 0, 24, "dB", "Hiss", false, 0},
    {"release", "Release", 100, 20, 500, "ms", "Hiss", true, 0},
    {"listen", "Listen", 0, 0, 1, "enum", "Output", true, 1, kListenLabels, 2},
};

} // namespace

std::span<const ParameterTableRow> NoiseReductionEffect::ParameterTable() noexcept { return kRows; }

NoiseReductionEffect::NoiseReductionEffect() { PrepareCores(); }

void NoiseReductionEffect::Prepare(double rate, int maxBlock) {
    // Written as a negation so that NaN is refused too; the previous rate then stays in force.
    if (!(rate > 0.0) || !std::isfinite(rate) || maxBlock <= 0) return;
    params_[kRate] = rate;
    PrepareCores();
}

void NoiseReductionEffect::PrepareCores() noexcept {
    const double fs = params_[kRate];
    NoiseReductionSettings& s = settings_;
    s.sampleRate = fs;
    s.lmsStep = static_cast<float>(6.666666666666667 / fs);
    s.probeLmsStep = static_cast<float>(25.0 / fs);
    s.varianceCoefficient = dynamics::FixedCoefficient(66.66666666666667, fs);
    s.meanCoefficient = dynamics::FixedCoefficient(5.0, fs);
    s.humAmountCoefficient = dynamics::FixedCoefficient(50.0, fs);
    s.fastVarianceCoefficient = dynamics::FixedCoefficient(200.0, fs);
    s.slowVarianceCoefficient = dynamics::FixedCoefficient(20.0, fs);
    s.gainAttackCoefficient = dynamics::FixedCoefficient(500.0, fs);
    s.trackingPeriod = std::max(1, static_cast<int>(0.1 * fs));
    s.autoMainsPeriod = std::max(1, static_cast<int>(0.5 * fs));
    s.warmUpLength = static_cast<int>(0.25 * fs);
    for (NoiseReductionCore& core : cores_) core.Prepare(s);
    // Neither value lies in its parameter's range, so the next ApplyParameters must redo the
    // crossovers and the release coefficient for the new rate.
    cachedPickup_ = -1;
    cachedRelease_ = -1.0;
    Reset();
}

// ResetAll reads the mains setting and pickup row, so both are refreshed first. Clearing primed_
// makes the next block start at the hum target instead of fading towards it.
void NoiseReductionEffect::Reset() {
    settings_.mainsSetting = static_cast<int>(params_[kMains]);
    settings_.pickupRow = std::clamp(static_cast<int>(params_[kPickup]), 0, 3);
    for (NoiseReductionCore& core : cores_) core.ResetAll(settings_);
    primed_ = false;
}

// The second core stands still during mono processing. Copying the first gives it the learned hum
// and floors, so the right channel needn't learn them again; a repeated call with true copies
// nothing.
void NoiseReductionEffect::SetStereoInput(bool stereo) {
    if (stereo && stereoInput_ == 0) cores_[1] = cores_[0];
    stereoInput_ = stereo ? 1 : 0;
}

void NoiseReductionEffect::SetParameter(const std::string& id, double value) {
    const std::size_t row = FindParameterRow(kRows, id);
    double v = 0.0;
    if (row == kNoParameterRow || !CleanParameterValue(kRows[row], value, v)) return;
    params_[row] = v;
}

// Ids outside the table are meters of the first core. The small constants keep the logarithms
// finite: silence reads -200 dB for the hum level, and gains bottom out at -120 dB.
double NoiseReductionEffect::GetParameter(const std::string& id) const {
    const std::size_t row = FindParameterRow(kRows, id);
    if (row != kNoParameterRow) return params_[row];
    const NoiseReductionCore& left = cores_[0];
    const std::string_view key = id;
    if (key == "mainsHz") return left.Fundamental();
    if (key == "humLevelDb") return 10.0 * std::log10(left.MainBank().WeightPower() + 1e-20);
    if (key == "harmonics") return static_cast<double>(left.MainBank().Count());
    if (key == "noiseFloorDb") return 10.0 * std::log10(left.ResidualFloor());
    if (key == "midGainDb") return 20.0 * std::log10(std::max(left.Expander().midGain, 1e-6f));
    if (key == "highGainDb") return 20.0 * std::log10(std::max(left.Expander().highGain, 1e-6f));
    return 0.0;
}

void NoiseReductionEffect::DesignCrossovers(int row) noexcept {
    const NoiseReductionPickupRow& p = NoiseReductionPickup(row);
    const double fs = params_[kRate];
    const double cutoffs[2] = {p.lowCrossoverHz, p.highCrossoverHz};
    for (int pair = 0; pair < 2; ++pair) {
        for (int i = 0; i < 2; ++i) {
            // cos(π/8) and cos(3π/8): the two sections of a fourth-order Butterworth.
            const double d = std::cos(0.39269908169872414 + i * 0.7853981633974483);
            // Keeps the cutoff below half the sample rate: at 8 kHz a 6000 Hz crossover becomes
            // 3920 Hz.
            const double fc = std::clamp(cutoffs[pair], 1.0, 0.49 * fs);
            const double w = 2.0 * std::numbers::pi * fc / fs;
            // d stands for 1/(2Q). Dividing by a0 normalises the section, whose gain at 0 Hz is
            // exactly 1.
            const double a0 = 1.0 + std::sin(w) * d;
            BiquadCoefficients& c = settings_.crossover[2 * pair + i];
            c.b0 = (1.0 - std::cos(w)) / 2.0 / a0;
            c.b1 = (1.0 - std::cos(w)) / a0;
            c.b2 = c.b0;
            c.a1 = -2.0 * std::cos(w) / a0;
            c.a2 = (1.0 - std::sin(w) * d) / a0;
        }
    }
}

void NoiseReductionEffect::ApplyParameters() noexcept {
    NoiseReductionSettings& s = settings_;
    const int pickup = static_cast<int>(params_[kPickup]);
    if (pickup != cachedPickup_) {
        cachedPickup_ = pickup;
        s.pickupRow = std::clamp(pickup, 0, 3);
        DesignCrossovers(s.pickupRow);
        for (NoiseReductionCore& core : cores_) core.RetuneMain(s);
    }
    const int mains = static_cast<int>(params_[kMains]);
    s.mainsSetting = mains;
    for (NoiseReductionCore& core : cores_) core.ApplyMainsSetting(s);
    // The probes don't run under a fixed mains setting, so their state is stale when auto returns.
    // The test needs the old autoMains and must come before its update.
    if (mains == 0 && !s.autoMains) {
        for (NoiseReductionCore& core : cores_) {
            core.ResetProbes();
            core.ClearDetection();
        }
    }
    s.autoMains = mains == 0;

    s.humTarget = static_cast<float>(params_[kHum]);
    s.floorGain = static_cast<float>(std::pow(10.0, -1.5 * params_[kHiss]));
    // The threshold is a power ratio of at least 1 dB.
    const double q = std::max(std::pow(10.0, 0.1 * params_[kThreshold]), 1.2589254);
    s.ratioDoubled = 2.0 * q;
    s.inverseRatio = static_cast<float>(1.0 / q);
    // Chosen so that the gain curve reaches floorGain exactly at 1/q. Hiss 0.5 gives a floorGain
    // of 10^-0.75, about 0.178, and a threshold of 10 dB gives q = 10, so the exponent is 0.75.
    s.exponent = static_cast<float>(-std::log(static_cast<double>(s.floorGain)) / std::log(q));
    s.listen = static_cast<int>(params_[kListen]) == 1;
    if (params_[kRelease] != cachedRelease_) {
        cachedRelease_ = params_[kRelease];
        s.gainReleaseCoefficient = dynamics::TimeConstantCoefficient(cachedRelease_, params_[kRate]);
    }
    if (!primed_) {
        for (NoiseReductionCore& core : cores_) core.smoothedHumAmount = s.humTarget;
        primed_ = true;
    }
    // With hum at 0 the canceller keeps running until the smoothed amount has faded out, which
    // avoids a jump. When it starts again the banks begin afresh, and the amount rises from 0.
    if (!(s.humTarget > 0.0f) && cores_[0].smoothedHumAmount <= 1e-5f) {
        for (NoiseReductionCore& core : cores_) core.smoothedHumAmount = 0.0f;
        s.active = false;
    } else if (!s.active) {
        for (NoiseReductionCore& core : cores_) {
            core.ResetFilters();
            core.ResetProbes();
        }
        s.active = true;
    }
}

void NoiseReductionEffect::Process(const float* const* inputs, float* const* outputs, int n) {
    if (inputs == nullptr || outputs == nullptr || n <= 0) return;
    const float* left = inputs[0] != nullptr ? inputs[0] : inputs[1];
    const float* right = inputs[1] != nullptr ? inputs[1] : left;
    if (left == nullptr) {
        for (int c = 0; c < 2; ++c)
            if (outputs[c] != nullptr) std::fill(outputs[c], outputs[c] + n, 0.0f);
        return;
    }
    const ScopedFlushDenormals flush;
    ApplyParameters();
    cores_[0].BeginBlock(settings_);
    cores_[1].BeginBlock(settings_);
    for (int i = 0; i < n; ++i) {
        // Both inputs are read before either output is written, so processing in place works even
        // when one input buffer feeds both cores.
        const float l = cores_[0].ProcessSample(left[i], settings_);
        const float r = cores_[1].ProcessSample(right[i], settings_);
        if (outputs[0] != nullptr) outputs[0][i] = l;
        if (outputs[1] != nullptr) outputs[1][i] = r;
    }
    cores_[0].EndBlock(n, settings_);
    cores_[1].EndBlock(n, settings_);
}

// Uses the first core only. Null input writes silence and leaves the core's state and the settings
// untouched.
void NoiseReductionEffect::ProcessMono(const float* input, float* output, int n) {
    if (output == nullptr || n <= 0) return;
    if (input == nullptr) {
        std::fill(output, output + n, 0.0f);
        return;
    }
    const ScopedFlushDenormals flush;
    ApplyParameters();
    cores_[0].BeginBlock(settings_);
    for (int i = 0; i < n; ++i) output[i] = cores_[0].ProcessSample(input[i], settings_);
    cores_[0].EndBlock(n, settings_);
}

} // namespace tonewell
