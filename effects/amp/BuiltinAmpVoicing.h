#pragma once

// Level model of the built-in amplifier: how much louder gain, voice, character and
// the number of preamp stages make it, read from measured level tables, so that two
// gains at the end of the signal path keep the output level roughly constant.
//
// - Voicing level table: per voice (0, 1) and stage count (1..4) a 5×5 grid in dB,
//   rows by character, columns by gain, both at 0, 0.25, 0.5, 0.75, 1.
// - Trim level table: per voice and stage count a 9×9 grid in dB of the level change
//   the input trim causes, rows by warped gain ln(1 + 16·gain)/ln(17) at 0, 1/8, …, 1,
//   columns by trim −24, −18, …, +24 dB. Only some rows of it were measured (see
//   BuiltinAmpVoicing.cpp); every other row repeats the nearest measured row.
//
// Pure lookups: any thread, no allocation.

#include <array>

namespace tonewell {

struct BuiltinAmpVoicing {
    // Enables of stages 1..4 (stage 1 stays 1), moved by the control computation.
    float enable[4] = {1.0f, 0.0f, 0.0f, 0.0f};
    // Enable change per base sample: 50 / sample rate (a fade lasts 20 ms).
    float fadeStep = 1.0f;

    // Bilinear lookup of the voicing grid of (voice 0/1, stages 1..4) in dB; character
    // and gain are limited to [0, 1], NaN counts as 0.
    static float LookupLevel(int voice, int stages, float character, float gain) noexcept;

    // Level compensation gain 10^(−L/20) for the current enables: L from the grid of the
    // enabled stage count, blended between voices by voice; while a stage fades, the
    // levels of the stage counts are blended by the smoothstep of the enables.
    float Evaluate(float gain, float voice, float character) const noexcept;
    float EvaluateBlended(float gain, float voice, float character, const float weights[4]) const noexcept;
};

// Bilinear lookup of the trim grid of (voice, stages) in dB: gain limited to [0, 1] (NaN
// counts as 0), trim to [−24, 24] dB. 0 at a trim of 0 dB for every gain.
float LookupTrimLevel(int voice, int stages, float gain, float trimDb) noexcept;

// Row `row` (0..8) of the trim grid of (voice, stages), nine values for the trims
// −24 .. +24 dB, and whether that row was measured or repeats its nearest measured row.
const std::array<float, 9>& TrimLevelRow(int voice, int stages, int row) noexcept;
bool IsMeasuredTrimLevelRow(int voice, int stages, int row) noexcept;

} // namespace tonewell
