/*
 * These tests load the built CLAP module through ClapTestHost and check its behaviour purely over
 * the C interface, from entry and factory to ports, processing, state and several instances at
 * once. Most tests get a running plug-in from Activated, feed it a ClapStereoBlock and event
 * lists, and compare the audio with a plain gain and the output events with a list of Seen values.
 * The module's processor scales its input by parameter 0, which starts at 0.5, and sends a note of
 * its own at sample 3 of each block it runs. Instances entered in plugins_ are destroyed by
 * TearDown, before host_ unloads the library.
 */
#include "tests/clap/ClapTestHost.h"
#include "tests/support/AllocationGuard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {
namespace TONEWELL_UNITY_ID {

using tonewell::test::AllocationGuard;
using tonewell::test::ClapInputEvents;
using tonewell::test::ClapOutputEvents;
using tonewell::test::ClapParamValueEvent;
using tonewell::test::ClapStereoBlock;
using tonewell::test::ClapTestHost;

constexpr const char* kId = "com.quillvane.guitar";
constexpr double kRate = 48000.0;

class ClapLibrary : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(host_.Load(TEST_CLAP_MODULE_PATH, &error)) << error;
    }

    // Created, initialised and activated; destroyed by the fixture unless released.
    const clap_plugin_t* Activated(uint32_t maxFrames = 512) {
        // The instance is entered in plugins_ before activation is tried, so TearDown destroys it
        // even when this returns null.
        const clap_plugin_t* p = host_.CreatePlugin(kId);
        if (p == nullptr) return nullptr;
        plugins_.push_back(p);
        if (!p->activate(p, kRate, 1, maxFrames) || !p->start_processing(p)) return nullptr;
        return p;
    }

    // Runs before the fixture's members are destroyed. That order matters: host_ unloads the
    // library in its destructor, and the code behind p->destroy must still be mapped.
    void TearDown() override {
        for (const auto* p : plugins_) {
            p->stop_processing(p);
            p->deactivate(p);
            p->destroy(p);
        }
    }

    // The channels carry different signals, a sine on the left and a falling ramp on the right, so
    // swapped or duplicated channels fail the gain check.
    static void FillInput(ClapStereoBlock& block) {
        for (uint32_t i = 0; i < block.frames; ++i) {
            block.in[0][i] = std::sin(0.05f * static_cast<float>(i));
            block.in[1][i] = 0.25f - 0.001f * static_cast<float>(i);
        }
    }

    // Compares against block.in as it is after the call, so it only works with separate buffers.
    // An ASSERT in here leaves just this function; the calling test goes on.
    static void ExpectGain(const ClapStereoBlock& block, float gain) {
        for (int c = 0; c < 2; ++c)
            for (uint32_t i = 0; i < block.frames; ++i)
                ASSERT_NEAR(block.out[c][i], gain * block.in[c][i], 1e-6f) << "channel " << c << " sample " << i;
    }

    static double Gain(const clap_plugin_t* p) {
        const auto* params = ClapTestHost::Extension<clap_plugin_params_t>(p, CLAP_EXT_PARAMS);
        // Starts at a value no gain check expects, so a get_value that fails without writing
        // cannot pass for a real gain.
        double v = -1.0;
        EXPECT_TRUE(params->get_value(p, 0, &v));
        return v;
    }

    // Changes the parameter without running an audio block. The output list is null, so the
    // plug-in has nowhere to push events during this flush.
    static void SetGain(const clap_plugin_t* p, double gain) {
        ClapInputEvents in;
        in.Add(ClapParamValueEvent(0, gain));
        ClapTestHost::Extension<clap_plugin_params_t>(p, CLAP_EXT_PARAMS)->flush(p, in.List(), nullptr);
    }

    ClapTestHost host_;
    std::vector<const clap_plugin_t*> plugins_;
};

// The bytes are taken unchecked, so tests can also build messages a plug-in has to reject.
clap_event_midi_t Midi(uint32_t time, uint8_t a, uint8_t b, uint8_t c, uint16_t port = 0) {
    clap_event_midi_t e{};
    e.header = {sizeof(e), time, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_MIDI, 0};
    e.port_index = port;
    e.data[0] = a;
    e.data[1] = b;
    e.data[2] = c;
    return e;
}

clap_event_note_t Note(uint16_t type, uint32_t time, int16_t channel, int16_t key, double velocity) {
    clap_event_note_t e{};
    e.header = {sizeof(e), time, CLAP_CORE_EVENT_SPACE_ID, type, 0};
    // In CLAP, -1 means that no note id is given. Channel and key are signed for the same reason:
    // -1 is the wildcard.
    e.note_id = -1;
    e.port_index = 0;
    e.channel = channel;
    e.key = key;
    e.velocity = velocity;
    return e;
}

clap_event_midi_sysex_t Sysex(uint32_t time, const uint8_t* data, uint32_t size) {
    clap_event_midi_sysex_t e{};
    e.header = {sizeof(e), time, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_MIDI_SYSEX, 0};
    // Only the pointer is stored, and ClapInputEvents copies the event but not its payload. The
    // data must stay alive until process has returned.
    e.buffer = data;
    e.size = size;
    return e;
}

using Bytes = std::vector<uint8_t>;
// One output event reduced to its time and bytes. The event type is left out, so MIDI and sysex
// can stand in the same expected list.
struct Seen {
    uint32_t time;
    Bytes bytes;
    bool operator==(const Seen&) const = default;
};
// Lets gtest print readable values when a comparison fails. The cast to int is needed because a
// uint8_t would be written as a character.
std::ostream& operator<<(std::ostream& os, const Seen& s) {
    os << "{t=" << s.time << ":";
    for (auto b : s.bytes) os << " " << std::hex << int(b) << std::dec;
    return os << "}";
}

// Keeps the order in which the plug-in pushed the events, so comparing with an expected list also
// checks their order.
std::vector<Seen> Collect(const ClapOutputEvents& out) {
    std::vector<Seen> seen;
    for (const auto& e : out.Events()) seen.push_back({e.time, e.Bytes()});
    return seen;
}

const Bytes kOwnNote{0x91, 64, 100};  // the test processor's note-on, channel 2, at sample 3

// ---- entry, factory, descriptor ---------------------------------------------------------

TEST_F(ClapLibrary, EntryAnswersOnlyThePluginFactory) {
    const auto* entry = host_.Entry();
    EXPECT_EQ(entry->clap_version.major, 1u);
    EXPECT_EQ(entry->clap_version.minor, 2u);
    EXPECT_EQ(entry->clap_version.revision, 0u);
    EXPECT_NE(entry->get_factory("clap.plugin-factory"), nullptr);
    // The near misses, one with a trailing space and one a character short, rule out a comparison
    // by prefix.
    for (const char* other : {"clap.preset-discovery-factory", "clap.plugin-factory ", "", "clap.plugin-factor"})
        EXPECT_EQ(entry->get_factory(other), nullptr) << other;
    EXPECT_EQ(entry->get_factory(nullptr), nullptr);
}

TEST_F(ClapLibrary, FactoryOffersOneDescriptorWithTheProductIdentity) {
    const auto* f = host_.Factory();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->get_plugin_count(f), 1u);
    const auto* d = f->get_plugin_descriptor(f, 0);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(f->get_plugin_descriptor(f, 7), d);  // any index: the one descriptor
    EXPECT_EQ(d->clap_version.major, 1u);
    EXPECT_EQ(d->clap_version.minor, 2u);
    EXPECT_STREQ(d->id, kId);
    EXPECT_STREQ(d->name, "Quillvane Guitar");
    EXPECT_STREQ(d->vendor, "Quillvane");
    EXPECT_STREQ(d->url, "");
    EXPECT_STREQ(d->manual_url, "");
    EXPECT_STREQ(d->support_url, "");
    EXPECT_STREQ(d->version, "1.7.3");
    EXPECT_STREQ(d->description, "Quillvane Guitar");
    ASSERT_NE(d->features, nullptr);
    // An ASSERT, because the next line reads the following entry and may do so only if the list
    // did not end here. The list closes with a null pointer.
    ASSERT_STREQ(d->features[0], "audio-effect");
    EXPECT_EQ(d->features[1], nullptr);
}

TEST_F(ClapLibrary, WrongPluginIdGivesNullAndTheWarning) {
    const auto* f = host_.Factory();
    // Ids that differ from the right one only in the case of the last letter, or by one character
    // too few or too many, show that the whole string has to match.
    for (const std::string wrong : {"com.quillvane.guitaR", "com.quillvane.guita", "com.quillvane.guitar2", ""}) {
        // Capturing spans only the create call, and the text is compared in full including the
        // newline, so any further output from the module during creation would fail the test too.
        testing::internal::CaptureStdout();
        const clap_plugin_t* p = f->create_plugin(f, host_.Host(), wrong.c_str());
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(p, nullptr) << wrong;
        EXPECT_EQ(printed, "Warning: CLAP asked for plugin_id '" + wrong + "' and JuceCLAPWrapper ID is '" + kId + "'\n");
    }
}

TEST_F(ClapLibrary, RightIdWithoutAHostIsRefused) {
    const auto* f = host_.Factory();
    EXPECT_EQ(f->create_plugin(f, nullptr, kId), nullptr);
}

// ---- ports, latency, tail ---------------------------------------------------------------

TEST_F(ClapLibrary, ReportsStereoBusesMidiPortsLatencyAndTail) {
    const clap_plugin_t* p = Activated();
    ASSERT_NE(p, nullptr);
    const auto* audio = ClapTestHost::Extension<clap_plugin_audio_ports_t>(p, CLAP_EXT_AUDIO_PORTS);
    ASSERT_NE(audio, nullptr);
    for (bool input : {true, false}) {
        ASSERT_EQ(audio->count(p, input), 1u);
        clap_audio_port_info_t info{};
        ASSERT_TRUE(audio->get(p, 0, input, &info));
        EXPECT_EQ(info.channel_count, 2u);
        EXPECT_STREQ(info.port_type, CLAP_PORT_STEREO);
        // Tests the single bit, since a port may carry other flags besides.
        EXPECT_TRUE(info.flags & CLAP_AUDIO_PORT_IS_MAIN);
        EXPECT_STREQ(info.name, input ? "Input" : "Output");
        // Each direction has one port, so index 1 is the first invalid one.
        EXPECT_FALSE(audio->get(p, 1, input, &info));
    }
    const auto* notes = ClapTestHost::Extension<clap_plugin_note_ports_t>(p, CLAP_EXT_NOTE_PORTS);
    ASSERT_NE(notes, nullptr);
    for (bool input : {true, false}) {
        ASSERT_EQ(notes->count(p, input), 1u);
        clap_note_port_info_t info{};
        ASSERT_TRUE(notes->get(p, 0, input, &info));
        EXPECT_TRUE(info.supported_dialects & CLAP_NOTE_DIALECT_MIDI);
        EXPECT_STREQ(info.name, input ? "MIDI Input" : "MIDI Output");
    }
    const auto* latency = ClapTestHost::Extension<clap_plugin_latency_t>(p, CLAP_EXT_LATENCY);
    ASSERT_NE(latency, nullptr);
    EXPECT_EQ(latency->get(p), 32u);
    const auto* tail = ClapTestHost::Extension<clap_plugin_tail_t>(p, CLAP_EXT_TAIL);
    ASSERT_NE(tail, nullptr);
    EXPECT_EQ(tail->get(p), 12000u);  // 0.25 s at 48 kHz
    EXPECT_EQ(p->get_extension(p, "clap.unknown"), nullptr);
}

TEST_F(ClapLibrary, ActivateRefusesImpossibleSettings) {
    const clap_plugin_t* p = host_.CreatePlugin(kId);
    ASSERT_NE(p, nullptr);
    plugins_.push_back(p);
    EXPECT_FALSE(p->activate(p, 0.0, 1, 512));
    // NaN compares false with everything, so a check written as rate <= 0 would let it through.
    EXPECT_FALSE(p->activate(p, std::nan(""), 1, 512));
    EXPECT_FALSE(p->activate(p, kRate, 1, 0));
    // The minimum of 600 frames lies above the maximum of 512.
    EXPECT_FALSE(p->activate(p, kRate, 600, 512));
    ClapStereoBlock block(64);
    auto proc = block.Make(nullptr, nullptr);
    // Four refused activations must leave the instance inactive, so process has to report an error
    // instead of rendering.
    EXPECT_EQ(p->process(p, &proc), CLAP_PROCESS_ERROR);  // never activated
}

// ---- processing -------------------------------------------------------------------------

TEST_F(ClapLibrary, ProcessAppliesTheProcessorWithoutTouchingTheHeap) {
    const clap_plugin_t* p = Activated();
    ASSERT_NE(p, nullptr);
    ClapStereoBlock block(256);
    FillInput(block);
    ClapInputEvents in;
    ClapOutputEvents out;
    auto proc = block.Make(in.List(), out.List());
    // Declared outside the guarded scope so that the checks, which may allocate, run after the
    // guard has ended. The block and both event lists are likewise built before it starts.
    clap_process_status status;
    {
        AllocationGuard guard;
        status = p->process(p, &proc);
    }
    EXPECT_EQ(status, CLAP_PROCESS_CONTINUE);
    // No parameter was sent, so this is the default gain.
    ExpectGain(block, 0.5f);
    EXPECT_EQ(Collect(out), (std::vector<Seen>{{3, kOwnNote}}));
}

TEST_F(ClapLibrary, GuardSeesHeapUseInsideTheLibrary) {
    // Makes the no-allocation test above meaningful: allocations inside the module count.
    const clap_plugin_t* p = Activated();
    ASSERT_NE(p, nullptr);
    const auto n = tonewell::test::CountHeapOperations([&] { (void)ClapTestHost::SaveState(p, 1 << 20); });
    EXPECT_GT(n, 0u);
}

TEST_F(ClapLibrary, InPlaceBuffersAreProcessed) {
    const clap_plugin_t* p = Activated();
    ASSERT_NE(p, nullptr);
    ClapStereoBlock block(128);
    FillInput(block);
    // Both inputs are copied before the call because in-place processing overwrites them; the loop
    // below compares with the copies.
    const auto original = block.in[0];
    // The output pointers are redirected before Make builds the process struct, so input and
    // output share memory on both channels.
    block.outPtrs[0] = block.inPtrs[0];
    block.outPtrs[1] = block.inPtrs[1];
    const auto right = block.in[1];
    auto proc = block.Make(nullptr, nullptr);
    ASSERT_EQ(p->process(p, &proc), CLAP_PROCESS_CONTINUE);
    for (uint32_t i = 0; i < 128; ++i) {
        ASSERT_NEAR(block.in[0][i], 0.5f * original[i], 1e-6f);
        ASSERT_NEAR(block.in[1][i], 0.5f * right[i], 1e-6f);
    }
}

TEST_F(ClapLibrary, ParameterEventsAreValidatedBeforeUse) {
    struct Case {
        const char* name;
        clap_event_param_value_t event;
        // The size the event claims in its header, which may be smaller than the bytes really
        // stored.
        uint32_t size;
        // 0.5 is the default, so the rows expecting it are those whose event must be ignored. The
        // value 7.0 is accepted but limited to 1.0.
        float expectedGain;
    };
    auto ev = [](clap_id id, double v) { return ClapParamValueEvent(id, v); };
    const Case cases[] = {
        {"valid", ev(0, 0.25), sizeof(clap_event_param_value_t), 0.25f},
        {"clamped above one", ev(0, 7.0), sizeof(clap_event_param_value_t), 1.0f},
        {"unknown id", ev(3, 0.25), sizeof(clap_event_param_value_t), 0.5f},
        {"not a number", ev(0, std::nan("")), sizeof(clap_event_param_value_t), 0.5f},
        {"truncated", ev(0, 0.25), sizeof(clap_event_header_t) + 4, 0.5f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh instance per case, otherwise the gain set by an accepted event would carry over
        // and hide whether the next one was ignored.
        const clap_plugin_t* p = Activated();
        ASSERT_NE(p, nullptr);
        auto e = c.event;
        // Add still copies the whole struct. In the truncated case the value 0.25 is therefore
        // present in memory, and only the declared size, header plus four bytes, says it must not
        // be read.
        e.header.size = c.size;
        ClapInputEvents in;
        in.Add(e);
        ClapStereoBlock block(64);
        FillInput(block);
        auto proc = block.Make(in.List(), nullptr);
        {
            AllocationGuard guard;
            ASSERT_EQ(p->process(p, &proc), CLAP_PROCESS_CONTINUE);
        }
        ExpectGain(block, c.expectedGain);
    }
}

TEST_F(ClapLibrary, MidiPassesThroughAndMalformedEventsAreDropped) {
    const clap_plugin_t* p = Activated();
    ASSERT_NE(p, nullptr);
    const uint8_t sysex[] = {0xF0, 0x7D, 0x01, 0x02, 0xF7};
    // Lacks the closing 0xF7.
    const uint8_t unterminated[] = {0xF0, 0x7D, 0x01};
    // Has both framing bytes, but 0x90 in between has its top bit set and is no data byte.
    const uint8_t badData[] = {0xF0, 0x90, 0xF7};
    ClapInputEvents in;
    in.Add(Midi(10, 0xB0, 7, 100));                             // kept: control change
    in.Add(Note(CLAP_EVENT_NOTE_ON, 20, 1, 60, 1.0));           // kept: as MIDI note-on
    in.Add(Sysex(30, sysex, sizeof(sysex)));                    // kept
    in.Add(Note(CLAP_EVENT_NOTE_OFF, 40, 1, 60, 0.0));          // kept
    in.Add(Midi(50, 0xC3, 5, 0));                               // kept: two-byte message
    // The block has 64 frames, so valid times run from 0 to 63. The other events to be dropped use
    // time 12, inside the block, so that only their own defect can be the reason.
    in.Add(Midi(64, 0x90, 1, 1));                               // dropped: time beyond the block
    in.Add(Midi(12, 0x40, 1, 1));                               // dropped: no status byte
    in.Add(Midi(12, 0x90, 0x80, 1));                            // dropped: data byte with top bit
    in.Add(Midi(12, 0x90, 1, 1, 3));                            // dropped: unknown port
    in.Add(Note(CLAP_EVENT_NOTE_ON, 12, -1, 60, 1.0));          // dropped: wildcard channel
    in.Add(Note(CLAP_EVENT_NOTE_ON, 12, 0, 128, 1.0));          // dropped: key out of range
    in.Add(Sysex(12, unterminated, sizeof(unterminated)));      // dropped
    in.Add(Sysex(12, badData, sizeof(badData)));                // dropped
    in.Add(Sysex(12, nullptr, 4));                              // dropped
    auto shortMidi = Midi(12, 0x90, 2, 2);
    shortMidi.header.size = sizeof(clap_event_header_t);        // dropped: truncated
    in.Add(shortMidi);
    auto otherSpace = Midi(12, 0x90, 3, 3);
    otherSpace.header.space_id = 7;                             // dropped: not core
    in.Add(otherSpace);
    ClapOutputEvents out;
    ClapStereoBlock block(64);
    auto proc = block.Make(in.List(), out.List());
    {
        AllocationGuard guard;
        ASSERT_EQ(p->process(p, &proc), CLAP_PROCESS_CONTINUE);
    }
    // The plug-in's own note at 3 is merged in by time. The note on channel 1 with velocity 1.0
    // becomes 0x91 with 127, its note-off 0x81 with 0, and the 0xC3 message comes back with two
    // bytes, without the unused third.
    const std::vector<Seen> expected{
        {3, kOwnNote},
        {10, {0xB0, 7, 100}},
        {20, {0x91, 60, 127}},
        {30, Bytes(sysex, sysex + sizeof(sysex))},
        {40, {0x81, 60, 0}},
        {50, {0xC3, 5}},
    };
    EXPECT_EQ(Collect(out), expected);
}

TEST_F(ClapLibrary, AFlushWhileActiveButNotProcessingPassesOnTheMidiItsBlockSent) {
    const clap_plugin_t* p = Activated();
    ASSERT_NE(p, nullptr);
    // Leaves the plug-in active but not processing, the one state this test is about.
    p->stop_processing(p);
    ClapInputEvents in;
    in.Add(ClapParamValueEvent(0, 0.25));
    ClapOutputEvents out;
    ClapTestHost::Extension<clap_plugin_params_t>(p, CLAP_EXT_PARAMS)->flush(p, in.List(), out.List());
    // The whole output is compared: one message at time 0 and, unlike in a normal block, no note
    // at sample 3.
    EXPECT_EQ(Collect(out), (std::vector<Seen>{{0, {0xB2, 20, 1}}}));
    EXPECT_DOUBLE_EQ(Gain(p), 0.25);
    // Started again so that the stop_processing in TearDown has a matching start.
    ASSERT_TRUE(p->start_processing(p));
}

TEST_F(ClapLibrary, BlocksLongerThanTheActivatedMaximumAreSplit) {
    const clap_plugin_t* p = Activated(64);
    ASSERT_NE(p, nullptr);
    // At a maximum of 64, 200 frames run as 64, 64, 64 and 8, starting at 0, 64, 128 and 192. The
    // own note at sample 3 of each piece gives the times 3, 67, 131 and 195.
    ClapStereoBlock block(200);
    FillInput(block);
    ClapInputEvents in;
    // Falls in the third piece at its sample 22 and must come out at 150 again, counted from the
    // start of the whole block.
    in.Add(Midi(150, 0xB2, 1, 2));
    in.Add(ClapParamValueEvent(0, 0.25, 130));  // takes effect from the sub-block starting at 128
    ClapOutputEvents out;
    auto proc = block.Make(in.List(), out.List());
    ASSERT_EQ(p->process(p, &proc), CLAP_PROCESS_CONTINUE);
    for (int c = 0; c < 2; ++c)
        for (uint32_t i = 0; i < 200; ++i)
            ASSERT_NEAR(block.out[c][i], (i < 128 ? 0.5f : 0.25f) * block.in[c][i], 1e-6f) << c << " " << i;
    const std::vector<Seen> expected{{3, kOwnNote}, {67, kOwnNote}, {131, kOwnNote}, {150, {0xB2, 1, 2}}, {195, kOwnNote}};
    EXPECT_EQ(Collect(out), expected);
}

// ---- state ------------------------------------------------------------------------------

TEST_F(ClapLibrary, StateBytesAreReproducibleAndRestoreThroughShortReads) {
    const clap_plugin_t* a = Activated();
    const clap_plugin_t* b = Activated();
    ASSERT_TRUE(a && b);
    SetGain(a, 0.125);
    const auto whole = ClapTestHost::SaveState(a, 1 << 20);
    const auto again = ClapTestHost::SaveState(a, 1 << 20);
    // Must equal the one-piece save byte for byte, so the plug-in has to go on writing from where
    // a short write stopped.
    const auto trickle = ClapTestHost::SaveState(a, 7);  // the stream takes 7 bytes per write
    ASSERT_TRUE(whole && again && trickle);
    EXPECT_EQ(*whole, *again);
    EXPECT_EQ(*whole, *trickle);
    // Shows that the short chunks really are exercised: more than 5000 bytes at 7 per write take
    // at least 715 writes. The failure points of 300 and 1000 bytes used in the next test also lie
    // well inside such a state.
    EXPECT_GT(whole->size(), 5000u);

    EXPECT_DOUBLE_EQ(Gain(b), 0.5);
    ASSERT_TRUE(ClapTestHost::LoadState(b, *whole, 13));  // 13 bytes per read
    EXPECT_NEAR(Gain(b), 0.125, 1e-6);
    // Saving the restored instance gives the same bytes, so nothing in the saved state is lost or
    // altered by loading.
    EXPECT_EQ(*ClapTestHost::SaveState(b, 1 << 20), *whole);

    ClapStereoBlock block(64);
    FillInput(block);
    auto proc = block.Make(nullptr, nullptr);
    // Gain reads the parameter only; running a block shows that the loaded value reaches the audio
    // as well.
    ASSERT_EQ(b->process(b, &proc), CLAP_PROCESS_CONTINUE);
    ExpectGain(block, 0.125f);
}

TEST_F(ClapLibrary, StreamErrorsFailTheCallAndLoseNothing) {
    const clap_plugin_t* a = Activated();
    const clap_plugin_t* b = Activated();
    ASSERT_TRUE(a && b);
    SetGain(a, 0.75);
    // The stream takes up to 100 bytes per write and fails once 300 are taken, so the error comes
    // after several successful writes. The full save that follows shows the instance is still
    // usable.
    EXPECT_FALSE(ClapTestHost::SaveState(a, 100, 300).has_value());
    const auto state = ClapTestHost::SaveState(a, 1 << 20);
    ASSERT_TRUE(state);
    EXPECT_FALSE(ClapTestHost::LoadState(b, *state, 100, 1000));  // read error midway
    // The gain is unchanged after 1000 bytes were delivered, so a partly read state must not be
    // applied.
    EXPECT_DOUBLE_EQ(Gain(b), 0.5);
    // The same bytes load completely now, so the failed attempt left nothing behind that blocks a
    // later one.
    ASSERT_TRUE(ClapTestHost::LoadState(b, *state, 100));
    EXPECT_NEAR(Gain(b), 0.75, 1e-6);
}

// ---- instances --------------------------------------------------------------------------

TEST_F(ClapLibrary, SeveralInstancesRunSideBySide) {
    const float gains[] = {0.5f, 0.1f, 0.9f};
    const clap_plugin_t* p[3];
    for (int i = 0; i < 3; ++i) {
        p[i] = Activated();
        ASSERT_NE(p[i], nullptr);
        SetGain(p[i], gains[i]);
    }
    // The gains are all set before any audio runs, and the instances are processed in another
    // order than they were created. If they shared their parameter, the last value set, 0.9, would
    // show up in the other two.
    for (int round = 0; round < 3; ++round)
        for (int i : {2, 0, 1}) {
            ClapStereoBlock block(96);
            FillInput(block);
            auto proc = block.Make(nullptr, nullptr);
            ASSERT_EQ(p[i]->process(p[i], &proc), CLAP_PROCESS_CONTINUE);
            ExpectGain(block, gains[i]);
        }
    // Destroying the middle one leaves the others working.
    p[1]->stop_processing(p[1]);
    p[1]->deactivate(p[1]);
    p[1]->destroy(p[1]);
    // Without this, TearDown would stop and destroy the same instance a second time.
    plugins_.erase(std::find(plugins_.begin(), plugins_.end(), p[1]));
    for (int i : {0, 2}) {
        ClapStereoBlock block(96);
        FillInput(block);
        auto proc = block.Make(nullptr, nullptr);
        ASSERT_EQ(p[i]->process(p[i], &proc), CLAP_PROCESS_CONTINUE);
        ExpectGain(block, gains[i]);
    }
}

TEST_F(ClapLibrary, DestroyWhileActiveIsClean) {
    // Not entered in plugins_, because the test destroys the instance itself.
    const clap_plugin_t* p = host_.CreatePlugin(kId);
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(p->activate(p, kRate, 1, 256));
    ASSERT_TRUE(p->start_processing(p));
    p->destroy(p);  // a host that skips deactivate must not leak or crash (checked under ASan)
}

} // namespace TONEWELL_UNITY_ID
} // namespace
