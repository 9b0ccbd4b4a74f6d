// Remote resource records: the two archive lists gathered into one, and which library
// record already holds the resource a record names.

#include <map>
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "controller/resources/RemoteResourceRecords.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

using nlohmann::json;

// ---------------------------------------------------------------------------------------
// Gathering the lists

struct CollectCase {
    // Becomes the last part of the test's name, so within one instantiation it has to be unique
    // and made only of letters, digits and underscores.
    const char* name;
    json document;
    // Compared as a whole JSON value: the order of keys in an object doesn't matter, but the order
    // of the array's elements does, and an extra key fails the case.
    json expected;
};

// Without this, GoogleTest would print a failing case's parameter as raw bytes. It has to stay in
// the struct's own namespace to be found by argument-dependent lookup.
void PrintTo(const CollectCase& k, std::ostream* out) { *out << k.name; }

class RemoteRecordCollection : public ::testing::TestWithParam<CollectCase> {};

TEST_P(RemoteRecordCollection, GathersBothListsIntoOneForm) {
    EXPECT_EQ(CollectArchiveRemoteResources(GetParam().document), GetParam().expected);
}

// What a legacy element with toneId 77 and modelId 501 turns into: the model id serves as the
// provider key and is also kept, with the tone id, under providerData. There is no creatorName
// because the element it is compared with has none.
const json kLegacyPlexi = {{"id", "p"},           {"type", "nam"}, {"name", "Plexi"}, {"provider", "tone3000"},
                           {"providerKey", "501"}, {"providerData", {{"toneId", "77"}, {"modelId", "501"}}}};

// In these literals a brace list becomes an object when all its elements are pairs starting with a
// string, and an array otherwise. Current records come before legacy ones in the result, so "a"
// precedes "b" in FirstOfAnIdWinsInEachList. A current record claims its id only when it has a
// non-empty provider: with "p" in both lists, provider "other" shuts out the legacy element, while
// a missing or empty provider lets the legacy one through. Bad input gives an empty array, not
// null, which would compare unequal.
INSTANTIATE_TEST_SUITE_P(
    Documents, RemoteRecordCollection,
    ::testing::Values(
        CollectCase{"LegacyElementConverted",
                    {{"tone3000Resources",
                      {{{"id", "p"}, {"type", "nam"}, {"name", "Plexi"}, {"toneId", "77"}, {"modelId", "501"}, {"creatorName", "Ann"}}}}},
                    {{{"id", "p"},
                      {"type", "nam"},
                      {"name", "Plexi"},
                      {"provider", "tone3000"},
                      {"providerKey", "501"},
                      {"providerData", {{"toneId", "77"}, {"modelId", "501"}}},
                      {"creatorName", "Ann"}}}},
        CollectCase{"LegacyDefaultsAndNoEmptyCreator",
                    {{"tone3000Resources", {{{"id", "q"}, {"creatorName", ""}}}}},
                    {{{"id", "q"},
                      {"type", "nam"},
                      {"name", ""},
                      {"provider", "tone3000"},
                      {"providerKey", ""},
                      {"providerData", {{"toneId", ""}, {"modelId", ""}}}}}},
        CollectCase{"LegacyIrKeepsItsType",
                    {{"tone3000Resources", {{{"id", "c"}, {"type", "ir"}, {"toneId", "9"}}}}},
                    {{{"id", "c"},
                      {"type", "ir"},
                      {"name", ""},
                      {"provider", "tone3000"},
                      {"providerKey", ""},
                      {"providerData", {{"toneId", "9"}, {"modelId", ""}}}}}},
        CollectCase{"CurrentCopiedWholeAndWinsOverLegacy",
                    {{"tone3000Resources", {{{"id", "p"}, {"toneId", "1"}}}},
                     {"remoteResources", {{{"id", "p"}, {"provider", "other"}, {"extra", {1, 2}}}}}},
                    {{{"id", "p"}, {"provider", "other"}, {"extra", {1, 2}}}}},
        CollectCase{"CurrentWithoutProviderLeavesItsIdToLegacy",
                    {{"remoteResources", {{{"id", "p"}, {"name", "Lost"}}, {{"id", "p"}, {"provider", ""}}}},
                     {"tone3000Resources",
                      {{{"id", "p"}, {"type", "nam"}, {"name", "Plexi"}, {"toneId", "77"}, {"modelId", "501"}}}}},
                    {kLegacyPlexi}},
        CollectCase{"FirstOfAnIdWinsInEachList",
                    {{"remoteResources", {{{"id", "a"}, {"provider", "x"}}, {{"id", "a"}, {"provider", "y"}}}},
                     {"tone3000Resources", {{{"id", "b"}, {"name", "first"}}, {{"id", "b"}, {"name", "second"}}}}},
                    {{{"id", "a"}, {"provider", "x"}},
                     {{"id", "b"},
                      {"type", "nam"},
                      {"name", "first"},
                      {"provider", "tone3000"},
                      {"providerKey", ""},
                      {"providerData", {{"toneId", ""}, {"modelId", ""}}}}}},
        CollectCase{"MalformedElementsSkipped",
                    {{"remoteResources", {7, "x", {{"id", 3}, {"provider", "x"}}, {{"provider", "x"}}}},
                     {"tone3000Resources", {json::array(), {{"id", ""}}, {{"name", "no id"}}}}},
                    json::array()},
        CollectCase{"ListsThatAreNotArraysGiveNothing",
                    {{"remoteResources", {{"id", "a"}, {"provider", "x"}}}, {"tone3000Resources", "p"}},
                    json::array()},
        CollectCase{"DocumentNotAnObject", json::array({{{"remoteResources", json::array()}}}), json::array()}),
    [](const auto& info) { return std::string(info.param.name); });

// A plain test can share the fixture's name because the parameterized ones are registered under
// "Documents/RemoteRecordCollection", a different suite.
TEST(RemoteRecordCollection, ALegacyTypeThatIsNotTextThrows) {
    // The id is valid, so the element isn't skipped as one with a numeric id would be. The wrong
    // type then surfaces as an exception that the caller has to expect, instead of a record
    // quietly lost.
    EXPECT_THROW(CollectArchiveRemoteResources({{"tone3000Resources", {{{"id", "p"}, {"type", 1}}}}}), json::type_error);
}

// ---------------------------------------------------------------------------------------
// Finding the library record

ResourceRecord Record(const std::string& type, const std::string& id, const std::map<std::string, std::string>& metadata,
                      const std::string& hash = {}) {
    // The id doubles as the name, and no file path is set: the cases depend on type, id, metadata
    // and hash alone.
    ResourceRecord r;
    r.type = type;
    r.id = id;
    r.name = id;
    r.hash = hash;
    r.metadata = metadata;
    return r;
}

struct MatchCase {
    const char* name;
    // A record without a type is looked up as a model ("nam"), which is why {"id": "room"} finds
    // nothing although an impulse response has that id.
    json record;
    const char* expected; // "" = no library record
};

void PrintTo(const MatchCase& k, std::ostream* out) { *out << k.name; }

class RemoteRecordMatching : public ::testing::TestWithParam<MatchCase> {
protected:
    // The records overlap on purpose, so that a rule applied too loosely returns a wrong id
    // instead of passing unnoticed. Changing one can take the point out of several cases.
    void SetUp() override {
        library.Insert(Record("nam", "keyed", {{"provider", "tone3000"}, {"providerKey", "K1"}}));
        // Has no providerKey, so only its id or its tone and model ids can find it.
        library.Insert(Record("nam", "toned", {{"provider", "tone3000"}, {"toneId", "77"}, {"modelId", "501"}}));
        // Without a modelId, it is the answer for tone 88 with an empty model id: empty and absent
        // count as equal there.
        library.Insert(Record("nam", "tone-only", {{"provider", "tone3000"}, {"toneId", "88"}}));
        // Carries the same tone and model ids as "toned" but under another provider. A request
        // from "other" for 77 and 501 must still find nothing, while its key K2 does find it.
        library.Insert(Record("nam", "elsewhere", {{"provider", "other"}, {"providerKey", "K2"}, {"toneId", "77"}, {"modelId", "501"}}));
        library.Insert(Record("nam", "hashed", {}, "h1"));
        // Inserted ahead of "a-twin" with the same key, so the expected "a-twin" shows that the
        // order of ids decides, not the order of insertion.
        library.Insert(Record("nam", "z-twin", {{"provider", "tone3000"}, {"providerKey", "TWIN"}}));
        library.Insert(Record("nam", "a-twin", {{"provider", "tone3000"}, {"providerKey", "TWIN"}}));
        // Would be returned by mistake if an empty provider key, or missing tone ids, were taken
        // as equal to metadata that isn't there.
        library.Insert(Record("nam", "unkeyed", {{"provider", "tone3000"}}));
        // The only impulse response. A model request naming both its key IRK and its hash h2 must
        // still come back empty, since the type limits the lookup by key as well as by hash.
        library.Insert(Record("ir", "room", {{"provider", "tone3000"}, {"providerKey", "IRK"}}, "h2"));
    }
    // GoogleTest builds a new fixture for each case, so no case sees a library changed by another.
    ResourceLibrary library;
};

TEST_P(RemoteRecordMatching, FindsTheRecordThatHoldsTheResource) {
    const MatchCase& k = GetParam();
    const std::optional<std::string> found = FindLibraryIdForRemoteRecord(library, k.record);
    if (std::string(k.expected).empty()) {
        // The message is evaluated only when the check fails, which is when there is a value to
        // dereference.
        EXPECT_FALSE(found.has_value()) << *found;
    } else {
        // Has to be an ASSERT: it leaves the test before the next line dereferences an empty
        // optional.
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(*found, k.expected);
    }
}

// Together the cases fix the order of the lookup: id, then provider and key, then tone and model
// ids, then hash. For example, id "toned" with key K1 gives "toned", not "keyed"; key K9 matches
// nothing, so ids 77 and 501 lead to "toned"; and key "zz" with hash h1 gets as far as "hashed".
// Provider and hash are compared with letter case. An empty record finds nothing, although several
// library records have an empty hash too.
INSTANTIATE_TEST_SUITE_P(
    Records, RemoteRecordMatching,
    ::testing::Values(
        MatchCase{"IdBeatsDifferentProviderData", {{"id", "toned"}, {"provider", "tone3000"}, {"providerKey", "K1"}}, "toned"},
        MatchCase{"IdOfAnotherTypeIsNotTaken", {{"id", "room"}}, ""},
        MatchCase{"ProviderKey", {{"id", "new"}, {"provider", "tone3000"}, {"providerKey", "K1"}}, "keyed"},
        MatchCase{"UnknownKeyFallsBackToToneAndModel",
                  {{"provider", "tone3000"}, {"providerKey", "K9"}, {"providerData", {{"toneId", "77"}, {"modelId", "501"}}}},
                  "toned"},
        MatchCase{"ToneWithAnotherModelIsNotIt",
                  {{"provider", "tone3000"}, {"providerData", {{"toneId", "77"}, {"modelId", "999"}}}}, ""},
        MatchCase{"EmptyModelIdMatchesARecordWithout",
                  {{"provider", "tone3000"}, {"providerData", {{"toneId", "88"}, {"modelId", ""}}}}, "tone-only"},
        MatchCase{"ToneIdsCountOnlyForTone3000",
                  {{"provider", "other"}, {"providerData", {{"toneId", "77"}, {"modelId", "501"}}}}, ""},
        MatchCase{"KeyOfAnotherProvider", {{"provider", "other"}, {"providerKey", "K2"}}, "elsewhere"},
        MatchCase{"KeyUnderTheWrongProvider", {{"provider", "tone3000"}, {"providerKey", "K2"}}, ""},
        MatchCase{"ProviderLetterCaseCounts", {{"provider", "Tone3000"}, {"providerKey", "K1"}}, ""},
        MatchCase{"EmptyKeyAndNoToneMatchNothing", {{"provider", "tone3000"}, {"providerKey", ""}}, ""},
        MatchCase{"ProviderDataNotAnObject", {{"provider", "tone3000"}, {"providerData", "77"}}, ""},
        MatchCase{"FirstInKeyOrderWins", {{"provider", "tone3000"}, {"providerKey", "TWIN"}}, "a-twin"},
        MatchCase{"HashWhenNothingElseMatches", {{"id", "new"}, {"provider", "tone3000"}, {"providerKey", "zz"}, {"hash", "h1"}}, "hashed"},
        MatchCase{"HashIsExact", {{"hash", "H1"}}, ""},
        MatchCase{"IrByProviderKey", {{"type", "ir"}, {"provider", "tone3000"}, {"providerKey", "IRK"}}, "room"},
        MatchCase{"IrNeverTakesAModelByHash", {{"type", "ir"}, {"hash", "h1"}}, ""},
        MatchCase{"ModelNeverTakesAnIrByKey", {{"provider", "tone3000"}, {"providerKey", "IRK"}, {"hash", "h2"}}, ""},
        MatchCase{"EmptyRecord", json::object(), ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RemoteRecordMatching, ATypeThatIsNotTextThrows) {
    // Left empty to show that the type is read, and rejected, even when there is no record to
    // compare it with.
    ResourceLibrary library;
    EXPECT_THROW(FindLibraryIdForRemoteRecord(library, {{"id", "a"}, {"type", 2}}), json::type_error);
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
