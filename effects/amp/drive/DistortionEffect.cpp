/*
 * Turns the knob values into one set of coefficients and runs the signal path with them, block by
 * block. Voice does the design work from one table row per circuit model; the block functions only
 * read the coefficients and advance the state of one or two channels. Filters around the
 * oversampler are designed for fs and those inside it for fo, so moving a stage between block
 * functions means changing its rate in Voice too. Voice also drops the op-amp lookahead, and
 * OverBlock uses the plain op-amp coefficients until Settle has rebuilt it.
 */
#include "effects/amp/drive/DistortionEffect.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "effects/amp/drive/DriveKernels.h"
#include "engine/dsp/EqSectionAliases.h"

namespace tonewell::distortion {

namespace {

using drive::ClipperRecord;
using drive::ClipperShape;
using drive::OnePoleCoefficient;

const char* const kModelLabels[] = {"RAT", "DS-1", "Distortion+", "Metal Zone"};
const char* const kClippingLabels[] = {"Stock", "Silicon", "Asymmetric", "LED", "Germanium", "MOSFET", "Open"};

// Voice indexes its array by this row order, for example p[4] for the clipping choice and p[7] for
// the mid frequency. Reordering rows means renumbering there, and the enum maxima 3 and 6 must
// match its clamps.
const ParameterTableRow kRows[Traits::kParameterCount] = {
    {"model", "Model", 0, 0, 3, "enum", "Pedal", false, 1, kModelLabels, 4},
    {"drive", "Drive", 0.6, 0, 1, "amount", "Pedal", false, 0},
    {"tone", "Tone", 0.5, 0, 1, "amount", "Pedal", false, 0},
    {"tight", "Tight", 0.5, 0, 1, "amount", "Voicing", false, 0},
    {"clipping", "Clipping", 0, 0, 6, "enum", "Voicing", false, 1, kClippingLabels, 7},
    {"low", "Low", 0, -15, 15, "dB", "EQ", false, 0},
    {"mid", "Mid", 0, -15, 15, "dB", "EQ", false, 0},
    {"midFreq", "Mid Freq", 800, 200, 5000, "Hz", "EQ", false, 0, nullptr, 0, 1},
    {"high", "High", 0, -15, 15, "dB", "EQ", false, 0},
    {"level", "Level", 0, -24, 24, "dB", "Output", false, 0},
    {"mix", "Mix", 1, 0, 1, "amount", "Output", false, 0},
};

// One row of kModels, filled by position, so the field order must match the rows. Resistors are in
// ohms and capacitors in farads. Zero switches a part off for r2, secondGainDb, bellGainDb and
// outputLowPass.
struct Model {
    double preGainDb, preGainPerDrive;
    double prePositive, preNegative, preBias;
    double rp;
    double r1, c1, r2, c2, cf;
    bool gainBandwidth;
    double railUp, railDown;
    ClipperRecord stock;
    double compensation;
    double secondGainDb;
    double postLowPass;
    double bellGainDb, bellFrequency;
    int toneType;
    double toneA, toneB;
    double outputLowPass;
    double makeUp[9];
};

constexpr ClipperShape kAlg = ClipperShape::Algebraic;
constexpr ClipperShape kAtan = ClipperShape::Arctangent;

const Model kModels[4] = {
    // RAT
    {0, 0, 10, 10, 0, 100000, 47, 2.2e-6, 560, 4.7e-6, 1e-10, true, 4.8, 3.7, {0.6, 0.6, kAlg, kAlg}, 0.97, 0,
     60000, 0, 1000, 0, 0, 0, 0, {5.6, -2.3, -3.2, -3.5, -3.7, -3.8, -4.0, -4.0, -4.1}},
    // DS-1
    {14, 0, 2.4, 3.6, 0.4, 100000, 4700, 4.7e-7, 0, 0, 2.5e-10, false, 3.6, 4.8, {0.6, 0.6, kAlg, kAlg}, 0.83, 0,
     60000, 0, 1000, 1, 234, 1063, 0, {4.1, 3.7, 3.2, 2.5, 1.9, 1.3, 0.8, 0.2, -0.3}},
    // Distortion+
    {0, 0, 10, 10, 0, 167000, 4700, 2.5e-7, 0, 0, 0, true, 4.25, 2.5, {0.35, 0.35, kAtan, kAtan}, 0.71, 0, 10500,
     0, 1000, 2, 1100, 1100, 0, {5.4, 4.4, 3.2, 1.9, 0.8, -0.1, -0.8, -1.3, -1.6}},
    // Metal Zone
    {0, 10, 0.6, 0.6, 0, 77000, 1000, 3.7e-6, 0, 0, 0, false, 4.25, 5.0, {0.6, 0.6, kAlg, kAlg}, 0.22, 0.5, 17800,
     7.2, 870, 2, 1000, 1000, 9300, {2.4, -0.1, -1.9, -3.0, -3.6, -3.9, -4.0, -4.1, -4.1}},
};

// Second-order Butterworth low-pass (cookbook form, Q = 1/√2).
BiquadCoefficients ButterworthLowPass(double frequency, double fs) noexcept {
    // The ceiling keeps w below π. Using it as the floor too when it is under 1 Hz keeps
    // std::clamp's bounds in order at a tiny fs.
    const double upper = 0.49 * fs;
    const double f = std::clamp(frequency, std::min(1.0, upper), upper);
    const double w = 2.0 * std::numbers::pi * f / fs;
    const double cs = std::cos(w);
    const double alpha = std::sin(w) * 0.7071067811865475;
    const double a0 = 1.0 + alpha;
    BiquadCoefficients c;
    c.b0 = (1.0 - cs) / 2.0 / a0;
    c.b1 = (1.0 - cs) / a0;
    c.b2 = c.b0;
    c.a1 = -2.0 * cs / a0;
    c.a2 = (1.0 - alpha) / a0;
    return c;
}

} // namespace

std::span<const ParameterTableRow> Traits::Table() noexcept { return kRows; }

// The state arrays have two slots, so count must not exceed 2. The second filter works in place on
// what the first wrote to out.
void Traits::PreBlock(ChannelState* const* s, int count, const Coefficients& c, const double* const* in,
                      double* const* out, int n) noexcept {
    drive::OnePole* dc[2] = {};
    BiquadState* eq[2] = {};
    for (int ch = 0; ch < count; ++ch) {
        dc[ch] = &s[ch]->inputDc;
        eq[ch] = &s[ch]->preEq;
    }
    drive::OnePoleChunk(dc, count, c.inputDc, drive::OnePoleOutput::HighPass, in, out, n);
    drive::BiquadChunk(eq, count, c.preEq, out, n);
}

void Traits::PostBlock(ChannelState* const* s, int count, const Coefficients& c, double* const* io, int n) noexcept {
    drive::OnePole* toneA[2] = {};
    drive::OnePole* toneB[2] = {};
    drive::OnePole* dc[2] = {};
    for (int ch = 0; ch < count; ++ch) {
        toneA[ch] = &s[ch]->toneA;
        toneB[ch] = &s[ch]->toneB;
        dc[ch] = &s[ch]->outputDc;
    }
    drive::ToneChunk(toneA, toneB, count, c.toneA, c.toneB, c.toneLowGain, c.toneHighGain, io, n);
    for (int i = 0; i < 4; ++i) {
        BiquadState* section[2] = {};
        for (int ch = 0; ch < count; ++ch) section[ch] = &s[ch]->output[i];
        drive::BiquadChunk(section, count, c.output[i], io, n);
    }
    drive::OnePoleChunk(dc, count, c.outputDc, drive::OnePoleOutput::HighPass, io, io, n);
    drive::GainChunk(count, c.makeUp, io, n);
}

void Traits::OverBlock(ChannelState* const* st, int count, const Coefficients& c, double* const* v, int n) noexcept {
    drive::OpAmpGainStage* stages[2] = {};
    for (int ch = 0; ch < count; ++ch) {
        ChannelState& s = *st[ch];
        double* x = v[ch];
        stages[ch] = &s.opAmp;
        // The pre-clipper can be uneven and biased (2.4 up, 3.6 down and a 0.4 bias in the DS-1),
        // which leaves a DC offset. The high-pass removes it before it can shift the signal
        // against the op-amp rails.
        if (c.preClip) {
            drive::ClipBlock(c.preClipper, s.preClipper, x, n, c.preGain, c.preBias);
            s.preDc.HighPassBlock(c.preDc, x, n);
        }
    }
    // The op-amp stage is one long chain per sample; the clippers are independent vector
    // work. In pieces, each piece's clipping can run while the next piece's chain does.
    const drive::ClipConstants rail = drive::MakeClipConstants(c.opAmp.rail, 0.0);
    const drive::ClipConstants main = drive::MakeClipConstants(c.clipper, 0.0);
    const drive::ClipConstants second = drive::MakeClipConstants(kSecondClipper, 0.0);
    constexpr int kPiece = 64;
    for (int at = 0; at < n; at += kPiece) {
        const int m = std::min(kPiece, n - at);
        double* pieces[2] = {v[0] + at, count > 1 ? v[1] + at : nullptr};
        if (c.opAmpAhead.Ready())
            drive::OpAmpGainStage::LinearBlocks(c.opAmpAhead, stages, pieces, count, m);
        else
            drive::OpAmpGainStage::LinearBlocks(c.opAmp, stages, pieces, count, m);
        drive::OnePole* poles[2] = {};
        for (int ch = 0; ch < count; ++ch) {
            ChannelState& s = *st[ch];
            double* x = pieces[ch];
            if (c.opAmp.rails) drive::ClipBlock(rail, s.opAmp.railClipper, x, m, 1.0, 0.0);
            drive::ClipBlock(main, s.clipper, x, m, 1.0, 0.0);
            if (c.secondGain > 0.0) drive::ClipBlock(second, s.second, x, m, c.secondGain, 0.0);
            poles[ch] = &s.postLowPass;
        }
        drive::OnePoleBlocks(poles, count, c.postLowPass, drive::OnePoleOutput::LowPass, pieces, m);
    }
}

void Traits::Voice(const double* p, double fs, double fo, Coefficients& c) noexcept {
    constexpr double kTwoPi = 2.0 * std::numbers::pi;
    const int m = std::clamp(static_cast<int>(std::lround(p[0])), 0, 3);
    const Model& model = kModels[m];
    const double d = std::clamp(p[1], 0.0, 1.0);
    const double t = std::clamp(p[2], 0.0, 1.0);
    // Moves the corners of the gain legs by up to two octaves: tight 0 gives a factor of 0.25, 0.5
    // gives 1 and 1 gives 4.
    const double tightFactor = std::pow(2.0, 4.0 * std::clamp(p[3], 0.0, 1.0) - 2.0);

    c.inputDc = OnePoleCoefficient(20.0, fs);
    c.preEq = model.bellGainDb != 0.0 ? DesignBellSection(model.bellFrequency, 0.6, model.bellGainDb, fs)
                                      : BiquadCoefficients{};
    // Both fields count: Metal Zone has 0 dB at drive 0 but gains 10 dB over the range, so testing
    // preGainDb alone would leave its stage out.
    c.preClip = model.preGainDb != 0.0 || model.preGainPerDrive != 0.0;
    c.preGain = std::pow(10.0, (model.preGainDb + d * model.preGainPerDrive) / 20.0);
    c.preClipper = {model.prePositive, model.preNegative, kAlg, kAlg};
    c.preBias = model.preBias;
    c.preDc = OnePoleCoefficient(5.0, fo);

    // Exponential taper of the drive resistance, 0 at d = 0 and rp at d = 1. Half way it is only
    // 9/99 of rp, about 9.1 of 100 kΩ.
    const double rd = model.rp * (std::pow(100.0, d) - 1.0) / 99.0;
    drive::OpAmpCoefficients& op = c.opAmp;
    op.directPath = true;
    op.g1 = OnePoleCoefficient(tightFactor / (kTwoPi * std::max(model.c1, 1e-18) * std::max(model.r1, 0.001)), fo);
    op.k1 = rd / model.r1;
    if (model.r2 > 0.0) {
        op.g2 = OnePoleCoefficient(tightFactor / (kTwoPi * std::max(model.c2, 1e-18) * std::max(model.r2, 0.001)), fo);
        op.k2 = rd / model.r2;
    } else {
        op.g2 = op.k2 = 0.0;
    }
    // A tiny rd gives a huge corner, and without a capacitor fo is passed; OnePoleCoefficient
    // clamps both to 0.45·fo. At full drive the RAT's 100 kΩ and 100 pF give about 15.9 kHz.
    op.gf = OnePoleCoefficient(model.cf > 0.0 ? 1.0 / (kTwoPi * std::max(rd, 0.001) * std::max(model.cf, 1e-18)) : fo,
                               fo);
    op.bandwidth = true;
    double bandwidth = fo;
    if (model.gainBandwidth) {
        // The gain-bandwidth product is fixed at 1 MHz, so more gain means a darker stage. At full
        // drive the RAT's loads are about 1 + 2128 + 179, which leaves a bandwidth of about 433
        // Hz.
        double loads = 1.0 + rd / model.r1;
        if (model.r2 > 0.0) loads += rd / model.r2;
        bandwidth = 1e6 / loads;
    }
    op.gg = OnePoleCoefficient(bandwidth, fo);
    op.rails = true;
    op.rail = {model.railUp, model.railDown, ClipperShape::Hard, ClipperShape::Hard};
    op.gc = OnePoleCoefficient(std::min(300.0, 0.45 * fo), fo);
    // The stored matrices belong to the previous c.opAmp. If they stayed valid, OverBlock would go
    // on using the old voicing.
    c.opAmpAhead.Invalidate();

    const int choice = std::clamp(static_cast<int>(std::lround(p[4])), 0, 6);
    c.clipper = DriveClippingChoice(choice, model.stock);
    c.secondGain = model.secondGainDb > 0.0 ? std::pow(10.0, model.secondGainDb / 20.0) : 0.0;
    c.postLowPass = OnePoleCoefficient(model.postLowPass, fo);

    switch (model.toneType) {
    case 0: {
        // The control sets a resistance, and the quotient is a corner in Hz: about 475 at t = 0,
        // 1820 at 0.5 and 32150 at 1, where the clamp to 0.45·fs can take over.
        const double r = std::max(1500.0 + 100000.0 * (1.0 - t) * (1.0 - t), 0.001);
        c.toneA = c.toneB = OnePoleCoefficient(48228770.633907676 / r, fs);
        c.toneLowGain = 1.0;
        c.toneHighGain = 0.0;
        break;
    }
    case 1:
        c.toneA = OnePoleCoefficient(model.toneA, fs);
        c.toneB = OnePoleCoefficient(model.toneB, fs);
        c.toneLowGain = 1.0 - t;
        c.toneHighGain = t;
        break;
    default:
        c.toneA = c.toneB = OnePoleCoefficient(model.toneA, fs);
        // The two gains mirror each other and multiply to 1: about +6 dB low and -6 dB high at t =
        // 0, both 1 at t = 0.5.
        c.toneLowGain = std::pow(10.0, 0.6 * (0.5 - t));
        c.toneHighGain = std::pow(10.0, 0.6 * (t - 0.5));
        break;
    }

    c.output[0] = model.outputLowPass > 0.0 ? ButterworthLowPass(model.outputLowPass, fs) : BiquadCoefficients{};
    c.output[1] = DesignLowShelfSection(100.0, 0.7071067811865476, p[5], fs);
    c.output[2] = DesignBellSection(p[7], 0.9, p[6], fs);
    c.output[3] = DesignHighShelfSection(5000.0, 0.7071067811865476, p[8], fs);
    c.outputDc = OnePoleCoefficient(8.0, fs);

    // Higher clipping limits are louder, so the gain follows the ratio of the sums, raised to the
    // model's exponent. At twice the stock sum the RAT's 0.97 gives about 0.51 and Metal Zone's
    // 0.22 about 0.86; the stock choice gives 1.
    const double stockSum = model.stock.positive + model.stock.negative;
    const double chosenSum = c.clipper.positive + c.clipper.negative;
    c.makeUp = std::pow(10.0, DriveMakeUpTableDb(model.makeUp, d) / 20.0) *
               std::pow(stockSum / chosenSum, model.compensation);
}

} // namespace tonewell::distortion
