#pragma once

// Minimal mixer behind ControllerMixer: runs one preset graph (or passes the input on when
// none is set), then the mix gain and the master gain. Buffers are sized in Prepare so
// Process never allocates.

#include <atomic>
#include <memory>
#include <vector>

#include "controller/ControllerMixer.h"
#include "controller/graph/SignalGraph.h"
#include "engine/SignalGraphExecutor.h"

namespace tonewell {

class StandInPresetMixer final : public ControllerMixer {
public:
    static constexpr double kMinMasterGain = 0.0;
    static constexpr double kMaxMasterGain = 10.0;
    static constexpr double kMinMixGainDb = -60.0;
    static constexpr double kMaxMixGainDb = 24.0;

    StandInPresetMixer();
    ~StandInPresetMixer() override;

    // Message thread, under the controller mutex; allocates. An empty graph passes through.
    void SetPresetGraph(const SignalGraph& graph);

    void SetChannelCounts(int inputs, int outputs) override;
    std::pair<int, int> GetChannelCounts() const override { return {inputs_, outputs_}; }
    void SetHostedInPlugin(bool hosted) override { hosted_ = hosted; }
    void Prepare(double sampleRate, int maxBlockSize) override;
    void Release() override;
    void SetTempo(double bpm) override;
    void Process(const float* const* input, float* const* output, int numSamples) override;
    int GetTotalLatencySamples() const override;
    void RunMessageThreadHousekeeping() override {}

    double GetMasterGain() const override { return masterGain_.load(); }
    void SetMasterGain(double gain) override;
    double GetMixGainDb() const override { return mixGainDb_.load(); }
    void SetMixGainDb(double db) override;
    bool GetLimiterEnabled() const override { return limiter_.load(); }
    void SetLimiterEnabled(bool on) override { limiter_.store(on); }
    bool GetMonoOutputUnity() const override { return monoUnity_.load(); }
    void SetMonoOutputUnity(bool on) override { monoUnity_.store(on); }

    bool IsHostedInPlugin() const { return hosted_; }
    bool IsPrepared() const { return prepared_; }

private:
    int inputs_ = 2;
    int outputs_ = 2;
    bool hosted_ = false;
    bool prepared_ = false;
    int maxBlock_ = 0;
    double sampleRate_ = 44100.0;
    std::unique_ptr<SignalGraphExecutor> executor_;
    std::vector<float> scratchLeft_;
    std::vector<float> scratchRight_;
    std::atomic<double> masterGain_{1.0};
    std::atomic<double> mixGainDb_{0.0};
    std::atomic<bool> limiter_{false};
    std::atomic<bool> monoUnity_{false};
};

} // namespace tonewell
