#pragma once

// The one decibel helper of the signal tests: every suite that measures a level in dB
// reads it the same way.

#include <cmath>

namespace tonewell::test {

// 20·log10 of an amplitude or an amplitude ratio; −∞ for 0.
inline double Db(double ratio) { return 20.0 * std::log10(ratio); }

} // namespace tonewell::test
