#pragma once

// Registry records of the dynamics types built here and the registration steps that
// RegisterAllEffects calls. Message thread; allocates.

#include "engine/EffectTypeDescriptor.h"

namespace tonewell {

EffectTypeDescriptor MakeNoiseReductionTypeDescriptor();
EffectTypeDescriptor MakeCompressorVcaTypeDescriptor();
EffectTypeDescriptor MakeCompressorOptoTypeDescriptor();
EffectTypeDescriptor MakeLimiterTypeDescriptor();

void RegisterNoiseReductionEffect();
// The VCA type, then the opto type.
void RegisterCompressorEffects();
void RegisterLimiterEffect();

} // namespace tonewell
