#pragma once

// The page's requests for the global, preset-independent signal settings: the input and
// output trims, the nodes of the global chain (gate, pickup match and transpose before the
// presets, EQ and doubler after them), the output limiter, the input channel mode and the
// amplifier/cabinet display state. Nothing here answers with an error: what cannot be
// applied is logged or ignored; a value of the wrong JSON kind throws the library's type
// error to the dispatcher with nothing changed.
//
// Message thread. The controller mutex is held only while the mixer changes; saving,
// latency updates, rebuilds and replies run after it is released.

#include <functional>
#include <mutex>
#include <string>

#include "controller/MessageHandlerRegistry.h"
#include "engine/mixer/MultiPresetMixer.h"

namespace tonewell {

struct ParameterRequestContext {
    MultiPresetMixer& mixer;
    std::mutex& mutex;
    // Takes the mixer's chain as the controller's and saves it (host state, settings).
    std::function<void()> persistGlobalChain;
    std::function<void()> updateHostLatency;
    std::function<void()> runPendingGraphRebuilds;
    std::function<void()> storeInputChannelSettings;
    std::function<void()> sendInputModeChanged;
    std::function<void(const std::string&)> sendToUi;
    std::function<void(const std::string&)> log;
    // Turns the output limiter (its app setting and the mixer's copy).
    std::function<void(bool)> setOutputLimiter;
};

bool RegisterParameterRequests(MessageHandlerRegistry& registry, ParameterRequestContext& context);

} // namespace tonewell
