#pragma once

// The multi-machine reverb's settings snapshot and its constant per-machine tuning
// table. Plain data; any thread.

#include <cstdint>

namespace tonewell::reference {

// Machines in "machine" order.
enum class VerbalMachine : int {
    kRoom = 0, kHall, kPlate, kSpring, kSwell, kBloom, kCloud, kChoir, kShimmer, kTapeEcho, kNonlinear, kReflections
};

// What one engine is configured from (the effect's parameters minus the ones it uses
// itself: hold, holdMode, mix, riseTime, swellMode, outputGain).
struct VerbalSettings {
    int machine = 1;
    double decay = 3.0;     // s
    double preDelay = 20.0; // ms
    double tone = 0.6;
    double mod = 0.4;
    double lowEnd = 0.5;
    int roomSize = 0, hallSize = 0, plateSize = 1, dwell = 1, springs = 1;
    double midEq = 0.5;
    double bloomLength = 0.3, bloomFeedback = 0.1, diffusion = 0.6;
    int vowel = 0, resonance = 1, shimmerMode = 1, shift1 = 25, shift2 = 0;
    double shimmerAmount = 0.6, echoTime = 400.0, echoFeedback = 0.5;
    int heads = 0, spacing = 0, shape = 1, roomShape = 2;
    double shapeTime = 800.0, shapeFeedback = 0.0, lateLevel = 0.45, modSpeed = 0.5, size = 1.0, listenerX = 0.33,
           listenerY = 0.0;
};

// One row of the tuning table, fields in their stored order.
struct VerbalMachineVoicing {
    double tankFirstMs;
    double tankLastMs;
    double preDelayOffsetMs;
    std::int64_t earlyTapCount;
    double earlySpanMs;
    double earlyDecayDb;
    float earlyToOutput;
    float earlyIntoTank;
    std::int64_t diffuserStages;
    double diffuserFirstMs;
    double diffuserLastMs;
    float diffuserGain;
    double modDepthBaseMs;
    double modRateBaseHz;
    double highCrossoverHz;
    double decayMinS;
    double decayMaxS;
    float outputTrimDb;
    double decayScale;
    double toneLowPassAtTone0Hz;
    double toneLowPassAtTone1Hz;
    double highRatioAtTone0;
};

// Rows 0..11 are the machines; then the Club room, the Arena hall and the Small plate.
inline constexpr int kVerbalRowRoomClub = 12;
inline constexpr int kVerbalRowHallArena = 13;
inline constexpr int kVerbalRowPlateSmall = 14;
inline constexpr int kVerbalRowCount = 15;

// Row 0..14 (clamped).
const VerbalMachineVoicing& VerbalVoicingRow(int row) noexcept;
// Room uses the Club row when roomSize is 1, Hall the Arena row when hallSize is 1, Plate
// the Small row when plateSize is 0; every other machine its own row.
int VerbalVoicingRowFor(const VerbalSettings& settings) noexcept;

// Shimmer intervals by index 0..27 (the labels "-Oct" … "+2 Oct"): −12 … −1, −0.1, +0.1,
// +1 … +12, +19, +24 semitones.
double VerbalShiftSemitones(int index) noexcept;

} // namespace tonewell::reference
