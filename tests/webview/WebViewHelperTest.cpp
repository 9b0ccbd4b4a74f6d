// The web view program itself (GTK 3 + WebKitGTK under a virtual display), driven over its
// socket the way the editor drives it.

#include "plugin/webview/WebViewChild.h"
#include "tests/webview/WebViewTestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

// Handed to posix_spawn further down, so a program started directly there sees the same display
// and folder variables as one started through WebViewChild.
extern char** environ;

namespace {
namespace TONEWELL_UNITY_ID {

using namespace std::chrono_literals;
using tonewell::webview::Message;
using tonewell::webview::MessageType;
using tonewell::webview::TextMessage;
using tonewell::webview::WebViewChild;
using tonewell::webview::test::NextOfType;

constexpr auto kStartLimit = 30s; // the first WebKit start on a cold machine is slow

// The program keeps its cache and site data under the XDG folders it inherits: those of a
// throw-away folder, not the user's.
class PrivateDataFolders final : public ::testing::Environment {
public:
    // googletest runs this before the first test, so each program started later inherits the
    // changed variables. The last argument of setenv overwrites values that are already set;
    // without it the user's own folders would stay in use.
    void SetUp() override {
        for (const char* name : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"})
            ::setenv(name, (folder.path() / name).c_str(), 1);
    }

private:
    // A member and not a local of SetUp, because the folder has to exist for as long as programs
    // that write to it are running.
    tonewell::webview::test::TempFolder folder;
};

// The initializer runs during static initialization and so registers the environment before the
// tests start. googletest takes ownership of the object, so it must not be deleted here.
const auto* const kPrivateFolders = ::testing::AddGlobalTestEnvironment(new PrivateDataFolders);

// Gives each test its own running program. SetUp returns only after the hello has arrived, so a
// test body can send at once and a broken start is reported here and not as a timeout later.
class WebViewHelper : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        child = WebViewChild::Start({TEST_WEBVIEW_HELPER, {}}, error);
        ASSERT_NE(child, nullptr) << error;
        // Reading takes the message off the socket, so the hello is kept in a member for the test
        // that looks at its fields.
        const auto hello = NextOfType(*child, MessageType::Hello, kStartLimit);
        ASSERT_TRUE(hello.has_value()) << "no hello: " << child->ExitDescription();
        helloMessage = *hello;
    }

    // Repeats the id of the question, which is how the program matches a decision to the
    // navigation it is holding. The ASSERT leaves only this function: after a failed send the test
    // is marked as failed, but the caller carries on.
    void Answer(const Message& navigation, bool allow) {
        Message decision;
        decision.type = MessageType::Decision;
        decision.id = navigation.id;
        decision.allow = allow;
        ASSERT_TRUE(child->Send(decision));
    }

    // Loads the address, expects to be asked about it and allows it; true when it finished.
    bool LoadAllowed(const std::string& url) {
        EXPECT_TRUE(child->Send(TextMessage(MessageType::Load, url)));
        // The waits must follow the order in which messages arrive, because NextOfType throws away
        // what it skips. Waiting for PageFinished first would swallow the question, and the
        // navigation would stay unanswered.
        const auto asked = NextOfType(*child, MessageType::Navigation, kStartLimit);
        // Testing the optional first keeps a timeout from being dereferenced. The address must
        // come back exactly as it was sent.
        if (!asked || asked->text != url) {
            ADD_FAILURE() << "not asked about " << url;
            return false;
        }
        Answer(*asked, true);
        const auto finished = NextOfType(*child, MessageType::PageFinished, kStartLimit);
        // False on a timeout, on a closed socket and when another address finished.
        return finished && finished->text == url;
    }

    std::unique_ptr<WebViewChild> child;
    Message helloMessage;
};

TEST_F(WebViewHelper, SaysHelloWithItsProtocolVersionAndPlugWindow) {
    EXPECT_EQ(helloMessage.version, tonewell::webview::kProtocolVersion);
    // A hello carries the window in the general id field, so 0 here would mean that no plug window
    // was made.
    EXPECT_NE(helloMessage.id, 0u);
}

TEST_F(WebViewHelper, AsksAboutEveryNavigationAndFinishesAnAllowedOne) {
    EXPECT_TRUE(LoadAllowed("data:text/html,<p>allowed</p>"));
}

TEST_F(WebViewHelper, ARefusedNavigationNeverLoadsAndTheNextOneStillDoes) {
    ASSERT_TRUE(child->Send(TextMessage(MessageType::Load, "data:text/html,<p>refused</p>")));
    const auto asked = NextOfType(*child, MessageType::Navigation, kStartLimit);
    ASSERT_TRUE(asked.has_value());
    Answer(*asked, false);
    // Nothing is expected here, so a passing run waits the full 1.5 seconds. A closed socket would
    // also give an empty result, which is why the load after it is needed: it shows that the
    // program is still running and still asks.
    EXPECT_FALSE(NextOfType(*child, MessageType::PageFinished, 1500ms).has_value());
    EXPECT_TRUE(LoadAllowed("data:text/html,<p>second</p>"));
}

TEST_F(WebViewHelper, NavigationsThePageStartsAreAskedToo) {
    // The script starts the second navigation by itself, with no Load sent for it. Names under
    // .invalid are reserved and do not resolve, and the navigation is refused below in any case.
    const std::string page = "data:text/html,<script>location.href='https://example.invalid/next'</script>";
    ASSERT_TRUE(child->Send(TextMessage(MessageType::Load, page)));
    auto first = NextOfType(*child, MessageType::Navigation, kStartLimit);
    ASSERT_TRUE(first.has_value());
    // The first page has to be allowed, since its script runs only once the page loads.
    Answer(*first, true);
    // A PageFinished for the first page may come before this question; NextOfType skips it.
    const auto second = NextOfType(*child, MessageType::Navigation, kStartLimit);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->text, "https://example.invalid/next");
    // Two questions with the same id could not be told apart when their decisions come back.
    EXPECT_NE(second->id, first->id);
    Answer(*second, false);
}

// A loopback port that nothing listens on (and that the web view does not block outright, as
// it does the well-known ports).
int ClosedLoopbackPort() {
    // The zeroed address leaves the port at 0, which asks the kernel to pick a free one on bind.
    // getsockname then reads the choice back. The socket never listens and is closed again, so a
    // connection to that port is refused.
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Goes in as the size of the buffer and comes back as the size of the address written, so it
    // cannot be const.
    socklen_t length = sizeof address;
    ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(s);
    // The port is stored in network byte order and has to be converted before it is put into an
    // address as text.
    return ntohs(address.sin_port);
}

TEST_F(WebViewHelper, AFailedLoadIsReportedAsANetworkError) {
    const std::string url = "http://127.0.0.1:" + std::to_string(ClosedLoopbackPort()) + "/";
    ASSERT_TRUE(child->Send(TextMessage(MessageType::Load, url)));
    const auto asked = NextOfType(*child, MessageType::Navigation, kStartLimit);
    ASSERT_TRUE(asked.has_value());
    // The question comes before any connection is tried, so the load must be allowed first for the
    // refused connection to show up as an error.
    Answer(*asked, true);
    const auto error = NextOfType(*child, MessageType::NetworkError, kStartLimit);
    ASSERT_TRUE(error.has_value());
    EXPECT_FALSE(error->text.empty());
}

TEST_F(WebViewHelper, JunkFromTheEditorSideChangesNothing) {
    const int fd = child->SocketFd();
    // Writes straight to the socket, past Encode, which would refuse some of these packets.
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE would
    // end the whole test program.
    auto raw = [&](std::vector<std::uint8_t> bytes) { ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); };
    raw(std::vector<std::uint8_t>(tonewell::webview::kMaxPacketBytes + 100, 'L')); // oversized
    raw({'?', 1, 2});                                                             // unknown type
    raw({'D', 1, 0, 0, 0, 0, 0, 0, 0, 9});                                        // bad allow byte
    raw({'D', 0x55, 0, 0, 0, 0, 0, 0, 0, 1});                                     // no such decision
    raw({'Z', 0, 0, 0, 0, 0, 0, 0, 0});                                           // zero size
    raw({'Z', 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});                   // absurd size
    raw({'H', 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0});                               // its own kind
    raw({'L', 0xC3});                                                             // broken text
    // A full load with question, decision and finish shows that none of the packets ended the
    // program or upset its handling of later messages.
    EXPECT_TRUE(LoadAllowed("data:text/html,<p>still here</p>"));
}

TEST_F(WebViewHelper, EndsByItselfWhenItsSocketCloses) {
    const pid_t pid = child->Pid();
    ::shutdown(child->SocketFd(), SHUT_RDWR); // end of file, no quit message
    // Polls for up to 200 times 10 ms, about two seconds. An ended child stays a zombie until its
    // parent collects it, and ProcessEnded counts a zombie as ended, so the loop can finish before
    // Stop is called.
    for (int i = 0; i < 200 && !tonewell::webview::test::ProcessEnded(pid); ++i) ::usleep(10'000);
    EXPECT_TRUE(tonewell::webview::test::ProcessEnded(pid));
    // Called only after the process has ended, so the exit code below cannot be the result of
    // anything Stop does.
    child->Stop();
    EXPECT_EQ(child->ExitDescription(), "exit code 0");
}

TEST_F(WebViewHelper, EndsOnQuitWithoutBeingSignalled) {
    child->Stop(5s);
    // Only a process that exits by itself has an exit code, so this text rules out death by a
    // signal.
    EXPECT_EQ(child->ExitDescription(), "exit code 0");
}

// ---- started wrongly -------------------------------------------------------------------------

struct BadStart {
    // Also becomes the end of the test's name, so it must be unique and made of letters and
    // digits.
    const char* name;
    std::vector<std::string> arguments; // after the program; "$PID" becomes this process's id
    int exitCode;
};

// googletest finds this by argument type and prints the name in failure messages; without it the
// struct would appear as raw bytes.
void PrintTo(const BadStart& c, std::ostream* os) { *os << c.name; }

class WebViewHelperBadStart : public ::testing::TestWithParam<BadStart> {};

TEST_P(WebViewHelperBadStart, EndsAtOnceWithItsCode) {
    std::vector<std::string> args = {TEST_WEBVIEW_HELPER};
    // The id is filled in here, in the process that is about to become the parent.
    for (const auto& a : GetParam().arguments) args.push_back(a == "$PID" ? std::to_string(::getpid()) : a);
    // Holds pointers into the strings of args, so it is built after args is complete: a later
    // push_back could move the strings and leave the pointers dangling. The closing null marks the
    // end of the list for posix_spawn.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    // Goes round WebViewChild::Start, which works with an empty argument list and so supplies the
    // flags itself; here they have to be wrong.
    ASSERT_EQ(::posix_spawn(&pid, TEST_WEBVIEW_HELPER, nullptr, nullptr, argv.data(), environ), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // WEXITSTATUS has a meaning only for a process that exited normally, so this is checked first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), GetParam().exitCode);
}

// Code 2 goes with a command line that is turned down, code 0 with a parent that does not match.
// "3x" begins with a digit, so a parser that stops at the first other character would accept it as
// 3.
INSTANTIATE_TEST_SUITE_P(
    WebView, WebViewHelperBadStart,
    ::testing::Values(BadStart{"NoArguments", {}, 2}, BadStart{"FlagWithoutValue", {"--socket-fd"}, 2},
                      BadStart{"DescriptorNotANumber", {"--socket-fd", "3x", "--parent-pid", "$PID"}, 2},
                      BadStart{"ParentMissing", {"--socket-fd", "3"}, 2},
                      BadStart{"ParentZero", {"--socket-fd", "3", "--parent-pid", "0"}, 2},
                      BadStart{"UnknownFlag", {"--socket-fd", "3", "--parent-pid", "$PID", "--shell", "x"}, 2},
                      BadStart{"DescriptorIsNotASocket", {"--socket-fd", "0", "--parent-pid", "$PID"}, 2},
                      // Started for a parent that is not (or no longer) its parent: nothing to serve.
                      BadStart{"SomeoneElsesChild", {"--socket-fd", "3", "--parent-pid", "1"}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WebViewHelperDisplay, WithoutADisplayItEndsBeforeSayingHello) {
    // Copied into a string because the setenv below may invalidate the pointer that getenv
    // returns.
    const std::string display = ::getenv("DISPLAY") != nullptr ? ::getenv("DISPLAY") : "";
    ::setenv("DISPLAY", ":31999", 1);
    std::string error;
    // DISPLAY is put back right after the start and before the first ASSERT, so that an early exit
    // cannot leave the wrong display to later tests.
    auto child = WebViewChild::Start({TEST_WEBVIEW_HELPER, {}}, error);
    ::setenv("DISPLAY", display.c_str(), 1);
    ASSERT_NE(child, nullptr) << error;
    bool closed = false;
    // NextMessage returns nothing both on a timeout and on a closed socket; the flag tells the two
    // apart. Starting succeeded, so the missing display shows only as an end of file without a
    // hello.
    EXPECT_FALSE(tonewell::webview::test::NextMessage(*child, kStartLimit, &closed).has_value());
    EXPECT_TRUE(closed);
    child->Stop();
    EXPECT_EQ(child->ExitDescription(), "exit code 3");
}

} // namespace TONEWELL_UNITY_ID
} // namespace
