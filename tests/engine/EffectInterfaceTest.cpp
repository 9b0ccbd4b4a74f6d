// Base-class defaults of the effect interface, the pass-through node and block statistics.

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "effects/catalogue/EffectRegistry.h"
#include "engine/DeferredRebuild.h"
#include "engine/EffectProcessor.h"
#include "engine/PassthroughProcessor.h"
#include "engine/SignalStats.h"
#include "platform/CpuFeatures.h"
#include "tests/engine/TestEffects.h"
#include "tests/support/AllocationGuard.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

// Only the pure operations; records what reaches Process and LoadResource.
class MinimalEffect : public EffectProcessor {
public:
    void Prepare(double, int) override {}
    void Reset() override {}
    // Writes three times the left input into the left output only, so a result of 3, 6, -1.5 shows
    // that the samples really went through here.
    void Process(const float* const* in, float* const* out, int n) override {
        ++processCalls;
        // Compares the pointers, not the samples: true when both channels are the same buffer.
        sameInputs = in[0] == in[1];
        sameOutputs = out[0] == out[1];
        for (int i = 0; i < n; ++i) out[0][i] = 3.0f * in[0][i];
    }
    void SetParameter(const std::string&, double) override {}
    void SetConfig(const std::string&, const std::string&) override {}
    double GetParameter(const std::string&) const override { return 0.0; }
    bool LoadResource(const std::filesystem::path& file) override {
        loaded.push_back(file);
        return file.extension() == ".good";
    }
    std::string GetTypeId() const override { return "minimal"; }
    std::string GetGroup() const override { return "utility"; }

    int processCalls = 0;
    bool sameInputs = false;
    bool sameOutputs = false;
    std::vector<std::filesystem::path> loaded;
};

TEST(EffectInterface, DefaultsAnswerAsDocumented) {
    MinimalEffect e;
    EXPECT_TRUE(e.enabled);
    EXPECT_EQ(e.sampleRate, 44100.0);
    EXPECT_EQ(e.maxBlockSize, 512);
    EXPECT_FALSE(e.SupportsMonoProcessing());
    EXPECT_TRUE(e.CanWidenToStereo());
    EXPECT_FALSE(e.SupportsDualMono());
    EXPECT_EQ(e.GetConfig("x"), "");
    // Filled beforehand so that the checks below can show that a refused request leaves the
    // caller's range as it was.
    ParameterRange range{-3.0, 9.0, 0.5};
    EXPECT_FALSE(e.GetParameterRange("x", range));
    EXPECT_EQ(range.min, -3.0);
    EXPECT_EQ(range.max, 9.0);
    EXPECT_EQ(e.CreateDeferredRebuild(), nullptr);
    EXPECT_TRUE(e.LoadResource("a.bad") == false);
    EXPECT_FALSE(e.HostsExternalCode());
    EXPECT_TRUE(e.IsReady());
    EXPECT_FALSE(e.RequiresSerialPrepare());
    EXPECT_FALSE(e.CanTakeInstanceFrom(&e));
    EXPECT_TRUE(e.GetResourcePath().empty());
    EXPECT_EQ(e.GetLatencySamples(), 0);
    std::vector<double> db;
    EXPECT_FALSE(e.GetFrequencyResponseDb({100.0}, db));
    EXPECT_TRUE(e.GetReadouts().empty());
    EXPECT_EQ(e.GetMidiOutput(), nullptr);
    EXPECT_FALSE(e.AcceptsMidiInput());
}

TEST(EffectInterface, DefaultProcessMonoRoutesOneChannelThroughProcess) {
    MinimalEffect e;
    std::vector<float> in{1.0f, 2.0f, -0.5f};
    std::vector<float> out(3, 9.0f);
    {
        // The guard covers just the call; the vectors built for the comparisons allocate and so
        // stay outside its block.
        AllocationGuard guard;
        e.ProcessMono(in.data(), out.data(), 3);
    }
    EXPECT_EQ(out, (std::vector<float>{3.0f, 6.0f, -1.5f}));
    EXPECT_TRUE(e.sameInputs);
    EXPECT_TRUE(e.sameOutputs);

    {
        AllocationGuard guard;
        // A missing input gives silence, written without calling Process.
        e.ProcessMono(nullptr, out.data(), 3);
    }
    EXPECT_EQ(out, (std::vector<float>{0.0f, 0.0f, 0.0f}));
    out.assign(3, 5.0f);
    {
        AllocationGuard guard;
        // With no output or no samples nothing is written, so the fives stay.
        e.ProcessMono(in.data(), nullptr, 3);
        e.ProcessMono(in.data(), out.data(), 0);
    }
    EXPECT_EQ(out, (std::vector<float>{5.0f, 5.0f, 5.0f}));
    // Of the four calls above only the first reached Process.
    EXPECT_EQ(e.processCalls, 1);
}

TEST(EffectInterface, DefaultLoadResourcesLoadsOnlyTheFirstFile) {
    MinimalEffect e;
    EXPECT_FALSE(e.LoadResources({}, {}));
    EXPECT_TRUE(e.loaded.empty());
    // The answer is that of the first file: two.bad is never tried and does not turn the result
    // false.
    EXPECT_TRUE(e.LoadResources({NodeResource{}, NodeResource{}}, {"one.good", "two.bad"}));
    EXPECT_EQ(e.loaded, (std::vector<std::filesystem::path>{"one.good"}));
    EXPECT_FALSE(e.LoadResources({NodeResource{}}, {"three.bad"}));
}

TEST(EffectInterface, DeferredRebuildGenerationCountsUp) {
    // The counter is global and may already have been raised, so only the difference is checked.
    const auto before = DeferredRebuildGeneration.load();
    NoteDeferredRebuildPending();
    NoteDeferredRebuildPending();
    EXPECT_EQ(DeferredRebuildGeneration.load(), before + 2);
}

TEST(PassthroughNode, CopiesEachChannelWithBothPointers) {
    PassthroughProcessor p;
    EXPECT_EQ(p.GetTypeId(), "passthrough");
    EXPECT_EQ(p.GetGroup(), "utility");
    EXPECT_FALSE(p.CanWidenToStereo());
    EXPECT_TRUE(p.SupportsDualMono());
    p.SetParameter("gain", 5.0);
    // SetParameter is accepted and ignored; the value reads back as 0, not 5.
    EXPECT_EQ(p.GetParameter("gain"), 0.0);

    std::vector<float> l{1, 2, 3, 4}, r{5, 6, 7, 8};
    std::vector<float> ol(4, 0.0f), orr(4, 0.0f);
    const float* in[2] = {l.data(), r.data()};
    float* out[2] = {ol.data(), orr.data()};
    float* leftOnly[2] = {ol.data(), nullptr};
    // Stays active to the end of the test, so everything that allocates is built above it.
    // Comparisons that hold do not allocate.
    AllocationGuard guard;
    p.Process(in, out, 4);
    EXPECT_EQ(ol, l);
    EXPECT_EQ(orr, r);
    // Cleared so that the second comparison cannot pass on samples left from the first call.
    std::fill(ol.begin(), ol.end(), 0.0f);
    p.Process(in, leftOnly, 4);
    EXPECT_EQ(ol, l);
    // These calls need only return: a missing pointer table or a length of zero leaves nothing to
    // copy.
    p.Process(nullptr, out, 4);
    p.Process(in, nullptr, 4);
    p.Process(in, out, 0);
}

TEST(PassthroughNode, PrepareKeepsOldValuesForNonPositiveArguments) {
    PassthroughProcessor p;
    p.Prepare(0.0, 128);
    EXPECT_EQ(p.sampleRate, 44100.0);
    EXPECT_EQ(p.maxBlockSize, 512);
    // The pair is taken or refused as a whole: a bad block size also keeps the valid 96000 out.
    p.Prepare(96000.0, -1);
    EXPECT_EQ(p.sampleRate, 44100.0);
    p.Prepare(96000.0, 64);
    EXPECT_EQ(p.sampleRate, 96000.0);
    EXPECT_EQ(p.maxBlockSize, 64);
}

// Create answers with a pass-through node and not null for a type it does not know, the empty
// string included, so a caller still gets a node that carries the signal.
TEST(PassthroughNode, RegistryGivesPassThroughForUnknownTypes) {
    RegisterTestEffects();
    for (const char* type : {"passthrough", "", "00000000-dead-beef-0000-000000000000", "TEST_SCALE"}) {
        std::unique_ptr<EffectProcessor> p = EffectRegistry::Instance().Create(type);
        ASSERT_NE(p, nullptr) << type;
        EXPECT_EQ(p->GetTypeId(), "passthrough") << type;
    }
}

// Plain reference: double sums over every sample of both channels.
SignalStats Reference(const std::vector<float>* l, const std::vector<float>* r) {
    SignalStats s;
    double sum = 0.0;
    int count = 0;
    for (const std::vector<float>* ch : {l, r}) {
        // A missing channel adds neither to the sum nor to the count. One channel of 0.5 therefore
        // has an rms of 0.5; counted as silence, the missing one would bring it down to about
        // 0.354.
        if (ch == nullptr) continue;
        for (float x : *ch) {
            s.peak = std::max(s.peak, static_cast<double>(std::fabs(x)));
            // Strictly above 1.0, on either side of zero: edge gives 2, its samples of exactly 1
            // and -1 not counting.
            s.overCount += std::fabs(x) > 1.0f ? 1 : 0;
            sum += static_cast<double>(x) * x;
        }
        count += static_cast<int>(ch->size());
    }
    s.rms = count > 0 ? std::sqrt(sum / count) : 0.0;
    return s;
}

TEST(SignalStatistics, MatchesPlainComputation) {
    std::vector<float> ramp;
    for (int i = 0; i < 37; ++i) ramp.push_back(std::sin(0.3f * i) * 1.2f);
    const std::vector<float> half(10, 0.5f);
    const std::vector<float> edge{1.0f, 1.0000001f, -1.0000001f, -1.0f, 0.0f};
    // Eight vector steps of sixteen and a tail of five, over-range samples in every lane,
    // the peak in the tail of one channel and in the middle of a step of the other.
    std::vector<float> longLeft, longRight;
    for (int i = 0; i < 133; ++i) {
        longLeft.push_back(1.3f * std::sin(0.37f * i));
        longRight.push_back(0.8f * std::cos(0.11f * i));
    }
    // The tail covers indices 128 to 132. Index 70 lies in the fifth step, 64 to 79.
    longLeft[131] = -1.75f;
    longRight[70] = 1.5f;
    struct Case {
        const char* name;
        const std::vector<float>* left;
        const std::vector<float>* right;
        SignalStats expected;
    } const cases[] = {
        {"BothNull", nullptr, nullptr, {0.0, 0.0, 0}},
        {"HalfWithNullRight", &half, nullptr, {0.5, 0.5, 0}},
        {"ExactlyOneIsNotOver", &edge, nullptr, Reference(&edge, nullptr)},
        {"RampBothChannels", &ramp, &ramp, Reference(&ramp, &ramp)},
        {"NullLeftOnlyRight", nullptr, &ramp, Reference(nullptr, &ramp)},
        {"LongStereo", &longLeft, &longRight, Reference(&longLeft, &longRight)},
        {"LongLeftOnly", &longLeft, nullptr, Reference(&longLeft, nullptr)},
    };
    // Each case runs with the kernels chosen normally and again with the scalar ones forced,
    // against the same expected values.
    for (const bool portable : {false, true}) {
        platform::ForceScalarKernels(portable);
        for (const Case& c : cases) {
            // With both channels missing the length is still 8, so the zeros come from the null
            // pointers and not from an empty block.
            const int n = c.left ? static_cast<int>(c.left->size()) : c.right ? static_cast<int>(c.right->size()) : 8;
            const float* l = c.left ? c.left->data() : nullptr;
            const float* r = c.right ? c.right->data() : nullptr;
            const SignalStats s = MeasureSignalStats(l, r, n);
            EXPECT_NEAR(s.peak, c.expected.peak, 1e-7) << c.name << (portable ? " portable" : "");
            EXPECT_NEAR(s.rms, c.expected.rms, 1e-6) << c.name << (portable ? " portable" : "");
            EXPECT_EQ(s.overCount, c.expected.overCount) << c.name << (portable ? " portable" : "");
        }
        EXPECT_EQ(MeasureSignalStats(edge.data(), nullptr, 5).overCount, 2);
        EXPECT_EQ(MeasureSignalStats(half.data(), half.data(), 0).peak, 0.0);
        // The switch is global, so it is put back for whatever runs next. The checks above are
        // EXPECTs, which do not leave the loop early, so this line is reached.
        platform::ForceScalarKernels(false);
    }
    // These two test the data, not the measurement: the planted -1.75 is the peak, taken as a
    // magnitude, and the left channel has more than sixteen over-range samples.
    EXPECT_EQ(Reference(&longLeft, &longRight).peak, 1.75);
    EXPECT_GT(Reference(&longLeft, nullptr).overCount, 16);
}

// A NaN sample is passed over by the peak and the over-range count, in a vector step and
// in the tail.
TEST(SignalStatistics, PeakPassesOverNaN) {
    // Samples 3 and 9 fall in the first step of sixteen, 19 in the tail. The peak of 0.5 must be
    // found after one NaN and survive the other.
    std::vector<float> x(21, 0.25f);
    x[3] = std::numeric_limits<float>::quiet_NaN();
    x[19] = std::numeric_limits<float>::quiet_NaN();
    x[9] = -0.5f;
    for (const bool portable : {false, true}) {
        platform::ForceScalarKernels(portable);
        for (const SignalStats s : {MeasureSignalStats(x.data(), x.data(), 21), MeasureSignalStats(x.data(), nullptr, 21)}) {
            EXPECT_EQ(s.peak, 0.5) << (portable ? "portable" : "");
            EXPECT_EQ(s.overCount, 0) << (portable ? "portable" : "");
        }
        platform::ForceScalarKernels(false);
    }
}

TEST(SignalStatistics, RecordStoresOnlyKnownStages) {
    SignalDiagnostics d;
    const std::vector<float> half(4, 0.5f);
    const std::vector<float> two(4, 2.0f);
    AllocationGuard guard;
    d.Record(0, half.data(), nullptr, 4);
    d.Record(1, two.data(), two.data(), 4);
    d.Record(2, half.data(), two.data(), 4);
    // Stages 3 and -1 are dropped. Had either been stored as the output, its rms would be 2 and
    // not the square root of 17 / 8, about 1.458.
    d.Record(3, two.data(), two.data(), 4);
    d.Record(-1, two.data(), two.data(), 4);
    EXPECT_EQ(d.inputStats.peak, 0.5);
    // Both channels count: four samples each, all over 1.
    EXPECT_EQ(d.conditionedInputStats.overCount, 8);
    EXPECT_EQ(d.outputStats.peak, 2.0);
    EXPECT_NEAR(d.outputStats.rms, std::sqrt((4 * 0.25 + 4 * 4.0) / 8), 1e-12);
    // Other threads read the published copies, which carry the same records.
    EXPECT_EQ(d.Published(SignalDiagnostics::kInput).peak, 0.5);
    EXPECT_EQ(d.Published(SignalDiagnostics::kConditionedInput).overCount, 8);
    EXPECT_EQ(d.Published(SignalDiagnostics::kOutput).rms, d.outputStats.rms);
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
