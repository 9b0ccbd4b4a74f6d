/*
 * Checks how model files in JSON are turned into a small summary of text fields and into record
 * metadata, and how gear words and effect type ids are classified. Most tests write a file into
 * the fixture's own scratch folder, read it back through the summary or the map function, and
 * compare strings. The map function runs on top of whatever the map already holds, so those tests
 * seed it first to show what is kept, replaced or removed. The last three tests need no file and
 * call the word and id helpers directly.
 */
#include "effects/neural/models/NamModelMetadata.h"

#include "tests/support/ModelFiles.h"
#include "tests/support/AllocationGuard.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <future>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

namespace fs = std::filesystem;
using nlohmann::json;

class NamMetadata : public ::testing::Test {
protected:
    // The default name is reused, so a second call in one test replaces the first file. Pass
    // another name when two files must exist together.
    fs::path WriteFile(const std::string& text, const std::string& name = "m.nam") {
        const fs::path p = folder_ / name;
        WriteText(p, text);
        return p;
    }
    NamFileSummary Summary(const std::string& text) { return ReadNamFileSummary(WriteFile(text)); }
    ScratchFolder folder_{"meta"};
};

const char* kFullFile = R"({
  "version": "0.5.4",
  "weights": [0.1, -2e-3, 3, [1, 2], {"x": "]}"}],
  "architecture": "WaveNet",
  "sample_rate": 48000.0,
  "config": {"layers": [{"channels": 16, "activation": "Tanh", "dilations": [1, 2]}], "head_scale": 0.02},
  "metadata": {
    "name": "Plexi \"Lead\" \u00e9",
    "modeled_by": "someone\\",
    "gear_m\u0061ke": "Marshall",
    "gear_model": "1959",
    "gear_type": "amp",
    "tone_type": "crunch",
    "input_level_dbu": 12.5,
    "output_level_dbu": -3,
    "date": {"year": 2023, "month": 7, "day": 4, "hour": 11},
    "training": {"final_loss": 1.25e-3, "epochs": 100},
    "loudness": -18.2,
    "other": {"deep": [1, {"a": "}"}]}
  }
})";

TEST_F(NamMetadata, ReadsEveryFieldOfASmallFile) {
    const NamFileSummary s = Summary(kFullFile);
    EXPECT_EQ(s.version, "0.5.4");
    EXPECT_EQ(s.architecture, "WaveNet");
    // Derived, not stored: the one layer has a plain string activation and none of the newer layer
    // keys, which gives A1.
    EXPECT_EQ(s.architecture_version, "A1");
    // Numbers are carried as their source text, so the ".0" survives.
    EXPECT_EQ(s.sample_rate, "48000.0");
    EXPECT_EQ(s.name, "Plexi \"Lead\" \xC3\xA9");
    EXPECT_EQ(s.modeled_by, "someone\\");  // escaped backslash before the closing quote
    EXPECT_EQ(s.gear_make, "Marshall");    // key spelled with an escape
    EXPECT_EQ(s.gear_model, "1959");
    EXPECT_EQ(s.gear_type, "amp");
    EXPECT_EQ(s.tone_type, "crunch");
    EXPECT_EQ(s.input_level_dbu, "12.5");
    EXPECT_EQ(s.output_level_dbu, "-3");
    // Built from year, month and day with zero padding; the hour in the file plays no part.
    EXPECT_EQ(s.date, "2023-07-04");
    EXPECT_EQ(s.training_final_loss, "1.25e-3");
    // The same strings as a full JSON parse gives.
    const json doc = json::parse(kFullFile);
    // nlohmann::json serves as an independent check on the reader's own escape decoding.
    EXPECT_EQ(s.name, doc["metadata"]["name"].get<std::string>());
    EXPECT_EQ(s.modeled_by, doc["metadata"]["modeled_by"].get<std::string>());
}

TEST_F(NamMetadata, WritesRecordKeysByMode) {
    const fs::path p = WriteFile(kFullFile);
    // Each seed tests a different rule. namName is kept or replaced depending on the mode,
    // gear_type and the A9 version are replaced in both modes, and the unrelated key must survive
    // both.
    NamMetadataMap fill{{"namName", "kept"}, {"gear_type", "old"}, {"unrelated", "x"}, {"architectureVersion", "A9"}};
    NamMetadataMap over = fill;
    ReadNamModelMetadata(fill, p, kNamMetadataFillMissing);
    ReadNamModelMetadata(over, p, kNamMetadataOverwrite);
    EXPECT_EQ(fill["namName"], "kept");
    EXPECT_EQ(over["namName"], "Plexi \"Lead\" \xC3\xA9");
    // From here on the two modes must agree, because these keys were either absent at the start or
    // are replaced regardless of mode.
    for (NamMetadataMap* m : {&fill, &over}) {
        EXPECT_EQ((*m)["gear_type"], "amp");
        EXPECT_EQ((*m)["namFileVersion"], "0.5.4");
        EXPECT_EQ((*m)["architecture"], "WaveNet");
        EXPECT_EQ((*m)["sampleRate"], "48000.0");
        EXPECT_EQ((*m)["architectureVersion"], "A1");
        EXPECT_EQ((*m)["modeledBy"], "someone\\");
        EXPECT_EQ((*m)["gearMake"], "Marshall");
        EXPECT_EQ((*m)["gearModel"], "1959");
        EXPECT_EQ((*m)["toneType"], "crunch");
        EXPECT_EQ((*m)["inputLevelDbu"], "12.5");
        EXPECT_EQ((*m)["outputLevelDbu"], "-3");
        EXPECT_EQ((*m)["modelDate"], "2023-07-04");
        EXPECT_EQ((*m)["trainingFinalLoss"], "1.25e-3");
        EXPECT_EQ((*m)["unrelated"], "x");
    }
}

TEST_F(NamMetadata, NullMetadataWritesOnlyFileKeys) {
    NamMetadataMap m;
    ReadNamModelMetadata(m, WriteFile(R"({"version":"0.5.4","architecture":"LSTM","sample_rate":44100,"metadata":null,"weights":[]})"),
                         kNamMetadataOverwrite);
    // Comparing the whole map also proves absence: null metadata adds no empty entries, and an
    // LSTM gets no architectureVersion.
    EXPECT_EQ(m, (NamMetadataMap{{"namFileVersion", "0.5.4"}, {"architecture", "LSTM"}, {"sampleRate", "44100"}}));
}

struct VersionCase {
    std::string name;
    std::string architecture;
    std::string layers;    // JSON of config.layers
    std::string existing;  // existing architectureVersion, "" for none
    std::string expected;  // "" means absent
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in failure messages
// instead of the raw bytes of the struct.
void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.name; }

class ArchitectureVersion : public NamMetadata, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(ArchitectureVersion, FollowsArchitectureAndLayerFeatures) {
    const VersionCase& c = GetParam();
    // The layers text is pasted in unquoted, so each case must supply valid JSON. For Container
    // the result has "config":{"layers":[]}.
    const std::string text = R"({"version":"0.5.4","architecture":")" + c.architecture +
                             R"(","config":{"layers":)" + c.layers + R"(},"weights":[1,2]})";
    NamMetadataMap m;
    // An empty existing value leaves the key out altogether, which differs from storing an empty
    // string under it.
    if (!c.existing.empty())
        m["architectureVersion"] = c.existing;
    ReadNamModelMetadata(m, WriteFile(text), kNamMetadataFillMissing);
    // Uses find because operator[] would insert the key and hide the absence that some cases
    // expect.
    const auto it = m.find("architectureVersion");
    if (c.expected.empty())
        EXPECT_EQ(it, m.end());
    else
        EXPECT_EQ(it == m.end() ? "(none)" : it->second, c.expected);
}

// A2 follows from the container architecture, or from a WaveNet layer that has head1x1, layer1x1
// or kernel_sizes, or an activation given as an array. The key's presence is enough, so a null
// head1x1 counts, while an activation object stays A1. Layers that are not an array are not
// searched. Of the existing values, "custom" and "1" stay, A7 is recomputed to A1, and A1 is
// erased for an LSTM. Case names become test names, so they must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, ArchitectureVersion,
    ::testing::Values(
        VersionCase{"PlainWaveNet", "WaveNet", R"([{"activation":"Tanh"},{"activation":{"type":"LeakyReLU"}}])", "", "A1"},
        VersionCase{"Head1x1AnyValue", "WaveNet", R"([{"activation":"Tanh"},{"head1x1":null}])", "", "A2"},
        VersionCase{"ActivationArray", "WaveNet", R"([{"activation":["Tanh","Tanh"]}])", "", "A2"},
        VersionCase{"KernelSizes", "WaveNet", R"([{"kernel_sizes":[3]}])", "", "A2"},
        VersionCase{"Layer1x1", "WaveNet", R"([{"layer1x1":{"active":true}}])", "", "A2"},
        VersionCase{"NotAnArray", "WaveNet", R"({"head1x1":1})", "", "A1"},
        VersionCase{"Container", "SlimmableContainer", "[]", "", "A2"},
        VersionCase{"LstmRemovesOld", "LSTM", "[]", "A1", ""},
        VersionCase{"LstmKeepsCustom", "LSTM", "[]", "custom", "custom"},
        VersionCase{"CustomOutranksFile", "WaveNet", "[]", "custom", "custom"},
        VersionCase{"OneIsKept", "WaveNet", "[]", "1", "1"},
        VersionCase{"OtherIsReplaced", "WaveNet", "[]", "A7", "A1"}),
    [](const auto& info) { return info.param.name; });

TEST_F(NamMetadata, NumberTextIsKeptAsWritten) {
    struct Case {
        std::string value;
        std::string expected;
    };
    // Number tokens pass through unchanged, exponent and sign included. A quoted number is a
    // string and yields nothing, as do null, booleans and objects.
    for (const Case& c : {Case{"48000", "48000"}, Case{"48000.0", "48000.0"}, Case{"\"48000\"", ""},
                          Case{"4.8e4", "4.8e4"}, Case{"-1", "-1"}, Case{"null", ""}, Case{"true", ""},
                          Case{"{\"a\":1}", ""}}) {
        const NamFileSummary s = Summary(R"({"sample_rate": )" + c.value + R"(, "version": "0.5.4"})");
        EXPECT_EQ(s.sample_rate, c.expected) << c.value;
        EXPECT_EQ(s.version, "0.5.4") << c.value;  // reading went on past the value
    }
}

TEST_F(NamMetadata, DateFormatting) {
    struct Case {
        std::string date;
        std::string expected;
    };
    // The year is required and must be a number; a missing month or day becomes 00. Fractions are
    // cut off, not rounded, so day 31.9 gives 31. A year of 99999999999 does not fit in 32 bits
    // and drops the whole date, and a date given as a string is not parsed.
    for (const Case& c : {Case{R"({"year":2023,"month":7,"day":4})", "2023-07-04"},
                          Case{R"({"year":2023})", "2023-00-00"},
                          Case{R"({"year":"2023","month":7})", ""},
                          Case{R"({"year":2023.0,"month":12,"day":31.9})", "2023-12-31"},
                          Case{R"({"year":99999999999})", ""},
                          Case{R"({"month":7,"day":4})", ""},
                          Case{R"("2023-07-04")", ""}}) {
        NamMetadataMap m;
        // The name follows the date, so finding it shows that a rejected date does not end the
        // reading of the metadata object.
        ReadNamModelMetadata(m, WriteFile(R"({"metadata":{"date":)" + c.date + R"(,"name":"n"}})"), 0);
        const auto it = m.find("modelDate");
        // A missing key and an empty value count as the same here.
        EXPECT_EQ(it == m.end() ? "" : it->second, c.expected) << c.date;
        EXPECT_EQ(m["namName"], "n") << c.date;
    }
}

TEST_F(NamMetadata, DamagedFilesKeepWhatCameBefore) {
    // Cut off in the middle of the weights array, after the fields of interest are complete.
    const std::string head = R"({"version":"0.5.4","architecture":"WaveNet","metadata":{"name":"cut"},"weights":[0.1,0.2,)";
    NamFileSummary s = Summary(head);
    EXPECT_EQ(s.version, "0.5.4");
    EXPECT_EQ(s.name, "cut");
    // The version is still derived when the input ends early and no config was seen.
    EXPECT_EQ(s.architecture_version, "A1");

    // Structural error: stop there.
    s = Summary(R"({"version":"0.5.4" "architecture":"WaveNet"})");
    // The comma after this value is missing, so the value before the error counts and the key
    // after it does not.
    EXPECT_EQ(s.version, "0.5.4");
    EXPECT_EQ(s.architecture, "");

    // End of input inside a string.
    s = Summary(R"({"version":"0.5.4","metadata":{"name":"never closed)");
    EXPECT_EQ(s.version, "0.5.4");
    // An unterminated string is dropped whole rather than returned in part.
    EXPECT_EQ(s.name, "");

    // Not an object at all.
    s = Summary("[1,2,3]");
    EXPECT_EQ(s.version, "");

    // Wrong types leave fields empty, and later keys are still read.
    s = Summary(R"({"version":5,"architecture":["x"],"metadata":{"name":{"a":"b"},"gear_make":"Fender"}})");
    // The number 5 is not converted to text, in contrast to sample_rate, where a number is what is
    // wanted.
    EXPECT_EQ(s.version, "");
    EXPECT_EQ(s.architecture, "");
    EXPECT_EQ(s.name, "");
    EXPECT_EQ(s.gear_make, "Fender");
}

TEST_F(NamMetadata, MissingOrUnreadableFileChangesNothing) {
    // The A1 entry matters: a readable LSTM file would have it erased, so a failed read must leave
    // the map alone before that step.
    NamMetadataMap m{{"namName", "old"}, {"architectureVersion", "A1"}};
    const NamMetadataMap before = m;
    ReadNamModelMetadata(m, folder_ / "absent.nam", kNamMetadataOverwrite);
    EXPECT_EQ(m, before);
    // A directory passes an existence check but cannot be read as a file, which is a different
    // failure from a missing path.
    fs::create_directories(folder_ / "dir.nam");
    ReadNamModelMetadata(m, folder_ / "dir.nam", kNamMetadataOverwrite);
    EXPECT_EQ(m, before);
    EXPECT_EQ(ReadNamFileSummary(folder_ / "absent.nam").version, "");
}

TEST_F(NamMetadata, AFifoIsPassedOverWithoutWaitingForAWriter) {
    const fs::path fifo = folder_ / "pipe.nam";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opening a FIFO for reading normally blocks until a writer appears, so the read runs on its
    // own thread, where the wait can be bounded.
    auto pending = std::async(std::launch::async, [&] { return ReadNamFileSummary(fifo); });
    const bool finished = pending.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!finished) {
        // Frees a stuck reader by briefly opening the write end. This must come before the ASSERT,
        // which returns from the test: the destructor of a future from std::async waits for its
        // thread and would hang. O_NONBLOCK makes the open fail at once if nobody is reading.
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0)
            ::close(fd);
    }
    ASSERT_TRUE(finished) << "the metadata reader blocked on a FIFO";
    EXPECT_EQ(pending.get().version, "");
}

TEST_F(NamMetadata, StringsAreSanitisedAndBadEscapesKeptRaw) {
    // The literal is split after \xFF because b is a hex digit and would otherwise be taken into
    // the escape.
    NamFileSummary s = Summary("{\"metadata\":{\"name\":\"a\xFF" "b\",\"gear_model\":\"x\\qy\",\"tone_type\":\"\\u00e9\"}}");
    // The invalid byte becomes U+FFFD, which is EF BF BD in UTF-8.
    EXPECT_EQ(s.name, "a\xEF\xBF\xBD" "b");
    // \q is not a JSON escape, so both the backslash and the letter stay.
    EXPECT_EQ(s.gear_model, "x\\qy");
    EXPECT_EQ(s.tone_type, "\xC3\xA9");
    EXPECT_EQ(SanitizeUtf8("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");        // overlong
    // Replacement is per byte, not per sequence: three bad bytes give three U+FFFD, just as the
    // two overlong bytes above give two.
    EXPECT_EQ(SanitizeUtf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
    EXPECT_EQ(SanitizeUtf8("\xF4\x90\x80\x80").substr(0, 3), "\xEF\xBF\xBD");   // above U+10FFFF
    EXPECT_EQ(SanitizeUtf8("\xF0\x9F\x8E\xB8"), "\xF0\x9F\x8E\xB8");             // valid 4-byte
    // The input is the whole token, including its surrounding quotes.
    EXPECT_EQ(DecodeJsonString("\"a\\\"b\""), "a\"b");
}

// The weights (and any other bulky value) are skipped as bytes, never built as a tree:
// the heap is touched a fixed handful of times however large the file is.
TEST_F(NamMetadata, LargeFileIsStreamedNotLoaded) {
    // The name is placed after both bulky arrays, so the reader has to get past them to find it.
    std::string text = R"({"version":"0.5.4","architecture":"WaveNet","weights":[)";
    for (int i = 0; i < 1000000; ++i)
        text += (i ? ",0." : "0.") + std::to_string(i % 997);
    text += R"(],"extra":[)";
    for (int i = 0; i < 100000; ++i)
        text += std::string(i ? "," : "") + R"({"k":"v","n":[1]})";
    text += R"(],"metadata":{"name":"after the weights"}})";
    const fs::path p = WriteFile(text, "big.nam");
    NamFileSummary s;
    // The text is built and written beforehand, so that the count covers the read alone.
    const std::uint64_t heap = CountHeapOperations([&] { s = ReadNamFileSummary(p); });
    EXPECT_EQ(s.name, "after the weights");
    EXPECT_EQ(s.version, "0.5.4");
    // The limit is tiny next to the 1,100,000 array elements, so even one allocation per element
    // would exceed it by far.
    EXPECT_LT(heap, 200u);
}

TEST(NamGearWords, NormalizeTokenAndGearType) {
    // Outer blanks are trimmed, letters lowered, and spaces and underscores turned into hyphens. A
    // tab inside the text is left as it is.
    EXPECT_EQ(NormalizeToken("  Full Rig \t"), "full-rig");
    EXPECT_EQ(NormalizeToken("AMP_CAB"), "amp-cab");
    EXPECT_EQ(NormalizeToken("a\tb"), "a\tb");
    struct Case {
        std::string text;
        std::optional<std::string> gear;
    };
    // Combined words resolve to one type: an amp with a cab is a full rig, while a pedal with an
    // amp counts as an amp. Unknown or blank text gives nullopt, so callers can tell it from a
    // real match.
    for (const Case& c : std::vector<Case>{{" Full Rig ", "full-rig"}, {"AMP_CAB", "full-rig"}, {"amp+cab", "full-rig"},
                                           {"Pedal Amp", "amp"}, {"amp", "amp"}, {"Outboard", "preamp"},
                                           {"studio", "preamp"}, {"Stompbox", "pedal"}, {"FX", "pedal"},
                                           {"IR", "cab"}, {"Cabinet", "cab"}, {"amp-pedal-cab", "full-rig"},
                                           {"synth", std::nullopt}, {"", std::nullopt}, {"   ", std::nullopt}})
        EXPECT_EQ(NormalizeGearType(c.text), c.gear) << c.text;
}

TEST(NamGearWords, CategoryOfRecords) {
    // Sources are tried in order: the category key, then the gear keys, then the third argument,
    // and finally "amp" for this type. A value that is not recognised, such as "?", falls through
    // to the next source instead of ending the search.
    EXPECT_EQ(ReadGearCategory("nam", {{"tone3000Category", "pedal"}, {"gear_type", "amp"}}, "cab"), "pedal");
    EXPECT_EQ(ReadGearCategory("nam", {{"tone3000Category", "?"}, {"gear", "Stomp"}}, "cab"), "pedal");
    EXPECT_EQ(ReadGearCategory("nam", {{"gear_type", "Full Rig"}}, "x"), "full-rig");
    EXPECT_EQ(ReadGearCategory("nam", {}, "cabinet"), "cab");
    EXPECT_EQ(ReadGearCategory("nam", {{"gear_type", "spaceship"}}, "whatever"), "amp");
    // For "ir" the callback supplies the category; without one, the third argument comes back
    // unchanged.
    EXPECT_EQ(ReadGearCategory("ir", {}, "room", [] { return std::string("cab"); }), "cab");
    EXPECT_EQ(ReadGearCategory("ir", {}, "room"), "room");
    // For this type the gear metadata is ignored and the third argument keeps its capital letter.
    EXPECT_EQ(ReadGearCategory("preset", {{"gear_type", "amp"}}, "Lead"), "Lead");
    // A type local to the test shows that the overload accepts a record by its type and metadata
    // members, not by a fixed class.
    struct Record {
        std::string type = "nam";
        NamMetadataMap metadata{{"gear", "preamp"}};
    } record;
    EXPECT_EQ(ReadGearCategory(record, "amp"), "preamp");
}

TEST(NamEffectTypes, ExactIdsAndUuidsOnly) {
    for (const char* yes : {"49ea214c-91e6-41f9-bd27-ad6eec0ae90a", "amp_nam_optimized",
                            "2eb53b40-6139-4696-8820-387ac56ffa91", "amp_nam", "c3263344-65e4-4b7e-b102-ea625700e12f",
                            "fx_nam", "8a22c0f8-413b-42c1-b9ba-d543cf011d9e", "amp_nam_blend"})
        EXPECT_TRUE(IsNamEffectType(yes)) << yes;
    // Matching is exact: a change of case, a trailing space or a bare part of an id is refused,
    // even for an id accepted above in lower case.
    for (const char* no : {"nam", "AMP_NAM", "", "amp_nam ", "49EA214C-91E6-41F9-BD27-AD6EEC0AE90A", "amp_sim"})
        EXPECT_FALSE(IsNamEffectType(no)) << no;
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
