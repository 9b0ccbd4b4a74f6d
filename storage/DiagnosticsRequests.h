#pragma once

// The page's diagnostic requests: the redacted debug snapshot ("logs/debug-state.json" in
// the data root), signal diagnostics and performance statistics, spectrum and loudness
// watches. The controller owns one handler and dispatches the request types to it; what
// the handler needs of the controller and of the analysis service comes in by argument.
//
// Message thread only. Allocates and writes files. A member of the wrong JSON kind throws
// the JSON library's type error for the dispatcher to log.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tonewell {

struct WatchTarget {
    std::string scope;   // "pre", "post" or "preset"
    std::string presetId;// only for "preset"
    std::string nodeId;
};

// What the handlers ask of the analysis service; the service (or an adapter) implements it.
class DiagnosticsTelemetry {
public:
    virtual ~DiagnosticsTelemetry() = default;
    virtual void RequestSignalDiagnostics() = 0;
    virtual void RequestPerformanceStats() = 0;
    virtual void MarkProbeListChanged() = 0;
    virtual bool IsDiagnosticsEnabled() const = 0;
    virtual void SetSpectrumWatch(const std::string& scope, const std::string& presetId, const std::string& nodeId) = 0;
    virtual void ClearSpectrumWatch() = 0;
    virtual void SetLoudnessWatch(const std::string& scope, const std::string& presetId, const std::string& nodeId) = 0;
    virtual void ClearLoudnessWatch() = 0;
    virtual void WatchOutputLoudness() = 0;
    virtual void ClearOutputLoudnessWatch() = 0;
};

// The controller state a snapshot reports.
struct DebugSessionState {
    std::string activePresetId;
    std::string activeSceneId;
    bool uiReady = false;
    bool pendingStateBroadcast = false;
    std::vector<std::string> activePresetIds;
    bool presetLoaded = false;
    std::string hostedPluginSummary; // used only while a preset is loaded
};

// dataRoot / "logs" / "debug-state.json"; the one-argument-less form uses the data root.
std::filesystem::path DebugStatePath(const std::filesystem::path& dataRoot);
std::filesystem::path DebugStatePath();

// nodeId/scope/presetId of the request; nothing when the node id is empty or the scope is
// not exactly "pre", "post" or "preset".
std::optional<WatchTarget> ResolveWatchTarget(const nlohmann::json& request, const std::string& activePresetId);

class DiagnosticsRequestHandler {
public:
    struct Dependencies {
        std::filesystem::path dataRoot;
        std::function<void(const std::string&)> sendToUi;
        std::function<DebugSessionState()> sessionState;
        std::function<std::string()> serializeState; // the host state document text
        DiagnosticsTelemetry* telemetry = nullptr;   // may be null: those requests do nothing
        std::function<void(bool)> setAnalyzerTaps;   // the mixer's analyzer switch
    };

    explicit DiagnosticsRequestHandler(Dependencies deps);

    void CaptureDebugSnapshot(const nlohmann::json& request);
    // Writes the snapshot and replies {"type":"debugSnapshotWritten","path","source","ok"}
    // with "error" when the file could not be written.
    void WriteDebugSnapshot(const nlohmann::json& request);
    void SendSignalDiagnostics(const nlohmann::json& request);
    void SendPerformanceStats(const nlohmann::json& request);
    void HandleSetSignalDiagnosticsEnabledRequest(const nlohmann::json& request);
    void HandleSetSpectrumWatchRequest(const nlohmann::json& request);
    void HandleSetLoudnessWatchRequest(const nlohmann::json& request);

    // The snapshot document without writing it.
    nlohmann::json BuildDebugSnapshot(const nlohmann::json& request) const;

private:
    void Send(const nlohmann::json& message) const;

    Dependencies deps_;
};

} // namespace tonewell
