#pragma once

// Registers every built-in effect type with the effect registry, in one fixed order. The
// custom effect ("wasm_host") and the hosted plug-in node register themselves from above.
// Idempotent: a second run replaces each entry with an equal one (only the registry
// generation moves). Message thread, before any graph is built; allocates.

namespace tonewell {

void RegisterAllEffects();

} // namespace tonewell
