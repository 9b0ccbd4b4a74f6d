/*
 * Turns stored parameter values into swept, fed-back delay audio for a chorus and a flanger that
 * share one processing loop, with the voicing choosing sweep shape and feedback path. SetParameter
 * just stores cleaned values; Process picks them up at the start of a block, aims the glides at
 * them, then for each sample smooths, reads the lines, writes input plus feedback, mixes and
 * advances. Prepare must run first, because Process does nothing while the lines are empty. The
 * parameter tables supply defaults, cleaning limits and descriptors, and the Register functions
 * pass descriptor and factory to the registry.
 */
#include "effects/fx/modulation/ModulatedDelayEffects.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>

#include "effects/catalogue/EffectRegistry.h"
#include "effects/catalogue/FactoryPresetTable.h"
#include "effects/fx/modulation/TimeEffectSupport.h"
#include "engine/dsp/ScopedFlushDenormals.h"

namespace tonewell {
namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;

// Rows must stay in the order of the Row enum, since values_ is indexed by both. The largest delay
// plus the largest depth, 30 + 20 = 50 ms, is the reach Prepare allocates for the chorus, so
// raising either limit means raising that too.
const ParameterTableRow kChorusRows[] = {
    {"rate", "Rate", 0.5, 0.1, 10, "Hz", "", false, 0},
    {"syncMode", "Sync", 0, 0, 1, "enum", "timing", false, 1, kSyncModeLabelTexts, 2},
    {"syncDivision", "Division", 4, 0, 14, "enum", "timing", false, 1, kSyncDivisionLabelTexts, kSyncDivisionCount},
    {"depth", "Depth", 2, 0, 20, "ms", "", false, 0},
    {"delay", "Delay", 15, 1, 30, "ms", "", false, 0},
    {"feedback", "Feedback", 0.1, 0, 0.95, "amount", "", false, 0},
    {"mix", "Mix", 0.3, 0, 1, "amount", "", false, 0},
};

// Same row order as the chorus. Here 5 ms of delay plus 5 ms of depth gives the 10 ms reach that
// Prepare allocates for the flanger.
const ParameterTableRow kFlangerRows[] = {
    {"rate", "Rate", 0.25, 0.05, 5, "Hz", "", false, 0},
    {"syncMode", "Sync", 0, 0, 1, "enum", "timing", false, 1, kSyncModeLabelTexts, 2},
    {"syncDivision", "Division", 4, 0, 14, "enum", "timing", false, 1, kSyncDivisionLabelTexts, kSyncDivisionCount},
    {"depth", "Depth", 2, 0, 5, "ms", "", false, 0},
    {"delay", "Delay", 1, 0.1, 5, "ms", "", false, 0},
    {"feedback", "Feedback", 0.2, 0, 0.85, "amount", "", false, 0},
    {"mix", "Mix", 0.5, 0, 1, "amount", "", false, 0},
};

// Values that differ from the defaults; "syncDivision" is the player's and stays out
// unless a preset sets it.
const FactoryPresetRecord kChorusPresets[] = {
    {"studio-chorus", "Studio Chorus", {}},
    {"ce2", "CE-2", {{"rate", 0.8}, {"delay", 7}, {"feedback", 0}, {"mix", 0.5}}},
    {"small-clone", "Small Clone", {{"rate", 1}, {"depth", 2.4}, {"delay", 6}, {"feedback", 0}, {"mix", 0.5}}},
    {"lush-chorus", "Lush Chorus", {{"rate", 0.4}, {"depth", 4}, {"delay", 20}, {"feedback", 0.25}, {"mix", 0.45}}},
    {"double-track", "Double Track", {{"rate", 0.2}, {"depth", 1}, {"delay", 25}, {"feedback", 0}, {"mix", 0.4}}},
    {"vibrato", "Vibrato", {{"rate", 5.5}, {"depth", 0.6}, {"delay", 3}, {"feedback", 0}, {"mix", 1}}},
    {"warble", "Warble", {{"rate", 0.7}, {"depth", 5}, {"delay", 12}, {"feedback", 0}, {"mix", 0.6}}},
};

// An empty list leaves the preset at the table's defaults. "tempo-sweep" is the one that turns
// sync on, so it also names its own division.
const FactoryPresetRecord kFlangerPresets[] = {
    {"classic-flanger", "Classic Flanger", {}},
    {"mxr-117", "MXR 117", {{"rate", 0.12}, {"depth", 4.5}, {"delay", 0.2}, {"feedback", 0.75}, {"mix", 0.5}}},
    {"bf2", "BF-2", {{"rate", 0.7}, {"depth", 2.5}, {"delay", 0.5}, {"feedback", 0.5}, {"mix", 0.5}}},
    {"electric-mistress", "Electric Mistress",
     {{"rate", 0.1}, {"depth", 3}, {"delay", 2}, {"feedback", 0.3}, {"mix", 0.4}}},
    {"metallic-comb", "Metallic Comb", {{"rate", 0.05}, {"depth", 0.4}, {"delay", 1.5}, {"feedback", 0.8}, {"mix", 0.5}}},
    {"fast-swirl", "Fast Swirl", {{"rate", 3}, {"depth", 1}, {"delay", 0.6}, {"feedback", 0.3}, {"mix", 0.5}}},
    {"tempo-sweep", "Tempo Sweep",
     {{"rate", 0.5}, {"syncMode", 1}, {"syncDivision", 0}, {"depth", 4}, {"delay", 0.3}, {"feedback", 0.6}, {"mix", 0.5}}},
};

// Linear read of a line at a position (samples, [0, length)).
inline float ReadLinear(const std::vector<float>& line, float position, int length) noexcept {
    // The clamps keep the index inside the line, and the neighbour of the last element is element
    // 0. With length 10 and position 9.25, k is 9, t is 0.25 and the result is 0.75 × line[9] +
    // 0.25 × line[0].
    int k = static_cast<int>(position);
    if (k >= length) k = length - 1;
    if (k < 0) k = 0;
    const float t = position - static_cast<float>(k);
    const int next = k + 1 == length ? 0 : k + 1;
    return line[static_cast<std::size_t>(k)] * (1.0f - t) + line[static_cast<std::size_t>(next)] * t;
}

} // namespace

// Keeps a view of the rows, not a copy, so the table must outlive the effect and hold at least
// kRowCount rows. The tables passed in below are static.
ModulatedDelayEffect::ModulatedDelayEffect(Voicing voicing, std::span<const ParameterTableRow> rows) noexcept
    : voicing_(voicing), rows_(rows) {
    for (std::size_t i = 0; i < kRowCount; ++i) values_[i] = rows_[i].defaultValue;
    smoothedDelay_ = static_cast<float>(values_[kDelay]);
    smoothedDepth_ = static_cast<float>(values_[kDepth]);
}

// The limits passed here repeat the "rate" range of each table. Process uses this rounded value
// both for the LFO step and for the phase taken from the transport, so the two agree on the rate.
double ModulatedDelayEffect::EffectiveRateHz() const noexcept {
    const bool chorus = voicing_ == Voicing::Chorus;
    const double rate = EffectiveSyncedRate(values_[kRate], values_[kSyncMode], values_[kSyncDivision], tempo_.bpm,
                                            chorus ? 0.1 : 0.05, chorus ? 10.0 : 5.0);
    return static_cast<double>(static_cast<float>(rate));
}

void ModulatedDelayEffect::Prepare(double fs, int maxBlock) {
    // Written as a negation so that a NaN rate is refused as well. A refused call leaves the
    // earlier lines and coefficients in place.
    if (!(fs > 0.0) || maxBlock <= 0) return;
    sampleRate = fs;
    maxBlockSize = maxBlock;
    const double reach = voicing_ == Voicing::Chorus ? 0.05 : 0.01;
    // Two samples beyond the longest delay leave room for rounding up and for the neighbour that
    // the linear read needs. The flanger at 48 kHz gets 480 + 2 = 482 samples.
    const std::size_t length = static_cast<std::size_t>(std::ceil(reach * fs)) + 2;
    left_.assign(length, 0.0f);
    right_.assign(length, 0.0f);
    // One-pole coefficients of the form 1 - exp(-1 / (time × rate)): 33.33 is 1 / 0.03 s and 100
    // is 1 / 0.01 s. At 48 kHz they come to about 0.00069 and 0.0021 per sample.
    smoothing_ = static_cast<float>(1.0 - std::exp(-33.333333333333336 / fs));
    levelSmoothing_ = static_cast<float>(1.0 - std::exp(-100.0 / fs));
    // The same form for a cutoff frequency: at 48 kHz the exponent is -0.785, so the flanger's
    // feedback filter moves about 0.54 of the way to its input each sample.
    feedbackCoefficient_ = static_cast<float>(1.0 - std::exp(-kTwoPi * 6000.0 / std::max(fs, 1.0)));
    const int glide = GlideSamples(0.01, fs);
    for (LinearGlide* g : {&delayGlide_, &depthGlide_, &feedbackGlide_, &mixGlide_, &stepGlide_}) g->SetLength(glide);
    Reset();
}

// Parameter values and tempo survive. The smoothed values need no clearing here, because a false
// primed_ makes the next block overwrite them with the current targets.
void ModulatedDelayEffect::Reset() {
    std::fill(left_.begin(), left_.end(), 0.0f);
    std::fill(right_.begin(), right_.end(), 0.0f);
    write_ = 0;
    phase_ = 0.0;
    feedbackState_[0] = feedbackState_[1] = 0.0f;
    primed_ = false;
    transport_.Forget();
}

void ModulatedDelayEffect::SetParameter(const std::string& id, double value) {
    if (id == "bpm") {
        tempo_.Set(value);
        return;
    }
    // An unknown id or a value the cleaning rejects returns before values_ is touched, so the last
    // good value stays. What is stored reaches the sound at the next block, through the glides.
    const std::size_t row = FindParameterRow(rows_, id);
    double clean = 0.0;
    if (row == kNoParameterRow || !timefx::CleanSyncedValue(id, rows_[row], value, clean)) return;
    values_[row] = clean;
}

// Returns the value last stored, not the smoothed one in use, so it can run ahead of the sound
// while a glide is under way.
double ModulatedDelayEffect::GetParameter(const std::string& id) const {
    if (id == "bpm") return tempo_.bpm;
    if (id == "effectiveRate") return EffectiveRateHz();
    const std::size_t row = FindParameterRow(rows_, id);
    return row == kNoParameterRow ? 0.0 : values_[row];
}

void ModulatedDelayEffect::Process(const float* const* inputs, float* const* outputs, int n) {
    const int length = static_cast<int>(left_.size());
    if (length == 0 || n <= 0) return;
    const ScopedFlushDenormals noDenormals;
    const float* inL = timefx::Input(inputs, 0);
    const float* inR = timefx::Input(inputs, 1);
    float* outL = timefx::Output(outputs, 0);
    float* outR = timefx::Output(outputs, 1);
    const bool flanger = voicing_ == Voicing::Flanger;

    // Switched off, the flanger copies input to output, and a missing right input takes the left
    // one. Lines, LFO phase and glides stand still meanwhile and carry on from there when it is
    // switched on again.
    if (flanger && !enabled) {
        for (int i = 0; i < n; ++i) {
            if (outL != nullptr) outL[i] = inL != nullptr ? inL[i] : 0.0f;
            if (outR != nullptr) outR[i] = inR != nullptr ? inR[i] : (inL != nullptr ? inL[i] : 0.0f);
        }
        return;
    }

    const double fs = sampleRate;
    // Radians per sample: 0.5 Hz at 48 kHz gives about 0.0000654, so one sweep takes 96000
    // samples.
    const double step = EffectiveRateHz() * kTwoPi / std::max(fs, 1.0);
    if (std::int64_t at = 0; transport_.Begin(n, at)) {
        phase_ = kTwoPi * TransportFollower::Cycles(0.0, EffectiveRateHz() / std::max(fs, 1.0), at);
        // The lines turned so that the write index is the position's (what they hold
        // stays): the reads' single-precision positions then round as a run from position
        // 0 rounds them, however long the host ran before.
        const int to = static_cast<int>(((at % length) + length) % length);
        // The double modulo keeps both indices in range for negative positions too. With length
        // 10, write index 7 and position 23, the new index is 3 and the shift is 4, so the oldest
        // sample moves from slot 7 to slot 3 and every delay still reads the same audio.
        const int shift = ((write_ - to) % length + length) % length;
        std::rotate(left_.begin(), left_.begin() + shift, left_.end());
        std::rotate(right_.begin(), right_.begin() + shift, right_.end());
        write_ = to;
    }
    const float targetDelay = static_cast<float>(values_[kDelay]);
    const float targetDepth = static_cast<float>(values_[kDepth]);
    const float targetFeedback = static_cast<float>(values_[kFeedback]);
    const float targetMix = static_cast<float>(values_[kMix]);
    delayGlide_.Aim(targetDelay);
    depthGlide_.Aim(targetDepth);
    feedbackGlide_.Aim(targetFeedback);
    mixGlide_.Aim(targetMix);
    stepGlide_.Aim(step);
    // First block after a reset: everything starts at its target, so no sweep up from old values
    // is heard. This has to follow the Aim calls, because the jump goes to the targets they set.
    if (!primed_) {
        smoothedDelay_ = targetDelay;
        smoothedDepth_ = targetDepth;
        smoothedFeedback_ = targetFeedback;
        smoothedMix_ = targetMix;
        for (LinearGlide* g : {&delayGlide_, &depthGlide_, &feedbackGlide_, &mixGlide_, &stepGlide_})
            g->Jump(g->target);
        primed_ = true;
    }
    const float msToSamples = static_cast<float>(fs * 0.001);
    const float lengthF = static_cast<float>(length);

    for (int i = 0; i < n; ++i) {
        const float xL = timefx::Read(inL, i);
        const float xR = timefx::Read(inR, i);
        // Two stages in a row: the glide supplies a straight ramp and the one-pole rounds its
        // corners. The glides must advance once per sample to keep their length.
        smoothedDelay_ += smoothing_ * (static_cast<float>(delayGlide_.Next()) - smoothedDelay_);
        smoothedDepth_ += smoothing_ * (static_cast<float>(depthGlide_.Next()) - smoothedDepth_);
        smoothedFeedback_ += levelSmoothing_ * (static_cast<float>(feedbackGlide_.Next()) - smoothedFeedback_);
        smoothedMix_ += levelSmoothing_ * (static_cast<float>(mixGlide_.Next()) - smoothedMix_);

        const float sinL = static_cast<float>(std::sin(phase_));
        const float sinR = static_cast<float>(std::sin(phase_ + 0.5 * std::numbers::pi));
        float dL, dR;
        if (flanger) {
            // The sine is mapped to 0..1, so the delay never drops below its base. With 1 ms delay
            // and 2 ms depth at phase 0, the left side reads at 2 ms and the right at 3 ms.
            dL = smoothedDelay_ + smoothedDepth_ * (0.5f + 0.5f * sinL);
            dR = smoothedDelay_ + smoothedDepth_ * (0.5f + 0.5f * sinR);
        } else {
            // The chorus sweeps both ways, and depth may exceed delay: 1 ms with 20 ms of depth
            // would reach -19 ms. The 0.1 ms floor keeps the read behind the write index.
            dL = std::max(smoothedDelay_ + smoothedDepth_ * sinL, 0.1f);
            dR = std::max(smoothedDelay_ + smoothedDepth_ * sinR, 0.1f);
        }
        const float w = static_cast<float>(write_);
        // Adding the length keeps the argument positive, as no delay is longer than the line; fmod
        // would otherwise return a negative position. At 48 kHz, write index 100 and 15 ms (720
        // samples) in a line of 2402 give 1782.
        const float pL = std::fmod(w - dL * msToSamples + lengthF, lengthF);
        const float pR = std::fmod(w - dR * msToSamples + lengthF, lengthF);
        // The read comes before this sample's write, so the slot at the write index still holds
        // the oldest sample.
        float yL = ReadLinear(left_, pL, length);
        float yR = ReadLinear(right_, pR, length);

        const float m = smoothedMix_;
        const float fb = smoothedFeedback_;
        if (flanger) {
            yL = timefx::Finite(yL);
            yR = timefx::Finite(yR);
            feedbackState_[0] += feedbackCoefficient_ * (yL - feedbackState_[0]);
            feedbackState_[1] += feedbackCoefficient_ * (yR - feedbackState_[1]);
            // For small signals the slope is 0.5 × 2 × fb = fb, while the feedback can never
            // exceed ±0.5. With fb 0.85 and a state of 1 it adds about 0.47 instead of 0.85.
            left_[static_cast<std::size_t>(write_)] =
                timefx::Finite(xL + 0.5f * std::tanh(2.0f * fb * feedbackState_[0]));
            right_[static_cast<std::size_t>(write_)] =
                timefx::Finite(xR + 0.5f * std::tanh(2.0f * fb * feedbackState_[1]));
        } else {
            // Linear feedback has no limiter; it dies away because the table caps it at 0.95 and
            // the interpolated read adds no gain.
            left_[static_cast<std::size_t>(write_)] = timefx::Finite(yL * fb + xL);
            right_[static_cast<std::size_t>(write_)] = timefx::Finite(yR * fb + xR);
        }
        // Linear crossfade: a mix of 0.3 gives 0.7 dry plus 0.3 wet, and 1 leaves the delayed
        // signal alone. Both inputs were read at the top of the loop, so writing over the input
        // buffers is fine.
        if (outL != nullptr) outL[i] = timefx::Finite(xL * (1.0f - m) + yL * m);
        if (outR != nullptr) outR[i] = timefx::Finite(xR * (1.0f - m) + yR * m);

        write_ = write_ + 1 == length ? 0 : write_ + 1;
        phase_ += stepGlide_.Next();
        // Wrapping keeps the phase small, so adding a tiny step loses no precision over long runs.
        if (phase_ >= kTwoPi) phase_ = std::fmod(phase_, kTwoPi);
    }
    // A non-finite filter state would feed itself forever, so the whole effect starts afresh. The
    // chorus never writes these states and does not trigger this.
    if (!std::isfinite(feedbackState_[0]) || !std::isfinite(feedbackState_[1])) Reset();
}

// ---- chorus and flanger ---------------------------------------------------------------

ChorusEffect::ChorusEffect() noexcept : ModulatedDelayEffect(Voicing::Chorus, kChorusRows) {}
FlangerEffect::FlangerEffect() noexcept : ModulatedDelayEffect(Voicing::Flanger, kFlangerRows) {}

std::span<const ParameterTableRow> ChorusEffect::ParameterTable() noexcept { return kChorusRows; }
std::span<const ParameterTableRow> FlangerEffect::ParameterTable() noexcept { return kFlangerRows; }

std::vector<FactoryPreset> ChorusEffect::FactoryPresets(const std::vector<EffectParameterDescriptor>& parameters) {
    return BuildFactoryPresets(parameters, kChorusPresets, {"syncDivision"});
}
std::vector<FactoryPreset> FlangerEffect::FactoryPresets(const std::vector<EffectParameterDescriptor>& parameters) {
    return BuildFactoryPresets(parameters, kFlangerPresets, {"syncDivision"});
}

// The parameters must be filled in before the presets, which are built from them.
EffectTypeDescriptor MakeChorusTypeDescriptor() {
    EffectTypeDescriptor d;
    d.uuid = ChorusEffect::kUuid;
    d.typeIds = {ChorusEffect::kTypeId};
    d.name = "Chorus";
    d.category = "modulation";
    d.description = "Modulated delay chorus";
    d.receivesTempo = true;
    d.parameters = CollectParameterDescriptors(kChorusRows);
    d.presets = ChorusEffect::FactoryPresets(d.parameters);
    return d;
}

EffectTypeDescriptor MakeFlangerTypeDescriptor() {
    EffectTypeDescriptor d;
    d.uuid = FlangerEffect::kUuid;
    d.typeIds = {FlangerEffect::kTypeId};
    d.name = "Flanger";
    d.category = "modulation";
    d.description = "Short modulated delay flanger";
    d.receivesTempo = true;
    d.parameters = CollectParameterDescriptors(kFlangerRows);
    d.presets = FlangerEffect::FactoryPresets(d.parameters);
    return d;
}

// The factory returns a new, unprepared effect on each call; it writes no output until Prepare has
// run.
void RegisterChorusEffect() {
    const EffectTypeDescriptor d = MakeChorusTypeDescriptor();
    EffectRegistry::Instance().Register(d.uuid, d, [] { return std::unique_ptr<EffectProcessor>(new ChorusEffect()); });
}

void RegisterFlangerEffect() {
    const EffectTypeDescriptor d = MakeFlangerTypeDescriptor();
    EffectRegistry::Instance().Register(d.uuid, d, [] { return std::unique_ptr<EffectProcessor>(new FlangerEffect()); });
}

} // namespace tonewell
