/*
 * Pins down the JSON form of a composite definition from both sides: what the writer emits or
 * leaves out, and what the reader fills in, skips or rejects. One fully populated definition goes
 * through text and back, small hand-written documents probe the reader, and a table of wrongly
 * typed members must each raise the JSON library's type error. Reading is kept apart from
 * validity, so an incomplete definition can be read and still be invalid.
 */
#include "engine/composite/CompositeEffectDefinition.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/composite/CompositeTestSupport.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

using json = nlohmann::json;

// Uses values that differ from the reader's defaults, such as version 3 instead of 1 and
// allowBrowseFile false instead of true, so a member lost on either side breaks the equality.
CompositeEffectDefinition FullDefinition() {
    CompositeEffectDefinition d = MakeDefinition("lead-rig", ChainOf("amp", "gain", {{"gainDb", 3.5}}));
    d.description = "Lead sound";
    d.author = "Ana";
    d.tags = {"lead", "hot"};
    d.version = 3;
    // Filled by position: id, shown name, inner node, key on that node, minimum, maximum, default,
    // unit, curve.
    d.exposedParams = {{"drive", "Drive", "amp", "gainDb", -12.0, 12.0, 0.0, "dB", "log"},
                       {"mix", "Mix", "amp", "mix", 0.0, 1.0, 0.5, "", "linear"}};
    CompositeExposedResource r;
    r.resourceId = "model";
    r.displayName = "Model";
    r.nodeId = "amp";
    r.resourceType = "nam";
    r.resourceIndex = 1;
    r.allowBrowseFile = false;
    r.parameterId = "level";
    r.parameterValue = 0.5;
    d.exposedResources = {r};
    // Compact and with sorted keys, the form nlohmann's dump() gives, so the text can come back
    // unchanged after being parsed and dumped again.
    d.layout = R"({"knobs":[1,2],"theme":"dark"})";
    d.createdAt = "2026-01-02T03:04:05Z";
    d.modifiedAt = "2026-02-03T04:05:06Z";
    return d;
}

TEST(CompositeDefinitionJson, FullDefinitionSurvivesWriteAndRead) {
    const CompositeEffectDefinition d = FullDefinition();
    const json j = CompositeEffectDefinitionToJson(d);
    // Goes through indented text and not straight from j, so number formatting and parsing are
    // covered as well.
    EXPECT_EQ(CompositeEffectDefinitionFromJson(json::parse(j.dump(2))), d);
    // The layout is embedded as JSON, not as a quoted string; key order does not matter when
    // objects are compared.
    EXPECT_EQ(j.at("layout"), json::parse(R"({"theme":"dark","knobs":[1,2]})"));
    EXPECT_EQ(j.at("exposedResources")[0].at("parameterValue").get<double>(), 0.5);
    EXPECT_TRUE(j.at("version").is_number_integer());
}

TEST(CompositeDefinitionJson, WriterLeavesOutEmptyAndDefaultMembers) {
    CompositeEffectDefinition d = MakeDefinition("plain", ChainOf("g", "gain"));
    d.exposedParams = {{"p", "P", "g", "gainDb", 0.0, 1.0, 0.0, "", "linear"}};
    // Text that does not parse must make the writer drop the layout, not throw or write it as a
    // string.
    d.layout = "{not json";
    const json j = CompositeEffectDefinitionToJson(d);
    for (const char* absent : {"description", "author", "tags", "exposedResources", "layout", "createdAt",
                               "modifiedAt"}) {
        EXPECT_FALSE(j.contains(absent)) << absent;
    }
    for (const char* present : {"id", "name", "category", "version", "innerGraph", "exposedParams"}) {
        EXPECT_TRUE(j.contains(present)) << present;
    }
    const json& p = j.at("exposedParams")[0];
    EXPECT_FALSE(p.contains("curve")); // "linear" is never written
    EXPECT_FALSE(p.contains("unit"));
    EXPECT_EQ(p.at("maxValue"), 1.0);

    // Unlike tags or exposedResources, an empty parameter list is still written, as [].
    d.exposedParams.clear();
    EXPECT_EQ(CompositeEffectDefinitionToJson(d).at("exposedParams"), json::array());
    d.exposedParams = {{"p", "P", "g", "gainDb", 0.0, 1.0, 0.0, "", "log"}};
    EXPECT_EQ(CompositeEffectDefinitionToJson(d).at("exposedParams")[0].at("curve"), "log");
}

TEST(CompositeDefinitionJson, ReaderAppliesDefaultsAndTolerantMembers) {
    const json j = json::parse(R"({
        "id": "x", "name": "X", "version": 2.9,
        "tags": ["a", 5, "b"],
        "innerGraph": {"nodes": [{"id": "g", "type": "gain"}], "edges": []},
        "exposedParams": [{"paramId": "p"}, 7],
        "exposedResources": [{"resourceId": "r", "parameterValue": "0.5"}, {"parameterValue": 2}],
        "layout": null
    })");
    const CompositeEffectDefinition d = CompositeEffectDefinitionFromJson(j);
    // The fraction is cut, not rounded: 2.9 becomes 2.
    EXPECT_EQ(d.version, 2);
    EXPECT_EQ(d.tags, (std::vector<std::string>{"a", "b"}));
    ASSERT_EQ(d.innerGraph.nodes.size(), 1u);
    // The stray 7 is skipped, as is the 5 among the tags.
    ASSERT_EQ(d.exposedParams.size(), 1u);
    EXPECT_EQ(d.exposedParams[0].minValue, 0.0);
    EXPECT_EQ(d.exposedParams[0].maxValue, 1.0);
    EXPECT_EQ(d.exposedParams[0].curve, "linear");
    // An entry without a resourceId still counts, so both stay.
    ASSERT_EQ(d.exposedResources.size(), 2u);
    // Text is not converted: "0.5" leaves the value unset, while the integer 2 below reads as 2.0.
    EXPECT_FALSE(d.exposedResources[0].parameterValue.has_value());
    EXPECT_TRUE(d.exposedResources[0].allowBrowseFile);
    EXPECT_EQ(d.exposedResources[1].parameterValue, 2.0);
    // An explicit null is kept as the text "null" and is written back as null, not left out.
    EXPECT_EQ(d.layout, "null");
    EXPECT_TRUE(CompositeEffectDefinitionToJson(d).at("layout").is_null());

    const CompositeEffectDefinition bare = CompositeEffectDefinitionFromJson(json::parse(R"({"id": "y"})"));
    EXPECT_EQ(bare.version, 1);
    EXPECT_FALSE(bare.IsValid());
    EXPECT_EQ(CompositeEffectDefinitionToJson(bare).at("version"), 1);
}

// Both number kinds are covered: 1e12 parses as floating point, -99999999999 as an integer.
// Neither fits an int, so each must stop at the nearer end of its range.
TEST(CompositeDefinitionJson, OutOfRangeVersionIsHeldAtTheLimit) {
    EXPECT_EQ(CompositeEffectDefinitionFromJson(json::parse(R"({"version": 1e12})")).version, 2147483647);
    EXPECT_EQ(CompositeEffectDefinitionFromJson(json::parse(R"({"version": -99999999999})")).version,
              -2147483647 - 1);
}

struct WrongType {
    const char* name;
    const char* text;
};

// Some wrong types are skipped, as above; the ones listed here must stop the read. Each text is
// valid JSON, so the error comes from the reader and not from the parser.
class CompositeDefinitionWrongType : public ::testing::TestWithParam<WrongType> {};

TEST_P(CompositeDefinitionWrongType, ThrowsTheJsonTypeError) {
    EXPECT_THROW(CompositeEffectDefinitionFromJson(json::parse(GetParam().text)), json::type_error);
}

// The name of each case becomes part of the test name, so it has to be unique and made of letters
// and digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, CompositeDefinitionWrongType,
    ::testing::Values(WrongType{"NameIsANumber", R"({"id": "a", "name": 5})"},
                      WrongType{"VersionIsText", R"({"version": "2"})"},
                      WrongType{"NotAnObject", R"([1, 2])"},
                      WrongType{"ParamMinIsBoolean", R"({"exposedParams": [{"minValue": true}]})"},
                      WrongType{"ParamCurveIsNumber", R"({"exposedParams": [{"curve": 1}]})"},
                      WrongType{"BrowseFlagIsNumber", R"({"exposedResources": [{"allowBrowseFile": 1}]})"},
                      WrongType{"IndexIsText", R"({"exposedResources": [{"resourceIndex": "0"}]})"},
                      WrongType{"InnerNodeIdIsNumber", R"({"innerGraph": {"nodes": [{"id": 3}]}})"}),
    [](const ::testing::TestParamInfo<WrongType>& info) { return std::string(info.param.name); });

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
