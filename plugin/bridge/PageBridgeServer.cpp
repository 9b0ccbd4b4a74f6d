#include "plugin/bridge/PageBridgeServer.h"

#include <algorithm>

#include "plugin/bridge/BridgeScript.h"
#include "plugin/bridge/JsStringEscaping.h"
#include "plugin/bridge/LoopbackHttpServer.h"

#include <httplib.h>

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <stdexcept>

namespace tonewell {

namespace {

constexpr const char* kLoopback = "127.0.0.1";
constexpr const char* kPageCsp =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; font-src 'self'; "
    "connect-src 'self'; object-src 'none'; base-uri 'none'; frame-ancestors 'none'; form-action 'none'";
// The built-in page carries its style inline and needs nothing else.
constexpr const char* kFallbackCsp = "default-src 'none'; style-src 'unsafe-inline'";
constexpr auto kKeepAliveInterval = std::chrono::seconds(15);

void addSecurityHeaders(httplib::Response& res, const char* csp)
{
    res.set_header("Content-Security-Policy", csp);
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_header("Cache-Control", "no-store");
    res.set_header("Cross-Origin-Resource-Policy", "same-origin");
    res.set_header("X-Frame-Options", "DENY");
}

std::string cookieValue(const std::string& header, std::string_view name)
{
    std::size_t pos = 0;
    while (pos < header.size()) {
        std::size_t end = header.find(';', pos);
        if (end == std::string::npos)
            end = header.size();
        std::string_view item(header.data() + pos, end - pos);
        while (!item.empty() && item.front() == ' ')
            item.remove_prefix(1);
        const auto eq = item.find('=');
        if (eq != std::string_view::npos && item.substr(0, eq) == name)
            return std::string(item.substr(eq + 1));
        pos = end + 1;
    }
    return {};
}

// A "Last-Event-ID" header: decimal digits only, else none.
std::optional<std::uint64_t> parseEventId(const std::string& text)
{
    if (text.empty() || text.size() > 19)
        return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

void refuse(httplib::Response& res, int status, const char* text)
{
    res.status = status;
    addSecurityHeaders(res, "default-src 'none'");
    res.set_content(text, "text/plain");
}

} // namespace

PageBridgeServer::PageBridgeServer(Options options, MessageHandler handler)
    : options_(std::move(options)), handler_(std::move(handler)), token_(MakeToken())
{
    if (options_.queueCapacity == 0)
        options_.queueCapacity = 1;
}

PageBridgeServer::~PageBridgeServer()
{
    Stop();
}

std::string PageBridgeServer::MakeToken()
{
    unsigned char bytes[16];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw std::runtime_error("page bridge: no random bytes for the access token");
        }
        got += static_cast<std::size_t>(n);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string token;
    token.reserve(32);
    for (const unsigned char b : bytes) {
        token += kHex[b >> 4];
        token += kHex[b & 15];
    }
    return token;
}

bool PageBridgeServer::ConstantTimeEquals(std::string_view a, std::string_view b) noexcept
{
    if (a.size() != b.size())
        return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

std::string PageBridgeServer::Origin() const
{
    return std::string("http://") + kLoopback + ":" + std::to_string(port_);
}

std::string PageBridgeServer::StartUrl() const
{
    return Origin() + "/?token=" + token_;
}

bool PageBridgeServer::Authorised(const httplib::Request& req, std::string& why) const
{
    const std::string host = std::string(kLoopback) + ":" + std::to_string(port_);
    if (req.get_header_value("Host") != host) {
        why = "wrong host";
        return false;
    }
    const std::string origin = Origin();
    const bool hasOrigin = req.has_header("Origin");
    if (hasOrigin && req.get_header_value("Origin") != origin) {
        why = "wrong origin";
        return false;
    }
    if (req.method != "GET" && req.method != "HEAD" && !hasOrigin) {
        why = "missing origin";
        return false;
    }
    if (req.has_header("Sec-Fetch-Site")) {
        const std::string site = req.get_header_value("Sec-Fetch-Site");
        if (site != "same-origin" && site != "none") {
            why = "cross-site request";
            return false;
        }
    }
    std::string presented;
    if (req.has_param("token"))
        presented = req.get_param_value("token");
    else if (req.has_header(kTokenHeader))
        presented = req.get_header_value(kTokenHeader);
    else
        presented = cookieValue(req.get_header_value("Cookie"), kTokenCookie);
    if (!ConstantTimeEquals(presented, token_)) {
        why = "missing or wrong token";
        return false;
    }
    return true;
}

void PageBridgeServer::Install()
{
    auto& svr = *server_;

    svr.Post("/bridge/send", [this, &svr](const httplib::Request& req, httplib::Response& res,
                                          const httplib::ContentReader& reader) {
        std::string text;
        if (!svr.ReadBody(req, reader, text, res))
            return;
        // Event entry drops empty text; the native-function entries pass it on.
        const bool viaFunction = req.get_param_value("via") == "function";
        if (viaFunction || !text.empty()) {
            std::lock_guard lock(handlerMutex_);
            if (handler_)
                handler_(text);
        }
        res.status = 204;
        addSecurityHeaders(res, "default-src 'none'");
    });

    svr.Get("/bridge/bridge.js", [](const httplib::Request&, httplib::Response& res) {
        const std::string_view script = bridgeScriptText();
        res.set_content(script.data(), script.size(), "text/javascript");
        addSecurityHeaders(res, kPageCsp);
    });

    svr.Get("/bridge/events", [this](const httplib::Request& req, httplib::Response& res) {
        // The library answers a range of a streamed body with 206 (multipart for several
        // ranges) over the whole stream; a stream has no ranges to give. No body: the library
        // would cut that to the ranges too.
        if (req.has_header("Range")) {
            res.status = 416;
            addSecurityHeaders(res, "default-src 'none'");
            return;
        }
        // Each viewer has a stream of its own: a second page (or a reload whose old
        // connection lingers) never takes the first one's messages.
        auto stream = std::make_shared<EventStream>();
        const std::optional<std::uint64_t> lastId = parseEventId(req.get_header_value("Last-Event-ID"));
        {
            std::lock_guard lock(queueMutex_);
            // A page reconnecting after its stream broke gets what it missed; messages sent
            // before any page listened go to the first one.
            const bool resumed = lastId && ReplayAfter(*lastId, stream->queue);
            if (resumed && streams_.empty())
                backlog_.clear();
            else if (!resumed && streams_.empty())
                stream->queue.swap(backlog_);
            streams_.push_back(stream);
            while (streams_.size() > kMaxEventStreams) {
                streams_.front()->closed = true;
                streams_.erase(streams_.begin());
            }
        }
        queueReady_.notify_all();
        addSecurityHeaders(res, "default-src 'none'");
        res.set_chunked_content_provider(
            "text/event-stream",
            [this, stream](std::size_t, httplib::DataSink& sink) {
                Message message;
                bool keepAlive = false;
                {
                    std::unique_lock lock(queueMutex_);
                    const bool woke = queueReady_.wait_for(lock, kKeepAliveInterval, [&] {
                        return stopping_ || stream->closed || !stream->queue.empty();
                    });
                    if (stopping_ || stream->closed) {
                        lock.unlock();
                        sink.done();
                        return true;
                    }
                    if (woke) {
                        message = std::move(stream->queue.front());
                        stream->queue.pop_front();
                    } else {
                        keepAlive = true;
                    }
                }
                // Written outside the lock: a page that stops reading holds up only this stream.
                const std::string frame = keepAlive ? std::string(": keep-alive\n\n")
                                                    : "id: " + std::to_string(message.id) + "\ndata: " +
                                                          escapeForJsString(*message.text) + "\n\n";
                return sink.write(frame.data(), frame.size());
            },
            [this, stream](bool) {
                std::lock_guard lock(queueMutex_);
                stream->closed = true;
                std::erase(streams_, stream);
            });
    });

    svr.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
        ResourceRequestContext context;
        context.resourceRoot = options_.resourceRoot;
        context.virtualHostUrl = Origin() + "/";
        context.log = options_.log;
        context.takeCached = options_.takeCached;
        auto resource = getResource(context, req.path);
        if (!resource) {
            refuse(res, 404, "not found");
            return;
        }
        const bool fallback = resource->isFallbackPage;
        res.set_content(reinterpret_cast<const char*>(resource->body.data()), resource->body.size(),
                        resource->mimeType.c_str());
        addSecurityHeaders(res, fallback ? kFallbackCsp : kPageCsp);
        if (req.has_param("token")) {
            res.set_header("Set-Cookie", std::string(kTokenCookie) + "=" + token_
                                             + "; Path=/; HttpOnly; SameSite=Strict");
        }
    });
}

void PageBridgeServer::Start()
{
    if (server_)
        throw std::runtime_error("page bridge: already running");
    {
        std::lock_guard lock(queueMutex_);
        stopping_ = false;
    }
    LoopbackHttpServer::Limits limits;
    limits.idleTimeout = options_.idleTimeout;
    limits.requestTimeout = options_.requestTimeout;
    limits.bodyBytes = options_.maxMessageBytes;
    limits.maxConnections = options_.maxConnections;
    server_ = std::make_unique<LoopbackHttpServer>(
        limits,
        [this](const httplib::Request& req, httplib::Response& res) {
            std::string why;
            if (Authorised(req, why))
                return true;
            if (options_.log)
                options_.log("[bridge] refused " + req.method + " " + req.path + ": " + why);
            refuse(res, 403, "forbidden");
            return false;
        },
        options_.log);
    Install();
    const int port = server_->BindLoopback();
    if (port <= 0) {
        server_.reset();
        throw std::runtime_error("page bridge: cannot bind 127.0.0.1");
    }
    port_ = port;
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() before the accept loop runs would be lost, so wait for it (bounded).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!server_->is_running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!server_->is_running()) {
        server_->Shutdown();
        thread_.join();
        server_.reset();
        throw std::runtime_error("page bridge: server did not start");
    }
}

void PageBridgeServer::Stop()
{
    if (!server_)
        return;
    {
        std::lock_guard lock(queueMutex_);
        stopping_ = true;
    }
    queueReady_.notify_all();
    server_->Shutdown();
    if (thread_.joinable())
        thread_.join();
    server_.reset();
}

void PageBridgeServer::SendToPage(std::string text)
{
    auto shared = std::make_shared<const std::string>(std::move(text));
    {
        std::lock_guard lock(queueMutex_);
        const Message message{nextId_++, shared};
        auto push = [this](std::deque<Message>& queue, const Message& m) {
            queue.push_back(m);
            while (queue.size() > options_.queueCapacity) {
                queue.pop_front();
                dropped_.fetch_add(1);
            }
        };
        if (streams_.empty()) {
            push(backlog_, message);
        } else {
            for (const auto& stream : streams_)
                push(stream->queue, message);
        }
        replay_.push_back(message);
        replayBytes_ += shared->size();
        while (!replay_.empty() &&
               (replay_.size() > options_.queueCapacity || replayBytes_ > options_.replayBytes)) {
            replayBytes_ -= replay_.front().text->size();
            replay_.pop_front();
        }
    }
    queueReady_.notify_all();
}

bool PageBridgeServer::ReplayAfter(std::uint64_t lastId, std::deque<Message>& queue)
{
    if (lastId >= nextId_)
        return false;
    for (const Message& m : replay_)
        if (m.id > lastId)
            queue.push_back(m);
    // What fell out of the kept messages before the page came back cannot be sent again.
    const std::uint64_t first = replay_.empty() ? nextId_ : replay_.front().id;
    if (first > lastId + 1)
        dropped_.fetch_add(first - lastId - 1);
    return true;
}

std::size_t PageBridgeServer::ViewerCount() const
{
    std::lock_guard lock(queueMutex_);
    return streams_.size();
}

std::size_t PageBridgeServer::PendingCount() const
{
    std::lock_guard lock(queueMutex_);
    std::size_t pending = backlog_.size();
    for (const auto& stream : streams_)
        pending = std::max(pending, stream->queue.size());
    return pending;
}

} // namespace tonewell
