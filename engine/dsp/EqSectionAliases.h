/*
 * Thin inline forwarders in two layers: the Biquad functions fill a local section through the
 * OrIdentity designers, and the Section functions call the Biquad ones, so each shape has one
 * underlying computation.
 */
#pragma once

// Return-by-value names for the Q-form equaliser sections with the exact 0 dB pass-through
// (several effects call them under these names). Same behaviour as the *OrIdentity designers.

#include "engine/dsp/FilterDesign.h"

namespace tonewell {

inline BiquadCoefficients DesignPeakingBiquad(double frequencyHz, double q, double gainDb, double sampleRate) noexcept {
    BiquadCoefficients c;
    // The designer returns a reference to c; returning by value copies it out before c goes away,
    // so the return type has to stay a value.
    return DesignPeakingEQOrIdentity(c, frequencyHz, q, gainDb, sampleRate);
}
inline BiquadCoefficients DesignLowShelfBiquad(double frequencyHz, double q, double gainDb, double sampleRate) noexcept {
    BiquadCoefficients c;
    return DesignLowShelfOrIdentity(c, frequencyHz, q, gainDb, sampleRate);
}
inline BiquadCoefficients DesignHighShelfBiquad(double frequencyHz, double q, double gainDb, double sampleRate) noexcept {
    BiquadCoefficients c;
    return DesignHighShelfOrIdentity(c, frequencyHz, q, gainDb, sampleRate);
}
inline BiquadCoefficients DesignBellSection(double frequencyHz, double q, double gainDb, double sampleRate) noexcept {
    // q comes before gainDb and both are double, so swapped arguments still compile: Q 0.7 with 6
    // dB would turn into Q 6 with 0.7 dB.
    return DesignPeakingBiquad(frequencyHz, q, gainDb, sampleRate);
}
inline BiquadCoefficients DesignLowShelfSection(double frequencyHz, double q, double gainDb, double sampleRate) noexcept {
    return DesignLowShelfBiquad(frequencyHz, q, gainDb, sampleRate);
}
inline BiquadCoefficients DesignHighShelfSection(double frequencyHz, double q, double gainDb, double sampleRate) noexcept {
    return DesignHighShelfBiquad(frequencyHz, q, gainDb, sampleRate);
}

} // namespace tonewell
