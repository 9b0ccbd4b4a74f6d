#pragma once

// The pitch tracker under the name the pitch and synth effects use.

#include "engine/dsp/PitchTracker.h"

namespace tonewell {

class PitchDetector : public PitchTracker {
public:
    // Lowest frequency reported, Hz (see SetLowestFrequency).
    void SetMinimumFrequency(double hz) noexcept { SetLowestFrequency(hz); }
};

} // namespace tonewell
