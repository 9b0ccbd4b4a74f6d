#pragma once

// Checks that bytes about to be kept as a library file (sent by the page, downloaded, or
// pulled out of a zip) are plausibly what their resource type says, and not too large:
// a model is a JSON object, an impulse response a RIFF/WAVE, RF64 or AIFF/AIFF-C file, a
// module a WebAssembly binary. The parsers behind the engine still validate everything;
// this keeps junk and hostile sizes out of the library folder in the first place.
//
// Pure functions: any thread, no state.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "storage/FileUtilities.h"

namespace tonewell {

// Largest file the library keeps from bytes (the model loader reads at most 64 MiB).
inline constexpr std::uint64_t kMaxResourcePayloadBytes = 64ull << 20;
// Largest zip whose first model or impulse response a preview may take.
inline constexpr std::uint64_t kMaxResourceZipBytes = 128ull << 20;

// Nothing when the bytes may be kept as a resource of this type, else the reason (a
// sentence for the page). Types without a known header are only held to the size cap.
std::optional<std::string> CheckResourcePayload(std::string_view resourceType, ByteView bytes);

// Nothing when an impulse response's bytes hold sound the cabinet and the reverb can play
// (read by their own reader), else a sentence for the page saying why not. Reads every
// sample, so it runs where the library takes a file, not where a header check will do.
std::optional<std::string> CheckImpulseResponsePlays(const ByteBuffer& bytes);

bool LooksLikeZip(ByteView bytes);

} // namespace tonewell
