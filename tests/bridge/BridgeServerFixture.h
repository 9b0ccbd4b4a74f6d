#pragma once

// A bridge server over a small UI folder, a message handler that records what the page
// sent, and helpers for hand-written requests.

#include "plugin/bridge/PageBridgeServer.h"
#include "tests/bridge/BridgeTestFolder.h"
#include "tests/bridge/BridgeTestSocket.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tonewell::test {

class BridgeServerFixture {
protected:
    void CreateUiFiles()
    {
        folder.Write("resources/ui/index.html", "<!doctype html><p>page</p>");
        folder.Write("resources/ui/app.js", "export const x = 1;");
        folder.Write("resources/ui/style.css", "p{}");
        folder.Write("resources/secret.txt", "TOP-SECRET");
        std::filesystem::create_symlink(folder.Path() / "resources/secret.txt", folder.Path() / "resources/ui/link.txt");
    }

    // maxMessageBytes 0 keeps the option's own default.
    void StartServer(std::size_t capacity, PageBridgeServer::Options options = {}, std::size_t maxMessageBytes = 1 << 16)
    {
        server.reset();
        options.resourceRoot = folder.Path() / "resources";
        options.queueCapacity = capacity;
        if (maxMessageBytes > 0)
            options.maxMessageBytes = maxMessageBytes;
        server = std::make_unique<PageBridgeServer>(options, [this](const std::string& text) {
            std::lock_guard lock(mutex);
            received.push_back(text);
            cv.notify_all();
        });
        server->Start();
    }

    // The server's viewer count once it is n, or after 5 s.
    std::size_t WaitForViewers(std::size_t n)
    {
        for (int i = 0; i < 500 && server->ViewerCount() != n; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return server->ViewerCount();
    }

    std::string Request(const std::string& method, const std::string& target, const std::string& extraHeaders,
                        const std::string& body = {})
    {
        RawSocket s(server->Port());
        EXPECT_TRUE(s.Connected());
        std::string req = method + " " + target + " HTTP/1.1\r\n" + extraHeaders + "Connection: close\r\n";
        if (!body.empty() || method == "POST")
            req += "Content-Type: text/plain;charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
        req += "\r\n" + body;
        s.Send(req);
        return s.ReadAll();
    }

    std::string Host() const { return "Host: 127.0.0.1:" + std::to_string(server->Port()) + "\r\n"; }
    std::string TokenHeader() const { return std::string(PageBridgeServer::kTokenHeader) + ": " + server->Token() + "\r\n"; }
    std::string OriginHeader() const { return "Origin: " + server->Origin() + "\r\n"; }
    std::string Good() const { return Host() + TokenHeader(); }

    std::vector<std::string> WaitForReceived(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5))
    {
        std::unique_lock lock(mutex);
        cv.wait_for(lock, limit, [&] { return received.size() >= count; });
        return received;
    }

    BridgeFolder folder;
    std::unique_ptr<PageBridgeServer> server;
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> received;
};

// Reads the event stream on its own thread and collects the data of each event.
class EventStreamReader {
public:
    // lastEventId: sent as "Last-Event-ID", as an EventSource does when it reconnects.
    explicit EventStreamReader(const PageBridgeServer& server, const std::string& lastEventId = {})
        : client_("127.0.0.1", server.Port())
    {
        client_.set_read_timeout(20, 0);
        httplib::Headers headers{{PageBridgeServer::kTokenHeader, server.Token()}};
        if (!lastEventId.empty())
            headers.emplace("Last-Event-ID", lastEventId);
        thread_ = std::thread([this, headers] {
            client_.Get("/bridge/events", headers, [this](const char* data, std::size_t length) {
                std::lock_guard lock(mutex_);
                buffer_.append(data, length);
                cv_.notify_all();
                return true;
            });
        });
    }
    ~EventStreamReader()
    {
        client_.stop();
        thread_.join();
    }
    // Data of the first count events (without keep-alive comments), waiting at most 5 s.
    std::vector<std::string> WaitForEvents(std::size_t count)
    {
        std::vector<std::string> events;
        for (const auto& [id, data] : WaitForNumberedEvents(count))
            events.push_back(data);
        return events;
    }
    // The same with each event's "id:" line ("" when it has none).
    std::vector<std::pair<std::string, std::string>> WaitForNumberedEvents(std::size_t count)
    {
        std::unique_lock lock(mutex_);
        std::vector<std::pair<std::string, std::string>> events;
        cv_.wait_for(lock, std::chrono::seconds(5), [&] {
            events = Parse();
            return events.size() >= count;
        });
        return events;
    }

private:
    std::vector<std::pair<std::string, std::string>> Parse() const
    {
        std::vector<std::pair<std::string, std::string>> events;
        std::size_t pos = 0;
        while (true) {
            const auto end = buffer_.find("\n\n", pos);
            if (end == std::string::npos)
                break;
            std::string id, data;
            bool hasData = false;
            std::size_t line = pos;
            while (line < end) {
                std::size_t stop = buffer_.find('\n', line);
                if (stop == std::string::npos || stop > end)
                    stop = end;
                const std::string text = buffer_.substr(line, stop - line);
                if (text.rfind("id: ", 0) == 0)
                    id = text.substr(4);
                if (text.rfind("data: ", 0) == 0) {
                    data = text.substr(6);
                    hasData = true;
                }
                line = stop + 1;
            }
            if (hasData)
                events.emplace_back(id, data);
            pos = end + 2;
        }
        return events;
    }

    httplib::Client client_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::string buffer_;
};

} // namespace tonewell::test
