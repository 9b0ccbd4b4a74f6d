#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "effects/neural/amp/MultiModelNAMAmpEffect.h"
#include "effects/neural/amp/OptimizedNAMAmpEffect.h"
#include "tests/neural_amp/NamTestModels.h"
#include "tests/support/AllocationGuard.h"
#include "tests/support/SanitizedBuild.h"

namespace tonewell {
namespace {
namespace TONEWELL_UNITY_ID {

using test::WriteLinearModel;

NodeResource Res(std::optional<double> value, std::string id = {}, std::map<std::string, double> params = {}) {
    NodeResource r;
    r.resourceType = "nam";
    r.parameterId = std::move(id);
    r.parameterValue = value;
    r.parameters = std::move(params);
    return r;
}

// Single-tap models: output = gain × input, so the blend output is a weighted gain.
std::filesystem::path GainModel(float g, std::optional<double> inLevel = std::nullopt) {
    return WriteLinearModel("gain-" + std::to_string(g) + (inLevel ? "-l" + std::to_string(*inLevel) : ""), {g},
                            48000.0, inLevel);
}

TEST(NamBlendEffect, AxisWeightsFollowTheBlendPosition) {
    struct Case {
        const char* name;
        double blend;
        bool snap;
        int first, second;
        double w1, w2;
    };
    const Case cases[] = {
        {"interpolate 3.5", 0.35, false, 0, 1, 0.3, 0.7},
        {"snap 3.5", 0.35, true, 1, 1, 1.0, 0.0},
        {"snap halfway picks lower", 0.25, true, 0, 0, 1.0, 0.0},
        {"start", 0.0, false, 0, 0, 1.0, 0.0},
        {"end", 1.0, false, 2, 2, 1.0, 0.0},
    };
    MultiModelNAMAmpEffect fx;
    ASSERT_TRUE(fx.LoadResources({Res(0.0), Res(5.0), Res(10.0)}, {GainModel(1), GainModel(0.5f), GainModel(0.25f)}));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fx.SetConfig("blendMode", c.snap ? "snap" : "interpolate");
        fx.SetParameter("blend", c.blend);
        const BlendWeights w = fx.ComputeBlendWeights();
        EXPECT_EQ(w.first, c.first);
        EXPECT_EQ(w.second, c.second);
        EXPECT_NEAR(w.firstWeight, c.w1, 1e-12);
        EXPECT_NEAR(w.secondWeight, c.w2, 1e-12);
    }
    fx.SetConfig("blendModeOverride", "interpolate");
    fx.SetConfig("blendMode", "snap");
    fx.SetParameter("blend", 0.35);
    EXPECT_EQ(fx.ComputeBlendWeights().second, 1);
    EXPECT_NEAR(fx.ComputeBlendWeights().secondWeight, 0.7, 1e-12);
}

TEST(NamBlendEffect, SlotsWithoutValuesAreNumberedByPlaceAndSkippedIdsKeepNumbers) {
    MultiModelNAMAmpEffect fx;
    fx.SetConfig("parameterId", "gain");
    ASSERT_TRUE(fx.LoadResources({Res(std::nullopt, "gain"), Res(std::nullopt, "other"), Res(std::nullopt, "")},
                                 {GainModel(1), GainModel(0.5f), GainModel(0.25f)}));
    ASSERT_EQ(fx.Slots().size(), 2u);
    EXPECT_EQ(fx.Slots()[0].value, 0.0);
    EXPECT_EQ(fx.Slots()[1].value, 2.0);
    // More records than paths: only the pairs count.
    MultiModelNAMAmpEffect few;
    ASSERT_TRUE(few.LoadResources({Res(0.0), Res(1.0), Res(2.0)}, {GainModel(1)}));
    EXPECT_EQ(few.Slots().size(), 1u);
    EXPECT_NEAR(few.ComputeBlendWeights().firstWeight, 1.0, 0);
}

TEST(NamBlendEffect, ParameterSpaceUsesInverseSquaredDistance) {
    MultiModelNAMAmpEffect fx;
    ASSERT_TRUE(fx.LoadResources({Res(0.0, "", {{"drive", 0.0}, {"bass", 0.0}}), Res(1.0, "", {{"drive", 2.0}}),
                                  Res(2.0, "", {{"tone", 5.0}})},
                                 {GainModel(1), GainModel(0.5f), GainModel(0.25f)}));
    fx.SetParameter("unrelated", 3.0);  // a key no slot defines keeps the axis rule
    EXPECT_EQ(fx.ComputeBlendWeights().first, 0);
    EXPECT_EQ(fx.ComputeBlendWeights().second, 0);
    fx.SetParameter("drive", 1.0);
    fx.SetParameter("bass", 1.0);
    // Distances: slot0 1 + 1 = 2; slot1 1 + 4 = 5; slot2 4 + 4 + 9 = 17.
    const BlendWeights w = fx.ComputeBlendWeights();
    EXPECT_EQ(w.first, 0);
    EXPECT_EQ(w.second, 1);
    const double s = 1.0 / 2 + 1.0 / 5;
    EXPECT_NEAR(w.firstWeight, 1.0 / (2 * s), 1e-12);
    EXPECT_NEAR(w.secondWeight, 1.0 / (5 * s), 1e-12);
}

TEST(NamBlendEffect, CalibrationUsesWeightedModelLevels) {
    MultiModelNAMAmpEffect fx;
    ASSERT_TRUE(fx.LoadResources({Res(0.0), Res(1.0)}, {GainModel(1, 0.0), GainModel(0.5f, 8.0)}));
    fx.SetParameter("blend", 0.75);
    fx.SetParameter("calibrationInputLevel", 10.0);
    // 0.25 × 0 + 0.75 × 8 = 6 dBu model level: +4 dB.
    EXPECT_NEAR(fx.GetCalibrationInputGain(), std::pow(10.0, 4.0 / 20.0), 1e-6);
    fx.SetParameter("useCalibration", 0.0);
    EXPECT_EQ(fx.GetCalibrationInputGain(), 1.0);
}

// The input alternates in sign every sample (value, -value, ...): it passes each slot's DC
// high-pass with a gain of 1 once a start transient (about 3e-4 of it, gone within a few
// tenths of a second) has died away. The output is returned with the alternation taken
// off, so a gain slot reads as its weight times its gain. Calls of even lengths keep the
// alternation running on.
std::vector<float> RunMono(MultiModelNAMAmpEffect& fx, int samples, int block, float value = 1.0f) {
    std::vector<float> in(static_cast<std::size_t>(samples)), out(in.size());
    for (int i = 0; i < samples; ++i) in[static_cast<std::size_t>(i)] = i % 2 ? -value : value;
    for (int off = 0; off < samples; off += block) {
        const int n = std::min(block, samples - off);
        test::AllocationGuard guard;
        fx.ProcessMono(in.data() + off, out.data() + off, n);
    }
    for (int i = 1; i < samples; i += 2) out[static_cast<std::size_t>(i)] = -out[static_cast<std::size_t>(i)];
    return out;
}

// The blend's DC high-pass, written from its design (5 Hz Butterworth, transposed direct
// form II): what a slot's output is after a start from rest at sample `from` of the
// alternating input of RunMono, the alternation taken off.
std::vector<double> HighPassedFrom(int from, int samples, double value = 1.0) {
    const double w0 = 2.0 * std::numbers::pi * 5.0 / 48000.0;
    const double alpha = std::sin(w0) / (2.0 * 0.7071067811865476), a0 = 1.0 + alpha, c = std::cos(w0);
    const double b0 = (1.0 + c) / 2.0 / a0, b1 = -(1.0 + c) / a0, b2 = b0, a1 = -2.0 * c / a0, a2 = (1.0 - alpha) / a0;
    double s1 = 0.0, s2 = 0.0;
    std::vector<double> out(static_cast<std::size_t>(samples), 0.0);
    for (int i = from; i < samples; ++i) {
        const double x = static_cast<double>(static_cast<float>(i % 2 ? -value : value));
        const double y = b0 * x + s1;
        s1 = b1 * x - a1 * y + s2;
        s2 = b2 * x - a2 * y;
        out[static_cast<std::size_t>(i)] = i % 2 ? -y : y;
    }
    return out;
}

TEST(NamBlendEffect, NewSlotWarmsUpSilentlyThenCrossfadesOverThirtyMilliseconds) {
    MultiModelNAMAmpEffect fx;
    ASSERT_TRUE(fx.LoadResources({Res(0.0), Res(1.0)}, {GainModel(1), GainModel(0.5f)}));
    fx.Prepare(48000.0, 512);
    EXPECT_NEAR(fx.GetWeightStep(), 1.0 / 1440.0, 1e-15);
    ASSERT_EQ(fx.Slots()[1].warmupLength, 2880);  // no prewarm: 60 ms
    // Slot 0's high-pass starts from rest with the first block, slot 1's when it becomes
    // active (the second block): each plays its gain times its own high-passed input.
    const int total = 512 + 6 * 512 + 1440 + 512;
    const std::vector<double> first = HighPassedFrom(0, total), second = HighPassedFrom(512, total);
    auto start = RunMono(fx, 512, 512);
    for (int i = 0; i < 512; ++i) ASSERT_NEAR(start[i], first[i], 1e-6) << i;
    fx.SetParameter("blend", 1.0);
    // 2880 samples of warm-up end after six whole blocks; the fade starts with block 7.
    const auto out = RunMono(fx, 6 * 512 + 1440 + 512, 512);
    for (int i = 0; i < 6 * 512; ++i) ASSERT_NEAR(out[i], first[512 + i], 1e-6) << i;
    for (int j = 0; j < 1440; ++j) {
        const double w1 = (j + 1) / 1440.0;
        const int at = 512 + 6 * 512 + j;
        ASSERT_NEAR(out[6 * 512 + j], (1.0 - w1) * first[at] + 0.5 * w1 * second[at], 1e-5) << j;
    }
    for (int i = 6 * 512 + 1440; i < static_cast<int>(out.size()); ++i)
        ASSERT_NEAR(out[i], 0.5 * second[512 + i], 1e-6) << i;
    EXPECT_EQ(fx.ActiveSlotCount(), 1);
}

// A freshly built blend plays its first slots at once: a switch to it waits for the longest
// slot warm-up (a standard WaveNet's 4093 samples over the FIR's 60 ms).
TEST(NamBlendEffect, WarmUpIsTheLongestSlotWarmUp) {
    const auto waveNet = test::WriteTestModel("blend-wavenet", test::WaveNetDocument(test::StandardShape(), 6));
    MultiModelNAMAmpEffect fx;
    ASSERT_TRUE(fx.LoadResources({Res(0.0), Res(1.0)}, {GainModel(1), waveNet}));
    fx.Prepare(48000.0, 512);
    ASSERT_EQ(fx.Slots().size(), 2u);
    EXPECT_EQ(fx.Slots()[0].warmupLength, 2880);
    EXPECT_EQ(fx.GetWarmUpSamples(), 4093);
    MultiModelNAMAmpEffect empty;
    empty.Prepare(48000.0, 512);
    EXPECT_EQ(empty.GetWarmUpSamples(), 0);
}

// An oversampled model's reach grows with its dilation, counted at the rate it runs at:
// a blend slot takes the warm-up the amp takes for the same model and settings. The model
// reaches 8191 samples (171 ms) at 1x, past the amp's 170 ms settle time.
TEST(NamBlendEffect, SlotWarmUpIsTheAmpsForTheSameModelAndOversampling) {
    test::ArrayShape a;
    a.channels = 2;
    a.kernel_size = 3;
    a.dilations = {1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048};
    const auto waveNet = test::WriteTestModel("blend-far-wavenet", test::WaveNetDocument({a}, 4));
    struct Case {
        const char* name;
        double hostRate;
        const char* oversampling;
    };
    const Case cases[] = {
        {"AtTheModelRate", 48000.0, "0"},
        {"Oversampled2x", 48000.0, "1"},
        {"Oversampled4x", 48000.0, "2"},
        {"Oversampled2xFrom44100", 44100.0, "1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OptimizedNAMAmpEffect amp;
        amp.SetStereoInput(false);
        amp.SetConfig("oversampling", c.oversampling);
        ASSERT_TRUE(amp.LoadModel(waveNet)) << amp.GetLastError();
        amp.Prepare(c.hostRate, 512);
        MultiModelNAMAmpEffect blend;
        blend.SetConfig("oversampling", c.oversampling);
        ASSERT_TRUE(blend.LoadResources({Res(0.0), Res(1.0)}, {GainModel(1), waveNet}));
        blend.Prepare(c.hostRate, 512);
        EXPECT_GT(amp.GetWarmUpSamples(), static_cast<int>(c.hostRate * 0.17)) << "the reach decides";
        EXPECT_EQ(blend.GetWarmUpSamples(), amp.GetWarmUpSamples());
    }
}

NodeResource Trimmed(double value, std::optional<double> trimDb) {
    NodeResource r = Res(value);
    r.levelTrimDb = trimDb;
    return r;
}

// Models of different loudness, each trimmed to match: a sweep across the blend keeps its
// level. The trim is each model's own (10^(dB/20)), within ±24 dB, and 0 dB means none.
TEST(NamBlendEffect, LevelTrimsKeepASweepsLoudnessEven) {
    struct Case {
        const char* name;
        std::vector<NodeResource> records;
        std::vector<float> modelGains;
        double level; // expected output for an input of 1 at every sweep position
    };
    const Case cases[] = {
        {"TrimsMatchTheModels",
         {Trimmed(0.0, std::nullopt), Trimmed(1.0, 20.0 * std::log10(2.0)), Trimmed(2.0, 20.0 * std::log10(4.0))},
         {1.0f, 0.5f, 0.25f},
         1.0},
        {"TrimsBeyondTwentyFourAreClamped",
         {Trimmed(0.0, 24.0), Trimmed(1.0, 40.0)},
         {1.0f, 1.0f},
         std::pow(10.0, 24.0 / 20.0)},
    };
    for (const Case& c : cases) {
        std::vector<std::filesystem::path> files;
        for (float g : c.modelGains) files.push_back(GainModel(g));
        MultiModelNAMAmpEffect fx;
        ASSERT_TRUE(fx.LoadResources(c.records, files)) << c.name;
        fx.Prepare(48000.0, 512);
        // Each position settles (warm-up plus crossfade) before it is read.
        for (double blend : {0.0, 0.2, 0.5, 0.7, 1.0}) {
            fx.SetParameter("blend", blend);
            const std::vector<float> out = RunMono(fx, 48000, 512);
            EXPECT_NEAR(out.back(), c.level, 1e-4 * c.level) << c.name << " at " << blend;
        }
    }
    // Without trims the same sweep changes level: the test above is not trivially true.
    MultiModelNAMAmpEffect plain;
    ASSERT_TRUE(plain.LoadResources({Trimmed(0.0, 0.0), Trimmed(1.0, std::nullopt)}, {GainModel(1), GainModel(0.5f)}));
    plain.Prepare(48000.0, 512);
    plain.SetParameter("blend", 1.0);
    EXPECT_NEAR(RunMono(plain, 48000, 512).back(), 0.5f, 1e-5);
}

TEST(NamBlendEffect, SmallWeightsAreDroppedAndAtMostFourSlotsRun) {
    std::vector<NodeResource> res;
    std::vector<std::filesystem::path> files;
    for (int i = 0; i < 8; ++i) {
        res.push_back(Res(i));
        files.push_back(GainModel(0.1f * (i + 1)));
    }
    MultiModelNAMAmpEffect fx;
    ASSERT_TRUE(fx.LoadResources(res, files));
    fx.Prepare(48000.0, 256);
    fx.SetParameter("blend", 0.01 / 7.0);  // t = 0.01: the upper weight is dropped
    RunMono(fx, 256, 256);
    EXPECT_EQ(fx.ActiveSlotCount(), 1);
    EXPECT_EQ(fx.Slots()[0].currentWeight, 1.0);
    for (int step = 0; step < 40; ++step) {
        fx.SetParameter("blend", (step % 8) / 7.0);
        RunMono(fx, 256, 256);
        ASSERT_LE(fx.ActiveSlotCount(), 4) << step;
    }
}

TEST(NamBlendEffect, StereoMixAndDisabledPaths) {
    MultiModelNAMAmpEffect fx;
    ASSERT_TRUE(fx.LoadResources({Res(0.0)}, {GainModel(0.5f)}));
    fx.Prepare(48000.0, 128);
    fx.SetParameter("mix", 0.25);
    // Alternating inputs (see RunMono): the wet share is the high-passed input.
    std::vector<float> l(128), r(128), ol(128), orr(128);
    for (int i = 0; i < 128; ++i) {
        l[static_cast<std::size_t>(i)] = i % 2 ? -1.0f : 1.0f;
        r[static_cast<std::size_t>(i)] = -2.0f * l[static_cast<std::size_t>(i)];
    }
    const std::vector<double> wet = HighPassedFrom(0, 128);
    const float* ins[2] = {l.data(), r.data()};
    float* outs[2] = {ol.data(), orr.data()};
    {
        test::AllocationGuard guard;
        fx.Process(ins, outs, 128);
    }
    for (int i = 0; i < 128; ++i) {
        const double sign = i % 2 ? -1.0 : 1.0;
        ASSERT_NEAR(ol[i], sign * (0.25 * 0.5 * wet[i] + 0.75), 1e-6) << i;
        ASSERT_NEAR(orr[i], sign * (0.25 * -1.0 * wet[i] - 1.5), 1e-6) << i;
    }
    fx.SetParameter("enabled", 0.0);
    {
        test::AllocationGuard guard;
        fx.Process(ins, outs, 128);
    }
    EXPECT_EQ(ol, l);
    EXPECT_EQ(orr, r);
}

// Refused while playing: no slot is touched, so the long model's history and the blend's
// weights carry on as if nothing had been asked.
TEST(NamBlendEffect, OversamplingOneSlotCannotAffordLeavesEverySlotPlayingUndisturbed) {
    const std::vector<std::filesystem::path> files{GainModel(0.5f), test::WriteLongReachWaveNet()};
    MultiModelNAMAmpEffect fx, reference;
    for (MultiModelNAMAmpEffect* node : {&fx, &reference}) {
        ASSERT_TRUE(node->LoadResources({Res(0.0), Res(1.0)}, files)) << node->GetLastError();
        node->Prepare(48000.0, 128);
        node->SetConfig("oversampling", "1");
        ASSERT_TRUE(node->GetLastError().empty()) << node->GetLastError();
        node->SetParameter("blend", 0.5);
    }
    // A 220 Hz tone from sample `from` on.
    auto play = [](MultiModelNAMAmpEffect& node, int from, int samples) {
        std::vector<float> in(static_cast<std::size_t>(samples)), out(in.size());
        for (int i = 0; i < samples; ++i) {
            const double t = static_cast<double>(from + i) / 48000.0;
            in[static_cast<std::size_t>(i)] = 0.3f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 220.0 * t));
        }
        for (int off = 0; off < samples; off += 128) {
            test::AllocationGuard guard;
            node.ProcessMono(in.data() + off, out.data() + off, std::min(128, samples - off));
        }
        return out;
    };
    ASSERT_EQ(play(fx, 0, 4096), play(reference, 0, 4096));

    EXPECT_NO_THROW(fx.SetConfig("oversampling", "5"));
    EXPECT_NE(fx.GetLastError().find("Oversampling 32x needs "), std::string::npos) << fx.GetLastError();
    EXPECT_EQ(fx.ConfigRefusal(), fx.GetLastError());
    EXPECT_EQ(fx.GetLatencySamples(), reference.GetLatencySamples());
    const auto got = play(fx, 4096, 4096);
    const auto want = play(reference, 4096, 4096);
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], want[i]) << i;
}

// A factor given before Prepare (the engine setting on a new blend) that one slot cannot
// take: the blend prepares at the largest factor every slot can, plays, and says so.
TEST(NamBlendEffect, AFactorGivenBeforePrepareGivesWayToOneEverySlotCanTake) {
    // The long slot's two channels at 16x hold over a gigabyte.
    if (test::kSanitized) GTEST_SKIP() << "a model at 16x is too big for a sanitizer's shadow memory";
    MultiModelNAMAmpEffect fx;
    fx.SetConfig("oversampling", "5");
    ASSERT_TRUE(fx.LoadResources({Res(0.0), Res(1.0)}, {GainModel(0.5f), test::WriteLongReachWaveNet()}))
        << fx.GetLastError();
    ASSERT_NO_THROW(fx.Prepare(48000.0, 128));
    const std::string notice = fx.PrepareNotice();
    EXPECT_EQ(notice.rfind("Oversampling preparation failed: Oversampling 32x needs ", 0), 0u) << notice;
    EXPECT_NE(notice.find("; the amp plays at 16x"), std::string::npos) << notice;
    EXPECT_GT(fx.GetLatencySamples(), 0) << "the slots run behind their resamplers";
    fx.SetParameter("blend", 0.0);
    // A 1 kHz tone (the resamplers' filters take the alternating input's half-rate tone
    // away): the gain slot halves it.
    std::vector<float> in(4096), out(in.size());
    for (std::size_t i = 0; i < in.size(); ++i)
        in[i] = 0.25f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 1000.0 * static_cast<double>(i) / 48000.0));
    for (std::size_t off = 0; off < in.size(); off += 128) {
        test::AllocationGuard guard;
        fx.ProcessMono(in.data() + off, out.data() + off, 128);
    }
    float peak = 0.0f;
    for (std::size_t i = in.size() - 1024; i < in.size(); ++i) peak = std::max(peak, std::fabs(out[i]));
    EXPECT_NEAR(peak, 0.125f, 1e-3) << "the gain slot plays";
    fx.Prepare(48000.0, 128);
    EXPECT_EQ(fx.PrepareNotice(), "") << "prepared again at the factor it plays";
}

TEST(NamBlendEffect, UnloadableModelsGivePassThroughAndAnError) {
    MultiModelNAMAmpEffect fx;
    EXPECT_FALSE(fx.LoadResources({Res(0.0), Res(1.0)}, {test::TestModelFolder() / "missing-a.nam",
                                                           test::WriteModelText("blend-garbage.nam", "not json")}));
    EXPECT_FALSE(fx.IsReady());
    EXPECT_FALSE(fx.GetLastError().empty());
    fx.Prepare(48000.0, 64);
    const auto out = RunMono(fx, 64, 64, 0.3f);
    for (float v : out) ASSERT_FLOAT_EQ(v, 0.3f);
    EXPECT_FALSE(fx.LoadResources({}, {}));
}

TEST(NamBlendEffect, NonFiniteOutputSilencesTheBlock) {
    MultiModelNAMAmpEffect fx;
    ASSERT_TRUE(fx.LoadResources({Res(0.0)}, {GainModel(1)}));
    fx.Prepare(48000.0, 64);
    std::vector<float> in(64, 0.5f), out(64, 9.0f);
    in[3] = INFINITY;
    {
        test::AllocationGuard guard;
        fx.ProcessMono(in.data(), out.data(), 64);
    }
    for (float v : out) ASSERT_EQ(v, 0.0f);
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell
