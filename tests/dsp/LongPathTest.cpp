#include "engine/dsp/LongPath.h"
#include "engine/dsp/LongPathAliases.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace tonewell {
namespace {
namespace TONEWELL_UNITY_ID {

// A path of exactly `length` characters: prefix, then filler, then ".nam".
std::wstring PathOfLength(const std::wstring& prefix, std::size_t length) {
    // The prefix must leave room for the four characters of the extension, or the result comes out
    // longer than `length`. Filler at index 39, 79 and so on is a backslash, which keeps each
    // filler component below 40 characters.
    std::wstring p = prefix;
    while (p.size() + 4 < length) p += (p.size() % 40 == 39) ? L'\\' : L'a';
    return p + L".nam";
}

TEST(LongPath, ClassicLengthBoundaryIs247Characters) {
    const std::wstring at247 = PathOfLength(L"C:\\Users\\me\\", 247);
    const std::wstring at248 = PathOfLength(L"C:\\Users\\me\\", 248);
    ASSERT_EQ(at247.size(), 247u);
    ASSERT_EQ(at248.size(), 248u);
    // Path length alone decides here: 247 characters come back as they are, and one more adds the
    // four-character prefix, giving 252.
    EXPECT_EQ(ToExtendedLengthPath(at247), at247);
    EXPECT_EQ(ToExtendedLengthPath(at248), L"\\\\?\\" + at248);
}

// The 300-character entries are past the length limit, so it is their form that keeps them
// unchanged. The short absolute path keeps its dot-dot, which shows that normalising is tied to
// the rewriting.
TEST(LongPath, PathsThatMustStayUnchanged) {
    struct Case {
        const char* name;
        std::wstring path;
    } cases[] = {
        {"already extended", PathOfLength(L"\\\\?\\C:\\models\\", 300)},
        {"device namespace", PathOfLength(L"\\\\.\\C:\\models\\", 300)},
        {"forward extended", PathOfLength(L"//?/C:/models/", 300)},
        {"relative", PathOfLength(L"models\\", 300)},
        {"drive relative", PathOfLength(L"C:models\\", 300)},
        {"rooted without drive", PathOfLength(L"\\models\\", 300)},
        {"short absolute", L"C:\\a\\..\\b.wav"},
        {"empty", L""},
    };
    for (const auto& c : cases) EXPECT_EQ(ToExtendedLengthPath(c.path), c.path) << c.name;
}

TEST(LongPath, NormalisesSeparatorsAndDotElements) {
    // 260 characters put every input over the limit, whatever folder part precedes them.
    const std::wstring tail(260, L'x');
    struct Case {
        const char* name;
        std::wstring in, out;
    } cases[] = {
        {"forward separators", L"C:/Users/me/" + tail, L"\\\\?\\C:\\Users\\me\\" + tail},
        {"dot and dot-dot", L"D:\\lib\\.\\irs\\..\\models\\" + tail, L"\\\\?\\D:\\lib\\models\\" + tail},
        {"doubled separators", L"C:\\\\a//b\\" + tail, L"\\\\?\\C:\\a\\b\\" + tail},
        {"dot-dot at root stays at root", L"C:\\..\\..\\" + tail, L"\\\\?\\C:\\" + tail},
        {"trailing separator kept", L"C:\\" + tail + L"\\", L"\\\\?\\C:\\" + tail + L"\\"},
        {"unc share", L"\\\\server\\share\\folder\\" + tail, L"\\\\?\\UNC\\server\\share\\folder\\" + tail},
        {"unc forward", L"//server/share/" + tail, L"\\\\?\\UNC\\server\\share\\" + tail},
        {"unc with dots", L"\\\\nas\\tones\\old\\..\\new\\" + tail, L"\\\\?\\UNC\\nas\\tones\\new\\" + tail},
    };
    // Windows does not resolve dots or forward slashes behind \\?\, so they have to be gone from
    // the result. All three function names must give the same text.
    for (const auto& c : cases) {
        EXPECT_EQ(ToExtendedLengthPath(c.in), c.out) << c.name;
        EXPECT_EQ(ToLongPath(c.in), c.out) << c.name;
        EXPECT_EQ(LongPathForm(c.in), c.out) << c.name;
    }
}

TEST(LongPath, ExistsReportsWithoutThrowing) {
    const tonewell::test::TempFolder folder("long-path-probe");
    const std::filesystem::path& dir = folder.path();
    const auto file = dir / "probe.txt";
    // The temporary stream is destroyed at the end of this statement, so the file is closed before
    // it is probed.
    std::ofstream(file) << "x";
    EXPECT_TRUE(LongPathExists(file.wstring()));
    EXPECT_TRUE(PathExists(dir.wstring()));
    EXPECT_FALSE(LongPathExists((dir / "missing.wav").wstring()));
    EXPECT_FALSE(LongPathExists(L""));
    EXPECT_FALSE(LongPathExists(L"\\\\unreachable-server\\share\\" + std::wstring(300, L'q')));
    // A single component of 5000 characters must also give false; an exception would fail the
    // test.
    EXPECT_FALSE(LongPathExists(std::wstring(5000, L'z')));
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell
