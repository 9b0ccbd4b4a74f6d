/*
 * Mixes an octave-up and an octave-down copy of a stereo signal with a delayed dry signal. Process
 * feeds both pitch engines the same block, low-passes their weighted sum and crossfades the result
 * with the undelayed input through wet_. Prepare has to come first: until then Process copies
 * input to output. SetParameter stores clamped targets, which Process takes up at the start of a
 * block and glides towards sample by sample. While the effect is idle the engines stand still and
 * the dry history keeps recording, so they can be primed when it becomes active again.
 */
#include "effects/fx/pitch/OctaveEffect.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>

#include "effects/catalogue/EffectRegistry.h"
#include "engine/dsp/ScopedFlushDenormals.h"

namespace tonewell {

namespace {

// The ids must match the strings tested in SetParameter and GetParameter; an unmatched id is
// ignored there or reads as 0.
const ParameterTableRow kOctaveRows[] = {
    {"octaveUp", "Oct Up", 0.6, 0, 1, "amount", "", false, 0},
    {"octaveDown", "Oct Down", 0.6, 0, 1, "amount", "", false, 0},
    {"tone", "Tone", 0.5, 0, 1, "amount", "", false, 0},
    {"mix", "Mix", 1, 0, 1, "amount", "", false, 0},
};

// NaN fails both comparisons and comes out as 0.
float Clamp01(double v) noexcept { return static_cast<float>(v > 1.0 ? 1.0 : (v >= 0.0 ? v : 0.0)); }

} // namespace

std::span<const ParameterTableRow> OctaveEffect::ParameterTable() noexcept { return kOctaveRows; }

// One-pole low-pass coefficient for a cutoff running from 400 Hz at tone 0 to 4000 Hz at tone 1.
// Tone 0.5 at 48 kHz gives 2200 Hz and a coefficient of about 0.25.
void OctaveEffect::UpdateTone() noexcept {
    toneCoefficient_ = static_cast<float>(
        1.0 - std::exp(-2.0 * std::numbers::pi * (400.0 + 3600.0 * tone_) / std::max(1.0, rate_)));
}

void OctaveEffect::Prepare(double rate, int maxBlock) {
    sampleRate = rate;
    maxBlockSize = maxBlock;
    rate_ = rate > 0.0 ? rate : 48000.0;
    maxBlock_ = std::max(maxBlock, 1);
    for (auto* v : {&upLeft_, &upRight_, &downLeft_, &downRight_, &zeros_})
        v->assign(static_cast<std::size_t>(maxBlock_), 0.0f);
    ConfigurePitchEngine(upEngine_, 2, rate_);
    ConfigurePitchEngine(downEngine_, 2, rate_);
    prepared_ = true;
    upEngine_.SetTransposeSemitones(12.0f, static_cast<float>(16000.0 / rate_));
    downEngine_.SetTransposeSemitones(-12.0f, static_cast<float>(16000.0 / rate_));
    UpdateTone();
    // Must follow the engine set-up above, since the history is sized from their latencies and
    // prime lengths; the larger of each covers both engines.
    dryHistory_.Setup(std::max(upEngine_.LatencySamples(), downEngine_.LatencySamples()),
                      std::max(upEngine_.PrimeLength(), downEngine_.PrimeLength()), maxBlock_);
    // Full crossfade in 10 ms: 1/480 per sample at 48 kHz. The inner max keeps the step from
    // exceeding 1.
    wetStep_ = static_cast<float>(1.0 / std::max(1.0, 0.01 * rate_));
    const int glide = GlideSamples(0.01, rate_);
    for (LinearGlide* g : {&upGlide_, &downGlide_, &mixGlide_, &toneGlide_}) g->SetLength(glide);
    Reset();
}

void OctaveEffect::Reset() {
    if (prepared_) {
        upEngine_.Reset();
        downEngine_.Reset();
    }
    toneLeft_ = toneRight_ = 0.0f;
    dryHistory_.Clear();
    needsPrime_ = true;
    // Starts at the resting value, so no fade is heard after a reset; clearing glidesPrimed_
    // likewise makes the next block jump to its parameter values.
    wet_ = Inactive() ? 0.0f : 1.0f;
    glidesPrimed_ = false;
}

void OctaveEffect::SetParameter(const std::string& id, double value) {
    if (!std::isfinite(value)) return;
    if (id == "octaveUp") up_ = Clamp01(value);
    else if (id == "octaveDown") down_ = Clamp01(value);
    else if (id == "mix") mix_ = Clamp01(value);
    else if (id == "tone") {
        tone_ = Clamp01(value);
        UpdateTone();
    }
}

double OctaveEffect::GetParameter(const std::string& id) const {
    if (id == "octaveUp") return up_;
    if (id == "octaveDown") return down_;
    if (id == "tone") return tone_;
    if (id == "mix") return mix_;
    return 0.0;
}

int OctaveEffect::GetLatencySamples() const {
    // The latency is still reported while wet_ fades out, because the delayed path is audible
    // until it reaches 0.
    if (!prepared_ || (Inactive() && wet_ <= 0.0f)) return 0;
    return std::max(upEngine_.LatencySamples(), downEngine_.LatencySamples());
}

std::string OctaveEffect::GetGroup() const { return PitchEffectGroup(); }

void OctaveEffect::Process(const float* const* inputs, float* const* outputs, int n) {
    if (!inputs || !outputs || n < 1) return;
    ScopedFlushDenormals flush;
    // The work buffers hold maxBlock_ samples, so a prepared call handles at most that many.
    n = prepared_ ? std::min(n, maxBlock_) : n;
    const float* inL = inputs[0];
    const float* inR = inputs[1] ? inputs[1] : inputs[0];
    const auto bypass = [&] {
        for (int i = 0; i < n; ++i) {
            if (outputs[0]) outputs[0][i] = inL ? inL[i] : 0.0f;
            if (outputs[1]) outputs[1][i] = inR ? inR[i] : 0.0f;
        }
    };
    if (!prepared_) return bypass();
    if (!inL) inL = inR = zeros_.data();
    float target = 1.0f;
    if (Inactive()) {
        // The engines miss these blocks and their state goes stale, so the history is still fed
        // and a new priming is requested for the next active block.
        if (wet_ <= 0.0f) {
            for (int i = 0; i < n; ++i) dryHistory_.Write(inL[i], inR[i]);
            needsPrime_ = true;
            return bypass();
        }
        target = 0.0f;
    }
    if (needsPrime_) {
        PrimePitchEngineFromHistory(upEngine_, dryHistory_);
        PrimePitchEngineFromHistory(downEngine_, dryHistory_);
        needsPrime_ = false;
    }
    const float* ins[2] = {inL, inR};
    float* ups[2] = {upLeft_.data(), upRight_.data()};
    float* downs[2] = {downLeft_.data(), downRight_.data()};
    PitchShifterEngine::ProcessTogether(upEngine_, downEngine_, ins, n, ups, downs);
    upGlide_.Aim(up_);
    downGlide_.Aim(down_);
    mixGlide_.Aim(mix_);
    toneGlide_.Aim(toneCoefficient_);
    if (!glidesPrimed_) {
        for (LinearGlide* g : {&upGlide_, &downGlide_, &mixGlide_, &toneGlide_}) g->Jump(g->target);
        glidesPrimed_ = true;
    }
    for (int i = 0; i < n; ++i) {
        const std::size_t s = static_cast<std::size_t>(i);
        const auto up = static_cast<float>(upGlide_.Next());
        const auto down = static_cast<float>(downGlide_.Next());
        const auto mix = static_cast<float>(mixGlide_.Next());
        const auto k = static_cast<float>(toneGlide_.Next());
        float dl = 0.0f, dr = 0.0f;
        dryHistory_.WriteAndRead(inL[i], inR[i], dl, dr);
        toneLeft_ += k * (up * upLeft_[s] + down * downLeft_[s] - toneLeft_);
        toneRight_ += k * (up * upRight_[s] + down * downRight_[s] - toneRight_);
        // A non-finite value would feed back through the filter state indefinitely; zeroing it
        // lets the filter recover.
        if (!std::isfinite(toneLeft_)) toneLeft_ = 0.0f;
        if (!std::isfinite(toneRight_)) toneRight_ = 0.0f;
        const float wl = mix * toneLeft_ + (1.0f - mix) * dl;
        const float wr = mix * toneRight_ + (1.0f - mix) * dr;
        // The crossfade partner is the undelayed input, exactly what bypass delivers, so the
        // switch at wet_ = 0 makes no jump.
        if (outputs[0]) outputs[0][i] = wet_ * wl + (1.0f - wet_) * inL[i];
        if (outputs[1]) outputs[1][i] = wet_ * wr + (1.0f - wet_) * inR[i];
        wet_ = wet_ < target ? std::min(target, wet_ + wetStep_) : std::max(target, wet_ - wetStep_);
    }
}

void RegisterOctaveEffect() {
    EffectTypeDescriptor d;
    d.uuid = OctaveEffect::kUuid;
    d.typeIds = {OctaveEffect::kTypeId};
    d.name = "Octave";
    d.category = "pitch";
    d.description = "High-quality octave up/down blend";
    d.parameters = CollectParameterDescriptors(OctaveEffect::ParameterTable());
    EffectRegistry::Instance().Register(d.uuid, d,
                                        [] { return std::unique_ptr<EffectProcessor>(std::make_unique<OctaveEffect>()); });
}

} // namespace tonewell
