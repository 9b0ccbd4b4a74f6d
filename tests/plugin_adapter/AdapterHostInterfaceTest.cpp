// The host interface the controller calls: UI delivery across threads, audio-device
// requests, host notifications, wrapper-dependent answers and channel counts.

#include <string>
#include <thread>
#include <vector>

#include "storage/StartupLog.h"
#include "tests/plugin_adapter/AdapterTestSupport.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

// Checks each call in both of its situations: on the message thread and from a worker, with a sink
// or handler installed and without, prepared and released. Messages for the page end in a
// recording sink, directly when sent on the message thread and otherwise once PumpMessages has run
// the queue. Worker threads are joined before the queue is pumped, so what was posted and what was
// delivered can be told apart. Answers that depend on the wrapper, the device query or the
// prepared state are read again after each change of that condition.
class AdapterHost : public AdapterFixture {
protected:
    // The sink keeps a reference to the vector, so the vector must exist for as long as messages
    // can be delivered.
    static PluginProcessorAdapter::UiMessageSink Recorder(std::vector<std::string>& into)
    {
        return [&into](const juce::String& text) { into.push_back(text.toStdString()); };
    }
};

TEST_F(AdapterHost, OnTheMessageThreadTheSinkRunsBeforeSendReturns)
{
    auto adapter = MakeAdapter();
    std::vector<std::string> received;
    adapter->setUiMessageSink(Recorder(received));
    adapter->SendMessageToUI(R"({"type":"ping","text":"h\u00e9"})");
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0], R"({"type":"ping","text":"h\u00e9"})");
    adapter->SendMessageToUI("{\"type\":\"caf\xC3\xA9\"}");
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[1], "{\"type\":\"caf\xC3\xA9\"}");
}

TEST_F(AdapterHost, MessagesFromAWorkerArriveInOrderOnTheMessageThread)
{
    auto adapter = MakeAdapter();
    std::vector<std::string> received;
    adapter->setUiMessageSink(Recorder(received));
    std::thread worker([&] {
        EXPECT_FALSE(adapter->IsMessageThread());
        for (int i = 0; i < 5; ++i)
            adapter->SendMessageToUI("{\"n\":" + std::to_string(i) + "}");
    });
    worker.join();
    // Still empty although the worker has finished: its messages wait in the queue and the sink
    // has not run on the worker's thread.
    EXPECT_TRUE(received.empty());
    PumpMessages();
    ASSERT_EQ(received.size(), 5u);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(received[static_cast<std::size_t>(i)], "{\"n\":" + std::to_string(i) + "}");
}

TEST_F(AdapterHost, MessagePostedBeforeTheAdapterIsDestroyedIsDropped)
{
    // Declared outside the inner scope so that it outlives the adapter. A message delivered late
    // would be recorded here and fail the test.
    std::vector<std::string> received;
    {
        auto adapter = MakeAdapter();
        adapter->setUiMessageSink(Recorder(received));
        std::thread worker([&] { adapter->SendMessageToUI(R"({"type":"late"})"); });
        worker.join();
    }
    PumpMessages();
    EXPECT_TRUE(received.empty());
}

TEST_F(AdapterHost, WithoutASinkMessagesAreDroppedAndNotKeptForALaterEditor)
{
    auto adapter = MakeAdapter();
    adapter->SendMessageToUI(R"({"type":"early"})");
    std::vector<std::string> received;
    adapter->setUiMessageSink(Recorder(received));
    // An empty sink removes the installed one. The final check covers both messages: the early one
    // must not be replayed on installing, the later one must not reach the removed sink.
    adapter->setUiMessageSink({});
    adapter->SendMessageToUI(R"({"type":"afterRemoval"})");
    EXPECT_TRUE(received.empty());
}

TEST_F(AdapterHost, SinkMayReplaceItselfWhileItRuns)
{
    auto adapter = MakeAdapter();
    std::vector<std::string> received;
    adapter->setUiMessageSink([&](const juce::String& text) {
        received.push_back("first:" + text.toStdString());
        // Replacing the sink may destroy the function that is running, so the adapter has to keep
        // that one alive until the call returns. The new sink takes effect from the next message,
        // hence "b" without the prefix.
        adapter->setUiMessageSink(Recorder(received));
    });
    adapter->SendMessageToUI("a");
    adapter->SendMessageToUI("b");
    EXPECT_EQ(received, (std::vector<std::string>{"first:a", "b"}));
}

TEST_F(AdapterHost, AudioDeviceRequestsGoToTheInstalledHandlerElseAnswerUnavailable)
{
    auto adapter = MakeAdapter();
    std::vector<std::string> page;
    adapter->setUiMessageSink(Recorder(page));
    EXPECT_FALSE(adapter->HasAudioDeviceBridge());
    adapter->HandleAudioDeviceRequest(R"({"type":"audioDevice","action":"list"})");
    ASSERT_EQ(page.size(), 1u);
    EXPECT_EQ(page[0], R"({"type":"audioDeviceState","available":false})");
    // 45 is the length of the literal above, so the two change together.
    EXPECT_EQ(page[0].size(), 45u);

    std::vector<std::string> handled;
    adapter->setAudioDeviceRequestHandler([&](const std::string& request) { handled.push_back(request); });
    EXPECT_TRUE(adapter->HasAudioDeviceBridge());
    adapter->HandleAudioDeviceRequest(R"({"type":"audioDevice","action":"list"})");
    EXPECT_EQ(handled, (std::vector<std::string>{R"({"type":"audioDevice","action":"list"})"}));
    // The count stays at 1: with a handler installed the page gets no "unavailable" answer as
    // well.
    EXPECT_EQ(page.size(), 1u);

    adapter->setAudioDeviceRequestHandler({});
    EXPECT_FALSE(adapter->HasAudioDeviceBridge());
}

TEST_F(AdapterHost, LatencyIsReportedOnceMoreEvenWhenUnchanged)
{
    auto adapter = MakeAdapter();
    // Set before the listener is added, so this call isn't counted and the next one is certain to
    // leave the value unchanged.
    adapter->SetLatencySamples(0);
    HostDisplayCounter counter;
    adapter->addListener(&counter);
    adapter->SetLatencySamples(0);
    EXPECT_EQ(counter.latency, 1);
    adapter->SetLatencySamples(64);
    // An unchanged value gives one notification, the adapter's own. A changed one gives two,
    // because JUCE's setLatencySamples also notifies when the value differs: 1 + 2 = 3.
    EXPECT_EQ(counter.latency, 3);
    EXPECT_EQ(adapter->getLatencySamples(), 64);
    adapter->NotifyHostStateChanged();
    EXPECT_EQ(counter.state, 1);
    EXPECT_EQ(counter.latency, 3);
    EXPECT_EQ(counter.program, 0);
    // The counter is destroyed before the adapter, so it has to be removed from the listeners
    // first.
    adapter->removeListener(&counter);
}

TEST_F(AdapterHost, WrapperTypeDecidesStandaloneAnswersAndChannelClamping)
{
    struct Case {
        const char* name;
        juce::AudioProcessor::WrapperType type;
        bool standalone;
        // The counts expected once the query reports 1 input and 8 outputs. The standalone follows
        // the device but stays within two channels, giving {1, 2}; the plug-in cases keep {2, 2}.
        std::pair<int, int> countsWithOneInputDevice;
    } const cases[] = {{"Standalone", juce::AudioProcessor::wrapperType_Standalone, true, {1, 2}},
                       {"Vst3", juce::AudioProcessor::wrapperType_VST3, false, {2, 2}},
                       {"Clap", juce::AudioProcessor::wrapperType_Undefined, false, {2, 2}}};
    for (const auto& c : cases) {
        auto adapter = MakeAdapter(c.type);
        EXPECT_EQ(adapter->IsStandalone(), c.standalone) << c.name;
        EXPECT_EQ(adapter->GetChannelCounts(), (std::pair<int, int>{2, 2})) << c.name;
        adapter->setDeviceChannelQuery([] { return std::optional<std::pair<int, int>>({1, 8}); });
        EXPECT_EQ(adapter->GetChannelCounts(), c.countsWithOneInputDevice) << c.name;
        // A query that returns no value means no device is open, and then even the standalone
        // answers {2, 2}.
        adapter->setDeviceChannelQuery([] { return std::optional<std::pair<int, int>>(); });
        EXPECT_EQ(adapter->GetChannelCounts(), (std::pair<int, int>{2, 2})) << c.name << " without device";
    }
}

TEST_F(AdapterHost, SampleRateAndBlockSizeComeFromTheProcessor)
{
    auto adapter = MakeAdapter();
    EXPECT_EQ(adapter->GetSampleRate(), 0.0);
    Prepare(*adapter, 44100.0, 256);
    EXPECT_EQ(adapter->GetSampleRate(), 44100.0);
    EXPECT_EQ(adapter->GetBlockSize(), 256);
    adapter->releaseResources();
}

// A plug-in's startup log lines (resource root, editor, page) also reach JUCE's logger:
// the host's own log where it installs one.
struct CapturingLogger final : juce::Logger {
    void logMessage(const juce::String& message) override { lines.add(message); }
    juce::StringArray lines;
};

TEST_F(AdapterHost, StartupLogLinesReachTheFrameworkLogger)
{
    auto adapter = MakeAdapter();
    CapturingLogger logger;
    juce::Logger::setCurrentLogger(&logger);
    StartupLog::Append("[getResource] MISS missing.html");
    // JUCE does not own the current logger, so the pointer is cleared before the local logger goes
    // out of scope.
    juce::Logger::setCurrentLogger(nullptr);
    // Searches for the line instead of comparing the whole list, so other log lines do no harm. On
    // failure all captured lines are printed.
    EXPECT_TRUE(logger.lines.contains("[getResource] MISS missing.html")) << logger.lines.joinIntoString("|");
}

// The standalone holder sets a rate on the processor before any device opens, and a device
// that closes releases the processor, which keeps its rate: neither is audio running.
TEST_F(AdapterHost, NoSampleRateWhileNotPrepared)
{
    auto adapter = MakeAdapter(juce::AudioProcessor::wrapperType_Standalone);
    // JUCE stores this rate in the processor itself, so the adapter can't just pass on the
    // processor's value and still answer 0.
    adapter->setRateAndBufferSizeDetails(44100.0, 512);
    EXPECT_EQ(adapter->GetSampleRate(), 0.0) << "a rate given before any device opened";
    Prepare(*adapter, 48000.0, 256);
    EXPECT_EQ(adapter->GetSampleRate(), 48000.0);
    adapter->releaseResources();
    EXPECT_EQ(adapter->GetSampleRate(), 0.0) << "after the device closed";
}

TEST_F(AdapterHost, UserDataFolderIsTheProductFolder)
{
    auto adapter = MakeAdapter();
    EXPECT_EQ(adapter->GetUserDataFolder(), GetAppBaseDirectory());
}

TEST_F(AdapterHost, PostedWorkRunsOnTheMessageThread)
{
    auto adapter = MakeAdapter();
    bool ranOnMessageThread = false;
    std::thread worker([&] {
        // The flag becomes true only if the work ran and ran on the message thread. It is captured
        // by reference, so the queue is pumped before the test ends.
        adapter->PostToMessageThread([&] { ranOnMessageThread = adapter->IsMessageThread(); });
    });
    worker.join();
    PumpMessages();
    EXPECT_TRUE(ranOnMessageThread);
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
