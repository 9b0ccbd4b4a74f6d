// Scenes through the page's road: each row of the table is a request on a preset with two
// scenes (0 dB and -12 dB through one gain node), with the scene list, the active scene,
// the replies and the level the engine plays afterwards. Then the ids, the dirty flag and
// the scene an added copy makes heard.

#include <gtest/gtest.h>

#include "tests/controller/GraphEditSupport.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

using nlohmann::json;

json SceneGraph(double db) { return GainChain({{"g", db}}); }

// scene-1 "Verse" at 0 dB, scene-2 "Chorus" at -12 dB.
json TwoScenes() {
    return json::array({{{"id", "scene-1"}, {"title", "Verse"}, {"graph", SceneGraph(0.0)}},
                        {{"id", "scene-2"}, {"title", "Chorus"}, {"graph", SceneGraph(-12.0)}}});
}

struct SceneCase {
    std::string name;
    json request;
    Strings scenes;       // "id=title" in order afterwards
    std::string active;   // the active scene afterwards
    Strings replies;      // message types sent by the request
    Strings errors;       // "message: detail"
    double playedDb;      // the level the engine plays afterwards
};

std::ostream& operator<<(std::ostream& os, const SceneCase& c) { return os << c.name; }

const Strings kBoth = {"scene-1=Verse", "scene-2=Chorus"};

std::vector<SceneCase> Cases() {
    return {
        {"SelectPlaysTheOtherScene", {{"type", "selectScene"}, {"sceneId", "scene-2"}}, kBoth, "scene-2",
         {"presetLoaded"}, {}, -12.0},
        {"SelectOfTheActiveSceneSendsNothing", {{"type", "selectScene"}, {"sceneId", "scene-1"}}, kBoth, "scene-1", {},
         {}, 0.0},
        {"SelectOfAnUnknownSceneIsAnError", {{"type", "selectScene"}, {"sceneId", "nope"}}, kBoth, "scene-1", {},
         {"Scene not found: nope"}, 0.0},
        {"AddCopiesTheChosenSceneAndPlaysIt", {{"type", "addScene"}, {"fromSceneId", "scene-2"}, {"title", "Solo"}},
         {"scene-1=Verse", "scene-2=Chorus", "scene-3=Solo"}, "scene-3", {"presetLoaded"}, {}, -12.0},
        {"AddWithoutSourceCopiesTheActiveSceneAndNamesItByCount", {{"type", "addScene"}},
         {"scene-1=Verse", "scene-2=Chorus", "scene-3=Scene 3"}, "scene-3", {"presetLoaded"}, {}, 0.0},
        {"RenameTrims", {{"type", "renameScene"}, {"sceneId", "scene-2"}, {"title", " \tHook\r\n"}},
         {"scene-1=Verse", "scene-2=Hook"}, "scene-1", {"presetLoaded"}, {}, 0.0},
        {"RenameToBlanksIsScene", {{"type", "renameScene"}, {"sceneId", "scene-1"}, {"title", "   "}},
         {"scene-1=Scene", "scene-2=Chorus"}, "scene-1", {"presetLoaded"}, {}, 0.0},
        {"RenameOfAnUnknownSceneSaysNothing", {{"type", "renameScene"}, {"sceneId", "x"}, {"title", "A"}}, kBoth,
         "scene-1", {}, {}, 0.0},
        {"MoveToTheFrontKeepsTheActiveScene", {{"type", "moveScene"}, {"sceneId", "scene-2"}, {"toIndex", 0}},
         {"scene-2=Chorus", "scene-1=Verse"}, "scene-1", {"presetLoaded"}, {}, 0.0},
        {"MovePastTheEndIsClamped", {{"type", "moveScene"}, {"sceneId", "scene-1"}, {"toIndex", 99}},
         {"scene-2=Chorus", "scene-1=Verse"}, "scene-1", {"presetLoaded"}, {}, 0.0},
        {"MoveBelowZeroIsClamped", {{"type", "moveScene"}, {"sceneId", "scene-2"}, {"toIndex", -5}},
         {"scene-2=Chorus", "scene-1=Verse"}, "scene-1", {"presetLoaded"}, {}, 0.0},
        {"MoveToItsOwnPlaceStillReplies", {{"type", "moveScene"}, {"sceneId", "scene-1"}, {"toIndex", 0}}, kBoth,
         "scene-1", {"presetLoaded"}, {}, 0.0},
        {"MoveWithAFractionalIndexIsIgnored", {{"type", "moveScene"}, {"sceneId", "scene-1"}, {"toIndex", 1.0}},
         kBoth, "scene-1", {}, {}, 0.0},
        {"MoveWithoutIndexIsIgnored", {{"type", "moveScene"}, {"sceneId", "scene-1"}}, kBoth, "scene-1", {}, {}, 0.0},
        {"RemoveOfTheActiveScenePlaysTheNext", {{"type", "removeScene"}, {"sceneId", "scene-1"}}, {"scene-2=Chorus"},
         "scene-2", {"presetLoaded"}, {}, -12.0},
        {"RemoveOfAnotherSceneKeepsTheActive", {{"type", "removeScene"}, {"sceneId", "scene-2"}}, {"scene-1=Verse"},
         "scene-1", {"presetLoaded"}, {}, 0.0},
        {"RemoveOfAnUnknownSceneSaysNothing", {{"type", "removeScene"}, {"sceneId", "x"}}, kBoth, "scene-1", {}, {},
         0.0},
    };
}

class SceneFixture : public GraphEditFixture {
protected:
    Strings SceneTexts() {
        Strings out;
        for (const PresetScene& s : controller->WorkingCopy()->scenes) out.push_back(s.id + "=" + s.title);
        return out;
    }
    // Loads the scenes after measuring what a 0 dB chain plays (the output stage's own
    // level is not this test's business).
    void LoadScenes(const json& scenes) {
        Load(SceneGraph(0.0));
        reference_ = SteadyRms();
        Load(nullptr, scenes);
    }
    // The steady level of the sine through the engine, in dB of the 0 dB chain's.
    double PlayedDb() { return Db(SteadyRms() / reference_); }
    double ReferenceRms() const { return reference_; }

private:
    double SteadyRms() {
        Play(kRate * 0.6 / kBlock, 0.5f); // let a crossfade finish
        return Rms(Play(20, 0.5f));
    }
    double reference_ = 1.0;
};

class SceneRequest : public SceneFixture, public ::testing::WithParamInterface<SceneCase> {};

TEST_P(SceneRequest, ChangesTheScenesAndTheSoundAsTheTableSays) {
    const SceneCase& c = GetParam();
    LoadScenes(TwoScenes());
    ASSERT_EQ(controller->GetActiveSceneId(), "scene-1");
    Send(c.request);
    Strings replies;
    EXPECT_EQ(TakeErrors(&replies), c.errors);
    EXPECT_EQ(replies, c.replies);
    EXPECT_EQ(SceneTexts(), c.scenes);
    EXPECT_EQ(controller->GetActiveSceneId(), c.active);
    EXPECT_NEAR(PlayedDb(), c.playedDb, 0.2);
}

INSTANTIATE_TEST_SUITE_P(Table, SceneRequest, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return info.param.name; });

class Scenes : public SceneFixture {};

TEST_F(Scenes, TheLastSceneCannotBeRemoved) {
    LoadScenes(json::array({{{"id", "only"}, {"title", "One"}, {"graph", SceneGraph(-6.0)}}}));
    Send({{"type", "removeScene"}, {"sceneId", "nope"}});
    EXPECT_EQ(TakeErrors(), Strings({"Cannot remove scene: A preset must keep at least one scene"}));
    EXPECT_EQ(SceneTexts(), Strings({"only=One"}));
    EXPECT_NEAR(PlayedDb(), -6.0, 0.2);
}

TEST_F(Scenes, IdsStayUniqueAfterRemovalsAndAdditions) {
    LoadScenes(TwoScenes());
    Send({{"type", "removeScene"}, {"sceneId", "scene-1"}});
    Send({{"type", "addScene"}, {"title", "A"}});
    Send({{"type", "addScene"}, {"title", "B"}});
    EXPECT_EQ(SceneTexts(), Strings({"scene-2=Chorus", "scene-3=A", "scene-4=B"}));
    EXPECT_EQ(controller->GetActiveSceneId(), "scene-4");
}

TEST_F(Scenes, AFilledInIdThatCollidesIsMadeUnique) {
    // The second scene has no id; "scene-2" would be its id by position, but the first
    // scene already carries it.
    LoadScenes(json::array({{{"id", "scene-2"}, {"title", "A"}, {"graph", SceneGraph(0.0)}},
                               {{"title", "B"}, {"graph", SceneGraph(-12.0)}}}));
    const Strings texts = SceneTexts();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], "scene-2=A");
    EXPECT_EQ(texts[1], "scene-3=B");
    Send({{"type", "selectScene"}, {"sceneId", "scene-3"}});
    EXPECT_NEAR(PlayedDb(), -12.0, 0.2) << "the renamed scene can be selected";
}

TEST_F(Scenes, TheAddedSceneIsACopyThatEditsDoNotShare) {
    LoadScenes(TwoScenes());
    Send({{"type", "addScene"}, {"fromSceneId", "scene-1"}});
    Send({{"type", "updateSignalPathNodeParam"}, {"nodeId", "g"}, {"paramKey", "gainDb"}, {"value", -6}});
    EXPECT_NEAR(PlayedDb(), -6.0, 0.2) << "the edit reaches the new scene that plays";
    Send({{"type", "selectScene"}, {"sceneId", "scene-1"}});
    EXPECT_NEAR(PlayedDb(), 0.0, 0.2) << "the source scene keeps its own value";
}

TEST_F(Scenes, PresetLoadedNamesTheSceneAndTheDirtyFlagFollowsOnTheTick) {
    LoadScenes(TwoScenes());
    Send({{"type", "renameScene"}, {"sceneId", "scene-2"}, {"title", "Bridge"}});
    const Strings sent = host.TakeSent();
    ASSERT_EQ(sent.size(), 1u);
    const json loaded = json::parse(sent[0]);
    EXPECT_EQ(loaded.value("type", ""), "presetLoaded");
    EXPECT_EQ(loaded.value("sceneId", ""), "scene-1");
    EXPECT_FALSE(loaded.contains("created"));
    EXPECT_EQ(loaded["preset"]["scenes"][1].value("title", ""), "Bridge");

    controller->OnEditorTick();
    bool dirty = false;
    for (const std::string& text : host.TakeSent()) {
        const json m = json::parse(text);
        if (m.value("type", "") == "presetDirtyChanged") dirty = m.value("dirty", false);
    }
    EXPECT_TRUE(dirty) << "a renamed scene makes the preset differ from what was loaded";
}

// A scene switch rebuilds the instance and crossfades: the sine never drops below the
// quieter of the two scenes while the new one takes over.
TEST_F(Scenes, SwitchingScenesCrossfadesWithoutADropout) {
    LoadScenes(TwoScenes());
    const double zeroDb = PlayedDb();
    struct Step {
        json request;
        double levelDb;
    };
    const Step steps[] = {
        {{{"type", "selectScene"}, {"sceneId", "scene-2"}}, -12.0},
        {{{"type", "addScene"}, {"fromSceneId", "scene-1"}}, 0.0},
        {{{"type", "removeScene"}, {"sceneId", "scene-3"}}, -12.0},
    };
    double previousDb = zeroDb;
    for (const Step& step : steps) {
        Send(step.request);
        const std::vector<float> during = Play(kRate * 0.1 / kBlock, 0.5f);
        const double floorDb = std::min(previousDb, step.levelDb) - 1.0;
        for (double w : WindowRms(during))
            ASSERT_GT(Db(w / ReferenceRms()), floorDb) << step.request.dump() << ": the sound dropped out";
        previousDb = PlayedDb();
        EXPECT_NEAR(previousDb, step.levelDb, 0.2) << step.request.dump();
    }
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
