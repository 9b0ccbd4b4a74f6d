#pragma once

// The note-attack detector under the name the gate and pitch effects use.

#include "engine/dsp/OnsetDetector.h"

namespace tonewell {
using AttackDetector = OnsetDetector;
} // namespace tonewell
