#pragma once

// Operating-system calls behind the real-time worker pool and the thread set-up steps.
// This is the Linux form; a Windows build supplies the same functions over MMCSS,
// SetThreadPriority, GetCurrentProcessorNumberEx and CPU sets.
//
// Every function acts on the calling thread unless it says otherwise. None of them
// allocates except ReadCpuTopology. All are safe to call from any thread.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tonewell::platform {

// MXCSR bits for flush-to-zero (0x8000) and denormals-are-zero (0x0040).
inline constexpr std::uint32_t kFlushToZeroAndDenormalsAreZero = 0x8040u;

// The calling thread's SSE control and status word (MXCSR); 0 off x86.
std::uint32_t ReadFloatControlWord() noexcept;

// Replaces the calling thread's MXCSR; does nothing off x86.
void WriteFloatControlWord(std::uint32_t word) noexcept;

// Puts the calling thread into the real-time class that stands in for the "Pro Audio"
// multimedia class (SCHED_FIFO). Returns false when the system refuses (EPERM in most
// containers and for unprivileged users); the thread is then left as it was.
bool TryJoinProAudioClass() noexcept;

// Raises the calling thread as far as a time-critical priority allows without the
// real-time class (lowest nice value permitted). Returns false when refused.
bool TrySetTimeCriticalPriority() noexcept;

// Lowers the calling thread below normal priority (ordinary scheduling, nice at least
// kBelowNormalNice). Returns false when the system refused.
bool SetBelowNormalPriority() noexcept;
inline constexpr int kBelowNormalNice = 5;

// Index of the processor the calling thread runs on now (group × 64 + number within
// the group on systems with processor groups); -1 when unknown.
int CurrentProcessorIndex() noexcept;

// Logical processors of the machine, at least 1. A test may override the answer.
int HardwareThreadCount() noexcept;

// Makes HardwareThreadCount answer `count` (values above 0), or the real count again
// (0 or less). For tests of single-processor behaviour.
void OverrideHardwareThreadCount(int count) noexcept;

// One logical processor as the system lists it.
struct CpuTopologyEntry {
    int processor = 0; // system processor index
    int package = 0;   // physical package (socket), or processor group
    int core = 0;      // core index within the package
};

// Reads the processor topology from sysfs (`root`/cpuN/topology/{core_id,
// physical_package_id}), ordered by processor index. Processors without readable
// topology are left out; an unreadable root gives an empty list. Allocates.
std::vector<CpuTopologyEntry> ReadCpuTopology(const std::string& root = "/sys/devices/system/cpu");

// Restricts the calling thread to exactly the listed processors. Returns false when
// the list is empty, holds no usable index, or the system refuses.
bool SetCurrentThreadProcessors(const std::uint32_t* processors, std::size_t count) noexcept;

// Moves the calling thread off `processor` when it runs there and may run elsewhere: its
// allowed set is narrowed to leave that processor out, which migrates it at once, then
// restored, so later placement is free again. Two system calls, no allocation. Returns
// true when the thread now runs on another processor; false when it was not on
// `processor`, may run nowhere else, or the system refused.
bool MoveCurrentThreadOffProcessor(int processor) noexcept;

// Counting semaphore for sleeping real-time workers. Release(n) wakes at most n
// sleepers (libstdc++ 12's std::counting_semaphore wakes every waiter on each release,
// which turns each batch into a thundering herd). No allocation, no lock; Release
// makes a system call only when a thread sleeps. Maximum count 2^31 - 1.
class WakeSemaphore {
public:
    explicit constexpr WakeSemaphore(int initial = 0) noexcept : count_(initial) {}
    WakeSemaphore(const WakeSemaphore&) = delete;
    WakeSemaphore& operator=(const WakeSemaphore&) = delete;

    // Takes one count, sleeping without time limit while there is none.
    void Acquire() noexcept;
    // Takes one count when there is one; never sleeps.
    bool TryAcquire() noexcept;
    // Takes one count, sleeping at most until `monotonicDeadlineNs` (CLOCK_MONOTONIC);
    // false when the deadline passed without a count.
    bool AcquireUntil(std::int64_t monotonicDeadlineNs) noexcept;
    // Adds n counts (n > 0) and wakes up to n sleepers.
    void Release(int n) noexcept;

private:
    std::atomic<int> count_;
    std::atomic<int> sleepers_{0};
};

// One processor pause instruction (spin-wait hint).
void PauseProcessor() noexcept;

// Gives up the rest of the calling thread's time slice.
void YieldTimeSlice() noexcept;

} // namespace tonewell::platform
