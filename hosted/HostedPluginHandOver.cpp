// Hand-over of a live plug-in instance from the node of the old graph to the node with
// the same id in the new graph. Loading a foreign plug-in is slow and forgets its live
// state; taking the old node's instance keeps its state, its preparation and its open
// editor window, so a preset switch sounds and looks continuous.
//
// Order of events: the executor asks CanTakeInstanceFrom while it builds the new graph;
// the loader then asks TryAwaitHandOver and defers its load; later, on the message
// thread, TakeInstanceFrom moves the instance (or loads the file when the old node is
// gone).

#include <string>
#include <utility>

#include "hosted/HostedPluginEditorWindow.h"
#include "hosted/JuceHostedPluginEffect.h"

namespace tonewell {

namespace {

// UTF-8 with the platform's separators, as the loader logs paths.
std::string PathText(const std::filesystem::path& path) {
    const auto text = std::filesystem::path(path).make_preferred().u8string();
    return std::string(text.begin(), text.end());
}

} // namespace

bool JuceHostedPluginEffect::CanTakeInstanceFrom(EffectProcessor* predecessor) {
    handOverCandidate.Clear();
    awaitingHandOver = false;
    auto* other = dynamic_cast<JuceHostedPluginEffect*>(predecessor);
    if (other == nullptr || other == this || !other->instance) {
        return false;
    }
    // Which plug-in this node will host is not known yet: the loader compares.
    handOverCandidate.present = true;
    handOverCandidate.pluginPath = other->pluginPath;
    handOverCandidate.pluginFormat = other->pluginFormat;
    handOverCandidate.pluginIdentifier = other->pluginIdentifier;
    handOverCandidate.description = other->pluginDescription;
    handOverCandidate.latencySamples = other->instance->getLatencySamples();
    return true;
}

bool JuceHostedPluginEffect::TryAwaitHandOver(const std::filesystem::path& requestedPath) {
    if (!handOverCandidate.present) {
        return false;
    }
    if (requestedPath == handOverCandidate.pluginPath &&
        (pluginIdentifier.empty() || pluginIdentifier == handOverCandidate.pluginIdentifier)) {
        pluginPath = handOverCandidate.pluginPath;
        pluginFormat = handOverCandidate.pluginFormat;
        pluginIdentifier = handOverCandidate.pluginIdentifier;
        pluginDescription = handOverCandidate.description;
        lastError.clear();
        lastErrorCode.clear();
        awaitingHandOver = true;
        LogLine("LoadPluginFromPath awaiting hand-over path=" + PathText(pluginPath) +
                ", identifier=" + pluginIdentifier);
        return true;
    }
    handOverCandidate.Clear();
    awaitingHandOver = false;
    return false;
}

void JuceHostedPluginEffect::TakeInstanceFrom(EffectProcessor* predecessor) {
    const bool wasAwaiting = awaitingHandOver;
    awaitingHandOver = false;
    handOverCandidate.Clear();
    if (!wasAwaiting) {
        return; // this node loaded its plug-in itself
    }

    auto* other = dynamic_cast<JuceHostedPluginEffect*>(predecessor);
    if (other == nullptr || other == this || !other->instance || other->pluginPath != pluginPath ||
        other->pluginIdentifier != pluginIdentifier) {
        LogLine("CompleteHandOver predecessor unavailable, loading path=" + PathText(pluginPath));
        const std::filesystem::path path = pluginPath;
        LoadPluginFromPath(path);
        return;
    }

    // A capture the old node still owed the plug-in is carried out here instead.
    const bool capturePending = other->isUpdatePending() || other->audioCaptureRequested.load();
    other->cancelPendingUpdate();
    other->StopAudioCapturePoll();

    other->RemoveParameterListeners();
    if (other->pluginListenersAttached && other->instance) {
        other->instance->removeListener(other);
    }
    other->pluginListenersAttached = false;
    other->openGestureCount.store(0);

    std::unique_ptr<juce::AudioPluginInstance> taken;
    HostedPluginMidiState takenMidi;
    other->instanceLock.enter();
    taken = std::move(other->instance);
    takenMidi = other->midiState;
    other->instanceLock.exit();

    std::unique_ptr<HostedPluginEditorWindow> window = std::move(other->editorWindow);
    if (window) {
        window->SetCloseCallback(MakeEditorClosedCallback());
    }
    if (activeEditorOwner == other) {
        activeEditorOwner = window ? this : nullptr;
    }

    // The text last applied describes the plug-in only until a capture shows it has moved
    // on: a preset that stores that text must bring it back, not keep the moved state.
    const bool appliedIsCurrent = other->lastCapturedStateBase64.empty() ||
                                  other->lastCapturedStateBase64 == other->appliedStateBase64;
    const bool stateIsLive = pluginStateBase64.empty() || pluginStateBase64 == other->lastCapturedStateBase64 ||
                             (appliedIsCurrent && pluginStateBase64 == other->appliedStateBase64);
    if (stateIsLive && pluginStateBase64.empty()) {
        pluginStateBase64 = other->pluginStateBase64;
    }
    lastCapturedStateBase64 = other->lastCapturedStateBase64;
    const bool samePreparation =
        other->prepared && other->sampleRate == sampleRate && other->maxBlockSize == maxBlockSize;
    other->appliedStateBase64.clear();

    if (instance) {
        // Not expected (a node that loads for itself stops awaiting), but its listeners
        // must not outlive the instance they point into.
        RemoveParameterListeners();
        if (pluginListenersAttached) {
            instance->removeListener(this);
        }
        pluginListenersAttached = false;
    }
    std::unique_ptr<juce::AudioPluginInstance> replaced;
    instanceLock.enter();
    replaced = std::move(instance);
    instance = std::move(taken);
    midiState = takenMidi; // held notes and resetPending travel with the instance
    EnsureWorkBuffer();
    instanceLock.exit();
    // Deleted outside the lock: a plug-in's destructor may take long.
    replaced.reset();

    editorWindow = std::move(window);

    if (instance && !pluginListenersAttached) {
        AttachPluginListeners();
    }
    lastError.clear();
    lastErrorCode.clear();

    LogLine("TakeInstanceFrom plugin=" + instance->getName().toStdString() +
            ", stateIsLive=" + (stateIsLive ? "true" : "false") +
            ", samePreparation=" + (samePreparation ? "true" : "false") +
            ", editorOpen=" + (editorWindow ? "true" : "false"));

    // The taken instance already is in the live state: not applied again.
    if (stateIsLive) {
        appliedStateBase64 = pluginStateBase64;
    }
    if (!samePreparation) {
        PrepareLoadedPlugin();
    } else if (!stateIsLive) {
        ApplyPendingPluginState(); // the new preset carries another state
    }
    if (capturePending) {
        triggerAsyncUpdate();
    }
}

} // namespace tonewell
