// Fills the resource and preset preview requests' ports: the data root, the edited
// preset, the slot reads and writes of a node in one preset (ReadPreviewSlot and
// WritePreviewSlot, PluginControllerResourcePreview.cpp), file writes, preset loads and
// the clock that names preview files.

#include "controller/PluginController.h"

#include <chrono>

#include "controller/resources/ResourcePreview.h"

namespace tonewell {

using nlohmann::json;

void PluginController::FillResourcePreviewPorts(ResourcePreviewRequestContext& c) {
    c.dataRoot = [this] { return dataRoot_; };
    c.editedPresetId = [this] { return workingCopy_ ? DefaultEditPresetId() : std::string(); };
    c.readSlot = [this](const std::string& preset, const std::string& node, int index) {
        return ReadPreviewSlot(preset, node, index);
    };
    c.writeSlot = [this](const std::string& preset, const std::string& node, int index, const ResourceRef& ref) {
        return WritePreviewSlot(preset, node, index, ref);
    };
    c.writeFile = [this](const std::filesystem::path& path, const ByteBuffer& bytes) {
        return documents_ && documents_->WriteFileOrReport(path, bytes);
    };
    c.loadPreset = [this](const json& m) { HandleLoadPresetRequest(m); };
    c.log = [this](const std::string& line) { Log(line); };
    c.postError = [this](const std::string& message, const std::string& detail) { PostError(message, detail); };
    c.monotonicTicks = [] {
        return static_cast<std::int64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    };
}

} // namespace tonewell
