// Bytes crossing the page bridge, both ways, while the guitarist edits: per parameter
// change (the page's change and whatever the controller sends after it: a parameter change
// has no reply, the page keeps the value it sent, and the dirty flag comes by its own small
// message) and per second of an expression-pedal sweep (automation reports each editor tick,
// which the page applies to the preset it draws). Target: at most 4 kB per change; the
// counters "bytesPerChange" and "bytesPerSweepSecond" report the figures,
// "targetBytesPerChange" the target. The light state that structural edits (bypass, add,
// remove) ask for is measured apart, "bytesPerLightState".
//
// The preset: 4 or 9 effects of registered types with their parameters, and a hosted
// plug-in node holding a 300 kB state (the page only ever gets its length). The light state
// carries the preset twice (as "preset" and among the mixer's "presetGraphs") and the
// global chain, so its size grows with the board.

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "controller/PluginController.h"
#include "effects/catalogue/EffectRegistry.h"
#include "engine/EffectProcessor.h"
#include "storage/AppDataPaths.h"
#include "tests/controller/FakePluginHost.h"
#include "tests/support/TempFolder.h"

namespace {

using nlohmann::json;
using tonewell::PluginController;
using tonewell::test::FakePluginHost;

constexpr double kTargetBytesPerChange = 4096.0;
constexpr int kTicksPerSecond = 1000 / 16; // the editor's 16 ms timer
constexpr int kPedalValuesPerSecond = 100;

// Stands in for the hosted plug-in node: passes audio through, keeps its config.
class PassThroughPlugin final : public tonewell::EffectProcessor {
public:
    void Prepare(double, int) override {}
    void Reset() override {}
    void Process(const float* const* in, float* const* out, int n) override {
        for (int c = 0; c < 2; ++c)
            if (in[c] != out[c])
                for (int i = 0; i < n; ++i) out[c][i] = in[c][i];
    }
    void SetParameter(const std::string&, double) override {}
    double GetParameter(const std::string&) const override { return 0.0; }
    void SetConfig(const std::string& key, const std::string& value) override { config_[key] = value; }
    std::string GetConfig(const std::string& key) const override {
        auto it = config_.find(key);
        return it != config_.end() ? it->second : std::string();
    }
    std::string GetTypeId() const override { return "plugin_host"; }
    std::string GetGroup() const override { return "utility"; }

private:
    std::map<std::string, std::string> config_;
};

json NodeOf(const tonewell::EffectTypeDescriptor& d, const std::string& id) {
    json params = json::object();
    for (const tonewell::EffectParameterDescriptor& p : d.parameters) params[p.key] = p.defaultValue;
    return {{"id", id}, {"type", d.uuid}, {"params", params}};
}

int presetEffects = 0;

json BenchPreset(int effects) {
    if (!tonewell::EffectRegistry::Instance().FindDescriptor("plugin_host")) {
        tonewell::EffectTypeDescriptor d;
        d.uuid = "bench-hosted-plugin";
        d.typeIds = {"plugin_host"};
        d.name = "Plugin Host";
        d.category = "utility";
        tonewell::EffectRegistry::Instance().Register(d.uuid, d, [] { return std::make_unique<PassThroughPlugin>(); });
    }
    json nodes = json::array({{{"id", "__input__"}, {"type", "input"}}});
    json edges = json::array();
    std::string last = "__input__";
    auto link = [&](const std::string& id) {
        edges.push_back({{"from", last}, {"to", id}});
        last = id;
    };
    int n = 0;
    for (const tonewell::EffectTypeDescriptor& d : tonewell::EffectRegistry::Instance().ListDescriptors()) {
        if (n == effects) break;
        if (d.parameters.size() < 3 || d.parameters.size() > 12 || d.uuid.rfind("composite:", 0) == 0) continue;
        const std::string id = "n" + std::to_string(n++);
        nodes.push_back(NodeOf(d, id));
        link(id);
    }
    presetEffects = n;
    nodes.push_back({{"id", "plug"}, {"type", "plugin_host"}, {"config", {{"pluginStateBase64", std::string(300000, 'Q')}}}});
    link("plug");
    nodes.push_back({{"id", "__output__"}, {"type", "output"}});
    link("__output__");
    return {{"id", "bench-edit"}, {"name", "Bench Edit"}, {"graph", {{"nodes", nodes}, {"edges", edges}}}};
}

struct TrafficRig {
    TrafficRig() {
        tonewell::SetDataRootOverride(folder / "data");
        host.userDataFolder = folder / "user";
        controller = std::make_unique<PluginController>(host);
        controller->Initialize();
        controller->PrepareToPlay(48000.0, 128);
        Page(json{{"type", "uiReady"}}.dump());
        controller->OnEditorTick();
        Page(R"({"type":"setAutomationSlot","slotId":"custom.pedal","label":"Pedal","address":"node.input.gainDb"})");
        controller->OnEditorTick();
        host.TakeSent();
    }
    ~TrafficRig() {
        controller.reset();
    }
    // A page message: its bytes cross the bridge.
    std::size_t Page(const std::string& text) {
        controller->HandleUIMessage(text);
        return text.size();
    }
    void Load(int effects) {
        Page(json{{"type", "loadPreset"}, {"preset", BenchPreset(effects)}}.dump());
        controller->OnEditorTick();
        host.TakeSent();
    }
    // What the controller sent the page since the last call, the level meters' stream left
    // out: it runs at its own pace whether anything changes or not.
    std::size_t Sent() {
        std::size_t bytes = 0;
        for (const std::string& text : host.TakeSent())
            if (text.find(R"("type":"sld)") == std::string::npos) bytes += text.size();
        return bytes;
    }
    const tonewell::test::TempFolder folder{"qv-traffic"};
    FakePluginHost host;
    std::unique_ptr<PluginController> controller;
};

TrafficRig& Rig() {
    static TrafficRig rig;
    return rig;
}

// A knob turned and released on the page: its change, then two editor ticks (the dirty
// check runs on the tick).
void BM_BridgeBytesPerParameterChange(benchmark::State& state) {
    TrafficRig& rig = Rig();
    rig.Load(static_cast<int>(state.range(0)));
    std::size_t bytes = 0;
    int i = 0;
    for (auto _ : state) {
        const double value = (i++ % 100) / 100.0;
        bytes += rig.Page(json{{"type", "updateSignalPathNodeParam"}, {"nodeId", "n0"}, {"paramKey", "mix"},
                               {"value", value}}.dump());
        rig.controller->OnEditorTick();
        rig.controller->OnEditorTick();
        bytes += rig.Sent();
    }
    const double perChange = static_cast<double>(bytes) / static_cast<double>(state.iterations());
    state.counters["bytesPerChange"] = perChange;
    state.counters["targetBytesPerChange"] = kTargetBytesPerChange;
    state.counters["withinTarget"] = perChange <= kTargetBytesPerChange ? 1.0 : 0.0;
    state.counters["presetEffects"] = presetEffects;
}
// The argument: effects besides the plug-in (4 as a basic rig, 9 as a full board).
BENCHMARK(BM_BridgeBytesPerParameterChange)->Arg(4)->Arg(9);

// A structural edit's answer: the page's light state request and the state.
void BM_BridgeBytesPerLightState(benchmark::State& state) {
    TrafficRig& rig = Rig();
    rig.Load(static_cast<int>(state.range(0)));
    std::size_t bytes = 0;
    for (auto _ : state) {
        bytes += rig.Page(R"({"type":"requestState","light":true})");
        rig.controller->OnEditorTick();
        bytes += rig.Sent();
    }
    state.counters["bytesPerLightState"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
    state.counters["presetEffects"] = presetEffects;
}
BENCHMARK(BM_BridgeBytesPerLightState)->Arg(4)->Arg(9);

// One second of a pedal sweep through an automation slot: the pedal's values reach the
// controller outside the bridge; its reports to the page do not.
void BM_BridgeBytesPerSweepSecond(benchmark::State& state) {
    TrafficRig& rig = Rig();
    rig.Load(static_cast<int>(state.range(0)));
    std::size_t bytes = 0;
    int step = 0;
    for (auto _ : state) {
        for (int tick = 0; tick < kTicksPerSecond; ++tick) {
            for (int v = tick * kPedalValuesPerSecond / kTicksPerSecond;
                 v < (tick + 1) * kPedalValuesPerSecond / kTicksPerSecond; ++v) {
                const double value = ((step++ % 200) < 100 ? step % 100 : 100 - step % 100) / 100.0;
                rig.controller->HandleUIMessage(
                    json{{"type", "setAutomationValue"}, {"slotId", "custom.pedal"}, {"value", value}}.dump());
            }
            rig.controller->OnEditorTick();
            bytes += rig.Sent();
        }
    }
    state.counters["bytesPerSweepSecond"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_BridgeBytesPerSweepSecond)->Arg(4)->Arg(9)->Iterations(20);

} // namespace
