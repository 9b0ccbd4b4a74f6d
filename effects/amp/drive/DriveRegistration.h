#pragma once

// Registry records of the three drive pedals. Message thread; allocate.

#include "engine/EffectTypeDescriptor.h"

namespace tonewell {

EffectTypeDescriptor MakeOverdriveTypeDescriptor();
EffectTypeDescriptor MakeDistortionTypeDescriptor();
EffectTypeDescriptor MakeFuzzTypeDescriptor();

void RegisterOverdriveEffect();
void RegisterDistortionEffect();
void RegisterFuzzEffect();

} // namespace tonewell
