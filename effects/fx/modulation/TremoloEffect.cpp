/*
 * Modulates the level of a stereo signal in one of four modes, with a single running phase behind
 * them. Set values are held in an array and read at the start of a block, which aims the glides at
 * them; the sample loop then moves glides, crossover filters and gate, computes the current mode's
 * frame and, after a mode change, blends in the previous mode's. A host position can replace the
 * phase and pattern step at the start of a block. Process does nothing until Prepare has
 * succeeded, and Reset makes the next block start on the set values without gliding.
 */
#include "effects/fx/modulation/TremoloEffect.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>

#include "effects/catalogue/EffectRegistry.h"
#include "effects/catalogue/FactoryPresetTable.h"
#include "effects/fx/modulation/TimeEffectSupport.h"
#include "engine/dsp/PassFilterDesign.h"
#include "engine/dsp/ScopedFlushDenormals.h"

namespace tonewell {
namespace {

constexpr double kTremoloTwoPi = 2.0 * std::numbers::pi;

constexpr const char* kTremoloModeLabels[] = {"Classic", "Harmonic", "Pan", "Slicer"};
constexpr const char* kPatternLabels[] = {"Pulse",    "Gallop",     "Reverse Gallop", "Offbeat",
                                          "Tresillo", "Syncopated", "Half Time",      "Build"};
// One bit per step, read from the top down: step 0 is bit 15. 0xCCCC is 1100 repeated, so two open
// steps alternate with two closed ones.
constexpr std::uint16_t kPatternMasks[] = {0xAAAA, 0xBBBB, 0xDDDD, 0x5555, 0x9292, 0xB6D6, 0xCCCC, 0x88AF};

// A row's position here is also its index in values_, which the code reads through kMode, kRate
// and the like, so the order must stay in step with those constants.
const ParameterTableRow kTremoloRows[] = {
    {"mode", "Mode", 0, 0, 3, "enum", "", false, 1, kTremoloModeLabels, 4},
    {"rate", "Rate", 4, 0.1, 12, "Hz", "", false, 0},
    {"syncMode", "Sync", 0, 0, 1, "enum", "timing", false, 1, kSyncModeLabelTexts, 2},
    {"syncDivision", "Division", 4, 0, 14, "enum", "timing", false, 1, kSyncDivisionLabelTexts, kSyncDivisionCount},
    {"depth", "Depth", 0.7, 0, 1, "amount", "", false, 0},
    {"shape", "Shape", 0, 0, 1, "amount", "", false, 0},
    {"mix", "Mix", 1, 0, 1, "amount", "", false, 0},
    {"pattern", "Pattern", 0, 0, 7, "enum", "Slicer", false, 1, kPatternLabels, 8},
    {"crossover", "Crossover", 650, 200, 2000, "Hz", "Harmonic", true, 0, nullptr, 0, 1},
};

const FactoryPresetRecord kTremoloPresets[] = {
    {"classic-tremolo", "Classic Tremolo", {}},
    {"slow-throb", "Slow Throb", {{"rate", 2.2}, {"depth", 0.8}, {"shape", 0.3}}},
    {"surf", "Surf", {{"rate", 7}, {"depth", 0.9}, {"shape", 0.7}}},
    {"brown-harmonic", "Brown Harmonic", {{"mode", 1}, {"rate", 5}, {"depth", 0.85}}},
    {"deep-harmonic", "Deep Harmonic", {{"mode", 1}, {"rate", 3}, {"depth", 1}, {"shape", 0.25}, {"crossover", 900}}},
    {"auto-pan", "Auto-Pan", {{"mode", 2}, {"rate", 0.8}, {"depth", 0.9}, {"shape", 0.2}}},
    {"tempo-pan", "Tempo Pan", {{"mode", 2}, {"rate", 1}, {"syncMode", 1}, {"syncDivision", 1}, {"depth", 1}}},
    {"gallop-slicer", "Gallop Slicer",
     {{"mode", 3}, {"rate", 8}, {"syncMode", 1}, {"syncDivision", 10}, {"depth", 1}, {"shape", 0.15}, {"pattern", 1}}},
    {"half-time-chop", "Half-Time Chop",
     {{"mode", 3}, {"rate", 8}, {"syncMode", 1}, {"syncDivision", 10}, {"depth", 1}, {"shape", 0.1}, {"pattern", 6}}},
    {"tresillo-pulse", "Tresillo Pulse",
     {{"mode", 3}, {"rate", 8}, {"syncMode", 1}, {"syncDivision", 10}, {"depth", 0.8}, {"shape", 0.4}, {"pattern", 4}}},
};

} // namespace

TremoloEffect::TremoloEffect() noexcept {
    for (std::size_t i = 0; i < kRowCount; ++i) values_[i] = kTremoloRows[i].defaultValue;
}

std::span<const ParameterTableRow> TremoloEffect::ParameterTable() noexcept { return kTremoloRows; }

std::vector<FactoryPreset> TremoloEffect::FactoryPresets(const std::vector<EffectParameterDescriptor>& parameters) {
    return BuildFactoryPresets(parameters, kTremoloPresets, {"syncDivision"});
}

// The clamp keeps the table read in bounds for whatever index is passed.
std::uint16_t TremoloEffect::PatternMask(int pattern) noexcept { return kPatternMasks[std::clamp(pattern, 0, 7)]; }

// Slicer spends a whole cycle on each of its 16 steps, so at 8 Hz its pattern lasts two seconds;
// it passes a ceiling of 40 Hz where the other modes pass 12. Process and the "effectiveRate"
// read-back both use this result, narrowed to float precision.
double TremoloEffect::EffectiveRateHz() const noexcept {
    const double hi = static_cast<int>(values_[kMode]) == kSlicer ? 40.0 : 12.0;
    const double rate = EffectiveSyncedRate(values_[kRate], values_[kSyncMode], values_[kSyncDivision], tempo_.bpm, 0.1, hi);
    return static_cast<double>(static_cast<float>(rate));
}

// An invalid rate (NaN included) or block size returns early and leaves the earlier setup as it
// was. sampleRate has to be stored before DesignCrossover, which reads it.
void TremoloEffect::Prepare(double fs, int maxBlock) {
    if (!(fs > 0.0) || maxBlock <= 0) return;
    sampleRate = fs;
    maxBlockSize = maxBlock;
    fadeLength_ = GlideSamples(0.01, fs);
    for (LinearGlide* g : {&depthGlide_, &shapeGlide_, &mixGlide_}) g->SetLength(fadeLength_);
    crossoverGlide_.SetTime(0.01, fs);
    // The crossover glides in octaves, so halfway between 400 and 1600 Hz is 800 Hz rather than
    // 1000.
    crossoverGlide_.Jump(std::log2(values_[kCrossover]));
    prepared_ = true;
    DesignCrossover(values_[kCrossover]);
    Reset();
}

// Clears the running state but keeps the parameter values. Clearing primed_ is what makes the next
// Process jump its glides to those values and drop a mode fade.
void TremoloEffect::Reset() {
    gate_ = 1.0f;
    phase_ = 0.0;
    counter_ = 0;
    low_[0].Reset();
    low_[1].Reset();
    fadeLeft_ = 0;
    chunk_.Reset();
    primed_ = false;
    transport_.Forget();
}

// Both channels share these coefficients and keep their own filter states. Only the low band is
// filtered; Harmonic gets the high band by subtracting it from the input.
void TremoloEffect::DesignCrossover(double hz) noexcept {
    crossover_ = DesignLowPassSection(hz, 0.7071067811865475, sampleRate);
}

// Only stores the value; the sound follows when the next block aims its glides. An unknown id, or
// a value the cleaning step refuses, leaves the old value standing.
void TremoloEffect::SetParameter(const std::string& id, double value) {
    if (id == "bpm") {
        tempo_.Set(value);
        return;
    }
    const std::size_t row = FindParameterRow(kTremoloRows, id);
    double clean = 0.0;
    if (row == kNoParameterRow || !timefx::CleanSyncedValue(id, kTremoloRows[row], value, clean)) return;
    values_[row] = clean;
}

double TremoloEffect::GetParameter(const std::string& id) const {
    if (id == "bpm") return tempo_.bpm;
    if (id == "effectiveRate") return EffectiveRateHz();
    const std::size_t row = FindParameterRow(kTremoloRows, id);
    return row == kNoParameterRow ? 0.0 : values_[row];
}

// Bends the sine toward a square as shape_ rises: the drive runs from 1 to 9, and dividing by tanh
// of the drive keeps the peaks at -1 and 1. A sine of 0.5 gives about 0.61 at shape 0 and nearly 1
// at shape 1.
float TremoloEffect::Shaped(double phase) const noexcept {
    const float k1 = 8.0f * shape_ + 1.0f;
    return std::tanh(static_cast<float>(std::sin(phase)) * k1) / std::tanh(k1);
}

// Changes no state, so Process can call it twice for one sample during a fade. It reads the glided
// depth_ and mix_ and the gate_, which must already be moved on for this sample.
TremoloEffect::Frame TremoloEffect::ModeOutput(int mode, float xL, float xR, double lowL, double lowR, float shaped,
                                               float shapedOpposite) const noexcept {
    const float m = mix_;
    const float d = depth_;
    switch (mode) {
    case kHarmonic: {
        // The gain swings between 1 - d and 1: at depth 0.7 the low band peaks at 1 while the high
        // band sits at 0.3. At depth 0 both gains are 1 and the two bands add back up to the
        // input.
        const float gLow = (0.5f + 0.5f * shaped) * d + 1.0f - d;
        const float gHigh = (0.5f + 0.5f * shapedOpposite) * d + 1.0f - d;
        const float lL = static_cast<float>(lowL), lR = static_cast<float>(lowR);
        return {xL * (1.0f - m) + (lL * gLow + (xL - lL) * gHigh) * m, xR * (1.0f - m) + (lR * gLow + (xR - lR) * gHigh) * m};
    }
    case kPan: {
        // The angle swings around 45 degrees, where cosine and sine times the square root of 2
        // both give 1. At full depth and shaped = 1 it reaches 90 degrees: left falls silent and
        // right rises to about 1.41. Each side scales only its own input.
        const float v = static_cast<float>(std::numbers::pi / 4.0) * (1.0f + shaped * d);
        return {xL * (1.0f - m) + std::cos(v) * 1.4142135f * xL * m, xR * (1.0f - m) + std::sin(v) * 1.4142135f * xR * m};
    }
    case kSlicer:
        return {xL * (1.0f - m) + gate_ * xL * m, xR * (1.0f - m) + gate_ * xR * m};
    default: {
        const float g = (0.5f + 0.5f * shaped) * d + (1.0f - d);
        return {xL * (1.0f - m) + g * xL * m, xR * (1.0f - m) + g * xR * m};
    }
    }
}

void TremoloEffect::Process(const float* const* inputs, float* const* outputs, int n) {
    if (!prepared_ || n <= 0) return;
    const ScopedFlushDenormals noDenormals;
    const float* inL = timefx::Input(inputs, 0);
    const float* inR = timefx::Input(inputs, 1);
    float* outL = timefx::Output(outputs, 0);
    float* outR = timefx::Output(outputs, 1);

    const int mode = std::clamp(static_cast<int>(values_[kMode]), 0, 3);
    const float depthTarget = static_cast<float>(values_[kDepth]);
    const float shapeTarget = static_cast<float>(values_[kShape]);
    const float mixTarget = static_cast<float>(values_[kMix]);
    const double crossoverTarget = std::log2(values_[kCrossover]);
    // The first block after Reset starts on the set values. The crossover is designed again only
    // if its setting changed or a glide was under way, since the coefficients otherwise still
    // match.
    if (!primed_) {
        depthGlide_.Jump(depthTarget);
        shapeGlide_.Jump(shapeTarget);
        mixGlide_.Jump(mixTarget);
        depth_ = depthTarget;
        shape_ = shapeTarget;
        mix_ = mixTarget;
        if (crossoverGlide_.target != crossoverTarget || crossoverGlide_.Gliding()) {
            crossoverGlide_.Jump(crossoverTarget);
            DesignCrossover(values_[kCrossover]);
        }
        mode_ = previousMode_ = mode;
        fadeLeft_ = 0;
        primed_ = true;
    } else if (mode != mode_) {
        previousMode_ = mode_;
        mode_ = mode;
        fadeLeft_ = fadeLength_;
    }
    depthGlide_.Aim(depthTarget);
    shapeGlide_.Aim(shapeTarget);
    mixGlide_.Aim(mixTarget);
    crossoverGlide_.Aim(crossoverTarget);

    const double rate = EffectiveRateHz();
    const double step = kTremoloTwoPi * rate / std::max(sampleRate, 1.0);
    const std::uint16_t mask = PatternMask(static_cast<int>(values_[kPattern]));
    // The gate's time constant grows with Shape and shrinks with rate: 0.15 at 8 Hz gives 350 / 8
    // * 0.15, about 6.6 ms. Without the 1.5 ms floor, Shape 0 would make the coefficient 1 and the
    // gate would jump within one sample.
    const double smoothMs = std::max(350.0 / std::max(rate, 0.1) * values_[kShape], 1.5);
    const float gateCoefficient = static_cast<float>(1.0 - std::exp(-1000.0 / (smoothMs * std::max(sampleRate, 1.0))));
    if (std::int64_t at = 0; transport_.Begin(n, at)) {
        // Phase and step are computed as if the effect had run from position 0. At 8 Hz and 48 kHz
        // a cycle lasts 6000 samples, so position 105000 is 17.5 cycles in: half a cycle into step
        // 17 & 15 = 1.
        const double cyclesPerSample = rate / std::max(sampleRate, 1.0);
        phase_ = kTremoloTwoPi * TransportFollower::Cycles(0.0, cyclesPerSample, at);
        counter_ = static_cast<int>(TransportFollower::WholeCycles(0.0, cyclesPerSample, at) & 15);
        // The slicer's gate on its way from the last step's level to this step's, as far
        // as the samples since the step began have taken it.
        const auto level = [&](int step) { return ((mask >> (15 - step)) & 1u) != 0 ? 1.0f : 1.0f - depth_; };
        const float to = level(counter_);
        // Adding 15 before the mask steps back by one without going negative, so step 0 looks back
        // to step 15.
        const float from = level((counter_ + 15) & 15);
        const double into = phase_ / kTremoloTwoPi / std::max(cyclesPerSample, 1e-12);
        // Closed form of the loop's gate smoothing: each sample leaves (1 - coefficient) of the
        // distance to the target, so `into` samples leave that factor to the power `into`. It
        // takes the previous step as having fully reached its level.
        gate_ = to + (from - to) * static_cast<float>(std::pow(1.0 - static_cast<double>(gateCoefficient), into));
    }

    for (int i = 0; i < n; ++i) {
        const float xL = timefx::Read(inL, i);
        // Pan scales each side's own input, so without a copy of the left signal a missing right
        // channel would leave nothing to hear on that side.
        const float xR = inR != nullptr ? timefx::Read(inR, i) : (mode_ == kPan || previousMode_ == kPan ? xL : 0.0f);
        depth_ = static_cast<float>(depthGlide_.Next());
        shape_ = static_cast<float>(shapeGlide_.Next());
        mix_ = static_cast<float>(mixGlide_.Next());
        // The filter is redesigned only on chunk ticks while the crossover moves. The last
        // redesign uses the set value itself, free of the rounding a trip through log2 and exp2
        // can add.
        if (chunk_.Tick() && crossoverGlide_.Step())
            DesignCrossover(crossoverGlide_.Gliding() ? std::exp2(crossoverGlide_.value) : values_[kCrossover]);
        // The filters run in every mode, so their states already follow the signal when Harmonic
        // fades in.
        const double lowL = low_[0].Process(crossover_, xL);
        const double lowR = low_[1].Process(crossover_, xR);
        const float shaped = Shaped(phase_);
        const bool needsOpposite = mode_ == kHarmonic || (fadeLeft_ > 0 && previousMode_ == kHarmonic);
        const float opposite = needsOpposite ? Shaped(phase_ + std::numbers::pi) : 0.0f;
        // The gate moves only while Slicer can be heard, including its fade-out; otherwise it
        // holds its last level. A closed step lets 1 - depth through, so it is silent only at full
        // depth.
        if (mode_ == kSlicer || (fadeLeft_ > 0 && previousMode_ == kSlicer)) {
            const bool open = ((mask >> (15 - counter_)) & 1u) != 0;
            const float target = open ? 1.0f : 1.0f - depth_;
            gate_ += gateCoefficient * (target - gate_);
        }
        Frame y = ModeOutput(mode_, xL, xR, lowL, lowR, shaped, opposite);
        if (fadeLeft_ > 0) {
            const Frame old = ModeOutput(previousMode_, xL, xR, lowL, lowR, shaped, opposite);
            // The weight starts at exactly 1, so the first sample after a switch is still the old
            // mode's. With a 480-sample fade it is 0.5 after 240 samples and 1/480 on the last.
            const float w = static_cast<float>(fadeLeft_) / static_cast<float>(fadeLength_);
            y.left += w * (old.left - y.left);
            y.right += w * (old.right - y.right);
            --fadeLeft_;
        }
        // Both inputs of this sample were read above, before either output is written, so a block
        // can be processed in place.
        if (outL != nullptr) outL[i] = timefx::Finite(y.left);
        if (outR != nullptr) outR[i] = timefx::Finite(y.right);

        phase_ += step;
        if (phase_ >= kTremoloTwoPi) {
            phase_ = std::fmod(phase_, kTremoloTwoPi);
            // Each wrap of the phase moves the pattern on one step, from 15 back to 0. Classic
            // leaves the step where it is.
            if (mode_ != kClassic) counter_ = (counter_ + 1) & 15;
        }
    }
    // A non-finite value in a recursive filter's state would feed back into every later sample, so
    // such a state is cleared before the next block.
    for (BiquadState& s : low_)
        if (!std::isfinite(s.s1) || !std::isfinite(s.s2)) s.Reset();
}

EffectTypeDescriptor MakeTremoloTypeDescriptor() {
    EffectTypeDescriptor d;
    d.uuid = TremoloEffect::kUuid;
    d.typeIds = {TremoloEffect::kTypeId};
    d.name = "Tremolo";
    d.category = "modulation";
    d.description = "Tremolo four ways: Classic, Harmonic (lows against highs), Pan (auto-pan) and Slicer (rhythm patterns)";
    d.receivesTempo = true;
    d.parameters = CollectParameterDescriptors(kTremoloRows);
    // The presets are built from the descriptor's own parameters, so those must be filled in
    // first.
    d.presets = TremoloEffect::FactoryPresets(d.parameters);
    return d;
}

void RegisterTremoloEffect() {
    const EffectTypeDescriptor d = MakeTremoloTypeDescriptor();
    EffectRegistry::Instance().Register(d.uuid, d, [] { return std::unique_ptr<EffectProcessor>(new TremoloEffect()); });
}

} // namespace tonewell
