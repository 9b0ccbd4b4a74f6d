// Parameters of the modulation effects: clamps and the one rounding rule for stepped
// values, non-finite values ignored, read-backs, factory presets as the catalogue holds
// them, and preset changes on a running node without a click.

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "effects/catalogue/EffectRegistry.h"
#include "effects/fx/modulation/WahEffect.h"
#include "tests/modulation/TimeEffectTestSupport.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

// Sets parameters by string id on modulation effects, reads them back, and holds the catalogue's
// descriptors against tables of expected shapes. In the table-driven suites one row is one test,
// named from a field of that row. Tests that look up a descriptor call RegisterAllEffects first,
// because they depend on the process-wide registry being filled. The last test keeps a single
// instance running across preset changes, so its state and its input tone have to carry on from
// one run to the next.
constexpr double kRate = 48000.0;

struct SetterCase {
    // Becomes the test's name, so it must be unique in the table and hold only letters, digits and
    // underscores.
    const char* name;
    const char* type;
    const char* id;
    double value;
    // The expected read-back after limiting and stepping. For an id the type does not have it is
    // 0, which is what GetParameter returns for unknown ids.
    double stored;
};

class ModulationSetter : public ::testing::TestWithParam<SetterCase> {};

TEST_P(ModulationSetter, StoresTheClampedAndSteppedValue) {
    const SetterCase& c = GetParam();
    auto fx = MakeEffect(c.type);
    fx->SetParameter(c.id, c.value);
    // The tight tolerance demands double precision in the read-back: 0.1 held as a float would
    // come back about 1.5e-9 off and fail.
    EXPECT_NEAR(fx->GetParameter(c.id), c.stored, 1e-12);
}

// Stepped parameters are rounded (min + step·round((v − min)/step), halves away from
// zero), but for the tempo-sync switch and division of the chorus, flanger, phaser and
// tremolo, which are cut toward zero: a "syncMode" of 0.9 leaves sync off. The vibe's
// sync values are rounded like its other steps.
INSTANTIATE_TEST_SUITE_P(
    Cases, ModulationSetter,
    ::testing::Values(SetterCase{"ChorusRateBelowRange", "chorus", "rate", 0, 0.1},
                      SetterCase{"ChorusSyncModeIsCut", "chorus", "syncMode", 0.9, 0},
                      SetterCase{"ChorusSyncModeOne", "chorus", "syncMode", 1, 1},
                      SetterCase{"ChorusSyncModeAboveRange", "chorus", "syncMode", 3.7, 1},
                      SetterCase{"ChorusDivisionIsCut", "chorus", "syncDivision", 14.7, 14},
                      SetterCase{"ChorusDivisionBelowRange", "chorus", "syncDivision", -0.5, 0},
                      SetterCase{"FlangerSyncModeIsCut", "flanger", "syncMode", 0.99, 0},
                      SetterCase{"FlangerDivisionIsCut", "flanger", "syncDivision", 6.5, 6},
                      SetterCase{"PhaserSyncModeIsCut", "phaser", "syncMode", 0.5, 0},
                      SetterCase{"PhaserDivisionIsCut", "phaser", "syncDivision", 7.9, 7},
                      SetterCase{"TremoloSyncModeIsCut", "tremolo", "syncMode", 0.75, 0},
                      SetterCase{"TremoloDivisionIsCut", "tremolo", "syncDivision", 3.99, 3},
                      SetterCase{"TremoloPatternHalfRoundsUp", "tremolo", "pattern", 6.5, 7},
                      SetterCase{"VibeSyncModeRounds", "vibe", "syncMode", 0.5, 1},
                      SetterCase{"VibeDivisionRoundsUp", "vibe", "syncDivision", 3.6, 4},
                      SetterCase{"FlangerDelayBelowRange", "flanger", "delay", 0.01, 0.1},
                      SetterCase{"FlangerFeedbackAboveRange", "flanger", "feedback", 2, 0.85},
                      SetterCase{"TremoloModeHalfRoundsUp", "tremolo", "mode", 2.5, 3},
                      SetterCase{"TremoloCrossoverLimited", "tremolo", "crossover", 50, 200},
                      SetterCase{"VibeDivisionRounds", "vibe", "syncDivision", 3.4, 3},
                      SetterCase{"VibeModeSnaps", "vibe", "mode", 0.6, 1},
                      SetterCase{"VibeRateLimited", "vibe", "rate", 50, 12},
                      SetterCase{"RotarySpeedHalfRoundsUp", "rotary", "speed", 1.5, 2},
                      SetterCase{"RotaryBalanceLimited", "rotary", "balance", -3, -1},
                      SetterCase{"RingIntervalRounds", "ring_mod", "interval", 6.6, 7},
                      SetterCase{"RingFrequencyLimited", "ring_mod", "frequency", 5000, 2000},
                      SetterCase{"WahQCaseSensitiveId", "wah", "q", 30, 20},
                      SetterCase{"SpatialAzimuthOnHalfDegrees", "spatial_3d", "azimuth", 33.3, 33.5},
                      SetterCase{"SpatialMotionModeRounds", "spatial_3d", "motionMode", 5.5, 6},
                      SetterCase{"SpatialDistanceLimited", "spatial_3d", "distance", 0.01, 0.2},
                      SetterCase{"PhaserDelayIsNotAParameter", "phaser", "delay", 3, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Feeds both the non-finite test and the preset switch test, so a type missing here escapes both.
// The strings also serve as test names, which rules out hyphens and spaces.
const char* const kModulationTypes[] = {"chorus", "flanger", "phaser", "tremolo", "vibe",
                                        "rotary", "ring_mod", "wah", "spatial_3d"};

TEST(ModulationParameters, NonFiniteValuesAndUnknownIdsChangeNothing) {
    RegisterAllEffects();
    for (const char* type : kModulationTypes) {
        const auto descriptor = EffectRegistry::Instance().FindDescriptor(type);
        ASSERT_TRUE(descriptor) << type;
        auto fx = MakeEffect(type);
        for (const EffectParameterDescriptor& p : descriptor->parameters) {
            // An exact comparison, so the descriptor's default and the instance's initial value
            // must be the same double. It also guards the checks below, which take the default as
            // the value to be kept.
            EXPECT_EQ(fx->GetParameter(p.key), p.defaultValue) << type << " " << p.key << " starts at its default";
            for (const double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                                     -std::numeric_limits<double>::infinity()}) {
                fx->SetParameter(p.key, bad);
                EXPECT_EQ(fx->GetParameter(p.key), p.defaultValue) << type << " " << p.key;
            }
        }
        // The tempo is not read back here. A NaN that got into the rate would have to show as a
        // non-finite sample in the run below.
        fx->SetParameter("bpm", std::numeric_limits<double>::quiet_NaN());
        fx->SetParameter("no_such_parameter", 1.0);
        EXPECT_EQ(fx->GetParameter("no_such_parameter"), 0.0) << type;
        const Stereo out = RunBoth(*fx, Noise(2048, 0.5));
        for (const float v : out.left) ASSERT_TRUE(std::isfinite(v)) << type;
    }
}

TEST(ModulationParameters, ReadBacksOfFreshInstances) {
    EXPECT_NEAR(MakeEffect("chorus")->GetParameter("effectiveRate"), 0.5, 1e-7);
    EXPECT_NEAR(MakeEffect("flanger")->GetParameter("effectiveRate"), 0.25, 1e-7);
    // The phaser reports a rate held in single precision: 0.4f widened to double is about
    // 0.400000006, so an exact comparison with 0.4 would fail.
    EXPECT_EQ(MakeEffect("phaser")->GetParameter("effectiveRate"), static_cast<double>(0.4f));
    EXPECT_EQ(MakeEffect("chorus")->GetParameter("bpm"), 120.0);
    EXPECT_EQ(MakeEffect("ring_mod")->GetParameter("carrierFrequency"), 440.0);
    EXPECT_EQ(MakeEffect("spatial_3d")->GetParameter("syncDivision"), 0.0);
    EXPECT_EQ(MakeEffect("spatial_3d")->GetParameter("currentDistance"), 1.5);
    EXPECT_EQ(MakeEffect("rotary")->GetParameter("hornHz"), 0.8) << "Prepare snaps the rotors to their targets";
    EXPECT_NEAR(MakeEffect("vibe")->GetParameter("light"), 0.12, 1e-7);
    EXPECT_EQ(WahEffect::ParameterIndex("q"), 10u);
    // Ids are case-sensitive. 18 equals the wah's parameter count, one past the last index, and so
    // means that no parameter was found.
    EXPECT_EQ(WahEffect::ParameterIndex("Q"), 18u);
}

// ---- factory presets --------------------------------------------------------------------

struct PresetShape {
    const char* type;
    std::size_t count;
    const char* defaultId;     // "" when none is the default
    // A positive number is the exact size of each preset and leaves the excluded field unread.
    std::size_t valuesPerPreset; // 0: every parameter but the excluded ones
    // Matters only when valuesPerPreset is 0. The phaser can leave it empty because it has no
    // presets to loop over.
    const char* excluded;        // a parameter left out unless a preset sets it
};

class ModulationPresets : public ::testing::TestWithParam<PresetShape> {};

TEST_P(ModulationPresets, EveryPresetReachesTheCatalogueComplete) {
    const PresetShape& c = GetParam();
    RegisterAllEffects();
    const auto d = EffectRegistry::Instance().FindDescriptor(c.type);
    ASSERT_TRUE(d);
    ASSERT_EQ(d->presets.size(), c.count);
    std::set<std::string> keys, ids;
    for (const EffectParameterDescriptor& p : d->parameters) keys.insert(p.key);
    int defaults = 0;
    for (const FactoryPreset& p : d->presets) {
        SCOPED_TRACE(p.id);
        // insert reports false in second when the id is already in the set, so a duplicate fails
        // at its second appearance.
        EXPECT_TRUE(ids.insert(p.id).second) << "ids are unique";
        EXPECT_TRUE(p.isFactory);
        defaults += p.isDefault ? 1 : 0;
        EXPECT_EQ(p.parameterOrder.size(), p.parameters.size());
        for (const auto& [key, value] : p.parameters) {
            // A fatal check: an unknown key ends the test for this type, and its remaining presets
            // go unchecked.
            ASSERT_TRUE(keys.count(key)) << key << " is a parameter of the type";
            for (const EffectParameterDescriptor& q : d->parameters)
                if (q.key == key) {
                    // Both ends of the range are allowed, and a NaN fails because it compares
                    // false with either limit.
                    EXPECT_TRUE(value >= q.min && value <= q.max) << key << " = " << value;
                }
        }
        if (c.valuesPerPreset > 0) {
            EXPECT_EQ(p.parameters.size(), c.valuesPerPreset);
        } else {
            const bool setsExcluded = p.parameters.count(c.excluded) != 0;
            // With the chorus's 7 parameters, a preset that leaves out syncDivision must hold 6
            // values and one that sets it must hold 7.
            EXPECT_EQ(p.parameters.size(), keys.size() - (setsExcluded ? 0 : 1));
        }
    }
    if (std::string(c.defaultId).empty()) {
        EXPECT_EQ(defaults, 0);
    } else {
        EXPECT_EQ(defaults, 1);
        // The default must come first in the list as well as being the only one. front() is valid
        // here because the count was asserted above and the rows that name a default expect at
        // least one preset.
        EXPECT_EQ(d->presets.front().id, c.defaultId);
        EXPECT_TRUE(d->presets.front().isDefault);
    }
}

INSTANTIATE_TEST_SUITE_P(Types, ModulationPresets,
                         ::testing::Values(PresetShape{"chorus", 7, "studio-chorus", 0, "syncDivision"},
                                           PresetShape{"flanger", 7, "classic-flanger", 0, "syncDivision"},
                                           PresetShape{"phaser", 0, "", 0, ""},
                                           PresetShape{"tremolo", 10, "classic-tremolo", 0, "syncDivision"},
                                           PresetShape{"vibe", 7, "classic-vibe", 0, "syncDivision"},
                                           PresetShape{"rotary", 7, "cabinet-122", 10, ""},
                                           PresetShape{"ring_mod", 9, "classic-ring", 14, ""},
                                           PresetShape{"wah", 34, "cry-baby-gcb95", 12, ""},
                                           PresetShape{"spatial_3d", 11, "", 19, ""}),
                         [](const auto& info) { return std::string(info.param.type); });

// A plain test that shares only its name with the fixture above; the parameterised cases run under
// the Types/ prefix.
TEST(ModulationPresets, WahPresetsKeepThePlayersPedalSettings) {
    RegisterAllEffects();
    // The "auto_wah" name must lead to the same descriptor as the wah's own uuid.
    const auto d = EffectRegistry::Instance().FindDescriptor("auto_wah");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->uuid, WahEffect::kUuid);
    for (const FactoryPreset& p : d->presets) {
        // These six ids are what separates the wah's 18 parameters from the 12 values in each of
        // its presets. A preset that carried one would overwrite the player's setting when
        // applied.
        for (const char* own : {"control", "position", "autoEngage", "sensitivity", "attack", "release"})
            EXPECT_EQ(p.parameters.count(own), 0u) << p.id << " " << own;
        EXPECT_EQ(p.parameters.at("mix"), 1.0);
    }
}

// ---- preset changes without a click -----------------------------------------------------

// Two low tones whose second difference is tiny: a step or a corner in the output stands
// far above it. A node runs its default preset, then every factory preset in turn is
// applied between blocks, as the page's preset road does; the largest second difference
// in the 200 ms after each change stays within a small factor of the settled output's.
class ModulationPresetSwitch : public ::testing::TestWithParam<const char*> {};

TEST_P(ModulationPresetSwitch, ChangingPresetDoesNotClick) {
    const std::string type = GetParam();
    RegisterAllEffects();
    const auto d = EffectRegistry::Instance().FindDescriptor(type);
    ASSERT_TRUE(d);
    auto fx = MakeEffect(type);
    // At 48 kHz settle is one second and window is 200 ms.
    const std::size_t settle = 48000, window = 9600;
    // Four seconds hold whole cycles of both tones, 440 and 760, so reading past the end wraps
    // round without a jump. A frequency that broke this would put a click into the input itself.
    const Signal tone = Add(Sine(110.0, kRate, 4 * 48000, 0.2), Sine(190.0, kRate, 4 * 48000, 0.15));
    Stereo last = RunBoth(*fx, Signal(tone.begin(), tone.begin() + settle), 256);
    std::size_t cursor = settle;
    // A copy, so that the made-up preset below does not end up in the registry's descriptor.
    std::vector<FactoryPreset> presets = d->presets;
    if (presets.empty()) {
        // A type without presets: a large change of every parameter toward its maximum.
        FactoryPreset p;
        // Goes 80 percent of the way up each range. A switch running from 0 to 1 would be sent
        // 0.8, which the phaser's tempo switch cuts to 0.
        for (const EffectParameterDescriptor& q : d->parameters) p.parameters[q.key] = q.min + 0.8 * (q.max - q.min);
        presets.push_back(p);
    }
    for (const FactoryPreset& p : presets) {
        SCOPED_TRACE(p.id);
        // Continues the tone where the last run stopped, since a restarted phase would itself be a
        // step. Each preset uses 57600 samples, so the third one passes the end of the tone and
        // needs the modulo.
        const auto block = [&](std::size_t count) {
            Signal in(count);
            for (std::size_t i = 0; i < count; ++i) in[i] = tone[(cursor + i) % tone.size()];
            cursor += count;
            return RunBoth(*fx, in, 256);
        };
        // Measures the last 200 ms of the previous settled run, leaving 0.8 s for the earlier
        // change to die away.
        const double before = std::max(MaxSecondDifference(last.left, settle - window, window),
                                        MaxSecondDifference(last.right, settle - window, window));
        // No audio runs between these calls, so the next block meets the whole preset at once. The
        // instance is never rebuilt: a parameter this preset leaves out keeps the value an earlier
        // one gave it.
        for (const auto& [key, value] : p.parameters) fx->SetParameter(key, value);
        const Stereo change = block(window);
        const double during = std::max(MaxSecondDifference(change.left, 0, window), MaxSecondDifference(change.right, 0, window));
        last = block(settle);
        const double after = std::max(MaxSecondDifference(last.left, settle - window, window),
                                      MaxSecondDifference(last.right, settle - window, window));
        // Taking the larger of before and after allows for presets that are naturally brighter or
        // quieter than their neighbour, and the constant keeps the limit above zero for
        // near-silent output. The dry tone's second difference peaks near 1.3e-4, which gives a
        // limit of about 6e-4, while a jump of 0.01 adds roughly 0.01.
        EXPECT_LE(during, 3.0 * std::max(before, after) + 2e-4) << "before " << before << " after " << after;
    }
}

INSTANTIATE_TEST_SUITE_P(Types, ModulationPresetSwitch, ::testing::ValuesIn(kModulationTypes),
                         [](const auto& info) { return std::string(info.param); });

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
