/*
 * Models five fuzz pedals as one chain of filters and clippers whose numbers come from a table.
 * Voice turns the control values and a table row into Coefficients, which the block methods then
 * read without changing. PreBlock and PostBlock use filters designed for the rate fs, while the
 * clipping stages in OverBlock use filters designed for the oversampled rate fo. A model with
 * feedback has to run sample by sample, and for that there are a portable loop, an AVX2 build of
 * it and a two-lane form; a model without feedback runs stage by stage over the block. What must
 * survive between blocks lives in ChannelState, and the fast loops copy it out and back.
 */
#include "effects/amp/drive/FuzzEffect.h"

#include <algorithm>
#include <cmath>

#include "effects/amp/drive/DistortionEffect.h"
#include "effects/amp/drive/DriveKernels.h"
#include "effects/amp/drive/FuzzLoop.h"
#include "platform/CpuFeatures.h"
#include "engine/dsp/EqSectionAliases.h"

namespace tonewell::fuzz {

namespace {

using drive::ClipperRecord;
using drive::ClipperShape;
using drive::OnePoleCoefficient;

// The position of a label is the model number, so this order must match kFuzzModels, and the model
// row's maximum of 4 is the last index of both.
const char* const kFuzzModelLabels[] = {"Fuzz Face", "Big Muff", "Tone Bender", "Fuzz-Tone", "Super-Fuzz"};

// Voice reads its values by row position: p[0] model, p[1] fuzz, p[2] tone, p[3] bias, p[4] bass.
// Moving a row without changing Voice would connect a control to the wrong part of the circuit.
const ParameterTableRow kFuzzRows[Traits::kParameterCount] = {
    {"model", "Model", 0, 0, 4, "enum", "Pedal", false, 1, kFuzzModelLabels, 5},
    {"drive", "Fuzz", 0.7, 0, 1, "amount", "Pedal", false, 0},
    {"tone", "Tone", 0.5, 0, 1, "amount", "Pedal", false, 0},
    {"bias", "Bias", 0.5, 0, 1, "amount", "Voicing", false, 0},
    {"bass", "Bass", 0.5, 0, 1, "amount", "Voicing", false, 0},
    {"level", "Level", 0, -24, 24, "dB", "Output", false, 0},
    {"mix", "Mix", 1, 0, 1, "amount", "Output", false, 0},
};

// One clipping stage as data, in the order it runs: high-pass, gain plus bias, clipper, low-pass.
// A highPass or lowPass of 0 switches that filter off.
struct StageRecord {
    double highPass;
    double gainDb;
    double gainPerFuzz; // 0 for stages that do not follow the fuzz control
    ClipperRecord clipper;
    double bias;
    double lowPass;
};

// One pedal as data. Zero means "off" for feedback, inputLowPass, octave and bellFrequency, but
// inputHighPass and outputHighPass are used unconditionally and need a real corner.
struct FuzzModel {
    int stages;
    // Index, from 0, of the single stage that the bias control moves. The control shifts it by up
    // to biasSpan either way, so with a span of 1.5 a setting of 0.75 adds 1.5 · (2 · 0.75 − 1) =
    // 0.75.
    int biasStage;
    double biasSpan;
    double feedback;
    double inputHighPass;
    double inputLowPass;
    double octave;
    // Selects the case in Voice's switch: 0 tilts around toneA, 1 blends between toneA and toneB,
    // and any other value cuts a bell at toneA. Only type 1 reads toneB, and the bell fields have
    // no effect with the last kind.
    int toneType;
    double toneA, toneB;
    double bellFrequency, bellGainDb;
    double outputHighPass;
    StageRecord stage[3];
    // Output correction in dB, looked up by the fuzz setting; changing a stage's gain or clipper
    // shifts the loudness these values were set against.
    double makeUp[9];
};

constexpr ClipperShape kFuzzAlg = ClipperShape::Algebraic;
constexpr ClipperShape kFuzzAtan = ClipperShape::Arctangent;
constexpr ClipperShape kHard = ClipperShape::Hard;
// Fills the third slot of two-stage models. Voice computes coefficients for all three slots, so it
// holds harmless values: filters off and 0 dB, a gain of 1.
constexpr StageRecord kUnused{0, 0, 0, {1, 1, kFuzzAlg, kFuzzAlg}, 0, 0};

// The rows are positional initialisers, so a new field in FuzzModel or StageRecord has to be added
// in the same place in each row.
const FuzzModel kFuzzModels[5] = {
    // Fuzz Face
    {2, 1, 1.5, 2, 40, 6000, 0, 0, 800, 800, 0, 0, 30,
     {{5, 10, 16, {1.5, 1.5, kFuzzAlg, kFuzzAlg}, 0, 0}, {5, 10, 16, {1.4, 0.35, kFuzzAtan, kHard}, 0, 9000}, kUnused},
     {-6.2, -6.9, -7.4, -7.8, -8.1, -8.3, -8.5, -8.6, -8.7}},
    // Big Muff
    {3, 0, 2, 0, 60, 0, 0, 1, 408, 1800, 0, 0, 20,
     {{30, -12, 36, {2.5, 2.5, kFuzzAlg, kFuzzAlg}, 0, 0},
      {150, 24, 0, {0.6, 0.6, kFuzzAlg, kFuzzAlg}, 0, 5000},
      {150, 24, 0, {0.6, 0.6, kFuzzAlg, kFuzzAlg}, 0, 5000}},
     {3.8, 3.6, 3.5, 3.4, 3.4, 3.4, 3.4, 3.4, 3.4}},
    // Tone Bender
    {2, 1, 0.9, 0, 100, 8000, 0, 0, 800, 800, 0, 0, 30,
     {{10, 20, 0, {1.2, 0.9, kFuzzAtan, kFuzzAlg}, -0.1, 0}, {80, 6, 28, {0.9, 0.6, kFuzzAtan, kHard}, 0, 7000}, kUnused},
     {-6.8, -7.3, -7.7, -8.0, -8.2, -8.3, -8.4, -8.5, -8.5}},
    // Fuzz-Tone
    {2, 0, 0.35, 0, 250, 0, 0, 0, 1000, 1000, 1300, 7, 60,
     {{5, 10, 24, {0.5, 0.35, kFuzzAlg, kHard}, -0.4, 10000}, {200, 24, 0, {0.5, 0.35, kFuzzAlg, kHard}, -0.4, 6000},
      kUnused},
     {-6.4, -6.6, -6.8, -6.9, -7.0, -7.0, -7.1, -7.1, -7.1}},
    // Super-Fuzz
    {2, 0, 0.3, 0, 80, 0, 0.75, 2, 800, 800, 0, 0, 20,
     {{10, 14, 26, {1, 1, kFuzzAlg, kFuzzAlg}, 0, 7000}, {60, 20, 0, {0.6, 0.6, kFuzzAlg, kFuzzAlg}, 0, 6000}, kUnused},
     {-1.7, -1.7, -1.7, -1.8, -1.8, -1.9, -2.0, -2.0, -2.0}},
};

} // namespace

// A rounded |x|: the 0.0025 under the root smooths the corner at zero, and subtracting its root,
// 0.05, makes silence map to exactly 0. An input of 1 or −1 gives about 0.951.
double OctaveRectifier::Curve(double x) noexcept { return std::sqrt(x * x + 0.0025) - 0.05; }

// The exact integral of Curve, with 0.00125 = 0.05² / 2 and 20 = 1 / 0.05. The three constants
// follow from the one in Curve and must change with it. It is 0 at x = 0, so previous = 0 and
// previousG = 0 form a consistent starting pair.
double OctaveRectifier::Antiderivative(double x) noexcept {
    return 0.5 * x * std::sqrt(x * x + 0.0025) + 0.00125 * std::asinh(20.0 * x) - 0.05 * x;
}

// Returns the average of Curve between the last input and this one, which reduces aliasing
// compared with evaluating the curve at single points. Going from −0.5 to 0.5 gives about 0.209,
// although the curve at the midpoint is 0.
double OctaveRectifier::Process(double x) noexcept {
    const double g = Antiderivative(x);
    const double dx = x - previous;
    // For nearly equal inputs the quotient would be a tiny difference over a tiny difference,
    // mostly rounding error, so the curve at the midpoint stands in for the average.
    const double r = std::fabs(dx) > 1e-7 ? (g - previousG) / dx : Curve(0.5 * (x + previous));
    previous = x;
    previousG = g;
    return r;
}

std::span<const ParameterTableRow> Traits::Table() noexcept { return kFuzzRows; }

namespace {

// The feedback loop's state of one channel in locals, so the chain's recurrences stay in
// registers; two stages (the only model with feedback has two).
struct FuzzLoopState {
    // The first stage's high-pass is absent because it lies ahead of the point where feedback
    // enters and is run before the loop.
    double highPass1, lowPass0, lowPass1, feedbackState, feedbackOutput;
    drive::AdaaClipper clip0, clip1;
    OctaveRectifier octave;
};

// A one-pole in the loop's form: output (1 − g)·s + g·x and state (1 − 2g)·s + 2g·x, the
// same values as s + g·(x − s) and s + 2g·(x − s) within rounding, but x, which arrives
// last, then takes a single multiply-add to either.
struct LoopPole {
    double g, keep, g2, keep2;
    explicit LoopPole(double coefficient) noexcept
        : g(coefficient), keep(1.0 - coefficient), g2(2.0 * coefficient), keep2(1.0 - 2.0 * coefficient) {}
    // The output must be computed before s is advanced, since it uses the old state. With g =
    // 0.25, s = 0 and a steady input of 1, the outputs are 0.25 then 0.625, and the state goes to
    // 0.5 then 0.75.
    inline double Low(double& s, double x) const noexcept {
        const double v = keep * s + g * x;
        s = keep2 * s + g2 * x;
        return v;
    }
    // x − Low(s, x) = (1 − g)·(x − s).
    inline double High(double& s, double x) const noexcept {
        const double v = keep * x - keep * s;
        s = keep2 * s + g2 * x;
        return v;
    }
};

// The constants of one block's feedback loop, worked out once before the samples. It keeps
// references to the coefficients and clip constants, so those must outlive it; OverBlock holds
// them on its stack for the call.
struct FuzzLoop {
    const Traits::Coefficients& c;
    const drive::ClipConstants& k0;
    const drive::ClipConstants& k1;
    LoopPole lowPass0, highPass1, lowPass1, feedbackLowPass;
    double feedbackGain; // feedback · gain0
    // Initialised from highPass1.keep, so it must stay declared after highPass1: members are
    // initialised in declaration order.
    double highGain;     // (1 − g) · gain1 of the second stage's high-pass

    FuzzLoop(const Traits::Coefficients& coefficients, const drive::ClipConstants& clip0,
             const drive::ClipConstants& clip1) noexcept
        : c(coefficients), k0(clip0), k1(clip1), lowPass0(coefficients.stage[0].lowPass),
          highPass1(coefficients.stage[1].highPass), lowPass1(coefficients.stage[1].lowPass),
          feedbackLowPass(coefficients.feedbackLowPass),
          feedbackGain(coefficients.feedback * coefficients.stage[0].gain),
          highGain(highPass1.keep * coefficients.stage[1].gain) {}

    // One oversampled sample of both stages and the feedback low-pass, in the per-sample
    // chain's order; v has been through the first stage's high-pass. Without a first-stage
    // low-pass or octave (the Fuzz Face), the stage gains are folded in so that the
    // feedback and the first clipper's output each reach the next clipper in one step.
    __attribute__((always_inline)) inline double Step(FuzzLoopState& t, double v) const noexcept {
        const Traits::Stage& s0 = c.stage[0];
        const Traits::Stage& s1 = c.stage[1];
        // The folded form has no place for anything between the first clipper and the second
        // high-pass, so a low-pass or octave there needs the unfolded order.
        if (s0.lowPassOn || c.octave > 0.0) return StepInOrder(t, v);
        // (v − feedback·out)·gain0 + bias0
        const double x0 = (v * s0.gain + s0.bias) - feedbackGain * t.feedbackOutput;
        // x0 already contains gain and bias, unlike the argument given to AdaaStep below. The
        // feedback in it is what the previous sample left, so the loop has a delay of one
        // oversampled sample.
        const double y = drive::AdaaStepAt(k0, t.clip0, x0);
        double x1;
        if (s1.highPassOn) {
            // (1 − g)·(y − s)·gain1 + bias1
            x1 = highGain * y - (highGain * t.highPass1 - s1.bias);
            // Must follow the computation of x1, which needs the state from before this sample.
            t.highPass1 = highPass1.keep2 * t.highPass1 + highPass1.g2 * y;
        } else {
            x1 = y * s1.gain + s1.bias;
        }
        double w = drive::AdaaStepAt(k1, t.clip1, x1);
        if (s1.lowPassOn) w = lowPass1.Low(t.lowPass1, w);
        // Kept for the next call, where it is subtracted from the input.
        t.feedbackOutput = feedbackLowPass.Low(t.feedbackState, w);
        return w;
    }

    // The unfolded chain, with every optional section tested in turn. The feedback is subtracted
    // before the first gain, so that gain amplifies it too.
    __attribute__((always_inline)) inline double StepInOrder(FuzzLoopState& t, double v) const noexcept {
        const Traits::Stage& s0 = c.stage[0];
        const Traits::Stage& s1 = c.stage[1];
        v -= c.feedback * t.feedbackOutput;
        v = drive::AdaaStep(k0, t.clip0, v * s0.gain, s0.bias);
        if (s0.lowPassOn) v = lowPass0.Low(t.lowPass0, v);
        // A crossfade from the plain to the rectified signal: 0.75 leaves a quarter plain.
        // Rectifying adds a positive offset, which the second stage's high-pass, coming next,
        // takes out when it is on.
        if (c.octave > 0.0) v += c.octave * (t.octave.Process(v) - v);
        if (s1.highPassOn) v = highPass1.High(t.highPass1, v);
        v = drive::AdaaStep(k1, t.clip1, v * s1.gain, s1.bias);
        if (s1.lowPassOn) v = lowPass1.Low(t.lowPass1, v);
        t.feedbackOutput = feedbackLowPass.Low(t.feedbackState, v);
        return v;
    }
};

// The braces fill FuzzLoopState in declaration order. The first five fields are all doubles, so
// reordering them there would mix up the states with no compile error.
FuzzLoopState LoadLoop(const Traits::ChannelState& s) noexcept {
    return {s.stageHighPass[1].s, s.stageLowPass[0].s, s.stageLowPass[1].s, s.feedbackLowPass.s, s.feedbackOutput,
            s.clipper[0], s.clipper[1], s.octave};
}

void StoreLoop(const FuzzLoopState& t, Traits::ChannelState& s) noexcept {
    s.stageHighPass[1].s = t.highPass1;
    s.stageLowPass[0].s = t.lowPass0;
    s.stageLowPass[1].s = t.lowPass1;
    s.feedbackLowPass.s = t.feedbackState;
    s.feedbackOutput = t.feedbackOutput;
    s.clipper[0] = t.clip0;
    s.clipper[1] = t.clip1;
    s.octave = t.octave;
}

// Processes v in place for one or two channels. It is forced inline so that the loop is compiled
// with the instruction set of the wrapper that calls it; as an ordinary function it would be built
// for the baseline target.
__attribute__((always_inline)) inline void FeedbackLoopBody(const FuzzLoop& loop, Traits::ChannelState* const* st,
                                                            int count, double* const* v, int n) noexcept {
    if (count == 2) {
        // Both channels in one loop: two independent chains for the processor to overlap.
        FuzzLoopState a = LoadLoop(*st[0]), b = LoadLoop(*st[1]);
        double* x = v[0];
        double* y = v[1];
        for (int i = 0; i < n; ++i) {
            x[i] = loop.Step(a, x[i]);
            y[i] = loop.Step(b, y[i]);
        }
        StoreLoop(a, *st[0]);
        StoreLoop(b, *st[1]);
    } else {
        for (int ch = 0; ch < count; ++ch) {
            FuzzLoopState a = LoadLoop(*st[ch]);
            for (int i = 0; i < n; ++i) v[ch][i] = loop.Step(a, v[ch][i]);
            StoreLoop(a, *st[ch]);
        }
    }
}

void FeedbackLoopPortable(const FuzzLoop& loop, Traits::ChannelState* const* st, int count, double* const* v,
                          int n) noexcept {
    FeedbackLoopBody(loop, st, count, v, n);
}

#if defined(__x86_64__) || defined(__i386__)
// The same chain with fused multiply-adds: shorter, within rounding of the portable one.
__attribute__((target("avx2,fma"))) void FeedbackLoopAvx2(const FuzzLoop& loop, Traits::ChannelState* const* st,
                                                          int count, double* const* v, int n) noexcept {
    FeedbackLoopBody(loop, st, count, v, n);
}

// The Fuzz Face's shapes and stages, which the two-lane loop (FuzzLoop.h) is written for.
bool LanesTake(const FuzzLoop& loop) noexcept {
    const Traits::Stage& s0 = loop.c.stage[0];
    const Traits::Stage& s1 = loop.c.stage[1];
    return s0.highPassOn && !s0.lowPassOn && !(loop.c.octave > 0.0) && s1.highPassOn && s1.lowPassOn &&
           drive::FuzzLoopLanesFit(loop.k0, loop.k1);
}

// The loop with the first stage's high-pass (which the lanes form runs itself).
void FeedbackLoopLanes(const FuzzLoop& loop, Traits::ChannelState* const* st, int count, double* const* v,
                       int n) noexcept {
    // A clipper's first sample after Clear has no predecessor: that one goes through the
    // per-sample chain.
    bool fresh = false;
    // One uninitialised clipper in either channel sends the first sample of both channels the slow
    // way, so the lanes stay in step.
    for (int ch = 0; ch < count; ++ch) fresh = fresh || !st[ch]->clipper[0].initialised || !st[ch]->clipper[1].initialised;
    double* rest[2] = {v[0], count > 1 ? v[1] : nullptr};
    if (fresh) {
        drive::OnePole* poles[2] = {&st[0]->stageHighPass[0], count > 1 ? &st[1]->stageHighPass[0] : nullptr};
        // The per-sample loop expects input that has already been through the first high-pass, so
        // that filter is run on this one sample by hand.
        drive::OnePoleBlocks(poles, count, loop.c.stage[0].highPass, drive::OnePoleOutput::HighPass, v, 1);
        FeedbackLoopAvx2(loop, st, count, v, 1);
        for (int ch = 0; ch < count; ++ch) ++rest[ch];
        // The rest pointers and n move on together, so the lanes start at the second sample; a
        // block of one sample is finished at the next line.
        --n;
    }
    if (n <= 0) return;
    const LoopPole first(loop.c.stage[0].highPass);
    const drive::FuzzLoopPole high0{first.g, first.keep, first.g2, first.keep2};
    const drive::FuzzLoopPole high{loop.highPass1.g, loop.highPass1.keep, loop.highPass1.g2, loop.highPass1.keep2};
    const drive::FuzzLoopPole low{loop.lowPass1.g, loop.lowPass1.keep, loop.lowPass1.g2, loop.lowPass1.keep2};
    const drive::FuzzLoopPole feedback{loop.feedbackLowPass.g, loop.feedbackLowPass.keep, loop.feedbackLowPass.g2,
                                       loop.feedbackLowPass.keep2};
    const drive::FuzzLoopConstants k{high0, loop.c.stage[0].gain, loop.c.stage[0].bias, loop.feedbackGain,
                                     loop.highGain, loop.c.stage[1].bias, high, low, feedback, loop.k0, loop.k1};
    drive::FuzzLoopChannel lanes[2];
    drive::FuzzLoopChannel* pointers[2] = {&lanes[0], &lanes[1]};
    // Loaded only now so that the lanes continue from the state left by the separate first sample.
    // The first low-pass and the octave are not copied, because LanesTake has ruled them out.
    for (int ch = 0; ch < count; ++ch) {
        const Traits::ChannelState& s = *st[ch];
        lanes[ch] = {s.stageHighPass[0].s, s.stageHighPass[1].s, s.stageLowPass[1].s, s.feedbackLowPass.s,
                     s.feedbackOutput, s.clipper[0], s.clipper[1]};
    }
    drive::FuzzLoopAvx2(k, pointers, count, rest, n);
    // Must copy back every field loaded above; one left out would restart from a stale value at
    // the next block and could click.
    for (int ch = 0; ch < count; ++ch) {
        Traits::ChannelState& s = *st[ch];
        s.stageHighPass[0].s = lanes[ch].highPass0;
        s.stageHighPass[1].s = lanes[ch].highPass1;
        s.stageLowPass[1].s = lanes[ch].lowPass1;
        s.feedbackLowPass.s = lanes[ch].feedbackState;
        s.feedbackOutput = lanes[ch].feedbackOutput;
        s.clipper[0] = lanes[ch].clip0;
        s.clipper[1] = lanes[ch].clip1;
    }
}
#endif

} // namespace

// The high-pass reads in and writes out, and the optional low-pass then works on out in place, so
// out is complete whether or not the low-pass is on.
void Traits::PreBlock(ChannelState* const* s, int count, const Coefficients& c, const double* const* in,
                      double* const* out, int n) noexcept {
    drive::OnePole* high[2] = {};
    drive::OnePole* low[2] = {};
    for (int ch = 0; ch < count; ++ch) {
        high[ch] = &s[ch]->inputHighPass;
        low[ch] = &s[ch]->inputLowPass;
    }
    drive::OnePoleChunk(high, count, c.inputHighPass, drive::OnePoleOutput::HighPass, in, out, n);
    if (c.inputLowPassOn) drive::OnePoleChunk(low, count, c.inputLowPass, drive::OnePoleOutput::LowPass, out, out, n);
}

// Tone, bell, high-pass and make-up gain, in place. The high-pass comes after the clippers so that
// it can remove the constant offset which bias and unequal clipping of the two halves produce.
void Traits::PostBlock(ChannelState* const* s, int count, const Coefficients& c, double* const* io, int n) noexcept {
    drive::OnePole* toneA[2] = {};
    drive::OnePole* toneB[2] = {};
    drive::OnePole* high[2] = {};
    BiquadState* mid[2] = {};
    for (int ch = 0; ch < count; ++ch) {
        toneA[ch] = &s[ch]->toneA;
        toneB[ch] = &s[ch]->toneB;
        high[ch] = &s[ch]->outputHighPass;
        mid[ch] = &s[ch]->mid;
    }
    drive::ToneChunk(toneA, toneB, count, c.toneA, c.toneB, c.toneLowGain, c.toneHighGain, io, n);
    drive::BiquadChunk(mid, count, c.mid, io, n);
    drive::OnePoleChunk(high, count, c.outputHighPass, drive::OnePoleOutput::HighPass, io, io, n);
    drive::GainChunk(count, c.makeUp, io, n);
}

// Chooses between the loops. With feedback, each sample needs the finished output of the one
// before, so no stage can run ahead over the block; without it, the stages can be done one after
// another. The pointer arrays here have two entries, so count must not exceed 2.
void Traits::OverBlock(ChannelState* const* st, int count, const Coefficients& c, double* const* v, int n) noexcept {
    if (c.feedback > 0.0 && c.stageCount == 2) {
        const drive::ClipConstants k0 = drive::MakeClipConstants(c.stage[0].clipper, c.stage[0].bias);
        const drive::ClipConstants k1 = drive::MakeClipConstants(c.stage[1].clipper, c.stage[1].bias);
        const FuzzLoop loop(c, k0, k1);
#if defined(__x86_64__) || defined(__i386__)
        // Has to be tested before the high-pass below, because the lanes form runs that filter
        // itself; the other order would apply it twice.
        if (platform::UseAvx2Fma() && LanesTake(loop)) {
            FeedbackLoopLanes(loop, st, count, v, n);
            return;
        }
#endif
        // Feedback enters after this filter, so it depends on the input alone and can run over the
        // whole block ahead of the loop.
        if (c.stage[0].highPassOn) {
            drive::OnePole* poles[2] = {&st[0]->stageHighPass[0], count > 1 ? &st[1]->stageHighPass[0] : nullptr};
            drive::OnePoleBlocks(poles, count, c.stage[0].highPass, drive::OnePoleOutput::HighPass, v, n);
        }
#if defined(__x86_64__) || defined(__i386__)
        if (platform::UseAvx2Fma()) {
            FeedbackLoopAvx2(loop, st, count, v, n);
            return;
        }
#endif
        FeedbackLoopPortable(loop, st, count, v, n);
        return;
    }
    if (c.feedback > 0.0) {
        // Any other stage count: the same chain sample by sample from the channel state.
        drive::ClipConstants k[3];
        for (int l = 0; l < c.stageCount; ++l) k[l] = drive::MakeClipConstants(c.stage[l].clipper, c.stage[l].bias);
        for (int ch = 0; ch < count; ++ch) {
            ChannelState& s = *st[ch];
            for (int i = 0; i < n; ++i) {
                double x = v[ch][i];
                for (int l = 0; l < c.stageCount; ++l) {
                    const Stage& stage = c.stage[l];
                    if (stage.highPassOn) x = s.stageHighPass[l].HighPass(stage.highPass, x);
                    // Only the first stage takes the feedback, after its high-pass and before its
                    // gain, the same point as in FuzzLoop.
                    if (l == 0) x -= c.feedback * s.feedbackOutput;
                    x = drive::AdaaStep(k[l], s.clipper[l], x * stage.gain, stage.bias);
                    if (stage.lowPassOn) x = s.stageLowPass[l].LowPass(stage.lowPass, x);
                    if (l == 0 && c.octave > 0.0) x += c.octave * (s.octave.Process(x) - x);
                }
                // Updated after the last stage, so the loop encloses the whole chain and the value
                // is used from the next sample on.
                s.feedbackOutput = s.feedbackLowPass.LowPass(c.feedbackLowPass, x);
                v[ch][i] = x;
            }
        }
        return;
    }
    // Stage by stage, each over the whole block, the channels' one-poles side by side.
    for (int l = 0; l < c.stageCount; ++l) {
        const Stage& stage = c.stage[l];
        drive::OnePole* high[2] = {};
        drive::OnePole* low[2] = {};
        for (int ch = 0; ch < count; ++ch) {
            high[ch] = &st[ch]->stageHighPass[l];
            low[ch] = &st[ch]->stageLowPass[l];
        }
        if (stage.highPassOn) drive::OnePoleBlocks(high, count, stage.highPass, drive::OnePoleOutput::HighPass, v, n);
        for (int ch = 0; ch < count; ++ch) drive::ClipBlock(stage.clipper, st[ch]->clipper[l], v[ch], n, stage.gain, stage.bias);
        if (stage.lowPassOn) drive::OnePoleBlocks(low, count, stage.lowPass, drive::OnePoleOutput::LowPass, v, n);
        if (l == 0 && c.octave > 0.0)
            for (int ch = 0; ch < count; ++ch) {
                double* x = v[ch];
                // Works through each channel's own rectifier history, so the samples must be taken
                // in order.
                for (int i = 0; i < n; ++i) x[i] += c.octave * (st[ch]->octave.Process(x[i]) - x[i]);
            }
    }
}

// Turns the control values into coefficients for the chosen model. Out-of-range controls are
// clamped, and the model number is rounded to the nearest row, so 2.6 selects row 3. Each field
// used by the block methods is set on every call, so nothing of the previous model remains.
void Traits::Voice(const double* p, double fs, double fo, Coefficients& c) noexcept {
    const int m = std::clamp(static_cast<int>(std::lround(p[0])), 0, 4);
    const FuzzModel& model = kFuzzModels[m];
    const double fuzz = std::clamp(p[1], 0.0, 1.0);
    const double t = std::clamp(p[2], 0.0, 1.0);
    const double bias = std::clamp(p[3], 0.0, 1.0);
    const double bass = std::clamp(p[4], 0.0, 1.0);

    // More bass means a lower corner, over two octaves either way: a model value of 40 Hz becomes
    // 160 Hz at 0, 40 Hz at 0.5 and 10 Hz at 1.
    c.inputHighPass = OnePoleCoefficient(model.inputHighPass * std::pow(2.0, 2.0 - 4.0 * bass), fs);
    c.inputLowPassOn = model.inputLowPass > 0.0;
    c.inputLowPass = c.inputLowPassOn ? OnePoleCoefficient(model.inputLowPass, fs) : 1.0;
    for (int l = 0; l < 3; ++l) {
        const StageRecord& r = model.stage[l];
        Stage& s = c.stage[l];
        s.highPassOn = r.highPass > 0.0;
        // A filter that is off gets a neutral coefficient, 0 for a high-pass and 1 for a low-pass,
        // because FuzzLoop builds its poles from these values whether they are used or not.
        s.highPass = s.highPassOn ? OnePoleCoefficient(r.highPass, fo) : 0.0;
        // The fuzz control moves the gain evenly in dB: the Fuzz Face's first stage at 0.7 has 10
        // + 0.7 · 16 = 21.2 dB, a factor of about 11.5.
        s.gain = std::pow(10.0, (r.gainDb + fuzz * r.gainPerFuzz) / 20.0);
        s.clipper = r.clipper;
        // Only biasStage follows the control; at 0.5 the added part is 0 and the table's bias
        // stands. The Fuzz-Tone's first stage runs from −0.75 through −0.4 to −0.05.
        s.bias = r.bias + (l == model.biasStage ? model.biasSpan * (2.0 * bias - 1.0) : 0.0);
        s.lowPassOn = r.lowPass > 0.0;
        s.lowPass = s.lowPassOn ? OnePoleCoefficient(r.lowPass, fo) : 1.0;
    }
    c.stageCount = model.stages;
    c.octave = model.octave;
    c.feedback = model.feedback;
    // With a corner this low, mainly the slow average of the output is fed back, so the loop
    // shifts the operating point of the first clipper and hardly touches the audible signal
    // directly. The 0.45 · fo limit keeps the corner below half the sample rate.
    c.feedbackLowPass = OnePoleCoefficient(std::min(8.0, 0.45 * fo), fo);
    c.mid = model.bellFrequency > 0.0 ? DesignBellSection(model.bellFrequency, 1.2, model.bellGainDb, fs)
                                      : BiquadCoefficients{};
    switch (model.toneType) {
    case 0:
        c.toneA = c.toneB = OnePoleCoefficient(model.toneA, fs);
        // The two gains are reciprocal, so the tone control tilts: at 0.5 both are 1, and at 1 the
        // low gain is about 0.5 and the high gain about 2, 6 dB down and up.
        c.toneLowGain = std::pow(10.0, 0.6 * (0.5 - t));
        c.toneHighGain = std::pow(10.0, 0.6 * (t - 0.5));
        break;
    case 1:
        c.toneA = OnePoleCoefficient(model.toneA, fs);
        c.toneB = OnePoleCoefficient(model.toneB, fs);
        // A plain blend whose gains sum to 1. The two corners are far apart in the Big Muff row,
        // 408 and 1800 Hz, so the middle setting leaves a dip between them.
        c.toneLowGain = 1.0 - t;
        c.toneHighGain = t;
        break;
    default:
        c.toneA = c.toneB = OnePoleCoefficient(model.toneA, fs);
        c.toneLowGain = 1.0;
        c.toneHighGain = 1.0;
        // Replaces the bell set before the switch, so that assignment must stay above it. The
        // control sets the depth of the cut: 0 dB at 0, −12 dB at 0.5 and −24 dB at 1.
        c.mid = DesignBellSection(model.toneA, 0.7, -24.0 * t, fs);
        break;
    }
    c.outputHighPass = OnePoleCoefficient(model.outputHighPass, fs);
    // The table works in dB and PostBlock applies a linear factor, so −8 dB becomes about 0.4.
    c.makeUp = std::pow(10.0, DriveMakeUpTableDb(model.makeUp, fuzz) / 20.0);
}

} // namespace tonewell::fuzz
