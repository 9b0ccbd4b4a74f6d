#pragma once

// What the host reset tests (VST3, CLAP) play before a host's reset: the stateful presets in
// two slots (tails, LFOs, envelopes), a neural amp and a model blend (the models' histories);
// and what the render after the reset must be: the render of a freshly activated instance
// with the same state.

#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/HostRoadSignals.h"
#include "tests/support/NeuralPresetState.h"
#include "tests/support/StatefulPresetState.h"

namespace tonewell::test {

// StatefulOneSlot is the stateful presets' first slot alone; the plug-in tables play the rest.
enum class ResetPreset { StatefulTwoSlots, NeuralAmp, ModelBlend, StatefulOneSlot };

inline constexpr ResetPreset kResetPresets[] = {ResetPreset::StatefulTwoSlots, ResetPreset::NeuralAmp,
                                                ResetPreset::ModelBlend};

inline std::string ResetPresetName(const ::testing::TestParamInfo<ResetPreset>& info)
{
    switch (info.param) {
    case ResetPreset::StatefulTwoSlots: return "StatefulTwoSlots";
    case ResetPreset::NeuralAmp: return "NeuralAmp";
    case ResetPreset::ModelBlend: return "ModelBlend";
    case ResetPreset::StatefulOneSlot: return "StatefulOneSlot";
    }
    return "";
}

// The instance's saved state playing the preset (a neural one on the given model files).
inline std::string ResetPresetState(const std::string& savedState, const NeuralModelFiles& models, ResetPreset preset)
{
    switch (preset) {
    case ResetPreset::StatefulTwoSlots: return StatefulPresetState(savedState, true);
    case ResetPreset::NeuralAmp: return NeuralPresetState(savedState, models, NeuralPreset::Amp);
    case ResetPreset::ModelBlend: return NeuralPresetState(savedState, models, NeuralPreset::Blend);
    case ResetPreset::StatefulOneSlot: return StatefulPresetState(savedState, false);
    }
    return savedState;
}

// The render after the reset against the fresh instance's: the preset is heard, and the two
// agree sample for sample and in level.
inline void ExpectPlaysAsFresh(const RenderedChannels& fresh, const RenderedChannels& afterReset)
{
    EXPECT_GT(RenderedRmsDb(fresh), -50.0) << "the preset plays";
    EXPECT_LE(PeakDifferenceFrom(fresh, afterReset), 1e-6);
    EXPECT_LE(std::abs(RenderedRmsDb(fresh) - RenderedRmsDb(afterReset)), 0.001);
}

} // namespace tonewell::test
