#pragma once

// Old embedded-browser profile folders only ever existed where the Windows browser runtime
// kept them in the temporary folder. This build has no such runtime, so there is nothing to
// sweep: the editor may call this once per construction and it does nothing.
//
// Any thread; never allocates.

namespace tonewell {

inline void startLegacyProfileSweepOnce() noexcept {}

} // namespace tonewell
