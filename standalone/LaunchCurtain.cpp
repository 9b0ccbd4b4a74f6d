/*
 * Covers the given bounds with a plain filled desktop window and, if wanted, loads a blank page in
 * a hidden child browser meanwhile. dismiss hides the window and stores a completion, which is
 * posted to the message loop once the warm-up has finished, or right away when there is none.
 * startFallback arms a timer that calls onTimeout unless dismiss stops it first.
 */
#include "standalone/LaunchCurtain.h"

#include "standalone/StandalonePaths.h"

#include <utility>

namespace tonewell::standalone {

LaunchWebViewWarmup::LaunchWebViewWarmup(const juce::WebBrowserComponent::Options& options)
    : juce::WebBrowserComponent(options)
{
}

void LaunchWebViewWarmup::pageFinishedLoading(const juce::String&)
{
    finishOnce();
}

bool LaunchWebViewWarmup::pageLoadHadNetworkError(const juce::String&)
{
    finishOnce();
    return false;
}

// A finished load and a failed one both end here. The flag is set before the callback, so a later
// page event cannot report again, and dismiss reads it to decide whether to wait.
void LaunchWebViewWarmup::finishOnce()
{
    if (finished)
        return;
    finished = true;
    if (onFinished)
        onFinished();
}

juce::WebBrowserComponent::Options makeLaunchBrowserOptions()
{
    return juce::WebBrowserComponent::Options{}
        .withBackend(juce::WebBrowserComponent::Options::Backend::webview2)
        .withWinWebView2Options(juce::WebBrowserComponent::Options::WinWebView2{}.withUserDataFolder(webViewUserDataFolder()))
        .withKeepPageLoadedWhenBrowserIsHidden();
}

LaunchCurtain::LaunchCurtain(juce::Rectangle<int> bounds, bool warmupWanted)
{
    setOpaque(true);
    setVisible(true);
    setBounds(bounds);
    addToDesktop(juce::ComponentPeer::windowIsTemporary | juce::ComponentPeer::windowIgnoresKeyPresses);
    toFront(false);
    repaint();
    // Paints at once, because creating the browser below keeps this thread from reaching its next
    // repaint.
    if (auto* peer = getPeer())
        peer->performAnyPendingRepaintsNow();

    if (warmupWanted) {
        const auto options = makeLaunchBrowserOptions();
        if (juce::WebBrowserComponent::areOptionsSupported(options)) {
            warmup = std::make_unique<LaunchWebViewWarmup>(options);
            warmup->setVisible(false);
            // Set before goToURL so that no finish is missed. If the page is done before dismiss,
            // postPendingDone finds no completion and does nothing.
            warmup->onFinished = [this] { postPendingDone(); };
            addChildComponent(*warmup);
            warmup->goToURL("about:blank");
        }
    }
    juce::Logger::writeToLog("[curtain] shown at " + bounds.toString());
}

LaunchCurtain::~LaunchCurtain()
{
    stopTimer();
}

void LaunchCurtain::paint(juce::Graphics& g)
{
    g.fillAll(juce::Colour(kColour));
}

void LaunchCurtain::startFallback()
{
    setAlwaysOnTop(true);
    startTimer(kFallbackMs);
}

void LaunchCurtain::timerCallback()
{
    // A JUCE timer repeats until stopped; this makes it fire once per startFallback.
    stopTimer();
    if (onTimeout)
        onTimeout();
}

void LaunchCurtain::dismiss(std::function<void()> completion)
{
    stopTimer();
    setVisible(false);
    pendingCompletion = std::move(completion);
    if (warmup == nullptr || warmup->finished)
        postPendingDone();
}

void LaunchCurtain::postPendingDone()
{
    // Taking the completion out leaves null behind, so it is posted once even if both callers get
    // here.
    auto done = std::exchange(pendingCompletion, nullptr);
    if (done)
        juce::MessageManager::callAsync(std::move(done));
}

} // namespace tonewell::standalone
