#include "platform/BoundedFileRead.h"

#include "tests/storage/StorageTestSupport.h"

#include <cerrno>
#include <optional>
#include <ostream>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace tonewell::platform {
namespace {
namespace TONEWELL_UNITY_ID {
namespace fs = std::filesystem;
using test::TempFolder;

// Every byte value, the run shifted each 256 bytes, over more than one 64 KiB read, so
// each value and the joins between reads are checked.
std::string Pattern(std::size_t size) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>((i * 7 + i / 256) & 0xFF);
    return text;
}

struct ReadCase {
    const char* name;
    // Makes the entry under folder and returns the path to read.
    fs::path (*make)(const fs::path& folder);
    std::uint64_t maxBytes;
    EmptyFile empty;
    FileReadRefusal refusal;
    int errorNumber;
    std::optional<std::string> bytes; // what a successful read delivers
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

fs::path File(const fs::path& folder, const std::string& text) {
    test::WriteText(folder / "f.bin", text);
    return folder / "f.bin";
}

const ReadCase kReadCases[] = {
    {"Absent", [](const fs::path& f) { return f / "absent.wav"; }, 1000, EmptyFile::Refused,
     FileReadRefusal::Missing, 0, std::nullopt},
    {"EmptyPath", [](const fs::path&) { return fs::path(); }, 1000, EmptyFile::Refused, FileReadRefusal::Missing, 0,
     std::nullopt},
    {"UnderARegularFile", [](const fs::path& f) { return File(f, "x") / "inner.wav"; }, 1000, EmptyFile::Refused,
     FileReadRefusal::Missing, 0, std::nullopt},
    {"Directory", [](const fs::path& f) { return f; }, 1000, EmptyFile::Refused, FileReadRefusal::NotRegular, 0,
     std::nullopt},
    // Opened blocking, a FIFO without a writer would hang the test here.
    {"Fifo",
     [](const fs::path& f) {
         ::mkfifo((f / "pipe").c_str(), 0600);
         return f / "pipe";
     },
     1000, EmptyFile::Refused, FileReadRefusal::NotRegular, 0, std::nullopt},
    // Permission refusals cannot be made where the tests run as root; a loop can.
    {"SymlinkLoop",
     [](const fs::path& f) {
         fs::create_symlink(f / "loop", f / "loop");
         return f / "loop";
     },
     1000, EmptyFile::Refused, FileReadRefusal::CannotOpen, ELOOP, std::nullopt},
    {"EmptyRefused", [](const fs::path& f) { return File(f, ""); }, 1000, EmptyFile::Refused, FileReadRefusal::Empty,
     0, std::nullopt},
    {"EmptyAccepted", [](const fs::path& f) { return File(f, ""); }, 1000, EmptyFile::Accepted,
     FileReadRefusal::None, 0, std::string()},
    {"OneByteOverTheBound", [](const fs::path& f) { return File(f, Pattern(1001)); }, 1000, EmptyFile::Refused,
     FileReadRefusal::TooLarge, 0, std::nullopt},
    {"ExactlyAtTheBound", [](const fs::path& f) { return File(f, Pattern(1000)); }, 1000, EmptyFile::Refused,
     FileReadRefusal::None, 0, Pattern(1000)},
    {"SeveralReadsByteForByte", [](const fs::path& f) { return File(f, Pattern(150001)); }, 1 << 20,
     EmptyFile::Refused, FileReadRefusal::None, 0, Pattern(150001)},
};

class BoundedFileReadTable : public ::testing::TestWithParam<ReadCase> {};

TEST_P(BoundedFileReadTable, ReadsTheWholeFileOrRefusesWithItsReason) {
    const ReadCase& c = GetParam();
    TempFolder folder;
    const fs::path path = c.make(folder.path());
    const BoundedFileRead read = ReadBoundedFile(path, c.maxBytes, c.empty);
    EXPECT_EQ(read.refusal, c.refusal);
    EXPECT_EQ(read.ok(), c.refusal == FileReadRefusal::None);
    EXPECT_EQ(read.errorNumber, c.errorNumber);
    EXPECT_EQ(std::string(read.bytes.begin(), read.bytes.end()), c.bytes.value_or(std::string()));
}

INSTANTIATE_TEST_SUITE_P(Files, BoundedFileReadTable, ::testing::ValuesIn(kReadCases),
                         [](const ::testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

// A /proc file says it has no bytes and then delivers some: the bound must hold on what is
// read, not only on the size the file gave when opened.
TEST(BoundedFileRead, TheBoundHoldsForBytesBeyondTheStatedSize) {
    const fs::path status = "/proc/self/status";
    struct stat info {};
    if (::stat(status.c_str(), &info) != 0 || info.st_size != 0) GTEST_SKIP() << "no /proc with empty sizes here";
    const BoundedFileRead whole = ReadBoundedFile(status, 1 << 20, EmptyFile::Refused);
    ASSERT_TRUE(whole.ok());
    EXPECT_EQ(std::string(whole.bytes.begin(), whole.bytes.begin() + 5), "Name:");
    const BoundedFileRead bounded = ReadBoundedFile(status, 10, EmptyFile::Refused);
    EXPECT_EQ(bounded.refusal, FileReadRefusal::TooLarge);
    EXPECT_TRUE(bounded.bytes.empty());
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::platform
