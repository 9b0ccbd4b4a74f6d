#pragma once

// What the controller knows of the outside world. The plug-in adapter implements it and
// hands itself to the controller's constructor. Operation order is part of the contract
// (implementers and fakes rely on it), so new operations go at the end.

#include <filesystem>
#include <functional>
#include <string>
#include <utility>

namespace tonewell {

// File filter of the open dialog and filter list of the save dialog.
enum class BrowseFileType : int {
    NamModel = 0,
    ImpulseResponse = 1,
    Json = 2,
    Image = 3,
    Audio = 4,
    PresetArchive = 5,
    Plugin = 6,
    Folder = 7,
    AnyFile = 8,
};

// Outcome of a file dialog; path is empty unless success.
struct BrowseFileResult {
    bool success = false;
    std::filesystem::path path;
};

class IPluginHost {
public:
    using BrowseCallback = std::function<void(const BrowseFileResult&)>;
    // SaveFileAsync as a function a request family can hold.
    using SaveFileFunction = std::function<void(BrowseFileType type, const std::string& title,
                                                const std::string& suggestedName, BrowseCallback callback)>;

    virtual ~IPluginHost() = default;

    // Any thread. One UI message (compact JSON) for the page; delivered on the message thread.
    virtual void SendMessageToUI(const std::string& message) = 0;
    // Message thread. The callback runs on the message thread when the dialog closes.
    virtual void BrowseFileAsync(BrowseFileType type, const std::string& title, BrowseCallback callback) = 0;
    virtual void SaveFileAsync(BrowseFileType type, const std::string& title, const std::string& suggestedName,
                               BrowseCallback callback) = 0;
    // Any thread (not the audio thread: allocates). Runs work later on the message thread.
    virtual void PostToMessageThread(std::function<void()> work) = 0;
    // Any thread, lock-free.
    virtual bool IsMessageThread() const = 0;
    // Message thread. Per-user data folder of the program.
    virtual std::filesystem::path GetUserDataFolder() const = 0;
    virtual std::filesystem::path GetResourceRoot() const = 0;
    virtual double GetSampleRate() const = 0; // Hz
    virtual int GetBlockSize() const = 0;      // samples
    virtual bool HasAudioDeviceBridge() const = 0;
    virtual void HandleAudioDeviceRequest(const std::string& request) = 0;
    virtual void NotifyHostStateChanged() = 0;
    virtual void NotifyHostProgramChanged() = 0;
    virtual void SetLatencySamples(int samples) = 0;
    // Beats per minute; 120 when the host gives none.
    virtual double GetHostBpm() const = 0;
    virtual bool IsHostPlaying() const = 0;
    virtual bool IsStandalone() const = 0;
    // Main bus (input channels, output channels).
    virtual std::pair<int, int> GetChannelCounts() const = 0;
};

} // namespace tonewell
