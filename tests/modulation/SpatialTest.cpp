// The spatial positioner measured from its output: the time difference between the ears
// by cross-correlation, the latency of the dry path and its report, the speakers mode,
// motion read-backs and the factory presets' motion.

#include <cmath>
#include <numbers>
#include <string>

#include <gtest/gtest.h>

#include "effects/fx/modulation/Spatial3DEffect.h"
#include "tests/modulation/TimeEffectTestSupport.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

constexpr double kRate = 48000.0;

struct ItdCase {
    const char* name;
    double azimuth;
    double listen; // 0 headphones, 1 speakers
    double itdUs;  // expected, positive when the left ear hears later
};

class SpatialTimeDifference : public ::testing::TestWithParam<ItdCase> {};

// Noise kept below about 300 Hz, where the ear reads time differences. Static source, no
// room and no motion: the lag of the left ear behind the right one is the interaural
// time difference of a head of 8.75 cm radius (Woodworth): (w + sin w)·r/c.
Signal LowNoise(std::size_t count) {
    Signal x = Noise(count, 0.5);
    const float k = static_cast<float>(1.0 - std::exp(-2.0 * std::numbers::pi * 300.0 / kRate));
    float s1 = 0.0f, s2 = 0.0f;
    for (float& v : x) {
        s1 += k * (v - s1);
        s2 += k * (s1 - s2);
        v = 4.0f * s2;
    }
    return x;
}

TEST_P(SpatialTimeDifference, EarsAreApartByTheInterauralTime) {
    const ItdCase& c = GetParam();
    auto fx = MakeEffect("spatial_3d", {{"azimuth", c.azimuth}, {"listenMode", c.listen}, {"roomAmount", 0}});
    const Signal in = LowNoise(3 * 48000);
    const Stereo out = RunBoth(*fx, in, 256);
    const double lag = CrossCorrelationLag(out.right, out.left, 24000, 96000, -60, 60);
    EXPECT_NEAR(lag / kRate * 1e6, c.itdUs, 10.0) << "lag " << lag;
    EXPECT_NEAR(fx->GetParameter("currentItdUs"), std::fabs(c.itdUs), 0.05);
}

constexpr double kFullSideUs = (std::numbers::pi / 2 + 1) * 0.0875 / 343.0 * 1e6; // 655.8 µs

INSTANTIATE_TEST_SUITE_P(Cases, SpatialTimeDifference,
                         ::testing::Values(ItdCase{"FullRight", 90, 0, kFullSideUs},
                                           ItdCase{"HalfRight", 30, 0, (std::asin(0.5) + 0.5) * 0.0875 / 343.0 * 1e6},
                                           ItdCase{"Front", 0, 0, 0.0}, ItdCase{"SpeakersHaveNone", 90, 1, 0.0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Spatial, FullLeftHasTheMirroredDifference) {
    auto fx = MakeEffect("spatial_3d", {{"azimuth", -90}, {"roomAmount", 0}});
    const Signal in = LowNoise(3 * 48000);
    const Stereo out = RunBoth(*fx, in, 256);
    const double lag = CrossCorrelationLag(out.right, out.left, 24000, 96000, -60, 60);
    EXPECT_NEAR(lag / kRate * 1e6, -kFullSideUs, 10.0);
    // The far (right) ear is quieter.
    EXPECT_LT(Rms(out.right, 24000, 96000), Rms(out.left, 24000, 96000));
}

TEST(Spatial, DryPathIsDelayedByTheReportedLatency) {
    auto fx = MakeEffect("spatial_3d", {{"mix", 0}});
    const int latency = fx->GetLatencySamples();
    // ceil(0.000327908·fs + c/(1 − c)) + 1 with c the 1.5 kHz shadow pole.
    const double c = static_cast<float>(std::exp(-2 * std::numbers::pi * 1500.0 / kRate));
    EXPECT_EQ(latency, static_cast<int>(std::ceil(0.00032790769474424694 * kRate + c / (1 - c))) + 1);
    const Signal in = Noise(8192, 0.5);
    const Stereo out = RunBoth(*fx, in, 100);
    for (std::size_t i = static_cast<std::size_t>(latency); i < in.size(); ++i) {
        ASSERT_EQ(out.left[i], in[i - static_cast<std::size_t>(latency)]) << i;
        ASSERT_EQ(out.right[i], in[i - static_cast<std::size_t>(latency)]) << i;
    }
    Spatial3DEffect unprepared;
    EXPECT_EQ(unprepared.GetLatencySamples(), 0);
}

TEST(Spatial, OrbitTurnsOnceEveryPeriodAndReadsBackWrapped) {
    // "Tempo Orbit · 1 Bar" at 120 bpm: one turn per bar, 0.5 Hz.
    auto fx = MakeEffect("spatial_3d", {{"motionMode", 1}, {"syncMode", 1}, {"syncDivision", 0}, {"motionSmooth", 0}});
    EXPECT_NEAR(fx->GetParameter("effectiveRate"), 0.5, 1e-12);
    const Signal silence(24000, 0.0f); // half a second: a quarter of the orbit
    RunBoth(*fx, silence, 64);
    EXPECT_NEAR(fx->GetParameter("currentAzimuth"), 90.0, 2.0);
    RunBoth(*fx, silence, 64);
    RunBoth(*fx, silence, 64);
    // Three quarters of a turn reads as −90, not 270.
    EXPECT_NEAR(fx->GetParameter("currentAzimuth"), -90.0, 2.0);
}

TEST(Spatial, AzimuthJumpAcrossTheBackTakesTheShortWay) {
    auto fx = MakeEffect("spatial_3d", {{"azimuth", 170}, {"motionSmooth", 1}});
    const Signal silence(4800, 0.0f);
    RunBoth(*fx, silence, 64);
    fx->SetParameter("azimuth", -170);
    RunBoth(*fx, Signal(480, 0.0f), 64);
    // Moving through ±180 the read-back stays behind the listener, never sweeping past 0.
    const double az = fx->GetParameter("currentAzimuth");
    EXPECT_GT(std::fabs(az), 160.0) << az;
}

TEST(Spatial, SpeakerSafeSwayIsTheOnlyPresetForSpeakers) {
    int speakers = 0;
    for (const FactoryPreset& p : Spatial3DEffect::FactoryPresets()) {
        EXPECT_EQ(p.parameters.at("mix"), 1.0);
        EXPECT_EQ(p.parameters.at("outputTrim"), 0.0);
        EXPECT_FALSE(p.isDefault);
        if (p.parameters.at("listenMode") == 1.0) {
            ++speakers;
            EXPECT_EQ(p.id, "speaker-safe-sway");
        }
    }
    EXPECT_EQ(speakers, 1);
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
