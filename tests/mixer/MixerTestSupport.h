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

#include "engine/graph/SignalGraph.h"
#include "controller/presets/PresetDocument.h"
#include "effects/catalogue/EffectRegistry.h"
#include "engine/DeferredRebuild.h"
#include "engine/EffectProcessor.h"
#include "engine/mixer/GlobalChainRuntime.h"

namespace tonewell::test {

inline constexpr const char* kMixerGainType = "test_mixer_gain";
inline constexpr const char* kMixerDelayType = "test_mixer_delay";
inline constexpr const char* kMixerTailType = "test_mixer_tail";
// A driven stage: 0.5 x tanh(20 x) on each channel, whose level hardly follows its input's.
// The "_tail" type is filed as a reverb, so a switch holds it.
inline constexpr const char* kMixerDriveType = "test_mixer_drive";
inline constexpr const char* kMixerDriveTailType = "test_mixer_drive_tail";
// A level follower: the input times its own rectified level smoothed over 40 ms (times 4),
// so a fresh one meets a note from silence and swells; its warm-up is 0.25 s.
inline constexpr const char* kMixerFollowerType = "test_mixer_follower";
// Registered under a key of its own with one alias, as the catalogue's types are.
inline constexpr const char* kMixerAliasKey = "7e5a0c1d-test-mixer-aliased";
inline constexpr const char* kMixerAliasId = "test_mixer_aliased";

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
    // Destructions on the thread a test names as forbidden (its audio thread).
    static std::atomic<std::thread::id>& ForbiddenThread() {
        static std::atomic<std::thread::id> id{};
        return id;
    }
    static std::atomic<int>& ForbiddenCount() {
        static std::atomic<int> count{0};
        return count;
    }
};

// A deferred rebuild that "builds" a gain off the audio thread and remembers where.
class GainRebuildJob : public DeferredRebuild {
public:
    explicit GainRebuildJob(double wanted) : wanted_(wanted) {}
    void Run() override {
        built = wanted_;
        ranOn = std::this_thread::get_id();
    }
    double built = 0.0; // valid after Run
    std::thread::id ranOn{};

private:
    double wanted_;
};

// out = gain x scale x in on each channel; with "samples" > 0 the output is also delayed
// by that many samples (and reported as latency). The option "scale" sets scale; the
// parameter "rebuildGain" asks for a deferred rebuild that installs that gain on commit;
// "warmUp" is the warm-up it reports.
class ScaleDelayEffect : public EffectProcessor {
public:
    explicit ScaleDelayEffect(std::string type) : type_(std::move(type)) {}
    ~ScaleDelayEffect() override {
        DestructionLog::Count().fetch_add(1);
        DestructionLog::LastThread().store(std::this_thread::get_id());
        if (DestructionLog::ForbiddenThread().load() == std::this_thread::get_id()) {
            DestructionLog::ForbiddenCount().fetch_add(1);
        }
    }

    void Prepare(double, int) override {
        for (auto& line : lines_) line.assign(static_cast<std::size_t>(delay_) + 1, 0.0f);
        pos_ = 0;
    }
    void Reset() override {
        for (auto& line : lines_) std::fill(line.begin(), line.end(), 0.0f);
    }
    void Process(const float* const* in, float* const* out, int n) override {
        const float g = static_cast<float>(gain_ * scale_);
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
        if (id == "warmUp") warmUp_ = static_cast<int>(value);
        if (id == "rebuildGain") {
            pendingGain_ = value;
            rebuildPending_ = true;
            NoteDeferredRebuildPending();
        }
    }
    void SetConfig(const std::string& key, const std::string& value) override {
        if (key == "scale") scale_ = std::stod(value);
    }
    std::string GetConfig(const std::string& key) const override {
        return key == "scale" ? std::to_string(scale_) : std::string();
    }
    std::unique_ptr<DeferredRebuild> CreateDeferredRebuild() override {
        if (!rebuildPending_) return nullptr;
        rebuildPending_ = false;
        return std::make_unique<GainRebuildJob>(pendingGain_);
    }
    void CommitDeferredRebuild(DeferredRebuild* job) override {
        if (auto* gainJob = dynamic_cast<GainRebuildJob*>(job)) gain_ = gainJob->built;
    }
    double GetParameter(const std::string& id) const override {
        if (id == "gain") return gain_;
        if (id == "samples") return delay_;
        return 0.0;
    }
    int GetLatencySamples() const override { return delay_; }
    int GetWarmUpSamples() const override { return warmUp_; }
    std::string GetTypeId() const override { return type_; }
    std::string GetGroup() const override { return "test"; }

private:
    std::string type_;
    double gain_ = 1.0;
    double scale_ = 1.0;
    double pendingGain_ = 1.0;
    bool rebuildPending_ = false;
    int delay_ = 0;
    int warmUp_ = 0;
    std::vector<float> lines_[2];
    std::size_t pos_ = 0;
};

// See kMixerDriveType and kMixerFollowerType.
class ShapedEffect : public EffectProcessor {
public:
    explicit ShapedEffect(std::string type) : type_(std::move(type)) {}
    void Prepare(double rate, int) override {
        rate_ = rate;
        Reset();
    }
    void Reset() override { level_[0] = level_[1] = 0.0; }
    void Process(const float* const* in, float* const* out, int n) override {
        const bool follower = type_ == kMixerFollowerType;
        const double a = 1.0 - std::exp(-1.0 / (0.04 * rate_));
        for (int c = 0; c < 2; ++c) {
            if (out[c] == nullptr) continue;
            for (int i = 0; i < n; ++i) {
                const double x = in[c] != nullptr ? in[c][i] : 0.0;
                if (follower) {
                    level_[c] += a * (std::fabs(x) - level_[c]);
                    out[c][i] = static_cast<float>(x * 4.0 * level_[c]);
                } else {
                    out[c][i] = static_cast<float>(0.5 * std::tanh(20.0 * x));
                }
            }
        }
    }
    void SetParameter(const std::string&, double) override {}
    void SetConfig(const std::string&, const std::string&) override {}
    double GetParameter(const std::string&) const override { return 0.0; }
    int GetWarmUpSamples() const override {
        return type_ == kMixerFollowerType ? static_cast<int>(0.25 * rate_) : 0;
    }
    std::string GetTypeId() const override { return type_; }
    std::string GetGroup() const override { return "test"; }

private:
    std::string type_;
    double rate_ = 48000.0;
    double level_[2] = {0.0, 0.0};
};

inline void RegisterMixerTestEffects() {
    static const bool shaped = [] {
        for (const char* type : {kMixerDriveType, kMixerDriveTailType, kMixerFollowerType}) {
            EffectTypeDescriptor descriptor;
            descriptor.uuid = type;
            descriptor.name = type;
            descriptor.category = std::string(type) == kMixerDriveTailType ? "reverb" : "utility";
            const std::string key = type;
            EffectRegistry::Instance().Register(key, descriptor, [key] { return std::make_unique<ShapedEffect>(key); });
        }
        return true;
    }();
    (void)shaped;
    static const bool once = [] {
        EffectRegistry& registry = EffectRegistry::Instance();
        for (const char* type : {kMixerGainType, kMixerDelayType, kMixerTailType, kMixerAliasKey}) {
            EffectTypeDescriptor descriptor;
            if (std::string(type) == kMixerAliasKey) descriptor.typeIds = {kMixerAliasId};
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
    int warmUp = 0;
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
        if (spec.warmUp != 0) node.params["warmUp"] = spec.warmUp;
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

// The same, stored under an id that is also its name.
inline PresetDocument GainPresetRecord(const std::string& id, double gain) {
    PresetDocument preset = GainPreset(gain);
    preset.id = id;
    preset.name = id;
    return preset;
}

// A chain document whose fixed nodes pass audio unchanged (their types have no factory
// in the mixer tests) with one gain node of our own after them: "pre_gain" after the
// transpose, "post_gain" after the doubler.
inline GlobalSignalChain ChainWithGains(double preGain, double postGain) {
    GlobalSignalChain doc;
    GlobalChainRuntime::EnsureGlobalChainNodes(doc);
    GraphNode pre;
    pre.id = "pre_gain";
    pre.type = kMixerGainType;
    pre.params["gain"] = preGain;
    GlobalChainRuntime::InsertAfterNode(doc.preChainGraph, "global_transpose", pre);
    GraphNode post;
    post.id = "post_gain";
    post.type = kMixerGainType;
    post.params["gain"] = postGain;
    GlobalChainRuntime::InsertAfterNode(doc.postChainGraph, "global_doubler", post);
    return doc;
}

} // namespace tonewell::test
