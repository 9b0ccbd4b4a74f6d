#pragma once

// What every graph edit request needs of the controller: the graph an edit changes and
// the steps that bring a change back into the working copy, to the engine and to the
// page. Each request family's context holds one. Message thread.
//
// The frame of a structural edit: fold the hosted plug-ins' live state into the working
// copy, read and check the request, take the editable graph, change it, then finish: in
// composite edit mode send the composite edit state; otherwise, with a working copy,
// commit the active scene graph, rebuild the preset's engine instance and send the short
// state at once. A failed edit posts {"type":"error","message":title,"detail":reason} and
// leaves the graph as it was.

#include <cstdint>
#include <functional>
#include <string>

#include "engine/graph/SignalGraph.h"

namespace tonewell {

struct GraphEditFrame {
    // The composite's inner graph in composite edit mode, else the active scene's graph
    // of the working copy; null without either.
    std::function<SignalGraph*()> editableGraph;
    std::function<bool()> compositeEditMode;
    std::function<bool()> hasWorkingCopy;
    std::function<void()> foldHostedPluginState;
    std::function<void()> commitActiveSceneGraph;
    // Rebuilds the edited preset's mixer instance from the working copy (crossfaded).
    std::function<void()> pushWorkingCopyToEngine;
    std::function<void()> refreshWorkingCopyJson;
    std::function<void()> markHostStateDirty;
    // The short state message at once, and the flag that sends it on the next tick.
    std::function<void()> broadcastShortState;
    std::function<void()> requestShortState;
    std::function<void()> sendCompositeEditState;
    std::function<void(const std::string& message, const std::string& detail)> postError;
    std::function<void(const std::string& line)> log;
};

// The finishing step of a structural edit (see above).
inline void FinishStructuralEdit(const GraphEditFrame& frame) {
    if (frame.compositeEditMode()) {
        frame.sendCompositeEditState();
        return;
    }
    if (!frame.hasWorkingCopy()) return;
    frame.commitActiveSceneGraph();
    frame.pushWorkingCopyToEngine();
    frame.broadcastShortState();
}

} // namespace tonewell
