#pragma once

// Tempo sync of the modulation and delay effects: the note divisions a rate or a time
// can lock to, their conversion to milliseconds and hertz at a tempo, and the small
// record each synced effect keeps of the tempo the graph executor sends as "bpm".
// Pure functions and a plain record: any thread, no allocation (except the label list).

#include <cmath>
#include <string>
#include <vector>

namespace tonewell {

inline constexpr int kSyncDivisionCount = 15;
inline constexpr double kMinimumTempo = 30.0;
inline constexpr double kMaximumTempo = 300.0;

// Label texts of the tempo-sync pair, for constant parameter rows.
inline constexpr const char* kSyncModeLabelTexts[2] = {"Free", "Tempo"};
inline constexpr const char* kSyncDivisionLabelTexts[kSyncDivisionCount] = {
    "1/1", "1/2", "1/2D", "1/2T", "1/4", "1/4D", "1/4T", "1/8", "1/8D", "1/8T", "1/16", "1/16D", "1/16T", "1/32", "1/32T"};

// Tempo limited to [30, 300] bpm; a tempo that is not a number counts as 30.
double ClampTempo(double bpm) noexcept;

// Division index limited to [0, 14] and truncated (NaN counts as 0).
int SyncDivisionIndex(double division) noexcept;

// Length of a division in quarter-note beats ("1/1" = 4, "1/8D" = 0.75, "1/32T" = 1/12).
double SyncDivisionBeats(double division) noexcept;

// beats × 60000 / tempo, both normalised as above.
double SyncDivisionToMs(double tempo, double division) noexcept;

// tempo / (60 × beats): one cycle per division.
double SyncDivisionToHz(double tempo, double division) noexcept;

// "1/1" .. "1/32T", in index order. Allocates (registration time).
std::vector<std::string> SyncDivisionLabels();

// The rate (Hz) or time (ms) an effect uses: its own value while syncMode is below 0.5,
// else the division's value at the tempo limited to [lo, hi].
double EffectiveSyncedRate(double ownHz, double syncMode, double division, double tempo, double lo,
                           double hi) noexcept;
double EffectiveSyncedTime(double ownMs, double syncMode, double division, double tempo, double lo,
                           double hi) noexcept;

// The tempo a synced effect received last (120 until the first "bpm").
struct TempoInput {
    double bpm = 120.0;

    // Stores the limited tempo; a value that is not finite is ignored. True when the
    // stored tempo changed.
    bool Set(double value) noexcept {
        if (!std::isfinite(value)) return false;
        const double limited = ClampTempo(value);
        if (limited == bpm) return false;
        bpm = limited;
        return true;
    }
};

} // namespace tonewell
