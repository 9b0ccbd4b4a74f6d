// Registry records of the reverb family: descriptors, parameter tables and factory
// presets of "reverb_room", "reverb_chamber", "reverb_advanced", "reverb_spring",
// "reverb_ambient" and "reverb_verbal". Registration time only (message thread).

#include <memory>

#include "effects/catalogue/EffectRegistry.h"
#include "effects/catalogue/FactoryPresetTable.h"
#include "effects/fx/reverb/AmbientReverbEffect.h"
#include "effects/fx/reverb/ReverbEffect.h"
#include "effects/fx/reverb/SpringReverbEffect.h"
#include "effects/fx/reverb/VerbalEffect.h"

namespace tonewell {
namespace {

// Every reverb preset holds every parameter of its table except "outputGain".
const std::vector<std::string> kPresetExclusions = {"outputGain"};

// The first record lists no values, so its settings come wholly from the descriptors handed to
// BuildFactoryPresets, and a changed default in the room table changes its sound. The other
// records all set the same five ids, decay, size, damping, preDelay and mix, and keep those values
// through such a change.
const FactoryPresetRecord kRoomPresets[] = {
    {"studio-room", "Studio Room", {}},
    {"small-room", "Small Room", {{"decay", 0.22}, {"size", 0.2}, {"damping", 0.6}, {"preDelay", 3}, {"mix", 0.2}}},
    {"bright-room", "Bright Room", {{"decay", 0.5}, {"size", 0.45}, {"damping", 0.22}, {"preDelay", 6}, {"mix", 0.2}}},
    {"live-room", "Live Room", {{"decay", 0.65}, {"size", 0.7}, {"damping", 0.45}, {"preDelay", 12}, {"mix", 0.24}}},
    {"large-room", "Large Room", {{"decay", 0.85}, {"size", 0.95}, {"damping", 0.5}, {"preDelay", 20}, {"mix", 0.25}}},
    {"warm-room", "Warm Room", {{"decay", 0.55}, {"size", 0.55}, {"damping", 0.85}, {"preDelay", 10}, {"mix", 0.22}}},
};

// Same pattern as the room presets, but tone takes the place of damping as the brightness control.
// The keys are plain strings, so a misspelt id is not caught by the compiler.
const FactoryPresetRecord kChamberPresets[] = {
    {"echo-chamber", "Echo Chamber", {}},
    {"small-chamber", "Small Chamber", {{"decay", 0.35}, {"size", 0.35}, {"tone", 0.55}, {"preDelay", 8}, {"mix", 0.2}}},
    {"bright-chamber", "Bright Chamber", {{"decay", 0.6}, {"size", 0.55}, {"tone", 0.8}, {"preDelay", 12}, {"mix", 0.22}}},
    {"dark-chamber", "Dark Chamber", {{"decay", 0.65}, {"size", 0.6}, {"tone", 0.22}, {"preDelay", 18}, {"mix", 0.25}}},
    {"large-chamber", "Large Chamber", {{"decay", 0.85}, {"size", 0.9}, {"tone", 0.5}, {"preDelay", 28}, {"mix", 0.26}}},
};

// What a record leaves out follows the table's defaults. Only "gritty-spring" sets drive, so a new
// default for it would reach the other five. "character" selects the tuning: 1 (Chamber) for the
// hall and lead presets, 2 (Spring) for "gritty-spring", while "wide-room" and "bright-plate"
// leave it at the default.
const FactoryPresetRecord kAdvancedPresets[] = {
    {"wide-room", "Wide Room", {}},
    {"concert-hall", "Concert Hall",
     {{"character", 1}, {"decay", 0.82}, {"size", 0.92}, {"mix", 0.26}, {"damping", 0.42}, {"preDelay", 30},
      {"tone", 0.55}, {"width", 1.15}, {"diffusion", 0.8}, {"lowCut", 110}, {"highCut", 9000}, {"modRate", 0.5},
      {"modDepth", 0.55}, {"ducking", 0.04}}},
    {"bright-plate", "Bright Plate",
     {{"decay", 0.66}, {"size", 0.4}, {"mix", 0.22}, {"damping", 0.22}, {"preDelay", 0}, {"tone", 0.8},
      {"diffusion", 1.0}, {"lowCut", 220}, {"highCut", 15000}, {"modRate", 0.8}, {"modDepth", 0.4},
      {"ducking", 0.05}}},
    {"ducked-lead", "Ducked Lead",
     {{"character", 1}, {"decay", 0.78}, {"size", 0.8}, {"mix", 0.35}, {"damping", 0.45}, {"preDelay", 45},
      {"width", 1.1}, {"diffusion", 0.75}, {"lowCut", 200}, {"highCut", 10000}, {"modRate", 0.6},
      {"modDepth", 0.5}, {"ducking", 0.65}}},
    {"lush-hall", "Lush Hall",
     {{"character", 1}, {"decay", 0.9}, {"size", 0.85}, {"mix", 0.3}, {"damping", 0.35}, {"preDelay", 22},
      {"tone", 0.65}, {"width", 1.2}, {"diffusion", 0.85}, {"lowCut", 160}, {"highCut", 11000}, {"modRate", 0.85},
      {"modDepth", 0.75}}},
    {"gritty-spring", "Gritty Spring",
     {{"character", 2}, {"decay", 0.5}, {"size", 0.4}, {"mix", 0.25}, {"damping", 0.4}, {"preDelay", 4},
      {"tone", 0.55}, {"width", 0.7}, {"diffusion", 0.55}, {"lowCut", 220}, {"highCut", 7000}, {"modRate", 0.9},
      {"modDepth", 0.1}, {"ducking", 0.05}, {"drive", 0.45}}},
};

// These belong to SpringReverbEffect and not to the Spring tuning of the Advanced variant, so
// values cannot be carried over from "gritty-spring" and expected to sound alike. Every record
// after the first sets decay, tone, drive and mix.
const FactoryPresetRecord kSpringPresets[] = {
    {"amp-spring", "Amp Spring", {}},
    {"surf-spring", "Surf Spring", {{"decay", 0.7}, {"tone", 0.65}, {"drive", 0.45}, {"mix", 0.4}}},
    {"short-spring", "Short Spring", {{"decay", 0.18}, {"tone", 0.5}, {"drive", 0.1}, {"mix", 0.18}}},
    {"dark-spring", "Dark Spring", {{"decay", 0.45}, {"tone", 0.2}, {"drive", 0.12}, {"mix", 0.22}}},
    {"bright-spring", "Bright Spring", {{"decay", 0.5}, {"tone", 0.85}, {"drive", 0.25}, {"mix", 0.22}}},
    {"long-spring", "Long Spring", {{"decay", 0.9}, {"tone", 0.45}, {"drive", 0.3}, {"mix", 0.3}}},
};

// Every record after the first sets the same nine ids from decay to mix. Only the last three add
// shimmer, so the default of that parameter decides how much of it the others have. The "shimmer"
// preset leaves shimmerPitch at its default, while "fifth-halo" and "deep-shimmer" select 1 and 3.
const FactoryPresetRecord kAmbientPresets[] = {
    {"wide-bloom", "Wide Bloom", {}},
    {"tight-ambience", "Tight Ambience",
     {{"decay", 0.15}, {"space", 0.4}, {"diffusion", 0}, {"preDelay", 12}, {"tone", 0.45}, {"width", 1},
      {"modRate", 0.2}, {"modDepth", 0.2}, {"mix", 0.22}}},
    {"lead-halo", "Lead Halo",
     {{"decay", 0.38}, {"space", 0.6}, {"diffusion", 0.1}, {"preDelay", 80}, {"tone", 0.5}, {"width", 1.12},
      {"modRate", 0.22}, {"modDepth", 0.35}, {"mix", 0.25}}},
    {"dark-swell", "Dark Swell",
     {{"decay", 0.68}, {"space", 0.8}, {"diffusion", 0.55}, {"preDelay", 30}, {"tone", 0.18}, {"width", 1.1},
      {"modRate", 0.1}, {"modDepth", 0.3}, {"mix", 0.35}}},
    {"cloud", "Cloud",
     {{"decay", 0.78}, {"space", 0.92}, {"diffusion", 0.7}, {"preDelay", 60}, {"tone", 0.6}, {"width", 1.2},
      {"modRate", 0.25}, {"modDepth", 0.55}, {"mix", 0.32}}},
    {"infinite-wash", "Infinite Wash",
     {{"decay", 0.9}, {"space", 1}, {"diffusion", 0.8}, {"preDelay", 40}, {"tone", 0.38}, {"width", 1.25},
      {"modRate", 0.12}, {"modDepth", 0.6}, {"mix", 0.28}}},
    {"shimmer", "Shimmer",
     {{"decay", 0.75}, {"space", 0.9}, {"diffusion", 0.7}, {"preDelay", 40}, {"tone", 0.55}, {"width", 1.2},
      {"modRate", 0.2}, {"modDepth", 0.5}, {"mix", 0.32}, {"shimmer", 0.6}}},
    {"fifth-halo", "Fifth Halo",
     {{"decay", 0.7}, {"space", 0.85}, {"diffusion", 0.6}, {"preDelay", 60}, {"tone", 0.5}, {"width", 1.15},
      {"modRate", 0.18}, {"modDepth", 0.45}, {"mix", 0.3}, {"shimmer", 0.55}, {"shimmerPitch", 1}}},
    {"deep-shimmer", "Deep Shimmer",
     {{"decay", 0.72}, {"space", 0.95}, {"diffusion", 0.75}, {"preDelay", 30}, {"tone", 0.35}, {"width", 1.2},
      {"modRate", 0.15}, {"modDepth", 0.5}, {"mix", 0.3}, {"shimmer", 0.5}, {"shimmerPitch", 3}}},
};

// Every record after the first names its machine by number, and the number counts in the order of
// kMachineDetails: 3 is the spring tank, 8 the pitch-shifted voices. Reordering the machines would
// point these presets at other algorithms. Decay runs on another scale than in the tables above,
// with values such as 1.3 and 8, so numbers must not be copied across. Preset ids are distinct
// only within one table: "concert-hall", "studio-room" and "surf-spring" also appear in others.
const FactoryPresetRecord kVerbalPresets[] = {
    {"concert-hall", "Concert Hall", {}},
    {"studio-room", "Studio Room",
     {{"machine", 0}, {"decay", 1.3}, {"preDelay", 12}, {"tone", 0.45}, {"mod", 0.35}, {"lowEnd", 0.4},
      {"diffusion", 0.3}, {"mix", 0.3}}},
    {"club-room", "Club Room",
     {{"machine", 0}, {"roomSize", 1}, {"decay", 1.8}, {"preDelay", 15}, {"tone", 0.5}, {"diffusion", 0.6},
      {"mix", 0.32}}},
    {"arena", "Arena",
     {{"machine", 1}, {"hallSize", 1}, {"decay", 6}, {"preDelay", 40}, {"tone", 0.5}, {"mod", 0.45}, {"mix", 0.35}}},
    {"studio-plate", "Studio Plate",
     {{"machine", 2}, {"decay", 2.6}, {"preDelay", 1}, {"tone", 0.55}, {"mod", 0.35}, {"lowEnd", 0.4}, {"mix", 0.3}}},
    {"small-plate", "Small Plate",
     {{"machine", 2}, {"plateSize", 0}, {"decay", 1.6}, {"preDelay", 1}, {"tone", 0.6}, {"mix", 0.28}}},
    {"surf-spring", "Surf Spring",
     {{"machine", 3}, {"decay", 3}, {"preDelay", 1}, {"tone", 0.45}, {"mod", 0.15}, {"dwell", 2}, {"springs", 2},
      {"mix", 0.4}}},
    {"combo-spring", "Combo Spring",
     {{"machine", 3}, {"decay", 2.2}, {"preDelay", 1}, {"tone", 0.42}, {"mod", 0.1}, {"dwell", 1}, {"springs", 1},
      {"mix", 0.25}}},
    {"violin-swell", "Violin Swell",
     {{"machine", 4}, {"decay", 4.5}, {"preDelay", 1}, {"tone", 0.75}, {"mod", 0.6}, {"riseTime", 0.6},
      {"swellMode", 1}, {"mix", 0.5}}},
    {"slow-bloom", "Slow Bloom",
     {{"machine", 5}, {"decay", 4}, {"preDelay", 1}, {"tone", 0.7}, {"mod", 0.45}, {"bloomLength", 0.5},
      {"bloomFeedback", 0.3}, {"mix", 0.4}}},
    {"cloud-nine", "Cloud Nine",
     {{"machine", 6}, {"decay", 8}, {"preDelay", 30}, {"tone", 0.7}, {"mod", 0.6}, {"diffusion", 0.7}, {"mix", 0.45}}},
    {"choir", "Choir",
     {{"machine", 7}, {"decay", 7}, {"preDelay", 40}, {"tone", 0.6}, {"mod", 0.6}, {"vowel", 0}, {"resonance", 1},
      {"mix", 0.45}}},
    {"octave-shimmer", "Octave Shimmer",
     {{"machine", 8}, {"decay", 7}, {"preDelay", 1}, {"tone", 0.75}, {"mod", 0.6}, {"shimmerMode", 1},
      {"shift1", 25}, {"shift2", 28}, {"shimmerAmount", 0.5}, {"mix", 0.45}}},
    {"fifth-shimmer", "Fifth Shimmer",
     {{"machine", 8}, {"decay", 5}, {"preDelay", 20}, {"tone", 0.65}, {"mod", 0.5}, {"shimmerMode", 0},
      {"shift1", 20}, {"shift2", 0}, {"shimmerAmount", 0.6}, {"mix", 0.4}}},
    {"tape-echo-wash", "Tape Echo Wash",
     {{"machine", 9}, {"decay", 3}, {"tone", 0.55}, {"mod", 0.4}, {"echoTime", 400}, {"echoFeedback", 0.55},
      {"heads", 0}, {"spacing", 0}, {"diffusion", 0.5}, {"mix", 0.35}}},
    {"reverse-reverb", "Reverse Reverb",
     {{"machine", 10}, {"decay", 2}, {"tone", 0.6}, {"mod", 0.2}, {"shape", 1}, {"shapeTime", 700},
      {"diffusion", 0.6}, {"lateLevel", 0.3}, {"mix", 0.5}}},
    {"gated-drums", "Gated",
     {{"machine", 10}, {"decay", 1}, {"tone", 0.55}, {"mod", 0.1}, {"shape", 3}, {"shapeTime", 350},
      {"diffusion", 0.8}, {"lateLevel", 0}, {"mix", 0.4}}},
    {"small-room-reflections", "Small Room Reflections",
     {{"machine", 11}, {"preDelay", 1}, {"tone", 0.5}, {"mod", 0.15}, {"size", 0.5}, {"roomShape", 2},
      {"listenerX", 0.33}, {"listenerY", 0.3}, {"mix", 0.4}}},
};

// One line per machine, matched by position alone. An entry inserted or moved here shifts the text
// of the machines after it, so the order has to follow the machine numbers used in kVerbalPresets,
// where 7, for example, is the choir and takes "Formant voices singing the tail".
constexpr const char* kMachineDetails[] = {
    "Studio to club ambience",
    "Concert hall or arena, slow to build",
    "Studio plate, dense and bright",
    "Spring tank with a driven preamp",
    "Reverb that swells in behind each note",
    "A tail that blooms after the note",
    "Huge, diffuse ambient wash",
    "Formant voices singing the tail",
    "Pitch-shifted voices climbing the tail",
    "Multi-head tape echo into a wash",
    "Shaped, gated and reversed reverbs",
    "Early reflections of a small room",
};

// The algorithmic reverbs weigh 6 for parallel work; the chamber keeps the default weight.
EffectTypeDescriptor ReverbDescriptor(const char* uuid, const char* typeId, const char* name, const char* description,
                                      int workWeight = 6) {
    // Sets the identity, category and work weight and leaves parameters and presets to the caller,
    // because the presets are built from the finished parameters. The const char* arguments are
    // string literals at every call here.
    EffectTypeDescriptor d;
    d.uuid = uuid;
    d.typeIds = {typeId};
    d.name = name;
    d.category = "reverb";
    d.description = description;
    d.workWeight = workWeight;
    return d;
}

// The uuid is passed both as the key and within the descriptor, so the two cannot disagree. The
// factory is taken by value and moved on, which saves a copy of the callable.
void Register(const EffectTypeDescriptor& d, EffectFactory factory) {
    EffectRegistry::Instance().Register(d.uuid, d, std::move(factory));
}

} // namespace

// The order of the three blocks is a contract: RegisterReverbEffect pairs the results with its
// variant list by index. Building the records does not touch the registry, so they can be made and
// read without registering anything.
std::vector<EffectTypeDescriptor> MakeReverbTypeDescriptors() {
    std::vector<EffectTypeDescriptor> out;
    EffectTypeDescriptor room = ReverbDescriptor("7467cbf1-6c7f-4f07-b5dd-a303d25b475c", "reverb_room", "Room Reverb",
                                                 "Room algorithmic reverb");
    // Parameters come first in each block, since BuildFactoryPresets reads them on the next line;
    // with the two lines swapped it would get an empty list.
    room.parameters = CollectParameterDescriptors(ReverbEffect::RoomParameterTable());
    room.presets = BuildFactoryPresets(room.parameters, kRoomPresets, kPresetExclusions);
    // After the move the local descriptor is not used again; moving avoids copying its parameter
    // and preset lists.
    out.push_back(std::move(room));

    EffectTypeDescriptor chamber = ReverbDescriptor("4ef25e86-9763-40bc-aca6-636b542df60b", "reverb_chamber",
                                                    "Chamber Reverb", "Chamber algorithmic reverb",
                                                    EffectTypeDescriptor::kDefaultWorkWeight);
    // The chamber publishes its own short table, although SetParameter clamps every variant by the
    // Advanced rows. Its preset ids must be among the rows given here.
    chamber.parameters = CollectParameterDescriptors(ReverbEffect::ChamberParameterTable());
    chamber.presets = BuildFactoryPresets(chamber.parameters, kChamberPresets, kPresetExclusions);
    out.push_back(std::move(chamber));

    EffectTypeDescriptor advanced = ReverbDescriptor("92558944-f0da-4d97-ab75-bed8b63abc31", "reverb_advanced",
                                                     "Advanced Reverb",
                                                     "Algorithmic reverb with full common and advanced controls");
    // This variant publishes all fifteen rows, which is why its presets can set ids such as
    // "character", "ducking" or "drive" that the room and chamber presets do not use.
    advanced.parameters = CollectParameterDescriptors(ReverbEffect::AdvancedParameterTable());
    advanced.presets = BuildFactoryPresets(advanced.parameters, kAdvancedPresets, kPresetExclusions);
    out.push_back(std::move(advanced));
    return out;
}

void RegisterReverbEffect() {
    const std::vector<EffectTypeDescriptor> descriptors = MakeReverbTypeDescriptors();
    // Runs parallel to the descriptors: index 0 is Room, 1 Chamber, 2 Advanced. A descriptor added
    // to the list needs its variant at the same place here, or the loop would read past the end of
    // this array. kSpring is left out because that tuning is reached only through "character".
    constexpr int kVariants[] = {ReverbEffect::kRoom, ReverbEffect::kChamber, ReverbEffect::kAdvanced};
    for (std::size_t i = 0; i < descriptors.size(); ++i) {
        // A local copy for the lambda to capture by value. The registered factory is called after
        // this loop has ended, so a reference to a local would dangle.
        const int variant = kVariants[i];
        // The pointer is wrapped as the base type so that the lambda returns
        // std::unique_ptr<EffectProcessor>, whatever class it creates. Each call makes a new
        // effect, which the caller owns and still has to Prepare before its rings have a size.
        Register(descriptors[i], [variant] { return std::unique_ptr<EffectProcessor>(new ReverbEffect(variant)); });
    }
}

// Takes the default work weight of 6 from ReverbDescriptor, as the ambient and verbal records do.
// Like them it is one record and not a list, because its class has no variants.
EffectTypeDescriptor MakeSpringReverbTypeDescriptor() {
    EffectTypeDescriptor d = ReverbDescriptor("0df83b32-23d0-4530-a50e-e0824a5ccf01", "reverb_spring", "Spring Reverb",
                                              "Dedicated spring tank reverb with splashy drip and nonlinear drive");
    d.parameters = CollectParameterDescriptors(SpringReverbEffect::ParameterTable());
    d.presets = BuildFactoryPresets(d.parameters, kSpringPresets, kPresetExclusions);
    return d;
}

// The class takes no variant, so the factory captures nothing. The temporary descriptor lives
// until Register returns, which covers the reference parameter.
void RegisterSpringReverbEffect() {
    Register(MakeSpringReverbTypeDescriptor(), [] { return std::unique_ptr<EffectProcessor>(new SpringReverbEffect()); });
}

// Preset values are plain numbers matched to the ambient table by id, so renaming a parameter in
// that table means renaming it in kAmbientPresets as well.
EffectTypeDescriptor MakeAmbientReverbTypeDescriptor() {
    EffectTypeDescriptor d = ReverbDescriptor("b3f5445e-0cb9-43a3-ac2f-9216fb8e42dc", "reverb_ambient", "Ambient Reverb",
                                              "Long, diffuse reverb with slow modulation and wide stereo bloom");
    d.parameters = CollectParameterDescriptors(AmbientReverbEffect::ParameterTable());
    d.presets = BuildFactoryPresets(d.parameters, kAmbientPresets, kPresetExclusions);
    return d;
}

// Only this call touches the registry; the record itself comes from the function above and is
// built afresh each time.
void RegisterAmbientReverbEffect() {
    Register(MakeAmbientReverbTypeDescriptor(),
             [] { return std::unique_ptr<EffectProcessor>(new AmbientReverbEffect()); });
}

// Differs from the other records in one step: the machine parameter is given extra display data
// between collecting the parameters and building the presets.
EffectTypeDescriptor MakeVerbalTypeDescriptor() {
    EffectTypeDescriptor d = ReverbDescriptor(
        "db5be015-42c7-4bc2-a890-cad6478a6c93", "reverb_verbal", "Verbal",
        "Twelve reverb machines in one: rooms, halls, plates, springs, swells, blooms, clouds, a choir, shimmer, "
        "tape echo, nonlinear shapes and small-room reflections, with Hold and Freeze.");
    d.parameters = CollectParameterDescriptors(VerbalEffect::ParameterTable());
    // Relies on the machine selector being the first row of VerbalEffect's table. Another row put
    // in front would receive the picker and the twelve texts instead, and an empty table would
    // make front() undefined. The reference stays valid because nothing is added to d.parameters
    // afterwards.
    EffectParameterDescriptor& machine = d.parameters.front();
    machine.control = "picker";
    // Appends one entry per machine in array order and fills only the fourth field with the text.
    // The entries are added to what labelInfo already holds, so the positions match the machine
    // numbers only if it starts out empty.
    for (const char* detail : kMachineDetails) machine.labelInfo.push_back({"", "", "", detail});
    // Built last, so the presets are made from the parameter list in its final form, picker and
    // texts included.
    d.presets = BuildFactoryPresets(d.parameters, kVerbalPresets, kPresetExclusions);
    return d;
}

// One factory serves all twelve machines: the machine is a parameter of VerbalEffect and not a
// constructor argument, unlike the variant of ReverbEffect, so one instance can change between
// them.
void RegisterVerbalEffect() {
    Register(MakeVerbalTypeDescriptor(), [] { return std::unique_ptr<EffectProcessor>(new VerbalEffect()); });
}

} // namespace tonewell
