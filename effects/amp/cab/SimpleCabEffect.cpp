/*
 * Runs the simple cabinet on two channels, sample by sample, and holds its parameters and factory
 * presets. A sample passes the speaker stage and the cabinet sections, enters a ring per channel,
 * and is read back by two microphones, each with a direct and a reflected path; their blend is
 * then mixed with the dry input. A parameter change recomputes the whole design as targets, and
 * processing glides from the current values to them. Both channels share one write position and
 * one ramp counter, which advance once per sample. Preparing rebuilds the rings and ends with a
 * reset, so playback starts on the targets without a glide.
 */
#include "effects/amp/cab/SimpleCabEffect.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <utility>

#include "effects/catalogue/FactoryPresetBuilder.h"
#include "engine/dsp/ScopedFlushDenormals.h"

namespace tonewell {
namespace {

// These are indices into both kRows and params_, so the order has to match the table row for row.
// Inserting a parameter in only one of them would make every later setting read its neighbour's
// value.
enum Row : std::size_t {
    kCabinet,
    kSize,
    kBass,
    kMids,
    kPresence,
    kBrightness,
    kMicType,
    kMicPosition,
    kMicDistance,
    kSpeakerDrive,
    kOutputGain,
    kAutoLevel,
    kMic2Blend,
    kMic2Type,
    kMic2Position,
    kMic2Distance,
    kMic2Polarity,
    kSpread,
    kMix,
};

// The parameter value is the index of the label and also the row in the cabinet voicing table, so
// both lists need the same order. The microphone labels follow the same rule.
constexpr const char* kCabinetLabels[] = {"4x12 Closed", "1x12 Open", "2x12 Open", "2x12 Closed", "4x10 Open"};
constexpr const char* kMicLabels[] = {"Dynamic", "Ribbon", "Condenser"};

// The first number of each row is the default and agrees with SimpleCabSettings. The design
// measures its reference level at those struct defaults, so an untouched effect gets exactly 0 dB
// of level correction; changing a default in one place only would break that.
const ParameterTableRow kRows[SimpleCabEffect::kParameterCount] = {
    {"cabinet", "Cabinet", 0, 0, 4, "enum", "Cabinet", false, 1, kCabinetLabels, 5},
    {"size", "Size", 0.5, 0, 1, "amount", "Cabinet", false, 0},
    {"bass", "Bass", 0.5, 0, 1, "amount", "Cabinet", false, 0},
    {"mids", "Mids", 0.5, 0, 1, "amount", "Cabinet", false, 0},
    {"presence", "Presence", 0.5, 0, 1, "amount", "Cabinet", false, 0},
    {"brightness", "Brightness", 0.5, 0, 1, "amount", "Cabinet", false, 0},
    {"micType", "Mic", 0, 0, 2, "enum", "Mic", false, 1, kMicLabels, 3},
    {"micPosition", "Position", 0.5, 0, 1, "amount", "Mic", false, 0},
    {"micDistance", "Distance", 0, 0, 1, "amount", "Mic", false, 0},
    {"speakerDrive", "Speaker Drive", 0, 0, 1, "amount", "Speaker", false, 0},
    {"outputGain", "Output", 0, -24, 24, "dB", "Level", false, 0},
    {"autoLevel", "Auto Level", 0, 0, 1, "toggle", "Level", false, 1},
    {"mic2Blend", "Mic Blend", 0, 0, 1, "blend", "Mic 2", true, 0},
    {"mic2Type", "Mic 2", 1, 0, 2, "enum", "Mic 2", true, 1, kMicLabels, 3},
    {"mic2Position", "Mic 2 Position", 0.5, 0, 1, "amount", "Mic 2", true, 0},
    {"mic2Distance", "Mic 2 Distance", 0, 0, 1, "amount", "Mic 2", true, 0},
    {"mic2Polarity", "Mic 2 Invert", 0, 0, 1, "toggle", "Mic 2", true, 1},
    {"spread", "Stereo Spread", 0, 0, 1, "amount", "Stereo", true, 0},
    {"mix", "Mix", 1, 0, 1, "amount", "Level", true, 0},
};

// The values are pairs of parameter id and value, and an entry names only the parameters it sets
// itself.
struct PresetEntry {
    const char* id;
    const char* name;
    std::vector<std::pair<std::string, double>> values;
};

// The list is built on the first call and kept for the life of the program. Its order matters,
// because FactoryPresets marks the entry at the front as the first one.
const std::vector<PresetEntry>& PresetEntries() {
    static const std::vector<PresetEntry> entries = {
        {"closed-4x12", "Closed 4x12", {}},
        {"open-1x12-combo", "Open 1x12 Combo", {{"cabinet", 1}, {"micPosition", 0.35}}},
        {"ribbon-2x12", "Ribbon 2x12", {{"cabinet", 2}, {"micType", 1}, {"micPosition", 0.45}}},
        {"dual-mic-4x12", "Dual Mic 4x12", {{"mic2Blend", 0.35}, {"mic2Type", 1}, {"mic2Position", 0.6}, {"mic2Distance", 0.15}}},
        {"tweed-4x10-room", "Tweed 4x10 Room", {{"cabinet", 4}, {"micType", 2}, {"micDistance", 0.6}}},
        {"wide-2x12", "Wide 2x12", {{"cabinet", 3}, {"spread", 0.7}}},
        {"cranked-4x12", "Cranked 4x12", {{"speakerDrive", 0.6}, {"autoLevel", 1}}},
        {"deluxe-1x12", "Deluxe 1x12",
         {{"cabinet", 1}, {"size", 1}, {"bass", 0.53}, {"mids", 0}, {"presence", 0.47}, {"brightness", 0},
          {"micType", 2}, {"micPosition", 0.58}, {"micDistance", 0.34}, {"autoLevel", 1}}},
        {"ac30-2x12-blue", "AC30 2x12 Blue",
         {{"cabinet", 2}, {"size", 0.59}, {"bass", 0}, {"mids", 0.48}, {"presence", 0.28}, {"brightness", 0.2},
          {"micType", 2}, {"micPosition", 0.52}, {"autoLevel", 1}}},
        {"twin-2x12", "Twin 2x12",
         {{"cabinet", 2}, {"size", 0.38}, {"bass", 0}, {"mids", 0.66}, {"presence", 0.73}, {"brightness", 1},
          {"micPosition", 0.75}, {"micDistance", 0.16}, {"autoLevel", 1}, {"mic2Blend", 0.23}, {"mic2Type", 0},
          {"mic2Position", 0.58}}},
        {"jc-120-2x12", "JC-120 2x12",
         {{"cabinet", 2}, {"size", 0.7}, {"bass", 0.53}, {"mids", 0.7}, {"presence", 0}, {"brightness", 0},
          {"micPosition", 0.28}, {"autoLevel", 1}}},
        {"dc30-2x12", "DC30 2x12",
         {{"cabinet", 2}, {"size", 0.64}, {"bass", 0}, {"mids", 0.72}, {"presence", 0}, {"brightness", 0.19},
          {"micType", 2}, {"micPosition", 0.58}, {"autoLevel", 1}}},
        {"vintage-15-inch", "Vintage 15-inch",
         {{"cabinet", 2}, {"size", 0.22}, {"bass", 0}, {"mids", 0.34}, {"presence", 0.59}, {"brightness", 0.66},
          {"micType", 2}, {"micPosition", 0.95}, {"autoLevel", 1}}},
        {"closed-2x12-v30", "Closed 2x12 V30",
         {{"cabinet", 3}, {"size", 0.22}, {"bass", 0.8}, {"mids", 1}, {"presence", 0.94}, {"brightness", 0.39},
          {"micType", 1}, {"micPosition", 0.53}, {"micDistance", 0.11}, {"autoLevel", 1}, {"mic2Blend", 0.49},
          {"mic2Type", 0}, {"mic2Position", 0}}},
        {"closed-2x12-evm12l", "Closed 2x12 EVM12L",
         {{"cabinet", 3}, {"size", 0.23}, {"bass", 0.09}, {"mids", 0.63}, {"presence", 0.56}, {"brightness", 0.53},
          {"micType", 2}, {"micPosition", 0.94}, {"autoLevel", 1}}},
        {"super-reverb-4x10", "Super Reverb 4x10",
         {{"cabinet", 4}, {"size", 1}, {"bass", 0}, {"mids", 0.77}, {"presence", 0.19}, {"brightness", 0},
          {"micType", 2}, {"micPosition", 0.75}, {"autoLevel", 1}}},
        {"recto-4x12-v30", "Recto 4x12 V30",
         {{"size", 0.33}, {"bass", 0.23}, {"mids", 0.53}, {"presence", 0.41}, {"brightness", 0.42}, {"micType", 2},
          {"micPosition", 0.41}, {"autoLevel", 1}}},
        {"1960-4x12-v30", "1960 4x12 V30",
         {{"size", 0.53}, {"bass", 0.88}, {"mids", 0.78}, {"micType", 2}, {"micPosition", 0}, {"autoLevel", 1}}},
        {"1960-4x12-greenback", "1960 4x12 Greenback",
         {{"size", 0.11}, {"bass", 0.28}, {"mids", 0.34}, {"presence", 0.16}, {"brightness", 0.34},
          {"micPosition", 0.28}, {"autoLevel", 1}}},
        {"1960-4x12-g12t-75", "1960 4x12 G12T-75",
         {{"size", 0.36}, {"bass", 0.14}, {"mids", 0.3}, {"presence", 0.78}, {"brightness", 1}, {"micType", 1},
          {"micPosition", 0}, {"autoLevel", 1}}},
        {"ppc412-v30", "PPC412 V30",
         {{"size", 0.36}, {"bass", 0.34}, {"mids", 0.61}, {"presence", 0}, {"brightness", 0.42}, {"micType", 2},
          {"micPosition", 0.59}, {"autoLevel", 1}}},
        {"xxl-4x12-v30", "XXL 4x12 V30",
         {{"size", 0.06}, {"bass", 0}, {"mids", 0.52}, {"presence", 0.22}, {"brightness", 0.38}, {"micPosition", 0.42},
          {"autoLevel", 1}}},
        {"fane-4x12", "Fane 4x12",
         {{"size", 0.34}, {"bass", 0}, {"mids", 0.69}, {"presence", 0.91}, {"brightness", 0.47}, {"micType", 1},
          {"micPosition", 0.28}, {"autoLevel", 1}}},
        {"legacy-4x12-v30", "Legacy 4x12 V30",
         {{"size", 0.55}, {"bass", 0.08}, {"mids", 0.3}, {"presence", 0.39}, {"brightness", 0.06}, {"micType", 2},
          {"autoLevel", 1}}},
        {"alnico-cream-4x12", "Alnico Cream 4x12",
         {{"size", 1}, {"bass", 0}, {"mids", 0.72}, {"presence", 0}, {"brightness", 0.59}, {"micType", 2},
          {"micPosition", 0.63}, {"autoLevel", 1}}},
        {"boutique-4x12", "Boutique 4x12",
         {{"size", 0.41}, {"bass", 0.83}, {"mids", 0.83}, {"presence", 0.61}, {"brightness", 0.42},
          {"micPosition", 0.36}, {"autoLevel", 1}}},
        {"svt-8x10-bass", "SVT 8x10 Bass",
         {{"size", 1}, {"bass", 0.86}, {"mids", 0}, {"presence", 0.69}, {"brightness", 0.67}, {"micPosition", 0},
          {"autoLevel", 1}}},
    };
    return entries;
}

// Reads between two stored samples by linear interpolation: a delay of 3.25 gives 0.75 of the
// sample 3 back and 0.25 of the one 4 back. The delay must not be negative, and the ring length
// must be a power of two, so that the unsigned subtraction wraps correctly under the mask. With
// mask 255, index 1 and 3 samples back land on slot 254.
double Interpolate(const std::vector<double>& ring, std::size_t index, std::size_t mask, double delay) noexcept {
    const auto j = static_cast<std::size_t>(delay);
    const double frac = delay - static_cast<double>(j);
    const double p = ring[(index - j) & mask];
    const double q = ring[(index - j - 1) & mask];
    return p + frac * (q - p);
}

// The limit by the target prevents overshoot, so the value lands on it exactly: 1.98 moving toward
// 2 by 0.05 gives 2, not 2.03.
double MoveToward(double value, double target, double maxStep) noexcept {
    if (value < target) return std::min(value + maxStep, target);
    if (value > target) return std::max(value - maxStep, target);
    return value;
}

} // namespace

// ---- ramps --------------------------------------------------------------------------------

void SimpleCabEffect::RampedSection::ComputeStep(double n) noexcept {
    // Coefficients move in a straight line to the target over n samples. The stable values of a1
    // and a2 form a triangle, so every point on a line between two stable sections is stable as
    // well.
    step.b0 = (target.b0 - current.b0) / n;
    step.b1 = (target.b1 - current.b1) / n;
    step.b2 = (target.b2 - current.b2) / n;
    step.a1 = (target.a1 - current.a1) / n;
    step.a2 = (target.a2 - current.a2) / n;
}

// Adds one step without checking for the end. StepRamps counts the samples and copies the target
// on the last one, which removes the rounding error of the additions.
void SimpleCabEffect::RampedSection::Advance() noexcept {
    current.b0 += step.b0;
    current.b1 += step.b1;
    current.b2 += step.b2;
    current.a1 += step.a1;
    current.a2 += step.a2;
}

// ---- table and presets --------------------------------------------------------------------

std::span<const ParameterTableRow> SimpleCabEffect::ParameterTable() noexcept { return kRows; }

// Converts the short entries to presets. Values of known parameters are clamped to their table
// row, and an id the table lacks is passed on unchanged.
std::vector<FactoryPreset> SimpleCabEffect::FactoryPresets(const std::vector<EffectParameterDescriptor>& parameters) {
    std::vector<FactoryPreset> out;
    bool first = true;
    for (const PresetEntry& e : PresetEntries()) {
        std::vector<std::pair<std::string, double>> values;
        for (const auto& [key, value] : e.values) {
            const std::size_t row = FindParameterRow(kRows, key);
            values.emplace_back(key, row == kNoParameterRow ? value : ClampToDescriptor(kRows[row], value));
        }
        out.push_back(MakeFactoryPreset(parameters, e.id, e.name, first, values));
        first = false;
    }
    return out;
}

// ---- life cycle ---------------------------------------------------------------------------

SimpleCabEffect::SimpleCabEffect() {
    // The defaults have to be in place before UpdateDesign, which reads params_ to compute the
    // filters. It also allocates the rings, so Process has memory to write to even before Prepare
    // is called.
    for (std::size_t i = 0; i < kParameterCount; ++i) params_[i] = kRows[i].defaultValue;
    design_.Prepare(48000.0);
    speaker_.SetCrossoverHz(180.0);
    speaker_.Prepare(48000.0);
    UpdateDesign(sampleRate);
}

void SimpleCabEffect::Prepare(double rate, int maxBlock) {
    // The negated comparison also catches NaN. Bad arguments leave the previous rate, rings and
    // filters in use.
    if (!(rate > 0.0) || !std::isfinite(rate) || maxBlock <= 0) return;
    maxBlockSize = maxBlock;
    UpdateDesign(rate);
}

// Rebuilds everything that depends on the rate. The design and ramp length come first because
// UpdateFilters uses both, and Reset comes last so the new targets take effect at once. Assigning
// the rings may allocate memory.
void SimpleCabEffect::UpdateDesign(double rate) {
    sampleRate = rate;
    design_.Prepare(rate);
    speaker_.Prepare(rate);
    // A ramp lasts 15 ms, which is 720 samples at 48 kHz, and at least one sample so the step
    // division is valid.
    rampLength_ = std::max(1, static_cast<int>(std::lround(0.015 * rate)));
    // Room for 1.7 m of sound travel: both microphones' delays and their reflections.
    const auto needed = static_cast<std::size_t>(std::ceil(rate * 1.7 / SimpleCabDesign::kSpeedOfSound)) + 1;
    // The smallest power of two above the need lets a mask replace the modulo. At 48 kHz the need
    // is 239 samples, so the ring holds 256. With distance settings up to 1 the longest path is
    // about 1.22 m, or 171 samples, which leaves room to spare.
    std::size_t length = 1;
    while (length <= needed) length <<= 1;
    for (Channel& ch : channels_) ch.ring.assign(length, 0.0);
    writeIndex_ = 0;
    mask_ = length - 1;
    UpdateFilters();
    Reset();
}

// Clears only the signal history of the filters, the reflection smoothing and the ring.
// Coefficients, gains and delays stay, so a channel can be cleared in the middle of a ramp without
// changing its sound settings.
void SimpleCabEffect::ClearChannel(Channel& ch) noexcept {
    for (RampedSection& s : ch.cabinet) s.state.Reset();
    for (MicStage& m : ch.mics) {
        for (RampedSection& s : m.sections) s.state.Reset();
        m.lowpass = 0.0;
    }
    std::fill(ch.ring.begin(), ch.ring.end(), 0.0);
}

// Forgets the past signal and finishes each glide at once. The old step values may stay behind,
// because with the counter at 0 StepRamps no longer uses them.
void SimpleCabEffect::Reset() {
    for (Channel& ch : channels_) {
        ClearChannel(ch);
        for (RampedSection& s : ch.cabinet) s.current = s.target;
        for (MicStage& m : ch.mics) {
            for (RampedSection& s : m.sections) s.current = s.target;
            m.gain.current = m.gain.target;
            m.reflectionGain.current = m.reflectionGain.target;
            // Cleared history has no position to glide from.
            m.directDelay = m.directDelayTarget;
            m.reflectionDelay = m.reflectionDelayTarget;
        }
    }
    writeIndex_ = 0;
    makeup_.current = makeup_.target;
    output_.current = output_.target;
    mix_.current = mix_.target;
    rampCounter_ = 0;
    speaker_.JumpToTarget();
}

// ---- parameters and design ----------------------------------------------------------------

SimpleCabSettings SimpleCabEffect::MakeSettings() const noexcept {
    // Converting a double outside the integer range is undefined in C++, so such values, and NaN,
    // become INT32_MIN. The voicing lookups clamp that to row 0.
    const auto whole = [](double v) {
        return v >= -2147483648.0 && v < 2147483648.0 ? static_cast<std::int32_t>(v) : INT32_MIN;
    };
    SimpleCabSettings s;
    s.cabinet = whole(params_[kCabinet]);
    s.size = params_[kSize];
    s.bass = params_[kBass];
    s.mids = params_[kMids];
    s.presence = params_[kPresence];
    s.brightness = params_[kBrightness];
    s.micType = whole(params_[kMicType]);
    s.micPosition = params_[kMicPosition];
    s.micDistance = params_[kMicDistance];
    s.mic2Type = whole(params_[kMic2Type]);
    s.mic2Position = params_[kMic2Position];
    s.mic2Distance = params_[kMic2Distance];
    s.mic2Blend = params_[kMic2Blend];
    s.mic2Polarity = params_[kMic2Polarity] > 0.5;
    s.spread = params_[kSpread];
    s.outputGain = params_[kOutputGain];
    s.autoLevel = params_[kAutoLevel] > 0.5;
    s.mix = params_[kMix];
    return s;
}

// Non-finite values, unknown ids and values that CleanParameterValue turns down are ignored. An
// unchanged value also returns early, which spares the redesign and does not restart a running
// ramp.
void SimpleCabEffect::SetParameter(const std::string& id, double value) {
    if (!std::isfinite(value)) return;
    // The on/off state is not in the table, so it is handled before the row lookup and needs no
    // new filters.
    if (id == "enabled") {
        enabled_ = value > 0.5;
        return;
    }
    const std::size_t row = FindParameterRow(kRows, id);
    double v = 0.0;
    if (row == kNoParameterRow || !CleanParameterValue(kRows[row], value, v) || v == params_[row]) return;
    params_[row] = v;
    // Drive acts only in the speaker stage; the filter design and its level measurement do not
    // depend on it.
    if (row == kSpeakerDrive) {
        speaker_.SetDrive(v);
    } else {
        UpdateFilters();
    }
}

// Unknown ids read as 0, which a caller cannot tell from a parameter that is set to 0.
double SimpleCabEffect::GetParameter(const std::string& id) const {
    if (id == "enabled") return enabled_ ? 1.0 : 0.0;
    const std::size_t row = FindParameterRow(kRows, id);
    return row == kNoParameterRow ? 0.0 : params_[row];
}

// Computes the design for the current parameters and stores it as targets. The current values stay
// as they are, so a change that arrives during a ramp continues from the point already reached.
void SimpleCabEffect::UpdateFilters() noexcept {
    const SimpleCabSettings s = MakeSettings();
    const SimpleCabFilterSet set = design_.Compute(s);
    // Auto level measures the complete design and corrects it to the reference: a set at −4 dB
    // against a reference of −1 dB gets +3 dB, a factor of 1.41. Without it, only the fixed
    // cabinet offset applies, so size, tone and microphone settings still change the loudness.
    const double e = s.autoLevel ? design_.ReferenceLevelDb() - design_.MeasureLevel(set)
                                 : design_.CabinetCompensationDb(s.cabinet);
    const SimpleCabCabinetVoicing& cab = SimpleCabCabinet(s.cabinet);
    // The speaker crossover follows the cabinet resonance at one and a half times its frequency,
    // with the same size scaling as the filters. The default cabinet gives 1.5·140 = 210 Hz at
    // size 0.5 and about 148 Hz at size 1.
    speakerCrossoverHz_ = std::max(20.0, 1.5 * cab.resonanceFreq * std::pow(2.0, 0.5 - s.size));
    speaker_.RetuneCrossoverHz(speakerCrossoverHz_);
    for (int c = 0; c < 2; ++c) {
        Channel& ch = channels_[c];
        const SimpleCabChannelDesign& d = set.channel[c];
        for (std::size_t k = 0; k < 7; ++k) ch.cabinet[k].target = d.cabinet[k];
        for (int m = 0; m < 2; ++m) {
            MicStage& stage = ch.mics[m];
            const SimpleCabMicDesign& md = d.mic[m];
            // A microphone coming back from silence starts clean, where it is now.
            const bool waking = stage.gain.current == 0.0 && stage.gain.target == 0.0 && md.gain != 0.0;
            stage.sections[0].target = md.low;
            stage.sections[1].target = md.mid;
            stage.sections[2].target = md.high;
            stage.gain.target = md.gain;
            stage.reflectionGain.target = md.reflectionGain;
            stage.directDelayTarget = md.directDelay;
            stage.reflectionDelayTarget = md.reflectionDelay;
            // Set without a ramp, because the pole depends only on the sample rate and a parameter
            // change leaves it the same.
            stage.pole = md.reflectionSmoothing;
            if (waking) {
                for (RampedSection& sec : stage.sections) sec.state.Reset();
                stage.lowpass = 0.0;
                stage.directDelay = md.directDelay;
                stage.reflectionDelay = md.reflectionDelay;
            }
        }
    }
    makeup_.target = std::pow(10.0, e / 20.0);
    output_.target = std::pow(10.0, s.outputGain / 20.0);
    mix_.target = s.mix;
    // Restarts the full ramp length; the steps must be computed after all targets are set, as they
    // divide the remaining distance by that length.
    rampCounter_ = rampLength_;
    ComputeRampSteps();
}

void SimpleCabEffect::ComputeRampSteps() noexcept {
    const double n = static_cast<double>(rampLength_);
    const auto stepOf = [n](Ramped& r) { r.step = (r.target - r.current) / n; };
    for (Channel& ch : channels_) {
        for (RampedSection& s : ch.cabinet) s.ComputeStep(n);
        for (MicStage& m : ch.mics) {
            for (RampedSection& s : m.sections) s.ComputeStep(n);
            stepOf(m.gain);
            stepOf(m.reflectionGain);
            // A moving delay shifts the pitch, and 0.05 samples per sample limits that to about 5
            // percent. A ramp of 720 samples can therefore cover 36 samples of delay; a longer
            // move, such as 140 samples, continues after the ramp and takes 2800 samples in all.
            m.directDelayStep = std::clamp((m.directDelayTarget - m.directDelay) / n, -0.05, 0.05);
            m.reflectionDelayStep = std::clamp((m.reflectionDelayTarget - m.reflectionDelay) / n, -0.05, 0.05);
        }
    }
    stepOf(makeup_);
    stepOf(output_);
    stepOf(mix_);
}

// ---- processing ---------------------------------------------------------------------------

void SimpleCabEffect::StepRamps() noexcept {
    // A distance dragged once per block moves the delays in a steady slope with the
    // ramp; a slew alone would run and stop in every block.
    for (Channel& ch : channels_) {
        for (MicStage& m : ch.mics) {
            // Delays are handled before the early return below, so a glide cut short by the step
            // limit goes on after the ramp has ended. From the ramp's last sample onward
            // MoveToward takes over and lands exactly on the target.
            if (rampCounter_ > 1) {
                m.directDelay += m.directDelayStep;
                m.reflectionDelay += m.reflectionDelayStep;
            } else {
                m.directDelay = MoveToward(m.directDelay, m.directDelayTarget, 0.05);
                m.reflectionDelay = MoveToward(m.reflectionDelay, m.reflectionDelayTarget, 0.05);
            }
        }
    }
    if (rampCounter_ <= 0) return;
    // The last step copies the target instead of adding. A faded-out microphone then has a gain of
    // exactly 0.0, which the skip test in ProcessChannelSample relies on.
    const bool last = --rampCounter_ == 0;
    const auto advance = [last](Ramped& r) { r.current = last ? r.target : r.current + r.step; };
    for (Channel& ch : channels_) {
        for (RampedSection& s : ch.cabinet) {
            if (last) s.current = s.target;
            else s.Advance();
        }
        for (MicStage& m : ch.mics) {
            for (RampedSection& s : m.sections) {
                if (last) s.current = s.target;
                else s.Advance();
            }
            advance(m.gain);
            advance(m.reflectionGain);
        }
    }
    advance(makeup_);
    advance(output_);
    advance(mix_);
}

// Interpolation also reads the sample one further back, so the limit is two less than the ring
// length: with 256 slots a delay of 254 reads slots 254 and 255 back.
double SimpleCabEffect::ReadRing(const Channel& ch, double delay) const noexcept {
    // The glide can never ask for more history than the ring holds.
    return Interpolate(ch.ring, writeIndex_, mask_, std::min(delay, static_cast<double>(mask_ - 1)));
}

float SimpleCabEffect::ProcessChannelSample(float input, int c) noexcept {
    Channel& ch = channels_[c];
    // A NaN or infinite input becomes silence here, before it can enter the recursive filters.
    const double x = std::isfinite(input) ? input : 0.0;
    double h = speaker_.ProcessSample(x, c);
    for (RampedSection& s : ch.cabinet) h = s.state.Process(s.current, h);
    // The new sample is stored before the microphones read, because a delay below one sample needs
    // it as the newer of its two points.
    ch.ring[writeIndex_] = h;
    double wet = 0.0;
    for (MicStage& m : ch.mics) {
        // Both gains must be zero to skip: a microphone fading in has a current gain of 0 and one
        // fading out has a target of 0, and both still need processing.
        if (m.gain.current == 0.0 && m.gain.target == 0.0) continue;
        double v = m.directDelay != 0.0 ? ReadRing(ch, m.directDelay) : h;
        // At distance 0 the reflection gain is 0, so the floor bounce costs nothing.
        if (m.reflectionGain.current > 0.0) {
            const double r = ReadRing(ch, m.reflectionDelay);
            // A one-pole low-pass, equal to (1 − pole)·r + pole·previous. It matches the
            // reflection filter that EvaluateChannel uses for the response and level.
            m.lowpass = FlushTiny(r + (m.lowpass - r) * m.pole);
            v += m.reflectionGain.current * m.lowpass;
        }
        // Direct and reflected sound are summed first and share one set of microphone filters.
        for (RampedSection& s : m.sections) v = s.state.Process(s.current, v);
        wet += m.gain.current * v;
    }
    // The dry part is the input before the speaker stage.
    const double y = (x * (1.0 - mix_.current) + wet * mix_.current * makeup_.current) * output_.current;
    // A non-finite value left in a recursive filter or the ring would keep coming back, so the
    // channel's history is cleared and this sample is silent.
    if (!std::isfinite(y)) {
        ClearChannel(ch);
        return 0.0f;
    }
    return static_cast<float>(y);
}

// Either channel may be null on the input or output side; it is then skipped, while ramps and the
// write position still move on for the other.
void SimpleCabEffect::Process(const float* const* inputs, float* const* outputs, int n) {
    if (inputs == nullptr || outputs == nullptr || n <= 0) return;
    // Disabled means a plain copy. Ramps, rings and the speaker stage stand still until the effect
    // is enabled again.
    if (!enabled_) {
        for (int c = 0; c < 2; ++c)
            if (inputs[c] != nullptr && outputs[c] != nullptr) std::copy(inputs[c], inputs[c] + n, outputs[c]);
        return;
    }
    const ScopedFlushDenormals flush;
    for (int i = 0; i < n; ++i) {
        // Ramps move once per sample before either channel runs, so both channels use the same
        // point of the glide.
        StepRamps();
        for (int c = 0; c < 2; ++c)
            if (inputs[c] != nullptr && outputs[c] != nullptr) outputs[c][i] = ProcessChannelSample(inputs[c][i], c);
        speaker_.StepSmoothing();
        // Advanced only after both channels have stored their sample, because they share the write
        // position.
        writeIndex_ = (writeIndex_ + 1) & mask_;
    }
}

// Describes the settled sound: it designs from the parameters, not from the gliding values, and
// leaves out the speaker stage and the enabled state. The caller must size the output to match the
// frequencies, otherwise nothing is written and the result is false.
bool SimpleCabEffect::GetFrequencyResponseDb(const std::vector<double>& frequenciesHz,
                                             std::vector<double>& responseDb) const {
    if (frequenciesHz.size() != responseDb.size()) return false;
    const SimpleCabSettings s = MakeSettings();
    const SimpleCabFilterSet set = design_.Compute(s);
    // The same level rule as in UpdateFilters; the two must stay alike or the displayed curve will
    // not match the audio.
    const double e = s.autoLevel ? design_.ReferenceLevelDb() - design_.MeasureLevel(set)
                                 : design_.CabinetCompensationDb(s.cabinet);
    const double makeup = std::pow(10.0, e / 20.0);
    const double output = std::pow(10.0, s.outputGain / 20.0);
    const double rate = design_.SampleRate();
    for (std::size_t i = 0; i < frequenciesHz.size(); ++i) {
        const double w = 2.0 * std::numbers::pi * frequenciesHz[i] / rate;
        const auto wet = [&](int c) {
            // Dry and wet are added as complex values, so cancellation between them shows in the
            // curve. With mix at 0 the result is flat at the output gain.
            return output * ((1.0 - s.mix) + s.mix * makeup * SimpleCabDesign::EvaluateChannel(set, c, w));
        };
        double p = std::norm(wet(0));
        // With spread active the channels differ, so the curve shows the mean of their powers, as
        // MeasureLevel does.
        if (set.spreadActive) p = 0.5 * (p + std::norm(wet(1)));
        responseDb[i] = 10.0 * std::log10(std::max(p, 1e-20));
    }
    return true;
}

} // namespace tonewell
