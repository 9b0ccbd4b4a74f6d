// The one exported symbol of a CLAP library. Compiled into each CLAP module (not into the
// static wrapper library, whose unreferenced objects the linker would drop).

#include "clap/ClapDescriptor.h"
#include "clap/ClapPluginFactory.h"

extern "C" {

CLAP_EXPORT extern const clap_plugin_entry_t clap_entry;

const clap_plugin_entry_t clap_entry{
    tonewell::clap::kClapVersion,
    [](const char*) { return true; },
    []() {},
    [](const char* factoryId) { return tonewell::clap::GetFactory(factoryId); },
};

} // extern "C"
