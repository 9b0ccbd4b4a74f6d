#include "engine/EffectTypeRegistry.h"

#include <algorithm>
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

int NodeTypeWorkWeight(const std::string& type) {
    if (type == "input" || type == "output") return 0;
    const std::optional<EffectTypeDescriptor> descriptor = EffectTypes().FindDescriptor(type);
    if (!descriptor) return EffectTypeDescriptor::kDefaultWorkWeight;
    if (type == descriptor->uuid) return descriptor->workWeight;
    // An alias counts only when it is an older UUID of the type, not a snake_case id.
    const bool olderUuid = type.find('-') != std::string::npos &&
                           std::find(descriptor->typeIds.begin(), descriptor->typeIds.end(), type) !=
                               descriptor->typeIds.end();
    return olderUuid ? descriptor->workWeight : EffectTypeDescriptor::kDefaultWorkWeight;
}

} // namespace tonewell
