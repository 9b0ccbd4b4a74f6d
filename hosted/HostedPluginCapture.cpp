// Capture of the hosted plug-in's state and its publication as the node's runtime config
// value "pluginStateBase64".
//
// The plug-in reports changes on any thread (its editor, its own workers, the audio
// thread). The listeners below only read atomics and, away from the message thread, post
// one asynchronous update; every call into the plug-in's state functions happens on the
// message thread. Publication replaces pluginStateBase64 and tells the owner, so the preset
// follows the plug-in without the page asking.

#include <string>
#include <utility>

#include <juce_events/juce_events.h>

#include "hosted/HostedPluginMessageThread.h"
#include "hosted/HostedPluginState.h"
#include "hosted/JuceHostedPluginEffect.h"
#include "platform/Log.h"

namespace tonewell {

void JuceHostedPluginEffect::AudioCapturePoll::timerCallback() {
    if (node.audioCaptureRequested.exchange(false)) {
        node.triggerAsyncUpdate();
    }
}

void JuceHostedPluginEffect::StopAudioCapturePoll() {
    audioCapturePoll.stopTimer();
    audioCaptureRequested.store(false);
    parameterRefreshPending.store(false);
}

bool JuceHostedPluginEffect::IsOnMessageThread() {
    auto* manager = juce::MessageManager::getInstanceWithoutCreating();
    return manager != nullptr && manager->isThisTheMessageThread();
}

void JuceHostedPluginEffect::LogLine(const std::string& text) {
    tonewell::LogLine("[HostedPluginEffect] " + text);
}

// ---------------------------------------------------------------------------------------
// Listening to the plug-in

void JuceHostedPluginEffect::AttachPluginListeners() {
    if (!instance || pluginListenersAttached) {
        return;
    }
    instance->addListener(this);
    RefreshParameterListeners();
    pluginListenersAttached = true;
    // Often enough that a knob the plug-in moves itself is kept within a blink.
    audioCapturePoll.startTimer(50);
}

void JuceHostedPluginEffect::RefreshParameterListeners() {
    RemoveParameterListeners();
    if (!instance) {
        return;
    }
    const auto& parameters = instance->getParameters();
    listenedParameters.reserve(static_cast<std::size_t>(parameters.size()));
    for (auto* parameter : parameters) {
        if (parameter == nullptr) {
            continue;
        }
        parameter->addListener(this);
        listenedParameters.push_back(parameter);
    }
}

void JuceHostedPluginEffect::RemoveParameterListeners() {
    // removeListener takes the parameter's own listener lock.
    for (auto* parameter : listenedParameters) {
        parameter->removeListener(this);
    }
    listenedParameters.clear();
}

// ---------------------------------------------------------------------------------------
// Change notifications (any thread)

void JuceHostedPluginEffect::audioProcessorChanged(juce::AudioProcessor* processor,
                                                   const juce::AudioProcessorListener::ChangeDetails& details) {
    if (processor == nullptr || processor != instance.get() || captureSuppressionDepth.load() > 0) {
        return;
    }
    if (details.parameterInfoChanged) {
        if (IsInsideOwnProcess()) {
            parameterRefreshPending.store(true);
        } else {
            RefreshParameterListeners();
        }
    }
    // A latency change alone is no change of state.
    if (details.parameterInfoChanged || details.programChanged || details.nonParameterStateChanged) {
        ScheduleStateCapture(details.parameterInfoChanged);
    }
}

void JuceHostedPluginEffect::audioProcessorParameterChanged(juce::AudioProcessor* processor, int, float) {
    if (processor == nullptr || processor != instance.get() || captureSuppressionDepth.load() >= 1 ||
        openGestureCount.load() >= 1) {
        return;
    }
    ScheduleStateCapture(false);
}

void JuceHostedPluginEffect::parameterGestureChanged(int, bool gestureIsStarting) {
    if (gestureIsStarting) {
        openGestureCount.fetch_add(1);
        return;
    }
    // An end without a start must not drive the count below zero.
    int open = openGestureCount.load();
    while (open > 0 && !openGestureCount.compare_exchange_weak(open, open - 1)) {
    }
    // Every end captures, also while other gestures stay open: the knob that was let go
    // has its final value now.
    if (instance && captureSuppressionDepth.load() <= 0) {
        ScheduleStateCapture(false);
    }
}

void JuceHostedPluginEffect::parameterValueChanged(int, float) {
    if (instance && captureSuppressionDepth.load() <= 0 && openGestureCount.load() <= 0) {
        ScheduleStateCapture(false);
    }
}

void JuceHostedPluginEffect::handleAsyncUpdate() {
    if (parameterRefreshPending.exchange(false)) {
        RefreshParameterListeners();
    }
    // Suppression was checked when the request was made; a folded request still runs.
    CaptureAndPublishState(forcePublishPending.exchange(false));
}

// ---------------------------------------------------------------------------------------
// Capture and publication

void JuceHostedPluginEffect::ScheduleStateCapture(bool force) {
    if (!instance) {
        return;
    }
    if (force) {
        forcePublishPending.store(true);
    }
    if (IsOnMessageThread()) {
        CaptureAndPublishState(forcePublishPending.exchange(false));
        return;
    }
    if (IsInsideOwnProcess()) {
        audioCaptureRequested.store(true);
        return;
    }
    // Requests made while one is pending fold into it; forcePublishPending keeps whether
    // any of them was forced.
    triggerAsyncUpdate();
}

void JuceHostedPluginEffect::CaptureAndPublishState(bool force) {
    if (!instance) {
        return;
    }
    PublishCapturedPluginState(CapturePluginStateBase64(), force);
}

std::string JuceHostedPluginEffect::CapturePluginStateBase64() const {
    if (!instance) {
        return pluginStateBase64;
    }
    if (IsOnMessageThread()) {
        return CaptureStateOnMessageThread();
    }
    auto captured = CallOnMessageThreadAndWait([this] { return CaptureStateOnMessageThread(); });
    return captured ? std::move(*captured) : pluginStateBase64;
}

std::string JuceHostedPluginEffect::CaptureStateOnMessageThread() const {
    if (!instance) {
        return pluginStateBase64;
    }
    std::string text = encodeHostedPluginState(buildHostedPluginState(*instance));
    lastCapturedStateBase64 = text;
    return text;
}

void JuceHostedPluginEffect::PublishCapturedPluginState(const std::string& captured, bool force) {
    // A plug-in that suddenly reports nothing must not wipe the state the preset holds.
    if (captured.empty() && !pluginStateBase64.empty()) {
        LogLine("PublishCapturedPluginState ignoring empty capture, retaining length=" +
                std::to_string(pluginStateBase64.size()));
        return;
    }
    if (captured == pluginStateBase64 && !force) {
        return;
    }
    pluginStateBase64 = captured;
    if (runtimeConfigCallback) {
        runtimeConfigCallback("pluginStateBase64", pluginStateBase64);
    }
}

void JuceHostedPluginEffect::EnsureBaselineCapture() {
    if (instance && pluginStateBase64.empty()) {
        pluginStateBase64 = CapturePluginStateBase64();
    }
}

} // namespace tonewell
