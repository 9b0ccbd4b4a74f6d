/*
 * Turns gain, voice, character and stage count into a level in dB by interpolating constant
 * tables, then into a gain that cancels that level. Evaluate counts the fully enabled stages, or
 * hands over to EvaluateBlended while a stage fades; both read LookupLevel for the two voices. The
 * trim side is separate: the short list of measured rows is expanded at compile time into
 * kTrimTable, which the three trim functions read. Inputs are limited before they index a table.
 */
#include "effects/amp/BuiltinAmpVoicing.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace tonewell {
namespace {

// dB; grid g = voice·4 + stages − 1; rows character 0..1, columns gain 0..1 (steps of 0.25).
constexpr float kVoicingLevels[8][5][5] = {
    // voice 0, 1 stage
    {{2.18f, 3.90f, 5.14f, 6.09f, 6.85f},
     {2.59f, 4.36f, 5.65f, 6.63f, 7.41f},
     {3.26f, 5.12f, 6.47f, 7.49f, 8.29f},
     {3.59f, 5.50f, 6.88f, 7.92f, 8.73f},
     {3.92f, 5.88f, 7.30f, 8.37f, 9.20f}},
    // voice 0, 2 stages
    {{1.17f, 4.74f, 7.05f, 8.66f, 9.85f},
     {1.21f, 4.78f, 7.13f, 8.77f, 9.95f},
     {1.85f, 5.58f, 8.01f, 9.65f, 10.81f},
     {2.13f, 5.96f, 8.45f, 10.09f, 11.23f},
     {2.49f, 6.42f, 8.97f, 10.63f, 11.76f}},
    // voice 0, 3 stages
    {{2.51f, 6.92f, 9.65f, 11.45f, 12.70f},
     {2.21f, 6.46f, 9.15f, 10.94f, 12.18f},
     {2.82f, 7.24f, 9.96f, 11.72f, 12.91f},
     {3.09f, 7.66f, 10.45f, 12.20f, 13.35f},
     {3.47f, 8.21f, 11.07f, 12.83f, 13.97f}},
    // voice 0, 4 stages
    {{1.90f, 6.27f, 8.84f, 10.45f, 11.53f},
     {1.63f, 6.16f, 8.91f, 10.68f, 11.86f},
     {2.31f, 7.15f, 10.00f, 11.79f, 12.97f},
     {2.50f, 7.54f, 10.48f, 12.29f, 13.45f},
     {2.87f, 8.12f, 11.15f, 12.97f, 14.14f}},
    // voice 1, 1 stage
    {{9.43f, 11.37f, 13.48f, 15.70f, 17.23f},
     {8.58f, 10.42f, 12.37f, 14.36f, 15.66f},
     {8.86f, 10.66f, 12.53f, 14.38f, 15.53f},
     {9.25f, 11.02f, 12.85f, 14.69f, 15.85f},
     {9.73f, 11.50f, 13.34f, 15.21f, 16.40f}},
    // voice 1, 2 stages
    {{6.71f, 9.75f, 12.65f, 15.15f, 16.34f},
     {6.12f, 9.29f, 12.27f, 14.56f, 15.45f},
     {6.72f, 10.00f, 12.98f, 15.07f, 15.62f},
     {7.18f, 10.51f, 13.45f, 15.44f, 15.99f},
     {7.76f, 11.17f, 14.08f, 16.02f, 16.57f}},
    // voice 1, 3 stages
    {{7.75f, 11.18f, 14.26f, 16.56f, 17.53f},
     {6.66f, 10.28f, 13.60f, 15.64f, 16.19f},
     {7.23f, 10.97f, 14.27f, 15.96f, 16.11f},
     {7.67f, 11.52f, 14.75f, 16.28f, 16.42f},
     {8.32f, 12.26f, 15.44f, 16.83f, 16.96f}},
    // voice 1, 4 stages
    {{6.10f, 9.40f, 12.33f, 14.47f, 15.46f},
     {5.50f, 9.26f, 12.69f, 14.70f, 15.29f},
     {6.30f, 10.31f, 13.82f, 15.56f, 15.78f},
     {6.69f, 10.84f, 14.34f, 15.94f, 16.13f},
     {7.34f, 11.61f, 15.09f, 16.53f, 16.69f}},
};

// The measured rows of the trim level table (8 of its 72 rows). The rest of the table
// was never measured; rather than make values up, a missing row repeats the measured
// row nearest to it.
struct MeasuredTrimRow {
    int voice;
    int stages;
    int row; // warped-gain row 0..8
    std::array<float, 9> levels;
};

// Column 4 is a trim of 0 dB and holds 0.0 in all eight rows, which is why LookupTrimLevel gives 0
// there. Both voices need an entry, because NearestMeasuredRow does not cross voices.
constexpr MeasuredTrimRow kMeasuredTrimRows[] = {
    {0, 1, 0, {-22.99f, -17.01f, -11.08f, -5.31f, 0.0f, 4.39f, 7.57f, 9.70f, 11.12f}},
    {0, 1, 4, {-22.61f, -16.64f, -10.74f, -5.07f, 0.0f, 4.02f, 6.83f, 8.70f, 9.94f}},
    {0, 1, 8, {-21.01f, -15.10f, -9.38f, -4.19f, 0.0f, 2.97f, 4.95f, 6.27f, 7.11f}},
    {0, 4, 8, {-9.93f, -5.90f, -3.09f, -1.23f, 0.0f, 0.77f, 1.18f, 1.35f, 1.39f}},
    {1, 1, 0, {-20.69f, -14.80f, -9.15f, -4.07f, 0.0f, 2.86f, 4.76f, 6.02f, 6.80f}},
    {1, 4, 0, {-17.55f, -11.89f, -6.84f, -2.83f, 0.0f, 1.87f, 3.04f, 3.70f, 4.04f}},
    {1, 4, 4, {-14.01f, -8.90f, -4.81f, -1.92f, 0.0f, 1.24f, 1.96f, 2.31f, 2.47f}},
    {1, 4, 8, {0.09f, 0.09f, 0.07f, 0.04f, 0.0f, -0.04f, -0.06f, -0.08f, -0.09f}},
};

// Checks no range: voice must be 0..1 and stages 1..4. Voice 1 with 3 stages gives 4 + 3 − 1 = 6.
constexpr int Grid(int voice, int stages) { return voice * 4 + stages - 1; }

struct TrimTable {
    std::array<float, 9> rows[8][9];
    bool measured[8][9];
};

// Nearest measured row of the same voice, distance counted in grid steps over stage
// count and warped-gain row; ties go to fewer stages, then to the lower gain.
constexpr int NearestMeasuredRow(int voice, int stages, int row) {
    int best = -1;
    int bestDistance = 0;
    for (int i = 0; i < static_cast<int>(std::size(kMeasuredTrimRows)); ++i) {
        const MeasuredTrimRow& m = kMeasuredTrimRows[i];
        if (m.voice != voice) continue;
        const int ds = m.stages > stages ? m.stages - stages : stages - m.stages;
        const int dr = m.row > row ? m.row - row : row - m.row;
        // For voice 0, 4 stages, row 4, the 1-stage row 4 is 3 + 0 = 3 steps away and the 4-stage
        // row 8 is 0 + 4 = 4, so the 1-stage row is repeated.
        const int distance = ds + dr;
        // The test best < 0 has to come first, as the later terms index the list with best. For
        // voice 0, 1 stage, row 2, rows 0 and 4 tie at 2 steps and row 0 wins.
        const bool better =
            best < 0 || distance < bestDistance ||
            (distance == bestDistance &&
             (m.stages < kMeasuredTrimRows[best].stages ||
              (m.stages == kMeasuredTrimRows[best].stages && m.row < kMeasuredTrimRows[best].row)));
        if (better) {
            best = i;
            bestDistance = distance;
        }
    }
    return best;
}

constexpr TrimTable BuildTrimTable() {
    TrimTable t{};
    for (int voice = 0; voice < 2; ++voice)
        for (int stages = 1; stages <= 4; ++stages)
            for (int row = 0; row < 9; ++row) {
                // The index would be −1 for a voice without entries; as kTrimTable is constexpr,
                // that stops the build instead of reading outside the list.
                const MeasuredTrimRow& m = kMeasuredTrimRows[NearestMeasuredRow(voice, stages, row)];
                t.rows[Grid(voice, stages)][row] = m.levels;
                t.measured[Grid(voice, stages)][row] = m.stages == stages && m.row == row;
            }
    return t;
}

constexpr TrimTable kTrimTable = BuildTrimTable();

int ClampGrid(int voice, int stages) { return Grid(std::clamp(voice, 0, 1), std::clamp(stages, 1, 4)); }

// NaN is caught first because std::clamp lets it through, and converting NaN to an int index is
// undefined.
float UnitOrZero(float x) noexcept { return std::isnan(x) ? 0.0f : std::clamp(x, 0.0f, 1.0f); }

// 2^(−L·log2(10)/20) = 10^(−L/20).
float BuiltinAmpVoicingGainForLevelDb(float levelDb) noexcept { return std::exp2(-0.1660964f * levelDb); }

} // namespace

float BuiltinAmpVoicing::LookupLevel(int voice, int stages, float character, float gain) noexcept {
    const auto& g = kVoicingLevels[ClampGrid(voice, stages)];
    const float c = UnitOrZero(character);
    const float x = UnitOrZero(gain);
    // The cap at 3 keeps r + 1 and t + 1 inside the grid: at character 1, r is 3 and fr is 1, so
    // the last row counts in full.
    const int r = std::min(static_cast<int>(std::floor(4.0f * c)), 3);
    const int t = std::min(static_cast<int>(std::floor(4.0f * x)), 3);
    const float fr = 4.0f * c - static_cast<float>(r);
    const float ft = 4.0f * x - static_cast<float>(t);
    const float top = g[r][t] + ft * (g[r][t + 1] - g[r][t]);
    const float bottom = g[r + 1][t] + ft * (g[r + 1][t + 1] - g[r + 1][t]);
    return top + fr * (bottom - top);
}

float BuiltinAmpVoicing::Evaluate(float gain, float voice, float character) const noexcept {
    float w[4];
    bool fading = false;
    int count = 0;
    for (int k = 0; k < 4; ++k) {
        const float e = enable[k];
        // Smoothstep: an enable of 0.25 becomes 2.5 · 0.0625 ≈ 0.156. Its slope is zero at both
        // ends, so a fade starts and stops without a kink.
        w[k] = (3.0f - 2.0f * e) * e * e;
        if (e > 0.0f && e < 1.0f) fading = true;
        // The comparison is exact: a ramp has to land on 1.0 itself before its stage counts, and a
        // value just below still takes the fading path.
        if (e == 1.0f) ++count;
    }
    if (fading) return EvaluateBlended(gain, voice, character, w);
    const int n = std::clamp(count, 1, 4);
    const float l0 = LookupLevel(0, n, character, gain);
    const float l1 = LookupLevel(1, n, character, gain);
    return BuiltinAmpVoicingGainForLevelDb(l0 + (l1 - l0) * voice);
}

float BuiltinAmpVoicing::EvaluateBlended(float gain, float voice, float character,
                                         const float weights[4]) const noexcept {
    const auto levelFor = [&](int stages) {
        const float l0 = LookupLevel(0, stages, character, gain);
        return l0 + voice * (LookupLevel(1, stages, character, gain) - l0);
    };
    // Starts at one stage and adds the weighted step to each further count. Full weights
    // telescope: with stages 2 and 3 at 1 and stage 4 at 0 the sum is L1 + (L2 − L1) + (L3 − L2) =
    // L3, the level Evaluate's direct path uses, so nothing jumps when a fade ends. weights[0] is
    // not read.
    float level = levelFor(1);
    for (int b = 2; b <= 4; ++b)
        if (weights[b - 1] > 0.0f) level += weights[b - 1] * (levelFor(b) - levelFor(b - 1));
    return BuiltinAmpVoicingGainForLevelDb(level);
}

float LookupTrimLevel(int voice, int stages, float gain, float trimDb) noexcept {
    const auto& b = kTrimTable.rows[ClampGrid(voice, stages)];
    // The warp packs the rows more closely at low gain: row 4 lies at gain (√17 − 1)/16 ≈ 0.195.
    const double u = std::log(1.0 + 16.0 * static_cast<double>(UnitOrZero(gain))) / std::log(17.0);
    const int gi = std::min(static_cast<int>(std::floor(8.0 * u)), 7);
    const float fg = static_cast<float>(8.0 * u - gi);
    const float trim = std::isnan(trimDb) ? 0.0f : std::clamp(trimDb, -24.0f, 24.0f);
    // The factor is 1/48, which maps −24..24 dB to 0..1. A trim of 3 dB gives w = 0.5625 and 8w =
    // 4.5, halfway between the 0 and +6 dB columns.
    const float w = (trim + 24.0f) * 0.020833334f;
    const int ti = std::min(static_cast<int>(std::floor(8.0f * w)), 7);
    const float ft = 8.0f * w - static_cast<float>(ti);
    const float x0 = b[gi][ti] + ft * (b[gi][ti + 1] - b[gi][ti]);
    const float x1 = b[gi + 1][ti] + ft * (b[gi + 1][ti + 1] - b[gi + 1][ti]);
    return x0 + fg * (x1 - x0);
}

// The reference points into the constant table, so it stays valid for the whole run. Arguments out
// of range are clamped: row 12 returns row 8.
const std::array<float, 9>& TrimLevelRow(int voice, int stages, int row) noexcept {
    return kTrimTable.rows[ClampGrid(voice, stages)][std::clamp(row, 0, 8)];
}

bool IsMeasuredTrimLevelRow(int voice, int stages, int row) noexcept {
    return kTrimTable.measured[ClampGrid(voice, stages)][std::clamp(row, 0, 8)];
}

} // namespace tonewell
