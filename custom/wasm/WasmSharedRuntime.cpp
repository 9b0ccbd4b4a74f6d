/*
 * Runs one engine with a thread that advances its epoch, and hands the same instance to all
 * callers while any of them holds it. The engine is created before the thread, whose loop uses it
 * without a null check, and freed only after that thread is joined.
 */
#include "custom/wasm/WasmSharedRuntime.h"

#include <chrono>

namespace tonewell {

WasmSharedRuntime::WasmSharedRuntime() {
    wasm::EngineConfig config;
    config.epochInterruption = true;
    config.maxStackBytes = 262144;
    config.optimizingCompiler = true;
    config.threads = false;
    config.sharedMemory = false;
    config.garbageCollection = false;
    config.exceptionHandling = false;
    config.stackSwitching = false;
    config.memory64 = false;
    std::string error;
    engine_ = wasm::Engine::Create(config, &error);
    if (engine_ == nullptr) {
        engineError_ = error.empty() ? "the engine refused its configuration" : error;
        return;
    }
    // std::thread throws std::system_error (resource_unavailable_try_again) when no
    // thread can be had; the runtime is then not made at all.
    ticker_ = std::thread([this] { EpochTickerLoop(); });
}

WasmSharedRuntime::~WasmSharedRuntime() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (ticker_.joinable()) ticker_.join(); // from the ticker itself: std::system_error (deadlock)
    engine_.reset();
}

void WasmSharedRuntime::EpochTickerLoop() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(10);
        if (stop_) return;
        // True means stop; false means the deadline passed with the flag unset, so a spurious
        // wake-up causes no extra tick.
        if (wake_.wait_until(lock, deadline, [this] { return stop_; })) return;
        engine_->IncrementEpoch();
    }
}

std::shared_ptr<WasmSharedRuntime> GetWasmSharedRuntime() {
    static std::mutex mutex;
    // Weak, so this static does not keep the runtime alive. It is assigned only after
    // construction, so a throwing constructor leaves it unchanged.
    static std::weak_ptr<WasmSharedRuntime> current;
    std::lock_guard<std::mutex> lock(mutex);
    if (std::shared_ptr<WasmSharedRuntime> live = current.lock()) return live;
    auto made = std::make_shared<WasmSharedRuntime>();
    current = made;
    return made;
}

} // namespace tonewell
