#pragma once

// Tape wow and flutter: two slow and two fast sine LFOs plus band-limited noise, producing
// a delay offset in samples once per sample. Setup may run on any thread (no allocation);
// Next runs on the audio thread.

#include <array>
#include <cstdint>

namespace tonewell {

class TapeModulator {
public:
    struct Oscillator {
        double sampleRate = 48000.0;
        double rateHz = 0.0;
        float increment = 0.0f; // cycles per sample
        float phase = 0.0f;     // cycles, [0, 1)
    };

    // Rate Hz (≤ 0 counts as 48000). Restarts oscillators, filters and noise.
    void Setup(double sampleRate) noexcept;

    // Next delay offset, samples.
    float Next() noexcept;
    // Stands where `samples` calls of Next after Setup leave it (negative: before Setup):
    // the oscillators and the noise generator exactly, the noise filters as the last
    // 0.25 s of noise leaves them (their memory is a few tens of milliseconds). Audio
    // thread; about 0.25 s of noise filtering, no allocation.
    void Seek(std::int64_t samples) noexcept;

    // Scales of the wow (slow) and flutter (fast + noise) parts; any time.
    void SetWowScale(float scale) noexcept { wowScale_ = scale; }
    void SetFlutterScale(float scale) noexcept { flutterScale_ = scale; }

    const Oscillator& Osc(int k) const noexcept { return oscillators_[static_cast<std::size_t>(k)]; }
    float Depth(int k) const noexcept { return depths_[static_cast<std::size_t>(k)]; }
    float NoiseDepth() const noexcept { return noiseDepth_; }

private:
    static constexpr std::uint32_t kNoiseSeed = 0x5eed1234u;
    // One step of the noise and its two filters; the filtered noise.
    float StepNoise() noexcept;

    double sampleRate_ = 48000.0;
    std::array<Oscillator, 4> oscillators_{};
    std::array<float, 4> depths_{};
    std::array<float, 4> startPhases_{};
    float noiseDepth_ = 0.0f;
    float lowpass_[5] = {1.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    float z1_ = 0.0f;
    float z2_ = 0.0f;
    float highpassCoefficient_ = 0.0f;
    float highpassOut_ = 0.0f;
    float highpassIn_ = 0.0f;
    std::uint32_t noiseState_ = kNoiseSeed;
    float wowScale_ = 0.0f;
    float flutterScale_ = 0.0f;
};

} // namespace tonewell
