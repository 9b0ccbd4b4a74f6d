#include "effects/RegisterAllEffects.h"

#include <memory>

#include "effects/amp/BuiltinAmpEffect.h"
#include "effects/amp/cab/CabTypes.h"
#include "effects/amp/cab/IRCabEffect.h"
#include "effects/amp/cab/IRReverbEffect.h"
#include "effects/amp/drive/DriveRegistration.h"
#include "effects/amp/dynamics/DynamicsTypes.h"
#include "effects/amp/dynamics/NoiseGateEffect.h"
#include "effects/amp/eq/GraphicEQEffect.h"
#include "effects/amp/eq/ParametricEQEffect.h"
#include "effects/catalogue/EffectRegistry.h"
#include "effects/catalogue/UtilityTypeDescriptors.h"
#include "effects/fx/GainEffect.h"
#include "effects/fx/InputAnalyzerEffect.h"
#include "effects/fx/MixerEffect.h"
#include "effects/fx/delay/AnalogDelayEffect.h"
#include "effects/fx/delay/DigitalDelayEffect.h"
#include "effects/fx/delay/DoublerEffect.h"
#include "effects/fx/delay/TapeDelayEffect.h"
#include "effects/fx/modulation/ModulatedDelayEffects.h"
#include "effects/fx/modulation/PhaserEffect.h"
#include "effects/fx/modulation/RingModEffect.h"
#include "effects/fx/modulation/RotaryEffect.h"
#include "effects/fx/modulation/Spatial3DEffect.h"
#include "effects/fx/modulation/TremoloEffect.h"
#include "effects/fx/modulation/VibeEffect.h"
#include "effects/fx/modulation/WahEffect.h"
#include "effects/fx/pitch/HarmonizerEffect.h"
#include "effects/fx/pitch/OctaveEffect.h"
#include "effects/fx/pitch/PitchShiftEffect.h"
#include "effects/fx/pitch/StftTransposeEffect.h"
#include "effects/fx/reverb/AmbientReverbEffect.h"
#include "effects/fx/reverb/ReverbEffect.h"
#include "effects/fx/reverb/SpringReverbEffect.h"
#include "effects/fx/reverb/VerbalEffect.h"
#include "effects/fx/synth/AutoArpEffect.h"
#include "effects/fx/synth/GuitarToMidiEffect.h"
#include "effects/fx/synth/SynthSawEffect.h"
#include "effects/neural/amp/NamEffectRegistration.h"

namespace tonewell {

namespace {

void Register(const EffectTypeDescriptor& descriptor, EffectFactory factory) {
    EffectRegistry::Instance().Register(descriptor.uuid, descriptor, std::move(factory));
}

void RegisterSplitterType() { Register(MakeSplitterTypeDescriptor(), MakePassthroughFactory()); }

void RegisterMixerType() {
    Register(MakeMixerTypeDescriptor(), [] { return std::unique_ptr<EffectProcessor>(new MixerEffect()); });
}

} // namespace

// The one ordered list of registrations. Each later type adds its step at its place;
// re-running replaces every record with an equal one, so a second controller in the
// same process changes nothing but the registry generation.
void RegisterAllEffects() {
    // 1. neural-model architecture readers (with the neural model library)
    RegisterGainEffect();        // 2. "gain"
    RegisterInputAnalyzerEffect(); // 3. "input_analyzer"
    // 4. "wasm_host": the custom effect library registers it from above (the controller)
    RegisterSplitterType();      // 5. "splitter"
    RegisterMixerType();         // 6. "mixer"
    RegisterNoiseGateEffect();      // 7. "dynamics_gate"
    RegisterNoiseReductionEffect(); // 8. "noise_reduction"
    RegisterCompressorEffects();    // 9. "compressor_vca", "compressor_opto"
    RegisterLimiterEffect();        // 10. "limiter_brickwall"
    RegisterOverdriveEffect();      // 11. "overdrive"
    RegisterDistortionEffect();     // 12. "distortion"
    RegisterFuzzEffect();           // 13. "fuzz"
    RegisterParametricEQEffect();   // 14. "eq_parametric"
    RegisterGraphicEQEffect();      // 15. "eq_graphic"
    RegisterPickupMatchEffect();    // 16. "pickup_match"
    RegisterBuiltinAmpEffect();     // 17. "amp_builtin"
    RegisterOptimizedNAMAmpEffect();  // 18. "amp_nam_optimized"
    RegisterOptimizedNAMFXEffect();   // 19. "fx_nam"
    RegisterMultiModelNAMAmpEffect(); // 20. "amp_nam_blend"
    RegisterIRCabEffect();       // 21. "cab_ir"
    RegisterSimpleCabEffect();   // 22. "cab_simple"
    RegisterDelayEffect();       // 23. "delay_digital"
    RegisterTapeDelayEffect();   // 24. "delay_tape"
    RegisterAnalogDelayEffect(); // 25. "delay_analog"
    RegisterDoublerEffect();     // 26. "delay_doubler"
    RegisterReverbEffect();        // 27. "reverb_room", "reverb_chamber", "reverb_advanced"
    RegisterSpringReverbEffect();  // 28. "reverb_spring"
    RegisterIRReverbEffect();      // 29. "reverb_ir"
    RegisterAmbientReverbEffect(); // 30. "reverb_ambient"
    RegisterVerbalEffect();        // 31. "reverb_verbal"
    RegisterPitchShiftEffect();  // 32. "pitch_shift"
    RegisterTransposeEffect();   // 33. "transpose"
    RegisterStftTransposeEffect();   // 34. "transpose_stft"
    RegisterHybridTransposeEffect(); // 35. "transpose_hybrid"
    RegisterChorusEffect();      // 36. "chorus"
    RegisterFlangerEffect();     // 37. "flanger"
    RegisterPhaserEffect();      // 38. "phaser"
    RegisterTremoloEffect();     // 39. "tremolo"
    RegisterRotaryEffect();      // 40. "rotary"
    RegisterVibeEffect();        // 41. "vibe"
    RegisterRingModEffect();     // 42. "ring_mod"
    RegisterWahEffect();         // 43. "wah"
    RegisterSpatial3DEffect();   // 44. "spatial_3d"
    RegisterOctaveEffect();      // 45. "octave"
    RegisterHarmonizerEffect();  // 46. "harmonizer"
    RegisterAutoArpEffect();      // 47. "arp_auto"
    RegisterSynthSawEffect();     // 48. "synth_saw"
    RegisterGuitarToMidiEffect(); // 49. "guitar_to_midi"
}

} // namespace tonewell
