#include "engine/mixer/RetireQueue.h"

#include <utility>

namespace tonewell {

namespace {

template <typename T>
void ReserveAtLeast(std::vector<T>& v, std::size_t n) {
    if (v.capacity() < n)
        v.reserve(n);
}

// Moves every entry out, keeping the source's storage for later hand-overs.
template <typename T>
std::vector<T> TakeAll(std::vector<T>& v) {
    std::vector<T> taken;
    taken.reserve(v.size());
    for (T& item : v)
        taken.push_back(std::move(item));
    v.clear();
    return taken;
}

} // namespace

RetireQueue::~RetireQueue() {
    Stop();
    // Whatever stayed (the thread never ran, or Stop was never needed) goes now.
    std::lock_guard<std::mutex> lock(mutex_);
    serialExecutors_.clear();
    serialInstances_.clear();
    executors_.clear();
    instances_.clear();
}

void RetireQueue::ReserveAndArm() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopRequested_ = false;
        ReserveAtLeast(instances_, kReservedEntries);
        ReserveAtLeast(executors_, kReservedEntries);
        ReserveAtLeast(serialInstances_, kReservedEntries);
        ReserveAtLeast(serialExecutors_, kReservedEntries);
    }
    thread_ = std::thread([this] { ThreadBody(); }); // std::system_error when it fails
}

void RetireQueue::Start() {
    if (thread_.joinable())
        return;
    ReserveAndArm();
}

void RetireQueue::Stop() {
    if (!thread_.joinable())
        return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopRequested_ = true;
    }
    wake_.notify_all();
    thread_.join();

    std::vector<std::unique_ptr<PresetInstance>> instances;
    std::vector<std::unique_ptr<SignalGraphExecutor>> executors;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        instances = TakeAll(instances_);
        executors = TakeAll(executors_);
    }
    // Destroyed outside the lock, so a destructor can never stall a hand-over.
    instances.clear();
    executors.clear();
    ReleaseSerialItems();
}

void RetireQueue::EnqueueInstance(std::unique_ptr<PresetInstance> instance) {
    if (!instance)
        return;
    if (!thread_.joinable())
        ReserveAndArm();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (instance->executor.HasSerialPrepareNode())
            serialInstances_.push_back(std::move(instance));
        else
            instances_.push_back(std::move(instance));
    }
    wake_.notify_one();
}

void RetireQueue::EnqueueExecutor(std::unique_ptr<SignalGraphExecutor> executor) {
    if (!executor)
        return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (executor->HasSerialPrepareNode())
            serialExecutors_.push_back(std::move(executor));
        else
            executors_.push_back(std::move(executor));
    }
    wake_.notify_one();
}

bool RetireQueue::RetireInstance(std::unique_ptr<PresetInstance>& slot) noexcept {
    if (!slot)
        return false;
    if (!mutex_.try_lock())
        return false;
    auto& target = slot->executor.HasSerialPrepareNode() ? serialInstances_ : instances_;
    bool taken = false;
    // Only into reserved room: growing would allocate on the audio thread.
    if (target.size() < target.capacity()) {
        target.push_back(std::move(slot));
        taken = true;
    }
    mutex_.unlock();
    // No notification: the retire thread finds the entry within one wake interval.
    return taken;
}

void RetireQueue::ReleaseSerialItems() {
    std::vector<std::unique_ptr<PresetInstance>> instances;
    std::vector<std::unique_ptr<SignalGraphExecutor>> executors;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        instances = TakeAll(serialInstances_);
        executors = TakeAll(serialExecutors_);
    }
    executors.clear();
    instances.clear();
}

std::size_t RetireQueue::QueuedCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return instances_.size() + executors_.size() + serialInstances_.size() + serialExecutors_.size();
}

void RetireQueue::ThreadBody() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        // Serial entries never wake the thread: they are not its to free.
        wake_.wait_for(lock, kWakeInterval,
                       [this] { return stopRequested_ || !instances_.empty() || !executors_.empty(); });
        if (stopRequested_)
            return; // anything left is Stop's to free
        std::vector<std::unique_ptr<PresetInstance>> instances = TakeAll(instances_);
        std::vector<std::unique_ptr<SignalGraphExecutor>> executors = TakeAll(executors_);
        lock.unlock();
        executors.clear();
        instances.clear();
        lock.lock();
    }
}

} // namespace tonewell
