#pragma once

// The last stage of the compressors and the limiter: samples up to a knee pass
// unchanged, louder ones bend along a tanh towards full scale and never pass it.
// Pure function; any thread, no allocation.

namespace tonewell {

// amount in [0, 1] (clamped) moves the knee from 0.995 down to 0.92. |result| <= 1 for
// every finite y; a non-finite y gives 0.
float OutputSoftClip(float y, float amount) noexcept;

} // namespace tonewell
