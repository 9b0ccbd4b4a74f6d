/*
 * Scales the audio by one parameter, adds MIDI at fixed places and saves a state with a checkable
 * tail, so that a test can predict what a wrapper should deliver. Writer and reader of the state
 * share one formula for the tail and must change together.
 */
#include "tests/clap/TestGainProcessor.h"

#include <cstring>

namespace tonewell::test {

TestGainProcessor::TestGainProcessor()
    : juce::AudioProcessor(BusesProperties()
                               .withInput("Input", juce::AudioChannelSet::stereo(), true)
                               .withOutput("Output", juce::AudioChannelSet::stereo(), true)) {
    // addParameter hands the object to the base class, which deletes it; gain_ only borrows it.
    gain_ = new juce::AudioParameterFloat(juce::ParameterID{"gain", 1}, "Gain", juce::NormalisableRange<float>(0.0f, 1.0f), 0.5f);
    addParameter(gain_);
    setLatencySamples(kLatency);
}

void TestGainProcessor::processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) {
    buffer.applyGain(gain_->get());
    // Position 3 exists only in blocks of four samples or more.
    if (buffer.getNumSamples() > 3) midi.addEvent(juce::MidiMessage::noteOn(2, 64, static_cast<juce::uint8>(100)), 3);
    // Messages waiting to go out leave with whatever block comes, an empty one included.
    if (buffer.getNumSamples() == 0) midi.addEvent(juce::MidiMessage::controllerEvent(3, 20, 1), 0);
}

void TestGainProcessor::getStateInformation(juce::MemoryBlock& dest) {
    const juce::String head = "gain=" + juce::String(gain_->get(), 4) + "\n";
    dest.append(head.toRawUTF8(), head.getNumBytesAsUTF8());
    for (int i = 0; i < kStatePatternBytes; ++i) {
        // The cast wraps at 256: i = 36 gives 253, i = 37 gives 260, stored as 4.
        const auto b = static_cast<char>(i * 7 + 1);
        dest.append(&b, 1);
    }
}

void TestGainProcessor::setStateInformation(const void* data, int size) {
    // Only a complete state with an intact pattern is taken; anything else leaves the gain.
    const auto* bytes = static_cast<const char*>(data);
    if (data == nullptr || size < 7 || std::strncmp(bytes, "gain=", 5) != 0) return;
    // The length bounds the search, as the bytes need not end in a zero.
    const auto* nl = static_cast<const char*>(std::memchr(bytes, '\n', static_cast<size_t>(size)));
    if (nl == nullptr) return;
    // Counts the newline too: "gain=0.5000\n" gives 12, so that whole state is 5012 bytes.
    const int headLen = static_cast<int>(nl - bytes) + 1;
    if (size - headLen != kStatePatternBytes) return;
    for (int i = 0; i < kStatePatternBytes; ++i)
        if (bytes[headLen + i] != static_cast<char>(i * 7 + 1)) return;
    *gain_ = juce::String(bytes + 5, static_cast<size_t>(headLen - 6)).getFloatValue();
}

} // namespace tonewell::test

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter() { return new tonewell::test::TestGainProcessor(); }
