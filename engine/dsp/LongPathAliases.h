#pragma once

// Names other subsystems use for the long-path helpers; same behaviour.

#include "engine/dsp/LongPath.h"

namespace tonewell {
inline std::wstring ToLongPath(const std::wstring& path) { return ToExtendedLengthPath(path); }
inline std::wstring LongPathForm(const std::wstring& path) { return ToExtendedLengthPath(path); }
inline bool PathExists(const std::wstring& path) noexcept { return LongPathExists(path); }
} // namespace tonewell
