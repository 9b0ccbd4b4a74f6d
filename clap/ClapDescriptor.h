#pragma once

// Identity of the Quillvane Guitar CLAP plug-in as hosts see it.

#include "clap/abi/ClapCore.h"

namespace tonewell::clap {

inline constexpr const char* kPluginId = "com.quillvane.guitar";
inline constexpr clap_version_t kClapVersion{1, 2, 0};

// The one descriptor of the factory; static storage, never freed.
const clap_plugin_descriptor_t& PluginDescriptor() noexcept;

} // namespace tonewell::clap
