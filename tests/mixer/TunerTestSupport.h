#pragma once

// Helpers for driving a TunerEngine the way the mixer does: one block at a time from a
// signal source, waiting for the worker thread's result after each publish interval.

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <numbers>
#include <string>
#include <vector>

#include "engine/mixer/TunerEngine.h"

namespace tonewell::test {

// Equal temperament from A4 = reference: the pitch of a MIDI note and its name parts.
struct TemperedNote {
    std::string name;
    int octave = 0;
    double hz = 0.0;
};

inline TemperedNote EqualTemperedNote(int midi, double referenceHz = 440.0) {
    static const char* const names[12] = {"C",     "C#/Db", "D",     "D#/Eb", "E",     "F",
                                          "F#/Gb", "G",     "G#/Ab", "A",     "A#/Bb", "B"};
    TemperedNote note;
    note.name = names[midi % 12];
    note.octave = midi / 12 - 1;
    note.hz = referenceHz * std::pow(2.0, (midi - 69) / 12.0);
    return note;
}

// Sine source with a double-precision phase, so long runs keep their exact frequency.
class SineSource {
public:
    SineSource(double hz, double rate, double amplitude = 0.5) : step_(hz / rate), amplitude_(amplitude) {}
    void Fill(float* out, int n) {
        for (int i = 0; i < n; ++i) {
            out[i] = static_cast<float>(amplitude_ * std::sin(2.0 * std::numbers::pi * phase_));
            phase_ += step_;
            phase_ -= std::floor(phase_);
        }
    }

private:
    double step_;
    double amplitude_;
    double phase_ = 0.0;
};

// Thread-safe store of the results the worker thread delivers.
class ResultCollector {
public:
    TunerEngine::Callback Callback() {
        return [this](const TunerEngine::Result& r) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                results_.push_back(r);
            }
            changed_.notify_all();
        };
    }

    // Waits (generously, this is no timing test) until at least count results arrived.
    bool WaitForCount(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return results_.size() >= count; });
    }

    std::vector<TunerEngine::Result> Snapshot() {
        std::lock_guard<std::mutex> lock(mutex_);
        return results_;
    }

    std::size_t Count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return results_.size();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<TunerEngine::Result> results_;
};

} // namespace tonewell::test
