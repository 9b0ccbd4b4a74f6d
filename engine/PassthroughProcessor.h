#pragma once

// Copies its input to its output. Stands in for the graph's input, output and splitter
// nodes and for every type the registry has no factory for.

#include <string>

#include "engine/EffectProcessor.h"

namespace tonewell {

class PassthroughProcessor : public EffectProcessor {
public:
    // Keeps the previous values when either argument is 0 or less. No allocation.
    void Prepare(double sampleRate, int maxBlockSize) override;
    void Reset() override {}
    // Copies each channel whose input and output pointers are both set. Audio thread;
    // no allocation.
    void Process(const float* const* inputs, float* const* outputs, int numSamples) override;

    bool CanWidenToStereo() const override { return false; }
    bool SupportsDualMono() const override { return true; }

    void SetParameter(const std::string& id, double value) override {}
    void SetConfig(const std::string& key, const std::string& value) override {}
    double GetParameter(const std::string& id) const override { return 0.0; }

    std::string GetTypeId() const override { return "passthrough"; }
    std::string GetGroup() const override { return "utility"; }
};

} // namespace tonewell
