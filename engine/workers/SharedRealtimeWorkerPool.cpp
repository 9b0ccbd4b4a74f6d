#include "engine/workers/SharedRealtimeWorkerPool.h"

#include <cstdlib>

#include "platform/RealtimeThread.h"

namespace tonewell {

namespace {

// Constant-initialised storage: the shared pool exists before any code runs and is
// never destroyed by static destruction; its stop at exit is registered on first use.
union SharedPoolStorage {
    constexpr SharedPoolStorage() noexcept : value() {}
    ~SharedPoolStorage() {}
    SharedRealtimeWorkerPool value;
};

constinit SharedPoolStorage g_sharedPool;
std::once_flag g_sharedExitOnce;

void StopSharedPoolAtExit() {
    // Stops the worker but keeps the mutexes, so a token released later during exit
    // still finds a valid (workerless) pool.
    g_sharedPool.value.pool.Stop();
}

} // namespace

std::atomic<bool>& RealtimeWorkerPool::effectJobsClaimed = g_sharedPool.value.claimed;

SharedRealtimeWorkerPool& RealtimeWorkerPool::Instance() noexcept {
    std::call_once(g_sharedExitOnce, [] { std::atexit(&StopSharedPoolAtExit); });
    return g_sharedPool.value;
}

RealtimeWorkerPool::UserToken RealtimeWorkerPool::AddUser() {
    SharedRealtimeWorkerPool& shared = Instance();
    std::lock_guard<std::mutex> lock(shared.userMutex);
    if (shared.userCount++ == 0 && platform::HardwareThreadCount() >= 2) {
        shared.pool.Configure(1, true);
    }
    return UserToken(true);
}

void RealtimeWorkerPool::RemoveUser() {
    SharedRealtimeWorkerPool& shared = Instance();
    std::lock_guard<std::mutex> lock(shared.userMutex);
    if (shared.userCount > 0 && --shared.userCount == 0) {
        shared.pool.Stop();
    }
}

void RealtimeWorkerPool::ReleaseUser(UserToken& token) noexcept {
    if (token.holdsUse) {
        token.holdsUse = false;
        try {
            RemoveUser();
        } catch (...) {
            // A failing mutex lock cannot be reported from here; the use is gone either way.
        }
    }
}

RealtimeWorkerPool::UserToken::UserToken(UserToken&& other) noexcept : holdsUse(other.holdsUse) {
    other.holdsUse = false;
}

RealtimeWorkerPool::UserToken& RealtimeWorkerPool::UserToken::operator=(UserToken&& other) noexcept {
    if (this != &other) {
        ReleaseUser(*this);
        holdsUse = other.holdsUse;
        other.holdsUse = false;
    }
    return *this;
}

RealtimeWorkerPool::UserToken::~UserToken() {
    ReleaseUser(*this);
}

bool SharedRealtimeWorkerPool::TryReleaseWorkers(RealtimeWorkerPool::JobFunction fn, void* ctx,
                                                 int jobCount) noexcept {
    if (pool.WorkerCount() <= 0 || RealtimeWorkerPool::threadRunsJobsInline) {
        return false;
    }
    bool expected = false;
    if (!claimed.compare_exchange_strong(expected, true, std::memory_order_acquire,
                                         std::memory_order_relaxed)) {
        return false;
    }
    pool.ReleaseWorkers(fn, ctx, jobCount);
    claimed.store(false, std::memory_order_release);
    return true;
}

} // namespace tonewell
