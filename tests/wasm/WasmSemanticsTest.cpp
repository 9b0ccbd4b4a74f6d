// Cases where the WebAssembly rules are easy to get subtly wrong: NaN bits out of the
// rounding operations, and validation of br_table in unreachable code. Modules are built
// byte by byte so the exact bit patterns and instruction sequences are under control.

#include "tests/wasm/WasmTestSupport.h"


namespace tonewell::wasm::test {
namespace {
namespace TONEWELL_UNITY_ID {

constexpr std::uint8_t I32 = 0x7F, I64 = 0x7E;

struct RoundingCase {
    const char* name;
    std::uint8_t op;
    std::uint64_t in, out;
};

// f32 operations take and give the bits as i32, f64 ones as i64, through reinterpret, so
// no float ever crosses the call boundary.
Bytes RoundingModule(std::uint8_t op) {
    const bool f64 = op >= 0x99;
    const std::uint8_t bits = f64 ? I64 : I32;
    const std::uint8_t toFloat = f64 ? 0xBF : 0xBE, toBits = f64 ? 0xBD : 0xBC;
    return OneFunction({bits}, {bits}, {0x00, 0x20, 0x00, toFloat, op, toBits, 0x0B});
}

TEST(WasmSemantics, RoundingQuietsNaNsAndKeepsTheirPayload) {
    const RoundingCase cases[] = {
        // Signalling NaNs come back with the quiet bit set, sign and payload kept.
        {"f32.ceil sNaN", 0x8D, 0x7FA00000, 0x7FE00000},
        {"f32.floor sNaN", 0x8E, 0x7FA00000, 0x7FE00000},
        {"f32.trunc sNaN", 0x8F, 0x7FA00000, 0x7FE00000},
        {"f32.nearest sNaN", 0x90, 0x7FA00000, 0x7FE00000},
        {"f32.floor -sNaN payload 1", 0x8E, 0xFF800001, 0xFFC00001},
        {"f32.trunc -sNaN payload 1", 0x8F, 0xFF800001, 0xFFC00001},
        {"f64.ceil sNaN", 0x9B, 0x7FF4000000000000, 0x7FFC000000000000},
        {"f64.floor sNaN", 0x9C, 0x7FF4000000000000, 0x7FFC000000000000},
        {"f64.trunc sNaN", 0x9D, 0x7FF4000000000000, 0x7FFC000000000000},
        {"f64.nearest sNaN", 0x9E, 0x7FF4000000000000, 0x7FFC000000000000},
        {"f64.ceil -sNaN payload 1", 0x9B, 0xFFF0000000000001, 0xFFF8000000000001},
        // Quiet NaNs, canonical or not, pass unchanged.
        {"f32.ceil canonical NaN", 0x8D, 0x7FC00000, 0x7FC00000},
        {"f32.floor quiet NaN with payload", 0x8E, 0xFFC12345, 0xFFC12345},
        {"f64.trunc canonical NaN", 0x9D, 0xFFF8000000000000, 0xFFF8000000000000},
        // Numbers round as before.
        {"f32.ceil 1.5", 0x8D, 0x3FC00000, 0x40000000},
        {"f32.floor 1.5", 0x8E, 0x3FC00000, 0x3F800000},
        {"f32.trunc -1.5", 0x8F, 0xBFC00000, 0xBF800000},
        {"f32.nearest 2.5 to even", 0x90, 0x40200000, 0x40000000},
        {"f32.ceil -0.5 gives -0", 0x8D, 0xBF000000, 0x80000000},
        {"f32.floor -inf", 0x8E, 0xFF800000, 0xFF800000},
        {"f64.floor -0.5", 0x9C, 0xBFE0000000000000, 0xBFF0000000000000},
        {"f64.nearest -0.5 gives -0", 0x9E, 0xBFE0000000000000, 0x8000000000000000},
        {"f64.trunc +inf", 0x9D, 0x7FF0000000000000, 0x7FF0000000000000},
    };
    for (const RoundingCase& c : cases) {
        Runner r;
        ASSERT_TRUE(r.Compile(RoundingModule(c.op))) << c.name << ": " << r.error;
        ASSERT_TRUE(r.Instantiate().ok()) << c.name;
        const bool f64 = c.op >= 0x99;
        std::vector<Value> results;
        const Value arg = f64 ? Value::I64(static_cast<std::int64_t>(c.in))
                              : Value::I32(static_cast<std::int32_t>(static_cast<std::uint32_t>(c.in)));
        ASSERT_TRUE(r.Call("f", {arg}, results).ok()) << c.name;
        ASSERT_EQ(results.size(), 1u);
        const std::uint64_t got = f64 ? static_cast<std::uint64_t>(results[0].i64)
                                      : static_cast<std::uint32_t>(results[0].i32);
        EXPECT_EQ(got, c.out) << c.name << std::hex << ": got 0x" << got << ", want 0x" << c.out;
    }
}

struct BrTableCase {
    const char* name;
    Bytes results;
    Bytes body; // locals, instructions, end
    bool valid;
};

constexpr std::uint8_t Block = 0x02, Unreachable = 0x00, End = 0x0B, Drop = 0x1A, BrTable = 0x0E;
constexpr std::uint8_t I32Const = 0x41, I64Const = 0x42, F32Const = 0x43, F64Const = 0x44;
constexpr std::uint8_t F32 = 0x7D, F64 = 0x7C;

// block (result f64) { block (result f32) { <inner> br_table <labels> } drop f64.const 0 } drop
Bytes NestedF64F32(const Bytes& inner, const Bytes& table) {
    Bytes b{0x00, Block, F64, Block, F32};
    Append(b, inner);
    b.push_back(BrTable);
    Append(b, table);
    Append(b, {End, Drop, F64Const, 0, 0, 0, 0, 0, 0, 0, 0, End, Drop, End});
    return b;
}

TEST(WasmSemantics, BrTableInUnreachableCodeChecksEachLabelAgainstTheUnknownStack) {
    const BrTableCase cases[] = {
        // Labels of one arity but different types: the missing value is unknown for each.
        {"labels f32 and f64 after unreachable", {}, NestedF64F32({Unreachable, I32Const, 1}, {2, 0, 1, 1}), true},
        {"default f32, label f64 after unreachable", {}, NestedF64F32({Unreachable, I32Const, 0}, {1, 1, 0}), true},
        {"index missing too", {I32}, {0x00, Unreachable, BrTable, 1, 0, 0, End}, true},
        // After br_table the stack is polymorphic: i64.add on nothing, dropped.
        {"polymorphic after br_table", {I32}, {0x00, I32Const, 0, I32Const, 0, BrTable, 0, 0, 0x7C, Drop, End}, true},
        // Real values are still checked, and label arities must agree.
        {"arities differ after unreachable", {}, {0x00, Block, I32, Unreachable, BrTable, 1, 0, 1, End, Drop, End},
         false},
        {"i64 value to an i32 label", {I32}, {0x00, Unreachable, I64Const, 0, I32Const, 0, BrTable, 1, 0, 0, End},
         false},
        {"f32 value to labels f32 and f64 after unreachable", {},
         NestedF64F32({Unreachable, F32Const, 0, 0, 0, 0, I32Const, 0}, {1, 0, 1}), false},
        {"f32 value to labels f32 and f64", {}, NestedF64F32({F32Const, 0, 0, 0, 0, I32Const, 0}, {1, 0, 1}), false},
        {"unknown label after unreachable", {}, {0x00, Unreachable, BrTable, 1, 0, 5, End}, false},
        {"f32 index after unreachable", {}, {0x00, Unreachable, F32Const, 0, 0, 0, 0, BrTable, 0, 0, End}, false},
    };
    for (const BrTableCase& c : cases) {
        Runner r;
        const bool compiled = r.Compile(OneFunction({}, c.results, c.body));
        EXPECT_EQ(compiled, c.valid) << c.name << ": " << r.error;
    }
}

TEST(WasmSemantics, ValidBrTableInUnreachableCodeRuns) {
    Runner r;
    ASSERT_TRUE(r.Compile(OneFunction({}, {}, NestedF64F32({Unreachable, I32Const, 1}, {2, 0, 1, 1})))) << r.error;
    ASSERT_TRUE(r.Instantiate().ok());
    std::vector<Value> results;
    EXPECT_EQ(r.Call("f", {}, results).trap, TrapCode::Unreachable);
    Runner r2;
    ASSERT_TRUE(r2.Compile(OneFunction({}, {I32}, {0x00, I32Const, 9, I32Const, 0, BrTable, 0, 0, 0x7C, Drop, End})))
        << r2.error;
    ASSERT_TRUE(r2.Instantiate().ok());
    EXPECT_EQ(r2.CallI32("f"), 9);
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::wasm::test
