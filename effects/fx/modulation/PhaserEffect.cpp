/*
 * Runs two channels through a swept all-pass chain with feedback and mixes the result with the dry
 * input. SetParameter stores checked values, and Process reads them once per block as targets for
 * its glides. Prepare must succeed before Process does anything; until then Process returns
 * without writing the outputs. LFO phase, all-pass coefficient and filter states carry over from
 * block to block, and Reset returns them to their start.
 */
#include "effects/fx/modulation/PhaserEffect.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>

#include "effects/catalogue/EffectRegistry.h"
#include "effects/fx/modulation/TimeEffectSupport.h"
#include "engine/dsp/ScopedFlushDenormals.h"

namespace tonewell {
namespace {

constexpr double kPhaserTwoPi = 2.0 * std::numbers::pi;

// Row order must match the Row enum, because values_ is indexed both by enum name and by the row
// number found here.
const ParameterTableRow kRows[] = {
    {"rate", "Rate", 0.4, 0.05, 8, "Hz", "", false, 0},
    {"syncMode", "Sync", 0, 0, 1, "enum", "timing", false, 1, kSyncModeLabelTexts, 2},
    {"syncDivision", "Division", 4, 0, 14, "enum", "timing", false, 1, kSyncDivisionLabelTexts, kSyncDivisionCount},
    {"depth", "Depth", 0.8, 0, 1, "amount", "", false, 0},
    {"feedback", "Feedback", 0.3, 0, 0.95, "amount", "", false, 0},
    {"mix", "Mix", 0.5, 0, 1, "amount", "", false, 0},
};

} // namespace

PhaserEffect::PhaserEffect() noexcept {
    for (std::size_t i = 0; i < kRowCount; ++i) values_[i] = kRows[i].defaultValue;
}

std::span<const ParameterTableRow> PhaserEffect::ParameterTable() noexcept { return kRows; }

double PhaserEffect::EffectiveRateHz() const noexcept {
    const double rate =
        EffectiveSyncedRate(values_[kRate], values_[kSyncMode], values_[kSyncDivision], tempo_.bpm, 0.05, 8.0);
    return static_cast<double>(static_cast<float>(rate));
}

void PhaserEffect::Prepare(double fs, int maxBlock) {
    if (!(fs > 0.0) || maxBlock <= 0) return;
    sampleRate = fs;
    maxBlockSize = maxBlock;
    // A one-pole step with a 10 ms time constant, about 0.0021 at 48 kHz.
    levelSmoothing_ = static_cast<float>(1.0 - std::exp(-100.0 / fs));
    const int glide = GlideSamples(0.01, fs);
    for (LinearGlide* g : {&depthGlide_, &feedbackGlide_, &mixGlide_, &stepGlide_}) g->SetLength(glide);
    prepared_ = true;
    Reset();
}

void PhaserEffect::Reset() {
    for (auto& channel : stages_) std::fill(std::begin(channel), std::end(channel), 0.0f);
    feedbackState_[0] = feedbackState_[1] = 0.0f;
    phase_ = 0.0;
    // The sweep stays at 200 Hz or above, so -1 forces a fresh coefficient on the next sample.
    lastFrequency_ = -1.0f;
    allPass_ = 0.0f;
    primed_ = false;
    transport_.Forget();
}

void PhaserEffect::SetParameter(const std::string& id, double value) {
    if (id == "bpm") {
        tempo_.Set(value);
        return;
    }
    const std::size_t row = FindParameterRow(kRows, id);
    double clean = 0.0;
    // The row test comes first, so kRows is not indexed with kNoParameterRow. A refused value
    // leaves the stored one in place.
    if (row == kNoParameterRow || !timefx::CleanSyncedValue(id, kRows[row], value, clean)) return;
    values_[row] = clean;
}

double PhaserEffect::GetParameter(const std::string& id) const {
    if (id == "bpm") return tempo_.bpm;
    if (id == "effectiveRate") return EffectiveRateHz();
    const std::size_t row = FindParameterRow(kRows, id);
    return row == kNoParameterRow ? 0.0 : values_[row];
}

void PhaserEffect::Process(const float* const* inputs, float* const* outputs, int n) {
    if (!prepared_ || n <= 0) return;
    const ScopedFlushDenormals noDenormals;
    const float* in[2] = {timefx::Input(inputs, 0), timefx::Input(inputs, 1)};
    float* out[2] = {timefx::Output(outputs, 0), timefx::Output(outputs, 1)};
    const double fs = sampleRate;
    const double step = kPhaserTwoPi * EffectiveRateHz() / std::max(fs, 1.0);
    const float depth = static_cast<float>(values_[kDepth]);
    const float feedbackTarget = static_cast<float>(values_[kFeedback]);
    const float mixTarget = static_cast<float>(values_[kMix]);
    depthGlide_.Aim(depth);
    feedbackGlide_.Aim(feedbackTarget);
    mixGlide_.Aim(mixTarget);
    stepGlide_.Aim(step);
    // The first block after a Reset starts on its targets instead of gliding up from old values.
    if (!primed_) {
        feedback_ = feedbackTarget;
        mix_ = mixTarget;
        for (LinearGlide* g : {&depthGlide_, &feedbackGlide_, &mixGlide_, &stepGlide_}) g->Jump(g->target);
        primed_ = true;
    }
    if (std::int64_t at = 0; transport_.Begin(n, at)) {
        phase_ = kPhaserTwoPi * TransportFollower::Cycles(0.0, EffectiveRateHz() / std::max(fs, 1.0), at);
        // The coefficient is taken afresh at the new phase, as it is after Reset.
        lastFrequency_ = -1.0f;
    }
    // The coefficient follows the sweep in steps of more than 1 Hz, counted across blocks
    // so the steps fall on the same samples however the host cuts the stream.
    float lastFrequency = lastFrequency_;
    float a = allPass_;
    for (int i = 0; i < n; ++i) {
        const float s = 0.5f + 0.5f * static_cast<float>(std::sin(phase_));
        const float f =
            std::clamp(700.0f + s * static_cast<float>(depthGlide_.Next()) * 1200.0f, 200.0f, 3500.0f);
        // Skipping moves of 1 Hz or less saves a tangent on most samples of a slow sweep.
        if (std::fabs(f - lastFrequency) > 1.0f) {
            const float t = std::tan(static_cast<float>(std::numbers::pi) * f / static_cast<float>(fs));
            // At 1000 Hz and 48 kHz, t is about 0.0655 and a about 0.877.
            a = (1.0f - t) / (1.0f + t);
            lastFrequency = f;
        }
        // The straight-line glide feeds a one-pole filter, which rounds the corners where the line
        // starts and ends.
        feedback_ += levelSmoothing_ * (static_cast<float>(feedbackGlide_.Next()) - feedback_);
        mix_ += levelSmoothing_ * (static_cast<float>(mixGlide_.Next()) - mix_);
        for (int c = 0; c < 2; ++c) {
            const float x = timefx::Read(in[c], i);
            // The fed-back value is this channel's fourth-stage output from the sample before, so
            // the loop has a one-sample delay. The stages have unit gain, so feedback of at most
            // 0.95 keeps the loop gain below one.
            float v = x + feedback_ * feedbackState_[c];
            for (float& state : stages_[c]) {
                // One stored number per stage is enough: y is the old state minus a·v, and the new
                // state is v plus a·y. Phase turns from 0 at DC to 180 degrees at Nyquist, passing
                // 90 at the break frequency.
                const float y = state - a * v;
                state = v + a * y;
                v = y;
            }
            feedbackState_[c] = v;
            if (out[c] != nullptr) out[c][i] = timefx::Finite(x * (1.0f - mix_) + v * mix_);
        }
        // The phase moves after both channels are done, so they share one sweep position.
        phase_ += stepGlide_.Next();
        if (phase_ >= kPhaserTwoPi) phase_ = std::fmod(phase_, kPhaserTwoPi);
    }
    lastFrequency_ = lastFrequency;
    allPass_ = a;
    // A non-finite value in the feedback would circulate for good, so the states are cleared.
    // Reset also zeroes the phase and primed_; both are put back so that the sweep goes on and the
    // glides do not jump.
    if (!std::isfinite(feedbackState_[0]) || !std::isfinite(feedbackState_[1])) {
        const double keep = phase_;
        Reset();
        phase_ = keep;
        primed_ = true;
    }
}

EffectTypeDescriptor MakePhaserTypeDescriptor() {
    EffectTypeDescriptor d;
    d.uuid = PhaserEffect::kUuid;
    d.typeIds = {PhaserEffect::kTypeId};
    d.name = "Phaser";
    d.category = "modulation";
    d.description = "Cascaded all-pass phaser";
    d.receivesTempo = true;
    d.parameters = CollectParameterDescriptors(kRows);
    return d;
}

void RegisterPhaserEffect() {
    const EffectTypeDescriptor d = MakePhaserTypeDescriptor();
    EffectRegistry::Instance().Register(d.uuid, d, [] { return std::unique_ptr<EffectProcessor>(new PhaserEffect()); });
}

} // namespace tonewell
