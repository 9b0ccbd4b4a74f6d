/*
 * Checks two timestamped text logs against real files: a session log written under a folder the
 * caller names, and a startup log that also hands its lines to a forwarder and rotates by size.
 * Each test works in its own temporary folder, appends lines, then reads the files back and
 * matches their text. Tests that rely on default locations redirect the user folders into that
 * temporary folder first. The log sink and the forwarder outlive a single call, so the tests that
 * install them also clear them.
 */
#include "storage/SessionLog.h"
#include "storage/StartupLog.h"

#include "platform/Log.h"
#include "storage/AppDataPaths.h"
#include "tests/storage/StorageTestSupport.h"

#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tonewell {
namespace {
namespace TONEWELL_UNITY_ID {
namespace fs = std::filesystem;
using test::ReadText;
using test::ScopedUserFolders;
using test::TempFolder;
using test::WriteText;

// A final newline adds no empty entry, so "a\nb\n" gives two lines, while a blank line in the
// middle is kept as an empty string. Size checks on the result therefore count log entries
// directly.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

TEST(SessionLog, LinesAreStampedWithLocalTimeAndASpace) {
    TempFolder temp;
    SessionLog::Append(temp.path() / "root", "[JsonStore] first");
    SessionLog::Append(temp.path() / "root", "[JsonStore] second");
    const fs::path file = temp.path() / "root" / "logs" / "session-log.txt";
    EXPECT_EQ(SessionLog::Path(temp.path() / "root"), file);
    const auto lines = Lines(ReadText(file));
    ASSERT_EQ(lines.size(), 2u);
    const std::regex shape("^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2} \\[JsonStore\\] (first|second)$");
    for (const auto& line : lines) EXPECT_TRUE(std::regex_match(line, shape)) << line;
    EXPECT_NE(lines[1].find("second"), std::string::npos);
}

TEST(SessionLog, EmptyTextWritesNothing) {
    TempFolder temp;
    SessionLog::Append(temp.path(), "");
    // The missing folder shows that empty text returns before even the directory is created, not
    // just before the write.
    EXPECT_FALSE(fs::exists(temp.path() / "logs"));
}

TEST(SessionLog, EmptyFolderMeansTheDataRoot) {
    TempFolder temp;
    ScopedUserFolders folders(temp.path());
    SessionLog::Append({}, "to the data root");
    EXPECT_NE(ReadText(SessionLog::Path(GetDataRoot())).find(" to the data root\n"), std::string::npos);
}

TEST(SessionLog, AnUnwritableLogsFolderFallsBackToTheTempFolder) {
    TempFolder temp;
    ScopedUserFolders folders(temp.path());
    // A plain file named logs makes it impossible to create the folder of that name, which forces
    // the write to fail without depending on permissions.
    WriteText(temp.path() / "root" / "logs", "a file where the folder should be");
    SessionLog::Append(temp.path() / "root", "rescued line");
    const fs::path fallback = temp.path() / "tmp" / "Quillvane Guitar" / "session-log.txt";
    EXPECT_NE(ReadText(fallback).find(" rescued line\n"), std::string::npos);
    EXPECT_EQ(ReadText(temp.path() / "root" / "logs"), "a file where the folder should be");
}

TEST(SessionLog, LinesFromManyThreadsNeverMix) {
    TempFolder temp;
    constexpr int kThreads = 8, kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i) {
                // Each thread repeats its own letter 100 times, so thread 3 writes "[T3]" followed
                // by 100 d's. Text from two threads landing in one line would break that pairing.
                SessionLog::Append(temp.path(), "[T" + std::to_string(t) + "] line " + std::to_string(i) + " " +
                                                    std::string(100, static_cast<char>('a' + t)));
            }
        });
    }
    for (auto& th : threads) th.join();
    const auto lines = Lines(ReadText(SessionLog::Path(temp.path())));
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
    // The back-reference \2{99} demands 99 more copies of the captured letter, 100 in all. A
    // single \d is enough for the thread number because kThreads is below 10.
    const std::regex shape("^\\S+ \\S+ \\[T(\\d)\\] line \\d+ ([a-h])\\2{99}$");
    std::smatch m;
    for (const auto& line : lines) {
        ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
        EXPECT_EQ(m[2].str()[0], static_cast<char>('a' + std::stoi(m[1].str())));
    }
}

TEST(SessionLog, CanBecomeTheProcessLogSink) {
    TempFolder temp;
    SessionLog::InstallAsLogSink(temp.path());
    LogLine("[NamModelCache] through the sink");
    // Cleared before the temporary folder goes away, so that later log lines in the same process
    // are not sent there.
    SetLogSink({});
    EXPECT_NE(ReadText(SessionLog::Path(temp.path())).find(" [NamModelCache] through the sink\n"), std::string::npos);
}

TEST(StartupLog, LinesUseTwoSpacesAndLiveInTheProductLogsFolder) {
    TempFolder temp;
    ScopedUserFolders folders(temp.path());
    StartupLog::Append("[PluginEditor] goToURL: http://x");
    // Unlike the session log, empty text still produces an entry here: the stamp and its two
    // spaces, which the second pattern below expects.
    StartupLog::Append("");
    const fs::path file = temp.path() / "xdg" / "Quillvane Guitar" / "logs" / "quillvane-startup.log";
    EXPECT_EQ(StartupLog::Folder(), file.parent_path());
    const auto lines = Lines(ReadText(file));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex("^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}  \\[PluginEditor\\] goToURL: http://x$")))
        << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], std::regex("^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}  $"))) << lines[1];
}

// Every line also reaches the framework's logger, once, marked as forwarded while it is
// handed over, and also when the file cannot be written.
std::vector<std::pair<std::string, bool>> gForwardedStartupLines;
// Appends from inside the callback on purpose. If that inner line were forwarded too, the callback
// would call itself without end; the test's count of two entries shows it is not.
void RecordForwardedStartupLine(std::string_view text) {
    gForwardedStartupLines.emplace_back(std::string(text), StartupLog::IsForwarding());
    StartupLog::Append("a line logged while forwarding is not handed over again");
}

TEST(StartupLog, EachLineReachesTheForwarderOnceEvenWhenTheFileCannotBeWritten) {
    TempFolder temp;
    ScopedUserFolders folders(temp.path());
    gForwardedStartupLines.clear();
    StartupLog::SetForwarder(&RecordForwardedStartupLine);
    StartupLog::Append("[PluginEditor] goToURL: http://x");
    // The logs folder taken by a plain file: nothing can be written there.
    const fs::path logs = StartupLog::Folder();
    // The first append may have created this folder, and it has to go before a plain file can take
    // its name.
    fs::remove_all(logs);
    WriteText(logs, "not a folder");
    StartupLog::Append("[getResource] MISS index.html");
    StartupLog::AppendIn(temp.path() / "elsewhere", "an explicit folder is the file alone");
    // After this, the next append must leave the recorded list unchanged. It also keeps the
    // callback from receiving lines logged by later tests.
    StartupLog::SetForwarder(nullptr);
    StartupLog::Append("no forwarder: the file only");
    EXPECT_FALSE(StartupLog::IsForwarding());
    ASSERT_EQ(gForwardedStartupLines.size(), 2u);
    EXPECT_EQ(gForwardedStartupLines[0], (std::pair<std::string, bool>{"[PluginEditor] goToURL: http://x", true}));
    EXPECT_EQ(gForwardedStartupLines[1], (std::pair<std::string, bool>{"[getResource] MISS index.html", true}));
}

TEST(StartupLog, RotatesOnlyAboveOneMebibyteReplacingTheOlderGeneration) {
    TempFolder temp;
    const fs::path logs = temp.path() / "logs";
    const fs::path current = logs / "quillvane-startup.log";
    const fs::path old = logs / "quillvane-startup.old.log";
    WriteText(old, "ancient");
    // Exactly at the limit, which does not rotate. The first append adds a 19-character stamp, two
    // spaces, 12 characters and a newline, taking the file past 1048576 bytes, so the second
    // append is the one that rotates.
    WriteText(current, std::string(1048576, 'x'));
    StartupLog::AppendIn(logs, "at the limit");
    EXPECT_GT(fs::file_size(current), 1048576u); // exactly 1 MiB: not rotated
    EXPECT_EQ(ReadText(old), "ancient");

    const std::uintmax_t before = fs::file_size(current);
    StartupLog::AppendIn(logs, "fresh file");
    // Equal sizes show that the whole file was moved aside before the new line was written, and
    // that "ancient" was replaced rather than extended.
    EXPECT_EQ(fs::file_size(old), before);
    const std::string fresh = ReadText(current);
    EXPECT_EQ(Lines(fresh).size(), 1u);
    EXPECT_NE(fresh.find("  fresh file\n"), std::string::npos);
}

TEST(StartupLog, ConcurrentWritersAcrossARotationLoseNoLine) {
    TempFolder temp;
    const fs::path logs = temp.path() / "logs";
    // Starts 1999 bytes short of the limit. Entries take about 27 bytes, so the threads cross it
    // after roughly 75 of their 600 lines. The total of about 16 KB is far too small for a second
    // rotation, which would discard the older file and its lines. The newline keeps the first
    // entry apart from the filler.
    WriteText(logs / "quillvane-startup.log", std::string(1048576 - 2000, 'x') + "\n");
    constexpr int kThreads = 6, kLines = 100;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i) StartupLog::AppendIn(logs, "w" + std::to_string(t) + "-" + std::to_string(i));
        });
    }
    for (auto& th : threads) th.join();
    std::size_t found = 0;
    const std::regex shape("^\\S+ \\S+  w\\d-\\d+$");
    // Entries are split between the two files at the rotation, so only their sum can equal the
    // number written.
    for (const char* name : {"quillvane-startup.old.log", "quillvane-startup.log"}) {
        for (const auto& line : Lines(ReadText(logs / name))) {
            if (line.size() > 1000) continue; // the filler line
            ASSERT_TRUE(std::regex_match(line, shape)) << line;
            ++found;
        }
    }
    EXPECT_EQ(found, static_cast<std::size_t>(kThreads * kLines));
    // Confirms that a rotation really took place during the run; without it the count above would
    // prove nothing about crossing one.
    EXPECT_TRUE(fs::exists(logs / "quillvane-startup.old.log"));
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell
