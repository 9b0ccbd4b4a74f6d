/*
 * Runs audio through one optional graph executor and scales the result by two gains. Process works
 * from scratch copies of the input, whose length Prepare sets, so it writes silence until Prepare
 * has run and again after Release. Setting the graph and preparing may come in either order, since
 * each prepares the executor when the other has already happened. The gains are atomics, read once
 * per block.
 */
#include "controller/StandInPresetMixer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tonewell {

StandInPresetMixer::StandInPresetMixer() = default;
StandInPresetMixer::~StandInPresetMixer() = default;

void StandInPresetMixer::SetPresetGraph(const SignalGraph& graph) {
    if (graph.nodes.empty()) {
        executor_.reset();
        return;
    }
    auto executor = std::make_unique<SignalGraphExecutor>();
    executor->BuildFromGraph(graph);
    if (prepared_) executor->Prepare(sampleRate_, maxBlock_);
    // Replaced only once the new one is built: an exception on the way leaves the previous
    // executor in place.
    executor_ = std::move(executor);
}

void StandInPresetMixer::SetChannelCounts(int inputs, int outputs) {
    inputs_ = inputs < 2 ? 1 : 2;
    outputs_ = outputs < 2 ? 1 : 2;
}

void StandInPresetMixer::Prepare(double sampleRate, int maxBlockSize) {
    sampleRate_ = sampleRate;
    maxBlock_ = std::max(maxBlockSize, 1);
    scratchLeft_.assign(static_cast<std::size_t>(maxBlock_), 0.0f);
    scratchRight_.assign(static_cast<std::size_t>(maxBlock_), 0.0f);
    if (executor_) executor_->Prepare(sampleRate_, maxBlock_);
    prepared_ = true;
}

void StandInPresetMixer::Release() { prepared_ = false; }

void StandInPresetMixer::SetTempo(double bpm) {
    if (executor_) executor_->SetTempo(bpm);
}

void StandInPresetMixer::SetMasterGain(double gain) {
    // std::clamp lets NaN through, and it would then reach each output sample; the previous gain
    // stays instead.
    if (!std::isfinite(gain)) return;
    masterGain_.store(std::clamp(gain, kMinMasterGain, kMaxMasterGain));
}

void StandInPresetMixer::SetMixGainDb(double db) {
    if (!std::isfinite(db)) return;
    mixGainDb_.store(std::clamp(db, kMinMixGainDb, kMaxMixGainDb));
}

void StandInPresetMixer::Process(const float* const* input, float* const* output, int numSamples) {
    if (output == nullptr || output[0] == nullptr) return;
    const int n = std::clamp(numSamples, 0, maxBlock_);
    const bool stereoOut = output[1] != nullptr;
    if (!prepared_ || n == 0) {
        std::memset(output[0], 0, sizeof(float) * static_cast<std::size_t>(std::max(numSamples, 0)));
        if (stereoOut) std::memset(output[1], 0, sizeof(float) * static_cast<std::size_t>(std::max(numSamples, 0)));
        return;
    }
    // Copy first: the caller passes the same channels as input and output.
    const float* inLeft = input != nullptr ? input[0] : nullptr;
    // A single input channel feeds both sides; with no input at all both sides are zero.
    const float* inRight = input != nullptr && input[1] != nullptr ? input[1] : inLeft;
    for (int i = 0; i < n; ++i) {
        scratchLeft_[i] = inLeft != nullptr ? inLeft[i] : 0.0f;
        scratchRight_[i] = inRight != nullptr ? inRight[i] : 0.0f;
    }
    if (executor_) {
        const float* ins[2] = {scratchLeft_.data(), scratchRight_.data()};
        // Without a right output the executor still gets two channels, and its second one ends in
        // scratch memory.
        float* outs[2] = {output[0], stereoOut ? output[1] : scratchRight_.data()};
        executor_->Process(ins, outs, n);
    } else {
        std::memcpy(output[0], scratchLeft_.data(), sizeof(float) * static_cast<std::size_t>(n));
        if (stereoOut) std::memcpy(output[1], scratchRight_.data(), sizeof(float) * static_cast<std::size_t>(n));
    }
    // Decibels become a factor here: master 0.5 with a mix gain of 20 dB gives 0.5 * 10 = 5.
    const float gain =
        static_cast<float>(masterGain_.load(std::memory_order_relaxed) *
                           std::pow(10.0, mixGainDb_.load(std::memory_order_relaxed) / 20.0));
    for (int i = 0; i < n; ++i) output[0][i] *= gain;
    if (stereoOut)
        for (int i = 0; i < n; ++i) output[1][i] *= gain;
}

int StandInPresetMixer::GetTotalLatencySamples() const { return executor_ ? executor_->GetLatencySamples() : 0; }

} // namespace tonewell
