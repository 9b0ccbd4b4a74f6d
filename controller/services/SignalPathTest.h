#pragma once

// Checks that audio gets through the whole chain: on request it replaces the incoming
// audio with a sine of a given frequency and length, measures the energy of the tone and
// of both output channels, and reports the RMS levels with a verdict in one
// "signalPathTestResult" message.
//
// Threads: Start and FlushResult run on the message thread; GenerateInput (before the
// mixer) and MeasureOutput (after it) on the audio thread inside the controller's block
// entry, allocation- and lock-free. Two atomic flags hand the test over: Start writes
// everything and sets running last; the audio thread sets result-pending after its last
// write; the flush reads the figures only after seeing it. Idle -> running -> result
// pending -> idle; Start is refused unless idle.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace tonewell {

class SignalPathTest {
public:
    explicit SignalPathTest(std::function<void(const std::string&)> sendToPage);

    // False (nothing changes) for a rate not above 0, a frequency or duration that is not
    // finite, or while a test runs or its result waits. Duration x rate samples of tone,
    // truncated (at most 2^31 - 1).
    bool Start(double frequencyHz, double durationSeconds, double sampleRate);
    // Writes the tone into both channels (a null one is skipped) while tone remains;
    // samples after its end keep the incoming audio.
    void GenerateInput(float* left, float* right, int samples) noexcept;
    // Adds up the output's energy over the whole block; ends the test after the block in
    // which the tone ran out.
    void MeasureOutput(const float* left, const float* right, int samples) noexcept;
    // Sends the result when one waits; passed when either output RMS is above 0.001.
    void FlushResult();

    bool IsRunning() const noexcept { return running_.load(std::memory_order_acquire); }

private:
    std::function<void(const std::string&)> sendToPage_;
    std::atomic<bool> running_{false};
    std::atomic<bool> resultPending_{false};
    double frequency_ = 0.0;
    double sampleRate_ = 0.0;
    double phase_ = 0.0;
    double phaseStep_ = 0.0;
    std::int32_t samplesRemaining_ = 0;
    std::int32_t totalSamples_ = 0;
    double inputEnergy_ = 0.0;
    double leftEnergy_ = 0.0;
    double rightEnergy_ = 0.0;
    bool toneDone_ = false;
    std::chrono::steady_clock::time_point startedAt_{};
};

} // namespace tonewell
