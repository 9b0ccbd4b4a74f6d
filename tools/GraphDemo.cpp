// quillvane-graph-demo [graph.json]
//
// Builds a signal graph (a small default one, or the JSON file given), prepares it at
// 48 kHz with 128-sample blocks, plays three seconds of a 110 Hz tone through it and
// prints the input and output levels and the last level reading of every node.

#include <cmath>
#include <cstdio>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "engine/graph/SignalGraphJson.h"
#include "engine/SignalGraphExecutor.h"
#include "engine/SignalStats.h"

#include "effects/RegisterAllEffects.h"

namespace {

constexpr double kSampleRate = 48000.0;
// Prepare, the four sample buffers and each Process call take their length from this one constant,
// so changing it here keeps them in step.
constexpr int kBlockSize = 128;
constexpr double kSeconds = 3.0;
constexpr double kToneHz = 110.0;

// Input → gain (+3 dB) → split → {gain -6 dB, straight} → mixer (panned apart) → output.
constexpr const char* kDefaultGraph = R"({
  "nodes": [
    {"id": "__input__", "type": "input", "params": {"gainDb": 0}},
    {"id": "boost", "type": "gain", "params": {"gainDb": 3}},
    {"id": "split", "type": "f5f2541b-fcea-4cfd-9e62-eeddf583ef4e"},
    {"id": "quiet", "type": "gain", "params": {"gainDb": -6}},
    {"id": "mix", "type": "d7d1e40f-9c79-4582-9a82-d5fa5bbbfb97", "params": {"pan_0": -0.5, "pan_1": 0.5}},
    {"id": "__output__", "type": "output", "params": {"gainDb": -3}}
  ],
  "edges": [
    {"from": "__input__", "to": "boost"},
    {"from": "boost", "to": "split"},
    {"from": "split", "to": "quiet"},
    {"from": "quiet", "to": "mix", "toPort": 0},
    {"from": "split", "to": "mix", "toPort": 1},
    {"from": "mix", "to": "__output__"}
  ]
})";

// Running totals over however many Add calls are made. Channels are not kept apart: feeding left
// and right into one meter gives the higher of the two peaks and an RMS over both channels'
// samples together.
struct LevelMeter {
    double peak = 0.0;
    double sumSquares = 0.0;
    long long samples = 0;

    void Add(const float* data, int n) {
        for (int i = 0; i < n; ++i) {
            peak = std::max(peak, static_cast<double>(std::fabs(data[i])));
            // Squared and summed in double, so small samples still count once the sum has grown
            // large.
            sumSquares += static_cast<double>(data[i]) * data[i];
        }
        samples += n;
    }
    // A meter that was never fed reads 0 instead of dividing zero by zero.
    double Rms() const { return samples > 0 ? std::sqrt(sumSquares / static_cast<double>(samples)) : 0.0; }
};

// Amplitude ratio to decibels, with 1.0 as 0 dB: 0.5 gives about -6.0. Zero or less gives minus
// infinity without calling log10.
double ToDb(double value) { return value > 0.0 ? 20.0 * std::log10(value) : -INFINITY; }

void PrintLevel(const char* name, const LevelMeter& meter) {
    std::printf("%-8s peak %.4f (%.1f dBFS)  rms %.4f (%.1f dBFS)\n", name, meter.peak, ToDb(meter.peak), meter.Rms(),
                ToDb(meter.Rms()));
}

} // namespace

// Exit status is 2 for wrong usage, 1 when the graph cannot be loaded, built or prepared, and 0
// after a full run. Errors go to stderr, so stdout carries only the report.
int main(int argc, char** argv) {
    if (argc > 2) {
        std::fprintf(stderr, "usage: %s [graph.json]\n", argv[0]);
        return 2;
    }
    tonewell::RegisterAllEffects();
    std::string error;
    const std::optional<tonewell::SignalGraph> graph =
        argc == 2 ? tonewell::LoadSignalGraphFile(argv[1], &error) : tonewell::ParseSignalGraphText(kDefaultGraph, &error);
    if (!graph) {
        std::fprintf(stderr, "error: %s\n", error.c_str());
        return 1;
    }

    tonewell::SignalGraphExecutor executor;
    executor.stereoInput = 0; // a guitar: one channel
    try {
        executor.BuildFromGraph(*graph);
        executor.Prepare(kSampleRate, kBlockSize);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error: %s\n", e.what());
        return 1;
    }
    // A graph can fail to build without an exception, so this flag is checked as well before any
    // audio is run.
    if (!executor.built) {
        std::fprintf(stderr, "error: the graph has a cycle or duplicate node ids; it would only output silence\n");
        return 1;
    }

    std::vector<float> inL(kBlockSize), inR(kBlockSize), outL(kBlockSize), outR(kBlockSize);
    // These pointers are taken once and reused for every block, so the vectors must not be resized
    // after this point.
    const float* inputs[2] = {inL.data(), inR.data()};
    float* outputs[2] = {outL.data(), outR.data()};
    LevelMeter in, out;
    // 3.0 s at 48000 Hz is 144000 samples, exactly 1125 blocks of 128. A length that is not a
    // multiple of the block size would be rounded up, since the loop always runs whole blocks.
    const long long total = static_cast<long long>(kSeconds * kSampleRate);
    const double step = 2.0 * std::numbers::pi * kToneHz / kSampleRate;
    for (long long done = 0; done < total; done += kBlockSize) {
        for (int i = 0; i < kBlockSize; ++i) {
            // The phase comes from the absolute sample index, so the sine continues smoothly
            // across block borders and no rounding error builds up. At amplitude 0.5 the input
            // should read close to -6.0 dBFS peak and -9.0 dBFS RMS.
            inL[i] = inR[i] = static_cast<float>(0.5 * std::sin(step * static_cast<double>(done + i)));
        }
        executor.Process(inputs, outputs, kBlockSize);
        // The left channel alone is enough here because the right one holds the same samples; the
        // outputs can differ, so both are metered.
        in.Add(inL.data(), kBlockSize);
        out.Add(outL.data(), kBlockSize);
        out.Add(outR.data(), kBlockSize);
    }

    std::printf("%zu nodes in %zu levels, %.0f Hz, %d-sample blocks, %.1f s of a %.0f Hz tone\n",
                executor.nodeStates.size(), executor.levels.size(), kSampleRate, kBlockSize, kSeconds, kToneHz);
    PrintLevel("input", in);
    PrintLevel("output", out);
    std::printf("node levels (last reading):\n");
    for (const auto& [node, definition] : executor.orderedNodes) {
        const tonewell::SignalStats stats = node->PublishedStats();
        std::printf("  %-20s %-38s ch %d  peak %.4f  rms %.4f  over %d\n", node->id.c_str(), node->type.c_str(),
                    node->channels.load(), stats.peak, stats.rms, stats.overCount);
    }
    return 0;
}
