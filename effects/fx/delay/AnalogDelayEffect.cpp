/*
 * Produces a stereo feedback delay whose filters darken as the delay grows longer. Setters store
 * cleaned values in values_ and refresh targets; Process then cuts the block into pieces, and for
 * each one PrepareBlock glides the shared settings into per-sample arrays before ProcessChannel
 * reads them for each side. Inside a channel the ring is read, filtered, mixed with the compressed
 * input, limited and written back, while expansion happens only on the way out. Prepare must run
 * before Process does anything. Until the first block after a Reset, primed_ is false and time and
 * stage changes jump instead of gliding.
 */
#include "effects/fx/delay/AnalogDelayEffect.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>

#include "effects/catalogue/EffectRegistry.h"
#include "effects/fx/modulation/TimeEffectSupport.h"
#include "engine/dsp/FastSine.h"
#include "engine/dsp/FilterDesign.h"
#include "engine/dsp/ParameterLabels.h"
#include "engine/dsp/ScopedFlushDenormals.h"
#include "engine/dsp/SoftSaturation.h"

namespace tonewell {
namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;

// Each name is the position of its row in kRows and of its setting in values_, so both lists must
// keep the same order; a row moved in only one of them redirects the settings after it.
enum Row : std::size_t {
    kTime, kSyncMode, kSyncDivision, kGlide, kFeedback, kStages, kTone, kCompander, kSaturation, kNoise,
    kModRate, kModDepth, kMix, kLevel, kSpread, kDucking
};

const ShortParameterTableRow kRows[AnalogDelayEffect::kParameterCount] = {
    {"time", "Time", 320, 20, 800, "ms", "Time", false, 0},
    {"syncMode", "Sync", 0, 0, 1, "enum", "Time", false, 1},
    {"syncDivision", "Division", 4, 0, 14, "enum", "Time", false, 1},
    {"glide", "Glide", 40, 0, 500, "ms", "Time", true, 0},
    {"feedback", "Feedback", 0.35, 0, 1.15, "amount", "Time", false, 0},
    {"stages", "BBD Stages", 3, 0, 3, "enum", "BBD", false, 1},
    {"tone", "Tone", 0.5, 0, 1, "amount", "BBD", false, 0},
    {"compander", "Compander", 0.7, 0, 1, "amount", "BBD", false, 0},
    {"saturation", "Saturation", 0.35, 0, 1, "amount", "BBD", false, 0},
    {"noise", "Noise Floor", 0.2, 0, 1, "amount", "BBD", true, 0},
    {"modRate", "Mod Rate", 0.4, 0, 8, "Hz", "Modulation", false, 0},
    {"modDepth", "Mod Depth", 0, 0, 12, "ms", "Modulation", false, 0},
    {"mix", "Mix", 0.3, 0, 1, "amount", "Output", false, 0},
    {"level", "Repeat Level", 0, -12, 12, "dB", "Output", false, 0},
    {"spread", "Spread", 0, 0, 50, "ms", "Output", true, 0},
    {"ducking", "Ducking", 0, 0, 1, "amount", "Output", true, 0},
};

// The full-row form of a short row, for the common setter rule.
ParameterTableRow FullRow(const ShortParameterTableRow& r) noexcept {
    ParameterTableRow row;
    row.key = r.key;
    row.name = r.name;
    row.defaultValue = r.defaultValue;
    row.min = r.min;
    row.max = r.max;
    row.unit = r.unit;
    row.group = r.group;
    row.advanced = r.advanced;
    row.step = r.step;
    return row;
}

void DesignSection(float* out, double frequency, double q, double fs) noexcept { DesignLowpassFloat(out, frequency, fs, q); }

} // namespace

AnalogDelayEffect::AnalogDelayEffect() noexcept {
    for (std::size_t i = 0; i < kParameterCount; ++i) values_[i] = kRows[i].defaultValue;
}

std::span<const ShortParameterTableRow> AnalogDelayEffect::ParameterTable() noexcept { return kRows; }

// "timeMs" is a second name for "time". An unknown id gives kParameterCount, one past the last
// row, so callers must test for it before indexing.
std::size_t AnalogDelayEffect::ParameterIndex(std::string_view id) noexcept {
    if (id == "timeMs") return kTime;
    for (std::size_t i = 0; i < kParameterCount; ++i)
        if (id == kRows[i].key) return i;
    return kParameterCount;
}

// Turns the choice number into a stage count: 1.4 rounds to 1 and gives 2048. Values that round to
// none of 0, 1 or 2 give 4096.
int AnalogDelayEffect::StageCount(double stages) noexcept {
    const double r = std::round(stages);
    if (r == 0.0) return 1024;
    if (r == 1.0) return 2048;
    if (r == 2.0) return 3328;
    return 4096;
}

// 4096 stages at 320 ms give 4096 * 0.5 / 0.32 = 6400 Hz. The floor of 0.1 ms keeps the divisor
// above zero.
double AnalogDelayEffect::BbdClockHz(double timeMs, double stages) noexcept {
    return StageCount(stages) * 0.5 / std::max(timeMs * 0.001, 0.0001);
}

std::vector<FactoryPreset> AnalogDelayEffect::FactoryPresets() {
    using timefx::MakeListedFactoryPreset;
    return {
        MakeListedFactoryPreset("dm2", "DM-2", true,
                                {{"time", 300}, {"feedback", 0.35}, {"stages", 3}, {"tone", 0.45}, {"compander", 0.8},
                                 {"saturation", 0.35}, {"noise", 0.2}, {"modDepth", 0}, {"mix", 0.3}}),
        MakeListedFactoryPreset("memory-man", "Memory Man", false,
                                {{"time", 500}, {"feedback", 0.42}, {"stages", 3}, {"tone", 0.5}, {"compander", 0.75},
                                 {"saturation", 0.4}, {"noise", 0.25}, {"modRate", 0.6}, {"modDepth", 6}, {"mix", 0.32}}),
        MakeListedFactoryPreset("short-analog", "Short Analog", false,
                                {{"time", 80}, {"feedback", 0.2}, {"stages", 0}, {"tone", 0.6}, {"compander", 0.7},
                                 {"saturation", 0.3}, {"noise", 0.15}, {"modDepth", 0}, {"mix", 0.28}}),
        MakeListedFactoryPreset("clean-analog", "Clean Analog", false,
                                {{"time", 250}, {"feedback", 0.3}, {"stages", 3}, {"tone", 0.75}, {"compander", 0.1},
                                 {"saturation", 0.15}, {"noise", 0.05}, {"modDepth", 0}, {"mix", 0.3}}),
        MakeListedFactoryPreset("runaway", "Runaway", false,
                                {{"time", 400}, {"feedback", 1.12}, {"stages", 3}, {"tone", 0.4}, {"compander", 0.85},
                                 {"saturation", 0.6}, {"noise", 0.3}, {"modRate", 0.3}, {"modDepth", 3}, {"mix", 0.4}}),
    };
}

double AnalogDelayEffect::EffectiveTimeMs() const noexcept {
    return EffectiveSyncedTime(values_[kTime], values_[kSyncMode], values_[kSyncDivision], tempo_.bpm, 20.0, 800.0);
}

// The delay is kept in samples, so 320 ms at 48000 Hz becomes 15360. Once a block has run only the
// target moves here, and PrepareBlock steps the value towards it.
void AnalogDelayEffect::UpdateDelayTime() noexcept {
    const double delay = EffectiveTimeMs() * 0.001 * sampleRate;
    delay_.target = delay;
    if (!primed_) {
        delay_.value = delay;
        UpdateBbdClock(true);
    }
}

// Works from the gliding delay, not its target, so the filters follow what is heard. With force
// the stage count also jumps to its setting and the filters are redesigned regardless.
void AnalogDelayEffect::UpdateBbdClock(bool force) noexcept {
    const double fs = sampleRate;
    const double d = std::max(delay_.value, 1.0);
    const double ms = d * 1000.0 / fs;
    if (force) stagesInUse_ = StageCount(std::min(values_[kStages], 3.0));
    // Redesigning takes an exponential and two filter designs, so changes below 0.2 percent are
    // skipped. At 320 ms that is anything under 0.64 ms since the last design.
    if (!force && std::fabs(ms - lastClockMs_) < 0.002 * lastClockMs_ &&
        std::fabs(stagesInUse_ - lastClockStages_) < 0.002 * lastClockStages_)
        return;
    lastClockMs_ = ms;
    lastClockStages_ = stagesInUse_;
    const double n = stagesInUse_;
    const double s = std::max(d / fs, 0.0001);
    // With 4096 stages, 320 ms gives 0.2 * 4096 / 0.32 = 2560 Hz and 800 ms gives 1024 Hz, while
    // 20 ms would give 40960 Hz and is held at 9000.
    antiAliasHz_ = std::clamp(0.2 * n / s, 200.0, 9000.0);
    // The square root softens the effect of the stage count: at 320 ms, 4096 stages give 2880 Hz
    // and 1024 stages give 1440 Hz, half rather than a quarter.
    double fr = 0.225 * n / s * std::sqrt(4096.0 / n);
    fr = fr > 0.45 * fs ? 0.45 * fs : std::max(fr, 200.0);
    const float recon = static_cast<float>(1.0 - std::exp(-kTwoPi * fr / fs));
    for (Channel& ch : channels_) {
        float c[5];
        // The two Q values are those of a fourth-order Butterworth low-pass split into two
        // sections. Only coefficients are replaced; the section states stay, so a moving clock
        // does not cut the sound.
        DesignSection(c, antiAliasHz_, 0.5411961, fs);
        ch.antiAlias[0].b0 = c[0], ch.antiAlias[0].b1 = c[1], ch.antiAlias[0].b2 = c[2], ch.antiAlias[0].a1 = c[3],
        ch.antiAlias[0].a2 = c[4];
        DesignSection(c, antiAliasHz_, 1.30656296, fs);
        ch.antiAlias[1].b0 = c[0], ch.antiAlias[1].b1 = c[1], ch.antiAlias[1].b2 = c[2], ch.antiAlias[1].a1 = c[3],
        ch.antiAlias[1].a2 = c[4];
        ch.reconstructionCoefficient = recon;
    }
}

// The time constant is a third of the glide: 40 ms at 48000 Hz gives 640 samples and a coefficient
// of about 0.00156. Zero needs its own branch because the formula would divide by it.
void AnalogDelayEffect::UpdateGlide() noexcept {
    const double g = values_[kGlide];
    if (g > 0.0) {
        delay_.coefficient = 1.0 - std::exp(-1000.0 / ((g / 3.0) * sampleRate));
        delay_.maxStep = 0.5;
    } else {
        delay_.coefficient = 1.0;
        delay_.maxStep = 0.0;
    }
}

// Phase counts in cycles, so the increment is the rate over the sample rate. The depth is in
// samples to each side: 6 ms at 48000 Hz is 288.
void AnalogDelayEffect::UpdateModulation() noexcept {
    modIncrement_ = std::max(values_[kModRate], 0.0) / sampleRate;
    modDepth_ = static_cast<float>(values_[kModDepth] * 0.001 * sampleRate);
}

// The compressor turns a level D into D^(1-b), and the expander exponent b / (1-b) undoes that.
// With a = 0.7, b is 0.35, c is 0.65 and the expander exponent about 0.538. The expander limits
// are the compressor's 0.01 and 8 raised to c, about 0.05 and 3.86, so both sides stop at matching
// levels.
void AnalogDelayEffect::UpdateCompander() noexcept {
    const float a = std::clamp(static_cast<float>(values_[kCompander]), 0.0f, 1.0f);
    const float b = 0.5f * a;
    const float c = 1.0f - b;
    compressorExponent_ = b;
    expanderExponent_ = b / c;
    expanderLow_ = std::pow(0.01f, c);
    expanderHigh_ = std::pow(8.0f, c);
    companding_ = a > 0.0f;
}

void AnalogDelayEffect::UpdateTone() noexcept {
    const double fs = sampleRate;
    // Tone 0, 0.5 and 1 give 800, about 2530 and 8000 Hz. The filter sits inside the feedback
    // loop, so each repeat loses more treble.
    const double ft = std::clamp(800.0 * std::pow(10.0, values_[kTone]), 10.0, 0.49 * fs);
    const float tone = static_cast<float>(1.0 - std::exp(-kTwoPi * ft / fs));
    const float hp = static_cast<float>(std::exp(-kTwoPi * std::min(30.0, 0.49 * fs) / fs));
    for (Channel& ch : channels_) {
        ch.toneCoefficient = tone;
        ch.highPassCoefficient = hp;
    }
}

void AnalogDelayEffect::Prepare(double fs, int maxBlock) {
    spreadDucking_.Prepare(fs);
    const int block = std::max(maxBlock, 1);
    const double rate = fs > 0.0 ? fs : 48000.0;
    sampleRate = rate;
    maxBlockSize = block;
    // The longest read is 800 ms of time plus 12 ms of modulation plus 50 ms of spread, 862 ms in
    // all. A higher maximum in kRows needs a longer ring, or the clamp in ProcessChannel shortens
    // the delay.
    for (Channel& ch : channels_) ch.ring.Resize(std::max(static_cast<int>(0.87 * rate) + 12, 16));
    // The followers are built as default smoothers (following at once); the times come here.
    companderTimes_.attackMs = 1.0;
    companderTimes_.releaseMs = 60.0;
    hissTimes_.attackMs = 5.0;
    hissTimes_.releaseMs = 300.0;
    duckTimes_.attackMs = 1.0;
    duckTimes_.releaseMs = 120.0;
    companderTimes_.Prepare(rate);
    hissTimes_.Prepare(rate);
    duckTimes_.Prepare(rate);
    // The numerators are inverse time constants: 2000 is 0.5 ms for the compander gains, 100 is 10
    // ms for mix, level and feedback, 20 is 50 ms for modulation depth and 50 is 20 ms for the
    // compander exponents.
    gainSmoothing_ = static_cast<float>(1.0 - std::exp(-2000.0 / rate));
    glide_ = static_cast<float>(1.0 - std::exp(-100.0 / rate));
    depthGlide_ = static_cast<float>(1.0 - std::exp(-20.0 / rate));
    exponentGlide_ = static_cast<float>(1.0 - std::exp(-50.0 / rate));
    delays_.assign(static_cast<std::size_t>(block), 0.0f);
    mixes_.assign(static_cast<std::size_t>(block), 0.0f);
    levels_.assign(static_cast<std::size_t>(block), 0.0f);
    feedbacks_.assign(static_cast<std::size_t>(block), 0.0f);
    // These run before Reset, which copies the depth and the compander exponents they compute into
    // the values in use.
    UpdateGlide();
    UpdateModulation();
    UpdateCompander();
    UpdateTone();
    prepared_ = true;
    Reset();
}

void AnalogDelayEffect::Reset() {
    spreadDucking_.Reset();
    // The generator in ProcessChannel stays at zero if seeded with zero, so both seeds are
    // nonzero; they differ so the two sides do not carry the same hiss.
    const std::uint32_t seeds[2] = {305441741u, 2309690199u};
    for (int c = 0; c < 2; ++c) {
        Channel& ch = channels_[c];
        ch.ring.Clear();
        for (Section& s : ch.antiAlias) s.s1 = s.s2 = 0.0f;
        ch.reconstruction = ch.highPass = ch.highPassInput = ch.tone = 0.0f;
        ch.input = ch.wet = ch.hiss = ch.duck = Envelope{};
        ch.compressorTarget = ch.compressor = ch.expanderTarget = ch.expander = 1.0f;
        ch.controlCounter = 0;
        ch.noise = seeds[c];
    }
    modPhase_ = 0.0;
    // Cleared before UpdateDelayTime below, which makes the delay jump to its target only while
    // this is false.
    primed_ = false;
    transport_.Forget();
    mix_ = static_cast<float>(values_[kMix]);
    level_ = static_cast<float>(std::pow(10.0, values_[kLevel] * 0.05));
    feedback_ = static_cast<float>(values_[kFeedback]);
    depthInUse_ = modDepth_;
    compressorInUse_ = compressorExponent_;
    expanderInUse_ = expanderExponent_;
    expanderLowInUse_ = expanderLow_;
    expanderHighInUse_ = expanderHigh_;
    UpdateDelayTime();
    UpdateBbdClock(true);
}

void AnalogDelayEffect::SetParameter(const std::string& id, double value) {
    if (id == "bpm") {
        if (tempo_.Set(value)) UpdateDelayTime();
        return;
    }
    const std::size_t row = ParameterIndex(id);
    double clean = 0.0;
    if (row == kParameterCount || !CleanParameterValue(FullRow(kRows[row]), value, clean)) return;
    if (clean == values_[row]) return;
    values_[row] = clean;
    // Rows without a case, such as mix, feedback and ducking, need no derived value here: the
    // block code reads them straight from values_.
    switch (row) {
    case kTime:
    case kSyncMode:
    case kSyncDivision: UpdateDelayTime(); break;
    case kGlide: UpdateGlide(); break;
    case kStages:
        if (!primed_) UpdateBbdClock(true); // else the stage count glides at the next blocks
        break;
    case kTone: UpdateTone(); break;
    case kCompander: UpdateCompander(); break;
    case kModRate:
    case kModDepth: UpdateModulation(); break;
    default: break;
    }
}

// "effectiveTimeMs" and "clockHz" can only be read; SetParameter ignores them. Both are computed
// from the settings, so during a glide they show where the delay is heading.
double AnalogDelayEffect::GetParameter(const std::string& id) const {
    if (id == "bpm") return tempo_.bpm;
    if (id == "effectiveTimeMs") return EffectiveTimeMs();
    if (id == "clockHz") return BbdClockHz(EffectiveTimeMs(), values_[kStages]);
    const std::size_t row = ParameterIndex(id);
    return row == kParameterCount ? 0.0 : values_[row];
}

int AnalogDelayEffect::PrepareBlock(int count) noexcept {
    const int k = std::min(count, static_cast<int>(delays_.size()));
    const double stagesTarget = StageCount(std::min(values_[kStages], 3.0));
    // One step covers k samples of a 20 ms glide. Going from 1024 to 4096 stages with k = 32 at
    // 48000 Hz, the first step adds about 101. The snap below ends the approach, which lets
    // Process return to long pieces.
    stagesInUse_ += (1.0 - std::exp(-k / (0.02 * sampleRate))) * (stagesTarget - stagesInUse_);
    if (std::fabs(stagesTarget - stagesInUse_) < 0.5) stagesInUse_ = stagesTarget;
    UpdateBbdClock(false);
    primed_ = true;
    // Modulation runs on after the depth is set to 0 until the gliding depth gets there, which the
    // snap in the loop makes certain. With no modulation the phase stands still.
    const bool modulated = (modDepth_ > 0.0f || depthInUse_ > 0.0f) && values_[kModRate] > 0.0;
    const float mixTarget = static_cast<float>(values_[kMix]);
    const float levelTarget = static_cast<float>(std::pow(10.0, values_[kLevel] * 0.05));
    const float feedbackTarget = static_cast<float>(values_[kFeedback]);
    for (int i = 0; i < k; ++i) {
        const double current = delay_.Step();
        feedback_ += glide_ * (feedbackTarget - feedback_);
        feedbacks_[static_cast<std::size_t>(i)] = feedback_;
        depthInUse_ += depthGlide_ * (modDepth_ - depthInUse_);
        if (std::fabs(modDepth_ - depthInUse_) < 1e-4f) depthInUse_ = modDepth_;
        if (modulated) {
            delays_[static_cast<std::size_t>(i)] = static_cast<float>(FastSine(static_cast<float>(modPhase_)) * depthInUse_ + current);
            modPhase_ += modIncrement_;
            if (modPhase_ >= 1.0) modPhase_ -= 1.0;
        } else {
            delays_[static_cast<std::size_t>(i)] = static_cast<float>(current);
        }
        mix_ += glide_ * (mixTarget - mix_);
        level_ += glide_ * (levelTarget - level_);
        mixes_[static_cast<std::size_t>(i)] = mix_;
        levels_[static_cast<std::size_t>(i)] = level_;
    }
    return k;
}

void AnalogDelayEffect::ProcessChannel(Channel& ch, const float* input, float* output, int count,
                                       double offset, double offsetStep) noexcept {
    const float u = std::clamp(static_cast<float>(values_[kSaturation]), 0.0f, 1.0f) * 6.943282347242815f;
    const float noise = static_cast<float>(values_[kNoise]);
    const float hissAmount = noise * 0.0003f;
    float ducking = spreadDucking_.duckingFrom;
    // The upper limit keeps the cubic read's neighbouring samples inside the ring, and the lower
    // one of 2 keeps it off the slot that is written only later in this loop.
    const double ringLimit = static_cast<double>(ch.ring.Length()) - 4.0;
    const float b = compressorInUse_;
    const float be = expanderInUse_;
    // While the compander is being switched off its exponents glide to 0 first.
    const bool companding = companding_ || compressorInUse_ > 1e-5f;
    const auto flush = [](float& v) {
        if (std::fabs(v) < 1e-25f) v = 0.0f;
    };
    for (int f = 0; f < count; ++f) {
        // The powers are costly, so they are taken once in 16 samples and the gains glide towards
        // them in between. At the reference level D is 1 and so is the gain; ten times quieter
        // with b = 0.35 gives 0.1^-0.35, about 2.24.
        if (companding && ch.controlCounter == 0) {
            const float D = std::clamp(ch.input.value / 0.12589253f, 0.01f, 8.0f);
            const float H = std::clamp(ch.wet.value / 0.12589253f, expanderLowInUse_, expanderHighInUse_);
            ch.compressorTarget = std::pow(D, -b);
            ch.expanderTarget = std::pow(H, be);
        }
        ch.controlCounter = (ch.controlCounter + 1) & 15;
        const float x = timefx::Read(input, f);
        offset += offsetStep;
        const double r = std::clamp(static_cast<double>(delays_[static_cast<std::size_t>(f)]) + offset, 2.0, ringLimit);
        float wet = ch.ring.ReadCubic(r);
        if (hissAmount > 0.0f) {
            ch.hiss.Follow(x, hissTimes_);
            // Hiss follows the dry input: the gate is shut up to an envelope of 0.0005 and fully
            // open at 0.01, so a silent input adds none.
            const float gate = std::clamp((ch.hiss.value - 0.0005f) * 105.26316f, 0.0f, 1.0f);
            if (gate > 0.0f) {
                ch.noise ^= ch.noise << 13;
                ch.noise ^= ch.noise >> 17;
                ch.noise ^= ch.noise << 5;
                // The signed 32-bit value scales to a peak of 0.0003 at full noise. Added ahead of
                // the filters, the hiss is darkened and fed back like the repeats.
                wet += static_cast<float>(static_cast<std::int32_t>(ch.noise)) * noise * 1.3969839e-13f * gate;
            }
        }
        float w = wet;
        for (Section& s : ch.antiAlias) {
            const float y = s.b0 * w + s.s1;
            s.s1 = s.b1 * w - s.a1 * y + s.s2;
            s.s2 = s.b2 * w - s.a2 * y;
            flush(s.s1);
            flush(s.s2);
            w = y;
        }
        ch.reconstruction += (w - ch.reconstruction) * ch.reconstructionCoefficient;
        flush(ch.reconstruction);
        ch.highPass = (ch.reconstruction + ch.highPass - ch.highPassInput) * ch.highPassCoefficient;
        ch.highPassInput = ch.reconstruction;
        flush(ch.highPass);
        ch.tone += (ch.highPass - ch.tone) * ch.toneCoefficient;
        flush(ch.tone);
        w = timefx::Finite(ch.tone);

        float cin = x;
        if (companding) {
            ch.compressor += (ch.compressorTarget - ch.compressor) * gainSmoothing_;
            ch.input.Follow(x, companderTimes_);
            cin = x * ch.compressor;
        }
        // The feedback takes w before expansion, so the loop carries the compressed signal and a
        // repeat is expanded only once, at the output.
        float s = feedbacks_[static_cast<std::size_t>(f)] * w + cin;
        if (u > 0.0f) s = TapeSaturate(s, u, 0.0f);
        s = SoftClipAbove(s, 0.5f, 1.0f);
        // A non-finite sample stored here would come round again through the feedback, so 0 is
        // written instead.
        ch.ring.Write(std::isfinite(s) ? std::clamp(s, -4.0f, 4.0f) : 0.0f);

        if (companding) {
            ch.expander += (ch.expanderTarget - ch.expander) * gainSmoothing_;
            ch.wet.Follow(w, companderTimes_);
            w *= ch.expander;
        }
        const float y = std::clamp(w, -4.0f, 4.0f);
        float duck = 1.0f;
        ducking += spreadDucking_.duckingStep;
        // The envelope always follows, so ducking turned up starts from the present level.
        ch.duck.Follow(x, duckTimes_);
        // An envelope of 0.25 already gives the full reduction. With ducking at 0.5, an envelope
        // of 0.1 leaves 1 - 0.5 * 0.4 = 0.8 of the repeats.
        if (ducking > 0.0f) duck = 1.0f - ducking * std::min(4.0f * ch.duck.value, 1.0f);
        const float mix = mixes_[static_cast<std::size_t>(f)];
        if (output != nullptr) output[f] = timefx::Finite(x * (1.0f - mix) + y * levels_[static_cast<std::size_t>(f)] * mix * duck);
    }
    // Checked once per piece, because a filter state that has become non-finite would not recover
    // by itself.
    if (!std::isfinite(ch.tone) || !std::isfinite(ch.antiAlias[0].s1) || !std::isfinite(ch.antiAlias[1].s1)) {
        for (Section& s : ch.antiAlias) s.s1 = s.s2 = 0.0f;
        ch.reconstruction = ch.highPass = ch.highPassInput = ch.tone = 0.0f;
    }
}

void AnalogDelayEffect::Process(const float* const* inputs, float* const* outputs, int n) {
    if (n < 1 || !prepared_) return;
    const ScopedFlushDenormals noDenormals;
    const float* in[2] = {timefx::Input(inputs, 0), timefx::Input(inputs, 1)};
    float* out[2] = {timefx::Output(outputs, 0), timefx::Output(outputs, 1)};
    spreadDucking_.Aim(values_[kSpread] * 0.001 * sampleRate, values_[kDucking]);
    // When Begin reports a position, the modulation phase and the 16-sample compander schedule are
    // set from it rather than carried on; position 35 gives counter 3.
    if (std::int64_t at = 0; transport_.Begin(n, at)) {
        modPhase_ = TransportFollower::Cycles(0.0, modIncrement_, at);
        for (Channel& ch : channels_) ch.controlCounter = static_cast<int>(at & 15);
    }
    for (int start = 0; start < n;) {
        // Short pieces while the clock moves, so the filters follow it closely.
        const double stagesTarget = StageCount(std::min(values_[kStages], 3.0));
        const bool clockMoving = stagesInUse_ != stagesTarget || std::fabs(delay_.target - delay_.value) > 1.0;
        const int k = PrepareBlock(clockMoving ? std::min(n - start, 32) : n - start);
        spreadDucking_.Advance(k);
        // Compounds k single steps into one, so the exponents glide at the same speed whether a
        // piece is 32 samples or a whole block.
        const float g = 1.0f - std::pow(1.0f - exponentGlide_, static_cast<float>(k));
        compressorInUse_ += g * (compressorExponent_ - compressorInUse_);
        expanderInUse_ += g * (expanderExponent_ - expanderInUse_);
        expanderLowInUse_ += g * (expanderLow_ - expanderLowInUse_);
        expanderHighInUse_ += g * (expanderHigh_ - expanderHighInUse_);
        // A side lacking its input or output is skipped entirely and its ring does not advance.
        // Only the second side gets the spread offset.
        for (int c = 0; c < 2; ++c)
            if (in[c] != nullptr && out[c] != nullptr)
                ProcessChannel(channels_[c], in[c] + start, out[c] + start, k,
                               c == 0 ? 0.0 : spreadDucking_.spreadFrom, c == 0 ? 0.0 : spreadDucking_.spreadStep);
        // PrepareBlock may take fewer samples than asked, as its arrays hold one prepared block,
        // so the loop moves on by what it returned.
        start += k;
    }
}

EffectTypeDescriptor MakeAnalogDelayTypeDescriptor() {
    EffectTypeDescriptor d;
    d.uuid = AnalogDelayEffect::kUuid;
    d.typeIds = {AnalogDelayEffect::kTypeId};
    d.name = "Analog Delay";
    d.category = "delay";
    d.description = "Bucket-brigade delay. Time sets the BBD clock, so the repeats lose bandwidth as the delay "
                    "lengthens, with companding, saturation and self-oscillation.";
    d.receivesTempo = true;
    // The descriptors come from the same rows SetParameter cleans values with, so the published
    // ranges match the accepted ones.
    d.parameters = CollectParameterDescriptors(kRows, AnalogDelayParameterLabels);
    d.presets = AnalogDelayEffect::FactoryPresets();
    return d;
}

void RegisterAnalogDelayEffect() {
    const EffectTypeDescriptor d = MakeAnalogDelayTypeDescriptor();
    // A new instance holds the default settings, but its Process leaves the outputs untouched
    // until Prepare has been called.
    EffectRegistry::Instance().Register(d.uuid, d, [] { return std::unique_ptr<EffectProcessor>(new AnalogDelayEffect()); });
}

} // namespace tonewell
