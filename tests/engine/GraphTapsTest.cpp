// Node watches, per-node diagnostics and performance figures, checked against the taps
// and measurements used directly on the signals the nodes see.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "effects/fx/InputAnalyzerEffect.h"
#include "engine/SignalGraphExecutor.h"
#include "tests/engine/GraphTestSupport.h"
#include "tests/engine/TestEffects.h"
#include "tests/support/AllocationGuard.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

// Registry key and descriptor uuid for the analyzer type that the GraphDiagnostics test registers
// itself, as RegisterTestEffects does not register test_analyzer.
constexpr const char* kAnalyzerKey = "7e570001-0000-4000-8000-000000000010";
constexpr double kRate = 48000.0;
constexpr int kBlock = 256;

// input -> g (x0.5) -> h (x4, offset 0.1) -> output; "orphan" is never reached.
constexpr const char* kGraph = R"({"nodes":[
    {"id":"g","type":"test_scale","params":{"factor":0.5,"latency":12}},
    {"id":"h","type":"test_scale","params":{"factor":4,"offset":0.1,"latency":30}},
    {"id":"orphan","type":"test_scale"}],
    "edges":[{"from":"__input__","to":"g"},{"from":"g","to":"h"},{"from":"h","to":"__output__"}]})";

// Gives the channels different tones and levels, so a swapped or doubled channel shows up in the
// figures. At 48000 Hz the left 1000 Hz tone repeats after 48 samples and peaks at 0.5 on sample
// 12; the right 3000 Hz tone repeats after 16 samples and peaks at 0.25.
StereoSignal Sines(int length) {
    StereoSignal s;
    for (int i = 0; i < length; ++i) {
        const double t = i / kRate;
        s.left.push_back(static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * 1000.0 * t)));
        s.right.push_back(static_cast<float>(0.25 * std::sin(2.0 * std::numbers::pi * 3000.0 * t)));
    }
    return s;
}

// Computes by hand the signal expected at a point in the graph, in float and in the same form as
// AffineEffect::Process. Chained nodes fold into one call: x0.5 followed by x4 + 0.1 becomes
// factor 2, offset 0.1, so 0.25 gives 0.6.
std::vector<float> Scaled(const std::vector<float>& x, float factor, float offset) {
    std::vector<float> y;
    for (float v : x) y.push_back(factor * v + offset);
    return y;
}

// GoogleTest constructs the fixture anew for each test, so tap positions, measurements and node
// settings do not carry over from one test to the next.
class GraphTaps : public ::testing::Test {
protected:
    // The types are registered first because kGraph names them by type id. Prepare follows the
    // build, since it is the nodes of the built graph that need the rate and block size.
    void SetUp() override {
        RegisterTestEffects();
        executor.BuildFromGraph(GraphFromJson(kGraph));
        executor.Prepare(kRate, kBlock);
    }
    // Processes the signal under the allocation guard (taps are pushed on this path).
    void Play(const StereoSignal& in) {
        // The buffers are allocated before the guard exists, and being declared earlier they are
        // also freed after it is gone. Moving them below the guard would put the test's own
        // allocations under it.
        std::vector<float> l(kBlock), r(kBlock);
        float* outputs[2] = {l.data(), r.data()};
        AllocationGuard guard;
        // Runs whole blocks only; a remainder shorter than kBlock would be left out. The callers
        // pass multiples of kBlock so that the played length equals the signal length.
        for (std::size_t start = 0; start + kBlock <= in.left.size(); start += kBlock) {
            const float* inputs[2] = {in.left.data() + start, in.right.data() + start};
            executor.Process(inputs, outputs, kBlock);
        }
    }
    SignalGraphExecutor executor;
};

TEST_F(GraphTaps, SpectrumTapSeesTheNodesSummedInput) {
    // The tap is pointed before playing, so it receives the signal from the first block on, just
    // like the direct tap below.
    EXPECT_TRUE(executor.PointSpectrumTapAt("h"));
    const StereoSignal in = Sines(kBlock * 16);
    Play(in);
    // Node h's input is g's output: half the input, stereo.
    SpectrumTap direct;
    // The direct tap gets all 4096 samples in one push while the graph delivers them in 16 blocks
    // of 256. The exact comparison below therefore also requires that the result does not depend
    // on how the signal is split. The scaled temporaries live until the end of the statement, long
    // enough for Push.
    direct.Push(Scaled(in.left, 0.5f, 0.0f).data(), Scaled(in.right, 0.5f, 0.0f).data(),
                static_cast<int>(in.left.size()));
    std::array<float, SpectrumTap::kBandCount> viaGraph{};
    std::array<float, SpectrumTap::kBandCount> expected{};
    // Both taps are read with the same time value, so time cannot account for a difference between
    // the readings.
    const std::int64_t now = 1'000'000'000;
    ASSERT_TRUE(executor.ReadTap(viaGraph, now));
    direct.Read(kRate, expected.data(), now);
    EXPECT_EQ(viaGraph, expected);
    // Two silent readings would also compare equal, so the loudest band has to stand clearly above
    // the floor.
    EXPECT_GT(*std::max_element(viaGraph.begin(), viaGraph.end()), SpectrumTap::kFloorDb + 20.0f);
}

TEST_F(GraphTaps, LoudnessTapSeesTheNodesOutputAndTheInputNodesGainedInput) {
    // Describes the signal expected at a node as factor * input + offset. For h that is 4 * (0.5 *
    // x) + 0.1 = 2x + 0.1; for __input__ it is the unchanged input.
    struct Case {
        const char* node;
        float factor;
        float offset;
    };
    for (const Case& c : {Case{"h", 2.0f, 0.1f}, Case{"__input__", 1.0f, 0.0f}}) {
        // Each case gets its own executor, so the second measurement cannot contain audio from the
        // first.
        SignalGraphExecutor fresh;
        fresh.BuildFromGraph(GraphFromJson(kGraph));
        fresh.Prepare(kRate, kBlock);
        ASSERT_TRUE(fresh.PointLoudnessTapAt(c.node));
        // 256 * 200 = 51200 samples, or about 1.07 s, which has to be enough for the momentary
        // value to be valid, as checked at the end of the loop.
        const StereoSignal in = Sines(kBlock * 200); // about a second
        std::vector<float> l(kBlock), r(kBlock);
        float* outputs[2] = {l.data(), r.data()};
        // Each pass reads a full kBlock, which stays within the signal because its length is a
        // multiple of kBlock.
        for (std::size_t start = 0; start < in.left.size(); start += kBlock) {
            const float* inputs[2] = {in.left.data() + start, in.right.data() + start};
            fresh.Process(inputs, outputs, kBlock);
        }
        LoudnessTap direct;
        direct.Push(Scaled(in.left, c.factor, c.offset).data(), Scaled(in.right, c.factor, c.offset).data(),
                    static_cast<int>(in.left.size()));
        LoudnessReading viaGraph;
        const std::int64_t now = 5'000'000'000;
        ASSERT_TRUE(fresh.ReadTap(viaGraph, now));
        const LoudnessReading expected = direct.Read(kRate, now);
        EXPECT_EQ(viaGraph.seconds, expected.seconds) << c.node;
        EXPECT_EQ(viaGraph.momentary.valid, expected.momentary.valid) << c.node;
        EXPECT_DOUBLE_EQ(viaGraph.momentary.value, expected.momentary.value) << c.node;
        // Compares just the presence of the integrated value, not its figure.
        EXPECT_EQ(viaGraph.integrated.has_value(), expected.integrated.has_value()) << c.node;
        // Without this check the case would also pass if both readings were equally invalid.
        EXPECT_TRUE(viaGraph.momentary.valid) << c.node;
    }
}

// Follows one executor through a sequence of pointing calls, using reading.seconds to tell whether
// a measurement went on or began again. The steps build on each other, so their order matters.
TEST_F(GraphTaps, PointingRulesKeepOrRestartTheMeasurement) {
    LoudnessReading reading;
    EXPECT_FALSE(executor.ReadTap(reading, 0)); // never pointed
    std::array<float, SpectrumTap::kBandCount> bands{};
    EXPECT_FALSE(executor.ReadTap(bands, 0));

    const StereoSignal in = Sines(kBlock * 40);
    ASSERT_TRUE(executor.PointLoudnessTapAt("g"));
    Play(in);
    ASSERT_TRUE(executor.ReadTap(reading, 1));
    const double first = reading.seconds;
    // 40 blocks of 256 are 10240 samples, so the reading should cover 10240 / 48000 = 0.2133 s.
    EXPECT_NEAR(first, in.left.size() / kRate, 1e-9);

    EXPECT_TRUE(executor.PointLoudnessTapAt("g")); // same node: measurement continues
    Play(in);
    ASSERT_TRUE(executor.ReadTap(reading, 2));
    // The second run adds to the first: 2 * 0.2133 = 0.4267 s. A restart on the same node would
    // show 0.2133 s here.
    EXPECT_NEAR(reading.seconds, 2 * first, 1e-9);

    EXPECT_TRUE(executor.PointLoudnessTapAt("h")); // another node: starts over
    Play(in);
    ASSERT_TRUE(executor.ReadTap(reading, 3));
    // Back to the length of a single run, so nothing measured at g is counted for h.
    EXPECT_NEAR(reading.seconds, first, 1e-9);

    EXPECT_FALSE(executor.PointLoudnessTapAt("missing")); // switches the watch off
    EXPECT_FALSE(executor.ReadTap(reading, 4));
    // h was the node watched last, so its pointer has to be cleared as well; otherwise its
    // processing would still have a tap to push into.
    EXPECT_EQ(executor.FindNodeState("h")->outputTap.load(), nullptr);
    EXPECT_NE(executor.outputTap, nullptr); // the object stays

    EXPECT_TRUE(executor.PointSpectrumTapAt("g"));
    // Clearing has the same effect as pointing at an unknown id: reads fail and the node's tap
    // pointer is null.
    executor.ClearSpectrumTap();
    EXPECT_FALSE(executor.ReadTap(bands, 5));
    EXPECT_EQ(executor.FindNodeState("g")->inputTap.load(), nullptr);
}

// Uses one tap on a node's input and the other on a different node's output, so a rebuild that
// mixed up nodes or sides would be noticed.
TEST_F(GraphTaps, RebuildKeepsTheWatchOnTheSameNodeId) {
    ASSERT_TRUE(executor.PointSpectrumTapAt("h"));
    ASSERT_TRUE(executor.PointLoudnessTapAt("g"));
    // The address is kept from before the rebuild, so the check below proves that the same tap
    // object is still in use and not merely some tap.
    SpectrumTap* spectrum = executor.inputTap.get();
    executor.BuildFromGraph(executor.graph);
    executor.Prepare(kRate, kBlock);
    // Node states are looked up again after the rebuild, so the checks read the states now in use.
    EXPECT_EQ(executor.FindNodeState("h")->inputTap.load(), spectrum);
    EXPECT_EQ(executor.FindNodeState("g")->outputTap.load(), executor.outputTap.get());
    // g carries the loudness watch alone; the spectrum watch must not spread to it.
    EXPECT_EQ(executor.FindNodeState("g")->inputTap.load(), nullptr);
}

TEST(GraphTapsParallel, WatchMovesBetweenNodesOfAParallelLevelWhileTheAudioThreadRuns) {
    RegisterTestEffects();
    // g and h share one level that goes to the pool at 1024 samples (4 x 1024 >= 1800).
    constexpr int kBig = 1024;
    SignalGraphExecutor executor;
    executor.BuildFromGraph(GraphFromJson(R"({"nodes":[
        {"id":"g","type":"test_scale","params":{"factor":0.5}},{"id":"h","type":"test_scale","params":{"factor":2}}],
        "edges":[{"from":"__input__","to":"g"},{"from":"__input__","to":"h"},
                 {"from":"g","to":"__output__"},{"from":"h","to":"__output__"}]})"));
    executor.measureNodeCosts = false;  // light nodes: keep the level on the workers by its weights
    executor.Prepare(kRate, kBig);
    executor.pool.Configure(1, false);
    executor.multiCore = true;
    // Both taps are pointed before the threads compete, each on a different node of the level.
    ASSERT_TRUE(executor.PointLoudnessTapAt("g"));
    ASSERT_TRUE(executor.PointSpectrumTapAt("h"));
    std::atomic<bool> stop{false};
    std::atomic<int> blocks{0};
    // The thread captures locals by reference, so it has to be joined before they go out of scope.
    // For that reason the code up to the join uses EXPECT and not ASSERT: an early return would
    // destroy a joinable std::thread, which ends the program.
    std::thread audio([&] {
        const StereoSignal in = Sines(kBig);
        std::vector<float> l(kBig), r(kBig);
        const float* inputs[2] = {in.left.data(), in.right.data()};
        float* outputs[2] = {l.data(), r.data()};
        // Plays the same block over and over; what matters here is the overlap with the pointing
        // calls, not the signal.
        while (!stop.load()) {
            executor.Process(inputs, outputs, kBig);
            blocks.fetch_add(1);
        }
    });
    LoudnessReading reading;
    std::array<float, SpectrumTap::kBandCount> bands{};
    for (int i = 0; i < 300; ++i) {
        // Each pass swaps the two taps: at i = 0 loudness moves to h and spectrum to g, at i = 1
        // both move back. Every call therefore changes a node that the audio thread may be
        // processing.
        const bool even = i % 2 == 0;
        EXPECT_TRUE(executor.PointLoudnessTapAt(even ? "h" : "g"));
        EXPECT_TRUE(executor.PointSpectrumTapAt(even ? "g" : "h"));
        EXPECT_TRUE(executor.ReadTap(reading, 1'000'000LL * i));
        EXPECT_TRUE(executor.ReadTap(bands, 1'000'000LL * i));
    }
    // The pointing loop can finish before the audio thread has done much, so the test waits for
    // ten blocks, but no longer than 20 seconds, so that a stuck thread cannot hold it forever.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (blocks.load() < 10 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    stop.store(true);
    audio.join();
    // Proves that the level really ran on the pool; run serially, the test would not exercise the
    // parallel case.
    EXPECT_GT(executor.parallelBatches.load(), 0u);
}

// The counterpart on the fixture's chain of nodes, with both taps moving together to the same node
// and being cleared now and then.
TEST_F(GraphTaps, WatchMovesBetweenNodesWhileTheAudioThreadRuns) {
    std::atomic<bool> stop{false};
    std::thread audio([&] {
        const StereoSignal in = Sines(kBlock);
        std::vector<float> l(kBlock), r(kBlock);
        const float* inputs[2] = {in.left.data(), in.right.data()};
        float* outputs[2] = {l.data(), r.data()};
        while (!stop.load()) executor.Process(inputs, outputs, kBlock);
    });
    LoudnessReading reading;
    std::array<float, SpectrumTap::kBandCount> bands{};
    for (int i = 0; i < 200; ++i) {
        const char* node = i % 2 == 0 ? "g" : "h";
        EXPECT_TRUE(executor.PointLoudnessTapAt(node));
        EXPECT_TRUE(executor.PointSpectrumTapAt(node));
        EXPECT_TRUE(executor.ReadTap(reading, 1'000'000 * i));
        EXPECT_TRUE(executor.ReadTap(bands, 1'000'000 * i));
        // After passes 49, 99, 149 and 199 both watches are switched off, so moves out of the
        // cleared state are tested too, not just moves from node to node.
        if (i % 50 == 49) {
            executor.ClearLoudnessTap();
            executor.ClearSpectrumTap();
        }
    }
    stop.store(true);
    // The thread uses the fixture's executor, so it must have ended before the test returns.
    audio.join();
}

TEST_F(GraphTaps, DiagnosticsRecordsMatchTheMeasuredSignals) {
    const StereoSignal in = Sines(kBlock);
    Play(in); // the first block takes readouts
    const std::vector<NodeDiagnosticsRecord> records = executor.CollectNodeDiagnostics();
    std::vector<std::string> ids;
    for (const auto& r : records) ids.push_back(r.nodeId);
    // The order matters beyond this check: the lines below take g, h and orphan by position as
    // records 2, 3 and 4.
    EXPECT_EQ(ids, (std::vector<std::string>{"__input__", "__output__", "g", "h", "orphan"}));

    // g halves the input, so its left peak is 0.5 * 0.5 = 0.25 and no sample counts as over.
    const SignalStats g = MeasureSignalStats(Scaled(in.left, 0.5f, 0).data(), Scaled(in.right, 0.5f, 0).data(), kBlock);
    const NodeDiagnosticsRecord& rg = records[2];
    EXPECT_EQ(rg.nodeType, "test_scale");
    EXPECT_EQ(rg.channels, 2);
    EXPECT_NEAR(rg.stats.peak, g.peak, 1e-6);
    EXPECT_NEAR(rg.stats.rms, g.rms, 1e-5);
    EXPECT_EQ(rg.stats.overCount, 0);
    // h: 2 x input + 0.1 reaches above 1.0 at the left peaks.
    const SignalStats h = MeasureSignalStats(Scaled(in.left, 2.0f, 0.1f).data(), Scaled(in.right, 2.0f, 0.1f).data(), kBlock);
    EXPECT_NEAR(records[3].stats.peak, h.peak, 1e-6);
    EXPECT_EQ(records[3].stats.overCount, h.overCount);
    // Left peaks reach 2 * 0.5 + 0.1 = 1.1. Without this check the comparison of the counts would
    // also hold for zero on both sides.
    EXPECT_GT(h.overCount, 0);
    const NodeDiagnosticsRecord& orphan = records[4];
    // A node that was never reached still gets a record, with no channels and zero figures.
    EXPECT_EQ(orphan.channels, 0);
    EXPECT_EQ(orphan.stats.peak, 0.0);
    EXPECT_FALSE(orphan.analysis.has_value());
}

TEST(GraphDiagnostics, AnalyzerNodeRecordCarriesACopyOfItsFigures) {
    RegisterTestEffects();
    EffectTypeDescriptor d;
    d.uuid = kAnalyzerKey;
    d.category = "utility";
    d.typeIds = {"test_analyzer"};
    EffectRegistry::Instance().Register(kAnalyzerKey, d, [] { return std::make_unique<InputAnalyzerEffect>(); });
    SignalGraphExecutor executor;
    executor.BuildFromGraph(GraphFromJson(R"({"nodes":[{"id":"an","type":"test_analyzer"}],
        "edges":[{"from":"__input__","to":"an"},{"from":"an","to":"__output__"}]})"));
    executor.Prepare(kRate, kBlock);
    // Collects fresh records on each call and returns a copy, because the collected vector is gone
    // once the loop ends. If the node is not found, a default record comes back, so a test on its
    // fields fails instead of reading invalid memory.
    auto recordOf = [&] {
        for (const NodeDiagnosticsRecord& r : executor.CollectNodeDiagnostics()) {
            if (r.nodeId == "an") return r;
        }
        return NodeDiagnosticsRecord{};
    };
    EXPECT_FALSE(recordOf().analysis.has_value()); // nothing analysed yet
    const StereoSignal in = Sines(kBlock * 8);
    // Feeds 8 * 256 = 2048 samples, which have to be enough for at least one analysis.
    RunBlocks(executor, in, kBlock);
    const NodeDiagnosticsRecord record = recordOf();
    ASSERT_TRUE(record.analysis.has_value());
    // Reads the figures from the effect itself. No block runs between taking the record and this
    // point, so both describe the same analysis. The cast to a reference throws if the node holds
    // another class.
    const auto& readouts =
        dynamic_cast<const InputAnalyzerEffect&>(*executor.GetNodeProcessor("an")).GetAnalyzerReadouts();
    const NodeAnalysis& a = *record.analysis;
    EXPECT_EQ(a.peakPercent, readouts.peakPercent);
    EXPECT_EQ(a.levelDbu, readouts.levelDbu);
    // The effect marks a missing figure with a sentinel, whereas the record carries a separate
    // flag; this checks the translation between them.
    EXPECT_EQ(a.momentaryLufs.present, readouts.momentaryLufs > InputAnalyzerEffect::kNoValue);
    // The sizes are asserted, not just expected, because the lines below index into both vectors.
    ASSERT_EQ(a.spectrum.size(), 64u);
    ASSERT_EQ(a.bands.size(), 24u);
    EXPECT_EQ(a.spectrum[10], readouts.spectrum[10]);
    EXPECT_EQ(a.bands[5], readouts.bands[5]);
    EXPECT_EQ(a.spectrumMinDb, -120.0);
    EXPECT_EQ(a.bandsMaxHz, 15500.0);
    EXPECT_EQ(a.timestampMs, readouts.lastAnalysisMs);
}

TEST_F(GraphTaps, PerformanceFiguresHoldTimesOnlyWithDiagnostics) {
    const StereoSignal in = Sines(kBlock * 2);
    Play(in);
    PerformanceStats stats = executor.GetPerformanceStats();
    // Real time is that of one block, although two were played: 256 / 48000 s = 5333.3
    // microseconds.
    EXPECT_DOUBLE_EQ(stats.realTimeUs, kBlock / kRate * 1e6);
    EXPECT_GE(stats.totalProcessingTimeUs, 0.0);
    // The load is processing time as a share of the block's real time; 533.3 of 5333.3
    // microseconds would be 10 percent.
    EXPECT_NEAR(stats.dspLoadPercent, stats.totalProcessingTimeUs / stats.realTimeUs * 100.0, 1e-9);
    EXPECT_EQ(stats.nodeProcessingTimesUs.count("g"), 1u);
    EXPECT_EQ(stats.nodeProcessingTimesUs.count("h"), 1u);
    EXPECT_EQ(stats.nodeProcessingTimesUs.count("orphan"), 0u); // never processed
    EXPECT_EQ(stats.nodeProcessingTimesUs.count("__input__"), 0u);
    for (const auto& [id, us] : stats.nodeProcessingTimesUs) EXPECT_GE(us, 0.0) << id;
    // Latencies are listed for all nodes, including those without a time entry, with 0 where none
    // was set.
    const std::map<std::string, int> latencies{{"__input__", 0}, {"__output__", 0}, {"g", 12}, {"h", 30}, {"orphan", 0}};
    EXPECT_EQ(stats.nodeLatencySamples, latencies);

    executor.SetNodeEnabled("h", false);
    // Switched off before the second run, so the figures from the first run must not remain
    // visible afterwards.
    executor.diagnosticsEnabled = false;
    Play(in);
    stats = executor.GetPerformanceStats();
    EXPECT_EQ(stats.totalProcessingTimeUs, 0.0);
    EXPECT_EQ(stats.realTimeUs, 0.0);
    EXPECT_EQ(stats.dspLoadPercent, 0.0);
    EXPECT_TRUE(stats.nodeProcessingTimesUs.empty());
    EXPECT_EQ(stats.nodeLatencySamples.at("h"), 0); // bypassed
    // The latency of g is still reported, so latencies do not depend on diagnostics being on.
    EXPECT_EQ(stats.nodeLatencySamples.at("g"), 12);
}

// The reader reads a frame from the ring; afterwards the writer wraps round over the same
// slots with no hand-over back from the reader, as it does while a page watches. Under the
// thread checker that is a data race unless the samples are atomics. The flag is relaxed on
// purpose: it orders the two threads in time without making one happen before the other.
template <typename Tap, typename Reading>
void WriterWrapsRoundAfterARead(Tap& tap, Reading read, std::uint64_t ringSize) {
    std::vector<float> block(256);
    for (int i = 0; i < 256; ++i) block[static_cast<std::size_t>(i)] = 0.5f * std::sin(0.13f * static_cast<float>(i));
    std::atomic<bool> readDone{false};
    std::thread writer([&] {
        // Pushes 16 * 256 = 4096 samples up front, so that the reader has something to find.
        for (int i = 0; i < 16; ++i) tap.Push(block.data(), block.data(), 256);
        while (!readDone.load(std::memory_order_relaxed)) std::this_thread::yield();
        // Going twice round the ring overwrites every slot, including those just read, wherever
        // the write position stood.
        for (std::uint64_t pushed = 0; pushed < 2 * ringSize; pushed += 256) tap.Push(block.data(), block.data(), 256);
    });
    // Waits for the first frames through the tap's own publication, then reads them.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!read(tap) && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    // Set even if the wait above timed out, since otherwise the writer would spin forever and join
    // would not return.
    readDone.store(true, std::memory_order_relaxed);
    writer.join();
}

TEST(TapRings, WriterMayWrapRoundOverSamplesTheReaderHasRead) {
    {
        SpectrumTap tap;
        std::array<float, SpectrumTap::kBandCount> bands{};
        WriterWrapsRoundAfterARead(
            tap,
            [&](SpectrumTap& t) {
                t.Read(kRate, bands.data(), 1);
                // Until frames have arrived all bands stay at the floor, so a band above it shows
                // that the read really took samples from the ring.
                return std::any_of(bands.begin(), bands.end(), [](float db) { return db > SpectrumTap::kFloorDb; });
            },
            SpectrumTap::kRingSamples);
    }
    {
        LoudnessTap tap;
        WriterWrapsRoundAfterARead(
            tap, [&](LoudnessTap& t) { return t.Read(kRate, 1).seconds > 0.0; }, LoudnessTap::kRingFrames);
    }
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
