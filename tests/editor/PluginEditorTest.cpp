/*
 * Drives a real editor and its adapter through construction, page loading, messaging, resizing and
 * destruction, and checks the results in the controller, the bridge and the startup log. The
 * fixture prepares a temporary resource folder and the adapter, while each test opens the editor
 * itself and so can put state in the adapter first. Messages towards the page are read back over
 * HTTP by a second client on its own thread, and messages from the page are posted the same way.
 * The test thread acts as the message thread, so a test that waits for something must pump rather
 * than block.
 */
#include "plugin/editor/PluginEditor.h"

#include "plugin/adapter/PluginProcessorAdapter.h"
#include "plugin/bridge/JsStringEscaping.h"
#include "tests/editor/EditorTestSupport.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>

namespace {
namespace TONEWELL_UNITY_ID {

using namespace std::chrono_literals;
using tonewell::PageBridgeServer;
using tonewell::PluginEditor;
using tonewell::PluginProcessorAdapter;
using tonewell::test::Pump;
using tonewell::test::PumpUntil;

// Reads the bridge's event stream the way the page does, on a thread of its own.
class EventStreamReader {
public:
    // The worker is started last in the body, when every member it uses, including those declared
    // after it, is already constructed. The GET does not return while the stream lasts; its
    // receiver callback does the parsing.
    explicit EventStreamReader(PageBridgeServer& server) : client_("127.0.0.1", server.Port()) {
        client_.set_read_timeout(10, 0);
        headers_ = {{PageBridgeServer::kTokenHeader, server.Token()}};
        worker_ = std::thread([this] {
            std::string pending;
            client_.Get("/bridge/events", headers_, [this, &pending](const char* data, std::size_t n) {
                pending.append(data, n);
                // A chunk can end in the middle of a frame or hold several, so bytes gather in
                // pending and only frames closed by a blank line are taken out; the rest waits for
                // the next chunk.
                for (std::size_t end; (end = pending.find("\n\n")) != std::string::npos;) {
                    const std::string frame = pending.substr(0, end);
                    pending.erase(0, end + 2);
                    // "id: N" then "data: ...", one line each.
                    const std::size_t data = frame.rfind("data: ", 0) == 0 ? 0 : frame.find("\ndata: ");
                    if (data != std::string::npos) {
                        // For "id: 4\ndata: x" the match is at 5, the newline, and the text starts
                        // at 5 + 7 = 12; a frame that opens with "data: " has its text at 6. When
                        // no newline follows, the length computed from npos is oversized and
                        // substr stops at the end of the frame.
                        const std::size_t start = data == 0 ? 6 : data + 7;
                        std::lock_guard lock(mutex_);
                        events_.push_back(tonewell::unescapeJsString(frame.substr(start, frame.find('\n', start) - start)));
                    }
                }
                // Returning false ends the request, but this is reached only when data arrives, so
                // the destructor also has to stop the client.
                return !stop_.load();
            });
        });
    }
    // The flag and the client's stop end a read that may be waiting on a silent stream; join then
    // keeps the members alive until the worker has finished with them. A thread destroyed while
    // still joinable would terminate the process.
    ~EventStreamReader() {
        stop_.store(true);
        client_.stop();
        worker_.join();
    }
    // Returns a copy made under the lock, so the caller can examine it while the worker goes on
    // appending.
    std::vector<std::string> Events() {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    httplib::Client client_;
    httplib::Headers headers_;
    std::thread worker_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::string> events_;
};

class PluginEditorTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { tonewell::test::EnsureJuceGui(); }

    void SetUp() override {
        // A UI of our own without the bridge script, so nothing but the test reads the
        // event stream; the browser still loads it and reports the page finished.
        tonewell::test::WriteFile(temp.path() / "resources" / "ui" / "index.html",
                                  "<!doctype html><html><body><p>editor test page</p></body></html>");
        ::setenv("QUILLVANE_RESOURCE_ROOT", (temp.path() / "resources").c_str(), 1);
        adapter = std::make_unique<PluginProcessorAdapter>();
    }
    void TearDown() override {
        // The editor goes first because it was built on a reference to the adapter and its
        // destruction still changes the controller's state.
        editor.reset();
        adapter.reset();
        ::unsetenv("QUILLVANE_RESOURCE_ROOT");
    }

    void OpenEditor() { editor = std::make_unique<PluginEditor>(*adapter); }

    tonewell::test::TempFolder temp;
    // Initialised from temp, so it has to stay declared after it.
    tonewell::test::ScopedUserFolders folders{temp.path()};
    std::unique_ptr<PluginProcessorAdapter> adapter;
    std::unique_ptr<PluginEditor> editor;
};

TEST_F(PluginEditorTest, SinkIsInstalledAtConstructionAndRemovedAtDestruction) {
    adapter->deliverToEditor("{\"type\":\"before\"}"); // no editor: dropped
    OpenEditor();
    PageBridgeServer* bridge = editor->getBridge();
    ASSERT_NE(bridge, nullptr);
    EXPECT_EQ(bridge->PendingCount(), 0u);
    adapter->deliverToEditor("{\"type\":\"during\"}");
    // Nothing reads the event stream in this test, so the delivered message stays pending and can
    // be counted.
    EXPECT_EQ(bridge->PendingCount(), 1u);
    editor.reset();
    // The sink is gone with the editor: delivering now touches nothing (ASan would see it).
    adapter->deliverToEditor("{\"type\":\"after\"}");
    SUCCEED();
}

TEST_F(PluginEditorTest, ControllerMessagesReachThePageByteForByte) {
    OpenEditor();
    EventStreamReader page(*editor->getBridge());
    // Quotes, backslashes and multi-byte UTF-8 sit inside the JSON, and raw control characters
    // follow it. An unescaped newline would cut the frame's data line short, so equality also
    // shows that the bridge escapes it.
    const std::string tricky =
        nlohmann::json{{"type", "state"}, {"name", "Lead \"1\" \\ \\\" caf\xC3\xA9 \xE4\xB8\xAD"}}.dump() + "\n\t\r";
    adapter->SendMessageToUI(tricky); // message thread: delivered at once
    ASSERT_TRUE(PumpUntil([&] { return !page.Events().empty(); }, 10s));
    EXPECT_EQ(page.Events().front(), tricky);
}

TEST_F(PluginEditorTest, PageMessagesReachTheControllerOnTheMessageThread) {
    OpenEditor();
    PageBridgeServer& bridge = *editor->getBridge();
    httplib::Client client("127.0.0.1", bridge.Port());
    const httplib::Headers headers = {{PageBridgeServer::kTokenHeader, bridge.Token()}, {"Origin", bridge.Origin()}};
    // Posting from another thread leaves this one free to pump while the message is on its way.
    // 0.25 is exact in binary, so the gain can be compared with ==.
    auto posted = std::async(std::launch::async, [&] {
        auto res = client.Post("/bridge/send?via=event", headers, R"({"type":"setMasterGain","gain":0.25})",
                               "text/plain");
        return res ? res->status : -1;
    });
    ASSERT_TRUE(PumpUntil([&] { return adapter->getController().Mixer().outputGain.load() == 0.25; }, 10s));
    EXPECT_EQ(posted.get(), 204);
}

TEST_F(PluginEditorTest, ReportsVisibilityToTheControllerForItsLifetime) {
    EXPECT_FALSE(adapter->getController().IsUiVisible());
    OpenEditor();
    EXPECT_TRUE(adapter->getController().IsUiVisible());
    editor.reset();
    EXPECT_FALSE(adapter->getController().IsUiVisible());
}

TEST_F(PluginEditorTest, ReadyCallbackRunsOnceWhenThePageHasLoaded) {
    OpenEditor();
    editor->addToDesktop(0);
    editor->setVisible(true);
    int calls = 0;
    editor->setReadyToShowCallback([&] { ++calls; });
    // The real browser loads the page from the bridge under the virtual display.
    ASSERT_TRUE(PumpUntil([&] { return calls > 0; }, 30s)) << "the browser never finished loading";
    editor->onPageReady("again"); // a reload
    Pump(100ms);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(tonewell::test::StartupLogLines("[Editor] ready to show after ").size(), 1u);
    int late = 0;
    editor->setReadyToShowCallback([&] { ++late; }); // already ready: runs at once
    EXPECT_EQ(late, 1);
}

TEST_F(PluginEditorTest, ReplacedCallbackBeforeReadinessNeverRuns) {
    OpenEditor();
    int first = 0, second = 0;
    editor->setReadyToShowCallback([&] { ++first; });
    editor->setReadyToShowCallback([&] { ++second; });
    // An empty address counts as a loaded page. The callback runs inside this call, with no
    // pumping needed, and the second call must not run it again.
    editor->onPageReady({});
    editor->onPageReady({});
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);
}

TEST_F(PluginEditorTest, TheBrowsersOwnBlankPageDoesNotMakeTheEditorReady) {
    OpenEditor();
    int calls = 0;
    editor->setReadyToShowCallback([&] { ++calls; });
    editor->onPageReady("about:blank");
    EXPECT_EQ(calls, 0);
    // This is not the bridge's own address, yet it makes the editor ready.
    editor->onPageReady("http://127.0.0.1:1/?token=t");
    EXPECT_EQ(calls, 1);
}

TEST_F(PluginEditorTest, DeepLinkSendsOneMessageAndEmptyQuerySendsNothing) {
    OpenEditor();
    PageBridgeServer& bridge = *editor->getBridge();
    editor->handleDeepLink({});
    // Checked before the reader connects, so a message sent by mistake could not already have been
    // taken from the queue.
    EXPECT_EQ(bridge.PendingCount(), 0u);
    EventStreamReader page(bridge);
    editor->handleDeepLink("itemId=9");
    ASSERT_TRUE(PumpUntil([&] { return !page.Events().empty(); }, 10s));
    // Leaves time for an unwanted second message to arrive before the events are counted.
    Pump(100ms);
    const auto events = page.Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], R"({"deepLink":"itemId=9","type":"navigateToToneSharingDeepLink"})");
}

TEST_F(PluginEditorTest, OffScreenResizeIsLoggedOncePerSizeAndNotRemembered) {
    OpenEditor(); // never put on screen
    const auto [rw0, rh0] = adapter->getController().GetRememberedEditorSize();
    // The two repeats of the same size must add no log line, while the new width below gets one of
    // its own.
    for (int i = 0; i < 3; ++i) editor->setSize(700, 500);
    editor->setSize(720, 500);
    EXPECT_EQ(tonewell::test::StartupLogLines("[Editor] not remembering off-screen resize to 700x500").size(), 1u);
    EXPECT_EQ(tonewell::test::StartupLogLines("[Editor] not remembering off-screen resize to 720x500").size(), 1u);
    EXPECT_EQ(adapter->getController().GetRememberedEditorSize(), std::make_pair(rw0, rh0));
}

TEST_F(PluginEditorTest, OnScreenResizeIsRememberedByTheController) {
    OpenEditor();
    // Being on the desktop and visible is what separates this case from the off-screen one above.
    editor->addToDesktop(0);
    editor->setVisible(true);
    editor->setSize(900, 700);
    // The controller takes the size on its editor tick (it debounces).
    EXPECT_TRUE(PumpUntil([&] { return adapter->getController().GetRememberedEditorSize() == std::make_pair(900, 700); },
                          5s));
}

TEST_F(PluginEditorTest, StartAddressCarriesTokenAndTimeButTheLogDoesNot) {
    OpenEditor();
    PageBridgeServer& bridge = *editor->getBridge();
    const std::string url = editor->getStartUrl().toStdString();
    const std::string expectedStart = bridge.Origin() + "/?token=" + bridge.Token() + "&v=";
    ASSERT_EQ(url.rfind(expectedStart, 0), 0u) << url;
    // What is left after "&v=" must be digits to the very end, so an extra parameter would fail
    // the test.
    const std::string millis = url.substr(expectedStart.size());
    ASSERT_FALSE(millis.empty());
    EXPECT_EQ(millis.find_first_not_of("0123456789"), std::string::npos) << url; // nothing after the number
    EXPECT_EQ(bridge.Token().size(), 32u);
    const auto lines = tonewell::test::StartupLogLines("[PluginEditor] goToURL: ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].find(bridge.Token()), std::string::npos);
    EXPECT_NE(lines[0].find("token=<token>&v="), std::string::npos);
}

TEST_F(PluginEditorTest, OpensAtDisplayDefaultAndLogsOpeningAndClosing) {
    OpenEditor();
    // The expected size comes from the editor itself, so the test does not depend on the
    // resolution of the display.
    const auto expected = editor->defaultSizeForDisplay();
    EXPECT_EQ(editor->getWidth(), expected.width);
    EXPECT_EQ(editor->getHeight(), expected.height);
    const std::string size = std::to_string(expected.width) + "x" + std::to_string(expected.height);
    EXPECT_EQ(tonewell::test::StartupLogLines("[Editor] opening at " + size + " (default for this display)").size(),
              1u);
    editor.reset();
    EXPECT_EQ(tonewell::test::StartupLogLines("[Editor] closing at " + size + "; remembered nothing").size(), 1u);
}

TEST_F(PluginEditorTest, RememberedSizeIsUsedClampedIntoLimits) {
    // Must come before the editor opens, since the size is chosen during construction. Both values
    // lie below the minimums: if kept as given, 500x300 opens as 640x400.
    adapter->getController().RememberEditorSize(500, 300);
    const auto [rw, rh] = adapter->getController().GetRememberedEditorSize();
    OpenEditor();
    if (rw > 0 && rh > 0) {
        EXPECT_EQ(editor->getWidth(), std::max(rw, 640));
        EXPECT_EQ(editor->getHeight(), std::max(rh, 400));
        EXPECT_EQ(tonewell::test::StartupLogLines(" (remembered)").size(), 1u);
    } else {
        // The controller refused the size: the display default is used.
        EXPECT_EQ(tonewell::test::StartupLogLines(" (default for this display)").size(), 1u);
    }
}

} // namespace TONEWELL_UNITY_ID
} // namespace
