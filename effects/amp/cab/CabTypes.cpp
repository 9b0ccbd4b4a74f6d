/*
 * Describes two effect types, Pickup Match and Simple Cabinet, and enters them in the effect
 * registry. Each Make function fills a descriptor with texts, presets and parameters; the matching
 * Register function passes it on with a factory for the processor. Registration happens when a
 * Register function is called, not at program start.
 */
#include "effects/amp/cab/CabTypes.h"

#include <memory>

#include "effects/amp/cab/PickupMatchEffect.h"
#include "effects/amp/cab/SimpleCabEffect.h"
#include "effects/catalogue/EffectRegistry.h"

namespace tonewell {
namespace {

// The returned factory captures nothing and builds a new processor on each call. Effect must be
// default-constructible and convertible to EffectProcessor through its pointer.
template <typename Effect>
EffectFactory FactoryOf() {
    return [] { return std::unique_ptr<EffectProcessor>(std::make_unique<Effect>()); };
}

} // namespace

EffectTypeDescriptor MakePickupMatchTypeDescriptor() {
    EffectTypeDescriptor d;
    d.uuid = PickupMatchEffect::kUuid;
    d.typeIds = {PickupMatchEffect::kTypeId};
    d.name = "Pickup Match";
    d.category = "eq";
    d.description =
        "Makes your pickup sound like another kind: a single coil like a humbucker, or a humbucker like a single coil. "
        "Put it first, before any drive or amp, so they hear the new pickup.";
    d.presets = {
        PickupMatchEffect::MakePreset("single-to-humbucker", "Single Coil to Humbucker", 2, 5, true),
        PickupMatchEffect::MakePreset("neck-single-to-humbucker", "Neck Single Coil to Humbucker", 0, 4, false),
        PickupMatchEffect::MakePreset("humbucker-to-single", "Humbucker to Single Coil", 5, 2, false),
        PickupMatchEffect::MakePreset("neck-humbucker-to-single", "Neck Humbucker to Single Coil", 4, 0, false),
        PickupMatchEffect::MakePreset("single-to-p90", "Single Coil to P-90", 2, 3, false),
        PickupMatchEffect::MakePreset("humbucker-to-p90", "Humbucker to P-90", 5, 3, false),
    };
    // The parameters must be collected before the loop below, which adjusts the descriptor's own
    // entries by key.
    d.parameters = CollectParameterDescriptors(PickupMatchEffect::ParameterTable());
    const std::vector<ParameterLabelInfo> kinds = PickupMatchEffect::PickupKinds();
    for (EffectParameterDescriptor& p : d.parameters) {
        if (p.key == "source" || p.key == "target") {
            // Replaces the labels the parameter came with, whereas the design type branch below
            // appends to them.
            p.labelInfo = kinds;
            p.control = "picker";
        } else if (p.key == "sourceDesignType" || p.key == "targetDesignType") {
            p.control = "picker";
            const std::vector<ParameterLabelInfo> types = PickupMatchEffect::DesignTypes();
            // Appending keeps any labels the parameter already has in front, so their positions do
            // not shift.
            p.labelInfo.insert(p.labelInfo.end(), types.begin(), types.end());
        }
    }
    return d;
}

EffectTypeDescriptor MakeSimpleCabTypeDescriptor() {
    EffectTypeDescriptor d;
    d.uuid = SimpleCabEffect::kUuid;
    d.typeIds = {SimpleCabEffect::kTypeId};
    d.name = "Simple Cabinet";
    d.category = "cab";
    d.description = "Lightweight cabinet with five cab types, mic type, position and distance, a second mic, speaker "
                    "drive and stereo spread (no IR required)";
    d.parameters = CollectParameterDescriptors(SimpleCabEffect::ParameterTable());
    // Needs d.parameters filled first, as the presets are made from that list.
    d.presets = SimpleCabEffect::FactoryPresets(d.parameters);
    return d;
}

void RegisterPickupMatchEffect() {
    const EffectTypeDescriptor d = MakePickupMatchTypeDescriptor();
    // The registry key is the descriptor's own uuid, so the two cannot differ.
    EffectRegistry::Instance().Register(d.uuid, d, FactoryOf<PickupMatchEffect>());
}

void RegisterSimpleCabEffect() {
    const EffectTypeDescriptor d = MakeSimpleCabTypeDescriptor();
    EffectRegistry::Instance().Register(d.uuid, d, FactoryOf<SimpleCabEffect>());
}

} // namespace tonewell
