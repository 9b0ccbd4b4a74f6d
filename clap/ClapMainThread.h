#pragma once

// Runs JUCE's message-thread work (posted messages, juce::Timers, the file descriptors
// JUCE's Linux event loop watches: the message queue, the X11 connection, helper pipes)
// on a CLAP host's main thread, for one plug-in instance.
//
// The host drives it in the first way it offers:
//   - "clap.timer-support": a host timer whose callback runs due timers and every ready
//     descriptor;
//   - "clap.posix-fd-support": each descriptor registered with the host, serviced when
//     the host says it is ready (kept in step when JUCE adds or removes one);
//   - neither: a watcher thread waits on the descriptors and asks for
//     host->request_callback when one is ready; on_main_thread then does the work.
// The host's main thread is made JUCE's message thread on every entry.
//
// Threads: everything is main-thread only except RequestCallback (any thread).
// Nothing here runs on the audio thread.

#include "clap/abi/ClapCore.h"
#include "clap/abi/ClapExtensions.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace tonewell::clap {

class ClapMainThread {
public:
    // Host timer period: the editor's own tick is 16 ms.
    static constexpr uint32_t kTimerPeriodMs = 16;
    // Rounds of ready descriptors serviced per host call, so that a descriptor whose
    // callback never drains it cannot hold the host's main thread.
    static constexpr int kMaxDispatchRounds = 32;

    // mainThreadWork runs on the main thread after the JUCE work of each host call.
    ClapMainThread(const clap_host_t* host, std::function<void()> mainThreadWork);
    ~ClapMainThread();  // Stop()

    ClapMainThread(const ClapMainThread&) = delete;
    ClapMainThread& operator=(const ClapMainThread&) = delete;

    // Registers with the host (main thread, after the plug-in's init).
    void Start();
    // Unregisters the timer and descriptors and joins the watcher; nothing of this
    // instance runs afterwards. Main thread; safe to call twice.
    void Stop();

    // Asks the host for one on_main_thread call; coalesced until it arrives. Any thread.
    void RequestCallback() noexcept;

    // Runs what is ready now (posted messages, ready descriptors), bounded. Main thread.
    void Drain();

    void OnTimer(clap_id timerId);
    void OnFd(int fd, clap_posix_fd_flags_t flags);
    void OnMainThread();

    bool UsesHostTimer() const noexcept { return timerId_ != CLAP_INVALID_ID; }
    bool UsesHostFds() const noexcept { return fdSupport_ != nullptr; }

    // Makes the calling thread JUCE's message thread (the host's main thread).
    static void AdoptMessageThread();

private:
    class FdListener;

    void DispatchReady();
    void SyncHostFds();
    void StartWatcher();
    void WatcherBody();

    const clap_host_t* host_;
    std::function<void()> mainThreadWork_;
    const clap_host_timer_support_t* timerSupport_ = nullptr;
    const clap_host_posix_fd_support_t* fdSupport_ = nullptr;
    clap_id timerId_ = CLAP_INVALID_ID;
    std::set<int> hostFds_;
    std::unique_ptr<FdListener> listener_;
    bool started_ = false;
    bool dispatching_ = false;

    std::atomic<bool> callbackRequested_{false};
    std::atomic<bool> fdsChanged_{false};

    // Watcher (only without host timers and descriptors).
    std::thread watcher_;
    std::mutex watcherMutex_;
    std::condition_variable watcherWake_;
    bool watcherStop_ = false;
    bool watcherServiced_ = true;
    int wakeFd_ = -1;
};

} // namespace tonewell::clap
