#pragma once

// Conditioning of a cabinet impulse before it reaches the zero-latency convolvers:
// leading silence common to both slots is cut (their alignment is kept), the length is
// capped by the quality setting and by where 99.9 % of the energy has arrived, a cut
// end is faded over 64 samples, the rate is converted to the engine's and the level is
// normalised to unit energy at 48 kHz.
//
// Pure functions over their arguments: they run in Prepare and the loaders (message
// thread) and in the rebuild job (any non-audio thread). They allocate.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "engine/dsp/PartitionedConvolver.h"

namespace tonewell {

struct CabImpulseOptions {
    double sampleRate = 48000.0; // engine (target) rate, Hz
    std::int32_t maxBlockSize = 0; // prepared block size; 0 = not prepared
    std::int32_t quality = 1;    // 0 Economy, 1 Standard, 2 High, 3 Full
    bool normalize = true;
    bool trimLeadingSilence = false;
    double trimSeconds = 0.0;    // leading time to cut, common to both slots
};

// One slot's impulse as read from its file.
struct CabSlotImpulse {
    std::vector<float> left;
    std::vector<float> right; // empty for a mono file
    bool stereo = false;
    double rate = 48000.0;    // the file's rate, Hz
};

// A conditioned impulse as the convolvers hold it (right empty when played mono).
using ProcessedImpulse = std::pair<std::vector<float>, std::vector<float>>;

// First index where either channel reaches 1 % of the pair's peak (−40 dB); nothing for
// a silent or wholly non-finite impulse. Non-finite samples count as silence.
std::optional<std::uint64_t> FindImpulseOnset(const std::vector<float>& left, const std::vector<float>& right);

// Seconds both slots may lose at their start: the earlier of the two onsets (0 when the
// option is off or neither slot has one).
double CommonLeadingSilence(const CabImpulseOptions& options, const std::vector<float>& leftA,
                            const std::vector<float>& rightA, double rateA, const std::vector<float>& leftB,
                            const std::vector<float>& rightB, double rateB);

// Length cap of a quality at rate, in samples: 10, 43 and 170 ms for 0, 1 and 2; 0 (no
// cap) for "Full" and any other value.
std::uint64_t QualityLengthCap(std::int32_t quality, double rate);

// min(n, i + 256) for the first i where the running energy of both channels reaches
// (1 − fraction) of the total; n when the total is below 1e-10; n = the shorter length.
std::uint64_t EnergyTailLength(const std::vector<float>& left, const std::vector<float>& right, float fraction);

// Fades the last 64 samples to 0 (lists shorter than 65 samples stay as they are).
void FadeOutTail(std::vector<float>& samples);

// The mono road's capped copy: quality cap past the lead to cut (trimIr samples at the
// impulse's rate), shortened to the energy tail and faded; unchanged when not shorter.
std::vector<float> CapMonoImpulse(const std::vector<float>& impulse, double impulseRate, std::int32_t quality,
                                  double engineRate, std::uint64_t trimIr);

// Conditions one slot and loads it into its two convolvers (a mono slot into both).
// False for an empty impulse, an unprepared options record, a rate conversion that is
// refused, or a convolver that refuses the impulse; after a refusal both convolvers are
// empty. On success processedOut (when given) receives the conditioned impulse.
bool PrepareCabSlot(const CabImpulseOptions& options, const std::vector<float>& left, const std::vector<float>& right,
                    bool stereo, double impulseRate, PartitionedConvolver& convolverLeft,
                    PartitionedConvolver& convolverRight, ProcessedImpulse* processedOut);

// Replaces both convolvers by new empty ones (the old ones are freed here).
void ResetConvolverPair(PartitionedConvolver& left, PartitionedConvolver& right);

} // namespace tonewell
