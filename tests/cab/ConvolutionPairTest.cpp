// Convolution job pairs: when a pair may go to the shared pool, that both ways give the
// same samples, that a held pool makes a pair run in line, and that two effects on two
// threads share the pool without waiting for each other.

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "effects/amp/cab/ConvolutionPair.h"
#include "engine/workers/SharedRealtimeWorkerPool.h"
#include "platform/RealtimeThread.h"
#include "tests/cab/IRTestSupport.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

// One row of the decision table: block length, worker count, whether the thread is marked for
// running in line, whether it is itself a pool worker, and the expected answer.
struct DecisionCase {
    const char* name;
    int n;
    int workers;
    bool inlineThread;
    bool onWorker;
    bool usesPool;
};

class PairDecision : public ::testing::TestWithParam<DecisionCase> {};

// The decision depends on its arguments alone, so the table covers machines and threads that the
// test does not run on.
TEST_P(PairDecision, OnlyLongBlocksWithAWorkerOnAnOrdinaryThreadGoToThePool) {
    const DecisionCase& c = GetParam();
    EXPECT_EQ(ConvolutionPairMayUsePool(c.n, c.workers, c.inlineThread, c.onWorker), c.usesPool);
}

// The limit lies between 95 and 96 samples. The last three rows use a long block and change one
// other condition, so each shows a separate reason for running in line.
INSTANTIATE_TEST_SUITE_P(Table, PairDecision,
                         ::testing::Values(DecisionCase{"NinetyFiveRunsInLine", 95, 1, false, false, false},
                                           DecisionCase{"NinetySixUsesThePool", 96, 1, false, false, true},
                                           DecisionCase{"NoWorker", 512, 0, false, false, false},
                                           DecisionCase{"SerialOnlyThread", 512, 1, true, false, false},
                                           DecisionCase{"PoolWorkerItself", 512, 1, false, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Two convolvers read the same input and write to separate buffers, so their jobs can run at the
// same time without touching each other's data.
class SharedPoolPairs : public ::testing::Test {
protected:
    void SetUp() override {
        // The token is taken before the worker count is read. As the first member it is destroyed
        // last, after the convolvers and the buffers.
        user_ = RealtimeWorkerPool::AddUser();
        if (RealtimeWorkerPool::Instance().pool.WorkerCount() < 1) GTEST_SKIP() << "one hardware thread: no worker";
        ASSERT_TRUE(left_.SetImpulse(DecayingImpulse(3000, 1)));
        ASSERT_TRUE(right_.SetImpulse(DecayingImpulse(3000, 2)));
    }

    // The records hold raw pointers into the fixture, so a pair must not outlive it, and n may be
    // at most the 512 samples of the buffers.
    ConvolutionPair Pair(int n) {
        return ConvolutionPair{{ConvolutionJobRecord{&left_, in_.data(), outLeft_.data(), n},
                                ConvolutionJobRecord{&right_, in_.data(), outRight_.data(), n}}};
    }

    RealtimeWorkerPool::UserToken user_;
    PartitionedConvolver left_, right_;
    std::vector<float> in_ = Noise(512, 3), outLeft_ = std::vector<float>(512), outRight_ = std::vector<float>(512);
};

TEST_F(SharedPoolPairs, PoolTakesPartFromNinetySixSamplesAndNeverWhenHeldOrSerial) {
    ConvolutionPair shortPair = Pair(95);
    // The return value tells whether the pool took part; false means both jobs ran on the calling
    // thread.
    EXPECT_FALSE(RunConvolutionPair(shortPair));
    ConvolutionPair longPair = Pair(96);
    EXPECT_TRUE(RunConvolutionPair(longPair));
    EXPECT_FALSE(RealtimeWorkerPool::effectJobsClaimed.load()) << "the claim is given back";
    {
        RealtimeWorkerPool::SerialOnlyScope serial;
        ConvolutionPair pair = Pair(512);
        EXPECT_FALSE(RunConvolutionPair(pair));
    }
    // Another effect holds the pool: run in line, do not wait, leave its claim alone.
    RealtimeWorkerPool::effectJobsClaimed.store(true);
    ConvolutionPair held = Pair(512);
    EXPECT_FALSE(RunConvolutionPair(held));
    EXPECT_TRUE(RealtimeWorkerPool::effectJobsClaimed.load());
    // The flag is shared by the whole process. Left set, it would make later pairs run in line and
    // fail the tests that expect the pool.
    RealtimeWorkerPool::effectJobsClaimed.store(false);
}

TEST_F(SharedPoolPairs, BothRoadsWriteTheSameSamples) {
    std::vector<float> pooledLeft, pooledRight;
    for (bool serial : {false, true}) {
        // Both passes have to start from the same history, or the second would carry the tail of
        // the first.
        left_.Reset();
        right_.Reset();
        // The optional lets the serial scope exist in the second pass only, and it ends with that
        // pass.
        std::optional<RealtimeWorkerPool::SerialOnlyScope> scope;
        if (serial) scope.emplace();
        ConvolutionPair pair = Pair(512);
        {
            AllocationGuard guard(AllocationGuard::Scope::AllThreads);
            EXPECT_EQ(RunConvolutionPair(pair), !serial);
        }
        // The serial pass overwrites the same buffers, so the pooled output is copied first. After
        // the loop the members hold the serial result.
        if (!serial) {
            pooledLeft = outLeft_;
            pooledRight = outRight_;
        }
    }
    EXPECT_EQ(pooledLeft, outLeft_);
    EXPECT_EQ(pooledRight, outRight_);
}

TEST(ConvolutionPairs, TwoCabinetsOnTwoThreadsShareThePoolAndMatchTheirSerialRuns) {
    ScratchFolder folder;
    // One stereo and one mono file give the two threads different work, so mixed-up results would
    // show.
    const auto fileA = WriteImpulse(folder, "a.wav", DecayingImpulse(4000, 1), DecayingImpulse(4000, 2));
    const auto fileB = WriteImpulse(folder, "b.wav", DecayingImpulse(3000, 3));
    const std::vector<float> x = Noise(48000, 4), y = Noise(48000, 5);
    // A fresh cabinet per run starts without history. The serial scope is opened on the calling
    // thread, which is also the one that runs the blocks.
    const auto serialRun = [&](const std::filesystem::path& file) {
        auto cab = MakeCab({file}, {}, 256);
        RealtimeWorkerPool::SerialOnlyScope serial;
        return RunBlocks(*cab, x, y, 256);
    };
    const StereoOut expectedA = serialRun(fileA), expectedB = serialRun(fileB);
    auto cabA = MakeCab({fileA}, {}, 256), cabB = MakeCab({fileB}, {}, 256);
    StereoOut outA, outB;
    // A start gate: neither thread processes until both have arrived, so the two runs overlap and
    // compete for the pool.
    std::atomic<int> ready{0};
    const auto run = [&](IRCabEffect& cab, StereoOut& out) {
        ++ready;
        while (ready.load() < 2) std::this_thread::yield();
        // Each thread counts only its own heap use: the other one may still be setting up.
        out = RunBlocks(cab, x, y, 256, AllocationGuard::Scope::ThisThread);
    };
    // std::thread copies its arguments, so std::ref is needed for the results to reach outA and
    // outB. Both threads are joined before these locals go away.
    std::thread first(run, std::ref(*cabA), std::ref(outA));
    std::thread second(run, std::ref(*cabB), std::ref(outB));
    first.join();
    second.join();
    // Which blocks get the pool varies from run to run, since a pair that finds it claimed runs in
    // line. Exact equality holds because both ways compute the same samples.
    EXPECT_EQ(outA.left, expectedA.left);
    EXPECT_EQ(outA.right, expectedA.right);
    EXPECT_EQ(outB.left, expectedB.left);
    EXPECT_EQ(outB.right, expectedB.right);
    // After both threads are done, no claim may be left behind.
    EXPECT_FALSE(RealtimeWorkerPool::effectJobsClaimed.load());
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
