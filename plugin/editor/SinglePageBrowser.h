#pragma once

// The embedded browser that shows the web UI. It keeps the UI a single page: only the
// bridge server's own pages, local and inline content, the product's web pages and a few
// embeddable video and cloud pages load inside; other web addresses go to the default
// browser; everything else is refused. New windows are never created.
//
// Message thread only (JUCE calls every override there). Allocates.

#include <juce_gui_extra/juce_gui_extra.h>

#include <functional>
#include <string>

namespace tonewell {

class SinglePageBrowser : public juce::WebBrowserComponent {
public:
    using PageFinished = std::function<void(const juce::String&)>;
    using NetworkError = std::function<bool(const juce::String&)>;
    // Opens a checked http/https address outside; false when it could not.
    using ExternalOpener = std::function<bool(const std::string&)>;

    // providerRoot: the bridge server's origin followed by "/".
    SinglePageBrowser(const juce::WebBrowserComponent::Options& options, juce::String providerRoot);
    ~SinglePageBrowser() override;

    void setOnPageFinished(PageFinished callback) { onPageFinished = std::move(callback); }
    void setOnNetworkError(NetworkError callback) { onNetworkError = std::move(callback); }
    // Replaces the default-browser launcher (tests).
    void setExternalOpener(ExternalOpener opener) { externalOpener = std::move(opener); }

    bool pageAboutToLoad(const juce::String& newURL) override;
    void pageFinishedLoading(const juce::String& url) override;
    bool pageLoadHadNetworkError(const juce::String& errorInfo) override;
    void newWindowAttemptingToLoad(const juce::String& newURL) override;

private:
    void openOutside(const juce::String& url);

    PageFinished onPageFinished;
    NetworkError onNetworkError;
    ExternalOpener externalOpener;
    juce::String providerRoot;
};

// Starts the desktop's URL opener ("xdg-open") for an http or https address, without a
// shell, so the address cannot become a command. False for anything else (control
// characters, other schemes) or when the opener cannot be started. Any thread.
bool OpenUrlInDefaultBrowser(const std::string& url);

} // namespace tonewell
