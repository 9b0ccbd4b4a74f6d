#pragma once

// Upper bounds on model-file dimensions. Files come from users; every size read from
// one is checked against these before anything is allocated from it.

#include <cstdint>
#include <string>

namespace nam {

inline constexpr int kMaxChannels = 4096;      // channels, bottleneck, hidden size, head sizes
inline constexpr int kMaxIoChannels = 64;       // model input/output channels
inline constexpr int kMaxKernelSize = 1024;
inline constexpr int kMaxDilation = 1 << 16;
inline constexpr int kMaxLayers = 4096;         // layers of one array, blocks, LSTM layers
inline constexpr int kMaxReceptiveField = 1 << 20;
inline constexpr int kMaxGroups = 4096;
inline constexpr int kMaxNestingDepth = 8;      // models nested inside model files
inline constexpr int kMaxBufferFrames = 1 << 16; // largest block a model prepares for

// Buffers one prepared model may hold. Dilated histories grow with the oversampling
// factor, per-block buffers with the block it brings. The standard WaveNet at 32x needs
// about 12 MiB on the fused road; on the general road its per-block buffers for the
// longest block (65536 frames) take about 460 MiB.
inline constexpr std::int64_t kMaxModelResetBytes = std::int64_t{1} << 30;

// Rates a model file may claim to be trained at (Hz). Outside them a file is refused:
// nothing records at such rates, and the resampler and prewarm scale with the claim.
inline constexpr double kMinModelSampleRate = 8000.0;
inline constexpr double kMaxModelSampleRate = 384000.0;
// Model files are read whole; real ones are well under a few MiB.
inline constexpr std::int64_t kMaxModelFileBytes = std::int64_t{64} << 20;
// JSON values (numbers, strings, arrays, objects...) one model file may hold; the
// largest real models have a few hundred thousand weights.
inline constexpr std::int64_t kMaxModelJsonValues = std::int64_t{1} << 22;
// Multiply-adds the loader's prewarm may cost: prewarm frames times weights, summed over
// the models of one file. A few seconds of CPU at most; real WaveNets need well under 1e8.
inline constexpr std::int64_t kMaxPrewarmWork = 2'000'000'000;

// Throws std::runtime_error "Model dimension out of range: <name> = <value>" unless
// lo <= value <= hi.
void check_dimension(const char* name, long long value, long long lo, long long hi);

// Saturating helpers for weight counts (never overflow; saturate at INT64_MAX).
std::int64_t sat_mul(std::int64_t a, std::int64_t b);
std::int64_t sat_add(std::int64_t a, std::int64_t b);

} // namespace nam
