#pragma once

// The page's model blend requests: save a user blend, delete one, and write a blend
// archive (".namz") that the page built, at the place the host's save dialog gives.
// Message thread; allocates. The archive callback may run after other requests.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "controller/IPluginHost.h"
#include "controller/MessageHandlerRegistry.h"
#include "controller/blends/BlendLibrary.h"
#include "storage/FileUtilities.h"

namespace tonewell {

struct BlendRequestContext {
    std::function<BlendLibraryState&()> state;
    // Stores the user blends (and tells other instances); the merge of the three sources.
    std::function<void()> saveLibrary;
    std::function<void()> mergeLibrary;
    // Rebuilds the active presets that use the blend.
    std::function<void(const std::string& blendId)> refreshPresetsUsingBlend;
    // Display name of the first preset that uses the blend.
    std::function<std::optional<std::string>(const std::string& blendId)> findPresetUsingBlend;
    std::function<void()> broadcastFullState;
    std::function<void(const std::string& message, const std::string& detail)> postError;
    std::function<void(const std::string& text)> sendToUi;
    // The host's save dialog (preset archive kind); the callback runs on the message thread.
    std::function<void(const std::string& suggestedName, std::function<void(const BrowseFileResult&)> done)>
        saveFileAsync;
    std::function<bool(const std::filesystem::path& path, const ByteBuffer& bytes)> writeFile;
    std::function<void(const std::string& line)> log;
};

bool RegisterBlendRequests(MessageHandlerRegistry& registry, BlendRequestContext& context);

} // namespace tonewell
