// The editor with its real web view program, in a process that has GTK 2 loaded (see the
// test entry): the page is painted into the editor's window, its messages reach the
// controller, every navigation and new window goes through the editor's rules, and the
// program never outlives the editor.

#include "plugin/adapter/PluginProcessorAdapter.h"
#include "plugin/editor/PluginEditor.h"
#include "tests/editor/EditorTestSupport.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <cmath>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace {
namespace TONEWELL_UNITY_ID {

using namespace std::chrono_literals;
using tonewell::PluginEditor;
using tonewell::PluginProcessorAdapter;
using tonewell::test::Pump;
using tonewell::test::PumpUntil;

constexpr auto kPageLimit = 30s; // the first WebKit start on a cold machine is slow
constexpr std::uint32_t kPanelColour = 0x1a1a22; // the real page's panels (ui/css/app.css)

bool ProcessGone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return true;
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

bool Reaped(pid_t pid) {
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == -1 && errno == ECHILD;
}

class WebViewEmbedding : public ::testing::Test {
protected:
    static void SetUpTestSuite() { tonewell::test::EnsureJuceGui(); }

    void TearDown() override {
        editor.reset();
        adapter.reset();
        std::filesystem::current_path(startFolder);
    }

    // The page files, found through the working folder (the user-folder stand-ins of these
    // tests hide the environment): the product's own UI, or files of the test's.
    void UseProductUi() { std::filesystem::current_path(TEST_UI_RESOURCE_ROOT); }
    void UsePage(const std::vector<std::pair<std::string, std::string>>& files) {
        for (const auto& [name, bytes] : files) tonewell::test::WriteFile(temp.path() / "resources" / "ui" / name, bytes);
        std::filesystem::current_path(temp.path());
    }

    // Opens the editor on screen at the top left; opened addresses are recorded, not opened.
    void OpenOnScreen() {
        adapter = std::make_unique<PluginProcessorAdapter>();
        editor = std::make_unique<PluginEditor>(*adapter);
        editor->getBrowser().setExternalOpener([this](const std::string& url) {
            std::lock_guard lock(mutex);
            opened.push_back(url);
            return true;
        });
        editor->setTopLeftPosition(0, 0);
        editor->addToDesktop(0);
        editor->setVisible(true);
    }

    bool WaitUntilReady() {
        return PumpUntil([&] { return editor->isReadyToShow(); }, kPageLimit);
    }

    std::vector<std::string> Opened() {
        std::lock_guard lock(mutex);
        return opened;
    }

    tonewell::test::TempFolder temp;
    tonewell::test::ScopedUserFolders folders{temp.path()};
    std::filesystem::path startFolder = std::filesystem::current_path();
    std::unique_ptr<PluginProcessorAdapter> adapter;
    std::unique_ptr<PluginEditor> editor;
    std::mutex mutex;
    std::vector<std::string> opened;
};

TEST_F(WebViewEmbedding, TheProductPageIsPaintedAndItsReadyMessageReachesTheController) {
    UseProductUi();
    OpenOnScreen();
    const int helper = editor->getBrowser().getWebViewProcessId();
    ASSERT_GT(helper, 0);
    EXPECT_FALSE(adapter->getController().IsUiReady());
    // The page's script sends "uiReady" through the bridge: page -> web view -> controller.
    ASSERT_TRUE(PumpUntil([&] { return adapter->getController().IsUiReady(); }, kPageLimit))
        << "the page never reported ready";
    // The page's own message may come before the web view reports the load finished.
    EXPECT_TRUE(PumpUntil([&] { return editor->isReadyToShow(); }, kPageLimit));
    EXPECT_TRUE(editor->getBrowser().isWebViewEmbedded());

    // Its panels on screen, inside the editor's window.
    std::set<std::uint32_t> colours;
    PumpUntil(
        [&] {
            colours = tonewell::test::ScreenColours(0, 0, editor->getWidth(), editor->getHeight());
            return colours.count(kPanelColour) > 0 && colours.size() > 16;
        },
        20s);
    EXPECT_EQ(colours.count(kPanelColour), 1u) << "no page panel on screen";
    EXPECT_GT(colours.size(), 16u);

    // GTK 3 and WebKit stay in their own process; only GTK 2 is here.
    EXPECT_TRUE(tonewell::test::MappedLibraries("libgtk-3").empty());
    EXPECT_TRUE(tonewell::test::MappedLibraries("libwebkit2gtk").empty());
    EXPECT_FALSE(tonewell::test::MappedLibraries("libgtk-x11-2.0").empty());
}

// ---- navigations the page starts -------------------------------------------------------------

struct PageNavigation {
    const char* name;
    const char* target; // where the page sends itself
    const char* opened; // what reaches the default browser ("" for nothing)
    bool loadsInside;
};

void PrintTo(const PageNavigation& c, std::ostream* os) { *os << c.name; }

class WebViewPageNavigation : public WebViewEmbedding, public ::testing::WithParamInterface<PageNavigation> {};

TEST_P(WebViewPageNavigation, GoesThroughTheEditorsRules) {
    const PageNavigation& c = GetParam();
    // Scripts come from the page's own files: the bridge's content policy refuses inline ones.
    UsePage({{"index.html", "<!doctype html><p>first</p><script src='go.js'></script>"},
             {"go.js", std::string("setTimeout(function () { location.href = '") + c.target + "'; }, 100);"},
             {"second.html", "<!doctype html><p>second</p>"}});
    OpenOnScreen();
    std::vector<std::string> finished;
    editor->getBrowser().setOnPageFinished([&](const juce::String& url) { finished.push_back(url.toStdString()); });
    ASSERT_TRUE(PumpUntil([&] { return !finished.empty(); }, kPageLimit));
    const std::string expected = c.opened;
    if (!expected.empty())
        EXPECT_TRUE(PumpUntil([&] { return !Opened().empty(); }, 10s));
    else
        Pump(1500ms);
    EXPECT_EQ(Opened(), expected.empty() ? std::vector<std::string>{} : std::vector<std::string>{expected});
    if (c.loadsInside) {
        EXPECT_TRUE(PumpUntil([&] { return finished.size() >= 2; }, 10s));
        ASSERT_GE(finished.size(), 2u);
        EXPECT_NE(finished[1].find("/second.html"), std::string::npos) << finished[1];
    } else {
        EXPECT_EQ(finished.size(), 1u) << "the page left: " << finished.back();
    }
}

INSTANTIATE_TEST_SUITE_P(
    PluginEditor, WebViewPageNavigation,
    ::testing::Values(PageNavigation{"WebAddressOpensOutsideAndThePageStays", "https://example.com/outside",
                                     "https://example.com/outside", false},
                      PageNavigation{"OtherSchemeIsRefused", "mailto:someone@example.com", "", false},
                      PageNavigation{"OwnPageLoadsInside", "/second.html", "", true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- links the user clicks -------------------------------------------------------------------

struct ClickedLink {
    const char* name;
    const char* target; // the link's target attribute
};

void PrintTo(const ClickedLink& c, std::ostream* os) { *os << c.name; }

class WebViewClickedLink : public WebViewEmbedding, public ::testing::WithParamInterface<ClickedLink> {};

TEST_P(WebViewClickedLink, OpensInTheDefaultBrowserOnly) {
    UsePage({{"index.html", std::string("<!doctype html><link rel='stylesheet' href='link.css'>"
                                        "<a href='https://example.com/clicked' target='") +
                                GetParam().target + "'>link</a>"},
             {"link.css", "body { margin: 0 } a { position: fixed; inset: 0; display: block }"}});
    OpenOnScreen();
    ASSERT_TRUE(WaitUntilReady());
    Pump(300ms); // painted and taking input
    const std::string click = "xdotool mousemove " + std::to_string(editor->getWidth() / 2) + " " +
                              std::to_string(editor->getHeight() / 2) + " click 1";
    ASSERT_EQ(std::system(click.c_str()), 0) << "xdotool (Debian package xdotool) is needed";
    EXPECT_TRUE(PumpUntil([&] { return !Opened().empty(); }, 10s));
    Pump(300ms);
    EXPECT_EQ(Opened(), std::vector<std::string>{"https://example.com/clicked"});
}

INSTANTIATE_TEST_SUITE_P(PluginEditor, WebViewClickedLink,
                         ::testing::Values(ClickedLink{"SameWindow", "_self"}, ClickedLink{"NewWindow", "_blank"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WebViewEmbedding, KeysTypedIntoThePageReachItAndItsMessagesTheController) {
    // Each keystroke into the field sends the field's length as the master gain.
    UsePage({{"index.html", "<!doctype html><script src='/bridge/bridge.js'></script>"
                            "<link rel='stylesheet' href='field.css'><input id='field'><script src='type.js'></script>"},
             {"field.css", "body { margin: 0 } input { position: fixed; inset: 0; font-size: 40px }"},
             {"type.js", "document.getElementById('field').addEventListener('input', function (e) {"
                         "  IPlugSendMsg({ type: 'setMasterGain', gain: e.target.value.length / 10 }); });"}});
    OpenOnScreen();
    ASSERT_TRUE(WaitUntilReady());
    Pump(300ms);
    const std::string typing = "xdotool mousemove " + std::to_string(editor->getWidth() / 2) + " " +
                               std::to_string(editor->getHeight() / 2) + " click 1 sleep 0.3 type --delay 50 abc";
    ASSERT_EQ(std::system(typing.c_str()), 0) << "xdotool (Debian package xdotool) is needed";
    EXPECT_TRUE(PumpUntil([&] { return std::abs(adapter->getController().Mixer().outputGain.load() - 0.3) < 1e-9; },
                          10s))
        << "gain " << adapter->getController().Mixer().outputGain.load();
}

// ---- the program's life ----------------------------------------------------------------------

TEST_F(WebViewEmbedding, AWebViewThatDiesIsShownAndTheEditorKeepsWorking) {
    UsePage({{"index.html", "<!doctype html><p>page</p>"}});
    OpenOnScreen();
    ASSERT_TRUE(WaitUntilReady());
    const int helper = editor->getBrowser().getWebViewProcessId();
    ASSERT_GT(helper, 0);
    ASSERT_EQ(::kill(helper, SIGKILL), 0);
    ASSERT_TRUE(PumpUntil([&] { return !editor->getBrowser().getProblem().isEmpty(); }, 10s));
    EXPECT_EQ(editor->getBrowser().getProblem(), juce::String("The web view program stopped"));
    EXPECT_FALSE(editor->getBrowser().isWebViewRunning());
    EXPECT_FALSE(editor->getBrowser().isWebViewEmbedded());
    EXPECT_TRUE(Reaped(helper));
    EXPECT_EQ(tonewell::test::StartupLogLines("[PluginEditor] The web view program stopped: It ended (signal 9)").size(),
              1u);
    // Messages for the page, resizes and closing all still work.
    adapter->SendMessageToUI(R"({"type":"state"})");
    editor->setSize(800, 600);
    Pump(200ms);
    editor.reset();
}

// A host keeps its process when an editor's web view dies: the editor opened after it (the
// user's "close the editor and open it again") shows its page, in a fresh web view.
TEST_F(WebViewEmbedding, AfterAWebViewDiedTheNextEditorShowsItsPage) {
    UsePage({{"index.html", "<!doctype html><p>page</p>"}});
    OpenOnScreen();
    ASSERT_TRUE(WaitUntilReady());
    const int dead = editor->getBrowser().getWebViewProcessId();
    ASSERT_EQ(::kill(dead, SIGKILL), 0);
    ASSERT_TRUE(PumpUntil([&] { return !editor->getBrowser().getProblem().isEmpty(); }, 10s));
    editor.reset();
    Pump(100ms);

    editor = std::make_unique<PluginEditor>(*adapter);
    editor->setTopLeftPosition(0, 0);
    editor->addToDesktop(0);
    editor->setVisible(true);
    EXPECT_TRUE(WaitUntilReady()) << "the page of the editor opened after the dead web view never came";
    EXPECT_NE(editor->getBrowser().getWebViewProcessId(), dead);
    EXPECT_TRUE(editor->getBrowser().isWebViewEmbedded());
    editor.reset();
}

TEST_F(WebViewEmbedding, OpeningAndClosingFiveTimesLeavesNoWebViewBehind) {
    UsePage({{"index.html", "<!doctype html><p>page</p>"}});
    adapter = std::make_unique<PluginProcessorAdapter>();
    for (int round = 0; round < 5; ++round) {
        editor = std::make_unique<PluginEditor>(*adapter);
        const int helper = editor->getBrowser().getWebViewProcessId();
        ASSERT_GT(helper, 0);
        // Even rounds close at once, before the program has said anything; odd ones once the
        // page is there.
        if (round % 2 == 1) {
            editor->addToDesktop(0);
            editor->setVisible(true);
            ASSERT_TRUE(WaitUntilReady()) << "round " << round;
        }
        editor.reset();
        EXPECT_TRUE(ProcessGone(helper)) << "round " << round;
        EXPECT_TRUE(Reaped(helper)) << "round " << round; // and no zombie left
    }
}

} // namespace TONEWELL_UNITY_ID
} // namespace
