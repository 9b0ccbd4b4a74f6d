#pragma once

// Spectrum watch on a signal: the audio thread copies a mono sum into a ring; the
// reading thread turns the newest transform frame into 128 display levels in dB,
// log-spaced from 20 Hz to 20 kHz, tilted +3 dB per octave above 1 kHz (-3 below)
// and smoothed with a fast attack and a slow release.
//
// Threading: one audio thread calls Push, one reading thread calls Reset and Read.
// writeCount publishes the samples (release on write, acquire on read); a transform
// frame is at most half the ring, leaving the rest as margin against the writer, and
// the ring's samples are relaxed atomics for a writer that comes round anyway. Construction allocates the ring; Push never allocates or locks; Read
// allocates only when the rate changes the transform size.

#include "engine/dsp/Fft.h"
#include "engine/loudness/SharedSampleRing.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace tonewell {

class SpectrumTap {
public:
    static constexpr std::uint64_t kRingSamples = std::uint64_t{1} << 15;
    static constexpr int kBandCount = 128;
    static constexpr float kFloorDb = -96.0f;

    struct Band {
        int lowBin = 0;
        int highBin = 0;
        double centerBin = 0.0;
        float tiltDb = 0.0f;
        bool inactive = false;
    };

    SpectrumTap();

    SpectrumTap(const SpectrumTap&) = delete;
    SpectrumTap& operator=(const SpectrumTap&) = delete;

    // Audio thread: stores (left + right) / 2 per frame, or left alone when right is
    // null; of a larger call only the newest ring-full is used. No allocation or lock.
    void Push(const float* left, const float* right, int n) noexcept;

    // Reading thread: the next read starts from fresh levels, without smoothing.
    void Reset() noexcept;

    // Reading thread: writes the 128 smoothed band levels (dB, -96 .. 0) to out.
    // sampleRate in Hz (unusable rates analyse as 48000); nowNs a monotonic clock in ns.
    void Read(double sampleRate, float* out, std::int64_t nowNs);

    // Transform size in use (0 before the first Read).
    int FftSize() const noexcept { return fftSize; }
    const Band& BandAt(int h) const noexcept { return bands[static_cast<std::size_t>(h)]; }

private:
    void Configure(double rate);
    void Analyse(std::uint64_t w);

    SharedSampleRing ring{kRingSamples};
    std::atomic<std::uint64_t> writeCount{0};
    std::uint64_t resetCount = 0;
    std::uint64_t analyzedCount = 0;
    std::int64_t lastDataTime = 0;
    std::int64_t lastReadTime = 0;
    bool started = false;
    double sampleRate = 0.0;
    int fftSize = 0;
    std::unique_ptr<Fft> plan;
    std::vector<float> window;
    Fft::ComplexBuffer input;
    Fft::ComplexBuffer output;
    std::vector<float> power;
    std::array<Band, kBandCount> bands{};
    std::array<float, kBandCount> targetDb{};
    std::array<float, kBandCount> displayDb{};
};

} // namespace tonewell
