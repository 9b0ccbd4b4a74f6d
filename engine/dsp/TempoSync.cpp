/*
 * Turns a division index and a tempo into a time or a rate through the division's length in beats.
 * Index and tempo are brought into range first, so a NaN or an extreme parameter still gives a
 * finite conversion; the two Effective functions then choose between that and the effect's own
 * value.
 */
#include "engine/dsp/TempoSync.h"

#include <algorithm>
#include <cmath>
#include <iterator>


namespace tonewell {
namespace {

// Same order as kSyncDivisionLabelTexts, so both must change together.
constexpr double kBeats[kSyncDivisionCount] = {4.0,   2.0,  3.0,         4.0 / 3.0, 1.0,   1.5,   2.0 / 3.0, 0.5,
                                               0.75,  1.0 / 3.0, 0.25, 0.375, 1.0 / 6.0, 0.125, 1.0 / 12.0};

} // namespace

double ClampTempo(double bpm) noexcept {
    // The negated comparison also catches NaN, for which every ordered comparison is false.
    if (!(bpm >= kMinimumTempo)) return kMinimumTempo;
    return std::min(bpm, kMaximumTempo);
}

int SyncDivisionIndex(double division) noexcept {
    if (!(division >= 0.0)) return 0;
    if (division >= kSyncDivisionCount - 1) return kSyncDivisionCount - 1;
    return static_cast<int>(division);
}

double SyncDivisionBeats(double division) noexcept { return kBeats[SyncDivisionIndex(division)]; }

double SyncDivisionToMs(double tempo, double division) noexcept {
    // Index 8 ("1/8D", 0.75 beats) at 120 bpm gives 0.75 * 60000 / 120 = 375 ms.
    return SyncDivisionBeats(division) * 60000.0 / ClampTempo(tempo);
}

double SyncDivisionToHz(double tempo, double division) noexcept {
    return ClampTempo(tempo) / (60.0 * std::max(SyncDivisionBeats(division), 1e-9));
}

std::vector<std::string> SyncDivisionLabels() {
    return std::vector<std::string>(std::begin(kSyncDivisionLabelTexts), std::end(kSyncDivisionLabelTexts));
}

double EffectiveSyncedRate(double ownHz, double syncMode, double division, double tempo, double lo,
                           double hi) noexcept {
    if (!(syncMode >= 0.5)) return ownHz;
    return std::clamp(SyncDivisionToHz(tempo, division), lo, hi);
}

double EffectiveSyncedTime(double ownMs, double syncMode, double division, double tempo, double lo,
                           double hi) noexcept {
    if (!(syncMode >= 0.5)) return ownMs;
    return std::clamp(SyncDivisionToMs(tempo, division), lo, hi);
}

} // namespace tonewell
