/*
 * Reduces an output to sampled values, segment levels and a whole-channel RMS, stores named sets
 * of these in a binary file, and measures how far a new output lies from them. Freeze computes the
 * numbers, WriteFrozenSet lays them out through Writer, and ReadFrozenSet takes them back through
 * Reader in the same field order. CompareToFrozen derives the same numbers from the new output and
 * keeps the largest difference. The file holds no sampled positions, so freezing and comparing
 * must both draw them from FrozenPositions. Mismatched shapes give infinity, while a damaged file
 * throws.
 */
#include "tests/support/FrozenOutput.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <stdexcept>

namespace tonewell::test {
namespace {

// Eight characters with no terminating zero, so this has to be compared with memcmp and not as a C
// string.
constexpr char kMagic[8] = {'Q', 'V', 'F', 'R', 'O', 'Z', 'E', 'N'};
// ReadFrozenSet accepts this version alone, so a change to the field order or to what a field
// holds needs a new number and newly written files.
constexpr std::uint32_t kVersion = 3;
// No case of ours comes near these; a file that claims more is damaged.
constexpr std::uint32_t kMostEntries = 100000;
constexpr std::uint32_t kMostChannels = 64;
// Also caps what Reader allocates from a count before it knows the data is there: 16777216 values
// of four bytes are 64 MiB.
constexpr std::uint32_t kMostValues = 1u << 24;

// Sums in double so that small squares are not lost against a large sum. An empty range gives 0,
// not the NaN of 0/0.
double Rms(const float* x, std::size_t n) {
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) sum += static_cast<double>(x[i]) * x[i];
    return n ? std::sqrt(sum / static_cast<double>(n)) : 0.0;
}

// A NaN sample never becomes the peak, since std::max keeps its first argument when the comparison
// is false. It shows in the RMS instead, which turns NaN.
double Peak(const float* x, std::size_t n) {
    double peak = 0.0;
    for (std::size_t i = 0; i < n; ++i) peak = std::max(peak, std::fabs(static_cast<double>(x[i])));
    return peak;
}

// Collects the file in memory, in the machine's own byte order and without padding. Each list goes
// out behind its count, from which Reader learns its length.
class Writer {
public:
    void U32(std::uint32_t v) { Raw(&v, sizeof v); }
    void F64(double v) { Raw(&v, sizeof v); }
    void Floats(const std::vector<float>& v) {
        U32(static_cast<std::uint32_t>(v.size()));
        Raw(v.data(), v.size() * sizeof(float));
    }
    void Positions(const std::vector<std::uint32_t>& v) {
        U32(static_cast<std::uint32_t>(v.size()));
        Raw(v.data(), v.size() * sizeof(std::uint32_t));
    }
    void Raw(const void* p, std::size_t n) {
        const auto* b = static_cast<const char*>(p);
        bytes.insert(bytes.end(), b, b + n);
    }
    std::vector<char> bytes;
};

// Walks the bytes once from front to back and throws at the first thing that does not fit. It
// holds only references, so the bytes and the path must outlive it.
class Reader {
public:
    Reader(const std::vector<char>& b, const std::string& path) : bytes_(b), path_(path) {}
    void Raw(void* p, std::size_t n) {
        // at_ never passes the size, so this subtraction cannot wrap, whereas at_ + n could for a
        // huge n.
        if (n > bytes_.size() - at_) Fail("ends early");
        // An empty list has no storage to copy into.
        if (n == 0) return;
        std::memcpy(p, bytes_.data() + at_, n);
        at_ += n;
    }
    std::uint32_t U32(std::uint32_t most) {
        std::uint32_t v = 0;
        Raw(&v, sizeof v);
        // The count is already consumed here, so a bad one at byte 16 is reported at byte 20.
        if (v > most) Fail("holds a count of " + std::to_string(v) + ", more than " + std::to_string(most));
        return v;
    }
    double F64() {
        double v = 0.0;
        Raw(&v, sizeof v);
        return v;
    }
    std::vector<float> Floats() {
        std::vector<float> v(U32(kMostValues));
        Raw(v.data(), v.size() * sizeof(float));
        return v;
    }
    std::vector<std::uint32_t> Positions() {
        std::vector<std::uint32_t> v(U32(kMostValues));
        Raw(v.data(), v.size() * sizeof(std::uint32_t));
        return v;
    }
    bool AtEnd() const { return at_ == bytes_.size(); }
    [[noreturn]] void Fail(const std::string& what) const {
        throw std::runtime_error("frozen outputs " + path_ + ": " + what + " (at byte " + std::to_string(at_) + ")");
    }

private:
    const std::vector<char>& bytes_;
    const std::string& path_;
    std::size_t at_ = 0;
};

} // namespace

std::vector<std::uint32_t> FrozenPositions(std::uint32_t length) {
    std::vector<std::uint32_t> at;
    if (length <= kFrozenPoints) {
        for (std::uint32_t i = 0; i < length; ++i) at.push_back(i);
        return at;
    }
    std::uint32_t draw = 12345u;
    for (std::uint32_t k = 0; k < kFrozenPoints; ++k) {
        // The product needs 64 bits: from 16777216 samples on, length * 256 no longer fits in 32.
        // Of 33600 samples, stretch 100 covers 13125 to 13255. Above kFrozenPoints samples each
        // stretch holds at least one, so the modulo below never divides by zero.
        const auto begin = static_cast<std::uint32_t>(static_cast<std::uint64_t>(length) * k / kFrozenPoints);
        const auto end = static_cast<std::uint32_t>(static_cast<std::uint64_t>(length) * (k + 1) / kFrozenPoints);
        // Unsigned arithmetic wraps at 2^32, so the sequence is the same everywhere; the shift
        // drops the low bits, which repeat soonest in such a generator. For 33600 samples the
        // first draw is 87628868, shifted 342300, and modulo 131 that gives position 128. Changing
        // the seed or these constants would make values in existing files stand for other samples.
        draw = draw * 1664525u + 1013904223u;
        at.push_back(begin + (draw >> 8) % (end - begin));
    }
    return at;
}

// Fills what follows from the samples alone; watchedAt, watched and stretches stay empty for the
// caller to add. A channel without samples gets no segments and an RMS of 0.
FrozenOutput Freeze(const Channels& channels) {
    FrozenOutput out;
    for (const std::vector<float>& x : channels) {
        FrozenChannel c;
        c.length = static_cast<std::uint32_t>(x.size());
        for (std::uint32_t i : FrozenPositions(c.length)) c.sampled.push_back(x[i]);
        for (std::size_t s = 0; s < x.size(); s += kFrozenSegment) {
            // 1000 samples give segments of 960 and 40, the second averaged over its own 40.
            const std::size_t n = std::min<std::size_t>(kFrozenSegment, x.size() - s);
            c.segmentRms.push_back(static_cast<float>(Rms(x.data() + s, n)));
            c.segmentPeak.push_back(static_cast<float>(Peak(x.data() + s, n)));
        }
        c.rms = Rms(x.data(), x.size());
        out.channels.push_back(std::move(c));
    }
    return out;
}

FrozenDifference CompareToFrozen(const FrozenOutput& frozen, const Channels& channels) {
    constexpr double kNone = std::numeric_limits<double>::infinity();
    if (frozen.channels.size() != channels.size())
        return {kNone, std::to_string(channels.size()) + " channels where " + std::to_string(frozen.channels.size()) + " were kept"};
    FrozenDifference d;
    // Written as a negation because a comparison with NaN is false, so `difference > d.largest`
    // would let one through. Equal differences keep the earlier place, and a perfect match leaves
    // `where` empty.
    const auto note = [&d](double difference, const std::string& where) {
        // A NaN counts as the largest difference there is.
        if (!(difference <= d.largest)) d = {std::isnan(difference) ? kNone : difference, where};
    };
    for (std::size_t ch = 0; ch < channels.size(); ++ch) {
        const FrozenChannel& f = frozen.channels[ch];
        const std::vector<float>& x = channels[ch];
        const std::string name = "channel " + std::to_string(ch);
        if (x.size() != f.length) return {kNone, name + " has " + std::to_string(x.size()) + " samples, " + std::to_string(f.length) + " kept"};
        const std::vector<std::uint32_t> at = FrozenPositions(f.length);
        if (at.size() != f.sampled.size()) return {kNone, name + ": the kept samples are not this build's positions"};
        for (std::size_t k = 0; k < at.size(); ++k)
            note(std::fabs(static_cast<double>(x[at[k]]) - f.sampled[k]), name + " sample " + std::to_string(at[k]));
        // The same code and the same rounding to float as for the kept numbers, so an identical
        // output differs by exactly 0.
        const FrozenOutput mine = Freeze({x});
        const FrozenChannel& m = mine.channels[0];
        if (m.segmentRms.size() != f.segmentRms.size() || m.segmentPeak.size() != f.segmentPeak.size())
            return {kNone, name + ": the kept segments are not this build's"};
        for (std::size_t s = 0; s < m.segmentRms.size(); ++s) {
            note(std::fabs(static_cast<double>(m.segmentRms[s]) - f.segmentRms[s]), name + " segment " + std::to_string(s) + " rms");
            note(std::fabs(static_cast<double>(m.segmentPeak[s]) - f.segmentPeak[s]), name + " segment " + std::to_string(s) + " peak");
        }
        note(std::fabs(m.rms - f.rms), name + " rms");
        if (f.watchedAt.size() != f.watched.size()) return {kNone, name + ": watched positions and values do not pair"};
        for (std::size_t k = 0; k < f.watchedAt.size(); ++k) {
            // ReadFrozenSet checks this as well, but a FrozenOutput changed in memory has not been
            // through it.
            if (f.watchedAt[k] >= x.size()) return {kNone, name + ": a watched sample lies past its end"};
            note(std::fabs(static_cast<double>(x[f.watchedAt[k]]) - f.watched[k]), name + " watched sample " + std::to_string(f.watchedAt[k]));
        }
        for (const FrozenStretch& s : f.stretches) {
            // The start is tested first so that the subtraction cannot wrap. 2000 values from
            // 31601 on are refused in a channel of 33600, where 1999 samples remain.
            if (s.start > x.size() || s.values.size() > x.size() - s.start) return {kNone, name + ": a kept stretch runs past its end"};
            for (std::size_t k = 0; k < s.values.size(); ++k)
                note(std::fabs(static_cast<double>(x[s.start + k]) - s.values[k]), name + " kept sample " + std::to_string(s.start + k));
        }
    }
    return d;
}

// Counts go in front of what they count, entries in the map's name order. The entry count lies at
// byte 12 and the first name's length at byte 16.
void WriteFrozenSet(const std::string& path, const FrozenSet& set) {
    Writer w;
    w.Raw(kMagic, sizeof kMagic);
    w.U32(kVersion);
    w.U32(static_cast<std::uint32_t>(set.size()));
    for (const auto& [name, output] : set) {
        w.U32(static_cast<std::uint32_t>(name.size()));
        w.Raw(name.data(), name.size());
        w.U32(static_cast<std::uint32_t>(output.channels.size()));
        for (const FrozenChannel& c : output.channels) {
            w.U32(c.length);
            w.Floats(c.sampled);
            w.Floats(c.segmentRms);
            w.Floats(c.segmentPeak);
            w.F64(c.rms);
            w.Positions(c.watchedAt);
            w.Floats(c.watched);
            w.U32(static_cast<std::uint32_t>(c.stretches.size()));
            for (const FrozenStretch& s : c.stretches) {
                w.U32(s.start);
                w.Floats(s.values);
            }
        }
    }
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(w.bytes.data(), static_cast<std::streamsize>(w.bytes.size()));
    // A failed open leaves the stream failed, and the flush brings out errors of buffered data, so
    // one test covers both.
    if (!file.flush()) throw std::runtime_error("frozen outputs " + path + ": cannot be written");
}

FrozenSet ReadFrozenSet(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw std::runtime_error("frozen outputs " + path + ": cannot be opened");
    const std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    Reader r(bytes, path);
    char magic[sizeof kMagic];
    r.Raw(magic, sizeof magic);
    if (std::memcmp(magic, kMagic, sizeof kMagic) != 0) r.Fail("is not a file of frozen outputs");
    // A version above kMostEntries is refused earlier, by U32 as a count.
    if (const std::uint32_t version = r.U32(kMostEntries); version != kVersion) r.Fail("has version " + std::to_string(version));
    FrozenSet set;
    for (std::uint32_t e = r.U32(kMostEntries); e > 0; --e) {
        std::string name(r.U32(4096), '\0');
        r.Raw(name.data(), name.size());
        FrozenOutput& output = set[name];
        for (std::uint32_t ch = r.U32(kMostChannels); ch > 0; --ch) {
            FrozenChannel c;
            c.length = r.U32(kMostValues);
            c.sampled = r.Floats();
            c.segmentRms = r.Floats();
            c.segmentPeak = r.Floats();
            c.rms = r.F64();
            c.watchedAt = r.Positions();
            c.watched = r.Floats();
            if (c.watched.size() != c.watchedAt.size()) r.Fail("keeps " + std::to_string(c.watched.size()) + " watched values at " + std::to_string(c.watchedAt.size()) + " positions");
            for (std::uint32_t at : c.watchedAt)
                if (at >= c.length) r.Fail("watches sample " + std::to_string(at) + " of " + std::to_string(c.length));
            std::uint32_t firstFree = 0; // the first sample no earlier stretch holds
            for (std::uint32_t s = r.U32(kMostValues); s > 0; --s) {
                FrozenStretch stretch;
                stretch.start = r.U32(kMostValues);
                stretch.values = r.Floats();
                // After 50 values from 100 firstFree is 150, so the next stretch may start at 150
                // but not at 149. An empty stretch at the channel's very end passes.
                if (stretch.start < firstFree || stretch.start > c.length || stretch.values.size() > c.length - stretch.start)
                    r.Fail("keeps samples " + std::to_string(stretch.start) + " to " + std::to_string(stretch.start + stretch.values.size()) +
                           " of " + std::to_string(c.length) + (stretch.start < firstFree ? " over an earlier stretch" : ""));
                // Cannot overflow, as the check above keeps the sum within c.length.
                firstFree = stretch.start + static_cast<std::uint32_t>(stretch.values.size());
                c.stretches.push_back(std::move(stretch));
            }
            output.channels.push_back(std::move(c));
        }
    }
    // Without this a valid set followed by stray bytes would read as whole.
    if (!r.AtEnd()) r.Fail("goes on past its last entry");
    return set;
}

// The result refers into the set, so with a temporary set it must be copied or used up within the
// same expression.
const FrozenOutput& FrozenFor(const FrozenSet& set, const std::string& name, bool avx2) {
    if (avx2)
        if (const auto it = set.find(name + "@avx2"); it != set.end()) return it->second;
    if (const auto it = set.find(name); it != set.end()) return it->second;
    throw std::out_of_range("no frozen output for case " + name);
}

} // namespace tonewell::test
