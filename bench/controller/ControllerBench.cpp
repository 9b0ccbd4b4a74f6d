#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "controller/PluginController.h"
#include "storage/AppDataPaths.h"
#include "tests/controller/FakePluginHost.h"

namespace {

using tonewell::PluginController;
using tonewell::StereoBlock;
using tonewell::test::FakePluginHost;

// One initialised controller per process, in a private data folder below /tmp.
struct Rig {
    Rig() {
        std::string pattern = (std::filesystem::temp_directory_path() / "qv-bench-XXXXXX").string();
        folder = ::mkdtemp(pattern.data());
        tonewell::SetDataRootOverride(folder / "data");
        host.userDataFolder = folder / "user";
        controller = std::make_unique<PluginController>(host);
        controller->Initialize();
        controller->HandleUIMessage(R"({"type":"uiReady"})");
        host.TakeSent();
    }
    ~Rig() {
        controller.reset();
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
    std::filesystem::path folder;
    FakePluginHost host;
    std::unique_ptr<PluginController> controller;
};

Rig& TheRig() {
    static Rig rig;
    return rig;
}

void BM_BlockEntry(benchmark::State& state) {
    Rig& rig = TheRig();
    const int n = static_cast<int>(state.range(0));
    rig.controller->PrepareToPlay(48000.0, n);
    std::vector<float> left(n, 0.1f), right(n, -0.1f);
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
        if ((i & 1023) == 0) rig.host.TakeSent();
    }
    rig.host.TakeSent();
}
BENCHMARK(BM_DispatchPerMessage);

} // namespace

