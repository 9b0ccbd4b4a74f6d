#pragma once

// What the embedded browser may load. The UI is a single page: its own provider address,
// local and inline content, the product's web pages and embeddable video and cloud pages
// load inside; other web addresses go to the default browser; anything else is refused.
// The JUCE browser subclass calls these from its newWindowAttemptingToLoad and
// pageAboutToLoad overrides.
//
// Pure functions, any thread; they allocate only temporaries.

#include <string_view>

namespace tonewell {

inline constexpr std::string_view kWebHostOrigin = "https://quillvane.app";
inline constexpr std::string_view kCloudApiBaseUrl = "https://api.quillvane.app/";

enum class NavigationDecision {
    LoadInside,
    OpenInDefaultBrowser,
    Refuse,
};

// The host of a URL as a URL parser reads it (after "scheme://", before the port, path,
// query or fragment, without user info), lower-cased.
std::string_view urlHostOf(std::string_view url);

bool isYouTubeUrl(std::string_view url);
bool isWebUiHostUrl(std::string_view url);
bool isApiEmbedUrl(std::string_view url);

// A navigation of the page to url; providerRoot is the resource provider's root address.
NavigationDecision decidePageLoad(std::string_view url, std::string_view providerRoot);

// A request to open url in a new window (never granted inside the browser).
NavigationDecision decideNewWindow(std::string_view url);

} // namespace tonewell
