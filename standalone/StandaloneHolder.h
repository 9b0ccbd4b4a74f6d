#pragma once

// JUCE's standalone plug-in holder (audio device, processor player, processor), which the
// program uses as is. The holder creates its processor through ::createPluginFilter, which
// each binary defines once (the program: standalone/CreatePluginFilter.cpp).

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_audio_utils/juce_audio_utils.h>
#include <juce_gui_basics/juce_gui_basics.h>
#include <juce_gui_extra/juce_gui_extra.h>

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter();

#include <juce_audio_plugin_client/Standalone/juce_StandaloneFilterWindow.h>
