#pragma once
// Graph node that runs one neural amp model file as an amplifier (and, through the FX
// subclass, as a pedal). Around the model: smoothed input and output gains, level
// calibration against the audio interface, a four-band tone stack, a 5 Hz DC high-pass,
// a dry/wet mix with a latency-matched dry path, oversampling, and a second model
// instance for the right channel of stereo input, built off the audio thread and faded in.
//
// Threads: Process/ProcessMono run on the audio thread (the right channel of a parallel
// block on a real-time pool worker), Reset on it too; they never allocate, lock or throw.
// A reset puts back the states the models (and their resamplers) kept when they were
// prepared and brought to rest, and sets the filters at rest on the level they gave.
// Everything else runs while the audio thread is not inside the node (loading tasks, or
// under the controller mutex) and may allocate.

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "effects/neural/NamOversamplingProcessor.h"
#include "effects/neural/amp/NamEffectBlocks.h"
#include "effects/neural/amp/NamToneDesign.h"
#include "engine/dsp/ChunkGlide.h"
#include "engine/DeferredRebuild.h"
#include "engine/EffectProcessor.h"
#include "engine/workers/RealtimeWorkerPool.h"
#include "nam/DSP.h"

namespace tonewell {

class OptimizedNAMAmpEffect : public EffectProcessor {
public:
    // Builds the right-channel model of a running node away from the audio thread.
    class RightModelBuild : public DeferredRebuild {
    public:
        ~RightModelBuild() override = default;
        // Loads a second instance of the model and prepares its oversampler. No lock.
        void Run() override;

        std::uint64_t modelGeneration = 0;
        std::filesystem::path modelPath;
        double slimmableSize = 1.0;
        double hostRate = 48000.0;
        double modelRate = 48000.0;
        int maxBlock = 512;
        int oversamplingFactor = 1;
        int antiAliasMode = 0;
        std::unique_ptr<nam::DSP> model;
        NamOversamplingProcessor oversampler;
        // The level the model gave for silence when it came to rest.
        double rest = 0.0;
        // Text of the failure when Run could not build the model; empty on success.
        std::string error;
    };

    OptimizedNAMAmpEffect() = default;
    ~OptimizedNAMAmpEffect() override;

    void Prepare(double sampleRate, int maxBlockSize) override;
    // Clears gains, delays and buffers, returns both models to the state their preparation
    // left (their copies at rest put back) and sets the filters at rest on the level the
    // models gave then; allocation-free, so also on the audio thread. A model keeping no
    // fitting copy, or given another slimmable size since it came to rest, is reset by the
    // next rebuild pass (or ResetModels) instead.
    void Reset() override;
    // Resets both models through their oversampling processors now and brings them to
    // rest again, the filters on their level. Off the audio thread only, while it is
    // outside the node (allocates, runs the models).
    void ResetModels();
    bool IsModelResetRequested() const noexcept { return modelResetRequested; }
    void Process(const float* const* inputs, float* const* outputs, int numSamples) override;
    bool SupportsMonoProcessing() const override { return true; }
    bool CanWidenToStereo() const override { return false; }
    bool SupportsDualMono() const override { return true; }
    void SetStereoInput(bool stereo) override;
    void ProcessMono(const float* input, float* output, int numSamples) override;
    void SetParameter(const std::string& id, double value) override;
    void SetConfig(const std::string& key, const std::string& value) override;
    std::string ConfigRefusal() const override { return configRefusal; }
    std::string PrepareNotice() const override { return prepareNotice; }
    double GetParameter(const std::string& id) const override;
    std::unique_ptr<DeferredRebuild> CreateDeferredRebuild() override;
    void CommitDeferredRebuild(DeferredRebuild* job) override;
    bool LoadResource(const std::filesystem::path& file) override { return LoadModel(file); }
    bool LoadResources(const std::vector<NodeResource>& resources,
                       const std::vector<std::filesystem::path>& files) override;
    bool IsReady() const override { return leftModel != nullptr; }
    std::filesystem::path GetResourcePath() const override { return modelPath; }
    int GetLatencySamples() const override;
    // The longer of the model's reach (its prewarm length at the host rate, 60 ms to 250 ms)
    // and the settle time kModelSettleSeconds; 0 without a model.
    int GetWarmUpSamples() const override;
    std::string GetTypeId() const override { return "amp_nam_optimized"; }
    std::string GetGroup() const override { return "amp"; }

    // Loads the model for both channels (the right one only with stereo input). Loading
    // thread; allocates. On failure the previous model stays and GetLastError tells why.
    bool LoadModel(const std::filesystem::path& path);

    // Last load or right-model failure text; empty when the last attempt succeeded.
    const std::string& GetLastError() const noexcept { return lastError; }
    // True once a block was silenced because the model or its resampler failed.
    bool HadProcessFailure() const noexcept { return processFailure; }
    // True while a model keeps the slimmable size waiting for its next chance.
    bool IsSlimmableSizeWaiting() const noexcept { return slimmableSizeWaiting; }

    // Inspection for tests and diagnostics.
    double GetCalibrationInputGain() const noexcept { return calibrationInputGain; }
    double GetCalibrationOutputGain() const noexcept { return calibrationOutputGain; }
    double GetTargetRate() const noexcept { return targetRate; }
    int GetOversampling() const noexcept { return oversampling; }
    int GetAntiAliasPhase() const noexcept { return antiAliasPhase; }
    double GetSlimmableSize() const noexcept { return slimmableSize; }
    bool HasRightModel() const noexcept { return rightModel != nullptr; }
    bool IsRightModelPending() const noexcept { return rightModelPending; }
    int GetRightFadeHold() const noexcept { return rightFadeHold; }
    int GetRightFadeLength() const noexcept { return rightFadeLength; }
    float GetLoadEstimate() const noexcept { return loadEstimate; }
    bool IsToneFlat() const noexcept;

    // Pool job function: index 0 runs the timed left model, any other the right one.
    static void RunModelJob(void* context, int jobIndex) noexcept;

protected:
    void FitOversamplingToModels();
    // Throws when either channel's model cannot take `factor` at model rate `rate`.
    void CheckModels(double rate, int factor) const;
    void UpdateOversamplingRate();
    void ResetModelsIfNeeded();
    // Runs each model over silence until its output holds still (the state a reset puts
    // back) and sets the tone bands (when not flat) and the DC high-pass of its channel at
    // rest on the level it gives. Off the audio thread, after the models were prepared.
    void SettleFiltersOnModelRest();
    // Runs silence through the model in blocks of n (buffers of n) until its output holds
    // still, for at most kRestProbeSeconds, keeps that as the state a reset puts back and
    // returns the level. failed turns true when a block failed. Off the audio thread.
    static double RunToRest(nam::DSP& model, NamOversamplingProcessor& processor, double* in, double* out, int n,
                            double hostRate, bool& failed);
    // Sets the tone bands (when not flat) and the DC high-pass at rest on modelRest, as
    // designed now. Arithmetic only; the audio thread's reset uses it too.
    void SettleFilters() noexcept;
    // Arithmetic only; also called from the audio thread when the level settings change.
    void UpdateCalibrationGains() noexcept;
    void UpdateToneFilters();
    void SetupOutputFilter(double frequencyHz, double q);
    void ApplySlimmableSize();
    // Takes a slimmable size a model kept waiting; the rebuild pass, audio thread outside.
    void ApplyWaitingSlimmableSize();
    // A prepared node with a slimmable model given another size: what its models rest on
    // must be read again before a reset can settle on it.
    void MarkRestStaleIfSlimmable() noexcept;

private:
    using Biquad = NamBiquad;
    // How long a new model plays unheard before it is faded in: a right model committed to
    // a running node; and how much of the recent input a new node hears before a switch
    // commits it (its warm run, on the message thread: the switch is not delayed by it).
    static constexpr double kModelSettleSeconds = 0.17;
    // Silence runs through a re-prepared model in blocks of this many samples, for at most
    // kRestProbeSeconds, to read the level it rests on.
    static constexpr int kRestProbeSamples = 64;
    static constexpr double kRestProbeSeconds = 0.25;
    struct ModelJobContext {
        OptimizedNAMAmpEffect* effect;
        int m;
    };

    void ProcessStereo(const float* const* inputs, float* const* outputs, int numSamples) noexcept;
    void ProcessMonoBlock(const float* input, float* output, int numSamples) noexcept;
    void RunLeftModelJob(int m) noexcept;
    void RunRightModelJob(int m) noexcept;
    void RunModelMono(int m) noexcept;
    void RunChannelModel(nam::DSP& model, NamOversamplingProcessor& processor, double* in, double* out,
                         int m) noexcept;
    void ClearOutputIfNonFinite(float* const* outputs, int channelCount, int m) noexcept;
    // Tone stack, DC high-pass, output gain and mix for `channels` channels of m samples,
    // the tone stack's gains gliding chunk by chunk alike on both.
    void FinishChannels(int channels, const double* const* modelOut, float* const* dry, float* const* output,
                        int m) noexcept;
    void FinishChannel(int channel, const double* modelOut, const float* dry, float* output, int offset, int m,
                       bool flat) noexcept;
    // One chunk's step of the tone stack's gains; redesigns the bands that moved.
    void StepToneGlides() noexcept;
    void RecomputeTargetGains() noexcept;
    // Clears every signal state the audio thread owns after a non-finite block.
    void ResetRealtime() noexcept;
    // Both models back to their prepared state; false when one keeps no fitting copy.
    bool RestoreModels() noexcept;
    // False when the model keeps the size waiting.
    static bool ApplySlimmable(nam::DSP* model, double size);

    std::unique_ptr<nam::DSP> leftModel;
    std::unique_ptr<nam::DSP> rightModel;
    bool stereoInput = true;
    bool rightModelPending = false;
    int rightFadeHold = 0;
    int rightFadeLength = 1;
    int rightFadePosition = -1;
    std::uint64_t modelGeneration = 0;
    std::filesystem::path modelPath;
    double modelRate = 44100.0;
    double targetRate = 44100.0;
    int modelMaxBlock = 512;
    bool prepared = false;
    bool resetPending = false;
    double lastTargetRate = 0.0;
    int lastModelMaxBlock = 0;
    double lastHostRate = 0.0;
    int lastMaxBlock = 0;
    int lastFactor = 0;
    int lastMode = -1;
    std::vector<double> leftIn, rightIn, leftOut, rightOut;
    std::vector<float> leftDry, rightDry;
    NamOversamplingProcessor leftOversampler, rightOversampler;
    SampleDelayLine leftDryDelay, rightDryDelay;
    int oversampling = 0;
    int antiAliasPhase = 0;
    double slimmableSize = 1.0;
    double inputGain = 1.0, outputGain = 1.0;
    double calibrationInputGain = 1.0, calibrationOutputGain = 1.0;
    double targetInputGain = 1.0, targetOutputGain = 1.0;
    LinearGainRamp inputRamp, outputRamp;
    std::vector<float> inputGainBuffer, outputGainBuffer;
    int rampLength = 480;
    double mix = 1.0;
    LinearGainRamp mixRamp;
    std::vector<float> mixBuffer;
    bool useCalibration = true;
    std::optional<double> modelInputLevelDbu, modelOutputLevelDbu;
    std::optional<double> calibrationLevelDbu;
    bool calibrationLevelEnabled = true;
    std::uint64_t calibrationGeneration = 0;
    double bassDb = 0.0, midDb = 0.0, trebleDb = 0.0, presenceDb = 0.0;
    // The gains the bands play (dB), gliding to the four above over 20 ms.
    std::array<ChunkGlide, 4> toneGlides{};
    // Bass, mid, treble, presence; each left then right.
    std::array<Biquad, 8> toneFilters{};
    std::array<Biquad, 2> outputHighPass{};
    // What each channel's model gives for silence, read at its last preparation.
    std::array<double, 2> modelRest{};
    // A slimmable size was taken since modelRest and the kept copies were read: they belong
    // to another submodel until the rebuild pass (ResetModels) reads them again.
    bool modelRestStale = false;
    RealtimeWorkerPool::UserToken workerPoolUser;
    bool workerPoolRegistered = false;
    float loadEstimate = 0.0f;
    std::string lastError;
    // Why the last SetConfig was refused; empty when it was taken.
    std::string configRefusal;
    // What the last Prepare played instead of the factor it was given; empty when none.
    std::string prepareNotice;
    // The right-model path that failed last; not retried until a new request.
    bool rightModelFailed = false;
    bool processFailure = false;
    bool modelResetRequested = false;
    // A model keeps the slimmable size waiting; the rebuild pass tries it again.
    bool slimmableSizeWaiting = false;
};

// The same node offered as a pedal-type effect; only the type id differs.
class OptimizedNAMFXEffect : public OptimizedNAMAmpEffect {
public:
    std::string GetTypeId() const override { return "fx_nam"; }
};

} // namespace tonewell
