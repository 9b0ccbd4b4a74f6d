/*
 * Runs one tone test at a time, handed between two threads. Start resets the plain fields and
 * publishes them through running_; in each audio block GenerateInput must come before
 * MeasureOutput, since the first decides when the tone is used up and the second then ends the
 * test. The next FlushResult turns the summed energies into a single JSON message.
 */
#include "controller/services/SignalPathTest.h"

#include <cmath>
#include <limits>
#include <numbers>

#include <nlohmann/json.hpp>

namespace tonewell {

SignalPathTest::SignalPathTest(std::function<void(const std::string&)> sendToPage)
    : sendToPage_(std::move(sendToPage)) {}

bool SignalPathTest::Start(double frequencyHz, double durationSeconds, double sampleRate) {
    if (!(sampleRate > 0.0) || !std::isfinite(sampleRate) || !std::isfinite(frequencyHz) ||
        !std::isfinite(durationSeconds))
        return false;
    if (running_.load(std::memory_order_acquire) || resultPending_.load(std::memory_order_acquire)) return false;
    frequency_ = frequencyHz;
    sampleRate_ = sampleRate;
    // In cycles per sample, not radians: 1000 Hz at 48000 Hz gives about 0.0208.
    phaseStep_ = frequencyHz / sampleRate;
    phase_ = 0.0;
    const double samples = std::trunc(durationSeconds * sampleRate);
    constexpr double kMax = std::numeric_limits<std::int32_t>::max();
    // Limited before the cast, because converting a double outside the integer's range is
    // undefined. 0.5 s at 48000 Hz gives 24000; a negative duration gives 0.
    totalSamples_ = samples <= 0.0 ? 0 : samples >= kMax ? std::numeric_limits<std::int32_t>::max()
                                                          : static_cast<std::int32_t>(samples);
    samplesRemaining_ = totalSamples_;
    inputEnergy_ = leftEnergy_ = rightEnergy_ = 0.0;
    // An empty test starts with its tone done: the next MeasureOutput ends it, and FlushResult
    // reports levels of 0 and passed false.
    toneDone_ = totalSamples_ < 1;
    startedAt_ = std::chrono::steady_clock::now();
    running_.store(true, std::memory_order_release);
    return true;
}

void SignalPathTest::GenerateInput(float* left, float* right, int samples) noexcept {
    // running_ is read first: its acquire makes what Start wrote visible before toneDone_ is
    // looked at.
    if (!running_.load(std::memory_order_acquire) || toneDone_) return;
    for (int i = 0; i < samples && samplesRemaining_ > 0; ++i) {
        const auto s = static_cast<float>(std::sin(2.0 * std::numbers::pi * phase_));
        phase_ += phaseStep_;
        // Keeps the sine's argument small, so precision holds over long tones. One subtraction is
        // enough while the frequency is below the sample rate.
        if (phase_ >= 1.0) phase_ -= 1.0;
        if (left != nullptr) left[i] = s;
        if (right != nullptr) right[i] = s;
        --samplesRemaining_;
        inputEnergy_ += static_cast<double>(s) * static_cast<double>(s);
    }
    toneDone_ = samplesRemaining_ <= 0;
}

void SignalPathTest::MeasureOutput(const float* left, const float* right, int samples) noexcept {
    if (!running_.load(std::memory_order_acquire)) return;
    for (int i = 0; i < samples; ++i) {
        if (left != nullptr) leftEnergy_ += static_cast<double>(left[i]) * left[i];
        if (right != nullptr) rightEnergy_ += static_cast<double>(right[i]) * right[i];
    }
    // With 24000 samples in blocks of 512, the 47th block carries the last 448 and ends the test.
    if (!toneDone_) return;
    running_.store(false, std::memory_order_release);
    resultPending_.store(true, std::memory_order_release);
}

void SignalPathTest::FlushResult() {
    if (!resultPending_.load(std::memory_order_acquire)) return;
    // Taken at the flush, so it includes the wait for this call.
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - startedAt_).count();
    const double total = totalSamples_;
    const auto rms = [&](double energy) { return totalSamples_ < 1 ? 0.0 : std::sqrt(energy / total); };
    const double inputRms = rms(inputEnergy_);
    const double leftRms = rms(leftEnergy_);
    const double rightRms = rms(rightEnergy_);
    const nlohmann::json result = {{"type", "signalPathTestResult"},
                                   {"sampleRate", sampleRate_},
                                   {"frequency", frequency_},
                                   {"duration", total / sampleRate_},
                                   {"elapsed", elapsed},
                                   {"inputRMS", inputRms},
                                   {"outputRMS", {leftRms, rightRms}},
                                   {"passed", leftRms > 0.001 || rightRms > 0.001}};
    // Cleared only after the figures are read: a new test cannot overwrite them meanwhile.
    resultPending_.store(false, std::memory_order_release);
    // Sent after the flag is cleared, so the callback may itself call Start.
    if (sendToPage_) sendToPage_(result.dump());
}

} // namespace tonewell
