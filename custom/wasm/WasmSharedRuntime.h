#pragma once

// The one WebAssembly engine all WebAssembly effect nodes share, with the ticker thread
// that advances its epoch every 10 ms: guest time limits are deadlines counted in those
// ticks. It lives exactly as long as some node holds a share of it; a node made after
// the last one went starts a fresh one.
//
// Threads: GetWasmSharedRuntime from any thread (serialised by a process-wide mutex).
// The ticker holds the runtime's own mutex while it waits and ticks; only the
// destructor takes it besides.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/wasm/WasmRuntime.h"

namespace tonewell {

class WasmSharedRuntime {
public:
    // Builds the engine (epoch interruption, 256 KiB guest stack, the optimising
    // compiler, threads, shared memory, GC, exceptions, stack switching and memory64
    // off) and starts the ticker. Without an engine there is no ticker. Throws
    // std::system_error when the ticker thread cannot start.
    WasmSharedRuntime();
    // Stops the ticker within one tick and frees the engine. Run from the ticker thread
    // itself it would wait for itself: std::thread::join refuses with a deadlock error.
    ~WasmSharedRuntime();

    WasmSharedRuntime(const WasmSharedRuntime&) = delete;
    WasmSharedRuntime& operator=(const WasmSharedRuntime&) = delete;

    // Null when configuration or engine creation failed.
    wasm::Engine* GetEngine() const { return engine_.get(); }
    // Why there is no engine; empty when there is one.
    const std::string& EngineError() const { return engineError_; }
    bool TickerRunning() const { return ticker_.joinable(); }

    // The ticker thread's body: one epoch step every 10 ms until the stop flag is set.
    void EpochTickerLoop();

private:
    std::unique_ptr<wasm::Engine> engine_;
    std::string engineError_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread ticker_;
};

// The runtime all live nodes share; created when none is alive.
std::shared_ptr<WasmSharedRuntime> GetWasmSharedRuntime();

} // namespace tonewell
