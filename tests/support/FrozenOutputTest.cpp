/*
 * Holds the frozen output code to its promises on a synthetic stereo signal and on small hand-made
 * sets. The tests freeze Tone, pass the result through a file where the format matters, then
 * compare it with the same signal or with one changed in a known way. Several change a single
 * sample that FrozenPositions does not pick, so that just one kind of kept number can notice it.
 * Others write damaged files and expect an exception that names the path. Tests that write use
 * their own file names in one shared folder and remove the file at the end.
 */
#include "tests/support/FrozenOutput.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

// A decaying two-partial tone on the left, a chirp on the right: 0.7 s at 48 kHz.
Channels Tone() {
    // 33600 samples are 35 whole segments of 960 and far more than the 256 sampled positions, so
    // most samples are seen only through their segment. The left channel stays below 0.65 and the
    // right within 0.3, which the click and nudge tests build on.
    Channels c(2, std::vector<float>(33600));
    for (std::size_t i = 0; i < c[0].size(); ++i) {
        const double t = static_cast<double>(i) / 48000.0;
        c[0][i] = static_cast<float>(0.5 * std::exp(-3.0 * t) * (std::sin(2 * M_PI * 220 * t) + 0.3 * std::sin(2 * M_PI * 1870 * t)));
        c[1][i] = static_cast<float>(0.3 * std::sin(2 * M_PI * (100 + 2000 * t) * t));
    }
    return c;
}

// The folder is static, so it is made at the first call and shared by the later ones; the file
// names have to differ between tests.
std::string TempPath(const char* name) {
    static const tonewell::test::TempFolder folder("frozen-output-test");
    return (folder / name).string();
}

// Expects exactly 0, not a small tolerance: floats and doubles are stored as their raw bytes, and
// the comparison repeats the arithmetic of the freezing.
TEST(FrozenOutput, SameOutputMatchesExactlyAfterAWriteAndARead) {
    const Channels tone = Tone();
    const std::string path = TempPath("frozen-output-test-roundtrip.frozen");
    WriteFrozenSet(path, {{"tone", Freeze(tone)}});
    const FrozenSet set = ReadFrozenSet(path);
    std::filesystem::remove(path);
    const FrozenDifference d = CompareToFrozen(FrozenFor(set, "tone", false), tone);
    EXPECT_EQ(d.largest, 0.0) << d.where;
}

// Every kept number is within the largest sample difference: an output held within a
// tolerance everywhere passes the frozen comparison at that tolerance.
TEST(FrozenOutput, NoKeptNumberMovesMoreThanTheLargestSampleDifference) {
    // The lower bound at the end matters as much as the upper one, since a comparison that always
    // answered 0 would pass the upper one alone.
    const Channels tone = Tone();
    const FrozenOutput frozen = Freeze(tone);
    for (const double bound : {1e-6, 1e-5, 1e-3}) {
        Channels nudged = tone;
        std::uint32_t draw = 7;
        double largest = 0.0;
        for (auto& ch : nudged)
            for (float& v : ch) {
                // The shifted draw lies in 0 to 16777215, so dividing by 8388608 and subtracting 1
                // gives a nudge from -bound up to just below +bound. The fixed start value makes
                // each run the same.
                draw = draw * 1664525u + 1013904223u;
                const float moved = v + static_cast<float>(bound * ((draw >> 8) / 8388608.0 - 1.0));
                // Measured after rounding to float, because the step really taken can differ
                // slightly from the one asked for.
                largest = std::max(largest, std::fabs(static_cast<double>(moved) - v));
                v = moved;
            }
        const FrozenDifference d = CompareToFrozen(frozen, nudged);
        EXPECT_LE(d.largest, largest) << bound << " at " << d.where;
        EXPECT_GT(d.largest, 0.5 * largest) << bound;
    }
}

TEST(FrozenOutput, AOneSampleShiftAndAClickAreSeen) {
    const Channels tone = Tone();
    const FrozenOutput frozen = Freeze(tone);
    Channels shifted = tone;
    for (auto& ch : shifted) {
        // Adding one sample in front and dropping the last keeps the length, so the difference
        // comes from the values and not from a length mismatch.
        ch.insert(ch.begin(), 0.0f);
        ch.pop_back();
    }
    EXPECT_GT(CompareToFrozen(frozen, shifted).largest, 1e-3);
    // A click above the signal where nothing is sampled: the segment's peak shows it.
    Channels clicked = tone;
    const std::vector<std::uint32_t> at = FrozenPositions(static_cast<std::uint32_t>(tone[1].size()));
    // Sampled position 100 lies in 13125 to 13255, and the loop steps on if its neighbour is
    // sampled too. The click therefore falls in segment 13, which spans 12480 to 13439.
    std::uint32_t where = at[100] + 1;
    while (std::find(at.begin(), at.end(), where) != at.end()) ++where;
    clicked[1][where] = 0.9f;
    const FrozenDifference d = CompareToFrozen(frozen, clicked);
    // The right channel never exceeds 0.3, so a click of 0.9 raises the segment's peak by at least
    // 0.6. Spread over 960 samples, it moves the RMS far less, which is why the peak is the one
    // named.
    EXPECT_GT(d.largest, 0.5);
    EXPECT_NE(d.where.find("peak"), std::string::npos) << d.where;
}

// Covers the cases where no finite number would be honest: a missing channel, a channel one sample
// short, and a NaN at a sampled position, which the comparison turns into infinity.
TEST(FrozenOutput, OtherChannelsOrLengthsNeverMatch) {
    const Channels tone = Tone();
    const FrozenOutput frozen = Freeze(tone);
    const FrozenDifference mono = CompareToFrozen(frozen, {tone[0]});
    EXPECT_EQ(mono.largest, std::numeric_limits<double>::infinity());
    EXPECT_NE(mono.where.find("1 channels where 2 were kept"), std::string::npos) << mono.where;
    Channels shorter = tone;
    shorter[1].pop_back();
    EXPECT_EQ(CompareToFrozen(frozen, shorter).largest, std::numeric_limits<double>::infinity());
    Channels broken = tone;
    broken[0][FrozenPositions(static_cast<std::uint32_t>(tone[0].size()))[3]] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(CompareToFrozen(frozen, broken).largest, std::numeric_limits<double>::infinity());
}

// A sample the freezing tool chose to watch is compared for itself, survives the file, and
// must lie inside the output.
TEST(FrozenOutput, WatchedSamplesAreComparedAndKeptInTheFile) {
    const Channels tone = Tone();
    FrozenOutput frozen = Freeze(tone);
    const std::vector<std::uint32_t> at = FrozenPositions(static_cast<std::uint32_t>(tone[0].size()));
    // Starts beside sampled position 200 and steps on until no sampled value covers the sample.
    std::uint32_t watched = at[200] + 1;
    while (std::find(at.begin(), at.end(), watched) != at.end()) ++watched;
    frozen.channels[0].watchedAt = {watched};
    frozen.channels[0].watched = {tone[0][watched]};
    const std::string path = TempPath("frozen-output-test-watched.frozen");
    WriteFrozenSet(path, {{"tone", frozen}});
    // Copied, not bound to a reference: the set read here is a temporary and is gone after this
    // statement.
    const FrozenOutput read = FrozenFor(ReadFrozenSet(path), "tone", false);
    std::filesystem::remove(path);
    EXPECT_EQ(CompareToFrozen(read, tone).largest, 0.0);
    Channels nudged = tone;
    nudged[0][watched] += 1e-4f;
    const FrozenDifference d = CompareToFrozen(read, nudged);
    // The margin allows for float rounding when 1e-4 is added to the sample.
    EXPECT_NEAR(d.largest, 1e-4, 1e-6);
    EXPECT_NE(d.where.find("watched sample " + std::to_string(watched)), std::string::npos) << d.where;
    // The counter-check: without the watched entry the same nudge stays below 1e-5, so the result
    // above can come from nothing else.
    EXPECT_LT(CompareToFrozen(Freeze(tone), nudged).largest, 1e-5) << "only the watched sample sees it";
    // One past the last index. There is still one position for one value, so the pairing check
    // passes and the range check has to catch it.
    frozen.channels[0].watchedAt = {static_cast<std::uint32_t>(tone[0].size())};
    EXPECT_EQ(CompareToFrozen(frozen, tone).largest, std::numeric_limits<double>::infinity());
}

// A kept stretch is compared sample for sample: a difference on one sample of it that no
// sampled value, segment or watched sample would show is seen, and named.
TEST(FrozenOutput, KeptStretchesAreComparedSampleForSampleAndKeptInTheFile) {
    const Channels tone = Tone();
    FrozenOutput frozen = Freeze(tone);
    const std::uint32_t start = 20000, length = 2000;
    // Samples 20000 to 21999 of the right channel, copied straight from the signal, so an
    // unchanged output must still differ by 0.
    frozen.channels[1].stretches = {{start, std::vector<float>(tone[1].begin() + start, tone[1].begin() + start + length)}};
    const std::string path = TempPath("frozen-output-test-stretch.frozen");
    WriteFrozenSet(path, {{"tone", frozen}});
    const FrozenOutput read = FrozenFor(ReadFrozenSet(path), "tone", false);
    std::filesystem::remove(path);
    ASSERT_EQ(read.channels[1].stretches.size(), 1u);
    EXPECT_EQ(CompareToFrozen(read, tone).largest, 0.0);
    // A sample no sampled position holds, small enough that its segment's peak and RMS
    // do not see the nudge.
    const std::vector<std::uint32_t> at = FrozenPositions(static_cast<std::uint32_t>(tone[1].size()));
    // Walks from a given sample to the nearest suitable one in the direction of the step. A step
    // of -1 works on the unsigned index because adding it wraps around to one less.
    const auto unseen = [&](std::uint32_t from, int step) {
        while (std::find(at.begin(), at.end(), from) != at.end() || std::fabs(tone[1][from]) > 0.1f) from += step;
        return from;
    };
    // The first, a middle and the last part of the stretch, so an off-by-one at either end would
    // show. The last search goes backwards because going forwards would leave the stretch.
    for (const std::uint32_t where : {unseen(start, 1), unseen(start + 777, 1), unseen(start + length - 1, -1)}) {
        ASSERT_GE(where, start);
        ASSERT_LT(where, start + length);
        Channels nudged = tone;
        nudged[1][where] += 2e-5f;
        const FrozenDifference d = CompareToFrozen(read, nudged);
        EXPECT_NEAR(d.largest, 2e-5, 1e-7) << where;
        EXPECT_NE(d.where.find("channel 1 kept sample " + std::to_string(where)), std::string::npos) << d.where;
        EXPECT_LT(CompareToFrozen(Freeze(tone), nudged).largest, 1e-5) << "only the stretch sees sample " << where;
    }
    // Just past the stretch it is not compared.
    Channels after = tone;
    after[1][unseen(start + length, 1)] += 2e-5f;
    EXPECT_LT(CompareToFrozen(read, after).largest, 1e-5);
    // One running past the output never matches.
    FrozenOutput longer = read;
    // The start becomes 31601, so 2000 values would need sample 33600, one past the last.
    longer.channels[1].stretches[0].start = static_cast<std::uint32_t>(tone[1].size()) - length + 1;
    EXPECT_EQ(CompareToFrozen(longer, tone).largest, std::numeric_limits<double>::infinity());
}

// A file whose stretches leave the channel or lie over one another is damaged.
TEST(FrozenOutput, StretchesOutsideTheChannelOrOverEachOtherAreRefused) {
    const Channels tone = Tone();
    const std::uint32_t n = static_cast<std::uint32_t>(tone[0].size());
    // A list of stretches to write and the name it is reported under. WriteFrozenSet does not
    // check stretches, so it can produce these files.
    struct Bad {
        const char* what;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> stretches; // start, length
    };
    // With n = 33600 the first case ends one sample too far. The second is empty and fails by its
    // start alone. In the third, 149 is still held by 100 to 149. The last two do not overlap but
    // are out of order.
    const Bad cases[] = {
        {"past the end", {{n - 10, 11}}},
        {"starting past the end", {{n + 1, 0}}},
        {"over the one before", {{100, 50}, {149, 10}}},
        {"before the one before", {{500, 10}, {100, 10}}},
    };
    const std::string path = TempPath("frozen-output-test-bad-stretch.frozen");
    for (const Bad& bad : cases) {
        FrozenOutput frozen = Freeze(tone);
        for (const auto& [start, length] : bad.stretches) frozen.channels[0].stretches.push_back({start, std::vector<float>(length, 0.1f)});
        WriteFrozenSet(path, {{"tone", frozen}});
        try {
            ReadFrozenSet(path);
            // Reached only when the read did not throw, which is the failure here.
            ADD_FAILURE() << bad.what << ": read";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << bad.what << ": " << e.what();
            // Ties the refusal to the stretch check; a file rejected for another reason would not
            // contain these words.
            EXPECT_NE(std::string(e.what()).find("keeps samples"), std::string::npos) << bad.what << ": " << e.what();
        }
    }
    // Side by side and up to the very end is fine.
    FrozenOutput frozen = Freeze(tone);
    // The second stretch starts at 150, right where the first ends, and the third ends on the last
    // sample, 33599. Both limits are inclusive and must not be refused.
    frozen.channels[0].stretches = {{100, std::vector<float>(tone[0].begin() + 100, tone[0].begin() + 150)},
                                    {150, std::vector<float>(tone[0].begin() + 150, tone[0].begin() + 160)},
                                    {n - 5, std::vector<float>(tone[0].end() - 5, tone[0].end())}};
    WriteFrozenSet(path, {{"tone", frozen}});
    EXPECT_EQ(CompareToFrozen(FrozenFor(ReadFrozenSet(path), "tone", false), tone).largest, 0.0);
    std::filesystem::remove(path);
}

// One-sample outputs with the values 0, 1 and 2 tell which entry was returned. "b" has no AVX2
// entry and falls back to its plain one, and "c" has neither, so the lookup throws.
TEST(FrozenOutput, TheAvx2EntryServesItsFormAndTheOtherServesBoth) {
    const FrozenSet set = {{"a", Freeze({{0.0f}})}, {"a@avx2", Freeze({{1.0f}})}, {"b", Freeze({{2.0f}})}};
    EXPECT_EQ(FrozenFor(set, "a", false).channels[0].sampled[0], 0.0f);
    EXPECT_EQ(FrozenFor(set, "a", true).channels[0].sampled[0], 1.0f);
    EXPECT_EQ(FrozenFor(set, "b", true).channels[0].sampled[0], 2.0f);
    EXPECT_THROW(FrozenFor(set, "c", false), std::out_of_range);
}

TEST(FrozenOutput, ADamagedFileIsRefusedByName) {
    const std::string path = TempPath("frozen-output-test-damaged.frozen");
    WriteFrozenSet(path, {{"tone", Freeze(Tone())}});
    std::string bytes;
    {
        // The inner block closes the file before the lambda below overwrites it.
        std::ifstream in(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Replaces the file with the given bytes and expects a read to throw with the path in its
    // message. The stream is a temporary, so it is closed and its data written before the read
    // begins.
    const auto refused = [&](const std::string& content, const char* what) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
        try {
            ReadFrozenSet(path);
            ADD_FAILURE() << what << ": read";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << what << ": " << e.what();
        }
    };
    refused(bytes.substr(0, bytes.size() / 2), "cut short");
    // Eight characters for eight, so the rest of the file stays in place and only the opening mark
    // is wrong.
    refused("QVFROZEX" + bytes.substr(8), "another file");
    refused(bytes + "x", "trailing bytes");
    std::string huge = bytes;
    // The mark, the version and the entry count take 16 bytes. The length of "tone" is stored as
    // 4, and setting its two low bytes makes it 65535, above the 4096 a name may have.
    huge[16] = '\xff'; // the first name's length
    huge[17] = '\xff';
    refused(huge, "a name longer than any");
    std::filesystem::remove(path);
    // With the file gone the open itself fails, which is reported with the same exception type as
    // damage.
    EXPECT_THROW(ReadFrozenSet(path), std::runtime_error);
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
