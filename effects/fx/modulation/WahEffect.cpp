/*
 * Sweeps a resonant band-pass filter, driven by the pedal position or by an envelope follower.
 * Either one yields a sweep amount from 0 to 1, which MapSweep turns into frequency, Q and gain on
 * a log2 scale and UpdateCoefficients into filter terms; FilterSample then runs both channels with
 * them. SetParameter only stores: Process works out new targets at the start of a block, moves to
 * them in straight lines from the previous block's, and ends with KeepTargets.
 * UpdateFixedCoefficients has to run before any mapping, as it sets the frequency limits.
 */
#include "effects/fx/modulation/WahEffect.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>

#include "effects/catalogue/EffectRegistry.h"
#include "effects/fx/modulation/TimeEffectSupport.h"
#include "engine/dsp/ScopedFlushDenormals.h"

namespace tonewell {
namespace {

// Indexes values_ and kWahRows alike, so a new parameter goes into the enum and the table at the
// same place.
enum Row : std::size_t {
    kControl, kPosition, kResponse, kAutoEngage, kSensitivity, kAttack, kRelease, kHeelFreq, kToeFreq,
    kTaper, kQ, kToeQScale, kToeGain, kLowEnd, kTreble, kSaturation, kLevel, kMix
};

constexpr const char* kControlLabels[] = {"Pedal", "Auto Wah"};

// The three numbers after each name are default, minimum and maximum. FactoryPresets refers to
// these ids as strings, so a renamed id must change there as well.
const ParameterTableRow kWahRows[WahEffect::kParameterCount] = {
    {"control", "Control", 0, 0, 1, "enum", "Pedal", false, 1, kControlLabels, 2},
    {"position", "Pedal Position", 0.5, 0, 1, "amount", "Pedal", false, 0},
    {"response", "Response", 12, 1, 150, "ms", "Pedal", true, 0},
    {"autoEngage", "Auto-Engage", 0, 0, 1, "toggle", "Pedal", false, 1},
    {"sensitivity", "Sensitivity", 0.25, 0, 1, "amount", "Auto Envelope", true, 0},
    {"attack", "Attack", 5, 1, 100, "ms", "Auto Envelope", true, 0, nullptr, 0, 1},
    {"release", "Release", 80, 10, 1000, "ms", "Auto Envelope", true, 0, nullptr, 0, 1},
    {"heelFreq", "Heel Freq", 440, 100, 1000, "Hz", "Voicing", false, 0},
    {"toeFreq", "Toe Freq", 2000, 400, 5000, "Hz", "Voicing", false, 0},
    {"taper", "Taper", -0.25, -1, 1, "amount", "Voicing", true, 0},
    {"q", "Q", 8, 0.5, 20, "", "Voicing", false, 0},
    {"toeQScale", "Toe Q Scale", 0.25, 0.1, 2, "x", "Voicing", true, 0},
    {"toeGain", "Toe Gain", 0, -12, 12, "dB", "Voicing", true, 0},
    {"lowEnd", "Low End", 0.15, 0, 1, "amount", "Voicing", false, 0},
    {"treble", "Treble", 0, -12, 12, "dB", "Voicing", false, 0},
    {"saturation", "Saturation", 0.2, 0, 1, "amount", "Voicing", true, 0},
    {"level", "Level", 0, -12, 18, "dB", "Output", false, 0},
    {"mix", "Mix", 1, 0, 1, "amount", "Output", false, 0},
};

// Pedal voicings: heelFreq, toeFreq, taper, q, toeQScale, toeGain, lowEnd, treble,
// saturation, level, response.
struct Voicing {
    const char* id;
    const char* name;
    // Read by place in FactoryPresets, so the order must not change. Control, position and the
    // envelope settings are not among them, and mix is given there as 1.
    double values[11];
};
const Voicing kVoicings[] = {
    {"cry-baby-gcb95", "Cry Baby GCB-95", {440, 2000, -0.25, 8, 0.25, 0, 0.15, 0, 0.2, 0, 12}},
    {"vox-v847", "Vox V847", {450, 1600, -0.3, 6, 0.35, 0, 0.2, -1, 0.2, -1, 12}},
    {"vox-brannoc-67", "Vox Brannoc '67", {420, 1700, -0.35, 11, 0.3, 0, 0.3, -1, 0.25, -1, 12}},
    {"veltrane-big-bad-wah", "Veltrane Big Bad Wah", {430, 1700, -0.3, 5.5, 0.4, 0, 0.4, 0, 0.3, 1, 12}},
    {"thomas-organ-cry-baby-68", "Thomas Organ Cry Baby '68", {300, 1450, -0.2, 5, 0.4, 0, 0.3, -2, 0.3, -1, 12}},
    {"cry-baby-535q", "Cry Baby 535Q", {440, 2200, -0.2, 9, 0.3, 0, 0.15, 0, 0.15, 6, 12}},
    {"cry-baby-95q", "Cry Baby 95Q", {390, 2000, -0.2, 7, 0.3, 0, 0.2, 0, 0.15, 3, 12}},
    {"tessaly-ts1d", "Tessaly TS1D", {300, 1450, 0.2, 6, 0.33, 0.5, 0.3, -1, 0.25, 0, 12}},
    {"mwk95", "MWK95 Morwick", {340, 2100, 0, 11, 0.3, 1.5, 0.2, 1, 0.2, 1, 12}},
    {"drevon-dv95", "Drevon DV95", {320, 1700, -0.1, 6, 0.35, 0.5, 0.3, 2, 0.45, 4, 12}},
    {"harlune-hl01", "Harlune Cry Baby From Hell", {295, 1400, -0.15, 10, 0.35, 0, 0.35, 1, 0.3, 6, 12}},
    {"ostrell-os95", "Ostrell OS95", {340, 1600, -0.2, 9, 0.3, 4.5, 0.2, 0, 0.2, 1, 12}},
    {"pembrath-pb45", "Pembrath PB45", {300, 1900, -0.25, 8, 0.25, 0.5, 0.35, -1, 0.25, 0, 12}},
    {"brovik-bv95", "Brovik BV95", {355, 1450, -0.25, 8, 0.25, 2.5, 0.3, -2, 0.2, 0, 12}},
    {"fenwold-fw95", "Fenwold FW95", {340, 1700, -0.2, 6, 0.35, 0.5, 0.25, 0, 0.2, 0, 12}},
    {"amberlo-am95", "Amberlo AM95", {220, 1350, -0.2, 5, 0.4, 0, 0.45, -2, 0.2, 6, 12}},
    {"gristane-gs95", "Gristane GS95", {300, 1450, 0, 5.5, 0.35, 0.5, 0.3, -1.5, 0.25, 0, 12}},
    {"cry-baby-bn95-brannoc", "Cry Baby BN95 Brannoc", {410, 2200, -0.3, 6, 0.35, 0, 0.25, -1.5, 0.25, -1, 12}},
    {"cae-mc404", "CAE MC404", {400, 2050, -0.25, 8, 0.3, 0.5, 0.2, 1, 0.25, 0, 12}},
    {"cry-baby-105q-bass", "Cry Baby 105Q Bass", {180, 1800, -0.2, 5, 0.4, 7.5, 0.6, 0, 0.1, 2, 12}},
    {"morley-power-wah", "Morley Power Wah", {250, 3200, 0.25, 3, 0.7, 0, 0.45, 1, 0.05, 0, 45}},
    {"lorrick-bad-horsie", "Lorrick Bad Horsie", {375, 1900, 0, 8, 0.35, 0, 0.3, 0, 0.15, 0, 35}},
    {"lorrick-bad-horsie-2-contour", "Lorrick Bad Horsie 2 \xC2\xB7 Contour", {400, 2100, 0, 7, 0.45, 1.5, 0.25, 1.5, 0.1, 3, 35}},
    {"halvard-power-wah", "Halvard Power Wah", {450, 1500, 0, 8, 0.4, 0, 0.3, -2, 0.05, 4, 35}},
    {"orvandel-dragon-2", "Orvandel Dragon 2", {300, 2400, 0, 6, 0.45, 0, 0.3, 1.5, 0.05, 3, 35}},
    {"ibanez-weeping-demon", "Ibanez Weeping Demon", {380, 2300, 0, 6, 0.8, 0, 0.7, 0, 0.05, 0, 25}},
    {"fulltone-brannoc-deluxe-tessaly", "Fulltone Brannoc Deluxe \xC2\xB7 Tessaly", {400, 1650, -0.35, 9, 0.3, 0, 0.3, -1, 0.3, 2, 12}},
    {"fulltone-brannoc-deluxe-wacked", "Fulltone Brannoc Deluxe \xC2\xB7 Wacked", {280, 1900, -0.3, 7, 0.35, 0, 0.7, 0, 0.35, 3, 12}},
    {"real-brannoc-rbn3", "Real Brannoc RBN3", {420, 1800, -0.3, 8, 0.3, 0, 0.35, 0, 0.3, 0, 12}},
    {"xotic-xw1", "Xotic XW-1", {400, 1900, -0.3, 9, 0.3, 0, 0.4, 2, 0.25, 2, 12}},
    {"budda-bud-wah", "Budda Bud-Wah", {400, 1700, -0.2, 6, 0.35, 0, 0.35, -3, 0.35, 0, 12}},
    {"colorsound-wah", "Colorsound Wah", {300, 2400, 0, 6, 0.35, 0, 0.65, 0, 0.3, 1, 12}},
    {"maestro-boomerang", "Maestro Boomerang", {350, 1500, -0.5, 5, 0.4, 0, 0.4, -2, 0.25, 0, 12}},
    {"mission-rewah-pro", "Mission ReWah Pro", {330, 2500, -0.1, 7, 0.35, 0, 0.5, 1, 0.05, 0, 12}},
};

// Turns decibels into a power of two: log2(10) / 20, so 6.02 dB becomes about 1 and 12 dB about
// 1.99.
constexpr double kLog2Of10Over20 = 0.1660964047443681;

} // namespace

WahEffect::WahEffect() noexcept {
    for (std::size_t i = 0; i < kParameterCount; ++i) values_[i] = kWahRows[i].defaultValue;
    // Sets the frequency limits that the mapping inside Reset clamps to, so the two calls cannot
    // be swapped.
    UpdateFixedCoefficients();
    Reset();
}

std::span<const ParameterTableRow> WahEffect::ParameterTable() noexcept { return kWahRows; }

// An unknown id gives kParameterCount, one past the last row, which callers must test before
// indexing values_.
std::size_t WahEffect::ParameterIndex(std::string_view id) noexcept {
    const std::size_t row = FindParameterRow(kWahRows, id);
    return row == kNoParameterRow ? kParameterCount : row;
}

std::vector<FactoryPreset> WahEffect::FactoryPresets() {
    std::vector<FactoryPreset> out;
    // True for the first voicing alone, so putting another one at the top of kVoicings moves the
    // flag to it.
    bool first = true;
    for (const Voicing& v : kVoicings) {
        const double* x = v.values;
        out.push_back(timefx::MakeListedFactoryPreset(
            v.id, v.name, first,
            {{"heelFreq", x[0]}, {"toeFreq", x[1]}, {"taper", x[2]}, {"q", x[3]}, {"toeQScale", x[4]},
             {"toeGain", x[5]}, {"lowEnd", x[6]}, {"treble", x[7]}, {"saturation", x[8]}, {"level", x[9]},
             {"response", x[10]}, {"mix", 1}}));
        first = false;
    }
    return out;
}

void WahEffect::UpdateFixedCoefficients() noexcept {
    const double fs = sampleRate;
    // Time constants of 10 ms for level, mix, low end and treble, and 25 ms for the fade of
    // auto-engage.
    smoothing_ = static_cast<float>(1.0 - std::exp(-100.0 / fs));
    engageSmoothing_ = static_cast<float>(1.0 - std::exp(-40.0 / fs));
    // Corners at 300 Hz for the low end and 2500 Hz for the treble split. The limit of 0.45 * fs
    // keeps the tangent away from its pole at half the sample rate when the rate is low.
    const double gl = std::tan(std::numbers::pi * std::min(0.45 * fs, 300.0) / fs);
    const double gt = std::tan(std::numbers::pi * std::min(0.45 * fs, 2500.0) / fs);
    // g / (1 + g) is a one-pole step with its feedback solved within the sample; FilterSample uses
    // it once for the output and doubled for the state.
    lowCoefficient_ = static_cast<float>(gl / (1.0 + gl));
    trebleCoefficient_ = static_cast<float>(gt / (1.0 + gt));
    frequencyFloor_ = std::log2(20.0);
    // Kept at or above the floor, because std::clamp needs its lower bound not to exceed the upper
    // one.
    frequencyCeiling_ = std::log2(std::max(0.45 * fs, 20.0));
}

// Works in log2 units throughout, so equal steps of h are equal musical intervals. With a heel of
// 440 Hz and a toe of 2000 Hz, h = 0.5 gives their geometric mean, about 938 Hz. Q 8 with a toe
// scale of 0.25 runs from 2^3 at the heel to 2^1 at the toe.
void WahEffect::MapSweep(const SweepVoicing& v, double h, double& frequency, double& q, double& gain) const noexcept {
    frequency = std::clamp(v.heel + h * v.span, frequencyFloor_, frequencyCeiling_);
    q = v.q + h * v.qScale;
    // Without toe gain the peak is 2 * sqrt(Q): Q 8 gives 2^2.5, about 5.7, and Q 2 gives 2^1.5,
    // about 2.8. A narrower band is therefore made louder.
    gain = h * v.gain + 0.5 * q + 1.0;
}

// Fills voicing_ and all targets from the stored parameters without touching the current values,
// so whoever calls it decides whether to glide (Process) or to jump (Reset).
void WahEffect::UpdateSweepMapping() noexcept {
    const double fs = sampleRate;
    voicing_.heel = std::log2(values_[kHeelFreq]);
    voicing_.span = std::log2(values_[kToeFreq]) - voicing_.heel;
    voicing_.q = std::log2(values_[kQ]);
    voicing_.qScale = std::log2(values_[kToeQScale]);
    voicing_.gain = values_[kToeGain] * kLog2Of10Over20;
    // Sensitivity 0 to 1 becomes a gain of 1 to 100; the default of 0.25 gives about 3.16.
    voicing_.envelopeGain = std::pow(10.0, 2.0 * values_[kSensitivity]);
    // Exponents from 1/3 to 3 bend the travel but leave both ends in place. Taper -0.25 gives
    // about 1.316, so position 0.5 becomes h = 0.40, which with 440 and 2000 Hz lands near 808 Hz.
    voicing_.taperExponent = std::pow(3.0, -values_[kTaper]);
    voicing_.position = std::clamp(values_[kPosition], 0.0, 1.0);
    const double h = std::pow(voicing_.position, voicing_.taperExponent);
    MapSweep(voicing_, h, targetFrequency_, targetQ_, targetGain_);
    levelTarget_ = static_cast<float>(std::pow(10.0, values_[kLevel] / 20.0));
    mixTarget_ = static_cast<float>(values_[kMix]);
    lowEndTarget_ = static_cast<float>(values_[kLowEnd]);
    trebleTarget_ = static_cast<float>(std::pow(10.0, values_[kTreble] / 20.0));
    saturationTarget_ = static_cast<float>(2.0 * values_[kSaturation]);
    // The minimum of 0.01 ms guards the division. At 48 kHz an attack of 5 ms is 240 samples, a
    // step of about 0.0042 per sample.
    attack_ = static_cast<float>(1.0 - std::exp(-1.0 / (std::max(values_[kAttack], 0.01) * 0.001 * fs)));
    release_ = static_cast<float>(1.0 - std::exp(-1.0 / (std::max(values_[kRelease], 0.01) * 0.001 * fs)));
}

// Leaves the log2 scale; k_ is 1 / Q, hence the minus sign. It costs a tangent and three powers of
// two, which is why Process skips it while the pedal rests.
void WahEffect::UpdateCoefficients() noexcept {
    g_ = static_cast<float>(std::tan(std::numbers::pi * std::exp2(currentFrequency_) / sampleRate));
    k_ = static_cast<float>(std::exp2(-currentQ_));
    peak_ = static_cast<float>(std::exp2(currentGain_));
}

// Makes this block's targets the next block's starting points. A value that Process interpolates
// needs its copy here, or each block would start again from an old value.
void WahEffect::KeepTargets() noexcept {
    fromFrequency_ = targetFrequency_;
    fromQ_ = targetQ_;
    fromGain_ = targetGain_;
    fromLevel_ = levelTarget_;
    fromMix_ = mixTarget_;
    fromLowEnd_ = lowEndTarget_;
    fromTreble_ = trebleTarget_;
    fromSaturation_ = saturationTarget_;
    fromVoicing_ = voicing_;
    fromAttack_ = attack_;
    fromRelease_ = release_;
}

// Tests the stored position, not the smoothed sweep, so the wait at the heel begins while the
// filter may still be gliding there.
bool WahEffect::AtHeel() const noexcept {
    return values_[kAutoEngage] >= 0.5 && values_[kControl] < 0.5 && values_[kPosition] <= 0.04;
}

// Turns to 0 (dry) only after 0.4 s at the heel, 19200 samples at 48 kHz. Process updates
// heelCount_ first, so the answer holds for the block at hand.
float WahEffect::EngageTarget() const noexcept {
    const int rest = static_cast<int>(0.4 * sampleRate);
    return AtHeel() && heelCount_ >= rest ? 0.0f : 1.0f;
}

void WahEffect::Prepare(double fs, int maxBlock) {
    if (!(fs > 0.0) || maxBlock <= 0) return;
    sampleRate = fs;
    maxBlockSize = maxBlock;
    UpdateFixedCoefficients();
    prepared_ = true;
    // Needed after a change of rate, since the filter terms, attack and release all depend on it.
    Reset();
}

void WahEffect::Reset() {
    for (ChannelState& c : channels_) c = ChannelState{};
    envelope_ = 0.0f;
    sweep_ = 0.0f;
    // Goes first, because the values copied below are the targets it computes.
    UpdateSweepMapping();
    currentFrequency_ = targetFrequency_;
    currentQ_ = targetQ_;
    currentGain_ = targetGain_;
    moving_ = false;
    UpdateCoefficients();
    level_ = levelTarget_;
    mix_ = mixTarget_;
    lowEnd_ = lowEndTarget_;
    treble_ = trebleTarget_;
    saturation_ = saturationTarget_;
    // Start and target now coincide, so the next block has no leftover line to follow.
    KeepTargets();
    // A pedal already at the heel starts out dry, with the wait counted as served, instead of
    // sounding for 0.4 s first.
    if (AtHeel()) {
        heelCount_ = static_cast<int>(0.4 * sampleRate);
        engaged_ = 0.0f;
    } else {
        heelCount_ = 0;
        engaged_ = 1.0f;
    }
}

void WahEffect::SetParameter(const std::string& id, double value) {
    const std::size_t row = ParameterIndex(id);
    double clean = 0.0;
    if (row == kParameterCount || !CleanParameterValue(kWahRows[row], value, clean)) return;
    values_[row] = clean;
}

// Frequency and Q are held as log2, hence the powers of two. "envelope" answers with the sweep
// after sensitivity, capped at 1, not with the follower's raw level.
double WahEffect::GetParameter(const std::string& id) const {
    if (id == "currentFrequency") return std::exp2(currentFrequency_);
    if (id == "currentQ") return std::exp2(currentQ_);
    if (id == "engaged") return engaged_;
    if (id == "envelope") return sweep_;
    const std::size_t row = ParameterIndex(id);
    return row == kParameterCount ? 0.0 : values_[row];
}

// One sample of a state-variable filter, plus a low-end path and a treble shelf. Each result is
// computed from the old state before that state is advanced, so the statements cannot be reordered
// freely.
float WahEffect::FilterSample(ChannelState& s, float x, float w) noexcept {
    // Saturation adds damping as the band gets louder, judged by the previous sample's bp so that
    // no equation has to be solved. With saturation_ 0.4 and bp 1 the damping grows by 1.4, taking
    // Q 8 to about 5.7. The cap of 16 limits the factor to 33 at full saturation.
    const float den = 1.0f + g_ * (g_ + k_ * (1.0f + saturation_ * std::min(s.bp * s.bp, 16.0f)));
    const float q1 = (s.s1 + g_ * (x - s.s2)) / den;
    const float q2 = s.s2 + g_ * q1;
    // Trapezoidal integration: the new state is twice the value just found, less the old state.
    s.s1 = 2.0f * q1 - s.s1;
    s.s2 = 2.0f * q2 - s.s2;
    if (std::fabs(s.s1) < 1e-25f) s.s1 = 0.0f;
    if (std::fabs(s.s2) < 1e-25f) s.s2 = 0.0f;
    // k_ * q1 has unity gain at the centre frequency while nothing saturates, so peak_ is the gain
    // there. The extra damping is left out here, which is what makes loud peaks come out lower.
    s.bp = peak_ * k_ * q1;
    const float lowOut = s.low + lowCoefficient_ * (x - s.low);
    s.low += 2.0f * lowCoefficient_ * (x - s.low);
    if (std::fabs(s.low) < 1e-25f) s.low = 0.0f;
    // The low end comes from the input, not from the band-pass, so it puts back bass that the
    // filter takes away.
    const float r = s.bp + lowEnd_ * lowOut;
    const float lp = s.treble + trebleCoefficient_ * (r - s.treble);
    s.treble += 2.0f * trebleCoefficient_ * (r - s.treble);
    if (std::fabs(s.treble) < 1e-25f) s.treble = 0.0f;
    // treble_ scales only the part above the split. At 0 dB it is 1 and y equals r.
    const float y = lp + (r - lp) * treble_;
    // w = 0 returns the input and w = 1 the wet signal alone; level_ acts on the wet part only.
    return x + w * (level_ * y - x);
}

void WahEffect::Process(const float* const* inputs, float* const* outputs, int n) {
    // Before Prepare, or without buffers, the outputs are left as they are.
    if (inputs == nullptr || outputs == nullptr || n <= 0 || !prepared_) return;
    const ScopedFlushDenormals noDenormals;
    const float* inL = inputs[0];
    const float* inR = inputs[1] != nullptr ? inputs[1] : inputs[0];

    UpdateSweepMapping();
    const int rest = static_cast<int>(0.4 * sampleRate);
    // Leaving the heel clears the count at once, so the wah returns in this very block. At the
    // heel it grows by whole blocks and stops at `rest`, so it cannot overflow however long the
    // pedal stays there.
    if (!AtHeel()) heelCount_ = 0;
    else if (heelCount_ < rest) heelCount_ = std::min(rest, heelCount_ + n);
    // The share of the remaining distance kept per sample. A response of 12 ms at 48 kHz is 576
    // samples and gives about 0.9983.
    const double r = std::exp(-1.0 / (std::max(values_[kResponse], 0.01) * 0.001 * sampleRate));
    const float engageTarget = EngageTarget();
    const bool automatic = values_[kControl] >= 0.5;
    const bool targetsMoved = fromFrequency_ != targetFrequency_ || fromQ_ != targetQ_ || fromGain_ != targetGain_;
    // Pedal mode recomputes the filter only while something is under way. Auto mode clears the
    // flag; on the way back to pedal mode the distance from the targets sets it again, so the
    // sweep glides from where the envelope left it.
    moving_ = !automatic && (moving_ || targetsMoved || std::fabs(currentFrequency_ - targetFrequency_) > 1e-4 ||
                             std::fabs(currentQ_ - targetQ_) > 1e-4 || std::fabs(currentGain_ - targetGain_) > 1e-4);
    // A one-pole alone only creeps up on its target; the snap lets it arrive exactly.
    const auto step = [](float& v, float target, float k) {
        v += k * (target - v);
        if (std::fabs(target - v) < 1e-6f) v = target;
    };
    const auto along = [](auto from, auto to, float t) { return from + (to - from) * t; };

    for (int i = 0; i < n; ++i) {
        // Runs from 1/n to 1, so the last sample stands on the new target, where the next block
        // begins.
        const float t = static_cast<float>(i + 1) / static_cast<float>(n);
        const double frequencyNow = along(fromFrequency_, targetFrequency_, t);
        const double qNow = along(fromQ_, targetQ_, t);
        const double gainNow = along(fromGain_, targetGain_, t);
        // Saturation follows the straight line alone, without the one-pole that level, mix, low
        // end and treble get below.
        saturation_ = along(fromSaturation_, saturationTarget_, t);
        // Both channels are read before either output is written, so an output may share a buffer
        // with an input.
        const float xL = timefx::Read(inL, i);
        const float xR = timefx::Read(inR, i);
        if (automatic) {
            // The voicing moves in a straight line across the block as the manual targets do.
            SweepVoicing v;
            v.heel = along(fromVoicing_.heel, voicing_.heel, t);
            v.span = along(fromVoicing_.span, voicing_.span, t);
            v.q = along(fromVoicing_.q, voicing_.q, t);
            v.qScale = along(fromVoicing_.qScale, voicing_.qScale, t);
            v.gain = along(fromVoicing_.gain, voicing_.gain, t);
            const double envelopeGain = along(fromVoicing_.envelopeGain, voicing_.envelopeGain, t);
            const double taperExponent = along(fromVoicing_.taperExponent, voicing_.taperExponent, t);
            const double position = along(fromVoicing_.position, voicing_.position, t);
            // The louder channel drives the one envelope, so both sides sweep together.
            const float e = std::max(std::fabs(xL), std::fabs(xR));
            envelope_ += (e - envelope_) * (envelope_ < e ? along(fromAttack_, attack_, t) : along(fromRelease_, release_, t));
            sweep_ = std::min(static_cast<float>(envelope_ * envelopeGain), 1.0f);
            // The pedal position is the resting point and the envelope covers the rest of the
            // travel. At the default settings an envelope of 0.1 gives a sweep of 0.316, a
            // position of 0.658 and h of about 0.58.
            const double h = std::pow(std::clamp(position + sweep_ * (1.0 - position), 0.0, 1.0), taperExponent);
            MapSweep(v, h, currentFrequency_, currentQ_, currentGain_);
            UpdateCoefficients();
        } else if (moving_) {
            // The one-pole chases the moving line rather than the final target, so a pedal updated
            // once per block gives no kink at the block's start.
            currentFrequency_ = frequencyNow + (currentFrequency_ - frequencyNow) * r;
            currentQ_ = qNow + (currentQ_ - qNow) * r;
            currentGain_ = gainNow + (currentGain_ - gainNow) * r;
            // Checked on the last sample only, because the line reaches the target there; stopping
            // earlier would cut off the rest of the line.
            if (i + 1 == n && std::fabs(currentFrequency_ - targetFrequency_) < 1e-4 &&
                std::fabs(currentQ_ - targetQ_) < 1e-4 && std::fabs(currentGain_ - targetGain_) < 1e-4) {
                currentFrequency_ = targetFrequency_;
                currentQ_ = targetQ_;
                currentGain_ = targetGain_;
                moving_ = false;
            }
            UpdateCoefficients();
        }
        step(level_, along(fromLevel_, levelTarget_, t), smoothing_);
        step(mix_, along(fromMix_, mixTarget_, t), smoothing_);
        step(lowEnd_, along(fromLowEnd_, lowEndTarget_, t), smoothing_);
        step(treble_, along(fromTreble_, trebleTarget_, t), smoothing_);
        // Takes no straight line: its target is 0 or 1, and the 25 ms one-pole is the whole fade.
        step(engaged_, engageTarget, engageSmoothing_);
        const float w = mix_ * engaged_;
        // The filters run even when w is 0, so their states are up to date when the wah fades back
        // in.
        const float yL = FilterSample(channels_[0], xL, w);
        const float yR = FilterSample(channels_[1], xR, w);
        if (outputs[0] != nullptr) outputs[0][i] = timefx::Finite(yL);
        if (outputs[1] != nullptr) outputs[1][i] = timefx::Finite(yR);
    }
    KeepTargets();
    // Bad values would circulate for good in the feedback, so a channel holding one starts afresh;
    // the other keeps its state.
    for (ChannelState& c : channels_)
        if (!std::isfinite(c.s1) || !std::isfinite(c.s2) || !std::isfinite(c.bp) || !std::isfinite(c.low) ||
            !std::isfinite(c.treble))
            c = ChannelState{};
    // The envelope is computed from its own last value and would stay bad as well. The sweep goes
    // to the pedal targets, and the coefficients are rebuilt because they may hold the same bad
    // numbers.
    if (!std::isfinite(envelope_) || !std::isfinite(currentFrequency_)) {
        currentFrequency_ = targetFrequency_;
        currentQ_ = targetQ_;
        currentGain_ = targetGain_;
        envelope_ = 0.0f;
        UpdateCoefficients();
    }
}

EffectTypeDescriptor MakeWahTypeDescriptor() {
    EffectTypeDescriptor d;
    d.uuid = WahEffect::kUuid;
    // The type was stored as "auto_wah" and under an older UUID; the catalogue's two
    // spellings of that UUID both stay readable.
    d.typeIds = {WahEffect::kTypeId, "auto_wah", "b06c6d84-01b3-4d0a-ad98-04eecb64438e",
                 "b06c6d84-01b3-4d0a-ad98-40eecb64438e"};
    d.name = "Wah";
    d.category = "modulation";
    d.description = "Wah swept by a pedal or by your playing. Map Pedal Position to an expression pedal or MIDI CC, or "
                    "set Control to Auto Wah to let your playing sweep it; factory presets voice classic and boutique "
                    "wahs.";
    d.parameters = CollectParameterDescriptors(kWahRows);
    d.presets = WahEffect::FactoryPresets();
    return d;
}

void RegisterWahEffect() {
    // Registered under the present UUID; the older names travel inside d.typeIds.
    const EffectTypeDescriptor d = MakeWahTypeDescriptor();
    EffectRegistry::Instance().Register(d.uuid, d, [] { return std::unique_ptr<EffectProcessor>(new WahEffect()); });
}

} // namespace tonewell
