// Plug-in discovery and choice: format hints, scan passes, the description choice, the
// product's own plug-ins, stable identifiers, user sentences and bus negotiation.

#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "hosted/HostedPluginDescriptionCache.h"
#include "hosted/HostedPluginScanning.h"
#include "tests/hosted/HostedNodeTestSupport.h"

namespace tonewell {
namespace {
namespace TONEWELL_UNITY_ID {

// Checks the steps that lead from a plug-in file to a usable description: hints become format
// names, scan passes fill a context, one description is chosen, and the plug-in's buses are
// negotiated. The pure text and choice functions run against tables of inputs and expected
// results. The scan tests pass a PluginScanContext to the scanner and read back its found list and
// its scanLog, whose text shows which formats were tried and which were skipped. Each scan block
// builds a new context, so that its log holds the passes of that block alone. The cache test
// depends on its order, since the first block fills the cache that the later ones query.
TEST(HostedPluginScanning, FormatHintsNormalise) {
    const std::pair<const char*, const char*> cases[] = {
        {"vst3", "VST3"},       {"VST3", "VST3"},      {"Audio Unit", "AudioUnit"}, {"AUDIOUNIT", "AudioUnit"},
        {"au", "AudioUnit"},    {"component", "AudioUnit"}, {"lv2", "LV2"},      {"Lv2", "LV2"},
        {"vst", "VST"},         {"VST2", "VST"},       {"", ""},                    {"clap", "clap"},
        {"CLAP", "CLAP"},       {"Weird Kind", "Weird Kind"},
    };
    // Known kinds match in any letter case and come out in one spelling, so "AUDIOUNIT" and "au"
    // both give "AudioUnit". Unknown hints pass through untouched, case included: "clap" and
    // "CLAP" stay two different texts.
    for (const auto& [hint, name] : cases) EXPECT_EQ(normalisePluginFormatName(hint), name) << hint;
}

// Builds a VST3 description from the few fields these tests vary. Both uid fields get the same
// number; other fields, such as category, keep the framework's defaults.
juce::PluginDescription Description(const char* name, const char* manufacturer, const char* file, int uid) {
    juce::PluginDescription d;
    d.name = name;
    d.manufacturerName = manufacturer;
    d.pluginFormatName = "VST3";
    d.fileOrIdentifier = file;
    d.uniqueId = uid;
    d.deprecatedUid = uid;
    return d;
}

TEST(HostedPluginScanning, ChoiceFollowsTheRequestedIdentifierElseTheFirst) {
    juce::OwnedArray<juce::PluginDescription> found;
    // OwnedArray takes ownership of the added pointer and deletes it, so the array needs heap
    // copies rather than the address of a temporary.
    found.add(new juce::PluginDescription(Description("One", "M", "/p/Shell.vst3", 1)));
    found.add(new juce::PluginDescription(Description("Two", "M", "/p/Shell.vst3#two", 2)));
    found.add(new juce::PluginDescription(Description("Three", "M", "/p/Shell.vst3#three", 3)));
    // Taken from the framework rather than written as a literal, so the test does not depend on
    // how JUCE composes the string.
    const std::string secondId = found[1]->createIdentifierString().toStdString();
    const struct {
        std::string requested;
        const char* chosen;
    } cases[] = {
        {"", "One"},
        {"/p/Shell.vst3#two", "Two"},     // file-or-identifier text
        {secondId, "Two"},                 // the framework's identifier string
        {"/p/Shell.vst3#nothing", "One"}, // no match: the first stays chosen
    };
    for (const auto& c : cases) {
        const auto* chosen = choosePluginDescription(found, c.requested);
        // Stops the test before the next line would dereference a null pointer.
        ASSERT_NE(chosen, nullptr);
        EXPECT_EQ(chosen->name, c.chosen) << c.requested;
    }
    juce::OwnedArray<juce::PluginDescription> empty;
    // Null is the answer only for an empty list here; with entries present, even an unmatched
    // request yields the first one.
    EXPECT_EQ(choosePluginDescription(empty, ""), nullptr);
}

TEST(HostedPluginScanning, OwnProductIsRecognisedByNameOnly) {
    EXPECT_TRUE(isOwnProductPlugin(Description("QuillVane Amp", "Other", "/x.vst3", 1)));
    EXPECT_TRUE(isOwnProductPlugin(Description("my QUILLVANE", "", "/x.vst3", 1)));
    // The manufacturer is not consulted: the product's name in that field alone does not count.
    // The next case shows that a space inside the word breaks the match as well.
    EXPECT_FALSE(isOwnProductPlugin(Description("Big Delay", "Quillvane", "/x.vst3", 1)));
    EXPECT_FALSE(isOwnProductPlugin(Description("Quill Vane", "", "/x.vst3", 1)));
    // An empty search text matches nothing, unlike std::string::find, which finds it at position
    // 0.
    EXPECT_FALSE(containsIgnoringAsciiCase("abc", ""));
    EXPECT_FALSE(containsIgnoringAsciiCase("ab", "abc"));
    EXPECT_TRUE(containsIgnoringAsciiCase("xxABCxx", "abc"));
}

TEST(HostedPluginScanning, StableIdentifiers) {
    const struct {
        const char* manufacturer;
        const char* name;
        const char* path;
        const char* id;
    } cases[] = {
        {"Acme Audio, Inc.", "Big Delay!", "/p/Big.vst3", "acme-audio-inc.big-delay"},
        {"Acme", "", "/p/Room Verb.vst3", "acme.room-verb"},     // empty name: the file stem
        {"", "Big Delay", "/p/x.vst3", "big-delay"},             // no manufacturer: the name alone
        {"Acme", "!!!", "/p/!!!.vst3", "acme"},                     // nothing left of the name
        {"", "", "/p/---.lv2", ""},
    };
    for (const auto& c : cases) {
        // The description's own file field is left empty, so the stem fallback can come only from
        // the path argument. Each part is lowered and every run of other characters becomes one
        // hyphen, with none left at the ends: "Acme Audio, Inc." gives "acme-audio-inc". The dot
        // appears only between two non-empty parts, hence "acme" and not "acme." for the name
        // "!!!".
        EXPECT_EQ(makePluginStableId(Description(c.name, c.manufacturer, "", 1), c.path), c.id) << c.name;
    }
}

TEST(HostedPluginScanning, DescriptionAndFormatLogTexts) {
    auto d = Description("Gain", "Maker", "/p/Gain.vst3", 7);
    // Description() leaves the category empty, so it is set here to make that field visible in the
    // text.
    d.category = "Fx";
    EXPECT_EQ(describePluginDescription(d),
              "name='Gain', format='VST3', manufacturer='Maker', category='Fx', fileOrIdentifier='/p/Gain.vst3', "
              "identifier='" +
                  d.createIdentifierString().toStdString() + "'");
    juce::AudioPluginFormatManager formats;
    EXPECT_EQ(describeRegisteredFormats(formats), "count=0 []");
    // The manager takes ownership of the format object.
    formats.addFormat(new juce::VST3PluginFormat());
    EXPECT_EQ(describeRegisteredFormats(formats), "count=1 [VST3]");
    EXPECT_EQ(supportedPluginFormatsText(), "VST3 (.vst3) and LV2 (.lv2)");
}

// Derives only to give these tests their own suite name; Temp() comes from the base fixture.
class HostedScanFixture : public test::HostedNodeFixture {};

TEST_F(HostedScanFixture, ExplanationsForFilesTheNodeCannotHost) {
    const auto folder = Temp() / "Folder";
    // The two directories must really exist: "Folder" is reported as a folder only because it is
    // one on disk. "Named.vst3" is a directory too, yet its extension makes it an acceptable
    // bundle, so the folder sentence must not win over the extension.
    std::filesystem::create_directories(folder);
    const auto bundleFolder = Temp() / "Named.vst3";
    std::filesystem::create_directories(bundleFolder);
    const std::string supported = "VST3 (.vst3) and LV2 (.lv2)";
    const struct {
        std::filesystem::path path;
        std::string sentence;
    } cases[] = {
        {Temp() / "a.vst3", ""},
        {bundleFolder, ""},
        {Temp() / "a.lv2", ""},
        {Temp() / "Old.DLL",
         "This looks like a VST2 plugin, which is not supported. Please install and select the VST3 version of this "
         "plugin instead."},
        {Temp() / "x.component",
         "Audio Unit plugins are only supported on macOS. Please select the VST3 version of this plugin instead."},
        {Temp() / "x.clap", "CLAP plugins are not supported. Please select the VST3 version of this plugin instead."},
        {Temp() / "x.aaxplugin",
         "AAX (Pro Tools) plugins are not supported. Please select the VST3 version of this plugin instead."},
        {Temp() / "README", "Unrecognized plugin file type '(none)'. Supported plugin formats on this platform: " +
                                supported + "."},
        {Temp() / "notes.TXT",
         "Unrecognized plugin file type '.txt'. Supported plugin formats on this platform: " + supported + "."},
        {folder, "'" + folder.string() +
                     "' is a folder, not a plugin. Select the plugin itself, or a file inside its bundle. Supported "
                     "formats: " +
                     supported + "."},
    };
    // An empty sentence means there is no objection to the path. The extension is compared and
    // shown in lower case, so "Old.DLL" gets the VST2 sentence and "notes.TXT" is reported as
    // '.txt'.
    for (const auto& c : cases) EXPECT_EQ(explainUnloadablePluginFile(c.path), c.sentence) << c.path;
}

TEST_F(HostedScanFixture, ScanPassesRestrictAndForce) {
    const auto text = Temp() / "plain.txt";
    // The temporary stream closes at the end of this statement, so the file is complete on disk
    // before a scan opens it.
    std::ofstream(text) << "x";
    juce::AudioPluginFormatManager formats;
    formats.addFormat(new juce::VST3PluginFormat());
    {
        // Named restriction: the format is tried although it says the file is not its kind.
        PluginScanContext context(formats, text.string());
        // Naming the format overrides its own fileMightContain answer, so the log shows
        // attempted=true next to false. A text file still yields no description.
        scanPluginFile(context, "VST3");
        EXPECT_EQ(context.scanLog.toString(),
                  "scan pass restrictTo='VST3'\r\n  format='VST3', fileMightContain=false, attempted=true, "
                  "addedDescriptions=0\r\n");
    }
    {
        PluginScanContext context(formats, text.string());
        // Without a restriction the format's own answer decides: it says no, so the file is never
        // handed to it.
        scanPluginFile(context, "");
        EXPECT_TRUE(context.scanLog.toString().contains("fileMightContain=false, attempted=false"));
    }
    {
        PluginScanContext context(formats, text.string());
        // LV2 is not registered in this manager. The VST3 format is logged as skipped, which keeps
        // a pass that tries nothing visible in the log.
        scanPluginFile(context, "LV2");
        EXPECT_TRUE(context.scanLog.toString().contains("format='VST3' skippedByRestrict=true"));
    }
    {
        // "clap" stays "clap": the restricted pass skips every format, the open pass follows.
        PluginScanContext context(formats, (Temp() / "x.clap").string());
        // The last argument is the cache, and null means to work without one. The result tells
        // whether the cache supplied the answer, so it is false here whatever the passes find.
        EXPECT_FALSE(findPluginDescriptions("clap", Temp() / "x.clap", context, nullptr));
        const auto log = context.scanLog.toString();
        EXPECT_TRUE(log.contains("restrictTo='clap'"));
        EXPECT_TRUE(log.contains("restrictTo=''"));
    }
    {
        // An unrecognised kind gives an empty hint: exactly one, open pass.
        PluginScanContext context(formats, text.string());
        findPluginDescriptions("", text, context, nullptr);
        const auto log = context.scanLog.toString();
        // Equal first and last positions mean the text does not occur twice. Both would also be -1
        // if it were absent, which the next check rules out.
        EXPECT_EQ(log.indexOf("scan pass"), log.lastIndexOf("scan pass"));
        EXPECT_TRUE(log.contains("restrictTo=''"));
    }
}

TEST_F(HostedScanFixture, Vst3DiscoveryFillsAndUsesTheCache) {
    TONEWELL_NEED_FIXTURE_PLUGINS();
    juce::AudioPluginFormatManager formats;
    formats.addFormat(new juce::VST3PluginFormat());
    juce::XmlElement root("HOSTEDPLUGINDESCRIPTIONS");
    bool loaded = false;
    // The cache works on the caller's XML element, so root is declared first and outlives it.
    HostedPluginDescriptionCache cache(root, loaded);
    {
        PluginScanContext context(formats, test::GainBundle().string());
        // False because the cache is still empty: the description comes from a real scan, which
        // then stores it.
        EXPECT_FALSE(findPluginDescriptions("", test::GainBundle(), context, &cache));
        ASSERT_EQ(context.found.size(), 1);
        EXPECT_EQ(context.found[0]->name, "Test Hosted Gain");
    }
    // The scan left one entry under the root, which the next block relies on.
    EXPECT_EQ(root.getNumChildElements(), 1);
    {
        PluginScanContext context(formats, test::GainBundle().string());
        // The same bundle is now answered from the cache. The entry was stored under an empty
        // hint, and asking for "VST3" finds it too.
        EXPECT_TRUE(findPluginDescriptions("VST3", test::GainBundle(), context, &cache));
        ASSERT_EQ(context.found.size(), 1);
        EXPECT_TRUE(context.scanLog.toString().isEmpty()); // not scanned at all
    }
    {
        // A hint naming another format never consults the cache.
        PluginScanContext context(formats, test::GainBundle().string());
        // The cache does hold an entry for this bundle by now, so false comes from the hint and
        // not from an empty cache.
        EXPECT_FALSE(findPluginDescriptions("LV2", test::GainBundle(), context, &cache));
        EXPECT_TRUE(context.scanLog.toString().contains("restrictTo='LV2'"));
    }
}

TEST(HostedPluginBusLayout, NegotiationOrder) {
    {
        // Mono only: accepted with mono buses.
        auto plugin = std::make_unique<test::StagingFakePlugin>(1);
        EXPECT_TRUE(NegotiatePluginBusLayout(*plugin));
        EXPECT_EQ(plugin->getTotalNumOutputChannels(), 1);
    }
    {
        // Stereo accepted first.
        auto plugin = std::make_unique<test::StagingFakePlugin>(2);
        EXPECT_TRUE(NegotiatePluginBusLayout(*plugin));
        // The stereo fake also supports the claim that two channels are tried before one:
        // otherwise a plug-in that takes both could end up mono.
        EXPECT_EQ(plugin->getTotalNumInputChannels(), 2);
    }
    {
        // No output bus at all: refused.
        test::StagingFakePlugin plugin(test::StagingFakePlugin::kInputOnly);
        // Confirms the fake's premise, so that the refusal below really is about the absent output
        // bus. The argument false selects output buses.
        ASSERT_EQ(plugin.getBusCount(false), 0);
        EXPECT_FALSE(NegotiatePluginBusLayout(plugin));
    }
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell
