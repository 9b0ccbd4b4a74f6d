// Fills the ports of the three measurement families: effect response (the resource
// library requests and the log), IR alignment and the simple cabinet match (the level
// measurement's resource path resolver, the page, and the fit worker).

#include "controller/PluginController.h"

#include "controller/presets/PresetLevelRequests.h"
#include "controller/services/EffectResponseRequests.h"
#include "controller/services/IrAlignmentRequests.h"
#include "controller/services/SimpleCabMatchRequests.h"

namespace tonewell {

void PluginController::FillEffectResponsePorts(EffectResponseRequestContext& c,
                                               ResourceRequestContext& resources) {
    c.resources = &resources;
    c.log = [this](const std::string& line) { Log(line); };
}

void PluginController::FillIrAlignmentPorts(IrAlignmentRequestContext& c,
                                            const PresetLevelRequestContext& presetLevel) {
    c.resolvePath = presetLevel.resolveResourcePath;
    c.sendToUi = [this](const std::string& text) { SendToUI(text); };
}

void PluginController::FillSimpleCabMatchPorts(SimpleCabMatchRequestContext& c,
                                               const PresetLevelRequestContext& presetLevel,
                                               SimpleCabFitWorker& worker) {
    c.resolvePath = presetLevel.resolveResourcePath;
    c.sendToUi = [this](const std::string& text) { SendToUI(text); };
    c.worker = &worker;
}

} // namespace tonewell
