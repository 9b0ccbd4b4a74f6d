// Fills the diagnostics requests' one port: the handler made at start-up.

#include "controller/PluginController.h"

#include <stdexcept>

#include "controller/diagnostics/DiagnosticsRequests.h"

namespace tonewell {

void PluginController::FillDiagnosticsPorts(DiagnosticsRequestContext& c) {
    c.handler = [this]() -> DiagnosticsRequestHandler& {
        if (!diagnostics_) throw std::runtime_error("the diagnostics are not ready before start-up");
        return *diagnostics_;
    };
}

} // namespace tonewell
