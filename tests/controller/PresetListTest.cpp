// The preset browser's list as the page asks for it: the shipped folder, the library and
// the factory archives' presets, or, while an archive session is open, the session alone.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "controller/presets/PresetDocumentJson.h"
#include "controller/presets/PresetSources.h"
#include "tests/controller/ControllerTestSupport.h"
#include "tests/controller/PresetArchiveTestSupport.h"
#include "tests/controller/ZipFixtures.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

namespace fs = std::filesystem;
using nlohmann::json;
using Strings = std::vector<std::string>;

Preset Named(const std::string& id, const std::string& name, const std::string& category) {
    Preset p = ArchiveGainPreset(id, name, 0.5);
    p.category = category;
    return p;
}

// Shipped beside the page: one loose preset and the archive Studio with a, b and c. After
// start-up the library lacks b and c (as when the store could not keep them), and a loose
// file arrived under b's library id.
class PresetList : public ControllerFixtureBase {
protected:
    void SetUp() override {
        RegisterMixerTestEffects();
        host.resourceRoot = Root() / "resources";
        ASSERT_TRUE(WritePresetDocumentFile(Named("loose-1", "Loose", "Shipped"), Factory() / "loose-1.json"));
        json archive = {{"presets", json::array()}};
        for (const char* id : {"a", "b", "c"})
            archive["presets"].push_back(PresetDocumentToJsonObject(Named(id, std::string(1, char(id[0] - 32)), "Rock")));
        const ByteBuffer zip = BuildZip({{"presets.json", archive.dump()}});
        std::ofstream(Factory() / "Studio.quillvane.presets", std::ios::binary)
            .write(reinterpret_cast<const char*>(zip.data()), static_cast<std::streamsize>(zip.size()));

        c = MakeController(host);
        c->Mixer().SetMultiCoreEnabled(false);
        c->PrepareToPlay(48000.0, 512);
        c->HandleUIMessage(R"({"type":"uiReady"})");
        ASSERT_TRUE(c->GetJsonStore().Exists(kPresetItemType, "Studio__c")) << "the archive was unpacked";
        ASSERT_TRUE(c->SavePresetDocument(Named("user-mine", "Mine", "User")));
        c->GetJsonStore().Remove(kPresetItemType, "Studio__b");
        c->GetJsonStore().Remove(kPresetItemType, "Studio__c");
        ASSERT_TRUE(WritePresetDocumentFile(Named("Studio__b", "Loose B", "Shipped"), Factory() / "Studio__b.json"));
        host.TakeSent();
    }
    fs::path Factory() const { return host.resourceRoot / "ui" / "presets" / "factory"; }

    // "id|name|category|source" per entry of the last list among the messages.
    static Strings Entries(const std::vector<std::string>& sent) {
        const auto lists = OfType(sent, "presetList");
        if (lists.empty()) return {"no presetList"};
        EXPECT_EQ(lists.back().size(), 2u) << "only type and presets";
        Strings out;
        for (const json& e : lists.back()["presets"])
            out.push_back(e["id"].get<std::string>() + "|" + e["name"].get<std::string>() + "|" +
                          e["category"].get<std::string>() + "|" + e["source"].get<std::string>());
        return out;
    }
    // The shipped folder lists in the file system's order: its first count entries sorted.
    static Strings FolderSorted(Strings entries, std::size_t count) {
        std::sort(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(std::min(count, entries.size())));
        return entries;
    }
    std::vector<std::string> Send(const json& message) {
        c->HandleUIMessage(message.dump());
        return host.TakeSent();
    }

    FakePluginHost host;
    std::unique_ptr<PluginController> c;
};

TEST_F(PresetList, ListsTheFolderThenTheLibraryThenArchivePresetsNotYetListed) {
    EXPECT_EQ(FolderSorted(Entries(Send({{"type", "getPresetList"}})), 2),
              (Strings{"Studio__b|Loose B|Shipped|factory", "loose-1|Loose|Shipped|factory",
                       "Studio__a|A|Factory|factory", "user-mine|Mine|User|user",
                       // Only c comes from the archive index: b is listed with the folder's name.
                       "Studio__c|C|Factory|factory"}));
}

TEST_F(PresetList, WithArchiveLoadingOffNoArchivePresetIsListedAnywhere) {
    Send({{"type", "setSetting"}, {"key", "factoryPresets.archiveLoadingEnabled"}, {"value", false}});
    EXPECT_EQ(Entries(Send({{"type", "getPresetList"}})),
              (Strings{"loose-1|Loose|Shipped|factory", "user-mine|Mine|User|user"}));
}

TEST_F(PresetList, ASessionListsOnlyItsOwnPresetsMarkedSession) {
    const std::string data = ArchiveBase64({Named("s1", "One", ""), Named("s2", "Two", "Live")});
    const auto started = Send({{"type", "startPresetArchiveSession"}, {"data", data}, {"fileName", "Gig.quillvane.presets"}});
    const auto opened = OfType(started, "presetArchiveSessionStarted");
    ASSERT_EQ(opened.size(), 1u) << ::testing::PrintToString(started);
    const std::string prefix = "preset-archive-session__" + opened[0]["archiveKey"].get<std::string>() + "__";
    const Strings session = {prefix + "s1|One|Imported|session", prefix + "s2|Two|Live|session"};
    // The list sent with the start and the one the page asks for later read the same.
    EXPECT_EQ(FolderSorted(Entries(started), 2), session);
    EXPECT_EQ(FolderSorted(Entries(Send({{"type", "getPresetList"}})), 2), session);

    const Strings after = Entries(Send({{"type", "endPresetArchiveSession"}}));
    EXPECT_NE(std::find(after.begin(), after.end(), "loose-1|Loose|Shipped|factory"), after.end());
    EXPECT_NE(std::find(after.begin(), after.end(), "user-mine|Mine|User|user"), after.end());
    EXPECT_TRUE(std::none_of(after.begin(), after.end(),
                             [](const std::string& e) { return e.ends_with("|session"); }));
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
