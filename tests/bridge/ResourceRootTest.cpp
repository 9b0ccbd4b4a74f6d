/*
 * Builds small folder trees and checks which folder is taken as the resource root. The tests climb
 * from judging one folder, through resolving one candidate, to the full search order of
 * environment variable, program folders and working folder, and end with the editor's report
 * lines. The search depends on the environment and the working folder, which belong to the whole
 * process, so these tests must not run side by side as threads of one process.
 */
#include "plugin/bridge/ResourceRoot.h"

#include "tests/bridge/BridgeTestFolder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>

namespace {
namespace TONEWELL_UNITY_ID {

using namespace tonewell;
namespace fs = std::filesystem;

// Runs each test with the variable unset and the working folder restored afterwards.
class ResourceRootTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        oldCwd = fs::current_path();
        unsetenv(kResourceRootEnvironmentVariable);
        // Standing in an empty folder keeps a resources folder at the place the tests were started
        // from out of the search.
        fs::current_path(empty.Path());
    }
    // Runs before the fixture's members are destroyed, so the process has left the folder of
    // "empty" by then.
    void TearDown() override
    {
        unsetenv(kResourceRootEnvironmentVariable);
        fs::current_path(oldCwd);
    }
    fs::path oldCwd;
    tonewell::test::BridgeFolder empty;
    tonewell::test::BridgeFolder folder;
};

TEST_F(ResourceRootTest, ValidRootNeedsIndexOrFactoryPresets)
{
    EXPECT_FALSE(isValidResourceRoot(folder.Path() / "missing"));
    fs::create_directories(folder.Path() / "a/ui");
    EXPECT_FALSE(isValidResourceRoot(folder.Path() / "a"));
    // Either mark is enough alone: this root has the presets folder and no index.html.
    fs::create_directories(folder.Path() / "b/ui/presets/factory");
    EXPECT_TRUE(isValidResourceRoot(folder.Path() / "b"));
    fs::create_directories(folder.Path() / "c/ui/index.html");  // a folder named index.html counts
    EXPECT_TRUE(isValidResourceRoot(folder.Path() / "c"));
    folder.Write("d/ui/presets/factory", "a file, not a folder");
    EXPECT_FALSE(isValidResourceRoot(folder.Path() / "d"));
}

TEST_F(ResourceRootTest, CandidateFindsGrandparentResources)
{
    folder.Write("D/resources/ui/index.html", "x");
    fs::create_directories(folder.Path() / "D/bin");
    // The candidate itself does not exist. Its parent is D/bin and its grandparent D, where
    // resources holds the UI. The next line starts one level higher, at D/bin, and reaches the
    // same folder.
    EXPECT_EQ(resolveRootCandidate(folder.Path() / "D/bin/resources"), folder.Path() / "D/resources");
    EXPECT_EQ(resolveRootCandidate(folder.Path() / "D/bin"), folder.Path() / "D/resources");
    // An empty path means nothing was found, for an empty candidate as for one with no UI nearby.
    EXPECT_TRUE(resolveRootCandidate({}).empty());
    EXPECT_TRUE(resolveRootCandidate(folder.Path() / "elsewhere").empty());
}

TEST_F(ResourceRootTest, EnvironmentWinsThenItsAssetsFolder)
{
    folder.Write("X/ui/index.html", "x");
    folder.Write("prog/resources/ui/index.html", "x");
    setenv(kResourceRootEnvironmentVariable, (folder.Path() / "X").c_str(), 1);
    // The program folder holds a valid UI as well, so this result shows precedence and not just
    // the only match.
    EXPECT_EQ(locateResourceRoot({folder.Path() / "prog"}), folder.Path() / "X");

    folder.Write("Y/assets/resources/ui/index.html", "x");
    fs::create_directories(folder.Path() / "Y/nothing");
    setenv(kResourceRootEnvironmentVariable, (folder.Path() / "Y").c_str(), 1);
    // With no program folders given and an empty working folder, only the variable can lead here.
    EXPECT_EQ(locateResourceRoot({}), folder.Path() / "Y/assets/resources");

    setenv(kResourceRootEnvironmentVariable, (folder.Path() / "missing").c_str(), 1);
    // A variable naming a missing folder does not end the search; the program folders still get
    // their turn.
    EXPECT_EQ(locateResourceRoot({folder.Path() / "prog"}), folder.Path() / "prog/resources");
}

TEST_F(ResourceRootTest, ProgramFolderWinsOverWorkingFolder)
{
    folder.Write("prog/resources/ui/index.html", "x");
    // "empty" is the working folder during a test, so this puts a competing UI there.
    empty.Write("resources/ui/index.html", "planted");
    EXPECT_EQ(locateResourceRoot({folder.Path() / "prog"}), folder.Path() / "prog/resources");
    // Only when no candidate holds a UI does the working folder count.
    EXPECT_EQ(locateResourceRoot({folder.Path() / "none"}), empty.Path() / "resources");
}

TEST_F(ResourceRootTest, EditorReportLinesNameWhatWasFound)
{
    folder.Write("prog/bin/app", "");
    // Presets without index.html make the root valid while the page is missing, which is the case
    // the NO in the fifth line reports.
    fs::create_directories(folder.Path() / "prog/resources/ui/presets/factory");
    std::vector<std::string> lines;
    const auto r = resolveEditorResourceRoot({}, folder.Path() / "prog/bin/app",
                                             [&](std::string_view l) { lines.emplace_back(l); });
    EXPECT_EQ(r, folder.Path() / "prog/resources");
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "[PluginEditor] exe       : " + (folder.Path() / "prog/bin/app").string());
    EXPECT_EQ(lines[2], "[PluginEditor] adapter   : ");
    EXPECT_EQ(lines[3], "[PluginEditor] resolved  : " + r.string());
    EXPECT_EQ(lines[4], "[PluginEditor] index.html exists: NO (" + (r / "ui" / "index.html").string() + ")");

    // Each call reports five lines, found or not, so the earlier ones must go before counting
    // again.
    lines.clear();
    EXPECT_TRUE(resolveEditorResourceRoot({}, folder.Path() / "nowhere/app",
                                          [&](std::string_view l) { lines.emplace_back(l); })
                    .empty());
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[4], "[PluginEditor] WARNING: resource root NOT found \xE2\x80\x93 UI will show fallback");
}

} // namespace TONEWELL_UNITY_ID
} // namespace
