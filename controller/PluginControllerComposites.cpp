#include "controller/PluginController.h"

#include "controller/composites/CompositeDefinitionRequests.h"

#include <exception>
#include <filesystem>
#include <system_error>

namespace tonewell {

using nlohmann::json;

// ---------------------------------------------------------------------------------------
// Composites

void PluginController::LoadCompositeLibrary() {
    namespace fs = std::filesystem;
    const auto count = [this] { return std::to_string(composites_->Definitions().size()); };
    try {
        // An empty resource root would name a folder relative to the working directory.
        const fs::path resourceRoot = host_.GetResourceRoot();
        const fs::path factory = resourceRoot.empty() ? fs::path() : resourceRoot / "ui" / "assets" / "composites";
        const fs::path legacy = userDataFolder_.empty() ? fs::path() : userDataFolder_ / "composites";
        if (!factory.empty() && fs::exists(factory)) {
            composites_->LoadDefinitionRoot(factory);
            Log("Loaded factory composite definitions from " + factory.string() + ": " + count());
        } else if (!legacy.empty() && fs::exists(legacy)) {
            composites_->LoadDefinitionRoot(legacy);
            Log("Loaded legacy factory composite definitions from " + legacy.string() + ": " + count());
        }
        const fs::path user = dataRoot_ / "composites";
        if (!dataRoot_.empty() && fs::exists(user)) {
            composites_->LoadDefinitionRoot(user);
            Log("Composite library total definitions: " + count());
        }
    } catch (const std::exception& e) {
        Log(std::string("Failed to load composite library: ") + e.what());
    }
}

void PluginController::SendCompositeLibrary() {
    json definitions = json::array();
    // The page tells the user's own definitions from the shipped ones: those whose file
    // lies in the user folder (a shipped id saved again from the page is the user's). Only
    // named when there are some, so the message is otherwise the bare list.
    json userIds = json::array();
    for (const CompositeEffectDefinition& definition : composites_->Definitions()) {
        definitions.push_back(CompositeEffectDefinitionToJson(definition));
        std::error_code ec;
        if (const auto file = CompositeEffectLibrary::DefinitionFilePath(definition.id, CompositeUserFolder()))
            if (std::filesystem::is_regular_file(*file, ec)) userIds.push_back(definition.id);
    }
    json message = {{"type", "compositeLibrary"}, {"definitions", std::move(definitions)}};
    if (!userIds.empty()) message["userIds"] = std::move(userIds);
    SendToUI(ToCompactJson(message));
}

std::filesystem::path PluginController::CompositeUserFolder() const { return dataRoot_ / "composites" / "user"; }

} // namespace tonewell
