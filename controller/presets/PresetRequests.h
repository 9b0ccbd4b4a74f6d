#pragma once

// The page's preset requests: load, new preset, recents, save, delete, fetch by id, and
// the organisation documents (folders, favourites, ratings) the page keeps in the UI
// storage. The documents' inner structure is the page's; the handlers here store them
// whole and hand them back. Message thread; allocates.

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "controller/MessageHandlerRegistry.h"

namespace tonewell {

struct PresetRequestContext {
    std::function<void(const nlohmann::json&)> loadPreset; // "preset" object or "presetId", "sceneId"
    std::function<void(const nlohmann::json&)> newPreset;  // "configuration"
    std::function<void()> sendRecents;
    std::function<void(const nlohmann::json&)> savePreset;
    std::function<void(const nlohmann::json&)> deletePreset;
    std::function<void(const nlohmann::json&)> getPresetById;
    // UI storage documents by file name ("preset-folders.json", ...); a missing one is {}.
    std::function<nlohmann::json(const std::string&)> loadDocument;
    std::function<void(const std::string&, const nlohmann::json&)> saveDocument;
    std::function<bool()> factoryArchiveLoadingEnabled;
    std::function<void(const std::string&)> sendToUi;
};

inline constexpr const char* kPresetFoldersDocument = "preset-folders.json";
inline constexpr const char* kPresetFavoritesDocument = "preset-favorites.json";
inline constexpr const char* kPresetRatingsDocument = "preset-ratings.json";
inline constexpr const char* kAllPresetsFolderId = "__all__";

bool RegisterPresetRequests(MessageHandlerRegistry& registry, PresetRequestContext& context);

// The replies, also sent after other changes of these documents.
void SendPresetFolders(PresetRequestContext& context);
void SendPresetFavorites(PresetRequestContext& context);
void SendPresetRatings(PresetRequestContext& context);

} // namespace tonewell
