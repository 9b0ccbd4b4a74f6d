/*
 * Turns WAV, AIFF and MP3 bytes into one vector of doubles per channel, within [-1, 1], then
 * changes the sample rate and prepares clips and waveform peaks from the result. DecodeAudioBytes
 * picks the reader by the leading bytes, and a reader answers a file it cannot take with an empty
 * optional. The WAV and AIFF readers check sizes against the buffer before they allocate, while
 * the MP3 reader collects blocks until the stream ends. Resampling yields floats, by straight
 * lines at quality 0 and through a table of windowed sinc rows otherwise. DecodeAndResampleClip
 * chains these steps: decode, length limit, resample, trim.
 */
#include "controller/services/AudioFile.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <numbers>

#include <immintrin.h>
#include <mpg123.h>

#include "engine/dsp/VectorSums.h"
#include "platform/CpuFeatures.h"

namespace tonewell {

namespace {

using Bytes = std::vector<std::uint8_t>;

// Clamping to [-1, 1] as this layer means it: above 1 is 1, at or above -1 stays, anything
// else (NaN included) is -1.
inline double ClampUnit(double v) noexcept {
    if (v > 1.0) return 1.0;
    if (v >= -1.0) return v;
    return -1.0;
}

inline float ClampUnitFloat(float v) noexcept {
    if (v > 1.0f) return 1.0f;
    if (v >= -1.0f) return v;
    return -1.0f;
}

// Accepts four-character literals only, the fifth element being the terminating zero. A tag that
// would run past the buffer compares as false.
inline bool Tag(const Bytes& b, std::size_t at, const char (&text)[5]) noexcept {
    return at + 4 <= b.size() && std::memcmp(b.data() + at, text, 4) == 0;
}

// Built from single bytes, so the result depends neither on the machine's byte order nor on the
// alignment of the pointer.
inline std::uint16_t Le16(const std::uint8_t* p) noexcept {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t Le32(const std::uint8_t* p) noexcept {
    // Each byte is widened to unsigned before its shift; a plain int would run into the sign bit
    // for a top byte of 0x80 or more.
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline std::uint64_t Le64(const std::uint8_t* p) noexcept {
    return static_cast<std::uint64_t>(Le32(p)) | (static_cast<std::uint64_t>(Le32(p + 4)) << 32);
}
inline std::uint16_t Be16(const std::uint8_t* p) noexcept {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
inline std::uint32_t Be32(const std::uint8_t* p) noexcept {
    return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
           (static_cast<std::uint32_t>(p[2]) << 8) | static_cast<std::uint32_t>(p[3]);
}
inline std::uint64_t Be64(const std::uint8_t* p) noexcept {
    return (static_cast<std::uint64_t>(Be32(p)) << 32) | static_cast<std::uint64_t>(Be32(p + 4));
}

// Applied to float samples before ClampUnit, so a NaN or an infinity becomes silence instead of a
// full-scale sample.
inline double FiniteOrZero(double v) noexcept { return std::isfinite(v) ? v : 0.0; }

// Big-endian 80-bit extended to double (the AIFF sample rate).
double ExtendedToDouble(const std::uint8_t* p) noexcept {
    const int exponent = ((p[0] & 0x7F) << 8) | p[1];
    const std::uint64_t mantissa = Be64(p + 2);
    if (exponent == 0 && mantissa == 0) return 0.0;
    // The exponent is biased by 16383 and the mantissa is a 64-bit integer whose top bit stands
    // for 1, hence 16383 + 63 = 16446. For 44100 Hz the exponent is 16398 and the mantissa 44100 *
    // 2^48; 16398 - 16446 = -48 brings it back to 44100.
    const double value = std::ldexp(static_cast<double>(mantissa), exponent - 16446);
    return (p[0] & 0x80) != 0 ? -value : value;
}

// The last 12 bytes of the standard base sub-format identifier of an extensible WAV.
constexpr std::uint8_t kBaseGuidTail[12] = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00,
                                            0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// Frames times channels of double samples, allocated once at their final size.
std::vector<std::vector<double>> MakeChannels(std::size_t channels, std::size_t frames) {
    return std::vector<std::vector<double>>(channels, std::vector<double>(frames));
}

// ---- MP3 through libmpg123 ---------------------------------------------------------------

// 30 minutes of 48 kHz stereo, counted in interleaved samples: the most a decode may produce.
constexpr std::size_t kMaxMp3Samples = std::size_t{30} * 60 * 48000 * 2;

bool InitMpg123() {
    static std::once_flag once;
    static bool ok = false;
    // The library is initialised once per process, also when several threads decode at the same
    // time. A failure is remembered, and every later MP3 is refused.
    std::call_once(once, [] { ok = mpg123_init() == MPG123_OK; });
    return ok;
}

// A read position over bytes owned by someone else. The position stays between 0 and size, which
// both callbacks below keep and rely on.
struct MemoryStream {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    std::size_t position = 0;
};

mpg123_ssize_t ReadMemory(void* handle, void* buffer, std::size_t count) {
    auto* s = static_cast<MemoryStream*>(handle);
    // The difference cannot wrap because the position never passes the size. At the end it is 0,
    // and a return of 0 tells mpg123 that the stream is over.
    const std::size_t n = std::min(count, s->size - s->position);
    if (n > 0) std::memcpy(buffer, s->data + s->position, n);
    s->position += n;
    return static_cast<mpg123_ssize_t>(n);
}

off_t SeekMemory(void* handle, off_t offset, int whence) {
    auto* s = static_cast<MemoryStream*>(handle);
    // Long double takes the signed offset and the unsigned sizes without overflow or wrap-around.
    long double base = 0;
    if (whence == SEEK_SET)
        base = 0;
    else if (whence == SEEK_CUR)
        base = static_cast<long double>(s->position);
    else if (whence == SEEK_END)
        base = static_cast<long double>(s->size);
    else
        return -1;
    const long double target = base + static_cast<long double>(offset);
    // A target outside the data is refused and the position stays where it was: 128 bytes before
    // the end of a 100-byte stream gives -28. A target exactly at the end is allowed.
    if (target < 0 || target > static_cast<long double>(s->size)) return -1;
    s->position = static_cast<std::size_t>(target);
    return static_cast<off_t>(s->position);
}

struct Mpg123Deleter {
    void operator()(mpg123_handle* h) const noexcept { mpg123_delete(h); } // closes the stream too
};
using Mpg123Handle = std::unique_ptr<mpg123_handle, Mpg123Deleter>;

// ---- Resampling --------------------------------------------------------------------------

constexpr int kPhases = 1024;
constexpr double kMaxSincLength = 2147483647.0; // 2^31 - 1

// Output length max(1, ceil(n * (t / s))); empty when the count is not representable.
std::optional<std::size_t> OutputLength(std::size_t n, double s, double t) {
    // Rounded up, so a started output frame counts: 3 frames at half the rate give 1.5, hence 2.
    const double product = std::ceil(static_cast<double>(n) * (t / s));
    // Written as a negated comparison because a NaN fails every comparison and would slip through
    // a plain "too large" test. The cast below would be undefined for such values.
    if (!(product < 18446744073709551616.0)) return std::nullopt; // NaN, infinite, past 2^64
    const auto m = static_cast<std::uint64_t>(std::max(0.0, product));
    return static_cast<std::size_t>(std::max<std::uint64_t>(1, m));
}

// One output sample of the sinc: a kernel row against the input. Several running sums, not
// one: a single sum waits on every add (129 in a row per sample), which made the converter
// take seconds for a song.
double KernelDotPortable(const double* row, const double* x, std::size_t n) noexcept {
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    std::size_t j = 0;
    for (; j + 4 <= n; j += 4) {
        s0 += row[j] * x[j];
        s1 += row[j + 1] * x[j + 1];
        s2 += row[j + 2] * x[j + 2];
        s3 += row[j + 3] * x[j + 3];
    }
    // Takes the samples left over from the groups of four: with 129 coefficients, 32 groups and
    // one single.
    for (; j < n; ++j) s0 += row[j] * x[j];
    return (s0 + s2) + (s1 + s3);
}

// The attribute lets the compiler use AVX2 and FMA in this function alone, whatever the rest of
// the program is built for. It must only be called on a processor that has both, which Process
// asks for first.
__attribute__((target("avx2,fma"))) double KernelDotAvx2(const double* row, const double* x, std::size_t n) noexcept {
    __m256d s0 = _mm256_setzero_pd(), s1 = _mm256_setzero_pd();
    std::size_t j = 0;
    // Two sums of four lanes each; 129 coefficients make 16 rounds and a tail of one. Sums are
    // grouped and rounded differently from the portable version, so the last bits of the two can
    // differ.
    for (; j + 8 <= n; j += 8) {
        s0 = _mm256_fmadd_pd(_mm256_loadu_pd(row + j), _mm256_loadu_pd(x + j), s0);
        s1 = _mm256_fmadd_pd(_mm256_loadu_pd(row + j + 4), _mm256_loadu_pd(x + j + 4), s1);
    }
    double tail = 0.0;
    for (; j < n; ++j) tail = std::fma(row[j], x[j], tail);
    return HorizontalSum(_mm256_add_pd(s0, s1)) + tail;
}

} // namespace

// ---- Format detection --------------------------------------------------------------------

std::optional<DecodedAudio> DecodeAudioBytes(const std::vector<std::uint8_t>& bytes) {
    if (bytes.size() < 4) return std::nullopt;
    if (Tag(bytes, 0, "RIFF")) return ReadWavBytes(bytes);
    if (Tag(bytes, 0, "FORM")) return ReadAiffBytes(bytes);
    // Either an ID3 tag in front or a bare MPEG frame, whose header opens with eleven set bits:
    // 0xFF and then a byte of at least 0xE0, as in FF FB.
    if ((bytes[0] == 'I' && bytes[1] == 'D' && bytes[2] == '3') || (bytes[0] == 0xFF && bytes[1] >= 0xE0))
        return ReadMp3Bytes(bytes);
    return std::nullopt;
}

// ---- WAV ---------------------------------------------------------------------------------

std::optional<DecodedAudio> ReadWavBytes(const std::vector<std::uint8_t>& bytes) {
    const std::size_t size = bytes.size();
    // 44 bytes are the 12-byte header, a format chunk of 8 + 16 bytes and the header of a data
    // chunk.
    if (size < 44 || !Tag(bytes, 0, "RIFF") || !Tag(bytes, 8, "WAVE")) return std::nullopt;
    const std::uint8_t* b = bytes.data();

    bool haveFormat = false, haveData = false;
    std::uint32_t format = 0, channels = 0, rate = 0, blockAlign = 0, bits = 0;
    std::size_t dataOffset = 0, dataSize = 0;

    std::size_t offset = 12;
    // The offset stays below the size, since the walk stops before an advance could reach it. The
    // subtraction therefore never wraps.
    while (size - offset >= 8) {
        const std::uint64_t chunkSize = Le32(b + offset + 4);
        // Chunk sizes are held in 64 bits, so adding 8 to a size near 2^32 does not wrap to a
        // small number and pass the test.
        if (8 + chunkSize > size - offset) return std::nullopt; // runs past the buffer
        const std::uint8_t* body = b + offset + 8;
        if (Tag(bytes, offset, "fmt ")) {
            if (chunkSize < 16) return std::nullopt;
            std::uint32_t code = Le16(body);
            if (code == 0xFFFE) {
                // 0xFFFE marks the extensible layout, which keeps the real format code in the
                // first two bytes of the identifier at byte 24. The end of that identifier must
                // match the standard base; otherwise the code would mean something else.
                if (chunkSize < 40 || std::memcmp(body + 28, kBaseGuidTail, sizeof kBaseGuidTail) != 0)
                    return std::nullopt;
                code = Le16(body + 24);
            }
            format = code;
            channels = Le16(body + 2);
            rate = Le32(body + 4);
            blockAlign = Le16(body + 12);
            bits = Le16(body + 14);
            if (format != 1 && format != 3) return std::nullopt;
            haveFormat = true;
        } else if (Tag(bytes, offset, "data")) {
            dataOffset = offset + 8;
            dataSize = static_cast<std::size_t>(chunkSize);
            haveData = true;
            // The walk ends at the first data chunk, so a format chunk has to come before it.
            break;
        }
        // Chunks are padded to an even length and the padding is not part of the stated size: a
        // chunk of 5 bytes takes 8 + 5 + 1 = 14.
        const std::uint64_t advance = 8 + chunkSize + (chunkSize & 1u);
        if (advance >= size - offset) break; // fewer than 8 bytes (or none) left
        offset += static_cast<std::size_t>(advance);
    }

    if (!haveFormat || !haveData || channels == 0 || rate == 0 || bits == 0 || blockAlign == 0) return std::nullopt;
    if (bits < 8) return std::nullopt;
    const std::uint32_t bytesPerSample = bits / 8;
    // A frame may be wider than its samples need, because reading steps by blockAlign. A narrower
    // one would make the channels overlap.
    if (blockAlign < channels * bytesPerSample) return std::nullopt;
    // Whole frames only; leftover bytes at the end of the data are dropped.
    const std::size_t frames = dataSize / blockAlign;
    if (frames == 0) return std::nullopt;

    const bool pcm = format == 1 && (bits == 8 || bits == 16 || bits == 24 || bits == 32);
    const bool flt = format == 3 && (bits == 32 || bits == 64);
    if (!pcm && !flt) return std::nullopt;
    // The last sample of the last frame must end inside the data chunk.
    if ((frames - 1) * blockAlign + std::size_t{channels} * bytesPerSample > dataSize) return std::nullopt;

    DecodedAudio out;
    out.sampleRate = static_cast<double>(rate);
    out.channelCount = channels;
    out.bitsPerSample = bits;
    out.channels = MakeChannels(channels, frames);
    const std::uint8_t* data = b + dataOffset;
    for (std::uint32_t c = 0; c < channels; ++c) {
        double* dst = out.channels[c].data();
        // Samples lie interleaved, so channel c begins c samples into the first frame and moves on
        // by a whole frame each time.
        const std::uint8_t* p = data + std::size_t{c} * bytesPerSample;
        for (std::size_t f = 0; f < frames; ++f, p += blockAlign) {
            double v = 0.0;
            if (format == 1) {
                switch (bits) {
                // 8-bit WAV samples are unsigned around 128: byte 0 gives -1.0, 128 gives 0.0 and
                // 255 gives 127/128.
                case 8: v = (static_cast<int>(p[0]) - 128) * (1.0 / 128.0); break;
                case 16: v = static_cast<std::int16_t>(Le16(p)) * (1.0 / 32768.0); break;
                case 24: {
                    std::int32_t s = static_cast<std::int32_t>(p[0] | (p[1] << 8) | (p[2] << 16));
                    // Extends the sign of a 24-bit value: bytes FF FF FF read as 16777215, and
                    // minus 16777216 that is -1.
                    if (s & 0x800000) s -= 0x1000000;
                    v = s * (1.0 / 8388608.0);
                    break;
                }
                default: v = static_cast<std::int32_t>(Le32(p)) * (1.0 / 2147483648.0); break;
                }
            } else if (bits == 32) {
                const std::uint32_t raw = Le32(p);
                float x;
                // Copies the bit pattern into a float; reading it through a converted pointer
                // would break the aliasing rules.
                std::memcpy(&x, &raw, sizeof x);
                v = FiniteOrZero(static_cast<double>(x));
            } else {
                const std::uint64_t raw = Le64(p);
                double x;
                std::memcpy(&x, &raw, sizeof x);
                v = FiniteOrZero(x);
            }
            // Integer samples are already in range; the clamp matters for float files, which may
            // hold values beyond full scale.
            dst[f] = ClampUnit(v);
        }
    }
    return out;
}

// ---- AIFF / AIFC -------------------------------------------------------------------------

std::optional<DecodedAudio> ReadAiffBytes(const std::vector<std::uint8_t>& bytes) {
    const std::size_t size = bytes.size();
    if (size < 12 || !Tag(bytes, 0, "FORM")) return std::nullopt;
    const bool aifc = Tag(bytes, 8, "AIFC");
    if (!aifc && !Tag(bytes, 8, "AIFF")) return std::nullopt;
    if (size < 20) return std::nullopt;
    const std::uint8_t* b = bytes.data();

    bool haveComm = false, haveSsnd = false;
    std::uint32_t channels = 0, frames = 0, bits = 0;
    double rate = 0.0;
    // Plain AIFF has no compression field and keeps this default, so it takes the same path as an
    // AIFC file marked NONE.
    char compression[4] = {'N', 'O', 'N', 'E'};
    std::uint64_t sampleStart = 0;

    std::size_t offset = 12;
    while (size - offset >= 8) {
        const std::uint64_t chunkSize = Be32(b + offset + 4);
        // Chunks found up to here stay in use. Whether they suffice is decided after the loop.
        if (8 + chunkSize > size - offset) break; // ends the walk, not an error by itself
        const std::uint8_t* body = b + offset + 8;
        if (Tag(bytes, offset, "COMM")) {
            // 18 bytes hold the channel count, the frame count, the sample size and the 10-byte
            // rate; AIFC needs 4 more for the compression code.
            if (chunkSize < 18) return std::nullopt;
            channels = Be16(body);
            frames = Be32(body + 2);
            bits = Be16(body + 6);
            rate = ExtendedToDouble(body + 8);
            if (aifc) {
                if (chunkSize < 22) return std::nullopt;
                std::memcpy(compression, body + 18, 4);
            }
            haveComm = true;
        } else if (Tag(bytes, offset, "SSND")) {
            if (chunkSize < 8) return std::nullopt;
            // Skips the 8-byte chunk header and the chunk's two 4-byte fields, then the offset
            // stored in the first of them. A chunk at 38 with offset 0 has its samples at 54. The
            // walk goes on afterwards, since the COMM chunk may come later.
            sampleStart = std::uint64_t{offset} + 16 + Be32(body);
            haveSsnd = true;
        }
        const std::uint64_t advance = 8 + chunkSize + (chunkSize & 1u);
        if (advance >= size - offset) break;
        offset += static_cast<std::size_t>(advance);
    }

    // The negated comparison refuses a NaN rate together with zero and negative ones.
    if (!haveComm || !haveSsnd || channels == 0 || frames == 0 || bits == 0 || !(rate > 0.0)) return std::nullopt;

    enum class Kind { BigInt, Sowt, Float32, Float64 } kind;
    const auto is = [&](const char (&code)[5]) { return std::memcmp(compression, code, 4) == 0; };
    if (is("NONE")) {
        if (bits != 8 && bits != 16 && bits != 24 && bits != 32) return std::nullopt;
        kind = Kind::BigInt;
    } else if (is("sowt")) {
        // The same 16-bit samples as plain AIFF, but with the low byte first.
        if (bits != 16) return std::nullopt;
        kind = Kind::Sowt;
    } else if (is("fl32") || is("FL32")) {
        if (bits != 32) return std::nullopt;
        kind = Kind::Float32;
    } else if (is("fl64") || is("FL64")) {
        if (bits != 64) return std::nullopt;
        kind = Kind::Float64;
    } else {
        return std::nullopt;
    }

    const std::size_t bytesPerSample = bits / 8;
    const std::uint64_t frameBytes = std::uint64_t{channels} * bytesPerSample;
    // The first test must come first, since it keeps the subtraction from wrapping. The product is
    // formed in 64 bits and compared before the allocation, so a frame count that the file cannot
    // back is refused before memory is taken for it.
    if (sampleStart > size || std::uint64_t{frames} * frameBytes > size - sampleStart) return std::nullopt;

    DecodedAudio out;
    out.sampleRate = rate;
    out.channelCount = channels;
    out.bitsPerSample = bits;
    out.channels = MakeChannels(channels, frames);
    const std::uint8_t* data = b + sampleStart;
    for (std::uint32_t c = 0; c < channels; ++c) {
        double* dst = out.channels[c].data();
        const std::uint8_t* p = data + std::size_t{c} * bytesPerSample;
        for (std::size_t f = 0; f < frames; ++f, p += frameBytes) {
            double v = 0.0;
            switch (kind) {
            case Kind::BigInt:
                switch (bits) {
                // Unlike in WAV, 8-bit samples are signed here, so byte 0 is silence.
                case 8: v = static_cast<std::int8_t>(p[0]) * (1.0 / 128.0); break;
                case 16: v = static_cast<std::int16_t>(Be16(p)) * (1.0 / 32768.0); break;
                case 24: {
                    std::int32_t s = static_cast<std::int32_t>((p[0] << 16) | (p[1] << 8) | p[2]);
                    if (s & 0x800000) s -= 0x1000000;
                    v = s * (1.0 / 8388608.0);
                    break;
                }
                default: v = static_cast<std::int32_t>(Be32(p)) * (1.0 / 2147483648.0); break;
                }
                break;
            case Kind::Sowt: v = static_cast<std::int16_t>(Le16(p)) * (1.0 / 32768.0); break;
            case Kind::Float32: {
                const std::uint32_t raw = Be32(p);
                float x;
                std::memcpy(&x, &raw, sizeof x);
                v = FiniteOrZero(static_cast<double>(x));
                break;
            }
            case Kind::Float64: {
                const std::uint64_t raw = Be64(p);
                double x;
                std::memcpy(&x, &raw, sizeof x);
                v = FiniteOrZero(x);
                break;
            }
            }
            dst[f] = ClampUnit(v);
        }
    }
    return out;
}

// ---- MP3 ---------------------------------------------------------------------------------

std::optional<DecodedAudio> ReadMp3Bytes(const std::vector<std::uint8_t>& bytes) {
    if (bytes.size() < 4) return std::nullopt;
    if (!InitMpg123()) return std::nullopt;

    // Declared before the handle, so it outlives it on every path.
    MemoryStream stream{bytes.data(), bytes.size(), 0};
    int error = MPG123_OK;
    // A null decoder name leaves the choice of the decoder to mpg123.
    Mpg123Handle handle(mpg123_new(nullptr, &error));
    if (!handle) return std::nullopt;
    mpg123_handle* mh = handle.get();
    // Quiet (no printouts on junk), float output, and a stream that changes its MPEG header
    // in earnest ends there rather than being glued on.
    if (mpg123_param(mh, MPG123_ADD_FLAGS, MPG123_QUIET | MPG123_FORCE_FLOAT | MPG123_NO_FRANKENSTEIN, 0.0) !=
        MPG123_OK)
        return std::nullopt;
    // Clears the accepted output formats; the loop below then allows 32-bit float alone, in mono
    // or stereo, at each rate the library lists. This is why the samples can be read straight into
    // floats.
    if (mpg123_format_none(mh) != MPG123_OK) return std::nullopt;
    const long* rates = nullptr;
    std::size_t rateCount = 0;
    mpg123_rates(&rates, &rateCount);
    bool anyFormat = false;
    for (std::size_t i = 0; i < rateCount; ++i)
        anyFormat |= mpg123_format(mh, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_FLOAT_32) == MPG123_OK;
    if (!anyFormat) return std::nullopt;

    if (mpg123_replace_reader_handle(mh, &ReadMemory, &SeekMemory, nullptr) != MPG123_OK) return std::nullopt;
    if (mpg123_open_handle(mh, &stream) != MPG123_OK) return std::nullopt;

    long rate = 0;
    int channels = 0;
    // The interleaved floats, in blocks of at most 64 MB: growing never copies more than
    // one block, and each block goes back to the system (blocks this large are mapped, not
    // taken from the heap) once it has been split into the channels.
    constexpr std::size_t kBlockSamples = std::size_t{1} << 24;
    std::vector<std::vector<float>> blocks;
    std::size_t total = 0;
    std::vector<float> chunk(16384);
    int idleReads = 0; // reads that neither produced samples nor ended the stream
    for (;;) {
        std::size_t done = 0;
        // The size passed in and the count passed back are bytes, not samples.
        const int result = mpg123_read(mh, chunk.data(), chunk.size() * sizeof(float), &done);
        // Guards against a stream that keeps reporting success without output. The counter is not
        // reset by a good read, so the 65th idle read ends the decode, and what came before it is
        // kept.
        if (result == MPG123_OK && done == 0 && ++idleReads > 64) break;
        if (result == MPG123_NEW_FORMAT) {
            long newRate = 0;
            int newChannels = 0, encoding = 0;
            // mpg123 announces the format before the samples that use it. The first announcement
            // fixes rate and channel count, and later ones are compared with it.
            if (mpg123_getformat(mh, &newRate, &newChannels, &encoding) != MPG123_OK) return std::nullopt;
            if (encoding != MPG123_ENC_FLOAT_32 || newChannels < 1 || newRate < 1) return std::nullopt;
            if (channels == 0) {
                rate = newRate;
                channels = newChannels;
            } else if (newChannels != channels) {
                return std::nullopt; // a mono/stereo switch inside the stream
            } else if (newRate != rate) {
                break; // another stream glued on: the first one ends here
            }
        } else if (result != MPG123_OK && result != MPG123_DONE) {
            // Damage after decoded audio ends the stream; damage before any is a refusal.
            if (total == 0) return std::nullopt;
            break;
        }
        const std::size_t samples = done / sizeof(float);
        if (samples > 0) {
            if (channels == 0) return std::nullopt; // samples without a format
            // Compared by subtraction, which cannot wrap because total never exceeds the limit of
            // 172800000. A longer stream is refused as a whole, not cut.
            if (samples > kMaxMp3Samples - total) return std::nullopt; // too long to hold
            for (std::size_t taken = 0; taken < samples;) {
                if (blocks.empty() || blocks.back().size() == kBlockSamples) {
                    blocks.emplace_back();
                    // The first block grows with the stream (short files stay small), later
                    // ones are taken whole.
                    blocks.back().reserve(blocks.size() == 1 ? std::size_t{1} << 16 : kBlockSamples);
                }
                std::vector<float>& block = blocks.back();
                // A chunk that does not fit into the current block is split, and the loop puts the
                // rest into the next one.
                const std::size_t n = std::min(samples - taken, kBlockSamples - block.size());
                block.insert(block.end(), chunk.begin() + static_cast<std::ptrdiff_t>(taken),
                             chunk.begin() + static_cast<std::ptrdiff_t>(taken + n));
                taken += n;
            }
            total += samples;
        }
        // Tested after the samples are stored, because the read that reports the end may also
        // deliver the last of them.
        if (result == MPG123_DONE) break;
    }
    // The decoder is closed as soon as it is no longer needed, before the channels are allocated.
    handle.reset();

    if (channels < 1 || total == 0) return std::nullopt;
    const auto count = static_cast<std::size_t>(channels);
    const std::size_t frames = total / count;
    if (frames == 0) return std::nullopt;

    DecodedAudio out;
    out.sampleRate = static_cast<double>(rate);
    out.channelCount = static_cast<std::uint32_t>(channels);
    out.bitsPerSample = 32;
    // Each channel is reserved at its final size and filled as the blocks are let go, so the
    // floats and the doubles are not both held in full.
    out.channels.resize(count);
    for (std::vector<double>& c : out.channels) c.reserve(frames);
    const std::size_t used = frames * count; // a trailing partial frame is dropped
    std::size_t index = 0;
    for (std::vector<float>& block : blocks) {
        // The index runs on across blocks, so a block border does not disturb the channel order.
        // In stereo, sample 5 goes to channel 1 as its frame 2.
        for (std::size_t i = 0; i < block.size() && index < used; ++i, ++index)
            out.channels[index % count].push_back(static_cast<double>(ClampUnitFloat(block[i])));
        // Swapping with an empty vector gives the memory back at once; clear would keep the
        // capacity.
        std::vector<float>().swap(block);
    }
    return out;
}

// ---- Resampling --------------------------------------------------------------------------

std::vector<std::vector<float>> ResampleAudio(const DecodedAudio& audio, double targetRate) {
    // Quality 0 is the straight-line path below, which builds no kernel.
    return ResampleDecodedAudio(audio, targetRate, 0);
}

std::vector<std::vector<float>> ResampleDecodedAudio(const DecodedAudio& audio, double targetRate, int quality) {
    if (audio.channels.empty() || audio.channels.front().empty()) return {};
    double s = audio.sampleRate;
    const double t = targetRate;
    if (!(s > 0.0)) {
        if (!(t > 0.0)) return {};
        // Without a usable source rate the audio counts as already being at the target rate, so it
        // is copied as it is. With neither rate usable the result is empty.
        s = t;
    }
    const std::size_t n = audio.channels.front().size();

    // Every channel is read with the first one's length; a caller-made channel of another
    // length is read as if cut or padded with zeros to it.
    std::vector<double> padded;
    // May return the shared buffer above, so the result is valid only until the next call. The
    // loops below finish one channel before they ask for the next.
    const auto input = [&](std::size_t c) -> const std::vector<double>& {
        const std::vector<double>& x = audio.channels[c];
        if (x.size() == n) return x;
        padded.assign(n, 0.0);
        std::copy_n(x.begin(), std::min(n, x.size()), padded.begin());
        return padded;
    };

    std::vector<std::vector<float>> out(audio.channels.size());
    // An invalid target rate also lands here: the audio comes back at its own rate, converted to
    // floats and clamped.
    if (!(t > 0.0) || std::abs(s - t) < 1e-6) {
        for (std::size_t c = 0; c < out.size(); ++c) {
            const std::vector<double>& x = input(c);
            out[c].resize(n);
            for (std::size_t i = 0; i < n; ++i) out[c][i] = static_cast<float>(ClampUnit(x[i]));
        }
        return out;
    }

    const std::optional<std::size_t> length = OutputLength(n, s, t);
    if (!length) return {};
    const std::size_t m = *length;

    if (quality == 0) {
        const double step = 1.0 / t;
        const std::size_t last = n - 1;
        for (std::size_t c = 0; c < out.size(); ++c) {
            const std::vector<double>& x = input(c);
            out[c].resize(m);
            float* dst = out[c].data();
            for (std::size_t i = 0; i < m; ++i) {
                // The place of output frame i in the input. From rate 1 to rate 2, frame 3 falls
                // at 1.5, so k is 1, phi is 0.5 and the value is the middle of x[1] and x[2].
                const double p = (static_cast<double>(i) * s) * step;
                // The default covers positions at or past the end, where the last sample is held.
                // A NaN or negative position goes to the first sample instead.
                std::size_t k = last;
                if (!(p >= 0.0)) k = 0;
                else if (p < static_cast<double>(last)) k = static_cast<std::size_t>(std::floor(p));
                const double phi = std::clamp(p - static_cast<double>(k), 0.0, 1.0);
                const double a = x[k];
                // The neighbour index is held at the last frame, so it never reads past the
                // channel. std::clamp lets a NaN through, hence the extra test, which then gives
                // plain x[k].
                const double value = a + (x[std::min(k + 1, last)] - a) * (std::isnan(phi) ? 0.0 : phi);
                dst[i] = static_cast<float>(ClampUnit(value));
            }
        }
        return out;
    }

    // Lengths beyond the 32-bit signed range give an empty result.
    if (static_cast<double>(m) > kMaxSincLength || static_cast<double>(n) > kMaxSincLength) return {};
    // One resampler serves all channels: they share length and rates, so the kernel table fits
    // each of them.
    SincResampler resampler(s, t, quality);
    // The kernel for the rates' cutoff. When the process step's length-derived cutoff
    // differs it builds its own and this table would go unused, so it is only built when
    // it is the one the step keeps (the output is the same either way).
    const double rateCutoff = std::min(1.0, t / std::max(1e-12, s));
    // Differs from the rate cutoff when the output length was rounded up: 3 frames from rate 2 to
    // rate 1 give 2 frames, so 2/3 against 1/2. The tolerance below is the one Process uses to
    // decide whether to rebuild.
    const double lengthCutoff = std::min(1.0, static_cast<double>(m) / static_cast<double>(n));
    if (std::abs(lengthCutoff - rateCutoff) <= 2.220446049250313e-16) resampler.BuildKernel(resampler.Taps(), rateCutoff);
    for (std::size_t c = 0; c < out.size(); ++c) {
        const std::vector<double>& x = input(c);
        out[c].resize(m);
        resampler.Process(x.data(), n, out[c].data(), m);
        // The sinc can overshoot around steep edges, so even input within range needs a clamp
        // after it.
        for (float& v : out[c]) v = ClampUnitFloat(v);
    }
    return out;
}

SincResampler::SincResampler(double sourceRate, double targetRate, int quality)
    : sourceRate_(sourceRate), targetRate_(targetRate), quality_(quality) {}

// Fills a table of 1024 rows. Row k holds the 2 * taps + 1 weights for an output point that lies
// k/1024 of a frame after an input frame, so Process only looks up a row and multiplies.
void SincResampler::BuildKernel(int taps, double cutoff) {
    if (taps < 1) return;
    const int width = 2 * taps + 1;
    kernel_.assign(static_cast<std::size_t>(kPhases) * static_cast<std::size_t>(width), 0.0);
    const double pi = std::numbers::pi;
    for (int k = 0; k < kPhases; ++k) {
        double* row = kernel_.data() + static_cast<std::size_t>(k) * static_cast<std::size_t>(width);
        double sum = 0.0;
        for (int j = -taps; j <= taps; ++j) {
            // The distance from the output point to input frame j, in input frames.
            const double h = static_cast<double>(k) / kPhases - j;
            const double u = h * cutoff;
            // Close to zero the quotient would be 0/0, so its limit 1 is used.
            const double sinc = std::abs(u) >= 1e-8 ? std::sin(pi * u) / (pi * u) : 1.0;
            const double x = std::abs(h) / taps;
            // A Blackman window, which fades the weights to zero at a distance of taps frames, so
            // that cutting the endless sinc there does not leave a hard edge.
            const double window = x < 1.0 ? 0.42 + 0.5 * std::cos(pi * x) + 0.08 * std::cos(2.0 * pi * x) : 0.0;
            const double coefficient = sinc * cutoff * window;
            row[j + taps] = coefficient;
            sum += coefficient;
        }
        // Makes each row sum to 1, so a constant input keeps its level whichever row is used. A
        // sum near zero is left alone, as dividing by it would blow the weights up.
        if (std::abs(sum) > 1e-12)
            for (int j = 0; j < width; ++j) row[j] /= sum;
    }
    // Records what the table was built for. Process compares against these two and rebuilds on a
    // difference.
    cachedTaps_ = taps;
    cachedCutoff_ = cutoff;
}

std::size_t SincResampler::Process(const double* input, std::size_t n, float* output, std::size_t m) {
    if (input == nullptr || output == nullptr || n < 1 || m < 1) return 0;
    // Equal lengths or equal rates mean a plain copy. When the output is longer than the input,
    // the last sample is repeated to fill it.
    if (n == m || std::abs(sourceRate_ - targetRate_) < 1e-9) {
        const std::size_t copied = std::min(n, m);
        for (std::size_t i = 0; i < copied; ++i) output[i] = static_cast<float>(input[i]);
        std::fill(output + copied, output + m, static_cast<float>(input[n - 1]));
        return m;
    }

    const int taps = Taps();
    // Taken from the lengths, not the rates, so the output spans the input exactly even after its
    // length was rounded. Below 1 the cutoff removes what the lower rate could not carry and would
    // fold back.
    const double ratio = static_cast<double>(n) / static_cast<double>(m);
    const double cutoff = std::min(1.0, static_cast<double>(m) / static_cast<double>(n));
    if (taps != cachedTaps_ || std::abs(cutoff - cachedCutoff_) > 2.220446049250313e-16) BuildKernel(taps, cutoff);

    const std::size_t width = static_cast<std::size_t>(2 * taps + 1);
    const auto last = static_cast<std::int64_t>(n - 1);
    const auto dot = platform::UseAvx2Fma() ? KernelDotAvx2 : KernelDotPortable;
    for (std::size_t i = 0; i < m; ++i) {
        // Lines up the centres of the frames, not their starts: 4 frames to 2 read at 0.5 and 2.5.
        // When the rate goes up, the first point can lie before the input: 2 frames to 4 start at
        // -0.25.
        const double e = ratio * (static_cast<double>(i) + 0.5) - 0.5;
        const double floorE = std::floor(e);
        const auto f = static_cast<std::int64_t>(floorE);
        // The fraction picks the row: -0.25 has floor -1 and fraction 0.75, hence row 768. The
        // clamp keeps the index inside the table.
        const int phase = std::clamp(static_cast<int>((e - floorE) * kPhases), 0, kPhases - 1);
        const double* row = kernel_.data() + static_cast<std::size_t>(phase) * width;
        double acc = 0.0;
        const std::int64_t first = f - taps;
        // Only where every tap lies inside the input may the fast product run, since it does not
        // check its range.
        if (first >= 0 && f + taps <= last) {
            acc = dot(row, input + first, width);
        } else {
            for (std::int64_t j = -taps; j <= taps; ++j)
                acc += row[j + taps] * input[std::clamp<std::int64_t>(f + j, 0, last)];
        }
        output[i] = static_cast<float>(acc);
    }
    return m;
}

// ---- Clips -------------------------------------------------------------------------------

std::optional<ClipAudio> DecodeAndResampleClip(const std::vector<std::uint8_t>& bytes, double targetRate,
                                               const std::string& id, const std::string& title, std::string& error,
                                               double maxFrames, const char* tooLong) {
    // Leads from file bytes to a ready clip, with a message in error for each refusal. The checks
    // run from cheap to costly, and the clip is filled only once the audio is complete.
    const std::optional<DecodedAudio> decoded = DecodeAudioBytes(bytes);
    if (!decoded) {
        error = "Unsupported audio format (expected WAV, AIFF, or MP3)";
        return std::nullopt;
    }
    if (!(targetRate > 0.0)) {
        error = "Target sample rate is invalid";
        return std::nullopt;
    }
    if (!decoded->channels.empty() && decoded->sampleRate > 0.0) {
        const double frames = static_cast<double>(decoded->channels.front().size());
        // Estimates the output length as the resampler does, before any resampling, so an overlong
        // file costs no more than its decode. The negated form also refuses a NaN.
        if (!(std::ceil(frames * (targetRate / decoded->sampleRate)) <= maxFrames)) {
            error = tooLong;
            return std::nullopt;
        }
    }
    std::vector<std::vector<float>> channels = ResampleDecodedAudio(*decoded, targetRate, 2);
    if (channels.empty() ||
        std::any_of(channels.begin(), channels.end(), [](const std::vector<float>& c) { return c.empty(); })) {
        error = "Audio buffer is empty";
        return std::nullopt;
    }
    // Brings the channels to one common length, so they can be indexed together.
    std::size_t shortest = channels.front().size();
    for (const std::vector<float>& c : channels) shortest = std::min(shortest, c.size());
    for (std::vector<float>& c : channels) c.resize(shortest);

    ClipAudio clip;
    clip.id = id;
    clip.title = title;
    clip.sampleRate = targetRate;
    clip.channels = std::move(channels);

    // A twentieth of a second in frames: 2400 at 48000 Hz. Shorter quiet endings are not trimmed.
    const double run = std::round(targetRate * 0.05); // std::round: half away from zero
    // At least one frame, even for tiny rates, and the largest size for values whose cast would be
    // undefined.
    const std::size_t minimumRun =
        run >= 1.0 ? (run < 9.0e18 ? static_cast<std::size_t>(run) : std::numeric_limits<std::size_t>::max()) : 1;
    const std::vector<float>& a = clip.channels[0];
    // A mono clip is compared with itself. Of more than two channels, the first two decide for
    // all.
    const std::vector<float>& b = clip.channels.size() > 1 ? clip.channels[1] : clip.channels[0];
    const std::size_t kept = TrimTrailingSilence(a, b, 0.0003f, minimumRun);
    // Zero means that the whole clip is quiet. It then keeps its full length, so a clip never ends
    // up empty.
    if (kept != 0 && kept < shortest)
        for (std::vector<float>& c : clip.channels) c.resize(kept);
    return clip;
}

std::size_t TrimTrailingSilence(const std::vector<float>& a, const std::vector<float>& b, float threshold,
                                std::size_t minimumRun) {
    // Returns how many frames to keep, counted back from the end. The full length means that the
    // quiet ending was too short to cut, and 0 that no louder frame was found.
    const std::size_t length = std::min(a.size(), b.size());
    std::size_t run = 0;
    // Testing before the decrement visits the last frame down to frame 0 without letting the
    // unsigned index wrap below zero.
    for (std::size_t k = length; k-- > 0;) {
        // Both channels must be quiet. A NaN fails the comparison and so counts as sound.
        const bool quiet = std::abs(a[k]) <= threshold && std::abs(b[k]) <= threshold;
        if (quiet) {
            ++run;
            continue;
        }
        // With 10000 frames, the last loud one at 7000 and a minimum of 2400, the quiet run is
        // 2999 and 7001 frames are kept. A run of 100 would leave all 10000.
        return run < minimumRun ? length : k + 1;
    }
    return 0;
}

// ---- Waveform peaks ----------------------------------------------------------------------

nlohmann::json WaveformPeaksJson(const std::vector<float>& left, const std::vector<float>& right,
                                 std::size_t maximumPeaks) {
    nlohmann::json peaks = nlohmann::json::array();
    const std::size_t n = left.size();
    // Channels of different lengths give an empty array, like empty audio, so the loop below may
    // index both with the same i.
    if (n == 0 || right.size() != n || maximumPeaks == 0) return peaks;
    // Audio shorter than the wanted count gets one peak per frame.
    const std::size_t buckets = std::min(n, maximumPeaks);
    const auto edge = [&](std::size_t b) {
        // The product is formed in 128 bits, so it cannot overflow. Ten frames in 4 buckets give
        // the edges 0, 2, 5, 7 and 10: each bucket starts where the one before ends, and no frame
        // is left out.
        return static_cast<std::size_t>(static_cast<unsigned __int128>(n) * b / buckets);
    };
    for (std::size_t bucket = 0; bucket < buckets; ++bucket) {
        const std::size_t begin = edge(bucket);
        const std::size_t end = std::min(n, std::max(begin + 1, edge(bucket + 1)));
        float peak = 0.0f;
        for (std::size_t i = begin; i < end; ++i) {
            const float l = std::abs(left[i]);
            const float r = std::abs(right[i]);
            if (l > peak) peak = l; // NaN never compares above
            if (r > peak) peak = r;
        }
        // Float audio may go beyond full scale, so the peak is capped at 1 for drawing.
        peaks.push_back(static_cast<double>(std::min(peak, 1.0f)));
    }
    return peaks;
}

} // namespace tonewell
