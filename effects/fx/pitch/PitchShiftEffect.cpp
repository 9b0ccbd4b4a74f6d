/*
 * Turns two sets of effect parameters into a shift, an engine choice and a mix for one shared
 * stereo path, and registers both effects with their descriptors. A shift change goes to both
 * engines at once through SetShift; engine and mix are only stored and reach the path as arguments
 * of the next Process call. There the path compares them with its current weights, runs each
 * engine that is audible or about to be, and ramps between them sample by sample. Prepare must run
 * first, then SetShift, then Reset, because each relies on what the one before it set.
 */
#include "effects/fx/pitch/PitchShiftEffect.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "effects/catalogue/EffectRegistry.h"
#include "effects/catalogue/FactoryPresetTable.h"
#include "effects/fx/pitch/OctaveEffect.h"
#include "engine/dsp/ScopedFlushDenormals.h"

namespace tonewell {

namespace {

// The order is the engine's numeric value, which the path compares with 0 and 1.
const char* const kEngineLabels[] = {"High Quality", "Low Latency"};

// Defaults and limits here repeat the member initialisers and the clamps in SetParameter, so a
// change to one needs the others changed too.
const ParameterTableRow kPitchShiftRows[] = {
    {"semitones", "Semitones", 0, -12, 12, "st", "", false, 1},
    {"mix", "Mix", 1, 0, 1, "amount", "", false, 0},
    {"engine", "Engine", 0, 0, 1, "enum", "", false, 1, kEngineLabels, 2},
    {"stepMode", "Snap to Semitone", 1, 0, 1, "toggle", "", false, 0},
    {"minSemitones", "Range Min", -12, -12, 12, "st", "", false, 1},
    {"maxSemitones", "Range Max", 12, -12, 12, "st", "", false, 1},
};

const ParameterTableRow kTransposeRows[] = {
    {"semitones", "Semitones", 0, -36, 12, "st", "", false, 1},
    {"mix", "Mix", 1, 0, 1, "amount", "", false, 0},
    {"engine", "Engine", 0, 0, 1, "enum", "", false, 1, kEngineLabels, 2},
};

// A preset's shift has to lie inside its own range, or ApplyShift would clamp it: −12 goes with a
// top of 0, and 12 and 7 with a bottom of 0.
const FactoryPresetRecord kPitchShiftPresets[] = {
    {"full-range", "Full Range", {}},
    {"octave-down", "Octave Down", {{"semitones", -12}, {"engine", 1}, {"maxSemitones", 0}}},
    {"octave-up-blend", "Octave Up Blend", {{"semitones", 12}, {"mix", 0.4}, {"minSemitones", 0}}},
    {"fifth-harmony", "Fifth Harmony", {{"semitones", 7}, {"mix", 0.5}, {"engine", 1}, {"minSemitones", 0}}},
    {"whammy-up", "Whammy Up", {{"engine", 1}, {"stepMode", 0}, {"minSemitones", 0}}},
    {"dive-bomb", "Dive Bomb", {{"engine", 1}, {"stepMode", 0}, {"maxSemitones", 0}}},
    {"step-whammy", "Step Whammy", {{"engine", 1}, {"minSemitones", 0}}},
};

// Needs lo ≤ hi. NaN fails both comparisons and gives lo, where std::clamp would hand it on.
double Clamp(double v, double lo, double hi) noexcept { return v > hi ? hi : (v >= lo ? v : lo); }

void Register(const EffectTypeDescriptor& d, EffectFactory factory) {
    EffectRegistry::Instance().Register(d.uuid, d, std::move(factory));
}

} // namespace

const char* PitchEffectGroup() noexcept { return "pitch"; }

// ---- shared two-engine path -------------------------------------------------------------

void DualEnginePitchPath::Prepare(double sampleRate, int maxBlock, float tonalityLimitHz) {
    // A rate that is zero, negative or NaN falls back to 48000, so the divisions by it stay
    // defined.
    sampleRate_ = sampleRate > 0.0 ? sampleRate : 48000.0;
    maxBlock_ = std::max(maxBlock, 1);
    tonalityLimitHz_ = tonalityLimitHz;
    // Weight change per sample for a full fade in 10 ms: 1/480 at 48 kHz. The floor of one sample
    // keeps the step from exceeding 1.
    fadeStep_ = static_cast<float>(1.0 / std::max(1.0, 0.01 * sampleRate_));
    mix_.SetLength(GlideSamples(0.01, sampleRate_));
    mixPrimed_ = false;
    spectralLeft_.assign(static_cast<std::size_t>(maxBlock_), 0.0f);
    spectralRight_.assign(static_cast<std::size_t>(maxBlock_), 0.0f);
    zeros_.assign(static_cast<std::size_t>(maxBlock_), 0.0f);
    ConfigurePitchEngine(spectral_, 2, sampleRate_);
    splice_.Prepare(sampleRate_);
    prepared_ = true;
    // Comes after the spectral engine is configured, since the ring is sized from that engine's
    // latency and priming length.
    dryHistory_.Setup(spectral_.LatencySamples(), spectral_.PrimeLength(), maxBlock_);
}

// Before Prepare only the splice engine's fields are set, so an owner must call this again once
// the path is prepared. The tonality limit is passed as a fraction of the sample rate (8000 Hz at
// 48 kHz is 0.167); above it the spectral engine moves frequencies by a constant offset instead of
// multiplying them.
void DualEnginePitchPath::SetShift(double semitones, bool glide) noexcept {
    splice_.targetSemitones = semitones;
    splice_.glide = glide;
    if (prepared_) spectral_.SetTransposeSemitones(static_cast<float>(semitones), tonalityLimitHz_ / static_cast<float>(sampleRate_));
}

// Puts the weights straight on their targets, so playback after a reset starts without a
// crossfade. The flags make whichever engine plays first restart from history, and −1 marks that
// no splice delay has been read yet. The engine must be 0 or 1; another value would give neither
// engine any weight.
void DualEnginePitchPath::Reset(bool shifting, int engine) noexcept {
    if (prepared_) {
        spectral_.Reset();
        splice_.Reset();
    }
    dryHistory_.Clear();
    mixPrimed_ = false;
    spectralNeedsPrime_ = true;
    spliceNeedsJump_ = true;
    spliceDryDelay_ = -1;
    spliceDryFade_ = 1.0f;
    dryWeight_ = shifting ? 0.0f : 1.0f;
    spectralWeight_ = shifting && engine == 0 ? 1.0f : 0.0f;
    spliceWeight_ = shifting && engine == 1 ? 1.0f : 0.0f;
}

// Reports the latency of the path being faded to, at once and not when the crossfade ends. It is 0
// without a shift, as the plain input is not delayed.
int DualEnginePitchPath::Latency(bool shifting, int engine) const noexcept {
    if (!prepared_ || !shifting) return 0;
    return engine == 1 ? splice_.LatencySamples() : spectral_.LatencySamples();
}

void DualEnginePitchPath::Process(const float* const* inputs, float* const* outputs, int n, bool shifting,
                                  int engine, double mix) noexcept {
    // The work buffers hold maxBlock_ samples, so a longer block is cut and the rest of the output
    // stays unwritten.
    n = std::min(n, maxBlock_);
    const float* inL = inputs[0] ? inputs[0] : zeros_.data();
    const float* inR = inputs[1] ? inputs[1] : inL;
    float* outL = outputs[0];
    float* outR = outputs[1];
    const float dryTarget = shifting ? 0.0f : 1.0f;
    const float spectralTarget = shifting && engine == 0 ? 1.0f : 0.0f;
    const float spliceTarget = shifting && engine == 1 ? 1.0f : 0.0f;
    // An engine runs while it still has weight or is the target, so both run during a switch
    // between them. The test is made once per block, and an engine that fades out midway runs to
    // the block's end.
    const bool spectralOn = spectralWeight_ > 0.0f || spectralTarget > 0.0f;
    const bool spliceOn = spliceWeight_ > 0.0f || spliceTarget > 0.0f;
    // A mix moved once per block glides rather than stepping with each block.
    if (!mixPrimed_) {
        mix_.Jump(mix);
        mixPrimed_ = true;
    }
    mix_.Aim(mix);
    // With both engines silent the input passes through, but the histories are still fed so that
    // an engine can start from recent sound.
    if (!spectralOn && !spliceOn) {
        mix_.Advance(n);
        for (int i = 0; i < n; ++i) {
            dryHistory_.Write(inL[i], inR[i]);
            splice_.PushInput(inL[i], inR[i]);
            if (outL) outL[i] = inL[i];
            if (outR) outR[i] = inR[i];
        }
        spectralNeedsPrime_ = spliceNeedsJump_ = true;
        // Raising a partly faded dry weight to 1 makes no step: alone in the sum, it was already
        // divided by itself.
        dryWeight_ = 1.0f;
        return;
    }
    if (spectralOn) {
        if (spectralNeedsPrime_) {
            // The ring still ends at the previous block here, as this block is written to it in
            // the loop below. Writing it earlier would feed these samples to the engine twice,
            // once by priming and once by Process.
            PrimePitchEngineFromHistory(spectral_, dryHistory_);
            spectralNeedsPrime_ = false;
        }
        const float* ins[2] = {inL, inR};
        float* outs[2] = {spectralLeft_.data(), spectralRight_.data()};
        spectral_.Process(ins, n, outs, n);
    } else {
        spectralNeedsPrime_ = true;
    }
    if (!spliceOn) spliceNeedsJump_ = true;
    const bool jump = spliceOn && spliceNeedsJump_;
    const int spliceLatency = splice_.LatencySamples();
    if (spliceLatency != spliceDryDelay_) {
        // A splice path coming in (its weight fades up) takes the figure at once; a playing
        // one fades its dry share over from the delay it read at, and one turned back inside
        // that fade fades back from where it stands.
        const bool playing = spliceOn && !jump && spliceDryDelay_ >= 0;
        const bool back = playing && spliceDryFade_ < 1.0f && spliceDryFrom_ == spliceLatency;
        // Going from a delay of 192 to 499 starts the fade at 0. If the shift turns back at 0.3,
        // the fade becomes 0.7 with the delays swapped, so the blend stays 0.3 of the 499 read and
        // 0.7 of the 192 read. The old fade and the old delays are needed here, so the order of
        // these assignments matters.
        spliceDryFade_ = back ? 1.0f - spliceDryFade_ : (playing ? 0.0f : 1.0f);
        spliceDryFrom_ = playing ? spliceDryDelay_ : spliceLatency;
        spliceDryDelay_ = spliceLatency;
    }
    for (int i = 0; i < n; ++i) {
        const float xl = inL[i], xr = inR[i];
        float dl = 0.0f, dr = 0.0f;
        // Both histories take every sample whichever engine plays, or an engine starting later
        // would find a gap.
        dryHistory_.WriteAndRead(xl, xr, dl, dr);
        splice_.PushInput(xl, xr);
        if (jump && i == 0) {
            splice_.ApplyShiftNow();
            spliceNeedsJump_ = false;
        }
        const auto m = static_cast<float>(mix_.Next());
        float sumL = dryWeight_ * xl, sumR = dryWeight_ * xr;
        float total = dryWeight_;
        if (spectralOn) {
            sumL += spectralWeight_ * (m * spectralLeft_[static_cast<std::size_t>(i)] + (1.0f - m) * dl);
            sumR += spectralWeight_ * (m * spectralRight_[static_cast<std::size_t>(i)] + (1.0f - m) * dr);
            total += spectralWeight_;
        }
        if (spliceOn) {
            float wl = 0.0f, wr = 0.0f, sl = 0.0f, sr = 0.0f;
            splice_.Process(wl, wr);
            splice_.ReadDry(spliceLatency, sl, sr);
            if (spliceDryFade_ < 1.0f) {
                float fl = 0.0f, fr = 0.0f;
                splice_.ReadDry(spliceDryFrom_, fl, fr);
                sl = spliceDryFade_ * sl + (1.0f - spliceDryFade_) * fl;
                sr = spliceDryFade_ * sr + (1.0f - spliceDryFade_) * fr;
                // Stepped after use, so the first sample of a fade is read wholly at the old
                // delay.
                spliceDryFade_ = std::min(1.0f, spliceDryFade_ + fadeStep_);
            }
            sumL += spliceWeight_ * (m * wl + (1.0f - m) * sl);
            sumR += spliceWeight_ * (m * wr + (1.0f - m) * sr);
            total += spliceWeight_;
        }
        // Weights need not sum to 1 when a fade is interrupted. Choosing the splice engine while
        // dry is 0.6 and spectral 0.4 gives 0.3, 0.1 and 0.3 after 144 samples at 48 kHz; dividing
        // by 0.7 keeps the level.
        const float l = total > 1e-6f ? sumL / total : 0.0f;
        const float r = total > 1e-6f ? sumR / total : 0.0f;
        if (outL) outL[i] = std::isfinite(l) ? l : 0.0f;
        if (outR) outR[i] = std::isfinite(r) ? r : 0.0f;
        const auto toward = [this](float& w, float target) {
            // The min and max make a weight land exactly on its target. An engine is switched off
            // only at exactly 0, so a remainder would keep it running.
            w = w < target ? std::min(target, w + fadeStep_) : std::max(target, w - fadeStep_);
        };
        toward(dryWeight_, dryTarget);
        toward(spectralWeight_, spectralTarget);
        toward(spliceWeight_, spliceTarget);
    }
}

// ---- pitch shift --------------------------------------------------------------------------

std::span<const ParameterTableRow> PitchShiftEffect::ParameterTable() noexcept { return kPitchShiftRows; }

std::vector<FactoryPreset> PitchShiftEffect::FactoryPresets(const std::vector<EffectParameterDescriptor>& parameters) {
    return BuildFactoryPresets(parameters, kPitchShiftPresets);
}

void PitchShiftEffect::Prepare(double rate, int maxBlock) {
    sampleRate = rate;
    maxBlockSize = maxBlock;
    path_.Prepare(rate, maxBlock, 8000.0f);
    // Reset picks its starting weights from the applied shift, so the shift must be worked out
    // first.
    ApplyShift();
    Reset();
}

void PitchShiftEffect::Reset() { path_.Reset(Shifting(), engine_); }

// Rounds before clamping, so the range has the last word: 7.4 snaps to 7, then a top of 5 gives 5.
// Bounds set in reverse are swapped, not rejected. The requested value stays in semitones_, so
// widening the range brings it back.
void PitchShiftEffect::ApplyShift() noexcept {
    double v = stepMode_ ? std::round(semitones_) : semitones_;
    v = Clamp(v, std::min(rangeMin_, rangeMax_), std::max(rangeMin_, rangeMax_));
    applied_ = v;
    path_.SetShift(v, !stepMode_);
}

// Ignores unknown ids and non-finite values. Only parameters that affect the shift reach
// ApplyShift at the end; mix and engine return early.
void PitchShiftEffect::SetParameter(const std::string& id, double value) {
    if (!std::isfinite(value)) return;
    if (id == "semitones") semitones_ = Clamp(value, -12.0, 12.0);
    else if (id == "minSemitones") rangeMin_ = Clamp(value, -12.0, 12.0);
    else if (id == "maxSemitones") rangeMax_ = Clamp(value, -12.0, 12.0);
    else if (id == "stepMode") stepMode_ = value >= 0.5;
    else if (id == "mix") {
        mix_ = Clamp(value, 0.0, 1.0);
        return;
    } else if (id == "engine") {
        engine_ = value >= 0.5 ? 1 : 0;
        return;
    } else {
        return;
    }
    ApplyShift();
}

// Returns the shift as requested, which can differ from the snapped and clamped one that is heard.
double PitchShiftEffect::GetParameter(const std::string& id) const {
    if (id == "semitones") return semitones_;
    if (id == "minSemitones") return rangeMin_;
    if (id == "maxSemitones") return rangeMax_;
    if (id == "stepMode") return stepMode_ ? 1.0 : 0.0;
    if (id == "mix") return mix_;
    if (id == "engine") return engine_ == 1 ? 1.0 : 0.0;
    return 0.0;
}

// Only the shift has a moving range: it follows the two bounds, with a step of 0 when free.
bool PitchShiftEffect::GetParameterRange(const std::string& id, ParameterRange& out) const {
    if (id != "semitones") return false;
    out.min = std::min(rangeMin_, rangeMax_);
    out.max = std::max(rangeMin_, rangeMax_);
    out.step = stepMode_ ? 1.0 : 0.0;
    return true;
}

int PitchShiftEffect::GetLatencySamples() const { return path_.Latency(Shifting(), engine_); }
std::string PitchShiftEffect::GetGroup() const { return PitchEffectGroup(); }

void PitchShiftEffect::Process(const float* const* inputs, float* const* outputs, int n) {
    if (!inputs || !outputs || n < 1) return;
    ScopedFlushDenormals flush;
    // Before Prepare the path's buffers are empty, so the input is passed on here instead.
    if (!path_.Prepared()) {
        const float* l = inputs[0];
        const float* r = inputs[1] ? inputs[1] : l;
        for (int i = 0; i < n; ++i) {
            if (outputs[0]) outputs[0][i] = l ? l[i] : 0.0f;
            if (outputs[1]) outputs[1][i] = r ? r[i] : 0.0f;
        }
        return;
    }
    path_.Process(inputs, outputs, n, Shifting(), engine_, mix_);
}

// ---- transpose ----------------------------------------------------------------------------

std::span<const ParameterTableRow> TransposeEffect::ParameterTable() noexcept { return kTransposeRows; }

void TransposeEffect::Prepare(double rate, int maxBlock) {
    sampleRate = rate;
    maxBlockSize = maxBlock;
    path_.Prepare(rate, maxBlock, 16000.0f);
    path_.SetShift(semitones_, false);
    Reset();
}

void TransposeEffect::Reset() { path_.Reset(semitones_ != 0, engine_); }

void TransposeEffect::SetParameter(const std::string& id, double value) {
    if (!std::isfinite(value)) return;
    if (id == "semitones") {
        const int s = static_cast<int>(std::round(Clamp(value, -36.0, 12.0)));
        // Values that round to the same semitone, such as 1.8 and 2.2, do not disturb the engines
        // again.
        if (s == semitones_) return;
        semitones_ = s;
        path_.SetShift(s, false);
    } else if (id == "mix") {
        mix_ = Clamp(value, 0.0, 1.0);
    } else if (id == "engine") {
        engine_ = value >= 0.5 ? 1 : 0;
    }
}

double TransposeEffect::GetParameter(const std::string& id) const {
    if (id == "semitones") return semitones_;
    if (id == "mix") return mix_;
    if (id == "engine") return engine_ == 1 ? 1.0 : 0.0;
    return 0.0;
}

int TransposeEffect::GetLatencySamples() const { return path_.Latency(semitones_ != 0, engine_); }
std::string TransposeEffect::GetGroup() const { return PitchEffectGroup(); }

void TransposeEffect::Process(const float* const* inputs, float* const* outputs, int n) {
    if (!inputs || !outputs || n < 1) return;
    ScopedFlushDenormals flush;
    if (!path_.Prepared()) {
        const float* l = inputs[0];
        const float* r = inputs[1] ? inputs[1] : l;
        for (int i = 0; i < n; ++i) {
            if (outputs[0]) outputs[0][i] = l ? l[i] : 0.0f;
            if (outputs[1]) outputs[1][i] = r ? r[i] : 0.0f;
        }
        return;
    }
    path_.Process(inputs, outputs, n, semitones_ != 0, engine_, mix_);
}

// ---- registration -------------------------------------------------------------------------

void RegisterPitchShiftEffect() {
    EffectTypeDescriptor d;
    d.uuid = PitchShiftEffect::kUuid;
    d.typeIds = {PitchShiftEffect::kTypeId};
    d.name = "Pitch Shift";
    d.category = "pitch";
    d.description = "Pitch shift, free or in whole semitones, within a range an expression pedal sweeps; the Low "
                    "Latency engine follows a pedal instantly";
    d.parameters = CollectParameterDescriptors(PitchShiftEffect::ParameterTable());
    // Presets are built against the descriptors, so the parameters must be collected first.
    d.presets = PitchShiftEffect::FactoryPresets(d.parameters);
    Register(d, [] { return std::unique_ptr<EffectProcessor>(std::make_unique<PitchShiftEffect>()); });
}

void RegisterTransposeEffect() {
    EffectTypeDescriptor d;
    d.uuid = TransposeEffect::kUuid;
    d.typeIds = {TransposeEffect::kTypeId};
    d.name = "Transpose";
    d.category = "pitch";
    d.description = "Transpose in whole semitones; the Low Latency engine keeps every attack on time";
    d.parameters = CollectParameterDescriptors(TransposeEffect::ParameterTable());
    Register(d, [] { return std::unique_ptr<EffectProcessor>(std::make_unique<TransposeEffect>()); });
}

} // namespace tonewell
