#pragma once

// The cabinet and reverb effects know the zero-latency convolver by this name.

#include "engine/dsp/ZeroLatencyConvolver.h"

namespace tonewell {

using PartitionedConvolver = ZeroLatencyConvolver;

} // namespace tonewell
