#pragma once

// Iterative radix-2 decimation-in-time complex FFT over single-precision values,
// planned once for a power-of-two size. No scaling in either direction: an inverse
// is the forward algorithm with conjugated twiddles and the caller divides by N.
//
// Threading: one plan is used by one thread at a time (the work buffer is shared
// state), except that disjoint butterfly ranges of one stage may run on different
// threads over caller-owned data. Construction allocates; transforms never do.

#include "engine/dsp/AlignedAllocator.h"

#include <complex>
#include <cstdint>
#include <vector>

namespace tonewell {

class Fft {
public:
    using Complex = std::complex<float>;
    using ComplexBuffer = std::vector<Complex, AlignedAllocator<Complex, 32>>;

    // n must be a power of two (1 is allowed: no stage runs). Allocates.
    explicit Fft(std::uint64_t n);

    Fft(const Fft&) = delete;
    Fft& operator=(const Fft&) = delete;

    std::uint64_t Size() const noexcept { return size_; }
    std::uint64_t Log2Size() const noexcept { return log2Size_; }

    // Scratch buffer of Size() complex values (32-byte aligned) that Transform uses
    // and that callers driving single stages may use as their data.
    Complex* Work() noexcept { return work_.data(); }
    const Complex* Work() const noexcept { return work_.data(); }

    // Index i with its lowest Log2Size() bits reversed.
    std::uint64_t BitReverse(std::uint64_t i) const noexcept { return bitReverse_[i]; }

    // Unscaled forward transform X[k] = sum x[n] e^(-2 pi i kn/N). out may equal in.
    void Transform(Complex* out, const Complex* in) noexcept;

    // Unscaled inverse (conjugate twiddles); divide by Size() to undo Transform.
    // out may equal in.
    void InverseTransform(Complex* out, const Complex* in) noexcept;

    // Runs butterflies [firstButterfly, endButterfly) of one stage (1..Log2Size) in
    // place over data, which is already bit-reversed and through the earlier stages.
    // A whole stage is the range [0, Size()/2).
    void RunStages(Complex* data, std::uint64_t stage, std::uint64_t firstButterfly,
                   std::uint64_t endButterfly, bool inverse) const noexcept;

    // Stage-1 butterflies alone: (data[2b], data[2b+1]) -> (x + y, x - y).
    static void RunFirstStage(Complex* data, std::uint64_t firstButterfly, std::uint64_t endButterfly) noexcept;

private:
    void RunAllStages(Complex* data, bool inverse) const noexcept;

    std::uint64_t size_ = 0;
    std::uint64_t log2Size_ = 0;
    ComplexBuffer work_;
    std::vector<std::uint64_t> halfSizes_;
    std::vector<ComplexBuffer> twiddles_;
    std::vector<std::uint64_t> bitReverse_;
};

} // namespace tonewell
