/*
 * Checks where the data folders lie for a Linux user, and the path helpers around them.
 * ScopedUserFolders redirects the user-folder lookup into a TempFolder, and the tests walk down
 * its fallbacks: XDG data home, home folder, account database, then an error. The other tests
 * cover folder creation and probing, parent references, containment and two small mappings. The
 * base override and the plugin format detector outlive a single call, so the tests that set one
 * clear it again before they end.
 */
#include "storage/AppDataPaths.h"

#include "tests/storage/StorageTestSupport.h"

#include <gtest/gtest.h>

namespace tonewell {
namespace {
namespace TONEWELL_UNITY_ID {
namespace fs = std::filesystem;
using test::ScopedUserFolders;
using test::TempFolder;

TEST(AppDataPaths, LayoutSitsBelowTheXdgDataHome) {
    TempFolder temp;
    ScopedUserFolders folders(temp.path());
    // By default ScopedUserFolders supplies an XDG data home, the "xdg" folder below the temporary
    // one.
    const fs::path base = temp.path() / "xdg" / "Quillvane Guitar";
    EXPECT_EQ(GetAppBaseDirectory(), base);
    EXPECT_EQ(GetAppDataDirectory(), base / "data");
    EXPECT_EQ(GetDataRoot(), base / "data" / "v1");
    EXPECT_EQ(DataRootPath(), GetDataRoot());
    EXPECT_EQ(GetPresetsDirectory(), base / "data" / "v1" / "presets");
    EXPECT_EQ(GetCacheDirectory(), base / "data" / "v1" / "cache");
    EXPECT_EQ(GetLegacyAppSettingsPath(), base / "data" / "v1" / "settings" / "app.json");
    EXPECT_EQ(GetLogsDirectory(), base / "data" / "v1" / "logs");
}

TEST(AppDataPaths, WithoutXdgTheHomeFolderIsUsed) {
    TempFolder temp;
    ScopedUserFolders folders(temp.path(), /*withXdg=*/false);
    EXPECT_EQ(GetDataRoot(), temp.path() / "home" / ".local" / "share" / "Quillvane Guitar" / "data" / "v1");
}

TEST(AppDataPaths, WithoutHomeTheAccountDatabaseIsAsked) {
    TempFolder temp;
    // The two false flags take away the XDG and home settings, so the account folder given last is
    // the one source left.
    ScopedUserFolders folders(temp.path(), false, false, (temp.path() / "account").string());
    EXPECT_EQ(GetAppBaseDirectory(), temp.path() / "account" / ".local" / "share" / "Quillvane Guitar");
}

TEST(AppDataPaths, NoUserFolderAtAllIsAnErrorNotTheWorkingFolder) {
    TempFolder temp;
    ScopedUserFolders folders(temp.path(), false, false, std::nullopt);
    // Throwing matters here: an empty base would turn the data root into a relative path below
    // whatever the working folder is.
    EXPECT_THROW(GetDataRoot(), std::runtime_error);
}

TEST(AppDataPaths, OverrideReplacesTheBaseFolderUntilCleared) {
    TempFolder temp;
    ScopedUserFolders folders(temp.path());
    SetDataRootOverride(temp.path() / "Portable");
    EXPECT_EQ(GetDataRoot(), temp.path() / "Portable" / "data" / "v1");
    {
        // The override is read with PathsMutex held. The inner scope releases it before the calls
        // below, because std::mutex cannot be locked twice by one thread.
        std::lock_guard<std::mutex> lock(PathsMutex());
        EXPECT_EQ(GetDataRootOverride(), temp.path() / "Portable");
    }
    // An empty path means no override, so the XDG base applies again. The "data/v1" part is the
    // same in both cases.
    SetDataRootOverride({});
    EXPECT_EQ(GetDataRoot(), temp.path() / "xdg" / "Quillvane Guitar" / "data" / "v1");
}

TEST(AppDataPaths, EnsureDirectoryCreatesAcceptsAFileAndFailsBelowAFile) {
    TempFolder temp;
    const fs::path deep = temp.path() / "a" / "b" / "c";
    ASSERT_EQ(EnsureDirectory(deep), std::optional<fs::path>(deep));
    EXPECT_TRUE(fs::is_directory(deep));
    EXPECT_EQ(EnsureDirectory(deep), std::optional<fs::path>(deep)); // already there

    const fs::path file = temp.path() / "plain.txt";
    test::WriteText(file, "x");
    // An existing regular file is accepted as well, so a returned path does not prove that it is a
    // folder. A caller that needs one must check.
    EXPECT_EQ(EnsureDirectory(file), std::optional<fs::path>(file));
    EXPECT_EQ(EnsureDirectory(file / "below"), std::nullopt);
    EXPECT_EQ(EnsureDirectory({}), std::nullopt);
}

TEST(AppDataPaths, ProbeReportsFilesAndUnwritableFoldersAndLeavesNoProbe) {
    TempFolder temp;
    EXPECT_EQ(ProbeFolderWritable(temp.path()), std::nullopt);
    // The probe creates a file to learn whether the folder is writable; an empty folder afterwards
    // shows that the file was removed.
    EXPECT_TRUE(fs::is_empty(temp.path()));

    test::WriteText(temp.path() / "f", "x");
    EXPECT_EQ(ProbeFolderWritable(temp.path() / "f"), std::optional<std::string>("it is not a folder"));
    // A missing path gives the same reason as a file, so the text cannot tell the two apart.
    EXPECT_EQ(ProbeFolderWritable(temp.path() / "missing"), std::optional<std::string>("it is not a folder"));
    // Even root cannot create regular files in /proc.
    EXPECT_EQ(ProbeFolderWritable("/proc"), std::optional<std::string>("a new file could not be created there"));
}

struct ParentCase {
    const char* name;
    const char* path;
    bool expected;
};

class ContainsParentReferenceTest : public ::testing::TestWithParam<ParentCase> {};

TEST_P(ContainsParentReferenceTest, MatchesTheLexicalRule) {
    EXPECT_EQ(ContainsParentReference(GetParam().path), GetParam().expected) << GetParam().path;
}

// True needs a whole component equal to ".." in a path that does not count as absolute.
// Backslashes separate too, even on Linux. "C:..\x" is relative to its drive and matches, while
// "C:\a\..\b" does not. "\a\..\b" matches because it has no drive, but "/a/../b" counts as
// absolute. False therefore does not mean that the path is free of "..".
INSTANTIATE_TEST_SUITE_P(
    Paths, ContainsParentReferenceTest,
    ::testing::Values(ParentCase{"BackslashMiddle", "a\\..\\b", true}, ParentCase{"LeadingDots", "..\\b", true},
                      ParentCase{"OnlyDots", "..", true}, ParentCase{"SlashMiddle", "a/../b", true},
                      ParentCase{"TrailingDots", "a/b/..", true}, ParentCase{"RunOfSeparators", "a//..//b", true},
                      ParentCase{"DriveAbsolute", "C:\\a\\..\\b", false},
                      ParentCase{"DriveForward", "C:/a/../b", false}, ParentCase{"PosixAbsolute", "/a/../b", false},
                      ParentCase{"Share", "\\\\server\\share\\..\\x", false},
                      ParentCase{"DotsInsideName", "a\\b..\\c", false}, ParentCase{"DotsBeforeName", "..b/c", false},
                      ParentCase{"DriveRelative", "C:..\\x", true},
                      ParentCase{"DriveRelativeName", "C:a\\b", false},
                      ParentCase{"RootedWithoutDrive", "\\a\\..\\b", true}, ParentCase{"Empty", "", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AppDataPaths, ContainmentCheckSeesThroughDotsAndLinks) {
    TempFolder temp;
    fs::create_directories(temp.path() / "root" / "inner");
    fs::create_directories(temp.path() / "outside");
    fs::create_directory_symlink(temp.path() / "outside", temp.path() / "root" / "escape");
    // None of the f.json files exists, so the check has to work for a path that is yet to be
    // created.
    EXPECT_TRUE(IsPathInside(temp.path() / "root", temp.path() / "root" / "inner" / "f.json"));
    EXPECT_FALSE(IsPathInside(temp.path() / "root", temp.path() / "root" / ".." / "outside" / "f.json"));
    EXPECT_FALSE(IsPathInside(temp.path() / "root", temp.path() / "root" / "escape" / "f.json"));
    // "rootx" begins with the text "root" but is a sibling, so a plain prefix comparison would
    // wrongly accept it.
    EXPECT_FALSE(IsPathInside(temp.path() / "root", temp.path() / "rootx" / "f.json"));
}

TEST(AppDataPaths, ResourceTypesMapToDialogKindsCaseSensitively) {
    // 8 is the result for a name that is not recognised, which includes the empty one and "NAM" in
    // capitals.
    const std::pair<const char*, int> cases[] = {{"nam", 0}, {"ir", 1}, {"plugin", 6}, {"NAM", 8}, {"", 8}, {"wav", 8}};
    for (const auto& [type, kind] : cases) EXPECT_EQ(ResourceTypeToBrowseFileType(type), kind) << type;
}

TEST(AppDataPaths, PluginFormatIdsComeFromTheInstalledDetector) {
    // Without a detector the answer is empty, even for a path with a .vst3 folder in it.
    EXPECT_EQ(PluginFormatIdOfPath("/x/a.vst3/Contents"), "");
    SetPluginFormatDetector([](const fs::path& p) { return std::stoi(p.filename().string()); });
    const std::pair<const char*, const char*> cases[] = {{"0", ""}, {"1", "vst3"}, {"2", "au"}, {"3", "lv2"},
                                                         {"4", "clap"}, {"5", "aax"}, {"6", "vst2"}, {"7", ""}};
    for (const auto& [id, text] : cases) EXPECT_EQ(PluginFormatIdOfPath(fs::path("/p") / id), text) << id;
    SetPluginFormatDetector(nullptr);
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell
