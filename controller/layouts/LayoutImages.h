#pragma once

// Layout image files: which types a layout takes and how a file's content is checked
// against its extension, which names an image file may have, and where the images that
// layouts refer to by id are found. The same id can be in several folders; a later
// scanning stage wins (factory over listed layouts over the shared folder over unlisted
// layout folders), and the list keeps each id where it first appeared. Message thread;
// allocates and does file I/O.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "storage/FileUtilities.h"

namespace tonewell {

// Largest image a layout takes from the page or from a file (16 MiB).
inline constexpr std::uintmax_t kMaxLayoutImageBytes = 16u * 1024u * 1024u;

struct LayoutImageFile {
    std::string imageId; // UTF-8
    std::filesystem::path path;
};

// Unique by image id: adding a known id replaces its path in place; a new id goes last.
class LayoutImageList {
public:
    void Add(const std::string& imageId, const std::filesystem::path& path);
    const LayoutImageFile* Find(const std::string& imageId) const;
    const std::vector<LayoutImageFile>& Files() const { return files_; }

private:
    std::vector<LayoutImageFile> files_;
};

// "image/png" for ".png" (any letter case), and so on; empty for a type layouts refuse.
std::string GetLayoutImageMimeType(std::string_view extension);
// The type of a file by its extension.
std::string GetLayoutImageFileMimeType(const std::filesystem::path& file);
// True when the bytes begin with the signature the extension calls for (SVG: a "<" first,
// after an optional byte-order mark and white space, and "<svg" within 4096 bytes).
bool LayoutImageContentMatchesExtension(ByteView bytes, std::string_view extension);
// One plain file name: not empty, ".", or "..", no "/", "\", ":" or control byte, no root,
// no parent.
bool IsPlainFileName(std::string_view name);
// The file name may hold that image: the id is no "." or "..", the name is plain, its stem is
// the image id byte for byte, the stem is no device name, and layouts take its extension.
bool IsUsableLayoutImageFileName(const std::string& fileName, const std::string& imageId);

// Image files of the folder (stem as id) in listing order; nothing for a missing folder.
// A listing error of an existing folder throws.
void AddLayoutImagesFromFolder(LayoutImageList& list, const std::filesystem::path& folder);
// The images each factory layout's "layout.json" lists under "images"; unreadable files
// are skipped in silence.
void AddFactoryLayoutImages(LayoutImageList& list, const std::filesystem::path& factoryFolder);
// The images folder of every layout id in the index's associations, duplicates kept.
std::vector<std::filesystem::path> GetAssociatedLayoutImageFolders(const std::filesystem::path& dataRoot);
// scanAll adds every layout folder first; excluded is never scanned.
LayoutImageList CollectLayoutImageFiles(const std::filesystem::path& dataRoot,
                                        const std::filesystem::path& factoryFolder, bool scanAll,
                                        const std::filesystem::path& excluded);

// Reads a whole regular image file of at most kMaxLayoutImageBytes (the bounded read);
// nothing when it cannot be opened or is larger (then *tooLarge is set).
std::optional<ByteBuffer> ReadLayoutImageFile(const std::filesystem::path& path, bool* tooLarge = nullptr);
// "data:" + type + ";base64," + the bytes.
std::string LayoutImageDataUrl(const std::string& mimeType, ByteView bytes);

// [{"imageId", "fileName", "dataUrl"}] of the shared folder, the listed layouts' folders
// and the factory images; a file that cannot be read (or is over the size limit) is
// logged and left out.
nlohmann::json BuildLayoutImageList(const std::filesystem::path& dataRoot, const std::filesystem::path& factoryFolder,
                                    const std::function<void(const std::string&)>& log);

} // namespace tonewell
