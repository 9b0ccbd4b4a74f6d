/*
 * Rewrites the stored parameters of older drive, amplifier and wah nodes in place to a newer
 * parameter set. MigrateLegacyNodeParameters tries the three families in turn; each recognises its
 * node by type and by the absence of a marker key (model, character or control), which it writes
 * on success, so a second run changes nothing. Drive and amplifier levels are interpolated from
 * sparse tables, and an estimate that needs an absent cell comes back empty and leaves the node
 * untouched. The wah conversion uses formulas and needs no level table.
 */
#include "engine/graph/LegacyNodeMigration.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <numbers>

namespace tonewell {

namespace {

// ---- Constant data ---------------------------------------------------------------------
// Only these rows of the level tables are known; every other cell is missing. A row is
// the innermost axis of its table.

struct DriveLevelRow {
    int pedal; // 1 overdrive, 2 distortion, 3 fuzz
    int drive; // 0..8
    int tone;  // 0..4
    std::array<double, 5> levels; // level index 0..4
};
// A setting resolves only if every cell it gives weight to is present. Pedal 1 at tone 0.5 works
// at drive 0 and drive 1, while drive 0.5 falls between drive cells 6 and 7 and gives no result.
constexpr DriveLevelRow kDriveLevelRows[] = {
    {1, 0, 2, {-11.5, -5.5, 0.5, 6.4, 11.4}},
    {1, 8, 2, {1.4, 7.4, 13.9, 19.8, 24.0}},
};

// Amplifier drive table (level term g) and base level table (B): [voice end or half
// 0..1][stage count 1..4][gain index 0..8] -> the stage-gain axis 0..8.
struct AmpGridRow {
    int voice;
    int stages;
    int gain;
    std::array<float, 9> values;
};
constexpr AmpGridRow kAmpDriveRows[] = {
    {0, 1, 0, {-25.75f, -19.76f, -13.78f, -7.86f, -2.16f, 2.96f, 7.03f, 9.89f, 11.81f}},
};
constexpr AmpGridRow kAmpBaseRows[] = {
    {0, 1, 0, {-22.99f, -17.01f, -11.08f, -5.31f, 0.0f, 4.39f, 7.57f, 9.70f, 11.12f}},
};

// Tone-stack weights: [power below 0 or not][row 0..7: voice 0 stage counts 1..4, then
// voice 1] -> the gain axis 0..8.
struct ToneWeightRow {
    bool negativePower;
    int row;
    std::array<float, 9> values;
};
constexpr ToneWeightRow kToneWeightRows[] = {
    {true, 0, {0.01f, 0.03f, 0.05f, 0.08f, 0.12f, 0.15f, 0.19f, 0.23f, 0.28f}},
};

// The wah pedal's parameters in descriptor order: key, range and step.
struct WahRange {
    const char* key;
    double min;
    double max;
    double step;
};
// MigrateLegacyWahParameters pairs these rows with its values array by position, so both must keep
// the same order and length. A step of 0 means the value is not quantised.
constexpr WahRange kWahRanges[18] = {
    {"control", 0, 1, 1},      {"position", 0, 1, 0},    {"response", 1, 150, 0},  {"autoEngage", 0, 1, 1},
    {"sensitivity", 0, 1, 0},  {"attack", 1, 100, 0},    {"release", 10, 1000, 0}, {"heelFreq", 100, 1000, 0},
    {"toeFreq", 400, 5000, 0}, {"taper", -1, 1, 0},      {"q", 0.5, 20, 0},        {"toeQScale", 0.1, 2, 0},
    {"toeGain", -12, 12, 0},   {"lowEnd", 0, 1, 0},      {"treble", -12, 12, 0},   {"saturation", 0, 1, 0},
    {"level", -12, 18, 0},     {"mix", 0, 1, 0},
};

// ---- Lookups with missing cells --------------------------------------------------------

using Cell = std::optional<double>;

// a + t (b - a); a side whose weight is zero may be missing.
Cell Lerp(Cell a, Cell b, double t) {
    // Empty results pass up through nested calls, so one absent cell with weight empties the whole
    // lookup. With a = 4 and b absent, t = 0 gives 4 but t = 0.1 gives nothing.
    if (a && b) return *a + t * (*b - *a);
    if (a && t == 0.0) return a;
    if (b && t == 1.0) return b;
    return std::nullopt;
}

struct AxisPoint {
    int index;
    double fraction;
};

// min(trunc(v n), n - 1) and the rest, for v in [0, 1].
AxisPoint IndexOver(double v, int steps) {
    const double scaled = v * steps;
    // Capping the index keeps index + 1 a valid grid point at the top end: v = 1 over 8 steps
    // gives index 7 and fraction 1. Callers must clamp v first, since nothing here does.
    const int index = std::min(static_cast<int>(std::trunc(scaled)), steps - 1);
    return {index, scaled - index};
}

Cell DriveLevelCell(int pedal, int drive, int tone, int level) {
    for (const DriveLevelRow& row : kDriveLevelRows)
        if (row.pedal == pedal && row.drive == drive && row.tone == tone) return row.levels[level];
    return std::nullopt;
}

template <std::size_t N>
Cell AmpGridCell(const AmpGridRow (&rows)[N], int voice, int stages, int gain, int stageGain) {
    for (const AmpGridRow& row : rows)
        if (row.voice == voice && row.stages == stages && row.gain == gain) return row.values[stageGain];
    return std::nullopt;
}

Cell ToneWeightCell(bool negativePower, int row, int gain) {
    for (const ToneWeightRow& r : kToneWeightRows)
        if (r.negativePower == negativePower && r.row == row) return r.values[gain];
    return std::nullopt;
}

// Interpolates along stage gain within two neighbouring gain rows, then between those rows. When
// gain.fraction is 0 the second row may be absent, so a single known row is enough for settings
// exactly on it.
template <std::size_t N>
Cell AmpGridBilinear(const AmpGridRow (&rows)[N], int voice, int stages, AxisPoint gain, AxisPoint stageGain) {
    auto alongStageGain = [&](int g) {
        return Lerp(AmpGridCell(rows, voice, stages, g, stageGain.index),
                    AmpGridCell(rows, voice, stages, g, stageGain.index + 1), stageGain.fraction);
    };
    return Lerp(alongStageGain(gain.index), alongStageGain(gain.index + 1), gain.fraction);
}

double ReadParamOr(const std::map<std::string, double>& params, const char* id, double fallback) {
    auto it = params.find(id);
    return it == params.end() ? fallback : it->second;
}

// Halves away from zero.
long Nearest(double v) { return std::lround(v); }

// ---- The old tone stack ----------------------------------------------------------------

struct Biquad {
    double b0 = 1, b1 = 0, b2 = 0, a0 = 1, a1 = 0, a2 = 0;

    double PowerAt(double w) const {
        const std::complex<double> z1 = std::polar(1.0, -w);
        const std::complex<double> z2 = z1 * z1;
        // The coefficients are not divided by a0, so a0 has to stay in the denominator. std::norm
        // returns the squared magnitude, which is why the caller converts to decibels with 10
        // log10, not 20.
        const std::complex<double> h = (b0 + b1 * z1 + b2 * z2) / (a0 + a1 * z1 + a2 * z2);
        return std::norm(h);
    }
};

constexpr double kToneStackRate = 48000.0;

// At db = 0, a is 1 and numerator and denominator coincide, so a centred tone control has no
// effect on the response.
Biquad Peaking(double hz, double q, double db) {
    const double f = std::clamp(hz, 1.0, 0.49 * kToneStackRate);
    const double a = std::pow(10.0, db / 40.0);
    const double w = 2.0 * std::numbers::pi * f / kToneStackRate;
    const double alpha = std::sin(w) / (2.0 * q);
    const double c = std::cos(w);
    return {1 + alpha * a, -2 * c, 1 - alpha * a, 1 + alpha / a, -2 * c, 1 - alpha / a};
}

// The low and high forms differ only in the signs of the terms that carry the cosine. At db = 0
// both are flat, as with Peaking.
Biquad Shelf(bool high, double hz, double slope, double db) {
    const double a = std::pow(10.0, db / 40.0);
    const double w = 2.0 * std::numbers::pi * hz / kToneStackRate;
    const double c = std::cos(w);
    const double alpha = std::sin(w) / 2.0 * std::sqrt((a + 1.0 / a) * (1.0 / slope - 1.0) + 2.0);
    const double k = 2.0 * std::sqrt(a) * alpha;
    if (!high)
        return {a * ((a + 1) - (a - 1) * c + k), 2 * a * ((a - 1) - (a + 1) * c), a * ((a + 1) - (a - 1) * c - k),
                (a + 1) + (a - 1) * c + k,       -2 * ((a - 1) + (a + 1) * c),    (a + 1) + (a - 1) * c - k};
    return {a * ((a + 1) + (a - 1) * c + k), -2 * a * ((a - 1) + (a + 1) * c), a * ((a + 1) + (a - 1) * c - k),
            (a + 1) - (a - 1) * c + k,       2 * ((a - 1) - (a + 1) * c),       (a + 1) - (a - 1) * c - k};
}

bool IsAnyOf(const std::string& type, const char* key, const char* id) { return type == key || type == id; }

} // namespace

// Maps 0 to 0 and 1 to 1 and spreads out the low end: 0.5 gives ln 9 / ln 17, about 0.776, which
// is position 6.2 on an eight-step axis.
double LogTaper16(double x) { return std::log(1.0 + 16.0 * std::clamp(x, 0.0, 1.0)) / std::log(17.0); }

int ClassifyLegacyDrivePedal(const std::string& type) {
    if (IsAnyOf(type, "fa9e05a8-168a-4293-aa91-6b770de3da1d", "overdrive")) return 1;
    if (IsAnyOf(type, "686773c9-30ac-4f33-b0f8-9222146d45b1", "distortion")) return 2;
    if (IsAnyOf(type, "3a38b19c-1d97-4989-b5bb-12bcc59d1e6b", "fuzz")) return 3;
    return 0;
}

// Interpolates along level, then tone, then drive. Pedal 1 at drive 0, tone 0.5 and level 3 lies
// halfway between the 0.5 and 6.4 cells and gives 3.45. The tone must already be in 0..1; drive
// and level are clamped on the way.
std::optional<double> LegacyDriveLevel(int pedalKind, double drive, double tone, double level) {
    const AxisPoint d = IndexOver(LogTaper16(drive), 8);
    const AxisPoint t = IndexOver(tone, 4);
    // Level cells lie 6 apart from -12 to 12, so y runs from 0 to 4. The index stops at 3 to leave
    // room for its upper neighbour.
    const double y = (std::clamp(level, -12.0, 12.0) + 12.0) / 6.0;
    const int li = std::min(static_cast<int>(std::trunc(y)), 3);
    const AxisPoint l{li, y - li};
    auto alongLevel = [&](int di, int ti) {
        return Lerp(DriveLevelCell(pedalKind, di, ti, l.index), DriveLevelCell(pedalKind, di, ti, l.index + 1),
                    l.fraction);
    };
    auto alongTone = [&](int di) { return Lerp(alongLevel(di, t.index), alongLevel(di, t.index + 1), t.fraction); };
    return Lerp(alongTone(d.index), alongTone(d.index + 1), d.fraction);
}

bool MigrateLegacyDriveParameters(const std::string& type, std::map<std::string, double>& params) {
    const int kind = ClassifyLegacyDrivePedal(type);
    if (kind == 0 || params.count("model") != 0) return false;
    const double driveDefault = kind == 1 ? 0.5 : kind == 2 ? 0.6 : 0.7;
    const double drive = std::clamp(ReadParamOr(params, "drive", driveDefault), 0.0, 1.0);
    const double tone = std::clamp(ReadParamOr(params, "tone", 0.5), 0.0, 1.0);
    const double level = std::clamp(ReadParamOr(params, "level", 0.0), -12.0, 12.0);
    const std::optional<double> newLevel = LegacyDriveLevel(kind, drive, tone, level);
    // Nothing has been written up to here, so a failed lookup leaves params exactly as they were,
    // without the model marker.
    if (!newLevel) return false;
    params["model"] = 0.0;
    params["drive"] = drive;
    params["tone"] = tone;
    params["level"] = std::clamp(*newLevel, -24.0, 24.0);
    return true;
}

// Absent keys fall back to the defaults given here, and out-of-range values are clamped. If no
// stage gain key is present, stageGain keeps the initial value from LegacyAmpValues.
LegacyAmpValues ReadLegacyAmpValues(const std::map<std::string, double>& params) {
    LegacyAmpValues v;
    auto unit = [&](const char* id, double fallback) { return std::clamp(ReadParamOr(params, id, fallback), 0.0, 1.0); };
    v.voice = unit("voice", 0.0);
    v.gain = unit("gain", 0.45);
    // Rounded before clamping: 2.5 becomes 3, and 0.4 becomes 0 and then 1. The result stays in
    // 1..4, which the row arithmetic in EstimateLegacyAmpLevelOffset relies on.
    const double stages = static_cast<double>(Nearest(ReadParamOr(params, "stageCount", 2.0)));
    v.stageCount = static_cast<int>(std::clamp(stages, 1.0, 4.0));
    // The map is in key order, so the last stage gain key wins ("stageGain" sorts last).
    for (const auto& [key, value] : params) {
        static constexpr const char* kStageGainKeys[] = {"stage1Gain", "stage2Gain", "stage3Gain", "stage4Gain",
                                                         "stage5Gain", "stage6Gain", "stageGain"};
        if (std::any_of(std::begin(kStageGainKeys), std::end(kStageGainKeys), [&key = key](const char* k) { return key == k; }))
            v.stageGain = value;
    }
    v.stageGain = std::clamp(v.stageGain, -24.0, 24.0);
    v.powerDrive = unit("powerDrive", 0.0);
    v.sag = unit("sag", 0.0);
    v.bass = unit("bass", 0.5);
    v.middle = unit("middle", 0.5);
    v.treble = unit("treble", 0.5);
    v.contour = unit("contour", 0.2);
    v.output = std::clamp(ReadParamOr(params, "output", 0.0), -24.0, 24.0);
    return v;
}

// Cascades the five filters by multiplying their power responses and returns the mean power in
// decibels. Bass, middle and treble span -9 to 9 dB around 0.5; contour only cuts, by up to 12 dB.
double LegacyAmpToneStackPowerDb(const LegacyAmpValues& amp) {
    const Biquad stack[] = {
        Shelf(false, 120.0, 0.8, (amp.bass - 0.5) * 18.0),
        Peaking(750.0, 0.9, (amp.middle - 0.5) * 18.0),
        Peaking(600.0, 0.7, -12.0 * amp.contour),
        Shelf(true, 3500.0, 0.9, (amp.treble - 0.5) * 18.0),
        Peaking(600.0, 0.7, -2.4),
    };
    double sum = 0.0;
    for (int i = 0; i < 24; ++i) {
        // Takes the midpoints of 24 equal logarithmic bands between 100 and 4000 Hz, from about
        // 108 to about 3704 Hz, so each band weighs the same in the mean.
        const double hz = 100.0 * std::pow(40.0, (i + 0.5) / 24.0);
        const double w = 2.0 * std::numbers::pi * hz / kToneStackRate;
        double power = 1.0;
        for (const Biquad& b : stack) power *= b.PowerAt(w);
        sum += power;
    }
    return 10.0 * std::log10(sum / 24.0);
}

// Adds up the drive term, the change from power drive and sag, the base level and the weighted
// tone-stack power. For stage count 1 with voice, gain, stage gain, power drive and sag at 0, the
// drive term is -2.16, the base 0 and the power change 0, leaving -2.16 - 0.01 k when k is
// negative.
std::optional<double> EstimateLegacyAmpLevelOffset(const LegacyAmpValues& amp) {
    const AxisPoint gain = IndexOver(LogTaper16(amp.gain), 8);
    const AxisPoint stageGain = IndexOver((std::clamp(amp.stageGain, -24.0, 24.0) + 24.0) / 48.0, 8);
    const Cell x0 = AmpGridBilinear(kAmpDriveRows, 0, amp.stageCount, gain, stageGain);
    const Cell x1 = AmpGridBilinear(kAmpDriveRows, 1, amp.stageCount, gain, stageGain);
    const Cell g = Lerp(x0, x1, amp.voice);

    // The base level was tabulated from single-precision inputs.
    const float gainF = static_cast<float>(amp.gain);
    const float stageGainF = static_cast<float>(amp.stageGain);
    const AxisPoint baseGain = IndexOver(LogTaper16(gainF), 8);
    const AxisPoint baseStage = IndexOver(static_cast<double>((stageGainF + 24.0f) * 0.020833334f), 8);
    // The base level switches tables at voice 0.5, whereas the drive term above blends both
    // voices.
    const Cell base = AmpGridBilinear(kAmpBaseRows, amp.voice >= 0.5 ? 1 : 0, amp.stageCount, baseGain, baseStage);

    const double k = LegacyAmpToneStackPowerDb(amp);
    const bool negative = k < 0.0;
    const AxisPoint l = gain;
    auto weight = [&](int row) {
        return Lerp(ToneWeightCell(negative, row, l.index), ToneWeightCell(negative, row, l.index + 1), l.fraction);
    };
    // Stage counts 1 to 4 select rows 0 to 3 for voice 0 and rows 4 to 7 for voice 1, blended by
    // voice. The sign of k decides which set of rows applies.
    const Cell r = Lerp(weight(amp.stageCount - 1), weight(amp.stageCount + 3), amp.voice);
    if (!g || !base || !r) return std::nullopt;

    const double e = std::pow(10.0, 0.0445 * *g - 0.62);
    // With powerDrive and sag both 0 this is 1, so sum equals total below and the logarithm adds
    // nothing. Power drive raises it up to 7; sag lowers it, more strongly as e grows.
    const double f = (1.0 + 6.0 * amp.powerDrive) / (1.0 + e * amp.sag);
    double sum = 0.0;
    double total = 0.0;
    for (int i = 0; i < 16; ++i) {
        // Sixteen points cover one full sine cycle. The half-step offset of pi / 16 keeps them off
        // the zero crossings, so total stays above zero for the division.
        const double s = std::sin(i * std::numbers::pi / 8.0 + std::numbers::pi / 16.0) * e;
        sum += std::pow(std::tanh(s * f), 2.0);
        total += std::pow(std::tanh(s), 2.0);
    }
    return *g + 10.0 * std::log10(sum / total) - *base - k * *r;
}

// The character key marks a converted node. The output value is read into amp first, and the
// estimated offset is added to it only once the estimate has succeeded.
bool MigrateLegacyAmpParameters(const std::string& type, std::map<std::string, double>& params) {
    if (!IsAnyOf(type, "1460a632-6690-4fef-ac6d-6432e3b983f8", "amp_builtin") || params.count("character") != 0)
        return false;
    const LegacyAmpValues amp = ReadLegacyAmpValues(params);
    const std::optional<double> offset = EstimateLegacyAmpLevelOffset(amp);
    if (!offset) return false;
    params["character"] = 0.5;
    params["output"] = std::clamp(amp.output + *offset, -24.0, 24.0);
    return true;
}

// An auto_wah node without control qualifies whatever else it holds. A plain wah must also carry
// minFreq, maxFreq or resonance, since its type alone does not tell old parameters from new ones.
bool NeedsLegacyWahMigration(const std::string& type, const std::map<std::string, double>& params) {
    if (params.count("control") != 0) return false;
    if (IsAnyOf(type, "b06c6d84-01b3-4d0a-ad98-40eecb64438e", "auto_wah")) return true;
    if (IsAnyOf(type, "8ae7a185-8075-466f-a83b-72f8dfa50af0", "wah"))
        return params.count("minFreq") != 0 || params.count("maxFreq") != 0 || params.count("resonance") != 0;
    return false;
}

bool MigrateLegacyWahParameters(const std::string& type, std::map<std::string, double>& params) {
    if (!NeedsLegacyWahMigration(type, params)) return false;
    // The old values are read before the erases below and before the final loop, which reuses the
    // keys sensitivity and mix for its results.
    const double sens = std::clamp(ReadParamOr(params, "sensitivity", 0.6), 0.0, 1.0);
    const double minF = std::clamp(ReadParamOr(params, "minFreq", 300.0), 200.0, 1000.0);
    const double maxF = std::clamp(ReadParamOr(params, "maxFreq", 2800.0), 800.0, 5000.0);
    const double res = std::clamp(ReadParamOr(params, "resonance", 2.5), 0.5, 10.0);
    const double mix = std::clamp(ReadParamOr(params, "mix", 1.0), 0.0, 1.0);
    params.erase("minFreq");
    params.erase("maxFreq");
    params.erase("resonance");

    const double k = std::numbers::pi / 48000.0;
    const double qa = std::tan(minF * k) + 1.0 / res;
    const double qb = std::tan(maxF * k) + 1.0 / res;
    const double heel = 0.5 * minF;
    const double toe = 0.5 * maxF;
    double taper = 0.0;
    // Holds only when maxF exceeds 1.001 times minF. The two clamped ranges overlap, so maxF can
    // be the smaller one; the taper then stays 0, and the logarithms below never see a zero or
    // negative a.
    if (heel > 0.0 && toe > 0.5005 * minF) {
        const double a = std::log(maxF / minF);
        // b / a is where the arithmetic midpoint of the range falls on a logarithmic scale,
        // between 0.5 and 1, so the inner logarithm gets a positive argument. For 300 and 2800 the
        // ratio is about 0.735 and the taper about 0.74.
        const double b = std::log(0.5 * maxF / minF + 0.5);
        taper = std::clamp(-0.9102392266268373 * std::log(-1.4426950408889634 * std::log(b / a)), -1.0, 1.0);
    }
    const double levelQa = 20.0 * std::log10(0.5 * std::sqrt(1.0 / qa));
    const double levelQb = 20.0 * std::log10(0.5 * std::sqrt(1.0 / qb));
    // The order is that of kWahRanges. q times toeQScale equals 1 / qb, and level plus toeGain
    // equals levelQb, so the toe figures are stored relative to the heel. At the default
    // frequencies and resonance, q is about 2.38 and toeQScale about 0.72.
    const double values[18] = {1.0,        0.0,  12.0,       0.0,         0.5 * std::log10(9.0 * sens + 1.0),
                               5.0,        80.0, heel,       toe,         taper,
                               1.0 / qa,   qa / qb, levelQb - levelQa, 0.0, 0.0,
                               0.0,        levelQa, mix};
    for (int i = 0; i < 18; ++i) {
        const WahRange& r = kWahRanges[i];
        double v = std::isnan(values[i]) ? r.min : std::clamp(values[i], r.min, r.max);
        // Only stepped entries are snapped, counting steps from the minimum; the outer min stops
        // rounding from passing the maximum.
        if (r.step > 0.0) v = std::min(r.max, r.min + r.step * static_cast<double>(Nearest((v - r.min) / r.step)));
        params[r.key] = v;
    }
    return true;
}

// Each migrator returns false without changes for types it does not handle, so the order does not
// affect the result.
void MigrateLegacyNodeParameters(GraphNode& node) {
    if (MigrateLegacyDriveParameters(node.type, node.params)) return;
    if (MigrateLegacyAmpParameters(node.type, node.params)) return;
    MigrateLegacyWahParameters(node.type, node.params);
}

} // namespace tonewell
