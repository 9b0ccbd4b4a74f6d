#pragma once

// Records the graph executor hands out to its owner: a reference to one node found by
// type, and one node's diagnostics.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/graph/SignalGraph.h"
#include "engine/EffectProcessor.h"
#include "engine/SignalStats.h"

namespace tonewell {

// A node found by FindNodeOfType. The pointers stay valid until the executor is rebuilt;
// the id is shared so it outlives the executor. An empty reference has all four null.
struct NodeRef {
    EffectProcessor* processor = nullptr;
    EffectProcessor* rightProcessor = nullptr; // right-channel instance in use
    GraphNode* node = nullptr;                 // entry of the executor's description
    std::shared_ptr<const std::string> id;

    bool Empty() const { return processor == nullptr && rightProcessor == nullptr && node == nullptr && !id; }
};

// An optional analyzer figure: absent when the analyzer had no value.
struct OptionalFigure {
    double value = 0.0;
    bool present = false;
};

// Copy of an input analyzer's figures, in the order the page reads them.
struct NodeAnalysis {
    double peakPercent = 0.0;
    double rmsPercent = 0.0;
    double levelDbu = 0.0;
    double levelDbv = 0.0;
    double levelVolts = 0.0;
    bool loudnessValid = false;
    OptionalFigure momentaryLufs;
    OptionalFigure shortTermLufs;
    OptionalFigure integratedLufs;
    bool stereo = false;
    int activeChannels = 0;
    std::vector<float> spectrum; // 64 values, dB
    double spectrumMinDb = -120.0, spectrumMaxDb = 0.0, spectrumMinHz = 20.0, spectrumMaxHz = 20000.0;
    std::vector<float> bands; // 24 values, dB
    double bandsMinDb = -96.0, bandsMaxDb = 0.0, bandsMinHz = 20.0, bandsMaxHz = 15500.0;
    std::int64_t timestampMs = 0;
};

struct NodeDiagnosticsRecord {
    std::string nodeId;
    std::string nodeType;
    SignalStats stats;
    int channels = 0; // 0 silent in the last block, 1 mono, 2 stereo
    std::optional<NodeAnalysis> analysis;
};

} // namespace tonewell
