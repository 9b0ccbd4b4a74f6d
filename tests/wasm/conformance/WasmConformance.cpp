// Runs the WebAssembly core test suite against our runtime. Each .wast file was turned by
// wabt's wast2json into binary modules and a JSON list of commands; this program replays
// the commands in one store per file and checks every assertion.
//
// Usage: wasm_conformance <folder of converted files> <name>...   (name: the .wast stem)
// Prints one line per file and the totals per assertion kind; exits non-zero when any
// assertion fails or a file cannot be read.

#include "platform/wasm/WasmRuntime.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace tonewell::wasm;
using nlohmann::json;

// Files of proposals the runtime does not take. The suite we keep has none of them (its SIMD
// files were left out when it was copied); a file added later under one of these names is
// counted as refused, with the reason, instead of failing.
struct Refusal {
    // Compared with the start of a file name, so one entry covers a family: "try_" refuses any
    // name that begins with it.
    const char* prefix;
    const char* reason;
};
// Searched from the top, and the first matching prefix supplies the reason. A short prefix such as
// "tag" or "struct" also takes any longer name that starts with it, so check a new entry against
// the files that should still run.
constexpr Refusal kRefused[] = {
    {"simd_", "SIMD (v128) is not supported: an effect's guest processes one frame per call"},
    {"atomic", "threads and atomics are not supported: a guest runs on the caller's thread only"},
    {"memory64", "64-bit memories are not supported: a guest's memory is limited to 256 MiB"},
    {"multi-memory", "multiple memories are not supported: a store holds one memory"},
    {"exceptions", "exception handling is not supported"},
    {"try_", "exception handling is not supported"},
    {"throw", "exception handling is not supported"},
    {"tag", "exception handling is not supported"},
    {"return_call", "tail calls are not supported"},
    {"call_ref", "typed function references are not supported"},
    {"br_on_", "typed function references and GC are not supported"},
    {"ref_as_non_null", "typed function references are not supported"},
    {"struct", "the GC proposal is not supported"},
    {"array", "the GC proposal is not supported"},
    {"i31", "the GC proposal is not supported"},
    {"ref_cast", "the GC proposal is not supported"},
    {"ref_test", "the GC proposal is not supported"},
    {"extern", "the GC proposal is not supported"},
    {"relaxed_", "relaxed SIMD is not supported"},
};

// Returns the reason text from the table, or nullptr when the file should run.
const char* RefusalReason(const std::string& name) {
    // With a start position of 0, rfind can match nowhere but at the beginning, so a prefix
    // occurring later in the name does not refuse the file.
    for (const Refusal& r : kRefused)
        if (name.rfind(r.prefix, 0) == 0)
            return r.reason;
    return nullptr;
}

// Counts per command kind. Text-format modules (assert_malformed of .wat sources) test a text
// parser, which the runtime does not have: they are counted apart, never as passed.
struct Tally {
    // Keyed by the command's "type" text from the JSON. A kind gets an entry in a map when it is
    // first counted there, so a kind that has never failed is absent from failed.
    std::map<std::string, std::uint64_t> passed, failed;
    std::uint64_t textModules = 0;
    std::uint64_t Failed() const {
        std::uint64_t n = 0;
        for (const auto& [k, v] : failed)
            n += v;
        return n;
    }
    // Adds the other tally key by key. A kind not seen here before starts at zero, because
    // operator[] creates it.
    void Add(const Tally& o) {
        for (const auto& [k, v] : o.passed)
            passed[k] += v;
        for (const auto& [k, v] : o.failed)
            failed[k] += v;
        textModules += o.textModules;
    }
};

// Gives an empty vector both for a file that cannot be opened and for one with no bytes; Run
// treats the two alike as unreadable.
std::vector<std::uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return {};
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Host function behind all the spectest print imports. It writes no results, which fits because
// those functions are declared with an empty result list.
bool Nothing(void*, const Value*, std::size_t, Value*, std::size_t, TrapCode*) { return true; }

// An expected result: an exact value, a NaN class, or any non-null reference.
struct Expected {
    // The type is set for every kind. The bits take part in the comparison for Exact alone.
    Value value;
    enum class Kind { Exact, CanonicalNan, ArithmeticNan, AnyRef } kind = Kind::Exact;
};

// Success is reported through ok because every ValueType, I32 included, is a legitimate answer.
// The I32 returned for an unknown name is a filler that the caller must ignore.
ValueType TypeOf(const std::string& t, bool* ok) {
    *ok = true;
    if (t == "i32") return ValueType::I32;
    if (t == "i64") return ValueType::I64;
    if (t == "f32") return ValueType::F32;
    if (t == "f64") return ValueType::F64;
    if (t == "funcref") return ValueType::FuncRef;
    if (t == "externref") return ValueType::ExternRef;
    *ok = false;
    return ValueType::I32;
}

// Integers and float bit patterns come as unsigned decimal text. A host reference N is held
// as N + 1, since 0 is the null reference.
std::optional<Expected> ParseValue(const json& v) {
    bool ok = false;
    Expected e;
    e.value.type = TypeOf(v.value("type", ""), &ok);
    if (!ok)
        return std::nullopt;
    // A type without a value means "any non-null reference", which makes sense for the two
    // reference types only; a number without a value is not understood.
    if (!v.contains("value")) {
        if (e.value.type != ValueType::FuncRef && e.value.type != ValueType::ExternRef)
            return std::nullopt;
        e.kind = Expected::Kind::AnyRef;
        return e;
    }
    const std::string text = v["value"].get<std::string>();
    // The NaN classes name a set of bit patterns, so no bits are stored and Matches tests the
    // pattern instead.
    if (text == "nan:canonical" || text == "nan:arithmetic") {
        e.kind = text == "nan:canonical" ? Expected::Kind::CanonicalNan : Expected::Kind::ArithmeticNan;
        return e;
    }
    if (text == "null") {
        // Returns before the externref adjustment below, so null stays 0 and cannot be confused
        // with host reference 0, which becomes 1.
        e.value.bits = 0;
        return e;
    }
    // The number is the raw pattern, not a numeric float: f32 1.0 arrives as "1065353216", which
    // is 0x3F800000, and i32 -1 as "4294967295".
    e.value.bits = std::stoull(text);
    if (e.value.type == ValueType::ExternRef)
        e.value.bits += 1;
    return e;
}

// Compares bits rather than numbers, so that 0.0 and -0.0 differ and a NaN can equal itself.
bool Matches(const Expected& e, const Value& got) {
    if (got.type != e.value.type)
        return false;
    const bool f32 = got.type == ValueType::F32;
    // The 32-bit types use the low half of bits; the upper half is masked off so that whatever it
    // holds cannot affect the result.
    const std::uint64_t bits = f32 || got.type == ValueType::I32 ? got.bits & 0xFFFFFFFFu : got.bits;
    // The positive canonical NaN: exponent all ones and just the top fraction bit, the quiet bit,
    // set.
    const std::uint64_t quiet = f32 ? 0x7FC00000u : 0x7FF8000000000000ull;
    // Drops the sign bit, since a NaN of either sign satisfies both NaN classes.
    const std::uint64_t magnitude = f32 ? bits & 0x7FFFFFFFu : bits & 0x7FFFFFFFFFFFFFFFull;
    switch (e.kind) {
    case Expected::Kind::Exact: return bits == e.value.bits;
    // The payload must be exactly the quiet bit: 0xFFC00000 loses its sign, becomes 0x7FC00000 and
    // matches, while 0x7FE00000 does not.
    case Expected::Kind::CanonicalNan: return magnitude == quiet;
    // Further payload bits are allowed as long as the quiet bit is set: 0x7FE00000 passes, but the
    // signalling 0x7FA00000 masks to 0x7F800000 and fails.
    case Expected::Kind::ArithmeticNan: return (magnitude & quiet) == quiet;
    case Expected::Kind::AnyRef: return bits != 0;
    }
    return false;
}

// Prints the bits in hexadecimal, so that a failure message shows NaN payloads and the sign of
// zero, which a decimal float would hide.
std::string Show(const Value& v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s:0x%llx",
                  v.type == ValueType::I32   ? "i32"
                  : v.type == ValueType::I64 ? "i64"
                  : v.type == ValueType::F32 ? "f32"
                  : v.type == ValueType::F64 ? "f64"
                  : v.type == ValueType::FuncRef ? "funcref"
                                               : "externref",
                  static_cast<unsigned long long>(v.type == ValueType::I32 || v.type == ValueType::F32
                                                      ? v.bits & 0xFFFFFFFFu
                                                      : v.bits));
    return buf;
}

// Replays one converted file on one road. Engine, linker and store live as long as the object, so
// modules of the file can import from each other and see each other's changes to shared tables,
// memories and globals. Commands depend on the state left by earlier ones, so an object serves a
// single Run.
class FileRun {
public:
    FileRun(const std::string& folder, const std::string& name, bool optimizing)
        : folder_(folder + "/" + name + "/"), name_(name) {
        // The configuration effects run with, but for multiple memories: the suite is
        // WebAssembly 2.0, where a second memory makes a module invalid. Each file runs on
        // the fused road (what effects get) and on the plain one.
        EngineConfig config;
        config.multiMemory = false;
        config.optimizingCompiler = optimizing;
        engine_ = Engine::Create(config, &error_);
        linker_ = std::make_unique<Linker>(*engine_);
        store_ = std::make_unique<Store>(*engine_, nullptr);
        StoreLimits limits; // the suite's modules as any host would take them
        // 4 GiB, which is 65536 pages of 64 KiB, the most a 32-bit memory can address. This needs
        // a 64-bit size_t.
        limits.memoryBytes = std::size_t{1} << 32;
        limits.instances = UINT32_MAX;
        limits.tables = UINT32_MAX;
        limits.memories = UINT32_MAX;
        limits.tableElements = 10000000;
        // Set before DefineSpectest, which already creates globals, a table and a memory in this
        // store.
        store_->SetLimits(limits);
        DefineSpectest();
    }

    // False when the command list cannot be read at all.
    bool Run(Tally& tally) {
        const std::vector<std::uint8_t> text = ReadFile(folder_ + name_ + ".json");
        if (text.empty()) {
            std::printf("%s: cannot read %s%s.json\n", name_.c_str(), folder_.c_str(), name_.c_str());
            return false;
        }
        // The last argument turns exceptions off: broken text yields a discarded value, which the
        // next line tests.
        const json doc = json::parse(text.begin(), text.end(), nullptr, false);
        if (doc.is_discarded() || !doc.contains("commands")) {
            std::printf("%s: the command list is not valid JSON\n", name_.c_str());
            return false;
        }
        for (const json& c : doc["commands"])
            Command(c, tally);
        // True means the commands were replayed, not that they passed; failed assertions are found
        // in the tally.
        return true;
    }

private:
    // error_ is shared: the runtime's calls write their message to it and the failure reports read
    // it, so it must be used before the next call that may overwrite it.
    std::string folder_, name_, error_;
    std::unique_ptr<Engine> engine_;
    std::unique_ptr<Linker> linker_;
    std::unique_ptr<Store> store_;
    // Holds the modules for the life of the run and lets "register" list the exports of an
    // instance.
    std::vector<std::shared_ptr<const Module>> modules_; // by instance number
    // Names given in the .wast file, mapped to instance numbers. A name used again refers to the
    // newer instance from then on.
    std::map<std::string, std::uint32_t> named_;
    // The instance that commands without a module name refer to. Empty before the first module and
    // after a module command that failed.
    std::optional<std::uint32_t> current_;
    int reported_ = 0;

    // Provides the "spectest" module that the suite's files import from. The objects belong to
    // this run's store, so what one module writes to the shared table or memory is visible to
    // later ones.
    void DefineSpectest() {
        const char* prints[] = {"print", "print_i32", "print_i64", "print_f32", "print_f64", "print_i32_f32",
                                "print_f64_f64"};
        const std::vector<std::vector<ValueType>> params = {{},
                                                            {ValueType::I32},
                                                            {ValueType::I64},
                                                            {ValueType::F32},
                                                            {ValueType::F64},
                                                            {ValueType::I32, ValueType::F32},
                                                            {ValueType::F64, ValueType::F64}};
        // prints and params are parallel arrays: entry i of one is the name, entry i of the other
        // the signature. Add to both or to neither.
        for (std::size_t i = 0; i < params.size(); ++i)
            linker_->DefineFunction("spectest", prints[i], FunctionType{params[i], {}}, Nothing, nullptr, &error_);
        linker_->DefineExtern("spectest", "global_i32", *store_, store_->NewGlobal(Value::I32(666), false), &error_);
        linker_->DefineExtern("spectest", "global_i64", *store_, store_->NewGlobal(Value::I64(666), false), &error_);
        linker_->DefineExtern("spectest", "global_f32", *store_, store_->NewGlobal(Value::F32(666.6f), false),
                              &error_);
        linker_->DefineExtern("spectest", "global_f64", *store_, store_->NewGlobal(Value::F64(666.6), false),
                              &error_);
        // Ten elements, growable to twenty; the memory below has one page, growable to two. The
        // suite's linking tests depend on these limits, because an import's declared limits are
        // checked against them.
        linker_->DefineExtern("spectest", "table", *store_, store_->NewTable(ValueType::FuncRef, 10, 20), &error_);
        linker_->DefineExtern("spectest", "memory", *store_, store_->NewMemory(1, 2), &error_);
    }

    void Fail(Tally& tally, const std::string& kind, const json& c, const std::string& why) {
        ++tally.failed[kind];
        // Every failure is counted, but a run prints just its first twenty, so one broken feature
        // does not flood the output.
        if (reported_++ < 20)
            std::printf("  FAIL %s.wast:%d %s: %s\n", name_.c_str(), c.value("line", 0), kind.c_str(), why.c_str());
    }

    std::shared_ptr<const Module> Compile(const json& c) {
        const std::vector<std::uint8_t> bytes = ReadFile(folder_ + c.value("filename", ""));
        // Cleared so that a message left by an earlier command is not reported for this module.
        error_.clear();
        return Module::Compile(*engine_, bytes, &error_);
    }

    // Separates "could not be attempted" from "ran and trapped": a trap has ran set and shows in
    // outcome, so assert_trap does not mistake a missing export for the trap it wants.
    struct ActionResult {
        bool ran = false; // false: the action itself could not be set up (a runner failure)
        std::string why;
        // Reading a global leaves this default-constructed, and the callers count on ok() being
        // true for it.
        CallOutcome outcome;
        std::vector<Value> results;
    };

    // Performs a "get" or a call on an exported item. It counts nothing itself; Command decides
    // whether the outcome is a pass.
    ActionResult Act(const json& a) {
        ActionResult r;
        // An explicit module name overrides the current instance. An unknown name is an error and
        // does not fall back to the current one.
        std::optional<std::uint32_t> inst = current_;
        if (a.contains("module")) {
            const auto it = named_.find(a["module"].get<std::string>());
            if (it == named_.end()) {
                r.why = "no module named " + a["module"].get<std::string>();
                return r;
            }
            inst = it->second;
        }
        if (!inst) {
            r.why = "no module instantiated";
            return r;
        }
        Extern item;
        const std::string field = a.value("field", "");
        if (!store_->LookupExport(*inst, field, &item)) {
            r.why = "no export \"" + field + "\"";
            return r;
        }
        if (a.value("type", "") == "get") {
            if (item.kind != ExternKind::Global) {
                r.why = "export \"" + field + "\" is not a global";
                return r;
            }
            r.ran = true;
            r.results.push_back(store_->GlobalValue(item));
            return r;
        }
        if (item.kind != ExternKind::Function) {
            r.why = "export \"" + field + "\" is not a function";
            return r;
        }
        std::vector<Value> args;
        for (const json& v : a.value("args", json::array())) {
            const auto e = ParseValue(v);
            // An argument needs definite bits, so a NaN class or "any reference" is refused here
            // although ParseValue accepts it as an expectation.
            if (!e || e->kind != Expected::Kind::Exact) {
                r.why = "argument not understood: " + v.dump();
                return r;
            }
            args.push_back(e->value);
        }
        const Function f{item.index};
        const FunctionType* t = store_->TypeOf(f);
        // Call writes into the caller's buffer, so it is sized from the function's type first: a
        // function with two results gets two slots.
        r.results.assign(t ? t->results.size() : 0, Value{});
        r.outcome = store_->Call(f, args.data(), args.size(), r.results.data(), r.results.size());
        r.ran = true;
        return r;
    }

    // Dispatches on the command's type. Each command adds exactly one to passed, failed or
    // textModules, so the totals match the number of commands replayed.
    void Command(const json& c, Tally& tally) {
        const std::string type = c.value("type", "");
        if (type == "module") {
            auto module = Compile(c);
            if (!module) {
                Fail(tally, type, c, "does not compile: " + error_);
                // Without this, the assertions that follow would run against the previous module
                // and could pass or fail for the wrong reason. Now they fail with "no module
                // instantiated".
                current_.reset();
                return;
            }
            std::uint32_t inst = 0;
            const CallOutcome o = store_->Instantiate(*linker_, *module, &error_, &inst);
            if (!o.ok()) {
                Fail(tally, type, c, "does not instantiate: " + error_);
                current_.reset();
                return;
            }
            // The store chooses the instance number, so the vector grows to fit it; numbers
            // skipped on the way hold null.
            if (modules_.size() <= inst)
                modules_.resize(inst + 1);
            modules_[inst] = module;
            current_ = inst;
            if (c.contains("name"))
                named_[c["name"].get<std::string>()] = inst;
            ++tally.passed[type];
        } else if (type == "register") {
            std::optional<std::uint32_t> inst = current_;
            if (c.contains("name")) {
                const auto it = named_.find(c["name"].get<std::string>());
                // A name that is not known leaves inst empty and the command fails, instead of
                // registering the current module under the wrong name.
                inst = it == named_.end() ? std::nullopt : std::optional<std::uint32_t>(it->second);
            }
            if (!inst) {
                Fail(tally, type, c, "no module to register");
                return;
            }
            const std::string as = c.value("as", "");
            bool ok = true;
            // Publishes each export under the new module name, for later imports. After the first
            // failure the && skips the remaining exports, while those already defined stay. A
            // module without exports registers successfully.
            for (const auto& e : modules_[*inst]->Exports()) {
                Extern item;
                ok = ok && store_->LookupExport(*inst, e.name, &item) &&
                     linker_->DefineExtern(as, e.name, *store_, item, &error_);
            }
            if (ok)
                ++tally.passed[type];
            else
                Fail(tally, type, c, "cannot register: " + error_);
        } else if (type == "action" || type == "assert_return") {
            // A plain action is run for its effects and has merely to finish without a trap; its
            // results are compared for assert_return alone.
            ActionResult r = Act(c["action"]);
            if (!r.ran)
                return Fail(tally, type, c, r.why);
            if (!r.outcome.ok())
                return Fail(tally, type, c, std::string("stopped: ") + r.outcome.message);
            if (type == "assert_return") {
                const json& expected = c["expected"];
                // Checked before the loop, which indexes both lists by the same i.
                if (expected.size() != r.results.size())
                    return Fail(tally, type, c, "wrong result count");
                for (std::size_t i = 0; i < r.results.size(); ++i) {
                    const auto e = ParseValue(expected[i]);
                    if (!e)
                        return Fail(tally, type, c, "expected value not understood: " + expected[i].dump());
                    if (!Matches(*e, r.results[i]))
                        return Fail(tally, type, c,
                                    "result " + std::to_string(i) + " is " + Show(r.results[i]) + ", expected " +
                                        expected[i].dump());
                }
            }
            ++tally.passed[type];
        } else if (type == "assert_trap" || type == "assert_exhaustion") {
            // The expected text is used for the failure message and is not compared; for
            // assert_exhaustion the trap code is checked as well.
            ActionResult r = Act(c["action"]);
            if (!r.ran)
                return Fail(tally, type, c, r.why);
            if (r.outcome.status != CallOutcome::Status::Trap)
                return Fail(tally, type, c, "did not trap, expected \"" + c.value("text", "") + "\"");
            if (type == "assert_exhaustion" && r.outcome.trap != TrapCode::StackExhausted)
                return Fail(tally, type, c, std::string("trapped with ") + r.outcome.message);
            ++tally.passed[type];
        } else if (type == "assert_invalid" || type == "assert_malformed") {
            if (c.value("module_type", "binary") != "binary") {
                ++tally.textModules;
                return;
            }
            // Here a null module is the pass: the assertion holds when compilation is refused.
            if (Compile(c))
                return Fail(tally, type, c, "compiles, expected \"" + c.value("text", "") + "\"");
            ++tally.passed[type];
        } else if (type == "assert_unlinkable" || type == "assert_uninstantiable") {
            auto module = Compile(c);
            if (!module)
                return Fail(tally, type, c, "does not compile: " + error_);
            // No instance number is requested, so current_ still names the earlier module and the
            // commands that follow keep addressing it.
            const CallOutcome o = store_->Instantiate(*linker_, *module, &error_);
            // An import that cannot be satisfied is an Error, found before any code runs. A module
            // that links but stops while being initialised or in its start function is a Trap.
            const auto want =
                type == "assert_unlinkable" ? CallOutcome::Status::Error : CallOutcome::Status::Trap;
            if (o.status != want)
                return Fail(tally, type, c,
                            std::string(o.ok() ? "instantiates" : "fails the other way: ") + error_ +
                                ", expected \"" + c.value("text", "") + "\"");
            // Initialisation may have placed this module's functions in a shared table before the
            // trap, and later commands can still call them.
            if (o.status == CallOutcome::Status::Trap)
                modules_.push_back(module); // its objects stay in the store; keep its code too
            ++tally.passed[type];
        } else {
            // Counted as a failure, so that a kind of command this program does not handle cannot
            // go unnoticed.
            Fail(tally, type.empty() ? "command" : type, c, "unknown command");
        }
    }
};

} // namespace

// Exits with 0 when everything passed, 1 on a failed assertion or unreadable file, and 2 on wrong
// usage.
int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <folder of converted files> <name>...\n", argv[0]);
        return 2;
    }
    const std::string folder = argv[1];
    Tally total;
    int run = 0, refused = 0, broken = 0;
    for (const bool optimizing : {true, false})
        for (int i = 2; i < argc; ++i) {
            const std::string name = argv[i];
            if (const char* why = RefusalReason(name)) {
                // Refusal does not depend on the road, so it is reported and counted in the first
                // round only.
                if (optimizing) {
                    std::printf("%-28s refused: %s\n", name.c_str(), why);
                    ++refused;
                }
                continue;
            }
            Tally t;
            // A fresh engine and store for each file and road, so nothing carries over from one
            // run to the next.
            FileRun file(folder, name, optimizing);
            if (!file.Run(t))
                ++broken;
            std::uint64_t passed = 0;
            for (const auto& [k, v] : t.passed)
                passed += v;
            const std::string label = optimizing ? name : name + " (plain)";
            std::printf("%-28s %6llu passed %4llu failed%s\n", label.c_str(), static_cast<unsigned long long>(passed),
                        static_cast<unsigned long long>(t.Failed()), t.textModules ? " (text modules skipped)" : "");
            total.Add(t);
            // Counts runs, not names: three names of which one is refused give 4 run and 1
            // refused. An unreadable file is included here and also counted as broken, once per
            // road.
            ++run;
        }
    std::printf("\nfiles: %d run, %d refused, %d unreadable\n", run, refused, broken);
    std::map<std::string, std::uint64_t> kinds = total.passed;
    // Adding zero creates the key, so a kind that failed every time and never entered passed still
    // gets its line.
    for (const auto& [k, v] : total.failed)
        kinds[k] += 0;
    // Walks the separate kinds map, because operator[] below may insert missing kinds into the
    // totals.
    for (const auto& [k, v] : kinds)
        std::printf("  %-22s %6llu passed %4llu failed\n", k.c_str(), static_cast<unsigned long long>(total.passed[k]),
                    static_cast<unsigned long long>(total.failed[k]));
    std::printf("  %-22s %6llu (the runtime reads binary modules only)\n", "text modules skipped",
                static_cast<unsigned long long>(total.textModules));
    // Refused files and skipped text modules do not affect the exit code.
    return total.Failed() == 0 && broken == 0 ? 0 : 1;
}
