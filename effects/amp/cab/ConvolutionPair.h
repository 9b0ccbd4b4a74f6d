#pragma once

// Two convolutions of one block that belong together (the left and right channel of a
// response, or the two cross paths of a true-stereo reverb), run at the same time on
// the calling thread and the process-wide worker pool when that pays and the pool is
// free, else one after the other on the calling thread. Both ways give the same
// samples: each job touches only its own convolver and output buffer.
//
// Audio thread or a real-time worker; no allocation, no lock, never waits for the pool
// (a pool that another effect holds means the pair runs in line).

#include "engine/dsp/PartitionedConvolver.h"

namespace tonewell {

// Blocks shorter than this never go to the pool: handing over costs more than it saves.
inline constexpr int kConvolutionPairPoolMinimum = 96;

struct ConvolutionJobRecord {
    PartitionedConvolver* convolver = nullptr; // null: this job does nothing
    const float* input = nullptr;
    float* output = nullptr;
    int count = 0;
};

struct ConvolutionPair {
    ConvolutionJobRecord jobs[2];
};

// Whether a pair of n samples may be offered to a pool: long enough, a worker to take
// it, and neither a serial-only thread nor one of the pool's own workers.
bool ConvolutionPairMayUsePool(int n, int workerCount, bool threadRunsInline, bool onPoolWorker) noexcept;

// Runs both jobs; true when the shared pool took part. Flush-to-zero is set for the
// convolutions on whichever thread runs them.
bool RunConvolutionPair(ConvolutionPair& pair) noexcept;

} // namespace tonewell
