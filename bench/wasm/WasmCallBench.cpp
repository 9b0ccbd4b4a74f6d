// Per-frame cost of calling a guest: one Store::Call of a stereo gain, which is what the
// effect node pays for every sample frame.

#include "platform/wasm/WasmRuntime.h"

#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <vector>

namespace {

using namespace tonewell::wasm;

// Load failures end the run through SkipWithError, which doesn't leave the function by itself, so
// a return follows each one.
void BM_StereoGainCall(benchmark::State& state) {
    std::ifstream in(std::string(TONEWELL_WASM_BENCH_FIXTURES) + "/stereo_gain.wasm", std::ios::binary);
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::string error;
    auto engine = Engine::Create(EngineConfig{}, &error);
    auto module = Module::Compile(*engine, bytes, &error);
    if (!module) {
        state.SkipWithError(error.c_str());
        return;
    }
    Linker linker(*engine);
    Store store(*engine, nullptr);
    if (!store.Instantiate(linker, *module, &error).ok()) {
        state.SkipWithError(error.c_str());
        return;
    }
    ExternKind kind{};
    Function process;
    store.LookupExport("audiofx_process", &kind, &process);
    // Set once before the loop, so the reported time holds no deadline update.
    store.SetEpochDeadline(1u << 30);
    float l = 0.25f, r = -0.5f;
    for (auto _ : state) {
        // The arguments are built inside the timed loop, so wrapping two floats as Values counts
        // towards the cost of a call.
        const Value args[2] = {Value::F32(l), Value::F32(r)};
        Value out[2];
        store.Call(process, args, 2, out, 2);
        benchmark::DoNotOptimize(out);
    }
    // One iteration is one stereo frame, so the item rate reads as frames per second.
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StereoGainCall);

} // namespace
