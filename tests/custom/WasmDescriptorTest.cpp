// The guest's self-description: descriptor lines to fields or to the one refusal
// sentence, the shared category and thumbnail rules, and the cached JSON form.

#include <ostream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "custom/wasm/WasmGuestDescriptor.h"

namespace tonewell {
namespace {
namespace TONEWELL_UNITY_ID {

// Used by tests whose text should be accepted. A refusal records a failure carrying the parser's
// sentence and hands back a default descriptor, so the calling test runs on. For that reason,
// tests that index into parameters, resourceSlots or entries first ASSERT the size.
WasmGuestDescriptor Parse(const std::string& text) {
    std::string error;
    std::optional<WasmGuestDescriptor> d = ParseWasmDescriptorText(text, &error);
    // EXPECT and not ASSERT, because googletest's fatal assertions return without a value and so
    // do not compile in a function that returns one.
    EXPECT_TRUE(d.has_value()) << error;
    return d.value_or(WasmGuestDescriptor{});
}

// One refused text with the full sentence it must produce. The name becomes the last part of the
// generated test's name, so it has to be unique within the list and made of letters and digits.
struct RefusalCase {
    const char* name;
    const char* text;
    const char* error;
};

// googletest finds this through the argument's namespace and uses it to print the parameter.
// Without it the struct would be shown as raw bytes, which here are pointer values that say
// nothing about the case.
std::ostream& operator<<(std::ostream& os, const RefusalCase& c) { return os << c.name; }

class DescriptorRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(DescriptorRefusal, GivesNoDescriptorAndItsSentence) {
    std::string error;
    EXPECT_FALSE(ParseWasmDescriptorText(GetParam().text, &error).has_value());
    // The whole sentence is compared, not a fragment, so rewording a message or changing the
    // index, id or line text quoted in it breaks the matching row.
    EXPECT_EQ(error, GetParam().error);
    // Without an error text the refusal is the same, just silent.
    EXPECT_FALSE(ParseWasmDescriptorText(GetParam().text).has_value());
}

// Several rows depend on fallbacks or number limits. ParamNineWithoutSlot has no slot line, so its
// own number 9 is the slot and exceeds 7. TwoOnSlotOne collides because param.1 defaults to slot 1
// and param.2 asks for it. MaxNotANumberBelowMin falls back to max 1, which is below min 2.
// 4294967297 is 2^32 + 1 and would pass as slot 1 if cut to 32 bits; 3000000000 does not fit a
// 32-bit int. A NaN min must be refused although max < min is false for NaN, so a plain comparison
// would let it through.
INSTANTIATE_TEST_SUITE_P(
    Lines, DescriptorRefusal,
    ::testing::Values(
        RefusalCase{"LineStartingWithEquals", "effect.name=A\n=value", "WASM descriptor contains an empty key."},
        RefusalCase{"KeyOfSpaces", "  \t=value", "WASM descriptor contains an empty key."},
        RefusalCase{"LineWithoutEquals", "effect.name=A\n  no separator here \r\n",
                    "WASM descriptor line is missing '=': no separator here"},
        RefusalCase{"ParamWithoutId", "param.0.name=Drive", "WASM descriptor param.0 is missing required 'id'."},
        RefusalCase{"ParamWithEmptyId", "param.4.id=\nparam.4.slot=12",
                    "WASM descriptor param.4 is missing required 'id'."},
        RefusalCase{"ParamNineWithoutSlot", "param.9.id=a",
                    "WASM descriptor param.9 declares slot outside the supported 0..7 range."},
        RefusalCase{"SlotNotANumber", "param.0.id=a\nparam.0.slot=left",
                    "WASM descriptor param.0 declares slot outside the supported 0..7 range."},
        RefusalCase{"NegativeSlot", "param.0.id=a\nparam.0.slot=-1",
                    "WASM descriptor param.0 declares slot outside the supported 0..7 range."},
        RefusalCase{"SlotBeyond32Bits", "param.0.id=a\nparam.0.slot=4294967297",
                    "WASM descriptor param.0 declares slot outside the supported 0..7 range."},
        RefusalCase{"DuplicateId", "param.0.id=gain\nparam.1.id=gain",
                    "WASM descriptor declares duplicate parameter id 'gain'."},
        RefusalCase{"TwoOnSlotOne", "param.1.id=a\nparam.2.id=b\nparam.2.slot=1",
                    "WASM descriptor declares multiple parameters for guest slot 1."},
        RefusalCase{"MaxNotANumberBelowMin", "param.0.id=a\nparam.0.min=2\nparam.0.max=loud",
                    "WASM descriptor param 'a' has max < min."},
        RefusalCase{"MaxBelowMin", "param.0.id=a\nparam.0.min=3\nparam.0.max=-3",
                    "WASM descriptor param 'a' has max < min."},
        RefusalCase{"MinIsNaN", "param.0.id=a\nparam.0.min=nan", "WASM descriptor param 'a' has max < min."},
        RefusalCase{"ResourceWithoutId", "resource.2.title=Cab", "WASM descriptor resource.2 is missing required 'id'."},
        RefusalCase{"ResourceOnSlotZero", "resource.0.id=ir\nresource.0.slot=0",
                    "WASM descriptor resource 'ir' must use a positive resource slot; slot 0 is reserved for the "
                    "module itself."},
        RefusalCase{"ResourceSlotBeyondInt", "resource.0.id=ir\nresource.0.slot=3000000000",
                    "WASM descriptor resource 'ir' must use a positive resource slot; slot 0 is reserved for the "
                    "module itself."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WasmDescriptor, ReadsNameAndOneParameterPastCommentsBlankLinesAndCarriageReturns) {
    const WasmGuestDescriptor d =
        Parse("effect.name=Fuzz\r\n# a comment\n\nparam.0.id=drive\nparam.0.max=10\nparam.0.default=5");
    EXPECT_EQ(d.name, "Fuzz");
    // No category line was given, so this is the default. It appears in the field only; the
    // entries below do not gain it.
    EXPECT_EQ(d.category, "utility");
    ASSERT_EQ(d.parameters.size(), 1u);
    const WasmGuestParameter& p = d.parameters[0];
    EXPECT_EQ(p.slot, 0u);
    EXPECT_EQ(p.descriptor.key, "drive");
    EXPECT_EQ(p.descriptor.name, "drive"); // no title or name: the id
    EXPECT_EQ(p.descriptor.min, 0.0);
    EXPECT_EQ(p.descriptor.max, 10.0);
    EXPECT_EQ(p.descriptor.defaultValue, 5.0);
    EXPECT_EQ(p.descriptor.step, 0.0);
    EXPECT_TRUE(p.descriptor.labels.empty());
    // Entries hold what the text said, in line order: the comment and the blank line leave
    // nothing, the carriage return is gone from "Fuzz", and defaults such as min 0 or slot 0 are
    // not added.
    const WasmDescriptorEntries expected{
        {"effect.name", "Fuzz"}, {"param.0.id", "drive"}, {"param.0.max", "10"}, {"param.0.default", "5"}};
    EXPECT_EQ(d.entries, expected);
}

// The order follows the number in the key, not the line and not the slot: the lines come as 5, 2,
// 0 and the result as 0, 2, 5. Parameter 0 stays first even though its slot line moves it to slot
// 7.
TEST(WasmDescriptor, ParametersTakeTheirNumberAsSlotInAscendingOrderWhateverTheLineOrder) {
    const WasmGuestDescriptor d = Parse("param.5.id=e\nparam.02.id=b\nparam.2.title=Bee\nparam.2.name=ignored\n"
                                        "param.0.id=a\nparam.0.slot=7\nparam.0.name=Ay");
    ASSERT_EQ(d.parameters.size(), 3u);
    EXPECT_EQ(d.parameters[0].descriptor.key, "a");
    EXPECT_EQ(d.parameters[0].slot, 7u);
    EXPECT_EQ(d.parameters[0].descriptor.name, "Ay");
    // "02" and "2" are one parameter; title wins over name.
    EXPECT_EQ(d.parameters[1].descriptor.key, "b");
    EXPECT_EQ(d.parameters[1].slot, 2u);
    EXPECT_EQ(d.parameters[1].descriptor.name, "Bee");
    EXPECT_EQ(d.parameters[2].slot, 5u);
}

// Unreadable attribute values do not refuse the descriptor; each falls back to its default. The
// fallback happens before the range check: parameter a ends with min -1000 and max 1, which is a
// valid range.
TEST(WasmDescriptor, AttributesParseLenientlyAndLaterLinesWin) {
    const WasmGuestDescriptor d = Parse(
        "effect.name=First\neffect.title=Second\neffect.version=2.0\neffect.description=Warm\n"
        "param.0.id=a\nparam.0.default=1\nparam.0.default=0.25x\nparam.0.min=-1e3\nparam.0.max=oops\n"
        "param.0.unit=Hz\nparam.0.group=Tone\nparam.0.advanced=YES\nparam.0.step=abc\n"
        "param.1.id=b\nparam.1.default=inf\nparam.1.advanced=2\nparam.1.max=1e999");
    // effect.name and effect.title fill the same field. Here title is both the later line and the
    // winner.
    EXPECT_EQ(d.name, "Second");
    EXPECT_EQ(d.version, "2.0");
    EXPECT_EQ(d.description, "Warm");
    ASSERT_EQ(d.parameters.size(), 2u);
    const EffectParameterDescriptor& a = d.parameters[0].descriptor;
    EXPECT_EQ(a.defaultValue, 0.25); // trailing characters ignored
    EXPECT_EQ(a.min, -1000.0);
    EXPECT_EQ(a.max, 1.0); // not a number: the default 1
    EXPECT_EQ(a.unit, "Hz");
    EXPECT_EQ(a.group, "Tone");
    EXPECT_TRUE(a.advanced);
    // An unreadable step gives 0, the same as no step line at all.
    EXPECT_EQ(a.step, 0.0);
    const EffectParameterDescriptor& b = d.parameters[1].descriptor;
    // An infinite default would reach the guest and the preset: it counts as unparsable.
    EXPECT_EQ(b.defaultValue, 0.0);
    EXPECT_EQ(b.max, 1.0); // out of the double range
    EXPECT_FALSE(b.advanced);
}

// The whole text has to match: "truee" fails on its extra letter and " true" on its leading space,
// so this function does no trimming of its own.
TEST(WasmDescriptor, BooleansAreTrueOnlyForTheFourWordsInAnyCase) {
    for (const char* yes : {"1", "true", "TRUE", "Yes", "oN"}) EXPECT_TRUE(ParseDescriptorBool(yes)) << yes;
    for (const char* no : {"", "0", "2", "off", "no", "truee", " true"}) EXPECT_FALSE(ParseDescriptorBool(no)) << no;
}

// Labels set the unit to "enum" and the step to 1 only where the guest gave none. "a||b|" splits
// into "a", "" and "b": the gap counts as an item, the end does not.
TEST(WasmDescriptor, LabelsAreTrimmedItemsAndMakeTheParameterAnEnumWithStepOne) {
    const WasmGuestDescriptor d =
        Parse("param.0.id=mode\nparam.0.labels=Off| Low |High\nparam.1.id=kind\nparam.1.labels=a||b|\n"
              "param.1.unit=type\nparam.1.step=0.5\nparam.2.id=none\nparam.2.labels=");
    ASSERT_EQ(d.parameters.size(), 3u);
    EXPECT_EQ(d.parameters[0].descriptor.labels, (std::vector<std::string>{"Off", "Low", "High"}));
    EXPECT_EQ(d.parameters[0].descriptor.unit, "enum");
    EXPECT_EQ(d.parameters[0].descriptor.step, 1.0);
    // An empty item between separators counts; a trailing separator adds none; own unit
    // and step stay.
    EXPECT_EQ(d.parameters[1].descriptor.labels, (std::vector<std::string>{"a", "", "b"}));
    EXPECT_EQ(d.parameters[1].descriptor.unit, "type");
    EXPECT_EQ(d.parameters[1].descriptor.step, 0.5);
    // An empty labels line counts as no labels, so the parameter is not turned into an enum and
    // its unit stays empty.
    EXPECT_TRUE(d.parameters[2].descriptor.labels.empty());
    EXPECT_EQ(d.parameters[2].descriptor.unit, "");
}

// A resource's default slot is its number plus one, because slot 0 belongs to the module:
// resource.0 goes to 1 and resource.1 to 2. A parameter, by contrast, uses its number unchanged.
TEST(WasmDescriptor, ResourceSlotsTakeTheirDefaultsAndOwnAttributes) {
    const WasmGuestDescriptor d = Parse(
        "resource.0.id=ir\nresource.1.id=table\nresource.1.name=Wave Table\nresource.1.type=\n"
        "resource.1.slot=x\nresource.1.allowBrowseFile=off\nresource.1.parameterId=tableIndex\n"
        "resource.1.parameterValue=huh\nresource.3.id=extra\nresource.3.slot=9\nresource.3.parameterValue=2.5");
    ASSERT_EQ(d.resourceSlots.size(), 3u);
    const ExposedResource& ir = d.resourceSlots[0];
    EXPECT_EQ(ir.resourceId, "ir");
    EXPECT_EQ(ir.displayName, "ir");
    // "blob" stands in only when the type line is absent.
    EXPECT_EQ(ir.resourceType, "blob");
    EXPECT_EQ(ir.resourceIndex, 1); // N + 1
    EXPECT_TRUE(ir.allowBrowseFile);
    EXPECT_EQ(ir.parameterId, "");
    // With no parameterValue line the optional stays empty, which is different from the 0 that an
    // unreadable value gives for the next resource.
    EXPECT_FALSE(ir.parameterValue.has_value());
    const ExposedResource& table = d.resourceSlots[1];
    EXPECT_EQ(table.displayName, "Wave Table");
    EXPECT_EQ(table.resourceType, ""); // present but empty stays empty
    EXPECT_EQ(table.resourceIndex, 2); // not parsable: N + 1
    EXPECT_FALSE(table.allowBrowseFile);
    EXPECT_EQ(table.parameterId, "tableIndex");
    // An empty optional never equals a number, so this also checks that a value is present.
    EXPECT_EQ(table.parameterValue, 0.0); // not parsable: 0
    // The explicit slot replaces the default, which would have been 3 + 1 = 4.
    EXPECT_EQ(d.resourceSlots[2].resourceIndex, 9);
    EXPECT_EQ(d.resourceSlots[2].parameterValue, 2.5);
}

// The base64 and MIME type lines are inputs only. They are replaced in the entries by the finished
// data URL, which goes last even though the base64 line came first. An empty MIME type is read as
// image/png.
TEST(WasmDescriptor, ThumbnailFromBase64BecomesOneDataUrlEntryAtTheEnd) {
    const WasmGuestDescriptor d =
        Parse("effect.thumbnailBase64=iVBORw0KGgo=\neffect.name=T\neffect.thumbnailMimeType=\nx.y=z");
    EXPECT_EQ(d.thumbnailDataUrl, "data:image/png;base64,iVBORw0KGgo=");
    const WasmDescriptorEntries expected{
        {"effect.name", "T"}, {"x.y", "z"}, {"effect.thumbnailDataUrl", "data:image/png;base64,iVBORw0KGgo="}};
    EXPECT_EQ(d.entries, expected);

    EXPECT_EQ(Parse("effect.thumbnailBase64=AAAA\neffect.thumbnailMimeType=image/webp").thumbnailDataUrl,
              "data:image/webp;base64,AAAA");
    // A given data URL wins over base64; a refused one leaves no thumbnail and no entry.
    EXPECT_EQ(Parse("effect.thumbnailDataUrl=data:image/gif;base64,R0lG\neffect.thumbnailBase64=AAAA").thumbnailDataUrl,
              "data:image/gif;base64,R0lG");
    // A disallowed image type costs only the thumbnail. The descriptor itself is still accepted,
    // otherwise Parse would report a failure here.
    const WasmGuestDescriptor refused = Parse("effect.thumbnailBase64=AAAA\neffect.thumbnailMimeType=image/svg+xml");
    EXPECT_EQ(refused.thumbnailDataUrl, "");
    EXPECT_TRUE(refused.entries.empty());
}

// The limit applies to keys as well as values: the 1200-byte key and the 1500-byte description
// both come back as 1000 bytes, while the 1522-byte URL stays whole, since a cut image would be
// useless.
TEST(WasmDescriptor, TextsAreCutToAThousandBytesExceptThumbnails) {
    const std::string description(1500, 'd');
    const std::string url = "data:image/png;base64," + std::string(1500, 'A');
    const std::string longKey = std::string(1200, 'k');
    const WasmGuestDescriptor d = Parse("effect.description=" + description + "\neffect.thumbnailDataUrl=" + url +
                                        "\n" + longKey + "=v");
    EXPECT_EQ(d.description, description.substr(0, 1000));
    EXPECT_EQ(d.thumbnailDataUrl, url);
    ASSERT_EQ(d.entries.size(), 3u);
    EXPECT_EQ(d.entries[0].second.size(), 1000u);
    EXPECT_EQ(d.entries[1].first, std::string(1000, 'k'));
    // The thumbnail was on the second line but is listed third, after the long key.
    EXPECT_EQ(d.entries[2], (std::pair<std::string, std::string>{"effect.thumbnailDataUrl", url}));
}

// The entries carry the normalised category, not the guest's spelling, so the cached form built
// from them reads back to the same field.
TEST(WasmDescriptor, CategoryIsNormalisedInTheFieldAndInTheEntries) {
    const WasmGuestDescriptor d = Parse("effect.category=  Lo-Fi Box_2  ");
    EXPECT_EQ(d.category, "Lo-Fi Box_2");
    EXPECT_EQ(d.entries, (WasmDescriptorEntries{{"effect.category", "Lo-Fi Box_2"}}));
    EXPECT_EQ(Parse("effect.category=drive/fuzz").entries, (WasmDescriptorEntries{{"effect.category", "utility"}}));
}

struct CategoryCase {
    const char* in;
    const char* out;
};

// The two long names mark the limit: 40 characters are kept, and 41 give "utility" instead of a
// shortened name. Inner spaces survive; a tab, punctuation or any non-ASCII byte rejects the whole
// name.
TEST(CustomEffectCategory, KeepsShortPlainNamesAndOtherwiseFallsBackToUtility) {
    const CategoryCase cases[] = {{"drive", "drive"},
                                  {"  My Cat  ", "My Cat"},
                                  {"a-b_c 9", "a-b_c 9"},
                                  {"", "utility"},
                                  {"   ", "utility"},
                                  {"\tdrive", "utility"}, // only spaces are trimmed
                                  {"drive!", "utility"},
                                  {"caf\xc3\xa9", "utility"},
                                  {"0123456789012345678901234567890123456789", "0123456789012345678901234567890123456789"},
                                  {"01234567890123456789012345678901234567890", "utility"}};
    for (const CategoryCase& c : cases) EXPECT_EQ(NormalizeCustomEffectCategory(c.in), c.out) << c.in;
}

// The MIME type is matched case-sensitively, so image/PNG is refused, and whitespace inside the
// payload is refused too. An empty payload after the comma passes.
TEST(CustomEffectThumbnail, AcceptsOnlyBase64ImageDataUrlsUpToOneMebibyte) {
    for (const char* ok : {"data:image/png;base64,", "data:image/jpeg;base64,ab+/=", "data:image/gif;base64,R0lG",
                           "data:image/webp;base64,UklG"})
        EXPECT_EQ(FilterThumbnailDataUrl(ok), ok) << ok;
    for (const char* bad : {"", "data:image/PNG;base64,AAAA", "data:image/svg+xml;base64,AAAA",
                            "data:image/png;base64,AA AA", "data:image/png;base64,AA\nAA", "http://x/y.png",
                            "data:text/html;base64,AAAA"})
        EXPECT_EQ(FilterThumbnailDataUrl(bad), "") << bad;
    const std::string prefix = "data:image/png;base64,";
    // The limit counts the whole URL, prefix included: 22 bytes of prefix plus 1048554 of payload
    // make exactly 1048576. One byte more gives an empty result, not a shortened URL.
    const std::string exact = prefix + std::string(1048576 - prefix.size(), 'A');
    EXPECT_EQ(FilterThumbnailDataUrl(exact), exact);
    EXPECT_EQ(FilterThumbnailDataUrl(exact + "A"), "");
}

// The number ends at the first dot after it and everything beyond is the attribute, so "3.a.b"
// gives "a.b". That dot is required: "param.3." has an empty attribute, while "param.3" is no
// indexed key.
TEST(WasmDescriptor, IndexedKeysSplitIntoNumberAndAttribute) {
    using Split = std::optional<std::pair<std::uint32_t, std::string>>;
    EXPECT_EQ(ParseDescriptorIndexedKey("param.3.id", "param"), (Split{{3u, "id"}}));
    EXPECT_EQ(ParseDescriptorIndexedKey("param.03.id", "param"), (Split{{3u, "id"}}));
    EXPECT_EQ(ParseDescriptorIndexedKey("param.3.a.b", "param"), (Split{{3u, "a.b"}}));
    EXPECT_EQ(ParseDescriptorIndexedKey("param.3.", "param"), (Split{{3u, ""}}));
    EXPECT_EQ(ParseDescriptorIndexedKey("param.3", "param"), Split{});
    EXPECT_EQ(ParseDescriptorIndexedKey("params.3.id", "param"), Split{});
    EXPECT_EQ(ParseDescriptorIndexedKey("param.x.id", "param"), Split{});
    EXPECT_EQ(ParseDescriptorIndexedKey("param..id", "param"), Split{});
    // 2^32 is one past the largest 32-bit unsigned value. Wrapping would turn it into index 0 and
    // merge it with the real param.0.
    EXPECT_EQ(ParseDescriptorIndexedKey("param.4294967296.id", "param"), Split{});
    EXPECT_EQ(ParseDescriptorIndexedKey("resource.1.id", "param"), Split{});
}

// ---- cached form --------------------------------------------------------------------

TEST(WasmDescriptorConfig, IsACompactArrayOfKeyValueObjectsInEntryOrder) {
    // The quotes inside the name check that values are escaped. The derived slot and range of
    // parameter 0 are not written, because reading applies the same defaults again.
    const WasmGuestDescriptor d = Parse("effect.name=A \"quoted\"\nparam.0.id=g");
    EXPECT_EQ(WasmDescriptorConfigToJson(d),
              R"([{"key":"effect.name","value":"A \"quoted\""},{"key":"param.0.id","value":"g"}])");
    EXPECT_EQ(SerializeWasmDescriptorConfig({}), "[]");
}

// Covers values that are changed while parsing: the category loses its leading space and the
// base64 thumbnail becomes a data URL. Both must come through a second parse unaltered, and the
// unknown key custom.thing must survive in the entries.
TEST(WasmDescriptorConfig, RoundTripGivesAnEqualDescriptor) {
    const WasmGuestDescriptor d = Parse(
        "effect.name=Fuzz Box\neffect.category= drive\neffect.version=1.2\neffect.description=Grit\n"
        "param.0.id=drive\nparam.0.max=10\nparam.0.default=5\nparam.0.unit=dB\nparam.0.advanced=on\n"
        "param.1.id=tone\nparam.1.slot=3\nparam.1.labels=Dark|Mid|Bright\nresource.0.id=ir\nresource.0.type=ir\n"
        "resource.0.parameterValue=2\nresource.0.allowBrowseFile=no\neffect.thumbnailBase64=iVBORw0KGgo=\n"
        "custom.thing=kept");
    std::string error;
    const std::optional<WasmGuestDescriptor> back = ParseWasmDescriptorConfig(WasmDescriptorConfigToJson(d), &error);
    ASSERT_TRUE(back.has_value()) << error;
    EXPECT_EQ(*back, d);
    EXPECT_EQ(back->thumbnailDataUrl, "data:image/png;base64,iVBORw0KGgo=");
}

// An object without a key counts as having an empty one and is dropped, whereas one without a
// value is kept with an empty text.
TEST(WasmDescriptorConfig, ReadingSkipsNonObjectsAndEmptyKeys) {
    std::string error;
    const auto d = ParseWasmDescriptorConfig(
        R"([{"key":"effect.name","value":"A"},5,"x",{"value":"no key"},{"key":"effect.version"}])", &error);
    ASSERT_TRUE(d.has_value()) << error;
    EXPECT_EQ(d->name, "A");
    EXPECT_EQ(d->entries, (WasmDescriptorEntries{{"effect.name", "A"}, {"effect.version", ""}}));
}

// A missing key or value is tolerated, but one of the wrong type, such as 5 or null, refuses the
// whole config with the same opening words as malformed JSON. The last row shows that the rules
// for descriptor lines hold for cached entries too.
TEST(WasmDescriptorConfig, RefusalsSayWhy) {
    struct Case {
        const char* text;
        const char* error;
        // Set where the JSON library's own wording follows the fixed part; comparing that wording
        // would tie the test to the library.
        bool prefixOnly;
    };
    const Case cases[] = {
        {R"({"key":"effect.name","value":"A"})", "WASM descriptor config must be a JSON array of { key, value } entries.", false},
        {"\"text\"", "WASM descriptor config must be a JSON array of { key, value } entries.", false},
        {"", "Failed to parse WASM descriptor config: ", true},
        {"[{\"key\":", "Failed to parse WASM descriptor config: ", true},
        {R"([{"key":5,"value":"A"}])", "Failed to parse WASM descriptor config: ", true},
        {R"([{"key":"effect.name","value":null}])", "Failed to parse WASM descriptor config: ", true},
        {R"([{"key":"param.0.name","value":"x"}])", "WASM descriptor param.0 is missing required 'id'.", false},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(ParseWasmDescriptorConfig(c.text, &error).has_value()) << c.text;
        if (c.prefixOnly) {
            // rfind with position 0 can only match at the start, so this is a starts-with check.
            EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.text << " -> " << error;
            EXPECT_GT(error.size(), std::string(c.error).size()) << "the library's reason follows";
        } else {
            EXPECT_EQ(error, c.error) << c.text;
        }
    }
}

// The JSON library refuses to write text that is not valid UTF-8, and the bytes 0xff and 0xfe
// never occur in it. The writer reports this by exception and not through an error string as the
// readers do, so callers passing a guest's raw text have to expect a throw.
TEST(WasmDescriptorConfig, EntriesThatAreNotUtf8MakeTheWriterThrow) {
    const WasmDescriptorEntries entries{{"effect.name", "\xff\xfe"}};
    EXPECT_THROW(SerializeWasmDescriptorConfig(entries), nlohmann::json::type_error);
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell
