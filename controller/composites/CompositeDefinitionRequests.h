#pragma once

// The page's composite effect definition requests: save a definition the page built,
// delete one, and the edit mode in which the signal-path edits change a copy of one
// definition's inner graph until it is saved or discarded. Message thread; allocates.
//
// Edit mode lives in the controller's edit slot (reached through the callbacks): the
// library entry is not touched until the edit is saved. Running composite nodes keep the
// definition they were built from; nothing here rebuilds a graph.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "controller/MessageHandlerRegistry.h"
#include "engine/composite/CompositeEffectDefinition.h"
#include "engine/composite/CompositeEffectLibrary.h"

namespace tonewell {

struct CompositeDefinitionRequestContext {
    std::function<CompositeEffectLibrary&()> library;
    // The folder user definitions are written to and deleted from.
    std::function<std::filesystem::path()> userFolder;
    // The definition being edited, or null outside edit mode.
    std::function<const CompositeEffectDefinition*()> edited;
    // Starts (or restarts) editing a copy and sends "compositeEditState".
    std::function<void(const CompositeEffectDefinition&)> beginEdit;
    std::function<void()> endEdit;
    std::function<void(const std::vector<std::string>& domains)> touchSharedSync;
    // The full state with the libraries and the effect catalogue.
    std::function<void()> broadcastFullState;
    std::function<void(const std::string& text)> sendToUi;
    std::function<void(const std::string& message, const std::string& detail)> postError;
    std::function<void(const std::string& line)> log;
};

bool RegisterCompositeDefinitionRequests(MessageHandlerRegistry& registry, CompositeDefinitionRequestContext& context);

} // namespace tonewell
