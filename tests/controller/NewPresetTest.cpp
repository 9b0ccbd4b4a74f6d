/*
 * Checks the preset that a controller begins with when it has nothing to restore, from the bare
 * template through the working copy to the sound. The first test calls BuildNewPresetDocument
 * directly; the others go through FreshController, whose Start returns a prepared controller with
 * its start-up messages drained and whose Play pushes blocks of a sine through it. ExpectChain
 * compares a graph with the node lists of BasicNodes or EmptyNodes and derives the edges from
 * their order. A restored state is checked after the host's posted work has run.
 */
#include <cmath>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "controller/presets/PresetDocumentJson.h"
#include "tests/controller/ControllerTestSupport.h"
#include "tests/support/AllocationGuard.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

using nlohmann::json;

constexpr int kBlock = 512;
// Equal-power centre pan of the mixer slot: cos(pi/4) on each side.
constexpr double kCentrePan = 0.70710678118654752;

// One row of an expected chain. The params map is compared whole, so a parameter missing from the
// row fails the test just as a wrong value does.
struct ExpectedNode {
    const char* id;
    const char* type;
    const char* label;
    const char* category;
    bool enabled;
    std::map<std::string, double> params;
};

// The order of this list is the signal order, because ExpectChain reads the edges from
// neighbouring entries. The pseudo nodes must stay first and last, since EmptyNodes and
// ExpectChain reach them by front() and back().
const std::vector<ExpectedNode>& BasicNodes() {
    static const std::vector<ExpectedNode> nodes = {
        {"__input__", "input", "Input", "utility", true, {}},
        {"gate_0", "e8388de1-d262-4123-a123-8dbc56f657bc", "Noise Gate", "dynamics", false,
         {{"threshold", -40}, {"attack", 0.5}, {"hold", 50}, {"release", 100}}},
        {"fx_0", "c3263344-65e4-4b7e-b102-ea625700e12f", "Neural FX", "amp", false,
         {{"inputGain", 0}, {"outputGain", 0}, {"useCalibration", 1}}},
        {"amp_0", "49ea214c-91e6-41f9-bd27-ad6eec0ae90a", "Neural Amp", "amp", true,
         {{"inputGain", 0}, {"outputGain", 0}, {"useCalibration", 1}}},
        {"cab_0", "94fa2577-e904-43b8-968b-9c569c511160", "IR Cab", "cab", false,
         {{"mix", 1}, {"outputGain", 0}, {"quality", 1}}},
        {"__output__", "output", "Output", "utility", true, {}},
    };
    return nodes;
}

// A working graph has been normalised: the pseudo nodes then carry their 0 dB gain.
void ExpectChain(const SignalGraph& graph, std::vector<ExpectedNode> expected, const std::string& name,
                 bool normalised = false) {
    // The loop below indexes graph.nodes by the positions of expected, so a length mismatch has to
    // stop here.
    ASSERT_EQ(graph.nodes.size(), expected.size()) << name;
    if (normalised) {
        // The list was passed by value, so adding the gain leaves the caller's copy as it was.
        expected.front().params["gainDb"] = 0.0;
        expected.back().params["gainDb"] = 0.0;
    }
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const GraphNode& n = graph.nodes[i];
        const ExpectedNode& e = expected[i];
        EXPECT_EQ(n.id, e.id) << name;
        EXPECT_EQ(n.type, e.type) << name << " " << e.id;
        EXPECT_EQ(n.label, e.label) << name << " " << e.id;
        EXPECT_EQ(n.category, e.category) << name << " " << e.id;
        EXPECT_EQ(n.enabled, e.enabled) << name << " " << e.id;
        EXPECT_EQ(n.params, e.params) << name << " " << e.id;
        // The rows have no columns for these fields, so a non-empty one is a failure whatever the
        // node.
        EXPECT_TRUE(n.title.empty() && n.channelMode.empty() && n.config.empty() && n.resources.empty())
            << name << " " << e.id;
    }
    // A chain of n nodes has n - 1 edges: five for the six basic nodes, one for the empty
    // template.
    ASSERT_EQ(graph.edges.size(), expected.size() - 1) << name;
    for (std::size_t i = 0; i + 1 < expected.size(); ++i)
        EXPECT_EQ(graph.edges[i], (GraphEdge{expected[i].id, expected[i + 1].id, 0, 0, 1.0})) << name << " edge " << i;
}

// Input wired straight to output: with two neighbours in the list, ExpectChain asks for a single
// edge between them.
std::vector<ExpectedNode> EmptyNodes() { return {BasicNodes().front(), BasicNodes().back()}; }

TEST(NewPresetDocument, HoldsTheTemplateChainWithAFreshUserIdAndOneTimestamp) {
    struct Case {
        const char* name;
        bool empty;
        std::vector<ExpectedNode> nodes;
    } const cases[] = {{"Basic", false, BasicNodes()}, {"Empty", true, EmptyNodes()}};
    // A lower-case version 4 UUID behind the prefix: the third group starts with 4 and the fourth
    // with 8, 9, a or b.
    const std::regex userId("user-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    // Whole seconds with a trailing Z; a fraction or a numeric offset would not match.
    const std::regex utc(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z)");
    for (const Case& c : cases) {
        const PresetDocument doc = PluginController::BuildNewPresetDocument(c.empty);
        EXPECT_TRUE(std::regex_match(doc.id, userId)) << c.name << " " << doc.id;
        EXPECT_EQ(doc.name, "New Preset") << c.name;
        EXPECT_EQ(doc.category, "User") << c.name;
        EXPECT_EQ(doc.version, 2) << c.name;
        EXPECT_TRUE(std::regex_match(doc.createdAt, utc)) << c.name << " " << doc.createdAt;
        // With two clock readings the fields could fall on either side of a second boundary, so
        // equality calls for one shared reading.
        EXPECT_EQ(doc.modifiedAt, doc.createdAt) << c.name;
        EXPECT_TRUE(doc.author.empty() && doc.description.empty() && doc.tags.empty()) << c.name;
        EXPECT_FALSE(doc.designedPeakInputDbfs.has_value()) << c.name;
        EXPECT_TRUE(doc.scenes.empty() && doc.embeddedResources.empty()) << c.name;
        // The bare template has not been normalised, so input and output are expected without
        // gainDb.
        ExpectChain(doc.graph, c.nodes, c.name);
        EXPECT_NE(PluginController::BuildNewPresetDocument(c.empty).id, doc.id) << c.name << ": ids never repeat";
    }
}

class FreshController : public ControllerFixtureBase {
protected:
    // Returns a controller ready for ProcessBlock at 48 kHz. TakeSent empties the host's message
    // list, so a test that reads it later sees the replies to its own requests and not the
    // start-up traffic.
    std::unique_ptr<PluginController> Start(FakePluginHost& host) {
        auto c = MakeController(host);
        c->Mixer().SetMultiCoreEnabled(false);
        c->PrepareToPlay(48000.0, kBlock);
        host.TakeSent();
        return c;
    }
    // Runs blocks of a sine until hand-over fades have settled; returns the last one.
    static void Play(PluginController& c, std::vector<float>& left, std::vector<float>& right) {
        // Eight blocks of 512 are 4096 samples, about 85 ms at 48 kHz. The sine restarts at phase
        // zero in each block, so the last output can be compared sample by sample with a fresh
        // Input().
        for (int b = 0; b < 8; ++b) {
            left = Input(0.5f);
            // Half the level with the opposite sign, so swapped or summed channels would show.
            right = Input(-0.25f);
            // The same block serves as input and output, which overwrites the vectors; that is why
            // they are refilled on each pass.
            StereoBlock block{left.data(), right.data()};
            // Created after the vectors are filled, so their allocations fall outside its scope
            // and those of ProcessBlock inside.
            AllocationGuard guard;
            ASSERT_TRUE(c.ProcessBlock(block, block, kBlock));
        }
    }
    // One period is 2 pi / 0.02, about 314 samples, so a block holds some 1.6 periods. Sample 100
    // at scale 0.5 is 0.5 * sin(2.0), about 0.455.
    static std::vector<float> Input(float scale) {
        std::vector<float> v(kBlock);
        for (int i = 0; i < kBlock; ++i) v[i] = scale * std::sin(0.02f * static_cast<float>(i));
        return v;
    }
};

TEST_F(FreshController, EmptyLibraryStartsABasicNewPresetAndLogsWhy) {
    // Both counts are taken before the controller exists and compared as a difference, so lines
    // already in the log do not matter.
    const std::size_t notFound = LogLinesContaining("Configured default preset title not found: Black Album (Full Rig)").size();
    const std::size_t started = LogLinesContaining("No preset to restore; started a new preset").size();
    FakePluginHost host;
    auto c = Start(host);
    EXPECT_EQ(LogLinesContaining("Configured default preset title not found: Black Album (Full Rig)").size(), notFound + 1);
    EXPECT_EQ(LogLinesContaining("No preset to restore; started a new preset").size(), started + 1);
    ASSERT_TRUE(c->WorkingCopy().has_value());
    const PresetDocument& working = *c->WorkingCopy();
    EXPECT_EQ(working.name, "New Preset");
    EXPECT_EQ(c->ActivePresetId(), working.id);
    EXPECT_EQ(c->GetActivePresetIds(), std::vector<std::string>{working.id});
    // The template itself has no scenes; the working copy made from it gains exactly one.
    ASSERT_EQ(working.scenes.size(), 1u);
    EXPECT_EQ(working.scenes[0].id, "scene-1");
    EXPECT_EQ(working.scenes[0].title, "Scene 1");
    EXPECT_EQ(c->GetActiveSceneId(), "scene-1");
    ExpectChain(working.graph, BasicNodes(), "working graph", true);
    EXPECT_EQ(c->WorkingCopyJson(), PresetDocumentToJson(working));
}

// With no model loaded the neural amp passes its input at its 0 dB gains, the bypassed
// gate, FX and cabinet pass it too, so what comes out is the input times the slot's
// centre pan.
TEST_F(FreshController, PlaysTheInputAtCentrePanWithoutTouchingTheHeap) {
    FakePluginHost host;
    auto c = Start(host);
    c->RunMixerHousekeeping();
    std::vector<float> left, right;
    Play(*c, left, right);
    const std::vector<float> inL = Input(0.5f), inR = Input(-0.25f);
    for (int i = 0; i < kBlock; ++i) {
        // For sample 100 on the left: 0.455 * 0.7071, about 0.32.
        ASSERT_NEAR(left[i], inL[i] * kCentrePan, 1e-6) << "sample " << i;
        ASSERT_NEAR(right[i], inR[i] * kCentrePan, 1e-6) << "sample " << i;
    }
}

// The rows run in order on one controller, so each starts from the preset the previous row left
// active. The lookup is case-sensitive: "Basic" with a capital is unknown and is echoed back as
// the detail.
TEST_F(FreshController, NewPresetRequestStartsTheChosenTemplateOrReportsTheError) {
    struct Case {
        const char* name;
        json request;
        const char* errorMessage; // null: a new preset is expected
        const char* errorDetail;
        std::vector<ExpectedNode> nodes;
    } const cases[] = {
        {"DefaultIsBasic", json{{"type", "newPreset"}}, nullptr, nullptr, BasicNodes()},
        {"Basic", json{{"type", "newPreset"}, {"configuration", "basic"}}, nullptr, nullptr, BasicNodes()},
        {"Empty", json{{"type", "newPreset"}, {"configuration", "empty"}}, nullptr, nullptr, EmptyNodes()},
        {"NotAString", json{{"type", "newPreset"}, {"configuration", 5}}, "Invalid preset configuration",
         R"(Expected "empty" or "basic")", {}},
        {"Unknown", json{{"type", "newPreset"}, {"configuration", "Basic"}}, "Unknown preset configuration", "Basic", {}},
    };
    FakePluginHost host;
    auto c = Start(host);
    for (const Case& tc : cases) {
        const std::string before = c->ActivePresetId();
        c->HandleUIMessage(tc.request.dump());
        std::vector<json> replies;
        // Other message types may accompany the reply and are skipped; exactly one of these two
        // must remain.
        for (const std::string& text : host.TakeSent())
            if (TypeOf(text) == "error" || TypeOf(text) == "presetLoaded") replies.push_back(json::parse(text));
        ASSERT_EQ(replies.size(), 1u) << tc.name;
        const json& reply = replies[0];
        if (tc.errorMessage != nullptr) {
            EXPECT_EQ(reply["type"], "error") << tc.name;
            EXPECT_EQ(reply["message"], tc.errorMessage) << tc.name;
            EXPECT_EQ(reply["detail"], tc.errorDetail) << tc.name;
            EXPECT_EQ(c->ActivePresetId(), before) << tc.name << ": nothing changes";
            continue;
        }
        ASSERT_TRUE(c->WorkingCopy().has_value()) << tc.name;
        // A new id is required even when the same template is chosen twice in a row.
        EXPECT_NE(c->ActivePresetId(), before) << tc.name;
        EXPECT_EQ(c->GetActivePresetIds(), std::vector<std::string>{c->ActivePresetId()}) << tc.name;
        EXPECT_FALSE(c->IsPresetDirty()) << tc.name;
        EXPECT_EQ(reply["type"], "presetLoaded") << tc.name;
        EXPECT_EQ(reply["created"], true) << tc.name;
        EXPECT_EQ(reply["sceneId"], "scene-1") << tc.name;
        EXPECT_EQ(reply["activePresetIds"], json::array({c->ActivePresetId()})) << tc.name;
        EXPECT_EQ(reply["preset"]["name"], "New Preset") << tc.name;
        ExpectChain(c->WorkingCopy()->graph, tc.nodes, tc.name, true);
    }
}

TEST_F(FreshController, HostStateOfAFreshInstanceRestoresIntoAnotherAndKeepsPlaying) {
    FakePluginHost hostA;
    auto a = Start(hostA);
    const std::string first = a->SerializeState();
    const json doc = json::parse(first);
    EXPECT_EQ(doc["presetId"], a->ActivePresetId());
    EXPECT_EQ(doc["mixer"]["activePresetIds"], json::array({a->ActivePresetId()}));

    FakePluginHost hostB;
    auto b = Start(hostB);
    // With equal ids the restore below would prove nothing.
    ASSERT_NE(b->ActivePresetId(), a->ActivePresetId()) << "each fresh instance starts its own preset";
    ASSERT_TRUE(b->DeserializeState(first));
    // The restored state is read back after the work that DeserializeState may have posted to the
    // host has run.
    hostB.RunPosted();
    // The comparison is textual, so a field that changes or is reordered on the round trip fails
    // it.
    EXPECT_EQ(b->SerializeState(), first);
    EXPECT_EQ(b->GetActivePresetIds(), std::vector<std::string>{a->ActivePresetId()});

    a->RunMixerHousekeeping();
    b->RunMixerHousekeeping();
    std::vector<float> leftA, rightA, leftB, rightB;
    Play(*a, leftA, rightA);
    Play(*b, leftB, rightB);
    // Two silent outputs would also match each other; sample 100 should be near 0.32, so this
    // bound rules silence out.
    EXPECT_GT(std::fabs(leftA[100]), 0.01f);
    for (int i = 0; i < kBlock; ++i) {
        ASSERT_NEAR(leftB[i], leftA[i], 1e-6) << "sample " << i;
        ASSERT_NEAR(rightB[i], rightA[i], 1e-6) << "sample " << i;
    }
}

// A state that lists no mixer slot (as one saved by an instance that played nothing)
// must not unload the working preset.
TEST_F(FreshController, StateWithNoMixerSlotsKeepsTheWorkingPresetPlaying) {
    const PresetDocument restored = PluginController::BuildNewPresetDocument(false);
    struct Case {
        const char* name;
        json state;
        // Empty stands for the preset the fresh controller started by itself, whose id is not
        // known until Start has run.
        std::string expectedId;
    } const cases[] = {
        {"PresetAndEmptyList",
         json{{"preset", json::parse(PresetDocumentToJson(restored))},
              {"presetId", restored.id},
              {"mixer", {{"activePresetIds", json::array()}, {"presets", json::object()}}}},
         restored.id},
        {"NoPresetAndEmptyList", json{{"presetId", ""}, {"mixer", {{"activePresetIds", json::array()}}}}, ""},
        // No mixer member at all: the restored preset takes over from the fresh one.
        {"PresetWithoutMixer",
         json{{"preset", json::parse(PresetDocumentToJson(restored))}, {"presetId", restored.id}}, restored.id},
    };
    for (const Case& tc : cases) {
        FakePluginHost host;
        auto c = Start(host);
        const std::string expected = tc.expectedId.empty() ? c->ActivePresetId() : tc.expectedId;
        ASSERT_TRUE(c->DeserializeState(tc.state.dump())) << tc.name;
        host.RunPosted();
        EXPECT_EQ(c->ActivePresetId(), expected) << tc.name;
        c->RunMixerHousekeeping();
        std::vector<float> left, right;
        Play(*c, left, right);
        // The slot list is read after playing and a second housekeeping run, so a preset unloaded
        // late would be missed by neither.
        c->RunMixerHousekeeping();
        EXPECT_EQ(c->GetActivePresetIds(), std::vector<std::string>{expected}) << tc.name;
        const std::vector<float> inL = Input(0.5f);
        for (int i = 0; i < kBlock; ++i) ASSERT_NEAR(left[i], inL[i] * kCentrePan, 1e-6) << tc.name << " " << i;
    }
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
