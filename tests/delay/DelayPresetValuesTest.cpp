// Every factory preset of the delay types, value by value, against the parameter defaults
// and each preset's values typed below.

#include <gtest/gtest.h>

#include "tests/support/FactoryPresetValues.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

// Holds the expected factory presets as data, one row per delay type, and hands each row to a
// shared check. A row gives the type, its parameter defaults, the keys left out of seeding, the
// way presets are filled, the default preset's id and the presets. Digital presets are seeded:
// Slapback lists five values, and the catalogue's 13 are made up from the defaults, without
// "syncDivision". Analog and tape presets are exact and list every value they hold, even one equal
// to the default, such as the DM-2's feedback of 0.35. The doubler has no presets and so no row.
const PresetTypeTable kTables[] = {
    {"delay_digital",
     {{"time", 300}, {"syncMode", 0}, {"syncDivision", 4}, {"feedback", 0.4}, {"mix", 0.3}, {"highCut", 8000},
      {"lowCut", 20}, {"drive", 0}, {"stereoMode", 0}, {"spread", 0}, {"modRate", 0}, {"modDepth", 0},
      {"ducking", 0}, {"direction", 0}},
     {"syncDivision"},
     kSeeded,
     "dd3",
     {
         {"dd3", "DD-3", {}},
         {"slapback", "Slapback", {{"time", 100}, {"feedback", 0.1}, {"mix", 0.35}, {"highCut", 6000},
                                   {"lowCut", 100}}},
         {"dotted-eighth", "Dotted Eighth", {{"time", 375}, {"syncMode", 1}, {"syncDivision", 8},
                                             {"feedback", 0.35}, {"mix", 0.4}, {"highCut", 7000}, {"lowCut", 150}}},
         {"ping-pong", "Ping-Pong", {{"time", 400}, {"feedback", 0.45}, {"mix", 0.35}, {"highCut", 6000},
                                     {"lowCut", 120}, {"stereoMode", 1}}},
         {"ducked-lead", "Ducked Lead", {{"time", 450}, {"feedback", 0.45}, {"mix", 0.35}, {"highCut", 5500},
                                         {"lowCut", 180}, {"spread", 12}, {"modRate", 0.6}, {"modDepth", 1.2},
                                         {"ducking", 0.8}}},
         {"ambient-wash", "Ambient Wash", {{"time", 650}, {"feedback", 0.65}, {"highCut", 3500}, {"lowCut", 250},
                                           {"spread", 30}, {"modRate", 0.35}, {"modDepth", 3}, {"ducking", 0.3}}},
         {"lo-fi-echo", "Lo-Fi Echo", {{"time", 280}, {"feedback", 0.5}, {"highCut", 2200}, {"lowCut", 500},
                                       {"drive", 1}, {"modRate", 1.2}, {"modDepth", 0.4}}},
         {"reverse", "Reverse", {{"time", 550}, {"feedback", 0.25}, {"mix", 0.45}, {"highCut", 7000},
                                 {"direction", 1}}},
         {"reverse-wash", "Reverse Wash", {{"time", 800}, {"feedback", 0.55}, {"mix", 0.4}, {"highCut", 4500},
                                           {"lowCut", 150}, {"spread", 20}, {"modRate", 0.4}, {"modDepth", 1.5},
                                           {"direction", 1}}},
     }},
    {"delay_analog",
     {{"time", 320}, {"syncMode", 0}, {"syncDivision", 4}, {"glide", 40}, {"feedback", 0.35}, {"stages", 3},
      {"tone", 0.5}, {"compander", 0.7}, {"saturation", 0.35}, {"noise", 0.2}, {"modRate", 0.4}, {"modDepth", 0},
      {"mix", 0.3}, {"level", 0}, {"spread", 0}, {"ducking", 0}},
     {},
     kExact,
     "dm2",
     {
         {"dm2", "DM-2", {{"time", 300}, {"feedback", 0.35}, {"stages", 3}, {"tone", 0.45}, {"compander", 0.8},
                          {"saturation", 0.35}, {"noise", 0.2}, {"modDepth", 0}, {"mix", 0.3}}},
         {"memory-man", "Memory Man", {{"time", 500}, {"feedback", 0.42}, {"stages", 3}, {"tone", 0.5},
                                       {"compander", 0.75}, {"saturation", 0.4}, {"noise", 0.25}, {"modRate", 0.6},
                                       {"modDepth", 6}, {"mix", 0.32}}},
         {"short-analog", "Short Analog", {{"time", 80}, {"feedback", 0.2}, {"stages", 0}, {"tone", 0.6},
                                           {"compander", 0.7}, {"saturation", 0.3}, {"noise", 0.15},
                                           {"modDepth", 0}, {"mix", 0.28}}},
         {"clean-analog", "Clean Analog", {{"time", 250}, {"feedback", 0.3}, {"stages", 3}, {"tone", 0.75},
                                           {"compander", 0.1}, {"saturation", 0.15}, {"noise", 0.05},
                                           {"modDepth", 0}, {"mix", 0.3}}},
         {"runaway", "Runaway", {{"time", 400}, {"feedback", 1.12}, {"stages", 3}, {"tone", 0.4},
                                 {"compander", 0.85}, {"saturation", 0.6}, {"noise", 0.3}, {"modRate", 0.3},
                                 {"modDepth", 3}, {"mix", 0.4}}},
     }},
    {"delay_tape",
     {{"time", 400}, {"syncMode", 0}, {"syncDivision", 4}, {"glide", 120}, {"feedback", 0.35}, {"headMode", 0},
      {"wow", 0.25}, {"flutter", 0.25}, {"age", 0.35}, {"saturation", 0.3}, {"highCut", 5000}, {"lowCut", 90},
      {"headBump", 0.35}, {"mix", 0.3}, {"level", 0}, {"spread", 0}, {"ducking", 0}},
     {},
     kExact,
     "echoplex",
     {
         {"echoplex", "Echoplex EP-3", {{"time", 400}, {"feedback", 0.38}, {"headMode", 0}, {"wow", 0.2},
                                        {"flutter", 0.25}, {"age", 0.35}, {"saturation", 0.35}, {"headBump", 0.35},
                                        {"mix", 0.3}}},
         {"slapback", "Slapback", {{"time", 110}, {"feedback", 0.12}, {"headMode", 0}, {"wow", 0.08},
                                   {"flutter", 0.15}, {"age", 0.2}, {"saturation", 0.3}, {"highCut", 6000},
                                   {"mix", 0.35}}},
         {"three-head", "Three Heads", {{"time", 480}, {"feedback", 0.45}, {"headMode", 6}, {"wow", 0.3},
                                        {"flutter", 0.3}, {"age", 0.4}, {"saturation", 0.35}, {"headBump", 0.5},
                                        {"mix", 0.3}}},
         {"worn-tape", "Worn Tape", {{"time", 600}, {"feedback", 0.45}, {"headMode", 0}, {"wow", 0.6},
                                     {"flutter", 0.5}, {"age", 0.85}, {"saturation", 0.6}, {"mix", 0.35}}},
         {"dub", "Dub", {{"time", 450}, {"feedback", 1.02}, {"headMode", 4}, {"wow", 0.25}, {"flutter", 0.25},
                         {"age", 0.45}, {"saturation", 0.7}, {"lowCut", 150}, {"mix", 0.4}}},
     }},
};

// Each test gets one whole row as its parameter, so a type's defaults and presets are checked
// together. The defaults matter to the digital row beyond their own check: a preset such as DD-3,
// with an empty list, is described by them alone, so a changed default changes what that preset is
// expected to hold.
class DelayPresetValues : public ::testing::TestWithParam<PresetTypeTable> {};

// A preset added to or removed from the catalogue needs a change in three places: the table above,
// the counts in DelayParametersTest.cpp and those in DelayControllerTest.cpp. For the analog and
// tape types the number of values in each preset is also written down in DelayParametersTest.cpp,
// in catalogue order; Memory Man has 10 there because it lists both modulation values, while the
// DM-2 has 9.
TEST_P(DelayPresetValues, EveryValueMatchesTheTable) { ExpectFactoryPresetsMatch(GetParam()); }

// ValuesIn makes one test from each row, so a mismatch in one type still lets the others run and
// report. PresetTypeName supplies the test name for a row; gtest needs those names to be unique
// within the suite.
INSTANTIATE_TEST_SUITE_P(Types, DelayPresetValues, ::testing::ValuesIn(kTables), PresetTypeName);

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
