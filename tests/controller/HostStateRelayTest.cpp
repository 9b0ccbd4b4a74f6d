/*
 * Exercises the relay that carries state requests from other threads to the message thread, which
 * here is the thread running the test. A caller hands over a build or a change and waits a limited
 * time; the work runs when the test calls RunPosted or Pump. A build that misses the limit is
 * answered from the cached state, while a late change stays queued and runs afterwards. Joining
 * the caller before pumping therefore forces the timeout, unless Shutdown wakes it first.
 */
#include "controller/HostStateRelay.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/controller/FakePluginHost.h"

namespace tonewell {
namespace {
namespace TONEWELL_UNITY_ID {

using namespace std::chrono_literals;
using test::FakePluginHost;

// In milliseconds; the relay takes the wait limit first and the cache refresh interval second.
constexpr std::int64_t kWaitMs = 100;

// Runs posted work on this (the message) thread until done is set; bounded by a deadline.
void PumpUntil(FakePluginHost& host, const std::atomic<bool>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done.load() && std::chrono::steady_clock::now() < deadline) {
        host.RunPosted();
        std::this_thread::sleep_for(1ms);
    }
}

TEST(HostStateRelay, BuildRunsOnMessageThreadWhenItIsFree) {
    FakePluginHost host;
    HostStateRelay relay(host, kWaitMs, kWaitMs);
    relay.SetCachedState("cached");
    std::atomic<bool> done{false};
    std::string answer;
    bool builtOnMessageThread = false;
    std::thread caller([&] {
        answer = relay.BuildOnMessageThread([&] {
            builtOnMessageThread = host.IsMessageThread();
            return std::string("fresh");
        });
        done = true;
    });
    // The caller is blocked until the build runs, so this thread has to pump before it joins;
    // joining first would use up the 100 ms and give "cached".
    PumpUntil(host, done);
    caller.join();
    EXPECT_EQ(answer, "fresh");
    EXPECT_TRUE(builtOnMessageThread);
}

TEST(HostStateRelay, BuildThatDoesNotStartInTimeAnswersFromCacheAndNeverRuns) {
    FakePluginHost host;
    HostStateRelay relay(host, kWaitMs, kWaitMs);
    relay.SetCachedState("cached");
    int builds = 0;
    std::string answer;
    auto start = std::chrono::steady_clock::now();
    std::thread caller([&] { answer = relay.BuildOnMessageThread([&] { ++builds; return std::string("fresh"); }); });
    caller.join();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(answer, "cached");
    EXPECT_GE(took, std::chrono::milliseconds(kWaitMs - 1));
    // Running whatever is still posted must not call the builder, because its caller has already
    // returned with the cached answer.
    host.RunPosted();
    EXPECT_EQ(builds, 0);
}

TEST(HostStateRelay, FailingBuilderAnswersFromCache) {
    FakePluginHost host;
    HostStateRelay relay(host, kWaitMs, kWaitMs);
    relay.SetCachedState("cached");
    std::atomic<bool> done{false};
    std::string answer;
    std::thread caller([&] {
        // The exception is thrown on the message thread, so it has to be caught there and turned
        // into the cached answer for the waiting thread.
        answer = relay.BuildOnMessageThread([]() -> std::string { throw std::runtime_error("no"); });
        done = true;
    });
    PumpUntil(host, done);
    caller.join();
    EXPECT_EQ(answer, "cached");
}

TEST(HostStateRelay, LateChangeReturnsFalseInstallsFallbackAndRunsLaterAsLate) {
    FakePluginHost host;
    HostStateRelay relay(host, kWaitMs, kWaitMs);
    relay.SetCachedState("old");
    bool result = true;
    int applied = 0;
    std::vector<bool> completions;
    std::thread caller([&] {
        result = relay.ApplyOnMessageThread([&] { ++applied; }, [&](bool inTime) { completions.push_back(inTime); },
                                            std::string("fallback"));
    });
    caller.join();
    EXPECT_FALSE(result);
    EXPECT_EQ(relay.GetCachedState(), "fallback");
    EXPECT_EQ(applied, 0);
    // The timed-out change is still queued: it runs now, and its completion gets false for not
    // being in time.
    host.RunPosted();
    EXPECT_EQ(applied, 1);
    EXPECT_EQ(completions, std::vector<bool>{false});
}

TEST(HostStateRelay, ChangesRunInSubmissionOrderAndStartedChangeIsAwaited) {
    FakePluginHost host;
    HostStateRelay relay(host, kWaitMs, kWaitMs);
    std::vector<int> order;
    std::atomic<int> finished{0};
    std::atomic<bool> allDone{false};
    bool firstResult = false;
    std::thread first([&] {
        firstResult = relay.ApplyOnMessageThread(
            [&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(3 * kWaitMs)); // longer than the limit
                order.push_back(1);
            },
            {}, std::nullopt);
        if (++finished == 2) allDone = true;
    });
    // The second change is submitted only after the first one is queued.
    std::this_thread::sleep_for(10ms);
    // The result is not checked: the 100 ms limit can run out while the first change sleeps for
    // 300 ms, yet this change must still run, after the first.
    std::thread second([&] {
        relay.ApplyOnMessageThread([&] { order.push_back(2); }, {}, std::nullopt);
        if (++finished == 2) allDone = true;
    });
    std::this_thread::sleep_for(10ms);
    PumpUntil(host, allDone);
    first.join();
    second.join();
    EXPECT_TRUE(firstResult) << "started in time, so it waits for the end";
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(HostStateRelay, PumpOffTheMessageThreadLeavesTheQueue) {
    FakePluginHost host;
    // A limit of 0 lets the caller return without a pump and leaves the change queued.
    HostStateRelay relay(host, 0, kWaitMs);
    int applied = 0;
    std::thread caller([&] { relay.ApplyOnMessageThread([&] { ++applied; }, {}, std::nullopt); });
    caller.join();
    std::thread other([&] { relay.Pump(); });
    other.join();
    EXPECT_EQ(applied, 0);
    relay.Pump();
    EXPECT_EQ(applied, 1);
}

TEST(HostStateRelay, ClosedQueueRefusesAtOnceWithoutFallback) {
    FakePluginHost host;
    // With a 10 second limit, a prompt return from the queued call comes from Shutdown and not
    // from a timeout.
    HostStateRelay relay(host, 10000, kWaitMs);
    relay.SetCachedState("old");
    int applied = 0;
    std::thread queued([&] { relay.ApplyOnMessageThread([&] { ++applied; }, {}, std::nullopt); });
    std::this_thread::sleep_for(20ms);
    relay.Shutdown(); // wakes the waiting caller
    queued.join();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(relay.ApplyOnMessageThread([&] { ++applied; }, {}, std::string("fallback")));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    // A refused change must not put its fallback in the cache, since it will never be applied.
    EXPECT_EQ(relay.GetCachedState(), "old");
    host.RunPosted();
    EXPECT_EQ(applied, 0) << "dropped changes never run";
}

TEST(HostStateRelay, RefreshIsDueOnlyForAStaleCacheOlderThanTheInterval) {
    FakePluginHost host;
    HostStateRelay relay(host, kWaitMs, 1000);
    relay.SetCachedState("x");
    const auto now = std::chrono::steady_clock::now();
    // Times are passed in, so no sleep is needed. Age alone, 2 s against the 1000 ms interval, is
    // not enough without the stale mark.
    EXPECT_FALSE(relay.TakeRefreshDue(now + 2s)) << "not stale";
    relay.MarkCacheStale();
    EXPECT_FALSE(relay.TakeRefreshDue(now));
    EXPECT_TRUE(relay.TakeRefreshDue(now + 1001ms));
    // The true answer above uses up the due refresh, so the same time no longer qualifies.
    EXPECT_FALSE(relay.TakeRefreshDue(now + 1001ms));
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell
