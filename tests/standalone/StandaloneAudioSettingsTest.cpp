/*
 * Drives the settings object through its JSON requests and checks the messages it sends back, the
 * values it stores and the devices it opens, with fake audio and MIDI devices in place of
 * hardware. The fixture seeds stored properties first, then builds a plugin holder on the fake
 * device type, and last the settings object on that holder. Replies arrive synchronously through a
 * callback that fills a list of strings, which the request helpers parse. Timer and change
 * callbacks are called by hand, so the tests need no running message loop. The closing tests check
 * naming and matching rules that need no fixture.
 */
#include "standalone/StandaloneAudioSettings.h"

#include "tests/standalone/FakeAudioDevices.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// Stereo in and out, makes MIDI: the shape of the real processor as the settings see it.
class StereoTestProcessor final : public juce::AudioProcessor {
public:
    // Both buses are stereo and enabled from the start, which is why the first state groups the
    // input channels in pairs.
    StereoTestProcessor()
        : juce::AudioProcessor(BusesProperties()
                                   .withInput("Input", juce::AudioChannelSet::stereo(), true)
                                   .withOutput("Output", juce::AudioChannelSet::stereo(), true))
    {
    }
    const juce::String getName() const override { return "Test"; }
    void prepareToPlay(double, int) override {}
    void releaseResources() override {}
    // Clears the buffer that carries both input and output, so the processor's output is silent
    // whatever the device delivers.
    void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) override { buffer.clear(); }
    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return true; }
    bool producesMidi() const override { return true; }
    juce::AudioProcessorEditor* createEditor() override { return nullptr; }
    bool hasEditor() const override { return false; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram(int) override {}
    const juce::String getProgramName(int) override { return {}; }
    void changeProgramName(int, const juce::String&) override {}
    void getStateInformation(juce::MemoryBlock&) override {}
    void setStateInformation(const void*, int) override {}
};

} // namespace

// JUCE's standalone holder calls this global function to create its processor and then owns the
// result. It has to stay outside the unnamed namespace, or the holder's call would find no
// definition at link time.
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new StereoTestProcessor();
}

namespace tonewell::standalone {
namespace {

using nlohmann::json;
using test::FakeAudioDeviceType;
using test::FakeMidiDeviceLayer;

// Keeps each logged message as one entry. Entries pile up for the whole test, so a test that must
// prove a message is new clears the list first.
class CapturingLogger final : public juce::Logger {
public:
    void logMessage(const juce::String& message) override { lines.add(message); }
    // Matches a fragment inside a single message, so text before or after it does not matter, but
    // a fragment cannot span two messages.
    bool contains(const juce::String& fragment) const
    {
        for (const auto& line : lines)
            if (line.contains(fragment))
                return true;
        return false;
    }
    juce::StringArray lines;
};

// Each test sets stored properties and MIDI devices first and calls Start afterwards, because both
// the holder and the settings object read them while they are being constructed.
class AudioSettingsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // JUCE stores only the pointer and takes no ownership, so the logger must be unregistered
        // before this fixture is destroyed.
        juce::Logger::setCurrentLogger(&logger);
        // createTempFile only picks an unused name and creates nothing, hence the separate
        // createDirectory call.
        folder = juce::File::createTempFile("audio-settings");
        folder.createDirectory();
        juce::PropertiesFile::Options options;
        options.applicationName = "Quillvane Guitar";
        options.filenameSuffix = ".settings";
        // Made here rather than in Start so that a test can seed stored values before anything
        // reads them.
        properties = std::make_unique<juce::PropertiesFile>(folder.getChildFile("test.settings"), options);
    }

    void TearDown() override
    {
        // Teardown runs against the order of construction: the settings object was built on the
        // holder, and the holder works with a raw pointer to the properties. Resetting the
        // settings object also ends the life of the fake MIDI layer that the midi pointer refers
        // to.
        settings.reset();
        holder.reset();
        properties.reset();
        // Comes after the properties are gone, because a PropertiesFile writes unsaved changes
        // when it is destroyed and would otherwise put its file back into the folder.
        folder.deleteRecursively();
        // Last of all, so that messages logged by the destructors above still reach a live logger.
        juce::Logger::setCurrentLogger(nullptr);
    }

    // Holder on the fake device type; MIDI through a fake layer the test keeps a handle on.
    void Start(bool separateDevices = true)
    {
        // The first false leaves ownership of the properties with the fixture, which reads them
        // after the holder has stored values. The final false stops the holder from opening MIDI
        // devices by itself, so the ones open in a test come from the fake layer's setup or from
        // the settings object.
        holder = std::make_unique<juce::StandalonePluginHolder>(properties.get(), false, juce::String(), nullptr,
                                                                juce::Array<juce::StandalonePluginHolder::PluginInOuts>(),
                                                                false);
        // The type must be registered before it is selected, since the manager looks it up by
        // name. Both happen before the settings object exists, so its first mute decision already
        // sees the fake device pair.
        holder->deviceManager.addAudioDeviceType(std::make_unique<FakeAudioDeviceType>("Fake Audio", separateDevices));
        holder->deviceManager.setCurrentAudioDeviceType("Fake Audio", true);
        CreateSettings();
    }

    void CreateSettings()
    {
        // The layer is filled before it is handed over, so the settings object finds the test's
        // devices during construction.
        auto layer = std::make_unique<FakeMidiDeviceLayer>();
        if (midiSetup)
            midiSetup(*layer);
        // Taken before the move, after which the local pointer is null. The layer itself stays at
        // the same address, so this pointer is good for as long as the settings object lives.
        midi = layer.get();
        settings = std::make_unique<StandaloneAudioSettings>(
            *holder, [this](const juce::String& text) { sent.push_back(text.toStdString()); }, std::move(layer));
    }

    // Sends one request and returns the messages it produced (synchronously).
    std::vector<json> Request(const json& request) { return RequestText(request.dump()); }
    // Takes raw text so that malformed input can be sent too. The unparsed replies stay in the
    // sent list, where a test can still look at their key order.
    std::vector<json> RequestText(const std::string& text)
    {
        // Drops messages from construction or earlier requests, so the returned list holds just
        // what this request caused.
        sent.clear();
        settings->handleAudioDeviceRequest(text);
        std::vector<json> replies;
        for (const auto& message : sent)
            replies.push_back(json::parse(message));
        return replies;
    }
    // For requests that must be answered with exactly one message. Many callers leave out the
    // "type" field, and the handler answers them all the same.
    json StateReply(const json& request)
    {
        const auto replies = Request(request);
        EXPECT_EQ(replies.size(), 1u) << request.dump();
        // A failed EXPECT does not stop the function, so an empty list is handled here; calling
        // back() on it would be undefined.
        return replies.empty() ? json() : replies.back();
    }

    CapturingLogger logger;
    juce::File folder;
    std::unique_ptr<juce::PropertiesFile> properties;
    std::unique_ptr<juce::StandalonePluginHolder> holder;
    // Has an effect only if it is set before Start, because CreateSettings runs it on the new
    // layer.
    std::function<void(FakeMidiDeviceLayer&)> midiSetup;
    // Not owned. The settings object holds the layer, and this pointer dangles once that object is
    // reset.
    FakeMidiDeviceLayer* midi = nullptr;
    std::unique_ptr<StandaloneAudioSettings> settings;
    std::vector<std::string> sent;
};

// Pins the full reply, including the order of the keys, for a first start with nothing stored and
// one connected MIDI device on each side.
TEST_F(AudioSettingsTest, GetStateAnswersTheWholeStateInItsShape)
{
    midiSetup = [](FakeMidiDeviceLayer& layer) {
        layer.inputs.add(juce::MidiDeviceInfo("Pedal", "midi-in-1"));
        layer.outputs.add(juce::MidiDeviceInfo("Synth", "midi-out-1"));
    };
    Start();
    const json reply = StateReply({{"type", "audioDevice"}, {"action", "getState"}});
    ASSERT_EQ(reply["type"], "audioDeviceState");
    EXPECT_EQ(reply["available"], true);
    EXPECT_EQ(reply["error"], "");
    const json& state = reply["state"];
    std::vector<std::string> keys;
    // The plain json type sorts its keys, so the order as sent is lost in the parsed reply. The
    // raw text is parsed again with the type that keeps it.
    const auto ordered = nlohmann::ordered_json::parse(sent.back());
    for (const auto& item : ordered["state"].items())
        keys.push_back(item.key());
    // Compared as a sequence: adding, dropping, renaming or moving a key in the state makes the
    // test fail.
    const std::vector<std::string> expectedKeys{
        "deviceTypes",   "deviceType",    "separateIO",  "inputDevices",  "outputDevices",  "inputDevice",
        "outputDevice",  "deviceOpen",    "inputChannels", "outputChannels", "sampleRates", "bufferSizes",
        "sampleRate",    "bufferSize",    "inputLatency", "outputLatency", "hasControlPanel", "canMuteInput",
        "inputMuted",    "feedbackRisk",  "inputPermission", "midiInputs", "midiOutputs",  "midiOutput",
        "showMidiOutput"};
    EXPECT_EQ(keys, expectedKeys);
    // Checks membership only, since the device manager may list the machine's own device types
    // beside the fake one.
    EXPECT_NE(std::find(state["deviceTypes"].begin(), state["deviceTypes"].end(), "Fake Audio"),
              state["deviceTypes"].end());
    EXPECT_EQ(state["deviceType"], "Fake Audio");
    EXPECT_EQ(state["separateIO"], true);
    EXPECT_EQ(state["inputDevices"], json::parse(R"j(["Microphone Array (Realtek)","USB Interface"])j"));
    EXPECT_EQ(state["inputDevice"], "Microphone Array (Realtek)");
    EXPECT_EQ(state["outputDevice"], "Speakers (Realtek)");
    EXPECT_EQ(state["deviceOpen"], true);
    // Three inputs on a stereo bus: a pair, then the third channel alone.
    EXPECT_EQ(state["inputChannels"],
              json::parse(R"([{"name":"Input 1 + 2","active":true},{"name":"Input 3","active":false}])"));
    EXPECT_EQ(state["outputChannels"], json::parse(R"([{"name":"Left + Right","active":true}])"));
    EXPECT_EQ(state["sampleRates"], json::parse("[44100.0,48000.0]"));
    EXPECT_EQ(state["bufferSizes"], json::parse("[64,128,256,512]"));
    EXPECT_EQ(state["sampleRate"], 44100.0);
    EXPECT_EQ(state["bufferSize"], 256);
    EXPECT_EQ(state["inputLatency"], 10);
    EXPECT_EQ(state["outputLatency"], 20);
    EXPECT_EQ(state["hasControlPanel"], false);
    EXPECT_EQ(state["canMuteInput"], true);
    EXPECT_EQ(state["feedbackRisk"], true);
    // Follows from the feedback risk above: nothing is stored for this device pair yet, so a
    // microphone into speakers starts muted.
    EXPECT_EQ(state["inputMuted"], true);
    EXPECT_EQ(state["inputPermission"], "granted");
    // The input is connected but was never chosen, so it is listed and stays closed.
    EXPECT_EQ(state["midiInputs"], json::parse(R"([{"identifier":"midi-in-1","name":"Pedal","enabled":false}])"));
    EXPECT_EQ(state["midiOutputs"], json::parse(R"([{"identifier":"midi-out-1","name":"Synth"}])"));
    EXPECT_EQ(state["midiOutput"], "");
    EXPECT_EQ(state["showMidiOutput"], true);
}

TEST_F(AudioSettingsTest, MalformedRequestsAreLoggedAndGetNoAnswer)
{
    Start();
    // Valid JSON that is not an object, such as an array, a string or a number, is treated the
    // same way as text that does not parse.
    for (const std::string text : {"[1,2]", "not json", "", "\"text\"", "42"}) {
        // Without this, the message logged for the previous text would satisfy the check for the
        // next one.
        logger.lines.clear();
        EXPECT_TRUE(RequestText(text).empty()) << text;
        EXPECT_TRUE(logger.contains("[audio] ignoring a malformed audioDevice request")) << text;
    }
}

// One rejected request. The name becomes part of the test's name, so it may hold only letters,
// digits and underscores; the request leaves out "type", which the test adds; the error is
// compared as a whole.
struct ErrorCase {
    const char* name;
    const char* request;
    const char* error;
};

class AudioSettingsErrorTest : public AudioSettingsTest, public ::testing::WithParamInterface<ErrorCase> {};

// A failed action still gets an ordinary state reply with the error text beside it, so the page
// can redraw from the real state after a refusal.
TEST_P(AudioSettingsErrorTest, AnswersTheStateWithTheErrorAndLogsIt)
{
    Start();
    const auto& param = GetParam();
    json request = json::parse(param.request);
    request["type"] = "audioDevice";
    const json reply = StateReply(request);
    EXPECT_EQ(reply["type"], "audioDeviceState");
    EXPECT_EQ(reply["error"], param.error);
    EXPECT_TRUE(reply["state"].is_object());
    // With no action the text is empty, and the expected log line then has two spaces: "[audio]
    // failed: Unknown audio device action: ".
    const std::string action = request.contains("action") && request["action"].is_string()
                                   ? request["action"].get<std::string>() : "";
    EXPECT_TRUE(logger.contains(juce::String("[audio] " + action + " failed: " + param.error)));
}

// Some cases sit on a boundary. The three fake inputs form groups 0 and 1, so group 2 is the first
// one past the end. A buffer size of 0.9 is refused rather than rounded up to 1, and the string
// "48000" is not converted to a number.
INSTANTIATE_TEST_SUITE_P(
    Requests, AudioSettingsErrorTest,
    ::testing::Values(
        ErrorCase{"MissingAction", R"({})", "Unknown audio device action: "},
        ErrorCase{"RescanIsNotAnAction", R"({"action":"rescan"})", "Unknown audio device action: rescan"},
        ErrorCase{"UnknownDeviceType", R"({"action":"setDeviceType","deviceType":"Nope"})", "Couldn't switch to Nope."},
        ErrorCase{"UnknownDeviceKind", R"({"action":"setDevice","kind":"sideways","name":"USB Interface"})",
                  "Unknown device kind: sideways"},
        ErrorCase{"GroupPastTheChannels", R"({"action":"setInputChannels","group":2})", "Those channels no longer exist."},
        ErrorCase{"BufferSizeBelowOne", R"({"action":"setBufferSize","bufferSize":0.9})", "Invalid buffer size."},
        ErrorCase{"SampleRateMissing", R"({"action":"setSampleRate"})", "Invalid sample rate."},
        ErrorCase{"SampleRateNotANumber", R"({"action":"setSampleRate","sampleRate":"48000"})", "Invalid sample rate."},
        ErrorCase{"NoControlPanel", R"({"action":"showControlPanel"})", "This driver has no control panel."},
        ErrorCase{"MidiInputWithoutIdentifier", R"({"action":"setMidiInputEnabled"})", "No MIDI input given."}),
    [](const auto& info) { return std::string(info.param.name); });

// Group numbers refer to the grouping in force when the request arrives, and a selection can
// change that grouping, so the same number may mean other channels the next time.
TEST_F(AudioSettingsTest, ChannelGroupSelectsExactlyOneGroupOrNone)
{
    Start();
    // Group 1 of pairs is the third channel alone (1.7 truncates to 1).
    json state = StateReply({{"action", "setInputChannels"}, {"group", 1.7}})["state"];
    // The player then gives the processor a mono input bus, so the groups become single
    // channels.
    EXPECT_EQ(state["inputChannels"],
              json::parse(R"([{"name":"Input 1","active":false},{"name":"Input 2","active":false},)"
                          R"({"name":"Input 3","active":true}])"));
    // The groups are single channels by now, so group 0 selects Input 1 alone and not the pair
    // Input 1 + 2.
    state = StateReply({{"action", "setInputChannels"}, {"group", 0}})["state"];
    EXPECT_EQ(state["inputChannels"],
              json::parse(R"([{"name":"Input 1","active":true},{"name":"Input 2","active":false},)"
                          R"({"name":"Input 3","active":false}])"));
    // A request without a group switches the whole input off.
    state = StateReply({{"action", "setInputChannels"}})["state"];
    for (const auto& group : state["inputChannels"])
        EXPECT_EQ(group["active"], false);
    // Saved: the device setup now lists no input channels.
    EXPECT_TRUE(properties->containsKey("audioSetup"));
}

TEST_F(AudioSettingsTest, SetDeviceChangesOnlyTheNamedSideOnSeparateTypes)
{
    Start();
    json state = StateReply({{"action", "setDevice"}, {"kind", "input"}, {"name", "USB Interface"}})["state"];
    EXPECT_EQ(state["inputDevice"], "USB Interface");
    EXPECT_EQ(state["outputDevice"], "Speakers (Realtek)");
    EXPECT_EQ(state["inputChannels"], json::parse(R"([{"name":"In1 + In2","active":true}])"));
    // The risk is gone for two reasons: the input is no longer a microphone and the output is no
    // longer a speaker.
    state = StateReply({{"action", "setDevice"}, {"kind", "output"}, {"name", "Headphones"}})["state"];
    EXPECT_EQ(state["outputDevice"], "Headphones");
    EXPECT_EQ(state["feedbackRisk"], false);
}

TEST_F(AudioSettingsTest, AnyKindSetsBothDevicesOnALinkedType)
{
    // On this type one device serves both directions. The kind is not checked here, so "whatever"
    // works, while a type with separate devices answers an unknown kind with an error.
    Start(false);
    for (const char* kind : {"input", "whatever"}) {
        const json reply = StateReply({{"action", "setDevice"}, {"kind", kind}, {"name", "USB Interface"}});
        EXPECT_EQ(reply["error"], "") << kind;
        EXPECT_EQ(reply["state"]["separateIO"], false);
        EXPECT_EQ(reply["state"]["inputDevice"], "USB Interface");
        EXPECT_EQ(reply["state"]["outputDevice"], "USB Interface");
    }
}

TEST_F(AudioSettingsTest, SampleRateAndBufferSizeReachTheDevice)
{
    Start();
    json state = StateReply({{"action", "setSampleRate"}, {"sampleRate", 48000}})["state"];
    EXPECT_EQ(state["sampleRate"], 48000.0);
    // The fraction is cut off: 128.9 becomes 128, which is one of the sizes the fake device
    // offers.
    state = StateReply({{"action", "setBufferSize"}, {"bufferSize", 128.9}})["state"];
    EXPECT_EQ(state["bufferSize"], 128);
}

TEST_F(AudioSettingsTest, GetStateWithRescanAsksTheTypeToScan)
{
    Start();
    // The cast gives access to the fake's scan counter, which the JUCE base class does not have.
    auto* type = dynamic_cast<FakeAudioDeviceType*>(holder->deviceManager.getCurrentDeviceTypeObject());
    ASSERT_NE(type, nullptr);
    // Read after Start, because registering and opening the type may already have scanned. Only
    // the difference counts: none for a plain getState, one with rescan.
    const int before = type->scans;
    StateReply({{"action", "getState"}});
    EXPECT_EQ(type->scans, before);
    StateReply({{"action", "getState"}, {"rescan", true}});
    EXPECT_EQ(type->scans, before + 1);
}

TEST_F(AudioSettingsTest, PlayTestToneNeedsAnOpenDevice)
{
    Start();
    EXPECT_EQ(StateReply({{"action", "playTestTone"}})["error"], "");
    // Closed directly on the manager, not through a request, so the reply must reflect the
    // manager's present condition: no channels and a sample rate of 0.
    holder->deviceManager.closeAudioDevice();
    const json reply = StateReply({{"action", "playTestTone"}});
    EXPECT_EQ(reply["error"], "No output device is open.");
    EXPECT_EQ(reply["state"]["deviceOpen"], false);
    EXPECT_EQ(reply["state"]["inputChannels"], json::array());
    EXPECT_EQ(reply["state"]["sampleRate"], 0.0);
}

TEST_F(AudioSettingsTest, ResetDeviceReopensTheSameSetup)
{
    Start();
    // Moves away from the initial input first. Otherwise a reset that fell back to the default
    // device would pass unnoticed.
    StateReply({{"action", "setDevice"}, {"kind", "input"}, {"name", "USB Interface"}});
    const json reply = StateReply({{"action", "resetDevice"}});
    EXPECT_EQ(reply["error"], "");
    EXPECT_EQ(reply["state"]["deviceOpen"], true);
    EXPECT_EQ(reply["state"]["inputDevice"], "USB Interface");
}

TEST_F(AudioSettingsTest, LevelStreamSendsLevelsOnlyWhileLeased)
{
    Start();
    // Leaving out "enabled" counts as true. Unlike the other actions, watchLevels is not answered
    // with a state, either when it starts or when it stops.
    EXPECT_TRUE(Request({{"action", "watchLevels"}}).empty());
    EXPECT_TRUE(settings->isWatchingLevels());
    sent.clear();
    // Stands in for one tick of the timer, which must produce exactly one levels message.
    settings->timerCallback();
    ASSERT_EQ(sent.size(), 1u);
    // Silent input: the floor; the fake device reports 3 over/underruns.
    EXPECT_EQ(json::parse(sent[0]), json::parse(R"({"type":"audioDeviceLevels","input":-100.0,"xruns":3})"));

    EXPECT_TRUE(Request({{"action", "watchLevels"}, {"enabled", false}}).empty());
    EXPECT_FALSE(settings->isWatchingLevels());
}

TEST_F(AudioSettingsTest, LevelStreamStopsWhenTheLeaseRunsOut)
{
    Start();
    Request({{"action", "watchLevels"}, {"enabled", true}});
    // Sleeps past the lease without renewing it. The sleep blocks the thread that would deliver
    // JUCE timer callbacks, so the tick below is the first one after expiry; it must send nothing
    // and end the watch.
    std::this_thread::sleep_for(std::chrono::milliseconds(StandaloneAudioSettings::kLevelLeaseMs + 100));
    sent.clear();
    settings->timerCallback();
    EXPECT_TRUE(sent.empty());
    EXPECT_FALSE(settings->isWatchingLevels());
}

TEST_F(AudioSettingsTest, InputMuteIsDecidedByRiskThenRememberedPerDevicePair)
{
    Start();
    // First start, microphone array into speakers: muted by the risk rule.
    EXPECT_TRUE(static_cast<bool>(holder->shouldMuteInput.getValue()));
    // This choice is stored under the current device pair, and the last part of the test depends
    // on it.
    EXPECT_EQ(StateReply({{"action", "setInputMuted"}, {"muted", false}})["state"]["inputMuted"], false);

    StateReply({{"action", "setDevice"}, {"kind", "input"}, {"name", "USB Interface"}});
    // The device manager announces changes asynchronously, and no message loop runs between these
    // lines, so the notification is delivered by hand.
    settings->changeListenerCallback(nullptr);
    // A line interface into speakers: no risk, so it is unmuted (it already was).
    EXPECT_FALSE(static_cast<bool>(holder->shouldMuteInput.getValue()));
    // Mutes the second pair so that returning to the first has to change the value from true to
    // false. If it were already false, the final check would pass even with nothing restored.
    holder->shouldMuteInput.setValue(true);

    StateReply({{"action", "setDevice"}, {"kind", "input"}, {"name", "Microphone Array (Realtek)"}});
    settings->changeListenerCallback(nullptr);
    // Back on the microphone pair: the user's "unmuted" comes back despite the risk.
    EXPECT_FALSE(static_cast<bool>(holder->shouldMuteInput.getValue()));
    // The choices are one JSON object, keyed by device type, input name and output name joined
    // with "|".
    const juce::var stored = juce::JSON::parse(properties->getValue("quillvaneInputMute"));
    EXPECT_EQ(stored.getProperty("Fake Audio|Microphone Array (Realtek)|Speakers (Realtek)", juce::var()),
              juce::var(false));
}

TEST_F(AudioSettingsTest, OldSettingsAdoptTheCurrentMuteForTheFirstDevicePair)
{
    // Must be stored before Start, as the holder reads it on construction. Without it this pair
    // would start muted, as the previous test shows; an existing value is taken over in place of
    // the risk rule.
    properties->setValue("shouldMuteInput", false);
    Start();
    // The holder restored "shouldMuteInput" false; the risky pair stays unmuted.
    EXPECT_FALSE(static_cast<bool>(holder->shouldMuteInput.getValue()));
    const juce::var stored = juce::JSON::parse(properties->getValue("quillvaneInputMute"));
    EXPECT_EQ(stored.getProperty("Fake Audio|Microphone Array (Realtek)|Speakers (Realtek)", juce::var()),
              juce::var(false));
}

// --- MIDI ---

TEST_F(AudioSettingsTest, FirstStartTakesTheMidiSelectionFromTheDeviceSetup)
{
    // Seeds JUCE's saved device setup with a connected input, one that is no longer connected and
    // a duplicate of the first.
    properties->setValue("audioSetup",
                         "<DEVICESETUP defaultMidiOutput=\"Synth\" defaultMidiOutputDevice=\"out-9\">"
                         "<MIDIINPUT name=\"Pedal\" identifier=\"in-1\"/>"
                         "<MIDIINPUT name=\"Gone\" identifier=\"in-7\"/>"
                         "<MIDIINPUT name=\"Pedal\" identifier=\"in-1\"/></DEVICESETUP>");
    midiSetup = [](FakeMidiDeviceLayer& layer) {
        layer.inputs.add(juce::MidiDeviceInfo("Pedal", "in-1"));
        layer.inputs.add(juce::MidiDeviceInfo("Keys", "in-2"));
        // Already open but not named in the saved setup, so it shows that open inputs join the
        // selection.
        layer.enabled.add("in-2");
    };
    Start();
    // The duplicate in-1 is stored once, the missing in-7 is kept, and the open in-2 is added at
    // the end. The result is in-1, in-7, in-2.
    const json stored = json::parse(properties->getValue("quillvaneMidiDevices").toStdString());
    EXPECT_EQ(stored, json::parse(R"({"inputs":[{"identifier":"in-1","name":"Pedal"},{"identifier":"in-7","name":"Gone"},)"
                                  R"({"identifier":"in-2","name":"Keys"}],"output":{"identifier":"out-9","name":"Synth"}})"));
    // Reconciled: the remembered, connected inputs are open.
    EXPECT_TRUE(midi->isInputEnabled("in-1"));
    EXPECT_TRUE(midi->isInputEnabled("in-2"));
}

TEST_F(AudioSettingsTest, StoredSelectionWithoutAnInputArrayRestoresNoInputsAndSkipsTheFallback)
{
    // Here "inputs" is an object instead of an array, so it yields no inputs, while the output
    // beside it is still read. The mere presence of this value keeps the saved device setup below
    // from being used; otherwise in-1 would be remembered.
    properties->setValue("quillvaneMidiDevices", R"({"inputs":{"identifier":"in-1"},"output":{"identifier":"o","name":"S"}})");
    properties->setValue("audioSetup", "<DEVICESETUP><MIDIINPUT name=\"Pedal\" identifier=\"in-1\"/></DEVICESETUP>");
    midiSetup = [](FakeMidiDeviceLayer& layer) {
        layer.inputs.add(juce::MidiDeviceInfo("Pedal", "in-1"));
        layer.enabled.add("in-1"); // opened by someone else: the reconciliation closes it
    };
    Start();
    EXPECT_TRUE(settings->getRememberedMidiInputs().isEmpty());
    EXPECT_EQ(settings->getRememberedMidiOutput().identifier, "o");
    EXPECT_FALSE(midi->isInputEnabled("in-1"));
}

TEST_F(AudioSettingsTest, UnpluggedInputIsClosedAndReopenedUnderANewIdentifier)
{
    properties->setValue("quillvaneMidiDevices", R"({"inputs":[{"identifier":"in-1","name":"Pedal"}],"output":{"identifier":"","name":""}})");
    midiSetup = [](FakeMidiDeviceLayer& layer) { layer.inputs.add(juce::MidiDeviceInfo("Pedal", "in-1")); };
    Start();
    ASSERT_TRUE(midi->isInputEnabled("in-1"));

    // Takes the device off the connected list but leaves it marked as enabled, so closing it is
    // left to the watch call.
    midi->inputs.clear();
    logger.lines.clear();
    settings->watchMidiDevices();
    EXPECT_TRUE(logger.contains("[audio] MIDI input went away: Pedal"));
    EXPECT_TRUE(midi->enabled.isEmpty());
    // Unplugging closes the input without forgetting it, which is what lets it be reopened later.
    EXPECT_EQ(settings->getRememberedMidiInputs().size(), 1);

    // Same name, new identifier: the match falls back to the name, and the stored entry must then
    // change from in-1 to in-5 so the next lookup finds it directly.
    midi->inputs.add(juce::MidiDeviceInfo("Pedal", "in-5"));
    settings->watchMidiDevices();
    EXPECT_TRUE(logger.contains("[audio] reopening MIDI input Pedal"));
    EXPECT_TRUE(midi->isInputEnabled("in-5"));
    const json stored = json::parse(properties->getValue("quillvaneMidiDevices").toStdString());
    EXPECT_EQ(stored["inputs"], json::parse(R"([{"identifier":"in-5","name":"Pedal"}])"));
}

TEST_F(AudioSettingsTest, MidiActionsChangeTheRememberedSelection)
{
    midiSetup = [](FakeMidiDeviceLayer& layer) {
        layer.inputs.add(juce::MidiDeviceInfo("Pedal", "in-1"));
        layer.outputs.add(juce::MidiDeviceInfo("Synth", "out-1"));
    };
    Start();
    // With "enabled" left out, the request opens the input.
    json reply = StateReply({{"action", "setMidiInputEnabled"}, {"identifier", "in-1"}});
    EXPECT_EQ(reply["state"]["midiInputs"][0]["enabled"], true);
    reply = StateReply({{"action", "setMidiOutput"}, {"identifier", "out-1"}});
    EXPECT_EQ(reply["state"]["midiOutput"], "out-1");
    EXPECT_EQ(json::parse(properties->getValue("quillvaneMidiDevices").toStdString()),
              json::parse(R"({"inputs":[{"identifier":"in-1","name":"Pedal"}],"output":{"identifier":"out-1","name":"Synth"}})"));

    // Switching an input off removes it from the stored list, in contrast to unplugging, which
    // keeps it.
    StateReply({{"action", "setMidiInputEnabled"}, {"identifier", "in-1"}, {"enabled", false}});
    // An empty identifier means no output and is stored as an entry whose identifier and name are
    // both empty.
    StateReply({{"action", "setMidiOutput"}, {"identifier", ""}});
    EXPECT_EQ(json::parse(properties->getValue("quillvaneMidiDevices").toStdString()),
              json::parse(R"({"inputs":[],"output":{"identifier":"","name":""}})"));
    EXPECT_EQ(midi->defaultOutput, "");
}

TEST_F(AudioSettingsTest, RememberedOutputThatIsGoneClosesTheDefaultOutput)
{
    properties->setValue("quillvaneMidiDevices", R"({"inputs":[],"output":{"identifier":"out-1","name":"Synth"}})");
    midiSetup = [](FakeMidiDeviceLayer& layer) { layer.outputs.add(juce::MidiDeviceInfo("Synth", "out-1")); };
    Start();
    // Confirms that the stored output was opened at the start; without that, the final check for
    // an empty default output would prove nothing.
    ASSERT_EQ(midi->defaultOutput, "out-1");
    midi->outputs.clear();
    settings->watchMidiDevices();
    EXPECT_TRUE(logger.contains("[audio] MIDI output went away: Synth"));
    EXPECT_EQ(midi->defaultOutput, "");
}

// --- pure rules ---

TEST(AudioSettingsRules, PairChannelNamesShareTheirLeadingWords)
{
    // Only whole leading words are shared: "Analog In 3" and "Analog In 4" give "Analog In 3 + 4",
    // while "In1" and "In2" have just letters in common and stay whole. At least one word of the
    // second name remains, so two equal names give "Same + Same". Outer spaces are trimmed, and
    // "Mic" is repeated in the last case because it is the entire first name.
    const struct {
        const char* first;
        const char* second;
        const char* expected;
    } cases[] = {{"Input 1", "Input 2", "Input 1 + 2"},
                 {"Left", "Right", "Left + Right"},
                 {"In1", "In2", "In1 + In2"},
                 {"Analog In 3", "Analog In 4", "Analog In 3 + 4"},
                 {"Same", "Same", "Same + Same"},
                 {" Mic ", " Mic B", "Mic + Mic B"}};
    for (const auto& c : cases)
        EXPECT_EQ(StandaloneAudioSettings::pairChannelName(c.first, c.second), juce::String(c.expected))
            << c.first << " / " << c.second;
}

// Names are compared by whole words and without regard to case. "Mic/Inst 1" counts because the
// slash ends the word, but "Mics 1" and "Micro USB" do not. "Built-in Output" counts as a speaker.
// Either side alone is no risk, as the line input and headphones cases show.
TEST(AudioSettingsRules, FeedbackRiskNeedsAMicrophoneIntoSpeakers)
{
    const struct {
        const char* input;
        const char* output;
        bool risk;
    } cases[] = {{"Microphone Array (Realtek)", "Speakers (Realtek)", true},
                 {"Line In", "Speakers", false},
                 {"Microphone (USB)", "Headphones", false},
                 {"Mic/Inst 1", "Speakers", true},
                 {"Mics 1", "Speakers", false},
                 {"Micro USB", "Speakers", false},
                 {"Built-in Mic", "Built-in Output", true},
                 {"Laptop MIC ARRAY", "SPEAKER", true}};
    for (const auto& c : cases)
        EXPECT_EQ(StandaloneAudioSettings::isFeedbackRiskPair(c.input, c.output), c.risk)
            << c.input << " -> " << c.output;
}

TEST(AudioSettingsRules, FindMidiDevicePrefersTheIdentifierThenTheName)
{
    const juce::Array<juce::MidiDeviceInfo> devices{juce::MidiDeviceInfo("Pedal", "a"), juce::MidiDeviceInfo("Keys", "b"),
                                                    juce::MidiDeviceInfo("Pedal", "c")};
    // The identifier "c" belongs to a device named Pedal, yet it wins over the device whose name
    // matches.
    EXPECT_EQ(findMidiDevice(devices, juce::MidiDeviceInfo("Keys", "c"))->identifier, "c");
    // The identifier is unknown and two devices are called Pedal, so the first in the list is
    // taken: "a", not "c".
    EXPECT_EQ(findMidiDevice(devices, juce::MidiDeviceInfo("Pedal", "zz"))->identifier, "a");
    // An empty name matches nothing, so an entry with an unknown identifier and no name finds no
    // device.
    EXPECT_FALSE(findMidiDevice(devices, juce::MidiDeviceInfo("", "zz")).has_value());
    EXPECT_FALSE(findMidiDevice(devices, juce::MidiDeviceInfo("Drums", "zz")).has_value());
    // JSON that is not an object gives an empty device rather than an error.
    EXPECT_TRUE(isEmptyMidiDevice(midiDeviceFromJson(juce::JSON::parse("[1]"))));
    // A name that is not a string is read as empty, not turned into "7", and the valid identifier
    // beside it is kept.
    const auto info = midiDeviceFromJson(juce::JSON::parse(R"({"name":7,"identifier":"x"})"));
    EXPECT_EQ(info.name, "");
    EXPECT_EQ(info.identifier, "x");
}

} // namespace
} // namespace tonewell::standalone
