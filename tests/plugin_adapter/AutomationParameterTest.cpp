// Automation slots as host parameters: their fixed order, texts, and the direct and
// queued value paths.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "plugin/adapter/AutomationSlotParameter.h"
#include "controller/automation/AutomationSlotTable.h"
#include "plugin/adapter/HostParameterLayout.h"
#include "tests/plugin_adapter/AdapterTestSupport.h"
#include "tests/support/AllocationGuard.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

std::vector<std::string> DefaultIds()
{
    std::vector<std::string> ids;
    for (const auto& s : AutomationSlotTable::BuildDefaultSlots())
        ids.push_back(s.slotId);
    return ids;
}

std::vector<std::string> OtherIds(int n)
{
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i)
        ids.push_back("custom.slot" + std::to_string(i));
    return ids;
}

TEST(HostParameterLayout, DefaultsThenOthersPaddedToSixteenThenTheRemainingDefaults)
{
    struct Case {
        const char* name;
        int others;
        std::size_t total;
    } const cases[] = {{"NoOthers", 0, 33}, {"ThreeCustom", 3, 33}, {"Sixteen", 16, 33}, {"Twenty", 20, 37}};
    const auto defaults = DefaultIds();
    ASSERT_EQ(defaults.size(), 17u);
    for (const auto& c : cases) {
        std::vector<std::string> ids = defaults;
        const auto others = OtherIds(c.others);
        ids.insert(ids.end(), others.begin(), others.end());
        const auto layout = BuildHostParameterLayout(ids, [](const std::string& id) -> std::optional<std::string> {
            return id.rfind("custom.", 0) == 0 ? std::optional<std::string>("Label " + id) : std::nullopt;
        });
        ASSERT_EQ(layout.size(), c.total) << c.name;
        for (int i = 0; i < 13; ++i)
            EXPECT_EQ(layout[i].slotId, defaults[i]) << c.name;
        for (int i = 0; i < c.others; ++i) {
            EXPECT_EQ(layout[13 + i].slotId, others[i]) << c.name;
            EXPECT_EQ(layout[13 + i].name, "Label " + others[i]) << c.name;
        }
        for (int n = c.others; n < 16; ++n) {
            EXPECT_EQ(layout[13 + n].slotId, "custom._reserved_" + std::to_string(n)) << c.name;
            EXPECT_EQ(layout[13 + n].name, "Reserved " + std::to_string(n)) << c.name;
        }
        const std::size_t tail = 13 + std::max(16, c.others);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(layout[tail + i].slotId, "default.scene" + std::to_string(i + 1)) << c.name;
        EXPECT_EQ(layout[0].name, "default.setlistPreset1") << c.name << ": unlabelled ids name themselves";
    }
}

TEST(HostParameterLayout, OrderOfOtherSlotsAmongDefaultsIsKept)
{
    const std::vector<std::string> ids = {"preset.a", "default.x1", "custom.b", "default.x2"};
    const auto layout = BuildHostParameterLayout(ids, {});
    ASSERT_EQ(layout.size(), 18u);
    EXPECT_EQ(layout[0].slotId, "default.x1");
    EXPECT_EQ(layout[1].slotId, "default.x2");
    EXPECT_EQ(layout[2].slotId, "preset.a");
    EXPECT_EQ(layout[3].slotId, "custom.b");
    EXPECT_EQ(layout[4].slotId, "custom._reserved_2");
}

class AutomationParameters : public AdapterFixture {
protected:
    void SetUp() override { adapter = MakeAdapter(); }
    void TearDown() override { adapter.reset(); }

    juce::AudioProcessorParameter& Param(int index) { return *adapter->getParameters()[index]; }
    // The trims the Input and Output Level slots drive, in dB, as the engine holds them.
    double InputTrimDb() { return adapter->getController().Mixer().globalChain.chain.inputGain; }
    double OutputTrimDb() { return adapter->getController().Mixer().globalChain.chain.outputGain; }
    // A slot value v puts a trim at -40 + 60 v dB.
    static double TrimDbFor(float v) { return -40.0 + 60.0 * v; }
    bool SceneActionQueued() { return adapter->getController().MidiLog().ActionsPending(); }
    // guarded: only the processBlock call runs under the allocation guard; the buffers are
    // the host's, made before the block.
    void RunBlock(bool guarded = false)
    {
        juce::AudioBuffer<float> buffer(2, 64);
        buffer.clear();
        juce::MidiBuffer midi;
        std::optional<AllocationGuard> guard;
        if (guarded) guard.emplace();
        adapter->processBlock(buffer, midi);
    }

    std::unique_ptr<PluginProcessorAdapter> adapter;
};

TEST_F(AutomationParameters, HostSeesThirtyThreeParametersInTheFixedOrder)
{
    ASSERT_EQ(adapter->getParameters().size(), 33);
    const auto& ids = adapter->getHostParameterIds();
    ASSERT_EQ(ids.size(), 33u);
    EXPECT_EQ(Param(0).getName(100), "Setlist Preset 1");
    EXPECT_EQ(Param(8).getName(100), "Bank Up");
    EXPECT_EQ(Param(12).getName(100), "Output Level");
    EXPECT_EQ(Param(13).getName(100), "Reserved 0");
    EXPECT_EQ(ids[28], "custom._reserved_15");
    EXPECT_EQ(Param(29).getName(100), "Scene 1");
    EXPECT_EQ(Param(32).getName(100), "Scene 4");
    for (int i = 0; i < 33; ++i) {
        auto* p = dynamic_cast<PluginProcessorAdapter::AutomationSlotParameter*>(&Param(i));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->getSlotId().toStdString(), ids[static_cast<std::size_t>(i)]);
        EXPECT_EQ(p->getParameterIndex(), i);
    }
}

TEST_F(AutomationParameters, TextsAndRanges)
{
    auto& input = Param(11);
    EXPECT_EQ(input.getName(100), "Input Level");
    EXPECT_EQ(input.getName(4), "Inpu");
    // The trims' default is 0 dB (-40 .. +20 dB); the slots without a unit default to 0.
    EXPECT_FLOAT_EQ(input.getDefaultValue(), 2.0f / 3.0f);
    EXPECT_EQ(Param(10).getDefaultValue(), 0.0f) << "Select Bank";
    EXPECT_EQ(Param(29).getDefaultValue(), 0.0f) << "Scene 1";
    EXPECT_EQ(input.getNumSteps(), 2147483647);
    EXPECT_EQ(input.getLabel(), "");
    EXPECT_TRUE(input.isAutomatable());
    // Slots whose target has no unit show the normalised value.
    auto& bank = Param(10);
    ASSERT_EQ(bank.getName(100), "Select Bank");
    EXPECT_EQ(bank.getText(1.0f, 2), "1.000");
    EXPECT_EQ(bank.getText(0.25f, 100), "0.250");
    EXPECT_FLOAT_EQ(bank.getValueForText("0.5 dB"), 0.5f);
    EXPECT_FLOAT_EQ(bank.getValueForText("  0.75"), 0.75f);
    EXPECT_FLOAT_EQ(bank.getValueForText("1.5"), 1.5f);
    EXPECT_EQ(Param(29).getText(1.0f, 100), "1.000") << "Scene 1";
}

// The Input and Output Level slots drive trims from -40 to 20 dB: hosts show and type dB.
TEST_F(AutomationParameters, TrimLevelsShowAndReadDecibels)
{
    struct Shown {
        float value;
        const char* text;
    } const shown[] = {{0.0f, "-40.0 dB"}, {0.25f, "-25.0 dB"}, {0.5f, "-10.0 dB"}, {2.0f / 3.0f, "0.0 dB"},
                       {0.6666f, "0.0 dB"},  {1.0f, "20.0 dB"},   {-1.0f, "-40.0 dB"}, {3.0f, "20.0 dB"}};
    struct Read {
        const char* text;
        float value;
    } const read[] = {{"-25.0 dB", 0.25f}, {"-25", 0.25f},      {"  +20 db ", 1.0f}, {"-40dB", 0.0f},
                      {"0", 2.0f / 3.0f},  {".5 dB", 40.5f / 60.0f}, {"35 dB", 1.0f},   {"-100", 0.0f}};
    // Texts that are no level keep the value the parameter has.
    const char* const refused[] = {"", "dB", "loud", "-25 Hz", "inf", "nan dB", "--3"};
    for (const int index : {11, 12}) {
        auto& p = Param(index);
        const std::string name = p.getName(100).toStdString();
        for (const auto& c : shown)
            EXPECT_EQ(p.getText(c.value, 100).toStdString(), c.text) << name << " " << c.value;
        for (const auto& c : read)
            EXPECT_NEAR(p.getValueForText(c.text), c.value, 1e-6) << name << " '" << c.text << "'";
        p.setValue(0.4f);
        for (const char* text : refused)
            EXPECT_FLOAT_EQ(p.getValueForText(text), 0.4f) << name << " '" << text << "'";
        // Round trip: the text of a value reads back within half a shown tenth of a dB, and
        // that value shows the same text again.
        for (int i = 0; i <= 600; ++i) {
            const float v = static_cast<float>(i) / 600.0f + 0.0004f * static_cast<float>(i % 3);
            const juce::String text = p.getText(v, 100);
            const float back = p.getValueForText(text);
            EXPECT_NEAR(back, std::min(v, 1.0f), 0.05 / 60.0 + 1e-6) << name << " " << v << " " << text;
            EXPECT_EQ(p.getText(back, 100), text) << name << " " << v;
        }
    }
}

TEST_F(AutomationParameters, ALevelTypedInTheHostSetsThatTrim)
{
    auto& input = Param(11);
    auto& output = Param(12);
    input.setValue(input.getValueForText("-6 dB"));
    output.setValue(output.getValueForText("+4.5 dB"));
    EXPECT_NEAR(InputTrimDb(), -6.0, 1e-4);
    EXPECT_NEAR(OutputTrimDb(), 4.5, 1e-4);
    EXPECT_EQ(input.getCurrentValueAsText(), "-6.0 dB");
    EXPECT_EQ(output.getCurrentValueAsText(), "4.5 dB");
}

TEST_F(AutomationParameters, BeforePrepareAChangeAppliesAtOnce)
{
    Param(11).setValue(0.4f);
    EXPECT_FLOAT_EQ(Param(11).getValue(), 0.4f);
    Param(11).setValue(2.0f);
    EXPECT_FLOAT_EQ(Param(11).getValue(), 1.0f);
}

TEST_F(AutomationParameters, WhilePreparedChangesWaitForTheNextBlockAndAllApplyInOrder)
{
    Prepare(*adapter, 48000.0, 64);
    Param(11).setValue(0.1f);
    Param(11).setValue(0.2f);
    Param(11).setValue(0.3f);
    Param(30).setValue(0.9f);
    // The host reads back what it set at once; the slots' targets wait for the block.
    EXPECT_FLOAT_EQ(Param(11).getValue(), 0.3f);
    EXPECT_FLOAT_EQ(Param(30).getValue(), 0.9f);
    EXPECT_EQ(InputTrimDb(), 0.0);
    EXPECT_FALSE(SceneActionQueued());
    RunBlock(/*guarded=*/true);
    EXPECT_FLOAT_EQ(Param(11).getValue(), 0.3f);
    EXPECT_NEAR(InputTrimDb(), TrimDbFor(0.3f), 1e-4) << "the last of the three changes holds";
    EXPECT_TRUE(SceneActionQueued()) << "Scene 2 is a trigger: 0.9 fired it";
    EXPECT_EQ(Param(30).getValue(), 0.0f) << "a fired trigger reads 0 again";
    adapter->releaseResources();
}

TEST_F(AutomationParameters, BusyControllerDelaysChangesAndReleaseAppliesTheRest)
{
    Prepare(*adapter, 48000.0, 64);
    Param(12).setValue(0.6f);
    {
        std::unique_lock lock(adapter->getController().ControllerMutex());
        std::thread audio([&] { RunBlock(); });
        audio.join();
        EXPECT_FLOAT_EQ(Param(12).getValue(), 0.6f);
        EXPECT_EQ(OutputTrimDb(), 0.0);
    }
    Param(12).setValue(0.7f);
    adapter->releaseResources();
    EXPECT_FLOAT_EQ(Param(12).getValue(), 0.7f);
    EXPECT_NEAR(OutputTrimDb(), TrimDbFor(0.7f), 1e-4);
    // Released: the direct path again.
    Param(12).setValue(0.2f);
    EXPECT_FLOAT_EQ(Param(12).getValue(), 0.2f);
    EXPECT_NEAR(OutputTrimDb(), TrimDbFor(0.2f), 1e-4);
}

// A host that sends far more changes between two blocks than the queue's ring holds: each
// of 16 parameters still ends at the value it was given last, whether the first block
// finds the controller free or busy.
TEST_F(AutomationParameters, AFloodOfChangesBetweenTwoBlocksEndsEachParameterAtItsLastValue)
{
    constexpr int kFirst = 13;  // the 16 custom slots' parameters
    constexpr int kCount = 16;
    constexpr int kChanges = 10000;
    const auto& ids = adapter->getHostParameterIds();
    {
        std::unique_lock lock(adapter->getController().ControllerMutex());
        for (int p = 0; p < kCount; ++p)
            ASSERT_TRUE(adapter->getController().Automation().UpsertSlot(
                ids[static_cast<std::size_t>(kFirst + p)], std::string("Flood"), std::nullopt, std::nullopt,
                std::nullopt, std::nullopt));
    }
    auto slotValue = [&](int p) {
        return adapter->getController().Automation().FindSlot(ids[static_cast<std::size_t>(kFirst + p)])->value.load();
    };
    Prepare(*adapter, 48000.0, 64);
    for (const bool busyFirst : {false, true}) {
        SCOPED_TRACE(busyFirst ? "busy controller first" : "free controller");
        std::vector<float> last(kCount, -1.0f);
        std::uint32_t seed = busyFirst ? 7u : 3u;
        for (int i = 0; i < kChanges; ++i) {
            seed = seed * 1664525u + 1013904223u;
            // Uneven, repeating order: some parameters change far more often than others.
            const int p = static_cast<int>((seed >> 8) % 23u) % kCount;
            const float v = static_cast<float>((seed >> 12) % 10000u) / 10000.0f;
            Param(kFirst + p).setValue(v);
            last[static_cast<std::size_t>(p)] = v;
        }
        if (busyFirst) {
            std::unique_lock lock(adapter->getController().ControllerMutex());
            std::thread audio([&] { RunBlock(); });
            audio.join();
        }
        RunBlock(/*guarded=*/true);
        for (int p = 0; p < kCount; ++p) {
            ASSERT_GE(last[static_cast<std::size_t>(p)], 0.0f) << p;
            EXPECT_FLOAT_EQ(slotValue(p), last[static_cast<std::size_t>(p)]) << "parameter " << kFirst + p;
        }
    }
    EXPECT_GT(adapter->coalescedAutomationChanges(), 0u) << "the flood never overran the ring";
    adapter->releaseResources();
}

// Counts what the host would hear of parameter values the plug-in moved itself.
struct ParameterChanges final : juce::AudioProcessorListener {
    void audioProcessorParameterChanged(juce::AudioProcessor*, int index, float value) override
    {
        told.emplace_back(index, value);
    }
    void audioProcessorChanged(juce::AudioProcessor*, const ChangeDetails&) override {}
    std::vector<std::pair<int, float>> told;
};

// Input and Output Level read the trims they drive: at start, after the page moved a trim
// (the host is told, as of the plug-in's own change), after a restored state, and a host
// that writes back what it read changes nothing.
TEST_F(AutomationParameters, TheLevelsReadTheTrimsWhereverTheyWereMoved)
{
    const float zeroDb = 2.0f / 3.0f; // 0 dB of -40 .. +20 dB
    EXPECT_FLOAT_EQ(Param(11).getValue(), zeroDb) << "Input Level at start";
    EXPECT_FLOAT_EQ(Param(12).getValue(), zeroDb) << "Output Level at start";
    EXPECT_EQ(Param(11).getCurrentValueAsText(), "0.0 dB");

    // The host tick (every 33 ms, on the message thread) brings the parameter along.
    ParameterChanges changes;
    adapter->addListener(&changes);
    const auto waitFor = [&](float value, std::size_t told) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while ((std::abs(Param(12).getValue() - value) > 1e-6f || changes.told.size() < told)
               && std::chrono::steady_clock::now() < deadline) {
            PumpMessages();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    };
    adapter->filterUiMessage(R"({"type":"setGlobalChainParam","path":"output.gain","value":-12})");
    ASSERT_NEAR(OutputTrimDb(), -12.0, 1e-9) << "the page's road did not move the trim";
    waitFor(28.0f / 60.0f, 1);
    EXPECT_NEAR(Param(12).getValue(), 28.0f / 60.0f, 1e-6) << "Output Level does not read the page's -12 dB";
    EXPECT_EQ(Param(12).getCurrentValueAsText(), "-12.0 dB");
    ASSERT_EQ(changes.told.size(), 1u) << "the host hears of the page's change once";
    EXPECT_EQ(changes.told[0].first, 12);
    EXPECT_NEAR(changes.told[0].second, 28.0f / 60.0f, 1e-6);
    EXPECT_FLOAT_EQ(Param(11).getValue(), zeroDb) << "Input Level did not move";

    // Written back as read, before and while audio runs: the trim stays where it was.
    Param(12).setValue(Param(12).getValue());
    EXPECT_EQ(OutputTrimDb(), -12.0);
    Prepare(*adapter, 48000.0, 64);
    Param(11).setValue(Param(11).getValue());
    Param(12).setValue(Param(12).getValue());
    RunBlock();
    EXPECT_EQ(InputTrimDb(), 0.0);
    EXPECT_EQ(OutputTrimDb(), -12.0);

    // MIDI mapped to Output Level (and to Select Bank, whose value is the slot's own) moves
    // them too, and the host hears of each once.
    adapter->filterUiMessage(
        R"({"type":"setAutomationSlot","slotId":"default.outputLevel","midiMap":{"eventType":0,"channel":-1,"controller":7}})");
    adapter->filterUiMessage(
        R"({"type":"setAutomationSlot","slotId":"default.bankSelect","midiMap":{"eventType":0,"channel":-1,"controller":8}})");
    {
        juce::AudioBuffer<float> buffer(2, 64);
        buffer.clear();
        juce::MidiBuffer midi;
        midi.addEvent(juce::MidiMessage::controllerEvent(1, 7, 32), 0);
        midi.addEvent(juce::MidiMessage::controllerEvent(1, 8, 5), 1);
        adapter->processBlock(buffer, midi);
    }
    ASSERT_NEAR(OutputTrimDb(), -40.0 + 60.0 * 32.0 / 127.0, 1e-4) << "the mapped controller did not move the trim";
    waitFor(32.0f / 127.0f, 3);
    ASSERT_EQ(changes.told.size(), 3u) << "the host hears of each MIDI change once";
    std::sort(changes.told.begin() + 1, changes.told.end());
    EXPECT_EQ(changes.told[1].first, 10);
    EXPECT_NEAR(changes.told[1].second, 5.0f / 127.0f, 1e-6);
    EXPECT_EQ(changes.told[2].first, 12);
    EXPECT_NEAR(changes.told[2].second, 32.0f / 127.0f, 1e-6);
    adapter->releaseResources();
    adapter->removeListener(&changes);

    // A restored state's trims, read as soon as the load has returned.
    nlohmann::json state = nlohmann::json::parse(adapter->getController().SerializeState());
    state["globalSignalChain"]["inputGain"] = 5.0;
    state["globalSignalChain"]["outputGain"] = -25.0;
    const std::string text = state.dump();
    adapter->setStateInformation(text.data(), static_cast<int>(text.size()));
    EXPECT_NEAR(Param(11).getValue(), 45.0f / 60.0f, 1e-6) << "Input Level after the restored +5 dB";
    EXPECT_NEAR(Param(12).getValue(), 0.25f, 1e-6) << "Output Level after the restored -25 dB";
}

TEST_F(AutomationParameters, PlaceholderChangesReachTheSlotsLikeAnyOther)
{
    Param(20).setValue(0.5f);
    EXPECT_FLOAT_EQ(Param(20).getValue(), 0.5f);
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
