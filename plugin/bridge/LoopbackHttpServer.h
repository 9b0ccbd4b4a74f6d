#pragma once

// The page bridge's HTTP transport: cpp-httplib parses requests and routes them; the
// connections are ours, because the library's own handling lets a few idle or junk
// connections stall the page (a fixed pool of eight workers, a timeout per read only, no limit
// on chunked bodies, Nagle on, and SO_REUSEPORT on the listening socket).
//
// - Every connection gets a worker thread of its own. Over maxConnections open connections,
//   the oldest one that has not been admitted (shown the token) is closed to make room, so
//   junk never holds the page out and the page's own connections are never closed for it.
// - A connection waits at most idleTimeout for the first byte of a request; a request must
//   arrive whole (line, headers and body) within requestTimeout of that byte.
// - Request line and headers are read up to 64 KiB. A body is read only through ReadBody,
//   at most bodyBytes after chunked decoding (ours: the library's ends a body early at broken
//   framing); content encodings are refused. A request over a limit or with a body it cannot
//   frame is refused and its connection closed without reading further.
// - TCP_NODELAY on every accepted socket (a response is headers then body: two writes).
// - The listening socket shares its port with no other socket.
//
// Threads: construct, BindLoopback and Shutdown on the owner's thread; listen_after_bind on a
// thread the owner runs; the admission callback, route handlers and ReadBody on the worker of
// the connection the request came on.

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tonewell {

class LoopbackHttpServer final : public httplib::Server {
public:
    struct Limits {
        std::chrono::milliseconds idleTimeout{5000};
        std::chrono::milliseconds requestTimeout{10000};
        std::chrono::milliseconds writeTimeout{2000}; // per wait for room to write
        std::size_t bodyBytes = 4u << 20;
        std::size_t maxConnections = 64;
        std::size_t requestsPerConnection = 100;
    };

    // Runs once a request's line and headers have arrived. Returns false after filling in the
    // refusal; the connection then closes after the response.
    using Admission = std::function<bool(const httplib::Request&, httplib::Response&)>;
    using Log = std::function<void(std::string_view)>;

    LoopbackHttpServer(Limits limits, Admission admission, Log log);
    ~LoopbackHttpServer() override;

    // Binds 127.0.0.1 on an ephemeral port; the port, or -1.
    int BindLoopback();

    // Reads the request's body into body. On false the response holds the refusal (413 over the
    // limit, else 400 or the decoder's status) and the connection closes after it.
    bool ReadBody(const httplib::Request& req, const httplib::ContentReader& reader, std::string& body,
                  httplib::Response& res) const;

    // Stops accepting and closes every open connection; listen_after_bind then returns once
    // the workers have finished their current writes. Idempotent.
    void Shutdown();

private:
    struct Connection;
    struct RequestInProgress;
    class Registry;
    class Workers;

    bool process_and_close_socket(socket_t sock) override;
    void Serve(Connection& connection);
    HandlerResponse PreRoute(const httplib::Request& req, httplib::Response& res);
    void Refuse(const httplib::Request& req, httplib::Response& res, int status, const std::string& why) const;
    static void CloseAfterResponse(httplib::Response& res);

    // The request this worker thread is serving: the handlers run inside the library's parsing.
    static thread_local RequestInProgress* current_;

    Limits limits_;
    Admission admission_;
    Log log_;
    std::unique_ptr<Registry> registry_;
};

} // namespace tonewell
