#pragma once
// Graph node that holds several neural amp models of one blend and moves between them:
// along one blend axis ("blend"), or by nearest slots in the space of named parameters.
// Newly audible slots run silently until settled, then crossfade in; at most four run.
//
// Each slot's output runs through a 5 Hz DC high-pass, as the amp's does: a capture's
// offset never reaches the speakers. A slot's models are brought to rest when prepared
// and the high-pass is set at rest on the level they give, so a fresh blend is silent
// for silence; a crossfade between captures resting on other levels moves no offset.
//
// Threads: Process/ProcessMono on the audio thread (the right channel of a parallel
// block on a real-time pool worker), Reset on it too; they never allocate, lock or throw.
// A reset puts back the states at rest the slot models kept when they were prepared.
// Loading, Prepare and settings run while the audio thread is outside the node; they
// allocate.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "effects/neural/NamOversamplingProcessor.h"
#include "effects/neural/amp/NamEffectBlocks.h"
#include "effects/neural/amp/NamToneDesign.h"
#include "engine/EffectProcessor.h"
#include "engine/dsp/BlendSelection.h"
#include "engine/workers/RealtimeWorkerPool.h"
#include "nam/DSP.h"

namespace tonewell {

// Slot pair and weights chosen by the blend position (first = low, second = high).
using BlendWeights = BlendSelection;

class MultiModelNAMAmpEffect : public EffectProcessor {
public:
    struct ModelSlot {
        std::filesystem::path path;
        std::string parameterId;
        double value = 0.0;
        std::map<std::string, double> parameters;
        std::unique_ptr<nam::DSP> leftModel, rightModel;
        std::vector<float> leftOut, rightOut;
        std::vector<double> leftIn, rightIn, leftModelOut, rightModelOut;
        NamOversamplingProcessor leftOversampler, rightOversampler;
        // The DC high-pass after each channel's model, and the level each model gave for
        // silence when it came to rest (what the high-pass is set at rest on).
        NamBiquad leftHighPass, rightHighPass;
        double leftRest = 0.0, rightRest = 0.0;
        SampleDelayLine leftAlign, rightAlign;
        std::optional<double> modelInputLevelDbu, modelOutputLevelDbu;
        float levelTrim = 1.0f;
        double desiredWeight = 0.0, targetWeight = 0.0, currentWeight = 0.0;
        bool active = false;
        int warmupRemaining = 0;
        int warmupLength = 0;
    };

    MultiModelNAMAmpEffect() = default;
    ~MultiModelNAMAmpEffect() override;

    void Prepare(double sampleRate, int maxBlockSize) override;
    // Zeroes delays and buffers, returns every slot's models to the state their
    // preparation left (their copies at rest put back) and sets the high-passes at rest on
    // the level they gave then; allocation-free, so also on the audio thread. A model
    // keeping no fitting copy, or given another slimmable size since it came to rest, is
    // reset by the next rebuild pass (or ResetModels) instead.
    void Reset() override;
    void Process(const float* const* inputs, float* const* outputs, int numSamples) override;
    bool SupportsMonoProcessing() const override { return true; }
    bool CanWidenToStereo() const override { return false; }
    bool SupportsDualMono() const override { return true; }
    void ProcessMono(const float* input, float* output, int numSamples) override;
    void SetParameter(const std::string& id, double value) override;
    void SetConfig(const std::string& key, const std::string& value) override;
    std::string ConfigRefusal() const override { return configRefusal; }
    std::string PrepareNotice() const override { return prepareNotice; }
    double GetParameter(const std::string& id) const override;
    std::unique_ptr<DeferredRebuild> CreateDeferredRebuild() override;
    bool LoadResource(const std::filesystem::path&) override { return true; }
    bool LoadResources(const std::vector<NodeResource>& resources,
                       const std::vector<std::filesystem::path>& files) override;
    bool IsReady() const override { return !slots.empty(); }
    int GetLatencySamples() const override { return latency; }
    // A fresh node plays its first slots at once: the longest slot warm-up covers them.
    int GetWarmUpSamples() const override;
    std::string GetTypeId() const override { return "amp_nam_blend"; }
    std::string GetGroup() const override { return "amp"; }

    // Resets every slot's models through their oversampling processors now and brings them
    // to rest again, the high-passes on their level. Off the audio thread only, while it is
    // outside the node (allocates, runs the models).
    void ResetModels();
    bool IsModelResetRequested() const noexcept { return modelResetRequested; }

    BlendWeights ComputeBlendWeights() const noexcept;
    bool IsSnapBlendMode() const noexcept;
    void UpdateCalibrationGains(const BlendWeights& w) noexcept;

    // Inspection for tests and diagnostics.
    const std::vector<ModelSlot>& Slots() const noexcept { return slots; }
    double GetCalibrationInputGain() const noexcept { return calibrationInputGain; }
    double GetCalibrationOutputGain() const noexcept { return calibrationOutputGain; }
    double GetWeightStep() const noexcept { return weightStep; }
    int ActiveSlotCount() const noexcept;
    const std::string& GetLastError() const noexcept { return lastError; }
    // True while a slot's model keeps the slimmable size waiting for its next chance.
    bool IsSlimmableSizeWaiting() const noexcept { return slimmableSizeWaiting; }

    static void RunModelJob(void* context, int jobIndex) noexcept;

private:
    struct JobContext {
        MultiModelNAMAmpEffect* effect;
        int m;
    };
    bool LoadSlotModel(ModelSlot& slot);
    void PrepareSlot(ModelSlot& slot);
    // Runs both of a prepared slot's models over silence until they hold still (the state a
    // reset puts back) and sets its high-passes at rest on the levels they give.
    void BringSlotToRest(ModelSlot& slot);
    // A prepared node with a slimmable model given another size: what its models rest on
    // must be read again before a reset can settle on it.
    void MarkRestStaleIfSlimmable() noexcept;
    void CheckSlotBuffers(int factor) const;
    void PrepareSlotResamplers();
    void UpdateSlotLatencies();
    void UpdateSlotTargets() noexcept;
    void ProcessModelSlots(int m, bool right) noexcept;
    void RunModelsJob(int m) noexcept;
    void ProcessBlockCore(int m, bool stereo, float* outL, float* outR) noexcept;
    void CheckLevelGeneration() noexcept;
    void ClearIfNonFinite(float* const* outputs, int channels, int m) noexcept;
    void ApplySlimmableSize();
    // Takes a slimmable size a slot's model kept waiting; the rebuild pass, audio thread
    // outside the node.
    void ApplyWaitingSlimmableSize();

    std::vector<ModelSlot> slots;
    std::vector<BlendSlot> selectionSlots;  // positions and parameters, for the selection
    std::vector<float> leftIn, rightIn, leftDry, rightDry, leftWet, rightWet;
    double inputGain = 1.0, outputGain = 1.0;
    double calibrationInputGain = 1.0, calibrationOutputGain = 1.0;
    double targetInputGain = 1.0, targetOutputGain = 1.0;
    double previousInputGain = 1.0, previousOutputGain = 1.0, previousMix = 1.0;
    double mix = 1.0;
    double blend = 0.0;
    std::map<std::string, double> parameterValues;
    std::set<std::string> slotParameterIds;
    bool useCalibration = true;
    bool prepared = false;
    bool snap = false;
    std::string blendModeOverride;
    std::string parameterId;
    std::uint64_t calibrationGeneration = 0;
    double weightStep = 1.0;
    bool resetWeights = true;
    int oversampling = 0;
    int antiAliasPhase = 0;
    double slimmableSize = 1.0;
    int latency = 0;
    SampleDelayLine leftDryDelay, rightDryDelay;
    std::optional<double> calibrationLevelDbu;
    bool calibrationLevelEnabled = true;
    RealtimeWorkerPool::UserToken workerPoolUser;
    bool workerPoolRegistered = false;
    float loadEstimate = 0.0f;
    bool modelResetRequested = false;
    // A slimmable size was taken since the slots' rests and kept copies were read: they
    // belong to another submodel until the rebuild pass (ResetModels) reads them again.
    bool restStale = false;
    // A slot's model keeps the slimmable size waiting; the rebuild pass tries it again.
    bool slimmableSizeWaiting = false;
    std::string lastError;
    // Why the last SetConfig was refused; empty when it was taken.
    std::string configRefusal;
    // What the last Prepare played instead of the factor it was given; empty when none.
    std::string prepareNotice;
};

} // namespace tonewell
