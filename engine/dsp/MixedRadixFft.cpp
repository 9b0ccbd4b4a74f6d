/*
 * Computes an unscaled forward complex transform on separate real and imaginary arrays, as a
 * Stockham chain of butterflies. The constructor splits the length into radices and prepares one
 * Stage record with its tables for each; Forward turns each record into a pointer view, runs a
 * kernel on it and swaps source and destination. This leaves the result in natural order without a
 * reordering pass. The work and gather buffers belong to the object, so one instance must not run
 * two transforms at the same time.
 */
#include "engine/dsp/MixedRadixFft.h"

#include "platform/CpuFeatures.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace tonewell {

namespace {

// n must not be 0, which would never leave the first loop; the constructor passes at least 1,
// which gives an empty list. 360 gives 4, 2, 3, 3, 5.
std::vector<int> Factorise(std::size_t n) {
    std::vector<int> radices;
    while (n % 4 == 0) {
        radices.push_back(4);
        n /= 4;
    }
    while (n % 2 == 0) {
        radices.push_back(2);
        n /= 2;
    }
    // No prime test is needed: by the time a composite p comes up, its own factors have been
    // divided out.
    for (std::size_t p = 3; p * p <= n; p += 2)
        while (n % p == 0) {
            radices.push_back(static_cast<int>(p));
            n /= p;
        }
    // What is left has no divisor up to its square root, so it is prime: 14 leaves 7 after the 2.
    if (n > 1) radices.push_back(static_cast<int>(n));
    // Threes before fives before larger primes keeps the cheap kernels on the long strides.
    std::stable_sort(radices.begin(), radices.end(), [](int a, int b) {
        const auto rank = [](int r) { return r == 4 ? 0 : r == 2 ? 1 : r; };
        return rank(a) < rank(b);
    });
    return radices;
}


} // namespace

MixedRadixFft::MixedRadixFft(std::size_t n) : n_(std::max<std::size_t>(n, 1)) {
    radices_ = Factorise(n_);
    // length times stride equals n_ at the start of each stage. For 360 the lengths run 360, 90,
    // 45, 15, 5 and the strides 1, 4, 8, 24, 72.
    std::size_t length = n_, stride = 1;
    for (const int r : radices_) {
        Stage s;
        s.radix = r;
        s.length = length;
        s.stride = stride;
        const std::size_t m = length / static_cast<std::size_t>(r);
        s.twiddleOffset = twiddleRe_.size();
        // The factor for row p and output u sits at p·(r − 1) + u − 1; output 0 would have the
        // factor 1 and is left out.
        for (std::size_t p = 0; p < m; ++p)
            for (int u = 1; u < r; ++u) {
                // Each angle is computed afresh in double, so rounding errors do not build up
                // along the table.
                const double a = -2.0 * std::numbers::pi * static_cast<double>(p * static_cast<std::size_t>(u)) /
                                 static_cast<double>(length);
                twiddleRe_.push_back(static_cast<float>(std::cos(a)));
                twiddleIm_.push_back(static_cast<float>(std::sin(a)));
            }
        // Radices up to 5 have butterflies with fixed constants; a larger prime needs a table of
        // its r roots of unity.
        if (r > 5) {
            s.rootOffset = rootRe_.size();
            for (int k = 0; k < r; ++k) {
                const double a = -2.0 * std::numbers::pi * k / r;
                rootRe_.push_back(static_cast<float>(std::cos(a)));
                rootIm_.push_back(static_cast<float>(std::sin(a)));
            }
            gatherRe_.resize(std::max<std::size_t>(gatherRe_.size(), 8 * static_cast<std::size_t>(r)));
            gatherIm_.resize(gatherRe_.size());
        }
        // Short strides are vectorised across positions, each with its own twiddle.
        if (stride < detail::kMixedRadixLaneStride) {
            s.laneTwiddleOffset = laneTwiddleRe_.size();
            const std::size_t lanes = m * stride;
            // Each u gets one run of entries in which position j takes the factor of row j /
            // stride: with stride 4, positions 4 to 7 repeat that of row 1.
            for (int u = 1; u < r; ++u)
                for (std::size_t j = 0; j < lanes; ++j) {
                    const std::size_t t = s.twiddleOffset + (j / stride) * static_cast<std::size_t>(r - 1) +
                                          static_cast<std::size_t>(u - 1);
                    laneTwiddleRe_.push_back(twiddleRe_[t]);
                    laneTwiddleIm_.push_back(twiddleIm_[t]);
                }
        }
        stages_.push_back(s);
        length = m;
        stride *= static_cast<std::size_t>(r);
    }
    workRe_.assign(n_, 0.0f);
    workIm_.assign(n_, 0.0f);
}

// A Stage keeps offsets because the tables can move in memory while the constructor still appends
// to them; pointers are formed here, once the tables are complete.
detail::MixedRadixStage MixedRadixFft::View(const Stage& s) noexcept {
    detail::MixedRadixStage k;
    k.radix = s.radix;
    k.m = s.length / static_cast<std::size_t>(s.radix);
    k.stride = s.stride;
    k.twiddleRe = twiddleRe_.data() + s.twiddleOffset;
    k.twiddleIm = twiddleIm_.data() + s.twiddleOffset;
    // This has to match the constructor's test, since longer strides get no lane table.
    if (s.stride < detail::kMixedRadixLaneStride) {
        k.laneTwiddleRe = laneTwiddleRe_.data() + s.laneTwiddleOffset;
        k.laneTwiddleIm = laneTwiddleIm_.data() + s.laneTwiddleOffset;
    }
    k.rootRe = rootRe_.data() + s.rootOffset;
    k.rootIm = rootIm_.data() + s.rootOffset;
    k.gatherRe = gatherRe_.data();
    k.gatherIm = gatherIm_.data();
    return k;
}

// True for 14, because of its factor 7; false for 360.
bool MixedRadixFft::UsesGenericRadix() const noexcept {
    return std::any_of(radices_.begin(), radices_.end(), [](int r) { return r > 5; });
}

// re and im each hold n_ values and are overwritten. A length of 1 has no stages and leaves them
// as they are.
void MixedRadixFft::Forward(float* re, float* im) noexcept {
    float* xr = re;
    float* xi = im;
    float* yr = workRe_.data();
    float* yi = workIm_.data();
    const bool wide = platform::UseAvx2Fma();
    for (const Stage& s : stages_) {
        const detail::MixedRadixStage k = View(s);
        if (wide) detail::RunMixedRadixStageAvx2(k, xr, xi, yr, yi);
        else detail::RunMixedRadixStagePortable(k, xr, xi, yr, yi);
        std::swap(xr, yr);
        std::swap(xi, yi);
    }
    // After an odd number of stages the result lies in the work arrays: 360 with five stages is
    // copied back, 256 with four is not. Both pointer pairs swap together, so one test covers
    // both.
    if (xr != re) {
        std::memcpy(re, xr, n_ * sizeof(float));
        std::memcpy(im, xi, n_ * sizeof(float));
    }
}

namespace detail {

// Source and destination must not overlap. A butterfly reads r values st·m apart and writes r
// values st apart: for length 8 the first stage (r = 4, m = 2, st = 1) reads 1, 3, 5, 7 for p = 1
// and writes 4 to 7.
void RunMixedRadixStagePortable(const MixedRadixStage& s, const float* __restrict xr, const float* __restrict xi,
                                float* __restrict yr, float* __restrict yi) noexcept {
    const std::size_t r = static_cast<std::size_t>(s.radix);
    const std::size_t m = s.m;
    const std::size_t st = s.stride;
    const float* twr = s.twiddleRe;
    const float* twi = s.twiddleIm;
    float* gr = s.gatherRe;
    float* gi = s.gatherIm;
    for (std::size_t p = 0; p < m; ++p) {
        const float* wr = twr + p * (r - 1);
        const float* wi = twi + p * (r - 1);
        const std::size_t in0 = st * p;
        const std::size_t out0 = st * r * p;
        // Stores butterfly output u multiplied by its twiddle; the table has no entry for u = 0,
        // hence the index u − 1.
        const auto put = [&](std::size_t u, std::size_t q, float br, float bi) {
            const std::size_t o = out0 + st * u + q;
            if (u == 0) {
                yr[o] = br;
                yi[o] = bi;
            } else {
                const float cr = wr[u - 1], ci = wi[u - 1];
                yr[o] = br * cr - bi * ci;
                yi[o] = br * ci + bi * cr;
            }
        };
        switch (s.radix) {
        case 2:
            for (std::size_t q = 0; q < st; ++q) {
                const std::size_t a = in0 + q, b = a + st * m;
                put(0, q, xr[a] + xr[b], xi[a] + xi[b]);
                put(1, q, xr[a] - xr[b], xi[a] - xi[b]);
            }
            break;
        case 3:
            for (std::size_t q = 0; q < st; ++q) {
                const std::size_t a = in0 + q, b = a + st * m, c = b + st * m;
                const float sr = xr[b] + xr[c], si = xi[b] + xi[c];
                const float dr = (xr[b] - xr[c]) * kSin60, di = (xi[b] - xi[c]) * kSin60;
                // Both complex cube roots of unity have real part −1/2, so outputs 1 and 2 share
                // this midpoint and differ only in the sign of the sine term.
                const float mr = xr[a] - 0.5f * sr, mi = xi[a] - 0.5f * si;
                put(0, q, xr[a] + sr, xi[a] + si);
                put(1, q, mr + di, mi - dr); // m − i·(√3/2)(b − c)
                put(2, q, mr - di, mi + dr);
            }
            break;
        case 4:
            for (std::size_t q = 0; q < st; ++q) {
                const std::size_t a0 = in0 + q, a1 = a0 + st * m, a2 = a1 + st * m, a3 = a2 + st * m;
                // Multiplying by −i just swaps the two parts and flips a sign, so this butterfly
                // needs no multiplications before the twiddles.
                const float s02r = xr[a0] + xr[a2], s02i = xi[a0] + xi[a2];
                const float d02r = xr[a0] - xr[a2], d02i = xi[a0] - xi[a2];
                const float s13r = xr[a1] + xr[a3], s13i = xi[a1] + xi[a3];
                const float d13r = xr[a1] - xr[a3], d13i = xi[a1] - xi[a3];
                put(0, q, s02r + s13r, s02i + s13i);
                put(1, q, d02r + d13i, d02i - d13r); // (a0 − a2) − i(a1 − a3)
                put(2, q, s02r - s13r, s02i - s13i);
                put(3, q, d02r - d13i, d02i + d13r);
            }
            break;
        case 5:
            for (std::size_t q = 0; q < st; ++q) {
                const std::size_t a0 = in0 + q, a1 = a0 + st * m, a2 = a1 + st * m, a3 = a2 + st * m,
                                  a4 = a3 + st * m;
                // Inputs 1 and 4, and likewise 2 and 3, have conjugate roots: cosines apply to
                // their sums and sines to their differences, which serves two outputs at once.
                const float s1r = xr[a1] + xr[a4], s1i = xi[a1] + xi[a4];
                const float s2r = xr[a2] + xr[a3], s2i = xi[a2] + xi[a3];
                const float d1r = xr[a1] - xr[a4], d1i = xi[a1] - xi[a4];
                const float d2r = xr[a2] - xr[a3], d2i = xi[a2] - xi[a3];
                const float t1r = xr[a0] + kCos72 * s1r + kCos144 * s2r, t1i = xi[a0] + kCos72 * s1i + kCos144 * s2i;
                const float t2r = xr[a0] + kCos144 * s1r + kCos72 * s2r, t2i = xi[a0] + kCos144 * s1i + kCos72 * s2i;
                const float u1r = kSin72 * d1r + kSin144 * d2r, u1i = kSin72 * d1i + kSin144 * d2i;
                // Output 2 doubles the angles, so a2 and a3 turn by 288 degrees, whose cosine is
                // that of 72 and whose sine is its negative; hence the minus.
                const float u2r = kSin144 * d1r - kSin72 * d2r, u2i = kSin144 * d1i - kSin72 * d2i;
                put(0, q, xr[a0] + s1r + s2r, xi[a0] + s1i + s2i);
                put(1, q, t1r + u1i, t1i - u1r); // t1 − i·u1
                put(4, q, t1r - u1i, t1i + u1r);
                put(2, q, t2r + u2i, t2i - u2r);
                put(3, q, t2r - u2i, t2i + u2r);
            }
            break;
        // A direct sum over all input and output pairs, so the work per butterfly grows with r
        // squared; a prime length above 5 is a single such butterfly.
        default: {
            const float* rr = s.rootRe;
            const float* ri = s.rootIm;
            for (std::size_t q = 0; q < st; ++q) {
                for (std::size_t t = 0; t < r; ++t) {
                    gr[t] = xr[in0 + q + st * m * t];
                    gi[t] = xi[in0 + q + st * m * t];
                }
                for (std::size_t u = 0; u < r; ++u) {
                    float br = 0.0f, bi = 0.0f;
                    for (std::size_t t = 0; t < r; ++t) {
                        // The roots repeat after r steps: for r = 7, u = 3 and t = 5 the exponent
                        // 15 becomes 1.
                        const std::size_t k = (u * t) % r;
                        br += gr[t] * rr[k] - gi[t] * ri[k];
                        bi += gr[t] * ri[k] + gi[t] * rr[k];
                    }
                    put(u, q, br, bi);
                }
            }
        }
        }
    }
}

} // namespace detail
} // namespace tonewell
