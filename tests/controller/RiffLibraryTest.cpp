/*
 * Checks how riffs and their takes move between the page, the controller's memory, the JSON store
 * and the library folder on disk. Most tests send a request with Page, then compare the replies
 * with the stored document and with the files written. The fixture's controller is the shared
 * state: an import or a load for edit fills its captured take, and a successful save empties it.
 * Writing to the store directly does not change the controller's memory, so tests that seed a
 * library follow up with a request, a reload or a restart before they rely on it.
 */
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "controller/presets/ArchiveFileNames.h"
#include "controller/riffs/RiffLibrary.h"
#include "tests/controller/RiffTestSupport.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

namespace fs = std::filesystem;
using nlohmann::json;

// Used with regex_match, so the whole text has to fit: whole seconds, a trailing Z and no fraction
// or numeric offset.
const std::regex kTimestamp("\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}Z");
// The part after the prefix is a version 4 UUID in lower case: the fixed 4 is the version digit
// and one of 8, 9, a or b is the variant digit.
const std::regex kRiffId("riff-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// Resolving works on the text of the path alone, as none of these folders has to exist. A relative
// path is joined to the folder and normalised, while an absolute path, an empty path or one with a
// parent reference comes back as it was given.
TEST(RiffTakePaths, ResolveMakesPlainRelativePathsFull) {
    const fs::path folder = "/lib";
    const struct {
        const char* path;
        const char* resolved;
    } cases[] = {
        {"takes/riff-a/x_take-b.wav", "/lib/takes/riff-a/x_take-b.wav"},
        {"./takes//a.wav", "/lib/takes/a.wav"},
        {"takes/sub/../a.wav", "takes/sub/../a.wav"}, // a parent reference stays as stored
        {"../outside/y.wav", "../outside/y.wav"},
        {"/elsewhere/z.wav", "/elsewhere/z.wav"},
        {"", ""},
    };
    // Both sides are compared as fs::path, element by element, so repeated separators count as
    // one, but a leftover "." element would make them differ.
    for (const auto& k : cases) EXPECT_EQ(ResolveRiffTakePath(k.path, folder), fs::path(k.resolved)) << k.path;
}

// The opposite direction of the resolve test. It needs real folders and a real symbolic link,
// because whether a path lies inside the folder is decided after links are resolved, not by
// comparing prefixes.
TEST(RiffTakePaths, RelativizeKeepsOnlyPathsInsideTheFolder) {
    TempFolder temp;
    const fs::path folder = temp.path() / "lib";
    // Only "takes" is created. The "not-yet" case thus shows that a path whose last parts do not
    // exist can still be made relative.
    fs::create_directories(folder / "takes");
    fs::create_directory_symlink(folder, temp.path() / "link");
    const struct {
        fs::path path;
        fs::path expected;
    } cases[] = {
        {folder / "takes" / "a.wav", "takes/a.wav"},
        {folder / "takes" / "not-yet" / "b.wav", "takes/not-yet/b.wav"},
        {temp.path() / "link" / "takes" / "a.wav", "takes/a.wav"}, // the link resolves into the folder
        {folder / ".." / "other" / "a.wav", folder / ".." / "other" / "a.wav"},
        {temp.path() / "other" / "a.wav", temp.path() / "other" / "a.wav"},
        {"takes/a.wav", "takes/a.wav"}, // relative: the working folder, not the library's
        {"", ""},
    };
    for (const auto& k : cases) EXPECT_EQ(RelativizeRiffTakePath(k.path, folder), k.expected) << k.path;
    // On POSIX a backslash is an ordinary file name character and the whole text is one path
    // element, so the separators have to be replaced in the text itself to get this result.
    EXPECT_EQ(RiffPathText(fs::path("D:\\Riffs\\a.wav")), "D:/Riffs/a.wav");
}

// Gives the tests three views of one library: the replies to the page, the document in the store
// and the folder on disk. Comparing them matters because replies carry full take paths while the
// store keeps paths inside the folder relative.
class RiffLibraryRequests : public RiffFixture {
protected:
    // The default folder. It does not follow setRiffLibraryPath, so a test that changes the folder
    // builds its expected paths from its own variable.
    fs::path Folder() const { return c->DataRoot() / "riff-library"; }
    // Reads the store, not the controller's memory, and gives a null value when no library has
    // been stored.
    json Stored() { return c->GetJsonStore().GetJson("document", "riff-library").value_or(json()); }
    // Goes around the controller, much as another instance would: memory still holds the old
    // library until something makes the controller load again.
    void Seed(const json& library) { ASSERT_TRUE(c->GetJsonStore().PutJson("document", "riff-library", library)); }
    // Expects exactly one library state among the replies, so a request that sends it twice fails
    // here too. Without one the result is null.
    json State(const std::vector<json>& replies) {
        const std::vector<json> states = Only(replies, "riffLibraryState");
        EXPECT_EQ(states.size(), 1u) << json(replies).dump();
        return states.empty() ? json() : states.back();
    }
    // Also called just for its effect: after Seed this request brings the stored riffs into
    // memory.
    json Library() { return State(Page({{"type", "getRiffLibrary"}}))["library"]; }
    // Imports a 16-bit stereo take and saves it; returns "riffSaved".
    json SaveTake(json members, const std::vector<std::vector<std::int16_t>>& frames = {{0, 100, -100}, {5, -5, 300}}) {
        // A save works on the captured take, so one has to be imported first. The outer vector
        // holds channels and the inner ones samples: the default is two channels of three frames.
        const std::vector<json> imported =
            Only(Page({{"type", "importRiffWav"}, {"data", Base64Of(Pcm16Wav(frames, 48000))}}), "riffCaptureStopped");
        EXPECT_EQ(imported.size(), 1u);
        // Set after the caller's members, so they can't change which request is sent.
        members["type"] = "saveRiffTake";
        const std::vector<json> replies = Page(members);
        const std::vector<json> saved = Only(replies, "riffSaved");
        EXPECT_EQ(saved.size(), 1u) << json(replies).dump();
        return saved.empty() ? json() : saved.front();
    }
    // Returns a reference into the given library, so that library has to outlive it; callers that
    // pass a temporary copy the result or use it within the same expression. Entries that are not
    // objects are passed over first, because value() throws on them.
    static const json& RiffOf(const json& library, const std::string& id) {
        for (const json& riff : library["riffs"])
            if (riff.is_object() && riff.value("id", "") == id) return riff;
        // Static, so that a reference to it stays valid after the return when no riff matches.
        static const json none;
        return none;
    }
};

// Asking for the state is enough to have the default folder on disk, and a library nobody has
// saved yet still shows a path and an empty riff array instead of missing members.
TEST_F(RiffLibraryRequests, FirstStateShowsAnEmptyLibraryInTheDefaultFolder) {
    const json state = State(Page({{"type", "getRiffLibrary"}}));
    EXPECT_EQ(state["library"], (json{{"path", RiffPathText(Folder())}, {"riffs", json::array()}}));
    EXPECT_TRUE(fs::is_directory(Folder()));
    // With no captured take the settings show their defaults and the measured values are zero.
    // Numbers in json compare by value across integer and floating types, so 120 also matches
    // 120.0.
    EXPECT_EQ(state["capture"], (json{{"active", false},
                                      {"complete", false},
                                      {"takeId", ""},
                                      {"bars", 1},
                                      {"tempoBpm", 120},
                                      {"timeSigNum", 4},
                                      {"timeSigDen", 4},
                                      {"capturedSamples", 0},
                                      {"sampleRate", 0},
                                      {"hasAudio", false},
                                      {"waveformPeaks", json::array()}}));
}

// Follows take paths through a load, a save and a change of folder. The store keeps what lies
// inside the folder relative, which lets the whole library follow its folder setting.
TEST_F(RiffLibraryRequests, StoredPathsResolveAgainstTheCurrentFolder) {
    fs::create_directories(Folder() / "takes" / "riff-a");
    std::ofstream(Folder() / "takes" / "riff-a" / "x_take-b.wav") << "x";
    std::ofstream(Folder() / "takes" / "riff-a" / "inside.wav") << "y";
    const std::string insideAbsolute = RiffPathText(Folder() / "takes" / "riff-a" / "inside.wav");
    // The seed mixes usable takes with values of the wrong type and an unknown member. They have
    // to come through a load unharmed, since the next save writes the library back and would
    // otherwise lose them.
    Seed({{"path", "/old/folder"},
          {"extra", {{"kept", true}}},
          {"riffs",
           {{{"id", "r1"},
             {"takes",
              {{{"id", "t1"}, {"filePath", "takes/riff-a/x_take-b.wav"}},
               {{"id", "t2"}, {"filePath", "takes/riff-a/missing.wav"}},
               {{"id", "t3"}, {"filePath", "/nowhere/abs.wav"}},
               {{"id", "t4"}, {"filePath", "../outside/y.wav"}},
               {{"id", "t5"}, {"filePath", 5}},
               {{"id", "t6"}, {"filePath", insideAbsolute}},
               "junk"}}},
            "not a riff"}}});
    json library = Library();
    // The folder in use wins over the "/old/folder" that the document was stored with.
    EXPECT_EQ(library["path"], RiffPathText(Folder()));
    EXPECT_EQ(library["extra"], (json{{"kept", true}}));
    EXPECT_EQ(library["riffs"][1], "not a riff");
    const json& takes = library["riffs"][0]["takes"];
    EXPECT_EQ(takes[0]["filePath"], RiffPathText(Folder() / "takes/riff-a/x_take-b.wav"));
    EXPECT_EQ(takes[1]["filePath"], RiffPathText(Folder() / "takes/riff-a/missing.wav")) << "missing, still made full";
    EXPECT_EQ(takes[2]["filePath"], "/nowhere/abs.wav");
    EXPECT_EQ(takes[3]["filePath"], "../outside/y.wav");
    EXPECT_EQ(takes[4]["filePath"], 5);
    // Already a full path, so the load leaves it alone; only the save further down turns it into a
    // relative one.
    EXPECT_EQ(takes[5]["filePath"], insideAbsolute);
    EXPECT_EQ(takes[6], "junk");

    // Any save stores a take inside the folder relative to it, the others as they are.
    Page({{"type", "setRiffFavorite"}, {"riffId", "r1"}, {"favorite", true}});
    // Kept in a variable of its own because the reference on the next line points into it.
    const json storedLibrary = Stored();
    const json& stored = storedLibrary.at("riffs").at(0).at("takes");
    EXPECT_EQ(stored[0]["filePath"], "takes/riff-a/x_take-b.wav");
    EXPECT_EQ(stored[1]["filePath"], "takes/riff-a/missing.wav");
    EXPECT_EQ(stored[2]["filePath"], "/nowhere/abs.wav");
    EXPECT_EQ(stored[3]["filePath"], "../outside/y.wav");
    // Stored as a full path before, relative now: a save converts takes inside the folder,
    // whichever form they were loaded in.
    EXPECT_EQ(stored[5]["filePath"], "takes/riff-a/inside.wav");

    // A new folder: the same relative takes now lie in it, although no file moved.
    const fs::path moved = Root() / "moved library";
    const json state = State(Page({{"type", "setRiffLibraryPath"}, {"path", RiffPathText(moved)}}));
    EXPECT_TRUE(fs::is_directory(moved));
    // The new folder has to show up in three places: the application setting, the reply to the
    // page and the stored document.
    EXPECT_EQ(c->AppSettings()["riffLibrary.path"], RiffPathText(moved));
    EXPECT_EQ(state["library"]["path"], RiffPathText(moved));
    EXPECT_EQ(state["library"]["riffs"][0]["takes"][0]["filePath"], RiffPathText(moved / "takes/riff-a/x_take-b.wav"));
    EXPECT_EQ(Stored()["path"], RiffPathText(moved));
    EXPECT_TRUE(fs::exists(Folder() / "takes" / "riff-a" / "x_take-b.wav"));
}

// Follows one save from the imported bytes to the reply, the file, the stored document and the
// cleared capture.
TEST_F(RiffLibraryRequests, SaveWritesTheTakeAsWavAndAppendsANewRiff) {
    const std::vector<std::vector<std::int16_t>> frames = {{0, 100, -100, 1000, -12345, 16000}, {5, -5, 300, -300, 7, 8}};
    // The import already gives the take its id. The save keeps that id and uses it in the file
    // name.
    const std::string takeId = Only(Page({{"type", "importRiffWav"}, {"data", Base64Of(Pcm16Wav(frames, 48000))}}),
                                    "riffCaptureStopped")
                                   .at(0)["takeId"];
    const std::vector<json> replies = Page({{"type", "saveRiffTake"},
                                            {"title", "Blues Lick 2.0"},
                                            {"categories", {"rock"}},
                                            {"tags", {"slow"}},
                                            {"notes", "from the bridge"},
                                            {"favorite", true}});
    // The order counts: the page hears which riff and take were saved before the new library state
    // arrives.
    EXPECT_EQ(Types(replies), (std::vector<std::string>{"riffSaved", "riffLibraryState"}));
    const json& saved = replies.at(0);
    const std::string riffId = saved["riffId"];
    EXPECT_TRUE(std::regex_match(riffId, kRiffId)) << riffId;
    EXPECT_EQ(saved["takeId"], takeId);
    // The title is cleaned for the file name: "Blues Lick 2.0" becomes "Blues_Lick_2.0", with
    // spaces turned into underscores and the dot kept, and the take id follows. The riff itself
    // keeps the title as typed.
    const fs::path file = Folder() / "takes" / riffId / ("Blues_Lick_2.0_" + takeId + ".wav");
    EXPECT_EQ(saved["path"], RiffPathText(file));

    // 16-bit stereo, interleaved, the samples as they came in.
    std::string expected = Pcm16Wav(frames, 48000);
    const ByteBuffer written = ReadFileToString(file);
    // Compares the whole file, header included. The captured take holds float samples, so values
    // such as -12345 have to survive the way to float and back without a rounding error.
    EXPECT_EQ(std::string(written.begin(), written.end()), expected);

    const json& riff = saved["library"]["riffs"].at(0);
    EXPECT_EQ(riff["id"], riffId);
    EXPECT_EQ(riff["title"], "Blues Lick 2.0");
    EXPECT_EQ(riff["categories"], json({"rock"}));
    EXPECT_EQ(riff["tags"], json({"slow"}));
    EXPECT_EQ(riff["notes"], "from the bridge");
    EXPECT_EQ(riff["favorite"], true);
    EXPECT_EQ(riff["used"], false);
    EXPECT_EQ(riff["preferredTakeId"], takeId);
    EXPECT_TRUE(std::regex_match(riff["createdAt"].get<std::string>(), kTimestamp));
    EXPECT_TRUE(std::regex_match(riff["updatedAt"].get<std::string>(), kTimestamp));
    const json& take = riff["takes"].at(0);
    EXPECT_EQ(take["id"], takeId);
    EXPECT_EQ(take["filePath"], RiffPathText(file));
    // Six frames at 48000 per second last 0.000125 seconds; the length counts frames, not the
    // twelve samples of both channels.
    EXPECT_DOUBLE_EQ(take["durationSec"].get<double>(), 6.0 / 48000.0);
    EXPECT_EQ(take["bars"], 1);
    EXPECT_EQ(take["tempoBpm"], 120.0);
    EXPECT_EQ(take["timeSigNum"], 4);
    EXPECT_EQ(take["timeSigDen"], 4);
    // The request named no metronome or pattern settings, so these come from the captured take.
    // Pattern members without a value are left out of the take, not stored empty.
    EXPECT_EQ(take["metronomeClickEnabled"], true);
    EXPECT_EQ(take["patternType"], "click");
    EXPECT_FALSE(take.contains("patternId"));
    EXPECT_FALSE(take.contains("beatPattern"));
    EXPECT_EQ(take["sampleRate"], 48000.0);
    EXPECT_EQ(take["bitsPerSample"], 16);
    EXPECT_TRUE(std::regex_match(take["createdAt"].get<std::string>(), kTimestamp));
    EXPECT_EQ(State(replies)["library"], saved["library"]);

    const json stored = Stored();
    // The same take as in the reply, but relative to the library folder.
    EXPECT_EQ(stored["riffs"][0]["takes"][0]["filePath"], "takes/" + riffId + "/Blues_Lick_2.0_" + takeId + ".wav");

    EXPECT_EQ(Take(), nullptr) << "a saved take is no longer the captured take";
    // A second save has nothing to work on, so one recording can't be added twice by repeating the
    // request.
    EXPECT_EQ(Errors(Page({{"type", "saveRiffTake"}}), "Riff Library"), std::vector<std::string>{"No completed take to save"});
}

// Each case saves a fresh import and checks which request members reach the riff, the take and the
// file name. Title and file stem are listed apart because they fall back differently: an empty
// title stays empty in the riff but gives the stem "New_Riff", and "!!!" stays as the title but
// cleans down to nothing usable and gives "resource".
TEST_F(RiffLibraryRequests, SaveTakesTheRequestsChangesAndNames) {
    struct Case {
        const char* name;
        json members;
        std::string title, stem;
        json take; // members of the saved take
    } cases[] = {
        {"no title", json::object(), "New Riff", "New_Riff", json::object()},
        {"empty title", {{"title", ""}}, "", "New_Riff", json::object()},
        {"punctuation only", {{"title", "!!!"}}, "!!!", "resource", json::object()},
        {"limits", {{"tempoBpm", 400}, {"bars", 0}, {"timeSigNum", 0}, {"timeSigDen", -3}}, "New Riff", "New_Riff",
         {{"tempoBpm", 300.0}, {"bars", 1}, {"timeSigNum", 1}, {"timeSigDen", 1}}},
        {"overrides", {{"patternType", "kit2"}, {"patternId", "p9"}, {"presetId", "pre"}, {"metronomeClickEnabled", false}},
         "New Riff", "New_Riff",
         {{"patternType", "kit2"}, {"patternId", "p9"}, {"presetId", "pre"}, {"metronomeClickEnabled", false}}},
        {"text members of another type are ignored", {{"patternType", 5}, {"notes", 1}, {"tags", "x"}}, "New Riff",
         "New_Riff", {{"patternType", "click"}}},
    };
    // The limits case shows clamping instead of refusal: a tempo of 400 is saved as 300, and bars
    // of 0 and time signature parts of 0 and -3 are all saved as 1.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const json saved = SaveTake(k.members);
        const std::string riffId = saved["riffId"];
        // The cases share one library and it grows with each save, so the riff is looked up by id
        // and not by position.
        const json& riff = RiffOf(saved["library"], riffId);
        EXPECT_EQ(riff["title"], k.title);
        // Holds for the last case too, where notes is a number and tags a text: the wrong types
        // are dropped and the defaults stay.
        EXPECT_EQ(riff["notes"], "");
        EXPECT_EQ(riff["tags"], json::array());
        const json& take = riff["takes"].at(0);
        EXPECT_EQ(take["filePath"], RiffPathText(Folder() / "takes" / riffId / (k.stem + "_" + saved["takeId"].get<std::string>() + ".wav")));
        for (const auto& [key, value] : k.take.items()) EXPECT_EQ(take[key], value) << key;
    }

    // A riff id no riff has makes a riff of exactly that id; its folder is the id cleaned.
    const json mine = SaveTake({{"riffId", "my riff"}, {"title", "Named"}});
    EXPECT_EQ(mine["riffId"], "my riff");
    EXPECT_TRUE(fs::exists(Folder() / "takes" / "my_riff" / ("Named_" + mine["takeId"].get<std::string>() + ".wav")));
    // The same riff again without a title: the take is appended and the title is the default.
    const json again = SaveTake({{"riffId", "my riff"}});
    const json& riff = RiffOf(again["library"], "my riff");
    ASSERT_EQ(riff["takes"].size(), 2u);
    EXPECT_EQ(riff["takes"][1]["id"], again["takeId"]);
    EXPECT_EQ(riff["title"], "New Riff");
    // The newest take becomes the preferred one, also when the riff already had takes.
    EXPECT_EQ(riff["preferredTakeId"], again["takeId"]);
    EXPECT_EQ(riff["favorite"], false);
}

// A failed write must not cost the user the recording: the captured take stays held and no riff is
// added that would point to a file that isn't there.
TEST_F(RiffLibraryRequests, SaveThatCannotWriteKeepsTheTake) {
    const fs::path blocked = Root() / "blocked";
    Page({{"type", "setRiffLibraryPath"}, {"path", RiffPathText(blocked)}});
    // A regular file named "takes" stops the folders below it from being created. Setting the path
    // has made the library folder already, so only the save fails.
    std::ofstream(blocked / "takes") << "a file where the folder should be";
    Page({{"type", "importRiffWav"}, {"data", Base64Of(Pcm16Wav({{1, 2, 3}}, 48000))}});
    const auto held = Take();
    EXPECT_EQ(Errors(Page({{"type", "saveRiffTake"}}), "Riff Library"), std::vector<std::string>{"Failed to write WAV file"});
    EXPECT_EQ(Take(), held);
    EXPECT_EQ(Library()["riffs"], json::array());
}

// A stored take whose existence cannot be tested (a folder that is a symbolic link to
// itself, which fails for root too) makes the start-up load fail. Until the store can be
// read again no request may write the library: memory holds none of the stored riffs.
TEST_F(RiffLibraryRequests, AnUnreadableLibraryIsNeverOverwritten) {
    // One riff with a good file and one whose file can't be tested. The good one shows that a
    // single failing take blocks the whole load, and that its data survives.
    fs::create_directories(Folder() / "takes" / "kept");
    std::ofstream(Folder() / "takes" / "kept" / "a.wav", std::ios::binary) << Pcm16Wav({{1, 2}}, 48000);
    // The link's target is relative to the link's own folder, so it points to itself. Looking up
    // anything below it ends in an error and not in a plain "not found".
    fs::create_directory_symlink("loop", Folder() / "loop");
    const std::string unreadable = RiffPathText(Folder() / "loop" / "take.wav");
    Seed({{"riffs",
           {{{"id", "kept"}, {"title", "Kept"}, {"takes", {{{"id", "t1"}, {"filePath", "takes/kept/a.wav"}}}}},
            {{"id", "looped"}, {"title", "Looped"}, {"takes", {{{"id", "t2"}, {"filePath", unreadable}}}}}}}});
    const json seeded = Stored();
    ClearSessionLog();
    // A restart makes the controller load the seeded store from scratch. The log is cleared
    // beforehand so that the one line found belongs to this start.
    StartController({.emptyMixer = true});
    ASSERT_EQ(LogLinesContaining("Riff library could not be loaded").size(), 1u) << "the start-up load must fail";

    // Gives the save something to lose: the same take has to be held after the refusals.
    ImportTake({DistinctSignal(64)});
    const auto held = Take();
    const fs::path otherFolder = Root() / "other library";
    // The requests that would write the library, one of each kind. Had any of them saved the empty
    // library in memory, the stored riffs would be gone.
    const json requests[] = {
        {{"type", "saveRiffTake"}, {"title", "Fresh"}},
        {{"type", "deleteRiff"}, {"riffId", "kept"}},
        {{"type", "setRiffFavorite"}, {"riffId", "kept"}, {"favorite", true}},
        {{"type", "markRiffUsed"}, {"riffId", "kept"}, {"used", true}},
        {{"type", "setRiffLibraryPath"}, {"path", RiffPathText(otherFolder)}},
    };
    for (const json& request : requests) {
        SCOPED_TRACE(request.dump());
        const std::vector<json> replies = Page(request);
        // The error is the only reply. No library state goes out, so the page isn't shown an empty
        // library as if it were the real one.
        ASSERT_EQ(replies.size(), 1u) << json(replies).dump();
        EXPECT_EQ(replies[0]["type"], "error");
        EXPECT_EQ(replies[0]["message"], "Riff Library");
        const std::string detail = replies[0].value("detail", "");
        // rfind with position 0 only matches at the start, so this tests the prefix. The rest of
        // the detail is the file system's error text, which names the failing "exists" call.
        EXPECT_EQ(detail.rfind("The riff library could not be read: ", 0), 0u) << detail;
        EXPECT_NE(detail.find("exists"), std::string::npos) << detail;
        // Compared after each request, so a failure names the request that changed the store.
        EXPECT_EQ(Stored(), seeded);
    }
    EXPECT_EQ(Take(), held) << "a refused save keeps the captured take";
    std::vector<std::string> takeFolders;
    // A save creates a folder for its riff under "takes", so a second entry here would mean that
    // it wrote the file before it checked the library.
    for (const fs::directory_entry& entry : fs::directory_iterator(Folder() / "takes"))
        takeFolders.push_back(entry.path().filename().string());
    EXPECT_EQ(takeFolders, std::vector<std::string>{"kept"}) << "no take file was written";
    EXPECT_FALSE(fs::exists(otherFolder / "takes"));

    // Readable again: the next save loads the stored riffs first and keeps them.
    fs::remove(Folder() / "loop");
    // With the link gone the take's file is merely missing, which a load accepts. No restart is
    // needed, since the save itself tries the load again, and the take held since before the
    // refusals is the one it saves.
    const std::vector<json> saved = Only(Page({{"type", "saveRiffTake"}, {"title", "Fresh"}}), "riffSaved");
    ASSERT_EQ(saved.size(), 1u);
    const json library = Stored();
    ASSERT_EQ(library["riffs"].size(), 3u) << library.dump();
    // The whole riff is equal, its relative take path included.
    EXPECT_EQ(library["riffs"][0], seeded["riffs"][0]);
    EXPECT_EQ(library["riffs"][1]["id"], "looped");
    // This full path is stored as it was: its file still doesn't exist, unlike the existing file
    // in StoredPathsResolveAgainstTheCurrentFolder, whose full path became relative.
    EXPECT_EQ(library["riffs"][1]["takes"][0]["filePath"], unreadable);
    EXPECT_EQ(library["riffs"][2]["id"], saved[0]["riffId"]);
}

// Loading for edit works like a finished capture: the reply has the same type, and "source" and
// "originalTakeId" tell the page where it came from.
TEST_F(RiffLibraryRequests, LoadForEditMakesASavedTakeTheCapturedTakeAgain) {
    const json saved = SaveTake({{"title", "Lick"}, {"tempoBpm", 100}, {"bars", 3}, {"patternId", "g1"}},
                                {{0, 100, -100, 1000}, {5, -5, 300, -300}});
    const std::string savedTake = saved["takeId"];
    const std::vector<json> replies = Page({{"type", "loadRiffTakeForEdit"}, {"takeId", savedTake}});
    ASSERT_EQ(replies.size(), 1u) << "no library state follows";
    const json& loaded = replies[0];
    EXPECT_EQ(loaded["type"], "riffCaptureStopped");
    EXPECT_EQ(loaded["source"], "editLoad");
    EXPECT_EQ(loaded["originalTakeId"], savedTake);
    // The fresh id is what lets a later save write a file of its own and leave the original take
    // untouched.
    EXPECT_NE(loaded["takeId"], savedTake);
    EXPECT_EQ(loaded["capturedSamples"], 4);
    EXPECT_EQ(loaded["sampleRate"], 48000.0);
    EXPECT_EQ(loaded["hasAudio"], true);
    // The settings come from the stored take, which the save above gave 3 bars and a tempo of 100.
    EXPECT_EQ(loaded["bars"], 3);
    EXPECT_EQ(loaded["tempoBpm"], 100.0);
    EXPECT_EQ(loaded["timeSigNum"], 4);
    EXPECT_EQ(loaded["metronomeClickEnabled"], true);
    EXPECT_EQ(loaded["patternType"], "click");
    EXPECT_EQ(loaded["patternId"], "g1");
    const auto take = Take();
    ASSERT_TRUE(take && take->complete);
    EXPECT_EQ(take->takeId, loaded["takeId"]);
    // Samples are scaled by 1/32768. Dividing by a power of two is exact for these values, so
    // comparing floats for equality is sound here.
    EXPECT_EQ(take->left, (std::vector<float>{0.0f, 100 / 32768.0f, -100 / 32768.0f, 1000 / 32768.0f}));
    EXPECT_EQ(take->right[2], 300 / 32768.0f);
    EXPECT_EQ(take->bitsPerSample, 16);
    EXPECT_EQ(take->settings.countInBars, 0);

    // Saving it again adds a new take beside the loaded one.
    const std::vector<json> saves = Only(Page({{"type", "saveRiffTake"}, {"riffId", saved["riffId"]}, {"title", "Lick"}}), "riffSaved");
    ASSERT_EQ(saves.size(), 1u);
    const json& riff = RiffOf(saves[0]["library"], saved["riffId"]);
    ASSERT_EQ(riff["takes"].size(), 2u);
    EXPECT_EQ(riff["takes"][0]["id"], savedTake);
    EXPECT_EQ(riff["takes"][1]["id"], loaded["takeId"]);
    // The save request named no tempo; the value of 100 came along with the loaded take.
    EXPECT_EQ(riff["takes"][1]["tempoBpm"], 100.0);
}

// A take with nothing but an id and a path still loads: the audio facts come from the file and the
// settings from defaults.
TEST_F(RiffLibraryRequests, LoadForEditOfAMonoFileWithoutSettingsUsesTheDefaults) {
    fs::create_directories(Folder());
    const fs::path file = Folder() / "mono.wav";
    std::ofstream(file, std::ios::binary) << Pcm16Wav({{10, 20, 30}}, 44100);
    Seed({{"riffs", {{{"id", "r"}, {"takes", {{{"id", "t"}, {"filePath", "mono.wav"}}}}}}}});
    // Loads the seeded library into memory so that the request can find the take by its id.
    Library();
    const json loaded = Page({{"type", "loadRiffTakeForEdit"}, {"takeId", "t"}}).at(0);
    EXPECT_EQ(loaded["hasAudio"], true);
    EXPECT_EQ(loaded["sampleRate"], 44100.0);
    EXPECT_EQ(loaded["tempoBpm"], 120.0) << "the metronome's tempo";
    EXPECT_EQ(loaded["bars"], 1);
    EXPECT_EQ(loaded["timeSigDen"], 4);
    EXPECT_FALSE(loaded.contains("patternId"));
    // The single channel fills both sides, as a captured take has a left and a right one.
    EXPECT_EQ(Take()->right, Take()->left);
    EXPECT_EQ(Take()->left[2], 30 / 32768.0f);
}

// The files are read and checked before the captured take is replaced, so a refusal at any stage
// leaves the held take in place.
TEST_F(RiffLibraryRequests, LoadForEditRefusalsKeepTheHeldTake) {
    fs::create_directories(Folder() / "folder.wav");
    std::ofstream(Folder() / "empty.wav");
    std::ofstream(Folder() / "garbage.wav") << "this is not a wave file, only some text of some length";
    std::ofstream(Folder() / "sound.aiff", std::ios::binary) << DecayAiff(0.1, 0.01);
    std::ofstream(Folder() / "good.wav", std::ios::binary) << Pcm16Wav({{1, 2}}, 48000);
    // One take for each way to fail. An empty path counts as a missing file and does not resolve
    // to the library folder itself, and the AIFF file holds real sound but is refused because only
    // WAV is decoded here.
    Seed({{"riffs",
           {{{"id", "r"},
             {"takes",
              {{{"id", "gone"}, {"filePath", "deleted.wav"}},
               {{"id", "no-path"}, {"filePath", ""}},
               {{"id", "dir"}, {"filePath", "folder.wav"}},
               {{"id", "empty"}, {"filePath", "empty.wav"}},
               {{"id", "garbage"}, {"filePath", "garbage.wav"}},
               {{"id", "aiff"}, {"filePath", "sound.aiff"}},
               {{"id", "typed"}, {"filePath", "good.wav"}, {"tempoBpm", "fast"}}}}}}}});
    Library();
    ImportTake({DistinctSignal(50)});
    const auto held = Take();
    const struct {
        json request;
        std::string detail;
    } cases[] = {
        {json::object(), "Missing takeId for edit"},
        {{{"takeId", "nope"}}, "Take not found"},
        {{{"takeId", "gone"}}, "Take WAV file is missing"},
        {{{"takeId", "no-path"}}, "Take WAV file is missing"},
        {{{"takeId", "dir"}}, "Unable to open take WAV file"},
        {{{"takeId", "empty"}}, "Take WAV file is empty"},
        {{{"takeId", "garbage"}}, "Unable to decode take WAV file"},
        {{{"takeId", "aiff"}}, "Unable to decode take WAV file"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.detail);
        json request = k.request;
        request["type"] = "loadRiffTakeForEdit";
        // Compares the full reply list, so a library state or a second error sent along would fail
        // as well.
        EXPECT_EQ(Page(request), (std::vector<json>{{{"type", "error"}, {"message", "Riff Library"}, {"detail", k.detail}}}));
        EXPECT_EQ(Take(), held);
    }
    ClearSessionLog();
    // The file of this take is good, but its stored tempo is a text. That ends the request without
    // a reply and with a log line, and the held take shows that nothing was replaced before the
    // settings were read.
    EXPECT_TRUE(Page({{"type", "loadRiffTakeForEdit"}, {"takeId", "typed"}}).empty());
    EXPECT_EQ(LogLinesContaining("Dropped UI message type=loadRiffTakeForEdit:").size(), 1u);
    EXPECT_EQ(Take(), held);
}

// Two riffs are saved so that the test can tell deleting one from clearing the library.
TEST_F(RiffLibraryRequests, DeleteRemovesTheRiffItsFilesAndItsFolder) {
    const json first = SaveTake({{"title", "First"}});
    const json second = SaveTake({{"title", "Second"}});
    const fs::path firstFolder = Folder() / "takes" / first["riffId"].get<std::string>();
    // A file the library didn't write, to show that the whole folder goes and not just the takes
    // listed in the riff.
    std::ofstream(firstFolder / "notes.txt") << "left there by the user";
    ASSERT_TRUE(fs::exists(first["path"].get<std::string>()));

    const json state = State(Page({{"type", "deleteRiff"}, {"riffId", first["riffId"]}}));
    EXPECT_FALSE(fs::exists(first["path"].get<std::string>()));
    EXPECT_FALSE(fs::exists(firstFolder));
    EXPECT_TRUE(fs::exists(second["path"].get<std::string>()));
    ASSERT_EQ(state["library"]["riffs"].size(), 1u);
    EXPECT_EQ(state["library"]["riffs"][0]["id"], second["riffId"]);
    EXPECT_EQ(Stored()["riffs"].size(), 1u);

    // An unknown id removes nothing but still answers with the state, whereas a request without an
    // id gets no answer at all.
    EXPECT_EQ(State(Page({{"type", "deleteRiff"}, {"riffId", "riff-unknown"}}))["library"]["riffs"].size(), 1u);
    EXPECT_TRUE(Page({{"type", "deleteRiff"}}).empty());
}

// Marks change one riff in memory and in the store. "usedSongTitle" and "usedAt" exist only while
// the riff is marked as used.
TEST_F(RiffLibraryRequests, FavoriteAndUsedMarks) {
    const std::string riffId = SaveTake({{"title", "Mark me"}})["riffId"];
    // Copied into a value, because the library it comes from is a temporary that ends with this
    // statement.
    json riff = RiffOf(State(Page({{"type", "setRiffFavorite"}, {"riffId", riffId}, {"favorite", true}}))["library"], riffId);
    EXPECT_EQ(riff["favorite"], true);
    EXPECT_TRUE(std::regex_match(riff["updatedAt"].get<std::string>(), kTimestamp));

    riff = RiffOf(State(Page({{"type", "markRiffUsed"}, {"riffId", riffId}, {"used", true}}))["library"], riffId);
    EXPECT_EQ(riff["used"], true);
    // Marking without a song title stores an empty text, not a missing member.
    EXPECT_EQ(riff["usedSongTitle"], "");
    EXPECT_TRUE(std::regex_match(riff["usedAt"].get<std::string>(), kTimestamp));
    riff = RiffOf(State(Page({{"type", "markRiffUsed"}, {"riffId", riffId}, {"used", true}, {"songTitle", "Song"}}))["library"],
                  riffId);
    EXPECT_EQ(riff["usedSongTitle"], "Song");
    // Taking the mark back removes the song and the time, so no old song title is left behind.
    riff = RiffOf(State(Page({{"type", "markRiffUsed"}, {"riffId", riffId}, {"used", false}}))["library"], riffId);
    EXPECT_EQ(riff["used"], false);
    EXPECT_FALSE(riff.contains("usedSongTitle"));
    EXPECT_FALSE(riff.contains("usedAt"));
    EXPECT_EQ(RiffOf(Stored(), riffId)["favorite"], true);

    // An unknown riff still saves and sends; no riff id sends nothing.
    EXPECT_EQ(Only(Page({{"type", "setRiffFavorite"}, {"riffId", "riff-unknown"}}), "riffLibraryState").size(), 1u);
    EXPECT_TRUE(Page({{"type", "setRiffFavorite"}, {"favorite", true}}).empty());
    EXPECT_TRUE(Page({{"type", "markRiffUsed"}, {"used", true}}).empty());

    ClearSessionLog();
    // A 0 is not taken for false. A member of the wrong type drops the whole message, which is
    // logged and changes nothing, as the last two checks confirm.
    EXPECT_TRUE(Page({{"type", "setRiffFavorite"}, {"riffId", riffId}, {"favorite", 0}}).empty());
    EXPECT_TRUE(Page({{"type", "markRiffUsed"}, {"riffId", riffId}, {"songTitle", 3}}).empty());
    EXPECT_EQ(LogLinesContaining("Dropped UI message type=setRiffFavorite:").size(), 1u);
    EXPECT_EQ(LogLinesContaining("Dropped UI message type=markRiffUsed:").size(), 1u);
    EXPECT_EQ(RiffOf(Stored(), riffId)["favorite"], true);
    EXPECT_EQ(RiffOf(Stored(), riffId)["used"], false);
}

// The folder is created before the setting is written, so a path that can't be used leaves the
// setting unset.
TEST_F(RiffLibraryRequests, LibraryPathRefusalsKeepTheSetting) {
    EXPECT_EQ(Page({{"type", "setRiffLibraryPath"}}),
              (std::vector<json>{{{"type", "error"}, {"message", "Riff Library"}, {"detail", "Path is required"}}}));
    std::ofstream(Root() / "a-file") << "x";
    // The parent is a regular file, so the folder can't be created; the error detail carries the
    // name of the failing call.
    const std::vector<json> replies = Page({{"type", "setRiffLibraryPath"}, {"path", RiffPathText(Root() / "a-file" / "sub")}});
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0]["message"], "Riff Library");
    EXPECT_NE(replies[0]["detail"].get<std::string>().find("create_directories"), std::string::npos) << replies[0].dump();
    EXPECT_FALSE(c->AppSettings().contains("riffLibrary.path"));

    // A relative folder lies in the working folder; the setting keeps the text.
    const std::string relative = "riff-relative-" + MakeRandomId();
    const json state = State(Page({{"type", "setRiffLibraryPath"}, {"path", relative}}));
    EXPECT_TRUE(fs::is_directory(relative));
    EXPECT_EQ(c->AppSettings()["riffLibrary.path"], relative);
    EXPECT_EQ(state["library"]["path"], relative);
    // The folder lies in the working folder and not below the test's root, so the test removes it
    // itself.
    fs::remove_all(relative);
}

// The lookup goes through the riffs in stored order and returns the take with its riff's title
// added. With the id "dup" in two riffs, the bars value of 1 tells that the first one was found.
TEST_F(RiffLibraryRequests, FindTakeTakesTheFirstMatchWithItsRiffsTitle) {
    Seed({{"riffs",
           {"skip me",
            {{"id", "r1"}, {"title", "First"}, {"takes", {{{"id", "dup"}, {"bars", 1}}}}},
            {{"id", "r2"}, {"title", "Second"}, {"takes", {{{"id", "dup"}, {"bars", 2}}}}},
            {{"id", "r3"}, {"takes", {{{"id", "only"}}}}},
            {{"id", "r4"}, {"takes", "not an array"}}}}});
    Library();
    const std::optional<json> dup = c->Riffs().FindRiffTake("dup");
    ASSERT_TRUE(dup);
    EXPECT_EQ((*dup)["title"], "First");
    EXPECT_EQ((*dup)["bars"], 1);
    // A riff without a title lends its takes the name "Riff".
    EXPECT_EQ(c->Riffs().FindRiffTake("only").value()["title"], "Riff");
    // An id that no take has forces a walk over all entries, including the text entry and the riff
    // whose takes are not an array, and neither may break it.
    EXPECT_FALSE(c->Riffs().FindRiffTake("none"));
}

// Seeding the store stands for a change by another instance. Snapshot shows only what is in
// memory, so the riff appears there after the reload and not before.
TEST_F(RiffLibraryRequests, AnotherInstancesChangeReachesMemoryAndTheState) {
    Seed({{"riffs", {{{"id", "from-elsewhere"}, {"title", "Shared"}}}}});
    EXPECT_EQ(c->Riffs().Snapshot()["riffs"], json::array()) << "not reloaded yet";
    c->ReloadSharedDomains();
    EXPECT_EQ(c->Riffs().Snapshot()["riffs"][0]["id"], "from-elsewhere");
    // Empties the messages sent so far, so that the single state found below is the one from the
    // broadcast.
    host.TakeSent();
    c->BroadcastFullState(true);
    const std::vector<json> states = Only(TakeParsed(host), "state");
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0]["riffLibrary"]["riffs"][0]["title"], "Shared");
    // The library state is also part of the answer to a request for the shared state.
    EXPECT_EQ(Only(Page({{"type", "getSharedSyncState"}}), "riffLibraryState").size(), 1u);
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
