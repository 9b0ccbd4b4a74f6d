/*
 * Checks the per-block MIDI queue of the guitar converter and the engine output that gathers such
 * blocks. Both have a fixed capacity, so most tests fill them and look at what is dropped and what
 * still gets in. The shared rule is that a note off outranks a pitch bend: the queue keeps a slot
 * free for each held note, and the engine output gives up an old bend. Held notes are state that
 * outlives a block, while `count` starts again from zero.
 */
#include "engine/dsp/GuitarToMidiEventQueue.h"

#include <gtest/gtest.h>

#include "tests/support/AllocationGuard.h"

namespace tonewell {
namespace {
namespace TONEWELL_UNITY_ID {

TEST(GuitarToMidiEventQueue, NoteOffClampsTheNoteAndFillsTheRecord) {
    struct Case {
        int note, sent;
    } cases[] = {{200, 127}, {-3, 0}, {64, 64}, {127, 127}, {0, 0}};
    GuitarToMidiEventQueue q;
    q.channel = 9;
    {
        // Note offs are accepted here without a preceding note on. The numbers 100 to 104 are
        // sample offsets, which tie each record to its case.
        test::AllocationGuard guard;
        for (int i = 0; i < 5; ++i) q.PushNoteOff(cases[i].note, 100 + i);
    }
    ASSERT_EQ(q.count, 5);
    for (int i = 0; i < 5; ++i) {
        const auto& e = q.events[static_cast<std::size_t>(i)];
        // Kind 1 is the note off, and the channel comes from the queue, not from the push call.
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
        // The event holds 16 bits: 0x12345 is stored as 0x2345, while `lastBend` keeps the whole
        // 0x12345.
        short stored;
    } cases[] = {{0, 0}, {8191, 8191}, {-8192, -8192}, {0x12345, 0x2345}, {-1, -1}};
    GuitarToMidiEventQueue q;
    q.channel = 2;
    for (const auto& c : cases) {
        q.PushPitchBend(c.value, 7);
        // Each push appends, so the newest event is at count - 1; five events stay well below the
        // capacity.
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
    // Fills the queue with notes 40 to 71 at offsets 0 to 31, so the last slot has known contents
    // to compare after the overflow.
    for (int i = 0; i < 32; ++i) q.PushNoteOff(40 + i, i);
    ASSERT_EQ(q.count, 32);
    {
        test::AllocationGuard guard;
        q.PushNoteOff(60, 99); // the 33rd
        q.PushPitchBend(1234, 99);
    }
    EXPECT_EQ(q.count, 32);
    // The bend found no slot, yet its value is remembered. The last stored event must still be
    // note 71 at offset 31, as a full queue overwrites nothing here.
    EXPECT_EQ(q.lastBend, 1234);
    EXPECT_EQ(q.events[31].data1, 71);
    EXPECT_EQ(q.events[31].sampleOffset, 31);
}

// A flood of bends and legato changes in one block, as the converter writes them: every
// note the instrument was given is taken back, and the block never holds more than 32.
TEST(GuitarToMidiEventQueue, AFloodNeverCostsTheNoteOffOfAHeldNote) {
    GuitarToMidiEventQueue q;
    q.channel = 3;
    ASSERT_TRUE(q.PushNoteOn(45, 100, 0));
    int onsSent = 1, offsSent = 0;
    int sounding = 45;
    {
        test::AllocationGuard guard;
        for (int i = 0; i < 200; ++i) {
            q.PushPitchBend(i * 40, i);
            // True for i = 6, 13, 20 and so on, 28 times in 200 rounds, so the changes go on long
            // after the block is full.
            if (i % 7 == 6) { // legato: the new note, then the old one's note off
                const int next = sounding == 45 ? 48 : 45;
                if (q.PushNoteOn(next, 100, i)) ++onsSent;
                // A note on may have been refused while `sounding` still moved on to it. Only a
                // note that the queue holds is owed a note off, so this asks the queue first.
                if (q.Held(3, static_cast<std::uint8_t>(sounding))) {
                    EXPECT_TRUE(q.PushNoteOff(sounding, i)) << i;
                    ++offsSent;
                }
                sounding = next;
            }
        }
    }
    // The count may stop at 31 because a note that is still held reserves the last slot.
    EXPECT_GE(q.count, 31);
    EXPECT_GT(q.dropped, 0u);
    EXPECT_GT(offsSent, 2);
    int ons = 0, offs = 0;
    // Counts what is really stored. Each push that returned true must be found here, so an
    // accepted note may not be dropped later to make room.
    for (int i = 0; i < q.count; ++i) {
        ons += q.events[static_cast<std::size_t>(i)].kind == NodeMidiEvent::kNoteOn;
        offs += q.events[static_cast<std::size_t>(i)].kind == NodeMidiEvent::kNoteOff;
    }
    EXPECT_EQ(ons, onsSent);
    EXPECT_EQ(offs, offsSent);
    // Whatever the instrument still holds gets its note off, full block or not.
    EXPECT_LE(q.heldCount, 1);
    for (const int note : {45, 48}) {
        if (q.Held(3, static_cast<std::uint8_t>(note))) {
            EXPECT_TRUE(q.PushNoteOff(note, 199));
        }
    }
    EXPECT_EQ(q.heldCount, 0);
    EXPECT_LE(q.count, 32);
}

TEST(GuitarToMidiEventQueue, HeldNotesCarryOverToTheNextBlock) {
    GuitarToMidiEventQueue q;
    ASSERT_TRUE(q.PushNoteOn(60, 90, 10));
    // Only the count is cleared. Note 60 stays held, so its reserved slot carries over and 40
    // bends fill 31 slots instead of 32.
    q.count = 0; // the next block
    for (int i = 0; i < 40; ++i) q.PushPitchBend(i, i);
    EXPECT_EQ(q.count, 31) << "one slot stays free for note 60";
    EXPECT_FALSE(q.PushNoteOn(61, 90, 50)) << "no room for a note and its note off";
    // This note off may take the slot that was refused to note 61, and brings the block to exactly
    // 32.
    EXPECT_TRUE(q.PushNoteOff(60, 50));
    EXPECT_EQ(q.count, 32);
}

TEST(EngineMidiOutput, AFullBlockTakesANoteOffInPlaceOfTheLatestBend) {
    EngineMidiOutput out;
    NodeMidiBuffer bends;
    for (int i = 0; i < NodeMidiBuffer::kCapacity; ++i) {
        NodeMidiEvent e;
        // One note on sits among the bends of each block, so the eight blocks hold eight that must
        // survive the overflow.
        e.kind = i == 5 ? NodeMidiEvent::kNoteOn : NodeMidiEvent::kPitchBend;
        e.data1 = 50;
        e.sampleOffset = i;
        bends.Push(e);
    }
    // The block start is added to each event's own offset: event 30 of block 7 ends up at 730. The
    // eight full buffers fill the output exactly.
    for (int block = 0; block < 8; ++block) out.Append(bends, block * 100);
    ASSERT_EQ(out.count, EngineMidiOutput::kCapacity);
    NodeMidiBuffer last;
    NodeMidiEvent bend, off;
    bend.kind = NodeMidiEvent::kPitchBend;
    off.kind = NodeMidiEvent::kNoteOff;
    off.data1 = 50;
    off.sampleOffset = 7;
    // The bend comes before the note off, so it meets a full output first and is dropped. The note
    // off then evicts the stored bend at 731, which leaves 730 as its neighbour.
    last.Push(bend);
    last.Push(off);
    {
        test::AllocationGuard guard;
        out.Append(last, 900);
    }
    EXPECT_EQ(out.count, EngineMidiOutput::kCapacity);
    EXPECT_EQ(out.dropped, 2) << "the new bend and the latest old one";
    const NodeMidiEvent& tail = out.events[static_cast<std::size_t>(out.count - 1)];
    EXPECT_EQ(tail.kind, NodeMidiEvent::kNoteOff);
    EXPECT_EQ(tail.sampleOffset, 907);
    // The rest keep their order; the bend that made room was the last one before it.
    EXPECT_EQ(out.events[static_cast<std::size_t>(out.count - 2)].sampleOffset, 700 + 30);
    int ons = 0;
    for (int i = 0; i < out.count; ++i) ons += out.events[static_cast<std::size_t>(i)].kind == NodeMidiEvent::kNoteOn;
    // One per block: making room removed a bend and no note on.
    EXPECT_EQ(ons, 8);
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell
