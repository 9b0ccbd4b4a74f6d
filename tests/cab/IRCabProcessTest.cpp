// The IR cabinet's block processing against direct convolution of the same impulses:
// zero latency, blend law and auto-gain, alignment, split, pan, the crossfade after an
// impulse change, speaker drive, the tone filters and blocks of any length. Every
// block runs under the allocation guard.

#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "engine/dsp/SpeakerDriveStage.h"
#include "engine/workers/RealtimeWorkerPool.h"
#include "tests/cab/IRTestSupport.h"
#include "tests/catalogue/EffectConformance.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

// Compares the cabinet's output with references worked out by direct means from the same impulses.
// The fixture writes the impulse files, MakeCab loads and prepares a cabinet with the settings
// under test, RunBlocks feeds it in blocks, and WorstDifference measures the deviation from what
// Convolve, Scaled and Sum predict. Comparisons are exact where nothing may alter the samples or
// where two runs must agree bit for bit, and carry a tolerance elsewhere. Tests of the alignment
// glide ignore the first 20000 samples, by which time it must have settled.
class IRCab : public ::testing::Test {
protected:
    ScratchFolder folder;
    const std::vector<float> hA = DecayingImpulse(900, 11, 0, 0.006);
    const std::vector<float> hB = DecayingImpulse(700, 12, 0, 0.009);
    const std::vector<float> hR = DecayingImpulse(800, 13, 0, 0.007);
    std::filesystem::path fileA = WriteImpulse(folder, "a.wav", hA);
    std::filesystem::path fileB = WriteImpulse(folder, "b.wav", hB);
    std::filesystem::path fileStereo = WriteImpulse(folder, "ab.wav", hA, hR);
    // One sample of value 1: convolving with it returns the input, so whatever else changes the
    // signal can be seen alone.
    std::filesystem::path fileUnit = WriteImpulse(folder, "unit.wav", UnitImpulse(1));
    const std::vector<float> left = Noise(6000, 21);
    const std::vector<float> right = Noise(6000, 22);
};

TEST_F(IRCab, UnitImpulseComesOutOnTheSameSample) {
    auto cab = MakeCab({fileUnit});
    std::vector<float> x(512, 0.0f);
    x[0] = 1.0f;
    // The second impulse lies beyond sample 256, in the second chunk of the 512-sample block, so a
    // delay or a seam between chunks would show.
    x[300] = -0.5f;
    const StereoOut out = RunBlocks(*cab, x, x, 512);
    EXPECT_EQ(out.left, x);
    EXPECT_EQ(out.right, x);
    EXPECT_EQ(cab->GetLatencySamples(), 0);
}

class IRCabBlocks : public IRCab, public ::testing::WithParamInterface<int> {};

TEST_P(IRCabBlocks, MonoAndStereoImpulsesEqualDirectConvolutionAtAnyBlockLength) {
    // Prepared for 256; longer host blocks are cut into chunks of 256.
    auto mono = MakeCab({fileA});
    auto stereo = MakeCab({fileStereo});
    const StereoOut m = RunBlocks(*mono, left, right, GetParam());
    const StereoOut s = RunBlocks(*stereo, left, right, GetParam());
    // A mono file serves both sides: each input is convolved on its own with hA, and the two are
    // not mixed.
    EXPECT_LT(WorstDifference(m.left, Convolve(left, hA)), 2e-5);
    EXPECT_LT(WorstDifference(m.right, Convolve(right, hA)), 2e-5);
    EXPECT_LT(WorstDifference(s.left, Convolve(left, hA)), 2e-5);
    EXPECT_LT(WorstDifference(s.right, Convolve(right, hR)), 2e-5);
}

// Covers single samples, lengths that do not divide the 256-sample chunk, the chunk itself, and
// longer blocks that end in a short piece: 1000 = 3 · 256 + 232 and 6000 = 23 · 256 + 112.
INSTANTIATE_TEST_SUITE_P(Lengths, IRCabBlocks, ::testing::Values(1, 37, 95, 96, 256, 1000, 6000));

TEST_F(IRCab, MixAndOutputLevelApplyToTheWetSignalOnly) {
    auto cab = MakeCab({fileA}, {{"mix", 0.3}, {"outputGain", -6}});
    const StereoOut out = RunBlocks(*cab, left, right, 256);
    const double g = std::pow(10.0, -6.0 / 20.0);
    // -6 dB is a factor of about 0.501, so the wet part gets 0.3 · 0.501 = 0.15 while the dry part
    // keeps 1 - 0.3 = 0.7, untouched by the output level.
    const std::vector<double> expected = Sum(Scaled(Convolve(left, hA), 0.3 * g), Scaled(ToDouble(left), 0.7));
    EXPECT_LT(WorstDifference(out.left, expected), 2e-5);
}

struct BypassCase {
    const char* name;
    std::vector<std::pair<std::string, double>> settings;
    bool loadImpulse;
};

class IRCabBypass : public IRCab, public ::testing::WithParamInterface<BypassCase> {};

TEST_P(IRCabBypass, OutputEqualsInputWithRightTakenFromLeftWhenAbsent) {
    auto cab = MakeCab(GetParam().loadImpulse ? std::vector{fileA} : std::vector<std::filesystem::path>{},
                       GetParam().settings);
    std::vector<float> outL(512), outR(512);
    const float* ins[2] = {left.data(), nullptr};
    float* outs[2] = {outL.data(), outR.data()};
    {
        // The guard covers Process and nothing else; the vectors are allocated before it, and the
        // comparisons after it may allocate.
        AllocationGuard guard;
        cab->Process(ins, outs, 512);
    }
    EXPECT_EQ(outL, std::vector<float>(left.begin(), left.begin() + 512));
    EXPECT_EQ(outR, outL);
}

// OffWithDriveSet makes sure that the switch also skips the drive stage, which would otherwise
// change the signal before the convolution.
INSTANTIATE_TEST_SUITE_P(Cases, IRCabBypass,
                         ::testing::Values(BypassCase{"NoImpulse", {}, false}, BypassCase{"MixZero", {{"mix", 0}}, true},
                                           BypassCase{"SwitchedOff", {{"enabled", 0}}, true},
                                           BypassCase{"OffWithDriveSet", {{"enabled", 0}, {"speakerDrive", 1}}, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(IRCab, OnlyIrBPlaysAtItsLevelWithoutCompensation) {
    auto cab = std::make_unique<IRCabEffect>();
    cab->SetParameter("quality", 3);
    cab->SetParameter("normalizeIR", 0);
    cab->SetParameter("slotBGain", -6);
    cab->SetParameter("irBlend", 0.2); // ignored: only B is ready
    ASSERT_TRUE(cab->LoadResources({SlotResource(fileB, 1)}, {fileB}));
    cab->Prepare(kRate, 256);
    ASSERT_FALSE(cab->SlotReady(IRCabEffect::Slot::A));
    ASSERT_TRUE(cab->SlotReady(IRCabEffect::Slot::B));
    const StereoOut out = RunBlocks(*cab, left, right, 256);
    // Auto-gain is on by default, yet the result is the convolution at -6 dB and no more:
    // compensation applies to a blend of two.
    EXPECT_LT(WorstDifference(out.left, Scaled(Convolve(left, hB), std::pow(10.0, -0.3))), 2e-5);
}

// The blend energy law with the analysis computed here from the conditioned impulses.
double ExpectedCompensation(const std::vector<float>& a, const std::vector<float>& b, double x, bool sameSign,
                            int lag) {
    // c becomes the inner product of the impulses, with a read lag samples ahead of b; positions
    // outside a count as zero.
    double ea = Energy(a), eb = Energy(b), c = 0.0;
    for (std::size_t n = 0; n < b.size(); ++n) {
        const long i = static_cast<long>(n) + lag;
        if (i >= 0 && i < static_cast<long>(a.size())) c += static_cast<double>(a[static_cast<std::size_t>(i)]) * b[n];
    }
    const double cross = (sameSign ? 2.0 : -2.0) * x * (1.0 - x);
    // p is the energy of the blended impulse (1-x)·a ± x·b, multiplied out. t below is the energy
    // the blend should have, the weighted mean of the two.
    const double p = (1 - x) * (1 - x) * ea + x * x * eb + cross * c;
    const double t = (1 - x) * ea + x * eb;
    // For an inverted copy at x = 0.5, p = e/4 + e/4 - e/2 = 0. The floor of 1e-12·t avoids the
    // division by zero and gives a factor of 1e6, which the limit brings down to 2.
    return std::min(std::sqrt(t / std::max(p, 1e-12 * t)), 2.0);
}

struct BlendCase {
    const char* name;
    bool sameImpulse;
    bool invertB;
    double blend;
    bool autoGain;
};

class IRCabBlend : public IRCab, public ::testing::WithParamInterface<BlendCase> {};

TEST_P(IRCabBlend, OutputIsTheBlendedConvolutionTimesTheEnergyLawCompensation) {
    const BlendCase& c = GetParam();
    const auto second = c.sameImpulse ? fileA : fileB;
    const std::vector<float>& hSecond = c.sameImpulse ? hA : hB;
    auto cab = MakeCab({fileA, second}, {{"irBlend", c.blend}, {"slotBPolarity", c.invertB ? 1.0 : 0.0},
                                         {"autoGainComp", c.autoGain ? 1.0 : 0.0}});
    const double x = c.blend;
    const double comp = c.autoGain ? ExpectedCompensation(hA, hSecond, x, !c.invertB, 0) : 1.0;
    const BlendGains gains = cab->ComputeBlendGains(true, true, cab->CurrentCorrelation(), 0.0);
    // Checks the computed factor directly. In the inverted-copy case the two paths cancel to
    // silence, so the audio comparison below would accept whatever factor was used.
    EXPECT_NEAR(gains.compensation, comp, 1e-6 * comp);
    const StereoOut out = RunBlocks(*cab, left, right, 256);
    const double gB = c.invertB ? -x : x;
    const std::vector<double> expected =
        Scaled(Sum(Scaled(Convolve(left, hA), 1.0 - x), Scaled(Convolve(left, hSecond), gB)), comp);
    EXPECT_LT(WorstDifference(out.left, expected), 5e-5);
}

INSTANTIATE_TEST_SUITE_P(Cases, IRCabBlend,
                         ::testing::Values(BlendCase{"IdenticalHalfway", true, false, 0.5, true},
                                           BlendCase{"InvertedCopyIsCappedAtTwice", true, true, 0.5, true},
                                           BlendCase{"UnrelatedQuarter", false, false, 0.25, true},
                                           BlendCase{"UnrelatedInverted", false, true, 0.6, true},
                                           BlendCase{"AutoGainOff", false, false, 0.5, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(IRCab, IdenticalImpulsesNeedNoCompensationAndUnrelatedOnesAboutRootTwo) {
    auto same = MakeCab({fileA, fileA}, {{"irBlend", 0.5}});
    EXPECT_NEAR(same->ComputeBlendGains(true, true, same->CurrentCorrelation(), 0).compensation, 1.0, 1e-9);
    auto inverted = MakeCab({fileA, fileA}, {{"irBlend", 0.5}, {"slotBPolarity", 1}});
    EXPECT_EQ(inverted->ComputeBlendGains(true, true, inverted->CurrentCorrelation(), 0).compensation, 2.0);
    // Two long independent noises of equal energy barely correlate.
    const auto n1 = WriteImpulse(folder, "n1.wav", Noise(20000, 31));
    const auto n2 = WriteImpulse(folder, "n2.wav", Noise(20000, 32));
    auto unrelated = MakeCab({n1, n2}, {{"irBlend", 0.5}});
    // With c near 0 and equal energies e, p = e/4 + e/4 = e/2 and t = e, so the factor is √2. The
    // tolerance leaves room for the small correlation two finite noises still have.
    EXPECT_NEAR(unrelated->ComputeBlendGains(true, true, unrelated->CurrentCorrelation(), 0).compensation,
                std::sqrt(2.0), 0.02);
    EXPECT_EQ(unrelated->CurrentCorrelation().maxLag, 481);
    // Lags run from -481 to 481, which makes 2 · 481 + 1 = 963 entries. 481 is the 10 ms limit of
    // the offset, 480 samples at 48 kHz, plus one sample.
    EXPECT_EQ(unrelated->CurrentCorrelation().correlation.size(), 963u);
}

TEST_F(IRCab, CompensationFollowsTheAlignmentThroughTheCrossCorrelation) {
    // IR B is IR A arriving 24 samples later: delaying A by 24 samples (−0.5 ms) lines
    // them up, so the blend needs no compensation there and about √2 where they miss.
    const std::vector<float> a = Noise(4000, 71, 1.0f);
    std::vector<float> b(a.size() + 24, 0.0f);
    std::copy(a.begin(), a.end(), b.begin() + 24);
    auto cab = MakeCab({WriteImpulse(folder, "early.wav", a), WriteImpulse(folder, "late.wav", b)}, {{"irBlend", 0.5}});
    const BlendCorrelation& corr = cab->CurrentCorrelation();
    EXPECT_NEAR(cab->ComputeBlendGains(true, true, corr, -24.0).compensation, 1.0, 1e-3);
    EXPECT_NEAR(cab->ComputeBlendGains(true, true, corr, 0.0).compensation, std::sqrt(2.0), 0.05);
    EXPECT_NEAR(cab->ComputeBlendGains(true, true, corr, 24.0).compensation, std::sqrt(2.0), 0.05);
    // Halfway between two lags the correlation is interpolated linearly.
    const double between = cab->ComputeBlendGains(true, true, corr, -23.5).compensation;
    // At lag 23.5 about half the full correlation e remains, so p = e/2 + e/4 and the factor is
    // near √(1/0.75) = 1.155, between the two bounds.
    EXPECT_GT(between, 1.0 + 1e-3);
    EXPECT_LT(between, std::sqrt(2.0));
    // Beyond ±(10 ms + 1 sample) the end of the table is used.
    EXPECT_EQ(cab->ComputeBlendGains(true, true, corr, -5000.0).compensation,
              cab->ComputeBlendGains(true, true, corr, -482.0).compensation);

    // In the signal: once the −0.5 ms glide has settled, the played pair is A·2·0.5 delayed.
    cab->SetParameter("slotBOffset", -0.5);
    const std::vector<float> x = Noise(30000, 72);
    const StereoOut out = RunBlocks(*cab, x, x, 256);
    std::vector<float> delayed(x.size(), 0.0f);
    std::copy(x.begin(), x.end() - 24, delayed.begin() + 24);
    // Delaying A by 24 samples makes it coincide with B. Two halves of the same signal add up to
    // one, and compensation is 1 there, so the output is the impulse a applied to the delayed
    // input.
    EXPECT_LT(WorstDifference(out.left, Convolve(delayed, a), 20000), 1e-4);
}

struct OffsetCase {
    const char* name;
    double offsetMs;
    int delayA;
    int delayB;
};

class IRCabAlignment : public IRCab, public ::testing::WithParamInterface<OffsetCase> {};

TEST_P(IRCabAlignment, OffsetDelaysOnePathOnlyOnceTheGlideHasSettled) {
    const OffsetCase& c = GetParam();
    auto cab = MakeCab({fileUnit, fileUnit}, {{"irBlend", 0.5}, {"autoGainComp", 0}, {"slotBOffset", c.offsetMs}});
    const std::vector<float> x = Noise(30000, 41);
    const StereoOut out = RunBlocks(*cab, x, x, 256);
    // The sign says which path waits: positive delays B, negative delays A. +1 ms gives +48
    // samples, -2 ms gives -96.
    EXPECT_NEAR(cab->Alignment().CurrentSamples(), c.delayB - c.delayA, 1e-4);
    std::vector<double> expected(x.size(), 0.0);
    for (std::size_t i = 0; i < x.size(); ++i) {
        if (i >= static_cast<std::size_t>(c.delayA)) expected[i] += 0.5 * x[i - c.delayA];
        if (i >= static_cast<std::size_t>(c.delayB)) expected[i] += 0.5 * x[i - c.delayB];
    }
    EXPECT_LT(WorstDifference(out.left, expected, 20000), 1e-6);
    EXPECT_LT(WorstDifference(out.right, expected, 20000), 1e-6);
}

// 25 ms is outside the range and is held at 10 ms, which is 480 samples at 48 kHz.
INSTANTIATE_TEST_SUITE_P(Offsets, IRCabAlignment,
                         ::testing::Values(OffsetCase{"PlusOneMillisecondDelaysB", 1.0, 0, 48},
                                           OffsetCase{"MinusTwoMillisecondsDelaysA", -2.0, 96, 0},
                                           OffsetCase{"TenMillisecondsAtMost", 25.0, 0, 480}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(IRCab, FractionalOffsetInterpolatesBetweenNeighbouringSamples) {
    // 0.5 ms at 48 kHz is 24 samples; 0.51 ms is 24.48: a slow sine passes nearly unchanged.
    auto cab = MakeCab({fileUnit, fileUnit}, {{"irBlend", 1}, {"autoGainComp", 0}, {"slotBOffset", 0.51}});
    std::vector<float> x(30000);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(std::sin(2.0 * std::numbers::pi * 440.0 * i / kRate));
    const StereoOut out = RunBlocks(*cab, x, x, 256);
    double worst = 0.0;
    for (std::size_t i = 20000; i < x.size(); ++i)
        worst = std::max(worst, std::fabs(out.left[i] - std::sin(2.0 * std::numbers::pi * 440.0 * (i - 24.48) / kRate)));
    // Stricter than straight-line interpolation could meet: at 440 Hz the phase moves 0.0576
    // radians per sample, which would cost up to 0.0576² · 0.48 · 0.52 / 2, about 4e-4. A simpler
    // interpolator would fail here.
    EXPECT_LT(worst, 1e-4);
}

TEST_F(IRCab, SplitPlaysIrAOnTheLeftInputAndIrBOnTheRightWithoutBlendOrPan) {
    // irBlend and slotAPan are set to show that the split ignores them; B's level and A's polarity
    // still apply, hence the factors -1 and 0.501 below.
    auto cab = MakeCab({fileA, fileB}, {{"lrSplit", 1}, {"irBlend", 0.3}, {"slotAPan", 0.7}, {"slotBGain", -6},
                                        {"slotAPolarity", 1}});
    const StereoOut out = RunBlocks(*cab, left, right, 256);
    EXPECT_LT(WorstDifference(out.left, Scaled(Convolve(left, hA), -1.0)), 2e-5);
    EXPECT_LT(WorstDifference(out.right, Scaled(Convolve(right, hB), std::pow(10.0, -0.3))), 2e-5);
}

TEST_F(IRCab, SplitNeedsBothSlots) {
    // One file fills A alone, so the split stays without effect and the stereo impulse plays its
    // two channels as usual.
    auto cab = MakeCab({fileStereo}, {{"lrSplit", 1}});
    const StereoOut out = RunBlocks(*cab, left, right, 256);
    EXPECT_LT(WorstDifference(out.right, Convolve(right, hR)), 2e-5);
}

TEST_F(IRCab, PanInDualMonoScalesEachSideAndOtherwiseSpreadsTheSum) {
    auto dual = MakeCab({fileStereo}, {{"slotAPan", -1}});
    dual->SetDualMono(true);
    StereoOut out = RunBlocks(*dual, left, right, 256);
    // The angle is (1 + pan) · π/4, and the sides get √2 times its cosine and sine. Pan -1 gives
    // angle 0, so √2 on the left and nothing on the right; the centre would give √2 · cos 45° = 1.
    EXPECT_LT(WorstDifference(out.left, Scaled(Convolve(left, hA), std::sqrt(2.0))), 3e-5);
    for (float v : out.right) ASSERT_NEAR(v, 0.0f, 1e-6);

    auto summed = MakeCab({fileStereo}, {{"slotAPan", 0.5}});
    out = RunBlocks(*summed, left, right, 256);
    // Pan 0.5 gives 1.5 · 45° = 67.5°. The two sides are added and then spread: left gets 0.383 ·
    // 0.707 = 0.271 of the sum, right 0.924 · 0.707 = 0.653.
    const double theta = 1.5 * std::numbers::pi / 4.0;
    const std::vector<double> sum = Sum(Convolve(left, hA), Convolve(right, hR));
    EXPECT_LT(WorstDifference(out.left, Scaled(sum, std::cos(theta) * std::sqrt(0.5))), 3e-5);
    EXPECT_LT(WorstDifference(out.right, Scaled(sum, std::sin(theta) * std::sqrt(0.5))), 3e-5);
}

TEST_F(IRCab, NewImpulseFadesInLinearlyOverThirtyMillisecondsWhileTheOldOneFadesOut) {
    auto cab = MakeCab({fileA});
    const std::vector<float> x = Noise(8192, 51);
    const std::size_t switchAt = 2048;
    StereoOut first = RunBlocks(*cab, std::vector<float>(x.begin(), x.begin() + switchAt),
                                std::vector<float>(x.begin(), x.begin() + switchAt), 256);
    ASSERT_TRUE(cab->LoadResource(fileB));
    EXPECT_EQ(cab->CrossfadeRemaining(), 1440);
    const std::vector<float> rest(x.begin() + switchAt, x.end());
    const StereoOut second = RunBlocks(*cab, rest, rest, 256);
    EXPECT_EQ(cab->CrossfadeRemaining(), 0);
    // The old convolvers keep their history; the new ones start from silence.
    const std::vector<double> oldWet = Convolve(x, hA);
    // The new reference convolves rest, not x, because the incoming convolvers never saw the input
    // before the switch. The old one uses the whole of x and is read from switchAt on.
    const std::vector<double> newWet = Convolve(rest, hB);
    std::vector<double> expected(rest.size());
    for (std::size_t i = 0; i < rest.size(); ++i) {
        const double w = i < 1440 ? static_cast<double>(i) / 1440.0 : 1.0;
        expected[i] = w * newWet[i] + (1.0 - w) * oldWet[switchAt + i];
    }
    EXPECT_LT(WorstDifference(second.left, expected), 3e-5);
    EXPECT_LT(WorstDifference(first.left, oldWet), 2e-5);
}

TEST_F(IRCab, SpeakerDriveShapesTheInputBeforeTheConvolution) {
    auto cab = MakeCab({fileUnit}, {{"speakerDrive", 0.8}});
    std::vector<float> x(4800);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(0.8 * std::sin(2.0 * std::numbers::pi * 110.0 * i / kRate));
    const StereoOut out = RunBlocks(*cab, x, x, 256);
    SpeakerDriveStage reference;
    reference.SetCrossoverHz(180.0);
    reference.SetDrive(0.8);
    reference.Prepare(kRate);
    double worst = 0.0, change = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        // One smoothing step follows each sample, as the reference has to keep pace with the
        // cabinet's own drive stage.
        const float y = static_cast<float>(reference.ProcessSample(x[i], 0));
        reference.StepSmoothing();
        worst = std::max(worst, static_cast<double>(std::fabs(out.left[i] - y)));
        change = std::max(change, static_cast<double>(std::fabs(y - x[i])));
    }
    EXPECT_LT(worst, 1e-6);
    EXPECT_GT(change, 0.05) << "the drive is audible";
}

struct ToneCase {
    const char* name;
    std::vector<std::pair<std::string, double>> settings;
    double frequency;
    double expectedDb;
    double toleranceDb;
};

class IRCabTone : public IRCab, public ::testing::WithParamInterface<ToneCase> {};

// The cabinet with a unit impulse is its filters alone: their response from the output
// to an impulse, by a naive DFT.
TEST_P(IRCabTone, FiltersShapeTheResponseAsDesigned) {
    const ToneCase& c = GetParam();
    auto cab = MakeCab({fileUnit}, c.settings);
    // Long enough for the filters to ring out, so cutting off the tail does not falsify the
    // spectrum.
    const std::vector<float> x = UnitImpulse(16384);
    const StereoOut out = RunBlocks(*cab, x, x, 256);
    const double db = 20.0 * std::log10(std::abs(NaiveDft(out.left, c.frequency, kRate)));
    EXPECT_NEAR(db, c.expectedDb, c.toleranceDb);
}

// -3.01 dB is 20·log10(1/√2), the corner of a second-order Butterworth filter. An octave below,
// the power is 0.5⁴ / (1 + 0.5⁴) = 0.0588, or -12.3 dB. The flat default allows 1e-6 dB, so the
// high cut at its default of 20000 must be out of the path altogether.
INSTANTIATE_TEST_SUITE_P(
    Table, IRCabTone,
    ::testing::Values(ToneCase{"LowCutCorner", {{"lowCutHz", 200}}, 200, -3.01, 0.05},
                      ToneCase{"LowCutPassband", {{"lowCutHz", 200}}, 5000, 0.0, 0.05},
                      ToneCase{"LowCutOctaveBelow", {{"lowCutHz", 200}}, 100, -12.3, 0.3},
                      ToneCase{"HighCutCorner", {{"highCutHz", 2000}}, 2000, -3.01, 0.05},
                      ToneCase{"HighCutPassband", {{"highCutHz", 2000}}, 100, 0.0, 0.05},
                      ToneCase{"AirShelfAtFull", {{"air", 1}}, 18000, 12.0, 0.6},
                      ToneCase{"AirShelfLeavesLowsAlone", {{"air", 1}}, 100, 0.0, 0.05},
                      ToneCase{"AirPresenceBell", {{"air", 1}, {"airMode", 1}}, 3600, 8.0, 0.05},
                      ToneCase{"AirBothStack", {{"air", 0.5}, {"airMode", 2}}, 100, 0.0, 0.05},
                      ToneCase{"MicRadialDarkens", {{"micEmulation", 1}, {"micRadialA", 1}}, 18000, -12.0, 0.6},
                      ToneCase{"MicProximityBoostsLows", {{"micEmulation", 1}, {"micProximityA", 1}}, 150, 6.0, 0.05},
                      ToneCase{"MicFiltersOffWithoutEmulation", {{"micRadialA", 1}}, 18000, 0.0, 0.01},
                      ToneCase{"DefaultsAreFlat", {}, 9000, 0.0, 1e-6}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(IRCab, NonFiniteInputSamplesCountAsSilence) {
    auto cab = MakeCab({fileA}, {{"mix", 0.5}});
    std::vector<float> x = Noise(1024, 61);
    std::vector<float> clean = x;
    // Without the replacement a NaN would stay in the convolver history and spoil the samples
    // after it. At mix 0.5 the dry path is tested too.
    x[100] = std::nanf("");
    x[700] = INFINITY;
    clean[100] = clean[700] = 0.0f;
    const StereoOut out = RunBlocks(*cab, x, x, 256);
    const std::vector<double> expected = Sum(Scaled(Convolve(clean, hA), 0.5), Scaled(ToDouble(clean), 0.5));
    EXPECT_LT(WorstDifference(out.left, expected), 2e-5);
}

TEST_F(IRCab, PoolAndSerialRunsGiveTheSameSamples) {
    auto pooled = MakeCab({fileStereo, fileB}, {{"irBlend", 0.4}});
    auto serial = MakeCab({fileStereo, fileB}, {{"irBlend", 0.4}});
    const StereoOut a = RunBlocks(*pooled, left, right, 512);
    StereoOut b;
    {
        // The scope keeps the work off the pool while it lasts. Equality is exact, so splitting
        // the work must not change the order of additions.
        RealtimeWorkerPool::SerialOnlyScope inlineOnly;
        b = RunBlocks(*serial, left, right, 512);
    }
    EXPECT_EQ(a.left, b.left);
    EXPECT_EQ(a.right, b.right);
}

TEST_F(IRCab, LoadedCabinetFollowsTheCommonEffectRules) {
    // The factory builds a new cabinet on each call; its block size of 512 has to match the one in
    // the options.
    ExpectCommonEffectRules([&] { return MakeCab({fileStereo, fileB}, {{"irBlend", 0.5}, {"slotBOffset", 0.3}}, 512); },
                            MakeIRCabTypeDescriptor().parameters, {{"speakerDrive", 0.5}, {"air", 0.5}, {"lowCutHz", 90}},
                            ConformanceOptions{kRate, 512, 1e-5f});
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
