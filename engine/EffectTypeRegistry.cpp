#include "engine/EffectTypeRegistry.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace tonewell {

namespace {

// Constant-initialised: valid before any dynamic initialiser, the installing one included.
std::atomic<EffectTypeRegistry*> installedRegistry{nullptr};

} // namespace

EffectTypeRegistry& EffectTypes() {
    EffectTypeRegistry* registry = installedRegistry.load(std::memory_order_acquire);
    if (registry == nullptr) {
        // Only a binary that links the engine without the effect catalogue gets here.
        std::fputs("no effect type registry installed: link the effect catalogue\n", stderr);
        std::abort();
    }
    return *registry;
}

void InstallEffectTypes(EffectTypeRegistry& registry) noexcept {
    installedRegistry.store(&registry, std::memory_order_release);
}

} // namespace tonewell
