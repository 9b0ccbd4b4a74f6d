#pragma once

// For an effect whose modulators run free (an LFO, a rotor, a wow oscillator): tells it
// when to take their phases from the host's transport, so that a bounce plays the same
// however long the host ran before it. While the transport rolls, a block that does not
// continue where the last one ended (the start, a locate, a loop, the first block the
// node plays, the first after Reset) hands the block's position over; every other block
// runs on. Stopped, the engine's clock (HostTransport::clockPosition) does the same where
// it is given; without either, nothing is handed over and the modulators run free. A
// phase taken at position p is the phase at position 0 plus rate × p, the phase a run
// from position 0 reaches, whatever the block sizes were.
//
// Plain record: no allocation, audio-thread safe.

#include <cmath>
#include <cstdint>

#include "engine/HostTransport.h"

namespace tonewell {

class TransportFollower {
public:
    // The transport of the next block (EffectProcessor::SetTransport).
    void Set(const HostTransport& transport) noexcept { transport_ = transport; }
    // The next block starts afresh: a rolling transport hands its position over again.
    void Forget() noexcept { following_ = false; }

    // At the start of a block of n samples: true, with the position of its first sample
    // in `position`, when the modulators take their phases from the transport now. A
    // second block without a new Set counts as the one after it.
    bool Begin(int n, std::int64_t& position) noexcept {
        const bool rolling = transport_.Rolling();
        if (!rolling && !transport_.hasClock) {
            following_ = false;
            return false;
        }
        // Stopped, the engine's clock stands in; it goes on from where the timeline
        // stopped, so a stop hands nothing over.
        const std::int64_t at = rolling ? transport_.samplePosition : transport_.clockPosition;
        const bool take = !following_ || at != expected_;
        following_ = true;
        expected_ = at + n;
        transport_ = transport_.Advanced(n);
        if (take) position = at;
        return take;
    }

    const HostTransport& Transport() const noexcept { return transport_; }

    // The phase (in cycles, [0, 1)) at `position` of a modulator at `cyclesPerSample`
    // that stood at `phaseAtZero` cycles at position 0.
    static double Cycles(double phaseAtZero, double cyclesPerSample, std::int64_t position) noexcept {
        const double cycles = phaseAtZero + cyclesPerSample * static_cast<double>(position);
        const double wrapped = cycles - std::floor(cycles);
        return wrapped >= 1.0 ? 0.0 : wrapped;
    }
    // Whole cycles a modulator that stood at `phaseAtZero` has completed by `position`
    // (a counter that steps once a cycle, as a slicer's pattern does), negative before 0.
    static std::int64_t WholeCycles(double phaseAtZero, double cyclesPerSample, std::int64_t position) noexcept {
        return static_cast<std::int64_t>(std::floor(phaseAtZero + cyclesPerSample * static_cast<double>(position)));
    }

private:
    HostTransport transport_;
    std::int64_t expected_ = 0;
    bool following_ = false;
};

} // namespace tonewell
