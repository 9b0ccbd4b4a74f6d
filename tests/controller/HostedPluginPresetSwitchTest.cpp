// Real hosted plug-ins through the page's road: the project's "Test Hosted Gain" (out = in *
// gain + offset * 0.1) and, where installed, Ardour's LV2 delay. Two stored presets hold the
// plug-in at the same node id: switching A -> B -> A keeps the one live instance (nothing is
// loaded from disk again) with its state, and the output runs on through each switch. A
// state the plug-in itself took is saved with the preset, and a fresh controller that loads
// the preset plays the plug-in in that state. With a display, the plug-in's open window
// goes with the instance too.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/controller/GraphEditSupport.h"

#ifdef TONEWELL_TEST_HOSTED_GAIN_VST3
#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_events/juce_events.h>

#include "controller/presets/PresetSources.h"
#include "effects/catalogue/EffectRegistry.h"
#include <juce_gui_basics/juce_gui_basics.h>

#include "hosted/HostedPluginEditorWindow.h"
#include "hosted/JuceHostedPluginEffect.h"
#include "platform/Log.h"
#include "tests/controller/RealPluginHostFixture.h"
#endif

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

#ifdef TONEWELL_TEST_HOSTED_GAIN_VST3
namespace fs = std::filesystem;
using nlohmann::json;

constexpr float kInput = 0.5f;       // a constant on both channels: every level reads off a sample
constexpr float kOffsetScale = 0.1f; // the plug-in adds offset * 0.1

// A plug-in, one of its own parameters (by name) and the value (0..1) a test moves it to.
// stableText: the plug-in writes the same state text for the same state, so a switch
// between presets saved in one state finds the text live and applies nothing.
struct PluginCase {
    const char* name;
    const char* bundle;
    const char* parameter;
    float value;
    bool stableText;
};
void PrintTo(const PluginCase& c, std::ostream* os) { *os << c.name; }

const PluginCase kGain{"TestHostedGain", TONEWELL_TEST_HOSTED_GAIN_VST3, "Offset", 0.6f, true};
// Its feedback moves the level a constant settles at. Its state text differs between two
// captures of one state, so a switch may apply the (equal) state of the new preset.
const PluginCase kLv2Delay{"ArdourLv2Delay", "/usr/lib/lv2/a-delay.lv2", "Feedback", 0.3f, false};

json PluginNode(const char* bundle) {
    return {{"id", "p"},
            {"type", JuceHostedPluginEffect::kTypeUuid},
            {"resources", json::array({{{"resourceType", "plugin"}, {"filePath", std::string(bundle)}}})}};
}

// in -> plug-in -> out, and the same with a gain node after the plug-in (B sounds 6 dB lower).
json PluginGraph(const char* bundle, bool withGain) {
    json nodes = json::array({NodeJson("__input__", "input"), PluginNode(bundle)});
    json edges = json::array({EdgeJson("__input__", "p")});
    std::string last = "p";
    if (withGain) {
        nodes.push_back(NodeJson("g", kGainTypeKey, {{"gainDb", -6.0}}));
        edges.push_back(EdgeJson("p", "g"));
        last = "g";
    }
    nodes.push_back(NodeJson("__output__", "output"));
    edges.push_back(EdgeJson(last, "__output__"));
    return {{"nodes", nodes}, {"edges", edges}};
}

std::size_t Count(const std::string& text, const std::string& fragment) {
    std::size_t n = 0;
    for (std::size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) ++n;
    return n;
}

class HostedPluginPresets : public WithRealPluginHost<GraphEditFixture>,
                            public ::testing::WithParamInterface<PluginCase> {
protected:
    // The gain plug-in for the tests that are not run for each plug-in.
    virtual const PluginCase& Case() const { return GetParam(); }

    void SetUp() override {
        if (!fs::is_directory(Case().bundle)) GTEST_SKIP() << Case().bundle << " not installed";
        WithRealPluginHost::SetUp();
    }

    // Blocks of the constant; the left output, concatenated. JUCE's hosting allocates in its
    // own block processing, so no allocation guard here.
    std::vector<float> PlayConstant(int blocks) {
        std::vector<float> out;
        std::vector<float> left(kBlock), right(kBlock);
        for (int b = 0; b < blocks; ++b) {
            std::fill(left.begin(), left.end(), kInput);
            std::fill(right.begin(), right.end(), kInput);
            StereoBlock block{left.data(), right.data()};
            EXPECT_TRUE(controller->ProcessBlock(block, block, kBlock));
            out.insert(out.end(), left.begin(), left.end());
        }
        return out;
    }
    // Long enough for a switch's delay and crossfade, the retired instance's release and the
    // delay's echoes of a constant to die down.
    std::vector<float> Settle() {
        std::vector<float> out = PlayConstant(static_cast<int>(kRate * 1.2 / kBlock));
        controller->OnHostTick();
        controller->OnEditorTick();
        host.TakeSent();
        return out;
    }

    // The engine's level for a preset of nothing but in -> out, as a factor on the input
    // (the levels below are what the plug-in makes of the input, times this).
    float PassLevel() {
        const json through = {{"nodes", json::array({NodeJson("__input__", "input"), NodeJson("__output__", "output")})},
                              {"edges", json::array({EdgeJson("__input__", "__output__")})}};
        Send({{"type", "loadPreset"}, {"preset", {{"id", "through"}, {"name", "Through"}, {"graph", through}}}});
        const float level = Settle().back() / kInput;
        EXPECT_GT(level, 0.1f);
        return level;
    }

    // A fresh controller over the same files, its page ready.
    void RestartController() {
        controller.reset();
        controller = MakeController(host);
        controller->Mixer().SetMultiCoreEnabled(false);
        controller->PrepareToPlay(kRate, kBlock);
        controller->HandleUIMessage(R"({"type":"uiReady"})");
        controller->OnEditorTick();
        host.TakeSent();
    }
    void LoadStored(const std::string& presetId) {
        Send({{"type", "loadPreset"}, {"presetId", presetId}});
        ASSERT_EQ(controller->ActivePresetId(), presetId);
    }
    void Save(const std::string& presetId, const std::string& name) {
        Send({{"type", "savePreset"}, {"presetId", presetId}, {"name", name}});
        ASSERT_EQ(controller->ActivePresetId(), presetId);
        host.TakeSent();
    }

    JuceHostedPluginEffect* Node() {
        return dynamic_cast<JuceHostedPluginEffect*>(
            controller->Mixer().FindInstanceNodeProcessor(controller->ActivePresetId(), "p"));
    }
    juce::AudioPluginInstance* Plugin() {
        JuceHostedPluginEffect* node = Node();
        return node != nullptr ? node->GetInstance() : nullptr;
    }
    // Moves one of the plug-in's own parameters as its editor does (message thread, no gesture).
    void MovePluginParameter(const juce::String& name, float value) {
        juce::AudioPluginInstance* plugin = Plugin();
        ASSERT_NE(plugin, nullptr);
        for (juce::AudioProcessorParameter* parameter : plugin->getParameters()) {
            if (parameter->getName(64) == name) {
                parameter->setValueNotifyingHost(value);
                return;
            }
        }
        FAIL() << "no parameter " << name;
    }
    float PluginParameter(const juce::String& name) {
        juce::AudioPluginInstance* plugin = Plugin();
        if (plugin == nullptr) return NAN;
        for (juce::AudioProcessorParameter* parameter : plugin->getParameters())
            if (parameter->getName(64) == name) return parameter->getValue();
        return NAN;
    }

    // The stored presets "a" (plug-in) and "b" (plug-in, then -6 dB), both holding the
    // plug-in with the case's parameter moved; "a" plays when this returns.
    void StoreBothPresets() {
        const char* bundle = Case().bundle;
        Send({{"type", "loadPreset"}, {"preset", {{"id", "a"}, {"name", "A"}, {"graph", PluginGraph(bundle, false)}}}});
        ASSERT_EQ(controller->ActivePresetId(), "a");
        Settle();
        ASSERT_NE(Plugin(), nullptr) << "the plug-in did not load: " << Node()->GetConfig("lastError");
        MovePluginParameter(Case().parameter, Case().value);
        Save("a", "A");
        Send({{"type", "loadPreset"}, {"preset", {{"id", "b"}, {"name", "B"}, {"graph", PluginGraph(bundle, true)}}}});
        ASSERT_EQ(controller->ActivePresetId(), "b");
        Settle();
        Save("b", "B");
        LoadStored("a");
        Settle();
    }
};

// The gain plug-in alone, where its output is known to the sample.
class HostedGainPresets : public HostedPluginPresets {
protected:
    const PluginCase& Case() const override { return kGain; }
};

TEST_P(HostedPluginPresets, SwitchingBetweenPresetsKeepsTheLiveInstanceAndTheSoundRunsOn) {
    const PluginCase& c = GetParam();
    StoreBothPresets();
    if (HasFatalFailure()) return;
    juce::AudioPluginInstance* const instance = Plugin();
    ASSERT_NE(instance, nullptr);
    const std::string name = instance->getName().toStdString();
    ASSERT_NEAR(PluginParameter(c.parameter), c.value, 1e-3f);
    const float levelA = Settle().back();
    const float levelB = levelA * static_cast<float>(std::pow(10.0, -6.0 / 20.0));
    ASSERT_GT(levelA, 0.05f);

    ScopedLogCapture log;
    struct Step {
        const char* preset;
        float from, to;
    } const steps[] = {{"b", levelA, levelB}, {"a", levelB, levelA}, {"b", levelA, levelB}, {"a", levelB, levelA}};
    for (const Step& step : steps) {
        SCOPED_TRACE(std::string("to ") + step.preset);
        LoadStored(step.preset);
        const std::vector<float> out = Settle();
        EXPECT_EQ(Plugin(), instance) << "the plug-in instance was replaced";
        EXPECT_NEAR(PluginParameter(c.parameter), c.value, 1e-3f);
        ASSERT_FALSE(out.empty());
        EXPECT_NEAR(out.back(), step.to, 1e-3f) << "the plug-in in its state, heard in the new preset";
        // No gap and no jump: no sample falls towards silence, and no step between two
        // samples is a jump (the fades of the switch move a constant by a few thousandths
        // per sample at most).
        const float floor = 0.5f * std::min(step.from, step.to);
        float lowest = out[0], worstStep = 0.0f;
        for (std::size_t i = 1; i < out.size(); ++i) {
            lowest = std::min(lowest, out[i]);
            worstStep = std::max(worstStep, std::fabs(out[i] - out[i - 1]));
        }
        EXPECT_GT(lowest, floor) << "a gap in the output";
        EXPECT_LT(worstStep, 0.01f) << "a jump in the output";
    }
    const std::string lines = log.Text();
    EXPECT_EQ(Count(lines, "LoadPluginFromPath begin"), 0u) << lines;
    EXPECT_EQ(Count(lines, "TakeInstanceFrom plugin=" + name + ", stateIsLive="), 4u) << lines;
    EXPECT_EQ(Count(lines, "samePreparation=true"), 4u) << lines;
    if (c.stableText) {
        EXPECT_EQ(Count(lines, "TakeInstanceFrom plugin=" + name + ", stateIsLive=true"), 4u) << lines;
    }
}

TEST_F(HostedGainPresets, ANewPresetWithAnotherStateAppliesItToTheTakenInstance) {
    const float pass = PassLevel();
    StoreBothPresets();
    if (HasFatalFailure()) return;
    juce::AudioPluginInstance* const instance = Plugin();
    // "b" saved again with the plug-in's offset at 0.2: a switch to it brings that state.
    LoadStored("b");
    Settle();
    MovePluginParameter("Offset", 0.2f);
    Save("b", "B");
    LoadStored("a");
    Settle();
    ASSERT_NEAR(PluginParameter("Offset"), 0.6f, 1e-6f) << "a brings back its own stored state";

    ScopedLogCapture log;
    LoadStored("b");
    const std::vector<float> out = Settle();
    EXPECT_EQ(Plugin(), instance);
    EXPECT_NEAR(PluginParameter("Offset"), 0.2f, 1e-6f);
    const float levelB =
        pass * (kInput * 0.5f + 0.2f * kOffsetScale) * static_cast<float>(std::pow(10.0, -6.0 / 20.0));
    EXPECT_NEAR(out.back(), levelB, 1e-3f);
    EXPECT_TRUE(log.Contains("TakeInstanceFrom plugin=Test Hosted Gain, stateIsLive=false")) << log.Text();
    EXPECT_FALSE(log.Contains("LoadPluginFromPath begin")) << log.Text();
}

TEST_P(HostedPluginPresets, ThePluginsOwnStateIsStoredAndHeardAfterAFreshStart) {
    const PluginCase& c = GetParam();
    Send({{"type", "loadPreset"},
          {"preset", {{"id", "kept"}, {"name", "Kept"}, {"graph", PluginGraph(c.bundle, false)}}}});
    Settle();
    ASSERT_NE(Plugin(), nullptr) << "the plug-in did not load: " << Node()->GetConfig("lastError");
    const float before = Settle().back();
    // As a hand on the plug-in's own editor: its state, not a parameter of the node.
    MovePluginParameter(c.parameter, c.value);
    const float changed = Settle().back();
    ASSERT_GT(std::fabs(changed - before), 0.02f) << "the move is not heard";
    Save("kept", "Kept");

    // The stored preset holds the plug-in's state text.
    const std::optional<Preset> stored = LoadStoredPreset(controller->GetJsonStore(), "kept");
    ASSERT_TRUE(stored);
    std::string storedState;
    for (const GraphNode& node : stored->graph.nodes)
        if (node.id == "p" && node.config.count("pluginStateBase64")) storedState = node.config.at("pluginStateBase64");
    EXPECT_FALSE(storedState.empty()) << "the saved preset has no plug-in state";

    // A fresh controller over the same files: the plug-in is loaded from disk and set from
    // the stored state.
    RestartController();
    LoadStored("kept");
    Settle();
    ASSERT_NE(Plugin(), nullptr) << "the plug-in did not load again";
    EXPECT_NEAR(PluginParameter(c.parameter), c.value, 1e-3f);
    EXPECT_NEAR(Settle().back(), changed, 1e-3f) << "heard in its stored state (" << before << " before the move)";
}

TEST_F(HostedGainPresets, TheStoredStateIsHeardToTheSampleAfterAFreshStart) {
    const float pass = PassLevel();
    Send({{"type", "loadPreset"},
          {"preset", {{"id", "kept"}, {"name", "Kept"}, {"graph", PluginGraph(kGain.bundle, false)}}}});
    Settle();
    ASSERT_NE(Plugin(), nullptr);
    ASSERT_NEAR(Settle().back(), pass * kInput * 0.5f, 1e-3f) << "the plug-in's defaults: gain 0.5, no offset";
    MovePluginParameter("Gain", 0.25f);
    MovePluginParameter("Offset", 0.8f);
    Save("kept", "Kept");

    RestartController();
    LoadStored("kept");
    Settle();
    ASSERT_NE(Plugin(), nullptr);
    EXPECT_NEAR(PluginParameter("Gain"), 0.25f, 1e-6f);
    EXPECT_NEAR(PluginParameter("Offset"), 0.8f, 1e-6f);
    EXPECT_NEAR(Settle().back(), pass * (kInput * 0.25f + 0.8f * kOffsetScale), 1e-3f);
}

// Never called: only its presence matters to JUCE.
juce::JUCEApplicationBase* NoApplication() { return nullptr; }

// Opens the plug-in's own window: with a display only. The suite runs again under a private
// virtual display, where skipping counts as failing.
class HostedPluginPresetEditor : public HostedGainPresets {
public:
    // As in a standalone program, JUCE installs its X error handlers when it counts as an
    // application: without a window manager some window properties are refused, which
    // Xlib's default handler turns into an exit.
    static void SetUpTestSuite() {
        juce::JUCEApplicationBase::createInstance = &NoApplication;
        HostedGainPresets::SetUpTestSuite();
    }
    static void TearDownTestSuite() { juce::JUCEApplicationBase::createInstance = nullptr; }

protected:
    void SetUp() override {
        if (juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() == nullptr) {
            if (::getenv("TONEWELL_REQUIRE_DISPLAY") != nullptr) FAIL() << "the virtual display is not reachable";
            GTEST_SKIP() << "no display (run under Xvfb to see the editor window)";
        }
        HostedGainPresets::SetUp();
    }
};

TEST_F(HostedPluginPresetEditor, AnOpenEditorGoesWithTheInstanceToTheNextPreset) {
    StoreBothPresets();
    if (HasFatalFailure()) return;
    Send({{"type", "updateSignalPathNodeConfig"},
          {"nodeId", "p"},
          {"key", "showPluginEditor"},
          {"value", "true"},
          {"persist", false}});
    HostedPluginEditorWindow* const window = Node()->GetEditorWindow();
    ASSERT_NE(window, nullptr) << Node()->GetConfig("lastError");
    juce::AudioPluginInstance* const instance = Plugin();
    ScopedLogCapture log;
    for (const char* preset : {"b", "a"}) {
        SCOPED_TRACE(std::string("to ") + preset);
        LoadStored(preset);
        Settle();
        EXPECT_EQ(Plugin(), instance);
        EXPECT_EQ(Node()->GetEditorWindow(), window) << "the window stayed with the old instance";
    }
    EXPECT_EQ(Count(log.Text(), "editorOpen=true"), 2u) << log.Text();
    Send({{"type", "updateSignalPathNodeConfig"},
          {"nodeId", "p"},
          {"key", "showPluginEditor"},
          {"value", "false"},
          {"persist", false}});
    EXPECT_EQ(Node()->GetEditorWindow(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Plugins, HostedPluginPresets, ::testing::Values(kGain, kLv2Delay),
                         [](const ::testing::TestParamInfo<PluginCase>& info) { return std::string(info.param.name); });
#endif

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
