// How a node gets its module and resource files, and how a module file is inspected
// without a node: network shares and the switch are refused before any file is read,
// resource slots follow "resourceSlotIndex", and every refusal says why.

#include <cmath>
#include <ostream>

#include <gtest/gtest.h>

#include "custom/wasm/WasmEffect.h"
#include "tests/custom/WasmTestSupport.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

// Checks how a node turns a list of resources and paths into a loaded module plus extra byte
// blocks, and which text it leaves when it refuses. The path and slot tests call the free
// functions alone; the others go through LoadResources, or through LoadModuleFile, which reads a
// descriptor without a node. Refusals follow an order that the tests pin down: a missing module
// entry is reported before the switch, and the switch and network paths are checked before files
// are read. The fixture gives each test a scratch directory and keeps custom effects on unless a
// test nests its own switch.
class WasmLoading : public ::testing::Test {
protected:
    ScopedCustomEffects on{true};
    ScratchDir dir;
};

struct PathCase {
    const char* path;
    bool network;
};

// GoogleTest prints a parameter through this operator; without it a failing case would be shown as
// the raw bytes of the struct.
std::ostream& operator<<(std::ostream& os, const PathCase& c) { return os << c.path; }

class NetworkPath : public ::testing::TestWithParam<PathCase> {};

// Only the spelling of the path decides, so the servers and files named in the cases need not
// exist.
TEST_P(NetworkPath, IsRecognisedFromItsFirstCharacters) {
    EXPECT_EQ(IsNetworkPath(GetParam().path), GetParam().network);
}

// In the C++ literals two backslashes stand for one. Either slash may form the leading pair, and
// the UNC word after a device prefix counts in lower case too. A device prefix followed by a drive
// letter is local, and the cut-off "UN" checks that a short path is not taken for a UNC one.
INSTANTIATE_TEST_SUITE_P(
    Paths, NetworkPath,
    ::testing::Values(PathCase{"\\\\server\\share\\fx.wasm", true}, PathCase{"//server/share/fx.wasm", true},
                      PathCase{"\\/server/fx.wasm", true}, PathCase{"/\\server\\fx.wasm", true},
                      PathCase{"\\\\?\\UNC\\server\\share\\fx.wasm", true},
                      PathCase{"\\\\.\\unc\\server\\share\\fx.wasm", true},
                      PathCase{"//?/C:/fx.wasm", true}, // a device prefix is written with backslashes
                      PathCase{"\\\\?\\C:\\fx\\a.wasm", false}, PathCase{"\\\\.\\C:\\a.wasm", false},
                      PathCase{"\\\\?\\UN", false}, PathCase{"C:\\fx\\a.wasm", false},
                      PathCase{"/home/user/fx.wasm", false}, PathCase{"fx/a.wasm", false}, PathCase{"/", false},
                      PathCase{"", false}));

TEST(ResourceSlotIndex, ReadsAFiniteNonNegativeNumberBelowTwoToThe32) {
    // The tag is an optional double, so the conversion to an unsigned slot has to reject whatever
    // does not fit.
    auto slot = [](std::optional<double> v) { return ReadResourceSlotIndex(FileResource("/x", v)); };
    EXPECT_EQ(slot(std::nullopt), std::nullopt);
    EXPECT_EQ(slot(0.0), 0u);
    EXPECT_EQ(slot(3.0), 3u);
    EXPECT_EQ(slot(2.7), 2u); // trailing digits ignored
    EXPECT_EQ(slot(4294967295.0), 4294967295u);
    // This is 2 to the 32, the first value that no longer fits 32 bits; the line above holds the
    // last one that does.
    EXPECT_EQ(slot(4294967296.0), std::nullopt);
    EXPECT_EQ(slot(-1.0), std::nullopt);
    // NaN compares false with both bounds, so a test for too small or too large alone would let it
    // through to an undefined conversion.
    EXPECT_EQ(slot(std::nan("")), std::nullopt);
    EXPECT_EQ(slot(INFINITY), std::nullopt);
}

TEST_F(WasmLoading, ANodeWithoutResourcesAsksForAModuleEvenWhenCustomEffectsAreOff) {
    WasmEffect node;
    EXPECT_FALSE(node.LoadResources({}, {}));
    EXPECT_EQ(node.LastError(), "WASM effect requires a module resource in slot 0.");
    // Two lists of different length count only their common part.
    EXPECT_FALSE(node.LoadResources({FileResource(WasmFixture("gain"))}, {}));
    EXPECT_EQ(node.LastError(), "WASM effect requires a module resource in slot 0.");
    // The same message with the switch off shows that the missing module is noticed before the
    // switch is looked at.
    ScopedCustomEffects off(false);
    EXPECT_FALSE(node.LoadResources({}, {}));
    EXPECT_EQ(node.LastError(), "WASM effect requires a module resource in slot 0.");
}

TEST_F(WasmLoading, CustomEffectsOffRefuseBothPathsBeforeAnyFileIsTouched) {
    // Overrides the fixture's switch for the rest of this test.
    ScopedCustomEffects off(false);
    WasmEffect node;
    const auto missing = dir.path() / "missing.wasm";
    EXPECT_FALSE(LoadModule(node, WasmFixture("gain")));
    EXPECT_EQ(node.LastError(), "Custom Effects are turned off in Settings, so this module was not loaded.");
    EXPECT_TRUE(node.ModuleBytes().empty());
    EXPECT_FALSE(node.IsReady());
    std::string error;
    // The file does not exist, yet the error speaks of the switch and not of a missing file, so
    // the switch is checked first.
    EXPECT_FALSE(WasmEffect::LoadModuleFile(missing, &error).has_value());
    EXPECT_EQ(error, "Custom Effects are turned off in Settings, so this module was not inspected.");
}

TEST_F(WasmLoading, ANetworkPathAnywhereInTheListRefusesTheLoadWithoutReadingAnything) {
    const auto module = WasmFixture("gain");
    WasmEffect node;
    // The network path stands second, behind a good local module. Nothing of that module is kept,
    // so the whole list has to be checked before the first file is read. The offending entry is in
    // the path list; the resource beside it only says "x".
    EXPECT_FALSE(node.LoadResources({FileResource(module), FileResource("x", 1.0)},
                                    {module, "\\\\server\\share\\table.bin"}));
    // The text shows the path with forward slashes, although it was given with backslashes.
    EXPECT_EQ(node.LastError(), "WASM effect resources are not loaded from network shares: //server/share/table.bin");
    EXPECT_TRUE(node.ModuleBytes().empty());
    EXPECT_FALSE(node.IsReady());
    std::string error;
    // Inspection without a node keeps the same rule, here for the device form of a network path.
    EXPECT_FALSE(WasmEffect::LoadModuleFile("\\\\?\\UNC\\srv\\fx.wasm", &error));
    EXPECT_EQ(error, "WASM modules are not loaded from network shares: //?/UNC/srv/fx.wasm");
}

TEST_F(WasmLoading, ALaterFileForSlotZeroReplacesTheEarlierAndBecomesTheModule) {
    const auto junk = dir.Write("junk.wasm", {1, 2, 3});
    const auto module = WasmFixture("legacy");
    WasmEffect node;
    // The first has no tag (position 0); the second says slot 0.
    ASSERT_TRUE(node.LoadResources({FileResource(junk), FileResource(module, 0.0)}, {junk, module}))
        << node.LastError();
    EXPECT_EQ(node.GetResourcePath(), module);
    EXPECT_EQ(node.ModuleBytes(), FileBytes(module));
    // Both files compete for slot 0, so the list holds one entry and the junk bytes are gone.
    ASSERT_EQ(node.ResourceBytes().size(), 1u);
    // LoadResources alone leaves the guest ready to run; the test never calls Prepare itself.
    EXPECT_TRUE(node.GuestReady());
}

TEST_F(WasmLoading, UntaggedResourcesTakeTheirPositionAndMissingExtraFilesStayEmpty) {
    const auto module = WasmFixture("gain");
    const auto a = dir.Write("a.bin", {1, 2});
    WasmEffect node;
    // No entry carries a tag, so they take slots 0, 1 and 2. The missing middle file must not move
    // the third one down, because a guest finds its resources by slot number.
    ASSERT_TRUE(node.LoadResources({FileResource(module), FileResource(dir.path() / "gone.bin"), FileResource(a)},
                                   {module, dir.path() / "gone.bin", a}))
        << node.LastError();
    ASSERT_EQ(node.ResourceBytes().size(), 3u);
    EXPECT_TRUE(node.ResourceBytes()[1].empty());
    EXPECT_EQ(node.ResourceBytes()[2], (std::vector<std::uint8_t>{1, 2}));
    // The guest counts three slots, the module's own and the empty one included.
    EXPECT_EQ(CallGuest(node, "prepared_slots"), 3);
    EXPECT_EQ(node.LastError(), "");
}

TEST_F(WasmLoading, AnEmptyOrMissingModuleFileLoadsNoModule) {
    const auto empty = dir.Write("empty.wasm", {});
    // An empty file, a missing one and a directory end in the same message, so a caller cannot
    // tell them apart by the text.
    for (const auto& file : {empty, dir.path() / "missing.wasm", dir.path()}) {
        WasmEffect node;
        EXPECT_FALSE(LoadModule(node, file)) << file;
        EXPECT_EQ(node.LastError(), "WASM effect could not load a module from resource slot 0.") << file;
        EXPECT_FALSE(node.IsReady());
    }
    // Only an extra resource, no slot 0.
    WasmEffect node;
    const auto a = dir.Write("a.bin", {1});
    // The tag 2 beats the position 0, so slot 0 stays without a file although the list has a first
    // entry.
    EXPECT_FALSE(node.LoadResources({FileResource(a, 2.0)}, {a}));
    EXPECT_EQ(node.LastError(), "WASM effect could not load a module from resource slot 0.");
}

TEST_F(WasmLoading, AResourceSlotFarBeyondAnyUseIsRefusedWithoutGrowingTheList) {
    const auto module = WasmFixture("gain");
    const auto a = dir.Write("a.bin", {1});
    WasmEffect node;
    // 4000000000 is a valid 32-bit slot number, so reading the tag does not stop it; the separate
    // limit of 4095 does. The list is indexed by slot and would otherwise need about four billion
    // entries.
    EXPECT_FALSE(node.LoadResources({FileResource(module), FileResource(a, 4000000000.0)}, {module, a}));
    EXPECT_EQ(node.LastError().rfind("WASM effect resource slot 4000000000 is beyond the highest supported slot 4095", 0), 0u)
        << node.LastError();
    EXPECT_TRUE(node.ResourceBytes().empty());
    EXPECT_FALSE(node.IsReady());
    // The highest supported slot loads.
    ASSERT_TRUE(node.LoadResources({FileResource(module), FileResource(a, 4095.0)}, {module, a})) << node.LastError();
    // The list reaches up to the highest slot in use: slot 4095 gives 4096 entries, though just
    // two files were loaded.
    EXPECT_EQ(node.ResourceBytes().size(), 4096u);
}

// Sparse files: their size is there without their bytes.
TEST_F(WasmLoading, ResourceFilesAreBoundedOneByOneAndTogetherBeforeTheyAreRead) {
    const auto module = WasmFixture("gain");
    auto sized = [this](const char* name, std::uintmax_t bytes) {
        const auto file = dir.Write(name, {});
        std::filesystem::resize_file(file, bytes);
        return file;
    };
    // One byte more than 256 x 1024 x 1024 = 268435456.
    const auto huge = sized("huge.bin", 268435457);
    WasmEffect node;
    EXPECT_FALSE(node.LoadResources({FileResource(module), FileResource(huge)}, {module, huge}));
    EXPECT_EQ(node.LastError(), "WASM effect resource is larger than the 256 MB limit: " + huge.generic_string());
    EXPECT_TRUE(node.ResourceBytes().empty());
    EXPECT_FALSE(node.IsReady());

    // Each of these two files is exactly at the limit for one file and passes it. Together they
    // make 536870912 bytes, and the module's own bytes bring the total above 512 MB.
    const auto full = sized("full.bin", 268435456);
    const auto more = sized("more.bin", 268435456);
    EXPECT_FALSE(node.LoadResources({FileResource(module), FileResource(full), FileResource(more)}, {module, full, more}));
    // The error names the file that takes the sum over the limit, not the first large one.
    EXPECT_EQ(node.LastError(),
              "WASM effect resources are larger than the 512 MB limit together: " + more.generic_string());
    EXPECT_TRUE(node.ResourceBytes().empty());
}

TEST_F(WasmLoading, ReloadingStartsFromACleanNode) {
    WasmEffect node;
    ASSERT_TRUE(LoadModule(node, WasmFixture("described")));
    EXPECT_EQ(node.Descriptor().name, "Fuzz Box");
    // This guest's prepare refuses. The descriptor of the module before it must not survive, while
    // the path already names the new file.
    EXPECT_FALSE(LoadModule(node, WasmFixture("prepare_seven")));
    EXPECT_EQ(node.Descriptor(), WasmGuestDescriptor{});
    EXPECT_EQ(node.GetResourcePath(), WasmFixture("prepare_seven"));
    ASSERT_TRUE(LoadModule(node, WasmFixture("legacy")));
    EXPECT_EQ(node.LastError(), "");
    // The latency comes from the guest, so it has to fall back to 0 below when the node loses its
    // module.
    EXPECT_EQ(node.GetLatencySamples(), 64);
    EXPECT_FALSE(node.LoadResources({}, {}));
    EXPECT_EQ(node.GetLatencySamples(), 0);
    EXPECT_TRUE(node.GetResourcePath().empty());
    EXPECT_FALSE(node.IsReady());
}

// ---- inspection ---------------------------------------------------------------------

TEST_F(WasmLoading, InspectionGivesTheDescriptorWithoutPreparingTheGuest) {
    // A marker text: if a successful inspection wrote to the error, the marker would be gone.
    std::string error = "untouched";
    const auto described = WasmEffect::LoadModuleFile(WasmFixture("described"), &error);
    ASSERT_TRUE(described.has_value()) << error;
    EXPECT_EQ(error, "untouched"); // written only on failure
    WasmEffect node;
    ASSERT_TRUE(LoadModule(node, WasmFixture("described")));
    // Inspection and loading must agree, or a module would be described differently before and
    // after it is put into a node.
    EXPECT_EQ(*described, node.Descriptor());

    // A module without a descriptor: the empty one.
    const auto plain = WasmEffect::LoadModuleFile(WasmFixture("gain"));
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(*plain, WasmGuestDescriptor{});
    EXPECT_EQ(plain->category, "utility");
    // Prepare is never called, so a module whose prepare refuses is still inspected.
    EXPECT_TRUE(WasmEffect::LoadModuleFile(WasmFixture("prepare_seven")).has_value());
}

TEST_F(WasmLoading, InspectionRefusalsNameTheFile) {
    const auto empty = dir.Write("empty.wasm", {});
    const std::string base = dir.path().string();
    struct Case {
        std::filesystem::path path;
        std::string error;
    };
    // A path that leads through a regular file counts as not found, and a directory counts as an
    // empty file. The last two files can be read but have unsuitable exports, and their text gives
    // that reason without a path.
    const Case cases[] = {
        {dir.path() / "missing.wasm", "WASM module file not found: " + base + "/missing.wasm"},
        {dir.path() / "no" / "such" / "fx.wasm", "WASM module file not found: " + base + "/no/such/fx.wasm"},
        {empty / "inside.wasm", "WASM module file not found: " + base + "/empty.wasm/inside.wasm"},
        {"", "WASM module file not found: "},
        {empty, "WASM module file is empty: " + base + "/empty.wasm"},
        {dir.path(), "WASM module file is empty: " + base},
        {WasmFixture("no_process"),
         "WASM module is missing required export 'audiofx_process' (legacy 'tonewell_process' is also accepted)."},
        {WasmFixture("descriptor_half"),
         "WASM descriptor exports must provide both 'audiofx_descriptor_ptr' and 'audiofx_descriptor_len'."},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(WasmEffect::LoadModuleFile(c.path, &error).has_value()) << c.path;
        EXPECT_EQ(error, c.error) << c.path;
        // The error pointer may be left out, and a refusal must then not write through it.
        EXPECT_FALSE(WasmEffect::LoadModuleFile(c.path).has_value()) << "without an error text";
    }
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
