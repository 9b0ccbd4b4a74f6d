/*
 * Puts the built-in amp into the situations a host can create: a reset, use before preparation,
 * unusual block lengths, non-finite samples, absent channels and strict real-time conditions. Many
 * tests disturb one amp and compare its output with that of a second amp that was spared the
 * disturbance, often for exact equality. Output buffers are often filled beforehand with a value
 * that a correct run would not leave, so an unwritten sample shows up. Allocation guards enclose
 * the calls under test and are opened after the buffers and amps exist, since building those uses
 * the heap.
 */
#include <cmath>
#include <cstring>
#include <limits>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "effects/RegisterAllEffects.h"
#include "effects/catalogue/EffectRegistry.h"
#include "platform/CpuFeatures.h"
#include "platform/RealtimeThread.h"
#include "tests/amp/AmpTestSupport.h"
#include "tests/catalogue/EffectConformance.h"
#include "tests/support/AllocationGuard.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

// Serves both as bad input and as a fill for output buffers, where a sample the amp failed to
// write stays NaN and is noticed.
constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();
constexpr float kInff = std::numeric_limits<float>::infinity();

// ---- reset ------------------------------------------------------------------------------

TEST(AmpReset, FollowsTheCommonRulesForEveryFactoryPreset) {
    // Registration has to come first: the lookup below depends on it, and its result is
    // dereferenced straight away.
    RegisterAllEffects();
    const EffectTypeDescriptor d = *EffectRegistry::Instance().FindDescriptor("amp_builtin");
    ConformanceOptions exact;
    exact.tolerance = 0.0f; // a reset amp is bit for bit a fresh one
    // Presets and parameter ranges come from the descriptor, so a preset added there is covered
    // without a change here.
    for (const FactoryPreset& preset : d.presets) {
        SCOPED_TRACE(preset.id);
        std::vector<std::pair<std::string, double>> settings(preset.parameters.begin(), preset.parameters.end());
        ExpectCommonEffectRules([] { return std::make_unique<BuiltinAmpEffect>(); }, d.parameters, settings, exact);
    }
}

TEST(AmpReset, MidGlideResetLandsOnTheNewSettingsAtOnce) {
    const Signal x = MultiTone(48000.0, 2048, 0.4);
    auto amp = MakeAmp(48000.0);
    // The warm-up leaves sound in the filters, so a reset that cleared only part of the state
    // would differ from the fresh amp below.
    RunStereo(*amp, x);
    amp->SetParameter("gain", 0.95);
    amp->SetParameter("stageCount", 4);
    amp->SetParameter("treble", 1.0);
    amp->SetParameter("character", 0.1);
    RunStereo(*amp, Signal(x.begin(), x.begin() + 64)); // the glides and fades have begun
    {
        // The guard has a scope of its own because the comparison after it builds another amp and
        // new signals.
        AllocationGuard guard;
        amp->Reset();
    }
    auto fresh = MakeAmp(48000.0, {{"gain", 0.95}, {"stageCount", 4}, {"treble", 1.0}, {"character", 0.1}});
    EXPECT_EQ(RunStereo(*amp, x), RunStereo(*fresh, x));
    // The tolerance allows for a setting kept as float: 0.95 then reads back as about 0.94999999,
    // while 4 is exact.
    EXPECT_NEAR(amp->GetParameter("gain"), 0.95, 1e-7);
    EXPECT_EQ(amp->GetParameter("stageCount"), 4.0);
}

// ---- before Prepare -------------------------------------------------------------------

TEST(AmpBeforePrepare, ConstructionStateProcessesSilentlyAndFinitely) {
    // Construction values: no resampling (latency 0), identity filter slots, coupling
    // filters at rest (high-pass pole 0), defaults everywhere: a node processed before
    // Prepare answers with silence instead of noise or a crash.
    BuiltinAmpEffect amp;
    EXPECT_EQ(amp.GetLatencySamples(), 0);
    EXPECT_EQ(amp.OversamplingFactor(), 1);
    // This is the neutral factor; a prepared amp with default settings has about 0.42.
    EXPECT_EQ(amp.LevelCompensation(), 1.0f);
    const Signal x = Noise(1000, 0.8);
    // The fill is far from zero, so the silence checked below must have been written by the amp.
    Signal y(x.size(), 123.0f), y1(x.size(), 123.0f);
    {
        AllocationGuard guard;
        const float* ins[2] = {x.data(), x.data()};
        float* outs[2] = {y.data(), y1.data()};
        amp.Process(ins, outs, static_cast<int>(x.size()));
        amp.ProcessMono(x.data(), y1.data(), static_cast<int>(x.size()));
    }
    EXPECT_EQ(PeakAbs(y), 0.0);
    EXPECT_EQ(PeakAbs(y1), 0.0);
    // Prepared afterwards it plays normally.
    amp.Prepare(48000.0, 512);
    // Skips the first 500 samples as a settling time. The floor of 0.01 only separates sound from
    // silence, which shows that the blocks run before Prepare did no lasting harm.
    EXPECT_GT(Rms(RunStereo(amp, x), 500, 500), 0.01);
}

TEST(AmpBeforePrepare, SettingsBeforePrepareStayFinite) {
    BuiltinAmpEffect amp;
    amp.SetParameter("character", 0.9);
    amp.SetParameter("powerDrive", 1.0);
    amp.SetParameter("gain", 1.0);
    // Finiteness is the whole demand here; with these settings the test does not ask for silence.
    const Signal y = RunStereo(amp, Noise(2000, 1.0));
    for (const float v : y) ASSERT_TRUE(std::isfinite(v));
}

// ---- block lengths ------------------------------------------------------------------

TEST(AmpBlocks, BlockLongerThanThePreparedSizeIsProcessedWhole) {
    const Signal x = MultiTone(48000.0, 1000, 0.3);
    // The amp is prepared for 32 samples and then handed 1000 in one call. Working buffers sized
    // for 32 would overrun, or the rest of the output would stay NaN, if the call were not cut
    // into pieces.
    auto small = MakeAmp(48000.0, {}, 32);
    auto reference = MakeAmp(48000.0, {}, 32);
    Signal y(x.size(), kNaNf), right(x.size(), kNaNf);
    {
        AllocationGuard guard;
        const float* ins[2] = {x.data(), x.data()};
        float* outs[2] = {y.data(), right.data()};
        small->Process(ins, outs, static_cast<int>(x.size()));
    }
    const Signal expected = RunStereo(*reference, x, 32);
    ASSERT_EQ(y.size(), expected.size());
    // Different cuts may round differently, so the reference is matched within 1e-6. Left and
    // right had the same input in the same call and must agree exactly.
    for (std::size_t i = 0; i < y.size(); ++i) {
        ASSERT_TRUE(std::isfinite(y[i])) << "stale sample " << i;
        ASSERT_NEAR(y[i], expected[i], 1e-6f) << i;
        ASSERT_EQ(right[i], y[i]) << i;
    }
    // The same for a mono block.
    auto mono = MakeAmp(48000.0, {}, 32);
    Signal m(x.size(), kNaNf);
    mono->ProcessMono(x.data(), m.data(), static_cast<int>(x.size()));
    for (std::size_t i = 0; i < m.size(); ++i) ASSERT_NEAR(m[i], expected[i], 1e-6f) << i;
}

TEST(AmpBlocks, BlockSplitDoesNotChangeTheSound) {
    // 100 samples run as chunks of 64 and 36; cut differently they give the same result.
    const Signal x = MultiTone(48000.0, 2000, 0.5);
    auto a = MakeAmp(48000.0, {{"gain", 0.8}});
    auto b = MakeAmp(48000.0, {{"gain", 0.8}});
    const Signal ya = RunStereo(*a, x, 100);
    // 2000 samples are 20 blocks of 100, but 285 blocks of 7 with 5 left over, so the two amps
    // meet their block edges at quite different places.
    const Signal yb = RunStereo(*b, x, 7);
    for (std::size_t i = 0; i < x.size(); ++i) ASSERT_NEAR(ya[i], yb[i], 1e-6f) << i;
}

// ---- non-finite samples ---------------------------------------------------------------

TEST(AmpGuard, BlockFiniteLooksAtEverySampleOfEveryChannel) {
    std::vector<float> a(64, 0.25f), b(64, 0.25f);
    const float* both[2] = {a.data(), b.data()};
    EXPECT_TRUE(BuiltinAmpEffect::IsBlockFinite(both, 2, 64));
    b[17] = kNaNf; // the last sample of both channels is still finite
    EXPECT_FALSE(BuiltinAmpEffect::IsBlockFinite(both, 2, 64));
    b[17] = 0.25f;
    a[0] = -kInff;
    EXPECT_FALSE(BuiltinAmpEffect::IsBlockFinite(both, 2, 64));
    const float* absent[2] = {nullptr, b.data()};
    EXPECT_TRUE(BuiltinAmpEffect::IsBlockFinite(absent, 2, 64)) << "an absent channel has nothing to check";
    // a[0] is still infinite at this point, so a length of 0 must give true without looking at a
    // sample.
    EXPECT_TRUE(BuiltinAmpEffect::IsBlockFinite(both, 2, 0));
}

struct BadSampleCase {
    const char* name;
    // Channel 0 is left and 1 is right; the index counts within the single block of 512, so it
    // runs from 0 to 511.
    int channel;
    int index;
    float value;
};

std::ostream& operator<<(std::ostream& os, const BadSampleCase& c) { return os << c.name; }

class AmpBadInput : public ::testing::TestWithParam<BadSampleCase> {};

TEST_P(AmpBadInput, SilencesTheWholeBlockOnBothChannelsAndResets) {
    const BadSampleCase& c = GetParam();
    const Signal x = MultiTone(48000.0, 512, 0.3);
    auto amp = MakeAmp(48000.0);
    // Fills the filters first. An amp that was still fresh would pass the comparison at the end
    // even if no reset had happened.
    RunStereo(*amp, x);
    Signal left = x, right = x;
    (c.channel == 0 ? left : right)[c.index] = c.value;
    Signal outL(512, 9.0f), outR(512, 9.0f);
    {
        AllocationGuard guard;
        const float* ins[2] = {left.data(), right.data()};
        float* outs[2] = {outL.data(), outR.data()};
        // All 512 samples go through in one call, so silence is due over the whole length,
        // including the samples before the bad one and the channel that was good.
        amp->Process(ins, outs, 512);
    }
    EXPECT_EQ(PeakAbs(outL), 0.0);
    EXPECT_EQ(PeakAbs(outR), 0.0);
    // Reset: the next block is what a fresh amp makes of it.
    auto fresh = MakeAmp(48000.0);
    EXPECT_EQ(RunStereo(*amp, x), RunStereo(*fresh, x));
}

// The positions include both ends of the block, 0 and 511, as well as its inside, so a check that
// looked only at some places would miss a case.
INSTANTIATE_TEST_SUITE_P(Samples, AmpBadInput,
                         ::testing::Values(BadSampleCase{"NaNFirstLeft", 0, 0, kNaNf},
                                           BadSampleCase{"NaNMiddleLeft", 0, 200, kNaNf},
                                           BadSampleCase{"NaNLastLeft", 0, 511, kNaNf},
                                           BadSampleCase{"NaNRightAlone", 1, 300, kNaNf},
                                           BadSampleCase{"InfinityRight", 1, 5, kInff},
                                           BadSampleCase{"MinusInfinityLeft", 0, 100, -kInff}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AmpGuard, NonFiniteMonoInputSilencesTheBlockAndResets) {
    const Signal x = MultiTone(48000.0, 256, 0.3);
    auto amp = MakeAmp(48000.0);
    Signal bad = x;
    bad[100] = kNaNf;
    Signal out(256, 9.0f);
    // The mono entry point needs the guard as well: one NaN at sample 100 must silence all 256
    // samples, not just those after it.
    amp->ProcessMono(bad.data(), out.data(), 256);
    EXPECT_EQ(PeakAbs(out), 0.0);
    auto fresh = MakeAmp(48000.0);
    EXPECT_EQ(RunMono(*amp, x), RunMono(*fresh, x));
}

TEST(AmpGuard, AHugeSampleThatBreaksTheCurveSilencesTheBlock) {
    // A finite but huge input overflows to infinity inside the asymmetric curve: the
    // output turns non-finite from that sample on and the guard catches it.
    const Signal x = MultiTone(48000.0, 512, 0.3);
    // A trim of 24 dB multiplies by about 15.8, and 3e38 is already close to the float maximum of
    // 3.4e38. The spike therefore passes as finite input and overflows only on the way through.
    auto amp = MakeAmp(48000.0, {{"character", 0.0}, {"stageGain", 24.0}});
    RunStereo(*amp, x);
    Signal spike = x;
    spike[250] = 3e38f;
    // The block length of 512 keeps the spike and the 250 good samples before it in one call, so
    // those are silenced too.
    const Signal y = RunStereo(*amp, spike, 512);
    EXPECT_EQ(PeakAbs(y), 0.0);
    auto fresh = MakeAmp(48000.0, {{"character", 0.0}, {"stageGain", 24.0}});
    EXPECT_EQ(RunStereo(*amp, x), RunStereo(*fresh, x));
}

// ---- channels ---------------------------------------------------------------------------

TEST(AmpChannels, AbsentInputsAreSilence) {
    // A power tube with bias makes a little sound of its own from silence (its DC step
    // through the DC blocker), so "silence in" is not trivially zero out.
    const std::initializer_list<Setting> biased = {{"powerDrive", 0.5}, {"bias", 0.8}};
    auto a = MakeAmp(48000.0, biased);
    auto b = MakeAmp(48000.0, biased);
    const Signal zeros(256, 0.0f), tone = MultiTone(48000.0, 256, 0.3);
    Signal la(256), ra(256), lb(256), rb(256);
    float* outsA[2] = {la.data(), ra.data()};
    float* outsB[2] = {lb.data(), rb.data()};
    const float* silent[2] = {zeros.data(), zeros.data()};
    // Here the whole input array is null; further down only the right entry is.
    a->Process(nullptr, outsA, 256);
    b->Process(silent, outsB, 256);
    // Makes sure that the equalities below compare real sound and not two silent buffers.
    EXPECT_GT(PeakAbs(lb), 0.0);
    EXPECT_EQ(la, lb);
    EXPECT_EQ(ra, rb);
    // An absent right input is silence too, not a copy of the left.
    const float* leftOnly[2] = {tone.data(), nullptr};
    const float* toneAndSilence[2] = {tone.data(), zeros.data()};
    // Both amps have had equivalent input so far and hold the same state, so a difference here can
    // only come from the absent right input.
    a->Process(leftOnly, outsA, 256);
    b->Process(toneAndSilence, outsB, 256);
    EXPECT_EQ(la, lb);
    EXPECT_EQ(ra, rb);
}

TEST(AmpChannels, AbsentRightOutputIsLeftAloneWhileTheLeftPlays) {
    const Signal x = MultiTone(48000.0, 1024, 0.3);
    auto amp = MakeAmp(48000.0);
    auto reference = MakeAmp(48000.0);
    Signal left(x.size());
    for (std::size_t k = 0; k < x.size(); k += 256) {
        const float* ins[2] = {x.data() + k, x.data() + k};
        float* outs[2] = {left.data() + k, nullptr};
        // Opened anew in each pass and closed at its end, so it covers the Process call but not
        // the reference run below.
        AllocationGuard guard;
        amp->Process(ins, outs, 256);
    }
    EXPECT_EQ(left, RunStereo(*reference, x));
}

TEST(AmpChannels, StereoAfterMonoContinuesTheRightChannelFromTheLeft) {
    const Signal x = MultiTone(48000.0, 2048, 0.4);
    auto amp = MakeAmp(48000.0, {{"gain", 0.7}});
    auto reference = MakeAmp(48000.0, {{"gain", 0.7}});
    const Signal first(x.begin(), x.begin() + 1024), second(x.begin() + 1024, x.end());
    // Mono blocks carry no input for channel 1. Without a hand-over it would resume from older
    // state, and right would differ from left when stereo begins.
    const Signal m = RunMono(*amp, first);
    EXPECT_EQ(m, RunMono(*reference, first));
    Signal right;
    const Signal left = RunStereo(*amp, second, 256, &right);
    // No click: channel 1 picks up exactly where channel 0 was.
    EXPECT_EQ(right, left);
    // The reference stays mono throughout, so this shows that the switch to stereo does not
    // disturb the left channel.
    EXPECT_EQ(left, RunMono(*reference, second));
}

TEST(AmpChannels, StereoChannelsStaySeparate) {
    const Signal a = MultiTone(48000.0, 2048, 0.3), b = Sine(440.0, 48000.0, 2048, 0.2);
    auto amp = MakeAmp(48000.0);
    // Each reference plays one of the signals on both channels. Anything leaking from one channel
    // of the first amp into the other would break the exact match.
    auto refA = MakeAmp(48000.0), refB = MakeAmp(48000.0);
    Signal outL(2048), outR(2048);
    for (std::size_t k = 0; k < 2048; k += 256) {
        const float* ins[2] = {a.data() + k, b.data() + k};
        float* outs[2] = {outL.data() + k, outR.data() + k};
        amp->Process(ins, outs, 256);
    }
    EXPECT_EQ(outL, RunStereo(*refA, a));
    EXPECT_EQ(outR, RunStereo(*refB, b));
}

// ---- real-time rules ------------------------------------------------------------------

TEST(AmpRealtime, EveryProcessingPathRunsWithoutTouchingTheHeap) {
    const Signal x = MultiTone(48000.0, 256, 0.5);
    Signal l(256), r(256);
    auto amp = MakeAmp(48000.0, {{"powerDrive", 0.3}});
    const float* ins[2] = {x.data(), x.data()};
    float* outs[2] = {l.data(), r.data()};
    // Stage count, voice and power drive go up and later come back down, so changes in both
    // directions run under the guard, some while earlier ones may still be gliding.
    const std::vector<Setting> changes = {
        {"character", 0.1}, {"voice", 1},      {"stageCount", 4}, {"powerDrive", 0.9}, {"bias", -0.5},
        {"sag", 1},         {"gain", 1},       {"stageCount", 1}, {"voice", 0},        {"character", 1},
        {"powerDrive", 0},  {"stageGain", 12}, {"output", -6},    {"bass", 0},         {"depth", 1},
        {"bright", 1},      {"stage5Gain", -3}, {"damping", 0},   {"resonance", 1},   {"preEmphasis", 1}};
    // Declared last and therefore destroyed first, so the freeing of the amp and buffers is not
    // counted. The wider scope also catches heap use on other threads.
    AllocationGuard guard(AllocationGuard::Scope::AllThreads);
    for (const auto& [key, value] : changes) {
        amp->SetParameter(key, value);
        // Stereo, mono and absent input follow one another after each change, so the switches
        // between them are covered too, with block lengths of 256, 100 and 37.
        amp->Process(ins, outs, 256);
        amp->ProcessMono(x.data(), l.data(), 100);
        amp->Process(nullptr, outs, 37);
    }
    amp->Reset();
    amp->Process(ins, outs, 256);
}

// Subnormal floats: exponent bits all zero, mantissa not.
bool IsSubnormal(float v) { return v != 0.0f && std::fpclassify(v) == FP_SUBNORMAL; }

TEST(AmpRealtime, FiltersNeverRunDenormalOnAThreadWithoutFlushToZero) {
    // A fresh thread starts with the default floating-point mode, like any thread a host
    // or a worker pool might run the node on. An impulse decays through the slots' and
    // the DC blocker's tails into the denormal range within a second; processing must
    // flush it, and give the thread its own mode back after each block.
    bool sawTail = false, sawSubnormal = false, modeRestored = true;
    std::thread worker([&] {
        // Clears the bits explicitly rather than relying on the mode the thread starts with. The
        // detection needs this as well: with denormals treated as zero, a subnormal compares equal
        // to 0 and IsSubnormal would miss it.
        platform::WriteFloatControlWord(platform::ReadFloatControlWord() & ~platform::kFlushToZeroAndDenormalsAreZero);
        // The mode without the sticky exception flags (the low six bits), which any
        // arithmetic may raise.
        const auto modeNow = [] { return platform::ReadFloatControlWord() & ~0x3Fu; };
        const std::uint32_t mode = modeNow();
        auto amp = MakeAmp(48000.0);
        Signal in(512, 0.0f), l(512), r(512);
        in[0] = 0.9f;
        // The integer division gives 281 passes. The stereo and the mono call drive the same amp,
        // so the left tail advances 1024 samples per pass, almost six seconds in all.
        for (int block = 0; block < 48000 * 3 / 512; ++block) {
            const float* ins[2] = {in.data(), in.data()};
            float* outs[2] = {l.data(), r.data()};
            amp->Process(ins, outs, 512);
            amp->ProcessMono(in.data(), r.data(), 512);
            // The impulse reaches both calls of the first pass; after that the input is silent and
            // only the tails are left.
            in[0] = 0.0f;
            modeRestored = modeRestored && modeNow() == mode;
            for (int i = 0; i < 512; ++i) {
                // The smallest normal float is about 1.2e-38, so non-zero values below 1e-20 show
                // the output well on its way there. Without this evidence the subnormal check
                // could pass merely because the output never got small. The first eleven blocks
                // are left out.
                sawTail = sawTail || (block > 10 && std::fabs(l[i]) > 0.0f && std::fabs(l[i]) < 1e-20f);
                sawSubnormal = sawSubnormal || IsSubnormal(l[i]) || IsSubnormal(r[i]);
            }
        }
    });
    // The worker writes plain bools through references; join makes those writes visible before
    // they are read here.
    worker.join();
    EXPECT_TRUE(sawTail) << "the tail should pass through tiny values on its way down";
    EXPECT_FALSE(sawSubnormal);
    EXPECT_TRUE(modeRestored);
}

TEST(AmpRealtime, PortableAndVectorKernelsAgree) {
    // Without these instructions there would be no vector run to compare with the scalar one.
    if (!platform::CpuHasAvx2Fma()) GTEST_SKIP() << "no AVX2 on this machine";
    const Signal x = MultiTone(48000.0, 4800, 0.6);
    // The empty list runs the defaults. The others spread the character from 0 to 1 and partly add
    // the power tube, so the kernels meet differently shaped curves.
    const std::vector<std::vector<Setting>> settings = {
        {}, {{"character", 0.0}}, {{"character", 0.25}, {"voice", 1}}, {{"character", 0.8}, {"powerDrive", 0.7}},
        {{"character", 1.0}, {"stageCount", 4}, {"powerDrive", 1.0}, {"sag", 1.0}}};
    for (const auto& s : settings) {
        auto vector = std::make_unique<BuiltinAmpEffect>();
        auto portable = std::make_unique<BuiltinAmpEffect>();
        for (const auto& [key, value] : s) {
            vector->SetParameter(key, value);
            portable->SetParameter(key, value);
        }
        vector->Prepare(48000.0, 256);
        portable->Prepare(48000.0, 256);
        const Signal a = RunStereo(*vector, x);
        platform::ForceScalarKernels(true);
        const Signal b = RunStereo(*portable, x);
        // Switched back before the assertions, because a failing ASSERT leaves the test at once
        // and the scalar kernels would stay forced. The first amp of the next pass also needs the
        // vector ones.
        platform::ForceScalarKernels(false);
        // The tube kernels agree bit for bit; only the halfband FIR may round differently.
        for (std::size_t i = 0; i < x.size(); ++i) ASSERT_NEAR(a[i], b[i], 2e-5f) << i;
    }
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
