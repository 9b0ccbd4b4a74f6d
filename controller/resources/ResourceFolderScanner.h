#pragma once

// Lists one folder of models and impulse responses for the page's folder browser
// ("listResourceFolder"): the listing first ("resourceFolderListing", at most 5000
// entries, folders and files each sorted by ASCII-lower-cased name), then the files'
// details in batches of 40 ("resourceFolderMetadata") as they are read, so the page can
// show the folder at once and fill it in as the details come.
//
// Threads: Request runs on the message thread, which alone reads the library (the
// snapshot is taken there). Listings run on the scanner's one worker thread, started on
// the first request and reused by every later one; a newer request cancels the one
// running (nothing more is sent for it) and replaces one still waiting. Messages go out
// through the post callback from the worker. CancelAndWait (and the destructor) cancels
// and joins the worker. Allocates and does file I/O on the worker only.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tonewell {

class ResourceFolderScanner {
public:
    using Post = std::function<void(const std::string& messageText)>;
    // (file path as UTF-8 with "/", record id) of the library records with a file.
    using LibrarySnapshot = std::vector<std::pair<std::string, std::string>>;

    static constexpr std::size_t kMaxEntries = 5000;
    static constexpr std::size_t kMetadataBatch = 40;

    explicit ResourceFolderScanner(Post post);
    ~ResourceFolderScanner();
    ResourceFolderScanner(const ResourceFolderScanner&) = delete;
    ResourceFolderScanner& operator=(const ResourceFolderScanner&) = delete;

    // Queues a listing of path; message thread. False (and a failure message posted)
    // when the worker cannot be started.
    bool Request(const std::string& path, LibrarySnapshot snapshot);
    void CancelAndWait();

    // Listings finished or cancelled so far (tests wait on it).
    std::uint64_t CompletedJobs() const { return completed_.load(std::memory_order_acquire); }

private:
    struct Job {
        std::string path;
        LibrarySnapshot snapshot;
        std::int64_t generation = 0;
    };

    void Run();
    void Scan(const Job& job);
    bool Cancelled(const Job& job) const { return generation_.load(std::memory_order_acquire) != job.generation; }
    void PostUnlessCancelled(const Job& job, const nlohmann::json& message);

    Post post_;
    std::atomic<std::int64_t> generation_{0};
    std::atomic<std::uint64_t> completed_{0};
    std::mutex mutex_;
    std::condition_variable wake_;
    std::optional<Job> pending_;
    bool stopping_ = false;
    std::thread worker_;
};

// "nam" for ".nam"; "ir" for ".wav", ".ir", ".aif", ".aiff", ".flac" (any case); else "".
std::string ResourceTypeForExtension(const std::string& extension);

// Lexically normal, UTF-8 with "/", no trailing "/", ASCII lower-cased.
std::string NormalizeLibraryPathKey(const std::string& pathText);

} // namespace tonewell
