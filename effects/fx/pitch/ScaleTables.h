#pragma once

// Keys and scales of the harmonizer: ten seven-note scales as semitone offsets above the
// root, the degree a pitch class sits nearest to, and the nearest in-scale note to a
// fractional note number. The row index is the harmonizer's "scale" value; an index
// outside the table reads the major scale. Pure functions; no allocation.

#include <array>

namespace tonewell {

inline constexpr int kScaleCount = 10;
using ScaleDegrees = std::array<int, 7>;
extern const std::array<ScaleDegrees, kScaleCount> ScaleDegreeTable;
extern const char* const kScaleLabels[kScaleCount];
extern const char* const kKeyLabels[12];

// The row for a scale index (row 0 for an index outside 0 .. 9).
const ScaleDegrees& ScaleRow(int scale) noexcept;

// Degree 0 .. 6 whose offset is nearest to the pitch class of `semitone` (taken mod 12,
// made non-negative); distances do not wrap, a tie goes to the lower degree.
int NearestScaleDegree(int scale, int semitone) noexcept;

// The in-scale note nearest to `note` among floor(note) − 2 .. floor(note) + 3 (an exact
// tie keeps the lower note); floor(note) when none of them is in the scale.
int SnapToScale(double note, int key, int scale) noexcept;

} // namespace tonewell
