/*
 * Holds the pickup table, the coil types and the sensing voicings, and turns a coil design into
 * resonance, Q and level. The indexed accessors clamp their index and return references to static
 * data. ModelPickupCoil works in a fixed order: wire length from resistance and gauge, then
 * inductance, capacitance and level, then wiring, and finally the circuit loaded by cable and
 * standard load.
 */
#include "effects/amp/cab/PickupModel.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>

namespace tonewell {
namespace {

constexpr PickupRecord kBuiltIn[kBuiltInPickupRows] = {
    {"single-coil-neck", "Single Coil (Neck)", "Generic", 0, 1, 3551, 1.33, -0.9, 0, true},
    {"single-coil-middle", "Single Coil (Middle)", "Generic", 0, 2, 3551, 1.38, 1.7, 0, true},
    {"single-coil-bridge", "Single Coil (Bridge)", "Generic", 0, 3, 3217, 1.23, 2.1, 0, true},
    {"p90", "P-90", "Generic", 1, 0, 1577, 1.09, 6.6, 0, true},
    {"humbucker-neck", "Humbucker (Neck)", "Generic", 2, 1, 2800, 1.01, 7.5, 0, true},
    {"humbucker-bridge", "Humbucker (Bridge)", "Generic", 2, 3, 2343, 0.97, 9.7, 0, true},
    {"active-humbucker", "Active Humbucker", "Generic", 3, 0, 4973, 0.63, 11.1, 0, true},
    {"custom-design", "Custom Design", "Custom", 5, 0, 3400, 1.4, 0.4, 0, true},
};

// The measured rows are not part of this build: their indexes keep a place in the
// table, with names that say so and no figures.
struct NotIncludedRows {
    // rows keeps c_str() pointers into ids and names, so the strings must be set before a row is
    // built and the object must stay where it is; Table holds it in a static.
    std::array<std::string, kPickupTableSize> ids;
    std::array<std::string, kPickupTableSize> names;
    std::array<PickupRecord, kPickupTableSize> rows;

    NotIncludedRows() {
        for (std::size_t i = 0; i < kPickupTableSize; ++i) {
            if (i < kBuiltInPickupRows) {
                rows[i] = kBuiltIn[i];
                continue;
            }
            ids[i] = "not-included-" + std::to_string(i);
            names[i] = "Pickup " + std::to_string(i) + " (not included)";
            rows[i] = {ids[i].c_str(), names[i].c_str(), "Not included", 4, 0, 0.0, 0.0, 0.0, 0.0, false};
        }
    }
};

const NotIncludedRows& Table() {
    static const NotIncludedRows table;
    return table;
}

constexpr std::array<PickupCoilType, 3> kCoilTypes = {{
    {"Strat-Style Single Coil", "Typical 6.4 kΩ neck, 7.0 kΩ bridge (42 AWG)", -6.9779, 1191, 118, 439400, 0.4, false},
    {"Tele-Style Single Coil", "Typical 7.4 kΩ neck or bridge (42 AWG)", -6.9962, 1199, 168, 232800, 2.1, false},
    {"PAF-Style Humbucker", "Typical 7.6 kΩ neck, 8.6 kΩ bridge (42 AWG)", -6.7193, 1500, 125, 181100, 8.6, true},
}};

// Added to the logarithm of the inductance: Alnico 2, 3, 5, ceramic.
constexpr double kMagnetOffset[4] = {0.0371, 0.0713, 0.0, 0.172};

// Conductance of the standard load (1 / 114.2 kΩ) and the cable capacitance.
constexpr double kLoadConductance = 8.756567425569177e-6;
constexpr double kCableFarads = 7.6e-10;
// Extra eddy-current loss of a brass cover (1 / 15.1 kΩ).
constexpr double kBrassConductance = 6.622516556291391e-5;

// Indexed by SensingClass: single coil, P-90, then two-coil, in the order neck, middle, bridge. An
// entry holds low shelf, bell and high shelf as frequency, Q and gain.
constexpr SensingVoicing kSensing[9] = {
    {{996.2, 0.7071, 0.75}, {5713.2, 0.2, -0.87}, {11083.5, 0.7071, -2.96}},
    {{137.9, 0.7071, -3.48}, {12000, 0.2, -1.52}, {11789.6, 0.7071, -2.63}},
    {{275.1, 0.7071, -9.35}, {2608.7, 0.825, 1.13}, {7062.2, 0.7071, -2.25}},
    {{868.7, 0.7071, 0.7}, {12000, 0.2, -2.13}, {10694.0, 0.7071, -4.29}},
    {{131.7, 0.7071, -3.22}, {12000, 0.298, -3.22}, {13205.1, 0.7071, -4.24}},
    {{255.7, 0.7071, -8.63}, {2138.6, 1.343, 0.8}, {6682.2, 0.7071, -4.65}},
    {{1093.7, 0.7071, 1.0}, {12000, 0.2, -5.02}, {10727.9, 0.7071, -4.94}},
    {{124.5, 0.7071, -2.97}, {3593.7, 1.223, -3.68}, {6969.1, 0.7071, -7.54}},
    {{247.9, 0.7071, -8.34}, {1534.2, 1.494, 0.39}, {4973.7, 0.7071, -6.27}},
};

} // namespace

const PickupRecord& PickupTableRow(std::size_t index) noexcept {
    return Table().rows[std::min(index, kPickupTableSize - 1)];
}

const std::array<PickupCoilType, 3>& PickupCoilTypes() noexcept { return kCoilTypes; }

const SensingVoicing& PickupSensingVoicing(int sensingClass) noexcept { return kSensing[std::clamp(sensingClass, 0, 8)]; }

PickupCoilModel ModelPickupCoil(const PickupDesign& design) noexcept {
    const PickupCoilType& t = kCoilTypes[static_cast<std::size_t>(std::clamp(design.type, 0, 2))];
    double r = std::max(design.resistance, 100.0);
    const int gauge = std::clamp(design.gauge, 42, 44);
    // Copper (1.68e-8 Ω·m) of the AWG diameter 0.127 mm · 92^((36 − n)/39) with resistance r.
    const double wire = 0.7540289867522286 * std::pow(92.0, (36.0 - gauge) * 2.0 / 39.0) * r;
    // Inductance grows slightly faster than the wire: twice the length gives 2^1.1231 ≈ 2.18
    // times. The magnet offset acts as a factor, so ceramic has exp(0.172) ≈ 1.19 times the
    // inductance of Alnico 5.
    double l = std::exp(t.lnInductanceOffset + 1.1231 * std::log(wire) + kMagnetOffset[std::clamp(design.magnet, 0, 3)]);
    double c = t.capacitancePf * (1.0 + std::clamp(design.capacitanceTrim, -0.5, 0.5));
    double level = 20.0 * std::log10(wire / t.referenceLengthM) + t.levelOffsetDb;
    double loss = t.lossResistance;
    // Losses are parallel paths, so conductances add: 181.1 kΩ beside 15.1 kΩ leaves about 13.9
    // kΩ.
    if (design.cover == 2) loss = 1.0 / (1.0 / t.lossResistance + kBrassConductance);
    // Has to follow the lines above, which need the resistance of both coils in series. In
    // parallel, 8.2 kΩ becomes 2.05 kΩ, with a quarter of the inductance and four times the
    // capacitance; a single coil gives 4.1 kΩ, half and double. Either way the voltage halves,
    // hence 6.02 dB.
    if (t.twoCoils && design.wiring != 0) {
        level -= 6.0206;
        const double s = design.wiring == 1 ? 0.25 : 0.5;
        l *= s;
        r *= s;
        c /= s;
        loss *= s;
    }
    const double ct = c * 1e-12 + kCableFarads;
    const double gt = 1.0 / loss + kLoadConductance;
    // The coil, r and l in series, feeds ct and gt in parallel, giving the denominator u + s(ct·r
    // + l·gt) + s²·l·ct from which peakHz and q follow. The default source design, 6.5 kΩ of 42
    // AWG, comes to about 3.37 kHz and a Q of 1.42.
    const double u = 1.0 + r * gt;
    PickupCoilModel m{};
    m.wireLengthM = wire;
    m.inductanceH = l;
    m.resistanceOhm = r;
    m.capacitancePf = c;
    m.lossResistanceOhm = loss;
    m.peakHz = std::sqrt(u / (l * ct)) / (2.0 * std::numbers::pi);
    m.q = std::sqrt(u * l * ct) / (ct * r + l * gt);
    // Corrects the resistive divider relative to the reference coil, whose resistance is its
    // length times 5.33 Ω per metre, the figure for 42 AWG. A coil matching the reference
    // therefore reports levelOffsetDb.
    m.levelDb = level + 20.0 * std::log10((1.0 + 5.331560808436786 * t.referenceLengthM *
                                                     (1.0 / t.lossResistance + kLoadConductance)) /
                                          u);
    return m;
}

} // namespace tonewell
