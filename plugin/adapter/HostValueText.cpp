/*
 * Converts between a normalised value and the text shown for it. Formatting clamps, then maps the
 * value onto the scale; parsing reads a number off the front, accepts only blanks or the unit
 * behind it, and maps back. The shown text is rounded, so a value that goes through both may come
 * back slightly changed.
 */
#include "plugin/adapter/HostValueText.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace tonewell {
namespace {

std::string_view TrimSpaces(std::string_view text) noexcept
{
    // The cast matters: std::isspace is undefined for a negative char, which a UTF-8 byte can be.
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    return text;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) noexcept
{
    // Sizes are compared first because this form of std::equal would read past the end of a
    // shorter b.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Reads a leading decimal number ("+" allowed, which from_chars refuses) and leaves the rest.
std::optional<double> ReadNumber(std::string_view& text) noexcept
{
    text = TrimSpaces(text);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // Only plain decimals: from_chars would also take "inf" and "nan".
    if (text.empty() || !(std::isdigit(static_cast<unsigned char>(text.front())) || text.front() == '.'))
        return std::nullopt;
    double value = 0.0;
    // The fixed format leaves an exponent unread: "1e3" yields 1 and leaves "e3", which the caller
    // then refuses as a unit. A lone "." gets this far and fails here.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value,
                                              std::chars_format::fixed);
    if (error != std::errc() || !std::isfinite(value))
        return std::nullopt;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    return negative ? -value : value;
}

} // namespace

std::string FormatHostValue(float normalised, const HostValueScale& scale)
{
    // NaN and both infinities become 0, since clamping alone would let NaN through.
    const double v = std::isfinite(normalised) ? std::clamp(static_cast<double>(normalised), 0.0, 1.0) : 0.0;
    char buffer[64];
    if (scale.unit.empty()) {
        std::snprintf(buffer, sizeof buffer, "%.3f", v);
        return buffer;
    }
    // Rounded to the shown tenth first, so a value just below zero does not read "-0.0".
    const double shown = std::round((scale.min + v * (scale.max - scale.min)) * 10.0) / 10.0;
    std::snprintf(buffer, sizeof buffer, "%.1f %s", shown == 0.0 ? 0.0 : shown, scale.unit.c_str());
    return buffer;
}

std::optional<float> ParseHostValueText(std::string_view text, const HostValueScale& scale)
{
    const std::optional<double> number = ReadNumber(text);
    if (!number)
        return std::nullopt;
    const std::string_view rest = TrimSpaces(text);
    // With an empty unit no trailing text can match, so "0.5 dB" is refused there.
    if (!rest.empty() && !EqualsIgnoringCase(rest, scale.unit))
        return std::nullopt;
    const double span = scale.max - scale.min;
    // On a scale from -60 to 12, "-24" gives 36 / 72 = 0.5. A zero span would divide by zero, so
    // the number is then taken as already normalised.
    const double normalised = scale.unit.empty() || span == 0.0 ? *number : (*number - scale.min) / span;
    return static_cast<float>(std::clamp(normalised, 0.0, 1.0));
}

} // namespace tonewell
