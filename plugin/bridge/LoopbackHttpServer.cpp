#include "plugin/bridge/LoopbackHttpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace tonewell {

namespace {

using Clock = std::chrono::steady_clock;

// Request line and headers together; the page's requests need a few hundred bytes.
constexpr std::size_t kHeaderBytes = 64u << 10;
// Room for chunk-size lines around a chunked body of the largest size.
constexpr std::size_t kChunkFramingBytes = 64u << 10;
// Workers beyond the connection cap, for connections on their way out while new ones arrive.
constexpr std::size_t kSpareWorkers = 16;

int MillisUntil(Clock::time_point until)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0)
        return 0;
    return static_cast<int>(std::min<long long>(left + 1, std::numeric_limits<int>::max()));
}

// Waits until fd has something to read (data, end of stream or an error) or the time is up.
bool WaitReadable(int fd, Clock::time_point until)
{
    while (true) {
        const int wait = MillisUntil(until);
        if (wait == 0)
            return false;
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, wait);
        if (r > 0)
            return true;
        if (r < 0 && errno != EINTR)
            return false;
    }
}

// A connection's socket as the library's parser sees it: reads wait only until the request's
// deadline and stop at the request's byte budget; writes wait at most the write timeout each.
class ConnectionStream final : public httplib::Stream {
public:
    ConnectionStream(int fd, std::chrono::milliseconds writeTimeout) : fd_(fd), writeTimeout_(writeTimeout) {}

    // Waits for the first byte of the next request; false when none comes in time.
    bool AwaitRequest(std::chrono::milliseconds idle) const
    {
        return begin_ < end_ || WaitReadable(fd_, Clock::now() + idle);
    }

    void BeginRequest(Clock::time_point deadline, std::size_t budget)
    {
        deadline_ = deadline;
        budget_ = budget;
    }
    // Bytes that may still be taken from the socket for this request.
    void SetBudget(std::size_t budget) { budget_ = budget; }
    // The rest of what the peer sends stays unread.
    void StopReading() { stopped_ = true; }

    bool is_readable() const override
    {
        return !stopped_ && (begin_ < end_ || (budget_ > 0 && WaitReadable(fd_, deadline_)));
    }

    bool is_writable() const override
    {
        pollfd p{fd_, POLLOUT, 0};
        int r = 0;
        do
            r = ::poll(&p, 1, static_cast<int>(writeTimeout_.count()));
        while (r < 0 && errno == EINTR);
        if (r <= 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 || (p.revents & POLLOUT) == 0)
            return false;
        // A peer that has closed its side (a page that went away) takes nothing more.
        pollfd in{fd_, POLLIN, 0};
        if (::poll(&in, 1, 0) > 0) {
            char byte;
            if (::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0)
                return false;
        }
        return true;
    }

    ssize_t read(char* ptr, std::size_t size) override
    {
        if (stopped_)
            return -1;
        if (begin_ == end_) {
            if (budget_ == 0 || !WaitReadable(fd_, deadline_))
                return -1;
            ssize_t n = 0;
            do
                n = ::recv(fd_, buffer_.data(), std::min(buffer_.size(), budget_), 0);
            while (n < 0 && errno == EINTR);
            if (n <= 0)
                return n < 0 ? -1 : 0;
            budget_ -= static_cast<std::size_t>(n);
            begin_ = 0;
            end_ = static_cast<std::size_t>(n);
        }
        const std::size_t n = std::min(size, end_ - begin_);
        std::memcpy(ptr, buffer_.data() + begin_, n);
        begin_ += n;
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char* ptr, std::size_t size) override
    {
        if (!is_writable())
            return -1;
        ssize_t n = 0;
        do
            n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
        while (n < 0 && errno == EINTR);
        return n;
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override
    {
        sockaddr_storage addr{};
        socklen_t length = sizeof addr;
        if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&addr), &length) == 0)
            Describe(addr, ip, port);
    }

    void get_local_ip_and_port(std::string& ip, int& port) const override
    {
        sockaddr_storage addr{};
        socklen_t length = sizeof addr;
        if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length) == 0)
            Describe(addr, ip, port);
    }

    socket_t socket() const override { return fd_; }

private:
    static void Describe(const sockaddr_storage& addr, std::string& ip, int& port)
    {
        char text[INET6_ADDRSTRLEN] = {};
        if (addr.ss_family == AF_INET) {
            const auto& v4 = reinterpret_cast<const sockaddr_in&>(addr);
            ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
            port = ntohs(v4.sin_port);
        } else if (addr.ss_family == AF_INET6) {
            const auto& v6 = reinterpret_cast<const sockaddr_in6&>(addr);
            ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
            port = ntohs(v6.sin6_port);
        }
        ip = text;
    }

    int fd_;
    std::chrono::milliseconds writeTimeout_;
    Clock::time_point deadline_{};
    std::size_t budget_ = 0;
    bool stopped_ = false;
    std::array<char, 4096> buffer_{};
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

bool EqualsNoCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Decimal digits only; a value too large for size_t comes back as its largest value.
bool ParseLength(const std::string& text, std::size_t& length)
{
    if (text.empty())
        return false;
    length = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
        const std::size_t digit = static_cast<std::size_t>(c - '0');
        if (length > (std::numeric_limits<std::size_t>::max() - digit) / 10)
            length = std::numeric_limits<std::size_t>::max();
        else
            length = length * 10 + digit;
    }
    return true;
}

// A chunk-size line with its extensions, or a trailer field line.
constexpr std::size_t kChunkLineBytes = 4096;

// One line of chunked framing without its CRLF; false when the line does not end in CRLF within
// kChunkLineBytes or holds a bare CR.
bool ReadFramingLine(httplib::Stream& stream, std::string& line)
{
    line.clear();
    char c = 0;
    while (line.size() <= kChunkLineBytes) {
        if (stream.read(&c, 1) != 1)
            return false;
        if (c == '\n') {
            if (line.empty() || line.back() != '\r')
                return false;
            line.pop_back();
            return line.find('\r') == std::string::npos;
        }
        line += c;
    }
    return false;
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

enum class ChunkedBody { Whole, Over, Broken };

// A chunked body, decoded strictly: each size is hex digits then nothing or extensions (dropped),
// every line and every chunk's data ends in CRLF, trailer fields are dropped. The library's own
// decoder takes a size with junk after it, and a chunk not followed by CRLF for the end of the
// body, leaving the rest to be read as the next request.
ChunkedBody ReadChunked(httplib::Stream& stream, std::size_t limit, std::string& body)
{
    std::string line;
    while (true) {
        if (!ReadFramingLine(stream, line))
            return ChunkedBody::Broken;
        std::size_t size = 0;
        std::size_t at = 0;
        bool huge = false;
        for (int digit = 0; at < line.size() && (digit = HexDigit(line[at])) >= 0; ++at) {
            if (size > (std::numeric_limits<std::size_t>::max() >> 4))
                huge = true;
            else
                size = size * 16 + static_cast<std::size_t>(digit);
        }
        if (at == 0)
            return ChunkedBody::Broken;
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t'))
            ++at;
        if (at < line.size() && line[at] != ';')
            return ChunkedBody::Broken;
        if (huge || size > limit - body.size())
            return ChunkedBody::Over;
        if (size == 0) {
            do {
                if (!ReadFramingLine(stream, line))
                    return ChunkedBody::Broken;
            } while (!line.empty());
            return ChunkedBody::Whole;
        }
        const std::size_t end = body.size() + size;
        body.resize(end);
        for (std::size_t got = end - size; got < end;) {
            const ssize_t n = stream.read(body.data() + got, end - got);
            if (n <= 0)
                return ChunkedBody::Broken;
            got += static_cast<std::size_t>(n);
        }
        if (!ReadFramingLine(stream, line) || !line.empty())
            return ChunkedBody::Broken;
    }
}

// The methods whose bodies the library reads before routing; other methods' bodies it leaves
// on the socket.
bool LibraryReadsBody(const std::string& method)
{
    return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE" || method == "PRI";
}

const char* StatusText(int status)
{
    switch (status) {
    case 400: return "bad request";
    case 411: return "length required";
    case 413: return "payload too large";
    case 415: return "unsupported media type";
    default: return "refused";
    }
}

} // namespace

struct LoopbackHttpServer::Connection {
    socket_t fd;
    std::uint64_t order = 0;
    bool admitted = false; // the registry's mutex guards these two
    bool evicted = false;
};

struct LoopbackHttpServer::RequestInProgress {
    Connection* connection = nullptr;
    ConnectionStream* stream = nullptr;
    bool routed = false; // line and headers parsed
    bool closeAfterResponse = false;
};

thread_local LoopbackHttpServer::RequestInProgress* LoopbackHttpServer::current_ = nullptr;

void LoopbackHttpServer::CloseAfterResponse(httplib::Response& res)
{
    res.set_header("Connection", "close");
    if (current_ != nullptr) {
        current_->closeAfterResponse = true;
        current_->stream->StopReading();
    }
}

// Open connections, so that one may be closed to make room and all of them at shutdown.
// A socket is shut down only while its worker has it registered, so a closed descriptor
// number that the system hands out again is never touched.
class LoopbackHttpServer::Registry {
public:
    // False once shutdown has begun: the connection is closed unserved.
    bool Add(Connection& connection, std::size_t maxConnections)
    {
        std::lock_guard lock(mutex_);
        if (closing_)
            return false;
        connection.order = next_++;
        open_.push_back(&connection);
        const auto live = std::count_if(open_.begin(), open_.end(), [](const Connection* c) { return !c->evicted; });
        if (static_cast<std::size_t>(live) > maxConnections)
            EvictOldestStranger(connection);
        return true;
    }

    void Remove(Connection& connection)
    {
        std::lock_guard lock(mutex_);
        open_.erase(std::remove(open_.begin(), open_.end(), &connection), open_.end());
    }

    void Admit(Connection& connection)
    {
        std::lock_guard lock(mutex_);
        connection.admitted = true;
    }

    void CloseAll()
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
        for (Connection* c : open_)
            ::shutdown(c->fd, SHUT_RDWR);
    }

private:
    // The newcomer is kept even when every other connection is admitted: the page's own
    // connections are never closed for a stranger.
    void EvictOldestStranger(const Connection& newcomer)
    {
        Connection* oldest = nullptr;
        for (Connection* c : open_) {
            if (c != &newcomer && !c->admitted && !c->evicted && (oldest == nullptr || c->order < oldest->order))
                oldest = c;
        }
        if (oldest != nullptr) {
            oldest->evicted = true;
            ::shutdown(oldest->fd, SHUT_RDWR);
        }
    }

    std::mutex mutex_;
    std::vector<Connection*> open_;
    std::uint64_t next_ = 0;
    bool closing_ = false;
};

// Worker threads made as connections need them, up to a cap, then reused.
class LoopbackHttpServer::Workers final : public httplib::TaskQueue {
public:
    explicit Workers(std::size_t cap) : cap_(cap) {}
    ~Workers() override { shutdown(); }

    void enqueue(std::function<void()> job) override
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
        if (jobs_.size() <= idle_) {
            ready_.notify_one();
            return;
        }
        if (threads_.size() >= cap_)
            return; // waits for a worker to come free
        try {
            threads_.emplace_back([this] { Run(); });
        } catch (const std::system_error&) {
            // No thread to be had: the connection waits for a worker to come free.
        }
    }

    void shutdown() override
    {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        ready_.notify_all();
        for (auto& thread : threads_) {
            if (thread.joinable())
                thread.join();
        }
    }

private:
    void Run()
    {
        std::unique_lock lock(mutex_);
        while (true) {
            ++idle_;
            ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            --idle_;
            if (jobs_.empty())
                return;
            std::function<void()> job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            job();
            job = nullptr;
            lock.lock();
        }
    }

    const std::size_t cap_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

LoopbackHttpServer::LoopbackHttpServer(Limits limits, Admission admission, Log log)
    : limits_(limits), admission_(std::move(admission)), log_(std::move(log)), registry_(std::make_unique<Registry>())
{
    limits_.maxConnections = std::max<std::size_t>(limits_.maxConnections, 1);
    limits_.requestsPerConnection = std::max<std::size_t>(limits_.requestsPerConnection, 1);
    // No SO_REUSEADDR or SO_REUSEPORT: the port is ephemeral, and with SO_REUSEPORT any
    // socket of the same user could bind it too and take a share of the page's connections.
    set_socket_options([](socket_t) {});
    set_tcp_nodelay(true);
    set_keep_alive_max_count(limits_.requestsPerConnection);
    set_keep_alive_timeout(std::max<time_t>(1, std::chrono::duration_cast<std::chrono::seconds>(limits_.idleTimeout).count()));
    set_read_timeout(limits_.requestTimeout);
    // Also the accepted sockets' send timeout: a blocking send to a page that stopped reading
    // gives up after it.
    set_write_timeout(limits_.writeTimeout);
    set_payload_max_length(limits_.bodyBytes);
    set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) { return PreRoute(req, res); });
    const std::size_t workers = limits_.maxConnections + kSpareWorkers;
    new_task_queue = [workers] { return new Workers(workers); };
}

LoopbackHttpServer::~LoopbackHttpServer() = default;

int LoopbackHttpServer::BindLoopback()
{
    const int port = bind_to_any_port("127.0.0.1");
    if (port <= 0)
        return -1;
    // The library listens with a backlog of 5; a burst of connections beyond it would have
    // its handshakes dropped and retried a second later, the page's among them.
    ::listen(svr_sock_, SOMAXCONN);
    return port;
}

void LoopbackHttpServer::Shutdown()
{
    registry_->CloseAll();
    stop();
}

bool LoopbackHttpServer::process_and_close_socket(socket_t sock)
{
    const int on = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    Connection connection{sock};
    if (registry_->Add(connection, limits_.maxConnections)) {
        try {
            Serve(connection);
        } catch (...) {
            // The library answers handler exceptions itself; anything else ends the connection.
        }
        current_ = nullptr;
        registry_->Remove(connection);
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return true;
}

void LoopbackHttpServer::Serve(Connection& connection)
{
    ConnectionStream stream(connection.fd, limits_.writeTimeout);
    RequestInProgress request;
    for (std::size_t served = 0; served < limits_.requestsPerConnection; ++served) {
        if (svr_sock_ == INVALID_SOCKET || !stream.AwaitRequest(limits_.idleTimeout))
            return;
        stream.BeginRequest(Clock::now() + limits_.requestTimeout, kHeaderBytes);
        request = RequestInProgress{&connection, &stream};
        current_ = &request;
        bool closedByRequest = false;
        const bool last = served + 1 == limits_.requestsPerConnection;
        const bool answered = process_request(stream, last, closedByRequest, nullptr);
        current_ = nullptr;
        // A request that never got past parsing leaves the stream at an unknown place.
        if (!answered || closedByRequest || !request.routed || request.closeAfterResponse)
            return;
    }
}

void LoopbackHttpServer::Refuse(const httplib::Request& req, httplib::Response& res, int status, const std::string& why) const
{
    res.status = status;
    res.set_header("Content-Security-Policy", "default-src 'none'");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Cache-Control", "no-store");
    res.set_content(StatusText(status), "text/plain");
    CloseAfterResponse(res);
    if (log_)
        log_("[bridge] refused " + req.method + " " + req.path + ": " + why);
}

httplib::Server::HandlerResponse LoopbackHttpServer::PreRoute(const httplib::Request& req, httplib::Response& res)
{
    RequestInProgress* request = current_;
    if (request == nullptr) {
        res.status = 500;
        return HandlerResponse::Handled;
    }
    request->routed = true;
    if (!admission_(req, res)) {
        CloseAfterResponse(res);
        return HandlerResponse::Handled;
    }
    registry_->Admit(*request->connection);

    const bool chunked = req.has_header("Transfer-Encoding");
    const bool hasLength = req.has_header("Content-Length");
    std::size_t length = 0;
    if (chunked) {
        if (hasLength || req.get_header_value_count("Transfer-Encoding") != 1
            || !EqualsNoCase(req.get_header_value("Transfer-Encoding"), "chunked")) {
            Refuse(req, res, 400, "unsupported transfer encoding");
            return HandlerResponse::Handled;
        }
    } else if (hasLength) {
        if (req.get_header_value_count("Content-Length") != 1 || !ParseLength(req.get_header_value("Content-Length"), length)) {
            Refuse(req, res, 400, "malformed content length");
            return HandlerResponse::Handled;
        }
        if (length > limits_.bodyBytes) {
            Refuse(req, res, 413, "body over " + std::to_string(limits_.bodyBytes) + " bytes");
            return HandlerResponse::Handled;
        }
    }

    // The page sends plain text; a decoder would also take a truncated or unknown encoding
    // for an empty or raw body.
    if (req.has_header("Content-Encoding") && !EqualsNoCase(req.get_header_value("Content-Encoding"), "identity")) {
        Refuse(req, res, 415, "encoded body");
        return HandlerResponse::Handled;
    }

    if (LibraryReadsBody(req.method)) {
        if (!chunked && !hasLength) {
            Refuse(req, res, 411, "body without a length");
            return HandlerResponse::Handled;
        }
        request->stream->SetBudget(chunked ? 2 * limits_.bodyBytes + kChunkFramingBytes : length);
    } else {
        request->stream->SetBudget(0);
        // Left unread, that body would be taken for the next request.
        if (chunked || length > 0)
            CloseAfterResponse(res);
    }
    return HandlerResponse::Unhandled;
}

bool LoopbackHttpServer::ReadBody(const httplib::Request& req, const httplib::ContentReader& reader, std::string& body,
                                  httplib::Response& res) const
{
    body.clear();
    // The form parser would want callbacks of its own; page messages are never forms.
    if (req.is_multipart_form_data()) {
        Refuse(req, res, 415, "form body");
        return false;
    }
    const std::size_t limit = limits_.bodyBytes;
    // PreRoute has let through only "Transfer-Encoding: chunked".
    if (req.has_header("Transfer-Encoding") && current_ != nullptr) {
        const ChunkedBody result = ReadChunked(*current_->stream, limit, body);
        if (result == ChunkedBody::Whole)
            return true;
        body.clear();
        if (result == ChunkedBody::Over)
            Refuse(req, res, 413, "body over " + std::to_string(limit) + " bytes");
        else
            Refuse(req, res, 400, "broken chunked body");
        return false;
    }
    bool over = false;
    const bool whole = reader([&](const char* data, std::size_t n) {
        if (n > limit - body.size()) {
            over = true;
            return false;
        }
        body.append(data, n);
        return true;
    });
    if (whole && !over)
        return true;
    body.clear();
    if (over)
        Refuse(req, res, 413, "body over " + std::to_string(limit) + " bytes");
    else
        Refuse(req, res, res.status >= 400 ? res.status : 400, "broken body");
    return false;
}

} // namespace tonewell
