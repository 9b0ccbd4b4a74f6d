#pragma once

// One audio block through the controller as the controller's fuzzers play it: a quiet sine
// in, and any MIDI events queued as a host's audio thread queues them, all under the
// allocation guard. Aborts when the block touched the heap or played a sample that is not
// finite. The controller must be prepared for kFuzzBlock samples.

#include "controller/PluginController.h"
#include "tests/support/AllocationGuard.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <span>

namespace tonewell::test {

inline constexpr int kFuzzBlock = 64;

inline void PlayFuzzBlock(PluginController& controller, std::span<const MidiEvent> midi = {}) {
    float left[kFuzzBlock], right[kFuzzBlock];
    for (int i = 0; i < kFuzzBlock; ++i) left[i] = right[i] = 0.25f * std::sin(0.05f * static_cast<float>(i));
    const StereoBlock io{left, right};
    {
        AllocationGuard guard(AllocationGuard::Scope::ThisThread, AllocationGuard::Report::Silent);
        for (const MidiEvent& event : midi) controller.QueueIncomingMidi(event);
        controller.ProcessBlock(io, io, kFuzzBlock);
        guard.Disarm();
        if (guard.Allocations() + guard.Deallocations() != 0) {
            std::fprintf(stderr, "the audio block used the heap: %llu allocation(s), %llu release(s)\n",
                         static_cast<unsigned long long>(guard.Allocations()),
                         static_cast<unsigned long long>(guard.Deallocations()));
            std::abort();
        }
    }
    for (int i = 0; i < kFuzzBlock; ++i) {
        if (!std::isfinite(left[i]) || !std::isfinite(right[i])) {
            std::fprintf(stderr, "the engine played a sample that is not finite at %d\n", i);
            std::abort();
        }
    }
}

} // namespace tonewell::test
