// The hosted plug-in's editor window: one shown in the whole process, the close button
// hides and captures, reopening shows the same editor, the window's size and resizer, the
// generic editor, the error texts, and the window moving with a handed-over instance.
// Windows need a display: without one these tests skip (CI runs them under Xvfb).

#include <atomic>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include "hosted/HostedPluginEditorWindow.h"
#include "hosted/HostedPluginState.h"
#include "hosted/JuceHostedPluginEffect.h"
#include "storage/AppDataPaths.h"
#include "tests/hosted/FakeHostedPlugin.h"
#include "tests/support/TempFolder.h"

namespace tonewell {
namespace {
namespace TONEWELL_UNITY_ID {

using test::capturefakes::FakeEditorKind;
using test::capturefakes::FakeHostedPlugin;
using test::capturefakes::PumpMessages;
using test::capturefakes::PumpUntil;

// JUCE gives a null primary display when it has found no screen, which SetUp below turns into a
// skip or a failure.
bool HaveDisplay() { return juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() != nullptr; }

// A hosted node with a fake plug-in already installed, and a record of what it publishes. Keep the
// object where it was built: the callback holds its address, so moving it would leave the node
// writing into the old place.
struct HostedNode {
    explicit HostedNode(FakeEditorKind kind, juce::String name = "Fake Hosted") {
        auto owned = std::make_unique<FakeHostedPlugin>(2, name);
        // Taken before the pointer is moved into the node, because owned is null afterwards and
        // the tests still need to steer the fake.
        fake = owned.get();
        fake->editorKind = kind;
        node = std::make_unique<JuceHostedPluginEffect>();
        // The description is read through fake and not through owned: the order in which arguments
        // are evaluated is open, so owned may already be empty by then.
        node->InstallInstanceForTesting(std::move(owned), fake->Description());
        // Keeps the values and drops the keys, so the size of published counts reports of whatever
        // kind.
        node->SetRuntimeConfigCallback([this](const std::string&, const std::string& value) { published.push_back(value); });
    }
    // Asks the node afresh at each call, so it turns null once the node has given up its window.
    // Tests that must recognise the same window later keep the first pointer.
    HostedPluginEditorWindow* Window() const { return node->GetEditorWindow(); }

    std::unique_ptr<JuceHostedPluginEffect> node;
    // Borrowed: the node owns the plug-in, and after a hand-over the node that took it does. Don't
    // use it once that owner is gone.
    FakeHostedPlugin* fake = nullptr;
    std::vector<std::string> published;
};

// Never called: only its presence matters to JUCE.
juce::JUCEApplicationBase* NoApplication() { return nullptr; }

class HostedPluginEditor : public test::capturefakes::JuceSuite {
public:
    // As in a standalone program, JUCE installs its X error handlers when it counts as an
    // application: without a window manager some window properties are refused, which
    // Xlib's default handler turns into an exit.
    static void SetUpTestSuite() {
        // Set before the base class sets up, so that the hook is already in place while JUCE
        // starts.
        juce::JUCEApplicationBase::createInstance = &NoApplication;
        test::capturefakes::JuceSuite::SetUpTestSuite();
    }
    static void TearDownTestSuite() {
        test::capturefakes::JuceSuite::TearDownTestSuite();
        // Undone in reverse order, after JUCE has been shut down. The hook is a process-wide
        // static and would otherwise stay set for suites that run later in the same program.
        juce::JUCEApplicationBase::createInstance = nullptr;
    }

protected:
    // Three outcomes: with a display the test runs, without one it is skipped, and it fails
    // instead when TONEWELL_REQUIRE_DISPLAY is set. The variable is tested for presence and not
    // for its value, so setting it to 0 also demands a display.
    void SetUp() override {
        if (HaveDisplay()) return;
        if (::getenv("TONEWELL_REQUIRE_DISPLAY") != nullptr) FAIL() << "the virtual display is not reachable";
        GTEST_SKIP() << "no display (run under Xvfb to see the editor windows)";
    }
    // Runs after the test body's nodes are destroyed, and also after a skip. Messages still queued
    // for them are delivered here, within the test that caused them, and not in the middle of the
    // next one.
    void TearDown() override { PumpMessages(10); }
};

// Needs no display: nothing is created.
class HostedPluginEditorWithoutPlugin : public test::capturefakes::JuceSuite {};

TEST_F(HostedPluginEditorWithoutPlugin, OpeningBeforeALoadSetsTheErrorAndShowsNothing) {
    JuceHostedPluginEffect node;
    node.SetConfig("showPluginEditor", "1");
    EXPECT_EQ(node.GetConfig("lastError"), "Cannot open hosted plugin UI before a plugin is loaded");
    EXPECT_EQ(node.GetConfig("lastErrorCode"), "unknown");
    EXPECT_EQ(node.GetEditorWindow(), nullptr);
    // Closing with nothing open counts as success.
    EXPECT_TRUE(node.ClosePluginEditor());
}

TEST_F(HostedPluginEditor, SmallFixedEditorGetsAMinimumWindowWithoutResizer) {
    HostedNode host(FakeEditorKind::Fixed);
    // Opening has two config keys, openPluginEditor and showPluginEditor, and the tests use
    // "true", "1" and "yes" as values that switch it on.
    host.node->SetConfig("openPluginEditor", "true");
    auto* window = host.Window();
    ASSERT_NE(window, nullptr) << host.node->GetConfig("lastError");
    EXPECT_TRUE(window->isVisible());
    // The window is held to at least 360 x 220 even when the plug-in's editor is smaller.
    EXPECT_GE(window->getWidth(), 360);
    EXPECT_GE(window->getHeight(), 220);
    EXPECT_FALSE(window->isResizable());
    EXPECT_EQ(window->getName(), "Fake Hosted");
    // The content is the plug-in's own editor and not a wrapper around it, so the pointer
    // comparison with getActiveEditor further down can hold.
    EXPECT_NE(dynamic_cast<test::capturefakes::FakeHostedEditor*>(window->getContentComponent()), nullptr);
    // The active owner is one static slot for the whole process; the node whose window is showing
    // occupies it.
    EXPECT_EQ(JuceHostedPluginEffect::GetActiveEditorOwner(), host.node.get());
    EXPECT_EQ(host.fake->getActiveEditor(), window->getContentComponent());
}

TEST_F(HostedPluginEditor, ResizableEditorGetsAResizableWindow) {
    HostedNode host(FakeEditorKind::Resizable);
    host.node->OpenPluginEditor();
    ASSERT_NE(host.Window(), nullptr);
    // The window follows the editor here: the fixed editor of the test above gives a window that
    // cannot be resized.
    EXPECT_TRUE(host.Window()->isResizable());
}

TEST_F(HostedPluginEditor, PluginWithoutEditorShowsTheGenericEditor) {
    HostedNode host(FakeEditorKind::None);
    host.node->OpenPluginEditor();
    ASSERT_NE(host.Window(), nullptr) << host.node->GetConfig("lastError");
    // A plug-in that says it has no editor is not an error: JUCE's generic parameter editor takes
    // the place. The Missing case below differs, since there the plug-in fails to deliver an
    // editor and no window opens.
    EXPECT_NE(dynamic_cast<juce::GenericAudioProcessorEditor*>(host.Window()->getContentComponent()), nullptr);
}

// One way for the editor to fail, with the exact sentence expected in lastError. The name becomes
// the last part of the test's name, so it must be unique and made of letters, digits or
// underscores.
struct FailureCase {
    const char* name;
    FakeEditorKind kind;
    const char* error;
};
// Found by GoogleTest through the argument's type; without it a failure would print the raw bytes
// of the struct.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class HostedPluginEditorFailure : public HostedPluginEditor, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(HostedPluginEditorFailure, NoWindowAndTheErrorSays) {
    HostedNode host(GetParam().kind);
    host.node->OpenPluginEditor();
    EXPECT_EQ(host.Window(), nullptr);
    EXPECT_EQ(host.node->GetConfig("lastError"), GetParam().error);
    EXPECT_EQ(host.node->GetConfig("lastErrorCode"), "unknown");
    // A failed opening must not leave the node registered as owner, or the process-wide slot would
    // name a node that has no window.
    EXPECT_EQ(JuceHostedPluginEffect::GetActiveEditorOwner(), nullptr);
    // The lock and the suppression were given back: the audio path and captures go on.
    EXPECT_TRUE(host.node->GetInstanceLock().tryEnter());
    host.node->GetInstanceLock().exit();
    // No messages are pumped between the move and the check: a change made on this thread is
    // published before MoveParameter returns. If captures were still suppressed after the failed
    // opening, published would stay empty.
    host.fake->MoveParameter(0, 0.9f);
    EXPECT_FALSE(host.published.empty());
}

// ThrowsStd expects the exception's own text after the colon, "editor exploded". ThrowsOther
// throws something that is not a std::exception, so there is no text to quote and a fixed sentence
// is used.
INSTANTIATE_TEST_SUITE_P(
    Editors, HostedPluginEditorFailure,
    ::testing::Values(FailureCase{"Missing", FakeEditorKind::Missing, "Hosted plugin did not provide an editor"},
                      FailureCase{"ThrowsStd", FakeEditorKind::ThrowsStd,
                                  "Hosted plugin editor creation threw: editor exploded"},
                      FailureCase{"ThrowsOther", FakeEditorKind::ThrowsOther,
                                  "Hosted plugin editor creation threw an unknown exception"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HostedPluginEditor, OpeningAnotherNodesEditorDeletesTheShownWindow) {
    HostedNode a(FakeEditorKind::Fixed, "A");
    HostedNode b(FakeEditorKind::Fixed, "B");
    a.node->OpenPluginEditor();
    ASSERT_NE(a.Window(), nullptr);
    b.node->OpenPluginEditor();
    // Asked through the node and not through a kept pointer, because the old window has been
    // deleted and must not be touched.
    EXPECT_EQ(a.Window(), nullptr);
    EXPECT_EQ(a.fake->getActiveEditor(), nullptr); // its editor went with the window
    ASSERT_NE(b.Window(), nullptr);
    EXPECT_EQ(JuceHostedPluginEffect::GetActiveEditorOwner(), b.node.get());
}

TEST_F(HostedPluginEditor, WindowHiddenByItsCloseButtonIsLeftAloneByAnotherOpen) {
    HostedNode a(FakeEditorKind::Fixed, "A");
    HostedNode b(FakeEditorKind::Fixed, "B");
    a.node->OpenPluginEditor();
    auto* hidden = a.Window();
    ASSERT_NE(hidden, nullptr);
    // Called directly, as JUCE does when the user clicks the button. It hides the window and gives
    // up the owner slot, but the node keeps the window.
    hidden->closeButtonPressed();
    EXPECT_FALSE(hidden->isVisible());
    EXPECT_EQ(JuceHostedPluginEffect::GetActiveEditorOwner(), nullptr);
    b.node->OpenPluginEditor();
    // With the slot empty, opening b finds no shown window to replace, so a keeps its hidden one.
    // Compare the test above, where a was still the owner and lost its window.
    EXPECT_EQ(a.Window(), hidden);
    EXPECT_FALSE(hidden->isVisible());
}

TEST_F(HostedPluginEditor, ReopeningAfterTheCloseButtonShowsTheSameEditor) {
    HostedNode host(FakeEditorKind::Fixed);
    host.node->OpenPluginEditor();
    auto* window = host.Window();
    ASSERT_NE(window, nullptr);
    // Kept so that the reopened window can be shown to hold the very same editor.
    auto* editor = window->getContentComponent();
    window->closeButtonPressed();
    host.node->SetConfig("showPluginEditor", "yes");
    EXPECT_EQ(host.Window(), window);
    EXPECT_EQ(window->getContentComponent(), editor);
    EXPECT_TRUE(window->isVisible());
    // The count backs up the pointer checks: a new editor could by chance be placed at the address
    // of a deleted one, but it would raise the count to 2.
    EXPECT_EQ(host.fake->editorsCreated.load(), 1);
    EXPECT_EQ(JuceHostedPluginEffect::GetActiveEditorOwner(), host.node.get());
}

TEST_F(HostedPluginEditor, BaselineOnOpenAndOnePublicationForAChangeAtClose) {
    HostedNode host(FakeEditorKind::Fixed);
    ASSERT_TRUE(host.node->GetPendingStateBase64().empty());
    host.node->OpenPluginEditor();
    ASSERT_NE(host.Window(), nullptr);
    // The state before the first edit is recorded, and not reported.
    const std::string baseline = host.node->GetPendingStateBase64();
    HostedPluginState state;
    ASSERT_TRUE(decodeHostedPluginStateText(baseline, state));
    // This is the text the fake starts with, so the baseline was really read from the plug-in.
    EXPECT_EQ(state.stateData.toString(), "opaque-0");
    EXPECT_TRUE(host.published.empty());

    // The capture at close equals the baseline, so there is nothing to report.
    host.Window()->closeButtonPressed();
    EXPECT_TRUE(host.published.empty()) << "closing without a change published";

    // A change the plug-in keeps to itself shows at the next close.
    host.node->OpenPluginEditor();
    // Set behind the node's back: no parameter moves and no listener is called, so the capture at
    // close is what finds it.
    host.fake->opaque = "edited";
    host.Window()->closeButtonPressed();
    // One change gives one report. As the recorder drops the keys, decoding the value is what
    // proves that the report was the state.
    ASSERT_EQ(host.published.size(), 1u);
    ASSERT_TRUE(decodeHostedPluginStateText(host.published[0], state));
    EXPECT_EQ(state.stateData.toString(), "edited");
}

TEST_F(HostedPluginEditor, ClosePluginEditorDeletesTheWindowAndCapturesNothing) {
    HostedNode host(FakeEditorKind::Fixed);
    host.node->OpenPluginEditor();
    ASSERT_NE(host.Window(), nullptr);
    // Whatever opening may have published is dropped, so that the check below sees the closing
    // alone.
    host.published.clear();
    // A plug-in that reports a change while its editor goes away.
    host.fake->onEditorDeleted = [&] { host.fake->MoveParameter(0, 0.1f); };
    // The value "0" closes. Unlike the window's close button, this deletes the window and the
    // editor in it.
    host.node->SetConfig("showPluginEditor", "0");
    EXPECT_EQ(host.Window(), nullptr);
    EXPECT_EQ(host.fake->getActiveEditor(), nullptr);
    EXPECT_EQ(JuceHostedPluginEffect::GetActiveEditorOwner(), nullptr);
    // A capture that had been posted instead of run at once would come out here.
    PumpMessages();
    EXPECT_TRUE(host.published.empty());
    // The hook refers to the local host. Clearing it keeps the fake from calling into host while
    // host itself is being destroyed.
    host.fake->onEditorDeleted = nullptr;
}

TEST_F(HostedPluginEditor, OpenAndCloseFromAnotherThreadRunOnTheMessageThread) {
    HostedNode host(FakeEditorKind::Fixed);
    std::thread opener([&] { host.node->SetConfig("openPluginEditor", "1"); });
    // This thread is the message thread and does not pump while it joins. If opening waited for
    // the message thread, the join would never return.
    opener.join(); // posted, not awaited
    EXPECT_EQ(host.Window(), nullptr);
    // The posted opening runs as soon as messages are delivered.
    ASSERT_TRUE(PumpUntil([&] { return host.Window() != nullptr; }));

    std::atomic<bool> closed{false};
    bool result = false;
    // Closing, unlike opening, waits for the message thread, since it has a result to hand back.
    std::thread closer([&] {
        result = host.node->ClosePluginEditor();
        // Set after result, so that the main thread stops pumping when the answer is there.
        closed = true;
    });
    // Pump first and join afterwards: joining at once would block both threads, the closer waiting
    // for this one and this one for the closer.
    EXPECT_TRUE(PumpUntil([&] { return closed.load(); }));
    closer.join();
    EXPECT_TRUE(result);
    EXPECT_EQ(host.Window(), nullptr);
}

TEST_F(HostedPluginEditor, OpenPostedForANodeDestroyedMeanwhileDoesNothing) {
    auto host = std::make_unique<HostedNode>(FakeEditorKind::Fixed);
    std::thread opener([&] { host->node->OpenPluginEditor(); });
    opener.join();
    // The node goes while the request to open is still queued. Delivering it afterwards must
    // neither touch the freed node nor create a window.
    host.reset();
    PumpMessages();
    EXPECT_EQ(JuceHostedPluginEffect::GetActiveEditorOwner(), nullptr);
}

TEST_F(HostedPluginEditor, WindowMovesWithAHandedOverInstance) {
    HostedNode old(FakeEditorKind::Fixed);
    old.node->OpenPluginEditor();
    auto* window = old.Window();
    ASSERT_NE(window, nullptr);
    // Declared before next and therefore destroyed after it, so the callback's reference stays
    // valid for as long as next lives.
    std::vector<std::string> published;
    JuceHostedPluginEffect next;
    next.SetRuntimeConfigCallback([&](const std::string&, const std::string& value) { published.push_back(value); });
    // The order is fixed: name the candidate, then wait for it, then take. An empty path matches
    // because the fake was installed without a file.
    ASSERT_TRUE(next.CanTakeInstanceFrom(old.node.get()));
    ASSERT_TRUE(next.TryAwaitHandOver(std::filesystem::path()));
    next.TakeInstanceFrom(old.node.get());
    EXPECT_EQ(next.GetEditorWindow(), window);
    EXPECT_EQ(old.Window(), nullptr);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(JuceHostedPluginEffect::GetActiveEditorOwner(), &next);

    // Closing it now captures for the new node.
    old.published.clear();
    // Another silent change, so that the capture at close has something to find after the switch.
    old.fake->opaque = "after-switch";
    window->closeButtonPressed();
    // The window reports to its current node: had it kept a link to the old one, this list would
    // hold the change.
    EXPECT_TRUE(old.published.empty());
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(next.GetPendingStateBase64(), published[0]);
    EXPECT_EQ(JuceHostedPluginEffect::GetActiveEditorOwner(), nullptr);
    // Destroying the old node touches neither the window nor the plug-in.
    old.node.reset();
    EXPECT_EQ(next.GetEditorWindow(), window);
    // The plug-in and its window belong to next alone by now, so destroying the former owner must
    // leave both alive.
    EXPECT_NE(next.GetInstance(), nullptr);
}

#ifdef TONEWELL_TEST_HOSTED_GAIN_VST3

// The real test bundle: its own editor of 200 x 100, and the window surviving a switch to
// a node that takes the instance over.
TEST_F(HostedPluginEditor, RealPluginEditorStaysOpenAcrossAHandOver) {
    const std::filesystem::path bundle = TONEWELL_TEST_HOSTED_GAIN_VST3;
    ASSERT_TRUE(std::filesystem::exists(bundle)) << "the test bundle was not built: " << bundle;
    const test::TempFolder scratch("hp-editor");
    const std::filesystem::path dataRoot = scratch.path();
    // The node's data files go to the temporary folder while this is set, away from the user's
    // own.
    SetDataRootOverride(dataRoot);

    {
        JuceHostedPluginEffect old;
        old.Prepare(48000.0, 256);
        ASSERT_TRUE(old.LoadPluginFromPath(bundle)) << old.GetConfig("lastError");
        old.SetConfig("showPluginEditor", "1");
        // Kept across the hand-over: the same window object must turn up in the new node.
        auto* window = old.GetEditorWindow();
        ASSERT_NE(window, nullptr) << old.GetConfig("lastError");
        EXPECT_GE(window->getWidth(), 360);
        EXPECT_GE(window->getHeight(), 220);
        EXPECT_FALSE(window->isResizable());
        EXPECT_EQ(window->getName(), "Test Hosted Gain");
        ASSERT_NE(window->getContentComponent(), nullptr);
        // The plug-in's view sets its own size back once it is shown; the window stays.
        PumpMessages(200);
        EXPECT_GE(window->getWidth(), 360);
        EXPECT_GE(window->getHeight(), 220);

        // Declared after old in the same block, so it is destroyed first. Both are gone before the
        // data root is reset below.
        JuceHostedPluginEffect next;
        next.Prepare(48000.0, 256);
        std::vector<std::string> published;
        next.SetRuntimeConfigCallback([&](const std::string& key, const std::string& value) {
            // Loading a real plug-in also reports its identity through this callback, so the key
            // must be checked here to count states alone.
            if (key == "pluginStateBase64") published.push_back(value);
        });
        // Must be asked before the load: with a candidate remembered, LoadPluginFromPath waits for
        // the hand-over and does not create a second instance.
        ASSERT_TRUE(next.CanTakeInstanceFrom(&old));
        ASSERT_TRUE(next.LoadPluginFromPath(bundle));
        ASSERT_TRUE(next.IsAwaitingHandOver());
        // Noted before the take, after which old no longer has an instance to ask for.
        juce::AudioPluginInstance* live = old.GetInstance();
        next.TakeInstanceFrom(&old);
        EXPECT_EQ(next.GetInstance(), live);
        EXPECT_EQ(next.GetEditorWindow(), window);
        EXPECT_TRUE(window->isVisible());

        // A knob moved in the editor after the switch is published by the new node.
        auto* gain = live->getParameters()[0];
        // The same begin, set and end sequence that an editor sends when a knob is dragged.
        gain->beginChangeGesture();
        gain->setValueNotifyingHost(0.9f);
        gain->endChangeGesture();
        PumpMessages();
        ASSERT_FALSE(published.empty());
        EXPECT_EQ(next.GetPendingStateBase64(), published.back());
        next.ClosePluginEditor();
        EXPECT_EQ(next.GetEditorWindow(), nullptr);
    }
    // An empty path lifts the override, so later tests see the normal data root again.
    SetDataRootOverride({});
}

#endif

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell
