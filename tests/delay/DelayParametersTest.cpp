// Parameters of the delays: clamps and the one rounding rule for stepped values,
// non-finite values ignored, the defaults a fresh node and its default preset agree on,
// factory presets as the catalogue holds them, and preset changes without a click.

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "effects/catalogue/EffectRegistry.h"
#include "effects/fx/delay/AnalogDelayEffect.h"
#include "effects/fx/delay/TapeDelayEffect.h"
#include "tests/modulation/TimeEffectTestSupport.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

// Checks the delays' parameters through SetParameter and GetParameter, and their presets through
// the descriptors in EffectRegistry. Tests that read a descriptor call RegisterAllEffects first,
// so each can run alone. Most of the file compares stored numbers; the preset switch test instead
// keeps one effect running and measures the output around each change. The last tests read the
// analog delay's compander design and its follower, before and after Prepare.
constexpr double kRate = 48000.0;

struct SetterCase {
    const char* name;
    const char* type;
    const char* id;
    double value;
    // The id to read back, which may differ from the one written: "timeMs" and "time" name the
    // same stored value, and the cases go through the pair in both directions.
    const char* readAs;
    double stored;
};

class DelaySetter : public ::testing::TestWithParam<SetterCase> {};

// One value is written and read back with no audio in between, so the clamp and the rounding must
// take effect in the setter itself. An analog "timeMs" of 1000, for example, reads back as a
// "time" of 800. An id the effect lacks reads as 0, as with feedback on the doubler.
TEST_P(DelaySetter, StoresTheClampedAndSteppedValue) {
    const SetterCase& c = GetParam();
    auto fx = MakeEffect(c.type);
    fx->SetParameter(c.id, c.value);
    EXPECT_NEAR(fx->GetParameter(c.readAs), c.stored, 1e-12);
}

// "stereoMode" 0.5 and "syncMode" 0.5 now round alike (both to 1): one rule for every
// stepped parameter.
INSTANTIATE_TEST_SUITE_P(
    Cases, DelaySetter,
    ::testing::Values(SetterCase{"DigitalTimeLimited", "delay_digital", "time", 5000, "time", 2000},
                      SetterCase{"DigitalTimeMsIsTime", "delay_digital", "timeMs", 640, "time", 640},
                      SetterCase{"DigitalTimeReadAsTimeMs", "delay_digital", "time", 640, "timeMs", 640},
                      SetterCase{"DigitalFeedbackLimited", "delay_digital", "feedback", 1.2, "feedback", 0.95},
                      SetterCase{"DigitalDivisionRounds", "delay_digital", "syncDivision", 7.9, "syncDivision", 8},
                      SetterCase{"DigitalStereoModeHalfRoundsUp", "delay_digital", "stereoMode", 0.5, "stereoMode", 1},
                      SetterCase{"DigitalSyncModeHalfRoundsUp", "delay_digital", "syncMode", 0.5, "syncMode", 1},
                      SetterCase{"DigitalLowCutLimited", "delay_digital", "lowCut", 1, "lowCut", 20},
                      SetterCase{"AnalogStagesRound", "delay_analog", "stages", 2.4, "stages", 2},
                      SetterCase{"AnalogStagesHalfRoundsUp", "delay_analog", "stages", 2.5, "stages", 3},
                      SetterCase{"AnalogFeedbackLimited", "delay_analog", "feedback", 2, "feedback", 1.15},
                      SetterCase{"AnalogTimeMsLimited", "delay_analog", "timeMs", 1000, "time", 800},
                      SetterCase{"TapeHeadModeRounds", "delay_tape", "headMode", 2.6, "headMode", 3},
                      SetterCase{"TapeTimeMsReadsTime", "delay_tape", "timeMs", 900, "timeMs", 900},
                      SetterCase{"DoublerTimeLimited", "delay_doubler", "time", 250, "time", 100},
                      SetterCase{"DoublerNegativeTime", "delay_doubler", "timeMs", -5, "time", 0},
                      SetterCase{"DoublerHasNoFeedback", "delay_doubler", "feedback", 0.5, "feedback", 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Shared by the non-finite test and the preset switch test, so a type added here is covered by
// both.
const char* const kDelayTypes[] = {"delay_digital", "delay_analog", "delay_tape", "delay_doubler"};

TEST(DelayParameters, NonFiniteValuesAndUnknownIdsChangeNothing) {
    RegisterAllEffects();
    for (const char* type : kDelayTypes) {
        const auto descriptor = EffectRegistry::Instance().FindDescriptor(type);
        ASSERT_TRUE(descriptor) << type;
        auto fx = MakeEffect(type);
        for (const EffectParameterDescriptor& p : descriptor->parameters) {
            // The exact comparison comes before any write. It ties the fresh node to its
            // descriptor and gives the checks below a known value to hold.
            EXPECT_EQ(fx->GetParameter(p.key), p.defaultValue) << type << " " << p.key << " starts at its default";
            for (const double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                                     -std::numeric_limits<double>::infinity()}) {
                fx->SetParameter(p.key, bad);
                EXPECT_EQ(fx->GetParameter(p.key), p.defaultValue) << type << " " << p.key;
            }
        }
        // The stored tempo is not read back here. An infinite value that got through could only
        // show in the audio, which is why a block of noise is run and checked for finite samples
        // below.
        fx->SetParameter("bpm", std::numeric_limits<double>::infinity());
        fx->SetParameter("no_such_parameter", 1.0);
        EXPECT_EQ(fx->GetParameter("no_such_parameter"), 0.0) << type;
        const Stereo out = RunBoth(*fx, Noise(4096, 0.5));
        for (const float v : out.left) ASSERT_TRUE(std::isfinite(v)) << type;
    }
}

TEST(DelayParameters, FreshDigitalDelayAndItsDefaultPresetAgreeOnFeedback) {
    RegisterAllEffects();
    auto fx = MakeEffect("delay_digital");
    EXPECT_EQ(fx->GetParameter("feedback"), 0.4);
    const auto d = EffectRegistry::Instance().FindDescriptor("delay_digital");
    ASSERT_TRUE(d);
    // The default preset is the first in the list, an order that the catalogue test below also
    // requires.
    EXPECT_EQ(d->presets.front().id, "dd3");
    EXPECT_EQ(d->presets.front().parameters.at("feedback"), 0.4);
}

TEST(DelayParameters, IndexLookupsReadTimeMsAsTime) {
    // The alias "timeMs" gives the index of "time", which is 0. The analog delay has 16
    // parameters, so "ducking" at 15 is the last, and an unknown key such as "heads" gives the
    // count itself, 16. The tape delay has 17 and gives 17 in the same way. A caller can therefore
    // tell an unknown key by comparing the index with the count.
    EXPECT_EQ(AnalogDelayEffect::ParameterIndex("timeMs"), 0u);
    EXPECT_EQ(AnalogDelayEffect::ParameterIndex("ducking"), 15u);
    EXPECT_EQ(AnalogDelayEffect::ParameterIndex("heads"), 16u);
    EXPECT_EQ(TapeDelayEffect::ParameterIndex("timeMs"), 0u);
    EXPECT_EQ(TapeDelayEffect::ParameterIndex("heads"), 17u);
}

// ---- presets ------------------------------------------------------------------------

struct PresetShape {
    const char* type;
    // With a count of 0 the default id is not looked at.
    std::size_t count;
    const char* defaultId;
    std::vector<std::size_t> valuesPerPreset; // empty: every parameter but "syncDivision" unless set
};

class DelayPresets : public ::testing::TestWithParam<PresetShape> {};

TEST_P(DelayPresets, EveryPresetReachesTheCatalogueComplete) {
    const PresetShape& c = GetParam();
    RegisterAllEffects();
    const auto d = EffectRegistry::Instance().FindDescriptor(c.type);
    ASSERT_TRUE(d);
    // This has to stop the test on a mismatch, because the loop below uses the preset's position
    // as an index into valuesPerPreset.
    ASSERT_EQ(d->presets.size(), c.count);
    std::set<std::string> keys;
    for (const EffectParameterDescriptor& p : d->parameters) keys.insert(p.key);
    int defaults = 0;
    for (std::size_t i = 0; i < d->presets.size(); ++i) {
        const FactoryPreset& p = d->presets[i];
        SCOPED_TRACE(p.id);
        EXPECT_TRUE(p.isFactory);
        defaults += p.isDefault ? 1 : 0;
        EXPECT_EQ(p.parameterOrder.size(), p.parameters.size());
        for (const auto& [key, value] : p.parameters) {
            // A key the descriptor does not list ends the test, as there would be no range to hold
            // its value against.
            ASSERT_TRUE(keys.count(key)) << key;
            for (const EffectParameterDescriptor& q : d->parameters)
                if (q.key == key) {
                    EXPECT_TRUE(value >= q.min && value <= q.max) << key << " = " << value;
                }
        }
        // The digital delay has 14 parameters. A preset that leaves "syncDivision" out must hold
        // 13 values, and the dotted eighth, which sets it, all 14.
        if (c.valuesPerPreset.empty())
            EXPECT_EQ(p.parameters.size(), keys.size() - (p.parameters.count("syncDivision") ? 0 : 1));
        else
            EXPECT_EQ(p.parameters.size(), c.valuesPerPreset[i]);
    }
    // The doubler has no presets, and front() must not be called on an empty list. For the others
    // exactly one preset is the default and it stands first.
    if (c.count > 0) {
        EXPECT_EQ(defaults, 1);
        EXPECT_EQ(d->presets.front().id, c.defaultId);
        EXPECT_TRUE(d->presets.front().isDefault);
    }
}

INSTANTIATE_TEST_SUITE_P(Types, DelayPresets,
                         ::testing::Values(PresetShape{"delay_digital", 9, "dd3", {}},
                                           PresetShape{"delay_analog", 5, "dm2", {9, 10, 9, 9, 10}},
                                           PresetShape{"delay_tape", 5, "echoplex", {9, 9, 9, 8, 9}},
                                           PresetShape{"delay_doubler", 0, "", {}}),
                         [](const auto& info) { return std::string(info.param.type); });

// A preset is applied by setting the values it holds, so a key absent from its map keeps whatever
// the node had. These six keys must stay absent from the tape and analog presets, or choosing a
// preset would overwrite the player's sync, level and the like.
TEST(DelayPresets, ListedPresetsLeaveTheRestOfTheNodeAlone) {
    RegisterAllEffects();
    const auto tape = EffectRegistry::Instance().FindDescriptor("delay_tape");
    for (const FactoryPreset& p : tape->presets)
        for (const char* own : {"syncMode", "syncDivision", "glide", "level", "spread", "ducking"})
            EXPECT_EQ(p.parameters.count(own), 0u) << p.id << " " << own;
    const auto analog = EffectRegistry::Instance().FindDescriptor("delay_analog");
    for (const FactoryPreset& p : analog->presets)
        for (const char* own : {"syncMode", "syncDivision", "glide", "level", "spread", "ducking"})
            EXPECT_EQ(p.parameters.count(own), 0u) << p.id << " " << own;
}

// ---- preset changes without a click -----------------------------------------------------

class DelayPresetSwitch : public ::testing::TestWithParam<const char*> {};

// As for the modulation effects: the largest second difference in the 200 ms after each
// preset change stays within a small factor of the settled output's.
TEST_P(DelayPresetSwitch, ChangingPresetDoesNotClick) {
    const std::string type = GetParam();
    RegisterAllEffects();
    const auto d = EffectRegistry::Instance().FindDescriptor(type);
    ASSERT_TRUE(d);
    auto fx = MakeEffect(type);
    // At 48 kHz this is two seconds to settle and a 200 ms window to measure.
    const std::size_t settle = 96000, window = 9600;
    // Both sines make whole numbers of cycles in the four seconds, 440 and 760, so reading the
    // tone round and round brings no jump of its own at the seam.
    const Signal tone = Add(Sine(110.0, kRate, 4 * 48000, 0.2), Sine(190.0, kRate, 4 * 48000, 0.15));
    std::size_t cursor = 0;
    // The cursor lives outside the lambda, so each call goes on where the last one ended. A
    // restart of the input would look like a click from the effect.
    const auto block = [&](std::size_t count) {
        Signal in(count);
        for (std::size_t i = 0; i < count; ++i) in[i] = tone[(cursor + i) % tone.size()];
        cursor += count;
        return RunBoth(*fx, in, 256);
    };
    Stereo last = block(settle);
    std::vector<FactoryPreset> presets = d->presets;
    // The doubler has no presets, so one is made up with every parameter at 80 % of its range; a
    // range of 0 to 100 gives 80.
    if (presets.empty()) {
        FactoryPreset p;
        for (const EffectParameterDescriptor& q : d->parameters) p.parameters[q.key] = q.min + 0.8 * (q.max - q.min);
        presets.push_back(p);
    }
    for (const FactoryPreset& p : presets) {
        SCOPED_TRACE(p.id);
        const double before = std::max(MaxSecondDifference(last.left, settle - window, window),
                                       MaxSecondDifference(last.right, settle - window, window));
        // All values are set with no audio in between, so the effect meets the whole change at
        // once.
        for (const auto& [key, value] : p.parameters) fx->SetParameter(key, value);
        const Stereo change = block(window);
        const double during = std::max(MaxSecondDifference(change.left, 0, window), MaxSecondDifference(change.right, 0, window));
        // The settled run serves twice: its last window gives "after" for this preset and "before"
        // for the next one.
        last = block(settle);
        const double after = std::max(MaxSecondDifference(last.left, settle - window, window),
                                      MaxSecondDifference(last.right, settle - window, window));
        // The larger of the two settled figures counts, because a preset may be rougher than its
        // neighbour without any click. With both at 0.001 the limit is 0.0032; the constant keeps
        // a very smooth output from making the limit vanishingly small.
        EXPECT_LE(during, 3.0 * std::max(before, after) + 2e-4) << "before " << before << " after " << after;
    }
}

INSTANTIATE_TEST_SUITE_P(Types, DelayPresetSwitch, ::testing::ValuesIn(kDelayTypes),
                         [](const auto& info) { return std::string(info.param); });

struct CompanderCase {
    const char* name;
    double compander;
    float compressorExponent, expanderExponent, expanderLow, expanderHigh;
    bool enabled;
};

class AnalogCompanderDesign : public ::testing::TestWithParam<CompanderCase> {};

// b = compander/2, c = 1 - b: exponents b and b/c, expander range [0.01^c, 8^c].
TEST_P(AnalogCompanderDesign, FollowsTheSetting) {
    const CompanderCase& c = GetParam();
    AnalogDelayEffect fx;
    fx.Prepare(kRate, 256);
    fx.SetParameter("compander", c.compander);
    // The design is read right after the setter, with no block processed, so SetParameter has to
    // work it out at once.
    const AnalogDelayEffect::CompanderDesign d = fx.Compander();
    EXPECT_FLOAT_EQ(d.compressorExponent, c.compressorExponent);
    EXPECT_FLOAT_EQ(d.expanderExponent, c.expanderExponent);
    EXPECT_FLOAT_EQ(d.expanderLow, c.expanderLow);
    EXPECT_FLOAT_EQ(d.expanderHigh, c.expanderHigh);
    EXPECT_EQ(d.enabled, c.enabled);
}

// For 0.7, b is 0.35 and c is 0.65: the expander exponent is 0.35 / 0.65 = 0.538 and its range
// runs from 0.01^0.65 = 0.0501 to 8^0.65 = 3.864. At 0 both exponents are 0, the range is the full
// 0.01 to 8, and the compander counts as off.
INSTANTIATE_TEST_SUITE_P(
    Values, AnalogCompanderDesign,
    ::testing::Values(CompanderCase{"Off", 0.0, 0.0f, 0.0f, 0.01f, 8.0f, false},
                      CompanderCase{"Default", 0.7, 0.35f, 0.35f / 0.65f, 0.050118723f, 3.8637453f, true},
                      CompanderCase{"Full", 1.0, 0.5f, 1.0f, 0.1f, 2.8284271f, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Before Prepare the compander holds the design for 0 and its followers are default
// smoothers that follow at once; Prepare gives them their 1 ms / 60 ms times.
TEST(AnalogDelayConstruction, CompanderStartsAsTheDesignForZero) {
    const AnalogDelayEffect fresh;
    const AnalogDelayEffect::CompanderDesign d = fresh.Compander();
    EXPECT_EQ(d.compressorExponent, 0.0f);
    EXPECT_EQ(d.expanderExponent, 0.0f);
    EXPECT_EQ(d.expanderLow, 0.01f);
    EXPECT_EQ(d.expanderHigh, 8.0f);
    EXPECT_FALSE(d.enabled);
    const AttackReleaseSmoother& f = fresh.CompanderFollower();
    EXPECT_EQ(f.sampleRate, 48000.0);
    EXPECT_EQ(f.attackMs, 1.0);
    EXPECT_EQ(f.releaseMs, 100.0);
    // A coefficient of 1 takes the whole step to the new input in one sample, whatever the times
    // above say.
    EXPECT_EQ(f.attackCoefficient, 1.0f);
    EXPECT_EQ(f.releaseCoefficient, 1.0f);

    AnalogDelayEffect prepared;
    // A rate other than the default 48000 is used, so the check below shows that Prepare passed it
    // on.
    prepared.Prepare(44100.0, 256);
    const AttackReleaseSmoother& p = prepared.CompanderFollower();
    EXPECT_EQ(p.sampleRate, 44100.0);
    EXPECT_EQ(p.attackMs, 1.0);
    EXPECT_EQ(p.releaseMs, 60.0);
    // The release moves by 1 - exp(-1000 / (ms * rate)) per sample, about 0.000378 for 60 ms at
    // 44.1 kHz. The result is a rounded float, hence the comparison with a small tolerance.
    EXPECT_FLOAT_EQ(p.releaseCoefficient, static_cast<float>(1.0 - std::exp(-1000.0 / (60.0 * 44100.0))));
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
