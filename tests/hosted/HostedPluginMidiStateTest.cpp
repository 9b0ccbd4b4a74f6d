// The MIDI a hosted plug-in receives: de-duplication, ordering, clamping, reset release and
// the end-of-block sync, read back from the juce::MidiBuffer the plug-in would get.

#include <gtest/gtest.h>

#include <cstring>
#include <type_traits>
#include <vector>

#include "hosted/HostedPluginMidiState.h"
#include "tests/support/AllocationGuard.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

// Feeds hand-built producer blocks to HostedPluginMidiState and compares the MIDI that comes out
// with literal lists of bytes and sample positions. Block describes one producer's events plus the
// note, velocity, channel and bend it ends on; the fixture's Run builds one block from pointers to
// such inputs, decodes it through Read and normally commits it. Committing makes successive Run
// calls in a test one continuous stream, because the next block starts from the notes and bends
// last committed. The lists are compared whole, so an extra, missing or reordered message fails.
// With the default 512 samples, a message at 511 usually comes from the end-of-block sync.
struct Msg {
    // Read stores -1 in b1 or b2 when a message is too short to have that byte, a value no real
    // MIDI byte can take.
    int b0, b1, b2, offset;
    bool operator==(const Msg&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in Msg's namespace. Bytes
// print in hex to match the expected lists, and std::dec comes back before the offset so that
// sample 20 does not print as 14.
std::ostream& operator<<(std::ostream& os, const Msg& m)
{
    return os << std::hex << "{" << m.b0 << " " << m.b1 << " " << m.b2 << std::dec << " @" << m.offset << "}";
}

std::vector<Msg> Read(const juce::MidiBuffer& midi)
{
    std::vector<Msg> out;
    for (const auto meta : midi) {
        // This check is non-fatal and the loop goes on after a failure, which is why the next
        // statement still tests the length before reading bytes 1 and 2.
        EXPECT_EQ(meta.numBytes, 3);
        out.push_back({meta.data[0], meta.numBytes > 1 ? meta.data[1] : -1, meta.numBytes > 2 ? meta.data[2] : -1,
                       meta.samplePosition});
    }
    return out;
}

// The casts keep the low eight bits, so tests can pass values outside the MIDI range, such as note
// 200 or velocity 255, and they reach the state unchanged. Channels count from 0.
NodeMidiEvent On(int channel, int note, int velocity, int offset)
{
    return {NodeMidiEvent::kNoteOn, static_cast<std::uint8_t>(channel), static_cast<std::uint8_t>(note),
            static_cast<std::uint8_t>(velocity), 0, offset};
}

NodeMidiEvent Off(int channel, int note, int offset)
{
    return {NodeMidiEvent::kNoteOff, static_cast<std::uint8_t>(channel), static_cast<std::uint8_t>(note), 0, 0, offset};
}

// The value is signed with 0 as the centre; on the wire it becomes value + 8192, sent as the low
// seven bits and then the high seven.
NodeMidiEvent Bend(int channel, int value, int offset)
{
    return {NodeMidiEvent::kPitchBend, static_cast<std::uint8_t>(channel), 0, 0, static_cast<std::int16_t>(value), offset};
}

// A producer block; by default it holds no note and has the centre bend on channel 0.
NodeMidiBuffer Block(std::vector<NodeMidiEvent> events, int currentNote = -1, int velocity = 100, int channel = 0,
                     int bend = 0)
{
    NodeMidiBuffer b;
    // A refused Push fails the test here, so a block never silently lacks one of its events.
    for (const auto& e : events) EXPECT_TRUE(b.Push(e));
    // The current values are what the sync compares with the state after the events have run; -1
    // means no note is held.
    b.currentNote = currentNote;
    b.currentVelocity = static_cast<std::uint8_t>(velocity);
    b.currentChannel = static_cast<std::uint8_t>(channel);
    b.currentBend = static_cast<std::int16_t>(bend);
    return b;
}

class HostedPluginMidiStateTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        state.Clear();
        // Space reserved up front keeps BuildBlock from growing the buffer. A three-byte message
        // takes 9 bytes in a juce::MidiBuffer, so a full queue of 128 needs 1152.
        midi.ensureSize(2048);
    }

    // One processed block: build, then commit as the node does after processBlock.
    std::vector<Msg> Run(std::vector<const NodeMidiBuffer*> inputs, int numSamples = 512, bool commit = true)
    {
        midi.clear();
        state.BuildBlock(inputs.data(), static_cast<int>(inputs.size()), numSamples, midi);
        auto out = Read(midi);
        // Passing commit = false models a block that was built but never processed: the next Run
        // starts from the same committed state again.
        if (commit) state.Commit();
        return out;
    }

    HostedPluginMidiState state;
    juce::MidiBuffer midi;
};

// Giving the state a member such as std::vector, which needs a real copy constructor, stops the
// build here.
static_assert(std::is_trivially_copyable_v<HostedPluginMidiState>,
              "the hand-over copies the state as a plain value");

// The second note-on finds 60 already held, so a note-off goes out first at the same sample, 20.
// The note-off at 30 empties the held set, which leaves the one at 40 nothing to release.
TEST_F(HostedPluginMidiStateTest, RepeatedNoteOnIsReStruckAndSecondNoteOffDropped)
{
    const auto in = Block({On(0, 60, 90, 10), On(0, 60, 80, 20), Off(0, 60, 30), Off(0, 60, 40)});
    const std::vector<Msg> expected = {
        {0x90, 60, 90, 10}, {0x80, 60, 0, 20}, {0x90, 60, 80, 20}, {0x80, 60, 0, 30}};
    EXPECT_EQ(Run({&in}), expected);
    EXPECT_EQ(state.overflowCount, 0);
}

TEST_F(HostedPluginMidiStateTest, InputsMergeByOffsetAndEarlierInputWinsTies)
{
    const auto a = Block({On(0, 60, 100, 5)}, 60);
    const auto b = Block({On(0, 67, 100, 2), On(0, 64, 100, 5)}, 64);
    // 67 is named by no producer at the end, so the sync releases it at the last sample.
    const std::vector<Msg> expected = {
        {0x90, 67, 100, 2}, {0x90, 60, 100, 5}, {0x90, 64, 100, 5}, {0x80, 67, 0, 511}};
    EXPECT_EQ(Run({&a, &b}), expected);
}

// Offsets are limited to 0..numSamples - 1, and a block of zero samples still delivers at 0: 600
// in 512 samples becomes 511, and 3 in 0 samples becomes 0.
TEST_F(HostedPluginMidiStateTest, OffsetsAreClampedIntoTheBlock)
{
    struct Case {
        int offset;
        int numSamples;
        int delivered;
    } const cases[] = {
        {600, 512, 511}, {-5, 512, 0}, {511, 512, 511}, {0, 512, 0}, {600, 1, 0}, {3, 0, 0}, {-1, 2, 0}, {9, 2, 1},
    };
    for (const auto& c : cases) {
        // Without this, note 60 would still be held from the previous case and the note-on would
        // be preceded by a note-off, giving two messages.
        state.Clear();
        const auto in = Block({On(0, 60, 100, c.offset)}, 60);
        const auto out = Run({&in}, c.numSamples);
        ASSERT_EQ(out.size(), 1u) << c.offset << "/" << c.numSamples;
        EXPECT_EQ(out[0].offset, c.delivered) << c.offset << "/" << c.numSamples;
    }
}

// Velocities are limited to 1..127. Zero has to be raised because MIDI reads a note-on with
// velocity 0 as a note-off, which would leave the plug-in silent while the state counts the note
// as held.
TEST_F(HostedPluginMidiStateTest, VelocityRule)
{
    struct Case {
        int velocity;
        int sent;
    } const cases[] = {{0, 1}, {1, 1}, {64, 64}, {127, 127}, {128, 127}, {200, 127}, {255, 127}};
    for (const auto& c : cases) {
        state.Clear();
        const auto in = Block({On(0, 60, c.velocity, 0)}, 60);
        const auto out = Run({&in});
        ASSERT_EQ(out.size(), 1u) << c.velocity;
        EXPECT_EQ(out[0], (Msg{0x90, 60, c.sent, 0})) << c.velocity;
    }
}

// No event is sent here, so the note-on comes from the sync alone; it must raise velocity 0 to 1
// just as the event path does.
TEST_F(HostedPluginMidiStateTest, CurrentNoteVelocityFollowsTheRuleToo)
{
    const auto in = Block({}, 60, 0);
    EXPECT_EQ(Run({&in}), (std::vector<Msg>{{0x90, 60, 1, 511}}));
}

TEST_F(HostedPluginMidiStateTest, PitchBendIsClampedOnTheWireButStoredRaw)
{
    // Each producer ends on the value it sent, so the sync adds nothing.
    const auto low = Block({Bend(0, -9000, 4)}, -1, 0, 0, -9000);
    EXPECT_EQ(Run({&low}), (std::vector<Msg>{{0xE0, 0x00, 0x00, 4}}));
    EXPECT_EQ(state.committedBend[0], -9000);

    // De-duplication compares the raw values: -9000 equals the stored -9000, so nothing is sent.
    const auto again = Block({Bend(0, -9000, 8)}, -1, 0, 0, -9000);
    EXPECT_TRUE(Run({&again}).empty());

    // -8192 is a different stored value, though it sends the same bytes.
    const auto floor = Block({Bend(0, -8192, 1)}, -1, 0, 0, -8192);
    EXPECT_EQ(Run({&floor}), (std::vector<Msg>{{0xE0, 0x00, 0x00, 1}}));

    // The repeat of 8191 at sample 6 is dropped. On the wire 8191 becomes 16383, or 7F 7F, and 1
    // becomes 8193, or 01 40.
    const auto high = Block({Bend(0, 8191, 3), Bend(0, 8191, 6), Bend(0, 1, 7), Bend(0, 8191, 9)}, -1, 0, 0, 8191);
    EXPECT_EQ(Run({&high}),
              (std::vector<Msg>{{0xE0, 0x7F, 0x7F, 3}, {0xE0, 0x01, 0x40, 7}, {0xE0, 0x7F, 0x7F, 9}}));

    const auto centre = Block({Bend(0, 0, 2)});
    EXPECT_EQ(Run({&centre}), (std::vector<Msg>{{0xE0, 0x00, 0x40, 2}}));
}

// Channel 0x1F keeps its low four bits and becomes 15; note 200 keeps its low seven and becomes
// 72. The sync has to mask the channel the same way, or it would not recognise the note as held
// and would add messages at 511.
TEST_F(HostedPluginMidiStateTest, ChannelAndNoteUseOnlyTheirLowBits)
{
    const auto in = Block({On(0x1F, 200, 100, 0)}, 72, 100, 0x1F);
    EXPECT_EQ(Run({&in}), (std::vector<Msg>{{0x9F, 72, 100, 0}}));
    EXPECT_EQ(state.overflowCount, 0);
}

// Kind 7 must not mark note 60 as held either, or the sync would release it. The note-off for 61
// is dropped because that note was never struck.
TEST_F(HostedPluginMidiStateTest, UnknownKindsAreDropped)
{
    auto odd = On(0, 60, 100, 0);
    odd.kind = 7;
    const auto in = Block({odd, Off(0, 61, 1)});
    EXPECT_TRUE(Run({&in}).empty());
}

TEST_F(HostedPluginMidiStateTest, ResetReleasesHeldNotesAndCentresBendAtStartThenResyncs)
{
    const auto a = Block({On(0, 40, 90, 0), Bend(0, 1000, 0)}, 40, 90, 0, 1000);
    // Both producers end on bend 1000 because they share channel 0, where the sync takes the bend
    // of the later input.
    const auto b = Block({On(0, 52, 70, 0)}, 52, 70, 0, 1000);
    Run({&a, &b});

    state.resetPending = true;
    const auto stillA = Block({}, 40, 90, 0, 1000);
    const auto stillB = Block({}, 52, 70, 0, 1000);
    const std::vector<Msg> expected = {
        {0x80, 40, 0, 0}, {0x80, 52, 0, 0}, {0xE0, 0x00, 0x40, 0},
        // The producers still hold both notes and the bend: struck again at the last sample.
        {0xE0, (1000 + 8192) & 0x7F, (1000 + 8192) >> 7, 511}, {0x90, 40, 90, 511}, {0x90, 52, 70, 511}};
    // Left uncommitted so the pending flag can be checked before and after Commit. The bend 1000
    // goes out as 9192, which splits into 104 and 71.
    EXPECT_EQ(Run({&stillA, &stillB}, 512, false), expected);
    EXPECT_TRUE(state.resetPending) << "stays pending until the block is committed";
    state.Commit();
    EXPECT_FALSE(state.resetPending);
}

// Channel 1 is listed first among the inputs, so the expected order can only come from the channel
// number. Each channel gets its note-offs and then its bend, unlike the sync, which sends bends
// first. The reset has already released and centred everything, so the sync adds nothing at 511.
TEST_F(HostedPluginMidiStateTest, ResetSweepsChannelByChannelAscending)
{
    const auto ch1 = Block({}, 10, 100, 1, -300);
    const auto ch0 = Block({}, 100, 100, 0, 200);
    Run({&ch1, &ch0});

    state.resetPending = true;
    const std::vector<Msg> expected = {
        {0x80, 100, 0, 0}, {0xE0, 0x00, 0x40, 0}, {0x81, 10, 0, 0}, {0xE1, 0x00, 0x40, 0}};
    EXPECT_EQ(Run({}), expected);
}

TEST_F(HostedPluginMidiStateTest, CurrentNoteIsStruckAndReleasedAtTheLastSample)
{
    const auto holding = Block({}, 64, 77);
    EXPECT_EQ(Run({&holding}, 256), (std::vector<Msg>{{0x90, 64, 77, 255}}));
    const auto released = Block({});
    EXPECT_EQ(Run({&released}, 256), (std::vector<Msg>{{0x80, 64, 0, 255}}));
    // The release was committed by the previous Run, so an unchanged producer causes no further
    // traffic.
    EXPECT_TRUE(Run({&released}, 256).empty());
}

TEST_F(HostedPluginMidiStateTest, WithoutInputsEverythingIsReleasedAndCentred)
{
    const auto ch1 = Block({}, 10, 100, 1, -300);
    const auto ch0 = Block({}, 100, 100, 0, 200);
    Run({&ch1, &ch0});

    midi.clear();
    // A null array with a count of 0 is a valid call. Note 100 on channel 0 sorts as 100 and note
    // 10 on channel 1 as 138, which gives the order below.
    state.BuildBlock(nullptr, 0, 128, midi);
    const std::vector<Msg> expected = {
        // Bends first, then note-offs in ascending channel * 128 + note.
        {0xE0, 0x00, 0x40, 127}, {0xE1, 0x00, 0x40, 127}, {0x80, 100, 0, 127}, {0x81, 10, 0, 127}};
    EXPECT_EQ(Read(midi), expected);
}

TEST_F(HostedPluginMidiStateTest, NullEntriesAndInputsBeyondEightAreIgnored)
{
    const auto empty = Block({});
    const auto first = Block({On(0, 60, 100, 0)}, 60);
    const auto ninth = Block({On(0, 61, 100, 0)}, 61, 100, 5, 900);
    // The null entry uses up one of the eight places. If it were skipped without counting, the
    // last block would be the eighth one read and would add note 61 and a bend on channel 5.
    std::vector<const NodeMidiBuffer*> inputs = {&first, nullptr, &empty, &empty, &empty, &empty, &empty, &empty, &ninth};
    EXPECT_EQ(Run(inputs), (std::vector<Msg>{{0x90, 60, 100, 0}}));
}

TEST_F(HostedPluginMidiStateTest, OnlyThirtyTwoEventsOfAnInputAreRead)
{
    NodeMidiBuffer in;
    // The array is filled directly because the count set below is deliberately larger than what it
    // holds.
    for (int i = 0; i < NodeMidiBuffer::kCapacity; ++i) in.events[static_cast<std::size_t>(i)] = On(0, i, 100, i);
    in.count = 40; // a producer that over-counted must not be read past its array
    in.currentNote = -1;
    const auto out = Run({&in});
    // 32 note-ons, then the sync releases all 32 at the last sample.
    ASSERT_EQ(out.size(), 64u);
    EXPECT_EQ(out[31], (Msg{0x90, 31, 100, 31}));
    EXPECT_EQ(out[32], (Msg{0x80, 0, 0, 511}));

    NodeMidiBuffer negative = in;
    // A negative count is treated as no events.
    negative.count = -3;
    negative.currentNote = -1;
    state.Clear();
    EXPECT_TRUE(Run({&negative}).empty());
}

// Both inputs name note 60 on channel 2, so it is struck once, with the later input's velocity 90.
// Bend 200 becomes 8392, which splits into 72 and 65.
TEST_F(HostedPluginMidiStateTest, LaterInputOverridesBendAndVelocityOnTheSameChannel)
{
    const auto a = Block({}, 60, 50, 2, 100);
    const auto b = Block({}, 60, 90, 2, 200);
    EXPECT_EQ(Run({&a, &b}), (std::vector<Msg>{{0xE2, (200 + 8192) & 0x7F, (200 + 8192) >> 7, 511}, {0x92, 60, 90, 511}}));
}

TEST_F(HostedPluginMidiStateTest, OverflowIsCountedAndRepairedByTheNextBlock)
{
    // Eight inputs of 32 distinct note-ons each: 256 events for a 128-entry queue.
    std::vector<NodeMidiBuffer> blocks(8);
    std::vector<const NodeMidiBuffer*> inputs;
    for (int i = 0; i < 8; ++i) {
        for (int k = 0; k < 32; ++k) blocks[static_cast<std::size_t>(i)].Push(On(i, k, 100, k));
        blocks[static_cast<std::size_t>(i)].currentNote = -1;
        inputs.push_back(&blocks[static_cast<std::size_t>(i)]);
    }
    const auto first = Run(inputs);
    ASSERT_EQ(first.size(), 128u);
    // Merge order is offset, then input: the first 128 are offsets 0..15 of all eight inputs.
    EXPECT_EQ(first[0], (Msg{0x90, 0, 100, 0}));
    EXPECT_EQ(first[1], (Msg{0x91, 0, 100, 0}));
    // Eight inputs share each offset, so entry 127 is offset 127 / 8 = 15 from input 127 % 8 = 7.
    EXPECT_EQ(first[127], (Msg{0x97, 15, 100, 15}));
    // 128 note-ons and the 128 sync note-offs found no room.
    EXPECT_EQ(state.overflowCount, 256);

    // The held state reflects only what was queued, so the next block releases exactly those.
    const auto second = Run({});
    ASSERT_EQ(second.size(), 128u);
    // The count covers one block only; BuildBlock starts it again from zero.
    EXPECT_EQ(state.overflowCount, 0);
    EXPECT_EQ(second[0], (Msg{0x80, 0, 0, 511}));
    // Sixteen notes per channel were queued, 0 to 15, so entry 16 is the first note of channel 1.
    EXPECT_EQ(second[16], (Msg{0x81, 0, 0, 511}));
    EXPECT_TRUE(Run({}).empty());
}

// A note-on sent without its note-off would strike a sounding note twice, so the pair is dropped
// together and counts as one overflow.
TEST_F(HostedPluginMidiStateTest, RefusedNoteOffKeepsTheNoteHeldAndDropsItsNoteOn)
{
    // Fill the queue with 128 note-ons over four inputs, then re-strike a held note.
    std::vector<NodeMidiBuffer> blocks(5);
    std::vector<const NodeMidiBuffer*> inputs;
    for (int i = 0; i < 4; ++i) {
        for (int k = 0; k < 32; ++k) blocks[static_cast<std::size_t>(i)].Push(On(i, k, 100, 0));
        blocks[static_cast<std::size_t>(i)].currentNote = -1;
        inputs.push_back(&blocks[static_cast<std::size_t>(i)]);
    }
    // Offset 1 sorts this after the 128 events at offset 0, so it meets a queue that is already
    // full.
    blocks[4].Push(On(0, 5, 100, 1));
    // Naming note 5 keeps the sync from releasing it, which leaves 127 of the 128 held notes to
    // release.
    blocks[4].currentNote = 5;
    inputs.push_back(&blocks[4]);

    midi.clear();
    state.BuildBlock(inputs.data(), static_cast<int>(inputs.size()), 512, midi);
    EXPECT_EQ(state.eventCount, 128);
    EXPECT_EQ(Read(midi).back(), (Msg{0x93, 31, 100, 0}));
    // The re-strike's note-off found no room, so its note-on is dropped too; the sync's 127
    // note-offs also overflow. Note 5 on channel 0 stays held.
    EXPECT_EQ(state.overflowCount, 1 + 127);
    // Bit 5 of the first 64-bit word stands for note 5 on channel 0.
    EXPECT_NE(state.workingHeld[0] & (std::uint64_t{1} << 5), 0u);
}

TEST_F(HostedPluginMidiStateTest, BlockWithoutCommitLeavesTheCommittedStateAlone)
{
    const auto holding = Block({On(0, 60, 100, 3)}, 60);
    EXPECT_EQ(Run({&holding}, 512, false).size(), 1u);
    // The plug-in never ran that block: the next one starts again from what it holds.
    EXPECT_EQ(Run({&holding}), (std::vector<Msg>{{0x90, 60, 100, 3}}));
    // Both runs below send the same note-off, because neither commits the release.
    const auto released = Block({});
    EXPECT_EQ(Run({&released}, 512, false), (std::vector<Msg>{{0x80, 60, 0, 511}}));
    EXPECT_EQ(Run({&released}, 512, false), (std::vector<Msg>{{0x80, 60, 0, 511}}));
}

TEST_F(HostedPluginMidiStateTest, ForgetDropsHeldNotesAndPendingResetForANewInstance)
{
    const auto holding = Block({}, 60, 100, 0, 500);
    Run({&holding});
    state.resetPending = true;
    state.Forget();
    EXPECT_FALSE(state.resetPending);
    // The new instance holds nothing: no note-off for 60 and no centring of a bend it never got.
    EXPECT_TRUE(Run({}).empty());
}

// Forget resets what the next block starts from, not the result of the block just built: its
// single queued note-on and its working held bits can still be read.
TEST_F(HostedPluginMidiStateTest, ForgetKeepsTheWorkingStateAndQueue)
{
    const auto holding = Block({}, 60);
    Run({&holding});
    state.Forget();
    EXPECT_EQ(state.eventCount, 1);
    EXPECT_NE(state.workingHeld[0] & (std::uint64_t{1} << 60), 0u);
    EXPECT_EQ(state.committedHeld[0], 0u);
}

TEST_F(HostedPluginMidiStateTest, ClearZeroesEverything)
{
    // The commit puts a note and a bend into both the committed and the working arrays, so the
    // zero checks below have something to detect.
    const auto holding = Block({}, 60, 100, 3, 700);
    Run({&holding});
    state.resetPending = true;
    state.overflowCount = 5;
    state.Clear();
    HostedPluginMidiState zero{};
    EXPECT_EQ(std::memcmp(&state.committedHeld, &zero.committedHeld, sizeof zero.committedHeld), 0);
    EXPECT_EQ(std::memcmp(&state.workingHeld, &zero.workingHeld, sizeof zero.workingHeld), 0);
    EXPECT_EQ(state.committedBend, zero.committedBend);
    EXPECT_EQ(state.workingBend, zero.workingBend);
    EXPECT_EQ(state.eventCount, 0);
    EXPECT_EQ(state.overflowCount, 0);
    EXPECT_FALSE(state.resetPending);
    EXPECT_EQ(state.events[0].status, 0);
}

TEST_F(HostedPluginMidiStateTest, BuildBlockDoesNotAllocateIntoAPreparedBuffer)
{
    std::vector<NodeMidiBuffer> blocks(8);
    std::vector<const NodeMidiBuffer*> inputs;
    for (int i = 0; i < 8; ++i) {
        // Offsets run from 600 down to 569, all past the block, so every event is clamped to 511
        // and the merge has to settle nothing but ties.
        for (int k = 0; k < 32; ++k) blocks[static_cast<std::size_t>(i)].Push(On(i, 127 - k, 100, 600 - k));
        blocks[static_cast<std::size_t>(i)].currentNote = i * 3;
        blocks[static_cast<std::size_t>(i)].currentChannel = static_cast<std::uint8_t>(15 - i);
        blocks[static_cast<std::size_t>(i)].currentBend = static_cast<std::int16_t>(100 * i);
        inputs.push_back(&blocks[static_cast<std::size_t>(i)]);
    }
    Run(inputs);
    // The pending reset makes the guarded build cover the release sweep as well as the merge, the
    // full queue and the sync.
    state.resetPending = true;
    midi.clear();
    {
        // The guard lives only in this scope, so the test macro after it is free to allocate.
        AllocationGuard guard;
        state.BuildBlock(inputs.data(), 8, 512, midi);
        state.Commit();
        // juce::MidiBuffer::clear keeps its storage, so the second build can reuse it. It also
        // leaves just that build's messages in the buffer for the count compared below.
        midi.clear();
        state.BuildBlock(nullptr, 0, 512, midi);
    }
    EXPECT_EQ(state.eventCount, midi.getNumEvents());
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
