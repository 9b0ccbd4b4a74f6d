/*
 * Checks a published list of program names that is read back as a count, a current index and a
 * copy into the caller's buffer. Publish replaces the whole list; reads must work without heap use
 * and while another thread publishes. The first two tests pin the limits on index, name length and
 * list size. The last runs a reader against a publishing loop and counts mixed results.
 */
#include "controller/HostProgramSnapshot.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/AllocationGuard.h"

namespace tonewell {
namespace {
namespace TONEWELL_UNITY_ID {

TEST(HostProgramSnapshot, ReadsTheLastPublishedListWithoutTouchingTheHeap) {
    HostProgramSnapshot snapshot;
    EXPECT_EQ(snapshot.GetProgramCount(), 0);
    EXPECT_EQ(snapshot.GetCurrentProgram(), -1);
    snapshot.Publish({"Verse", "Chorus", "Solo"}, 7);
    char name[16];
    {
        test::AllocationGuard guard;
        EXPECT_EQ(snapshot.GetProgramCount(), 3);
        EXPECT_EQ(snapshot.GetCurrentProgram(), 2) << "clamped to the list";
        EXPECT_EQ(snapshot.CopyProgramName(1, name, sizeof name), 6u);
        EXPECT_STREQ(name, "Chorus");
        // Index 3 is one past the last of three names: the copy reports 0 and still terminates the
        // buffer, so the old "Chorus" does not remain in it.
        EXPECT_EQ(snapshot.CopyProgramName(3, name, sizeof name), 0u);
        EXPECT_STREQ(name, "");
        EXPECT_EQ(snapshot.CopyProgramName(0, name, 4), 3u) << "cut to the caller's buffer";
        EXPECT_STREQ(name, "Ver");
    }
}

TEST(HostProgramSnapshot, LongNamesAreCutAtACharacterBoundaryAndListIsBounded) {
    HostProgramSnapshot snapshot;
    std::string longName(62, 'a');
    longName += "\xC3\xA9\xC3\xA9"; // 66 bytes; byte 63 is inside the first accented letter
    std::vector<std::string> names(200, "x");
    names[0] = longName;
    snapshot.Publish(names, 0);
    EXPECT_EQ(snapshot.GetProgramCount(), 128);
    char out[128];
    // The 128-byte buffer has room for all 66 bytes, so the cut is the snapshot's own: keeping 63
    // bytes would split the first two-byte letter, hence 62.
    EXPECT_EQ(snapshot.CopyProgramName(0, out, sizeof out), 62u);
    EXPECT_EQ(std::string(out), std::string(62, 'a'));
}

TEST(HostProgramSnapshot, ReaderNeverSeesAHalfWrittenName) {
    // List A: two names of 60 'a'; list B: three names of 30 'b'. A torn copy would mix
    // letters or lengths.
    const std::vector<std::string> listA(2, std::string(60, 'a'));
    const std::vector<std::string> listB(3, std::string(30, 'b'));
    HostProgramSnapshot snapshot;
    snapshot.Publish(listA, 0);
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::atomic<int> reads{0};
    std::thread reader([&] {
        char name[80];
        while (!stop.load()) {
            // Index 1 exists in both lists, so an empty result counts as torn too.
            const std::size_t n = snapshot.CopyProgramName(1, name, sizeof name);
            const char c = name[0];
            const bool whole = (c == 'a' && n == 60) || (c == 'b' && n == 30);
            bool uniform = true;
            for (std::size_t i = 0; i < n; ++i) uniform = uniform && name[i] == c;
            if (!whole || !uniform) ++torn;
            ++reads;
        }
    });
    for (int i = 0; i < 20000; ++i) snapshot.Publish(i % 2 == 0 ? listB : listA, 0);
    // The reader may hardly have run during the publishing loop, so it gets up to 5 seconds to
    // reach 1000 reads.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (reads.load() < 1000 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    stop = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0);
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell
