// Bypass and un-bypass of a running node: the executor crossfades between what the node
// makes and what it passes (silence for the input and output nodes) over 10 ms, restarts
// an un-bypassed node from reset state, lets a latent one stay dry for its latency, and
// runs a node that is fading out as if it were still switched on.

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/SignalGraphExecutor.h"
#include "tests/engine/GraphTestSupport.h"
#include "tests/engine/TestEffects.h"
#include "tests/support/AllocationGuard.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

constexpr double kRate = 48000.0;
constexpr int kBlock = 64;
constexpr int kFade = 480; // 10 ms at 48 kHz

// out = 2 in while its own switch is on, else in: an effect that reads the switch itself.
// It keeps the left input it was given since its last Reset.
class SwitchReadingEffect final : public AffineEffect {
public:
    SwitchReadingEffect() : AffineEffect("test_switch_reader") { heard.reserve(1 << 16); }
    void Reset() override {
        AffineEffect::Reset();
        heard.clear();
    }
    void Process(const float* const* in, float* const* out, int n) override {
        const float f = enabled ? 2.0f : 1.0f;
        for (int i = 0; i < n; ++i) {
            if (heard.size() < heard.capacity()) heard.push_back(in[0][i]);
            out[0][i] = f * in[0][i];
            out[1][i] = f * in[1][i];
        }
    }
    std::vector<float> heard;
};

void RegisterSwitchReader() {
    static const bool once = [] {
        EffectTypeDescriptor d;
        d.uuid = "test_switch_reader";
        d.category = "utility";
        d.typeIds = {"test_switch_reader"};
        EffectRegistry::Instance().Register(d.uuid, d, [] { return std::make_unique<SwitchReadingEffect>(); });
        return true;
    }();
    (void)once;
}

std::string OneNode(const std::string& type, const std::string& params = "{}") {
    return R"({"nodes":[{"id":"a","type":")" + type + R"(","params":)" + params +
           R"(}],"edges":[{"from":"__input__","to":"a"},{"from":"a","to":"__output__"}]})";
}

class GraphBypassFade : public ::testing::Test {
protected:
    // A new executor for the graph, prepared at 48 kHz.
    void Build(const std::string& json) {
        RegisterTestEffects();
        RegisterSwitchReader();
        owned_ = std::make_unique<SignalGraphExecutor>();
        owned_->BuildFromGraph(GraphFromJson(json));
        owned_->Prepare(kRate, kBlock);
    }
    // `blocks` blocks of a constant on both channels; the left output.
    std::vector<float> Play(int blocks, float level = 0.5f) {
        std::vector<float> in(kBlock, level), left(kBlock), right(kBlock), out;
        const float* inputs[2] = {in.data(), in.data()};
        float* outputs[2] = {left.data(), right.data()};
        for (int b = 0; b < blocks; ++b) {
            {
                AllocationGuard guard;
                Executor().Process(inputs, outputs, kBlock);
            }
            EXPECT_EQ(left, right);
            out.insert(out.end(), left.begin(), left.end());
        }
        return out;
    }
    AffineEffect& Effect(const char* id) {
        return dynamic_cast<AffineEffect&>(*Executor().FindNodeState(id)->processor);
    }

    SignalGraphExecutor& Executor() { return *owned_; }

private:
    std::unique_ptr<SignalGraphExecutor> owned_;
};

// The smoothstep fade from `from` to `to`: first sample one step in, no sample-to-sample
// change beyond the steepest point of the curve, `to` exactly once the fade is over.
void ExpectFade(const std::vector<float>& out, std::size_t start, float from, float to, const std::string& what) {
    SCOPED_TRACE(what);
    ASSERT_GE(out.size(), start + kFade + 1);
    const float steepest = 1.5f * std::fabs(to - from) / kFade;
    float previous = from;
    for (std::size_t i = start; i < start + kFade; ++i) {
        EXPECT_LE(std::fabs(out[i] - previous), steepest * 1.01f + 1e-7f) << "sample " << i - start;
        EXPECT_LE(std::fabs(out[i] - to), std::fabs(previous - to) + 1e-7f) << "moves toward the new value";
        previous = out[i];
    }
    EXPECT_NE(out[start + kFade / 2], from);
    EXPECT_NE(out[start + kFade / 2], to);
    for (std::size_t i = start + kFade; i < out.size(); ++i) ASSERT_EQ(out[i], to) << "sample " << i - start;
}

struct SwitchCase {
    const char* name;
    const char* nodeId; // the node switched
    float on;           // output while it is on
    float off;          // output while it is bypassed
    bool restarts;      // an effect, restarted from reset when it comes back
};

TEST_F(GraphBypassFade, EveryNodeKindFadesBothWays) {
    // a doubles a 0.5 input: processed 1.0, bypassed 0.5; a bypassed input or output
    // node silences the graph.
    const SwitchCase cases[] = {
        {"EffectNode", "a", 1.0f, 0.5f, true},
        {"OutputNode", "__output__", 1.0f, 0.0f, false},
        {"InputNode", "__input__", 1.0f, 0.0f, false},
    };
    for (const SwitchCase& c : cases) {
        SCOPED_TRACE(c.name);
        Build(OneNode("test_scale", R"({"factor":2})"));
        std::vector<float> out = Play(4);
        ASSERT_EQ(out.back(), c.on);
        ASSERT_TRUE(Executor().SetNodeEnabled(c.nodeId, false));
        EXPECT_FALSE(Executor().FindNodeState(c.nodeId)->processor->enabled) << "the switch itself is at once";
        out = Play(12);
        ExpectFade(out, 0, c.on, c.off, "bypass");
        ASSERT_TRUE(Executor().SetNodeEnabled(c.nodeId, true));
        out = Play(20);
        // An effect coming back has its input faded in first while the output stays dry.
        const std::size_t preRoll = c.restarts ? kFade : 0;
        for (std::size_t i = 0; i < preRoll; ++i) ASSERT_EQ(out[i], c.off) << i;
        ExpectFade(out, preRoll, c.off, c.on, "un-bypass");
    }
}

TEST_F(GraphBypassFade, UnbypassedNodeStartsFromResetAndAReversedFadeDoesNot) {
    Build(OneNode("test_scale", R"({"factor":2})"));
    Play(4);
    const int resets = Effect("a").calls.reset;
    Executor().SetNodeEnabled("a", false);
    Play(2);
    Executor().SetNodeEnabled("a", true); // still fading out: it turns back, no reset
    Play(12);
    EXPECT_EQ(Effect("a").calls.reset, resets);
    Executor().SetNodeEnabled("a", false);
    Play(12);
    const int processed = Effect("a").calls.process;
    Play(4);
    EXPECT_EQ(Effect("a").calls.process, processed) << "a bypassed node is not run once faded";
    Executor().SetNodeEnabled("a", true);
    Play(1);
    EXPECT_EQ(Effect("a").calls.reset, resets + 1);
}

TEST_F(GraphBypassFade, LatentNodeStaysDryForItsLatencyBeforeFadingIn) {
    Build(OneNode("test_scale", R"({"factor":2,"latency":100})"));
    Play(4);
    Executor().SetNodeEnabled("a", false);
    Play(12);
    Executor().SetNodeEnabled("a", true);
    EXPECT_EQ(Executor().GetLatencySamples(), 100) << "the reported latency returns at once";
    const std::vector<float> out = Play(22);
    // Dry while its input fades in and for its latency, then the fade.
    for (int i = 0; i < kFade + 100; ++i) ASSERT_EQ(out[static_cast<std::size_t>(i)], 0.5f) << i;
    ExpectFade(out, kFade + 100, 0.5f, 1.0f, "after the wait");
}

TEST_F(GraphBypassFade, FadingOutNodeRunsAsSwitchedOnAndEndsSwitchedOff) {
    Build(OneNode("test_switch_reader"));
    Play(4);
    Executor().SetNodeEnabled("a", false);
    const std::vector<float> out = Play(12);
    ExpectFade(out, 0, 1.0f, 0.5f, "its own switch reads on inside the fade");
    EXPECT_FALSE(Executor().FindNodeState("a")->processor->enabled);
}

TEST_F(GraphBypassFade, RestartedNodeHearsItsInputFadeInFromSilence) {
    Build(OneNode("test_switch_reader"));
    Play(4);
    Executor().SetNodeEnabled("a", false);
    Play(12);
    Executor().SetNodeEnabled("a", true);
    Play(12);
    const std::vector<float>& heard = dynamic_cast<SwitchReadingEffect&>(Effect("a")).heard;
    ASSERT_GE(heard.size(), static_cast<std::size_t>(kFade + 1));
    EXPECT_LT(heard[0], 1e-4f);
    for (int i = 1; i < kFade; ++i) {
        const auto k = static_cast<std::size_t>(i);
        ASSERT_GE(heard[k], heard[k - 1]) << i;
        ASSERT_LE(heard[k] - heard[k - 1], 1.5f * 0.5f / kFade * 1.01f) << i;
    }
    for (std::size_t k = kFade - 1; k < heard.size(); ++k) ASSERT_EQ(heard[k], 0.5f) << k;
}

TEST_F(GraphBypassFade, SwitchBeforeTheFirstBlockNeedsNoFade) {
    Build(OneNode("test_scale", R"({"factor":2})"));
    Executor().SetNodeEnabled("a", false);
    const std::vector<float> out = Play(2);
    for (float v : out) ASSERT_EQ(v, 0.5f);
    Executor().Prepare(kRate, kBlock); // a new start: nothing of the node has sounded since
    Executor().SetNodeEnabled("a", true);
    for (float v : Play(2)) ASSERT_EQ(v, 1.0f);
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
