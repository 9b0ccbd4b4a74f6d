// The WAV/AIFF reader against files the test writes: every supported sample format and
// layout decodes to the values the bytes hold, and every broken or hostile file is
// refused with an empty result, a reason and one log line.

#include <sys/stat.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "effects/amp/cab/ImpulseResponseReader.h"
#include "platform/Log.h"
#include "tests/cab/CabTestSupport.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

// One table row, filled by position, so the order of the fields matters. Expected samples are
// interleaved frame by frame; refused rows leave them empty and set the reason instead, which only
// has to occur somewhere in the reader's message.
struct ReaderCase {
    const char* name;
    const char* fileName;
    Bytes bytes;
    // Success: the decoded file. Failure: a fragment of the reason.
    bool ok;
    std::uint16_t channels = 0;
    double rate = 0.0;
    std::vector<float> samples;
    const char* reason = "";
};

// GoogleTest prints a failing parameter through this operator; without it the report would dump
// the raw bytes of the struct.
std::ostream& operator<<(std::ostream& os, const ReaderCase& c) { return os << c.name; }

// One 16-bit step. Full scale is 32767, so 32767 decodes to 1.0 and -32768 to about -1.00003,
// while the 24-bit and 32-bit rows divide by a power of two. The test compares floats exactly, so
// the expected values are products with this rounded reciprocal; dividing by 32767 could differ in
// the last bit.
constexpr float k16 = 1.0f / 32767.0f;

Bytes Fmt(std::uint16_t tag, std::uint16_t ch, std::uint32_t rate, std::uint16_t bits) {
    return Chunk("fmt ", FmtBody(tag, ch, rate, bits));
}

// Builds each file in memory; the test body writes it to a scratch folder under the given name,
// since the name's extension picks the parser.
std::vector<ReaderCase> ReaderCases() {
    std::vector<ReaderCase> cases;
    // 16384 is not quite half scale here: 16384 / 32767 is about 0.500015.
    cases.push_back({"Wav16MonoFullScaleEnds", "a.wav",
                     RiffWave({Fmt(1, 1, 48000, 16), Chunk("data", Pcm16Le({0, 32767, -32768, 16384}))}), true, 1,
                     48000, {0.0f, 1.0f, -32768.0f * k16, 16384.0f * k16}});
    // Two stereo frames at the edges of the 24-bit range. 0x800000 has only the sign bit set and
    // must give -1.0; 0xFFFFFF is -1, one step below zero, not a large positive value.
    cases.push_back({"Wav24StereoSignExtends", "a.wav",
                     RiffWave({Fmt(1, 2, 44100, 24), Chunk("data", Pcm24Le({0x7FFFFF, 0x800000, 0x000001, 0xFFFFFF}))}),
                     true, 2, 44100, {8388607.0f / 8388608.0f, -1.0f, 1.0f / 8388608.0f, -1.0f / 8388608.0f}});
    // The largest positive value, 1 - 2^-31, has no exact float and rounds to 1.0. 0xC0000000 is
    // -2^30, which gives -0.5.
    cases.push_back({"Wav32IntegerThreeChannels", "a.wav",
                     RiffWave({Fmt(1, 3, 96000, 32),
                               Chunk("data", Pcm32Le({0x7FFFFFFF, 0x80000000, 0x40000000, 0, 1, 0xC0000000}))}),
                     true, 3, 96000,
                     {static_cast<float>(2147483647.0 / 2147483648.0), -1.0f, 0.5f, 0.0f,
                      static_cast<float>(1.0 / 2147483648.0), -0.5f}});
    // -1.5 lies outside full scale and must come back as it is: float samples are neither clipped
    // nor rescaled.
    cases.push_back({"Wav32FloatCopiedUnchanged", "a.wav",
                     RiffWave({Fmt(3, 2, 48000, 32), Chunk("data", Float32Le({0.25f, -1.5f, 3.0e-5f, 0.0f}))}), true, 2,
                     48000, {0.25f, -1.5f, 3.0e-5f, 0.0f}});
    // The bit depth outweighs the float tag: the two bytes are read as the integer 16384, not as a
    // half-precision float.
    cases.push_back({"WavFloatTagWith16BitsDecodesAsInteger", "a.wav",
                     RiffWave({Fmt(3, 1, 48000, 16), Chunk("data", Pcm16Le({16384}))}), true, 1, 48000,
                     {16384.0f * k16}});
    // 64-bit floats are refused in WAV although the AIFF-C row with FL64 accepts them, so the two
    // parsers keep separate lists of formats.
    cases.push_back({"Wav64FloatRefused", "a.wav",
                     RiffWave({Fmt(3, 1, 48000, 64), Chunk("data", Float64Le({0.5, 0.25}))}), false, 0, 0, {},
                     "64-bit"});
    cases.push_back({"Wav8BitRefused", "a.wav", RiffWave({Fmt(1, 1, 48000, 8), Chunk("data", Bytes{0x80, 0x90})}),
                     false, 0, 0, {}, "8-bit"});
    // The samples are packed in three bytes, as 24-bit ones would be, but the declared depth of 20
    // decides.
    cases.push_back({"Wav20BitRefused", "a.wav", RiffWave({Fmt(1, 1, 48000, 20), Chunk("data", Pcm24Le({1, 2}))}),
                     false, 0, 0, {}, "20-bit"});
    // The extensible tag only says that the real format sits in the sub-format field; 3 there
    // means float, so the samples are copied as floats.
    cases.push_back({"ExtensibleFloatSubFormat", "a.wav",
                     RiffWave({Chunk("fmt ", ExtensibleFmtBody(1, 48000, 32, 3)), Chunk("data", Float32Le({0.125f, -0.5f}))}),
                     true, 1, 48000, {0.125f, -0.5f}});
    {
        // The step to the next chunk has to come from the declared chunk size. A reader that
        // assumed 40 bytes would take 0xAB 0xCD for the start of the next chunk id. 0x400000 is
        // 2^22, and 2^22 / 2^23 gives 0.5.
        Bytes fmt = ExtensibleFmtBody(2, 48000, 24, 1);
        fmt.push_back(0xAB); // two bytes past the 40 the format needs
        fmt.push_back(0xCD);
        cases.push_back({"ExtensiblePcmWithLongerFmtChunk", "a.wav",
                         RiffWave({Chunk("fmt ", fmt), Chunk("data", Pcm24Le({0x400000, -0x400000}))}), true, 2, 48000,
                         {0.5f, -0.5f}});
    }
    {
        // The tag points to a sub-format, but this chunk ends after an extension size of 0. It
        // must be refused for its format rather than read past its end.
        Bytes fmt = FmtBody(0xFFFE, 1, 48000, 16);
        PutLe16(fmt, 0);
        cases.push_back({"ExtensibleTagInShortChunkRefused", "a.wav",
                         RiffWave({Chunk("fmt ", fmt), Chunk("data", Pcm16Le({1, 2}))}), false, 0, 0, {}, "format"});
    }
    cases.push_back({"UnknownFormatTagRefused", "a.wav", RiffWave({Fmt(2, 1, 48000, 16), Chunk("data", Pcm16Le({1}))}),
                     false, 0, 0, {}, "format 2"});
    // Unknown chunks stand before, between and after the needed ones. The LIST chunk at the end
    // also checks that its bytes are not taken for further samples.
    cases.push_back({"UnknownChunksAreSkipped", "a.wav",
                     RiffWave({Chunk("JUNK", Bytes(6, 0x11)), Fmt(1, 1, 48000, 16), Chunk("fact", Bytes{1, 0, 0, 0}),
                               Chunk("data", Pcm16Le({-16384})), Chunk("LIST", Bytes(4, 0x22))}),
                     true, 1, 48000, {-16384.0f * k16}});
    // RIFF pads odd chunks to an even length, so the data chunk starts four bytes after the start
    // of the three-byte LIST body.
    cases.push_back({"OddChunkWithPadByte", "a.wav",
                     RiffWave({Fmt(1, 1, 48000, 16), Chunk("LIST", Bytes{1, 2, 3}, true), Chunk("data", Pcm16Le({100}))}),
                     true, 1, 48000, {100.0f * k16}});
    // Some files leave the pad byte out. Here the data chunk starts right after the third byte,
    // and a reader that skipped one more byte regardless would miss its id and find no samples.
    cases.push_back({"OddChunkWithoutPadByte", "a.wav",
                     RiffWave({Fmt(1, 1, 48000, 16), Chunk("LIST", Bytes{1, 2, 3}, false), Chunk("data", Pcm16Le({100}))}),
                     true, 1, 48000, {100.0f * k16}});
    // Samples can't be decoded before depth, channels and rate are known, so the order of the
    // chunks is enforced rather than the data being remembered for later.
    cases.push_back({"DataBeforeFormatRefused", "a.wav",
                     RiffWave({Chunk("data", Pcm16Le({1, 2})), Fmt(1, 1, 48000, 16)}), false, 0, 0, {}, "before"});
    cases.push_back({"NoDataChunkRefused", "a.wav", RiffWave({Fmt(1, 1, 48000, 16)}), false, 0, 0, {}, "data"});
    // Six bytes hold the RIFF id and part of the size, but end before the form type at byte 8, so
    // the reason names WAVE and not RIFF.
    cases.push_back({"TruncatedHeaderRefused", "a.wav", Bytes{'R', 'I', 'F', 'F', 4, 0}, false, 0, 0, {}, "WAVE"});
    cases.push_back({"NotRiffRefused", "a.wav", Bytes(64, 0x41), false, 0, 0, {}, "RIFF"});
    cases.push_back({"EmptyFileRefused", "a.wav", Bytes{}, false, 0, 0, {}, "RIFF"});
    {
        // The data chunk claims 400 bytes; 7 follow: three whole samples and a stray byte.
        Bytes file = RiffWave({Fmt(1, 1, 48000, 16), Chunk("data", Pcm16Le({10, 20, 30}), false, 400)});
        file.push_back(0x7F); // a stray half sample
        cases.push_back({"DeclaredDataSizeLargerThanFile", "a.wav", file, true, 1, 48000,
                         {10.0f * k16, 20.0f * k16, 30.0f * k16}});
    }
    // 0xFFFFFFFF is what a writer leaves when it doesn't know the length. The five values make two
    // and a half stereo frames; the half frame is dropped, which leaves four samples.
    cases.push_back({"StreamingDataSizeReadsToTheEnd", "a.wav",
                     RiffWave({Fmt(1, 2, 48000, 16), Chunk("data", Pcm16Le({1, 2, 3, 4, 5}), false, 0xFFFFFFFF)}), true, 2,
                     48000, {1 * k16, 2 * k16, 3 * k16, 4 * k16}});
    cases.push_back({"MonoSingleFrame", "a.wav", RiffWave({Fmt(1, 1, 48000, 16), Chunk("data", Pcm16Le({-7}))}), true,
                     1, 48000, {-7.0f * k16}});
    // One sample is half a stereo frame. Dropping it leaves no whole frame, and that has to be a
    // refusal, not a success with no samples.
    cases.push_back({"StereoSingleSampleRefused", "a.wav",
                     RiffWave({Fmt(1, 2, 48000, 16), Chunk("data", Pcm16Le({5}))}), false, 0, 0, {}, "frame"});
    // With no channels there is no frame size to divide the data by.
    cases.push_back({"ZeroChannelsRefused", "a.wav", RiffWave({Fmt(1, 0, 48000, 16), Chunk("data", Pcm16Le({5}))}),
                     false, 0, 0, {}, "channels"});
    cases.push_back({"ZeroRateRefused", "a.wav", RiffWave({Fmt(1, 1, 0, 16), Chunk("data", Pcm16Le({5}))}), false, 0,
                     0, {}, "sample rate"});
    cases.push_back({"AbsurdlyLowRateRefused", "a.wav", RiffWave({Fmt(1, 1, 1, 16), Chunk("data", Pcm16Le({5}))}),
                     false, 0, 0, {}, "sample rate"});
    // The rate fits the unsigned 32-bit field but not a signed int, so a conversion to int would
    // turn it negative.
    cases.push_back({"AbsurdlyHighRateRefused", "a.wav",
                     RiffWave({Fmt(1, 1, 4000000000u, 16), Chunk("data", Pcm16Le({5}))}), false, 0, 0, {}, "sample rate"});
    // One NaN refuses the whole file, even after a valid sample: convolution would carry it into
    // each output sample that its position in the impulse reaches.
    cases.push_back({"NonFiniteFloatSampleRefused", "a.wav",
                     RiffWave({Fmt(3, 1, 48000, 32), Chunk("data", Float32Le({0.5f, std::nanf("")}))}), false, 0, 0, {},
                     "finite"});

    // AIFF and AIFF-C.
    cases.push_back({"Aiff16MonoBigEndian", "a.aiff",
                     FormFile("AIFF", {AiffChunk("COMM", CommBody(1, 3, 16, Extended80(44100))),
                                       AiffChunk("SSND", SsndBody(Pcm16Be({32767, -32768, 256})))}),
                     true, 1, 44100, {1.0f, -32768.0f * k16, 256.0f * k16}});
    // The sound chunk declares an offset of 4, so four bytes lie between its header fields and the
    // first sample. Reading them as audio would shift both frames.
    cases.push_back({"Aiff24StereoWithDataOffset", "a.aif",
                     FormFile("AIFF", {AiffChunk("COMM", CommBody(2, 2, 24, Extended80(48000))),
                                       AiffChunk("SSND", SsndBody(Pcm24Be({0x7FFFFF, 0x800000, 0x200000, -0x200000}), 4))}),
                     true, 2, 48000, {8388607.0f / 8388608.0f, -1.0f, 0.25f, -0.25f}});
    cases.push_back({"Aiff32SixChannels", "a.aiff",
                     FormFile("AIFF", {AiffChunk("COMM", CommBody(6, 1, 32, Extended80(96000))),
                                       AiffChunk("SSND", SsndBody([] {
                                           // Six big-endian values form one frame, one per
                                           // channel. 0x20000000 is 2^29, and 2^29 / 2^31 gives
                                           // 0.25.
                                           Bytes b;
                                           for (std::uint32_t v : {0x40000000u, 0xC0000000u, 0u, 0x20000000u, 0x80000000u, 0x10000000u})
                                               PutBe32(b, v);
                                           return b;
                                       }()))}),
                     true, 6, 96000, {0.5f, -0.5f, 0.0f, 0.25f, -1.0f, 0.125f}});
    // sowt marks little-endian samples inside a container whose own fields stay big-endian, so
    // only the sample bytes change order.
    cases.push_back({"AifcSowtLittleEndian16", "a.aif",
                     FormFile("AIFC", {AiffChunk("COMM", CommBody(1, 2, 16, Extended80(48000), "sowt")),
                                       AiffChunk("SSND", SsndBody(Pcm16Le({1000, -1000})))}),
                     true, 1, 48000, {1000 * k16, -1000 * k16}});
    // sowt is accepted with 16 bits only; the reason has to name the compression type.
    cases.push_back({"AifcSowt24Refused", "a.aif",
                     FormFile("AIFC", {AiffChunk("COMM", CommBody(1, 2, 24, Extended80(48000), "sowt")),
                                       AiffChunk("SSND", SsndBody(Pcm24Le({1, 2})))}),
                     false, 0, 0, {}, "sowt"});
    cases.push_back({"AifcFl32", "a.aiff",
                     FormFile("AIFC", {AiffChunk("COMM", CommBody(2, 1, 32, Extended80(48000), "fl32")),
                                       AiffChunk("SSND", SsndBody(Float32Be({0.75f, -0.125f})))}),
                     true, 2, 48000, {0.75f, -0.125f}});
    // The upper-case spelling is accepted too. The doubles are narrowed to float, and both values
    // are exact in float, so the comparison can stay exact.
    cases.push_back({"AifcFL64Upper", "a.aiff",
                     FormFile("AIFC", {AiffChunk("COMM", CommBody(1, 2, 64, Extended80(48000), "FL64")),
                                       AiffChunk("SSND", SsndBody(Float64Be({0.5, -0.0625})))}),
                     true, 1, 48000, {0.5f, -0.0625f}});
    cases.push_back({"AifcUnknownCompressionRefused", "a.aiff",
                     FormFile("AIFC", {AiffChunk("COMM", CommBody(1, 2, 16, Extended80(48000), "ima4")),
                                       AiffChunk("SSND", SsndBody(Pcm16Be({1, 2})))}),
                     false, 0, 0, {}, "ima4"});
    // The common chunk declares one stereo frame, so two samples are taken and the other four
    // ignored, although the sound chunk holds them.
    cases.push_back({"AiffFrameCountLimitsSamples", "a.aiff",
                     FormFile("AIFF", {AiffChunk("COMM", CommBody(2, 1, 16, Extended80(48000))),
                                       AiffChunk("SSND", SsndBody(Pcm16Be({1, 2, 3, 4, 5, 6})))}),
                     true, 2, 48000, {1 * k16, 2 * k16}});
    // The names of three bytes and one byte are both odd, so a missed pad byte would put the
    // reader one byte off at COMM or at SSND.
    cases.push_back({"AiffOddChunkPaddedAndUnknownChunks", "a.aiff",
                     FormFile("AIFF", {AiffChunk("NAME", Bytes{'a', 'b', 'c'}), AiffChunk("COMM", CommBody(1, 1, 16, Extended80(22050))),
                                       AiffChunk("ANNO", Bytes{'x'}), AiffChunk("SSND", SsndBody(Pcm16Be({-3})))}),
                     true, 1, 22050, {-3 * k16}});
    cases.push_back({"AiffSoundBeforeCommonRefused", "a.aiff",
                     FormFile("AIFF", {AiffChunk("SSND", SsndBody(Pcm16Be({1}))), AiffChunk("COMM", CommBody(1, 1, 16, Extended80(48000)))}),
                     false, 0, 0, {}, "before"});
    // Ten zero bytes encode 0.0 as an 80-bit extended number.
    cases.push_back({"AiffZeroRateRefused", "a.aiff",
                     FormFile("AIFF", {AiffChunk("COMM", CommBody(1, 1, 16, Bytes(10, 0))), AiffChunk("SSND", SsndBody(Pcm16Be({1})))}),
                     false, 0, 0, {}, "sample rate"});
    // An exponent with all bits set and a mantissa of only the leading bit is infinity in the
    // 80-bit format.
    cases.push_back({"AiffInfiniteRateRefused", "a.aiff",
                     FormFile("AIFF", {AiffChunk("COMM", CommBody(1, 1, 16, Bytes{0x7F, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0})),
                                       AiffChunk("SSND", SsndBody(Pcm16Be({1})))}),
                     false, 0, 0, {}, "infinite"});
    cases.push_back({"AiffNegativeRateRefused", "a.aiff",
                     FormFile("AIFF", {AiffChunk("COMM", CommBody(1, 1, 16, [] {
                                           Bytes r = Extended80(48000);
                                           // The number is stored big-endian, so the top bit of
                                           // the first byte is the sign: 48000 becomes -48000.
                                           r[0] |= 0x80;
                                           return r;
                                       }())),
                                       AiffChunk("SSND", SsndBody(Pcm16Be({1})))}),
                     false, 0, 0, {}, "sample rate"});
    cases.push_back({"AiffWithoutSoundChunkRefused", "a.aiff",
                     FormFile("AIFF", {AiffChunk("COMM", CommBody(1, 1, 16, Extended80(48000)))}), false, 0, 0, {},
                     "sound data"});
    // The extension chooses the parser and the content is not sniffed. A valid AIFF file called
    // .wav therefore fails for its missing RIFF id, and the last row shows the reverse.
    cases.push_back({"AiffBytesUnderWavNameRefused", "a.wav",
                     FormFile("AIFF", {AiffChunk("COMM", CommBody(1, 1, 16, Extended80(48000))), AiffChunk("SSND", SsndBody(Pcm16Be({1})))}),
                     false, 0, 0, {}, "RIFF"});
    cases.push_back({"AiffUpperCaseExtension", "LOUD.AIFF",
                     FormFile("AIFF", {AiffChunk("COMM", CommBody(1, 1, 16, Extended80(48000))), AiffChunk("SSND", SsndBody(Pcm16Be({64})))}),
                     true, 1, 48000, {64 * k16}});
    cases.push_back({"WavBytesUnderAiffNameRefused", "a.aiff",
                     RiffWave({Fmt(1, 1, 48000, 16), Chunk("data", Pcm16Le({5}))}), false, 0, 0, {}, "FORM"});
    return cases;
}

class ReaderTable : public ::testing::TestWithParam<ReaderCase> {};

// Runs one row through the real file path and checks the result, the message and the log together.
TEST_P(ReaderTable, DecodesTheSamplesOrRefusesWithAReason) {
    const ReaderCase& c = GetParam();
    ScratchFolder folder;
    const auto file = folder.Write(c.fileName, c.bytes);
    ImpulseResponseData data;
    // Stale values go in first, so a refusal has to clear them and a success has to replace them;
    // a fresh struct would hide a reader that leaves its output alone.
    data.samples = {9.0f};
    data.channels = 9;
    std::string error;
    // The capture starts before the read, otherwise the error line would be missed.
    ScopedLogCapture log;
    const bool ok = ReadImpulseResponseFile(file, data, &error);
    // Stops here on a mismatch, as the checks below differ for success and refusal.
    ASSERT_EQ(ok, c.ok) << error;
    if (!c.ok) {
        EXPECT_TRUE(data.samples.empty());
        EXPECT_EQ(data.channels, 0);
        EXPECT_EQ(data.sampleRate, 0.0);
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        // The log line has to carry the same reason as the error string, followed by the path.
        EXPECT_TRUE(log.Contains("[ImpulseResponseReader] ERROR: " + error + ": " + file.string())) << log.Text();
        return;
    }
    EXPECT_TRUE(error.empty());
    EXPECT_EQ(data.channels, c.channels);
    EXPECT_EQ(data.sampleRate, c.rate);
    ASSERT_EQ(data.samples.size(), c.samples.size());
    // Exact comparison, with no tolerance: decoding must give these very floats.
    for (std::size_t i = 0; i < c.samples.size(); ++i) EXPECT_EQ(data.samples[i], c.samples[i]) << "sample " << i;
    EXPECT_EQ(log.Text(), "");
}

// GoogleTest builds test names from this string, so each row needs a unique name of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Files, ReaderTable, ::testing::ValuesIn(ReaderCases()),
                         [](const auto& info) { return std::string(info.param.name); });

struct ExtensionCase {
    const char* path;
    bool aiff;
};

class ReaderChoice : public ::testing::TestWithParam<ExtensionCase> {};

TEST_P(ReaderChoice, AiffOnlyForAifAndAiffInAnyCase) {
    EXPECT_EQ(IsAiffPath(GetParam().path), GetParam().aiff) << GetParam().path;
}

// Only the extension of the last path component counts, and text after a colon is ignored:
// "a.aiff:meta" is AIFF, "a.wav:x.aif" is not. "a.aifc" is not taken either, although AIFF-C
// content is read under .aif and .aiff.
INSTANTIATE_TEST_SUITE_P(Names, ReaderChoice,
                         ::testing::Values(ExtensionCase{"a.aif", true}, ExtensionCase{"a.aiff", true},
                                           ExtensionCase{"/x/CAB.AIF", true}, ExtensionCase{"room.AiFf", true},
                                           ExtensionCase{"a.aiff:meta", true}, ExtensionCase{"a.wav", false},
                                           ExtensionCase{"a.aifc", false}, ExtensionCase{"a.aif.wav", false},
                                           ExtensionCase{"folder.aiff/file", false}, ExtensionCase{"noextension", false},
                                           ExtensionCase{"..", false}, ExtensionCase{"a.wav:x.aif", false}));

TEST(ImpulseResponseReader, ExtendedRateDecodesThePublishedExample) {
    // The exponent 0x400E is 16398; less the bias of 16383 that is 15, so the top 16 bits of the
    // mantissa are the integer part: 0xAC44 = 44100.
    const std::uint8_t bytes[10] = {0x40, 0x0E, 0xAC, 0x44, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(DecodeExtended80(bytes), 44100.0);
    // Whole rates like these are exact in both formats, so encoding and decoding must return the
    // same number.
    for (double rate : {8000.0, 22050.0, 48000.0, 88200.0, 192000.0, 384000.0}) {
        const Bytes b = Extended80(rate);
        EXPECT_EQ(DecodeExtended80(b.data()), rate);
    }
}

TEST(ImpulseResponseReader, MissingFolderFifoAndDirectoryAreRefusedWithoutWaiting) {
    ScratchFolder folder;
    const auto fifo = folder.path() / "pipe.wav";
    // Opening a pipe for reading blocks until a writer appears, and none does here. A reader that
    // opened the path before checking its type would hang the test.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::filesystem::path path;
        const char* reason;
    };
    for (const Case& c : {Case{folder.path() / "missing.wav", "does not exist"}, Case{fifo, "not a regular file"},
                          Case{folder.path(), "not a regular file"}}) {
        ImpulseResponseData data;
        std::string error;
        EXPECT_FALSE(ReadImpulseResponseFile(c.path, data, &error)) << c.path;
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        EXPECT_TRUE(data.samples.empty());
    }
}

TEST(ImpulseResponseReader, MoreSamplesThanTheCapAreRefusedBeforeDecoding) {
    // One sample more than the cap, as 16-bit mono, with a size field that reads to the end.
    Bytes file = RiffWave({Chunk("fmt ", FmtBody(1, 1, 48000, 16)), Chunk("data", {}, false, 0xFFFFFFFF)});
    // The helper gets an empty body and the samples are appended here, two zero bytes each. The
    // size field claims everything up to the end, so the buffer length alone sets the sample
    // count.
    file.resize(file.size() + 2 * (kMaxImpulseSamples + 1), 0);
    ImpulseResponseData data;
    std::string error;
    // Calls the parser directly, so no file of this size has to be written.
    EXPECT_FALSE(ParseWavBytes(file, data, error));
    EXPECT_NE(error.find("more than"), std::string::npos) << error;
    EXPECT_TRUE(data.samples.empty());
    // Exactly the cap is still read.
    file.resize(file.size() - 2);
    // Dropping one sample lands on the cap itself, which is inclusive.
    EXPECT_TRUE(ParseWavBytes(file, data, error)) << error;
    EXPECT_EQ(data.samples.size(), kMaxImpulseSamples);
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
