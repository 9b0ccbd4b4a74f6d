/*
 * Feeds a MultiPresetMixer known input, block by block, and compares the output and the mixer's
 * own members with values worked out by hand. Tests of the fixture start from one prepared state:
 * 48 kHz, blocks of 128, one thread and a global chain at unity. Input then runs through the pre
 * chain, the instances side by side with their mix, pan and fades, the post chain and the output
 * gain. Switches are staged first and committed second, and fade only when audio has already run.
 * Pure helpers, preparation, control calls, switches, parallel rendering and a two-threaded run
 * are covered in that order.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <numbers>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "engine/graph/DefaultChains.h"
#include "effects/catalogue/EffectRegistry.h"
#include "engine/mixer/GlobalChainControls.h"
#include "engine/mixer/GlobalChainRuntime.h"
#include "engine/mixer/MixerMath.h"
#include "engine/mixer/MultiPresetMixer.h"
#include "platform/CpuFeatures.h"
#include "tests/mixer/MixerTestSupport.h"
#include "tests/support/AllocationGuard.h"

namespace tonewell {
namespace {
namespace TONEWELL_UNITY_ID {

using test::AllocationGuard;
using test::GainPreset;

// The gain on both sides at pan 0, where the slots start. It is therefore a factor in most
// expected levels: a unity preset fed 0.5 comes out at 0.5 x 0.7071 = 0.3536.
constexpr float kCentre = 0.70710677f; // cos(pi/4) as float

using test::ChainWithGains;

// GoogleTest builds a new fixture object for each test, so the mixer, its slots and its counters
// start afresh. The effect registry is shared by the whole process and does not.
class MixerTest : public ::testing::Test {
protected:
    // This is also the largest block the mixer is prepared for; a longer one gets split. One
    // second at 48 kHz is exactly 375 of these blocks, which the one-second tests need to stop a
    // single block short of their limit.
    static constexpr int kBlock = 128;

    // The test types must be registered before a chain or preset names them, since nodes are built
    // through the registry.
    void SetUp() override {
        test::RegisterMixerTestEffects();
        // A factory registered for one of these types by another test in the same process would
        // put a real effect into the chain, and the hand-computed levels would no longer hold.
        for (const char* type : {kPickupMatchTypeUuid, kNoiseGateTypeUuid, kTransposeTypeUuid, kGlobalEqTypeUuid,
                                 kDoublerTypeUuid}) {
            ASSERT_FALSE(EffectRegistry::Instance().IsRegistered(type)) << "fixed chain nodes must pass audio here";
        }
        // Turned off before Prepare, because Prepare starts the worker threads. Rendering then
        // stays on the calling thread, which is the one the default guard scope watches.
        mixer.SetMultiCoreEnabled(false);
        mixer.Prepare(48000.0, kBlock);
        mixer.SetGlobalChain(ChainWithGains(1.0, 1.0));
        silence.assign(4096, 0.0f);
    }

    // One block under the allocation guard.
    void Render(const float* l, const float* r, float* outL, float* outR, int n) {
        // The pointers go through as given, so a test can pass null for a missing channel, or the
        // same buffers for input and output.
        const ChannelPair in{l, r};
        const OutputChannelPair out{outL, outR};
        // Other threads count only where asked: the retire thread may free a retired
        // instance while a block runs, which is its job.
        AllocationGuard guard(guardScope);
        // One call with the full count, even when it is more than the prepared block: splitting is
        // left to the mixer. The guard is still in scope here, so it covers the whole call.
        mixer.Process(&in, &out, n);
    }

    // Renders `total` samples of constant input (left a, right b) in blocks.
    void RenderConstant(float a, float b, int total, std::vector<float>& outL, std::vector<float>& outR,
                        int block = kBlock) {
        // No test expects -99, so a sample the mixer fails to write shows up in the comparison
        // instead of passing as silence.
        outL.assign(static_cast<std::size_t>(total), -99.0f);
        outR.assign(static_cast<std::size_t>(total), -99.0f);
        // One block of input is enough, since the level is constant and the same buffer is fed
        // again for each block.
        std::vector<float> inL(static_cast<std::size_t>(block), a), inR(static_cast<std::size_t>(block), b);
        for (int start = 0; start < total; start += block) {
            // The last block may be shorter: 5424 samples in blocks of 1000 are five full blocks
            // and one of 424.
            const int n = std::min(block, total - start);
            Render(inL.data(), inR.data(), outL.data() + start, outR.data() + start, n);
        }
    }

    MultiPresetMixer mixer;
    std::vector<float> silence;
    // A test that renders on worker threads widens this to all threads before its first block.
    AllocationGuard::Scope guardScope = AllocationGuard::Scope::ThisThread;
};

// ---- Pure helpers -----------------------------------------------------------------------

TEST(MixerMath, PanLawIsConstantPower) {
    struct Case {
        double pan;
        float left;
        float right;
    };
    // The angle is (pan + 1) x pi/4. Pan 0.5 gives 1.5 x pi/4, or 67.5 degrees, so left is 0.3827
    // and right 0.9239.
    for (const Case c : {Case{-1.0, 1.0f, 0.0f}, Case{0.0, kCentre, kCentre}, Case{1.0, 0.0f, 1.0f},
                         Case{0.5, static_cast<float>(std::cos(1.5 * std::numbers::pi / 4)),
                              static_cast<float>(std::sin(1.5 * std::numbers::pi / 4))}}) {
        const auto [l, r] = PanGains(c.pan);
        EXPECT_NEAR(l, c.left, 1e-7f) << c.pan;
        EXPECT_NEAR(r, c.right, 1e-7f) << c.pan;
        // The squares add up to 1 at each position, for example 0.1464 + 0.8536 at pan 0.5, so the
        // power stays the same as a preset is panned. The squares carry more rounding than the
        // gains, hence the wider tolerance.
        EXPECT_NEAR(l * l + r * r, 1.0f, 1e-6f);
    }
}

// The instance weight adds up the node types' descriptor weights (the real types' weights are
// held by the effect registration's tests): by the exact type string, a neural model type
// also by its type ids, the pseudo nodes free, at least 1.
TEST(MixerMath, InstanceWeightAddsTheDescriptorsWeights) {
    // Ids used by this test alone, so adding and removing them leaves the real types' entries in
    // the shared registry as they were.
    constexpr const char* kModelType = "7e57a11b-0000-4000-8000-000000000001";
    constexpr const char* kModelOlderUuid = "7e57a11b-0000-4000-8000-000000000002";
    constexpr const char* kConvolverType = "7e57a11b-0000-4000-8000-000000000003";
    // The factory returns null because no node gets built here: the weight is computed from type
    // strings and descriptors.
    const auto add = [](const char* uuid, std::vector<std::string> ids, int weight, const char* resourceType) {
        EffectTypeDescriptor d;
        d.uuid = uuid;
        d.typeIds = std::move(ids);
        d.workWeight = weight;
        d.resourceType = resourceType;
        EffectRegistry::Instance().Register(uuid, d, [] { return std::unique_ptr<EffectProcessor>(); });
    };
    add(kModelType, {"test_weight_model", kModelOlderUuid}, 14, "nam");
    add(kConvolverType, {"test_weight_convolver"}, 12, "ir");
    struct Case {
        std::vector<std::string> types;
        int weight;
    };
    // The first case adds 14 + 12 = 26. In the second the convolver is named by its type id, which
    // counts for the neural model type but not for this one, so it weighs 2 like an unknown type:
    // 14 + 2 = 16. Two unknown types give 4, and pseudo nodes alone give the minimum of 1.
    const Case cases[] = {
        {{"input", "output", "test_weight_model", kConvolverType}, 26},
        {{"input", "output", "test_weight_model", "test_weight_convolver"}, 16},
        {{"input", "output", kModelOlderUuid}, 14},
        {{"input", "output"}, 1},
        {{"input", "output", "something", "else"}, 4},
    };
    for (const Case& c : cases) EXPECT_EQ(ComputeInstanceWeight(c.types), c.weight) << c.types.back();
    // The registry outlives the test, so the entries are taken out again for the tests that follow
    // in this process.
    for (const char* uuid : {kModelType, kConvolverType}) EffectRegistry::Instance().Unregister(uuid);
}

TEST(MixerMath, PeakSkipsNullChannels) {
    // The largest magnitude in both arrays belongs to a negative sample, so a peak taken without
    // the absolute value would give 0.2 and 0.5.
    const float a[3] = {0.1f, -0.7f, 0.2f};
    const float b[3] = {0.5f, 0.0f, -0.6f};
    // Runs the same checks on the kernels chosen for this processor and on the scalar ones. The
    // switch is process-wide, so it is put back at the end of each pass.
    for (const bool portable : {false, true}) {
        platform::ForceScalarKernels(portable);
        EXPECT_FLOAT_EQ(PeakAbsolute(a, b, 3), 0.7f);
        EXPECT_FLOAT_EQ(PeakAbsolute(nullptr, b, 3), 0.6f);
        EXPECT_FLOAT_EQ(PeakAbsolute(nullptr, nullptr, 3), 0.0f);
        platform::ForceScalarKernels(false);
    }
}

// The largest magnitude is found wherever it sits: any lane of a vector step, the tail
// after the last full step, either channel. A NaN sample is passed over.
TEST(MixerMath, PeakIsFoundInEveryPositionAndPassesOverNaN) {
    constexpr int kCount = 45; // five steps of eight and a tail of five
    for (const bool portable : {false, true}) {
        platform::ForceScalarKernels(portable);
        for (int channel = 0; channel < 2; ++channel) {
            for (int at = 0; at < kCount; ++at) {
                std::vector<float> left(kCount), right(kCount);
                // The background stays within 0.3, well under the 0.95 planted below, so the
                // planted sample is the one right answer.
                for (int i = 0; i < kCount; ++i) left[i] = right[i] = 0.3f * std::sin(0.9f * float(i));
                (channel == 0 ? left : right)[at] = -0.95f;
                (channel == 0 ? right : left)[(at + 7) % kCount] = std::nanf("");
                // The other channel holds a NaN seven places further on, wrapping at the end: with
                // the peak at left 40, it sits at right (40 + 7) % 45 = 2. Equality is exact,
                // since finding a magnitude involves no rounding.
                ASSERT_EQ(PeakAbsolute(left.data(), right.data(), kCount), 0.95f)
                    << "sample " << at << " channel " << channel << (portable ? " portable" : "");
            }
        }
        platform::ForceScalarKernels(false);
    }
}

// Either form adds each sample as one fused multiply-add, rounded once: the same bits as
// std::fma on its own, for every count (with and without a vector tail).
TEST(MixerMath, AddScaledGivesTheBitsOfOneFusedStepPerSample) {
    // 37 samples make four steps of eight and a tail of five.
    std::vector<float> source(37), start(37);
    for (int i = 0; i < 37; ++i) {
        source[i] = std::sin(0.7f * static_cast<float>(i)) * 0.9f;
        start[i] = std::cos(1.3f * static_cast<float>(i)) * 0.3f;
    }
    const float gain = 0.7071f;
    for (const bool portable : {false, true}) {
        platform::ForceScalarKernels(portable);
        // 0 must write nothing, 1 and 7 stay below a step of eight, 8 and 16 are whole steps, and
        // 37 needs both steps and a tail.
        for (int count : {0, 1, 7, 8, 16, 37}) {
            std::vector<float> out = start;
            AddScaled(out.data(), source.data(), gain, count);
            // Walks all 37 samples whatever the count, so a step that writes past the end is
            // caught: from count on, the start values must still be there.
            for (int i = 0; i < 37; ++i)
                ASSERT_EQ(out[i], i < count ? std::fma(source[i], gain, start[i]) : start[i])
                    << "count " << count << " sample " << i << (portable ? " portable" : "");
        }
        platform::ForceScalarKernels(false);
    }
}

TEST(MixerMath, WorkerCountLeavesOneProcessorAndCapsAtSeven) {
    // std::thread::hardware_concurrency may return 0 when the number is unknown. That must give no
    // workers, not -1.
    EXPECT_EQ(MultiPresetMixer::WorkerCountFor(0), 0);
    EXPECT_EQ(MultiPresetMixer::WorkerCountFor(1), 0);
    EXPECT_EQ(MultiPresetMixer::WorkerCountFor(4), 3);
    // 16 processors would leave 15 workers; the cap brings that down to 7.
    EXPECT_EQ(MultiPresetMixer::WorkerCountFor(16), 7);
}

// ---- Preparation ------------------------------------------------------------------------

TEST(MixerPrepare, HoldTimesFollowTheSampleRate) {
    struct Case {
        double rate;
        std::int64_t shortHold, longHold, detect;
        int fade;
    };
    // At 44100 the times are 1 s, 5 s, 1 s and 0.25 s. The half sample in 44100.5 shows the
    // rounding: the holds go up, 44100.5 to 44101 and 220502.5 to 220503, while detection stays at
    // 44100 and the fade, 11025.125, at 11025.
    for (const Case c : {Case{44100.0, 44100, 220500, 44100, 11025}, Case{44100.5, 44101, 220503, 44100, 11025}}) {
        MultiPresetMixer mixer;
        mixer.SetMultiCoreEnabled(false);
        mixer.Prepare(c.rate, 64);
        EXPECT_EQ(mixer.silenceHoldShort, c.shortHold);
        EXPECT_EQ(mixer.silenceHoldLong, c.longHold);
        EXPECT_EQ(mixer.monoDetectSamples, c.detect);
        EXPECT_EQ(mixer.instanceList.fadeSamples, c.fade);
        // The work buffers get their size and the retire thread gets started in Prepare, ahead of
        // the first audio block, which may not allocate.
        EXPECT_EQ(mixer.preOutLeft.size(), 64u);
        EXPECT_TRUE(mixer.retireQueue.IsRunning());
    }
}

TEST(MixerPrepare, MultiCoreSwitchStopsThePoolAndStartsNothingBeforePreparing) {
    MultiPresetMixer mixer;
    mixer.SetMultiCoreEnabled(false);
    mixer.SetMultiCoreEnabled(true);
    // The setting is remembered but no thread starts before Prepare. After it, the switch takes
    // effect at once, as the last check shows.
    EXPECT_EQ(mixer.workerPool.WorkerCount(), 0);
    mixer.Prepare(48000.0, 64);
    // On a machine with one processor both sides are 0, so the test holds there too.
    EXPECT_EQ(mixer.workerPool.WorkerCount(), MultiPresetMixer::WorkerCountFor(std::thread::hardware_concurrency()));
    mixer.SetMultiCoreEnabled(false);
    EXPECT_EQ(mixer.workerPool.WorkerCount(), 0);
}

// ---- Control operations -------------------------------------------------------------

TEST_F(MixerTest, SlotSettingsAreClampedAndNonFiniteValuesIgnored) {
    ASSERT_TRUE(mixer.AddInstance(GainPreset(1.0), "a", "A"));
    // An id can be in the list once. The second call is refused and leaves the first instance in
    // place.
    EXPECT_FALSE(mixer.AddInstance(GainPreset(1.0), "a", "A again"));
    EXPECT_EQ(mixer.GetActivePresetIds(), std::vector<std::string>{"a"});
    mixer.SetInstanceMix("a", 1.7);
    mixer.SetInstancePan("a", -3.0);
    EXPECT_EQ(mixer.GetSlotState("a")->mix, 1.0);
    EXPECT_EQ(mixer.GetSlotState("a")->pan, -1.0);
    // NaN and infinity are ignored instead of clamped: an infinite pan leaves the slot at -1 and
    // does not push it to +1.
    mixer.SetInstanceMix("a", NAN);
    mixer.SetInstancePan("a", INFINITY);
    EXPECT_EQ(mixer.GetSlotState("a")->mix, 1.0);
    EXPECT_EQ(mixer.GetSlotState("a")->pan, -1.0);
    EXPECT_FALSE(mixer.GetSlotState("missing").has_value());
    mixer.SetInstanceMix("missing", 0.5); // nothing happens
}

TEST_F(MixerTest, GainsRejectNonFiniteValuesAndAreClamped) {
    struct Case {
        double in;
        double db;
    };
    // Starts away from the 0 dB default, so that a rejected value which reset the gain would be
    // noticed.
    mixer.SetMixGainDb(-6.0);
    // The order matters. The two non-finite values come first and expect the -6 dB set above; the
    // later ones are clamped to the range -60 to +24 dB.
    for (const Case c : {Case{NAN, -6.0}, Case{INFINITY, -6.0}, Case{-100.0, -60.0}, Case{40.0, 24.0}, Case{3.0, 3.0}}) {
        mixer.SetMixGainDb(c.in);
        EXPECT_EQ(mixer.mixGainDb, c.db) << c.in;
        // The audio thread's target is the linear form of the same value: -60 dB is 0.001 and 24
        // dB is 15.85.
        EXPECT_NEAR(mixer.mixGainTarget.load(), std::pow(10.0, c.db / 20.0), 1e-12);
    }
    mixer.SetMasterGain(0.5);
    mixer.SetMasterGain(NAN);
    EXPECT_EQ(mixer.outputGain.load(), 0.5);
    mixer.SetMasterGain(1000.0);
    // The master gain is linear, and its ceiling is the same 24 dB: 10^(24/20) = 15.8489. Negative
    // values become 0, so the master gain cannot flip the polarity.
    EXPECT_NEAR(mixer.outputGain.load(), 15.848931924611133, 1e-9);
    mixer.SetMasterGain(-2.0);
    EXPECT_EQ(mixer.outputGain.load(), 0.0);
    mixer.SetTunerReference(442.0);
    mixer.SetTunerReference(NAN);
    EXPECT_EQ(mixer.pitchTracker->ReferenceHz(), 442.0);
    mixer.SetTunerReference(1000.0);
    EXPECT_EQ(mixer.pitchTracker->ReferenceHz(), 480.0);
    mixer.SetInputCalibrationDb(NAN);
    EXPECT_EQ(mixer.inputCalibrationDb, 0.0);
    mixer.SetInputCalibrationDb(30.0);
    EXPECT_EQ(mixer.inputCalibrationDb, 24.0);
    mixer.SetGlobalOutputGain(-6.0);
    // This setter takes decibels but writes the same output gain as the linear SetMasterGain, so
    // whichever was called last wins. -6 dB is 10^(-0.3) = 0.501187.
    EXPECT_NEAR(mixer.outputGain.load(), 0.501187, 1e-6);
    mixer.SetGlobalOutputGain(NAN);
    EXPECT_NEAR(mixer.outputGain.load(), 0.501187, 1e-6);
}

// A new rate or block size rebuilds the global chain; the master gain is the guitarist's
// and stays, while assigning a chain takes the chain's own output level.
TEST_F(MixerTest, PreparingKeepsTheMasterGainAndAssigningAChainTakesItsLevel) {
    mixer.SetMasterGain(0.8);
    mixer.Prepare(96000.0, 128);
    EXPECT_EQ(mixer.outputGain.load(), 0.8);
    mixer.Prepare(44100.0, 32);
    EXPECT_EQ(mixer.outputGain.load(), 0.8);
    // Has no nodes added to it; its output level is the one thing this check needs.
    GlobalSignalChain chain;
    chain.outputGain = -6.0;
    mixer.SetGlobalChain(chain);
    EXPECT_NEAR(mixer.outputGain.load(), std::pow(10.0, -6.0 / 20.0), 1e-12);
}

TEST_F(MixerTest, InputModeRoutingFollowsHostAndChainSettings) {
    // Channel numbers are held to 0 to 2. The routing cases further down show them as left, right
    // and the average of both.
    mixer.SetInputChannel(5);
    EXPECT_EQ(mixer.inputChannel, 2);
    mixer.SetInputChannel(-1);
    EXPECT_EQ(mixer.inputChannel, 0);
    // With one host input there is no second channel to run dual mono on, so the request is kept
    // but the routing stays mono, reading the left channel.
    mixer.SetHostChannelCounts(1, 2);
    mixer.SetDualMono(true);
    EXPECT_EQ(mixer.inputRouting, 0);
    EXPECT_EQ(mixer.monoSource, 0);
    // A mono output also rules out dual mono. Both inputs exist now, so the mono source becomes
    // their average.
    mixer.SetHostChannelCounts(2, 1);
    EXPECT_EQ(mixer.inputRouting, 0);
    EXPECT_EQ(mixer.monoSource, 2);
    mixer.SetHostChannelCounts(2, 2);
    // Once both sides have two channels, the dual mono request made earlier takes effect without
    // being repeated.
    EXPECT_EQ(mixer.inputRouting, 2);
    EXPECT_TRUE(mixer.dualMonoActive);
    mixer.SetDualMono(false);
    // A forced stereo input wins over mono mode: the later request for mono is not taken up.
    mixer.SetForceStereoInput(true);
    mixer.SetMonoMode(true);
    EXPECT_FALSE(mixer.monoMode);
    EXPECT_EQ(mixer.inputRouting, 1);
}

// ---- Block processing against hand-computed outputs ---------------------------------

TEST_F(MixerTest, NoInstanceGivesSilenceEvenThroughGainChains) {
    mixer.SetGlobalChain(ChainWithGains(2.0, 3.0));
    std::vector<float> l, r;
    // The dry input must not leak through when no preset is loaded, whatever the gains of the
    // chains. The zeros are exact.
    RenderConstant(0.5f, 0.5f, 256, l, r);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(l[i], 0.0f) << i;
}

TEST_F(MixerTest, PreChainInstancesPostChainAndOutputGainMultiplyAsComputedByHand) {
    mixer.SetGlobalChain(ChainWithGains(2.0, 0.5));
    // Set before the first block, so there is no earlier level to glide from and the result must
    // be right from sample 0.
    mixer.SetMasterGain(0.8);
    ASSERT_TRUE(mixer.AddInstance(GainPreset(3.0), "a", "A"));
    ASSERT_TRUE(mixer.AddInstance(GainPreset(-1.0), "b", "B"));
    mixer.SetInstanceMix("a", 0.5);
    mixer.SetInstancePan("a", 0.5);
    mixer.SetInstancePan("b", -1.0);
    std::vector<float> l, r;
    RenderConstant(0.1f, 0.2f, 256, l, r);
    const double theta = 1.5 * std::numbers::pi / 4;
    const double aL = 0.5 * std::cos(theta), aR = 0.5 * std::sin(theta);
    // With numbers: preset a gives 0.1 x 2 x 3 x 0.5 x 0.3827 = 0.1148 and b gives -0.2, together
    // -0.0852. The post chain and the master gain, 0.5 x 0.8, make that -0.0341.
    const double expectL = (0.1 * 2 * 3 * aL + 0.1 * 2 * -1 * 1.0) * 0.5 * 0.8;
    // Preset b is panned hard left and adds nothing here, which leaves 0.2 x 2 x 3 x 0.5 x 0.9239
    // x 0.4 = 0.2217.
    const double expectR = (0.2 * 2 * 3 * aR + 0.0) * 0.5 * 0.8;
    for (int i = 0; i < 256; ++i) {
        ASSERT_NEAR(l[i], expectL, 1e-6) << i;
        ASSERT_NEAR(r[i], expectR, 1e-6) << i;
    }
}

// One host layout with its input settings. The null flags drop that input pointer from the block,
// as a host with a missing channel would.
struct RoutingCase {
    const char* name;
    int hostInputs;
    int hostOutputs;
    bool monoMode;
    int channel;
    bool dualMono;
    bool nullLeft;
    bool nullRight;
    double calibrationDb;
    float expectL; // per unit of pan gain, with input left 0.3, right 0.5
    float expectR;
};

// GoogleTest finds this by its name and prints the case's name in a failure message instead of the
// raw bytes of the struct.
void PrintTo(const RoutingCase& c, std::ostream* os) { *os << c.name; }

class MixerRoutingTest : public MixerTest, public ::testing::WithParamInterface<RoutingCase> {};

TEST_P(MixerRoutingTest, InputReachesTheInstancesAsRouted) {
    const RoutingCase& c = GetParam();
    mixer.SetHostChannelCounts(c.hostInputs, c.hostOutputs);
    mixer.SetInputChannel(c.channel);
    mixer.SetMonoMode(c.monoMode);
    mixer.SetDualMono(c.dualMono);
    mixer.SetInputCalibrationDb(c.calibrationDb);
    ASSERT_TRUE(mixer.AddInstance(GainPreset(1.0), "a", "A"));
    std::vector<float> inL(kBlock, 0.3f), inR(kBlock, 0.5f), l(kBlock), r(kBlock);
    // The second block overwrites the first, so the checks see the routing once it has been
    // running for a block.
    for (int block = 0; block < 2; ++block) {
        Render(c.nullLeft ? nullptr : inL.data(), c.nullRight ? nullptr : inR.data(), l.data(), r.data(), kBlock);
    }
    // 6 dB is a factor of 1.9953, so the calibrated stereo case expects 0.3 x 1.9953 x 0.7071 =
    // 0.4233 on the left.
    const float gain = static_cast<float>(std::pow(10.0, c.calibrationDb / 20.0));
    for (int i = 0; i < kBlock; ++i) {
        ASSERT_NEAR(l[i], c.expectL * gain * kCentre, 1e-6) << i;
        ASSERT_NEAR(r[i], c.expectR * gain * kCentre, 1e-6) << i;
    }
}

// In the mono cases both sides carry one signal: 0.3, 0.5 or the average (0.3 + 0.5) / 2 = 0.4. A
// one-channel host ignores the selected channel and takes the pointer that is there.
INSTANTIATE_TEST_SUITE_P(
    Cases, MixerRoutingTest,
    ::testing::Values(RoutingCase{"Stereo", 2, 2, false, 0, false, false, false, 0.0, 0.3f, 0.5f},
                      RoutingCase{"StereoCalibrated", 2, 2, false, 0, false, false, false, 6.0, 0.3f, 0.5f},
                      RoutingCase{"MonoLeft", 2, 2, true, 0, false, false, false, 0.0, 0.3f, 0.3f},
                      RoutingCase{"MonoRight", 2, 2, true, 1, false, false, false, 0.0, 0.5f, 0.5f},
                      RoutingCase{"MonoAverage", 2, 2, true, 2, false, false, false, 0.0, 0.4f, 0.4f},
                      RoutingCase{"MonoAverageCalibrated", 2, 2, true, 2, false, false, false, -12.0, 0.4f, 0.4f},
                      // A missing channel is replaced by the present one before averaging.
                      RoutingCase{"MonoAverageLeftOnly", 2, 2, true, 2, false, false, true, 0.0, 0.3f, 0.3f},
                      RoutingCase{"MonoRightWithRightMissing", 2, 2, true, 1, false, false, true, 0.0, 0.3f, 0.3f},
                      RoutingCase{"MonoHostInput", 1, 2, false, 1, false, false, true, 0.0, 0.3f, 0.3f},
                      RoutingCase{"MonoHostInputRightOnly", 1, 2, false, 0, false, true, false, 0.0, 0.5f, 0.5f},
                      RoutingCase{"DualMono", 2, 2, false, 0, true, false, false, 0.0, 0.3f, 0.5f},
                      // Dual mono into a mono output: average folded, then the fold halves L+R.
                      RoutingCase{"DualMonoMonoOutput", 2, 1, false, 0, true, false, false, 0.0, 0.4f, 0.4f}),
    [](const auto& info) { return info.param.name; });

TEST_F(MixerTest, MonoOutputFoldWithAndWithoutUnity) {
    mixer.SetHostChannelCounts(2, 1);
    ASSERT_TRUE(mixer.AddInstance(GainPreset(1.0), "a", "A"));
    // Both settings run on the same mixer, so the second pass also covers the change from one fold
    // gain to the other.
    for (const bool unity : {false, true}) {
        mixer.monoOutputUnity.store(unity);
        std::vector<float> in(kBlock, 0.5f), l(kBlock);
        const ChannelPair input{in.data(), in.data()};
        const OutputChannelPair output{l.data(), nullptr};
        // The fold's gain is part of the master gain: it glides to a new value.
        for (int block = 0; block < 16; ++block) {
            AllocationGuard guard;
            // Sixteen blocks are 2048 samples, longer than the 960 a glide can take. The right
            // output is null, as with a mono host.
            mixer.Process(&input, &output, kBlock);
        }
        // Plain folding leaves a centred preset at 0.3536. The unity setting makes up the pan
        // law's loss with a factor of sqrt(2), so 0.5 in gives 0.5 out.
        const float expected = unity ? 0.5f * kCentre * 1.4142135f : 0.5f * kCentre;
        EXPECT_NEAR(l[10], expected, 1e-6) << unity;
    }
}

TEST_F(MixerTest, MuteFadesOverTenTwentyFourSamplesThenRunsTwoSecondsUnheard) {
    ASSERT_TRUE(mixer.AddInstance(GainPreset(1.0), "a", "A"));
    std::vector<float> l, r;
    // Gets the preset running at full level first, so the fade below starts from 1.
    RenderConstant(1.0f, 1.0f, kBlock, l, r);
    mixer.SetInstanceMute("a", true);
    RenderConstant(1.0f, 1.0f, 1024, l, r);
    for (int i = 0; i < 1024; i += 97) {
        // Sample i carries 1 - i/1024: sample 0 is still at full level and sample 1023 at 1/1024.
        // The gain reaches 0 after that last sample.
        ASSERT_NEAR(l[i], kCentre * (1.0f - i / 1024.0f), 2e-5) << i;
    }
    // A borrowed pointer into the mixer's list. It stays valid through this test because the
    // instance is muted, not removed or replaced.
    PresetInstance* a = mixer.instanceList.FindLive("a");
    EXPECT_EQ(a->fadeGain, 0.0f);
    // Two seconds at 48000 samples. The counter goes down by the samples rendered, and meanwhile
    // the preset still runs although it is not heard.
    EXPECT_EQ(a->tailSamples, 96000);
    RenderConstant(1.0f, 1.0f, 256, l, r);
    EXPECT_EQ(l[255], 0.0f);
    EXPECT_EQ(a->tailSamples, 96000 - 256);
    mixer.SetInstanceMute("a", false);
    RenderConstant(1.0f, 1.0f, kBlock, l, r);
    // The fade back in starts from 0, so the last sample of this block stands at 127/1024, or
    // 0.124 of the full level.
    EXPECT_NEAR(l[kBlock - 1], kCentre * (kBlock - 1) / 1024.0f, 2e-5);
}

TEST_F(MixerTest, SoloSilencesTheOthersAndMutedSoloStaysSilent) {
    ASSERT_TRUE(mixer.AddInstance(GainPreset(1.0), "a", "A"));
    ASSERT_TRUE(mixer.AddInstance(GainPreset(2.0), "b", "B"));
    ASSERT_TRUE(mixer.AddInstance(GainPreset(4.0), "c", "C"));
    mixer.SetInstanceSolo("b", true);
    std::vector<float> l, r;
    // 2048 samples leave room for the 1024-sample fades of the two presets that are not soloed.
    // What remains is b alone: 0.1 x 2 x 0.7071 = 0.1414.
    RenderConstant(0.1f, 0.1f, 2048, l, r);
    EXPECT_NEAR(l[2047], 0.1f * 2.0f * kCentre, 1e-6);
    mixer.SetInstanceMute("b", true);
    RenderConstant(0.1f, 0.1f, 2048, l, r);
    // Mute wins over solo, and the solo still counts while b is muted, so a and c do not come
    // back.
    EXPECT_EQ(l[2047], 0.0f);
}

TEST_F(MixerTest, MixGainRampReachesZeroAtTheFourHundredEightiethSample) {
    ASSERT_TRUE(mixer.AddInstance(GainPreset(1.0), "a", "A"));
    std::vector<float> l, r;
    RenderConstant(1.0f, 1.0f, kBlock, l, r);
    // Written straight to the target, since SetMixGainDb stops at -60 dB and so cannot ask for 0.
    mixer.mixGainTarget.store(0.0);
    RenderConstant(1.0f, 1.0f, 640, l, r);
    // The ramp moves by 1/480 per sample and moves before the sample is scaled, so sample 0
    // already has 479/480 and sample 479 has 0. Sample 478 is left out of the checks.
    for (int i = 0; i < 478; i += 31) ASSERT_NEAR(l[i], kCentre * (1.0f - (i + 1) / 480.0f), 1e-4) << i;
    EXPECT_GT(l[477], 0.0f);
    for (int i = 479; i < 640; ++i) ASSERT_EQ(l[i], 0.0f) << i;
}

// Each way the global trims reach the mixer is bounded to [-40, +20] dB, measured on the
// output of a unity instance (a constant input of 0.001 keeps every case in range).
TEST_F(MixerTest, GlobalTrimsAreBoundedOnEveryPath) {
    struct Case {
        const char* name;
        std::function<void(MultiPresetMixer&)> apply;
        double db; // expected total trim
    };
    const auto chainWith = [](double inputDb, double outputDb) {
        GlobalSignalChain chain = ChainWithGains(1.0, 1.0);
        chain.inputGain = inputDb;
        chain.outputGain = outputDb;
        return chain;
    };
    // The input and output trims are bounded separately, so asking for -100 dB at both ends gives
    // -40 - 40 = -80 dB in total.
    const Case cases[] = {
        {"OutputControlHuge", [](MultiPresetMixer& m) { m.SetGlobalOutputGain(120.0); }, 20.0},
        {"OutputControlTiny", [](MultiPresetMixer& m) { m.SetGlobalOutputGain(-300.0); }, -40.0},
        {"InputControlHuge", [](MultiPresetMixer& m) { m.SetGlobalInputGain(200.0); }, 20.0},
        {"InputControlInRange", [](MultiPresetMixer& m) { m.SetGlobalInputGain(-12.5); }, -12.5},
        {"AssignedChain", [&](MultiPresetMixer& m) { m.SetGlobalChain(chainWith(200.0, 0.0)); }, 20.0},
        {"StagedChain",
         [&](MultiPresetMixer& m) {
             // Staging alone changes nothing that is heard; the chain and its trims are taken over
             // by the commit.
             m.StageGlobalChain(chainWith(0.0, 200.0));
             m.CommitGlobalChain();
         },
         20.0},
        {"StagedChainBothEnds",
         [&](MultiPresetMixer& m) {
             m.StageGlobalChain(chainWith(-100.0, -100.0));
             m.CommitGlobalChain();
         },
         -80.0},
    };
    ASSERT_TRUE(mixer.AddInstance(GainPreset(1.0), "a", "A"));
    std::vector<float> l, r;
    for (const Case& c : cases) {
        // Goes back to the unity chain before each case. Otherwise the +20 dB output trim of the
        // first case would add to the input trim of a later one.
        mixer.SetGlobalChain(ChainWithGains(1.0, 1.0));
        c.apply(mixer);
        // The output trim is the master gain: read once its glide (at most 960 samples) is over.
        RenderConstant(0.001f, 0.001f, 1536, l, r);
        // The tolerance is a share of the expected ratio, because the ratios run from 0.0001 to 10
        // and one fixed margin could not suit both ends.
        EXPECT_NEAR(l[1500] / (0.001f * kCentre), std::pow(10.0, c.db / 20.0), 1e-4 * std::pow(10.0, c.db / 20.0))
            << c.name;
    }
}

TEST_F(MixerTest, MutedOutputAndProtectionCeiling) {
    ASSERT_TRUE(mixer.AddInstance(GainPreset(10.0), "a", "A"));
    std::vector<float> l, r;
    mixer.outputProtection.store(true);
    RenderConstant(1.0f, -1.0f, 256, l, r);
    // This is -1 dB. The preset asks for 10 x 0.7071 = 7.07, far above it, so both polarities must
    // sit right at the ceiling.
    const float limit = static_cast<float>(std::pow(10.0, -0.05));
    EXPECT_FLOAT_EQ(l[100], limit);
    EXPECT_FLOAT_EQ(r[100], -limit);
    EXPECT_NEAR(limit, 0.891251f, 1e-6f);
    mixer.outputMuted.store(true);
    RenderConstant(1.0f, -1.0f, 256, l, r);
    // The fade lasts 240 samples, so sample 100 lies inside it and sample 255 behind it.
    EXPECT_GT(l[100], 0.0f) << "the mute fades";
    EXPECT_EQ(l[255], 0.0f) << "5 ms after the mute the output is silent";
    EXPECT_EQ(r[255], 0.0f);
}

// The output mute fades out and back in over 5 ms (240 samples at 48 kHz) in straight
// steps, whatever the blocks: a hard x0 clicks.
TEST_F(MixerTest, OutputMuteFadesOutAndBackInWithoutSteps) {
    ASSERT_TRUE(mixer.AddInstance(GainPreset(1.0), "a", "A"));
    const float steady = 0.5f * kCentre;
    const int fade = 240;
    for (int block : {128, 1, 37, 512}) {
        SCOPED_TRACE(block);
        // Prepared for 512 so that the largest size in the list reaches the mixer as one block.
        mixer.Prepare(48000.0, 512);
        mixer.outputMuted.store(false);
        std::vector<float> l, r;
        RenderConstant(0.5f, 0.5f, 256, l, r, block);
        ASSERT_NEAR(l[255], steady, 1e-6);
        for (bool muted : {true, false}) {
            SCOPED_TRACE(muted ? "mute" : "unmute");
            mixer.outputMuted.store(muted);
            // Twice the fade: the first half is the ramp, the second must stand still.
            RenderConstant(0.5f, 0.5f, 2 * fade, l, r, block);
            float previous = muted ? steady : 0.0f;
            for (int i = 0; i < fade; ++i) {
                // The first sample already moves by one step, 1/240, and sample 239 reaches the
                // end value, 0 or the steady level.
                const float want = steady * (muted ? 1.0f - float(i + 1) / fade : float(i + 1) / fade);
                ASSERT_NEAR(l[i], want, 1e-5) << i;
                // No step may be larger than an even share of the way, 0.3536 / 240 = 0.00147,
                // with 1% for rounding. A jump where two blocks meet would break this.
                ASSERT_LE(std::fabs(l[i] - previous), steady / fade * 1.01f) << i;
                ASSERT_EQ(l[i], r[i]) << i;
                previous = l[i];
            }
            // After the unmute the level must stay bit for bit at the fade's last value, which
            // itself may differ from the computed one by rounding.
            for (int i = fade; i < 2 * fade; ++i) ASSERT_EQ(l[i], muted ? 0.0f : l[fade - 1]) << i;
        }
    }
    // A mute already set when the engine is prepared is silent from its first sample.
    mixer.outputMuted.store(true);
    mixer.Prepare(48000.0, kBlock);
    std::vector<float> l, r;
    RenderConstant(0.5f, 0.5f, kBlock, l, r);
    EXPECT_EQ(l[0], 0.0f);
    mixer.outputMuted.store(false);
}

TEST_F(MixerTest, OversizedBlockIsSplitAndCounted) {
    ASSERT_TRUE(mixer.AddInstance(GainPreset(0.5), "a", "A"));
    std::vector<float> in(1000);
    for (int i = 0; i < 1000; ++i) in[i] = std::sin(0.01f * i);
    std::vector<float> l(1000), r(1000);
    const auto before = mixer.diagnostics.oversizedBlocks.load();
    Render(in.data(), in.data(), l.data(), r.data(), 1000);
    // 1000 samples need seven parts of 128 and one of 104, but the counter goes up once for the
    // call, not once for each part.
    EXPECT_EQ(mixer.diagnostics.oversizedBlocks.load(), before + 1);
    // The sine gives neighbouring samples different values, so a part that was dropped, repeated
    // or written to the wrong place would show.
    for (int i = 0; i < 1000; i += 7) ASSERT_NEAR(l[i], in[i] * 0.5f * kCentre, 1e-6) << i;
}

TEST_F(MixerTest, InPlaceBuffersGiveTheSameResult) {
    mixer.SetGlobalChain(ChainWithGains(2.0, 1.0));
    ASSERT_TRUE(mixer.AddInstance(GainPreset(1.5), "a", "A"));
    std::vector<float> l(kBlock, 0.25f), r(kBlock, 0.125f);
    Render(l.data(), r.data(), l.data(), r.data(), kBlock);
    // The output overwrites the input it is computed from: 0.25 x 2 x 1.5 x 0.7071 = 0.5303. The
    // channels differ in level, so one spilling into the other would be noticed.
    EXPECT_NEAR(l[5], 0.25f * 2 * 1.5f * kCentre, 1e-6);
    EXPECT_NEAR(r[5], 0.125f * 2 * 1.5f * kCentre, 1e-6);
}

TEST_F(MixerTest, IdenticalChannelsLatchAfterOneSecondAndADifferenceResets) {
    ASSERT_TRUE(mixer.AddInstance(GainPreset(1.0), "a", "A"));
    std::vector<float> l, r;
    // 374 blocks, one short of a second, must not latch yet; the next block makes the 48000
    // samples full.
    RenderConstant(0.2f, 0.2f, 48000 - kBlock, l, r);
    EXPECT_FALSE(mixer.inputIsMono);
    RenderConstant(0.2f, 0.2f, kBlock, l, r);
    EXPECT_TRUE(mixer.inputIsMono);
    // The latch is passed on to the pre chain's executor, which no longer treats its input as
    // stereo.
    EXPECT_EQ(mixer.globalChain.preExecutor->stereoInput, 0);
    RenderConstant(0.2f, 0.3f, kBlock, l, r);
    EXPECT_FALSE(mixer.inputIsMono);
    // One differing block clears both the latch and the count, so a new full second is needed to
    // latch again.
    EXPECT_EQ(mixer.identicalSamples, 0);
}

TEST_F(MixerTest, SilenceSleepsAfterOneSecondAndWakesOnInput) {
    ASSERT_TRUE(mixer.AddInstance(GainPreset(1.0), "a", "A"));
    std::vector<float> l, r;
    // One block short of the one-second hold that applies to a preset without a long tail.
    RenderConstant(0.0f, 0.0f, 48000 - kBlock, l, r);
    EXPECT_FALSE(mixer.sleeping);
    RenderConstant(0.0f, 0.0f, kBlock, l, r);
    EXPECT_TRUE(mixer.sleeping);
    RenderConstant(0.5f, 0.5f, kBlock, l, r);
    EXPECT_FALSE(mixer.sleeping);
    // The block that wakes the mixer is rendered in full: its first sample is already at level,
    // with no fade in and nothing lost.
    EXPECT_NEAR(l[0], 0.5f * kCentre, 1e-6);
}

TEST_F(MixerTest, LatencyCountsTheLargestInstanceOnly) {
    ASSERT_TRUE(mixer.AddInstance(GainPreset(1.0, 64, test::kMixerDelayType), "a", "A"));
    ASSERT_TRUE(mixer.AddInstance(GainPreset(1.0, 256, test::kMixerDelayType), "b", "B"));
    // Instances run side by side, so their delays do not add up: the result is the larger one,
    // 256, not 64 + 256 = 320.
    EXPECT_EQ(mixer.GetLatencySamples(), 256);
    mixer.RemoveInstance("b");
    EXPECT_EQ(mixer.GetLatencySamples(), 64);
}

TEST_F(MixerTest, ScopedExecutorLookupAndParameterSnapshots) {
    ASSERT_TRUE(mixer.AddInstance(GainPreset(0.25), "a", "A"));
    EXPECT_EQ(mixer.FindScopedExecutor("pre", ""), mixer.globalChain.preExecutor.get());
    // An empty preset id finds the running instance. A scope name the mixer does not know gives
    // null, even with a valid id.
    EXPECT_EQ(mixer.FindScopedExecutor("preset", ""), &mixer.instanceList.FindLive("a")->executor);
    EXPECT_EQ(mixer.FindScopedExecutor("global", "a"), nullptr);
    // With no parameter keys asked for, the result is empty although nodes of this type are
    // running.
    EXPECT_TRUE(mixer.CollectNodeParameterSnapshots(test::kMixerGainType, {}).empty());
    mixer.SetGlobalChain(ChainWithGains(2.0, 3.0));
    const auto snapshots = mixer.CollectNodeParameterSnapshots(test::kMixerGainType, {"gain"});
    // The order is fixed: pre chain, then the instance, then post chain. The chain was assigned
    // again just before, so the 2.0 also shows that the new nodes are the ones read.
    ASSERT_EQ(snapshots.size(), 3u);
    EXPECT_EQ(snapshots[0].scope, "pre");
    EXPECT_EQ(snapshots[0].values, std::vector<double>{2.0});
    EXPECT_EQ(snapshots[1].presetId, "a");
    EXPECT_EQ(snapshots[1].values, std::vector<double>{0.25});
    EXPECT_EQ(snapshots[2].scope, "post");
}

// ---- Preset switches --------------------------------------------------------------------

TEST_F(MixerTest, SwitchCrossfadesSampleExactlyAndRetiresTheOldInstanceOffTheAudioThread) {
    mixer.AddInstance(GainPreset(1.0), "a", "A");
    std::vector<float> l, r;
    // Audio has to run once before the commit; without it the switch would go straight to the new
    // preset.
    RenderConstant(1.0f, 1.0f, kBlock, l, r);
    // The incoming preset is silent, so what is heard during the crossfade is the outgoing one's
    // fade alone.
    mixer.StageInstance(GainPreset(0.0), "b", "B");
    // Counted after staging, so the one destruction expected below is that of the outgoing effect.
    const int destroyedBefore = test::DestructionLog::Count().load();
    mixer.CommitStagedInstance();
    RenderConstant(1.0f, 1.0f, 1024 + kBlock, l, r);
    for (int i = 0; i < 1024; ++i) ASSERT_NEAR(l[i], kCentre * (1.0f - i / 1024.0f), 2e-6) << i;
    for (int i = 1024; i < 1024 + kBlock; ++i) ASSERT_EQ(l[i], 0.0f) << i;
    // The faded-out instance left the list in the audio block (under the guard).
    ASSERT_EQ(mixer.instanceList.instances.size(), 1u);
    EXPECT_EQ(mixer.instanceList.instances[0]->presetId, "b");
    // The retire thread frees the instance in its own time, so this polls for up to 400 x 10 ms =
    // 4 s and leaves as soon as it has happened.
    for (int i = 0; i < 400 && test::DestructionLog::Count().load() == destroyedBefore; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(test::DestructionLog::Count().load(), destroyedBefore + 1);
    EXPECT_NE(test::DestructionLog::LastThread().load(), std::this_thread::get_id());
}

TEST_F(MixerTest, SwitchToALatentPresetWaitsForItsLatencyBeforeFadingWhateverTheBlocks) {
    // Delay 2048 + 25 ms = 3248 samples, to the sample: the fade starts there, over 2048
    // samples, however the stream is cut into blocks.
    constexpr int kFadeStart = 3248;
    for (const int block : {128, 7, 1000, 1}) {
        SCOPED_TRACE(testing::Message() << "blocks of " << block);
        MultiPresetMixer& m = mixer;
        for (const std::string& id : m.GetActivePresetIds()) m.RemoveInstance(id);
        m.AddInstance(GainPreset(1.0), "a", "A");
        std::vector<float> l, r;
        RenderConstant(1.0f, 1.0f, block, l, r, block); // audio runs: the switch fades
        m.StageInstance(GainPreset(0.0, 2048, test::kMixerDelayType), "b", "B");
        m.CommitStagedInstance();
        RenderConstant(1.0f, 1.0f, kFadeStart + 2048 + kBlock, l, r, block);
        EXPECT_NEAR(l[0], kCentre, 1e-6);
        // At 3248 the outgoing preset is still at full level. Halfway through the fade it is at
        // 1/2, at sample 2047 of it at 1/2048, and then it is gone.
        EXPECT_NEAR(l[kFadeStart], kCentre, 1e-6);
        EXPECT_NEAR(l[kFadeStart + 1024], kCentre * 0.5f, 1e-5);
        EXPECT_NEAR(l[kFadeStart + 2047], kCentre / 2048.0f, 1e-5);
        EXPECT_EQ(l[kFadeStart + 2048], 0.0f);
        m.RemoveInstance("b");
    }
}

TEST_F(MixerTest, ASwitchBeforeAnyBlockPlaysTheNewPresetAloneFromTheFirstSample) {
    mixer.AddInstance(GainPreset(1.0), "a", "A");
    mixer.StageInstance(GainPreset(0.5), "b", "B");
    mixer.CommitStagedInstance();
    std::vector<float> l, r;
    // The old preset was never heard, so there is nothing to fade from: the checks demand the new
    // level alone from sample 0.
    RenderConstant(1.0f, 1.0f, 2 * kBlock, l, r);
    for (int i = 0; i < 2 * kBlock; ++i) ASSERT_NEAR(l[i], 0.5f * kCentre, 1e-6) << i;
    EXPECT_EQ(mixer.GetActivePresetIds(), std::vector<std::string>{"b"});
    // Once audio has run, the next switch fades again.
    mixer.StageInstance(GainPreset(1.0), "c", "C");
    mixer.CommitStagedInstance();
    RenderConstant(1.0f, 1.0f, kBlock, l, r);
    EXPECT_NEAR(l[0], 0.5f * kCentre, 1e-6);
    // Both presets sound here: 0.5 x (1 - g) + 1 x g = 0.5 + 0.5 g. With g = 127/1024 = 0.124 that
    // is 0.562, times the centre gain.
    EXPECT_NEAR(l[kBlock - 1], kCentre * (0.5f + 0.5f * (kBlock - 1) / 1024.0f), 1e-5);
}

TEST_F(MixerTest, LongTailInstanceHoldsItsLevelWhileItsInputFades) {
    mixer.SetSwitchTailSeconds(1.0);
    // The outgoing preset is a 1000-sample delay in a reverb-category type: its tail is
    // what it still has in its delay line.
    mixer.AddInstance(GainPreset(1.0, 1000, test::kMixerTailType), "verb", "Verb");
    ASSERT_TRUE(mixer.instanceList.instances[0]->hasLongTail);
    std::vector<float> l, r;
    // Longer than the 1000-sample delay, so the line is full of input at level 1 when the switch
    // comes.
    RenderConstant(1.0f, 1.0f, 1024, l, r);
    mixer.StageInstance(GainPreset(0.0), "dry", "Dry");
    mixer.CommitStagedInstance();
    // Well below the one-second hold of 48000 samples, so the outgoing instance must still be in
    // the list at the end.
    RenderConstant(1.0f, 1.0f, 4096, l, r);
    // Held at full level: the delayed input from before the switch comes out unfaded.
    for (int i = 0; i < 1000; i += 50) ASSERT_NEAR(l[i], kCentre, 1e-6) << i;
    // Then the input fade (1024 samples, from the switch) shows through the delay.
    EXPECT_NEAR(l[1000 + 512], kCentre * 0.5f, 1e-3);
    // The input fade ends at 1024 and leaves the delay at 2024, so by 2100 the held preset has
    // nothing left to give. The one at the front of the list is still held all the same.
    EXPECT_NEAR(l[2100], 0.0f, 1e-6);
    EXPECT_EQ(mixer.instanceList.instances[0]->handOverState, PresetInstance::Holding);
}

// A held tail that would lift the mix over the outgoing preset's level, or cancel the new
// preset's sound, is ducked once the fade is over, and only as far as the clash asks: the
// new preset plays as it would alone, under the old peak and over its own level. The
// parameter is the outgoing delay's sign: adding to the new sound, or against it.
class HeldTailGuard : public MixerTest, public ::testing::WithParamInterface<double> {};

TEST_P(HeldTailGuard, KeepsTheMixFromSwellingOrCancellingTheNewSound) {
    mixer.SetSwitchTailSeconds(1.0);
    mixer.AddInstance(GainPreset(GetParam(), 1000, test::kMixerTailType), "verb", "Verb");
    std::vector<float> l, r;
    RenderConstant(1.0f, 1.0f, 2048, l, r);
    mixer.StageInstance(GainPreset(1.0), "dry", "Dry");
    mixer.CommitStagedInstance();
    RenderConstant(1.0f, 1.0f, 4096, l, r);
    ASSERT_EQ(mixer.instanceList.instances.size(), 2u) << "the outgoing preset is held";
    // Unguarded, the held delay line (the input before the switch, at full level) stands at
    // +-kCentre beside the new preset's kCentre until 1000 samples in, then fades out.
    const auto after = l.begin() + 1024 + 16;
    // Measured from 16 samples after the 1024-sample fade. Unguarded, the sum there would be near
    // twice the centre gain with the adding sign and near zero with the cancelling one; the limits
    // are 0.728 and 0.651.
    EXPECT_LE(*std::max_element(after, l.end()), 1.03f * kCentre);
    EXPECT_GE(*std::min_element(after, l.end()), 0.92f * kCentre);
}

// GoogleTest allows letters, digits and underscores in the names of cases, so the signs are
// spelled out as words.
INSTANTIATE_TEST_SUITE_P(Tails, HeldTailGuard, ::testing::Values(1.0, -1.0),
                         [](const auto& info) { return std::string(info.param > 0.0 ? "Adding" : "Cancelling"); });

TEST_F(MixerTest, SwitchOnASteadySineHasNoClick) {
    mixer.AddInstance(GainPreset(1.0), "a", "A");
    const double w = 2.0 * std::numbers::pi * 440.0 / 48000.0;
    std::vector<float> block(kBlock), l(kBlock), r(kBlock);
    // Counts on across the blocks, so the sine itself has no step where two blocks meet and any
    // jump comes from the mixer.
    long long t = 0;
    float previous = 0.0f;
    float largestJump = 0.0f;
    for (int b = 0; b < 40; ++b) {
        // By block 10 the old preset is steady. The 1024-sample fade takes eight blocks, so it is
        // over by block 18 and the rest plays the new preset alone.
        if (b == 10) {
            mixer.StageInstance(GainPreset(0.25), "b", "B");
            mixer.CommitStagedInstance();
        }
        for (int i = 0; i < kBlock; ++i, ++t) block[i] = static_cast<float>(0.5 * std::sin(w * t));
        Render(block.data(), block.data(), l.data(), r.data(), kBlock);
        for (int i = 0; i < kBlock; ++i) {
            // The very first sample has nothing before it to be compared with.
            if (b > 0 || i > 0) largestJump = std::max(largestJump, std::fabs(l[i] - previous));
            previous = l[i];
        }
    }
    // A steady 440 Hz sine at 0.5 x 0.707 moves at most 0.0204 per sample.
    const float sineSlope = static_cast<float>(0.5 * kCentre * w);
    EXPECT_LT(largestJump, sineSlope * 1.05f);
    // In the last block the output must lie within the new preset's amplitude, 0.25 x 0.5 x 0.7071
    // = 0.0884.
    EXPECT_NEAR(std::fabs(l[kBlock / 2]), 0.0f, 0.25f * 0.5f * kCentre + 1e-6f);
}

TEST_F(MixerTest, CommitResetsTheMixGainToUnityThroughTheRamp) {
    mixer.AddInstance(GainPreset(1.0), "a", "A");
    mixer.SetMixGainDb(-12.0);
    std::vector<float> l, r;
    RenderConstant(1.0f, 1.0f, kBlock, l, r);
    const float before = l[kBlock - 1];
    mixer.StageInstance(GainPreset(1.0), "b", "B");
    mixer.CommitStagedInstance();
    // The control value jumps to 0 dB at the commit, while the gain that is heard follows through
    // the ramp.
    EXPECT_EQ(mixer.mixGainDb, 0.0);
    EXPECT_EQ(mixer.mixGainTarget.load(), 1.0);
    // Both presets pass unity, so only the mix gain moves: up by at most 100/48000 per sample.
    RenderConstant(1.0f, 1.0f, 1024, l, r);
    float previous = before;
    for (int i = 0; i < 1024; ++i) {
        // -12 dB is 0.2512, so the ramp needs (1 - 0.2512) x 480, about 360 samples, and is over
        // well before the last one.
        ASSERT_LE(std::fabs(l[i] - previous), kCentre * 100.0f / 48000.0f + 1e-5f) << i;
        previous = l[i];
    }
    EXPECT_NEAR(l[1023], kCentre, 1e-5);
}

TEST_F(MixerTest, CommitWithNothingStagedKeepsTheMixGain) {
    mixer.AddInstance(GainPreset(1.0), "a", "A");
    mixer.SetMixGainDb(-12.0);
    // With nothing staged the commit does nothing at all, and that includes the reset of the mix
    // gain.
    mixer.CommitStagedInstance();
    EXPECT_EQ(mixer.mixGainDb, -12.0);
}

TEST_F(MixerTest, ReplaceSwapsInPlaceAndRenameFollowsTheListRules) {
    mixer.AddInstance(GainPreset(1.0), "a", "A");
    mixer.SetInstanceMix("a", 0.4);
    // Replacing keeps the slot's mix and place while the preset and the name change. An id that is
    // not in the list is refused, not added.
    EXPECT_TRUE(mixer.ReplaceInstance(GainPreset(2.0), "a", "A2"));
    EXPECT_FALSE(mixer.ReplaceInstance(GainPreset(2.0), "zz", "Z"));
    EXPECT_EQ(mixer.GetSlotState("a")->mix, 0.4);
    EXPECT_EQ(mixer.GetSlotState("a")->name, "A2");
    EXPECT_TRUE(mixer.RenameInstance("a", "c", "C"));
    EXPECT_EQ(mixer.GetActivePresetIds(), std::vector<std::string>{"c"});
}

TEST_F(MixerTest, ParallelInstancesGiveTheSerialResult) {
    if (MultiPresetMixer::WorkerCountFor(std::thread::hardware_concurrency()) == 0) {
        GTEST_SKIP() << "one processor: no workers to spread instances on";
    }
    for (int i = 0; i < 5; ++i) {
        // Gains from 0.1 to 0.5 and pans from -1 to +1 make each preset's share different, so a
        // share that is lost or counted twice changes the sum.
        mixer.AddInstance(GainPreset(0.1 * (i + 1)), "p" + std::to_string(i), "P");
        mixer.SetInstancePan("p" + std::to_string(i), -1.0 + 0.5 * i);
        // Unmeasured: five presets split by their count, light as they are.
        mixer.instanceList.FindLive("p" + std::to_string(i))->executor.measureNodeCosts = false;
    }
    // A new input level every block: a preset mixed before its job finished would show
    // the previous block's level.
    const auto renderSteps = [this](std::vector<float>& outL, std::vector<float>& outR) {
        constexpr int kBlocks = 8;
        outL.assign(kBlocks * kBlock, -99.0f);
        outR.assign(kBlocks * kBlock, -99.0f);
        std::vector<float> inL(kBlock), inR(kBlock);
        for (int b = 0; b < kBlocks; ++b) {
            for (int i = 0; i < kBlock; ++i) {
                // The left level rises from block to block while the right one falls, so a stale
                // block or swapped channels cannot give the same numbers. The small slope inside
                // the block shows samples out of place.
                inL[static_cast<std::size_t>(i)] = 0.3f + 0.07f * static_cast<float>(b) + 1e-4f * static_cast<float>(i);
                inR[static_cast<std::size_t>(i)] = 0.6f - 0.05f * static_cast<float>(b);
            }
            Render(inL.data(), inR.data(), outL.data() + b * kBlock, outR.data() + b * kBlock, kBlock);
        }
    };
    std::vector<float> serialL, serialR, parallelL, parallelR;
    guardScope = AllocationGuard::Scope::AllThreads; // the workers render too
    renderSteps(serialL, serialR);
    // The same mixer and presets render again. Its effects are plain gains without memory, so the
    // first pass leaves nothing behind that could change the second.
    mixer.SetMultiCoreEnabled(true);
    ASSERT_GT(mixer.workerPool.WorkerCount(), 0);
    // Equal output would also result if the work had stayed on one thread, so the counter has to
    // show that blocks were really split.
    const std::uint64_t splitBefore = mixer.presetSplitBlocks.load();
    renderSteps(parallelL, parallelR);
    ASSERT_GT(mixer.presetSplitBlocks.load(), splitBefore) << "the presets never went to the workers";
    // Mixed in the serial order, so equal to the bit.
    for (std::size_t i = 0; i < serialL.size(); ++i) {
        // Adding floats in another order can change the last bits, so exact equality holds only
        // while the mixing order is the same however the jobs finish.
        ASSERT_EQ(parallelL[i], serialL[i]) << i;
        ASSERT_EQ(parallelR[i], serialR[i]) << i;
    }
}

// ---- Which running instance a new one may take live state from ---------------------

// A node that takes over from any processor of its own kind, as a hosted plug-in does.
class TakingEffect final : public test::ScaleDelayEffect {
public:
    static constexpr const char* kType = "test_mixer_taker";
    TakingEffect() : ScaleDelayEffect(kType) {}
    bool CanTakeInstanceFrom(EffectProcessor* predecessor) override {
        // dynamic_cast gives null for a null pointer or another kind of effect, so both are turned
        // down.
        return dynamic_cast<TakingEffect*>(predecessor) != nullptr;
    }
};

// Describes which presets run before, which of them are muted, and how the new one relates to
// them. The order of the live list matters, as the last one in it is the newest.
struct SuccessionCase {
    const char* name;
    std::vector<std::string> live; // running before, in order
    std::vector<std::string> muted;
    const char* incoming;
    MultiPresetMixer::Succession succession;
    const char* offered; // whose node is offered, "" for none
};
void PrintTo(const SuccessionCase& c, std::ostream* os) { *os << c.name; }

class MixerSuccession : public MixerTest, public ::testing::WithParamInterface<SuccessionCase> {};

TEST_P(MixerSuccession, OffersTheNodeOfTheInstanceItReplaces) {
    // The cases share one process-wide registry, so the type is registered once, by the first case
    // that runs.
    static const bool registered = [] {
        EffectTypeDescriptor d;
        d.uuid = TakingEffect::kType;
        d.name = TakingEffect::kType;
        d.category = "utility";
        EffectRegistry::Instance().Register(d.uuid, d, [] { return std::make_unique<TakingEffect>(); });
        return true;
    }();
    (void)registered;
    const SuccessionCase& c = GetParam();
    PresetDocument preset;
    preset.graph = test::ChainGraph({{"t", TakingEffect::kType}});
    for (const std::string& id : c.live) ASSERT_TRUE(mixer.AddInstance(preset, id, id));
    for (const std::string& id : c.muted) mixer.SetInstanceMute(id, true);

    // Builds the instance without putting it into the mixer's list, so its offers can be read
    // before any hand-over takes place.
    std::unique_ptr<PresetInstance> next = mixer.CreateInstance(preset, c.incoming, c.incoming, c.succession);
    const auto& offers = next->executor.handOvers;
    if (std::string(c.offered).empty()) {
        EXPECT_TRUE(offers.empty());
        return;
    }
    ASSERT_EQ(offers.size(), 1u);
    EXPECT_EQ(offers[0].first, "t");
    // Compares addresses: the offer must be the very processor that is running in the live
    // instance, not an equal one.
    EXPECT_EQ(offers[0].second, mixer.instanceList.FindLive(c.offered)->executor.GetNodeProcessor("t"));
}

using Succession = MultiPresetMixer::Succession;
// The running preset with the same id comes first under either rule. Failing that, only a switch
// looks further, and takes the newest one that is not muted; so with a and a muted c running, a is
// offered.
INSTANTIATE_TEST_SUITE_P(
    Cases, MixerSuccession,
    ::testing::Values(SuccessionCase{"SameIdIsAlwaysOffered", {"a"}, {}, "a", Succession::SamePreset, "a"},
                      SuccessionCase{"AnotherPresetAddedBesideTakesNothing", {"a"}, {}, "b", Succession::SamePreset, ""},
                      SuccessionCase{"ASwitchOffersTheRunningPreset", {"a"}, {}, "b", Succession::ReplacesLive, "a"},
                      SuccessionCase{"ASwitchOffersTheNewestAudibleOne", {"a", "c"}, {}, "b", Succession::ReplacesLive,
                                     "c"},
                      SuccessionCase{"AMutedOneIsPassedOver", {"a", "c"}, {"c"}, "b", Succession::ReplacesLive, "a"},
                      SuccessionCase{"OnlyMutedOnesOfferNothing", {"a"}, {"a"}, "b", Succession::ReplacesLive, ""},
                      SuccessionCase{"TheSameIdWinsOverTheNewest", {"a", "c"}, {}, "a", Succession::ReplacesLive,
                                     "a"}),
    [](const ::testing::TestParamInfo<SuccessionCase>& info) { return std::string(info.param.name); });

// ---- Controller discipline: message thread locks, audio thread try-locks -------------

TEST_F(MixerTest, ConcurrentControllerChangesAndAudioBlocksStayConsistent) {
    mixer.SetMultiCoreEnabled(true);
    mixer.AddInstance(GainPreset(1.0), "a", "A");
    std::mutex controllerMutex;
    std::atomic<bool> stop{false};
    // Counted on the audio thread and checked after the join, so a failure is reported from the
    // test's own thread.
    std::atomic<int> rendered{0};
    std::atomic<int> allocations{0};
    std::thread audio([&] {
        std::vector<float> in(kBlock, 0.1f), l(kBlock), r(kBlock);
        while (!stop.load()) {
            // The audio thread must not wait for the controller: if the lock is taken, it gives up
            // this block and tries again.
            std::unique_lock<std::mutex> lock(controllerMutex, std::try_to_lock);
            if (!lock.owns_lock()) {
                std::fill(l.begin(), l.end(), 0.0f); // silence while the controller is busy
                std::this_thread::yield();
                continue;
            }
            const ChannelPair input{in.data(), in.data()};
            const OutputChannelPair output{l.data(), r.data()};
            allocations += static_cast<int>(test::CountHeapOperations([&] { mixer.Process(&input, &output, kBlock); }));
            rendered.fetch_add(1);
        }
    });
    for (int round = 0; round < 30; ++round) {
        const std::string id = "p" + std::to_string(round);
        mixer.StageInstance(GainPreset(0.5 + 0.01 * round), id, id); // builds without the mutex
        {
            // Commit, pan and mix gain fall under one lock, so no block can run between them with
            // the new preset at its old settings.
            std::lock_guard<std::mutex> lock(controllerMutex);
            mixer.CommitStagedInstance();
            // The pan runs from -0.5 to 0.4 and the mix gain below from 0 to -3 dB, so the
            // settings keep changing from round to round.
            mixer.SetInstancePan(id, 0.1 * (round % 10) - 0.5);
            mixer.SetMixGainDb(-1.0 * (round % 4));
        }
        mixer.CompleteInstanceHandOvers();
        (void)mixer.GetLatencySamples(); // reader-guard walk beside the audio thread
        (void)mixer.CollectPerformanceStats();
        // The editor's telemetry reads the stage records beside running blocks, unlocked.
        const DiagnosticsSnapshot snapshot = mixer.CollectSignalDiagnostics();
        // The peak is 0 until a block has been recorded. From then on it must be the constant
        // input of 0.1, and a record read half written could show something else.
        if (snapshot.input.peak != 0.0) {
            EXPECT_FLOAT_EQ(snapshot.input.peak, 0.1f);
        }
        mixer.ServiceMessageThread();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Let the last fades finish (bounded wait).
    for (int i = 0; i < 500 && mixer.instanceList.CountFading() > 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // The audio thread is stopped after the wait, not before it, because fades move on only while
    // blocks are rendered.
    stop.store(true);
    // The thread uses this function's locals by reference, so it has to end before they go out of
    // scope.
    audio.join();
    EXPECT_GT(rendered.load(), 0);
    EXPECT_EQ(allocations.load(), 0);
    std::lock_guard<std::mutex> lock(controllerMutex);
    EXPECT_EQ(mixer.GetActivePresetIds(), std::vector<std::string>{"p29"});
    // Thirty switches must not pile up: old instances have to leave the list as their fades end.
    EXPECT_LE(mixer.instanceList.instances.size(), 4u);
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell
