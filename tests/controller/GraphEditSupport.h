#pragma once

// A controller that plays a preset the page loaded ("loadPreset"), with the page ready,
// the engine prepared at 48 kHz and a fixed clock for new node ids; helpers that show the
// edited graph as short texts, play a sine through the controller's block entry (under
// the allocation guard) and read what came back.

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/graph/SignalGraph.h"
#include "engine/BuiltinTypeKeys.h"
#include "tests/controller/ControllerTestSupport.h"
#include "tests/support/AllocationGuard.h"

namespace tonewell::test {

using Strings = std::vector<std::string>;

inline constexpr const char* kEditPresetId = "edit";
inline constexpr std::int64_t kFixedTicks = 17000000000000000;

// "from:port>to:port" and " x<gain>" when the gain is not 1.
inline std::string EdgeText(const GraphEdge& e) {
    std::string text = e.from + ":" + std::to_string(e.fromPort) + ">" + e.to + ":" + std::to_string(e.toPort);
    if (e.gain != 1.0) {
        char gain[32];
        std::snprintf(gain, sizeof gain, " x%g", e.gain);
        text += gain;
    }
    return text;
}

inline Strings EdgeTexts(const SignalGraph& graph) {
    Strings out;
    for (const GraphEdge& e : graph.edges) out.push_back(EdgeText(e));
    return out;
}

inline Strings NodeIds(const SignalGraph& graph) {
    Strings out;
    for (const GraphNode& n : graph.nodes) out.push_back(n.id);
    return out;
}

// A node object as the page's documents hold it.
inline nlohmann::json NodeJson(const std::string& id, const std::string& type, nlohmann::json params = nullptr) {
    nlohmann::json node = {{"id", id}, {"type", type}};
    if (!params.is_null()) node["params"] = std::move(params);
    return node;
}

inline nlohmann::json EdgeJson(const std::string& from, const std::string& to, int fromPort = 0, int toPort = 0,
                               double gain = 1.0) {
    nlohmann::json e = {{"from", from}, {"to", to}};
    if (fromPort != 0) e["fromPort"] = fromPort;
    if (toPort != 0) e["toPort"] = toPort;
    if (gain != 1.0) e["gain"] = gain;
    return e;
}

// "__input__" -> ids in order -> "__output__", each a gain node at its dB.
inline nlohmann::json GainChain(const std::vector<std::pair<std::string, double>>& gains) {
    nlohmann::json nodes = nlohmann::json::array({NodeJson("__input__", "input")});
    nlohmann::json edges = nlohmann::json::array();
    std::string previous = "__input__";
    for (const auto& [id, db] : gains) {
        nodes.push_back(NodeJson(id, kGainTypeKey, {{"gainDb", db}}));
        edges.push_back(EdgeJson(previous, id));
        previous = id;
    }
    nodes.push_back(NodeJson("__output__", "output"));
    edges.push_back(EdgeJson(previous, "__output__"));
    return {{"nodes", nodes}, {"edges", edges}};
}

class GraphEditFixture : public ControllerFixtureBase {
protected:
    static constexpr int kBlock = 256;
    static constexpr double kRate = 48000.0;
    static constexpr double kHz = 997.0;

    void SetUp() override {
        controller = MakeController(host);
        controller->Mixer().SetMultiCoreEnabled(false);
        controller->PrepareToPlay(kRate, kBlock);
        controller->SetNodeIdClock([] { return kFixedTicks; });
        controller->HandleUIMessage(R"({"type":"uiReady"})");
        controller->OnEditorTick();
        host.TakeSent();
    }

    void Send(const nlohmann::json& message) { controller->HandleUIMessage(message.dump()); }

    // The settings switch custom effect nodes follow, as the page's settings panel sets it.
    void SetCustomEffects(bool on) {
        Send({{"type", "setSetting"}, {"key", "features.customEffects.enabled"}, {"value", on}});
        host.TakeSent();
    }

    // Loads a preset with this graph (and/or scenes when given) under the id "edit", lets the
    // switch crossfade finish, and forgets what was sent meanwhile.
    void Load(const nlohmann::json& graph, const nlohmann::json& scenes = nullptr) {
        nlohmann::json preset = {{"id", kEditPresetId}, {"name", "Edit"}};
        if (!graph.is_null()) preset["graph"] = graph;
        if (!scenes.is_null()) preset["scenes"] = scenes;
        Send({{"type", "loadPreset"}, {"preset", preset}});
        ASSERT_EQ(controller->ActivePresetId(), kEditPresetId);
        Play(kRate * 0.6 / kBlock, 0.0f);
        controller->OnHostTick();
        host.TakeSent();
        ClearSessionLog();
    }

    // The graph edits change: the active scene's graph of the working copy.
    const SignalGraph& Edited() {
        const SignalGraph* graph = controller->GetEditableGraph();
        EXPECT_NE(graph, nullptr);
        return *graph;
    }
    const GraphNode* EditedNode(const std::string& id) {
        for (const GraphNode& n : Edited().nodes)
            if (n.id == id) return &n;
        return nullptr;
    }

    // The preset instance the engine plays for "edit" (null when none).
    PresetInstance* LiveInstance() { return controller->Mixer().instanceList.FindLive(kEditPresetId); }
    const SignalGraph* EngineGraph() {
        PresetInstance* instance = LiveInstance();
        return instance != nullptr ? &instance->executor.graph : nullptr;
    }

    // Blocks of a sine at this amplitude on both channels; the left output, concatenated.
    std::vector<float> Play(double blocks, float amplitude) {
        std::vector<float> out;
        const int count = static_cast<int>(blocks);
        std::vector<float> left(kBlock), right(kBlock);
        for (int b = 0; b < count; ++b) {
            for (int i = 0; i < kBlock; ++i) {
                const double t = static_cast<double>(sample_++) / kRate;
                left[static_cast<std::size_t>(i)] =
                    static_cast<float>(amplitude * std::sin(2.0 * 3.14159265358979323846 * kHz * t));
            }
            right = left;
            StereoBlock block{left.data(), right.data()};
            bool processed = false;
            {
                AllocationGuard guard;
                processed = controller->ProcessBlock(block, block, kBlock);
            }
            EXPECT_TRUE(processed);
            out.insert(out.end(), left.begin(), left.end());
        }
        return out;
    }

    // RMS of consecutive windows of 480 samples (10 ms, about ten periods of the sine).
    static std::vector<double> WindowRms(const std::vector<float>& x) {
        constexpr std::size_t kWindow = 480;
        std::vector<double> out;
        for (std::size_t start = 0; start + kWindow <= x.size(); start += kWindow) {
            double sum = 0.0;
            for (std::size_t i = start; i < start + kWindow; ++i) sum += static_cast<double>(x[i]) * x[i];
            out.push_back(std::sqrt(sum / kWindow));
        }
        return out;
    }
    static double Rms(const std::vector<float>& x) {
        double sum = 0.0;
        for (float v : x) sum += static_cast<double>(v) * v;
        return x.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(x.size()));
    }
    static double Db(double linear) { return 20.0 * std::log10(linear); }

    // The "error" messages sent since the last call, as "message: detail".
    Strings TakeErrors(Strings* others = nullptr) {
        Strings errors;
        for (const std::string& text : host.TakeSent()) {
            const nlohmann::json m = nlohmann::json::parse(text);
            if (m.value("type", "") == "error")
                errors.push_back(m.value("message", "") + ": " + m.value("detail", ""));
            else if (others != nullptr)
                others->push_back(m.value("type", ""));
        }
        return errors;
    }

    FakePluginHost host;
    std::unique_ptr<PluginController> controller;

private:
    long long sample_ = 0;
};

} // namespace tonewell::test
