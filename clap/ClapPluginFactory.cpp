/*
 * Gives the host a static one-plug-in factory table and builds the instances it asks for. The
 * table's create slot leads to CreatePluginInstance, which checks id and host, makes the caller
 * JUCE's message thread, builds the processor and wraps it. A flag and the recorded CLAP version
 * are set before the processor is built, so code in its constructor can query both.
 */
#include "clap/ClapPluginFactory.h"

#include "clap/ClapDescriptor.h"
#include "clap/ClapMainThread.h"
#include "clap/ClapWrapper.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

namespace tonewell::clap {

namespace {

std::atomic<bool> gBuilding{false};
clap_version_t gRecordedVersion{0, 0, 0};

// Scope guard: the flag also drops when createPluginFilter throws.
struct BuildingFlag {
    BuildingFlag() { gBuilding.store(true); }
    ~BuildingFlag() { gBuilding.store(false); }
};

const clap_plugin_factory_t kFactory{
    [](const clap_plugin_factory_t*) -> uint32_t { return 1; },
    [](const clap_plugin_factory_t*, uint32_t) -> const clap_plugin_descriptor_t* { return &PluginDescriptor(); },
    [](const clap_plugin_factory_t*, const clap_host_t* host, const char* id) { return CreatePluginInstance(host, id); },
};

} // namespace

const clap_plugin_factory_t& PluginFactory() noexcept { return kFactory; }

const void* GetFactory(const char* factoryId) noexcept {
    if (factoryId != nullptr && std::strcmp(factoryId, CLAP_PLUGIN_FACTORY_ID) == 0) return &kFactory;
    return nullptr;
}

bool IsBuildingClapInstance() noexcept { return gBuilding.load(); }

clap_version_t RecordedClapVersion() noexcept { return gRecordedVersion; }

const clap_plugin_t* CreatePluginInstance(const clap_host_t* host, const char* pluginId) {
    // JUCE counts these objects and shuts its GUI side down with the last one, so this covers the
    // whole call, early returns included.
    const juce::ScopedJuceInitialiser_GUI libraryInitialiser;
    const auto& descriptor = PluginDescriptor();
    if (pluginId == nullptr || std::strcmp(pluginId, descriptor.id) != 0) {
        const std::string line = std::string("Warning: CLAP asked for plugin_id '") + (pluginId ? pluginId : "")
                                 + "' and JuceCLAPWrapper ID is '" + descriptor.id + "'\n";
        std::fputs(line.c_str(), stdout);
        std::fflush(stdout);
        return nullptr;
    }
    // An unchecked host would be called through later; refuse what cannot be a CLAP host.
    if (host == nullptr || !clap_version_is_compatible(host->clap_version)) return nullptr;

    // The host creates on its main thread: JUCE must take it as its message thread before
    // the processor starts timers or posts work.
    ClapMainThread::AdoptMessageThread();
    std::unique_ptr<juce::AudioProcessor> processor;
    try {
        const BuildingFlag building;
        gRecordedVersion = kClapVersion;
        processor.reset(createPluginFilter());
    } catch (const std::exception& e) {
        // The caller is a C function table, so the exception ends here as a null instance.
        std::fprintf(stderr, "CLAP: creating the processor failed: %s\n", e.what());
        return nullptr;
    }
    if (processor == nullptr) return nullptr;
    // The host now owns the wrapper through the returned struct; its destroy entry deletes it.
    auto* wrapper = new ClapJuceWrapper(host, std::move(processor), &descriptor);
    return wrapper->GetPlugin();
}

} // namespace tonewell::clap
