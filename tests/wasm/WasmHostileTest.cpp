// Hostile and malformed modules: every one gets an error, never a crash, a hang or a large
// allocation. Modules a text assembler would refuse are built byte by byte.

#include "platform/wasm/WasmInternal.h"
#include "tests/support/AllocationGuard.h"
#include "tests/wasm/WasmTestSupport.h"

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tonewell::wasm::test {
namespace {
namespace TONEWELL_UNITY_ID {

constexpr std::uint8_t I32 = 0x7F, F32 = 0x7D;

// Compiles in a fresh Runner and returns the reason for refusal, or an empty string if the module
// was accepted. A refusal without a reason fails the test here and is returned as "(empty error)",
// so that callers do not take it for acceptance.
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
    // Collects the offset after each section, beginning with 8, the length of the magic number and
    // version. The module must already be known to be valid: the walk trusts the sizes it reads
    // and does not compare p with the end.
    std::vector<std::size_t> ends{8};
    std::size_t p = 8;
    while (p < m.size()) {
        ++p; // id
        std::uint32_t size = 0;
        int shift = 0;
        // Sizes are LEB128: seven bits per byte, lowest first, with the top bit set on all but the
        // last byte. For 0x85 0x01 the loop takes 5, and the line after it adds 1 << 7, giving
        // 133. p then stands on the section's first content byte, so adding the size reaches the
        // next section.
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
    // The walk must land exactly on the end of the file; otherwise the offsets would be wrong and
    // the loop below would excuse the wrong cuts.
    ASSERT_EQ(ends.back(), full.size());
    int refused = 0;
    // Starts at 0, the empty input, and stops one byte short of the full module, which was
    // accepted above.
    for (std::size_t n = 0; n < full.size(); ++n) {
        // A copy of exactly n bytes, so that reading past the cut is reading past the vector's own
        // contents and not on into the rest of the module.
        const Bytes cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
        std::string error;
        const auto m = Module::Compile(*r.engine, cut, &error);
        if (std::find(ends.begin(), ends.end(), n) != ends.end())
            continue; // whole sections: valid or not, it must only not crash
        EXPECT_EQ(m, nullptr) << "accepted a module cut at " << n << " of " << full.size();
        EXPECT_FALSE(error.empty()) << n;
        refused += m == nullptr;
    }
    // Guards the test itself: if the fixture shrank or most cuts were skipped, the loop would pass
    // while checking little.
    EXPECT_GT(refused, 2000);
}

// errorPart is a piece of the expected message, enough to tell that the module was refused for the
// fault in its name and not for some other one.
struct BadCase {
    const char* name;
    Bytes bytes;
    const char* errorPart;
};

// Puts a valid header in front, so that the compiler gets as far as the damaged section.
Bytes WithHeader(const Bytes& rest) {
    Bytes m = Header();
    Append(m, rest);
    return m;
}

// Builds the table of refused modules. OneFunction wraps a body into a complete module and takes
// extra sections where a case needs a memory or a global, so the fault lies in the body. A new
// entry should have its fault met before any other, since the message is checked.
std::vector<BadCase> BadModules() {
    // A body that opens 20000 blocks, one inside the other. A compiler that recursed once per
    // level without a limit could run out of native stack here.
    Bytes deep;
    deep.push_back(0x00);
    for (int i = 0; i < 20000; ++i) {
        deep.push_back(0x02);
        deep.push_back(0x40);
    }
    // The constant's 16 bytes are all present, so the instruction is refused for being SIMD and
    // not for being cut off.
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
             // Works on a copy of deep and closes just one of the blocks. The nesting limit must
             // be reported while they are being opened, before the missing ends can matter.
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
        // The clock is started per case, so one slow module is named rather than lost in a total.
        const auto t0 = std::chrono::steady_clock::now();
        const std::string error = CompileError(c.bytes);
        // An empty string means accepted. The next check alone would also fail then, but without
        // saying so.
        EXPECT_NE(error, "") << c.name << " was accepted";
        EXPECT_NE(error.find(c.errorPart), std::string::npos) << c.name << ": " << error;
        // Far more than these small modules need, even with a new Runner each time; exceeding it
        // points to work driven by a declared count instead of by the input's size.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2)) << c.name;
    }
}

TEST(WasmHostile, HugeCountsAreRefusedBeforeReserving) {
    // 2^32 - 1 functions declared in a few bytes: refused by the count check, not by
    // running out of memory while reserving for them.
    const Bytes m = WithHeader({0x01, 0x04, 0x01, 0x60, 0x00, 0x00, 0x03, 0x05, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F});
    std::string error = CompileError(m);
    // An out of memory message would mean that the reservation had been tried and had failed,
    // which on a machine with more memory could succeed.
    EXPECT_EQ(error.find("out of memory"), std::string::npos) << error;
    // Compiles a second time just to count heap operations. The count includes setting up the
    // Runner and building the error text, so the bound is small but not zero.
    const auto heap = tonewell::test::CountHeapOperations([&] { CompileError(m); });
    EXPECT_LT(heap, 64u);
}

TEST(WasmHostile, ManyDistinctTypesCostWorkInProportionToTheirSize) {
    // 99999 types of seven parameters, all different, then one more equal to type 5: it must
    // share type 5's canonical index, which indirect calls compare.
    const std::uint8_t kinds[] = {0x7F, 0x7E, 0x7D, 0x7C, 0x70, 0x6F};
    const std::uint32_t n = 100000;
    // Writes i as seven base-6 digits, lowest first, each choosing a parameter type. Six to the
    // seventh is 279936, more than n, so different i below n give different types. shape(5) is the
    // last kind followed by six of the first; shape(6) is the first kind, the second, then five of
    // the first.
    auto shape = [&](std::uint32_t i) {
        Bytes t{0x60, 0x07};
        for (int d = 0; d < 7; ++d, i /= 6)
            t.push_back(kinds[i % 6]);
        t.push_back(0x00);
        return t;
    };
    // The declared count is 100000: the loop adds shapes 0 to 99998, and the repeat of shape 5
    // becomes type 99999.
    Bytes types = Leb(n);
    for (std::uint32_t i = 0; i + 1 < n; ++i)
        Append(types, shape(i));
    Append(types, shape(5));
    Bytes m = Header();
    Append(m, Section(1, types));
    Bytes funcs{0x01};
    // The module's one function uses the last type, the repeated one, so that type is not merely
    // declared.
    Append(funcs, Leb(n - 1));
    Append(m, Section(3, funcs));
    Append(m, Section(10, {0x01, 0x02, 0x00, 0x0B}));
    Runner r;
    ASSERT_TRUE(r.Compile(m)) << r.error;
    // Counts work instead of time, so the result does not depend on the machine. Comparing each
    // type with all earlier ones would take about five billion comparisons and go far beyond the
    // module's size.
    EXPECT_LT(r.module->impl().validationWork, m.size()) << "for a module of " << m.size() << " bytes";
    EXPECT_EQ(r.module->impl().canonType[n - 1], 5u);
    // The last of the distinct types must keep its own index, 99998: sharing is for equal types
    // only.
    EXPECT_EQ(r.module->impl().canonType[n - 2], n - 2);
}

TEST(WasmHostile, CheckingWorkBeyondTheModuleSizeIsRefused) {
    // A function of 1000 parameters and 1000 results calling itself over and over: two
    // bytes per call, 2000 values moved. Dead code after unreachable, br or return emits
    // nothing, so only the checking work bounds it.
    Bytes params(1000, I32);
    // Code that reads all 1000 parameters onto the stack. Each call then takes 1000 values and
    // leaves 1000, so any number of calls can follow one another and the stack still matches the
    // results at the end.
    Bytes gets;
    for (std::uint32_t i = 0; i < 1000; ++i) {
        gets.push_back(0x20);
        Append(gets, Leb(i));
    }
    // Each prefix decides how the calls after it are checked. After unreachable no operands are
    // needed, as missing ones are assumed, so that case does without gets; the other two kinds of
    // dead code need the values for the branch or return itself.
    const struct {
        const char* name;
        Bytes prefix;
    } cases[] = {
        {"after unreachable", {0x00}},
        {"after br", [&] {
             Bytes b = gets;
             Append(b, {0x0C, 0x00});
             return b;
         }()},
        {"after return", [&] {
             Bytes b = gets;
             b.push_back(0x0F);
             return b;
         }()},
        {"in live code", gets},
    };
    for (const auto& c : cases) {
        // The short run must compile, which shows that the function is valid and that length alone
        // causes the refusal. 100 calls move 200000 values; 200000 calls move 400 million from 400
        // KB of code.
        for (const int calls : {100, 200000}) {
            Bytes body{0x00};
            Append(body, c.prefix);
            for (int i = 0; i < calls; ++i)
                Append(body, {0x10, 0x00});
            body.push_back(0x0B);
            const std::string error = CompileError(OneFunction(params, params, body));
            if (calls == 100)
                EXPECT_EQ(error, "") << c.name;
            else
                EXPECT_NE(error.find("too costly to validate"), std::string::npos) << c.name << ": " << error;
        }
    }
}

// Heap bytes in use, or 0 where the C library cannot tell.
std::size_t HeapInUse() {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 33)
    // Both figures are needed: large blocks may be mapped separately by the C library, and these
    // are counted in hblkhd and not in uordblks.
    const struct mallinfo2 mi = mallinfo2();
    return mi.uordblks + mi.hblkhd;
#else
    // The caller takes 0 as no answer and skips its test.
    return 0;
#endif
}

TEST(WasmHostile, ElementSegmentsTakeASmallMultipleOfTheirSize) {
    // One million one-byte element items, compiled and instantiated: what the module and the
    // store keep must stay a small multiple of the input.
    const std::uint32_t n = 1000000;
    // The module is a little over one million bytes, so the limits come to about 8 MB for
    // declarative and 16 MB for passive segments.
    const struct {
        const char* name;
        std::uint8_t flags;
        std::size_t bytesPerInputByte;
    } cases[] = {
        {"declarative", 0x03, 8},  // the module's items only
        {"passive", 0x01, 16},     // and the store's resolved references
    };
    for (const auto& c : cases) {
        Bytes elem{0x01, c.flags, 0x00};
        Append(elem, Leb(n));
        // Each item is the single byte 0, naming function 0. That is the smallest an item can be,
        // and so the case where stored size grows most against the input.
        elem.insert(elem.end(), n, 0x00);
        Bytes m = Header();
        Append(m, Section(1, {0x01, 0x60, 0x00, 0x00}));
        Append(m, Section(3, {0x01, 0x00}));
        Append(m, Section(9, elem));
        Append(m, Section(10, {0x01, 0x02, 0x00, 0x0B}));
        Runner r;
        // Taken after the Runner and the module bytes exist, so that neither counts as kept.
        const std::size_t before = HeapInUse();
        if (before == 0)
            GTEST_SKIP() << "no heap statistics here";
        ASSERT_TRUE(r.Compile(m)) << r.error;
        ASSERT_TRUE(r.Instantiate().ok()) << r.error;
        // Read while r still holds the module and the instance. Memory used during compilation and
        // freed again does not show here; this measures what stays.
        const std::size_t kept = HeapInUse() - before;
        EXPECT_LT(kept, c.bytesPerInputByte * m.size()) << c.name << ": " << kept << " bytes for " << m.size();
    }
}

TEST(WasmHostile, ElementExpressionsResolveToTheirReferences) {
    // A passive segment of (ref.func 0) (ref.null func) (ref.func 0) copied into a table:
    // slot 1 is null, slots 0 and 2 call function 0.
    Bytes m = Header();
    Append(m, Section(1, {0x02, 0x60, 0x00, 0x01, I32, 0x60, 0x01, I32, 0x01, I32}));
    Append(m, Section(3, {0x02, 0x00, 0x01}));
    Append(m, Section(4, {0x01, 0x70, 0x00, 0x03}));
    Append(m, Section(7, {0x01, 0x01, 'g', 0x00, 0x01}));
    Append(m, Section(9, {0x01, 0x05, 0x70, 0x03, 0xD2, 0x00, 0x0B, 0xD0, 0x70, 0x0B, 0xD2, 0x00, 0x0B}));
    // f0: 42. g(i): table.init 0 0 (0, 0, 3); if table.get i is null then -1 else call_indirect i.
    const Bytes g{0x00, 0x41, 0x00, 0x41, 0x00, 0x41, 0x03, 0xFC, 0x0C, 0x00, 0x00, 0x20, 0x00, 0x25, 0x00,
                  0xD1, 0x04, 0x7F, 0x41, 0x7F, 0x05, 0x20, 0x00, 0x11, 0x00, 0x00, 0x0B, 0x0B};
    Bytes code{0x02, 0x04, 0x00, 0x41, 0x2A, 0x0B};
    // The size is taken from g itself, so the body can be edited without recounting a length by
    // hand.
    Append(code, Leb(static_cast<std::uint32_t>(g.size())));
    Append(code, g);
    Append(m, Section(10, code));
    Runner r;
    ASSERT_TRUE(r.Compile(m)) << r.error;
    ASSERT_TRUE(r.Instantiate().ok()) << r.error;
    // Every call fills the table again from the segment before it looks at slot i, so the three
    // calls do not depend on one another. The passive segment has to stay usable after the first.
    EXPECT_EQ(r.CallI32("g", {Value::I32(0)}), 42);
    EXPECT_EQ(r.CallI32("g", {Value::I32(1)}), -1);
    EXPECT_EQ(r.CallI32("g", {Value::I32(2)}), 42);
}

TEST(WasmHostile, CodeBeyondTheInstructionBudgetIsRefused) {
    // Five million (i32.const 0, drop) pairs: 15 MB of input, ten million instructions.
    Bytes body{0x00};
    // Each pair leaves the stack as it found it, so neither stack depth nor types can be at fault
    // and the number of instructions is all that is left to refuse.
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
    // Valid code must also run: the trap below shows that execution stops at unreachable and does
    // not reach the add.
    ASSERT_TRUE(r.Instantiate().ok());
    std::vector<Value> results;
    EXPECT_EQ(r.Call("f", {}, results).trap, TrapCode::Unreachable);
    // br then operations on an empty polymorphic stack inside a nested block.
    Runner r2;
    EXPECT_TRUE(r2.Compile(OneFunction({}, {I32}, {0x00, 0x02, 0x7F, 0x41, 0x07, 0x0C, 0x00, 0x1A, 0x6A, 0x0B, 0x0B})))
        << r2.error;
    ASSERT_TRUE(r2.Instantiate().ok());
    // The branch leaves the block with 7 as its value. What follows it inside the block is checked
    // but does not run, so 7 is the function's result.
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
    // A fixed seed makes every run damage the module in the same way, so a failure can be
    // repeated. The raw output of mt19937 is laid down by the C++ standard, while its
    // distributions may differ between libraries; hence the plain % below.
    std::mt19937 rng(20260127);
    // Supplies the engine shared by all the damaged modules; each module that compiles gets a
    // store of its own.
    Runner base;
    std::atomic<bool> stop{false};
    // Advances the epoch about once a millisecond, which makes the deadlines of 5 below a few
    // milliseconds. Without it a damaged loop could run on for good.
    std::thread ticker([&] {
        while (!stop) {
            base.engine->IncrementEpoch();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    int compiled = 0;
    for (int i = 0; i < 1500; ++i) {
        Bytes b = original;
        // One to four bytes are overwritten. Two may fall on the same place, and a random byte may
        // equal the old one, so a copy can also come through unchanged.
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
        // An empty linker, so a module whose damage gave it an import fails to instantiate and is
        // passed over.
        Linker linker(*base.engine);
        Store store(*base.engine, nullptr);
        // Needed before Instantiate, because damage may have produced a start function that loops.
        store.SetEpochDeadline(5);
        if (!store.Instantiate(linker, *m, &error).ok())
            continue;
        for (const auto& e : m->Exports()) {
            ExternKind kind{};
            Function f;
            if (!store.LookupExport(e.name, &kind, &f) || kind != ExternKind::Function)
                continue;
            const FunctionType* t = store.TypeOf(f);
            // Calls are made without arguments and out has room for four results, so exports
            // needing more of either are left out.
            if (!t || !t->params.empty() || t->results.size() > 4)
                continue;
            Value out[4];
            // Renewed for each export, since instantiation and earlier calls have used up ticks;
            // with an old deadline later exports could be stopped before they ran.
            store.SetEpochDeadline(5);
            // The outcome is ignored on purpose: a result, a trap and an interrupt are all
            // acceptable, and the test is that the process survives.
            store.Call(f, nullptr, 0, out, t->results.size());
        }
    }
    // The flag must be set before join, or join would wait for a loop that does not end.
    // Destroying a thread that has not been joined ends the program, so the loop above uses EXPECT
    // and continue, which do not leave the function early.
    stop = true;
    ticker.join();
    // Shows that some damaged modules got past the compiler; if none did, the part that runs them
    // would have gone untested.
    EXPECT_GT(compiled, 0);
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::wasm::test
