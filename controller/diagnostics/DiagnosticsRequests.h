#pragma once

// The page's diagnostics requests: the debug snapshot (asked of the page, then written
// with its part), the signal diagnostics and performance reports, the analyzer taps'
// switch and the spectrum and loudness watches. The work behind them lives in the
// storage layer's diagnostics handler and in the analysis telemetry; the periodic
// messages go out on the editor tick. Message thread; allocates.

#include <functional>

#include <nlohmann/json.hpp>

#include "controller/MessageHandlerRegistry.h"
#include "storage/DiagnosticsRequests.h"

namespace tonewell {

struct DiagnosticsRequestContext {
    // The handler of the controller's data root; throws while the controller is not
    // initialised yet (the dispatcher then logs the dropped request).
    std::function<DiagnosticsRequestHandler&()> handler;
};

bool RegisterDiagnosticsRequests(MessageHandlerRegistry& registry, DiagnosticsRequestContext& context);

} // namespace tonewell
