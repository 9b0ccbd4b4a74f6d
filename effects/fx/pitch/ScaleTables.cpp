/*
 * Holds the scale offsets and display labels, and answers two questions from them: which degree a
 * semitone lies nearest to, and which in-scale note a fractional note should snap to. Both lookups
 * fetch their row through ScaleRow and fold notes into 0 .. 11 with PitchClass. Labels and rows
 * share one index, so their order must stay in step.
 */
#include "effects/fx/pitch/ScaleTables.h"

#include <cmath>
#include <cstdlib>

namespace tonewell {

const std::array<ScaleDegrees, kScaleCount> ScaleDegreeTable = {{
    {0, 2, 4, 5, 7, 9, 11}, // Major
    {0, 2, 3, 5, 7, 8, 10}, // Minor
    {0, 2, 3, 5, 7, 8, 11}, // Harmonic Minor
    {0, 2, 3, 5, 7, 9, 11}, // Melodic Minor
    {0, 2, 3, 5, 7, 9, 10}, // Dorian
    {0, 1, 3, 5, 7, 8, 10}, // Phrygian
    {0, 2, 4, 6, 7, 9, 11}, // Lydian
    {0, 2, 4, 5, 7, 9, 10}, // Mixolydian
    {0, 1, 3, 5, 6, 8, 10}, // Locrian
    {0, 1, 4, 5, 7, 8, 10}, // Phrygian Dominant
}};

const char* const kScaleLabels[kScaleCount] = {"Major",  "Minor",    "Harmonic Minor", "Melodic Minor", "Dorian",
                                               "Phrygian", "Lydian", "Mixolydian",     "Locrian",       "Phrygian Dominant"};

const char* const kKeyLabels[12] = {"C", "C#/Db", "D", "Eb", "E", "F", "F#/Gb", "G", "Ab", "A", "Bb", "B"};

const ScaleDegrees& ScaleRow(int scale) noexcept {
    return ScaleDegreeTable[static_cast<std::size_t>(scale >= 0 && scale < kScaleCount ? scale : 0)];
}

namespace {
// `%` keeps the sign of the dividend, so -1 gives -1 and needs the added 12 to become 11.
int PitchClass(long long semitone) noexcept {
    long long p = semitone % 12;
    if (p < 0) p += 12;
    return static_cast<int>(p);
}
} // namespace

int NearestScaleDegree(int scale, int semitone) noexcept {
    const ScaleDegrees& row = ScaleRow(scale);
    const int p = PitchClass(semitone);
    int best = 0;
    int bestDistance = 1 << 30;
    for (int j = 0; j < 7; ++j) {
        const int d = std::abs(p - row[static_cast<std::size_t>(j)]);
        if (d < bestDistance) {
            bestDistance = d;
            best = j;
        }
    }
    return best;
}

int SnapToScale(double note, int key, int scale) noexcept {
    const ScaleDegrees& row = ScaleRow(scale);
    const double f = std::floor(note);
    const long long base = static_cast<long long>(f);
    long long result = base;
    double bestDistance = 1e9;
    // No row has a gap wider than three semitones, so three candidates at or below the note and
    // three above it always include the nearest scale note on either side.
    for (long long i = base - 2; i <= base + 3; ++i) {
        const int p = PitchClass(i - key);
        bool inScale = false;
        for (const int degree : row) inScale = inScale || degree == p;
        // The 1e-9 margin lets rounding noise count as a tie. In C major, 61.5 skips 61 and 63 and
        // picks 62 (distance 0.5) over 60 (1.5).
        if (inScale && std::fabs(note - static_cast<double>(i)) < bestDistance - 1e-9) {
            bestDistance = std::fabs(note - static_cast<double>(i));
            result = i;
        }
    }
    return static_cast<int>(result);
}

} // namespace tonewell
