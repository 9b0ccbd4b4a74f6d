// The bridge's connection handling under oversized bodies, slow and junk senders and many
// open connections, always through real sockets against a running bridge server.

#include "plugin/bridge/PageBridgeServer.h"

#include "tests/bridge/BridgeServerFixture.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {
namespace TONEWELL_UNITY_ID {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tonewell::PageBridgeServer;
using tonewell::test::EventStreamReader;
using tonewell::test::RawSocket;
using tonewell::test::StatusOf;

double MillisSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Compressible text of n bytes.
std::string Text(std::size_t n)
{
    std::string text(n, ' ');
    for (std::size_t i = 0; i < n; ++i)
        text[i] = static_cast<char>('a' + (i * 7 + i / 97) % 26);
    return text;
}

std::string Gzip(const std::string& data)
{
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&z, data.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

std::string Chunked(const std::string& data, std::size_t chunk)
{
    std::string out;
    char size[32];
    for (std::size_t at = 0; at < data.size(); at += chunk) {
        const std::size_t n = std::min(chunk, data.size() - at);
        std::snprintf(size, sizeof size, "%zx\r\n", n);
        out += size;
        out.append(data, at, n);
        out += "\r\n";
    }
    return out + "0\r\n\r\n";
}

class BridgeConnectionsTest : public ::testing::Test, public tonewell::test::BridgeServerFixture {
protected:
    void SetUp() override { CreateUiFiles(); }

    std::string PostHead(const std::string& framing, const std::string& target = "/bridge/send") const
    {
        return "POST " + target + " HTTP/1.1\r\n" + Good() + OriginHeader()
               + "Content-Type: text/plain;charset=utf-8\r\n" + framing + "\r\n";
    }

    std::string PageGet() const { return "GET /app.js HTTP/1.1\r\n" + Good() + "\r\n"; }

    // The page loads a file on a fresh connection; the status, -1 when nothing came back.
    int FreshPageGet(std::chrono::milliseconds limit = 10s)
    {
        RawSocket page(server->Port());
        if (!page.Connected())
            return -1;
        page.Send(PageGet());
        const auto response = page.ReadResponse(limit);
        return response ? StatusOf(*response) : -1;
    }

    bool NothingReceived()
    {
        std::lock_guard lock(mutex);
        return received.empty();
    }
};

// ---------------------------------------------------------------------------------------------
// Body limits

enum class Framing { Length, Chunked, Gzip };

struct BodyCase {
    const char* name;
    Framing framing;
    std::size_t limit; // 0: the server's default
    std::size_t bodyBytes;
    int status;
};

void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.name; }

// Far over a small limit: what a broken or hostile page could send.
constexpr std::size_t kHugeBody = (12u << 20) + (512u << 10);
// What the kernel can take in for a receiver that has stopped reading: its largest receive
// window (loopback auto-tuning grows it up to tcp_rmem's maximum) and a margin for the
// sender's own buffer.
std::size_t KernelReceiveAllowance()
{
    std::size_t most = 32u << 20;
    if (std::FILE* f = std::fopen("/proc/sys/net/ipv4/tcp_rmem", "r")) {
        unsigned long low = 0, normal = 0, high = 0;
        if (std::fscanf(f, "%lu %lu %lu", &low, &normal, &high) == 3 && high > 0)
            most = high;
        std::fclose(f);
    }
    return most + (8u << 20);
}

// Over the bridge's default limit (which fits the largest file a page message carries) by more
// than the kernel holds, so a server that stops reading at the limit is seen to stop.
const std::size_t kOverDefaultBody = PageBridgeServer::Options{}.maxMessageBytes + KernelReceiveAllowance();

class BodyLimitTest : public BridgeConnectionsTest, public ::testing::WithParamInterface<BodyCase> {};

TEST_P(BodyLimitTest, RefusesOverLimitWithoutReadingItAndStaysUp)
{
    const BodyCase& c = GetParam();
    StartServer(64, {}, c.limit);
    const std::string body = Text(c.bodyBytes);
    std::string wire;
    switch (c.framing) {
    case Framing::Length:
        wire = PostHead("Content-Length: " + std::to_string(body.size()) + "\r\n") + body;
        break;
    case Framing::Chunked:
        wire = PostHead("Transfer-Encoding: chunked\r\n") + Chunked(body, 16384);
        break;
    case Framing::Gzip: {
        const std::string packed = Gzip(body);
        wire = PostHead("Content-Encoding: gzip\r\nContent-Length: " + std::to_string(packed.size()) + "\r\n") + packed;
        break;
    }
    }

    // A small send buffer keeps what the kernels can hold far below the body size, so a
    // server that stops reading stops the sender.
    RawSocket sender(server->Port(), 0, 64 << 10);
    ASSERT_TRUE(sender.Connected());
    std::size_t sent = 0;
    std::thread pushing([&] { sent = sender.TrySend(wire); });
    const auto response = sender.ReadResponse(15s);
    const bool closed = c.status != 204 ? (sender.ReadAll(3s), sender.ClosedByPeer()) : false;
    pushing.join();

    ASSERT_TRUE(response.has_value()) << c.name;
    EXPECT_EQ(StatusOf(*response), c.status) << *response;
    if (c.status != 204) {
        EXPECT_TRUE(closed) << "a refused body must end its connection";
        if (c.bodyBytes >= kHugeBody && c.framing != Framing::Gzip) {
            EXPECT_LT(sent, wire.size()) << "the server read the whole refused body";
        }
        EXPECT_TRUE(WaitForReceived(1, 200ms).empty());
    } else {
        const auto got = WaitForReceived(1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0], body);
    }
    EXPECT_EQ(FreshPageGet(), 200);
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, BodyLimitTest,
    ::testing::Values(BodyCase{"ChunkedOverDefaultLimit", Framing::Chunked, 0, kOverDefaultBody, 413},
                      BodyCase{"ChunkedOverSmallLimit", Framing::Chunked, 1 << 16, kHugeBody, 413},
                      BodyCase{"ChunkedOneByteOver", Framing::Chunked, 1 << 16, (1 << 16) + 1, 413},
                      BodyCase{"ChunkedAtLimit", Framing::Chunked, 1 << 16, 1 << 16, 204},
                      BodyCase{"ChunkedWithinLimit", Framing::Chunked, 1 << 16, 60000, 204},
                      BodyCase{"LengthOverDefaultLimit", Framing::Length, 0, kOverDefaultBody, 413},
                      BodyCase{"LengthOverSmallLimit", Framing::Length, 1 << 16, kHugeBody, 413},
                      BodyCase{"GzipBodyRefused", Framing::Gzip, 1 << 16, 60000, 415}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Many open connections without the token

enum class Junk { Silent, PartialHeaders };

struct CrowdCase {
    const char* name;
    Junk junk;
    int connections;
};

void PrintTo(const CrowdCase& c, std::ostream* os) { *os << c.name; }

class CrowdTest : public BridgeConnectionsTest, public ::testing::WithParamInterface<CrowdCase> {};

TEST_P(CrowdTest, PageStillLoadsPostsAndReceives)
{
    const CrowdCase& c = GetParam();
    StartServer(64); // the editor's own timeouts and connection count
    EventStreamReader events(*server);
    server->SendToPage("{\"type\":\"first\"}");
    ASSERT_EQ(events.WaitForEvents(1).size(), 1u);

    std::vector<std::unique_ptr<RawSocket>> crowd;
    for (int i = 0; i < c.connections; ++i) {
        crowd.push_back(std::make_unique<RawSocket>(server->Port()));
        ASSERT_TRUE(crowd.back()->Connected()) << i;
        if (c.junk == Junk::PartialHeaders)
            crowd.back()->Send("GET /app.js HTTP/1.1\r\n" + Host());
    }
    std::this_thread::sleep_for(200ms); // the server has taken them all

    auto start = Clock::now();
    EXPECT_EQ(FreshPageGet(), 200);
    const double getMs = MillisSince(start);

    start = Clock::now();
    RawSocket poster(server->Port());
    poster.Send(PostHead("Content-Length: 15\r\n") + "{\"type\":\"hi\"}\r\n");
    const auto posted = poster.ReadResponse(10s);
    const double postMs = MillisSince(start);
    ASSERT_TRUE(posted.has_value());
    EXPECT_EQ(StatusOf(*posted), 204);
    EXPECT_EQ(WaitForReceived(1).size(), 1u);

    server->SendToPage("{\"type\":\"second\"}");
    const auto delivered = events.WaitForEvents(2);
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_EQ(delivered[1], "{\\\"type\\\":\\\"second\\\"}");

    // Measured on a loopback: a few milliseconds each.
    EXPECT_LT(getMs, 2000.0);
    EXPECT_LT(postMs, 2000.0);
    RecordProperty("get_ms", std::to_string(getMs));
    RecordProperty("post_ms", std::to_string(postMs));
}

INSTANTIATE_TEST_SUITE_P(Crowds, CrowdTest,
                         ::testing::Values(CrowdCase{"Silent16", Junk::Silent, 16},
                                           CrowdCase{"Silent64", Junk::Silent, 64},
                                           CrowdCase{"Silent200", Junk::Silent, 200},
                                           CrowdCase{"PartialHeaders64", Junk::PartialHeaders, 64},
                                           CrowdCase{"PartialHeaders200", Junk::PartialHeaders, 200}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(BridgeConnectionsTest, FullServerClosesStrangersNotThePage)
{
    PageBridgeServer::Options options;
    options.maxConnections = 4;
    StartServer(64, options);
    EventStreamReader events(*server);
    server->SendToPage("{\"type\":\"first\"}");
    ASSERT_EQ(events.WaitForEvents(1).size(), 1u);
    RawSocket keptAlive(server->Port());
    keptAlive.Send(PageGet());
    ASSERT_TRUE(keptAlive.ReadResponse().has_value());

    std::vector<std::unique_ptr<RawSocket>> crowd;
    for (int i = 0; i < 20; ++i)
        crowd.push_back(std::make_unique<RawSocket>(server->Port()));
    std::this_thread::sleep_for(200ms);

    // The page's own connections survive the crowd; strangers make room for a new one.
    keptAlive.Send(PageGet());
    const auto again = keptAlive.ReadResponse(2s);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(StatusOf(*again), 200);
    EXPECT_EQ(FreshPageGet(2s), 200);
    server->SendToPage("{\"type\":\"second\"}");
    EXPECT_EQ(events.WaitForEvents(2).size(), 2u);
    const auto closed = std::count_if(crowd.begin(), crowd.end(), [](auto& s) { return s->PeerClosed(); });
    EXPECT_GE(closed, 20 - 2);
}

// ---------------------------------------------------------------------------------------------
// Slow senders

enum class Slow { TrickledHeaders, TrickledBody, TrickledChunks, SilentAfterConnect, IdleAfterRequest };

struct SlowCase {
    const char* name;
    Slow kind;
};

void PrintTo(const SlowCase& c, std::ostream* os) { *os << c.name; }

class SlowSenderTest : public BridgeConnectionsTest, public ::testing::WithParamInterface<SlowCase> {
protected:
    static constexpr auto kIdle = 1000ms;
    static constexpr auto kRequest = 1000ms;
};

TEST_P(SlowSenderTest, IsCutOffAfterTheTotalTimeNotPerRead)
{
    PageBridgeServer::Options options;
    options.idleTimeout = kIdle;
    options.requestTimeout = kRequest;
    StartServer(64, options);
    RawSocket slow(server->Port());
    ASSERT_TRUE(slow.Connected());

    std::string start;
    bool trickles = true;
    switch (GetParam().kind) {
    case Slow::TrickledHeaders: start = "GET /app.js HTTP/1.1\r\n" + Good() + "X-Slow: "; break;
    case Slow::TrickledBody: start = PostHead("Content-Length: 100000\r\n"); break;
    case Slow::TrickledChunks: start = PostHead("Transfer-Encoding: chunked\r\n"); break;
    case Slow::SilentAfterConnect: trickles = false; break;
    case Slow::IdleAfterRequest:
        start = PageGet();
        trickles = false;
        break;
    }
    const auto began = Clock::now();
    if (!start.empty())
        slow.Send(start);
    // One byte (or one one-byte chunk) every 50 ms: each read alone is quick.
    const std::string drip = GetParam().kind == Slow::TrickledChunks ? "1\r\na\r\n" : "a";
    bool closed = false;
    while (MillisSince(began) < 8000.0) {
        if ((closed = slow.PeerClosed()))
            break;
        if (trickles && slow.TrySend(drip) != drip.size()) {
            closed = true;
            break;
        }
        std::this_thread::sleep_for(50ms);
    }
    const double ms = MillisSince(began);
    EXPECT_TRUE(closed) << "still open after " << ms << " ms";
    EXPECT_LT(ms, 3000.0);
    EXPECT_TRUE(NothingReceived());
    EXPECT_EQ(FreshPageGet(), 200);
}

INSTANTIATE_TEST_SUITE_P(Senders, SlowSenderTest,
                         ::testing::Values(SlowCase{"TrickledHeaders", Slow::TrickledHeaders},
                                           SlowCase{"TrickledBody", Slow::TrickledBody},
                                           SlowCase{"TrickledChunks", Slow::TrickledChunks},
                                           SlowCase{"SilentAfterConnect", Slow::SilentAfterConnect},
                                           SlowCase{"IdleAfterRequest", Slow::IdleAfterRequest}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Junk on the socket

struct JunkCase {
    const char* name;
    // The bytes sent, given the headers a real page would send (host, token, origin).
    std::string (*bytes)(const std::string& page);
    int status; // 0: closed, with no answer or a client error
};

void PrintTo(const JunkCase& c, std::ostream* os) { *os << c.name; }

std::string Repeat(const std::string& piece, std::size_t times)
{
    std::string out;
    out.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i)
        out += piece;
    return out;
}

std::string Post(const std::string& page, const std::string& framing, const std::string& body)
{
    return "POST /bridge/send HTTP/1.1\r\n" + page + framing + "\r\n" + body;
}

const JunkCase kJunk[] = {
    {"RandomBinary",
     [](const std::string&) {
         std::string bytes(4096, '\0');
         std::uint32_t x = 12345;
         for (auto& b : bytes)
             b = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
         return bytes;
     },
     0},
    {"TlsClientHello",
     [](const std::string&) { return std::string("\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03", 11) + std::string(160, '\x5a'); },
     0},
    {"Http2Preface", [](const std::string&) { return std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"); }, 400},
    {"OnlyLineBreaks", [](const std::string&) { return std::string("\r\n\r\n\r\n\r\n"); }, 0},
    {"NulInTarget", [](const std::string& page) { return std::string("GET /app.js\0x HTTP/1.1\r\n", 24) + page + "\r\n"; }, 0},
    {"HugeRequestLine",
     [](const std::string& page) { return "GET /" + std::string(200000, 'a') + " HTTP/1.1\r\n" + page + "\r\n"; }, 0},
    {"EndlessHeaderLine",
     [](const std::string& page) { return "GET /app.js HTTP/1.1\r\n" + page + "X-A: " + std::string(1 << 20, 'a'); }, 0},
    {"ManyHeaders",
     [](const std::string& page) { return "GET /app.js HTTP/1.1\r\n" + page + Repeat("X-A: b\r\n", 20000) + "\r\n"; }, 0},
    {"ContentLengthOverflow",
     [](const std::string& page) { return Post(page, "Content-Length: 99999999999999999999999\r\n", "abc"); }, 413},
    {"NegativeContentLength", [](const std::string& page) { return Post(page, "Content-Length: -1\r\n", "abc"); }, 400},
    {"ContentLengthWithJunk", [](const std::string& page) { return Post(page, "Content-Length: 3x\r\n", "abc"); }, 400},
    {"TwoContentLengths",
     [](const std::string& page) { return Post(page, "Content-Length: 3\r\nContent-Length: 4\r\n", "abcd"); }, 400},
    {"LengthAndChunked",
     [](const std::string& page) {
         return Post(page, "Content-Length: 8\r\nTransfer-Encoding: chunked\r\n", "3\r\nabc\r\n0\r\n\r\n");
     },
     400},
    {"UnknownTransferEncoding",
     [](const std::string& page) { return Post(page, "Transfer-Encoding: gzip, chunked\r\n", "3\r\nabc\r\n0\r\n\r\n"); },
     400},
    {"PostWithoutLength", [](const std::string& page) { return Post(page, "", "abc"); }, 411},
    {"BadChunkSize",
     [](const std::string& page) { return Post(page, "Transfer-Encoding: chunked\r\n", "zz\r\nabc\r\n0\r\n\r\n"); }, 400},
    {"ChunkSizeOverflow",
     [](const std::string& page) {
         return Post(page, "Transfer-Encoding: chunked\r\n", "fffffffffffffffffffffff\r\nabc\r\n");
     },
     0},
    // Chunked framing that does not hold together: the body is refused, not cut short and the
    // rest taken for the next request.
    {"ChunkDataLongerThanItsSize",
     [](const std::string& page) { return Post(page, "Transfer-Encoding: chunked\r\n", "3\r\nabcX\r\n0\r\n\r\n"); }, 400},
    {"ChunkFramingWithBareLineFeeds",
     [](const std::string& page) { return Post(page, "Transfer-Encoding: chunked\r\n", "3\nabc\n0\n\n"); }, 400},
    {"ChunkSizeWithTrailingJunk",
     [](const std::string& page) { return Post(page, "Transfer-Encoding: chunked\r\n", "3x\r\nabc\r\n0\r\n\r\n"); }, 400},
    {"ChunkSizeWithHexPrefix",
     [](const std::string& page) { return Post(page, "Transfer-Encoding: chunked\r\n", "0x3\r\nabc\r\n0\r\n\r\n"); }, 400},
    {"ChunkSizeWithSign",
     [](const std::string& page) { return Post(page, "Transfer-Encoding: chunked\r\n", "+3\r\nabc\r\n0\r\n\r\n"); }, 400},
    {"EndlessChunkSizeLine",
     [](const std::string& page) { return Post(page, "Transfer-Encoding: chunked\r\n", std::string(1 << 20, '1')); }, 0},
    {"TruncatedGzip",
     [](const std::string& page) {
         return Post(page, "Content-Encoding: gzip\r\nContent-Length: 10\r\n", std::string("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10));
     },
     415},
    {"UnknownContentEncoding",
     [](const std::string& page) { return Post(page, "Content-Encoding: compress\r\nContent-Length: 3\r\n", "abc"); }, 415},
    {"MultipartBody",
     [](const std::string& page) {
         const std::string part = "--x\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nabc\r\n--x--\r\n";
         return Post(page,
                     "Content-Type: multipart/form-data; boundary=x\r\nContent-Length: " + std::to_string(part.size()) + "\r\n",
                     part);
     },
     0},
};

class JunkBytesTest : public BridgeConnectionsTest, public ::testing::WithParamInterface<JunkCase> {};

TEST_P(JunkBytesTest, IsAnsweredOrClosedAndTheServerStaysUp)
{
    PageBridgeServer::Options options;
    options.idleTimeout = 1000ms;
    options.requestTimeout = 1000ms;
    StartServer(64, options);
    const JunkCase& c = GetParam();
    RawSocket junk(server->Port());
    ASSERT_TRUE(junk.Connected());
    const auto began = Clock::now();
    junk.TrySend(c.bytes(Good() + OriginHeader()));
    const std::string answer = junk.ReadAll(6s);
    const double ms = MillisSince(began);

    EXPECT_TRUE(junk.ClosedByPeer()) << "the server kept a junk connection open";
    EXPECT_LT(ms, 3000.0);
    if (c.status != 0) {
        EXPECT_EQ(StatusOf(answer), c.status) << answer;
    } else if (!answer.empty()) {
        EXPECT_GE(StatusOf(answer), 400) << answer;
        EXPECT_LT(StatusOf(answer), 500) << answer;
    }
    EXPECT_TRUE(NothingReceived());
    EXPECT_EQ(FreshPageGet(), 200);
}

INSTANTIATE_TEST_SUITE_P(Junk, JunkBytesTest, ::testing::ValuesIn(kJunk),
                         [](const auto& info) { return std::string(info.param.name); });

// Chunk extensions and trailer fields are allowed and dropped; a request after the body on the
// same connection is read from where the body ended.
TEST_F(BridgeConnectionsTest, ChunkedBodyWithExtensionsAndTrailersIsWholeAndKeepsTheConnection)
{
    StartServer(64);
    RawSocket page(server->Port());
    ASSERT_TRUE(page.Connected());
    page.Send(PostHead("Transfer-Encoding: chunked\r\n") + "3;name=value\r\nabc\r\n00A \t; x\r\n0123456789\r\n"
              + "0\r\nX-Trailer: 1\r\n\r\n" + PageGet());
    const auto posted = page.ReadResponse(5s);
    ASSERT_TRUE(posted.has_value());
    EXPECT_EQ(StatusOf(*posted), 204) << *posted;
    const auto got = WaitForReceived(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], "abc0123456789");
    const auto loaded = page.ReadResponse(5s);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(StatusOf(*loaded), 200) << *loaded;
}

// ---------------------------------------------------------------------------------------------
// Latency and shutdown

// Nagle's algorithm holding the body back for the client's delayed acknowledgement costs about
// 40 ms per response on a kept-alive connection; this is a correctness check, not a speed target.
TEST_F(BridgeConnectionsTest, KeptAliveSmallGetIsNotHeldBack)
{
    StartServer(64);
    RawSocket page(server->Port());
    ASSERT_TRUE(page.Connected());
    page.Send(PageGet());
    ASSERT_TRUE(page.ReadResponse().has_value());
    std::vector<double> ms;
    for (int i = 0; i < 20; ++i) {
        const auto start = Clock::now();
        page.Send(PageGet());
        const auto response = page.ReadResponse();
        ms.push_back(MillisSince(start));
        ASSERT_TRUE(response.has_value()) << i;
        ASSERT_EQ(StatusOf(*response), 200);
    }
    std::sort(ms.begin(), ms.end());
    const double median = (ms[9] + ms[10]) / 2;
    RecordProperty("median_ms", std::to_string(median));
    EXPECT_LT(median, 20.0);
}

TEST_F(BridgeConnectionsTest, StopDoesNotWaitForOpenConnections)
{
    PageBridgeServer::Options options;
    options.idleTimeout = 30s;
    options.requestTimeout = 30s;
    StartServer(64, options);
    EventStreamReader events(*server);
    server->SendToPage("{}");
    ASSERT_EQ(events.WaitForEvents(1).size(), 1u);
    RawSocket keptAlive(server->Port());
    keptAlive.Send(PageGet());
    ASSERT_TRUE(keptAlive.ReadResponse().has_value());
    RawSocket silent(server->Port());
    RawSocket partial(server->Port());
    partial.Send("GET /app.js HTTP/1.1\r\n");
    std::this_thread::sleep_for(100ms);

    const auto start = Clock::now();
    auto stopping = std::async(std::launch::async, [this] { server->Stop(); });
    ASSERT_EQ(stopping.wait_for(10s), std::future_status::ready);
    EXPECT_LT(MillisSince(start), 2000.0);
    keptAlive.ReadAll(1s);
    silent.ReadAll(1s);
    EXPECT_TRUE(keptAlive.ClosedByPeer());
    EXPECT_TRUE(silent.ClosedByPeer());
}

} // namespace TONEWELL_UNITY_ID
} // namespace
