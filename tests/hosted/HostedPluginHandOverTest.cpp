// Hand-over of a live plug-in instance from the hosted node of the old graph to the node
// of the new one: who may take it, the deferred load, and what moves with the instance
// (state, preparation, held notes, a pending capture), with in-process fakes and, through
// the graph executor, with a real VST3 bundle.

#include <atomic>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <unistd.h>

#include "engine/NodeMidiBuffer.h"
#include "engine/SignalGraphExecutor.h"
#include "hosted/HostedPluginState.h"
#include "hosted/JuceHostedPluginEffect.h"
#include "platform/Log.h"
#include "storage/AppDataPaths.h"
#include "tests/engine/GraphTestSupport.h"
#include "tests/hosted/FakeHostedPlugin.h"
#include "tests/support/TempFolder.h"

namespace tonewell {
namespace {
namespace TONEWELL_UNITY_ID {

using test::capturefakes::FakeHostedPlugin;
using test::capturefakes::PumpMessages;

// The old node is prepared with this rate and block size. A new node prepared with the same pair
// takes the instance over without preparing it again.
constexpr double kRate = 48000.0;
constexpr int kBlock = 256;

// An effect that does nothing and is not a hosted node. It serves to show that a predecessor of
// another type is refused.
class PlainEffect final : public EffectProcessor {
public:
    void Prepare(double, int) override {}
    void Reset() override {}
    void Process(const float* const*, float* const*, int) override {}
    void SetParameter(const std::string&, double) override {}
    void SetConfig(const std::string&, const std::string&) override {}
    double GetParameter(const std::string&) const override { return 0.0; }
    std::string GetTypeId() const override { return "plain"; }
    std::string GetGroup() const override { return "utility"; }
};

// Encodes a string as the state text a preset would hold, so a test can name a state that the fake
// has never produced itself.
std::string StateText(const std::string& opaque) {
    HostedPluginState state;
    state.stateData.append(opaque.data(), opaque.size());
    return encodeHostedPluginState(state);
}

// Holds the old node with a live fake that has already published a state. Being a member of the
// fixture, the old node outlives the new nodes that the tests declare as locals.
class HostedPluginHandOver : public test::capturefakes::JuceSuite {
protected:
    void SetUp() override {
        auto owned = std::make_unique<FakeHostedPlugin>();
        fake = owned.get();
        // An unusual number, so that finding it in a waiting node shows it came from this plug-in.
        fake->SetLatency(123);
        // Prepared before the plug-in arrives, so that the instance is running at kRate and kBlock
        // when a new node comes to take it.
        old.Prepare(kRate, kBlock);
        old.InstallInstanceForTesting(std::move(owned), fake->Description());
        // Work posted by the installation is finished first, so that it cannot mix with the change
        // made next.
        PumpMessages(20);
        // The old node publishes once, as after a knob move in its editor.
        fake->MoveParameter(0, 0.7f);
        ASSERT_FALSE(old.GetPendingStateBase64().empty());
        // Both counters start from zero here, so the tests count the calls made by the hand-over
        // and not those of the set-up.
        fake->prepareCalls = 0;
        fake->setStateCalls = 0;
    }

    // The new node's side until the engine completes the hand-over.
    void Await(JuceHostedPluginEffect& next) {
        ASSERT_TRUE(next.CanTakeInstanceFrom(&old));
        // The old node was installed without a file, so its path is empty and an empty request
        // matches it.
        ASSERT_TRUE(next.TryAwaitHandOver(std::filesystem::path()));
    }

    JuceHostedPluginEffect old;
    // Borrowed: owned by old until a test hands it over, and then by the node that took it.
    FakeHostedPlugin* fake = nullptr;
};

TEST_F(HostedPluginHandOver, OnlyAHostedNodeWithAnInstanceIsACandidate) {
    JuceHostedPluginEffect next;
    PlainEffect plain;
    JuceHostedPluginEffect empty;
    EXPECT_FALSE(next.CanTakeInstanceFrom(nullptr));
    // The type is checked, not just the pointer: this one is a valid effect but hosts no plug-in.
    EXPECT_FALSE(next.CanTakeInstanceFrom(&plain));
    // A hosted node that never loaded anything has nothing to give.
    EXPECT_FALSE(next.CanTakeInstanceFrom(&empty));
    // A node cannot be its own predecessor, even with a live instance.
    EXPECT_FALSE(old.CanTakeInstanceFrom(&old));

    // Says yes and also remembers the node. That memory is what TryAwaitHandOver relies on.
    EXPECT_TRUE(next.CanTakeInstanceFrom(&old));
    // Asking again with a node that does not qualify forgets the earlier candidate.
    EXPECT_FALSE(next.CanTakeInstanceFrom(&empty));
    EXPECT_FALSE(next.TryAwaitHandOver(std::filesystem::path()));
}

TEST_F(HostedPluginHandOver, AwaitingNodeIsReadyWithThePredecessorsLatency) {
    JuceHostedPluginEffect next;
    EXPECT_FALSE(next.IsReady());
    // Starts before Await, because the line it looks for is written while the node decides to
    // wait.
    ScopedLogCapture log;
    Await(next);
    EXPECT_TRUE(next.IsAwaitingHandOver());
    // A waiting node counts as ready although it has no instance yet, so the new graph need not
    // wait for the take.
    EXPECT_TRUE(next.IsReady());
    EXPECT_EQ(next.GetInstance(), nullptr);
    // Read from the predecessor's plug-in, which fits since that very instance will run here.
    EXPECT_EQ(next.GetLatencySamples(), 123);
    EXPECT_EQ(next.GetConfig("pluginFormat"), "Fake");
    EXPECT_EQ(next.GetConfig("pluginName"), "Fake Hosted");
    EXPECT_TRUE(log.Contains("[HostedPluginEffect] LoadPluginFromPath awaiting hand-over path=, identifier=" +
                             old.GetConfig("pluginIdentifier")))
        << log.Text();
}

// One request made to a node that has a candidate: which path and identifier it asks for, and
// whether it should wait.
struct AwaitCase {
    const char* name;
    const char* requestedPath;
    // Null and the empty string differ: null makes the test ask for the predecessor's own
    // identifier, while "" asks for none in particular, which accepts whatever plug-in the
    // predecessor has.
    const char* requestedIdentifier; // nullptr: the predecessor's own
    bool awaits;
};
void PrintTo(const AwaitCase& c, std::ostream* os) { *os << c.name; }

class HostedPluginAwait : public HostedPluginHandOver, public ::testing::WithParamInterface<AwaitCase> {};

TEST_P(HostedPluginAwait, SamePathAndIdentifierAwaitOthersLoad) {
    const AwaitCase& c = GetParam();
    JuceHostedPluginEffect next;
    // The identifier must be in place before TryAwaitHandOver, which compares it with the
    // candidate's.
    next.SetConfig("pluginIdentifier", c.requestedIdentifier ? c.requestedIdentifier : old.GetConfig("pluginIdentifier"));
    ASSERT_TRUE(next.CanTakeInstanceFrom(&old));
    EXPECT_EQ(next.TryAwaitHandOver(c.requestedPath), c.awaits);
    EXPECT_EQ(next.IsAwaitingHandOver(), c.awaits);
    // A refused candidate is forgotten: a later completion changes nothing.
    next.TakeInstanceFrom(&old);
    // Exactly one of the two nodes has the plug-in at the end: the new one if it waited, else the
    // old one.
    EXPECT_EQ(next.GetInstance() == fake, c.awaits);
    EXPECT_EQ(old.GetInstance() == fake, !c.awaits);
}

// Both parts must fit. OtherPath asks for the right identifier under a different file and is
// refused, just as OtherIdentifier is refused under the right path.
INSTANTIATE_TEST_SUITE_P(Requests, HostedPluginAwait,
                         ::testing::Values(AwaitCase{"SameIdentifier", "", nullptr, true},
                                           AwaitCase{"NoIdentifierRequested", "", "", true},
                                           AwaitCase{"OtherIdentifier", "", "Fake-other-1234", false},
                                           AwaitCase{"OtherPath", "/elsewhere/Other.vst3", nullptr, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HostedPluginHandOver, CompletionWithoutAwaitingLeavesThePredecessorAlone) {
    JuceHostedPluginEffect next;
    ASSERT_TRUE(next.CanTakeInstanceFrom(&old));
    // Being a candidate is not enough. TryAwaitHandOver was never called, so the take finds no
    // waiting node and moves nothing.
    next.TakeInstanceFrom(&old);
    EXPECT_EQ(old.GetInstance(), fake);
    EXPECT_EQ(next.GetInstance(), nullptr);
}

// The state text the new node brings along: none, the one the plug-in is in now, or a different
// one.
enum class NewState { Empty, Live, Other };

// One hand-over with the work it may cost. Preparing and restoring can interrupt the sound, so the
// numbers of both calls are fixed exactly.
struct TakeCase {
    const char* name;
    NewState state;
    int blockSize;
    // Compared as one piece of text, so the order and spelling of the three flags in the log line
    // matter.
    const char* logTail; // after "TakeInstanceFrom plugin=Fake Hosted"
    int prepares;        // prepareToPlay calls on the instance during the take
    int applies;         // setStateInformation calls during the take
};
void PrintTo(const TakeCase& c, std::ostream* os) { *os << c.name; }

class HostedPluginTake : public HostedPluginHandOver, public ::testing::WithParamInterface<TakeCase> {};

TEST_P(HostedPluginTake, MovesTheInstanceAndAppliesOnlyWhatIsNew) {
    const TakeCase& c = GetParam();
    // Read before the take, to compare with both nodes afterwards.
    const std::string live = old.GetPendingStateBase64();
    const std::string other = StateText("from-the-new-preset");
    JuceHostedPluginEffect next;
    // The new node's preparation must be known before the take, which compares it with the one the
    // plug-in is running with.
    next.Prepare(kRate, c.blockSize);
    // With NewState::Empty neither line runs and the node goes into the take without a text.
    if (c.state == NewState::Live) next.SetConfig("pluginStateBase64", live);
    if (c.state == NewState::Other) next.SetConfig("pluginStateBase64", other);
    Await(next);

    // Started after Await, so it records the take alone.
    ScopedLogCapture log;
    next.TakeInstanceFrom(&old);
    EXPECT_EQ(next.GetInstance(), fake);
    EXPECT_EQ(old.GetInstance(), nullptr);
    EXPECT_TRUE(log.Contains(std::string("[HostedPluginEffect] TakeInstanceFrom plugin=Fake Hosted") + c.logTail))
        << log.Text();
    EXPECT_EQ(fake->prepareCalls.load(), c.prepares);
    // Zero when the text is already live: restoring a state the plug-in is in would be needless
    // work for it.
    EXPECT_EQ(fake->setStateCalls.load(), c.applies);
    // lastPrepareBlockSize is meaningful for this take when a prepare happened during it;
    // otherwise it dates from the set-up.
    if (c.prepares > 0) {
        EXPECT_EQ(fake->lastPrepareBlockSize.load(), c.blockSize);
    }
    // A node without a text adopts the live one, so the Empty and Live cases end with the same
    // expectation.
    const std::string expected = c.state == NewState::Other ? other : live;
    EXPECT_EQ(next.GetPendingStateBase64(), expected);
    EXPECT_EQ(next.GetAppliedStateBase64(), expected);
    EXPECT_EQ(next.GetLastCapturedStateBase64(), old.GetLastCapturedStateBase64());
    if (c.state == NewState::Other) {
        EXPECT_EQ(fake->lastRestoredOpaque, "from-the-new-preset");
    }
    // The old node keeps its text for its own destruction, but no longer owns the plug-in.
    EXPECT_EQ(old.GetPendingStateBase64(), live);
    // The applied text describes what the plug-in was last given, so it leaves the old node
    // together with the plug-in.
    EXPECT_TRUE(old.GetAppliedStateBase64().empty());
    EXPECT_TRUE(next.GetConfig("lastError").empty());
}

// In the last case both things differ: the block size goes from 256 to 512 and the text is another
// one. That costs one prepare and one restore, not a restore of the old text followed by the new.
INSTANTIATE_TEST_SUITE_P(
    Takes, HostedPluginTake,
    ::testing::Values(
        TakeCase{"EmptyTextTakesTheLiveOne", NewState::Empty, kBlock,
                 ", stateIsLive=true, samePreparation=true, editorOpen=false", 0, 0},
        TakeCase{"LiveTextIsNotAppliedAgain", NewState::Live, kBlock,
                 ", stateIsLive=true, samePreparation=true, editorOpen=false", 0, 0},
        TakeCase{"OtherTextReplacesTheLiveOne", NewState::Other, kBlock,
                 ", stateIsLive=false, samePreparation=true, editorOpen=false", 0, 1},
        TakeCase{"NewBlockSizePreparesWithoutReapplying", NewState::Live, 2 * kBlock,
                 ", stateIsLive=true, samePreparation=false, editorOpen=false", 1, 0},
        TakeCase{"NewBlockSizeAndOtherTextAppliesOnce", NewState::Other, 2 * kBlock,
                 ", stateIsLive=false, samePreparation=false, editorOpen=false", 1, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// The old node applied the text a preset stores, then the plug-in moved on (a capture
// replaced it): a new preset that stores the applied text brings it back.
TEST_F(HostedPluginHandOver, AnAppliedTextThePluginHasMovedAwayFromIsAppliedAgain) {
    const std::string stored = StateText("stored-in-the-preset");
    old.SetConfig("pluginStateBase64", stored);
    // With a plug-in present, setting the text applies it at once, so the applied text is now the
    // stored one.
    ASSERT_EQ(old.GetAppliedStateBase64(), stored);
    fake->MoveParameter(0, 0.2f);
    PumpMessages(20);
    // Without a capture of the move, the old node would still count the stored text as live and
    // the take would rightly skip it.
    ASSERT_NE(old.GetPendingStateBase64(), stored) << "the move was not captured";
    // Applying the stored text above already counted once, so the counter is cleared before the
    // take.
    fake->setStateCalls = 0;

    JuceHostedPluginEffect next;
    next.Prepare(kRate, kBlock);
    next.SetConfig("pluginStateBase64", stored);
    Await(next);
    ScopedLogCapture log;
    next.TakeInstanceFrom(&old);
    EXPECT_EQ(next.GetInstance(), fake);
    // The new text is compared with the state the plug-in is in now. The old node's applied text
    // still equals it, and going by that would leave the moved parameter in place.
    EXPECT_TRUE(log.Contains("stateIsLive=false, samePreparation=true")) << log.Text();
    EXPECT_EQ(fake->setStateCalls.load(), 1);
    EXPECT_EQ(fake->lastRestoredOpaque, "stored-in-the-preset");
    EXPECT_EQ(next.GetAppliedStateBase64(), stored);
}

TEST_F(HostedPluginHandOver, HeldNotesTravelWithTheInstance) {
    // One block with a note-on: the old node's plug-in now holds that note.
    NodeMidiBuffer midi;
    midi.events[0].kind = NodeMidiEvent::kNoteOn;
    midi.events[0].channel = 2;
    midi.events[0].data1 = 64;
    midi.events[0].data2 = 100;
    midi.count = 1;
    midi.currentNote = 64;
    midi.currentVelocity = 100;
    midi.currentChannel = 2;
    const NodeMidiBuffer* inputs[] = {&midi};
    std::vector<float> left(kBlock, 0.0f), right(kBlock, 0.0f), outLeft(kBlock), outRight(kBlock);
    const float* in[] = {left.data(), right.data()};
    float* out[] = {outLeft.data(), outRight.data()};
    // The inputs are set before Process, which reads them for this block. They are pointers to the
    // local buffer, so it must still exist during the call.
    old.SetMidiInputs(inputs, 1);
    old.Process(in, out, kBlock);
    const HostedPluginMidiState before = old.GetMidiState();
    // Held notes are one bit each, at channel times kNotes plus note, packed into 64-bit words. At
    // 128 notes a channel, channel 2 and note 64 give bit 320, which is bit 0 of word 5.
    const int bit = 2 * HostedPluginMidiState::kNotes + 64;
    // Checked first because two empty sets would also compare equal below, and the test would then
    // prove nothing.
    ASSERT_NE(before.committedHeld[bit / 64] & (std::uint64_t{1} << (bit % 64)), 0u)
        << "the fake did not take the note: nothing to carry over";

    JuceHostedPluginEffect next;
    next.Prepare(kRate, kBlock);
    Await(next);
    next.TakeInstanceFrom(&old);
    // The plug-in still sounds the note, so the new node must know of it to be able to release it
    // later.
    EXPECT_EQ(next.GetMidiState().committedHeld, before.committedHeld);
    EXPECT_EQ(next.GetMidiState().committedBend, before.committedBend);
    EXPECT_EQ(next.GetMidiState().resetPending, before.resetPending);
}

TEST_F(HostedPluginHandOver, CapturePendingOnTheOldNodeHappensOnTheNewOne) {
    std::vector<std::string> oldPublished;
    std::vector<std::string> newPublished;
    old.SetRuntimeConfigCallback([&](const std::string&, const std::string& v) { oldPublished.push_back(v); });
    JuceHostedPluginEffect next;
    next.Prepare(kRate, kBlock);
    next.SetRuntimeConfigCallback([&](const std::string&, const std::string& v) { newPublished.push_back(v); });
    Await(next);

    // Moved on another thread on purpose: there the capture is queued for the message thread,
    // whereas a move on this thread would be captured at once.
    std::thread audio([this] { fake->MoveParameter(1, 0.05f); });
    audio.join();
    // The capture is still waiting, since no messages have been pumped since the move.
    ASSERT_TRUE(old.isUpdatePending());
    next.TakeInstanceFrom(&old);
    // The take withdraws the old node's request. Left standing, it would run on a node that has no
    // plug-in any more.
    EXPECT_FALSE(old.isUpdatePending());
    PumpMessages();
    EXPECT_TRUE(oldPublished.empty());
    // One report, from the node that now owns the plug-in: the pending capture is neither lost nor
    // run twice.
    ASSERT_EQ(newPublished.size(), 1u);
    EXPECT_EQ(next.GetPendingStateBase64(), newPublished[0]);

    // The new node listens to the plug-in now; the old one does not.
    fake->MoveParameter(0, 0.15f);
    EXPECT_TRUE(oldPublished.empty());
    EXPECT_EQ(newPublished.size(), 2u);
}

TEST_F(HostedPluginHandOver, PredecessorGoneLoadsThePluginItself) {
    JuceHostedPluginEffect next;
    Await(next);
    ScopedLogCapture log;
    // Null stands for a predecessor that is already gone. The waiting node must then stop waiting
    // and do the load it had put off.
    next.TakeInstanceFrom(nullptr);
    EXPECT_FALSE(next.IsAwaitingHandOver());
    EXPECT_TRUE(log.Contains("[HostedPluginEffect] CompleteHandOver predecessor unavailable, loading path="))
        << log.Text();
    // The fake has no file: the node's own load fails as a load does, the old one is intact.
    EXPECT_EQ(next.GetInstance(), nullptr);
    // The requested path was empty, so the load ends with the same code as one for a missing file.
    EXPECT_EQ(next.GetConfig("lastErrorCode"), "file-not-found");
    EXPECT_EQ(old.GetInstance(), fake);
}

#ifdef TONEWELL_TEST_HOSTED_GAIN_VST3

// The whole road through the engine with the real test bundle: two executors built from
// graphs with the same hosted node keep one plug-in instance.
class HostedPluginHandOverThroughEngine : public test::capturefakes::JuceSuite {
protected:
    void SetUp() override {
        ASSERT_TRUE(std::filesystem::exists(TONEWELL_TEST_HOSTED_GAIN_VST3)) << "the test bundle was not built";
        // Created here and not with the fixture, so that the folder exists only when the bundle
        // was found.
        scratch.emplace("hp-handover");
        dataRoot = scratch->path();
        SetDataRootOverride(dataRoot);
        // Makes the node type known to the graph before the tests build executors from it.
        RegisterJuceHostedPluginEffect();
    }
    void TearDown() override {
        // GoogleTest calls this even if SetUp stopped at its first check. The data root is then
        // still empty and there is nothing to undo.
        if (dataRoot.empty()) return;
        // The override is lifted before its folder is deleted.
        SetDataRootOverride({});
        scratch.reset();
    }

    // Input, one hosted plug-in, output. The path is pasted into the JSON unescaped, so it must
    // hold no quotes or backslashes.
    static SignalGraph Graph(const std::string& bundle) {
        return test::GraphFromJson(R"({"nodes":[{"id":"host","type":"plugin_host","resources":[{"resourceType":"plugin","filePath":")" +
                                   bundle + R"("}]}],"edges":[{"from":"__input__","to":"host"},{"from":"host","to":"__output__"}]})");
    }
    // The executor must have been built from Graph above, so that a node called host exists. A
    // processor of another type makes the reference cast throw std::bad_cast.
    static JuceHostedPluginEffect& Host(SignalGraphExecutor& executor) {
        return dynamic_cast<JuceHostedPluginEffect&>(*executor.FindNodeState("host")->processor);
    }

    std::optional<test::TempFolder> scratch;
    std::filesystem::path dataRoot;
};

TEST_F(HostedPluginHandOverThroughEngine, SwitchKeepsOneInstanceAndALostPredecessorReloads) {
    const SignalGraph graph = Graph(TONEWELL_TEST_HOSTED_GAIN_VST3);
    SignalGraphExecutor first;
    first.BuildFromGraph(graph);
    first.Prepare(kRate, kBlock);
    juce::AudioPluginInstance* live = Host(first).GetInstance();
    ASSERT_NE(live, nullptr) << Host(first).GetConfig("lastError");

    SignalGraphExecutor second;
    // Set before the build, so that the new host node can be offered the old one as a candidate
    // and does not load the file.
    second.predecessor = &first;
    ScopedLogCapture log;
    second.BuildFromGraph(graph);
    second.Prepare(kRate, kBlock);
    EXPECT_TRUE(Host(second).IsAwaitingHandOver());
    EXPECT_EQ(Host(second).GetInstance(), nullptr);
    // The plug-in's latency, known to the second graph while it still has no instance of its own.
    EXPECT_EQ(Host(second).GetLatencySamples(), 17);
    EXPECT_FALSE(log.Contains("LoadPluginFromPath begin")) << "the successor loaded the file itself";

    // The function tells whether a remembered predecessor still belongs to the first executor. The
    // pointer may be taken from only when it says yes.
    second.CompleteHandOvers([&](EffectProcessor* p) { return first.ContainsProcessor(p); });
    EXPECT_EQ(Host(second).GetInstance(), live);
    EXPECT_EQ(Host(first).GetInstance(), nullptr);
    EXPECT_TRUE(log.Contains("stateIsLive=true, samePreparation=true")) << log.Text();

    // The old executor is retired before the third graph's hand-over completes.
    SignalGraphExecutor third;
    third.predecessor = &second;
    third.BuildFromGraph(graph);
    third.Prepare(kRate, kBlock);
    // Always answering no plays the part of a retired predecessor, although second is still there.
    // The third node therefore loads the bundle itself.
    third.CompleteHandOvers([](EffectProcessor*) { return false; });
    ASSERT_NE(Host(third).GetInstance(), nullptr) << Host(third).GetConfig("lastError");
    // The live instance still exists in second, so a different address proves that a new one was
    // created.
    EXPECT_NE(Host(third).GetInstance(), live);
    // The refused predecessor was not touched: it keeps playing its own instance.
    EXPECT_EQ(Host(second).GetInstance(), live);
}

#endif

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell
