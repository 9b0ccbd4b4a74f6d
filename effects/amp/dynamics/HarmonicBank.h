#pragma once

// A bank of rotating phasors, one per harmonic of the mains frequency, each with a
// learned complex weight: the hum model of the adaptive hum canceller. Synthesize
// advances every phasor one sample and returns the modelled hum; Adapt moves the
// weights along the phasors (normalised LMS, the step chosen by the caller); Retune
// sets the harmonics for a fundamental, keeping the weights and phases of harmonics
// that stay in use.
//
// Each quantity is one contiguous array so the per-sample loops run over floats
// without branches. Only the first Count() entries take part in anything.
//
// Threads: whoever owns the bank; every member is allocation-free.

#include <cstddef>
#include <cstdint>
#include <span>

namespace tonewell {

template <std::size_t N>
class HarmonicBank {
public:
    static constexpr std::size_t kCapacity = N;

    // Phasors to 1 + 0i and all weights to 0 in every entry; rotations, harmonic
    // numbers and the count stay.
    void Reset() noexcept;

    // Harmonics 1, 2, ... of fundamentalHz, at most `limit` of them (and at most N),
    // stopping at the first one at or above 0.45·rate. Entries beyond the old count
    // start clean; entries that stay keep their phasor and weight.
    void Retune(double fundamentalHz, std::size_t limit, double rate) noexcept;
    // The given harmonic numbers of baseHz (at most N), stopping at the first one at or
    // above 0.45·rate; same rule for entries that stay or start.
    void RetuneHarmonics(double baseHz, std::span<const int> harmonics, double rate) noexcept;

    // Rotates every phasor by its step and returns Σ re·wRe + im·wIm of the new phasors.
    float Synthesize() noexcept;
    // wRe += mu·re, wIm += mu·im with the phasors of the current sample.
    void Adapt(float mu) noexcept;
    // One Newton step of every phasor towards unit magnitude.
    void Renormalize() noexcept;
    // Σ 0.5·(wRe² + wIm²), in double.
    double WeightPower() const noexcept;
    // prev = weights, for the drift measurement of the next tracking period.
    void RememberWeights() noexcept;

    std::size_t Count() const noexcept { return static_cast<std::size_t>(count_); }

    // Arrays of the first Count() entries meaningful; exposed for the fundamental
    // tracker and for tests.
    const float* Re() const noexcept { return re_; }
    const float* Im() const noexcept { return im_; }
    const float* WeightRe() const noexcept { return wRe_; }
    const float* WeightIm() const noexcept { return wIm_; }
    const float* PreviousRe() const noexcept { return prevRe_; }
    const float* PreviousIm() const noexcept { return prevIm_; }
    const float* Harmonic() const noexcept { return harmonic_; }
    const float* RotationCos() const noexcept { return cos_; }
    const float* RotationSin() const noexcept { return sin_; }

private:
    void StartClean(std::size_t from, std::size_t to) noexcept;

    alignas(32) float re_[N] = {};
    alignas(32) float im_[N] = {};
    alignas(32) float cos_[N] = {};
    alignas(32) float sin_[N] = {};
    alignas(32) float wRe_[N] = {};
    alignas(32) float wIm_[N] = {};
    alignas(32) float prevRe_[N] = {};
    alignas(32) float prevIm_[N] = {};
    alignas(32) float harmonic_[N] = {};
    std::uint64_t count_ = 0;
};

extern template class HarmonicBank<96>;
extern template class HarmonicBank<6>;

} // namespace tonewell
