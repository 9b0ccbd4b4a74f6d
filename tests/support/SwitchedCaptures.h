#pragma once

// Captures of different level and character for the tests that switch one for another while
// a note rings, written as ".nam" files: WaveNets with random weights (resting, as many
// captures do, on an offset of their own), an LSTM and a ConvNet; the ringing note; and what
// a switch did to the level.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/ModelFiles.h"

namespace tonewell::test {

inline constexpr double kCaptureRate = 48000.0;
// Long enough for a capture's 5 Hz DC high-pass to settle on the note.
inline constexpr double kSettleSeconds = 1.0;
inline constexpr double kSteadySeconds = 0.25;
// How far a switch may rise above the louder capture: rounding, and what is left of a
// capture's DC shift under the note once it has warmed up.
inline constexpr double kAllowedRiseDb = 0.3;

// The note: 110 Hz at 0.4 peak.
inline float NoteSample(long long n) {
    return static_cast<float>(0.4 * std::sin(2.0 * 3.14159265358979323846 * 110.0 * static_cast<double>(n) / kCaptureRate));
}

enum class Capture { CrunchWaveNet, LeadWaveNet, CleanLstm, FuzzConvNet };

inline const char* CaptureName(Capture c) {
    switch (c) {
    case Capture::CrunchWaveNet: return "Crunch";
    case Capture::LeadWaveNet: return "Lead";
    case Capture::CleanLstm: return "Clean";
    case Capture::FuzzConvNet: return "Fuzz";
    }
    return "";
}

inline nlohmann::json CaptureDocument(Capture c) {
    using nlohmann::json;
    switch (c) {
    case Capture::CrunchWaveNet: {
        // The standard two-array shape (about 85 ms of reach); its head scale sets its level.
        json doc = WaveNetDocument(StandardShape(), 5);
        doc["weights"].back() = 0.95;
        return doc;
    }
    case Capture::LeadWaveNet: {
        // One gated array of eight channels over the same reach: another character.
        ArrayShape a;
        a.channels = 8;
        a.kernel_size = 3;
        a.dilations = {1, 2, 4, 8, 16, 32, 64, 128, 256, 512};
        a.gated = true;
        json doc = WaveNetDocument({a}, 9);
        doc["weights"].back() = 3.0;
        return doc;
    }
    case Capture::CleanLstm: {
        // One layer of eight cells.
        constexpr int kHidden = 8;
        std::vector<float> w = LstmWeights(1, kHidden, 3, 0.5f);
        // The head's weights and bias, loud enough to stand beside the others.
        for (std::size_t i = w.size() - kHidden - 1; i < w.size(); ++i) w[i] *= 6.0f;
        return LstmDocument(1, kHidden, w, kCaptureRate);
    }
    case Capture::FuzzConvNet: {
        // Four channels over eight dilated blocks of kernel 2; the head louder.
        constexpr int kChannels = 4;
        const std::vector<int> dilations{1, 2, 4, 8, 16, 32, 64, 128};
        std::vector<float> w = RandomWeights(ConvNetWeightCount(kChannels, dilations.size()), 13, 0.6f);
        for (std::size_t i = w.size() - kChannels - 1; i < w.size(); ++i) w[i] *= 3.0f;
        return ConvNetDocument(kChannels, dilations, w, kCaptureRate);
    }
    }
    return {};
}

// The capture as "<name>.nam" in folder.
inline std::filesystem::path WriteCapture(const std::filesystem::path& folder, Capture c) {
    const std::filesystem::path path = folder / (std::string(CaptureName(c)) + ".nam");
    WriteModelFile(path, CaptureDocument(c));
    return path;
}

struct CaptureSwitchCase {
    const char* name;
    Capture first, second;
    // A digital delay after the amp, which repeats whatever the switch does.
    bool delayAfter = false;
};

// The delay that follows the amp in a case with delayAfter: one unmodulated repeat 140 ms
// on, alone (mix 1, no feedback), so what is heard is the amp's output 140 ms late and the
// levels compare as the amp's do (a repeat beside the note would add to it or take from it
// by their phases, the same for every capture but not for the switch). 140 ms lies within
// the new amp's unheard warm-up: a longer repeat brings back the new capture's first
// moments, when it met the ringing note with an empty history.
inline nlohmann::json DelayAfterTheAmp() {
    return {{"id", "echo"},
            {"type", "delay_digital"},
            {"params", {{"time", 140.0}, {"feedback", 0.0}, {"mix", 1.0}, {"modDepth", 0.0}}}};
}

inline std::ostream& operator<<(std::ostream& os, const CaptureSwitchCase& c) {
    return os << c.name << " (" << CaptureName(c.first) << ", " << CaptureName(c.second) << ")";
}

// Two WaveNets, alone and before a delay, then a WaveNet with each of the other
// architectures.
inline std::vector<CaptureSwitchCase> CaptureSwitchCases() {
    return {{"TwoWaveNets", Capture::CrunchWaveNet, Capture::LeadWaveNet},
            {"TwoWaveNetsBeforeADelay", Capture::CrunchWaveNet, Capture::LeadWaveNet, true},
            {"WaveNetAndLstm", Capture::CrunchWaveNet, Capture::CleanLstm},
            {"ConvNetAndWaveNet", Capture::FuzzConvNet, Capture::LeadWaveNet}};
}

inline double PeakOf(const std::vector<float>& x, std::size_t from = 0) {
    double peak = 0.0;
    for (std::size_t i = from; i < x.size(); ++i) peak = std::max(peak, static_cast<double>(std::fabs(x[i])));
    return peak;
}

// What a switch did: its loudest sample over the louder capture's level, and its quietest
// 10 ms (a note's period and more) under the quieter one's, in dB, with where they were.
struct SwitchLevels {
    double loudestWindowPeak = 0.0, loudestWindowMs = 0.0, loudestDbOverBoth = 0.0;
    double quietestWindowPeak = 0.0, quietestWindowMs = 0.0, quietestDbUnderBoth = 0.0;
};

inline SwitchLevels MeasureSwitch(const std::vector<float>& heard, double louder, double quieter) {
    constexpr std::size_t kWindow = 480;
    SwitchLevels s;
    s.quietestWindowPeak = 1e9;
    for (std::size_t start = 0; start + kWindow <= heard.size(); start += kWindow / 2) {
        double peak = 0.0;
        for (std::size_t i = start; i < start + kWindow; ++i) peak = std::max(peak, static_cast<double>(std::fabs(heard[i])));
        const double ms = 1000.0 * static_cast<double>(start) / kCaptureRate;
        if (peak > s.loudestWindowPeak) {
            s.loudestWindowPeak = peak;
            s.loudestWindowMs = ms;
        }
        if (peak < s.quietestWindowPeak) {
            s.quietestWindowPeak = peak;
            s.quietestWindowMs = ms;
        }
    }
    s.loudestDbOverBoth = 20.0 * std::log10(std::max(s.loudestWindowPeak, 1e-12) / louder);
    s.quietestDbUnderBoth = 20.0 * std::log10(std::max(s.quietestWindowPeak, 1e-12) / quieter);
    return s;
}

// The two switches of a round trip first -> second -> first: the capture each loads, the
// levels it goes from and to, and its name.
struct SwitchLeg {
    const std::string& model;
    double from, to;
    const char* name;
};

inline std::array<SwitchLeg, 2> RoundTrip(const std::string& first, double firstLevel, const std::string& second,
                                          double secondLevel) {
    return {{{second, firstLevel, secondLevel, "to the second"}, {first, secondLevel, firstLevel, "back"}}};
}

// One switch while the note rings, from a capture of level from to one of level to:
// note.Play(seconds) plays on and gives what was heard. It moves between the two levels
// without rising above the louder or dropping out under the quieter, and ends on the new
// capture's own level; failures are named by what.
template <typename Note>
void ExpectSwitchBetweenLevels(Note& note, double from, double to, const std::string& what) {
    const std::vector<float> heard = note.Play(kSettleSeconds);
    const SwitchLevels s = MeasureSwitch(heard, std::max(from, to), std::min(from, to));
    EXPECT_LE(s.loudestDbOverBoth, kAllowedRiseDb)
        << what << ": " << s.loudestWindowPeak << " at " << s.loudestWindowMs << " ms, levels " << from << " and " << to;
    EXPECT_GT(s.quietestDbUnderBoth, -6.0) << what << ": the sound drops out at " << s.quietestWindowMs << " ms";
    const double arrived = PeakOf(note.Play(kSteadySeconds));
    EXPECT_NEAR(arrived, to, to * 0.01) << what << ": ends on the capture's own level";
}

} // namespace tonewell::test
