// libFuzzer target: any byte string given as a WebAssembly module.
// - Compile either refuses it with a reason or accepts it; nothing may crash.
// - An accepted module is instantiated (its start function under a deadline) and every
//   export that takes only numbers is called with zero arguments under a deadline; a trap
//   is fine, a crash, a hang or an unbounded allocation is not.

#include "platform/wasm/WasmRuntime.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

using namespace tonewell::wasm;

namespace {

struct Shared {
    std::unique_ptr<Engine> engine;
    std::thread ticker;
    Shared() {
        std::string error;
        engine = Engine::Create(EngineConfig{}, &error);
        if (!engine)
            std::abort();
        ticker = std::thread([this] {
            for (;;) {
                engine->IncrementEpoch();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        ticker.detach();
    }
};

bool NoopHost(void*, const Value*, std::size_t, Value* results, std::size_t resultCount, TrapCode*) {
    for (std::size_t i = 0; i < resultCount; ++i)
        results[i].bits = 0;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Shared* shared = new Shared();
    std::string error;
    const auto module = Module::Compile(*shared->engine, {data, size}, &error);
    if (!module) {
        if (error.empty())
            std::abort();
        return 0;
    }
    Linker linker(*shared->engine);
    // The node's three host functions, so that guests written for it link.
    linker.DefineFunction("host", "read_param", {{ValueType::I32}, {ValueType::F32}}, NoopHost, nullptr, &error);
    linker.DefineFunction("host", "read_resource_size", {{ValueType::I32}, {ValueType::I32}}, NoopHost, nullptr, &error);
    linker.DefineFunction("host", "read_resource_byte", {{ValueType::I32, ValueType::I32}, {ValueType::I32}}, NoopHost,
                          nullptr, &error);
    Store store(*shared->engine, nullptr);
    StoreLimits limits;
    limits.memoryBytes = 16u << 20; // keeps each run's footprint small
    store.SetLimits(limits);
    store.SetEpochDeadline(20);
    if (!store.Instantiate(linker, *module, &error).ok())
        return 0;
    for (const auto& e : module->Exports()) {
        ExternKind kind{};
        Function f;
        if (!store.LookupExport(e.name, &kind, &f) || kind != ExternKind::Function)
            continue;
        const FunctionType* t = store.TypeOf(f);
        if (!t || t->params.size() > 8 || t->results.size() > 8)
            continue;
        Value args[8], results[8];
        bool numeric = true;
        for (std::size_t i = 0; i < t->params.size(); ++i) {
            args[i].type = t->params[i];
            numeric = numeric && t->params[i] != ValueType::FuncRef;
        }
        if (!numeric)
            continue;
        store.SetEpochDeadline(20);
        store.Call(f, args, t->params.size(), results, t->results.size());
    }
    return 0;
}
