#pragma once

// Runs work on the JUCE message thread and waits for it, without a time limit. Unlike
// JUCE's own blocking call, a message that the loop drops without running (shutdown)
// wakes the caller instead of leaving it waiting forever: the posted function's last
// copy signals when it is destroyed.

#include <memory>
#include <optional>
#include <utility>

#include <juce_events/juce_events.h>

namespace tonewell {

// The result of fn, run on the message thread: at once when the caller is that thread or
// no message manager exists; otherwise posted and awaited. Nothing when posting failed or
// the message was dropped unrun. fn must return a value (not void).
template <typename Fn>
auto CallOnMessageThreadAndWait(Fn&& fn) -> std::optional<decltype(fn())> {
    using Result = decltype(fn());
    auto* manager = juce::MessageManager::getInstanceWithoutCreating();
    if (manager == nullptr || manager->isThisTheMessageThread()) return std::optional<Result>(fn());

    struct Shared {
        juce::WaitableEvent done;
        std::optional<Result> result;
    };
    struct Signal {
        std::shared_ptr<Shared> shared;
        ~Signal() {
            if (shared) shared->done.signal();
        }
    };
    auto shared = std::make_shared<Shared>();
    auto signal = std::make_shared<Signal>();
    signal->shared = shared;
    auto* work = &fn;
    const bool posted = juce::MessageManager::callAsync([shared, signal, work] {
        shared->result.emplace((*work)());
    });
    signal.reset();
    if (!posted) return std::nullopt;
    shared->done.wait(-1);
    return std::move(shared->result);
}

} // namespace tonewell
