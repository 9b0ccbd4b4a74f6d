#include "platform/FileSystemOps.h"
#include "platform/UserFolders.h"

#include "tests/storage/StorageTestSupport.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace tonewell::platform {
namespace {
namespace TONEWELL_UNITY_ID {
namespace fs = std::filesystem;
using test::ReadText;
using test::TempFolder;
using test::WriteText;

TEST(FileSystemOps, TheFirstMoveNeverReplacesAndTheSecondDoes) {
    TempFolder temp;
    WriteText(temp.path() / "a", "new");
    WriteText(temp.path() / "b", "old");
    EXPECT_EQ(MoveNoReplace(temp.path() / "a", temp.path() / "b"), EEXIST);
    EXPECT_EQ(ReadText(temp.path() / "b"), "old");
    EXPECT_EQ(MoveReplace(temp.path() / "a", temp.path() / "b"), 0);
    EXPECT_EQ(ReadText(temp.path() / "b"), "new");
    EXPECT_FALSE(fs::exists(temp.path() / "a"));
    EXPECT_EQ(MoveNoReplace(temp.path() / "b", temp.path() / "c"), 0);
    EXPECT_EQ(MoveReplace(temp.path() / "missing", temp.path() / "d"), ENOENT);
    EXPECT_EQ(SyncDirectory(temp.path()), 0);
    EXPECT_EQ(SyncDirectory(temp.path() / "missing"), ENOENT);
}

TEST(FileSystemOps, ErrorNumbersFallIntoTheirClasses) {
    const std::pair<int, MoveErrorClass> cases[] = {
        {0, MoveErrorClass::None},        {EEXIST, MoveErrorClass::TargetExists},
        {ENOTEMPTY, MoveErrorClass::TargetExists}, {EBUSY, MoveErrorClass::Retry},
        {ETXTBSY, MoveErrorClass::Retry}, {EACCES, MoveErrorClass::Retry},
        {EPERM, MoveErrorClass::Retry},   {ENOENT, MoveErrorClass::Fatal},
        {EXDEV, MoveErrorClass::Fatal},   {EIO, MoveErrorClass::Fatal}};
    for (const auto& [code, cls] : cases) EXPECT_EQ(ClassifyMoveError(code), cls) << code;
    EXPECT_EQ(SystemErrorMessage(ENOENT), "No such file or directory");
}

TEST(UserFolders, RelativeValuesAreIgnoredAndTheTempFolderFollowsTmpdir) {
    TempFolder temp;
    {
        test::ScopedUserFolders folders(temp.path());
        EXPECT_EQ(UserTemporaryFolder(), std::optional<fs::path>(temp.path() / "tmp"));
        EXPECT_EQ(UserApplicationDataFolder(), temp.path() / "xdg");
    }
    struct Env {
        static std::optional<std::string> Get(const char* name) {
            if (std::string(name) == "XDG_DATA_HOME") return std::string("relative/xdg");
            if (std::string(name) == "HOME") return std::string("/home/someone");
            if (std::string(name) == "TMPDIR") return std::string("relative-tmp");
            return std::nullopt;
        }
    };
    UserFolderSeams seams;
    seams.getEnv = &Env::Get;
    UserFolderSeams previous = SetUserFolderSeams(seams);
    EXPECT_EQ(UserApplicationDataFolder(), fs::path("/home/someone/.local/share"));
    std::optional<fs::path> tmp = UserTemporaryFolder();
    ASSERT_TRUE(tmp);
    EXPECT_TRUE(tmp->is_absolute());
    SetUserFolderSeams(previous);
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::platform
