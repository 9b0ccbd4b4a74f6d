/*
 * Checks how processors are grouped into physical cores and how the worker pool uses that to keep
 * its workers off the caller's core. Hand-made listings go through FromProcessors, and folders
 * laid out like Linux sysfs go through ReadCpuTopology. The pinning tests then run real threads:
 * the calling thread is fixed to one processor, batches are run, and the affinity masks seen by
 * the workers are compared with the expected ones. Tests that need more processors than the
 * machine allows are skipped.
 */
#include "engine/workers/CpuSetTopology.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sched.h>
#include <unistd.h>

#include "engine/workers/RealtimeWorkerPool.h"
#include "platform/RealtimeThread.h"
#include "tests/workers/WorkerTestSupport.h"
#include "tests/support/TempFolder.h"

namespace tonewell {
namespace {
namespace TONEWELL_UNITY_ID {

using namespace std::chrono_literals;
using platform::CpuTopologyEntry;

// The tests compare just its address, to see whether a topology kept the function or dropped it.
bool FakeSelect(const std::uint32_t*, std::size_t) noexcept { return true; }

TEST(CpuSetTopology, NumbersDistinctCoresInOrderOfFirstAppearance) {
    // Entries are processor, package, core. A core is told apart by package and core together, so
    // {0, 0, 0} and {2, 1, 0} are different cores although both have core id 0.
    const std::vector<CpuTopologyEntry> cpus = {
        {0, 0, 0}, {1, 0, 1}, {2, 1, 0}, {4, 0, 0}, {5, 0, 1},
    };
    const CpuSetTopology t = CpuSetTopology::FromProcessors(cpus, &FakeSelect);
    // The pairs (0,0), (0,1) and (1,0) get the numbers 0, 1 and 2 as they first appear. Processors
    // 4 and 5 repeat the first two pairs and so get 0 and 1 again. Processor 3 is not listed and
    // holds -1.
    EXPECT_EQ(t.coreOfProcessor, (std::vector<int>{0, 1, 2, -1, 0, 1}));
    EXPECT_EQ(t.cpuSets, (std::vector<std::pair<std::uint32_t, int>>{{0, 0}, {1, 1}, {2, 2}, {4, 0}, {5, 1}}));
    EXPECT_EQ(t.setSelectedCpuSets, &FakeSelect);
    EXPECT_EQ(t.CoreOf(4), 0);
    // A gap in the listing, a negative index and the first index past the end all give -1, so
    // callers need no range check of their own.
    EXPECT_EQ(t.CoreOf(3), -1);
    EXPECT_EQ(t.CoreOf(-1), -1);
    EXPECT_EQ(t.CoreOf(6), -1);
}

TEST(CpuSetTopology, SingleCoreOrEmptyListingDisablesPinning) {
    const CpuSetTopology oneCore =
        CpuSetTopology::FromProcessors({{0, 0, 3}, {1, 0, 3}}, &FakeSelect); // two hyper-threads, one core
    // A null function is how a topology says that pinning is off: with one core there is no other
    // core to move workers to. The list of processors is kept all the same.
    EXPECT_EQ(oneCore.setSelectedCpuSets, nullptr);
    EXPECT_EQ(oneCore.cpuSets.size(), 2u);
    const CpuSetTopology none = CpuSetTopology::FromProcessors({}, &FakeSelect);
    EXPECT_EQ(none.setSelectedCpuSets, nullptr);
    EXPECT_TRUE(none.cpuSets.empty());
    EXPECT_TRUE(none.coreOfProcessor.empty());
}

// Builds a small processor tree in a folder of its own for each test, so the results do not depend
// on the machine's real processors.
class CpuTopologySysfs : public ::testing::Test {
protected:
    void SetUp() override {
        scratch_.emplace("tonewell-topology");
        root_ = scratch_->path();
    }
    void TearDown() override { scratch_.reset(); }
    // A null core or package leaves that file out, which differs from a file with an unreadable
    // value. Note the order: core comes before package here, but after it in CpuTopologyEntry.
    void AddCpu(const std::string& name, const char* core, const char* package) {
        const auto dir = root_ / name / "topology";
        std::filesystem::create_directories(dir);
        if (core != nullptr) {
            // The temporary stream is closed at the end of the statement, so the value is on disk
            // before the topology is read.
            std::ofstream(dir / "core_id") << core << "\n";
        }
        if (package != nullptr) {
            std::ofstream(dir / "physical_package_id") << package << "\n";
        }
    }
    std::optional<test::TempFolder> scratch_;
    std::filesystem::path root_;
};

TEST_F(CpuTopologySysfs, ReadsCoreAndPackageSkippingOtherEntriesAndSortsNumerically) {
    AddCpu("cpu10", "1", "0");
    AddCpu("cpu2", "0", "1");
    AddCpu("cpu0", "0", "0");
    AddCpu("cpu3", nullptr, "0");    // offline: no core id
    AddCpu("cpu1", "garbage", "0");  // unreadable value
    AddCpu("cpu4", "2", nullptr);    // no package: package 0
    // These names also begin with "cpu", so matching on the prefix alone would take them for
    // processors.
    std::filesystem::create_directories(root_ / "cpufreq");
    std::filesystem::create_directories(root_ / "cpuidle");
    std::ofstream(root_ / "online") << "0-10\n";

    const auto cpus = platform::ReadCpuTopology(root_.string());
    ASSERT_EQ(cpus.size(), 4u);
    // Columns are processor, package, core. Sorted as text, cpu10 would come before cpu2. cpu1 and
    // cpu3 drop out for want of a usable core id, while cpu4 stays with package 0.
    const int expected[][3] = {{0, 0, 0}, {2, 1, 0}, {4, 0, 2}, {10, 0, 1}};
    for (std::size_t i = 0; i < cpus.size(); ++i) {
        EXPECT_EQ(cpus[i].processor, expected[i][0]) << i;
        EXPECT_EQ(cpus[i].package, expected[i][1]) << i;
        EXPECT_EQ(cpus[i].core, expected[i][2]) << i;
    }
}

TEST_F(CpuTopologySysfs, UnreadableRootGivesNoTopology) {
    EXPECT_TRUE(platform::ReadCpuTopology((root_ / "missing").string()).empty());
    // The folder exists this time but has no processors in it; the result is the same as for a
    // missing one.
    EXPECT_TRUE(platform::ReadCpuTopology(root_.string()).empty());
}

TEST(CpuSetTopology, SystemTopologyListsTheProcessorWeRunOn) {
    const CpuSetTopology& t = CpuSetTopology::Instance();
    EXPECT_EQ(&t, &CpuSetTopology::Instance());
    if (t.cpuSets.empty()) {
        GTEST_SKIP() << "no readable processor topology on this machine";
    }
    EXPECT_GE(t.CoreOf(platform::CurrentProcessorIndex()), 0);
}

// ---- Pinning ----

std::vector<int> AllowedCpus() {
    // Asks for the calling thread's own mask, which a container or taskset may have narrowed, so
    // the tests pin only to processors they are allowed to use.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    sched_getaffinity(0, sizeof(allowed), &allowed);
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c) {
        if (CPU_ISSET(c, &allowed)) {
            cpus.push_back(c);
        }
    }
    return cpus;
}

cpu_set_t MaskOf(const std::vector<int>& cpus) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cpus) {
        CPU_SET(c, &set);
    }
    return set;
}

// Pid 0 means the calling thread, so the other threads keep their masks. A failed ASSERT leaves
// just this function.
void PinCallerTo(int cpu) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
}

// The worker masks seen in one rendezvous batch (jobs that ran off the caller).
std::vector<cpu_set_t> WorkerMasks(const test::Rendezvous& meet, int caller) {
    std::vector<cpu_set_t> masks;
    for (int i = 0; i < meet.Participants(); ++i) {
        // The caller takes part in the batch itself and its mask holds one processor, so it must
        // be left out. With three participants two masks remain.
        if (meet.TidOf(i) != caller) {
            masks.push_back(meet.MaskOf(i));
        }
    }
    return masks;
}

TEST(WorkerPinning, WorkersLeaveTheCallersCoreAndFollowItWhenItMoves) {
    test::Watchdog dog(60s, "pinning");
    const std::vector<int> allowed = AllowedCpus();
    // Four processors make two pairs, so at least one pair is left for the workers wherever the
    // caller sits.
    if (allowed.size() < 4) {
        GTEST_SKIP() << "needs four usable processors";
    }
    // Pairs of processors share a fake core, so a sibling must be left out as well.
    std::vector<CpuTopologyEntry> listing;
    for (std::size_t i = 0; i < allowed.size(); ++i) {
        listing.push_back({allowed[i], 0, static_cast<int>(i / 2)});
    }
    const CpuSetTopology topology = CpuSetTopology::FromProcessors(listing, &platform::SetCurrentThreadProcessors);
    ASSERT_NE(topology.setSelectedCpuSets, nullptr);

    RealtimeWorkerPool pool;
    pool.Configure(2, true, topology);
    // The caller runs on a thread of its own, so pinning it does not narrow the test thread and,
    // through it, threads started later.
    std::thread caller([&] {
        const int self = test::CurrentTid();
        // Index 0 lies in the first pair and index 3 in the second, so the caller changes core
        // between the rounds and the workers have to give up one pair and take back the other.
        for (std::size_t callerIndex : {std::size_t{0}, std::size_t{3}}) {
            PinCallerTo(allowed[callerIndex]);
            test::Rendezvous meet(3);
            ASSERT_TRUE(meet.Run(pool)); // workers see the caller's processor and re-pin after it
            // The masks checked below are those of this second batch, since workers adjust only
            // after the first one has shown them where the caller is.
            ASSERT_TRUE(meet.Run(pool));
            std::vector<int> expected;
            for (std::size_t i = 0; i < allowed.size(); ++i) {
                // Leaves out the caller's whole pair. With indexes 0 to 7 and the caller at 3, 3 /
                // 2 is 1, so 2 and 3 go and 0, 1, 4, 5, 6 and 7 stay.
                if (i / 2 != callerIndex / 2) {
                    expected.push_back(allowed[i]);
                }
            }
            const cpu_set_t want = MaskOf(expected);
            const auto masks = WorkerMasks(meet, self);
            ASSERT_EQ(masks.size(), 2u);
            for (const cpu_set_t& m : masks) {
                EXPECT_TRUE(CPU_EQUAL(&m, &want)) << "caller on processor " << allowed[callerIndex]
                                                  << ": worker mask holds " << CPU_COUNT(&m) << " processors, want "
                                                  << expected.size();
            }
        }
    });
    // The lambda uses the pool and the topology by reference, so the thread must end before they
    // are destroyed.
    caller.join();
}

TEST(WorkerPinning, UnreadableTopologySkipsPinning) {
    test::Watchdog dog(60s, "no pinning");
    const std::vector<int> allowed = AllowedCpus();
    if (allowed.size() < 2) {
        GTEST_SKIP() << "needs two usable processors";
    }
    // The path does not exist, so the listing is empty and the function is dropped although one is
    // passed in. Pinning is still asked for below, which makes the missing topology the one reason
    // for not doing it.
    const CpuSetTopology topology = CpuSetTopology::FromProcessors(
        platform::ReadCpuTopology("/nonexistent-sysfs"), &platform::SetCurrentThreadProcessors);
    ASSERT_EQ(topology.setSelectedCpuSets, nullptr);
    RealtimeWorkerPool pool;
    pool.Configure(2, true, topology);
    const cpu_set_t untouched = MaskOf(allowed); // workers inherit this thread's mask
    std::thread caller([&] {
        // The caller is pinned after the pool is configured, so a worker that reacted to the
        // caller's processor would show a mask different from the full one.
        PinCallerTo(allowed[0]);
        test::Rendezvous meet(3);
        ASSERT_TRUE(meet.Run(pool));
        ASSERT_TRUE(meet.Run(pool));
        for (const cpu_set_t& m : WorkerMasks(meet, test::CurrentTid())) {
            EXPECT_TRUE(CPU_EQUAL(&m, &untouched)) << "worker was pinned without a topology";
        }
    });
    caller.join();
}

TEST(WorkerPinning, UnpinnedPoolNeverChangesWorkerAffinity) {
    test::Watchdog dog(60s, "unpinned");
    const std::vector<int> allowed = AllowedCpus();
    if (allowed.size() < 2) {
        GTEST_SKIP() << "needs two usable processors";
    }
    RealtimeWorkerPool pool;
    // Here pinning is switched off by the flag and no topology is passed, unlike the test above,
    // which asks for pinning without a usable topology.
    pool.Configure(2, false);
    const cpu_set_t untouched = MaskOf(allowed);
    std::thread caller([&] {
        PinCallerTo(allowed[0]);
        test::Rendezvous meet(3);
        ASSERT_TRUE(meet.Run(pool));
        ASSERT_TRUE(meet.Run(pool));
        for (const cpu_set_t& m : WorkerMasks(meet, test::CurrentTid())) {
            EXPECT_TRUE(CPU_EQUAL(&m, &untouched));
        }
    });
    caller.join();
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell
