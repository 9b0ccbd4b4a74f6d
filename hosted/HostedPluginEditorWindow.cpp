// The hosted plug-in's editor in a window of its own, and the node's side of opening and
// closing it. At most one hosted editor window is shown in the whole process: opening one
// deletes the window of the node that showed one last. The close button only hides the
// window and captures the plug-in's state, which the user has just been editing.

#include "hosted/HostedPluginEditorWindow.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_events/juce_events.h>

#include "hosted/HostedPluginMessageThread.h"
#include "hosted/JuceHostedPluginEffect.h"

namespace tonewell {

namespace {

juce::Colour WindowBackground() {
    auto& lookAndFeel = juce::LookAndFeel::getDefaultLookAndFeel();
    if (lookAndFeel.isColourSpecified(juce::ResizableWindow::backgroundColourId)) {
        return lookAndFeel.findColour(juce::ResizableWindow::backgroundColourId);
    }
    return juce::Colours::black;
}

} // namespace

// ---------------------------------------------------------------------------------------
// The window

HostedPluginEditorWindow::HostedPluginEditorWindow(const juce::String& title, juce::Component* editor,
                                                   std::function<void()> closed)
    : juce::DocumentWindow(title, WindowBackground(), juce::DocumentWindow::closeButton, true) {
    std::unique_ptr<juce::Component> owned(editor);
    closeCallback = std::move(closed);
    setUsingNativeTitleBar(true);
    const bool resizable = [&] {
        auto* pluginEditor = dynamic_cast<juce::AudioProcessorEditor*>(owned.get());
        return pluginEditor != nullptr && pluginEditor->isResizable();
    }();
    setContentOwned(owned.release(), true);
    centreWithSize(std::max(getWidth(), kMinimumWidth), std::max(getHeight(), kMinimumHeight));
    setResizable(resizable, true);
    setVisible(true);
    if (getWidth() < kMinimumWidth || getHeight() < kMinimumHeight) {
        // A fixed-size editor (a hosted VST3 view does this when it is shown) sets its own
        // size back and the window follows it: stop following, so that the window keeps
        // its minimum around the editor.
        setContentOwned(getContentComponent(), false);
        centreWithSize(std::max(getWidth(), kMinimumWidth), std::max(getHeight(), kMinimumHeight));
    }
    toFront(true);
}

HostedPluginEditorWindow::~HostedPluginEditorWindow() {
    // The editor goes first, while the window it sits in is still whole.
    clearContentComponent();
}

void HostedPluginEditorWindow::closeButtonPressed() {
    setVisible(false);
    if (closeCallback) {
        closeCallback();
    }
}

// ---------------------------------------------------------------------------------------
// The node's side

JuceHostedPluginEffect* JuceHostedPluginEffect::activeEditorOwner = nullptr;

JuceHostedPluginEffect::LifeTokenHolder::~LifeTokenHolder() {
    const juce::ScopedLock hold(token->lock);
    token->alive = false;
}

void JuceHostedPluginEffect::OpenPluginEditor() {
    if (!instance) {
        SetError("Cannot open hosted plugin UI before a plugin is loaded", "unknown");
        return;
    }
    if (IsOnMessageThread()) {
        CreateEditorWindow();
        return;
    }
    // Not awaited: the caller may be a thread the message thread is waiting for.
    std::weak_ptr<LifeToken> weak = lifeToken.token;
    const bool posted = juce::MessageManager::getInstanceWithoutCreating() != nullptr &&
                        juce::MessageManager::callAsync([this, weak] {
                            auto token = weak.lock();
                            if (!token) {
                                return;
                            }
                            const juce::ScopedLock hold(token->lock);
                            if (token->alive) {
                                CreateEditorWindow();
                            }
                        });
    if (!posted) {
        SetError("Failed to schedule hosted plugin editor open on the message thread", "unknown");
    }
}

void JuceHostedPluginEffect::CreateEditorWindow() {
    if (!instance) {
        return;
    }
    if (activeEditorOwner != nullptr && activeEditorOwner != this) {
        activeEditorOwner->ClosePluginEditor();
    }
    if (editorWindow) {
        // Shown again after its close button: the same editor, no new one.
        EnsureBaselineCapture();
        editorWindow->setVisible(true);
        editorWindow->toFront(true);
        activeEditorOwner = this;
        return;
    }
    // The state before the user's first edit, so a close without changes publishes nothing.
    EnsureBaselineCapture();

    std::string failure;
    captureSuppressionDepth.fetch_add(1);
    // The audio thread fades the plug-in out first: creating an editor may take long.
    std::optional<BusyHold> hold(std::in_place, *this);
    try {
        juce::AudioProcessorEditor* editor = nullptr;
        if (instance->hasEditor()) {
            // A plug-in that already shows an editor elsewhere gets no second one.
            if (instance->getActiveEditor() == nullptr) {
                editor = instance->createEditorIfNeeded();
            }
        } else {
            editor = new juce::GenericAudioProcessorEditor(*instance);
        }
        if (editor != nullptr) {
            const juce::String title =
                pluginDescription.name.isNotEmpty() ? pluginDescription.name : instance->getName();
            editorWindow = std::make_unique<HostedPluginEditorWindow>(title, editor, MakeEditorClosedCallback());
            activeEditorOwner = this;
        } else {
            failure = "Hosted plugin did not provide an editor";
        }
    } catch (const std::exception& error) {
        failure = std::string("Hosted plugin editor creation threw: ") + error.what();
        editorWindow.reset();
    } catch (...) {
        failure = "Hosted plugin editor creation threw an unknown exception";
        editorWindow.reset();
    }
    if (!editorWindow && activeEditorOwner == this) {
        activeEditorOwner = nullptr;
    }
    hold.reset();
    captureSuppressionDepth.fetch_sub(1);
    if (!failure.empty()) {
        SetError(failure, "unknown");
    }
}

std::function<void()> JuceHostedPluginEffect::MakeEditorClosedCallback() {
    return [this] {
        if (activeEditorOwner == this) {
            activeEditorOwner = nullptr;
        }
        if (!instance) {
            return;
        }
        if (IsOnMessageThread()) {
            CaptureAndPublishState(forcePublishPending.exchange(false));
        } else {
            triggerAsyncUpdate();
        }
    };
}

bool JuceHostedPluginEffect::ClosePluginEditor() {
    if (!editorWindow) {
        if (activeEditorOwner == this) {
            activeEditorOwner = nullptr;
        }
        return true;
    }
    // Suppressed: what the plug-in reports while its editor is torn down is no user edit.
    const std::function<void()> close = [this] {
        captureSuppressionDepth.fetch_add(1);
        {
            const BusyHold hold(*this);
            editorWindow.reset();
            if (activeEditorOwner == this) {
                activeEditorOwner = nullptr;
            }
        }
        captureSuppressionDepth.fetch_sub(1);
    };
    if (IsOnMessageThread()) {
        close();
        return true;
    }
    if (!CallOnMessageThreadAndWait([&close] {
            close();
            return true;
        })) {
        SetError("Failed to close hosted plugin editor on the message thread", "unknown");
        return false;
    }
    return true;
}

} // namespace tonewell
