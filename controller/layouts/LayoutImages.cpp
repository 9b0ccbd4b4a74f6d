/*
 * Finds the image files that layouts refer to by id, decides which names and types are usable, and
 * encodes files as data URLs for the page. A collection runs several scans into one list where a
 * later Add replaces the path of a known id, so the order of the scans is the order of precedence.
 * The scans judge a file by its extension alone; comparing content with the extension is a
 * separate function they do not call. Folder locations and the index of listed layouts come from
 * the layout library.
 */
#include "controller/layouts/LayoutImages.h"

#include <algorithm>
#include <exception>
#include <sstream>
#include <system_error>

#include "controller/layouts/LayoutLibrary.h"
#include "controller/presets/ArchiveFileNames.h"
#include "platform/BoundedFileRead.h"
#include "controller/ControllerHelpers.h"

namespace tonewell {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

bool BytesStartWith(ByteView bytes, std::size_t offset, std::string_view signature) {
    // The length test comes first, so the comparison cannot run past the end: "WEBP" at offset 8
    // needs at least 12 bytes.
    if (bytes.size() < offset + signature.size()) return false;
    // Signature characters are cast because char may be signed: 0x89 would then be -119 and never
    // equal the byte 137.
    return std::equal(signature.begin(), signature.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                      [](char s, std::uint8_t b) { return static_cast<std::uint8_t>(s) == b; });
}

bool IsSvgContent(ByteView bytes) {
    std::size_t at = BytesStartWith(bytes, 0, "\xEF\xBB\xBF") ? 3 : 0;
    while (at < bytes.size() && (bytes[at] == ' ' || (bytes[at] >= '\t' && bytes[at] <= '\r'))) ++at;
    // Refuses empty or all-blank content and text before the first tag. It also keeps the
    // subtraction below from reaching zero or wrapping.
    if (at >= bytes.size() || bytes[at] != '<') return false;
    // The window is counted from the "<", not from the start of the file, so leading white space
    // does not use it up.
    const std::size_t count = std::min<std::size_t>(4096, bytes.size() - at);
    std::string head(reinterpret_cast<const char*>(bytes.data() + at), count);
    // The whole tag must lie inside the window: it is found when it begins 4092 bytes after the
    // "<", but one byte later its last letter is cut off. Lower-casing lets "<SVG" match too.
    return LowerAscii(head).find("<svg") != std::string::npos;
}

} // namespace

void LayoutImageList::Add(const std::string& imageId, const fs::path& path) {
    for (LayoutImageFile& file : files_) {
        if (file.imageId != imageId) continue;
        file.path = path;
        return;
    }
    files_.push_back({imageId, path});
}

// The pointer leads into the list's vector, so adding a new id afterwards may leave it dangling.
const LayoutImageFile* LayoutImageList::Find(const std::string& imageId) const {
    for (const LayoutImageFile& file : files_)
        if (file.imageId == imageId) return &file;
    return nullptr;
}

std::string GetLayoutImageMimeType(std::string_view extension) {
    // The dot is part of the comparison: "PNG" without it, or an empty extension, gives no type.
    const std::string ext = LowerAscii(extension);
    if (ext == ".png") return "image/png";
    if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
    if (ext == ".gif") return "image/gif";
    if (ext == ".webp") return "image/webp";
    if (ext == ".svg") return "image/svg+xml";
    return {};
}

std::string GetLayoutImageFileMimeType(const fs::path& file) {
    return GetLayoutImageMimeType(LayoutPathText(file.extension()));
}

bool LayoutImageContentMatchesExtension(ByteView bytes, std::string_view extension) {
    const std::string ext = LowerAscii(extension);
    if (ext == ".png") return BytesStartWith(bytes, 0, "\x89PNG\r\n\x1A\n");
    if (ext == ".jpg" || ext == ".jpeg") return BytesStartWith(bytes, 0, "\xFF\xD8\xFF");
    if (ext == ".gif") return BytesStartWith(bytes, 0, "GIF87a") || BytesStartWith(bytes, 0, "GIF89a");
    // Bytes 4 to 7 hold the RIFF chunk size, which differs from file to file, so they are left out
    // of the test.
    if (ext == ".webp") return BytesStartWith(bytes, 0, "RIFF") && BytesStartWith(bytes, 8, "WEBP");
    if (ext == ".svg") return IsSvgContent(bytes);
    return false;
}

bool IsPlainFileName(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    // The separators are listed by hand because a POSIX path takes "\" and ":" as ordinary
    // characters. The cast keeps UTF-8 bytes above 0x7F, negative where char is signed, from
    // counting as control bytes.
    for (const char c : name)
        if (c == '/' || c == '\\' || c == ':' || static_cast<unsigned char>(c) < 0x20) return false;
    // Converting the text to a path can throw; such a name counts as not plain.
    try {
        const fs::path path = LayoutPathFromText(std::string(name));
        return !path.has_root_path() && !path.has_parent_path() && path.filename() == path;
    } catch (const std::exception&) {
        return false;
    }
}

bool IsUsableLayoutImageFileName(const std::string& fileName, const std::string& imageId) {
    try {
        // The id names a file in other layouts' folders when images are copied: never "." or "..".
        if (imageId.empty() || imageId == "." || imageId == ".." || !IsPlainFileName(fileName)) return false;
        const fs::path path = LayoutPathFromText(fileName);
        const std::string stem = LayoutPathText(path.stem());
        // Only the last extension is cut from the stem: "knob.v2.png" fits the id "knob.v2" but
        // not "knob".
        if (stem != imageId || IsReservedDeviceName(stem)) return false;
        // A name that is nothing but ".png" has itself as stem and no extension, so it is refused
        // here even when the id is ".png".
        return !GetLayoutImageFileMimeType(path).empty();
    } catch (const std::exception&) {
        return false;
    }
}

void AddLayoutImagesFromFolder(LayoutImageList& list, const fs::path& folder) {
    std::error_code ec;
    if (folder.empty() || !fs::is_directory(folder, ec)) return;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        if (GetLayoutImageFileMimeType(entry.path()).empty()) continue;
        // "a.png" and "a.jpg" in one folder share the id "a". The one listed last wins, and the
        // listing order is up to the file system.
        list.Add(LayoutPathText(entry.path().stem()), entry.path());
    }
}

void AddFactoryLayoutImages(LayoutImageList& list, const fs::path& factoryFolder) {
    std::error_code ec;
    if (factoryFolder.empty() || !fs::is_directory(factoryFolder, ec)) return;
    for (const fs::directory_entry& entry : fs::directory_iterator(factoryFolder)) {
        if (!entry.is_directory()) continue;
        json document;
        try {
            const ByteBuffer bytes = ReadFileToString(entry.path() / "layout.json");
            std::istringstream in(std::string(bytes.begin(), bytes.end()));
            in >> document;
        } catch (const std::exception&) {
            // One unreadable "layout.json" costs only its own folder; the other factory layouts
            // are still read.
            continue;
        }
        if (!document.is_object() || !document.contains("images") || !document["images"].is_array()) continue;
        for (const json& image : document["images"]) {
            if (!image.is_object()) continue;
            // The null default lets the type be tested first. Asking value for a string outright
            // would throw on a number, and the try above does not reach this far.
            const std::string imageId = image.value("imageId", json()).is_string() ? image["imageId"].get<std::string>() : "";
            const std::string fileName =
                image.value("fileName", json()).is_string() ? image["fileName"].get<std::string>() : "";
            // The name comes from the document, so it must be plain before it is joined to the
            // folder; otherwise it could point elsewhere.
            if (imageId.empty() || !IsPlainFileName(fileName)) continue;
            const fs::path file = entry.path() / "images" / LayoutPathFromText(fileName);
            // Unlike in the folder scan, the id is the listed one and may differ from the stem. A
            // listed file that does not exist is skipped.
            if (fs::is_regular_file(file, ec) && !GetLayoutImageFileMimeType(file).empty()) list.Add(imageId, file);
        }
    }
}

std::vector<fs::path> GetAssociatedLayoutImageFolders(const fs::path& dataRoot) {
    std::vector<fs::path> folders;
    const json index = ReadLayoutIndex(dataRoot);
    // ReadLayoutIndex always returns an object under "associations", but not checked entries
    // inside it, hence the tests in the loop.
    for (const auto& [key, association] : index["associations"].items()) {
        if (!association.is_object() || !association.contains("layoutIds") || !association["layoutIds"].is_array())
            continue;
        for (const json& id : association["layoutIds"])
            if (id.is_string()) folders.push_back(GetLayoutDirectory(dataRoot, id.get<std::string>()) / "images");
    }
    return folders;
}

LayoutImageList CollectLayoutImageFiles(const fs::path& dataRoot, const fs::path& factoryFolder, bool scanAll,
                                        const fs::path& excluded) {
    LayoutImageList list;
    const std::vector<fs::path> associated = GetAssociatedLayoutImageFolders(dataRoot);
    const fs::path content = dataRoot / "layouts" / "content";
    std::error_code ec;
    if (scanAll && fs::is_directory(content, ec)) {
        for (const fs::directory_entry& entry : fs::directory_iterator(content)) {
            if (!entry.is_directory()) continue;
            const fs::path candidate = entry.path() / "images";
            // Listed folders are left for their own stage below, where they outrank the shared
            // folder. Both sides are built from the same data root, so comparing the paths as
            // written is enough.
            if (candidate == excluded || std::find(associated.begin(), associated.end(), candidate) != associated.end())
                continue;
            AddLayoutImagesFromFolder(list, candidate);
        }
    }
    // The shared folder lies inside content as well, but the scan above looks for an "images"
    // folder within it, so its own files come in only here.
    const fs::path shared = GetSharedLayoutImagesDirectory(dataRoot);
    if (shared != excluded) AddLayoutImagesFromFolder(list, shared);
    for (const fs::path& folder : associated)
        if (folder != excluded) AddLayoutImagesFromFolder(list, folder);
    // Runs last and so wins: an id found in the shared, a listed and a factory folder ends with
    // the factory path, at the place it first took.
    AddFactoryLayoutImages(list, factoryFolder);
    return list;
}

std::optional<ByteBuffer> ReadLayoutImageFile(const fs::path& path, bool* tooLarge) {
    // An empty file is accepted and gives a buffer of no bytes, so an empty optional means only
    // that the read was refused.
    platform::BoundedFileRead read = platform::ReadBoundedFile(path, kMaxLayoutImageBytes, platform::EmptyFile::Accepted);
    // Written on every call, so a caller can tell an oversized file from an unreadable one without
    // clearing the flag in between.
    if (tooLarge) *tooLarge = read.refusal == platform::FileReadRefusal::TooLarge;
    if (!read.ok()) return std::nullopt;
    // A member is not moved implicitly on return; without the move up to 16 MiB would be copied.
    return std::move(read.bytes);
}

std::string LayoutImageDataUrl(const std::string& mimeType, ByteView bytes) {
    // Base64 turns three bytes into four characters, so a 16 MiB image becomes a text of about
    // 21.3 MiB.
    return "data:" + mimeType + ";base64," + Base64Encode(bytes);
}

json BuildLayoutImageList(const fs::path& dataRoot, const fs::path& factoryFolder,
                          const std::function<void(const std::string&)>& log) {
    json images = json::array();
    // Without the full scan, images of layouts that the index does not list are absent from the
    // page's list.
    const LayoutImageList found = CollectLayoutImageFiles(dataRoot, factoryFolder, false, {});
    for (const LayoutImageFile& file : found.Files()) {
        bool tooLarge = false;
        std::optional<ByteBuffer> bytes = ReadLayoutImageFile(file.path, &tooLarge);
        if (!bytes) {
            log((tooLarge ? "Layout image larger than 16 MB left out: " : "Could not read layout image ") +
                LayoutPathText(file.path));
            continue;
        }
        images.push_back({{"imageId", file.imageId},
                          {"fileName", LayoutPathText(file.path.filename())},
                          {"dataUrl", LayoutImageDataUrl(GetLayoutImageFileMimeType(file.path), *bytes)}});
    }
    return images;
}

} // namespace tonewell
