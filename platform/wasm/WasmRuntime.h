#pragma once

// A small WebAssembly runtime of our own: a decoder and validator, a linker of host
// functions, stores with resource limits, and an interpreter that a shared epoch
// counter can stop. It runs user effects, so every module is hostile until validated:
// nothing a module holds may crash the host, allocate without bound or run forever.
//
// Threads: Engine::IncrementEpoch may run on any thread at any time. Everything else on
// a Store (instantiate, call, memory) runs on one thread at a time, chosen by the caller.
// Store::Call allocates nothing, takes no lock and does no I/O once the store is
// instantiated, so it may run on the audio thread.
//
// Accepted: the MVP with mutable globals, multi-value, sign extension, non-trapping
// float-to-int, bulk memory and reference types. Refused at compile time with a message
// naming the feature: SIMD, threads and atomics, exception handling, tail calls, typed
// function references and GC, memory64, shared memories, multiple memories in
// instructions. A module may declare a second memory; the store's limit refuses it (or the
// compiler, with EngineConfig::multiMemory off).
//
// Imports: host functions, and any item of the same store (a host-made global, table or
// memory, or another instance's export), through the linker.
//
// Lifetimes: the engine outlives its modules, linkers and stores; a module outlives every
// store it was instantiated in (or is handed over as a shared_ptr, which the store keeps).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tonewell::wasm {

enum class ValueType : std::uint8_t { I32, I64, F32, F64, FuncRef, ExternRef };

struct Value {
    ValueType type = ValueType::I32;
    union {
        std::int32_t i32;
        std::int64_t i64;
        float f32;
        double f64;
        std::uint64_t bits;
    };
    Value() : bits(0) {}
    static Value I32(std::int32_t v) { Value r; r.type = ValueType::I32; r.i32 = v; return r; }
    static Value I64(std::int64_t v) { Value r; r.type = ValueType::I64; r.i64 = v; return r; }
    static Value F32(float v) { Value r; r.type = ValueType::F32; r.f32 = v; return r; }
    static Value F64(double v) { Value r; r.type = ValueType::F64; r.f64 = v; return r; }
};

struct FunctionType {
    std::vector<ValueType> params;
    std::vector<ValueType> results;
    bool operator==(const FunctionType&) const = default;
};

// Settings applied before the engine is made. The proposals that must stay off are
// refused at compile time when a module uses them.
struct EngineConfig {
    bool epochInterruption = true;
    std::size_t maxStackBytes = 262144; // interpreter value and frame stack per store
    bool optimizingCompiler = true;     // fused register forms of the hot sequences; off: one per opcode
    bool threads = false;
    bool sharedMemory = false;
    bool garbageCollection = false;
    bool exceptionHandling = false;
    bool stackSwitching = false;
    bool memory64 = false;
    // More than one memory declared (imported or defined): on, as in the multi-memory proposal,
    // leaves the refusal to the store's memory limit at instantiation; off refuses the module
    // at compile time, as WebAssembly 2.0 does. Instructions only ever address memory 0.
    bool multiMemory = true;
};

// Why a call or an instantiation stopped. Messages are static texts (no allocation).
enum class TrapCode : std::uint8_t {
    None,
    Interrupt,             // the epoch deadline passed
    Unreachable,
    MemoryOutOfBounds,
    TableOutOfBounds,
    IndirectCallToNull,
    IndirectCallTypeMismatch,
    IntegerOverflow,
    IntegerDivideByZero,
    InvalidConversionToInteger,
    StackExhausted,
    HostTrap,              // a host function reported a trap
};
const char* TrapMessage(TrapCode code);

class Engine {
public:
    // Null with *error set when the configuration is refused: threads, sharedMemory,
    // garbageCollection, exceptionHandling, stackSwitching or memory64 switched on, or a
    // stack outside 4 KiB..1 GiB. epochInterruption false means deadlines are never
    // checked (SetEpochDeadline has no effect). Three quarters of maxStackBytes hold
    // values and locals, one quarter call frames.
    static std::unique_ptr<Engine> Create(const EngineConfig& config, std::string* error);
    ~Engine();

    void IncrementEpoch();              // any thread, lock-free
    std::uint64_t CurrentEpoch() const; // any thread, lock-free
    const EngineConfig& Config() const;

    struct Impl;
    Impl& impl() const { return *impl_; }

private:
    explicit Engine(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

enum class ExternKind : std::uint8_t { Function, Table, Memory, Global };

// A decoded and validated module. Immutable once compiled; may be instantiated in
// several stores.
class Module {
public:
    // Null with *error set when the bytes are not a valid module this runtime accepts.
    static std::shared_ptr<const Module> Compile(const Engine& engine, std::span<const std::uint8_t> bytes,
                                                 std::string* error);
    ~Module();

    struct ImportInfo { std::string module, name; ExternKind kind; };
    struct ExportInfo { std::string name; ExternKind kind; };
    const std::vector<ImportInfo>& Imports() const;
    const std::vector<ExportInfo>& Exports() const;

    struct Impl;
    const Impl& impl() const { return *impl_; }

private:
    explicit Module(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// An item a store holds, by its kind and its number among the store's items of that kind.
// Plain data. A function's item has the same number as its Function handle.
struct Extern {
    ExternKind kind = ExternKind::Function;
    std::uint32_t index = UINT32_MAX;
    bool valid() const { return index != UINT32_MAX; }
};

class Store;

// A host function. Arguments arrive in the function type's parameter order; results
// must be written in its result order. Return false (and a code other than None) to trap;
// false with None traps as HostTrap. Called on the thread that called into the guest; must
// follow that thread's rules, and must not call into the same store.
using HostCallback = bool (*)(void* env, const Value* args, std::size_t argCount, Value* results,
                              std::size_t resultCount, TrapCode* trap);

class Linker {
public:
    explicit Linker(const Engine& engine);
    ~Linker();
    // False with *error set when (module, name) is already defined, or the type has more
    // than 16 parameters or results. The linker may be freed once stores are instantiated.
    bool DefineFunction(std::string_view module, std::string_view name, const FunctionType& type,
                        HostCallback callback, void* env, std::string* error);
    // Makes an item of store importable under (module, name), for later instances in that
    // same store only (another store refuses the import). False as above on a duplicate.
    bool DefineExtern(std::string_view module, std::string_view name, const Store& store, Extern item,
                      std::string* error);

    struct Impl;
    const Impl& impl() const { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

struct StoreLimits {
    std::size_t memoryBytes = 268435456;
    std::uint32_t tableElements = 100000;
    std::uint32_t instances = 1;
    std::uint32_t tables = 4;
    std::uint32_t memories = 1;
};

// A handle to an exported function of the store's instance. Plain data: copying it is free.
struct Function {
    std::uint32_t index = UINT32_MAX;
    bool valid() const { return index != UINT32_MAX; }
};

struct CallOutcome {
    enum class Status : std::uint8_t { Ok, Error, Trap };
    Status status = Status::Ok;
    TrapCode trap = TrapCode::None;
    const char* message = ""; // static text: the trap's message or the call error's reason
    bool ok() const { return status == Status::Ok; }
};

class Store {
public:
    Store(const Engine& engine, void* data);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    void* Data() const;
    void SetLimits(const StoreLimits& limits); // before Instantiate
    // The next guest code stops with TrapCode::Interrupt once the engine's epoch
    // reaches current + ticks (checked at function entry and loop heads). A new store has
    // no deadline. Zero ticks: the next call traps at once.
    void SetEpochDeadline(std::uint64_t ticksFromNow);

    // Links the imports, applies the limits, initialises memory, tables and globals and
    // runs the start function. Status Error with *error set when linking or a limit
    // refuses; Status Trap when the start function traps (the message names the trap).
    // At most one instance per store when the instance limit is 1. Errors read, e.g.,
    // "unknown import: env::foo", "incompatible import type for host::read_param",
    // "initial memory of ... bytes exceeds the limit of ... bytes". An active segment out
    // of range traps (MemoryOutOfBounds / TableOutOfBounds). A failed instantiation leaves
    // the store as it was, except that a trap in a segment or the start function leaves the
    // new instance's objects in the store (references to them may have reached an imported
    // table); only successful instances count against the instance limit. The module must
    // outlive the store; the shared_ptr overload keeps it alive instead. *instance, when
    // given, receives the new instance's number on success.
    CallOutcome Instantiate(const Linker& linker, const Module& module, std::string* error,
                            std::uint32_t* instance = nullptr);
    CallOutcome Instantiate(const Linker& linker, std::shared_ptr<const Module> module, std::string* error);

    // Looks up an export of the instance. False when there is none.
    bool LookupExport(std::string_view name, ExternKind* kind, Function* function) const;
    // The same for any instance the store holds, by its number.
    bool LookupExport(std::uint32_t instance, std::string_view name, Extern* item) const;
    const FunctionType* TypeOf(Function function) const;

    // Items the host makes for instances to import. Invalid when the store's limits refuse
    // them (memory and table limits apply as for an instance's own).
    Extern NewGlobal(const Value& value, bool mut);
    Extern NewTable(ValueType elem, std::uint32_t min, std::uint64_t max); // UINT64_MAX: no maximum
    Extern NewMemory(std::uint32_t minPages, std::uint64_t maxPages);      // UINT64_MAX: no maximum
    // A global's current value; a value of type I32 and bits 0 for an item that is no global.
    Value GlobalValue(Extern global) const;

    // Calls an exported function. Argument types must match the function's parameters
    // and resultCount its result count, else Status Error. Allocation-free. After a trap
    // the store stays usable (memory and globals keep what the guest wrote before it).
    CallOutcome Call(Function function, const Value* args, std::size_t argCount, Value* results,
                     std::size_t resultCount);

    // A block of frames through a function of type (f32, f32) -> (f32, f32): one call per
    // frame, frame i taking in*[i] and giving out*[i] (out may be in), all inside one entry
    // into the interpreter. *done is the number of frames that returned; a trap ends the
    // block at the frame that trapped, and its outputs stay as they were. Allocation-free.
    CallOutcome CallFrames(Function function, const float* inLeft, const float* inRight, float* outLeft,
                           float* outRight, std::size_t frames, std::size_t* done);

    // The instance's linear memory 0, or null and 0 when it has none. The pointer stays
    // valid for the store's life: growth never moves the memory.
    std::uint8_t* MemoryData();
    std::size_t MemorySize() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace tonewell::wasm
