#pragma once

// A tiny processor for the CLAP wrapper tests: one stereo bus in and out, output = input
// times the "gain" parameter (0.5 by default), latency 32 samples, tail 0.25 s, MIDI passed
// through, plus one note-on sent at sample 3 of every block it answers (for output events).
// State: "gain=<value>\n" followed by 5000 pattern bytes, so state streams take several
// chunks. Process path does not allocate.

#include <juce_audio_processors/juce_audio_processors.h>

namespace tonewell::test {

class TestGainProcessor final : public juce::AudioProcessor {
public:
    static constexpr int kLatency = 32;
    static constexpr int kStatePatternBytes = 5000;

    TestGainProcessor();

    const juce::String getName() const override { return "Test Gain"; }
    void prepareToPlay(double, int) override {}
    void releaseResources() override {}
    void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    double getTailLengthSeconds() const override { return 0.25; }
    bool acceptsMidi() const override { return true; }
    bool producesMidi() const override { return true; }
    juce::AudioProcessorEditor* createEditor() override { return nullptr; }
    bool hasEditor() const override { return false; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram(int) override {}
    const juce::String getProgramName(int) override { return "Default"; }
    void changeProgramName(int, const juce::String&) override {}
    void getStateInformation(juce::MemoryBlock& dest) override;
    void setStateInformation(const void* data, int size) override;

private:
    juce::AudioParameterFloat* gain_;
};

} // namespace tonewell::test
