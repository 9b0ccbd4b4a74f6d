#pragma once

// Loopback HTTP server that stands in for the embedded browser's native integration: it
// serves the UI files from "<resource root>/ui", the bridge script, and the two message
// channels (POST /bridge/send page to native, server-sent events GET /bridge/events
// native to page).
//
// Every request must carry the per-server token (query "token" on the first page load,
// which sets an HttpOnly SameSite=Strict cookie; later the cookie or the header
// "X-Quillvane-Bridge-Token"), a Host of "127.0.0.1:<port>", and, when it carries an Origin,
// exactly "http://127.0.0.1:<port>"; posts must carry that Origin. The server binds
// 127.0.0.1 only, on an ephemeral port no other socket can share. Connections, timeouts and
// body limits: LoopbackHttpServer.h.
//
// Threads: Start/Stop/destructor on the owner's thread (the message thread). The message
// handler runs on a server worker thread, one call at a time; the owner marshals to its own
// thread. SendToPage may be called from any thread and never waits for the page.

#include "plugin/bridge/ResourceProvider.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace httplib {
struct Request;
}

namespace tonewell {

class LoopbackHttpServer;

class PageBridgeServer {
public:
    using MessageHandler = std::function<void(const std::string& text)>;

    struct Options {
        std::filesystem::path resourceRoot;        // empty: the fallback page is served
        std::size_t queueCapacity = 512;           // messages waiting for the page
        // The latest messages kept (at most queueCapacity of them) for a page whose stream broke:
        // its reconnect names the last one it read and is sent the rest again.
        std::size_t replayBytes = 8u << 20;
        // Request body limit, after any decoding: the page hands files the library keeps
        // (up to 64 MiB) to the native side as Base64 inside one message.
        std::size_t maxMessageBytes = 96u << 20;
        // An open connection may wait this long for the first byte of its next request...
        std::chrono::milliseconds idleTimeout{5000};
        // ...and a request must arrive whole (line, headers, body) this long after its first byte.
        std::chrono::milliseconds requestTimeout{10000};
        // Connections served at once; when all are taken, the oldest one that has not shown
        // the token is closed to make room.
        std::size_t maxConnections = 64;
        std::function<void(std::string_view)> log; // "[getResource]" and refusal lines
        // Takes a prefetched file's bytes out of a cache (by full path); may be empty.
        // Called on a server worker thread.
        std::function<std::optional<std::vector<std::uint8_t>>(const std::filesystem::path&)> takeCached;
    };

    static constexpr const char* kTokenCookie = "qv_bridge_token";
    static constexpr const char* kTokenHeader = "X-Quillvane-Bridge-Token";

    // Allocates; makes the token (throws std::runtime_error when no random bytes).
    PageBridgeServer(Options options, MessageHandler handler);
    ~PageBridgeServer();

    PageBridgeServer(const PageBridgeServer&) = delete;
    PageBridgeServer& operator=(const PageBridgeServer&) = delete;

    // Binds 127.0.0.1 on an ephemeral port and starts serving. Throws std::runtime_error
    // when binding fails or the server already runs.
    void Start();
    // Ends the event stream, closes every connection, stops the server and joins its thread;
    // returns without waiting for idle or slow connections. Idempotent.
    void Stop();

    int Port() const noexcept { return port_; }
    std::string Origin() const;          // "http://127.0.0.1:<port>"
    std::string StartUrl() const;        // Origin + "/?token=<token>"
    const std::string& Token() const noexcept { return token_; }

    // Queues one message text for every open page (for the first page to connect when none
    // is open). When a viewer's queue is full its oldest waiting message is dropped
    // (counted). Each message goes out with its number ("id:"); a stream opened with
    // "Last-Event-ID" (an EventSource reconnecting) starts with the kept messages after that
    // one. Takes the queue mutex briefly; never waits on I/O.
    void SendToPage(std::string text);

    // Messages waiting in the fullest queue.
    std::size_t PendingCount() const;
    // Pages whose event stream is open.
    std::size_t ViewerCount() const;
    std::uint64_t DroppedCount() const noexcept { return dropped_.load(); }

    // 32 lower-case hex digits from 128 bits of getrandom. Throws std::runtime_error.
    static std::string MakeToken();
    // Equal length and bytes; time independent of where they differ.
    static bool ConstantTimeEquals(std::string_view a, std::string_view b) noexcept;

private:
    bool Authorised(const httplib::Request& request, std::string& why) const;
    void Install();

    Options options_;
    MessageHandler handler_;
    std::string token_;
    int port_ = 0;
    std::unique_ptr<LoopbackHttpServer> server_;
    std::thread thread_;

    // A message and its number, shared by every queue that holds it.
    struct Message {
        std::uint64_t id = 0;
        std::shared_ptr<const std::string> text;
    };
    // One page viewer's event stream; guarded by queueMutex_.
    struct EventStream {
        std::deque<Message> queue;
        bool closed = false;
    };
    // The kept messages after lastId, for a stream that resumes; false when lastId names no
    // message sent by this server. Under queueMutex_.
    bool ReplayAfter(std::uint64_t lastId, std::deque<Message>& queue);
    // Viewers served at once; a further one ends the oldest stream.
    static constexpr std::size_t kMaxEventStreams = 8;

    mutable std::mutex queueMutex_;
    std::condition_variable queueReady_;
    std::deque<Message> backlog_; // sent while no page listened
    std::deque<Message> replay_;  // the latest messages, oldest first
    std::size_t replayBytes_ = 0;
    std::uint64_t nextId_ = 1;
    std::vector<std::shared_ptr<EventStream>> streams_;
    bool stopping_ = false;
    std::atomic<std::uint64_t> dropped_{0};

    std::mutex handlerMutex_;
};

} // namespace tonewell
