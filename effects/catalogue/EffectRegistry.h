#pragma once

// The process-wide table of effect types: descriptor, factory and aliases per type.
//
// Keys: a built-in type is keyed by its lower-case UUID; its snake_case type id and
// any further names are aliases of that key. Composite types are keyed
// "composite:" + definition id. Callers resolve stored names with ResolveAlias (the
// read operations below do it for them).
//
// Threading: Instance() is safe from any thread. The maps take no lock: Register and
// Unregister run on the message thread, and no reader may overlap such a change. The
// generation counter is atomic and may be read from anywhere. Nothing here is for the
// audio thread; every operation may allocate.
//
// The engine reaches the process-wide instance through its own interface
// (EffectTypes()); this file installs it there during static initialisation.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/EffectTypeDescriptor.h"
#include "engine/EffectTypeRegistry.h"

namespace tonewell {

class EffectProcessor;

class EffectRegistry final : public EffectTypeRegistry {
public:
    // The process-wide registry, created empty on first use.
    static EffectRegistry& Instance();

    // Inserts or replaces the type under key, then maps every descriptor typeId to key
    // (the later registration of an alias wins). Raises the generation by one.
    void Register(const std::string& key, const EffectTypeDescriptor& descriptor, EffectFactory factory) override;

    // Removes the type under key (not resolved: an alias removes nothing) and every
    // alias pointing at it. Raises the generation by one, also when nothing went.
    void Unregister(const std::string& key) override;

    // The key name is an alias of, else name unchanged. One exact, case-sensitive step.
    std::string ResolveAlias(const std::string& name) const override;

    // New unprepared instance of the resolved type; a new PassthroughProcessor when no
    // factory is stored. A factory may return null. A stored empty factory throws
    // std::bad_function_call.
    std::unique_ptr<EffectProcessor> Create(const std::string& type) const override;

    // True when a factory is stored under the resolved key.
    bool IsRegistered(const std::string& type) const override;

    // Copy of the resolved type's descriptor, or nothing.
    std::optional<EffectTypeDescriptor> FindDescriptor(const std::string& type) const override;

    // First parameter of the type whose key equals parameterKey exactly. The type is
    // tried as a key first, then through the aliases. The pointer stays valid until
    // the type is registered again or removed; null when not found.
    const EffectParameterDescriptor* FindParameterDescriptor(const std::string& type,
                                                             const std::string& parameterKey) const override;
    // Same lookup under the name other callers use.
    const EffectParameterDescriptor* FindParameter(const std::string& type, const std::string& parameterKey) const {
        return FindParameterDescriptor(type, parameterKey);
    }

    // Copies of every descriptor in byte-wise key order.
    std::vector<EffectTypeDescriptor> ListDescriptors() const;

    // Raised by one on every Register and Unregister.
    std::uint64_t Generation() const { return generation.load(); }
    std::atomic<std::uint64_t> generation{0};

    EffectRegistry() = default;
    EffectRegistry(const EffectRegistry&) = delete;
    EffectRegistry& operator=(const EffectRegistry&) = delete;

private:
    // std::less<std::string> compares byte-wise (char_traits<char>::compare).
    std::map<std::string, EffectTypeDescriptor> descriptors_;
    std::map<std::string, EffectFactory> factories_;
    std::map<std::string, std::string> aliases_;
};

} // namespace tonewell
