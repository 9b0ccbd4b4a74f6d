#pragma once

// A juce::Timer that runs one std::function. Message thread: start, stop and the callback;
// starting and stopping do not allocate; the destructor stops the timer.

#include <functional>
#include <utility>

#include <juce_events/juce_events.h>

namespace tonewell {

class CallbackTimer final : public juce::Timer {
public:
    explicit CallbackTimer(std::function<void()> callback) : callback_(std::move(callback)) {}
    ~CallbackTimer() override { stopTimer(); }

    void timerCallback() override {
        if (callback_)
            callback_();
    }

private:
    std::function<void()> callback_;
};

} // namespace tonewell
