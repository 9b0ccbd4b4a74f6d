#pragma once

// An effect's output kept as a few numbers per channel, so a suite can hold today's code to
// what older code played without keeping that code: the values at fixed sampled positions,
// the RMS and the peak of each 20 ms segment, the RMS of the whole channel, the values at
// positions the freezing tool chose to watch (where the old code was most sensitive to a
// rounding change, for one) and whole stretches it chose to keep sample for sample (where
// a rounding change grows largest, so that no single sample past a bound there goes
// unseen). Each of these moves by no more than the largest sample-by-sample difference
// between two outputs (the RMS values, kept as floats, give or take a float's rounding:
// below 1e-7 for a full scale signal), so an output within a tolerance of the old one
// everywhere is within it of every kept number too, and the comparison needs no wider
// tolerance than the full one had.
//
// A set of named outputs lives in one binary file (little-endian floats, x86-64). A case
// whose old output differed between the portable and the AVX2 kernels keeps the AVX2 one
// as a second entry, "<name>@avx2"; FrozenFor picks the form's entry. Test code; allocates.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tonewell::test {

using Channels = std::vector<std::vector<float>>;

inline constexpr std::uint32_t kFrozenPoints = 256;   // sampled values per channel
inline constexpr std::uint32_t kFrozenSegment = 960;  // samples per RMS and peak segment

// The output from `start` on, every sample.
struct FrozenStretch {
    std::uint32_t start = 0;
    std::vector<float> values;
};

struct FrozenChannel {
    std::uint32_t length = 0;
    std::vector<float> sampled;     // at FrozenPositions(length)
    std::vector<float> segmentRms;  // kFrozenSegment samples each, the last one what is left
    std::vector<float> segmentPeak; // largest magnitude of each segment
    double rms = 0.0;
    std::vector<std::uint32_t> watchedAt; // chosen when frozen, ascending; may be empty
    std::vector<float> watched;           // the output there
    std::vector<FrozenStretch> stretches; // chosen when frozen, in order, apart; may be empty
};

struct FrozenOutput {
    std::vector<FrozenChannel> channels;
};

using FrozenSet = std::map<std::string, FrozenOutput>;

// Where a channel of `length` samples is sampled: one position in each of kFrozenPoints
// equal stretches (all of them when it is shorter), drawn from a fixed sequence.
std::vector<std::uint32_t> FrozenPositions(std::uint32_t length);

FrozenOutput Freeze(const Channels& channels);

// The largest difference between the kept numbers and the same numbers of `channels`, and
// what it was ("channel 1 sample 4711", "channel 0 segment 12 rms"); infinity when the
// channels or their lengths do not match.
struct FrozenDifference {
    double largest = 0.0;
    std::string where;
};
FrozenDifference CompareToFrozen(const FrozenOutput& frozen, const Channels& channels);

// Throw std::runtime_error naming the file and what is wrong with it.
void WriteFrozenSet(const std::string& path, const FrozenSet& set);
FrozenSet ReadFrozenSet(const std::string& path);

// The entry for `name` in the kernel form asked for: "<name>@avx2" where the set has one,
// else "<name>". Throws std::out_of_range naming the case when neither is there.
const FrozenOutput& FrozenFor(const FrozenSet& set, const std::string& name, bool avx2);

} // namespace tonewell::test
