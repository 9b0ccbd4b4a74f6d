// The convolution reverb against direct convolution of the impulse set it was given:
// mono, stereo and true stereo, mix and output, the tone filter, quality caps with the
// fade and normalisation, rate conversion, the crossfaded quality change and its job
// rules, failures, and blocks of any length under the allocation guard.

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "effects/RegisterAllEffects.h"
#include "effects/amp/cab/ImpulseResponseResampler.h"
#include "effects/catalogue/EffectRegistry.h"
#include "platform/Log.h"
#include "tests/cab/IRTestSupport.h"
#include "tests/catalogue/EffectConformance.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

// The set as the reverb conditions it at "Full": faded over its last 2048 samples and
// scaled to unit mean energy at 48 kHz.
std::vector<std::vector<float>> Conditioned(std::vector<std::vector<float>> channels, double rate = kRate) {
    // The first channel's length is used for the whole set, so the channels passed in must be
    // equally long.
    const std::size_t n = channels[0].size();
    for (auto& c : channels) {
        const std::size_t f = std::min<std::size_t>(n, 2048);
        // The ramp runs from exactly 1 down to exactly 0. With 5000 samples it starts at index
        // 2952 with 2047/2047, the next factor is 2046/2047, and the last sample is multiplied by
        // 0.
        for (std::size_t j = 0; j < f; ++j) c[n - f + j] *= static_cast<float>(static_cast<double>(f - 1 - j) / (f - 1));
    }
    // Energy is summed after the fade, so the gain makes up for what the fade took away. Swapping
    // the two steps would leave the result too quiet.
    double e = 0.0;
    for (const auto& c : channels) e += Energy(c);
    if (channels.size() == 1) e *= 2.0; // a mono file plays on both sides
    // Half of e is the mean energy of the two sides. One gain serves the whole set, which keeps
    // the balance between channels. At 96 kHz the extra factor is sqrt(0.5).
    const float g = static_cast<float>(std::sqrt(48000.0 / rate) / std::sqrt(0.5 * e));
    for (auto& c : channels)
        for (float& v : c) v *= g;
    return channels;
}

// Writes the impulse files that the tests below load. Members are initialised in declaration
// order, so the folder and the impulses must stay above the three paths, whose initialisers write
// those impulses into that folder.
class IRReverb : public ::testing::Test {
protected:
    ScratchFolder folder;
    // The four impulses are built from different arguments, so a swapped or missing path changes
    // the expected sum instead of passing unnoticed.
    const std::vector<float> h0 = DecayingImpulse(5000, 1, 0, 0.001);
    const std::vector<float> h1 = DecayingImpulse(5000, 2, 10, 0.001);
    const std::vector<float> h2 = DecayingImpulse(5000, 3, 20, 0.001);
    const std::vector<float> h3 = DecayingImpulse(5000, 4, 5, 0.001);
    // The two sides carry different noise, so signal that leaks from one side to the other shows
    // up as a difference.
    const std::vector<float> left = Noise(8192, 5);
    const std::vector<float> right = Noise(8192, 6);
    std::filesystem::path mono = folder.Write("mono.wav", WavFloat(h0, 1, 48000));
    // Holds h0 and h3, the same two impulses that serve the direct left and right paths in the
    // four-channel file.
    std::filesystem::path stereo = folder.Write("stereo.wav", WavFloat(Interleave({h0, h3}), 2, 48000));
    std::filesystem::path quad = folder.Write("quad.wav", WavFloat(Interleave({h0, h1, h2, h3}), 4, 48000));
};

// Pins the catalogue record and the state of a new instance separately, because they differ: the
// record's default quality is 3, while an instance nobody has configured reads 1.
TEST_F(IRReverb, RecordOffersFourParametersAndNoResourceSlots) {
    const EffectTypeDescriptor d = MakeIRReverbTypeDescriptor();
    EXPECT_EQ(d.uuid, "497d3c9d-ed6b-4c71-8e6d-0f9d61564dbc");
    EXPECT_EQ(d.typeIds, std::vector<std::string>{"reverb_ir"});
    EXPECT_EQ(d.name, "Convolution Reverb");
    EXPECT_EQ(d.category, "reverb");
    EXPECT_EQ(d.description, "Impulse response reverb");
    EXPECT_TRUE(d.requiresResource);
    EXPECT_EQ(d.resourceType, "ir");
    EXPECT_TRUE(d.exposedResources.empty());
    ASSERT_EQ(d.parameters.size(), 4u);
    EXPECT_EQ(d.parameters[0].key, "mix");
    EXPECT_EQ(d.parameters[0].defaultValue, 0.3);
    EXPECT_EQ(d.parameters[1].key, "outputGain");
    EXPECT_EQ(d.parameters[2].key, "tone");
    EXPECT_EQ(d.parameters[3].key, "quality");
    EXPECT_EQ(d.parameters[3].defaultValue, 3.0);
    EXPECT_EQ(d.parameters[3].labels, (std::vector<std::string>{"Economy", "Standard", "High", "Full"}));
    for (const auto& p : d.parameters) EXPECT_TRUE(p.group.empty() && !p.advanced && p.taper == 0) << p.key;
    RegisterAllEffects();
    // Create is asked for the effect only after RegisterAllEffects has run. The cast then checks
    // that the id leads to this class and not merely to some effect.
    EXPECT_NE(dynamic_cast<IRReverbEffect*>(EffectRegistry::Instance().Create("reverb_ir").get()), nullptr);
    IRReverbEffect fresh;
    EXPECT_EQ(fresh.GetParameter("quality"), 1.0) << "a new instance holds Standard";
    EXPECT_EQ(fresh.GetGroup(), "reverb");
    EXPECT_FALSE(fresh.IsReady());
}

TEST_F(IRReverb, MonoFilePlaysTheSameImpulseOnEachSide) {
    // Mix 1 removes the dry signal and quality 3 keeps the whole file, so the output can be
    // compared directly with a plain convolution by the conditioned impulse.
    auto reverb = MakeReverb(mono, {{"mix", 1}, {"quality", 3}});
    const auto h = Conditioned({h0});
    const StereoOut out = RunBlocks(*reverb, left, right, 256);
    EXPECT_LT(WorstDifference(out.left, Convolve(left, h[0])), 3e-5);
    EXPECT_LT(WorstDifference(out.right, Convolve(right, h[0])), 3e-5);
}

TEST_F(IRReverb, StereoFileMapsItsChannelsToTheDirectPaths) {
    auto reverb = MakeReverb(stereo, {{"mix", 1}, {"quality", 3}});
    EXPECT_FALSE(reverb->IsTrueStereo());
    const auto h = Conditioned({h0, h3});
    const StereoOut out = RunBlocks(*reverb, left, right, 256);
    // Index 1 of the conditioned pair is h3. Both channels were scaled by a gain taken from their
    // joint energy, so conditioning each one alone would give other levels.
    EXPECT_LT(WorstDifference(out.left, Convolve(left, h[0])), 3e-5);
    EXPECT_LT(WorstDifference(out.right, Convolve(right, h[1])), 3e-5);
}

// The channel order in the file is left to left, right to left, left to right, right to right.
// Each output is therefore the sum of two convolutions, one per input side.
TEST_F(IRReverb, FourChannelFileAddsTheCrossPathsUnlessDualMono) {
    auto reverb = MakeReverb(quad, {{"mix", 1}, {"quality", 3}});
    ASSERT_TRUE(reverb->IsTrueStereo());
    const auto h = Conditioned({h0, h1, h2, h3});
    StereoOut out = RunBlocks(*reverb, left, right, 256);
    EXPECT_LT(WorstDifference(out.left, Sum(Convolve(left, h[0]), Convolve(right, h[1]))), 4e-5);
    EXPECT_LT(WorstDifference(out.right, Sum(Convolve(left, h[2]), Convolve(right, h[3]))), 4e-5);

    reverb->SetDualMono(true);
    // Clears the tail of the first run. Convolve assumes silence before the first sample, so
    // leftover history would spoil the comparison.
    reverb->Reset();
    out = RunBlocks(*reverb, left, right, 256);
    // The expected impulses still carry the gain worked out from all four channels: dual mono
    // drops the cross paths without normalising the remaining two again.
    EXPECT_LT(WorstDifference(out.left, Convolve(left, h[0])), 4e-5);
    EXPECT_LT(WorstDifference(out.right, Convolve(right, h[3])), 4e-5);
}

// Mix is left unset so that its default is what gets tested. 6 dB is a factor of about 1.995,
// which makes the wet weight about 0.599 while the dry weight stays at 0.7.
TEST_F(IRReverb, DefaultMixBlendsThirtyPercentWetWithTheOutputLevelOnTheWetSide) {
    auto reverb = MakeReverb(mono, {{"quality", 3}, {"outputGain", 6}});
    const auto h = Conditioned({h0});
    const StereoOut out = RunBlocks(*reverb, left, right, 256);
    const double g = std::pow(10.0, 6.0 / 20.0);
    EXPECT_LT(WorstDifference(out.left, Sum(Scaled(Convolve(left, h[0]), 0.3 * g), Scaled(ToDouble(left), 0.7))), 3e-5);
    EXPECT_NEAR(reverb->GetParameter("outputGain"), 6.0, 1e-9);
}

TEST_F(IRReverb, ToneZeroIsAOnePoleLowPassAt1500HzAndToneOneLeavesTheWetAlone) {
    auto dark = MakeReverb(mono, {{"mix", 1}, {"quality", 3}, {"tone", 0}});
    // Comes to about 0.178. It is computed in double and narrowed once at the end, because the
    // check below asks for exact equality of the float.
    const float k = static_cast<float>(1.0 - std::exp(-2.0 * std::numbers::pi * 1500.0 / 48000.0));
    EXPECT_EQ(dark->ToneCoefficient(), k);
    const auto h = Conditioned({h0});
    const StereoOut out = RunBlocks(*dark, left, right, 256);
    const std::vector<double> wet = Convolve(left, h[0]);
    std::vector<double> expected(wet.size());
    float state = 0.0f;
    for (std::size_t i = 0; i < wet.size(); ++i) {
        // Each step moves the state by k of its distance to the new wet sample. With k equal to 1
        // the state simply follows the input, which is why a coefficient of 1 leaves the wet
        // signal unfiltered.
        state += (static_cast<float>(wet[i]) - state) * k;
        expected[i] = state;
    }
    EXPECT_LT(WorstDifference(out.left, expected), 3e-5);
    auto bright = MakeReverb(mono, {{"tone", 1}});
    EXPECT_EQ(bright->ToneCoefficient(), 1.0f);
}

// One row of the length table. An expected value of 0 is a marker and not a length: it makes the
// test work out the energy tail itself.
struct LengthCase {
    const char* name;
    int quality;
    double decayPerTap;  // slower decay: the cap decides; faster: the energy tail does
    std::uint64_t expected; // 0: the energy tail (computed here)
};

class IRReverbLengths : public ::testing::TestWithParam<LengthCase> {};

TEST_P(IRReverbLengths, QualityCapsTheLengthUnlessTheEnergyEndsFirst) {
    const LengthCase& c = GetParam();
    IRReverbEffect::ImpulseSet set;
    const std::vector<float> h = DecayingImpulse(400000, 9, 0, c.decayPerTap);
    // Slots 0 and 3 are the direct paths. Both hold the same samples, so the energies below are
    // simply twice those of h.
    set.channels[0] = h;
    set.channels[3] = h;
    std::uint64_t expected = c.expected;
    if (expected == 0) {
        const double total = 2.0 * Energy(h);
        double running = 0.0;
        for (std::size_t i = 0; i < h.size(); ++i) {
            running += 2.0 * static_cast<double>(h[i]) * h[i];
            // The threshold is the float 0.999 widened to double, which is not quite the double
            // 0.999. Writing it as a plain double could move the crossing to another tap.
            if (running >= total * static_cast<double>(0.999f)) {
                // The kept length is the crossing tap plus 256, so a crossing at tap 10000 would
                // give 10256. No quality cap is applied here, so a row that uses the marker needs
                // a tail ending before its cap.
                expected = i + 256;
                break;
            }
        }
    }
    EXPECT_EQ(set.TargetLength(false, c.quality, 48000.0), expected);
}

// At 48 kHz the caps are 1.5 s = 72000, 3 s = 144000 and 6 s = 288000 taps. The impulse has
// 400000, longer than each of them, so every cap can be seen to cut.
INSTANTIATE_TEST_SUITE_P(Table, IRReverbLengths,
                         ::testing::Values(LengthCase{"EconomyOneAndAHalfSeconds", 0, 1e-6, 72000},
                                           LengthCase{"StandardThreeSeconds", 1, 1e-6, 144000},
                                           LengthCase{"HighSixSeconds", 2, 1e-6, 288000},
                                           LengthCase{"FullWholeFile", 3, 1e-6, 400000},
                                           LengthCase{"EconomyEnergyTail", 0, 2e-4, 0},
                                           LengthCase{"FullIgnoresTheEnergyTail", 3, 2e-4, 400000}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(IRReverbConditioning, EveryImpulseEndsWithA2048SampleFade) {
    const std::vector<float> ones(3000, 1.0f);
    const std::vector<float> cut = TruncateWithFadeOut(ones, 2500, 2048);
    ASSERT_EQ(cut.size(), 2500u);
    // The fade covers the last 2048 of the 2500 kept samples and so begins at 452. Its first
    // factor is 1, which leaves 453 as the first sample that changes.
    EXPECT_EQ(cut[451], 1.0f);
    EXPECT_EQ(cut[452], 1.0f);
    EXPECT_FLOAT_EQ(cut[453], 2046.0f / 2047.0f);
    EXPECT_EQ(cut.back(), 0.0f);
    // Asking for more than the input holds adds no padding, and the fade shrinks to the five
    // samples present: 4/4, 3/4, 2/4, 1/4, 0.
    const std::vector<float> shortOne = TruncateWithFadeOut(std::vector<float>(5, 1.0f), 100, 2048);
    EXPECT_EQ(shortOne, (std::vector<float>{1.0f, 0.75f, 0.5f, 0.25f, 0.0f}));
    EXPECT_TRUE(TruncateWithFadeOut(ones, 0, 2048).empty());
}

TEST(IRReverbConditioning, NormalisationGivesUnitEnergyAt48kAndHalfAt96k) {
    const std::vector<float> a(100, 0.5f), d(100, 0.25f);
    // e is 31.25, so the gain at 48 kHz is 1/sqrt(15.625), about 0.253, and at 96 kHz about 0.179.
    // Adding the same pair as cross paths doubles the total energy, which turns 0.5 * e into e.
    const double e = 100 * (0.25 + 0.0625);
    EXPECT_NEAR(ReverbNormalizationGain(48000, a, d, nullptr, nullptr), 1.0 / std::sqrt(0.5 * e), 1e-6);
    EXPECT_NEAR(ReverbNormalizationGain(96000, a, d, nullptr, nullptr), std::sqrt(0.5) / std::sqrt(0.5 * e), 1e-6);
    EXPECT_NEAR(ReverbNormalizationGain(48000, a, d, &a, &d), 1.0 / std::sqrt(e), 1e-6);
    // Silence has no energy to divide by; the gain falls back to exactly 1. The second channel may
    // also be empty.
    EXPECT_EQ(ReverbNormalizationGain(48000, std::vector<float>(9, 0.0f), {}, nullptr, nullptr), 1.0f);
}

TEST_F(IRReverb, FileAtAnotherRateIsConvertedOnceAndNearRatesShareTheLoadedSet) {
    const auto at44 = folder.Write("r44.wav", WavFloat(h0, 1, 44100));
    auto reverb = MakeReverb(at44, {{"mix", 1}, {"quality", 3}});
    // The sets are compared by identity: a different object means a conversion took place, the
    // same object means the loaded set is shared.
    ASSERT_NE(reverb->PreparedSet(), reverb->LoadedSet());
    std::vector<float> converted = h0;
    ASSERT_TRUE(ResampleImpulseResponse(converted, 44100, 48000));
    // The exact match shows that the prepared set holds the converted impulse before any fade or
    // gain is applied to it.
    EXPECT_EQ(reverb->PreparedSet()->channels[0], converted);
    const auto preparedOnce = reverb->PreparedSet();
    reverb->Prepare(kRate, 512);
    EXPECT_EQ(reverb->PreparedSet(), preparedOnce) << "same rates: no new conversion";
    reverb->Prepare(96000, 512);
    EXPECT_NE(reverb->PreparedSet(), preparedOnce);

    // A 48000.5 Hz file is not converted. WAV rates are whole numbers; AIFF keeps fractions.
    const Bytes rate = [] {
        Bytes r = Extended80(48000.0);
        // 48000 lies between 2^15 and 2^16, so the top mantissa bit, in byte 2, is worth 2^15. The
        // top bit of byte 4 comes 16 places later and is worth 2^-1. It is clear for a whole
        // number, so OR adds exactly 0.5.
        r[4] |= 0x80; // the mantissa bit worth 0.5 Hz at this exponent: 48000.5 Hz
        return r;
    }();
    const auto nearFile = folder.Write("near.aiff", FormFile("AIFF", {AiffChunk("COMM", CommBody(1, 1000, 16, rate)),
                                                                      AiffChunk("SSND", SsndBody(Pcm16Be(std::vector<int>(1000, 100))))}));
    auto nearRate = MakeReverb(nearFile);
    // Readiness is asserted first, since matching sets would prove little if the file had not
    // loaded.
    ASSERT_TRUE(nearRate->IsReady()) << nearRate->GetLastError();
    EXPECT_EQ(nearRate->PreparedSet(), nearRate->LoadedSet());
}

// Two companion reverbs supply the expected sound: one stays at the old quality and receives
// everything the tested one does, the other has the new quality from the start. The crossfade must
// be the weighted sum of the two.
TEST_F(IRReverb, QualityChangeWaitsForTheRebuildThenCrossfadesOverThirtyMilliseconds) {
    const std::vector<float> longTail = DecayingImpulse(120000, 13, 0, 1e-5); // 2.5 s
    const auto file = folder.Write("hall.wav", WavFloat(longTail, 1, 48000));
    auto reverb = MakeReverb(file, {{"mix", 1}, {"quality", 3}});
    auto unchanged = MakeReverb(file, {{"mix", 1}, {"quality", 3}});
    auto economy = MakeReverb(file, {{"mix", 1}, {"quality", 0}});
    const std::vector<float> first = Noise(4096, 1);
    RunBlocks(*reverb, first, first, 256);
    RunBlocks(*unchanged, first, first, 256);

    // The counter is shared by the whole program, so the test checks its increase and not its
    // absolute value.
    const std::uint64_t before = DeferredRebuildGeneration.load();
    reverb->SetParameter("quality", 0);
    EXPECT_EQ(DeferredRebuildGeneration.load(), before + 1);
    EXPECT_EQ(reverb->GetParameter("quality"), 0.0);
    // The parameter reads back the wanted quality at once, while the quality in force stays at the
    // old value until a finished job is committed.
    EXPECT_EQ(reverb->QualityInForce(), 3);
    auto job = reverb->CreateDeferredRebuild();
    ASSERT_NE(job, nullptr);
    job->Run();
    const std::vector<float> waiting = Noise(512, 2);
    // Running the job must not touch what is playing, so until the commit the output has to equal
    // the unchanged reverb's bit for bit.
    EXPECT_EQ(RunBlocks(*reverb, waiting, waiting, 256).left, RunBlocks(*unchanged, waiting, waiting, 256).left);

    reverb->CommitDeferredRebuild(job.get());
    EXPECT_EQ(reverb->QualityInForce(), 0);
    ASSERT_EQ(reverb->CrossfadeRemaining(), 1440);
    const std::vector<float> after = Noise(4096, 3);
    const StereoOut out = RunBlocks(*reverb, after, after, 256);
    const StereoOut oldOut = RunBlocks(*unchanged, after, after, 256);
    // This reverb has not heard the earlier noise. The match therefore also shows that the new
    // convolver starts with empty history, while the old one carries its tail through the fade.
    const StereoOut newOut = RunBlocks(*economy, after, after, 256);
    double worst = 0.0;
    for (std::size_t i = 0; i < after.size(); ++i) {
        // The first sample is still entirely old, sample 720 is half of each, and from 1440 on the
        // output is entirely new. With blocks of 256 the fade ends inside the sixth block, so it
        // must work per sample.
        const double w = i < 1440 ? static_cast<double>(i) / 1440.0 : 1.0;
        worst = std::max(worst, std::fabs(out.left[i] - (w * newOut.left[i] + (1.0 - w) * oldOut.left[i])));
    }
    EXPECT_LT(worst, 3e-5);
    EXPECT_EQ(reverb->CrossfadeRemaining(), 0);
}

TEST_F(IRReverb, OnlyTheLatestQualityIsBuiltAndALoadMakesAJobStale) {
    auto reverb = MakeReverb(mono, {{"quality", 3}});
    reverb->SetParameter("quality", 0);
    reverb->SetParameter("quality", 2);
    auto job = reverb->CreateDeferredRebuild();
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(static_cast<IRReverbEffect::ConvolverRebuild*>(job.get())->options.quality, 2);
    job->Run();
    // The wish changes after the job has run but before it is committed. The commit has to compare
    // the job with the current wish and drop it.
    reverb->SetParameter("quality", 1);
    reverb->CommitDeferredRebuild(job.get());
    EXPECT_EQ(reverb->QualityInForce(), 3) << "built for a quality no longer wanted";

    // The refused commit leaves the change pending, so another job can be created for quality 1.
    auto second = reverb->CreateDeferredRebuild();
    ASSERT_NE(second, nullptr);
    second->Run();
    ASSERT_TRUE(reverb->LoadResource(stereo)); // applies quality 1 itself
    // This job was built for quality 1, which is also the quality now in force, yet it must be
    // dropped because it was built from the impulse that the load has just replaced.
    reverb->CommitDeferredRebuild(second.get());
    EXPECT_EQ(reverb->CrossfadeRemaining(), 0) << "stale";
    EXPECT_EQ(reverb->QualityInForce(), 1);
    EXPECT_EQ(reverb->CreateDeferredRebuild(), nullptr);

    reverb->SetParameter("quality", 1); // the value in force: nothing to build
    EXPECT_EQ(reverb->CreateDeferredRebuild(), nullptr);
}

TEST_F(IRReverb, QualitySetBeforeAnyImpulseWaitsForTheLoad) {
    IRReverbEffect reverb;
    const std::uint64_t before = DeferredRebuildGeneration.load();
    // A fractional quality is cut down to 2, not rounded to 3. With no impulse loaded, the value
    // is kept as a wish and the quality in force remains 1.
    reverb.SetParameter("quality", 2.9);
    EXPECT_EQ(DeferredRebuildGeneration.load(), before) << "not ready: no rebuild pass";
    EXPECT_EQ(reverb.GetParameter("quality"), 2.0);
    EXPECT_EQ(reverb.QualityInForce(), 1);
    ASSERT_TRUE(reverb.LoadResource(mono));
    EXPECT_EQ(reverb.QualityInForce(), 2);
}

TEST(IRReverbSetters, ValuesAreClampedAndNonFiniteOnesIgnored) {
    IRReverbEffect reverb;
    struct Case {
        const char* id;
        double value;
        double readBack;
    };
    for (const Case& c : {Case{"mix", 1.4, 1.0}, Case{"mix", -1, 0.0}, Case{"outputGain", 30, 24}, Case{"outputGain", -50, -24},
                          Case{"tone", 2, 1}, Case{"tone", 0.25, 0.25}, Case{"quality", 2.9, 2}, Case{"quality", -4, 0}}) {
        reverb.SetParameter(c.id, c.value);
        EXPECT_NEAR(reverb.GetParameter(c.id), c.readBack, 1e-6) << c.id << " " << c.value;
    }
    // Infinity is ignored and not clamped to the end of the range, so each parameter must keep the
    // value it had before this loop.
    for (const char* id : {"mix", "outputGain", "tone", "quality", "enabled"}) {
        const double before = reverb.GetParameter(id);
        for (double v : {std::nan(""), double(INFINITY), -double(INFINITY)}) reverb.SetParameter(id, v);
        EXPECT_EQ(reverb.GetParameter(id), before) << id;
    }
    // Exactly 0.5 counts as off, and an id the effect does not know reads as 0.
    reverb.SetParameter("enabled", 0.5);
    EXPECT_EQ(reverb.GetParameter("enabled"), 0.0);
    EXPECT_EQ(reverb.GetParameter("unknown"), 0.0);
}

TEST_F(IRReverb, BlocksLongerThanThePreparedSizeAreProcessedWhole) {
    // Prepared for 256 samples but fed blocks of 1000. Dropping or repeating samples where a long
    // block is divided would break the match with the convolution.
    auto reverb = MakeReverb(mono, {{"mix", 1}, {"quality", 3}}, 256);
    const auto h = Conditioned({h0});
    const StereoOut out = RunBlocks(*reverb, left, right, 1000);
    EXPECT_LT(WorstDifference(out.left, Convolve(left, h[0])), 3e-5);
}

TEST_F(IRReverb, SwitchedOffOrWithoutImpulsePassesTheInput) {
    for (const bool load : {false, true}) {
        auto reverb = MakeReverb(load ? mono : std::filesystem::path{});
        // The loaded one is switched off; the other one is on but has nothing to play.
        if (load) reverb->SetParameter("enabled", 0.0);
        std::vector<float> outL(512), outR(512);
        // The right input is null, so the left input has to stand in for it: both outputs are
        // expected to equal the left signal.
        const float* ins[2] = {left.data(), nullptr};
        float* outs[2] = {outL.data(), outR.data()};
        {
            // The guard lives in its own scope around the call. The comparison below builds a
            // vector, which allocates, so it has to come after the guard has ended.
            AllocationGuard guard;
            reverb->Process(ins, outs, 512);
        }
        EXPECT_EQ(outL, std::vector<float>(left.begin(), left.begin() + 512));
        EXPECT_EQ(outR, outL);
    }
}

TEST_F(IRReverb, FailuresAreLoggedKeptAsLastErrorAndKeepThePlayingSet) {
    auto reverb = MakeReverb(mono, {{"mix", 1}, {"quality", 3}});
    const auto broken = folder.Write("broken.wav", Bytes{'R', 'I', 'F', 'F'});
    const auto missing = folder.path() / "missing.wav";
    struct Case {
        std::filesystem::path file;
        std::vector<std::string> lines;
    };
    for (const Case& c :
         {Case{missing, {"[IRReverbEffect] ERROR: IR file not found: "}},
          Case{broken, {"[IRReverbEffect] Failed to parse audio data from: ",
                        "[IRReverbEffect] ERROR: Failed to load/parse IR WAV file: "}}}) {
        // A new capture for each case keeps lines logged by the previous file from satisfying this
        // one.
        ScopedLogCapture log;
        EXPECT_FALSE(reverb->LoadResource(c.file));
        for (const std::string& line : c.lines) EXPECT_TRUE(log.Contains(line + c.file.string())) << log.Text();
        EXPECT_NE(reverb->GetLastError().find(c.file.string()), std::string::npos);
        EXPECT_TRUE(reverb->IsReady());
        // The path still names the file that is playing, although the last error already names the
        // one that failed.
        EXPECT_EQ(reverb->GetResourcePath(), mono);
    }
    ScopedLogCapture log;
    // The negative rate must be turned away before anything is stored, so the rate from the
    // earlier preparation is still there afterwards.
    reverb->Prepare(-1.0, 256);
    EXPECT_TRUE(log.Contains("[IRReverbEffect] ERROR: Prepare refused"));
    EXPECT_EQ(reverb->sampleRate, kRate);
}

TEST_F(IRReverb, BuildRefusedAtPrepareIsLogged) {
    IRReverbEffect reverb;
    // Loading succeeds without a prior Prepare. The convolvers cannot be built until the rate is
    // known, so this failure appears in Prepare, here for a 480 to 1 conversion.
    ASSERT_TRUE(reverb.LoadResource(mono));
    ScopedLogCapture log;
    reverb.Prepare(100.0, 64); // no file converts that far
    EXPECT_TRUE(log.Contains("[IRReverbEffect] ERROR: Failed to initialize convolvers for: " + mono.string())) << log.Text();
    EXPECT_FALSE(reverb.IsReady());
}

TEST_F(IRReverb, LoadedReverbFollowsTheCommonEffectRules) {
    // The rules receive a factory instead of an instance, so they can make reverbs of their own.
    // The lambda refers to the fixture's file and must not outlive this test.
    ExpectCommonEffectRules([&] { return MakeReverb(quad, {{"quality", 0}}, 512); }, MakeIRReverbTypeDescriptor().parameters,
                            {{"mix", 0.6}, {"tone", 0.4}}, ConformanceOptions{kRate, 512, 1e-5f});
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
