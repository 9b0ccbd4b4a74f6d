/*
 * Binds the page's diagnostics message names to methods of the handler that the context's port
 * returns; the port is asked anew for each message, so registration can run before that handler
 * exists.
 */
#include "controller/diagnostics/DiagnosticsRequests.h"

namespace tonewell {

using nlohmann::json;

bool RegisterDiagnosticsRequests(MessageHandlerRegistry& registry, DiagnosticsRequestContext& context) {
    DiagnosticsRequestContext& c = context;
    // The entries hold a reference to the caller's context, so it must outlive their use by the
    // registry.
    return registry.RegisterAll({
        {"captureDebugSnapshot", [&c](const json& m) { c.handler().CaptureDebugSnapshot(m); }},
        {"debugReportUiState", [&c](const json& m) { c.handler().WriteDebugSnapshot(m); }},
        {"getSignalDiagnostics", [&c](const json& m) { c.handler().SendSignalDiagnostics(m); }},
        {"getPerformanceStats", [&c](const json& m) { c.handler().SendPerformanceStats(m); }},
        {"setSignalDiagnosticsEnabled",
            [&c](const json& m) { c.handler().HandleSetSignalDiagnosticsEnabledRequest(m); }},
        {"setSpectrumWatch", [&c](const json& m) { c.handler().HandleSetSpectrumWatchRequest(m); }},
        {"setLoudnessWatch", [&c](const json& m) { c.handler().HandleSetLoudnessWatchRequest(m); }},
    });
}

} // namespace tonewell
