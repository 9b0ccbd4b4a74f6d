/*
 * Computes low-pass coefficients in two forms: windowed-sinc FIR taps and cascades of biquad
 * sections. Cutoffs are fractions of the sample rate, so 0.25 is a quarter of it. The FIR designs
 * work in double and end in NormalizeToUnitSum, which sets the gain at DC to 1; ToFloatTaps can
 * then narrow them. No state is kept between calls.
 */
#include "effects/neural/AntiAliasFilterDesign.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tonewell {

namespace {

constexpr double kPi = std::numbers::pi;

// Maps tap i to r in [−1, 1], so the weight is 1 in the centre and 1 / i0Beta at the ends. A
// single tap uses r = 0, and the max keeps rounding from putting a negative value under the root.
double KaiserWindow(int i, int n, double beta, double i0Beta) {
    const double r = n > 1 ? 2.0 * i / static_cast<double>(n - 1) - 1.0 : 0.0;
    return BesselI0(beta * std::sqrt(std::max(0.0, 1.0 - r * r))) / i0Beta;
}

} // namespace

// Power series in which each term comes from the previous one, so no factorials are formed. For x
// = 2, q is 1 and the sum runs 1 + 1 + 0.25 + 0.028, near 2.28.
double BesselI0(double x) {
    const double q = x * x / 4.0;
    double sum = 1.0;
    double term = 1.0;
    for (int k = 1; k <= 31; ++k) {
        term = term * q / (static_cast<double>(k) * k);
        sum += term;
        if (term < sum * 1e-12)
            break;
    }
    return sum;
}

void NormalizeToUnitSum(std::vector<double>& taps) {
    double sum = 0.0;
    for (double t : taps)
        sum += t;
    // A sum near zero leaves the taps unscaled instead of blowing them up.
    if (std::abs(sum) > 1e-20)
        for (double& t : taps)
            t /= sum;
}

std::vector<float> ToFloatTaps(const std::vector<double>& taps) {
    std::vector<float> out(taps.size());
    for (size_t i = 0; i < taps.size(); ++i)
        out[i] = static_cast<float>(taps[i]);
    return out;
}

std::vector<double> DesignKaiserLowpass(int numTaps, double cutoff, double beta) {
    const int n = std::max(0, numTaps);
    beta = std::clamp(beta, 0.0, 30.0);
    const double i0Beta = BesselI0(beta);
    std::vector<double> taps(n);
    for (int i = 0; i < n; ++i) {
        const double m = i - (n - 1) / 2.0;
        // The centre uses the sinc's limit, as the formula would be 0/0 there. An even count has
        // no such tap: 4 taps lie at ±0.5 and ±1.5.
        const double ideal = std::abs(m) < 1e-12 ? 2.0 * cutoff : std::sin(2.0 * kPi * cutoff * m) / (kPi * m);
        taps[i] = ideal * KaiserWindow(i, n, beta, i0Beta);
    }
    NormalizeToUnitSum(taps);
    return taps;
}

std::vector<double> DesignKaiserHalfBand(int numTaps, double beta) {
    int n = std::max(1, numTaps);
    // An odd count puts a tap exactly in the centre; 8 becomes 9.
    if (n % 2 == 0)
        ++n;
    beta = std::clamp(beta, 0.0, 30.0);
    const double i0Beta = BesselI0(beta);
    const int centre = (n - 1) / 2;
    std::vector<double> taps(n);
    for (int j = 0; j < n; ++j) {
        const int k = j - centre;
        double ideal = 0.0;
        // Even offsets stay exactly 0, where evaluating the sine would leave rounding residue.
        // Offsets 1 and 3 give about 0.318 and −0.106 before the window.
        if (k == 0)
            ideal = 0.5;
        else if (k % 2 != 0)
            ideal = std::sin(k * kPi / 2.0) / (kPi * k);
        taps[j] = ideal * KaiserWindow(j, n, beta, i0Beta);
    }
    NormalizeToUnitSum(taps);
    return taps;
}

std::vector<double> DesignBlackmanLowpass(double cutoff) {
    constexpr int kTaps = 255;
    constexpr int kCentre = 127;
    std::vector<double> taps(kTaps);
    for (int n = 0; n < kTaps; ++n) {
        const double m = n - kCentre;
        const double ideal = std::abs(m) < 1e-12 ? 2.0 * cutoff : std::sin(2.0 * kPi * cutoff * m) / (kPi * m);
        // The window is 1 at tap 127 and falls to 0 at both ends, up to rounding.
        const double w = 0.42 - 0.5 * std::cos(2.0 * kPi * n / 254.0) + 0.08 * std::cos(4.0 * kPi * n / 254.0);
        taps[n] = ideal * w;
    }
    NormalizeToUnitSum(taps);
    return taps;
}

std::vector<BiquadSection> DesignButterworthLowpass(double cutoff, int order) {
    // The negated test also replaces a NaN cutoff.
    if (!(cutoff > 0.001))
        cutoff = 0.001;
    cutoff = std::min(cutoff, 0.49);
    const int pairs = std::max(0, order / 2);
    const double w = 2.0 * kPi * cutoff;
    const double cw = std::cos(w);
    const double sw = std::sin(w);
    std::vector<BiquadSection> sections(pairs);
    for (int i = 0; i < pairs; ++i) {
        // Each pole pair gets its own damping: order 4 uses 22.5° and 67.5°, a Q of about 0.54 and
        // 1.31.
        const double theta = (2.0 * i + 1.0) * kPi / (2.0 * order);
        const double alpha = sw * std::cos(theta);
        const double a0 = 1.0 + alpha;
        BiquadSection& s = sections[i];
        s.b0 = (1.0 - cw) / 2.0 / a0;
        s.b1 = (1.0 - cw) / a0;
        s.b2 = s.b0;
        s.a1 = -2.0 * cw / a0;
        s.a2 = (1.0 - alpha) / a0;
    }
    return sections;
}

std::vector<BiquadSection> DesignChebyshevLowpass(double cutoff) {
    // Prewarps the cutoff so that the bilinear transform puts the band edge where requested. The
    // tangent needs a cutoff below 0.5.
    const double omegaC = 2.0 * std::tan(kPi * cutoff);
    const double mu = std::asinh(6.552203216802774) / 32.0;
    std::vector<BiquadSection> sections(16);
    for (int i = 0; i < 16; ++i) {
        const double theta = (2.0 * i + 1.0) * kPi / 64.0;
        const double sigma = std::sinh(mu) * std::sin(theta);
        const double omega = std::cosh(mu) * std::cos(theta);
        // Squared magnitude of the scaled pole pair. Used in the numerator too, it gives each
        // section a gain of 1 at DC: both coefficient sums equal 4p / a0.
        const double p = omegaC * omegaC * (sigma * sigma + omega * omega);
        const double a0 = p + 4.0 * sigma * omegaC + 4.0;
        BiquadSection& s = sections[i];
        s.b0 = p / a0;
        s.b1 = 2.0 * p / a0;
        s.b2 = p / a0;
        s.a1 = (2.0 * p - 8.0) / a0;
        s.a2 = (p - 4.0 * sigma * omegaC + 4.0) / a0;
    }
    return sections;
}

} // namespace tonewell
