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
#include "tests/controller/ResourceTestFiles.h"
#include "tests/storage/StorageTestSupport.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

namespace fs = std::filesystem;

// Creates the missing folders first, so a test can name a new subfolder. Binary mode keeps newline
// bytes unchanged, and the temporary stream closes at the end of its statement, so the file is
// complete before the path is handed on.
fs::path Write(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

TEST(ResourceCategories, TheSoundDecidesWhenNoWordDoes) {
    TempFolder temp;
    EXPECT_EQ(ClassifyImpulseResponseAudio(Write(temp.path() / "a.wav", DecayWav(0.02, 0.2))), "cab");
    EXPECT_EQ(ClassifyImpulseResponseAudio(Write(temp.path() / "b.wav", DecayWav(1.5, 2.0))), "reverb");
    // Starts like a wave file but holds no sound to measure, so the answer is empty instead of a
    // guess.
    EXPECT_FALSE(ClassifyImpulseResponseAudio(Write(temp.path() / "c.wav", "RIFF junk")));
    // An AIFF impulse is sorted by its sound too, as the cabinet reads it.
    EXPECT_EQ(ClassifyImpulseResponseAudio(Write(temp.path() / "d.aiff", DecayAiff(0.02, 0.2, 44100))), "cab");
    EXPECT_EQ(ClassifyImpulseResponseAudio(Write(temp.path() / "e.aif", DecayAiff(1.5, 2.0))), "reverb");

    ResourceRecord r;
    r.type = "ir";
    r.filePath = temp.path() / "b.wav";
    EXPECT_EQ(NormalizeResourceCategory(r, "Cabinets"), "cab") << "the word wins over the sound";
    // Neither "mine" nor the unreadable content decides here, which leaves the folder name
    // "Halls".
    r.filePath = Write(temp.path() / "Halls" / "x.wav", "not audio");
    EXPECT_EQ(NormalizeResourceCategory(r, "mine"), "reverb") << "the folder's hint";
    // This file is never written and its folder gives no hint, so the result is the fallback,
    // "cab".
    r.filePath = temp.path() / "plain" / "x.wav";
    EXPECT_EQ(NormalizeResourceCategory(r, ""), "cab");
}

// A label is trimmed but keeps its letter case and inner spaces. Category words match in any case,
// as "Plate" does.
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
    // At 44100 Hz, half a second is 22050 frames; the tolerance allows about four frames either
    // way.
    EXPECT_NEAR(info.durationSeconds, 0.5, 1e-4);
    EXPECT_FALSE(ReadWavFileInfo(Write(temp.path() / "b.wav", "FORM....AIFF")).valid);
}

struct PayloadCase {
    const char* name;
    const char* type;
    std::string bytes;
    bool accepted;
    // A payload of this many bytes of 'x' instead of `bytes`: made in the test, not when the
    // cases are registered, since every process of this binary registers every case.
    std::uint64_t filler = 0;
};

class ResourcePayload : public ::testing::TestWithParam<PayloadCase> {};

TEST_P(ResourcePayload, HeaderAndSizeAreChecked) {
    const PayloadCase& c = GetParam();
    const std::string bytes = c.filler > 0 ? std::string(c.filler, 'x') : c.bytes;
    // The check returns a value when it refuses a payload, hence the negation.
    EXPECT_EQ(!CheckResourcePayload(c.type, AsBytes(bytes)).has_value(), c.accepted);
}

// Payloads with zero bytes pass their length explicitly; otherwise the string would end at the
// first zero, leaving the Wasm case empty. The Aiff literal is split because the "A" after \x10
// would be read as another hex digit. TooLarge is one byte over the limit and uses "bin", a type
// accepted with any header, so only its size can refuse it.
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
                      PayloadCase{"TooLarge", "bin", "", false, kMaxResourcePayloadBytes + 1}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
