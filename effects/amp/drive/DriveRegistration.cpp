/*
 * Builds the registry records of the overdrive, distortion and fuzz effects and registers each one
 * with a factory that creates a new processor. One template fills a descriptor from the effect's
 * Traits constants and its parameter table; a second passes it to the EffectRegistry singleton
 * under the descriptor's own uuid.
 */
#include "effects/amp/drive/DriveRegistration.h"

#include <memory>

#include "effects/amp/drive/DistortionEffect.h"
#include "effects/amp/drive/FuzzEffect.h"
#include "effects/amp/drive/OverdriveEffect.h"
#include "effects/catalogue/EffectRegistry.h"

namespace tonewell {

namespace {

template <typename Effect, typename Traits>
EffectTypeDescriptor MakeDriveDescriptor(const char* name, const char* description) {
    EffectTypeDescriptor d;
    d.uuid = Traits::kUuid;
    d.typeIds = {Traits::kTypeId};
    d.name = name;
    d.category = "drive";
    d.description = description;
    // The list is collected from the effect's own table, so a row added there reaches the record
    // with no change here.
    d.parameters = CollectParameterDescriptors(Effect::ParameterTable());
    return d;
}

template <typename Effect>
void RegisterDrive(const EffectTypeDescriptor& d) {
    // The factory captures nothing, so it does not depend on d outliving this call; the unique_ptr
    // gives the new object to whoever invokes it.
    EffectRegistry::Instance().Register(d.uuid, d, [] { return std::unique_ptr<EffectProcessor>(new Effect()); });
}

} // namespace

EffectTypeDescriptor MakeOverdriveTypeDescriptor() {
    return MakeDriveDescriptor<OverdriveEffect, overdrive::Traits>(
        "Overdrive",
        "Classic overdrives: TS-808, Centaur, Bluesbreaker, Marnel, Fulldrive, LPB-1 boost and Rangemaster "
        "treble booster");
}

EffectTypeDescriptor MakeDistortionTypeDescriptor() {
    return MakeDriveDescriptor<DistortionEffect, distortion::Traits>(
        "Distortion", "Classic distortions: RAT, DS-1, Distortion+ and Metal Zone");
}

EffectTypeDescriptor MakeFuzzTypeDescriptor() {
    return MakeDriveDescriptor<FuzzEffect, fuzz::Traits>(
        "Fuzz", "Classic fuzzes: Fuzz Face, Big Muff, Tone Bender, Fuzz-Tone and Super-Fuzz");
}

void RegisterOverdriveEffect() { RegisterDrive<OverdriveEffect>(MakeOverdriveTypeDescriptor()); }
void RegisterDistortionEffect() { RegisterDrive<DistortionEffect>(MakeDistortionTypeDescriptor()); }
void RegisterFuzzEffect() { RegisterDrive<FuzzEffect>(MakeFuzzTypeDescriptor()); }

} // namespace tonewell
