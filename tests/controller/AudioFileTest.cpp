// The audio-file layer: WAV, AIFF/AIFC and MP3 bytes become channels, channels change rate,
// clips lose their quiet tails, stereo buffers become WAV files and peak lists. Every file
// here is built byte by byte in the test.

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "controller/resources/WavEncoder.h"
#include "controller/services/AudioFile.h"
#include "storage/FileUtilities.h"
#include "tests/storage/StorageTestSupport.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

// ---- Byte builders -------------------------------------------------------------------------

void Text(Bytes& b, const char* text) {
    for (; *text != '\0'; ++text) b.push_back(static_cast<std::uint8_t>(*text));
}
void Le16(Bytes& b, std::uint32_t v) {
    b.push_back(static_cast<std::uint8_t>(v & 0xFF));
    b.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
}
void Le32(Bytes& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>((v >> (8 * i)) & 0xFF));
}
void Be16(Bytes& b, std::uint32_t v) {
    b.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
    b.push_back(static_cast<std::uint8_t>(v & 0xFF));
}
void Be32(Bytes& b, std::uint32_t v) {
    for (int i = 3; i >= 0; --i) b.push_back(static_cast<std::uint8_t>((v >> (8 * i)) & 0xFF));
}
void Append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }

std::uint32_t FloatBits(float f) {
    std::uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}
std::uint64_t DoubleBits(double d) {
    std::uint64_t u;
    std::memcpy(&u, &d, sizeof u);
    return u;
}

// A chunk: identifier, little-endian size, body, and a pad byte after an odd body.
Bytes WavChunk(const char* id, const Bytes& body, bool pad = true) {
    Bytes b;
    Text(b, id);
    Le32(b, static_cast<std::uint32_t>(body.size()));
    Append(b, body);
    if (pad && (body.size() & 1u) != 0) b.push_back(0);
    return b;
}

// The 16-byte body of a plain format chunk.
Bytes FmtBody(std::uint16_t format, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
              std::uint16_t blockAlign = 0) {
    if (blockAlign == 0) blockAlign = static_cast<std::uint16_t>(channels * (bits / 8));
    Bytes b;
    Le16(b, format), Le16(b, channels), Le32(b, rate), Le32(b, rate * blockAlign), Le16(b, blockAlign),
        Le16(b, bits);
    return b;
}

// The 40-byte body of an extensible format chunk with the given sub-format code.
Bytes ExtensibleFmtBody(std::uint16_t subFormat, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits) {
    Bytes b = FmtBody(0xFFFE, channels, rate, bits);
    Le16(b, 22);          // extension size
    Le16(b, bits);        // valid bits
    Le32(b, 3);           // channel mask
    Le16(b, subFormat);   // first two bytes of the sub-format identifier
    const std::uint8_t tail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    b.insert(b.end(), tail, tail + 14);
    return b;
}

// "RIFF", size, "WAVE" and the chunks as given.
Bytes Riff(const std::vector<Bytes>& chunks) {
    Bytes body;
    for (const Bytes& c : chunks) Append(body, c);
    Bytes b;
    Text(b, "RIFF");
    Le32(b, static_cast<std::uint32_t>(4 + body.size()));
    Text(b, "WAVE");
    Append(b, body);
    return b;
}

Bytes Wav(const Bytes& fmtBody, const Bytes& data) { return Riff({WavChunk("fmt ", fmtBody), WavChunk("data", data)}); }

// 16-bit PCM samples, little-endian, interleaved as given.
Bytes Pcm16(const std::vector<std::int16_t>& samples) {
    Bytes b;
    for (std::int16_t s : samples) Le16(b, static_cast<std::uint16_t>(s));
    return b;
}

constexpr std::array<std::uint8_t, 10> kRate44100 = {0x40, 0x0E, 0xAC, 0x44, 0, 0, 0, 0, 0, 0};
constexpr std::array<std::uint8_t, 10> kRate48000 = {0x40, 0x0E, 0xBB, 0x80, 0, 0, 0, 0, 0, 0};

// A FORM file of the given type with a COMM chunk (compression and an empty name for AIFC)
// and an SSND chunk holding `samples`.
Bytes Aiff(const char* type, std::uint16_t channels, std::uint32_t frames, std::uint16_t bits,
           const std::array<std::uint8_t, 10>& rate, const char* compression, const Bytes& samples) {
    const bool aifc = std::string(type) == "AIFC";
    Bytes comm;
    Be16(comm, channels), Be32(comm, frames), Be16(comm, bits);
    comm.insert(comm.end(), rate.begin(), rate.end());
    if (aifc) {
        Text(comm, compression);
        comm.push_back(0), comm.push_back(0); // empty name and its pad
    }
    Bytes chunks;
    Text(chunks, "COMM");
    Be32(chunks, static_cast<std::uint32_t>(comm.size()));
    Append(chunks, comm);
    Text(chunks, "SSND");
    Be32(chunks, static_cast<std::uint32_t>(8 + samples.size()));
    Be32(chunks, 0), Be32(chunks, 0);
    Append(chunks, samples);
    if ((samples.size() & 1u) != 0) chunks.push_back(0);
    Bytes b;
    Text(b, "FORM");
    Be32(b, static_cast<std::uint32_t>(4 + chunks.size()));
    Text(b, type);
    Append(b, chunks);
    return b;
}

// Silent MPEG-1 Layer III frames: 128 kbit/s at 48 kHz without padding are 384 bytes each; a
// zeroed side info (main data begins here, no Huffman bits) decodes to silence.
Bytes SilentMp3Frames(int frames, bool stereo) {
    Bytes b;
    for (int i = 0; i < frames; ++i) {
        const std::size_t start = b.size();
        b.push_back(0xFF), b.push_back(0xFB), b.push_back(0x94), b.push_back(stereo ? 0x00 : 0xC0);
        b.resize(start + 384, 0);
    }
    return b;
}

// An ID3v2.3 tag of `padding` zero bytes (the size in the tag's 7-bit digits).
Bytes Id3Tag(std::uint32_t padding) {
    Bytes b;
    Text(b, "ID3");
    b.push_back(3), b.push_back(0), b.push_back(0);
    for (int shift = 21; shift >= 0; shift -= 7) b.push_back(static_cast<std::uint8_t>((padding >> shift) & 0x7F));
    b.resize(b.size() + padding, 0);
    return b;
}

DecodedAudio Audio(double rate, std::vector<std::vector<double>> channels) {
    DecodedAudio a;
    a.sampleRate = rate;
    a.channelCount = static_cast<std::uint32_t>(channels.size());
    a.bitsPerSample = 32;
    a.channels = std::move(channels);
    return a;
}

// Stereo 16-bit WAV at 48 kHz: `loud` frames of 0.5 on both channels, then `quiet` frames
// of the given small value.
Bytes LoudThenQuiet(std::size_t loud, std::size_t quiet, std::int16_t quietValue = 0) {
    std::vector<std::int16_t> samples;
    for (std::size_t i = 0; i < loud; ++i) samples.push_back(16384), samples.push_back(16384);
    for (std::size_t i = 0; i < quiet; ++i) samples.push_back(quietValue), samples.push_back(quietValue);
    return Wav(FmtBody(1, 2, 48000, 16), Pcm16(samples));
}

// ---- WAV -----------------------------------------------------------------------------------

TEST(AudioFileWav, SixteenBitStereoDecodes) {
    const auto audio = ReadWavBytes(Wav(FmtBody(1, 2, 44100, 16), Pcm16({16384, -32768, 32767, 0})));
    ASSERT_TRUE(audio);
    EXPECT_EQ(audio->sampleRate, 44100.0);
    EXPECT_EQ(audio->channelCount, 2u);
    EXPECT_EQ(audio->bitsPerSample, 16u);
    ASSERT_EQ(audio->channels.size(), 2u);
    EXPECT_EQ(audio->channels[0], (std::vector<double>{0.5, 32767.0 / 32768.0}));
    EXPECT_EQ(audio->channels[1], (std::vector<double>{-1.0, 0.0}));
}

TEST(AudioFileWav, ShortBuffersAndEmptyDataAreRefused) {
    // 12 + 24 (fmt) + 8 (empty data) = 44 bytes: read, but 0 frames.
    const Bytes empty = Wav(FmtBody(1, 1, 48000, 16), {});
    ASSERT_EQ(empty.size(), 44u);
    EXPECT_FALSE(ReadWavBytes(empty));
    // One sample more is a valid file of one frame ...
    const Bytes one = Wav(FmtBody(1, 1, 48000, 16), Pcm16({100}));
    ASSERT_TRUE(ReadWavBytes(one));
    // ... and 43 bytes are refused before any chunk is read.
    EXPECT_FALSE(ReadWavBytes(Bytes(one.begin(), one.begin() + 43)));
    EXPECT_FALSE(ReadWavBytes({}));
    // Not RIFF/WAVE.
    Bytes notWave = one;
    notWave[8] = 'X';
    EXPECT_FALSE(ReadWavBytes(notWave));
    EXPECT_FALSE(DecodeAudioBytes(Bytes{'R', 'I', 'F'}));
}

TEST(AudioFileWav, DataChunkRunningPastTheBufferIsRefused) {
    Bytes b = Riff({WavChunk("fmt ", FmtBody(1, 1, 48000, 16))});
    Text(b, "data");
    Le32(b, 100); // declares 100 bytes
    Append(b, Pcm16({1, 2, 3, 4, 5}));
    EXPECT_FALSE(ReadWavBytes(b));
    // An overrunning chunk before the data chunk fails the decode as well.
    Bytes c = Riff({WavChunk("fmt ", FmtBody(1, 1, 48000, 16)), WavChunk("data", Pcm16({1, 2, 3}))});
    Bytes d = Riff({});
    Text(d, "junk");
    Le32(d, 0x7FFFFFFF);
    d.insert(d.end(), c.begin() + 12, c.end());
    EXPECT_FALSE(ReadWavBytes(d));
}

TEST(AudioFileWav, ListChunkAndPadByteAreSkipped) {
    const Bytes list = {'I', 'N', 'F', 'O', 'x'}; // odd size: a pad byte follows
    const Bytes b = Riff({WavChunk("LIST", list), WavChunk("fmt ", FmtBody(1, 1, 22050, 16)),
                          WavChunk("data", Pcm16({8192, -8192}))});
    const auto audio = ReadWavBytes(b);
    ASSERT_TRUE(audio);
    EXPECT_EQ(audio->sampleRate, 22050.0);
    EXPECT_EQ(audio->channels[0], (std::vector<double>{0.25, -0.25}));
}

TEST(AudioFileWav, FormatChunkAfterDataIsNeverSeen) {
    const Bytes b = Riff({WavChunk("data", Pcm16({1, 2, 3, 4})), WavChunk("fmt ", FmtBody(1, 1, 48000, 16))});
    EXPECT_FALSE(ReadWavBytes(b));
}

TEST(AudioFileWav, EightBitIsUnsigned) {
    const auto audio = ReadWavBytes(Wav(FmtBody(1, 1, 8000, 8), Bytes{0x00, 0xFF, 0x80, 0x40}));
    ASSERT_TRUE(audio);
    EXPECT_EQ(audio->bitsPerSample, 8u);
    EXPECT_EQ(audio->channels[0], (std::vector<double>{-1.0, 127.0 / 128.0, 0.0, -0.5}));
}

TEST(AudioFileWav, TwentyFourAndThirtyTwoBitIntegers) {
    Bytes d24 = {0x00, 0x00, 0x80, 0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x40}; // -2^23, 2^23-1, 2^22
    const auto a24 = ReadWavBytes(Wav(FmtBody(1, 1, 48000, 24), d24));
    ASSERT_TRUE(a24);
    EXPECT_EQ(a24->channels[0], (std::vector<double>{-1.0, 8388607.0 / 8388608.0, 0.5}));

    Bytes d32;
    Le32(d32, 0x80000000u), Le32(d32, 0x40000000u);
    const auto a32 = ReadWavBytes(Wav(FmtBody(1, 1, 48000, 32), d32));
    ASSERT_TRUE(a32);
    EXPECT_EQ(a32->channels[0], (std::vector<double>{-1.0, 0.5}));

    // Integer PCM of 12 or 64 bits, and float of 16 bits, are refused.
    EXPECT_FALSE(ReadWavBytes(Wav(FmtBody(1, 1, 48000, 12, 2), Pcm16({1, 2}))));
    EXPECT_FALSE(ReadWavBytes(Wav(FmtBody(1, 1, 48000, 64), Bytes(16, 0))));
    EXPECT_FALSE(ReadWavBytes(Wav(FmtBody(3, 1, 48000, 16), Pcm16({1, 2}))));
    // Another format code (ADPCM) fails at once.
    EXPECT_FALSE(ReadWavBytes(Wav(FmtBody(2, 1, 48000, 16), Pcm16({1, 2}))));
}

TEST(AudioFileWav, FloatSamplesAreClampedAndCleaned) {
    Bytes d;
    for (float f : {1.5f, std::numeric_limits<float>::quiet_NaN(), -2.0f, std::numeric_limits<float>::infinity(), 0.25f})
        Le32(d, FloatBits(f));
    const auto a = ReadWavBytes(Wav(FmtBody(3, 1, 48000, 32), d));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->channels[0], (std::vector<double>{1.0, 0.0, -1.0, 0.0, 0.25}));

    Bytes d64;
    for (double v : {-0.125, 3.0, std::numeric_limits<double>::quiet_NaN()}) {
        const std::uint64_t u = DoubleBits(v);
        Le32(d64, static_cast<std::uint32_t>(u)), Le32(d64, static_cast<std::uint32_t>(u >> 32));
    }
    const auto a64 = ReadWavBytes(Wav(FmtBody(3, 1, 48000, 64), d64));
    ASSERT_TRUE(a64);
    EXPECT_EQ(a64->bitsPerSample, 64u);
    EXPECT_EQ(a64->channels[0], (std::vector<double>{-0.125, 1.0, 0.0}));
}

TEST(AudioFileWav, ExtensibleFormat) {
    Bytes d;
    Le32(d, FloatBits(0.75f)), Le32(d, FloatBits(-0.5f));
    const auto a = ReadWavBytes(Wav(ExtensibleFmtBody(3, 2, 96000, 32), d));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->sampleRate, 96000.0);
    EXPECT_EQ(a->channels[0], (std::vector<double>{0.75}));
    EXPECT_EQ(a->channels[1], (std::vector<double>{-0.5}));

    // Sub-format 1 is integer PCM.
    const auto pcm = ReadWavBytes(Wav(ExtensibleFmtBody(1, 1, 48000, 16), Pcm16({16384, 0})));
    ASSERT_TRUE(pcm);
    EXPECT_EQ(pcm->channels[0], (std::vector<double>{0.5, 0.0}));

    // A format chunk of 39 bytes is too short for the extension.
    Bytes short39 = ExtensibleFmtBody(3, 2, 96000, 32);
    short39.pop_back();
    EXPECT_FALSE(ReadWavBytes(Riff({WavChunk("fmt ", short39), WavChunk("data", d)})));
    // A foreign sub-format identifier.
    Bytes foreign = ExtensibleFmtBody(3, 2, 96000, 32);
    foreign.back() = 0x72;
    EXPECT_FALSE(ReadWavBytes(Wav(foreign, d)));
}

TEST(AudioFileWav, ZeroFieldsAndShortBlockAlignAreRefused) {
    EXPECT_FALSE(ReadWavBytes(Wav(FmtBody(1, 0, 48000, 16, 2), Pcm16({1, 2}))));  // no channels
    EXPECT_FALSE(ReadWavBytes(Wav(FmtBody(1, 1, 0, 16), Pcm16({1, 2}))));         // no rate
    EXPECT_FALSE(ReadWavBytes(Wav(FmtBody(1, 2, 48000, 16, 2), Pcm16({1, 2}))));  // block align under 4
    Bytes shortFmt = FmtBody(1, 1, 48000, 16);
    shortFmt.resize(14);
    EXPECT_FALSE(ReadWavBytes(Riff({WavChunk("fmt ", shortFmt), WavChunk("data", Pcm16({1, 2, 3}))})));
    // A larger block align than needed: the remaining bytes of each frame are skipped.
    const auto wide = ReadWavBytes(Wav(FmtBody(1, 1, 48000, 16, 4), Pcm16({8192, 7, -8192, 7})));
    ASSERT_TRUE(wide);
    EXPECT_EQ(wide->channels[0], (std::vector<double>{0.25, -0.25}));
}

// ---- AIFF ----------------------------------------------------------------------------------

TEST(AudioFileAiff, SixteenBitBigEndian) {
    Bytes s;
    Be16(s, 0x4000), Be16(s, 0x8000), Be16(s, 0xC000), Be16(s, 0x7FFF);
    const auto a = ReadAiffBytes(Aiff("AIFF", 2, 2, 16, kRate44100, "", s));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->sampleRate, 44100.0);
    EXPECT_EQ(a->channelCount, 2u);
    EXPECT_EQ(a->bitsPerSample, 16u);
    EXPECT_EQ(a->channels[0], (std::vector<double>{0.5, -0.5}));
    EXPECT_EQ(a->channels[1], (std::vector<double>{-1.0, 32767.0 / 32768.0}));
    EXPECT_EQ(DecodeAudioBytes(Aiff("AIFF", 2, 2, 16, kRate44100, "", s))->channels, a->channels);
}

TEST(AudioFileAiff, EightBitIsSigned) {
    const auto a = ReadAiffBytes(Aiff("AIFF", 1, 3, 8, kRate48000, "", Bytes{0x80, 0x7F, 0x00}));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->sampleRate, 48000.0);
    EXPECT_EQ(a->channels[0], (std::vector<double>{-1.0, 127.0 / 128.0, 0.0}));
}

TEST(AudioFileAiff, TwentyFourAndThirtyTwoBit) {
    const auto a24 = ReadAiffBytes(Aiff("AIFF", 1, 2, 24, kRate48000, "", Bytes{0x80, 0x00, 0x00, 0x40, 0x00, 0x00}));
    ASSERT_TRUE(a24);
    EXPECT_EQ(a24->channels[0], (std::vector<double>{-1.0, 0.5}));
    Bytes s32;
    Be32(s32, 0xC0000000u);
    const auto a32 = ReadAiffBytes(Aiff("AIFF", 1, 1, 32, kRate48000, "", s32));
    ASSERT_TRUE(a32);
    EXPECT_EQ(a32->channels[0], (std::vector<double>{-0.5}));
    EXPECT_FALSE(ReadAiffBytes(Aiff("AIFF", 1, 2, 12, kRate48000, "", Bytes{0, 0, 0, 0})));
}

TEST(AudioFileAiff, ExtendedRateBytes) {
    Bytes s;
    Be16(s, 0x1000);
    // 40 0E AC 44 00 ... gives 44100.0 exactly.
    const auto a = ReadAiffBytes(Aiff("AIFF", 1, 1, 16, kRate44100, "", s));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->sampleRate, 44100.0);
    // Exponent 16448 gives the factor 4: mantissa 2^62 (0x40 00 ...) times 2^(16448-16446) = 2^64.
    const std::array<std::uint8_t, 10> big = {0x40, 0x40, 0x40, 0, 0, 0, 0, 0, 0, 0};
    const auto b = ReadAiffBytes(Aiff("AIFF", 1, 1, 16, big, "", s));
    ASSERT_TRUE(b);
    EXPECT_EQ(b->sampleRate, std::ldexp(1.0, 64));
    // All-zero bytes give 0: refused. A negative rate is refused as well.
    EXPECT_FALSE(ReadAiffBytes(Aiff("AIFF", 1, 1, 16, {}, "", s)));
    std::array<std::uint8_t, 10> negative = kRate44100;
    negative[0] |= 0x80;
    EXPECT_FALSE(ReadAiffBytes(Aiff("AIFF", 1, 1, 16, negative, "", s)));
}

TEST(AudioFileAiff, AifcCompressionTypes) {
    Bytes sowt;
    Le16(sowt, 0x4000), Le16(sowt, 0xC000);
    const auto little = ReadAiffBytes(Aiff("AIFC", 1, 2, 16, kRate48000, "sowt", sowt));
    ASSERT_TRUE(little);
    EXPECT_EQ(little->channels[0], (std::vector<double>{0.5, -0.5}));
    // "sowt" with 24-bit samples is refused.
    EXPECT_FALSE(ReadAiffBytes(Aiff("AIFC", 1, 2, 24, kRate48000, "sowt", Bytes(6, 0))));

    Bytes fl32;
    for (float f : {0.25f, 1.5f, std::numeric_limits<float>::quiet_NaN()}) Be32(fl32, FloatBits(f));
    for (const char* code : {"fl32", "FL32"}) {
        const auto f = ReadAiffBytes(Aiff("AIFC", 1, 3, 32, kRate48000, code, fl32));
        ASSERT_TRUE(f) << code;
        EXPECT_EQ(f->bitsPerSample, 32u);
        EXPECT_EQ(f->channels[0], (std::vector<double>{0.25, 1.0, 0.0}));
    }
    EXPECT_FALSE(ReadAiffBytes(Aiff("AIFC", 1, 3, 16, kRate48000, "fl32", fl32)));

    Bytes fl64;
    for (double v : {-0.75, std::numeric_limits<double>::infinity()}) {
        const std::uint64_t u = DoubleBits(v);
        Be32(fl64, static_cast<std::uint32_t>(u >> 32)), Be32(fl64, static_cast<std::uint32_t>(u));
    }
    const auto f64 = ReadAiffBytes(Aiff("AIFC", 1, 2, 64, kRate48000, "fl64", fl64));
    ASSERT_TRUE(f64);
    EXPECT_EQ(f64->channels[0], (std::vector<double>{-0.75, 0.0}));

    Bytes pcm;
    Be16(pcm, 0x2000);
    EXPECT_TRUE(ReadAiffBytes(Aiff("AIFC", 1, 1, 16, kRate48000, "NONE", pcm)));
    EXPECT_FALSE(ReadAiffBytes(Aiff("AIFC", 1, 1, 16, kRate48000, "twos", pcm)));
    EXPECT_FALSE(ReadAiffBytes(Aiff("AIFC", 1, 1, 16, kRate48000, "ulaw", pcm)));
}

TEST(AudioFileAiff, RefusalsAndTruncation) {
    Bytes s;
    Be16(s, 1), Be16(s, 2);
    const Bytes good = Aiff("AIFF", 1, 2, 16, kRate48000, "", s);
    ASSERT_TRUE(ReadAiffBytes(good));
    // More frames than the sample data holds.
    EXPECT_FALSE(ReadAiffBytes(Aiff("AIFF", 1, 3, 16, kRate48000, "", s)));
    EXPECT_FALSE(ReadAiffBytes(Aiff("AIFF", 1, 0, 16, kRate48000, "", s)));
    EXPECT_FALSE(ReadAiffBytes(Aiff("AIFF", 0, 2, 16, kRate48000, "", s)));
    // A truncated file loses its SSND chunk from the walk: refused.
    EXPECT_FALSE(ReadAiffBytes(Bytes(good.begin(), good.end() - 1)));
    EXPECT_FALSE(ReadAiffBytes(Bytes(good.begin(), good.begin() + 19)));
    Bytes other = good;
    other[8] = 'X';
    EXPECT_FALSE(ReadAiffBytes(other));
    EXPECT_FALSE(DecodeAudioBytes(other));
}

// ---- MP3 -----------------------------------------------------------------------------------

TEST(AudioFileMp3, SilentFramesDecodeToSilence) {
    for (const bool stereo : {true, false}) {
        const auto a = ReadMp3Bytes(SilentMp3Frames(12, stereo));
        ASSERT_TRUE(a) << stereo;
        EXPECT_EQ(a->sampleRate, 48000.0);
        EXPECT_EQ(a->channelCount, stereo ? 2u : 1u);
        EXPECT_EQ(a->bitsPerSample, 32u);
        ASSERT_EQ(a->channels.size(), stereo ? 2u : 1u);
        EXPECT_EQ(a->channels[0].size(), 12u * 1152u);
        for (const auto& c : a->channels) {
            EXPECT_EQ(c.size(), a->channels[0].size());
            for (double v : c) ASSERT_EQ(v, 0.0);
        }
    }
}

TEST(AudioFileMp3, TagsAreSkippedAndTheSyncRoutesToTheDecoder) {
    // An ID3v2 tag in front: DecodeAudioBytes sends "ID3" to the MP3 reader.
    Bytes tagged = Id3Tag(64);
    Append(tagged, SilentMp3Frames(6, true));
    const auto viaTag = DecodeAudioBytes(tagged);
    ASSERT_TRUE(viaTag);
    EXPECT_EQ(viaTag->channelCount, 2u);
    EXPECT_EQ(viaTag->channels[0].size(), 6u * 1152u);

    // An ID3v1 tag at the end is no audio.
    Bytes v1 = SilentMp3Frames(6, false);
    Text(v1, "TAG");
    v1.resize(v1.size() + 125, 0);
    const auto withV1 = DecodeAudioBytes(v1);
    ASSERT_TRUE(withV1);
    EXPECT_EQ(withV1->channels[0].size(), 6u * 1152u);

    // A bare frame sync also routes to the decoder.
    const auto viaSync = DecodeAudioBytes(SilentMp3Frames(4, false));
    ASSERT_TRUE(viaSync);
    EXPECT_EQ(viaSync->channelCount, 1u);

    // "ID3" in front of junk: the MP3 reader refuses, no other reader is tried.
    Bytes junk = Id3Tag(8);
    Append(junk, Riff({WavChunk("fmt ", FmtBody(1, 1, 48000, 16)), WavChunk("data", Pcm16({1, 2, 3}))}));
    EXPECT_FALSE(DecodeAudioBytes(junk));
    EXPECT_FALSE(ReadMp3Bytes(Id3Tag(20)));
}

TEST(AudioFileMp3, Refusals) {
    EXPECT_FALSE(ReadMp3Bytes({}));
    EXPECT_FALSE(ReadMp3Bytes({0xFF, 0xFB, 0x94}));
    Bytes junk(4000);
    std::mt19937 rng(7);
    for (auto& b : junk) b = static_cast<std::uint8_t>(rng() & 0x7F); // no 0xFF: never a sync
    EXPECT_FALSE(ReadMp3Bytes(junk));
    // A header and a few bytes of a frame.
    EXPECT_FALSE(ReadMp3Bytes({0xFF, 0xFB, 0x94, 0x00, 0x00, 0x00}));
    const Bytes one = SilentMp3Frames(1, true);
    EXPECT_FALSE(ReadMp3Bytes(Bytes(one.begin(), one.begin() + 40)));
    // A sync byte pair followed by an invalid header (reserved layer, bad bitrate).
    EXPECT_FALSE(ReadMp3Bytes({0xFF, 0xE0, 0xFF, 0xFF, 0, 0, 0, 0}));
    EXPECT_FALSE(DecodeAudioBytes({0xFF, 0xE0, 0xFF, 0xFF, 0, 0, 0, 0}));
    // 0xFF followed by a byte under 0xE0 is no sync: nothing decodes it.
    EXPECT_FALSE(DecodeAudioBytes({0xFF, 0xDF, 0x94, 0x00, 0, 0}));
}

TEST(AudioFileMp3, DecodersRunOnSeveralThreadsAtOnce) {
    // The first calls race to initialise the library; every thread gets its own handle.
    const Bytes stereo = SilentMp3Frames(8, true), mono = SilentMp3Frames(5, false);
    std::vector<int> good(8, 0);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < good.size(); ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                const auto a = ReadMp3Bytes(t % 2 == 0 ? stereo : mono);
                if (a && a->channels[0].size() == (t % 2 == 0 ? 8u : 5u) * 1152u) ++good[t];
            }
        });
    for (std::thread& thread : threads) thread.join();
    for (int g : good) EXPECT_EQ(g, 10);
}

// More than 30 minutes of 48 kHz stereo (76000 frames of 1152 samples) is refused rather
// than held. Slow and memory-hungry (about 700 MB before the refusal), so not run by default.
TEST(AudioFileMp3, DISABLED_StreamsLongerThanThirtyMinutesAreRefused) {
    EXPECT_FALSE(ReadMp3Bytes(SilentMp3Frames(76000, true)));
    const auto under = ReadMp3Bytes(SilentMp3Frames(74000, true));
    ASSERT_TRUE(under);
    EXPECT_EQ(under->channels[0].size(), 74000u * 1152u);
}

// ---- Resampling ----------------------------------------------------------------------------

TEST(AudioFileResample, OutputLengths) {
    for (const int quality : {0, 1, 2}) {
        const auto down = ResampleDecodedAudio(Audio(48000, {std::vector<double>(48000, 0.1)}), 44100, quality);
        ASSERT_EQ(down.size(), 1u);
        EXPECT_EQ(down[0].size(), 44100u) << quality;
        const auto up = ResampleDecodedAudio(Audio(44100, {std::vector<double>(44100, 0.1)}), 48000, quality);
        ASSERT_EQ(up.size(), 1u);
        EXPECT_EQ(up[0].size(), 48001u) << quality; // n * (t / s) is a hair above 48000
        const auto single = ResampleDecodedAudio(Audio(44100, {{0.5}, {-0.5}}), 48000, quality);
        ASSERT_EQ(single.size(), 2u);
        EXPECT_EQ(single[0], (std::vector<float>{0.5f, 0.5f})) << quality;
        EXPECT_EQ(single[1], (std::vector<float>{-0.5f, -0.5f})) << quality;
    }
}

TEST(AudioFileResample, RateZeroIsOnlyConverted) {
    const auto out = ResampleAudio(Audio(0, {{0.25, 1.5, -3.0}, {0.0, 0.5, -0.5}}), 48000);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], (std::vector<float>{0.25f, 1.0f, -1.0f}));
    EXPECT_EQ(out[1], (std::vector<float>{0.0f, 0.5f, -0.5f}));
    // Same rate: copied as well, whatever the quality.
    EXPECT_EQ(ResampleDecodedAudio(Audio(48000, {{0.125, 0.25}}), 48000, 2)[0], (std::vector<float>{0.125f, 0.25f}));
    // Target not above 0: copied at the source rate.
    EXPECT_EQ(ResampleAudio(Audio(44100, {{0.125, 0.25}}), 0)[0], (std::vector<float>{0.125f, 0.25f}));
    // No usable rate at all, no channels, an empty first channel: nothing.
    EXPECT_TRUE(ResampleAudio(Audio(0, {{0.1}}), 0).empty());
    EXPECT_TRUE(ResampleAudio(Audio(48000, {}), 44100).empty());
    EXPECT_TRUE(ResampleAudio(Audio(48000, {{}, {0.1}}), 44100).empty());
}

TEST(AudioFileResample, LinearInterpolation) {
    // Doubling the rate: every other output sample lies half-way; past the end the last
    // input sample is held.
    const auto out = ResampleAudio(Audio(1000, {{0.0, 1.0, 0.5}}), 2000);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], (std::vector<float>{0.0f, 0.5f, 1.0f, 0.75f, 0.5f, 0.5f}));
}

// A sine through the 64-tap resampler matches the analytic sine at the output positions
// (centre-aligned: input position r (i + 0.5) - 0.5 with r = n / m).
void ExpectSineSurvives(double s, double t, double tolerance) {
    const double frequency = 1000.0, amplitude = 0.5;
    const std::size_t n = static_cast<std::size_t>(s / 5); // 0.2 s
    std::vector<double> x(n);
    for (std::size_t k = 0; k < n; ++k) x[k] = amplitude * std::sin(2 * std::numbers::pi * frequency * k / s);
    const auto out = ResampleDecodedAudio(Audio(s, {x}), t, 2);
    ASSERT_EQ(out.size(), 1u);
    const std::size_t m = out[0].size();
    EXPECT_EQ(m, static_cast<std::size_t>(std::ceil(n * (t / s))));
    const double r = static_cast<double>(n) / static_cast<double>(m);
    double worst = 0.0, peak = 0.0, wantPeak = 0.0;
    for (std::size_t i = 200; i + 200 < m; ++i) {
        const double position = r * (i + 0.5) - 0.5;
        const double want = amplitude * std::sin(2 * std::numbers::pi * frequency * position / s);
        worst = std::max(worst, std::abs(out[0][i] - want));
        peak = std::max(peak, std::abs(static_cast<double>(out[0][i])));
        wantPeak = std::max(wantPeak, std::abs(want));
    }
    EXPECT_LT(worst, tolerance) << s << " -> " << t;
    // The amplitude: the largest output sample against the largest analytic one at the same
    // positions (the samples need not hit the crest itself).
    EXPECT_NEAR(peak, wantPeak, tolerance) << s << " -> " << t;
    EXPECT_GT(wantPeak, amplitude * 0.999);
}

TEST(AudioFileResample, SincKeepsFrequencyAndAmplitude) {
    ExpectSineSurvives(44100, 48000, 1e-4);
    ExpectSineSurvives(48000, 44100, 1e-4);
    ExpectSineSurvives(48000, 96000, 1e-6);
}

TEST(AudioFileResample, KernelRowsSumToOne) {
    for (const int quality : {1, 2}) {
        SincResampler resampler(44100, 48000, quality);
        const int taps = resampler.Taps();
        EXPECT_EQ(taps, quality == 1 ? 12 : 64);
        for (const double cutoff : {1.0, 44100.0 / 48000.0, 0.5}) {
            resampler.BuildKernel(taps, cutoff);
            const std::vector<double>& kernel = resampler.Kernel();
            const std::size_t width = static_cast<std::size_t>(2 * taps + 1);
            ASSERT_EQ(kernel.size(), 1024u * width);
            for (std::size_t row = 0; row < 1024; ++row) {
                double sum = 0.0;
                for (std::size_t j = 0; j < width; ++j) sum += kernel[row * width + j];
                ASSERT_NEAR(sum, 1.0, 1e-12) << quality << " " << cutoff << " " << row;
            }
        }
        // At full cutoff, phase 0 is the identity (the sinc's zeros fall on the other taps).
        resampler.BuildKernel(taps, 1.0);
        for (int j = -taps; j <= taps; ++j)
            EXPECT_NEAR(resampler.Kernel()[static_cast<std::size_t>(j + taps)], j == 0 ? 1.0 : 0.0, 1e-12);
    }
}

TEST(AudioFileResample, ProcessStepEdges) {
    SincResampler resampler(44100, 48000, 2);
    const double in[3] = {0.1, 0.2, 0.3};
    float out[5] = {9, 9, 9, 9, 9};
    EXPECT_EQ(resampler.Process(nullptr, 3, out, 5), 0u);
    EXPECT_EQ(resampler.Process(in, 3, nullptr, 5), 0u);
    EXPECT_EQ(resampler.Process(in, 0, out, 5), 0u);
    EXPECT_EQ(resampler.Process(in, 3, out, 0), 0u);
    EXPECT_EQ(out[0], 9.0f);
    // Equal lengths: copied.
    EXPECT_EQ(resampler.Process(in, 3, out, 3), 3u);
    EXPECT_EQ(out[2], 0.3f);
    // Equal rates: copied, the rest filled with the last sample.
    SincResampler same(48000, 48000, 2);
    EXPECT_EQ(same.Process(in, 3, out, 5), 5u);
    EXPECT_EQ(std::vector<float>(out, out + 5), (std::vector<float>{0.1f, 0.2f, 0.3f, 0.3f, 0.3f}));
    // A constant stays constant through the kernel (rows sum to 1, edges repeat).
    const std::vector<double> flat(100, 0.25);
    std::vector<float> y(137);
    EXPECT_EQ(resampler.Process(flat.data(), flat.size(), y.data(), y.size()), 137u);
    for (float v : y) EXPECT_NEAR(v, 0.25f, 1e-6f);
}

// ---- Clips ---------------------------------------------------------------------------------

TEST(AudioFileClip, TrailingQuietOf60msIsCut) {
    std::string error = "untouched";
    const auto clip = DecodeAndResampleClip(LoudThenQuiet(24000, 2880), 48000, "clip-1", "Demo Audio", error);
    ASSERT_TRUE(clip);
    EXPECT_EQ(error, "untouched");
    EXPECT_EQ(clip->id, "clip-1");
    EXPECT_EQ(clip->title, "Demo Audio");
    EXPECT_EQ(clip->sampleRate, 48000.0);
    ASSERT_EQ(clip->channels.size(), 2u);
    EXPECT_EQ(clip->channels[0].size(), 24000u);
    EXPECT_EQ(clip->channels[1].size(), 24000u);
    // Values below the threshold (0.0003 is about 9.8 in 16-bit) count as quiet too.
    const auto nearly = DecodeAndResampleClip(LoudThenQuiet(24000, 2880, 9), 48000, "c", "t", error);
    ASSERT_TRUE(nearly);
    EXPECT_EQ(nearly->channels[0].size(), 24000u);
    // 11/32767 is above the threshold: nothing is quiet.
    const auto audible = DecodeAndResampleClip(LoudThenQuiet(24000, 2880, 11), 48000, "c", "t", error);
    ASSERT_TRUE(audible);
    EXPECT_EQ(audible->channels[0].size(), 24000u + 2880u);
}

TEST(AudioFileClip, TrailingQuietOf40msIsKept) {
    std::string error;
    const auto clip = DecodeAndResampleClip(LoudThenQuiet(24000, 1920), 48000, "c", "Riff Take", error);
    ASSERT_TRUE(clip);
    EXPECT_EQ(clip->channels[0].size(), 24000u + 1920u);
    // Exactly 50 ms (2400 samples) is the minimum run: cut.
    const auto fifty = DecodeAndResampleClip(LoudThenQuiet(24000, 2400), 48000, "c", "t", error);
    ASSERT_TRUE(fifty);
    EXPECT_EQ(fifty->channels[0].size(), 24000u);
    const auto under = DecodeAndResampleClip(LoudThenQuiet(24000, 2399), 48000, "c", "t", error);
    ASSERT_TRUE(under);
    EXPECT_EQ(under->channels[0].size(), 24000u + 2399u);
}

TEST(AudioFileClip, QuietThroughoutIsKeptWhole) {
    std::string error;
    const auto clip = DecodeAndResampleClip(LoudThenQuiet(0, 9600), 48000, "c", "t", error);
    ASSERT_TRUE(clip);
    EXPECT_EQ(clip->channels[0].size(), 9600u);
}

TEST(AudioFileClip, MonoIsResampledAndTrimmed) {
    std::vector<std::int16_t> samples(44100, 16384);
    samples.resize(44100 + 4410, 0); // 100 ms of silence
    std::string error;
    const auto clip =
        DecodeAndResampleClip(Wav(FmtBody(1, 1, 44100, 16), Pcm16(samples)), 48000, "m", "t", error);
    ASSERT_TRUE(clip);
    ASSERT_EQ(clip->channels.size(), 1u);
    // 48000 frames of signal (the windowed sinc's ringing into the quiet tail stays above the
    // threshold for a few samples), the rest cut.
    EXPECT_GT(clip->channels[0].size(), 48000u);
    EXPECT_LT(clip->channels[0].size(), 48000u + 200u);
}

// The length bound is on the converted clip: 24000 frames at 48 kHz are 48000 at 96 kHz.
TEST(AudioFileClip, AClipLongerThanTheBoundAfterConversionIsRefusedBeforeIt) {
    std::string error;
    EXPECT_TRUE(DecodeAndResampleClip(LoudThenQuiet(24000, 0), 96000, "c", "t", error, 48000.0));
    EXPECT_TRUE(error.empty()) << error;
    EXPECT_FALSE(DecodeAndResampleClip(LoudThenQuiet(24000, 0), 96000, "c", "t", error, 47999.0));
    EXPECT_EQ(error, "Audio clip is too long");
    EXPECT_FALSE(DecodeAndResampleClip(LoudThenQuiet(24000, 0), 96000, "c", "t", error, 47999.0, "Too long here"));
    EXPECT_EQ(error, "Too long here");
}

TEST(AudioFileClip, Errors) {
    std::string error;
    EXPECT_FALSE(DecodeAndResampleClip(Bytes{'j', 'u', 'n', 'k', '!'}, 48000, "c", "t", error));
    EXPECT_EQ(error, "Unsupported audio format (expected WAV, AIFF, or MP3)");
    EXPECT_FALSE(DecodeAndResampleClip(LoudThenQuiet(10, 0), 0, "c", "t", error));
    EXPECT_EQ(error, "Target sample rate is invalid");
    EXPECT_FALSE(DecodeAndResampleClip(LoudThenQuiet(10, 0), -1, "c", "t", error));
    EXPECT_EQ(error, "Target sample rate is invalid");
    // A rate so small that the sinc output would exceed 2^31 - 1 frames.
    const std::array<std::uint8_t, 10> tiny = {0x3F, 0xEB, 0x80, 0, 0, 0, 0, 0, 0, 0}; // 2^-20 Hz
    Bytes s;
    Be16(s, 0x1000);
    EXPECT_FALSE(DecodeAndResampleClip(Aiff("AIFF", 1, 1, 16, tiny, "", s), 48000, "c", "t", error));
    EXPECT_EQ(error, "Audio buffer is empty");
}

TEST(AudioFileClip, TrimTrailingSilenceRules) {
    const std::vector<float> a = {0.5f, 0.0f, 0.0f, 0.0f};
    const std::vector<float> quiet(4, 0.0f);
    EXPECT_EQ(TrimTrailingSilence(a, a, 0.1f, 3), 1u);
    EXPECT_EQ(TrimTrailingSilence(a, a, 0.1f, 4), 4u);
    EXPECT_EQ(TrimTrailingSilence(quiet, quiet, 0.1f, 1), 0u);
    // The louder channel decides; lengths are cut to the shorter one.
    const std::vector<float> b = {0.0f, 0.0f, 0.5f, 0.0f, 0.0f};
    EXPECT_EQ(TrimTrailingSilence(a, b, 0.1f, 1), 3u);
    // A sample equal to the threshold is quiet.
    EXPECT_EQ(TrimTrailingSilence({0.5f, 0.1f}, {0.5f, 0.1f}, 0.1f, 1), 1u);
    EXPECT_EQ(TrimTrailingSilence({}, {}, 0.1f, 1), 0u);
}

// ---- WAV writing ---------------------------------------------------------------------------

TEST(AudioFileEncode, RefusalsAndTheSmallestStereoFile) {
    const std::vector<float> ten(10, 0.1f), eleven(11, 0.1f), empty;
    std::vector<const std::vector<float>*> nine(9, &ten);
    EXPECT_TRUE(EncodeWav16(nine, 48000).empty());
    const std::vector<const std::vector<float>*> pair = {&ten, &ten};
    EXPECT_TRUE(EncodeWav16(pair, 0).empty());
    EXPECT_FALSE(EncodeWav16(pair, 1).empty());
    const std::vector<const std::vector<float>*> unequal = {&ten, &eleven};
    EXPECT_TRUE(EncodeWav16(unequal, 48000).empty());
    const std::vector<const std::vector<float>*> withNull = {&ten, nullptr};
    EXPECT_TRUE(EncodeWav16(withNull, 48000).empty());
    const std::vector<const std::vector<float>*> withEmpty = {&empty};
    EXPECT_TRUE(EncodeWav16(withEmpty, 48000).empty());
    EXPECT_TRUE(EncodeWav16({}, 48000).empty());
    EXPECT_TRUE(EncodeStereoWav(ten, eleven, 48000).empty());
    EXPECT_TRUE(EncodeStereoWav(ten, ten, -5).empty());

    const std::uint32_t rate = 44100;
    Bytes want;
    Text(want, "RIFF"), Le32(want, 40), Text(want, "WAVE"), Text(want, "fmt "), Le32(want, 16), Le16(want, 1),
        Le16(want, 2), Le32(want, rate), Le32(want, 4 * rate), Le16(want, 4), Le16(want, 16), Text(want, "data"),
        Le32(want, 4), Le16(want, 0x7FFF), Le16(want, 0x8001);
    ASSERT_EQ(want.size(), 48u);
    const std::vector<float> left = {1.0f}, right = {-1.0f};
    const std::vector<const std::vector<float>*> lr = {&left, &right};
    EXPECT_EQ(EncodeWav16(lr, rate), want);
    EXPECT_EQ(EncodeStereoWav(left, right, rate), want);
    // Beyond full scale and NaN: clamped, NaN as -1.
    const std::vector<float> loud = {2.0f}, nan = {std::numeric_limits<float>::quiet_NaN()};
    EXPECT_EQ(EncodeStereoWav(loud, nan, rate), want);
}

TEST(AudioFileEncode, WrittenFileReadsBack) {
    TempFolder temp;
    std::vector<float> left(480), right(480);
    for (std::size_t i = 0; i < left.size(); ++i) {
        left[i] = static_cast<float>(std::sin(i * 0.05) * 0.8);
        right[i] = static_cast<float>(i) / 480.0f - 0.5f;
    }
    const fs::path path = temp.path() / "riffs" / "take-1" / "take.wav";
    ASSERT_TRUE(WriteStereoWavFile(path, left, right, 48000));
    const Bytes bytes = ReadFileToString(path);
    EXPECT_EQ(bytes.size(), 44u + 4u * 480u);
    EXPECT_EQ(bytes, EncodeStereoWav(left, right, 48000));
    const auto audio = ReadWavBytes(bytes);
    ASSERT_TRUE(audio);
    EXPECT_EQ(audio->sampleRate, 48000.0);
    EXPECT_EQ(audio->channelCount, 2u);
    EXPECT_EQ(audio->bitsPerSample, 16u);
    ASSERT_EQ(audio->channels[0].size(), 480u);
    for (std::size_t i = 0; i < left.size(); ++i) {
        EXPECT_EQ(audio->channels[0][i], std::lround(left[i] * 32767.0f) / 32768.0);
        EXPECT_EQ(audio->channels[1][i], std::lround(right[i] * 32767.0f) / 32768.0);
    }
    // Nothing but the file is left in its folder (no temporary sibling).
    EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);
    // Written again over the old file.
    ASSERT_TRUE(WriteStereoWavFile(path, right, left, 44100));
    EXPECT_EQ(ReadWavBytes(ReadFileToString(path))->sampleRate, 44100.0);
}

TEST(AudioFileEncode, WriteFailures) {
    TempFolder temp;
    const fs::path blocker = temp.path() / "file";
    std::ofstream(blocker) << "x";
    const std::vector<float> one = {0.5f};
    EXPECT_FALSE(WriteStereoWavFile(blocker / "take.wav", one, one, 48000));
    EXPECT_FALSE(WriteStereoWavFile(blocker / "deeper" / "take.wav", one, one, 48000));
    // Encoding refused: nothing is written.
    EXPECT_FALSE(WriteStereoWavFile(temp.path() / "empty.wav", {}, {}, 48000));
    EXPECT_FALSE(fs::exists(temp.path() / "empty.wav"));
    // The target is a folder.
    fs::create_directories(temp.path() / "folder.wav");
    EXPECT_FALSE(WriteStereoWavFile(temp.path() / "folder.wav", one, one, 48000));
}

// ---- Waveform peaks ------------------------------------------------------------------------

TEST(AudioFileWaveform, BucketCounts) {
    EXPECT_EQ(WaveformPeaksJson(std::vector<float>(100, 0.1f), std::vector<float>(100, 0.1f), 256).size(), 100u);
    EXPECT_EQ(WaveformPeaksJson(std::vector<float>(1000, 0.1f), std::vector<float>(1000, 0.1f), 256).size(), 256u);
    EXPECT_TRUE(WaveformPeaksJson({}, {}, 256).is_array());
    EXPECT_TRUE(WaveformPeaksJson({}, {}, 256).empty());
    EXPECT_TRUE(WaveformPeaksJson({0.1f}, {0.1f, 0.2f}, 256).empty());
    EXPECT_TRUE(WaveformPeaksJson({0.1f}, {0.1f}, 0).empty());
}

TEST(AudioFileWaveform, HandComputedBuckets) {
    // N = 10, P = 4: buckets [0, 2), [2, 5), [5, 7), [7, 10).
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> left = {0.1f, -0.2f, 0.0f, 0.3f, 0.0f, nan, 0.0f, 2.0f, 0.0f, 0.0f};
    const std::vector<float> right = {0.0f, 0.0f, 0.0f, -0.4f, 0.35f, 0.0f, -0.05f, 0.0f, 0.0f, 0.0f};
    const nlohmann::json peaks = WaveformPeaksJson(left, right, 4);
    ASSERT_EQ(peaks.size(), 4u);
    EXPECT_EQ(peaks[0].get<double>(), static_cast<double>(0.2f));
    EXPECT_EQ(peaks[1].get<double>(), static_cast<double>(0.4f));
    EXPECT_EQ(peaks[2].get<double>(), static_cast<double>(0.05f)); // NaN never raises a peak
    EXPECT_EQ(peaks[3].get<double>(), 1.0);                        // limited to 1
    // N = 3, P = 2: buckets [0, 1) and [1, 3).
    const nlohmann::json three = WaveformPeaksJson({0.5f, 0.25f, 0.75f}, {0.0f, 0.0f, 0.0f}, 2);
    EXPECT_EQ(three, nlohmann::json::array({0.5, 0.75}));
}

// ---- Robustness ----------------------------------------------------------------------------

void ExpectWellFormed(const std::optional<DecodedAudio>& audio) {
    if (!audio) return;
    ASSERT_EQ(audio->channels.size(), audio->channelCount);
    ASSERT_FALSE(audio->channels.empty());
    for (const auto& c : audio->channels) {
        ASSERT_EQ(c.size(), audio->channels[0].size());
        for (double v : c) ASSERT_TRUE(v >= -1.0 && v <= 1.0);
    }
}

TEST(AudioFileRobustness, RandomAndDamagedBytesNeverCrash) {
    std::mt19937 rng(20240517);
    Bytes aiffSamples;
    for (int i = 0; i < 32; ++i) Be16(aiffSamples, static_cast<std::uint32_t>(i * 997));
    const std::vector<Bytes> seeds = {
        Wav(FmtBody(1, 2, 48000, 16), Pcm16({1, 2, 3, 4, 5, 6, 7, 8})),
        Wav(FmtBody(1, 1, 8000, 8), Bytes{0, 1, 2, 3, 4, 5}),
        Wav(ExtensibleFmtBody(3, 1, 48000, 32), Bytes(16, 0x3F)),
        Riff({WavChunk("LIST", {1, 2, 3}), WavChunk("fmt ", FmtBody(1, 1, 44100, 24)), WavChunk("data", Bytes(9, 7))}),
        Aiff("AIFF", 2, 16, 16, kRate44100, "", aiffSamples),
        Aiff("AIFC", 1, 16, 32, kRate48000, "fl32", Bytes(64, 0x3E)),
        Aiff("AIFC", 1, 32, 16, kRate48000, "sowt", aiffSamples),
        SilentMp3Frames(2, true),
        [] {
            Bytes b = Id3Tag(4);
            Append(b, SilentMp3Frames(2, false));
            return b;
        }(),
    };
    std::size_t decoded = 0;
    for (int round = 0; round < 4000; ++round) {
        Bytes b;
        const int kind = static_cast<int>(rng() % 4);
        if (kind == 0) {
            // Random bytes behind a random known prefix.
            static const char* prefixes[] = {"RIFF", "FORM", "ID3", "\xFF\xFB", "\xFF\xE3", ""};
            Text(b, prefixes[rng() % 6]);
            const std::size_t n = rng() % 96;
            for (std::size_t i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(rng()));
        } else {
            b = seeds[rng() % seeds.size()];
            if (kind >= 2) {
                // A few bytes changed.
                const int flips = 1 + static_cast<int>(rng() % 6);
                for (int i = 0; i < flips; ++i) b[rng() % b.size()] = static_cast<std::uint8_t>(rng());
            }
            if (kind != 2) b.resize(rng() % (b.size() + 1)); // truncated
        }
        const auto audio = DecodeAudioBytes(b);
        ExpectWellFormed(audio);
        if (HasFatalFailure()) return;
        if (audio) {
            ++decoded;
            // The clip decoder's 64-tap resampler only where its output stays small.
            const double frames = static_cast<double>(audio->channels[0].size()) * (44100.0 / audio->sampleRate);
            if (!(frames < 1.0e5) || decoded % 16 != 0) continue;
            std::string error;
            const auto clip = DecodeAndResampleClip(b, 44100, "f", "t", error);
            if (clip) {
                for (const auto& c : clip->channels) ASSERT_EQ(c.size(), clip->channels[0].size());
            }
        }
    }
    EXPECT_GT(decoded, 100u); // the damaged seeds do reach the sample decoders
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
