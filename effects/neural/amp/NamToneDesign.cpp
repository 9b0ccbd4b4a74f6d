#include "effects/neural/amp/NamToneDesign.h"

#include "engine/dsp/FilterDesign.h"

namespace tonewell {

void DesignNamToneBand(NamBiquad& out, int band, double gainDb, double sampleRate) noexcept {
    constexpr double kButterworthQ = 0.7071067811865476;
    BiquadCoefficients c;
    switch (band) {
    case 0: DesignLowShelfOrIdentity(c, 100.0, kButterworthQ, gainDb, sampleRate); break;
    case 1: DesignPeakingEQOrIdentity(c, 500.0, 1.0, gainDb, sampleRate); break;
    case 2: DesignHighShelfOrIdentity(c, 3200.0, kButterworthQ, gainDb, sampleRate); break;
    default: DesignPeakingEQOrIdentity(c, 6300.0, 1.5, gainDb, sampleRate); break;
    }
    out.b0 = c.b0;
    out.b1 = c.b1;
    out.b2 = c.b2;
    out.a1 = c.a1;
    out.a2 = c.a2;
}

} // namespace tonewell
