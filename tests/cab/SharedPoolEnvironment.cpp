// Keeps the process-wide worker pool running for the whole test binary and waits until
// its worker has started. The worker sets itself up (pinning storage) once it runs; a
// pool that stopped and restarted between tests would do that while a later test's
// all-threads allocation guard is counting.

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "engine/workers/SharedRealtimeWorkerPool.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

class SharedPoolEnvironment final : public ::testing::Environment {
public:
    void SetUp() override {
        token_ = RealtimeWorkerPool::AddUser();
        RealtimeWorkerPool& pool = RealtimeWorkerPool::Instance().pool;
        if (pool.WorkerCount() < 1) return;
        std::atomic<bool> ranOnWorker{false};
        struct Probe {
            RealtimeWorkerPool* pool;
            std::atomic<bool>* ranOnWorker;
        } probe{&pool, &ranOnWorker};
        const auto job = [](void* context, int) {
            auto* p = static_cast<Probe*>(context);
            if (p->pool->IsWorkerThread()) p->ranOnWorker->store(true);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        };
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!ranOnWorker.load() && std::chrono::steady_clock::now() < deadline) pool.ReleaseWorkers(job, &probe, 4);
    }
    void TearDown() override { RealtimeWorkerPool::ReleaseUser(token_); }

private:
    RealtimeWorkerPool::UserToken token_;
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new SharedPoolEnvironment);

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
