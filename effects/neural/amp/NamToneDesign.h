#pragma once
// Tone-stack and DC high-pass coefficients of the neural amp nodes, kept in a record of
// their own so that this header does not pull in the engine's biquad types next to the
// resampling path's. Any thread; no allocation.

namespace tonewell {

// One transposed direct form II section: y = b0·x + s1; s1 = b1·x − a1·y + s2;
// s2 = b2·x − a2·y. The default is the identity.
struct NamBiquad {
    double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
    double s1 = 0.0, s2 = 0.0;

    double Process(double x) noexcept {
        const double y = b0 * x + s1;
        s1 = b1 * x - a1 * y + s2;
        s2 = b2 * x - a2 * y;
        return y;
    }
    void ClearState() noexcept { s1 = s2 = 0.0; }
    // The state a long run of the constant x leaves; returns the output it then gives (x
    // times the section's gain at 0 Hz; 0 for a section with a pole there).
    double SettleAt(double x) noexcept {
        const double poles = 1.0 + a1 + a2;
        const double y = poles != 0.0 ? x * (b0 + b1 + b2) / poles : 0.0;
        s1 = y - b0 * x;
        s2 = b2 * x - a2 * y;
        return y;
    }
};

// Band 0 bass low shelf 100 Hz Q 0.7071, 1 mid peak 500 Hz Q 1, 2 treble high shelf
// 3200 Hz Q 0.7071, 3 presence peak 6300 Hz Q 1.5; 0 dB gives the identity. Only the
// coefficients of `out` change.
void DesignNamToneBand(NamBiquad& out, int band, double gainDb, double sampleRate) noexcept;

// Second-order high-pass at frequencyHz (held to 1 Hz .. 0.49 of the rate) with quality q:
// the nodes' DC high-pass after their models (5 Hz, Butterworth). Only the coefficients of
// `out` change; nothing for a rate that is not positive.
void DesignNamHighPass(NamBiquad& out, double frequencyHz, double q, double sampleRate) noexcept;
inline constexpr double kNamDcHighPassHz = 5.0;
inline constexpr double kNamButterworthQ = 0.7071067811865476;

} // namespace tonewell
