/*
 * Places a mono sum of the input at a moving point around the listener and renders what each ear
 * would hear: delay, level, head shadow, filters for height and rear, a floor bounce and early
 * reflections. Process works in steps of kStep samples: AdvanceMotion moves the position,
 * ComputeGeometry turns it into delays, gains and filters, and the samples of the step slide from
 * current_ to stepNext_. FollowTransport rebuilds that state from a song position, so its
 * arithmetic has to agree with AdvanceMotion. Prepare must run first; it sizes the lines and fixes
 * latency_, which the wet and dry paths share.
 */
#include "effects/fx/modulation/Spatial3DEffect.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>

#include "effects/catalogue/EffectRegistry.h"
#include "effects/fx/modulation/TimeEffectSupport.h"
#include "engine/dsp/BiquadDesign.h"
#include "engine/dsp/ScopedFlushDenormals.h"

namespace tonewell {
namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kSpatial3DTwoPi = 2.0 * std::numbers::pi;

// The index is the motionMode value, so the order has to match the cases in PathOffsets. The count
// of 7 is repeated in the parameter row and in PathOptions.
constexpr const char* kPathLabels[] = {"Off", "Orbit", "Arc", "Figure 8", "Spiral", "Drift", "Pendulum"};
constexpr const char* kDirectionLabels[] = {"Forward", "Reverse"};
constexpr const char* kListenLabels[] = {"Headphones", "Speakers"};
constexpr const char* kMovementLabels[] = {"Smooth", "Doppler"};

// Indexed by the Row enumerators, as values_ is, so rows and enum have to change together. The
// limits matter elsewhere too: Prepare sizes main_ for a distance of at most 10 m.
const ParameterTableRow kSpatial3DRows[] = {
    {"azimuth", "Azimuth", 0, -180, 180, "deg", "Position", false, 0.5},
    {"elevation", "Elevation", 0, -90, 90, "deg", "Position", false, 0.5},
    {"distance", "Distance", 1.5, 0.2, 10, "m", "Position", false, 0.05},
    {"motionMode", "Motion", 0, 0, 6, "enum", "Motion", false, 1, kPathLabels, 7},
    {"motionRate", "Rate", 0.06, 0.01, 4, "Hz", "Motion", false, 0.01},
    {"syncMode", "Sync", 0, 0, 1, "enum", "Motion", false, 1, kSyncModeLabelTexts, 2},
    {"syncDivision", "Division", 0, 0, 14, "enum", "Motion", false, 1, kSyncDivisionLabelTexts, kSyncDivisionCount},
    {"motionDepth", "Sweep", 0.6, 0, 1, "amount", "Motion", false, 0.01},
    {"motionElevDepth", "Height Sweep", 0.3, 0, 1, "amount", "Motion", false, 0.01},
    {"motionDistDepth", "Distance Sweep", 0.2, 0, 1, "amount", "Motion", false, 0.01},
    {"motionDirection", "Direction", 0, 0, 1, "enum", "Motion", true, 1, kDirectionLabels, 2},
    {"motionPhase", "Start Phase", 0, 0, 360, "deg", "Motion", true, 1},
    {"motionSmooth", "Glide", 0.4, 0, 1, "amount", "Motion", true, 0.01},
    {"motionSeed", "Drift Seed", 1, 0, 999, "amount", "Motion", true, 1},
    {"roomAmount", "Room", 0.25, 0, 1, "amount", "Space", false, 0.01},
    {"listenMode", "Listening", 0, 0, 1, "enum", "Space", false, 1, kListenLabels, 2},
    {"delayMode", "Movement", 0, 0, 1, "enum", "Space", true, 1, kMovementLabels, 2},
    {"mix", "Mix", 1, 0, 1, "amount", "Output", false, 0.01},
    {"outputTrim", "Trim", 0, -12, 12, "dB", "Output", true, 0.1},
};

// azimuth, elevation, distance, motionMode, motionRate, motionDepth, motionElevDepth,
// motionDistDepth, motionSmooth, roomAmount, listenMode, motionPhase, motionDirection,
// syncMode, syncDivision, motionSeed.
struct Spatial3DPresetRow {
    const char* id;
    const char* name;
    double v[16];
};
// FactoryPresets copies these numbers without CleanParameterValue, so they have to lie inside
// their rows' ranges already. A rate of 0.0625 Hz is one cycle in 16 s.
const Spatial3DPresetRow kSpatial3DPresetRows[] = {
    {"static-centre", "Static \xC2\xB7 Centre", {0, 0, 1.5, 0, 0.06, 0, 0, 0, 0.4, 0.2, 0, 0, 0, 0, 0, 1}},
    {"gentle-orbit", "Gentle Orbit", {0, 0, 1.8, 1, 0.0625, 0.6, 0.25, 0.3, 0.55, 0.3, 0, 0, 0, 0, 0, 1}},
    {"slow-carousel", "Slow Carousel", {0, 0, 2.2, 1, 0.0333, 1, 0.1, 0.2, 0.7, 0.35, 0, 0, 0, 0, 0, 1}},
    {"wide-sway", "Wide Sway", {0, 0, 1.6, 3, 0.14, 0.85, 0, 0, 0.45, 0.2, 0, 0, 0, 0, 0, 1}},
    {"overhead-arc", "Overhead Arc", {0, 0, 1.8, 2, 0.0625, 0.5, 1, 0.25, 0.5, 0.3, 0, 0, 0, 0, 0, 1}},
    {"figure-of-eight", "Figure of Eight", {0, 0, 1.8, 3, 0.0833, 0.8, 0.7, 0, 0.45, 0.25, 0, 0, 0, 0, 0, 1}},
    {"fly-by", "Fly-By", {0, 0, 2.5, 6, 0.04, 1, 0.3, 0.7, 0.6, 0.4, 0, 0, 0, 0, 0, 1}},
    {"ambient-drift", "Ambient Drift", {0, 0, 2.4, 5, 0.025, 0.7, 0.5, 0.4, 0.85, 0.45, 0, 0, 0, 0, 0, 1}},
    {"rising-spiral", "Rising Spiral", {0, -20, 2, 4, 0.05, 0.6, 0.8, 0.35, 0.6, 0.35, 0, 0, 0, 0, 0, 1}},
    {"tempo-orbit-bar", "Tempo Orbit \xC2\xB7 1 Bar", {0, 0, 1.8, 1, 0.5, 0.6, 0.2, 0.2, 0.5, 0.3, 0, 0, 0, 1, 0, 1}},
    {"speaker-safe-sway", "Speaker Safe Sway", {0, 0, 1.5, 3, 0.1, 0.75, 0, 0.1, 0.5, 0.15, 1, 0, 0, 0, 0, 1}},
};

// Speed of each phase relative to the motion rate: at 0.06 Hz the first goes round in 16.7 s, the
// second in 8.3 s and the third in 66.7 s. The last four serve Drift, and their ratios bring them
// back together only after 100 cycles of the rate.
constexpr double kPathMultiples[7] = {1.0, 2.0, 0.25, 0.37, 0.61, 0.29, 0.23};

double Frac(double x) noexcept { return x - std::floor(x); }

std::vector<std::string> Labels(const char* const* labels, std::size_t count) {
    return std::vector<std::string>(labels, labels + count);
}

// A peaking or shelving section, or the identity when the gain is negligible; the
// frequency is kept within [20, 0.45·rate].
BiquadCoefficients EarSection(bool shelf, double fs, double frequency, double gainDb, double qOrSlope) noexcept {
    if (std::fabs(gainDb) < 1e-4) return BiquadCoefficients{};
    const double f = std::clamp(frequency, 20.0, 0.45 * fs);
    return shelf ? DesignHighShelf(f, std::clamp(qOrSlope, 0.1, 2.0), gainDb, fs)
                 : DesignPeakingEQ(f, std::max(qOrSlope, 0.05), gainDb, fs);
}

} // namespace

// Interpolates linearly: a delay of 10.25 takes Tap(11) and goes a quarter of the way to Tap(12).
// The clamp keeps k + 2 within the n samples held, so a delay that is too long stays on the oldest
// pair.
float Spatial3DEffect::Line::Read(double delay) const noexcept {
    const std::size_t n = samples.size();
    const double d = std::clamp(delay, 0.0, static_cast<double>(n) - 2.0);
    const auto k = static_cast<std::size_t>(d);
    const float t = static_cast<float>(d - static_cast<double>(k));
    const float newer = Tap(k + 1);
    const float older = Tap(k + 2);
    return newer + t * (older - newer);
}

Spatial3DEffect::Spatial3DEffect() noexcept {
    for (std::size_t i = 0; i < kRowCount; ++i) values_[i] = kSpatial3DRows[i].defaultValue;
}

std::span<const ParameterTableRow> Spatial3DEffect::ParameterTable() noexcept { return kSpatial3DRows; }
std::vector<std::string> Spatial3DEffect::PathOptions() { return Labels(kPathLabels, 7); }
std::vector<std::string> Spatial3DEffect::OutputOptions() { return Labels(kListenLabels, 2); }
std::vector<std::string> Spatial3DEffect::MotionOptions() { return Labels(kMovementLabels, 2); }
std::vector<std::string> Spatial3DEffect::DirectionOptions() { return Labels(kDirectionLabels, 2); }

std::vector<FactoryPreset> Spatial3DEffect::FactoryPresets() {
    // Maps the sixteen columns to rows in the order given above the table. Mix, delayMode and
    // outputTrim have no column and are set by hand below, so each of the 19 rows gets a value. A
    // new row needs a column or a line there, or the presets store 0 for it.
    static constexpr Row kColumns[16] = {kAzimuth,        kElevation,      kDistance,    kMotionMode,
                                         kMotionRate,     kMotionDepth,    kMotionElevDepth, kMotionDistDepth,
                                         kMotionSmooth,   kRoomAmount,     kListenMode,  kMotionPhase,
                                         kMotionDirection, kSyncMode,      kSyncDivision, kMotionSeed};
    std::vector<FactoryPreset> out;
    for (const Spatial3DPresetRow& r : kSpatial3DPresetRows) {
        double values[kRowCount] = {};
        for (int c = 0; c < 16; ++c) values[kColumns[c]] = r.v[c];
        values[kMix] = 1.0;
        values[kDelayMode] = 0.0;
        values[kOutputTrim] = 0.0;
        FactoryPreset p;
        p.id = r.id;
        p.name = r.name;
        p.isFactory = true;
        p.isDefault = false;
        for (std::size_t i = 0; i < kRowCount; ++i) {
            p.parameters[kSpatial3DRows[i].key] = values[i];
            p.parameterOrder.push_back(kSpatial3DRows[i].key);
        }
        out.push_back(std::move(p));
    }
    return out;
}

double Spatial3DEffect::EffectiveRateHz() const noexcept {
    return EffectiveSyncedRate(values_[kMotionRate], values_[kSyncMode], values_[kSyncDivision], tempo_.bpm, 0.01, 4.0);
}

void Spatial3DEffect::Prepare(double fs, int maxBlock) {
    if (!(fs > 0.0) || maxBlock <= 0) return;
    sampleRate = fs;
    maxBlockSize = maxBlock;
    const float c = static_cast<float>(std::exp(-kSpatial3DTwoPi * std::min(1500.0, 0.49 * fs) / fs));
    // A one-pole low-pass with pole c delays low frequencies by c / (1 - c) samples. The 1500 Hz
    // is the darkest corner the head shadow reaches in ComputeGeometry, so g is the largest
    // correction subtracted there, about 4.6 samples at 48 kHz.
    const double g = c / std::max(1.0 - static_cast<double>(c), 1e-6);
    // Headroom that lets an ear hear earlier than the centre: half the largest interaural time,
    // 0.328 ms, plus g. At 48 kHz 15.74 + 4.61 rounds up to 21, and one more makes 22. Without it
    // the near ear's delay would fall below zero and Line::Read would clamp it, shrinking the time
    // difference.
    latency_ = static_cast<int>(std::ceil(0.00032790769474424694 * fs + g)) + 1;
    // Covers 10 m of travel at 343 m/s (29.15 ms) and the full interaural time of 0.656 ms on top
    // of the latency.
    main_.Resize(std::max<std::size_t>(4, static_cast<std::size_t>(std::ceil(0.02981033433992581 * fs)) + latency_ + 8));
    floor_.Resize(std::max<std::size_t>(4, static_cast<std::size_t>(std::ceil(0.004 * fs)) + 4));
    room_.Resize(std::max<std::size_t>(4, static_cast<std::size_t>(std::ceil(0.045 * fs)) + 4));
    dryLeft_.Resize(static_cast<std::size_t>(latency_) + 4);
    dryRight_.Resize(static_cast<std::size_t>(latency_) + 4);
    outputGlide_ = static_cast<float>(1.0 - std::exp(-100.0 / fs));
    const int glide = GlideSamples(0.01, fs);
    for (LinearGlide* g : {&azimuthGlide_, &elevationGlide_, &distanceGlide_, &roomGlide_, &mixGlide_, &trimGlide_})
        g->SetLength(glide);
    floorTap_ = std::min(static_cast<std::size_t>(0.0007 * fs), floor_.samples.size() - 1);
    // Early reflection times in seconds, 657, 926, 1300 and 1627 samples at 48 kHz. The longest
    // has to stay below the 45 ms that room_ holds.
    const double taps[4] = {0.0137, 0.0193, 0.0271, 0.0339};
    for (int k = 0; k < 4; ++k) roomTaps_[k] = static_cast<std::size_t>(taps[k] * fs);
    prepared_ = true;
    Reset();
}

void Spatial3DEffect::Reset() {
    main_.Clear();
    floor_.Clear();
    room_.Clear();
    dryLeft_.Clear();
    dryRight_.Clear();
    shadow_[0] = shadow_[1] = 0.0f;
    distanceState_ = 0.0f;
    reflections_[0] = reflections_[1] = 0.0f;
    for (int e = 0; e < 2; ++e) {
        notchState_[e].Reset();
        shelfState_[e].Reset();
    }
    notch_ = shelf_ = BiquadCoefficients{};
    const double start = Frac(values_[kMotionPhase] / 360.0);
    std::fill(std::begin(phases_), std::end(phases_), start);
    azimuth_ = values_[kAzimuth];
    elevation_ = values_[kElevation];
    distance_ = values_[kDistance];
    motionPrimed_ = false;
    transport_.Forget();
    current_ = Geometry{};
    // The first step slides from this neutral geometry to the computed one, so its delays begin at
    // the plain latency.
    current_.delayLeft = current_.delayRight = latency_;
    stepNext_ = current_;
    stepDone_ = 0;
    itdUs_ = ildDb_ = 0.0;
    // Makes the next Process jump the glides to their targets, so settings changed since then are
    // not swept to.
    primed_ = false;
    UpdateReadBacks();
}

void Spatial3DEffect::SetParameter(const std::string& id, double value) {
    // Tempo is kept in tempo_, outside the table, and affects the motion through EffectiveRateHz.
    if (id == "bpm") {
        tempo_.Set(value);
        return;
    }
    const std::size_t row = FindParameterRow(kSpatial3DRows, id);
    double clean = 0.0;
    if (row == kNoParameterRow || !CleanParameterValue(kSpatial3DRows[row], value, clean)) return;
    values_[row] = clean;
}

double Spatial3DEffect::GetParameter(const std::string& id) const {
    if (id == "bpm") return tempo_.bpm;
    if (id == "effectiveRate") return EffectiveRateHz();
    if (id == "currentAzimuth") return readAzimuth_;
    if (id == "currentElevation") return readElevation_;
    if (id == "currentDistance") return readDistance_;
    if (id == "currentItdUs") return itdUs_;
    if (id == "currentIldDb") return ildDb_;
    const std::size_t row = FindParameterRow(kSpatial3DRows, id);
    return row == kNoParameterRow ? 0.0 : values_[row];
}

void Spatial3DEffect::UpdateDrift() noexcept {
    const int seed = static_cast<int>(values_[kMotionSeed]);
    if (seed == seedInUse_) return;
    for (int i = 0; i < 4; ++i) {
        // A repeatable hash: the fraction of a greatly enlarged sine gives the same four angles
        // for the same seed, so a drift can be reproduced. seedInUse_ avoids repeating the work at
        // each step.
        const double h = std::sin(78.233 * i + 12.9898 * seed) * 43758.5453;
        driftOffsets_[i] = Frac(h) * kSpatial3DTwoPi;
    }
    seedInUse_ = seed;
}

// Returns offsets without applying them: da and de are degrees to add, and k is a factor on the
// distance. p holds phases in turns; s flips their sign, which reverses the sines but leaves the
// cosine in case 6 as it was.
void Spatial3DEffect::PathOffsets(const double* p, double& da, double& de, double& k) const noexcept {
    const int mode = static_cast<int>(values_[kMotionMode]);
    const double s = static_cast<int>(values_[kMotionDirection]) == 1 ? -1.0 : 1.0;
    const double D = values_[kMotionDepth], H = values_[kMotionElevDepth], R = values_[kMotionDistDepth];
    da = 0.0;
    de = 0.0;
    k = 1.0;
    switch (mode) {
    case 1:
        // A full turn whatever D is, so the phase wrapping from 1 to 0 is a jump of exactly 360
        // degrees, which AdvanceMotion takes out. A partial sweep in this form would snap back
        // once per cycle.
        da = 360.0 * s * p[0];
        de = 30.0 * H * std::sin(kSpatial3DTwoPi * s * p[0]);
        k = 1.0 + 0.4 * R * std::sin(kSpatial3DTwoPi * s * p[0]);
        break;
    case 2:
        de = 80.0 * H * std::sin(kSpatial3DTwoPi * s * p[0]);
        k = 1.0 + 0.3 * R * std::sin(kSpatial3DTwoPi * s * p[1]);
        break;
    case 3:
        // Height moves at twice the speed of the sideways swing, which draws the eight.
        da = 70.0 * D * std::sin(kSpatial3DTwoPi * s * p[0]);
        de = 40.0 * H * std::sin(kSpatial3DTwoPi * s * p[1]);
        break;
    case 4:
        da = 360.0 * s * p[0];
        de = 70.0 * H * std::sin(kSpatial3DTwoPi * s * p[2]);
        k = 1.0 + 0.5 * R * std::sin(kSpatial3DTwoPi * s * p[2]);
        break;
    case 5:
        // The weights add up to 1, so the angle stays within ±120 · D: a sweep of 0.7 wanders at
        // most 84 degrees either way.
        da = 120.0 * D *
             (0.6 * std::sin(kSpatial3DTwoPi * s * p[3] + driftOffsets_[0]) + 0.4 * std::sin(kSpatial3DTwoPi * s * p[4] + driftOffsets_[1]));
        de = 45.0 * H * std::sin(kSpatial3DTwoPi * s * p[5] + driftOffsets_[2]);
        k = 1.0 + 0.4 * R * std::sin(kSpatial3DTwoPi * s * p[6] + driftOffsets_[3]);
        break;
    case 6:
        // A one-sided swing from the set azimuth to 180 · D and back; a sweep of 0.6 reaches 108
        // degrees.
        da = 90.0 * D * (1.0 - std::cos(kSpatial3DTwoPi * s * p[0]));
        de = 20.0 * H * std::sin(kSpatial3DTwoPi * s * p[0]);
        k = 1.0 + 0.6 * R * std::sin(kSpatial3DTwoPi * s * p[0]);
        break;
    default: break;
    }
}

void Spatial3DEffect::AdvanceMotion(int n) noexcept {
    const double fs = sampleRate;
    const double r = EffectiveRateHz();
    const int mode = static_cast<int>(values_[kMotionMode]);
    // Off leaves the phases where they are, so a path switched on again resumes from there.
    if (mode != 0)
        for (int k = 0; k < 7; ++k) phases_[k] = Frac(phases_[k] + kPathMultiples[k] * r * n / fs);
    UpdateDrift();
    double da = 0.0, de = 0.0, k = 1.0;
    PathOffsets(phases_, da, de, k);
    double targetAz = azimuthGlide_.Advance(n) + da;
    const double targetEl = std::clamp(elevationGlide_.Advance(n) + de, -90.0, 90.0);
    const double targetDist = std::clamp(distanceGlide_.Advance(n) * k, 0.2, 10.0);
    // The first step after a reset lands on its target, as there is no earlier position to glide
    // from.
    if (!motionPrimed_) {
        azimuth_ = targetAz;
        elevation_ = targetEl;
        distance_ = targetDist;
        motionPrimed_ = true;
        return;
    }
    // Picks the turn nearest the current angle: from 350 towards 5 the target becomes 365, so the
    // source goes on 15 degrees instead of back 345. azimuth_ can therefore run past a full turn,
    // and UpdateReadBacks folds it.
    targetAz += 360.0 * std::round((azimuth_ - targetAz) / 360.0);
    // Time constant between 10 and 200 ms: the default glide of 0.4 gives 0.01 + 0.19 · 0.4 =
    // 0.086 s.
    const double c = std::exp(-n / ((0.01 + 0.19 * values_[kMotionSmooth]) * fs));
    azimuth_ = targetAz + (azimuth_ - targetAz) * c;
    elevation_ = targetEl + (elevation_ - targetEl) * c;
    distance_ = targetDist + (distance_ - targetDist) * c;
}

void Spatial3DEffect::FollowTransport(std::int64_t position) noexcept {
    constexpr int N = kStep;
    const double fs = sampleRate;
    // Steps start on the multiples of N from position 0. The step `last` is the latest
    // whose motion has been taken: the one in progress, or the one just ended when the
    // position starts a new step.
    const std::int64_t step = position >= 0 ? position / N : -((-position + N - 1) / N);
    // Negative positions round down, which keeps into between 0 and N - 1: position -1 lies in
    // step -1 with N - 1 samples done. At 2N, into is 0 and the last step taken is step 1.
    const int into = static_cast<int>(position - step * N);
    const std::int64_t last = into == 0 ? step - 1 : step;
    if (position == 0) {
        // Where Reset leaves the motion: the path at its start phase, the first step still
        // to take it.
        std::fill(std::begin(phases_), std::end(phases_), Frac(values_[kMotionPhase] / 360.0));
        motionPrimed_ = false;
        notch_ = shelf_ = BiquadCoefficients{};
        current_ = Geometry{};
        current_.delayLeft = current_.delayRight = latency_;
        stepNext_ = current_;
        stepDone_ = 0;
        return;
    }
    const int mode = static_cast<int>(values_[kMotionMode]);
    const double r = mode != 0 ? EffectiveRateHz() : 0.0;
    const double start = Frac(values_[kMotionPhase] / 360.0);
    UpdateDrift();
    const auto phasesAfter = [&](std::int64_t j, double* out) {
        // The step starting at j·N moves the phases on by one step before it is taken.
        for (int k = 0; k < 7; ++k)
            out[k] = TransportFollower::Cycles(start, kPathMultiples[k] * r / fs, (j + 1) * N);
    };
    // The same glide as AdvanceMotion with n = N. If the two differed, a jump would land somewhere
    // other than where playing up to that point leads.
    const double c = std::exp(-N / ((0.01 + 0.19 * values_[kMotionSmooth]) * fs));
    // The glide behind the path forgets where it started well within 1.5 s (its longest
    // time constant is 0.2 s).
    const std::int64_t warmUp = static_cast<std::int64_t>(std::ceil(1.5 * fs / N));
    // Playback from zero starts its glide at step 0, so the replay reaches back no further.
    // Positions before zero have no such start and take the full warm-up.
    const std::int64_t first = last >= 0 ? std::max<std::int64_t>(last - warmUp, 0) : last - warmUp;
    double az = 0.0, el = 0.0, dist = 1.5, beforeAz = 0.0, beforeEl = 0.0, beforeDist = 1.5;
    double p[7] = {};
    for (std::int64_t j = first; j <= last; ++j) {
        phasesAfter(j, p);
        double da = 0.0, de = 0.0, k = 1.0;
        PathOffsets(p, da, de, k);
        // Takes the targets of the glides, as if the controls had settled long ago.
        double targetAz = azimuthGlide_.target + da;
        const double targetEl = std::clamp(elevationGlide_.target + de, -90.0, 90.0);
        const double targetDist = std::clamp(distanceGlide_.target * k, 0.2, 10.0);
        beforeAz = az;
        beforeEl = el;
        beforeDist = dist;
        if (j == first) {
            az = targetAz;
            el = targetEl;
            dist = targetDist;
            continue;
        }
        targetAz += 360.0 * std::round((az - targetAz) / 360.0);
        az = targetAz + (az - targetAz) * c;
        el = targetEl + (el - targetEl) * c;
        dist = targetDist + (dist - targetDist) * c;
    }
    // Happens when step 0 is the only one taken. With no earlier position, both ends are equal and
    // the source holds still through the step.
    if (first == last) {
        beforeAz = az;
        beforeEl = el;
        beforeDist = dist;
    }
    std::copy(std::begin(p), std::end(p), phases_);
    motionPrimed_ = true;
    const double room = roomGlide_.value;
    // The geometry of the step before the last, then of the last: the step in progress
    // moves from one to the other.
    azimuth_ = beforeAz;
    elevation_ = beforeEl;
    distance_ = beforeDist;
    // ComputeGeometry also overwrites notch_ and shelf_, so the earlier step goes first and its
    // filters are saved before the later one replaces them.
    const Geometry before = ComputeGeometry(speakers_, doppler_, room);
    notchPrevious_ = notch_;
    shelfPrevious_ = shelf_;
    azimuth_ = az;
    elevation_ = el;
    distance_ = dist;
    stepNext_ = ComputeGeometry(speakers_, doppler_, room);
    // On a step boundary stepDone_ is 0 and Process takes a new step at once. Inside a step it
    // finishes the remaining N - into samples, sliding from before to stepNext_.
    if (into == 0) {
        current_ = stepNext_;
        stepDone_ = 0;
    } else {
        current_ = before;
        stepDone_ = into;
    }
}

// Works from azimuth_, elevation_, distance_ and latency_ and, besides its result, writes notch_,
// shelf_, itdUs_ and ildDb_. speakers and doppler can lie between 0 and 1 while a mode change
// glides, so they scale terms instead of selecting them.
Spatial3DEffect::Geometry Spatial3DEffect::ComputeGeometry(double speakers, double doppler, double roomAmount) noexcept {
    const double fs = sampleRate;
    const double az = azimuth_ * kPi / 180.0;
    const double elDeg = std::clamp(elevation_, -90.0, 90.0);
    const double el = elDeg * kPi / 180.0;
    const double dist = std::clamp(distance_, 0.2, 10.0);
    const double headphones = 1.0 - speakers;
    Geometry g;

    // Lateral position and the interaural time of a 8.75 cm head (Woodworth); speakers
    // carry no time difference.
    const double v = std::clamp(std::sin(az) * std::cos(el), -1.0, 1.0);
    // Straight to the right v is 1 and w is pi / 2, so the time is 2.5708 · 255.102, about 656
    // microseconds. Each ear moves by half of it, one later and the other earlier.
    const double w = std::asin(v);
    itdUs_ = (w + std::sin(w)) * 255.102 * headphones;
    const double halfItd = (w + std::sin(w)) * 0.000127551 * headphones;
    // Travel time, added in Doppler mode: 1.5 m is 4.37 ms, about 210 samples at 48 kHz.
    const double propagation = doppler * dist / 343.0 * fs;
    const double sideScale = 1.0 - 0.5 * speakers;
    const double right = std::max(v, 0.0) * sideScale, left = std::max(-v, 0.0) * sideScale;
    const auto pole = [fs](double corner) {
        return static_cast<float>(std::exp(-kSpatial3DTwoPi * std::clamp(corner, 10.0, 0.49 * fs) / fs));
    };
    // The far ear is shadowed: a source on the right darkens the left ear.
    g.blendLeft = static_cast<float>(right);
    g.blendRight = static_cast<float>(left);
    // The corner falls from 20 kHz with no shadow to 20000 · 0.075 = 1500 Hz in full shadow, and
    // is about 5480 Hz halfway. A lower end point would also need a larger latency_ in Prepare.
    g.poleLeft = pole(20000.0 * std::pow(0.075, std::clamp(right, 0.0, 1.0)));
    g.poleRight = pole(20000.0 * std::pow(0.075, std::clamp(left, 0.0, 1.0)));
    const double qL = std::clamp(static_cast<double>(g.poleLeft), 0.0, 0.999999);
    const double qR = std::clamp(static_cast<double>(g.poleRight), 0.0, 0.999999);
    const double z = latency_;
    // The last terms take out the shadow filter's own low-frequency delay.
    g.delayLeft = z + propagation + halfItd * fs - right * qL / (1.0 - qL);
    // Scaled by the blend, since just that share of the signal passes through the filter.
    g.delayRight = z + propagation - halfItd * fs - left * qR / (1.0 - qR);

    // Level difference between the ears in dB, up to 9 on headphones and 16 on speakers at 1 m or
    // more. Closer sources widen it, by a factor of 1.64 at 0.2 m.
    const double u = (9.0 + 7.0 * speakers) * v * (1.0 + 0.8 * std::max(1.0 - dist, 0.0));
    ildDb_ = u;
    const double distanceGain = std::clamp(1.5 / std::max(dist, 0.25), 0.1, 2.0);
    // The far ear takes 65 percent of the difference as a cut and the near ear 35 percent as a
    // boost. At u = 9 the left falls by 5.85 dB and the right rises by 3.15 dB, before the
    // distance gain. The branches meet at u = 0, so crossing the centre makes no step.
    if (u >= 0.0) {
        g.gainLeft = static_cast<float>(std::pow(10.0, -0.0325 * u) * distanceGain);
        g.gainRight = static_cast<float>(std::pow(10.0, 0.0175 * u) * distanceGain);
    } else {
        g.gainLeft = static_cast<float>(std::pow(10.0, -0.0175 * u) * distanceGain);
        g.gainRight = static_cast<float>(std::pow(10.0, 0.0325 * u) * distanceGain);
    }
    // 0 straight ahead, 0.5 at the side or overhead and 1 behind, so the floor bounce grows as the
    // source moves to the rear.
    const double rear = 0.5 - 0.5 * std::cos(el) * std::cos(az);
    g.floorGain = static_cast<float>(0.25 * rear * headphones);

    const double nElevation = std::clamp(elDeg / 90.0, -1.0, 1.0);
    // The notch climbs with the source, from about 6000 Hz straight below through 8124 Hz at ear
    // height to 11000 Hz straight above. It is 9 dB deep on headphones and 3.5 dB on speakers.
    notch_ = EarSection(false, fs, std::exp(9.00258265 + 0.30306790 * nElevation), -9.0 + 5.5 * speakers, 3.0);
    // On headphones at ear height this is +2 dB in front and -8 dB behind. Straight above, 3 + 1 -
    // 4 cancels and EarSection returns the identity.
    const double shelfDb = (3.0 * nElevation + 2.0 * (1.0 - rear) - (4.0 - 4.0 * std::cos(el) * std::cos(az))) *
                           (1.0 - 0.4 * speakers);
    shelf_ = EarSection(true, fs, 4500.0, shelfDb, 0.7);

    // Air damping starts beyond 1.5 m and is complete at 10 m, where the corner has dropped from
    // 20 kHz to 4 kHz.
    g.airAmount = std::clamp((dist - 1.5) / 8.5, 0.0, 1.0);
    g.airPole = std::exp(-kSpatial3DTwoPi * std::clamp(20000.0 * std::pow(0.2, g.airAmount), 10.0, 0.49 * fs) / fs);
    // Distant sources send more to the room: at 1.5 m a is 0.2, so a room amount of 0.25 gives
    // (0.25 + 0.15) · 0.25 = 0.1. The rise ends at 5.5 m.
    const double a = std::clamp((dist - 0.5) * 0.2, 0.0, 1.0);
    g.roomSend = static_cast<float>((0.25 + 0.75 * a) * roomAmount);
    g.reflectionPole = std::exp(-kSpatial3DTwoPi * std::min(0.49 * fs, 4000.0) / fs);
    return g;
}

void Spatial3DEffect::UpdateReadBacks() noexcept {
    // Folds the running angle into -180 up to but not including 180: 370 reads as 10, and 180 as
    // -180.
    readAzimuth_ = std::fmod(180.0 + azimuth_, 360.0);
    if (readAzimuth_ < 0.0) readAzimuth_ += 360.0;
    readAzimuth_ -= 180.0;
    readElevation_ = std::clamp(elevation_, -90.0, 90.0);
    readDistance_ = std::clamp(distance_, 0.2, 10.0);
}

void Spatial3DEffect::Process(const float* const* inputs, float* const* outputs, int n) {
    if (outputs == nullptr || n < 1) return;
    if (!prepared_) {
        for (int c = 0; c < 2; ++c)
            if (inputs != nullptr && inputs[c] != nullptr && outputs[c] != nullptr)
                std::copy(inputs[c], inputs[c] + n, outputs[c]);
        return;
    }
    const ScopedFlushDenormals noDenormals;
    const float* in0 = timefx::Input(inputs, 0);
    const float* in1 = timefx::Input(inputs, 1);
    const float trimTarget = static_cast<float>(std::pow(10.0, values_[kOutputTrim] / 20.0));
    const float mixTarget = static_cast<float>(values_[kMix]);
    const double speakersTarget = static_cast<int>(values_[kListenMode]) == 1 ? 1.0 : 0.0;
    const double dopplerTarget = static_cast<int>(values_[kDelayMode]) == 1 ? 1.0 : 0.0;
    const bool doppler = dopplerTarget > 0.5;
    // Aiming sets targets only. Azimuth, elevation, distance and room advance once per step, mix
    // and trim once per sample.
    azimuthGlide_.Aim(values_[kAzimuth]);
    elevationGlide_.Aim(values_[kElevation]);
    distanceGlide_.Aim(values_[kDistance]);
    roomGlide_.Aim(values_[kRoomAmount]);
    mixGlide_.Aim(mixTarget);
    trimGlide_.Aim(trimTarget);
    if (!primed_) {
        for (LinearGlide* g : {&azimuthGlide_, &elevationGlide_, &distanceGlide_, &roomGlide_, &mixGlide_, &trimGlide_})
            g->Jump(g->target);
        speakers_ = speakersTarget;
        doppler_ = dopplerTarget;
        mix_ = mixTarget;
        trim_ = trimTarget;
        primed_ = true;
    }
    // Has to follow the priming above, because FollowTransport reads the glide targets, speakers_
    // and doppler_.
    if (std::int64_t at = 0; transport_.Begin(n, at)) FollowTransport(at);
    // Each pair shares one reflection between the sides, the first and third leaning left, the
    // others right. The pairs add up to 0.5, 0.4, 0.32 and 0.25, so later reflections are weaker.
    const float weightsL[4] = {0.425f, 0.08f, 0.216f, 0.025f};
    const float weightsR[4] = {0.075f, 0.32f, 0.104f, 0.225f};

    // The motion and the geometry move in steps of kStep samples on the stream's own grid:
    // a step the block ends in goes on in the next block, so the host's block size does
    // not move the steps.
    constexpr int N = kStep;
    for (int i = 0; i < n;) {
        if (stepDone_ == 0) {
            AdvanceMotion(N);
            // Mode changes fade over a 20 ms time constant. The snap below ends the fade exactly
            // on 0 or 1, which an exponential approach would otherwise only near.
            const double modeGlide = 1.0 - std::exp(-N / (0.02 * sampleRate));
            speakers_ += modeGlide * (speakersTarget - speakers_);
            doppler_ += modeGlide * (dopplerTarget - doppler_);
            if (std::fabs(speakersTarget - speakers_) < 1e-4) speakers_ = speakersTarget;
            if (std::fabs(dopplerTarget - doppler_) < 1e-4) doppler_ = dopplerTarget;
            // Saved before ComputeGeometry overwrites them, as the step's start filters.
            notchPrevious_ = notch_;
            shelfPrevious_ = shelf_;
            stepNext_ = ComputeGeometry(speakers_, doppler_, roomGlide_.Advance(N));
        }
        const Geometry& previous = current_;
        const Geometry& next = stepNext_;
        const float e = static_cast<float>(next.reflectionPole);
        // Stops at the end of the step or of the block, whichever comes first. With 10 samples
        // left and stepDone_ at N - 4, four finish this step and six go to the next.
        const int stepEnd = std::min(N, stepDone_ + (n - i));
        for (int j = stepDone_ + 1; j <= stepEnd; ++j, ++i) {
            // Reaches 1 on the step's last sample, so the slide ends on stepNext_ and the next
            // step continues from there without a jump.
            const double u = static_cast<double>(j) / N;
            const float uf = static_cast<float>(u);
            const auto lerp = [uf](float a, float b) { return a + uf * (b - a); };
            const float H = lerp(static_cast<float>(previous.airPole), static_cast<float>(next.airPole));
            const float I = lerp(static_cast<float>(previous.airAmount), static_cast<float>(next.airAmount));
            const float xL = timefx::Read(in0, i);
            const float xR = in1 != nullptr ? timefx::Read(in1, i) : xL;
            const float mono = 0.5f * (xL + xR);
            distanceState_ = (1.0f - H) * mono + H * distanceState_;
            if (std::fabs(distanceState_) < 1e-25f) distanceState_ = 0.0f;
            const float a = (1.0f - I) * mono + I * distanceState_;
            floor_.Write(a);
            // The current sample is already in the line, so the extra one makes the tap floorTap_
            // samples old.
            const float b = a + lerp(previous.floorGain, next.floorGain) * floor_.Tap(floorTap_ + 1);
            main_.Write(b);

            float earL, earR;
            // Doppler slides a single read point along the line, which bends the pitch as the
            // delay changes. Smooth crossfades two fixed read points, so the delay changes without
            // a pitch bend.
            if (doppler) {
                earL = main_.Read(previous.delayLeft + u * (next.delayLeft - previous.delayLeft));
                earR = main_.Read(previous.delayRight + u * (next.delayRight - previous.delayRight));
            } else {
                earL = (1.0f - uf) * main_.Read(previous.delayLeft) + uf * main_.Read(next.delayLeft);
                earR = (1.0f - uf) * main_.Read(previous.delayRight) + uf * main_.Read(next.delayRight);
            }
            const float ear[2] = {earL, earR};
            const float pole[2] = {next.poleLeft, next.poleRight};
            const float blend[2] = {lerp(previous.blendLeft, next.blendLeft), lerp(previous.blendRight, next.blendRight)};
            // Mixing coefficients linearly is sound here because the stable range of a1 and a2 is
            // convex: if both end filters are stable, so is each one between them.
            const auto blendSection = [u](const BiquadCoefficients& a, const BiquadCoefficients& b) {
                return BiquadCoefficients{a.b0 + u * (b.b0 - a.b0), a.b1 + u * (b.b1 - a.b1), a.b2 + u * (b.b2 - a.b2),
                                          a.a1 + u * (b.a1 - a.a1), a.a2 + u * (b.a2 - a.a2)};
            };
            const BiquadCoefficients notch = blendSection(notchPrevious_, notch_);
            const BiquadCoefficients shelf = blendSection(shelfPrevious_, shelf_);
            float shaped[2];
            for (int c = 0; c < 2; ++c) {
                float y = ear[c];
                // Runs even when the blend is 0, so the filter state is current when the source
                // swings to the other side.
                shadow_[c] = y + pole[c] * (shadow_[c] - y);
                if (std::fabs(shadow_[c]) < 1e-25f) shadow_[c] = 0.0f;
                if (blend[c] > 0.0f) y = y * (1.0f - blend[c]) + shadow_[c] * blend[c];
                shaped[c] = static_cast<float>(shelfState_[c].Process(shelf, notchState_[c].Process(notch, y)));
            }
            const float gainL = lerp(previous.gainLeft, next.gainLeft);
            const float gainR = lerp(previous.gainRight, next.gainRight);

            const float send = lerp(previous.roomSend, next.roomSend);
            // Written even when the send is 0, so old sound does not linger in the line and return
            // when the room is turned up again.
            room_.Write(send * a);
            float erL = 0.0f, erR = 0.0f;
            if (send > 0.0f) {
                float eL = 0.0f, eR = 0.0f;
                for (int k = 0; k < 4; ++k) {
                    const float t = room_.Tap(roomTaps_[k] + 1);
                    eL += weightsL[k] * t;
                    eR += weightsR[k] * t;
                }
                reflections_[0] = eL + e * (reflections_[0] - eL);
                reflections_[1] = eR + e * (reflections_[1] - eR);
                erL = reflections_[0];
                erR = reflections_[1];
            } else {
                reflections_[0] *= e;
                reflections_[1] *= e;
            }
            for (float& r : reflections_)
                if (std::fabs(r) < 1e-25f) r = 0.0f;

            // The one-pole behind the linear glide rounds off its corners, with a time constant of
            // 10 ms.
            mix_ += outputGlide_ * (static_cast<float>(mixGlide_.Next()) - mix_);
            trim_ += outputGlide_ * (static_cast<float>(trimGlide_.Next()) - trim_);
            const float wetL = shaped[0] * gainL + erL;
            const float wetR = shaped[1] * gainR + erR;
            dryLeft_.Write(xL);
            dryRight_.Write(xR);
            // Delays the dry signal by latency_, the same offset the wet path carries, so a
            // partial mix does not comb from that offset.
            const float dryL = dryLeft_.Tap(static_cast<std::size_t>(latency_) + 1);
            const float dryR = dryRight_.Tap(static_cast<std::size_t>(latency_) + 1);
            // The trim applies to the wet part only, so at mix 0 the output is the delayed input.
            if (outputs[0] != nullptr) outputs[0][i] = timefx::Finite(trim_ * wetL * mix_ + (1.0f - mix_) * dryL);
            if (outputs[1] != nullptr) outputs[1][i] = timefx::Finite(trim_ * wetR * mix_ + (1.0f - mix_) * dryR);
        }
        stepDone_ = stepEnd;
        // Only a finished step moves stepNext_ into current_; an unfinished one keeps both for the
        // next block.
        if (stepDone_ == N) {
            current_ = stepNext_;
            stepDone_ = 0;
        }
    }
    UpdateReadBacks();
    // These states feed back into themselves, so a NaN in one would outlast the block. Reset
    // clears them along with the delay lines.
    bool bad = !std::isfinite(distanceState_) || !std::isfinite(shadow_[0]) || !std::isfinite(shadow_[1]);
    for (int c = 0; c < 2; ++c)
        bad = bad || !std::isfinite(notchState_[c].s1) || !std::isfinite(shelfState_[c].s1) ||
              !std::isfinite(notchState_[c].s2) || !std::isfinite(shelfState_[c].s2);
    if (bad) Reset();
}

EffectTypeDescriptor MakeSpatial3DTypeDescriptor() {
    EffectTypeDescriptor d;
    d.uuid = Spatial3DEffect::kUuid;
    d.typeIds = {Spatial3DEffect::kTypeId};
    d.name = "Spatial 3D";
    d.category = "modulation";
    d.description = "Positions the signal anywhere around the listener \xE2\x80\x94 left, right, front, behind, above "
                    "and below \xE2\x80\x94 with animated panning presets. Best on headphones.";
    // Goes with the bpm id that SetParameter accepts.
    d.receivesTempo = true;
    d.parameters = CollectParameterDescriptors(kSpatial3DRows);
    d.presets = Spatial3DEffect::FactoryPresets();
    return d;
}

void RegisterSpatial3DEffect() {
    const EffectTypeDescriptor d = MakeSpatial3DTypeDescriptor();
    EffectRegistry::Instance().Register(d.uuid, d, [] { return std::unique_ptr<EffectProcessor>(new Spatial3DEffect()); });
}

} // namespace tonewell
