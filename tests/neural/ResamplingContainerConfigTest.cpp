// Road choice, stage designs, reported latency and environment overrides of the
// resampling container, each checked against an independent design call or a value
// worked out by hand from the rates.

#include "effects/neural/ResamplingContainer.h"
#include "tests/neural/NeuralTestSignals.h"
#include "tests/support/AllocationGuard.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace tonewell {
namespace {
namespace TONEWELL_UNITY_ID {

using Road = ResamplingContainer::Road;

// Checks what a ResamplingContainer decides in Reset: its road, filter lengths and coefficients,
// latency, and the settings it takes from environment variables. A parameter table covers the road
// choice, and single tests then compare the container's filters with the same design functions
// called directly. The environment tests place ScopedEnv objects ahead of the container in each
// scope, so the variables are in force through construction and Reset and are put back afterwards.
struct RoadCase {
    const char* name;
    double host;
    double enc;
    double model;
    int mode;
    Road road;
    int stages;
    // Tap counts per stage in processing order; empty means that no stage is expected to hold FIR
    // taps. The down list mirrors the up list, as with {129, 33} and {33, 129}.
    std::vector<size_t> upTaps;
    std::vector<size_t> downTaps;
    int latency;
    bool up;
    bool down;
};

class ContainerRoads : public testing::TestWithParam<RoadCase> {};

TEST_P(ContainerRoads, ChoosesRoadStagesAndLatency) {
    const RoadCase& c = GetParam();
    ResamplingContainer rc(c.enc, c.mode, c.model);
    rc.Reset(c.host, 128);
    EXPECT_EQ(rc.GetRoad(), c.road);
    EXPECT_EQ(rc.NumHalfBandStages(), c.stages);
    // With an empty expected list this compares the size with itself and passes; the emptiness of
    // each stage is checked further down. Otherwise it stops the test before the loop could index
    // past the stages.
    ASSERT_EQ(rc.UpTaps().size(), c.upTaps.size() > 0 ? c.upTaps.size() : rc.UpTaps().size());
    for (size_t s = 0; s < c.upTaps.size(); ++s) {
        EXPECT_EQ(rc.UpTaps()[s].size(), c.upTaps[s]) << s;
        EXPECT_EQ(rc.DownTaps()[s].size(), c.downTaps[s]) << s;
    }
    if (c.upTaps.empty()) {
        for (const auto& t : rc.UpTaps())
            EXPECT_TRUE(t.empty());
    }
    // For the linear cascades the value can be worked out from the taps: a stage delays by half
    // its length less one, at its own output rate on the way up. LinearX4 gives 64 / 2 + 16 / 4 =
    // 36 host samples up and the same down, 72 in all; LinearX32 gives 39.5 each way, 79 in all.
    EXPECT_EQ(rc.GetLatency(), c.latency);
    EXPECT_EQ(rc.HasUpResampler(), c.up);
    EXPECT_EQ(rc.HasDownResampler(), c.down);
    // The cast truncates, so the product is exact only for whole ratios: 48000 / 44100 would
    // become 1 and hide the extra model samples. That is why interpolating rows are left out.
    if (c.road != Road::kInterpolating) {
        EXPECT_EQ(rc.MaxEncapsulatedBlock(), 128 * static_cast<int>(c.enc / c.host));
    }
}

// Interpolating latency at 44.1k -> 48k by hand: the down path needs
// floor(14 + 48000/44100) = 15 model samples; the up path needs floor(14 + 15 * 147 / 160) = 27.
// Whole ratio 3 (16k -> 48k, L = 3, M = 1): W = 3, so floor(14 + 3 * 1 / 3) = 15.
INSTANTIATE_TEST_SUITE_P(
    Cases, ContainerRoads,
    testing::Values(
        RoadCase{"LinearX2", 48000, 96000, 48000, 1, Road::kLinearPhaseCascade, 1, {129}, {129}, 64, false, false},
        RoadCase{"SteepX2", 48000, 96000, 48000, 2, Road::kLinearPhaseCascade, 1, {1025}, {1025}, 512, false, false},
        RoadCase{"MinPhaseX2", 48000, 96000, 48000, 0, Road::kMinimumPhaseCascade, 1, {}, {}, 0, false, false},
        RoadCase{"LinearX4", 48000, 192000, 48000, 1, Road::kLinearPhaseCascade, 2, {129, 33}, {33, 129}, 72, false,
                 false},
        RoadCase{"LinearX32", 48000, 1536000, 48000, 1, Road::kLinearPhaseCascade, 5, {129, 33, 33, 33, 33},
                 {33, 33, 33, 33, 129}, 79, false, false},
        RoadCase{"Interp441MinPhase", 44100, 48000, 48000, 0, Road::kInterpolating, 0, {}, {}, 27, true, true},
        RoadCase{"Interp441Linear", 44100, 48000, 48000, 1, Road::kInterpolating, 0, {}, {}, 27 + 64, true, true},
        RoadCase{"IntegerRatio3", 16000, 48000, 48000, 0, Road::kInterpolating, 0, {}, {}, 15, true, false}),
    [](const testing::TestParamInfo<RoadCase>& info) { return std::string(info.param.name); });

TEST(ResamplingContainer, LinearCascadeOuterStagesUseBandEdgeCutoffs) {
    ResamplingContainer rc(96000.0, ResamplingContainer::kLinearPhase, 48000.0);
    rc.Reset(48000.0, 64);
    // The expected values follow (20000 + x * 4000) / 96000, where 4000 is the distance from 20
    // kHz to the 24 kHz host Nyquist. For 0.95 that is 23800 / 96000, for 0.93 it is 23720 / 96000
    // = 0.247083.
    EXPECT_NEAR(rc.AntiAliasCutoff(0.95), 23800.0 / 96000.0, 1e-12);
    EXPECT_NEAR(rc.AntiAliasCutoff(0.93), 0.247083, 1e-6);
    EXPECT_NEAR(rc.AntiAliasCutoff(0.9938), 0.249742, 1e-6);
    EXPECT_NEAR(rc.AntiAliasCutoff(0.9913), 0.249638, 1e-6);
    EXPECT_NEAR(rc.DefaultAntiAliasCutoff(), 0.239583, 1e-6);
    // The two directions use different cutoffs, the 0.95 one going up and the 0.93 one coming
    // down. The reference is converted to float as well, so that like is compared with like.
    const auto up = ToFloatTaps(DesignKaiserLowpass(129, 23800.0 / 96000.0, 6.0));
    const auto down = ToFloatTaps(DesignKaiserLowpass(129, 23720.0 / 96000.0, 6.0));
    for (size_t i = 0; i < 129; ++i) {
        ASSERT_FLOAT_EQ(rc.UpTaps()[0][i], up[i]);
        ASSERT_FLOAT_EQ(rc.DownTaps()[0][i], down[i]);
    }
    // A 129-tap filter needs the 128 samples before the current one.
    EXPECT_EQ(rc.UpHistorySize(), 128u);
}

TEST(ResamplingContainer, RatioFourHistoriesSpanBothStages) {
    ResamplingContainer rc(192000.0, ResamplingContainer::kLinearPhase, 48000.0);
    rc.Reset(48000.0, 64);
    // The stages have 129 and 33 taps, so the histories add up to 128 + 32 = 160 in either
    // direction.
    EXPECT_EQ(rc.UpHistorySize(), 160u);
    EXPECT_EQ(rc.DownHistorySize(), 160u);
}

TEST(ResamplingContainer, MinimumPhaseCascadeHasAllpassStatesAndNoInputFilterAtModelRate) {
    ResamplingContainer rc(96000.0, ResamplingContainer::kMinimumPhase, 48000.0);
    rc.Reset(48000.0, 64);
    EXPECT_EQ(rc.UpAllpassStateCount(0), 6u);
    EXPECT_EQ(rc.UpAllpassStateCount(1), 6u);
    // Host and model both run at 48000 here, so there is no band to remove on either side. The
    // tests with a 96000 host expect these filters to be present.
    EXPECT_TRUE(rc.InputIir().empty());
    EXPECT_TRUE(rc.OutputIir().empty());
}

TEST(ResamplingContainer, InterpolatingRoadDesignsModelRateFilters) {
    ResamplingContainer minPhase(48000.0, ResamplingContainer::kMinimumPhase, 48000.0);
    minPhase.Reset(44100.0, 64);
    EXPECT_TRUE(minPhase.FilterNeeded());
    // The cutoff is a fraction of the host rate, re-expressed at the model rate where the filter
    // runs: 0.445 * 44100 = 19624.5 Hz, or about 0.4088 of 48000.
    const auto cheby = DesignChebyshevLowpass(0.445 * 44100.0 / 48000.0);
    ASSERT_EQ(minPhase.AntiAliasIir().size(), 16u);
    for (size_t i = 0; i < 16; ++i)
        EXPECT_NEAR(minPhase.AntiAliasIir()[i].a1, cheby[i].a1, 1e-12);
    // The minimum-phase mode uses the recursive filter alone; the linear-phase container below
    // gets a 255-tap FIR in its place.
    EXPECT_TRUE(minPhase.AntiAliasFir().empty());

    ResamplingContainer linear(48000.0, ResamplingContainer::kLinearPhase, 48000.0);
    linear.Reset(44100.0, 64);
    const auto blackman = DesignBlackmanLowpass(0.475 * 44100.0 / 48000.0);
    ASSERT_EQ(linear.AntiAliasFir().size(), 255u);
    for (size_t i = 0; i < 255; ++i)
        EXPECT_DOUBLE_EQ(linear.AntiAliasFir()[i], blackman[i]);
}

TEST(ResamplingContainer, HostAboveModelRateGetsButterworthInputFilter) {
    ResamplingContainer rc(48000.0, ResamplingContainer::kMinimumPhase, 48000.0);
    rc.Reset(96000.0, 64);
    EXPECT_EQ(rc.GetRoad(), Road::kInterpolating);
    EXPECT_NEAR(rc.OutputIirCutoff(), 0.225933, 1e-6);
    // The cutoff is 20000 + 0.4224 * 4000 = 21689.6 Hz over the 96000 host rate, about 0.225933.
    // Order 40 makes 20 second-order sections.
    const auto want = DesignButterworthLowpass(21689.6 / 96000.0, 40);
    ASSERT_EQ(rc.InputIir().size(), 20u);
    for (size_t i = 0; i < 20; ++i)
        EXPECT_NEAR(rc.InputIir()[i].a2, want[i].a2, 1e-12);
    // No rescaling by the host rate here: with the host above the model, the plain 0.445 of the
    // model rate applies.
    const auto cheby = DesignChebyshevLowpass(0.445);
    EXPECT_DOUBLE_EQ(rc.AntiAliasIir()[0].b0, cheby[0].b0);
}

// 48000 / 16000 is exactly 3, so the way back needs no interpolation and only the up direction has
// a resampler.
TEST(ResamplingContainer, WholeRatioDecimatesWithoutDownResampler) {
    ResamplingContainer rc(48000.0, ResamplingContainer::kMinimumPhase, 48000.0);
    rc.Reset(16000.0, 64);
    EXPECT_TRUE(rc.IntegerRatio());
    EXPECT_EQ(rc.IntegerFactor(), 3);
    EXPECT_TRUE(rc.HasUpResampler());
    EXPECT_FALSE(rc.HasDownResampler());
}

TEST(ResamplingContainer, ZeroBlockOnInterpolatingRoadThrowsAfterLatency) {
    ResamplingContainer rc(48000.0, ResamplingContainer::kMinimumPhase, 48000.0);
    try {
        rc.Reset(44100.0, 0);
        FAIL() << "expected an error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "ResamplingContainer::Reset() needs a positive block size.");
    }
    // Latency must already be set when Reset throws. It equals the 27 expected for the same rates
    // with a block of 128, so it does not hang on the block size.
    EXPECT_EQ(rc.GetLatency(), 27);
}

// A repeated Reset with unchanged arguments has to stay within the allocation guard, keep the
// latency and leave no trace of earlier audio.
TEST(ResamplingContainer, SecondIdenticalResetOnlyClearsState) {
    for (int mode : {0, 1}) {
        ResamplingContainer rc(48000.0, mode, 48000.0);
        rc.Reset(44100.0, 64);
        const int latency = rc.GetLatency();
        auto identity = [](double** in, double** out, int n) { std::copy_n(in[0], n, out[0]); };
        std::vector<double> noise = test::SmoothNoise(64, 1), out(64);
        double* in[1] = {noise.data()};
        double* o[1] = {out.data()};
        // Five blocks are 320 host samples, more than the latency of 27 or 91 at these rates, so
        // noise has travelled right through the container before it is cleared.
        for (int i = 0; i < 5; ++i)
            rc.ProcessBlock(in, o, 64, identity);
        {
            tonewell::test::AllocationGuard guard;
            rc.Reset(44100.0, 64);
        }
        EXPECT_EQ(rc.GetLatency(), latency);
        std::vector<double> silence(64, 0.0);
        double* s[1] = {silence.data()};
        rc.ProcessBlock(s, o, 64, identity);
        // Compared exactly with zero, since even a faint filter tail would mean that some state
        // survived the Reset.
        for (double v : out)
            ASSERT_EQ(v, 0.0) << "mode " << mode;
    }
}

// Sets or unsets one environment variable for the length of a scope. The environment belongs to
// the whole process, so a value left behind would reach later tests.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // The old text is copied into old_ before setenv runs, because that call may invalidate
        // the pointer from getenv.
        const char* old = std::getenv(name);
        had_ = old != nullptr;
        if (had_)
            old_ = old;
        // A null value removes the variable, which is not the same as setting it to an empty
        // string; the tables below use both.
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv() {
        // had_ tells a variable that was set but empty from one that was not set at all, so each
        // goes back to what it was.
        if (had_)
            setenv(name_.c_str(), old_.c_str(), 1);
        else
            unsetenv(name_.c_str());
    }

private:
    std::string name_, old_;
    bool had_ = false;
};

TEST(ResamplingContainerEnvironment, FlagsFollowFirstCharacterRule) {
    struct Case {
        const char* value;
        bool on;
    };
    // Unset, empty and words starting with 0, f, F, n or N count as off. Anything else is on, even
    // "off", because its first letter is not one of these.
    for (const Case c : {Case{nullptr, false}, Case{"", false}, Case{"0", false}, Case{"false", false},
                         Case{"False", false}, Case{"no", false}, Case{"No", false}, Case{"1", true},
                         Case{"true", true}, Case{"yes", true}, Case{"off", true}}) {
        ScopedEnv env("NAM_RESAMPLER_PROFILE", c.value);
        ScopedEnv fused("NAM_MINPHASE_IIR_CLEAN_FUSED", c.value);
        ResamplingContainer rc(96000.0, 0, 48000.0);
        rc.Reset(48000.0, 32);
        EXPECT_EQ(rc.ProfileEnabled(), c.on) << (c.value ? c.value : "(unset)");
        EXPECT_EQ(rc.CleanFusedFallback(), c.on) << (c.value ? c.value : "(unset)");
    }
}

TEST(ResamplingContainerEnvironment, ProfileFolderPrefersTempThenTmp) {
    ScopedEnv on("NAM_RESAMPLER_PROFILE", "1");
    {
        ScopedEnv temp("TEMP", "/tmp/a");
        ScopedEnv tmp("TMP", "/tmp/b");
        ResamplingContainer rc(96000.0, 0, 48000.0);
        rc.Reset(48000.0, 32);
        EXPECT_EQ(rc.ProfileDirectory(), "/tmp/a");
    }
    {
        // An empty TEMP counts as missing, so the folder comes from TMP.
        ScopedEnv temp("TEMP", "");
        ScopedEnv tmp("TMP", "/tmp/b");
        ResamplingContainer rc(96000.0, 0, 48000.0);
        rc.Reset(48000.0, 32);
        EXPECT_EQ(rc.ProfileDirectory(), "/tmp/b");
    }
}

TEST(ResamplingContainerEnvironment, OrderOverridesAreClampedAndMadeEven) {
    struct Case {
        const char* value;
        size_t downSections;
        size_t outputSections;
    };
    // Orders become sections of two: 7 is rounded up to 8 and gives 4, while " +63x" is read as
    // 63, made 64 and gives 32. 100 is clamped to 64. Both "1" and "abc" leave the defaults,
    // orders 16 and 40.
    for (const Case c : {Case{nullptr, 8, 20}, Case{"1", 8, 20}, Case{"7", 4, 4}, Case{" +63x", 32, 32},
                         Case{"100", 32, 32}, Case{"abc", 8, 20}}) {
        ScopedEnv fused("NAM_MINPHASE_IIR_CLEAN_FUSED", "1");
        ScopedEnv down("NAM_MINPHASE_DOWN_IIR_ORDER", c.value);
        ScopedEnv out("NAM_MINPHASE_OUTPUT_IIR_ORDER", c.value);
        // Host 96k with a 48k model: the host-rate low-passes are designed.
        ResamplingContainer rc(192000.0, 0, 48000.0);
        rc.Reset(96000.0, 32);
        EXPECT_EQ(rc.DownIir().size(), c.downSections) << (c.value ? c.value : "(unset)");
        EXPECT_EQ(rc.OutputIir().size(), c.outputSections) << (c.value ? c.value : "(unset)");
        // The input filter is expected to have as many sections as the output filter in every row.
        EXPECT_EQ(rc.InputIir().size(), c.outputSections) << (c.value ? c.value : "(unset)");
    }
}

TEST(ResamplingContainerEnvironment, CutoffBiasOutsideUnitRangeFallsBack) {
    struct Case {
        const char* value;
        double bias;
    };
    // Values outside 0 to 1 are dropped in favour of 0.4224 rather than clamped, while 1 itself is
    // accepted.
    for (const Case c : {Case{nullptr, 0.4224}, Case{"1.5", 0.4224}, Case{"-0.1", 0.4224}, Case{"0.25", 0.25},
                         Case{"1", 1.0}}) {
        ScopedEnv bias("NAM_MINPHASE_OUTPUT_IIR_CUTOFF_BIAS", c.value);
        ResamplingContainer rc(48000.0, 0, 48000.0);
        rc.Reset(96000.0, 32);
        // The bias moves the cutoff between 20 kHz and the 24 kHz model Nyquist, as a fraction of
        // the 96000 host rate: 0.25 gives 21000 / 96000 = 0.21875, and 1 gives 0.25.
        EXPECT_NEAR(rc.OutputIirCutoff(), (20000.0 + c.bias * 4000.0) / 96000.0, 1e-12)
            << (c.value ? c.value : "(unset)");
    }
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell
