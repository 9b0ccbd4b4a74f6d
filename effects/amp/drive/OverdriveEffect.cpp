/*
 * Turns seven tables of pedal constants into filter and gain coefficients, then runs a signal
 * through them. Voice does the design work from the raw controls and leaves its result in
 * Coefficients, which the three block methods read without changing. A chunk passes through
 * PreBlock, then OverBlock at the higher rate, then PostBlock, with filter memory kept per channel
 * in ChannelState. Voice also drops the op-amp matrices, so OverBlock takes the serial stage until
 * Settle has rebuilt them.
 */
#include "effects/amp/drive/OverdriveEffect.h"

#include <algorithm>
#include <cmath>

#include "effects/amp/drive/DistortionEffect.h"
#include "effects/amp/drive/DriveKernels.h"

namespace tonewell::overdrive {

namespace {

using drive::ClipperRecord;
using drive::ClipperShape;
using drive::OnePoleCoefficient;

const char* const kOverdriveModelLabels[] = {"TS-808", "Centaur", "Bluesbreaker", "Marnel", "Fulldrive", "LPB-1",
                                    "Rangemaster"};
const char* const kOverdriveClippingLabels[] = {"Stock", "Silicon", "Asymmetric", "LED", "Germanium", "MOSFET", "Open"};

// Row order is the index into p in Voice: p[0] is the model and p[4] the clipping choice. Level
// and mix are not read there.
const ParameterTableRow kOverdriveRows[Traits::kParameterCount] = {
    {"model", "Model", 0, 0, 6, "enum", "Pedal", false, 1, kOverdriveModelLabels, 7},
    {"drive", "Drive", 0.5, 0, 1, "amount", "Pedal", false, 0},
    {"tone", "Tone", 0.5, 0, 1, "amount", "Pedal", false, 0},
    {"bass", "Bass", 0.5, 0, 1, "amount", "Voicing", false, 0},
    {"clipping", "Clipping", 0, 0, 6, "enum", "Voicing", false, 1, kOverdriveClippingLabels, 7},
    {"level", "Level", 0, -24, 24, "dB", "Output", false, 0},
    {"mix", "Mix", 1, 0, 1, "amount", "Output", false, 0},
};

// A 0/1 suffix marks the value at drive 0 and at drive 1. The gains are in dB; the feedback corner
// and the blend are plain values.
struct OverdriveModel {
    double gain0, gain1, taper;
    double highPass;
    double feedback0, feedback1;
    double blend0, blend1;
    double clippedGain;
    double railUp, railDown;
    // Zero means the model has no low-pass after the clipper.
    double postLowPass;
    ClipperRecord stock;
    double compensation;
    int toneType;
    double toneFrequency, toneAmount, toneOffsetDb;
    double makeUp[9];
};

constexpr ClipperShape kOverdriveAlg = ClipperShape::Algebraic;
constexpr ClipperShape kOverdriveAtan = ClipperShape::Arctangent;

// Indexed by the model parameter, so the order must match kOverdriveModelLabels, and a new entry
// also needs the row's maximum and the clamp in Voice raised.
const OverdriveModel kOverdriveModels[7] = {
    {20.7, 41.4, 1, 720, 61000, 5660, 1, 1, 1, 0, 0, 0, {0.55, 0.55, kOverdriveAlg, kOverdriveAlg}, 0.73, 0, 723, 0, 0,
     {-2.4, -2.7, -2.9, -3.1, -3.2, -3.3, -3.4, -3.5, -3.5}},
    {-18, 25, 0.3, 320, 4000, 2800, 1, 0.33, 2.8, 4.2, 3.6, 1600, {0.32, 0.32, kOverdriveAtan, kOverdriveAtan}, 0.63, 1, 1100, 10,
     -2.5, {0.7, -4.0, -5.0, -5.4, -5.7, -5.8, -5.8, -5.7, -5.6}},
    {6, 34, 1, 46, 20000, 11900, 1, 1, 1, 0, 0, 1750, {0.6, 0.6, kOverdriveAlg, kOverdriveAlg}, 0.55, 2, 630, 5.7, 0,
     {-4.0, -4.6, -5.2, -5.7, -6.1, -6.4, -6.6, -6.7, -6.8}},
    {0, 34, 1, 90, 20000, 8000, 0, 0, 1, 0, 0, 0, {0.6, 0.6, kOverdriveAlg, kOverdriveAlg}, 0.66, 3, 700, 30, 0,
     {4.0, 1.4, -0.8, -2.4, -3.5, -4.4, -5.0, -5.3, -5.6}},
    {20, 46, 1, 350, 30000, 6000, 1, 1, 1, 0, 0, 0, {0.6, 0.6, kOverdriveAlg, kOverdriveAlg}, 0.77, 3, 900, 14, 0,
     {-7.0, -7.3, -7.5, -7.7, -7.8, -7.9, -8.0, -8.0, -8.0}},
    {0, 24, 1, 25, 60000, 60000, 0, 0, 1, 0, 0, 0, {4, 3.2, kOverdriveAlg, kOverdriveAlg}, 0.46, 2, 1000, 6, 0, {0, 0, 0, 0, 0, 0, 0, 0, 0}},
    {-30, 26, 0.35, 1800, 14000, 9000, 1, 1, 1, 0, 0, 0, {1.6, 0.9, kOverdriveAtan, kOverdriveAtan}, 0.3, 2, 1000, 6, 0,
     {0, 0, 0, 0, 0, 0, 0, 0, 0}},
};

} // namespace

std::span<const ParameterTableRow> Traits::Table() noexcept { return kOverdriveRows; }

void Traits::PreBlock(ChannelState* const* s, int count, const Coefficients& c, const double* const* in,
                      double* const* out, int n) noexcept {
    // Two slots, so count may be at most 2.
    drive::OnePole* dc[2] = {};
    for (int ch = 0; ch < count; ++ch) dc[ch] = &s[ch]->inputDc;
    drive::OnePoleChunk(dc, count, c.inputDc, drive::OnePoleOutput::HighPass, in, out, n);
}

void Traits::PostBlock(ChannelState* const* s, int count, const Coefficients& c, double* const* io, int n) noexcept {
    drive::OnePole* dc[2] = {};
    for (int ch = 0; ch < count; ++ch) {
        // The filter runs on a local copy, which must be written back after the loop or the next
        // block would start from stale memory.
        drive::OnePole tone = s[ch]->tone;
        double* x = io[ch];
        for (int i = 0; i < n; ++i) {
            const double l = tone.LowPass(c.tone, x[i]);
            // Splits the sample into a low part and the remainder and weighs each. With both gains
            // at 1 the two add up to the input again.
            x[i] = c.toneLowGain * l + c.toneHighGain * (x[i] - l);
        }
        s[ch]->tone = tone;
        dc[ch] = &s[ch]->outputDc;
    }
    // Runs after the clipper, whose unequal positive and negative limits can leave an offset in
    // the signal.
    drive::OnePoleChunk(dc, count, c.outputDc, drive::OnePoleOutput::HighPass, io, io, n);
    drive::GainChunk(count, c.makeUp, io, n);
}

// The op-amp and clipper work on a copy because v must keep the unamplified input for the blend at
// the end. The local buffers bound count to 2 and n to kMaxKernelBlock.
void Traits::OverBlock(ChannelState* const* st, int count, const Coefficients& c, double* const* v, int n) noexcept {
    double a[2][drive::kMaxKernelBlock];
    double* blocks[2] = {a[0], a[1]};
    drive::OpAmpGainStage* stages[2] = {};
    for (int ch = 0; ch < count; ++ch) {
        std::copy(v[ch], v[ch] + n, a[ch]);
        stages[ch] = &st[ch]->opAmp;
    }
    if (c.opAmpAhead.Ready())
        drive::OpAmpGainStage::ProcessBlocks(c.opAmpAhead, stages, blocks, count, n);
    else
        drive::OpAmpGainStage::ProcessBlocks(c.opAmp, stages, blocks, count, n);
    for (int ch = 0; ch < count; ++ch) {
        ChannelState& s = *st[ch];
        double* x = v[ch];
        double* y = a[ch];
        drive::ClipBlock(c.clipper, s.clipper, y, n, 1.0, 0.0);
        if (c.postLowPassOn) s.postLowPass.LowPassBlock(c.postLowPass, y, n);
        // The stage runs with directPath off, so this sum is where the clean signal joins. x[i]
        // still holds the input until it is overwritten here.
        for (int i = 0; i < n; ++i) x[i] = y[i] * c.clippedGain + x[i] * c.cleanBlend;
    }
}

void Traits::Voice(const double* p, double fs, double fo, Coefficients& c) noexcept {
    const int m = std::clamp(static_cast<int>(std::lround(p[0])), 0, 6);
    const OverdriveModel& model = kOverdriveModels[m];
    const double d = std::clamp(p[1], 0.0, 1.0);
    const double t = std::clamp(p[2], 0.0, 1.0);
    const double bass = std::clamp(p[3], 0.0, 1.0);

    c.inputDc = OnePoleCoefficient(20.0, fs);
    drive::OpAmpCoefficients& op = c.opAmp;
    // Interpolates in dB, then converts to a factor. The first model at half drive gives 20.7 +
    // 20.7 · 0.5 = 31.05 dB, about 35.7 times. A taper below 1 makes the gain rise early: 0.3 puts
    // half drive 81 % of the way up.
    op.k1 = std::pow(10.0, (model.gain0 + (model.gain1 - model.gain0) * std::pow(d, model.taper)) / 20.0);
    // Bass moves the corner two octaves either way: 720 becomes 2880 at bass 0, stays at 0.5 and
    // becomes 180 at bass 1.
    op.g1 = OnePoleCoefficient(model.highPass * std::pow(2.0, 2.0 - 4.0 * bass), fo);
    op.g2 = op.k2 = 0.0;
    op.directPath = false;
    // A geometric sweep, so equal drive steps give equal ratios: 61000 to 5660 passes about 18600
    // at half drive. Both ends must be above zero.
    op.gf = OnePoleCoefficient(model.feedback0 * std::pow(model.feedback1 / model.feedback0, d), fo);
    op.bandwidth = false;
    op.gg = 1.0;
    op.rails = model.railUp > 0.0;
    // With rails off the ones are filler; the stage's step reads the limits only when rails is
    // set.
    op.rail = {model.railUp > 0.0 ? model.railUp : 1.0, model.railUp > 0.0 ? model.railDown : 1.0,
               ClipperShape::Hard, ClipperShape::Hard};
    op.gc = OnePoleCoefficient(std::min(300.0, 0.45 * fo), fo);
    // The matrices still describe the previous coefficients. Without this OverBlock would go on
    // using them and ignore the new voicing.
    c.opAmpAhead.Invalidate();

    c.postLowPassOn = model.postLowPass > 0.0;
    c.postLowPass = c.postLowPassOn ? OnePoleCoefficient(model.postLowPass, fo) : 1.0;
    c.cleanBlend = model.blend0 + d * (model.blend1 - model.blend0);
    c.clippedGain = model.clippedGain;
    const int choice = std::clamp(static_cast<int>(std::lround(p[4])), 0, 6);
    c.clipper = DriveClippingChoice(choice, model.stock);

    double toneFrequency = model.toneFrequency;
    switch (model.toneType) {
    case 0:
        c.toneLowGain = 1.0;
        // Treble follows the square of the control: 0.03 at 0, 0.33 at half and 1.23 at full.
        c.toneHighGain = 1.2 * t * t + 0.03;
        break;
    case 1:
        c.toneLowGain = 1.0;
        // Moves the highs alone, in dB around an offset: amount 10 with offset -2.5 spans -12.5 to
        // +7.5 dB.
        c.toneHighGain = std::pow(10.0, (model.toneAmount * (2.0 * t - 1.0) + model.toneOffsetDb) / 20.0);
        break;
    case 2:
        // A tilt: lows and highs move by opposite amounts and the middle position is flat. Amount
        // 5.7 at full gives -2.85 dB below and +2.85 dB above.
        c.toneLowGain = std::pow(10.0, -(t - 0.5) * model.toneAmount / 20.0);
        c.toneHighGain = std::pow(10.0, (t - 0.5) * model.toneAmount / 20.0);
        break;
    default:
        c.toneLowGain = 1.0;
        c.toneHighGain = 0.0;
        // No high part remains, so the control sweeps a plain low-pass. Here toneAmount is a
        // frequency ratio, not dB: 700 with ratio 30 runs from 700 through about 3830 to 21000.
        toneFrequency = model.toneFrequency * std::pow(model.toneAmount, t);
        break;
    }
    // Tone and output DC filters run in PostBlock, so they are designed for fs, not fo.
    c.tone = OnePoleCoefficient(toneFrequency, fs);
    c.outputDc = OnePoleCoefficient(8.0, fs);

    // A clipper with higher limits lets a louder signal through, so the make-up shrinks with the
    // ratio of the summed limits. Twice the stock sum at compensation 0.73 gives 0.5^0.73, about
    // 0.60 or -4.4 dB; equal sums change nothing.
    const double stockSum = model.stock.positive + model.stock.negative;
    const double chosenSum = c.clipper.positive + c.clipper.negative;
    c.makeUp = std::pow(10.0, DriveMakeUpTableDb(model.makeUp, d) / 20.0) *
               std::pow(stockSum / chosenSum, model.compensation);
}

} // namespace tonewell::overdrive
