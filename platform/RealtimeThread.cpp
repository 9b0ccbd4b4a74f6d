/*
 * Wraps the Linux calls that set a thread's scheduling class, nice value, processor set and float
 * control word, and builds a counting semaphore directly on a futex. The scheduling functions
 * report refusal through their return value, so a caller can try the real-time class first and
 * fall back to the nice value. In the semaphore one atomic holds the free counts and doubles as
 * the futex word, while a second counts sleepers so that a release can skip the system call.
 */
#include "platform/RealtimeThread.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <system_error>
#include <thread>
#include <ctime>

#include <pthread.h>
#include <sched.h>
#include <linux/futex.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define TONEWELL_HAS_MXCSR 1
#else
#define TONEWELL_HAS_MXCSR 0
#endif

namespace tonewell::platform {
namespace {

// Middle of the usual audio range: above IRQ threads' default of 50, below the
// watchdogs at 99.
constexpr int kProAudioFifoPriority = 70;

// 0 means no override. Relaxed access is enough because the number guards no other data.
std::atomic<int> g_hardwareThreadOverride{0};

// Leaves out untouched when the file cannot be opened or does not start with a number.
bool ReadIntFile(const std::filesystem::path& path, int& out) {
    std::ifstream in(path);
    if (!in) {
        return false;
    }
    long value = 0;
    if (!(in >> value)) {
        return false;
    }
    out = static_cast<int>(value);
    return true;
}

// "cpu12" → 12; anything else (cpufreq, cpuidle, "cpu") → -1.
int ProcessorIndexFromName(std::string_view name) {
    if (name.size() < 4 || name.substr(0, 3) != "cpu") {
        return -1;
    }
    int index = -1;
    const char* first = name.data() + 3;
    const char* last = name.data() + name.size();
    auto [ptr, ec] = std::from_chars(first, last, index);
    // from_chars stops at the first non-digit and accepts a minus sign, so "cpu1x" is caught by
    // ptr != last and "cpu-1" by index < 0.
    if (ec != std::errc() || ptr != last || index < 0) {
        return -1;
    }
    return index;
}

} // namespace

std::uint32_t ReadFloatControlWord() noexcept {
#if TONEWELL_HAS_MXCSR
    return _mm_getcsr();
#else
    return 0;
#endif
}

void WriteFloatControlWord(std::uint32_t word) noexcept {
#if TONEWELL_HAS_MXCSR
    _mm_setcsr(word);
#else
    (void)word;
#endif
}

bool TryJoinProAudioClass() noexcept {
    sched_param param{};
    const int lo = sched_get_priority_min(SCHED_FIFO);
    const int hi = sched_get_priority_max(SCHED_FIFO);
    if (lo < 0 || hi < 0) {
        return false;
    }
    // The clamp keeps the request inside the range the system reports; with Linux's 1 to 99 the
    // value 70 passes unchanged.
    param.sched_priority = std::clamp(kProAudioFifoPriority, lo, hi);
    return pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
}

bool TrySetTimeCriticalPriority() noexcept {
    // On Linux nice values belong to threads, so PRIO_PROCESS with a thread id changes this thread
    // alone.
    const id_t tid = static_cast<id_t>(gettid());
    if (setpriority(PRIO_PROCESS, tid, -20) == 0) {
        return true;
    }
    // Without privilege a thread may still go down to the nice value RLIMIT_NICE
    // allows (20 - limit); only a real raise counts.
    rlimit limit{};
    if (getrlimit(RLIMIT_NICE, &limit) != 0 || limit.rlim_cur == 0) {
        return false;
    }
    // A limit of 30 gives 20 - 30 = -10. Limits of 40 and above are cut to -20 first, which also
    // keeps huge values out of the cast to int.
    const int floor = limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= 40
                          ? -20
                          : 20 - static_cast<int>(limit.rlim_cur);
    // -1 is a valid nice value, so only errno, cleared beforehand, tells it from a failure.
    errno = 0;
    const int current = getpriority(PRIO_PROCESS, tid);
    if ((current == -1 && errno != 0) || floor >= current) {
        return false;
    }
    return setpriority(PRIO_PROCESS, tid, floor) == 0;
}

bool SetBelowNormalPriority() noexcept {
    int policy = 0;
    sched_param param{};
    // Nice values do not affect the real-time classes, so such a thread must return to SCHED_OTHER
    // first, whose static priority has to be 0.
    if (pthread_getschedparam(pthread_self(), &policy, &param) == 0 && policy != SCHED_OTHER
        && policy != SCHED_BATCH && policy != SCHED_IDLE) {
        sched_param other{};
        if (pthread_setschedparam(pthread_self(), SCHED_OTHER, &other) != 0) {
            return false;
        }
    }
    const id_t tid = static_cast<id_t>(gettid());
    errno = 0;
    const int current = getpriority(PRIO_PROCESS, tid);
    if (current == -1 && errno != 0) {
        return false;
    }
    // A thread already at nice 10 stays there; setting 5 would raise it.
    if (current >= kBelowNormalNice) {
        return true;
    }
    return setpriority(PRIO_PROCESS, tid, kBelowNormalNice) == 0;
}

int CurrentProcessorIndex() noexcept {
    const int cpu = sched_getcpu();
    return cpu < 0 ? -1 : cpu;
}

int HardwareThreadCount() noexcept {
    const int forced = g_hardwareThreadOverride.load(std::memory_order_relaxed);
    if (forced > 0) {
        return forced;
    }
    const unsigned n = std::thread::hardware_concurrency();
    // hardware_concurrency may answer 0 when the count is unknown.
    return n == 0 ? 1 : static_cast<int>(n);
}

void OverrideHardwareThreadCount(int count) noexcept {
    g_hardwareThreadOverride.store(count > 0 ? count : 0, std::memory_order_relaxed);
}

std::vector<CpuTopologyEntry> ReadCpuTopology(const std::string& root) {
    std::vector<CpuTopologyEntry> entries;
    std::error_code ec;
    std::filesystem::directory_iterator it(root, ec);
    if (ec) {
        return entries;
    }
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) {
            return {};
        }
        const std::string name = it->path().filename().string();
        const int index = ProcessorIndexFromName(name);
        if (index < 0) {
            continue;
        }
        const std::filesystem::path topology = it->path() / "topology";
        CpuTopologyEntry entry;
        entry.processor = index;
        // The core number is required, while a missing package number below counts as package 0.
        if (!ReadIntFile(topology / "core_id", entry.core)) {
            continue; // offline, or no topology exported
        }
        if (!ReadIntFile(topology / "physical_package_id", entry.package)) {
            entry.package = 0;
        }
        entries.push_back(entry);
    }
    // Directory order is unspecified, and sorting by number puts cpu2 before cpu10.
    std::sort(entries.begin(), entries.end(),
              [](const CpuTopologyEntry& a, const CpuTopologyEntry& b) { return a.processor < b.processor; });
    return entries;
}

bool SetCurrentThreadProcessors(const std::uint32_t* processors, std::size_t count) noexcept {
    if (processors == nullptr || count == 0) {
        return false;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    bool any = false;
    for (std::size_t i = 0; i < count; ++i) {
        // Indices beyond the fixed-size mask are skipped, so {3, 5000} restricts the thread to
        // processor 3 when CPU_SETSIZE is 1024.
        if (processors[i] < CPU_SETSIZE) {
            CPU_SET(processors[i], &set);
            any = true;
        }
    }
    if (!any) {
        return false;
    }
    return pthread_setaffinity_np(pthread_self(), sizeof(set), &set) == 0;
}

bool MoveCurrentThreadOffProcessor(int processor) noexcept {
    if (processor < 0 || processor >= CPU_SETSIZE || sched_getcpu() != processor) {
        return false;
    }
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    // At least two allowed processors are needed, or the narrowed set would be empty.
    if (pthread_getaffinity_np(pthread_self(), sizeof(allowed), &allowed) != 0 || !CPU_ISSET(processor, &allowed)
        || CPU_COUNT(&allowed) < 2) {
        return false;
    }
    cpu_set_t others = allowed;
    CPU_CLR(processor, &others);
    if (pthread_setaffinity_np(pthread_self(), sizeof(others), &others) != 0) {
        return false;
    }
    // Read before the full set is restored, since from then on the scheduler may move the thread
    // back.
    const bool moved = sched_getcpu() != processor;
    (void)pthread_setaffinity_np(pthread_self(), sizeof(allowed), &allowed);
    return moved;
}

static_assert(sizeof(std::atomic<int>) == sizeof(int) && std::atomic<int>::is_always_lock_free,
              "the futex word is the atomic counter itself");

bool WakeSemaphore::TryAcquire() noexcept {
    int c = count_.load(std::memory_order_acquire);
    while (c > 0) {
        // A failed exchange reloads c, so the loop retries with the current count and stops at 0;
        // the count never goes negative here.
        if (count_.compare_exchange_weak(c, c - 1, std::memory_order_acquire, std::memory_order_acquire)) {
            return true;
        }
    }
    return false;
}

void WakeSemaphore::Acquire() noexcept {
    for (;;) {
        if (TryAcquire()) {
            return;
        }
        // Announce the sleeper before checking the count inside the futex call; a
        // Release that saw no sleeper has already raised the count, so the wait returns.
        sleepers_.fetch_add(1, std::memory_order_seq_cst);
        // The kernel sleeps only if the count is still 0. Why the call returned does not matter,
        // because the loop tries to take a count again either way.
        syscall(SYS_futex, reinterpret_cast<int*>(&count_), FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
        sleepers_.fetch_sub(1, std::memory_order_relaxed);
    }
}

bool WakeSemaphore::AcquireUntil(std::int64_t monotonicDeadlineNs) noexcept {
    // Splits the nanoseconds for the kernel: 2500000000 becomes 2 s and 500000000 ns.
    const timespec deadline{static_cast<time_t>(monotonicDeadlineNs / 1000000000),
                            static_cast<long>(monotonicDeadlineNs % 1000000000)};
    for (;;) {
        if (TryAcquire()) {
            return true;
        }
        sleepers_.fetch_add(1, std::memory_order_seq_cst);
        // The bitset form takes an absolute monotonic deadline, so spurious returns do
        // not stretch the wait.
        const long r = syscall(SYS_futex, reinterpret_cast<int*>(&count_), FUTEX_WAIT_BITSET_PRIVATE, 0, &deadline,
                               nullptr, FUTEX_BITSET_MATCH_ANY);
        // errno has a meaning only when the call failed, so it is saved right here, before other
        // work can change it.
        const int error = r == 0 ? 0 : errno;
        sleepers_.fetch_sub(1, std::memory_order_relaxed);
        if (error == ETIMEDOUT) {
            // One last try, because a Release may have raised the count just as the wait ran out.
            return TryAcquire();
        }
    }
}

void WakeSemaphore::Release(int n) noexcept {
    if (n <= 0) {
        return;
    }
    // The count goes up before the sleepers are read, the mirror image of the waiting side. With
    // both sequentially consistent, either this call sees the sleeper and wakes it, or the
    // sleeper's futex call finds a count above 0 and returns.
    count_.fetch_add(n, std::memory_order_seq_cst);
    if (sleepers_.load(std::memory_order_seq_cst) > 0) {
        syscall(SYS_futex, reinterpret_cast<int*>(&count_), FUTEX_WAKE_PRIVATE, n, nullptr, nullptr, 0);
    }
}

void PauseProcessor() noexcept {
#if TONEWELL_HAS_MXCSR
    _mm_pause();
#endif
}

void YieldTimeSlice() noexcept {
    // Under SCHED_FIFO this only lets other threads of the same priority run; lower ones keep
    // waiting.
    sched_yield();
}

} // namespace tonewell::platform
