#pragma once

// What the hosted node tests share: the JUCE message thread (the test's main thread),
// a private data root, the test plug-ins' paths, and an in-process fake plug-in whose
// processing is simple enough to compute outputs by hand.

#include <stdlib.h>

#include <array>
#include <atomic>
#include <chrono>
#include <thread>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include "hosted/JuceHostedPluginEffect.h"
#include "storage/AppDataPaths.h"
#include "tests/support/JuceMessageThread.h"
#include "tests/support/TempFolder.h"

namespace juce {
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages);
}

namespace tonewell::test {

// Runs the message loop (this thread must be the message thread) until done() or 20 s.
template <typename Done>
void PumpMessagesUntil(Done done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done() && std::chrono::steady_clock::now() < until) {
        if (!juce::dispatchNextMessageOnSystemQueue(true)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// A fresh folder under the system temp folder, removed with everything in it.
class HostedTempFolder : public TempFolder {
public:
    HostedTempFolder() : TempFolder("hosted-node-test") {}
};

// Every test gets a message thread and a data root of its own (so the description cache
// file lands in a temp folder).
class HostedNodeFixture : public ::testing::Test {
protected:
    HostedNodeFixture() {
        EnsureJuceMessageThread();
        SetDataRootOverride(temp_.path() / "product");
    }
    ~HostedNodeFixture() override { SetDataRootOverride({}); }

    std::filesystem::path CacheFile() const { return GetCacheDirectory() / "hosted-plugin-descriptions.xml"; }
    const std::filesystem::path& Temp() const { return temp_.path(); }

private:
    HostedTempFolder temp_;
};

#ifdef TONEWELL_TEST_HOSTED_GAIN_VST3
inline std::filesystem::path GainBundle() { return TONEWELL_TEST_HOSTED_GAIN_VST3; }
inline std::filesystem::path QuadBundle() { return TONEWELL_TEST_HOSTED_QUAD_VST3; }
inline bool HaveFixturePlugins() { return std::filesystem::is_directory(GainBundle()); }
#else
inline std::filesystem::path GainBundle() { return {}; }
inline std::filesystem::path QuadBundle() { return {}; }
inline bool HaveFixturePlugins() { return false; }
#endif

// For a test that loads the test plug-ins: where this build makes them (wherever it builds
// JUCE) a missing bundle is a broken build and fails; a build without them skips.
#ifdef TONEWELL_TEST_HOSTED_GAIN_VST3
#define TONEWELL_NEED_FIXTURE_PLUGINS() \
    ASSERT_TRUE(::tonewell::test::HaveFixturePlugins()) << "the test plug-ins were not built: " << TONEWELL_TEST_HOSTED_GAIN_VST3
#else
#define TONEWELL_NEED_FIXTURE_PLUGINS() GTEST_SKIP() << "this build makes no test plug-ins"
#endif

inline std::filesystem::path ADelayBundle() { return "/usr/lib/lv2/a-delay.lv2"; }

// Multiplies every channel by factor (plus 0.0 for channels beyond the input) and keeps
// what it was given, so a test can tell staging, processing and mixing apart.
class StagingFakePlugin : public juce::AudioPluginInstance {
public:
    static constexpr int kInputOnly = -1; // a stereo input and no output bus

    explicit StagingFakePlugin(int channels, float factorIn = 0.5f)
        : juce::AudioPluginInstance(channels == kInputOnly
                                        ? BusesProperties().withInput("In", juce::AudioChannelSet::stereo(), true)
                                    : channels == 1
                                        ? BusesProperties()
                                              .withInput("In", juce::AudioChannelSet::mono(), true)
                                              .withOutput("Out", juce::AudioChannelSet::mono(), true)
                                        : BusesProperties()
                                              .withInput("In", juce::AudioChannelSet::stereo(), true)
                                              .withOutput("Out", juce::AudioChannelSet::stereo(), true)),
          factor(factorIn), onlyChannels(channels == 1 ? 1 : 0) {}

    // A mono fake accepts nothing but mono buses; the others accept any layout.
    bool isBusesLayoutSupported(const BusesLayout& layout) const override {
        if (onlyChannels == 0) return true;
        for (const auto& set : layout.inputBuses) if (set.size() != onlyChannels) return false;
        for (const auto& set : layout.outputBuses) if (set.size() != onlyChannels) return false;
        return true;
    }

    void fillInPluginDescription(juce::PluginDescription& d) const override {
        d.name = "Fake Hosted";
        d.pluginFormatName = "Fake";
        d.manufacturerName = "Test Makers";
        d.fileOrIdentifier = "fake://hosted";
        d.uniqueId = 1234;
    }
    juce::PluginDescription Description() const {
        juce::PluginDescription d;
        fillInPluginDescription(d);
        return d;
    }

    const juce::String getName() const override { return "Fake Hosted"; }
    void prepareToPlay(double rate, int block) override {
        ++prepareCount;
        preparedRate = rate;
        preparedBlock = block;
    }
    void releaseResources() override { ++releaseCount; }
    void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override {
        ++processCount;
        lastChannels = buffer.getNumChannels();
        lastSamples = buffer.getNumSamples();
        for (int c = 0; c < buffer.getNumChannels(); ++c) {
            if (c < 2) {
                for (int i = 0; i < buffer.getNumSamples() && i < 64; ++i) recorded[c][i] = buffer.getSample(c, i);
            }
            buffer.applyGain(c, 0, buffer.getNumSamples(), factor);
            if (offset != 0.0f) {
                for (int i = 0; i < buffer.getNumSamples(); ++i) buffer.addSample(c, i, offset);
            }
        }
        midiEvents = midi.getNumEvents();
    }
    void reset() override { ++resetCount; }
    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return true; }
    bool producesMidi() const override { return false; }
    juce::AudioProcessorEditor* createEditor() override { return nullptr; }
    bool hasEditor() const override { return false; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram(int) override {}
    const juce::String getProgramName(int) override { return {}; }
    void changeProgramName(int, const juce::String&) override {}
    void getStateInformation(juce::MemoryBlock& block) override {
        block.replaceAll(stateBytes.data(), stateBytes.size());
    }
    void setStateInformation(const void* data, int size) override {
        ++setStateCount;
        stateBytes.assign(static_cast<const char*>(data), static_cast<const char*>(data) + size);
    }

    float factor;
    int onlyChannels;
    float offset = 0.0f; // added after the factor
    std::string stateBytes = "fake-state";
    int prepareCount = 0;
    int releaseCount = 0;
    int resetCount = 0;
    int setStateCount = 0;
    double preparedRate = 0.0;
    int preparedBlock = 0;
    int processCount = 0;
    int lastChannels = 0;
    int lastSamples = 0;
    int midiEvents = 0;
    // The first 64 samples of channels 0 and 1 as the plug-in received them.
    std::array<std::array<float, 64>, 2> recorded{};
};

} // namespace tonewell::test
