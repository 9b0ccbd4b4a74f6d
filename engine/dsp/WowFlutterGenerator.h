#pragma once

// The tape wow-and-flutter generator under the name the tape delay uses.

#include "engine/dsp/TapeModulator.h"

namespace tonewell {
using WowFlutterGenerator = TapeModulator;
} // namespace tonewell
