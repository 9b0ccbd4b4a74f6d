#pragma once

// JUCE's VST3 bus mapping as the VST3 wrapper (Vst3Plugin.cpp) includes it, found before
// JUCE's own header, with one function mended. JUCE's copies each input bus's channel
// mapping, which holds a vector, for every block: a heap allocation and release on the
// audio thread per bus and block. This one reads the mapping in place.

#include_next <juce_audio_processors/format_types/juce_VST3Common.h>

// Copied from JUCE 7.0.5's ClientBufferMapperData<FloatType>::setUpInputChannels. Before
// raising the version, compare the new one with it (and check that ClientBufferMapperData::
// getMappedBuffers still calls it for every block); Vst3BusNegotiation's renders, each block
// under the allocation guard, fail when JUCE's own copy runs instead.
#if JUCE_MAJOR_VERSION != 7 || JUCE_MINOR_VERSION != 0 || JUCE_BUILDNUMBER != 5
#error "vst3/juce/.../juce_VST3Common.h mends JUCE 7.0.5's input mapping; compare it with this JUCE's first"
#endif

namespace juce {

template <>
inline void ClientBufferMapperData<float>::setUpInputChannels(Steinberg::Vst::ProcessData& data, size_t vstInputs,
                                                              ScratchBuffer<float>& scratchBuffer,
                                                              const std::vector<DynamicChannelMapping>& map,
                                                              std::vector<float*>& channels)
{
    for (size_t busIndex = 0; busIndex < map.size(); ++busIndex) {
        const auto& mapping = map[busIndex];
        if (!mapping.isClientActive())
            continue;
        const auto originalSize = channels.size();
        for (size_t channelIndex = 0; channelIndex < mapping.size(); ++channelIndex)
            channels.push_back(scratchBuffer.getNextChannelBuffer());
        if (mapping.isHostActive() && busIndex < vstInputs) {
            auto** busPtr = getAudioBusPointer(detail::Tag<float>{}, data.inputs[busIndex]);
            for (size_t channelIndex = 0; channelIndex < mapping.size(); ++channelIndex)
                FloatVectorOperations::copy(
                    channels[static_cast<size_t>(mapping.getJuceChannelForVst3Channel(static_cast<int>(channelIndex)))
                             + originalSize],
                    busPtr[channelIndex], static_cast<size_t>(data.numSamples));
        } else {
            for (size_t channelIndex = 0; channelIndex < mapping.size(); ++channelIndex)
                FloatVectorOperations::clear(channels[originalSize + channelIndex], static_cast<size_t>(data.numSamples));
        }
    }
}

} // namespace juce
