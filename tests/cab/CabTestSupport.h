/*
 * Assembles audio files in memory from the inside out: the Put helpers append numbers and tags,
 * body builders lay out formats and samples, Chunk adds a header, and RiffWave or FormFile wraps
 * the result. Sizes are taken from finished content, so a body has to be complete before it is
 * wrapped. ScratchFolder then puts the bytes on disk for code that reads files. The signal makers
 * draw from fixed seeds, so a test can rebuild the same input, and the references work in double
 * to keep their own rounding well below that of float results.
 */
#pragma once

// Fixtures of the impulse-response tests, all written by the tests themselves: byte
// builders for WAV and AIFF files, a temporary folder, block runners for stereo effects
// and independent references (direct convolution, a naive DFT).

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "engine/EffectProcessor.h"
#include "tests/support/AllocationGuard.h"
#include "tests/support/TempFolder.h"

namespace tonewell::test {

using Bytes = std::vector<std::uint8_t>;

// Keeps the low 16 bits of v, low byte first: 0x1234 becomes 34 12.
inline void PutLe16(Bytes& b, std::uint32_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void PutLe32(Bytes& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline void PutBe16(Bytes& b, std::uint32_t v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
}
inline void PutBe32(Bytes& b, std::uint32_t v) {
    for (int i = 3; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// Reads exactly four characters, so shorter names have to be padded with spaces, as in "fmt ".
inline void PutTag(Bytes& b, const char* tag) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(tag[i]));
}
// more must be a different object from b, because a vector cannot insert a range of its own
// elements.
inline void Append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }

// A chunk: id, declared size (the body's length unless given) and body; a pad byte
// follows an odd body when pad is set.
inline Bytes Chunk(const char* id, const Bytes& body, bool pad = true, std::int64_t declaredSize = -1, bool bigEndian = false) {
    Bytes b;
    PutTag(b, id);
    // A declared size of 0 or more replaces the real length, so a test can write a header that
    // disagrees with its body.
    const auto size = static_cast<std::uint32_t>(declaredSize >= 0 ? declaredSize : static_cast<std::int64_t>(body.size()));
    if (bigEndian) PutBe32(b, size);
    else PutLe32(b, size);
    Append(b, body);
    // The pad follows the real body length and is not counted in the size: a 3-byte body takes 8 +
    // 3 + 1 = 12 bytes and declares 3.
    if (pad && (body.size() & 1u)) b.push_back(0);
    return b;
}

// The outer size covers the "WAVE" tag and the chunks but not the first eight bytes, so it is the
// file length less 8. Without chunks it is 4 in a file of 12 bytes.
inline Bytes RiffWave(const std::vector<Bytes>& chunks) {
    Bytes inner;
    PutTag(inner, "WAVE");
    for (const Bytes& c : chunks) Append(inner, c);
    Bytes file;
    PutTag(file, "RIFF");
    PutLe32(file, static_cast<std::uint32_t>(inner.size()));
    Append(file, inner);
    return file;
}

// A plain 16-byte "fmt " body.
inline Bytes FmtBody(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits) {
    Bytes b;
    PutLe16(b, tag);
    PutLe16(b, channels);
    PutLe32(b, rate);
    // Bytes per second, then bytes per frame: 48000 Hz, two channels and 16 bits give 192000 and
    // 4.
    PutLe32(b, rate * channels * (bits / 8u));
    PutLe16(b, static_cast<std::uint16_t>(channels * (bits / 8u)));
    PutLe16(b, bits);
    return b;
}

// A 40-byte WAVE_FORMAT_EXTENSIBLE body whose sub-format starts with subTag.
inline Bytes ExtensibleFmtBody(std::uint16_t channels, std::uint32_t rate, std::uint16_t bits, std::uint16_t subTag) {
    // 0xFFFE announces the extensible layout; the actual sample format is in subTag.
    Bytes b = FmtBody(0xFFFE, channels, rate, bits);
    // The 22 bytes are 2 for the valid bits, 4 for the speaker mask and 16 for the sub-format.
    // With the 16-byte base and this 2-byte field they make 40.
    PutLe16(b, 22);   // extension size
    PutLe16(b, bits); // valid bits
    // Front centre for mono; front left and right for any other channel count.
    PutLe32(b, channels == 1 ? 0x4u : 0x3u);
    PutLe16(b, subTag);
    const std::uint8_t guidTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    b.insert(b.end(), guidTail, guidTail + 14);
    return b;
}

// Going through int16_t gives two's complement, so -1 becomes FF FF. Values outside the 16-bit
// range wrap around instead of being clamped.
inline Bytes Pcm16Le(const std::vector<int>& values) {
    Bytes b;
    for (int v : values) PutLe16(b, static_cast<std::uint16_t>(static_cast<std::int16_t>(v)));
    return b;
}
// Writes the low three bytes of each value, so -2 becomes FE FF FF. The cast to unsigned comes
// before the shift to move plain bits without sign extension.
inline Bytes Pcm24Le(const std::vector<std::int32_t>& values) {
    Bytes b;
    for (std::int32_t v : values)
        for (int i = 0; i < 3; ++i) b.push_back(static_cast<std::uint8_t>(static_cast<std::uint32_t>(v) >> (8 * i)));
    return b;
}
inline Bytes Pcm32Le(const std::vector<std::int64_t>& values) {
    Bytes b;
    for (std::int64_t v : values) PutLe32(b, static_cast<std::uint32_t>(v));
    return b;
}
inline Bytes Float32Le(const std::vector<float>& values) {
    Bytes b;
    for (float v : values) {
        std::uint32_t u = 0;
        // Copies the bit pattern, which keeps NaN and infinity intact. The bytes are then taken by
        // shifting, so the file does not depend on the byte order of the machine.
        std::memcpy(&u, &v, 4);
        PutLe32(b, u);
    }
    return b;
}
inline Bytes Float64Le(const std::vector<double>& values) {
    Bytes b;
    for (double v : values) {
        std::uint64_t u = 0;
        std::memcpy(&u, &v, 8);
        for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(u >> (8 * i)));
    }
    return b;
}

// A mono or multi-channel 16-bit WAV of float samples in [-1, 1].
inline Bytes Wav16(const std::vector<float>& interleaved, std::uint16_t channels, std::uint32_t rate) {
    std::vector<int> values;
    // Scaling by 32767 makes the range symmetric: -1 becomes -32767, and -32768 is not produced.
    // Louder samples are clamped before rounding so they cannot wrap.
    for (float v : interleaved) values.push_back(static_cast<int>(std::lround(std::clamp(v, -1.0f, 1.0f) * 32767.0f)));
    return RiffWave({Chunk("fmt ", FmtBody(1, channels, rate, 16)), Chunk("data", Pcm16Le(values))});
}

// A 32-bit float WAV (exact samples).
inline Bytes WavFloat(const std::vector<float>& interleaved, std::uint16_t channels, std::uint32_t rate) {
    // Format tag 3 stands for IEEE float, where Wav16 uses 1 for integer PCM.
    return RiffWave({Chunk("fmt ", FmtBody(3, channels, rate, 32)), Chunk("data", Float32Le(interleaved))});
}

// Ten bytes of the 80-bit extended number for a positive whole rate (0 gives zeros).
inline Bytes Extended80(double rate) {
    Bytes b(10, 0);
    // Zero needs its own exit: the formula below would give it a nonzero exponent.
    if (rate == 0.0) return b;
    int exponent = 0;
    const double fraction = std::frexp(rate, &exponent); // rate = fraction · 2^exponent, fraction in [0.5, 1)
    // One less than the frexp exponent, because this format counts from a mantissa in [1, 2). For
    // 48000, frexp gives 0.732421875 · 2^16, so the biased exponent is 16383 + 15 = 0x400E.
    const int biased = 16383 + exponent - 1;
    // The 80-bit format stores its leading 1, and a fraction of at least 0.5 sets bit 63. For
    // 48000 the mantissa starts BB 80, and the ten bytes are 40 0E BB 80 followed by zeros.
    const auto mantissa = static_cast<std::uint64_t>(std::ldexp(fraction, 64));
    b[0] = static_cast<std::uint8_t>((biased >> 8) & 0x7F);
    b[1] = static_cast<std::uint8_t>(biased);
    for (int i = 0; i < 8; ++i) b[2 + i] = static_cast<std::uint8_t>(mantissa >> (56 - 8 * i));
    return b;
}

// Gives the 18-byte AIFF body, or 24 bytes with a compression type as AIFF-C needs. rate80 is
// expected to hold the ten bytes of Extended80.
inline Bytes CommBody(std::uint16_t channels, std::uint32_t frames, std::uint16_t bits, const Bytes& rate80,
                      const char* compression = nullptr) {
    Bytes b;
    PutBe16(b, channels);
    PutBe32(b, frames);
    PutBe16(b, bits);
    Append(b, rate80);
    if (compression != nullptr) {
        PutTag(b, compression);
        b.push_back(0); // empty Pascal name, padded to even
        b.push_back(0);
    }
    return b;
}

inline Bytes SsndBody(const Bytes& samples, std::uint32_t offset = 0) {
    Bytes b;
    PutBe32(b, offset);
    PutBe32(b, 0);
    // Fills the offset with a nonzero byte, so a reader that ignores the offset would return
    // audible filler instead of the samples.
    b.insert(b.end(), offset, 0xEE);
    Append(b, samples);
    return b;
}

// The big-endian counterpart of RiffWave; form is the type tag that follows the size, such as
// "AIFF" or "AIFC".
inline Bytes FormFile(const char* form, const std::vector<Bytes>& chunks) {
    Bytes inner;
    PutTag(inner, form);
    for (const Bytes& c : chunks) Append(inner, c);
    Bytes file;
    PutTag(file, "FORM");
    PutBe32(file, static_cast<std::uint32_t>(inner.size()));
    Append(file, inner);
    return file;
}

inline Bytes AiffChunk(const char* id, const Bytes& body) { return Chunk(id, body, true, -1, true); }

inline Bytes Pcm16Be(const std::vector<int>& values) {
    Bytes b;
    for (int v : values) PutBe16(b, static_cast<std::uint16_t>(static_cast<std::int16_t>(v)));
    return b;
}
// The same low three bytes as in Pcm24Le, high byte first: -2 becomes FF FF FE.
inline Bytes Pcm24Be(const std::vector<std::int32_t>& values) {
    Bytes b;
    for (std::int32_t v : values)
        for (int i = 2; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(static_cast<std::uint32_t>(v) >> (8 * i)));
    return b;
}
inline Bytes Float32Be(const std::vector<float>& values) {
    Bytes b;
    for (float v : values) {
        std::uint32_t u = 0;
        std::memcpy(&u, &v, 4);
        PutBe32(b, u);
    }
    return b;
}
inline Bytes Float64Be(const std::vector<double>& values) {
    Bytes b;
    for (double v : values) {
        std::uint64_t u = 0;
        std::memcpy(&u, &v, 8);
        for (int i = 7; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(u >> (8 * i)));
    }
    return b;
}

// A folder removed with everything in it when the object goes.
class ScratchFolder : public TempFolder {
public:
    ScratchFolder() : TempFolder("quillvane-ir") {}

    std::filesystem::path Write(const std::string& name, const Bytes& bytes) const {
        const std::filesystem::path file = path() / name;
        // Binary mode keeps bytes that look like line ends unchanged. The stream closes when the
        // function returns, so the data is written out before the caller opens the path.
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return file;
    }
};

// ---- signals and references -----------------------------------------------------------

inline std::vector<float> Noise(std::size_t n, std::uint32_t seed, float amplitude = 0.5f) {
    // The same seed repeats the same samples within one build. The standard leaves the
    // distribution's algorithm open, so tests should compare against regenerated noise, not stored
    // numbers.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-amplitude, amplitude);
    std::vector<float> x(n);
    for (float& v : x) v = dist(rng);
    return x;
}

// A decaying noise impulse of n taps with a clear onset at `onset`.
inline std::vector<float> DecayingImpulse(std::size_t n, std::uint32_t seed, std::size_t onset = 0, double decayPerTap = 0.01) {
    std::vector<float> h = Noise(n, seed, 1.0f);
    for (std::size_t i = 0; i < n; ++i) h[i] = i < onset ? 0.0f : static_cast<float>(h[i] * std::exp(-decayPerTap * static_cast<double>(i - onset)));
    // No noise sample exceeds 1 in magnitude, so this fixes the peak at the onset and lets an
    // onset search land exactly there. With onset at n or later the whole impulse stays silent.
    if (onset < n) h[onset] = 1.0f;
    return h;
}

// y[n] = Σ h[k]·x[n−k] for the first x.size() outputs, in double.
inline std::vector<double> Convolve(const std::vector<float>& x, const std::vector<float>& h) {
    std::vector<double> y(x.size(), 0.0);
    for (std::size_t m = 0; m < x.size(); ++m) {
        if (x[m] == 0.0f) continue;
        // Cuts the tail that would run past the last output, keeping m + k inside y.
        const std::size_t end = std::min(h.size(), x.size() - m);
        for (std::size_t k = 0; k < end; ++k) y[m + k] += static_cast<double>(x[m]) * h[k];
    }
    return y;
}

// H(f) = Σ h[n]·e^(−j2πfn/rate), evaluated directly.
inline std::complex<double> NaiveDft(const std::vector<float>& h, double frequency, double rate) {
    std::complex<double> sum = 0.0;
    // The angle is computed afresh from n for each tap, so no phase error builds up over long
    // impulses.
    for (std::size_t n = 0; n < h.size(); ++n)
        sum += static_cast<double>(h[n]) * std::polar(1.0, -2.0 * std::numbers::pi * frequency * static_cast<double>(n) / rate);
    return sum;
}

inline double Energy(const std::vector<float>& x) {
    double e = 0.0;
    for (float v : x) e += static_cast<double>(v) * v;
    return e;
}

struct StereoOut {
    std::vector<float> left, right;
};

// Runs both channels through fx in blocks of `block`, every block under the allocation
// guard (by default on all threads, so the worker pool's share counts too).
inline StereoOut RunBlocks(EffectProcessor& fx, const std::vector<float>& left, const std::vector<float>& right, int block,
                           AllocationGuard::Scope scope = AllocationGuard::Scope::AllThreads) {
    // The length comes from left, so right must be at least as long. block must be positive, or
    // the loop would not advance.
    StereoOut out{std::vector<float>(left.size()), std::vector<float>(left.size())};
    for (std::size_t k = 0; k < left.size(); k += static_cast<std::size_t>(block)) {
        // The last block may be shorter: 1000 samples in blocks of 256 run as 256, 256, 256 and
        // 232.
        const int n = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(block), left.size() - k));
        const float* ins[2] = {left.data() + k, right.data() + k};
        float* outs[2] = {out.left.data() + k, out.right.data() + k};
        // Created after the buffers and pointer arrays, so the guard covers the effect's own work
        // and not this helper's allocations.
        AllocationGuard guard(scope);
        fx.Process(ins, outs, n);
    }
    return out;
}

// A position at or beyond n gives plain silence.
inline std::vector<float> UnitImpulse(std::size_t n, std::size_t at = 0) {
    std::vector<float> x(n, 0.0f);
    if (at < n) x[at] = 1.0f;
    return x;
}

// Frame-by-frame samples of the channels; a shorter channel is padded with silence.
inline std::vector<float> Interleave(const std::vector<std::vector<float>>& channels) {
    // The longest channel sets the frame count: {1, 2} and {3} become 1, 3, 2, 0.
    std::vector<float> out;
    std::size_t frames = 0;
    for (const auto& c : channels) frames = std::max(frames, c.size());
    for (std::size_t f = 0; f < frames; ++f)
        for (const auto& c : channels) out.push_back(f < c.size() ? c[f] : 0.0f);
    return out;
}

} // namespace tonewell::test
