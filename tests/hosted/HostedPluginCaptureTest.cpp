// State capture and publication of the hosted plug-in node: which plug-in notifications
// lead to a capture, on which thread it is taken, and when a capture becomes the node's
// new "pluginStateBase64" and reaches the owner's callback.

#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "hosted/HostedPluginState.h"
#include "hosted/JuceHostedPluginEffect.h"
#include "platform/Log.h"
#include "tests/hosted/FakeHostedPlugin.h"
#include "tests/support/AllocationGuard.h"

namespace tonewell {
namespace {
namespace TONEWELL_UNITY_ID {

using test::capturefakes::FakeHostedPlugin;
using test::capturefakes::PumpMessages;
using test::capturefakes::PumpUntil;

// Drives a node through a fake plug-in and records what the node hands to its runtime config
// callback, so the tests can count publications and decode their text. SetUp gives the fake to the
// node and keeps a raw pointer, through which a test provokes reports on this thread or on a
// worker. A report on the message thread is captured before the call returns, while one from
// another thread waits until messages are pumped. The later fixtures use a plug-in whose capture
// is empty, and a node with no plug-in.
class HostedPluginCapture : public test::capturefakes::JuceSuite {
protected:
    void SetUp() override {
        auto owned = std::make_unique<FakeHostedPlugin>();
        fake = owned.get();
        // The description is read through the raw pointer, because arguments are evaluated in no
        // fixed order and owned may already be empty by then.
        node.InstallInstanceForTesting(std::move(owned), fake->Description());
        node.SetRuntimeConfigCallback([this](const std::string& key, const std::string& value) {
            published.emplace_back(key, value);
        });
        // Settle: nothing posted during installation may count as a test's publication.
        PumpMessages(20);
        // Has to follow the pumping, or a publication still queued from the installation would
        // land in the first count of a test.
        published.clear();
    }

    // The parameter value that a published text holds for the plug-in's parameter index.
    static float PublishedValue(const std::string& text, int index) {
        HostedPluginState state;
        // A fatal assertion needs a void function, so a failed decode is only recorded here and
        // the search below goes on.
        EXPECT_TRUE(decodeHostedPluginStateText(text, state));
        for (const auto& entry : state.parameters) {
            if (entry.parameterIndex == index) return entry.value;
        }
        // The -1 lies outside the 0 to 1 range of parameter values, so the caller's comparison
        // fails as well.
        ADD_FAILURE() << "no entry for parameter " << index;
        return -1.0f;
    }

    JuceHostedPluginEffect node;
    // Not owned: the node holds the instance, so this pointer must not be used once the node has
    // released it.
    FakeHostedPlugin* fake = nullptr;
    // Key and text in order of arrival. There is no lock, so the tests rely on the callback
    // running on the message thread.
    std::vector<std::pair<std::string, std::string>> published;
};

TEST_F(HostedPluginCapture, ChangeOnMessageThreadPublishesOnceBeforeTheCallReturns) {
    fake->MoveParameter(0, 0.75f);
    // The plug-in tells both its processor and its parameter listeners; one publication.
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].first, "pluginStateBase64");
    EXPECT_FLOAT_EQ(PublishedValue(published[0].second, 0), 0.75f);
    // The stored text has to be the very string the owner received, since later captures are
    // compared with it to decide whether anything changed.
    EXPECT_EQ(node.GetPendingStateBase64(), published[0].second);
    EXPECT_EQ(node.GetLastCapturedStateBase64(), published[0].second);

    // If one of the two notifications had also left an update queued, it would show up here as a
    // second publication.
    PumpMessages();
    EXPECT_EQ(published.size(), 1u);
}

TEST_F(HostedPluginCapture, APluginMovingItsParameterWhilePlayingPostsNothingFromTheAudioThread) {
    node.Prepare(48000.0, 64);
    PumpMessages(20);
    published.clear();
    // The move is made from within the plug-in's processing, so the node's listener runs on the
    // audio thread and under the allocation guard.
    fake->duringProcess = [this] { fake->MoveParameter(0, 0.3f); };

    std::vector<float> in(64, 0.1f), outL(64), outR(64);
    const float* inputs[2] = {in.data(), in.data()};
    float* outputs[2] = {outL.data(), outR.data()};
    std::thread audio([&] {
        test::AllocationGuard guard;
        // All four blocks set the same 0.3, so one capture afterwards covers them.
        for (int block = 0; block < 4; ++block) node.Process(inputs, outputs, 64);
    });
    audio.join();
    fake->duringProcess = nullptr;
    // Posting a message from inside the block would lock and allocate on the audio thread.
    EXPECT_FALSE(node.isUpdatePending());
    EXPECT_TRUE(published.empty());

    // The message thread's poll captures it once.
    ASSERT_TRUE(PumpUntil([this] { return !published.empty(); }));
    // Pumping goes on after the first publication, so that a poll which captured the same change
    // again would be caught.
    PumpMessages(120);
    ASSERT_EQ(published.size(), 1u);
    EXPECT_FLOAT_EQ(PublishedValue(published[0].second, 0), 0.3f);
}

TEST_F(HostedPluginCapture, ChangesFromAnotherThreadFoldIntoOneCaptureOnTheMessageThread) {
    std::thread audio([this] {
        // The moves run from 0.05 to 0.05 * 10 = 0.5. The capture reads the plug-in when it runs,
        // not when the change was reported, so only the last value is published.
        for (int i = 1; i <= 10; ++i) fake->MoveParameter(1, 0.05f * static_cast<float>(i));
    });
    audio.join();
    // Nothing is captured away from the message thread.
    EXPECT_TRUE(published.empty());
    // The pending update is a single flag however often it is triggered, which is what folds ten
    // reports into one capture.
    EXPECT_TRUE(node.isUpdatePending());

    PumpMessages();
    ASSERT_EQ(published.size(), 1u);
    EXPECT_FLOAT_EQ(PublishedValue(published[0].second, 1), 0.5f);
}

TEST_F(HostedPluginCapture, OpenGestureDefersPublicationUntilItEnds) {
    auto& knob = fake->Parameter(0);
    knob.beginChangeGesture();
    for (float v : {0.1f, 0.2f, 0.3f}) knob.setValueNotifyingHost(v);
    // Pumping shows that the three changes are held back by the open gesture and not just waiting
    // for the message loop.
    PumpMessages();
    EXPECT_TRUE(published.empty());
    EXPECT_EQ(node.GetOpenGestureCount(), 1);

    knob.endChangeGesture();
    // The end of the gesture publishes before it returns, with the last of the three values.
    ASSERT_EQ(published.size(), 1u);
    EXPECT_FLOAT_EQ(PublishedValue(published[0].second, 0), 0.3f);
    EXPECT_EQ(node.GetOpenGestureCount(), 0);
}

TEST_F(HostedPluginCapture, EveryGestureEndCapturesEvenWhileAnotherStaysOpen) {
    fake->Parameter(0).beginChangeGesture();
    fake->Parameter(1).beginChangeGesture();
    fake->Parameter(0).setValueNotifyingHost(0.9f);
    EXPECT_TRUE(published.empty());
    // The open count falls from 2 to 1, not to 0: the end itself causes the capture.
    fake->Parameter(0).endChangeGesture();
    ASSERT_EQ(published.size(), 1u);
    EXPECT_FLOAT_EQ(PublishedValue(published[0].second, 0), 0.9f);
    // Still one open: a change now waits for its end.
    fake->Parameter(1).setValueNotifyingHost(0.1f);
    EXPECT_EQ(published.size(), 1u);
    fake->Parameter(1).endChangeGesture();
    EXPECT_EQ(published.size(), 2u);
}

TEST_F(HostedPluginCapture, UnmatchedGestureEndDoesNotDriveTheCountNegative) {
    fake->Parameter(0).endChangeGesture();
    fake->Parameter(0).endChangeGesture();
    EXPECT_EQ(node.GetOpenGestureCount(), 0);
    // Drops whatever the two unmatched ends led to, so that only the gesture below is counted.
    published.clear();
    // A count of -2 would let this gesture's changes through at once.
    fake->Parameter(0).beginChangeGesture();
    fake->Parameter(0).setValueNotifyingHost(0.2f);
    EXPECT_TRUE(published.empty());
    fake->Parameter(0).endChangeGesture();
    EXPECT_EQ(published.size(), 1u);
}

// One processor report and the number of publications it should lead to, counted after an earlier
// publication has been cleared.
struct ChangeCase {
    const char* name;
    juce::AudioProcessorListener::ChangeDetails details;
    bool changeState; // the opaque state changes before the report
    size_t publications;
};
// GoogleTest finds this through the argument's namespace, so it must stay beside the struct;
// without it a failing case is printed as raw bytes.
void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }

class HostedPluginCaptureChange : public HostedPluginCapture, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(HostedPluginCaptureChange, PublishesWhenTheReportAndTheTextSaySo) {
    // A first publication makes the node's text equal to the live state.
    fake->MoveParameter(0, 0.6f);
    published.clear();
    const ChangeCase& c = GetParam();
    // The opaque state is changed silently, so the report is the only thing the node hears. With
    // ProgramSameText the capture equals the stored text and is dropped; with ProgramNewText it
    // differs and gives one publication.
    if (c.changeState) fake->opaque = "opaque-changed";
    fake->ReportChange(c.details);
    // Pumped for the cases that expect 0 too, so that a deferred publication cannot go unnoticed.
    PumpMessages();
    EXPECT_EQ(published.size(), c.publications);
}

using Details = juce::AudioProcessorListener::ChangeDetails;
INSTANTIATE_TEST_SUITE_P(Reports, HostedPluginCaptureChange,
                         ::testing::Values(
                             // latency alone is no state change, even when the state moved
                             ChangeCase{"LatencyOnly", Details{}.withLatencyChanged(true), true, 0},
                             ChangeCase{"ProgramSameText", Details{}.withProgramChanged(true), false, 0},
                             ChangeCase{"ProgramNewText", Details{}.withProgramChanged(true), true, 1},
                             ChangeCase{"NonParameterNewText", Details{}.withNonParameterStateChanged(true), true, 1},
                             // a parameter-info change is forced through
                             ChangeCase{"ParameterInfoSameText", Details{}.withParameterInfoChanged(true), false, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// The second report is not forced and brings no new text. If it replaced the first request instead
// of joining it, the capture would equal the stored text and be dropped, giving 0 publications.
TEST_F(HostedPluginCapture, ForcedRequestFromAnotherThreadIsNotLostWhenFolded) {
    fake->MoveParameter(0, 0.6f);
    published.clear();
    std::thread worker([this] {
        fake->ReportChange(Details{}.withParameterInfoChanged(true)); // forced, same text
        fake->MoveParameter(0, 0.6f);                                 // same value, folds in
    });
    worker.join();
    PumpMessages();
    EXPECT_EQ(published.size(), 1u);
}

TEST_F(HostedPluginCapture, ParameterInfoChangeListensToNewParameters) {
    // Added after the installation, so the node learns of this parameter only through the report
    // that follows.
    auto& added = fake->AddFakeParameter("late", 0.0f);
    fake->ReportChange(Details{}.withParameterInfoChanged(true));
    // The report is itself forced through, so its own publication is removed before the gesture is
    // tested.
    published.clear();
    // The gesture reaches the node only through the parameter's own listener list.
    added.beginChangeGesture();
    added.setValueNotifyingHost(0.8f);
    // Had the node missed the start of the gesture, the change would have been published at once.
    EXPECT_TRUE(published.empty());
    added.endChangeGesture();
    EXPECT_EQ(published.size(), 1u);
}

TEST_F(HostedPluginCapture, NotificationsOfAnotherProcessorAreIgnored) {
    FakeHostedPlugin stranger;
    // With the node's own state changed, a capture wrongly started by the stranger would produce
    // new text and be seen.
    fake->opaque = "opaque-changed";
    node.audioProcessorParameterChanged(&stranger, 0, 0.3f);
    node.audioProcessorChanged(&stranger, Details{}.withNonParameterStateChanged(true).withParameterInfoChanged(true));
    PumpMessages();
    EXPECT_TRUE(published.empty());
    // The node's own plug-in is still heard.
    fake->ReportNonParameterChange();
    EXPECT_EQ(published.size(), 1u);
}

TEST_F(HostedPluginCapture, ChangesWhileAStateIsAppliedPublishNothing) {
    HostedPluginState state;
    state.stateData.append("restored", 8);
    state.parameters.push_back({0, "p0", 0.125f});
    const std::string text = encodeHostedPluginState(state);
    // These reports come from inside the restore, on the message thread, where they would
    // otherwise publish at once.
    fake->onRestore = [this] {
        fake->MoveParameter(1, 0.9f);
        fake->ReportNonParameterChange();
    };
    node.ApplyPluginStateBase64(text);
    PumpMessages();
    EXPECT_TRUE(published.empty());
    EXPECT_EQ(fake->lastRestoredOpaque, "restored");

    // Suppression ends with the application.
    fake->onRestore = nullptr;
    // Moves the same parameter to another value, so the capture differs from the applied text and
    // must go out.
    fake->MoveParameter(1, 0.4f);
    EXPECT_EQ(published.size(), 1u);
}

TEST_F(HostedPluginCapture, CaptureEqualToTheStateTextPublishesNothing) {
    fake->MoveParameter(0, 0.3f);
    ASSERT_EQ(published.size(), 1u);
    fake->ReportNonParameterChange(); // nothing changed since
    // False leaves the comparison with the stored text in force, so the equal capture is dropped;
    // true below publishes the same text again.
    node.CaptureAndPublishState(false);
    EXPECT_EQ(published.size(), 1u);
    node.CaptureAndPublishState(true);
    EXPECT_EQ(published.size(), 2u);
}

TEST_F(HostedPluginCapture, CaptureFromAWorkerThreadRunsOnTheMessageThread) {
    fake->opaque = "worker-visible";
    std::string captured;
    std::atomic<bool> done{false};
    std::thread worker([&] {
        // The text is written before done is set and read here only after the join, so it needs no
        // lock.
        captured = node.GetConfig("pluginStateBase64");
        done = true;
    });
    // This is the message thread, so it has to pump until the worker is done. Joining first would
    // leave the worker waiting for a capture that could not run.
    EXPECT_TRUE(PumpUntil([&] { return done.load(); }));
    worker.join();
    HostedPluginState state;
    ASSERT_TRUE(decodeHostedPluginStateText(captured, state));
    EXPECT_EQ(state.stateData.toString(), "worker-visible");
    // A capture is no publication.
    EXPECT_TRUE(published.empty());
}

TEST_F(HostedPluginCapture, UnloadCancelsAPendingCapture) {
    std::thread audio([this] { fake->MoveParameter(0, 0.2f); });
    audio.join();
    ASSERT_TRUE(node.isUpdatePending());
    // The update queued above must go with the instance, or it would run later for a plug-in that
    // is no longer there.
    node.ReleasePluginInstance();
    fake = nullptr;
    PumpMessages();
    EXPECT_TRUE(published.empty());
}

// A plug-in with nothing worth keeping: no state block, one program, no automatable
// parameter. Its capture is the empty text.
class HostedPluginEmptyCapture : public test::capturefakes::JuceSuite {
protected:
    void SetUp() override {
        auto owned = std::make_unique<FakeHostedPlugin>(0);
        fake = owned.get();
        fake->opaque = "";
        // Gives the test a parameter that can report changes while adding nothing to the captured
        // text.
        fake->AddFakeParameter("meter", 0.0f, false);
        node.InstallInstanceForTesting(std::move(owned), fake->Description());
        node.SetRuntimeConfigCallback([this](const std::string& key, const std::string& value) {
            published.emplace_back(key, value);
        });
        PumpMessages(20);
        published.clear();
    }

    JuceHostedPluginEffect node;
    FakeHostedPlugin* fake = nullptr;
    std::vector<std::pair<std::string, std::string>> published;
};

TEST_F(HostedPluginEmptyCapture, EmptyCaptureNeverReplacesAStoredText) {
    HostedPluginState stored;
    stored.stateData.append("kept", 4);
    const std::string text = encodeHostedPluginState(stored);
    node.SetConfig("pluginStateBase64", text); // not prepared: kept, not applied
    // Starts after the text is stored, so the log holds only what the report causes.
    ScopedLogCapture log;
    fake->ReportNonParameterChange();
    EXPECT_TRUE(published.empty());
    EXPECT_EQ(node.GetPendingStateBase64(), text);
    EXPECT_TRUE(log.Contains("[HostedPluginEffect] PublishCapturedPluginState ignoring empty capture, "
                             "retaining length=" + std::to_string(text.size())))
        << log.Text();
}

TEST_F(HostedPluginEmptyCapture, EmptyCaptureOfAnEmptyTextPublishesNothing) {
    ASSERT_TRUE(node.GetPendingStateBase64().empty());
    fake->ReportNonParameterChange();
    // A parameter report takes another way into the node than the processor report above, and must
    // end the same.
    fake->Parameter(0).setValueNotifyingHost(0.5f);
    PumpMessages();
    EXPECT_TRUE(published.empty());
}

class HostedPluginCaptureWithoutPlugin : public test::capturefakes::JuceSuite {};

// With no instance to ask, a capture falls back to the stored text and returns it exactly as it
// was set, through either call.
TEST_F(HostedPluginCaptureWithoutPlugin, CaptureReturnsTheStoredText) {
    JuceHostedPluginEffect node;
    node.SetConfig("pluginStateBase64", "c3RvcmVk");
    EXPECT_EQ(node.CapturePluginStateBase64(), "c3RvcmVk");
    EXPECT_EQ(node.GetConfig("pluginStateBase64"), "c3RvcmVk");
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell
