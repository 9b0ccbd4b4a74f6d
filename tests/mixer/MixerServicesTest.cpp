// The mixer's services around the block: diagnostics snapshots, operations by node id
// and by type, deferred rebuilds, analyzer taps, the parallel decision and where
// replaced graphs are freed. Expectations are computed by hand from the gains.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <numbers>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "engine/graph/DefaultChains.h"
#include "effects/catalogue/EffectRegistry.h"
#include "engine/mixer/MultiPresetMixer.h"
#include "tests/mixer/MixerTestSupport.h"
#include "tests/support/AllocationGuard.h"

namespace tonewell {
namespace {
namespace TONEWELL_UNITY_ID {

using test::AllocationGuard;
using test::ChainGraph;
using test::ChainWithGains;
using test::GainPreset;

constexpr float kCentre = 0.70710677f; // centre pan gain, cos(pi/4) as float
constexpr int kBlock = 128;
constexpr double kRate = 48000.0;

PresetDocument ChainPreset(const std::vector<test::TestNode>& nodes) {
    PresetDocument preset;
    preset.graph = ChainGraph(nodes);
    return preset;
}

std::int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

class MixerServicesTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::RegisterMixerTestEffects();
        for (const char* type : {kPickupMatchTypeUuid, kNoiseGateTypeUuid, kTransposeTypeUuid, kGlobalEqTypeUuid,
                                 kDoublerTypeUuid}) {
            ASSERT_FALSE(EffectRegistry::Instance().IsRegistered(type)) << "fixed chain nodes must pass audio here";
        }
        mixer.SetMultiCoreEnabled(false);
        mixer.Prepare(kRate, kBlock);
        mixer.SetGlobalChain(ChainWithGains(1.0, 1.0));
    }

    // One block of constant input (left a, right b) under the allocation guard; returns
    // the last sample of each output channel.
    std::pair<float, float> RenderConstant(float a, float b,
                                           AllocationGuard::Scope scope = AllocationGuard::Scope::ThisThread) {
        std::vector<float> inL(kBlock, a), inR(kBlock, b), outL(kBlock, -99.0f), outR(kBlock, -99.0f);
        const ChannelPair in{inL.data(), inR.data()};
        const OutputChannelPair out{outL.data(), outR.data()};
        {
            AllocationGuard guard(scope);
            mixer.Process(&in, &out, kBlock);
        }
        return {outL.back(), outR.back()};
    }
    // Blocks of constant input until a bypass or un-bypass has faded through (10 ms each
    // way, and an un-bypassed node's input fades in first: 20 ms).
    void RenderThroughBypassFade(float a, float b) {
        for (int i = 0; i < 8; ++i) RenderConstant(a, b);
    }

    // `total` samples of amplitude x sin(2 pi f t) on both channels, in blocks, each
    // under the allocation guard.
    void RenderSine(double hz, double amplitude, int total) {
        std::vector<float> in(kBlock), outL(kBlock), outR(kBlock);
        const double w = 2.0 * std::numbers::pi * hz / kRate;
        for (int start = 0; start < total; start += kBlock) {
            for (int i = 0; i < kBlock; ++i) in[i] = static_cast<float>(amplitude * std::sin(w * (sineTime + i)));
            sineTime += kBlock;
            const ChannelPair input{in.data(), in.data()};
            const OutputChannelPair output{outL.data(), outR.data()};
            AllocationGuard guard;
            mixer.Process(&input, &output, kBlock);
        }
    }

    MultiPresetMixer mixer;
    long long sineTime = 0;
};

// ---- Diagnostics snapshot ---------------------------------------------------------

const NodeDiagnosticsEntry* FindEntry(const DiagnosticsSnapshot& snapshot, const std::string& scope,
                                      const std::string& presetId, const std::string& nodeId) {
    for (const NodeDiagnosticsEntry& entry : snapshot.nodes) {
        if (entry.scope == scope && entry.presetId == presetId && entry.nodeId == nodeId) return &entry;
    }
    return nullptr;
}

// Peak and RMS over two constant channels of one block.
void ExpectStats(const SignalStats& stats, double left, double right, int overCount, const char* what) {
    EXPECT_NEAR(stats.peak, std::max(std::fabs(left), std::fabs(right)), 1e-5 * std::fabs(left) + 1e-7) << what;
    EXPECT_NEAR(stats.rms, std::sqrt((left * left + right * right) / 2.0), 1e-5 * std::fabs(left) + 1e-7) << what;
    EXPECT_EQ(stats.overCount, overCount) << what;
}

// The conditioned stage reads what the presets get: the input itself while nothing
// changes it, the chosen channel once mono routing or a calibration does.
TEST_F(MixerServicesTest, ConditionedInputLevelsFollowRoutingAndCalibration) {
    ASSERT_TRUE(mixer.AddInstance(GainPreset(1.0), "a", "A"));
    struct Step {
        bool mono;
        int channel;
        double calibrationDb;
        double left, right; // the conditioned level per channel for input (0.5, 0.25)
    } const steps[] = {
        {false, 0, 0.0, 0.5, 0.25},
        {true, 1, 0.0, 0.25, 0.25},
        {false, 0, 0.0, 0.5, 0.25},
        {false, 0, -6.0, 0.5 * std::pow(10.0, -0.3), 0.25 * std::pow(10.0, -0.3)},
        {false, 0, 0.0, 0.5, 0.25},
    };
    for (const Step& step : steps) {
        mixer.SetMonoMode(step.mono);
        mixer.SetInputChannel(step.channel);
        mixer.SetInputCalibrationDb(step.calibrationDb);
        RenderConstant(0.5f, 0.25f);
        const DiagnosticsSnapshot snapshot = mixer.CollectSignalDiagnostics();
        const std::string what = std::string(step.mono ? "mono" : "stereo") + " " + std::to_string(step.calibrationDb);
        ExpectStats(snapshot.input, 0.5, 0.25, 0, ("input " + what).c_str());
        ExpectStats(snapshot.conditionedInput, step.left, step.right, 0, ("conditioned " + what).c_str());
    }
}

TEST_F(MixerServicesTest, DiagnosticsSnapshotHoldsTheStageLevelsAndEveryLiveGraphsNodesInOrder) {
    mixer.SetGlobalChain(ChainWithGains(2.0, 0.5));
    mixer.SetInputCalibrationDb(6.0);
    ASSERT_TRUE(mixer.AddInstance(GainPreset(3.0), "a", "A"));
    ASSERT_TRUE(mixer.AddInstance(GainPreset(0.5), "b", "B"));
    RenderConstant(0.5f, 0.25f);
    RenderConstant(0.5f, 0.25f);

    const double cal = static_cast<float>(std::pow(10.0, 6.0 / 20.0));
    const double pre = 2.0 * cal; // per unit of input, after calibration and the pre gain
    const double outL = kCentre * 0.5 * (0.5 * pre * 3.0 + 0.5 * pre * 0.5);
    const double outR = kCentre * 0.5 * (0.25 * pre * 3.0 + 0.25 * pre * 0.5);

    const DiagnosticsSnapshot snapshot = mixer.CollectSignalDiagnostics();
    ExpectStats(snapshot.input, 0.5, 0.25, 0, "input");
    ExpectStats(snapshot.conditionedInput, 0.5 * cal, 0.25 * cal, 0, "conditioned");
    ExpectStats(snapshot.output, outL, outR, 2 * kBlock, "output"); // 2.47 and 1.23

    const std::size_t preCount = mixer.globalChain.preExecutor->CollectNodeDiagnostics().size();
    const std::size_t postCount = mixer.globalChain.postExecutor->CollectNodeDiagnostics().size();
    const std::size_t aCount = mixer.instanceList.FindLive("a")->executor.CollectNodeDiagnostics().size();
    ASSERT_EQ(snapshot.nodes.size(), preCount + 2 * aCount + postCount);
    // Graph order: pre-chain, instances in list order, post-chain.
    std::vector<std::string> order;
    for (const NodeDiagnosticsEntry& entry : snapshot.nodes) {
        const std::string graph = entry.scope + ":" + entry.presetId;
        if (order.empty() || order.back() != graph) order.push_back(graph);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"pre:", "preset:a", "preset:b", "post:"}));

    const NodeDiagnosticsEntry* preGain = FindEntry(snapshot, "pre", "", "pre_gain");
    const NodeDiagnosticsEntry* aGain = FindEntry(snapshot, "preset", "a", "g");
    const NodeDiagnosticsEntry* bGain = FindEntry(snapshot, "preset", "b", "g");
    const NodeDiagnosticsEntry* postGain = FindEntry(snapshot, "post", "", "post_gain");
    ASSERT_TRUE(preGain && aGain && bGain && postGain);
    ExpectStats(preGain->stats, 0.5 * pre, 0.25 * pre, kBlock, "pre_gain"); // left 1.995
    ExpectStats(aGain->stats, 0.5 * pre * 3.0, 0.25 * pre * 3.0, 2 * kBlock, "a/g");
    ExpectStats(bGain->stats, 0.5 * pre * 0.5, 0.25 * pre * 0.5, 0, "b/g");
    ExpectStats(postGain->stats, outL, outR, 2 * kBlock, "post_gain");
    EXPECT_EQ(aGain->nodeType, test::kMixerGainType);
    EXPECT_EQ(aGain->channels, 2);
    EXPECT_FALSE(aGain->analysis.has_value());

    // Instances fading out after a switch are no longer part of the roster.
    mixer.StageInstance(GainPreset(1.0), "c", "C");
    mixer.CommitStagedInstance();
    const DiagnosticsSnapshot after = mixer.CollectSignalDiagnostics();
    for (const NodeDiagnosticsEntry& entry : after.nodes) {
        if (entry.scope == "preset") {
            EXPECT_EQ(entry.presetId, "c");
        }
    }
    EXPECT_NE(FindEntry(after, "preset", "c", "g"), nullptr);
}

TEST(MixerDiagnosticsEntry, CopiesTheNodeRecordUnderItsScope) {
    NodeDiagnosticsRecord record;
    record.nodeId = "an";
    record.nodeType = "analyzer";
    record.stats = SignalStats{0.75, 0.5, 3};
    record.channels = 1;
    NodeAnalysis analysis;
    analysis.levelDbu = -4.5;
    analysis.integratedLufs = OptionalFigure{-18.25, true};
    analysis.spectrum.assign(64, -40.0f);
    analysis.timestampMs = 123456789;
    record.analysis = analysis;
    const NodeDiagnosticsEntry entry(record, "preset", "p1");
    EXPECT_EQ(entry.scope, "preset");
    EXPECT_EQ(entry.presetId, "p1");
    EXPECT_EQ(entry.nodeId, "an");
    EXPECT_EQ(entry.nodeType, "analyzer");
    EXPECT_EQ(entry.stats.peak, 0.75);
    EXPECT_EQ(entry.stats.rms, 0.5);
    EXPECT_EQ(entry.stats.overCount, 3);
    EXPECT_EQ(entry.channels, 1);
    ASSERT_TRUE(entry.analysis.has_value());
    EXPECT_EQ(entry.analysis->levelDbu, -4.5);
    EXPECT_TRUE(entry.analysis->integratedLufs.present);
    EXPECT_EQ(entry.analysis->integratedLufs.value, -18.25);
    EXPECT_EQ(entry.analysis->spectrum, std::vector<float>(64, -40.0f));
    EXPECT_EQ(entry.analysis->timestampMs, 123456789);
    record.analysis.reset();
    EXPECT_FALSE(NodeDiagnosticsEntry(record, "pre", "").analysis.has_value());
}

// ---- Operations by type -----------------------------------------------------------

TEST_F(MixerServicesTest, EnableByTypeResolvesAliasesOnlyInItsResolvingForm) {
    ASSERT_TRUE(mixer.AddInstance(GainPreset(0.5, 0, test::kMixerAliasKey), "a", "A"));
    EXPECT_NEAR(RenderConstant(0.4f, 0.4f).first, 0.4f * 0.5f * kCentre, 1e-6);

    EXPECT_FALSE(mixer.SetEnabledForType(test::kMixerAliasId, false)); // exact match only
    EXPECT_NEAR(RenderConstant(0.4f, 0.4f).first, 0.4f * 0.5f * kCentre, 1e-6);

    EXPECT_TRUE(mixer.SetEnabledForType(test::kMixerAliasId, false, true));
    RenderThroughBypassFade(0.4f, 0.4f);
    EXPECT_NEAR(RenderConstant(0.4f, 0.4f).first, 0.4f * kCentre, 1e-6); // bypassed: passes

    EXPECT_FALSE(mixer.SetEnabledForType("test_mixer_unknown_alias", true, true));
    EXPECT_TRUE(mixer.SetEnabledForType(test::kMixerAliasKey, true, true)); // a key resolves to itself
    RenderThroughBypassFade(0.4f, 0.4f);
    EXPECT_NEAR(RenderConstant(0.4f, 0.4f).first, 0.4f * 0.5f * kCentre, 1e-6);
}

TEST_F(MixerServicesTest, TypeConfigReachesEveryGraphAndLaterInstancesWhileApplyDoesNotStore) {
    ASSERT_TRUE(mixer.AddInstance(GainPreset(1.0), "a", "A"));
    mixer.SetTypeConfig(test::kMixerGainType, "scale", "2");
    EXPECT_EQ(mixer.typeConfigDefaults[test::kMixerGainType]["scale"], "2");
    // Pre gain, instance gain and post gain each doubled.
    EXPECT_NEAR(RenderConstant(0.1f, 0.1f).first, 0.1f * 8.0f * kCentre, 1e-6);

    ASSERT_TRUE(mixer.AddInstance(GainPreset(1.0), "b", "B")); // built with the stored option
    EXPECT_NEAR(RenderConstant(0.1f, 0.1f).first, 0.1f * 2.0f * (2.0f + 2.0f) * 2.0f * kCentre, 1e-6);

    mixer.ApplyConfigForType(test::kMixerGainType, "scale", "1");
    EXPECT_NEAR(RenderConstant(0.1f, 0.1f).first, 0.1f * 2.0f * kCentre, 1e-6);
    EXPECT_EQ(mixer.typeConfigDefaults[test::kMixerGainType]["scale"], "2");
    ASSERT_TRUE(mixer.AddInstance(GainPreset(1.0), "c", "C")); // still gets the stored "2"
    EXPECT_NEAR(RenderConstant(0.1f, 0.1f).first, 0.1f * (1.0f + 1.0f + 2.0f) * kCentre, 1e-6);
}

// ---- Operations by node id --------------------------------------------------------

TEST_F(MixerServicesTest, NodeOperationsReachTheNamedNodeOfTheLiveInstance) {
    ASSERT_TRUE(mixer.AddInstance(ChainPreset({{"x", test::kMixerGainType, 2.0}, {"y", test::kMixerGainType, 3.0}}),
                                  "a", "A"));
    EXPECT_NEAR(RenderConstant(0.1f, 0.1f).first, 0.1f * 6.0f * kCentre, 1e-6);

    EXPECT_TRUE(mixer.SetInstanceNodeParameter("a", "y", "gain", 0.5));
    EXPECT_NEAR(RenderConstant(0.1f, 0.1f).first, 0.1f * 1.0f * kCentre, 1e-6);

    EXPECT_TRUE(mixer.SetInstanceNodeEnabled("a", "x", false));
    RenderThroughBypassFade(0.1f, 0.1f);
    EXPECT_NEAR(RenderConstant(0.1f, 0.1f).first, 0.1f * 0.5f * kCentre, 1e-6);

    EXPECT_TRUE(mixer.SetInstanceNodeConfig("a", "y", "scale", "4"));
    EXPECT_NEAR(RenderConstant(0.1f, 0.1f).first, 0.1f * 2.0f * kCentre, 1e-6);
    EXPECT_EQ(mixer.GetInstanceNodeConfig("a", "y", "scale"), std::to_string(4.0));

    SignalGraphExecutor& executor = mixer.instanceList.FindLive("a")->executor;
    EffectProcessor* y = mixer.FindInstanceNodeProcessor("a", "y");
    ASSERT_NE(y, nullptr);
    EXPECT_EQ(y, executor.GetNodeProcessor("y"));
    // Stored for the next build only: the running processor keeps its option.
    EXPECT_EQ(mixer.StoreInstanceNodeConfig("a", "y", "scale", "8"), y);
    EXPECT_NEAR(RenderConstant(0.1f, 0.1f).first, 0.1f * 2.0f * kCentre, 1e-6);
    EXPECT_EQ(executor.FindNodeDefinition("y")->config.at("scale"), "8");

    EXPECT_EQ(mixer.FindPreChainNodeProcessor("pre_gain"), mixer.globalChain.preExecutor->GetNodeProcessor("pre_gain"));
    EXPECT_NE(mixer.FindPreChainNodeProcessor("pre_gain"), nullptr);
    const std::vector<std::string> types = mixer.GetInstanceNodeTypes("a");
    EXPECT_EQ(std::count(types.begin(), types.end(), std::string(test::kMixerGainType)), 2);
}

struct MissingNodeCase {
    const char* name;
    const char* presetId;
    const char* nodeId;
};
void PrintTo(const MissingNodeCase& c, std::ostream* os) { *os << c.name; }


class MixerMissingNodeTest : public MixerServicesTest, public ::testing::WithParamInterface<MissingNodeCase> {};

TEST_P(MixerMissingNodeTest, OperationsOnAMissingTargetDoNothingAndSayNo) {
    ASSERT_TRUE(mixer.AddInstance(GainPreset(3.0), "a", "A"));
    const MissingNodeCase& c = GetParam();
    EXPECT_FALSE(mixer.SetInstanceNodeEnabled(c.presetId, c.nodeId, false));
    EXPECT_FALSE(mixer.SetInstanceNodeParameter(c.presetId, c.nodeId, "gain", 0.0));
    EXPECT_FALSE(mixer.SetInstanceNodeConfig(c.presetId, c.nodeId, "scale", "0"));
    EXPECT_EQ(mixer.StoreInstanceNodeConfig(c.presetId, c.nodeId, "scale", "0"), nullptr);
    EXPECT_EQ(mixer.GetInstanceNodeConfig(c.presetId, c.nodeId, "scale"), "");
    EXPECT_EQ(mixer.FindInstanceNodeProcessor(c.presetId, c.nodeId), nullptr);
    EXPECT_FALSE(mixer.LoadInstanceNodeResource(c.presetId, c.nodeId, NodeResource{}));
    // The live instance is as built.
    PresetInstance* a = mixer.instanceList.FindLive("a");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->executor.GetNodeProcessor("g")->GetParameter("gain"), 3.0);
    EXPECT_TRUE(a->executor.FindNodeDefinition("g")->enabled);
}

INSTANTIATE_TEST_SUITE_P(Targets, MixerMissingNodeTest,
                         ::testing::Values(MissingNodeCase{"UnknownPreset", "zz", "g"},
                                           MissingNodeCase{"UnknownNode", "a", "nope"},
                                           MissingNodeCase{"EmptyIds", "", ""}),
                         [](const auto& info) { return info.param.name; });

TEST_F(MixerServicesTest, InstanceReplacedBySwapIsNoLongerAddressedByItsOldExecutor) {
    ASSERT_TRUE(mixer.AddInstance(GainPreset(1.0), "a", "A"));
    SignalGraphExecutor* before = &mixer.instanceList.FindLive("a")->executor;
    ASSERT_TRUE(mixer.ReplaceInstance(GainPreset(2.0), "a", "A"));
    SignalGraphExecutor* after = &mixer.instanceList.FindLive("a")->executor;
    ASSERT_NE(before, after);
    EXPECT_TRUE(mixer.SetInstanceNodeParameter("a", "g", "gain", 0.25));
    EXPECT_EQ(after->GetNodeProcessor("g")->GetParameter("gain"), 0.25);
    EXPECT_EQ(before->GetNodeProcessor("g")->GetParameter("gain"), 1.0); // fading out untouched
}

// ---- Deferred rebuilds ------------------------------------------------------------

TEST_F(MixerServicesTest, RebuildsRunOffTheMutexAndCommitOnlyWhereTheExecutorIsStillThere) {
    ASSERT_TRUE(mixer.AddInstance(GainPreset(1.0), "a", "A"));
    ASSERT_TRUE(mixer.AddInstance(GainPreset(1.0), "b", "B"));
    ASSERT_TRUE(mixer.SetInstanceNodeParameter("a", "g", "rebuildGain", 3.0));
    ASSERT_TRUE(mixer.SetInstanceNodeParameter("b", "g", "rebuildGain", 5.0));
    mixer.FindPreChainNodeProcessor("pre_gain")->SetParameter("rebuildGain", 2.0);
    mixer.globalChain.postExecutor->GetNodeProcessor("post_gain")->SetParameter("rebuildGain", 0.5);

    SignalGraphExecutor* a = &mixer.instanceList.FindLive("a")->executor;
    SignalGraphExecutor* b = &mixer.instanceList.FindLive("b")->executor;
    MultiPresetMixer::RebuildBatch batch;
    mixer.CollectGraphRebuilds(batch);
    ASSERT_EQ(batch.size(), 4u);
    EXPECT_EQ(batch[0].first, a);
    EXPECT_EQ(batch[1].first, b);
    EXPECT_EQ(batch[2].first, mixer.globalChain.preExecutor.get());
    EXPECT_EQ(batch[3].first, mixer.globalChain.postExecutor.get());

    std::thread worker([&batch] {
        for (auto& [executor, job] : batch) job->Run();
    });
    worker.join();
    // Built but not installed: the blocks still hear the old state.
    EXPECT_NEAR(RenderConstant(0.1f, 0.1f).first, 0.1f * 2.0f * kCentre, 1e-6);

    mixer.RemoveInstance("b"); // its job must be skipped, its executor never touched
    mixer.CommitGraphRebuilds(batch);
    EXPECT_NEAR(RenderConstant(0.1f, 0.1f).first, 0.1f * 2.0f * 3.0f * 0.5f * kCentre, 1e-6);
    for (auto& [executor, job] : batch) {
        ASSERT_EQ(job->entries.size(), 1u);
        auto* gainJob = dynamic_cast<test::GainRebuildJob*>(job->entries[0].job.get());
        ASSERT_NE(gainJob, nullptr);
        EXPECT_NE(gainJob->ranOn, std::this_thread::get_id());
    }

    MultiPresetMixer::RebuildBatch again;
    mixer.CollectGraphRebuilds(again);
    EXPECT_TRUE(again.empty()); // nothing left pending
}

// ---- Analyzer taps ----------------------------------------------------------------

TEST_F(MixerServicesTest, LoudnessTapsOnNodesAndTheOutputReadTheHandComputedLoudness) {
    mixer.SetGlobalChain(ChainWithGains(2.0, 1.0));
    ASSERT_TRUE(mixer.AddInstance(GainPreset(0.5), "a", "A"));
    LoudnessReading pre, node, out;
    // The first reads point the taps (and start the output analyzer).
    ASSERT_TRUE(mixer.ReadNodeTap("pre", "", "pre_gain", pre));
    ASSERT_TRUE(mixer.ReadNodeTap("preset", "a", "g", node));
    ASSERT_TRUE(mixer.ReadOutputAnalyzer(out));
    LoudnessTap* analyzer = mixer.activeOutputAnalyzer.load();
    ASSERT_NE(analyzer, nullptr);

    // A 1 kHz sine at -23 dBFS on both channels reads -23 LUFS (BS.1770).
    const double amplitude = std::pow(10.0, -23.0 / 20.0);
    RenderSine(1000.0, amplitude, 24000);
    ASSERT_TRUE(mixer.ReadNodeTap("pre", "", "pre_gain", pre));
    ASSERT_TRUE(mixer.ReadNodeTap("preset", "a", "g", node));
    ASSERT_TRUE(mixer.ReadOutputAnalyzer(out));
    EXPECT_EQ(mixer.activeOutputAnalyzer.load(), analyzer);
    ASSERT_TRUE(pre.momentary.valid && node.momentary.valid && out.momentary.valid);
    EXPECT_NEAR(pre.momentary.value, -23.0 + 20.0 * std::log10(2.0), 0.1);  // pre gain x2
    EXPECT_NEAR(node.momentary.value, -23.0, 0.1);                          // x2 then x0.5
    EXPECT_NEAR(out.momentary.value, -23.0 + 20.0 * std::log10(kCentre), 0.1); // centre pan

    // Missing targets read nothing.
    LoudnessReading unused;
    EXPECT_FALSE(mixer.ReadNodeTap("preset", "zz", "g", unused));
    EXPECT_FALSE(mixer.ReadNodeTap("preset", "a", "nope", unused));
    EXPECT_FALSE(mixer.ReadNodeTap("global", "", "pre_gain", unused));

    mixer.ClearLoudnessNodeTaps();
    EXPECT_FALSE(mixer.globalChain.preExecutor->ReadTap(unused, NowNs()));
    EXPECT_FALSE(mixer.instanceList.FindLive("a")->executor.ReadTap(unused, NowNs()));

    // Stopped: nothing is pushed; the next read restarts the same analyzer.
    mixer.StopOutputAnalyzer();
    EXPECT_EQ(mixer.activeOutputAnalyzer.load(), nullptr);
    RenderSine(1000.0, 0.9, 24000);
    ASSERT_TRUE(mixer.ReadOutputAnalyzer(out));
    EXPECT_EQ(mixer.activeOutputAnalyzer.load(), analyzer);
    EXPECT_LT(out.seconds, 0.3);
    EXPECT_FALSE(out.momentary.valid);
}

TEST_F(MixerServicesTest, SpectrumTapOnANodePeaksInTheBandOfTheSine) {
    ASSERT_TRUE(mixer.AddInstance(ChainPreset({{"x", test::kMixerGainType, 1.0}, {"y", test::kMixerGainType, 0.0}}),
                                  "a", "A"));
    std::array<float, SpectrumTap::kBandCount> bands{};
    ASSERT_TRUE(mixer.ReadNodeTap("preset", "a", "y", bands)); // y's input is x's output
    RenderSine(1000.0, 0.5, 24000);
    ASSERT_TRUE(mixer.ReadNodeTap("preset", "a", "y", bands));
    const int loudest = static_cast<int>(std::max_element(bands.begin(), bands.end()) - bands.begin());
    // Band h is centred on 20 x 1000^(h/127) Hz: 1 kHz falls at h = 71.96.
    const int expected = static_cast<int>(std::lround(127.0 * std::log(1000.0 / 20.0) / std::log(1000.0)));
    EXPECT_NEAR(loudest, expected, 1);

    // The display eases toward its levels in real time; a read one second on (after
    // fresh audio) shows them settled. A Hann-windowed sine of amplitude 0.5 peaks at
    // 20 log10(0.5) = -6.02 dB, less at most 1.42 dB of scalloping between bins; no
    // tilt at 1 kHz. Three octaves below, only the floor.
    RenderSine(1000.0, 0.5, kBlock);
    SignalGraphExecutor& executor = mixer.instanceList.FindLive("a")->executor;
    ASSERT_TRUE(executor.ReadTap(bands, NowNs() + 1'000'000'000));
    EXPECT_LE(bands[expected], -6.0f);
    EXPECT_GE(bands[expected], -6.03f - 1.45f);
    const int lowBand = static_cast<int>(std::lround(127.0 * std::log(125.0 / 20.0) / std::log(1000.0)));
    EXPECT_LT(bands[lowBand], -80.0f);

    std::array<float, SpectrumTap::kBandCount> unused{};
    EXPECT_FALSE(mixer.ReadNodeTap("preset", "a", "nope", unused));
    mixer.ClearSpectrumNodeTaps();
    EXPECT_FALSE(mixer.instanceList.FindLive("a")->executor.ReadTap(unused, NowNs()));
}

// ---- The parallel decision --------------------------------------------------------

struct ParallelCase {
    const char* name;
    int instances;
    int weight;
    bool muteOneAndWaitOutItsTail;
    bool multiCore;
    bool parallel;
};
void PrintTo(const ParallelCase& c, std::ostream* os) { *os << c.name; }


class MixerParallelRuleTest : public MixerServicesTest, public ::testing::WithParamInterface<ParallelCase> {};

TEST_P(MixerParallelRuleTest, InstancesRunInParallelOnlyWhenTheyPay) {
    const ParallelCase& c = GetParam();
    mixer.SetMultiCoreEnabled(c.multiCore);
    if (c.multiCore && mixer.workerPool.WorkerCount() == 0) GTEST_SKIP() << "one processor: no workers";
    for (int i = 0; i < c.instances; ++i) {
        const std::string id = "p" + std::to_string(i);
        ASSERT_TRUE(mixer.AddInstance(GainPreset(0.1 * (i + 1)), id, id));
        mixer.instanceList.FindLive(id)->weight = c.weight;
        // Unmeasured graphs: the weights decide.
        mixer.instanceList.FindLive(id)->executor.measureNodeCosts = false;
    }
    if (c.muteOneAndWaitOutItsTail) {
        mixer.SetInstanceMute("p0", true);
        // 1024 samples of fade, then two seconds of unheard tail.
        for (int done = 0; done < 1024 + 2 * static_cast<int>(kRate) + kBlock; done += kBlock) {
            RenderConstant(0.2f, 0.2f, AllocationGuard::Scope::AllThreads);
        }
    }
    // Expected by hand: sum of the audible instances' gains at centre pan.
    float gains = 0.0f;
    for (int i = c.muteOneAndWaitOutItsTail ? 1 : 0; i < c.instances; ++i) gains += 0.1f * (i + 1);
    const auto [l, r] = RenderConstant(0.2f, 0.2f, AllocationGuard::Scope::AllThreads);
    EXPECT_NEAR(l, 0.2f * gains * kCentre, 1e-6);
    EXPECT_NEAR(r, 0.2f * gains * kCentre, 1e-6);
    for (const auto& instance : mixer.instanceList.instances) {
        EXPECT_EQ(instance->executor.parallelLevelsAllowed, !c.parallel) << instance->presetId;
    }
}

// Weighted load = 128 x the sum of the weights; 9000 is the threshold for two.
INSTANTIATE_TEST_SUITE_P(Rule, MixerParallelRuleTest,
                         ::testing::Values(ParallelCase{"OneInstance", 1, 100, false, true, false},
                                           ParallelCase{"TwoLight", 2, 1, false, true, false},
                                           ParallelCase{"TwoJustBelowTheLoad", 2, 35, false, true, false},
                                           ParallelCase{"TwoAtTheLoad", 2, 36, false, true, true},
                                           ParallelCase{"ThreeLight", 3, 1, false, true, true},
                                           ParallelCase{"ThreeWithOneSilencedPastItsTail", 3, 1, true, true, false},
                                           ParallelCase{"ThreeWithMultiCoreOff", 3, 1, false, false, false}),
                         [](const auto& info) { return info.param.name; });

// Measured block times, set by hand, decide over the weights: two graphs of 4 ms each
// split (weights alone keep two light graphs serial), three graphs of half a microsecond
// stay serial (weights alone split any three), since fork and join would cost more.
struct MeasuredCase {
    const char* name;
    int instances;
    float costUs;
    bool parallel;
};
void PrintTo(const MeasuredCase& c, std::ostream* os) { *os << c.name; }

class MixerMeasuredSplitTest : public MixerServicesTest, public ::testing::WithParamInterface<MeasuredCase> {};

TEST_P(MixerMeasuredSplitTest, MeasuredGraphTimesDecideTheSplit) {
    const MeasuredCase& c = GetParam();
    mixer.SetMultiCoreEnabled(true);
    if (mixer.workerPool.WorkerCount() == 0) GTEST_SKIP() << "one processor: no workers";
    for (int i = 0; i < c.instances; ++i) {
        const std::string id = "p" + std::to_string(i);
        ASSERT_TRUE(mixer.AddInstance(GainPreset(0.1 * (i + 1)), id, id));
        auto& executor = mixer.instanceList.FindLive(id)->executor;
        executor.measureNodeCosts = false;
        executor.measuredCostUs = c.costUs;
    }
    float gains = 0.0f;
    for (int i = 0; i < c.instances; ++i) gains += 0.1f * (i + 1);
    const std::uint64_t splitsBefore = mixer.presetSplitBlocks.load();
    const auto [l, r] = RenderConstant(0.2f, 0.2f, AllocationGuard::Scope::AllThreads);
    EXPECT_NEAR(l, 0.2f * gains * kCentre, 1e-6);
    EXPECT_NEAR(r, 0.2f * gains * kCentre, 1e-6);
    for (const auto& instance : mixer.instanceList.instances) {
        EXPECT_EQ(instance->executor.parallelLevelsAllowed, !c.parallel) << instance->presetId;
    }
    EXPECT_EQ(mixer.presetSplitBlocks.load() - splitsBefore, c.parallel ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Costs, MixerMeasuredSplitTest,
                         ::testing::Values(MeasuredCase{"TwoHeavy", 2, 4000.0f, true},
                                           MeasuredCase{"ThreeLight", 3, 0.5f, false},
                                           MeasuredCase{"OneHeavy", 1, 400.0f, false}),
                         [](const auto& info) { return info.param.name; });

// Blocks held serial after splits that saved nothing are counted as held by the pool;
// presets too light to split are never held.
TEST_F(MixerServicesTest, HeldSplitsAreCountedAndLightPresetsNeverHeld) {
    mixer.SetMultiCoreEnabled(true);
    if (mixer.workerPool.WorkerCount() == 0) GTEST_SKIP() << "one processor: no workers";
    for (int i = 0; i < 2; ++i) {
        const std::string id = "p" + std::to_string(i);
        ASSERT_TRUE(mixer.AddInstance(GainPreset(0.1 * (i + 1)), id, id));
        auto& executor = mixer.instanceList.FindLive(id)->executor;
        executor.measureNodeCosts = false;
        executor.measuredCostUs = 4000.0f; // heavy enough to split
    }
    mixer.splitBackoff.Judge(true); // a split just saved nothing: hold for a few blocks
    const std::uint64_t splitsBefore = mixer.presetSplitBlocks.load();
    for (int block = 0; block < 2; ++block) {
        RenderConstant(0.2f, 0.2f, AllocationGuard::Scope::AllThreads);
        std::this_thread::sleep_for(std::chrono::milliseconds(1)); // apart as blocks are
    }
    ASSERT_EQ(mixer.presetSplitBlocks.load(), splitsBefore) << "the hold did not keep the blocks serial";
    EXPECT_EQ(mixer.workerPool.HeldBatches(), 2u);

    MultiPresetMixer light;
    light.SetMultiCoreEnabled(true);
    light.Prepare(kRate, kBlock);
    ASSERT_GT(light.workerPool.WorkerCount(), 0);
    for (int i = 0; i < 2; ++i) {
        const std::string id = "q" + std::to_string(i);
        ASSERT_TRUE(light.AddInstance(GainPreset(0.5), id, id));
        auto& executor = light.instanceList.FindLive(id)->executor;
        executor.measureNodeCosts = false;
        executor.measuredCostUs = 0.5f; // never worth a split
    }
    light.splitBackoff.Judge(true);
    std::vector<float> in(kBlock, 0.2f), outL(kBlock), outR(kBlock);
    const ChannelPair input{in.data(), in.data()};
    const OutputChannelPair output{outL.data(), outR.data()};
    for (int block = 0; block < 2; ++block) {
        light.Process(&input, &output, kBlock);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(light.workerPool.HeldBatches(), 0u);
}

// A gain node that takes two milliseconds per block: far longer than the figures the
// test gives its graph, so a split of two such presets never finishes within them.
class SlowGainEffect : public EffectProcessor {
public:
    void Prepare(double, int) override {}
    void Reset() override {}
    void Process(const float* const* in, float* const* out, int n) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        for (int c = 0; c < 2; ++c) {
            if (in[c] == nullptr || out[c] == nullptr) continue;
            for (int i = 0; i < n; ++i) out[c][i] = 0.5f * in[c][i];
        }
    }
    void SetParameter(const std::string&, double) override {}
    void SetConfig(const std::string&, const std::string&) override {}
    double GetParameter(const std::string&) const override { return 0.0; }
    std::string GetTypeId() const override { return "mixer_test_slow"; }
    std::string GetGroup() const override { return "test"; }
};

// A split that took as long as the presets' figures add up is not tried again for the
// next few blocks, longer when it happens again. The first split after serial blocks is not judged: its workers were
// asleep, and their wake-up alone would keep the presets serial after every back-off
// on a machine where it outlasts one block's work; the split in the block after it is.
TEST_F(MixerServicesTest, ASplitThatSavedNothingWithTheWorkersAwakeBacksOff) {
    static const bool registered = [] {
        EffectTypeDescriptor d;
        d.uuid = "mixer_test_slow";
        d.name = "mixer_test_slow";
        d.category = "utility";
        EffectRegistry::Instance().Register("mixer_test_slow", d, [] { return std::make_unique<SlowGainEffect>(); });
        return true;
    }();
    (void)registered;
    mixer.SetMultiCoreEnabled(true);
    if (mixer.workerPool.WorkerCount() == 0) GTEST_SKIP() << "one processor: no workers";
    for (const char* id : {"a", "b"}) {
        ASSERT_TRUE(mixer.AddInstance(ChainPreset({{"s", "mixer_test_slow"}}), id, id));
        auto& executor = mixer.instanceList.FindLive(id)->executor;
        executor.measureNodeCosts = false;
        executor.measuredCostUs = 100.0f; // pays on paper: 105 us against 200 us
    }
    ASSERT_TRUE(SignalGraphExecutor::SplitPays(200.0, 100.0, 2, mixer.workerPool.WorkerCount()));
    const std::uint64_t before = mixer.presetSplitBlocks.load();
    for (int block = 0; block < 8; ++block) {
        const auto [l, r] = RenderConstant(0.2f, 0.2f, AllocationGuard::Scope::AllThreads);
        ASSERT_NEAR(l, 0.2f * 1.0f * kCentre, 1e-6) << "block " << block;
        ASSERT_NEAR(r, 0.2f * 1.0f * kCentre, 1e-6) << "block " << block;
    }
    // Blocks 0 and 1 split (1 judged: hold 4), 2-4 serial, 5 splits unjudged, 6 judged
    // again (hold 8), 7 serial.
    EXPECT_EQ(mixer.presetSplitBlocks.load() - before, 4u)
        << "the unjudged first split, the judged second one, a short hold, then the same again";
    EXPECT_EQ(mixer.splitBackoff.BlocksLeft(), 2 * SplitBackoff::kShortestBlocks - 1)
        << "a second poor split in a row holds twice as long";

    // A split that pays brings the hold back to the shortest.
    for (const char* id : {"a", "b"}) mixer.instanceList.FindLive(id)->executor.measuredCostUs = 1e6f;
    for (int block = 8; block < 16; ++block) RenderConstant(0.2f, 0.2f, AllocationGuard::Scope::AllThreads);
    EXPECT_EQ(mixer.presetSplitBlocks.load() - before, 6u) << "blocks 14 and 15 split; 15 was judged and paid";
    for (const char* id : {"a", "b"}) mixer.instanceList.FindLive(id)->executor.measuredCostUs = 100.0f;
    RenderConstant(0.2f, 0.2f, AllocationGuard::Scope::AllThreads);
    EXPECT_EQ(mixer.presetSplitBlocks.load() - before, 7u);
    EXPECT_EQ(mixer.splitBackoff.BlocksLeft(), SplitBackoff::kShortestBlocks);
}

// A unity node whose every instance leaves a prepare notice of its own.
class NoticeEffect : public test::ScaleDelayEffect {
public:
    NoticeEffect() : ScaleDelayEffect("mixer_test_notice"), serial(++Made()) {}
    static int& Made() {
        static int made = 0;
        return made;
    }
    std::string PrepareNotice() const override { return "notice " + std::to_string(serial); }

private:
    int serial;
};

// With no editor to take them, the notices of presets built one after another are kept
// newest sixteen at most, oldest first, and taking them empties the store.
TEST_F(MixerServicesTest, PrepareNoticesNobodyTakesAreKeptNewestSixteen) {
    static const bool registered = [] {
        EffectTypeDescriptor d;
        d.uuid = "mixer_test_notice";
        d.name = "mixer_test_notice";
        d.category = "utility";
        EffectRegistry::Instance().Register("mixer_test_notice", d, [] { return std::make_unique<NoticeEffect>(); });
        return true;
    }();
    (void)registered;
    mixer.TakePrepareNotices();
    const int first = NoticeEffect::Made() + 1;
    for (int i = 0; i < 20; ++i) {
        const std::string id = "n" + std::to_string(i);
        ASSERT_TRUE(mixer.AddInstance(ChainPreset({{"x", "mixer_test_notice"}}), id, id));
    }
    ASSERT_EQ(NoticeEffect::Made() - first + 1, 20) << "one node a preset";
    const std::vector<std::string> kept = mixer.TakePrepareNotices();
    ASSERT_EQ(kept.size(), 16u);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(kept[i], "notice " + std::to_string(first + 4 + i));
    EXPECT_TRUE(mixer.TakePrepareNotices().empty());
}

// ---- Where replaced graphs are freed ----------------------------------------------

struct RetireCase {
    const char* name;
    int effectsFreed;
    std::function<void(MultiPresetMixer&)> replace;
};
void PrintTo(const RetireCase& c, std::ostream* os) { *os << c.name; }


class MixerRetireTest : public MixerServicesTest, public ::testing::WithParamInterface<RetireCase> {};

TEST_P(MixerRetireTest, ReplacedGraphsAreFreedOnTheRetireThreadNeverInTheBlock) {
    const RetireCase& c = GetParam();
    ASSERT_TRUE(mixer.AddInstance(GainPreset(1.0), "a", "A"));
    RenderConstant(0.1f, 0.1f);
    test::DestructionLog::ForbiddenThread().store(std::this_thread::get_id()); // the audio thread here
    const int forbiddenBefore = test::DestructionLog::ForbiddenCount().load();
    const int before = test::DestructionLog::Count().load();
    c.replace(mixer);
    // Blocks (under the guard) carry the fades through and hand the faded-out instance
    // to the retire queue.
    for (int done = 0; done < 4096; done += kBlock) RenderConstant(0.1f, 0.1f);
    EXPECT_EQ(mixer.instanceList.instances.size(), 1u);
    for (int i = 0; i < 400 && test::DestructionLog::Count().load() < before + c.effectsFreed; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    test::DestructionLog::ForbiddenThread().store(std::thread::id{});
    EXPECT_EQ(test::DestructionLog::Count().load(), before + c.effectsFreed);
    EXPECT_EQ(test::DestructionLog::ForbiddenCount().load(), forbiddenBefore);
}

INSTANTIATE_TEST_SUITE_P(
    Ways, MixerRetireTest,
    ::testing::Values(RetireCase{"SwitchWithFades", 1,
                                 [](MultiPresetMixer& m) {
                                     m.StageInstance(GainPreset(2.0), "b", "B");
                                     m.CommitStagedInstance();
                                 }},
                      RetireCase{"ReplaceInPlace", 1,
                                 [](MultiPresetMixer& m) { ASSERT_TRUE(m.ReplaceInstance(GainPreset(2.0), "a", "A")); }},
                      RetireCase{"RemoveAndAddAnother", 1,
                                 [](MultiPresetMixer& m) {
                                     m.RemoveInstance("a");
                                     m.AddInstance(GainPreset(2.0), "b", "B");
                                 }},
                      // Old pre- and post-chain executors, each with one gain node.
                      RetireCase{"GlobalChainCommit", 2,
                                 [](MultiPresetMixer& m) {
                                     ASSERT_TRUE(m.StageGlobalChain(ChainWithGains(3.0, 3.0)));
                                     m.CommitGlobalChain();
                                 }}),
    [](const auto& info) { return info.param.name; });

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell
