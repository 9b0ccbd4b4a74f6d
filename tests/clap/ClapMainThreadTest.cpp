// JUCE's message-thread work reaches a CLAP host's main thread in each way a host can
// offer it: host timers, host-watched descriptors, both, or only request_callback.

#include "tests/clap/ClapTestHost.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

using namespace std::chrono_literals;

constexpr const char* kId = "com.quillvane.guitar";

struct HostMode {
    const char* name;
    ClapHostFeatures features;
};

class ClapMainThread : public ::testing::TestWithParam<HostMode> {
protected:
    ClapMainThread() : host_(GetParam().features) {}

    void SetUp() override {
        std::string error;
        ASSERT_TRUE(host_.Load(TEST_TICK_CLAP_MODULE_PATH, &error)) << error;
        plugin_ = host_.CreatePlugin(kId);
        ASSERT_NE(plugin_, nullptr);
    }
    void TearDown() override {
        if (plugin_ != nullptr) host_.DestroyPlugin(plugin_);
    }

    // "ticks=<n> posted=<n>" read back through the host's state save.
    std::pair<int, int> Counters() const {
        const auto bytes = ClapTestHost::SaveState(plugin_, 1 << 16);
        if (!bytes) return {-1, -1};
        int ticks = -1, posted = -1;
        const std::string text(bytes->begin(), bytes->end());
        std::sscanf(text.c_str(), "ticks=%d posted=%d", &ticks, &posted);
        return {ticks, posted};
    }
    void Send(const std::string& commands) {
        ASSERT_TRUE(ClapTestHost::LoadState(plugin_, std::vector<uint8_t>(commands.begin(), commands.end()), 64));
    }
    const ClapHostRecord& Record() const { return host_.Record(plugin_); }

    ClapTestHost host_;
    const clap_plugin_t* plugin_ = nullptr;
};

TEST_P(ClapMainThread, RegistersWithWhatTheHostOffers) {
    const ClapHostFeatures& f = GetParam().features;
    const bool timers = f.timerSupport && f.timersRegister;
    EXPECT_EQ(Record().timers.size(), timers ? 1u : 0u);
    if (timers) {
        EXPECT_GT(Record().timers.begin()->second, 0u);
    }
    // The message queue's descriptor at least.
    if (f.posixFdSupport) {
        EXPECT_GE(Record().fds.size(), 1u);
    } else {
        EXPECT_TRUE(Record().fds.empty());
    }
}

TEST_P(ClapMainThread, TimersAndPostedWorkRunOnlyWhileTheHostRunsItsLoop) {
    Send("post");
    EXPECT_EQ(Counters(), std::make_pair(0, 0)) << "nothing may run outside the host's loop";
    ASSERT_TRUE(host_.RunMainLoopUntil([&] { return Counters().first >= 5 && Counters().second == 1; }, 5s))
        << "ticks " << Counters().first << ", posted " << Counters().second;
    // The host calls on_main_thread only when asked.
    EXPECT_LE(Record().onMainThreadCalls, Record().callbackRequests.load());
}

TEST_P(ClapMainThread, EachStateChangeReachesTheHostsMarkDirty) {
    Send("dirty");
    EXPECT_EQ(Record().markDirty, 0);
    ASSERT_TRUE(host_.RunMainLoopUntil([&] { return Record().markDirty == 1; }, 5s));
    Send("dirty");
    ASSERT_TRUE(host_.RunMainLoopUntil([&] { return Record().markDirty == 2; }, 5s));
    host_.RunMainLoop(100ms);
    EXPECT_EQ(Record().markDirty, 2);
}

TEST_P(ClapMainThread, AnIdleInstanceDoesNotKeepTheHostBusy) {
    host_.RunMainLoop(50ms);  // start-up work
    const int before = Record().onMainThreadCalls + Record().onFdCalls;
    host_.RunMainLoop(500ms);
    // A 10 ms timer wakes the queue about 50 times; a callback loop that asks again right
    // away would make thousands of calls.
    EXPECT_LT(Record().onMainThreadCalls + Record().onFdCalls - before, 400);
}

TEST_P(ClapMainThread, DestroyUnregistersEverythingAndNothingCallsTheHostAfterwards) {
    Send("post dirty");
    host_.RunMainLoop(30ms);
    Send("post dirty");  // still queued when the instance goes
    const clap_plugin_t* p = plugin_;
    plugin_ = nullptr;
    // Held before the second instance exists: it may be created at the same address.
    const ClapHostRecord& record = host_.Record(p);
    host_.DestroyPlugin(p);
    EXPECT_TRUE(record.timers.empty());
    EXPECT_TRUE(record.fds.empty());
    // A second instance keeps JUCE and its queue alive, so leftovers would still run.
    const clap_plugin_t* other = host_.CreatePlugin(kId);
    ASSERT_NE(other, nullptr);
    host_.RunMainLoop(300ms);
    EXPECT_EQ(record.callsAfterDestroy.load(), 0)
        << "last late call at ClapTestHost.cpp:" << record.lastLateCallLine.load();
    host_.DestroyPlugin(other);
}

const HostMode kModes[] = {
    {"TimersAndFds", {true, true}},
    {"TimersOnly", {true, false}},
    {"FdsOnly", {false, true}},
    {"CallbackOnly", {false, false}},
    // A host whose timers fail must still be served, through callbacks.
    {"TimerRefused", {true, false, false}},
};

INSTANTIATE_TEST_SUITE_P(HostModes, ClapMainThread, ::testing::ValuesIn(kModes),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
