/*
 * Checks how a page address becomes the bytes of a UI file, first through the helper functions one
 * at a time and then through getResource as a whole. The tables feed single values to the helpers,
 * so a failing row points at the step that broke. The fixture then lays out a temporary resource
 * root, hands getResource a context pointing at it and compares type, body, fallback flag and log
 * lines. Log lines pile up in the fixture across calls, so a test that counts them depends on the
 * requests made before.
 */
#include "plugin/bridge/ResourceProvider.h"

#include "tests/bridge/BridgeTestFolder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {
namespace TONEWELL_UNITY_ID {

using namespace tonewell;
namespace fs = std::filesystem;

constexpr const char* kVirtualHost = "http://quillvane.ui/";

std::string asText(const std::vector<std::uint8_t>& body)
{
    return std::string(body.begin(), body.end());
}

struct StripCase {
    // Becomes the last part of the test's name, so it must be unique within its table and hold
    // only letters and digits.
    const char* name;
    const char* address;
    const char* expected;
};

class StripResourcePathCases : public ::testing::TestWithParam<StripCase> {};

TEST_P(StripResourcePathCases, ReducesAddressToRelativePath)
{
    EXPECT_EQ(stripResourcePath(GetParam().address, kVirtualHost), GetParam().expected);
}

// Pins the cutting rules: query and fragment go, a single leading slash or the host prefix goes,
// and an empty remainder turns into index.html. "//x.js" keeps its second slash and comes out as
// "/x.js", which the path check below refuses, so stripping must not swallow further slashes.
INSTANTIATE_TEST_SUITE_P(
    Addresses, StripResourcePathCases,
    ::testing::Values(StripCase{"Root", "/", "index.html"}, StripCase{"RootWithQuery", "/?v=1700000000000", "index.html"},
                      StripCase{"Empty", "", "index.html"}, StripCase{"FragmentOnly", "#top", "index.html"},
                      StripCase{"QueryAndFragment", "/css/app.css?x=1#y", "css/app.css"},
                      StripCase{"VirtualHost", "http://quillvane.ui/dist/app.js", "dist/app.js"},
                      StripCase{"VirtualHostSecondSlash", "http://quillvane.ui//dist/app.js", "/dist/app.js"},
                      StripCase{"OnlyOneSlashRemoved", "//x.js", "/x.js"}),
    [](const auto& info) { return std::string(info.param.name); });

struct SafeCase {
    const char* name;
    // A std::string because the NulByte row needs its nine bytes, "a.js", a NUL and ".png". A
    // const char* would end at the NUL and test plain "a.js", which is safe.
    std::string path;
    bool safe;
};

class IsSafeRelativePathCases : public ::testing::TestWithParam<SafeCase> {};

TEST_P(IsSafeRelativePathCases, JudgesPath)
{
    EXPECT_EQ(isSafeRelativePath(GetParam().path), GetParam().safe);
}

// The check works on the text as it stands and decodes no percent escapes, so "%2e%2e" is an
// ordinary folder name. Empty pieces are refused as well as dot pieces, which is why both
// "a//b.js" and "css/" fail. Backslashes separate pieces too, and a colon is refused wherever it
// stands.
INSTANTIATE_TEST_SUITE_P(
    Paths, IsSafeRelativePathCases,
    ::testing::Values(SafeCase{"Plain", "app.js", true}, SafeCase{"Nested", "css/fonts/a.woff2", true},
                      SafeCase{"EncodedDotsAreLiteralNames", "%2e%2e/x.js", true},
                      SafeCase{"HiddenPiece", ".hidden/a.js", true}, SafeCase{"Empty", "", false},
                      SafeCase{"LeadingSlash", "/x.js", false}, SafeCase{"LeadingBackslash", "\\x.js", false},
                      SafeCase{"DriveLetter", "C:/x.js", false}, SafeCase{"ColonInside", "css:x", false},
                      SafeCase{"ParentFirst", "../x.js", false}, SafeCase{"ParentInside", "a/../b.js", false},
                      SafeCase{"Dot", "a/./b.js", false}, SafeCase{"DoubleSlash", "a//b.js", false},
                      SafeCase{"TrailingSlash", "css/", false}, SafeCase{"BackslashParent", "a\\..\\b.js", false},
                      SafeCase{"NulByte", std::string("a.js\0.png", 9), false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MimeTypeForExtension, FollowsTheTableIgnoringCase)
{
    // Extensions come without their dot. An empty or unlisted one gets application/octet-stream,
    // and "mjs" shows that nothing is matched by resemblance to "js".
    const std::pair<const char*, const char*> table[] = {
        {"htm", "text/html; charset=utf-8"}, {"HTML", "text/html; charset=utf-8"}, {"txt", "text/plain"},
        {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"}, {"svg", "image/svg+xml"}, {"ico", "image/vnd.microsoft.icon"},
        {"json", "application/json"}, {"png", "image/png"}, {"css", "text/css"}, {"map", "application/json"},
        {"JS", "text/javascript"}, {"js", "text/javascript"}, {"woff2", "font/woff2"}, {"gz", "application/octet-stream"},
        {"", "application/octet-stream"}, {"mjs", "application/octet-stream"}};
    for (const auto& [ext, mime] : table)
        EXPECT_EQ(mimeTypeForExtension(ext), mime) << ext;
}

TEST(PrependUtf8Bom, AddsMarkOnlyWhenMissing)
{
    // An empty body still gets the three mark bytes; emptiness is no exception.
    std::vector<std::uint8_t> empty;
    prependUtf8BomIfMissing(empty);
    EXPECT_EQ(empty, (std::vector<std::uint8_t>{0xEF, 0xBB, 0xBF}));
    std::vector<std::uint8_t> with{0xEF, 0xBB, 0xBF, 'a'};
    prependUtf8BomIfMissing(with);
    // The size is enough here: a second mark would make it seven bytes instead of four.
    EXPECT_EQ(with.size(), 4u);
    std::vector<std::uint8_t> without{'<', 'p'};
    prependUtf8BomIfMissing(without);
    EXPECT_EQ(without, (std::vector<std::uint8_t>{0xEF, 0xBB, 0xBF, '<', 'p'}));
}

class GetResourceTest : public ::testing::Test {
protected:
    tonewell::test::BridgeFolder folder;
    std::vector<std::string> lines;

    // Takes the folder that contains "ui", not "ui" itself, which is why the tests write to
    // "ui/..." but request "/...". The log callback captures the fixture and copies each line,
    // since a string_view need not outlive the call. takeCached stays unset, so files come from
    // disk unless a test fills it in.
    ResourceRequestContext Context(const fs::path& root)
    {
        ResourceRequestContext c;
        c.resourceRoot = root;
        c.virtualHostUrl = kVirtualHost;
        c.log = [this](std::string_view line) { lines.emplace_back(line); };
        return c;
    }
};

TEST_F(GetResourceTest, ServesFilesWithTypeAndHtmlMark)
{
    folder.Write("ui/index.html", "<p>hi</p>");
    folder.Write("ui/APP.JS", "let a = 1;");
    // The explicit length keeps the NUL and the byte after it. The body must come back unchanged,
    // and of "tar.gz" only the last extension decides the type.
    folder.Write("ui/archive.tar.gz", std::string("\x1f\x8b\0\x01", 4));
    auto page = getResource(Context(folder.Path()), "/?v=1");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->mimeType, "text/html; charset=utf-8");
    // Only the HTML body gains the mark; the script and the archive below are compared without
    // one.
    EXPECT_EQ(asText(page->body), "\xEF\xBB\xBF<p>hi</p>");
    EXPECT_FALSE(page->isFallbackPage);
    auto js = getResource(Context(folder.Path()), "/APP.JS");
    ASSERT_TRUE(js);
    EXPECT_EQ(js->mimeType, "text/javascript");
    EXPECT_EQ(asText(js->body), "let a = 1;");
    auto gz = getResource(Context(folder.Path()), "/archive.tar.gz");
    ASSERT_TRUE(gz);
    EXPECT_EQ(gz->mimeType, "application/octet-stream");
    EXPECT_EQ(asText(gz->body), std::string("\x1f\x8b\0\x01", 4));
    EXPECT_TRUE(lines.empty());
}

TEST_F(GetResourceTest, RefusesUnsafePathAndLogsIt)
{
    folder.Write("ui/index.html", "x");
    folder.Write("secret.txt", "secret");
    // Stripping leaves "../secret.txt". That file does exist next to the ui folder, so a plain
    // join would find it, and the empty result proves a refusal, not a miss.
    EXPECT_FALSE(getResource(Context(folder.Path()), "/../secret.txt"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "[getResource] rejected unsafe path: ../secret.txt");
}

TEST_F(GetResourceTest, RefusesLinkLeadingOutOfTheUiFolder)
{
    folder.Write("ui/index.html", "x");
    const auto secret = folder.Write("outside/secret.txt", "secret");
    fs::create_symlink(secret, folder.Path() / "ui" / "leak.txt");
    fs::create_directory_symlink(folder.Path() / "outside", folder.Path() / "ui" / "dir");
    // Both addresses pass the text check, as they hold no dot pieces. Only following the links
    // shows that they end outside ui, once through the file itself and once through a folder on
    // the way.
    EXPECT_FALSE(getResource(Context(folder.Path()), "/leak.txt"));
    EXPECT_FALSE(getResource(Context(folder.Path()), "/dir/secret.txt"));
    // A link that stays inside is fine.
    folder.Write("ui/real.css", "a{}");
    fs::create_symlink(folder.Path() / "ui" / "real.css", folder.Path() / "ui" / "alias.css");
    auto css = getResource(Context(folder.Path()), "/alias.css");
    ASSERT_TRUE(css);
    EXPECT_EQ(asText(css->body), "a{}");
}

TEST_F(GetResourceTest, MissingRootGivesFallbackOnlyForIndex)
{
    auto page = getResource(Context({}), "/");
    ASSERT_TRUE(page);
    EXPECT_TRUE(page->isFallbackPage);
    const std::string text = asText(page->body);
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test: the mark first, then the doctype.
    EXPECT_EQ(text.rfind("\xEF\xBB\xBF<!doctype html>", 0), 0u);
    EXPECT_NE(text.find("<h1>UI not found</h1>"), std::string::npos);
    EXPECT_NE(text.find("<p>Resource root: </p></body></html>"), std::string::npos);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "[getResource] resourceRoot invalid () for: index.html");
    EXPECT_EQ(lines[1], "[getResource] serving fallback index.html (resources not found)");
    // Cleared so that the next count covers the script request alone. It logs one line, not two,
    // because no fallback is served for it.
    lines.clear();
    EXPECT_FALSE(getResource(Context({}), "/app.js"));
    EXPECT_EQ(lines.size(), 1u);
    // The fallback compares the name with case, unlike the extension lookup.
    EXPECT_FALSE(getResource(Context({}), "/INDEX.HTML"));
}

TEST_F(GetResourceTest, FallbackEscapesTheRootAsHtml)
{
    // The slash inside "</script>" splits this into two nested folders, and the page shows the
    // path joined again. The ui folder exists but holds no index.html, so the request gets past
    // the root check and fails at the file, giving a MISS line first.
    const fs::path root = folder.Path() / "<script>alert('x')</script>&";
    fs::create_directories(root / "ui");
    auto page = getResource(Context(root), "/");
    ASSERT_TRUE(page);
    EXPECT_TRUE(page->isFallbackPage);
    const std::string text = asText(page->body);
    EXPECT_EQ(text.find("<script>"), std::string::npos);
    EXPECT_NE(text.find("&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;&amp;</p>"), std::string::npos);
    // The log line keeps the raw path; only the page text is escaped.
    EXPECT_EQ(lines.front(), "[getResource] MISS " + (root / "ui" / "index.html").string());
}

TEST_F(GetResourceTest, CachedBytesAreTakenOnceThenDiskIsRead)
{
    folder.Write("ui/app.js", "disk");
    int calls = 0;
    auto context = Context(folder.Path());
    context.takeCached = [&](const fs::path& p) -> std::optional<std::vector<std::uint8_t>> {
        // The counter goes up before the path is compared, so only the very first call can deliver
        // the cached bytes. If getResource asked for another path, that chance would be lost and
        // the first expectation would see "disk".
        if (calls++ == 0 && p == folder.Path() / "ui" / "app.js")
            return std::vector<std::uint8_t>{'c', 'a', 'c', 'h', 'e'};
        return std::nullopt;
    };
    EXPECT_EQ(asText(getResource(context, "/app.js")->body), "cache");
    EXPECT_EQ(asText(getResource(context, "/app.js")->body), "disk");
}

} // namespace TONEWELL_UNITY_ID
} // namespace
