// "saveLibraryArchive" through HandleUIMessage: the save dialog it opens, the file it
// leaves and the replies, with a host whose save dialog answers as the test says.

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "controller/presets/ZipArchiveReader.h"
#include "controller/resources/ResourceRecord.h"
#include "storage/FileUtilities.h"
#include "tests/controller/ControllerTestSupport.h"
#include "tests/controller/ResourceTestFiles.h"
#include "tests/controller/ZipFixtures.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

namespace fs = std::filesystem;
using nlohmann::json;

// Drives the controller the way the page does: Request hands it one JSON message and returns what
// the host was sent in answer. `host` stands in for the save dialog: `answer` is the path the user
// picks, and the type, title, name and number of dialogs are kept for the tests to check.
class LibraryArchiveRequests : public ControllerFixtureBase {
protected:
    void SetUp() override {
        c = MakeController(host);
        // Messages sent while the controller starts are dropped, so a test can count the replies
        // to its own request.
        host.TakeSent();
    }
    std::vector<json> Request(const json& message) {
        c->HandleUIMessage(message.dump());
        return TakeParsed(host);
    }
    // Declared before `c`, so the controller is destroyed first, while the host it was made with
    // still exists.
    SaveDialogHost host;
    std::unique_ptr<PluginController> c;
};

TEST_F(LibraryArchiveRequests, TheExportIsSavedWhereTheUserChoseAndReadsBackWhole) {
    const std::string wav = DecayWav(0.02, 0.05);
    const std::string index = R"([{"id":"cab-1","type":"ir","fileName":"cab.wav"}])";
    const ByteBuffer zip = BuildZip({{"library.json", index}, {"resources/cab.wav", wav, false}});
    const fs::path target = Root() / "exports" / "mine.zip";
    fs::create_directories(target.parent_path());
    host.answer = target;

    const std::vector<json> replies =
        Request({{"type", "saveLibraryArchive"}, {"data", Base64Encode(ByteView(zip.data(), zip.size()))}});
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0], (json{{"type", "libraryExportSaved"}, {"path", PathToGenericUtf8(target)}}));
    EXPECT_EQ(host.lastType, BrowseFileType::PresetArchive);
    EXPECT_EQ(host.lastTitle, "Save Library Export");
    EXPECT_EQ(host.lastName, "library.quillvane-library.zip") << "the default name";
    EXPECT_EQ(LogLinesContaining("Library export saved: ").back(), "Library export saved: " + PathToGenericUtf8(target));

    // Reading the file back as an archive checks more than its presence: the entries keep their
    // order, and the index and the WAV come out byte for byte.
    const ByteBuffer saved = ReadFileToString(target);
    std::string error;
    std::unique_ptr<ZipArchiveReader> reader = ZipArchiveReader::Open(ByteView(saved.data(), saved.size()), error);
    ASSERT_NE(reader, nullptr) << error;
    EXPECT_EQ(reader->EntryNames(), (std::vector<std::string>{"library.json", "resources/cab.wav"}));
    const std::optional<ByteBuffer> cab = reader->Extract("resources/cab.wav", error);
    ASSERT_TRUE(cab.has_value()) << error;
    EXPECT_EQ(std::string(cab->begin(), cab->end()), wav);
    const std::optional<ByteBuffer> manifest = reader->Extract("library.json", error);
    ASSERT_TRUE(manifest.has_value()) << error;
    EXPECT_EQ(std::string(manifest->begin(), manifest->end()), index);
}

// A single-message export that must fail, with what the failure may leave behind. `name` becomes
// part of the test's name, so it has to be unique and hold only letters, digits or underscores.
struct ExportFailure {
    const char* name;
    json request;
    // False leaves the host without an answer, which must be reported as a cancelled save.
    bool chooseAPlace;
    // Expected dialogs: 0 when the request is refused before the user is asked, 1 when it fails
    // after that.
    int dialogs;
    const char* message;
};

// gtest prints a failing parameter through this operator, so the case shows up by its name.
std::ostream& operator<<(std::ostream& os, const ExportFailure& f) { return os << f.name; }

class LibraryArchiveFailures : public LibraryArchiveRequests, public ::testing::WithParamInterface<ExportFailure> {};

TEST_P(LibraryArchiveFailures, AnswerWhyAndLeaveAnEarlierExportAlone) {
    const fs::path target = Root() / "library.quillvane-library.zip";
    // A file already at the target shows whether a failure touches it. The temporary stream closes
    // here, so the text is on disk before the request.
    std::ofstream(target, std::ios::binary) << "earlier export";
    if (GetParam().chooseAPlace) host.answer = target;

    const std::vector<json> replies = Request(GetParam().request);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0], (json{{"type", "libraryExportFailed"}, {"message", GetParam().message}}));
    EXPECT_EQ(host.dialogs, GetParam().dialogs);
    EXPECT_EQ(ReadText(target), "earlier export");
    EXPECT_TRUE(LogLinesContaining("Library export saved").empty());
}

INSTANTIATE_TEST_SUITE_P(
    Requests, LibraryArchiveFailures,
    ::testing::Values(
        ExportFailure{"NoData", {{"type", "saveLibraryArchive"}}, true, 0, "Missing export data"},
        ExportFailure{"Cancelled", {{"type", "saveLibraryArchive"}, {"data", "UEsDBA=="}}, false, 1, "Save cancelled"},
        // Not base64: the user has already chosen a place when it fails.
        ExportFailure{"NotBase64", {{"type", "saveLibraryArchive"}, {"data", "%%%"}}, true, 1, "Invalid export data"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LibraryArchiveRequests, AFailedWriteIsReportedAndTheSuggestedNameIsThePages) {
    const fs::path folder = Root() / "a-folder";
    // With something inside, the folder cannot be removed as an empty directory to make way for
    // the file.
    fs::create_directories(folder / "inside");
    host.answer = folder; // a folder cannot be replaced by the file
    const std::vector<json> replies =
        Request({{"type", "saveLibraryArchive"}, {"data", "UEsDBA=="}, {"fileName", "gig-rig.zip"}});
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0], (json{{"type", "libraryExportFailed"}, {"message", "Failed to save file"}}));
    // The name in the request is the one the dialog offers; a request without fileName gets the
    // default that the first test expects.
    EXPECT_EQ(host.lastName, "gig-rig.zip");
    EXPECT_TRUE(fs::is_directory(folder / "inside"));
}

// An archive over one bridge message's limit arrives in parts; the last part opens the
// dialog and the file holds the parts joined in order.
TEST_F(LibraryArchiveRequests, AnExportInPartsIsSavedWholeAfterItsLastPart) {
    const std::string wav = DecayWav(0.02, 0.05);
    const ByteBuffer zip = BuildZip({{"library.json", "[]"}, {"resources/cab.flac", wav, false}});
    const fs::path target = Root() / "parts.zip";
    host.answer = target;
    // Bounds of the three parts: [0, 7), [7, half) and [half, size). Seven is not a multiple of
    // three, so the first part's base64 ends in padding (12 characters, the last two '='), and
    // joining the texts before decoding would leave that padding in the middle.
    const std::size_t cut[] = {0, 7, zip.size() / 2, zip.size()};
    for (int i = 0; i < 3; ++i) {
        const std::vector<json> replies =
            Request({{"type", "saveLibraryArchivePart"}, {"exportId", "x1"}, {"index", i}, {"count", 3},
                     {"fileName", "big.zip"}, {"data", Base64Encode(ByteView(zip.data() + cut[i], cut[i + 1] - cut[i]))}});
        EXPECT_EQ(host.dialogs, i == 2 ? 1 : 0) << "part " << i;
        if (i < 2) EXPECT_TRUE(replies.empty()) << "part " << i;
        else ASSERT_EQ(replies, (std::vector<json>{{{"type", "libraryExportSaved"}, {"path", PathToGenericUtf8(target)}}}));
    }
    EXPECT_EQ(host.lastName, "big.zip");
    EXPECT_EQ(ReadFileToString(target), zip);
}

// Parts sent in turn, the last of which must end the export with `message`: indexes 0 and then 2
// of 3, for example, skip part 1.
struct PartFailure {
    const char* name;
    std::vector<json> parts; // exportId, index, count, data
    const char* message;
};

std::ostream& operator<<(std::ostream& os, const PartFailure& f) { return os << f.name; }

class LibraryArchivePartFailures : public LibraryArchiveRequests, public ::testing::WithParamInterface<PartFailure> {};

// Every part that cannot be joined ends the export with a reason the page shows, and
// nothing is written; a following export starts clean.
TEST_P(LibraryArchivePartFailures, EndTheExportWithAReason) {
    const fs::path target = Root() / "parts.zip";
    host.answer = target;
    // Overwritten on each pass, so only the reply to the final part is compared.
    std::vector<json> last;
    for (const json& p : GetParam().parts)
        last = Request({{"type", "saveLibraryArchivePart"}, {"exportId", p[0]}, {"index", p[1]}, {"count", p[2]}, {"data", p[3]}});
    ASSERT_EQ(last, (std::vector<json>{{{"type", "libraryExportFailed"}, {"message", GetParam().message}}}));
    // Bad base64 in a part fails before a dialog opens, unlike in a single-message export, where
    // the user has already been asked.
    EXPECT_EQ(host.dialogs, 0);
    EXPECT_FALSE(fs::exists(target));
    // The dropped export's later part is not taken into the next one.
    Request({{"type", "saveLibraryArchivePart"}, {"exportId", "x2"}, {"index", 0}, {"count", 1}, {"data", "UEsDBA=="}});
    // The new export has one part, so the file must hold just its four bytes; data kept from the
    // failed export would make it longer.
    EXPECT_EQ(ReadText(target), std::string("PK\x03\x04", 4));
}

// Indexes count from 0, so index 2 with a count of 2 is out of range and makes the part invalid,
// not missing.
INSTANTIATE_TEST_SUITE_P(
    Parts, LibraryArchivePartFailures,
    ::testing::Values(
        PartFailure{"ASkippedPart", {json{"x", 0, 3, "UEs="}, json{"x", 2, 3, "UEs="}}, "Export part missing"},
        PartFailure{"NoFirstPart", {json{"x", 1, 2, "UEs="}}, "Export part missing"},
        PartFailure{"AnotherExportsPart", {json{"x", 0, 2, "UEs="}, json{"y", 1, 2, "UEs="}}, "Export part missing"},
        PartFailure{"ACountThatChanged", {json{"x", 0, 2, "UEs="}, json{"x", 1, 3, "UEs="}}, "Export part missing"},
        PartFailure{"AnIndexPastTheCount", {json{"x", 2, 2, "UEs="}}, "Invalid export part"},
        PartFailure{"NoExportId", {json{"", 0, 1, "UEs="}}, "Invalid export part"},
        PartFailure{"APartThatIsNotBase64", {json{"x", 0, 2, "UEs="}, json{"x", 1, 2, "%%%"}}, "Invalid export data"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
