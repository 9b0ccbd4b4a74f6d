#pragma once

// Signals and runners shared by the synth suites: plucked strings with a chosen peak
// level and damping, a steady two-partial tone, a single-bin DFT, and a runner that
// plays a signal through the guitar-to-MIDI effect in blocks (each under the allocation
// guard) and collects its MIDI with positions counted from the start of the signal.
// Test code; allocates freely outside the guarded calls.

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

#include "effects/RegisterAllEffects.h"
#include "effects/catalogue/EffectRegistry.h"
#include "engine/EffectProcessor.h"
#include "engine/NodeMidiBuffer.h"
#include "tests/support/AllocationGuard.h"

namespace tonewell::test {

using Signal = std::vector<float>;
using Setting = std::pair<std::string, double>;

constexpr double kRate = 48000.0;

inline double NoteHz(double note) { return 440.0 * std::exp2((note - 69.0) / 12.0); }

// A plucked string from `start`: six harmonics with falling levels, the higher ones
// dying faster, a 1 ms attack; damped (10 ms fall) from `damp` when that is set. The
// whole is scaled so that its peak is `peakDb` dBFS.
inline Signal Pluck(double hz, std::size_t n, double peakDb, std::size_t start = 0, std::size_t damp = 0,
                    double decayPerSecond = 2.0) {
    Signal s(n, 0.0f);
    double peak = 0.0;
    for (std::size_t i = start; i < n; ++i) {
        const double t = static_cast<double>(i - start) / kRate;
        double v = 0.0;
        for (int h = 1; h <= 6; ++h) {
            if (h * hz > 0.45 * kRate) break;
            v += std::exp(-t * (decayPerSecond + 0.7 * h)) / h * std::sin(2.0 * std::numbers::pi * hz * h * t);
        }
        v *= std::min(1.0, t / 0.001);
        if (damp > start && i >= damp) v *= std::exp(-static_cast<double>(i - damp) / (0.01 * kRate));
        s[i] = static_cast<float>(v);
        peak = std::max(peak, std::fabs(v));
    }
    const double scale = peak > 0.0 ? std::pow(10.0, peakDb / 20.0) / peak : 0.0;
    for (float& v : s) v = static_cast<float>(v * scale);
    return s;
}

inline Signal Sine(double hz, std::size_t n, double amplitude, double phase = 0.0) {
    Signal s(n);
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / kRate + phase));
    return s;
}

// A sine whose frequency moves from `from` to `to` over 3 ms from sample `at` along a
// raised cosine, phase continuous: a hammer-on or a quick slide on one string, with no
// kink that would sound like a new pick attack.
inline Signal SteppedSine(double from, double to, std::size_t at, std::size_t n, double amplitude) {
    Signal s(n);
    double phase = 0.0;
    const double span = 0.003 * kRate;
    for (std::size_t i = 0; i < n; ++i) {
        s[i] = static_cast<float>(amplitude * std::sin(phase));
        const double u = i < at ? 0.0 : std::min(1.0, static_cast<double>(i - at) / span);
        const double hz = from + (to - from) * (0.5 - 0.5 * std::cos(std::numbers::pi * u));
        phase += 2.0 * std::numbers::pi * hz / kRate;
    }
    return s;
}

inline Signal Add(Signal a, const Signal& b) {
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) a[i] += b[i];
    return a;
}

inline Signal Noise(std::size_t n, double amplitude, unsigned seed = 777u) {
    Signal s(n);
    unsigned state = seed;
    for (float& v : s) {
        state = state * 1664525u + 1013904223u;
        v = static_cast<float>(amplitude * (static_cast<double>(state >> 8) / 8388608.0 - 1.0));
    }
    return s;
}

// |X(f)| / (n / 2) over [begin, begin + n): the amplitude of a sine at f.
inline double BinAmplitude(const Signal& x, std::size_t begin, std::size_t n, double hz) {
    std::complex<double> sum = 0.0;
    for (std::size_t i = 0; i < n; ++i)
        sum += static_cast<double>(x[begin + i]) *
               std::polar(1.0, -2.0 * std::numbers::pi * hz * static_cast<double>(i) / kRate);
    return std::abs(sum) / (static_cast<double>(n) / 2.0);
}

// Frequency from the rising zero crossings in [begin, end), linearly interpolated.
inline double ZeroCrossingHz(const Signal& s, std::size_t begin, std::size_t end) {
    double first = -1.0, last = -1.0;
    int count = 0;
    for (std::size_t i = std::max<std::size_t>(begin, 1); i < end && i < s.size(); ++i) {
        if (s[i - 1] < 0.0f && s[i] >= 0.0f) {
            const double t = static_cast<double>(i - 1) + s[i - 1] / (s[i - 1] - s[i]);
            if (first < 0.0) first = t;
            else ++count;
            last = t;
        }
    }
    return count < 1 ? 0.0 : kRate * count / (last - first);
}

inline std::unique_ptr<EffectProcessor> MakeEffect(const std::string& type, const std::vector<Setting>& settings = {},
                                                   int block = 512) {
    RegisterAllEffects();
    std::unique_ptr<EffectProcessor> fx = EffectRegistry::Instance().Create(type);
    for (const auto& [key, value] : settings) fx->SetParameter(key, value);
    fx->Prepare(kRate, block);
    return fx;
}

// One MIDI event at its position from the start of the run.
struct PlacedEvent {
    NodeMidiEvent event;
    std::int64_t at = 0;
};

struct MidiRun {
    Signal left, right;
    std::vector<PlacedEvent> events;

    // "on 45 v75 ch0 @1234, off 45 ch0 @5678, bend 1229 ch0 @1234": for failure messages.
    std::string Describe() const {
        std::string text;
        for (const PlacedEvent& e : events) {
            const int kind = e.event.kind;
            text += kind == NodeMidiEvent::kNoteOn ? "on " : kind == NodeMidiEvent::kNoteOff ? "off " : "bend ";
            text += std::to_string(kind == NodeMidiEvent::kPitchBend ? e.event.value : e.event.data1);
            if (kind == NodeMidiEvent::kNoteOn) text += " v" + std::to_string(e.event.data2);
            text += " ch" + std::to_string(e.event.channel) + " @" + std::to_string(e.at) + ", ";
        }
        return text;
    }

    std::vector<PlacedEvent> OfKind(std::uint8_t kind) const {
        std::vector<PlacedEvent> out;
        for (const PlacedEvent& e : events)
            if (e.event.kind == kind) out.push_back(e);
        return out;
    }
};

// Plays the signal (both channels, or mono through ProcessMono) in blocks; `first`
// is the position of the signal's first sample in the events' time line.
inline void RunMidi(EffectProcessor& fx, const Signal& in, MidiRun& run, int block = 256, bool mono = false,
                    std::int64_t first = 0) {
    const std::size_t base = run.left.size();
    run.left.resize(base + in.size());
    run.right.resize(base + in.size());
    for (std::size_t k = 0; k < in.size(); k += static_cast<std::size_t>(block)) {
        const int n = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(block), in.size() - k));
        {
            AllocationGuard guard;
            if (mono) {
                fx.ProcessMono(in.data() + k, run.left.data() + base + k, n);
            } else {
                const float* ins[2] = {in.data() + k, in.data() + k};
                float* outs[2] = {run.left.data() + base + k, run.right.data() + base + k};
                fx.Process(ins, outs, n);
            }
        }
        const NodeMidiBuffer* midi = fx.GetMidiOutput();
        if (midi == nullptr) continue;
        for (std::int32_t i = 0; i < midi->count; ++i)
            run.events.push_back({midi->events[static_cast<std::size_t>(i)],
                                  first + static_cast<std::int64_t>(k) + midi->events[static_cast<std::size_t>(i)].sampleOffset});
    }
}

inline MidiRun RunMidi(EffectProcessor& fx, const Signal& in, int block = 256, bool mono = false) {
    MidiRun run;
    RunMidi(fx, in, run, block, mono);
    return run;
}

} // namespace tonewell::test
