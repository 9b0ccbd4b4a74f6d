/*
 * Fills label lists by key and snaps numbers to a grid. The two delay providers handle their own
 * key first and pass the rest to CommonParameterLabels, which leaves the list untouched for a key
 * it does not know.
 */
#include "engine/dsp/ParameterLabels.h"

#include <cmath>

namespace tonewell {

void CommonParameterLabels(std::vector<std::string>& labels, const std::string& key) {
    if (key == "syncMode") {
        labels = {"Free", "Tempo"};
    } else if (key == "syncDivision") {
        labels = {"1/1", "1/2", "1/2D", "1/2T", "1/4", "1/4D", "1/4T", "1/8",
                  "1/8D", "1/8T", "1/16", "1/16D", "1/16T", "1/32", "1/32T"};
    }
}

void AnalogDelayParameterLabels(std::vector<std::string>& labels, const std::string& key) {
    if (key == "stages") {
        labels = {"1024 (MN3007)", "2048 (MN3008)", "3328 (MN3011)", "4096 (MN3005)"};
        return;
    }
    CommonParameterLabels(labels, key);
}

void TapeDelayParameterLabels(std::vector<std::string>& labels, const std::string& key) {
    if (key == "headMode") {
        labels = {"Head 3", "Head 2", "Head 1", "Heads 1+2", "Heads 2+3", "Heads 1+3", "Heads 1+2+3"};
        return;
    }
    CommonParameterLabels(labels, key);
}

double SnapParameterValue(double minimum, double maximum, double step, double value) noexcept {
    double c = value;
    // NaN fails both comparisons, so it needs its own test.
    if (std::isnan(value) || value < minimum) c = minimum;
    else if (value > maximum) c = maximum;
    if (step > 0.0) {
        // With range 0 to 1.1 and step 0.4, 1.1 rounds to 3 steps, or 1.2, and falls back to 0.8.
        // The tolerance keeps a maximum on the grid from losing a step to rounding error.
        const double snapped = minimum + std::round((c - minimum) / step) * step;
        // Rounding up past the last whole step would leave the range (max not on the grid).
        return snapped > maximum + 1e-9 * step ? snapped - step : snapped;
    }
    return c;
}

} // namespace tonewell
