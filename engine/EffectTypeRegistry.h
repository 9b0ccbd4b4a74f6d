#pragma once

// The table of effect types as the engine sees it: resolving a stored type name,
// finding a type's descriptor, creating a processor, and (for composite types, which
// the engine defines) registering and removing a type. The catalogue's EffectRegistry
// implements it and installs its process-wide instance, so the engine never depends on
// the catalogue. Same threading as that registry: message thread only, may allocate.

#include <memory>
#include <optional>
#include <string>

#include "engine/EffectTypeDescriptor.h"

namespace tonewell {

class EffectProcessor;

class EffectTypeRegistry {
public:
    // Inserts or replaces the type under key; every descriptor typeId becomes an alias.
    virtual void Register(const std::string& key, const EffectTypeDescriptor& descriptor, EffectFactory factory) = 0;
    // Removes the type under key and every alias pointing at it.
    virtual void Unregister(const std::string& key) = 0;
    // The key name is an alias of, else name unchanged.
    virtual std::string ResolveAlias(const std::string& name) const = 0;
    // New unprepared instance of the resolved type (a pass-through one for an unknown type).
    virtual std::unique_ptr<EffectProcessor> Create(const std::string& type) const = 0;
    // True when a factory is stored under the resolved key.
    virtual bool IsRegistered(const std::string& type) const = 0;
    // Copy of the resolved type's descriptor, or nothing.
    virtual std::optional<EffectTypeDescriptor> FindDescriptor(const std::string& type) const = 0;
    // First parameter of the type whose key equals parameterKey; null when not found.
    virtual const EffectParameterDescriptor* FindParameterDescriptor(const std::string& type,
                                                                     const std::string& parameterKey) const = 0;

protected:
    ~EffectTypeRegistry() = default;
};

// The installed process-wide registry. The catalogue installs its registry during
// static initialisation, before any engine code runs; with none installed this aborts.
EffectTypeRegistry& EffectTypes();

// Makes registry the one EffectTypes() returns. The registry must outlive every user.
void InstallEffectTypes(EffectTypeRegistry& registry) noexcept;

// The work weight of a graph node's type string as stored, with no alias resolution: 0 for
// the pseudo types "input" and "output"; the descriptor's workWeight for a type named by
// its UUID or by an older UUID it still answers to; the default weight for anything else,
// snake_case ids included. Message thread (reads the installed registry); allocates.
int NodeTypeWorkWeight(const std::string& type);

} // namespace tonewell
