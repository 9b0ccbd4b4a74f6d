#include "plugin/editor/SinglePageBrowser.h"

#include "plugin/bridge/NavigationPolicy.h"

#include "platform/UrlLauncher.h"

#if defined(__linux__)
#include <dlfcn.h>
#endif

namespace tonewell {

namespace {

// JUCE loads GTK and WebKitGTK for the browser and closes them again at shutdown, while
// threads those libraries started may still run their code: the program then crashes on
// exit. One extra reference that is never released keeps them mapped until the process ends.
// Message thread only. Asked again until both are pinned: JUCE may load them after this
// browser was constructed, and at the latest they are loaded when it is destroyed.
void KeepBrowserLibrariesLoaded() {
#if defined(__linux__)
    static bool pinned[2] = {false, false};
    const char* names[2] = {"libgtk-3.so", "libwebkit2gtk-4.0.so"};
    for (int i = 0; i < 2; ++i)
        if (!pinned[i]) pinned[i] = dlopen(names[i], RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE) != nullptr;
#endif
}

} // namespace

SinglePageBrowser::SinglePageBrowser(const juce::WebBrowserComponent::Options& options, juce::String root)
    : juce::WebBrowserComponent(options), externalOpener(OpenUrlInDefaultBrowser), providerRoot(std::move(root)) {
    KeepBrowserLibrariesLoaded();
}

SinglePageBrowser::~SinglePageBrowser() {
    KeepBrowserLibrariesLoaded();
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
    return platform::OpenUrlInBrowser(url);
}

} // namespace tonewell
