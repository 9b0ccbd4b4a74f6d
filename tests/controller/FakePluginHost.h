/*
 * Stands in for the plug-in host with no real window, dialog or message loop. Outgoing messages
 * and posted work pile up in two containers under one mutex, so other threads may add to them
 * while a test drains them with TakeSent and RunPosted. File dialogs answer inside the call
 * itself, with an empty result here and a chosen path in the derived class. The public fields
 * carry no lock: set them before another thread reads them.
 */
#pragma once

// A host for controller tests: records every message sent to the page, queues posted work
// until the test runs it, and answers the plain questions from public fields. The thread
// that constructs it is the message thread.

#include <atomic>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <optional>
#include <vector>

#include "controller/IPluginHost.h"

namespace tonewell::test {

class FakePluginHost : public IPluginHost {
public:
    FakePluginHost() : messageThread_(std::this_thread::get_id()) {}

    void SendMessageToUI(const std::string& message) override {
        std::lock_guard<std::mutex> lock(mutex_);
        sent_.push_back(message);
    }
    void BrowseFileAsync(BrowseFileType, const std::string&, BrowseCallback callback) override {
        // The callback runs before this function returns, on the caller's thread, so a caller sees
        // its effects at once and must not hold a lock that the callback takes.
        if (callback) callback(BrowseFileResult{});
    }
    void SaveFileAsync(BrowseFileType, const std::string&, const std::string&, BrowseCallback callback) override {
        if (callback) callback(BrowseFileResult{});
    }
    void PostToMessageThread(std::function<void()> work) override {
        std::lock_guard<std::mutex> lock(mutex_);
        posted_.push_back(std::move(work));
    }
    bool IsMessageThread() const override { return std::this_thread::get_id() == messageThread_; }
    std::filesystem::path GetUserDataFolder() const override { return userDataFolder; }
    std::filesystem::path GetResourceRoot() const override { return resourceRoot; }
    double GetSampleRate() const override { return sampleRate; }
    int GetBlockSize() const override { return blockSize; }
    bool HasAudioDeviceBridge() const override { return standalone; }
    void HandleAudioDeviceRequest(const std::string& request) override {
        audioDeviceRequests.push_back(request);
        // The reply is the same whatever was asked, even with `standalone` set. It goes through
        // SendMessageToUI, so it shows up in TakeSent in order with the other messages.
        SendMessageToUI(R"({"type":"audioDeviceState","available":false})");
    }
    void NotifyHostStateChanged() override { ++stateChangedCount; }
    void NotifyHostProgramChanged() override { ++programChangedCount; }
    void SetLatencySamples(int samples) override { latencies.push_back(samples); }
    double GetHostBpm() const override { return 120.0; }
    bool IsHostPlaying() const override { return false; }
    bool IsStandalone() const override { return standalone; }
    std::pair<int, int> GetChannelCounts() const override { return channels; }

    // Runs the posted work in order on the calling thread, including work posted meanwhile.
    int RunPosted() {
        int ran = 0;
        for (;;) {
            std::function<void()> work;
            {
                // The lock covers just the queue access and is released before work() runs. The
                // mutex is not recursive, so work that posts more work or sends a message would
                // otherwise deadlock.
                std::lock_guard<std::mutex> lock(mutex_);
                // The queue is checked afresh on each pass: two queued items, the first of which
                // posts a third, give 3. Work that keeps reposting itself never lets this loop
                // end.
                if (posted_.empty()) return ran;
                work = std::move(posted_.front());
                posted_.pop_front();
            }
            work();
            ++ran;
        }
    }
    std::size_t PostedCount() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return posted_.size();
    }

    // Messages sent since the last call.
    std::vector<std::string> TakeSent() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> out;
        // Swapping with an empty vector hands over the messages and clears the store in one step
        // under the lock, so none is lost or returned twice.
        out.swap(sent_);
        return out;
    }

    std::filesystem::path userDataFolder;
    std::filesystem::path resourceRoot;
    double sampleRate = 48000.0;
    int blockSize = 512;
    bool standalone = false;
    std::pair<int, int> channels{2, 2};
    std::atomic<int> stateChangedCount{0};
    std::atomic<int> programChangedCount{0};
    std::vector<int> latencies;
    std::vector<std::string> audioDeviceRequests;

private:
    std::thread::id messageThread_;
    mutable std::mutex mutex_;
    std::vector<std::string> sent_;
    std::deque<std::function<void()>> posted_;
};

// Answers every save dialog with answer (cancelled when empty) and remembers what it was asked.
class SaveDialogHost : public FakePluginHost {
public:
    void SaveFileAsync(BrowseFileType type, const std::string& title, const std::string& name,
                       BrowseCallback callback) override {
        ++dialogs;
        lastType = type;
        lastTitle = title;
        lastName = name;
        BrowseFileResult result;
        // An engaged `answer` counts as accepted even if its path is empty; a disengaged one
        // leaves the default result.
        if (answer) result = {true, *answer};
        if (callback) callback(result);
    }
    std::optional<std::filesystem::path> answer;
    int dialogs = 0;
    BrowseFileType lastType = BrowseFileType::AnyFile;
    std::string lastTitle, lastName;
};

} // namespace tonewell::test
