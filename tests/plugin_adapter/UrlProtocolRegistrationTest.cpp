// Per-user quillvane:// registration: the desktop entry, the mimeapps.list merge, and the
// adapter's once-per-instance, standalone-only rule with its failure line.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "plugin/adapter/UrlProtocolRegistration.h"
#include "plugin/bridge/ResourceRoot.h"
#include "tests/plugin_adapter/AdapterTestSupport.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

namespace fs = std::filesystem;

// Each row gives a program path and the exact Exec line expected, or nullptr where the builder
// must return no entry: a path that is relative, empty or holds a control character. Escaping is
// applied twice, once for the quoted argument and once for the string value. A double quote thus
// gains two backslashes, and a single backslash in the path becomes four. A percent sign is
// doubled, since a lone one would start a field code such as %u.
TEST(UrlSchemeDesktopEntry, ExecLineQuotesTheProgramPerTheDesktopEntryRules)
{
    struct Case {
        const char* name;
        const char* program;
        const char* exec; // nullptr: refused
    } const cases[] = {
        {"Plain", "/opt/qv/QuillvaneGuitar", "Exec=\"/opt/qv/QuillvaneGuitar\" %u"},
        {"Spaces", "/opt/Quillvane Guitar/qv", "Exec=\"/opt/Quillvane Guitar/qv\" %u"},
        {"Reserved", "/opt/a\"b$c`d/qv", "Exec=\"/opt/a\\\\\"b\\\\$c\\\\`d/qv\" %u"},
        {"Backslash", "/opt/a\\b/qv", "Exec=\"/opt/a\\\\\\\\b/qv\" %u"},
        {"Percent", "/opt/100%/qv", "Exec=\"/opt/100%%/qv\" %u"},
        {"Relative", "bin/qv", nullptr},
        {"Empty", "", nullptr},
        {"Newline", "/opt/qv\nExec=/bin/evil", nullptr},
        {"Tab", "/opt/q\tv", nullptr},
    };
    for (const auto& c : cases) {
        const auto entry = BuildUrlSchemeDesktopEntry(c.program);
        if (c.exec == nullptr) {
            EXPECT_FALSE(entry.has_value()) << c.name;
            continue;
        }
        // Asserts rather than expects, because the checks below dereference the optional.
        ASSERT_TRUE(entry.has_value()) << c.name;
        // The newlines on both sides make this match a whole line, so extra text before Exec or
        // after %u fails too.
        EXPECT_NE(entry->find(std::string("\n") + c.exec + "\n"), std::string::npos) << c.name << ":\n" << *entry;
        // rfind with position 0 can match only at the very start, which makes this a prefix test.
        EXPECT_EQ(entry->rfind("[Desktop Entry]\n", 0), 0u) << c.name;
        EXPECT_NE(entry->find("\nMimeType=x-scheme-handler/quillvane;\n"), std::string::npos) << c.name;
        EXPECT_NE(entry->find("\nType=Application\n"), std::string::npos) << c.name;
    }
}

// Whole-file comparisons, so blank lines and the order of entries count as well. A new key goes
// after the group's last entry and before the blank line that follows; an old value is replaced
// where it stands. The key counts only inside [Default Applications], and merging a file that
// already has the line changes nothing.
TEST(UrlSchemeMimeApps, HandlerLineIsAddedOrReplacedAndEverythingElseKept)
{
    const std::string line = "x-scheme-handler/quillvane=quillvane.desktop";
    struct Case {
        const char* name;
        std::string before;
        std::string after;
    } const cases[] = {
        {"Empty", "", "[Default Applications]\n" + line + "\n"},
        {"OtherGroupOnly", "[Added Associations]\ntext/plain=gedit.desktop\n",
         "[Added Associations]\ntext/plain=gedit.desktop\n\n[Default Applications]\n" + line + "\n"},
        {"AppendToGroup", "[Default Applications]\ntext/html=firefox.desktop\n\n[Added Associations]\na=b\n",
         "[Default Applications]\ntext/html=firefox.desktop\n" + line + "\n\n[Added Associations]\na=b\n"},
        {"ReplaceOtherHandler", "[Default Applications]\nx-scheme-handler/quillvane=old.desktop\nc=d\n",
         "[Default Applications]\n" + line + "\nc=d\n"},
        {"SameKeyInOtherGroupKept", "[Added Associations]\nx-scheme-handler/quillvane=old.desktop\n",
         "[Added Associations]\nx-scheme-handler/quillvane=old.desktop\n\n[Default Applications]\n" + line + "\n"},
        {"AlreadyThere", "[Default Applications]\n" + line + "\n", "[Default Applications]\n" + line + "\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MergeSchemeIntoMimeApps(c.before), c.after) << c.name;
}

TEST(UrlSchemeRegistration, WritesBothFilesAndKeepsOtherAssociations)
{
    TempFolder temp;
    const UrlSchemeFolders folders{temp.path() / "data", temp.path() / "config"};
    WriteText(folders.configHome / "mimeapps.list", "[Default Applications]\ntext/html=firefox.desktop\n");
    std::string error;
    ASSERT_TRUE(RegisterUrlSchemeHandler("/opt/qv/QuillvaneGuitar", folders, &error)) << error;
    const std::string entry = ReadText(folders.dataHome / "applications" / "quillvane.desktop");
    // Compares with the builder's own output, so this checks only that the text reaches the disk
    // unchanged; the entry test above covers what it says.
    EXPECT_EQ(entry, *BuildUrlSchemeDesktopEntry("/opt/qv/QuillvaneGuitar"));
    EXPECT_EQ(ReadText(folders.configHome / "mimeapps.list"),
              "[Default Applications]\ntext/html=firefox.desktop\nx-scheme-handler/quillvane=quillvane.desktop\n");
    // No temporary files are left beside the targets.
    for (const auto& dir : {folders.dataHome / "applications", folders.configHome})
        for (const auto& e : fs::directory_iterator(dir))
            EXPECT_NE(e.path().extension(), ".tmp") << e.path();
}

TEST(UrlSchemeRegistration, UnwritableDataHomeFailsWithAReason)
{
    TempFolder temp;
    // A regular file in place of the data folder means no applications folder can be created
    // beneath it, whatever the user's permissions.
    WriteText(temp.path() / "data", "a file where the folder should be");
    std::string error;
    EXPECT_FALSE(RegisterUrlSchemeHandler("/opt/qv/QuillvaneGuitar", {temp.path() / "data", temp.path() / "config"},
                                          &error));
    EXPECT_FALSE(error.empty());
    // A failed desktop entry must leave the associations unwritten, or the scheme would point to a
    // handler that does not exist.
    EXPECT_FALSE(fs::exists(temp.path() / "config" / "mimeapps.list"));
}

// Keeps each logged message in order, so a test can compare the complete list.
class CapturingLogger final : public juce::Logger {
public:
    void logMessage(const juce::String& message) override { lines.push_back(message.toStdString()); }
    std::vector<std::string> lines;
};

class AdapterUrlProtocol : public AdapterFixture {
protected:
    fs::path DesktopFile() const { return Root() / "xdg" / "applications" / "quillvane.desktop"; }
    // The editor is destroyed on return, so each call stands for one full open and close. The
    // ASSERT needs a void function and leaves only this helper, not the calling test.
    void OpenAndCloseEditor(PluginProcessorAdapter& adapter)
    {
        std::unique_ptr<juce::AudioProcessorEditor> editor(adapter.createEditor());
        ASSERT_NE(editor, nullptr);
    }
};

TEST_F(AdapterUrlProtocol, StandaloneRegistersOnceForItsFirstEditor)
{
    auto adapter = MakeAdapter(juce::AudioProcessor::wrapperType_Standalone);
    // Building the adapter alone must not register; the first editor triggers it.
    EXPECT_FALSE(fs::exists(DesktopFile()));
    OpenAndCloseEditor(*adapter);
    ASSERT_TRUE(fs::exists(DesktopFile()));
    const std::string entry = ReadText(DesktopFile());
    // The registered program is the module that is running, here the test binary. The path is
    // compared unescaped, so it must hold no character that the Exec rules escape.
    EXPECT_NE(entry.find("Exec=\"" + currentModuleFile().string() + "\" %u"), std::string::npos) << entry;
    EXPECT_NE(ReadText(Root() / "home" / ".config" / "mimeapps.list").find("x-scheme-handler/quillvane=quillvane.desktop"),
              std::string::npos);

    // With the file removed, a second registration would show by bringing it back.
    fs::remove(DesktopFile());
    OpenAndCloseEditor(*adapter);
    EXPECT_FALSE(fs::exists(DesktopFile())) << "a second editor of the same adapter must not register again";
}

TEST_F(AdapterUrlProtocol, PlugInsNeverRegister)
{
    // Two editors are opened for each type, so neither the first nor a later one may register.
    for (auto type : {juce::AudioProcessor::wrapperType_VST3, juce::AudioProcessor::wrapperType_Undefined}) {
        auto adapter = MakeAdapter(type);
        OpenAndCloseEditor(*adapter);
        OpenAndCloseEditor(*adapter);
        EXPECT_FALSE(fs::exists(DesktopFile()));
    }
}

TEST_F(AdapterUrlProtocol, FailureWritesTheLogLineAndTheEditorStillOpens)
{
    // Blocks the data home with a regular file before any editor opens, so registration fails.
    WriteText(Root() / "xdg", "not a folder");
    auto adapter = MakeAdapter(juce::AudioProcessor::wrapperType_Standalone);
    CapturingLogger logger;
    // JUCE does not take ownership of the logger. It is a local here, so it must be unset before
    // it goes out of scope. Setting it after the adapter is built keeps construction messages out
    // of the list.
    juce::Logger::setCurrentLogger(&logger);
    OpenAndCloseEditor(*adapter);
    juce::Logger::setCurrentLogger(nullptr);
    // Equality of the whole list demands exactly this one line. That the editor still opened is
    // checked inside OpenAndCloseEditor.
    EXPECT_EQ(logger.lines,
              (std::vector<std::string>{"[PluginProcessorAdapter] Failed to fully register quillvane:// URL protocol handler."}));
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
