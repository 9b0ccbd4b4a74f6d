/*
 * These tests drive a CLAP wrapper built in-process around a small JUCE processor and read back
 * what each side saw. The host here is a bare clap_host_t whose callbacks count into a HostRecord
 * reached through host_data. MIDI that processBlock adds leaves through addOutboundEventsToQueue,
 * which logs each sub-block's offset, while state changes go from the processor through the
 * wrapper to the host's state extension. The factory test creates its instance through
 * CreatePluginInstance instead, which ends up in createPluginFilter at the bottom; that function
 * stores what it observed in two globals.
 */
#include "clap/ClapDescriptor.h"
#include "clap/ClapPluginFactory.h"
#include "clap/ClapWrapper.h"
#include "tests/clap/ClapTestHost.h"
#include "tests/support/AllocationGuard.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

using tonewell::clap::ClapAudioProcessorCapabilities;
using tonewell::clap::ClapJuceWrapper;
using tonewell::test::ClapOutputEvents;
using tonewell::test::ClapStereoBlock;

// Hands its outgoing MIDI to the host itself and records where each sub-block started.
class OutboundProcessor final : public juce::AudioProcessor, public ClapAudioProcessorCapabilities {
public:
    OutboundProcessor()
        : juce::AudioProcessor(BusesProperties()
                                   .withInput("Input", juce::AudioChannelSet::stereo(), true)
                                   .withOutput("Output", juce::AudioChannelSet::stereo(), true)) {
        // addOutboundEventsToQueue pushes into this vector while an AllocationGuard is alive, so
        // the room has to exist beforehand. A test needing more than 64 sub-blocks must raise the
        // number.
        offsets.reserve(64);
    }
    bool supportsOutboundEvents() override { return true; }
    void addOutboundEventsToQueue(const clap_output_events_t* queue, const juce::MidiBuffer& midi,
                                  int sampleOffset) override {
        offsets.push_back(sampleOffset);
        for (const auto meta : midi) {
            clap_event_midi_t ev{};
            // Sample positions in the MIDI buffer count from the start of the sub-block, while
            // CLAP wants them from the start of the whole process call. An event at position 2 of
            // the sub-block starting at 64 goes out at time 66.
            ev.header = {sizeof(ev), static_cast<uint32_t>(sampleOffset + meta.samplePosition), CLAP_CORE_EVENT_SPACE_ID,
                         CLAP_EVENT_MIDI, 0};
            ev.data[0] = 0xB5;  // marks events that went through this path
            ev.data[1] = meta.data[1];
            queue->try_push(queue, &ev.header);
        }
    }
    void processBlock(juce::AudioBuffer<float>&, juce::MidiBuffer& midi) override {
        // Channel 1 gives the status byte 0xB0, so a message converted anywhere but in
        // addOutboundEventsToQueue cannot be mistaken for one marked 0xB5.
        midi.addEvent(juce::MidiMessage::controllerEvent(1, 9, 1), 2);
        offlineInBlock = isNonRealtime();
    }
    void MarkStateChanged() { updateHostDisplay(ChangeDetails().withNonParameterStateChanged(true)); }

    const juce::String getName() const override { return "Outbound"; }
    void prepareToPlay(double, int) override {}
    void releaseResources() override {}
    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return true; }
    bool producesMidi() const override { return true; }
    juce::AudioProcessorEditor* createEditor() override { return nullptr; }
    bool hasEditor() const override { return false; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram(int) override {}
    const juce::String getProgramName(int) override { return {}; }
    void changeProgramName(int, const juce::String&) override {}
    void getStateInformation(juce::MemoryBlock&) override {}
    void setStateInformation(const void*, int) override {}

    std::vector<int> offsets;
    bool offlineInBlock = false;
};

struct HostRecord {
    int callbacks = 0;
    int dirty = 0;
};

// The returned struct holds only the pointer to the record, so the record must outlive every
// plug-in created with this host.
clap_host_t MakeHost(HostRecord* record) {
    clap_host_t host{};
    host.clap_version = {1, 2, 0};
    host.host_data = record;
    host.name = host.vendor = host.url = host.version = "";
    host.get_extension = [](const clap_host_t*, const char* id) -> const void* {
        // One static extension object serves every host made here. The lambda captures nothing and
        // finds the right counter through the host it is called with.
        static const clap_host_state_t state{[](const clap_host_t* h) { ++static_cast<HostRecord*>(h->host_data)->dirty; }};
        return std::strcmp(id, CLAP_EXT_STATE) == 0 ? &state : nullptr;
    };
    host.request_restart = [](const clap_host_t*) {};
    host.request_process = [](const clap_host_t*) {};
    host.request_callback = [](const clap_host_t* h) { ++static_cast<HostRecord*>(h->host_data)->callbacks; };
    return host;
}

// One wrapper around an OutboundProcessor, initialised; destroyed after the test.
class ClapWrapperCapabilities : public ::testing::Test {
protected:
    void SetUp() override {
        processor = new OutboundProcessor();
        // The wrapper takes ownership of the processor; the fixture keeps a plain pointer for
        // inspection, valid only until p->destroy. p is assigned before init is checked, so
        // TearDown also destroys an instance whose init failed.
        auto* wrapper = new ClapJuceWrapper(&host, std::unique_ptr<juce::AudioProcessor>(processor), nullptr);
        p = wrapper->GetPlugin();
        ASSERT_TRUE(p->init(p));
    }
    void TearDown() override {
        if (p != nullptr) p->destroy(p);
    }

    HostRecord record;
    // A member rather than a local of SetUp, because the wrapper gets its address and calls back
    // through it during the test.
    const clap_host_t host = MakeHost(&record);
    OutboundProcessor* processor = nullptr;
    const clap_plugin_t* p = nullptr;
};

TEST_F(ClapWrapperCapabilities, OutboundProcessorReceivesEachSubBlockAndTheWrapperAddsNothing) {
    ASSERT_TRUE(p->activate(p, 44100.0, 1, 64));
    ASSERT_TRUE(p->start_processing(p));

    // With a maximum of 64 frames, 150 frames split into 64, 64 and 22. The last piece is still
    // longer than two samples, so the event at position 2 fits in all three and the times are 2,
    // 66 and 130.
    ClapStereoBlock block(150);
    ClapOutputEvents out;
    auto proc = block.Make(nullptr, out.List());
    {
        tonewell::test::AllocationGuard guard;
        ASSERT_EQ(p->process(p, &proc), CLAP_PROCESS_CONTINUE);
    }
    EXPECT_EQ(processor->offsets, (std::vector<int>{0, 64, 128}));
    // If the wrapper converted the same MIDI as well, there would be more than one event per
    // sub-block here.
    ASSERT_EQ(out.Events().size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(out.Events()[i].time, 64 * i + 2);
        EXPECT_EQ(out.Events()[i].data[0], 0xB5);  // only the processor's own conversion
    }
}

TEST_F(ClapWrapperCapabilities, StateChangeReachesTheHostOnItsMainThread) {
    processor->MarkStateChanged();
    processor->MarkStateChanged();  // coalesced until the host calls back
    EXPECT_EQ(record.callbacks, 1);
    EXPECT_EQ(record.dirty, 0);  // never from the notifying thread
    p->on_main_thread(p);
    EXPECT_EQ(record.dirty, 1);
    // The first call consumed the pending change, so a further main-thread call must not mark the
    // state dirty again.
    p->on_main_thread(p);
    EXPECT_EQ(record.dirty, 1);
}

// The host's render mode reaches the processor by the next block, survives a new
// activation, and an unknown mode changes nothing.
TEST_F(ClapWrapperCapabilities, RenderModeReachesTheProcessorInTheNextBlock) {
    const auto* render = static_cast<const clap_plugin_render_t*>(p->get_extension(p, CLAP_EXT_RENDER));
    ASSERT_NE(render, nullptr);
    EXPECT_FALSE(render->has_hard_realtime_requirement(p));

    ClapStereoBlock block(32);
    ClapOutputEvents out;
    auto proc = block.Make(nullptr, out.List());
    // Returns the flag that processBlock recorded during this very call, so a mode that arrives
    // one block late is caught.
    auto offlineInNextBlock = [&] {
        tonewell::test::AllocationGuard guard;
        EXPECT_EQ(p->process(p, &proc), CLAP_PROCESS_CONTINUE);
        return processor->offlineInBlock;
    };
    // The rows build on each other: each starts in the mode the previous one left. The unknown
    // mode 7 is refused and the processor stays offline because of the row before it. With mode -1
    // nothing is set and accepted is not looked at.
    struct Step {
        const char* what;
        int mode;            // -1: none set
        bool accepted;
        bool reactivate;
        bool offline;
    } const steps[] = {
        {"default", -1, true, true, false},
        {"offline while processing", CLAP_RENDER_OFFLINE, true, false, true},
        {"kept over a new activation", -1, true, true, true},
        {"unknown mode", 7, false, false, true},
        {"back to real time", CLAP_RENDER_REALTIME, true, false, false},
        {"offline before activation", CLAP_RENDER_OFFLINE, true, true, true},
    };
    bool active = false;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        if (step.reactivate && active) {
            p->stop_processing(p);
            p->deactivate(p);
            active = false;
        }
        // Placed between deactivation and activation, so a row with reactivate set changes the
        // mode while the plug-in is inactive, and a row without it does so while processing.
        if (step.mode >= 0) {
            EXPECT_EQ(render->set(p, step.mode), step.accepted);
        }
        if (!active) {
            ASSERT_TRUE(p->activate(p, 48000.0, 1, 64));
            ASSERT_TRUE(p->start_processing(p));
            active = true;
            EXPECT_EQ(processor->isNonRealtime(), step.offline);  // prepared in the mode too
        }
        EXPECT_EQ(offlineInNextBlock(), step.offline);
    }
}

// Written by createPluginFilter, which runs inside CreatePluginInstance, and read once that call
// has returned.
bool gSawBuildingFlag = false;
clap_version_t gSawVersion{};

TEST(ClapPluginFactory, CreationFlagsTheClapBuildOnlyDuringTheProcessorConstruction) {
    HostRecord record;
    const clap_host_t host = MakeHost(&record);
    EXPECT_FALSE(tonewell::clap::IsBuildingClapInstance());
    const clap_plugin_t* p = tonewell::clap::CreatePluginInstance(&host, tonewell::clap::kPluginId);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(gSawBuildingFlag);
    EXPECT_EQ(gSawVersion.major, 1u);
    EXPECT_EQ(gSawVersion.minor, 2u);
    EXPECT_EQ(gSawVersion.revision, 0u);
    EXPECT_FALSE(tonewell::clap::IsBuildingClapInstance());
    // Compares addresses: the instance must point at the shared descriptor itself, not at a copy
    // with equal contents.
    EXPECT_EQ(p->desc, &tonewell::clap::PluginDescriptor());
    p->destroy(p);

    // Only the version differs from the host accepted above, so the null result can come from
    // nothing else.
    clap_host_t old = host;
    old.clap_version = {0, 9, 0};  // pre-1.0 hosts speak another ABI
    EXPECT_EQ(tonewell::clap::CreatePluginInstance(&old, tonewell::clap::kPluginId), nullptr);
}

} // namespace

// This binary's own processor creation, used by the in-process factory test above.
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter() {
    // Both values are sampled while the factory is still constructing the processor; after it
    // returns, the building flag is already down again. The function sits outside the unnamed
    // namespace because JUCE declares it with external linkage.
    gSawBuildingFlag = tonewell::clap::IsBuildingClapInstance();
    gSawVersion = tonewell::clap::RecordedClapVersion();
    return new OutboundProcessor();
}
