#include "effects/fx/pitch/StftPitchShiftKernels.h"

#include <cmath>

#include "platform/CpuFeatures.h"

namespace stftpitchshift::detail {

namespace {
constexpr double kKernelTwoPi = 6.283185307179586;
constexpr double kKernelInverseTwoPi = 0.15915494309189535;
} // namespace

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
        out[2 * i] = v[i] > 0.0 && std::isfinite(v[i]) ? std::log10(v[i]) : -12.0;
        out[2 * i + 1] = 0.0;
    }
}

void Exp10BinsPortable(const double* in, double* v, std::size_t n) noexcept {
    // 10^x as e^(x ln 10): the same value, at half the cost of pow.
    for (std::size_t i = 0; i < n; ++i) v[i] = std::exp(in[2 * i] * 2.302585092994046);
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

} // namespace stftpitchshift::detail
