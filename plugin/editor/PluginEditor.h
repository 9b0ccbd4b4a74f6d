#pragma once

// The editor window of every deliverable: one embedded browser fills it and shows the web
// UI, served with its message channel by a loopback bridge server owned by the editor.
// Built by the adapter's editor factory; the standalone main window hosts it.
//
// Message thread only (construction, destruction, every call; the browser and the adapter
// call back there). Construction allocates and starts the bridge server's thread.

#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <memory>

#include "plugin/bridge/PageBridgeServer.h"
#include "plugin/editor/QuillvaneEditorBase.h"
#include "plugin/editor/SinglePageBrowser.h"

namespace tonewell {

class PluginProcessorAdapter;

class PluginEditor : public quillvane::editor::QuillvaneEditorBase {
public:
    static constexpr quillvane::editor::EditorSizeLimits kSizeLimits{640, 400, 8192, 8192, 1600, 1100};

    explicit PluginEditor(PluginProcessorAdapter& adapter);
    ~PluginEditor() override;

    void paint(juce::Graphics& g) override;
    void resized() override;
    // Sends {"type":"navigateToToneSharingDeepLink","deepLink":query} to the page and raises
    // the window; an empty query does nothing.
    void handleDeepLink(const juce::String& query) override;
    void onEditorTick() override {}

    // The browser's page-finished callback: releases the prefetched files and marks the
    // editor ready (the first time only).
    void onPageReady(const juce::String& url);
    // The adapter's UI sink: queues one message for the page; never waits for the page.
    void sendToPage(const juce::String& messageText);

    // The address the browser was sent to (token included); empty when the bridge failed.
    const juce::String& getStartUrl() const noexcept { return startUrl; }
    // Null when the bridge server could not start.
    PageBridgeServer* getBridge() noexcept { return bridge.get(); }
    SinglePageBrowser& getBrowser() noexcept { return *browser; }
    const juce::String& getResourceRoot() const noexcept { return resourceRoot; }

    // Shown when the platform has no usable browser or the bridge cannot start.
    static juce::String FallbackPageAddress();

private:
    // Posted page messages carry this; it is cleared first when the editor goes.
    struct Liveness {
        std::atomic<PluginEditor*> editor{nullptr};
    };

    juce::String resourceRoot;
    std::shared_ptr<Liveness> liveness;
    std::unique_ptr<PageBridgeServer> bridge;
    std::unique_ptr<SinglePageBrowser> browser;
    juce::String startUrl;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(PluginEditor)
};

// Browser options of the editor: the platform's own backend, the page kept loaded while
// hidden. The bridge replaces the native integration that this browser lacks.
juce::WebBrowserComponent::Options buildBrowserOptions(PluginEditor& editor);

} // namespace tonewell
