// Effect layouts through the page road: the library the page receives (user layouts from
// the store and the index, factory layouts from the page's assets, defaults), saving and
// deleting layouts, the bundle export through the save dialog, image uploads and the
// chooser import, and the image list. Replies and files on disk are what is checked;
// the name and content rules of image files are checked on their own in small tables.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "controller/layouts/LayoutImageImport.h"
#include "controller/layouts/LayoutImages.h"
#include "controller/layouts/LayoutLibrary.h"
#include "storage/FileUtilities.h"
#include "storage/JsonStore.h"
#include "tests/controller/ControllerTestSupport.h"
#include "tests/controller/FakePluginHost.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

namespace fs = std::filesystem;
using nlohmann::json;

// These eight bytes are the whole test for PNG content: the content table below accepts them with
// padding after them and refuses the first seven alone.
const std::string kPngSignature("\x89PNG\r\n\x1A\n", 8);
const std::string kJpegSignature("\xFF\xD8\xFF", 3);

// Gives bytes that pass as a PNG and have a chosen length. A size below eight is raised to the
// signature's length, so the signature is not cut; Png(9) is the signature and one 'p'. Tests use
// different sizes to tell which of several files was copied or listed.
std::string Png(std::size_t size = 32) {
    std::string bytes = kPngSignature;
    bytes.resize(std::max(size, bytes.size()), 'p');
    return bytes;
}

// Builds the complete error reply. Tests compare it with ==, so a reply with an extra or missing
// member fails as well as one with the wrong text.
json Error(const std::string& message, const std::string& detail) {
    return {{"type", "error"}, {"message", message}, {"detail", detail}};
}

// The save dialog of SaveDialogHost plus an image chooser that answers with `chosen`.
class LayoutHost : public SaveDialogHost {
public:
    // Answers inside the call, before it returns, so a test needs no waiting for the chooser. The
    // type and title are kept for the test to look at afterwards.
    void BrowseFileAsync(BrowseFileType type, const std::string& title, BrowseCallback callback) override {
        // Counted before anything else, so a test for a refused request can demand zero and know
        // that no chooser was opened.
        ++choosers;
        chooserType = type;
        chooserTitle = title;
        BrowseFileResult result;
        // Without a chosen path the result keeps its default state, which is how this host plays a
        // user who cancels.
        if (chosen) result = {true, *chosen};
        if (callback) callback(result);
    }
    // Empty means the chooser is cancelled. The path need not exist: one test names a file that is
    // not there to make the copy fail.
    std::optional<fs::path> chosen;
    int choosers = 0;
    BrowseFileType chooserType = BrowseFileType::AnyFile;
    std::string chooserTitle;
};

// Tests here send page requests and then compare the replies, the index file, the store and the
// folders. The path helpers only build paths and the readers fetch from disk or store on each
// call, so a value taken before a request can be compared with a fresh one after it.
class EffectLayouts : public StartedControllerFixture<LayoutHost> {
protected:
    void SetUp() override {
        // Set before the controller starts, so the resource root is in place for whatever reads
        // it. Factory() must spell out the same folder with ui/assets/layouts below it, or the
        // factory files the tests write would not be found.
        host.resourceRoot = Root() / "resources";
        StartController({});
    }
    fs::path Data() const { return c->DataRoot(); }
    fs::path Factory() const { return Root() / "resources" / "ui" / "assets" / "layouts"; }
    // The folder of one layout, with its pictures in an "images" folder inside. The shared
    // pictures lie beside these folders in content/images, which is why "images" cannot serve as a
    // layout id.
    fs::path LayoutFolder(const std::string& id) const { return Data() / "layouts" / "content" / id; }
    fs::path IndexPath() const { return Data() / "layouts" / "indexes" / "effect-layouts.json"; }
    // Parses the file anew on each call. Text that is not JSON throws and so fails the test, so
    // call it only where a sound index is expected.
    json Index() const { return json::parse(ReadText(IndexPath())); }

    // Sends a save and returns the replies. An empty layoutId or blendId is left out of the
    // request, not sent as empty text; a test that needs an empty or wrongly typed member has to
    // build the request itself.
    std::vector<json> Save(const std::string& effectType, const std::string& layoutId, json layout = {{"name", "L"}},
                           const std::string& blendId = "") {
        json m = {{"type", "saveEffectLayout"}, {"effectType", effectType}, {"layout", std::move(layout)}};
        if (!layoutId.empty()) m["layoutId"] = layoutId;
        if (!blendId.empty()) m["blendId"] = blendId;
        return Request(m);
    }
    std::vector<json> Delete(const std::string& effectType, const std::string& layoutId) {
        return Request({{"type", "deleteLayout"}, {"effectType", effectType}, {"layoutId", layoutId}});
    }
    // The library of the last "layoutLibraryLoaded" among replies; null when none came.
    static json LibraryOf(const std::vector<json>& replies) {
        // Starts as null and is overwritten by each library message, so the last one counts. If
        // none came, the const lookups in IdsOf and DefaultsOf throw on the null value and the
        // test fails there.
        json library;
        for (const json& r : replies)
            if (r.value("type", "") == "layoutLibraryLoaded") library = r["layoutLibrary"];
        return library;
    }
    // The library as the page gets it when it reports ready.
    json PageLibrary() { return LibraryOf(Request({{"type", "uiReady"}})); }
    // Lists the layout ids under one lookup key in library order. An absent key gives an empty
    // list, so a test that must tell an absent key from an empty one has to use contains().
    static std::vector<std::string> IdsOf(const json& library, const std::string& key) {
        std::vector<std::string> ids;
        // The check is needed because operator[] on a const json object must not be given a key it
        // lacks.
        if (library["byEffectType"].contains(key))
            for (const json& e : library["byEffectType"][key]) ids.push_back(e["layoutId"].get<std::string>());
        return ids;
    }
    // Returns every marked id instead of the first, so a comparison with a one-element list also
    // catches two entries marked as default under the same key.
    static std::vector<std::string> DefaultsOf(const json& library, const std::string& key) {
        std::vector<std::string> marked;
        for (const json& e : library["byEffectType"].value(key, json::array()))
            if (e["isDefault"].get<bool>()) marked.push_back(e["layoutId"].get<std::string>());
        return marked;
    }
    // The folder name matters when the layout has no layoutId of its own: the library then makes
    // the id from it, as in "factory::clean" for the folder "clean".
    void WriteFactoryLayout(const std::string& folder, const json& file) {
        WriteText(Factory() / folder / "layout.json", file.dump());
    }
    // Writes the index behind the controller's back, so tests can set up states that a save would
    // not leave, such as ids without a stored layout or members of the wrong type.
    void WriteIndex(const json& associations) {
        WriteText(IndexPath(), json{{"version", 1}, {"associations", associations}}.dump());
    }
    std::vector<std::string> StoredLayoutIds() { return c->GetJsonStore().ListIds(kLayoutStoreType); }
    // Uploads raw bytes as the base64 text the page would send. The layout need not have been
    // saved before: the tests also upload for ids that have no stored layout, and the folder is
    // made for them.
    std::vector<json> SaveImage(const std::string& layoutId, const std::string& imageId, const std::string& fileName,
                                const std::string& bytes) {
        return Request({{"type", "saveLayoutImage"}, {"layoutId", layoutId}, {"imageId", imageId},
                        {"fileName", fileName}, {"data", Base64Encode(AsBytes(bytes))}});
    }
    // Folder entries in the order the file system lists them (the order the library follows).
    static std::vector<std::string> Listing(const fs::path& folder) {
        // The order of a directory_iterator is unspecified, so tests that depend on it take their
        // expected order from here instead of assuming the alphabet. A missing folder makes the
        // iterator throw.
        std::vector<std::string> names;
        for (const fs::directory_entry& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
        return names;
    }
};

// ---------------------------------------------------------------------------------------
// The library

TEST_F(EffectLayouts, WithNothingStoredThePageGetsAnEmptyLibrary) {
    // The comparison is with the whole message: with nothing stored, the page still gets empty
    // objects and an empty list, not null or absent members.
    const std::vector<json> replies = Request({{"type", "uiReady"}});
    const json* loaded = Find(replies, "layoutLibraryLoaded");
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(*loaded, json::parse(R"({"type":"layoutLibraryLoaded","layoutLibrary":
                                   {"byEffectType":{},"defaults":{},"images":[]}})"));
}

// One index file and what reading it must give: text is written to disk as it stands, and expected
// is the document after repair.
struct IndexCase {
    // Becomes the last part of the test's name, so googletest needs it to be unique in its table
    // and made of letters, digits or underscores.
    const char* name;
    std::string text;
    json expected;
};

class LayoutIndexReading : public EffectLayouts, public ::testing::WithParamInterface<IndexCase> {};

// Checks the repair from two sides: the reader is called directly for the exact document, then a
// save goes through the page's road to show that a damaged file does not block later writes.
TEST_P(LayoutIndexReading, GivesTheDocumentOrTheEmptyIndex) {
    WriteText(IndexPath(), GetParam().text);
    EXPECT_EQ(ReadLayoutIndex(Data()), GetParam().expected);
    // Whatever the file held, a save still lands in a sound index.
    ASSERT_NE(Find(Save("amp", "a"), "layoutSaved"), nullptr);
    // The first layout saved under a key becomes its default as well as its only id, whatever was
    // in the file before.
    EXPECT_EQ(Index()["associations"]["amp"], (json{{"defaultLayoutId", "a"}, {"layoutIds", {"a"}}}));
    EXPECT_TRUE(Index()["version"].is_number());
}

// What the reader falls back to. Version 1 and an object for the associations are filled in where
// the file has no usable value.
const json kEmptyIndex = {{"version", 1}, {"associations", json::object()}};

// Repair goes member by member where the text is an object: a version given as text becomes 1
// while "note" is kept, and text after a complete value leaves version 3 standing. An array,
// broken or empty text, or 100000 open brackets give the empty index instead of an exception or an
// exhausted stack.
INSTANTIATE_TEST_SUITE_P(
    Layouts, LayoutIndexReading,
    ::testing::Values(
        IndexCase{"Array", "[1,2]", kEmptyIndex}, IndexCase{"NotJson", "layouts, please", kEmptyIndex},
        IndexCase{"Empty", "", kEmptyIndex}, IndexCase{"NestedTooDeeply", std::string(100000, '['), kEmptyIndex},
        IndexCase{"AssociationsArray", R"({"associations": []})", kEmptyIndex},
        IndexCase{"VersionTextAndOtherMembers", R"({"version":"2","associations":{},"note":"kept"})",
                  {{"version", 1}, {"associations", json::object()}, {"note", "kept"}}},
        IndexCase{"TextAfterTheValueIgnored", R"({"version":3,"associations":{}} trailing)",
                  {{"version", 3}, {"associations", json::object()}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Covers an index that disagrees with the store. Ids are looked up in the store and dropped when
// nothing usable is there, and a key whose ids are all dropped does not reach the page.
TEST_F(EffectLayouts, IndexIdsWithoutStoredLayoutsAddNothingAndAnUnfoundDefaultStaysInDefaults) {
    c->GetJsonStore().PutJson(kLayoutStoreType, "here", json{{"name", "Here"}, {"layoutId", "other"}});
    c->GetJsonStore().PutJson(kLayoutStoreType, "noid", json{{"name", "No id"}});
    // Stored as raw text to get a document that exists but is an array. Its id is in the index
    // under "ghosts" and must still add no entry.
    c->GetJsonStore().Put(kLayoutStoreType, "list", "[1]");
    WriteIndex({{"ghosts", {{"defaultLayoutId", "g1"}, {"layoutIds", {"g1", "g2", "list"}}}},
                {"amp", {{"defaultLayoutId", "gone"}, {"layoutIds", {"here", 7, "noid"}}}},
                {"odd", "not an object"}});
    const json library = PageLibrary();
    // The whole object is compared: "amp" keeps its unfound default because it has entries, while
    // the default "g1" goes together with its key "ghosts".
    EXPECT_EQ(library["defaults"], (json{{"amp", "gone"}})) << library.dump();
    // The number 7 in the id list is passed over and does not end the list; "noid" after it is
    // still found.
    EXPECT_EQ(IdsOf(library, "amp"), (std::vector<std::string>{"here", "noid"}));
    EXPECT_FALSE(library["byEffectType"].contains("ghosts"));
    EXPECT_TRUE(DefaultsOf(library, "amp").empty()) << "no entry carries the unfound default";
    const json& entry = library["byEffectType"]["amp"][0];
    EXPECT_EQ(entry["layout"]["layoutId"], "here") << "the store id wins over the document's";
    EXPECT_EQ(library["byEffectType"]["amp"][1]["layout"]["layoutId"], "noid");
    EXPECT_EQ(entry["filePath"], (LayoutFolder("here") / "layout.json").string());
    // User entries lack the member altogether, so its presence marks a factory layout; it is not
    // sent as false.
    EXPECT_FALSE(entry.contains("isFactory"));
}

// Pins the order of entries and the choice of default: factory entries stand before the user's,
// and the first of them is the default as long as the index names none.
TEST_F(EffectLayouts, FactoryLayoutsComeFirstInReverseListingOrderAndGiveTheDefault) {
    WriteFactoryLayout("A", {{"layout", {{"effectType", "amp"}, {"layoutId", "fa"}}}});
    WriteFactoryLayout("B", {{"layout", {{"effectType", "amp"}, {"layoutId", "fb"}}}});
    c->GetJsonStore().PutJson(kLayoutStoreType, "u1", json::object());
    c->GetJsonStore().PutJson(kLayoutStoreType, "u2", json::object());
    WriteIndex({{"amp", {{"defaultLayoutId", ""}, {"layoutIds", {"u1", "u2"}}}}});
    std::vector<std::string> factory;
    // Inserting at the front turns the listing round. If the file system lists A and then B, the
    // expected order is "fb", "fa", followed by "u1", "u2".
    for (const std::string& name : Listing(Factory())) factory.insert(factory.begin(), name == "A" ? "fa" : "fb");
    json library = PageLibrary();
    std::vector<std::string> expected = factory;
    expected.insert(expected.end(), {"u1", "u2"});
    EXPECT_EQ(IdsOf(library, "amp"), expected);
    // The index holds an empty default, which counts as no choice, so the first factory entry
    // takes the place.
    EXPECT_EQ(library["defaults"]["amp"], factory[0]);
    EXPECT_EQ(DefaultsOf(library, "amp"), std::vector<std::string>{factory[0]});
    EXPECT_EQ(library["byEffectType"]["amp"][0]["isFactory"], true);
    EXPECT_EQ(library["byEffectType"]["amp"][0]["filePath"],
              (Factory() / (factory[0] == "fa" ? "A" : "B") / "layout.json").string());

    // A user default keeps its place; no factory entry is marked then.
    WriteIndex({{"amp", {{"defaultLayoutId", "u2"}, {"layoutIds", {"u1", "u2"}}}}});
    // A second uiReady reads the index again, so the changed file is seen without a restart.
    library = PageLibrary();
    EXPECT_EQ(library["defaults"]["amp"], "u2");
    EXPECT_EQ(DefaultsOf(library, "amp"), std::vector<std::string>{"u2"});
}

// Each folder below is one rule. A blend id gives the key "amp::duo", an empty blend id gives
// plain "cab", and a layout without an effect type is left out silently. Unreadable JSON and an
// effect type that is not text are logged, and the others still load.
TEST_F(EffectLayouts, FactoryLayoutsAreKeyedByTypeAndBlendAndABrokenOneIsLoggedAndSkipped) {
    WriteFactoryLayout("clean", {{"layout", {{"effectType", "amp"}, {"name", "Clean"}}}});
    WriteFactoryLayout("blend", {{"layout", {{"effectType", "amp"}, {"blendId", "duo"}, {"layoutId", "fblend"}}}});
    WriteFactoryLayout("emptyblend", {{"layout", {{"effectType", "cab"}, {"blendId", ""}, {"layoutId", "fcab"}}}});
    WriteFactoryLayout("notype", {{"layout", {{"layoutId", "lost"}}}});
    WriteFactoryLayout("typed", {{"layout", {{"effectType", 5}, {"layoutId", "lost2"}}}});
    WriteText(Factory() / "broken" / "layout.json", "{\"layout\": {");
    // A file beside the layout folders. It must neither become a layout nor add a third line to
    // the log count below.
    WriteText(Factory() / "loose.json", "{}");
    // Cleared just before the request, so the counts below cover this one load.
    ClearSessionLog();
    const json library = PageLibrary();
    EXPECT_EQ(IdsOf(library, "amp"), std::vector<std::string>{"factory::clean"});
    // The id made from the folder name is also written into the layout document, so the entry and
    // its document agree.
    EXPECT_EQ(library["byEffectType"]["amp"][0]["layout"],
              (json{{"effectType", "amp"}, {"name", "Clean"}, {"layoutId", "factory::clean"}}));
    EXPECT_EQ(IdsOf(library, "amp::duo"), std::vector<std::string>{"fblend"});
    EXPECT_EQ(IdsOf(library, "cab"), std::vector<std::string>{"fcab"});
    // The three keys are "amp", "amp::duo" and "cab"; the layouts without a usable effect type
    // have added none.
    EXPECT_EQ(library["byEffectType"].size(), 3u) << library.dump();
    EXPECT_EQ(LogLinesContaining("Failed to load factory layout from ").size(), 2u)
        << "the broken file and the wrongly typed effect type";
    EXPECT_EQ(LogLinesContaining("Failed to load factory layout from " + (Factory() / "broken").string() + ": ").size(),
              1u);
}

TEST_F(EffectLayouts, ANonTextDefaultInTheIndexIsLoggedAtStartUpAndTheControllerGoesOn) {
    WriteIndex({{"amp", {{"defaultLayoutId", 3}, {"layoutIds", json::array()}}}});
    ClearSessionLog();
    const std::vector<json> replies = Request({{"type", "uiReady"}});
    // The page gets no library message at all instead of a partial one. The failure is caught and
    // logged once, and the save that follows shows that the controller still answers.
    EXPECT_EQ(Find(replies, "layoutLibraryLoaded"), nullptr);
    EXPECT_EQ(LogLinesContaining("The effect layout library could not be loaded: ").size(), 1u);
    // A save of that key repairs it.
    EXPECT_NE(Find(Save("amp", "a"), "layoutLibraryLoaded"), nullptr);
}

// ---------------------------------------------------------------------------------------
// Saving

TEST_F(EffectLayouts, ASaveWithoutIdGetsAUuidBecomesTheDefaultAndIsListed) {
    // The id is missing from the request itself; the "layoutId" inside the layout document is not
    // taken in its place and is overwritten with the new id.
    const std::vector<json> replies = Save("amp", "", {{"name", "Mine"}, {"layoutId", "ignored"}});
    const json* saved = Find(replies, "layoutSaved");
    ASSERT_NE(saved, nullptr) << json(replies).dump();
    const std::string id = (*saved)["layoutId"];
    // The pattern is that of a random UUID in lower case: the third group starts with 4 and the
    // fourth with 8, 9, a or b. regex_match has to cover the whole id, so nothing may stand before
    // or after it.
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << id;
    EXPECT_EQ(*saved, (json{{"type", "layoutSaved"}, {"effectType", "amp"}, {"blendId", ""}, {"lookupKey", "amp"},
                            {"layoutId", id}, {"layout", {{"name", "Mine"}, {"layoutId", id}}}}));
    EXPECT_EQ(c->GetJsonStore().GetJson(kLayoutStoreType, id), (json{{"name", "Mine"}, {"layoutId", id}}));
    EXPECT_EQ(Index()["associations"]["amp"], (json{{"defaultLayoutId", id}, {"layoutIds", {id}}}));
    // The layout's folder is made on saving even when the layout uses no images.
    EXPECT_TRUE(fs::is_directory(LayoutFolder(id)));
    // The library comes after the reply.
    ASSERT_EQ(TypeOf(json(replies.back()).dump()), "layoutLibraryLoaded");
    EXPECT_EQ(LibraryOf(replies)["defaults"]["amp"], id);
    EXPECT_EQ(DefaultsOf(LibraryOf(replies), "amp"), std::vector<std::string>{id});
    EXPECT_EQ(LogLinesContaining("Effect layout saved: amp -> " + id).size(), 1u);
}

// After the first two saves the default is "b", the latest. Saving "a" again moves the default
// back to it, but the id list keeps its order and gets no second "a".
TEST_F(EffectLayouts, SavingAListedIdAgainKeepsOneEntryAndMakesItTheDefault) {
    Save("amp", "a");
    Save("amp", "b");
    const json library = LibraryOf(Save("amp", "a", {{"name", "A2"}}));
    EXPECT_EQ(Index()["associations"]["amp"], (json{{"defaultLayoutId", "a"}, {"layoutIds", {"a", "b"}}}));
    EXPECT_EQ(IdsOf(library, "amp"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(DefaultsOf(library, "amp"), std::vector<std::string>{"a"});
    // The stored document is replaced, so the entry in the old place shows the new name.
    EXPECT_EQ(library["byEffectType"]["amp"][0]["layout"]["name"], "A2");
}

// One blend id and the lookup key that must follow from it; the effect type is the same in both
// cases.
struct KeyCase {
    const char* name;
    std::string blendId;
    std::string key;
};

class LayoutLookupKeys : public EffectLayouts, public ::testing::WithParamInterface<KeyCase> {};

// The key is the effect type alone, or type and blend joined by "::". The type used here has
// "blend" in its own name to show that the key depends on the request's blendId and not on the
// type's wording.
TEST_P(LayoutLookupKeys, NameTheIndexEntryAndTheReply) {
    const std::vector<json> replies = Save("amp_nam_blend", "k", {{"name", "K"}}, GetParam().blendId);
    const json* saved = Find(replies, "layoutSaved");
    ASSERT_NE(saved, nullptr);
    EXPECT_EQ((*saved)["lookupKey"], GetParam().key);
    EXPECT_EQ((*saved)["blendId"], GetParam().blendId);
    // One entry in all: a save with a blend must not also list the layout under the plain effect
    // type.
    EXPECT_EQ(Index()["associations"].size(), 1u);
    EXPECT_TRUE(Index()["associations"].contains(GetParam().key));
    EXPECT_EQ(IdsOf(LibraryOf(replies), GetParam().key), std::vector<std::string>{"k"});
}

INSTANTIATE_TEST_SUITE_P(Layouts, LayoutLookupKeys,
                         ::testing::Values(KeyCase{"WithBlend", "duo", "amp_nam_blend::duo"},
                                           KeyCase{"WithoutBlend", "", "amp_nam_blend"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A request without its type, which the test adds, and the complete reply it must get.
struct SaveRefusal {
    const char* name;
    json request;
    json reply;
};

class LayoutSaveRefusals : public EffectLayouts, public ::testing::WithParamInterface<SaveRefusal> {};

// A refused save must stop before its first write, so the test looks at the store, the index and
// the content folder as well as the reply.
TEST_P(LayoutSaveRefusals, AnswerSaveFailedAndStoreNothing) {
    json request = GetParam().request;
    request["type"] = "saveEffectLayout";
    const std::vector<json> replies = Request(request);
    // Exactly one reply also means that no library message follows, unlike a save that fails later
    // at the index.
    ASSERT_EQ(replies.size(), 1u) << json(replies).dump();
    EXPECT_EQ(replies[0], GetParam().reply);
    EXPECT_TRUE(StoredLayoutIds().empty());
    EXPECT_FALSE(fs::exists(IndexPath()));
    // Not even the parent of the layout folders exists, so the id is checked before any folder is
    // made.
    EXPECT_FALSE(fs::exists(Data() / "layouts" / "content"));
    // This is where the id "../../x" would lead: two steps up from layouts/content is the data
    // root, which gives Data()/x.
    EXPECT_FALSE(fs::exists(Data() / "x")) << "nothing lands beside the layouts";
}

// The reply repeats the id from the request so the page can match it; a request without an id gets
// an empty one.
json SaveFailed(const std::string& id, const std::string& message) {
    return {{"type", "layoutSaveFailed"}, {"layoutId", id}, {"message", message}};
}

const char* const kMissing = "Missing effect type or layout data";
// The same text serves the refused saves here and the refused deletes, image imports and uploads
// further down.
const char* const kUnusable = "The layout id cannot be used as a folder name";

// The first four lack an effect type or a layout object; the others have ids that cannot be one
// folder's name. "Images." is refused because Windows ignores letter case and drops a trailing
// dot, so it would name the shared images folder. "c:x" has no slash but is a path on a drive
// there.
INSTANTIATE_TEST_SUITE_P(
    Layouts, LayoutSaveRefusals,
    ::testing::Values(
        SaveRefusal{"LayoutArray", {{"effectType", "amp"}, {"layoutId", "a"}, {"layout", json::array()}},
                    SaveFailed("a", kMissing)},
        SaveRefusal{"LayoutArrayWithoutId", {{"effectType", "amp"}, {"layout", json::array()}}, SaveFailed("", kMissing)},
        SaveRefusal{"NoLayout", {{"effectType", "amp"}}, SaveFailed("", kMissing)},
        SaveRefusal{"NoEffectType", {{"layout", json::object()}, {"layoutId", "a"}}, SaveFailed("a", kMissing)},
        SaveRefusal{"ParentFolder", {{"effectType", "amp"}, {"layoutId", "../../x"}, {"layout", json::object()}},
                    SaveFailed("../../x", kUnusable)},
        SaveRefusal{"Separator", {{"effectType", "amp"}, {"layoutId", "a/b"}, {"layout", json::object()}},
                    SaveFailed("a/b", kUnusable)},
        SaveRefusal{"BackSlash", {{"effectType", "amp"}, {"layoutId", "a\\b"}, {"layout", json::object()}},
                    SaveFailed("a\\b", kUnusable)},
        SaveRefusal{"Drive", {{"effectType", "amp"}, {"layoutId", "c:x"}, {"layout", json::object()}},
                    SaveFailed("c:x", kUnusable)},
        SaveRefusal{"ControlByte", {{"effectType", "amp"}, {"layoutId", "a\nb"}, {"layout", json::object()}},
                    SaveFailed("a\nb", kUnusable)},
        SaveRefusal{"SharedImagesFolder", {{"effectType", "amp"}, {"layoutId", "Images."}, {"layout", json::object()}},
                    SaveFailed("Images.", kUnusable)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EffectLayouts, AStoreThatRefusesTheLayoutAnswersSaveFailedWithoutALibrary) {
    // A closed store makes the write fail without touching any file, so what the test finds on
    // disk afterwards is the save's own doing.
    c->GetJsonStore().Close();
    const std::vector<json> replies = Save("amp", "a");
    ASSERT_EQ(replies.size(), 1u) << json(replies).dump();
    EXPECT_EQ(replies[0], SaveFailed("a", "The layout could not be written to the library"));
    // The store is written before the index. If the store refuses, the index is left alone and
    // does not list an id that has no document.
    EXPECT_FALSE(fs::exists(IndexPath()));
}

// The failure comes after the store has taken the layout. The document is not taken back, so the
// user's work survives even though no key lists it yet.
TEST_F(EffectLayouts, AnIndexThatCannotBeWrittenKeepsTheStoredLayoutAndSaysSo) {
    fs::create_directories(IndexPath()); // a folder where the file should go
    const std::vector<json> replies = Save("amp", "a");
    EXPECT_EQ(Find(replies, "layoutSaved"), nullptr);
    ASSERT_NE(Find(replies, "layoutSaveFailed"), nullptr);
    EXPECT_EQ(*Find(replies, "layoutSaveFailed"), SaveFailed("a", "The layout index could not be written"));
    EXPECT_NE(Find(replies, "layoutLibraryLoaded"), nullptr) << "the library follows either outcome";
    EXPECT_EQ(StoredLayoutIds(), std::vector<std::string>{"a"});
}

// On saving, images that the layout refers to are gathered from the factory folders and the shared
// folder into the layout's own. One that cannot be found is logged and does not fail the save.
TEST_F(EffectLayouts, ASavedLayoutGetsTheImagesItUsesIntoItsOwnFolder) {
    WriteText(Factory() / "f" / "layout.json",
              json{{"layout", {{"effectType", "amp"}}}, {"images", {{{"imageId", "knob"}, {"fileName", "Knob.PNG"}}}}}
                  .dump());
    // The factory file's name and the image id differ in letter case. The copy is named after the
    // id with the lower-cased extension: "Knob.PNG" for the id "knob" becomes "knob.png".
    WriteText(Factory() / "f" / "images" / "Knob.PNG", Png(40));
    WriteText(Data() / "layouts" / "content" / "images" / "paper.JPG", kJpegSignature + "jj");
    ClearSessionLog();
    // Three ids are in use: "paper", "knob" and "ghost". The colour background also has a value,
    // but its type is not "image", so "x" must not be looked up.
    const json layout = {{"backgrounds", {{{"type", "image"}, {"value", "paper"}}, {{"type", "color"}, {"value", "x"}}}},
                         {"controls", {{{"style", {{"knobImageId", "knob"}}}}, {{"style", {{"knobImageId", "ghost"}}}}}}};
    ASSERT_NE(Find(Save("amp", "mine", layout), "layoutSaved"), nullptr);
    EXPECT_EQ(ReadText(LayoutFolder("mine") / "images" / "knob.png"), Png(40)) << "extension lower-cased";
    EXPECT_EQ(ReadText(LayoutFolder("mine") / "images" / "paper.jpg"), kJpegSignature + "jj");
    // The general text is counted first and the line for "ghost" next. One hit for both shows that
    // no other id was reported missing.
    EXPECT_EQ(LogLinesContaining("refers to an image that is not in the library").size(), 1u);
    EXPECT_EQ(LogLinesContaining("Layout mine refers to an image that is not in the library: ghost").size(), 1u);
}

// ---------------------------------------------------------------------------------------
// Deleting

TEST_F(EffectLayouts, DeletingTheDefaultMovesItAndDeletingTheLastRemovesTheKey) {
    Save("amp", "a");
    Save("amp", "b");
    SaveImage("b", "knob", "knob.png", Png());
    ASSERT_TRUE(fs::exists(LayoutFolder("b") / "images" / "knob.png"));
    json library = LibraryOf(Delete("amp", "b"));
    // The first id left in the list becomes the default, so the index does not go on naming a
    // deleted layout.
    EXPECT_EQ(Index()["associations"]["amp"], (json{{"defaultLayoutId", "a"}, {"layoutIds", {"a"}}}));
    EXPECT_EQ(DefaultsOf(library, "amp"), std::vector<std::string>{"a"});
    EXPECT_FALSE(fs::exists(LayoutFolder("b"))) << "the folder goes with its images";
    EXPECT_EQ(StoredLayoutIds(), std::vector<std::string>{"a"});

    library = LibraryOf(Delete("amp", "a"));
    // The associations stay an empty object; the key is removed, not kept with an empty list.
    EXPECT_EQ(Index()["associations"], json::object());
    EXPECT_EQ(library, (json{{"byEffectType", json::object()}, {"defaults", json::object()}, {"images", json::array()}}));
}

// A layout can be listed under several keys, so deleting goes by id through the whole index. The
// effect type has to be present in the request but does not limit where the id is removed.
TEST_F(EffectLayouts, DeletingActsOnEveryKeyWhateverTypeTheRequestNames) {
    WriteIndex({{"amp", {{"defaultLayoutId", "x"}, {"layoutIds", {"x", 5, "y"}}}},
                {"cab::duo", {{"defaultLayoutId", "z"}, {"layoutIds", {"z", "x"}}}},
                {"drive", {{"defaultLayoutId", "x"}, {"layoutIds", {"x"}}}},
                {"odd", 3}});
    for (const char* id : {"x", "y", "z"}) c->GetJsonStore().PutJson(kLayoutStoreType, id, json::object());
    const std::vector<json> replies = Delete("nothing-like-it", "x");
    // In "amp" the default "x" goes and the first id left is 5, which is not text, so the default
    // becomes "". "cab::duo" loses "x" but keeps its default "z", "drive" becomes empty and
    // vanishes, and "odd" is left as it was.
    EXPECT_EQ(Index()["associations"],
              (json{{"amp", {{"defaultLayoutId", ""}, {"layoutIds", {5, "y"}}}},
                    {"cab::duo", {{"defaultLayoutId", "z"}, {"layoutIds", {"z"}}}},
                    {"odd", 3}}))
        << "a first element that is not text leaves no default";
    EXPECT_EQ(LogLinesContaining("Layout deleted: x").size(), 1u);
    // An empty default is still text, so the library loads afterwards; a number copied into that
    // place would stop it from loading.
    EXPECT_NE(Find(replies, "layoutLibraryLoaded"), nullptr);
}

// Deleting a layout removes its folder, which may hold the last copy of a picture another layout
// needs. The other layouts' images are therefore brought into their own folders first.
TEST_F(EffectLayouts, DeletingKeepsImagesThatAnotherLayoutFoundOnlyInTheDeletedFolder) {
    Save("amp", "old");
    SaveImage("old", "knob", "knob.png", Png(50));
    // The other layout refers to the image but its folder lacks it (copied layouts, old data).
    c->GetJsonStore().PutJson(kLayoutStoreType, "other", json{{"controls", {{{"style", {{"knobImageId", "knob"}}}}}}});
    // The index from the save is read and extended, so the entry for "old" stays in place and the
    // delete has something to remove.
    json index = Index();
    index["associations"]["cab"] = {{"defaultLayoutId", "other"}, {"layoutIds", {"other"}}};
    WriteText(IndexPath(), index.dump());
    Delete("amp", "old");
    EXPECT_FALSE(fs::exists(LayoutFolder("old")));
    // The right bytes here prove the order of steps: had the folder been removed before the copy,
    // there would have been no source left for "knob".
    EXPECT_EQ(ReadText(LayoutFolder("other") / "images" / "knob.png"), Png(50));
}

// The store removal comes first when deleting. If it fails, index and folder stay as they are, so
// the layout remains whole and can be deleted later.
TEST_F(EffectLayouts, ARefusedStoreRemovalKeepsIndexAndFolder) {
    Save("amp", "a");
    const json before = Index();
    c->GetJsonStore().Close();
    const std::vector<json> replies = Delete("amp", "a");
    ASSERT_FALSE(replies.empty());
    EXPECT_EQ(replies[0], Error("Delete layout failed", "The layout could not be removed from the library"));
    EXPECT_EQ(Index(), before);
    EXPECT_TRUE(fs::is_directory(LayoutFolder("a")));
}

// ---------------------------------------------------------------------------------------
// Refused requests: one error, nothing opened, nothing changed

struct ErrorCase {
    const char* name;
    json request;
    json reply;
};

// Covers requests whose members have the right types but unusable values. These are answered with
// an error, unlike wrongly typed members, which are dropped without a reply.
class LayoutRequestErrors : public EffectLayouts, public ::testing::WithParamInterface<ErrorCase> {};

// One good layout is saved first so that there is something to damage; index, store and folders
// must be the same after the refusal.
TEST_P(LayoutRequestErrors, AnswerOneErrorAndChangeNothing) {
    Save("amp", "keep");
    const json indexBefore = Index();
    const std::vector<json> replies = Request(GetParam().request);
    ASSERT_EQ(replies.size(), 1u) << json(replies).dump();
    EXPECT_EQ(replies[0], GetParam().reply);
    // Zero choosers shows that a browse request with a bad layout id is refused before the user is
    // asked for a file.
    EXPECT_EQ(host.choosers, 0);
    EXPECT_EQ(host.dialogs, 0);
    EXPECT_EQ(Index(), indexBefore);
    EXPECT_EQ(StoredLayoutIds(), std::vector<std::string>{"keep"});
    // The exact listing also rules out a new folder for another id or an "images" folder beside
    // "keep".
    EXPECT_EQ(Listing(Data() / "layouts" / "content"), std::vector<std::string>{"keep"});
    EXPECT_FALSE(fs::exists(LayoutFolder("keep") / "images"));
}

const json kDeleteType = {{"type", "deleteLayout"}};

// Replaces members of the same name and adds new ones. The base is taken by value, so the shared
// constants keep their contents from case to case.
json With(json base, const json& members) {
    base.update(members);
    return base;
}

// A complete upload that would be accepted. The refusals below change it in one respect each, or
// change id and name together, so the reply can be put down to that change.
const json kImage = {{"type", "saveLayoutImage"}, {"layoutId", "keep"}, {"imageId", "knob"}, {"fileName", "knob.png"},
                     {"data", Base64Encode(AsBytes(Png()))}};
// One text for wrong content, too many bytes and data that is not base64; the log, not the reply,
// gives the size.
const char* const kTooLarge = "The layout's image is not a supported image, or is larger than 16 MB";

// Several cases get past the simpler rules on purpose. "a/b.png" and "...png" have the stems "b"
// and "..", which match their image ids, so the separator and the parent-folder name have to be
// caught by themselves. "nul" is a device name on Windows even with an extension, and "*" is not a
// base64 character.
INSTANTIATE_TEST_SUITE_P(
    Layouts, LayoutRequestErrors,
    ::testing::Values(
        ErrorCase{"DeleteWithoutType", With(kDeleteType, {{"layoutId", "keep"}}),
                  Error("Delete layout failed", "Missing effect type")},
        ErrorCase{"DeleteWithoutId", With(kDeleteType, {{"effectType", "amp"}}),
                  Error("Delete layout failed", "Missing layoutId")},
        ErrorCase{"DeletePathLike", With(kDeleteType, {{"effectType", "amp"}, {"layoutId", ".."}}),
                  Error("Delete layout failed", kUnusable)},
        ErrorCase{"BrowseWithoutId", {{"type", "browseLayoutImage"}, {"purpose", "knob"}},
                  Error("Image import failed", "Missing layoutId")},
        ErrorCase{"BrowsePathLike", {{"type", "browseLayoutImage"}, {"layoutId", "../keep"}},
                  Error("Image import failed", kUnusable)},
        ErrorCase{"ImageWithoutData", With(kImage, {{"data", ""}}),
                  Error("Image import failed", "The layout's image was incomplete")},
        ErrorCase{"ImageWithoutLayout", With(kImage, {{"layoutId", ""}}),
                  Error("Image import failed", "The layout's image was incomplete")},
        ErrorCase{"ImageLayoutPathLike", With(kImage, {{"layoutId", "keep/../../x"}}),
                  Error("Image import failed", kUnusable)},
        ErrorCase{"ImageStemDiffers", With(kImage, {{"imageId", "knob_2"}}),
                  Error("Image import failed", "The layout's image has a file name that cannot be used")},
        ErrorCase{"ImageInSubfolder", With(kImage, {{"imageId", "b"}, {"fileName", "a/b.png"}}),
                  Error("Image import failed", "The layout's image has a file name that cannot be used")},
        ErrorCase{"ImageParentName", With(kImage, {{"imageId", ".."}, {"fileName", "...png"}}),
                  Error("Image import failed", "The layout's image has a file name that cannot be used")},
        ErrorCase{"ImageDeviceName", With(kImage, {{"imageId", "nul"}, {"fileName", "nul.png"}}),
                  Error("Image import failed", "The layout's image has a file name that cannot be used")},
        ErrorCase{"ImageBitmap", With(kImage, {{"fileName", "knob.bmp"}}),
                  Error("Image import failed", "The layout's image has a file name that cannot be used")},
        ErrorCase{"ImageJpegNamedPng", With(kImage, {{"data", Base64Encode(AsBytes(kJpegSignature + "12345"))}}),
                  Error("Image import failed", kTooLarge)},
        ErrorCase{"ImageBadBase64", With(kImage, {{"data", "iVBOR*w0KGgo="}}), Error("Image import failed", kTooLarge)}),
    [](const auto& info) { return std::string(info.param.name); });

// Like ErrorCase but without a reply, since these requests get none.
struct DroppedCase {
    const char* name;
    json request;
};

class LayoutMembersOfTheWrongType : public EffectLayouts, public ::testing::WithParamInterface<DroppedCase> {};

// A member of the wrong type ends the request with one log line and no answer to the page. The
// types must be read before the first change, or part of a save or delete could already be done
// when the error comes.
TEST_P(LayoutMembersOfTheWrongType, DropTheRequestBeforeAnythingChanges) {
    Save("amp", "keep");
    const json indexBefore = Index();
    ClearSessionLog();
    EXPECT_TRUE(Request(GetParam().request).empty());
    const std::string type = GetParam().request["type"];
    EXPECT_EQ(LogLinesContaining("Dropped UI message type=" + type + ": ").size(), 1u);
    // Both counters start at zero and only go up, so a sum of zero means that neither dialog was
    // opened.
    EXPECT_EQ(host.choosers + host.dialogs, 0);
    EXPECT_EQ(Index(), indexBefore);
    EXPECT_EQ(StoredLayoutIds(), std::vector<std::string>{"keep"});
}

// A null id is not the same as a missing one: a save without an id gets a new one, a save with
// null is dropped. For layerIndex, 1.5 is not a whole number and 4294967296 is 2 to the power of
// 32, one more than 32 bits can hold, so both are refused instead of being cut to fit.
INSTANTIATE_TEST_SUITE_P(
    Layouts, LayoutMembersOfTheWrongType,
    ::testing::Values(
        DroppedCase{"SaveTypeNumber", {{"type", "saveEffectLayout"}, {"effectType", 5}, {"layout", json::object()}}},
        DroppedCase{"SaveIdNull",
                    {{"type", "saveEffectLayout"}, {"effectType", "amp"}, {"layoutId", nullptr}, {"layout", json::object()}}},
        DroppedCase{"SaveBlendArray",
                    {{"type", "saveEffectLayout"}, {"effectType", "amp"}, {"blendId", {1}}, {"layout", json::object()}}},
        DroppedCase{"DeleteIdObject", {{"type", "deleteLayout"}, {"effectType", "amp"}, {"layoutId", {{"a", 1}}}}},
        DroppedCase{"ExportDataNumber", {{"type", "exportEffectLayout"}, {"data", 12}}},
        DroppedCase{"ExportNameBool", {{"type", "exportEffectLayout"}, {"data", "AAAA"}, {"fileName", true}}},
        DroppedCase{"BrowseLayerText", {{"type", "browseLayoutImage"}, {"layoutId", "keep"}, {"layerIndex", "3"}}},
        DroppedCase{"BrowseLayerNull", {{"type", "browseLayoutImage"}, {"layoutId", "keep"}, {"layerIndex", nullptr}}},
        DroppedCase{"BrowseLayerArray", {{"type", "browseLayoutImage"}, {"layoutId", "keep"}, {"layerIndex", {1}}}},
        DroppedCase{"BrowseLayerFraction", {{"type", "browseLayoutImage"}, {"layoutId", "keep"}, {"layerIndex", 1.5}}},
        DroppedCase{"BrowseLayerTooLarge",
                    {{"type", "browseLayoutImage"}, {"layoutId", "keep"}, {"layerIndex", 4294967296LL}}},
        DroppedCase{"BrowsePurposeNumber", {{"type", "browseLayoutImage"}, {"layoutId", "keep"}, {"purpose", 1}}},
        DroppedCase{"ImageDataObject", With(kImage, {{"data", json::object()}})}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// Export

TEST_F(EffectLayouts, AnExportWithoutDataAnswersAtOnceAndOpensNoDialog) {
    // The check for missing data comes before the dialog, so the user is not asked for a place to
    // save nothing.
    const std::vector<json> replies = Request({{"type", "exportEffectLayout"}});
    EXPECT_EQ(replies, (std::vector<json>{{{"type", "layoutExportFailed"}, {"message", "Missing export data"}}}));
    EXPECT_EQ(host.dialogs, 0);
}

TEST_F(EffectLayouts, TheExportAsksTheSaveDialogAndWritesTheDecodedBytes) {
    const fs::path target = Root() / "out" / "bundle.zip";
    // The folder must exist for the last step to write into it. It also serves as the target in
    // the third step, where writing fails because a folder is not a file.
    fs::create_directories(target.parent_path());
    // The length is given because the text holds a zero byte: without it the string would end
    // after 12 of the 14 bytes, and the test would miss an export that stops at a zero.
    const std::string bytes("PK\x03\x04 bundle \x00\xff", 14);
    struct Step {
        std::optional<fs::path> answer;
        std::string data;
        json reply;
    };
    // The steps are a cancelled dialog, data that is not base64, a target that cannot be written
    // and a success. The success comes last, so the file compared after the loop is the one it
    // wrote.
    const std::vector<Step> steps = {
        {std::nullopt, Base64Encode(AsBytes(bytes)), {{"type", "layoutExportFailed"}, {"message", "Export cancelled"}}},
        {target, "%%%%", {{"type", "layoutExportFailed"}, {"message", "Invalid export data"}}},
        {Root() / "out", Base64Encode(AsBytes(bytes)), {{"type", "layoutExportFailed"}, {"message", "Failed to write file"}}},
        {target, Base64Encode(AsBytes(bytes)), {{"type", "layoutExportSaved"}, {"path", target.string()}}},
    };
    for (const Step& step : steps) {
        host.answer = step.answer;
        const std::vector<json> replies = Request({{"type", "exportEffectLayout"}, {"data", step.data}});
        EXPECT_EQ(replies, std::vector<json>{step.reply}) << step.reply.dump();
    }
    EXPECT_EQ(ReadText(target), bytes);
    EXPECT_EQ(host.lastType, BrowseFileType::PresetArchive);
    EXPECT_EQ(host.lastTitle, "Export Effect Layout");
    // The requests in the loop have no fileName, so this is the name the dialog suggests by
    // default.
    EXPECT_EQ(host.lastName, "layout.vexolayout.zip");
    // One line for four requests: the three failed steps do not log an export.
    EXPECT_EQ(LogLinesContaining("Layout exported: " + target.string()).size(), 1u);

    // "AAAA" is valid base64 for three zero bytes. It is there to bring up the dialog; the
    // suggested name is what is checked.
    Request({{"type", "exportEffectLayout"}, {"data", "AAAA"}, {"fileName", "Clean.vexolayout.zip"}});
    EXPECT_EQ(host.lastName, "Clean.vexolayout.zip");
    Request({{"type", "exportEffectLayout"}, {"data", "AAAA"}, {"fileName", "../../Clean.zip"}});
    EXPECT_EQ(host.lastName, "layout.vexolayout.zip") << "a suggested name with folders falls back";
}

// ---------------------------------------------------------------------------------------
// Uploaded images

TEST_F(EffectLayouts, AnUploadOfSixteenMebibytesIsWrittenAndOneByteMoreIsRefused) {
    // 16 times 1024 times 1024 is 16777216 bytes, signature included: the largest size still
    // accepted.
    const std::string limit = Png(16u * 1024u * 1024u);
    EXPECT_TRUE(SaveImage("big", "knob", "knob.png", limit).empty()) << "nothing is sent on success";
    const fs::path written = LayoutFolder("big") / "images" / "knob.png";
    ASSERT_EQ(fs::file_size(written), limit.size());
    EXPECT_TRUE(FileContentEquals(written, AsBytes(limit)));
    EXPECT_EQ(LogLinesContaining("Layout image saved from import: " + written.string()).size(), 1u);

    ClearSessionLog();
    // The extra byte goes at the end, so the signature is still right and the size alone causes
    // the refusal.
    const std::vector<json> replies = SaveImage("big", "knob2", "knob2.png", limit + "x");
    EXPECT_EQ(replies, std::vector<json>{Error("Image import failed", kTooLarge)});
    // The log counts decoded bytes, 16777217, not the length of the base64 text, which is about a
    // third longer.
    EXPECT_EQ(LogLinesContaining("SaveLayoutImage: refused knob2.png (16777217 bytes): not an image of its type, or "
                                 "too large")
                  .size(),
              1u);
    EXPECT_FALSE(fs::exists(LayoutFolder("big") / "images" / "knob2.png"));
}

TEST_F(EffectLayouts, AFileNameForAnotherImageIsRefusedBeforeTheDataIsDecoded) {
    ClearSessionLog();
    // Two things are wrong at once, the name and the data. Only the complaint about the name may
    // appear, which shows that a large upload with a bad name costs no decoding.
    Request(With(kImage, {{"imageId", "knob_2"}, {"data", "not base64 at all!"}}));
    EXPECT_EQ(LogLinesContaining("SaveLayoutImage: refused the file name knob.png").size(), 1u);
    EXPECT_TRUE(LogLinesContaining("bytes): not an image").empty());
}

TEST_F(EffectLayouts, AnUploadReplacesTheFileOfTheSameName) {
    SaveImage("a", "knob", "knob.svg", "<svg/>");
    SaveImage("a", "knob", "knob.svg", "\n <svg>2</svg>");
    // The second text is longer and starts with a line break and a blank: it must be stored byte
    // for byte, and blanks before the tag do not make it any less an SVG.
    EXPECT_EQ(ReadText(LayoutFolder("a") / "images" / "knob.svg"), "\n <svg>2</svg>");
}

// ---------------------------------------------------------------------------------------
// The image list

TEST_F(EffectLayouts, WithNoImagesThePageGetsAnEmptyList) {
    EXPECT_EQ(Request({{"type", "requestLayoutImages"}}),
              (std::vector<json>{{{"type", "layoutImagesLoaded"}, {"images", json::array()}}}));
}

// Sets up a candidate for each source and for each reason to be left out, then checks the merged
// list: which ids it has, their order and which file each one came from.
TEST_F(EffectLayouts, TheImageListTakesSharedListedAndFactoryImagesWithTheFactoryWinning) {
    Save("amp", "mine");
    SaveImage("mine", "knob", "knob.png", Png(20));
    SaveImage("mine", "dial", "dial.gif", "GIF89a....");
    SaveImage("stray", "stray", "stray.png", Png()); // a folder no key lists
    // The four bytes after RIFF are not zero, so the plain literal is not cut short before WEBP.
    WriteText(Data() / "layouts" / "content" / "images" / "paper.webp", "RIFF\x01\x02\x03\x04WEBPVP8 ");
    WriteText(Data() / "layouts" / "content" / "images" / "notes.txt", "not an image");
    // "knob" collides with the user's upload and must win. "escape" names a path outside the
    // images folder and "absent" has no file, so neither may appear in the list.
    WriteText(Factory() / "f" / "layout.json",
              json{{"layout", {{"effectType", "amp"}}},
                   {"images", {{{"imageId", "knob"}, {"fileName", "big-knob.png"}},
                               {{"imageId", "escape"}, {"fileName", "../../x.png"}},
                               {{"imageId", "absent"}, {"fileName", "absent.png"}}}}}
                  .dump());
    WriteText(Factory() / "f" / "images" / "big-knob.png", Png(24));
    const std::vector<json> replies = Request({{"type", "requestLayoutImages"}});
    ASSERT_EQ(replies.size(), 1u);
    // The map gives access by id, while the separate order list keeps the sequence; a repeated id
    // would vanish in the map but still show in the list's size.
    std::map<std::string, json> byId;
    std::vector<std::string> order;
    for (const json& image : replies[0]["images"]) {
        order.push_back(image["imageId"]);
        byId[image["imageId"]] = image;
    }
    // The shared folder comes first; the listed folder's ids follow in its listing order.
    ASSERT_EQ(order.size(), 3u) << replies[0].dump();
    EXPECT_EQ(order[0], "paper");
    // Compared as a set because the order of the two files inside the folder is up to the file
    // system.
    EXPECT_EQ(std::set<std::string>(order.begin() + 1, order.end()), (std::set<std::string>{"knob", "dial"}));
    EXPECT_EQ(byId["knob"]["fileName"], "big-knob.png") << "the factory file wins, the position stays";
    EXPECT_EQ(byId["knob"]["dataUrl"], "data:image/png;base64," + Base64Encode(AsBytes(Png(24))));
    EXPECT_EQ(byId["dial"]["dataUrl"], "data:image/gif;base64," + Base64Encode(AsBytes(std::string("GIF89a....")))); 
    EXPECT_EQ(byId["paper"]["dataUrl"].get<std::string>().rfind("data:image/webp;base64,", 0), 0u);
}

// Calls the collector directly, with no index on disk, so neither folder is listed by a key. A
// repeated id takes over the path of the later file but keeps the place where it was first seen.
TEST_F(EffectLayouts, AnIdInTwoUnlistedFoldersTakesTheLaterFolderAtTheFirstPosition) {
    WriteText(LayoutFolder("one") / "images" / "knob.png", Png(10));
    WriteText(LayoutFolder("one") / "images" / "other.png", Png(11));
    WriteText(LayoutFolder("two") / "images" / "knob.png", Png(12));
    const std::vector<std::string> folders = Listing(Data() / "layouts" / "content");
    const LayoutImageList list = CollectLayoutImageFiles(Data(), Factory(), true, {});
    ASSERT_EQ(list.Files().size(), 2u);
    // The folder listed last supplies the path, whichever of the two that is on this file system.
    EXPECT_EQ(list.Find("knob")->path, LayoutFolder(folders.back()) / "images" / "knob.png");
    const bool oneFirst = folders.front() == "one";
    const bool knobFirstInOne = Listing(LayoutFolder("one") / "images").front() == "knob.png";
    // "other" can come first only if folder "one" is scanned first and lists it before "knob.png".
    // If "two" comes first, its only file is "knob", which then holds the first place.
    EXPECT_EQ(list.Files()[0].imageId, oneFirst && !knobFirstInOne ? "other" : "knob");
    // The excluded folder is never scanned.
    const LayoutImageList without = CollectLayoutImageFiles(Data(), Factory(), true, LayoutFolder("two") / "images");
    // With "two" left out, the path is the one in "one" whatever the listing order, which the
    // first check could not promise.
    EXPECT_EQ(without.Find("knob")->path, LayoutFolder("one") / "images" / "knob.png");
}

// ---------------------------------------------------------------------------------------
// Copying images into a layout

TEST(LayoutImageIds, ComeFromImageBackgroundsAndKnobStylesOnceEach) {
    // Each entry that is passed over breaks one rule: "Image" differs in letter case, 5 is not
    // text, an empty id is no id, and "loose" stands outside a style. Entries that are not objects
    // are skipped without an exception.
    const json layout = json::parse(R"({
        "backgrounds": [{"type": "image", "value": "paper"}, {"type": "color", "value": "red"},
                        {"type": "Image", "value": "other"}, "text", {"type": "image", "value": "paper"},
                        {"type": "image", "value": 5}],
        "controls": [{"style": {"knobImageId": ""}}, {"style": {"knobImageId": "knob"}}, {"style": "x"},
                     {"style": {"knobImageId": "paper"}}, {"knobImageId": "loose"}]})");
    // Backgrounds are read before controls, and "paper" keeps its first place although a second
    // background and a knob style name it again.
    EXPECT_EQ(CollectLayoutImageIds(layout), (std::vector<std::string>{"paper", "knob"}));
    EXPECT_TRUE(CollectLayoutImageIds(json::array({layout})).empty());
    // One background given as an object instead of a list yields nothing; it is not treated as a
    // list of one.
    EXPECT_TRUE(CollectLayoutImageIds(json::parse(R"({"backgrounds": {"type": "image", "value": "x"}})")).empty());
}

// Checks the copying function by its result: it returns the ids still missing afterwards, while
// the callback is for images that were found but could not be put in place.
TEST_F(EffectLayouts, EnsuringImagesCopiesWhatIsKnownAndReportsTheRest) {
    WriteText(LayoutFolder("mine") / "images" / "have.png", "already here, any bytes");
    WriteText(Data() / "layouts" / "content" / "images" / "have.png", Png(9));
    WriteText(LayoutFolder("elsewhere") / "images" / "Shout.JPEG", kJpegSignature);
    WriteText(Factory() / "f" / "layout.json",
              json{{"layout", {{"effectType", "amp"}}}, {"images", {{{"imageId", "fac"}, {"fileName", "Fac.Svg"}}}}}
                  .dump());
    WriteText(Factory() / "f" / "images" / "Fac.Svg", "<svg/>");
    std::vector<std::string> problems;
    auto collect = [&](const std::string& text) { problems.push_back(text); };

    // One id for each outcome: already in the folder, from the factory, from another layout's
    // folder, nowhere to be found, and empty.
    const std::vector<std::string> ids = {"have", "fac", "Shout", "nowhere", ""};
    EXPECT_EQ(EnsureLayoutImagesPresent(Data(), Factory(), "", ids, collect), ids) << "no layout, all missing";
    // The empty id is not reported as missing here, though it is returned with the rest when there
    // is no layout to copy into.
    EXPECT_EQ(EnsureLayoutImagesPresent(Data(), Factory(), "mine", ids, collect), std::vector<std::string>{"nowhere"});
    // front() on an empty vector would be undefined, but googletest evaluates the streamed part
    // only when the check fails, and then there is an element.
    EXPECT_TRUE(problems.empty()) << problems.front();
    EXPECT_EQ(ReadText(LayoutFolder("mine") / "images" / "have.png"), "already here, any bytes") << "not copied over";
    EXPECT_EQ(ReadText(LayoutFolder("mine") / "images" / "fac.svg"), "<svg/>");
    // The extension is lower-cased but the id keeps its letter case, since layouts refer to the
    // image by that exact id.
    EXPECT_EQ(ReadText(LayoutFolder("mine") / "images" / "Shout.jpeg"), kJpegSignature);
}

// The source "k.png" is an ordinary file; the copy would be called "con.png", and "con" is a
// device name on Windows. The name built from the id therefore has to be checked, not just the
// source's.
TEST_F(EffectLayouts, AnImageIdThatCannotNameAFileIsReportedAndLeftMissing) {
    WriteText(Factory() / "f" / "layout.json",
              json{{"layout", {{"effectType", "amp"}}}, {"images", {{{"imageId", "con"}, {"fileName", "k.png"}}}}}.dump());
    WriteText(Factory() / "f" / "images" / "k.png", Png());
    std::vector<std::string> problems;
    EXPECT_EQ(EnsureLayoutImagesPresent(Data(), Factory(), "mine", {"con"},
                                        [&](const std::string& text) { problems.push_back(text); }),
              std::vector<std::string>{"con"});
    // The id is reported in both ways: as a text through the callback and, above, among the ids
    // still missing.
    EXPECT_EQ(problems, std::vector<std::string>{"Layout image id is not usable as a file name: con"});
    EXPECT_FALSE(fs::exists(LayoutFolder("mine") / "images" / "con.png"));
}

// ---------------------------------------------------------------------------------------
// The chooser import

TEST_F(EffectLayouts, AChosenImageIsCopiedUnderANewIdAndSentWithItsData) {
    const fs::path chosen = Root() / "pictures" / "Knob Big.PNG";
    // The text has no PNG signature and is accepted all the same: for a chosen file the extension
    // and the size count, whereas an upload must also match its signature.
    WriteText(chosen, "any content: the import does not look");
    host.chosen = chosen;
    const std::vector<json> replies = Request({{"type", "browseLayoutImage"}, {"layoutId", "mine"}, {"purpose", "knob"},
                                               {"layerIndex", -2}, {"paramKey", "gain"}});
    EXPECT_EQ(host.chooserType, BrowseFileType::Image);
    EXPECT_EQ(host.chooserTitle, "Select Image");
    ASSERT_EQ(replies.size(), 1u) << json(replies).dump();
    const json& selected = replies[0];
    EXPECT_EQ(selected["type"], "layoutImageSelected");
    const std::string id = selected["imageId"];
    // The new id is the chosen file's stem, an underscore and at least 17 digits, so choosing the
    // same picture twice need not overwrite the first copy. The blank in the stem is kept.
    EXPECT_TRUE(std::regex_match(id, std::regex("Knob Big_[0-9]{17,}"))) << id;
    EXPECT_EQ(selected["fileName"], id + ".png");
    EXPECT_EQ(selected["purpose"], "knob");
    // The index goes back to the page as it came, below zero included; the import does not check
    // it against the layout's layers.
    EXPECT_EQ(selected["layerIndex"], -2);
    EXPECT_EQ(selected["paramKey"], "gain");
    EXPECT_EQ(selected["dataUrl"],
              "data:image/png;base64," + Base64Encode(AsBytes(std::string("any content: the import does not look"))));
    EXPECT_EQ(ReadText(LayoutFolder("mine") / "images" / (id + ".png")), "any content: the import does not look");
}

TEST_F(EffectLayouts, TheImportRefusesOtherTypesAndFilesOverTheLimitAndCancelSendsNothing) {
    const fs::path bitmap = Root() / "pictures" / "knob.bmp";
    WriteText(bitmap, "BM");
    const fs::path huge = Root() / "pictures" / "huge.png";
    const fs::path limit = Root() / "pictures" / "limit.png";
    WriteText(huge, Png());
    WriteText(limit, Png());
    // Sparse files: the size is what the import looks at.
    fs::resize_file(huge, kMaxLayoutImageBytes + 1);
    // Growing the file fills it with zeros after the signature, so sizes at the limit are reached
    // without writing 16 MiB of data.
    fs::resize_file(limit, kMaxLayoutImageBytes);
    const json browse = {{"type", "browseLayoutImage"}, {"layoutId", "mine"}};

    // The refused files and the cancel come before the accepted one, because a successful import
    // makes the layout's folder and the check that it does not exist would then fail.
    host.chosen = bitmap;
    EXPECT_EQ(Request(browse),
              std::vector<json>{Error("Image import failed", "Layouts take PNG, JPEG, GIF, WebP or SVG images")});
    host.chosen = huge;
    EXPECT_EQ(Request(browse), std::vector<json>{Error("Image import failed", "The image is larger than 16 MB")});
    EXPECT_FALSE(fs::exists(LayoutFolder("mine"))) << "nothing is made for a refused file";
    host.chosen.reset();
    EXPECT_TRUE(Request(browse).empty());
    host.chosen = limit;
    const std::vector<json> replies = Request(browse);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0]["type"], "layoutImageSelected") << "exactly 16 MiB is taken";
    // The request had no layerIndex, and the reply gives 0 for it.
    EXPECT_EQ(replies[0]["layerIndex"], 0);
}

TEST_F(EffectLayouts, AChosenFileThatCannotBeCopiedIsReported) {
    // The file does not exist, but its extension is acceptable, so the request gets as far as the
    // copy and fails there with the copy's own message.
    host.chosen = Root() / "pictures" / "gone.png";
    ClearSessionLog();
    EXPECT_EQ(Request({{"type", "browseLayoutImage"}, {"layoutId", "mine"}}),
              std::vector<json>{Error("Image import failed", "Failed to copy image file")});
    EXPECT_EQ(LogLinesContaining("Failed to copy layout image: ").size(), 1u);
}

// ---------------------------------------------------------------------------------------
// Image type and name rules

TEST(LayoutImageTypes, FollowTheExtensionInAnyLetterCase) {
    // An extension counts with its dot and without anything after it: "png" and ".png " are both
    // unknown. An unknown type gives an empty text, which callers can use as the sign for "not an
    // image".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {".png", "image/png"},  {".PNG", "image/png"},   {".jpg", "image/jpeg"}, {".JpEg", "image/jpeg"},
        {".gif", "image/gif"},  {".webp", "image/webp"}, {".svg", "image/svg+xml"}, {".jpe", ""},
        {".bmp", ""},           {"", ""},                {"png", ""},            {".png ", ""}};
    for (const auto& [extension, mime] : cases) EXPECT_EQ(GetLayoutImageMimeType(extension), mime) << extension;
    // This variant takes a whole file name and must reach the same answers from its extension.
    EXPECT_EQ(GetLayoutImageFileMimeType("photo.PNG"), "image/png");
    EXPECT_EQ(GetLayoutImageFileMimeType("photo.jpe"), "");
}

TEST(LayoutImageContent, MustCarryTheSignatureItsExtensionCallsFor) {
    // Holds what may stand before the tag of a real SVG file: a byte order mark, blank lines, an
    // XML declaration and a comment. The tag itself is in capitals to show that letter case does
    // not matter.
    const std::string svgHead = "\xEF\xBB\xBF\n\n  <?xml version=\"1.0\"?>\r\n<!-- drawn -->\n<SVG xmlns=\"x\">";
    struct Case {
        std::string bytes;
        std::string extension;
        bool matches;
    };
    // An SVG must begin with "<" after any blanks and have its tag within the first 4096 bytes.
    // One "<", 4091 blanks and "<svg" make exactly 4096 and pass; one blank more makes 4097 and
    // fails. The RIFF samples give their length because they contain zero bytes, and WebP needs
    // all 12.
    const std::vector<Case> cases = {
        {Png(), ".png", true},
        {Png(), ".PNG", true},
        {kPngSignature.substr(0, 7), ".png", false},
        {kJpegSignature + "12345", ".png", false},
        {kJpegSignature, ".jpg", true},
        {kJpegSignature, ".jpeg", true},
        {Png(), ".jpg", false},
        {"GIF87a", ".gif", true},
        {"GIF89a", ".gif", true},
        {"GIF88a", ".gif", false},
        {std::string("RIFF\0\0\0\0WEB", 11), ".webp", false},
        {std::string("RIFF\0\0\0\0WEBP", 12), ".webp", true},
        {std::string("RIFX\0\0\0\0WEBP", 12), ".webp", false},
        {svgHead, ".svg", true},
        {"x<svg/>", ".svg", false},
        {"   ", ".svg", false},
        {"<" + std::string(4092, ' ') + "<svg", ".svg", false},
        {"<" + std::string(4091, ' ') + "<svg", ".svg", true},
        {Png(), ".bmp", false},
    };
    // The message gives extension and length instead of the sample, whose bytes are often not
    // printable.
    for (const Case& c : cases)
        EXPECT_EQ(LayoutImageContentMatchesExtension(AsBytes(c.bytes), c.extension), c.matches)
            << c.extension << " " << c.bytes.size() << " bytes";
}

// A file name is usable if it is a plain name, has an image extension and its stem is exactly the
// image id. Cases where id and stem agree and the answer is still false test the other rules.
TEST(LayoutImageFileNames, MustBePlainNamesOfTheirImage) {
    struct Case {
        std::string fileName;
        std::string imageId;
        bool usable;
    };
    // Device names are caught in any letter case, as with "Lpt3", but as whole stems: "console"
    // merely begins with "con". Only the last dot separates the extension, so "knob.tar.png"
    // belongs to the id "knob.tar". Letters outside ASCII are allowed, control bytes are not.
    const std::vector<Case> cases = {
        {"knob_1.png", "knob_1", true},   {"knob_1.png", "knob_2", false},  {"nul.png", "nul", false},
        {"Lpt3.png", "Lpt3", false},      {"console.png", "console", true}, {"a/b.png", "b", false},
        {"a\\b.png", "a\\b", false},      {"c:b.png", "c:b", false},        {"knob_1.bmp", "knob_1", false},
        {".png", "", false},              {"knob.tar.png", "knob.tar", true}, {"kn\x01ob.png", "kn\x01ob", false},
        {"\xC3\xA9t\xC3\xA9.svg", "\xC3\xA9t\xC3\xA9", true}, {"...png", "..", false}, {"knob.png", "", false},
        // Dots inside a name are an ordinary name: the browse import keeps them in the id.
        {"Knob..v2_1.png", "Knob..v2_1", true},
    };
    // The plain-name rule is checked by itself as well, with names that have no extension: empty
    // text, the two dot folders, and names with a separator or a colon.
    for (const Case& c : cases) EXPECT_EQ(IsUsableLayoutImageFileName(c.fileName, c.imageId), c.usable) << c.fileName;
    for (const char* name : {"", ".", "..", "a/b", "/abs", "a:b"}) EXPECT_FALSE(IsPlainFileName(name)) << name;
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
