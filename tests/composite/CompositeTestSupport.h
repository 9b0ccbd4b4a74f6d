/*
 * Once RegisterTestTypes has run, graphs made by the builder functions can name the probe types,
 * and a composite built from MakeDefinition creates the probes itself. Tests then reach a probe
 * through InnerProcessorAs, which goes by way of the composite's inner executor to the node's
 * processor, and read its public fields. Block supplies the audio and needs nothing but a Process
 * method, so it drives an executor and a single effect alike.
 */
#pragma once

// Helpers for composite tests: a probe effect with hand-checkable output that records
// what reaches it, graph builders, and a scratch folder per test.

#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine/graph/SignalGraph.h"
#include "effects/catalogue/EffectRegistry.h"
#include "effects/fx/GainEffect.h"
#include "engine/DeferredRebuild.h"
#include "engine/EffectProcessor.h"
#include "engine/SignalGraphExecutor.h"
#include "engine/composite/CompositeEffectDefinition.h"
#include "engine/composite/CompositeEffectProcessor.h"
#include "tests/support/TempFolder.h"

namespace tonewell::test {

inline constexpr const char* kProbeType = "composite_test_probe";
inline constexpr const char* kWideProbeType = "composite_test_wide_probe";

// out = factor * in on both channels ("factor" parameter, default 1). Records every
// parameter, tempo and resource load it receives.
class ProbeEffect : public EffectProcessor {
public:
    explicit ProbeEffect(bool widens) : widens_(widens) {}

    double factor = 1.0;
    double bpm = 0.0;
    int bpmCalls = 0;
    std::map<std::string, double> params;
    // Loads are appended and never cleared, so the size counts all resources received since
    // construction, including repeats of the same one.
    std::vector<NodeResource> loaded;
    std::vector<std::filesystem::path> loadedFiles;
    int prepareCalls = 0;
    int latency = 0;          // "latency" parameter, samples
    int warmUp = 0;           // "warmUp" parameter, samples
    bool serial = false;      // "serial" parameter
    bool rebuildPending = false; // "rebuild" parameter
    int rebuildsCommitted = 0;
    std::map<std::string, std::string> config;

    // Remembers whether Run was called, so that a commit can tell a finished job from one that was
    // only created.
    struct Job : DeferredRebuild {
        bool ran = false;
        void Run() override { ran = true; }
    };

    void Prepare(double rate, int block) override {
        sampleRate = rate;
        maxBlockSize = block;
        ++prepareCalls;
    }
    void Reset() override {}
    void Process(const float* const* in, float* const* out, int n) override {
        // Converted once per call, so the whole block uses one factor.
        const float f = static_cast<float>(factor);
        for (int i = 0; i < n; ++i) {
            out[0][i] = f * in[0][i];
            out[1][i] = f * in[1][i];
        }
    }
    bool CanWidenToStereo() const override { return widens_; }
    void SetParameter(const std::string& id, double value) override {
        if (id == "bpm") {
            bpm = value; // audio thread: no map insert
            ++bpmCalls;
            return;
        }
        if (id == "factor") factor = value;
        if (id == "latency") latency = static_cast<int>(value);
        if (id == "warmUp") warmUp = static_cast<int>(value);
        if (id == "serial") serial = value != 0.0;
        if (id == "rebuild") rebuildPending = value != 0.0;
        // Every id except "bpm" is stored, known or not, so tests can also check that an id did
        // not arrive.
        params[id] = value;
    }
    void SetConfig(const std::string& key, const std::string& value) override { config[key] = value; }
    int GetLatencySamples() const override { return latency; }
    int GetWarmUpSamples() const override { return warmUp; }
    bool RequiresSerialPrepare() const override { return serial; }
    std::unique_ptr<DeferredRebuild> CreateDeferredRebuild() override {
        // Creating a job leaves the pending flag set; it is cleared by the commit, so asking again
        // before that gives another job.
        return rebuildPending ? std::make_unique<Job>() : nullptr;
    }
    void CommitDeferredRebuild(DeferredRebuild* job) override {
        // The cast gives null for a null job or one of another class. Such a job, or one that has
        // not run, is ignored and the rebuild stays pending.
        auto* mine = dynamic_cast<Job*>(job);
        if (mine != nullptr && mine->ran) {
            ++rebuildsCommitted;
            rebuildPending = false;
        }
    }
    double GetParameter(const std::string& id) const override {
        if (id == "bpm") return bpm;
        const auto it = params.find(id);
        // An id that was never set reads as 0, even "factor", whose field starts at 1.
        return it == params.end() ? 0.0 : it->second;
    }
    bool LoadResources(const std::vector<NodeResource>& resources,
                       const std::vector<std::filesystem::path>& files) override {
        loaded.insert(loaded.end(), resources.begin(), resources.end());
        loadedFiles.insert(loadedFiles.end(), files.begin(), files.end());
        // The result depends on the files alone, so a call with resources but no files is recorded
        // and still returns false.
        return !files.empty();
    }
    std::string GetTypeId() const override { return widens_ ? kWideProbeType : kProbeType; }
    std::string GetGroup() const override { return "utility"; }

private:
    bool widens_;
};

// Registers gain, the probes (tempo-using) once per test binary.
inline void RegisterTestTypes() {
    // A function-local static is initialised once, even with concurrent callers, so each fixture
    // can call this before every test.
    static const bool done = [] {
        RegisterGainEffect();
        for (bool widens : {false, true}) {
            EffectTypeDescriptor d;
            d.uuid = widens ? kWideProbeType : kProbeType;
            d.name = "Probe";
            d.category = "utility";
            // Marks the probes as tempo users; the tempo test relies on this when it expects 140
            // in the probe's bpm field.
            d.receivesTempo = true;
            EffectRegistry::Instance().Register(d.uuid, d, [widens] {
                return std::unique_ptr<EffectProcessor>(new ProbeEffect(widens));
            });
        }
        return true;
    }();
    (void)done;
}

inline EffectTypeDescriptor RecordOf(const std::string& key) {
    // Only the key is filled in; the other fields keep their defaults.
    EffectTypeDescriptor d;
    d.uuid = key;
    return d;
}

inline GraphNode Node(const std::string& id, const std::string& type, std::map<std::string, double> params = {}) {
    GraphNode n;
    n.id = id;
    n.type = type;
    n.params = std::move(params);
    return n;
}

inline GraphEdge Edge(const std::string& from, const std::string& to, double gain = 1.0) {
    GraphEdge e;
    e.from = from;
    e.to = to;
    e.gain = gain;
    return e;
}

// gainDb giving the linear factor.
inline double DbOf(double linear) { return 20.0 * std::log10(linear); }

// input -> one node of type -> output.
inline SignalGraph ChainOf(const std::string& nodeId, const std::string& type,
                           std::map<std::string, double> params = {}) {
    SignalGraph g;
    // The order input, node, output is relied on by callers that insert a further node by
    // position.
    g.nodes = {Node(kGraphInputNodeId, kGraphInputNodeType), Node(nodeId, type, std::move(params)),
               Node(kGraphOutputNodeId, kGraphOutputNodeType)};
    g.edges = {Edge(kGraphInputNodeId, nodeId), Edge(nodeId, kGraphOutputNodeId)};
    return g;
}

inline CompositeEffectDefinition MakeDefinition(const std::string& id, SignalGraph inner) {
    // Exposed parameters and resources stay empty, so a test that needs them adds them to the
    // returned definition.
    CompositeEffectDefinition d;
    d.id = id;
    d.name = "Composite " + id;
    d.category = "drive";
    d.innerGraph = std::move(inner);
    return d;
}

// Returns null both for an unknown node and for a processor of another type. The pointer is not
// owned by the caller and lasts only as long as the node keeps that processor; in dual mono it is
// not the right-hand instance.
template <typename T>
T* InnerProcessorAs(CompositeEffectProcessor& composite, const std::string& nodeId) {
    NodeState* state = composite.InnerExecutor().FindNodeState(nodeId);
    return state != nullptr ? dynamic_cast<T*>(state->processor.get()) : nullptr;
}

// Fresh folder under the system temp folder, removed with the object.
class ScratchFolder : public TempFolder {
public:
    ScratchFolder() : TempFolder("composite-test") {}
    const std::filesystem::path& Path() const { return path(); }
};

// Runs a stereo test signal through a processor-like object in one block.
struct Block {
    std::vector<float> inL, inR, outL, outR;
    // The outputs start at 99, far outside the input range, so a sample that was never written
    // stands out.
    explicit Block(int n) : inL(n), inR(n), outL(n, 99.0f), outR(n, 99.0f) {
        for (int i = 0; i < n; ++i) {
            // Left runs from 0.1 to 0.46 and right from -0.3 to about -0.146, with different
            // periods, so the channels never match and no input is zero.
            inL[i] = 0.1f + 0.01f * static_cast<float>(i % 37);
            inR[i] = -0.3f + 0.007f * static_cast<float>(i % 23);
        }
    }
    template <typename Runner>
    void Run(Runner& r) {
        // The pointer arrays live on the stack, so Run itself allocates nothing and can be called
        // under an AllocationGuard. Repeated runs send the same input and overwrite the outputs.
        const float* in[2] = {inL.data(), inR.data()};
        float* out[2] = {outL.data(), outR.data()};
        r.Process(in, out, static_cast<int>(inL.size()));
    }
};

} // namespace tonewell::test
