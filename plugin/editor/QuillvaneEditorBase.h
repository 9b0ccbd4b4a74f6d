#pragma once

// Base of the program's editor window: start-up log line, opening size and limits,
// remembering the size through the controller, host display scale, the 16 ms editor tick,
// the ready-to-show signal with its one-shot callback, the "uiVisibility" report and the
// default reaction to a deep link. The subclass supplies the limits, lays out its content,
// decides when its page is ready and may override the deep-link and tick hooks.
//
// Message thread only (construction, destruction, every call). Construction and sizing
// allocate; the tick does whatever the controller's editor tick does.

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_events/juce_events.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <utility>

namespace tonewell {
class PluginProcessorAdapter;
}

namespace quillvane::editor {

// Logical pixels.
struct EditorSizeLimits {
    int minWidth = 0;
    int minHeight = 0;
    int maxWidth = 0;
    int maxHeight = 0;
    int defaultWidth = 0;
    int defaultHeight = 0;
};

// A width and a height in logical pixels.
struct EditorSize {
    int width = 0;
    int height = 0;
    bool operator==(const EditorSize&) const = default;
};

class QuillvaneEditorBase : public juce::AudioProcessorEditor, public juce::Timer {
public:
    QuillvaneEditorBase(tonewell::PluginProcessorAdapter& adapter, const EditorSizeLimits& limits);
    ~QuillvaneEditorBase() override;

    void parentHierarchyChanged() override;
    void setScaleFactor(float newScale) override;

    // Default: ignores the text and brings the top-level window to the front with focus.
    virtual void handleDeepLink(const juce::String& deepLink);
    // Runs after the controller's editor tick; empty here.
    virtual void onEditorTick() {}

    // Once, at the end of the subclass's construction: size, limits, resizer, 16 ms tick.
    void chooseInitialSize();
    // After each layout: the size goes to the controller while the editor is showing;
    // otherwise one log line per distinct off-screen size.
    void rememberSize();
    // The first call logs the time since construction and runs the ready callback.
    void markReadyToShow();
    // Runs the callback at once when already ready (not stored); otherwise replaces the
    // stored one (a replaced callback never runs).
    void setReadyToShowCallback(std::function<void()> callback);
    bool isReadyToShow() const noexcept { return readyShown; }
    // Sends "uiVisibility" to the controller through the adapter's UI filter when the value
    // differs from the last one sent.
    void notifyVisibility(bool visible);

    // The default opening size for the primary display: the default capped at 0.8 of the
    // user area, then clamped into the limits.
    EditorSize defaultSizeForDisplay() const;
    // Same rule on an explicit user area (width or height <= 0: no display cap).
    static EditorSize DefaultSizeForUserArea(const EditorSizeLimits& limits, int userAreaWidth,
                                             int userAreaHeight);
    // A below-minimum value becomes the minimum, otherwise it is cut to the maximum.
    static EditorSize ClampToLimits(const EditorSizeLimits& limits, EditorSize size);

    const EditorSizeLimits& getSizeLimits() const noexcept { return sizeLimits; }

protected:
    tonewell::PluginProcessorAdapter& adapter;

    void timerCallback() override;

private:
    void pinPeerScale();

    EditorSizeLimits sizeLimits;
    double constructedAtMs = 0.0;
    bool hostScaleApplied = false;
    EditorSize lastOffscreenSize{-1, -1};
    int lastVisibilitySent = -1;
    bool readyShown = false;
    std::function<void()> readyCallback;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(QuillvaneEditorBase)
};

} // namespace quillvane::editor
