#pragma once

#include <pthread.h>
#include <sched.h>

#include "engine/workers/ThreadSetup.h"

namespace tonewell::bench {

// The audio thread runs at real-time priority in a host, above the machine's other work;
// the benchmark's thread takes that class for one run so that other processes' load does
// not stretch the serial part and the join. Restored when the run ends.
class RealtimeCallerScope {
public:
    RealtimeCallerScope() {
        pthread_getschedparam(pthread_self(), &policy_, &param_);
        (void)::tonewell::PromoteCurrentThreadToProAudio();
    }
    ~RealtimeCallerScope() { pthread_setschedparam(pthread_self(), policy_, &param_); }
    RealtimeCallerScope(const RealtimeCallerScope&) = delete;
    RealtimeCallerScope& operator=(const RealtimeCallerScope&) = delete;

private:
    int policy_ = SCHED_OTHER;
    sched_param param_{};
};

} // namespace tonewell::bench
