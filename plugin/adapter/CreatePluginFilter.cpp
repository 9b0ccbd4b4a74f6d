// JUCE's plug-in creation function: every deliverable's wrapper (standalone holder, VST3,
// CLAP) builds its processor here. Compiled into each binary that links the entry target.

#include <juce_audio_processors/juce_audio_processors.h>

#include "plugin/adapter/PluginProcessorAdapter.h"

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new tonewell::PluginProcessorAdapter();
}
