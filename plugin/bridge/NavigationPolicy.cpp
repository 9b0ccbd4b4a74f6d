#include "plugin/bridge/NavigationPolicy.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace tonewell {

namespace {

bool startsWith(std::string_view text, std::string_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}

char lower(char c)
{
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix)
{
    if (text.size() < prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (lower(text[i]) != lower(prefix[i]))
            return false;
    }
    return true;
}

std::string toLower(std::string_view text)
{
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), lower);
    return out;
}

bool isWeb(std::string_view url)
{
    return startsWith(url, "https://") || startsWith(url, "http://");
}

} // namespace

std::string_view urlHostOf(std::string_view url)
{
    const auto scheme = url.find("://");
    if (scheme == std::string_view::npos)
        return {};
    std::string_view rest = url.substr(scheme + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (const auto at = rest.rfind('@'); at != std::string_view::npos)
        rest.remove_prefix(at + 1);
    if (!rest.empty() && rest.front() == '[')
        return rest.substr(0, rest.find(']') + 1);
    return rest.substr(0, rest.find(':'));
}

bool isYouTubeUrl(std::string_view url)
{
    static constexpr std::string_view kDomains[] = {"youtube.com", "youtube-nocookie.com", "youtu.be"};
    const std::string host = toLower(urlHostOf(url));
    for (const auto domain : kDomains) {
        if (host == domain)
            return true;
        if (host.size() > domain.size() + 1 && host.compare(host.size() - domain.size(), domain.size(), domain) == 0
            && host[host.size() - domain.size() - 1] == '.')
            return true;
    }
    return false;
}

bool isWebUiHostUrl(std::string_view url)
{
    if (!startsWithIgnoringCase(url, kWebHostOrigin))
        return false;
    if (url.size() == kWebHostOrigin.size())
        return true;
    const char next = url[kWebHostOrigin.size()];
    return next == '/' || next == '?';
}

bool isApiEmbedUrl(std::string_view url)
{
    return startsWithIgnoringCase(url, kCloudApiBaseUrl) && toLower(url).find("/embed/") != std::string::npos;
}

NavigationDecision decidePageLoad(std::string_view url, std::string_view providerRoot)
{
    if ((!providerRoot.empty() && startsWith(url, providerRoot)) || startsWith(url, "file://")
        || startsWith(url, "about:blank") || startsWith(url, "data:") || isYouTubeUrl(url) || isWebUiHostUrl(url)
        || isApiEmbedUrl(url))
        return NavigationDecision::LoadInside;
    if (isWeb(url))
        return NavigationDecision::OpenInDefaultBrowser;
    return NavigationDecision::Refuse;
}

NavigationDecision decideNewWindow(std::string_view url)
{
    if (isYouTubeUrl(url) || isApiEmbedUrl(url))
        return NavigationDecision::Refuse;
    if (isWeb(url))
        return NavigationDecision::OpenInDefaultBrowser;
    return NavigationDecision::Refuse;
}

} // namespace tonewell
