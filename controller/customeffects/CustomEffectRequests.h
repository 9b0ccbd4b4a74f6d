#pragma once

// The page's custom effect requests. The entry family works on the library alone: save an
// entry the page assembled, delete one, and write a bundle the page built at the place the
// host's save dialog gives. The node family makes an entry from a custom effect node of the
// editable graph: from the module the node names, or from a module the page generated and
// sends with its texts. Message thread; allocates. The bundle callback may run after
// other requests.

#include <filesystem>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "controller/IPluginHost.h"
#include "controller/MessageHandlerRegistry.h"
#include "controller/customeffects/CustomEffectLibrary.h"
#include "controller/graph/GraphEditFrame.h"
#include "engine/graph/SignalGraph.h"
#include "storage/FileUtilities.h"

namespace tonewell {

class ResourceLibraryService;

struct CustomEffectRequestContext {
    std::function<CustomEffectLibrary&()> library;
    // Stores the library and tells other instances (domain "customEffects").
    std::function<void()> saveLibrary;
    std::function<void()> broadcastFullState;
    std::function<void(const std::string& message, const std::string& detail)> postError;
    std::function<void(const std::string& text)> sendToUi;
    std::function<void(const std::string& line)> log;
    // Local time "%Y-%m-%d %H:%M:%S".
    std::function<std::string()> nowTimestamp;
    // The registry's canonical type id for a type or one of its aliases.
    std::function<std::string(const std::string& type)> resolveEffectAlias;
    // The "features.customEffects.enabled" switch as the settings last applied it.
    std::function<bool()> customEffectsEnabled;
    // The resource library: look-ups, local saves, record updates.
    std::function<ResourceLibraryService&()> resources;
    // The host's save dialog (preset archive and zip kind); the callback runs on the
    // message thread.
    std::function<void(const std::string& title, const std::string& suggestedName,
                       std::function<void(const BrowseFileResult&)> done)>
        saveFileAsync;
    // Atomic replacement; a failure is logged by the writer.
    std::function<bool(const std::filesystem::path& path, const ByteBuffer& bytes)> writeFile;
    // The editable graph and the steps that bring a node change to the engine and page.
    GraphEditFrame frame;
    // The node takes its module's parameters, label and category.
    std::function<void(GraphNode& node)> refreshCustomEffectNode;
};

// "saveCustomEffectEntry", "deleteCustomEffectEntry", "exportGeneratedCustomEffectBundle".
bool RegisterCustomEffectEntryRequests(MessageHandlerRegistry& registry, CustomEffectRequestContext& context);

// "saveCurrentCustomEffect", "importGeneratedCustomEffect".
bool RegisterCustomEffectNodeRequests(MessageHandlerRegistry& registry, CustomEffectRequestContext& context);

} // namespace tonewell
