#pragma once

// "runSignalPathTest" {"frequency" (Hz, 440), "duration" (s, 1)}: starts the signal path
// test at the host's current sample rate. No reply of its own: the test sends
// "signalPathTestResult" when it ends, and a refused start (no audio yet, a test running)
// sends nothing. Message thread.

#include <functional>

#include "controller/MessageHandlerRegistry.h"

namespace tonewell {

struct SignalPathTestRequestContext {
    std::function<bool(double frequencyHz, double durationSeconds, double sampleRate)> start;
    std::function<double()> sampleRate;
};

bool RegisterSignalPathTestRequests(MessageHandlerRegistry& registry, SignalPathTestRequestContext& context);

} // namespace tonewell
