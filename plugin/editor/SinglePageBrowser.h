#pragma once

// The embedded browser that shows the web UI. It keeps the UI a single page: only the
// bridge server's own pages, local and inline content, the product's web pages and a few
// embeddable video and cloud pages load inside; other web addresses go to the default
// browser; everything else is refused. New windows are never created.
//
// The web view itself is a separate program (quillvane-webview, GTK 3 + WebKitGTK) started
// for this component and embedded into its window through XEmbed, so a host's own toolkit
// (GTK 2 in some hosts) never meets GTK 3 and nothing of the host is forked. Every navigation
// the page attempts comes back here and is decided by the rules above. Without the program,
// or when it cannot start or stops, the component paints why instead of a page.
//
// Message thread only: every call, every callback. The program's socket is read from the
// framework's event loop (LinuxEventLoop), which the standalone program, JUCE's VST3 wrapper
// and the CLAP wrapper all service on the message thread. Allocates.

#include "plugin/webview/WebViewChild.h"

#include <juce_gui_basics/juce_gui_basics.h>
#include <juce_gui_extra/juce_gui_extra.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace tonewell {

class SinglePageBrowser : public juce::Component {
public:
    using PageFinished = std::function<void(const juce::String&)>;
    using NetworkError = std::function<bool(const juce::String&)>;
    // Opens a checked http/https address outside; false when it could not.
    using ExternalOpener = std::function<bool(const std::string&)>;

    // providerRoot: the bridge server's origin followed by "/". webViewProgram: the web view
    // program to start (empty: none; the component then shows that it is missing).
    SinglePageBrowser(const juce::WebBrowserComponent::Options& options, juce::String providerRoot,
                      std::filesystem::path webViewProgram = {});
    ~SinglePageBrowser() override;

    void setOnPageFinished(PageFinished callback) { onPageFinished = std::move(callback); }
    void setOnNetworkError(NetworkError callback) { onNetworkError = std::move(callback); }
    // Replaces the default-browser launcher (tests).
    void setExternalOpener(ExternalOpener opener) { externalOpener = std::move(opener); }

    // Sends the web view to the address (it asks pageAboutToLoad first, like any navigation).
    void goToURL(const juce::String& url);

    virtual bool pageAboutToLoad(const juce::String& newURL);
    virtual void pageFinishedLoading(const juce::String& url);
    virtual bool pageLoadHadNetworkError(const juce::String& errorInfo);
    virtual void newWindowAttemptingToLoad(const juce::String& newURL);

    // The last address given to goToURL.
    const juce::String& getLastRequestedUrl() const noexcept { return lastRequestedUrl; }
    // True while the web view program runs.
    bool isWebViewRunning() const noexcept { return child != nullptr; }
    // True once the program's window is embedded here.
    bool isWebViewEmbedded() const noexcept { return embed != nullptr; }
    // The program's process id, or -1.
    int getWebViewProcessId() const noexcept;
    // Empty while the web view is (or is becoming) usable; else what the component paints.
    const juce::String& getProblem() const noexcept { return problemHeading; }

    void paint(juce::Graphics& g) override;
    void resized() override;
    void focusGained(FocusChangeType cause) override;

private:
    struct Liveness;

    void openOutside(const juce::String& url);
    void readFromWebView();
    void handle(const webview::Message& message);
    // The program ended or misbehaved: stop it, drop its window, show why.
    void webViewFailed(const juce::String& heading, const juce::String& detail);
    void stopWebView();
    void unwatchSocket();
    void removeEmbeddedWindow();
    void sendSize();

    PageFinished onPageFinished;
    NetworkError onNetworkError;
    ExternalOpener externalOpener;
    juce::String providerRoot;
    juce::String lastRequestedUrl;
    juce::String problemHeading;
    juce::String problemDetail;
    bool helloSeen = false;
    bool malformedLogged = false;
    std::shared_ptr<Liveness> liveness;
    std::unique_ptr<webview::WebViewChild> child;
    // The socket the message loop watches for this browser, kept apart from the child's own
    // (which closes it when the program ends), so the watch always goes with the browser's
    // use of it: a watch left on a closed descriptor would be handed to the next editor's
    // program when the number is reused, and that editor's page would never come.
    int watchedSocketFd = -1;
    std::unique_ptr<juce::XEmbedComponent> embed;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(SinglePageBrowser)
};

// Starts the desktop's URL opener ("xdg-open") for an http or https address, without a
// shell, so the address cannot become a command. False for anything else (control
// characters, other schemes) or when the opener cannot be started. Any thread.
bool OpenUrlInDefaultBrowser(const std::string& url);

} // namespace tonewell
