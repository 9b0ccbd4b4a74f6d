#include "storage/FileUtilities.h"

#include "platform/FileSystemOps.h"
#include "tests/storage/StorageTestSupport.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <regex>
#include <set>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

namespace tonewell {
namespace {
namespace TONEWELL_UNITY_ID {
namespace fs = std::filesystem;
using test::ReadText;
using test::TempFolder;
using test::WriteText;

std::string Text(const ByteBuffer& b) { return std::string(b.begin(), b.end()); }

std::vector<fs::path> TempLeftovers(const fs::path& folder) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(folder)) {
        if (e.path().extension() == ".tmp") out.push_back(e.path());
    }
    return out;
}

// RFC 4648 section 10 test vectors.
TEST(Base64, EncodesAndDecodesTheStandardVectors) {
    const std::pair<const char*, const char*> vectors[] = {{"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},
                                                           {"foo", "Zm9v"},    {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
                                                           {"foobar", "Zm9vYmFy"}};
    for (const auto& [plain, encoded] : vectors) {
        EXPECT_EQ(Base64Encode(AsBytes(plain)), encoded) << plain;
        EXPECT_EQ(Text(Base64Decode(encoded)), plain) << encoded;
    }
}

TEST(Base64, EncodesEveryByteValueAndRoundTrips) {
    ByteBuffer all(256);
    for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
    const std::string encoded = Base64Encode(all);
    EXPECT_EQ(encoded.size(), 344u);
    EXPECT_EQ(encoded.substr(0, 8), "AAECAwQF");
    EXPECT_EQ(encoded.substr(encoded.size() - 8), "/P3+/w==");
    EXPECT_EQ(Base64Decode(encoded), all);
}

TEST(Base64, DecodingSkipsSpacesAcceptsUrlAlphabetStopsAtPaddingAndRejectsJunk) {
    struct Case {
        const char* text;
        const char* expected;
    };
    const Case cases[] = {
        {"Zm9v\nYmFy", "foobar"}, {" Zm 9v\tYm\r\nFy ", "foobar"},
        {"Zg==$$$ not base64", "f"}, {"Zm9v!YmFy", ""}, {"Zm9v.", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(Text(Base64Decode(c.text)), c.expected) << c.text;
    const ByteBuffer raw = {0xfb, 0xff, 0xfe, 0x3e};
    const std::string standard = Base64Encode(raw);
    ASSERT_NE(standard.find_first_of("+/"), std::string::npos);
    std::string urlSafe = standard;
    for (char& c : urlSafe) c = c == '+' ? '-' : c == '/' ? '_' : c;
    EXPECT_EQ(Base64Decode(urlSafe), raw);
}

// Published FNV-1a 64 values.
TEST(Fnv1a, MatchesPublishedValues) {
    const std::pair<const char*, const char*> vectors[] = {
        {"", "cbf29ce484222325"}, {"a", "af63dc4c8601ec8c"}, {"foobar", "85944171f73967e8"}};
    for (const auto& [text, hash] : vectors) EXPECT_EQ(HashStringFnv1a(AsBytes(text)), hash) << text;
    EXPECT_EQ(HashToHexId(""), "0xcbf29ce484222325");
    EXPECT_EQ(HashToHexId("a"), "0xaf63dc4c8601ec8c");
}

TEST(Fnv1a, FileHashAgreesWithAByteByByteReference) {
    TempFolder temp;
    std::string content;
    for (int i = 0; i < 10000; ++i) content.push_back(static_cast<char>((i * 7919) & 0xFF)); // spans 3 blocks
    WriteText(temp.path() / "f.bin", content);
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char c : content) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    char expected[32];
    std::snprintf(expected, sizeof expected, "%llx", static_cast<unsigned long long>(h));
    EXPECT_EQ(HashFileFnv1a(temp.path() / "f.bin"), expected);
    EXPECT_EQ(HashFileFnv1a(temp.path() / "missing"), "");

    std::uint64_t state = kFnvOffsetBasis;
    Fnv1aUpdate(state, AsBytes(std::string_view(content).substr(0, 4097)));
    Fnv1aUpdate(state, AsBytes(std::string_view(content).substr(4097)));
    EXPECT_EQ(state, h);
}

TEST(Fnv1a, HexHasNoPaddingExceptInHexIds) {
    EXPECT_EQ(ToHexString(0), "0");
    EXPECT_EQ(ToHexString(0xabc), "abc");
    EXPECT_EQ(ToHexString(0xffffffffffffffffULL), "ffffffffffffffff");
}

std::atomic<int> g_fixedRandomCalls{0};
bool FixedRandom(void* buffer, std::size_t size) {
    ++g_fixedRandomCalls;
    auto* b = static_cast<std::uint8_t*>(buffer);
    for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(0xF0 + i);
    return true;
}
bool FailingRandom(void*, std::size_t) { return false; }

TEST(RandomId, CarriesAllSixteenSourceBytesExceptVersionAndVariantBits) {
    SetRandomBytesSource(&FixedRandom);
    const std::string id = MakeRandomId();
    SetRandomBytesSource(nullptr);
    // Bytes f0..ff; byte 6 gets version 4, byte 8 gets variant 10.
    EXPECT_EQ(id, "f0f1f2f3-f4f5-46f7-b8f9-fafbfcfdfeff");
}

TEST(RandomId, HasTheVersionFourShapeAndDoesNotRepeat) {
    const std::regex shape("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    std::set<std::string> seen;
    for (int i = 0; i < 20000; ++i) {
        std::string id = MakeRandomId();
        ASSERT_TRUE(std::regex_match(id, shape)) << id;
        ASSERT_TRUE(seen.insert(id).second) << "repeated " << id;
    }
    EXPECT_EQ(MakeUserId().substr(0, 5), "user-");
}

TEST(RandomId, FallsBackToTheRandomDeviceWhenTheKernelCallFails) {
    SetRandomBytesSource(&FailingRandom);
    const std::string a = MakeRandomId();
    const std::string b = MakeRandomId();
    SetRandomBytesSource(nullptr);
    EXPECT_NE(a, b);
    EXPECT_EQ(a[14], '4');
}

TEST(TempSibling, IsAHiddenTwelveDigitNameInTheTargetFolder) {
    const std::regex shape("^\\.[0-9a-f]{12}\\.tmp$");
    std::set<std::string> names;
    for (int i = 0; i < 1000; ++i) {
        fs::path p = MakeTempSiblingPath("/some/folder/app.json");
        EXPECT_EQ(p.parent_path(), fs::path("/some/folder"));
        ASSERT_TRUE(std::regex_match(p.filename().string(), shape)) << p;
        names.insert(p.filename().string());
    }
    EXPECT_EQ(names.size(), 1000u);
}

TEST(FileContentEquals, ComparesExactBytes) {
    TempFolder temp;
    const fs::path f = temp.path() / "f";
    std::string big(600000, 'q'); // several comparison chunks
    WriteText(f, big);
    EXPECT_TRUE(FileContentEquals(f, AsBytes(big)));
    std::string changedLate = big;
    changedLate[599999] = 'r';
    EXPECT_FALSE(FileContentEquals(f, AsBytes(changedLate)));
    EXPECT_FALSE(FileContentEquals(f, AsBytes(std::string_view(big).substr(1))));
    EXPECT_FALSE(FileContentEquals(f, AsBytes(big + "x")));
    EXPECT_FALSE(FileContentEquals(temp.path() / "missing", AsBytes("")));
    WriteText(temp.path() / "empty", "");
    EXPECT_TRUE(FileContentEquals(temp.path() / "empty", AsBytes("")));
}

TEST(ReadFile, ReadsWholeFilesAndGivesEmptyForMissingOrEmpty) {
    TempFolder temp;
    std::string content(100000, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i % 251);
    WriteText(temp.path() / "f", content);
    std::string error;
    EXPECT_EQ(Text(ReadFileToString(temp.path() / "f", &error)), content);
    EXPECT_EQ(error, "");
    EXPECT_TRUE(ReadFileToString(temp.path() / "missing").empty());
    WriteText(temp.path() / "e", "");
    EXPECT_TRUE(ReadFileToString(temp.path() / "e").empty());
}

// Kernel attribute files claim a whole page but deliver only their text: a real short read.
TEST(ReadFile, AShortReadIsReportedNotPaddedWithZeros) {
    const fs::path attribute = "/sys/devices/system/cpu/online";
    std::error_code ec;
    if (!fs::exists(attribute, ec) || fs::file_size(attribute, ec) <= 64) GTEST_SKIP() << "no sysfs attribute";
    std::string error;
    const ByteBuffer bytes = ReadFileToString(attribute, &error);
    ASSERT_FALSE(bytes.empty());
    EXPECT_LT(bytes.size(), 64u);
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), 0), 0);
    EXPECT_EQ(bytes.back(), '\n');
    EXPECT_EQ(error.rfind("short read: " + std::to_string(bytes.size()) + " of ", 0), 0u) << error;
}

TEST(AtomicWrite, CreatesReplacesAndEmptiesTargets) {
    TempFolder temp;
    const fs::path target = temp.path() / "app.json";
    std::string error;
    ASSERT_TRUE(WriteTextFileAtomically(target, "first", &error)) << error;
    EXPECT_EQ(ReadText(target), "first");
    ASSERT_TRUE(WriteTextFileAtomically(target, "second, longer", &error)) << error;
    EXPECT_EQ(ReadText(target), "second, longer");
    ASSERT_TRUE(WriteFileAtomically(target, ByteView(), &error)) << error;
    EXPECT_TRUE(fs::exists(target));
    EXPECT_EQ(fs::file_size(target), 0u);
    EXPECT_TRUE(TempLeftovers(temp.path()).empty());
}

TEST(AtomicWrite, AReplacedFileKeepsItsPermissions) {
    TempFolder temp;
    const fs::path target = temp.path() / "private.json";
    WriteText(target, "old");
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_TRUE(WriteTextFileAtomically(target, "new"));
    EXPECT_EQ(ReadText(target), "new");
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST(AtomicWrite, SameBytesLeaveTheTargetAndItsTimeUntouched) {
    TempFolder temp;
    const fs::path target = temp.path() / "same.json";
    ASSERT_TRUE(WriteTextFileAtomically(target, "{\"a\":1}"));
    const fs::file_time_type before = fs::last_write_time(target) - std::chrono::hours(1);
    fs::last_write_time(target, before);
    ASSERT_TRUE(WriteTextFileAtomically(target, "{\"a\":1}"));
    EXPECT_EQ(fs::last_write_time(target), before);
    EXPECT_TRUE(TempLeftovers(temp.path()).empty());
}

TEST(AtomicWrite, MissingFolderFailsWithTheCreateText) {
    TempFolder temp;
    std::string error;
    EXPECT_FALSE(WriteTextFileAtomically(temp.path() / "no" / "such" / "f.json", "x", &error));
    EXPECT_EQ(error, "could not create a temporary file beside the target");
    EXPECT_FALSE(WriteTextFileAtomically(temp.path() / "no" / "f.json", "x")); // no error string: no crash
}

// Seams for the injected failures below.
std::atomic<int> g_moveCalls{0};
std::chrono::steady_clock::time_point g_busyUntil;
int BusyNoReplace(const char* from, const char* to) {
    ++g_moveCalls;
    if (std::chrono::steady_clock::now() < g_busyUntil) return EBUSY;
    return ::rename(from, to) == 0 ? 0 : errno;
}
int BusyReplace(const char* from, const char* to) { return BusyNoReplace(from, to); }
int IoErrorMove(const char*, const char*) {
    ++g_moveCalls;
    return EIO;
}
int LyingMove(const char*, const char*) {
    ++g_moveCalls;
    return 0; // claims success, moves nothing
}
int FailingSync(int) { return EIO; }

TEST(AtomicWrite, ATargetHeldBrieflyIsReplacedAfterRetries) {
    TempFolder temp;
    const fs::path target = temp.path() / "held.json";
    WriteText(target, "old");
    platform::FileSystemOps ops;
    ops.moveNoReplace = &BusyNoReplace;
    ops.moveReplace = &BusyReplace;
    platform::ScopedFileSystemOps scoped(ops);
    g_moveCalls = 0;
    g_busyUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    std::string error;
    EXPECT_TRUE(WriteTextFileAtomically(target, "new", &error)) << error;
    EXPECT_EQ(ReadText(target), "new");
    EXPECT_GT(g_moveCalls.load(), 3);
    EXPECT_TRUE(TempLeftovers(temp.path()).empty());
}

TEST(AtomicWrite, ATargetHeldTooLongFailsAfterTheRetryWindowAndKeepsItsContent) {
    TempFolder temp;
    const fs::path target = temp.path() / "held.json";
    WriteText(target, "old");
    platform::FileSystemOps ops;
    ops.moveNoReplace = &BusyNoReplace;
    ops.moveReplace = &BusyReplace;
    platform::ScopedFileSystemOps scoped(ops);
    g_moveCalls = 0;
    g_busyUntil = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    const auto start = std::chrono::steady_clock::now();
    std::string error;
    EXPECT_FALSE(WriteTextFileAtomically(target, "new", &error));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::seconds(2)); // the window is never cut short
    EXPECT_EQ(error, "could not replace the target: " + std::string(std::strerror(EBUSY)));
    EXPECT_EQ(ReadText(target), "old");
    EXPECT_TRUE(TempLeftovers(temp.path()).empty());
}

TEST(AtomicWrite, AFatalMoveErrorIsNotRetriedAndAFalseSuccessIsNotBelieved) {
    TempFolder temp;
    const fs::path target = temp.path() / "t.json";
    WriteText(target, "old");
    struct Case {
        const char* name;
        int (*move)(const char*, const char*);
        int expectedCalls;
        std::string expectedError;
    };
    const Case cases[] = {
        {"io error", &IoErrorMove, 2, "could not replace the target: " + std::string(std::strerror(EIO))},
        {"claims success", &LyingMove, 2, "could not replace the target: " + std::string(std::strerror(EIO))},
    };
    for (const Case& c : cases) {
        platform::FileSystemOps ops;
        ops.moveNoReplace = c.move;
        ops.moveReplace = c.move;
        platform::ScopedFileSystemOps scoped(ops);
        g_moveCalls = 0;
        std::string error;
        EXPECT_FALSE(WriteTextFileAtomically(target, "new", &error)) << c.name;
        EXPECT_EQ(error, c.expectedError) << c.name;
        EXPECT_LE(g_moveCalls.load(), c.expectedCalls) << c.name;
        EXPECT_EQ(ReadText(target), "old") << c.name;
        EXPECT_TRUE(TempLeftovers(temp.path()).empty()) << c.name;
    }
}

TEST(AtomicWrite, AFailedFlushIsAWriteFailureAndTheTargetStays) {
    TempFolder temp;
    const fs::path target = temp.path() / "t.json";
    WriteText(target, "old");
    platform::FileSystemOps ops;
    ops.syncFile = &FailingSync;
    platform::ScopedFileSystemOps scoped(ops);
    std::string error;
    EXPECT_FALSE(WriteTextFileAtomically(target, "new", &error));
    EXPECT_EQ(error, "could not write the temporary file");
    EXPECT_EQ(ReadText(target), "old");
    EXPECT_TRUE(TempLeftovers(temp.path()).empty());
}

void KillSelf(const char*, const char*) { ::raise(SIGKILL); }

TEST(AtomicWrite, AProcessKilledBeforeTheRenameLeavesTheOldFileWhole) {
    TempFolder temp;
    const fs::path target = temp.path() / "t.json";
    const std::string oldContent(200000, 'o');
    WriteText(target, oldContent);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        platform::FileSystemOps ops;
        ops.beforeMove = &KillSelf;
        platform::SetFileSystemOps(ops);
        WriteTextFileAtomically(target, std::string(300000, 'n'));
        ::_exit(3); // not reached
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    EXPECT_EQ(ReadText(target), oldContent);
    // The finished temporary file is what a killed writer leaves behind; it is complete.
    auto leftovers = TempLeftovers(temp.path());
    ASSERT_EQ(leftovers.size(), 1u);
    EXPECT_EQ(ReadText(leftovers[0]), std::string(300000, 'n'));
}

TEST(AtomicWrite, AProcessKilledAtAnyMomentLeavesOneWholeVersion) {
    TempFolder temp;
    const fs::path target = temp.path() / "t.bin";
    const std::string a(1 << 20, 'a');
    const std::string b(1 << 19, 'b');
    WriteText(target, a);
    for (int round = 0; round < 6; ++round) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (int i = 0;; ++i) WriteTextFileAtomically(target, (i % 2) ? a : b);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(15 + 17 * round));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        const std::string now = ReadText(target);
        EXPECT_TRUE(now == a || now == b) << "round " << round << " size " << now.size();
    }
}

TEST(WriteJson, CreatesFoldersIndentsByTwoAndKeepsUtf8) {
    TempFolder temp;
    const fs::path target = temp.path() / "x" / "y" / "d.json";
    nlohmann::json doc = {{"name", "Caf\xC3\xA9"}, {"n", 1}};
    WriteJsonFile(target, doc);
    EXPECT_EQ(ReadText(target), "{\n  \"n\": 1,\n  \"name\": \"Caf\xC3\xA9\"\n}");
    std::string error;
    EXPECT_FALSE(WriteJsonFileReporting(temp.path() / "x" / "y" / "d.json" / "below", doc, &error));
    EXPECT_FALSE(error.empty());
    WriteJsonFile(temp.path() / "x" / "y" / "d.json" / "below", doc); // silent, no throw
}

TEST(NumericHelpers, MatchTheirFormulas) {
    EXPECT_DOUBLE_EQ(AmplitudeToDb(1.0), 0.0);
    EXPECT_NEAR(AmplitudeToDb(0.5), -6.0205999132796239, 1e-12);
    EXPECT_EQ(AmplitudeToDb(0.0), -120.0);
    EXPECT_EQ(AmplitudeToDb(1e-6), -120.0);
    EXPECT_EQ(AmplitudeToDb(-1.0), -120.0);
    EXPECT_NEAR(DbToAmplitude(-6.0205999132796239), 0.5, 1e-12);
    EXPECT_DOUBLE_EQ(DbToAmplitude(20.0), 10.0);
    EXPECT_EQ(DbToAmplitude(INFINITY), 0.0);
    EXPECT_EQ(DbToAmplitude(-INFINITY), 0.0);
    EXPECT_EQ(DbToAmplitude(NAN), 0.0);
    EXPECT_EQ(ClampDouble(5, 0, 1), 1);
    EXPECT_EQ(ClampDouble(-5, 0, 1), 0);
    EXPECT_EQ(ClampDouble(0.5, 0, 1), 0.5);
    EXPECT_EQ(ClampDouble(0.5, 2, 1), 1); // low above high gives high
}

TEST(NumericHelpers, BarCountsRoundAndNeverDropBelowOne) {
    struct Case {
        std::uint64_t samples;
        double rate, bpm;
        int beats, unit;
        std::uint64_t expected;
    };
    // Hand-computed: 4/4 at 120 BPM and 48 kHz is 96000 samples per bar; 3/8 is 36000.
    const Case cases[] = {
        {0, 48000, 120, 4, 4, 1},      {10, 48000, 120, 4, 4, 1},     {192000, 48000, 120, 4, 4, 2},
        {527000, 48000, 120, 4, 4, 5}, {529000, 48000, 120, 4, 4, 6}, {48000, 48000, 120, 3, 8, 1},
        {90000, 48000, 120, 3, 8, 3},  // 2.5 rounds away from zero
        {48000, 48000, 0.5, 4, 4, 1},  // tempo below 1 counts as 1: 11.52 M samples per bar
        {480000, 48000, 60, 0, 0, 3},  // beats and unit below 2 count as 1: 192000 per bar, 2.5 -> 3
    };
    for (const Case& c : cases) {
        EXPECT_EQ(BarCountForSamples(c.samples, c.rate, c.bpm, c.beats, c.unit), c.expected)
            << c.samples << " at " << c.bpm << " BPM " << c.beats << "/" << c.unit;
    }
    EXPECT_EQ(BarCountForSamples(1000, 0.0, 120, 4, 4), 1u); // no rate: no division by zero
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell
