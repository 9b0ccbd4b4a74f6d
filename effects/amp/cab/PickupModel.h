#pragma once

// What the pickup match knows about pickups: the pickup table (each row summarised by
// the resonance it forms with a standard cable and load), the coil model that computes
// the same figures for a coil the user designs, and the string-sensing voicings of
// pickup kinds and positions. Pure data and functions; any thread, no allocation
// except where a string is returned.
//
// The table keeps 258 rows because stored documents refer to pickups by index. Rows 0
// to 7 are the built-in kinds (row 7 stands for the user's own design). Rows 8 to 257
// hold measured commercial pickups whose data this build does not include: each such
// index resolves to a row marked not included, which the match leaves unchanged.

#include <array>
#include <cstddef>
#include <string>

namespace tonewell {

struct PickupRecord {
    const char* id;
    const char* name;
    const char* brand;
    int kind;     // 0 single coil, 1 P-90, 2 humbucker, 3 active, 4 other, 5 custom
    int position; // 0 not stated, 1 neck, 2 middle, 3 bridge
    double peakHz;
    double q;
    double levelDb;
    double fitError;
    bool included; // false: a measured row whose data is not in this build
};

inline constexpr std::size_t kPickupTableSize = 258;
inline constexpr std::size_t kBuiltInPickupRows = 8;
inline constexpr int kCustomPickupRow = 7;

// Row `index` of the table (0 .. 257; anything else gives the not-included record of
// the nearest index). The record's strings live as long as the program.
const PickupRecord& PickupTableRow(std::size_t index) noexcept;

// The user's coil.
struct PickupDesign {
    int type = 0;                 // a row of the coil type table
    double resistance = 6500.0;   // ohms
    int gauge = 42;               // AWG
    int magnet = 2;               // 0 Alnico 2, 1 Alnico 3, 2 Alnico 5, 3 ceramic
    int cover = 0;                // 0 none, 1 nickel silver, 2 brass
    int wiring = 0;               // 0 series, 1 parallel, 2 single coil
    double capacitanceTrim = 0.0; // fraction
};

struct PickupCoilType {
    const char* label;
    const char* detail;
    double lnInductanceOffset;
    double referenceLengthM;
    double capacitancePf;
    double lossResistance;
    double levelOffsetDb;
    bool twoCoils;
};
const std::array<PickupCoilType, 3>& PickupCoilTypes() noexcept;

struct PickupCoilModel {
    double wireLengthM;
    double inductanceH;
    double resistanceOhm;
    double capacitancePf;
    double lossResistanceOhm;
    double peakHz;
    double q;
    double levelDb;
};

// Wire length from resistance and gauge, inductance from wire and magnet, the loaded
// resonance with 760 pF of cable and the standard load, and the output level.
PickupCoilModel ModelPickupCoil(const PickupDesign& design) noexcept;

// Low shelf, peak and high shelf of one string-sensing class (frequency Hz, Q, dB).
struct SensingSection {
    double frequencyHz;
    double q;
    double gainDb;
};
struct SensingVoicing {
    SensingSection low;
    SensingSection peak;
    SensingSection high;
};
// Class = 3·kindClass + positionClass (kindClass 0 single coil and other, 1 P-90, 2
// humbucker and active; position 0 neck, 1 middle, 2 bridge).
const SensingVoicing& PickupSensingVoicing(int sensingClass) noexcept;

} // namespace tonewell
