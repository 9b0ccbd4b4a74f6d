#include "controller/PluginController.h"

#include "controller/customeffects/CustomEffectRequests.h"
#include "controller/graph/GraphRequestContexts.h"
#include "custom/wasm/WasmEffect.h"
#include "effects/catalogue/EffectRegistry.h"
#include "storage/FileUtilities.h"
#include "storage/JsonStore.h"

namespace tonewell {

// ---------------------------------------------------------------------------------------
// Custom effect entries

void PluginController::LoadCustomEffectLibrary() { customEffects_.LoadFromStore(GetJsonStore()); }

void PluginController::SaveCustomEffectLibrary() {
    // The library in memory keeps the change either way; other instances are told in any
    // case, as they would find the store unchanged and keep theirs.
    if (!customEffects_.SaveToStore(GetJsonStore())) Log("Failed to save the custom effect library");
    TouchSharedSyncState({"customEffects"});
}

} // namespace tonewell
