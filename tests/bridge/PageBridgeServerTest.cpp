/*
 * Drives a real PageBridgeServer over loopback HTTP and checks who may talk to it, which files it
 * serves and how messages travel in both directions. Messages from the page are POSTed and
 * collected with WaitForReceived; messages to the page go through SendToPage into a bounded queue
 * and are read back from an event stream. SetUp starts a server for each test, and tests that need
 * another capacity or other options call StartServer again before their first request. The
 * listener checks read the Linux tables under /proc.
 */
#include "plugin/bridge/PageBridgeServer.h"

#include "plugin/bridge/JsStringEscaping.h"
#include "tests/bridge/BridgeServerFixture.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace {
namespace TONEWELL_UNITY_ID {

using namespace std::chrono_literals;
using tonewell::PageBridgeServer;
using tonewell::test::EventStreamReader;
using tonewell::test::RawSocket;
using tonewell::test::StatusOf;
namespace fs = std::filesystem;

// Gives each test the UI files and a running server whose message capacity is 64. Tests about
// overflow start a smaller one, so that a handful of messages is enough to push the oldest out.
class PageBridgeServerTest : public ::testing::Test, public tonewell::test::BridgeServerFixture {
protected:
    void SetUp() override
    {
        CreateUiFiles();
        StartServer(64);
    }
};

// Listening TCP sockets of this process (by socket inode) on the port, from both tables.
struct Listener {
    // Path of the table the row came from, which tells an IPv4 listener from an IPv6 one.
    std::string table;
    std::string localAddress; // hex, as the kernel prints it
};

// Works in two passes: first collects the inodes of the sockets this process holds open, then
// keeps the rows of the kernel's tables that listen on the port and carry one of those inodes.
// Listeners of other processes on the same port number are thus left out.
std::vector<Listener> OwnListeners(int port)
{
    std::set<std::string> inodes;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        // A descriptor can be closed between the listing and this read. The error code turns that
        // into a skipped entry instead of an exception.
        std::error_code ec;
        const std::string target = fs::read_symlink(entry.path(), ec).string();
        // A socket's link target looks like "socket:[12345]". Skipping 8 characters and taking 14
        // - 9 = 5 leaves "12345", the form in which the tables print the inode.
        if (!ec && target.rfind("socket:[", 0) == 0)
            inodes.insert(target.substr(8, target.size() - 9));
    }
    // The tables print ports as four uppercase hex digits, so 4711 becomes "1267" and 80 becomes
    // "0050". Without the zero padding, low ports would never match.
    char portHex[8];
    std::snprintf(portHex, sizeof portHex, "%04X", port);
    std::vector<Listener> found;
    // Shared by both tables, so an inode is reported once however often it is listed.
    std::set<std::string> counted;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        // EXPECT rather than ASSERT, because ASSERT returns without a value and does not compile
        // in a function that returns one.
        EXPECT_TRUE(in) << table;
        std::string line;
        // The first line holds the column titles.
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            // The inode is the tenth field when split at blanks: the send and receive queues are
            // joined by a colon into one word, and so are the timer and its expiry.
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            const auto colon = local.rfind(':');
            // State 0A is a listening socket. Accepted connections share the local port but have
            // another state, so they do not count. The insert comes last so that only a row
            // passing the other tests marks its inode as counted.
            if (state == "0A" && colon != std::string::npos && local.substr(colon + 1) == portHex && inodes.count(inode)
                && counted.insert(inode).second)
                found.push_back({table, local.substr(0, colon)});
        }
    }
    return found;
}

TEST_F(PageBridgeServerTest, ListensOnLoopbackOnly)
{
    // The kernel walks these tables afresh at every page it hands out, so while other processes
    // open and close sockets one read can list a socket twice (counted once above) or miss it.
    auto listeners = OwnListeners(server->Port());
    // Retries only an empty result, at most 20 times. A second listener would show up as a size of
    // 2 and fail the check below.
    for (int attempt = 0; listeners.empty() && attempt < 20; ++attempt)
        listeners = OwnListeners(server->Port());
    ASSERT_EQ(listeners.size(), 1u);
    EXPECT_EQ(listeners[0].table, "/proc/net/tcp");
    // Loopback is the bytes 7F 00 00 01. The kernel prints them as one 32-bit number, which reads
    // reversed on a little-endian machine.
    EXPECT_EQ(listeners[0].localAddress, "0100007F");
    EXPECT_EQ(server->Origin(), "http://127.0.0.1:" + std::to_string(server->Port()));
}

// Another socket of the same user tries to take the bridge's port, asking for every kind of
// sharing the kernel offers.
struct PortGrab {
    const char* name;
    // In host byte order, as the INADDR_ constants are; htonl converts it just before the bind.
    std::uint32_t address;
    bool reuseAddress;
    bool reusePort;
};

// GoogleTest finds this overload by argument type and prints the name in its messages instead of
// the raw bytes of the struct.
void PrintTo(const PortGrab& g, std::ostream* os) { *os << g.name; }

// Inherits the whole fixture, so each way of grabbing the port meets a freshly started server.
class PortSharingTest : public PageBridgeServerTest, public ::testing::WithParamInterface<PortGrab> {};

TEST_P(PortSharingTest, SecondBindOfThePortFails)
{
    const PortGrab& grab = GetParam();
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    const int on = 1;
    // Both options have to be set before bind, since that is when the kernel decides whether the
    // port may be shared.
    if (grab.reuseAddress) {
        ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
    }
    if (grab.reusePort) {
        ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on), 0);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(server->Port()));
    addr.sin_addr.s_addr = htonl(grab.address);
    const int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // Saved at once, because close may overwrite errno.
    const int error = errno;
    ::close(fd);
    // Linux lets two sockets share a port through SO_REUSEPORT only if both set it, and
    // SO_REUSEADDR does not help against a socket that is listening. The wildcard address clashes
    // as well, since it includes loopback.
    EXPECT_EQ(bound, -1);
    EXPECT_EQ(error, EADDRINUSE);
    // The bridge still owns the port alone and answers.
    EXPECT_EQ(OwnListeners(server->Port()).size(), 1u);
    EXPECT_EQ(StatusOf(Request("GET", "/app.js", Good())), 200);
}

INSTANTIATE_TEST_SUITE_P(Grabs, PortSharingTest,
                         ::testing::Values(PortGrab{"LoopbackReusePort", INADDR_LOOPBACK, true, true},
                                           PortGrab{"AnyAddressReusePort", INADDR_ANY, true, true},
                                           PortGrab{"LoopbackReuseAddress", INADDR_LOOPBACK, true, false},
                                           PortGrab{"LoopbackPlain", INADDR_LOOPBACK, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The token is 32 lowercase hex digits, and a second call to MakeToken gives a different one. The
// comparison is tried with an equal copy, a prefix one character short and a wrong text of equal
// length, so neither length nor a matching start is enough.
TEST_F(PageBridgeServerTest, TokenIsFreshHexPerServer)
{
    const std::string first = server->Token();
    EXPECT_EQ(first.size(), 32u);
    EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(PageBridgeServer::MakeToken(), first);
    EXPECT_TRUE(PageBridgeServer::ConstantTimeEquals(first, std::string(first)));
    EXPECT_FALSE(PageBridgeServer::ConstantTimeEquals(first, first.substr(0, 31)));
    EXPECT_FALSE(PageBridgeServer::ConstantTimeEquals(first, std::string(32, 'x')));
}

TEST_F(PageBridgeServerTest, RefusesRequestsFailingAnyCheck)
{
    // Differs from the real token in the last character only: a final '0' becomes '1', anything
    // else becomes '0'. A comparison that stopped early would let it pass.
    std::string wrongToken = server->Token();
    wrongToken.back() = wrongToken.back() == '0' ? '1' : '0';
    struct Case {
        const char* name;
        std::string method;
        std::string target;
        std::string headers;
        int status;
    };
    // The 403 rows fail on token, host, origin or fetch site. The 404 rows carry good headers and
    // fail on the path alone, so they show that a valid token does not open files outside the UI
    // folder, whether the path is plain, percent-encoded or goes through a link.
    const std::vector<Case> cases = {
        {"NoToken", "GET", "/app.js", Host(), 403},
        {"WrongToken", "GET", "/app.js", Host() + PageBridgeServer::kTokenHeader + ": " + wrongToken + "\r\n", 403},
        {"WrongTokenInQuery", "GET", "/?token=" + wrongToken, Host(), 403},
        {"WrongCookie", "GET", "/app.js", Host() + "Cookie: qv_bridge_token=" + wrongToken + "\r\n", 403},
        {"WrongHost", "GET", "/app.js", "Host: localhost:" + std::to_string(server->Port()) + "\r\n" + TokenHeader(), 403},
        {"RebindingHost", "GET", "/app.js", "Host: evil.example\r\n" + TokenHeader(), 403},
        {"WrongOrigin", "GET", "/bridge/events", Good() + "Origin: http://evil.example\r\n", 403},
        {"FilePageOrigin", "POST", "/bridge/send", Good() + "Origin: null\r\n", 403},
        {"PostWithoutOrigin", "POST", "/bridge/send", Good(), 403},
        {"CrossSiteFetch", "POST", "/bridge/send", Good() + OriginHeader() + "Sec-Fetch-Site: cross-site\r\n", 403},
        {"DotDot", "GET", "/../secret.txt", Good(), 404},
        {"EncodedDotDot", "GET", "/%2e%2e/secret.txt", Good(), 404},
        {"EncodedSlash", "GET", "/%2e%2e%2fsecret.txt", Good(), 404},
        {"EncodedBackslash", "GET", "/%2e%2e%5csecret.txt", Good(), 404},
        {"Absolute", "GET", "//etc/passwd", Good(), 404},
        {"EncodedAbsolute", "GET", "/%2fetc/passwd", Good(), 404},
        {"Nul", "GET", "/app.js%00.png", Good(), 404},
        {"SymlinkOutside", "GET", "/link.txt", Good(), 404},
    };
    for (const auto& c : cases) {
        // POST rows carry a well-formed message, so one that slipped past the checks would turn up
        // in the final look at what was received.
        const std::string response = Request(c.method, c.target, c.headers, c.method == "POST" ? "{\"type\":\"x\"}" : "");
        EXPECT_EQ(StatusOf(response), c.status) << c.name << "\n" << response;
        // The body is searched as well as the status, so a refusal that still leaked file contents
        // would fail.
        EXPECT_EQ(response.find("TOP-SECRET"), std::string::npos) << c.name;
        EXPECT_EQ(response.find("root:"), std::string::npos) << c.name;
    }
    EXPECT_TRUE(WaitForReceived(0).empty());
}

// The token travels in the query only for the first load. The answer sets it as a cookie, and the
// script request that follows sends neither query token nor token header, just that cookie.
TEST_F(PageBridgeServerTest, FirstLoadSetsCookieThatLaterRequestsUse)
{
    const std::string page = Request("GET", "/?token=" + server->Token() + "&v=1", Host());
    ASSERT_EQ(StatusOf(page), 200) << page;
    const std::string cookie = "qv_bridge_token=" + server->Token();
    // HttpOnly keeps page scripts from reading the cookie, and SameSite=Strict keeps the browser
    // from attaching it to requests made by other sites.
    EXPECT_NE(page.find("Set-Cookie: " + cookie + "; Path=/; HttpOnly; SameSite=Strict"), std::string::npos);
    EXPECT_NE(page.find("Content-Security-Policy: default-src 'self'"), std::string::npos);
    EXPECT_NE(page.find("X-Content-Type-Options: nosniff"), std::string::npos);
    EXPECT_NE(page.find("Content-Type: text/html; charset=utf-8"), std::string::npos);
    // The UTF-8 byte order mark at the start of the page has to arrive too: files are served byte
    // for byte.
    EXPECT_NE(page.find("\xEF\xBB\xBF<!doctype html><p>page</p>"), std::string::npos);

    // The bridge's cookie stands second here, so the server has to look through the whole list and
    // not just at its start.
    const std::string js = Request("GET", "/app.js", Host() + "Cookie: other=1; " + cookie + "\r\n");
    ASSERT_EQ(StatusOf(js), 200) << js;
    EXPECT_NE(js.find("Content-Type: text/javascript"), std::string::npos);
    EXPECT_NE(js.find("export const x = 1;"), std::string::npos);
    // A GET may name the server's own origin; only a foreign one is refused.
    const std::string css = Request("GET", "/style.css", Good() + OriginHeader());
    EXPECT_NE(css.find("Content-Type: text/css"), std::string::npos);
    const std::string script = Request("GET", "/bridge/bridge.js", Good());
    EXPECT_NE(script.find("window.IPlugSendMsg = function(payload)"), std::string::npos);
}

// 70000 bytes are too many for the server that SetUp starts. The answer is 413 and nothing of the
// body is passed on.
TEST_F(PageBridgeServerTest, OversizedPostIsRefused)
{
    const std::string response = Request("POST", "/bridge/send", Good() + OriginHeader(), std::string(70000, 'a'));
    EXPECT_EQ(StatusOf(response), 413);
    EXPECT_TRUE(WaitForReceived(0).empty());
}

// A file the library takes (up to 64 MiB) reaches the native side as Base64 in one
// message: the default limit lets the largest through whole.
TEST_F(PageBridgeServerTest, TheDefaultLimitCarriesTheLargestFileMessage)
{
    // The 0 as third argument selects the default body limit in place of the fixture's small one.
    StartServer(4, {}, 0);
    const std::size_t largestFile = 64u << 20;
    // Base64 turns every 3 bytes, rounded up, into 4 characters: 67108864 bytes give (67108864 +
    // 2) / 3 * 4 = 89478488. The JSON around them comes on top, so the limit must exceed this
    // number.
    const std::string message = R"({"type":"saveLocalLibraryResource","data":")" + std::string((largestFile + 2) / 3 * 4, 'A') +
                                R"(","fileName":"big.wav"})";
    const std::string response = Request("POST", "/bridge/send", Good() + OriginHeader(), message);
    EXPECT_EQ(StatusOf(response), 204);
    const std::vector<std::string> got = WaitForReceived(1, std::chrono::seconds(20));
    ASSERT_EQ(got.size(), 1u);
    // Comparing sizes keeps some 89 million characters out of a failure message.
    EXPECT_EQ(got[0].size(), message.size());
}

// Text meant to break careless transport: quotes, backslashes, raw line breaks, UTF-8 sequences of
// two, three and four bytes, and each control character. The raw line breaks make it invalid JSON,
// so it only gets through if the bridge passes text on unparsed.
std::string TrickyText()
{
    std::string text = "{\"type\":\"setSetting\",\"key\":\"a\\\"b\\\\c\",\"value\":\"line1\nline2\r\n\ttab 'q' "
                       "Cr\xC3\xA8me \xE2\x80\x93 \xF0\x9F\x8E\xB8\"}";
    // Starts at 1; the zero byte is added below as a single char, because inside a literal it
    // would end the appended text.
    for (int b = 1; b < 32; ++b)
        text += static_cast<char>(b);
    text += '\0';
    text += "\x7f end";
    return text;
}

// Four posts give three messages. All four are answered with 204, so the status does not tell the
// page that its empty text was dropped.
TEST_F(PageBridgeServerTest, PageToNativeKeepsBytesAndOrder)
{
    const std::string tricky = TrickyText();
    const std::string pretty = nlohmann::json{{"type", "uiReady"}, {"n", "\xC3\xA9"}}.dump(2);
    ASSERT_EQ(StatusOf(Request("POST", "/bridge/send?via=event", Good() + OriginHeader(), tricky)), 204);
    ASSERT_EQ(StatusOf(Request("POST", "/bridge/send", Good() + OriginHeader(), pretty)), 204);
    // The event entry drops empty text; the native-function entry passes it on.
    ASSERT_EQ(StatusOf(Request("POST", "/bridge/send?via=event", Good() + OriginHeader(), "")), 204);
    ASSERT_EQ(StatusOf(Request("POST", "/bridge/send?via=function", Good() + OriginHeader(), "")), 204);
    const auto got = WaitForReceived(3);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], tricky);
    EXPECT_EQ(got[1], pretty);
    EXPECT_EQ(got[2], "");
}

// Here an empty message does count: it arrives as an event of its own, unlike empty text sent
// through the page's event entry.
TEST_F(PageBridgeServerTest, NativeToPageKeepsBytesAfterPageUnescape)
{
    EventStreamReader reader(*server);
    const std::vector<std::string> messages = {
        TrickyText(),
        nlohmann::json{{"type", "state"}, {"preset", {{"name", "Lead \"1\" \\ \xC3\xBC"}}}}.dump(2, '\t'),
        "{\"type\":\"appInfo\"}",
        "",
    };
    for (const auto& m : messages)
        server->SendToPage(m);
    const auto events = reader.WaitForEvents(messages.size());
    ASSERT_EQ(events.size(), messages.size());
    for (std::size_t i = 0; i < messages.size(); ++i) {
        // A raw line break would end the data field of a server-sent event, so the text has to
        // travel escaped on one line.
        EXPECT_EQ(events[i].find_first_of("\r\n"), std::string::npos) << i;
        EXPECT_EQ(events[i], tonewell::escapeForJsString(messages[i])) << i;
        EXPECT_EQ(tonewell::unescapeJsString(events[i]), messages[i]) << i;
    }
    // Once the page has read everything, nothing may be left waiting in the queue.
    EXPECT_EQ(server->PendingCount(), 0u);
}

// No page is connected while 1000 messages are sent to a queue of 8. The sender must still finish,
// 1000 - 8 = 992 messages are dropped, and the page that connects later reads numbers 992 to 999
// in order.
TEST_F(PageBridgeServerTest, ClosedPageDropsOldestWithoutBlocking)
{
    StartServer(8);
    // Sending runs on its own thread so that the wait below can notice a sender that is stuck.
    auto sending = std::async(std::launch::async, [this] {
        for (int i = 0; i < 1000; ++i)
            server->SendToPage("{\"n\":" + std::to_string(i) + "}");
    });
    ASSERT_EQ(sending.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(server->PendingCount(), 8u);
    EXPECT_EQ(server->DroppedCount(), 992u);
    EventStreamReader reader(*server);
    const auto events = reader.WaitForEvents(8);
    ASSERT_EQ(events.size(), 8u);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(events[i], "{\\\"n\\\":" + std::to_string(992 + i) + "}");
}

// A second viewer of the page gets a stream of its own; the first keeps receiving.
TEST_F(PageBridgeServerTest, EveryViewerGetsEveryMessage)
{
    StartServer(64);
    auto waitForViewers = [this](std::size_t n) { return WaitForViewers(n); };
    server->SendToPage("before");
    EventStreamReader first(*server);
    ASSERT_EQ(first.WaitForEvents(1), std::vector<std::string>{"before"}) << "the first page gets what waited";
    {
        EventStreamReader second(*server);
        // Needed before sending: a message sent while the second stream is not yet registered
        // would not reach it.
        ASSERT_EQ(waitForViewers(2), 2u);
        server->SendToPage("both");
        EXPECT_EQ(first.WaitForEvents(2), (std::vector<std::string>{"before", "both"}));
        EXPECT_EQ(second.WaitForEvents(1), std::vector<std::string>{"both"})
            << "the second page never sees the first one's backlog";
    }
    // The server learns that a viewer left when its next write fails.
    server->SendToPage("after");
    EXPECT_EQ(first.WaitForEvents(3), (std::vector<std::string>{"before", "both", "after"}));
    // Waits for the count to fall, since the failed write is noticed on the server's side some
    // time after SendToPage returns.
    ASSERT_EQ(waitForViewers(1), 1u) << "a viewer that left is forgotten";
    server->SendToPage("last");
    EXPECT_EQ(first.WaitForEvents(4), (std::vector<std::string>{"before", "both", "after", "last"}));
}

// A page whose stream broke reconnects naming the last event it read (as an EventSource
// does) and is sent every message after it, those the broken stream took with it included.
TEST_F(PageBridgeServerTest, ReconnectingPageGetsEveryMessageAfterItsLastEvent)
{
    StartServer(64);
    std::string lastId;
    {
        EventStreamReader first(*server);
        ASSERT_EQ(WaitForViewers(1), 1u);
        server->SendToPage("a");
        server->SendToPage("b");
        const auto got = first.WaitForNumberedEvents(2);
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].second, "a");
        EXPECT_EQ(got[1].second, "b");
        ASSERT_FALSE(got[0].first.empty());
        // Compared as numbers, because as text "10" would sort before "9".
        EXPECT_LT(std::stoull(got[0].first), std::stoull(got[1].first));
        lastId = got[1].first;
    }
    // The server learns that the stream broke only when a write to it fails: what it sent
    // until then went nowhere.
    std::vector<std::string> missed;
    // Keeps sending, for at most 40 rounds of 20 ms, until the server has noticed. The first write
    // to a closed connection can still succeed, and the pause gives the peer's reset time to
    // arrive.
    for (int i = 0; i < 40 && server->ViewerCount() > 0; ++i) {
        missed.push_back("m" + std::to_string(i));
        server->SendToPage(missed.back());
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(server->ViewerCount(), 0u);
    ASSERT_FALSE(missed.empty());
    // Sent with no viewer at all, so the replay must join what the broken stream swallowed and
    // what came afterwards, without a gap or a repeat.
    missed.push_back("while away");
    server->SendToPage(missed.back());
    EventStreamReader again(*server, lastId);
    EXPECT_EQ(again.WaitForEvents(missed.size()), missed);
    // At most 2 + 40 + 1 = 43 messages were sent, which fits the capacity of 64, so nothing had to
    // be given up.
    EXPECT_EQ(server->DroppedCount(), 0u);
}

// A "Last-Event-ID" that names no message of this server is a fresh page: the backlog, no
// replay; one that names a message no longer kept gets the kept ones and counts the rest.
TEST_F(PageBridgeServerTest, ResumeOnlyFromAnEventThisServerSent)
{
    struct Case {
        const char* lastId;
        std::vector<std::string> wanted;
        // Expected DroppedCount. Sending 6 messages with room for 4 drops 2 in every case;
        // resuming after "1" adds one for message 2, which that page still needed.
        std::uint64_t dropped;
    };
    // Capacity 4; messages 1..6 sent before any page: 3..6 kept and waiting.
    const Case cases[] = {
        {"", {"3", "4", "5", "6"}, 2},
        {"junk", {"3", "4", "5", "6"}, 2},
        {"-1", {"3", "4", "5", "6"}, 2},
        {"99999999999999999999999", {"3", "4", "5", "6"}, 2},
        {"7", {"3", "4", "5", "6"}, 2},
        {"4", {"5", "6"}, 2},
        {"1", {"3", "4", "5", "6"}, 3},  // 2 fell out of the kept messages too
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("Last-Event-ID ") + c.lastId);
        // A new server per case starts the event numbers at 1 and the drop count at 0. That is why
        // "7" names a message not sent yet, and "4" leaves just 5 and 6 to send.
        StartServer(4);
        for (int i = 1; i <= 6; ++i)
            server->SendToPage(std::to_string(i));
        EventStreamReader reader(*server, c.lastId);
        ASSERT_EQ(WaitForViewers(1), 1u);
        // The kept messages fill the viewer's queue: one more before the stream has written
        // any would rightly push the oldest out.
        ASSERT_EQ(reader.WaitForEvents(c.wanted.size()), c.wanted);
        // Shows that the stream goes on live after the backlog or replay, with no message repeated
        // and no further drop.
        server->SendToPage("7");
        std::vector<std::string> wanted = c.wanted;
        wanted.push_back("7");
        EXPECT_EQ(reader.WaitForEvents(wanted.size()), wanted);
        EXPECT_EQ(server->DroppedCount(), c.dropped);
    }
}

// A range of the event stream is refused; it is not answered as partial content carrying the
// whole stream, and it opens no stream.
TEST_F(PageBridgeServerTest, EventStreamRefusesARange)
{
    // Queued before any page connects, so a refused request that consumed it would be noticed at
    // the end.
    server->SendToPage("{\"type\":\"waiting\"}");
    // One single range and one list of ranges, as both forms must be refused.
    for (const char* range : {"bytes=0-3", "bytes=0-3,5-"}) {
        SCOPED_TRACE(range);
        RawSocket s(server->Port());
        ASSERT_TRUE(s.Connected());
        s.Send("GET /bridge/events HTTP/1.1\r\n" + Good() + "Range: " + range + "\r\n\r\n");
        const auto response = s.ReadResponse(2s);
        ASSERT_TRUE(response.has_value());
        EXPECT_EQ(StatusOf(*response), 416) << *response;
        EXPECT_EQ(response->find("data:"), std::string::npos) << *response;
        EXPECT_EQ(server->ViewerCount(), 0u);
    }
    // The message still waits for the page.
    EventStreamReader reader(*server);
    EXPECT_EQ(reader.WaitForEvents(1), std::vector<std::string>{"{\\\"type\\\":\\\"waiting\\\"}"});
}

TEST_F(PageBridgeServerTest, PrefetchedFileIsServedOnceThenReadFromDisk)
{
    // The callback runs while the server handles a request, away from the test's own thread, so
    // the list of paths needs a lock.
    std::mutex asked;
    std::vector<fs::path> requests;
    PageBridgeServer::Options options;
    // Hands out bytes for the first request only. Returning nullopt afterwards makes the server
    // read the file from disk, which is how the two responses can be told apart.
    options.takeCached = [&](const fs::path& file) -> std::optional<std::vector<std::uint8_t>> {
        std::lock_guard lock(asked);
        requests.push_back(file);
        if (file.filename() == "style.css" && requests.size() == 1)
            return std::vector<std::uint8_t>{'c', 'a', 'c', 'h', 'e'};
        return std::nullopt;
    };
    StartServer(8, options);
    const std::string first = Request("GET", "/style.css", Good());
    const std::string second = Request("GET", "/style.css", Good());
    EXPECT_EQ(StatusOf(first), 200);
    // The body ends the raw response, so its last characters show the source: "cache" from the
    // callback, "p{}" from the file.
    EXPECT_EQ(first.substr(first.size() - 5), "cache");
    EXPECT_EQ(second.substr(second.size() - 3), "p{}");
    std::lock_guard lock(asked);
    // The callback is asked on both requests, also after it has handed its copy out.
    ASSERT_EQ(requests.size(), 2u);
    // The cache is asked by the file's full path under the UI folder.
    EXPECT_EQ(requests[0], folder.Path() / "resources" / "ui" / "style.css");
}

TEST_F(PageBridgeServerTest, PageThatStopsReadingDoesNotBlockSender)
{
    StartServer(16);
    RawSocket stalled(server->Port(), 4096);
    ASSERT_TRUE(stalled.Connected());
    // Opens the stream and then never reads from it, so the server's writes back up.
    stalled.Send("GET /bridge/events HTTP/1.1\r\n" + Good() + "\r\n");
    const std::string big(8192, 'x');
    auto sending = std::async(std::launch::async, [&] {
        // 20000 messages of 8192 bytes are about 164 MB, far more than socket buffers take, so the
        // stream's write is bound to stall while sending goes on.
        for (int i = 0; i < 20000; ++i)
            server->SendToPage(big);
    });
    ASSERT_EQ(sending.wait_for(20s), std::future_status::ready);
    // An upper bound only, because how many messages left the queue before the stall depends on
    // timing.
    EXPECT_LE(server->PendingCount(), 16u);
    EXPECT_GT(server->DroppedCount(), 0u);
    // Stop has to return even though a stream is stuck in the middle of a write; running it on
    // another thread puts a time limit on the wait.
    auto stopping = std::async(std::launch::async, [this] { server->Stop(); });
    EXPECT_EQ(stopping.wait_for(20s), std::future_status::ready);
}

} // namespace TONEWELL_UNITY_ID
} // namespace
