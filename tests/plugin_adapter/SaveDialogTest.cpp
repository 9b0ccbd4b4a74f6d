// The save dialog as a user meets it: a name typed without its extension gets the filter's
// extension, and when that names a file that is already there the user is asked before it
// is replaced. Needs a display; the test run has one more pass under a virtual display.

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <thread>

#include <juce_gui_basics/juce_gui_basics.h>

#include "plugin/adapter/FileDialogFilters.h"
#include "tests/plugin_adapter/AdapterTestSupport.h"

namespace tonewell::test {
namespace {

bool HaveDisplay() { return juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() != nullptr; }

template <typename T>
T* FindOnDesktop()
{
    auto& desktop = juce::Desktop::getInstance();
    for (int i = 0; i < desktop.getNumComponents(); ++i)
        if (auto* c = dynamic_cast<T*>(desktop.getComponent(i)); c != nullptr && c->isShowing())
            return c;
    return nullptr;
}

template <typename T>
T* FindChild(juce::Component& parent, const std::function<bool(T&)>& match = {})
{
    for (auto* child : parent.getChildren()) {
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
    while (!ready()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        if (!juce::dispatchNextMessageOnSystemQueue(true))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void ClickButton(juce::Component& box, const juce::String& text)
{
    auto* button = FindChild<juce::Button>(box, [&](juce::Button& b) { return b.getButtonText() == text; });
    ASSERT_NE(button, nullptr) << "no \"" << text << "\" button";
    button->triggerClick();
}

class SaveDialog : public AdapterFixture {
protected:
    void SetUp() override
    {
        if (!HaveDisplay()) {
            if (std::getenv("TONEWELL_REQUIRE_DISPLAY") != nullptr)
                FAIL() << "the virtual display is not reachable";
            GTEST_SKIP() << "no display (run under Xvfb to see the dialogs)";
        }
        // zenity or kdialog would take the dialog out of this process.
        if (juce::FileChooser::isPlatformDialogAvailable())
            GTEST_SKIP() << "a desktop file dialog program is installed";
        home_ = Root() / "home";
        std::filesystem::create_directories(home_);
        const char* old = std::getenv("HOME");
        oldHome_ = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
        ::setenv("HOME", home_.c_str(), 1);
    }
    void TearDown() override
    {
        if (oldHome_)
            ::setenv("HOME", oldHome_->c_str(), 1);
        PumpMessages();
    }

    void WriteFile(const std::string& name, const std::string& text) { std::ofstream(home_ / name) << text; }
    std::string ReadFile(const std::string& name)
    {
        std::ifstream in(home_ / name);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Opens the preset archive save dialog, types `name` and presses Save.
    void TypeAndSave(PluginProcessorAdapter& adapter, const std::string& name)
    {
        adapter.SaveFileAsync(BrowseFileType::PresetArchive, "Export preset", "Lead.quillvane.preset",
                              [this](const BrowseFileResult& r) { result_ = r; });
        ASSERT_TRUE(PumpUntil([] { return FindOnDesktop<juce::FileChooserDialogBox>() != nullptr; }))
            << "the save dialog never opened";
        auto* dialog = FindOnDesktop<juce::FileChooserDialogBox>();
        auto* browser = FindChild<juce::FileBrowserComponent>(*dialog);
        ASSERT_NE(browser, nullptr);
        browser->setFileName(juce::String::fromUTF8(name.c_str()));
        ClickButton(*dialog, "Save");
    }

    std::filesystem::path home_;
    std::optional<std::string> oldHome_;
    std::optional<BrowseFileResult> result_;
};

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
        ASSERT_TRUE(PumpUntil([&] { return result_.has_value() || FindOnDesktop<juce::AlertWindow>() != nullptr; }));
        ASSERT_FALSE(result_.has_value()) << "the existing file was given to the caller without asking";
        auto* alert = FindOnDesktop<juce::AlertWindow>();
        EXPECT_EQ(alert->getName(), "File already exists");
        ClickButton(*alert, c.button);
        ASSERT_TRUE(PumpUntil([&] { return result_.has_value(); }));
        EXPECT_EQ(result_->success, c.saved);
        EXPECT_EQ(result_->path, c.saved ? home_ / "mytone.quillvane.preset" : std::filesystem::path());
        EXPECT_EQ(ReadFile("mytone.quillvane.preset"), "the guitarist's tone");
        EXPECT_TRUE(PumpUntil([] { return FindOnDesktop<juce::AlertWindow>() == nullptr; }));
    }
}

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
            ClickButton(*FindOnDesktop<juce::AlertWindow>(), "Overwrite");
        }
        ASSERT_TRUE(PumpUntil([&] { return result_.has_value(); }));
        EXPECT_TRUE(result_->success);
        EXPECT_EQ(result_->path, home_ / c.saved);
        EXPECT_EQ(FindOnDesktop<juce::AlertWindow>(), nullptr);
    }
}

TEST_F(SaveDialog, AQuestionStillOpenWhenTheAdapterGoesIsClosedWithIt)
{
    WriteFile("mytone.quillvane.preset", "kept");
    auto adapter = MakeAdapter();
    TypeAndSave(*adapter, "mytone");
    ASSERT_TRUE(PumpUntil([] { return FindOnDesktop<juce::AlertWindow>() != nullptr; }));
    adapter.reset();
    EXPECT_TRUE(PumpUntil([] { return FindOnDesktop<juce::AlertWindow>() == nullptr; }));
    EXPECT_FALSE(result_.has_value());
    EXPECT_EQ(ReadFile("mytone.quillvane.preset"), "kept");
}

TEST(SaveDialogExtension, AddedUnlessTheNameEndsWithIt)
{
    const SaveDialogFilter archive{"Preset Archive", "*.quillvane.preset", "quillvane.preset"};
    const SaveDialogFilter any{"All Files", "*.*", ""};
    struct Case {
        const char* name;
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

} // namespace
} // namespace tonewell::test
