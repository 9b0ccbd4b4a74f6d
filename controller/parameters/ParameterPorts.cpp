// Fills the parameter requests' ports: keeping the global chain and the input channel
// settings, the host latency, deferred graph rebuilds and the input mode message. The
// mixer and the mutex are given when the context is made.

#include "controller/PluginController.h"

#include "controller/parameters/ParameterRequests.h"

namespace tonewell {

void PluginController::FillParameterPorts(ParameterRequestContext& c) {
    c.persistGlobalChain = [this] {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            globalChain_ = mixer_->globalChain.chain;
        }
        StoreGlobalFxSettings();
    };
    c.updateHostLatency = [this] { UpdateHostLatency(); };
    c.setOutputLimiter = [this](bool on) { SetOutputLimiterEnabled(on); };
    c.runPendingGraphRebuilds = [this] { RunPendingGraphRebuilds(); };
    c.storeInputChannelSettings = [this] { StoreInputChannelSettings(); };
    c.sendInputModeChanged = [this] { SendInputModeChanged(); };
    c.sendToUi = [this](const std::string& text) { SendToUI(text); };
    c.log = [this](const std::string& line) { Log(line); };
}

} // namespace tonewell
