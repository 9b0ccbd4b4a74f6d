/*
 * Keeps one constant descriptor and returns a reference to it.
 */
#include "clap/ClapDescriptor.h"

namespace tonewell::clap {

namespace {
// Hosts read this list up to the null entry, so it stays last.
const char* const kFeatures[] = {"audio-effect", nullptr};

const clap_plugin_descriptor_t kDescriptor{
    kClapVersion,
    kPluginId,
    "Quillvane Guitar",
    "Quillvane",
    "",
    "",
    "",
    "1.7.3",
    "Quillvane Guitar",
    kFeatures,
};
} // namespace

const clap_plugin_descriptor_t& PluginDescriptor() noexcept { return kDescriptor; }

} // namespace tonewell::clap
