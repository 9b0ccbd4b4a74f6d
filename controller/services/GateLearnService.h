#pragma once

// Learns a noise gate's threshold from the idle instrument. "gateLearn" starts a numbered
// run in the chosen gate (the global chain's "global_gate" or a gate node of a preset) or
// cancels it; the gate measures its noise floor on the audio thread (GateLearnProbe), and
// on every editor tick this service reads the probe, reports progress and ends the run
// with a proposed threshold or the reason it has none, as "gateLearnStatus". It never
// sets the threshold itself: the page applies the proposal.
//
// Threads: message thread only; the probe is read and written under the engine lock, the
// lock the audio thread's block entry holds, so its fields are read as one set.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "controller/MessageHandlerRegistry.h"

namespace tonewell {

class MultiPresetMixer;
class NoiseGateEffect;

class GateLearnService {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::chrono::nanoseconds kTimeLimit{6'000'000'000};
    static constexpr std::chrono::nanoseconds kProgressSpacing{100'000'000};

    struct Environment {
        std::function<void(const std::string&)> sendToPage;
        MultiPresetMixer* mixer = nullptr;
        std::mutex* engineLock = nullptr;
        std::function<std::string()> currentPresetId;
        std::function<Clock::time_point()> now; // the steady clock when empty
    };

    explicit GateLearnService(Environment environment);

    // "gateLearn" -> HandleGateLearnMessage.
    bool RegisterMessageHandlers(MessageHandlerRegistry& registry);
    void HandleGateLearnMessage(const nlohmann::json& message);
    // One editor tick of a run: progress, the proposal, or the end of time.
    void FlushStatus();

    // Replaces the clock (tests); an empty one restores the steady clock.
    void SetClock(std::function<Clock::time_point()> now) { env_.now = std::move(now); }

    bool IsLearning() const noexcept { return learning_; }
    std::int32_t Generation() const noexcept { return generation_; }

    // The threshold proposed for a measured floor: hysteresis (not below 0) + floor + 3 dB,
    // at most 0 and not below -80.
    static double ProposedThreshold(double floorDb, double hysteresisDb);

private:
    struct Target {
        std::string scope, presetId, nodeId;
    };

    void Start(const Target& target);
    void Cancel();
    void End();
    NoiseGateEffect* FindGate() const;
    void SendStatus(const char* state, nlohmann::json payload) const;
    Clock::time_point Now() const { return env_.now ? env_.now() : Clock::now(); }

    Environment env_;
    bool learning_ = false;
    std::int32_t generation_ = 0;
    Target target_;
    Clock::time_point startTime_{};
    Clock::time_point lastProgress_{};
};

} // namespace tonewell
