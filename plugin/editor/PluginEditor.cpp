/*
 * Wires an embedded browser to a local bridge server and to the plug-in adapter. The constructor
 * finds the UI folder, starts the server, creates the browser, begins prefetching and then opens
 * either the served page or a built-in fallback page. Page messages arrive on a server thread and
 * are posted to the message thread before they reach the adapter, while adapter messages go out
 * through the bridge. The destructor undoes this in an order that keeps late callbacks away from a
 * half-destroyed editor.
 */
#include "plugin/editor/PluginEditor.h"

#include "plugin/adapter/PluginProcessorAdapter.h"
#include "plugin/bridge/LegacyProfileSweep.h"
#include "plugin/bridge/ResourceRoot.h"
#include "plugin/editor/DeepLink.h"
#include "plugin/editor/Prefetcher.h"
#include "plugin/webview/WebViewChild.h"
#include "storage/StartupLog.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

namespace tonewell {

namespace {

void Log(const std::string& line) { StartupLog::Append(line); }

// Goes through UTF-8 so that non-ASCII folder names survive; the cast is needed because u8string()
// holds char8_t while JUCE takes const char*.
juce::String FromPath(const std::filesystem::path& path) {
    const std::u8string u8 = path.u8string();
    return juce::String::fromUTF8(reinterpret_cast<const char*>(u8.data()), static_cast<int>(u8.size()));
}

} // namespace

juce::WebBrowserComponent::Options buildBrowserOptions(PluginEditor&) {
    return juce::WebBrowserComponent::Options{}
        .withBackend(juce::WebBrowserComponent::Options::Backend::defaultBackend)
        .withKeepPageLoadedWhenBrowserIsHidden();
}

// Returns the whole page as a data: address, so it can be shown without the bridge server or the
// resource folder. The markup is escaped because characters such as "#" and "%" have their own
// meaning in an address.
juce::String PluginEditor::FallbackPageAddress() {
    const juce::String head =
        "<!doctype html><html><head><meta charset=\"utf-8\"><title>Quillvane Guitar</title></head>"
        "<body style=\"font-family:sans-serif;background:#101014;color:#eee;padding:24px;line-height:1.5;\">";
#if defined(_WIN32)
    const juce::String link = "https://developer.microsoft.com/microsoft-edge/webview2/";
    const juce::String html = head +
        "<h2>Microsoft Edge WebView2 Runtime is required</h2>"
        "<p>The Quillvane Guitar UI cannot start because WebView2 is not available.</p>"
        "<p>Install the runtime, then restart the app.</p>"
        "<p>Download: <a style=\"color:#8ab4ff\" href=\"" + link + "\">" + link + "</a></p></body></html>";
#else
    // Here the web view is WebKitGTK, loaded at run time.
    const juce::String html = head +
        "<h2>WebKitGTK is required</h2>"
        "<p>The Quillvane Guitar UI cannot start because the WebKitGTK web view (libwebkit2gtk-4.0) is not available.</p>"
        "<p>Install it (Debian package libwebkit2gtk-4.0-37), then restart the app.</p></body></html>";
#endif
    return "data:text/html;charset=UTF-8," + juce::URL::addEscapeChars(html, false);
}

PluginEditor::PluginEditor(PluginProcessorAdapter& owner)
    : quillvane::editor::QuillvaneEditorBase(owner, kSizeLimits), liveness(std::make_shared<Liveness>()) {
    // Must be set before the bridge starts, since messages posted from the page reach the editor
    // through this pointer.
    liveness->editor.store(this);

    const std::filesystem::path module = currentModuleFile();
    const std::filesystem::path root = resolveEditorResourceRoot(owner.GetResourceRoot(), module,
                                                                 [](std::string_view line) { Log(std::string(line)); });
    resourceRoot = FromPath(root);

    PageBridgeServer::Options bridgeOptions;
    bridgeOptions.resourceRoot = root;
    bridgeOptions.log = [](std::string_view line) { Log(std::string(line)); };
    // The cache is keyed by exact full path text, so "." and ".." parts are folded first;
    // otherwise ui/css/../index.html would miss the entry for ui/index.html.
    bridgeOptions.takeCached = [](const std::filesystem::path& file) {
        return Prefetcher::takeFile(FromPath(file.lexically_normal()));
    };
    // The callback holds only a weak reference, so a message still queued after the editor has
    // gone neither keeps the state alive nor touches the editor.
    std::weak_ptr<Liveness> weak = liveness;
    auto fromPage = [weak](const std::string& text) {
        // Server thread: the filter runs on the message thread, and only while the editor lives.
        juce::MessageManager::callAsync([weak, text] {
            // The destructor clears the pointer on this same thread, so the editor cannot
            // disappear between this check and the call below.
            auto alive = weak.lock();
            PluginEditor* editor = alive ? alive->editor.load() : nullptr;
            if (editor != nullptr)
                editor->adapter.filterUiMessage(juce::String::fromUTF8(text.data(), static_cast<int>(text.size())));
        });
    };
    // A failed start is logged and leaves bridge null. Construction continues, and the later steps
    // test the pointer and fall back to the built-in page.
    try {
        bridge = std::make_unique<PageBridgeServer>(std::move(bridgeOptions), fromPage);
        bridge->Start();
    } catch (const std::exception& e) {
        Log(std::string("[PluginEditor] page bridge could not start: ") + e.what());
        bridge.reset();
    }

    // The web view program ships in the module's own folder and is looked for nowhere else.
    const std::filesystem::path webViewProgram = webview::FindHelperBeside(module);
    if (webViewProgram.empty())
        Log("[PluginEditor] web view program missing: " +
            (module.parent_path() / webview::kHelperFileName).string());
    const juce::String providerRoot = bridge ? juce::String(bridge->Origin() + "/") : juce::String();
    browser = std::make_unique<SinglePageBrowser>(buildBrowserOptions(*this), providerRoot, webViewProgram);
    // Started before the browser is sent to the page, so that files can already be in memory when
    // the page asks for them.
    if (root.empty() == false) Prefetcher::startPrefetch(juce::File(resourceRoot).getChildFile("ui"));
    addAndMakeVisible(*browser);
    browser->setOnPageFinished([this](const juce::String& url) { onPageReady(url); });
    owner.setUiMessageSink([this](const juce::String& text) { sendToPage(text); });

    const bool supported = browser->isWebViewRunning();
    Log(std::string("[PluginEditor] WebView2 supported: ") + (supported ? "YES" : "NO"));
    startLegacyProfileSweepOnce();

    if (supported && bridge) {
        // The "&" relies on StartUrl() already carrying a query. The millisecond time makes the
        // address differ from one opening to the next.
        startUrl = juce::String(bridge->StartUrl()) + "&v=" + juce::String(juce::Time::currentTimeMillis());
        const juce::String query = deepLinkQueryFromCommandLine();
        if (query.isNotEmpty()) startUrl << "&" << query;
        // The token is the page's only credential; the log gets the address without it.
        Log("[PluginEditor] goToURL: " +
            startUrl.replace(juce::String(bridge->Token()), "<token>").toStdString());
        browser->goToURL(startUrl);
    } else {
        browser->goToURL(FallbackPageAddress());
    }

    // Left until the browser exists, because setting the size calls resized(), which lays the
    // browser out.
    chooseInitialSize();
    notifyVisibility(true);
}

// Incoming paths are cut first: the adapter's sink, then posted page messages. The browser's
// callbacks are cleared before it is destroyed, and the browser goes before the server that feeds
// it.
PluginEditor::~PluginEditor() {
    adapter.setUiMessageSink({});
    liveness->editor.store(nullptr);
    Prefetcher::releaseCache();
    browser->setOnPageFinished(nullptr);
    browser->setOnNetworkError(nullptr);
    browser.reset();
    if (bridge) bridge->Stop();
    bridge.reset();
    resourceRoot = {};
}

void PluginEditor::paint(juce::Graphics& g) {
    g.fillAll(getLookAndFeel().findColour(juce::ResizableWindow::backgroundColourId));
}

void PluginEditor::resized() {
    // The browser may still be null if a resize arrives during construction.
    if (browser) browser->setBounds(0, 0, getWidth(), getHeight());
    rememberSize();
}

void PluginEditor::handleDeepLink(const juce::String& query) {
    if (query.isEmpty()) return;
    try {
        const nlohmann::json message = {{"type", "navigateToToneSharingDeepLink"}, {"deepLink", query.toStdString()}};
        // dump() throws on text that is not valid UTF-8. The handler then logs and returns, so the
        // window is not raised for a link that was not sent.
        adapter.SendMessageToUI(message.dump());
    } catch (const std::exception& e) {
        Log(std::string("[PluginEditor] deep link not sent: ") + e.what());
        return;
    }
    juce::Component* top = getTopLevelComponent();
    (top != nullptr ? top : this)->toFront(true);
}

void PluginEditor::onPageReady(const juce::String& url) {
    // The Linux web view first loads a blank page of its own; only our page makes it ready.
    if (url.startsWithIgnoreCase("about:")) return;
    // The page has loaded, so files it did not ask for no longer need to stay in memory. This runs
    // on each finished load, while markReadyToShow() acts only once.
    Prefetcher::releaseCache();
    markReadyToShow();
}

// Without a bridge the message is dropped; the browser then shows the fallback page, which has no
// channel to receive it.
void PluginEditor::sendToPage(const juce::String& messageText) {
    if (bridge) bridge->SendToPage(messageText.toStdString());
}

} // namespace tonewell
