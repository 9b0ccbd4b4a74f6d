/*
 * Decodes WAV and AIFF/AIFF-C bytes into interleaved float samples with a channel count and a
 * sample rate. A path goes through ReadWith, which loads the file under a size bound and hands the
 * bytes to one of two parsers; the parsers can also be called directly on bytes in memory. Each
 * parser walks the chunks with a ByteCursor whose failure is sticky, so a run of field reads can
 * be checked once afterwards. The format chunk has to come before the sound chunk, and the sound
 * chunk ends the walk. Accept alone fills the result, so a refused parse leaves it empty.
 */
#include "effects/amp/cab/ImpulseResponseReader.h"

#include <cmath>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <utility>

#include "platform/BoundedFileRead.h"
#include "platform/Log.h"

namespace tonewell {
namespace {

// The whole file is read into memory first (it is bounded), so parsing works on a byte
// cursor that behaves like the buffered stream the formats were written against: a read
// past the end fails and stays failed; a skip past the end only fails the next read.
class ByteCursor {
public:
    // Keeps a reference, not a copy: the vector must outlive the cursor.
    explicit ByteCursor(const std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}

    bool Failed() const noexcept { return failed_; }
    std::uint64_t Position() const noexcept { return position_; }
    // A skip may leave the position beyond the end, where a bare subtraction would wrap to a huge
    // unsigned number, hence the comparison first.
    std::uint64_t BytesToEnd() const noexcept { return position_ < bytes_.size() ? bytes_.size() - position_ : 0; }

    // Takes all count bytes or none. A failure leaves out untouched and moves to the end, so
    // BytesToEnd gives 0 from then on.
    bool Read(void* out, std::size_t count) noexcept {
        if (failed_ || position_ > bytes_.size() || bytes_.size() - position_ < count) {
            failed_ = true;
            position_ = bytes_.size();
            return false;
        }
        std::memcpy(out, bytes_.data() + position_, count);
        position_ += count;
        return true;
    }
    void Skip(std::uint64_t count) noexcept {
        if (!failed_) position_ += count;
    }
    // Can move backwards as well as forwards. A failed cursor ignores it, so seeking cannot revive
    // a file that was cut short.
    void SeekTo(std::uint64_t position) noexcept {
        if (!failed_) position_ = position;
    }
    // The next byte without consuming it; -1 at the end (the cursor does not fail).
    int Peek() const noexcept { return !failed_ && position_ < bytes_.size() ? bytes_[position_] : -1; }

    bool ReadTag(char (&tag)[4]) noexcept { return Read(tag, 4); }
    // The buffer starts zeroed, so a failed read yields 0 here and in the other integer readers.
    // That 0 looks like a stored value until the caller asks Failed().
    std::uint16_t ReadLe16() noexcept {
        std::uint8_t b[2] = {};
        Read(b, 2);
        return static_cast<std::uint16_t>(b[0] | (b[1] << 8));
    }
    std::uint32_t ReadLe32() noexcept {
        std::uint8_t b[4] = {};
        Read(b, 4);
        // Bytes are widened to unsigned before shifting: a byte of 0x80 or more moved up 24 places
        // would otherwise reach the sign bit of an int.
        return static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
               (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
    }
    std::uint16_t ReadBe16() noexcept {
        std::uint8_t b[2] = {};
        Read(b, 2);
        return static_cast<std::uint16_t>((b[0] << 8) | b[1]);
    }
    std::uint32_t ReadBe32() noexcept {
        std::uint8_t b[4] = {};
        Read(b, 4);
        return (static_cast<std::uint32_t>(b[0]) << 24) | (static_cast<std::uint32_t>(b[1]) << 16) |
               (static_cast<std::uint32_t>(b[2]) << 8) | static_cast<std::uint32_t>(b[3]);
    }
    std::uint64_t ReadBe64() noexcept {
        const std::uint64_t high = ReadBe32();
        return (high << 32) | ReadBe32();
    }

private:
    const std::vector<std::uint8_t>& bytes_;
    std::uint64_t position_ = 0;
    bool failed_ = false;
};

// Tags are four raw bytes without a terminator, so they are compared by length. Case and trailing
// spaces count ("fmt " has one), and text must have at least four characters.
bool TagIs(const char (&tag)[4], const char* text) noexcept { return std::memcmp(tag, text, 4) == 0; }

std::string RateText(double rate) {
    if (std::isnan(rate)) return "not a number";
    if (std::isinf(rate)) return rate > 0 ? "infinite" : "-infinite";
    return std::to_string(rate) + " Hz";
}

// The checks every decoded file passes before it is handed out.
bool Accept(ImpulseResponseData& result, std::vector<float>&& samples, std::uint16_t channels, double rate,
            std::string& error) {
    // The finite test is needed on its own: a NaN compares false with both limits and would pass
    // the range check.
    if (!std::isfinite(rate) || rate < kMinImpulseSampleRate || rate > kMaxImpulseSampleRate) {
        error = "sample rate " + RateText(rate) + " is outside " + std::to_string(int(kMinImpulseSampleRate)) +
                " to " + std::to_string(int(kMaxImpulseSampleRate)) + " Hz";
        return false;
    }
    for (const float v : samples) {
        if (!std::isfinite(v)) {
            error = "the file holds a sample that is not a finite number";
            return false;
        }
    }
    // Nothing is written to result before this point, so both refusals above leave it as the
    // parser reset it.
    result.samples = std::move(samples);
    result.channels = channels;
    result.sampleRate = rate;
    return true;
}

// count samples of the data that follows, or false (error set) when they are too many.
bool CheckSampleCount(std::uint64_t count, std::string& error) {
    // Callers run this before allocating, so a count taken from the file cannot size an oversized
    // vector.
    if (count > kMaxImpulseSamples) {
        error = "the file holds " + std::to_string(count) + " samples, more than the " +
                std::to_string(kMaxImpulseSamples) + " an impulse response may have";
        return false;
    }
    return true;
}

// Scales by 2^23, which maps the range to -1 up to just below 1: 0x800000 gives -1, 0x7FFFFF gives
// 8388607/8388608.
float DecodeInt24(const std::uint8_t* b, bool bigEndian) noexcept {
    std::int32_t v = bigEndian ? (b[0] << 16) | (b[1] << 8) | b[2] : (b[2] << 16) | (b[1] << 8) | b[0];
    // Extends the sign from bit 23: 0xFFFFFF is 16777215, and taking off 16777216 leaves -1.
    if (v & 0x800000) v -= 0x1000000;
    return static_cast<float>(v) * (1.0f / 8388608.0f);
}

} // namespace

// The value is mantissa * 2^(exponent - 16446), where 16446 is the exponent bias 16383 plus the 63
// bits below the mantissa's explicit leading one. For 44100 the bytes are 40 0E AC 44 and six
// zeros: the exponent is 16398, the shift is -48, and the mantissa 0xAC44 * 2^48 comes back as
// 44100.
double DecodeExtended80(const std::uint8_t bytes[10]) noexcept {
    const bool negative = (bytes[0] & 0x80) != 0;
    const int exponent = ((bytes[0] & 0x7F) << 8) | bytes[1];
    std::uint64_t mantissa = 0;
    for (int i = 2; i < 10; ++i) mantissa = (mantissa << 8) | bytes[i];
    if (exponent == 0 && mantissa == 0) return 0.0;
    // The all-ones exponent is infinity or NaN in this format; ldexp gives infinity,
    // which the rate check then refuses.
    const double value = std::ldexp(static_cast<double>(mantissa), exponent - 16446);
    return negative ? -value : value;
}

// Looks at the name only and never opens the file. "Cab.AIFF" and "x.aif:stream" are true,
// "a.aiff.wav" is false because only the last dot counts, and a file named just ".aif" is true.
bool IsAiffPath(const std::filesystem::path& path) {
    std::string name = path.filename().string();
    // A colon ends the name (an alternate data stream on some file systems).
    if (const std::size_t colon = name.find(':'); colon != std::string::npos) name.resize(colon);
    if (name == "." || name == "..") return false;
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos) return false;
    std::string extension = name.substr(dot);
    // Lowers ASCII letters by hand, so the result does not depend on the locale.
    for (char& c : extension)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return extension == ".aif" || extension == ".aiff";
}

// Every refusal returns before Accept has stored anything, so the reset here is what leaves result
// empty on failure.
bool ParseWavBytes(const std::vector<std::uint8_t>& bytes, ImpulseResponseData& result, std::string& error) {
    result = ImpulseResponseData{};
    ByteCursor in(bytes);
    char tag[4] = {};
    if (!in.ReadTag(tag) || !TagIs(tag, "RIFF")) {
        error = "not a WAV file (no RIFF header)";
        return false;
    }
    // The RIFF size is read only to move past it; the chunk walk is bounded by the real number of
    // bytes.
    in.ReadLe32();
    if (!in.ReadTag(tag) || !TagIs(tag, "WAVE")) {
        error = "not a WAV file (no WAVE form)";
        return false;
    }
    std::uint16_t formatTag = 0, channels = 0, bits = 0;
    std::uint32_t rate = 0;
    bool haveFormat = false;
    while (!in.Failed()) {
        char id[4] = {};
        in.ReadTag(id);
        const std::uint32_t size = in.ReadLe32();
        // Reached at the normal end of a file without a data chunk, and also with fewer than eight
        // trailing bytes. Both lead to the message after the loop.
        if (in.Failed()) break;
        if (TagIs(id, "fmt ")) {
            // These 16 bytes are read whatever the chunk size says.
            std::uint16_t tagValue = in.ReadLe16();
            const std::uint16_t channelCount = in.ReadLe16();
            const std::uint32_t sampleRate = in.ReadLe32();
            in.ReadLe32(); // byte rate
            in.ReadLe16(); // block align
            const std::uint16_t bitsPerSample = in.ReadLe16();
            // In the extensible form the real format tag is the first two bytes of a 16-byte
            // identifier. The reads add up to the 40 bytes tested for: 16 + 2 + 2 + 4 + 2, then 14
            // skipped. An extensible tag in a shorter chunk stays 0xFFFE and is refused below.
            if (tagValue == 0xFFFE && size >= 40) {
                in.ReadLe16(); // extension size
                in.ReadLe16(); // valid bits
                in.ReadLe32(); // channel mask
                tagValue = in.ReadLe16();
                in.Skip(14);
                if (size > 40) in.Skip(size - 40);
            } else if (size > 16) {
                in.Skip(size - 16);
            }
            // Catches only the field reads. A skip that ran past the end shows up at the next
            // chunk header instead.
            if (in.Failed()) {
                error = "the format chunk is cut short";
                return false;
            }
            if (tagValue != 1 && tagValue != 3) {
                error = "WAV sample format " + std::to_string(tagValue) +
                        " is not supported (only integer PCM and 32-bit float)";
                return false;
            }
            // Stored only once the tag is accepted. A later format chunk ahead of the data
            // replaces these values.
            formatTag = tagValue;
            channels = channelCount;
            rate = sampleRate;
            bits = bitsPerSample;
            haveFormat = true;
        } else if (TagIs(id, "data")) {
            if (!haveFormat) {
                error = "the data chunk comes before the format chunk";
                return false;
            }
            if (channels < 1) {
                error = "the format chunk declares no channels";
                return false;
            }
            // Integer and float samples can both be 32 bits wide, so the width alone cannot choose
            // the decoder.
            const bool floatSamples = formatTag == 3 && bits == 32;
            if (bits != 16 && bits != 24 && bits != 32) {
                error = std::to_string(bits) + "-bit " + (formatTag == 3 ? "float" : "integer") +
                        " samples are not supported";
                return false;
            }
            const std::uint64_t bytesPerSample = bits / 8u;
            // A size field larger than the file (streaming writers put 0xFFFFFFFF) reads to the end.
            std::uint64_t count = std::min<std::uint64_t>(in.BytesToEnd(), size) / bytesPerSample;
            if (count < channels) {
                error = "the data chunk holds less than one frame";
                return false;
            }
            // Drops a trailing partial frame so that the interleaving holds. With 1003 bytes left
            // in 16-bit stereo, 501 samples fit and 500 are kept. The test above guarantees that
            // at least one frame remains.
            count -= count % channels;
            if (!CheckSampleCount(count, error)) return false;
            std::vector<float> samples(static_cast<std::size_t>(count), 0.0f);
            std::uint8_t b[4] = {};
            for (float& s : samples) {
                // The count was derived from the bytes that are really there, so this read has its
                // data; the break and the check after the loop guard that assumption.
                if (!in.Read(b, bytesPerSample)) break;
                if (bits == 16) {
                    // 16-bit samples are scaled by 32767, not 32768: 32767 comes out as about 1
                    // and -32768 slightly below -1. The cast to int16_t supplies the sign.
                    s = static_cast<float>(static_cast<std::int16_t>(b[0] | (b[1] << 8))) * (1.0f / 32767.0f);
                } else if (bits == 24) {
                    s = DecodeInt24(b, false);
                } else if (floatSamples) {
                    std::memcpy(&s, b, 4);
                } else {
                    const std::uint32_t u = static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
                                            (static_cast<std::uint32_t>(b[2]) << 16) |
                                            (static_cast<std::uint32_t>(b[3]) << 24);
                    // A float cannot hold every 32-bit integer, so the scaling is done in double
                    // and rounding happens once, in the final cast.
                    s = static_cast<float>(static_cast<double>(static_cast<std::int32_t>(u)) * (1.0 / 2147483648.0));
                }
            }
            if (in.Failed()) {
                error = "the sample data is cut short";
                return false;
            }
            // Chunks after the first data chunk are never read.
            return Accept(result, std::move(samples), channels, static_cast<double>(rate), error);
        } else {
            // A size beyond the end is not an error here; the next tag read fails and ends the
            // loop.
            in.Skip(size);
            // An odd chunk is followed by a zero pad byte; a writer that left it out is
            // tolerated (a non-zero byte starts the next chunk id).
            if ((size & 1u) != 0 && in.Peek() == 0) in.Skip(1);
        }
    }
    error = haveFormat ? "the file ends before its data chunk" : "the file has no format and data chunks";
    return false;
}

// Follows the same plan as ParseWavBytes, but with big-endian fields, and it moves on by seeking
// to each chunk's declared end instead of skipping what is left.
bool ParseAiffBytes(const std::vector<std::uint8_t>& bytes, ImpulseResponseData& result, std::string& error) {
    result = ImpulseResponseData{};
    ByteCursor in(bytes);
    char tag[4] = {};
    if (!in.ReadTag(tag) || !TagIs(tag, "FORM")) {
        error = "not an AIFF file (no FORM header)";
        return false;
    }
    in.ReadBe32();
    char form[4] = {};
    if (!in.ReadTag(form) || (!TagIs(form, "AIFC") && !TagIs(form, "AIFF"))) {
        error = "not an AIFF file (form is neither AIFF nor AIFC)";
        return false;
    }
    const bool aifc = TagIs(form, "AIFC");
    std::uint16_t channels = 0, bits = 0;
    std::uint32_t frames = 0;
    double rate = 0.0;
    // Plain AIFF has no compression field, so this default sends it down the big-endian integer
    // path.
    char compression[4] = {'N', 'O', 'N', 'E'};
    bool haveCommon = false;
    for (;;) {
        char id[4] = {};
        if (!in.ReadTag(id)) {
            error = haveCommon ? "the file ends before its sound data chunk" : "the file has no common chunk";
            return false;
        }
        const std::uint32_t size = in.ReadBe32();
        if (in.Failed()) {
            error = "a chunk header is cut short";
            return false;
        }
        // The anchor for finding the next chunk, whatever number of bytes is read from this one.
        // It lies past the eight header bytes, so a seek from it makes progress even when size is
        // 0 and the loop must end.
        const std::uint64_t headerEnd = in.Position();
        if (TagIs(id, "COMM")) {
            channels = in.ReadBe16();
            frames = in.ReadBe32();
            if (in.Failed()) frames = 0;
            bits = in.ReadBe16();
            std::uint8_t extended[10] = {};
            // The rate follows the channels, frames and bits fields directly, so the read order
            // matters.
            rate = in.Read(extended, 10) ? DecodeExtended80(extended) : 0.0;
            if (aifc) in.Read(compression, 4);
            // Jumps over whatever was not read, such as a compression name, plus the pad byte of
            // an odd chunk. With the header ending at 20 and a size of 23, the next chunk starts
            // at 20 + 23 + 1 = 44. After a short read the seek does nothing and the check at the
            // bottom of the loop refuses the file.
            in.SeekTo(headerEnd + size + (size & 1u));
            haveCommon = true;
        } else if (TagIs(id, "SSND")) {
            if (!haveCommon) {
                error = "the sound data chunk comes before the common chunk";
                return false;
            }
            if (channels < 1 || bits == 0) {
                error = "the common chunk declares no channels or no sample size";
                return false;
            }
            const bool none = TagIs(compression, "NONE");
            const bool sowt = TagIs(compression, "sowt");
            const bool fl32 = TagIs(compression, "fl32") || TagIs(compression, "FL32");
            const bool fl64 = TagIs(compression, "fl64") || TagIs(compression, "FL64");
            if (!(none || sowt || fl32 || fl64)) {
                error = "AIFF-C compression '" + std::string(compression, 4) + "' is not supported";
                return false;
            }
            // After this check bits is 16, 24, 32 or 64, so bytesPerSample is between 2 and 8 and
            // fits the buffer b.
            if ((sowt && bits != 16) || (fl32 && bits != 32) || (fl64 && bits != 64) ||
                (none && bits != 16 && bits != 24 && bits != 32)) {
                error = std::to_string(bits) + "-bit samples do not match compression '" +
                        std::string(compression, 4) + "'";
                return false;
            }
            const std::uint32_t offset = in.ReadBe32();
            in.ReadBe32(); // block size
            // The samples start offset bytes after these two fields. An offset past the end leaves
            // no bytes, which is reported as a file without samples.
            in.Skip(offset);
            const std::uint64_t bytesPerSample = bits / 8u;
            std::uint64_t count = in.BytesToEnd() / bytesPerSample;
            count -= count % channels;
            // The smaller of what the file holds and what the common chunk declares; the SSND size
            // takes no part. With 2 channels and 1000 frames, 3000 samples left give 2000, while
            // 500 left give 500. Both sides are multiples of channels, so the frames stay whole.
            // The cast keeps the product from wrapping at 32 bits.
            count = std::min<std::uint64_t>(count, static_cast<std::uint64_t>(channels) * frames);
            if (count == 0) {
                error = "the file holds no samples";
                return false;
            }
            if (!CheckSampleCount(count, error)) return false;
            std::vector<float> samples(static_cast<std::size_t>(count), 0.0f);
            std::uint8_t b[8] = {};
            for (float& s : samples) {
                if (!in.Read(b, bytesPerSample)) break;
                if (fl32) {
                    const std::uint32_t u = (static_cast<std::uint32_t>(b[0]) << 24) |
                                            (static_cast<std::uint32_t>(b[1]) << 16) |
                                            (static_cast<std::uint32_t>(b[2]) << 8) | b[3];
                    // The value is assembled from big-endian bytes first, then its bits are
                    // copied; memcpy does this without breaking the aliasing rules.
                    std::memcpy(&s, &u, 4);
                } else if (fl64) {
                    std::uint64_t u = 0;
                    for (int i = 0; i < 8; ++i) u = (u << 8) | b[i];
                    double d = 0.0;
                    std::memcpy(&d, &u, 8);
                    // NaN and infinity stay non-finite through this cast, so Accept still refuses
                    // them.
                    s = static_cast<float>(d);
                } else if (sowt) {
                    s = static_cast<float>(static_cast<std::int16_t>(b[0] | (b[1] << 8))) * (1.0f / 32767.0f);
                } else if (bits == 16) {
                    s = static_cast<float>(static_cast<std::int16_t>((b[0] << 8) | b[1])) * (1.0f / 32767.0f);
                } else if (bits == 24) {
                    s = DecodeInt24(b, true);
                } else {
                    const std::uint32_t u = (static_cast<std::uint32_t>(b[0]) << 24) |
                                            (static_cast<std::uint32_t>(b[1]) << 16) |
                                            (static_cast<std::uint32_t>(b[2]) << 8) | b[3];
                    s = static_cast<float>(static_cast<double>(static_cast<std::int32_t>(u)) * (1.0 / 2147483648.0));
                }
            }
            if (in.Failed()) {
                error = "the sample data is cut short";
                return false;
            }
            return Accept(result, std::move(samples), channels, rate, error);
        } else {
            // Unknown chunks are passed over unread. A seek beyond the end does not fail here; the
            // next tag read does, and its message depends on haveCommon.
            in.SeekTo(headerEnd + size + (size & 1u));
        }
        if (in.Failed()) {
            error = "a chunk is cut short";
            return false;
        }
    }
}

namespace {

// The whole file, or why not in the reader's words; an empty file is the parser's to refuse.
bool ReadFileBytes(const std::filesystem::path& path, std::vector<std::uint8_t>& bytes, std::string& error) {
    platform::BoundedFileRead read =
        platform::ReadBoundedFile(path, kMaxImpulseFileBytes, platform::EmptyFile::Accepted);
    switch (read.refusal) {
    case platform::FileReadRefusal::None:
    // An empty file counts as read; the parser then refuses it for its missing header, so the
    // reason names the expected format.
    case platform::FileReadRefusal::Empty:
        bytes = std::move(read.bytes);
        return true;
    case platform::FileReadRefusal::Missing: error = "the file does not exist"; break;
    case platform::FileReadRefusal::CannotOpen:
        error = std::string("the file cannot be opened: ") + std::strerror(read.errorNumber);
        break;
    case platform::FileReadRefusal::CannotRead:
        error = std::string("the file cannot be read: ") + std::strerror(read.errorNumber);
        break;
    case platform::FileReadRefusal::NotRegular: error = "not a regular file"; break;
    case platform::FileReadRefusal::TooLarge:
        // A shift by 20 turns bytes into MiB: 256 for the present limit.
        error = "the file is larger than " + std::to_string(kMaxImpulseFileBytes >> 20) + " MiB";
        break;
    }
    return false;
}

using Parser = bool (*)(const std::vector<std::uint8_t>&, ImpulseResponseData&, std::string&);

// The common path of the two file readers. It turns failures and standard exceptions into false,
// an empty result and one log line.
bool ReadWith(Parser parse, const std::filesystem::path& path, ImpulseResponseData& result, std::string* errorOut) {
    result = ImpulseResponseData{};
    std::string error;
    bool ok = false;
    try {
        std::vector<std::uint8_t> bytes;
        // The parser runs only after a complete read, and error then holds the reason of whichever
        // step refused.
        ok = ReadFileBytes(path, bytes, error) && parse(bytes, result, error);
    } catch (const std::bad_alloc&) {
        error = "not enough memory to read the file";
    } catch (const std::exception& e) {
        error = std::string("the file cannot be read: ") + e.what();
    }
    if (ok) return true;
    result = ImpulseResponseData{};
    try {
        // Building the text is inside the try as well, because the concatenation and path.string()
        // can throw, not just the log call.
        LogLine("[ImpulseResponseReader] ERROR: " + error + ": " + path.string());
    } catch (...) {
        // Logging must not turn a refusal into an exception.
    }
    // Reached only on refusal, so the caller's string keeps its old content on success.
    if (errorOut != nullptr) *errorOut = error;
    return false;
}

} // namespace

bool ReadWavFile(const std::filesystem::path& path, ImpulseResponseData& result, std::string* error) {
    return ReadWith(&ParseWavBytes, path, result, error);
}

bool ReadAiffFile(const std::filesystem::path& path, ImpulseResponseData& result, std::string* error) {
    return ReadWith(&ParseAiffBytes, path, result, error);
}

bool ReadImpulseResponseFile(const std::filesystem::path& path, ImpulseResponseData& result, std::string* error) {
    // The content is not probed: AIFF data in a file named .wav goes to the WAV parser and is
    // refused for its missing RIFF header.
    return IsAiffPath(path) ? ReadAiffFile(path, result, error) : ReadWavFile(path, result, error);
}

} // namespace tonewell
