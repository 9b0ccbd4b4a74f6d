#pragma once

// Registers every built-in effect type with the effect registry, in one fixed order.
// Idempotent: a second run replaces each entry with an equal one (only the registry
// generation moves). Message thread, before any graph is built; allocates.

namespace tonewell {

void RegisterAllEffects();

} // namespace tonewell
