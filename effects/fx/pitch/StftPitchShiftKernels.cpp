/*
 * Runs the inner loops of the transform layer over raw doubles, where bin i of a spectrum is the
 * pair at 2i and 2i + 1. AnalyseBins turns complex bins into magnitude and frequency, StretchBins
 * moves those along the frequency axis, and DecodeBins turns the result back into complex bins.
 * Nothing is kept here between calls: the phases that link one frame to the next live in arrays
 * the caller passes in. Apart from StretchBins, the entry points ask UseAvx2Fma on each call and
 * otherwise run the scalar loop.
 */
#include "effects/fx/pitch/StftPitchShiftKernels.h"

#include <cmath>

#include "platform/CpuFeatures.h"

namespace stftpitchshift::detail {

namespace {
// The reciprocal lets a phase be wrapped with a multiplication and a floor instead of a division.
constexpr double kKernelTwoPi = 6.283185307179586;
constexpr double kKernelInverseTwoPi = 0.15915494309189535;
} // namespace

// Works in place, so both parts of a bin are read before either is overwritten. The energy covers
// all n bins, including those from limit on. phaseStep is a divisor and must not be zero.
double AnalyseBinsPortable(double* s, double* lastPhase, std::size_t n, std::size_t limit, double phaseStep,
                           double frequencyStep) noexcept {
    double energy = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double re = s[2 * i], im = s[2 * i + 1];
        const double e = re * re + im * im;
        energy += e;
        if (i < limit) {
            const double phase = std::atan2(im, re);
            double d = phase - lastPhase[i];
            lastPhase[i] = phase;
            // Bin i is expected to advance by i · phaseStep per hop; what remains, wrapped to −π
            // up to π, is the tone's offset from the bin centre. With phaseStep π/2, bin 2, last
            // phase 0 and phase −2.942, d is −6.083, wraps to 0.2, and the frequency becomes 2.127
            // · frequencyStep.
            d -= static_cast<double>(i) * phaseStep;
            d -= kKernelTwoPi * std::floor(d * kKernelInverseTwoPi + 0.5);
            s[2 * i + 1] = (d / phaseStep + static_cast<double>(i)) * frequencyStep;
        } else {
            s[2 * i + 1] = 0.0;
        }
        s[2 * i] = std::sqrt(e);
    }
    return energy;
}

// The phase advances even where the magnitude is zero, so a bin that falls silent resumes with a
// continuous phase.
void DecodeBinsPortable(double* s, double* accumulator, std::size_t n, double scale) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
        double a = accumulator[i] + s[2 * i + 1] * scale;
        // Kept within one turn so the sum never loses precision over a long note.
        a -= kKernelTwoPi * std::floor(a * kKernelInverseTwoPi);
        accumulator[i] = a;
        const double m = s[2 * i];
        s[2 * i] = m * std::cos(a);
        s[2 * i + 1] = m * std::sin(a);
    }
}

void Log10BinsPortable(const double* v, double* out, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
        // Zero, negative, infinite and NaN inputs become −12, the logarithm of 1e-12, so one bad
        // bin cannot spread through a later transform.
        out[2 * i] = v[i] > 0.0 && std::isfinite(v[i]) ? std::log10(v[i]) : -12.0;
        out[2 * i + 1] = 0.0;
    }
}

void Exp10BinsPortable(const double* in, double* v, std::size_t n) noexcept {
    // 10^x as e^(x ln 10): the same value, at half the cost of pow.
    for (std::size_t i = 0; i < n; ++i) v[i] = std::exp(in[2 * i] * 2.302585092994046);
}

// x and y must be separate buffers: with n = 5 and factor 2, output bin 3 reads input bins 1 and 2
// after those positions of y have been written.
void StretchBinsPortable(double factor, double nyquist, const double* x, double* y, std::size_t n) noexcept {
    const auto m = static_cast<std::size_t>(std::trunc(static_cast<double>(n) * factor));
    const std::size_t count = factor < 1.0 ? m : n;
    // The step is n/m with the truncated m, not 1/factor. For n = 5 and factor 0.5, m is 2 and s
    // is 2.5, so output bin 1 lies halfway between input bins 2 and 3. When m is 0 the loop does
    // not run, and the test only avoids the division.
    const double s = m > 0 ? static_cast<double>(n) / static_cast<double>(m) : 0.0;
    for (std::size_t j = 0; j < count; ++j) {
        const double c = static_cast<double>(j) * s;
        const auto k = static_cast<std::size_t>(c); // c ≥ 0: the truncation
        if (k + 1 >= n) continue;                   // never reached: kept as the resampler has it
        const double t = c - static_cast<double>(k);
        const double magnitude = (1.0 - t) * x[2 * k] + t * x[2 * k + 2];
        const double frequency = ((1.0 - t) * x[2 * k + 1] + t * x[2 * k + 3]) * factor;
        // An out-of-range bin loses its magnitude but keeps its frequency, so its phase still
        // moves on when decoded.
        y[2 * j] = frequency > 0.0 && frequency < nyquist ? magnitude : 0.0;
        y[2 * j + 1] = frequency;
    }
    for (std::size_t j = count; j < n; ++j) y[2 * j] = y[2 * j + 1] = 0.0;
}

double AnalyseBins(double* s, double* lastPhase, std::size_t n, std::size_t limit, double phaseStep,
                   double frequencyStep) noexcept {
    return tonewell::platform::UseAvx2Fma() ? AnalyseBinsAvx2(s, lastPhase, n, limit, phaseStep, frequencyStep)
                                            : AnalyseBinsPortable(s, lastPhase, n, limit, phaseStep, frequencyStep);
}

void DecodeBins(double* s, double* accumulator, std::size_t n, double scale) noexcept {
    if (tonewell::platform::UseAvx2Fma()) DecodeBinsAvx2(s, accumulator, n, scale);
    else DecodeBinsPortable(s, accumulator, n, scale);
}

void Log10Bins(const double* v, double* out, std::size_t n) noexcept {
    if (tonewell::platform::UseAvx2Fma()) Log10BinsAvx2(v, out, n);
    else Log10BinsPortable(v, out, n);
}

void Exp10Bins(const double* in, double* v, std::size_t n) noexcept {
    if (tonewell::platform::UseAvx2Fma()) Exp10BinsAvx2(in, v, n);
    else Exp10BinsPortable(in, v, n);
}

void StretchBins(double factor, double nyquist, const double* x, double* y, std::size_t n) noexcept {
    StretchBinsPortable(factor, nyquist, x, y, n);
}

// Applies the same wrap as DecodeBins but skips the sine and cosine, for frames whose bins are all
// zero.
void AdvancePhases(double* accumulator, const double* advance, std::size_t n) noexcept {
    if (tonewell::platform::UseAvx2Fma()) return AdvancePhasesAvx2(accumulator, advance, n);
    for (std::size_t i = 0; i < n; ++i) {
        double a = accumulator[i] + advance[i];
        a -= kKernelTwoPi * std::floor(a * kKernelInverseTwoPi);
        accumulator[i] = a;
    }
}

bool WindowFrame(const double* input, const double* window, double* frame, std::size_t n) noexcept {
    if (tonewell::platform::UseAvx2Fma()) return WindowFrameAvx2(input, window, frame, n);
    bool silent = true;
    for (std::size_t k = 0; k < n; ++k) {
        frame[k] = input[k] * window[k];
        // Silence is judged after windowing, so a sample under a zero tap does not count. The loop
        // has no early exit because frame must be filled completely either way.
        silent &= frame[k] == 0.0;
    }
    return silent;
}

bool AllZero(const double* values, std::size_t n) noexcept {
    if (tonewell::platform::UseAvx2Fma()) return AllZeroAvx2(values, n);
    bool zero = true;
    for (std::size_t k = 0; k < n; ++k) zero &= values[k] == 0.0;
    return zero;
}

void OverlapAdd(const double* window, const double* frame, double* output, std::size_t n, double gain) noexcept {
    if (tonewell::platform::UseAvx2Fma()) return OverlapAddAvx2(window, frame, output, n, gain);
    // Adds to what output already holds, so overlapping frames accumulate.
    for (std::size_t k = 0; k < n; ++k) output[k] = std::fma(gain * window[k], frame[k], output[k]);
}

// Compares what an unchanged frame would play with what the shifted frame plays. Both are sums of
// squares, so a gain g on the frame changes shifted by g².
void PlayedEnergiesPortable(const double* input, const double* product, const double* frame, const double* window,
                            std::size_t n, double& analysed, double& shifted) noexcept {
    double a = 0.0, s = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
        const double x = input[k] * product[k], y = frame[k] * window[k];
        a += x * x;
        s += y * y;
    }
    analysed = a;
    shifted = s;
}

void PlayedEnergies(const double* input, const double* product, const double* frame, const double* window,
                    std::size_t n, double& analysed, double& shifted) noexcept {
    if (tonewell::platform::UseAvx2Fma()) return PlayedEnergiesAvx2(input, product, frame, window, n, analysed, shifted);
    PlayedEnergiesPortable(input, product, frame, window, n, analysed, shifted);
}

// Computes x[k] = (z[k] · a[k] + conj(z[m − k]) · b[k]) · scale, with bin 0 as its own mirror. z
// must not alias x, since later bins read mirrors from low indices. Only bins 0 to m − 1 are
// written.
void TwistForward(const double* z, const double* a, const double* b, double* x, std::size_t m, double scale) noexcept {
    if (tonewell::platform::UseAvx2Fma() && m >= 4) return TwistForwardAvx2(z, a, b, x, m, scale);
    for (std::size_t k = 0; k < m; ++k) {
        const std::size_t r = (m - k) % m;
        const double zr = z[2 * k], zi = z[2 * k + 1], mr = z[2 * r], mi = -z[2 * r + 1];
        x[2 * k] = ((zr * a[2 * k] - zi * a[2 * k + 1]) + (mr * b[2 * k] - mi * b[2 * k + 1])) * scale;
        x[2 * k + 1] = ((zr * a[2 * k + 1] + zi * a[2 * k]) + (mr * b[2 * k + 1] + mi * b[2 * k])) * scale;
    }
}

void TwistInverse(const double* x, const double* mirror0, const double* a, const double* b, double* z,
                  std::size_t m) noexcept {
    if (tonewell::platform::UseAvx2Fma() && m >= 4) return TwistInverseAvx2(x, mirror0, a, b, z, m);
    for (std::size_t k = 0; k < m; ++k) {
        // The mirror of bin 0 is bin m, which x need not hold, so the caller supplies it through
        // mirror0.
        const double* mirror = k == 0 ? mirror0 : x + 2 * (m - k);
        const double xr = x[2 * k], xi = x[2 * k + 1], mr = mirror[0], mi = -mirror[1];
        z[2 * k] = (xr * a[2 * k] - xi * a[2 * k + 1]) + (mr * b[2 * k] - mi * b[2 * k + 1]);
        z[2 * k + 1] = (xr * a[2 * k + 1] + xi * a[2 * k]) + (mr * b[2 * k + 1] + mi * b[2 * k]);
    }
}

} // namespace stftpitchshift::detail
