// The interpreter: one loop over pre-decoded instructions with an explicit frame stack, so
// guest recursion never grows the native stack. Values are untyped 64-bit slots; the
// validator already proved every access well typed. Nothing here allocates.

#include "platform/wasm/WasmInternal.h"

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace tonewell::wasm {
namespace {

// Length of the two arrays that callHost builds on the native stack. It indexes them by parameter
// and result count, so a host signature may have up to 16 of each; raising a host function's arity
// beyond that means raising this first.
constexpr std::size_t kMaxHostValues = 16;

// Slot readers. This one drops the upper 32 bits, so a 32-bit operand reads the same whatever the
// upper half of its slot holds.
inline std::uint32_t U32(std::uint64_t s) { return static_cast<std::uint32_t>(s); }
// The step through uint32_t discards the upper half before the sign is applied: a slot holding
// 0x00000000FFFFFFFF reads as -1.
inline std::int32_t S32(std::uint64_t s) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(s)); }
// Reinterprets bits and does not convert a number: a low half of 0x3F800000 reads as 1.0f.
inline float F32(std::uint64_t s) { return std::bit_cast<float>(static_cast<std::uint32_t>(s)); }
inline double F64(std::uint64_t s) { return std::bit_cast<double>(s); }
// The 32-bit pattern is zero-extended on return, so an f32 result leaves the upper half of its
// slot clear. The overload for double lets the same macro text serve both widths.
inline std::uint64_t Bits(float f) { return std::bit_cast<std::uint32_t>(f); }
inline std::uint64_t Bits(double d) { return std::bit_cast<std::uint64_t>(d); }

// WebAssembly minimum, which differs from std::fmin: one NaN operand is enough to make the result
// NaN, and -0 counts as smaller than +0.
template <typename T>
T FMin(T a, T b) {
    // Must come first, because comparisons with NaN are false and the last line would then return
    // b, even when a was the NaN.
    if (std::isnan(a) || std::isnan(b))
        return std::numeric_limits<T>::quiet_NaN();
    // +0 and -0 compare equal, so only the sign bit can separate them. FMin(+0, -0) finds no sign
    // on a and returns b, which is -0; FMin(-0, +0) returns a, again -0.
    if (a == 0 && b == 0)
        return std::signbit(a) ? a : b;
    return a < b ? a : b;
}

// Mirror of FMin: NaN wins over a number, and +0 counts as larger than -0.
template <typename T>
T FMax(T a, T b) {
    if (std::isnan(a) || std::isnan(b))
        return std::numeric_limits<T>::quiet_NaN();
    // FMax(-0, +0) sees the sign on a and returns b, +0. The result is -0 only when both operands
    // are -0.
    if (a == 0 && b == 0)
        return std::signbit(a) ? b : a;
    return a > b ? a : b;
}

// A NaN operand of the rounding operations comes back quiet with its payload kept (a
// canonical NaN stays canonical): the C library hands a signalling NaN back unchanged.
inline float Quieted(float x) { return std::bit_cast<float>(std::bit_cast<std::uint32_t>(x) | 0x00400000u); }
// Same operation for double: the quiet flag is the top fraction bit, bit 51 here and bit 22 in a
// float. Setting it on a NaN that is already quiet changes nothing.
inline double Quieted(double x) {
    return std::bit_cast<double>(std::bit_cast<std::uint64_t>(x) | 0x0008000000000000ull);
}

// The four rounding templates share one shape: NaN is handled before the library call, and other
// inputs, infinities included, go to the C++ function.
template <typename T>
T Ceil(T x) {
    return std::isnan(x) ? Quieted(x) : std::ceil(x);
}
template <typename T>
T Floor(T x) {
    return std::isnan(x) ? Quieted(x) : std::floor(x);
}
template <typename T>
T Trunc(T x) {
    return std::isnan(x) ? Quieted(x) : std::trunc(x);
}
template <typename T>
T Nearest(T x) {
    // nearbyint follows the thread's current rounding mode, so the required ties-to-even result
    // depends on that mode being the default: 2.5 gives 2 and 3.5 gives 4. std::round would give 3
    // for 2.5.
    return std::isnan(x) ? Quieted(x) : std::nearbyint(x);
}

// Range checks for float to integer truncation: the bounds are exact powers of two.
template <typename F>
bool FitsI32(F x) {
    // Truncation drops the fraction, so -2147483648.9 still becomes -2147483648 and has to pass;
    // hence the strict comparison with the next integer down. A double holds both bounds exactly.
    return x > static_cast<F>(-2147483649.0) && x < static_cast<F>(2147483648.0);
}
template <>
bool FitsI32<float>(float x) {
    // A float cannot hold -2147483649; the generic bound would round to -2147483648 and its strict
    // comparison would reject that valid value. No float lies between the two numbers, so >=
    // accepts exactly the inputs that fit.
    return x >= -2147483648.0f && x < 2147483648.0f;
}
template <typename F>
bool FitsU32(F x) {
    // Fractions above -1 truncate to zero and pass: -0.9 is accepted, -1.0 is not. Both bounds are
    // exact in float and in double.
    return x > static_cast<F>(-1.0) && x < static_cast<F>(4294967296.0);
}
template <typename F>
bool FitsI64(F x) {
    // The lower bound is inclusive for the same reason as in the float form of FitsI32: neither
    // float nor double has a value between -2^63 - 1 and -2^63. The upper bound 2^63 itself does
    // not fit and is excluded.
    return x >= static_cast<F>(-9223372036854775808.0) && x < static_cast<F>(9223372036854775808.0);
}
template <typename F>
bool FitsU64(F x) {
    // As FitsU32, with 2^64 as the first value that no longer fits.
    return x > static_cast<F>(-1.0) && x < static_cast<F>(18446744073709551616.0);
}

// Conversion for the saturating opcodes, which clamp where the plain conversions trap. The tests
// before the cast are required, because casting NaN or an out-of-range value to an integer is
// undefined in C++.
template <typename I, typename F>
I Saturate(F x) {
    if (std::isnan(x))
        return 0;
    if (x <= static_cast<F>(std::numeric_limits<I>::min()))
        return std::numeric_limits<I>::min();
    // The maximum may round up when cast to F. For int32_t and float it becomes 2147483648.0f, the
    // first float that does not fit, so >= clamps it, while the next float below, 2147483520, goes
    // on to the cast.
    if (x >= static_cast<F>(std::numeric_limits<I>::max()))
        return std::numeric_limits<I>::max();
    return static_cast<I>(x);
}

// A reference is the store index plus one, so that zero can mean null: store index 0 becomes 1.
// OpCallIndirect undoes this with funcs[ref - 1], and the two have to stay in step.
inline std::uint64_t RefOf(const FuncInst* f) { return f ? static_cast<std::uint64_t>(f->storeIndex) + 1 : 0; }

// Handlers are indexed by op; the ones without their own code go through the switch.
using HandlerTable = std::array<const void*, OpLimit>;

// With table set, only fills the handler table (the labels live in this function) and
// returns; otherwise runs entry in store s.
#define TONEWELL_WASM_LOADS(X)                                                                                         \
    X(0x28, std::uint32_t, 4, v)                                                                                       \
    X(0x29, std::uint64_t, 8, v)                                                                                       \
    X(0x2A, std::uint32_t, 4, v)                                                                                       \
    X(0x2B, std::uint64_t, 8, v)                                                                                       \
    X(0x2C, std::int8_t, 1, static_cast<std::uint32_t>(static_cast<std::int32_t>(v)))                                  \
    X(0x2D, std::uint8_t, 1, static_cast<std::uint32_t>(v))                                                            \
    X(0x2E, std::int16_t, 2, static_cast<std::uint32_t>(static_cast<std::int32_t>(v)))                                 \
    X(0x2F, std::uint16_t, 2, static_cast<std::uint32_t>(v))                                                           \
    X(0x30, std::int8_t, 1, static_cast<std::uint64_t>(static_cast<std::int64_t>(v)))                                  \
    X(0x31, std::uint8_t, 1, static_cast<std::uint64_t>(v))                                                            \
    X(0x32, std::int16_t, 2, static_cast<std::uint64_t>(static_cast<std::int64_t>(v)))                                 \
    X(0x33, std::uint16_t, 2, static_cast<std::uint64_t>(v))                                                           \
    X(0x34, std::int32_t, 4, static_cast<std::uint64_t>(static_cast<std::int64_t>(v)))                                 \
    X(0x35, std::uint32_t, 4, static_cast<std::uint64_t>(v))
// Each row gives an opcode, a slot reader and an expression over a and b. The reader selects
// signed or unsigned comparison: for a = 0xFFFFFFFF and b = 1, a < b holds through S32 (-1 < 1)
// and fails through U32. The counter-loop handlers are generated from this list and their table
// entries too, so a row added here gets both.
#define TONEWELL_WASM_I32_COMPARES(X)                                                                                  \
    X(0x46, U32, a == b ? 1u : 0u)                                                                                     \
    X(0x47, U32, a != b ? 1u : 0u)                                                                                     \
    X(0x48, S32, a < b ? 1u : 0u)                                                                                      \
    X(0x49, U32, a < b ? 1u : 0u)                                                                                      \
    X(0x4A, S32, a > b ? 1u : 0u)                                                                                      \
    X(0x4B, U32, a > b ? 1u : 0u)                                                                                      \
    X(0x4C, S32, a <= b ? 1u : 0u)                                                                                     \
    X(0x4D, U32, a <= b ? 1u : 0u)                                                                                     \
    X(0x4E, S32, a >= b ? 1u : 0u)                                                                                     \
    X(0x4F, U32, a >= b ? 1u : 0u)
// Opcode and the type that is written to memory. Floating-point stores use integer types, so their
// bits pass through untouched, and the 8 and 16-bit types keep just the low part of the slot.
#define TONEWELL_WASM_STORES(X)                                                                                        \
    X(0x36, std::uint32_t)                                                                                             \
    X(0x37, std::uint64_t)                                                                                             \
    X(0x38, std::uint32_t)                                                                                             \
    X(0x39, std::uint64_t)                                                                                             \
    X(0x3A, std::uint8_t)                                                                                              \
    X(0x3B, std::uint16_t)                                                                                             \
    X(0x3C, std::uint8_t)                                                                                              \
    X(0x3D, std::uint16_t)                                                                                             \
    X(0x3E, std::uint32_t)

// The f32 forms that store their result at u32(fp[d]) + c: name, then the value from the
// operands (v is the loaded f32 where the form loads one).
#define TONEWELL_WASM_F32_STORE_FORMS(X)                                                                               \
    X(MulLoadF32, 1, F32(fp[pc->x]) * v)                                                                               \
    X(MacLoadF32, 1, F32(fp[pc->x]) * v + F32(fp[pc->a]))                                                              \
    X(AddLoadF32, 1, F32(fp[pc->x]) + v)                                                                               \
    X(SubLoadF32, 1, F32(fp[pc->x]) - v)                                                                               \
    X(MsubLoadF32, 1, F32(fp[pc->a]) - F32(fp[pc->x]) * v)                                                             \
    X(MacF32, 0, F32(fp[pc->x]) * F32(fp[pc->y]) + F32(fp[pc->a]))                                                     \
    X(MsubF32, 0, F32(fp[pc->a]) - F32(fp[pc->x]) * F32(fp[pc->y]))                                                    \
    X(AddF32, 0, F32(fp[pc->x]) + F32(fp[pc->y]))                                                                      \
    X(SubF32, 0, F32(fp[pc->x]) - F32(fp[pc->y]))                                                                      \
    X(MulF32, 0, F32(fp[pc->x]) * F32(fp[pc->y]))

// The table holds label addresses of this function, which stay valid for the program's life
// (GCC takes them for pointers to locals; clang has no such warning).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdangling-pointer"
#endif
// With a store given, the entry's arguments must already lie from slots[0] up, and its results are
// left there when None comes back. Handlers end by jumping to the handler of the next instruction;
// guest calls push a Frame and go to enter, and a trap returns straight out from any depth. A
// non-null block makes the outermost return start the next audio frame. In table mode neither s
// nor entry is touched, so both may be null.
TrapCode Run(Store::Impl* s, FuncInst* entry, HandlerTable* table, Store::Impl::Frames* block) {
    if (table) {
        HandlerTable& t = *table;
        // Fills all entries first, so an op that gets no label below decodes through the switch. A
        // fused op that has neither a label here nor a case there would end in the default case
        // and trap as Unreachable.
        t.fill(&&L_generic);
        t[OpLocalGet] = &&L_LocalGet;
        t[OpLocalSet] = &&L_LocalSet;
        t[OpLocalTee] = &&L_LocalTee;
        // One handler serves four types because pc->b already holds the slot's bit pattern.
        t[OpI32Const] = t[OpI64Const] = t[OpF32Const] = t[OpF64Const] = &&L_Const;
        t[OpCopy] = &&L_Copy;
        t[OpSetK] = &&L_SetK;
        t[OpMulLoadF32] = &&L_MulLoadF32;
        t[OpMacF32] = &&L_MacF32;
        t[OpMacLoadF32] = &&L_MacLoadF32;
        t[OpAddLoadF32] = &&L_AddLoadF32;
        t[OpSubLoadF32] = &&L_SubLoadF32;
        t[OpMsubF32] = &&L_MsubF32;
        t[OpMsubLoadF32] = &&L_MsubLoadF32;
// Takes just the name from each row; the load flag and the expression disappear into the variadic
// part. MulF32 sets t[OpMulF32Store] to L_MulF32Store.
#define FILL(name, ...) t[Op##name##Store] = &&L_##name##Store;
        TONEWELL_WASM_F32_STORE_FORMS(FILL)
#undef FILL
        t[OpAddLoadF32Addr] = &&L_AddLoadF32Addr;
        t[OpSubLoadF32Addr] = &&L_SubLoadF32Addr;
        t[OpMulLoadF32Addr] = &&L_MulLoadF32Addr;
        t[OpMulMsubLoadF32] = &&L_MulMsubLoadF32;
        t[OpMulMacLoadF32] = &&L_MulMacLoadF32;
        t[OpEpoch] = &&L_Epoch;
        t[OpBr] = &&L_Br;
        t[OpBrIf] = &&L_BrIf;
        t[OpBrUnless] = &&L_BrUnless;
// Each operator yields four table entries at base plus opcode: register with register, register
// with constant, and the two compare-and-branch variants. Add, 0x6A, would sit at OpBinRR + 0x6A,
// so the bases must lie far enough apart for the opcode ranges not to overlap. The same offset
// scheme is used for the loop, load and store families below.
#define FILL(code, conv, expr)                                                                                         \
    t[OpBinRR + code] = &&L_RR_##code;                                                                                 \
    t[OpBinRK + code] = &&L_RK_##code;                                                                                 \
    t[OpBrCmpRR + code] = &&L_BRR_##code;                                                                              \
    t[OpBrCmpRK + code] = &&L_BRK_##code;
        TONEWELL_WASM_FUSED_BINOPS(FILL)
#undef FILL
#define FILL(code, conv, expr)                                                                                         \
    t[OpBrCmpRRLoop + code] = &&L_BRRL_##code;                                                                         \
    t[OpBrCmpRKLoop + code] = &&L_BRKL_##code;
        TONEWELL_WASM_FUSED_BINOPS(FILL)
#undef FILL
#define FILL(code, conv, expr)                                                                                         \
    t[OpIncBrLoop + code] = &&L_INCL_##code;                                                                           \
    t[OpCopyIncBrLoop + code] = &&L_CINCL_##code;                                                                     \
    t[OpStepIncBrLoop + code] = &&L_SINCL_##code;                                                                     \
    t[OpStepCopyIncBrLoop + code] = &&L_SCINCL_##code;
        TONEWELL_WASM_I32_COMPARES(FILL)
#undef FILL
        t[OpBrLoop] = &&L_BrLoop;
        t[OpLoadF32Addr] = &&L_LoadF32Addr;
// The type and the value expression are not needed for registration; they are used when LOADR
// defines the label of the same code.
#define FILL(code, T, ...) t[OpLoadR + code] = &&L_LD_##code;
        TONEWELL_WASM_LOADS(FILL)
#undef FILL
#define FILL(code, T) t[OpStoreR + code] = &&L_ST_##code;
        TONEWELL_WASM_STORES(FILL)
#undef FILL
        return TrapCode::None;
    }
    // Owned by pointer and indexed by storeIndex; needed here to turn a table reference back into
    // a function.
    auto& funcs = s->funcs;
    // One past the last slot. The single slot array holds the locals and operands of all active
    // guest calls, one after another.
    std::uint64_t* const stackEnd = s->slots.get() + s->slotCount;
    Frame* const frameBase = s->frames.get();
    Frame* const frameEnd = frameBase + s->frameCount;
    // Points at the next free Frame. When it equals frameBase the entry function itself is
    // running, which is how OpReturn knows that it has reached the outermost call.
    Frame* frameTop = frameBase;
    // Kept as a reference so that each check reads the current value, whereas the deadline below
    // is copied once and stays fixed for the whole run, including all frames of a block.
    const std::atomic<std::uint64_t>& epoch = s->engine->epoch;
    const std::uint64_t limit = s->deadline;
    // First instruction of the current function. Branch targets are instruction indexes relative
    // to it, so it has to change whenever func does.
    const Instr* codeBase = nullptr;

    FuncInst* func = entry;
    // Slot 0 of the current function: parameters first, then the other locals, then operands.
    // Instruction operands are offsets from here.
    std::uint64_t* fp = s->slots.get();
    // Exact only while the switch runs. Threaded handlers address slots through fp and mostly
    // leave sp stale; L_generic rebuilds it before each use.
    std::uint64_t* sp = nullptr;
    const Instr* pc = nullptr;
    Instance* inst = nullptr;
    // Cached copies of the current instance's memory, so that a load does not go through inst.
    // They must be refreshed when the instance changes or the memory grows.
    std::uint8_t* mem = nullptr;
    std::uint64_t memSize = 0;

    // Reloads the cached memory after inst or its size has changed.
    auto refreshMemory = [&]() {
        if (inst->mem0) {
            mem = inst->mem0->base;
            memSize = inst->mem0->size;
        } else {
            // With size 0 the bounds check of a load or store fails before the null pointer could
            // be used, so an instance without memory traps.
            mem = nullptr;
            memSize = 0;
        }
    };

    // A host function: arguments at args, results written over them.
    auto callHost = [&](FuncInst* f, std::uint64_t* args) -> TrapCode {
        const FuncTypeI& t = *f->type;
        const std::size_t np = t.params.size(), nr = t.results.size();
        // Here rather than per guest call: Value's constructor clears it.
        Value hostArgs[kMaxHostValues];
        Value hostResults[kMaxHostValues];
        // Arguments are copied out of the slots in full before the call, because the results are
        // later written to the same slots.
        for (std::size_t i = 0; i < np; ++i) {
            hostArgs[i].type = ToPublic(t.params[i]);
            // 32-bit values are masked so that the host does not see leftover upper bits of the
            // slot.
            hostArgs[i].bits = t.params[i] == VT::I32 || t.params[i] == VT::F32 ? U32(args[i]) : args[i];
        }
        for (std::size_t i = 0; i < nr; ++i) {
            hostResults[i].type = ToPublic(t.results[i]);
            // A result that the callback does not set comes back as zero.
            hostResults[i].bits = 0;
        }
        TrapCode trap = TrapCode::None;
        // A false return means failure even if the callback named no trap; HostTrap then stands
        // in, so a failed call is not mistaken for None. On a true return the trap variable is
        // ignored.
        if (!f->callback(f->env, hostArgs, np, hostResults, nr, &trap))
            return trap == TrapCode::None ? TrapCode::HostTrap : trap;
        // The declared result type decides the width; the type field the callback may have changed
        // is not consulted. The first result replaces the first argument, which is where the
        // caller expects the top of its stack to begin.
        for (std::size_t i = 0; i < nr; ++i)
            args[i] = t.results[i] == VT::I32 || t.results[i] == VT::F32 ? U32(hostResults[i].bits) : hostResults[i].bits;
        return TrapCode::None;
    };

    // The entry may itself be a host function. It has no instructions, so no guest frame is set
    // up; its arguments and results use the slots from 0 up.
    if (!func->code)
        return callHost(func, fp);

// Each instruction carries the address of its own handler, so dispatch is one indirect jump
// without a lookup. Code has to pass through ThreadCode before it gets here.
#define JUMP() goto* pc->handler
// Steps to the following instruction. Handlers that branch set pc themselves and use JUMP.
#define NEXT()                                                                                                         \
    do {                                                                                                               \
        ++pc;                                                                                                          \
        JUMP();                                                                                                        \
    } while (0)

// Prologue shared by the first call, nested guest calls and the next frame of a block. It expects
// func and fp to be set and the arguments to be in place at fp.
enter : {
    const CompiledFunc* code = func->code;
    // The one slot check for the whole activation. Pushes are not checked later, so maxHeight has
    // to cover parameters, locals and the deepest operand stack. With fp at slot 100 and maxHeight
    // 20, a stack of 120 slots passes and one of 119 traps. It comes before the clearing loop,
    // which writes into that range.
    if (fp + code->maxHeight > stackEnd)
        return TrapCode::StackExhausted;
    std::uint64_t* localsEnd = fp + code->params + code->locals;
    // WebAssembly locals start at zero, and these slots may still hold values of earlier calls.
    // The parameters below them are left as the caller put them.
    for (std::uint64_t* l = fp + code->params; l < localsEnd; ++l)
        *l = 0;
    sp = localsEnd;
    pc = code->code.data();
    codeBase = pc;
    inst = func->instance;
    refreshMemory();
    JUMP();
}

// The right operand is on top, the left below it. Both are read before the result overwrites the
// left one. The macro contains its own break, so it can be used only directly in the switch, where
// the break leads to the common NEXT. The first argument is unused.
#define BIN(T_in, conv, expr)                                                                                          \
    {                                                                                                                  \
        const auto b = conv(sp[-1]);                                                                                   \
        const auto a = conv(sp[-2]);                                                                                   \
        --sp;                                                                                                          \
        sp[-1] = (expr);                                                                                               \
        break;                                                                                                         \
    }
// Replaces the top slot in place; the stack height does not change.
#define UN(conv, expr)                                                                                                 \
    {                                                                                                                  \
        const auto a = conv(sp[-1]);                                                                                   \
        sp[-1] = (expr);                                                                                               \
        break;                                                                                                         \
    }
// The sum is formed in 64 bits so that it cannot wrap back into range: address 0xFFFFFFFF with
// offset 8 gives 0x100000007 and fails the check instead of reading byte 7. memcpy is used because
// guest addresses need not be aligned.
#define LOAD(T, size, expr)                                                                                            \
    {                                                                                                                  \
        const std::uint64_t ea = static_cast<std::uint64_t>(U32(sp[-1])) + pc->a;                                      \
        if (ea + (size) > memSize)                                                                                     \
            return TrapCode::MemoryOutOfBounds;                                                                        \
        T v;                                                                                                           \
        std::memcpy(&v, mem + ea, sizeof(T));                                                                          \
        sp[-1] = (expr);                                                                                               \
        break;                                                                                                         \
    }
// The value is on top and the address below it. The check covers the full width before the first
// byte is written, so a store that straddles the end traps and leaves memory as it was.
#define STORE(T, expr)                                                                                                 \
    {                                                                                                                  \
        const std::uint64_t ea = static_cast<std::uint64_t>(U32(sp[-2])) + pc->a;                                      \
        if (ea + sizeof(T) > memSize)                                                                                  \
            return TrapCode::MemoryOutOfBounds;                                                                        \
        const T v = static_cast<T>(expr);                                                                              \
        std::memcpy(mem + ea, &v, sizeof(T));                                                                          \
        sp -= 2;                                                                                                       \
        break;                                                                                                         \
    }

L_generic:
    {
        // hb is the operand height before this instruction, counted from fp. Taking sp from it
        // lets the threaded handlers skip maintaining sp, and lets calls return without restoring
        // it.
        sp = fp + pc->hb;
        // Some ops have both a case here and a label further down; L_Br, for one, comes back to
        // its case when values have to be moved.
        switch (pc->op) {
        case OpUnreachable: return TrapCode::Unreachable;
        case OpNop:
        case OpData: break;
        case OpEpoch:
            if (epoch.load(std::memory_order_relaxed) >= limit)
                return TrapCode::Interrupt;
            break;
        case OpBr: {
        // Shared by the plain, conditional and table branches. It needs pc at the instruction that
        // holds the target, and sp just above the values carried along. The low half of b is their
        // number and the high half the destination slot: b = 0x0000000500000001 moves one value to
        // fp[5] and leaves sp at fp + 6.
        branch:
            const std::uint32_t arity = static_cast<std::uint32_t>(pc->b);
            std::uint64_t* dst = fp + (pc->b >> 32);
            std::uint64_t* src = sp - arity;
            // Nothing to do when the values already lie at the target height. Otherwise they move
            // down the stack, possibly overlapping, and copying in ascending order reads each
            // source before it is overwritten.
            if (dst != src)
                for (std::uint32_t i = 0; i < arity; ++i)
                    dst[i] = src[i];
            sp = dst + arity;
            pc = codeBase + pc->a;
            JUMP();
        }
        case OpBrIf:
            // The condition is popped first, because branch takes the carried values from directly
            // below sp.
            if (U32(*--sp) != 0)
                goto branch;
            break;
        case OpBrUnless:
            // This form moves no values, so it can set pc directly without going through branch.
            if (U32(*--sp) == 0) {
                pc = codeBase + pc->a;
                JUMP();
            }
            break;
        case OpBrTable: {
            const std::uint32_t n = pc->a;
            std::uint32_t i = U32(*--sp);
            // Index n selects the default entry, and larger indexes are clamped to it. The index
            // is unsigned, so a negative i32 also lands on the default.
            if (i > n)
                i = n;
            // The n + 1 entries follow the instruction itself. With n = 3 and index 7, i becomes 3
            // and pc moves on by 4, to the default entry, from which branch reads target, arity
            // and destination.
            pc += 1 + i;
            goto branch;
        }
        case OpReturn: {
            const std::uint32_t n = func->code->results;
            std::uint64_t* src = sp - n;
            // fp is where the caller had placed the arguments, so the results end up on the
            // caller's operand stack without another copy. The source lies at or above fp, which
            // makes the ascending order right for overlapping ranges.
            for (std::uint32_t i = 0; i < n; ++i)
                fp[i] = src[i];
            sp = fp + n;
            // No saved caller means that the entry function has returned.
            if (frameTop == frameBase) {
                if (!block)
                    return TrapCode::None;
                // The next frame of a block starts again at the entry, without leaving.
                block->outLeft[block->done] = F32(fp[0]);
                // In a block the entry works on stereo samples: f32 arguments in slots 0 and 1,
                // and results in the same two slots.
                block->outRight[block->done] = F32(fp[1]);
                // done is raised after both outputs are stored, so it counts finished frames. If a
                // later frame traps, the earlier outputs stand and done tells how many there are.
                if (++block->done == block->count)
                    return TrapCode::None;
                // fp is slots[0] again at this point, so the next pair of inputs goes where the
                // parameters are read.
                fp[0] = Bits(block->inLeft[block->done]);
                fp[1] = Bits(block->inRight[block->done]);
                func = entry;
                // Going through the prologue clears the locals again, so nothing carries over
                // between frames in them; globals and memory do persist.
                goto enter;
            }
            --frameTop;
            // The saved pc already points past the call.
            pc = frameTop->pc;
            fp = frameTop->fp;
            func = frameTop->func;
            // Without this, the caller's next branch would be resolved against the callee's code.
            codeBase = func->code->code.data();
            inst = func->instance;
            // The callee may belong to another instance or may have grown the shared memory, so
            // the cached pointer and size cannot be kept.
            refreshMemory();
            JUMP();
        }
        case OpCall:
        case OpCallIndirect: {
            FuncInst* callee;
            if (pc->op == OpCall) {
                callee = inst->funcs[pc->a];
            } else {
                // For an indirect call b is the table index and a the index of the expected type.
                // The checks run in a fixed order, each with its own trap: index range, null
                // entry, signature.
                const TableInst* table = inst->tables[static_cast<std::size_t>(pc->b)];
                const std::uint32_t i = U32(*--sp);
                if (i >= table->refs.size())
                    return TrapCode::TableOutOfBounds;
                const std::uint64_t ref = table->refs[i];
                if (ref == 0)
                    return TrapCode::IndirectCallToNull;
                callee = funcs[ref - 1].get();
                const Module::Impl* m = inst->module;
                // Canonical type numbers are looked up per module, so they can be compared as
                // integers just within one module. For a callee from elsewhere the parameter and
                // result lists are compared item by item.
                if (callee->module == m) {
                    if (callee->canonType != m->canonType[pc->a])
                        return TrapCode::IndirectCallTypeMismatch;
                } else {
                    const FuncTypeI& want = m->types[pc->a];
                    if (callee->type->params != want.params || callee->type->results != want.results)
                        return TrapCode::IndirectCallTypeMismatch;
                }
            }
            // The arguments become the callee's first locals where they lie. With sp at fp + 10
            // and two parameters, the callee's fp is the caller's fp + 8, and the two activations
            // share those slots.
            std::uint64_t* args = sp - callee->type->params.size();
            // Host functions run on the native stack and take no Frame. The result count decides
            // the new height, and execution continues after the call.
            if (!callee->code) {
                const TrapCode t = callHost(callee, args);
                if (t != TrapCode::None)
                    return t;
                sp = args + callee->type->results.size();
                break;
            }
            // Running out of Frames gives the same trap as running out of slots. It limits
            // recursion even when the functions use hardly any slots.
            if (frameTop == frameEnd)
                return TrapCode::StackExhausted;
            *frameTop++ = Frame{pc + 1, fp, func};
            // Changed only after the Frame has saved the caller's fp and func.
            fp = args;
            func = callee;
            goto enter;
        }
        case OpDrop: --sp; break;
        case OpSelect: {
            // The condition is on top, then the second value, then the first. After sp drops by
            // two, sp[-1] is the first value and sp[0] still holds the second, so a zero condition
            // copies it down and a nonzero one leaves the first in place.
            const std::uint32_t c = U32(sp[-1]);
            sp -= 2;
            if (c == 0)
                sp[-1] = sp[0];
            break;
        }
        case OpLocalGet: *sp++ = fp[pc->a]; break;
        case OpLocalSet: fp[pc->a] = *--sp; break;
        case OpLocalTee: fp[pc->a] = sp[-1]; break;
        case OpGlobalGet: *sp++ = inst->globals[pc->a]->value; break;
        // The value is written through a pointer held by the instance, so other holders of the
        // same global see the change.
        case OpGlobalSet: inst->globals[pc->a]->value = *--sp; break;
        case OpTableGet: {
            const TableInst* t = inst->tables[pc->a];
            const std::uint32_t i = U32(sp[-1]);
            if (i >= t->refs.size())
                return TrapCode::TableOutOfBounds;
            sp[-1] = t->refs[i];
            break;
        }
        case OpTableSet: {
            TableInst* t = inst->tables[pc->a];
            const std::uint32_t i = U32(sp[-2]);
            // The index is checked before the write, so a trapping set leaves the table unchanged.
            if (i >= t->refs.size())
                return TrapCode::TableOutOfBounds;
            t->refs[i] = sp[-1];
            sp -= 2;
            break;
        }
        // The plain loads, with the same types and expressions as TONEWELL_WASM_LOADS; a change to
        // one has to be made in both. Signed narrow loads first extend to the result width: byte
        // 0x80 gives 0xFFFFFF80 for 0x2C, with a clear upper half, and 0xFFFFFFFFFFFFFF80 for
        // 0x30. Float loads use integer types, so NaN bits arrive unchanged.
        case 0x28: LOAD(std::uint32_t, 4, v)
        case 0x29: LOAD(std::uint64_t, 8, v)
        case 0x2A: LOAD(std::uint32_t, 4, v)
        case 0x2B: LOAD(std::uint64_t, 8, v)
        case 0x2C: LOAD(std::int8_t, 1, static_cast<std::uint32_t>(static_cast<std::int32_t>(v)))
        case 0x2D: LOAD(std::uint8_t, 1, static_cast<std::uint32_t>(v))
        case 0x2E: LOAD(std::int16_t, 2, static_cast<std::uint32_t>(static_cast<std::int32_t>(v)))
        case 0x2F: LOAD(std::uint16_t, 2, static_cast<std::uint32_t>(v))
        case 0x30: LOAD(std::int8_t, 1, static_cast<std::uint64_t>(static_cast<std::int64_t>(v)))
        case 0x31: LOAD(std::uint8_t, 1, static_cast<std::uint64_t>(v))
        case 0x32: LOAD(std::int16_t, 2, static_cast<std::uint64_t>(static_cast<std::int64_t>(v)))
        case 0x33: LOAD(std::uint16_t, 2, static_cast<std::uint64_t>(v))
        case 0x34: LOAD(std::int32_t, 4, static_cast<std::uint64_t>(static_cast<std::int64_t>(v)))
        case 0x35: LOAD(std::uint32_t, 4, static_cast<std::uint64_t>(v))
        case 0x36: STORE(std::uint32_t, sp[-1])
        case 0x37: STORE(std::uint64_t, sp[-1])
        case 0x38: STORE(std::uint32_t, sp[-1])
        case 0x39: STORE(std::uint64_t, sp[-1])
        case 0x3A: STORE(std::uint8_t, sp[-1])
        case 0x3B: STORE(std::uint16_t, sp[-1])
        case 0x3C: STORE(std::uint8_t, sp[-1])
        case 0x3D: STORE(std::uint16_t, sp[-1])
        case 0x3E: STORE(std::uint32_t, sp[-1])
        case OpMemorySize: *sp++ = memSize / kPageSize; break;
        case OpMemoryGrow: {
            MemoryInst* m = inst->mem0;
            const std::uint64_t delta = U32(sp[-1]);
            const std::uint64_t pages = m->size / kPageSize;
            // Both numbers are at most 32-bit quantities held in 64 bits, so the sum cannot wrap
            // past the limit. Failure is reported to the guest as -1 in i32 form and is not a
            // trap.
            if (pages + delta > m->maxPages) {
                sp[-1] = 0xFFFFFFFFu;
            } else {
                // Just the size changes; base stays where it is. The range up to maxPages must
                // therefore have been set aside beforehand.
                m->size = (pages + delta) * kPageSize;
                // The result is the page count before growing, so a delta of 0 simply reports the
                // current size.
                sp[-1] = static_cast<std::uint32_t>(pages);
                // Otherwise accesses to the new pages would be checked against the old memSize and
                // trap.
                refreshMemory();
            }
            break;
        }
        case OpI32Const:
        case OpI64Const:
        case OpF32Const:
        case OpF64Const: *sp++ = pc->b; break;

        // From here on the case labels are WebAssembly's own opcode numbers. Results of i32 type
        // are stored as unsigned values, which leaves the upper half of the slot clear.
        case 0x45: UN(U32, a == 0 ? 1u : 0u)
        case 0x46: BIN(_, U32, a == b ? 1u : 0u)
        case 0x47: BIN(_, U32, a != b ? 1u : 0u)
        case 0x48: BIN(_, S32, a < b ? 1u : 0u)
        case 0x49: BIN(_, U32, a < b ? 1u : 0u)
        case 0x4A: BIN(_, S32, a > b ? 1u : 0u)
        case 0x4B: BIN(_, U32, a > b ? 1u : 0u)
        case 0x4C: BIN(_, S32, a <= b ? 1u : 0u)
        case 0x4D: BIN(_, U32, a <= b ? 1u : 0u)
        case 0x4E: BIN(_, S32, a >= b ? 1u : 0u)
        case 0x4F: BIN(_, U32, a >= b ? 1u : 0u)
        case 0x50: UN(std::uint64_t, a == 0 ? 1u : 0u)
        case 0x51: BIN(_, std::uint64_t, a == b ? 1u : 0u)
        case 0x52: BIN(_, std::uint64_t, a != b ? 1u : 0u)
        case 0x53: BIN(_, std::int64_t, a < b ? 1u : 0u)
        case 0x54: BIN(_, std::uint64_t, a < b ? 1u : 0u)
        case 0x55: BIN(_, std::int64_t, a > b ? 1u : 0u)
        case 0x56: BIN(_, std::uint64_t, a > b ? 1u : 0u)
        case 0x57: BIN(_, std::int64_t, a <= b ? 1u : 0u)
        case 0x58: BIN(_, std::uint64_t, a <= b ? 1u : 0u)
        case 0x59: BIN(_, std::int64_t, a >= b ? 1u : 0u)
        case 0x5A: BIN(_, std::uint64_t, a >= b ? 1u : 0u)
        case 0x5B: BIN(_, F32, a == b ? 1u : 0u)
        case 0x5C: BIN(_, F32, a != b ? 1u : 0u)
        case 0x5D: BIN(_, F32, a < b ? 1u : 0u)
        case 0x5E: BIN(_, F32, a > b ? 1u : 0u)
        case 0x5F: BIN(_, F32, a <= b ? 1u : 0u)
        case 0x60: BIN(_, F32, a >= b ? 1u : 0u)
        case 0x61: BIN(_, F64, a == b ? 1u : 0u)
        case 0x62: BIN(_, F64, a != b ? 1u : 0u)
        case 0x63: BIN(_, F64, a < b ? 1u : 0u)
        case 0x64: BIN(_, F64, a > b ? 1u : 0u)
        case 0x65: BIN(_, F64, a <= b ? 1u : 0u)
        case 0x66: BIN(_, F64, a >= b ? 1u : 0u)

        case 0x67: UN(U32, static_cast<std::uint32_t>(std::countl_zero(a)))
        case 0x68: UN(U32, static_cast<std::uint32_t>(std::countr_zero(a)))
        case 0x69: UN(U32, static_cast<std::uint32_t>(std::popcount(a)))
        case 0x6A: BIN(_, U32, static_cast<std::uint32_t>(a + b))
        case 0x6B: BIN(_, U32, static_cast<std::uint32_t>(a - b))
        case 0x6C: BIN(_, U32, static_cast<std::uint32_t>(a * b))
        case 0x6D: {
            const std::int32_t b = S32(sp[-1]), a = S32(sp[-2]);
            // Has to precede the division, which C++ leaves undefined for zero; the guest gets a
            // defined trap instead.
            if (b == 0)
                return TrapCode::IntegerDivideByZero;
            // -2147483648 / -1 would be 2147483648, one more than an int32_t holds. WebAssembly
            // requires a trap here, and in C++ the division would be undefined.
            if (a == std::numeric_limits<std::int32_t>::min() && b == -1)
                return TrapCode::IntegerOverflow;
            --sp;
            sp[-1] = static_cast<std::uint32_t>(a / b);
            break;
        }
        case 0x6E: {
            const std::uint32_t b = U32(sp[-1]), a = U32(sp[-2]);
            if (b == 0)
                return TrapCode::IntegerDivideByZero;
            --sp;
            sp[-1] = a / b;
            break;
        }
        case 0x6F: {
            const std::int32_t b = S32(sp[-1]), a = S32(sp[-2]);
            if (b == 0)
                return TrapCode::IntegerDivideByZero;
            --sp;
            // Any number modulo -1 is 0. Computing it directly would be undefined for the minimum
            // value, and unlike the division this case must not trap. Otherwise the result takes
            // the sign of the dividend: -7 % 3 is -1.
            sp[-1] = b == -1 ? 0u : static_cast<std::uint32_t>(a % b);
            break;
        }
        case 0x70: {
            const std::uint32_t b = U32(sp[-1]), a = U32(sp[-2]);
            if (b == 0)
                return TrapCode::IntegerDivideByZero;
            --sp;
            sp[-1] = a % b;
            break;
        }
        // The shifts and rotates below mask their count to the operand width, as WebAssembly
        // defines it: an i32 shift by 33 shifts by 1. A C++ shift by the full width or more would
        // be undefined.
        case 0x71: BIN(_, U32, a & b)
        case 0x72: BIN(_, U32, a | b)
        case 0x73: BIN(_, U32, a ^ b)
        case 0x74: BIN(_, U32, static_cast<std::uint32_t>(a << (b & 31)))
        case 0x75: BIN(_, U32, static_cast<std::uint32_t>(static_cast<std::int32_t>(a) >> (b & 31)))
        case 0x76: BIN(_, U32, a >> (b & 31))
        case 0x77: BIN(_, U32, std::rotl(a, static_cast<int>(b & 31)))
        case 0x78: BIN(_, U32, std::rotr(a, static_cast<int>(b & 31)))

        case 0x79: UN(std::uint64_t, static_cast<std::uint64_t>(std::countl_zero(a)))
        case 0x7A: UN(std::uint64_t, static_cast<std::uint64_t>(std::countr_zero(a)))
        case 0x7B: UN(std::uint64_t, static_cast<std::uint64_t>(std::popcount(a)))
        case 0x7C: BIN(_, std::uint64_t, a + b)
        case 0x7D: BIN(_, std::uint64_t, a - b)
        case 0x7E: BIN(_, std::uint64_t, a * b)
        case 0x7F: {
            // The 64-bit divisions follow the same rules as the 32-bit ones: zero divisor first,
            // then the one quotient that does not fit.
            const auto b = static_cast<std::int64_t>(sp[-1]), a = static_cast<std::int64_t>(sp[-2]);
            if (b == 0)
                return TrapCode::IntegerDivideByZero;
            if (a == std::numeric_limits<std::int64_t>::min() && b == -1)
                return TrapCode::IntegerOverflow;
            --sp;
            sp[-1] = static_cast<std::uint64_t>(a / b);
            break;
        }
        case 0x80: {
            const std::uint64_t b = sp[-1], a = sp[-2];
            if (b == 0)
                return TrapCode::IntegerDivideByZero;
            --sp;
            sp[-1] = a / b;
            break;
        }
        case 0x81: {
            const auto b = static_cast<std::int64_t>(sp[-1]), a = static_cast<std::int64_t>(sp[-2]);
            if (b == 0)
                return TrapCode::IntegerDivideByZero;
            --sp;
            // Same special case as in 32 bits: the minimum modulo -1 is 0 and not a trap.
            sp[-1] = b == -1 ? 0u : static_cast<std::uint64_t>(a % b);
            break;
        }
        case 0x82: {
            const std::uint64_t b = sp[-1], a = sp[-2];
            if (b == 0)
                return TrapCode::IntegerDivideByZero;
            --sp;
            sp[-1] = a % b;
            break;
        }
        case 0x83: BIN(_, std::uint64_t, a & b)
        case 0x84: BIN(_, std::uint64_t, a | b)
        case 0x85: BIN(_, std::uint64_t, a ^ b)
        case 0x86: BIN(_, std::uint64_t, a << (b & 63))
        case 0x87: BIN(_, std::uint64_t, static_cast<std::uint64_t>(static_cast<std::int64_t>(a) >> (b & 63)))
        case 0x88: BIN(_, std::uint64_t, a >> (b & 63))
        case 0x89: BIN(_, std::uint64_t, std::rotl(a, static_cast<int>(b & 63)))
        case 0x8A: BIN(_, std::uint64_t, std::rotr(a, static_cast<int>(b & 63)))

        case 0x8B: sp[-1] = U32(sp[-1]) & 0x7FFFFFFFu; break;
        // Negation flips the sign bit without arithmetic, so zeros and NaNs change sign too and a
        // NaN keeps its payload. The absolute value above clears the same bit.
        case 0x8C: sp[-1] = U32(sp[-1]) ^ 0x80000000u; break;
        // These go through the wrappers at the top of the file, which quiet a signalling NaN; the
        // library functions alone would not be enough.
        case 0x8D: UN(F32, Bits(Ceil(a)))
        case 0x8E: UN(F32, Bits(Floor(a)))
        case 0x8F: UN(F32, Bits(Trunc(a)))
        case 0x90: UN(F32, Bits(Nearest(a)))
        case 0x91: UN(F32, Bits(std::sqrt(a)))
        case 0x92: BIN(_, F32, Bits(a + b))
        case 0x93: BIN(_, F32, Bits(a - b))
        case 0x94: BIN(_, F32, Bits(a * b))
        case 0x95: BIN(_, F32, Bits(a / b))
        case 0x96: BIN(_, F32, Bits(FMin(a, b)))
        case 0x97: BIN(_, F32, Bits(FMax(a, b)))
        case 0x98: BIN(_, U32, (a & 0x7FFFFFFFu) | (b & 0x80000000u))
        case 0x99: sp[-1] &= 0x7FFFFFFFFFFFFFFFull; break;
        // The 64-bit counterpart of 0x8C, again on the bits alone.
        case 0x9A: sp[-1] ^= 0x8000000000000000ull; break;
        case 0x9B: UN(F64, Bits(Ceil(a)))
        case 0x9C: UN(F64, Bits(Floor(a)))
        case 0x9D: UN(F64, Bits(Trunc(a)))
        case 0x9E: UN(F64, Bits(Nearest(a)))
        case 0x9F: UN(F64, Bits(std::sqrt(a)))
        case 0xA0: BIN(_, F64, Bits(a + b))
        case 0xA1: BIN(_, F64, Bits(a - b))
        case 0xA2: BIN(_, F64, Bits(a * b))
        case 0xA3: BIN(_, F64, Bits(a / b))
        case 0xA4: BIN(_, F64, Bits(FMin(a, b)))
        case 0xA5: BIN(_, F64, Bits(FMax(a, b)))
        case 0xA6: BIN(_, std::uint64_t, (a & 0x7FFFFFFFFFFFFFFFull) | (b & 0x8000000000000000ull))

        case 0xA7: sp[-1] = U32(sp[-1]); break;
        // The float to integer conversions that can trap share the decoding and the NaN test, then
        // split by target type.
        case 0xA8:
        case 0xA9:
        case 0xAA:
        case 0xAB:
        case 0xAE:
        case 0xAF:
        case 0xB0:
        case 0xB1: {
            const std::uint16_t op = pc->op;
            const bool fromF32 = op == 0xA8 || op == 0xA9 || op == 0xAE || op == 0xAF;
            // Widening f32 to double is exact, so from here one set of checks and casts can serve
            // both source types.
            const double x = fromF32 ? static_cast<double>(F32(sp[-1])) : F64(sp[-1]);
            // Tested apart from the range, because NaN has its own trap; the range tests would
            // also reject it, but as an overflow.
            if (std::isnan(x))
                return TrapCode::InvalidConversionToInteger;
            switch (op) {
            case 0xA8:
            case 0xAA:
                // Checked before the cast, which is undefined when the truncated value does not
                // fit. An f32 source goes to the specialization written for it.
                if (fromF32 ? !FitsI32(F32(sp[-1])) : !FitsI32(x))
                    return TrapCode::IntegerOverflow;
                // Going through uint32_t keeps the upper half clear: -5.7 truncates to -5 and is
                // stored as 0xFFFFFFFB.
                sp[-1] = static_cast<std::uint32_t>(static_cast<std::int32_t>(x));
                break;
            case 0xA9:
            case 0xAB:
                // -0.5 passes and becomes 0; -1.0 traps.
                if (!FitsU32(x))
                    return TrapCode::IntegerOverflow;
                sp[-1] = static_cast<std::uint32_t>(x);
                break;
            case 0xAE:
            case 0xB0:
                if (!FitsI64(x))
                    return TrapCode::IntegerOverflow;
                sp[-1] = static_cast<std::uint64_t>(static_cast<std::int64_t>(x));
                break;
            // Reached by 0xAF and 0xB1, the two conversions to unsigned 64-bit.
            default:
                if (!FitsU64(x))
                    return TrapCode::IntegerOverflow;
                sp[-1] = static_cast<std::uint64_t>(x);
                break;
            }
            break;
        }
        // Sign extension: 0x80000000 becomes 0xFFFFFFFF80000000. The unsigned form below clears
        // the upper half instead.
        case 0xAC: sp[-1] = static_cast<std::uint64_t>(static_cast<std::int64_t>(S32(sp[-1]))); break;
        case 0xAD: sp[-1] = U32(sp[-1]); break;
        // The reader chosen for each row decides whether the integer counts as signed. The 64-bit
        // sources are cast straight to float, which rounds once; a detour through double could
        // round twice and give another result.
        case 0xB2: UN(S32, Bits(static_cast<float>(a)))
        case 0xB3: UN(U32, Bits(static_cast<float>(a)))
        case 0xB4: UN(std::int64_t, Bits(static_cast<float>(a)))
        case 0xB5: UN(std::uint64_t, Bits(static_cast<float>(a)))
        case 0xB6: UN(F64, Bits(static_cast<float>(a)))
        case 0xB7: UN(S32, Bits(static_cast<double>(a)))
        case 0xB8: UN(U32, Bits(static_cast<double>(a)))
        case 0xB9: UN(std::int64_t, Bits(static_cast<double>(a)))
        case 0xBA: UN(std::uint64_t, Bits(static_cast<double>(a)))
        case 0xBB: UN(F32, Bits(static_cast<double>(a)))
        case 0xBC:
        // Slots are untyped, so reinterpreting moves no bits. The 32-bit forms just clear the
        // upper half, and the 64-bit ones below need nothing at all.
        case 0xBE: sp[-1] = U32(sp[-1]); break;
        case 0xBD:
        case 0xBF: break;
        // The narrowing cast picks the low bits and the widening one repeats their sign: a low
        // byte of 0x80 gives 0xFFFFFF80 here and 0xFFFFFFFFFFFFFF80 in the 64-bit form two lines
        // down.
        case 0xC0: sp[-1] = static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int8_t>(sp[-1]))); break;
        case 0xC1: sp[-1] = static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int16_t>(sp[-1]))); break;
        case 0xC2: sp[-1] = static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int8_t>(sp[-1]))); break;
        case 0xC3: sp[-1] = static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int16_t>(sp[-1]))); break;
        case 0xC4: sp[-1] = static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(sp[-1]))); break;

        case OpRefNull: *sp++ = 0; break;
        // Relies on null being 0, which RefOf does not produce for a real function.
        case OpRefIsNull: sp[-1] = sp[-1] == 0 ? 1u : 0u; break;
        case OpRefFunc: *sp++ = RefOf(inst->funcs[pc->a]); break;

        // Saturating conversions, which cannot trap. Signed 32-bit results pass through uint32_t,
        // so that a negative value is not sign-extended into the upper half of the slot.
        case OpPrefixFC + 0: UN(F32, static_cast<std::uint32_t>(Saturate<std::int32_t>(a)))
        case OpPrefixFC + 1: UN(F32, Saturate<std::uint32_t>(a))
        case OpPrefixFC + 2: UN(F64, static_cast<std::uint32_t>(Saturate<std::int32_t>(a)))
        case OpPrefixFC + 3: UN(F64, Saturate<std::uint32_t>(a))
        case OpPrefixFC + 4: UN(F32, static_cast<std::uint64_t>(Saturate<std::int64_t>(a)))
        case OpPrefixFC + 5: UN(F32, Saturate<std::uint64_t>(a))
        case OpPrefixFC + 6: UN(F64, static_cast<std::uint64_t>(Saturate<std::int64_t>(a)))
        case OpPrefixFC + 7: UN(F64, Saturate<std::uint64_t>(a))
        case OpPrefixFC + 8: { // memory.init
            // Count on top, then source, then destination. They are widened to 64 bits so that the
            // sums in the range check cannot wrap. The local s hides the store pointer of the same
            // name in this case.
            const std::uint64_t n = U32(sp[-1]), s = U32(sp[-2]), d = U32(sp[-3]);
            sp -= 3;
            const DataSegment& seg = inst->module->datas[pc->a];
            // A dropped segment counts as empty: a copy of 0 bytes from offset 0 still succeeds,
            // anything longer traps.
            const std::uint64_t segSize = inst->dataDropped[pc->a] ? 0 : seg.size;
            // Both ranges are checked before the first byte moves, so a trap leaves no partial
            // copy. A zero length does not excuse an offset past the end.
            if (s + n > segSize || d + n > memSize)
                return TrapCode::MemoryOutOfBounds;
            // With no memory mem is null, and memcpy must not be given a null pointer even for
            // zero bytes.
            if (n)
                std::memcpy(mem + d, inst->module->bytes.data() + seg.begin + s, n);
            break;
        }
        // Just sets this instance's flag; the bytes stay in the module.
        case OpPrefixFC + 9: inst->dataDropped[pc->a] = 1; break;
        case OpPrefixFC + 10: { // memory.copy
            const std::uint64_t n = U32(sp[-1]), s = U32(sp[-2]), d = U32(sp[-3]);
            sp -= 3;
            if (s + n > memSize || d + n > memSize)
                return TrapCode::MemoryOutOfBounds;
            // Source and destination may overlap within the one memory, which memmove allows and
            // memcpy does not.
            if (n)
                std::memmove(mem + d, mem + s, n);
            break;
        }
        case OpPrefixFC + 11: { // memory.fill
            const std::uint64_t n = U32(sp[-1]), d = U32(sp[-3]);
            // Only the low byte of the value operand is used: 0x1FF fills with 0xFF.
            const auto v = static_cast<std::uint8_t>(sp[-2]);
            sp -= 3;
            if (d + n > memSize)
                return TrapCode::MemoryOutOfBounds;
            if (n)
                std::memset(mem + d, v, n);
            break;
        }
        case OpPrefixFC + 12: { // table.init
            const std::uint64_t n = U32(sp[-1]), s = U32(sp[-2]), d = U32(sp[-3]);
            sp -= 3;
            const auto& seg = inst->elems[pc->a];
            TableInst* t = inst->tables[static_cast<std::size_t>(pc->b)];
            // As with memory.init, both ranges are checked first, so the loop either writes all n
            // entries or does not run.
            if (s + n > seg.size() || d + n > t->refs.size())
                return TrapCode::TableOutOfBounds;
            for (std::uint64_t i = 0; i < n; ++i)
                t->refs[d + i] = seg[s + i];
            break;
        }
        // An emptied segment has size 0, so a later table.init from it succeeds only for a zero
        // count at offset 0.
        case OpPrefixFC + 13: inst->elems[pc->a].clear(); break;
        case OpPrefixFC + 14: { // table.copy
            const std::uint64_t n = U32(sp[-1]), s = U32(sp[-2]), d = U32(sp[-3]);
            sp -= 3;
            // a names the destination table and b the source. They may be the same table, hence
            // the memmove below.
            TableInst* dt = inst->tables[pc->a];
            TableInst* st = inst->tables[static_cast<std::size_t>(pc->b)];
            if (s + n > st->refs.size() || d + n > dt->refs.size())
                return TrapCode::TableOutOfBounds;
            if (n)
                std::memmove(dt->refs.data() + d, st->refs.data() + s, n * sizeof(std::uint64_t));
            break;
        }
        case OpPrefixFC + 15: { // table.grow
            TableInst* t = inst->tables[pc->a];
            const std::uint64_t n = U32(sp[-1]);
            // The count is on top and the fill reference below it. One slot is popped, and the
            // result replaces the reference, which is why it is read first.
            const std::uint64_t ref = sp[-2];
            --sp;
            const std::uint64_t old = t->refs.size();
            // Too large a request yields -1 and leaves the table as it was.
            if (old + n > t->maxSize) {
                sp[-1] = 0xFFFFFFFFu;
            } else {
                // Capacity was reserved to maxSize at instantiation: no allocation here.
                t->refs.resize(old + n, ref);
                sp[-1] = static_cast<std::uint32_t>(old);
            }
            break;
        }
        case OpPrefixFC + 16: *sp++ = static_cast<std::uint32_t>(inst->tables[pc->a]->refs.size()); break;
        case OpPrefixFC + 17: { // table.fill
            const std::uint64_t n = U32(sp[-1]), d = U32(sp[-3]);
            const std::uint64_t ref = sp[-2];
            sp -= 3;
            TableInst* t = inst->tables[pc->a];
            // The whole range is checked before the first entry is written.
            if (d + n > t->refs.size())
                return TrapCode::TableOutOfBounds;
            for (std::uint64_t i = 0; i < n; ++i)
                t->refs[d + i] = ref;
            break;
        }
        default: return TrapCode::Unreachable; // not produced by the compiler
        }
        // All cases that break out of the switch continue here. Jumps, returns and guest calls
        // leave by other ways.
        NEXT();
    }

    // Threaded handlers: the hot plain ops and the fused forms.
L_LocalGet:
    // Does the push without touching sp: hb is the height before the instruction, so fp[hb] is the
    // next free slot. With a = 2 and hb = 6, fp[2] is copied to fp[6].
    fp[pc->hb] = fp[pc->a];
    NEXT();
// Set and tee differ only in the height they leave behind, and the next instruction brings its own
// hb, so one handler serves both.
L_LocalSet:
L_LocalTee:
    fp[pc->a] = fp[pc->hb - 1];
    NEXT();
L_Const:
    fp[pc->hb] = pc->b;
    NEXT();
// The fused forms name their slots directly: d receives the result, and x, y and a usually supply
// operands. They neither read nor set hb or sp.
L_Copy:
    fp[pc->d] = fp[pc->x];
    NEXT();
L_SetK:
    fp[pc->d] = pc->b;
    NEXT();
L_Epoch:
    // Relaxed ordering is enough, since the value is only compared with the limit and guards no
    // other data. Interrupt abandons the run: pc and the frames are not saved, so it cannot be
    // resumed at this point.
    if (epoch.load(std::memory_order_relaxed) >= limit)
        return TrapCode::Interrupt;
    NEXT();
L_Br:
    // A branch that carries no values is just a change of pc. One that does goes to the switch,
    // where sp is set up from hb and the values are moved.
    if (static_cast<std::uint32_t>(pc->b) == 0) {
        pc = codeBase + pc->a;
        JUMP();
    }
    goto L_generic;
L_BrIf:
    // sp is set to the condition's own slot, which is the height after popping it; that is the
    // state branch expects.
    sp = fp + pc->hb - 1;
    if (U32(*sp) != 0)
        goto branch;
    NEXT();
L_BrUnless:
    // No operand is moved on this form, so sp is not needed.
    if (U32(fp[pc->hb - 1]) == 0) {
        pc = codeBase + pc->a;
        JUMP();
    }
    NEXT();

// b packs two numbers. Its low half is added to slot y and wraps at 32 bits, like a guest i32.add;
// its high half is the access offset, added in 64 bits without wrapping. Slot 0x10 with low half
// 0xFFFFFFFC (-4) and high half 8 gives address 0xC and then 0x14. The macro declares v in the
// handler's scope and returns on an access out of bounds.
#define LOADED_F32(v)                                                                                                  \
    float v;                                                                                                           \
    {                                                                                                                  \
        const std::uint64_t ea =                                                                                       \
            static_cast<std::uint64_t>(static_cast<std::uint32_t>(fp[pc->y] + pc->b)) + (pc->b >> 32);                 \
        if (ea + 4 > memSize)                                                                                          \
            return TrapCode::MemoryOutOfBounds;                                                                        \
        std::memcpy(&v, mem + ea, 4);                                                                                  \
    }
L_MulLoadF32 : {
    // The load comes before the write to d, so a trap leaves the slots unchanged, and d may name
    // the same slot as x or y.
    LOADED_F32(v)
    fp[pc->d] = Bits(F32(fp[pc->x]) * v);
    NEXT();
}
L_AddLoadF32 : {
    LOADED_F32(v)
    fp[pc->d] = Bits(F32(fp[pc->x]) + v);
    NEXT();
}
L_SubLoadF32 : {
    LOADED_F32(v)
    fp[pc->d] = Bits(F32(fp[pc->x]) - v);
    NEXT();
}
L_MsubF32 : {
    // The guest's multiplication and subtraction each round to f32, so the product is held as a
    // float of its own before it is subtracted.
    const float product = F32(fp[pc->x]) * F32(fp[pc->y]);
    fp[pc->d] = Bits(F32(fp[pc->a]) - product);
    NEXT();
}
L_MsubLoadF32 : {
    LOADED_F32(v)
    const float product = F32(fp[pc->x]) * v;
    // The slot named by a is the minuend: a = 10, x = 2 and a loaded 3 give 10 - 6 = 4.
    fp[pc->d] = Bits(F32(fp[pc->a]) - product);
    NEXT();
}
L_MacF32 : {
    const float product = F32(fp[pc->x]) * F32(fp[pc->y]);
    // The same scheme as L_MsubF32, with the product added to slot a.
    fp[pc->d] = Bits(product + F32(fp[pc->a]));
    NEXT();
}
L_MacLoadF32 : {
    LOADED_F32(v)
    const float product = F32(fp[pc->x]) * v;
    fp[pc->d] = Bits(product + F32(fp[pc->a]));
    NEXT();
}
// Two loads from the same base slot y: v uses the packed b of LOADED_F32, w uses y + c wrapped at
// 32 bits with no further offset. The products are a * w and x * v. Both bounds checks come before
// the write to d, so a trap on either load leaves the slots unchanged.
#define TWO_PRODUCTS(name, combine)                                                                                    \
    L_##name : {                                                                                                       \
        LOADED_F32(v)                                                                                                  \
        const std::uint64_t firstEa = static_cast<std::uint32_t>(fp[pc->y] + pc->c);                                   \
        if (firstEa + 4 > memSize)                                                                                     \
            return TrapCode::MemoryOutOfBounds;                                                                        \
        float w;                                                                                                       \
        std::memcpy(&w, mem + firstEa, 4);                                                                             \
        const float first = F32(fp[pc->a]) * w;                                                                        \
        const float second = F32(fp[pc->x]) * v;                                                                       \
        fp[pc->d] = Bits(combine);                                                                                     \
        NEXT();                                                                                                        \
    }
    // The first form subtracts the b product from the c product, so the order of the operands
    // matters here; the second form adds them.
    TWO_PRODUCTS(MulMsubLoadF32, first - second)
    TWO_PRODUCTS(MulMacLoadF32, second + first)
#undef TWO_PRODUCTS

// The load (if any) is checked before the store, as the two instructions would be.
#define STORE_FORM(name, loads, expr)                                                                                  \
    L_##name##Store : {                                                                                                \
        float v = 0.0f;                                                                                                \
        if constexpr (loads) {                                                                                         \
            LOADED_F32(loaded)                                                                                         \
            v = loaded;                                                                                                \
        }                                                                                                              \
        const float result = (expr);                                                                                   \
        (void)v;                                                                                                       \
        const std::uint64_t ea = static_cast<std::uint64_t>(U32(fp[pc->d])) + pc->c;                                  \
        if (ea + 4 > memSize)                                                                                          \
            return TrapCode::MemoryOutOfBounds;                                                                        \
        std::memcpy(mem + ea, &result, 4);                                                                             \
        NEXT();                                                                                                        \
    }
    TONEWELL_WASM_F32_STORE_FORMS(STORE_FORM)
#undef STORE_FORM
#undef LOADED_F32

#define FUSED(code, conv, expr)                                                                                        \
    L_RR_##code : {                                                                                                    \
        const auto a = conv(fp[pc->x]);                                                                                \
        const auto b = conv(fp[pc->y]);                                                                                \
        fp[pc->d] = (expr);                                                                                            \
        NEXT();                                                                                                        \
    }                                                                                                                  \
    L_RK_##code : {                                                                                                    \
        const auto a = conv(fp[pc->x]);                                                                                \
        const auto b = conv(pc->b);                                                                                    \
        fp[pc->d] = (expr);                                                                                            \
        NEXT();                                                                                                        \
    }                                                                                                                  \
    L_BRR_##code : {                                                                                                   \
        const auto a = conv(fp[pc->x]);                                                                                \
        const auto b = conv(fp[pc->y]);                                                                                \
        if ((expr) != 0) {                                                                                             \
            pc = codeBase + pc->a;                                                                                     \
            JUMP();                                                                                                    \
        }                                                                                                              \
        NEXT();                                                                                                        \
    }                                                                                                                  \
    L_BRK_##code : {                                                                                                   \
        const auto a = conv(fp[pc->x]);                                                                                \
        const auto b = conv(pc->b);                                                                                    \
        if ((expr) != 0) {                                                                                             \
            pc = codeBase + pc->a;                                                                                     \
            JUMP();                                                                                                    \
        }                                                                                                              \
        NEXT();                                                                                                        \
    }
    TONEWELL_WASM_FUSED_BINOPS(FUSED)
#undef FUSED

#define BACK_IF(cond)                                                                                                  \
    if (cond) {                                                                                                        \
        if (epoch.load(std::memory_order_relaxed) >= limit)                                                            \
            return TrapCode::Interrupt;                                                                                \
        pc = codeBase + pc->a;                                                                                         \
        JUMP();                                                                                                        \
    }                                                                                                                  \
    NEXT();
#define FUSED(code, conv, expr)                                                                                        \
    L_BRRL_##code : {                                                                                                  \
        const auto a = conv(fp[pc->x]);                                                                                \
        const auto b = conv(fp[pc->y]);                                                                                \
        BACK_IF((expr) != 0)                                                                                           \
    }                                                                                                                  \
    L_BRKL_##code : {                                                                                                  \
        const auto a = conv(fp[pc->x]);                                                                                \
        const auto b = conv(pc->b);                                                                                    \
        BACK_IF((expr) != 0)                                                                                           \
    }
    TONEWELL_WASM_FUSED_BINOPS(FUSED)
#undef FUSED
#define FUSED(code, conv, expr)                                                                                        \
    L_INCL_##code : {                                                                                                  \
        const std::uint32_t stepped = U32(fp[pc->x]) + pc->y;                                                          \
        fp[pc->x] = stepped;                                                                                           \
        const auto a = conv(stepped);                                                                                  \
        const auto b = conv(pc->b);                                                                                    \
        BACK_IF((expr) != 0)                                                                                           \
    }
    TONEWELL_WASM_I32_COMPARES(FUSED)
#undef FUSED
#define FUSED(code, conv, expr)                                                                                        \
    L_CINCL_##code : {                                                                                                 \
        fp[pc->d] = fp[pc->h];                                                                                         \
        const std::uint32_t stepped = U32(fp[pc->x]) + pc->y;                                                          \
        fp[pc->x] = stepped;                                                                                           \
        const auto a = conv(stepped);                                                                                  \
        const auto b = conv(pc->b);                                                                                    \
        BACK_IF((expr) != 0)                                                                                           \
    }
    TONEWELL_WASM_I32_COMPARES(FUSED)
#undef FUSED
#define STEP() fp[pc->c] = static_cast<std::uint32_t>(U32(fp[pc->c]) + static_cast<std::uint32_t>(pc->b >> 32))
#define FUSED(code, conv, expr)                                                                                        \
    L_SINCL_##code : {                                                                                                 \
        STEP();                                                                                                        \
        const std::uint32_t stepped = U32(fp[pc->x]) + pc->y;                                                          \
        fp[pc->x] = stepped;                                                                                           \
        const auto a = conv(stepped);                                                                                  \
        const auto b = conv(pc->b);                                                                                    \
        BACK_IF((expr) != 0)                                                                                           \
    }                                                                                                                  \
    L_SCINCL_##code : {                                                                                                \
        STEP();                                                                                                        \
        fp[pc->d] = fp[pc->h];                                                                                         \
        const std::uint32_t stepped = U32(fp[pc->x]) + pc->y;                                                          \
        fp[pc->x] = stepped;                                                                                           \
        const auto a = conv(stepped);                                                                                  \
        const auto b = conv(pc->b);                                                                                    \
        BACK_IF((expr) != 0)                                                                                           \
    }
    TONEWELL_WASM_I32_COMPARES(FUSED)
#undef FUSED
#undef STEP
#undef BACK_IF
L_LoadF32Addr : {
    // Combines the address calculation with the load. The address wraps at 32 bits like a guest
    // i32.add, then the high half of b is added without wrapping, as in LOADED_F32.
    const std::uint32_t address = static_cast<std::uint32_t>(fp[pc->x] + pc->b);
    // The computed address is kept as a result of its own in slot y. It is written before the
    // load's result, so if d named the same slot the loaded value would be the one that remains.
    fp[pc->y] = address;
    const std::uint64_t ea = static_cast<std::uint64_t>(address) + (pc->b >> 32);
    if (ea + 4 > memSize)
        return TrapCode::MemoryOutOfBounds;
    std::uint32_t v;
    std::memcpy(&v, mem + ea, 4);
    // Kept as raw bits and not as a float, so a NaN pattern is copied exactly and the upper half
    // of the slot is clear.
    fp[pc->d] = v;
    NEXT();
}
// The left operand is read first because the address is then written to slot y, which may be the
// slot it came from. The sign argument is the operator itself: Sub with left 5 and a loaded 2
// stores 3.
#define LOAD_ADDR_FORM(name, sign)                                                                                     \
    L_##name##LoadF32Addr : {                                                                                          \
        const float left = F32(fp[pc->a]);                                                                             \
        const std::uint32_t address = static_cast<std::uint32_t>(fp[pc->x] + pc->b);                                   \
        fp[pc->y] = address;                                                                                           \
        const std::uint64_t ea = static_cast<std::uint64_t>(address) + (pc->b >> 32);                                  \
        if (ea + 4 > memSize)                                                                                          \
            return TrapCode::MemoryOutOfBounds;                                                                        \
        float v;                                                                                                       \
        std::memcpy(&v, mem + ea, 4);                                                                                  \
        fp[pc->d] = Bits(left sign v);                                                                                 \
        NEXT();                                                                                                        \
    }
    LOAD_ADDR_FORM(Add, +)
    LOAD_ADDR_FORM(Sub, -)
    LOAD_ADDR_FORM(Mul, *)
#undef LOAD_ADDR_FORM
L_BrLoop:
    // Checked on each pass through this jump, so a guest loop closed by it ends once the epoch
    // reaches the limit. A loop jump that skips the check would let the guest run past its
    // deadline.
    if (epoch.load(std::memory_order_relaxed) >= limit)
        return TrapCode::Interrupt;
    pc = codeBase + pc->a;
    JUMP();

// Slot forms of the loads, one label per row of TONEWELL_WASM_LOADS. The address is slot x plus
// the packed b, wrapped and then offset as in LOADED_F32. x is read before d is written, so a load
// may overwrite its own address slot.
#define LOADR(code, T, size, expr)                                                                                     \
    L_LD_##code : {                                                                                                    \
        const std::uint64_t ea =                                                                                       \
            static_cast<std::uint64_t>(static_cast<std::uint32_t>(fp[pc->x] + pc->b)) + (pc->b >> 32);                 \
        if (ea + (size) > memSize)                                                                                     \
            return TrapCode::MemoryOutOfBounds;                                                                        \
        T v;                                                                                                           \
        std::memcpy(&v, mem + ea, sizeof(T));                                                                          \
        fp[pc->d] = (expr);                                                                                            \
        NEXT();                                                                                                        \
    }
// Here x supplies the address and y the value, and d is not used. The value is cut to the width of
// T, so an 8-bit store of 0x1FF writes 0xFF.
#define STORER(code, T)                                                                                                \
    L_ST_##code : {                                                                                                    \
        const std::uint64_t ea =                                                                                       \
            static_cast<std::uint64_t>(static_cast<std::uint32_t>(fp[pc->x] + pc->b)) + (pc->b >> 32);                 \
        if (ea + sizeof(T) > memSize)                                                                                  \
            return TrapCode::MemoryOutOfBounds;                                                                        \
        const T v = static_cast<T>(fp[pc->y]);                                                                         \
        std::memcpy(mem + ea, &v, sizeof(T));                                                                          \
        NEXT();                                                                                                        \
    }
    TONEWELL_WASM_LOADS(LOADR)
    TONEWELL_WASM_STORES(STORER)
#undef LOADR
#undef STORER

#undef JUMP
#undef NEXT
#undef BIN
#undef UN
#undef LOAD
#undef STORE
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

} // namespace

// The caller puts the arguments into slots from index 0 and, when None is returned, finds the
// results there. After a trap the slots hold whatever the run left.
TrapCode Store::Impl::Invoke(FuncInst* entry) { return Run(this, entry, nullptr, nullptr); }

// Runs entry once per stereo sample pair within a single Run, which saves the setup for each pair.
// The entry must take two f32 parameters and leave two f32 results.
TrapCode Store::Impl::InvokeFrames(FuncInst* entry, Frames& frames) {
    // Nothing left to process. Without this test an empty block would still read an input pair and
    // run the entry once.
    if (frames.done >= frames.count)
        return TrapCode::None;
    // Only the first pair is placed here; Run loads the following ones itself after each outermost
    // return. Starting at done and not at 0 lets a partly processed block continue after its
    // finished frames.
    slots[0] = Bits(frames.inLeft[frames.done]);
    slots[1] = Bits(frames.inRight[frames.done]);
    return Run(this, entry, nullptr, &frames);
}

// Writes the handler address into each instruction, which JUMP relies on; it has to run before the
// code is executed. The op is used as an index without a check, so it must be below OpLimit.
void ThreadCode(std::vector<Instr>& code) {
    // Built on the first call and then shared; C++ guarantees that the initialization of a local
    // static happens once even when several threads arrive together. The labels can be named only
    // inside Run, so Run is called in table mode, where the null store and entry are not touched.
    static const HandlerTable table = [] {
        HandlerTable t{};
        Run(nullptr, nullptr, &t, nullptr);
        return t;
    }();
    for (Instr& in : code)
        in.handler = table[in.op];
}

} // namespace tonewell::wasm
