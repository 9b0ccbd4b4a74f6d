#include "effects/fx/reverb/ReverbLanes.h"

#include <cmath>

#include "platform/CpuFeatures.h"

namespace tonewell {
namespace {

#define TONEWELL_LANES_INLINE inline __attribute__((always_inline))

// FlushReverbState on a lane: below 1e-9 in magnitude to 0.
TONEWELL_LANES_INLINE float LaneFlush(float v) noexcept { return std::fabs(v) < 1e-9f ? 0.0f : v; }

TONEWELL_LANES_INLINE void SpringLinesBody(const SpringLineArgs& a, float* __restrict io) noexcept {
    float* __restrict damp = a.damp;
    float* __restrict high = a.highPass;
    float* __restrict previous = a.previous;
    float v[kReverbLanes];
    for (int l = 0; l < kReverbLanes; ++l) {
        damp[l] = LaneFlush(damp[l] + a.damping * (io[l] - damp[l]));
        high[l] = LaneFlush(a.lineHighPass * (high[l] + damp[l] - previous[l]));
        previous[l] = damp[l];
        v[l] = high[l];
    }
    for (int stage = 0; stage < 16; ++stage) {
        float* __restrict q = a.chirp[stage][a.slot];
        for (int l = 0; l < kReverbLanes; ++l) {
            const float old = q[l];
            const float w = v[l] - 0.6f * old;
            q[l] = LaneFlush(w);
            v[l] = old + 0.6f * w;
        }
    }
    for (int l = 0; l < kReverbLanes; ++l) io[l] = v[l];
}

TONEWELL_LANES_INLINE void DriveLinesBody(float* __restrict io, float g) noexcept {
    for (int l = 0; l < kReverbLanes; ++l) {
        const float x = g * io[l];
        const float x2 = x * x;
        float y = x * (27.0f + x2) / (27.0f + 9.0f * x2);
        y = x >= 3.0f ? 1.0f : y;
        y = x <= -3.0f ? -1.0f : y;
        io[l] = y / g;
    }
}

inline constexpr int kTankLines = 16;

// FlushVoiceState on a lane: below 1e-25 in magnitude to 0.
TONEWELL_LANES_INLINE float LaneFlushVoice(float v) noexcept { return std::fabs(v) < 1e-25f ? 0.0f : v; }

TONEWELL_LANES_INLINE void TankPositionsBody(const TankLineArgs& a, double* __restrict position) noexcept {
    double* __restrict delay = a.delay;
    for (int i = 0; i < kTankLines; ++i) delay[i] += a.delaySmoothing * (a.targetDelay[i] - delay[i]);
    float* __restrict gain = a.gain;
    for (int k = 0; k < 3 * kTankLines; ++k) gain[k] += a.gainSmoothing * (a.targetGain[k] - gain[k]);
    for (int i = 0; i < kTankLines; ++i) {
        const float modA = a.aSin * a.phaseA[i][1] + a.aCos * a.phaseA[i][0];
        const float modB = a.bSin * a.phaseB[i][1] + a.bCos * a.phaseB[i][0];
        position[i] = delay[i] + a.depth * (0.7f * modA + 0.3f * modB);
    }
}

TONEWELL_LANES_INLINE void TankBandsBody(float* __restrict low, float* __restrict mid, const float* __restrict gain,
                                         float cLow, float cMid, float hold, const float* __restrict read,
                                         float* __restrict out) noexcept {
    for (int i = 0; i < kTankLines; ++i) {
        const float l = LaneFlushVoice(low[i] + cLow * (read[i] - low[i]));
        const float m = LaneFlushVoice(mid[i] + cMid * (read[i] - l - mid[i]));
        const float high = read[i] - l - m;
        const float* g = gain + 3 * i;
        out[i] = l * (g[0] + hold * (1.0f - g[0])) + m * (g[1] + hold * (1.0f - g[1])) + high * (g[2] + hold * (1.0f - g[2]));
        low[i] = l;
        mid[i] = m;
    }
}

#define TONEWELL_REVERB_LANE_SET(ns, attribute)                                                              \
    namespace ns {                                                                                         \
    attribute void SpringLinesSet(const SpringLineArgs& a, float* io) noexcept { SpringLinesBody(a, io); } \
    attribute void DriveLinesSet(float* io, float g) noexcept { DriveLinesBody(io, g); }                  \
    attribute void TankPositionsSet(const TankLineArgs& a, double* p) noexcept { TankPositionsBody(a, p); } \
    attribute void TankBandsSet(float* low, float* mid, const float* gain, float cLow, float cMid, float hold,  \
                                const float* read, float* out) noexcept {                                  \
        TankBandsBody(low, mid, gain, cLow, cMid, hold, read, out);                                         \
    }                                                                                                      \
    }

TONEWELL_REVERB_LANE_SET(portable, )
#if defined(__x86_64__) || defined(__i386__)
TONEWELL_REVERB_LANE_SET(avx2, __attribute__((target("avx2,fma"))))
#endif

bool Wide() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    return platform::UseAvx2Fma();
#else
    return false;
#endif
}

} // namespace

namespace reverb_lanes {
void SpringLinesPortable(const SpringLineArgs& a, float* io) noexcept { portable::SpringLinesSet(a, io); }
void DriveLinesPortable(float* io, float g) noexcept { portable::DriveLinesSet(io, g); }
void TankPositionsPortable(const TankLineArgs& a, double* position) noexcept { portable::TankPositionsSet(a, position); }
void TankBandsPortable(float* low, float* mid, const float* gain, float cLow, float cMid, float hold, const float* read,
                       float* out) noexcept {
    portable::TankBandsSet(low, mid, gain, cLow, cMid, hold, read, out);
}
} // namespace reverb_lanes

void SpringLines(const SpringLineArgs& a, float* io) noexcept {
#if defined(__x86_64__) || defined(__i386__)
    if (Wide()) return avx2::SpringLinesSet(a, io);
#endif
    portable::SpringLinesSet(a, io);
}

void DriveLines(float* io, float g) noexcept {
#if defined(__x86_64__) || defined(__i386__)
    if (Wide()) return avx2::DriveLinesSet(io, g);
#endif
    portable::DriveLinesSet(io, g);
}

void TankPositions(const TankLineArgs& a, double* position) noexcept {
#if defined(__x86_64__) || defined(__i386__)
    if (Wide()) return avx2::TankPositionsSet(a, position);
#endif
    portable::TankPositionsSet(a, position);
}

void TankBands(float* low, float* mid, const float* gain, float cLow, float cMid, float hold, const float* read,
               float* out) noexcept {
#if defined(__x86_64__) || defined(__i386__)
    if (Wide()) return avx2::TankBandsSet(low, mid, gain, cLow, cMid, hold, read, out);
#endif
    portable::TankBandsSet(low, mid, gain, cLow, cMid, hold, read, out);
}

} // namespace tonewell
