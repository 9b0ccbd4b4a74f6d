#include "controller/PluginController.h"

#include <exception>
#include <filesystem>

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
    for (const CompositeEffectDefinition& definition : composites_->Definitions())
        definitions.push_back(CompositeEffectDefinitionToJson(definition));
    SendToUI(ToCompactJson(json{{"type", "compositeLibrary"}, {"definitions", std::move(definitions)}}));
}

} // namespace tonewell
