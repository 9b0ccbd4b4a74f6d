/*
 * Offers a pair of convolution jobs to the shared worker pool or runs them one after the other in
 * the caller, with the same job function on both routes. The eligibility tests come before the
 * attempt to claim workers, and a refusal falls through to the in-line calls.
 */
#include "effects/amp/cab/ConvolutionPair.h"

#include "engine/dsp/ScopedFlushDenormals.h"
#include "engine/workers/SharedRealtimeWorkerPool.h"

namespace tonewell {
namespace {

void RunConvolutionJob(void* context, int index) noexcept {
    const ConvolutionJobRecord& job = static_cast<ConvolutionPair*>(context)->jobs[index & 1];
    if (job.convolver == nullptr) return;
    ScopedFlushDenormals flush;
    job.convolver->Process(job.input, job.output, job.count);
}

} // namespace

bool ConvolutionPairMayUsePool(int n, int workerCount, bool threadRunsInline, bool onPoolWorker) noexcept {
    return n >= kConvolutionPairPoolMinimum && workerCount >= 1 && !threadRunsInline && !onPoolWorker;
}

bool RunConvolutionPair(ConvolutionPair& pair) noexcept {
    // The count comes from a job that has a convolver, since an idle record may keep 0.
    const int n = pair.jobs[0].convolver != nullptr ? pair.jobs[0].count : pair.jobs[1].count;
    SharedRealtimeWorkerPool& shared = RealtimeWorkerPool::Instance();
    const bool bothRun = pair.jobs[0].convolver != nullptr && pair.jobs[1].convolver != nullptr;
    if (bothRun && ConvolutionPairMayUsePool(n, shared.pool.WorkerCount(), RealtimeWorkerPool::threadRunsJobsInline,
                                             shared.pool.IsWorkerThread()) &&
        shared.TryReleaseWorkers(&RunConvolutionJob, &pair, 2)) {
        return true;
    }
    RunConvolutionJob(&pair, 0);
    RunConvolutionJob(&pair, 1);
    return false;
}

} // namespace tonewell
