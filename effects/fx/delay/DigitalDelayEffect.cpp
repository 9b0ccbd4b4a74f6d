/*
 * Runs a stereo delay on two ring buffers, one per side, with forward or reversed repeats,
 * ping-pong crossing, tone filters, drive, modulation and ducking. SetParameter stores a cleaned
 * value in values_ and recomputes the delay targets or filter coefficients that depend on it;
 * Process takes these up at its next block and glides towards them. Each sample is read from the
 * rings, filtered, fed back through the drive and written at position_, which both rings share.
 * Prepare must come first, since it sizes the rings and Process returns at once while they are
 * empty. Prepare and Reset clear primed_, so the next block starts at its targets instead of
 * gliding there.
 */
#include "effects/fx/delay/DigitalDelayEffect.h"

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
constexpr const char* kStereoLabels[] = {"Normal", "Ping-Pong"};
constexpr const char* kDirectionLabels[] = {"Forward", "Reverse"};

// The row order is a contract: the constructor fills values_ by row number, while the rest of the
// code reads it through kTime, kSpread and the like. Moving or inserting a row means changing
// those indices to match.
const ParameterTableRow kRows[] = {
    {"time", "Time", 300, 1, 2000, "ms", "", false, 0},
    {"syncMode", "Sync", 0, 0, 1, "enum", "timing", false, 1, kSyncModeLabelTexts, 2},
    {"syncDivision", "Division", 4, 0, 14, "enum", "timing", false, 1, kSyncDivisionLabelTexts, kSyncDivisionCount},
    {"feedback", "Feedback", 0.4, 0, 0.95, "amount", "", false, 0},
    {"mix", "Mix", 0.3, 0, 1, "amount", "", false, 0},
    {"highCut", "High Cut", 8000, 200, 20000, "Hz", "", false, 0, nullptr, 0, 1},
    {"lowCut", "Low Cut", 20, 20, 5000, "Hz", "", false, 0, nullptr, 0, 1},
    {"drive", "Drive", 0, 0, 1, "amount", "", false, 0},
    {"stereoMode", "Stereo", 0, 0, 1, "enum", "", false, 1, kStereoLabels, 2},
    {"spread", "Spread", 0, 0, 50, "ms", "", true, 0},
    {"modRate", "Mod Rate", 0, 0, 10, "Hz", "", true, 0},
    {"modDepth", "Mod Depth", 0, 0, 20, "ms", "", true, 0},
    {"ducking", "Ducking", 0, 0, 1, "amount", "", true, 0},
    {"direction", "Direction", 0, 0, 1, "enum", "", false, 1, kDirectionLabels, 2},
};

// Lets "timeMs" reach the "time" row both when setting and when reading.
constexpr ParameterAlias kAliases[] = {{"timeMs", "time"}};

// The 375 ms in "dotted-eighth" equals a dotted eighth at 120 bpm (500 ms × 0.75), so the stored
// time agrees with the synced one at that tempo.
const FactoryPresetRecord kPresets[] = {
    {"dd3", "DD-3", {}},
    {"slapback", "Slapback", {{"time", 100}, {"feedback", 0.1}, {"mix", 0.35}, {"highCut", 6000}, {"lowCut", 100}}},
    {"dotted-eighth", "Dotted Eighth",
     {{"time", 375}, {"syncMode", 1}, {"syncDivision", 8}, {"feedback", 0.35}, {"mix", 0.4}, {"highCut", 7000},
      {"lowCut", 150}}},
    {"ping-pong", "Ping-Pong",
     {{"time", 400}, {"feedback", 0.45}, {"mix", 0.35}, {"highCut", 6000}, {"lowCut", 120}, {"stereoMode", 1}}},
    {"ducked-lead", "Ducked Lead",
     {{"time", 450}, {"feedback", 0.45}, {"mix", 0.35}, {"highCut", 5500}, {"lowCut", 180}, {"spread", 12},
      {"modRate", 0.6}, {"modDepth", 1.2}, {"ducking", 0.8}}},
    {"ambient-wash", "Ambient Wash",
     {{"time", 650}, {"feedback", 0.65}, {"mix", 0.3}, {"highCut", 3500}, {"lowCut", 250}, {"spread", 30},
      {"modRate", 0.35}, {"modDepth", 3}, {"ducking", 0.3}}},
    {"lo-fi-echo", "Lo-Fi Echo",
     {{"time", 280}, {"feedback", 0.5}, {"mix", 0.3}, {"highCut", 2200}, {"lowCut", 500}, {"drive", 1},
      {"modRate", 1.2}, {"modDepth", 0.4}}},
    {"reverse", "Reverse", {{"time", 550}, {"feedback", 0.25}, {"mix", 0.45}, {"highCut", 7000}, {"direction", 1}}},
    {"reverse-wash", "Reverse Wash",
     {{"time", 800}, {"feedback", 0.55}, {"mix", 0.4}, {"highCut", 4500}, {"lowCut", 150}, {"spread", 20},
      {"modRate", 0.4}, {"modDepth", 1.5}, {"direction", 1}}},
};

} // namespace

DelayEffect::DelayEffect() noexcept {
    for (std::size_t i = 0; i < kRowCount; ++i) values_[i] = kRows[i].defaultValue;
}

std::span<const ParameterTableRow> DelayEffect::ParameterTable() noexcept { return kRows; }

std::vector<FactoryPreset> DelayEffect::FactoryPresets(const std::vector<EffectParameterDescriptor>& parameters) {
    return BuildFactoryPresets(parameters, kPresets, {"syncDivision"});
}

// Computed afresh from the settings and the tempo, between 1 and 2000 ms. It is the time aimed at,
// not the gliding one that the read heads use.
double DelayEffect::EffectiveTimeMs() const noexcept {
    return EffectiveSyncedTime(values_[kTime], values_[kSyncMode], values_[kSyncDivision], tempo_.bpm, 1.0, 2000.0);
}

// Sets targets in samples: 300 ms at 48 kHz gives 14400. Once primed_ is set, only the targets
// move and Process glides to them; before that the current values jump too, so no glide is heard
// at the start.
void DelayEffect::UpdateDelayTime() noexcept {
    double delay = EffectiveTimeMs() * sampleRate / 1000.0;
    double spread = values_[kSpread] * sampleRate / 1000.0;
    if (!left_.empty()) {
        // ReadLine also touches the sample one older than the whole distance, so two slots are
        // held back. The spread gets only what the delay leaves, which keeps delay + spread within
        // the ring.
        const double limit = static_cast<double>(left_.size()) - 2.0;
        delay = std::min(delay, limit);
        spread = std::min(spread, limit - delay);
    }
    if (!primed_) {
        delay_.value = delayFrom_ = delay;
        spread_.value = spreadFrom_ = spread;
    }
    delay_.target = delay;
    spread_.target = spread;
}

// One-pole coefficients, needing a positive sample rate for the division. At 48 kHz a high cut of
// 8000 Hz gives 1 − e^(−1.047) ≈ 0.65, the share of the gap closed per sample; a low cut of 20 Hz
// gives about 0.997, the share of the old state kept.
void DelayEffect::UpdateFilters() noexcept {
    if (!(sampleRate > 0.0)) return;
    lowPassCoefficient_ = static_cast<float>(1.0 - std::exp(-kTwoPi * values_[kHighCut] / sampleRate));
    highPassCoefficient_ = static_cast<float>(std::exp(-kTwoPi * values_[kLowCut] / sampleRate));
}

// Allocates the rings, so it doesn't belong on the audio thread. An invalid rate or block size
// leaves the earlier state as it was.
void DelayEffect::Prepare(double fs, int maxBlock) {
    if (!(fs > 0.0) || maxBlock <= 0) return;
    sampleRate = fs;
    maxBlockSize = maxBlock;
    // Reverse reads reach back two windows: 2 × (2000 + 50) ms plus 20 ms of modulation is 4.12 s,
    // which fits in 4.2 s. Raising the time, spread or depth ranges means lengthening this.
    const auto length = static_cast<std::size_t>(std::floor(fs * 4.2));
    left_.assign(length, 0.0f);
    right_.assign(length, 0.0f);
    for (SlewLimitedSmoother* s : {&delay_, &spread_}) {
        // A time constant of 40 ms, with at most half a sample of movement per sample, bounds the
        // pitch bend while the delay time changes.
        s->coefficient = 1.0 - std::exp(-25.0 / fs);
        s->maxStep = 0.5;
    }
    // Envelope time constants of about 20.8 ms for attack and 208 ms for release; below them, 10
    // ms for the general glides and 50 ms for the modulation depth, which moves the read heads.
    attack_ = static_cast<float>(1.0 - std::exp(-48.07692307692307 / fs));
    release_ = static_cast<float>(1.0 - std::exp(-4.8076923076923075 / fs));
    glide_ = static_cast<float>(1.0 - std::exp(-100.0 / fs));
    depthGlide_ = static_cast<float>(1.0 - std::exp(-20.0 / fs));
    const int glideSamples = GlideSamples(0.01, fs);
    lowPassGlide_.SetLength(glideSamples);
    highPassGlide_.SetLength(glideSamples);
    primed_ = false;
    UpdateDelayTime();
    UpdateFilters();
    Reset();
}

// Clears the sound but keeps the settings, without allocating. primed_ has to be cleared before
// UpdateDelayTime, so that the delay, the spread and the start points of their ramps all land on
// the target.
void DelayEffect::Reset() {
    std::fill(left_.begin(), left_.end(), 0.0f);
    std::fill(right_.begin(), right_.end(), 0.0f);
    primed_ = false;
    UpdateDelayTime();
    delay_.value = delay_.target;
    spread_.value = spread_.target;
    position_ = 0;
    modPhase_ = 0.0;
    for (int c = 0; c < 2; ++c) {
        envelope_[c] = lowPass_[c] = highPass_[c] = previousLowPass_[c] = 0.0f;
        reversePhase_[c] = 0.0;
    }
    // The phases were just zeroed, so the follower drops what it knew of the position too.
    transport_.Forget();
}

void DelayEffect::SetParameter(const std::string& id, double value) {
    if (id == "bpm") {
        // A tempo change matters to the delay only while sync is on; the tempo is stored either
        // way, ready for when sync is switched on.
        if (tempo_.Set(value) && values_[kSyncMode] >= 0.5) UpdateDelayTime();
        return;
    }
    const std::size_t row = FindParameterRow(kRows, kAliases, id);
    double clean = 0.0;
    if (row == kNoParameterRow || !CleanParameterValue(kRows[row], value, clean)) return;
    values_[row] = clean;
    // The other parameters need no work here, since Process reads them from values_ at the start
    // of each block.
    switch (row) {
    case kTime:
    case kSyncMode:
    case kSyncDivision:
    case kSpread: UpdateDelayTime(); break;
    case kHighCut:
    case kLowCut: UpdateFilters(); break;
    default: break;
    }
}

// An unknown id reads as 0.
double DelayEffect::GetParameter(const std::string& id) const {
    if (id == "bpm") return tempo_.bpm;
    if (id == "effectiveTimeMs") return EffectiveTimeMs();
    const std::size_t row = FindParameterRow(kRows, kAliases, id);
    return row == kNoParameterRow ? 0.0 : values_[row];
}

// Reads with linear interpolation, before the current sample is written: distance 1 is the newest
// sample and slot position_ still holds the oldest. A distance of 10.25 mixes 0.75 of the sample
// 10 back with 0.25 of the one 11 back. The caller keeps the distance between 1 and the ring
// length less 2, so one wrap is enough.
float DelayEffect::ReadLine(const std::vector<float>& line, double distance) const noexcept {
    const int n = static_cast<int>(line.size());
    const int k = static_cast<int>(distance);
    int j = position_ - k;
    if (j < 0) j += n;
    const float a = line[static_cast<std::size_t>(j)];
    const float b = line[static_cast<std::size_t>(j == 0 ? n - 1 : j - 1)];
    return a + static_cast<float>(distance - k) * (b - a);
}

// Plays backwards by letting the distance grow two samples per sample: the write position advances
// by one, so the read point moves back by one. Two such heads run half a window apart, and each
// restarts near the newest sample when its window ends.
float DelayEffect::ReadReverse(const std::vector<float>& line, double& phase, double window, double offset,
                               double limit) const noexcept {
    // The window follows the gliding delay, so it can shrink below a phase that was valid one
    // sample earlier.
    if (phase >= window) phase = std::fmod(phase, window);
    double second = phase + window * 0.5;
    if (second >= window) second -= window;
    // The weights are sin² and cos², which add up to 1, and a head is silent at the moment it
    // jumps. With a window of 480 and phase 120, both weigh 0.5 and read 240 and 720 back; at
    // phase 0 the first weighs 0 and the second carries everything from 480 back.
    const float s = static_cast<float>(std::sin(std::numbers::pi * phase / window));
    const float w1 = s * s;
    const float t1 = ReadLine(line, std::clamp(2.0 * phase + offset, 1.0, limit));
    const float t2 = ReadLine(line, std::clamp(2.0 * second + offset, 1.0, limit));
    phase += 1.0;
    return w1 * t1 + (1.0f - w1) * t2;
}

void DelayEffect::Process(const float* const* inputs, float* const* outputs, int n) {
    if (left_.empty() || n <= 0) return;
    const ScopedFlushDenormals noDenormals;
    const float* inL = timefx::Input(inputs, 0);
    const float* inR = timefx::Input(inputs, 1);
    float* outL = timefx::Output(outputs, 0);
    float* outR = timefx::Output(outputs, 1);
    const int length = static_cast<int>(left_.size());
    const double fs = sampleRate;
    // In dual mono the two sides stay separate, so ping-pong is held off whatever the setting.
    const float pingPongTarget = values_[kStereoMode] >= 0.5 && !dualMono_ ? 1.0f : 0.0f;
    const float reverseTarget = values_[kDirection] >= 0.5 ? 1.0f : 0.0f;
    const float depthTarget = static_cast<float>(values_[kModDepth] * 0.001 * fs);
    const double increment = values_[kModRate] / fs;
    const float feedbackTarget = static_cast<float>(values_[kFeedback]);
    const float mixTarget = static_cast<float>(values_[kMix]);
    const float duckingTarget = static_cast<float>(values_[kDucking]);
    const float driveTarget = static_cast<float>(values_[kDrive]);
    const float driveAmountTarget = driveTarget > 0.0f ? 1.0f : 0.0f;
    const double limit = length - 2.0;
    // First block after Prepare or Reset: everything starts at its target, so settings made
    // beforehand don't fade in.
    if (!primed_) {
        feedback_ = feedbackTarget;
        mix_ = mixTarget;
        ducking_ = duckingTarget;
        drive_ = driveTarget;
        driveAmount_ = driveAmountTarget;
        pingPong_ = pingPongTarget;
        reverse_ = reverseTarget;
        depth_ = depthTarget;
        lowPassGlide_.Jump(lowPassCoefficient_);
        highPassGlide_.Jump(highPassCoefficient_);
        delayFrom_ = delay_.target;
        spreadFrom_ = spread_.target;
        primed_ = true;
    }
    lowPassGlide_.Aim(lowPassCoefficient_);
    highPassGlide_.Aim(highPassCoefficient_);
    // Saved here because the loop overwrites both targets with points on the ramp.
    const double delayTo = delay_.target, spreadTo = spread_.target;
    if (std::int64_t at = 0; transport_.Begin(n, at)) {
        modPhase_ = TransportFollower::Cycles(0.0, increment, at);
        // A reverse window counts the samples since it began.
        const double windows[2] = {std::max(delay_.value, 480.0), std::max(delay_.value + spread_.value, 480.0)};
        // Places the reverse phase as if windows had followed one another from position 0: at
        // 60000 with a window of 24000 that is 2.5 windows, so the phase is 12000.
        for (int c = 0; c < 2; ++c) reversePhase_[c] = windows[c] * TransportFollower::Cycles(0.0, 1.0 / windows[c], at);
    }
    const auto glide = [this](float& v, float target) {
        v += glide_ * (target - v);
        // Snapping to the target lets the tests for exactly 0 or 1 below skip the unused read path
        // or the drive; an exponential glide alone would only creep towards it.
        if (std::fabs(target - v) < 1e-6f) v = target;
    };

    for (int i = 0; i < n; ++i) {
        depth_ += depthGlide_ * (depthTarget - depth_);
        if (std::fabs(depthTarget - depth_) < 1e-4f) depth_ = depthTarget;
        float m = 0.0f;
        if (depth_ > 0.0f) m = static_cast<float>(std::sin(kTwoPi * modPhase_));
        modPhase_ += increment;
        if (modPhase_ >= 1.0) modPhase_ -= 1.0;
        // Spreads a new delay time over the block as a straight line that reaches its end at the
        // last sample, so the smoother isn't handed a step at the block's start.
        const double along = static_cast<double>(i + 1) / n;
        delay_.target = delayFrom_ + (delayTo - delayFrom_) * along;
        spread_.target = spreadFrom_ + (spreadTo - spreadFrom_) * along;
        const double delay = delay_.Step();
        const double spread = spread_.Step();
        const auto lowPassCoefficient = static_cast<float>(lowPassGlide_.Next());
        const auto highPassCoefficient = static_cast<float>(highPassGlide_.Next());
        glide(feedback_, feedbackTarget);
        glide(mix_, mixTarget);
        glide(ducking_, duckingTarget);
        glide(drive_, driveTarget);
        glide(driveAmount_, driveAmountTarget);
        glide(pingPong_, pingPongTarget);
        glide(reverse_, reverseTarget);

        const double o = static_cast<double>(m) * depth_;
        const double dL = std::clamp(delay + o, 1.0, limit);
        const double dR = std::clamp(delay + spread + o, 1.0, limit);
        const float xL = timefx::Read(inL, i);
        // A missing right input is replaced by the left. Both inputs are read before either output
        // is written, so processing in place works.
        const float xR = inR != nullptr ? timefx::Read(inR, i) : xL;
        const float sum = xL + xR, difference = xL - xR;
        // At full ping-pong the left line receives 0.9 L − 0.1 R and the right one 0.6 R − 0.4 L.
        // A centred signal therefore enters at 0.8 on the left and 0.2 on the right, which makes
        // the bounce audible even with mono input.
        const float inputL = xL + pingPong_ * (0.4f * sum + 0.5f * difference - xL);
        const float inputR = xR + pingPong_ * (0.1f * sum - 0.5f * difference - xR);
        const float ax[2] = {std::fabs(xL), std::fabs(xR)};
        for (int c = 0; c < 2; ++c) envelope_[c] += (ax[c] - envelope_[c]) * (ax[c] > envelope_[c] ? attack_ : release_);

        float w[2] = {0.0f, 0.0f};
        // Both paths run only during the short crossfade after a direction change; otherwise one
        // of them is skipped.
        if (reverse_ < 1.0f) {
            w[0] = ReadLine(left_, dL);
            w[1] = ReadLine(right_, dR);
        }
        if (reverse_ > 0.0f) {
            const float rL = ReadReverse(left_, reversePhase_[0], std::max(delay, 480.0), o, limit);
            const float rR = ReadReverse(right_, reversePhase_[1], std::max(delay + spread, 480.0), o, limit);
            w[0] += reverse_ * (rL - w[0]);
            w[1] += reverse_ * (rR - w[1]);
        }
        float y[2];
        for (int c = 0; c < 2; ++c) {
            // The filters sit inside the loop, so each repeat is filtered again and gets thinner
            // and darker than the one before.
            lowPass_[c] += (w[c] - lowPass_[c]) * lowPassCoefficient;
            highPass_[c] = highPassCoefficient * (highPass_[c] + lowPass_[c] - previousLowPass_[c]);
            previousLowPass_[c] = lowPass_[c];
            y[c] = highPass_[c];
        }
        // Ping-pong swaps the sides in the feedback: at 1 the left line is fed from the right
        // repeat and the right from the left, with partial mixes while it glides.
        float fL = (y[0] + pingPong_ * (y[1] - y[0])) * feedback_;
        float fR = (y[1] + pingPong_ * (y[0] - y[1])) * feedback_;
        if (driveAmount_ > 0.0f) {
            // Dividing by g keeps quiet repeats at unity gain and lowers the ceiling to 1/g, which
            // is 0.2 at full drive. driveAmount_ fades the shaper in and out, because tanh would
            // still bend the signal at g = 1.
            const float g = 1.0f + 4.0f * drive_;
            fL += driveAmount_ * (std::tanh(fL * g) / g - fL);
            fR += driveAmount_ * (std::tanh(fR * g) / g - fR);
        }
        left_[static_cast<std::size_t>(position_)] = timefx::Finite(fL + inputL);
        right_[static_cast<std::size_t>(position_)] = timefx::Finite(fR + inputR);
        // Ducking follows the dry input and lowers only the repeats that are heard, not those fed
        // back, so they come up again when the playing stops. It is fully reached at an envelope
        // of 0.25; at 0.1 with ducking 0.8 the repeats are scaled by 1 − 0.8 × 0.4 = 0.68.
        if (outL != nullptr)
            outL[i] = timefx::Finite(xL * (1.0f - mix_) + y[0] * mix_ * (1.0f - ducking_ * std::min(4.0f * envelope_[0], 1.0f)));
        if (outR != nullptr)
            outR[i] = timefx::Finite(xR * (1.0f - mix_) + y[1] * mix_ * (1.0f - ducking_ * std::min(4.0f * envelope_[1], 1.0f)));
        position_ = position_ + 1 == length ? 0 : position_ + 1;
    }
    // Restores the final targets and makes them the start of the next block's ramp, so a later
    // change sets out from here.
    delay_.target = delayFrom_ = delayTo;
    spread_.target = spreadFrom_ = spreadTo;
    // The filters feed on their own state, so a NaN or infinity would stay in them for good;
    // clearing it lets the sound recover with the next block.
    for (int c = 0; c < 2; ++c)
        if (!std::isfinite(lowPass_[c]) || !std::isfinite(highPass_[c])) lowPass_[c] = highPass_[c] = previousLowPass_[c] = 0.0f;
}

EffectTypeDescriptor MakeDelayTypeDescriptor() {
    EffectTypeDescriptor d;
    d.uuid = DelayEffect::kUuid;
    d.typeIds = {DelayEffect::kTypeId};
    d.name = "Digital Delay";
    d.category = "delay";
    d.description = "Stereo digital delay with tone shaping, modulation, drive, and ducking";
    d.receivesTempo = true;
    d.workWeight = 3;
    // Has to be filled before the presets, which are built from these descriptors.
    d.parameters = CollectParameterDescriptors(kRows);
    d.presets = DelayEffect::FactoryPresets(d.parameters);
    return d;
}

void RegisterDelayEffect() {
    const EffectTypeDescriptor d = MakeDelayTypeDescriptor();
    // The factory captures nothing and makes a new instance per call, so instances share no delay
    // lines or settings.
    EffectRegistry::Instance().Register(d.uuid, d, [] { return std::unique_ptr<EffectProcessor>(new DelayEffect()); });
}

} // namespace tonewell
