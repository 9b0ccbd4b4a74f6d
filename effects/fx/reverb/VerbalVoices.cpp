/*
 * Computes five reverb voices one sample at a time, each with its own delay, filter and modulator
 * state. Where a voice has a Prepare, call it first: it sizes the rings and sets the rate by which
 * times and cutoffs become samples and coefficients. Configure then turns the settings into fixed
 * gains and coefficients for Process. A voice that owns a ring reads it before writing the new
 * sample, so its feedback loop closes through stored samples. Where Process takes hold, a value of
 * 1 brings the loop gain to 1. Reset clears the signal state, and Seek moves the slow modulators
 * to a sample count.
 */
#include "effects/fx/reverb/VerbalVoices.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "effects/fx/reverb/ReverbCommon.h"
#include "effects/fx/reverb/VerbalBlocks.h"
#include "effects/fx/reverb/VerbalTuning.h"
#include "engine/dsp/SaturationCurves.h"

namespace tonewell {
namespace {

constexpr double kVerbalVoicesTwoPi = 2.0 * std::numbers::pi;
constexpr double kVerbalVoicesInv2Pow31 = 1.0 / 2147483648.0;

// Turns the sine/cosine pair by one step, then pulls its length back towards 1 with one Newton
// step for 1/sqrt, so that rounding can't make the oscillator grow or fade. A squared length of
// 1.0002 gives g = 0.9999. The pair must already be near unit length.
void VerbalVoicesRotate(float& s, float& c, float stepSin, float stepCos) noexcept {
    const float sn = s * stepCos + c * stepSin;
    const float cn = c * stepCos - s * stepSin;
    const float g = 1.5f - 0.5f * (sn * sn + cn * cn);
    s = sn * g;
    c = cn * g;
}

void Step(double angle, float& stepSin, float& stepCos) noexcept {
    stepSin = static_cast<float>(std::sin(angle));
    stepCos = static_cast<float>(std::cos(angle));
}

int AtLeast16(double samples) { return std::max(16, static_cast<int>(samples)); }

} // namespace

// ---- spring --------------------------------------------------------------------------

namespace {
constexpr double kSpringLineMs[2][3] = {{26.8, 38.7, 52.1}, {27.3, 39.4, 52.9}};
// Loop times in seconds for the decay formula. Each is its line's delay plus 1 ms, so 26.8 ms
// becomes 0.0278; change the two tables together.
constexpr double kSpringLoopS[2][3] = {{0.0278, 0.0397, 0.0531}, {0.0283, 0.0404, 0.0539}};
constexpr double kSpringRingFactor[3] = {0.03803, 0.05134, 0.06619};
constexpr double kDispersionFactor[2][2] = {{0.0013, 0.0034}, {0.001404, 0.003672}};
constexpr float kDwellGain[4] = {1.0f, 1.4f, 2.6f, 5.5f};
constexpr float kDwellCeiling[4] = {1.2f, 0.6f, 0.33f, 0.17f};
constexpr float kSpringInputShare[3] = {0.5f, 0.42f, 0.36f};
} // namespace

void VerbalSpringTank::Prepare(double fs) {
    fs_ = fs;
    for (int s = 0; s < 2; ++s) {
        dispersion_[s][0].Resize(AtLeast16(std::ceil(0.00343 * fs) + 8));
        dispersion_[s][1].Resize(AtLeast16(std::ceil(0.00574 * fs) + 8));
        for (int k = 0; k < 2; ++k) dispersionDelay_[s][k] = kDispersionFactor[s][k] * fs;
        // The ring must outlast the longest modulated read: the third right line reads at 52.9 ms
        // plus up to 0.5 ms at mod 1, well inside 66.19 ms.
        for (int k = 0; k < 3; ++k) line_[s][k].Resize(AtLeast16(std::trunc(kSpringRingFactor[k] * fs) + 4));
    }
    // Delay of one chirp stage in samples. Scaling it with the rate keeps the chirp at about the
    // same frequencies: 48000 gives 4 and 96000 gives 8. The upper limit is the size of the chirp
    // arrays, which slot_ indexes.
    slots_ = static_cast<int>(std::clamp(std::round(fs / 12000.0), 1.0, 16.0));
    Step(4.39822971502571 / fs, stepSin_, stepCos_);
    lineHighPass_ = static_cast<float>(1.0 - std::exp(-kVerbalVoicesTwoPi * std::min(std::max(0.45 * fs, 20.0), 30.0) / fs));
    Reset();
}

void VerbalSpringTank::Configure(double decay, double tone, double lowEnd, double mod, int dwell,
                                 int springs) noexcept {
    springs_ = std::clamp(springs, 1, 3);
    outputGain_ = static_cast<float>(1.0 / std::sqrt(static_cast<double>(springs_)));
    damping_ = static_cast<float>(VerbalOnePole(fs_, 3000.0 * std::pow(4.0, tone)));
    // Two exponential pieces that meet at 110 Hz: lowEnd 0 gives 420 Hz, 0.5 gives 110 Hz and 1
    // gives 45 Hz, so more low end means a lower cut.
    const double cut = lowEnd >= 0.5 ? 110.0 * std::pow(0.4090909090909091, 2.0 * lowEnd - 1.0)
                                     : 420.0 * std::pow(0.2619047619047619, 2.0 * lowEnd);
    inputHighPass_ = static_cast<float>(VerbalOnePole(fs_, cut));
    depth_ = static_cast<float>(mod * 0.0005 * fs_);
    const int d = std::clamp(dwell, 0, 3);
    driveGain_ = kDwellGain[d];
    driveCeiling_ = kDwellCeiling[d];
    // Loop gain above 1 by A makes up for the damping filter's loss near 700 Hz.
    const double a = std::sqrt(1.0 + 0.05444444444444445 * std::pow(4.0, -2.0 * tone));
    for (int s = 0; s < 2; ++s)
        for (int k = 0; k < 3; ++k)
            feedback_[s][k] = static_cast<float>(std::min(0.999, a * std::pow(10.0, -3.0 * kSpringLoopS[s][k] / decay)));
}

void VerbalSpringTank::Seek(std::int64_t samples) noexcept { SeekRotation(modSin_, modCos_, stepSin_, stepCos_, samples); }

void VerbalSpringTank::Reset() noexcept {
    for (int s = 0; s < 2; ++s) {
        for (auto& d : dispersion_[s]) d.Clear();
        for (int k = 0; k < 3; ++k) {
            line_[s][k].Clear();
            damped_[s][k] = low_[s][k] = 0.0f;
        }
        input1_[s] = input2_[s] = 0.0f;
    }
    for (auto& chain : chirp_)
        for (auto& stage : chain) std::fill(std::begin(stage), std::end(stage), 0.0f);
    slot_ = 0;
    modSin_ = 0.0f;
    modCos_ = 1.0f;
}

// Signal path: a mostly mono input is high-passed, driven and dispersed per side, then joins three
// recirculating lines per side. All six line outputs are worked out before any line is written,
// because each write mixes the left and right outputs.
void VerbalSpringTank::Process(float a, float b, float hold, float& outLeft, float& outRight) noexcept {
    const float sum = 0.5f * (a + b);
    const float diff = 0.15f * (a - b);
    float x[2] = {sum + diff, sum - diff};
    for (int s = 0; s < 2; ++s) {
        // Two one-pole low-passes in a row, each taken away from the signal, make a second-order
        // high-pass. The second must use the input1_ just updated, as y does below.
        input1_[s] = FlushVoiceState(input1_[s] + inputHighPass_ * (x[s] - input1_[s]));
        input2_[s] = FlushVoiceState(input2_[s] + inputHighPass_ * (x[s] - input1_[s] - input2_[s]));
        float y = x[s] - input1_[s] - input2_[s];
        y = driveCeiling_ * RationalTanh(std::clamp(driveGain_ * y / driveCeiling_, -4.0f, 4.0f));
        for (int k = 0; k < 2; ++k) {
            FractionalDelayLine& ring = dispersion_[s][k];
            const float read = ring.ReadLinear(dispersionDelay_[s][k]);
            // An all-pass step: it smears the phase but leaves the level of each frequency alone.
            // That holds while both factors are the same 0.58.
            const float out = read - 0.58f * y;
            ring.Write(y + 0.58f * out);
            y = out;
        }
        x[s] = y;
    }

    VerbalVoicesRotate(modSin_, modCos_, stepSin_, stepCos_);
    // Hold fades out the losses in the loop: at 1 the damping filter passes its input unchanged,
    // the line high-pass drops to a tenth of its coefficient and the feedback gains below become
    // 1.
    const float damping = damping_ + hold * (1.0f - damping_);
    const float highPass = (1.0f - 0.9f * hold) * lineHighPass_;
    float o[2][3];
    for (int k = 0; k < 3; ++k) {
        // The middle line moves a quarter cycle apart from the outer two, and the sides move in
        // opposite directions, so the six delays don't swing together.
        const float m = k == 1 ? modCos_ : modSin_;
        for (int s = 0; s < 2; ++s) {
            const double delay = fs_ * kSpringLineMs[s][k] / 1000.0 + (s == 0 ? depth_ * m : -depth_ * m);
            const float read = line_[s][k].ReadCubic(delay);
            damped_[s][k] = FlushVoiceState(damped_[s][k] + damping * (read - damped_[s][k]));
            low_[s][k] = FlushVoiceState(low_[s][k] + highPass * (damped_[s][k] - low_[s][k]));
            float v = damped_[s][k] - low_[s][k];
            float (&chain)[kChirpStages][kMaxChirpSlots] = chirp_[s * 3 + k];
            // Each stage is an all-pass with a delay of slots_ samples: it reads the slot written
            // slots_ samples ago, then overwrites it. All the chains share slot_, which is why it
            // advances once, after both loops.
            for (int stage = 0; stage < kChirpStages; ++stage) {
                float& slot = chain[stage][slot_];
                const float q = slot;
                const float w = v - 0.6f * q;
                slot = FlushVoiceState(w);
                v = q + 0.6f * w;
            }
            o[s][k] = v;
        }
    }
    slot_ = slot_ + 1 == slots_ ? 0 : slot_ + 1;

    float left = 0.0f, right = 0.0f;
    for (int k = 0; k < 3; ++k) {
        const float fbL = feedback_[0][k] + hold * (1.0f - feedback_[0][k]);
        const float fbR = feedback_[1][k] + hold * (1.0f - feedback_[1][k]);
        // Lines beyond the chosen spring count get no input and are left out of the output, but
        // they keep running, so what they still hold dies away instead of freezing.
        const float share = k < springs_ ? kSpringInputShare[k] : 0.0f;
        // A rotation by 3.4°: the sides trade a little energy without gaining any.
        line_[0][k].Write(FlushVoiceState(fbL * (0.99819887f * o[0][k] + 0.06f * o[1][k]) + share * x[0]));
        line_[1][k].Write(FlushVoiceState(fbR * (0.99819887f * o[1][k] - 0.06f * o[0][k]) + share * x[1]));
        if (k < springs_) {
            left += o[0][k];
            right += o[1][k];
        }
    }
    outLeft = outputGain_ * left;
    outRight = outputGain_ * right;
}

// ---- choir ---------------------------------------------------------------------------

namespace {
// ah, oh, oo, eh, ee.
constexpr double kFormants[5][3] = {
    {730, 1090, 2440}, {500, 850, 2400}, {300, 870, 2240}, {530, 1840, 2480}, {290, 2250, 2900}};
} // namespace

void VerbalChoir::Configure(int vowel, int resonance, double mod) noexcept {
    vowel_ = vowel;
    q_ = resonance == 0 ? 5.0 : (resonance == 1 ? 9.0 : 15.0);
    depth_ = mod;
}

// Process depends on this call: until the first one, g_ and a_ are zero and the filters give
// silence. The phase wraps at 1, about every 9.1 s. Filter states are left alone when the
// coefficients change, so the sound carries on across blocks.
void VerbalChoir::UpdateFormants(int blockLength, double fs) noexcept {
    phase_ += static_cast<double>(blockLength) / fs * 0.11;
    phase_ -= std::floor(phase_);
    const double f = phase_;
    const double h = 0.5 - 0.5 * std::cos(kVerbalVoicesTwoPi * f);
    int from = 0, to = 0;
    double morph = 0.0;
    switch (vowel_) {
    case 0: from = 0; to = 2; morph = h; break;   // Aah-Ooh
    case 1: from = 0; to = 0; break;              // Aah
    case 2: from = 0; to = 1; morph = h; break;   // Aah-Oh
    case 3: from = 1; to = 1; break;              // Oh
    case 4: from = 2; to = 1; morph = h; break;   // Ooh-Oh
    case 5: from = 2; to = 2; break;              // Ooh
    default: {                                    // Random
        // The phase is cut into five equal parts, each morphing from one vowel to the one two
        // places on in the table. At f = 0.3, 5f is 1.5, so from is 1 (oh), to is 3 (eh) and morph
        // is 0.5.
        from = static_cast<int>(std::floor(5.0 * f)) % 5;
        to = (from + 2) % 5;
        const double g = 5.0 * f;
        morph = 0.5 - 0.5 * std::cos(std::numbers::pi * (g - std::floor(g)));
        break;
    }
    }
    const double upper = 0.45 * fs;
    const double k = 1.0 / std::max(q_, 0.3);
    for (int i = 0; i < 3; ++i) {
        const double v = (1.0 - morph) * kFormants[from][i] + morph * kFormants[to][i];
        const double l = std::sin(kVerbalVoicesTwoPi * (i + 1.7) * f + 1.8849555921538759 * i) * depth_;
        centre_[0][i] = std::clamp(v * (1.0 + 0.04 * l), 20.0, upper);
        // The right side is the left one times 1.012, vibrato included, so 730 Hz becomes about
        // 739 Hz. The limit of 0.45 fs keeps the tangent below finite.
        centre_[1][i] = std::clamp(v * (1.012 + 0.04048 * l), 20.0, upper);
        k_[0][i] = k_[1][i] = static_cast<float>(k);
    }
    centre_[0][3] = std::min(2800.0, upper);
    centre_[1][3] = std::min(2830.0, upper);
    k_[0][3] = k_[1][3] = 0.25f;
    for (int s = 0; s < 2; ++s)
        for (int i = 0; i < 4; ++i) {
            // a_ is derived from g_ and k_, so the three must be renewed together or the filter no
            // longer matches its centre and width.
            const double g = std::tan(std::numbers::pi * centre_[s][i] / fs);
            g_[s][i] = static_cast<float>(g);
            a_[s][i] = static_cast<float>(1.0 / (1.0 + g * (g + k_[s][i])));
        }
}

void VerbalChoir::Seek(std::int64_t samples, double fs) noexcept {
    const double cycles = static_cast<double>(samples) / fs * 0.11;
    phase_ = cycles - std::floor(cycles);
}

void VerbalChoir::Reset() noexcept {
    for (int s = 0; s < 2; ++s)
        for (int i = 0; i < 4; ++i) s1_[s][i] = s2_[s][i] = 0.0f;
    phase_ = 0.0;
}

// Four band-passes in parallel, each with two integrator states. The band-pass peak is 1/k, so
// multiplying by k brings it to 1, and a sharper resonance narrows the band without making its
// peak louder.
float VerbalChoir::Process(int side, float x) noexcept {
    constexpr float kWeights[4] = {1.0f, 0.7f, 0.35f, 0.3f};
    float out = 0.0f;
    for (int i = 0; i < 4; ++i) {
        float& s1 = s1_[side][i];
        float& s2 = s2_[side][i];
        const float g = g_[side][i];
        const float y = a_[side][i] * (s1 + g * (x - s2));
        s1 = FlushVoiceState(2.0f * y - s1);
        s2 = FlushVoiceState(s2 + 2.0f * g * y);
        out += kWeights[i] * k_[side][i] * y;
    }
    return out;
}

// ---- shimmer -------------------------------------------------------------------------

void VerbalShimmer::Prepare(double fs) {
    for (DualTapPitchShifter& v : voice_) v.Prepare(std::max(16.0, 0.06 * fs));
    lowPass_ = static_cast<float>(1.0 - std::exp(-kVerbalVoicesTwoPi * std::min(7000.0, 0.49 * fs) / fs));
    highPole_ = static_cast<float>(std::exp(-kVerbalVoicesTwoPi * std::min(140.0, 0.49 * fs) / fs));
    Reset();
}

void VerbalShimmer::Configure(int shift1, int shift2, double amount, int mode) noexcept {
    const double first = VerbalShiftSemitones(std::clamp(shift1, 0, 27));
    voice_[0].SetInterval(first);
    voice_[1].SetInterval(first);
    secondPair_ = shift2 > 0;
    // With shift2 at 0 the clamp turns -1 into index 0, so the second pair still gets a valid
    // interval while it is switched off.
    const double second = VerbalShiftSemitones(std::clamp(shift2 - 1, 0, 27));
    voice_[2].SetInterval(second);
    voice_[3].SetInterval(second);
    amount_ = static_cast<float>(amount);
    mode_ = mode;
}

void VerbalShimmer::Seek(std::int64_t samples) noexcept {
    for (DualTapPitchShifter& v : voice_) v.Seek(samples);
}

void VerbalShimmer::Reset() noexcept {
    for (DualTapPitchShifter& v : voice_) v.Reset();
    for (int s = 0; s < 2; ++s) lp_[s] = hp_[s] = hpIn_[s] = kept_[s] = 0.0f;
}

// kept_ holds the tank output of the sample before, so KeepTankOutput has to follow each sample in
// modes 1 and 2. That one-sample gap is what lets the tank feed itself.
void VerbalShimmer::Process(float& left, float& right, float send) noexcept {
    float source[2];
    if (mode_ == 0) {
        source[0] = left;
        source[1] = right;
    } else if (mode_ == 1) {
        source[0] = kept_[0];
        source[1] = kept_[1];
    } else {
        source[0] = 0.5f * (left + kept_[0]);
        source[1] = 0.5f * (right + kept_[1]);
    }
    float shifted[2];
    for (int s = 0; s < 2; ++s) {
        float y = voice_[s].Process(source[s]);
        // The 0.7 keeps two unrelated voices at about the level of one. With the pair off, voices
        // 2 and 3 are not run and stay where they were.
        if (secondPair_) y = 0.7f * (y + voice_[2 + s].Process(source[s]));
        lp_[s] = FlushVoiceState(lp_[s] + lowPass_ * (y - lp_[s]));
        // One-pole high-pass on the low-passed voice. It needs the previous lp_ in hpIn_, so hpIn_
        // is updated after this line.
        hp_[s] = FlushVoiceState(highPole_ * (hp_[s] + lp_[s] - hpIn_[s]));
        hpIn_[s] = lp_[s];
        shifted[s] = SoftClipAbove(hp_[s], 0.25f, 0.5f);
    }
    const float v = send * amount_ * (mode_ == 0 ? 1.4f : 0.9f);
    // The sides are crossed: the right voice feeds the left input and the left voice the right
    // one, so repeats change sides as they climb.
    left += v * shifted[1];
    right += v * shifted[0];
}

// ---- tape echo -----------------------------------------------------------------------

namespace {
constexpr double kUneven3[3] = {0.31, 0.72, 1.0};
constexpr double kUneven4[4] = {0.23, 0.48, 0.81, 1.0};
constexpr double kUneven6[6] = {0.13, 0.29, 0.44, 0.62, 0.83, 1.0};
} // namespace

void VerbalTapeEcho::Prepare(double fs) {
    fs_ = fs;
    // The longest echo is 1500 ms; the other 40 ms and 20 samples leave room for the wobble and
    // the cubic read.
    ring_.Resize(static_cast<int>(std::trunc(1.54 * fs)) + 20);
    glide_.coefficient = 1.0 - std::exp(-6.6667 / fs);
    glide_.maxStep = 0.5;
    wobble_.Setup(fs);
    Reset();
}

void VerbalTapeEcho::Configure(double echoTimeMs, double echoFeedback, int heads, int spacing, double tone,
                               double lowEnd, double mod, bool force) noexcept {
    // The target is in samples, so it holds for the current fs_ and Configure must run again after
    // Prepare sets another rate.
    glide_.target = std::clamp(echoTimeMs, 200.0, 1500.0) * fs_ / 1000.0;
    if (force) glide_.value = glide_.target;
    const int choice = std::clamp(heads, 0, 2);
    heads_ = choice == 0 ? 3 : (choice == 1 ? 4 : 6);
    uneven_ = spacing == 1;
    const double* table = heads_ == 3 ? kUneven3 : (heads_ == 4 ? kUneven4 : kUneven6);
    // Positions are fractions of the echo time, and the last one is 1. Three even heads at 600 ms
    // read at 200, 400 and 600 ms.
    for (int i = 0; i < heads_; ++i)
        position_[i] = uneven_ ? table[i] : static_cast<double>(i + 1) / heads_;
    headGain_ = static_cast<float>(0.95 / std::sqrt(static_cast<double>(heads_)));
    // The power of 0.4 opens up the low end of the control: 0.5 gives about 0.754. The factor
    // 0.995 keeps full feedback just below 1.
    feedback_ = static_cast<float>(std::pow(std::clamp(echoFeedback, 0.0, 1.0), 0.4) * 0.995);
    lowPass1_ = static_cast<float>(VerbalOnePole(fs_, 2000.0 * std::pow(4.5, tone)));
    lowPass2_ = static_cast<float>(VerbalOnePole(fs_, 250.0 * std::pow(0.2, lowEnd)));
    wowScale_ = static_cast<float>(std::clamp(0.8 * mod, 0.0, 1.0));
    flutterScale_ = static_cast<float>(std::clamp(0.6 * mod, 0.0, 1.0));
    wobble_.SetWowScale(wowScale_);
    wobble_.SetFlutterScale(flutterScale_);
}

void VerbalTapeEcho::Reset() noexcept {
    ring_.Clear();
    r_ = q_ = 0.0f;
    glide_.value = glide_.target;
    wobble_.Setup(fs_); // phases, filters and the noise seed start again
    // The scales are handed over again after Setup, so the last configured wow and flutter survive
    // a Reset.
    wobble_.SetWowScale(wowScale_);
    wobble_.SetFlutterScale(flutterScale_);
}

void VerbalTapeEcho::Process(float a, float b, float hold, float& sumLeft, float& sumRight) noexcept {
    const double t = glide_.Step();
    const double w = wobble_.Next();
    float reads[kMaxHeads];
    float left = 0.0f, right = 0.0f;
    for (int i = 0; i < heads_; ++i) {
        reads[i] = ring_.ReadCubic(t * position_[i] + w);
        if ((i & 1) == 0)
            left += headGain_ * reads[i];
        else
            right += headGain_ * reads[i];
    }
    // Feedback comes from the farthest head, so the loop repeats at the full echo time. With
    // uneven spacing it is the mean of the last two heads, which gives denser repeats.
    const float source = uneven_ ? 0.5f * (reads[heads_ - 1] + reads[heads_ - 2]) : reads[heads_ - 1];
    r_ = FlushVoiceState(r_ + lowPass1_ * (source - r_));
    q_ = FlushVoiceState(q_ + lowPass2_ * (r_ - q_));
    const float saturated = BiasedTanhSaturate(r_ - q_, 0.6f, 0.1f);
    ring_.Write(FlushVoiceState(0.5f * (a + b) + (feedback_ + hold * (1.0f - feedback_)) * saturated));
    sumLeft = left;
    sumRight = right;
}

// ---- nonlinear shapes ----------------------------------------------------------------

void VerbalShapeTaps::Prepare(double fs) {
    fs_ = fs;
    ring_.Resize(static_cast<int>(std::trunc(2.04 * fs)) + 20);
    glideSamples_ = GlideSamples(0.01, fs);
    Reset();
}

// Turns places into read delays. The 2 samples added keep the earliest tap behind the write point.
void VerbalShapeTaps::PlaceTaps(double time) noexcept {
    for (int i = 0; i < kTaps; ++i) time_[i] = static_cast<float>(2.0 + time * place_[i] * fs_ / 1000.0);
}

void VerbalShapeTaps::Configure(int shape, double timeMs, double modSpeed, double mod, bool snap) noexcept {
    // The fixed seed gives the same tap layout at each call. Each tap draws four numbers whatever
    // the shape, so a shape change alters gains but not places, and time_ stays valid when the
    // time is unchanged. Adding or reordering draws would move the taps.
    VerbalXorshift random(5351909u);
    const double time = std::clamp(timeMs, 50.0, 2000.0);
    double power = 0.0;
    for (int i = 0; i < kTaps; ++i) {
        const double jitter = random.NextSigned() * kVerbalVoicesInv2Pow31;
        // Jitter is at most 0.35 of the tap spacing, so neighbours never swap order.
        const double pos = i / 48.0 + jitter * 0.007291666666666666;
        const double u = std::clamp(pos + 0.010416666666666666, 0.0, 1.0);
        place_[i] = u;
        const double d = pos - 0.4895833333333333;
        double envelope;
        switch (shape) {
        case 0: envelope = u * u * u; break;                                // Swoosh
        case 1: envelope = u; break;                                        // Reverse
        case 2: envelope = std::sqrt(u); break;                             // Ramp
        case 3: envelope = 1.0; break;                                      // Gate
        case 4: envelope = std::exp(-19.53125 * d * d); break;              // Gauss
        default: envelope = 0.12 + 0.88 * (1.0 - std::exp(-12.5 * d * d)); // Bounce
        }
        const double q = random.NextSigned() * kVerbalVoicesInv2Pow31;
        const double leftSign = random.NextSigned() < 0 ? -1.0 : 1.0;
        const double rightSign = random.NextSigned() < 0 ? -1.0 : 1.0;
        // The squares of the two roots add up to 1, so panning a tap leaves its power at envelope
        // squared: q = 0.5 gives 0.3 left and 0.7 right. The random signs stop the taps from
        // adding up in phase.
        left_[i] = static_cast<float>(leftSign * std::sqrt(0.5 - 0.4 * q) * envelope);
        right_[i] = static_cast<float>(rightSign * std::sqrt(0.5 + 0.4 * q) * envelope);
        power += static_cast<double>(left_[i]) * left_[i] + static_cast<double>(right_[i]) * right_[i];
    }
    // Scales the summed squares of both sides to 2, an average of 1 per side, so the shapes come
    // out at a similar level.
    const double scale = power > 0.0 ? 1.0 / std::sqrt(0.5 * power) : 0.0;
    for (int i = 0; i < kTaps; ++i) {
        left_[i] = static_cast<float>(left_[i] * scale);
        right_[i] = static_cast<float>(right_[i] * scale);
    }
    if (snap) {
        timeGlide_.Jump(time);
        PlaceTaps(time);
    } else if (time != timeGlide_.target) {
        const double fastest = 0.5 * 1000.0 / std::max(fs_, 1.0); // ms per sample
        // Measured from the current value, not the old target, so a change in mid-glide keeps the
        // speed limit. At 48000, going from 500 to 1000 ms takes 48000 samples, while a step below
        // 5 ms uses the 10 ms minimum. The 1e9 cap keeps the cast to int in range.
        const double samples = std::ceil(std::fabs(time - timeGlide_.value) / fastest);
        timeGlide_.SetLength(std::max(glideSamples_, static_cast<int>(std::min(samples, 1e9))));
        timeGlide_.Aim(time);
    }
    depth_ = static_cast<float>((0.0025 * mod + 0.0002) * fs_);
    Step(kVerbalVoicesTwoPi * (0.1 + 4.0 * modSpeed * modSpeed) / std::max(fs_, 1.0), stepSin_, stepCos_);
}

// Uses the step set by Configure, so call Configure first; with an older step the modulator would
// land on the wrong angle.
void VerbalShapeTaps::Seek(std::int64_t samples) noexcept { SeekRotation(modSin_, modCos_, stepSin_, stepCos_, samples); }

void VerbalShapeTaps::Reset() noexcept {
    ring_.Clear();
    // A glide still under way ends at its target here, and the taps must be placed again or time_
    // would keep the half-way delays.
    if (timeGlide_.Gliding()) {
        timeGlide_.Jump(timeGlide_.target);
        PlaceTaps(timeGlide_.value);
    }
    modSin_ = 0.0f;
    modCos_ = 1.0f;
}

void VerbalShapeTaps::Process(float a, float b, float& sumLeft, float& sumRight) noexcept {
    if (timeGlide_.Gliding()) PlaceTaps(timeGlide_.Next());
    VerbalVoicesRotate(modSin_, modCos_, stepSin_, stepCos_);
    float left = 0.0f, right = 0.0f;
    for (int i = 0; i < kTaps; ++i) {
        const float m = (i & 1) == 0 ? modCos_ : modSin_;
        // Since 1 + m does not go below about 0, modulation lengthens a tap's delay and doesn't
        // pull it closer to the write point than time_.
        const float read = ring_.ReadLinear(time_[i] + depth_ * (1.0f + m));
        left += left_[i] * read;
        right += right_[i] * read;
    }
    ring_.Write(FlushVoiceState(0.5f * (a + b) + feedback_ * SoftClipAbove(0.5f * (left + right), 0.5f, 1.0f)));
    sumLeft = left;
    sumRight = right;
}

} // namespace tonewell
