/*
 * Simulates a tape loop with up to three read heads feeding one write point. Process works in
 * chunks: PrepareBlock advances the controls common to both channels and stores one value per
 * sample in arrays, then ProcessChannel runs each connected channel through those arrays. In
 * ProcessChannel the head signals pass through hiss, head bump, low-pass, high-pass and dropout
 * gain, then return with the input through saturation into the ring. The setters compute targets,
 * which the glides in PrepareBlock and ProcessChannel approach. Reset places most glides on their
 * targets, and FollowTransport rebuilds the modulation and dropout state for a song position.
 */
#include "effects/fx/delay/TapeDelayEffect.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <memory>
#include <numbers>

#include "effects/catalogue/EffectRegistry.h"
#include "effects/fx/modulation/TimeEffectSupport.h"
#include "engine/dsp/ParameterLabels.h"
#include "engine/dsp/ScopedFlushDenormals.h"
#include "engine/dsp/XorShift32.h"
#include "engine/dsp/SoftSaturation.h"

namespace tonewell {
namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;

// The order must match the rows of kRows, because values_, kRows and the switch in SetParameter
// share these indices.
enum Row : std::size_t {
    kTime, kSyncMode, kSyncDivision, kGlide, kFeedback, kHeadMode, kWow, kFlutter, kAge, kSaturation, kHighCut,
    kLowCut, kHeadBump, kMix, kLevel, kSpread, kDucking
};

const ShortParameterTableRow kRows[TapeDelayEffect::kParameterCount] = {
    {"time", "Time", 400, 20, 1500, "ms", "Time", false, 0},
    {"syncMode", "Sync", 0, 0, 1, "enum", "Time", false, 1},
    {"syncDivision", "Division", 4, 0, 14, "enum", "Time", false, 1},
    {"glide", "Glide", 120, 0, 2000, "ms", "Time", false, 0},
    {"feedback", "Feedback", 0.35, 0, 1.1, "amount", "Time", false, 0},
    {"headMode", "Heads", 0, 0, 6, "enum", "Heads", false, 1},
    {"wow", "Wow", 0.25, 0, 1, "amount", "Tape", false, 0},
    {"flutter", "Flutter", 0.25, 0, 1, "amount", "Tape", false, 0},
    {"age", "Tape Age", 0.35, 0, 1, "amount", "Tape", false, 0},
    {"saturation", "Saturation", 0.3, 0, 1, "amount", "Tape", false, 0},
    {"highCut", "High Cut", 5000, 500, 16000, "Hz", "Tape", true, 0},
    {"lowCut", "Low Cut", 90, 20, 800, "Hz", "Tape", true, 0},
    {"headBump", "Head Bump", 0.35, 0, 1, "amount", "Tape", true, 0},
    {"mix", "Mix", 0.3, 0, 1, "amount", "Output", false, 0},
    {"level", "Repeat Level", 0, -12, 12, "dB", "Output", false, 0},
    {"spread", "Spread", 0, 0, 50, "ms", "Output", true, 0},
    {"ducking", "Ducking", 0, 0, 1, "amount", "Output", true, 0},
};

// Bit h switches on head h. Mode 0 gives 4, the last head alone; mode 4 gives 6, heads 1 and 2;
// mode 6 gives 7, the three together.
constexpr unsigned kHeadMasks[7] = {4, 2, 1, 3, 6, 5, 7};

// Builds the row type that CleanParameterValue takes; fields not copied here keep their defaults.
ParameterTableRow FullRow(const ShortParameterTableRow& r) noexcept {
    ParameterTableRow row;
    row.key = r.key;
    row.min = r.min;
    row.max = r.max;
    row.step = r.step;
    return row;
}

} // namespace

TapeDelayEffect::TapeDelayEffect() noexcept {
    for (std::size_t i = 0; i < kParameterCount; ++i) values_[i] = kRows[i].defaultValue;
    duckTimes_.attackMs = 1.0;
    duckTimes_.releaseMs = 120.0;
    hissTimes_.attackMs = 5.0;
    hissTimes_.releaseMs = 300.0;
}

std::span<const ShortParameterTableRow> TapeDelayEffect::ParameterTable() noexcept { return kRows; }

// Returns kParameterCount for an unknown id, so callers must test for it before they index values_
// or kRows.
std::size_t TapeDelayEffect::ParameterIndex(std::string_view id) noexcept {
    if (id == "timeMs") return kTime;
    for (std::size_t i = 0; i < kParameterCount; ++i)
        if (id == kRows[i].key) return i;
    return kParameterCount;
}

// Rounds to the nearest mode. NaN fails the negated comparison and, like a value out of range,
// selects the three heads together.
unsigned TapeDelayEffect::HeadMask(double headMode) noexcept {
    const double r = std::round(headMode);
    if (!(r >= 0.0) || r > 6.0) return kHeadMasks[6];
    return kHeadMasks[static_cast<int>(r)];
}

std::vector<FactoryPreset> TapeDelayEffect::FactoryPresets() {
    using timefx::MakeListedFactoryPreset;
    return {
        MakeListedFactoryPreset("echoplex", "Echoplex EP-3", true,
                                {{"time", 400}, {"feedback", 0.38}, {"headMode", 0}, {"wow", 0.2}, {"flutter", 0.25},
                                 {"age", 0.35}, {"saturation", 0.35}, {"headBump", 0.35}, {"mix", 0.3}}),
        MakeListedFactoryPreset("slapback", "Slapback", false,
                                {{"time", 110}, {"feedback", 0.12}, {"headMode", 0}, {"wow", 0.08}, {"flutter", 0.15},
                                 {"age", 0.2}, {"saturation", 0.3}, {"highCut", 6000}, {"mix", 0.35}}),
        MakeListedFactoryPreset("three-head", "Three Heads", false,
                                {{"time", 480}, {"feedback", 0.45}, {"headMode", 6}, {"wow", 0.3}, {"flutter", 0.3},
                                 {"age", 0.4}, {"saturation", 0.35}, {"headBump", 0.5}, {"mix", 0.3}}),
        MakeListedFactoryPreset("worn-tape", "Worn Tape", false,
                                {{"time", 600}, {"feedback", 0.45}, {"headMode", 0}, {"wow", 0.6}, {"flutter", 0.5},
                                 {"age", 0.85}, {"saturation", 0.6}, {"mix", 0.35}}),
        MakeListedFactoryPreset("dub", "Dub", false,
                                {{"time", 450}, {"feedback", 1.02}, {"headMode", 4}, {"wow", 0.25}, {"flutter", 0.25},
                                 {"age", 0.45}, {"saturation", 0.7}, {"lowCut", 150}, {"mix", 0.4}}),
    };
}

double TapeDelayEffect::EffectiveTimeMs() const noexcept {
    return EffectiveSyncedTime(values_[kTime], values_[kSyncMode], values_[kSyncDivision], tempo_.bpm, 20.0, 1500.0);
}

// Before the first block after Reset the delay jumps to its target, since there is no sound to
// bend yet; later changes move only the target and PrepareBlock slides towards it. A time of 400
// ms at 48 kHz is 19200 samples.
void TapeDelayEffect::UpdateDelayTime() noexcept {
    delay_.target = EffectiveTimeMs() * 0.001 * sampleRate;
    if (!primed_) delay_.value = delay_.target;
}

// The setting is treated as three time constants, after which about 95% of a small change is done:
// 120 ms gives a constant of 40 ms. Large changes are held back by the step limit instead: 300 ms
// at 48 kHz is 14400 samples and needs at least 28800 samples, 0.6 s.
void TapeDelayEffect::UpdateGlide() noexcept {
    const double g = values_[kGlide];
    delay_.coefficient = g > 0.0 ? 1.0 - std::exp(-1000.0 / ((g / 3.0) * sampleRate)) : 1.0;
    delay_.maxStep = g > 0.0 ? 0.5 : 0.0;
}

// Feedback is divided by the number of heads, so signals that line up at the heads cannot add up
// to more than one head's gain. The output uses the square root, which keeps the power of
// unrelated signals level. Three heads give 0.333 and 0.577.
void TapeDelayEffect::UpdateHeads() noexcept {
    headMask_ = HeadMask(values_[kHeadMode]);
    int heads = 0;
    for (int k = 0; k < 3; ++k) heads += (headMask_ >> k) & 1u;
    const double g = std::max(heads, 1);
    feedbackShare_ = static_cast<float>(1.0 / g);
    outputShare_ = static_cast<float>(1.0 / std::sqrt(g));
}

void TapeDelayEffect::UpdateWowFlutter() noexcept {
    wow_ = std::clamp(static_cast<float>(values_[kWow]), 0.0f, 1.0f);
    flutter_ = std::clamp(static_cast<float>(values_[kFlutter]), 0.0f, 1.0f);
}

// Samples the combined response of the three loop filters at 96 logarithmically spaced
// frequencies, from 20 Hz to 0.49 of the sample rate, and returns the largest magnitude. Channel 0
// stands for both because UpdateTapeFilters gives them equal coefficients. It reads the bump
// targets, not the gliding values, so the result describes the settled filter.
double TapeDelayEffect::PeakLoopGain() const noexcept {
    const double fs = sampleRate;
    const Channel& ch = channels_[0];
    double peak = 0.0;
    for (int k = 0; k < 96; ++k) {
        const double f = 20.0 * std::pow(0.0245 * fs, k / 95.0);
        // This is a one-sample delay at frequency f; the expressions below are the transfer
        // functions of the recursions in ProcessChannel and must change along with them.
        const std::complex<double> z1 = std::polar(1.0, -kTwoPi * f / fs);
        const std::complex<double> z2 = z1 * z1;
        const float* t = ch.bumpTarget;
        const std::complex<double> bump =
            (static_cast<double>(t[0]) + static_cast<double>(t[1]) * z1 + static_cast<double>(t[2]) * z2) /
            (1.0 + static_cast<double>(t[3]) * z1 + static_cast<double>(t[4]) * z2);
        const double a = ch.lowPassCoefficient, c = ch.highPassCoefficient;
        const std::complex<double> low = a / (1.0 - (1.0 - a) * z1);
        const std::complex<double> high = c * (1.0 - z1) / (1.0 - c * z1);
        peak = std::max(peak, std::abs(bump * low * high));
    }
    return peak;
}

// Derives the loop filters and the wear amounts from the settings. The channel coefficients have
// to be stored before PeakLoopGain is called, as it reads them from there.
void TapeDelayEffect::UpdateTapeFilters() noexcept {
    const double fs = sampleRate;
    const double age = values_[kAge];
    // Age darkens the repeats: 0.35 scales a 5000 Hz cut by 0.7725 to 3862.5 Hz. The upper limit
    // keeps the cut below half the sample rate.
    const double highCut = std::clamp((1.0 - 0.65 * age) * values_[kHighCut], 10.0, 0.49 * fs);
    const float lowPass = static_cast<float>(1.0 - std::exp(-kTwoPi * highCut / fs));
    const float highPass = static_cast<float>(std::exp(-kTwoPi * std::clamp(values_[kLowCut], 1.0, 0.49 * fs) / fs));
    // With a head bump of 0 these coefficients pass the signal through unchanged, so
    // ProcessChannel needs no separate branch.
    float bump[5] = {1, 0, 0, 0, 0};
    const double headBump = values_[kHeadBump];
    if (headBump > 0.0) {
        const double f = std::clamp(100.0, 1.0, 0.49 * fs);
        const double w = kTwoPi * f / fs;
        // A peaking filter has a gain of A squared at its centre, here 100 Hz, so the full setting
        // lifts by 4 dB and 0.35 by 1.4 dB.
        const double A = std::pow(10.0, 0.1 * headBump);
        const double alpha = std::sin(w) / 2.0;
        const double a0 = 1.0 + alpha / A;
        bump[0] = static_cast<float>((1.0 + alpha * A) / a0);
        bump[1] = static_cast<float>(-2.0 * std::cos(w) / a0);
        bump[2] = static_cast<float>((1.0 - alpha * A) / a0);
        bump[3] = bump[1];
        bump[4] = static_cast<float>((1.0 - alpha / A) / a0);
    }
    for (Channel& ch : channels_) {
        ch.lowPassCoefficient = lowPass;
        ch.highPassCoefficient = highPass;
        std::copy(std::begin(bump), std::end(bump), std::begin(ch.bumpTarget));
        // Once playing, the coefficients in use glide to the targets in ProcessChannel; a direct
        // copy would step the filter in the middle of a sound.
        if (!primed_) std::copy(std::begin(bump), std::end(bump), std::begin(ch.bump));
    }
    // Lowers the feedback when the filters amplify somewhere, so that a feedback of 1 means unity
    // at the loudest frequency. A peak of 1.25 gives 0.8; a peak below 1 is not made up for.
    loopNormalisation_ = 1.0 / std::max(PeakLoopGain(), 1.0);
    hissAmount_ = static_cast<float>(age * 0.0005);
    dropoutDepth_ = static_cast<float>(std::clamp(age, 0.0, 1.0) * 0.6);
}

// The rate must be stored before the update calls, which compute from it, and those must come
// before Reset, which copies their results into the gliding values.
void TapeDelayEffect::Prepare(double fs, int maxBlock) {
    spreadDucking_.Prepare(fs);
    const int block = std::max(maxBlock, 1);
    const double rate = fs > 0.0 ? fs : 48000.0;
    sampleRate = rate;
    maxBlockSize = block;
    // The longest time of 1.5 s and the largest spread of 50 ms need 1.55 s; the remaining 8 ms
    // and 12 samples leave room for wow, flutter and the neighbours used by cubic reads.
    for (Channel& ch : channels_) ch.ring.Resize(std::max(static_cast<int>(1.558 * rate) + 12, 16));
    duckTimes_.Prepare(rate);
    hissTimes_.Prepare(rate);
    // These arrays set the largest chunk PrepareBlock can fill, so a longer host block is split
    // and nothing is allocated while playing.
    const auto size = static_cast<std::size_t>(block);
    delays_.assign(size, 0.0f);
    offsets_.assign(size, 0.0f);
    gains_.assign(size, 1.0f);
    mixes_.assign(size, 0.0f);
    levels_.assign(size, 0.0f);
    for (auto& h : heads_) h.assign(size, 0.0f);
    feedbackShares_.assign(size, 1.0f);
    outputShares_.assign(size, 1.0f);
    // A new dropout value is drawn every 45 ms, 2160 samples at 48 kHz, and followed with a time
    // constant of 60 ms. The control glides below use 10 ms, and wow and flutter depth use 50 ms.
    dropoutLength_ = std::max(1, static_cast<int>(0.045 * rate));
    dropoutSmoothing_ = static_cast<float>(1.0 - std::exp(-16.666666666666668 / rate));
    glide_ = static_cast<float>(1.0 - std::exp(-100.0 / rate));
    wowGlide_ = static_cast<float>(1.0 - std::exp(-20.0 / rate));
    UpdateGlide();
    UpdateWowFlutter();
    UpdateHeads();
    UpdateTapeFilters();
    prepared_ = true;
    Reset();
}

void TapeDelayEffect::Reset() {
    spreadDucking_.Reset();
    // Fixed seeds make the hiss repeat after a reset; different ones keep it from being identical
    // in both channels. A xorshift seed must not be zero, or the generator stays at zero.
    const std::uint32_t seeds[2] = {2057175041u, 2057175042u};
    for (int c = 0; c < 2; ++c) {
        Channel& ch = channels_[c];
        ch.ring.Clear();
        ch.bump1 = ch.bump2 = ch.lowPass = ch.highPass = ch.highPassInput = 0.0f;
        ch.duck = ch.hiss = Envelope{};
        ch.noise = seeds[c];
    }
    wowFlutter_.Setup(sampleRate);
    UpdateWowFlutter();
    wowInUse_ = wow_;
    flutterInUse_ = flutter_;
    wowFlutter_.SetWowScale(wowInUse_);
    wowFlutter_.SetFlutterScale(flutterInUse_);
    for (Channel& ch : channels_) std::copy(std::begin(ch.bumpTarget), std::end(ch.bumpTarget), std::begin(ch.bump));
    dropoutNoise_ = kDropoutSeed;
    // A countdown of 0 makes the next sample draw a dropout value.
    dropoutCountdown_ = 0;
    dropoutLevel_ = 0.0f;
    dropoutTarget_ = 0.0f;
    // Must come before UpdateDelayTime, which jumps to the target only while this is false.
    primed_ = false;
    transport_.Forget();
    UpdateDelayTime();
    mix_ = static_cast<float>(values_[kMix]);
    level_ = static_cast<float>(std::pow(10.0, values_[kLevel] * 0.05));
    for (int k = 0; k < 3; ++k) head_[k] = ((headMask_ >> k) & 1u) != 0 ? 1.0f : 0.0f;
    feedbackShareInUse_ = feedbackShare_;
    outputShareInUse_ = outputShare_;
    loopGainInUse_ = static_cast<float>(values_[kFeedback] * loopNormalisation_);
}

// Puts the dropout generator in the state that a run from position 0 would have reached, without
// stepping through the samples, so a passage sounds the same after a jump.
void TapeDelayEffect::FollowTransport(std::int64_t position) noexcept {
    wowFlutter_.Seek(position);
    // A dropout is drawn on the first sample and every dropoutLength_ after it; `done` of
    // them came before this position, the last `into` samples ago (1..length).
    const std::int64_t length = dropoutLength_;
    // This is the quotient rounded up; integer division truncates towards zero, so negative
    // positions take their own form. With length 2160 and position 5000, done is 3 and into is
    // 680: the draws fell on samples 0, 2160 and 4320.
    const std::int64_t done = position >= 0 ? (position + length - 1) / length : -(-position / length);
    const int into = static_cast<int>(position - (done - 1) * length);
    // The level follows each draw with a 60 ms glide: the draws of the last second leave it
    // where a run from position 0 would.
    const auto warmUp = static_cast<std::int64_t>(std::ceil(sampleRate / static_cast<double>(length)));
    const std::int64_t first = position >= 0 ? std::max<std::int64_t>(done - warmUp, 0) : done - warmUp;
    const double keep = 1.0 - static_cast<double>(dropoutSmoothing_);
    // The draw itself takes one smoothing step, so length - 1 steps remain before the next one.
    // Their combined effect is a single power of keep.
    const auto between = static_cast<float>(std::pow(keep, static_cast<double>(length - 1)));
    std::uint32_t noise = XorShift32Advance(kDropoutSeed, first);
    float target = 0.0f, level = 0.0f;
    for (std::int64_t k = first + 1; k <= done; ++k) {
        // Skipped on the first pass, where no earlier draw exists and level and target are both
        // still 0.
        if (k > first + 1) level = target + (level - target) * between;
        noise = XorShift32Step(noise);
        const double x = static_cast<double>(static_cast<std::int32_t>(noise));
        // Scales the cube of a signed 32-bit value to -1..1. Cubing crowds the values around zero,
        // so strong dropouts are rare: 0.8 of full scale becomes 0.512. PrepareBlock must use the
        // same formula, or a jump would differ from a continuous run.
        target = static_cast<float>(x * x * x * std::ldexp(1.0, -93));
        level += (target - level) * dropoutSmoothing_;
    }
    level = target + (level - target) * static_cast<float>(std::pow(keep, static_cast<double>(into - 1)));
    dropoutNoise_ = noise;
    dropoutTarget_ = target;
    dropoutLevel_ = level;
    // For position 5000 this leaves 1481; PrepareBlock counts down before testing, so the next
    // draw falls on sample 6480.
    dropoutCountdown_ = static_cast<int>(length) - (into - 1);
}

// Tempo is not a table row and is handled first. The value is stored before the switch because the
// update methods read values_, and an unchanged value returns early, which avoids the costly
// filter scan.
void TapeDelayEffect::SetParameter(const std::string& id, double value) {
    if (id == "bpm") {
        if (tempo_.Set(value)) UpdateDelayTime();
        return;
    }
    const std::size_t row = ParameterIndex(id);
    double clean = 0.0;
    if (row == kParameterCount || !CleanParameterValue(FullRow(kRows[row]), value, clean)) return;
    if (clean == values_[row]) return;
    values_[row] = clean;
    switch (row) {
    case kTime:
    case kSyncMode:
    case kSyncDivision: UpdateDelayTime(); break;
    case kGlide: UpdateGlide(); break;
    case kHeadMode: UpdateHeads(); break;
    case kWow:
    case kFlutter: UpdateWowFlutter(); break;
    case kAge:
    case kHighCut:
    case kLowCut:
    case kHeadBump: UpdateTapeFilters(); break;
    // Feedback, saturation, mix, level, spread and ducking need no derived state here; the next
    // block reads them from values_.
    default: break;
    }
}

double TapeDelayEffect::GetParameter(const std::string& id) const {
    if (id == "bpm") return tempo_.bpm;
    if (id == "effectiveTimeMs") return EffectiveTimeMs();
    const std::size_t row = ParameterIndex(id);
    return row == kParameterCount ? 0.0 : values_[row];
}

// Advances the shared controls once per sample for both channels, so it must run exactly once for
// each chunk. It returns the number of samples filled, which may be smaller than count.
int TapeDelayEffect::PrepareBlock(int count) noexcept {
    const int k = std::min(count, static_cast<int>(delays_.size()));
    primed_ = true;
    // The values in use are tested too, so that modulation turned down to 0 fades out before it is
    // switched off.
    const bool moving = wow_ > 0.0f || flutter_ > 0.0f || wowInUse_ > 0.0f || flutterInUse_ > 0.0f;
    const float mixTarget = static_cast<float>(values_[kMix]);
    const float levelTarget = static_cast<float>(std::pow(10.0, values_[kLevel] * 0.05));
    const float loopGainTarget = static_cast<float>(values_[kFeedback] * loopNormalisation_);
    for (int i = 0; i < k; ++i) {
        const auto at = static_cast<std::size_t>(i);
        loopGainInUse_ += glide_ * (loopGainTarget - loopGainInUse_);
        delays_[at] = static_cast<float>(delay_.Step());
        if (moving) {
            wowInUse_ += wowGlide_ * (wow_ - wowInUse_);
            flutterInUse_ += wowGlide_ * (flutter_ - flutterInUse_);
            // An exponential glide only creeps towards its target; the snap lets it reach exactly
            // 0 so that moving can become false.
            if (std::fabs(wow_ - wowInUse_) < 1e-6f) wowInUse_ = wow_;
            if (std::fabs(flutter_ - flutterInUse_) < 1e-6f) flutterInUse_ = flutter_;
            wowFlutter_.SetWowScale(wowInUse_);
            wowFlutter_.SetFlutterScale(flutterInUse_);
        }
        offsets_[at] = moving ? wowFlutter_.Next() : 0.0f;
        if (dropoutDepth_ <= 0.0f) {
            gains_[at] = 1.0f;
        } else {
            // The same generator step, countdown and smoothing as in FollowTransport; the two have
            // to stay in agreement.
            if (--dropoutCountdown_ < 1) {
                dropoutNoise_ = XorShift32Step(dropoutNoise_);
                const double x = static_cast<double>(static_cast<std::int32_t>(dropoutNoise_));
                dropoutTarget_ = static_cast<float>(x * x * x * std::ldexp(1.0, -93));
                dropoutCountdown_ = dropoutLength_;
            }
            dropoutLevel_ += (dropoutTarget_ - dropoutLevel_) * dropoutSmoothing_;
            // Levels up to 0.3 leave the gain at 1, and the factor 1 / 0.7 stretches the rest to
            // 0..1. At age 0.5 the depth is 0.3, so a level of 0.65 gives 1 - 0.3 * 0.5 = 0.85.
            gains_[at] = 1.0f - dropoutDepth_ * std::max(dropoutLevel_ - 0.3f, 0.0f) * 1.4285715f;
        }
        mix_ += glide_ * (mixTarget - mix_);
        level_ += glide_ * (levelTarget - level_);
        mixes_[at] = mix_;
        levels_[at] = level_;
        for (int h = 0; h < 3; ++h) {
            head_[h] += glide_ * ((((headMask_ >> h) & 1u) != 0 ? 1.0f : 0.0f) - head_[h]);
            // An exact zero lets ProcessChannel skip the cubic read of a head that has faded out.
            if (head_[h] < 1e-6f) head_[h] = 0.0f;
            heads_[h][at] = head_[h];
        }
        feedbackShareInUse_ += glide_ * (feedbackShare_ - feedbackShareInUse_);
        outputShareInUse_ += glide_ * (outputShare_ - outputShareInUse_);
        // Head share and normalised feedback are merged here, leaving one multiplication in the
        // channel loop.
        feedbackShares_[at] = feedbackShareInUse_ * loopGainInUse_;
        outputShares_[at] = outputShareInUse_;
    }
    return k;
}

// Runs one channel for a prepared chunk. The heads are read before the new sample is written, so
// the ring distance refers to earlier samples. The offset ramp moves by offsetStep per sample and
// is added to the reading distance.
void TapeDelayEffect::ProcessChannel(Channel& ch, const float* input, float* output, int count, double offset,
                                     double offsetStep) noexcept {
    const float u = std::clamp(static_cast<float>(values_[kSaturation]), 0.0f, 1.0f) * 6.943282347242815f;
    const float bias = 0.2f * static_cast<float>(values_[kSaturation]);
    float ducking = spreadDucking_.duckingFrom;
    const auto flush = [](float& v) {
        if (std::fabs(v) < 1e-25f) v = 0.0f;
    };
    for (int i = 0; i < count; ++i) {
        const auto at = static_cast<std::size_t>(i);
        const double d = delays_[at];
        offset += offsetStep;
        const double e = static_cast<double>(offsets_[at]) + offset;
        float r = 0.0f;
        for (int h = 0; h < 3; ++h) {
            const float weight = heads_[h][at];
            if (weight > 0.0f) r += weight * ch.ring.ReadCubic(kHeadPositions[h] * d + e);
        }
        const float x = timefx::Read(input, i);
        if (hissAmount_ > 0.0f) {
            ch.hiss.Follow(x, hissTimes_);
            // Hiss follows the input, so silence stays silent: the gate opens from an envelope of
            // 0.0005 to 0.01, and 0.00525 opens it halfway.
            const float gate = std::clamp((ch.hiss.value - 0.0005f) * 105.26316f, 0.0f, 1.0f);
            if (gate > 0.0f) {
                ch.noise ^= ch.noise << 13;
                ch.noise ^= ch.noise >> 17;
                ch.noise ^= ch.noise << 5;
                r += gate * static_cast<float>(static_cast<std::int32_t>(ch.noise)) * hissAmount_ * 4.656612873e-10f;
            }
        }
        // Stable pairs of the two feedback coefficients form a convex region, so the values
        // between an old and a new stable setting are stable as well.
        for (int k = 0; k < 5; ++k) ch.bump[k] += glide_ * (ch.bumpTarget[k] - ch.bump[k]);
        const float y = ch.bump[0] * r + ch.bump1;
        ch.bump1 = ch.bump[1] * r - ch.bump[3] * y + ch.bump2;
        ch.bump2 = ch.bump[2] * r - ch.bump[4] * y;
        flush(ch.bump1);
        flush(ch.bump2);
        ch.lowPass += (y - ch.lowPass) * ch.lowPassCoefficient;
        flush(ch.lowPass);
        // The high-pass needs the previous low-pass output, so highPassInput may be replaced only
        // after this line.
        ch.highPass = (ch.lowPass + ch.highPass - ch.highPassInput) * ch.highPassCoefficient;
        ch.highPassInput = ch.lowPass;
        flush(ch.highPass);
        float t = ch.highPass * gains_[at];
        // A NaN or infinity stops here; otherwise it would circulate through the feedback path.
        if (!std::isfinite(t) || std::fabs(t) < 1e-25f) t = 0.0f;

        float s = t * feedbackShares_[at] + x;
        if (u > 0.0f) s = TapeSaturate(s, u, bias);
        // This runs even with saturation at 0, because feedback can be set above 1 and the repeats
        // would then keep growing. The clamp and finite test below guard what is stored in the
        // ring.
        s = SoftClipAbove(s, 0.5f, 1.0f);
        ch.ring.Write(std::isfinite(s) ? std::clamp(s, -4.0f, 4.0f) : 0.0f);
        float duck = 1.0f;
        ducking += spreadDucking_.duckingStep;
        // The envelope always follows, so ducking turned up starts from the present level.
        ch.duck.Follow(x, duckTimes_);
        // An envelope of 0.25 or more gives full ducking. With ducking at 0.5 and an envelope of
        // 0.1 the repeats drop to 1 - 0.5 * 0.4 = 0.8. This gain, like the output share and level,
        // acts outside the loop and leaves the feedback unchanged.
        if (ducking > 0.0f) duck = 1.0f - ducking * std::min(4.0f * ch.duck.value, 1.0f);
        const float mix = mixes_[at];
        if (output != nullptr)
            output[i] = timefx::Finite(duck * t * outputShares_[at] * levels_[at] * mix + x * (1.0f - mix));
    }
    // Filter memory that has become non-finite would spoil all later output, so it is cleared
    // before the next chunk.
    if (!std::isfinite(ch.bump1) || !std::isfinite(ch.bump2) || !std::isfinite(ch.lowPass) || !std::isfinite(ch.highPass))
        ch.bump1 = ch.bump2 = ch.lowPass = ch.highPass = ch.highPassInput = 0.0f;
}

void TapeDelayEffect::Process(const float* const* inputs, float* const* outputs, int n) {
    if (n <= 0 || !prepared_) return;
    const ScopedFlushDenormals noDenormals;
    const float* in[2] = {timefx::Input(inputs, 0), timefx::Input(inputs, 1)};
    float* out[2] = {timefx::Output(outputs, 0), timefx::Output(outputs, 1)};
    spreadDucking_.Aim(values_[kSpread] * 0.001 * sampleRate, values_[kDucking]);
    // This must precede PrepareBlock, which continues from the modulation and dropout state that
    // FollowTransport sets.
    if (std::int64_t at = 0; transport_.Begin(n, at)) FollowTransport(at);
    // With arrays of 512 samples, a block of 1000 runs as 512 and then 488.
    for (int start = 0; start < n;) {
        const int k = PrepareBlock(n - start);
        spreadDucking_.Advance(k);
        // A channel lacking its input or output is skipped and its ring does not advance. The
        // spread offset goes to the second channel, while the first stays at the plain delay.
        for (int c = 0; c < 2; ++c)
            if (in[c] != nullptr && out[c] != nullptr)
                ProcessChannel(channels_[c], in[c] + start, out[c] + start, k,
                               c == 0 ? 0.0 : spreadDucking_.spreadFrom, c == 0 ? 0.0 : spreadDucking_.spreadStep);
        start += k;
    }
}

EffectTypeDescriptor MakeTapeDelayTypeDescriptor() {
    EffectTypeDescriptor d;
    d.uuid = TapeDelayEffect::kUuid;
    d.typeIds = {TapeDelayEffect::kTypeId};
    d.name = "Tape Echo";
    d.category = "delay";
    d.description = "Tape echo with wow and flutter, pitch-bending time changes, tape saturation and wear, and one to "
                    "three playback heads.";
    d.receivesTempo = true;
    d.parameters = CollectParameterDescriptors(kRows, TapeDelayParameterLabels);
    d.presets = TapeDelayEffect::FactoryPresets();
    return d;
}

void RegisterTapeDelayEffect() {
    const EffectTypeDescriptor d = MakeTapeDelayTypeDescriptor();
    EffectRegistry::Instance().Register(d.uuid, d, [] { return std::unique_ptr<EffectProcessor>(new TapeDelayEffect()); });
}

} // namespace tonewell
