#pragma once

// The controller's view of the multi-preset mixer: the few operations it calls on the
// audio and message threads. The full mixer lives in the engine; until the controller is
// wired to it, StandInPresetMixer (one graph executor and the master stage) serves.
//
// Threads: Process and SetTempo run on the audio thread under the controller mutex and
// never allocate, lock or wait; everything else runs on the message thread under the
// controller mutex and may allocate.

#include <utility>

namespace tonewell {

class ControllerMixer {
public:
    virtual ~ControllerMixer() = default;

    // Counts below 2 mean one channel.
    virtual void SetChannelCounts(int inputs, int outputs) = 0;
    virtual std::pair<int, int> GetChannelCounts() const = 0;
    virtual void SetHostedInPlugin(bool hosted) = 0;
    virtual void Prepare(double sampleRate, int maxBlockSize) = 0;
    virtual void Release() = 0;
    // Beats per minute handed to every graph.
    virtual void SetTempo(double bpm) = 0;
    // left/right pointers; right is null for a mono bus. May run in place.
    virtual void Process(const float* const* input, float* const* output, int numSamples) = 0;
    virtual int GetTotalLatencySamples() const = 0;
    virtual void RunMessageThreadHousekeeping() = 0;

    // Linear master gain, mix gain in dB, output limiter switch.
    virtual double GetMasterGain() const = 0;
    virtual void SetMasterGain(double gain) = 0;
    virtual double GetMixGainDb() const = 0;
    virtual void SetMixGainDb(double db) = 0;
    virtual bool GetLimiterEnabled() const = 0;
    virtual void SetLimiterEnabled(bool on) = 0;
    virtual bool GetMonoOutputUnity() const = 0;
    virtual void SetMonoOutputUnity(bool on) = 0;
};

} // namespace tonewell
