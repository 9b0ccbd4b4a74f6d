/*
 * Lists one folder at a time on a worker thread and reports it through the post callback in two
 * stages: first the sorted folders and playable files, then the files' metadata in batches.
 * Requests do not queue up: one pending slot holds the newest, and each takes a new generation
 * number by which an older scan can tell it is out of date. The worker starts with the first
 * request and lives until CancelAndWait joins it, after which a new request can start another. The
 * mutex covers the pending job and the stop flag, never the scan itself.
 */
#include "controller/resources/ResourceFolderScanner.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <unordered_map>

#include "controller/resources/WavFileInfo.h"
#include "effects/neural/models/NamModelMetadata.h"
#include "controller/ControllerHelpers.h"

namespace tonewell {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string Utf8(const fs::path& path) { return path.generic_string(); }

json FileMetadata(const std::string& path, const std::string& type) {
    json out = json::object();
    if (type == "nam") {
        std::map<std::string, std::string> metadata;
        ReadNamModelMetadata(metadata, fs::path(path), kNamMetadataOverwrite);
        // Empty values are left out, so a key that is present has something to show.
        for (const auto& [key, value] : metadata)
            if (!value.empty()) out[key] = value;
        return out;
    }
    const WavFileInfo info = ReadWavFileInfo(fs::path(path));
    // A file the WAV reader does not accept still gets its item, with an empty object.
    if (!info.valid) return out;
    if (info.sampleRate != 0) out["sampleRate"] = std::to_string(info.sampleRate);
    if (info.channels != 0) out["channels"] = std::to_string(info.channels);
    if (info.bitsPerSample != 0) out["bitsPerSample"] = std::to_string(info.bitsPerSample);
    if (info.durationSeconds > 0.0) {
        char text[32];
        // Numbers go out as text, the duration with three decimals: 1.5 becomes "1.500".
        std::snprintf(text, sizeof text, "%.3f", info.durationSeconds);
        out["durationSec"] = text;
    }
    return out;
}

void SortByName(json& entries) {
    // Each entry must have a string "name". Case is ignored for ASCII letters only, and names that
    // compare equal come in no fixed order.
    std::sort(entries.begin(), entries.end(), [](const json& a, const json& b) {
        return LowerAscii(a["name"].get<std::string>()) < LowerAscii(b["name"].get<std::string>());
    });
}

} // namespace

std::string ResourceTypeForExtension(const std::string& extension) {
    const std::string e = LowerAscii(extension);
    if (e == ".nam") return "nam";
    if (e == ".wav" || e == ".ir" || e == ".aif" || e == ".aiff" || e == ".flac") return "ir";
    return {};
}

std::string NormalizeLibraryPathKey(const std::string& pathText) {
    // Library paths and scanned paths must both pass through here to compare equal:
    // "/Tones/../IRs/" becomes "/irs". The normalising works on the text alone, so links are not
    // followed.
    std::string text = Utf8(fs::path(pathText).lexically_normal());
    // The length test keeps the root "/" from becoming empty.
    if (text.size() > 1 && text.back() == '/') text.pop_back();
    return LowerAscii(text);
}

ResourceFolderScanner::ResourceFolderScanner(Post post) : post_(std::move(post)) {}

ResourceFolderScanner::~ResourceFolderScanner() { CancelAndWait(); }

bool ResourceFolderScanner::Request(const std::string& path, LibrarySnapshot snapshot) {
    // Raised before the lock is taken, so a running scan can notice the newer request at its next
    // check.
    const std::int64_t generation = generation_.fetch_add(1, std::memory_order_acq_rel) + 1;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Replaces a job the worker has not taken yet; the older one ends without a message.
        pending_ = Job{path, std::move(snapshot), generation};
        // Clears the flag a former CancelAndWait left set; a new worker would otherwise return at
        // once.
        stopping_ = false;
        if (!worker_.joinable()) {
            try {
                worker_ = std::thread([this] { Run(); });
            } catch (const std::system_error&) {
                pending_.reset();
                // This one message is posted from the calling thread with mutex_ held, so post
                // must not call Request or CancelAndWait from it.
                post_(CompactJsonLenient(json{{"type", "resourceFolderListingFailed"}, {"path", path},
                                              {"message", "Unable to start folder scan"}}));
                return false;
            }
        }
    }
    wake_.notify_one();
    return true;
}

void ResourceFolderScanner::CancelAndWait() {
    // Comes first so that a scan under way gives up early; otherwise the join below would last
    // until the whole folder was read.
    generation_.fetch_add(1, std::memory_order_acq_rel);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        pending_.reset();
    }
    wake_.notify_all();
    // Joined without the lock, because the worker needs mutex_ to see the stop flag. A thread
    // cannot join itself, so post must not call this from the worker.
    if (worker_.joinable()) worker_.join();
}

void ResourceFolderScanner::Run() {
    for (;;) {
        Job job;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // The condition is tested before sleeping, so a job stored before the worker got here
            // is not missed. When stopping, the stop wins over a job.
            wake_.wait(lock, [this] { return stopping_ || pending_.has_value(); });
            if (stopping_) return;
            job = std::move(*pending_);
            pending_.reset();
        }
        // An exception leaving the thread function would end the program. Here it becomes a
        // failure message and the worker goes on to the next job. It can follow a listing already
        // posted, if reading metadata throws.
        try {
            Scan(job);
        } catch (const std::exception& e) {
            PostUnlessCancelled(job, {{"type", "resourceFolderListingFailed"}, {"path", job.path},
                                      {"message", std::string("Unable to read folder: ") + e.what()}});
        }
        // Counts each job taken, whether it finished, failed or was cancelled.
        completed_.fetch_add(1, std::memory_order_acq_rel);
    }
}

void ResourceFolderScanner::PostUnlessCancelled(const Job& job, const json& message) {
    if (!Cancelled(job)) post_(CompactJsonLenient(message));
}

void ResourceFolderScanner::Scan(const Job& job) {
    auto fail = [&](const std::string& message, bool withPath = true) {
        json m = {{"type", "resourceFolderListingFailed"}, {"message", message}};
        if (withPath) m["path"] = job.path;
        PostUnlessCancelled(job, m);
    };
    if (job.path.empty()) return fail("Missing folder path", false);
    const fs::path folder(job.path);
    std::error_code ec;
    if (!fs::is_directory(folder, ec) || ec) return fail("Folder not found");

    std::unordered_map<std::string, std::string> known;
    for (const auto& [path, id] : job.snapshot) {
        if (Cancelled(job)) return;
        // When two library paths give the same key, emplace keeps the first one's id.
        known.emplace(NormalizeLibraryPathKey(path), id);
    }

    fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    if (ec) return fail(ec.message().empty() ? "Unable to read folder" : "Unable to read folder: " + ec.message());

    json dirs = json::array();
    json files = json::array();
    std::vector<std::pair<std::string, std::string>> work; // (path, type) in discovery order
    bool truncated = false;
    // An error while stepping ends the walk, and the entries found so far are still listed.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (Cancelled(job)) return;
        // Only listed entries count toward the limit, so files of other types do not use it up.
        if (dirs.size() + files.size() >= kMaxEntries) {
            truncated = true;
            break;
        }
        const fs::directory_entry& entry = *it;
        // Kept apart from ec, so an entry that cannot be examined is skipped without ending the
        // walk.
        std::error_code test;
        if (entry.is_directory(test) && !test) {
            dirs.push_back({{"name", Utf8(entry.path().filename())}, {"path", Utf8(entry.path())}});
            continue;
        }
        if (!entry.is_regular_file(test) || test) continue;
        const std::string type = ResourceTypeForExtension(entry.path().extension().string());
        if (type.empty()) continue;
        const std::string path = Utf8(entry.path());
        std::error_code sizeError;
        const std::uintmax_t size = entry.file_size(sizeError);
        // A size that cannot be read is sent as 0. The metadata stays empty and marked pending
        // until a later batch brings it.
        json file = {{"name", Utf8(entry.path().filename())}, {"path", path}, {"resourceType", type},
                     {"sizeBytes", sizeError ? 0 : size}, {"metadata", json::object()}, {"metadataPending", true},
                     {"alreadyInLibrary", false}};
        if (auto found = known.find(NormalizeLibraryPathKey(path)); found != known.end()) {
            file["alreadyInLibrary"] = true;
            file["libraryId"] = found->second;
        }
        files.push_back(std::move(file));
        work.emplace_back(path, type);
    }
    if (Cancelled(job)) return;
    SortByName(dirs);
    SortByName(files);
    // For a root such as "/" parent_path gives the root again and the file name is empty, so the
    // parent goes out as empty text and the name is the whole path.
    const fs::path parent = folder.parent_path();
    std::string name = Utf8(folder.filename());
    if (name.empty()) name = Utf8(folder);
    // Goes out before any file is opened for its metadata, so the page has its entries before the
    // batches that refer to them.
    PostUnlessCancelled(job, {{"type", "resourceFolderListing"},
                              {"path", Utf8(folder)},
                              {"parent", !parent.empty() && parent != folder ? Utf8(parent) : std::string()},
                              {"name", name},
                              {"dirs", dirs},
                              {"files", files},
                              {"truncated", truncated},
                              {"metadataPending", !files.empty()}});

    json batch = json::array();
    // Returns false only when the job was cancelled; an empty batch counts as success and posts
    // nothing.
    auto flush = [&] {
        if (batch.empty()) return true;
        if (Cancelled(job)) return false;
        post_(CompactJsonLenient(json{{"type", "resourceFolderMetadata"}, {"path", Utf8(folder)}, {"items", batch}}));
        batch = json::array();
        return true;
    };
    // Runs in discovery order, not in the sorted order of the listing, so items must be matched by
    // path and not by position.
    for (const auto& [path, type] : work) {
        if (Cancelled(job)) return;
        batch.push_back({{"path", path}, {"metadata", FileMetadata(path, type)}});
        if (batch.size() >= kMetadataBatch && !flush()) return;
    }
    // Sends the last, partly filled batch; were the batch size 8, 20 files would go out as 8, 8
    // and 4.
    flush();
}

} // namespace tonewell
