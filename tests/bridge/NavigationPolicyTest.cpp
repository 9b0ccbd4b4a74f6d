/*
 * Runs a table of addresses through the two navigation decisions and compares both answers with
 * the row. The answers are independent: an address that loads inside as a page may still be
 * refused as a new window. Both functions take plain strings, so no server is needed.
 */
#include "plugin/bridge/NavigationPolicy.h"

#include <gtest/gtest.h>

#include <string>

namespace {
namespace TONEWELL_UNITY_ID {

using tonewell::NavigationDecision;

// Second argument of each decidePageLoad call. The StartAddress row extends it and expects to load
// inside, while decideNewWindow is not told of it and sends the same address to the browser.
constexpr const char* kProvider = "http://127.0.0.1:4711/";

struct NavCase {
    const char* name;
    std::string url;
    NavigationDecision pageLoad;
    NavigationDecision newWindow;
};

class NavigationPolicyCases : public ::testing::TestWithParam<NavCase> {};

TEST_P(NavigationPolicyCases, DecidesWhereAddressGoes)
{
    const auto& c = GetParam();
    EXPECT_EQ(tonewell::decidePageLoad(c.url, kProvider), c.pageLoad) << c.url;
    EXPECT_EQ(tonewell::decideNewWindow(c.url), c.newWindow) << c.url;
}

constexpr auto In = NavigationDecision::LoadInside;
constexpr auto Out = NavigationDecision::OpenInDefaultBrowser;
constexpr auto No = NavigationDecision::Refuse;

// The expected values stand in the order page load, new window. Neighbouring rows differ in one
// detail: WebHostPath loads inside, but LongerHostName and HostWithPort go out. Letter case counts
// as well: OtherWeb goes out, while CapitalSchemeOther is refused both ways.
INSTANTIATE_TEST_SUITE_P(
    Addresses, NavigationPolicyCases,
    ::testing::Values(
        NavCase{"StartAddress", "http://127.0.0.1:4711/?v=", In, Out},
        NavCase{"InlineData", "data:text/html,<p>x</p>", In, No}, NavCase{"Blank", "about:blank", In, No},
        NavCase{"LocalFile", "file:///tmp/x.html", In, No},
        NavCase{"WebHostOrigin", "https://quillvane.app", In, Out},
        NavCase{"WebHostPath", "https://quillvane.app/docs", In, Out},
        NavCase{"WebHostQuery", "https://quillvane.app?x=1", In, Out},
        NavCase{"WebHostCaseIgnored", "HTTPS://QUILLVANE.APP/x", In, No},
        NavCase{"LongerHostName", "https://quillvane.app.evil.example/", Out, Out},
        NavCase{"HostWithPort", "https://quillvane.app:8443/", Out, Out},
        NavCase{"ApiDataEndpoint", "https://api.quillvane.app/v1/tones", Out, Out},
        NavCase{"ApiEmbedCapitals", "https://api.quillvane.app/v1/EMBED/42", In, No},
        NavCase{"YouTube", "https://www.YouTube.com/watch?v=1", In, No},
        NavCase{"YouTubeNoCookie", "https://youtube-nocookie.com/embed/1", In, No},
        NavCase{"YouTubeShort", "https://youtu.be/1", In, No},
        NavCase{"YouTubeInPathOnly", "https://example.com/youtube.com", Out, Out},
        NavCase{"YouTubeLookalikeHost", "https://notyoutube.com/", Out, Out},
        NavCase{"OtherWeb", "https://example.com/", Out, Out},
        NavCase{"CapitalSchemeOther", "HTTPS://example.com/", No, No},
        NavCase{"Mailto", "mailto:a@b.c", No, No}, NavCase{"CustomProtocol", "quillvane://open", No, No}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace TONEWELL_UNITY_ID
} // namespace
