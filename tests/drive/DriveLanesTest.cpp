// The drive pedals' vector-lane kernels against the per-sample forms they stand for: the
// op-amp stage in groups of four (its lookahead matrices and the rail regions) against
// OpAmpGainStage::Process, the one-channel halfband against the portable one, the lanes'
// arctangent and log1p against the C library, and each pedal's AVX2/FMA form against its
// portable form on signals that reach every path (held notes, silence and a first note,
// a held input the divided differences cannot take, loud steps, mono).

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <numbers>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "effects/amp/drive/DistortionEffect.h"
#include "effects/amp/drive/DriveBlocks.h"
#include "effects/amp/drive/FuzzEffect.h"
#include "effects/amp/drive/FuzzLoop.h"
#include "effects/amp/drive/OpAmpLookahead.h"
#include "effects/amp/drive/OverdriveEffect.h"
#include "platform/CpuFeatures.h"
#include "tests/support/AllocationGuard.h"
#include "tests/support/KernelForms.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

using drive::ClipperShape;
using drive::OnePoleCoefficient;
using drive::OpAmpCoefficients;
using drive::OpAmpGainStage;

constexpr double kOverRate = 384000.0;

// ---- op-amp stage ---------------------------------------------------------------------------

struct OpAmpCase {
    std::string name;
    OpAmpCoefficients c;
    double amplitude;
    int block;
};

void PrintTo(const OpAmpCase& c, std::ostream* os) { *os << c.name; }

OpAmpCoefficients OpAmp(bool direct, double k1, double k2, bool band, bool rails) {
    OpAmpCoefficients c;
    c.directPath = direct;
    c.k1 = k1;
    c.g1 = OnePoleCoefficient(720.0, kOverRate);
    c.k2 = k2;
    c.g2 = k2 != 0.0 ? OnePoleCoefficient(60.0, kOverRate) : 0.0;
    c.gf = OnePoleCoefficient(6000.0, kOverRate);
    c.bandwidth = band;
    c.gg = OnePoleCoefficient(3000.0, kOverRate);
    c.rails = rails;
    c.rail = {4.8, 3.7, ClipperShape::Hard, ClipperShape::Hard};
    c.gc = OnePoleCoefficient(300.0, kOverRate);
    return c;
}

std::vector<OpAmpCase> OpAmpCases() {
    return {
        // Two branches, gain-bandwidth and rails: the output crosses both rails every cycle.
        {"two_branches_rails", OpAmp(true, 300.0, 25.0, true, true), 0.5, 128},
        {"two_branches_rails_quiet", OpAmp(true, 300.0, 25.0, true, true), 0.002, 128},
        {"one_branch_rails_odd_blocks", OpAmp(true, 90.0, 0.0, true, true), 0.3, 37},
        // Two branches without the bandwidth filter: sw alone is held.
        {"two_branches_no_bandwidth", OpAmp(true, 300.0, 25.0, false, true), 0.5, 128},
        {"one_branch_rails_single_samples", OpAmp(true, 90.0, 0.0, true, true), 0.3, 1},
        // Inverting, no rails, no bandwidth: linear throughout.
        {"inverting_linear", OpAmp(false, 40.0, 0.0, false, false), 0.5, 128},
        {"inverting_rails", OpAmp(false, 40.0, 0.0, false, true), 0.5, 64},
        // Rails without anything to correct (no branch, no direct path): the regions do not matter.
        {"rails_without_gain", OpAmp(false, 0.0, 0.0, true, true), 6.0, 128},
    };
}

// Two tones that cross the rails, a silent stretch, a held value and a step.
std::vector<double> OpAmpInput(double amplitude, int count) {
    std::vector<double> x(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const double t = i / kOverRate;
        double v = amplitude * (std::sin(2.0 * std::numbers::pi * 220.0 * t) + 0.4 * std::sin(2.0 * std::numbers::pi * 1530.0 * t));
        if (i % 3000 < 200) v = 0.0;
        if (i % 3000 >= 1000 && i % 3000 < 1100) v = amplitude;
        if (i % 4111 == 0) v = -3.0 * amplitude;
        x[static_cast<std::size_t>(i)] = v;
    }
    return x;
}

class OpAmpBlocksTest : public KernelFormTest<OpAmpCase> {};

TEST_P(OpAmpBlocksTest, GiveTheSerialStageWithinRounding) {
    const OpAmpCase& c = CaseParam();
    constexpr int kCount = 24000;
    const std::vector<double> input = OpAmpInput(c.amplitude, kCount);
    drive::OpAmpLookahead ahead;
    ahead.Build(c.c);
    // Every stage starts from a state a setting with both branches left (a drive lowered to
    // 0 keeps s2 and sw for when it comes back).
    OpAmpGainStage held;
    held.s2 = 0.3;
    held.sw = 0.2;
    OpAmpGainStage serial = held, left = held, right = held;
    std::vector<double> l = input, r(input.size());
    for (std::size_t i = 0; i < input.size(); ++i) r[i] = -0.8 * input[i];
    for (int at = 0; at < kCount; at += c.block) {
        const int n = std::min(c.block, kCount - at);
        OpAmpGainStage* stages[2] = {&left, &right};
        double* io[2] = {l.data() + at, r.data() + at};
        AllocationGuard guard;
        OpAmpGainStage::ProcessBlocks(ahead, stages, io, 2, n);
    }
    OpAmpGainStage serialRight = held;
    double largest = 0.0;
    for (std::size_t i = 0; i < input.size(); ++i) {
        const double expected = serial.Process(c.c, input[i]);
        const double expectedRight = serialRight.Process(c.c, -0.8 * input[i]);
        // The rail clipper's divided differences magnify the stage's rounding where its
        // input barely moves.
        ASSERT_NEAR(l[i], expected, 1e-7 * (1.0 + std::fabs(expected))) << "sample " << i;
        ASSERT_NEAR(r[i], expectedRight, 1e-7 * (1.0 + std::fabs(expectedRight))) << "sample " << i;
        largest = std::max(largest, std::fabs(l[i] - expected));
    }
    RecordLargestDifference(largest);
    EXPECT_NEAR(left.s1, serial.s1, 1e-9 * (1.0 + std::fabs(serial.s1)));
    EXPECT_NEAR(left.s2, serial.s2, 1e-9 * (1.0 + std::fabs(serial.s2)));
    EXPECT_NEAR(left.sf, serial.sf, 1e-9 * (1.0 + std::fabs(serial.sf)));
    EXPECT_NEAR(left.sw, serial.sw, 1e-9 * (1.0 + std::fabs(serial.sw)));
    EXPECT_NEAR(left.correction, serial.correction, 1e-9 * (1.0 + std::fabs(serial.correction)));
    EXPECT_NEAR(left.previousOutput, serial.previousOutput, 1e-9 * (1.0 + std::fabs(serial.previousOutput)));
}

INSTANTIATE_TEST_SUITE_P(Stages, OpAmpBlocksTest, WithKernelForms(OpAmpCases()), KernelFormTestName());

// The stage with a rail correction spends time beyond the rails and inside them: a
// lookahead that took the wrong region's matrices would not hold the output at the rail.
TEST(OpAmpLookahead, HoldsALoudToneAtTheRailsInTheBlockForm) {
    const OpAmpCoefficients c = OpAmp(true, 300.0, 25.0, true, true);
    drive::OpAmpLookahead ahead;
    ahead.Build(c);
    OpAmpGainStage stage;
    std::vector<double> x = OpAmpInput(0.5, 38400);
    for (int at = 0; at < 38400; at += 128) {
        OpAmpGainStage* stages[1] = {&stage};
        double* io[1] = {x.data() + at};
        OpAmpGainStage::ProcessBlocks(ahead, stages, io, 1, 128);
    }
    EXPECT_NEAR(*std::max_element(x.begin() + 3840, x.end()), 4.8, 1e-6);
    EXPECT_NEAR(*std::min_element(x.begin() + 3840, x.end()), -3.7, 1e-6);
}

// The matrices are built for the voicing the pedal plays: not while a control glides
// (each chunk voices anew), and from the settled coefficients once it holds still.
TEST(OpAmpLookahead, FollowsThePedalsVoicingOnceItHolds) {
    DistortionEffect fx;
    fx.Prepare(48000.0, 128);
    std::vector<float> in(128, 0.1f), outL(128), outR(128);
    const auto block = [&] {
        const float* i[2] = {in.data(), in.data()};
        float* o[2] = {outL.data(), outR.data()};
        fx.Process(i, o, 128);
    };
    block();
    EXPECT_TRUE(fx.CurrentCoefficients().opAmpAhead.Ready()); // the first chunk voiced, the next settled
    fx.SetParameter("drive", 0.95);
    block();
    EXPECT_FALSE(fx.CurrentCoefficients().opAmpAhead.Ready()); // gliding
    for (int i = 0; i < 160; ++i) block(); // a 25 ms glide reaches its target within 1e-6 by 0.35 s
    const auto& c = fx.CurrentCoefficients();
    ASSERT_TRUE(c.opAmpAhead.Ready());
    EXPECT_EQ(c.opAmpAhead.coefficients.k1, c.opAmp.k1);
    EXPECT_EQ(c.opAmpAhead.coefficients.gf, c.opAmp.gf);
    EXPECT_EQ(c.opAmpAhead.coefficients.gg, c.opAmp.gg);
}

// ---- halfband, one channel ----------------------------------------------------------------

TEST(HalfbandOneChannel, GivesThePortableFormForEveryFactorAndBlock) {
    if (!platform::CpuHasAvx2Fma()) GTEST_SKIP() << "no AVX2/FMA here";
    for (const int factor : {2, 4, 8})
        for (const int count : {16, 37, 1}) {
            drive::HalfbandOversampler lanes, portable;
            lanes.Design(factor);
            portable.Design(factor);
            std::vector<double> in(static_cast<std::size_t>(count)), upA(static_cast<std::size_t>(count * 8)),
                upB(upA.size()), outA(in.size()), outB(in.size());
            for (int round = 0; round < 6; ++round) {
                for (int i = 0; i < count; ++i)
                    in[static_cast<std::size_t>(i)] = std::sin(0.37 * (i + count * round)) + (i % 7 == 0 ? 0.5 : 0.0);
                lanes.Upsample(in.data(), count, upA.data());
                portable.UpsamplePortable(in.data(), count, upB.data());
                for (int i = 0; i < count * factor; ++i)
                    ASSERT_NEAR(upA[static_cast<std::size_t>(i)], upB[static_cast<std::size_t>(i)], 1e-12)
                        << factor << " " << count;
                lanes.Downsample(upA.data(), count, outA.data());
                portable.DownsamplePortable(upB.data(), count, outB.data());
                for (int i = 0; i < count; ++i)
                    ASSERT_NEAR(outA[static_cast<std::size_t>(i)], outB[static_cast<std::size_t>(i)], 1e-12)
                        << factor << " " << count;
            }
        }
}

// ---- the lanes' functions -------------------------------------------------------------------

TEST(DriveFunctionLanes, ArctangentAndLog1pMatchTheLibraryWithinAFewUlp) {
#if defined(__x86_64__) || defined(__i386__)
    if (!platform::CpuHasAvx2Fma()) GTEST_SKIP() << "no AVX2/FMA here";
    // Every reduction range of each, its edges, 0, and beyond the arctangent's cut at 1e20.
    std::vector<double> x = {0.0, 0.66, std::nextafter(0.66, 1.0), 2.414213562373095, std::nextafter(2.414213562373095, 3.0),
                             1e20, 1e30, 1e300};
    for (double v = 1e-12; v < 1e25; v *= 1.0137) x.push_back(v);
    std::vector<double> a(x.size()), l(x.size());
    drive::AtanLog1pLanesAvx2(x.data(), static_cast<int>(x.size()), a.data(), l.data());
    for (std::size_t i = 0; i < x.size(); ++i) {
        EXPECT_NEAR(a[i], std::atan(x[i]), 4.5e-16 * std::atan(x[i])) << x[i];
        EXPECT_NEAR(l[i], std::log1p(x[i]), 1.5e-15 * std::log1p(x[i])) << x[i];
    }
    EXPECT_EQ(a[0], 0.0);
    EXPECT_EQ(l[0], 0.0);
#else
    GTEST_SKIP() << "x86 only";
#endif
}

// ---- the pedals in both forms -----------------------------------------------------------------

using Settings = std::vector<std::pair<std::string, double>>;

struct FormsCase {
    std::string name;
    std::string type;
    Settings settings;
    std::function<float(int, int)> input; // (channel, sample)
    bool mono;
    Settings later = {}; // set half way: a glide, the serial stage until it ends
};

std::unique_ptr<EffectProcessor> MakePedal(const std::string& type) {
    if (type == "fuzz") return std::make_unique<FuzzEffect>();
    if (type == "distortion") return std::make_unique<DistortionEffect>();
    return std::make_unique<OverdriveEffect>();
}

constexpr int kFormsCount = 24000;

// A chord that never rests, the left channel 0.8 of the right.
float HeldChord(int channel, int i) {
    double v = 0.0;
    for (const double f : {110.0, 164.81, 220.0, 277.18})
        v += 0.06 * std::sin(2.0 * std::numbers::pi * f * i / 48000.0);
    return static_cast<float>(channel == 0 ? 0.8 * v : v);
}
// Silence, then a note (the clippers' first sample after their Clear).
float SilenceThenNote(int, int i) {
    return i < 9000 ? 0.0f : static_cast<float>(0.3 * std::sin(0.05 * i) * std::exp(-(i - 9000) / 8000.0));
}
// A held value: successive clipper inputs come within 1e-7 of each other.
float HeldValue(int channel, int i) {
    if (i < 6000) return static_cast<float>(0.2 * std::sin(0.01 * i));
    return channel == 0 ? 0.05f : -0.3f;
}
// Full-scale steps.
float LoudSteps(int channel, int i) {
    const bool up = (i / 700) % 2 == 0;
    return (up ? 0.95f : -0.95f) * (channel == 0 ? 1.0f : 0.6f);
}

std::vector<FormsCase> FormsCases() {
    std::vector<FormsCase> out;
    const struct {
        const char* name;
        float (*input)(int, int);
    } signals[] = {{"held_chord", HeldChord}, {"silence_then_note", SilenceThenNote}, {"held_value", HeldValue},
                   {"loud_steps", LoudSteps}};
    for (const char* type : {"fuzz", "distortion", "overdrive"})
        for (const auto& s : signals) out.push_back({std::string(type) + "_" + s.name, type, {}, s.input, false});
    out.push_back({"fuzz_mono", "fuzz", {}, HeldChord, true});
    out.push_back({"distortion_mono", "distortion", {}, HeldChord, true});
    out.push_back({"overdrive_mono", "overdrive", {}, HeldChord, true});
    out.push_back({"fuzz_bias_low_full_fuzz", "fuzz", {{"bias", 0.0}, {"drive", 1.0}}, HeldChord, false});
    out.push_back({"fuzz_bias_high", "fuzz", {{"bias", 1.0}}, LoudSteps, false});
    out.push_back({"distortion_DS1_mix_half", "distortion", {{"model", 1}, {"mix", 0.5}}, HeldChord, false});
    out.push_back({"overdrive_Centaur_rails", "overdrive", {{"model", 1}}, LoudSteps, false});
    out.push_back({"distortion_drive_glide", "distortion", {{"drive", 0.2}}, HeldChord, false, {{"drive", 0.9}}});
    out.push_back({"overdrive_drive_glide", "overdrive", {}, HeldChord, false, {{"drive", 1.0}, {"bass", 0.1}}});
    return out;
}

std::vector<float> RunPedal(const FormsCase& c, bool portable) {
    platform::ForceScalarKernels(portable);
    auto fx = MakePedal(c.type);
    for (const auto& [id, value] : c.settings) fx->SetParameter(id, value);
    fx->Prepare(48000.0, 128);
    std::vector<float> inL(kFormsCount), inR(kFormsCount), out(2 * kFormsCount);
    for (int i = 0; i < kFormsCount; ++i) {
        inL[static_cast<std::size_t>(i)] = c.input(0, i);
        inR[static_cast<std::size_t>(i)] = c.input(1, i);
    }
    for (int at = 0; at < kFormsCount; at += 128) {
        if (at == kFormsCount / 2 / 128 * 128)
            for (const auto& [id, value] : c.later) fx->SetParameter(id, value);
        const int n = std::min(128, kFormsCount - at);
        float* outL = out.data() + at;
        float* outR = out.data() + kFormsCount + at;
        AllocationGuard guard;
        if (c.mono) {
            fx->ProcessMono(inL.data() + at, outL, n);
        } else {
            const float* in[2] = {inL.data() + at, inR.data() + at};
            float* o[2] = {outL, outR};
            fx->Process(in, o, n);
        }
    }
    platform::ForceScalarKernels(false);
    return out;
}

class DriveFormsTest : public ::testing::TestWithParam<FormsCase> {};

TEST_P(DriveFormsTest, VectorLanesSoundAsThePortableForm) {
    if (!platform::CpuHasAvx2Fma()) GTEST_SKIP() << "no AVX2/FMA here";
    const FormsCase& c = GetParam();
    const std::vector<float> lanes = RunPedal(c, false);
    const std::vector<float> portable = RunPedal(c, true);
    double largest = 0.0, loudest = 0.0;
    for (std::size_t i = 0; i < lanes.size(); ++i) {
        largest = std::max(largest, std::fabs(static_cast<double>(lanes[i]) - portable[i]));
        loudest = std::max(loudest, std::fabs(static_cast<double>(portable[i])));
    }
    RecordLargestDifference(largest);
    EXPECT_GT(loudest, 0.01); // the case reaches the output
    EXPECT_LE(largest, 1e-6);
}

INSTANTIATE_TEST_SUITE_P(Pedals, DriveFormsTest, ::testing::ValuesIn(FormsCases()),
                         [](const auto& info) { return info.param.name; });

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
