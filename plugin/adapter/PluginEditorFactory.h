#pragma once

// The editor behind PluginProcessorAdapter::createEditor. Each binary that links the
// adapter links exactly one definition: the web editor, or the plain placeholder.
// Message thread; allocates; the caller owns the result.

#include <juce_audio_processors/juce_audio_processors.h>

namespace tonewell {

class PluginProcessorAdapter;

juce::AudioProcessorEditor* CreatePluginEditor(PluginProcessorAdapter& adapter);

} // namespace tonewell
