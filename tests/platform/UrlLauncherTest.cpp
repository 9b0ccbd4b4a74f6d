// Opening addresses in the browser: which addresses pass, and that the opener receives the
// address as its one argument without a shell and is reaped afterwards.

#include "platform/Log.h"
#include "platform/UrlLauncher.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tonewell::platform {
namespace {
namespace TONEWELL_UNITY_ID {

namespace fs = std::filesystem;

TEST(BrowserUrlCheck, AcceptsOnlyHttpAndHttpsWithAHostAndNoSpacesOrControls)
{
    // The prefix up to the slash after the host is 20 bytes, so AtLimit is exactly
    // kMaxBrowserUrlLength bytes long and OverLimit one more.
    struct Case {
        const char* name;
        // A std::string, since a plain C string would end at the Nul case's zero byte. The length
        // of 21 given there covers the 20-byte prefix and the NUL, leaving out the x.
        std::string url;
        bool accepted;
    } const cases[] = {
        {"Https", "https://example.com", true},
        {"HttpWithPathQueryFragment", "http://example.com/a/b?c=d&e=f#g", true},
        {"PortAndCredentials", "https://user:pw@example.com:8443/x", true},
        {"Ipv6", "http://[::1]:8080/", true},
        {"ShellMetacharactersAreJustBytes", "https://example.com/$(id);`id`|x&y", true},
        {"UpperCaseScheme", "HTTPS://example.com", false},
        {"OtherScheme", "file:///etc/passwd", false},
        {"JavascriptScheme", "javascript:alert(1)", false},
        {"SchemeRelative", "//example.com", false},
        {"NoHost", "https://", false},
        {"NoHostBeforePath", "https:///etc/passwd", false},
        {"OnlyCredentials", "https://user@/x", false},
        {"EmptyPort", "https://:80/", false},
        {"UnterminatedIpv6", "http://[::1/", false},
        {"Space", "https://example.com/a b", false},
        {"Tab", "https://example.com/a\tb", false},
        {"Newline", "https://example.com/\n--foo", false},
        {"Nul", std::string("https://example.com/\0x", 21), false},
        {"Delete", "https://example.com/\x7f", false},
        {"Empty", "", false},
        {"LeadingDash", "-https://example.com", false},
        {"AtLimit", "https://example.com/" + std::string(kMaxBrowserUrlLength - 20, 'a'), true},
        {"OverLimit", "https://example.com/" + std::string(kMaxBrowserUrlLength - 19, 'a'), false},
    };
    for (const auto& c : cases) {
        const auto reason = CheckBrowserUrl(c.url);
        EXPECT_EQ(!reason.has_value(), c.accepted) << c.name << (reason ? ": " + *reason : "");
        if (reason) {
            EXPECT_FALSE(reason->empty()) << c.name;
        }
    }
}

// A temporary PATH holding a fake opener that records its arguments, NUL-separated.
class FakeOpener : public ::testing::Test {
protected:
    // PATH becomes the temporary folder alone, so a search of it finds no real opener, and a test
    // that installs none sees a missing program. The old value is copied before setenv can
    // invalidate it, and an unset PATH is kept as nullopt so that TearDown unsets it again.
    void SetUp() override
    {
        folder_ = std::make_unique<tonewell::test::TempFolder>("qv-opener");
        dir_ = folder_->path();
        record_ = dir_ / "argv";
        const char* path = std::getenv("PATH");
        oldPath_ = path ? std::optional<std::string>(path) : std::nullopt;
        ::setenv("PATH", dir_.c_str(), 1);
    }
    void TearDown() override
    {
        if (oldPath_)
            ::setenv("PATH", oldPath_->c_str(), 1);
        else
            ::unsetenv("PATH");
        folder_.reset();
    }
    void InstallOpener(int exitCode)
    {
        const fs::path script = dir_ / kBrowserOpenerProgram;
        std::ofstream out(script);
        // The script sets its own PATH, as the inherited one holds only the fake and mv would not
        // be found. It writes to a .part file and then renames it, so record_ never appears half
        // written. $0 goes in first, which puts the address at index 1.
        out << "#!/bin/sh\nPATH=/usr/bin:/bin\n"
            << "for a in \"$0\" \"$@\"; do printf '%s\\0' \"$a\"; done > '" << record_.string() << ".part'\n"
            << "mv '" << record_.string() << ".part' '" << record_.string() << "'\n"
            << "exit " << exitCode << "\n";
        // Flushes the script and ends the write access, since Linux refuses to execute a file that
        // is open for writing.
        out.close();
        ::chmod(script.c_str(), 0755);
    }
    // Polls until the script's rename makes record_ appear, and gives nullopt when the wait runs
    // out, so that "never ran" differs from an empty list.
    std::optional<std::vector<std::string>> RecordedArguments(std::chrono::milliseconds wait = std::chrono::seconds(10))
    {
        const auto until = std::chrono::steady_clock::now() + wait;
        while (!fs::exists(record_)) {
            if (std::chrono::steady_clock::now() > until)
                return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::ifstream in(record_, std::ios::binary);
        std::vector<std::string> args;
        std::string arg;
        while (std::getline(in, arg, '\0'))
            args.push_back(arg);
        return args;
    }
    // Child processes of this process that still exist, zombies included.
    static std::vector<std::string> LiveChildren()
    {
        std::vector<std::string> children;
        // The kernel lists a child under the thread that created it, so the files of all threads
        // are read, in case the opener was started from another one.
        for (const auto& task : fs::directory_iterator("/proc/self/task")) {
            std::ifstream in(task.path() / "children");
            std::string pid;
            while (in >> pid)
                children.push_back(pid);
        }
        return children;
    }

    std::unique_ptr<tonewell::test::TempFolder> folder_;
    fs::path dir_;
    fs::path record_;
    std::optional<std::string> oldPath_;
};

TEST_F(FakeOpener, AddressIsTheOpenersOneArgumentVerbatim)
{
    InstallOpener(0);
    // A shell would run the touch and leave a file named pwned; ${IFS} stands in for the space
    // that the address check refuses. Both the current folder and the opener's are searched for
    // that file below.
    const std::string url = "https://example.com/$(touch${IFS}pwned);`id`|x&y='z'";
    ASSERT_TRUE(OpenUrlInBrowser(url, BrowserLaunchWait::UntilOpenerExits));
    const auto args = RecordedArguments();
    ASSERT_TRUE(args.has_value());
    ASSERT_EQ(args->size(), 2u);
    EXPECT_EQ(fs::path((*args)[0]).filename(), kBrowserOpenerProgram);
    EXPECT_EQ((*args)[1], url);
    EXPECT_FALSE(fs::exists("pwned"));
    EXPECT_FALSE(fs::exists(dir_ / "pwned"));
}

TEST_F(FakeOpener, RefusedAddressStartsNothingAndLogs)
{
    InstallOpener(0);
    ScopedLogCapture log;
    EXPECT_FALSE(OpenUrlInBrowser("file:///etc/passwd", BrowserLaunchWait::UntilOpenerExits));
    EXPECT_FALSE(OpenUrlInBrowser("https://example.com/a b", BrowserLaunchWait::UntilOpenerExits));
    // An absent record can only be waited out, so the wait is cut to 100 ms. The installed opener
    // would have written one had it been started.
    EXPECT_FALSE(RecordedArguments(std::chrono::milliseconds(100)).has_value());
    EXPECT_TRUE(log.Contains("[UrlLauncher] refused to open an address"));
}

TEST_F(FakeOpener, MissingOrFailingOpenerIsReported)
{
    ScopedLogCapture log;
    EXPECT_FALSE(OpenUrlInBrowser("https://example.com", BrowserLaunchWait::UntilOpenerExits));
    EXPECT_TRUE(log.Contains("[UrlLauncher] could not start xdg-open"));
    // Until here the folder held no program, so the launch itself failed. Now the opener starts
    // but exits with 3, which can be reported because the call waits for its exit.
    InstallOpener(3);
    EXPECT_FALSE(OpenUrlInBrowser("https://example.com", BrowserLaunchWait::UntilOpenerExits));
    EXPECT_TRUE(log.Contains("[UrlLauncher] xdg-open reported a failure"));
}

TEST_F(FakeOpener, DetachedLaunchReapsTheOpener)
{
    InstallOpener(0);
    ASSERT_TRUE(LiveChildren().empty());
    ASSERT_TRUE(OpenUrlInBrowser("https://example.com/detached"));
    const auto args = RecordedArguments();
    ASSERT_TRUE(args.has_value());
    EXPECT_EQ(args->back(), "https://example.com/detached");
    // The record is renamed into place before the script exits, so the opener may still be running
    // or unreaped at this point; the loop gives it up to 10 s to vanish.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!LiveChildren().empty() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(LiveChildren().empty()) << "the opener was left as a zombie";
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::platform
