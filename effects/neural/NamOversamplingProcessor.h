#pragma once

// Runs one neural model for one channel at a rate of its own choosing: the model rate
// times a whole multiple near the requested oversampling factor. When that target
// rate differs from the host rate the model runs inside a ResamplingContainer.
//
// Threading: Prepare and ResetModel run on a preparing thread (they allocate and may
// throw std::runtime_error from the container). Process and RestorePreparedState run on
// the thread that runs the model; they never allocate, lock or throw: a failing block is
// silenced and ProcessFailed() turns true. Prepare/ResetModel and Process must not overlap.

#include "effects/neural/ResamplingContainer.h"
#include "nam/DSP.h"

#include <memory>

namespace tonewell {

// Oversampling factor from the "oversampling" setting: 1 << clamp(round(r), 0, 5),
// rounding ties to even.
int NamOversamplingFactor(double setting) noexcept;
// Anti-alias mode from the "antiAliasPhase" setting: clamp(round(r), 0, 2), ties to even.
int NamAntiAliasPhaseMode(double setting) noexcept;

class NamOversamplingProcessor {
public:
    NamOversamplingProcessor() = default;
    NamOversamplingProcessor(NamOversamplingProcessor&&) noexcept = default;
    NamOversamplingProcessor& operator=(NamOversamplingProcessor&&) noexcept = default;

    // Rates in Hz; maxBlockSize in host frames (values below 1 count as 1); factor is
    // clamped to [1, 32]; antiAliasMode is a ResamplingContainer::FilterMode value.
    // Throws std::runtime_error "Oversampling <f>x needs <n> MiB of model buffers, more
    // than the 1024 MiB a model may take" when the model's reset_bytes for that factor and
    // block pass nam::kMaxModelResetBytes; model and processor are then left untouched.
    void Prepare(nam::DSP& model, double hostRate, double modelRate, int maxBlockSize, int oversamplingFactor,
                 int antiAliasMode);
    // The same refusal as Prepare, without preparing anything: lets a node check all its
    // models before it changes any of them.
    static void CheckModelBuffers(const nam::DSP& model, double hostRate, double modelRate, int maxBlockSize,
                                  int oversamplingFactor);
    // One mono host block. Does nothing for numFrames < 1; silence before Prepare.
    void Process(nam::DSP& model, double* input, double* output, int numFrames) noexcept;
    // Returns model and container to a clean start with the prepared values.
    void ResetModel(nam::DSP& model);
    // The state the last Prepare or ResetModel left, without sizing or prewarming again:
    // the container's signal state cleared and the model's pre-warmed copy put back, or
    // both as KeepState found them when it ran since. False, with nothing changed, when
    // not prepared or the model keeps no fitting copy (ResetModel then does it off this
    // thread).
    bool RestorePreparedState(nam::DSP& model) noexcept;
    // Makes the model's and the container's state as they are now the one
    // RestorePreparedState puts back (an owner that ran silence through them after the
    // preparation). Preparing thread; allocates. The next Prepare or ResetModel drops it.
    void KeepState(nam::DSP& model);

    int GetLatencySamples() const noexcept { return latencySamples_; }
    bool HasResampler() const noexcept { return resampler_ != nullptr; }
    const ResamplingContainer* GetResampler() const noexcept { return resampler_.get(); }
    double GetTargetRate() const noexcept { return targetRate_; }
    int GetDilationMultiplier() const noexcept { return dilationMultiplier_; }
    int GetModelMaxBlockSize() const noexcept { return modelMaxBlockSize_; }
    bool IsPrepared() const noexcept { return prepared_; }
    // True once a block failed inside the container or model (that block was silenced).
    bool ProcessFailed() const noexcept { return processFailed_; }
    void ClearProcessFailure() noexcept { processFailed_ = false; }

private:
    void PrimeResampler();
    int MeasureRoundTripLatency();

    std::unique_ptr<ResamplingContainer> resampler_;
    double hostRate_ = 48000.0;
    double modelRate_ = 48000.0;
    double targetRate_ = 48000.0;
    int maxBlockSize_ = 512;
    int modelMaxBlockSize_ = 512;
    int dilationMultiplier_ = 1;
    int latencySamples_ = 0;
    int antiAliasMode_ = 0;
    bool resampling_ = false;
    bool prepared_ = false;
    bool processFailed_ = false;
};

} // namespace tonewell
