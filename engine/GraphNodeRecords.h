#pragma once

// Per-node records of the signal graph executor: NodeState holds a node's processor,
// buffers and channel state; NodeRun is the schedule entry the audio thread walks
// without looking anything up. Both are built on the message thread; the audio thread
// only reads and writes their existing fields.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/EffectProcessor.h"
#include "engine/SignalStats.h"

namespace tonewell {

class SpectrumTap;
class LoudnessTap;

struct NodeState {
    std::string id;
    std::string type;
    std::string category;
    std::string resolvedType; // registry key of type
    std::shared_ptr<const std::string> idRef;

    std::unique_ptr<EffectProcessor> processor;
    std::unique_ptr<EffectProcessor> rightProcessor;      // right-channel instance in use
    std::unique_ptr<EffectProcessor> spareRightProcessor; // prepared, not yet in use

    // Signal buffers of blockSize samples: left/right hold the summed input and then the
    // output; the processor writes scratch*, which are exchanged after processing.
    std::vector<float> left, right, scratchLeft, scratchRight;
    std::vector<float> rightOutLeft, rightOutRight; // right-channel instance outputs
    std::vector<float> dryLeft, dryRight;           // the node's input while a bypass fades

    bool active = false;
    bool timed = false;
    // Smoothed measured time of the node's own processing in microseconds (-1 before the
    // first measurement). Written by the thread that runs the node, read by the audio
    // thread between blocks; drives the parallel split of its level.
    float costUs = -1.0f;
    bool stereoIn = false;
    bool stereoOut = false;
    int bypassHold = 0; // samples
    // Bypass crossfade, audio thread: samples into the fade from bypassed (0) to processed
    // (the fade length), stepped toward the processor's switch once per sample.
    int bypassPosition = 0;
    bool bypassRunning = true; // the processor runs: switched on, or still fading out
    bool bypassHeard = false;  // processed since Prepare; before that a switch needs no fade
    int bypassWait = 0;        // samples an un-bypassed node stays dry before fading in
    // Samples of input given to a node since its un-bypass reset, -1 once its input has
    // faded in: its own history (delay lines, tanks) then starts from silence, not a jump.
    int bypassFeed = -1;
    // The processor's latency as last read on the message thread (samples).
    int latencySamples = 0;
    int widenDelay = 0;
    int widenFade = 0;
    int widenPosition = -1; // -1: no widening fade
    std::uint8_t channelMode = 0; // 0 none, 1 mono, 2 monoLeft, 3 monoRight

    SignalStats stats; // audio thread's copy
    PublishedSignalStats publishedStats; // for readers on other threads

    // Audio thread: stores the node's latest measurement. No allocation.
    void SetStats(const SignalStats& measured) noexcept {
        stats = measured;
        publishedStats.Store(measured);
    }
    // Any thread: the latest published measurement.
    SignalStats PublishedStats() const noexcept { return publishedStats.Load(); }
    // Written by the audio thread, read by diagnostics on other threads.
    std::atomic<int> channels{0}; // 0 silent, 1 mono, 2 stereo
    std::atomic<double> processUs{-1.0}; // microseconds, -1 = not measured

    // The executor's taps while this node is watched, else null. Replaced as a whole on
    // the message thread, read once per block by the audio thread.
    std::atomic<SpectrumTap*> inputTap{nullptr};
    std::atomic<LoudnessTap*> outputTap{nullptr};

    bool ranThisBlock = false;
    bool ranLastBlock = false;

    // False while the processor has not been prepared successfully since it was made;
    // such a processor is never run (its input passes through instead).
    bool processorPrepared = false;
    bool rightProcessorPrepared = false;
    bool spareRightProcessorPrepared = false;
};

struct NodeRunInput {
    NodeState* source = nullptr; // null for an edge from an unknown node
    float gain = 1.0f;           // linear
    int port = 0;
};

struct NodeRun {
    NodeState* state = nullptr;
    std::vector<NodeRunInput> inputs;
    void* mixer = nullptr; // mixer input stage of a mixer node's processor, else null
    bool isInput = false;
    bool isOutput = false;
    bool isSplitter = false;
    bool isMixer = false;
    bool runMono = false;
    bool applyChannelMode = false;
    bool averageAfter = false;
    EffectProcessor* rightProcessor = nullptr;
    bool sumInputs = false;
    const NodeMidiBuffer* midiOutput = nullptr;
    bool acceptsMidi = false;
    std::vector<NodeRun*> midiSources;
    std::vector<const NodeMidiBuffer*> midiScratch;
};

} // namespace tonewell
