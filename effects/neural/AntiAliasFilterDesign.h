#pragma once

// Closed-form anti-alias filter recipes for the resampling path. Every function is
// pure and runs at reset time (off the audio thread); each allocates only the vector
// it returns. Frequencies are normalised: cycles per sample of the rate the filter
// runs at, so 0.5 is that rate's Nyquist frequency.

#include <vector>

#include "engine/dsp/BiquadCoefficients.h" // BiquadState

namespace tonewell {

// H(z) = (b0 + b1 z^-1 + b2 z^-2) / (1 + a1 z^-1 + a2 z^-2). Default passes unchanged.
struct BiquadSection {
    double b0 = 1.0;
    double b1 = 0.0;
    double b2 = 0.0;
    double a1 = 0.0;
    double a2 = 0.0;
};

// Modified Bessel function of the first kind, order 0 (power series, at most 31 terms).
double BesselI0(double x);

// Kaiser-windowed sinc low-pass, numTaps taps, unit DC gain; beta clamped to [0, 30].
std::vector<double> DesignKaiserLowpass(int numTaps, double cutoff, double beta);

// Kaiser-windowed half-band FIR (odd length; an even request gets one more tap).
std::vector<double> DesignKaiserHalfBand(int numTaps, double beta);

// 255-tap Blackman-windowed sinc low-pass, unit DC gain.
std::vector<double> DesignBlackmanLowpass(double cutoff);

// Order-32 Chebyshev type I low-pass (0.1 dB ripple) as 16 sections of unit DC gain.
std::vector<BiquadSection> DesignChebyshevLowpass(double cutoff);

// Butterworth low-pass of even order as order / 2 sections; cutoff clamped to [0.001, 0.49].
std::vector<BiquadSection> DesignButterworthLowpass(double cutoff, int order);

// Divides every tap by the sum unless the sum's magnitude is at most 1e-20.
void NormalizeToUnitSum(std::vector<double>& taps);

// Nearest-float copy of the taps, same order.
std::vector<float> ToFloatTaps(const std::vector<double>& taps);

} // namespace tonewell
