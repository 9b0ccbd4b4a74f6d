#pragma once

// The note-attack detector under the name the modulation and pitch effects use.

#include "engine/dsp/OnsetDetector.h"

namespace tonewell {
using TransientDetector = OnsetDetector;
} // namespace tonewell
