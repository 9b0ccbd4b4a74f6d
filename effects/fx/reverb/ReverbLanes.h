#pragma once

// The reverbs' per-sample work across their lines: eight lines side by side in plain
// loops that become vector code, compiled twice (portable x86-64 and AVX2, chosen at run
// time through platform::UseAvx2Fma). This file's library part is built without
// multiply-add contraction, so both forms give the bits the per-line code gave.
// Audio thread: no allocation, no state of their own.

namespace tonewell {

inline constexpr int kReverbLanes = 8;

// The spring's lines after their reads: damping low-pass, line high-pass and the
// sixteen-stage chirp all-pass chain of slot `slot`, for up to eight lines at once.
// io: the reads in, the chirped outputs out. chirp[stage][slot][line].
struct SpringLineArgs {
    float* damp;
    float* highPass;
    float* previous;
    float (*chirp)[16][kReverbLanes];
    int slot;
    float damping;
    float lineHighPass;
};
void SpringLines(const SpringLineArgs& a, float* io) noexcept;

// v ← PadeTanh(g·v)/g on eight lanes (the spring's driven line writes).
void DriveLines(float* io, float g) noexcept;

namespace reverb_lanes {
void SpringLinesPortable(const SpringLineArgs& a, float* io) noexcept;
void DriveLinesPortable(float* io, float g) noexcept;
} // namespace reverb_lanes

} // namespace tonewell
