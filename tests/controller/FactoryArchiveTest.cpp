/*
 * Tests how factory preset archives become presets in the library, from three sides. The shipped
 * archive is compared with its source document and with the effect registry; a controller started
 * on the source tree must list, load, play and hide its presets; and the loader runs over small
 * archives written here. Library ids join the archive's name and the preset's own id, as in
 * Studio__b, and the loader's alias table leads from the second to the first. The loader tests
 * keep one store and one folder for the whole test, so a later Run meets what earlier ones
 * recorded.
 */
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "controller/presets/FactoryArchiveLoader.h"
#include "controller/presets/PresetArchive.h"
#include "controller/presets/PresetDocumentJson.h"
#include "controller/presets/PresetSources.h"
#include "controller/presets/ZipArchiveReader.h"
#include "effects/RegisterAllEffects.h"
#include "effects/catalogue/EffectRegistry.h"
#include "tests/controller/ControllerTestSupport.h"
#include "tests/controller/ZipFixtures.h"
#include "tests/support/AllocationGuard.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

using nlohmann::json;
namespace fs = std::filesystem;

const fs::path kSourceRoot = QUILLVANE_SOURCE_ROOT;

// A file that cannot be opened gives an empty buffer, not an exception, so the shipped archive
// test checks for that before it reads the zip.
ByteBuffer ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return ByteBuffer((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The smallest graph used here: the input wired straight to the output, with no effect between.
// The id may be empty, which one loader test uses for a preset without an id of its own.
json SimplePreset(const std::string& id, const std::string& name) {
    return json{{"id", id},
                {"name", name},
                {"graph", {{"nodes", {{{"id", "__input__"}, {"type", "input"}}, {{"id", "__output__"}, {"type", "output"}}}},
                           {"edges", {{{"from", "__input__"}, {"to", "__output__"}}}}}}};
}

// Writes a zip with the single entry presets.json and replaces an earlier archive at the same
// path. The stream is a temporary, so the file is closed when the statement ends and a following
// Run reads it whole.
void WriteArchive(const fs::path& path, const json& document) {
    fs::create_directories(path.parent_path());
    const ByteBuffer bytes = BuildZip({{"presets.json", document.dump()}});
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// ---------------------------------------------------------------------------------------
// The archive the program ships

TEST(ShippedFactoryArchive, HoldsItsSourceDocumentAndOnlyRegisteredEffects) {
    // Registered in the test itself, since gtest may run it alone and the registry lookups below
    // need the effects.
    RegisterAllEffects();
    const ByteBuffer bytes = ReadAll(kSourceRoot / "ui" / "presets" / "factory" / "Quillvane.quillvane.presets");
    ASSERT_FALSE(bytes.empty());
    const auto inside = ReadZipEntry(bytes, "presets.json");
    ASSERT_TRUE(inside);
    std::ifstream source(kSourceRoot / "tools" / "factory-presets" / "presets.json");
    // Both sides are parsed before they are compared, so layout and key order may differ while a
    // changed value may not.
    EXPECT_EQ(json::parse(inside->begin(), inside->end()), json::parse(source))
        << "rebuild the archive with quillvane-make-preset-archive after editing its source";
    std::string error;
    const PresetArchive archive = ReadPresetArchive("Quillvane.quillvane.presets", bytes, error);
    ASSERT_TRUE(archive.ok) << error;
    ASSERT_GE(archive.presets.size(), 5u);
    // Looks at the first scene of each preset; at(0) throws if a preset has none.
    for (const Preset& preset : archive.presets)
        for (const GraphNode& node : preset.scenes.at(0).graph.nodes)
            if (node.type != "input" && node.type != "output") {
                // The type is resolved first, so a preset may name an effect by an alias.
                EXPECT_TRUE(EffectRegistry::Instance().Create(EffectRegistry::Instance().ResolveAlias(node.type)))
                    << preset.name << ": " << node.type << " is no effect of this program";
            }
}

// A player reads an effect by one name: a shipped preset's pedal carries the name the effect
// list gives its type.
TEST(ShippedFactoryArchive, PedalsCarryTheirEffectsNames) {
    RegisterAllEffects();
    std::ifstream source(kSourceRoot / "tools" / "factory-presets" / "presets.json");
    const json document = json::parse(source);
    // Counts the pedals compared, so that a document whose nodes have gone missing cannot pass by
    // comparing nothing.
    std::size_t checked = 0;
    for (const json& preset : document.at("presets"))
        for (const json& scene : preset.at("scenes"))
            for (const json& node : scene.at("graph").at("nodes")) {
                const std::string type = node.at("type").get<std::string>();
                if (type == "input" || type == "output") continue;
                const auto descriptor = EffectRegistry::Instance().FindDescriptor(EffectRegistry::Instance().ResolveAlias(type));
                ASSERT_TRUE(descriptor) << type;
                // A missing label reads as an empty string and so fails the comparison too.
                EXPECT_EQ(node.value("label", ""), descriptor->name)
                    << preset.at("name").get<std::string>() << " / " << scene.at("title").get<std::string>() << ": " << type;
                ++checked;
            }
    EXPECT_GT(checked, 50u);
}

class FactoryArchives : public ControllerFixtureBase {
protected:
    // The controller is built on the caller's host, so the tests declare the host first and it is
    // destroyed last. The block size of 256 is the one the playing test uses.
    std::unique_ptr<PluginController> Start(FakePluginHost& host) {
        auto c = MakeController(host);
        c->Mixer().SetMultiCoreEnabled(false);
        c->PrepareToPlay(48000.0, 256);
        return c;
    }
};

TEST_F(FactoryArchives, AFreshInstallListsPlaysAndFetchesTheShippedPresets) {
    FakePluginHost host;
    // Must be set before Start, because the first factory preset is already the working copy when
    // Start returns.
    host.resourceRoot = kSourceRoot;
    auto c = Start(host);
    ASSERT_TRUE(c->WorkingCopy());
    EXPECT_EQ(c->WorkingCopy()->id, "Quillvane__clean-glass") << "a fresh instance starts on the first factory preset";
    // Throws away the messages of the start, so that the next TakeSent holds what came after the
    // request.
    host.TakeSent();
    c->HandleUIMessage(R"({"type":"getPresetList"})");
    const auto lists = OfType(host.TakeSent(), "presetList");
    ASSERT_EQ(lists.size(), 1u);
    int factory = 0;
    // The comparison adds 0 or 1, so this counts the entries whose source is factory.
    for (const json& p : lists[0]["presets"]) factory += p["source"] == "factory";
    EXPECT_GE(factory, 8);

    // The archive's own id reaches the library id.
    c->HandleUIMessage(R"({"type":"loadPreset","presetId":"high-gain-rhythm"})");
    const auto loaded = OfType(host.TakeSent(), "presetLoaded");
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0]["preset"]["id"], "Quillvane__high-gain-rhythm");
    EXPECT_EQ(loaded[0]["preset"]["category"], "Factory");
    c->RunMixerHousekeeping();
    std::vector<float> left(256), right(256);
    double energy = 0.0;
    bool finite = true;
    // 40 blocks of 256 samples are 10240 samples, about 0.21 s at 48 kHz. The sine's phase counts
    // on across blocks (b * 256 + i), so there is no jump at a block edge; 0.06 radians per sample
    // is about 458 Hz.
    for (int b = 0; b < 40; ++b) {
        for (int i = 0; i < 256; ++i) left[i] = right[i] = 0.3f * std::sin(0.06f * static_cast<float>(b * 256 + i));
        {
            // The inner braces end the guard right after ProcessBlock, so it covers that call and
            // not the checks after it.
            AllocationGuard guard;
            ASSERT_TRUE(c->ProcessBlock({left.data(), right.data()}, {left.data(), right.data()}, 256));
        }
        for (float v : left) {
            finite = finite && std::isfinite(v);
            energy += static_cast<double>(v) * v;
        }
    }
    EXPECT_TRUE(finite);
    // Over 10240 samples a sum of squares of 1.0 is a mean level of about -40 dB, so this only
    // rules out near silence.
    EXPECT_GT(energy, 1.0) << "the shipped preset sounds";

    c->HandleUIMessage(R"({"type":"getPresetFolders"})");
    const auto folders = OfType(host.TakeSent(), "presetFolders");
    ASSERT_EQ(folders.size(), 1u);
    // Searches the dumped text, so the folder and the preset are found at whatever depth they are
    // nested.
    EXPECT_NE(folders[0]["folders"].dump().find("factory-archive-folder::Quillvane::Drive"), std::string::npos);
    EXPECT_NE(folders[0]["folders"].dump().find("Quillvane__fuzz-lead"), std::string::npos);

    // Switched off: hidden from the list and refused by id.
    c->HandleUIMessage(R"({"type":"setSetting","key":"factoryPresets.archiveLoadingEnabled","value":false})");
    // Drops the replies to the setting change, so the one error counted below belongs to the
    // getPresetById request.
    host.TakeSent();
    c->HandleUIMessage(R"({"type":"getPresetById","presetId":"Quillvane__fuzz-lead"})");
    const auto refused = OfType(host.TakeSent(), "error");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0]["message"], "Preset unavailable");
    c->HandleUIMessage(R"({"type":"getPresetList"})");
    EXPECT_EQ(OfType(host.TakeSent(), "presetList").at(0)["presets"].dump().find("Quillvane__"), std::string::npos);
}

TEST_F(FactoryArchives, TheLastPresetComesBackUnderItsLibraryIdOrIsSkippedWhenArchivesAreOff) {
    FakePluginHost host;
    host.resourceRoot = kSourceRoot;
    {
        // The inner scope destroys this controller before the next one starts. What passes between
        // them is what was stored, here the last preset's id.
        auto first = Start(host);
        // Written by an older version, before the archive's presets took their library ids.
        first->GetJsonStore().Put("setting", "lastPresetId", R"("high-gain-rhythm")");
    }
    {
        auto c = Start(host);
        EXPECT_EQ(c->ActivePresetId(), "Quillvane__high-gain-rhythm");
        ASSERT_TRUE(c->WorkingCopy());
        EXPECT_EQ(c->WorkingCopy()->id, "Quillvane__high-gain-rhythm");
        EXPECT_EQ(c->GetActivePresetIds(), std::vector<std::string>{"Quillvane__high-gain-rhythm"});
        // Prepares the third start: the remembered preset is in the archive, but archives are
        // switched off by then.
        c->GetJsonStore().Put("setting", "lastPresetId", R"("Quillvane__fuzz-lead")");
        c->HandleUIMessage(R"({"type":"setSetting","key":"factoryPresets.archiveLoadingEnabled","value":false})");
    }
    const std::string skipped = "Skipping last factory archive preset restore because archive loading is disabled";
    // The log may already hold this line from other starts, so the check is for exactly one more,
    // not for exactly one.
    const std::size_t before = LogLinesContaining(skipped).size();
    auto c = Start(host);
    EXPECT_EQ(LogLinesContaining(skipped).size(), before + 1);
    EXPECT_NE(c->ActivePresetId(), "Quillvane__fuzz-lead");
    // Skipping the restore must still leave the controller with something to play.
    ASSERT_TRUE(c->WorkingCopy());
}

// ---------------------------------------------------------------------------------------
// The loader over archives made here

class FactoryLoader : public ::testing::Test {
protected:
    FactoryLoader() {
        std::string error;
        // An EXPECT, because ASSERT macros return from the function and cannot be used in a
        // constructor.
        EXPECT_TRUE(store.TryOpen(temp.path() / "store.db", error)) << error;
    }
    // Stands for one program start over the same store and folder. Log lines pile up over several
    // runs unless a test clears them.
    FactoryArchiveTables Run(bool enabled = true) {
        return LoadFactoryPresetArchives(store, folder, enabled, [this](const std::string& line) { lines.push_back(line); });
    }
    // The order of these members matters: folder is built from temp's path, and destruction runs
    // backwards, so the store goes before the temporary folder that holds its file.
    TempFolder temp;
    fs::path folder = temp.path() / "factory";
    storage::JsonStore store;
    std::vector<std::string> lines;
};

TEST_F(FactoryLoader, IdsStayTheSameAndAnUnchangedArchiveIsNotWrittenAgain) {
    // A preset stored beforehand takes the id that the archive's preset "a" would get, which
    // forces the -2 below.
    ASSERT_TRUE(StorePreset(store, *PresetDocumentFromJson(SimplePreset("Studio__a", "Taken").dump())));
    WriteArchive(folder / "Studio.quillvane.presets",
                 {{"presets", {SimplePreset("a", "A"), SimplePreset("b", "B"), SimplePreset("", "")}}});
    const FactoryArchiveTables first = Run();
    EXPECT_EQ(first.aliases.at("a"), "Studio__a-2") << "the store already had Studio__a";
    EXPECT_EQ(first.aliases.at("b"), "Studio__b");
    // The preset without an id is known as Studio__preset, and then gets the archive's prefix like
    // the others, hence the doubled Studio.
    EXPECT_EQ(first.aliases.at("Studio__preset"), "Studio__Studio__preset");
    EXPECT_EQ(LoadStoredPreset(store, "Studio__a")->name, "Taken") << "a user's preset is never overwritten";

    // Unchanged archive: nothing rewritten, so an edit in the store survives.
    Preset edited = *LoadStoredPreset(store, "Studio__b");
    // The edit goes straight into the store. Had the second run written the archive again, the
    // name would be back to B.
    edited.name = "Edited";
    ASSERT_TRUE(StorePreset(store, edited));
    const FactoryArchiveTables second = Run();
    EXPECT_EQ(second.aliases, first.aliases);
    EXPECT_EQ(LoadStoredPreset(store, "Studio__b")->name, "Edited");

    // A changed archive refreshes what it owns, under the recorded ids.
    WriteArchive(folder / "Studio.quillvane.presets", {{"presets", {SimplePreset("a", "A2"), SimplePreset("b", "B2")}}});
    const FactoryArchiveTables third = Run();
    // The recorded id is reused. Picked afresh it would have to be another one, since Studio__a
    // and Studio__a-2 are both taken by now.
    EXPECT_EQ(third.aliases.at("a"), "Studio__a-2");
    // The name Edited is gone: once the archive changes, its version replaces edits made to its
    // own presets.
    EXPECT_EQ(LoadStoredPreset(store, "Studio__b")->name, "B2");
    EXPECT_EQ(LoadStoredPreset(store, "Studio__b")->category, "Factory");
    // The changed archive no longer holds the preset without an id, yet its library id is still
    // reported.
    EXPECT_EQ(third.presetIds.count("Studio__Studio__preset"), 1u) << "ids of earlier runs stay known";
}

TEST_F(FactoryLoader, BrokenArchivesAreSkippedWithTheReasonAndTheOthersLoad) {
    WriteArchive(folder / "Good.quillvane.presets", {{"presets", {SimplePreset("g", "G")}}});
    fs::create_directories(folder);
    std::ofstream(folder / "Bad.quillvane.presets") << "not a zip";
    // Creates a file of zero bytes. It is reported in another form than a bad zip: with its full
    // path and without a reader's error.
    std::ofstream(folder / "Empty.preset");
    const FactoryArchiveTables tables = Run();
    // The good archive loads with two broken ones beside it, so one failure does not end the scan.
    EXPECT_EQ(tables.aliases.at("g"), "Good__g");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Factory preset archive skipped (Bad.quillvane.presets): Invalid zip archive"), lines.end());
    // The logged path uses forward slashes on every platform, hence generic_string.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Factory preset archive skipped (empty or unreadable): " + (folder / "Empty.preset").generic_string()), lines.end());
}

TEST_F(FactoryLoader, SwitchedOffWritesNothingButKnowsTheIds) {
    WriteArchive(folder / "Studio.quillvane.presets", {{"presets", {SimplePreset("a", "A")}}});
    // This run records the archive's ids in the store, and the switched-off run below reports them
    // from there.
    Run();
    // Removes the preset so that a run which still wrote archives would show by bringing it back.
    store.Remove(kPresetItemType, "Studio__a");
    const FactoryArchiveTables off = Run(false);
    EXPECT_EQ(off.presetIds.count("Studio__a"), 1u);
    // Ids stay known, but no alias is offered, so an archive's own id leads nowhere while archives
    // are off.
    EXPECT_TRUE(off.aliases.empty());
    EXPECT_FALSE(store.Exists(kPresetItemType, "Studio__a"));
    EXPECT_EQ(lines.back(), "Factory preset archive loading disabled by app setting");
}

TEST_F(FactoryLoader, ADocumentThatCannotBeReadIsKeptAsideBeforeAFreshOneIsStored) {
    // Left half-written by a crash: what they held is not replaced without a trace.
    struct Case {
        // The document's id in the store, the words the log uses for it, and its text cut off in
        // the middle of a string.
        std::string id, what, broken;
        std::function<void(const json&)> checkFresh;
    };
    const Case cases[] = {
        {kFactoryArchiveStateId, "factory archive state",
         R"({"schemaVersion":1,"archives":{"Studio":{"presetMappings":{"a":"Studio__a)",
         [](const json& fresh) { EXPECT_EQ(fresh["archives"]["Studio"]["presetMappings"]["a"], "Studio__a"); }},
        {"preset-folders", "preset folders document", R"({"folders":[{"id":"mine","name":"Mi)",
         [](const json& fresh) {
             // An ASSERT inside this lambda leaves only the lambda; the test goes on after the
             // call.
             ASSERT_EQ(fresh["folders"].size(), 1u);
             EXPECT_EQ(fresh["folders"][0]["id"], "factory-archive-folder::Studio::Rock");
         }},
    };
    json document = {{"presets", {SimplePreset("a", "A")}}};
    document["presetFolders"] = json::parse(R"([{"name":"Rock","presetIds":["a"]}])");
    WriteArchive(folder / "Studio.quillvane.presets", document);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        // Both cases use the same archive file. Without this the second would find the state
        // recorded by the first, take the archive for unchanged and write nothing. It has to come
        // before the Put below, which would otherwise be wiped too.
        store.RemoveAllOfType("document");
        store.RemoveAllOfType(kPresetItemType);
        ASSERT_TRUE(store.Put("document", c.id, c.broken));
        lines.clear();
        const FactoryArchiveTables tables = Run();
        // The unreadable document must not keep the archive's presets from loading.
        EXPECT_EQ(tables.aliases.at("a"), "Studio__a");

        // Lists the store anew on each call, so it can be used before and after the second Run.
        // rfind with position 0 matches only at the start of the id, and the part after
        // "unreadable-" is left open.
        const auto keptAside = [&] {
            std::vector<storage::StoreItem> aside;
            for (const storage::StoreItem& item : store.List("document"))
                if (item.id.rfind(c.id + ".unreadable-", 0) == 0) aside.push_back(item);
            return aside;
        };
        const std::vector<storage::StoreItem> aside = keptAside();
        ASSERT_EQ(aside.size(), 1u);
        // The broken text is kept exactly as it was, not repaired or shortened.
        EXPECT_EQ(aside[0].json, c.broken);
        EXPECT_NE(std::find(lines.begin(), lines.end(),
                            "The stored " + c.what + " could not be read; it was kept as document " + aside[0].id +
                                " and a new one was started"),
                  lines.end());
        const auto fresh = store.GetJson("document", c.id);
        // Checked before the lambda runs, because it dereferences the document and indexes into
        // it.
        ASSERT_TRUE(fresh && fresh->is_object());
        c.checkFresh(*fresh);
        // The fresh document reads, so the next start keeps nothing more aside.
        Run();
        EXPECT_EQ(keptAside().size(), 1u);
    }
}

TEST_F(FactoryLoader, FoldersOfAnArchiveReplaceOnlyTheirOwnGroup) {
    // Starts with a folder of the user, one from an earlier form of this archive and one that
    // belongs to another archive. Only the second may go.
    store.PutJson("document", "preset-folders",
                  {{"folders", {{{"id", "mine"}}, {{"id", "factory-archive-folder::Studio::Old"}}, {{"id", "factory-archive-folder::Other::X"}}}},
                   {"activeFolderId", "mine"}});
    json document = {{"presets", {SimplePreset("a", "A")}}};
    // Rock names a preset the archive does not hold, and its second child has no name; both must
    // be dropped without losing the rest.
    document["presetFolders"] = json::parse(R"([{"name":"Rock","presetIds":["a","missing"],
        "children":[{"name":"Leads","presetIds":["a"]},{"presetIds":["a"]}]}])");
    WriteArchive(folder / "Studio.quillvane.presets", document);
    Run();
    const json folders = *store.GetJson("document", "preset-folders");
    // Old is gone, the two foreign folders keep their order, and Rock is added at the end.
    ASSERT_EQ(folders["folders"].size(), 3u);
    EXPECT_EQ(folders["folders"][0]["id"], "mine");
    EXPECT_EQ(folders["folders"][1]["id"], "factory-archive-folder::Other::X");
    const json& rock = folders["folders"][2];
    EXPECT_EQ(rock["id"], "factory-archive-folder::Studio::Rock");
    // The archive's id "a" is translated to its library id, and "missing" is left out.
    EXPECT_EQ(rock["presetIds"], json({"Studio__a"}));
    ASSERT_EQ(rock["children"].size(), 1u) << "an entry without a name is skipped";
    // A child's id carries its parent's name, Rock_Leads, so children of the same name under
    // different parents stay apart.
    EXPECT_EQ(rock["children"][0]["id"], "factory-archive-folder::Studio::Rock_Leads");
    EXPECT_EQ(folders["activeFolderId"], "mine");
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
