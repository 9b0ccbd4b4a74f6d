// Store::CallFrames: a block of stereo frames in one entry into the interpreter gives what
// one Store::Call per frame gives, stops at a frame that traps or runs past its deadline,
// and allocates nothing.

#include "tests/support/AllocationGuard.h"
#include "tests/wasm/WasmTestSupport.h"

#include <array>
#include <cstring>

namespace tonewell::wasm::test {
namespace {
namespace TONEWELL_UNITY_ID {

// Crosses its two arguments over, so a block sent through it comes out with left and right
// exchanged. It matches kStereo, which is what lets CallFrames take it directly as well as through
// the guest's import.
bool Swap(void*, const Value* args, std::size_t, Value* results, std::size_t, TrapCode*) {
    results[0] = Value::F32(args[1].f32);
    results[1] = Value::F32(args[0].f32);
    return true;
}

const FunctionType kStereo{{ValueType::F32, ValueType::F32}, {ValueType::F32, ValueType::F32}};

// Start defines the import before Load, because loading links the guest against what the linker
// holds by then. The && stops at the first failure and leaves its reason in error.
struct FramesGuest : Runner {
    explicit FramesGuest(const EngineConfig& config = {}) : Runner(config) {}
    bool Start() {
        return linker->DefineFunction("host", "swap", kStereo, Swap, nullptr, &error) && Load("frames");
    }
};

constexpr std::size_t kFrames = 64;

// Works each sample out from its index instead of adding step repeatedly, so rounding does not
// build up: Ramp(0.0f, 0.25f) holds exactly 2.5 at index 10.
std::array<float, kFrames> Ramp(float start, float step) {
    std::array<float, kFrames> a{};
    for (std::size_t i = 0; i < kFrames; ++i)
        a[i] = start + step * static_cast<float>(i);
    return a;
}

TEST(WasmFrames, ABlockGivesWhatOneCallPerFrameGives) {
    for (const bool optimizing : {true, false}) {
        EngineConfig config;
        config.optimizingCompiler = optimizing;
        // Two stores are needed because the guest keeps state between frames; one store running
        // both ways would start its second run from the state the first left.
        FramesGuest perFrame(config), block(config);
        ASSERT_TRUE(perFrame.Start()) << perFrame.error;
        ASSERT_TRUE(block.Start()) << block.error;
        const auto inL = Ramp(-1.0f, 0.07f), inR = Ramp(0.5f, -0.03f);
        std::array<float, kFrames> wantL{}, wantR{}, gotL{}, gotR{};
        const Function p1 = perFrame.Export("process");
        for (std::size_t i = 0; i < kFrames; ++i) {
            const Value args[2] = {Value::F32(inL[i]), Value::F32(inR[i])};
            Value out[2];
            ASSERT_TRUE(perFrame.store->Call(p1, args, 2, out, 2).ok());
            wantL[i] = out[0].f32;
            wantR[i] = out[1].f32;
        }
        // Neither 0 nor kFrames, so the check on done fails unless CallFrames writes it.
        std::size_t done = 99;
        CallOutcome o;
        {
            // The guard's scope covers the export lookup as well as the block, and ends before the
            // assertions, which may allocate their messages.
            tonewell::test::AllocationGuard guard;
            o = block.store->CallFrames(block.Export("process"), inL.data(), inR.data(), gotL.data(), gotR.data(),
                                        kFrames, &done);
        }
        ASSERT_TRUE(o.ok()) << o.message;
        EXPECT_EQ(done, kFrames);
        // Compares bits rather than values, so even +0 against -0 counts as a difference.
        EXPECT_EQ(std::memcmp(gotL.data(), wantL.data(), sizeof gotL), 0) << "optimizing " << optimizing;
        EXPECT_EQ(std::memcmp(gotR.data(), wantR.data(), sizeof gotR), 0) << "optimizing " << optimizing;

        // In place, the outputs over the inputs: the state carried on, as per frame.
        auto l = inL, r = inR;
        ASSERT_TRUE(block.store->CallFrames(block.Export("process"), l.data(), r.data(), l.data(), r.data(), kFrames,
                                            &done)
                        .ok());
        // perFrame runs the same 64 inputs a second time, so both stores have processed 128 frames
        // by the end and their states can be compared.
        for (std::size_t i = 0; i < kFrames; ++i) {
            const Value args[2] = {Value::F32(inL[i]), Value::F32(inR[i])};
            Value out[2];
            ASSERT_TRUE(perFrame.store->Call(p1, args, 2, out, 2).ok());
            EXPECT_EQ(l[i], out[0].f32) << i;
            EXPECT_EQ(r[i], out[1].f32) << i;
        }
    }
}

TEST(WasmFrames, ATrapEndsTheBlockAtItsFrame) {
    FramesGuest g;
    ASSERT_TRUE(g.Start()) << g.error;
    auto inL = Ramp(0.0f, 0.25f);
    // Index 10 would hold 2.5. The ramp itself reaches 13.0 at index 52, so done must be 10 to
    // show that the first such frame ended the block.
    inL[10] = 13.0f; // traps
    const auto inR = Ramp(1.0f, 0.0f);
    std::array<float, kFrames> outL{}, outR{};
    // A marker value: frames from 10 on must still hold it, which shows that nothing is written
    // for the trapping frame or those after it.
    outL.fill(-7.0f);
    std::size_t done = 0;
    const CallOutcome o =
        g.store->CallFrames(g.Export("process"), inL.data(), inR.data(), outL.data(), outR.data(), kFrames, &done);
    EXPECT_EQ(o.status, CallOutcome::Status::Trap);
    EXPECT_EQ(o.trap, TrapCode::Unreachable);
    EXPECT_EQ(done, 10u);
    EXPECT_NE(outL[9], -7.0f);
    for (std::size_t i = 10; i < kFrames; ++i)
        EXPECT_EQ(outL[i], -7.0f) << i;
    // The store stays usable and the next block starts afresh.
    EXPECT_TRUE(
        g.store->CallFrames(g.Export("process"), inR.data(), inR.data(), outL.data(), outR.data(), kFrames, &done).ok());
    EXPECT_EQ(done, kFrames);
}

TEST(WasmFrames, AFrameThatNeverReturnsStopsAtTheDeadline) {
    FramesGuest g;
    ASSERT_TRUE(g.Start()) << g.error;
    Ticker ticker(*g.engine);
    auto inL = Ramp(0.0f, 0.5f);
    // The ramp tops out at 31.5, so only frame 3 gets this value. Frames 0 to 2 finish, hence done
    // is 3.
    inL[3] = 99.0f;
    std::array<float, kFrames> outL{}, outR{};
    std::size_t done = 0;
    // Set once for the whole block, right before the call, since ticks count from here.
    g.store->SetEpochDeadline(20);
    const CallOutcome o =
        g.store->CallFrames(g.Export("process"), inL.data(), inL.data(), outL.data(), outR.data(), kFrames, &done);
    EXPECT_EQ(o.trap, TrapCode::Interrupt);
    EXPECT_EQ(done, 3u);
}

TEST(WasmFrames, OnlyAStereoFunctionTakesABlock) {
    FramesGuest g;
    ASSERT_TRUE(g.Start()) << g.error;
    std::array<float, kFrames> a = Ramp(1.0f, 1.0f), b = Ramp(-1.0f, -1.0f), outL{}, outR{};
    std::size_t done = 5;
    struct Case {
        const char* name;
        std::size_t frames;
        CallOutcome::Status status;
        std::size_t done;
    };
    // The swap case must stay last among those that write output: the checks after the loop read
    // what it left. There a[5] is 6 and b[5] is -6, and they must arrive exchanged.
    const Case cases[] = {
        {"mono", kFrames, CallOutcome::Status::Error, 0},
        {"three", kFrames, CallOutcome::Status::Error, 0},
        {"process", 0, CallOutcome::Status::Ok, 0},
        {"swap", kFrames, CallOutcome::Status::Ok, kFrames}, // a host function, frame by frame
    };
    for (const Case& c : cases) {
        const CallOutcome o =
            g.store->CallFrames(g.Export(c.name), a.data(), b.data(), outL.data(), outR.data(), c.frames, &done);
        EXPECT_EQ(o.status, c.status) << c.name;
        EXPECT_EQ(done, c.done) << c.name;
    }
    EXPECT_EQ(outL[5], b[5]);
    EXPECT_EQ(outR[5], a[5]);
    EXPECT_EQ(g.store->CallFrames(Function{}, a.data(), b.data(), outL.data(), outR.data(), 1, &done).status,
              CallOutcome::Status::Error);
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::wasm::test
