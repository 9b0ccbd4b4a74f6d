// The brickwall limiter never exceeds its ceiling, on a fixture built to break it;
// its instant attack, its release, the soft-clip final stage and the guard against
// non-finite input.

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "effects/amp/dynamics/LimiterEffect.h"
#include "effects/amp/dynamics/OutputSoftClip.h"
#include "tests/dynamics/DynamicsTestSupport.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

// Drives LimiterEffect with built signals and checks samples and gain against values worked out in
// the tests. One parameterised test sends WorstCase through in three block sizes and holds both
// channels to the ceiling; smaller tests pin the attack, the release curve, the soft clip and
// recovery from non-finite input. OutputSoftClip is also tested directly, so an error in the curve
// can be told from one in the gain stage.
constexpr double kRate = 48000.0;

// Full-scale and far-over-scale material: isolated spikes after silence (the gain has
// fully recovered), alternating extremes, a square burst, a fast ramp over the ceiling,
// denormal-sized values and non-finite samples.
Signal WorstCase() {
    Signal s;
    const auto append = [&s](const Signal& part) { s.insert(s.end(), part.begin(), part.end()); };
    // Each run of zeros lasts 500 ms, ten time constants at a 50 ms release. The last spike is
    // finite as a float but its square is not, which would trip a detector that squares its input
    // in float.
    for (const float spike : {1.0f, 4.0f, 1000.0f, -3e30f}) {
        append(Signal(24000, 0.0f));
        s.push_back(spike);
    }
    for (int i = 0; i < 4800; ++i) s.push_back(i % 2 == 0 ? 8.0f : -8.0f);
    for (int i = 0; i < 4800; ++i) s.push_back((i / 50) % 2 == 0 ? 1.5f : -1.5f);
    for (int i = 0; i < 4800; ++i) s.push_back(static_cast<float>(i) / 1200.0f);
    append(Sine(60.0, kRate, 9600, 3.0));
    for (int i = 0; i < 480; ++i) s.push_back(i % 3 == 0 ? 1e-39f : 2.0f);
    s.push_back(std::numeric_limits<float>::infinity());
    s.push_back(std::numeric_limits<float>::quiet_NaN());
    s.push_back(-std::numeric_limits<float>::infinity());
    append(Sine(1000.0, kRate, 4800, 1.2));
    return s;
}

struct CeilingCase {
    const char* name;
    double ceilingDb;
    double softClip;
    double releaseMs;
};

class LimiterCeiling : public ::testing::TestWithParam<CeilingCase> {};

TEST_P(LimiterCeiling, NoOutputSampleExceedsTheCeiling) {
    const CeilingCase& c = GetParam();
    LimiterEffect fx;
    fx.SetParameter("ceiling", c.ceilingDb);
    fx.SetParameter("softClip", c.softClip);
    fx.SetParameter("release", c.releaseMs);
    fx.Prepare(kRate, 512);
    const Signal in = WorstCase();
    // The right channel is the left reversed, so hard passages meet different material on the
    // other side: −infinity reaches the right input at sample 4800, while the left is still in its
    // opening silence.
    const Signal right(in.rbegin(), in.rend());
    for (const int block : {1, 37, 512}) {
        // Reset drops the gain left by the previous pass, so each block size starts afresh. The
        // signal has 125287 samples, which leaves a short last block of 5 at size 37 and of 359 at
        // size 512.
        fx.Reset();
        const auto [l, r] = RunStereo(fx, in, block, &right);
        const double ceiling = std::pow(10.0, c.ceilingDb / 20.0) * (1.0 + 1e-6);
        for (std::size_t i = 0; i < l.size(); ++i) {
            ASSERT_TRUE(std::isfinite(l[i]) && std::isfinite(r[i])) << i;
            ASSERT_LE(std::fabs(l[i]), ceiling) << "left " << i << " block " << block;
            ASSERT_LE(std::fabs(r[i]), ceiling) << "right " << i << " block " << block;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Limiter, LimiterCeiling,
                         ::testing::Values(CeilingCase{"DefaultCeiling", -0.1, 0.0, 50.0},
                                           CeilingCase{"ZeroDb", 0.0, 0.0, 1.0},
                                           CeilingCase{"LowestCeiling", -24.0, 0.0, 500.0},
                                           CeilingCase{"SoftClipFull", 0.0, 1.0, 50.0},
                                           CeilingCase{"SoftClipHalfLowCeiling", -12.0, 0.5, 5.0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Limiter, FullScaleSampleComesOutExactlyAtTheCeiling) {
    LimiterEffect fx;
    fx.Prepare(kRate, 512);
    // One sample is the whole run, so the gain must already be down on the sample that needs it.
    // The default ceiling of −0.1 dB is 10^(−0.005) = 0.98855, and with an input of 1.0 the output
    // equals the gain.
    const float in = 1.0f;
    float outL = 0.0f, outR = 0.0f;
    const float* ins[2] = {&in, &in};
    float* outs[2] = {&outL, &outR};
    fx.Process(ins, outs, 1);
    EXPECT_NEAR(outL, 0.98855, 1e-5);
    EXPECT_NEAR(fx.Gain(0), 0.98855, 1e-5);
}

// After a spike the gain recovers towards 1 with the release time constant: 63 % of the
// way after 50 ms (2400 samples at 48 kHz).
TEST(Limiter, GainRecoversWithTheReleaseTime) {
    LimiterEffect fx;
    fx.SetParameter("ceiling", -6.0);
    fx.Prepare(kRate, 512);
    // Sample 0 pulls the gain to 0.5012, and the 2400 zeros after it are release steps at the
    // default release time. At 1 − 1/e of the way back the gain is 0.5012 + 0.4988 × 0.632 =
    // 0.8165.
    Signal in(2401, 0.0f);
    in[0] = 1.0f;
    RunStereo(fx, in, 2401);
    const double g0 = std::pow(10.0, -6.0 / 20.0);
    const double recovered = (fx.Gain(0) - g0) / (1.0 - g0);
    EXPECT_NEAR(recovered, 1.0 - std::exp(-1.0), 0.002);
}

TEST(Limiter, NeverPreparedHoldsItsReduction) {
    LimiterEffect fx;
    // Without Prepare there is no release: 999 zeros after the spike the gain must still be
    // 0.98855 / 2 = 0.4943. The reduction itself has to work all the same.
    Signal in(1000, 0.0f);
    in[0] = 2.0f;
    RunStereo(fx, in, 100);
    EXPECT_NEAR(fx.Gain(0), std::pow(10.0, -0.1 / 20.0) / 2.0, 1e-6);
}

TEST(Limiter, SoftClipPassesQuietSamplesAndBendsLoudOnes) {
    LimiterEffect fx;
    fx.SetParameter("ceiling", 0.0);
    fx.SetParameter("softClip", 1.0);
    fx.Prepare(kRate, 512);
    // At a 0 dB ceiling these samples need no gain reduction, so any change comes from the clip.
    // With the knee at 0.92, 0.96 becomes 0.92 + 0.08 × tanh(0.04 / 0.08) = 0.957.
    const float in[4] = {0.5f, 0.92f, 0.96f, 0.99f};
    float outL[4], outR[4];
    const float* ins[2] = {in, nullptr};
    float* outs[2] = {outL, outR};
    fx.Process(ins, outs, 4);
    EXPECT_EQ(outL[0], 0.5f);
    EXPECT_EQ(outL[1], 0.92f);
    EXPECT_NEAR(outL[2], 0.92 + 0.08 * std::tanh(0.5), 1e-5);
    EXPECT_LT(outL[3], 0.99f);
    // A missing right input carries the limited left signal.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(outR[i], outL[i]);
}

TEST(Limiter, NonFiniteInputBecomesSilenceAndLeavesTheGainUsable) {
    LimiterEffect fx;
    fx.Prepare(kRate, 512);
    const float in[5] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                         -std::numeric_limits<float>::infinity(), 0.5f, 2.0f};
    float outL[5], outR[5];
    const float* ins[2] = {in, in};
    float* outs[2] = {outL, outR};
    fx.Process(ins, outs, 5);
    EXPECT_EQ(outL[0], 0.0f);
    EXPECT_EQ(outL[1], 0.0f);
    EXPECT_EQ(outL[2], 0.0f);
    // Exact equality shows that the gain is still 1 after the infinities; ceiling divided by
    // infinity would have made it 0 and muted this sample.
    EXPECT_EQ(outL[3], 0.5f);
    EXPECT_NEAR(outL[4], 0.98855, 1e-5);
    EXPECT_TRUE(std::isfinite(fx.Gain(0)));
}

struct ClipCase {
    const char* name;
    float y;
    float amount;
    float expected;
};

class SoftClipValues : public ::testing::TestWithParam<ClipCase> {};

TEST_P(SoftClipValues, MatchTheTanhKnee) {
    const ClipCase& c = GetParam();
    EXPECT_NEAR(OutputSoftClip(c.y, c.amount), c.expected, 1e-6f);
}

INSTANTIATE_TEST_SUITE_P(
    OutputSoftClip, SoftClipValues,
    ::testing::Values(ClipCase{"BelowKneeUnchanged", 0.5f, 1.0f, 0.5f},
                      ClipCase{"AtKneeUnchanged", -0.92f, 1.0f, -0.92f},
                      ClipCase{"FullAmountBends", 0.96f, 1.0f, static_cast<float>(0.92 + 0.08 * std::tanh(0.5))},
                      ClipCase{"SignKept", -0.96f, 1.0f, static_cast<float>(-(0.92 + 0.08 * std::tanh(0.5)))},
                      ClipCase{"FarOverIsFullScale", 2.0f, 1.0f, 1.0f},
                      ClipCase{"NoAmountKneeAt0995", 0.995f, 0.0f, 0.995f},
                      ClipCase{"NoAmountBendsAbove", 1.0f, 0.0f,
                               static_cast<float>(0.995 + 0.005 * std::tanh(1.0))},
                      ClipCase{"AmountClampedToOne", 0.96f, 7.0f, static_cast<float>(0.92 + 0.08 * std::tanh(0.5))},
                      ClipCase{"NotFiniteIsSilence", std::numeric_limits<float>::quiet_NaN(), 0.5f, 0.0f}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
