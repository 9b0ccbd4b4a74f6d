#pragma once

// Identifier pieces from user-visible names: lower-case ASCII letters and digits, runs of
// anything else folded to one hyphen, none at either end. Any thread; allocates.

#include <string>
#include <string_view>

namespace tonewell {

std::string Slugify(std::string_view text);
// "a.b" from two slugs; just the non-empty one when the other is empty.
std::string JoinSlugs(std::string_view first, std::string_view second);

} // namespace tonewell
