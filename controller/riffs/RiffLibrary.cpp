/*
 * Keeps the riff library as a JSON document that has full take paths in memory and folder-relative
 * ones in the store. Loading normalises the document and resolves the paths; saving works on a
 * copy and does the reverse. The in-memory copy and its loaded flag change together in one place,
 * under the mutex, and a lookup returns a copy so that the WAV file can be read after the mutex is
 * released. A caller about to save must first see EnsureLoaded succeed.
 */
#include "controller/riffs/RiffLibrary.h"

#include <algorithm>
#include <exception>
#include <system_error>
#include <utility>

#include "controller/ControllerHelpers.h"
#include "platform/BoundedFileRead.h"
#include "storage/AppDataPaths.h"
#include "storage/FileUtilities.h"

namespace tonewell {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A missing file is an answer; any other failure of the test is not.
bool RiffPathExists(const fs::path& path) {
    // The error_code form of exists leaves the code clear for a file that is simply not there, so
    // a set code means the test itself failed, for example on a denied folder.
    std::error_code ec;
    const bool found = fs::exists(path, ec);
    if (ec) throw fs::filesystem_error("exists", path, ec);
    return found;
}

// Resolves links and dots for the part of the path that exists, so two spellings of one place
// compare equal. If the file system can't answer, the path is tidied as text only.
fs::path CanonicalOrLexical(const fs::path& path) {
    std::error_code ec;
    fs::path canonical = fs::weakly_canonical(path, ec);
    if (ec || canonical.empty()) return path.lexically_normal();
    return canonical;
}

// Calls visit(take, filePath string) for every take object whose "filePath" is a string.
template <typename Visit>
void ForEachTakePath(json& library, Visit&& visit) {
    // Levels of the wrong type are skipped rather than rejected, so one malformed riff or take
    // doesn't stop the others from being visited. The visitor gets a reference and may rewrite the
    // path in place.
    auto riffs = library.find("riffs");
    if (riffs == library.end() || !riffs->is_array()) return;
    for (json& riff : *riffs) {
        if (!riff.is_object()) continue;
        auto takes = riff.find("takes");
        if (takes == riff.end() || !takes->is_array()) continue;
        for (json& take : *takes) {
            if (!take.is_object()) continue;
            auto file = take.find("filePath");
            if (file != take.end() && file->is_string()) visit(*file);
        }
    }
}

// Gives later code a fixed shape to rely on: an object with the current folder as "path" and an
// array as "riffs". Members of the wrong type are replaced, not repaired.
void NormaliseTopLevel(json& library, const fs::path& folder) {
    if (!library.is_object()) library = json::object();
    library["path"] = RiffPathText(folder);
    auto riffs = library.find("riffs");
    if (riffs == library.end() || !riffs->is_array()) library["riffs"] = json::array();
}

} // namespace

std::string RiffPathText(const fs::path& path) {
    const std::u8string utf8 = path.u8string();
    std::string text(utf8.begin(), utf8.end());
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

// Going through u8string makes the path constructor read the bytes as UTF-8, whatever the
// platform's narrow encoding is.
fs::path RiffPathFromText(const std::string& text) { return fs::path(std::u8string(text.begin(), text.end())); }

fs::path ResolveRiffTakePath(const fs::path& path, const fs::path& folder) {
    if (path.empty() || path.is_absolute() || ContainsParentReference(path)) return path;
    return (folder / path).lexically_normal();
}

// Keeps a path relative only when it doesn't climb out of the folder. With folder /a/riffs,
// /a/riffs/t.wav becomes t.wav, while /a/other/t.wav would become ../other/t.wav and is therefore
// returned unchanged.
fs::path RelativizeRiffTakePath(const fs::path& path, const fs::path& folder) {
    if (path.empty()) return path;
    const fs::path relative = CanonicalOrLexical(path).lexically_relative(CanonicalOrLexical(folder));
    // An empty result means that no relative form exists, as between two drives; a root left in
    // the result would make it unusable under another folder.
    if (relative.empty() || relative.has_root_name() || relative.has_root_directory()) return path;
    for (const fs::path& element : relative)
        if (element == "..") return path;
    return relative;
}

std::string NewRiffId() { return "riff-" + MakeRandomId(); }

RiffTakeFile ReadRiffTakeFile(const json& take) {
    RiffTakeFile file;
    auto it = take.find("filePath");
    const fs::path path = RiffPathFromText(it == take.end() ? std::string() : it->get<std::string>());
    // Tested apart from the read: a file whose existence cannot be told throws, where the
    // read alone would only say it could not be opened.
    if (path.empty() || !RiffPathExists(path)) {
        file.error = "Take WAV file is missing";
        return file;
    }
    // The size limit applies to the read itself, so an oversized file is refused. A file that
    // vanishes after the existence test still gets the same "missing" text through the switch.
    platform::BoundedFileRead read =
        platform::ReadBoundedFile(path, kMaxRiffTakeFileBytes, platform::EmptyFile::Refused);
    switch (read.refusal) {
    case platform::FileReadRefusal::None: file.bytes = std::move(read.bytes); break;
    case platform::FileReadRefusal::Missing: file.error = "Take WAV file is missing"; break;
    case platform::FileReadRefusal::Empty: file.error = "Take WAV file is empty"; break;
    case platform::FileReadRefusal::TooLarge: file.error = "Take WAV file is too large"; break;
    case platform::FileReadRefusal::CannotOpen:
    case platform::FileReadRefusal::NotRegular:
    case platform::FileReadRefusal::CannotRead: file.error = "Unable to open take WAV file"; break;
    }
    return file;
}

// Finds the record first and then reads its file. The library mutex is held only inside
// FindRiffTake, so a slow disk doesn't block other users of the in-memory copy.
RiffTakeRead ReadRiffTakeById(const RiffLibrary& library, const std::string& takeId,
                              const std::string& missingIdError) {
    RiffTakeRead read;
    if (takeId.empty() && !missingIdError.empty()) {
        read.error = missingIdError;
        return read;
    }
    std::optional<json> found = library.FindRiffTake(takeId);
    if (!found) {
        read.error = "Take not found";
        return read;
    }
    read.take = std::move(*found);
    // The record is already in the result, so a caller still gets it when the file can't be read
    // and only the error text is set.
    RiffTakeFile file = ReadRiffTakeFile(read.take);
    read.bytes = std::move(file.bytes);
    read.error = std::move(file.error);
    return read;
}

RiffLibrary::RiffLibrary(Environment environment) : env_(std::move(environment)) {}

// A setting that is absent, not text or empty falls through to the default folder under the data
// root.
fs::path RiffLibrary::RiffLibraryDocumentPath() const {
    const json& settings = env_.settings();
    if (settings.is_object()) {
        auto it = settings.find(kRiffLibraryPathSetting);
        if (it != settings.end() && it->is_string()) {
            fs::path folder = RiffPathFromText(it->get<std::string>());
            if (!folder.empty()) return folder;
        }
    }
    return env_.dataRoot() / "riff-library";
}

json RiffLibrary::LoadRiffLibrary() const {
    const fs::path folder = RiffLibraryDocumentPath();
    std::error_code ignored;
    // A failure to create the folder is ignored so that the document can still be loaded from the
    // store.
    fs::create_directories(folder, ignored);
    json library = env_.store().GetJson(kRiffLibraryItemType, kRiffLibraryItemId).value_or(json::object());
    NormaliseTopLevel(library, folder);
    // For folder /a/riffs, a stored t.wav becomes /a/riffs/t.wav when that file exists, or when
    // t.wav isn't found as recorded either. The recorded text stays only if it names an existing
    // file and resolving changed nothing or led to no file.
    ForEachTakePath(library, [&folder](json& filePath) {
        const fs::path recorded = RiffPathFromText(filePath.get<std::string>());
        if (recorded.empty()) return;
        const fs::path resolved = ResolveRiffTakePath(recorded, folder);
        if (resolved.empty()) return;
        // A relative take whose file is gone still points into the current folder.
        if ((resolved != recorded && RiffPathExists(resolved)) || !RiffPathExists(recorded)) filePath = RiffPathText(resolved);
    });
    return library;
}

// Converts a copy, so the caller's library keeps its full paths. The sync state is touched only
// after the store accepted the document, so other instances aren't told of a change that wasn't
// written.
bool RiffLibrary::SaveRiffLibrary(const json& library) const {
    const fs::path folder = RiffLibraryDocumentPath();
    json stored = library;
    NormaliseTopLevel(stored, folder);
    ForEachTakePath(stored, [&folder](json& filePath) {
        filePath = RiffPathText(RelativizeRiffTakePath(RiffPathFromText(filePath.get<std::string>()), folder));
    });
    if (!env_.store().PutJson(kRiffLibraryItemType, kRiffLibraryItemId, stored)) return false;
    if (env_.touchSharedSyncState) env_.touchSharedSyncState({kRiffLibrarySyncDomain});
    return true;
}

void RiffLibrary::SendRiffLibraryState() {
    json message = {{"type", "riffLibraryState"}};
    {
        // The scope releases the library mutex before captureState runs, because that call takes
        // the engine lock and the two must not be held together. If the load throws, no message is
        // sent.
        std::lock_guard<std::mutex> lock(mutex_);
        LoadLocked();
        message["library"] = library_;
    }
    message["capture"] = env_.captureState();
    // The replace handler swaps invalid UTF-8 for a replacement character; the default handler
    // would throw and the page would get no state at all.
    env_.sendToUi(message.dump(-1, ' ', false, json::error_handler_t::replace));
}

// Walks the riffs in stored order and stops at the first match. The title is written into the
// copy, so the library's own take record isn't changed.
std::optional<json> RiffLibrary::FindRiffTake(const std::string& takeId) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto riffs = library_.is_object() ? library_.find("riffs") : library_.end();
    if (!library_.is_object() || riffs == library_.end() || !riffs->is_array()) return std::nullopt;
    for (const json& riff : *riffs) {
        if (!riff.is_object()) continue;
        auto takes = riff.find("takes");
        if (takes == riff.end() || !takes->is_array()) continue;
        for (const json& take : *takes) {
            if (!take.is_object() || TextOrEmpty(take, "id") != takeId) continue;
            json found = take;
            auto title = riff.find("title");
            found["title"] = title != riff.end() && title->is_string() ? title->get<std::string>() : std::string("Riff");
            return found;
        }
    }
    return std::nullopt;
}

void RiffLibrary::Reload() {
    std::lock_guard<std::mutex> lock(mutex_);
    LoadLocked();
}

// The assignment happens only once the load has returned, so a throw leaves the previous library
// in place. The flag is cleared first and the exception passed on, which makes the next
// EnsureLoaded try again.
void RiffLibrary::LoadLocked() {
    try {
        library_ = LoadRiffLibrary();
    } catch (...) {
        loaded_ = false;
        throw;
    }
    loaded_ = true;
}

// A library that is already loaded costs no store access and leaves the error text untouched.
bool RiffLibrary::EnsureLoaded(std::string& why) { return loaded_ || LoadInMemory(why); }

// Turns a failed load into text for the page, for callers that report an error instead of letting
// the exception through.
bool RiffLibrary::LoadInMemory(std::string& why) {
    try {
        LoadLocked();
    } catch (const std::exception& e) {
        why = std::string("The riff library could not be read: ") + e.what();
        return false;
    }
    return true;
}

// Copies under the mutex, so the caller can use the result without holding it and later changes
// don't reach it.
json RiffLibrary::Snapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return library_;
}

} // namespace tonewell
