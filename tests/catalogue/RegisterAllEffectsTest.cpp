/*
 * Checks the process-wide effect registry after RegisterAllEffects has filled it. Type ids and
 * aliases resolve to UUID keys, those keys lead to a descriptor and a factory, and the descriptors
 * feed both the JSON catalog and the work weights. Since the registry is a singleton shared by
 * these tests, each test registers first and makes no assumption about earlier runs. Repeated
 * registration must therefore leave the same descriptors and move only the generation counter.
 */
#include "effects/RegisterAllEffects.h"

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <utility>

#include "engine/BuiltinTypeKeys.h"
#include "effects/catalogue/EffectCatalogJson.h"
#include "effects/catalogue/EffectRegistry.h"
#include "engine/EffectProcessor.h"
#include "engine/EffectTypeRegistry.h"
#include "engine/mixer/MixerMath.h"

namespace tonewell {
namespace {
namespace TONEWELL_UNITY_ID {

// The id used for lookup and the id reported by the created processor are kept apart because they
// can differ: splitter creates a processor that reports passthrough.
struct TypeCase {
    const char* typeId;
    const char* uuid;
    const char* name;
    const char* category;
    const char* description;
    const char* createdTypeId; // what an instance reports
};

std::ostream& operator<<(std::ostream& os, const TypeCase& c) { return os << c.typeId; }

class RegisteredUtilityType : public ::testing::TestWithParam<TypeCase> {
protected:
    // Runs before each case, so a case also works when it is run alone; in a full run it registers
    // the same types again.
    void SetUp() override { RegisterAllEffects(); }
};

TEST_P(RegisteredUtilityType, ResolvesToItsUuidWithItsRecordAndFactory) {
    const TypeCase& c = GetParam();
    EffectRegistry& reg = EffectRegistry::Instance();
    EXPECT_EQ(reg.ResolveAlias(c.typeId), c.uuid);
    ASSERT_TRUE(reg.IsRegistered(c.typeId));
    const auto d = reg.FindDescriptor(c.typeId);
    // The lookup result can be empty; stopping here keeps the dereferences below from running on
    // nothing.
    ASSERT_TRUE(d);
    EXPECT_EQ(d->uuid, c.uuid);
    EXPECT_EQ(d->name, c.name);
    EXPECT_EQ(d->category, c.category);
    EXPECT_EQ(d->description, c.description);
    EXPECT_FALSE(d->requiresResource);
    EXPECT_FALSE(d->receivesTempo);
    EXPECT_TRUE(d->presets.empty());
    EXPECT_TRUE(d->exposedResources.empty());
    ASSERT_FALSE(d->typeIds.empty());
    // The first entry of typeIds is the main id, and further aliases may follow, so only the front
    // is compared.
    EXPECT_EQ(d->typeIds.front(), c.typeId);
    auto p = reg.Create(c.typeId);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->GetTypeId(), c.createdTypeId);
}

// The type id doubles as the test name. GoogleTest allows only letters, digits and underscores
// there, which snake_case ids satisfy and UUIDs with their hyphens would not.
INSTANTIATE_TEST_SUITE_P(
    Types, RegisteredUtilityType,
    ::testing::Values(
        TypeCase{"gain", "0bcd895e-5d36-4247-a351-6bed1fcb37a8", "Gain", "utility", "Simple gain stage", "gain"},
        TypeCase{"input_analyzer", "2ea17ea3-8f2a-4eea-8e14-babf0d8be5a6", "Signal Analyzer", "utility",
                 "Live level analyzer with spectrogram", "input_analyzer"},
        TypeCase{"splitter", "f5f2541b-fcea-4cfd-9e62-eeddf583ef4e", "Splitter", "utility",
                 "Split signal into parallel branches", "passthrough"},
        TypeCase{"mixer", "d7d1e40f-9c79-4582-9a82-d5fa5bbbfb97", "Mixer", "utility",
                 "Mix parallel branches with per-input level, pan, and delay", "mixer"},
        TypeCase{"guitar_to_midi", "c2b0fdc1-ba9a-411c-8d19-4f6eeab86e33", "Guitar to MIDI", "synth",
                 "Plays single notes into a virtual instrument. Put a Plugin Host with an instrument after it in "
                 "the chain",
                 "guitar_to_midi"}),
    [](const auto& info) { return std::string(info.param.typeId); });

TEST(RegisterAllEffects, AnalyzerAliasesResolveToTheAnalyzer) {
    RegisterAllEffects();
    EffectRegistry& reg = EffectRegistry::Instance();
    // Both spellings must reach the same key, and FindDescriptor must accept an alias directly,
    // without a call to ResolveAlias first.
    for (const char* alias : {"analyzer_input", "audio_analyzer"}) {
        EXPECT_EQ(reg.ResolveAlias(alias), kInputAnalyzerTypeKey) << alias;
        EXPECT_EQ(reg.FindDescriptor(alias)->name, "Signal Analyzer") << alias;
    }
}

TEST(RegisterAllEffects, SecondRunChangesOnlyTheGeneration) {
    RegisterAllEffects();
    EffectRegistry& reg = EffectRegistry::Instance();
    const std::vector<EffectTypeDescriptor> before = reg.ListDescriptors();
    // The counter depends on how often registration has already run in this process, so it is
    // compared relative to this reading. Each registered type adds one: with 20 types, a reading
    // of 40 must become 60.
    const std::uint64_t g = reg.Generation();
    RegisterAllEffects();
    EXPECT_EQ(reg.ListDescriptors(), before);
    // One registration per type, no duplicates.
    EXPECT_EQ(reg.Generation(), g + before.size());
    // A lower bound only, so that adding effect types does not break this test; it also rules out
    // an empty list, for which the checks above would prove little.
    EXPECT_GE(before.size(), 5u);
}

TEST(RegisterAllEffects, UnregisteredTypeIdsCreatePassthroughNodes) {
    RegisterAllEffects();
    EffectRegistry& reg = EffectRegistry::Instance();
    // Names no registration will ever list: type ids are exact, case-sensitive snake_case.
    for (const char* type : {"no_such_effect", "Gain", "amp builtin", ""}) {
        EXPECT_FALSE(reg.IsRegistered(type)) << type;
        // Creating an unknown type does not yield null but a passthrough processor, so callers
        // that need to know whether a type exists must ask IsRegistered.
        auto p = reg.Create(type);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->GetTypeId(), "passthrough") << type;
    }
}

TEST(RegisterAllEffects, ParameterTablesMatchTheirTypes) {
    RegisterAllEffects();
    EffectRegistry& reg = EffectRegistry::Instance();

    // This lookup takes the type id and the parameter key together and returns a pointer, which is
    // null when nothing matches.
    const EffectParameterDescriptor* gain = reg.FindParameterDescriptor("gain", "gainDb");
    ASSERT_NE(gain, nullptr);
    EXPECT_EQ(gain->name, "Gain");
    EXPECT_EQ(gain->min, -24.0);
    EXPECT_EQ(gain->max, 24.0);
    EXPECT_EQ(gain->defaultValue, 0.0);
    EXPECT_EQ(gain->unit, "dB");
    EXPECT_EQ(gain->step, 0.0);

    const auto mixer = reg.FindDescriptor("mixer");
    ASSERT_EQ(mixer->parameters.size(), 1u);
    EXPECT_EQ(mixer->parameters[0].key, "masterLevel");
    EXPECT_EQ(mixer->parameters[0].name, "Master");
    EXPECT_EQ(mixer->parameters[0].min, -60.0);
    EXPECT_EQ(mixer->parameters[0].max, 12.0);

    // These two types have a descriptor but no parameters, so an empty list here is a valid state
    // and not a sign of a missing type.
    EXPECT_TRUE(reg.FindDescriptor("splitter")->parameters.empty());
    EXPECT_TRUE(reg.FindDescriptor("input_analyzer")->parameters.empty());

    // The labels field holds a count, not the texts; 0 means that the parameter must have none.
    struct Row {
        const char* key;
        double def, min, max;
        const char* unit;
        double step;
        size_t labels;
        const char* group;
    };
    // Order is part of the check, as rows are compared by index. For the enum rows the label count
    // must cover the whole range: bendRange runs from 0 to 3 and needs 4 labels.
    const Row rows[] = {
        {"mode", 1, 0, 1, "enum", 1, 2, "Notes"},          {"bendRange", 0, 0, 3, "enum", 1, 4, "Notes"},
        {"channel", 1, 1, 16, "", 1, 0, "Notes"},           {"transpose", 0, -24, 24, "st", 1, 0, "Notes"},
        {"threshold", -50, -60, -20, "dB", 0, 0, "Input"},  {"dynamics", 0.7, 0, 1, "amount", 0, 0, "Input"},
        {"lowestNote", 1, 0, 3, "enum", 1, 4, "Input"},     {"thru", 1, 0, 1, "toggle", 1, 0, "Output"},
    };
    const auto midi = reg.FindDescriptor("guitar_to_midi");
    // Stops on a size mismatch, since the loop below indexes the descriptor list by the length of
    // the expected rows.
    ASSERT_EQ(midi->parameters.size(), std::size(rows));
    for (size_t i = 0; i < std::size(rows); ++i) {
        const auto& p = midi->parameters[i];
        // Adds the parameter key to failure messages from this pass; the comparisons themselves do
        // not say which row they belong to.
        SCOPED_TRACE(rows[i].key);
        EXPECT_EQ(p.key, rows[i].key);
        EXPECT_EQ(p.defaultValue, rows[i].def);
        EXPECT_EQ(p.min, rows[i].min);
        EXPECT_EQ(p.max, rows[i].max);
        EXPECT_EQ(p.unit, rows[i].unit);
        EXPECT_EQ(p.step, rows[i].step);
        EXPECT_EQ(p.labels.size(), rows[i].labels);
        EXPECT_EQ(p.group, rows[i].group);
        EXPECT_FALSE(p.advanced);
        EXPECT_EQ(p.taper, 0);
    }
    // Index 6 is lowestNote and index 1 is bendRange. These spot checks tie label positions to
    // values, which the counts above cannot do.
    EXPECT_EQ(midi->parameters[6].labels[3], "F#1 (8-string)");
    EXPECT_EQ(midi->parameters[1].labels[0], "2 semitones");
}

TEST(RegisterAllEffects, CatalogOfTheRegistryListsTypesByUuidInTheirWrittenForm) {
    RegisterAllEffects();
    const nlohmann::json catalog = EffectCatalogToJson(EffectRegistry::Instance().ListDescriptors());
    // Entries come in byte order of their keys; the utility types are among them.
    std::vector<std::string> types;
    // Keeps the keys in the same positions as the catalog entries, so an index found here can be
    // used in the catalog.
    for (const auto& entry : catalog)
        types.push_back(entry.at("type"));
    EXPECT_TRUE(std::is_sorted(types.begin(), types.end()));
    // The explicit return type makes this a reference into the catalog instead of a copy. If the
    // key is missing, the expectation is recorded, the index equals the catalog size, and at()
    // throws.
    const auto entryOf = [&](const std::string& key) -> const nlohmann::json& {
        const auto it = std::find(types.begin(), types.end(), key);
        EXPECT_NE(it, types.end()) << key;
        return catalog.at(static_cast<std::size_t>(it - types.begin()));
    };
    // The results are dropped: the calls only establish that each key is present.
    for (const char* key : {kGainTypeKey, kInputAnalyzerTypeKey, kGuitarToMidiTypeKey, kMixerTypeKey, kSplitterTypeKey})
        entryOf(key);
    // The whole entry is compared, so this also fixes what is left out: gainDb has no step, group,
    // labels, taper or advanced flag in the JSON.
    EXPECT_EQ(entryOf(kGainTypeKey), nlohmann::json::parse(R"({"type":"0bcd895e-5d36-4247-a351-6bed1fcb37a8","name":"Gain",
        "category":"utility","requiresResource":false,"parameters":[{"key":"gainDb","name":"Gain",
        "min":-24.0,"max":24.0,"default":0.0,"unit":"dB"}]})"));
    const auto& midiParams = entryOf(kGuitarToMidiTypeKey).at("parameters");
    EXPECT_EQ(midiParams[0], nlohmann::json::parse(R"({"key":"mode","name":"Mode","min":0.0,"max":1.0,
        "default":1.0,"unit":"enum","group":"Notes","step":1.0,"labels":["Notes","Notes + Bend"]})"));
    EXPECT_FALSE(midiParams[4].contains("step")); // threshold is continuous
    EXPECT_FALSE(midiParams[2].contains("labels"));
    // A type without parameters still has the field, as an empty array, so readers can loop over
    // it without a check.
    EXPECT_EQ(entryOf(kSplitterTypeKey).at("parameters"), nlohmann::json::array());
}

// The work weights the executor's levels and the mixer's instances add up, as the types'
// descriptors carry them; every type not listed weighs the default 2.
TEST(RegisterAllEffects, TypesCarryTheirWorkWeights) {
    RegisterAllEffects();
    struct Row {
        const char* uuid;
        int weight;
    };
    const Row rows[] = {
        {"49ea214c-91e6-41f9-bd27-ad6eec0ae90a", 14}, // neural amp
        {"2eb53b40-6139-4696-8820-387ac56ffa91", 14}, // its older UUID
        {"8a22c0f8-413b-42c1-b9ba-d543cf011d9e", 14}, // model blend amp
        {"c3263344-65e4-4b7e-b102-ea625700e12f", 14}, // neural effect
        {"94fa2577-e904-43b8-968b-9c569c511160", 12}, // impulse-response cabinet
        {"497d3c9d-ed6b-4c71-8e6d-0f9d61564dbc", 12}, // impulse-response reverb
        {"92558944-f0da-4d97-ab75-bed8b63abc31", 6},  // advanced reverb
        {"b3f5445e-0cb9-43a3-ac2f-9216fb8e42dc", 6},  // ambient reverb
        {"7467cbf1-6c7f-4f07-b5dd-a303d25b475c", 6},  // room reverb
        {"0df83b32-23d0-4530-a50e-e0824a5ccf01", 6},  // spring reverb
        {"db5be015-42c7-4bc2-a890-cad6478a6c93", 6},  // multi-machine reverb
        {"673d3e7a-e9ef-4c5d-a4c4-619dff3355ed", 3},  // digital delay
        {"778aaef4-40e3-4efa-8782-6a8bfa1d1661", 3},  // doubler
        {"4b4025ca-64cd-4180-be79-81873b618dba", 3},  // parametric EQ
        {kSplitterTypeKey, 0},
        {kMixerTypeKey, 1},
        {kGainTypeKey, 1},
    };
    // Collects the UUIDs with an expected weight, so the second loop can tell them from types that
    // must have the default.
    std::vector<std::string> listed;
    for (const Row& row : rows) {
        EXPECT_EQ(NodeTypeWorkWeight(row.uuid), row.weight) << row.uuid;
        listed.push_back(row.uuid);
    }
    // The reverse direction: a registered type with a weight other than the default fails here
    // until it is added to the rows above.
    for (const EffectTypeDescriptor& d : EffectRegistry::Instance().ListDescriptors()) {
        if (std::find(listed.begin(), listed.end(), d.uuid) != listed.end()) continue;
        EXPECT_EQ(d.workWeight, EffectTypeDescriptor::kDefaultWorkWeight) << d.uuid << " " << d.name;
    }
    // The pseudo nodes are free; a type string is taken as stored: snake_case ids and other
    // aliases are not resolved (the chamber reverb is not among the reverbs above).
    for (const auto& [type, weight] : std::initializer_list<std::pair<const char*, int>>{
             {"input", 0}, {"output", 0}, {"amp_nam_optimized", 2}, {"cab_ir", 2}, {"reverb_room", 2},
             {"4ef25e86-9763-40bc-aca6-636b542df60b", 2}, {"no_such_type", 2}})
        EXPECT_EQ(NodeTypeWorkWeight(type), weight) << type;
}

// The mixer's instance weight: the executor's weights, and the neural model types under
// their type ids too; at least 1.
TEST(RegisterAllEffects, InstanceWeightsFollowTheDescriptors) {
    RegisterAllEffects();
    struct Case {
        std::vector<std::string> types;
        int weight;
    };
    // Sums by hand: amp_nam 14 plus the cabinet's 12 is 26, but the alias cab_ir counts only 2,
    // giving 16. The three neural ids count 14 each, giving 42, although amp_nam_optimized alone
    // weighs 2 in NodeTypeWorkWeight. Input and output add 0, so a chain of just those is raised
    // to 1; two unknown types give 4. Chamber 2 plus ambient reverb 6 is 8, and doubler 3 plus
    // splitter 0 is 3.
    const Case cases[] = {
        {{"input", "output", "amp_nam", "94fa2577-e904-43b8-968b-9c569c511160"}, 26},
        {{"input", "output", "amp_nam", "cab_ir"}, 16},
        {{"input", "output", "fx_nam", "amp_nam_blend", "amp_nam_optimized"}, 42},
        {{"input", "output"}, 1},
        {{"input", "output", "0bcd895e-5d36-4247-a351-6bed1fcb37a8"}, 1},
        {{"input", "output", "something", "else"}, 4},
        {{"4ef25e86-9763-40bc-aca6-636b542df60b", "b3f5445e-0cb9-43a3-ac2f-9216fb8e42dc"}, 8},
        {{"778aaef4-40e3-4efa-8782-6a8bfa1d1661", "f5f2541b-fcea-4cfd-9e62-eeddf583ef4e"}, 3},
    };
    // The last type is printed on failure to identify the case; back() needs a non-empty list, so
    // each case must name at least one type.
    for (const Case& c : cases) EXPECT_EQ(ComputeInstanceWeight(c.types), c.weight) << c.types.back();
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell
