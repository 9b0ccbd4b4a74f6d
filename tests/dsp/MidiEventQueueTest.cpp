#include "engine/dsp/GuitarToMidiEventQueue.h"

#include <gtest/gtest.h>

#include "tests/support/AllocationGuard.h"

namespace tonewell {
namespace {

TEST(GuitarToMidiEventQueue, NoteOffClampsTheNoteAndFillsTheRecord) {
    struct Case {
        int note, sent;
    } cases[] = {{200, 127}, {-3, 0}, {64, 64}, {127, 127}, {0, 0}};
    GuitarToMidiEventQueue q;
    q.channel = 9;
    {
        test::AllocationGuard guard;
        for (int i = 0; i < 5; ++i) q.PushNoteOff(cases[i].note, 100 + i);
    }
    ASSERT_EQ(q.count, 5);
    for (int i = 0; i < 5; ++i) {
        const auto& e = q.events[static_cast<std::size_t>(i)];
        EXPECT_EQ(e.kind, 1);
        EXPECT_EQ(e.channel, 9);
        EXPECT_EQ(e.data1, cases[i].sent);
        EXPECT_EQ(e.data2, 0);
        EXPECT_EQ(e.value, 0);
        EXPECT_EQ(e.sampleOffset, 100 + i);
    }
}

TEST(GuitarToMidiEventQueue, PitchBendKeepsLowSixteenBitsAndRecordsLastBend) {
    struct Case {
        int value;
        short stored;
    } cases[] = {{0, 0}, {8191, 8191}, {-8192, -8192}, {0x12345, 0x2345}, {-1, -1}};
    GuitarToMidiEventQueue q;
    q.channel = 2;
    for (const auto& c : cases) {
        q.PushPitchBend(c.value, 7);
        const auto& e = q.events[static_cast<std::size_t>(q.count - 1)];
        EXPECT_EQ(e.kind, 2);
        EXPECT_EQ(e.channel, 2);
        EXPECT_EQ(e.data1, 0);
        EXPECT_EQ(e.value, c.stored);
        EXPECT_EQ(e.sampleOffset, 7);
        EXPECT_EQ(q.lastBend, c.value);
    }
}

TEST(GuitarToMidiEventQueue, FullQueueDropsEventsButStillRecordsTheBend) {
    GuitarToMidiEventQueue q;
    for (int i = 0; i < 32; ++i) q.PushNoteOff(40 + i, i);
    ASSERT_EQ(q.count, 32);
    {
        test::AllocationGuard guard;
        q.PushNoteOff(60, 99); // the 33rd
        q.PushPitchBend(1234, 99);
    }
    EXPECT_EQ(q.count, 32);
    EXPECT_EQ(q.lastBend, 1234);
    EXPECT_EQ(q.events[31].data1, 71);
    EXPECT_EQ(q.events[31].sampleOffset, 31);
}

} // namespace
} // namespace tonewell
