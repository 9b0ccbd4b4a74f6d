/*
 * Pins down what the registered amp shows to the outside: its type record, parameter rows and
 * factory presets, both in the registry's descriptor and in the JSON catalogue built from it.
 * Expected values are written out here by hand instead of being read from the effect, so an
 * accidental edit of the effect's tables fails a test. kRowCases is the base for the rest: it
 * fixes the order of the rows and supplies the defaults over which each preset's differences are
 * laid. Tests on the AmpRegistered fixture rely on the registration done in SetUp before they look
 * anything up.
 */
#include <map>
#include <ostream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "effects/RegisterAllEffects.h"
#include "effects/amp/BuiltinAmpEffect.h"
#include "effects/catalogue/EffectCatalogJson.h"
#include "effects/catalogue/EffectRegistry.h"
#include "effects/catalogue/FactoryPresetTable.h"
#include "tests/amp/AmpTestSupport.h"

namespace tonewell {
namespace {
namespace TONEWELL_UNITY_ID {

using nlohmann::json;

// Fields are filled by position in kRowCases, and def, min and max are all doubles, so swapping
// two of them still compiles. A step of 0 means the catalogue entry has no step key.
struct RowCase {
    const char* key;
    const char* name;
    double def, min, max;
    const char* unit;
    const char* group;
    bool advanced;
    double step;
};

// The table as the page must see it, in its order.
const RowCase kRowCases[] = {
    {"voice", "Voice", 0, 0, 1, "toggle", "Input", false, 0},
    {"gain", "Gain", 0.45, 0, 1, "amount", "Input", false, 0},
    {"character", "Character", 0.5, 0, 1, "amount", "Input", false, 0},
    {"bright", "Bright", 0, 0, 1, "toggle", "Input", false, 0},
    {"preEmphasis", "Pre Emphasis", 0, 0, 1, "amount", "Input", true, 0},
    {"stageCount", "Preamp Stages", 2, 1, 4, "amount", "Input", false, 1},
    {"stageGain", "Input Trim", 0, -24, 24, "dB", "Input", false, 0},
    {"bass", "Bass", 0.5, 0, 1, "amount", "Tone", false, 0},
    {"middle", "Middle", 0.5, 0, 1, "amount", "Tone", false, 0},
    {"treble", "Treble", 0.5, 0, 1, "amount", "Tone", false, 0},
    {"contour", "Contour", 0.2, 0, 1, "amount", "Tone", false, 0},
    {"presence", "Presence", 0.5, 0, 1, "amount", "Tone", false, 0},
    {"output", "Output", 0, -24, 24, "dB", "Output", false, 0},
    {"powerDrive", "Power Drive", 0, 0, 1, "amount", "Power", true, 0},
    {"sag", "Sag", 0, 0, 1, "amount", "Power", true, 0},
    {"bias", "Bias", 0, -1, 1, "amount", "Power", true, 0},
    {"depth", "Depth", 0.4, 0, 1, "amount", "Power", true, 0},
    {"resonance", "Resonance", 0.4, 0, 1, "amount", "Power", true, 0},
    {"damping", "Damping", 0.5, 0, 1, "amount", "Power", true, 0},
};

class AmpRegistered : public ::testing::Test {
protected:
    // Runs before each test, so the registration call is repeated within one process.
    void SetUp() override { RegisterAllEffects(); }
    static EffectTypeDescriptor Descriptor() { return *EffectRegistry::Instance().FindDescriptor("amp_builtin"); }
    static json CatalogEntry() {
        for (const json& entry : EffectCatalogToJson(EffectRegistry::Instance().ListDescriptors()))
            if (entry.at("type") == BuiltinAmpEffect::kUuid) return entry;
        // A null value marks an entry that was not found; calling at() on it throws, which
        // GoogleTest reports as a failure of the test.
        return json();
    }
};

TEST_F(AmpRegistered, TypeRecordAndFactory) {
    EffectRegistry& reg = EffectRegistry::Instance();
    EXPECT_EQ(reg.ResolveAlias("amp_builtin"), "1460a632-6690-4fef-ac6d-6432e3b983f8");
    const EffectTypeDescriptor d = Descriptor();
    EXPECT_EQ(d.name, "Heavy American");
    EXPECT_EQ(d.category, "amp");
    EXPECT_EQ(d.description, "High-gain amp head for use with a separate cabinet or IR");
    EXPECT_EQ(d.typeIds, std::vector<std::string>{"amp_builtin"});
    EXPECT_FALSE(d.requiresResource);
    EXPECT_FALSE(d.receivesTempo);
    EXPECT_TRUE(d.resourceType.empty() && d.exposedResources.empty() && d.resourceFilterHint.empty());
    const auto fx = reg.Create("amp_builtin");
    ASSERT_NE(fx, nullptr);
    EXPECT_EQ(fx->GetTypeId(), "amp_builtin");
    EXPECT_EQ(fx->GetGroup(), "amp");
    EXPECT_NE(dynamic_cast<BuiltinAmpEffect*>(fx.get()), nullptr);
}

// WithParamInterface only adds the parameter; TestWithParam would bring in a second
// ::testing::Test base next to the one from AmpRegistered.
class AmpParameterRow : public AmpRegistered, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(AmpParameterRow, DescriptorAndCatalogFormMatchTheTable) {
    // The parameter is a row index, so each row is checked for its position as well as its
    // content.
    const std::size_t i = GetParam();
    const RowCase& c = kRowCases[i];
    const EffectTypeDescriptor d = Descriptor();
    // ASSERT stops here on a size mismatch, because indexing d.parameters[i] below would otherwise
    // run past the end of a shorter list.
    ASSERT_EQ(d.parameters.size(), std::size(kRowCases));
    const EffectParameterDescriptor& p = d.parameters[i];
    EXPECT_EQ(p.key, c.key);
    EXPECT_EQ(p.name, c.name);
    EXPECT_EQ(p.defaultValue, c.def);
    EXPECT_EQ(p.min, c.min);
    EXPECT_EQ(p.max, c.max);
    EXPECT_EQ(p.unit, c.unit);
    EXPECT_EQ(p.group, c.group);
    EXPECT_EQ(p.advanced, c.advanced);
    EXPECT_EQ(p.step, c.step);
    EXPECT_TRUE(p.labels.empty());
    EXPECT_EQ(p.taper, 0);
    EXPECT_TRUE(p.visibleWhenKey.empty() && p.visibleWhenValues.empty());
    EXPECT_TRUE(p.aliases.empty() && p.labelInfo.empty() && p.control.empty());

    // Whole-object equality means an unexpected key fails too. advanced and step appear only when
    // set: preEmphasis gains advanced = true, stageCount gains step = 1, and gain has just the
    // seven base keys.
    json expected = {{"key", c.key}, {"name", c.name}, {"min", c.min},     {"max", c.max},
                     {"default", c.def}, {"unit", c.unit}, {"group", c.group}};
    if (c.advanced) expected["advanced"] = true;
    if (c.step != 0.0) expected["step"] = c.step;
    EXPECT_EQ(CatalogEntry().at("parameters").at(i), expected);

    // The instance starts at the row's default and answers under the row's key.
    BuiltinAmpEffect amp;
    // 0.45 held as a float is off by about 1.2e-8, well inside the tolerance, so this works for
    // defaults that have no exact float form.
    EXPECT_NEAR(amp.GetParameter(c.key), c.def, 1e-7);
    EXPECT_EQ(BuiltinAmpEffect::ParameterIndex(c.key), i);
}

// The key becomes the test's name, which GoogleTest requires to be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Rows, AmpParameterRow, ::testing::Range<std::size_t>(0, std::size(kRowCases)),
                         [](const auto& info) { return std::string(kRowCases[info.param].key); });

struct PresetCase {
    const char* id;
    const char* name;
    std::map<std::string, double> values; // those that differ from the defaults
};

std::map<std::string, double> Defaults() {
    std::map<std::string, double> d;
    for (const RowCase& c : kRowCases) d[c.key] = c.def;
    return d;
}

// Order counts, since the catalogue's presets are compared by index. An empty list, as for
// clean-channel, stands for the plain defaults.
const PresetCase kPresetCases[] = {
    {"clean-channel", "Clean Channel", {}},
    {"edge-of-breakup",
     "Edge of Breakup",
     {{"gain", 0.7}, {"character", 0.4}, {"bright", 1}, {"bass", 0.45}, {"middle", 0.6}, {"treble", 0.55},
      {"contour", 0.1}, {"presence", 0.55}, {"output", -0.5}, {"powerDrive", 0.35}, {"sag", 0.3}, {"bias", 0.15},
      {"depth", 0.35}, {"resonance", 0.35}, {"damping", 0.4}}},
    {"classic-crunch",
     "Classic Crunch",
     {{"gain", 0.9}, {"character", 0.45}, {"bright", 1}, {"preEmphasis", 0.2}, {"stageCount", 3}, {"stageGain", 3},
      {"bass", 0.45}, {"middle", 0.65}, {"treble", 0.6}, {"contour", 0.1}, {"presence", 0.6}, {"output", -1},
      {"powerDrive", 0.4}, {"sag", 0.3}, {"bias", 0.1}, {"depth", 0.35}, {"damping", 0.45}}},
    {"tight-modern-rhythm",
     "Tight Modern Rhythm",
     {{"voice", 1}, {"gain", 0.75}, {"character", 0.8}, {"preEmphasis", 0.2}, {"stageCount", 3}, {"bass", 0.35},
      {"middle", 0.45}, {"treble", 0.6}, {"contour", 0.5}, {"presence", 0.6}, {"powerDrive", 0.15}, {"sag", 0.3},
      {"depth", 0.6}, {"resonance", 0.5}, {"damping", 0.45}}},
    {"tight-djent",
     "Tight Djent",
     {{"voice", 1}, {"gain", 0.85}, {"character", 1}, {"stageCount", 4}, {"bass", 0.25}, {"middle", 0.45},
      {"treble", 0.55}, {"contour", 0.5}, {"presence", 0.55}, {"output", -0.2}, {"depth", 0.45}, {"resonance", 0.55},
      {"damping", 0.4}}},
    {"scooped-thrash",
     "Scooped Thrash",
     {{"voice", 1}, {"gain", 0.9}, {"character", 0.7}, {"bright", 1}, {"stageCount", 3}, {"bass", 0.55},
      {"middle", 0.3}, {"treble", 0.65}, {"contour", 0.75}, {"presence", 0.65}, {"powerDrive", 0.2}, {"sag", 0.3},
      {"depth", 0.65}, {"resonance", 0.55}, {"damping", 0.4}}},
    {"vintage-high-gain",
     "Vintage High Gain",
     {{"voice", 1}, {"gain", 0.78}, {"character", 0.25}, {"bright", 1}, {"preEmphasis", 0.15}, {"stageCount", 3},
      {"bass", 0.55}, {"middle", 0.6}, {"presence", 0.45}, {"output", -0.1}, {"powerDrive", 0.4}, {"sag", 0.55},
      {"bias", 0.25}, {"depth", 0.5}, {"damping", 0.6}}},
    {"singing-lead",
     "Singing Lead",
     {{"voice", 1}, {"gain", 0.88}, {"preEmphasis", 0.25}, {"stageCount", 4}, {"bass", 0.45}, {"middle", 0.7},
      {"treble", 0.55}, {"contour", 0.05}, {"powerDrive", 0.35}, {"sag", 0.7}, {"bias", 0.1}, {"damping", 0.55}}},
};

TEST_F(AmpRegistered, EveryFactoryPresetReachesTheCatalogComplete) {
    const json presets = CatalogEntry().at("presets");
    ASSERT_EQ(presets.size(), std::size(kPresetCases));
    // A json object sorts its keys, so the row order has to travel as a separate array, here the
    // order of kRowCases.
    std::vector<std::string> order;
    for (const RowCase& c : kRowCases) order.push_back(c.key);
    for (std::size_t i = 0; i < std::size(kPresetCases); ++i) {
        const PresetCase& c = kPresetCases[i];
        SCOPED_TRACE(c.id);
        std::map<std::string, double> values = Defaults();
        // Differences overwrite the defaults: for tight-djent gain goes from 0.45 to 0.85 and sag
        // stays at 0. A misspelt key would add a twentieth entry and fail the comparison.
        for (const auto& [key, value] : c.values) values[key] = value;
        json parameters = json::object();
        for (const auto& [key, value] : values) parameters[key] = value;
        EXPECT_EQ(presets.at(i), (json{{"id", c.id}, {"name", c.name}, {"source", "factory"},
                                       {"parameters", parameters}, {"parameterOrder", order}}));
    }
}

TEST_F(AmpRegistered, CleanChannelAloneCarriesBothDefaultFlags) {
    const EffectTypeDescriptor d = Descriptor();
    const FactoryPreset* preset = FindDefaultFactoryPreset(d.presets);
    ASSERT_NE(preset, nullptr);
    EXPECT_EQ(preset->id, "clean-channel");
    // Exact comparison of the full maps: the default preset has to spell out all 19 keys, not
    // leave them implied.
    EXPECT_EQ(preset->parameters, Defaults());
    // FindDefaultFactoryPreset returns a single preset, so the flags are counted separately to
    // rule out a second default.
    int flagged = 0;
    std::set<std::string> ids;
    for (const FactoryPreset& p : d.presets) {
        flagged += p.isDefault ? 1 : 0;
        EXPECT_TRUE(p.isFactory) << p.id;
        ids.insert(p.id);
    }
    EXPECT_EQ(flagged, 1);
    EXPECT_EQ(ids.size(), d.presets.size()) << "ids are unique";
}

TEST_F(AmpRegistered, ApplyingAPresetChangesNoValueByClamping) {
    // Binding the loop to a member of the returned temporary keeps the whole descriptor alive
    // until the loop ends.
    for (const FactoryPreset& p : Descriptor().presets) {
        BuiltinAmpEffect amp;
        // All values are written before the first is read, so one setting disturbing another would
        // show as well.
        for (const auto& [key, value] : p.parameters) amp.SetParameter(key, value);
        // Continuous values are kept as floats.
        for (const auto& [key, value] : p.parameters) EXPECT_NEAR(amp.GetParameter(key), value, 1e-7) << p.id << " " << key;
    }
}

TEST_F(AmpRegistered, TightDjentLeavesThePowerTubeOff) {
    for (const FactoryPreset& p : Descriptor().presets) {
        if (p.id != "tight-djent") continue;
        EXPECT_EQ(p.parameters.at("powerDrive"), 0.0);
        // With the power tube off, its sag and bias are not heard at all.
        const test::Signal x = test::Sine(196.0, 48000.0, 9600, 0.3);
        BuiltinAmpEffect plain, tweaked;
        // Both amps get the same preset; only sag and bias differ afterwards, so a differing
        // sample can only come from those two.
        for (const auto& [key, value] : p.parameters) {
            plain.SetParameter(key, value);
            tweaked.SetParameter(key, value);
        }
        tweaked.SetParameter("sag", 1.0);
        tweaked.SetParameter("bias", -0.7);
        plain.Prepare(48000.0, 512);
        tweaked.Prepare(48000.0, 512);
        const test::Signal a = test::RunStereo(plain, x);
        // Without this level check two silent outputs would satisfy the equality that follows.
        EXPECT_GT(test::Rms(a, 4800, 4800), 0.01);
        EXPECT_EQ(a, test::RunStereo(tweaked, x));
        return;
    }
    // Reached only if no preset has the id, since the match returns from inside the loop; a
    // renamed preset therefore cannot pass unnoticed.
    FAIL() << "no tight-djent preset";
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell
