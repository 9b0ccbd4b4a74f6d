/*
 * Turns stereo input into a reverb tail that can be frozen, one sample at a time, and mixes it
 * with the dry signal. A parameter change is cleaned, stored and turned into a set of targets; the
 * audio loop never jumps its gains to them but lets running copies drift there sample by sample.
 * Prepare must come first, because it sizes the rings, derives the smoothing rates and starts the
 * running copies on their targets. Until then Process passes the input through. The shimmer closes
 * a loop around the tank: its output for one sample enters the combs on the next.
 */
#include "effects/fx/reverb/AmbientReverbEffect.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "effects/fx/reverb/ReverbCommon.h"
#include "engine/dsp/InterpolatedDelayRead.h"
#include "engine/dsp/SaturationCurves.h"
#include "engine/dsp/ScopedFlushDenormals.h"

namespace tonewell {
namespace {

constexpr const char* kShimmerPitchLabels[] = {"Octave Up", "Fifth Up", "Octave + Fifth", "Octave Down"};

// A row's position is its index into values_, so the order has to match the Param enum in the
// header. The assertion below compares only the number of rows, so two swapped rows would still
// build.
const ParameterTableRow kRows[] = {
    {"decay", "Decay", 0.5, 0, 1, "", "space", false, 0},
    {"space", "Space", 0.72, 0, 1, "", "space", false, 0},
    {"diffusion", "Diffusion", 0.4, 0, 1, "", "space", false, 0},
    {"preDelay", "Pre-Delay", 26, 0, 200, "ms", "space", false, 0},
    {"tone", "Tone", 0.42, 0, 1, "", "tone", false, 0},
    {"width", "Width", 1.08, 0, 1.25, "", "tone", false, 0},
    {"modRate", "Mod Rate", 0.18, 0.02, 2, "Hz", "modulation", false, 0},
    {"modDepth", "Mod Depth", 0.38, 0, 1, "", "modulation", false, 0},
    {"mix", "Mix", 0.28, 0, 1, "", "tone", false, 0},
    {"outputGain", "Output", 0, -18, 12, "dB", "tone", true, 0},
    {"shimmer", "Shimmer", 0, 0, 1, "", "shimmer", false, 0},
    {"shimmerPitch", "Shimmer Pitch", 0, 0, 3, "enum", "shimmer", false, 1, kShimmerPitchLabels, 4},
    {"freeze", "Freeze", 0, 0, 1, "toggle", "space", false, 1},
};
static_assert(std::size(kRows) == AmbientReverbEffect::kParamCount);

constexpr double kCombLeftMs[6] = {41.2, 48.9, 56.7, 64.1, 72.4, 81.8};
constexpr double kCombRightMs[6] = {42.8, 50.4, 58.1, 65.8, 74.0, 83.1};
constexpr double kCombSumMs = 739.3; // all twelve
constexpr double kAllpassLeftMs[4] = {8.1, 12.7, 17.8, 24.9};
constexpr double kAllpassRightMs[4] = {8.9, 13.6, 18.7, 26.1};
// Offsets in ms behind the pre-delay, left side first. The right side's times run from long to
// short and its gains from small to large, so on both sides the earliest tap is the loudest.
constexpr double kTapMs[2][5] = {{7, 13, 21, 34, 49}, {52, 37, 24, 16, 10}};
constexpr float kTapGains[2][5] = {{0.24f, 0.18f, 0.14f, 0.10f, 0.07f}, {0.07f, 0.10f, 0.14f, 0.18f, 0.24f}};
// Starting angles in radians, one per comb pair, so the lines do not all lengthen and shorten
// together.
constexpr double kCombPhases[6] = {0, 0.9, 1.7, 2.6, 3.8, 4.9};
// Indexed by the "shimmerPitch" value, as are the weights below; both must keep the order of the
// labels.
constexpr double kShimmerSemitones[4] = {12, 7, 19, -12};
constexpr double kShimmerWeights[4] = {1.5, 1.0, 1.5, 1.5};
constexpr float kTankScale = 0.6947823f;

// Never returns 0, so after Prepare no ring is empty; Process relies on that to recognise an
// unprepared instance.
std::size_t RingSamples(double fs, double seconds) {
    const double v = std::trunc(seconds * fs);
    return v < 1.0 ? 1 : static_cast<std::size_t>(v);
}

// Truncates to whole samples with a floor of one, so a pre-delay of 0 ms still becomes 1 sample.
int Samples(double fs, double ms) {
    const double v = std::trunc(fs * ms / 1000.0);
    return v < 1.0 ? 1 : static_cast<int>(v);
}

// Wraps by comparison instead of a modulo; the index must already be below the length.
inline std::size_t Advance(std::size_t index, std::size_t length) noexcept {
    return index + 1 == length ? 0 : index + 1;
}

} // namespace

// Loads the defaults so that GetParameter answers correctly before Prepare; the coefficients are
// first derived there or on a change.
AmbientReverbEffect::AmbientReverbEffect() {
    for (std::size_t i = 0; i < kParamCount; ++i) values_[i] = kRows[i].defaultValue;
}

std::span<const ParameterTableRow> AmbientReverbEffect::ParameterTable() noexcept { return kRows; }

void AmbientReverbEffect::SetParameter(const std::string& id, double value) {
    const std::size_t row = FindParameterRow(kRows, id);
    double clean = 0.0;
    // An unchanged value leaves early, which spares the powers and sines of a full redesign when a
    // host repeats itself.
    if (row == kNoParameterRow || !CleanParameterValue(kRows[row], value, clean) || clean == values_[row]) return;
    values_[row] = clean;
    UpdateCoefficients();
}

double AmbientReverbEffect::GetParameter(const std::string& id) const {
    const std::size_t row = FindParameterRow(kRows, id);
    return row == kNoParameterRow ? 0.0 : values_[row];
}

// Writes targets and the shimmer interval, not the smoothed copies that Process moves. The size
// scale has to be set before the feedback, which depends on it.
void AmbientReverbEffect::UpdateCoefficients() noexcept {
    const double fs = sampleRate;
    const double fs1 = std::max(fs, 1.0);
    t_.preDelay = Samples(fs, values_[kPreDelay]);
    t_.sizeScale = static_cast<float>(0.95 + 1.55 * values_[kSpace]);
    const double d = std::clamp(values_[kDecay], 0.0, 1.0);
    // A loop of T seconds needs a gain of 10^(−3T/RT60) to fall 60 dB in RT60; the constant
    // 0.0003125 is 3 / (12 lines · 1000 ms · 0.8 s). With space 0.72 and decay 0.5 the scale is
    // 2.066 and RT60 is 4 s, giving 10^−0.0955, about 0.80. A larger space lengthens the loops, so
    // the gain drops to keep the same decay time.
    t_.feedback = static_cast<float>(
        std::clamp(std::pow(10.0, -0.0003125 * t_.sizeScale * kCombSumMs * std::pow(25.0, -d)), 0.3, 0.96));
    // More tone means less damping inside the combs and a faster output filter further down, so
    // both brighten together: 0.42 gives 0.591 here and 0.168 there.
    t_.damping = static_cast<float>(std::clamp(0.86 - 0.64 * values_[kTone], 0.16, 0.88));
    // Must stay below 1, or the all-pass loops would no longer die away; the parameter's range
    // yields 0.48 to 0.88.
    t_.allpassGain = static_cast<float>(std::clamp(0.48 + 0.4 * values_[kDiffusion], 0.38, 0.92));
    t_.toneCoefficient = static_cast<float>(std::clamp(0.05 + 0.28 * values_[kTone], 0.05, 0.33));
    // The angle the modulation advances per sample. Its sine and cosine let Process rotate the
    // oscillator without calling trigonometric functions in the loop.
    const double w = 2.0 * std::numbers::pi * std::clamp(values_[kModRate], 0.02, 2.0) / fs1;
    t_.modSin = static_cast<float>(std::sin(w));
    t_.modCos = static_cast<float>(std::cos(w));
    constexpr double kRc = 0.0022736420441699335; // 70 Hz
    t_.dcBlock = static_cast<float>(kRc / (kRc + 1.0 / fs1));
    // Peak swing in samples. At depth 0 a residue of 0.08 ms remains, so the modulation never
    // stops completely; the defaults give about 1.03 ms, or 49 samples at 48 kHz.
    t_.excursion = static_cast<float>(
        std::max(1.0, ((1.2 + 1.8 * values_[kSpace]) * values_[kModDepth] + 0.08) * fs / 1000.0));
    t_.outputGain = static_cast<float>(std::pow(10.0, values_[kOutputGain] / 20.0));
    const auto pitch = static_cast<std::size_t>(std::clamp(values_[kShimmerPitch], 0.0, 3.0));
    t_.shimmerLevel = static_cast<float>(kShimmerWeights[pitch] * values_[kShimmer] * 0.23988329190194904);
    for (DualTapPitchShifter& v : voice_) v.SetInterval(kShimmerSemitones[pitch]);
    // Comes last because it overrides the feedback and damping computed above. The stored decay
    // and tone stay untouched, so switching freeze off derives the normal values again.
    if (values_[kFreeze] >= 0.5) {
        t_.feedback = 1.0f;
        t_.damping = 0.0f;
    }
}

// Needs the sample rate already set. The corners, 7 kHz and 120 Hz, are held to 0.49 of the rate
// so they stay below Nyquist; at 48 kHz the low-pass coefficient comes to about 0.60 and the
// high-pass one to about 0.984.
void AmbientReverbEffect::PrepareShimmer() {
    const double fs = sampleRate;
    for (DualTapPitchShifter& v : voice_) v.Prepare(std::max(16.0, 0.07 * fs));
    shimmerLowPass_ = static_cast<float>(1.0 - std::exp(-2.0 * std::numbers::pi * std::min(0.49 * fs, 7000.0) / fs));
    shimmerHighPass_ = static_cast<float>(std::exp(-2.0 * std::numbers::pi * std::min(0.49 * fs, 120.0) / fs));
}

// Also clears the last output, which would otherwise be fed into the combs once more.
void AmbientReverbEffect::ResetShimmer() noexcept {
    for (int c = 0; c < 2; ++c) {
        voice_[c].Reset();
        voiceLp_[c] = voiceLpPrevious_[c] = voiceHp_[c] = 0.0f;
        shimmerOut_[c] = 0.0f;
    }
}

void AmbientReverbEffect::Prepare(double rate, int maxBlock) {
    // Written as a negated comparison so that a NaN rate is rejected too.
    if (!(rate > 0.0) || maxBlock <= 0) return;
    sampleRate = rate;
    maxBlockSize = maxBlock;
    // The longest read is 200 ms of pre-delay plus the 52 ms tap, 252 ms in all, so 256 ms covers
    // it. Raising either limit means enlarging this ring.
    for (auto& ring : preRing_) ring.assign(RingSamples(rate, 0.256), 0.0f);
    for (int i = 0; i < 6; ++i) {
        // Room for 2.8 times the nominal length plus 8 ms, while the size scale reaches 2.5 and
        // the swing stays under 3 ms. The longest line needs about 211 ms and gets about 241 ms.
        combRing_[i].assign(RingSamples(rate, 0.0028 * kCombLeftMs[i] + 0.008), 0.0f);
        combRing_[6 + i].assign(RingSamples(rate, 0.0028 * kCombRightMs[i] + 0.008), 0.0f);
    }
    for (int i = 0; i < 4; ++i) {
        allpassRing_[i].assign(RingSamples(rate, 0.0028 * kAllpassLeftMs[i] + 0.004), 0.0f);
        allpassRing_[4 + i].assign(RingSamples(rate, 0.0028 * kAllpassRightMs[i] + 0.004), 0.0f);
    }
    for (int s = 0; s < 2; ++s)
        for (int k = 0; k < 5; ++k) tapDelay_[s][k] = Samples(rate, kTapMs[s][k]);
    const double fs1 = std::max(rate, 1.0);
    // Per-sample smoothing rates with time constants of 15 ms for gains, 180 ms for the size,
    // which bends the pitch of the tail as it moves, and 60 ms for freeze.
    k_ = static_cast<float>(1.0 - std::exp(-66.667 / fs1));
    k2_ = static_cast<float>(1.0 - std::exp(-5.5556 / fs1));
    kf_ = static_cast<float>(1.0 - std::exp(-16.667 / fs1));
    tankScale_ = kTankScale;
    PrepareShimmer();
    for (int i = 0; i < 6; ++i) {
        combPhase_[i][0] = static_cast<float>(std::sin(kCombPhases[i]));
        combPhase_[i][1] = static_cast<float>(std::cos(kCombPhases[i]));
    }
    UpdateCoefficients();
    // The running copies start on their targets, so the first block after Prepare does not sweep
    // in from older values.
    feedback_ = t_.feedback;
    damping_ = t_.damping;
    allpassGain_ = t_.allpassGain;
    toneCoefficient_ = t_.toneCoefficient;
    sizeScale_ = t_.sizeScale;
    outputGain_ = t_.outputGain;
    shimmerLevel_ = t_.shimmerLevel;
    mix_ = static_cast<float>(values_[kMix]);
    width_ = static_cast<float>(values_[kWidth]);
    freeze_ = values_[kFreeze] >= 0.5 ? 1.0f : 0.0f;
    const int glide = GlideSamples(0.01, fs1);
    for (LinearGlide* g : {&mixGlide_, &outputGainGlide_, &preDelayGlide_, &excursionGlide_}) g->SetLength(glide);
    excursionGlide_.Jump(t_.excursion);
    mixGlide_.Jump(values_[kMix]);
    outputGainGlide_.Jump(t_.outputGain);
    preDelayGlide_.Jump(t_.preDelay);
    Reset();
}

void AmbientReverbEffect::Reset() {
    for (auto& ring : preRing_) std::fill(ring.begin(), ring.end(), 0.0f);
    preWrite_ = 0;
    for (int i = 0; i < 12; ++i) {
        std::fill(combRing_[i].begin(), combRing_[i].end(), 0.0f);
        combWrite_[i] = 0;
        combState_[i] = 0.0f;
    }
    for (int i = 0; i < 8; ++i) {
        std::fill(allpassRing_[i].begin(), allpassRing_[i].end(), 0.0f);
        allpassWrite_[i] = 0;
    }
    for (int s = 0; s < 2; ++s) dcIn_[s] = dcOut_[s] = tone_[s] = 0.0f;
    oscSin_ = 0.0f;
    // Sine 0 and cosine 1 form a unit vector. The pair must not both be zero, since rotating and
    // rescaling zero leaves it at zero and the modulation would stand still.
    oscCos_ = 1.0f;
    ResetShimmer();
    transport_.Forget();
}

float AmbientReverbEffect::RenderShimmerVoice(int c, float x) noexcept {
    const float y = voice_[c].Process(x);
    voiceLp_[c] = FlushVoiceState(voiceLp_[c] + shimmerLowPass_ * (y - voiceLp_[c]));
    // A one-pole high-pass on the change of the low-passed signal, so the previous low-pass value
    // may be replaced only after this line. The soft clip shapes the returned sample alone and
    // leaves the filter states as they are.
    voiceHp_[c] = FlushVoiceState(shimmerHighPass_ * (voiceHp_[c] + voiceLp_[c] - voiceLpPrevious_[c]));
    voiceLpPrevious_[c] = voiceLp_[c];
    return SoftClipAbove(voiceHp_[c], 0.25f, 0.5f);
}

void AmbientReverbEffect::Process(const float* const* inputs, float* const* outputs, int numSamples) {
    if (outputs == nullptr || numSamples <= 0) return;
    const int n = std::min(numSamples, maxBlockSize);
    if (preRing_[0].empty() || combRing_[0].empty() || allpassRing_[0].empty()) {
        CopyStereoBlock(inputs, outputs, n);
        return;
    }
    if (PassWhileBypassed(enabled, pendingReset_, inputs, outputs, n, [this] { Reset(); })) return;
    ScopedFlushDenormals noDenormals;

    const float mixTarget = static_cast<float>(values_[kMix]);
    const float widthTarget = static_cast<float>(values_[kWidth]);
    const float freezeTarget = values_[kFreeze] >= 0.5 ? 1.0f : 0.0f;
    const float crossFeed = static_cast<float>(0.05 + 0.12 * values_[kSpace]);
    const std::size_t P = preRing_[0].size();
    mixGlide_.Aim(mixTarget);
    outputGainGlide_.Aim(t_.outputGain);
    preDelayGlide_.Aim(t_.preDelay);
    excursionGlide_.Aim(t_.excursion);
    const float msToSamples = static_cast<float>(sampleRate / 1000.0);
    if (std::int64_t at = 0; transport_.Begin(n, at)) {
        SeekRotation(oscSin_, oscCos_, t_.modSin, t_.modCos, at);
        for (DualTapPitchShifter& v : voice_) v.Seek(at);
    }

    for (int i = 0; i < n; ++i) {
        // Both inputs are copied before either output is written at this index, so an output
        // buffer may be the same memory as an input.
        const float dry[2] = {DryInput(inputs, 0, i), DryInput(inputs, 1, i)};

        feedback_ += k_ * (t_.feedback - feedback_);
        damping_ += k_ * (t_.damping - damping_);
        allpassGain_ += k_ * (t_.allpassGain - allpassGain_);
        toneCoefficient_ += k_ * (t_.toneCoefficient - toneCoefficient_);
        mix_ += k_ * (static_cast<float>(mixGlide_.Next()) - mix_);
        width_ += k_ * (widthTarget - width_);
        outputGain_ += k_ * (static_cast<float>(outputGainGlide_.Next()) - outputGain_);
        // The pre-delay between two whole samples while it glides (never past the ring).
        const double preDelay = std::clamp(preDelayGlide_.Next(), 0.0, std::max(static_cast<double>(P) - 2.0, 0.0));
        // Splits the delay into whole samples and a fraction: 1248.25 reads a quarter of the way
        // from the sample 1248 back to the one 1249 back.
        const auto pd = static_cast<std::size_t>(preDelay);
        const auto pf = static_cast<float>(preDelay - static_cast<double>(pd));
        const auto excursion = static_cast<float>(excursionGlide_.Next());
        shimmerLevel_ += k_ * (t_.shimmerLevel - shimmerLevel_);
        sizeScale_ += k2_ * (t_.sizeScale - sizeScale_);
        freeze_ += kf_ * (freezeTarget - freeze_);
        // In single precision the glide stalls about 1e-4 short of 1, which would leave
        // the input and the shimmer leaking into a frozen tail for ever: land on it.
        if (std::fabs(freezeTarget - freeze_) < 1e-4f) freeze_ = freezeTarget;
        // 1 in normal play and 0 when frozen; it scales whatever enters the tank.
        const float open = 1.0f - freeze_;

        float y[2];
        for (int s = 0; s < 2; ++s) {
            y[s] = FlushReverbState(t_.dcBlock * (dcOut_[s] + dry[s] - dcIn_[s]));
            dcOut_[s] = y[s];
            dcIn_[s] = dry[s];
        }

        // The shares add up to 1, so a mono signal keeps its level, while a hard-left one lands as
        // 0.65 and 0.35.
        preRing_[0][preWrite_] = 0.65f * y[0] + 0.35f * y[1];
        preRing_[1][preWrite_] = 0.35f * y[0] + 0.65f * y[1];
        float pre[2], early[2];
        for (int s = 0; s < 2; ++s) {
            const std::vector<float>& ring = preRing_[s];
            const auto read = [&](std::size_t at) {
                const float a = ring[RingIndexBehind(preWrite_, std::min(at, P - 1), P)];
                if (pf == 0.0f) return a;
                return a + pf * (ring[RingIndexBehind(preWrite_, std::min(at + 1, P - 1), P)] - a);
            };
            pre[s] = read(pd);
            float sum = 0.38f * pre[s];
            for (int k = 0; k < 5; ++k) {
                sum += read(pd + static_cast<std::size_t>(tapDelay_[s][k])) * kTapGains[s][k];
            }
            early[s] = sum;
        }
        // Both sides share one write position, so it moves only after the two have written and
        // read.
        preWrite_ = Advance(preWrite_, P);

        const float s0 = oscSin_, c0 = oscCos_;
        {
            const float sn = s0 * t_.modCos + c0 * t_.modSin;
            const float cn = c0 * t_.modCos - s0 * t_.modSin;
            // Rounding would slowly change the length of the sine/cosine pair. This is a one-step
            // approximation of 1/length: a squared length of 1.0002 gives 0.9999, which pulls it
            // back to 1.
            const float g = 1.5f - 0.5f * (sn * sn + cn * cn);
            oscSin_ = sn * g;
            oscCos_ = cn * g;
        }

        const float tankIn[2] = {
            open * (pre[0] + 0.24f * early[0] + 0.08f * pre[1]) + open * shimmerLevel_ * shimmerOut_[0],
            open * (pre[1] + 0.24f * early[1] + 0.08f * pre[0]) + open * shimmerLevel_ * shimmerOut_[1],
        };

        float sum[2] = {0.0f, 0.0f};
        for (int k = 0; k < 6; ++k) {
            // The sine of the oscillator angle plus this pair's offset, by the addition formula.
            // The same swing is added on the left and subtracted on the right, so the sides drift
            // in opposite directions.
            const float m = (s0 * combPhase_[k][1] + c0 * combPhase_[k][0]) * excursion;
            const float swing = (0.6f + 0.07f * static_cast<float>(k)) * m;
            for (int s = 0; s < 2; ++s) {
                const int line = s * 6 + k;
                std::vector<float>& ring = combRing_[line];
                const double lengthMs = s == 0 ? kCombLeftMs[k] : kCombRightMs[k];
                const float base = std::fmax(1.0f, sizeScale_ * static_cast<float>(lengthMs) * msToSamples);
                // The upper limit leaves room for the neighbouring sample that interpolation
                // needs. At 48 kHz with space 0.72 the first left line is centred on 2.066 · 41.2
                // ms, about 4086 samples.
                const float delay = std::clamp(s == 0 ? base + swing : base - swing, 1.0f,
                                               static_cast<float>(ring.size()) - 2.0f);
                const float read = ReadInterpolatedDelay(ring, combWrite_[line], delay);
                // With damping 0 the state equals the value read, so together with feedback 1 a
                // frozen loop loses nothing to this filter. The sum below takes the undamped read,
                // so damping is heard from the next trip round onward.
                const float state = FlushReverbState(combState_[line] + (1.0f - damping_) * (read - combState_[line]));
                combState_[line] = state;
                ring[combWrite_[line]] = state * feedback_ + tankIn[s];
                combWrite_[line] = Advance(combWrite_[line], ring.size());
                sum[s] += read;
            }
        }

        float diffused[2] = {tankScale_ * sum[0] + crossFeed * tankScale_ * sum[1],
                             tankScale_ * sum[1] + crossFeed * tankScale_ * sum[0]};
        for (int s = 0; s < 2; ++s) {
            float x = diffused[s];
            for (int k = 0; k < 4; ++k) {
                const int line = s * 4 + k;
                std::vector<float>& ring = allpassRing_[line];
                const double lengthMs = s == 0 ? kAllpassLeftMs[k] : kAllpassRightMs[k];
                const float delay =
                    std::clamp(std::fmax(1.0f, sizeScale_ * static_cast<float>(lengthMs) * msToSamples), 1.0f,
                               static_cast<float>(ring.size()) - 2.0f);
                const float read = ReadInterpolatedDelay(ring, allpassWrite_[line], delay);
                // The pair of lines forms an all-pass, which smears echoes in time without
                // colouring a steady spectrum. With gain 0.64, an impulse of 1 leaves at once as
                // −0.64 and stores 0.5904, which emerges one delay later.
                const float out = read - allpassGain_ * x;
                ring[allpassWrite_[line]] = x + allpassGain_ * out;
                allpassWrite_[line] = Advance(allpassWrite_[line], ring.size());
                x = out;
            }
            diffused[s] = x;
        }

        // The voices run only while their output can reach the tank. Once that ends they are
        // cleared a single time, so no old sound returns when the shimmer opens again.
        if (shimmerLevel_ * open > 0.0f) {
            shimmerOut_[0] = RenderShimmerVoice(0, diffused[0]);
            shimmerOut_[1] = RenderShimmerVoice(1, diffused[1]);
        } else if (shimmerOut_[0] != 0.0f || shimmerOut_[1] != 0.0f) {
            ResetShimmer();
        }

        for (int s = 0; s < 2; ++s) {
            const float z = 0.78f * diffused[s] + 0.22f * early[s] * open;
            tone_[s] = FlushReverbState(tone_[s] + toneCoefficient_ * (z - tone_[s]));
        }
        // Mid/side recombination: with the halving in the wet gain, width 1 returns each side
        // unchanged and width 0 gives both the average. Tones of 0.4 and 0.2 at width 1.08 become
        // 0.408 and 0.192. The output gain touches the wet part only.
        const float total = tone_[0] + tone_[1];
        const float difference = tone_[0] - tone_[1];
        const float wet = mix_ * outputGain_ * 0.5f;
        if (outputs[0] != nullptr) outputs[0][i] = (1.0f - mix_) * dry[0] + wet * (total + width_ * difference);
        if (outputs[1] != nullptr) outputs[1][i] = (1.0f - mix_) * dry[1] + wet * (total - width_ * difference);
    }
    // A NaN or infinity inside a feedback loop would circulate for ever, so the state is cleared
    // after the block. All six combs of a side take the same input, so the first of each side
    // stands in for the rest.
    if (!std::isfinite(shimmerOut_[0]) || !std::isfinite(shimmerOut_[1]) ||
        !std::isfinite(combState_[0] + combState_[6]))
        Reset();
}

} // namespace tonewell
