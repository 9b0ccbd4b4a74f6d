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

// DefineFunction checks parameters and results against this separately, and its error text spells
// out 16, so change the two together.
constexpr std::size_t kMaxHostValues = 16;
// Engine::Create checks maxStackBytes against these two bounds, both inclusive, and its refusal
// text names them as 4 KiB and 1 GiB.
constexpr std::size_t kMinStackBytes = 4096;
constexpr std::size_t kMaxStackBytes = std::size_t{1} << 30;

// Gives the module::name form used in link errors, for example env::foo.
std::string ImportName(const ImportDef& d) { return d.module + "::" + d.name; }

// Keeps the pointer and does not copy the text, so pass a string literal. That is also what lets
// Store::Call report an error without allocating.
CallOutcome ErrorOutcome(const char* message) {
    CallOutcome o;
    o.status = CallOutcome::Status::Error;
    o.message = message;
    return o;
}

// Fills both the code and its text, so a caller can test o.trap or print o.message without looking
// anything up.
CallOutcome TrapOutcome(TrapCode code) {
    CallOutcome o;
    o.status = CallOutcome::Status::Trap;
    o.trap = code;
    o.message = TrapMessage(code);
    return o;
}

} // namespace

// Returns null both for zero bytes and for a refused reservation, so a caller that may ask for
// zero has to tell the two apart by the size it asked for, as MakeMemory does. Fresh pages from
// either system read as zero, which is how WebAssembly memory must start.
std::uint8_t* ReserveMemory(std::uint64_t bytes) {
    if (bytes == 0)
        return nullptr;
#if defined(_WIN32)
    return static_cast<std::uint8_t*>(VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
#else
    // MAP_NORESERVE asks for address space without setting swap aside for it, since most of a
    // large maximum may never be touched.
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    // mmap reports failure as MAP_FAILED, which is not null; turning it into null gives both
    // platforms the same failure value.
    return p == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(p);
#endif
}

// bytes must be the full size given to ReserveMemory, because munmap would leave the rest mapped
// if given less.
void ReleaseMemory(std::uint8_t* base, std::uint64_t bytes) {
    if (!base)
        return;
#if defined(_WIN32)
    (void)bytes;
    // MEM_RELEASE frees the whole reservation and requires a size of 0.
    VirtualFree(base, 0, MEM_RELEASE);
#else
    munmap(base, bytes);
#endif
}

// Releases the reserved size, not the current one. Since the store owns its memories through
// unique_ptr, shrinking s.memories in a rollback is enough to give the address space back.
MemoryInst::~MemoryInst() { ReleaseMemory(base, reserved); }

// The texts are literals, so the returned pointer stays valid for the whole program and can sit in
// a CallOutcome. The switch has no default, which lets a compiler warn when a new TrapCode has no
// text; the last return covers a value outside the enum.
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
    // The first refusal found is the one reported: with both threads and memory64 on, the error
    // names threads alone.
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
    // The constructor is private, so make_unique cannot reach it.
    return std::unique_ptr<Engine>(new Engine(std::move(impl)));
}

// Relaxed order is enough because the counter publishes no other data: a reader needs the number
// and nothing that was written before it.
void Engine::IncrementEpoch() { impl_->epoch.fetch_add(1, std::memory_order_relaxed); }
std::uint64_t Engine::CurrentEpoch() const { return impl_->epoch.load(std::memory_order_relaxed); }
const EngineConfig& Engine::Config() const { return impl_->config; }

// --- Module ------------------------------------------------------------------------------

Module::Module(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Module::~Module() = default;

std::shared_ptr<const Module> Module::Compile(const Engine& engine, std::span<const std::uint8_t> bytes,
                                              std::string* error) {
    // Sizes inside the bytes drive allocations, so running out of memory is an ordinary refusal
    // here: it becomes null plus an error text. Other exceptions pass through.
    try {
        auto impl = std::make_unique<Impl>();
        // The module keeps its own copy, so the caller may free its bytes after this call. Data
        // segments are stored as offsets into this copy and are read from it at each
        // instantiation.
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
    // A host function, or (store set) an item of that store.
    struct HostDef {
        std::string module, name;
        FunctionType type;
        HostCallback callback = nullptr;
        void* env = nullptr;
        // Null marks a host function. Otherwise it is an identity to compare with the
        // instantiating store.
        const Store* store = nullptr;
        // Used when store is set. Its index means something in that store alone.
        Extern item;
    };
    // InstantiateIn holds pointers into this vector while it links, so nothing may be defined
    // during an instantiation.
    std::vector<HostDef> defs;

    // Both names must match exactly. The Define methods refuse duplicates through this search, so
    // at most one entry can match. The pointer lasts until the next definition, which may move the
    // vector.
    const HostDef* Find(std::string_view module, std::string_view name) const {
        for (const auto& d : defs)
            if (d.module == module && d.name == name)
                return &d;
        return nullptr;
    }
};

// Nothing of the engine is kept.
Linker::Linker(const Engine&) : impl_(std::make_unique<Impl>()) {}
Linker::~Linker() = default;

bool Linker::DefineFunction(std::string_view module, std::string_view name, const FunctionType& type,
                            HostCallback callback, void* env, std::string* error) {
    // Host functions and store items share one set of names, so this also refuses a name that
    // DefineExtern took.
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
    // callback and env are kept as given and copied into each function instance made from this
    // entry. The linker can therefore go away, but env must stay valid for as long as a store may
    // call the function.
    impl_->defs.push_back({std::string(module), std::string(name), type, callback, env, nullptr, Extern{}});
    return true;
}

// Checks that the item is not the invalid one, such as the result of a refused NewTable, but not
// that its index lies inside the store. InstantiateIn does that when a module imports it.
bool Linker::DefineExtern(std::string_view module, std::string_view name, const Store& store, Extern item,
                          std::string* error) {
    if (impl_->Find(module, name)) {
        if (error)
            *error = "already defined: " + std::string(module) + "::" + std::string(name);
        return false;
    }
    if (!item.valid()) {
        if (error)
            *error = "no such item in the store";
        return false;
    }
    // The function type stays empty because the item's type is read from the store at link time.
    impl_->defs.push_back({std::string(module), std::string(name), FunctionType{}, nullptr, nullptr, &store, item});
    return true;
}

// --- Store -------------------------------------------------------------------------------

Store::Store(const Engine& engine, void* data) : impl_(std::make_unique<Impl>()) {
    // A bare pointer into the engine, read again by each SetEpochDeadline.
    impl_->engine = &engine.impl();
    impl_->data = data;
    const std::size_t bytes = engine.Config().maxStackBytes;
    // With the default 262144 bytes this gives 196608 bytes, or 24576 slots of 8 bytes, and leaves
    // 65536 bytes for frames. At the 4096-byte minimum it still gives 384 slots, above the floor
    // of 64.
    impl_->slotCount = std::max<std::size_t>(64, bytes / 4 * 3 / sizeof(std::uint64_t));
    impl_->frameCount = std::max<std::size_t>(16, bytes / 4 / sizeof(Frame));
    // Both stacks get their full size here, so that a later Call has nothing to allocate.
    impl_->slots = std::make_unique<std::uint64_t[]>(impl_->slotCount);
    impl_->frames = std::make_unique<Frame[]>(impl_->frameCount);
}

Store::~Store() = default;

void* Store::Data() const { return impl_->data; }
// Limits are read when an item is made or an instance starts. Lowering them later shrinks nothing
// that exists, and a memory or table keeps the maximum worked out when it was made.
void Store::SetLimits(const StoreLimits& limits) { impl_->limits = limits; }

void Store::SetEpochDeadline(std::uint64_t ticksFromNow) {
    if (!impl_->engine->config.epochInterruption)
        return;
    const std::uint64_t now = impl_->engine->epoch.load(std::memory_order_relaxed);
    // The sum stops at UINT64_MAX. With now at 5 and UINT64_MAX ticks, a plain addition would wrap
    // to 4, a deadline already past.
    impl_->deadline = ticksFromNow > UINT64_MAX - now ? UINT64_MAX : now + ticksFromNow;
}

namespace {

// Reads the instance's globals and funcs, so whatever the expression names must already be in
// them. This sets the build order in InstantiateIn: functions first, then globals one by one.
std::uint64_t EvalConst(const ConstExpr& e, const Instance& inst) {
    switch (e.kind) {
    case ConstExpr::Kind::Value: return e.bits;
    case ConstExpr::Kind::GlobalGet: return inst.globals[e.index]->value;
    case ConstExpr::Kind::RefNull: return 0;
    // A reference is the function's store index plus one, which frees 0 to mean null: store
    // function 0 is stored as 1. Store indices are used because a table can be shared by instances
    // whose own numbering differs.
    case ConstExpr::Kind::RefFunc: return static_cast<std::uint64_t>(inst.funcs[e.index]->storeIndex) + 1;
    }
    return 0;
}

// A segment item is one packed number: the null marker, a global's index with the kElemGlobal bit
// set, or a plain function index. The result uses the same reference form as EvalConst.
std::uint64_t EvalElem(std::uint32_t item, const Instance& inst) {
    if (item == kElemNull)
        return 0;
    if (item & kElemGlobal)
        return inst.globals[item & ~kElemGlobal]->value;
    return static_cast<std::uint64_t>(inst.funcs[item]->storeIndex) + 1;
}

// Memories and tables made to a type, within the store's limits; the caller has checked the
// initial sizes. Null when the address space cannot be reserved.
std::unique_ptr<MemoryInst> MakeMemory(Store::Impl& s, const Limits& l) {
    auto mem = std::make_unique<MemoryInst>();
    // Rounds down to whole pages. The default limit of 268435456 bytes is 4096 pages of 65536
    // bytes.
    const std::uint64_t limitPages = s.limits.memoryBytes / kPageSize;
    // Kept apart from maxPages because import matching compares declared types: a store limit that
    // caps growth must not make a memory without a maximum look as if it had one.
    mem->declaredMax = l.max;
    mem->maxPages = std::min<std::uint64_t>(l.max == kNoMax ? kMaxPages : l.max, limitPages);
    // The whole maximum is reserved at once, so base never has to move when the memory grows.
    mem->reserved = mem->maxPages * kPageSize;
    mem->base = ReserveMemory(mem->reserved);
    // A maximum of zero pages reserves nothing and leaves base null without being an error.
    if (mem->reserved && !mem->base)
        return nullptr;
    mem->size = l.min * kPageSize;
    // The index is the position the memory is about to take, so the caller must push it before
    // making another. MakeTable works the same way.
    mem->storeIndex = static_cast<std::uint32_t>(s.memories.size());
    return mem;
}

std::unique_ptr<TableInst> MakeTable(Store::Impl& s, const TableType& t) {
    auto table = std::make_unique<TableInst>();
    table->elem = t.elem;
    table->declaredMax = t.limits.max;
    table->maxSize = std::min<std::uint64_t>(t.limits.max, s.limits.tableElements);
    // Room for the largest size is taken now, so refs can reach maxSize without reallocating.
    table->refs.reserve(table->maxSize);
    // 0 is the null reference.
    table->refs.resize(t.limits.min, 0);
    table->storeIndex = static_cast<std::uint32_t>(s.tables.size());
    return table;
}

// An import's limits accept an item whose current size is at least the minimum and whose own
// maximum, when the import names one, exists and is no larger.
bool LimitsMatch(std::uint64_t size, std::uint64_t declaredMax, const Limits& want) {
    // If the import wants at least 1 and at most 10, an item of size 2 with maximum 8 matches,
    // while one with maximum 12 or with none does not. What counts is the size now, so an item
    // that has grown can satisfy a minimum it did not meet when made.
    return size >= want.min && (want.max == kNoMax || (declaredMax != kNoMax && declaredMax <= want.max));
}

CallOutcome InstantiateIn(Store::Impl& s, const Store* self, const Linker& linker, const Module& module,
                          std::string* error, std::uint32_t* instance);

} // namespace

CallOutcome Store::Instantiate(const Linker& linker, const Module& module, std::string* error,
                               std::uint32_t* instance) {
    Impl& s = *impl_;
    // These sizes are the undo record. Items are only appended during an instantiation, so cutting
    // each vector back to its old size destroys exactly what the failed attempt added, and
    // shrinking allocates nothing.
    const std::size_t funcs = s.funcs.size(), tables = s.tables.size(), memories = s.memories.size(),
                      globals = s.globals.size(), instances = s.instances.size();
    try {
        return InstantiateIn(s, this, linker, module, error, instance);
    } catch (const std::bad_alloc&) {
        s.funcs.resize(funcs);
        s.tables.resize(tables);
        s.memories.resize(memories);
        s.globals.resize(globals);
        s.instances.resize(instances);
        if (error)
            *error = "out of memory while instantiating the module";
        return ErrorOutcome("instantiation failed");
    }
}

namespace {

CallOutcome InstantiateIn(Store::Impl& s, const Store* self, const Linker& linker, const Module& module,
                          std::string* error, std::uint32_t* instance) {
    const Module::Impl& m = module.impl();
    // The detail goes to *error, because CallOutcome holds an unowned pointer and could not keep a
    // built string alive.
    auto fail = [&](std::string why) {
        if (error)
            *error = std::move(why);
        return ErrorOutcome("instantiation failed");
    };
    // liveInstances counts successes, whereas s.instances also holds instances that trapped while
    // starting.
    if (s.liveInstances >= s.limits.instances)
        return fail("the store's instance limit (" + std::to_string(s.limits.instances) + ") is reached");

    // Imports, each matched against its type before anything is made.
    std::vector<const Linker::Impl::HostDef*> links;
    // In the module's lists imported items come before its own, so the n-th table import is
    // described by m.tables[n], and likewise for memories and globals. Function imports carry
    // their type index in the import itself.
    std::size_t tableImport = 0, memoryImport = 0, globalImport = 0;
    for (const ImportDef& d : m.importDefs) {
        const auto* h = linker.impl().Find(d.module, d.name);
        if (!h)
            return fail("unknown import: " + ImportName(d));
        const std::string mismatch = "incompatible import type for " + ImportName(d);
        if (!h->store) {
            // The kind is tested first, as typeIndex describes function imports only. Types are
            // compared by content, so equal signatures match whatever their numbers in the module.
            if (d.kind != ExternKind::Function || !(h->type == m.types[d.typeIndex].pub))
                return fail(mismatch);
            links.push_back(h);
            continue;
        }
        // An index from another store could be in range here and name an unrelated item.
        if (h->store != self)
            return fail("import from another store: " + ImportName(d));
        if (h->item.kind != d.kind)
            return fail(mismatch);
        const std::uint32_t i = h->item.index;
        switch (d.kind) {
        case ExternKind::Function:
            // The range test comes before the access because DefineExtern accepts an index without
            // looking into the store.
            if (i >= s.funcs.size() || !(s.funcs[i]->type->pub == m.types[d.typeIndex].pub))
                return fail(mismatch);
            break;
        case ExternKind::Table: {
            const TableType& want = m.tables[tableImport++];
            if (i >= s.tables.size() || s.tables[i]->elem != want.elem ||
                !LimitsMatch(s.tables[i]->refs.size(), s.tables[i]->declaredMax, want.limits))
                return fail(mismatch);
            break;
        }
        case ExternKind::Memory: {
            const Limits& want = m.memories[memoryImport++];
            if (i >= s.memories.size() ||
                !LimitsMatch(s.memories[i]->size / kPageSize, s.memories[i]->declaredMax, want))
                return fail(mismatch);
            break;
        }
        case ExternKind::Global: {
            const GlobalDef& want = m.globals[globalImport++];
            // Globals need an exact match. A mutable global does not satisfy an immutable import,
            // nor the reverse.
            if (i >= s.globals.size() || s.globals[i]->type != want.type || s.globals[i]->mut != want.mut)
                return fail(mismatch);
            break;
        }
        }
        // One entry per import, in import order; the second pass below relies on that to pair them
        // up again.
        links.push_back(h);
    }

    // Imported items are already counted in the store, so only the module's own are added. With a
    // limit of one memory and one made by the host, a module importing it passes with 1 + 0, and a
    // module defining its own is refused with 1 + 1.
    const std::size_t ownTables = m.tables.size() - m.importedTables;
    const std::size_t ownMemories = m.memories.size() - m.importedMemories;
    if (s.tables.size() + ownTables > s.limits.tables)
        return fail("the module defines " + std::to_string(ownTables) + " tables; the limit is " +
                    std::to_string(s.limits.tables));
    if (s.memories.size() + ownMemories > s.limits.memories)
        return fail("the module defines " + std::to_string(ownMemories) + " memories; the limit is " +
                    std::to_string(s.limits.memories));
    // MakeMemory and MakeTable do not check initial sizes, so these two loops must run before
    // them.
    for (std::size_t k = m.importedMemories; k < m.memories.size(); ++k)
        if (m.memories[k].min * kPageSize > s.limits.memoryBytes)
            return fail("initial memory of " + std::to_string(m.memories[k].min * kPageSize) +
                        " bytes exceeds the limit of " + std::to_string(s.limits.memoryBytes) + " bytes");
    for (std::size_t k = m.importedTables; k < m.tables.size(); ++k)
        if (m.tables[k].limits.min > s.limits.tableElements)
            return fail("initial table size of " + std::to_string(m.tables[k].limits.min) +
                        " elements exceeds the limit of " + std::to_string(s.limits.tableElements));

    // Every refusal above leaves the store untouched. From here on objects are added, so a later
    // refusal has to call rollback first; an allocation failure is undone by Store::Instantiate
    // instead.
    const std::size_t funcsBefore = s.funcs.size(), tablesBefore = s.tables.size(),
                      memoriesBefore = s.memories.size(), globalsBefore = s.globals.size();
    auto rollback = [&]() {
        s.funcs.resize(funcsBefore);
        s.tables.resize(tablesBefore);
        s.memories.resize(memoriesBefore);
        s.globals.resize(globalsBefore);
        s.instances.pop_back();
    };

    auto inst = std::make_unique<Instance>();
    // The instance and its functions point straight into the module's data, which is why the
    // module has to outlive them.
    inst->module = &m;
    // Moving the unique_ptr does not move the instance, so this pointer stays good after the push,
    // even when the vector later grows.
    Instance* ip = inst.get();
    s.instances.push_back(std::move(inst));

    std::size_t link = 0;
    for (const ImportDef& d : m.importDefs) {
        const auto* h = links[link++];
        if (!h->store) {
            // Each host import gets its own function instance, even when two imports name the same
            // linker entry. It has a callback and no code, which is how CallFrames tells it from a
            // guest function.
            auto f = std::make_unique<FuncInst>();
            f->module = &m;
            f->type = &m.types[d.typeIndex];
            f->canonType = m.canonType[d.typeIndex];
            f->storeIndex = static_cast<std::uint32_t>(s.funcs.size());
            f->callback = h->callback;
            f->env = h->env;
            ip->funcs.push_back(f.get());
            s.funcs.push_back(std::move(f));
            continue;
        }
        switch (d.kind) {
        // Store items are shared by pointer, so a write through one instance shows in every other
        // that imports the same item.
        case ExternKind::Function: ip->funcs.push_back(s.funcs[h->item.index].get()); break;
        case ExternKind::Table: ip->tables.push_back(s.tables[h->item.index].get()); break;
        case ExternKind::Memory: ip->memories.push_back(s.memories[h->item.index].get()); break;
        case ExternKind::Global: ip->globals.push_back(s.globals[h->item.index].get()); break;
        }
    }
    // Function numbers start with the imports while m.code holds the module's own bodies only:
    // with 2 imports, function 2 has its body in code[0].
    for (std::size_t i = m.importedFuncs; i < m.funcTypes.size(); ++i) {
        auto f = std::make_unique<FuncInst>();
        f->module = &m;
        f->type = &m.types[m.funcTypes[i]];
        f->canonType = m.canonType[m.funcTypes[i]];
        f->storeIndex = static_cast<std::uint32_t>(s.funcs.size());
        f->instance = ip;
        f->code = &m.code[i - m.importedFuncs];
        ip->funcs.push_back(f.get());
        s.funcs.push_back(std::move(f));
    }
    for (std::size_t k = m.importedMemories; k < m.memories.size(); ++k) {
        auto mem = MakeMemory(s, m.memories[k]);
        if (!mem) {
            rollback();
            return fail("could not reserve address space for a memory of at most " +
                        std::to_string(std::min<std::uint64_t>(m.memories[k].max, kMaxPages)) + " pages");
        }
        ip->memories.push_back(mem.get());
        s.memories.push_back(std::move(mem));
    }
    // Memory 0 may be imported or the module's own, so this waits until both kinds are in the
    // list.
    ip->mem0 = ip->memories.empty() ? nullptr : ip->memories[0];
    for (std::size_t k = m.importedTables; k < m.tables.size(); ++k) {
        auto table = MakeTable(s, m.tables[k]);
        ip->tables.push_back(table.get());
        s.tables.push_back(std::move(table));
    }
    // Each global joins the list as soon as it has its value, so an initialiser can read imported
    // and earlier globals. The functions already exist for initialisers that take a reference.
    for (std::size_t i = m.importedGlobals; i < m.globals.size(); ++i) {
        auto g = std::make_unique<GlobalInst>();
        g->type = m.globals[i].type;
        g->mut = m.globals[i].mut;
        g->value = EvalConst(m.globals[i].init, *ip);
        g->storeIndex = static_cast<std::uint32_t>(s.globals.size());
        ip->globals.push_back(g.get());
        s.globals.push_back(std::move(g));
    }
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
        // The offset is a 32-bit number read as unsigned, then widened so that the sum below
        // cannot wrap. An offset of -1 becomes 4294967295; with 2 items the end is 4294967297,
        // which is out of range, where a 32-bit sum would give 1.
        const std::uint64_t off = static_cast<std::uint32_t>(EvalConst(seg.offset, *ip));
        // The whole range is checked before the first write, so a trapping segment changes
        // nothing, but the segments before it stay written.
        if (off + seg.items.size() > t->refs.size()) {
            if (error)
                *error = TrapMessage(TrapCode::TableOutOfBounds);
            // There is no rollback here: an earlier segment may have put this instance's function
            // numbers into an imported table, and dropping the functions would let later ones take
            // over those numbers.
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
        // An empty segment is checked too: offset equal to the size passes, one byte further
        // traps.
        if (off + d.size > mem->size) {
            if (error)
                *error = TrapMessage(TrapCode::MemoryOutOfBounds);
            return TrapOutcome(TrapCode::MemoryOutOfBounds);
        }
        // A memory of zero pages can have a null base, which memcpy must not be given even for
        // zero bytes.
        if (d.size)
            std::memcpy(mem->base + off, m.bytes.data() + d.begin, d.size);
        // Once copied, an active segment counts as dropped, as the standard has it.
        ip->dataDropped[i] = 1;
    }

    // A negative number means no start function. Otherwise it counts imports too, so it may name a
    // host function. It runs last because it may use everything set up above.
    if (m.start >= 0) {
        const TrapCode t = s.Invoke(ip->funcs[static_cast<std::size_t>(m.start)]);
        if (t != TrapCode::None) {
            if (error)
                *error = TrapMessage(t);
            return TrapOutcome(t);
        }
    }
    // The first instance to succeed becomes the one that lookups by name alone, MemoryData and
    // MemorySize refer to; later ones do not replace it. Nothing after this point can fail, so
    // neither undo path has to restore main or liveInstances.
    if (!s.main)
        s.main = ip;
    ++s.liveInstances;
    if (instance)
        *instance = static_cast<std::uint32_t>(s.instances.size() - 1);
    return CallOutcome{};
}

} // namespace

CallOutcome Store::Instantiate(const Linker& linker, std::shared_ptr<const Module> module, std::string* error) {
    if (!module) {
        if (error)
            *error = "no module";
        return ErrorOutcome("instantiation failed");
    }
    // This overload gives no instance number back. After an Error nothing in the store points into
    // the module, so its reference is simply let go.
    const CallOutcome o = Instantiate(linker, *module, error, nullptr);
    if (o.status != CallOutcome::Status::Error) // a trapped instance's code stays in the store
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
        // An export of another kind still returns true but gives an invalid handle, so look at
        // *kind or function->valid() before calling it.
        if (function)
            *function = e.kind == ExternKind::Function ? Function{inst->funcs[e.index]->storeIndex} : Function{};
        return true;
    }
    return false;
}

bool Store::LookupExport(std::uint32_t instance, std::string_view name, Extern* item) const {
    // Numbers of instances that trapped while starting are accepted as well, since those objects
    // are still held.
    if (instance >= impl_->instances.size())
        return false;
    const Instance* inst = impl_->instances[instance].get();
    for (const ExportDef& e : inst->module->exportDefs) {
        if (e.name != name)
            continue;
        Extern x;
        x.kind = e.kind;
        switch (e.kind) {
        // Turns the module's own numbering into the store's. A re-exported import therefore yields
        // the number of the original item, not a new one.
        case ExternKind::Function: x.index = inst->funcs[e.index]->storeIndex; break;
        case ExternKind::Table: x.index = inst->tables[e.index]->storeIndex; break;
        case ExternKind::Memory: x.index = inst->memories[e.index]->storeIndex; break;
        case ExternKind::Global: x.index = inst->globals[e.index]->storeIndex; break;
        }
        if (item)
            *item = x;
        return true;
    }
    return false;
}

Extern Store::NewGlobal(const Value& value, bool mut) {
    Impl& s = *impl_;
    auto g = std::make_unique<GlobalInst>();
    g->type = FromPublic(value.type);
    g->mut = mut;
    // For 32-bit types the upper half of the union is not part of the value, so it is cleared: an
    // i32 of -1 is held as 0x00000000FFFFFFFF.
    g->value = g->type == VT::I32 || g->type == VT::F32 ? static_cast<std::uint32_t>(value.bits) : value.bits;
    g->storeIndex = static_cast<std::uint32_t>(s.globals.size());
    s.globals.push_back(std::move(g));
    return Extern{ExternKind::Global, static_cast<std::uint32_t>(s.globals.size() - 1)};
}

Extern Store::NewTable(ValueType elem, std::uint32_t min, std::uint64_t max) {
    Impl& s = *impl_;
    const VT e = FromPublic(elem);
    // These tests stand in for the ones InstantiateIn makes for a module's own tables, and add
    // that the element type is a reference and that the maximum is not below the minimum.
    if (!IsRef(e) || min > s.limits.tableElements || s.tables.size() >= s.limits.tables ||
        (max != UINT64_MAX && max < min))
        return Extern{};
    TableType t;
    t.elem = e;
    t.limits.min = min;
    t.limits.max = max == UINT64_MAX ? kNoMax : max;
    s.tables.push_back(MakeTable(s, t));
    return Extern{ExternKind::Table, static_cast<std::uint32_t>(s.tables.size() - 1)};
}

Extern Store::NewMemory(std::uint32_t minPages, std::uint64_t maxPages) {
    Impl& s = *impl_;
    // The page count is widened before multiplying: 65536 pages of 65536 bytes are 4294967296,
    // which 32 bits would turn into 0. An explicit maximum above kMaxPages is refused, while no
    // maximum is accepted and capped by MakeMemory.
    if (static_cast<std::uint64_t>(minPages) * kPageSize > s.limits.memoryBytes ||
        s.memories.size() >= s.limits.memories || (maxPages != UINT64_MAX && maxPages < minPages) ||
        (maxPages != UINT64_MAX && maxPages > kMaxPages))
        return Extern{};
    Limits l;
    l.min = minPages;
    l.max = maxPages == UINT64_MAX ? kNoMax : maxPages;
    auto mem = MakeMemory(s, l);
    // A failed reservation looks the same to the caller as a refusal by the limits.
    if (!mem)
        return Extern{};
    s.memories.push_back(std::move(mem));
    return Extern{ExternKind::Memory, static_cast<std::uint32_t>(s.memories.size() - 1)};
}

Value Store::GlobalValue(Extern global) const {
    Value v;
    if (global.kind != ExternKind::Global || global.index >= impl_->globals.size())
        return v;
    const GlobalInst& g = *impl_->globals[global.index];
    v.type = ToPublic(g.type);
    v.bits = g.value;
    return v;
}

const FunctionType* Store::TypeOf(Function function) const {
    if (!function.valid() || function.index >= impl_->funcs.size())
        return nullptr;
    // Points into the module's type list, so it is good for as long as the module is.
    return &impl_->funcs[function.index]->type->pub;
}

// Arguments go into the slots from 0 upwards, Invoke runs the function there, and the results are
// read back from slot 0. A host callback that called into the same store would overwrite the slots
// of the call still running.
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
    // Keeps the copies below inside the slot array.
    if (argCount > s.slotCount || resultCount > s.slotCount)
        return ErrorOutcome("too many arguments for the guest stack");
    for (std::size_t i = 0; i < argCount; ++i) {
        // Types are checked while copying, so a mismatch may leave some slots written, but the
        // function is not started.
        if (FromPublic(args[i].type) != t.params[i])
            return ErrorOutcome("argument type mismatch");
        const VT vt = t.params[i];
        s.slots[i] = vt == VT::I32 || vt == VT::F32 ? static_cast<std::uint32_t>(args[i].bits) : args[i].bits;
    }
    const TrapCode trap = s.Invoke(f);
    // On a trap the caller's results are left as they were.
    if (trap != TrapCode::None)
        return TrapOutcome(trap);
    for (std::size_t i = 0; i < resultCount; ++i) {
        const VT vt = t.results[i];
        results[i].type = ToPublic(vt);
        results[i].bits = vt == VT::I32 || vt == VT::F32 ? static_cast<std::uint32_t>(s.slots[i]) : s.slots[i];
    }
    return CallOutcome{};
}

CallOutcome Store::CallFrames(Function function, const float* inLeft, const float* inRight, float* outLeft,
                              float* outRight, std::size_t frames, std::size_t* done) {
    Impl& s = *impl_;
    // Set first, so that each early return below reports zero frames.
    if (done)
        *done = 0;
    if (!function.valid() || function.index >= s.funcs.size())
        return ErrorOutcome("no such function in this store");
    FuncInst* f = s.funcs[function.index].get();
    const FuncTypeI& t = *f->type;
    const auto stereo = [](const std::vector<VT>& v) { return v.size() == 2 && v[0] == VT::F32 && v[1] == VT::F32; };
    if (!stereo(t.params) || !stereo(t.results))
        return ErrorOutcome("a block of frames needs a function of type (f32, f32) -> (f32, f32)");
    if (s.slotCount < 2)
        return ErrorOutcome("too many arguments for the guest stack");
    // Comes before the buffer check, so an empty block succeeds even with null buffers.
    if (frames == 0)
        return CallOutcome{};
    if (!inLeft || !inRight || !outLeft || !outRight)
        return ErrorOutcome("a block of frames needs its four buffers");
    // The last field counts the finished frames. It lives outside the call so that it is still
    // there to report after a trap.
    Impl::Frames io{inLeft, inRight, outLeft, outRight, frames, 0};
    TrapCode trap;
    if (f->code) {
        trap = s.InvokeFrames(f, io);
    } else {
        // A host function exported as is: one call per frame.
        trap = TrapCode::None;
        for (; io.done < frames; ++io.done) {
            // Both inputs are copied before either output is written, which lets the output
            // buffers be the input buffers.
            const Value args[2] = {Value::F32(inLeft[io.done]), Value::F32(inRight[io.done])};
            Value out[2];
            const CallOutcome o = Call(function, args, 2, out, 2);
            // The failing frame is not counted and its outputs are not written: a trap in frame 5
            // gives *done = 5, with frames 0 to 4 complete.
            if (!o.ok()) {
                if (done)
                    *done = io.done;
                return o;
            }
            outLeft[io.done] = out[0].f32;
            outRight[io.done] = out[1].f32;
        }
    }
    // Written before the trap is examined, so the caller learns how far the block got either way.
    if (done)
        *done = io.done;
    if (trap != TrapCode::None)
        return TrapOutcome(trap);
    return CallOutcome{};
}

std::uint8_t* Store::MemoryData() {
    const Instance* inst = impl_->main;
    // Also null for a memory whose maximum is zero pages. The reservation can be larger than the
    // memory, so MemorySize, not the reservation, bounds what may be used.
    return inst && inst->mem0 ? inst->mem0->base : nullptr;
}

std::size_t Store::MemorySize() const {
    const Instance* inst = impl_->main;
    // The size in bytes at this moment. Guest code can grow the memory, so ask again after a call.
    return inst && inst->mem0 ? static_cast<std::size_t>(inst->mem0->size) : 0;
}

} // namespace tonewell::wasm
