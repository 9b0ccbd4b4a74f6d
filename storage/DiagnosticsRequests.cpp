/*
 * Turns diagnostic requests from the page into calls on the telemetry interface or into a snapshot
 * file. Snapshots combine session state, the page's own part and the parsed host state;
 * WriteDebugSnapshot stores what BuildDebugSnapshot returns and replies through Send. The watch
 * handlers share ResolveWatchTarget, where a request that names no usable target means that the
 * watch is cleared. Dependencies are checked before use, so a missing callback or a null telemetry
 * pointer drops that step.
 */
#include "storage/DiagnosticsRequests.h"

#include "storage/AppDataPaths.h"
#include "storage/FileUtilities.h"
#include "storage/SecretRedaction.h"
#include "storage/SessionLog.h"

namespace tonewell {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string DiagnosticsPathText(const fs::path& p) {
    std::string s = p.generic_string();
    for (char& c : s) {
        if (c == '\\') c = '/';
    }
    return s;
}

// The fallback covers only a missing member. A member of another type, or a request that is not an
// object, makes value() throw.
std::string TextMember(const json& request, const char* name, const char* fallback) {
    return request.value(name, std::string(fallback));
}

} // namespace

fs::path DebugStatePath(const fs::path& dataRoot) { return dataRoot / "logs" / "debug-state.json"; }
// Takes the root from DataRootPath(), whereas the handler passes its own deps_.dataRoot.
fs::path DebugStatePath() { return DebugStatePath(DataRootPath()); }

std::optional<WatchTarget> ResolveWatchTarget(const json& request, const std::string& activePresetId) {
    std::string nodeId = TextMember(request, "nodeId", "");
    std::string scope = TextMember(request, "scope", "");
    // The scope match is exact and case-sensitive, so "Pre" yields no target.
    if (nodeId.empty() || (scope != "pre" && scope != "post" && scope != "preset")) return std::nullopt;
    std::string presetId;
    // Only the "preset" scope carries a preset id, with the active preset standing in when the
    // request names none. For "pre" and "post" a presetId in the request is ignored and the field
    // stays empty.
    if (scope == "preset") {
        presetId = TextMember(request, "presetId", "");
        if (presetId.empty()) presetId = activePresetId;
    }
    return WatchTarget{scope, presetId, nodeId};
}

DiagnosticsRequestHandler::DiagnosticsRequestHandler(Dependencies deps) : deps_(std::move(deps)) {}

void DiagnosticsRequestHandler::Send(const json& message) const {
    if (deps_.sendToUi) deps_.sendToUi(message.dump());
}

// With a ready page this only asks the page for its part, and no file is written in this call.
// Otherwise the snapshot is written at once without a "ui" section, and a "manual" request is
// recorded as "manual:backend-only".
void DiagnosticsRequestHandler::CaptureDebugSnapshot(const json& request) {
    const std::string source = TextMember(request, "source", "manual");
    const DebugSessionState state = deps_.sessionState ? deps_.sessionState() : DebugSessionState{};
    if (state.uiReady) {
        Send({{"type", "captureDebugSnapshot"}, {"source", source}});
        return;
    }
    WriteDebugSnapshot(json{{"source", source + ":backend-only"}});
}

json DiagnosticsRequestHandler::BuildDebugSnapshot(const json& request) const {
    const std::string source = TextMember(request, "source", "ui-auto");
    const DebugSessionState state = deps_.sessionState ? deps_.sessionState() : DebugSessionState{};
    json doc;
    doc["type"] = "debugSnapshot";
    doc["capturedAt"] = FormatLocalTimestamp();
    doc["source"] = source;
    doc["paths"] = {{"sessionLog", DiagnosticsPathText(SessionLog::Path(deps_.dataRoot))},
                    {"snapshot", DiagnosticsPathText(DebugStatePath(deps_.dataRoot))}};
    doc["session"] = {{"activePresetId", state.activePresetId},
                      {"activeSceneId", state.activeSceneId},
                      {"uiReady", state.uiReady},
                      {"pendingStateBroadcast", state.pendingStateBroadcast},
                      {"activePresetIds", state.activePresetIds}};
    // The redaction works on a copy, as the request is const, and happens before the part enters
    // the document. Without a "snapshot" member the "ui" key is left out altogether.
    if (request.contains("snapshot")) {
        json ui = request["snapshot"];
        RedactSecrets(ui, {});
        doc["ui"] = std::move(ui);
    }
    // A host state that does not parse throws; the dispatcher logs it and nothing is written.
    json backend = json::parse(deps_.serializeState ? deps_.serializeState() : std::string("{}"));
    // Redact before the move into the document below; afterwards backend no longer holds the
    // parsed state.
    RedactSecrets(backend, {});
    doc["backend"] = std::move(backend);
    if (state.presetLoaded) doc["activePresetSummary"] = state.hostedPluginSummary;
    return doc;
}

void DiagnosticsRequestHandler::WriteDebugSnapshot(const json& request) {
    const std::string source = TextMember(request, "source", "ui-auto");
    // Building comes before any file work, so an exception here leaves the earlier snapshot file
    // untouched and sends no reply.
    const json doc = BuildDebugSnapshot(request);
    const fs::path target = DebugStatePath(deps_.dataRoot);
    std::string error;
    const bool written = WriteJsonFileReporting(target, doc, &error);
    json reply = {{"type", "debugSnapshotWritten"}, {"path", DiagnosticsPathText(target)}, {"source", source}, {"ok", written}};
    // The reply goes out on failure as well, with "ok" false and the reason added, so the page
    // always learns how a completed write attempt ended.
    if (!written) reply["error"] = "The debug snapshot could not be written: " + error;
    Send(reply);
}

void DiagnosticsRequestHandler::SendSignalDiagnostics(const json&) {
    if (deps_.telemetry == nullptr) return;
    // The probe list is flagged first, so the flag is already set when the diagnostics are
    // requested.
    deps_.telemetry->MarkProbeListChanged();
    deps_.telemetry->RequestSignalDiagnostics();
}

void DiagnosticsRequestHandler::SendPerformanceStats(const json&) {
    if (deps_.telemetry != nullptr) deps_.telemetry->RequestPerformanceStats();
}

// The request's content is not read: the analyzer taps are set to whatever the telemetry object
// currently reports as its enabled state.
void DiagnosticsRequestHandler::HandleSetSignalDiagnosticsEnabledRequest(const json&) {
    if (deps_.telemetry == nullptr) return;
    if (deps_.setAnalyzerTaps) deps_.setAnalyzerTaps(deps_.telemetry->IsDiagnosticsEnabled());
    deps_.telemetry->MarkProbeListChanged();
}

void DiagnosticsRequestHandler::HandleSetSpectrumWatchRequest(const json& request) {
    if (deps_.telemetry == nullptr) return;
    const std::string active = deps_.sessionState ? deps_.sessionState().activePresetId : std::string();
    if (auto target = ResolveWatchTarget(request, active)) {
        deps_.telemetry->SetSpectrumWatch(target->scope, target->presetId, target->nodeId);
    } else {
        // An empty node id or an unknown scope is thus the way to switch the watch off.
        deps_.telemetry->ClearSpectrumWatch();
    }
}

void DiagnosticsRequestHandler::HandleSetLoudnessWatchRequest(const json& request) {
    if (deps_.telemetry == nullptr) return;
    auto slot = request.find("slot");
    // Slot 1 is the output watch and returns early, leaving the node watch as it was. The type
    // check comes first, so a slot of "1" or 1.0 is not an integer and goes on to the node watch
    // below, as does a missing slot.
    if (slot != request.end() && slot->is_number_integer() && slot->get<long long>() == 1) {
        if (TextMember(request, "scope", "") == "output") {
            deps_.telemetry->WatchOutputLoudness();
        } else {
            // Any scope but "output" in this slot ends the output watch, including a missing one.
            deps_.telemetry->ClearOutputLoudnessWatch();
        }
        return;
    }
    const std::string active = deps_.sessionState ? deps_.sessionState().activePresetId : std::string();
    if (auto target = ResolveWatchTarget(request, active)) {
        deps_.telemetry->SetLoudnessWatch(target->scope, target->presetId, target->nodeId);
    } else {
        deps_.telemetry->ClearLoudnessWatch();
    }
}

} // namespace tonewell
