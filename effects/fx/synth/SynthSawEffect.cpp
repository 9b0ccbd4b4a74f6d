/*
 * Runs a pitch-following synth sample by sample: Process feeds the mono input to the pitch tracker
 * and to an envelope follower, and TakeDetectorResult turns each new estimate into a candidate
 * pitch. The sounding pitch glides or jumps towards that candidate and drives one or two phase
 * accumulators through Oscillator, whose output is scaled by the envelope and added to the dry
 * signal. SetParameter stores values already converted to ratios, linear gains and coefficients,
 * so the sample loop needs no pow or exp. Coefficients depend on the sample rate, so Prepare
 * recomputes them before it ends in Reset.
 */
#include "effects/fx/synth/SynthSawEffect.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <string_view>

#include "effects/catalogue/EffectRegistry.h"
#include "effects/catalogue/FactoryPresetTable.h"
#include "engine/dsp/ScopedFlushDenormals.h"

namespace tonewell {
namespace {

// The order must match the WaveShape enum, because the stored value is used as the shape number.
const char* const kShapeLabels[] = {"Saw", "Square", "Triangle", "Sine"};

// Defaults and limits are repeated by hand in the field initialisers and in SetParameter's clamps,
// for example 100 within 10 to 1000 for "release", so a change here must be made there too.
const ParameterTableRow kSynthSawRows[] = {
    {"mix", "Mix", 1, 0, 1, "amount", "", false, 0},
    {"attack", "Attack", 5, 0.1, 100, "ms", "", false, 0},
    {"release", "Release", 100, 10, 1000, "ms", "", false, 0},
    {"detune", "Detune", 0, -100, 100, "cents", "", false, 0},
    {"octaveShift", "Octave", 0, -2, 2, "oct", "", false, 1},
    {"glide", "Glide", 10, 0, 500, "ms", "", false, 0},
    {"outputGain", "Output", 0, -24, 12, "dB", "", false, 0},
    {"gate", "Gate", -60, -80, 0, "dB", "", false, 0},
    {"voice2Semitones", "Voice 2 Pitch", 0, -24, 24, "st", "", false, 1},
    {"voice2Mix", "Voice 2 Mix", 0, 0, 1, "amount", "", false, 0},
    {"waveShape", "Wave Shape", 0, 0, 3, "enum", "voice1", false, 1, kShapeLabels, 4},
    {"pulseWidth", "Pulse Width", 0.5, 0.1, 0.9, "amount", "voice1", false, 0},
    {"voice2WaveShape", "V2 Wave Shape", 0, 0, 3, "enum", "voice2", false, 1, kShapeLabels, 4},
    {"voice2PulseWidth", "V2 Pulse Width", 0.5, 0.1, 0.9, "amount", "voice2", false, 0},
};
// Catches a row added without raising the count; the matching branches in SetParameter and
// GetParameter are not checked by it.
static_assert(std::size(kSynthSawRows) == SynthSawEffect::kParameterCount);

// The output level and the gate threshold belong to the player's rig, not to a sound.
const FactoryPresetRecord kSynthSawPresets[] = {
    {"classic-saw", "Classic Saw", {}},
    {"synth-bass",
     "Synth Bass",
     {{"attack", 2}, {"release", 80}, {"octaveShift", -1}, {"glide", 5}, {"voice2Mix", 0.25}, {"waveShape", 1},
      {"voice2WaveShape", 0}}},
    {"square-lead",
     "Square Lead",
     {{"attack", 4}, {"release", 120}, {"glide", 40}, {"voice2Semitones", 12}, {"voice2Mix", 0.5}, {"waveShape", 1},
      {"voice2WaveShape", 2}}},
    {"fifth-stack",
     "Fifth Stack",
     {{"release", 150}, {"voice2Semitones", 7}, {"voice2Mix", 0.35}, {"voice2WaveShape", 1}}},
    {"sine-flute",
     "Sine Flute",
     {{"attack", 15}, {"release", 300}, {"octaveShift", 1}, {"glide", 60}, {"voice2Semitones", -12},
      {"voice2Mix", 0.25}, {"waveShape", 3}, {"voice2WaveShape", 3}}},
    {"saw-pad", "Saw Pad", {{"attack", 45}, {"release", 900}, {"glide", 80}, {"voice2Semitones", 12}, {"voice2Mix", 0.2}}},
    {"sub-octave-blend",
     "Sub Octave Blend",
     {{"mix", 0.5}, {"attack", 3}, {"release", 120}, {"octaveShift", -1}, {"waveShape", 1}}},
};

// Above hi gives hi, at or above lo the value, anything else (NaN too) lo.
double ClampLow(double value, double lo, double hi) noexcept {
    if (value > hi) return hi;
    // NaN fails both comparisons and falls through to lo, whereas std::clamp would hand it back.
    if (value >= lo) return value;
    return lo;
}

int ShapeOf(double value) noexcept { return static_cast<int>(ClampLow(std::round(value), 0.0, 3.0)); }

// Keeps a phase in [0, 1): 1.25 becomes 0.25. A tiny negative phase can round to exactly 1.0 after
// the subtraction, so that case is mapped to 0.
double Wrap(double phase) noexcept {
    phase -= std::floor(phase);
    return phase < 1.0 ? phase : 0.0;
}

} // namespace

float PolyBlep(double t, double dt) noexcept {
    // Written as a negation so that a NaN increment also gives no correction, as zero does, before
    // anything is divided by it.
    if (!(dt > 0.0)) return 0.0f;
    if (t < dt) {
        const double x = t / dt;
        // Runs from −1 at the step to 0 one increment later; with dt 0.01 and t 0.005, x is 0.5
        // and the result −0.25.
        return static_cast<float>(2.0 * x - x * x - 1.0);
    }
    if (t > 1.0 - dt) {
        const double x = (t - 1.0) / dt;
        // Mirrors the other side, rising from 0 one increment before the wrap towards 1 at it;
        // with dt 0.01 and t 0.995, x is −0.5 and the result 0.25.
        return static_cast<float>(x * x + 2.0 * x + 1.0);
    }
    return 0.0f;
}

float SynthSawEffect::Oscillator(double a, double dt, int shape, double w) noexcept {
    switch (shape) {
    case kSquare: {
        // Phase measured from the falling edge at w, wrapped into [0, 1), so the same correction
        // can be applied to that edge with the opposite sign.
        double b = a - w;
        if (b < 0.0) b += 1.0;
        const double level = a < w ? 1.0 : -1.0;
        // The raw square averages 2w − 1, which is subtracted to remove DC. With w 0.25 the levels
        // become 1.5 and −0.5, and 0.25 × 1.5 − 0.75 × 0.5 is 0.
        return static_cast<float>(level - (2.0 * w - 1.0) + PolyBlep(a, dt) - PolyBlep(b, dt));
    }
    case kTriangle:
        // Starts at 1, reaches −1 at half a cycle and returns; the waveform has no jump, so no
        // step correction is applied.
        return static_cast<float>(2.0 * std::fabs(2.0 * a - 1.0) - 1.0);
    case kSine:
        return static_cast<float>(std::sin(2.0 * std::numbers::pi * a));
    default:
        // The correction pulls the wrap through zero: at phase 0 the ramp is −1 and the correction
        // −1, which gives 0.
        return static_cast<float>((2.0 * a - 1.0) - PolyBlep(a, dt));
    }
}

// The coefficient fields start at 1, an immediate follow, so they are derived here from the
// default times.
SynthSawEffect::SynthSawEffect() {
    UpdateEnvelopeCoefficients();
    UpdateGlideCoefficient();
}

std::span<const ParameterTableRow> SynthSawEffect::ParameterTable() noexcept { return kSynthSawRows; }

void SynthSawEffect::UpdateEnvelopeCoefficients() noexcept {
    // One-pole coefficient for a time constant in samples, held to at least one sample. 5 ms at 48
    // kHz is 240 samples, giving about 0.00416 per sample.
    attackCoefficient_ = 1.0 - std::exp(-1.0 / std::max(attackMs_ * 0.001 * sampleRate, 1.0));
    releaseCoefficient_ = 1.0 - std::exp(-1.0 / std::max(releaseMs_ * 0.001 * sampleRate, 1.0));
}

void SynthSawEffect::UpdateGlideCoefficient() noexcept {
    const double g = glideMs_ * sampleRate;
    // Same one-pole form with the milliseconds folded into the exponent: 10 ms at 48 kHz is 480
    // samples, about 0.00208. A glide of 0 would divide by zero, so it selects 1, an immediate
    // move.
    glideCoefficient_ = g * 0.001 > 0.0 ? 1.0 - std::exp(-1000.0 / g) : 1.0;
}

// An unknown id is ignored. Mix, output gain, voice 2 mix and detune reach the sound through
// glides; the other settings act directly from their stored form.
void SynthSawEffect::SetParameter(const std::string& id, double value) {
    const std::string_view key = id;
    if (key == "mix") {
        mix_ = static_cast<float>(ClampLow(value, 0.0, 1.0));
    } else if (key == "attack") {
        attackMs_ = ClampLow(value, 0.1, 100.0);
        UpdateEnvelopeCoefficients();
    } else if (key == "release") {
        releaseMs_ = ClampLow(value, 10.0, 1000.0);
        UpdateEnvelopeCoefficients();
    } else if (key == "detune") {
        detuneCents_ = ClampLow(value, -100.0, 100.0);
        // Stored as a ratio for the sample loop; 100 cents give about 1.0595.
        detuneRatio_ = std::pow(2.0, detuneCents_ / 1200.0);
    } else if (key == "octaveShift") {
        octaveShift_ = ClampLow(value, -2.0, 2.0);
        octaveRatio_ = std::pow(2.0, octaveShift_);
    } else if (key == "glide") {
        glideMs_ = ClampLow(value, 0.0, 500.0);
        UpdateGlideCoefficient();
    } else if (key == "outputGain") {
        outputGain_ = static_cast<float>(std::pow(10.0, ClampLow(value, -24.0, 12.0) / 20.0));
    } else if (key == "gate") {
        gateLevel_ = static_cast<float>(std::pow(10.0, ClampLow(value, -80.0, 0.0) / 20.0));
    } else if (key == "voice2Semitones") {
        voice2Semitones_ = ClampLow(value, -24.0, 24.0);
        voice2Ratio_ = std::pow(2.0, voice2Semitones_ / 12.0);
    } else if (key == "voice2Mix") {
        voice2Mix_ = static_cast<float>(ClampLow(value, 0.0, 1.0));
    } else if (key == "waveShape") {
        waveShape_ = ShapeOf(value);
    } else if (key == "pulseWidth") {
        pulseWidth_ = ClampLow(value, 0.1, 0.9);
    } else if (key == "voice2WaveShape") {
        voice2WaveShape_ = ShapeOf(value);
    } else if (key == "voice2PulseWidth") {
        voice2PulseWidth_ = ClampLow(value, 0.1, 0.9);
    }
}

double SynthSawEffect::GetParameter(const std::string& id) const {
    const std::string_view key = id;
    const auto db = [](float linear) {
        // The small offset keeps the logarithm finite for a gain of 0. Values return through
        // float, so a dB setting reads back only to within rounding.
        return static_cast<double>(static_cast<float>(20.0 * std::log10(static_cast<double>(linear) + 1e-10)));
    };
    if (key == "mix") return mix_;
    if (key == "attack") return attackMs_;
    if (key == "release") return releaseMs_;
    if (key == "detune") return detuneCents_;
    if (key == "octaveShift") return octaveShift_;
    if (key == "glide") return glideMs_;
    if (key == "outputGain") return db(outputGain_);
    if (key == "gate") return db(gateLevel_);
    if (key == "voice2Semitones") return voice2Semitones_;
    if (key == "voice2Mix") return voice2Mix_;
    if (key == "waveShape") return waveShape_;
    if (key == "pulseWidth") return pulseWidth_;
    if (key == "voice2WaveShape") return voice2WaveShape_;
    if (key == "voice2PulseWidth") return voice2PulseWidth_;
    return 0.0;
}

std::vector<FactoryPreset> SynthSawEffect::FactoryPresets(const std::vector<EffectParameterDescriptor>& parameters) {
    // The two ids are the rig settings that no preset record above sets.
    return BuildFactoryPresets(parameters, kSynthSawPresets, {"outputGain", "gate"});
}

void SynthSawEffect::Prepare(double rate, int block) {
    // Stored first because the coefficient updates below read it; a NaN rate also selects 48000.
    sampleRate = rate > 0.0 ? rate : 48000.0;
    maxBlockSize = block;
    detector_.Prepare(sampleRate);
    // Keeps both voices under half the sample rate: 21600 Hz at 48 kHz.
    maximumHz_ = 0.45 * sampleRate;
    UpdateEnvelopeCoefficients();
    UpdateGlideCoefficient();
    const int glide = GlideSamples(0.01, sampleRate);
    for (LinearGlide* g : {&mixGlide_, &outputGlide_, &voice2MixGlide_, &detuneGlide_}) g->SetLength(glide);
    Reset();
}

void SynthSawEffect::Reset() {
    phase1_ = phase2_ = 0.0;
    currentHz_ = candidateHz_ = 0.0;
    envelope_ = previousEnvelope_ = 0.0f;
    clarity_ = 0.0f;
    onset_ = false;
    stableCount_ = 0;
    lowConfidence_ = false;
    detector_.Reset();
    // Read after the tracker's reset, so that only an analysis made from here on counts as new.
    lastResultCount_ = detector_.AnalysisCount();
    // Makes the next block start at the current settings instead of gliding from old ones.
    glidesPrimed_ = false;
}

// Called once per new analysis. A valid estimate replaces the candidate, but only clarity above
// 0.7 counts towards stability and ends the onset phase. An invalid one falls back to the
// confirmed pitch, if there is one, and marks it so that Process may follow it although the
// clarity is 0.
void SynthSawEffect::TakeDetectorResult() noexcept {
    // The confirmed pitch: the tracker keeps it through unconfident frames.
    const double hz = detector_.LastPitch();
    if (detector_.Valid()) {
        candidateHz_ = hz;
        clarity_ = detector_.Confidence();
        lowConfidence_ = false;
        if (clarity_ > 0.7f) {
            ++stableCount_;
            onset_ = false;
        }
    } else {
        clarity_ = 0.0f;
        stableCount_ = 0;
        if (hz > 0.0) {
            candidateHz_ = hz;
            lowConfidence_ = true;
        }
    }
}

void SynthSawEffect::Process(const float* const* inputs, float* const* outputs, int numSamples) {
    if (inputs == nullptr || outputs == nullptr || numSamples <= 0) return;
    const ScopedFlushDenormals flush;
    const float* left = inputs[0];
    const float* right = inputs[1];
    float* outLeft = outputs[0];
    float* outRight = outputs[1];
    const float gate = gateLevel_;
    const float attack = static_cast<float>(attackCoefficient_);
    const float release = static_cast<float>(releaseCoefficient_);
    mixGlide_.Aim(mix_);
    outputGlide_.Aim(outputGain_);
    voice2MixGlide_.Aim(voice2Mix_);
    detuneGlide_.Aim(detuneRatio_);
    // Without this the first block after a reset would fade from stale glide values.
    if (!glidesPrimed_) {
        for (LinearGlide* g : {&mixGlide_, &outputGlide_, &voice2MixGlide_, &detuneGlide_}) g->Jump(g->target);
        glidesPrimed_ = true;
    }
    const double rate = sampleRate;

    for (int i = 0; i < numSamples; ++i) {
        const auto mix = static_cast<float>(mixGlide_.Next());
        const float dry = 1.0f - mix;
        // The output gain scales only the synth part; the dry signal depends on mix alone.
        const float wet = mix * static_cast<float>(outputGlide_.Next());
        const auto voice2Mix = static_cast<float>(voice2MixGlide_.Next());
        const double detuneRatio = detuneGlide_.Next();
        float l = left != nullptr ? left[i] : 0.0f;
        float r = right != nullptr ? right[i] : 0.0f;
        // A single NaN or infinity would otherwise stay in the recursive envelope until the next
        // Reset.
        if (!std::isfinite(l)) l = 0.0f;
        if (!std::isfinite(r)) r = 0.0f;
        const float c = (l + r) * 0.5f;
        detector_.PushSample(c);

        const float level = std::fabs(c);
        envelope_ += (level - envelope_) * (level > envelope_ ? attack : release);
        // An onset is a rise of more than 15% of the new envelope within one sample, above the
        // gate. From silence at 48 kHz with the default attack, a sample of 0.3 lifts the envelope
        // to about 0.00125, over the default gate of 0.001, and qualifies.
        if (envelope_ - previousEnvelope_ > 0.15f * envelope_ && envelope_ > gate) {
            onset_ = true;
            stableCount_ = 0;
        }
        previousEnvelope_ = envelope_;

        // The tracker takes every sample but analyses only now and then; comparing counts handles
        // each result once, so stableCount_ counts estimates, not samples.
        if (detector_.AnalysisCount() != lastResultCount_) {
            lastResultCount_ = detector_.AnalysisCount();
            TakeDetectorResult();
        }

        double h = glideCoefficient_;
        // Capped at 1, since a larger step would overshoot the candidate. A held, unconfident
        // pitch keeps the normal glide speed.
        if (!lowConfidence_ && (onset_ || stableCount_ < 2)) h = std::min(4.0 * h, 1.0);
        if (candidateHz_ > 0.0 && (lowConfidence_ || clarity_ > 0.7f)) {
            // The floor of 1 Hz avoids dividing by zero after a reset; a first candidate of 110 Hz
            // gives a ratio of 110 and is therefore taken at once.
            const double ratio = candidateHz_ / std::max(currentHz_, 1.0);
            // From 110 Hz, 220 Hz has ratio 2 and jumps, while 123.5 Hz has ratio 1.12 and glides.
            if (ratio > 1.5 || ratio < 0.67) {
                currentHz_ = candidateHz_;
                // Phases restart only while the voice is gated off; doing so on a sounding voice
                // would click.
                if (envelope_ <= gate) phase1_ = phase2_ = 0.0;
            } else {
                currentHz_ += h * (candidateHz_ - currentHz_);
            }
        }

        float voice = 0.0f;
        // The limit applies to the tracked pitch, before octave and detune, so a 50 Hz note
        // shifted down an octave still sounds, at 25 Hz. While the test fails the phases stand
        // still.
        if (currentHz_ >= kLowestVoiceHz && envelope_ > gate) {
            const double f1 = std::clamp(currentHz_ * octaveRatio_ * detuneRatio, 20.0, maximumHz_);
            const double dt1 = f1 / rate;
            phase1_ = Wrap(phase1_ + dt1);
            const float s1 = Oscillator(phase1_, dt1, waveShape_, pulseWidth_);
            float s2 = 0.0f;
            if (voice2Mix > 0.0f) {
                // Derived from the already limited first voice, so octave shift and detune move
                // both voices together.
                const double f2 = std::clamp(f1 * voice2Ratio_, 20.0, maximumHz_);
                const double dt2 = f2 / rate;
                phase2_ = Wrap(phase2_ + dt2);
                s2 = Oscillator(phase2_, dt2, voice2WaveShape_, voice2PulseWidth_);
            }
            // The two weights add up to 1, and the envelope gives the oscillators the player's
            // dynamics.
            voice = (s1 * (1.0f - voice2Mix) + s2 * voice2Mix) * envelope_;
        }
        const float synth = wet * voice;
        // Both inputs were read into l and r before either write, so the output buffers may be the
        // input buffers.
        if (outLeft != nullptr) outLeft[i] = dry * l + synth;
        if (outRight != nullptr) outRight[i] = dry * r + synth;
    }
}

// ---- registration -------------------------------------------------------------------

EffectTypeDescriptor MakeSynthSawTypeDescriptor() {
    EffectTypeDescriptor d;
    d.uuid = SynthSawEffect::kUuid;
    d.name = "Synth Voice";
    d.category = "synth";
    d.description = "Converts audio to synthesized voice via pitch tracking (Saw, Square, Triangle, Sine)";
    d.typeIds = {SynthSawEffect::kTypeId};
    d.parameters = CollectParameterDescriptors(kSynthSawRows);
    // Built from the parameter descriptors, so these must be filled in first.
    d.presets = SynthSawEffect::FactoryPresets(d.parameters);
    return d;
}

void RegisterSynthSawEffect() {
    const EffectTypeDescriptor d = MakeSynthSawTypeDescriptor();
    EffectRegistry::Instance().Register(d.uuid, d,
                                        [] { return std::unique_ptr<EffectProcessor>(new SynthSawEffect()); });
}

} // namespace tonewell
