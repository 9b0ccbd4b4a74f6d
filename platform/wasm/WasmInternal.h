#pragma once

// Shared between the decoder, the instantiation code and the interpreter: the decoded
// module, its pre-decoded function bodies, and the instances a store holds.

#include "platform/wasm/WasmRuntime.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tonewell::wasm {

constexpr std::uint32_t kPageSize = 65536;
constexpr std::uint32_t kMaxPages = 65536;
constexpr std::uint64_t kNoMax = UINT64_MAX;

// Internal value types; Unknown stands for the polymorphic stack of unreachable code.
enum class VT : std::uint8_t { I32, I64, F32, F64, FuncRef, ExternRef, Unknown };

inline ValueType ToPublic(VT t) { return static_cast<ValueType>(t); }
inline VT FromPublic(ValueType t) { return static_cast<VT>(t); }
inline bool IsRef(VT t) { return t == VT::FuncRef || t == VT::ExternRef; }

struct FuncTypeI {
    std::vector<VT> params, results;
    FunctionType pub; // the same, for callers outside
};

struct Limits {
    std::uint64_t min = 0;
    std::uint64_t max = kNoMax;
};

struct TableType {
    VT elem = VT::FuncRef;
    Limits limits;
};

// A constant expression, already checked: one value or a reference to a global/function.
struct ConstExpr {
    enum class Kind : std::uint8_t { Value, GlobalGet, RefFunc, RefNull } kind = Kind::Value;
    std::uint64_t bits = 0;
    std::uint32_t index = 0;
};

struct GlobalDef {
    VT type = VT::I32;
    bool mut = false;
    ConstExpr init;
};

struct ImportDef {
    std::string module, name;
    ExternKind kind = ExternKind::Function;
    std::uint32_t typeIndex = 0; // functions
};

struct ExportDef {
    std::string name;
    ExternKind kind = ExternKind::Function;
    std::uint32_t index = 0;
};

// Element items take four bytes each, as a segment holds up to one per input byte: a
// function index, a null reference, or kElemGlobal | the index of an imported global.
constexpr std::uint32_t kElemNull = UINT32_MAX;
constexpr std::uint32_t kElemGlobal = 0x80000000u;

struct ElemSegment {
    enum class Mode : std::uint8_t { Active, Passive, Declarative } mode = Mode::Passive;
    VT type = VT::FuncRef;
    std::uint32_t table = 0;
    ConstExpr offset;
    std::vector<std::uint32_t> items;
};

struct DataSegment {
    bool active = false;
    std::uint32_t memory = 0;
    ConstExpr offset;
    std::uint32_t begin = 0, size = 0; // into Module::Impl::bytes
};

// One pre-decoded instruction. Branch targets are instruction indices; a branch carries the
// stack height (slots above the frame base) its values move to and how many it carries.
// The fused forms name their operands as frame slots (locals and operand stack alike, as
// the validator knows every stack height): x and y are read, d is written, and h is the
// stack height after the instruction. handler is the interpreter's code for op, set once the
// module is decoded. The plain forms find the stack at the height hb the validator knew
// before them, so the fused ones never keep a stack pointer.
struct Instr {
    std::uint16_t op = 0;
    std::uint32_t a = 0;
    std::uint64_t b = 0;
    std::uint32_t x = 0, y = 0, d = 0, h = 0;
    std::uint32_t hb = 0;
    std::uint32_t c = 0; // the store offset of the forms that end in an f32 store
    const void* handler = nullptr;
};

struct CompiledFunc {
    std::uint32_t typeIndex = 0;
    std::uint32_t params = 0, results = 0;
    std::uint32_t locals = 0;    // beyond the parameters
    std::uint32_t maxHeight = 0; // slots above the frame base, locals included
    std::vector<Instr> code;
};

struct Module::Impl {
    std::vector<std::uint8_t> bytes; // copy of the module, data segments point into it
    std::vector<FuncTypeI> types;
    std::vector<std::uint32_t> canonType; // first type index structurally equal to each type
    std::vector<ImportDef> importDefs;
    std::vector<std::uint32_t> funcTypes; // per function index, imports first
    std::uint32_t importedFuncs = 0, importedTables = 0, importedMemories = 0, importedGlobals = 0;
    std::vector<TableType> tables;
    std::vector<Limits> memories;
    std::vector<GlobalDef> globals; // imported ones first (init unused)
    std::vector<ExportDef> exportDefs;
    std::int64_t start = -1;
    std::vector<ElemSegment> elems;
    std::vector<DataSegment> datas;
    std::vector<CompiledFunc> code; // defined functions only
    std::vector<Module::ImportInfo> imports;
    std::vector<Module::ExportInfo> exports;
    std::uint64_t validationWork = 0; // values moved or compared while checking the module
};

struct Engine::Impl {
    EngineConfig config;
    std::atomic<std::uint64_t> epoch{0};
};

struct Instance;

struct FuncInst {
    Instance* instance = nullptr; // null for host functions
    const CompiledFunc* code = nullptr;
    const Module::Impl* module = nullptr;
    const FuncTypeI* type = nullptr;
    std::uint32_t canonType = 0;
    HostCallback callback = nullptr;
    void* env = nullptr;
    std::uint32_t storeIndex = 0; // position in Store::Impl::funcs; references are this + 1
};

struct MemoryInst {
    std::uint8_t* base = nullptr;
    std::uint64_t size = 0;      // bytes
    std::uint64_t reserved = 0;  // bytes of address space held
    std::uint64_t maxPages = 0;  // grow limit: the declared maximum within the store's limit
    std::uint64_t declaredMax = kNoMax; // pages, as the type says (imports are matched on it)
    std::uint32_t storeIndex = 0;
    ~MemoryInst();
};

struct TableInst {
    VT elem = VT::FuncRef;
    std::vector<std::uint64_t> refs; // capacity reserved to maxSize up front
    std::uint64_t maxSize = 0;
    std::uint64_t declaredMax = kNoMax;
    std::uint32_t storeIndex = 0;
};

// A global lives in the store, not in its instance: an imported mutable global is the
// exporter's own cell.
struct GlobalInst {
    VT type = VT::I32;
    bool mut = false;
    std::uint64_t value = 0;
    std::uint32_t storeIndex = 0;
};

// Reference values: funcref is the store's function number + 1, null is 0. Externref is
// an opaque 64-bit value, null 0.
struct Instance {
    const Module::Impl* module = nullptr;
    std::vector<FuncInst*> funcs;
    std::vector<TableInst*> tables;
    std::vector<MemoryInst*> memories;
    MemoryInst* mem0 = nullptr;
    std::vector<GlobalInst*> globals;
    std::vector<std::vector<std::uint64_t>> elems; // resolved references; emptied by elem.drop
    std::vector<std::uint8_t> dataDropped;
};

struct Frame {
    const Instr* pc;
    std::uint64_t* fp;
    FuncInst* func;
};

struct Store::Impl {
    const Engine::Impl* engine = nullptr;
    void* data = nullptr;
    StoreLimits limits;
    std::uint64_t deadline = UINT64_MAX;
    std::unique_ptr<std::uint64_t[]> slots;
    std::size_t slotCount = 0;
    std::unique_ptr<Frame[]> frames;
    std::size_t frameCount = 0;
    std::vector<std::unique_ptr<FuncInst>> funcs;
    std::vector<std::unique_ptr<MemoryInst>> memories;
    std::vector<std::unique_ptr<TableInst>> tables;
    std::vector<std::unique_ptr<GlobalInst>> globals;
    // Every instance ever started, failed ones too: a failed instantiation may already have
    // written references to its functions into an imported table, so its objects stay.
    std::vector<std::unique_ptr<Instance>> instances;
    std::uint32_t liveInstances = 0; // the successful ones, which the instance limit counts
    std::vector<std::shared_ptr<const Module>> modules; // keeps code alive
    Instance* main = nullptr; // the first instance: exports are looked up here

    // Runs func with its arguments in slots[0..params). Results land in slots[0..results).
    TrapCode Invoke(FuncInst* func);

    // The stereo frames of a CallFrames; done counts the frames that returned.
    struct Frames {
        const float* inLeft;
        const float* inRight;
        float* outLeft;
        float* outRight;
        std::size_t count;
        std::size_t done;
    };
    // Runs func (f32, f32) -> (f32, f32) over the frames.
    TrapCode InvokeFrames(FuncInst* func, Frames& frames);
};

// Op codes of the pre-decoded form. Values below 0x100 are the binary opcodes where the
// operation maps one to one; the rest are ours.
enum Op : std::uint16_t {
    OpUnreachable = 0x00,
    OpNop = 0x01,
    OpReturn = 0x0F,
    OpCall = 0x10,
    OpCallIndirect = 0x11, // a = type index, b = table
    OpDrop = 0x1A,
    OpSelect = 0x1B,
    OpLocalGet = 0x20,
    OpLocalSet = 0x21,
    OpLocalTee = 0x22,
    OpGlobalGet = 0x23,
    OpGlobalSet = 0x24,
    OpTableGet = 0x25,
    OpTableSet = 0x26,
    OpMemorySize = 0x3F,
    OpMemoryGrow = 0x40,
    OpI32Const = 0x41,
    OpI64Const = 0x42,
    OpF32Const = 0x43,
    OpF64Const = 0x44,
    OpRefNull = 0xD0,
    OpRefIsNull = 0xD1,
    OpRefFunc = 0xD2,
    // 0x100 + sub-opcode of the 0xFC prefix
    OpPrefixFC = 0x100,
    OpBr = 0x200,      // a = target, b = height << 32 | arity
    OpBrIf,            // same
    OpBrUnless,        // a = target (if without taking values along)
    OpBrTable,         // a = count; count + 1 OpBrEntry follow
    OpBrEntry,
    OpEpoch,           // function entry and loop heads
    OpData,            // padding (never executed)
    OpCopy,            // fp[d] = fp[x]
    OpBrLoop,          // br to a loop head, no values: a = past the head, height in b as for OpBr
    OpLoadF32Addr,     // fp[y] = u32(fp[x] + low half of b); fp[d] = the f32 at fp[y] + high half
    OpSetK,            // fp[d] = b
    OpMulLoadF32,      // fp[d] = fp[x] * the f32 loaded as for OpLoadR from fp[y]
    OpMacF32,          // fp[d] = fp[x] * fp[y] + fp[a]
    OpMacLoadF32,      // fp[d] = fp[x] * (the f32 loaded from fp[y]) + fp[a]
    OpAddLoadF32,      // fp[d] = fp[x] + the f32 loaded from fp[y]
    OpSubLoadF32,      // fp[d] = fp[x] - the f32 loaded from fp[y]
    OpMsubF32,         // fp[d] = fp[a] - fp[x] * fp[y]
    OpMsubLoadF32,     // fp[d] = fp[a] - fp[x] * (the f32 loaded from fp[y])
    // The f32 forms above and the f32 add, subtract and multiply of two slots, whose result
    // goes straight to memory at u32(fp[d]) + c instead of into slot d.
    OpMulLoadF32Store,
    OpMacF32Store,
    OpMacLoadF32Store,
    OpAddLoadF32Store,
    OpSubLoadF32Store,
    OpMsubF32Store,
    OpMsubLoadF32Store,
    OpAddF32Store,
    OpSubF32Store,
    OpMulF32Store,
    // fp[d] = fp[a] op (the f32 loaded as for OpLoadF32Addr, which also sets fp[y]).
    OpAddLoadF32Addr,
    OpSubLoadF32Addr,
    OpMulLoadF32Addr,
    // Two products over loads from the same base slot y: fp[d] = fp[a] * (the f32 at
    // u32(fp[y] + c)) minus or plus fp[x] * (the f32 loaded as for OpLoadR from fp[y]).
    OpMulMsubLoadF32,
    OpMulMacLoadF32,
    // Fused forms, + the binary opcode of the operation they stand for.
    OpBinRR = 0x300,   // fp[d] = fp[x] op fp[y]
    OpBinRK = 0x400,   // fp[d] = fp[x] op b
    OpBrCmpRR = 0x500, // branch to a (height d, no values) when fp[x] op fp[y]
    OpBrCmpRK = 0x600, // same against b
    OpLoadR = 0x700,   // fp[d] = load at u32(fp[x] + low half of b) + high half of b
    OpStoreR = 0x800,  // store fp[y] at the address as for OpLoadR
    // Branches back to a loop head: the epoch check of the head is theirs, and a points
    // past it.
    OpBrCmpRRLoop = 0x900, // as OpBrCmpRR
    OpBrCmpRKLoop = 0xA00, // as OpBrCmpRK
    OpIncBrLoop = 0xB00,   // fp[x] = u32(fp[x] + y), then as OpBrCmpRKLoop (i32 compares)
    OpCopyIncBrLoop = 0xC00, // fp[d] = fp[h], then as OpIncBrLoop
    // A second counter stepped first: fp[c] = u32(fp[c] + high half of b), then as the form
    // without it (whose compare reads the low half).
    OpStepIncBrLoop = 0xD00,
    OpStepCopyIncBrLoop = 0xE00,
    OpLimit = 0xF00,
};

// Binary operations with fused forms, with the operand conversion and the result. The same
// list serves the decoder (which ones fuse) and the interpreter (their code).
#define TONEWELL_WASM_FUSED_BINOPS(X)                                                                                  \
    X(0x46, U32, a == b ? 1u : 0u)                                                                                     \
    X(0x47, U32, a != b ? 1u : 0u)                                                                                     \
    X(0x48, S32, a < b ? 1u : 0u)                                                                                      \
    X(0x49, U32, a < b ? 1u : 0u)                                                                                      \
    X(0x4A, S32, a > b ? 1u : 0u)                                                                                      \
    X(0x4B, U32, a > b ? 1u : 0u)                                                                                      \
    X(0x4C, S32, a <= b ? 1u : 0u)                                                                                     \
    X(0x4D, U32, a <= b ? 1u : 0u)                                                                                     \
    X(0x4E, S32, a >= b ? 1u : 0u)                                                                                     \
    X(0x4F, U32, a >= b ? 1u : 0u)                                                                                     \
    X(0x5B, F32, a == b ? 1u : 0u)                                                                                     \
    X(0x5C, F32, a != b ? 1u : 0u)                                                                                     \
    X(0x5D, F32, a < b ? 1u : 0u)                                                                                      \
    X(0x5E, F32, a > b ? 1u : 0u)                                                                                      \
    X(0x5F, F32, a <= b ? 1u : 0u)                                                                                     \
    X(0x60, F32, a >= b ? 1u : 0u)                                                                                     \
    X(0x6A, U32, static_cast<std::uint32_t>(a + b))                                                                    \
    X(0x6B, U32, static_cast<std::uint32_t>(a - b))                                                                    \
    X(0x6C, U32, static_cast<std::uint32_t>(a * b))                                                                    \
    X(0x71, U32, a & b)                                                                                                \
    X(0x72, U32, a | b)                                                                                                \
    X(0x73, U32, a ^ b)                                                                                                \
    X(0x74, U32, static_cast<std::uint32_t>(a << (b & 31)))                                                            \
    X(0x75, U32, static_cast<std::uint32_t>(static_cast<std::int32_t>(a) >> (b & 31)))                                 \
    X(0x76, U32, a >> (b & 31))                                                                                        \
    X(0x7C, std::uint64_t, a + b)                                                                                      \
    X(0x7D, std::uint64_t, a - b)                                                                                      \
    X(0x7E, std::uint64_t, a * b)                                                                                      \
    X(0x83, std::uint64_t, a & b)                                                                                      \
    X(0x84, std::uint64_t, a | b)                                                                                      \
    X(0x85, std::uint64_t, a ^ b)                                                                                      \
    X(0x86, std::uint64_t, a << (b & 63))                                                                              \
    X(0x88, std::uint64_t, a >> (b & 63))                                                                              \
    X(0x92, F32, Bits(a + b))                                                                                          \
    X(0x93, F32, Bits(a - b))                                                                                          \
    X(0x94, F32, Bits(a * b))                                                                                          \
    X(0x95, F32, Bits(a / b))                                                                                          \
    X(0xA0, F64, Bits(a + b))                                                                                          \
    X(0xA1, F64, Bits(a - b))                                                                                          \
    X(0xA2, F64, Bits(a * b))                                                                                          \
    X(0xA3, F64, Bits(a / b))

// The compares among them, which also fuse with a following br_if.
inline bool IsFusedCompare(std::uint16_t op) { return (op >= 0x46 && op <= 0x4F) || (op >= 0x5B && op <= 0x60); }

inline bool IsFusedBinop(std::uint16_t op) {
    switch (op) {
#define TONEWELL_WASM_CASE(code, conv, expr) case code:
        TONEWELL_WASM_FUSED_BINOPS(TONEWELL_WASM_CASE)
#undef TONEWELL_WASM_CASE
        return true;
    default: return false;
    }
}

bool DecodeModule(Module::Impl& m, const EngineConfig& config, std::string* error);

// Points every instruction at the interpreter's code for its op (direct threading).
void ThreadCode(std::vector<Instr>& code);

// Address space for a linear memory: reserved, readable and writable, zero-filled, committed
// lazily by the system. Kept behind two functions so another system's call can take over.
std::uint8_t* ReserveMemory(std::uint64_t bytes);
void ReleaseMemory(std::uint8_t* base, std::uint64_t bytes);

} // namespace tonewell::wasm
