#pragma once
// Registry records of the neural amp types. Message thread; allocate.

#include "engine/EffectTypeDescriptor.h"

namespace tonewell {

EffectTypeDescriptor MakeOptimizedNAMAmpTypeDescriptor();
EffectTypeDescriptor MakeOptimizedNAMFXTypeDescriptor();
EffectTypeDescriptor MakeMultiModelNAMAmpTypeDescriptor();

void RegisterOptimizedNAMAmpEffect();
void RegisterOptimizedNAMFXEffect();
// Defined with the blend node.
void RegisterMultiModelNAMAmpEffect();

} // namespace tonewell
