// Fills the graph edit frame every edit family holds, and the ports of the small graph
// families: structure edits, splits and the signal path test.

#include "controller/PluginController.h"

#include "controller/graph/GraphEditFrame.h"
#include "controller/graph/GraphStructureRequests.h"
#include "controller/graph/SignalPathTestRequests.h"
#include "controller/graph/SplitRequests.h"

namespace tonewell {

// Each call builds a fresh set of closures over this controller, so a frame must not be used once
// the controller is gone. They read the controller's state when called: hasWorkingCopy follows
// workingCopy_ as it comes and goes after the frame was handed out.
GraphEditFrame PluginController::MakeGraphEditFrame() {
    GraphEditFrame frame;
    frame.editableGraph = [this] { return GetEditableGraph(); };
    frame.compositeEditMode = [this] { return IsCompositeEditMode(); };
    frame.hasWorkingCopy = [this] { return workingCopy_.has_value(); };
    frame.foldHostedPluginState = [this] { FoldHostedPluginLiveStateIntoWorkingCopy(); };
    frame.commitActiveSceneGraph = [this] { CommitActiveSceneGraph(); };
    frame.pushWorkingCopyToEngine = [this] { PushWorkingCopyToEngine(); };
    frame.refreshWorkingCopyJson = [this] { RefreshWorkingCopyJson(); };
    frame.markHostStateDirty = [this] { MarkHostStateDirty(); };
    frame.broadcastShortState = [this] { BroadcastFullState(false); };
    // Only raises a flag, so several requests before it is served cost one message; the port above
    // sends on every call.
    frame.requestShortState = [this] { pendingStateRefresh_ = true; };
    frame.sendCompositeEditState = [this] { SendCompositeEditState(); };
    frame.postError = [this](const std::string& message, const std::string& detail) { PostError(message, detail); };
    frame.log = [this](const std::string& line) { Log(line); };
    return frame;
}

void PluginController::FillGraphStructurePorts(GraphStructureRequestContext& c) {
    c.frame = MakeGraphEditFrame();
    c.nowTicks = [this] { return NodeIdTicks(); };
    // Inside the lambda the name finds the controller's one-argument member, not the two-argument
    // function of CustomEffectNodes.h.
    c.refreshCustomEffectNode = [this](GraphNode& node) { RefreshCustomEffectNode(node); };
}

void PluginController::FillSplitPorts(SplitRequestContext& c) { c.frame = MakeGraphEditFrame(); }

void PluginController::FillSignalPathTestPorts(SignalPathTestRequestContext& c) {
    // signalPathTest_ is dereferenced only when a test starts, so it may be filled after this port
    // but must exist by then.
    c.start = [this](double hz, double seconds, double rate) { return signalPathTest_->Start(hz, seconds, rate); };
    c.sampleRate = [this] { return host_.GetSampleRate(); };
}

} // namespace tonewell
