// Plug-in kinds by extension, bundle roots, identifiers, labels and chooser patterns.

#include <gtest/gtest.h>

#include "hosted/PluginFormatTable.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

namespace fs = std::filesystem;

TEST(PluginFormatTable, StripTrailingSeparatorDropsOnlyTrailingSeparators)
{
    // The root keeps its separator, since removing it would leave an empty path that no longer
    // names the root.
    struct Case {
        const char* in;
        const char* out;
    } const cases[] = {
        {"/P/Delay.vst3/", "/P/Delay.vst3"},
        {"/P/Delay.vst3//", "/P/Delay.vst3"},
        {"/P/Delay.vst3", "/P/Delay.vst3"},
        {"Synth.lv2/", "Synth.lv2"},
        {"/", "/"},
        {"", ""},
    };
    // Path equality goes element by element, and a trailing separator counts as an extra empty
    // element. A separator left on the result would therefore fail the comparison.
    for (const auto& c : cases) EXPECT_EQ(StripTrailingSeparator(c.in), fs::path(c.out)) << c.in;
}

TEST(PluginFormatTable, LowerCaseFileNameChangesAsciiLettersOnly)
{
    // The trailing separator goes before the name is taken, so "/P/Synth.LV2/" gives synth.lv2 and
    // not an empty name. The root has no file name and gives an empty string.
    struct Case {
        const char* in;
        const char* out;
    } const cases[] = {
        {"/P/DELAY.VST3", "delay.vst3"},
        {"/P/Synth.LV2/", "synth.lv2"},
        // Upper-case non-ASCII letters keep their exact bytes (a locale-aware lowering would
        // rewrite or break the UTF-8 sequence).
        {"/P/GR\xC3\x84TE.VST3", "gr\xC3\x84te.vst3"},
        {"/", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(LowerCasePluginFileName(c.in), c.out) << c.in;
}

TEST(PluginFormatTable, FindExtensionNeedsAStrictSuffixAndHonoursTheBundleFlag)
{
    // At least one character has to stand before the extension: x.vst3 matches row 0, while .vst3
    // alone matches none. Row 7, .dll, is found only when the search is not limited to bundles.
    struct Case {
        const char* name;
        bool bundleOnly;
        int row; // -1: none
    } const cases[] = {
        {"x.vst3", false, 0},   {"x.vst3", true, 0},     {".vst3", false, -1},  {"vst3", false, -1},
        {"x.component", true, 1}, {"x.appex", true, 2},  {"x.lv2", true, 3},    {".lv2", true, -1},
        {"x.clap", true, 4},    {"x.aaxplugin", true, 5}, {"x.vst", true, 6},   {"x.dll", false, 7},
        {"x.dll", true, -1},    {".dll", false, -1},     {"x.vst3.bak", false, -1}, {"", false, -1},
        // Upper case is the caller's business: the name is expected lowered already.
        {"x.VST3", false, -1},
    };
    for (const auto& c : cases) {
        const auto* row = FindPluginFormatExtension(c.name, c.bundleOnly);
        // Rows are compared by address, so the result must point into the table itself. The row
        // numbers above follow the table's order and have to be changed with it.
        const PluginFormatExtension* expected = c.row < 0 ? nullptr : &kPluginFormatTable[static_cast<std::size_t>(c.row)];
        EXPECT_EQ(row, expected) << c.name << " bundleOnly=" << c.bundleOnly;
    }
}

TEST(PluginFormatTable, ResolveBundleRootFindsTheBundleFolder)
{
    // Two rules meet here. The innermost folder with a bundle extension wins, as in
    // Outer.vst3/Inner.lv2, unless a folder further up has the same name, ignoring case; then the
    // outermost of the equal names wins. That is how a module file Delay.vst3 inside Delay.vst3
    // leads to the bundle and not to itself.
    struct Case {
        const char* name;
        const char* in;
        const char* out;
    } const cases[] = {
        {"bundle itself", "/P/Delay.vst3", "/P/Delay.vst3"},
        {"trailing separator", "/P/Synth.lv2/", "/P/Synth.lv2"},
        {"file inside", "/P/Delay.vst3/Contents/Resources/moduleinfo.json", "/P/Delay.vst3"},
        {"module named like its bundle", "/P/Delay.vst3/Contents/x86_64-linux/Delay.vst3", "/P/Delay.vst3"},
        {"equally named in other case", "/P/DELAY.vst3/Contents/x86_64-linux/Delay.VST3", "/P/DELAY.vst3"},
        {"outermost equal name wins", "/A.vst3/B/A.vst3/C/A.vst3", "/A.vst3"},
        {"nested different names: innermost", "/P/Outer.vst3/Inner.lv2/manifest.ttl", "/P/Outer.vst3/Inner.lv2"},
        {"different-named ancestor does not lift", "/P/Outer.lv2/x/Inner.lv2", "/P/Outer.lv2/x/Inner.lv2"},
        {"relative path", "Delay.vst3/Contents", "Delay.vst3"},
        {"no bundle", "/P/docs/readme.txt", "/P/docs/readme.txt"},
        {"no bundle, trailing separator", "/P/plain/", "/P/plain"},
        {"name equal to extension", "/P/.vst3/Contents/x", "/P/.vst3/Contents/x"},
        {"loose dll", "/P/Old.dll", "/P/Old.dll"},
        {"dll inside a VST2 bundle", "/P/Old.vst/Contents/Old.dll", "/P/Old.vst"},
        {"root", "/", "/"},
        {"empty", "", ""},
    };
    // A path without a bundle comes back unchanged except for a trailing separator.
    for (const auto& c : cases) EXPECT_EQ(ResolvePluginBundleRoot(c.in), fs::path(c.out)) << c.name;
}

TEST(PluginFormatTable, DetectFormatUsesTheBundleRootName)
{
    // The kind is read from the bundle root, so Delay.so deep inside Delay.vst3 counts as VST3,
    // while loose.ttl with no .lv2 folder around it has no kind. The lookalike letters stay
    // unmatched because only ASCII letters are lowered.
    struct Case {
        const char* in;
        PluginFormatKind kind;
    } const cases[] = {
        {"/P/Delay.vst3", kPluginFormatVst3},
        {"/P/DELAY.VST3", kPluginFormatVst3},
        {"/P/Delay.vst3/", kPluginFormatVst3},
        {"/P/Delay.vst3/Contents/x86_64-linux/Delay.so", kPluginFormatVst3},
        {"/P/Delay.component", kPluginFormatAudioUnit},
        {"/P/Delay.appex", kPluginFormatAudioUnit},
        {"/P/x.lv2", kPluginFormatLv2},
        {"/P/x.lv2/manifest.ttl", kPluginFormatLv2},
        {"/P/Delay.clap", kPluginFormatClap},
        {"/P/Delay.aaxplugin", kPluginFormatAax},
        {"/P/Delay.vst", kPluginFormatVst2},
        {"/P/Delay.dll", kPluginFormatVst2},
        {"/P/DELAY.DLL", kPluginFormatVst2},
        {"/P/.lv2", kPluginFormatNone},
        {"/P/.vst3", kPluginFormatNone},
        {"/P/loose.ttl", kPluginFormatNone},
        {"/P/Delay.vst3.bak", kPluginFormatNone},
        // Cyrillic capital ES (U+0421) in place of the Latin C.
        {"/P/Delay.\xD0\xA1OMPONENT", kPluginFormatNone},
        // Cyrillic capital TE (U+0422) in place of the Latin T.
        {"/P/Delay.VS\xD0\xA2" "3", kPluginFormatNone},
        {"/P/Gr\xC3\xA4te.VST3", kPluginFormatVst3},
        {"", kPluginFormatNone},
        {"/", kPluginFormatNone},
    };
    for (const auto& c : cases) EXPECT_EQ(DetectPluginFormat(c.in), c.kind) << c.in;
}

TEST(PluginFormatTable, BundleExtensionLooksAtTheFileNameOnly)
{
    // Only the last path element counts here. For "/P/x.lv2/manifest.ttl" the answer is false,
    // although the format check above still finds LV2 through the root. A .dll is a plain file, so
    // it is no bundle either.
    struct Case {
        const char* in;
        bool bundle;
    } const cases[] = {
        {"/P/Delay.vst3", true},   {"/P/Delay.vst3/", true},   {"/P/DELAY.VST3", true},
        {"/P/x.component", true},  {"/P/x.appex", true},       {"/P/x.lv2", true},
        {"/P/x.clap", true},       {"/P/x.aaxplugin", true},   {"/P/x.vst", true},
        {"/P/x.dll", false},       {"/P/.lv2", false},         {"/P/x.lv2/manifest.ttl", false},
        {"/P/Delay.vst3/Contents", false}, {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(HasPluginBundleExtension(c.in), c.bundle) << c.in;
}

TEST(PluginFormatTable, IdentifiersLabelsAndBrowsableKinds)
{
    // The kinds -1 and 7 lie outside the known range and must give empty strings and false, just
    // as kPluginFormatNone does, so a caller may ask without checking first. CLAP and AAX have an
    // identifier and a label but are not browsable: such a file can be named to the user although
    // the chooser does not offer it.
    struct Case {
        PluginFormatKind kind;
        const char* id;
        const char* label;
        bool browsable;
    } const cases[] = {
        {-1, "", "", false},
        {kPluginFormatNone, "", "", false},
        {kPluginFormatVst3, "vst3", "VST3 (.vst3)", true},
        {kPluginFormatAudioUnit, "au", "Audio Unit (.component)", true},
        {kPluginFormatLv2, "lv2", "LV2 (.lv2)", true},
        {kPluginFormatClap, "clap", "CLAP (.clap)", false},
        {kPluginFormatAax, "aax", "AAX (.aaxplugin)", false},
        {kPluginFormatVst2, "vst2", "VST2 (.dll/.vst)", true},
        {7, "", "", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PluginFormatId(c.kind), c.id) << c.kind;
        EXPECT_EQ(PluginFormatLabel(c.kind), c.label) << c.kind;
        EXPECT_EQ(IsBrowsablePluginFormat(c.kind), c.browsable) << c.kind;
    }
}

TEST(PluginFormatTable, WildcardOffersBrowsableBundlesThenDllAndTtlOnce)
{
    // The whole string is compared, so order and separators count. CLAP and AAX are absent because
    // they are not browsable. Several extensions of one kind, such as .component and .appex, each
    // get a pattern.
    EXPECT_EQ(PluginFileWildcard(), "*.vst3;*.component;*.appex;*.lv2;*.vst;*.dll;*.ttl");
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
