#pragma once

// Display labels of choice parameters, by parameter key, and snapping of requested values
// onto a parameter's range and step grid. Label providers run when effect types are
// registered (they allocate); SnapParameterValue is pure and allocation-free.

#include <string>
#include <string_view>
#include <vector>

namespace tonewell {

// A label provider fills `labels` (which starts empty) for the parameter `key`; label i
// names the value min + i. No labels = the parameter is shown as a number.
using ParameterLabelProvider = void (*)(std::vector<std::string>& labels, const std::string& key);

// "syncMode" and "syncDivision", shared by every tempo-synced parameter pair.
void CommonParameterLabels(std::vector<std::string>& labels, const std::string& key);
// "stages" (bucket-brigade chip sizes), then the common labels.
void AnalogDelayParameterLabels(std::vector<std::string>& labels, const std::string& key);
// "headMode" (playback head combinations), then the common labels.
void TapeDelayParameterLabels(std::vector<std::string>& labels, const std::string& key);

// Limits value to [minimum, maximum] (NaN → minimum) and, when step > 0, moves it to the
// nearest grid value minimum + k·step (halves away from zero). The grid starts at the
// minimum, not at 0. Table-entry overloads in the catalogue forward here.
double SnapParameterValue(double minimum, double maximum, double step, double value) noexcept;

} // namespace tonewell
