/*
 * Keeps three maps in step: descriptors and factories by key, and aliases that lead to a key.
 * Register and Unregister change all three and then raise the generation, so a holder of derived
 * data can compare counts to see that it is out of date. Lookups turn the given name into a key
 * first and then search one map.
 */
#include "effects/catalogue/EffectRegistry.h"

#include <utility>

#include "engine/EffectProcessor.h"
#include "engine/PassthroughProcessor.h"

namespace tonewell {

EffectRegistry& EffectRegistry::Instance() {
    // Function-local static: one guarded construction, other threads wait for it.
    static EffectRegistry registry;
    return registry;
}

namespace {

// Hands the registry to the engine before main runs: no effect type is registered or
// looked up during static initialisation, so nothing can ask the engine earlier.
const bool installedInEngine = (InstallEffectTypes(EffectRegistry::Instance()), true);

} // namespace

void EffectRegistry::Register(const std::string& key, const EffectTypeDescriptor& descriptor,
                              EffectFactory factory) {
    descriptors_[key] = descriptor;
    factories_[key] = std::move(factory);
    // Reassigning an alias moves it: if "eq" led to key A and B now lists it, "eq" leads to B, and
    // a later Unregister of A leaves it alone.
    for (const std::string& alias : descriptor.typeIds)
        aliases_[alias] = key;
    generation.fetch_add(1);
}

void EffectRegistry::Unregister(const std::string& key) {
    // The map is ordered by alias name, not by target, so finding every alias of the key takes a
    // full pass.
    for (auto it = aliases_.begin(); it != aliases_.end();) {
        if (it->second == key)
            it = aliases_.erase(it);
        else
            ++it;
    }
    descriptors_.erase(key);
    factories_.erase(key);
    generation.fetch_add(1);
}

std::string EffectRegistry::ResolveAlias(const std::string& name) const {
    const auto it = aliases_.find(name);
    return it != aliases_.end() ? it->second : name;
}

std::unique_ptr<EffectProcessor> EffectRegistry::Create(const std::string& type) const {
    const auto it = factories_.find(ResolveAlias(type));
    // An unknown type still yields a working processor, so a caller that must tell the difference
    // asks IsRegistered.
    if (it == factories_.end())
        return std::make_unique<PassthroughProcessor>();
    return it->second(); // an empty factory throws std::bad_function_call
}

bool EffectRegistry::IsRegistered(const std::string& type) const {
    return factories_.count(ResolveAlias(type)) != 0;
}

std::optional<EffectTypeDescriptor> EffectRegistry::FindDescriptor(const std::string& type) const {
    const auto it = descriptors_.find(ResolveAlias(type));
    if (it == descriptors_.end())
        return std::nullopt;
    return it->second;
}

const EffectParameterDescriptor* EffectRegistry::FindParameterDescriptor(const std::string& type,
                                                                         const std::string& parameterKey) const {
    // Searches the stored maps directly, because FindDescriptor returns a copy and a pointer into
    // that copy would dangle on return.
    auto it = descriptors_.find(type);
    if (it == descriptors_.end()) {
        const auto alias = aliases_.find(type);
        if (alias == aliases_.end())
            return nullptr;
        it = descriptors_.find(alias->second);
        if (it == descriptors_.end())
            return nullptr;
    }
    for (const EffectParameterDescriptor& p : it->second.parameters) {
        if (p.key == parameterKey)
            return &p;
    }
    return nullptr;
}

std::vector<EffectTypeDescriptor> EffectRegistry::ListDescriptors() const {
    std::vector<EffectTypeDescriptor> out;
    out.reserve(descriptors_.size());
    for (const auto& [key, descriptor] : descriptors_)
        out.push_back(descriptor);
    return out;
}

} // namespace tonewell
