#pragma once

// Where a looped region [start, end) of a track crosses from its end back to its start, and
// the short equal-power crossfade that hides the join. Shared by the practice tool and the
// demo preview. The reader copies the track up to `fadeOutAt`, then plays the crossfade
// (frame i fades x[fadeOutAt + i] out and x[fadeInAt + i] in), then goes on at ResumeAt().
// Which material the crossfade uses depends on what the track has around the region:
// - frames after the end: the seam starts at the end and fades what follows it into the
//   region's start; playback resumes `length` frames into the region;
// - none after the end (the region ends with the track) but enough before the start: the
//   region's last frames fade out while the frames just before the start fade in, and
//   playback resumes at the start; the period stays the region's length;
// - neither (the whole track loops): the region's last frames fade out while its first fade
//   in; the period is `length` frames shorter than the region.
// Plain functions of their arguments; any thread.

#include <cstdint>

namespace tonewell {

struct LoopSeam {
    std::uint64_t fadeOutAt = 0;
    std::uint64_t fadeInAt = 0;
    std::uint64_t length = 0; // 0: a hard wrap from fadeOutAt to fadeInAt
    std::uint64_t ResumeAt() const noexcept { return fadeInAt + length; }
};

// The seam of [start, end) in a track of `frames` frames, at most `wanted` frames long. A
// region that is empty or leaves the track gets a hard wrap at its end.
LoopSeam PlanLoopSeam(std::uint64_t start, std::uint64_t end, std::uint64_t frames, std::uint64_t wanted) noexcept;

// The gains of crossfade frame i of `length` between two stretches whose normalised
// correlation is rho: sin θ and cos θ, θ = (i + 0.5) / length · π/2, divided by
// √(1 + rho · sin 2θ). The sum keeps its power whatever the two share: for unrelated material
// this is the plain equal-power law, for the same waveform the gains add up to one (plain
// sin and cos would lift it by up to 3 dB, a bump as plain as a click). rho is taken in
// [0, 1]: anti-correlated material gets the plain law.
void CrossfadeGains(std::uint64_t i, std::uint64_t length, double rho, double& in, double& out) noexcept;

// Σ a·b ÷ √(Σ a² · Σ b²) over both channels' n frames, clamped to [0, 1]; 0 for silence.
double SharedCorrelation(const float* inLeft, const float* outLeft, const float* inRight, const float* outRight,
                         std::uint64_t n) noexcept;

// The seam's `length` frames for the two track channels: frame i mixes x[fadeInAt + i] and
// x[fadeOutAt + i] with CrossfadeGains, rho taken from the two stretches.
void FillLoopSeam(const LoopSeam& seam, const float* left, const float* right, float* seamLeft,
                  float* seamRight) noexcept;

} // namespace tonewell
