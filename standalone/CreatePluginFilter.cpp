// The processor JUCE's standalone holder creates: the one adapter of every deliverable.
#include "plugin/adapter/PluginProcessorAdapter.h"

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter();

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new tonewell::PluginProcessorAdapter();
}
