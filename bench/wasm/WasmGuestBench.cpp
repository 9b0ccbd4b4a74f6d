// Real effects as guests against the same C source built natively, in one run: the 128-tap
// stereo FIR and the eight-biquad equaliser, 128-frame blocks at 48 kHz, called the way the
// effect node calls them (one epoch deadline per block; block_call 1: the frames of a block in
// one entry into the runtime, as the node does; 0: one Store::Call per frame).
// Targets: the FIR at most 8 % and the biquads at most 2 % of one core, each at most 15
// times its native cost. Counters: ns_per_frame and core_pct for the guest, native_ns and
// native_pct for the native build, ratio = guest / native.

#include "platform/wasm/WasmRuntime.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <cmath>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fir_native {
#include "guests/fir128.c"
}
namespace biquad_native {
#include "guests/biquad8.c"
}

namespace {

using namespace tonewell::wasm;

constexpr int kBlock = 128;
constexpr int kBlocksPerRun = 16;
constexpr double kSampleRate = 48000.0;

struct Guest {
    std::unique_ptr<Engine> engine;
    std::shared_ptr<const Module> module;
    std::unique_ptr<Linker> linker;
    std::unique_ptr<Store> store;
    Function process;
    std::string error;

    bool Load(const std::string& name) {
        std::ifstream in(std::string(TONEWELL_WASM_BENCH_FIXTURES) + "/" + name, std::ios::binary);
        const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        engine = Engine::Create(EngineConfig{}, &error);
        if (!engine)
            return false;
        module = Module::Compile(*engine, bytes, &error);
        if (!module)
            return false;
        linker = std::make_unique<Linker>(*engine);
        store = std::make_unique<Store>(*engine, nullptr);
        if (!store->Instantiate(*linker, *module, &error).ok())
            return false;
        ExternKind kind{};
        Function prepare;
        if (!store->LookupExport("audiofx_prepare", &kind, &prepare) ||
            !store->LookupExport("audiofx_process", &kind, &process)) {
            error = "missing export";
            return false;
        }
        store->SetEpochDeadline(1u << 30);
        const Value args[3] = {Value::F32(static_cast<float>(kSampleRate)), Value::I32(kBlock), Value::I32(1)};
        Value status;
        if (!store->Call(prepare, args, 3, &status, 1).ok() || status.bits != 0) {
            error = "prepare failed";
            return false;
        }
        return true;
    }
};

// A test signal that keeps the filters busy: a low sine in the left, a higher one in the right.
void FillInput(std::vector<float>& left, std::vector<float>& right) {
    for (int i = 0; i < kBlock; ++i) {
        left[i] = 0.5f * static_cast<float>(std::sin(0.01 * i));
        right[i] = 0.5f * static_cast<float>(std::sin(0.37 * i));
    }
}

template <typename NativeProcess>
void RunGuest(benchmark::State& state, const char* file, NativeProcess native) {
    const bool perBlock = state.range(0) != 0;
    Guest guest;
    if (!guest.Load(file)) {
        state.SkipWithError(guest.error.c_str());
        return;
    }
    std::vector<float> inL(kBlock), inR(kBlock), outL(kBlock), outR(kBlock);
    FillInput(inL, inR);
    // Thread CPU time, in runs of blocks: the machine may be shared, and each clock read
    // costs about as much as a native block.
    using Clock = std::chrono::nanoseconds;
    const auto now = [] {
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return Clock(std::int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec);
    };
    Clock guestTime{}, nativeTime{};
    double check = 0.0;
    for (auto _ : state) {
        const auto t0 = now();
        for (int b = 0; b < kBlocksPerRun; ++b) {
            guest.store->SetEpochDeadline(1u << 30);
            if (perBlock) {
                std::size_t done = 0;
                guest.store->CallFrames(guest.process, inL.data(), inR.data(), outL.data(), outR.data(), kBlock, &done);
                benchmark::DoNotOptimize(outL.data());
                benchmark::DoNotOptimize(outR.data());
                continue;
            }
            for (int i = 0; i < kBlock; ++i) {
                const Value args[2] = {Value::F32(inL[i]), Value::F32(inR[i])};
                Value out[2];
                guest.store->Call(guest.process, args, 2, out, 2);
                outL[i] = out[0].f32;
                outR[i] = out[1].f32;
            }
            benchmark::DoNotOptimize(outL.data());
            benchmark::DoNotOptimize(outR.data());
        }
        const auto t1 = now();
        for (int b = 0; b < kBlocksPerRun; ++b)
            for (int i = 0; i < kBlock; ++i) {
                const auto frame = native(inL[i], inR[i]);
                check += frame.left - frame.right;
            }
        const auto t2 = now();
        benchmark::DoNotOptimize(check);
        guestTime += t1 - t0;
        nativeTime += t2 - t1;
    }
    const double frames = static_cast<double>(state.iterations()) * kBlock * kBlocksPerRun;
    const double guestNs = std::chrono::duration<double, std::nano>(guestTime).count() / frames;
    const double nativeNs = std::chrono::duration<double, std::nano>(nativeTime).count() / frames;
    state.counters["ns_per_frame"] = guestNs;
    state.counters["core_pct"] = guestNs * kSampleRate * 1e-7;
    state.counters["native_ns"] = nativeNs;
    state.counters["native_pct"] = nativeNs * kSampleRate * 1e-7;
    state.counters["ratio"] = nativeNs > 0.0 ? guestNs / nativeNs : 0.0;
    state.SetItemsProcessed(state.iterations() * kBlock * kBlocksPerRun);
}

void BM_Fir128Stereo(benchmark::State& state) {
    fir_native::audiofx_prepare(static_cast<float>(kSampleRate), kBlock, 1);
    RunGuest(state, "fir128.wasm", fir_native::audiofx_process);
}
BENCHMARK(BM_Fir128Stereo)->ArgName("block_call")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_Biquad8Stereo(benchmark::State& state) {
    biquad_native::audiofx_prepare(static_cast<float>(kSampleRate), kBlock, 1);
    RunGuest(state, "biquad8.wasm", biquad_native::audiofx_process);
}
BENCHMARK(BM_Biquad8Stereo)->ArgName("block_call")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

} // namespace
