#pragma once

// A plain TCP client socket to 127.0.0.1, for driving the bridge server byte by byte the
// way a page, a junk sender or a slow client would.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tonewell::test {

class RawSocket {
public:
    // receiveBuffer / sendBuffer: SO_RCVBUF / SO_SNDBUF in bytes, 0 for the system default.
    explicit RawSocket(int port, int receiveBuffer = 0, int sendBuffer = 0)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receiveBuffer > 0)
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        if (sendBuffer > 0)
            ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
        // A send into a peer that stopped reading gives up instead of hanging the test.
        timeval tv{2, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~RawSocket() { ::close(fd_); }
    RawSocket(const RawSocket&) = delete;
    RawSocket& operator=(const RawSocket&) = delete;

    int Fd() const { return fd_; }
    bool Connected() const { return connected_; }

    void Send(const std::string& bytes)
    {
        ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), (ssize_t)bytes.size());
    }

    // Sends what the peer takes; returns the bytes the kernel accepted (fewer when the peer
    // closed, reset or stopped reading for longer than the send timeout).
    std::size_t TrySend(std::string_view bytes)
    {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            sent += static_cast<std::size_t>(n);
        }
        return sent;
    }

    // Everything until the peer closes, or until the deadline.
    std::string ReadAll(std::chrono::milliseconds limit = std::chrono::milliseconds(5000))
    {
        std::string out;
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            char buf[4096];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) {
                closedByPeer_ = true;
                break;
            }
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }

    // True once ReadAll or PeerClosed saw the end of the stream (or a reset).
    bool ClosedByPeer() const { return closedByPeer_; }

    // Without waiting: has the peer closed? Reads and discards what has arrived.
    bool PeerClosed()
    {
        while (!closedByPeer_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 0) <= 0)
                return false;
            char buf[4096];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
                return false;
            if (n <= 0)
                closedByPeer_ = true;
        }
        return true;
    }

    // One response: status line and headers, then a body of Content-Length bytes.
    // Empty when the peer closed or nothing whole arrived before the deadline.
    std::optional<std::string> ReadResponse(std::chrono::milliseconds limit = std::chrono::milliseconds(5000))
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (true) {
            const auto headerEnd = pending_.find("\r\n\r\n");
            if (headerEnd != std::string::npos) {
                std::size_t length = 0;
                const auto at = pending_.find("Content-Length: ");
                if (at != std::string::npos && at < headerEnd)
                    length = std::stoul(pending_.substr(at + 16));
                const std::size_t total = headerEnd + 4 + length;
                if (pending_.size() >= total) {
                    std::string response = pending_.substr(0, total);
                    pending_.erase(0, total);
                    return response;
                }
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return std::nullopt;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                continue;
            char buf[4096];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) {
                closedByPeer_ = true;
                return std::nullopt;
            }
            pending_.append(buf, static_cast<std::size_t>(n));
        }
    }

private:
    int fd_ = -1;
    bool connected_ = false;
    bool closedByPeer_ = false;
    std::string pending_;
};

inline int StatusOf(const std::string& response)
{
    if (response.rfind("HTTP/1.1 ", 0) != 0)
        return -1;
    return std::stoi(response.substr(9, 3));
}

} // namespace tonewell::test
