#pragma once

// Shared pieces of the adapter tests: JUCE's message machinery for the whole test binary,
// a private per-user folder tree per test, a message pump, and small host-side fakes.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/GainPresetState.h"

#include <gtest/gtest.h>
#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_events/juce_events.h>

#include "plugin/adapter/PluginProcessorAdapter.h"
#include "storage/AppDataPaths.h"
#include "tests/storage/StorageTestSupport.h"

namespace juce {
// JUCE's own one-message dispatch (Linux message loop); modal loops are off in this build.
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages);
} // namespace juce

namespace tonewell::test {

// Runs posted messages until none is left (bounded, so a busy loop cannot hang a test).
inline void PumpMessages(int maxMessages = 10000)
{
    for (int i = 0; i < maxMessages; ++i)
        if (!juce::dispatchNextMessageOnSystemQueue(true))
            break;
}

// Sets the wrapper type JUCE stamps into the next processor created on this thread.
class ScopedWrapperType {
public:
    explicit ScopedWrapperType(juce::AudioProcessor::WrapperType type)
        : previous_(juce::PluginHostType::jucePlugInClientCurrentWrapperType)
    {
        juce::PluginHostType::jucePlugInClientCurrentWrapperType = type;
        juce::AudioProcessor::setTypeOfNextNewPlugin(type);
    }
    ~ScopedWrapperType()
    {
        juce::PluginHostType::jucePlugInClientCurrentWrapperType = previous_;
        juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_Undefined);
    }

private:
    juce::AudioProcessor::WrapperType previous_;
};

// A play head whose position the test sets; nothing means getPosition reports none.
class FakePlayHead final : public juce::AudioPlayHead {
public:
    juce::Optional<PositionInfo> getPosition() const override { return position; }
    juce::Optional<PositionInfo> position;
};

// Counts host display updates by kind.
struct HostDisplayCounter final : juce::AudioProcessorListener {
    void audioProcessorParameterChanged(juce::AudioProcessor*, int, float) override {}
    void audioProcessorChanged(juce::AudioProcessor*, const ChangeDetails& details) override
    {
        latency += details.latencyChanged ? 1 : 0;
        program += details.programChanged ? 1 : 0;
        state += details.nonParameterStateChanged ? 1 : 0;
    }
    int latency = 0;
    int program = 0;
    int state = 0;
};

// Every adapter test gets its own data folder tree and sees no real user folder.
class AdapterFixture : public ::testing::Test {
protected:
    AdapterFixture() : folders_(temp_.path())
    {
        SetDataRootOverride(temp_.path() / "product");
    }
    ~AdapterFixture() override
    {
        PumpMessages();
        SetDataRootOverride({});
    }

    std::unique_ptr<PluginProcessorAdapter> MakeAdapter(
        juce::AudioProcessor::WrapperType type = juce::AudioProcessor::wrapperType_Undefined)
    {
        const ScopedWrapperType wrapper(type);
        return std::make_unique<PluginProcessorAdapter>();
    }

    // Prepares like a host: rate and block size on the processor, then prepareToPlay.
    static void Prepare(PluginProcessorAdapter& adapter, double rate, int block)
    {
        adapter.setRateAndBufferSizeDetails(rate, block);
        adapter.prepareToPlay(rate, block);
    }

    const std::filesystem::path& Root() const { return temp_.path(); }

private:
    TempFolder temp_;
    ScopedUserFolders folders_;
};

} // namespace tonewell::test

#include <cmath>
#include <nlohmann/json.hpp>

namespace tonewell::test {


inline float TestSignal(int channel, int sample)
{
    return static_cast<float>((channel == 0 ? 0.5 : -0.25) * std::sin(0.01 * (sample + 1)));
}

inline void FillTestSignal(juce::AudioBuffer<float>& buffer)
{
    for (int c = 0; c < buffer.getNumChannels(); ++c)
        for (int i = 0; i < buffer.getNumSamples(); ++i)
            buffer.setSample(c, i, TestSignal(c, i));
}

} // namespace tonewell::test
