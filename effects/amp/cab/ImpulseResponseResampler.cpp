/*
 * Converts a clip between sample rates by weighing the input around each output position with a
 * Blackman-windowed sinc. ResampleImpulseResponse checks the rates and the output length, then
 * either prepares one kernel per repeating fractional position or computes a kernel for each
 * output sample. FillKernel is the fast form of ResampleKernelTap and relies on tables built for
 * the same cutoff. The input vector is replaced only at the end, so a refusal leaves it unchanged.
 */
#include "effects/amp/cab/ImpulseResponseResampler.h"

#include <cmath>
#include <cstdint>
#include <numbers>
#include <numeric>

namespace tonewell {
namespace {

constexpr double kPi = std::numbers::pi;
constexpr int kCentre = 63;

// Near zero the quotient becomes 0/0, so its limit 1 is returned.
double Sinc(double u) noexcept { return std::fabs(u) < 1e-9 ? 1.0 : std::sin(kPi * u) / (kPi * u); }

double BlackmanWindow(double t) noexcept {
    // The cosines would rise again beyond 64, so the window is cut off explicitly.
    if (std::fabs(t) >= 64.0) return 0.0;
    return 0.42 + 0.5 * std::cos(kPi * t / 64.0) + 0.08 * std::cos(2.0 * kPi * t / 64.0);
}

// Rotation tables for D = k − 63: the kernel at any x then needs no division by zero
// and only three sine-cosine pairs per position.
struct KernelTables {
    double cosCD[kResampleTaps], sinCD[kResampleTaps];
    double cosD[kResampleTaps], sinD[kResampleTaps];
    double cos2D[kResampleTaps], sin2D[kResampleTaps];

    explicit KernelTables(double c) noexcept {
        for (int k = 0; k < kResampleTaps; ++k) {
            const double d = k - kCentre;
            cosCD[k] = std::cos(kPi * c * d);
            sinCD[k] = std::sin(kPi * c * d);
            cosD[k] = std::cos(kPi * d / 64.0);
            sinD[k] = std::sin(kPi * d / 64.0);
            cos2D[k] = std::cos(2.0 * kPi * d / 64.0);
            sin2D[k] = std::sin(2.0 * kPi * d / 64.0);
        }
    }
};

// c must be the cutoff the tables were built with, and x is the fraction of a sample past the
// centre tap.
void FillKernel(const KernelTables& t, double x, double c, double* taps) noexcept {
    const double a = kPi * c * x;
    const double b = kPi * x / 64.0;
    const double sa = std::sin(a), ca = std::cos(a);
    const double sb = std::sin(b), cb = std::cos(b);
    const double s2b = std::sin(2.0 * b), c2b = std::cos(2.0 * b);
    for (int k = 0; k < kResampleTaps; ++k) {
        // The denominator x - d vanishes at x = 0 for the centre tap and nears zero for the next
        // one as x approaches 1. These two go through Sinc, which handles the limit.
        if (k == kCentre || k == kCentre + 1) {
            taps[k] = ResampleKernelTap(x, c, k);
            continue;
        }
        const double d = k - kCentre;
        // This is sin(pi*c*(x - d)) by the angle-difference rule. Dividing it by pi*(x - d)
        // already yields c times the sinc, so no further factor c appears.
        const double numerator = sa * t.cosCD[k] - ca * t.sinCD[k];
        const double window = 0.42 + 0.5 * (cb * t.cosD[k] + sb * t.sinD[k]) + 0.08 * (c2b * t.cos2D[k] + s2b * t.sin2D[k]);
        taps[k] = window * numerator / (kPi * (x - d));
    }
    if (!(x > 0.0)) taps[kResampleTaps - 1] = 0.0;
}

// Σ taps[k]·s[q − 63 + k] over the taps whose sample exists (the rest is silence).
double Dot(const double* taps, const float* s, std::int64_t n, std::int64_t q) noexcept {
    const std::int64_t first = q - kCentre;
    // At q = 0 the first tap would need s[-63], so the sum starts at k = 63, which is s[0].
    const std::int64_t kBegin = std::max<std::int64_t>(0, -first);
    const std::int64_t kEnd = std::min<std::int64_t>(kResampleTaps, n - first);
    double sum = 0.0;
    for (std::int64_t k = kBegin; k < kEnd; ++k) sum += taps[k] * static_cast<double>(s[first + k]);
    return sum;
}

bool IsWholeRate(double r) noexcept { return r <= 1e7 && std::floor(r) == r; }

} // namespace

double ResampleKernelTap(double x, double cutoff, int k) noexcept {
    if (k == kResampleTaps - 1 && !(x > 0.0)) return 0.0;
    const double t = x + kCentre - k;
    return cutoff * Sinc(cutoff * t) * BlackmanWindow(t);
}

void ComputeResampleKernel(double x, double cutoff, double (&taps)[kResampleTaps]) noexcept {
    const KernelTables tables(cutoff);
    FillKernel(tables, x, cutoff, taps);
}

// Treats the vector as one channel; interleaved channels would be mixed together.
bool ResampleImpulseResponse(std::vector<float>& samples, double fromRate, double toRate,
                             std::size_t maxOutputSamples) {
    if (!std::isfinite(fromRate) || !std::isfinite(toRate) || !(fromRate > 0.0) || !(toRate > 0.0)) return false;
    if (samples.empty() || std::fabs(fromRate - toRate) <= 1.0) return true;
    const double ratio = toRate / fromRate;
    if (ratio > kMaxResampleRatio || ratio < 1.0 / kMaxResampleRatio) return false;

    const std::int64_t n = static_cast<std::int64_t>(samples.size());
    // Rounded up: 1000 samples from 44100 to 48000 Hz give 1088.4, so 1089. The limit is tested in
    // double, before the cast to an integer.
    const double outLength = std::ceil(static_cast<double>(n) * ratio);
    if (!(outLength <= static_cast<double>(maxOutputSamples))) return false;
    const std::size_t m = static_cast<std::size_t>(outLength);
    if (m == 0) {
        samples.clear();
        return true;
    }
    // Going down in rate lowers the cutoff to the new, smaller bandwidth: 0.5 for 96000 to 48000.
    const double c = std::min(1.0, ratio);
    // Keeps the sum of the samples, and so the level of a convolution with them, about the same:
    // doubling the rate halves each sample.
    const double gain = fromRate / toRate;
    const KernelTables tables(c);
    std::vector<float> out(m);

    bool polyphase = false;
    std::uint64_t L = 0, F = 0;
    if (IsWholeRate(fromRate) && IsWholeRate(toRate)) {
        const std::uint64_t from = static_cast<std::uint64_t>(fromRate);
        const std::uint64_t to = static_cast<std::uint64_t>(toRate);
        const std::uint64_t g = std::gcd(from, to);
        L = from / g;
        F = to / g;
        // Output i sits at input position i*L/F, so only F fractions occur. From 44100 to 48000
        // the divisor is 300, L = 147 and F = 160. The limits bound the table and avoid preparing
        // more kernels than there are outputs.
        polyphase = F >= 1 && F <= 4096 && m >= F;
    }
    if (polyphase) {
        std::vector<double> kernels(static_cast<std::size_t>(F) * kResampleTaps);
        for (std::uint64_t j = 0; j < F; ++j)
            FillKernel(tables, static_cast<double>(j) / static_cast<double>(F), c, &kernels[j * kResampleTaps]);
        for (std::size_t i = 0; i < m; ++i) {
            // Integer arithmetic keeps the position exact: for i = 2, k = 294 gives q = 1 and
            // kernel 134.
            const std::uint64_t k = static_cast<std::uint64_t>(i) * L;
            const std::int64_t q = static_cast<std::int64_t>(k / F);
            out[i] = static_cast<float>(gain * Dot(&kernels[(k % F) * kResampleTaps], samples.data(), n, q));
        }
    } else {
        const double step = 1.0 / ratio;
        double taps[kResampleTaps];
        for (std::size_t i = 0; i < m; ++i) {
            // Multiplied afresh for each sample, since adding step repeatedly would accumulate
            // rounding errors.
            const double p = static_cast<double>(i) * step;
            const double q = std::floor(p);
            FillKernel(tables, p - q, c, taps);
            out[i] = static_cast<float>(gain * Dot(taps, samples.data(), n, static_cast<std::int64_t>(q)));
        }
    }
    samples = std::move(out);
    return true;
}

} // namespace tonewell
