// The multi-machine reverb's shell: deferred configuration, machine crossfades, hold and
// freeze gains, the mix curve, the swell and the Reflections machine's dry panning.

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "effects/RegisterAllEffects.h"
#include "effects/catalogue/EffectRegistry.h"
#include "effects/fx/reverb/VerbalEffect.h"
#include "tests/catalogue/EffectConformance.h"
#include "tests/reverb/ReverbTestSupport.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

std::unique_ptr<VerbalEffect> MakeVerbal(const Settings& settings) {
    auto fx = std::make_unique<VerbalEffect>();
    for (const auto& [id, value] : settings) fx->SetParameter(id, value);
    fx->Prepare(kRate, kBlock);
    return fx;
}

Stereo Silence(VerbalEffect& fx, std::size_t samples) {
    return RunMono(fx, std::vector<float>(samples, 0.0f));
}

TEST(VerbalEffect, ValuesSetBeforePrepareReachTheEnginesOnlyThen) {
    VerbalEffect fx;
    fx.SetParameter("machine", 2);
    fx.SetParameter("plateSize", 0);
    EXPECT_FALSE(fx.IsPrepared());
    EXPECT_EQ(fx.ActiveEngine().Machine(), 1); // built as a hall, untouched so far
    fx.Prepare(kRate, kBlock);
    EXPECT_TRUE(fx.IsPrepared());
    EXPECT_FALSE(fx.IsDirty());
    EXPECT_FALSE(fx.IsFading());
    for (const VerbalEngine* e : {&fx.ActiveEngine(), &fx.OtherEngine()}) {
        EXPECT_EQ(e->Machine(), 2);
        EXPECT_EQ(e->Row(), kVerbalRowPlateSmall);
    }
}

TEST(VerbalEffect, WritesOnlyMarkTheEffectUntilTheNextBlock) {
    auto fx = MakeVerbal({});
    fx->SetParameter("decay", 7.0);
    fx->SetParameter("tone", 0.2);
    EXPECT_TRUE(fx->IsDirty());
    EXPECT_EQ(fx->ActiveEngine().Settings().decay, 3.0);
    Silence(*fx, kBlock);
    EXPECT_FALSE(fx->IsDirty());
    EXPECT_EQ(fx->ActiveEngine().Settings().decay, 7.0);
    EXPECT_EQ(fx->ActiveEngine().Settings().tone, 0.2);
    // The same value again changes nothing.
    fx->SetParameter("decay", 7.0);
    EXPECT_FALSE(fx->IsDirty());
}

// A machine change crossfades: the old engine rings out on silence beside the new one;
// a second change during the fade reconfigures the new engine in place; the fade ends
// when the old tail has died.
TEST(VerbalEffect, MachineChangeCrossfadesAndASecondChangeReusesTheNewEngine) {
    auto fx = MakeVerbal({{"decay", 0.5}, {"mix", 1}});
    RunMono(*fx, Noise(kBlock * 20, 31));
    const double before = Rms(Silence(*fx, kBlock).left, 0, kBlock);
    const int first = fx->ActiveIndex();

    fx->SetParameter("machine", 2);
    const Stereo next = Silence(*fx, kBlock);
    EXPECT_TRUE(fx->IsFading());
    EXPECT_NE(fx->ActiveIndex(), first);
    EXPECT_EQ(fx->ActiveEngine().Machine(), 2);
    EXPECT_EQ(fx->OtherEngine().Machine(), 1);
    // The hall's tail goes on: no drop to silence at the switch.
    EXPECT_GT(Rms(next.left, 0, kBlock), 0.5 * before);

    fx->SetParameter("machine", 6);
    Silence(*fx, kBlock);
    EXPECT_TRUE(fx->IsFading());
    EXPECT_NE(fx->ActiveIndex(), first);
    EXPECT_EQ(fx->ActiveEngine().Machine(), 6);
    EXPECT_EQ(fx->OtherEngine().Machine(), 1);

    for (int block = 0; block < 2000 && fx->IsFading(); ++block) Silence(*fx, kBlock);
    EXPECT_FALSE(fx->IsFading()) << "the old tail never ended";
}

TEST(VerbalEffect, ChangingOnlyTheDecayKeepsTheEngineAndItsTail) {
    auto fx = MakeVerbal({{"mix", 1}});
    RunMono(*fx, Noise(kBlock * 40, 32));
    const int active = fx->ActiveIndex();
    fx->SetParameter("decay", 10.0);
    const Stereo tail = Silence(*fx, kBlock);
    EXPECT_EQ(fx->ActiveIndex(), active);
    EXPECT_FALSE(fx->IsFading());
    EXPECT_GT(Rms(tail.left, 0, kBlock), 1e-3);
}

TEST(VerbalEffect, HoldModesSetTheGateAndHoldTargets) {
    auto fx = MakeVerbal({{"hold", 0}});
    fx->SetParameter("hold", 1);
    Silence(*fx, kBlock);
    EXPECT_EQ(fx->SmoothedGain(VerbalEffect::kHoldAmount).target, 1.0f);
    EXPECT_EQ(fx->SmoothedGain(VerbalEffect::kInputGate).target, 1.0f); // Infinite: input still enters
    fx->SetParameter("holdMode", 1);
    Silence(*fx, kBlock);
    EXPECT_EQ(fx->SmoothedGain(VerbalEffect::kInputGate).target, 0.0f); // Freeze closes the input
    // The glides arrive: a full hold and a closed gate, not a hair short of them.
    Silence(*fx, kRate);
    EXPECT_EQ(fx->SmoothedGain(VerbalEffect::kHoldAmount).current, 1.0f);
    EXPECT_EQ(fx->SmoothedGain(VerbalEffect::kInputGate).current, 0.0f);
    fx->SetParameter("hold", 0);
    Silence(*fx, kBlock);
    EXPECT_EQ(fx->SmoothedGain(VerbalEffect::kHoldAmount).target, 0.0f);
    EXPECT_EQ(fx->SmoothedGain(VerbalEffect::kInputGate).target, 1.0f);
}

struct PanCase {
    double x, y, left, right;
};

void PrintTo(const PanCase& c, std::ostream* os) { *os << "x " << c.x << " y " << c.y; }

class VerbalReflectionsPan : public ::testing::TestWithParam<PanCase> {};

TEST_P(VerbalReflectionsPan, ListenerPositionPansTheDrySignal) {
    const PanCase& c = GetParam();
    auto fx = MakeVerbal({{"machine", 11}, {"listenerX", c.x}, {"listenerY", c.y}});
    EXPECT_NEAR(fx->SmoothedGain(VerbalEffect::kDryLeft).current, c.left, 1e-6);
    EXPECT_NEAR(fx->SmoothedGain(VerbalEffect::kDryRight).current, c.right, 1e-6);
}

INSTANTIATE_TEST_SUITE_P(Positions, VerbalReflectionsPan,
                         ::testing::Values(PanCase{0, 0, 1.0, 0.4}, PanCase{1, 0, 0.4, 1.0},
                                           // y = 1: r = 0.75, left (1 − 0.3 − 0.06), right (0.7 + 0.0)
                                           PanCase{0.5, 1, 0.75 * (0.7 + 0.0), 0.75 * (0.7 + 0.0)},
                                           PanCase{0.25, 0.5, 0.875 * (0.85 + 0.5 * (0.06 - 0.12)),
                                                   0.875 * (0.55 + 0.5 * (0.12 - 0.06))}));

TEST(VerbalEffect, OtherMachinesLeaveTheDrySignalCentred) {
    auto fx = MakeVerbal({{"machine", 10}, {"listenerX", 0}});
    EXPECT_EQ(fx->SmoothedGain(VerbalEffect::kDryLeft).current, 1.0f);
    EXPECT_EQ(fx->SmoothedGain(VerbalEffect::kDryRight).current, 1.0f);
}

struct MixCase {
    float mix, wet, dry;
};

void PrintTo(const MixCase& c, std::ostream* os) { *os << "mix " << c.mix; }

class VerbalMixCurve : public ::testing::TestWithParam<MixCase> {};

TEST_P(VerbalMixCurve, MapsTheMixThroughTheLoudnessCurve) {
    float dry = -1.0f;
    EXPECT_NEAR(VerbalEffect::MixCurve(GetParam().mix, dry), GetParam().wet, 2e-5f);
    EXPECT_NEAR(dry, GetParam().dry, 1e-6f);
}

INSTANTIATE_TEST_SUITE_P(Points, VerbalMixCurve,
                         ::testing::Values(MixCase{1.0f, 1.0f, 0.0f}, MixCase{0.95f, 1.0f, 0.5f},
                                           MixCase{0.9f, 1.0f, 1.0f}, MixCase{0.7f, 0.58210322f, 1.0f},
                                           MixCase{0.5f, 0.31622777f, 1.0f}, MixCase{0.4f, 0.23713737f, 1.0f},
                                           MixCase{0.1f, 0.06309573f, 1.0f}, MixCase{0.05f, 0.03154786f, 1.0f},
                                           MixCase{0.0f, 0.0f, 1.0f}));

// Full mix: the output is the wet signal alone.
TEST(VerbalEffect, FullMixSilencesTheDryPath) {
    auto fx = MakeVerbal({{"mix", 1}, {"preDelay", 100}});
    const Stereo out = RunMono(*fx, Noise(kBlock, 33));
    EXPECT_EQ(Peak(out.left), 0.0f); // nothing reaches the output before the pre-delay
}

// One steady note starts one swell; a second attack inside 60 ms of the onset does not
// restart it.
TEST(VerbalSwell, OneOnsetPerNoteAndNoneWithinTheHoldOff) {
    auto fx = MakeVerbal({{"machine", 4}, {"riseTime", 0.5}});
    const auto restarts = [&](const std::vector<float>& x) {
        int count = 0;
        float previous = fx->SwellRamp();
        for (float v : x) {
            const float in[1] = {v};
            float l = 0.0f, r = 0.0f;
            const float* ins[2] = {in, in};
            float* outs[2] = {&l, &r};
            fx->Process(ins, outs, 1);
            if (fx->SwellRamp() < previous) ++count;
            previous = fx->SwellRamp();
        }
        return count;
    };
    std::vector<float> note = Sine(static_cast<std::size_t>(kRate), kRate, 196.0, 0.4f);
    EXPECT_EQ(restarts(std::vector<float>(2400, 0.0f)), 0);
    EXPECT_EQ(restarts(note), 1);
    // Silence, then two attacks 30 ms apart.
    std::vector<float> two(static_cast<std::size_t>(kRate), 0.0f);
    for (std::size_t i = 24000; i < two.size(); ++i) two[i] = 0.4f * std::sin(0.03f * i);
    for (std::size_t i = 25440; i < 25600; ++i) two[i] *= 3.0f;
    EXPECT_EQ(restarts(two), 1);
    EXPECT_NEAR(fx->SwellStep(), 1.0 / (0.5 * kRate), 1e-9);
}

// ---- every machine and every preset -------------------------------------------------------

struct MachineCase {
    std::string name;
    Settings settings;
    int row;
};

void PrintTo(const MachineCase& c, std::ostream* os) { *os << c.name; }

const MachineCase kMachines[] = {
    {"room", {{"machine", 0}}, 0},          {"room_club", {{"machine", 0}, {"roomSize", 1}}, 12},
    {"hall", {{"machine", 1}}, 1},          {"hall_arena", {{"machine", 1}, {"hallSize", 1}}, 13},
    {"plate", {{"machine", 2}}, 2},         {"plate_small", {{"machine", 2}, {"plateSize", 0}}, 14},
    {"spring", {{"machine", 3}}, 3},        {"swell", {{"machine", 4}}, 4},
    {"bloom", {{"machine", 5}}, 5},         {"cloud", {{"machine", 6}}, 6},
    {"choir", {{"machine", 7}, {"vowel", 6}}, 7}, {"shimmer", {{"machine", 8}, {"shift2", 28}}, 8},
    {"tape_echo", {{"machine", 9}, {"heads", 2}}, 9}, {"nonlinear", {{"machine", 10}, {"shapeFeedback", 1}}, 10},
    {"reflections", {{"machine", 11}}, 11},
};

class VerbalMachines : public ::testing::TestWithParam<MachineCase> {};

// Switching to the machine happens on the audio thread (the next block) without the heap,
// and the machine then makes a finite, audible tail.
TEST_P(VerbalMachines, SwitchConfiguresOnTheAudioThreadWithoutAllocating) {
    auto fx = MakeVerbal({{"mix", 1}});
    RunMono(*fx, Noise(kBlock * 4, 34));
    for (const auto& [id, value] : GetParam().settings) fx->SetParameter(id, value);
    const std::vector<float> x = Noise(kBlock * 40, 35);
    const Stereo out = RunMono(*fx, x); // every block under the allocation guard
    EXPECT_EQ(fx->ActiveEngine().Row(), GetParam().row);
    EXPECT_TRUE(AllFinite(out.left) && AllFinite(out.right));
    EXPECT_GT(Rms(out.left, out.left.size() / 2, out.left.size()), 1e-4);
}

// After Reset the machine answers exactly as a freshly prepared one.
TEST_P(VerbalMachines, FollowsTheCommonEffectRules) {
    std::vector<std::pair<std::string, double>> settings(GetParam().settings.begin(), GetParam().settings.end());
    ExpectCommonEffectRules([] { return std::make_unique<VerbalEffect>(); }, {}, settings);
}

INSTANTIATE_TEST_SUITE_P(All, VerbalMachines, ::testing::ValuesIn(kMachines),
                         [](const auto& info) { return info.param.name; });

// Every factory preset loads into a running node and plays.
TEST(VerbalPresets, EveryPresetLoadsAndPlays) {
    RegisterAllEffects();
    const auto d = EffectRegistry::Instance().FindDescriptor("reverb_verbal");
    ASSERT_TRUE(d);
    auto fx = MakeVerbal({});
    for (const FactoryPreset& preset : d->presets) {
        for (const auto& [key, value] : preset.parameters) fx->SetParameter(key, value);
        const Stereo out = RunMono(*fx, Noise(kBlock * 30, 36));
        const Stereo tail = Silence(*fx, kBlock * 30);
        EXPECT_TRUE(AllFinite(out.left) && AllFinite(tail.left)) << preset.id;
        EXPECT_GT(Rms(tail.left, 0, tail.left.size()), 1e-5) << preset.id;
        EXPECT_EQ(fx->ActiveEngine().Machine(), static_cast<int>(preset.parameters.at("machine"))) << preset.id;
    }
}

// Both engines are built with the Hall machine's construction values: its diffuser gain,
// undamped tank bands, the tank's first decay and the spring model's two springs, before
// any Prepare.
TEST(VerbalEffect, EnginesStartWithTheirConstructionValues) {
    const VerbalEffect fx;
    ASSERT_FALSE(fx.IsPrepared());
    for (const VerbalEngine* engine : {&fx.ActiveEngine(), &fx.OtherEngine()}) {
        EXPECT_EQ(engine->Row(), 1);
        for (const VerbalDiffuser* d : {&engine->InputDiffuser(), &engine->BloomDiffuser()}) {
            EXPECT_EQ(d->Gain(), 0.6f);
            EXPECT_EQ(d->Depth(), 0.0f);
            EXPECT_EQ(d->Stages(), 0);
        }
        for (int line = 0; line < VerbalTank::kLines; ++line) {
            for (int band = 0; band < 3; ++band) {
                EXPECT_EQ(engine->Tank().CurrentGain(line, band), 1.0f) << line << "/" << band;
                EXPECT_EQ(engine->Tank().TargetGain(line, band), 1.0f) << line << "/" << band;
            }
        }
        EXPECT_EQ(engine->Tank().T60(), 2.0);
        EXPECT_EQ(engine->Tank().LowMultiplier(), 1.0);
        EXPECT_EQ(engine->Tank().HighMultiplier(), 0.5);
        const VerbalSpringTank& spring = engine->Spring();
        EXPECT_EQ(spring.SpringCount(), 2);
        EXPECT_EQ(spring.ChirpSlots(), 4);
        EXPECT_EQ(spring.OutputGain(), 0.707f);
        EXPECT_EQ(spring.Damping(), 0.5f);
        EXPECT_EQ(spring.InputHighPass(), 0.004f);
        EXPECT_EQ(spring.ModulationDepth(), 0.01f);
        EXPECT_EQ(spring.DriveGain(), 1.6f);
        EXPECT_EQ(spring.DriveCeiling(), 0.8f);
        EXPECT_EQ(engine->OutputTrim(), 1.0f);
    }
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
