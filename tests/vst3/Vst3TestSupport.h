#pragma once

// What the VST3 hosting tests share: the test run's environment (JUCE's message manager, a
// private per-user folder, the module kept loaded) and host-side helpers on JUCE's VST3
// hosting for describing, creating and restoring instances.

#include <dlfcn.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <juce_audio_processors/juce_audio_processors.h>
#include <nlohmann/json.hpp>

#include "tests/support/GainPresetState.h"
#include "tests/support/HeadlessDisplay.h"
#include "tests/support/TempFolder.h"

namespace tonewell::test::vst3 {

namespace fs = std::filesystem;

constexpr double kRate = 48000.0;
constexpr int kBlock = 512;

// JUCE's message manager for the run, and a private per-user folder for the plug-in,
// which reads the standard variables itself.
class Vst3Environment final : public ::testing::Environment {
public:
    void SetUp() override
    {
        home_ = std::make_unique<TempFolder>("qv-vst3");
        ::setenv("HOME", home_->path().c_str(), 1);
        ::setenv("XDG_DATA_HOME", (*home_ / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (*home_ / "config").c_str(), 1);
        tonewell::test::UseNoDisplay();
        initialiser_ = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
        // Keeps the module mapped when JUCE's host releases it, as hosts usually do, so its
        // process-wide singletons stay visible to the leak checker.
        keepLoaded_ = ::dlopen(TEST_VST3_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        ASSERT_NE(keepLoaded_, nullptr) << ::dlerror();
    }
    void TearDown() override
    {
        initialiser_.reset();
        if (keepLoaded_ != nullptr)
            ::dlclose(keepLoaded_);
        home_.reset();
    }

private:
    std::unique_ptr<TempFolder> home_;
    void* keepLoaded_ = nullptr;
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> initialiser_;
};

inline std::unique_ptr<juce::PluginDescription> Describe(juce::VST3PluginFormat& format)
{
    juce::OwnedArray<juce::PluginDescription> types;
    format.findAllTypesForFile(types, TEST_VST3_BUNDLE_PATH);
    if (types.size() != 1)
        return nullptr;
    return std::make_unique<juce::PluginDescription>(*types[0]);
}

inline std::unique_ptr<juce::AudioPluginInstance> Create(juce::VST3PluginFormat& format, const juce::PluginDescription& d)
{
    juce::String error;
    auto instance = format.createInstanceFromDescription(d, kRate, kBlock, error);
    EXPECT_NE(instance, nullptr) << error;
    return instance;
}

// A test making instances of the plug-in through JUCE's VST3 hosting.
class Vst3InstanceFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        description_ = Describe(format_);
        ASSERT_NE(description_, nullptr);
    }

    // Offline unless asked otherwise, as a host bounces: the plug-in's own message thread
    // runs its ticks beside the render loops, and a real-time block that meets the
    // controller busy for longer than its short retry is given up as silence (on a loaded
    // machine that happens). The host's offline flag makes every block wait its turn, so
    // renders compare sample for sample.
    std::unique_ptr<juce::AudioPluginInstance> Make(bool offline = true)
    {
        auto instance = Create(format_, *description_);
        if (instance != nullptr)
            instance->setNonRealtime(offline);
        return instance;
    }

    juce::VST3PluginFormat format_;
    std::unique_ptr<juce::PluginDescription> description_;
};

// The component state bytes inside JUCE's host state document.
inline std::string ComponentState(juce::AudioPluginInstance& instance)
{
    juce::MemoryBlock block;
    instance.getStateInformation(block);
    const auto xml = juce::AudioProcessor::getXmlFromBinary(block.getData(), static_cast<int>(block.getSize()));
    if (xml == nullptr)
        return {};
    juce::MemoryBlock component;
    if (auto* child = xml->getChildByName("IComponent"))
        component.fromBase64Encoding(child->getAllSubText());
    return component.toString().toStdString();
}

// The plug-in's own JSON state: everything before JUCE's appended private data.
inline nlohmann::json PluginJson(juce::AudioPluginInstance& instance)
{
    const std::string bytes = ComponentState(instance);
    return nlohmann::json::parse(bytes.substr(0, bytes.find('\0')));
}

// Restores a plug-in state as a host would: JUCE's document with the component bytes.
inline void RestorePluginJson(juce::AudioPluginInstance& instance, const std::string& text)
{
    juce::XmlElement state("VST3PluginState");
    juce::MemoryBlock bytes(text.data(), text.size());
    state.createNewChildElement("IComponent")->addTextElement(bytes.toBase64Encoding());
    juce::MemoryBlock block;
    juce::AudioProcessor::copyXmlToBinary(state, block);
    instance.setStateInformation(block.getData(), static_cast<int>(block.getSize()));
}

inline std::string GainPresetState(const nlohmann::json& state, double gainDb)
{
    return tonewell::test::GainPresetState(state.dump(), gainDb);
}

} // namespace tonewell::test::vst3
