#pragma once

namespace tonewell {

// Range of one parameter as an effect reports it when it depends on the effect's state.
// step 0 means continuous; automation rounds to multiples of step above min otherwise.
struct ParameterRange {
    double min = 0.0;
    double max = 1.0;
    double step = 0.0;
};

} // namespace tonewell
