#pragma once

// The page's effect layout requests: save a layout (it becomes its key's default), delete
// one (from every key), export a bundle the page built, browse for or upload a layout
// image, and ask for every image. Every save and delete ends by sending the whole library
// again ("layoutLibraryLoaded"). Message thread; allocates and does file I/O. The export
// and browse callbacks come back later on the message thread and carry only their own
// copies of the request's values.

#include <filesystem>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "controller/IPluginHost.h"
#include "controller/MessageHandlerRegistry.h"
#include "storage/FileUtilities.h"

namespace tonewell {

namespace storage {
class JsonStore;
}

struct LayoutRequestContext {
    std::function<std::filesystem::path()> dataRoot;
    // The host's UI resource root (the factory layouts are under it).
    std::function<std::filesystem::path()> resourceRoot;
    std::function<storage::JsonStore&()> store;
    std::function<void(const std::string& text)> sendToUi;
    std::function<void(const std::string& message, const std::string& detail)> postError;
    std::function<void(const std::string& line)> log;
    // Atomic replace; logs its own failure.
    std::function<bool(const std::filesystem::path& path, const ByteBuffer& bytes)> writeFile;
    // The host's save dialog for archives and zip files; the callback runs on the message thread.
    std::function<void(const std::string& title, const std::string& suggestedName, IPluginHost::BrowseCallback done)>
        saveFileAsync;
    // The host's image chooser; the callback runs on the message thread.
    std::function<void(const std::string& title, IPluginHost::BrowseCallback done)> browseImageAsync;
};

bool RegisterLayoutRequests(MessageHandlerRegistry& registry, LayoutRequestContext& context);

// Puts the layout into the store as it is (creating its folder for images first); logs
// either outcome. True when the store took it.
bool StoreEffectLayout(LayoutRequestContext& context, const std::string& layoutId, const nlohmann::json& layout);
// Builds the library afresh and sends {"type": "layoutLibraryLoaded", "layoutLibrary"}.
// Throws what the build throws (then nothing is sent).
void SendEffectLayoutLibrary(LayoutRequestContext& context);

} // namespace tonewell
