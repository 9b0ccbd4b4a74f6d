#pragma once

// The page's load and browse requests around the library: a model file into the first
// neural amp node (registered in the library first) or an impulse file into the first
// cabinet, the host's file chooser for either, for a library record's new file and for a
// resource folder, and the favourite mark of a resource. A file that is missing or does
// not read as its kind is refused before any node changes, so the previous resource keeps
// playing. Message thread; allocates, file I/O.

#include <filesystem>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "controller/IPluginHost.h"
#include "controller/MessageHandlerRegistry.h"
#include "controller/resources/ResourceLibraryService.h"

namespace tonewell {

struct ResourceLoadRequestContext {
    std::function<ResourceLibraryService&()> service;
    // Gives the first node of exactly this type the file and rebuilds the preset; false
    // without a working copy or such a node.
    std::function<bool(const std::string& effectType, const std::string& resourceType, const std::filesystem::path&)>
        setNodeResourceFromFile;
    std::function<void(BrowseFileType, const std::string& title, IPluginHost::BrowseCallback)> browseFile;
    std::function<nlohmann::json&()> settings;
    std::function<void()> saveSettings;
    // The library's "updateLibraryResource" handler.
    std::function<void(const nlohmann::json& request)> updateLibraryResource;
    // The library changed: full state to the page, the other instances told.
    std::function<void()> libraryChanged;
    std::function<void(const std::string&)> sendToUi;
    std::function<void(const std::string& message, const std::string& detail)> postError;
};

// "loadModel", "loadIR", "browseModel", "browseIR", "browseResourceFolder",
// "browseLibraryResourcePath", "setResourceFavorite". False when a type was taken already.
bool RegisterResourceLoadRequests(MessageHandlerRegistry& registry, ResourceLoadRequestContext& context);

// The app setting of the favourite resource ids.
inline constexpr const char* kResourceFavoritesKey = "resources.favorites";

// The favourite ids in the settings document (strings only; none when absent).
nlohmann::json ResourceFavorites(const nlohmann::json& settings);

// Effect types a model goes to, first match wins; the cabinet type an impulse goes to.
inline constexpr const char* kModelTargetTypes[] = {
    "49ea214c-91e6-41f9-bd27-ad6eec0ae90a", // amp_nam_optimized
    "8a22c0f8-413b-42c1-b9ba-d543cf011d9e", // amp_nam_blend
    "c3263344-65e4-4b7e-b102-ea625700e12f", // fx_nam
    "2eb53b40-6139-4696-8820-387ac56ffa91", // older id of amp_nam_optimized
};
inline constexpr const char* kImpulseTargetType = "94fa2577-e904-43b8-968b-9c569c511160"; // cab_ir

} // namespace tonewell
