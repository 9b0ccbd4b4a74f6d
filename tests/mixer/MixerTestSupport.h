#pragma once

// Small effects with hand-checkable output for the mixer tests, registered under test
// type ids, and graph builders for chains of them.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "controller/graph/SignalGraph.h"
#include "controller/presets/PresetDocument.h"
#include "effects/catalogue/EffectRegistry.h"
#include "engine/EffectProcessor.h"

namespace tonewell::test {

inline constexpr const char* kMixerGainType = "test_mixer_gain";
inline constexpr const char* kMixerDelayType = "test_mixer_delay";
inline constexpr const char* kMixerTailType = "test_mixer_tail";

// Threads on which test effects were destroyed, and how many.
struct DestructionLog {
    static std::atomic<int>& Count() {
        static std::atomic<int> count{0};
        return count;
    }
    static std::atomic<std::thread::id>& LastThread() {
        static std::atomic<std::thread::id> id{};
        return id;
    }
};

// out = gain x in on each channel; with "samples" > 0 the output is also delayed by
// that many samples (and reported as latency).
class ScaleDelayEffect : public EffectProcessor {
public:
    explicit ScaleDelayEffect(std::string type) : type_(std::move(type)) {}
    ~ScaleDelayEffect() override {
        DestructionLog::Count().fetch_add(1);
        DestructionLog::LastThread().store(std::this_thread::get_id());
    }

    void Prepare(double, int) override {
        for (auto& line : lines_) line.assign(static_cast<std::size_t>(delay_) + 1, 0.0f);
        pos_ = 0;
    }
    void Reset() override {
        for (auto& line : lines_) std::fill(line.begin(), line.end(), 0.0f);
    }
    void Process(const float* const* in, float* const* out, int n) override {
        const float g = static_cast<float>(gain_);
        if (delay_ == 0 || lines_[0].size() < static_cast<std::size_t>(delay_) + 1) {
            for (int c = 0; c < 2; ++c) {
                if (in[c] == nullptr || out[c] == nullptr) continue;
                for (int i = 0; i < n; ++i) out[c][i] = g * in[c][i];
            }
            return;
        }
        const std::size_t size = lines_[0].size();
        std::size_t pos = pos_;
        for (int i = 0; i < n; ++i) {
            for (int c = 0; c < 2; ++c) {
                const float x = in[c] != nullptr ? in[c][i] : 0.0f;
                lines_[c][pos] = x;
                const std::size_t read = (pos + size - static_cast<std::size_t>(delay_)) % size;
                if (out[c] != nullptr) out[c][i] = g * lines_[c][read];
            }
            pos = (pos + 1) % size;
        }
        pos_ = pos;
    }
    void SetParameter(const std::string& id, double value) override {
        if (id == "gain") gain_ = value;
        if (id == "samples") delay_ = std::max(0, static_cast<int>(value));
    }
    void SetConfig(const std::string&, const std::string&) override {}
    double GetParameter(const std::string& id) const override {
        if (id == "gain") return gain_;
        if (id == "samples") return delay_;
        return 0.0;
    }
    int GetLatencySamples() const override { return delay_; }
    std::string GetTypeId() const override { return type_; }
    std::string GetGroup() const override { return "test"; }

private:
    std::string type_;
    double gain_ = 1.0;
    int delay_ = 0;
    std::vector<float> lines_[2];
    std::size_t pos_ = 0;
};

inline void RegisterMixerTestEffects() {
    static const bool once = [] {
        EffectRegistry& registry = EffectRegistry::Instance();
        for (const char* type : {kMixerGainType, kMixerDelayType, kMixerTailType}) {
            EffectTypeDescriptor descriptor;
            descriptor.uuid = type;
            descriptor.name = type;
            descriptor.category = std::string(type) == kMixerTailType ? "reverb" : "utility";
            EffectParameterDescriptor gain;
            gain.key = "gain";
            gain.min = -100.0;
            gain.max = 100.0;
            gain.defaultValue = 1.0;
            EffectParameterDescriptor samples;
            samples.key = "samples";
            samples.min = 0.0;
            samples.max = 1.0e6;
            descriptor.parameters = {gain, samples};
            const std::string key = type;
            registry.Register(key, descriptor, [key] { return std::make_unique<ScaleDelayEffect>(key); });
        }
        return true;
    }();
    (void)once;
}

struct TestNode {
    std::string id;
    std::string type;
    double gain = 1.0;
    int samples = 0;
};

// "__input__" -> nodes in order -> "__output__".
inline SignalGraph ChainGraph(const std::vector<TestNode>& nodes) {
    SignalGraph graph;
    GraphNode input;
    input.id = kGraphInputNodeId;
    input.type = kGraphInputNodeType;
    GraphNode output;
    output.id = kGraphOutputNodeId;
    output.type = kGraphOutputNodeType;
    graph.nodes.push_back(input);
    std::string previous = input.id;
    for (const TestNode& spec : nodes) {
        GraphNode node;
        node.id = spec.id;
        node.type = spec.type;
        node.params["gain"] = spec.gain;
        node.params["samples"] = spec.samples;
        graph.nodes.push_back(node);
        graph.edges.push_back(GraphEdge{previous, node.id, 0, 0, 1.0});
        previous = node.id;
    }
    graph.nodes.push_back(output);
    graph.edges.push_back(GraphEdge{previous, output.id, 0, 0, 1.0});
    return graph;
}

// A preset of one gain node (and an optional delay in the same node).
inline PresetDocument GainPreset(double gain, int latency = 0, const char* type = kMixerGainType) {
    PresetDocument preset;
    preset.graph = ChainGraph({{"g", type, gain, latency}});
    return preset;
}

} // namespace tonewell::test
