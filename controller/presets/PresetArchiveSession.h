#pragma once

// An open preset archive session: the archive's presets and resources play from a folder
// of their own, under a lock that keeps a second instance out of it, while the library the
// player had waits to come back.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "controller/presets/IPresetSource.h"
#include "platform/ExclusiveFileLock.h"

namespace tonewell {

struct PresetArchiveSession {
    bool active = false;
    std::string archiveKey;
    std::string archiveName;
    std::filesystem::path root;
    std::filesystem::path presetsFolder;
    std::size_t presetCount = 0;
    nlohmann::json folders = nlohmann::json::object();
    std::vector<std::pair<std::string, std::string>> resourceKeys; // in-memory records (type, id)
    platform::ExclusiveFileLock lock;
    // The session's presets, and the source they stand in for until it ends.
    std::unique_ptr<IPresetSource> presetSource;
    IPresetSource* presetSourceBefore = nullptr;
};

} // namespace tonewell
