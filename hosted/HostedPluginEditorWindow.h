#pragma once

// The desktop window that shows a hosted plug-in's own editor (or JUCE's generic parameter
// editor when the plug-in has none).
//
// Threads: created, shown, hidden and deleted on the message thread only. The window owns
// the editor; deleting the window deletes the editor, which tells the plug-in that its
// active editor is gone. The close button only hides the window, so the node can show the
// same editor again without asking the plug-in for a new one.

#include <functional>
#include <utility>

#include <juce_gui_basics/juce_gui_basics.h>

namespace tonewell {

class HostedPluginEditorWindow final : public juce::DocumentWindow {
public:
    // Smallest window, whatever size the editor asks for: room for the title bar and a
    // usable area even around tiny editors.
    static constexpr int kMinimumWidth = 360;
    static constexpr int kMinimumHeight = 220;

    // Takes ownership of editor (may be null: an empty window). The window is put on the
    // desktop, centred, shown and brought to the front. closed runs after the close button
    // has hidden the window; it may be empty.
    HostedPluginEditorWindow(const juce::String& title, juce::Component* editor, std::function<void()> closed);
    ~HostedPluginEditorWindow() override;

    HostedPluginEditorWindow(const HostedPluginEditorWindow&) = delete;
    HostedPluginEditorWindow& operator=(const HostedPluginEditorWindow&) = delete;

    // Hides the window and calls the close callback; the window stays alive.
    void closeButtonPressed() override;

    // A hand-over gives the window to another node, whose callback replaces this one.
    void SetCloseCallback(std::function<void()> closed) { closeCallback = std::move(closed); }

private:
    std::function<void()> closeCallback;
};

} // namespace tonewell
