// The folder browser's scanner: listings of one folder off the message thread, sorted,
// capped, marked against the library, followed by the files' details in batches; newer
// requests cancel older ones; the controller's "listResourceFolder" reaches the page
// through posted work only.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "controller/resources/ResourceFolderScanner.h"
#include "storage/FileUtilities.h"
#include "tests/controller/ControllerTestSupport.h"
#include "tests/controller/ResourceTestFiles.h"
#include "tests/storage/StorageTestSupport.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

namespace fs = std::filesystem;
using nlohmann::json;

// Creates the parent folders first, because an output stream does not create them. Binary mode
// keeps the bytes as given, and the temporary stream closes at the end of its statement, so the
// file is complete on return.
void Touch(const fs::path& path, const std::string& bytes = {}) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// 1.25 s of 24-bit stereo silence at 48 kHz.
std::string Wav24Stereo() {
    // A frame is two channels of three bytes, so six bytes; 60000 frames at 48000 per second last
    // 1.25 s and take 360000 bytes.
    const std::uint32_t frames = 60000, bytes = frames * 6;
    std::string s = "RIFF";
    // The RIFF size counts what follows this field: 4 bytes of "WAVE", 24 of the format chunk and
    // 8 of the data chunk's header make 36, plus the samples.
    Put32(s, 36 + bytes);
    s += "WAVEfmt ";
    Put32(s, 16);
    // In order: PCM, channels, sample rate, bytes per second, bytes per frame, bits per sample.
    // The rate and frame fields must agree with the six bytes used above.
    Put16(s, 1), Put16(s, 2), Put32(s, 48000), Put32(s, 48000 * 6), Put16(s, 6), Put16(s, 24);
    s += "data";
    Put32(s, bytes);
    s.append(bytes, '\0');
    return s;
}

// Collects what the scanner sends. The callback runs on the scanner's worker while the test reads,
// so messages is shared between two threads and guarded by the mutex.
class FolderScanner : public ::testing::Test {
protected:
    // Returns a copy made under the lock, so a test can walk through it while the worker goes on
    // adding messages.
    std::vector<json> Messages() {
        std::lock_guard<std::mutex> lock(mutex);
        return messages;
    }
    // Waits until `jobs` listings have ended; then the messages they sent.
    std::vector<json> WaitFor(std::uint64_t jobs) {
        // The count runs from the scanner's creation, so a second request in the same test waits
        // for 2, not 1. A timeout records a failure but still returns the messages that came,
        // which the caller can then print.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (scanner.CompletedJobs() < jobs && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_GE(scanner.CompletedJobs(), jobs);
        return Messages();
    }
    // Keeps the order of arrival, so index 0 is the oldest message of that type.
    static std::vector<json> OfType(const std::vector<json>& all, const std::string& type) {
        std::vector<json> out;
        for (const json& m : all)
            if (m["type"] == type) out.push_back(m);
        return out;
    }

    TempFolder temp;
    std::mutex mutex;
    std::vector<json> messages;
    std::thread::id requester = std::this_thread::get_id();
    // Turns false for good once a message arrives on the thread that built the fixture, which is
    // also the one running the test.
    bool offThread = true;
    // Declared last, so it is destroyed first, while the mutex and the messages its callback uses
    // still exist.
    ResourceFolderScanner scanner{[this](const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex);
        if (std::this_thread::get_id() == requester) offThread = false;
        messages.push_back(json::parse(text));
    }};
};

TEST_F(FolderScanner, ListsSortedFilesOfKnownKindsAndMarksLibraryFiles) {
    const fs::path folder = temp.path() / "Rigs";
    // Mixed letter case tests both the order and the kinds: a plain byte sort would put "B.nam"
    // before "a.wav", and "c.NAM" must still count as a model. The text, JSON and extensionless
    // files must not be listed.
    for (const char* name : {"B.nam", "a.wav", "c.NAM", "notes.txt", "model.json", "README", "d.AIFF"}) Touch(folder / name);
    Touch(folder / "stereo.wav", Wav24Stereo());
    fs::create_directories(folder / "zeta");
    fs::create_directories(folder / "Alpha");
    // The library knows a.wav under other letter case and separators.
    std::string known = (folder / "A.WAV").generic_string();
    // Turns ".../Rigs/A.WAV" into ".../Rigs/./A.WAV", so comparing the path strings as they stand
    // would miss the file.
    known.insert(known.rfind('/'), "/.");

    scanner.Request(folder.string(), {{known, "local:a"}});
    const std::vector<json> all = WaitFor(1);
    ASSERT_EQ(OfType(all, "resourceFolderListing").size(), 1u) << json(all).dump();
    const json listing = OfType(all, "resourceFolderListing")[0];
    std::vector<std::string> names, types;
    for (const json& f : listing["files"]) names.push_back(f["name"]), types.push_back(f["resourceType"]);
    EXPECT_EQ(names, (std::vector<std::string>{"a.wav", "B.nam", "c.NAM", "d.AIFF", "stereo.wav"}));
    EXPECT_EQ(types, (std::vector<std::string>{"ir", "nam", "nam", "ir", "ir"}));
    EXPECT_EQ(listing["dirs"][0]["name"], "Alpha");
    EXPECT_EQ(listing["dirs"][1]["name"], "zeta");
    EXPECT_EQ(listing["files"][0]["alreadyInLibrary"], true);
    EXPECT_EQ(listing["files"][0]["libraryId"], "local:a");
    EXPECT_EQ(listing["files"][1]["alreadyInLibrary"], false);
    EXPECT_FALSE(listing["files"][1].contains("libraryId"));
    EXPECT_EQ(listing["parent"], temp.path().generic_string());
    EXPECT_EQ(listing["name"], "Rigs");
    EXPECT_EQ(listing["truncated"], false);
    // The listing goes out before the files' details are read and announces that they will follow.
    // Five files fit in one batch, hence the single metadata message below.
    EXPECT_EQ(listing["metadataPending"], true);

    const std::vector<json> details = OfType(all, "resourceFolderMetadata");
    ASSERT_EQ(details.size(), 1u);
    json stereo;
    // If no item has this path, stereo stays null and the comparison below fails.
    for (const json& item : details[0]["items"])
        if (item["path"] == (folder / "stereo.wav").generic_string()) stereo = item["metadata"];
    // Details are text, not numbers; 60000 frames / 48000 gives "1.250" with three decimals.
    EXPECT_EQ(stereo, (json{{"sampleRate", "48000"}, {"channels", "2"}, {"bitsPerSample", "24"}, {"durationSec", "1.250"}}));
    EXPECT_TRUE(offThread) << "every message came from the scanner's worker";
}

// A tree of 10,001 files: each folder listing stops at 5000 entries, details follow in
// batches of 40 (the page's progress).
TEST_F(FolderScanner, TenThousandFilesListInCappedSortedFoldersWithBatchedDetails) {
    // One folder holds exactly the limit and must not be reported as truncated; the other holds
    // one file more.
    const fs::path full = temp.path() / "full", over = temp.path() / "over";
    fs::create_directories(full);
    fs::create_directories(over);
    for (int i = 0; i < 5000; ++i) std::ofstream(full / ("ir" + std::to_string(i) + ".wav"));
    for (int i = 0; i < 5001; ++i) std::ofstream(over / ("IR" + std::to_string(i) + ".wav"));

    scanner.Request(full.string(), {});
    std::vector<json> all = WaitFor(1);
    json listing = OfType(all, "resourceFolderListing").at(0);
    EXPECT_EQ(listing["files"].size(), 5000u);
    EXPECT_EQ(listing["truncated"], false);
    const std::vector<json> batches = OfType(all, "resourceFolderMetadata");
    // 5000 files in batches of 40 make 125 messages with no partly filled one at the end.
    ASSERT_EQ(batches.size(), 125u);
    for (const json& b : batches) EXPECT_EQ(b["items"].size(), 40u);
    // A plain string comparison will do here, since the names differ in their digits alone. The
    // order is by character, not by number: "ir10.wav" comes before "ir2.wav".
    for (std::size_t i = 1; i < listing["files"].size(); ++i)
        ASSERT_LE(listing["files"][i - 1]["name"].get<std::string>(), listing["files"][i]["name"].get<std::string>());

    {
        std::lock_guard<std::mutex> lock(mutex);
        // Without this, at(0) below would pick the first folder's listing again.
        messages.clear();
    }
    scanner.Request(over.string(), {});
    all = WaitFor(2);
    listing = OfType(all, "resourceFolderListing").at(0);
    EXPECT_EQ(listing["files"].size(), 5000u);
    EXPECT_EQ(listing["truncated"], true);
}

TEST_F(FolderScanner, ANewerRequestEndsTheOlderOneAndOnlyItsListingFollows) {
    const fs::path big = temp.path() / "big", small = temp.path() / "small";
    fs::create_directories(big);
    // Enough files that the second request can arrive while this folder is still being listed. The
    // checks hold as well if the first listing has already ended.
    for (int i = 0; i < 3000; ++i) std::ofstream(big / (std::to_string(i) + ".nam"));
    Touch(small / "one.wav");

    scanner.Request(big.string(), {});
    scanner.Request(small.string(), {});
    // The count does not tell which request has ended, so the loop below waits for the small
    // folder's own listing.
    const std::vector<json> all = WaitFor(1);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The emptiness check must come first, because back() on an empty vector is undefined.
    // Messages are only added here, so the second copy cannot be shorter than the first.
    while (OfType(Messages(), "resourceFolderListing").empty() ||
           OfType(Messages(), "resourceFolderListing").back()["path"] != small.generic_string()) {
        ASSERT_LT(std::chrono::steady_clock::now(), until) << "the newest listing never came";
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // The worker has to be finished before the last copy is taken, or a late message of the older
    // listing could slip past the check.
    scanner.CancelAndWait();
    const std::vector<json> final = Messages();
    bool newer = false;
    // Messages about the big folder are fine until the first one about the small folder; after
    // that one, any other path fails.
    for (const json& m : final) {
        if (m["path"] == small.generic_string()) newer = true;
        else EXPECT_FALSE(newer) << "a cancelled listing still sent " << m["type"];
    }
}

TEST_F(FolderScanner, BadPathsAreAnsweredWithTheReason) {
    scanner.Request("", {});
    scanner.CancelAndWait(); // never leaves a worker behind, even before it ran
    // Whether the cancelled request was counted is left open, so the waits below start from the
    // count as it stands now.
    const std::uint64_t base = scanner.CompletedJobs();
    {
        std::lock_guard<std::mutex> lock(mutex);
        messages.clear();
    }
    scanner.Request("", {});
    // Waits before the next request, since a newer one would cancel this one and its answer could
    // be lost.
    WaitFor(base + 1);
    scanner.Request((temp.path() / "nowhere").string(), {});
    const std::vector<json> all = WaitFor(base + 2);
    const std::vector<json> failed = OfType(all, "resourceFolderListingFailed");
    ASSERT_EQ(failed.size(), 2u) << json(all).dump();
    // The whole object is compared, so an empty path must be answered without a "path" member.
    EXPECT_EQ(failed[0], (json{{"type", "resourceFolderListingFailed"}, {"message", "Missing folder path"}}));
    EXPECT_EQ(failed[1]["message"], "Folder not found");
    EXPECT_EQ(failed[1]["path"], (temp.path() / "nowhere").string());
}

class FolderScannerInController : public ControllerFixtureBase {};

TEST_F(FolderScannerInController, ListResourceFolderReachesThePageThroughTheMessageThread) {
    FakePluginHost host;
    auto c = MakeController(host);
    c->HandleUIMessage(R"({"type":"uiReady"})");
    c->OnEditorTick();
    const fs::path folder = Root() / "browse";
    Touch(folder / "cab.wav", DecayWav(0.02, 0.05));
    c->HandleUIMessage(json{{"type", "saveLocalLibraryResource"}, {"resourceType", "ir"},
                            {"filePath", (folder / "cab.wav").string()}}.dump());
    // Drops the answers to the start and the save, so the next TakeSent shows what the listing
    // alone has sent.
    host.TakeSent();
    c->HandleUIMessage(json{{"type", "listResourceFolder"}, {"path", folder.string()}}.dump());
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Waiting does not run posted work, so once the worker has finished its messages must still be
    // queued.
    while (c->FolderScanner().CompletedJobs() < 1 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_TRUE(host.TakeSent().empty()) << "nothing reaches the page from the worker itself";
    // The test's own thread now plays the message thread and delivers them.
    host.RunPosted();
    const std::vector<std::string> sent = host.TakeSent();
    ASSERT_EQ(TypesOf(sent), (std::vector<std::string>{"resourceFolderListing", "resourceFolderMetadata"}));
    const json listing = json::parse(sent[0]);
    EXPECT_EQ(listing["files"][0]["alreadyInLibrary"], true);
    // rfind with position 0 is a test for the start of the text; what follows "local:cab" in the
    // id is left open.
    EXPECT_EQ(listing["files"][0]["libraryId"].get<std::string>().rfind("local:cab", 0), 0u);
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
