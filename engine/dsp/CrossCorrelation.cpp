/*
 * Measures how well two impulse responses line up, as two energies and a weighted correlation over
 * a short span of lags. ComputeBlendCorrelation fixes the lag range and the channel weight, then
 * makes one pass per channel pair. The passes add into the same record, so FftCrossCorrelate
 * accumulates into its output, which has to be sized and zeroed beforehand. The correlation itself
 * comes from zero-padded forward transforms, a conjugate product and an inverse.
 */
#include "engine/dsp/CrossCorrelation.h"

#include "engine/dsp/Fft.h"

#include <cmath>
#include <stdexcept>

namespace tonewell {

void FftCrossCorrelate(const std::vector<float>& a, const std::vector<float>& b, std::int32_t maxLag, double weight,
                       std::vector<double>& out) {
    if (maxLag < 0) {
        throw std::invalid_argument("FftCrossCorrelate: maxLag must not be negative");
    }
    const std::uint64_t lag = static_cast<std::uint64_t>(maxLag);
    if (out.size() < 2 * lag + 1) {
        throw std::invalid_argument("FftCrossCorrelate: output holds fewer than 2 * maxLag + 1 values");
    }
    // Long enough that no lag in range wraps around the circular correlation.
    const std::uint64_t needed = a.size() + b.size() + 2 * lag + 1;
    // Smallest power of two that fits, as Fft requires: inputs of 480 samples each with lag 481
    // need 480 + 480 + 962 + 1 = 1923, so n becomes 2048.
    std::uint64_t n = 1;
    while (n < needed) {
        n <<= 1;
    }
    Fft fft(n);
    Fft::ComplexBuffer bufA(n), bufB(n), spectrumA(n), spectrumB(n);
    for (std::size_t i = 0; i < a.size(); ++i) {
        bufA[i] = Fft::Complex(a[i], 0.0f);
    }
    for (std::size_t i = 0; i < b.size(); ++i) {
        bufB[i] = Fft::Complex(b[i], 0.0f);
    }
    fft.Transform(spectrumA.data(), bufA.data());
    fft.Transform(spectrumB.data(), bufB.data());
    for (std::uint64_t k = 0; k < n; ++k) {
        const float ar = spectrumA[k].real(), ai = spectrumA[k].imag();
        const float br = spectrumB[k].real(), bi = spectrumB[k].imag();
        // A times the conjugate of B, which yields sum a[n + k] * b[n]; conjugating A instead
        // would mirror the lags.
        bufA[k] = Fft::Complex(ar * br + ai * bi, ai * br - ar * bi);
    }
    fft.InverseTransform(bufB.data(), bufA.data());
    const double scale = weight / static_cast<double>(n);
    for (std::int64_t k = -static_cast<std::int64_t>(lag); k <= static_cast<std::int64_t>(lag); ++k) {
        // Negative lags sit at the end of the circular result: with n = 2048, k = -3 reads index
        // 2045 and adds to out[lag - 3].
        const std::uint64_t index = k < 0 ? n - static_cast<std::uint64_t>(-k) : static_cast<std::uint64_t>(k);
        // Lags beyond the transform length (tiny inputs, large maxLag) have no overlap.
        if (index >= n) {
            continue;
        }
        out[static_cast<std::size_t>(k + static_cast<std::int64_t>(lag))] +=
            scale * static_cast<double>(bufB[index].real());
    }
}

BlendCorrelation ComputeBlendCorrelation(const std::pair<std::vector<float>, std::vector<float>>& impulseA,
                                         const std::pair<std::vector<float>, std::vector<float>>& impulseB,
                                         double sampleRate) {
    BlendCorrelation record;
    if (impulseA.first.empty() || impulseB.first.empty()) {
        return record;
    }
    // Has to precede the lag computation, because casting a non-finite value to an integer is
    // undefined.
    if (!std::isfinite(sampleRate) || sampleRate <= 0.0) {
        sampleRate = 48000.0;
    }
    const auto lag = static_cast<std::int32_t>(std::ceil(sampleRate * 0.01)) + 1;
    record.maxLag = lag;
    record.correlation.assign(2 * static_cast<std::size_t>(lag) + 1, 0.0);

    const bool bothMono = impulseA.second.empty() && impulseB.second.empty();
    const double weight = bothMono ? 1.0 : 0.5;
    auto pass = [&](const std::vector<float>& x, const std::vector<float>& y) {
        double ex = 0.0, ey = 0.0;
        for (float v : x) {
            ex += static_cast<double>(v) * v;
        }
        for (float v : y) {
            ey += static_cast<double>(v) * v;
        }
        record.energyA += weight * ex;
        record.energyB += weight * ey;
        FftCrossCorrelate(x, y, lag, weight, record.correlation);
    };
    pass(impulseA.first, impulseB.first);
    if (!bothMono) {
        // A mono response stands in for its own missing right channel, so mono against stereo
        // still averages two passes at weight 0.5.
        const auto& aRight = impulseA.second.empty() ? impulseA.first : impulseA.second;
        const auto& bRight = impulseB.second.empty() ? impulseB.first : impulseB.second;
        pass(aRight, bRight);
    }
    return record;
}

} // namespace tonewell
