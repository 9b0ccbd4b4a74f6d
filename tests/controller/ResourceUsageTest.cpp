// Who uses a library resource, through the page's usage and delete requests: presets that
// ship in the factory folder or in a factory archive, the global chain copy a saved
// preset holds, and the index the usage query reads instead of every stored document.

#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "controller/presets/PresetDocumentJson.h"
#include "controller/presets/PresetSources.h"
#include "tests/controller/ControllerTestSupport.h"
#include "tests/controller/PresetGraphs.h"
#include "tests/controller/ZipFixtures.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kAmpType = "49ea214c-91e6-41f9-bd27-ad6eec0ae90a";

json ModelNode(const std::string& modelId) {
    return {{"id", "amp"},
            {"type", kAmpType},
            {"params", json::object()},
            {"resources", json::array({{{"resourceType", "nam"}, {"resourceId", modelId}}})}};
}

// A preset with one amp on the model, named name.
json PresetUsing(const std::string& id, const std::string& name, const std::string& modelId) {
    json preset = ChainPresetObject(id, {ModelNode(modelId)});
    preset["name"] = name;
    return preset;
}

class ResourceUsage : public StartedControllerFixture<> {
public:
    using StartedControllerFixture<>::c;
    using StartedControllerFixture<>::Request;
    void SetUp() override {
        host.resourceRoot = Root() / "shipped";
        Start();
    }
    void Start() { StartController({}); }
    fs::path FactoryFolder() const { return host.resourceRoot / "presets" / "factory"; }
    std::string SaveModel() {
        const std::vector<json> replies =
            Request({{"type", "saveLocalLibraryResource"}, {"resourceType", "nam"}, {"fileName", "lead.nam"},
                     {"data", Base64Encode(AsBytes(OneTapModelText(0.5f)))}});
        const json* imported = Find(replies, "resourceImported");
        EXPECT_NE(imported, nullptr) << json(replies).dump();
        return imported ? (*imported)["id"].get<std::string>() : std::string();
    }
    // The usage query's "detail", "" when the model is not in use.
    std::string UsageDetail(const std::string& id) {
        const std::vector<json> replies = Request({{"type", "queryResourceUsage"}, {"resourceType", "nam"}, {"resourceId", id}});
        const json* info = Find(replies, "resourceUsageInfo");
        EXPECT_NE(info, nullptr);
        return info != nullptr ? (*info)["detail"].get<std::string>() : std::string("no reply");
    }
    // The delete request's refusal detail, "" when the model was removed.
    std::string DeleteRefusal(const std::string& id) {
        const std::vector<json> replies =
            Request({{"type", "deleteLibraryResource"}, {"resourceType", "nam"}, {"resourceId", id}});
        if (Find(replies, "resourceRemoved") != nullptr) return "";
        const json* failed = Find(replies, "resourceDeleteFailed");
        EXPECT_NE(failed, nullptr) << json(replies).dump();
        return failed != nullptr ? (*failed)["detail"].get<std::string>() : std::string("no reply");
    }
};

struct HolderCase {
    const char* name;
    // Makes the model used only by the holder; the controller may be started afresh.
    std::function<void(ResourceUsage&, const std::string& modelId)> hold;
    const char* detail;
};

void PrintTo(const HolderCase& k, std::ostream* out) { *out << k.name; }

class OnlyHolder : public ResourceUsage, public ::testing::WithParamInterface<HolderCase> {};

// A model that one holder alone uses stays: the delete says who holds it.
TEST_P(OnlyHolder, KeepsTheModelFromBeingDeleted) {
    const HolderCase& k = GetParam();
    const std::string id = SaveModel();
    ASSERT_FALSE(id.empty());
    Request({{"type", "newPreset"}});
    k.hold(*this, id);
    EXPECT_EQ(DeleteRefusal(id), k.detail);
    EXPECT_TRUE(c->GetResourceLibrary().Find("nam", id)) << "the record stays";
    EXPECT_EQ(UsageDetail(id), k.detail);
}

INSTANTIATE_TEST_SUITE_P(
    Holders, OnlyHolder,
    ::testing::Values(
        HolderCase{"APresetOfTheFactoryFolder",
                   [](ResourceUsage& t, const std::string& id) {
                       // Shipped presets are read from their folder; the store never holds them.
                       json preset = PresetUsing("shipped-1", "Shipped", id);
                       std::optional<Preset> read = PresetDocumentFromJson(preset.dump());
                       ASSERT_TRUE(read);
                       fs::create_directories(t.FactoryFolder());
                       ASSERT_TRUE(WritePresetDocumentFile(*read, t.FactoryFolder() / "shipped-1.json"));
                   },
                   "Used by preset: Shipped"},
        HolderCase{"AFactoryArchivePresetTheStoreLost",
                   [](ResourceUsage& t, const std::string& id) {
                       fs::create_directories(t.FactoryFolder());
                       const json document = {{"presets", json::array({PresetUsing("p", "Archived", id)})}};
                       const ByteBuffer zip = BuildZip({{"presets.json", document.dump()}});
                       std::ofstream(t.FactoryFolder() / "Studio.quillvane.presets", std::ios::binary)
                           .write(reinterpret_cast<const char*>(zip.data()), static_cast<std::streamsize>(zip.size()));
                       t.Start();
                       t.Request({{"type", "newPreset"}});
                       ASSERT_TRUE(t.c->FactoryArchives().presets.count("Studio__p"));
                       // Held in memory for this run even though the store lost its copy.
                       ASSERT_TRUE(t.c->GetJsonStore().Remove(kPresetItemType, "Studio__p"));
                   },
                   "Used by preset: Archived"},
        HolderCase{"TheGlobalChainCopyOfTheSavedPreset",
                   [](ResourceUsage& t, const std::string& id) {
                       // The copy saved with the preset, not the chain that plays.
                       const json chain = {{"preChainGraph", ChainPresetObject("pre", {ModelNode(id)})["graph"]}};
                       t.Request({{"type", "savePreset"}, {"name", "Keeper"}, {"globalSignalChain", chain}});
                       ASSERT_TRUE(t.c->WorkingCopy() && t.c->WorkingCopy()->globalChain);
                   },
                   "Used by preset: Keeper"}),
    [](const auto& info) { return std::string(info.param.name); });

// The usage query reads the stored presets once and keeps what it found until a stored
// document changes; a delete always looks at what is stored now.
TEST_F(ResourceUsage, TheQueryKeepsItsIndexUntilAPresetIsSavedAndTheDeleteNeverTrustsIt) {
    const std::string id = SaveModel();
    ASSERT_FALSE(id.empty());
    Request({{"type", "newPreset"}});
    EXPECT_EQ(UsageDetail(id), "");
    // Written behind the controller's back: nothing tells the index.
    std::optional<Preset> stored = PresetDocumentFromJson(PresetUsing("user-x", "Behind", id).dump());
    ASSERT_TRUE(stored);
    ASSERT_TRUE(StorePreset(c->GetJsonStore(), *stored));
    EXPECT_EQ(UsageDetail(id), "") << "the second query reads the index, not the store";
    EXPECT_EQ(DeleteRefusal(id), "Used by preset: Behind");

    Request({{"type", "savePreset"}, {"name", "Other"}});
    EXPECT_EQ(UsageDetail(id), "Used by preset: Behind") << "a save rebuilds the index";
    ASSERT_TRUE(c->GetJsonStore().Remove(kPresetItemType, "user-x"));
    EXPECT_EQ(DeleteRefusal(id), "");
}

// A model several holders use: the refusal and the usage name every preset and blend
// once, whoever of them was met first, and the reply lists them one by one.
TEST_F(ResourceUsage, ARefusedDeleteNamesEveryPresetAndBlendThatUsesTheModel) {
    const std::string id = SaveModel();
    ASSERT_FALSE(id.empty());
    for (const auto& [presetId, name] : {std::pair<const char*, const char*>{"user-a", "Crunch Rig"}, {"user-b", "Lead Rig"}}) {
        std::optional<Preset> stored = PresetDocumentFromJson(PresetUsing(presetId, name, id).dump());
        ASSERT_TRUE(stored);
        ASSERT_TRUE(StorePreset(c->GetJsonStore(), *stored));
    }
    Request({{"type", "saveBlendDefinition"},
             {"blend", {{"id", "blend-duo"}, {"name", "Duo"}, {"modelMappings", json::array({{{"id", id}}})}}}});
    // The edited preset is the stored "Crunch Rig" too: it is named once.
    Request({{"type", "loadPreset"}, {"presetId", "user-a"}});
    const std::string all = "Used by preset: Crunch Rig, preset: Lead Rig, blend: Duo";
    EXPECT_EQ(DeleteRefusal(id), all);
    EXPECT_EQ(UsageDetail(id), all);
    const std::vector<json> replies = Request({{"type", "deleteLibraryResource"}, {"resourceType", "nam"}, {"resourceId", id}});
    const json* failed = Find(replies, "resourceDeleteFailed");
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ((*failed)["uses"], json::parse(R"([{"usageKind":"preset","usageName":"Crunch Rig"},
        {"usageKind":"preset","usageName":"Lead Rig"},{"usageKind":"blend","usageName":"Duo"}])"));
    EXPECT_EQ((*failed)["presetName"], "Crunch Rig") << "the first use keeps its members";
    EXPECT_TRUE(c->GetResourceLibrary().Find("nam", id)) << "the record stays";
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
