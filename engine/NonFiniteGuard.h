#pragma once

// What a graph's owner keeps about output that is not finite (NaN or an infinity). The
// thread that runs the graph checks each block of its output; a block that is not finite
// trips the guard: the block leaves as silence, the node that made it is noted, and the
// graph stays silent (it is not run) until its owner resets it on the message thread and
// clears the guard. The graph then fades back in.
//
// Threads: Trip and Passed run on the thread that ran the graph (the audio thread or a
// worker it waits for). Clear and the message-thread fields belong to the owner's
// message thread while the audio thread is kept out (the controller's mutex); holding
// is the hand-over between the two (release on both sides). No allocation anywhere.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>

namespace tonewell {

struct NonFiniteGuard {
    static constexpr std::size_t kNodeIdCapacity = 64;

    // Set by Trip; cleared by Clear.
    std::atomic<bool> holding{false};
    // Written by Trip before holding is set: the id of the node found (truncated,
    // NUL-terminated; empty when none was found) and how long the graph had played
    // finite output before, in samples.
    std::array<char, kNodeIdCapacity> nodeId{};
    std::int64_t cleanSamplesBeforeTrip = 0;

    // Thread that runs the graph (read by the owner's message thread while the audio
    // thread is kept out).
    std::int64_t cleanSamples = 0;
    std::int64_t heldSamples = 0; // audio the graph has been held silent for
    float resumeGain = 1.0f;      // 1: no fade-in running

    // Message thread.
    bool tripSeen = false;  // this trip was looked at (a notice decided)
    bool noticed = false;   // the page has been told about this graph
    bool everReset = false;
    bool retryDue = false;  // edited since the trip: reset at once

    // Notes the node (null: none found) and starts holding.
    void Trip(const std::string* id) noexcept {
        nodeId.fill('\0');
        if (id != nullptr) std::memcpy(nodeId.data(), id->data(), std::min(id->size(), kNodeIdCapacity - 1));
        cleanSamplesBeforeTrip = cleanSamples;
        cleanSamples = 0;
        heldSamples = 0;
        holding.store(true, std::memory_order_release);
    }

    // A finite block of n samples: counted, and faded in over fadeLength samples when a
    // reset has just cleared the guard. Either channel may be null.
    void Passed(float* left, float* right, int n, int fadeLength) noexcept {
        cleanSamples += n;
        if (resumeGain >= 1.0f) return;
        const float step = 1.0f / static_cast<float>(std::max(fadeLength, 1));
        float g = resumeGain;
        for (int i = 0; i < n; ++i) {
            g = std::min(g + step, 1.0f);
            if (left != nullptr) left[i] *= g;
            if (right != nullptr) right[i] *= g;
        }
        resumeGain = g;
    }

    // After the owner has reset the graph: the next block fades in. Message thread, the
    // audio thread kept out.
    void Clear(bool fadeIn) noexcept {
        tripSeen = false;
        retryDue = false;
        cleanSamples = 0;
        heldSamples = 0;
        resumeGain = fadeIn ? 0.0f : 1.0f;
        holding.store(false, std::memory_order_release);
    }
};

} // namespace tonewell
