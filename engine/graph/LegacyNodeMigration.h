#pragma once

// Upgrade of old parameter layouts of built-in effects, run on every node the graph
// readers return (before a preset file's type aliases are resolved, so both the registry
// key and the type id are recognised):
// - overdrive, distortion and fuzz without "model": level re-estimated from the pedal's
//   level table;
// - the built-in amplifier without "character": output re-estimated from its drive, base
//   level and tone-stack weight tables and the old tone stack's power;
// - auto-wah, and wah with "minFreq"/"maxFreq"/"resonance", without "control": the sweep
//   converted to the 18-parameter pedal layout.
//
// The level tables are only partly known (rows of the overdrive, amplifier drive, base
// level and negative-power weight tables). A conversion that needs an unknown cell leaves
// the node exactly as it was read, so nothing is guessed and a later build with the full
// tables still converts it. Message thread; may allocate.

#include <map>
#include <optional>
#include <string>

#include "engine/graph/SignalGraph.h"

namespace tonewell {

void MigrateLegacyNodeParameters(GraphNode& node);

// Each converts params in place and returns whether it did.
bool MigrateLegacyDriveParameters(const std::string& type, std::map<std::string, double>& params);
bool MigrateLegacyAmpParameters(const std::string& type, std::map<std::string, double>& params);
bool MigrateLegacyWahParameters(const std::string& type, std::map<std::string, double>& params);

// log(1 + 16 clamp(x, 0, 1)) / log(17).
double LogTaper16(double x);
// 1 overdrive, 2 distortion, 3 fuzz, 0 otherwise (key or type id as read).
int ClassifyLegacyDrivePedal(const std::string& type);
// The pedal's new "level" (dB) for old drive, tone and level; empty when the table cells
// the point needs are not known.
std::optional<double> LegacyDriveLevel(int pedalKind, double drive, double tone, double level);

// Old amplifier values, each already clamped as read.
struct LegacyAmpValues {
    double voice = 0.0;
    double gain = 0.45;
    int stageCount = 2;
    double stageGain = 0.0;
    double powerDrive = 0.0;
    double sag = 0.0;
    double bass = 0.5;
    double middle = 0.5;
    double treble = 0.5;
    double contour = 0.2;
    double output = 0.0;
};
LegacyAmpValues ReadLegacyAmpValues(const std::map<std::string, double>& params);
// Mean power gain (dB) of the old tone stack at 48 kHz over 24 points from 108 to 3709 Hz.
double LegacyAmpToneStackPowerDb(const LegacyAmpValues& amp);
// What the new layout adds to the old output (dB); empty when unknown table cells are needed.
std::optional<double> EstimateLegacyAmpLevelOffset(const LegacyAmpValues& amp);

bool NeedsLegacyWahMigration(const std::string& type, const std::map<std::string, double>& params);

} // namespace tonewell
