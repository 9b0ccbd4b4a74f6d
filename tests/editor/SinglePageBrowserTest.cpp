/*
 * Checks how the editor's browser component sorts addresses and what it shows when its web view
 * program cannot serve a page. An address the page goes to passes through pageAboutToLoad, one
 * asked for as a new window through newWindowAttemptingToLoad; either may hand it to the external
 * opener, which the navigation tests replace with a recorder. The later tests follow the program's
 * failures: no program given, one that cannot be started, and one that starts and then ends before
 * its window, each read back through getProblem.
 */
#include "plugin/editor/SinglePageBrowser.h"

#include "plugin/bridge/NavigationPolicy.h"
#include "tests/editor/EditorTestSupport.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {
namespace TONEWELL_UNITY_ID {

using tonewell::SinglePageBrowser;

constexpr const char* kProvider = "http://127.0.0.1:4567/";

struct NavigationCase {
    const char* name;
    const char* url;
    bool loadsInside;
    bool opensOutside;     // for a page navigation
    bool newWindowOutside; // for a new-window request
};

// GoogleTest finds this through the type's namespace and prints the case name instead of raw
// bytes.
void PrintTo(const NavigationCase& c, std::ostream* os) { *os << c.name; }

class SinglePageBrowserNavigation : public ::testing::TestWithParam<NavigationCase> {
protected:
    static void SetUpTestSuite() { tonewell::test::EnsureJuceGui(); }
};

TEST_P(SinglePageBrowserNavigation, LoadsInsideOpensOutsideOrRefuses) {
    const NavigationCase& c = GetParam();
    SinglePageBrowser browser(juce::WebBrowserComponent::Options{}, kProvider);
    std::vector<std::string> opened;
    browser.setExternalOpener([&](const std::string& url) {
        opened.push_back(url);
        return true;
    });
    EXPECT_EQ(browser.pageAboutToLoad(c.url), c.loadsInside);
    EXPECT_EQ(opened.size(), c.opensOutside ? 1u : 0u);
    // Cleared so that the next count covers the new-window request alone; StartAddress, for
    // instance, records nothing for the page navigation and one address here.
    opened.clear();
    browser.newWindowAttemptingToLoad(c.url);
    EXPECT_EQ(opened.size(), c.newWindowOutside ? 1u : 0u);
    if (!opened.empty()) {
        // The opener gets the address exactly as it came in, with nothing normalised.
        EXPECT_EQ(opened[0], c.url);
    }
}

INSTANTIATE_TEST_SUITE_P(
    PluginEditor, SinglePageBrowserNavigation,
    ::testing::Values(
        NavigationCase{"StartAddress", "http://127.0.0.1:4567/?token=ab&v=1", true, false, true},
        NavigationCase{"OtherLoopbackPortIsJustWeb", "http://127.0.0.1:9999/", false, true, true},
        NavigationCase{"InlineData", "data:text/html;charset=UTF-8,x", true, false, false},
        NavigationCase{"Blank", "about:blank", true, false, false},
        NavigationCase{"YouTubeInsideNeverNewWindow", "https://www.YouTube.com/watch?v=1", true, false, false},
        NavigationCase{"WebHostPage", "https://quillvane.app/help", true, false, true},
        NavigationCase{"WebHostLongerNameGoesOutside", "https://quillvane.app.evil.example/", false, true, true},
        NavigationCase{"OtherWebGoesOutside", "https://example.com/a", false, true, true},
        NavigationCase{"CapitalSchemeRefused", "HTTPS://example.com/", false, false, false},
        NavigationCase{"MailtoRefused", "mailto:someone@example.com", false, false, false},
        NavigationCase{"ScriptRefused", "javascript:alert(1)", false, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PluginEditorBrowserNetworkError, AnsweredByCallbackOrFalse) {
    tonewell::test::EnsureJuceGui();
    SinglePageBrowser browser(juce::WebBrowserComponent::Options{}, kProvider);
    // With no callback set the answer is false; once set, the callback's own result is returned.
    EXPECT_FALSE(browser.pageLoadHadNetworkError("offline"));
    juce::String seen;
    browser.setOnNetworkError([&](const juce::String& e) {
        seen = e;
        return true;
    });
    EXPECT_TRUE(browser.pageLoadHadNetworkError("offline"));
    EXPECT_EQ(seen, juce::String("offline"));
}

// A web scheme is not enough: https addresses with a space, a line break or a control character
// are refused as well as other schemes, a bare word and the empty string.
TEST(PluginEditorDefaultBrowser, RefusesAddressesThatAreNotPlainWebAddresses) {
    // None of these may start anything: each is refused before a process is spawned.
    for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "https://a b.example/",
                            "https://example.com/\n--flag", "https://example.com/\x01", "", "xdg-open"})
        EXPECT_FALSE(tonewell::OpenUrlInDefaultBrowser(url)) << url;
}

} // namespace TONEWELL_UNITY_ID
} // namespace

namespace {
namespace TONEWELL_UNITY_ID {

// Light pixels (the notice's text) in a snapshot of the component.
int LightPixels(juce::Component& component) {
    const juce::Image image = component.createComponentSnapshot(component.getLocalBounds());
    int light = 0;
    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth(); ++x)
            if (image.getPixelAt(x, y).getBrightness() > 0.6f) ++light;
    return light;
}

TEST(PluginEditorWebViewMissing, ShowsWhyInsteadOfAPageAndStartsNothing) {
    tonewell::test::EnsureJuceGui();
    tonewell::test::TempFolder temp;
    tonewell::test::ScopedUserFolders folders{temp.path()};
    SinglePageBrowser browser(juce::WebBrowserComponent::Options{}, kProvider, {});
    // The snapshot is taken over the component's own bounds, so without a size there would be no
    // pixels to count.
    browser.setSize(800, 500);
    browser.goToURL("http://127.0.0.1:4567/?token=t");
    EXPECT_FALSE(browser.isWebViewRunning());
    EXPECT_EQ(browser.getWebViewProcessId(), -1);
    // The address is remembered even though there is no program to load it.
    EXPECT_EQ(browser.getLastRequestedUrl(), juce::String("http://127.0.0.1:4567/?token=t"));
    EXPECT_EQ(browser.getProblem(), juce::String("The web view program is missing"));
    EXPECT_GT(LightPixels(browser), 50) << "nothing written";
}

TEST(PluginEditorWebViewMissing, AProgramThatCannotStartIsShownWithItsReason) {
    tonewell::test::EnsureJuceGui();
    tonewell::test::TempFolder temp;
    tonewell::test::ScopedUserFolders folders{temp.path()};
    SinglePageBrowser browser(juce::WebBrowserComponent::Options{}, kProvider, "/nonexistent/quillvane-webview");
    EXPECT_FALSE(browser.isWebViewRunning());
    // The failure is known when the constructor returns, so no messages are pumped first.
    EXPECT_EQ(browser.getProblem(), juce::String("The web view program could not start"));
    EXPECT_EQ(tonewell::test::StartupLogLines("[PluginEditor] web view could not start: ").size(), 1u);
}

TEST(PluginEditorWebViewMissing, AProgramThatEndsBeforeItsWindowIsShownAsNotStarting) {
    tonewell::test::EnsureJuceGui();
    tonewell::test::TempFolder temp;
    tonewell::test::ScopedUserFolders folders{temp.path()};
    // Copied into a string because setenv may invalidate the pointer that getenv returned.
    const std::string display = std::getenv("DISPLAY") != nullptr ? std::getenv("DISPLAY") : "";
    ::setenv("DISPLAY", ":31999", 1); // the program finds no display and ends
    SinglePageBrowser browser(juce::WebBrowserComponent::Options{}, kProvider, TEST_WEBVIEW_HELPER_BESIDE);
    ::setenv("DISPLAY", display.c_str(), 1);
    // The start itself succeeds here; the program's end is reported later, while messages are
    // pumped.
    ASSERT_TRUE(browser.isWebViewRunning());
    ASSERT_TRUE(tonewell::test::PumpUntil([&] { return !browser.getProblem().isEmpty(); }, std::chrono::seconds(30)));
    EXPECT_EQ(browser.getProblem(), juce::String("The web view program could not start"));
    EXPECT_FALSE(browser.isWebViewRunning());
    EXPECT_EQ(tonewell::test::StartupLogLines("[PluginEditor] The web view program could not start: It ended (exit "
                                              "code 3) before showing the page.")
                  .size(),
              1u);
}

} // namespace TONEWELL_UNITY_ID
} // namespace
