// The test plug-ins the hosted plug-in tests load, checked through JUCE's own VST3 hosting:
// if one of them misbehaves, every test built on it would blame the node instead.

#include <dlfcn.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include "tests/support/HeadlessDisplay.h"

namespace juce {
// Declared by hand so that PumpMessagesUntil can run the queue one message at a time. Namespace,
// name and parameter type must match JUCE's own function, or the link fails.
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages);
}

namespace {
namespace TONEWELL_UNITY_ID {

constexpr double kRate = 48000.0;
// Also the size given to prepareToPlay, so each processed block is exactly as long as the prepared
// maximum.
constexpr int kBlock = 64;

// The bundle paths come from macros the build has to define; without them these lines do not
// compile.
const char* const kGainBundle = TONEWELL_TEST_HOSTED_GAIN_VST3;
const char* const kQuadBundle = TONEWELL_TEST_HOSTED_QUAD_VST3;
const char* const kSinkBundle = TONEWELL_TEST_HOSTED_SINK_VST3;

// Gives the shared object inside a bundle: for the stem TestHostedGain the path ends in
// /Contents/x86_64-linux/TestHostedGain.so. The fixed folder name ties these tests to 64-bit x86
// Linux.
std::string ModulePath(const char* bundle, const char* stem)
{
    return std::string(bundle) + "/Contents/x86_64-linux/" + stem + ".so";
}

// One JUCE initialiser and one set of opened modules serve the whole suite, while each test gets
// its own format_. Instances are created through JUCE from the bundles; the handles opened here
// only keep the modules loaded.
class TestFixturePlugins : public ::testing::Test {
public:
    static void SetUpTestSuite()
    {
        // Loading must not need a display; only the editor test asks for one.
        hadDisplay_ = ::getenv("DISPLAY") != nullptr;
        // This has to come before the initialiser below, because starting JUCE's GUI side is the
        // point where a display may be opened.
        if (!hadDisplay_)
            tonewell::test::UseNoDisplay();
        // Held by pointer so that the suite decides when it starts and ends. A plain static object
        // would be built before main, ahead of the display check above.
        initialiser_ = new juce::ScopedJuceInitialiser_GUI();
        // Kept mapped when JUCE's host lets go, so their singletons stay visible to the leak checker.
        for (const auto& path : {ModulePath(kGainBundle, "TestHostedGain"), ModulePath(kQuadBundle, "TestHostedQuad"),
                                 ModulePath(kSinkBundle, "TestHostedSink")})
            keepLoaded_.push_back(::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE));
    }
    static void TearDownTestSuite()
    {
        delete initialiser_;
        initialiser_ = nullptr;
        // RTLD_NODELETE keeps the code mapped even after dlclose, so this loop only balances the
        // dlopen calls. A null entry is a module that did not open and has nothing to close.
        for (void* handle : keepLoaded_)
            if (handle != nullptr)
                ::dlclose(handle);
        keepLoaded_.clear();
    }

protected:
    void SetUp() override
    {
        // A failed dlopen is only recorded during suite set-up. A fatal failure here keeps the
        // test body from running, so the cause is named before any plug-in call goes wrong.
        for (void* handle : keepLoaded_)
            ASSERT_NE(handle, nullptr) << "a test plug-in module did not load";
    }

    // The returned array owns the descriptions, so a pointer taken from it ends with the array. A
    // bundle in which JUCE finds nothing gives an empty array.
    juce::OwnedArray<juce::PluginDescription> Describe(const char* bundle)
    {
        juce::OwnedArray<juce::PluginDescription> types;
        format_.findAllTypesForFile(types, bundle);
        return types;
    }

    std::unique_ptr<juce::AudioPluginInstance> Create(const char* bundle)
    {
        auto types = Describe(bundle);
        // ASSERT macros cannot be used in a function that returns a value, so a wrong count is
        // recorded with ADD_FAILURE and handed back as null. The callers assert on the pointer
        // before they use it.
        if (types.size() != 1) {
            ADD_FAILURE() << bundle << " describes " << types.size() << " plug-ins";
            return nullptr;
        }
        juce::String error;
        auto instance = format_.createInstanceFromDescription(*types[0], kRate, kBlock, error);
        EXPECT_NE(instance, nullptr) << error;
        return instance;
    }

    // Keeps the answer from before the display setting was changed. The editor test needs it to
    // choose between running, skipping and failing.
    static inline bool hadDisplay_ = false;
    static inline juce::ScopedJuceInitialiser_GUI* initialiser_ = nullptr;
    static inline std::vector<void*> keepLoaded_;

    juce::VST3PluginFormat format_;
};

// Runs this thread's messages until `done` holds or two seconds pass.
template <typename Done>
void PumpMessagesUntil(Done done)
{
    // The steady clock does not jump when the system time is set, so the limit holds. Running out
    // of time is not reported: a caller has to check its condition again afterwards.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    // The pause is taken only when the queue was empty; waiting messages are run one after another
    // without it.
    while (!done() && std::chrono::steady_clock::now() < until)
        if (!juce::dispatchNextMessageOnSystemQueue(true))
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

// Returns null for a name the instance does not have. The 64 is the longest name asked for, well
// above the names used here, and the parameter stays owned by the instance.
juce::AudioProcessorParameter* FindParameter(juce::AudioPluginInstance& instance, const juce::String& name)
{
    for (auto* p : instance.getParameters())
        if (p->getName(64) == name)
            return p;
    return nullptr;
}

// One block of `value` on every channel, with the given MIDI.
juce::AudioBuffer<float> ProcessBlock(juce::AudioPluginInstance& instance, int channels, float value, juce::MidiBuffer midi = {})
{
    juce::AudioBuffer<float> buffer(channels, kBlock);
    for (int c = 0; c < channels; ++c)
        juce::FloatVectorOperations::fill(buffer.getWritePointer(c), value, kBlock);
    // processBlock works in place: the buffer carries the input in and the result out. The MIDI
    // was taken by value, so whatever the plug-in does to it does not reach the caller's buffer.
    instance.processBlock(buffer, midi);
    return buffer;
}

// ASSERT leaves this helper at the first mismatch, so a wrong stereo block gives one message and
// not 128. It does not end the calling test, which goes on with its next step.
void ExpectEverySample(const juce::AudioBuffer<float>& out, float expected, const std::string& what)
{
    for (int c = 0; c < out.getNumChannels(); ++c)
        for (int s = 0; s < out.getNumSamples(); ++s)
            ASSERT_NEAR(out.getSample(c, s), expected, 1e-5) << what << ", channel " << c << " sample " << s;
}

// The component bytes inside JUCE's host state document: the plug-in's own state first.
juce::MemoryBlock ComponentState(juce::AudioPluginInstance& instance)
{
    // JUCE wraps the plug-in's bytes in an XML document packed as binary. This unpacks it and
    // decodes the IComponent element; if the document or the element is missing, the result stays
    // empty.
    juce::MemoryBlock block;
    instance.getStateInformation(block);
    juce::MemoryBlock component;
    if (auto xml = juce::AudioProcessor::getXmlFromBinary(block.getData(), static_cast<int>(block.getSize())))
        if (auto* child = xml->getChildByName("IComponent"))
            component.fromBase64Encoding(child->getAllSubText());
    return component;
}

// The way back from ComponentState, with only the component part filled in. MemoryBlock's Base64
// is JUCE's own form with the length in front, so text written by toBase64Encoding has to be read
// by fromBase64Encoding and not by a standard decoder.
void RestoreComponentState(juce::AudioPluginInstance& instance, const juce::MemoryBlock& component)
{
    juce::XmlElement state("VST3PluginState");
    state.createNewChildElement("IComponent")->addTextElement(component.toBase64Encoding());
    juce::MemoryBlock block;
    juce::AudioProcessor::copyXmlToBinary(state, block);
    instance.setStateInformation(block.getData(), static_cast<int>(block.getSize()));
}

// Writes the state as five fields of four bytes, 20 in all: magic, version, gain, offset, program.
// JUCE's stream writes the numbers little-endian. Values are not checked here, which lets the
// damaged cases be built the same way as the valid one.
juce::MemoryBlock GainState(const char magic[4], int version, float gain, float offset, int program)
{
    juce::MemoryBlock block;
    juce::MemoryOutputStream out(block, false);
    out.write(magic, 4);
    out.writeInt(version);
    out.writeFloat(gain);
    out.writeFloat(offset);
    out.writeInt(program);
    return block;
}

TEST_F(TestFixturePlugins, EachBundleDescribesOnePluginOfItsOwnMaker)
{
    struct Case {
        const char* bundle;
        const char* name;
        int inputs, outputs;
    };
    // The bundles differ in channels as well as in name, so a mix-up between two of them shows in
    // the counts too. The sink has two inputs and no output at all.
    for (const Case& c : {Case{kGainBundle, "Test Hosted Gain", 2, 2}, Case{kQuadBundle, "Test Hosted Quad", 4, 4},
                          Case{kSinkBundle, "Test Hosted Sink", 2, 0}}) {
        auto types = Describe(c.bundle);
        ASSERT_EQ(types.size(), 1) << c.bundle;
        const auto& d = *types[0];
        EXPECT_EQ(d.name, c.name);
        EXPECT_EQ(d.manufacturerName, "Tonewell Test Plugins");
        EXPECT_EQ(d.pluginFormatName, "VST3");
        EXPECT_FALSE(d.isInstrument);
        EXPECT_EQ(d.numInputChannels, c.inputs) << c.name;
        EXPECT_EQ(d.numOutputChannels, c.outputs) << c.name;
        EXPECT_FALSE(d.name.containsIgnoreCase("quillvane"));
    }
}

TEST_F(TestFixturePlugins, GainAndOffsetShapeEveryOutputSample)
{
    struct Case {
        const char* what;
        float gain, offset, input, expected;
    };
    // A negative gain or offset means that the parameter is left at its default. The output is
    // input * gain + offset * 0.1: the second row gives 0.4 * 0.8 + 0.5 * 0.1 = 0.37, and the
    // defaults of 0.5 and 0 turn 0.4 into 0.2.
    const Case cases[] = {
        {"defaults", -1.0f, -1.0f, 0.4f, 0.2f},
        {"gain 0.8 offset 0.5", 0.8f, 0.5f, 0.4f, 0.37f},
        {"gain 0 offset 1 on silence", 0.0f, 1.0f, 0.0f, 0.1f},
        {"full gain", 1.0f, 0.0f, -0.3f, -0.3f},
    };
    for (const Case& c : cases) {
        auto instance = Create(kGainBundle);
        ASSERT_NE(instance, nullptr);
        instance->prepareToPlay(kRate, kBlock);
        if (c.gain >= 0.0f)
            FindParameter(*instance, "Gain")->setValueNotifyingHost(c.gain);
        if (c.offset >= 0.0f)
            FindParameter(*instance, "Offset")->setValueNotifyingHost(c.offset);
        ExpectEverySample(ProcessBlock(*instance, 2, c.input), c.expected, c.what);
        instance->releaseResources();
    }
}

TEST_F(TestFixturePlugins, GainParametersAreListedWithTheirAutomation)
{
    auto instance = Create(kGainBundle);
    ASSERT_NE(instance, nullptr);
    struct Case {
        const char* name;
        float defaultValue;
        bool automatable;
    };
    // The values are read before anything is set or processed, so they are the defaults. Meter has
    // to be listed like the others but must not be open to automation.
    for (const Case& c : {Case{"Gain", 0.5f, true}, Case{"Offset", 0.0f, true}, Case{"Meter", 0.0f, false}}) {
        auto* p = FindParameter(*instance, c.name);
        ASSERT_NE(p, nullptr) << c.name;
        EXPECT_NEAR(p->getValue(), c.defaultValue, 1e-6) << c.name;
        EXPECT_EQ(p->isAutomatable(), c.automatable) << c.name;
    }
    EXPECT_TRUE(instance->acceptsMidi());
    // JUCE's host reads the latency when it prepares the plug-in.
    instance->prepareToPlay(kRate, kBlock);
    EXPECT_EQ(instance->getLatencySamples(), 17);
}

TEST_F(TestFixturePlugins, HeldNotesRaiseTheOutputFromTheirSample)
{
    auto instance = Create(kGainBundle);
    ASSERT_NE(instance, nullptr);
    instance->prepareToPlay(kRate, kBlock);

    juce::MidiBuffer on;
    // Each held note adds 0.125 from its own sample on: silence up to sample 9, 0.125 from sample
    // 10, 0.25 from sample 20, and no further rise at 30.
    on.addEvent(juce::MidiMessage::noteOn(1, 60, 0.8f), 10);
    on.addEvent(juce::MidiMessage::noteOn(2, 60, 0.8f), 20);  // same note, other channel: a second note
    on.addEvent(juce::MidiMessage::noteOn(1, 60, 0.8f), 30);  // repeated: still one
    const auto first = ProcessBlock(*instance, 2, 0.0f, on);
    for (int c = 0; c < 2; ++c)
        for (int s = 0; s < kBlock; ++s) {
            const float expected = s < 10 ? 0.0f : s < 20 ? 0.125f : 0.25f;
            ASSERT_NEAR(first.getSample(c, s), expected, 1e-6) << "channel " << c << " sample " << s;
        }

    // This block brings no MIDI, so the level can only come from notes the plug-in still
    // remembers.
    ExpectEverySample(ProcessBlock(*instance, 2, 0.0f), 0.25f, "notes still held in the next block");

    juce::MidiBuffer off;
    // Releasing note 60 on channel 2 must leave the same note on channel 1 sounding, so one step
    // of 0.125 remains.
    off.addEvent(juce::MidiMessage::noteOff(2, 60), 0);
    ExpectEverySample(ProcessBlock(*instance, 2, 0.0f, off), 0.125f, "one released");
    juce::MidiBuffer zeroVelocity;
    // The cast picks the overload that takes a velocity byte; a plain 0 would fit the float
    // overload just as well and not compile. This note was struck twice, yet a single release ends
    // it.
    zeroVelocity.addEvent(juce::MidiMessage::noteOn(1, 60, static_cast<juce::uint8>(0)), 0);
    ExpectEverySample(ProcessBlock(*instance, 2, 0.0f, zeroVelocity), 0.0f, "note-on at velocity 0 releases");
}

TEST_F(TestFixturePlugins, ProgramsSetTheGainAndAreReported)
{
    struct Case {
        int program;
        float gain;
    };
    // A fresh instance per program: on one instance, the plug-in's late echo of the previous
    // program's gain (sent back from its own message thread) can overwrite the next one's.
    for (const Case& c : {Case{2, 1.0f}, Case{0, 0.25f}, Case{1, 0.5f}}) {
        auto instance = Create(kGainBundle);
        ASSERT_NE(instance, nullptr);
        ASSERT_EQ(instance->getNumPrograms(), 3);
        EXPECT_EQ(instance->getProgramName(0), "Quiet");
        EXPECT_EQ(instance->getProgramName(1), "Normal");
        EXPECT_EQ(instance->getProgramName(2), "Loud");
        instance->prepareToPlay(kRate, kBlock);

        // Set on a prepared instance, and the very next block must already use the program's gain:
        // program 0 turns 0.8 into 0.8 * 0.25 = 0.2.
        instance->setCurrentProgram(c.program);
        ExpectEverySample(ProcessBlock(*instance, 2, 0.8f), 0.8f * c.gain, "program " + std::to_string(c.program));
        EXPECT_EQ(instance->getCurrentProgram(), c.program);
        // The plug-in reports the gain its program set from its own message thread, later.
        auto* gain = FindParameter(*instance, "Gain");
        // Waits for the value and not for a fixed time, so a quick report costs little. If none
        // comes within two seconds, the check below fails.
        PumpMessagesUntil([&] { return std::abs(gain->getValue() - c.gain) <= 1e-6f; });
        EXPECT_NEAR(gain->getValue(), c.gain, 1e-6) << "program " << c.program;
        // The host hands that report back with the next block; it must agree with the program.
        ExpectEverySample(ProcessBlock(*instance, 2, 0.8f), 0.8f * c.gain, "after the report, program " + std::to_string(c.program));
    }
}

TEST_F(TestFixturePlugins, StateCarriesGainOffsetAndProgramToAnotherInstance)
{
    auto source = Create(kGainBundle);
    ASSERT_NE(source, nullptr);
    source->prepareToPlay(kRate, kBlock);
    source->setCurrentProgram(0);
    ProcessBlock(*source, 2, 0.0f);
    // The plug-in reports the program's gain again from its own message thread, and the
    // host hears of it from the block as well; a report that came after the edits below
    // would undo them, so its thread is given time to send it first.
    auto* sourceGain = FindParameter(*source, "Gain");
    // Both conditions are needed: the gain may already read 0.25 while another report is on its
    // way, and the 300 ms alone would not show that the gain arrived at all.
    const auto settled = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    PumpMessagesUntil([&] {
        return std::chrono::steady_clock::now() >= settled && std::abs(sourceGain->getValue() - 0.25f) <= 1e-6f;
    });
    ASSERT_NEAR(sourceGain->getValue(), 0.25f, 1e-6) << "program 0's gain is reported";
    sourceGain->setValueNotifyingHost(0.3f);
    FindParameter(*source, "Offset")->setValueNotifyingHost(0.7f);
    // In VST3, parameter edits reach the processor with a process call. Without this block the
    // component state read next could still hold the values from before the two edits.
    ProcessBlock(*source, 2, 0.0f);

    const auto component = ComponentState(*source);
    // 20 bytes is the size of the five fields GainState writes. It is asserted first because
    // memcmp reads the first four.
    ASSERT_GE(component.getSize(), 20u);
    EXPECT_EQ(std::memcmp(component.getData(), "TGHS", 4), 0);

    juce::MemoryBlock whole;
    source->getStateInformation(whole);
    auto target = Create(kGainBundle);
    ASSERT_NE(target, nullptr);
    target->setStateInformation(whole.getData(), static_cast<int>(whole.getSize()));
    target->prepareToPlay(kRate, kBlock);
    // The gain gives 0.5 * 0.3 = 0.15 and the offset 0.7 adds 0.07, together 0.22. Had program 0
    // set its own gain again on loading, the result would be 0.5 * 0.25 + 0.07 = 0.195.
    ExpectEverySample(ProcessBlock(*target, 2, 0.5f), 0.5f * 0.3f + 0.07f, "restored");
    EXPECT_EQ(target->getCurrentProgram(), 0);
    auto* gain = FindParameter(*target, "Gain");
    PumpMessagesUntil([&] { return std::abs(gain->getValue() - 0.3f) <= 1e-6f; });
    EXPECT_NEAR(gain->getValue(), 0.3f, 1e-6) << "the host sees the restored gain";
}

TEST_F(TestFixturePlugins, DamagedStateLeavesThePluginAsItWas)
{
    const char good[4] = {'T', 'G', 'H', 'S'};
    const char bad[4] = {'T', 'G', 'H', 'X'};
    // Gain, offset and program all differ from the defaults, so a damaged block taken even in part
    // would show in the output or in the program number.
    const auto valid = GainState(good, 1, 0.9f, 0.4f, 2);
    struct Case {
        const char* what;
        juce::MemoryBlock bytes;
    };
    // The four GainState rows each differ from the valid block in a single field, so a failure
    // points at the check for that field. The truncated row ends after magic, version and gain.
    const Case cases[] = {
        {"text", juce::MemoryBlock("not a state at all", 18)},
        {"wrong magic", GainState(bad, 1, 0.9f, 0.4f, 2)},
        {"other version", GainState(good, 2, 0.9f, 0.4f, 2)},
        {"gain out of range", GainState(good, 1, 7.0f, 0.4f, 2)},
        {"program out of range", GainState(good, 1, 0.9f, 0.4f, 3)},
        {"truncated", juce::MemoryBlock(valid.getData(), 12)},
        {"empty", juce::MemoryBlock()},
    };
    for (const Case& c : cases) {
        auto instance = Create(kGainBundle);
        ASSERT_NE(instance, nullptr);
        RestoreComponentState(*instance, c.bytes);
        instance->prepareToPlay(kRate, kBlock);
        // These are the defaults: 0.4 * 0.5 = 0.2, with program 1 current.
        ExpectEverySample(ProcessBlock(*instance, 2, 0.4f), 0.2f, c.what);
        EXPECT_EQ(instance->getCurrentProgram(), 1) << c.what;
    }

    // The same road with a sound block does restore, so the cases above fail for their damage.
    auto instance = Create(kGainBundle);
    ASSERT_NE(instance, nullptr);
    RestoreComponentState(*instance, valid);
    instance->prepareToPlay(kRate, kBlock);
    // 0.36 from the gain and 0.04 from the offset make 0.4, twice what the untouched defaults
    // give.
    ExpectEverySample(ProcessBlock(*instance, 2, 0.4f), 0.4f * 0.9f + 0.04f, "valid block");
    EXPECT_EQ(instance->getCurrentProgram(), 2);
}

TEST_F(TestFixturePlugins, GainTakesMonoAndStereoOnly)
{
    auto instance = Create(kGainBundle);
    ASSERT_NE(instance, nullptr);
    const auto layout = [](juce::AudioChannelSet in, juce::AudioChannelSet out) {
        juce::AudioProcessor::BusesLayout l;
        l.inputBuses.add(in);
        l.outputBuses.add(out);
        return l;
    };
    using Set = juce::AudioChannelSet;
    // Besides four channels, an unequal pair is refused: input and output must have the same
    // width.
    EXPECT_FALSE(instance->setBusesLayout(layout(Set::quadraphonic(), Set::quadraphonic())));
    EXPECT_FALSE(instance->setBusesLayout(layout(Set::mono(), Set::stereo())));
    EXPECT_TRUE(instance->setBusesLayout(layout(Set::stereo(), Set::stereo())));
    // Asserted, because the rest of the test hands the plug-in a buffer with one channel, which
    // would not fit a stereo layout.
    ASSERT_TRUE(instance->setBusesLayout(layout(Set::mono(), Set::mono())));

    EXPECT_EQ(instance->getTotalNumInputChannels(), 1);
    EXPECT_EQ(instance->getTotalNumOutputChannels(), 1);
    instance->prepareToPlay(kRate, kBlock);
    ExpectEverySample(ProcessBlock(*instance, 1, 0.6f), 0.3f, "mono");
}

TEST_F(TestFixturePlugins, QuadRefusesMonoAndStereo)
{
    auto instance = Create(kQuadBundle);
    ASSERT_NE(instance, nullptr);
    const auto layout = [](juce::AudioChannelSet set) {
        juce::AudioProcessor::BusesLayout l;
        l.inputBuses.add(set);
        l.outputBuses.add(set);
        return l;
    };
    EXPECT_FALSE(instance->setBusesLayout(layout(juce::AudioChannelSet::stereo())));
    EXPECT_FALSE(instance->setBusesLayout(layout(juce::AudioChannelSet::mono())));
    // The two refused requests must leave the layout alone, so all four channels are still there.
    EXPECT_EQ(instance->getTotalNumInputChannels(), 4);
    EXPECT_EQ(instance->getTotalNumOutputChannels(), 4);
    EXPECT_TRUE(instance->setBusesLayout(layout(juce::AudioChannelSet::quadraphonic())));
    EXPECT_FALSE(instance->hasEditor());
}

TEST_F(TestFixturePlugins, SinkHasNoOutputBus)
{
    auto instance = Create(kSinkBundle);
    ASSERT_NE(instance, nullptr);
    // The argument means "is input": false asks for output buses and true for input buses.
    EXPECT_EQ(instance->getBusCount(false), 0);
    EXPECT_EQ(instance->getBusCount(true), 1);
    EXPECT_EQ(instance->getTotalNumInputChannels(), 2);
    EXPECT_EQ(instance->getTotalNumOutputChannels(), 0);
}

TEST_F(TestFixturePlugins, GainEditorOpensAtTwoHundredByOneHundred)
{
    if (!hadDisplay_) {
        // Setting this variable turns a missing display from a skip into a failure, so a run that
        // is meant to have one cannot pass without the editor being checked.
        if (::getenv("TONEWELL_REQUIRE_DISPLAY") != nullptr)
            FAIL() << "the virtual display is not reachable";
        GTEST_SKIP() << "no display (run under Xvfb for the editor)";
    }
    auto instance = Create(kGainBundle);
    ASSERT_NE(instance, nullptr);
    ASSERT_TRUE(instance->hasEditor());
    // createEditorIfNeeded returns a raw pointer that the caller has to delete, so the unique_ptr
    // takes it over at once.
    std::unique_ptr<juce::AudioProcessorEditor> editor(instance->createEditorIfNeeded());
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->getWidth(), 200);
    EXPECT_EQ(editor->getHeight(), 100);
    // JUCE wants an editor deleted before the processor it belongs to, and the instance is still
    // alive at this point.
    editor.reset();
}

} // namespace TONEWELL_UNITY_ID
} // namespace
