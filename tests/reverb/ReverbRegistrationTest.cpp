// The reverb family's registry records: type ids and UUIDs, descriptors, parameter
// tables, factory presets, and what the page's catalog receives.

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "effects/RegisterAllEffects.h"
#include "effects/catalogue/EffectCatalogJson.h"
#include "effects/catalogue/EffectRegistry.h"
#include "effects/fx/reverb/AmbientReverbEffect.h"
#include "effects/fx/reverb/ReverbEffect.h"
#include "effects/fx/reverb/SpringReverbEffect.h"
#include "effects/fx/reverb/VerbalEffect.h"
#include "tests/reverb/ReverbTestSupport.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

// What the registry must hold for one reverb type. `parameters` is the number of descriptors, not
// of rows in the class's own table: the room lists 5 although its class also takes advanced ids.
struct RecordCase {
    std::string typeId;
    std::string uuid;
    std::string name;
    std::string description;
    std::size_t parameters;
    std::vector<std::string> presetIds; // in order; the first is the default
};

void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.typeId; }

// Cases are keyed by type id and look everything else up in the shared registry.
class ReverbRecords : public ::testing::TestWithParam<RecordCase> {
protected:
    // This runs before every case, so registration is repeated within one process and has to leave
    // the same records each time.
    void SetUp() override { RegisterAllEffects(); }
};

TEST_P(ReverbRecords, TypeResolvesToItsRecordAndMakesItsOwnClass) {
    const RecordCase& c = GetParam();
    EffectRegistry& registry = EffectRegistry::Instance();
    // The type id is an alias for the UUID. The asserts here and on the descriptor end the case
    // early, because the checks after them dereference the result.
    ASSERT_EQ(registry.ResolveAlias(c.typeId), c.uuid);
    const auto d = registry.FindDescriptor(c.typeId);
    ASSERT_TRUE(d);
    // Comparing the whole vector also rules out a second type id on the same record.
    EXPECT_EQ(d->typeIds, std::vector<std::string>{c.typeId});
    EXPECT_EQ(d->name, c.name);
    EXPECT_EQ(d->description, c.description);
    EXPECT_EQ(d->category, "reverb");
    EXPECT_FALSE(d->requiresResource);
    EXPECT_FALSE(d->receivesTempo);
    EXPECT_TRUE(d->exposedResources.empty());
    EXPECT_EQ(d->parameters.size(), c.parameters);

    // Two instances, independent, each naming its type.
    auto a = registry.Create(c.uuid), b = registry.Create(c.typeId);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // Both instances are alive at this point, so different addresses prove that Create did not
    // hand out one shared object. One was made by UUID and the other by type id, and both ways
    // must give the same type.
    EXPECT_NE(a.get(), b.get());
    EXPECT_EQ(a->GetTypeId(), c.typeId);
    EXPECT_EQ(b->GetTypeId(), c.typeId);
    // A fresh node holds every descriptor's default.
    for (const EffectParameterDescriptor& p : d->parameters) EXPECT_EQ(a->GetParameter(p.key), p.defaultValue) << p.key;
}

// Presets leave the output gain out, so they say nothing about a level the user has set. Every
// other parameter has to be present, which the count and the key check establish together.
TEST_P(ReverbRecords, PresetsHoldEveryParameterButTheOutputGain) {
    const RecordCase& c = GetParam();
    const auto d = EffectRegistry::Instance().FindDescriptor(c.typeId);
    ASSERT_TRUE(d);
    ASSERT_EQ(d->presets.size(), c.presetIds.size());
    // Not every type has an output gain, so the expected preset size depends on this. Verbal has
    // 40 parameters with one, giving 39 per preset; the room has 5 without one, giving 5.
    const bool hasOutputGain = std::any_of(d->parameters.begin(), d->parameters.end(),
                                           [](const EffectParameterDescriptor& p) { return p.key == "outputGain"; });
    for (std::size_t i = 0; i < d->presets.size(); ++i) {
        const FactoryPreset& preset = d->presets[i];
        EXPECT_EQ(preset.id, c.presetIds[i]);
        EXPECT_TRUE(preset.isFactory);
        // Exactly the first preset carries the default flag, so reordering the list changes the
        // default.
        EXPECT_EQ(preset.isDefault, i == 0) << preset.id;
        EXPECT_EQ(preset.parameterOrder.size(), d->parameters.size() - (hasOutputGain ? 1 : 0)) << preset.id;
        // The count alone would still match if the gain were present and some other key missing.
        EXPECT_EQ(preset.parameters.count("outputGain"), 0u) << preset.id;
        // Every value is one the type's setter keeps as it is.
        auto fx = EffectRegistry::Instance().Create(c.uuid);
        // The setter limits and rounds, so a preset value outside its range or between two steps
        // would read back changed. Each preset gets a fresh instance, so nothing carries over from
        // the one before.
        for (const auto& [key, value] : preset.parameters) {
            fx->SetParameter(key, value);
            EXPECT_EQ(fx->GetParameter(key), value) << preset.id << " " << key;
        }
    }
    // The default preset is the type's default sound.
    for (const EffectParameterDescriptor& p : d->parameters) {
        // The gain has no entry in the preset, and `at` throws for a missing key, which would fail
        // the test.
        if (p.key != "outputGain") {
            EXPECT_EQ(d->presets.front().parameters.at(p.key), p.defaultValue) << p.key;
        }
    }
}

// Ids, UUIDs and preset order are written out in full, so a rename or reordering in the catalogue
// fails here. Type ids serve as test name suffixes, which works because they hold only letters and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Types, ReverbRecords,
    ::testing::Values(
        RecordCase{"reverb_room", "7467cbf1-6c7f-4f07-b5dd-a303d25b475c", "Room Reverb", "Room algorithmic reverb", 5,
                   {"studio-room", "small-room", "bright-room", "live-room", "large-room", "warm-room"}},
        RecordCase{"reverb_chamber", "4ef25e86-9763-40bc-aca6-636b542df60b", "Chamber Reverb", "Chamber algorithmic reverb",
                   5, {"echo-chamber", "small-chamber", "bright-chamber", "dark-chamber", "large-chamber"}},
        RecordCase{"reverb_advanced", "92558944-f0da-4d97-ab75-bed8b63abc31", "Advanced Reverb",
                   "Algorithmic reverb with full common and advanced controls", 15,
                   {"wide-room", "concert-hall", "bright-plate", "ducked-lead", "lush-hall", "gritty-spring"}},
        RecordCase{"reverb_spring", "0df83b32-23d0-4530-a50e-e0824a5ccf01", "Spring Reverb",
                   "Dedicated spring tank reverb with splashy drip and nonlinear drive", 4,
                   {"amp-spring", "surf-spring", "short-spring", "dark-spring", "bright-spring", "long-spring"}},
        RecordCase{"reverb_ambient", "b3f5445e-0cb9-43a3-ac2f-9216fb8e42dc", "Ambient Reverb",
                   "Long, diffuse reverb with slow modulation and wide stereo bloom", 13,
                   {"wide-bloom", "tight-ambience", "lead-halo", "dark-swell", "cloud", "infinite-wash", "shimmer",
                    "fifth-halo", "deep-shimmer"}},
        RecordCase{"reverb_verbal", "db5be015-42c7-4bc2-a890-cad6478a6c93", "Verbal",
                   "Twelve reverb machines in one: rooms, halls, plates, springs, swells, blooms, clouds, a choir, "
                   "shimmer, tape echo, nonlinear shapes and small-room reflections, with Hold and Freeze.",
                   40,
                   {"concert-hall", "studio-room", "club-room", "arena", "studio-plate", "small-plate", "surf-spring",
                    "combo-spring", "violin-swell", "slow-bloom", "cloud-nine", "choir", "octave-shimmer",
                    "fifth-shimmer", "tape-echo-wash", "reverse-reverb", "gated-drums", "small-room-reflections"}}),
    [](const auto& info) { return info.param.typeId; });

// Looks a preset up by id and returns a reference into a descriptor kept in the static vector, so
// it outlives the call. The callers finish with each reference before calling again, since a later
// push_back may relocate the stored descriptors. The type must be a registered one.
const FactoryPreset& PresetOf(const std::string& type, const std::string& id) {
    static std::vector<EffectTypeDescriptor> keep;
    RegisterAllEffects();
    keep.push_back(*EffectRegistry::Instance().FindDescriptor(type));
    for (const FactoryPreset& p : keep.back().presets)
        if (p.id == id) return p;
    // ADD_FAILURE records the miss without leaving the function, so the first preset is returned
    // to give the caller something valid to read.
    ADD_FAILURE() << "no preset " << id;
    return keep.back().presets.front();
}

TEST(ReverbPresets, TablesCarryTheirListedValues) {
    const FactoryPreset& studio = PresetOf("reverb_room", "studio-room");
    // Comparing the whole map means that an extra or a missing key fails too, not just a wrong
    // value.
    EXPECT_EQ(studio.parameters, (std::map<std::string, double>{
                                     {"decay", 0.46}, {"size", 0.42}, {"damping", 0.56}, {"preDelay", 8}, {"mix", 0.22}}));
    const FactoryPreset& plate = PresetOf("reverb_advanced", "bright-plate");
    EXPECT_EQ(plate.parameters.at("character"), 0.0); // not overridden
    EXPECT_EQ(plate.parameters.at("width"), 1.0);
    EXPECT_EQ(plate.parameters.at("diffusion"), 1.0);
    EXPECT_EQ(PresetOf("reverb_advanced", "gritty-spring").parameters.at("drive"), 0.45);
    EXPECT_EQ(PresetOf("reverb_spring", "long-spring").parameters.at("decay"), 0.9);
    EXPECT_EQ(PresetOf("reverb_ambient", "deep-shimmer").parameters.at("shimmerPitch"), 3.0);
    EXPECT_EQ(PresetOf("reverb_ambient", "infinite-wash").parameters.at("mix"), 0.28);

    // Lookup goes by id, which can differ from the shown name: "gated-drums" is displayed as
    // "Gated".
    const FactoryPreset& gated = PresetOf("reverb_verbal", "gated-drums");
    EXPECT_EQ(gated.name, "Gated");
    EXPECT_EQ(gated.parameters.at("shape"), 3.0);
    const FactoryPreset& octave = PresetOf("reverb_verbal", "octave-shimmer");
    EXPECT_EQ(octave.parameters.at("shift2"), 28.0); // "+2 Oct"
    const FactoryPreset& fifth = PresetOf("reverb_verbal", "fifth-shimmer");
    EXPECT_EQ(fifth.parameters.at("shift1"), 20.0); // "+P5"
    EXPECT_EQ(fifth.parameters.at("shift2"), 0.0);  // second pair off
    const FactoryPreset& hall = PresetOf("reverb_verbal", "concert-hall");
    EXPECT_EQ(hall.parameters.at("machine"), 1.0);
    EXPECT_EQ(hall.parameters.at("hallSize"), 0.0);
    EXPECT_EQ(PresetOf("reverb_verbal", "small-plate").parameters.at("preDelay"), 1.0);
}

TEST(ReverbDescriptors, AdvancedAndMultiMachineTablesCarryTheirShapes) {
    RegisterAllEffects();
    EffectRegistry& registry = EffectRegistry::Instance();
    const auto advanced = registry.FindDescriptor("reverb_advanced");
    ASSERT_TRUE(advanced);
    const EffectParameterDescriptor& character = advanced->parameters.front();
    EXPECT_EQ(character.key, "character");
    EXPECT_EQ(character.step, 1.0);
    // Labels are indexed by value, so these three cover character 0 to 2, the range the setter
    // limits it to.
    EXPECT_EQ(character.labels, (std::vector<std::string>{"Room", "Chamber", "Spring"}));
    for (const EffectParameterDescriptor& p : advanced->parameters) {
        // The flag and the group must agree in both directions: a parameter in the Advanced group
        // without the flag fails, and so does a flagged one outside it.
        const bool advancedGroup = p.group == "Advanced";
        EXPECT_EQ(p.advanced, advancedGroup) << p.key;
        // The conditional binds looser than the two comparisons, so both cut filters expect taper
        // 1 and all other parameters 0.
        EXPECT_EQ(p.taper, p.key == "lowCut" || p.key == "highCut" ? 1 : 0) << p.key;
    }

    const auto verbal = registry.FindDescriptor("reverb_verbal");
    ASSERT_TRUE(verbal);
    // The explicit return type keeps this a reference; a deduced one would copy the descriptor on
    // each call. An unknown key is recorded as a failure and gives the first parameter, so the
    // checks can go on.
    const auto find = [&](const std::string& key) -> const EffectParameterDescriptor& {
        for (const EffectParameterDescriptor& p : verbal->parameters)
            if (p.key == key) return p;
        ADD_FAILURE() << key;
        return verbal->parameters.front();
    };
    // Tells whether a control is visible for a machine. An empty condition key means it is visible
    // for all of them; otherwise the machine's number must be among the listed values, and the
    // condition may depend on nothing but "machine".
    const auto shown = [&](const std::string& key, int machine) {
        const EffectParameterDescriptor& p = find(key);
        if (p.visibleWhenKey.empty()) return true;
        EXPECT_EQ(p.visibleWhenKey, "machine");
        return std::find(p.visibleWhenValues.begin(), p.visibleWhenValues.end(), machine) != p.visibleWhenValues.end();
    };
    // These pairs sit on the edges of the visible sets: decay is shown up to machine 10 and hidden
    // at 11, while preDelay is hidden at 9 and 10 and back at 11.
    EXPECT_FALSE(shown("decay", 11));
    EXPECT_TRUE(shown("decay", 10));
    EXPECT_FALSE(shown("preDelay", 9));
    EXPECT_FALSE(shown("preDelay", 10));
    EXPECT_TRUE(shown("preDelay", 11));
    EXPECT_FALSE(shown("lowEnd", 7));
    // The condition key is checked directly, because asking `shown` would prove visibility for a
    // single machine only.
    for (const char* always : {"tone", "mod", "mix", "hold", "holdMode", "outputGain", "machine"})
        EXPECT_TRUE(find(always).visibleWhenKey.empty()) << always;
    EXPECT_TRUE(shown("shift1", 8));
    EXPECT_FALSE(shown("shift1", 7));
    for (const char* logTaper : {"decay", "preDelay", "riseTime", "echoTime", "shapeTime"})
        EXPECT_EQ(find(logTaper).taper, 1) << logTaper;
    int advancedCount = 0;
    for (const EffectParameterDescriptor& p : verbal->parameters) {
        advancedCount += p.advanced ? 1 : 0;
        // Enums and toggles move in whole steps; step 0 marks a continuous control.
        EXPECT_EQ(p.step, p.unit == "enum" || p.unit == "toggle" ? 1.0 : 0.0) << p.key;
    }
    // Together with the next check this pins the output gain as the sole advanced control: the
    // count allows one, and that one is named.
    EXPECT_EQ(advancedCount, 1);
    EXPECT_TRUE(find("outputGain").advanced);
    // Values index these labels, so 28 entries cover 0 to 27, and the shift1 default of 25 reads
    // "+Oct". The shift2 list has 29 entries, with 0 as "Off", so its highest value is 28, the one
    // the octave-shimmer preset uses.
    EXPECT_EQ(find("shift1").labels.size(), 28u);
    EXPECT_EQ(find("shift1").labels[25], "+Oct");
    EXPECT_EQ(find("shift2").labels.size(), 29u);
    EXPECT_EQ(find("shift2").labels[0], "Off");
    EXPECT_EQ(find("shift2").labels[28], "+2 Oct");
}

// Works on the JSON built from the descriptor, so it checks what is written out and not just what
// is registered.
TEST(ReverbDescriptors, CatalogGivesTheMachinePickerWithADetailPerMachine) {
    RegisterAllEffects();
    const auto verbal = EffectRegistry::Instance().FindDescriptor("reverb_verbal");
    ASSERT_TRUE(verbal);
    const nlohmann::json entry = EffectTypeToCatalogJson(*verbal);
    const nlohmann::json& parameters = entry.at("parameters");
    // Asserted because the checks below index into the array.
    ASSERT_EQ(parameters.size(), 40u);
    const nlohmann::json& machine = parameters.at(0);
    EXPECT_EQ(machine.at("key"), "machine");
    EXPECT_EQ(machine.at("control"), "picker");
    ASSERT_EQ(machine.at("labelInfo").size(), 12u);
    // Comparing the whole object shows that this entry holds a detail and no other key.
    EXPECT_EQ(machine.at("labelInfo")[0], nlohmann::json({{"detail", "Studio to club ambience"}}));
    EXPECT_EQ(machine.at("labelInfo")[11].at("detail"), "Early reflections of a small room");
    // Starts after the machine parameter, as the picker and its details belong to that one alone.
    // Other parameters must lack both keys entirely, not carry them empty.
    for (std::size_t i = 1; i < parameters.size(); ++i) {
        EXPECT_FALSE(parameters[i].contains("control")) << parameters[i].at("key");
        EXPECT_FALSE(parameters[i].contains("labelInfo")) << parameters[i].at("key");
    }
    // Machine 11 is missing from the list, so this parameter is hidden for the small-room
    // reflections. Array comparison in JSON also checks the order.
    EXPECT_EQ(parameters.at(1).at("visibleWhen").at("values"), nlohmann::json({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

// Variant 2 of ReverbEffect gives the type id "reverb_spring" as well, so comparing ids could not
// tell which class was made. The casts look at the actual class instead.
TEST(ReverbRegistration, SpringTypeMakesTheSpringTankNeverTheAlgorithmicClass) {
    RegisterAllEffects();
    auto fx = EffectRegistry::Instance().Create("reverb_spring");
    ASSERT_NE(fx, nullptr);
    EXPECT_NE(dynamic_cast<SpringReverbEffect*>(fx.get()), nullptr);
    EXPECT_EQ(dynamic_cast<ReverbEffect*>(fx.get()), nullptr);
    auto room = EffectRegistry::Instance().Create("reverb_room");
    auto* algorithmic = dynamic_cast<ReverbEffect*>(room.get());
    ASSERT_NE(algorithmic, nullptr);
    // Room and advanced share one class, so the cast alone is not enough and the variant has to be
    // checked too.
    EXPECT_EQ(algorithmic->Variant(), ReverbEffect::kRoom);
    auto advanced = EffectRegistry::Instance().Create("reverb_advanced");
    ASSERT_NE(dynamic_cast<ReverbEffect*>(advanced.get()), nullptr);
    EXPECT_EQ(dynamic_cast<ReverbEffect*>(advanced.get())->Variant(), ReverbEffect::kAdvanced);
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
