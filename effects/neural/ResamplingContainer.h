#pragma once

// Runs a mono model at its own rate (the encapsulated rate) inside a host that
// delivers and expects blocks at the host rate. Three roads, chosen at every Reset:
//   - minimum-phase half-band cascade (power-of-two ratio, kMinimumPhase): polyphase
//     allpass IIR half-band stages, optional host-rate Butterworth low-passes;
//   - linear-phase half-band cascade (power-of-two ratio, other modes): FIR stages;
//   - interpolating road (any other ratio): Lanczos resamplers, optional model-rate
//     anti-alias filter, or whole-factor decimation for integer ratios.
//
// Threading: construction, Reset and ClearState run on a preparing thread and may
// allocate. ProcessBlock and the stage kernels run on one processing thread at a time;
// with buffers sized by Reset they never allocate, lock or do I/O. Reset designs every
// filter and state up front, so even the first block after a Reset allocates nothing.
// Reset and ProcessBlock raise std::runtime_error for broken invariants; the owner
// (NamOversamplingProcessor) keeps them from leaving its audio-thread entry.

#include "effects/neural/AntiAliasFilterDesign.h"
#include "effects/neural/FilterStageKernels.h"
#include "effects/neural/InterpolatingResampler.h"

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace tonewell {

class ResamplingContainer {
public:
    enum FilterMode : int { kMinimumPhase = 0, kLinearPhase = 1, kLinearPhaseSteep = 2 };
    enum class Road { kNone, kMinimumPhaseCascade, kLinearPhaseCascade, kInterpolating };

    // Non-owning callable (modelInput, modelOutput, frames) that runs the model at the
    // encapsulated rate. Holds a pointer to the caller's callable: no allocation; the
    // callable must outlive the ProcessBlock call it is passed to.
    class ProcessFunction {
    public:
        template <typename F,
                  typename = std::enable_if_t<!std::is_same_v<std::remove_cvref_t<F>, ProcessFunction>>>
        ProcessFunction(F&& f) noexcept  // NOLINT: implicit by design, like a function reference
            : object_(const_cast<void*>(static_cast<const void*>(&f))),
              call_([](void* o, double** in, double** out, int frames) {
                  (*static_cast<std::remove_reference_t<F>*>(o))(in, out, frames);
              }) {}
        void operator()(double** in, double** out, int frames) const { call_(object_, in, out, frames); }

    private:
        void* object_;
        void (*call_)(void*, double**, double**, int);
    };

    // encapsulatedRate: rate the model runs at (Hz); modelRate: the model's native rate
    // (Hz; 0 or less means encapsulatedRate). mode: a FilterMode value.
    ResamplingContainer(double encapsulatedRate, int mode, double modelRate);
    ~ResamplingContainer();
    ResamplingContainer(const ResamplingContainer&) = delete;
    ResamplingContainer& operator=(const ResamplingContainer&) = delete;

    // Takes effect at the next Reset (the stages are rebuilt when it differs).
    void SetMode(int mode) noexcept { mode_ = mode; }
    int GetMode() const noexcept { return mode_; }

    // Preparing thread; allocates. With the same rate, block size and mode as before it
    // only returns the signal state to the clean start the first Reset left (cleared and
    // primed again, clocks restarted). Throws std::runtime_error (fixed texts) on failure.
    void Reset(double hostRate, int blockSize);
    // Zeroes all signal state; designs, sizes and latency stay. Does not allocate.
    void ClearState() noexcept;
    // Keeps a copy of the signal state as it is now, for RestoreKeptState. Preparing
    // thread; allocates. The next Reset drops it.
    void KeepState();
    // Puts the kept copy back; false, with nothing changed, when none is kept. Does not
    // allocate.
    bool RestoreKeptState() noexcept;

    // One host block of channel 0 (numFrames host samples in and out). Processing thread.
    // Blocks longer than the Reset block size are run in pieces of that size.
    void ProcessBlock(double** input, double** output, int numFrames, ProcessFunction process);

    // Model output the down path consumes, after the model-rate anti-alias filter when
    // one applies (interpolating road). Processing thread.
    double** GetOutputBuffers(int frames) noexcept;

    // Reported round-trip latency in host samples.
    int GetLatency() const noexcept { return latency_; }

    // Cutoff rules (cycles per sample; see the .cpp for the rates they refer to).
    double AntiAliasCutoff(double fraction) const noexcept;
    double DefaultAntiAliasCutoff() const noexcept { return AntiAliasCutoff(0.75); }
    double OutputIirCutoff() const noexcept;

    // Read accessors (tests, diagnostics).
    Road GetRoad() const noexcept;
    int NumHalfBandStages() const noexcept { return numHalfBandStages_; }
    int IntegerFactor() const noexcept { return integerFactor_; }
    bool IntegerRatio() const noexcept { return integerRatio_; }
    bool FilterNeeded() const noexcept { return filterNeeded_; }
    int MaxEncapsulatedBlock() const noexcept { return maxEncapsulatedBlock_; }
    bool HasUpResampler() const noexcept { return upResampler_ != nullptr; }
    bool HasDownResampler() const noexcept { return downResampler_ != nullptr; }
    const std::vector<std::vector<float>>& UpTaps() const noexcept { return upTaps_; }
    const std::vector<std::vector<float>>& DownTaps() const noexcept { return downTaps_; }
    std::size_t UpHistorySize() const noexcept { return upHistory_.size(); }
    std::size_t DownHistorySize() const noexcept { return downHistory_.size(); }
    const std::vector<BiquadSection>& InputIir() const noexcept { return inputIir_; }
    const std::vector<BiquadSection>& OutputIir() const noexcept { return outputIir_; }
    const std::vector<BiquadSection>& DownIir() const noexcept { return downIir_; }
    const std::vector<BiquadSection>& AntiAliasIir() const noexcept { return antiAliasIir_; }
    const std::vector<double>& AntiAliasFir() const noexcept { return antiAliasFir_; }
    std::size_t UpAllpassStateCount(int path) const noexcept { return upAllpassStates_[path].size(); }
    std::size_t DownAllpassStateCount(int path) const noexcept { return downAllpassStates_[path].size(); }
    bool ProfileEnabled() const noexcept { return profileEnabled_; }
    bool CleanFusedFallback() const noexcept { return cleanFusedFallback_; }
    int DownIirOrderOverride() const noexcept { return downIirOrderOverride_; }
    int OutputIirOrderOverride() const noexcept { return outputIirOrderOverride_; }
    double OutputIirCutoffBias() const noexcept { return outputIirCutoffBias_; }
    const std::string& ProfileDirectory() const noexcept { return profileDirectory_; }
    int DecimationPhase() const noexcept { return decimationPhase_; }
    std::uint64_t OutputCount() const noexcept { return outputCount_; }

    // Stage kernels (processing thread). Channel 0 of each array is used. Half-band
    // members are instantiated for float and double input and output.
    template <typename In, typename Out>
    int FirHalfBandInterpolateStage(int stage, In** input, int count, Out** output, int capacity) noexcept;
    template <typename In, typename Out>
    int FirHalfBandDecimateStage(int stage, In** input, int count, Out** output, int capacity,
                                 bool lastStage) noexcept;
    template <typename In, typename Out>
    int AllpassHalfBandInterpolateStage(int stage, In** input, int count, Out** output, int capacity) noexcept;
    template <typename In, typename Out>
    int AllpassHalfBandDecimateStage(int stage, In** input, int count, Out** output, int capacity,
                                     bool lastStage) noexcept;
    int DecimateFusedIirStage(int stage, double** input, int count, double** output, int capacity,
                              bool lastStage) noexcept;
    // Whole-factor decimation at decimationPhase 0 (plain, or through decimation taps).
    int DecimateWholeFactor(double** input, int count, double** output, int capacity) noexcept;
    int DecimateFir(double** input, int count, double** output, int capacity) noexcept;
    int DecimateFirPolyphase(double** input, int count, double** output, int capacity) noexcept;
    double** FilterInput(double** input, int count) noexcept;
    void FilterModelOutputFir(int count) noexcept;
    void FilterModelOutputIir(double** input, double** output, int count, BiquadState* states) noexcept;
    // Preparing thread (allocate when the lists are short).
    void EnsureAllpassUpStates();
    void EnsureAllpassDownStates();
    // Installs whole-factor decimation taps (interpolating road, integer ratio); preparing thread.
    void SetDecimationTaps(std::vector<double> taps);
    AllpassState UpAllpassState(int path, std::size_t index) const { return upAllpassStates_[path][index]; }
    void SetOutputCount(std::uint64_t v) noexcept { outputCount_ = v; }
    void SetDecimationPhase(int v) noexcept { decimationPhase_ = v; }

private:
    struct SampleBlock {
        std::vector<double> data;
        double* channel[1] = {nullptr};
        void Resize(std::size_t n);
        double** Channels() noexcept { return channel; }
    };

    void ReadEnvironment();
    void ResetStages();
    void BuildHalfBandStages();
    void BuildCascadedFirTaps();
    void DesignInputIir();
    void DesignOutputIir();
    void DesignDownIir();
    void DesignBlackmanAntiAliasFir();
    void DesignChebyshevAntiAliasIir();
    int ButterworthOrder(int overrideOrder, int defaultOrder) const noexcept;
    void ComputeLatencyAndPrepopulate();

    void ProcessOneBlock(double** input, double** output, int numFrames, const ProcessFunction& process);
    void ProcessCascadedFir(double** input, double** output, int numFrames, const ProcessFunction& process);
    void ProcessMinimumPhaseIir(double** input, double** output, int numFrames, const ProcessFunction& process);
    void ProcessInterpolating(double** input, double** output, int numFrames, const ProcessFunction& process);
    void DecimateCascadedFir(double** input, int count, double** output, int capacity);
    void DecimateAllpassHalfBand(double** input, int count, double** output, int capacity);
    void FillStep(double* output, std::uint64_t produced, int numFrames) noexcept;

    // Environment configuration (re-read at every Reset).
    bool profileEnabled_ = false;
    bool cleanFusedFallback_ = false;
    int downIirOrderOverride_ = 0;
    int outputIirOrderOverride_ = 0;
    double outputIirCutoffBias_ = -1.0;
    std::string profileDirectory_;

    SampleBlock hostInput_;
    SampleBlock encapsulatedInput_;
    SampleBlock encapsulatedOutput_;
    SampleBlock filteredOutput_;

    std::vector<double> antiAliasFir_;
    std::vector<double> antiAliasFirHistory_;
    std::vector<double> antiAliasFirWork_;
    std::vector<BiquadSection> inputIir_;
    std::vector<BiquadState> inputIirState_;
    std::vector<BiquadSection> antiAliasIir_;
    std::vector<BiquadState> antiAliasIirState_;

    std::vector<std::vector<float>> upTaps_, downTaps_;
    std::vector<std::vector<std::int64_t>> upPhasePositions_[2];
    std::vector<std::vector<float>> upPhaseValues_[2];
    std::vector<std::vector<std::int64_t>> downSparsePositions_;
    std::vector<std::vector<float>> downSparseValues_;
    std::vector<std::vector<float>> upTapsReversed_, downTapsReversed_;
    std::vector<std::vector<float>> upWork_, downWork_;
    std::vector<std::int64_t> upHistoryOffset_, downHistoryOffset_;
    std::vector<float> upHistory_, downHistory_;
    std::vector<std::int32_t> downStagePhase_;
    std::vector<std::vector<float>> downStageOutput_, upStageOutput_;
    std::vector<std::vector<double>> stageScratch_;
    std::vector<std::vector<float>> stageScratchFloat_;
    std::vector<AllpassState> upAllpassStates_[2];
    std::vector<AllpassState> downAllpassStates_[2];
    std::vector<BiquadSection> downIir_;
    std::vector<BiquadState> downIirStageStates_;
    std::vector<std::int32_t> downIirStageParity_;
    std::vector<BiquadSection> outputIir_;
    std::vector<BiquadState> outputIirState_;
    std::vector<double> decimationTaps_;
    std::vector<double> decimationHistory_;
    std::vector<double> decimationWork_;

    int numHalfBandStages_ = 0;
    bool filterNeeded_ = false;
    int mode_ = kMinimumPhase;
    int appliedMode_ = 0;
    bool integerRatio_ = false;
    bool useHalfBandCascade_ = false;
    bool useMinimumPhaseCascade_ = false;
    int integerFactor_ = 1;
    int decimationPhase_ = 0;
    std::uint64_t outputCount_ = 0;
    double hostToEncapsulatedRatio_ = 0.0;
    double encapsulatedToHostRatio_ = 0.0;
    double hostRate_ = 0.0;
    int blockSize_ = 0;
    int maxEncapsulatedBlock_ = 0;
    int latency_ = 0;
    double encapsulatedRate_ = 0.0;
    double modelRate_ = 0.0;
    bool configured_ = false;
    bool builtCleanFused_ = false;
    std::unique_ptr<InterpolatingResampler> upResampler_;
    std::unique_ptr<InterpolatingResampler> downResampler_;
    struct KeptState;
    std::unique_ptr<KeptState> kept_;
};

} // namespace tonewell
