#pragma once

// Records of the small types the graph needs around the sound-shaping effects: gain,
// signal analyzer, splitter and mixer (guitar-to-MIDI keeps its record with its effect,
// effects/fx/synth/GuitarToMidiEffect.h). Registration time only; allocates.

#include "engine/EffectTypeDescriptor.h"

namespace tonewell {

EffectTypeDescriptor MakeGainTypeDescriptor();
EffectTypeDescriptor MakeInputAnalyzerTypeDescriptor();
EffectTypeDescriptor MakeSplitterTypeDescriptor();
EffectTypeDescriptor MakeMixerTypeDescriptor();

// Factory of a plain pass-through node: the splitter's, and the stand-in for types
// whose effect class is not in the build.
EffectFactory MakePassthroughFactory();

} // namespace tonewell
