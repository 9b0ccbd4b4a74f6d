#pragma once

// The riff library: named riffs, each with its takes (WAV files in the library folder),
// kept as one JSON document in the document store ("document", "riff-library"). The
// folder is the "riffLibrary.path" setting, else "riff-library" under the data root, read
// anew on every call. In memory every take's "filePath" is a full path; in the store a take
// inside the folder is kept relative to it, so moving the folder setting moves the takes
// with it without touching a file.
//
// Threads: message thread only; everything allocates and does file and store I/O. The
// riff library mutex guards the in-memory copy and is never held together with the
// engine lock (the capture object of the state message is read after it is released).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "storage/JsonStore.h"

namespace tonewell {

inline constexpr const char* kRiffLibraryItemType = "document";
inline constexpr const char* kRiffLibraryItemId = "riff-library";
inline constexpr const char* kRiffLibraryPathSetting = "riffLibrary.path";
inline constexpr const char* kRiffLibrarySyncDomain = "riffLibrary";

// UTF-8 text of a path with every '\' written as '/', as documents and messages carry it.
std::string RiffPathText(const std::filesystem::path& path);
std::filesystem::path RiffPathFromText(const std::string& text);

// A stored take path made full against the folder: unchanged when empty, absolute, or
// relative with a ".." element; else folder / path, lexically normal.
std::filesystem::path ResolveRiffTakePath(const std::filesystem::path& path, const std::filesystem::path& folder);
// The path relative to the folder when it lies inside it (both made canonical as far as
// they exist), else unchanged.
std::filesystem::path RelativizeRiffTakePath(const std::filesystem::path& path, const std::filesystem::path& folder);

// "riff-" and a random version-4 UUID.
std::string NewRiffId();

// The bytes of a take record's WAV file ("filePath"), or why there are none: "Take WAV
// file is missing", "Unable to open take WAV file", "Take WAV file is empty", or "Take WAV
// file is too large" past kMaxRiffTakeFileBytes. Throws std::filesystem::filesystem_error
// ("exists") when the file's existence cannot be tested, and the JSON library's type
// error for a "filePath" that is not text.
inline constexpr std::uintmax_t kMaxRiffTakeFileBytes = 512ull * 1024 * 1024;
struct RiffTakeFile {
    std::vector<std::uint8_t> bytes;
    std::string error; // empty on success
};
RiffTakeFile ReadRiffTakeFile(const nlohmann::json& take);

class RiffLibrary;

// A take of the library and its WAV bytes, or why there are none: missingIdError for an
// empty takeId (unless that text is empty too: then an empty id is looked up like any
// other), "Take not found", or one of ReadRiffTakeFile's texts. take is FindRiffTake's copy
// (with its riff's "title") whenever the take was found, null otherwise. Throws as
// ReadRiffTakeFile does.
struct RiffTakeRead {
    nlohmann::json take;
    std::vector<std::uint8_t> bytes;
    std::string error; // empty on success
};
RiffTakeRead ReadRiffTakeById(const RiffLibrary& library, const std::string& takeId,
                              const std::string& missingIdError);

class RiffLibrary {
public:
    struct Environment {
        std::function<storage::JsonStore&()> store;
        std::function<const nlohmann::json&()> settings; // the application settings object
        std::function<std::filesystem::path()> dataRoot;
        std::function<void(const std::vector<std::string>&)> touchSharedSyncState;
        std::function<void(const std::string&)> sendToUi;
        // The "capture" object of the state message; takes the engine lock itself.
        std::function<nlohmann::json()> captureState;
    };

    explicit RiffLibrary(Environment environment);

    std::filesystem::path RiffLibraryDocumentPath() const;
    // The stored library, normalised, with full take paths; the in-memory copy is not
    // touched. Throws std::filesystem::filesystem_error ("exists") when a take's existence
    // cannot be tested.
    nlohmann::json LoadRiffLibrary() const;
    // Writes the store form (take paths relative where they can be) and touches the shared
    // sync state; true when the store took it. Called with the library mutex held.
    bool SaveRiffLibrary(const nlohmann::json& library) const;
    // Reloads the in-memory copy and sends "riffLibraryState".
    void SendRiffLibraryState();
    // A copy of the first take with this id, "title" set to its riff's title ("Riff" when
    // it has none); nothing when no take has it. Does not reload.
    std::optional<nlohmann::json> FindRiffTake(const std::string& takeId) const;

    // The in-memory copy reloaded from the store (start-up, another instance's change).
    // A load that throws keeps the old copy and marks it as not the stored library.
    void Reload();
    // Under Mutex(), before a change that is saved: true when the in-memory copy is the
    // stored library, after loading it again when the last load failed. False, with the
    // page's error text in why, while the store still cannot be read; nothing may be saved
    // then, or the stored riffs would be replaced by what memory holds.
    bool EnsureLoaded(std::string& why);
    // Under Mutex(): the in-memory copy loaded anew, as EnsureLoaded reports it.
    bool LoadInMemory(std::string& why);
    // A copy of the in-memory library for the controller's state message.
    nlohmann::json Snapshot() const;

    // For the request handlers: hold Mutex() while reading or changing InMemory().
    std::mutex& Mutex() const { return mutex_; }
    nlohmann::json& InMemory() { return library_; }

private:
    // Under mutex_: the in-memory copy loaded from the store; rethrows a failed load.
    void LoadLocked();

    Environment env_;
    mutable std::mutex mutex_;
    nlohmann::json library_ = nlohmann::json::object();
    bool loaded_ = false; // library_ is what the store held at the last load
};

} // namespace tonewell
