/*
 * Pins the rules for reading and writing preset documents as JSON. Most tests feed text to
 * PresetDocumentFromJson, look at the Preset that comes back, and often pass it on to
 * PresetDocumentToJson to see what survives in the written form. The reader has two ways to treat
 * bad input, rejecting the whole document or skipping the part, and tables of cases fix which
 * applies where. The later tests move to the disk, where resource paths are stored relative to the
 * document's folder, and to FolderPresetSource, which finds documents by file id.
 */
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "controller/presets/PresetDocumentJson.h"
#include "controller/presets/PresetSources.h"
#include "effects/RegisterAllEffects.h"
#include "platform/Log.h"
#include "tests/controller/GraphBuilders.h"
#include "tests/storage/StorageTestSupport.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

using nlohmann::json;

class PresetDocumentJson : public ::testing::Test {
protected:
    // gtest runs this once before the first test of the suite, not before each one, so the
    // registration is shared. The PresetSources test at the end is a plain TEST and does not go
    // through this fixture.
    static void SetUpTestSuite() { RegisterAllEffects(); }
};

// The pseudo nodes every normalised graph carries, in the preset-file form.
const char* kPseudoNodes = R"([{"id":"__input__","params":{"gainDb":0.0},"type":"input"},)"
                           R"({"id":"__output__","params":{"gainDb":0.0},"type":"output"}])";

TEST_F(PresetDocumentJson, NewDocumentWritesOnlyIdNameOneSceneAndVersion) {
    // A default Preset has no scenes, yet one is expected in the text: the writer makes "scene-1"
    // out of the working graph and adds the two pseudo nodes.
    const std::string text = PresetDocumentToJson(Preset{});
    const std::string expected = std::string(R"({"id":"","name":"","scenes":[{"graph":{"edges":[],"nodes":)") +
                                 kPseudoNodes + R"(},"id":"scene-1","title":"Scene 1"}],"version":2})";
    // Parsing and dumping again strips the indentation and sorts members by key, so this compares
    // content only. The layout is checked separately below.
    EXPECT_EQ(json::parse(text).dump(), expected);
    // Ten characters are the brace, the line break, two blanks, the four of "id" with its quotes,
    // the colon and one blank. Any other indentation width shifts them.
    EXPECT_EQ(text.substr(0, 10), "{\n  \"id\": ") << "two-space indentation";
    EXPECT_NE(text.back(), '\n');
}

TEST_F(PresetDocumentJson, VersionReadingRules) {
    struct Case {
        const char* name;
        // The text of the complete document, braces included, not just a list of members.
        const char* members;
        std::optional<int> version; // nothing: the document is rejected
    } const cases[] = {
        {"Missing", R"({})", 2},
        {"Number", R"({"version":5})", 5},
        {"FractionCutTowardZero", R"({"version":-3.9})", -3},
        {"String", R"({"version":"7"})", 7},
        {"StringWithBlanksAndLetters", R"({"version":"  12abc"})", 12},
        {"StringOfLetters", R"({"version":"abc"})", std::nullopt},
        {"StringOutOfRange", R"({"version":"99999999999"})", std::nullopt},
        {"BooleanIgnored", R"({"version":true})", 2},
        {"FormatVersionWins", R"({"version":1,"formatVersion":3})", 3},
        {"FormatVersionStringIgnored", R"({"version":1,"formatVersion":"3"})", 1},
    };
    for (const Case& c : cases) {
        // A string version is read like a leading integer: blanks are skipped and the rest after
        // the digits is dropped, so "  12abc" gives 12. No digits, or a value too big for int,
        // rejects the document, while a boolean falls back to the default 2. formatVersion counts
        // only as a number; as the string "3" it leaves version at 1.
        const std::optional<Preset> p = PresetDocumentFromJson(c.members);
        // Presence is compared first and fatally, so inside the branch below both optionals hold a
        // value and *c.version may be read.
        ASSERT_EQ(p.has_value(), c.version.has_value()) << c.name;
        if (p) {
            EXPECT_EQ(p->version, *c.version) << c.name;
        }
    }
    // Both spellings go in and one comes out: the value 3 of formatVersion is written under
    // "version", so a second read gives the same number without the extra member.
    const std::string written = PresetDocumentToJson(*PresetDocumentFromJson(R"({"version":1,"formatVersion":3})"));
    const json j = json::parse(written);
    EXPECT_EQ(j["version"], 3);
    EXPECT_FALSE(j.contains("formatVersion"));
}

TEST_F(PresetDocumentJson, RejectingMembersGiveNoDocumentAtAll) {
    // These are wrong values in places the reader does not skip: a non-string id, name or author,
    // a bad element inside tags, nodes, edges or embeddedResources, or text that is not plain
    // JSON. One such value loses the document, not just the member.
    const char* rejected[] = {
        "not json",
        "[1,2]",
        R"({"id":5})",
        R"({"name":null})",
        R"({"author":1})",
        R"({"tags":["a",2]})",
        R"({"graph":{"nodes":[7]}})",
        R"({"graph":{"edges":[{"from":"a","to":"b","gain":"x"}]}})",
        R"({"graph":{"nodes":[{"id":"n","type":"x","enabled":1}]}})",
        R"({"scenes":[{"id":3}]})",
        R"({"embeddedResources":[1]})",
        R"({"embeddedResources":[{"id":"e","data":5}]})",
        R"({"id":"x"} // comment)",
    };
    for (const char* text : rejected) EXPECT_FALSE(PresetDocumentFromJson(text).has_value()) << text;
    // Here the container itself has the wrong kind, or an optional number is a string, and the
    // member is treated as if it were absent. Compare "tags":"solo", which is skipped, with
    // "tags":["a",2] above, which rejects.
    const char* ignored[] = {
        R"({"tags":"solo"})",
        R"({"designedPeakInputDbfs":"loud"})",
        R"({"graph":7})",
        R"({"graph":{"nodes":7}})",
        R"({"scenes":[5,{"id":"a"}]})",
        R"({"embeddedResources":{}})",
    };
    for (const char* text : ignored) EXPECT_TRUE(PresetDocumentFromJson(text).has_value()) << text;
    // Scenes differ from the other lists: the 5 is skipped rather than rejecting the document, so
    // one scene is left out of two entries.
    EXPECT_EQ(PresetDocumentFromJson(R"({"scenes":[5,{"id":"a"}]})")->scenes.size(), 1u);
}

TEST_F(PresetDocumentJson, GraphOnlyDocumentReadsAsOneSceneAndIsWrittenWithoutGraph) {
    const auto p = PresetDocumentFromJson(
        R"({"id":"x","name":"X","graph":{"nodes":[{"id":"a","type":"t"}],"edges":[{"from":"__input__","to":"a"}]}})");
    ASSERT_TRUE(p);
    // Fatal, because the lines below index scenes[0].
    ASSERT_EQ(p->scenes.size(), 1u);
    EXPECT_EQ(p->scenes[0].id, "scene-1");
    EXPECT_EQ(p->scenes[0].title, "Scene 1");
    EXPECT_EQ(p->scenes[0].graph.nodes.front().id, "a");
    EXPECT_EQ(p->graph, p->scenes[0].graph) << "the working graph is the scene's";
    const json j = json::parse(PresetDocumentToJson(*p));
    // The scene holds the graph already, so writing the top-level one too would store it twice.
    EXPECT_FALSE(j.contains("graph"));
    EXPECT_EQ(j["scenes"][0]["graph"]["edges"].dump(), R"([{"from":"__input__","to":"a"}])")
        << "gain 1 and ports 0 are left out";
}

TEST_F(PresetDocumentJson, AnEdgeWithANegativePortIsDroppedAndTheDocumentKept) {
    // Has to exist before the document is read, since the dropped edge is logged during that call.
    ScopedLogCapture log;
    // Three edges go in and the middle one has toPort -3. The last joins the same two nodes
    // without a port, so it shows that the bad edge is removed alone and not every edge between
    // that pair.
    const auto p = PresetDocumentFromJson(
        R"({"id":"x","graph":{"nodes":[{"id":"a","type":"t"}],"edges":[{"from":"__input__","to":"a"},)"
        R"({"from":"a","to":"__output__","toPort":-3},{"from":"a","to":"__output__"}]}})");
    ASSERT_TRUE(p);
    const SignalGraph& g = p->scenes.at(0).graph;
    ASSERT_EQ(g.edges.size(), 2u);
    EXPECT_EQ(g.edges[0].from, "__input__");
    EXPECT_EQ(g.edges[1].from, "a");
    EXPECT_EQ(g.edges[1].toPort, 0);
    EXPECT_TRUE(log.Contains("[SignalGraph] dropped edge 'a' -> '__output__': negative toPort -3")) << log.Text();
}

TEST_F(PresetDocumentJson, NodeReadingRules) {
    struct Case {
        const char* name;
        const char* node;
        bool enabled;
        const char* label;
    } const cases[] = {
        {"BypassedMeansDisabled", R"({"id":"n","type":"t","bypassed":true})", false, ""},
        {"EnabledWinsOverBypassed", R"({"id":"n","type":"t","enabled":true,"bypassed":true})", true, ""},
        {"DisplayNameIsTheLabel", R"({"id":"n","type":"t","displayName":"Fuzz"})", true, "Fuzz"},
        {"LabelWinsOverDisplayName", R"({"id":"n","type":"t","label":"Big","displayName":"Fuzz"})", true, "Big"},
    };
    for (const Case& c : cases) {
        const auto p = PresetDocumentFromJson(std::string(R"({"graph":{"nodes":[)") + c.node + "]}}");
        ASSERT_TRUE(p) << c.name;
        const GraphNode& n = p->scenes[0].graph.nodes.front();
        EXPECT_EQ(n.enabled, c.enabled) << c.name;
        EXPECT_EQ(n.label, c.label) << c.name;
        // Taken by value on purpose: the indexing yields a reference into the parsed temporary,
        // which is gone at the end of this statement.
        const json written = json::parse(PresetDocumentToJson(*p))["scenes"][0]["graph"]["nodes"][0];
        // Enabled is the default and is left out, so the member appears for the disabled row only.
        // A "bypassed" input therefore comes back as "enabled": false.
        EXPECT_EQ(written.contains("enabled"), !c.enabled) << c.name;
        if (!c.enabled) {
            EXPECT_EQ(written["enabled"], false) << c.name;
        }
    }
    // Unlike the strict members above, mistyped entries in these two maps are dropped one by one:
    // params keeps numbers, so "b" goes, and config keeps strings, so "d" goes.
    const auto p = PresetDocumentFromJson(
        R"({"graph":{"nodes":[{"id":"n","type":"t","params":{"a":1.5,"b":"x"},"config":{"c":"y","d":2}}]}})");
    ASSERT_TRUE(p);
    const GraphNode& n = p->scenes[0].graph.nodes.front();
    EXPECT_EQ(n.params, (std::map<std::string, double>{{"a", 1.5}}));
    EXPECT_EQ(n.config, (std::map<std::string, std::string>{{"c", "y"}}));
}

TEST_F(PresetDocumentJson, ResourcesOfBlendNodesAndUnsetResources) {
    const char* blend = "8a22c0f8-413b-42c1-b9ba-d543cf011d9e";
    Preset p;
    // Three nodes that differ in one thing at a time: "b" is a blend node with a blendId, "c" is
    // the same without it, and "d" is of another type with a resource that names neither id nor
    // file.
    GraphNode withId = MakeNode("b", blend);
    withId.config["blendId"] = "blend-1";
    withId.resources.push_back(MakeResource("nam", "m1"));
    GraphNode withoutId = withId;
    withoutId.id = "c";
    withoutId.config.clear();
    GraphNode unset = MakeNode("d", "t");
    unset.resources.push_back(MakeResource("nam"));
    p.graph.nodes = {withId, withoutId, unset};
    const json nodes = json::parse(PresetDocumentToJson(p))["scenes"][0]["graph"]["nodes"];
    // Looks nodes up by id because the written list also holds the pseudo nodes, so the test need
    // not rely on positions.
    auto find = [&](const char* id) {
        for (const json& n : nodes)
            if (n["id"] == id) return n;
        return json();
    };
    EXPECT_FALSE(find("b").contains("resources")) << "a blend found by its id carries no resources";
    EXPECT_EQ(find("c")["resources"].dump(), R"([{"resourceId":"m1","resourceType":"nam"}])");
    EXPECT_EQ(find("d")["resources"].dump(), "[]") << "an unset resource leaves an empty list";
}

TEST_F(PresetDocumentJson, FullDocumentRoundTripsByteForByteWithMembersInByteOrder) {
    Preset p;
    p.id = "user-1";
    p.name = "Glass";
    p.author = "me";
    p.category = "Clean";
    p.description = "bright";
    p.createdAt = "2026-01-01T00:00:00Z";
    p.modifiedAt = "2026-01-02T00:00:00Z";
    p.tags = {"a", "b"};
    p.designedPeakInputDbfs = -12.0;
    // The second scene is blank so that the writer has to fill its id and title from the position:
    // index 1 becomes "scene-2".
    p.scenes = {PresetScene{"s1", "Verse", {}}, PresetScene{"", "", {}}};
    p.scenes[0].graph.nodes.push_back(MakeNode("n", "t"));
    p.scenes[0].graph.nodes[0].resources.push_back(
        [] {
            ResourceRef r = MakeResource("ir", "r");
            r.parameterId = "p";
            r.parameterValue = 0.5;
            r.parameters = {{"k", 1.0}};
            return r;
        }());
    // Ports and gain differ from their defaults, because default values are left out of the text
    // and would not test the round trip.
    p.scenes[0].graph.edges.push_back(GraphEdge{"__input__", "n", 1, 2, 0.5});
    p.embeddedResources.push_back(EmbeddedResource{"e1", "nam", "Model", "abc", "QUJD", "/tmp/m.nam"});
    const std::string text = PresetDocumentToJson(p);
    const auto back = PresetDocumentFromJson(text);
    ASSERT_TRUE(back);
    // Text is compared with text, not Preset with Preset: the first write fills in blank scene
    // names and pseudo nodes, so the object read back is not equal to p, but a second write must
    // change nothing more.
    EXPECT_EQ(PresetDocumentToJson(*back), text);
    EXPECT_EQ(back->scenes[1].id, "scene-2") << "empty scene ids and titles are filled by position";
    EXPECT_EQ(back->scenes[1].title, "Scene 2");
    EXPECT_EQ(back->designedPeakInputDbfs, -12.0);
    EXPECT_LT(text.find("\"createdAt\""), text.find("\"description\""));
    EXPECT_LT(text.find("\"description\""), text.find("\"designedPeakInputDbfs\""));
    EXPECT_LT(text.find("\"parameterId\""), text.find("\"parameterValue\""));
    // Byte order puts capitals before small letters, so "parameterValue" precedes "parameters"
    // ('V' is 0x56, 's' is 0x73). A sort that ignores case would swap them.
    EXPECT_LT(text.find("\"parameterValue\""), text.find("\"parameters\""));
}

TEST_F(PresetDocumentJson, FileFormStoresPathsInsideItsFolderRelative) {
    TempFolder temp;
    const std::filesystem::path folder = temp.path() / "presets";
    const std::filesystem::path inside = folder / "resources" / "cab.wav";
    // Only the folders are made. The audio files named here never exist, so storing and loading
    // the paths must not depend on finding them.
    std::filesystem::create_directories(inside.parent_path());
    Preset p;
    p.id = "x";
    GraphNode node = MakeNode("n", "t");
    node.resources.push_back(MakeResource("ir", {}, inside));
    node.resources.push_back(MakeResource("ir", {}, temp.path() / "elsewhere.wav"));
    node.resources.push_back(MakeResource("ir", {}, "../up.wav"));
    p.graph.nodes.push_back(node);
    const std::filesystem::path file = folder / "x.json";
    ASSERT_TRUE(WritePresetDocumentFile(p, file));
    // Reads the raw file rather than loading it, because loading turns the relative paths back
    // into full ones and would hide what was stored.
    const json stored = json::parse(ReadText(file))["scenes"][0]["graph"]["nodes"][0]["resources"];
    EXPECT_EQ(stored[0]["filePath"], "resources/cab.wav");
    EXPECT_EQ(stored[1]["filePath"], (temp.path() / "elsewhere.wav").string());
    const auto back = LoadPresetDocumentFile(file);
    ASSERT_TRUE(back);
    const auto& resources = back->scenes[0].graph.nodes[0].resources;
    // On loading, "resources/cab.wav" is joined to the folder the document came from, which is
    // what lets that folder be moved as a whole.
    EXPECT_EQ(resources[0].filePath, inside.lexically_normal());
    EXPECT_EQ(resources[2].filePath, std::filesystem::path("../up.wav")) << "a parent reference stays as written";
    EXPECT_FALSE(LoadPresetDocumentFile(folder / "missing.json"));
}

TEST_F(PresetDocumentJson, SceneActivationPicksTheNamedSceneOrTheFirst) {
    auto p = PresetDocumentFromJson(
        R"({"scenes":[{"id":"a","graph":{"nodes":[{"id":"x","type":"t"}]}},{"id":"b","graph":{"nodes":[{"id":"y","type":"t"}]}}]})");
    ASSERT_TRUE(p);
    struct Case {
        const char* wanted;
        const char* chosen;
        const char* firstNode;
    } const cases[] = {{"b", "b", "y"}, {"", "a", "x"}, {"missing", "a", "x"}};
    // The rows share one document, so order matters: after "b" is active, the empty name has to
    // switch back to "a". The first node shows that the working graph was exchanged and not just
    // the id reported.
    for (const Case& c : cases) {
        std::string active;
        p->ActivateScene(c.wanted, active);
        EXPECT_EQ(active, c.chosen) << c.wanted;
        EXPECT_EQ(p->graph.nodes.front().id, c.firstNode) << c.wanted;
    }
}

TEST(PresetSources, FileIdsMustBePlainNames) {
    // Ids become file names, so separators of either style, a drive colon, the dot names, control
    // characters and the empty id are refused. A dot inside a name, as in "a.b", is fine.
    for (const char* bad : {"", ".", "..", "a/b", "a\\b", "c:x", "/etc/passwd", "x\n"})
        EXPECT_FALSE(IsPresetFileId(bad)) << bad;
    for (const char* good : {"user-1", "a.b", "Factory Preset"}) EXPECT_TRUE(IsPresetFileId(good)) << good;
    TempFolder temp;
    FolderPresetSource source(temp.path());
    Preset p;
    p.id = "one";
    ASSERT_TRUE(WritePresetDocumentFile(p, temp.path() / "one.json"));
    // Two files the listing has to pass over for different reasons: the first has the right
    // extension but is cut-off JSON, the second is valid JSON under another extension.
    WriteText(temp.path() / "broken.json", "{");
    WriteText(temp.path() / "notes.txt", "{}");
    EXPECT_TRUE(source.LoadPresetDocument("one"));
    EXPECT_FALSE(source.LoadPresetDocument("../one"));
    const auto all = source.ListPresetDocuments();
    ASSERT_EQ(all.size(), 1u) << "unreadable files and other extensions are left out";
    EXPECT_EQ(all[0].id, "one");
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
