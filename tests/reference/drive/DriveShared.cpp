/*
 * Picks a clipper record by choice number and interpolates a nine-point decibel table, clamping
 * the input first in both.
 */
#include <algorithm>
#include <cmath>

#include "tests/reference/drive/DistortionEffect.h"

namespace tonewell::reference {

drive::ClipperRecord DriveClippingChoice(int choice, const drive::ClipperRecord& stock) noexcept {
    using drive::ClipperShape;
    constexpr ClipperShape kAlg = ClipperShape::Algebraic;
    constexpr ClipperShape kAtan = ClipperShape::Arctangent;
    constexpr ClipperShape kHard = ClipperShape::Hard;
    // Clamping sends negative choices to 0, and so to stock, and those above 6 to Open.
    switch (std::clamp(choice, 0, 6)) {
    case 1: return {0.6, 0.6, kAlg, kAlg};   // Silicon
    case 2: return {1.2, 0.6, kAlg, kAlg};   // Asymmetric
    case 3: return {1.7, 1.7, kAlg, kAlg};   // LED
    case 4: return {0.32, 0.32, kAtan, kAtan}; // Germanium
    case 5: return {0.85, 0.85, kAtan, kAtan}; // MOSFET
    case 6: return {4.0, 4.0, kHard, kHard};   // Open
    default: return stock;
    }
}

double DriveMakeUpTableDb(const double (&table)[9], double amount) noexcept {
    const double position = 8.0 * std::clamp(amount, 0.0, 1.0);
    // The cap at 7 keeps index + 1 inside the table: amount 1.0 gives position 8, index 7 and
    // fraction 1, hence table[8]. Amount 0.3 gives position 2.4, 40% of the way from table[2] to
    // table[3].
    const int index = std::min(static_cast<int>(std::floor(position)), 7);
    const double fraction = position - index;
    return table[index] + fraction * (table[index + 1] - table[index]);
}

} // namespace tonewell::reference
