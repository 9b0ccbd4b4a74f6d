/*
 * Checks the JSON that effect descriptors are turned into, from a single parameter through a whole
 * effect type to the sorted catalogue. Most tests fill a descriptor, convert it and compare the
 * result with a parsed literal. Comparing whole objects matters: a key that should have been left
 * out fails the test just as a missing or wrong one does. Optional members appear only when they
 * are set, and some fields, such as aliases and descriptions, are never written.
 */
#include "effects/catalogue/EffectCatalogJson.h"

#include <ostream>
#include <string>

#include <gtest/gtest.h>

namespace tonewell {
namespace {
namespace TONEWELL_UNITY_ID {

using nlohmann::json;

// Fills just the fields whose keys are always written and leaves the others at their defaults.
// Each test then sets what it is about, and any further key in the output comes from that.
EffectParameterDescriptor Param(const char* key) {
    EffectParameterDescriptor p;
    p.key = key;
    p.name = "Name";
    p.min = -1;
    p.max = 2;
    p.defaultValue = 0.5;
    p.unit = "dB";
    return p;
}

TEST(EffectCatalogJson, PlainParameterWritesOnlyTheAlwaysPresentKeys) {
    const json expected = json::parse(R"({"key":"k","name":"Name","min":-1.0,"max":2.0,"default":0.5,"unit":"dB"})");
    EXPECT_EQ(ParameterToCatalogJson(Param("k")), expected);
}

struct TaperCase {
    int taper;
    const char* written; // nullptr: no "taper" key
};

// Lets GoogleTest name the failing case in its messages instead of dumping the struct's bytes.
std::ostream& operator<<(std::ostream& os, const TaperCase& c) { return os << "taper " << c.taper; }

class CatalogTaper : public ::testing::TestWithParam<TaperCase> {};

// Taper 0 writes no key, 1 writes "log" and the other values tried write "linear". The -1 case
// shows that this holds for a value outside 0 to 2 as well.
TEST_P(CatalogTaper, TaperWrittenAsLogOrLinearOnlyWhenNonZero) {
    EffectParameterDescriptor p = Param("k");
    p.taper = GetParam().taper;
    const json j = ParameterToCatalogJson(p);
    if (GetParam().written == nullptr)
        EXPECT_FALSE(j.contains("taper"));
    else
        EXPECT_EQ(j.at("taper"), GetParam().written);
}

INSTANTIATE_TEST_SUITE_P(Tapers, CatalogTaper,
                         ::testing::Values(TaperCase{0, nullptr}, TaperCase{1, "log"}, TaperCase{2, "linear"},
                                           TaperCase{-1, "linear"}));

TEST(EffectCatalogJson, OptionalParameterMembersAppearWhenSet) {
    EffectParameterDescriptor p = Param("mode");
    p.group = "Pedal";
    p.advanced = true;
    p.step = 1;
    p.labels = {"A", "B"};
    // The four strings are group, subgroup, icon and detail, in that order. Empty ones are
    // dropped, so the first entry keeps only group and icon and the second only subgroup and
    // detail.
    p.labelInfo = {{"g", "", "icon", ""}, {"", "sub", "", "detail"}};
    p.control = "picker";
    // The key and its values are two fields here but are written as one nested "visibleWhen"
    // object.
    p.visibleWhenKey = "other";
    p.visibleWhenValues = {0, 3};
    p.aliases = {"old"}; // never written
    const json expected = json::parse(R"({
        "key":"mode","name":"Name","min":-1.0,"max":2.0,"default":0.5,"unit":"dB",
        "group":"Pedal","advanced":true,"step":1.0,"labels":["A","B"],
        "labelInfo":[{"group":"g","icon":"icon"},{"subgroup":"sub","detail":"detail"}],
        "control":"picker","visibleWhen":{"key":"other","values":[0,3]}})");
    EXPECT_EQ(ParameterToCatalogJson(p), expected);
}

TEST(EffectCatalogJson, LabelInfoOfWrongLengthIsLeftOut) {
    EffectParameterDescriptor p = Param("mode");
    p.labels = {"A", "B"};
    // One entry for two labels cannot be matched up by position, so the whole list is dropped
    // rather than written in part.
    p.labelInfo = {{"g", "", "", ""}};
    EXPECT_FALSE(ParameterToCatalogJson(p).contains("labelInfo"));
}

TEST(EffectCatalogJson, EntryWritesTypeFromUuidAndSkipsDescriptionAndTypeIds) {
    EffectTypeDescriptor d;
    d.uuid = "0bcd895e-5d36-4247-a351-6bed1fcb37a8";
    d.name = "Gain";
    d.category = "utility";
    d.description = "Simple gain stage";
    d.typeIds = {"gain"};
    d.parameters = {Param("gainDb")};
    // requiresResource is written even when false, unlike the optional members. The full
    // comparison also shows that neither the description nor the type ids reach the output.
    const json j = EffectTypeToCatalogJson(d);
    const json expected = json::parse(R"({"type":"0bcd895e-5d36-4247-a351-6bed1fcb37a8","name":"Gain",
        "category":"utility","requiresResource":false,
        "parameters":[{"key":"gainDb","name":"Name","min":-1.0,"max":2.0,"default":0.5,"unit":"dB"}]})");
    EXPECT_EQ(j, expected);
}

TEST(EffectCatalogJson, ResourcesPresetsAndExposedSlotsWrittenWhenPresent) {
    EffectTypeDescriptor d;
    d.uuid = "u";
    d.requiresResource = true;
    d.resourceType = "ir";
    d.resourceFilterHint = {"amp"};
    FactoryPreset factory;
    factory.id = "a";
    factory.name = "A";
    factory.isDefault = true; // not written
    factory.parameters = {{"mix", 0.5}};
    factory.parameterOrder = {"mix"};
    // Differs from the first preset only in isFactory, which decides whether "source" reads
    // "factory" or "custom".
    FactoryPreset custom = factory;
    custom.isFactory = false;
    d.presets = {factory, custom};
    // The empty parameter id and the nullopt value must leave both keys out; the full comparison
    // of entry 0 below checks this.
    ExposedResource plain{"irA", "IR A", "n1", "ir", 0, true, "", std::nullopt};
    ExposedResource withParam{"irB", "IR B", "n1", "ir", 1, false, "blend", 0.25};
    d.exposedResources = {plain, withParam};
    const json j = EffectTypeToCatalogJson(d);
    EXPECT_EQ(j.at("resourceType"), "ir");
    EXPECT_EQ(j.at("resourceFilterHint"), json::array({"amp"}));
    EXPECT_EQ(j.at("presets").at(0), json::parse(R"({"id":"a","name":"A","source":"factory",
        "parameters":{"mix":0.5},"parameterOrder":["mix"]})"));
    EXPECT_EQ(j.at("presets").at(1).at("source"), "custom");
    EXPECT_EQ(j.at("exposedResources").at(0), json::parse(R"({"resourceId":"irA","displayName":"IR A",
        "nodeId":"n1","resourceType":"ir","resourceIndex":0,"allowBrowseFile":true})"));
    EXPECT_EQ(j.at("exposedResources").at(1).at("parameterId"), "blend");
    EXPECT_EQ(j.at("exposedResources").at(1).at("parameterValue"), 0.25);
}

TEST(EffectCatalogJson, CatalogListsEntriesInAscendingUuidOrder) {
    // Given out of order as c, a, b, so the expected a, b, c can only come from sorting.
    std::vector<EffectTypeDescriptor> list(3);
    list[0].uuid = "c";
    list[1].uuid = "a";
    list[2].uuid = "b";
    const json j = EffectCatalogToJson(list);
    // Must stop the test on a mismatch, since indexing a const JSON array past its end is
    // undefined.
    ASSERT_EQ(j.size(), 3u);
    EXPECT_EQ(j[0].at("type"), "a");
    EXPECT_EQ(j[1].at("type"), "b");
    EXPECT_EQ(j[2].at("type"), "c");
    EXPECT_FALSE(j[0].contains("presets"));
    EXPECT_FALSE(j[0].contains("exposedResources"));
    EXPECT_FALSE(j[0].contains("resourceType"));
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell
