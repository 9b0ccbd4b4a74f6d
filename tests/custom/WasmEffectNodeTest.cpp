// The node around the guest: its parameters and guest slots, the mix and gains around
// the guest call in every input shape, pass-through when the guest is missing or fails,
// the per-block deadline, and the type record in the registry.

#include <chrono>
#include <cmath>
#include <limits>
#include <ostream>
#include <thread>

#include <gtest/gtest.h>

#include "custom/wasm/WasmEffect.h"
#include "effects/RegisterAllEffects.h"
#include "effects/catalogue/EffectRegistry.h"
#include "tests/custom/WasmTestSupport.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

// Exercises the effect node directly, without a graph, from its parameter table to the audio it
// puts around the guest. Values set by id are kept and reach one of the guest's slots either
// through a generic id or through a descriptor. Process then feeds the guest frame by frame, mixes
// its result with the dry input and applies the gains. When the guest is missing or has failed,
// the node plays the input at output gain until Prepare builds a new guest. The last test checks
// the record under which the registry offers the type.
const double kSixDb = 20.0 * std::log10(2.0); // x2

class WasmNode : public ::testing::Test {
protected:
    // A base of the parameterised fixtures below as well, so modules can be loaded in those tests
    // too.
    ScopedCustomEffects on{true};
};

// ---- parameters ---------------------------------------------------------------------

TEST_F(WasmNode, StartsWithSlotZeroAtOneAndTheHostDefaults) {
    WasmEffect node;
    EXPECT_EQ(node.GetParameter("mix"), 1.0);
    EXPECT_EQ(node.GetParameter("inputGainDb"), 0.0);
    EXPECT_EQ(node.GetParameter("outputGainDb"), 0.0);
    EXPECT_EQ(node.GetParameter("bpm"), 120.0);
    // Generic ids count from 1 and slots from 0, so param1 is slot 0, the one slot that starts at
    // 1.
    EXPECT_EQ(node.GetParameter("param1"), 1.0);
    // An id that was never set reads as 0 whether it names a slot or not.
    for (const char* id : {"param2", "param8", "gain", ""}) EXPECT_EQ(node.GetParameter(id), 0.0) << id;
    EXPECT_EQ(node.GetConfig("lastError"), "");
    EXPECT_EQ(node.GetConfig("anythingElse"), "");
    EXPECT_FALSE(node.IsReady());
}

TEST_F(WasmNode, ReadParamGivesSlotsThenTempoThenZero) {
    WasmEffect node;
    node.SetParameter("param3", 0.4);
    node.SetParameter("param8", -2.5);
    // Indices 0 to 7 are the slots and index 8 is the tempo; the loop at the end checks that other
    // numbers give 0, negative ones included, so a guest cannot read outside the table.
    EXPECT_FLOAT_EQ(node.ReadParam(0), 1.0f);
    EXPECT_FLOAT_EQ(node.ReadParam(2), 0.4f);
    EXPECT_FLOAT_EQ(node.ReadParam(7), -2.5f);
    EXPECT_FLOAT_EQ(node.ReadParam(8), 120.0f);
    node.SetParameter("bpm", 93.5);
    EXPECT_FLOAT_EQ(node.ReadParam(8), 93.5f);
    for (int index : {9, -1, 1000, std::numeric_limits<int>::min()}) EXPECT_EQ(node.ReadParam(index), 0.0f) << index;
}

struct SlotIdCase {
    const char* id;
    int slot; // -1: addresses no slot
};

std::ostream& operator<<(std::ostream& os, const SlotIdCase& c) { return os << '"' << c.id << '"'; }

// Takes WithParamInterface and not TestWithParam, because WasmNode already brings the
// ::testing::Test base and a second one would be ambiguous.
class GenericSlotId : public WasmNode, public ::testing::WithParamInterface<SlotIdCase> {};

TEST_P(GenericSlotId, AddressesTheSlotAnUnsignedConversionGives) {
    WasmEffect node;
    node.SetParameter(GetParam().id, 0.75);
    for (int s = 0; s < WasmEffect::kGuestSlots; ++s) {
        // A slot the id does not address must keep its start value, which is 1 for slot 0 and 0
        // for the others. For param03 that means slot 2 holds 0.75, slot 0 still 1 and the rest 0.
        const double expected = s == GetParam().slot ? 0.75 : (s == 0 ? 1.0 : 0.0);
        EXPECT_EQ(node.SlotValue(s), expected) << "slot " << s;
    }
    // Whatever it addresses, the value is kept under its id.
    EXPECT_EQ(node.GetParameter(GetParam().id), 0.75);
}

// The digits are read as a C unsigned conversion reads them: leading zeros, a space and a plus
// sign are accepted, and reading stops at the first other character, so param6x means 6.
// param4294967297 is 2 to the 32 plus 1; cut to 32 bits it would become 1 and wrongly hit slot 0.
// The prefix is case-sensitive.
INSTANTIATE_TEST_SUITE_P(Ids, GenericSlotId,
                         ::testing::Values(SlotIdCase{"param1", 0}, SlotIdCase{"param8", 7}, SlotIdCase{"param0", -1},
                                           SlotIdCase{"param9", -1}, SlotIdCase{"param03", 2},
                                           SlotIdCase{"param 4", 3}, SlotIdCase{"param+5", 4},
                                           SlotIdCase{"param6x", 5}, SlotIdCase{"param-1", -1},
                                           SlotIdCase{"param", -1}, SlotIdCase{"paramX", -1},
                                           SlotIdCase{"param4294967297", -1}, SlotIdCase{"Param2", -1}));

TEST_F(WasmNode, HostIdsAreNeverStoredAndOtherIdsWaitForADescriptor) {
    WasmEffect node;
    // mix and bpm belong to the node itself, so setting them must leave nothing behind that a
    // guest parameter of the same name could pick up.
    node.SetParameter("mix", 0.3);
    node.SetParameter("bpm", 140.0);
    node.SetParameter("gain", 0.7);
    EXPECT_EQ(node.GetParameter("mix"), 0.3);
    EXPECT_EQ(node.GetParameter("gain"), 0.7); // stored, before any descriptor names it
    WasmGuestDescriptor d;
    WasmGuestParameter gain;
    gain.slot = 4;
    gain.descriptor.key = "gain";
    // The default differs from the stored 0.7, so the slot shows which of the two was used.
    gain.descriptor.defaultValue = 0.1;
    WasmGuestParameter tone;
    tone.slot = 1;
    tone.descriptor.key = "tone";
    tone.descriptor.defaultValue = 0.6;
    d.parameters = {gain, tone};
    // Applying a descriptor fills the slots anew: a stored value under the parameter's key comes
    // first, then its default, and slots it does not name become 0.
    node.ApplyDescriptor(d);
    EXPECT_EQ(node.SlotValue(4), 0.7); // the stored value reaches the slot
    EXPECT_EQ(node.SlotValue(1), 0.6); // the default
    EXPECT_EQ(node.SlotValue(0), 0.0); // a descriptor gives unnamed slots 0, not 1
    // Once the descriptor names the key, setting it goes straight to slot 1 without applying the
    // descriptor again.
    node.SetParameter("tone", 0.2);
    EXPECT_EQ(node.SlotValue(1), 0.2);
    EXPECT_EQ(node.GetParameter("tone"), 0.2);
    // The host ids did not become stored values that a descriptor could bind.
    WasmGuestParameter mix;
    mix.slot = 6;
    mix.descriptor.key = "mix";
    mix.descriptor.defaultValue = 0.9;
    // The node's own mix is still 0.3 here. Had it been stored like a guest value, slot 6 would
    // get 0.3 instead of the default 0.9.
    node.ApplyDescriptor(WasmGuestDescriptor{{}, "", "", "", "utility", "", {mix}, {}});
    EXPECT_EQ(node.SlotValue(6), 0.9);
}

TEST_F(WasmNode, ADescriptorsOwnIdWinsOverTheGenericIdOfItsSlot) {
    WasmEffect node;
    // Sets slot 2 under its generic id before the descriptor gives that slot a name.
    node.SetParameter("param3", 0.4);
    WasmGuestParameter p;
    p.slot = 2;
    p.descriptor.key = "depth";
    p.descriptor.defaultValue = 0.1;
    WasmGuestDescriptor d;
    d.parameters = {p};
    node.ApplyDescriptor(d);
    // No value is stored under "depth" yet, so the generic value 0.4 is used ahead of the default
    // 0.1.
    EXPECT_EQ(node.SlotValue(2), 0.4);
    node.SetParameter("depth", 0.8);
    // Now both ids have a stored value, 0.4 for param3 and 0.8 for depth. Applying the descriptor
    // again must choose the named one.
    node.ApplyDescriptor(d);
    EXPECT_EQ(node.SlotValue(2), 0.8);
    EXPECT_EQ(node.GetParameter("param3"), 0.8); // the generic id reads the slot
    // Goes back to the start values. Slot 2 becomes 0 although param3 and depth were both set
    // earlier, so the reset does not bind stored values again.
    node.ResetDescriptor();
    EXPECT_EQ(node.SlotValue(0), 1.0);
    EXPECT_EQ(node.SlotValue(2), 0.0);
    EXPECT_EQ(node.GetParameter("depth"), 0.8); // still stored
}

// ---- audio around the guest ---------------------------------------------------------

enum class Input { Stereo, Mono, RightOnly, None };

// One row of settings with the first frame it should give. The input is constant, so the same pair
// holds for the whole block.
struct MixCase {
    const char* name;
    Input input;
    double mix, inputDb, outputDb;
    float left, right; // expected first frame, worked out by hand
};

std::ostream& operator<<(std::ostream& os, const MixCase& c) { return os << c.name; }

// Combines the switch from WasmNode with a row of the table below.
class GuestMix : public WasmNode, public ::testing::WithParamInterface<MixCase> {};

// The gain guest: left x slot 0 + slot 2, right x slot 1 + slot 2. Slot 0 = 2, slot 1 =
// 0.5; the input is 0.5 left and -0.25 right.
TEST_P(GuestMix, OutputIsDryAndGuestMixedAtTheGains) {
    const MixCase& c = GetParam();
    WasmEffect node;
    ASSERT_TRUE(LoadModule(node, WasmFixture("gain"))) << node.LastError();
    node.Prepare(48000.0, 64);
    node.SetParameter("param1", 2.0);
    node.SetParameter("param2", 0.5);
    // With no input the gains multiply zero, so slot 2 adds an offset of 0.125. Hearing it proves
    // that the guest ran on silence and was not skipped.
    node.SetParameter("param3", c.input == Input::None ? 0.125 : 0.0);
    node.SetParameter("mix", c.mix);
    node.SetParameter("inputGainDb", c.inputDb);
    node.SetParameter("outputGainDb", c.outputDb);
    const std::vector<float> left(16, 0.5f), right(16, -0.25f);
    // A missing channel is passed as a null pointer, which is how the node learns the shape of its
    // input.
    const bool hasLeft = c.input == Input::Stereo || c.input == Input::Mono;
    const bool hasRight = c.input == Input::Stereo || c.input == Input::RightOnly;
    const StereoOut out = ProcessBlock(node, hasLeft ? &left : nullptr, hasRight ? &right : nullptr, 16);
    // Every frame is compared with the final value, frame 0 included, so parameters set before the
    // first block must apply at once and not glide in.
    for (int i = 0; i < 16; ++i) {
        EXPECT_NEAR(out.left[static_cast<std::size_t>(i)], c.left, 1e-6) << "frame " << i;
        EXPECT_NEAR(out.right[static_cast<std::size_t>(i)], c.right, 1e-6) << "frame " << i;
    }
    // The guest runs every frame, also where the mix hides it.
    EXPECT_EQ(CallGuest(node, "calls"), 16);
    EXPECT_EQ(node.LastError(), "");
}

// HalfMix on the left: dry 0.5 and guest 0.5 x 2 = 1 average to 0.75. InputGainFeedsOnlyTheGuest:
// the guest gets 1 and returns 2 while dry stays 0.5, so the mix is 1.25. OutputGainScalesBoth
// halves 0.75 to 0.375. MonoHalfMix on the right: the left input stands in for both dry and guest,
// so 0.5 and 0.5 x 0.5 = 0.25 average to 0.375. A NaN mix must end as 0, or it would turn the
// output into NaN.
INSTANTIATE_TEST_SUITE_P(
    Cases, GuestMix,
    ::testing::Values(MixCase{"WetOnly", Input::Stereo, 1.0, 0.0, 0.0, 1.0f, -0.125f},
                      MixCase{"HalfMix", Input::Stereo, 0.5, 0.0, 0.0, 0.75f, -0.1875f},
                      MixCase{"MixZeroIsDry", Input::Stereo, 0.0, 0.0, 0.0, 0.5f, -0.25f},
                      MixCase{"MixAboveOneIsOne", Input::Stereo, 1.5, 0.0, 0.0, 1.0f, -0.125f},
                      MixCase{"NegativeMixIsZero", Input::Stereo, -1.0, 0.0, 0.0, 0.5f, -0.25f},
                      MixCase{"NaNMixIsZero", Input::Stereo, std::nan(""), 0.0, 0.0, 0.5f, -0.25f},
                      MixCase{"InputGainFeedsOnlyTheGuest", Input::Stereo, 0.5, kSixDb, 0.0, 1.25f, -0.25f},
                      MixCase{"OutputGainScalesBoth", Input::Stereo, 0.5, 0.0, -kSixDb, 0.375f, -0.09375f},
                      MixCase{"MonoSendsTheOneChannelTwice", Input::Mono, 1.0, 0.0, 0.0, 1.0f, 0.25f},
                      MixCase{"MonoHalfMix", Input::Mono, 0.5, 0.0, 0.0, 0.75f, 0.375f},
                      MixCase{"RightOnlyFeedsLeftFromRight", Input::RightOnly, 1.0, 0.0, 0.0, -0.5f, -0.125f},
                      MixCase{"NoInputGivesTheGuestSilence", Input::None, 1.0, 0.0, 0.0, 0.125f, 0.125f}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WasmNode, ABlockLongerThanOneGuestCallTakesEveryFrameThroughTheGuest) {
    WasmEffect node;
    ASSERT_TRUE(LoadModule(node, WasmFixture("gain"))) << node.LastError();
    node.Prepare(48000.0, 1024);
    node.SetParameter("param1", 2.0);
    node.SetParameter("param2", 0.5);
    // Frames go to the guest in runs of a few hundred: 700 ends part-way through a run.
    const int n = 700;
    std::vector<float> left(n), right(n);
    for (int i = 0; i < n; ++i) {
        // Each frame has its own value, so a frame that is skipped, repeated or written to the
        // wrong place at the border of a run is caught.
        left[static_cast<std::size_t>(i)] = 0.001f * static_cast<float>(i);
        right[static_cast<std::size_t>(i)] = -0.002f * static_cast<float>(i);
    }
    const StereoOut out = ProcessBlock(node, &left, &right, n);
    for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
        ASSERT_FLOAT_EQ(out.left[i], 2.0f * left[i]) << i;
        ASSERT_FLOAT_EQ(out.right[i], 0.5f * right[i]) << i;
    }
    // One guest call a frame, 700 in all, with no extra calls for the unfinished last run.
    EXPECT_EQ(CallGuest(node, "calls"), n);
}

TEST_F(WasmNode, WithoutAModuleItPassesThroughAtOutputGainWhateverMixAndInputGain) {
    WasmEffect node;
    node.Prepare(48000.0, 64);
    // Neither this nor the input gain may show in the result: with no guest there is nothing to
    // mix, and only the output gain of one half remains, so 0.5 becomes 0.25.
    node.SetParameter("mix", 0.3);
    node.SetParameter("inputGainDb", 12.0);
    node.SetParameter("outputGainDb", -kSixDb);
    const std::vector<float> left{0.5f, -1.0f, 0.25f}, right{0.1f, 0.2f, -0.3f};
    const StereoOut out = ProcessBlock(node, &left, &right, 3);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_FLOAT_EQ(out.left[i], left[i] * 0.5f);
        EXPECT_FLOAT_EQ(out.right[i], right[i] * 0.5f);
    }
}

TEST_F(WasmNode, ResultsThatAreNotFiniteAreReplacedByWhatTheGuestWasGiven) {
    WasmEffect node;
    ASSERT_TRUE(LoadModule(node, WasmFixture("nan_left"))) << node.LastError();
    // Doubles the guest's input, so the replacement value can be told from the plain input: 1.0
    // and not 0.5 on the left.
    node.SetParameter("inputGainDb", kSixDb);
    // nan_left: left NaN; right infinite for a negative input, else doubled.
    const std::vector<float> left{0.5f, 0.5f}, right{-0.25f, 0.25f};
    const StereoOut out = ProcessBlock(node, &left, &right, 2);
    EXPECT_NEAR(out.left[0], 1.0f, 1e-6);   // the input-gained left input
    EXPECT_NEAR(out.right[0], -0.5f, 1e-6); // the input-gained right input
    EXPECT_NEAR(out.right[1], 1.0f, 1e-6);  // 0.25 x 2 x 2
    // A result that is not finite is repaired in place and does not switch the guest off, unlike a
    // trap or a wrong result type.
    EXPECT_TRUE(node.GuestReady());
}

TEST_F(WasmNode, OutputsMayShareTheInputBuffers) {
    WasmEffect node;
    ASSERT_TRUE(LoadModule(node, WasmFixture("legacy"))) << node.LastError();
    std::vector<float> left{0.5f, 0.25f}, right{-0.125f, 1.0f};
    // Input and output pointers are the same, so each frame's two inputs must be read before
    // either output is written. Otherwise the right output would be made from the new left value:
    // -0.125 in place of -0.5.
    const float* inputs[2] = {left.data(), right.data()};
    float* outputs[2] = {left.data(), right.data()};
    node.Process(inputs, outputs, 2);
    // legacy swaps and negates the channels.
    EXPECT_EQ(left, (std::vector<float>{0.125f, -1.0f}));
    EXPECT_EQ(right, (std::vector<float>{-0.5f, -0.25f}));
}

TEST_F(WasmNode, NullOrEmptyOutputsWriteNothingAndOneMissingOutputChannelIsSkipped) {
    WasmEffect node;
    ASSERT_TRUE(LoadModule(node, WasmFixture("gain"))) << node.LastError();
    // The 9 marks the output as untouched; it must survive the first three calls.
    std::vector<float> left{0.5f}, right{0.5f}, outL{9.0f};
    const float* inputs[2] = {left.data(), right.data()};
    node.Process(inputs, nullptr, 1);
    float* none[2] = {nullptr, nullptr};
    node.Process(inputs, none, 1);
    float* outs[2] = {outL.data(), nullptr};
    node.Process(inputs, outs, 0);
    EXPECT_EQ(outL[0], 9.0f);
    // With nowhere to write, or with zero frames, the guest is not called either, so its state
    // does not move on.
    EXPECT_EQ(CallGuest(node, "calls"), 0);
    // One output channel is enough for the guest to run. Slot 0 is at its start value 1, so the
    // left input comes back unchanged.
    node.Process(inputs, outs, 1);
    EXPECT_EQ(outL[0], 0.5f);
    EXPECT_EQ(CallGuest(node, "calls"), 1);
}

TEST_F(WasmNode, AGuestThatTrapsIsSwitchedOffForTheRestOfTheBlockAndAfter) {
    WasmEffect node;
    ASSERT_TRUE(LoadModule(node, WasmFixture("process_trap"))) << node.LastError();
    node.SetParameter("outputGainDb", kSixDb);
    node.SetParameter("inputGainDb", 12.0);
    // The switch to dry fades over the glide time at the node's rate.
    const int fade = static_cast<int>(std::lround(node.sampleRate * WasmEffect::kGainGlideSeconds));
    // Eight frames longer than the fade, so the second block ends in plain dry signal.
    const std::vector<float> left(static_cast<std::size_t>(fade) + 8, 0.5f), right(left.size(), -0.25f);
    const StereoOut first = ProcessBlock(node, &left, &right, 4);
    const float g12 = static_cast<float>(std::pow(10.0, 0.6));
    // Two frames halved after the input gain, then the trap: the last of them fades into
    // the dry signal at output gain, one step a frame.
    const float wet = 0.5f * g12 * 0.5f * 2.0f;
    // Dividing by fade + 1 makes the first fade frame already one step below the last guest frame,
    // and the last one still a step above dry.
    const float step = (wet - 1.0f) / static_cast<float>(fade + 1);
    EXPECT_NEAR(first.left[0], wet, 1e-5);
    EXPECT_NEAR(first.left[1], wet, 1e-5);
    EXPECT_NEAR(first.left[2], 1.0f + step * static_cast<float>(fade), 1e-5);
    EXPECT_NEAR(first.left[3], 1.0f + step * static_cast<float>(fade - 1), 1e-5);
    // The two states are separate: GuestReady turns false with the trap, while IsReady stays true
    // because Prepare can still build a guest from the kept bytes.
    EXPECT_FALSE(node.GuestReady());
    EXPECT_TRUE(node.IsReady()); // module bytes are still there
    const std::string error = node.GetConfig("lastError");
    EXPECT_EQ(error.rfind("WASM process trapped: ", 0), 0u) << error;
    // The trap's own reason has to follow the prefix.
    EXPECT_GT(error.size(), std::string("WASM process trapped: ").size());
    const StereoOut second = ProcessBlock(node, &left, &right, fade + 8);
    // The first block used two steps of the fade, so the second goes on at fade - 2. The fade
    // position must therefore be kept between Process calls, and frame fade - 2 is the first dry
    // one.
    EXPECT_NEAR(second.left[0], 1.0f + step * static_cast<float>(fade - 2), 1e-5);
    for (std::size_t i = static_cast<std::size_t>(fade) - 2; i < left.size(); ++i) {
        ASSERT_NEAR(second.left[i], 1.0f, 1e-6) << i;
        ASSERT_NEAR(second.right[i], -0.5f, 1e-6) << i;
    }
    // Prepare builds the guest anew: it plays again.
    node.Prepare(48000.0, 64);
    EXPECT_TRUE(node.GuestReady());
    EXPECT_EQ(node.GetConfig("lastError"), "");
}

TEST_F(WasmNode, ResultsOfTheWrongTypeSwitchTheGuestOff) {
    WasmEffect node;
    ASSERT_TRUE(LoadModule(node, WasmFixture("bad_results"))) << node.LastError();
    const std::vector<float> left{0.5f}, right{0.25f};
    const StereoOut out = ProcessBlock(node, &left, &right, 1);
    // The guest fails on the first frame, before it has given any output to fade from, so the
    // input appears at once and exactly.
    EXPECT_EQ(out.left[0], 0.5f);
    EXPECT_EQ(out.right[0], 0.25f);
    EXPECT_EQ(node.GetConfig("lastError"), "WASM process returned unexpected result types.");
}

TEST_F(WasmNode, ResetCallsTheGuestAndATrapInItSwitchesTheGuestOff) {
    WasmEffect gain;
    ASSERT_TRUE(LoadModule(gain, WasmFixture("gain"))) << gain.LastError();
    {
        // The inner braces end the guard before the checks, which may allocate. Reset itself must
        // not, and the second guarded block asks the same when the guest traps.
        AllocationGuard guard;
        gain.Reset();
    }
    EXPECT_EQ(CallGuest(gain, "resets"), 1);

    WasmEffect node;
    ASSERT_TRUE(LoadModule(node, WasmFixture("reset_trap"))) << node.LastError();
    {
        AllocationGuard guard;
        node.Reset();
    }
    EXPECT_FALSE(node.GuestReady());
    const std::string error = node.GetConfig("lastError");
    EXPECT_EQ(error.rfind("WASM reset trapped: ", 0), 0u) << error;
    // Not ready: a second reset does not call the guest.
    node.Reset();
    // The text of the first trap stays as it was, which shows the failed guest was left alone.
    EXPECT_EQ(node.GetConfig("lastError"), error);
}

TEST_F(WasmNode, LastErrorCanBeReadWhileTheAudioThreadRecordsATrap) {
    WasmEffect node;
    ASSERT_TRUE(LoadModule(node, WasmFixture("process_trap"))) << node.LastError();
    // Shared between the two threads, hence atomic: stop ends the reader's loop, and odd counts
    // the texts that were neither empty nor a trap message, such as a half-written one.
    std::atomic<bool> stop{false};
    std::atomic<int> odd{0};
    std::thread reader([&] {
        while (!stop.load()) {
            const std::string text = node.GetConfig("lastError");
            if (!text.empty() && text.rfind("WASM process trapped: ", 0) != 0) odd.fetch_add(1);
        }
    });
    const std::vector<float> left(256, 0.5f), right(256, 0.5f);
    for (int block = 0; block < 20; ++block) {
        // Rebuilds the guest at blocks 0, 5, 10 and 15, so four traps are recorded while the
        // reader is polling. The blocks in between run with the guest switched off.
        if (block % 5 == 0) node.Prepare(48000.0, 256); // a fresh guest traps again
        ProcessBlock(node, &left, &right, 256);
    }
    // Has to come before join, since the reader leaves its loop only on this flag.
    stop.store(true);
    reader.join();
    EXPECT_EQ(odd.load(), 0);
    EXPECT_EQ(node.GetConfig("lastError").rfind("WASM process trapped: ", 0), 0u);
}

// A guest that never returns from its fourth frame is stopped at the block's deadline:
// max(4 n / rate, 0.2) s.
struct DeadlineCase {
    const char* name;
    double rate;
    int frames;
    double seconds;
};

// Used by GoogleTest to show the case by its name in failure messages.
std::ostream& operator<<(std::ostream& os, const DeadlineCase& c) { return os << c.name; }

class BlockDeadline : public WasmNode, public ::testing::WithParamInterface<DeadlineCase> {};

TEST_P(BlockDeadline, StopsALoopingGuestAndPassesTheRestThrough) {
    const DeadlineCase& c = GetParam();
    WasmEffect node;
    ASSERT_TRUE(LoadModule(node, WasmFixture("process_loop"))) << node.LastError();
    // The rate given here sets both the time limit and the length of the fade, and the whole block
    // is passed in one call.
    node.Prepare(c.rate, c.frames);
    ASSERT_TRUE(node.GuestReady()) << node.LastError();
    const std::vector<float> left(static_cast<std::size_t>(c.frames), 0.25f), right(left.size(), -0.5f);
    // steady_clock does not jump when the system time is changed, so the difference is a true
    // duration.
    const auto start = std::chrono::steady_clock::now();
    const StereoOut out = ProcessBlock(node, &left, &right, c.frames);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The lower bound shows that the guest gets its full time. The upper bound leaves 1.5 s for a
    // slow machine, yet would catch a guest that is called again for each remaining frame, as
    // every such call would wait for a deadline of its own.
    EXPECT_GE(elapsed, c.seconds);
    EXPECT_LT(elapsed, c.seconds + 1.5);
    EXPECT_EQ(out.left[2], 0.5f); // doubled by the guest
    // From there the guest's last output fades into the input over the glide time.
    const double fade = std::lround(c.rate * WasmEffect::kGainGlideSeconds);
    EXPECT_NEAR(out.left[3], 0.25 + 0.25 * fade / (fade + 1.0), 1e-6);
    // Both blocks outlast the fade: at 44100 it takes 441 frames from frame 3 on, so frame 511 is
    // plain input again.
    EXPECT_EQ(out.right.back(), -0.5f);
    EXPECT_EQ(node.GetConfig("lastError"),
              "WASM process trapped: the module ran past its time limit and was stopped");
}

// 4 x 512 / 44100 is about 0.046 s, so the minimum of 0.2 s applies. 4 x 4096 / 48000 is about
// 0.341 s and exceeds it, so the block's length decides.
INSTANTIATE_TEST_SUITE_P(Blocks, BlockDeadline,
                         ::testing::Values(DeadlineCase{"ShortBlockGetsTheMinimum", 44100.0, 512, 0.2},
                                           DeadlineCase{"LongBlockGetsFourTimesItsLength", 48000.0, 4096,
                                                        4.0 * 4096 / 48000.0}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the type record ----------------------------------------------------------------

TEST(WasmEffectType, IsRegisteredWithItsRecordAndMakesWasmNodes) {
    RegisterAllEffects();
    RegisterWasmEffect();
    EffectRegistry& registry = EffectRegistry::Instance();
    // "wasm_host" is an alias that the registry maps to the type's fixed id; the lookups below go
    // through the alias.
    EXPECT_EQ(registry.ResolveAlias("wasm_host"), "b96693c3-b1f4-44f8-99b4-016620f89d95");
    const std::optional<EffectTypeDescriptor> d = registry.FindDescriptor("wasm_host");
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->typeIds, (std::vector<std::string>{"wasm_host"}));
    EXPECT_EQ(d->name, "Custom Effect");
    EXPECT_EQ(d->category, "utility");
    EXPECT_EQ(d->description,
              "Runs a stereo WASM effect that can self-describe guest parameters and optional resource slots.");
    EXPECT_TRUE(d->requiresResource);
    EXPECT_EQ(d->resourceType, "wasm");
    EXPECT_TRUE(d->receivesTempo);
    // Asserted, not just expected, because the loop below indexes three entries.
    ASSERT_EQ(d->parameters.size(), 3u);
    struct Row {
        const char* key;
        const char* name;
        double min, max, def;
        const char* unit;
        double step;
        bool advanced;
    };
    // The rows also fix the order of the parameters. Their defaults match what a new node reports:
    // mix 1 and both gains 0 dB.
    const Row rows[] = {{"mix", "Mix", 0, 1, 1, "", 0.01, false},
                        {"inputGainDb", "Input Gain", -24, 24, 0, "dB", 0.1, true},
                        {"outputGainDb", "Output Gain", -24, 24, 0, "dB", 0.1, true}};
    for (std::size_t i = 0; i < 3; ++i) {
        const EffectParameterDescriptor& p = d->parameters[i];
        EXPECT_EQ(p.key, rows[i].key);
        EXPECT_EQ(p.name, rows[i].name);
        EXPECT_EQ(p.min, rows[i].min);
        EXPECT_EQ(p.max, rows[i].max);
        EXPECT_EQ(p.defaultValue, rows[i].def);
        EXPECT_EQ(p.unit, rows[i].unit);
        EXPECT_EQ(p.step, rows[i].step);
        EXPECT_EQ(p.group, "Host");
        EXPECT_EQ(p.advanced, rows[i].advanced);
    }
    // Asserted before the first entry is taken by reference.
    ASSERT_EQ(d->exposedResources.size(), 1u);
    const ExposedResource& slot = d->exposedResources[0];
    EXPECT_EQ(slot.resourceId, "module");
    EXPECT_EQ(slot.displayName, "Module");
    EXPECT_EQ(slot.resourceType, "wasm");
    // Index 0 is the slot from which LoadResources takes the module.
    EXPECT_EQ(slot.resourceIndex, 0);
    EXPECT_TRUE(slot.allowBrowseFile);
    EXPECT_EQ(slot.parameterId, "");
    EXPECT_FALSE(slot.parameterValue.has_value());

    std::unique_ptr<EffectProcessor> made = registry.Create("wasm_host");
    // The cast gives null both for a wrong type and for an empty result, so the calls below have
    // an object to work on.
    ASSERT_NE(dynamic_cast<WasmEffect*>(made.get()), nullptr);
    EXPECT_EQ(made->GetTypeId(), "wasm_host");
    EXPECT_EQ(made->GetGroup(), "utility");
    EXPECT_TRUE(made->HostsExternalCode());
    // A guest may give two different channels from one input, as MonoSendsTheOneChannelTwice shows
    // with 1 and 0.25. Processing one channel alone would lose the second, so the type widens mono
    // to stereo instead.
    EXPECT_FALSE(made->SupportsMonoProcessing());
    EXPECT_TRUE(made->CanWidenToStereo());
    EXPECT_FALSE(made->RequiresSerialPrepare());
    // Even the node itself is refused as a source, so an instance is not handed from one node to
    // another.
    EXPECT_FALSE(made->CanTakeInstanceFrom(made.get()));
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
