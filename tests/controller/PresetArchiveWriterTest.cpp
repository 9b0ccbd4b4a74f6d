/*
 * Checks the writing side of preset archives, mainly by reading the result back with the same
 * reader that imports use. Presets and resources go through BuildPresetArchive to zip bytes, and
 * ReadPresetArchive must return equal documents, resources and folders. Further tests cover input
 * that the writer refuses, down to the entry names in WriteZipArchive. The rest checks how export
 * file names and paths end up with exactly one archive ending.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "controller/presets/PresetArchive.h"
#include "controller/presets/PresetDocumentJson.h"
#include "controller/presets/ZipArchiveWriter.h"
#include "tests/controller/PresetArchiveTestSupport.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

using nlohmann::json;

// The name differs from the id so that a lost name shows, because the reader falls back to the id.
// The hash is not computed from the bytes; the round trip expects it back as given.
ArchiveResource Resource(const std::string& id, const std::string& fileName, const std::string& bytes) {
    ArchiveResource r;
    r.id = id;
    r.name = id + " name";
    r.category = "cab";
    r.type = "ir";
    r.fileName = fileName;
    r.hash = "abc";
    r.bytes.assign(bytes.begin(), bytes.end());
    return r;
}

// What the reader returns is what was written: the same preset documents in order and
// each resource with its bytes, for one preset ("preset.json") and for several.
TEST(PresetArchiveWriter, TheReaderReadsBackWhatWasWritten) {
    for (std::size_t count : {std::size_t(1), std::size_t(3)}) {
        std::vector<Preset> presets;
        for (std::size_t i = 0; i < count; ++i)
            presets.push_back(ArchiveGainPreset("p" + std::to_string(i), "Preset " + std::to_string(i), 0.25 * (i + 1), "cab"));
        // No preset refers to "room", yet it must be in the archive: the writer stores the
        // resources it is handed, not just those in use.
        const std::vector<ArchiveResource> resources = {Resource("cab", "Cab One.wav", CabWav()),
                                                        Resource("room", "room.wav", std::string(3000, '\x7f'))};
        // Names p0 because that preset exists for both counts.
        const json folders = json::array({{{"name", "Live"}, {"presetIds", {"p0"}}}});
        std::string error;
        const auto bytes = BuildPresetArchive(presets, resources, folders, error);
        ASSERT_TRUE(bytes) << error;

        const auto single = ReadZipEntry(*bytes, "preset.json");
        EXPECT_EQ(single.has_value(), count == 1) << "the single form is used for exactly one preset";

        PresetArchive read = ReadPresetArchive("x.quillvane.presets", *bytes, error);
        ASSERT_TRUE(read.ok) << error;
        // Must stop the test on a mismatch, since the loop below indexes both lists by the same
        // count.
        ASSERT_EQ(read.presets.size(), count);
        for (std::size_t i = 0; i < count; ++i)
            EXPECT_EQ(PresetDocumentToJson(read.presets[i]), PresetDocumentToJson(presets[i])) << i;
        ASSERT_EQ(read.resources.size(), resources.size());
        for (std::size_t i = 0; i < resources.size(); ++i) {
            EXPECT_EQ(read.resources[i].id, resources[i].id);
            EXPECT_EQ(read.resources[i].name, resources[i].name);
            EXPECT_EQ(read.resources[i].category, resources[i].category);
            EXPECT_EQ(read.resources[i].fileName, resources[i].fileName);
            EXPECT_EQ(read.resources[i].hash, resources[i].hash);
            EXPECT_EQ(read.resources[i].bytes, resources[i].bytes);
        }
        EXPECT_EQ(read.presetFolders, folders);
    }
}

// A resource the reader could not find again is refused rather than written half.
TEST(PresetArchiveWriter, RefusesResourcesTheReaderCouldNotFind) {
    const std::vector<Preset> presets = {ArchiveGainPreset("p", "P", 0.5)};
    std::string error;
    // The reader looks up entries without regard to letter case, so these two names would lead to
    // the same file.
    EXPECT_FALSE(BuildPresetArchive(presets, {Resource("a", "same.wav", "x"), Resource("b", "SAME.wav", "y")},
                                    json::array(), error));
    EXPECT_FALSE(error.empty());
    ArchiveResource wasm = Resource("w", "m.wasm", "z");
    // The reader skips resource entries of this type, so writing one would lose it on import.
    wasm.type = "wasm";
    EXPECT_FALSE(BuildPresetArchive(presets, {wasm}, json::array(), error));
    EXPECT_FALSE(BuildPresetArchive({}, {}, json::array(), error));
    EXPECT_EQ(error, "No presets to export");
}

// Entry names must be non-empty and distinct; equal content under two names is fine.
TEST(PresetArchiveWriter, RepeatedEntryNamesAreRefused) {
    const std::string a = "a";
    std::string error;
    EXPECT_FALSE(WriteZipArchive({{"x.json", AsBytes(a)}, {"x.json", AsBytes(a)}}, error));
    EXPECT_FALSE(WriteZipArchive({{"", AsBytes(a)}}, error));
    const auto ok = WriteZipArchive({{"x.json", AsBytes(a)}, {"y.json", AsBytes(a)}}, error);
    ASSERT_TRUE(ok) << error;
    // An empty optional compares unequal to a buffer, so an absent entry fails the check without
    // being dereferenced.
    EXPECT_EQ(ReadZipEntry(*ok, "y.json"), ByteBuffer(a.begin(), a.end()));
}

struct NameCase {
    const char* name;
    const char* input;
    const char* expected;
};
void PrintTo(const NameCase& k, std::ostream* out) { *out << k.name; }

class ExportNameSuggestion : public ::testing::TestWithParam<NameCase> {};

TEST_P(ExportNameSuggestion, FollowsTheEndingRules) {
    EXPECT_EQ(SuggestedPresetExportName(GetParam().input), GetParam().expected);
}

// Known endings are recognised in any letter case, and a run of them is replaced by one in lower
// case. "a.quillvane.preset.quillvane.presets" stays a collection and becomes
// "a.quillvane.presets". A name without a known ending gets the single one appended, and ".zip" is
// kept as part of the name.
INSTANTIATE_TEST_SUITE_P(
    Names, ExportNameSuggestion,
    ::testing::Values(NameCase{"repeated collection ending", "x.quillvane.presets.quillvane.presets", "x.quillvane.presets"},
                      NameCase{"another ending gets the single one", "x.zip", "x.zip.quillvane.preset"},
                      NameCase{"the default name", "preset.quillvane.preset", "preset.quillvane.preset"},
                      NameCase{"mixed repeats end as a collection", "a.quillvane.preset.quillvane.presets", "a.quillvane.presets"},
                      NameCase{"letter case of the ending", "Set.QUILLVANE.PRESETS", "Set.quillvane.presets"},
                      NameCase{"a bare name", "Blues", "Blues.quillvane.preset"}),
    [](const auto& info) {
        // The case names are phrases, but GoogleTest accepts only letters, digits and underscores:
        // "a bare name" becomes "a_bare_name". They must still differ after the replacement.
        std::string n = info.param.name;
        // The cast matters because isalnum is undefined for negative char values other than EOF.
        for (char& ch : n)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

// Only the last path component is changed: the folder "d.quillvane.preset.quillvane.preset" keeps
// its repeated ending, since renaming it would point the export at another folder. Three endings
// collapse to one just as two do, and a single one is left alone.
TEST(ExportPath, RepeatedArchiveEndingsCollapseToOne) {
    EXPECT_EQ(CollapseRepeatedArchiveExtension("/d/x.quillvane.presets.quillvane.presets"),
              std::filesystem::path("/d/x.quillvane.presets"));
    EXPECT_EQ(CollapseRepeatedArchiveExtension("/d/x.quillvane.preset.quillvane.preset.quillvane.preset"),
              std::filesystem::path("/d/x.quillvane.preset"));
    EXPECT_EQ(CollapseRepeatedArchiveExtension("/d.quillvane.preset.quillvane.preset/x.zip"),
              std::filesystem::path("/d.quillvane.preset.quillvane.preset/x.zip"));
    EXPECT_EQ(CollapseRepeatedArchiveExtension("/d/x.quillvane.presets"), std::filesystem::path("/d/x.quillvane.presets"));
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
