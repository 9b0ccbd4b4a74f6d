#pragma once

// An in-process stand-in for a hosted plug-in, for the capture, hand-over and editor tests:
// hosted parameters with stable IDs, an opaque state block the test can change without any
// notification, programs, a switchable editor, and counters of the calls a host makes.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_events/juce_events.h>

#include "tests/support/HeadlessDisplay.h"

namespace juce {
// The Linux message queue's single-step dispatcher (no header declares it).
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages);
} // namespace juce

// Own namespace: other test files of the same binary have fakes and helpers of these names.
namespace tonewell::test::capturefakes {

class FakeHostedParameter final : public juce::HostedAudioProcessorParameter {
public:
    FakeHostedParameter(juce::String id, float initial, bool automatable = true)
        : id_(std::move(id)), value_(initial), automatable_(automatable) {}

    float getValue() const override { return value_.load(); }
    void setValue(float newValue) override { value_.store(newValue); }
    float getDefaultValue() const override { return 0.0f; }
    juce::String getName(int maximumLength) const override { return id_.substring(0, maximumLength); }
    juce::String getLabel() const override { return {}; }
    float getValueForText(const juce::String& text) const override { return text.getFloatValue(); }
    bool isAutomatable() const override { return automatable_; }
    juce::String getParameterID() const override { return id_; }

private:
    juce::String id_;
    std::atomic<float> value_;
    bool automatable_;
};

enum class FakeEditorKind {
    None,       // hasEditor false: the host shows JUCE's generic editor
    Fixed,      // 200 x 100, not resizable
    Resizable,  // 200 x 100, resizable
    Missing,    // hasEditor true, but createEditor gives nothing
    ThrowsStd,  // createEditor throws std::runtime_error("editor exploded")
    ThrowsOther // createEditor throws an int
};

class FakeHostedPlugin;

class FakeHostedEditor final : public juce::AudioProcessorEditor {
public:
    FakeHostedEditor(FakeHostedPlugin& owner, bool resizable);
    ~FakeHostedEditor() override;
    void paint(juce::Graphics& g) override { g.fillAll(juce::Colours::darkgrey); }

private:
    FakeHostedPlugin& owner_;
};

class FakeHostedPlugin final : public juce::AudioPluginInstance {
public:
    explicit FakeHostedPlugin(int parameterCount = 2, juce::String name = "Fake Hosted")
        : juce::AudioPluginInstance(BusesProperties()
                                        .withInput("Input", juce::AudioChannelSet::stereo(), true)
                                        .withOutput("Output", juce::AudioChannelSet::stereo(), true)),
          name_(std::move(name)) {
        for (int i = 0; i < parameterCount; ++i) {
            AddFakeParameter("p" + juce::String(i), 0.5f);
        }
    }

    FakeHostedParameter& AddFakeParameter(const juce::String& id, float initial, bool automatable = true) {
        auto parameter = std::make_unique<FakeHostedParameter>(id, initial, automatable);
        auto* raw = parameter.get();
        addHostedParameter(std::move(parameter));
        return *raw;
    }

    FakeHostedParameter& Parameter(int index) { return *static_cast<FakeHostedParameter*>(getParameters()[index]); }

    // Host-visible knob move, as the plug-in's own editor would report it.
    void MoveParameter(int index, float value) { Parameter(index).setValueNotifyingHost(value); }

    // --- what the test controls ---
    juce::String opaque = "opaque-0"; // the plug-in's own state block
    int programCount = 1;
    FakeEditorKind editorKind = FakeEditorKind::Fixed;
    // Called inside setStateInformation: plug-ins report parameter changes while restoring.
    std::function<void()> onRestore;
    // Called while the editor is destroyed: some plug-ins report changes then.
    std::function<void()> onEditorDeleted;

    // --- what the host did ---
    std::atomic<int> setStateCalls{0};
    std::atomic<int> prepareCalls{0};
    std::atomic<int> editorsCreated{0};
    std::atomic<int> lastPrepareBlockSize{0};
    juce::String lastRestoredOpaque;

    void fillInPluginDescription(juce::PluginDescription& description) const override {
        description.name = name_;
        description.descriptiveName = name_;
        description.pluginFormatName = "Fake";
        description.manufacturerName = "Tonewell Test Plugins";
        description.fileOrIdentifier = "fake:" + name_;
        description.uniqueId = 1234;
        description.numInputChannels = 2;
        description.numOutputChannels = 2;
    }

    juce::PluginDescription Description() const {
        juce::PluginDescription description;
        fillInPluginDescription(description);
        return description;
    }

    const juce::String getName() const override { return name_; }
    void prepareToPlay(double, int blockSize) override {
        prepareCalls.fetch_add(1);
        lastPrepareBlockSize.store(blockSize);
    }
    void releaseResources() override {}
    void processBlock(juce::AudioBuffer<float>&, juce::MidiBuffer&) override {
        if (duringProcess) duringProcess();
    }
    // Runs inside processBlock, as a plug-in that moves its own parameters while it plays.
    std::function<void()> duringProcess;
    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return true; }
    bool producesMidi() const override { return false; }

    bool hasEditor() const override { return editorKind != FakeEditorKind::None; }
    juce::AudioProcessorEditor* createEditor() override {
        switch (editorKind) {
        case FakeEditorKind::Fixed:
        case FakeEditorKind::Resizable:
            editorsCreated.fetch_add(1);
            return new FakeHostedEditor(*this, editorKind == FakeEditorKind::Resizable);
        case FakeEditorKind::ThrowsStd:
            throw std::runtime_error("editor exploded");
        case FakeEditorKind::ThrowsOther:
            throw 42;
        case FakeEditorKind::None:
        case FakeEditorKind::Missing:
            break;
        }
        return nullptr;
    }

    int getNumPrograms() override { return programCount; }
    int getCurrentProgram() override { return currentProgram_; }
    void setCurrentProgram(int index) override { currentProgram_ = index; }
    const juce::String getProgramName(int index) override { return "Program " + juce::String(index); }
    void changeProgramName(int, const juce::String&) override {}

    void getStateInformation(juce::MemoryBlock& destination) override {
        destination.reset();
        if (opaque.isNotEmpty()) {
            destination.append(opaque.toRawUTF8(), opaque.getNumBytesAsUTF8());
        }
    }
    void setStateInformation(const void* data, int size) override {
        setStateCalls.fetch_add(1);
        opaque = juce::String::fromUTF8(static_cast<const char*>(data), size);
        lastRestoredOpaque = opaque;
        if (onRestore) {
            onRestore();
        }
    }

    // Reports a state change that is no parameter change (a preset picked in the plug-in).
    void ReportNonParameterChange() {
        updateHostDisplay(juce::AudioProcessorListener::ChangeDetails{}.withNonParameterStateChanged(true));
    }
    void ReportChange(const juce::AudioProcessorListener::ChangeDetails& details) { updateHostDisplay(details); }
    void SetLatency(int samples) { setLatencySamples(samples); }

private:
    juce::String name_;
    int currentProgram_ = 0;
};

inline FakeHostedEditor::FakeHostedEditor(FakeHostedPlugin& owner, bool resizable)
    : juce::AudioProcessorEditor(owner), owner_(owner) {
    setResizable(resizable, false);
    setSize(200, 100);
}

inline FakeHostedEditor::~FakeHostedEditor() {
    if (owner_.onEditorDeleted) {
        owner_.onEditorDeleted();
    }
}

// Runs this thread's message loop until done() holds or the time is up; returns done().
template <typename Done>
bool PumpUntil(Done done, int timeoutMs = 2000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        if (!juce::dispatchNextMessageOnSystemQueue(true)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    return true;
}

// Runs the messages posted so far, and those they post, for about ms milliseconds.
inline void PumpMessages(int ms = 50) {
    PumpUntil([] { return false; }, ms);
}

// The calling thread becomes JUCE's message thread for the suite. Without a display JUCE
// is pointed at one no server holds, so nothing connects to another test's server.
class JuceSuite : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        if (::getenv("DISPLAY") == nullptr) {
            test::UseNoDisplay();
        }
        initialiser_ = new juce::ScopedJuceInitialiser_GUI();
    }
    static void TearDownTestSuite() {
        delete initialiser_;
        initialiser_ = nullptr;
    }

private:
    static inline juce::ScopedJuceInitialiser_GUI* initialiser_ = nullptr;
};

} // namespace tonewell::test::capturefakes
