// libFuzzer target: whatever bytes arrive on the page bridge's socket, the server answers with
// HTTP or closes, admits nothing without the token, serves no file from outside the UI folder,
// and keeps serving the page. One server lives across inputs, as it does for an editor session,
// so connections left behind by one input meet the next.
//
// An input is the bytes of one fresh TCP connection. In it "@T" stands for the server's token
// and "@P" for its port (so "Host: 127.0.0.1:@P" and "Origin: http://127.0.0.1:@P" pass), "@|"
// (at most two) splits the bytes into separate writes with a short pause between them, and
// "@~" keeps the connection open for the server to time out instead of closing our side once
// the answer has stopped coming.

#include "plugin/bridge/PageBridgeServer.h"
#include "tests/support/TempFolder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Short enough that a silent or partial request costs an input a fraction of a second.
constexpr auto kIdleTimeout = 100ms;
constexpr auto kRequestTimeout = 200ms;
constexpr std::size_t kMaxMessageBytes = 64u << 10;
// Every connection the server keeps open longer than this without an event stream is a stall.
constexpr auto kReplyDeadline = 1000ms;
// Once the answer has stopped coming for this long, our side of the connection is closed.
constexpr auto kQuiet = 30ms;
constexpr auto kSplitPause = 10ms;
constexpr std::size_t kMaxSplits = 2;

// Files outside "<root>/ui" with contents no reply may ever carry.
constexpr const char* kBesideRoot = "qv-fuzz-sentinel: beside the resource root";
constexpr const char* kInRootNotUi = "qv-fuzz-sentinel: in the root, outside the UI folder";
constexpr const char* kPageText = "<!doctype html><p>fuzz page</p>";
constexpr const char* kScriptText = "export const fuzz = 1;";

// QV_BRIDGE_FUZZ_ECHO shows the bytes sent and the reply of every connection.
bool Echo() {
    static const bool echo = std::getenv("QV_BRIDGE_FUZZ_ECHO") != nullptr;
    return echo;
}

void Fail(const char* what, std::string_view detail = {}) {
    std::fprintf(stderr, "bridge socket fuzz: %s\n", what);
    if (!detail.empty())
        std::fprintf(stderr, "%.*s\n", static_cast<int>(std::min<std::size_t>(detail.size(), 2000)), detail.data());
    std::abort();
}

// Bytes as C-style text, for the echo.
std::string Printable(std::string_view bytes) {
    std::string out;
    for (const char c : bytes) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '\n') out += "\\n\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\\') out += "\\\\";
        else if (u < 0x20 || u >= 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", u);
            out += hex;
        } else out += c;
    }
    return out;
}

struct Harness {
    std::unique_ptr<tonewell::test::TempFolder> scratch;
    fs::path folder; // scratch's path, links resolved
    std::unique_ptr<tonewell::PageBridgeServer> server;
    std::string token;
    std::string port;
    // Whether a message reaching the handler now may come from a connection that showed the token.
    std::atomic<bool> deliveryAllowed{false};
    // A connection that showed the token and was not closed by the server when its input ended
    // may still deliver until then (rep of Clock ticks).
    std::atomic<Clock::rep> lingerUntil{0};
    std::mutex mutex;
    std::vector<std::string> received; // the latest few, for the echo
    std::uint64_t receivedCount = 0;
    std::uint64_t inputs = 0;
};

Harness& TheHarness() {
    static Harness harness;
    return harness;
}

void Teardown() {
    Harness& h = TheHarness();
    if (h.server) h.server->Stop();
    h.server.reset();
    h.scratch.reset();
    h.folder.clear();
}

void WriteFile(const fs::path& file, std::string_view text) {
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out) Fail("cannot write the resource files");
}

void OnMessage(const std::string& text) {
    Harness& h = TheHarness();
    if (!h.deliveryAllowed.load() && Clock::now().time_since_epoch().count() > h.lingerUntil.load())
        Fail("a connection that never showed the token delivered a message", text);
    std::lock_guard lock(h.mutex);
    ++h.receivedCount;
    h.received.push_back(text);
    if (h.received.size() > 4) h.received.erase(h.received.begin());
}

void Setup() {
    Harness& h = TheHarness();
    static const bool teardownAtExit = std::atexit(&Teardown) == 0;
    (void)teardownAtExit;
    Teardown();
    h.scratch = std::make_unique<tonewell::test::TempFolder>("qv-bridge-fuzz");
    h.folder = fs::canonical(h.scratch->path());
    const fs::path root = h.folder / "resources";
    WriteFile(root / "ui" / "index.html", kPageText);
    WriteFile(root / "ui" / "app.js", kScriptText);
    WriteFile(root / "ui" / "css" / "style.css", "p{}");
    WriteFile(root / "secret.txt", kInRootNotUi);
    WriteFile(h.folder / "secret.txt", kBesideRoot);
    // Links inside the UI folder that lead out of it.
    fs::create_symlink(h.folder / "secret.txt", root / "ui" / "link.txt");
    fs::create_directory_symlink(h.folder, root / "ui" / "up");

    tonewell::PageBridgeServer::Options options;
    options.resourceRoot = root;
    options.queueCapacity = 16;
    options.replayBytes = 4096;
    options.maxMessageBytes = kMaxMessageBytes;
    options.idleTimeout = kIdleTimeout;
    options.requestTimeout = kRequestTimeout;
    options.maxConnections = 16;
    h.server = std::make_unique<tonewell::PageBridgeServer>(options, &OnMessage);
    h.server->Start();
    h.token = h.server->Token();
    h.port = std::to_string(h.server->Port());
}

int Connect(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) Fail("no socket");
    timeval tv{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends what the peer takes; false once it takes nothing more (closed, reset, stopped reading).
bool SendAll(int fd, std::string_view bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

struct Reply {
    std::string bytes;
    bool closedByServer = false;
};

// Reads until the server closes or the deadline. With halfClose, our sending side is shut once
// the reply has paused for kQuiet (a client done with the connection); an event stream, which
// the server ends only when a write to it fails, is left once it has paused.
Reply ReadReply(int fd, bool halfClose, Clock::duration deadline) {
    Reply reply;
    const auto end = Clock::now() + deadline;
    auto lastActivity = Clock::now();
    bool shut = false;
    while (Clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, 5);
        if (r < 0 && errno != EINTR) break;
        if (r > 0) {
            char buf[4096];
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) {
                reply.closedByServer = true;
                break;
            }
            reply.bytes.append(buf, static_cast<std::size_t>(n));
            lastActivity = Clock::now();
            continue;
        }
        if (Clock::now() - lastActivity < kQuiet) continue;
        if (reply.bytes.find("Content-Type: text/event-stream") != std::string::npos) break;
        if (halfClose && !shut) {
            ::shutdown(fd, SHUT_WR);
            shut = true;
            lastActivity = Clock::now();
        }
    }
    return reply;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// "HTTP/1.1 ddd" at pos.
bool StatusLineAt(const std::string& bytes, std::size_t pos) {
    return bytes.compare(pos, 9, "HTTP/1.1 ") == 0 && bytes.size() >= pos + 12 && IsDigit(bytes[pos + 9]) &&
           IsDigit(bytes[pos + 10]) && IsDigit(bytes[pos + 11]);
}

// Any success status line in the reply: the first one, or one after a line break. The bodies the
// server sends never hold one.
bool HasSuccess(const std::string& bytes) {
    for (std::size_t pos = 0; (pos = bytes.find("HTTP/1.1 2", pos)) != std::string::npos; ++pos) {
        if ((pos == 0 || bytes[pos - 1] == '\n') && StatusLineAt(bytes, pos)) return true;
    }
    return false;
}

void CheckNoOutsideBytes(const std::string& reply, std::string_view sent) {
    for (const char* sentinel : {kBesideRoot, kInRootNotUi, "root:x:0:0:"}) {
        if (reply.find(sentinel) != std::string::npos && sent.find(sentinel) == std::string_view::npos)
            Fail("a reply carried a file from outside the UI folder", reply);
    }
}

// The page, on a new connection, still loads a file within a deadline.
void CheckStillServing(Harness& h) {
    const int fd = Connect(h.server->Port());
    if (fd < 0) Fail("the server no longer accepts connections");
    const std::string request = "GET /app.js HTTP/1.1\r\nHost: 127.0.0.1:" + h.port +
                                "\r\nX-Quillvane-Bridge-Token: " + h.token + "\r\nConnection: close\r\n\r\n";
    const bool sent = SendAll(fd, request);
    const Reply reply = ReadReply(fd, false, 3s);
    ::close(fd);
    if (!sent || !reply.closedByServer || reply.bytes.compare(0, 12, "HTTP/1.1 200") != 0 ||
        reply.bytes.find(kScriptText) == std::string::npos)
        Fail("after that input the page could not load a file", reply.bytes);
}

// Input bytes with the placeholders replaced, and where the writes split.
struct Wire {
    std::string bytes;
    std::vector<std::size_t> splits;
    bool keepOpen = false;
};

Wire Substitute(std::string_view input, const Harness& h) {
    Wire wire;
    wire.bytes.reserve(input.size() + 64);
    for (std::size_t i = 0; i < input.size(); ++i) {
        const char next = i + 1 < input.size() ? input[i + 1] : '\0';
        if (input[i] != '@' || (next != 'T' && next != 'P' && next != '|' && next != '~')) {
            wire.bytes += input[i];
            continue;
        }
        ++i;
        if (next == 'T') wire.bytes += h.token;
        else if (next == 'P') wire.bytes += h.port;
        else if (next == '~') wire.keepOpen = true;
        else if (wire.splits.size() < kMaxSplits) wire.splits.push_back(wire.bytes.size());
    }
    return wire;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Setup();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Harness& h = TheHarness();
    ++h.inputs;
    const Wire wire = Substitute(std::string_view(reinterpret_cast<const char*>(data), size), h);
    const bool showsToken = wire.bytes.find(h.token) != std::string::npos;
    // Messages for the page, so event streams and their resumption have something to send.
    h.server->SendToPage("{\"type\":\"fuzz\",\"n\":" + std::to_string(h.inputs) + "}");

    h.deliveryAllowed = showsToken;
    const int fd = Connect(h.server->Port());
    if (fd < 0) Fail("the server no longer accepts connections");
    std::size_t at = 0;
    bool open = true;
    for (std::size_t i = 0; i <= wire.splits.size() && open; ++i) {
        const std::size_t until = i < wire.splits.size() ? wire.splits[i] : wire.bytes.size();
        if (i > 0) std::this_thread::sleep_for(kSplitPause);
        open = SendAll(fd, std::string_view(wire.bytes).substr(at, until - at));
        at = until;
    }
    const Reply reply = ReadReply(fd, !wire.keepOpen, kReplyDeadline);
    ::close(fd);
    if (showsToken && !reply.closedByServer)
        h.lingerUntil = (Clock::now() + 2 * kRequestTimeout + kIdleTimeout).time_since_epoch().count();
    h.deliveryAllowed = false;

    if (Echo()) {
        std::lock_guard lock(h.mutex);
        std::fprintf(stderr, "---- sent%s:\n%s\n---- reply (%s):\n%s\n---- messages received so far: %llu\n",
                     showsToken ? " (with the token)" : "", Printable(wire.bytes).c_str(),
                     reply.closedByServer ? "closed by the server" : "still open at the deadline",
                     Printable(reply.bytes).c_str(), static_cast<unsigned long long>(h.receivedCount));
        for (const std::string& text : h.received) std::fprintf(stderr, "  message: %s\n", Printable(text).c_str());
    }

    if (!reply.bytes.empty() && !StatusLineAt(reply.bytes, 0)) Fail("a reply that is not HTTP/1.1", reply.bytes);
    if (!showsToken && HasSuccess(reply.bytes)) Fail("a request without the token was answered with success", reply.bytes);
    CheckNoOutsideBytes(reply.bytes, wire.bytes);
    // An event stream stays open until a write to it fails; the server counts it as a viewer.
    const bool eventStream = showsToken && (reply.bytes.find("Content-Type: text/event-stream") != std::string::npos ||
                                            h.server->ViewerCount() > 0);
    if (!reply.closedByServer && !eventStream)
        Fail("the server kept the connection open past its timeouts", reply.bytes);

    CheckStillServing(h);
    return 0;
}
