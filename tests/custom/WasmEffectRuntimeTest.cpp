// Building a guest's sandbox: which modules activate and which are refused with which
// sentence, the host imports as a guest sees them, the store limits, the descriptor read
// from guest memory, and the one runtime all nodes share.

#include <chrono>
#include <memory>
#include <ostream>

#include <gtest/gtest.h>

#include "custom/wasm/WasmEffect.h"
#include "custom/wasm/WasmSharedRuntime.h"
#include "tests/custom/WasmTestSupport.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

class WasmRuntime : public ::testing::Test {
protected:
    ScopedCustomEffects on{true};
};

enum class Match { Exact, Prefix };

struct RefusedCase {
    const char* fixture;
    const char* error;
    Match match;
};

std::ostream& operator<<(std::ostream& os, const RefusedCase& c) { return os << c.fixture; }

class RefusedModule : public WasmRuntime, public ::testing::WithParamInterface<RefusedCase> {};

// Every refusal leaves a node that passes audio through, with the reason as its last error.
TEST_P(RefusedModule, LeavesAPassThroughNodeWithTheReason) {
    const RefusedCase& c = GetParam();
    WasmEffect node;
    EXPECT_FALSE(LoadModule(node, WasmFixture(c.fixture)));
    const std::string error = node.GetConfig("lastError");
    if (c.match == Match::Exact) {
        EXPECT_EQ(error, c.error);
    } else {
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
        EXPECT_GT(error.size(), std::string(c.error).size()) << "the runtime's reason follows: " << error;
    }
    EXPECT_TRUE(node.IsReady()); // module bytes present
    EXPECT_FALSE(node.GuestReady());
    const std::vector<float> left{0.25f}, right{-0.5f};
    const StereoOut out = ProcessBlock(node, &left, &right, 1);
    EXPECT_EQ(out.left[0], 0.25f);
    EXPECT_EQ(out.right[0], -0.5f);
    // The descriptor of a refused module is the empty one.
    EXPECT_EQ(node.Descriptor(), WasmGuestDescriptor{});
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, RefusedModule,
    ::testing::Values(
        RefusedCase{"process_global", "WASM export 'audiofx_process' is not a function.", Match::Exact},
        RefusedCase{"no_process",
                    "WASM module is missing required export 'audiofx_process' (legacy 'tonewell_process' is also "
                    "accepted).",
                    Match::Exact},
        RefusedCase{"unknown_import", "Failed to instantiate WASM module: ", Match::Prefix},
        RefusedCase{"prepare_seven", "WASM prepare returned non-zero status 7.", Match::Exact},
        RefusedCase{"descriptor_half",
                    "WASM descriptor exports must provide both 'audiofx_descriptor_ptr' and 'audiofx_descriptor_len'.",
                    Match::Exact},
        RefusedCase{"descriptor_legacy_no_memory",
                    "WASM descriptor exports require an exported linear memory named 'memory'.", Match::Exact},
        RefusedCase{"descriptor_outside", "WASM descriptor range falls outside exported guest memory.", Match::Exact},
        RefusedCase{"descriptor_bad_line", "WASM descriptor line is missing '=': no separator here", Match::Exact},
        RefusedCase{"descriptor_over_2mib", "WASM descriptor is larger than the 2 MB limit.", Match::Exact},
        RefusedCase{"big_memory", "Failed to instantiate WASM module: ", Match::Prefix},
        RefusedCase{"five_tables", "Failed to instantiate WASM module: ", Match::Prefix}));

TEST_F(WasmRuntime, BytesThatAreNoModuleFailToCompile) {
    ScratchDir dir;
    const auto file = dir.Write("junk.wasm", {'n', 'o', 't', ' ', 'w', 'a', 's', 'm'});
    WasmEffect node;
    EXPECT_FALSE(LoadModule(node, file));
    const std::string error = node.GetConfig("lastError");
    EXPECT_EQ(error.rfind("Failed to compile WASM module: ", 0), 0u) << error;
}

TEST_F(WasmRuntime, LegacyNamesWorkLikeCurrentOnes) {
    WasmEffect node;
    ASSERT_TRUE(LoadModule(node, WasmFixture("legacy"))) << node.LastError();
    EXPECT_TRUE(node.GuestReady());
    EXPECT_EQ(node.GetLatencySamples(), 64);
    const std::vector<float> left{0.5f}, right{0.25f};
    const StereoOut out = ProcessBlock(node, &left, &right, 1);
    EXPECT_EQ(out.left[0], -0.25f);
    EXPECT_EQ(out.right[0], -0.5f);
}

TEST_F(WasmRuntime, LatencyIsWhatTheGuestSaysButNeverNegative) {
    WasmEffect negative, none;
    ASSERT_TRUE(LoadModule(negative, WasmFixture("latency_negative"))) << negative.LastError();
    ASSERT_TRUE(LoadModule(none, WasmFixture("gain"))) << none.LastError();
    EXPECT_EQ(negative.GetLatencySamples(), 0);
    EXPECT_EQ(none.GetLatencySamples(), 0);
    EXPECT_EQ(negative.LastError(), "");
}

TEST_F(WasmRuntime, PrepareGetsRateBlockAndSlotCountAndEveryPrepareStartsAFreshInstance) {
    WasmEffect node;
    ASSERT_TRUE(LoadModule(node, WasmFixture("gain"))) << node.LastError();
    // Loaded before any Prepare: activated at once with the initial rate and block.
    EXPECT_EQ(CallGuest(node, "prepared_rate"), 44100);
    EXPECT_EQ(CallGuest(node, "prepared_block"), 512);
    EXPECT_EQ(CallGuest(node, "prepared_slots"), 1);
    const std::vector<float> x(8, 0.1f);
    ProcessBlock(node, &x, &x, 8);
    EXPECT_EQ(CallGuest(node, "calls"), 8);
    node.Prepare(96000.0, 128);
    EXPECT_EQ(CallGuest(node, "prepared_rate"), 96000);
    EXPECT_EQ(CallGuest(node, "prepared_block"), 128);
    EXPECT_EQ(CallGuest(node, "calls"), 0);
    // Refused settings change nothing.
    node.Prepare(0.0, 64);
    node.Prepare(48000.0, 0);
    EXPECT_EQ(node.sampleRate, 96000.0);
    EXPECT_EQ(node.maxBlockSize, 128);
}

TEST_F(WasmRuntime, StoredValuesSurviveAPrepareThatReadsTheDescriptorAgain) {
    WasmEffect node;
    node.SetParameter("drive", 7.0);
    node.SetParameter("param4", 0.9); // slot 3, which the descriptor calls "tone"
    ASSERT_TRUE(LoadModule(node, WasmFixture("described"))) << node.LastError();
    EXPECT_EQ(node.SlotValue(0), 7.0);
    EXPECT_EQ(node.SlotValue(3), 0.9);
    node.SetParameter("tone", 0.4);
    node.Prepare(48000.0, 64);
    EXPECT_EQ(node.SlotValue(0), 7.0);
    EXPECT_EQ(node.SlotValue(3), 0.4); // the descriptor's own id wins over the generic one
    const std::vector<float> left{1.0f}, right{1.0f};
    const StereoOut out = ProcessBlock(node, &left, &right, 1);
    EXPECT_FLOAT_EQ(out.left[0], 7.0f);
    EXPECT_FLOAT_EQ(out.right[0], 0.4f);
}

TEST_F(WasmRuntime, TheDescriptorInGuestMemoryBecomesTheNodesDescriptor) {
    WasmEffect node;
    ASSERT_TRUE(LoadModule(node, WasmFixture("described"))) << node.LastError();
    const WasmGuestDescriptor& d = node.Descriptor();
    EXPECT_EQ(d.name, "Fuzz Box");
    EXPECT_EQ(d.category, "drive");
    EXPECT_EQ(d.version, "1.2");
    ASSERT_EQ(d.parameters.size(), 2u);
    EXPECT_EQ(d.parameters[0].descriptor.key, "drive");
    EXPECT_EQ(d.parameters[0].descriptor.max, 10.0);
    EXPECT_EQ(d.parameters[0].descriptor.unit, "dB");
    EXPECT_EQ(d.parameters[1].slot, 3u);
    EXPECT_EQ(d.parameters[1].descriptor.name, "Tone");
    EXPECT_EQ(d.parameters[1].descriptor.labels, (std::vector<std::string>{"Dark", "Mid", "Bright"}));
    ASSERT_EQ(d.resourceSlots.size(), 1u);
    EXPECT_EQ(d.resourceSlots[0].resourceId, "ir");
    EXPECT_EQ(d.resourceSlots[0].resourceIndex, 1);
    EXPECT_EQ(d.resourceSlots[0].parameterValue, 2.0);
    EXPECT_EQ(d.thumbnailDataUrl, "data:image/png;base64,iVBORw0KGgo=");
    ASSERT_FALSE(d.entries.empty());
    EXPECT_EQ(d.entries.front(), (std::pair<std::string, std::string>{"effect.name", "Fuzz Box"}));
    EXPECT_EQ(d.entries[d.entries.size() - 2], (std::pair<std::string, std::string>{"custom.key", "kept"}));
    // Slots: the defaults (5 and 0.25), and 0 where the descriptor names nothing.
    EXPECT_EQ(node.SlotValue(0), 5.0);
    EXPECT_EQ(node.SlotValue(1), 0.0);
    EXPECT_EQ(node.SlotValue(3), 0.25);
    EXPECT_EQ(node.GetParameter("drive"), 5.0);
}

TEST_F(WasmRuntime, DescriptorsOfEmptyAndOfExactlyTwoMebibytesActivate) {
    WasmEffect empty, big;
    ASSERT_TRUE(LoadModule(empty, WasmFixture("descriptor_empty"))) << empty.LastError();
    EXPECT_EQ(empty.Descriptor(), WasmGuestDescriptor{});
    EXPECT_EQ(empty.SlotValue(0), 1.0);
    ASSERT_TRUE(LoadModule(big, WasmFixture("descriptor_2mib"))) << big.LastError();
    EXPECT_EQ(big.Descriptor().name, "Big");
}

TEST_F(WasmRuntime, TheGuestReadsResourceSizesAndBytesAndZeroOutsideThem) {
    ScratchDir dir;
    const auto extra = dir.Write("table.bin", {7, 200, 3});
    const auto module = WasmFixture("resource_reader");
    const std::size_t moduleSize = FileBytes(module).size();
    WasmEffect node;
    ASSERT_TRUE(node.LoadResources({FileResource(module), FileResource(extra, 3.0)}, {module, extra}))
        << node.LastError();
    EXPECT_EQ(CallGuest(node, "prepared_slots"), 4);
    ASSERT_EQ(node.ResourceBytes().size(), 4u);
    EXPECT_TRUE(node.ResourceBytes()[1].empty());
    EXPECT_TRUE(node.ResourceBytes()[2].empty());

    struct Read {
        double slot, offset;
        float size, byte;
    };
    const Read reads[] = {{0, 0, float(moduleSize), 0x00},          // the module itself: "\0asm"
                          {0, 1, float(moduleSize), 'a'},
                          {0, double(moduleSize), float(moduleSize), 0}, // one past the end
                          {3, 1, 3, 200},
                          {3, 2, 3, 3},
                          {3, 3, 3, 0},
                          {3, -1, 3, 0},
                          {1, 0, 0, 0},
                          {4, 0, 0, 0},
                          {-1, 0, 0, 0}};
    for (const Read& r : reads) {
        node.SetParameter("param1", r.slot);
        node.SetParameter("param2", r.offset);
        const std::vector<float> silence{0.0f};
        const StereoOut out = ProcessBlock(node, &silence, &silence, 1);
        EXPECT_EQ(out.left[0], r.size) << "slot " << r.slot << " offset " << r.offset;
        EXPECT_EQ(out.right[0], r.byte) << "slot " << r.slot << " offset " << r.offset;
    }
}

TEST_F(WasmRuntime, GrowingMemoryStopsAtTheStoreLimit) {
    WasmEffect node;
    ASSERT_TRUE(LoadModule(node, WasmFixture("grow_memory"))) << node.LastError();
    const std::vector<float> silence{0.0f};
    node.SetParameter("param1", 4096.0); // 1 + 4096 pages: one page past 256 MiB
    EXPECT_EQ(ProcessBlock(node, &silence, &silence, 1).left[0], -1.0f);
    node.SetParameter("param1", 4095.0); // exactly 256 MiB
    EXPECT_EQ(ProcessBlock(node, &silence, &silence, 1).left[0], 1.0f);
    node.SetParameter("param1", 1.0);
    EXPECT_EQ(ProcessBlock(node, &silence, &silence, 1).left[0], -1.0f);
    EXPECT_TRUE(node.GuestReady());
}

// The size limit is checked before compiling: the module of exactly 32 MiB (a custom
// section pads it) compiles and is refused only for what it lacks.
TEST_F(WasmRuntime, AModuleOfThirtyTwoMebibytesCompilesAndOneByteMoreIsRefused) {
    ScratchDir dir;
    auto padded = [](std::size_t total) {
        // magic, version, then custom section id 0 with a 5-byte LEB size and name "pad".
        std::vector<std::uint8_t> bytes{0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00, 0x00};
        const std::size_t payload = total - bytes.size() - 5;
        std::uint32_t v = static_cast<std::uint32_t>(payload);
        for (int i = 0; i < 5; ++i) {
            bytes.push_back(static_cast<std::uint8_t>((v & 0x7f) | (i < 4 ? 0x80 : 0)));
            v >>= 7;
        }
        bytes.push_back(3);
        bytes.insert(bytes.end(), {'p', 'a', 'd'});
        bytes.resize(total, 0);
        return bytes;
    };
    WasmEffect exact, over;
    EXPECT_FALSE(LoadModule(exact, dir.Write("exact.wasm", padded(33554432))));
    EXPECT_EQ(exact.LastError(),
              "WASM module is missing required export 'audiofx_prepare' (legacy 'tonewell_prepare' is also accepted).");
    EXPECT_FALSE(LoadModule(over, dir.Write("over.wasm", padded(33554433))));
    EXPECT_EQ(over.LastError(), "WASM module is larger than the 32 MB limit.");
}

TEST_F(WasmRuntime, AStartFunctionThatNeverEndsIsStoppedAfterFiveSeconds) {
    WasmEffect node;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(LoadModule(node, WasmFixture("start_loop")));
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(elapsed, 5.0);
    EXPECT_LT(elapsed, 8.0);
    EXPECT_EQ(node.LastError(), "Failed to instantiate WASM module: the module ran past its time limit and was stopped");
}

TEST_F(WasmRuntime, BuildingNeedsModuleBytesAndTheSwitch) {
    WasmEffect node;
    EXPECT_FALSE(node.BuildRuntime());
    EXPECT_EQ(node.LastError(), "WASM effect cannot build a runtime without module bytes.");
    ASSERT_TRUE(LoadModule(node, WasmFixture("gain")));
    ScopedCustomEffects off(false);
    node.Prepare(48000.0, 64);
    EXPECT_FALSE(node.GuestReady());
    EXPECT_EQ(node.LastError(), "Custom Effects are turned off in Settings, so this module was not loaded.");
}

TEST_F(WasmRuntime, TeardownKeepsBytesAndDescriptorAndStopsTheGuest) {
    WasmEffect node;
    ASSERT_TRUE(LoadModule(node, WasmFixture("described")));
    node.Teardown();
    EXPECT_FALSE(node.GuestReady());
    EXPECT_FALSE(node.ModuleBytes().empty());
    EXPECT_EQ(node.Descriptor().name, "Fuzz Box");
    EXPECT_EQ(CallGuest(node, "audiofx_descriptor_len"), std::nullopt);
    const std::vector<float> x{0.5f};
    EXPECT_EQ(ProcessBlock(node, &x, &x, 1).left[0], 0.5f);
    node.Teardown(); // twice is harmless
}

TEST_F(WasmRuntime, NodesShareOneRuntimeThatEndsWithTheLastAndStartsAgain) {
    std::weak_ptr<WasmSharedRuntime> first;
    {
        auto a = std::make_unique<WasmEffect>();
        auto b = std::make_unique<WasmEffect>();
        ASSERT_NE(a->SharedRuntime(), nullptr);
        EXPECT_EQ(a->SharedRuntime(), b->SharedRuntime());
        ASSERT_NE(a->SharedRuntime()->GetEngine(), nullptr);
        EXPECT_TRUE(a->SharedRuntime()->TickerRunning());
        first = a->SharedRuntime();
        a.reset();
        EXPECT_FALSE(first.expired());
    }
    // The last node took the runtime (and joined its ticker) with it.
    EXPECT_TRUE(first.expired());
    WasmEffect next;
    ASSERT_NE(next.SharedRuntime(), nullptr);
    EXPECT_TRUE(next.SharedRuntime()->TickerRunning());
    // The fresh runtime's ticker advances its epoch.
    wasm::Engine* engine = next.SharedRuntime()->GetEngine();
    const std::uint64_t before = engine->CurrentEpoch();
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_GT(engine->CurrentEpoch(), before);
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
