#include "plugin/editor/SinglePageBrowser.h"

#include "plugin/bridge/NavigationPolicy.h"

#include <spawn.h>
#include <sys/wait.h>

#include <thread>

extern char** environ;

namespace tonewell {

SinglePageBrowser::SinglePageBrowser(const juce::WebBrowserComponent::Options& options, juce::String root)
    : juce::WebBrowserComponent(options), externalOpener(OpenUrlInDefaultBrowser), providerRoot(std::move(root)) {}

SinglePageBrowser::~SinglePageBrowser() {
    onNetworkError = nullptr;
    onPageFinished = nullptr;
}

void SinglePageBrowser::openOutside(const juce::String& url) {
    if (externalOpener) externalOpener(url.toStdString());
}

bool SinglePageBrowser::pageAboutToLoad(const juce::String& newURL) {
    const std::string url = newURL.toStdString();
    switch (decidePageLoad(url, providerRoot.toStdString())) {
    case NavigationDecision::LoadInside: return true;
    case NavigationDecision::OpenInDefaultBrowser: openOutside(newURL); return false;
    case NavigationDecision::Refuse: break;
    }
    return false;
}

void SinglePageBrowser::pageFinishedLoading(const juce::String& url) {
    if (onPageFinished) onPageFinished(url);
}

bool SinglePageBrowser::pageLoadHadNetworkError(const juce::String& errorInfo) {
    return onNetworkError ? onNetworkError(errorInfo) : false;
}

void SinglePageBrowser::newWindowAttemptingToLoad(const juce::String& newURL) {
    if (decideNewWindow(newURL.toStdString()) == NavigationDecision::OpenInDefaultBrowser) openOutside(newURL);
}

bool OpenUrlInDefaultBrowser(const std::string& url) {
    if (url.rfind("https://", 0) != 0 && url.rfind("http://", 0) != 0) return false;
    for (const char c : url) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x21 || b == 0x7f) return false; // spaces and control characters
    }
    std::string program = "xdg-open";
    std::string argument = url;
    char* argv[] = {program.data(), argument.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ) != 0) return false;
    // Reap the opener without making the caller wait for it.
    std::thread([pid] {
        int status = 0;
        waitpid(pid, &status, 0);
    }).detach();
    return true;
}

} // namespace tonewell
