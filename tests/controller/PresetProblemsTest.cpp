// A preset that plays differently from what it says (a cycle, an unknown effect type, a
// model that does not load) still activates, and the page is told what was dropped; the
// libraries' own error lines land in the session log.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/controller/AudioRoad.h"
#include "tests/controller/ControllerTestSupport.h"
#include "tests/controller/PresetGraphs.h"
#include "tests/mixer/MixerTestSupport.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

using nlohmann::json;

// Block length for both the controller and the AudioRoad that drives it, so the two agree on how
// many samples make one call.
constexpr int kBlock = 256;
// The headline is the same for every reported problem. What differs between presets is in the
// detail and the parts.
constexpr const char* kMessage = "Parts of the preset could not be loaded";

// Uses the test gain effect, which the fixture registers first. Without that registration the type
// would count as unknown and the clean cases would report an error.
json GainNode(const std::string& id, double gain = 1.0) {
    return {{"id", id}, {"type", kMixerGainType}, {"params", {{"gain", gain}}}};
}

// input -> a -> b -> output with b feeding a again.
json CyclePreset() {
    // The chain helper wires the nodes in list order. The extra edge closes the loop a -> b -> a
    // and leaves the way to the output intact, so the cycle is the one thing wrong with this
    // preset.
    json preset = ChainPresetObject("loop", {GainNode("a"), GainNode("b")});
    preset["graph"]["edges"].push_back({{"from", "b"}, {"to", "a"}});
    return preset;
}

// Keeps the order of sending and ignores other message types, so a test can count errors without
// knowing what else a load sends.
std::vector<json> Errors(const std::vector<std::string>& sent) {
    std::vector<json> out;
    for (const std::string& text : sent)
        if (TypeOf(text) == "error") out.push_back(json::parse(text));
    return out;
}

class PresetProblems : public ControllerFixtureBase {
protected:
    void SetUp() override {
        RegisterMixerTestEffects();
        c = MakeController(host);
        c->Mixer().SetMultiCoreEnabled(false);
        c->PrepareToPlay(AudioRoad::kRate, kBlock);
        // Start-up presets are removed before the page reports ready and the queue is emptied
        // afterwards, so a test sees nothing but messages it caused.
        RemoveAllActivePresets(*c);
        c->HandleUIMessage(R"({"type":"uiReady"})");
        host.TakeSent();
    }
    FakePluginHost host;
    std::unique_ptr<PluginController> c;
};

TEST_F(PresetProblems, ThePageIsToldWhatAPresetDropped) {
    const std::filesystem::path models = Root() / "models";
    const std::string missing = (models / "missing.nam").string();
    const std::string broken = (models / "broken.nam").string();
    std::filesystem::create_directories(models);
    // The JSON stops inside the weights array. The file exists but cannot be parsed, which must
    // read differently from a file that is not there.
    std::ofstream(broken) << R"({"architecture": "Linear", "weights": [)";
    const std::string good = WriteOneTapModel(models, "good", 0.5f).string();
    // A preset with several problems gets one "Preset ..." prefix and its problems joined by "; ".
    // The bypassed unknown node expects no error, although the same node is reported when it is
    // enabled.
    struct Case {
        const char* name;
        json preset;
        const char* detail; // null: no error
    } const cases[] = {
        {"Clean", ChainPresetObject("clean", {GainNode("g")}), nullptr},
        {"Cycle", CyclePreset(), "Preset \"loop\": the signal graph has a cycle or repeated node ids, so the preset is silent"},
        {"UnknownType",
         ChainPresetObject("odd", {{{"id", "x"}, {"type", "fuzz_9000"}}}),
         "Preset \"odd\": node 'x' has the unknown effect type 'fuzz_9000' and passes the signal through unchanged"},
        {"UnknownTypeBypassed", ChainPresetObject("odd", {{{"id", "x"}, {"type", "fuzz_9000"}, {"enabled", false}}}), nullptr},
        {"MissingModel", ChainPresetObject("amp", {AmpNode("amp", missing)}),
         "Preset \"amp\": the capture \"missing\" (missing.nam) is missing, so the Neural Amp (NAM) pedal passes the sound "
         "through until it is relinked"},
        {"BrokenModel", ChainPresetObject("amp", {AmpNode("amp", broken)}),
         "Preset \"amp\": the Neural Amp (NAM) pedal could not load \"broken.nam\" and passes the sound through"},
        {"LoadedModel", ChainPresetObject("amp", {AmpNode("amp", good)}), nullptr},
        {"SeveralAtOnce",
         ChainPresetObject("many", {{{"id", "x"}, {"type", "fuzz_9000"}}, AmpNode("amp", missing)}),
         "Preset \"many\": node 'x' has the unknown effect type 'fuzz_9000' and passes the signal through unchanged; "
         "the capture \"missing\" (missing.nam) is missing, so the Neural Amp (NAM) pedal passes the sound through until it "
         "is relinked"},
    };
    // Replacing the preset and adding one beside others must give the same report, so the whole
    // table runs through both message types.
    for (const char* road : {"loadPreset", "addActivePreset"}) {
        for (const Case& cs : cases) {
            // Ids such as "odd" and "amp" occur in several cases. Without this removal, the check
            // that the preset is active could be met by the one left from the case before.
            RemoveAllActivePresets(*c);
            c->HandleUIMessage(json{{"type", road}, {"preset", cs.preset}}.dump());
            const std::vector<json> errors = Errors(host.TakeSent());
            EXPECT_NE(c->ActivePresetJson(cs.preset["id"]), "") << road << " " << cs.name << ": the preset is active";
            if (cs.detail == nullptr) {
                EXPECT_TRUE(errors.empty()) << road << " " << cs.name << ": " << (errors.empty() ? "" : errors[0].dump());
                continue;
            }
            // One message per preset, not per problem: SeveralAtOnce has two problems and still
            // expects a single error.
            ASSERT_EQ(errors.size(), 1u) << road << " " << cs.name;
            // The parts say the same, one by one, each with the pedal it is about.
            json told = errors[0];
            // Copied before the erase below. If the member were absent, the non-const lookup would
            // give null, which the array check then catches.
            const json parts = told["parts"];
            told.erase("parts");
            // Compares the whole object, so an extra or lost member fails as well as a wrong text.
            EXPECT_EQ(told, json({{"type", "error"},
                                  {"message", kMessage},
                                  {"detail", cs.detail},
                                  {"presetId", cs.preset["id"]},
                                  {"presetName", cs.preset["name"]}}))
                << road << " " << cs.name;
            ASSERT_TRUE(parts.is_array()) << road << " " << cs.name;
            // Rebuilds the detail from the parts. With two parts the loop puts "; " before the
            // second alone, which must give the detail exactly.
            std::string joined = "Preset \"" + cs.preset["name"].get<std::string>() + "\": ";
            for (std::size_t i = 0; i < parts.size(); ++i) joined += (i ? "; " : "") + parts[i].value("text", "");
            EXPECT_EQ(joined, cs.detail) << road << " " << cs.name;
        }
    }
    // What the libraries said about the broken file is in the session log, not on stderr.
    EXPECT_FALSE(LogLinesContaining("[OptimizedNAMAmpEffect] ERROR: Failed to parse NAM model file").empty());
    // The log quotes the preset name with single quotes, the page's detail with double quotes, so
    // the two texts have to be searched for separately.
    EXPECT_FALSE(LogLinesContaining("Preset 'loop': the signal graph has a cycle").empty());
}

TEST_F(PresetProblems, ACycleSilencesThePresetItIsReportedFor) {
    c->HandleUIMessage(json{{"type", "loadPreset"}, {"preset", CyclePreset()}}.dump());
    AudioRoad road(*c, kBlock);
    ASSERT_TRUE(road.Run(10, 0.25f));
    // Compared with exact zero, not a tolerance: a preset whose graph has a cycle adds nothing at
    // all to the output.
    EXPECT_EQ(road.OutputPeak(), 0.0);
}

// A restore before the page exists is reported once the page is ready.
TEST_F(PresetProblems, ProblemsFoundBeforeThePageIsReadyWaitForIt) {
    // The fixture's controller has already been told that the page is ready. This test needs one
    // that has not, with its own host so that their messages do not mix.
    FakePluginHost otherHost;
    auto other = MakeController(otherHost);
    const json state = {{"preset", ChainPresetObject("odd", {{{"id", "x"}, {"type", "fuzz_9000"}}})}, {"presetId", "odd"}};
    ASSERT_TRUE(other->DeserializeState(state.dump()));
    // Taking the messages also empties the queue, so the error found after uiReady must have been
    // sent by uiReady.
    EXPECT_TRUE(Errors(otherHost.TakeSent()).empty()) << "no page to tell yet";
    other->HandleUIMessage(R"({"type":"uiReady"})");
    const std::vector<json> errors = Errors(otherHost.TakeSent());
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]["detail"],
              "Preset \"odd\": node 'x' has the unknown effect type 'fuzz_9000' and passes the signal through unchanged");
    // A second uiReady is what a reloaded page would send. The waiting report was used up by the
    // first.
    other->HandleUIMessage(R"({"type":"uiReady"})");
    EXPECT_TRUE(Errors(otherHost.TakeSent()).empty()) << "told once";
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
