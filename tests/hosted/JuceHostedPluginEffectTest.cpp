// The hosted node's own behaviour with an in-process fake plug-in: registration, parameter
// limits, the audio path's staging and mix arithmetic, its pass-through roads, allocation
// freedom, state application and release.

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "effects/catalogue/EffectRegistry.h"
#include "engine/NodeMidiBuffer.h"
#include "hosted/HostedPluginState.h"
#include "hosted/JuceHostedPluginEffect.h"
#include "platform/Log.h"
#include "tests/hosted/HostedNodeTestSupport.h"
#include "tests/support/AllocationGuard.h"

namespace tonewell {
namespace {
namespace TONEWELL_UNITY_ID {

using test::StagingFakePlugin;

// Block length used by Ramp and by the Process calls fed from it. At 48000 Hz the 480-sample glide
// checked below spans seven and a half such blocks, so the node has to carry the glide from one
// call to the next.
constexpr int kBlock = 64;

// Adds the two helpers the tests share: one puts a fake plug-in into a node, the other makes input
// whose samples differ from each other.
class HostedNodeTest : public test::HostedNodeFixture {
protected:
    // Installs a fake with the given channel count; the node keeps ownership.
    StagingFakePlugin* Install(JuceHostedPluginEffect& node, int channels, float factor = 0.5f) {
        auto fake = std::make_unique<StagingFakePlugin>(channels, factor);
        // The raw pointer and the description are both taken before the move, because the
        // unique_ptr is empty afterwards. The pointer is good only while the node still holds this
        // instance, so a test must not read it after the plug-in is released or the node is gone.
        auto* raw = fake.get();
        const auto description = fake->Description();
        node.InstallInstanceForTesting(std::move(fake), description);
        return raw;
    }

    // Returns kBlock samples that rise by step per frame, so a shifted, swapped or repeated sample
    // shows as a mismatch. Ramp(0.1f, 0.01f) runs from 0.1 to 0.1 + 63 * 0.01 = 0.73.
    std::vector<float> Ramp(float start, float step) {
        std::vector<float> v(kBlock);
        for (int i = 0; i < kBlock; ++i) v[static_cast<std::size_t>(i)] = start + step * static_cast<float>(i);
        return v;
    }
};

TEST_F(HostedNodeTest, RegisteringTwiceKeepsOneEntryWithBothAliases) {
    RegisterJuceHostedPluginEffect();
    RegisterJuceHostedPluginEffect();
    auto& registry = EffectRegistry::Instance();
    const std::string uuid = "7ebf3f9a-bf7d-4f1c-b11c-73a4b3c27546";
    EXPECT_EQ(registry.ResolveAlias("plugin_host"), uuid);
    EXPECT_EQ(registry.ResolveAlias("juce_plugin_host"), uuid);
    // Counting over the whole list catches a duplicate entry that a lookup by alias would hide,
    // since a lookup hands back one descriptor however many share the uuid.
    int entries = 0;
    for (const auto& d : registry.ListDescriptors()) entries += d.uuid == uuid ? 1 : 0;
    EXPECT_EQ(entries, 1);

    const auto d = registry.FindDescriptor("plugin_host");
    // Asserted rather than expected, because the lines below dereference the optional.
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->name, "Plugin Host");
    EXPECT_EQ(d->category, "utility");
    EXPECT_EQ(d->description, "Host an external JUCE-supported audio plugin inside the signal path");
    EXPECT_TRUE(d->requiresResource);
    EXPECT_EQ(d->resourceType, "plugin");
    // The size must hold before the entries are indexed. The order mix, inputGain, outputGain is
    // part of what is checked.
    ASSERT_EQ(d->parameters.size(), 3u);
    EXPECT_EQ(d->parameters[0].key, "mix");
    EXPECT_DOUBLE_EQ(d->parameters[0].defaultValue, 1.0);
    EXPECT_DOUBLE_EQ(d->parameters[0].step, 0.01);
    EXPECT_EQ(d->parameters[1].key, "inputGain");
    EXPECT_EQ(d->parameters[1].name, "Input");
    EXPECT_DOUBLE_EQ(d->parameters[1].min, -24.0);
    EXPECT_EQ(d->parameters[1].unit, "dB");
    EXPECT_EQ(d->parameters[2].key, "outputGain");
    EXPECT_DOUBLE_EQ(d->parameters[2].max, 24.0);
    ASSERT_EQ(d->exposedResources.size(), 1u);
    EXPECT_EQ(d->exposedResources[0].resourceId, "plugin");
    EXPECT_EQ(d->exposedResources[0].displayName, "Plugin");
    EXPECT_TRUE(d->exposedResources[0].allowBrowseFile);
    EXPECT_FALSE(d->exposedResources[0].parameterValue.has_value());

    auto created = registry.Create("juce_plugin_host");
    // A dynamic_cast gives null for an empty pointer as well as for another effect type, so this
    // one assertion covers both before the calls below.
    ASSERT_NE(dynamic_cast<JuceHostedPluginEffect*>(created.get()), nullptr);
    EXPECT_EQ(created->GetTypeId(), "plugin_host");
    EXPECT_EQ(created->GetGroup(), "utility");
    EXPECT_TRUE(created->HostsExternalCode());
    EXPECT_TRUE(created->RequiresSerialPrepare());
    EXPECT_TRUE(created->AcceptsMidiInput());
    EXPECT_FALSE(created->IsReady());
}

TEST_F(HostedNodeTest, ParametersAreLimitedToTheirRanges) {
    // NaN needs rows of its own: comparisons with it are false, so a limit built from comparisons
    // can let it through. The expected result is the lower end of the range, 0 for mix and -24 for
    // inputGain.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* id;
        double value;
        double stored;
    } cases[] = {
        {"mix", 2.0, 1.0},           {"mix", -1.0, 0.0},         {"mix", 0.3, 0.3},
        {"mix", nan, 0.0},           {"inputGain", -100.0, -24.0}, {"inputGain", 7.5, 7.5},
        {"inputGain", nan, -24.0},   {"outputGain", 30.0, 24.0}, {"outputGain", -24.0, -24.0},
    };
    for (const auto& c : cases) {
        // A new node for each row keeps one row's value from standing in for the next. Since mix
        // starts at 1.0, the NaN row reads 0.0 only if its own write took effect.
        JuceHostedPluginEffect node;
        node.SetParameter(c.id, c.value);
        EXPECT_DOUBLE_EQ(node.GetParameter(c.id), c.stored) << c.id << " " << c.value;
    }
    JuceHostedPluginEffect node;
    // An id that is not one of the three parameters reads back as 0.0 and leaves mix at its
    // default of 1.0.
    node.SetParameter("bpm", 120.0);
    EXPECT_EQ(node.GetParameter("bpm"), 0.0);
    EXPECT_EQ(node.GetParameter("mix"), 1.0);
}

// The expected output is (1 - mix) * in + mix * outGain * fake(in * inGain). The output gain acts
// on the wet part only: the last row gives 0.5 + 0.5 * 0.5 * 2 = 1.0, where scaling the dry part
// too would give 1.5.
TEST_F(HostedNodeTest, MixAndGainsFollowTheirFormulas) {
    // The fake halves what it gets; gains are 10^(dB/20).
    struct Case {
        double mix, inDb, outDb;
        double expectReceived; // factor on the input the plug-in sees
        double expectOut;      // factor on the input at the node's output
    } cases[] = {
        {0.0, 12.0, -12.0, 3.98107, 1.0},              // dry only, no gain at all
        {1.0, 6.0, -6.0, 1.99526, 1.99526 * 0.5 * 0.501187},
        {0.25, 0.0, 0.0, 1.0, 0.75 + 0.25 * 0.5},
        {0.5, 0.0, 6.0206, 1.0, 0.5 + 0.5 * 0.5 * 2.0},
    };
    for (const auto& c : cases) {
        JuceHostedPluginEffect node;
        auto* fake = Install(node, 2);
        node.Prepare(48000.0, kBlock);
        // Values set after Prepare but before the first Process must apply at once. The loop below
        // checks from sample 0, so a glide that began at the default values would fail it.
        node.SetParameter("mix", c.mix);
        node.SetParameter("inputGain", c.inDb);
        node.SetParameter("outputGain", c.outDb);
        const auto left = Ramp(0.1f, 0.01f);
        const auto right = Ramp(-0.3f, 0.002f);
        std::vector<float> outL(kBlock), outR(kBlock);
        const float* in[2] = {left.data(), right.data()};
        float* out[2] = {outL.data(), outR.data()};
        node.Process(in, out, kBlock);
        // The plug-in runs even at mix 0, where its result is not heard, and still gets the gained
        // input: 12 dB is 10^(12/20) = 3.98107.
        ASSERT_EQ(fake->processCount, 1);
        for (int i = 0; i < kBlock; ++i) {
            const auto s = static_cast<std::size_t>(i);
            EXPECT_NEAR(fake->recorded[0][s], left[s] * c.expectReceived, 1e-4) << i;
            EXPECT_NEAR(fake->recorded[1][s], right[s] * c.expectReceived, 1e-4) << i;
            // At mix 0 the output must equal the input exactly, with no tolerance: neither gain
            // may touch the dry signal, although this row sets them to 12 and -12 dB.
            if (c.mix == 0.0) {
                EXPECT_EQ(outL[s], left[s]);
                EXPECT_EQ(outR[s], right[s]);
            } else {
                EXPECT_NEAR(outL[s], left[s] * c.expectOut, 1e-5) << "mix " << c.mix << " sample " << i;
                EXPECT_NEAR(outR[s], right[s] * c.expectOut, 1e-5) << "mix " << c.mix << " sample " << i;
            }
        }
    }
}

TEST_F(HostedNodeTest, MixAndGainsGlideToANewValueInAStraightLineOverTenMilliseconds) {
    // The fake halves a constant 1: each change moves the output linearly over 480 samples.
    struct Case {
        const char* key;
        double from, to;
        float outFrom, outTo;
    } cases[] = {
        {"mix", 1.0, 0.0, 0.5f, 1.0f},
        {"inputGain", 0.0, 6.0206, 0.5f, 1.0f},
        {"outputGain", 0.0, -6.0206, 0.5f, 0.25f},
    };
    constexpr int kGlide = 480;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        JuceHostedPluginEffect node;
        Install(node, 2);
        node.Prepare(48000.0, kBlock);
        // Set before the first block, so the starting value is in force at once and blocks 0 and 1
        // are steady.
        node.SetParameter(c.key, c.from);
        std::vector<float> in(kBlock, 1.0f), outL(kBlock), outR(kBlock), heard;
        const float* inputs[2] = {in.data(), in.data()};
        float* outputs[2] = {outL.data(), outR.data()};
        for (int b = 0; b < 12; ++b) {
            // The change comes after two steady blocks, at sample 2 * 64 = 128. The ten blocks
            // that remain hold 640 samples: 480 of glide and 160 of settled output.
            if (b == 2) node.SetParameter(c.key, c.to);
            {
                // The guard encloses Process alone, because growing heard further down does
                // allocate.
                test::AllocationGuard guard;
                node.Process(inputs, outputs, kBlock);
            }
            ASSERT_EQ(outL, outR);
            heard.insert(heard.end(), outL.begin(), outL.end());
        }
        const std::size_t start = 2 * kBlock;
        ASSERT_FLOAT_EQ(heard[start - 1], c.outFrom);
        // The gains glide linearly as factors, not in dB. Halfway through the inputGain row the
        // factor is 1.5, so the halved output is 0.75. The i + 1 means the first sample already
        // moves by one step and sample 479 reaches the target: for mix a step is 0.5 / 480, so
        // sample 0 expects about 0.50104.
        for (int i = 0; i < kGlide; ++i) {
            const float expected = c.outFrom + (c.outTo - c.outFrom) * static_cast<float>(i + 1) / kGlide;
            ASSERT_NEAR(heard[start + static_cast<std::size_t>(i)], expected, 2e-4) << i;
        }
        // Once the glide is over the output must rest on the target, within a tolerance 200 times
        // tighter than during the glide.
        for (std::size_t k = start + kGlide; k < heard.size(); ++k) ASSERT_NEAR(heard[k], c.outTo, 1e-6) << k;
    }
}

TEST_F(HostedNodeTest, MonoPluginGetsTheAverageAndFeedsBothSides) {
    JuceHostedPluginEffect node;
    auto* fake = Install(node, 1);
    node.Prepare(48000.0, kBlock);
    EXPECT_EQ(node.GetWorkBufferChannels(), 2); // at least two, even for a mono plug-in
    node.SetParameter("mix", 0.5);
    node.SetParameter("inputGain", 6.0206); // x2
    const auto left = Ramp(0.2f, 0.01f);
    const auto right = Ramp(-0.1f, 0.003f);
    std::vector<float> outL(kBlock), outR(kBlock);
    const float* in[2] = {left.data(), right.data()};
    float* out[2] = {outL.data(), outR.data()};
    node.Process(in, out, kBlock);
    ASSERT_EQ(fake->processCount, 1);
    for (int i = 0; i < kBlock; ++i) {
        const auto s = static_cast<std::size_t>(i);
        // The average is halved and the input gain doubles it again, so the plug-in sees left +
        // right. At sample 0 that is 0.2 - 0.1 = 0.1, which makes wet 0.05.
        const double received = (left[s] + right[s]) / 2.0 * 2.0;
        EXPECT_NEAR(fake->recorded[0][s], received, 1e-5);
        EXPECT_NEAR(fake->recorded[1][s], 0.0, 0.0); // the second work channel is silenced
        const double wet = 0.5 * received;
        // Each side keeps its own dry signal and only the wet part is shared. At sample 0 left is
        // 0.5 * 0.2 + 0.5 * 0.05 = 0.125 and right is 0.5 * -0.1 + 0.5 * 0.05 = -0.025.
        EXPECT_NEAR(outL[s], 0.5 * left[s] + 0.5 * wet, 1e-5);
        EXPECT_NEAR(outR[s], 0.5 * right[s] + 0.5 * wet, 1e-5);
    }
}

TEST_F(HostedNodeTest, MissingInputSideFeedsSilenceAndOutputsWetTimesMix) {
    JuceHostedPluginEffect node;
    auto* fake = Install(node, 2);
    // With an offset the fake answers silence with 0.1, which gives the right side a wet signal to
    // check although it has no input.
    fake->offset = 0.1f;
    node.Prepare(48000.0, kBlock);
    node.SetParameter("mix", 0.5);
    const auto left = Ramp(0.2f, 0.01f);
    // The right output is filled with 9.0 beforehand, so samples that Process leaves unwritten
    // cannot pass for a result.
    std::vector<float> outL(kBlock), outR(kBlock, 9.0f);
    const float* in[2] = {left.data(), nullptr};
    float* out[2] = {outL.data(), outR.data()};
    node.Process(in, out, kBlock);
    ASSERT_EQ(fake->processCount, 1);
    for (int i = 0; i < kBlock; ++i) {
        const auto s = static_cast<std::size_t>(i);
        EXPECT_EQ(fake->recorded[1][s], 0.0f);
        // There is no dry signal to add on this side, so each sample is 0.1 * 0.5 = 0.05.
        EXPECT_NEAR(outR[s], 0.1 * 0.5, 1e-6);
        // Left has both parts: at sample 0 it is 0.5 * 0.2 + 0.5 * (0.2 * 0.5 + 0.1) = 0.2.
        EXPECT_NEAR(outL[s], 0.5 * left[s] + 0.5 * (left[s] * 0.5 + 0.1), 1e-6);
    }
}

TEST_F(HostedNodeTest, PassesThroughExactlyWheneverThePluginCannotRun) {
    const auto left = Ramp(0.2f, 0.01f);
    const auto right = Ramp(-0.1f, 0.003f);
    enum class Why { NotPrepared, LockHeld, LockHeldMissingRight, NoPlugin };
    for (const Why why : {Why::NotPrepared, Why::LockHeld, Why::LockHeldMissingRight, Why::NoPlugin}) {
        JuceHostedPluginEffect node;
        StagingFakePlugin* fake = why == Why::NoPlugin ? nullptr : Install(node, 2);
        if (why != Why::NotPrepared) node.Prepare(48000.0, kBlock);
        // Fully wet with 12 dB of output gain, so if any part of the mix or the gain still ran,
        // the output would differ plainly from the input.
        node.SetParameter("mix", 1.0);
        node.SetParameter("outputGain", 12.0);
        std::vector<float> outL(kBlock, 7.0f), outR(kBlock, 7.0f);
        const float* in[2] = {left.data(), why == Why::LockHeldMissingRight ? nullptr : right.data()};
        float* out[2] = {outL.data(), outR.data()};
        const bool hold = why == Why::LockHeld || why == Why::LockHeldMissingRight;
        // The lock is held by the very thread that calls Process, so the node has to give up on it
        // at once; waiting for it here would never end.
        if (hold) node.GetInstanceLock().enter();
        node.Process(in, out, kBlock);
        if (hold) node.GetInstanceLock().exit();
        if (fake != nullptr) {
            EXPECT_EQ(fake->processCount, 0);
        }
        EXPECT_EQ(outL, left);
        // A missing right input comes out as silence. It is neither a copy of left nor the 7.0
        // that was in the buffer before.
        if (why == Why::LockHeldMissingRight) {
            EXPECT_EQ(outR, std::vector<float>(kBlock, 0.0f));
        } else {
            EXPECT_EQ(outR, right);
        }
    }
}

TEST_F(HostedNodeTest, OversizedBlockPassesThroughAndTheNextFittingBlockRuns) {
    JuceHostedPluginEffect node;
    auto* fake = Install(node, 2);
    node.Prepare(48000.0, 512);
    std::vector<float> left(1024, 0.25f), right(1024, -0.5f), outL(1024), outR(1024);
    const float* in[2] = {left.data(), right.data()};
    float* out[2] = {outL.data(), outR.data()};
    node.Process(in, out, 1024);
    EXPECT_EQ(fake->processCount, 0);
    EXPECT_EQ(outL, left);
    EXPECT_EQ(outR, right);
    // The same node takes a fitting block with no new Prepare in between, so the refused block
    // left nothing behind. The left output still holds 0.25 from the first call, and reading 0.25
    // * 0.5 = 0.125 shows that it was written afresh.
    node.Process(in, out, 512);
    EXPECT_EQ(fake->processCount, 1);
    EXPECT_FLOAT_EQ(outL[0], 0.125f);
}

TEST_F(HostedNodeTest, InvalidPrepareChangesNothing) {
    JuceHostedPluginEffect node;
    auto* fake = Install(node, 2);
    // A zero rate, a negative block size and a NaN rate must each be refused before the plug-in is
    // touched. The node keeps its starting values of 44100 Hz and 512 frames.
    node.Prepare(0.0, 256);
    node.Prepare(48000.0, -1);
    node.Prepare(std::numeric_limits<double>::quiet_NaN(), 256);
    EXPECT_FALSE(node.IsPrepared());
    EXPECT_EQ(fake->prepareCount, 0);
    EXPECT_EQ(node.sampleRate, 44100.0);
    EXPECT_EQ(node.maxBlockSize, 512);

    // The refused calls must not stand in the way of a valid one, which reaches the plug-in with
    // exactly the rate and block size given.
    node.Prepare(96000.0, 128);
    EXPECT_TRUE(node.IsPrepared());
    EXPECT_EQ(fake->prepareCount, 1);
    EXPECT_EQ(fake->preparedRate, 96000.0);
    EXPECT_EQ(fake->preparedBlock, 128);
    // Growing only: a smaller block keeps the larger buffer.
    node.Prepare(96000.0, 64);
    EXPECT_EQ(node.GetWorkBufferSamples(), 128);
}

TEST_F(HostedNodeTest, ProcessDoesNotAllocateWithMidiInputs) {
    JuceHostedPluginEffect node;
    auto* fake = Install(node, 2);
    node.Prepare(48000.0, kBlock);
    NodeMidiBuffer midi;
    // Twenty note-ons with pitches 40 to 59 at offsets 0 to 19, all inside the 64-frame block.
    for (int n = 0; n < 20; ++n) {
        NodeMidiEvent e;
        e.kind = NodeMidiEvent::kNoteOn;
        e.data1 = static_cast<std::uint8_t>(40 + n);
        e.data2 = 100;
        e.sampleOffset = n;
        midi.Push(e);
    }
    // Note 64 lies outside the pushed pitches, so the buffer names a current note that none of its
    // events started.
    midi.currentNote = 64;
    midi.currentVelocity = 90;
    const NodeMidiBuffer* inputs[1] = {&midi};
    const auto left = Ramp(0.2f, 0.01f);
    std::vector<float> outL(kBlock), outR(kBlock);
    const float* in[2] = {left.data(), left.data()};
    float* out[2] = {outL.data(), outR.data()};
    // First block outside the guard: JUCE may size its own per-thread state once.
    node.SetMidiInputs(inputs, 1);
    node.Process(in, out, kBlock);
    {
        test::AllocationGuard guard;
        for (int block = 0; block < 8; ++block) {
            // Given again before each block, because the inputs serve a single Process call.
            node.SetMidiInputs(inputs, 1);
            node.Process(in, out, kBlock);
        }
        // Reset stands inside the guard since it must not allocate either. The block after it runs
        // with that reset pending and with no MIDI inputs given.
        node.Reset();
        node.Process(in, out, kBlock);
    }
    // One block before the guard, eight in the loop and one after Reset make ten.
    EXPECT_EQ(fake->processCount, 10);
    EXPECT_GT(fake->midiEvents, 0);
}

TEST_F(HostedNodeTest, MidiInputsAreUsedForOneBlockOnly) {
    JuceHostedPluginEffect node;
    auto* fake = Install(node, 2);
    node.Prepare(48000.0, kBlock);
    NodeMidiBuffer midi;
    NodeMidiEvent on;
    on.kind = NodeMidiEvent::kNoteOn;
    on.data1 = 60;
    on.data2 = 100;
    midi.Push(on);
    midi.currentNote = 60;
    midi.currentVelocity = 100;
    const NodeMidiBuffer* inputs[1] = {&midi};
    const auto left = Ramp(0.2f, 0.01f);
    std::vector<float> outL(kBlock), outR(kBlock);
    const float* in[2] = {left.data(), left.data()};
    float* out[2] = {outL.data(), outR.data()};
    node.SetMidiInputs(inputs, 1);
    node.Process(in, out, kBlock);
    EXPECT_EQ(fake->midiEvents, 1); // the note-on; the producer still holds it
    // No inputs given for the next block: the held note is released at its end.
    node.Process(in, out, kBlock);
    EXPECT_EQ(fake->midiEvents, 1);
    node.Process(in, out, kBlock);
    // midiEvents is the count for the latest block, not a running total: 1 for the note-on, 1
    // again for the release, and 0 here because nothing is held any more.
    EXPECT_EQ(fake->midiEvents, 0);
}

TEST_F(HostedNodeTest, ResetResetsThePluginOnlyWhenTheLockIsFree) {
    JuceHostedPluginEffect node;
    auto* fake = Install(node, 2);
    node.Prepare(48000.0, kBlock);
    const auto left = Ramp(0.2f, 0.01f);
    std::vector<float> outL(kBlock), outR(kBlock);
    const float* in[2] = {left.data(), left.data()};
    float* out[2] = {outL.data(), outR.data()};
    node.Process(in, out, kBlock); // commits the preparation's release request
    EXPECT_FALSE(node.GetMidiState().resetPending);

    // While the lock is taken, Reset must leave both sides alone: the plug-in is not reset and no
    // MIDI reset is marked. Doing only one of the two would let them drift apart.
    node.GetInstanceLock().enter();
    node.Reset();
    node.GetInstanceLock().exit();
    EXPECT_EQ(fake->resetCount, 0);
    EXPECT_FALSE(node.GetMidiState().resetPending);

    node.Reset();
    EXPECT_EQ(fake->resetCount, 1);
    // With the lock free, the same call resets the plug-in and marks a MIDI reset, which the next
    // Process commits as the first block did above.
    EXPECT_TRUE(node.GetMidiState().resetPending);
}

TEST_F(HostedNodeTest, LoadResourcesWithoutFilesReportsResourceMissing) {
    JuceHostedPluginEffect node;
    // The call itself only returns false. The reason is read back afterwards through two config
    // keys, one with a short code and one with a full sentence.
    EXPECT_FALSE(node.LoadResources({}, {}));
    EXPECT_EQ(node.GetConfig("lastErrorCode"), "resource-missing");
    EXPECT_EQ(node.GetConfig("lastError"),
              "No plugin file was provided. Use Browse to select a plugin. Supported formats: VST3 (.vst3) and LV2 "
              "(.lv2).");
    EXPECT_FALSE(node.IsReady());
}

TEST_F(HostedNodeTest, NodesShareOneFormatsObjectWhileAnyLives) {
    // A weak pointer watches the shared object without keeping it alive, so its expiry shows that
    // the nodes held the last references.
    std::weak_ptr<JuceHostedPluginEffect::SharedPluginFormats> first;
    {
        JuceHostedPluginEffect a;
        JuceHostedPluginEffect b;
        EXPECT_EQ(a.GetSharedFormats(), b.GetSharedFormats());
        // Added through one node and seen through the other: the flag and the two formats live in
        // the shared object, not in the node.
        a.EnsureFormatsAdded();
        EXPECT_TRUE(b.GetSharedFormats()->formatsAdded);
        EXPECT_EQ(b.GetSharedFormats()->formats.getNumFormats(), 2);
        first = a.GetSharedFormats();
    }
    EXPECT_TRUE(first.expired());
    // A node made after the last one is gone starts with a fresh object, with no formats added and
    // no description cache loaded.
    JuceHostedPluginEffect c;
    EXPECT_FALSE(c.GetSharedFormats()->formatsAdded);
    EXPECT_FALSE(c.GetSharedFormats()->descriptionCacheLoaded);
}

// Builds the text form of a state that holds exactly these bytes. It goes through the real
// encoder, so the tests do not depend on how the text is laid out.
std::string StateText(const std::string& bytes) {
    HostedPluginState state;
    state.stateData.append(bytes.data(), bytes.size());
    return encodeHostedPluginState(state);
}

TEST_F(HostedNodeTest, StateGivenBeforeLoadIsAppliedOnceAfterIt) {
    ScopedLogCapture log;
    JuceHostedPluginEffect node;
    const std::string text = StateText("restored");
    node.SetConfig("pluginStateBase64", text);
    // With no plug-in to take it, the text waits: the log names the skip and the applied text
    // stays empty.
    EXPECT_TRUE(log.Contains("ApplyPendingPluginState skipped pluginLoaded=false, prepared=false"));
    EXPECT_TRUE(node.GetAppliedStateBase64().empty());

    // Installing is enough to apply the waiting text; no Prepare has happened yet.
    auto* fake = Install(node, 2);
    EXPECT_EQ(fake->setStateCount, 1);
    EXPECT_EQ(fake->stateBytes, "restored");
    EXPECT_EQ(node.GetAppliedStateBase64(), text);

    node.Prepare(48000.0, 256);
    EXPECT_TRUE(log.Contains("PrepareLoadedPlugin state already applied plugin=Fake Hosted"));
    // Both Prepare calls reach the plug-in, but the state is set only once. Setting it again would
    // put the old state back over whatever had changed since.
    node.Prepare(48000.0, 512); // re-prepared, not re-applied
    EXPECT_EQ(fake->prepareCount, 2);
    EXPECT_EQ(fake->setStateCount, 1);
}

TEST_F(HostedNodeTest, InvalidStateTextIsRefusedAndAValidOneClearsTheError) {
    JuceHostedPluginEffect node;
    auto* fake = Install(node, 2);
    node.Prepare(48000.0, 256);
    const std::string good = StateText("first");
    node.SetConfig("pluginStateBase64", good);
    ASSERT_EQ(fake->stateBytes, "first");

    // The three texts are refused for different reasons: characters outside the Base64 alphabet, a
    // line break between two complete groups, and a length of three without padding.
    for (const char* bad : {"not base64!", "QUJD\nREVG", "QUJ"}) {
        node.SetConfig("pluginStateBase64", bad);
        EXPECT_EQ(node.GetConfig("lastError"), "Invalid hosted plugin state encoding") << bad;
        EXPECT_EQ(node.GetConfig("lastErrorCode"), "unknown");
        // The applied text and the plug-in's bytes both stay as they were, so a refused text costs
        // nothing that was already in place.
        EXPECT_EQ(node.GetAppliedStateBase64(), good);
        EXPECT_EQ(fake->stateBytes, "first");
    }
    const std::string next = StateText("second");
    node.SetConfig("pluginStateBase64", next);
    EXPECT_EQ(fake->stateBytes, "second");
    // Applying a valid text also clears the message, so an earlier failure is not reported for a
    // state that did load.
    EXPECT_EQ(node.GetConfig("lastError"), "");
    EXPECT_EQ(node.GetAppliedStateBase64(), next);
}

TEST_F(HostedNodeTest, StateIsAppliedFromAWorkerThreadOnTheMessageThread) {
    JuceHostedPluginEffect node;
    auto* fake = Install(node, 2);
    node.Prepare(48000.0, 256);
    const std::string text = StateText("from-worker");
    // Written by the worker and polled by this thread, hence atomic.
    std::atomic<bool> done{false};
    std::thread worker([&] {
        node.SetConfig("pluginStateBase64", text);
        done = true;
    });
    // The worker's call needs this thread to apply the state, so messages are run before the join.
    // Joining first would leave nobody to serve the request the worker is waiting on.
    test::PumpMessagesUntil([&] { return done.load(); });
    worker.join();
    EXPECT_EQ(fake->stateBytes, "from-worker");
    EXPECT_EQ(node.GetAppliedStateBase64(), text);
}

TEST_F(HostedNodeTest, ReleasingKeepsTheStateTextForTheNextPlugin) {
    JuceHostedPluginEffect node;
    Install(node, 2);
    node.Prepare(48000.0, 256);
    const std::string text = StateText("kept");
    node.SetConfig("pluginStateBase64", text);
    ASSERT_EQ(node.GetAppliedStateBase64(), text);
    // Releasing moves the text from applied back to pending, so it outlives the plug-in it was
    // applied to.
    node.ReleasePluginInstance();
    EXPECT_EQ(node.GetInstance(), nullptr);
    EXPECT_FALSE(node.IsReady());
    EXPECT_TRUE(node.GetAppliedStateBase64().empty());
    EXPECT_EQ(node.GetPendingStateBase64(), text);

    // The second fake gets the state from the installation alone, with no further SetConfig.
    auto* next = Install(node, 2);
    EXPECT_EQ(next->stateBytes, "kept");
}

TEST_F(HostedNodeTest, EmptyPluginPathKeepsThePluginRunning) {
    ScopedLogCapture log;
    JuceHostedPluginEffect node;
    Install(node, 2);
    // The log line shows that the key was handled, so the instance survives because an empty path
    // unloads nothing and not because the call went unnoticed.
    node.SetConfig("pluginPath", "");
    EXPECT_TRUE(log.Contains("SetConfig pluginPath="));
    EXPECT_NE(node.GetInstance(), nullptr);
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell
