// The VST3 deliverable as a host sees it: the factory's classes, then instances created
// through JUCE's VST3 hosting that process audio, keep their state and go away cleanly.

#include <dlfcn.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <juce_audio_processors/juce_audio_processors.h>
#include <nlohmann/json.hpp>
#include <pluginterfaces/base/ipluginbase.h>

#include "tests/support/DemoClip.h"
#include "tests/vst3/Vst3TestSupport.h"

namespace {
namespace TONEWELL_UNITY_ID {

using namespace tonewell::test::vst3;

// The initialiser runs during static initialisation, so the environment is registered before any
// test starts; the variable exists only to make that call happen. googletest takes ownership of
// the object, so it must not be deleted here.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new Vst3Environment);

// The channels differ in level and sign, so swapped, summed or duplicated channels cannot pass as
// correct. The phase depends on the index within the block alone, so each block carries the same
// samples and one formula gives both the input and the expected output. The +1 keeps sample 0 off
// zero: the left channel starts at 0.5 * sin(0.01), about 0.005.
float Signal(int channel, int sample)
{
    return static_cast<float>((channel == 0 ? 0.5 : -0.25) * std::sin(0.01 * (sample + 1)));
}

// Feeds the same block ten times and returns only the last output, so that a transition after a
// restored state has died away before anything is compared. The instance must already be prepared
// with kRate and kBlock.
juce::AudioBuffer<float> RunSettled(juce::AudioPluginInstance& instance)
{
    juce::AudioBuffer<float> buffer(2, kBlock);
    juce::MidiBuffer midi;
    for (int b = 0; b < 10; ++b) {
        // processBlock overwrites its input with the output, so the signal has to be written again
        // before each call; otherwise the gain would be applied repeatedly.
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < kBlock; ++i)
                buffer.setSample(c, i, Signal(c, i));
        // The plug-in reports that it produces MIDI, and the buffer serves both directions;
        // without clearing, events from one block would be fed back as input to the next.
        midi.clear();
        instance.processBlock(buffer, midi);
    }
    return buffer;
}

// The factor is linear and the tolerance absolute. A failing ASSERT leaves this helper at the
// first bad sample, which avoids a message for every sample, but the calling test carries on after
// it.
void ExpectGain(const juce::AudioBuffer<float>& out, double factor, const char* what)
{
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < kBlock; ++i)
            ASSERT_NEAR(out.getSample(c, i), Signal(c, i) * factor, 1e-5) << what << " channel " << c << " sample " << i;
}

TEST(Vst3Factory, OffersTheProcessorAndControllerClassesWithTheProductIdentity)
{
    // RTLD_NOW resolves the library's undefined symbols here, so a missing one fails at this point
    // with a dlerror text and not later in the middle of a call. RTLD_LOCAL keeps its symbols out
    // of the lookup for libraries loaded afterwards.
    void* module = ::dlopen(TEST_VST3_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << ::dlerror();
    using Entry = bool (*)(void*);
    using Exit = bool (*)();
    using GetFactory = Steinberg::IPluginFactory* (*)();
    // These are the entry points a VST3 module exports on Linux. The order matters: ModuleEntry
    // receives the dlopen handle before the factory is requested, and ModuleExit runs after the
    // last factory reference is gone and before dlclose.
    auto entry = reinterpret_cast<Entry>(::dlsym(module, "ModuleEntry"));
    auto exit = reinterpret_cast<Exit>(::dlsym(module, "ModuleExit"));
    auto getFactory = reinterpret_cast<GetFactory>(::dlsym(module, "GetPluginFactory"));
    ASSERT_TRUE(entry && exit && getFactory);
    ASSERT_TRUE(entry(module));
    {
        Steinberg::IPluginFactory* factory = getFactory();
        ASSERT_NE(factory, nullptr);
        Steinberg::PFactoryInfo info;
        ASSERT_EQ(factory->getFactoryInfo(&info), Steinberg::kResultOk);
        EXPECT_STREQ(info.vendor, "Quillvane");
        EXPECT_STREQ(info.url, "");
        EXPECT_STREQ(info.email, "");
        EXPECT_EQ(info.flags, Steinberg::PFactoryInfo::kUnicode);
        ASSERT_EQ(factory->countClasses(), 2);

        Steinberg::IPluginFactory2* factory2 = nullptr;
        // A successful queryInterface adds a reference of its own, so factory2 and factory are
        // each released below.
        ASSERT_EQ(factory->queryInterface(Steinberg::IPluginFactory2::iid, reinterpret_cast<void**>(&factory2)),
                  Steinberg::kResultOk);
        // The order is part of the check: class 0 is the processor and class 1 the controller. The
        // two IDs differ only in their second word. Hosts store the processor's ID in their
        // projects to find the plug-in again, so a changed word would orphan saved sessions.
        struct Expected {
            const char* category;
            std::uint32_t words[4];
        } const expected[] = {{"Audio Module Class", {0xABCDEF01, 0x9182FAEB, 0x51766e65, 0x51475431}},
                              {"Component Controller Class", {0xABCDEF01, 0x1234ABCD, 0x51766e65, 0x51475431}}};
        for (int i = 0; i < 2; ++i) {
            Steinberg::PClassInfo2 c;
            ASSERT_EQ(factory2->getClassInfo2(i, &c), Steinberg::kResultOk);
            EXPECT_STREQ(c.category, expected[i].category);
            EXPECT_STREQ(c.name, "Quillvane Guitar");
            EXPECT_STREQ(c.subCategories, "Fx");
            EXPECT_STREQ(c.vendor, "Quillvane");
            EXPECT_STREQ(c.version, "1.7.3");
            EXPECT_EQ(c.cardinality, Steinberg::PClassInfo::kManyInstances);
            EXPECT_EQ(c.classFlags, 0u);
            // The ID is compared as four 32-bit words, which spares the test from depending on the
            // byte order inside the TUID.
            Steinberg::FUID id = Steinberg::FUID::fromTUID(c.cid);
            EXPECT_EQ(id.getLong1(), expected[i].words[0]) << i;
            EXPECT_EQ(id.getLong2(), expected[i].words[1]) << i;
            EXPECT_EQ(id.getLong3(), expected[i].words[2]) << i;
            EXPECT_EQ(id.getLong4(), expected[i].words[3]) << i;
        }
        factory2->release();
        factory->release();
    }
    EXPECT_TRUE(exit());
    ::dlclose(module);
}

TEST(Vst3Plugin, InstanceReportsItsBusesLatencyAndParameters)
{
    juce::VST3PluginFormat format;
    const auto description = Describe(format);
    ASSERT_NE(description, nullptr);
    EXPECT_EQ(description->name, "Quillvane Guitar");
    EXPECT_EQ(description->manufacturerName, "Quillvane");
    EXPECT_EQ(description->version, "1.7.3");
    EXPECT_FALSE(description->isInstrument);

    auto instance = Create(format, *description);
    ASSERT_NE(instance, nullptr);
    EXPECT_EQ(instance->getName(), "Quillvane Guitar");
    EXPECT_EQ(instance->getMainBusNumInputChannels(), 2);
    EXPECT_EQ(instance->getMainBusNumOutputChannels(), 2);
    EXPECT_TRUE(instance->acceptsMidi());
    EXPECT_TRUE(instance->producesMidi());
    EXPECT_EQ(instance->getLatencySamples(), 0);
    EXPECT_DOUBLE_EQ(instance->getTailLengthSeconds(), 10.0);
    const auto& params = instance->getParameters();
    // Index 32 is the highest one read below, hence at least 33. Parameters appended at the end do
    // not fail the test, while one inserted earlier shifts the names and does.
    ASSERT_GE(params.size(), 33);
    EXPECT_EQ(params[0]->getName(100), "Setlist Preset 1");
    EXPECT_EQ(params[11]->getName(100), "Input Level");
    EXPECT_EQ(params[32]->getName(100), "Scene 4");

    juce::AudioProcessor::BusesLayout monoIn;
    monoIn.inputBuses.add(juce::AudioChannelSet::mono());
    monoIn.outputBuses.add(juce::AudioChannelSet::stereo());
    EXPECT_TRUE(instance->checkBusesLayoutSupported(monoIn));
    juce::AudioProcessor::BusesLayout surround;
    surround.inputBuses.add(juce::AudioChannelSet::stereo());
    surround.outputBuses.add(juce::AudioChannelSet::create5point1());
    EXPECT_FALSE(instance->checkBusesLayoutSupported(surround));
}

TEST(Vst3Plugin, PlaysTheFirstFactoryPresetFreshAndTheRestoredPresetWithTheExpectedGain)
{
    juce::VST3PluginFormat format;
    const auto description = Describe(format);
    ASSERT_NE(description, nullptr);
    auto instance = Create(format, *description);
    ASSERT_NE(instance, nullptr);
    instance->prepareToPlay(kRate, kBlock);
    EXPECT_EQ(instance->getLatencySamples(), 0) << "the preset a fresh instance plays adds no latency";
    // The synthesised demo riff on both inputs: the factory preset changes it audibly.
    const std::vector<float> clip = tonewell::test::ReadPcm16WavFirstChannel(TEST_DEMO_CLIP_PATH);
    ASSERT_GT(clip.size(), static_cast<std::size_t>(2 * kBlock));
    juce::AudioBuffer<float> buffer(2, kBlock);
    juce::MidiBuffer midi;
    tonewell::test::DryDifference left;
    // Only whole blocks are played, because copyFrom reads kBlock samples each time; a shorter
    // remainder of the clip is dropped. The second condition limits the run to about 96000
    // samples.
    for (std::size_t at = 0; at + kBlock <= clip.size() && at < 96000; at += kBlock) {
        for (int c = 0; c < 2; ++c)
            buffer.copyFrom(c, 0, clip.data() + at, kBlock);
        midi.clear();
        instance->processBlock(buffer, midi);
        // The dry reference is scaled by sqrt(0.5), the same factor the gain expectations in this
        // file carry, so that a mere level change of that size does not count as an audible
        // effect.
        left.Add(clip.data() + at, buffer.getReadPointer(0), kBlock, std::sqrt(0.5));
    }
    EXPECT_TRUE(left.finite);
    EXPECT_GT(left.Ratio(), 0.25) << "the output is the dry input";
    EXPECT_GT(left.WetRmsDb(), -40.0) << "the output is silent";
    // The state is replaced while the instance is prepared and has just been playing, with its own
    // current JSON as the base for the new one.
    RestorePluginJson(*instance, GainPresetState(PluginJson(*instance), -6.0));
    // A restored state is no preset switch: the factory preset is gone after a 20 ms
    // crossfade, long before the last of these ten blocks.
    const auto out = RunSettled(*instance);
    // -6 dB is a factor of about 0.501, and times sqrt(0.5) that gives about 0.354, so the left
    // channel peaks near 0.177 for an input of 0.5.
    ExpectGain(out, std::pow(10.0, -6.0 / 20.0) * std::sqrt(0.5), "-6 dB preset");
    instance->releaseResources();
}

// A restored preset whose gain makes infinite samples plays silence, never a sample that
// is not finite; the next sane preset plays as usual.
TEST(Vst3Plugin, ARestoredPresetWhoseGainIsNotFinitePlaysSilenceThenTheNextPresetPlays)
{
    juce::VST3PluginFormat format;
    const auto description = Describe(format);
    ASSERT_NE(description, nullptr);
    auto instance = Create(format, *description);
    ASSERT_NE(instance, nullptr);
    instance->prepareToPlay(kRate, kBlock);
    // The two values overflow at different stages. 800 dB is a linear gain of 1e40, which a double
    // holds but a float (up to about 3.4e38) does not; 1e308 dB overflows even a double.
    for (const double gainDb : {1e308, 800.0}) {
        RestorePluginJson(*instance, GainPresetState(PluginJson(*instance), gainDb));
        juce::AudioBuffer<float> buffer(2, kBlock);
        juce::MidiBuffer midi;
        for (int b = 0; b < 10; ++b) {
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < kBlock; ++i)
                    buffer.setSample(c, i, Signal(c, i));
            midi.clear();
            instance->processBlock(buffer, midi);
            // Every block counts from the first one after the restore, with no settling time as in
            // RunSettled. The exact comparison also catches NaN, which equals nothing.
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < kBlock; ++i)
                    ASSERT_EQ(buffer.getSample(c, i), 0.0f) << gainDb << " dB, block " << b << " channel " << c;
        }
    }
    RestorePluginJson(*instance, GainPresetState(PluginJson(*instance), -6.0));
    // The same instance is used on purpose: an infinity or NaN left in its processing state by the
    // earlier presets would show up here.
    ExpectGain(RunSettled(*instance), std::pow(10.0, -6.0 / 20.0) * std::sqrt(0.5), "-6 dB preset after them");
    instance->releaseResources();
}

TEST(Vst3Plugin, StateBytesAreReproducibleAcrossInstances)
{
    juce::VST3PluginFormat format;
    const auto description = Describe(format);
    ASSERT_NE(description, nullptr);
    auto first = Create(format, *description);
    ASSERT_NE(first, nullptr);
    const nlohmann::json fresh = PluginJson(*first);
    EXPECT_TRUE(fresh.contains("version"));
    EXPECT_TRUE(fresh.contains("appSettings"));

    // The state is moved away from the fresh one first, so a second instance that ignored the
    // restore and kept its defaults could not match the saved bytes.
    RestorePluginJson(*first, GainPresetState(fresh, -3.0));
    const std::string saved = ComponentState(*first);
    // Saving twice without a change in between must give identical bytes, so nothing that varies
    // from one save to the next may enter the state.
    EXPECT_EQ(ComponentState(*first), saved);
    EXPECT_EQ(PluginJson(*first)["presetId"], "gain-preset");

    auto second = Create(format, *description);
    ASSERT_NE(second, nullptr);
    // The transfer uses the host's own state block, as a saved project would, while the comparison
    // looks at the component state inside it. Neither instance has been prepared for playback, so
    // saving and restoring must work without that.
    juce::MemoryBlock hostState;
    first->getStateInformation(hostState);
    second->setStateInformation(hostState.getData(), static_cast<int>(hostState.getSize()));
    EXPECT_EQ(ComponentState(*second), saved);
}

TEST(Vst3Plugin, SeveralInstancesRunSideBySideAndAreDestroyedCleanly)
{
    juce::VST3PluginFormat format;
    const auto description = Describe(format);
    ASSERT_NE(description, nullptr);
    const double gains[] = {-12.0, -6.0, 0.0};
    std::vector<std::unique_ptr<juce::AudioPluginInstance>> instances;
    for (const double g : gains) {
        instances.push_back(Create(format, *description));
        ASSERT_NE(instances.back(), nullptr);
        // Here the state is restored before prepareToPlay, the reverse of the playback tests
        // above, so preparing must not discard a restored preset.
        RestorePluginJson(*instances.back(), GainPresetState(PluginJson(*instances.back()), g));
        instances.back()->prepareToPlay(kRate, kBlock);
    }
    std::vector<juce::AudioBuffer<float>> outputs(instances.size(), juce::AudioBuffer<float>(2, kBlock));
    juce::MidiBuffer midi;
    for (int b = 0; b < 10; ++b) {
        // The instances take turns within every block, and each has its own gain, so processing
        // state shared between them would disturb the levels. The expected factors are about
        // 0.178, 0.354 and 0.707.
        for (std::size_t n = 0; n < instances.size(); ++n) {
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < kBlock; ++i)
                    outputs[n].setSample(c, i, Signal(c, i));
            midi.clear();
            instances[n]->processBlock(outputs[n], midi);
        }
    }
    // Each buffer was refilled in every round, so what is compared is the output of the tenth
    // block alone.
    for (std::size_t n = 0; n < instances.size(); ++n)
        ExpectGain(outputs[n], std::pow(10.0, gains[n] / 20.0) * std::sqrt(0.5), "instance");
    for (auto& i : instances)
        i->releaseResources();
    // All instances are destroyed while the format object is still alive, and the same format and
    // description then have to yield a new one.
    instances.clear();
    // A fresh instance after all are gone still works.
    auto again = Create(format, *description);
    ASSERT_NE(again, nullptr);
}

} // namespace TONEWELL_UNITY_ID
} // namespace
