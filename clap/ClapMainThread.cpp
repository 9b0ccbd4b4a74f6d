#include "clap/ClapMainThread.h"

#include <juce_events/juce_events.h>
// JUCE's hooks for plug-in wrappers that hand the event loop's descriptors to a host.
#include <juce_events/native/juce_linux_EventLoopInternal.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace juce {
// One round of JUCE's Linux event loop: every ready descriptor's callback, then returns
// (declared by JUCE's own plug-in wrappers the same way; no public header has it).
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages);
} // namespace juce

namespace tonewell::clap {

namespace {

constexpr short kReadyEvents = POLLIN | POLLHUP | POLLERR;

bool IsReady(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & kReadyEvents) != 0;
}

} // namespace

class ClapMainThread::FdListener final : public juce::LinuxEventLoopInternal::Listener {
public:
    explicit FdListener(ClapMainThread& owner) : owner_(owner) {}

    // Called by whichever thread added or removed a descriptor.
    void fdCallbacksChanged() override {
        owner_.fdsChanged_.store(true);
        if (owner_.wakeFd_ >= 0) {
            const uint64_t one = 1;
            [[maybe_unused]] const auto n = ::write(owner_.wakeFd_, &one, sizeof(one));
        }
        if (owner_.UsesHostFds()) {
            auto* mm = juce::MessageManager::getInstanceWithoutCreating();
            if (mm != nullptr && mm->isThisTheMessageThread())
                owner_.SyncHostFds();
            else
                owner_.RequestCallback();
        }
    }

private:
    ClapMainThread& owner_;
};

ClapMainThread::ClapMainThread(const clap_host_t* host, std::function<void()> mainThreadWork)
    : host_(host), mainThreadWork_(std::move(mainThreadWork)) {}

ClapMainThread::~ClapMainThread() { Stop(); }

void ClapMainThread::AdoptMessageThread() { juce::MessageManager::getInstance()->setCurrentThreadAsMessageThread(); }

void ClapMainThread::Start() {
    if (started_ || host_ == nullptr) return;
    started_ = true;
    AdoptMessageThread();

    if (host_->get_extension != nullptr) {
        const auto* timers = static_cast<const clap_host_timer_support_t*>(
            host_->get_extension(host_, CLAP_EXT_TIMER_SUPPORT));
        if (timers != nullptr && timers->register_timer != nullptr && timers->unregister_timer != nullptr) {
            clap_id id = CLAP_INVALID_ID;
            if (timers->register_timer(host_, kTimerPeriodMs, &id) && id != CLAP_INVALID_ID) {
                timerSupport_ = timers;
                timerId_ = id;
            }
        }
        const auto* fds = static_cast<const clap_host_posix_fd_support_t*>(
            host_->get_extension(host_, CLAP_EXT_POSIX_FD_SUPPORT));
        if (fds != nullptr && fds->register_fd != nullptr && fds->modify_fd != nullptr && fds->unregister_fd != nullptr)
            fdSupport_ = fds;
    }

    listener_ = std::make_unique<FdListener>(*this);
    juce::LinuxEventLoopInternal::registerLinuxEventLoopListener(*listener_);
    if (UsesHostFds()) SyncHostFds();
    if (!UsesHostTimer() && !UsesHostFds()) StartWatcher();
}

void ClapMainThread::Stop() {
    if (!started_) return;
    started_ = false;
    if (listener_ != nullptr) {
        juce::LinuxEventLoopInternal::deregisterLinuxEventLoopListener(*listener_);
        listener_.reset();
    }
    if (timerId_ != CLAP_INVALID_ID) {
        timerSupport_->unregister_timer(host_, timerId_);
        timerId_ = CLAP_INVALID_ID;
    }
    if (fdSupport_ != nullptr) {
        for (const int fd : hostFds_) fdSupport_->unregister_fd(host_, fd);
        hostFds_.clear();
        fdSupport_ = nullptr;
    }
    if (watcher_.joinable()) {
        {
            const std::lock_guard lock(watcherMutex_);
            watcherStop_ = true;
        }
        watcherWake_.notify_all();
        const uint64_t one = 1;
        [[maybe_unused]] const auto n = ::write(wakeFd_, &one, sizeof(one));
        watcher_.join();
    }
    if (wakeFd_ >= 0) {
        ::close(wakeFd_);
        wakeFd_ = -1;
    }
}

void ClapMainThread::RequestCallback() noexcept {
    if (host_ == nullptr || host_->request_callback == nullptr) return;
    if (!callbackRequested_.exchange(true)) host_->request_callback(host_);
}

void ClapMainThread::DispatchReady() {
    // A callback that re-enters the host (a modal loop, a host that services its timers
    // from inside a call) must not dispatch the same queue twice at once.
    if (dispatching_) return;
    dispatching_ = true;
    int rounds = 0;
    while (rounds < kMaxDispatchRounds && juce::dispatchNextMessageOnSystemQueue(true)) ++rounds;
    dispatching_ = false;
    // Work left over: come back soon rather than hold the host now.
    if (rounds == kMaxDispatchRounds && !UsesHostTimer()) RequestCallback();
}

void ClapMainThread::Drain() {
    if (!started_) return;
    AdoptMessageThread();
    DispatchReady();
}

void ClapMainThread::OnTimer(clap_id timerId) {
    if (!started_ || timerId != timerId_) return;
    AdoptMessageThread();
    if (!dispatching_) juce::Timer::callPendingTimersSynchronously();
    DispatchReady();
    if (fdsChanged_.exchange(false) && UsesHostFds()) SyncHostFds();
    if (mainThreadWork_) mainThreadWork_();
}

void ClapMainThread::OnFd(int fd, clap_posix_fd_flags_t) {
    if (!started_ || hostFds_.count(fd) == 0 || dispatching_) return;
    AdoptMessageThread();
    // Another instance's host may have serviced the same descriptor already: only a
    // descriptor that is still ready reaches its callback, which may read blocking.
    if (IsReady(fd)) {
        dispatching_ = true;
        juce::LinuxEventLoopInternal::invokeEventLoopCallbackForFd(fd);
        dispatching_ = false;
    }
    if (fdsChanged_.exchange(false) && UsesHostFds()) SyncHostFds();
}

void ClapMainThread::OnMainThread() {
    callbackRequested_.store(false);
    if (!started_) {
        if (mainThreadWork_) mainThreadWork_();
        return;
    }
    AdoptMessageThread();
    if (!dispatching_) juce::Timer::callPendingTimersSynchronously();
    DispatchReady();
    if (fdsChanged_.exchange(false) && UsesHostFds()) SyncHostFds();
    if (mainThreadWork_) mainThreadWork_();
    if (watcher_.joinable()) {
        {
            const std::lock_guard lock(watcherMutex_);
            watcherServiced_ = true;
        }
        watcherWake_.notify_all();
    }
}

void ClapMainThread::SyncHostFds() {
    if (fdSupport_ == nullptr) return;
    fdsChanged_.store(false);
    const std::vector<int> current = juce::LinuxEventLoopInternal::getRegisteredFds();
    for (auto it = hostFds_.begin(); it != hostFds_.end();) {
        if (std::find(current.begin(), current.end(), *it) == current.end()) {
            fdSupport_->unregister_fd(host_, *it);
            it = hostFds_.erase(it);
        } else {
            ++it;
        }
    }
    for (const int fd : current) {
        if (hostFds_.count(fd) != 0) continue;
        if (fdSupport_->register_fd(host_, fd, CLAP_POSIX_FD_READ | CLAP_POSIX_FD_ERROR)) hostFds_.insert(fd);
    }
}

void ClapMainThread::StartWatcher() {
    wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd_ < 0) return;
    watcherStop_ = false;
    watcherServiced_ = true;
    watcher_ = std::thread([this] { WatcherBody(); });
}

void ClapMainThread::WatcherBody() {
    // Waits for any of JUCE's descriptors to become ready, asks the host for a main-thread
    // callback, and waits until that callback has run before looking again, so a ready
    // descriptor asks once instead of spinning.
    std::vector<pollfd> pfds;
    for (;;) {
        {
            std::unique_lock lock(watcherMutex_);
            watcherWake_.wait(lock, [this] { return watcherStop_ || watcherServiced_; });
            if (watcherStop_) return;
        }
        const std::vector<int> fds = juce::LinuxEventLoopInternal::getRegisteredFds();
        pfds.clear();
        pfds.push_back({wakeFd_, POLLIN, 0});
        for (const int fd : fds) pfds.push_back({fd, POLLIN, 0});
        // The timeout picks up descriptor sets that changed without a wake-up.
        const int n = ::poll(pfds.data(), static_cast<nfds_t>(pfds.size()), 100);
        {
            const std::lock_guard lock(watcherMutex_);
            if (watcherStop_) return;
        }
        if (n <= 0) continue;
        if ((pfds[0].revents & POLLIN) != 0) {
            uint64_t count = 0;
            [[maybe_unused]] const auto r = ::read(wakeFd_, &count, sizeof(count));
        }
        const bool ready = std::any_of(pfds.begin() + 1, pfds.end(),
                                       [](const pollfd& p) { return (p.revents & kReadyEvents) != 0; });
        if (!ready) continue;
        {
            const std::lock_guard lock(watcherMutex_);
            watcherServiced_ = false;
        }
        RequestCallback();
        // A host that answers slowly is not asked again meanwhile; a short pause keeps a
        // descriptor that its callback never drains from flooding the host.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

} // namespace tonewell::clap
