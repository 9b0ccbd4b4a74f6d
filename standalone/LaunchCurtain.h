#pragma once

// The dark window that shows at once where the main window will open, while the audio
// device, the processor and the web editor are built. The main window arms it (always on
// top, 8000 ms fallback) and dismisses it when the page reports ready.
//
// Message thread only. Construction allocates and puts a native window on the desktop.

#include <juce_gui_basics/juce_gui_basics.h>
#include <juce_gui_extra/juce_gui_extra.h>

#include <functional>
#include <memory>

namespace tonewell::standalone {

// A hidden browser started on "about:blank" so the browser runtime is warm when the
// editor's own browser opens with the same profile.
class LaunchWebViewWarmup final : public juce::WebBrowserComponent {
public:
    explicit LaunchWebViewWarmup(const juce::WebBrowserComponent::Options& options);

    void pageFinishedLoading(const juce::String& url) override;
    bool pageLoadHadNetworkError(const juce::String& errorInfo) override;

    std::function<void()> onFinished;
    bool finished = false;

private:
    void finishOnce();
};

// The warm-up browser's options: the WebView2 back end with the shared profile folder,
// kept loaded while hidden. Other back ends (WebKitGTK here) report them unsupported.
juce::WebBrowserComponent::Options makeLaunchBrowserOptions();

class LaunchCurtain final : public juce::Component, private juce::Timer {
public:
    static constexpr juce::uint32 kColour = 0xFF111116;
    static constexpr int kFallbackMs = 8000;

    LaunchCurtain(juce::Rectangle<int> bounds, bool warmupWanted);
    ~LaunchCurtain() override;

    void paint(juce::Graphics& g) override;

    // Always on top, then dismissal by onTimeout after kFallbackMs at the latest.
    void startFallback();
    // Hides at once; completion is posted to the message queue once the warm-up browser
    // (if any) has finished its first navigation. A later call replaces the completion.
    void dismiss(std::function<void()> completion);
    void postPendingDone();

    std::function<void()> onTimeout;

private:
    void timerCallback() override;

    std::function<void()> pendingCompletion;
    std::unique_ptr<LaunchWebViewWarmup> warmup;
};

} // namespace tonewell::standalone
