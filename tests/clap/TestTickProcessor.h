#pragma once

// A processor for the CLAP main-thread and editor tests. A 10 ms juce::Timer counts
// ticks; state loads carry commands run later through JUCE's message queue, so each one
// shows the host ran that queue:
//   "post"        counts one posted message,
//   "dirty"       reports a state change (the host's state mark_dirty),
//   "resize W H"  makes an open editor resize itself.
// The saved state is "ticks=<n> posted=<n> late=<n>". The editor is a plain resizable
// component, 400 x 300 to start, limits 200..1000 x 150..800; like some of JUCE's own
// components it posts a callback to itself on every resize without guarding its lifetime,
// and "late" counts those that ran after the editor was gone.

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>

namespace tonewell::test {

class TestTickProcessor final : public juce::AudioProcessor, private juce::Timer {
public:
    static constexpr int kTickMs = 10;

    TestTickProcessor();
    ~TestTickProcessor() override;

    const juce::String getName() const override { return "Test Tick"; }
    void prepareToPlay(double, int) override {}
    void releaseResources() override {}
    void processBlock(juce::AudioBuffer<float>&, juce::MidiBuffer&) override {}
    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override { return true; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram(int) override {}
    const juce::String getProgramName(int) override { return "Default"; }
    void changeProgramName(int, const juce::String&) override {}
    void getStateInformation(juce::MemoryBlock& dest) override;
    void setStateInformation(const void* data, int size) override;

    // The editor's resize callback: late when the editor is no longer the active one.
    void EditorCallback(const void* editor) {
        if (getActiveEditor() != editor) ++late_;
    }

private:
    void timerCallback() override { ++ticks_; }

    std::atomic<int> ticks_{0};
    std::atomic<int> posted_{0};
    std::atomic<int> late_{0};
    JUCE_DECLARE_WEAK_REFERENCEABLE(TestTickProcessor)
};

} // namespace tonewell::test
