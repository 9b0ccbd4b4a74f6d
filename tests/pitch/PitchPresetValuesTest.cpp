// Every factory preset of the harmonizer and the pitch shift, value by value, against the
// parameter defaults and each preset's values typed below.

#include <gtest/gtest.h>

#include "tests/support/FactoryPresetValues.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

// A harmonizer preset lists just the values that differ from the defaults in its type's first
// list, so a parameter missing from a row is expected at its default. Thirds and Fifths, for
// example, switches voice 2 on and sets its level and pan, while its interval stays at the default
// 4 and voice 1's at 2. The pitch shift rows spell out all six values instead, even those equal to
// the default. A changed default therefore moves the expectation of every harmonizer row that
// leaves the parameter out, but of no pitch shift row.
const PresetTypeTable kTables[] = {
    {"harmonizer",
     {{"mode", 0}, {"key", 0}, {"scale", 0}, {"tracking", 0}, {"glide", 0}, {"lowestNote", 1}, {"voice1On", 1},
      {"voice1Interval", 2}, {"voice1Semitones", 4}, {"voice1Level", 0}, {"voice1Pan", 0}, {"voice1Detune", 0},
      {"voice1Delay", 0}, {"voice2On", 0}, {"voice2Interval", 4}, {"voice2Semitones", 7}, {"voice2Level", 0},
      {"voice2Pan", 0}, {"voice2Detune", 0}, {"voice2Delay", 0}, {"voice3On", 0}, {"voice3Interval", -7},
      {"voice3Semitones", -12}, {"voice3Level", 0}, {"voice3Pan", 0}, {"voice3Detune", 0}, {"voice3Delay", 0},
      {"voice4On", 0}, {"voice4Interval", 7}, {"voice4Semitones", 12}, {"voice4Level", 0}, {"voice4Pan", 0},
      {"voice4Detune", 0}, {"voice4Delay", 0}, {"dry", 1}, {"harmonyLevel", 0}, {"mix", 1}, {"highCut", 20000},
      {"humanize", 0}},
     {"key", "lowestNote"},
     kSeeded,
     "third-up",
     {
         {"third-up", "3rd Up", {}},
         {"twin-leads", "Twin Leads", {{"scale", 1}, {"voice1Level", -2}, {"voice1Pan", 0.6}, {"voice1Detune", 4},
                                       {"voice1Delay", 12}, {"humanize", 0.3}}},
         {"thirds-and-fifths", "Thirds and Fifths", {{"voice1Level", -3}, {"voice1Pan", -0.5}, {"voice2On", 1},
                                                     {"voice2Level", -4}, {"voice2Pan", 0.5}}},
         {"neo-classical", "Neo-Classical", {{"scale", 2}, {"voice1Level", -3}, {"voice1Pan", -0.4},
                                             {"voice1Delay", 8}, {"voice2On", 1}, {"voice2Level", -5},
                                             {"voice2Pan", 0.4}, {"voice2Delay", 15}}},
         {"country-sixths", "Country Sixths", {{"glide", 30}, {"voice1Interval", -5}, {"voice1Level", -2}}},
         {"choir", "Choir", {{"voice1Level", -6}, {"voice1Pan", -0.6}, {"voice1Delay", 14}, {"voice2On", 1},
                             {"voice2Level", -7}, {"voice2Pan", 0.6}, {"voice2Delay", 22}, {"voice3On", 1},
                             {"voice3Level", -8}, {"voice3Delay", 6}, {"voice4On", 1}, {"voice4Level", -12},
                             {"voice4Delay", 30}, {"highCut", 7000}, {"humanize", 0.7}}},
         {"octave-stack", "Octave Stack", {{"mode", 1}, {"voice1Semitones", -12}, {"voice1Level", -3},
                                           {"voice2On", 1}, {"voice2Semitones", 12}, {"voice2Level", -8},
                                           {"highCut", 9000}}},
         {"power-fifths", "Power Fifths", {{"mode", 1}, {"voice1Semitones", 7}, {"voice1Level", -4},
                                           {"voice2On", 1}, {"voice2Semitones", -12}, {"voice2Level", -4}}},
         {"double-tracked", "Double Tracked", {{"mode", 1}, {"voice1Semitones", 0}, {"voice1Level", -2},
                                               {"voice1Pan", 1}, {"voice1Detune", 7}, {"voice1Delay", 24},
                                               {"voice2On", 1}, {"voice2Semitones", 0}, {"voice2Level", -2},
                                               {"voice2Pan", -1}, {"voice2Detune", -7}, {"voice2Delay", 33},
                                               {"dry", 0.8}, {"humanize", 0.5}}},
     }},
    {"pitch_shift",
     {{"semitones", 0}, {"mix", 1}, {"engine", 0}, {"stepMode", 1}, {"minSemitones", -12}, {"maxSemitones", 12}},
     {},
     kSeeded,
     "full-range",
     {
         {"full-range", "Full Range", {{"semitones", 0}, {"mix", 1}, {"engine", 0}, {"stepMode", 1},
                                       {"minSemitones", -12}, {"maxSemitones", 12}}},
         {"octave-down", "Octave Down", {{"semitones", -12}, {"mix", 1}, {"engine", 1}, {"stepMode", 1},
                                         {"minSemitones", -12}, {"maxSemitones", 0}}},
         {"octave-up-blend", "Octave Up Blend", {{"semitones", 12}, {"mix", 0.4}, {"engine", 0}, {"stepMode", 1},
                                                 {"minSemitones", 0}, {"maxSemitones", 12}}},
         {"fifth-harmony", "Fifth Harmony", {{"semitones", 7}, {"mix", 0.5}, {"engine", 1}, {"stepMode", 1},
                                             {"minSemitones", 0}, {"maxSemitones", 12}}},
         {"whammy-up", "Whammy Up", {{"semitones", 0}, {"mix", 1}, {"engine", 1}, {"stepMode", 0},
                                     {"minSemitones", 0}, {"maxSemitones", 12}}},
         {"dive-bomb", "Dive Bomb", {{"semitones", 0}, {"mix", 1}, {"engine", 1}, {"stepMode", 0},
                                     {"minSemitones", -12}, {"maxSemitones", 0}}},
         {"step-whammy", "Step Whammy", {{"semitones", 0}, {"mix", 1}, {"engine", 1}, {"stepMode", 1},
                                         {"minSemitones", 0}, {"maxSemitones", 12}}},
     }},
};

// The test parameter is a whole effect type, not a single preset, because a row cannot be judged
// without the defaults that fill its gaps. The preset id after kSeeded, third-up or full-range, is
// also the id of the first row, and both rows amount to the plain defaults: third-up through an
// empty list, full-range by repeating the six values.
class PitchPresetValues : public ::testing::TestWithParam<PresetTypeTable> {};

// The shared helper does the comparing, so a deliberate preset change is made in the table and not
// here. In all seven pitch shift rows semitones lies within minSemitones and maxSemitones: Octave
// Down has -12 in -12 to 0, Fifth Harmony 7 in 0 to 12.
TEST_P(PitchPresetValues, EveryValueMatchesTheTable) { ExpectFactoryPresetsMatch(GetParam()); }

// ValuesIn makes one test from each entry of kTables, so another effect type needs only another
// entry. GoogleTest requires the suffixes PresetTypeName returns to be unique within this
// instantiation and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Types, PitchPresetValues, ::testing::ValuesIn(kTables), PresetTypeName);

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
