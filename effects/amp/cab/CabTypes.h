#pragma once

// Registry records of the simple cabinet and the pickup match, and the registration
// steps RegisterAllEffects calls. Message thread; allocates.

#include "engine/EffectTypeDescriptor.h"

namespace tonewell {

EffectTypeDescriptor MakePickupMatchTypeDescriptor();
EffectTypeDescriptor MakeSimpleCabTypeDescriptor();

void RegisterPickupMatchEffect();
void RegisterSimpleCabEffect();

} // namespace tonewell
