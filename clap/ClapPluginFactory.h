#pragma once

// The plug-in factory of the CLAP deliverable and the instance creation with its plug-in id
// check. Main thread. The processor comes from createPluginFilter, which the deliverable
// (or a test library) defines.

#include "clap/abi/ClapCore.h"

#include <juce_audio_processors/juce_audio_processors.h>

// Defined by each CLAP library: returns a new processor, owned by the caller.
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter();

namespace tonewell::clap {

// The factory object returned for "clap.plugin-factory"; static storage.
const clap_plugin_factory_t& PluginFactory() noexcept;

// The entry's get-factory: the factory for "clap.plugin-factory", null for anything else.
const void* GetFactory(const char* factoryId) noexcept;

// Creates an instance for pluginId. A different id prints a warning line and gives null,
// as do a missing host, a host of an incompatible CLAP version and a failed creation.
const clap_plugin_t* CreatePluginInstance(const clap_host_t* host, const char* pluginId);

// True only while CreatePluginInstance is building the processor, so shared code can tell
// that a CLAP wrapper is loading it.
bool IsBuildingClapInstance() noexcept;

// CLAP version recorded by the last successful creation ({0, 0, 0} before any).
clap_version_t RecordedClapVersion() noexcept;

} // namespace tonewell::clap
