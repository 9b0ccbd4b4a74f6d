/*
 * Checks the parts of a modulated delay: a fast sine, a ring buffer with cubic reads, a smoother
 * with a step limit, and the wow and flutter generator. The first three are compared with exact
 * values or textbook formulas. The generator is compared sample by sample with TapeReference,
 * which repeats its equations in double precision. Its oscillators, noise and filters advance with
 * every Next call, so generator and reference must be set up alike and called equally often.
 */
#include "engine/dsp/FastSine.h"
#include "engine/dsp/FilterDesign.h"
#include "engine/dsp/FractionalDelayLine.h"
#include "engine/dsp/SlewLimitedSmoother.h"
#include "engine/dsp/TapeModulator.h"
#include "engine/dsp/WowFlutterGenerator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>

#include "tests/support/AllocationGuard.h"

namespace tonewell {
namespace {
namespace TONEWELL_UNITY_ID {

TEST(FastSine, ExactAtQuarterCyclesAndCloseEverywhere) {
    struct Case {
        // The phase counts cycles, not radians, and wraps both ways: 1.25 gives the same as 0.25,
        // and -0.25 the same as 0.75.
        float phase, expected;
    } cases[] = {{0.0f, 0.0f}, {0.25f, 1.0f}, {0.5f, 0.0f}, {0.75f, -1.0f}, {1.25f, 1.0f}, {-0.25f, -1.0f}, {3.0f, 0.0f}};
    for (const auto& c : cases) EXPECT_NEAR(FastSine(c.phase), c.expected, 1e-6f) << c.phase;
    double worst = 0.0;
    for (int i = 0; i <= 10000; ++i) {
        const double p = i / 10000.0;
        worst = std::max(worst, std::fabs(FastSine(static_cast<float>(p)) - std::sin(2.0 * std::numbers::pi * p)));
    }
    // The error bound over a full cycle is about 0.1 percent of the peak; only the quarter points
    // are held to 1e-6.
    EXPECT_LT(worst, 0.0011);
}

TEST(FractionalDelayLine, ClampDelayLimitsToTwoAndLengthMinusFour) {
    FractionalDelayLine ring;
    ring.Resize(1024);
    ASSERT_EQ(ring.Length(), 1024u);
    struct Case {
        // A cubic read at delay d needs one newer and two older neighbours. The newest sample is 1
        // old, hence the lower limit of 2, and the upper limit is 1024 - 4 = 1020. NaN has to land
        // on a limit as well, here the upper one.
        double in, out;
    } cases[] = {{0.5, 2.0},    {-3.0, 2.0},   {2.0, 2.0},    {100.25, 100.25},
                 {1020.0, 1020.0}, {1500.0, 1020.0}, {std::numeric_limits<double>::quiet_NaN(), 1020.0}};
    for (const auto& c : cases) EXPECT_EQ(ring.ClampDelay(c.in), c.out) << c.in;

    // A line that was never resized has no samples. Any delay clamps to 0 and a read gives
    // silence.
    FractionalDelayLine empty;
    for (double d : {0.5, 3.0, 1e6, -2.0}) {
        EXPECT_EQ(empty.ClampDelay(d), 0.0) << d;
        EXPECT_EQ(empty.ReadCubic(d), 0.0f);
    }
}

TEST(FractionalDelayLine, LengthIsAPowerOfTwo) {
    FractionalDelayLine ring;
    // Sizes round up to a power of two with 8 as the smallest. The mask is then length - 1, for
    // example 1023 for 1024, with all lower bits set.
    for (auto [want, got] : {std::pair{1, 8}, {9, 16}, {1000, 1024}, {1025, 2048}}) {
        ring.Resize(want);
        EXPECT_EQ(ring.Length(), static_cast<std::size_t>(got));
        EXPECT_EQ(ring.Mask(), static_cast<std::uint64_t>(got - 1));
    }
}

TEST(FractionalDelayLine, IntegerDelayReadsTheStoredSampleExactly) {
    FractionalDelayLine ring;
    ring.Resize(64);
    // 200 writes go round the 64-sample ring three times, so the reads also cross the point where
    // it wraps.
    for (int n = 0; n < 200; ++n) {
        ring.Write(static_cast<float>(n) * 0.37f - 11.0f);
        const int last = n;
        // 60 is the largest delay of a 64-sample line, and d <= n + 1 keeps to samples that have
        // been written. After write n = 10, delay 2 returns write 9.
        for (int d = 2; d <= 60 && d <= n + 1; ++d) {
            test::AllocationGuard guard;
            const float got = ring.ReadCubic(d);
            // d samples old: the sample written d − 1 writes before the last one.
            ASSERT_EQ(got, static_cast<float>(last - (d - 1)) * 0.37f - 11.0f) << n << " " << d;
        }
    }
}

TEST(FractionalDelayLine, FractionalReadIsCatmullRomOfTheFourNeighbours) {
    FractionalDelayLine ring;
    ring.Resize(256);
    std::vector<float> written;
    for (int n = 0; n < 300; ++n) {
        const float v = static_cast<float>(std::sin(0.21 * n) + 0.3 * std::cos(1.7 * n));
        ring.Write(v);
        written.push_back(v);
    }
    // Counts age like the delay line does: old(1) is the newest sample.
    auto old = [&](int d) { return written[written.size() - static_cast<std::size_t>(d)]; };
    // All the delays lie inside the clamp range of 2 to 252. For 2.25, i is 2 and t is 0.25, and
    // the newest neighbour is old(1).
    for (double delay : {2.25, 3.5, 17.75, 100.1, 250.9}) {
        const int i = static_cast<int>(delay);
        const double t = delay - i;
        // Catmull-Rom between P1 (i old) and P2 (i + 1 old), textbook form.
        const double p0 = old(i - 1), p1 = old(i), p2 = old(i + 1), p3 = old(i + 2);
        const double want = 0.5 * (2 * p1 + (-p0 + p2) * t + (2 * p0 - 5 * p1 + 4 * p2 - p3) * t * t +
                                   (-p0 + 3 * p1 - 3 * p2 + p3) * t * t * t);
        EXPECT_NEAR(ring.ReadCubic(delay), want, 1e-5) << delay;
    }
}

TEST(FractionalDelayLine, LinearRampIsInterpolatedExactly) {
    FractionalDelayLine ring;
    ring.Resize(128);
    for (int n = 0; n < 100; ++n) ring.Write(static_cast<float>(n));
    // The newest sample (99) is 1 old; d old holds 100 − d.
    for (double d : {2.5, 10.125, 40.75}) EXPECT_NEAR(ring.ReadCubic(d), 100.0 - d, 1e-4) << d;
}

TEST(SlewLimitedSmoother, MaximumStepLimitsTheMove) {
    SlewLimitedSmoother s;
    // With a coefficient of 1 one step would cover the whole distance, so only the limit shapes
    // the move: 1.0 in steps of 0.01 takes 100.
    s.coefficient = 1.0;
    s.maxStep = 0.01;
    s.target = 1.0;
    int steps = 0;
    {
        test::AllocationGuard guard;
        // The small margin absorbs the rounding of 100 additions, which could otherwise cost one
        // more step. The bound of 1000 ends the loop if the target is never reached.
        while (s.value < 1.0 - 1e-12 && steps < 1000) {
            s.Step();
            ++steps;
        }
    }
    EXPECT_EQ(steps, 100);

    SlewLimitedSmoother free;
    free.coefficient = 0.5;
    free.target = -4.0;
    // Without a limit set, each step covers half of what is left: 0 to -2, then to -3.
    EXPECT_EQ(free.Step(), -2.0);
    EXPECT_EQ(free.Step(), -3.0);
}

// Straightforward re-computation of the wow/flutter equations in double precision.
struct TapeReference {
    // Start phases in cycles. They have to match the generator's own, because the comparison
    // begins with the first sample.
    double phase[4] = {0.0, 0.37, 0.61, 0.19};
    double inc[4];
    double depth[4];
    double noiseDepth;
    double b0, b1, b2, a1, a2, z1 = 0, z2 = 0;
    double k, hPrev = 0, nPrev = 0;
    // The start value has to match the generator's and must not be zero, as a xorshift generator
    // stays at zero for ever.
    std::uint32_t state = 0x5eed1234u;

    explicit TapeReference(double r) {
        const double rates[4] = {0.63, 1.17, 7.1, 11.3};
        const double d[4] = {0.0030315227255599112, 0.0008161791953430531, 6.724856750361775e-05, 8.450704942932495e-05};
        for (int i = 0; i < 4; ++i) {
            inc[i] = rates[i] / r;
            // Depths are stored in seconds and scaled to samples: 48000 · 0.00303152 is about
            // 145.51.
            depth[i] = r * d[i];
        }
        noiseDepth = r * 1.2433979929054325e-05;
        // A second-order low-pass at 32 Hz with a Q of 1.4. It passes constant input with a gain
        // of 1.
        const double w = 2 * std::numbers::pi * 32.0 / r, alpha = std::sin(w) / (2 * 1.4), a0 = 1 + alpha;
        b1 = (1 - std::cos(w)) / a0;
        b0 = b2 = b1 / 2;
        a1 = -2 * std::cos(w) / a0;
        a2 = (1 - alpha) / a0;
        // Coefficient of the one-pole high-pass at 12.8 Hz that comes before the low-pass.
        k = std::exp(-2 * std::numbers::pi * 12.8 / r);
    }

    double Next(double wow, double flutter) {
        double o[4];
        for (int i = 0; i < 4; ++i) {
            // The sine is taken before the phase advances, so the first output uses the start
            // phases.
            o[i] = std::sin(2 * std::numbers::pi * phase[i]);
            phase[i] += inc[i];
            if (phase[i] >= 1) phase[i] -= 1;
        }
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        // Reading the state as signed and dividing by 2^31 gives noise in [-1, 1).
        const double n = static_cast<std::int32_t>(state) / 2147483648.0;
        const double h = k * (n + hPrev - nPrev);
        hPrev = h;
        nPrev = n;
        // Order matters here: the output uses z1 from the last sample, and z1 must take the old z2
        // before z2 is replaced.
        const double y = b0 * h + z1;
        z1 = b1 * h - a1 * y + z2;
        z2 = b2 * h - a2 * y;
        // Wow scales the two slow oscillators; flutter scales the two fast ones and the filtered
        // noise.
        return wow * (depth[0] * o[0] + depth[1] * o[1]) + flutter * (depth[2] * o[2] + depth[3] * o[3] + noiseDepth * y);
    }
};

TEST(TapeModulator, FollowsTheWowAndFlutterEquations) {
    struct Case {
        const char* name;
        double rate;
        float wow, flutter;
    } cases[] = {{"wow only", 48000.0, 1.0f, 0.0f}, {"flutter only", 48000.0, 0.0f, 1.0f},
                 {"both at 44.1k", 44100.0, 0.6f, 0.8f}, {"rate not set", 0.0, 1.0f, 1.0f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TapeModulator m;
        m.Setup(c.rate);
        m.SetWowScale(c.wow);
        m.SetFlutterScale(c.flutter);
        // A rate of 0 makes the generator fall back to 48000, so the reference is built with that
        // value.
        TapeReference ref(c.rate > 0 ? c.rate : 48000.0);
        const double peak = ref.depth[0] + ref.depth[1] + ref.depth[2] + ref.depth[3];
        test::AllocationGuard guard;
        for (int n = 0; n < 48000; ++n) {
            const double want = ref.Next(c.wow, c.flutter);
            // FastSine (≈0.1 %) and float phases bound the difference.
            ASSERT_NEAR(m.Next(), want, 0.004 * peak) << n;
        }
    }
    TapeModulator m;
    m.Setup(48000.0);
    EXPECT_NEAR(m.Depth(0), 145.51309, 1e-3);
    EXPECT_FLOAT_EQ(m.Osc(3).increment, static_cast<float>(11.3 / 48000.0));
}

// `silent` never has its scales set, which leaves them at zero. After 10000 samples both get the
// same scales and must agree exactly at once. That holds only if phases, noise and filters advance
// during silence and a new scale applies without smoothing.
TEST(TapeModulator, ZeroScalesGiveZeroWhileOscillatorsAndNoiseRun) {
    TapeModulator silent, live;
    silent.Setup(48000.0);
    live.Setup(48000.0);
    live.SetWowScale(1.0f);
    live.SetFlutterScale(1.0f);
    for (int n = 0; n < 10000; ++n) {
        EXPECT_EQ(silent.Next(), 0.0f);
        live.Next();
    }
    silent.SetWowScale(1.0f);
    silent.SetFlutterScale(1.0f);
    for (int n = 0; n < 100; ++n) ASSERT_EQ(silent.Next(), live.Next());
}

TEST(TapeModulator, TapeDelayNameIsTheSameGenerator) {
    WowFlutterGenerator g;
    g.Setup(48000.0);
    g.SetWowScale(1.0f);
    TapeModulator m;
    m.Setup(48000.0);
    m.SetWowScale(1.0f);
    for (int n = 0; n < 10; ++n) EXPECT_EQ(g.Next(), m.Next());
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell
