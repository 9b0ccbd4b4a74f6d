// Guests run through the store as the effect node runs them: host imports, the per-frame
// call under the allocation guard, traps, time limits, stack exhaustion and resource limits.

#include "tests/support/AllocationGuard.h"
#include "tests/wasm/WasmTestSupport.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace tonewell::wasm::test {
namespace {
namespace TONEWELL_UNITY_ID {

// env must point to at least eight floats that live as long as guests can call this. An index
// outside 0 to 7 reads as 0 instead of touching memory beyond them. The tests that pass a null env
// never get as far as running a guest with it.
bool ReadParam(void* env, const Value* args, std::size_t argCount, Value* results, std::size_t resultCount,
               TrapCode*) {
    const float* params = static_cast<const float*>(env);
    results[0] = Value::F32(args[0].i32 >= 0 && args[0].i32 < 8 ? params[args[0].i32] : 0.0f);
    return argCount == 1 && resultCount == 1;
}

// A host function fails by writing a trap code and returning false; the guest's caller then sees
// that code in its CallOutcome. Tests that load the faulty guest define it even when they do not
// call it, because the guest's import must resolve before it can be instantiated.
bool FailingHost(void*, const Value*, std::size_t, Value*, std::size_t, TrapCode* trap) {
    *trap = TrapCode::HostTrap;
    return false;
}

const FunctionType kReadParamType{{ValueType::I32}, {ValueType::F32}};

// Keeps the parameters beside the guest that reads them. The linker gets the address of params, so
// an object must stay where it is once Start has run.
struct GainGuest : Runner {
    // Only parameter 0 is set; the other seven are zero. The guest multiplies both channels by
    // 0.5, which the expected values below rely on.
    float params[8] = {0.5f};
    Function process;

    // Links and loads the guest, runs its prepare export once, then keeps the handle of the
    // process export so that tests can call it without a lookup. A prepare call that succeeds must
    // also return 0 for Start to succeed.
    bool Start() {
        if (!linker->DefineFunction("host", "read_param", kReadParamType, ReadParam, params, &error) || !Load("gain"))
            return false;
        std::vector<Value> results;
        const CallOutcome o = Call("audiofx_prepare", {Value::F32(48000), Value::I32(64), Value::I32(1)}, results);
        process = Export("audiofx_process");
        // ok() comes first, because after a failed call there may be no results[0] to read.
        return o.ok() && results[0].i32 == 0;
    }
};

TEST(WasmGuest, GainGuestScalesBothChannelsByItsParameter) {
    GainGuest g;
    ASSERT_TRUE(g.Start()) << g.error;
    const Value args[2] = {Value::F32(0.8f), Value::F32(-0.25f)};
    Value out[2];
    const CallOutcome o = g.store->Call(g.process, args, 2, out, 2);
    ASSERT_TRUE(o.ok()) << o.message;
    EXPECT_EQ(out[0].type, ValueType::F32);
    // 0.8 times 0.5 is 0.4 and -0.25 times 0.5 is -0.125; different inputs per channel would show
    // a mix-up of the two.
    EXPECT_FLOAT_EQ(out[0].f32, 0.4f);
    EXPECT_FLOAT_EQ(out[1].f32, -0.125f);
    const FunctionType* t = g.store->TypeOf(g.process);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(*t, (FunctionType{{ValueType::F32, ValueType::F32}, {ValueType::F32, ValueType::F32}}));
    ExternKind kind{};
    ASSERT_TRUE(g.store->LookupExport("memory", &kind, nullptr));
    EXPECT_EQ(kind, ExternKind::Memory);
    // One WebAssembly page of 65536 bytes.
    EXPECT_EQ(g.store->MemorySize(), 65536u);
    EXPECT_NE(g.store->MemoryData(), nullptr);
    EXPECT_FALSE(g.store->LookupExport("audiofx_missing", &kind, nullptr));
}

TEST(WasmGuest, PerFrameCallAllocatesNothing) {
    GainGuest g;
    ASSERT_TRUE(g.Start()) << g.error;
    // The deadline is far off and this test does not advance the epoch, so the deadline check is
    // part of the measured call without ending it.
    g.store->SetEpochDeadline(1000);
    float sum = 0;
    {
        tonewell::test::AllocationGuard guard;
        for (int i = 0; i < 4096; ++i) {
            const Value args[2] = {Value::F32(static_cast<float>(i)), Value::F32(1.0f)};
            Value out[2];
            // Leaves the loop instead of asserting, since a failure message would allocate under
            // the guard. A run cut short shows up in the sum.
            if (!g.store->Call(g.process, args, 2, out, 2).ok())
                break;
            sum += out[0].f32 + out[1].f32;
        }
    }
    // The inputs 0 to 4095 add up to 8386560, half of which is 4193280; the right channel adds
    // 4096 times 0.5, or 2048, giving 4195328. Floats of this size still hold halves exactly, so
    // adding in a loop loses nothing.
    EXPECT_FLOAT_EQ(sum, 0.5f * (4095.0f * 4096.0f / 2.0f) + 0.5f * 4096.0f);
}

TEST(WasmGuest, TrapsAllocateNothingAndLeaveTheStoreUsable) {
    Runner r;
    ASSERT_TRUE(r.linker->DefineFunction("host", "fail", {}, FailingHost, nullptr, &r.error));
    ASSERT_TRUE(r.Load("faulty"));
    // Handles are looked up before the guard, which leaves just the four calls to be measured.
    const Function process = r.Export("audiofx_process");
    const Function divide = r.Export("divide");
    const Function failing = r.Export("call_failing_host");
    const Function recurse = r.Export("recurse");
    // Outcomes are stored here and checked after the guard's scope, so that no test message is
    // built inside it.
    CallOutcome a, b, c, d;
    {
        tonewell::test::AllocationGuard guard;
        const Value args[2] = {Value::F32(1), Value::F32(2)};
        Value out[2];
        a = r.store->Call(process, args, 2, out, 2);
        // One divided by zero, which WebAssembly defines as a trap rather than a value.
        const Value div[2] = {Value::I32(1), Value::I32(0)};
        b = r.store->Call(divide, div, 2, out, 1);
        c = r.store->Call(failing, nullptr, 0, out, 1);
        const Value one[1] = {Value::I32(1)};
        d = r.store->Call(recurse, one, 1, out, 1);
    }
    EXPECT_EQ(a.status, CallOutcome::Status::Trap);
    EXPECT_EQ(a.trap, TrapCode::Unreachable);
    EXPECT_EQ(b.trap, TrapCode::IntegerDivideByZero);
    EXPECT_EQ(c.status, CallOutcome::Status::Trap);
    EXPECT_EQ(c.trap, TrapCode::HostTrap);
    EXPECT_EQ(d.trap, TrapCode::StackExhausted);
    // The message is compared as a C string with the fixed text for the code; a message put
    // together for the occasion could not be had without allocating.
    EXPECT_STREQ(d.message, TrapMessage(TrapCode::StackExhausted));
    EXPECT_EQ(r.CallI32("ok"), 1);
    // Signed division rounds towards zero: -9 / 2 is -4, where rounding down would give -5. It
    // also shows that the export which trapped above works again.
    EXPECT_EQ(r.CallI32("divide", {Value::I32(-9), Value::I32(2)}), -4);
}

TEST(WasmGuest, BoundedRecursionFitsTheStack) {
    Runner r;
    ASSERT_TRUE(r.linker->DefineFunction("host", "fail", {}, FailingHost, nullptr, &r.error));
    ASSERT_TRUE(r.Load("faulty"));
    // The export returns the depth it was asked for, so 1000 means that every level was entered
    // and left. A million levels run out of stack, and the short call after that shows the used
    // stack was given back.
    EXPECT_EQ(r.CallI32("depth", {Value::I32(1000)}), 1000);
    std::vector<Value> results;
    EXPECT_EQ(r.Call("depth", {Value::I32(1000000)}, results).trap, TrapCode::StackExhausted);
    EXPECT_EQ(r.CallI32("depth", {Value::I32(10)}), 10);
}

TEST(WasmGuest, StoreKeepsASharedModuleAlive) {
    std::string error;
    auto engine = Engine::Create(EngineConfig{}, &error);
    auto module = Module::Compile(*engine, LoadFixture("control"), &error);
    ASSERT_NE(module, nullptr) << error;
    auto linker = std::make_unique<Linker>(*engine);
    Store store(*engine, nullptr);
    ASSERT_TRUE(store.Instantiate(*linker, module, &error).ok()) << error;
    // A weak pointer watches the module without keeping it alive. Once the test's own pointer and
    // the linker are gone, the module can only still exist because something else holds it, and
    // the call below needs its code.
    const std::weak_ptr<const Module> watch = module;
    module.reset();
    linker.reset(); // the linker may go once the store is instantiated
    EXPECT_FALSE(watch.expired());
    ExternKind kind{};
    Function f;
    ASSERT_TRUE(store.LookupExport("loop_sum", &kind, &f));
    Value out[1];
    ASSERT_TRUE(store.Call(f, nullptr, 0, out, 1).ok());
    // The sum of 1 to 100.
    EXPECT_EQ(out[0].i32, 5050);
}

TEST(WasmGuest, CallRefusesArgumentsThatDoNotMatch) {
    GainGuest g;
    ASSERT_TRUE(g.Start()) << g.error;
    Value out[2];
    // Each call from here on gets one thing wrong: an argument's type, the number of arguments,
    // the room for results, then the function handle. These are status Error, not Trap, because
    // the guest is not to be entered at all.
    const Value wrongType[2] = {Value::F32(1), Value::I32(1)};
    EXPECT_EQ(g.store->Call(g.process, wrongType, 2, out, 2).status, CallOutcome::Status::Error);
    const Value one[1] = {Value::F32(1)};
    EXPECT_EQ(g.store->Call(g.process, one, 1, out, 2).status, CallOutcome::Status::Error);
    const Value two[2] = {Value::F32(1), Value::F32(1)};
    EXPECT_EQ(g.store->Call(g.process, two, 2, out, 1).status, CallOutcome::Status::Error);
    EXPECT_EQ(g.store->Call(Function{}, two, 2, out, 2).status, CallOutcome::Status::Error);
    // A handle with a number far beyond the functions this store has, next to the default handle
    // above; both must be refused without being followed.
    EXPECT_EQ(g.store->Call(Function{9999}, two, 2, out, 2).status, CallOutcome::Status::Error);
}

// --- time limits --------------------------------------------------------------------------


TEST(WasmGuest, EndlessLoopsStopAtTheEpochDeadline) {
    Runner r;
    ASSERT_TRUE(r.linker->DefineFunction("host", "fail", {}, FailingHost, nullptr, &r.error));
    ASSERT_TRUE(r.Load("faulty"));
    Ticker ticker(*r.engine);
    // The second loop spends its time in a called function, so a deadline check made just in the
    // outermost function would not stop it.
    for (const char* name : {"spin", "spin_in_callee"}) {
        // Set anew for each name. The first loop ends with its deadline spent, and under that one
        // the second would be stopped at entry without showing anything about its loop.
        r.store->SetEpochDeadline(20);
        const auto t0 = std::chrono::steady_clock::now();
        std::vector<Value> results;
        CallOutcome o;
        {
            tonewell::test::AllocationGuard guard;
            // With both counts zero, null argument and result pointers are accepted.
            o = r.store->Call(r.Export(name), nullptr, 0, nullptr, 0);
        }
        EXPECT_EQ(o.status, CallOutcome::Status::Trap) << name;
        EXPECT_EQ(o.trap, TrapCode::Interrupt) << name;
        // A loose bound on purpose: ticks come from another thread, whose timing varies on a busy
        // machine.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5)) << name;
    }
    // The ticker is still running and the last deadline has passed, so the store needs a new one
    // before ok can run.
    r.store->SetEpochDeadline(1000000);
    EXPECT_EQ(r.CallI32("ok"), 1);
}

TEST(WasmGuest, DeadlineCountsTicksFromWhenItWasSet) {
    Runner r;
    ASSERT_TRUE(r.linker->DefineFunction("host", "fail", {}, FailingHost, nullptr, &r.error));
    ASSERT_TRUE(r.Load("faulty"));
    // With the epoch at e the deadline is e + 2. Calls at e and e + 1 succeed, and the call at e +
    // 2 traps: reaching the deadline is enough, it need not be passed. Setting 1 afterwards moves
    // it to e + 3, and calls run again.
    r.store->SetEpochDeadline(2);
    EXPECT_EQ(r.CallI32("ok"), 1);
    r.engine->IncrementEpoch();
    EXPECT_EQ(r.CallI32("ok"), 1);
    r.engine->IncrementEpoch();
    std::vector<Value> results;
    EXPECT_EQ(r.Call("ok", {}, results).trap, TrapCode::Interrupt);
    r.store->SetEpochDeadline(1);
    EXPECT_EQ(r.CallI32("ok"), 1);
}

TEST(WasmGuest, EpochInterruptionOffMeansNoDeadline) {
    EngineConfig config;
    config.epochInterruption = false;
    Runner r(config);
    ASSERT_TRUE(r.linker->DefineFunction("host", "fail", {}, FailingHost, nullptr, &r.error));
    ASSERT_TRUE(r.Load("faulty"));
    // With interruption on, a deadline of 0 is already reached when it is set and ok would trap.
    // Here it must have no effect, nor must the tick after it.
    r.store->SetEpochDeadline(0);
    r.engine->IncrementEpoch();
    EXPECT_EQ(r.CallI32("ok"), 1);
}

TEST(WasmGuest, StartFunctionRunsUnderTheCallersDeadline) {
    Runner r;
    // Compiled and instantiated in separate steps, because the test needs the outcome of
    // Instantiate itself.
    ASSERT_TRUE(r.Compile(LoadFixture("start_loop"))) << r.error;
    Ticker ticker(*r.engine);
    // Must precede Instantiate, which runs the start function before it returns; there is no later
    // point at which to limit it.
    r.store->SetEpochDeadline(20);
    const CallOutcome o = r.Instantiate();
    EXPECT_EQ(o.status, CallOutcome::Status::Trap);
    EXPECT_EQ(o.trap, TrapCode::Interrupt);
}

TEST(WasmGuest, StartFunctionTrapIsReportedAsTrap) {
    Runner r;
    ASSERT_TRUE(r.Compile(LoadFixture("start_trap"))) << r.error;
    const CallOutcome o = r.Instantiate();
    // Trap, where the linking failures below give Error: a caller can tell a guest that failed
    // while running from one that could not be linked.
    EXPECT_EQ(o.status, CallOutcome::Status::Trap);
    EXPECT_EQ(o.trap, TrapCode::Unreachable);
    EXPECT_STREQ(o.message, TrapMessage(TrapCode::Unreachable));
}

// --- linking ------------------------------------------------------------------------------

TEST(WasmGuest, UnresolvedImportIsNamed) {
    Runner r;
    ASSERT_TRUE(r.Compile(LoadFixture("unknown_import"))) << r.error;
    // The linker is not empty, so the error must single out the import that is missing and not
    // just say that there are no definitions.
    ASSERT_TRUE(r.linker->DefineFunction("host", "read_param", kReadParamType, ReadParam, nullptr, &r.error));
    const CallOutcome o = r.Instantiate();
    EXPECT_EQ(o.status, CallOutcome::Status::Error);
    EXPECT_NE(r.error.find("unknown import: env::foo"), std::string::npos) << r.error;
}

TEST(WasmGuest, MistypedImportIsNamed) {
    Runner r;
    ASSERT_TRUE(r.Compile(LoadFixture("gain"))) << r.error;
    // The same parameters as the gain guest's import but an i32 result instead of f32. Defining it
    // succeeds, since the linker cannot know what a guest will ask for; the types are compared at
    // instantiation.
    ASSERT_TRUE(r.linker->DefineFunction("host", "read_param", {{ValueType::I32}, {ValueType::I32}}, ReadParam,
                                         nullptr, &r.error));
    EXPECT_EQ(r.Instantiate().status, CallOutcome::Status::Error);
    EXPECT_NE(r.error.find("host::read_param"), std::string::npos) << r.error;
}

TEST(WasmGuest, MemoryImportsCannotLink) {
    Runner r;
    // Nothing has been defined for host::memory here, so the import stays unresolved. The same
    // fixture does link in StoreItemsLinkOnlyIntoTheirOwnStore, where the store's own memory is
    // defined under that name.
    ASSERT_TRUE(r.Compile(LoadFixture("memory_import"))) << r.error;
    EXPECT_EQ(r.Instantiate().status, CallOutcome::Status::Error);
    EXPECT_NE(r.error.find("host::memory"), std::string::npos) << r.error;
}

TEST(WasmGuest, LinkerRefusesADuplicateDefinition) {
    Runner r;
    ASSERT_TRUE(r.linker->DefineFunction("host", "read_param", kReadParamType, ReadParam, nullptr, &r.error));
    // Even an identical definition is refused, so a later one cannot silently replace the first.
    EXPECT_FALSE(r.linker->DefineFunction("host", "read_param", kReadParamType, ReadParam, nullptr, &r.error));
    EXPECT_FALSE(r.error.empty());
}

// --- resource limits ----------------------------------------------------------------------

TEST(WasmGuest, InitialMemoryAboveTheLimitDoesNotInstantiate) {
    Runner r;
    ASSERT_TRUE(r.Compile(LoadFixture("big_memory"))) << r.error;
    EXPECT_EQ(r.Instantiate().status, CallOutcome::Status::Error);
    // The default memory limit in bytes: 4096 pages of 65536. The module itself compiles; the
    // limit belongs to the store and is applied when the memory is created.
    EXPECT_NE(r.error.find("268435456"), std::string::npos) << r.error;
}

TEST(WasmGuest, MemoryAtTheLimitWorksAndCannotGrowFurther) {
    Runner r;
    ASSERT_TRUE(r.Load("limit_memory"));
    EXPECT_EQ(r.CallI32("last_byte"), 9);
    std::int32_t grown = 0;
    const Function grow = r.Export("grow");
    {
        tonewell::test::AllocationGuard guard;
        grown = r.CallI32(grow, {Value::I32(1)});
    }
    // memory.grow reports refusal to the guest as -1 and does not trap. Growing by 0 then returns
    // the current size, still 4096 pages.
    EXPECT_EQ(grown, -1);
    EXPECT_EQ(r.CallI32("grow", {Value::I32(0)}), 4096);
}

TEST(WasmGuest, GrowthStopsAtTheStoreLimit) {
    Runner r;
    StoreLimits limits;
    limits.memoryBytes = 4 * 65536;
    // Limits go in before Load, so that the memory is created under them.
    r.store->SetLimits(limits);
    ASSERT_TRUE(r.linker->DefineFunction("host", "fail", {}, FailingHost, nullptr, &r.error));
    ASSERT_TRUE(r.Load("faulty"));
    std::int32_t first = 0, second = 0, third = 0;
    const Function grow = r.Export("grow");
    {
        tonewell::test::AllocationGuard guard;
        // Traced in pages with a limit of 4: growing by 2 returns the old size 1 and leaves 3; by
        // 2 again would make 5, so it returns -1 and leaves 3; by 1 returns 3 and leaves 4. A
        // refused growth must change nothing, or the third call would differ.
        first = r.CallI32(grow, {Value::I32(2)});
        second = r.CallI32(grow, {Value::I32(2)});
        third = r.CallI32(grow, {Value::I32(1)});
    }
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, -1);
    EXPECT_EQ(third, 3);
    EXPECT_EQ(r.CallI32("size"), 4);
    EXPECT_EQ(r.store->MemorySize(), 4u * 65536u);
    // The last byte inside the limit, at offset 262143. The pointer is fetched after the growth
    // rather than kept from before it.
    r.store->MemoryData()[4 * 65536 - 1] = 1; // the grown pages are usable from the host too
}

TEST(WasmGuest, FifthTableDoesNotInstantiate) {
    Runner r;
    // Five tables are valid in a module, so compiling succeeds; it is the store's limit on tables
    // that stops the instance.
    ASSERT_TRUE(r.Compile(LoadFixture("five_tables"))) << r.error;
    EXPECT_EQ(r.Instantiate().status, CallOutcome::Status::Error);
    EXPECT_NE(r.error.find("tables"), std::string::npos) << r.error;
}

TEST(WasmGuest, SecondMemoryDoesNotInstantiate) {
    Runner r;
    Bytes m = Header();
    Append(m, Section(5, {0x02, 0x00, 0x01, 0x00, 0x01}));
    // Under the default config two memories are a valid module, and the refusal comes from the
    // store. The next test turns the feature off, and there the same bytes already fail to
    // compile.
    ASSERT_TRUE(r.Compile(m)) << r.error;
    EXPECT_EQ(r.Instantiate().status, CallOutcome::Status::Error);
    EXPECT_NE(r.error.find("memories"), std::string::npos) << r.error;
}

TEST(WasmGuest, SecondMemoryIsInvalidWithMultiMemoryOff) {
    EngineConfig config;
    config.multiMemory = false;
    Runner r(config);
    Bytes two = Header();
    Append(two, Section(5, {0x02, 0x00, 0x01, 0x00, 0x01}));
    EXPECT_FALSE(r.Compile(two));
    EXPECT_NE(r.error.find("multiple memories"), std::string::npos) << r.error;
    Bytes one = Header();
    Append(one, Section(5, {0x01, 0x00, 0x01}));
    // Turning the feature off must leave modules with a single memory alone.
    EXPECT_TRUE(r.Compile(one)) << r.error;
}

TEST(WasmGuest, StoreItemsLinkOnlyIntoTheirOwnStore) {
    Runner r;
    ASSERT_TRUE(r.Compile(LoadFixture("memory_import"))) << r.error;
    // Both stores share one engine, so the store is the one thing that is foreign. DefineExtern
    // accepts the other store's memory, and the mismatch is found when r.store instantiates.
    Store other(*r.engine, nullptr);
    Linker foreign(*r.engine);
    ASSERT_TRUE(foreign.DefineExtern("host", "memory", other, other.NewMemory(1, UINT64_MAX), &r.error));
    EXPECT_EQ(r.store->Instantiate(foreign, *r.module, &r.error).status, CallOutcome::Status::Error);
    EXPECT_NE(r.error.find("another store"), std::string::npos) << r.error;

    // Two pages against the foreign memory's one, so that the size of 131072 shows which memory
    // the instance got. That this works also means the refused attempt did not use up the store's
    // one instance.
    const Extern own = r.store->NewMemory(2, UINT64_MAX);
    ASSERT_TRUE(r.linker->DefineExtern("host", "memory", *r.store, own, &r.error));
    ASSERT_TRUE(r.Instantiate().ok()) << r.error;
    EXPECT_EQ(r.store->MemorySize(), 2u * 65536u); // the instance uses the host's memory
}

TEST(WasmGuest, AStartFunctionThatTrapsLeavesTheInstanceLimitFree) {
    Runner r; // one instance per store
    ASSERT_TRUE(r.Compile(LoadFixture("start_trap"))) << r.error;
    ASSERT_EQ(r.Instantiate().status, CallOutcome::Status::Trap);
    // Loads a second module into the same store. It would fail as in OneInstancePerStore if the
    // trapped instance still counted.
    ASSERT_TRUE(r.Load("numeric"));
}

TEST(WasmGuest, TableElementLimitHoldsAtInstantiationAndGrowth) {
    {
        Runner r;
        StoreLimits limits;
        // The table starts with 10 elements, as the first growth below reports, so 9 is one too
        // few to create it. With a limit of 12, growing by 2 returns 10 and fills it exactly, and
        // 1 more gives -1.
        limits.tableElements = 9;
        r.store->SetLimits(limits);
        ASSERT_TRUE(r.Compile(LoadFixture("big_table"))) << r.error;
        EXPECT_EQ(r.Instantiate().status, CallOutcome::Status::Error);
    }
    Runner r;
    StoreLimits limits;
    limits.tableElements = 12;
    r.store->SetLimits(limits);
    ASSERT_TRUE(r.Load("big_table"));
    std::int32_t grown = 0, refused = 0;
    const Function grow = r.Export("grow");
    {
        tonewell::test::AllocationGuard guard;
        grown = r.CallI32(grow, {Value::I32(2)});
        refused = r.CallI32(grow, {Value::I32(1)});
    }
    EXPECT_EQ(grown, 10);
    EXPECT_EQ(refused, -1);
}

TEST(WasmGuest, OneInstancePerStore) {
    Runner r;
    ASSERT_TRUE(r.Load("numeric"));
    EXPECT_EQ(r.Instantiate().status, CallOutcome::Status::Error);
    EXPECT_NE(r.error.find("instance"), std::string::npos) << r.error;
}

TEST(WasmGuest, EngineRefusesProposalsItDoesNotHave) {
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas capture nothing. Each one changes
        // a single setting of a default config, so a refusal can be put down to that setting.
        void (*set)(EngineConfig&);
    };
    const Case cases[] = {
        {"threads", [](EngineConfig& c) { c.threads = true; }},
        {"shared memory", [](EngineConfig& c) { c.sharedMemory = true; }},
        {"gc", [](EngineConfig& c) { c.garbageCollection = true; }},
        {"exceptions", [](EngineConfig& c) { c.exceptionHandling = true; }},
        {"stack switching", [](EngineConfig& c) { c.stackSwitching = true; }},
        {"memory64", [](EngineConfig& c) { c.memory64 = true; }},
        {"no stack", [](EngineConfig& c) { c.maxStackBytes = 0; }},
    };
    for (const Case& c : cases) {
        EngineConfig config;
        c.set(config);
        std::string error;
        EXPECT_EQ(Engine::Create(config, &error), nullptr) << c.name;
        EXPECT_FALSE(error.empty()) << c.name;
    }
    std::string error;
    EngineConfig config;
    // Contrast to the table: this setting may be turned off and an engine is still made.
    config.optimizingCompiler = false;
    EXPECT_NE(Engine::Create(config, &error), nullptr) << error;
}

TEST(WasmGuest, SmallerStackExhaustsSooner) {
    EngineConfig config;
    // The same depth of 1000 fits the default stack in BoundedRecursionFitsTheStack. Here it must
    // run out while 50 levels still fit, which shows that the setting is what decides.
    config.maxStackBytes = 8192;
    Runner r(config);
    ASSERT_TRUE(r.linker->DefineFunction("host", "fail", {}, FailingHost, nullptr, &r.error));
    ASSERT_TRUE(r.Load("faulty"));
    std::vector<Value> results;
    EXPECT_EQ(r.Call("depth", {Value::I32(1000)}, results).trap, TrapCode::StackExhausted);
    EXPECT_EQ(r.CallI32("depth", {Value::I32(50)}), 50);
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::wasm::test
