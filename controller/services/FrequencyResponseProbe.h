#pragma once

// Whether an effect can report a magnitude response (for the page's response view): it is
// asked for the response at 1 kHz and only its yes or no is kept. Message thread; allocates.

#include "engine/EffectProcessor.h"

namespace tonewell {

bool HasFrequencyResponse(const EffectProcessor& processor);

} // namespace tonewell
