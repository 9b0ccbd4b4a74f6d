#pragma once

// The reverbs' per-sample work across their lines: eight lines side by side in plain
// loops that become vector code, compiled twice (portable x86-64 and AVX2, chosen at run
// time through platform::UseAvx2Fma). This file's library part is built without
// multiply-add contraction, so both forms give the bits the per-line code gave.
// Audio thread: no allocation, no state of their own.

#include <cstdint>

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

// The multi-machine reverb tank's sixteen lines, before and after their reads.
struct TankLineArgs {
    double* delay;              // smoothed towards targetDelay
    const double* targetDelay;
    double delaySmoothing;
    float* gain;                // [line][band], 48, smoothed towards targetGain
    const float* targetGain;
    float gainSmoothing;
    const float (*phaseA)[2];   // [line] sin, cos
    const float (*phaseB)[2];
    float aSin, aCos, bSin, bCos;
    double depth;
};
// Glides every delay and band gain one sample and gives each line's read position.
void TankPositions(const TankLineArgs& a, double* position) noexcept;
// Splits each read into three bands (states low, mid), applies the band gains moved
// towards 1 by hold and gives each line's output.
void TankBands(float* low, float* mid, const float* gain, float cLow, float cMid, float hold, const float* read,
               float* out) noexcept;

// Linear reads of many taps from one ring (FractionalDelayLine::ReadLinear's clamp and
// arithmetic), each times its gain: out[i] = read(time[i] + base ∓ offset[i]) · gain[i].
struct TapReadArgs {
    const float* ring;
    std::uint64_t mask;
    std::uint64_t write;
    double limit; // ring length − 4
    const float* time;
    const float* offset;
    const float* gain;
    int count;
    double base;
    bool minusOffset;
};
void TapReads(const TapReadArgs& a, float* out) noexcept;

// The tank's sixteen cubic reads (FractionalDelayLine::ReadCubic's clamp and arithmetic)
// from rings of one length and one write index.
struct TankReadArgs {
    const float* const* rings;
    std::uint64_t mask;
    std::uint64_t write;
    double limit; // ring length − 4
};
void TankReads(const TankReadArgs& a, const double* position, float* out) noexcept;
// The tank's feedback: the in-place Walsh-Hadamard transform of the sixteen outputs
// (natural order, spans 1, 2, 4, 8), then each line's write 0.25·h + in·sign·0.35355338,
// soft-limited while held, flushed below 1e-25.
void TankFeedback(float* io, const float* inputSigns, float inLeft, float inRight, float hold) noexcept;

namespace reverb_lanes {
void SpringLinesPortable(const SpringLineArgs& a, float* io) noexcept;
void DriveLinesPortable(float* io, float g) noexcept;
void TapReadsPortable(const TapReadArgs& a, float* out) noexcept;
void TankReadsPortable(const TankReadArgs& a, const double* position, float* out) noexcept;
void TankFeedbackPortable(float* io, const float* inputSigns, float inLeft, float inRight, float hold) noexcept;
void TankPositionsPortable(const TankLineArgs& a, double* position) noexcept;
void TankBandsPortable(float* low, float* mid, const float* gain, float cLow, float cMid, float hold, const float* read,
                       float* out) noexcept;
} // namespace reverb_lanes

} // namespace tonewell
