// What the algorithmic, ambient and spring reverbs derive from their parameters, and
// the behaviour their processing promises around bypass, characters and drive.

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "effects/RegisterAllEffects.h"
#include "effects/catalogue/EffectRegistry.h"
#include "effects/fx/reverb/AmbientReverbEffect.h"
#include "effects/fx/reverb/ReverbCommon.h"
#include "effects/fx/reverb/ReverbEffect.h"
#include "effects/fx/reverb/SpringReverbEffect.h"
#include "tests/reverb/ReverbTestSupport.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

// ---- shared curves -----------------------------------------------------------------------

TEST(DrivenSoftClip, FadesTheClippedCurveInOverTheFirstTenthOfTheDrive) {
    EXPECT_EQ(DrivenSoftClip(0.7f, 0.0f), 0.7f);
    for (const float x : {-1.5f, -0.3f, 0.2f, 0.9f}) {
        // Drive 0.05: g = 1.3, halfway between x and SoftClip(1.3x)/SoftClip(1.3).
        const float clipped05 = SoftClip(1.3f * x) / SoftClip(1.3f);
        EXPECT_NEAR(DrivenSoftClip(x, 0.05f), 0.5f * (x + clipped05), 1e-6f) << x;
        // From drive 0.1 on the output is the clipped value alone.
        EXPECT_NEAR(DrivenSoftClip(x, 0.4f), SoftClip(3.4f * x) / SoftClip(3.4f), 1e-6f) << x;
    }
    EXPECT_NEAR(DrivenSoftClip(1.0f, 0.7f), 1.0f, 1e-6f); // an input of 1 still maps to 1
}

TEST(CopyStereoBlock, MonoInputReachesBothOutputs) {
    const std::vector<float> left = {0.1f, -0.2f, 0.3f};
    std::vector<float> outL(3, 9.0f), outR(3, 9.0f);
    const float* in[2] = {left.data(), nullptr};
    float* out[2] = {outL.data(), outR.data()};
    CopyStereoBlock(in, out, 3);
    EXPECT_EQ(outL, left);
    EXPECT_EQ(outR, left);
    const float* none[2] = {nullptr, nullptr};
    CopyStereoBlock(none, out, 2);
    EXPECT_EQ(outL, (std::vector<float>{0.0f, 0.0f, 0.3f}));
    float* onlyRight[2] = {nullptr, outR.data()};
    CopyStereoBlock(in, onlyRight, 3); // a missing output is skipped
    EXPECT_EQ(outR, left);
}

// ---- algorithmic reverb ------------------------------------------------------------------

TEST(ReverbEffectDesign, RingsAndTimesAt48kHz) {
    ReverbEffect advanced(ReverbEffect::kAdvanced);
    advanced.SetParameter("character", 1);
    advanced.SetParameter("decay", 1.0);
    advanced.Prepare(48000.0, 256);
    EXPECT_EQ(advanced.PreDelayRingLength(), 12960u);
    // Advanced sizes from the chamber tuning: trunc((0.0023·26.7 + 0.003)·48000).
    EXPECT_EQ(advanced.CombRingLength(0, 0), 3091u);
    EXPECT_NEAR(advanced.DesignedTargets().rt60, 0.5 * (2.5 * 3.5 / 0.5), 1e-9);

    ReverbEffect room(ReverbEffect::kRoom);
    room.SetParameter("preDelay", 0.0);
    room.Prepare(48000.0, 256);
    const ReverbEffect::Targets& t = room.DesignedTargets();
    EXPECT_EQ(t.preDelay, 1); // never below one sample
    EXPECT_EQ(room.CombRingLength(1, 7), static_cast<std::size_t>((0.0023 * 39.2 + 0.003) * 48000.0));
    // Right taps sit 0.9 + 0.7·i ms behind the left ones (v = 0.9 + 0.4·size).
    const double v = 0.9 + 0.4 * 0.42;
    EXPECT_EQ(t.tapLeft[3], static_cast<int>(std::trunc(v * 20.0 * 48.0)));
    EXPECT_EQ(t.tapRight[3], static_cast<int>(std::trunc(v * (20.0 + 2.9999999999999996) * 48.0)));
    EXPECT_FALSE(t.springColour);
}

TEST(ReverbEffectDesign, SpringCharacterBringsTheBandPassColour) {
    ReverbEffect advanced(ReverbEffect::kAdvanced);
    advanced.Prepare(48000.0, 256);
    EXPECT_FALSE(advanced.DesignedTargets().springColour);
    advanced.SetParameter("character", 2);
    advanced.SetParameter("tone", 1.0);
    const ReverbEffect::Targets& t = advanced.DesignedTargets();
    ASSERT_TRUE(t.springColour);
    BiquadCoefficients expected;
    advanced.DesignBandPass(700.0 + 1800.0, 0.75 + 0.6, expected);
    EXPECT_EQ(t.band1.b0, expected.b0);
    advanced.DesignBandPass(std::min(1225.0 + 3150.0, 6500.0), 0.8, expected);
    EXPECT_EQ(t.band2.a1, expected.a1);
    // The spring variant colours as well, the room never.
    ReverbEffect spring(ReverbEffect::kSpring);
    spring.Prepare(48000.0, 256);
    EXPECT_TRUE(spring.DesignedTargets().springColour);
}

// With the mix fully down and settled the input passes unchanged (a missing right input
// taken from the left) while the tank keeps listening: when the mix comes back the tail of
// what played meanwhile is there, as in a twin whose mix never moved. (A tank frozen at
// zero mix and cleared on the way up played itself filling from empty as the mix rose.)
TEST(ReverbEffectBypass, SettledZeroMixPassesTheInputWhileTheTankKeepsListening) {
    ReverbEffect moved(ReverbEffect::kRoom), still(ReverbEffect::kRoom);
    for (ReverbEffect* fx : {&moved, &still}) {
        fx->SetParameter("mix", 0.5);
        fx->Prepare(kRate, kBlock);
        RunMono(*fx, Noise(kRate / 2, 3));
    }
    moved.SetParameter("mix", 0.0);
    for (ReverbEffect* fx : {&moved, &still}) RunMono(*fx, Noise(kRate / 4, 4)); // the mix glides down
    const std::vector<float> x = Noise(kBlock, 5);
    const Stereo passed = RunLeftOnly(moved, x);
    EXPECT_EQ(passed.left, x);
    EXPECT_EQ(passed.right, x);
    RunLeftOnly(still, x);

    moved.SetParameter("mix", 0.5);
    const std::vector<float> silence(kRate / 5, 0.0f);
    const Stereo a = RunMono(moved, silence), b = RunMono(still, silence);
    // A tenth of a second on, the mix has come back to within 0.2 % of its value.
    const std::size_t from = kRate / 10;
    double largest = 0.0, difference = 0.0;
    for (std::size_t i = from; i < silence.size(); ++i) {
        largest = std::max(largest, static_cast<double>(std::fabs(b.left[i])));
        difference = std::max(difference, static_cast<double>(std::fabs(a.left[i] - b.left[i])));
    }
    EXPECT_GT(largest, 1e-3) << "the tail rings on";
    EXPECT_LT(difference, 0.01 * largest) << "the tail of what played at zero mix came back with the mix";
}

// Bypassed, the reverb passes its input and its tank stands still; back on, it starts
// clean.
TEST(ReverbEffectBypass, ABypassedTankIsFrozenAndClearedWhenItComesBack) {
    ReverbEffect room(ReverbEffect::kRoom);
    room.SetParameter("mix", 0.5);
    room.Prepare(kRate, kBlock);
    RunMono(room, Noise(kRate / 2, 3));
    room.enabled = false;
    const std::vector<float> x = Noise(kBlock, 5);
    const Stereo passed = RunLeftOnly(room, x);
    EXPECT_EQ(passed.left, x);
    EXPECT_EQ(passed.right, x);

    room.enabled = true;
    const Stereo after = RunMono(room, std::vector<float>(kBlock, 0.0f));
    EXPECT_EQ(Peak(after.left), 0.0f) << "the old tail came back";
}

TEST(ReverbEffectCharacter, OnlyAChangeOfCharacterClearsTheTank) {
    for (const bool change : {false, true}) {
        ReverbEffect advanced(ReverbEffect::kAdvanced);
        advanced.SetParameter("character", 1);
        advanced.SetParameter("mix", 1.0);
        advanced.Prepare(kRate, kBlock);
        RunMono(advanced, Noise(kBlock * 8, 6));
        advanced.SetParameter("character", change ? 2 : 1);
        const Stereo tail = RunMono(advanced, std::vector<float>(kBlock, 0.0f));
        if (change)
            EXPECT_EQ(Peak(tail.left), 0.0f);
        else
            EXPECT_GT(Peak(tail.left), 1e-3f);
    }
    ReverbEffect room(ReverbEffect::kRoom);
    room.SetParameter("character", 2);
    EXPECT_EQ(room.Character(), 0);
}

// ---- ambient reverb ---------------------------------------------------------------------

TEST(AmbientReverbDesign, FeedbackFollowsDecayAndSpaceAndFreezeHoldsIt) {
    AmbientReverbEffect fx;
    fx.Prepare(48000.0, 256);
    fx.SetParameter("decay", 1.0);
    fx.SetParameter("space", 1.0);
    EXPECT_NEAR(fx.DesignedTargets().feedback, std::pow(10.0, -0.0003125 * 2.5 * 739.3 * 0.04), 1e-6);
    EXPECT_NEAR(fx.DesignedTargets().feedback, 0.9482, 1e-4);
    fx.SetParameter("decay", 0.0);
    fx.SetParameter("space", 0.0);
    EXPECT_NEAR(fx.DesignedTargets().feedback, 0.6033, 1e-4);
    const float damping = fx.DesignedTargets().damping;
    fx.SetParameter("freeze", 1.0);
    EXPECT_EQ(fx.DesignedTargets().feedback, 1.0f);
    EXPECT_EQ(fx.DesignedTargets().damping, 0.0f);
    fx.SetParameter("freeze", 0.0);
    EXPECT_NEAR(fx.DesignedTargets().feedback, 0.6033, 1e-4);
    EXPECT_EQ(fx.DesignedTargets().damping, damping);
}

TEST(AmbientReverbDesign, ShimmerPitchSetsTheVoicesAndTheirLevel) {
    AmbientReverbEffect fx;
    fx.Prepare(48000.0, 256);
    fx.SetParameter("shimmer", 1.0);
    const double window = fx.ShimmerVoice(0).Window();
    EXPECT_EQ(window, 0.07 * 48000.0);
    EXPECT_NEAR(fx.DesignedTargets().shimmerLevel, 1.5 * 0.23988329190194904, 1e-7);
    fx.SetParameter("shimmerPitch", 3);
    EXPECT_FALSE(fx.ShimmerVoice(1).Upward());
    EXPECT_EQ(fx.ShimmerVoice(1).Interval(), -12.0);
    EXPECT_DOUBLE_EQ(fx.ShimmerVoice(1).PhaseStep(), 0.5 / window);
    fx.SetParameter("shimmerPitch", 1);
    EXPECT_NEAR(fx.DesignedTargets().shimmerLevel, 1.0 * 0.23988329190194904, 1e-7);
    EXPECT_EQ(fx.ShimmerVoice(0).Interval(), 7.0);
    fx.SetParameter("outputGain", -30);
    EXPECT_NEAR(fx.DesignedTargets().outputGain, 0.126, 1e-3);
}

// The pass-through of an unprepared ambient reverb copies its input sample for sample,
// and a mono source reaches the right output too, as with the other reverbs.
TEST(AmbientReverbPassThrough, UnpreparedCopiesTheInputAndMonoReachesBothSides) {
    for (const bool mono : {false, true}) {
        AmbientReverbEffect fx;
        const std::vector<float> left = Noise(512, 8), right = Noise(512, 9);
        std::vector<float> outL(512), outR(512);
        const float* in[2] = {left.data(), mono ? nullptr : right.data()};
        float* out[2] = {outL.data(), outR.data()};
        {
            AllocationGuard guard;
            fx.Process(in, out, 512);
        }
        EXPECT_EQ(outL, left);
        EXPECT_EQ(outR, mono ? left : right);
    }
}

// ---- spring reverb ----------------------------------------------------------------------

struct RateCase {
    double rate;
    int slots;
};

void PrintTo(const RateCase& c, std::ostream* os) { *os << c.rate << " Hz"; }

class SpringChirpSlots : public ::testing::TestWithParam<RateCase> {};

TEST_P(SpringChirpSlots, ChirpDelayFollowsTheRate) {
    SpringReverbEffect fx;
    fx.Prepare(GetParam().rate, 128);
    EXPECT_EQ(fx.ChirpSlotCount(), GetParam().slots);
}

INSTANTIATE_TEST_SUITE_P(Rates, SpringChirpSlots,
                         ::testing::Values(RateCase{8000, 1}, RateCase{44100, 4}, RateCase{48000, 4},
                                           RateCase{88200, 7}, RateCase{96000, 8}, RateCase{192000, 16}));

TEST(SpringReverbDesign, DripAndFeedbackAt48kHz) {
    SpringReverbEffect fx;
    fx.SetParameter("drive", 0.0);
    fx.Prepare(48000.0, 256);
    EXPECT_EQ(fx.PreDelayRingLength(), 864u);
    EXPECT_EQ(fx.DesignedTargets().dripDelay, 72);
    fx.SetParameter("drive", 1.0);
    EXPECT_EQ(fx.DesignedTargets().dripDelay, 240);
    // The loop may go above unity: decay 1 with the shortest lines (tone 0, drive 1).
    fx.SetParameter("decay", 1.0);
    fx.SetParameter("tone", 0.0);
    EXPECT_FLOAT_EQ(fx.DesignedTargets().feedback, 1.02f);
    EXPECT_FLOAT_EQ(fx.DesignedTargets().sizeScale, 0.83f);
}

// A moved drive carries the drip along: at most the glide's share of the distance per
// sample, between whole samples on the way, and onto the whole-sample delay of the new
// drive once it has got there (cut from 1.5 ms + 3.5 ms x drive).
struct DripMove {
    const char* name;
    double from, to;
    int expected; // whole samples at 48 kHz
};

TEST(SpringReverbDrive, AMovedDriveGlidesTheDripAndSettlesOnTheWholeSample) {
    const DripMove moves[] = {{"up to 122.4 samples", 0.0, 0.3, 122},
                              {"down to exactly 114", 1.0, 0.25, 114},
                              {"a small move within one sample", 0.5, 0.501, 156}};
    for (const DripMove& m : moves) {
        SCOPED_TRACE(m.name);
        SpringReverbEffect fx;
        fx.SetParameter("drive", m.from);
        fx.Prepare(48000.0, 128);
        const double start = fx.DripDelayNow();
        EXPECT_EQ(start, fx.DesignedTargets().dripDelay);
        fx.SetParameter("drive", m.to);
        EXPECT_EQ(fx.DesignedTargets().dripDelay, m.expected);
        const double exact = (0.0015 + 0.0035 * m.to) * 48000.0;
        // One glide (10 ms) to the exact delay, another to the whole sample at most.
        const double most = (std::fabs(exact - start) + 1.0) / 480.0 + 1e-9;
        const std::vector<float> silence(1, 0.0f);
        double before = start;
        bool between = false;
        for (int i = 0; i < 1200; ++i) {
            RunMono(fx, silence, 1);
            const double now = fx.DripDelayNow();
            EXPECT_LE(std::fabs(now - before), most) << "sample " << i;
            between = between || now != std::floor(now);
            before = now;
        }
        EXPECT_TRUE(between) << "read between samples while it moved";
        EXPECT_EQ(fx.DripDelayNow(), m.expected);
    }
}

// The drive's glides (the drip, the resonators' Q every 16 samples, the size) run on the
// stream's own samples: a move heard in blocks of 1, 7 or 100 sounds as in blocks of 128.
TEST(SpringReverbDrive, AMovedDriveSoundsTheSameWhateverTheBlockSize) {
    constexpr std::size_t kMoveAt = 22400; // a block boundary for all four sizes
    const std::vector<float> left = Noise(kMoveAt + 9600, 21, 0.3f);
    const std::vector<float> right = Noise(kMoveAt + 9600, 22, 0.3f);
    const auto play = [&](int block) {
        SpringReverbEffect fx;
        fx.SetParameter("drive", 0.1);
        fx.SetParameter("mix", 1.0);
        fx.Prepare(48000.0, 128);
        const std::vector<float> l1(left.begin(), left.begin() + kMoveAt), r1(right.begin(), right.begin() + kMoveAt);
        const std::vector<float> l2(left.begin() + kMoveAt, left.end()), r2(right.begin() + kMoveAt, right.end());
        Stereo out = test::Run(fx, l1, r1, block);
        fx.SetParameter("drive", 0.9);
        const Stereo after = test::Run(fx, l2, r2, block);
        out.left.insert(out.left.end(), after.left.begin(), after.left.end());
        out.right.insert(out.right.end(), after.right.begin(), after.right.end());
        return out;
    };
    const Stereo expected = play(128);
    for (const int block : {1, 7, 100}) {
        const Stereo out = play(block);
        double peak = 0.0;
        for (std::size_t i = 0; i < left.size(); ++i)
            peak = std::max({peak, std::fabs(double(out.left[i]) - expected.left[i]),
                             std::fabs(double(out.right[i]) - expected.right[i])});
        EXPECT_LE(peak, 1e-6) << "blocks of " << block;
    }
}

// Without drive nothing in the tank saturates: a hundred times the input gives at least
// a hundred times the output (the resonators' envelope only adds to that). With drive
// the input stage and the line writes hold the level.
TEST(SpringReverbDrive, NoDriveMeansNoSaturationAnywhere) {
    for (const double drive : {0.0, 0.6}) {
        const std::vector<float> x = Noise(kBlock * 16, 10, 0.05f);
        std::vector<float> loud(x.size());
        for (std::size_t i = 0; i < x.size(); ++i) loud[i] = 100.0f * x[i];
        auto a = Prepared([] { return std::make_unique<SpringReverbEffect>(); }, {{"drive", drive}, {"mix", 1}});
        auto b = Prepared([] { return std::make_unique<SpringReverbEffect>(); }, {{"drive", drive}, {"mix", 1}});
        const double ratio = Rms(RunMono(*b, loud).left, 0, x.size()) / Rms(RunMono(*a, x).left, 0, x.size());
        if (drive == 0.0)
            EXPECT_GE(ratio, 99.9) << "saturated without drive";
        else
            EXPECT_LT(ratio, 20.0) << "drive held nothing";
    }
}

TEST(SpringReverbMix, ZeroMixIsTheDryInputWithTinyValuesFlushed) {
    auto fx = Prepared([] { return std::make_unique<SpringReverbEffect>(); }, {{"mix", 0.0}});
    std::vector<float> x = Noise(kBlock, 11);
    x[3] = 5e-10f;
    const Stereo out = RunLeftOnly(*fx, x);
    for (int i = 0; i < kBlock; ++i) {
        const float expected = i == 3 ? 0.0f : x[i];
        EXPECT_EQ(out.left[i], expected) << i;
        EXPECT_EQ(out.right[i], expected) << i;
    }
}

// ---- every reverb at mix 0 and bypassed -------------------------------------------------

class EveryReverb : public ::testing::TestWithParam<const char*> {
protected:
    std::unique_ptr<EffectProcessor> Make(double mix) const {
        RegisterAllEffects();
        EffectRegistry& registry = EffectRegistry::Instance();
        std::unique_ptr<EffectProcessor> fx = registry.Create(registry.ResolveAlias(GetParam()));
        EXPECT_NE(fx, nullptr) << GetParam();
        if (fx) {
            fx->SetParameter("mix", mix);
            fx->Prepare(kRate, kBlock);
        }
        return fx;
    }
};

// The tank keeps running at a mix of 0: once the mix has settled there, a block of the
// input comes out exactly, and when the mix comes back the tail of what played meanwhile
// rings as in a twin whose mix never moved.
TEST_P(EveryReverb, ASettledZeroMixPassesTheInputExactlyWhileTheTankRuns) {
    auto moved = Make(0.5), still = Make(0.5);
    ASSERT_TRUE(moved && still);
    for (auto* fx : {moved.get(), still.get()}) RunMono(*fx, Noise(kRate / 2, 3));
    moved->SetParameter("mix", 0.0);
    for (auto* fx : {moved.get(), still.get()}) RunMono(*fx, Noise(kRate, 4));
    const std::vector<float> left = Noise(kBlock, 5), right = Noise(kBlock, 6);
    const Stereo passed = test::Run(*moved, left, right);
    EXPECT_EQ(passed.left, left);
    EXPECT_EQ(passed.right, right);
    test::Run(*still, left, right);
    moved->SetParameter("mix", 0.5);
    const std::vector<float> silence(kRate / 2, 0.0f);
    const Stereo a = RunMono(*moved, silence), b = RunMono(*still, silence);
    double largest = 0.0, difference = 0.0;
    for (std::size_t i = kRate / 4; i < silence.size(); ++i) {
        largest = std::max(largest, static_cast<double>(std::fabs(b.left[i])));
        difference = std::max(difference, static_cast<double>(std::fabs(a.left[i] - b.left[i])));
    }
    EXPECT_GT(largest, 1e-4) << "the tail rings on";
    EXPECT_LT(difference, 0.05 * largest) << "the tail of what played at mix 0 came back with the mix";
}

// Bypassed, a reverb passes its input exactly and its tank stands still; back on, it starts
// with no tail of what played before.
TEST_P(EveryReverb, BypassPassesTheInputFreezesTheTankAndClearsIt) {
    auto fx = Make(0.5);
    ASSERT_TRUE(fx);
    RunMono(*fx, Noise(kRate / 2, 3));
    fx->enabled = false;
    const std::vector<float> left = Noise(kBlock, 5), right = Noise(kBlock, 6);
    const Stereo passed = test::Run(*fx, left, right);
    EXPECT_EQ(passed.left, left);
    EXPECT_EQ(passed.right, right);
    fx->enabled = true;
    const Stereo after = RunMono(*fx, std::vector<float>(kBlock, 0.0f));
    EXPECT_EQ(Peak(after.left), 0.0f) << "the old tail came back";
    EXPECT_EQ(Peak(after.right), 0.0f) << "the old tail came back";
}

INSTANTIATE_TEST_SUITE_P(Types, EveryReverb,
                         ::testing::Values("reverb_room", "reverb_chamber", "reverb_advanced", "reverb_spring",
                                           "reverb_ambient", "reverb_verbal"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
