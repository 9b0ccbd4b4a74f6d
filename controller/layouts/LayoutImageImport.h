#pragma once

// Getting a layout's images into its own folder: the ids a layout document refers to,
// copying the missing ones from wherever the program knows them (another layout, the
// shared folder, a factory layout), and importing an image file the user chose. Message
// thread; allocates and does file I/O.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "controller/IPluginHost.h"

namespace tonewell {

struct LayoutRequestContext;

// Appends text unless it is empty or already listed.
void AppendUniqueString(std::vector<std::string>& list, const std::string& text);
// "backgrounds"[i]."value" of image backgrounds, then "controls"[i]."style"."knobImageId",
// without empty ids or repeats, in order of first appearance.
std::vector<std::string> CollectLayoutImageIds(const nlohmann::json& layout);
// Copies each id not yet in the layout's images folder from the known images (under the
// id and the source's lower-cased extension); returns the ids still missing. Each problem
// goes to onError as one text; images copied before a problem stay.
std::vector<std::string> EnsureLayoutImagesPresent(const std::filesystem::path& dataRoot,
                                                   const std::filesystem::path& factoryFolder,
                                                   const std::string& layoutId, const std::vector<std::string>& imageIds,
                                                   const std::function<void(const std::string&)>& onError);

// What the image chooser's callback carries from "browseLayoutImage" to the import.
struct LayoutImageChooserContext {
    LayoutRequestContext* controller = nullptr; // not owned
    std::string purpose;
    std::int32_t layerIndex = 0;
    std::string paramKey;
    std::string layoutId;
};

// Copies the chosen file into the layout's images folder under a new id (stem + "_" +
// the time in 100 ns ticks since 1970) and sends "layoutImageSelected" with its data, or
// posts "Image import failed". Cancelling sends nothing.
void ImportChosenLayoutImage(const LayoutImageChooserContext& context, const BrowseFileResult& result);

} // namespace tonewell
