/*
 * Computes a real transform of N samples with a complex one of N/2 points, by treating even
 * samples as real parts and odd ones as imaginary parts. Forward loads the frame, runs the
 * remaining stages and separates the two interleaved spectra; Inverse merges them again and runs
 * every stage. All steps share the work buffer of fft_, so each must cover its full range before
 * the next begins.
 */
#include "engine/dsp/RealFftPlan.h"

#include <cmath>

namespace tonewell {

// The tables hold exp(−2πik/N), hence the negative sine. N/4 entries are enough because bins k and
// N/2 − k are handled as a pair sharing one factor.
RealFftPlan::RealFftPlan(std::uint64_t n) : length_(n), fft_(n / 2), cosTable_(n / 4), sinTable_(n / 4) {
    for (std::uint64_t k = 0; k < n / 4; ++k) {
        const double angle = 2.0 * 3.14159265358979323846 * static_cast<double>(k) / static_cast<double>(n);
        cosTable_[k] = static_cast<float>(std::cos(angle));
        sinTable_[k] = static_cast<float>(-std::sin(angle));
    }
}

void RealFftPlan::LoadFirstStage(const float* firstHalf, const float* secondHalf, std::uint64_t first,
                                 std::uint64_t end) noexcept {
    // Complex point j of the frame is (frame[2j], frame[2j+1]); point j + N/4 lies at
    // the same offset in the second half. The pair lands at bitReverse(j) (even) and
    // its successor, already through stage 1.
    float* w = reinterpret_cast<float*>(fft_.Work());
    // With N = 16, j = 1 goes to slot 4 and its partner, point 5, to slot 5. Each j writes its own
    // two slots, so sub-ranges may run in any order.
    for (std::uint64_t j = first; j < end; ++j) {
        const float ar = firstHalf[2 * j], ai = firstHalf[2 * j + 1];
        const float br = secondHalf[2 * j], bi = secondHalf[2 * j + 1];
        float* p = w + 2 * fft_.BitReverse(j);
        p[0] = ar + br;
        p[1] = ai + bi;
        p[2] = ar - br;
        p[3] = ai - bi;
    }
}

void RealFftPlan::FinishForward(Complex* spectrum, std::uint64_t first, std::uint64_t end) noexcept {
    const std::uint64_t half = length_ / 2; // B complex points
    const Complex* z = fft_.Work();
    for (std::uint64_t k = first; k < end; ++k) {
        if (k == 0) {
            // z0 holds the sum of the even samples and the sum of the odd ones. The frame 1, 2, 3,
            // 4 gives 4 + 6i, so DC is 10 and the Nyquist term −2.
            const Complex z0 = z[0];
            spectrum[0] = Complex(z0.real() + z0.imag(), z0.real() - z0.imag());
            if (half >= 2) {
                // The middle bin is its own partner and its factor is −i, which reduces the split
                // to a conjugate.
                spectrum[half / 2] = std::conj(z[half / 2]);
            }
            continue;
        }
        const std::uint64_t m = half - k;
        const float zkr = z[k].real(), zki = z[k].imag();
        const float zmr = z[m].real(), zmi = z[m].imag();
        // even = (Z[k] + conj Z[m]) / 2, odd = -i/2 (Z[k] - conj Z[m])
        const float er = 0.5f * (zkr + zmr), ei = 0.5f * (zki - zmi);
        const float or_ = 0.5f * (zki + zmi), oi = -0.5f * (zkr - zmr);
        const float c = cosTable_[k], s = sinTable_[k];
        const float tr = c * or_ - s * oi; // (c + i s) * odd
        const float ti = c * oi + s * or_;
        spectrum[k] = Complex(er + tr, ei + ti);
        spectrum[m] = Complex(er - tr, -(ei - ti));
    }
}

void RealFftPlan::PrepareInverse(const Complex* spectrum, std::uint64_t first, std::uint64_t end) noexcept {
    const std::uint64_t half = length_ / 2;
    Complex* w = fft_.Work();
    for (std::uint64_t k = first; k < end; ++k) {
        if (k == 0) {
            const Complex x0 = spectrum[0];
            // Leaves out the halving, as the pairs below do: DC 10 and Nyquist −2 give 8 and 12,
            // twice the original 4 and 6. That 2 and the N/2 of the unscaled complex transform
            // make up the total gain of N.
            w[fft_.BitReverse(0)] = Complex(x0.real() + x0.imag(), x0.real() - x0.imag());
            if (half >= 2) {
                w[fft_.BitReverse(half / 2)] = 2.0f * std::conj(spectrum[half / 2]);
            }
            continue;
        }
        const std::uint64_t m = half - k;
        const float xkr = spectrum[k].real(), xki = spectrum[k].imag();
        const float xmr = spectrum[m].real(), xmi = spectrum[m].imag();
        // 2E = X[k] + conj X[m]; 2WO = X[k] - conj X[m]; 2O = conj(W) * 2WO
        const float er = xkr + xmr, ei = xki - xmi;
        const float dr = xkr - xmr, di = xki + xmi;
        const float c = cosTable_[k], s = sinTable_[k];
        const float or_ = c * dr + s * di; // conj(c + i s) * d
        const float oi = c * di - s * dr;
        // 2Z[k] = 2E + i 2O; 2Z[m] = conj(2E) + i conj(2O)
        w[fft_.BitReverse(k)] = Complex(er - oi, ei + or_);
        w[fft_.BitReverse(m)] = Complex(er + oi, -ei + or_);
    }
}

void RealFftPlan::Forward(Complex* spectrum, const float* firstHalf, const float* secondHalf) noexcept {
    const std::uint64_t quarter = length_ / 4;
    LoadFirstStage(firstHalf, secondHalf, 0, quarter);
    // Starts at stage 2 because LoadFirstStage has already done the first; Inverse starts at 1
    // because PrepareInverse only places the values.
    for (std::uint64_t s = 2; s <= fft_.Log2Size(); ++s) {
        fft_.RunStages(fft_.Work(), s, 0, quarter, false);
    }
    FinishForward(spectrum, 0, quarter);
}

void RealFftPlan::Inverse(const Complex* spectrum) noexcept {
    const std::uint64_t quarter = length_ / 4;
    PrepareInverse(spectrum, 0, quarter);
    for (std::uint64_t s = 1; s <= fft_.Log2Size(); ++s) {
        fft_.RunStages(fft_.Work(), s, 0, quarter, true);
    }
}

} // namespace tonewell
