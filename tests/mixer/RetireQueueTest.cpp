/*
 * Checks which thread ends up destroying what is handed to a RetireQueue. Each test builds
 * instances or executors around one tagged effect whose destructor writes the current thread id
 * into a shared log, then hands them over and looks the tag up. Plain items are freed by the
 * queue's own thread, while items with a serial-prepare effect wait until a caller releases them,
 * stops the running queue or destroys it. RetireInstance is the path for the audio thread: it does
 * not allocate and may refuse, leaving the item with its caller. The Enqueue calls take ownership
 * outright.
 */
#include "engine/mixer/RetireQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "effects/catalogue/EffectRegistry.h"
#include "engine/EffectProcessor.h"
#include "tests/support/AllocationGuard.h"

namespace tonewell {
namespace {
namespace TONEWELL_UNITY_ID {

// Used both as the uuid a type is registered under and as the node type in the graphs, so the two
// places have to agree.
constexpr const char* kPlainKey = "7e570002-0000-4000-8000-000000000001";
constexpr const char* kSerialKey = "7e570002-0000-4000-8000-000000000002";

// Which thread destroyed each tagged effect.
class DestroyLog {
public:
    static DestroyLog& Instance() {
        // A function-local static is initialised once even if several threads get here first, as
        // the language guarantees.
        static DestroyLog log;
        return log;
    }
    void Record(const std::string& tag) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            threads_[tag] = std::this_thread::get_id();
        }
        // Notified after the lock is released, so a woken waiter does not run straight into a
        // mutex that is still held.
        changed_.notify_all();
    }
    // Answers at once, which makes it the way to show that something has not been destroyed yet;
    // WaitFor would sit out its whole timeout for that.
    std::optional<std::thread::id> ThreadOf(const std::string& tag) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = threads_.find(tag);
        return it == threads_.end() ? std::nullopt : std::optional<std::thread::id>(it->second);
    }
    // Waits (generously; no timing is asserted) until the tag has been destroyed.
    std::optional<std::thread::id> WaitFor(const std::string& tag) {
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate covers a tag recorded before the wait began as well as wake-ups without
        // cause. After a timeout the lookup below finds nothing and returns an empty result, so a
        // failure shows up in the test instead of hanging it.
        changed_.wait_for(lock, std::chrono::seconds(20), [&] { return threads_.count(tag) > 0; });
        auto it = threads_.find(tag);
        return it == threads_.end() ? std::nullopt : std::optional<std::thread::id>(it->second);
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, std::thread::id> threads_;
};

// Effect that records its destruction; the serial kind asks for serial preparation
// like a hosted plug-in does.
class TrackedEffect : public EffectProcessor {
public:
    explicit TrackedEffect(bool serial) : serial_(serial) {}
    ~TrackedEffect() override {
        // The tag arrives through SetConfig when the graph is built. An effect without one leaves
        // no entry, so it cannot be mistaken for a tracked item.
        if (!tag_.empty())
            DestroyLog::Instance().Record(tag_);
    }
    void Prepare(double rate, int block) override {
        sampleRate = rate;
        maxBlockSize = block;
    }
    void Reset() override {}
    // Copies two channels through and writes silence for a null input channel.
    void Process(const float* const* in, float* const* out, int n) override {
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < n; ++i)
                out[c][i] = in[c] ? in[c][i] : 0.0f;
    }
    void SetParameter(const std::string&, double) override {}
    void SetConfig(const std::string& key, const std::string& value) override {
        if (key == "tag")
            tag_ = value;
    }
    double GetParameter(const std::string&) const override { return 0.0; }
    // The one property that sets the two kinds apart: through the executor's HasSerialPrepareNode
    // it decides whether an item waits for a serial release.
    bool RequiresSerialPrepare() const override { return serial_; }
    std::string GetTypeId() const override { return serial_ ? "test_retire_serial" : "test_retire_plain"; }
    std::string GetGroup() const override { return "utility"; }

private:
    bool serial_;
    std::string tag_;
};

void RegisterTrackedTypes() {
    for (bool serial : {false, true}) {
        EffectTypeDescriptor d;
        d.uuid = serial ? kSerialKey : kPlainKey;
        d.name = serial ? "Retire Serial" : "Retire Plain";
        d.category = "utility";
        d.typeIds = {serial ? "test_retire_serial" : "test_retire_plain"};
        // The factory outlives this loop, so it captures the flag by value; a reference would
        // dangle once the iteration ends.
        EffectRegistry::Instance().Register(d.uuid, d, [serial] { return std::make_unique<TrackedEffect>(serial); });
    }
}

// One effect between input and output, so destroying the graph's executor leaves exactly one
// entry, under the given tag.
SignalGraph TrackedGraph(const std::string& tag, bool serial) {
    GraphNode node;
    node.id = "fx";
    node.type = serial ? kSerialKey : kPlainKey;
    node.config["tag"] = tag;
    SignalGraph graph;
    graph.nodes.push_back(node);
    GraphEdge in;
    in.from = "__input__";
    in.to = "fx";
    GraphEdge out;
    out.from = "fx";
    out.to = "__output__";
    graph.edges = {in, out};
    return graph;
}

std::unique_ptr<PresetInstance> MakeInstance(const std::string& tag, bool serial = false) {
    auto instance = std::make_unique<PresetInstance>();
    instance->presetId = tag;
    instance->executor.BuildFromGraph(TrackedGraph(tag, serial));
    // Checks the assumption the tests rest on: if the flag did not get from the effect to the
    // executor, a serial item would be treated as a plain one. The executor is not prepared, as
    // these tests process no audio.
    EXPECT_EQ(instance->executor.HasSerialPrepareNode(), serial);
    return instance;
}

std::unique_ptr<SignalGraphExecutor> MakeExecutor(const std::string& tag, bool serial = false) {
    auto executor = std::make_unique<SignalGraphExecutor>();
    executor->BuildFromGraph(TrackedGraph(tag, serial));
    return executor;
}

class RetireQueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        RegisterTrackedTypes();
        // The counter is static, so it keeps counting over all tests of this fixture and over
        // repeated runs in one process, while the log also lives on.
        static int runs = 0;
        run_ = ++runs;
    }
    // A name unique to this run of this test, so repeated runs see no old entries.
    std::string Tag(const std::string& what) const {
        return std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "#" +
               std::to_string(run_) + "/" + what;
    }
    int run_ = 0;
    // The thread the test body runs on; comparing with it tells a release by the caller from one
    // by the retire thread.
    std::thread::id self_ = std::this_thread::get_id();
};

TEST_F(RetireQueueTest, AudioThreadHandOverIsFreedOnTheRetireThread) {
    RetireQueue queue;
    queue.Start();
    std::vector<std::unique_ptr<PresetInstance>> reaped;
    // Eight items stay below the room of sixteen, so a refusal here can come from the lock being
    // busy but not from a full queue.
    for (int i = 0; i < 8; ++i)
        reaped.push_back(MakeInstance(Tag(std::to_string(i))));

    std::thread::id audioId;
    // Sized before the thread starts, because growing it inside the guarded part would allocate.
    std::vector<bool> accepted(reaped.size(), false);
    std::thread audio([&] {
        audioId = std::this_thread::get_id();
        test::AllocationGuard guard; // the audio thread must not touch the heap
        for (std::size_t i = 0; i < reaped.size(); ++i) {
            // Busy is possible only against the retire thread's short swap: retry.
            for (int attempt = 0; attempt < 1000 && !accepted[i]; ++attempt)
                accepted[i] = queue.RetireInstance(reaped[i]);
        }
    });
    // The join also makes the ids and flags written by the audio thread visible here, so they need
    // no atomics.
    audio.join();

    for (std::size_t i = 0; i < reaped.size(); ++i) {
        ASSERT_TRUE(accepted[i]) << i;
        // An accepted hand-over empties the caller's pointer, so the caller cannot free the item a
        // second time.
        EXPECT_EQ(reaped[i], nullptr);
        const std::optional<std::thread::id> by = DestroyLog::Instance().WaitFor(Tag(std::to_string(i)));
        ASSERT_TRUE(by.has_value()) << i;
        EXPECT_NE(*by, audioId);
        EXPECT_NE(*by, self_);
    }
}

TEST_F(RetireQueueTest, ReservedRoomTakesSixteenThenRefuses) {
    RetireQueue queue;
    std::unique_ptr<PresetInstance> early = MakeInstance(Tag("early"));
    // The room is reserved by Start and not by the constructor. Refusing is the way to keep the
    // no-allocation rule, and the item stays where it was.
    EXPECT_FALSE(queue.RetireInstance(early)) << "nothing reserved before the first start";
    ASSERT_NE(early, nullptr);

    // Serial instances are left for ReleaseSerialItems, so the retire thread cannot
    // empty the room while the seventeen are handed over.
    queue.Start();
    std::vector<std::unique_ptr<PresetInstance>> reaped;
    for (int i = 0; i < 17; ++i)
        reaped.push_back(MakeInstance(Tag(std::to_string(i)), true));
    {
        test::AllocationGuard guard;
        for (int i = 0; i < 17; ++i) {
            bool ok = false;
            for (int attempt = 0; attempt < 1000 && !ok; ++attempt) {
                ok = queue.RetireInstance(reaped[static_cast<std::size_t>(i)]);
                if (i == 16)
                    break; // a refusal here is the expected answer, not a busy lock
            }
            // Items 0 to 15 fill the room, and item 16 gets a single attempt that has to fail.
            EXPECT_EQ(ok, i < 16) << i;
        }
    }
    ASSERT_NE(reaped[16], nullptr) << "the refused instance stays with the caller";
    // Frees the sixteen serial items right here on the calling thread, which the log confirms with
    // self_.
    queue.ReleaseSerialItems();
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(DestroyLog::Instance().ThreadOf(Tag(std::to_string(i))), self_) << i;
    // The refused item is still alive in the test's own vector, so it has no entry yet.
    EXPECT_FALSE(DestroyLog::Instance().ThreadOf(Tag("16")).has_value());
    // The room is back once emptied, with its storage kept.
    {
        test::AllocationGuard guard;
        // Succeeds inside the guard, so emptying the room must have kept its capacity and not
        // given the memory back.
        EXPECT_TRUE(queue.RetireInstance(reaped[16]));
    }
    queue.ReleaseSerialItems();
    EXPECT_EQ(DestroyLog::Instance().ThreadOf(Tag("16")), self_);
}

TEST_F(RetireQueueTest, PlainRoomRefusesWhenFullWhileThreadIsStopped) {
    RetireQueue queue;
    queue.Start();
    queue.Stop(); // capacity stays reserved, nothing drains it now
    std::vector<std::unique_ptr<PresetInstance>> reaped;
    for (int i = 0; i < 17; ++i)
        reaped.push_back(MakeInstance(Tag(std::to_string(i))));
    {
        test::AllocationGuard guard;
        // With the thread stopped nothing competes for the lock, so one attempt each is enough and
        // a refusal can mean just a full room.
        for (int i = 0; i < 17; ++i)
            EXPECT_EQ(queue.RetireInstance(reaped[static_cast<std::size_t>(i)]), i < 16) << i;
    }
    EXPECT_EQ(queue.QueuedCount(), 16u);
    queue.Start(); // the new thread finds the entries at once
    // Stops at sixteen because the last item was refused; it is freed with the vector when the
    // test ends, and by the test thread.
    for (int i = 0; i < 16; ++i) {
        const auto by = DestroyLog::Instance().WaitFor(Tag(std::to_string(i)));
        ASSERT_TRUE(by.has_value());
        EXPECT_NE(*by, self_);
    }
}

TEST_F(RetireQueueTest, SerialInstanceWaitsForReleaseOnTheCallingThread) {
    RetireQueue queue;
    queue.Start();
    queue.EnqueueInstance(MakeInstance(Tag("serial"), true));
    queue.EnqueueExecutor(MakeExecutor(Tag("serialExecutor"), true));
    // A plain one after them: once it is gone the retire thread has had its turn.
    queue.EnqueueInstance(MakeInstance(Tag("plain")));
    ASSERT_TRUE(DestroyLog::Instance().WaitFor(Tag("plain")).has_value());
    EXPECT_FALSE(DestroyLog::Instance().ThreadOf(Tag("serial")).has_value());
    EXPECT_FALSE(DestroyLog::Instance().ThreadOf(Tag("serialExecutor")).has_value());
    // The two left are the serial instance and the serial executor; the plain one is out of the
    // count.
    EXPECT_EQ(queue.QueuedCount(), 2u);

    queue.ReleaseSerialItems();
    EXPECT_EQ(DestroyLog::Instance().ThreadOf(Tag("serial")), self_);
    EXPECT_EQ(DestroyLog::Instance().ThreadOf(Tag("serialExecutor")), self_);
    EXPECT_EQ(queue.QueuedCount(), 0u);
}

// A null enqueue must not start the thread either. RetireInstance returns false for a null
// pointer, the same answer as for a refusal, so a loop that retries until it succeeds would not
// end on one.
TEST_F(RetireQueueTest, NullHandOversDoNothing) {
    RetireQueue queue;
    queue.EnqueueInstance(nullptr);
    queue.EnqueueExecutor(nullptr);
    EXPECT_FALSE(queue.IsRunning());
    std::unique_ptr<PresetInstance> none;
    EXPECT_FALSE(queue.RetireInstance(none));
    EXPECT_EQ(queue.QueuedCount(), 0u);
}

// EnqueueInstance starts a queue that is not yet running. EnqueueExecutor does not, as the test on
// entries kept until destruction shows.
TEST_F(RetireQueueTest, FirstEnqueueStartsTheThread) {
    RetireQueue queue;
    ASSERT_FALSE(queue.IsRunning());
    queue.EnqueueInstance(MakeInstance(Tag("first")));
    EXPECT_TRUE(queue.IsRunning());
    const auto by = DestroyLog::Instance().WaitFor(Tag("first"));
    ASSERT_TRUE(by.has_value());
    EXPECT_NE(*by, self_);
}

TEST_F(RetireQueueTest, BareExecutorIsFreedOnTheRetireThread) {
    RetireQueue queue;
    queue.Start();
    queue.EnqueueExecutor(MakeExecutor(Tag("executor")));
    const auto by = DestroyLog::Instance().WaitFor(Tag("executor"));
    ASSERT_TRUE(by.has_value());
    EXPECT_NE(*by, self_);
}

TEST_F(RetireQueueTest, StopWithoutThreadKeepsEntriesUntilDestruction) {
    std::thread::id destroyer;
    {
        RetireQueue queue;
        queue.EnqueueExecutor(MakeExecutor(Tag("kept"))); // never starts the thread
        EXPECT_FALSE(queue.IsRunning());
        // With no thread running, Stop leaves the entry queued. It is freed by the queue's
        // destructor at the end of the block, on the thread that destroys the queue.
        queue.Stop();
        EXPECT_EQ(queue.QueuedCount(), 1u);
        EXPECT_FALSE(DestroyLog::Instance().ThreadOf(Tag("kept")).has_value());
    }
    EXPECT_EQ(DestroyLog::Instance().ThreadOf(Tag("kept")), self_);
}

TEST_F(RetireQueueTest, StartAfterStopRunsAgain) {
    RetireQueue queue;
    queue.Start();
    queue.Stop();
    EXPECT_FALSE(queue.IsRunning());
    queue.Start();
    EXPECT_TRUE(queue.IsRunning());
    queue.EnqueueInstance(MakeInstance(Tag("again")));
    const auto by = DestroyLog::Instance().WaitFor(Tag("again"));
    ASSERT_TRUE(by.has_value());
    EXPECT_NE(*by, self_);
}

TEST_F(RetireQueueTest, ShutdownFreesEverythingQueued) {
    {
        RetireQueue queue;
        // Started once to reserve the room RetireInstance needs, then stopped so that nothing
        // drains it.
        queue.Start();
        queue.Stop();
        // Plain entries the stopped thread will never see, and serial ones.
        std::unique_ptr<PresetInstance> plain = MakeInstance(Tag("plain"));
        // Handed over with RetireInstance because EnqueueInstance would start the thread again,
        // and the queue has to stay idle until its destructor runs.
        ASSERT_TRUE(queue.RetireInstance(plain));
        queue.EnqueueExecutor(MakeExecutor(Tag("plainExecutor")));
        std::unique_ptr<PresetInstance> serial = MakeInstance(Tag("serial"), true);
        ASSERT_TRUE(queue.RetireInstance(serial));
        queue.EnqueueExecutor(MakeExecutor(Tag("serialExecutor"), true));
        EXPECT_EQ(queue.QueuedCount(), 4u);
    }
    // All four entries, instances and executors, plain and serial, must be logged with the test's
    // own thread: the destructor frees them itself.
    for (const char* what : {"plain", "plainExecutor", "serial", "serialExecutor"})
        EXPECT_EQ(DestroyLog::Instance().ThreadOf(Tag(what)), self_) << what;
}

TEST_F(RetireQueueTest, StopFreesRunningQueueAndSerialItems) {
    RetireQueue queue;
    queue.Start();
    queue.EnqueueInstance(MakeInstance(Tag("serial"), true));
    // Stopping a running queue also clears the serial items, on the thread that calls Stop, so
    // they do not wait for a later ReleaseSerialItems.
    queue.Stop();
    EXPECT_FALSE(queue.IsRunning());
    EXPECT_EQ(DestroyLog::Instance().ThreadOf(Tag("serial")), self_);
    EXPECT_EQ(queue.QueuedCount(), 0u);
}

// The audio thread reaps while the message thread enqueues, releases and restarts.
TEST_F(RetireQueueTest, ConcurrentHandOversFromAllThreads) {
    // Every fifth audio item and every third message item is serial, 8 of 40 and 10 of 30, so both
    // kinds of room fill while both threads are at work.
    constexpr int kAudioItems = 40;
    constexpr int kMessageItems = 30;
    RetireQueue queue;
    queue.Start();
    std::vector<std::unique_ptr<PresetInstance>> reaped;
    for (int i = 0; i < kAudioItems; ++i)
        reaped.push_back(MakeInstance(Tag("audio" + std::to_string(i)), i % 5 == 0));
    std::vector<std::unique_ptr<PresetInstance>> messageItems;
    for (int i = 0; i < kMessageItems; ++i)
        messageItems.push_back(MakeInstance(Tag("message" + std::to_string(i)), i % 3 == 0));

    std::atomic<bool> audioDone{false};
    std::thread audio([&] {
        std::size_t next = 0;
        while (next < reaped.size()) {
            // A refusal leaves the item in its slot, so the same index is tried again after a
            // yield. The loop ends once all items are taken, which needs the other thread to keep
            // making room.
            if (queue.RetireInstance(reaped[next]))
                ++next;
            else
                std::this_thread::yield();
        }
        audioDone.store(true);
    });
    for (int i = 0; i < kMessageItems; ++i) {
        queue.EnqueueInstance(std::move(messageItems[static_cast<std::size_t>(i)]));
        if (i % 4 == 0)
            queue.ReleaseSerialItems();
        // At item 15 the queue is stopped and restarted under load, so hand-overs may fall into
        // the gap without a thread and must not get lost.
        if (i == kMessageItems / 2) {
            queue.Stop();
            queue.Start();
        }
    }
    // Keep releasing serial entries so the audio thread's room frees up.
    while (!audioDone.load()) {
        queue.ReleaseSerialItems();
        std::this_thread::yield();
    }
    audio.join();
    // Frees what is still queued. After it the log is complete, so the checks below use ThreadOf
    // without waiting.
    queue.Stop();
    EXPECT_EQ(queue.QueuedCount(), 0u);
    // Checks just that each item was destroyed. Which thread did it depends on timing here: the
    // retire thread, a release or one of the stops.
    for (int i = 0; i < kAudioItems; ++i)
        EXPECT_TRUE(DestroyLog::Instance().ThreadOf(Tag("audio" + std::to_string(i))).has_value()) << i;
    for (int i = 0; i < kMessageItems; ++i)
        EXPECT_TRUE(DestroyLog::Instance().ThreadOf(Tag("message" + std::to_string(i))).has_value()) << i;
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell
