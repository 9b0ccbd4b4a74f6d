#pragma once

// Optional CLAP-specific capabilities an audio processor can offer the CLAP wrapper.
// A processor derives from this next to juce::AudioProcessor; the wrapper asks for it with
// dynamic_cast once, when the instance is built.

#include "clap/abi/ClapCore.h"

#include <juce_audio_basics/juce_audio_basics.h>

namespace tonewell::clap {

class ClapAudioProcessorCapabilities {
public:
    virtual ~ClapAudioProcessorCapabilities() = default;

    // True: the wrapper hands the block's outgoing MIDI to addOutboundEventsToQueue instead of
    // converting it itself.
    virtual bool supportsOutboundEvents() { return false; }

    // Audio thread, inside the wrapper's process call; must not allocate. sampleOffset is the
    // position of this sub-block inside the host block, in samples.
    virtual void addOutboundEventsToQueue(const clap_output_events_t* queue, const juce::MidiBuffer& midi,
                                          int sampleOffset) {}
};

} // namespace tonewell::clap

// The adapter names its CLAP base by this name.
namespace clap_juce_extensions {
using clap_juce_audio_processor_capabilities = tonewell::clap::ClapAudioProcessorCapabilities;
} // namespace clap_juce_extensions
