// Every factory preset of the synth voice and the auto-arpeggiator, value by value, against
// the parameter defaults and each preset's values typed below.

#include <gtest/gtest.h>

#include "tests/support/FactoryPresetValues.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

// Holds the expected factory presets of two effect types as data and runs one shared check over
// them. Each row lists a type's parameter defaults, two parameters its presets leave out, its
// default preset, and then the presets as differences from those defaults. An empty list therefore
// means the defaults unchanged, and a parameter missing from a preset's list is still expected, at
// its default. For example, "minor-seventh" leaves out step0 and step2, so its eight steps are 0,
// 3, 7, 10, 12, 10, 7, 3. Changing a default shifts the expectation of each preset that doesn't
// override it.
const PresetTypeTable kTables[] = {
    {"synth_saw",
     {{"mix", 1}, {"attack", 5}, {"release", 100}, {"detune", 0}, {"octaveShift", 0}, {"glide", 10},
      {"outputGain", 0}, {"gate", -60}, {"voice2Semitones", 0}, {"voice2Mix", 0}, {"waveShape", 0},
      {"pulseWidth", 0.5}, {"voice2WaveShape", 0}, {"voice2PulseWidth", 0.5}},
     {"outputGain", "gate"},
     kSeeded,
     "classic-saw",
     {
         {"classic-saw", "Classic Saw", {}},
         {"synth-bass", "Synth Bass", {{"attack", 2}, {"release", 80}, {"octaveShift", -1}, {"glide", 5},
                                       {"voice2Mix", 0.25}, {"waveShape", 1}, {"voice2WaveShape", 0}}},
         {"square-lead", "Square Lead", {{"attack", 4}, {"release", 120}, {"glide", 40}, {"voice2Semitones", 12},
                                         {"voice2Mix", 0.5}, {"waveShape", 1}, {"voice2WaveShape", 2}}},
         {"fifth-stack", "Fifth Stack", {{"release", 150}, {"voice2Semitones", 7}, {"voice2Mix", 0.35},
                                         {"voice2WaveShape", 1}}},
         {"sine-flute", "Sine Flute", {{"attack", 15}, {"release", 300}, {"octaveShift", 1}, {"glide", 60},
                                       {"voice2Semitones", -12}, {"voice2Mix", 0.25}, {"waveShape", 3},
                                       {"voice2WaveShape", 3}}},
         {"saw-pad", "Saw Pad", {{"attack", 45}, {"release", 900}, {"glide", 80}, {"voice2Semitones", 12},
                                 {"voice2Mix", 0.2}}},
         {"sub-octave-blend", "Sub Octave Blend", {{"mix", 0.5}, {"attack", 3}, {"release", 120},
                                                   {"octaveShift", -1}, {"waveShape", 1}}},
     }},
    {"arp_auto",
     {{"stepRate", 1}, {"pattern", 0}, {"direction", 0}, {"numSteps", 4}, {"gate", 0.8}, {"attack", 0.05},
      {"release", 0.08}, {"step0", 0}, {"step1", 4}, {"step2", 7}, {"step3", 12}, {"step4", 0}, {"step5", 0},
      {"step6", 0}, {"step7", 0}, {"pitchMode", 0}, {"pitchThreshold", 330}, {"mix", 0.8}},
     {"pitchMode", "pitchThreshold"},
     kSeeded,
     "major-arp",
     {
         {"major-arp", "Major Arp", {}},
         {"minor-up-down", "Minor Up-Down", {{"stepRate", 4}, {"pattern", 1}, {"direction", 2}, {"gate", 0.7},
                                             {"attack", 0.1}, {"release", 0.1}, {"step1", 3}}},
         {"power-fifths", "Power Fifths", {{"stepRate", 4}, {"pattern", 2}, {"direction", 1}, {"numSteps", 3},
                                           {"gate", 0.55}, {"attack", 0.1}, {"release", 0.1}, {"step1", 7},
                                           {"step2", 12}, {"step3", 0}, {"mix", 0.9}}},
         {"octave-bounce", "Octave Bounce", {{"pattern", 4}, {"gate", 0.6}, {"attack", 0.1}, {"release", 0.1},
                                             {"step0", -12}, {"step1", 0}, {"step2", 12}, {"step3", 0}}},
         {"sus4-arp", "Sus4 Arp", {{"pattern", 4}, {"gate", 0.85}, {"attack", 0.1}, {"release", 0.15}, {"step1", 5}}},
         {"minor-seventh", "Minor 7th", {{"pattern", 4}, {"numSteps", 8}, {"gate", 0.75}, {"attack", 0.1},
                                         {"release", 0.12}, {"step1", 3}, {"step3", 10}, {"step4", 12},
                                         {"step5", 10}, {"step6", 7}, {"step7", 3}}},
         {"fifths-ladder", "Fifths Ladder", {{"pattern", 4}, {"direction", 1}, {"gate", 0.65}, {"attack", 0.1},
                                             {"release", 0.1}, {"step0", -12}, {"step1", -5}, {"step2", 0},
                                             {"step3", 7}}},
         {"octave-swells", "Octave Swells", {{"stepRate", 0}, {"pattern", 3}, {"numSteps", 2}, {"gate", 0.85},
                                             {"attack", 0.3}, {"release", 0.15}, {"step1", 12}, {"step2", 0},
                                             {"step3", 0}, {"mix", 0.6}}},
     }},
};

// The test parameter is a whole table row, so one test case covers an effect type with all its
// presets. The fixture holds no state of its own, which keeps the two types independent of each
// other.
class SynthPresetValues : public ::testing::TestWithParam<PresetTypeTable> {};

// The comparison itself lives in the shared support header. This body only hands over the row, so
// a new preset or parameter is covered by editing the table, with no new test code.
TEST_P(SynthPresetValues, EveryValueMatchesTheTable) { ExpectFactoryPresetsMatch(GetParam()); }

// ValuesIn makes one test per element of the table, so a further effect type needs only another
// row. PresetTypeName supplies the readable suffix of each test's name; GoogleTest requires these
// suffixes to be unique within the suite and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Types, SynthPresetValues, ::testing::ValuesIn(kTables), PresetTypeName);

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
