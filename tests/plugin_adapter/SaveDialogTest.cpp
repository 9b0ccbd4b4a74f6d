// The save dialog as a user meets it: a name typed without its extension gets the filter's
// extension, and when that names a file that is already there the user is asked before it
// is replaced. The page's export goes the same way into the written archive. The open
// dialog: one at a time, a cancel chooses nothing, folders only for the kinds that ask for
// one. Needs a display; the test run has one more pass under a virtual display.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include <juce_gui_basics/juce_gui_basics.h>
#include <nlohmann/json.hpp>

#include "controller/presets/PresetArchive.h"
#include "controller/resources/ResourceRecord.h"
#include "plugin/adapter/FileDialogFilters.h"
#include "tests/plugin_adapter/AdapterTestSupport.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

// Drives real JUCE dialogs inside the test process: a request goes to the adapter, the message
// loop is pumped until the window shows, then a name is typed and a button clicked in it. The
// answer comes back through a callback into result_, or as JSON messages into page_ when the page
// asked. Both fixtures point HOME at a temporary folder, so an adapter must be used after SetUp
// has run. Whatever a dialog does happens while messages are pumped, so a test waits with
// PumpUntil before it looks at a result. The last two tests call the result and extension rules
// directly and need no display.
bool HaveDisplay() { return juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() != nullptr; }

// Returns the first desktop window of type T that is showing. A hidden window counts as absent, so
// waiting for nullptr means waiting until the user would no longer see it.
template <typename T>
T* FindOnDesktop()
{
    auto& desktop = juce::Desktop::getInstance();
    for (int i = 0; i < desktop.getNumComponents(); ++i)
        if (auto* c = dynamic_cast<T*>(desktop.getComponent(i)); c != nullptr && c->isShowing())
            return c;
    return nullptr;
}

// Searches depth first below `parent`, which is not tested itself. An empty `match` accepts the
// first component of type T.
template <typename T>
T* FindChild(juce::Component& parent, const std::function<bool(T&)>& match = {})
{
    for (auto* child : parent.getChildren()) {
        // The empty function has to be tested before the call, as calling an empty std::function
        // throws.
        if (auto* c = dynamic_cast<T*>(child); c != nullptr && (!match || match(*c)))
            return c;
        if (auto* found = FindChild<T>(*child, match))
            return found;
    }
    return nullptr;
}

// Runs the message loop until `ready` holds or five seconds have passed.
template <typename F>
bool PumpUntil(F ready)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The condition is tested before the clock, so one that already holds returns true without
    // dispatching a message.
    while (!ready()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        // With true the call returns at once when no message is waiting; the short sleep then
        // keeps the loop from spinning while timers and other threads get on.
        if (!juce::dispatchNextMessageOnSystemQueue(true))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The assertion leaves this helper and not the calling test, which goes on to its next wait and
// fails there as well.
void ClickButton(juce::Component& box, const juce::String& text)
{
    auto* button = FindChild<juce::Button>(box, [&](juce::Button& b) { return b.getButtonText() == text; });
    ASSERT_NE(button, nullptr) << "no \"" << text << "\" button";
    // triggerClick posts the click as a message, so nothing has happened yet on return; the caller
    // has to pump before it checks the effect.
    button->triggerClick();
}

class SaveDialog : public AdapterFixture {
protected:
    // A skip or a fatal failure here keeps the test body from running, but TearDown still runs.
    void SetUp() override
    {
        // A run that is meant to have a display sets the variable, which turns a silent skip into
        // a failure.
        if (!HaveDisplay()) {
            if (std::getenv("TONEWELL_REQUIRE_DISPLAY") != nullptr)
                FAIL() << "the virtual display is not reachable";
            GTEST_SKIP() << "no display (run under Xvfb to see the dialogs)";
        }
        // zenity or kdialog would take the dialog out of this process.
        if (juce::FileChooser::isPlatformDialogAvailable())
            GTEST_SKIP() << "a desktop file dialog program is installed";
        // The tests type bare names and expect them under home_, so HOME has to point there before
        // a dialog opens.
        home_ = Root() / "home";
        std::filesystem::create_directories(home_);
        const char* old = std::getenv("HOME");
        // The text is copied because the pointer from getenv may no longer be valid once setenv
        // has changed the variable.
        oldHome_ = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
        ::setenv("HOME", home_.c_str(), 1);
    }
    void TearDown() override
    {
        // After a skip in SetUp oldHome_ is still empty and HOME was not touched.
        if (oldHome_)
            ::setenv("HOME", oldHome_->c_str(), 1);
        // Messages still queued run here, while the members that the callbacks write to exist.
        PumpMessages();
    }

    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the next step. An existing file is replaced.
    void WriteFile(const std::string& name, const std::string& text) { std::ofstream(home_ / name) << text; }
    std::string ReadFile(const std::string& name)
    {
        // A missing file reads as an empty string, so a comparison with the expected text fails
        // instead of throwing.
        std::ifstream in(home_ / name);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Opens the preset archive save dialog, types `name` and presses Save.
    void TypeAndSave(PluginProcessorAdapter& adapter, const std::string& name)
    {
        // The suggested name ends in ".quillvane.preset", which selects the single archive filter;
        // that is why a typed "mytone" comes back as "mytone.quillvane.preset".
        adapter.SaveFileAsync(BrowseFileType::PresetArchive, "Export preset", "Lead.quillvane.preset",
                              [this](const BrowseFileResult& r) { result_ = r; });
        TypeInDialogAndSave(name);
    }

    // Waits for the save dialog, types `name` and presses Save.
    void TypeInDialogAndSave(const std::string& name)
    {
        ASSERT_TRUE(PumpUntil([] { return FindOnDesktop<juce::FileChooserDialogBox>() != nullptr; }))
            << "the save dialog never opened";
        auto* dialog = FindOnDesktop<juce::FileChooserDialogBox>();
        auto* browser = FindChild<juce::FileBrowserComponent>(*dialog);
        ASSERT_NE(browser, nullptr);
        // Replaces the suggested name in the box, so the result depends on what was typed.
        browser->setFileName(juce::String::fromUTF8(name.c_str()));
        ClickButton(*dialog, "Save");
    }

    // A prepared adapter whose page has stored "Lead Tone" (one gain node) and made it the
    // edited preset; what the page receives from then on lands in page_.
    std::unique_ptr<PluginProcessorAdapter> AdapterWithALeadPreset()
    {
        auto adapter = MakeAdapter();
        Prepare(*adapter, 48000.0, 256);
        // Parsing with exceptions off turns malformed text into a discarded value, which OfType
        // passes over because it is not an object.
        adapter->setUiMessageSink([this](const juce::String& text) {
            page_.push_back(nlohmann::json::parse(text.toStdString(), nullptr, false));
        });
        const nlohmann::json preset = {
            {"id", "user-lead"},
            {"name", "Lead Tone"},
            {"graph",
             {{"nodes", {{{"id", "g"}, {"type", "gain"}, {"params", {{"gainDb", kLeadGainDb}}}}}},
              {"edges", {{{"from", "__input__"}, {"to", "g"}}, {{"from", "g"}, {"to", "__output__"}}}}}}};
        SendFromPage(*adapter, {{"type", "savePreset"}, {"presetId", "user-lead"}, {"name", "Lead Tone"},
                                {"preset", preset}});
        // Read without pumping: the answer to savePreset has to arrive before SendFromPage
        // returns.
        const auto saved = OfType("presetSaved");
        // An EXPECT, since a fatal assertion needs a function returning void; the test for an
        // empty list below therefore guards saved[0].
        EXPECT_EQ(saved.size(), 1u) << ::testing::PrintToString(page_);
        // The preset was sent with one top-level graph and comes back with the graph inside its
        // first scene, so the node is looked up there by its id.
        if (!saved.empty())
            for (const auto& node : saved[0].at("preset").at("scenes").at(0).at("graph").at("nodes"))
                if (node.value("id", "") == "g")
                    storedGainType_ = node.value("type", "");
        EXPECT_FALSE(storedGainType_.empty()) << ::testing::PrintToString(page_);
        // Drops the messages of the setup, so that later checks see just what the export caused.
        page_.clear();
        return adapter;
    }

    static void SendFromPage(PluginProcessorAdapter& adapter, const nlohmann::json& message)
    {
        adapter.filterUiMessage(juce::String::fromUTF8(message.dump().c_str()));
    }

    // The page's export of the edited preset, as its export button sends it.
    static void RequestExport(PluginProcessorAdapter& adapter)
    {
        SendFromPage(adapter, {{"type", "savePresetArchive"},
                               {"presetIds", {"user-lead"}},
                               {"fileName", "preset.quillvane.preset"}});
    }

    // Copies the matching messages in arrival order. The object check comes first because value()
    // throws on any other JSON type.
    std::vector<nlohmann::json> OfType(const std::string& type) const
    {
        std::vector<nlohmann::json> found;
        for (const auto& m : page_)
            if (m.is_object() && m.value("type", "") == type)
                found.push_back(m);
        return found;
    }
    // Either outcome counts, so a wait ends at once on a failed export and the test can report it,
    // rather than running into the timeout.
    bool ExportAnswered() const
    {
        return !OfType("presetExportSaved").empty() || !OfType("presetExportFailed").empty();
    }

    // The file is an archive the product reads back, holding "Lead Tone" as stored.
    void ExpectLeadArchive(const std::string& name)
    {
        const std::string text = ReadFile(name);
        const ByteBuffer bytes(text.begin(), text.end());
        std::string error;
        const PresetArchive archive = ReadPresetArchive(home_ / name, bytes, error);
        ASSERT_TRUE(archive.ok) << error;
        ASSERT_EQ(archive.presets.size(), 1u);
        EXPECT_EQ(archive.presets[0].name, "Lead Tone");
        const auto& nodes = archive.presets[0].graph.nodes;
        const auto gain = std::find_if(nodes.begin(), nodes.end(), [](const GraphNode& n) { return n.id == "g"; });
        // Has to stop here when the node is missing, as the lines below dereference the iterator.
        ASSERT_NE(gain, nodes.end());
        EXPECT_EQ(gain->type, storedGainType_);
        EXPECT_EQ(gain->params.at("gainDb"), kLeadGainDb);
    }

    // -7.5 has an exact binary form, so the value read back from the archive can be compared for
    // equality.
    static constexpr double kLeadGainDb = -7.5;
    std::filesystem::path home_;
    std::optional<std::string> oldHome_;
    // Empty until the callback has run. A cancel fills it too, with success false and an empty
    // path, so "no answer yet" and "cancelled" stay distinct.
    std::optional<BrowseFileResult> result_;
    std::vector<nlohmann::json> page_;
    std::string storedGainType_; // the store keeps the node's registry key, not the alias sent
};

// Both answers run against the same file and adapter, Cancel first, which also shows that a
// cancelled save leaves the adapter able to open the next dialog.
TEST_F(SaveDialog, ANameWithoutItsExtensionNamingAnExistingFileAsksFirst)
{
    WriteFile("mytone.quillvane.preset", "the guitarist's tone");
    auto adapter = MakeAdapter();
    struct Case {
        const char* button;
        bool saved;
    } const cases[] = {{"Cancel", false}, {"Overwrite", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.button);
        result_.reset();
        TypeAndSave(*adapter, "mytone");
        // Waits for either outcome, so a path handed over without a question fails on the next
        // line instead of after five seconds.
        ASSERT_TRUE(PumpUntil([&] { return result_.has_value() || FindOnDesktop<juce::AlertWindow>() != nullptr; }));
        ASSERT_FALSE(result_.has_value()) << "the existing file was given to the caller without asking";
        auto* alert = FindOnDesktop<juce::AlertWindow>();
        EXPECT_EQ(alert->getName(), "File already exists");
        ClickButton(*alert, c.button);
        ASSERT_TRUE(PumpUntil([&] { return result_.has_value(); }));
        EXPECT_EQ(result_->success, c.saved);
        EXPECT_EQ(result_->path, c.saved ? home_ / "mytone.quillvane.preset" : std::filesystem::path());
        // Holds after Overwrite too: SaveFileAsync reports the chosen path, and writing the file
        // is left to the caller.
        EXPECT_EQ(ReadFile("mytone.quillvane.preset"), "the guitarist's tone");
        // The old question must be gone before the next pass, or FindOnDesktop could return it in
        // place of the new one.
        EXPECT_TRUE(PumpUntil([] { return FindOnDesktop<juce::AlertWindow>() == nullptr; }));
    }
}

// "Lead 1.5" shows that a dot in a name does not count as having the extension: ".5" stays and the
// full ending is added. "Loud.QUILLVANE.PRESET" already ends with it in another case and is kept
// as typed.
TEST_F(SaveDialog, NewNamesGetTheExtensionWithoutAQuestion)
{
    WriteFile("Lead 1.5", "a file without the extension");
    auto adapter = MakeAdapter();
    struct Case {
        const char* typed;
        const char* saved;
    } const cases[] = {
        {"fresh", "fresh.quillvane.preset"},
        {"Lead 1.5", "Lead 1.5.quillvane.preset"},
        {"Loud.QUILLVANE.PRESET", "Loud.QUILLVANE.PRESET"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        result_.reset();
        TypeAndSave(*adapter, c.typed);
        // "Lead 1.5" exists: the dialog's own question about it comes first.
        if (std::filesystem::exists(home_ / c.typed)) {
            ASSERT_TRUE(PumpUntil([] { return FindOnDesktop<juce::AlertWindow>() != nullptr; }));
            // This question is about "Lead 1.5" as typed. The final "Lead 1.5.quillvane.preset"
            // does not exist, so no second question may follow.
            ClickButton(*FindOnDesktop<juce::AlertWindow>(), "Overwrite");
        }
        ASSERT_TRUE(PumpUntil([&] { return result_.has_value(); }));
        EXPECT_TRUE(result_->success);
        EXPECT_EQ(result_->path, home_ / c.saved);
        EXPECT_EQ(FindOnDesktop<juce::AlertWindow>(), nullptr);
    }
}

// The callback captures the fixture, and the adapter goes away while the answer is still pending.
TEST_F(SaveDialog, AQuestionStillOpenWhenTheAdapterGoesIsClosedWithIt)
{
    WriteFile("mytone.quillvane.preset", "kept");
    auto adapter = MakeAdapter();
    TypeAndSave(*adapter, "mytone");
    ASSERT_TRUE(PumpUntil([] { return FindOnDesktop<juce::AlertWindow>() != nullptr; }));
    adapter.reset();
    EXPECT_TRUE(PumpUntil([] { return FindOnDesktop<juce::AlertWindow>() == nullptr; }));
    // Closing the question this way is not an answer, so the callback is not run, not even with a
    // cancel.
    EXPECT_FALSE(result_.has_value());
    EXPECT_EQ(ReadFile("mytone.quillvane.preset"), "kept");
}

// Unlike SaveFileAsync called directly, the page's request also writes the file, so its content is
// checked as well as its path.
TEST_F(SaveDialog, ThePagesExportIsWrittenUnderTheTypedNameWithTheArchiveExtension)
{
    auto adapter = AdapterWithALeadPreset();
    RequestExport(*adapter);
    TypeInDialogAndSave("mytone");
    ASSERT_TRUE(PumpUntil([&] { return ExportAnswered(); })) << ::testing::PrintToString(page_);
    const auto saved = OfType("presetExportSaved");
    ASSERT_EQ(saved.size(), 1u) << ::testing::PrintToString(page_);
    // The page gets the path as UTF-8 with forward slashes, so the expected path is converted the
    // same way.
    EXPECT_EQ(saved[0]["path"], PathToGenericUtf8(home_ / "mytone.quillvane.preset"));
    EXPECT_FALSE(std::filesystem::exists(home_ / "mytone")) << "written under the name as typed";
    ExpectLeadArchive("mytone.quillvane.preset");
    EXPECT_TRUE(OfType("presetExportFailed").empty());
    EXPECT_TRUE(OfType("error").empty()) << ::testing::PrintToString(page_);
    EXPECT_EQ(FindOnDesktop<juce::AlertWindow>(), nullptr);
}

TEST_F(SaveDialog, ThePagesExportOntoAnExistingArchiveIsWrittenOnlyWhenTheUserSaysOverwrite)
{
    auto adapter = AdapterWithALeadPreset();
    struct Case {
        const char* button;
        bool replaced;
    } const cases[] = {{"Cancel", false}, {"Overwrite", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.button);
        // Written anew in each pass, so both answers start from the same content.
        WriteFile("mytone.quillvane.preset", "the guitarist's tone");
        // Without this the answer of the Cancel pass would satisfy ExportAnswered in the Overwrite
        // pass before anything was asked.
        page_.clear();
        RequestExport(*adapter);
        TypeInDialogAndSave("mytone");
        ASSERT_TRUE(PumpUntil([&] { return ExportAnswered() || FindOnDesktop<juce::AlertWindow>() != nullptr; }));
        ASSERT_FALSE(ExportAnswered()) << "answered without asking: " << ::testing::PrintToString(page_);
        // Checked while the question is still open: the archive must not be written ahead of the
        // answer.
        EXPECT_EQ(ReadFile("mytone.quillvane.preset"), "the guitarist's tone") << "replaced before the answer";
        auto* alert = FindOnDesktop<juce::AlertWindow>();
        EXPECT_EQ(alert->getName(), "File already exists");
        ClickButton(*alert, c.button);
        ASSERT_TRUE(PumpUntil([&] { return ExportAnswered(); }));
        EXPECT_TRUE(OfType("error").empty()) << ::testing::PrintToString(page_);
        if (c.replaced) {
            const auto saved = OfType("presetExportSaved");
            ASSERT_EQ(saved.size(), 1u) << ::testing::PrintToString(page_);
            EXPECT_EQ(saved[0]["path"], PathToGenericUtf8(home_ / "mytone.quillvane.preset"));
            ExpectLeadArchive("mytone.quillvane.preset");
        } else {
            // A cancel reaches the page as presetExportFailed with its own message and not as an
            // "error", so the page gets exactly one answer to its request.
            const auto failed = OfType("presetExportFailed");
            ASSERT_EQ(failed.size(), 1u) << ::testing::PrintToString(page_);
            EXPECT_EQ(failed[0]["message"], "Save cancelled");
            EXPECT_TRUE(OfType("presetExportSaved").empty());
            EXPECT_EQ(ReadFile("mytone.quillvane.preset"), "the guitarist's tone");
        }
        EXPECT_FALSE(std::filesystem::exists(home_ / "mytone"));
        EXPECT_TRUE(PumpUntil([] { return FindOnDesktop<juce::AlertWindow>() == nullptr; }));
    }
}

// The open dialog as a user meets it (JUCE's own file browser on this platform): one at a
// time, a cancel chooses nothing, and a folder is taken only by the kinds that ask for one.
class OpenDialog : public SaveDialog {
protected:
    // Opens a dialog of `type`; its result lands in result_.
    juce::FileChooserDialogBox* Open(PluginProcessorAdapter& adapter, BrowseFileType type)
    {
        // Cleared before the request, so a later wait cannot be met by the previous dialog's
        // result.
        result_.reset();
        adapter.BrowseFileAsync(type, "Choose", [this](const BrowseFileResult& r) { result_ = r; });
        // Gives nullptr after five seconds without a dialog. The pointer returned is good while
        // that dialog is open; callers fetch a new one for each request.
        if (!PumpUntil([] { return FindOnDesktop<juce::FileChooserDialogBox>() != nullptr; }))
            return nullptr;
        return FindOnDesktop<juce::FileChooserDialogBox>();
    }
    // Takes a full path, so the choice does not depend on the folder the browser is showing.
    static void Type(juce::FileChooserDialogBox& dialog, const std::filesystem::path& path)
    {
        auto* browser = FindChild<juce::FileBrowserComponent>(dialog);
        ASSERT_NE(browser, nullptr);
        browser->setFileName(juce::String::fromUTF8(path.string().c_str()));
    }
    // Finds the button without clicking it, so that a test can look at its enabled state first.
    static juce::Button* Button(juce::FileChooserDialogBox& dialog, const juce::String& text)
    {
        return FindChild<juce::Button>(dialog, [&](juce::Button& b) { return b.getButtonText() == text; });
    }
    // Waits up to five seconds, since the window may still be showing when the result arrives.
    bool DialogClosed()
    {
        return PumpUntil([] { return FindOnDesktop<juce::FileChooserDialogBox>() == nullptr; });
    }
};

TEST_F(OpenDialog, ASecondDialogIsRefusedWhileOneIsOpenAndTheFirstStillReportsItsChoice)
{
    WriteFile("amp.nam", "{}");
    auto adapter = MakeAdapter();
    auto* dialog = Open(*adapter, BrowseFileType::NamModel);
    ASSERT_NE(dialog, nullptr) << "the open dialog never opened";
    std::optional<BrowseFileResult> second;
    adapter->BrowseFileAsync(BrowseFileType::ImpulseResponse, "Choose another",
                             [&](const BrowseFileResult& r) { second = r; });
    // No messages are pumped between the request and this check, so the refusal has to come from
    // within BrowseFileAsync itself.
    ASSERT_TRUE(second.has_value()) << "a second request is answered at once";
    EXPECT_FALSE(second->success);
    EXPECT_TRUE(second->path.empty());
    // Gives a second dialog time to appear; without it the count below could be taken too early to
    // see one.
    PumpMessages(50);
    int open = 0;
    auto& desktop = juce::Desktop::getInstance();
    // Counts hidden dialogs as well, which FindOnDesktop would pass over.
    for (int i = 0; i < desktop.getNumComponents(); ++i)
        open += dynamic_cast<juce::FileChooserDialogBox*>(desktop.getComponent(i)) != nullptr ? 1 : 0;
    EXPECT_EQ(open, 1) << "a second dialog opened";
    EXPECT_FALSE(result_.has_value());
    Type(*dialog, home_ / "amp.nam");
    ClickButton(*dialog, "Open");
    ASSERT_TRUE(PumpUntil([&] { return result_.has_value(); }));
    EXPECT_TRUE(result_->success);
    EXPECT_EQ(result_->path, home_ / "amp.nam");
    // Has to be closed before Open runs again, because Open could otherwise find this dialog and
    // return it.
    EXPECT_TRUE(DialogClosed());
    // Over: the next request opens a dialog again, and its cancel chooses nothing.
    dialog = Open(*adapter, BrowseFileType::NamModel);
    ASSERT_NE(dialog, nullptr) << "the finished dialog still blocked the next";
    // A valid file is typed before Cancel, so the empty path below shows that the cancel dropped a
    // real choice.
    Type(*dialog, home_ / "amp.nam");
    ClickButton(*dialog, "Cancel");
    ASSERT_TRUE(PumpUntil([&] { return result_.has_value(); }));
    EXPECT_FALSE(result_->success);
    EXPECT_TRUE(result_->path.empty());
    EXPECT_TRUE(DialogClosed());
}

// "Rigs" is tried with kinds on both sides of the rule, so the outcome follows from the kind and
// not from the folder.
TEST_F(OpenDialog, AFolderIsTakenOnlyByTheKindsThatAskForOne)
{
    std::filesystem::create_directories(home_ / "Rigs");
    // A plugin bundle is a folder on disk that the user sees as one item, so Plugin must accept
    // it.
    std::filesystem::create_directories(home_ / "Amp.vst3" / "Contents");
    WriteFile("room.wav", "RIFF");
    struct Case {
        const char* name;
        BrowseFileType type;
        const char* pick;
        bool taken; // else the dialog's Open stays off and only Cancel closes it
    } const cases[] = {
        {"FolderKindTakesAFolder", BrowseFileType::Folder, "Rigs", true},
        {"PluginTakesABundleFolder", BrowseFileType::Plugin, "Amp.vst3", true},
        {"ImpulseResponseTakesAFile", BrowseFileType::ImpulseResponse, "room.wav", true},
        {"ImpulseResponseRefusesAFolder", BrowseFileType::ImpulseResponse, "Rigs", false},
        {"ModelRefusesAFolder", BrowseFileType::NamModel, "Rigs", false},
    };
    auto adapter = MakeAdapter();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto* dialog = Open(*adapter, c.type);
        ASSERT_NE(dialog, nullptr) << "the open dialog never opened";
        Type(*dialog, home_ / c.pick);
        // Lets the dialog react to the typed path before the state of its Open button is read.
        PumpMessages(50);
        auto* open = Button(*dialog, "Open");
        ASSERT_NE(open, nullptr);
        EXPECT_EQ(open->isEnabled(), c.taken);
        ClickButton(*dialog, c.taken ? "Open" : "Cancel");
        ASSERT_TRUE(PumpUntil([&] { return result_.has_value(); }));
        EXPECT_EQ(result_->success, c.taken);
        EXPECT_EQ(result_->path, c.taken ? home_ / c.pick : std::filesystem::path());
        EXPECT_TRUE(DialogClosed());
    }
}

// What a choice reports, whatever dialog made it (a desktop dialog program may hand back a
// folder to any kind): a folder only for Folder and Plugin, a file for every kind.
TEST(OpenDialogResult, AFolderOnlyForTheKindsThatAskForOneAndNothingForACancel)
{
    // "Amp.lv2" looks like a plugin but is a folder, so the other kinds must refuse it for what it
    // is on disk. The file "amp.nam" is accepted by every kind, Image included: the extension is
    // not checked at this point.
    TempFolder temp;
    const std::filesystem::path folder = temp.path() / "Amp.lv2", file = temp.path() / "amp.nam";
    std::filesystem::create_directories(folder);
    WriteText(file, "{}");
    // `missing` is a path that was never created, `cancelled` an empty one; both must give the
    // same empty failure.
    const std::filesystem::path missing = temp.path() / "gone.nam", cancelled;
    for (const BrowseFileType type :
         {BrowseFileType::NamModel, BrowseFileType::ImpulseResponse, BrowseFileType::Json, BrowseFileType::Image,
          BrowseFileType::Audio, BrowseFileType::PresetArchive, BrowseFileType::Plugin, BrowseFileType::Folder,
          BrowseFileType::AnyFile}) {
        const bool takesFolders = type == BrowseFileType::Plugin || type == BrowseFileType::Folder;
        SCOPED_TRACE(static_cast<int>(type));
        EXPECT_EQ(OpenDialogResult(type, folder).success, takesFolders);
        EXPECT_EQ(OpenDialogResult(type, folder).path, takesFolders ? folder : std::filesystem::path());
        EXPECT_TRUE(OpenDialogResult(type, file).success);
        EXPECT_EQ(OpenDialogResult(type, file).path, file);
        for (const auto& nothing : {missing, cancelled}) {
            EXPECT_FALSE(OpenDialogResult(type, nothing).success);
            EXPECT_TRUE(OpenDialogResult(type, nothing).path.empty());
        }
    }
}

// "old.quillvane.presets" ends in the plural, which is not this filter's ending, so the singular
// is added after it. An empty name stays empty and does not become a file called
// ".quillvane.preset".
TEST(SaveDialogExtension, AddedUnlessTheNameEndsWithIt)
{
    const SaveDialogFilter archive{"Preset Archive", "*.quillvane.preset", "quillvane.preset"};
    // With an empty default extension there is nothing to add, so "picture" stays as it is.
    const SaveDialogFilter any{"All Files", "*.*", ""};
    struct Case {
        const char* name;
        // A reference, so both filters are declared before the table and outlive it.
        const SaveDialogFilter& filter;
        const char* expected;
    } const cases[] = {
        {"mytone", archive, "mytone.quillvane.preset"},
        {"mytone.quillvane.preset", archive, "mytone.quillvane.preset"},
        {"MyTone.Quillvane.Preset", archive, "MyTone.Quillvane.Preset"},
        {"Lead 1.5", archive, "Lead 1.5.quillvane.preset"},
        {"old.quillvane.presets", archive, "old.quillvane.presets.quillvane.preset"},
        {"picture", any, "picture"},
        {"", archive, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(WithDefaultExtension(c.name, c.filter), c.expected) << c.name;
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
