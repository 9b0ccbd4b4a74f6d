// Hostile and malformed modules: every one gets an error, never a crash, a hang or a large
// allocation. Modules a text assembler would refuse are built byte by byte.

#include "tests/support/AllocationGuard.h"
#include "tests/wasm/WasmTestSupport.h"

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>

namespace tonewell::wasm::test {
namespace {

constexpr std::uint8_t I32 = 0x7F, F32 = 0x7D;

std::string CompileError(const Bytes& bytes) {
    Runner r;
    if (r.Compile(bytes))
        return "";
    EXPECT_FALSE(r.error.empty());
    return r.error.empty() ? "(empty error)" : r.error;
}

TEST(WasmHostile, HandBuiltModuleCompilesAndRuns) {
    // The builder itself, so that the refusals below are refusals of their one fault.
    Runner r;
    ASSERT_TRUE(r.Compile(OneFunction({I32, I32}, {I32}, {0x00, 0x20, 0x00, 0x20, 0x01, 0x6A, 0x0B}))) << r.error;
    ASSERT_TRUE(r.Instantiate().ok()) << r.error;
    EXPECT_EQ(r.CallI32("f", {Value::I32(40), Value::I32(2)}), 42);
}

// Where the sections of a module end: a module cut there may be a smaller valid module.
std::vector<std::size_t> SectionEnds(const Bytes& m) {
    std::vector<std::size_t> ends{8};
    std::size_t p = 8;
    while (p < m.size()) {
        ++p; // id
        std::uint32_t size = 0;
        int shift = 0;
        while (m[p] & 0x80) {
            size |= static_cast<std::uint32_t>(m[p++] & 0x7F) << shift;
            shift += 7;
        }
        size |= static_cast<std::uint32_t>(m[p++]) << shift;
        p += size;
        ends.push_back(p);
    }
    return ends;
}

TEST(WasmHostile, EveryTruncationOfARealModuleIsRefused) {
    const Bytes full = LoadFixture("control");
    ASSERT_GT(full.size(), 100u);
    Runner r;
    ASSERT_TRUE(r.Compile(full)) << r.error;
    const std::vector<std::size_t> ends = SectionEnds(full);
    ASSERT_EQ(ends.back(), full.size());
    int refused = 0;
    for (std::size_t n = 0; n < full.size(); ++n) {
        const Bytes cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
        std::string error;
        const auto m = Module::Compile(*r.engine, cut, &error);
        if (std::find(ends.begin(), ends.end(), n) != ends.end())
            continue; // whole sections: valid or not, it must only not crash
        EXPECT_EQ(m, nullptr) << "accepted a module cut at " << n << " of " << full.size();
        EXPECT_FALSE(error.empty()) << n;
        refused += m == nullptr;
    }
    EXPECT_GT(refused, 2000);
}

struct BadCase {
    const char* name;
    Bytes bytes;
    const char* errorPart;
};

Bytes WithHeader(const Bytes& rest) {
    Bytes m = Header();
    Append(m, rest);
    return m;
}

std::vector<BadCase> BadModules() {
    Bytes deep;
    deep.push_back(0x00);
    for (int i = 0; i < 20000; ++i) {
        deep.push_back(0x02);
        deep.push_back(0x40);
    }
    Bytes v128Const{0x00, 0xFD, 0x0C};
    v128Const.insert(v128Const.end(), 16, 0x00);
    v128Const.push_back(0x1A);
    v128Const.push_back(0x0B);
    return {
        {"empty input", {}, "magic"},
        {"bad magic", {0x00, 0x61, 0x73, 0x6E, 0x01, 0x00, 0x00, 0x00}, "magic"},
        {"bad version", {0x00, 0x61, 0x73, 0x6D, 0x02, 0x00, 0x00, 0x00}, "version"},
        {"section past the end", WithHeader({0x01, 0x7F, 0x01, 0x60}), "section size"},
        {"overlong section size", WithHeader({0x01, 0x81, 0x80, 0x80, 0x80, 0x80, 0x00}), "too long"},
        {"section size too large in last byte", WithHeader({0x01, 0x80, 0x80, 0x80, 0x80, 0x10}), "too large"},
        {"overlong i32.const", OneFunction({}, {I32}, {0x00, 0x41, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00, 0x0B}),
         "too long"},
        {"i32.const with bad sign bits", OneFunction({}, {I32}, {0x00, 0x41, 0x80, 0x80, 0x80, 0x80, 0x70, 0x0B}),
         "too large"},
        {"function count far beyond the input", WithHeader({0x01, 0x04, 0x01, 0x60, 0x00, 0x00, 0x03, 0x05, 0xFF, 0xFF,
                                                              0xFF, 0xFF, 0x0F}),
         "function"},
        {"100000 functions in ten bytes", WithHeader({0x01, 0x04, 0x01, 0x60, 0x00, 0x00, 0x03, 0x04, 0xA0, 0x8D,
                                                       0x06, 0x00}),
         "exceeds the module size"},
        {"type count beyond the input", WithHeader({0x01, 0x05, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}), "types"},
        {"locals beyond the limit", OneFunction({}, {}, {0x01, 0xE1, 0x86, 0x03, I32, 0x0B}), "locals"},
        {"locals count in many groups", OneFunction({}, {}, {0x02, 0xC0, 0x84, 0x3D, I32, 0xC0, 0x84, 0x3D, I32, 0x0B}),
         "locals"},
        {"i32.add on f32", OneFunction({F32, F32}, {I32}, {0x00, 0x20, 0x00, 0x20, 0x01, 0x6A, 0x0B}),
         "type mismatch"},
        {"result of the wrong type", OneFunction({}, {I32}, {0x00, 0x43, 0, 0, 0, 0, 0x0B}), "type mismatch"},
        {"stack underflow", OneFunction({}, {I32}, {0x00, 0x6A, 0x0B}), "type mismatch"},
        {"value left over at end", OneFunction({}, {}, {0x00, 0x41, 0x01, 0x0B}), "type mismatch"},
        {"block without end", OneFunction({}, {}, {0x00, 0x02, 0x40, 0x0B}), "end"},
        {"end after the function's end", OneFunction({}, {}, {0x00, 0x0B, 0x0B}), "end"},
        {"else without if", OneFunction({}, {}, {0x00, 0x05, 0x0B}), "else"},
        {"branch to a missing label", OneFunction({}, {}, {0x00, 0x0C, 0x01, 0x0B}), "label"},
        {"unknown local", OneFunction({}, {}, {0x00, 0x20, 0x05, 0x1A, 0x0B}), "local"},
        {"unknown function", OneFunction({}, {}, {0x00, 0x10, 0x07, 0x0B}), "function"},
        {"memory access without memory", OneFunction({}, {I32}, {0x00, 0x41, 0x00, 0x28, 0x02, 0x00, 0x0B}),
         "memory"},
        {"nesting beyond the limit", [&] {
             Bytes b = deep;
             b.push_back(0x0B);
             return OneFunction({}, {}, b);
         }(),
         "nested"},
        {"SIMD instruction", OneFunction({}, {}, v128Const), "SIMD"},
        {"v128 local", OneFunction({}, {}, {0x01, 0x01, 0x7B, 0x0B}), "SIMD"},
        {"atomic instruction", OneFunction({}, {}, {0x00, 0xFE, 0x03, 0x00, 0x0B}), "threads"},
        {"try block", OneFunction({}, {}, {0x00, 0x06, 0x40, 0x0B, 0x0B}), "exception"},
        {"tail call", OneFunction({}, {}, {0x00, 0x12, 0x00, 0x0B}), "tail call"},
        {"tag section", WithHeader({0x0D, 0x01, 0x00}), "exception"},
        {"shared memory", WithHeader({0x05, 0x04, 0x01, 0x03, 0x01, 0x01}), "shared"},
        {"64-bit memory", WithHeader({0x05, 0x03, 0x01, 0x04, 0x01}), "64-bit"},
        {"memory above 4 GiB", WithHeader({0x05, 0x05, 0x01, 0x00, 0x81, 0x80, 0x04}), "65536"},
        {"memory minimum above maximum", WithHeader({0x05, 0x04, 0x01, 0x01, 0x02, 0x01}), "minimum"},
        {"duplicate section", WithHeader({0x01, 0x01, 0x00, 0x01, 0x01, 0x00}), "order"},
        {"start function with parameters", WithHeader({0x01, 0x05, 0x01, 0x60, 0x01, I32, 0x00, 0x03, 0x02, 0x01,
                                                        0x00, 0x08, 0x01, 0x00, 0x0A, 0x04, 0x01, 0x02, 0x00, 0x0B}),
         "start"},
        {"functions without code", WithHeader({0x01, 0x04, 0x01, 0x60, 0x00, 0x00, 0x03, 0x02, 0x01, 0x00}),
         "inconsistent"},
        {"alignment above natural", OneFunction({}, {I32}, {0x00, 0x41, 0x00, 0x28, 0x03, 0x00, 0x0B},
                                                 Section(5, {0x01, 0x00, 0x01})),
         "alignment"},
        {"global.set on an immutable global", OneFunction({}, {}, {0x00, 0x41, 0x01, 0x24, 0x00, 0x0B},
                                                            Section(6, {0x01, I32, 0x00, 0x41, 0x00, 0x0B})),
         "immutable"},
        {"non-constant global initialiser", OneFunction({}, {}, {0x00, 0x0B},
                                                         Section(6, {0x01, I32, 0x00, 0x41, 0x00, 0x41, 0x00, 0x6A,
                                                                     0x0B})),
         "constant"},
        {"memory.init without data count", OneFunction({}, {}, {0x00, 0x41, 0x00, 0x41, 0x00, 0x41, 0x00, 0xFC, 0x08,
                                                                 0x00, 0x00, 0x0B},
                                                        Section(5, {0x01, 0x00, 0x01})),
         "data count"},
        {"bad UTF-8 export name", WithHeader({0x07, 0x05, 0x01, 0x02, 0xC0, 0x80, 0x00}), "UTF-8"},
        {"untyped select of references", OneFunction({}, {}, {0x00, 0xD0, 0x70, 0xD0, 0x70, 0x41, 0x00, 0x1B, 0x1A,
                                                              0x0B}),
         "select"},
        {"br_table labels of different arity",
         OneFunction({}, {I32}, {0x00, 0x02, 0x40, 0x41, 0x00, 0x41, 0x00, 0x0E, 0x01, 0x00, 0x01, 0x0B, 0x41, 0x00,
                                 0x0B}),
         "arity"},
    };
}

TEST(WasmHostile, MalformedModulesAreRefusedWithAReason) {
    for (const BadCase& c : BadModules()) {
        const auto t0 = std::chrono::steady_clock::now();
        const std::string error = CompileError(c.bytes);
        EXPECT_NE(error, "") << c.name << " was accepted";
        EXPECT_NE(error.find(c.errorPart), std::string::npos) << c.name << ": " << error;
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2)) << c.name;
    }
}

TEST(WasmHostile, HugeCountsAreRefusedBeforeReserving) {
    // 2^32 - 1 functions declared in a few bytes: refused by the count check, not by
    // running out of memory while reserving for them.
    const Bytes m = WithHeader({0x01, 0x04, 0x01, 0x60, 0x00, 0x00, 0x03, 0x05, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F});
    std::string error = CompileError(m);
    EXPECT_EQ(error.find("out of memory"), std::string::npos) << error;
    const auto heap = tonewell::test::CountHeapOperations([&] { CompileError(m); });
    EXPECT_LT(heap, 64u);
}

TEST(WasmHostile, CodeBeyondTheInstructionBudgetIsRefused) {
    // Five million (i32.const 0, drop) pairs: 15 MB of input, ten million instructions.
    Bytes body{0x00};
    for (int i = 0; i < 5000000; ++i) {
        body.push_back(0x41);
        body.push_back(0x00);
        body.push_back(0x1A);
    }
    body.push_back(0x0B);
    const std::string error = CompileError(OneFunction({}, {}, body));
    EXPECT_NE(error.find("code too large"), std::string::npos) << error;
}

TEST(WasmHostile, UnreachableCodeIsPolymorphic) {
    // unreachable, then i32.add with nothing on the stack, then a result: valid.
    Runner r;
    ASSERT_TRUE(r.Compile(OneFunction({}, {I32}, {0x00, 0x00, 0x6A, 0x0B}))) << r.error;
    ASSERT_TRUE(r.Instantiate().ok());
    std::vector<Value> results;
    EXPECT_EQ(r.Call("f", {}, results).trap, TrapCode::Unreachable);
    // br then operations on an empty polymorphic stack inside a nested block.
    Runner r2;
    EXPECT_TRUE(r2.Compile(OneFunction({}, {I32}, {0x00, 0x02, 0x7F, 0x41, 0x07, 0x0C, 0x00, 0x1A, 0x6A, 0x0B, 0x0B})))
        << r2.error;
    ASSERT_TRUE(r2.Instantiate().ok());
    EXPECT_EQ(r2.CallI32("f"), 7);
    // A block opened in unreachable code starts with a stack of its own: nothing to drop.
    EXPECT_NE(CompileError(OneFunction({}, {I32}, {0x00, 0x02, 0x7F, 0x41, 0x07, 0x0C, 0x00, 0x02, 0x40, 0x1A, 0x0B,
                                                   0x41, 0x00, 0x0B, 0x0B})),
              "");
}

// Random damage to a real module: no crash whatever the outcome; modules that still
// compile run every export without arguments under a deadline.
TEST(WasmHostile, DamagedModulesNeverCrash) {
    const Bytes original = LoadFixture("control");
    std::mt19937 rng(20260127);
    Runner base;
    std::atomic<bool> stop{false};
    std::thread ticker([&] {
        while (!stop) {
            base.engine->IncrementEpoch();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    int compiled = 0;
    for (int i = 0; i < 1500; ++i) {
        Bytes b = original;
        const int flips = 1 + static_cast<int>(rng() % 4);
        for (int k = 0; k < flips; ++k)
            b[rng() % b.size()] = static_cast<std::uint8_t>(rng());
        std::string error;
        const auto m = Module::Compile(*base.engine, b, &error);
        if (!m) {
            EXPECT_FALSE(error.empty());
            continue;
        }
        ++compiled;
        Linker linker(*base.engine);
        Store store(*base.engine, nullptr);
        store.SetEpochDeadline(5);
        if (!store.Instantiate(linker, *m, &error).ok())
            continue;
        for (const auto& e : m->Exports()) {
            ExternKind kind{};
            Function f;
            if (!store.LookupExport(e.name, &kind, &f) || kind != ExternKind::Function)
                continue;
            const FunctionType* t = store.TypeOf(f);
            if (!t || !t->params.empty() || t->results.size() > 4)
                continue;
            Value out[4];
            store.SetEpochDeadline(5);
            store.Call(f, nullptr, 0, out, t->results.size());
        }
    }
    stop = true;
    ticker.join();
    EXPECT_GT(compiled, 0);
}

} // namespace
} // namespace tonewell::wasm::test
