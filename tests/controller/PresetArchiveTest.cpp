/*
 * Builds small zip archives in memory and checks what the preset reader, the zip reader and the
 * file name helpers accept, change or refuse. In the reading tests, preset JSON is dumped to text,
 * packed with BuildZip and handed to ReadPresetArchive, whose result and error text are then
 * compared with a table row. The limit tests do the same with ZipLimits lowered, so that a few
 * kilobytes are enough to reach a bound. The last part covers names taken from archives: cleaning
 * them, keeping them inside the output folder and giving colliding ones different files.
 */
#include <filesystem>
#include <optional>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "controller/presets/ArchiveFileNames.h"
#include "controller/presets/PresetArchive.h"
#include "controller/presets/ZipArchiveReader.h"
#include "tests/controller/ControllerTestSupport.h"
#include "tests/controller/ZipFixtures.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

using nlohmann::json;
namespace fs = std::filesystem;

// One scene holding the chain input, amp, output. The amp's id contains a space and its resource
// carries an absolute path on purpose: the import test below checks that both are gone after
// reading. In the nested braces, a list of string-keyed pairs becomes a JSON object and one more
// pair of braces around it makes an array, so dropping a level changes the document's shape.
json PresetJson(const std::string& id, const std::string& name) {
    return json{{"id", id},
                {"name", name},
                {"scenes",
                 {{{"id", "scene-1"},
                   {"title", "Scene 1"},
                   {"graph",
                    {{"nodes", {{{"id", "__input__"}, {"type", "input"}},
                                {{"id", "amp 1"}, {"type", "amp_builtin"}, {"resources", {{{"resourceType", "nam"}, {"resourceId", "m1"}, {"filePath", "/home/maker/amp.nam"}}}}},
                                {{"id", "__output__"}, {"type", "output"}}}},
                     {"edges", {{{"from", "__input__"}, {"to", "amp 1"}}, {{"from", "amp 1"}, {"to", "__output__"}}}}}}}}}};
}

std::string Text(const json& value) { return value.dump(); }

// Bytes that do not compress: a stand-in for a model or an impulse file.
std::string NoiseBytes(std::size_t size, unsigned seed) {
    // The standard fixes the output of mt19937 for a given seed, so sizes and compression results
    // repeat from run to run, and different seeds give files with different content.
    std::mt19937 random(seed);
    std::string out(size, '\0');
    for (char& c : out) c = static_cast<char>(random() & 0xff);
    return out;
}

// ---------------------------------------------------------------------------------------
// Reading archives

struct ReadCase {
    // Also becomes the last part of the test's name, so it must be unique in the table and hold
    // only letters, digits or underscores. The name "NotAZip" is compared in the test body as
    // well.
    const char* name;
    std::vector<ZipFixtureEntry> entries;
    const char* error; // "" when the read succeeds; a prefix of the error otherwise
    // The two counts are compared only when the read is expected to succeed.
    std::size_t presets = 0;
    std::size_t resources = 0;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ReadCase. Without it a failure would print the raw bytes of the struct.
void PrintTo(const ReadCase& k, std::ostream* out) { *out << k.name; }

class ArchiveReading : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ArchiveReading, ReadsOrRefusesWithTheReason) {
    const ReadCase& k = GetParam();
    // The one case that bypasses BuildZip: its entry list is ignored and four plain bytes are read
    // instead.
    const ByteBuffer bytes = std::string(k.name) == "NotAZip" ? ByteBuffer{'j', 'u', 'n', 'k'} : BuildZip(k.entries);
    std::string error;
    // The bytes are passed in, so the folder need not exist. It is there for the RefusedPreset
    // case, whose error names the archive by its file name without the folder.
    const PresetArchive archive = ReadPresetArchive("/somewhere/pack.quillvane.presets", bytes, error);
    if (std::string(k.error).empty()) {
        ASSERT_TRUE(archive.ok) << k.name << ": " << error;
        EXPECT_EQ(archive.presets.size(), k.presets) << k.name;
        EXPECT_EQ(archive.resources.size(), k.resources) << k.name;
    } else {
        EXPECT_FALSE(archive.ok) << k.name;
        // Searching backwards from position 0 can match only at the start, so this is a "starts
        // with" test. It lets a row give just the stable beginning of a JSON library message,
        // whose remainder depends on the input.
        EXPECT_EQ(error.rfind(k.error, 0), 0u) << k.name << ": " << error;
        EXPECT_TRUE(archive.presets.empty() && archive.resources.empty()) << k.name << ": nothing read is returned";
    }
}

const std::string kAmp = NoiseBytes(3000, 1);
const json kAmpEntry = {{"id", "m1"}, {"type", "nam"}, {"fileName", "Amp.nam"}};

// BothDocumentsReadTheSingle offers one preset in preset.json and two in presets.json; the
// expected count of 1 shows that preset.json wins. An empty presets array is refused, but [1, "x"]
// is accepted with 0 presets because its elements are merely skipped. Resource entries differ in
// the same way: an unknown type, an absent fileName or a non-object is skipped, while a usable
// entry whose file is not in the zip, or a member of the wrong JSON type, refuses the whole
// archive. NestedTooDeep uses 400 levels against the limit of 128.
INSTANTIATE_TEST_SUITE_P(
    Archives, ArchiveReading,
    ::testing::Values(
        ReadCase{"Single", {{"preset.json", Text({{"preset", PresetJson("a", "A")}, {"resources", {kAmpEntry}}})}, {"resources/Amp.nam", kAmp}}, "", 1, 1},
        ReadCase{"BothDocumentsReadTheSingle",
                 {{"preset.json", Text({{"preset", PresetJson("a", "A")}})},
                  {"presets.json", Text({{"presets", {PresetJson("b", "B"), PresetJson("c", "C")}}})}}, "", 1, 0},
        ReadCase{"NamesMatchIgnoringCase",
                 {{"PRESETS.JSON", Text({{"presets", {PresetJson("b", "B")}}, {"resources", {kAmpEntry}}})}, {"Resources/AMP.NAM", kAmp}}, "", 1, 1},
        ReadCase{"NotAZip", {}, "Invalid zip archive"},
        ReadCase{"NoDocument", {{"readme.txt", "hello"}}, "Archive is missing preset.json or presets.json"},
        ReadCase{"RootNotAnObject", {{"presets.json", "[1]"}}, "Archive JSON is invalid"},
        ReadCase{"NotJson", {{"presets.json", "{\"presets\": "}}, "[json.exception.parse_error"},
        ReadCase{"NestedTooDeep", {{"presets.json", std::string(400, '[') + std::string(400, ']')}}, "Archive JSON is nested deeper than 128 levels"},
        ReadCase{"SingleWithoutPreset", {{"preset.json", Text({{"presets", {PresetJson("b", "B")}}})}}, "Archive has no preset data"},
        ReadCase{"EmptyCollection", {{"presets.json", Text({{"presets", json::array()}})}}, "Archive has no presets data"},
        ReadCase{"CollectionOfNonObjects", {{"presets.json", Text({{"presets", {1, "x"}}})}}, "", 0, 0},
        ReadCase{"UnusableResourceEntriesSkipped",
                 {{"presets.json", Text({{"presets", {PresetJson("b", "B")}},
                                         {"resources", {{{"id", "w"}, {"type", "wasm"}, {"fileName", "w.wasm"}},
                                                        {{"id", "n"}, {"type", "nam"}},
                                                        "junk"}}})},
                  {"resources/w.wasm", "x"}}, "", 1, 0},
        ReadCase{"ListedFileMissing",
                 {{"presets.json", Text({{"presets", {PresetJson("b", "B")}}, {"resources", {{{"id", "c"}, {"type", "ir"}, {"fileName", "cab.wav"}}}}})}},
                 "Archive resource missing: resources/cab.wav"},
        ReadCase{"MemberOfWrongType",
                 {{"presets.json", Text({{"presets", {PresetJson("b", "B")}}, {"resources", {{{"id", 5}, {"type", "ir"}, {"fileName", "c.wav"}}}}})}},
                 "[json.exception.type_error"},
        ReadCase{"LegacyRemoteTypeOfWrongType",
                 {{"presets.json", Text({{"presets", {PresetJson("b", "B")}}, {"tone3000Resources", {{{"id", "r"}, {"type", 1}}}}})}},
                 "[json.exception.type_error"},
        ReadCase{"RefusedPreset", {{"presets.json", Text({{"presets", {PresetJson("b", "B"), {{"scenes", {{{"id", 3}}}}}}}})}},
                 "Failed to parse preset JSON from archive pack.quillvane.presets"}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return info.param.name; });

TEST(ArchiveReader, ImportedPresetsForgetTheMakersPathsAndGetPlainNodeIds) {
    const ByteBuffer bytes = BuildZip({{"preset.json", Text({{"preset", PresetJson("a", "A")}, {"resources", {json{{"id", "m1"}, {"type", "nam"}, {"fileName", "Amp.nam"}}}}})},
                                       {"resources/Amp.nam", kAmp}});
    std::string error;
    const PresetArchive archive = ReadPresetArchive("a.quillvane.preset", bytes, error);
    ASSERT_TRUE(archive.ok) << error;
    ASSERT_EQ(archive.resources.size(), 1u);
    EXPECT_EQ(archive.resources[0].name, "m1") << "no name: the id";
    EXPECT_EQ(std::string(archive.resources[0].bytes.begin(), archive.resources[0].bytes.end()), kAmp);
    const SignalGraph& graph = archive.presets.at(0).scenes.at(0).graph;
    ASSERT_EQ(graph.nodes.size(), 3u);
    // Relies on the reader keeping the node order of the document: index 1 is the amp between
    // input and output.
    const GraphNode& amp = graph.nodes[1];
    EXPECT_NE(amp.id, "amp 1");
    EXPECT_TRUE(IsPlainNodeId(amp.id));
    ASSERT_EQ(amp.resources.size(), 1u);
    EXPECT_TRUE(amp.resources[0].filePath.empty()) << "an imported preset never points at the maker's files";
    ASSERT_EQ(graph.edges.size(), 2u);
    // Edges refer to nodes by id, so renaming the amp has to rename both edge ends too; otherwise
    // the chain would be cut at the amp.
    EXPECT_EQ(graph.edges[0].to, amp.id);
    EXPECT_EQ(graph.edges[1].from, amp.id);
}

// The folder and a preset ending in any letter case are dropped, then the rest is cleaned, so the
// space in "Blues Kit" becomes an underscore. Only the ending goes: "rig.live" keeps its inner
// dot, and ".zip" is not a preset ending. Removing ".preset" from "...preset" leaves two dots,
// which clean to nothing, hence the fallback "resource".
TEST(ArchiveNames, ShortNameFromTheFileName) {
    EXPECT_EQ(ArchiveNameFromFileName("/x/Blues Kit.QUILLVANE.PRESETS"), "Blues_Kit");
    EXPECT_EQ(ArchiveNameFromFileName("rig.live.preset"), "rig.live");
    EXPECT_EQ(ArchiveNameFromFileName("set.zip"), "set.zip");
    EXPECT_EQ(ArchiveNameFromFileName("...preset"), "resource");
}

// ---------------------------------------------------------------------------------------
// Limits: what an archive may expand to

struct LimitCase {
    const char* name;
    ZipLimits limits;
    std::vector<ZipFixtureEntry> resources; // each listed as an "ir" entry
    const char* error;                      // "" when accepted
};

void PrintTo(const LimitCase& k, std::ostream* out) { *out << k.name; }

// Sizes are in bytes. The first three parameters share a type, so swapped arguments compile
// without complaint. The defaults for entry count and archive size are far above what the other
// cases need, which leaves each of those cases with one limit to hit.
ZipLimits Limits(std::uint64_t entry, std::uint64_t total, std::uint64_t floor, double ratio, std::uint64_t entries = 4096,
                 std::uint64_t archive = 512ull << 20) {
    ZipLimits l;
    l.maxEntryBytes = entry;
    l.maxTotalBytes = total;
    l.ratioFloor = floor;
    l.maxRatio = ratio;
    l.maxEntries = entries;
    l.maxArchiveBytes = archive;
    return l;
}

class ArchiveLimits : public ::testing::TestWithParam<LimitCase> {};

// Turns each resource into a listed "ir" entry plus a zip entry under "resources/", then reads the
// archive with the limits of the case. The messages are compared in full, so the number of bytes
// or entries they quote is checked too.
TEST_P(ArchiveLimits, RefuseWhatExpandsTooFar) {
    const LimitCase& k = GetParam();
    json list = json::array();
    std::vector<ZipFixtureEntry> entries;
    for (const ZipFixtureEntry& r : k.resources) {
        list.push_back({{"id", r.name}, {"type", "ir"}, {"fileName", r.name}});
        // The deflate flag has to be carried over: cases that set it to false need their bytes
        // stored at full size.
        entries.push_back({"resources/" + r.name, r.bytes, r.deflate});
    }
    // The document goes in last because it needs the finished list, but is placed first in the
    // zip. It counts as an entry itself: TooManyEntries has three resources, which with
    // presets.json makes 4 against a limit of 3.
    entries.insert(entries.begin(), {"presets.json", Text({{"presets", {PresetJson("b", "B")}}, {"resources", list}})});
    std::string error;
    const PresetArchive archive = ReadPresetArchive("p.quillvane.presets", BuildZip(entries), error, k.limits);
    if (std::string(k.error).empty()) {
        EXPECT_TRUE(archive.ok) << k.name << ": " << error;
        EXPECT_EQ(archive.resources.size(), k.resources.size()) << k.name;
    } else {
        EXPECT_FALSE(archive.ok) << k.name;
        EXPECT_EQ(error, k.error) << k.name;
    }
}

// Each refused case stays within the other limits, so the message shows which check fired.
// TotalTooLarge: two files of 40960 bytes make 81920 and fit in 102400, the third makes 122880.
// ZipBomb: 4 MiB of zeros is under the 8 MiB size limits but deflates to far less than a
// hundredth. The 60 KiB of zeros compress about as well, yet pass because they stay below the
// ratio floor of 64 KiB. ArchiveTooLarge stores 40960 bytes uncompressed, so the zip itself
// exceeds 32768.
INSTANTIATE_TEST_SUITE_P(
    Archives, ArchiveLimits,
    ::testing::Values(
        LimitCase{"WithinEveryLimit", Limits(64 << 10, 256 << 10, 64 << 10, 100), {{"a.wav", NoiseBytes(40 << 10, 2)}, {"b.wav", NoiseBytes(40 << 10, 3)}}, ""},
        LimitCase{"EntryTooLarge", Limits(64 << 10, 1 << 20, 1 << 20, 1000), {{"big.wav", NoiseBytes(100 << 10, 4), false}},
                  "Archive entry resources/big.wav is larger than 65536 bytes"},
        LimitCase{"TotalTooLarge", Limits(64 << 10, 100 << 10, 1 << 20, 1000),
                  {{"a.wav", NoiseBytes(40 << 10, 5)}, {"b.wav", NoiseBytes(40 << 10, 6)}, {"c.wav", NoiseBytes(40 << 10, 7)}},
                  "Archive expands to more than 102400 bytes"},
        LimitCase{"ZipBomb", Limits(8 << 20, 8 << 20, 64 << 10, 100), {{"bomb.wav", std::string(4 << 20, '\0')}},
                  "Archive entry resources/bomb.wav expands too far to be genuine (a zip bomb)"},
        LimitCase{"SmallCompressibleFileIsNoBomb", Limits(8 << 20, 8 << 20, 64 << 10, 100), {{"quiet.wav", std::string(60 << 10, '\0')}}, ""},
        LimitCase{"TooManyEntries", Limits(8 << 20, 8 << 20, 1 << 20, 1000, 3),
                  {{"a.wav", "1"}, {"b.wav", "2"}, {"c.wav", "3"}}, "Archive holds more than 3 entries"},
        LimitCase{"ArchiveTooLarge", Limits(8 << 20, 8 << 20, 1 << 20, 1000, 4096, 32 << 10),
                  {{"a.wav", NoiseBytes(40 << 10, 8), false}}, "Archive is larger than 32768 bytes"}),
    [](const ::testing::TestParamInfo<LimitCase>& info) { return info.param.name; });

TEST(ZipReader, ADirectoryOrAMissingEntryIsNoFile) {
    const ByteBuffer bytes = BuildZip({{"resources/", ""}, {"resources/a.nam", "abc"}});
    std::string error;
    auto reader = ZipArchiveReader::Open(bytes, error);
    ASSERT_TRUE(reader) << error;
    EXPECT_FALSE(reader->Extract("resources/", error));
    EXPECT_EQ(error, "Archive entry is a folder: resources/");
    EXPECT_FALSE(reader->Extract("missing", error));
    // Lets a caller tell an entry that is not there from one refused for its size.
    EXPECT_FALSE(reader->LastRefusalWasALimit());
    const auto a = reader->Extract("RESOURCES/A.NAM", error);
    ASSERT_TRUE(a);
    EXPECT_EQ(std::string(a->begin(), a->end()), "abc");
    // The suffix is matched without regard to case, and the name comes back as stored in the zip,
    // not as asked for.
    const auto first = ReadFirstZipEntryWithSuffix(bytes, {".NAM"});
    ASSERT_TRUE(first);
    EXPECT_EQ(first->name, "resources/a.nam");
}

// ---------------------------------------------------------------------------------------
// Names of files written from archives

struct NameCase {
    const char* input;
    const char* cleaned;
};

// The inputs hold slashes, dots and control characters, which test names may not contain. The
// suite below therefore has no name function and its tests are numbered; this output is what
// identifies a failing row.
void PrintTo(const NameCase& k, std::ostream* out) { *out << k.input; }

class CleanedFileNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(CleanedFileNames, KeepOnlyTheWhitelist) { EXPECT_EQ(SanitizeFileName(GetParam().input), GetParam().cleaned); }

// Separators and colons are deleted rather than cut at, so "/abs/x.nam" becomes "absx.nam"; spaces
// and tabs turn into underscores, and the two UTF-8 bytes of an accented letter vanish. Leading
// and trailing dots go as well, and if nothing is left the name is "resource". Windows device
// names get an underscore in front even with an extension, as in "con.txt", while COM0 and CONSOLE
// are not reserved and stay.
INSTANTIATE_TEST_SUITE_P(Names, CleanedFileNames,
                         ::testing::Values(NameCase{"../../x.nam", "x.nam"}, NameCase{"C:\\x.nam", "Cx.nam"},
                                           NameCase{"/abs/x.nam", "absx.nam"}, NameCase{"CON", "_CON"},
                                           NameCase{"con.txt", "_con.txt"}, NameCase{"LPT9.wav", "_LPT9.wav"},
                                           NameCase{"COM0", "COM0"}, NameCase{"CONSOLE", "CONSOLE"},
                                           NameCase{"<>|?*", "resource"}, NameCase{"name...", "name"},
                                           NameCase{"...", "resource"}, NameCase{"", "resource"},
                                           NameCase{"a b\tc.nam", "a_b_c.nam"}, NameCase{"caf\xC3\xA9.nam", "caf.nam"},
                                           NameCase{"nul\0x", "_nul"}));

TEST(ArchiveOutputPaths, EntryNamesNeverLeaveTheFolder) {
    TempFolder temp;
    const fs::path folder = temp.path() / "pack";
    // Shared by the whole loop, since it remembers the names already handed out; a fresh one per
    // entry could not keep two entries apart.
    UniqueFileNames names;
    std::set<fs::path> seen;
    for (const char* hostile : {"../../x.nam", "C:\\x.nam", "/abs/x.nam", "resources/../../../etc/passwd", "..", "a/b/",
                                "\\\\server\\share\\x.nam"}) {
        const fs::path out = ArchiveOutputPath(folder, hostile, names);
        // Stricter than the next check, which would also accept a file in a subfolder.
        EXPECT_EQ(out.parent_path(), folder) << hostile;
        EXPECT_TRUE(IsPathInsideFolder(out, folder)) << hostile;
        const std::string file = out.filename().string();
        // Where the backslash is not a path separator, filename() would keep it as an ordinary
        // character, so it is looked for explicitly.
        EXPECT_EQ(file.find_first_of("/\\:"), std::string::npos) << hostile;
        EXPECT_NE(file, "..") << hostile;
        EXPECT_TRUE(seen.insert(out).second) << hostile << " landed on a file another entry got";
    }
}

// Claim takes the cleaned name and the source name it came from. "a b.nam" comes first and gets
// the plain "a_b.nam"; a different source that cleans to the same name gets a hash added before
// the extension. The hash is of the source name, as the tab variant shows: hashing the cleaned
// name would give the second and third source the same file. Claiming again with a known source
// returns its earlier name.
TEST(ArchiveOutputPaths, NamesThatCollideAfterCleaningGetTheStemPlusShortHash) {
    UniqueFileNames names;
    EXPECT_EQ(names.Claim("a_b.nam", "a b.nam"), "a_b.nam");
    const std::string second = names.Claim("a_b.nam", "a_b.nam");
    EXPECT_EQ(second, "a_b-" + ShortHashText("a_b.nam") + ".nam");
    EXPECT_EQ(ShortHashText("a_b.nam").size(), 12u);
    EXPECT_EQ(names.Claim("a_b.nam", "a_b.nam"), second) << "the same source name keeps its file";
    EXPECT_EQ(names.Claim("a_b.nam", "a b.nam"), "a_b.nam");
    const std::string third = names.Claim("a_b.nam", "a\tb.nam");
    EXPECT_EQ(third, "a_b-" + ShortHashText("a\tb.nam") + ".nam");
    EXPECT_NE(third, second);
}

TEST(ArchiveOutputPaths, ParentReferencesAndLinksOutsideAreRefused) {
    TempFolder temp;
    const fs::path folder = temp.path() / "lib";
    fs::create_directories(folder / "sub");
    fs::create_directories(temp.path() / "outside");
    EXPECT_TRUE(IsPathInsideFolder(folder / "sub" / "x.nam", folder));
    // Begins with the folder when compared part by part, but the ".." leads out of it, so the path
    // must be resolved before comparing.
    EXPECT_FALSE(IsPathInsideFolder(folder / ".." / "outside" / "x.nam", folder));
    EXPECT_FALSE(IsPathInsideFolder(folder, folder));
    EXPECT_FALSE(IsPathInsideFolder(temp.path() / "library-other" / "x", folder)) << "a shared prefix is not inside";
    // The path through the link looks as if it were inside, and only following the link shows that
    // it ends in "outside". This overload throws when the link cannot be created, for example on
    // Windows without the right to make symbolic links.
    fs::create_directory_symlink(temp.path() / "outside", folder / "link");
    EXPECT_FALSE(IsPathInsideFolder(folder / "link" / "x.nam", folder));
    // Dot parts are dropped, not resolved: resolving would give "b/d", here a, b, c and d all
    // remain. Backslashes separate parts as well.
    EXPECT_EQ(SanitizeRelativePath("a/../b/./c\\..\\d"), fs::path("a") / "b" / "c" / "d");
    EXPECT_TRUE(SanitizeRelativePath("../..").empty());
}

// A prefix is 64 hash characters and a dash. Repeats are recognised in either letter case and the
// first spelling is kept; a single prefix is left alone. Truncation counts the extension: 12
// characters less the 4 of ".wav" leave 8 for the stem, "averyver".
TEST(ArchiveOutputPaths, RepeatedHashPrefixesCollapse) {
    const std::string h(64, 'a');
    const std::string upper(64, 'A');
    EXPECT_EQ(CollapseRepeatedHashPrefix(h + "-" + upper + "-" + h + "-amp.nam"), h + "-amp.nam");
    EXPECT_EQ(CollapseRepeatedHashPrefix(h + "-amp.nam"), h + "-amp.nam");
    EXPECT_EQ(TruncateResourceFileName("averyveryverylongname.wav", 12), "averyver.wav") << "12 characters, extension kept";
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
