/*
 * Supplies effects that do simple arithmetic and record how they were called, so a test can check
 * both the audio and the executor's handling of a node. AffineEffect carries the common behaviour
 * and the counters; the other effects derive from it and replace just the part they are about,
 * such as failing in Prepare, passing MIDI, recording threads, keeping filter memory or rebuilding
 * later. RegisterTestEffects puts them into the shared registry and has to run before a graph that
 * names their type ids is built. Tests then set parameters through the graph or directly, run
 * blocks and read the public fields.
 */
#pragma once

// Small effects with hand-checkable behaviour, registered under test type ids, so graph
// outputs can be computed by hand.

#include <atomic>
#include <cmath>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <thread>
#include <vector>

#include "effects/catalogue/EffectRegistry.h"
#include "engine/EffectProcessor.h"

namespace tonewell::test {

// Counters shared by every test effect; tests read them after running a graph.
struct EffectCalls {
    int process = 0;
    int processMono = 0;
    int reset = 0;
    int prepare = 0;
    int stereoInputCalls = 0;
    // Holds the value of the latest call and means something only when stereoInputCalls is above
    // 0.
    bool lastStereoInput = false;
    int nonFiniteParameters = 0;
    // -1 means that SetMidiInputs was never called, as distinct from 0, a call with no inputs.
    int midiInputs = -1;
    const void* firstMidiInput = nullptr;
    // Both lists hold the arguments of the latest load and are overwritten by the next one;
    // loadCalls tells how many there were.
    std::vector<NodeResource> loadedResources;
    std::vector<std::filesystem::path> loadedFiles;
    int loadCalls = 0;
    // The address 1 stands for "never called", so a test can tell that from a call that passed
    // null. It must not be dereferenced.
    EffectProcessor* takenFrom = reinterpret_cast<EffectProcessor*>(1);
    // Once set, it stays set, so a single early Process call remains visible after a later
    // Prepare.
    bool processedUnprepared = false;
    int bpmCalls = 0;
};

// out = factor * in + offset on each channel.
class AffineEffect : public EffectProcessor {
public:
    // The flags are positional: widens, then own mono path, then dual-mono support. With the type
    // id alone the effect neither widens nor has a mono path, but supports dual mono.
    explicit AffineEffect(std::string typeId, bool widens = false, bool monoPath = false, bool dualMono = true)
        : typeId_(std::move(typeId)), widens_(widens), monoPath_(monoPath), dualMono_(dualMono) {}

    // A member, so each instance counts for itself; two instances of the same node have separate
    // figures.
    EffectCalls calls;
    // The defaults factor 1 and offset 0 pass the audio through unchanged.
    double factor = 1.0;
    double offset = 0.0;
    double rightFactor = 1.0; // widening effects scale the right channel by this
    double bpm = 0.0;
    // Set by Prepare and not cleared by Reset, so a reset effect still counts as prepared.
    bool prepared_ = false;

    void Prepare(double rate, int block) override {
        sampleRate = rate;
        maxBlockSize = block;
        prepared_ = true;
        ++calls.prepare;
    }
    // Only counts; parameters and the prepared state stay as they were.
    void Reset() override { ++calls.reset; }
    // Both input samples are read before either output is written, so the result is also right
    // when the output buffers are the input buffers.
    void Process(const float* const* in, float* const* out, int n) override {
        ++calls.process;
        if (!prepared_) calls.processedUnprepared = true;
        const float f = static_cast<float>(factor);
        const float o = static_cast<float>(offset);
        // rightFactor takes effect on widening effects alone; on others it can be set but is
        // ignored.
        const float rf = widens_ ? static_cast<float>(rightFactor) : 1.0f;
        for (int i = 0; i < n; ++i) {
            const float l = in[0][i];
            const float r = in[1][i];
            out[0][i] = f * l + o;
            // The right factor applies after the offset. With factor 2, offset 0.1 and rightFactor
            // 0.5, an input of 0.25 gives 0.6 on the left and 0.5 * 0.6 = 0.3 on the right.
            out[1][i] = rf * (f * r + o);
        }
    }
    // Without an own mono path the call goes to the base class and processMono stays unchanged, so
    // that counter shows that the effect's own path really ran.
    void ProcessMono(const float* in, float* out, int n) override {
        if (!monoPath_) {
            EffectProcessor::ProcessMono(in, out, n);
            return;
        }
        ++calls.processMono;
        const float f = static_cast<float>(factor);
        const float o = static_cast<float>(offset);
        for (int i = 0; i < n; ++i) out[i] = f * in[i] + o;
    }
    bool SupportsMonoProcessing() const override { return monoPath_; }
    bool CanWidenToStereo() const override { return widens_; }
    bool SupportsDualMono() const override { return dualMono_; }
    void SetStereoInput(bool stereo) override {
        ++calls.stereoInputCalls;
        calls.lastStereoInput = stereo;
    }
    // Unknown ids are ignored without an error. A non-finite value is counted before the id is
    // looked at, so it is noticed for ids the effect does not know as well.
    void SetParameter(const std::string& id, double value) override {
        if (!std::isfinite(value)) ++calls.nonFiniteParameters;
        if (id == "factor") factor = value;
        if (id == "offset") offset = value;
        if (id == "rightFactor") rightFactor = value;
        if (id == "bpm") {
            bpm = value;
            // Counts each tempo delivery, even when the value is the same as before.
            ++calls.bpmCalls;
        }
        // Conversion to int cuts off the fraction, so 12.7 becomes 12.
        if (id == "latency") latency = static_cast<int>(value);
        if (id == "warmUp") warmUp = static_cast<int>(value);
    }
    int GetLatencySamples() const override { return latency; }
    int GetWarmUpSamples() const override { return warmUp; }
    std::string GetConfig(const std::string& key) const override {
        // Searches from the newest entry backwards, so the last value set for a key wins: after
        // mode=a and mode=b the answer is b. The "=" in the prefix keeps the key mode from
        // matching an entry such as modeX=c. A key never set gives an empty string.
        for (auto it = config_.rbegin(); it != config_.rend(); ++it) {
            if (it->rfind(key + "=", 0) == 0) return it->substr(key.size() + 1);
        }
        return "";
    }
    int latency = 0;
    int warmUp = 0;
    // Appends instead of replacing, so config_ keeps the full sequence of calls for tests that
    // check their order.
    void SetConfig(const std::string& key, const std::string& value) override { config_.push_back(key + "=" + value); }
    // Reports factor and offset; other ids give 0 even if they were set, rightFactor and latency
    // among them.
    double GetParameter(const std::string& id) const override {
        if (id == "factor") return factor;
        if (id == "offset") return offset;
        return 0.0;
    }
    // Records the arguments before deciding the result. Success depends on the files alone:
    // resources with an empty file list are reported as not loaded.
    bool LoadResources(const std::vector<NodeResource>& resources,
                       const std::vector<std::filesystem::path>& files) override {
        ++calls.loadCalls;
        calls.loadedResources = resources;
        calls.loadedFiles = files;
        return !files.empty();
    }
    bool CanTakeInstanceFrom(EffectProcessor* predecessor) override { return predecessor != nullptr; }
    // Just notes who the predecessor was; no state moves. CrossFilterEffect adds the real
    // hand-over.
    void TakeInstanceFrom(EffectProcessor* predecessor) override { calls.takenFrom = predecessor; }
    std::string GetTypeId() const override { return typeId_; }
    std::string GetGroup() const override { return "utility"; }

    std::vector<std::string> config_;

private:
    std::string typeId_;
    bool widens_;
    bool monoPath_;
    bool dualMono_;
};

// Prepare always throws; Process must never be reached.
class ThrowingEffect : public AffineEffect {
public:
    ThrowingEffect() : AffineEffect("test_throw") {}
    // Counts the attempt and throws without calling the base version, so prepared_ stays false and
    // a Process call after it would set processedUnprepared.
    void Prepare(double, int) override {
        ++calls.prepare;
        throw std::runtime_error("model file missing");
    }
};

struct TestMidiBlock {
    int count = 0;
};

// Produces a MIDI block; passes audio through.
class MidiProducerEffect : public AffineEffect {
public:
    MidiProducerEffect() : AffineEffect("test_midi_out") {}
    // The cast pointer serves as an identity that a test can compare with the consumer's
    // firstMidiInput. The block is not a real NodeMidiBuffer, so its contents must not be read
    // through this pointer. It is valid as long as the effect lives.
    const NodeMidiBuffer* GetMidiOutput() const override { return reinterpret_cast<const NodeMidiBuffer*>(&block); }
    TestMidiBlock block;
};

// Consumes MIDI; records what it was given.
class MidiConsumerEffect : public AffineEffect {
public:
    MidiConsumerEffect() : AffineEffect("test_midi_in") {}
    bool AcceptsMidiInput() const override { return true; }
    void SetMidiInputs(const NodeMidiBuffer* const* inputs, int count) override {
        calls.midiInputs = count;
        // The array is read only if it has an entry, so a count of 0 may come with a null array.
        // Further inputs show in the count alone.
        calls.firstMidiInput = count > 0 ? inputs[0] : nullptr;
    }
};

// Records the threads its Prepare and LoadResources ran on; may ask for serial handling.
class ThreadRecordingEffect : public AffineEffect {
public:
    // The flag also selects the type id, so it matches the name under which each variant is
    // registered.
    explicit ThreadRecordingEffect(bool serial) : AffineEffect(serial ? "test_serial" : "test_threads"), serial_(serial) {}
    bool RequiresSerialPrepare() const override { return serial_; }
    bool SupportsDualMono() const override { return false; }
    void Prepare(double rate, int block) override {
        // Noted before the base call, which still does the counting and sets prepared_.
        prepareThread = std::this_thread::get_id();
        AffineEffect::Prepare(rate, block);
    }
    bool LoadResources(const std::vector<NodeResource>& resources,
                       const std::vector<std::filesystem::path>& files) override {
        loadThread = std::this_thread::get_id();
        return AffineEffect::LoadResources(resources, files);
    }
    // A default id represents no thread, so it means that the method has not run yet.
    std::thread::id prepareThread;
    std::thread::id loadThread;

private:
    bool serial_;
};

// Mixes the channels: out0 = direct * in0 + cross * in1, out1 = direct * in1 + cross * in0,
// then a one-pole low-pass y += coefficient * (x - y) per channel; no dual-mono support,
// so in dual mono each channel needs its own instance. TakeInstanceFrom takes over the
// filter memory of a predecessor of the same class.
class CrossFilterEffect : public AffineEffect {
public:
    CrossFilterEffect() : AffineEffect("test_cross", false, false, false) {}
    double direct = 1.0;
    double cross = 0.0;
    // At 1 the filter follows its input at once, so the defaults leave the audio unchanged;
    // smaller values make the output depend on earlier samples.
    double coefficient = 1.0;
    // One value per channel, carried across blocks; it shows in the output whether an instance
    // kept, lost or took over its state.
    float memory[2] = {0.0f, 0.0f};
    std::thread::id lastThread; // thread of the last Process call

    // Clears the filter memory but keeps the parameters, so the next output starts from silence.
    void Reset() override {
        AffineEffect::Reset();
        memory[0] = memory[1] = 0.0f;
    }
    // Replaces the affine formula completely: factor, offset and rightFactor have no effect here.
    void Process(const float* const* in, float* const* out, int n) override {
        ++calls.process;
        if (!prepared_) calls.processedUnprepared = true;
        lastThread = std::this_thread::get_id();
        const float d = static_cast<float>(direct);
        const float c = static_cast<float>(cross);
        const float a = static_cast<float>(coefficient);
        for (int i = 0; i < n; ++i) {
            // Both mixes are computed before the outputs are written, as each needs both inputs.
            // With direct 1 and cross 0.5, inputs of 0.2 and 0.4 give x0 = 0.4 and x1 = 0.5.
            const float x0 = d * in[0][i] + c * in[1][i];
            const float x1 = d * in[1][i] + c * in[0][i];
            // With coefficient 0.5 and a steady input of 1, the memory goes 0.5, 0.75, 0.875. It
            // is updated per sample, so block size does not change the result.
            memory[0] += a * (x0 - memory[0]);
            memory[1] += a * (x1 - memory[1]);
            out[0][i] = memory[0];
            out[1][i] = memory[1];
        }
    }
    void SetParameter(const std::string& id, double value) override {
        // The base call comes first so that non-finite values are counted and the common ids, such
        // as latency, still work.
        AffineEffect::SetParameter(id, value);
        if (id == "direct") direct = value;
        if (id == "cross") cross = value;
        if (id == "coefficient") coefficient = value;
    }
    double GetParameter(const std::string& id) const override {
        if (id == "coefficient") return coefficient;
        // direct and cross are not reported here, so asking for them gives the base class's 0.
        return AffineEffect::GetParameter(id);
    }
    bool CanTakeInstanceFrom(EffectProcessor* predecessor) override {
        // Also false for null, since dynamic_cast of a null pointer gives null.
        return dynamic_cast<CrossFilterEffect*>(predecessor) != nullptr;
    }
    void TakeInstanceFrom(EffectProcessor* predecessor) override {
        AffineEffect::TakeInstanceFrom(predecessor);
        // The memory is copied while this instance keeps its own parameters. A predecessor of
        // another class is recorded by the base call but leaves the memory as it is.
        if (auto* old = dynamic_cast<CrossFilterEffect*>(predecessor)) {
            memory[0] = old->memory[0];
            memory[1] = old->memory[1];
        }
    }
};

// Multiplies by `factor` (no dual-mono support); a changed "target" parameter asks for a deferred rebuild whose
// job computes the new factor off the audio thread and whose commit installs it.
class RebuildingEffect : public AffineEffect {
public:
    // Carries its own copy of the target and keeps the result to itself, so Run touches no field
    // of the effect and can run while the effect processes audio.
    struct Job : DeferredRebuild {
        double target = 0.0;
        double result = 0.0;
        bool ran = false;
        void Run() override {
            result = target * 2.0; // stands in for heavy work
            // Set last, so CommitDeferredRebuild can tell a finished job from one that was created
            // but never run.
            ran = true;
        }
    };

    RebuildingEffect() : AffineEffect("test_rebuild", false, false, false) {}
    double pendingTarget = 0.0;
    bool rebuildPending = false;
    int commits = 0;

    void SetParameter(const std::string& id, double value) override {
        AffineEffect::SetParameter(id, value);
        if (id == "target") {
            // Only notes the request; factor stays as it is, and the old sound goes on, until a
            // job is committed. Setting the same target again also asks for a rebuild.
            pendingTarget = value;
            rebuildPending = true;
        }
    }
    std::unique_ptr<DeferredRebuild> CreateDeferredRebuild() override {
        // Null means that there is nothing to rebuild. The pending mark is not cleared here but at
        // the commit, so asking again before that gives another job.
        if (!rebuildPending) return nullptr;
        auto job = std::make_unique<Job>();
        job->target = pendingTarget;
        return job;
    }
    void CommitDeferredRebuild(DeferredRebuild* job) override {
        auto* done = dynamic_cast<Job*>(job);
        // A null job, a job of another type or one that has not run is ignored, and the request
        // stays pending.
        if (done == nullptr || !done->ran) return;
        // The new factor is used from the next Process call on. A target of 1.5 gives a result of
        // 3, so an input of 0.2 then comes out as 0.6.
        factor = done->result;
        rebuildPending = false;
        ++commits;
    }
};

inline constexpr const char* kCrossKey = "7e570001-0000-4000-8000-00000000000d";
inline constexpr const char* kRebuildKey = "7e570001-0000-4000-8000-00000000000e";
inline constexpr const char* kTempoNoDualKey = "7e570001-0000-4000-8000-00000000000f";
// Affine stand-ins that weigh what a neural amp (14), a convolver (12) and a delay (3) weigh,
// for the executor's level weights without the real effects' work.
inline constexpr const char* kWeight14Key = "7e570001-0000-4000-8000-000000000010";
inline constexpr const char* kWeight12Key = "7e570001-0000-4000-8000-000000000011";
inline constexpr const char* kWeight3Key = "7e570001-0000-4000-8000-000000000012";
inline constexpr const char* kScaleKey = "7e570001-0000-4000-8000-000000000001";
inline constexpr const char* kWidenKey = "7e570001-0000-4000-8000-000000000002";
inline constexpr const char* kMonoKey = "7e570001-0000-4000-8000-000000000003";
inline constexpr const char* kThrowKey = "7e570001-0000-4000-8000-000000000004";
inline constexpr const char* kNoDualKey = "7e570001-0000-4000-8000-000000000005";
inline constexpr const char* kReverbLikeKey = "7e570001-0000-4000-8000-000000000006";
inline constexpr const char* kMidiOutKey = "7e570001-0000-4000-8000-000000000007";
inline constexpr const char* kMidiInKey = "7e570001-0000-4000-8000-000000000008";
inline constexpr const char* kNullFactoryKey = "7e570001-0000-4000-8000-000000000009";
inline constexpr const char* kSerialKey = "7e570001-0000-4000-8000-00000000000a";
inline constexpr const char* kThreadsKey = "7e570001-0000-4000-8000-00000000000b";
inline constexpr const char* kTempoKey = "7e570001-0000-4000-8000-00000000000c";

// Registers the test types (idempotent). Type ids: test_scale (affine, no widening),
// test_widen (widens; right channel scaled by rightFactor), test_mono (own mono path),
// test_throw, test_nodual (no dual-mono support), test_reverb (category "reverb"),
// test_midi_out, test_midi_in, test_serial / test_threads (record their threads),
// test_tempo (receives the tempo, category "delay"), test_null (factory returns null),
// test_cross (channel-mixing filter, no dual mono), test_rebuild (deferred rebuilds),
// test_tempo_nodual (receives the tempo, no dual-mono support), test_weight14 / 12 / 3 (affine,
// with those work weights).
inline void RegisterTestEffects() {
    // Covers the types that need no more than a key, one type id and a category. The key serves
    // both as registry key and as the descriptor's uuid, and the type id doubles as the name.
    auto reg = [](const char* key, const char* id, const char* category, EffectFactory factory) {
        EffectTypeDescriptor d;
        d.uuid = key;
        d.name = id;
        d.category = category;
        d.typeIds = {id};
        EffectRegistry::Instance().Register(key, d, std::move(factory));
    };
    reg(kScaleKey, "test_scale", "utility", [] { return std::make_unique<AffineEffect>("test_scale"); });
    reg(kWidenKey, "test_widen", "modulation", [] { return std::make_unique<AffineEffect>("test_widen", true); });
    // The second flag turns on the effect's own mono path, so ProcessMono is counted instead of
    // going to the base class.
    reg(kMonoKey, "test_mono", "drive", [] { return std::make_unique<AffineEffect>("test_mono", false, true); });
    reg(kThrowKey, "test_throw", "amp", [] { return std::make_unique<ThrowingEffect>(); });
    reg(kNoDualKey, "test_nodual", "utility",
        [] { return std::make_unique<AffineEffect>("test_nodual", false, false, false); });
    // An affine effect that widens; it differs from test_widen by its category, not by its
    // arithmetic.
    reg(kReverbLikeKey, "test_reverb", "reverb", [] { return std::make_unique<AffineEffect>("test_reverb", true); });
    reg(kMidiOutKey, "test_midi_out", "synth", [] { return std::make_unique<MidiProducerEffect>(); });
    reg(kMidiInKey, "test_midi_in", "utility", [] { return std::make_unique<MidiConsumerEffect>(); });
    reg(kSerialKey, "test_serial", "utility", [] { return std::make_unique<ThreadRecordingEffect>(true); });
    reg(kThreadsKey, "test_threads", "utility", [] { return std::make_unique<ThreadRecordingEffect>(false); });
    {
        // Filled in by hand because the helper above does not set receivesTempo. Such an effect
        // gets the tempo as the parameter "bpm", which it stores and counts.
        EffectTypeDescriptor d;
        d.uuid = kTempoKey;
        d.category = "delay";
        d.receivesTempo = true;
        d.typeIds = {"test_tempo"};
        EffectRegistry::Instance().Register(kTempoKey, d, [] { return std::make_unique<AffineEffect>("test_tempo"); });
    }
    {
        EffectTypeDescriptor d;
        d.uuid = kTempoNoDualKey;
        d.category = "delay";
        d.receivesTempo = true;
        d.typeIds = {"test_tempo_nodual"};
        EffectRegistry::Instance().Register(
            kTempoNoDualKey, d, [] { return std::make_unique<AffineEffect>("test_tempo_nodual", false, false, false); });
    }
    // The factory returns an empty pointer, so a graph can contain a known type for which no
    // processor comes into being.
    reg(kNullFactoryKey, "test_null", "utility", [] { return std::unique_ptr<EffectProcessor>(); });
    reg(kCrossKey, "test_cross", "modulation", [] { return std::make_unique<CrossFilterEffect>(); });
    reg(kRebuildKey, "test_rebuild", "cab", [] { return std::make_unique<RebuildingEffect>(); });
    for (const auto& [key, id, weight] : {std::tuple{kWeight14Key, "test_weight14", 14},
                                          std::tuple{kWeight12Key, "test_weight12", 12},
                                          std::tuple{kWeight3Key, "test_weight3", 3}}) {
        EffectTypeDescriptor d;
        d.uuid = key;
        d.category = "utility";
        d.typeIds = {id};
        d.workWeight = weight;
        // The factory holds its own copy of the name, since it is called long after this loop and
        // its variables are gone.
        const std::string typeId = id;
        EffectRegistry::Instance().Register(key, d, [typeId] { return std::make_unique<AffineEffect>(typeId); });
    }
}

} // namespace tonewell::test
