// Impulse responses sort into cabinets and reverbs by word, by sound and by folder; the
// payload checks keep junk out of the library folder.

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "controller/resources/ResourceCategories.h"
#include "controller/resources/ResourcePayloadChecks.h"
#include "controller/resources/WavFileInfo.h"
#include "tests/storage/StorageTestSupport.h"

namespace tonewell::test {
namespace {

namespace fs = std::filesystem;

void Put16(std::string& s, std::uint16_t v) { s.push_back(char(v & 0xff)), s.push_back(char(v >> 8)); }
void Put32(std::string& s, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s.push_back(char((v >> (8 * i)) & 0xff));
}

// 16-bit mono WAV of an exponentially decaying noise burst: amplitude falls by 60 dB in
// t60 seconds.
std::string DecayWav(double t60, double seconds, std::uint32_t rate = 48000) {
    const std::uint32_t frames = static_cast<std::uint32_t>(seconds * rate);
    std::string s = "RIFF";
    Put32(s, 36 + frames * 2);
    s += "WAVEfmt ";
    Put32(s, 16);
    Put16(s, 1), Put16(s, 1), Put32(s, rate), Put32(s, rate * 2), Put16(s, 2), Put16(s, 16);
    s += "data";
    Put32(s, frames * 2);
    std::uint32_t noise = 12345;
    for (std::uint32_t i = 0; i < frames; ++i) {
        noise = noise * 1664525u + 1013904223u;
        const double white = (static_cast<double>(noise >> 8) / 8388608.0) - 1.0;
        const double env = std::pow(10.0, -3.0 * (i / double(rate)) / t60);
        Put16(s, static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(white * env * 30000.0))));
    }
    return s;
}

fs::path Write(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

TEST(ResourceCategories, TheSoundDecidesWhenNoWordDoes) {
    TempFolder temp;
    EXPECT_EQ(ClassifyImpulseResponseAudio(Write(temp.path() / "a.wav", DecayWav(0.02, 0.2))), "cab");
    EXPECT_EQ(ClassifyImpulseResponseAudio(Write(temp.path() / "b.wav", DecayWav(1.5, 2.0))), "reverb");
    EXPECT_FALSE(ClassifyImpulseResponseAudio(Write(temp.path() / "c.wav", "RIFF junk")));

    ResourceRecord r;
    r.type = "ir";
    r.filePath = temp.path() / "b.wav";
    EXPECT_EQ(NormalizeResourceCategory(r, "Cabinets"), "cab") << "the word wins over the sound";
    r.filePath = Write(temp.path() / "Halls" / "x.wav", "not audio");
    EXPECT_EQ(NormalizeResourceCategory(r, "mine"), "reverb") << "the folder's hint";
    r.filePath = temp.path() / "plain" / "x.wav";
    EXPECT_EQ(NormalizeResourceCategory(r, ""), "cab");
}

TEST(ResourceCategories, UserLabelsSurviveGenericWordsDoNot) {
    EXPECT_EQ(UserCategoryLabel("  My Amps "), "My Amps");
    EXPECT_FALSE(UserCategoryLabel("imported"));
    EXPECT_FALSE(UserCategoryLabel("Reverb"));
    EXPECT_FALSE(UserCategoryLabel(""));
    EXPECT_EQ(ResourceCategoryFromWord("Plate"), "reverb");
    EXPECT_FALSE(ResourceCategoryFromWord("amp"));
}

TEST(ResourceCategories, WavInfoReadsTheHeaderOnly) {
    TempFolder temp;
    const WavFileInfo info = ReadWavFileInfo(Write(temp.path() / "a.wav", DecayWav(0.1, 0.5, 44100)));
    EXPECT_TRUE(info.valid);
    EXPECT_EQ(info.sampleRate, 44100u);
    EXPECT_EQ(info.channels, 1);
    EXPECT_NEAR(info.durationSeconds, 0.5, 1e-4);
    EXPECT_FALSE(ReadWavFileInfo(Write(temp.path() / "b.wav", "FORM....AIFF")).valid);
}

struct PayloadCase {
    const char* name;
    const char* type;
    std::string bytes;
    bool accepted;
};

class ResourcePayload : public ::testing::TestWithParam<PayloadCase> {};

TEST_P(ResourcePayload, HeaderAndSizeAreChecked) {
    const PayloadCase& c = GetParam();
    EXPECT_EQ(!CheckResourcePayload(c.type, AsBytes(c.bytes)).has_value(), c.accepted);
}

INSTANTIATE_TEST_SUITE_P(
    Payloads, ResourcePayload,
    ::testing::Values(PayloadCase{"Model", "nam", " \n{\"version\":1}", true},
                      PayloadCase{"ModelWithMark", "nam", "\xEF\xBB\xBF{}", true},
                      PayloadCase{"ModelNotJsonObject", "nam", "[1,2]", false},
                      PayloadCase{"Wave", "ir", std::string("RIFF\x10\0\0\0WAVEfmt ", 16), true},
                      PayloadCase{"Aiff", "ir", std::string("FORM\0\0\0\x10" "AIFC", 12), true},
                      PayloadCase{"IrIsModel", "ir", "{}", false}, PayloadCase{"Empty", "nam", "", false},
                      PayloadCase{"Wasm", "wasm", std::string("\0asm\1\0\0\0", 8), true},
                      PayloadCase{"WasmJunk", "wasm", "MZ", false}, PayloadCase{"OtherTypeAnyHeader", "bin", "x", true},
                      PayloadCase{"TooLarge", "bin", std::string(kMaxResourcePayloadBytes + 1, 'x'), false}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace tonewell::test
