/*
 * Range check that throws with the dimension's name and value, and 64-bit products and sums that
 * stop at the maximum instead of overflowing.
 */
#include "nam/Limits.h"

#include <limits>
#include <stdexcept>

namespace nam {

void check_dimension(const char* name, long long value, long long lo, long long hi) {
    if (value < lo || value > hi)
        throw std::runtime_error(std::string("Model dimension out of range: ") + name + " = " + std::to_string(value));
}

std::int64_t sat_mul(std::int64_t a, std::int64_t b) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    if (a <= 0 || b <= 0)
        return 0;
    // Tested by division, since a * b itself could already overflow.
    if (a > kMax / b)
        return kMax;
    return a * b;
}

std::int64_t sat_add(std::int64_t a, std::int64_t b) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    if (a > kMax - b)
        return kMax;
    return a + b;
}

} // namespace nam
