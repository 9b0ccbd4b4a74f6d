/*
 * Runs the web view program as a child process and places its window inside this component. The
 * constructor starts the child and has the event loop watch its socket; readFromWebView takes
 * packets from it and passes them to handle, which embeds the window on the hello, answers
 * navigation questions and forwards page events. Layout, focus and load requests go the other way
 * as messages. Failures end in webViewFailed, which tears everything down through stopWebView and
 * leaves a heading and detail for paint. The helloSeen flag gates embedding and size messages, and
 * a null child turns the sending methods into no-ops.
 */
#include "plugin/editor/SinglePageBrowser.h"

#include "plugin/bridge/NavigationPolicy.h"
#include "plugin/editor/RetiredEmbed.h"
#include "platform/UrlLauncher.h"
#include "storage/StartupLog.h"

namespace tonewell {

namespace {

constexpr juce::uint32 kBackground = 0xFF101014; // the page's own background: no white flash
constexpr int kMaxPacketsPerWakeUp = 64;          // then the event loop gets its turn again

void Log(const juce::String& line) { StartupLog::Append(line.toStdString()); }

std::string ToStd(const juce::String& text) { return text.toStdString(); }

juce::String FromStd(const std::string& text) {
    return juce::String::fromUTF8(text.data(), static_cast<int>(text.size()));
}

} // namespace

// The event loop may still hold a copy of the socket callback for one round after this
// component went; the callback checks this first.
struct SinglePageBrowser::Liveness {
    // Set to null first thing in the browser's destructor; a non-null value means the browser may
    // still be called.
    SinglePageBrowser* owner = nullptr;
};

SinglePageBrowser::SinglePageBrowser(const juce::WebBrowserComponent::Options& options, juce::String root,
                                     std::filesystem::path webViewProgram)
    : externalOpener(OpenUrlInDefaultBrowser), providerRoot(std::move(root)),
      liveness(std::make_shared<Liveness>()) {
    liveness->owner = this;
    // Holds because paint fills the whole area with a colour of full alpha before anything else.
    setOpaque(true);
    if (webViewProgram.empty()) {
        problemHeading = "The web view program is missing";
        problemDetail = juce::String("The Quillvane Guitar UI cannot start because its web view program (") +
                        webview::kHelperFileName +
                        ") is not in the folder of the plug-in or program. Reinstall Quillvane Guitar, then open "
                        "the editor again.";
        return;
    }
    std::string error;
    webview::WebViewChild::Options childOptions;
    childOptions.program = webViewProgram;
    childOptions.userAgent = ToStd(options.getUserAgent());
    child = webview::WebViewChild::Start(childOptions, error);
    if (child == nullptr) {
        Log("[PluginEditor] web view could not start: " + FromStd(error));
        problemHeading = "The web view program could not start";
        problemDetail = FromStd(error);
        return;
    }
    Log("[PluginEditor] web view started: " + FromStd(webViewProgram.string()) + " (process " +
        juce::String(child->Pid()) + ")");
    // The callback holds a weak reference, so a copy left in the event loop neither keeps the
    // Liveness alive nor reaches a destroyed browser.
    std::weak_ptr<Liveness> weak = liveness;
    watchedSocketFd = child->SocketFd();
    juce::LinuxEventLoop::registerFdCallback(watchedSocketFd, [weak](int) {
        if (auto alive = weak.lock(); alive && alive->owner != nullptr) alive->owner->readFromWebView();
    });
}

SinglePageBrowser::~SinglePageBrowser() {
    // Cleared before the teardown, so a socket callback that still runs finds no owner, and a read
    // loop further up the stack stops at its next check.
    liveness->owner = nullptr;
    stopWebView();
    onNetworkError = nullptr;
    onPageFinished = nullptr;
}

int SinglePageBrowser::getWebViewProcessId() const noexcept { return child != nullptr ? child->Pid() : -1; }

void SinglePageBrowser::goToURL(const juce::String& url) {
    // Remembered even when no program runs, so getLastRequestedUrl also answers in the problem
    // state.
    lastRequestedUrl = url;
    if (child == nullptr) return;
    // Queued in the socket until the program has built its view and reads it.
    if (!child->Send(webview::TextMessage(webview::MessageType::Load, ToStd(url))))
        Log("[PluginEditor] web view did not take the address (too long, or the program is not reading)");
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

// The result decides what handle does next: true makes it load the error text as a page, false
// (also the answer without a callback) leaves the web view as it is.
bool SinglePageBrowser::pageLoadHadNetworkError(const juce::String& errorInfo) {
    return onNetworkError ? onNetworkError(errorInfo) : false;
}

void SinglePageBrowser::newWindowAttemptingToLoad(const juce::String& newURL) {
    if (decideNewWindow(newURL.toStdString()) == NavigationDecision::OpenInDefaultBrowser) openOutside(newURL);
}

void SinglePageBrowser::readFromWebView() {
    const std::shared_ptr<Liveness> alive = liveness; // a handler may destroy this component
    // The owner test must come before the child test: after a handler destroyed this component,
    // child is no longer readable, while the local alive still is. Packets beyond the 64th stay in
    // the socket and wake the loop again.
    for (int i = 0; i < kMaxPacketsPerWakeUp && alive->owner == this && child != nullptr; ++i) {
        webview::Message message;
        switch (child->ReceiveOne(message)) {
        case webview::WebViewChild::ReadResult::Message: handle(message); break;
        case webview::WebViewChild::ReadResult::Malformed:
            if (!malformedLogged) Log("[PluginEditor] web view sent a malformed message; dropped");
            malformedLogged = true;
            break;
        case webview::WebViewChild::ReadResult::WouldBlock: return;
        case webview::WebViewChild::ReadResult::Closed: {
            // Must precede Stop, which closes the socket; the watch would otherwise stay on a
            // closed descriptor number.
            unwatchSocket();
            // Waiting for the exit collects the status that ExitDescription reports. The text is
            // taken before webViewFailed, because that call resets child.
            child->Stop(std::chrono::milliseconds(200));
            const juce::String how = FromStd(child->ExitDescription());
            if (helloSeen)
                webViewFailed("The web view program stopped",
                              "It ended (" + how + "). Close the editor and open it again.");
            else
                webViewFailed("The web view program could not start",
                              "It ended (" + how + ") before showing the page. It needs WebKitGTK (Debian package "
                              "libwebkit2gtk-4.0-37) and an X11 display.");
            return;
        }
        }
    }
}

void SinglePageBrowser::handle(const webview::Message& message) {
    using webview::MessageType;
    switch (message.type) {
    case MessageType::Hello:
        // A repeated hello is ignored, so the window embedded first is never replaced.
        if (helloSeen) return;
        helloSeen = true;
        if (message.version != webview::kProtocolVersion || message.id == 0) {
            webViewFailed("The web view program does not match this plug-in",
                          "It speaks version " + juce::String(message.version) + ", this editor version " +
                              juce::String(webview::kProtocolVersion) + ". Reinstall Quillvane Guitar.");
            return;
        }
        // The id is the X window to embed. The two flags let it take keyboard focus and stop it
        // from resizing this component; the size is dictated from here.
        embed = std::make_unique<juce::XEmbedComponent>(static_cast<unsigned long>(message.id), true, false);
        addAndMakeVisible(*embed);
        embed->setBounds(getLocalBounds());
        // Earlier resized calls sent nothing because helloSeen was still false, so this is the
        // first size the program gets.
        sendSize();
        repaint();
        return;
    case MessageType::Navigation: {
        const bool allow = pageAboutToLoad(FromStd(message.text));
        // pageAboutToLoad is virtual and may have ended the web view; then nobody is left to
        // answer.
        if (child == nullptr) return;
        webview::Message answer;
        answer.type = MessageType::Decision;
        // Echoes the question's id so that the program can match the decision to the navigation it
        // asked about.
        answer.id = message.id;
        answer.allow = allow;
        child->Send(answer);
        return;
    }
    case MessageType::NewWindow: newWindowAttemptingToLoad(FromStd(message.text)); return;
    case MessageType::PageFinished: pageFinishedLoading(FromStd(message.text)); return;
    case MessageType::NetworkError: {
        const juce::String error = FromStd(message.text);
        Log("[PluginEditor] web view network error: " + error);
        // Goes through goToURL, so this data address also becomes the last requested one. Escaping
        // keeps characters such as # or % in the error from being read as part of the address
        // syntax.
        if (pageLoadHadNetworkError(error)) goToURL("data:text/plain," + juce::URL::addEscapeChars(error, false));
        return;
    }
    default:
        // Only this side sends the other types.
        if (!malformedLogged) Log("[PluginEditor] web view sent a message of the editor's own kind; dropped");
        malformedLogged = true;
        return;
    }
}

void SinglePageBrowser::webViewFailed(const juce::String& heading, const juce::String& detail) {
    Log("[PluginEditor] " + heading + ": " + detail);
    problemHeading = heading;
    problemDetail = detail;
    // Leaves child null, which also ends the loop in readFromWebView when the failure came from a
    // message.
    stopWebView();
    repaint();
}

// Can be called repeatedly: -1 marks that nothing is watched. A closed connection gets here twice,
// first from readFromWebView and then through stopWebView.
void SinglePageBrowser::unwatchSocket() {
    if (watchedSocketFd >= 0) juce::LinuxEventLoop::unregisterFdCallback(watchedSocketFd);
    watchedSocketFd = -1;
}

void SinglePageBrowser::stopWebView() {
    unwatchSocket();
    // The window goes back to the X server's root while its program is still there to own
    // it; only then is the program told to end.
    removeEmbeddedWindow();
    if (child != nullptr) {
        child->Stop();
        child.reset();
    }
}

void SinglePageBrowser::removeEmbeddedWindow() {
    // The move leaves embed null, so later layout and focus calls skip it, and a second call hands
    // over null, which RetireEmbed ignores.
    RetireEmbed(std::move(embed));
}

void SinglePageBrowser::paint(juce::Graphics& g) {
    g.fillAll(juce::Colour(kBackground));
    if (problemHeading.isEmpty()) return;
    // In an 800 by 600 component this leaves 752 by 552 starting at (24, 24); the heading takes y
    // 24 to 64 and the detail y 64 to 184.
    auto area = getLocalBounds().reduced(24);
    g.setColour(juce::Colour(0xFFEEEEEE));
    g.setFont(juce::Font(22.0f, juce::Font::bold));
    g.drawFittedText(problemHeading, area.removeFromTop(40), juce::Justification::topLeft, 2);
    g.setFont(juce::Font(15.0f));
    g.drawFittedText(problemDetail, area.removeFromTop(120), juce::Justification::topLeft, 6);
}

void SinglePageBrowser::resized() {
    if (embed != nullptr) embed->setBounds(getLocalBounds());
    sendSize();
}

// The program is told physical pixels, while the component measures logical ones: 800 by 600 at
// scale 1.5 is sent as 1200 by 900. Without a peer the scale counts as 1, and an empty component
// is sent as 1 by 1, never zero.
void SinglePageBrowser::sendSize() {
    if (child == nullptr || !helloSeen) return;
    const auto* peer = getPeer();
    const double scale = peer != nullptr ? peer->getPlatformScaleFactor() : 1.0;
    webview::Message size;
    size.type = webview::MessageType::Resize;
    size.width = static_cast<std::uint32_t>(juce::jmax(1, juce::roundToInt(getWidth() * scale)));
    size.height = static_cast<std::uint32_t>(juce::jmax(1, juce::roundToInt(getHeight() * scale)));
    child->Send(size);
}

// Focus is passed on twice: the embedding component takes it on the X side, and the message tells
// the program itself.
void SinglePageBrowser::focusGained(FocusChangeType) {
    if (embed != nullptr) embed->grabKeyboardFocus();
    if (child != nullptr) {
        webview::Message focus;
        focus.type = webview::MessageType::Focus;
        child->Send(focus);
    }
}

bool OpenUrlInDefaultBrowser(const std::string& url) {
    return platform::OpenUrlInBrowser(url);
}

} // namespace tonewell
