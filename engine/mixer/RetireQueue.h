#pragma once

// Where heavy engine objects go when they leave the audio path: whole preset instances
// and bare graph executors. Neither the audio thread nor a message-thread operation under
// the controller's mutex destroys them; the queue owns them until they are destroyed
//   - on the queue's retire thread, unless the object's graph holds a node that needs
//     serial preparation (a hosted plug-in), or
//   - by ReleaseSerialItems on its calling thread (the message thread) otherwise.
//
// Threads: RetireInstance is the audio thread's hand-over: a try-lock and a move into
// capacity reserved by Start, never allocating, waiting or freeing. Everything else runs
// on the message thread. The retire thread wakes on every blocking enqueue and at least
// every 250 ms.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/SignalGraphExecutor.h"
#include "engine/mixer/PresetInstance.h"

namespace tonewell {

class RetireQueue {
public:
    // Entries each vector can take without growing once started.
    static constexpr std::size_t kReservedEntries = 16;
    static constexpr std::chrono::milliseconds kWakeInterval{250};

    RetireQueue() = default;
    // As Stop, then destroys whatever is still queued, on the calling thread.
    ~RetireQueue();

    RetireQueue(const RetireQueue&) = delete;
    RetireQueue& operator=(const RetireQueue&) = delete;

    // Reserves the entries and starts the retire thread unless it runs. Throws
    // std::system_error when the thread cannot be created. Message thread; allocates.
    void Start();
    // Stops and joins the retire thread, then destroys everything queued on the calling
    // thread. Nothing at all when the thread is not running. Message thread.
    void Stop();
    bool IsRunning() const noexcept { return thread_.joinable(); }

    // Blocking hand-over of an instance (null does nothing); starts the thread first
    // when it is not running. Message thread; may grow the queue.
    void EnqueueInstance(std::unique_ptr<PresetInstance> instance);
    // Audio-thread hand-over: true when the queue took the instance (slot is then
    // null); false when the lock is busy or the reserved entries are used up (the caller
    // keeps it and tries again next block), or slot is null. Never allocates or waits.
    bool RetireInstance(std::unique_ptr<PresetInstance>& slot) noexcept;
    // Blocking hand-over of a bare executor (null does nothing); never starts the
    // thread. Message thread; may grow the queue.
    void EnqueueExecutor(std::unique_ptr<SignalGraphExecutor> executor);

    // Destroys every queued object that holds a serial-prepare node, on the calling
    // thread. Message thread.
    void ReleaseSerialItems();

    // Objects waiting in the queue (all four kinds). Message thread; takes the lock.
    std::size_t QueuedCount();

private:
    void ReserveAndArm();
    void ThreadBody();

    std::vector<std::unique_ptr<PresetInstance>> instances_;
    std::vector<std::unique_ptr<SignalGraphExecutor>> executors_;
    std::vector<std::unique_ptr<PresetInstance>> serialInstances_;
    std::vector<std::unique_ptr<SignalGraphExecutor>> serialExecutors_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::thread thread_;
    bool stopRequested_ = false;
};

} // namespace tonewell
