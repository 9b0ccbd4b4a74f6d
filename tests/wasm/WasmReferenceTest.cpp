// Every export of the numeric, control and fused fixtures runs in our interpreter and in wabt's
// wasm-interp; the printed results must agree line by line. wasm-interp runs the exports in
// order on one instance, so ours does the same (state such as grown memory carries over).

#include "tests/wasm/WasmTestSupport.h"

#include <cmath>
#include <cstdio>
#include <map>
#include <sstream>
#include <tuple>

namespace tonewell::wasm::test {
namespace {
namespace TONEWELL_UNITY_ID {

struct RefLine {
    std::string name;
    std::string result; // "i32:5, f32:1.000000" or "error: ..."
};

std::vector<RefLine> RunReference(const std::string& fixture) {
    std::vector<RefLine> lines;
    const std::string cmd = std::string(TONEWELL_WASM_INTERP) + " --run-all-exports '" + FixturePath(fixture) + "' 2>&1";
    FILE* pipe = popen(cmd.c_str(), "r");
    if (!pipe)
        return lines;
    char buf[4096];
    while (std::fgets(buf, sizeof buf, pipe)) {
        std::string line(buf);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        const auto open = line.find("() =>");
        if (open == std::string::npos)
            continue;
        RefLine r;
        r.name = line.substr(0, open);
        r.result = line.size() > open + 6 ? line.substr(open + 6) : "";
        lines.push_back(r);
    }
    pclose(pipe);
    return lines;
}

std::string Format(const Value& v) {
    char buf[128];
    switch (v.type) {
    case ValueType::I32: std::snprintf(buf, sizeof buf, "i32:%u", static_cast<std::uint32_t>(v.i32)); break;
    case ValueType::I64:
        std::snprintf(buf, sizeof buf, "i64:%llu", static_cast<unsigned long long>(v.bits));
        break;
    case ValueType::F32: std::snprintf(buf, sizeof buf, "f32:%f", static_cast<double>(v.f32)); break;
    case ValueType::F64: std::snprintf(buf, sizeof buf, "f64:%f", v.f64); break;
    default: std::snprintf(buf, sizeof buf, "ref:%llu", static_cast<unsigned long long>(v.bits)); break;
    }
    return buf;
}

// wabt's trap texts and the trap each one means.
TrapCode TrapFromReference(const std::string& text) {
    static const std::pair<const char*, TrapCode> table[] = {
        {"integer divide by zero", TrapCode::IntegerDivideByZero},
        {"integer overflow", TrapCode::IntegerOverflow},
        {"invalid conversion to integer", TrapCode::InvalidConversionToInteger},
        {"unreachable executed", TrapCode::Unreachable},
        {"uninitialized table element", TrapCode::IndirectCallToNull},
        {"indirect call signature mismatch", TrapCode::IndirectCallTypeMismatch},
        {"undefined table index", TrapCode::TableOutOfBounds},
        {"out of bounds memory access", TrapCode::MemoryOutOfBounds},
        {"out of bounds table access", TrapCode::TableOutOfBounds},
        {"call stack exhausted", TrapCode::StackExhausted},
    };
    for (const auto& [prefix, code] : table)
        if (text.rfind(prefix, 0) == 0)
            return code;
    return TrapCode::None;
}

// Each fixture on both roads: the fused one (the optimising setting) and the plain one.
class ReferenceFixture : public ::testing::TestWithParam<std::tuple<const char*, bool>> {};

TEST_P(ReferenceFixture, EveryExportAgreesWithWabt) {
    const std::string fixture = std::get<0>(GetParam());
    const std::vector<RefLine> reference = RunReference(fixture);
    EngineConfig config;
    config.optimizingCompiler = std::get<1>(GetParam());
    Runner r(config);
    ASSERT_TRUE(r.Load(fixture));
    // The reference must have run every export without arguments.
    std::size_t exportedFunctions = 0;
    for (const auto& e : r.module->Exports())
        exportedFunctions += e.kind == ExternKind::Function;
    ASSERT_EQ(reference.size(), exportedFunctions) << "wasm-interp did not run the fixture";

    for (const RefLine& line : reference) {
        std::vector<Value> results;
        const CallOutcome o = r.Call(line.name, {}, results);
        if (line.result.rfind("error: ", 0) == 0) {
            const TrapCode want = TrapFromReference(line.result.substr(7));
            ASSERT_NE(want, TrapCode::None) << "unmapped reference text: " << line.result;
            EXPECT_EQ(o.status, CallOutcome::Status::Trap) << line.name << " should trap: " << line.result;
            EXPECT_EQ(o.trap, want) << line.name << ": " << o.message << " vs " << line.result;
            continue;
        }
        ASSERT_TRUE(o.ok()) << line.name << " trapped: " << o.message << " (reference " << line.result << ")";
        std::string ours;
        for (std::size_t i = 0; i < results.size(); ++i)
            ours += (i ? ", " : "") + Format(results[i]);
        EXPECT_EQ(ours, line.result) << line.name;
    }
}

// Named after the fixture and the road ("numeric_Fused"), so that a failure can be run again
// by its name.
INSTANTIATE_TEST_SUITE_P(Fixtures, ReferenceFixture,
                         ::testing::Combine(::testing::Values("numeric", "control", "fused"), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<const char*, bool>>& info) {
                             return std::string(std::get<0>(info.param)) + (std::get<1>(info.param) ? "_Fused" : "_Plain");
                         });

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::wasm::test
