#pragma once

// The fixed panel controls of the global chains: one setting at a time, written both
// into the chain document and into the live executor, so it is heard without a rebuild.
// Values that are not finite are ignored (nothing stored), except where a control maps
// them explicitly (the shelf shape).
//
// Threads: message thread with the controller's mutex held. May allocate.

#include <optional>
#include <string>

#include "engine/graph/SignalGraph.h"
#include "engine/SignalGraphExecutor.h"

namespace tonewell {

// The part of the chain runtime the controls work on.
struct GlobalChainView {
    GlobalSignalChain& chain;
    SignalGraphExecutor& preExecutor;
    SignalGraphExecutor& postExecutor;
};

inline constexpr const char* kGlobalPickupNodeId = "global_pickup";
inline constexpr const char* kGlobalGateNodeId = "global_gate";
inline constexpr const char* kGlobalTransposeNodeId = "global_transpose";
inline constexpr const char* kGlobalEqNodeId = "global_eq";
inline constexpr const char* kGlobalDoublerNodeId = "global_doubler";
inline constexpr const char* kPickupMatchTypeUuid = "df1f4ed4-5d84-4a21-9474-ad6ab014fca5";
inline constexpr const char* kNoiseGateTypeUuid = "e8388de1-d262-4123-a123-8dbc56f657bc";
inline constexpr const char* kTransposeTypeUuid = "9b89cc46-e05b-4f06-981e-1d74d1f628cf";
inline constexpr const char* kGlobalEqTypeUuid = "4b4025ca-64cd-4180-be79-81873b618dba";
inline constexpr const char* kDoublerTypeUuid = "778aaef4-40e3-4efa-8782-6a8bfa1d1661";

// First node with the id, else the first with the type, else null.
GraphNode* FindGlobalChainNode(SignalGraph& graph, const std::string& nodeId, const std::string& typeUuid);
const GraphNode* FindGlobalChainNode(const SignalGraph& graph, const std::string& nodeId,
                                     const std::string& typeUuid);
// 0 when disabled or without "semitones"; else rounded (halves away) and clamped to ±12.
double EffectiveTransposeSemitones(const GraphNode& node);

class GlobalChainControls {
public:
    static void SetGlobalPickupEnabled(GlobalChainView view, bool on);
    // False for a key the pickup-match type lacks or when there is no pickup node.
    static bool SetGlobalPickupParameter(GlobalChainView view, const std::string& id, double value);
    static void SetGlobalGateEnabled(GlobalChainView view, bool on);
    static void SetGlobalGateParameter(GlobalChainView view, const std::string& id, double value);
    static void SetGlobalGateThreshold(GlobalChainView view, double v) { SetGlobalGateParameter(view, "threshold", v); }
    static void SetGlobalGateAttack(GlobalChainView view, double v) { SetGlobalGateParameter(view, "attack", v); }
    static void SetGlobalGateHold(GlobalChainView view, double v) { SetGlobalGateParameter(view, "hold", v); }
    static void SetGlobalGateRelease(GlobalChainView view, double v) { SetGlobalGateParameter(view, "release", v); }
    static void SetGlobalGateHysteresis(GlobalChainView view, double v) {
        SetGlobalGateParameter(view, "hysteresis", v);
    }
    static void SetGlobalGateRange(GlobalChainView view, double v) { SetGlobalGateParameter(view, "range", v); }
    static void SetGlobalGateStereoLink(GlobalChainView view, bool on) {
        SetGlobalGateParameter(view, "stereoLink", on ? 1.0 : 0.0);
    }
    static void SetGlobalTransposeEnabled(GlobalChainView view, bool on);
    static void SetGlobalTransposeSemitones(GlobalChainView view, int semitones);
    static void SetGlobalEqEnabled(GlobalChainView view, bool on);
    static void SetGlobalEqBandGain(GlobalChainView view, int band, double value);
    static void SetGlobalEqBandFrequency(GlobalChainView view, int band, double value);
    static void SetGlobalEqBandQ(GlobalChainView view, int band, double value);
    static void SetGlobalEqShelfShape(GlobalChainView view, int band, double value);
    static void SetGlobalDoublerEnabled(GlobalChainView view, bool on);
    static void SetGlobalDoublerTime(GlobalChainView view, double ms);
    static void SetGlobalDoublerMix(GlobalChainView view, double mix);
    static void SetGlobalDoublerDetune(GlobalChainView view, double detune);
    // Input gain in dB, clamped to the global trim range, stored and given to the
    // pre-chain executor as its input offset.
    static void SetGlobalInputGain(GlobalChainView view, double db);
    // Output gain in dB, clamped to the global trim range; returns the linear gain
    // 10^(dB/20) (the current one when the value is not finite).
    static double SetGlobalOutputGain(GlobalChainView view, double db);

    // Range and step of a pickup-match parameter: the registered table when there is
    // one, else the built-in copy. Empty for an unknown key.
    struct Range {
        double min = 0.0;
        double max = 0.0;
        double step = 0.0;
    };
    static std::optional<Range> PickupParameterRange(const std::string& id);

private:
    static void SetEnabled(GlobalChainView view, bool pre, const char* nodeId, const char* type, bool on);
    static void SetParameter(GlobalChainView view, bool pre, const char* nodeId, const char* type,
                             const std::string& key, double value);
    static void SyncTranspose(GlobalChainView view);
};

} // namespace tonewell
