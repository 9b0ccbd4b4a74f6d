#pragma once

// The one interface through which the engine drives every graph node. An effect is a
// stereo processor at this interface (two channels in, two out); mono paths, dual mono
// and widening are negotiated through the capability queries, and the executor does all
// routing, summing, bypass and channel bookkeeping.
//
// Threads: Prepare, configuration, resource loading and hand-over run on the message
// thread (or a preparation task) while the audio thread cannot run this object.
// Process, ProcessMono, Reset of a running node, GetMidiOutput and SetMidiInputs run on
// the audio thread or a real-time worker and must not allocate, lock, wait or free.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/graph/SignalGraph.h"
#include "engine/DeferredRebuild.h"
#include "engine/HostTransport.h"
#include "engine/ParameterRange.h"

namespace tonewell {

// Block of MIDI events produced by one effect per Process; its layout belongs to the
// MIDI-producing and MIDI-consuming effects. The engine only passes pointers to it.
struct NodeMidiBuffer;

class EffectProcessor {
public:
    // Bypass switch, written by the executor. A disabled processor is not processed once
    // the executor has faded it out; during that fade it runs with the switch reading on
    // (set and restored around each Process on the thread running it), so the switch is
    // an atomic: other threads read it meanwhile.
    std::atomic<bool> enabled{true};
    // Rate (Hz) and largest block (samples) given to the last Prepare.
    double sampleRate = 44100.0;
    int maxBlockSize = 512;

    using RuntimeConfigCallback = std::function<void(const std::string& key, const std::string& value)>;

    EffectProcessor() = default;
    // Copies carry the switch's value: the atomic alone would make effects uncopyable.
    EffectProcessor(const EffectProcessor& other) noexcept
        : enabled(other.enabled.load(std::memory_order_relaxed)), sampleRate(other.sampleRate),
          maxBlockSize(other.maxBlockSize) {}
    EffectProcessor& operator=(const EffectProcessor& other) noexcept {
        enabled.store(other.enabled.load(std::memory_order_relaxed), std::memory_order_relaxed);
        sampleRate = other.sampleRate;
        maxBlockSize = other.maxBlockSize;
        return *this;
    }
    virtual ~EffectProcessor() = default;

    // Allocates everything blocks up to maxBlockSize need and stores both values.
    // Message thread or a preparation task; allocates.
    virtual void Prepare(double sampleRate, int maxBlockSize) = 0;
    // Clears the signal state. May run on the audio thread: never allocates.
    virtual void Reset() = 0;
    // Processes numSamples (1..maxBlockSize) of two channels. Input and output buffers
    // are distinct; the two input pointers may be the same buffer. Writes both outputs.
    // Audio thread; never allocates.
    virtual void Process(const float* const* inputs, float* const* outputs, int numSamples) = 0;

    // True when ProcessMono is a genuine one-channel path.
    virtual bool SupportsMonoProcessing() const { return false; }
    // True when a mono input can become a stereo output with different channels.
    virtual bool CanWidenToStereo() const { return true; }
    // True when the effect keeps both channels independent after SetDualMono(true).
    virtual bool SupportsDualMono() const { return false; }
    virtual void SetDualMono(bool on) {}
    // Whether the input carries two different channels. May be called on the audio
    // thread between blocks: must not allocate.
    virtual void SetStereoInput(bool stereo) {}
    // Default: nothing for a null output or numSamples < 1, zeros for a null input,
    // otherwise Process with the one channel on both sides. Audio thread; no allocation.
    virtual void ProcessMono(const float* input, float* output, int numSamples);

    // Number parameter by id; unknown ids are ignored. Between blocks; for "bpm" also
    // on the audio thread, so that id must not allocate.
    virtual void SetParameter(const std::string& id, double value) = 0;
    // String option; unknown keys are ignored. Message thread.
    virtual void SetConfig(const std::string& key, const std::string& value) = 0;
    // Current value, 0 for an unknown id.
    virtual double GetParameter(const std::string& id) const = 0;
    virtual std::string GetConfig(const std::string& key) const { return {}; }
    // Why the last SetConfig was refused (the node kept the value it had, a setting it
    // could not prepare); empty when it was taken. Message thread.
    virtual std::string ConfigRefusal() const { return {}; }
    // What the last Prepare had to give up of its configuration to run (a setting it
    // could not prepare, replaced by one it could), for the user; empty when nothing.
    // Message thread.
    virtual std::string PrepareNotice() const { return {}; }
    // Fills out and returns true when the range depends on the effect's state; false
    // (out untouched) means the registry's parameter table applies.
    virtual bool GetParameterRange(const std::string& id, ParameterRange& out) const { return false; }
    // Installs the reporter of options that change inside the effect while it runs.
    virtual void SetRuntimeConfigCallback(RuntimeConfigCallback callback) {}

    // Message thread, under the controller's mutex: a job when a rebuild is pending.
    virtual std::unique_ptr<DeferredRebuild> CreateDeferredRebuild() { return nullptr; }
    // Under the controller's mutex after the job ran: checks kind and currency, swaps
    // the built state in and leaves the replaced state in the job.
    virtual void CommitDeferredRebuild(DeferredRebuild* job) {}

    // Loads one file; returns success. Message thread or a loading task.
    virtual bool LoadResource(const std::filesystem::path& file) { return true; }
    // Parallel lists: one resolved record and one file per usable resource. Default:
    // false for no files, else LoadResource(first file).
    virtual bool LoadResources(const std::vector<NodeResource>& resources,
                               const std::vector<std::filesystem::path>& files);

    virtual bool HostsExternalCode() const { return false; }
    // True when the effect holds everything it needs to make its sound.
    virtual bool IsReady() const { return true; }
    // True when Prepare and loading must run in line on the executor's thread.
    virtual bool RequiresSerialPrepare() const { return false; }
    // Asked while a new graph is built; TakeInstanceFrom follows later on the message
    // thread with the old processor, or null when it no longer exists.
    virtual bool CanTakeInstanceFrom(EffectProcessor* predecessor) { return false; }
    virtual void TakeInstanceFrom(EffectProcessor* predecessor) {}

    // The file currently loaded; empty when none.
    virtual std::filesystem::path GetResourcePath() const { return {}; }
    // Delay the effect adds, in samples at the prepared rate.
    virtual int GetLatencySamples() const { return 0; }
    // Samples of live input a newly built effect must hear before its output is the one it
    // settles to (a neural model filling its history from silence); a switch to a new graph
    // lets that graph hear that much before it is heard. Message thread.
    virtual int GetWarmUpSamples() const { return 0; }
    // Magnitude response in dB (10*log10(max(power, 1e-20))) per frequency (Hz); false
    // when the lengths differ or the effect has no response model.
    virtual bool GetFrequencyResponseDb(const std::vector<double>& frequenciesHz,
                                        std::vector<double>& responseDb) const {
        return false;
    }
    // Named measurement values for display.
    virtual std::vector<std::pair<std::string, double>> GetReadouts() const { return {}; }

    // MIDI produced by the last Process; the pointer lives as long as the effect.
    virtual const NodeMidiBuffer* GetMidiOutput() const { return nullptr; }
    virtual bool AcceptsMidiInput() const { return false; }
    // Upstream MIDI blocks for the next Process only; must not be kept beyond it.
    // Audio thread; no allocation.
    virtual void SetMidiInputs(const NodeMidiBuffer* const* inputs, int count) {}

    // The host's transport for the next Process (its first sample's position): an effect
    // whose modulators run free takes their phases from it at a start or a jump
    // (TransportFollower). Before every Process of a graph node; audio thread, no
    // allocation.
    virtual void SetTransport(const HostTransport& transport) {}

    // Own snake_case type id and group word ("utility", "drive", ...).
    virtual std::string GetTypeId() const = 0;
    virtual std::string GetGroup() const = 0;
};

} // namespace tonewell
