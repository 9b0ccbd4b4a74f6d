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

#define TONEWELL_REVERB_LANE_SET(ns, attribute)                                                              \
    namespace ns {                                                                                         \
    attribute void SpringLinesSet(const SpringLineArgs& a, float* io) noexcept { SpringLinesBody(a, io); } \
    attribute void DriveLinesSet(float* io, float g) noexcept { DriveLinesBody(io, g); }                  \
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

} // namespace tonewell
