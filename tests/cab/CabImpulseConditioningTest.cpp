// Conditioning of cabinet impulses: onset and common trim, quality caps with the energy
// tail and the fade, rate conversion, normalisation, and what the convolvers end up
// holding (read back by convolving a unit impulse).

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "effects/amp/cab/CabImpulseConditioning.h"
#include "effects/amp/cab/ImpulseResponseResampler.h"
#include "tests/cab/CabTestSupport.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

// The taps a convolver holds: its response to a unit impulse.
std::vector<float> Taps(PartitionedConvolver& c, std::size_t n) {
    // Resetting before and after keeps earlier input out of the reading, and keeps the unit
    // impulse out of whatever the test convolves next.
    c.Reset();
    // n also limits what can be seen: a tap at index n or later does not show in the result.
    std::vector<float> in = UnitImpulse(n), out(n);
    c.Process(in.data(), out.data(), static_cast<int>(n));
    c.Reset();
    return out;
}

// Trimming stays at the struct's own defaults, and the common trim test counts on it being off
// there. Quality 3 has no length cap, so tests of the other steps use it to keep the impulse
// whole.
CabImpulseOptions Options(int quality, bool normalize = false, double rate = 48000.0) {
    CabImpulseOptions o;
    o.sampleRate = rate;
    o.maxBlockSize = 256;
    o.quality = quality;
    o.normalize = normalize;
    return o;
}

TEST(CabConditioning, OnsetIsTheFirstSampleAtOnePercentOfThePeakInEitherChannel) {
    std::vector<float> left(50, 0.0f), right(80, 0.0f);
    left[30] = 1.0f;
    left[20] = 0.0099f; // just under −40 dB
    // As a magnitude this equals 1 % of the peak 2.0, so the search has to ignore the sign and
    // accept equality.
    right[25] = -0.02f;
    right[70] = -2.0f;  // the pair's peak: threshold 0.02
    EXPECT_EQ(FindImpulseOnset(left, right), 25u);
    right[25] = 0.0f;
    left[10] = std::nanf(""); // counts as silence
    EXPECT_EQ(FindImpulseOnset(left, right), 30u);
    // The left channel's largest finite sample is now 0.0099 at index 20. A peak taken per channel
    // would report 20, while the threshold of 0.02 from the pair's peak passes over it to 70.
    left[30] = 0.0f;
    EXPECT_EQ(FindImpulseOnset(left, right), 70u);
    // Silence yields no onset at all, which callers can tell apart from an onset at index 0.
    EXPECT_EQ(FindImpulseOnset(std::vector<float>(10, 0.0f), {}), std::nullopt);
    EXPECT_EQ(FindImpulseOnset({std::nanf(""), INFINITY}, {}), std::nullopt);
}

// Onsets are compared in seconds because the slots may have different rates: 480 / 48000 is 0.01 s
// and 48 / 24000 is 0.002 s, so the second slot decides.
TEST(CabConditioning, CommonTrimIsTheEarlierOnsetOfTheTwoSlots) {
    CabImpulseOptions o = Options(3);
    const std::vector<float> a = DecayingImpulse(2000, 1, 480); // 10 ms at 48 kHz
    const std::vector<float> b = DecayingImpulse(2000, 2, 48);  // 2 ms at 24 kHz
    EXPECT_EQ(CommonLeadingSilence(o, a, {}, 48000, b, {}, 24000), 0.0) << "the option is off";
    o.trimLeadingSilence = true;
    EXPECT_NEAR(CommonLeadingSilence(o, a, {}, 48000, b, {}, 24000), 0.002, 1e-12);
    // An empty slot is left out of the comparison. Counted as an onset at 0 it would cancel the
    // trim of the other slot.
    EXPECT_NEAR(CommonLeadingSilence(o, a, {}, 48000, {}, {}, 48000), 0.01, 1e-12);
    EXPECT_EQ(CommonLeadingSilence(o, {}, {}, 48000, std::vector<float>(9, 0.0f), {}, 48000), 0.0);
}

// The earlier onset is sample 96, or 2 ms. Less the four samples kept, 92 are cut from both slots,
// so 908 of 1000 remain and the later onset moves from 480 to 388.
TEST(CabConditioning, BothSlotsLoseTheSameLeadLessFourSamples) {
    CabImpulseOptions o = Options(3);
    o.trimLeadingSilence = true;
    const std::vector<float> a = DecayingImpulse(1000, 1, 480);
    const std::vector<float> b = DecayingImpulse(1000, 2, 96);
    // The caller carries the common trim into the options, and this has to happen before either
    // slot is prepared, since PrepareCabSlot sees one slot at a time.
    o.trimSeconds = CommonLeadingSilence(o, a, {}, 48000, b, {}, 48000); // 2 ms
    PartitionedConvolver al, ar, bl, br;
    ProcessedImpulse pa, pb;
    ASSERT_TRUE(PrepareCabSlot(o, a, {}, false, 48000, al, ar, &pa));
    ASSERT_TRUE(PrepareCabSlot(o, b, {}, false, 48000, bl, br, &pb));
    ASSERT_EQ(pa.first.size(), 1000u - 92u);
    ASSERT_EQ(pb.first.size(), 1000u - 92u);
    EXPECT_EQ(pa.first[480 - 92], 1.0f); // the relative alignment is kept
    EXPECT_EQ(pb.first[4], 1.0f);        // four samples before the onset remain
    // Reading the convolver shows that the trimmed impulse was loaded, not just reported. The
    // tolerance allows for rounding in the convolution.
    EXPECT_NEAR(Taps(al, 500)[388], 1.0f, 1e-5);
}

// An onset at sample 3 less the four samples kept would give a cut of -1, which has to end up as
// no cut.
TEST(CabConditioning, AnOnsetWithinFourSamplesCutsNothing) {
    CabImpulseOptions o = Options(3);
    o.trimLeadingSilence = true;
    const std::vector<float> a = DecayingImpulse(300, 1, 3);
    o.trimSeconds = CommonLeadingSilence(o, a, {}, 48000, {}, {}, 48000);
    PartitionedConvolver l, r;
    ProcessedImpulse p;
    ASSERT_TRUE(PrepareCabSlot(o, a, {}, false, 48000, l, r, &p));
    EXPECT_EQ(p.first, a);
}

struct CapCase {
    const char* name;
    int quality;
    double rate;
    // Length in samples; 0 means no limit, as for quality 3 and for a value outside the table such
    // as 7.
    std::uint64_t cap;
};

class QualityCaps : public ::testing::TestWithParam<CapCase> {};

// The caps at 48 kHz are 10 ms (480), 43 ms (2064) and 170 ms (8160). Other rates scale them:
// 0.043 · 44100 is 1896.3, giving 1896, and 0.17 · 96000 gives 16320.
TEST_P(QualityCaps, CapIsTheQualityTimeAtTheImpulseRate) {
    EXPECT_EQ(QualityLengthCap(GetParam().quality, GetParam().rate), GetParam().cap);
}

INSTANTIATE_TEST_SUITE_P(Table, QualityCaps,
                         ::testing::Values(CapCase{"Economy48k", 0, 48000, 480}, CapCase{"Standard48k", 1, 48000, 2064},
                                           CapCase{"High48k", 2, 48000, 8160}, CapCase{"Full", 3, 48000, 0},
                                           CapCase{"Standard44k1", 1, 44100, 1896}, CapCase{"High96k", 2, 96000, 16320},
                                           CapCase{"OutOfRange", 7, 48000, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CabConditioning, StandardQualityCutsAtTheCapFadesAndStopsEarlierWhenTheEnergyHasArrived) {
    // Slowly decaying impulse: the cap (2064) comes before 99.9 % of the energy.
    const std::vector<float> slow = DecayingImpulse(6000, 3, 0, 0.0005);
    PartitionedConvolver l, r;
    ProcessedImpulse p;
    ASSERT_TRUE(PrepareCabSlot(Options(1), slow, {}, false, 48000, l, r, &p));
    ASSERT_EQ(p.first.size(), 2064u);
    // The fade factor runs from 63/63 at sample 2000 to 0 at sample 2063, so the first faded
    // sample still has its full value.
    for (std::size_t k = 0; k < 64; ++k)
        EXPECT_FLOAT_EQ(p.first[2000 + k], slow[2000 + k] * static_cast<float>(63 - k) / 63.0f) << k;
    EXPECT_EQ(p.first.back(), 0.0f);
    EXPECT_EQ(std::vector<float>(p.first.begin(), p.first.begin() + 2000), std::vector<float>(slow.begin(), slow.begin() + 2000));

    // Fast decay: 99.9 % of the energy arrives at index e; the impulse keeps e + 256.
    const std::vector<float> fast = DecayingImpulse(6000, 4, 0, 0.02);
    double total = Energy(fast), running = 0.0;
    std::size_t e = 0;
    for (; e < fast.size(); ++e) {
        running += static_cast<double>(fast[e]) * fast[e];
        // The share is the float 0.999 widened to double, not the double literal. The two differ
        // slightly, which could move e by one where a sample lands on the border.
        if (running >= total * static_cast<double>(0.999f)) break;
    }
    // Makes sure the energy tail decides the length here; otherwise the cap would hide it.
    ASSERT_LT(e + 256, 2064u);
    ASSERT_TRUE(PrepareCabSlot(Options(1), fast, {}, false, 48000, l, r, &p));
    EXPECT_EQ(p.first.size(), e + 256);
}

// The long impulse exceeds 8160, the largest cap at 48 kHz, and the short one stays under the 480
// of quality 0. Exact equality also rules out a fade at the end.
TEST(CabConditioning, FullQualityAndAnImpulseShorterThanTheCapStayWholeAndUnfaded) {
    const std::vector<float> longOne = DecayingImpulse(9000, 5, 0, 0.0002);
    const std::vector<float> shortOne = DecayingImpulse(400, 6, 0, 0.0001);
    PartitionedConvolver l, r;
    ProcessedImpulse p;
    ASSERT_TRUE(PrepareCabSlot(Options(3), longOne, {}, false, 48000, l, r, &p));
    EXPECT_EQ(p.first, longOne);
    ASSERT_TRUE(PrepareCabSlot(Options(0), shortOne, {}, false, 48000, l, r, &p));
    EXPECT_EQ(p.first, shortOne);
}

// With 100 samples the fade starts at 100 - 64 = 36, where the factor is still 1. Index 37 gets
// 62/63 and index 99 gets 0.
TEST(CabConditioning, FadeTouchesOnlyTheLastSixtyFourSamplesOfLongerLists) {
    std::vector<float> x(100, 1.0f);
    FadeOutTail(x);
    EXPECT_EQ(x[35], 1.0f);
    EXPECT_EQ(x[36], 1.0f);
    EXPECT_FLOAT_EQ(x[37], 62.0f / 63.0f);
    EXPECT_EQ(x[99], 0.0f);
    // Exactly 64 samples is not long enough: the fade would cover the whole list, onset included.
    std::vector<float> shortList(64, 1.0f);
    FadeOutTail(shortList);
    EXPECT_EQ(shortList, std::vector<float>(64, 1.0f));
}

TEST(CabConditioning, EnergyTailUsesTheShorterChannelAndBothChannelsEnergy) {
    std::vector<float> left(1000, 0.0f), right(600, 0.0f);
    left[10] = 1.0f;
    right[500] = 1.0f; // half the energy arrives at 500
    // The total energy is 2, and 99.9 % of it is reached only with the second impulse. 500 + 256 =
    // 756 is then limited to the 600 samples both channels have.
    EXPECT_EQ(EnergyTailLength(left, right, 0.001f), 600u);   // min(n, 500 + 256)
    right[500] = 0.0f;
    EXPECT_EQ(EnergyTailLength(left, right, 0.001f), 266u);
    // Silence has no energy to locate, so the shorter length comes back whole.
    EXPECT_EQ(EnergyTailLength(std::vector<float>(40, 0.0f), std::vector<float>(50, 0.0f), 0.001f), 40u);
    EXPECT_EQ(EnergyTailLength({}, right, 0.001f), 0u);
}

struct NormalizeCase {
    const char* name;
    double rate;
    bool stereo;
};

class Normalisation : public ::testing::TestWithParam<NormalizeCase> {};

// The same response sampled twice as densely needs taps half as large for equal gain. Twice the
// taps at a quarter of the energy halves the sum, so the target is 1 at 48 kHz and 0.5 at 96 kHz.
TEST_P(Normalisation, MeanChannelEnergyBecomesFortyEightThousandOverTheRate) {
    const NormalizeCase& c = GetParam();
    const std::vector<float> left = DecayingImpulse(300, 7, 0, 0.01);
    std::vector<float> right = DecayingImpulse(300, 8, 0, 0.02);
    // Makes the channels clearly unequal, so a separate gain per channel would break the ratio
    // checked below.
    for (float& v : right) v *= 0.3f;
    PartitionedConvolver l, r;
    ProcessedImpulse p;
    // The same rate serves as engine rate and impulse rate, so no conversion alters the energy.
    ASSERT_TRUE(PrepareCabSlot(Options(3, true, c.rate), left, c.stereo ? right : std::vector<float>{}, c.stereo, c.rate,
                               l, r, &p));
    const double mean = c.stereo ? (Energy(p.first) + Energy(p.second)) / 2.0 : Energy(p.first);
    EXPECT_NEAR(mean, 48000.0 / c.rate, 1e-4 * 48000.0 / c.rate);
    if (c.stereo) {
        // One gain for both channels: their ratio is kept.
        EXPECT_NEAR(Energy(p.second) / Energy(p.first), Energy(right) / Energy(left), 1e-4);
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, Normalisation,
                         ::testing::Values(NormalizeCase{"Mono48k", 48000, false}, NormalizeCase{"Mono96k", 96000, false},
                                           NormalizeCase{"Stereo48k", 48000, true}, NormalizeCase{"Stereo44k1", 44100, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CabConditioning, StereoChannelsOfDifferentLengthsAreCutToTheShorterOne) {
    const std::vector<float> left = DecayingImpulse(500, 1);
    const std::vector<float> right = DecayingImpulse(320, 2);
    PartitionedConvolver l, r;
    ProcessedImpulse p;
    ASSERT_TRUE(PrepareCabSlot(Options(3), left, right, true, 48000, l, r, &p));
    EXPECT_EQ(p.first, std::vector<float>(left.begin(), left.begin() + 320));
    EXPECT_EQ(p.second, right);
    // Reads 400 taps, more than the 320 loaded, so that the silence after the end can be checked
    // too.
    const std::vector<float> taps = Taps(r, 400);
    for (std::size_t i = 0; i < 320; ++i) ASSERT_NEAR(taps[i], right[i], 1e-6) << i;
    EXPECT_NEAR(taps[330], 0.0f, 1e-6);
}

TEST(CabConditioning, MonoSlotLoadsTheSameImpulseIntoBothConvolvers) {
    const std::vector<float> h = DecayingImpulse(700, 9);
    PartitionedConvolver l, r;
    // The last argument is optional: with nullptr the convolvers are loaded and no processed copy
    // is handed back.
    ASSERT_TRUE(PrepareCabSlot(Options(3), h, {}, false, 48000, l, r, nullptr));
    EXPECT_EQ(Taps(l, 800), Taps(r, 800));
}

// A difference of 0.9 Hz leaves the samples untouched. From 44.1 kHz, 441 taps would be exactly
// 480 on paper, but the rounded ratio puts the product just above that and ceil gives 481.
TEST(CabConditioning, RateIsConvertedOnlyWhenItDiffersByMoreThanOneHertz) {
    const std::vector<float> h = DecayingImpulse(441, 10, 20);
    PartitionedConvolver l, r;
    ProcessedImpulse p;
    ASSERT_TRUE(PrepareCabSlot(Options(3, false, 48000), h, {}, false, 48000.9, l, r, &p));
    EXPECT_EQ(p.first, h);
    ASSERT_TRUE(PrepareCabSlot(Options(3, false, 48000), h, {}, false, 44100, l, r, &p));
    // The reference comes from the resampler itself, so this checks that the slot uses it with
    // these rates, not how well it converts.
    std::vector<float> expected = h;
    ASSERT_TRUE(ResampleImpulseResponse(expected, 44100, 48000));
    EXPECT_EQ(p.first, expected);
    // ceil(441 · (48000 / 44100)) in double precision.
    EXPECT_EQ(p.first.size(), 481u);
}

TEST(CabConditioning, RefusalsLeaveBothConvolversEmpty) {
    PartitionedConvolver l, r;
    const std::vector<float> good = DecayingImpulse(100, 1);
    // Both convolvers are loaded first, so that finding them empty later says something about the
    // refusal.
    ASSERT_TRUE(PrepareCabSlot(Options(3), good, good, true, 48000, l, r, nullptr));
    ASSERT_TRUE(l.IsReady() && r.IsReady());

    CabImpulseOptions unprepared = Options(3);
    // A block size of 0 marks options that were not prepared. That refusal comes before the
    // convolvers are touched, unlike the ones below.
    unprepared.maxBlockSize = 0;
    EXPECT_FALSE(PrepareCabSlot(unprepared, good, {}, false, 48000, l, r, nullptr));
    EXPECT_TRUE(l.IsReady()) << "an unprepared call touches nothing";
    EXPECT_FALSE(PrepareCabSlot(Options(3), {}, {}, false, 48000, l, r, nullptr));

    std::vector<float> broken = good;
    broken[50] = std::nanf(""); // the convolver refuses it
    // The left channel is fine, yet it must be emptied as well: a slot is loaded in both
    // convolvers or in neither.
    EXPECT_FALSE(PrepareCabSlot(Options(3), good, broken, true, 48000, l, r, nullptr));
    EXPECT_FALSE(l.IsReady());
    EXPECT_FALSE(r.IsReady());

    // A conversion the resampler refuses (engine rate far below any file rate).
    ASSERT_TRUE(PrepareCabSlot(Options(3), good, {}, false, 48000, l, r, nullptr));
    // Good samples at a convertible file rate isolate the engine rate of 100 Hz as the reason for
    // the refusal.
    EXPECT_FALSE(PrepareCabSlot(Options(3, false, 100.0), good, {}, false, 48000, l, r, nullptr));
    EXPECT_FALSE(l.IsReady() || r.IsReady());
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
