#pragma once

// The page's resource library requests: import shared bytes, save a local file or file
// data, update, query usage, delete and clean up, list a folder on disk. Message thread; allocates, file I/O.

#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "controller/MessageHandlerRegistry.h"
#include "controller/resources/ResourceLibraryService.h"
#include "controller/resources/ResourceUsage.h"

namespace tonewell {

struct ResourceRequestContext {
    std::function<ResourceLibraryService&()> service;
    // Every use of (type, id) anywhere (each holder once), the stored documents read as the
    // source says.
    std::function<std::vector<ResourceUse>(const std::string& type, const std::string& id, StoredUseSource source)>
        findUses;
    std::function<std::unordered_set<std::string>()> keysInUse;
    std::function<void()> broadcastFullState;
    // Marks the shared "resourceLibrary" domain changed for the other instances.
    std::function<void()> touchLibrary;
    std::function<void(const std::string&)> sendToUi;
    std::function<void(const std::string& message, const std::string& detail)> postError;
    // Starts the folder scanner's listing of the folder (replies come from its worker).
    std::function<void(const std::string& path)> listFolder;
    // The node edit a saved resource goes to when the request names a "nodeId" (the
    // "updateNodeResource" handler); may be empty.
    std::function<void(const nlohmann::json& request)> applyToNode;
    // A record's file was relinked or written anew: every running preset that plays it
    // is rebuilt; with keepEdited the edited preset is left to the node edit that follows.
    std::function<void(const std::string& type, const std::string& id, bool keepEdited)> resourceFileChanged;
};

bool RegisterResourceRequests(MessageHandlerRegistry& registry, ResourceRequestContext& context);

// "resourceImported" for a record the library holds (the full state and the shared domain
// first), with the request's id when it has one.
void SendResourceImported(ResourceRequestContext& context, const ResourceRecord& record,
                          const std::optional<std::string>& requestId);
// The page's error and "resourceImportFailed" {"message", "detail", "requestId"}; both carry
// "fileName" when the request named the file.
void SendResourceImportFailed(ResourceRequestContext& context, const char* message, const std::string& detail,
                              const std::optional<std::string>& requestId, const std::string& fileName = {});

} // namespace tonewell
