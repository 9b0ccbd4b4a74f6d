/*
 * Tests the two classes that carry MIDI data between an audio thread and the user interface.
 * MidiEventLog takes events through Push and hands them on by two routes: DrainEvents gives them
 * to a callback, and BuildMidiLogMessage sends them as JSON text to the sink passed to the
 * constructor. It also merges queued actions until DrainActions collects them. ControllerDisplay
 * turns a preset name into a SysEx frame that waits until TakePendingMessage copies it out. The
 * single-threaded tests pin exact results, the threaded ones check order, totals and whole frames,
 * and allocation guards cover calls that must stay off the heap.
 */
#include "storage/ControllerDisplay.h"
#include "storage/MidiEventLog.h"

#include "tests/support/AllocationGuard.h"

#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tonewell {
namespace {
namespace TONEWELL_UNITY_ID {
using nlohmann::json;

struct Collected {
    std::vector<json> messages;
    // The returned function holds a pointer to this object, so a Collected must outlive the log
    // and stay where it is. The tests declare it before the log, which means it is destroyed after
    // it.
    MidiEventLog::UiSink Sink() {
        return [this](const std::string& text) { messages.push_back(json::parse(text)); };
    }
};

TEST(MidiEventLog, NamesEveryStatusRange) {
    struct Case {
        std::uint8_t status, data2;
        const char* name;
    };
    // The upper four bits of the status select the name, so 0x80 and 0x8F agree. A 0x9n status
    // also depends on data2: 1 is still a NoteOn, while 0 counts as a NoteOff.
    const Case cases[] = {{0x80, 64, "NoteOff"},       {0x8F, 0, "NoteOff"},     {0x90, 1, "NoteOn"},
                          {0x9F, 0, "NoteOff"},        {0xA3, 5, "Aftertouch"},  {0xB0, 0, "CC"},
                          {0xCF, 0, "ProgramChange"},  {0xD1, 0, "ChanPress"},   {0xE2, 0, "PitchBend"},
                          {0x00, 0, "Unknown"},        {0x7F, 0, "Unknown"},     {0xF8, 0, "Unknown"}};
    for (const Case& c : cases) EXPECT_STREQ(MidiEventLog::MidiTypeName(c.status, c.data2), c.name) << int(c.status);
}

TEST(MidiEventLog, LoggedEventsBecomeOneMessageEach) {
    Collected page;
    MidiEventLog log(page.Sink());
    log.SetEnabled(true);
    // The low four bits of the status become the channel: 0xBF gives CC on channel 15. The 0xF3
    // event below shows that an unknown type is still reported, with channel 3.
    log.Push({0xBF, 7, 100, 3});
    log.Push({0x90, 60, 0, 9});
    log.Push({0xF3, 1, 2, 0});
    log.BuildMidiLogMessage();
    ASSERT_EQ(page.messages.size(), 3u);
    EXPECT_EQ(page.messages[0], json::parse(R"({"type":"midiLog","midiType":"CC","channel":15,"data1":7,"data2":100})"));
    EXPECT_EQ(page.messages[1], json::parse(R"({"type":"midiLog","midiType":"NoteOff","channel":0,"data1":60,"data2":0})"));
    EXPECT_EQ(page.messages[2], json::parse(R"({"type":"midiLog","midiType":"Unknown","channel":3,"data1":1,"data2":2})"));
    log.BuildMidiLogMessage();
    EXPECT_EQ(page.messages.size(), 3u); // nothing twice
}

TEST(MidiEventLog, DisabledLogStillFeedsTheRouterButNotThePage) {
    Collected page;
    MidiEventLog log(page.Sink());
    // SetEnabled has not been called yet, so this also pins that a new log starts disabled.
    log.Push({0x90, 60, 100, 0});
    log.BuildMidiLogMessage();
    EXPECT_TRUE(page.messages.empty());
    ASSERT_TRUE(log.HasQueuedEvents());
    std::vector<MidiEvent> routed;
    log.DrainEvents([&](const MidiEvent& e) { routed.push_back(e); });
    ASSERT_EQ(routed.size(), 1u);
    EXPECT_EQ(routed[0].data1, 60);
    EXPECT_FALSE(log.HasQueuedEvents());

    // Switching off drops events the page has not been sent yet.
    log.SetEnabled(true);
    log.Push({0x90, 61, 100, 0});
    log.SetEnabled(false);
    log.SetEnabled(true);
    log.BuildMidiLogMessage();
    EXPECT_TRUE(page.messages.empty());
}

TEST(MidiEventLog, QueuesAreBoundedAt256And512) {
    Collected page;
    MidiEventLog log(page.Sink());
    log.SetEnabled(true);
    // 600 events overflow both queues. Offsets 0 to 255 come back from DrainEvents, so a full
    // queue refuses new events and keeps the old ones.
    for (int i = 0; i < 600; ++i) log.Push({0xB0, static_cast<std::uint8_t>(i & 0x7F), 0, i});
    std::vector<int> offsets;
    log.DrainEvents([&](const MidiEvent& e) { offsets.push_back(e.sampleOffset); });
    ASSERT_EQ(offsets.size(), 256u);
    for (int i = 0; i < 256; ++i) EXPECT_EQ(offsets[i], i);
    log.BuildMidiLogMessage();
    EXPECT_EQ(page.messages.size(), 512u);
    // The last message is event 511, whose data1 is 127. Had old events been overwritten, it would
    // be event 599 with data1 87.
    EXPECT_EQ(page.messages.back()["data1"], 511 & 0x7F);
}

TEST(MidiEventLog, AudioThreadCallsNeverTouchTheHeap) {
    Collected page;
    MidiEventLog log(page.Sink());
    log.SetEnabled(true);
    int drained = 0;
    {
        test::AllocationGuard guard;
        // 700 pushes go past both capacities, so the path for a full queue is measured as well.
        for (int i = 0; i < 700; ++i) log.Push({0x90, 60, 100, i});
        log.DrainEvents([&](const MidiEvent&) { ++drained; });
        log.QueueAction(1, 1, true);
        log.QueueAction(0, 4, false);
        log.QueueAction(9, 4, false);
        (void)log.ActionsPending();
    }
    // Checked after the guard's block has closed, so the guard covers the log's calls alone.
    EXPECT_EQ(drained, 256);
}

TEST(MidiEventLog, MonitorRingHandsEventsAcrossThreadsInOrder) {
    // This vector has no lock: it relies on the sink running inside BuildMidiLogMessage, which is
    // called on the test thread alone.
    std::vector<int> seen;
    // Each event carries its block number over both data bytes (a multiple of 128 events
    // may be dropped at once, so data1 alone could repeat without a fault).
    MidiEventLog log([&](const std::string& text) {
        const json message = json::parse(text);
        seen.push_back(message["data2"].get<int>() * 128 + message["data1"].get<int>());
    });
    log.SetEnabled(true);
    std::atomic<bool> done{false};
    std::thread audio([&] {
        for (int block = 0; block < 2000; ++block) {
            // Splits the block number into two 7-bit values that the sink joins again: block 1999
            // becomes data2 15 and data1 79, and 15 * 128 + 79 = 1999.
            log.Push({0xB0, static_cast<std::uint8_t>(block % 128), static_cast<std::uint8_t>(block / 128), 0});
            log.DrainEvents([](const MidiEvent&) {});
            if (block % 50 == 0) std::this_thread::yield();
        }
        done = true;
    });
    while (!done) log.BuildMidiLogMessage();
    audio.join();
    // Collects events pushed after the loop's last pass but before done was seen.
    log.BuildMidiLogMessage();
    ASSERT_FALSE(seen.empty());
    // Dropped events are allowed when the ring is full; reordering and duplicates are not.
    for (std::size_t i = 1; i < seen.size(); ++i) {
        EXPECT_GT(seen[i], seen[i - 1]) << i;
    }
}

TEST(MidiEventLog, ActionsMergeByKindAndKeepTheOrderOfTheirLastUpdate) {
    MidiEventLog log;
    EXPECT_FALSE(log.ActionsPending());
    // With true the value is added to the waiting one of the same kind, with false it replaces it.
    // Kind 1 ends at 1 + 1 - 1 = 1 and kind 0 at 5. Their last updates came in the order 3, 1, 0,
    // which is the order of the batch.
    log.QueueAction(1, 1, true);
    log.QueueAction(0, 3, false);
    log.QueueAction(1, 1, true);
    log.QueueAction(3, 2, false);
    log.QueueAction(1, -1, true);
    log.QueueAction(0, 5, false);
    // Kind 4 is refused with false and leaves no entry, hence the count of 3 below.
    EXPECT_FALSE(log.QueueAction(4, 1, false));
    EXPECT_TRUE(log.ActionsPending());
    MidiActionBatch batch;
    {
        test::AllocationGuard guard;
        batch = log.DrainActions();
    }
    ASSERT_EQ(batch.count, 3u);
    EXPECT_EQ(batch.entries[0].kind, 3);
    EXPECT_EQ(batch.entries[0].value, 2);
    EXPECT_EQ(batch.entries[1].kind, 1);
    EXPECT_EQ(batch.entries[1].value, 1);
    EXPECT_EQ(batch.entries[2].kind, 0);
    EXPECT_EQ(batch.entries[2].value, 5);
    EXPECT_FALSE(log.ActionsPending());
    EXPECT_EQ(log.DrainActions().count, 0u);
}

TEST(MidiEventLog, ConcurrentAccumulatingActionsLoseNoStep) {
    MidiEventLog log;
    long long total = 0;
    // Starts at 4 rather than counting up, so the drain loop cannot end before the producers have
    // begun.
    std::atomic<int> running{4};
    std::vector<std::thread> producers;
    for (int t = 0; t < 4; ++t) {
        producers.emplace_back([&] {
            for (int i = 0; i < 5000; ++i) log.QueueAction(1, 1, true);
            --running;
        });
    }
    while (running > 0) {
        MidiActionBatch b = log.DrainActions();
        // One entry may hold many merged steps, so the values are summed, not the entries counted.
        // The drain after the joins picks up steps queued since the loop's last one: 4 * 5000 =
        // 20000.
        for (std::uint64_t i = 0; i < b.count; ++i) total += b.entries[i].value;
    }
    for (auto& p : producers) p.join();
    MidiActionBatch b = log.DrainActions();
    for (std::uint64_t i = 0; i < b.count; ++i) total += b.entries[i].value;
    EXPECT_EQ(total, 20000);
}

std::vector<std::uint8_t> Take(ControllerDisplay& display) {
    // Room for the longest frame: 6 leading bytes, 32 characters of text and the closing 0xF7.
    // With nothing pending, n is 0 and the result is an empty vector.
    std::uint8_t buffer[39];
    std::size_t n = display.TakePendingMessage(buffer, sizeof buffer);
    return std::vector<std::uint8_t>(buffer, buffer + n);
}

TEST(ControllerDisplay, BuildsTheSysExFrame) {
    std::uint8_t buffer[39];
    const std::size_t n = ControllerDisplay::BuildPresetNameSysEx(0x85, "Hi\xFF", buffer);
    // SysEx data bytes must have the top bit clear, so 0x85 is sent as 0x05 and 0xFF as 0x7F.
    const std::vector<std::uint8_t> expected = {0xF0, 0x7D, 0x51, 0x47, 0x07, 0x05, 'H', 'i', 0x7F, 0xF7};
    EXPECT_EQ(std::vector<std::uint8_t>(buffer, buffer + n), expected);
    EXPECT_EQ(ControllerDisplay::BuildPresetNameSysEx(0, std::string(50, 'a'), buffer), 39u);
    EXPECT_EQ(buffer[38], 0xF7);
}

TEST(ControllerDisplay, DisplayTextFoldsTypographyAndLatinLetters) {
    struct Case {
        const char* name;
        std::string in, out;
    };
    // A valid character without a replacement gives one question mark however many bytes it has,
    // whereas malformed input gives one per bad byte and decoding resumes at the next byte, which
    // is why the bracket survives in "?(?". Trimming also follows the cut to 32: 31 letters plus "
    // b" would otherwise end in a space. Some literals are split because a hex escape would
    // swallow a following letter such as b or c.
    const Case cases[] = {
        {"en dash", "Rock \xE2\x80\x93 Lead", "Rock - Lead"},
        {"u umlaut", "\xC3\x9C" "ber", "Uber"},
        {"emoji", "Hot \xF0\x9F\x94\xA5", "Hot ?"},
        {"quotes", "\xE2\x80\x9CX\xE2\x80\x9D \xE2\x80\x99s", "\"X\" 's"},
        {"ellipsis", "Wait\xE2\x80\xA6", "Wait..."},
        {"ligatures", "\xC3\x86\xC3\x9F\xC3\xBE\xC3\xB7", "AEssth/"},
        {"controls", "a\tb\x7F" "c", "a b c"},
        {"nbsp trim", "\xC2\xA0 x  ", "x"},
        {"only spaces", "    ", ""},
        {"cut 40", std::string(40, 'L'), std::string(32, 'L')},
        {"space at 32", std::string(31, 'a') + " b", std::string(31, 'a')},
        {"broken lead", "a\xC3", "a?"},
        {"bad continuation", "\xE2\x28\xA1", "?(?"},
        {"overlong", "\xC0\xAF", "??"},
        {"surrogate", "\xED\xA0\x80", "???"},
        {"above range", "\xF4\x90\x80\x80", "????"},
        {"other script", "\xD0\x96", "?"},
        {"minus", "\xE2\x88\x92" "3", "-3"},
    };
    for (const Case& c : cases) EXPECT_EQ(ControllerDisplay::MakeDisplayText(c.in), c.out) << c.name;
}

TEST(ControllerDisplay, SendsOnlyChangedNamesUnlessForcedOrReenabled) {
    ControllerDisplay display;
    display.SendPresetName("Clean", true);
    const std::vector<std::uint8_t> clean = {0xF0, 0x7D, 0x51, 0x47, 0x07, 0x00, 'C', 'l', 'e', 'a', 'n', 0xF7};
    std::vector<std::uint8_t> got;
    {
        test::AllocationGuard guard;
        std::uint8_t buffer[39];
        std::size_t n = display.TakePendingMessage(buffer, sizeof buffer);
        std::size_t again = display.TakePendingMessage(buffer, sizeof buffer);
        // The assign below allocates, so counting has to stop first.
        guard.Disarm();
        got.assign(buffer, buffer + n);
        EXPECT_EQ(again, 0u);
    }
    EXPECT_EQ(got, clean);

    display.SendPresetName("Clean", true);
    EXPECT_TRUE(Take(display).empty());
    display.ForceResend();
    display.SendPresetName("Clean", true);
    EXPECT_EQ(Take(display), clean);
    // Sending with false makes the display forget the last name, so the same name goes out again
    // afterwards.
    display.SendPresetName("Clean", false);
    display.SendPresetName("Clean", true);
    EXPECT_EQ(Take(display), clean);

    // An empty name still produces a frame, with no text between the 6 leading bytes and 0xF7.
    display.SendPresetName("", true);
    EXPECT_EQ(Take(display), (std::vector<std::uint8_t>{0xF0, 0x7D, 0x51, 0x47, 0x07, 0x00, 0xF7}));
}

TEST(ControllerDisplay, TurningTheFeatureOffWithdrawsAPendingMessageAndSmallBuffersGetNothing) {
    ControllerDisplay display;
    display.SendPresetName("A", true);
    display.SendPresetName("A", false);
    EXPECT_TRUE(Take(display).empty());
    display.SendPresetName("Longer name", true);
    std::uint8_t small[8];
    // The frame needs 18 bytes. A buffer of 8 gets 0 rather than a cut frame, and the message is
    // not used up.
    EXPECT_EQ(display.TakePendingMessage(small, sizeof small), 0u);
    EXPECT_EQ(Take(display).size(), 7u + 11u); // still pending for a proper buffer
}

TEST(ControllerDisplay, AMessageReplacedWhileTheAudioThreadPollsArrivesWhole) {
    ControllerDisplay display;
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0}, received{0};
    std::atomic<bool> started{false};
    std::thread audio([&] {
        std::uint8_t buffer[39];
        started = true;
        while (!stop) {
            std::size_t n = display.TakePendingMessage(buffer, sizeof buffer);
            if (n == 0) continue;
            ++received;
            // Leaves out the 6 leading bytes and the closing one. The two names differ in letter
            // and length, so a mix of both frames would match neither.
            const std::string text(reinterpret_cast<char*>(buffer + 6), n - 7);
            if (buffer[0] != 0xF0 || buffer[n - 1] != 0xF7 || (text != std::string(5, 'a') && text != std::string(9, 'b')))
                ++bad;
        }
    });
    while (!started) std::this_thread::yield();
    for (int i = 0; i < 20000; ++i) {
        // The names alternate because an unchanged name queues nothing. The last pass, 19999, is
        // odd and leaves five a's, the same name the waiting loop below repeats.
        display.SendPresetName(i % 2 ? std::string(5, 'a') : std::string(9, 'b'), true);
        if (i % 100 == 0) std::this_thread::yield();
    }
    // On a loaded machine the reader may not have been scheduled during the burst; give it
    // time with the last name (bounded) so the test does not depend on scheduling.
    for (int i = 0; i < 2000 && received.load() == 0; ++i) {
        display.SendPresetName(std::string(5, 'a'), true);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    stop = true;
    // Joining first leaves this thread as the sole reader for the final Take.
    audio.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GT(received.load(), 0);
    const auto last = Take(display); // the last name is either still pending or was taken
    if (!last.empty()) {
        EXPECT_EQ(std::string(last.begin() + 6, last.end() - 1), std::string(5, 'a'));
    }
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell
