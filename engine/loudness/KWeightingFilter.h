#pragma once

// ITU-R BS.1770 K-weighting: a high shelf of about +4 dB near 1.7 kHz followed by a
// second-order high-pass near 38 Hz, both in double precision, transposed direct
// form II. One filter per channel.

namespace tonewell {

struct KWeightingFilter {
    // Shelving stage, normalised by its a0. Identity until designed.
    double b0 = 1.0;
    double b1 = 0.0;
    double b2 = 0.0;
    double a1 = 0.0;
    double a2 = 0.0;
    // High-pass stage; the numerator stays 1, -2, 1 (not divided by a0).
    double hb0 = 1.0;
    double hb1 = 0.0;
    double hb2 = 0.0;
    double ha1 = 0.0;
    double ha2 = 0.0;
    // State words: s1, s2 shelving stage, s3, s4 high-pass stage.
    double s1 = 0.0;
    double s2 = 0.0;
    double s3 = 0.0;
    double s4 = 0.0;

    // Weights one sample (full-scale units). Any thread that owns the filter; no allocation.
    double Process(double x) noexcept {
        const double y = b0 * x + s1;
        s1 = b1 * x - a1 * y + s2;
        s2 = b2 * x - a2 * y;
        const double z = hb0 * y + s3;
        s3 = hb1 * y - ha1 * z + s4;
        s4 = hb2 * y - ha2 * z;
        return z;
    }

    void ClearState() noexcept { s1 = s2 = s3 = s4 = 0.0; }
};

// Fills filter with the K-weighting for sampleRate (Hz; a rate that is not finite or
// not above 0 counts as 48000) by the bilinear transform with pre-warping, and zeroes
// its state. No allocation; safe on any thread.
void DesignKWeighting(KWeightingFilter& filter, double sampleRate) noexcept;

} // namespace tonewell
