#pragma once

// Blend law of the two-slot impulse-response cabinet: the slot gains from blend,
// levels and polarities, and the auto-gain compensation that keeps the blend's
// energy at the linear interpolation of the two responses' energies. A handful of
// arithmetic operations; safe on the audio thread (no allocation).

#include "engine/dsp/CrossCorrelation.h"

namespace tonewell {

// The cabinet settings the law reads.
struct BlendLawSettings {
    double blend = 0.0;        // irBlend, 0 = only A, 1 = only B
    double levelA = 1.0;       // linear gain of slot A
    double levelB = 1.0;       // linear gain of slot B
    bool invertA = false;      // polarity switch of IR A
    bool invertB = false;      // polarity switch of IR B
    bool autoGainComp = true;  // compensation on
};

struct BlendGains {
    double gainA = 0.0;
    double gainB = 0.0;
    double compensation = 1.0;
};

// Slot gains and compensation. offsetSamples: current alignment of IR B against
// IR A in samples (positive delays B).
BlendGains ComputeBlendLawGains(const BlendLawSettings& settings, bool readyA, bool readyB,
                                const BlendCorrelation& correlation, double offsetSamples) noexcept;

// Compensation alone for blend x (already clamped and chosen by readiness).
double ComputeBlendLawCompensation(const BlendLawSettings& settings, bool bothReady, double x,
                                   const BlendCorrelation& correlation, double offsetSamples) noexcept;

} // namespace tonewell
