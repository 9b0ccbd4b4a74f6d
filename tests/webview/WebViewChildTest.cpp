// How the editor starts, talks to and ends its web view program, with a stand-in program
// (WebViewProbe.cpp) that reports what it got and behaves as told.

#include "plugin/webview/WebViewChild.h"
#include "tests/webview/WebViewTestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>

namespace {
namespace TONEWELL_UNITY_ID {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tonewell::webview::FindHelperBeside;
using tonewell::webview::Message;
using tonewell::webview::MessageType;
using tonewell::webview::WebViewChild;
using tonewell::webview::test::NextMessage;
using tonewell::webview::test::ReadLines;
using tonewell::webview::test::TempFolder;

// Compares whole lines, so a caller that knows only the start of a line has to search for itself.
bool Contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Mode and report path reach the probe through this process's environment, so both must be set
// before Start. They stay set afterwards, and the next call overwrites them. A failed start is
// recorded here but still returns null, so callers assert on the pointer before using it.
std::unique_ptr<WebViewChild> StartProbe(const std::string& mode, const fs::path& report = {}) {
    ::setenv("WEBVIEW_PROBE_MODE", mode.c_str(), 1);
    // Without this, a probe started with no report would inherit the path an earlier test had set.
    if (report.empty())
        ::unsetenv("WEBVIEW_PROBE_REPORT");
    else
        ::setenv("WEBVIEW_PROBE_REPORT", report.c_str(), 1);
    std::string error;
    auto child = WebViewChild::Start({TEST_WEBVIEW_PROBE, {}}, error);
    EXPECT_NE(child, nullptr) << error;
    return child;
}

// ---- where the program is looked for ------------------------------------------------------

struct HelperPlacement {
    const char* name;
    // Gets the temporary root, not the module's folder, so that a case can also put the helper
    // outside "lib".
    void (*make)(const fs::path& folder);
    bool found;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the
// struct's raw bytes.
void PrintTo(const HelperPlacement& c, std::ostream* os) { *os << c.name; }

// The temporary stream closes at the end of its statement, so the file is complete before its mode
// changes. chmod sets the exact bits whatever the umask, which the 0755 and 0644 cases depend on.
// The parent folder must already exist.
void WriteFile(const fs::path& file, unsigned mode) {
    std::ofstream(file) << "#!/bin/sh\n";
    ::chmod(file.c_str(), mode);
}

class WebViewHelperLookup : public ::testing::TestWithParam<HelperPlacement> {};

TEST_P(WebViewHelperLookup, OnlyAnExecutableFileBesideTheModuleCounts) {
    TempFolder temp;
    // Only the "lib" folder is created, never the module file, so the lookup has to work from the
    // path alone.
    const fs::path module = temp.path() / "lib" / "QuillvaneGuitar.so";
    fs::create_directories(module.parent_path());
    GetParam().make(temp.path());
    const fs::path found = FindHelperBeside(module);
    if (GetParam().found)
        EXPECT_EQ(found, module.parent_path() / "quillvane-webview");
    else
        EXPECT_TRUE(found.empty()) << found;
}

// The case names become part of the test names, so they must be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(
    WebView, WebViewHelperLookup,
    ::testing::Values(
        HelperPlacement{"ExecutableBesideTheModule", [](const fs::path& t) { WriteFile(t / "lib" / "quillvane-webview", 0755); },
                        true},
        HelperPlacement{"Missing", [](const fs::path&) {}, false},
        HelperPlacement{"NotExecutable", [](const fs::path& t) { WriteFile(t / "lib" / "quillvane-webview", 0644); },
                        false},
        HelperPlacement{"AFolderOfThatName",
                        [](const fs::path& t) { fs::create_directories(t / "lib" / "quillvane-webview"); }, false},
        HelperPlacement{"OnlyInTheParentFolder",
                        [](const fs::path& t) { WriteFile(t / "quillvane-webview", 0755); }, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The one helper lies in a folder that is both PATH and the working folder, while the module's own
// folder does not exist. Any fallback to either place would therefore return a path and fail the
// test.
TEST(WebViewHelperLookup, NeverSearchesThePathOrTheWorkingFolder) {
    TempFolder temp;
    WriteFile(temp.path() / "quillvane-webview", 0755);
    // Copied into a string because the pointer from getenv may not survive the setenv that
    // follows.
    const std::string oldPath = ::getenv("PATH") != nullptr ? ::getenv("PATH") : "";
    ::setenv("PATH", temp.path().c_str(), 1);
    const fs::path cwd = fs::current_path();
    fs::current_path(temp.path());
    const fs::path found = FindHelperBeside("/nonexistent/folder/QuillvaneGuitar.so");
    // Working folder and PATH are put back before the checks, and before TempFolder goes out of
    // scope.
    fs::current_path(cwd);
    ::setenv("PATH", oldPath.c_str(), 1);
    EXPECT_TRUE(found.empty()) << found;
    EXPECT_TRUE(FindHelperBeside({}).empty());
}

// ---- starting --------------------------------------------------------------------------------

TEST(WebViewChildStart, RefusesAMissingOrRelativeProgramWithAReason) {
    std::string error;
    EXPECT_EQ(WebViewChild::Start({"/nonexistent/quillvane-webview", {}}, error), nullptr);
    EXPECT_NE(error.find("No such file"), std::string::npos) << error;
    // Cleared so that the second check cannot pass on the message left by the first.
    error.clear();
    EXPECT_EQ(WebViewChild::Start({"quillvane-webview", {}}, error), nullptr);
    EXPECT_FALSE(error.empty());
}

// Spoils everything a child would inherit (descriptors, environment, signal mask, signal
// dispositions), starts the probe, restores the host's state, then reads in the probe's report
// what got through.
TEST(WebViewChildStart, ChildGetsItsSocketAloneAndAToolkitNeutralEnvironment) {
    TempFolder temp;
    const fs::path report = temp.path() / "report.txt";
    // A descriptor of ours without close-on-exec, as hosts often leave them.
    const int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 0);
    ::setenv("GTK_PATH", "/host/gtk2/modules", 1);
    ::setenv("GTK_MODULES", "host-gtk2-module", 1);
    ::setenv("LD_LIBRARY_PATH", "/host/bundled/libs", 1);
    ::setenv("GDK_BACKEND", "wayland", 1);
    ::setenv("WEBVIEW_PROBE_KEPT", "yes", 1);
    sigset_t usr1, old;
    // Blocked signals and ignored dispositions both survive fork and exec, so the child has them
    // unless starting it resets them. The two signal checks at the end of the test look for that
    // reset.
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &usr1, &old);
    struct sigaction ignore {}, oldPipe {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &oldPipe);

    auto child = StartProbe("until-eof", report);

    ::sigaction(SIGPIPE, &oldPipe, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    for (const char* name : {"GTK_PATH", "GTK_MODULES", "LD_LIBRARY_PATH", "GDK_BACKEND", "WEBVIEW_PROBE_KEPT"})
        ::unsetenv(name);
    ::close(leaked);
    ASSERT_NE(child, nullptr);
    // Ends the probe before its report is read, so that no lines are still to be written.
    child->Stop(2s);

    const auto lines = ReadLines(report);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(Contains(lines, "arg: " + std::string(TEST_WEBVIEW_PROBE)));
    EXPECT_TRUE(Contains(lines, "arg: --socket-fd"));
    EXPECT_TRUE(Contains(lines, "arg: 3"));
    EXPECT_TRUE(Contains(lines, "arg: --parent-pid"));
    EXPECT_TRUE(Contains(lines, "arg: " + std::to_string(::getpid())));
    // The parent id is checked twice: as the argument the child was given and as the parent it
    // really has.
    EXPECT_TRUE(Contains(lines, "ppid: " + std::to_string(::getpid())));
    EXPECT_TRUE(Contains(lines, "fd3-socket: yes"));
    EXPECT_TRUE(Contains(lines, "stdin: /dev/null"));
    std::vector<std::string> fds;
    std::copy_if(lines.begin(), lines.end(), std::back_inserter(fds), [](const std::string& l) { return l.rfind("fd: ", 0) == 0; });
    std::sort(fds.begin(), fds.end());
    // Compares the full list, so one extra inherited descriptor fails the test. Sorting as text is
    // enough for these single digits.
    EXPECT_EQ(fds, (std::vector<std::string>{"fd: 0", "fd: 1", "fd: 2", "fd: 3"}));
    EXPECT_TRUE(Contains(lines, "env: WEBVIEW_PROBE_KEPT=yes"));
    EXPECT_TRUE(Contains(lines, "env: GDK_BACKEND=x11"));
    // rfind with position 0 returns 0 only if the line begins with the prefix; any other result
    // means the variable is not on that line.
    for (const auto& line : lines) {
        EXPECT_NE(line.rfind("env: GTK_PATH=", 0), 0u) << line;
        EXPECT_NE(line.rfind("env: GTK_MODULES=", 0), 0u) << line;
        EXPECT_NE(line.rfind("env: LD_LIBRARY_PATH=", 0), 0u) << line;
        // Checked besides the x11 line above, because an environment block can hold the same name
        // twice.
        EXPECT_NE(line, "env: GDK_BACKEND=wayland");
    }
    EXPECT_TRUE(Contains(lines, "sigusr1-blocked: no"));
    EXPECT_TRUE(Contains(lines, "sigpipe-default: yes"));
}

// ---- ending ----------------------------------------------------------------------------------

struct EndingCase {
    const char* name;
    const char* mode;
    // Must equal ExitDescription exactly; signal 15 is SIGTERM and signal 9 is SIGKILL.
    const char* howItEnded;
};

void PrintTo(const EndingCase& c, std::ostream* os) { *os << c.name; }

class WebViewChildStop : public ::testing::TestWithParam<EndingCase> {};

TEST_P(WebViewChildStop, EndsAndReapsTheChildWithinItsBound) {
    auto child = StartProbe(GetParam().mode);
    ASSERT_NE(child, nullptr);
    const pid_t pid = child->Pid();
    // Gives an "exit:" probe up to 200 x 10 ms = 2 s to end by itself, so that Stop meets a child
    // that is already dead.
    if (std::string(GetParam().mode).rfind("exit:", 0) == 0) {
        for (int i = 0; i < 200 && !tonewell::webview::test::ProcessEnded(pid); ++i) ::usleep(10'000);
    }
    const auto started = std::chrono::steady_clock::now();
    child->Stop(200ms);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(child->ExitDescription(), GetParam().howItEnded);
    // Reaped here: no zombie is left for the host.
    int status = 0;
    // A return of 0 would mean a child still running, and the pid itself a zombie collected only
    // now. -1 with ECHILD means Stop had already reaped it.
    EXPECT_EQ(::waitpid(pid, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    // Bounded: two grace periods and the last wait after SIGKILL, never an open-ended wait.
    EXPECT_LT(took, 5s);
    EXPECT_EQ(child->SocketFd(), -1);
}

// Each case ends at a different stage: closing the socket, SIGTERM, SIGKILL, or before Stop
// begins. With a 200 ms grace, "ignore-all" sits through about 400 ms before it is killed.
INSTANTIATE_TEST_SUITE_P(WebView, WebViewChildStop,
                         ::testing::Values(EndingCase{"EndsOnEndOfFile", "until-eof", "exit code 4"},
                                           EndingCase{"EndsOnTerminate", "until-term", "signal 15"},
                                           EndingCase{"IgnoresEverythingButKill", "ignore-all", "signal 9"},
                                           EndingCase{"HadExitedAlready", "exit:7", "exit code 7"}),
                         [](const auto& info) { return std::string(info.param.name); });

// With SIGCHLD ignored the exit status is lost, so only HasExited and the time are checked, not
// the description. The second Stop runs when there is no child left to wait for.
TEST(WebViewChildStop, IsIdempotentAndSurvivesAHostThatReapsItsOwnChildren) {
    struct sigaction autoReap {}, old {};
    autoReap.sa_handler = SIG_IGN; // children are reaped by the kernel: waitpid finds none
    ::sigaction(SIGCHLD, &autoReap, &old);
    auto child = StartProbe("until-eof");
    ASSERT_NE(child, nullptr);
    const auto started = std::chrono::steady_clock::now();
    child->Stop(200ms);
    child->Stop(200ms);
    ::sigaction(SIGCHLD, &old, nullptr);
    EXPECT_TRUE(child->HasExited());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

// ---- talking ---------------------------------------------------------------------------------

TEST(WebViewChildTalk, MalformedPacketsAreSkippedAndTheEndIsSeen) {
    auto child = StartProbe("junk");
    ASSERT_NE(child, nullptr);
    // Oversized, unknown type, then one good message, then the end of the stream.
    std::vector<WebViewChild::ReadResult> results;
    Message last;
    // A probe that never closes its end fails the comparison below after 10 s instead of hanging
    // the test.
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
        Message m;
        const auto r = child->ReceiveOne(m);
        // ReceiveOne returns at once when nothing has arrived, so the loop polls every 2 ms and
        // leaves these results out of the record.
        if (r == WebViewChild::ReadResult::WouldBlock) {
            ::usleep(2000);
            continue;
        }
        results.push_back(r);
        if (r == WebViewChild::ReadResult::Message) last = m;
        // Closed is recorded before the loop ends, so it must be the last entry in the expected
        // sequence.
        if (r == WebViewChild::ReadResult::Closed) break;
    }
    using R = WebViewChild::ReadResult;
    // The good message after two malformed packets shows that a bad packet costs only itself, not
    // the connection.
    EXPECT_EQ(results, (std::vector<R>{R::Malformed, R::Malformed, R::Message, R::Closed}));
    EXPECT_EQ(last.type, MessageType::PageFinished);
    EXPECT_EQ(last.text, "ok");
}

TEST(WebViewChildTalk, SendingToAChildThatIsGoneFailsQuietly) {
    struct sigaction defaultPipe {}, old {};
    defaultPipe.sa_handler = SIG_DFL; // a stray SIGPIPE would end this test program
    ::sigaction(SIGPIPE, &defaultPipe, &old);
    auto child = StartProbe("exit:0");
    ASSERT_NE(child, nullptr);
    bool closed = false;
    // Waits until the child's end is closed, so the first Send below really meets a vanished peer.
    // The second, after Stop, covers a child object that has given up its socket.
    EXPECT_FALSE(NextMessage(*child, 10s, &closed).has_value());
    EXPECT_TRUE(closed);
    EXPECT_FALSE(child->Send(tonewell::webview::TextMessage(MessageType::Load, "http://127.0.0.1:1/")));
    child->Stop();
    EXPECT_FALSE(child->Send(tonewell::webview::TextMessage(MessageType::Load, "http://127.0.0.1:1/")));
    ::sigaction(SIGPIPE, &old, nullptr);
}

TEST(WebViewChildTalk, AMessageThatCannotBeEncodedIsNotSent) {
    auto child = StartProbe("until-eof");
    ASSERT_NE(child, nullptr);
    EXPECT_FALSE(child->Send(tonewell::webview::TextMessage(MessageType::Load, std::string(70000, 'a'))));
    // The refused message must leave the connection usable, so an ordinary one still goes through.
    EXPECT_TRUE(child->Send(tonewell::webview::TextMessage(MessageType::Load, "data:text/plain,a")));
}

} // namespace TONEWELL_UNITY_ID
} // namespace
