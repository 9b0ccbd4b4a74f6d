/*
 * Brings image files into a layout's own images folder by two routes. One gathers the image ids of
 * a layout document and copies those the folder lacks from other known places; the other copies a
 * file the user chose and sends it to the page. Both name the copy by its image id plus the
 * lower-cased extension, because the folder scan takes the stem of a file as its id. The first
 * route goes on after a failed id and returns it, while the second stops at its first problem.
 */
#include "controller/layouts/LayoutImageImport.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <system_error>

#include "controller/layouts/LayoutImages.h"
#include "controller/layouts/LayoutLibrary.h"
#include "controller/layouts/LayoutRequests.h"
#include "storage/AppDataPaths.h"
#include "controller/ControllerHelpers.h"

namespace tonewell {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kImageImportFailed = "Image import failed";

// The cast cuts off what is finer than a tick: 1.5 s after the epoch gives 15000000.
std::int64_t TicksSince1970() {
    using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
    return std::chrono::duration_cast<Ticks>(std::chrono::system_clock::now().time_since_epoch()).count();
}

} // namespace

void AppendUniqueString(std::vector<std::string>& list, const std::string& text) {
    if (text.empty() || std::find(list.begin(), list.end(), text) != list.end()) return;
    list.push_back(text);
}

std::vector<std::string> CollectLayoutImageIds(const json& layout) {
    std::vector<std::string> ids;
    // A wrong kind of value at any level is passed over, so a damaged document gives fewer ids
    // instead of an exception.
    if (!layout.is_object()) return ids;
    auto backgrounds = layout.find("backgrounds");
    if (backgrounds != layout.end() && backgrounds->is_array())
        for (const json& background : *backgrounds)
            if (background.is_object() && TextOrEmpty(background, "type") == "image")
                AppendUniqueString(ids, TextOrEmpty(background, "value"));
    // Controls come second, so an id used in both places keeps its background position:
    // backgrounds a, b and knobs b, c give a, b, c.
    auto controls = layout.find("controls");
    if (controls != layout.end() && controls->is_array())
        for (const json& control : *controls) {
            if (!control.is_object()) continue;
            auto style = control.find("style");
            if (style != control.end() && style->is_object()) AppendUniqueString(ids, TextOrEmpty(*style, "knobImageId"));
        }
    return ids;
}

std::vector<std::string> EnsureLayoutImagesPresent(const fs::path& dataRoot, const fs::path& factoryFolder,
                                                   const std::string& layoutId, const std::vector<std::string>& imageIds,
                                                   const std::function<void(const std::string&)>& onError) {
    // Without a layout id there is no folder to copy into, so the whole list goes back as missing,
    // unfiltered.
    if (layoutId.empty()) return imageIds;
    const fs::path target = GetLayoutDirectory(dataRoot, layoutId) / "images";
    LayoutImageList present;
    try {
        AddLayoutImagesFromFolder(present, target);
    } catch (const std::exception& e) {
        onError("Could not list layout images in " + LayoutPathText(target) + ": " + e.what());
        // Drops what was listed before the throw. Every id is then looked up again, and
        // overwrite_existing below allows a copy over a file that is already there.
        present = LayoutImageList();
    }
    std::vector<std::string> missing;
    // Stays unset until an id is absent from the folder, so a complete layout never pays for the
    // scan of all the other folders.
    std::optional<LayoutImageList> known;
    for (const std::string& id : imageIds) {
        // An empty id is skipped without being reported as missing.
        if (id.empty() || present.Find(id) != nullptr) continue;
        try {
            if (!known) {
                // Set before collecting: when the collection throws, later ids find it empty.
                known.emplace();
                *known = CollectLayoutImageFiles(dataRoot, factoryFolder, true, target);
            }
            const LayoutImageFile* source = known->Find(id);
            // Also reached by every later absent id once the collection has thrown: they are
            // returned as missing with no second scan and no further error text.
            if (source == nullptr) {
                missing.push_back(id);
                continue;
            }
            // The copy is named after the id, not the source file, since a factory image may have
            // a file name unlike its id. Id "k1" with source "Knob.PNG" becomes "k1.png".
            const std::string fileName = id + LowerAscii(LayoutPathText(source->path.extension()));
            // The id comes from the layout's text and may hold a separator or a device name, so
            // this check has to run before it becomes part of a path.
            if (!IsUsableLayoutImageFileName(fileName, id)) {
                onError("Layout image id is not usable as a file name: " + id);
                missing.push_back(id);
                continue;
            }
            EnsureDirectory(target);
            // The error code covers the copy alone; creating the folder or converting a path can
            // still throw. Both ways the id ends up in missing and the loop goes on.
            std::error_code ec;
            fs::copy_file(source->path, target / LayoutPathFromText(fileName), fs::copy_options::overwrite_existing, ec);
            if (ec) {
                onError("Failed to copy layout image " + LayoutPathText(source->path) + ": " + ec.message());
                missing.push_back(id);
            }
        } catch (const std::exception& e) {
            onError("Failed to copy layout image " + id + ": " + e.what());
            missing.push_back(id);
        }
    }
    return missing;
}

void ImportChosenLayoutImage(const LayoutImageChooserContext& context, const BrowseFileResult& result) {
    if (!result.success || context.controller == nullptr) return;
    LayoutRequestContext& c = *context.controller;
    const std::string mimeType = GetLayoutImageFileMimeType(result.path);
    if (mimeType.empty()) return c.postError(kImageImportFailed, "Layouts take PNG, JPEG, GIF, WebP or SVG images");
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(result.path, ec);
    // A size that cannot be read is let through, as the bounded read of the copy applies the same
    // limit. Exactly 16777216 bytes still pass.
    if (!ec && size > kMaxLayoutImageBytes) return c.postError(kImageImportFailed, "The image is larger than 16 MB");

    const fs::path target = GetLayoutDirectory(c.dataRoot(), context.layoutId) / "images";
    EnsureDirectory(target);
    // The ticks keep a second import of the same file, made at a later tick, from replacing the
    // first: each gets an id of its own.
    const std::string imageId = LayoutPathText(result.path.stem()) + "_" + std::to_string(TicksSince1970());
    const std::string fileName = imageId + LowerAscii(LayoutPathText(result.path.extension()));
    // A chosen name may hold bytes that other systems treat as separators or controls.
    if (!IsPlainFileName(fileName)) return c.postError(kImageImportFailed, "The image's file name cannot be used");
    try {
        const fs::path copy = target / LayoutPathFromText(fileName);
        fs::copy_file(result.path, copy, fs::copy_options::overwrite_existing);
        // Reads the copy, not the chosen file, so the page is shown what the layout folder now
        // holds.
        std::optional<ByteBuffer> bytes = ReadLayoutImageFile(copy);
        if (!bytes) return c.postError(kImageImportFailed, "Failed to read copied image file");
        const json message = {{"type", "layoutImageSelected"},
                              {"purpose", context.purpose},
                              {"imageId", imageId},
                              {"fileName", fileName},
                              {"dataUrl", LayoutImageDataUrl(mimeType, *bytes)},
                              {"layerIndex", context.layerIndex},
                              {"paramKey", context.paramKey}};
        // The names may hold bytes that are not valid UTF-8. With replace they become U+FFFD; the
        // default handler would throw and lose the message.
        c.sendToUi(message.dump(-1, ' ', false, json::error_handler_t::replace));
    } catch (const std::exception& e) {
        c.log(std::string("Failed to copy layout image: ") + e.what());
        c.postError(kImageImportFailed, "Failed to copy image file");
    }
}

} // namespace tonewell
