// Engine, module, linker and store: everything around the interpreter loop. Instantiation
// may allocate; Store::Call never does.

#include "platform/wasm/WasmInternal.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#endif

namespace tonewell::wasm {

namespace {

constexpr std::size_t kMaxHostValues = 16;
constexpr std::size_t kMinStackBytes = 4096;
constexpr std::size_t kMaxStackBytes = std::size_t{1} << 30;

std::string ImportName(const ImportDef& d) { return d.module + "::" + d.name; }

CallOutcome ErrorOutcome(const char* message) {
    CallOutcome o;
    o.status = CallOutcome::Status::Error;
    o.message = message;
    return o;
}

CallOutcome TrapOutcome(TrapCode code) {
    CallOutcome o;
    o.status = CallOutcome::Status::Trap;
    o.trap = code;
    o.message = TrapMessage(code);
    return o;
}

} // namespace

std::uint8_t* ReserveMemory(std::uint64_t bytes) {
    if (bytes == 0)
        return nullptr;
#if defined(_WIN32)
    return static_cast<std::uint8_t*>(VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
#else
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return p == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(p);
#endif
}

void ReleaseMemory(std::uint8_t* base, std::uint64_t bytes) {
    if (!base)
        return;
#if defined(_WIN32)
    (void)bytes;
    VirtualFree(base, 0, MEM_RELEASE);
#else
    munmap(base, bytes);
#endif
}

MemoryInst::~MemoryInst() { ReleaseMemory(base, reserved); }

const char* TrapMessage(TrapCode code) {
    switch (code) {
    case TrapCode::None: return "no trap";
    case TrapCode::Interrupt: return "interrupted: the epoch deadline passed";
    case TrapCode::Unreachable: return "unreachable executed";
    case TrapCode::MemoryOutOfBounds: return "out of bounds memory access";
    case TrapCode::TableOutOfBounds: return "out of bounds table access";
    case TrapCode::IndirectCallToNull: return "indirect call to a null table element";
    case TrapCode::IndirectCallTypeMismatch: return "indirect call type mismatch";
    case TrapCode::IntegerOverflow: return "integer overflow";
    case TrapCode::IntegerDivideByZero: return "integer divide by zero";
    case TrapCode::InvalidConversionToInteger: return "invalid conversion to integer";
    case TrapCode::StackExhausted: return "call stack exhausted";
    case TrapCode::HostTrap: return "a host function trapped";
    }
    return "unknown trap";
}

// --- Engine ------------------------------------------------------------------------------

Engine::Engine(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Engine::~Engine() = default;

std::unique_ptr<Engine> Engine::Create(const EngineConfig& config, std::string* error) {
    const char* refused = nullptr;
    if (config.threads)
        refused = "the threads proposal is not supported";
    else if (config.sharedMemory)
        refused = "shared memories are not supported";
    else if (config.garbageCollection)
        refused = "the garbage collection proposal is not supported";
    else if (config.exceptionHandling)
        refused = "the exception handling proposal is not supported";
    else if (config.stackSwitching)
        refused = "the stack switching proposal is not supported";
    else if (config.memory64)
        refused = "64-bit memories are not supported";
    else if (config.maxStackBytes < kMinStackBytes || config.maxStackBytes > kMaxStackBytes)
        refused = "the guest stack must be between 4 KiB and 1 GiB";
    if (refused) {
        if (error)
            *error = refused;
        return nullptr;
    }
    auto impl = std::make_unique<Impl>();
    impl->config = config;
    return std::unique_ptr<Engine>(new Engine(std::move(impl)));
}

void Engine::IncrementEpoch() { impl_->epoch.fetch_add(1, std::memory_order_relaxed); }
std::uint64_t Engine::CurrentEpoch() const { return impl_->epoch.load(std::memory_order_relaxed); }
const EngineConfig& Engine::Config() const { return impl_->config; }

// --- Module ------------------------------------------------------------------------------

Module::Module(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Module::~Module() = default;

std::shared_ptr<const Module> Module::Compile(const Engine& engine, std::span<const std::uint8_t> bytes,
                                              std::string* error) {
    try {
        auto impl = std::make_unique<Impl>();
        impl->bytes.assign(bytes.begin(), bytes.end());
        if (!DecodeModule(*impl, engine.Config(), error))
            return nullptr;
        return std::shared_ptr<const Module>(new Module(std::move(impl)));
    } catch (const std::bad_alloc&) {
        if (error)
            *error = "out of memory while compiling the module";
        return nullptr;
    }
}

const std::vector<Module::ImportInfo>& Module::Imports() const { return impl_->imports; }
const std::vector<Module::ExportInfo>& Module::Exports() const { return impl_->exports; }

// --- Linker ------------------------------------------------------------------------------

struct Linker::Impl {
    struct HostDef {
        std::string module, name;
        FunctionType type;
        HostCallback callback;
        void* env;
    };
    std::vector<HostDef> defs;

    const HostDef* Find(std::string_view module, std::string_view name) const {
        for (const auto& d : defs)
            if (d.module == module && d.name == name)
                return &d;
        return nullptr;
    }
};

Linker::Linker(const Engine&) : impl_(std::make_unique<Impl>()) {}
Linker::~Linker() = default;

bool Linker::DefineFunction(std::string_view module, std::string_view name, const FunctionType& type,
                            HostCallback callback, void* env, std::string* error) {
    if (impl_->Find(module, name)) {
        if (error)
            *error = "host function already defined: " + std::string(module) + "::" + std::string(name);
        return false;
    }
    if (!callback) {
        if (error)
            *error = "host function without a callback";
        return false;
    }
    if (type.params.size() > kMaxHostValues || type.results.size() > kMaxHostValues) {
        if (error)
            *error = "host functions take at most 16 parameters and 16 results";
        return false;
    }
    impl_->defs.push_back({std::string(module), std::string(name), type, callback, env});
    return true;
}

// --- Store -------------------------------------------------------------------------------

Store::Store(const Engine& engine, void* data) : impl_(std::make_unique<Impl>()) {
    impl_->engine = &engine.impl();
    impl_->data = data;
    const std::size_t bytes = engine.Config().maxStackBytes;
    impl_->slotCount = std::max<std::size_t>(64, bytes / 4 * 3 / sizeof(std::uint64_t));
    impl_->frameCount = std::max<std::size_t>(16, bytes / 4 / sizeof(Frame));
    impl_->slots = std::make_unique<std::uint64_t[]>(impl_->slotCount);
    impl_->frames = std::make_unique<Frame[]>(impl_->frameCount);
}

Store::~Store() = default;

void* Store::Data() const { return impl_->data; }
void Store::SetLimits(const StoreLimits& limits) { impl_->limits = limits; }

void Store::SetEpochDeadline(std::uint64_t ticksFromNow) {
    if (!impl_->engine->config.epochInterruption)
        return;
    const std::uint64_t now = impl_->engine->epoch.load(std::memory_order_relaxed);
    impl_->deadline = ticksFromNow > UINT64_MAX - now ? UINT64_MAX : now + ticksFromNow;
}

namespace {

std::uint64_t EvalConst(const ConstExpr& e, const Instance& inst) {
    switch (e.kind) {
    case ConstExpr::Kind::Value: return e.bits;
    case ConstExpr::Kind::GlobalGet: return inst.globals[e.index];
    case ConstExpr::Kind::RefNull: return 0;
    case ConstExpr::Kind::RefFunc: return static_cast<std::uint64_t>(inst.funcs[e.index]->storeIndex) + 1;
    }
    return 0;
}

std::uint64_t EvalElem(std::uint32_t item, const Instance& inst) {
    if (item == kElemNull)
        return 0;
    if (item & kElemGlobal)
        return inst.globals[item & ~kElemGlobal];
    return static_cast<std::uint64_t>(inst.funcs[item]->storeIndex) + 1;
}

CallOutcome InstantiateIn(Store::Impl& s, const Linker& linker, const Module& module, std::string* error);

} // namespace

CallOutcome Store::Instantiate(const Linker& linker, const Module& module, std::string* error) {
    Impl& s = *impl_;
    const std::size_t funcs = s.funcs.size(), tables = s.tables.size(), memories = s.memories.size(),
                      instances = s.instances.size();
    try {
        return InstantiateIn(s, linker, module, error);
    } catch (const std::bad_alloc&) {
        s.funcs.resize(funcs);
        s.tables.resize(tables);
        s.memories.resize(memories);
        s.instances.resize(instances);
        if (error)
            *error = "out of memory while instantiating the module";
        return ErrorOutcome("instantiation failed");
    }
}

namespace {

CallOutcome InstantiateIn(Store::Impl& s, const Linker& linker, const Module& module, std::string* error) {
    const Module::Impl& m = module.impl();
    auto fail = [&](std::string why) {
        if (error)
            *error = std::move(why);
        return ErrorOutcome("instantiation failed");
    };
    if (s.instances.size() >= s.limits.instances)
        return fail("the store's instance limit (" + std::to_string(s.limits.instances) + ") is reached");

    // Imports: only functions can be defined, so any other import cannot link.
    std::vector<const Linker::Impl::HostDef*> hosts;
    for (const ImportDef& d : m.importDefs) {
        if (d.kind != ExternKind::Function)
            return fail("unknown import: " + ImportName(d) + " (only functions can be imported)");
        const auto* h = linker.impl().Find(d.module, d.name);
        if (!h)
            return fail("unknown import: " + ImportName(d));
        if (!(h->type == m.types[d.typeIndex].pub))
            return fail("incompatible import type for " + ImportName(d));
        hosts.push_back(h);
    }

    std::size_t tablesInStore = s.tables.size(), memoriesInStore = s.memories.size();
    if (tablesInStore + m.tables.size() > s.limits.tables)
        return fail("the module defines " + std::to_string(m.tables.size()) + " tables; the limit is " +
                    std::to_string(s.limits.tables));
    if (memoriesInStore + m.memories.size() > s.limits.memories)
        return fail("the module defines " + std::to_string(m.memories.size()) + " memories; the limit is " +
                    std::to_string(s.limits.memories));
    const std::uint64_t limitPages = s.limits.memoryBytes / kPageSize;
    for (const Limits& l : m.memories)
        if (l.min * kPageSize > s.limits.memoryBytes)
            return fail("initial memory of " + std::to_string(l.min * kPageSize) + " bytes exceeds the limit of " +
                        std::to_string(s.limits.memoryBytes) + " bytes");
    for (const TableType& t : m.tables)
        if (t.limits.min > s.limits.tableElements)
            return fail("initial table size of " + std::to_string(t.limits.min) + " elements exceeds the limit of " +
                        std::to_string(s.limits.tableElements));

    const std::size_t funcsBefore = s.funcs.size(), tablesBefore = s.tables.size(),
                      memoriesBefore = s.memories.size();
    auto rollback = [&]() {
        s.funcs.resize(funcsBefore);
        s.tables.resize(tablesBefore);
        s.memories.resize(memoriesBefore);
        s.instances.pop_back();
    };

    auto inst = std::make_unique<Instance>();
    inst->module = &m;
    Instance* ip = inst.get();
    s.instances.push_back(std::move(inst));

    for (std::size_t i = 0; i < m.funcTypes.size(); ++i) {
        auto f = std::make_unique<FuncInst>();
        f->module = &m;
        f->type = &m.types[m.funcTypes[i]];
        f->canonType = m.canonType[m.funcTypes[i]];
        f->storeIndex = static_cast<std::uint32_t>(s.funcs.size());
        if (i < m.importedFuncs) {
            f->callback = hosts[i]->callback;
            f->env = hosts[i]->env;
        } else {
            f->instance = ip;
            f->code = &m.code[i - m.importedFuncs];
        }
        ip->funcs.push_back(f.get());
        s.funcs.push_back(std::move(f));
    }
    for (const Limits& l : m.memories) {
        auto mem = std::make_unique<MemoryInst>();
        const std::uint64_t maxPages = std::min<std::uint64_t>(l.max == kNoMax ? kMaxPages : l.max, limitPages);
        mem->maxPages = maxPages;
        mem->reserved = maxPages * kPageSize;
        mem->base = ReserveMemory(mem->reserved);
        if (mem->reserved && !mem->base) {
            rollback();
            return fail("could not reserve " + std::to_string(mem->reserved) + " bytes of address space for memory");
        }
        mem->size = l.min * kPageSize;
        ip->memories.push_back(mem.get());
        s.memories.push_back(std::move(mem));
    }
    ip->mem0 = ip->memories.empty() ? nullptr : ip->memories[0];
    for (const TableType& t : m.tables) {
        auto table = std::make_unique<TableInst>();
        table->elem = t.elem;
        table->maxSize = std::min<std::uint64_t>(t.limits.max, s.limits.tableElements);
        table->refs.reserve(table->maxSize);
        table->refs.resize(t.limits.min, 0);
        ip->tables.push_back(table.get());
        s.tables.push_back(std::move(table));
    }
    ip->globals.resize(m.globals.size());
    for (std::size_t i = m.importedGlobals; i < m.globals.size(); ++i)
        ip->globals[i] = EvalConst(m.globals[i].init, *ip);
    // Only passive segments keep their references: active and declarative ones count as
    // dropped once instantiated, so they are never stored.
    ip->elems.resize(m.elems.size());
    for (std::size_t i = 0; i < m.elems.size(); ++i) {
        const ElemSegment& seg = m.elems[i];
        if (seg.mode != ElemSegment::Mode::Passive)
            continue;
        auto& refs = ip->elems[i];
        refs.reserve(seg.items.size());
        for (const std::uint32_t item : seg.items)
            refs.push_back(EvalElem(item, *ip));
    }
    ip->dataDropped.assign(m.datas.size(), 0);

    // Active segments in order; the first out-of-range one traps, as the standard says.
    for (const ElemSegment& seg : m.elems) {
        if (seg.mode != ElemSegment::Mode::Active)
            continue;
        TableInst* t = ip->tables[seg.table];
        const std::uint64_t off = static_cast<std::uint32_t>(EvalConst(seg.offset, *ip));
        if (off + seg.items.size() > t->refs.size()) {
            rollback();
            if (error)
                *error = TrapMessage(TrapCode::TableOutOfBounds);
            return TrapOutcome(TrapCode::TableOutOfBounds);
        }
        for (std::size_t k = 0; k < seg.items.size(); ++k)
            t->refs[off + k] = EvalElem(seg.items[k], *ip);
    }
    for (std::size_t i = 0; i < m.datas.size(); ++i) {
        const DataSegment& d = m.datas[i];
        if (!d.active)
            continue;
        MemoryInst* mem = ip->memories[d.memory];
        const std::uint64_t off = static_cast<std::uint32_t>(EvalConst(d.offset, *ip));
        if (off + d.size > mem->size) {
            rollback();
            if (error)
                *error = TrapMessage(TrapCode::MemoryOutOfBounds);
            return TrapOutcome(TrapCode::MemoryOutOfBounds);
        }
        if (d.size)
            std::memcpy(mem->base + off, m.bytes.data() + d.begin, d.size);
        ip->dataDropped[i] = 1;
    }

    if (m.start >= 0) {
        const TrapCode t = s.Invoke(ip->funcs[static_cast<std::size_t>(m.start)]);
        if (t != TrapCode::None) {
            rollback();
            if (error)
                *error = TrapMessage(t);
            return TrapOutcome(t);
        }
    }
    if (!s.main)
        s.main = ip;
    return CallOutcome{};
}

} // namespace

CallOutcome Store::Instantiate(const Linker& linker, std::shared_ptr<const Module> module, std::string* error) {
    if (!module) {
        if (error)
            *error = "no module";
        return ErrorOutcome("instantiation failed");
    }
    const CallOutcome o = Instantiate(linker, *module, error);
    if (o.ok())
        impl_->modules.push_back(std::move(module));
    return o;
}

bool Store::LookupExport(std::string_view name, ExternKind* kind, Function* function) const {
    const Instance* inst = impl_->main;
    if (!inst)
        return false;
    for (const ExportDef& e : inst->module->exportDefs) {
        if (e.name != name)
            continue;
        if (kind)
            *kind = e.kind;
        if (function)
            *function = e.kind == ExternKind::Function ? Function{inst->funcs[e.index]->storeIndex} : Function{};
        return true;
    }
    return false;
}

const FunctionType* Store::TypeOf(Function function) const {
    if (!function.valid() || function.index >= impl_->funcs.size())
        return nullptr;
    return &impl_->funcs[function.index]->type->pub;
}

CallOutcome Store::Call(Function function, const Value* args, std::size_t argCount, Value* results,
                        std::size_t resultCount) {
    Impl& s = *impl_;
    if (!function.valid() || function.index >= s.funcs.size())
        return ErrorOutcome("no such function in this store");
    FuncInst* f = s.funcs[function.index].get();
    const FuncTypeI& t = *f->type;
    if (argCount != t.params.size())
        return ErrorOutcome("wrong number of arguments");
    if (resultCount != t.results.size())
        return ErrorOutcome("wrong number of results");
    if (argCount > s.slotCount || resultCount > s.slotCount)
        return ErrorOutcome("too many arguments for the guest stack");
    for (std::size_t i = 0; i < argCount; ++i) {
        if (FromPublic(args[i].type) != t.params[i])
            return ErrorOutcome("argument type mismatch");
        const VT vt = t.params[i];
        s.slots[i] = vt == VT::I32 || vt == VT::F32 ? static_cast<std::uint32_t>(args[i].bits) : args[i].bits;
    }
    const TrapCode trap = s.Invoke(f);
    if (trap != TrapCode::None)
        return TrapOutcome(trap);
    for (std::size_t i = 0; i < resultCount; ++i) {
        const VT vt = t.results[i];
        results[i].type = ToPublic(vt);
        results[i].bits = vt == VT::I32 || vt == VT::F32 ? static_cast<std::uint32_t>(s.slots[i]) : s.slots[i];
    }
    return CallOutcome{};
}

std::uint8_t* Store::MemoryData() {
    const Instance* inst = impl_->main;
    return inst && inst->mem0 ? inst->mem0->base : nullptr;
}

std::size_t Store::MemorySize() const {
    const Instance* inst = impl_->main;
    return inst && inst->mem0 ? static_cast<std::size_t>(inst->mem0->size) : 0;
}

} // namespace tonewell::wasm
