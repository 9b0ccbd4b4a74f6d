/*
 * Times the plug-in controller through its entry points: processing an audio block, dispatching a
 * page message, and building and applying the host state. The benchmarks share one static
 * controller on a fake host, so what one of them applies is still there for the next. Those that
 * depend on a block size or a working copy set it up before their timed loop. The two host-state
 * benchmarks apply a JSON state made from the controller's current one with a large preset put in.
 */
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "controller/PluginController.h"
#include "controller/presets/PresetDocument.h"
#include "storage/AppDataPaths.h"
#include "tests/controller/FakePluginHost.h"
#include "tests/support/TempFolder.h"

namespace {

using tonewell::PluginController;
using tonewell::StereoBlock;
using tonewell::test::FakePluginHost;

// One initialised controller per process, in a private data folder below /tmp.
struct Rig {
    // The folders are redirected before the controller exists, so that paths it looks up while
    // being built or initialised fall inside the temporary folder.
    Rig() {
        tonewell::SetDataRootOverride(folder / "data");
        host.userDataFolder = folder / "user";
        controller = std::make_unique<PluginController>(host);
        controller->Initialize();
        controller->HandleUIMessage(R"({"type":"uiReady"})");
        host.TakeSent();
    }
    ~Rig() {
        controller.reset();
    }
    // Members are destroyed in reverse order: the folder is declared first so that it outlives the
    // host and the controller.
    const tonewell::test::TempFolder folder{"qv-bench"};
    FakePluginHost host;
    std::unique_ptr<PluginController> controller;
};

// Built on the first call and kept until exit. Google Benchmark may enter a benchmark function
// several times to settle the iteration count, and those entries share this rig too.
Rig& TheRig() {
    static Rig rig;
    return rig;
}

void BM_BlockEntry(benchmark::State& state) {
    Rig& rig = TheRig();
    const int n = static_cast<int>(state.range(0));
    rig.controller->PrepareToPlay(48000.0, n);
    std::vector<float> left(n, 0.1f), right(n, -0.1f);
    // The same block is passed for both stereo arguments, so whatever is written there becomes the
    // next iteration's input; 0.1 and -0.1 are certain only for the first block.
    StereoBlock block{left.data(), right.data()};
    for (auto _ : state) {
        benchmark::DoNotOptimize(rig.controller->ProcessBlock(block, block, n));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_BlockEntry)->Arg(64)->Arg(128)->Arg(512);

void BM_DispatchPerMessage(benchmark::State& state) {
    Rig& rig = TheRig();
    const char* const messages[] = {R"({"type":"getAppInfo"})", R"({"type":"uiVisibility","visible":true})",
                                    R"({"type":"nobodyHandlesThis"})", R"({"type":"setPresetMix","value":0.5})"};
    std::size_t i = 0;
    for (auto _ : state) {
        rig.controller->HandleUIMessage(messages[i++ % 4]);
        // i has already been advanced, so the queue is emptied after messages 1024, 2048 and so
        // on: it stays bounded, and the cost is spread thinly over the timed loop.
        if ((i & 1023) == 0) rig.host.TakeSent();
    }
    rig.host.TakeSent();
}
BENCHMARK(BM_DispatchPerMessage);

// A working copy whose nodes reference 5,000 resources, as a large library's presets do
// (the resource library itself is not part of the host state).
tonewell::PresetDocument ResourceHeavyPreset() {
    tonewell::PresetDocument preset;
    preset.id = "bench";
    preset.name = "Bench";
    for (int n = 0; n < 50; ++n) {
        tonewell::GraphNode node;
        node.id = "n" + std::to_string(n);
        node.type = "unregistered-bench-type";
        for (int r = 0; r < 100; ++r) {
            tonewell::ResourceRef ref;
            ref.resourceType = "ir";
            // n * 100 + r gives each reference its own number, 0 to 4999: node 3, resource 7
            // becomes cab-307.
            ref.resourceId = "local:cab-" + std::to_string(n * 100 + r) + ":0123456789ab";
            ref.filePath = "/library/irs/cab-" + std::to_string(n * 100 + r) + ".wav";
            node.resources.push_back(ref);
        }
        preset.graph.nodes.push_back(std::move(node));
    }
    return preset;
}

// A host state whose working copy is the preset above. Its graph cannot run (the node
// type is unknown) but it stays the working copy and travels with the state.
std::string ResourceHeavyState(Rig& rig) {
    nlohmann::json doc = nlohmann::json::parse(rig.controller->BuildHostStateJson(false));
    const tonewell::PresetDocument preset = ResourceHeavyPreset();
    nlohmann::json nodes = nlohmann::json::array();
    for (const auto& node : preset.graph.nodes) {
        nlohmann::json resources = nlohmann::json::array();
        for (const auto& r : node.resources)
            resources.push_back(
                {{"filePath", r.filePath.string()}, {"resourceId", r.resourceId}, {"resourceType", r.resourceType}});
        nodes.push_back({{"id", node.id}, {"type", node.type}, {"resources", resources}});
    }
    // The whole preset is replaced, so a state that already carries the bench preset from an
    // earlier call does not grow; the other fields stay as the controller wrote them.
    doc["preset"] = {{"id", "bench"}, {"name", "Bench"}, {"graph", {{"nodes", nodes}, {"edges", nlohmann::json::array()}}}};
    doc["presetId"] = "bench";
    return doc.dump();
}

void BM_HostStateBuildWith5000Resources(benchmark::State& state) {
    Rig& rig = TheRig();
    const std::string text = ResourceHeavyState(rig);
    // Applied once, before the clock starts, so that each build below has the 5,000 references to
    // write out.
    rig.controller->ApplyHostStateJson(text);
    for (auto _ : state) benchmark::DoNotOptimize(rig.controller->BuildHostStateJson(false));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_HostStateBuildWith5000Resources)->Unit(benchmark::kMillisecond);

void BM_HostStateApplyWith5000Resources(benchmark::State& state) {
    Rig& rig = TheRig();
    const std::string text = ResourceHeavyState(rig);
    for (auto _ : state) rig.controller->ApplyHostStateJson(text);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_HostStateApplyWith5000Resources)->Unit(benchmark::kMillisecond);

// The block entry with a pass-through preset in the mixer.
void BM_BlockEntryPassThroughPreset(benchmark::State& state) {
    Rig& rig = TheRig();
    const int n = static_cast<int>(state.range(0));
    tonewell::PresetDocument preset;
    preset.id = "pass";
    // The single edge joins input to output directly; the preset's own node list stays empty.
    tonewell::GraphEdge edge;
    edge.from = tonewell::kGraphInputNodeId;
    edge.to = tonewell::kGraphOutputNodeId;
    preset.graph.edges.push_back(edge);
    rig.controller->ApplyPreset(preset, "pass", "Pass");
    rig.controller->PrepareToPlay(48000.0, n);
    rig.controller->RunMixerHousekeeping();
    std::vector<float> left(n, 0.1f), right(n, -0.1f);
    StereoBlock block{left.data(), right.data()};
    for (auto _ : state) {
        benchmark::DoNotOptimize(rig.controller->ProcessBlock(block, block, n));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_BlockEntryPassThroughPreset)->Arg(64)->Arg(128)->Arg(512);

} // namespace

