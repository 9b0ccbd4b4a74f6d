/*
 * Runs a stereo signal through two virtual rotors, turning stored settings into targets once per
 * block and those into motion per sample. SetParameter just stores checked numbers in values_;
 * Process reads them at the start of a block, then lets rotor speeds, phases and gains glide
 * towards them. Prepare has to succeed first, since it sizes the delay lines and designs the
 * filters; until then Process copies input to output. Reset, SnapToTargets and snapped_ work
 * together so that the first block after a restart begins at its settings instead of gliding
 * there.
 */
#include "effects/fx/modulation/RotaryEffect.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>

#include "effects/catalogue/EffectRegistry.h"
#include "effects/catalogue/FactoryPresetTable.h"
#include "effects/fx/modulation/TimeEffectSupport.h"
#include "engine/dsp/FastSine.h"
#include "engine/dsp/PassFilterDesign.h"
#include "engine/dsp/ScopedFlushDenormals.h"

namespace tonewell {
namespace {

constexpr const char* kSpeedLabels[] = {"Slow", "Fast", "Brake"};

// Row order has to match the Row enum, because values_, the constructor and the result of
// FindParameterRow share one index. A row added before ramp without its enumerator would make
// kDrive read the ramp.
const ParameterTableRow kRotaryRows[] = {
    {"speed", "Speed", 0, 0, 2, "enum", "Rotor", false, 1, kSpeedLabels, 3},
    {"slowRate", "Slow Speed", 0.8, 0.3, 2, "Hz", "Rotor", false, 0},
    {"fastRate", "Fast Speed", 6.7, 4, 9, "Hz", "Rotor", false, 0},
    {"ramp", "Ramp", 0.5, 0, 1, "amount", "Rotor", false, 0},
    {"drive", "Drive", 0.2, 0, 1, "amount", "Amp", false, 0},
    {"balance", "Horn/Drum", 0, -1, 1, "amount", "Amp", false, 0},
    {"spread", "Mic Spread", 0.8, 0, 1, "amount", "Mics", false, 0},
    {"depth", "Depth", 0.7, 0, 1, "amount", "Mics", false, 0},
    {"level", "Level", 0, -12, 12, "dB", "Output", false, 0},
    {"mix", "Mix", 1, 0, 1, "amount", "Output", false, 0},
};

// Keys are ids of kRotaryRows and the numbers lie within those rows' ranges, such as a level of 3
// within -12 to 12 dB.
const FactoryPresetRecord kPresets[] = {
    {"cabinet-122", "Cabinet 122", {}},
    {"chorale", "Chorale", {{"speed", 0}, {"slowRate", 0.7}, {"depth", 0.8}, {"drive", 0.1}}},
    {"tremolo-rotor", "Tremolo Rotor", {{"speed", 1}, {"depth", 0.8}, {"drive", 0.25}}},
    {"bright-horn", "Bright Horn", {{"speed", 1}, {"balance", 0.4}, {"depth", 0.75}, {"level", 3}}},
    {"dirty-cabinet", "Dirty Cabinet", {{"speed", 1}, {"drive", 0.75}, {"depth", 0.75}}},
    {"slow-ramp", "Slow Ramp", {{"speed", 0}, {"ramp", 1}, {"depth", 0.75}}},
    {"guitar-rotor", "Guitar Rotor", {{"speed", 1}, {"fastRate", 6}, {"balance", 0.25}, {"spread", 0.5}, {"depth", 0.6}}},
};

// Rational approximation of tanh used by the amplifier feed.
inline float RationalTanhNumerator(float s) noexcept {
    // Numerator and denominator track tanh over a limited range, which is why Process clamps s to
    // ±4 first. At s = 4 the quotient is 2052796 / 2054143, about 0.9993; for large s the seventh
    // power on top outgrows the sixth below and the result would climb past 1.
    const float s2 = s * s;
    return s * (135135.0f + s2 * (17325.0f + s2 * (378.0f + s2)));
}
inline float RationalTanhDenominator(float s) noexcept {
    const float s2 = s * s;
    return 135135.0f + s2 * (62370.0f + s2 * (3150.0f + 28.0f * s2));
}

// Flooring also brings negative phases back into range: the drum counts down, and -0.1 becomes
// 0.9.
inline double Wrap(double phase) noexcept { return phase - std::floor(phase); }

} // namespace

RotaryEffect::RotaryEffect() noexcept {
    for (std::size_t i = 0; i < kRowCount; ++i) values_[i] = kRotaryRows[i].defaultValue;
}

std::span<const ParameterTableRow> RotaryEffect::ParameterTable() noexcept { return kRotaryRows; }

std::vector<FactoryPreset> RotaryEffect::FactoryPresets(const std::vector<EffectParameterDescriptor>& parameters) {
    return BuildFactoryPresets(parameters, kPresets);
}

double RotaryEffect::HornTargetHz() const noexcept {
    switch (std::clamp(static_cast<int>(values_[kSpeed]), 0, 2)) {
    case 0: return values_[kSlowRate];
    case 1: return values_[kFastRate];
    default: return 0.0;
    }
}

// The drum turns a little slower than the horn: at the defaults 0.85 · 0.8 = 0.68 Hz on Slow and
// 0.88 · 6.7 = 5.896 Hz on Fast.
double RotaryEffect::DrumTargetHz() const noexcept {
    switch (std::clamp(static_cast<int>(values_[kSpeed]), 0, 2)) {
    case 0: return 0.85 * values_[kSlowRate];
    case 1: return 0.88 * values_[kFastRate];
    default: return 0.0;
    }
}

void RotaryEffect::Prepare(double fs, int maxBlock) {
    if (!(fs > 0.0) || maxBlock <= 0) return;
    sampleRate = fs;
    maxBlockSize = maxBlock;
    // Holds the longest read plus 1 ms and 12 samples. The base of 0.25 ms, the reflection's 0.6
    // ms and twice the horn's 0.15 m at 343 m/s (0.875 ms) make 1.725 ms, so at 48 kHz the ring
    // has 143 samples for a read of about 83. Longer delays below need a larger constant here.
    const int ring = std::max(static_cast<int>(std::ceil(0.0027246355685131194 * fs)) + 8 + 4, 16);
    horn_.Resize(ring);
    drum_.Resize(ring);
    // Process runs each band's section twice; two sections of Q 0.7071 in a row give crossover
    // bands that add up to a flat level. The limit keeps the corner below half the sample rate.
    const double crossover = std::min(800.0, 0.49 * fs);
    lowPass_ = DesignLowPassSection(crossover, 0.7071067811865475, fs);
    highPass_ = DesignHighPassSection(crossover, 0.7071067811865475, fs);
    toneCoefficient_ = static_cast<float>(1.0 - std::exp(-2.0 * std::numbers::pi * std::min(2200.0, 0.49 * fs) / fs));
    baseDelay_ = 2.5e-4 * fs;
    reflectionDelay_ = 6e-4 * fs;
    hornExcursion_ = fs * 0.15 / 343.0;
    drumExcursion_ = fs * 0.05 / 343.0;
    // Time constant of 20 ms for the gains.
    smoothing_ = static_cast<float>(1.0 - std::exp(-50.0 / fs));
    prepared_ = true;
    Reset();
}

void RotaryEffect::UpdateTargets() noexcept {
    const double drive = values_[kDrive];
    const double balance = values_[kBalance];
    const double mix = values_[kMix];
    // Balance turns one rotor down and leaves the other at 1: +0.4 puts the drum at 0.6, and -1
    // silences the horn.
    target_[kHornLevel] = static_cast<float>(std::min(1.0 + balance, 1.0));
    target_[kDrumLevel] = static_cast<float>(std::min(1.0 - balance, 1.0));
    // Drive and depth raise the wet level along with the level control. At the defaults the sum is
    // 1.06 + 1.82 + 0.1 + 0 = 2.98 dB, a gain of about 1.41.
    target_[kWet] = static_cast<float>(
        std::pow(10.0, (drive * (5.4 - 0.5 * drive) + 2.6 * values_[kDepth] + 0.1 + values_[kLevel]) / 20.0) * mix);
    target_[kDry] = static_cast<float>(1.0 - mix);
    // Measured in turns and applied with opposite signs to the two microphones: the default 0.8
    // gives ±0.2, or 144 degrees between them, and 1 puts them on opposite sides.
    target_[kOffset] = static_cast<float>(values_[kSpread] * 0.25);
    target_[kDepthGain] = static_cast<float>(values_[kDepth]);
}

void RotaryEffect::SnapToTargets() noexcept {
    hornHz_ = HornTargetHz();
    drumHz_ = DrumTargetHz();
    UpdateTargets();
    std::copy(std::begin(target_), std::end(target_), std::begin(gain_));
    std::copy(std::begin(target_), std::end(target_), std::begin(fromTarget_));
    fromDrive_ = static_cast<float>(values_[kDrive]);
}

void RotaryEffect::Reset() {
    horn_.Clear();
    drum_.Clear();
    for (int c = 0; c < 2; ++c) {
        low_[c].Reset();
        high_[c].Reset();
        tone_[c] = 0.0f;
    }
    hornPhase_ = 0.0;
    drumPhase_ = 0.37;
    SnapToTargets();
    // Makes the next Process snap once more, so settings changed between Reset and the first block
    // take hold at once.
    snapped_ = false;
    transport_.Forget();
}

void RotaryEffect::SetParameter(const std::string& id, double value) {
    const std::size_t row = FindParameterRow(kRotaryRows, id);
    double clean = 0.0;
    if (row == kNoParameterRow || !CleanParameterValue(kRotaryRows[row], value, clean)) return;
    values_[row] = clean;
}

double RotaryEffect::GetParameter(const std::string& id) const {
    if (id == "hornHz") return hornHz_;
    if (id == "drumHz") return drumHz_;
    const std::size_t row = FindParameterRow(kRotaryRows, id);
    return row == kNoParameterRow ? 0.0 : values_[row];
}

void RotaryEffect::Process(const float* const* inputs, float* const* outputs, int n) {
    if (inputs == nullptr || outputs == nullptr || n <= 0) return;
    if (!prepared_) {
        for (int c = 0; c < 2; ++c)
            if (inputs[c] != nullptr && outputs[c] != nullptr) std::copy(inputs[c], inputs[c] + n, outputs[c]);
        return;
    }
    const ScopedFlushDenormals noDenormals;
    const float* inL = inputs[0] != nullptr ? inputs[0] : inputs[1];
    const float* inR = inputs[1] != nullptr ? inputs[1] : inputs[0];
    float* outL = outputs[0];
    float* outR = outputs[1];
    const double fs = sampleRate;

    UpdateTargets();
    if (!snapped_) {
        SnapToTargets();
        snapped_ = true;
    }
    const double hornTarget = HornTargetHz();
    const double drumTarget = DrumTargetHz();
    // An angle worked out from the position alone is the same each time that position is reached
    // with the same settings. The drum's rate is negative to match its downward count below.
    if (std::int64_t at = 0; transport_.Begin(n, at)) {
        hornHz_ = hornTarget;
        drumHz_ = drumTarget;
        hornPhase_ = TransportFollower::Cycles(0.0, hornTarget / fs, at);
        drumPhase_ = TransportFollower::Cycles(0.37, -drumTarget / fs, at);
    }
    const double ramp = values_[kRamp];
    // Seconds to close 95 percent of the gap, since the -3 below leaves e^-3, about 0.05. With
    // ramp at 0.5 the horn takes 0.8 s to speed up and 1.2 s to slow down, the drum 3.5 s and 4.5
    // s.
    const double tauHorn = std::max(hornHz_ < hornTarget ? ramp * 1.28 + 0.16 : ramp * 1.92 + 0.24, 0.001);
    const double tauDrum = std::max(drumHz_ < drumTarget ? ramp * 5.6 + 0.7 : ramp * 7.2 + 0.9, 0.001);
    const double kHorn = std::exp(-3.0 / (tauHorn * fs));
    const double kDrum = std::exp(-3.0 / (tauDrum * fs));
    const float driveTarget = static_cast<float>(values_[kDrive]);
    const float hornExc = static_cast<float>(hornExcursion_);
    const float drumExc = static_cast<float>(drumExcursion_);
    const float base = static_cast<float>(baseDelay_);
    const float extra = static_cast<float>(reflectionDelay_);

    float lastL = 0.0f, lastR = 0.0f;
    for (int i = 0; i < n; ++i) {
        const float L = timefx::Read(inL, i);
        const float R = timefx::Read(inR, i);
        hornHz_ = hornTarget + (hornHz_ - hornTarget) * kHorn;
        drumHz_ = drumTarget + (drumHz_ - drumTarget) * kDrum;
        hornPhase_ = Wrap(hornPhase_ + hornHz_ / fs);
        drumPhase_ = Wrap(drumPhase_ - drumHz_ / fs);
        // Reaches exactly 1 on the last sample, so the line ends on target_, the value the next
        // block starts from.
        const float t = static_cast<float>(i + 1) / static_cast<float>(n);
        for (std::size_t g = 0; g < kGainCount; ++g)
            gain_[g] += smoothing_ * (fromTarget_[g] + (target_[g] - fromTarget_[g]) * t - gain_[g]);
        const float drive = fromDrive_ + (driveTarget - fromDrive_) * t;
        const bool driven = 6.0f * drive > 0.0f;
        // For quiet signals the driven path has a slope of (3d + 0.5) / (1 + 6d), which is 0.5 for
        // any drive d. That equals the plain mono sum, so the level does not jump when drive
        // reaches zero.
        const float feedGain = 3.0f * drive + 0.5f;
        const float feedNorm = 1.0f + 6.0f * drive;
        const float H = gain_[kOffset];
        const float J = gain_[kDepthGain];

        float m;
        if (driven) {
            const float s = std::clamp(feedGain * (L + R), -4.0f, 4.0f);
            m = RationalTanhNumerator(s) / (feedNorm * RationalTanhDenominator(s));
        } else {
            m = 0.5f * (L + R);
        }
        const double low = low_[1].Process(lowPass_, low_[0].Process(lowPass_, m));
        const double high = high_[1].Process(highPass_, high_[0].Process(highPass_, m));

        float wetMic[2];
        for (int mic = 0; mic < 2; ++mic) {
            const float offset = mic == 0 ? H : -H;
            // The quarter turn makes the sine a cosine: a is 1 when the horn faces the microphone,
            // where the delay is shortest, and -1 when it faces away.
            const float a = FastSine(static_cast<float>(hornPhase_) + offset + 0.25f);
            const float t1 = horn_.ReadCubic(base + J * hornExc * (1.0f - a));
            const float t2 = horn_.ReadCubic(base + extra + J * hornExc * (1.0f + a));
            float& lp = tone_[mic];
            lp += toneCoefficient_ * (t1 - lp);
            if (std::fabs(lp) < 1e-25f) lp = 0.0f;
            const float g = 1.0f - 0.8f * J;
            // Facing the microphone, the direct sound has full gain and treble. Facing away at
            // depth 0.7, the gain falls to 1 - 0.8 · 0.7 = 0.44 and 0.3 of the treble above the
            // tone filter remains. The reflection goes the other way and is strongest when the
            // horn points away.
            const float hornOut = gain_[kHornLevel] * ((g + J * (0.4f * a + 0.4f)) * (lp + (t1 - lp) * (1.0f - J * (0.5f - 0.5f * a))) +
                                                       0.3f * t2 * (g + J * (0.4f - 0.4f * a)));
            const float b = FastSine(static_cast<float>(drumPhase_) + offset + 0.25f);
            const float t3 = drum_.ReadCubic(base + J * drumExc * (1.0f - b));
            // The drum's level swings less than the horn's: at depth 0.7 it moves between 1 and
            // 0.65.
            const float drumOut = t3 * (1.0f - 0.5f * J + 0.25f * J * (1.0f + b)) * gain_[kDrumLevel];
            wetMic[mic] = hornOut + drumOut;
        }
        // Written after both microphones have read, so the two hear the same history.
        horn_.Write(static_cast<float>(high));
        drum_.Write(static_cast<float>(low));
        lastL = L * gain_[kDry] + wetMic[0] * gain_[kWet];
        lastR = R * gain_[kDry] + wetMic[1] * gain_[kWet];
        if (outL != nullptr) outL[i] = timefx::Finite(lastL);
        if (outR != nullptr) outR[i] = timefx::Finite(lastR);
    }
    std::copy(std::begin(target_), std::end(target_), std::begin(fromTarget_));
    fromDrive_ = driveTarget;
    // The raw last values are tested together with the filter memories, because a NaN held in a
    // recursive filter would return in each later sample.
    bool bad = !std::isfinite(lastL) || !std::isfinite(lastR);
    for (int c = 0; c < 2; ++c)
        bad = bad || !std::isfinite(low_[c].s1) || !std::isfinite(low_[c].s2) || !std::isfinite(high_[c].s1) ||
              !std::isfinite(high_[c].s2);
    if (bad) Reset();
}

EffectTypeDescriptor MakeRotaryTypeDescriptor() {
    EffectTypeDescriptor d;
    d.uuid = RotaryEffect::kUuid;
    d.typeIds = {RotaryEffect::kTypeId};
    d.name = "Rotary";
    d.category = "modulation";
    d.description = "Rotating speaker cabinet: horn and drum with real spin-up and slow-down, switch between Slow and "
                    "Fast, two mics for stereo";
    d.parameters = CollectParameterDescriptors(kRotaryRows);
    // Needs d.parameters filled in first.
    d.presets = RotaryEffect::FactoryPresets(d.parameters);
    return d;
}

void RegisterRotaryEffect() {
    const EffectTypeDescriptor d = MakeRotaryTypeDescriptor();
    EffectRegistry::Instance().Register(d.uuid, d, [] { return std::unique_ptr<EffectProcessor>(new RotaryEffect()); });
}

} // namespace tonewell
