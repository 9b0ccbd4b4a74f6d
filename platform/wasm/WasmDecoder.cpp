// Binary decoding, validation and pre-decoding of function bodies in one pass. Every count
// and length is checked against the bytes that remain before anything is reserved, and the
// checking work is charged against a budget in proportion to the input, so a hostile module
// costs at most a small multiple of its own size in memory and in time.

#include "platform/wasm/WasmInternal.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace tonewell::wasm {
namespace {

// Bounds beyond those the input size already implies.
constexpr std::uint32_t kMaxTypes = 100000;
constexpr std::uint32_t kMaxFunctions = 1000000;
constexpr std::uint32_t kMaxImports = 100000;
constexpr std::uint32_t kMaxExports = 100000;
constexpr std::uint32_t kMaxGlobals = 1000000;
constexpr std::uint32_t kMaxSegments = 100000;
constexpr std::uint32_t kMaxTables = 100000;
constexpr std::uint32_t kMaxMemories = 100;
// Applied to parameters and to results separately, so one type moves at most 2000 values.
constexpr std::uint32_t kMaxParams = 1000;
constexpr std::uint32_t kMaxLocals = 50000;
// The function's own outermost block counts too, which leaves 9999 for the blocks written in a
// body.
constexpr std::uint32_t kMaxNesting = 10000;
// Counts the operands of one function. With 1000 parameters, 50000 locals and the one extra slot
// CompileFunction adds, a frame comes to at most 151001 slots.
constexpr std::uint32_t kMaxOperandHeight = 100000;
constexpr std::uint32_t kMaxBrTable = 1000000;
// Pre-decoded instructions take 16 bytes each: this keeps a module's code under 64 MiB
// (an effect needs a tiny fraction of it).
constexpr std::size_t kMaxInstructions = std::size_t{4} << 20;
// Checking costs time in the values it moves, not in the bytes it reads: a call to a function
// of 1000 parameters and results is two bytes, in unreachable code too where nothing is
// emitted. Every value pushed, popped, declared or compared is charged against this budget.
// Ordinary code moves a few values per byte.
constexpr std::uint64_t kWorkPerByte = 8;
// The floor that lets small modules through: a module of 1000 bytes may spend 16777216 + 8000 =
// 16785216 steps.
constexpr std::uint64_t kMinWork = std::uint64_t{16} << 20;

// Carries the reason a module is refused from any depth of the decoder straight to DecodeModule,
// which turns it into the error text. The section and body methods therefore need no error
// returns, and what they had already put in the module stays there.
struct Fail {
    std::string message;
};

// noreturn lets value-returning functions and switch cases end in a call to this with no return or
// break after it.
[[noreturn]] void Throw(std::string message) { throw Fail{std::move(message)}; }

// A cursor over borrowed bytes from p up to, not including, end. It owns nothing, so the module's
// bytes must stay put while it is used. Run and CodeSection give each section and each function
// body a narrower Reader of its own: a read past the end of that part fails even when the module
// goes on.
struct Reader {
    const std::uint8_t* p;
    const std::uint8_t* end;

    std::size_t Remaining() const { return static_cast<std::size_t>(end - p); }
    bool AtEnd() const { return p >= end; }

    std::uint8_t U8() {
        if (p >= end)
            Throw("unexpected end of module");
        return *p++;
    }

    template <int N>
    std::uint64_t Unsigned() {
        // LEB128: seven bits a byte, low group first, so 32 bits take at most five bytes. E5 8E 26
        // gives 0x65 + (0x0E << 7) + (0x26 << 14) = 624485. Padding with zero groups is accepted
        // up to that length.
        constexpr int maxBytes = (N + 6) / 7;
        std::uint64_t result = 0;
        for (int i = 0; i < maxBytes; ++i) {
            const std::uint8_t b = U8();
            if (i == maxBytes - 1) {
                // The last allowed byte has room for the remaining bits alone. For N = 32 that is
                // 32 - 28 = 4, so 0x0F is accepted and 0x10 refused.
                const int used = N - 7 * i;
                if (b & 0x80)
                    Throw("integer representation too long");
                if ((b & 0x7F) >> used)
                    Throw("integer too large");
            }
            result |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
            if (!(b & 0x80))
                return result;
        }
        Throw("integer representation too long");
    }

    template <int N>
    std::int64_t Signed() {
        constexpr int maxBytes = (N + 6) / 7;
        std::uint64_t result = 0;
        int shift = 0;
        for (int i = 0; i < maxBytes; ++i) {
            const std::uint8_t b = U8();
            if (i == maxBytes - 1) {
                const int used = N - 7 * i;
                if (b & 0x80)
                    Throw("integer representation too long");
                // In the last byte the sign bit and the unused bits above it must agree. For N =
                // 32, used is 4 and mask 0x78: 0x7F and 0x07 pass, while 0x08 is refused since its
                // bit 3 is set and bits 4 to 6 are not. For N = 64 the mask is 0x7F, so the tenth
                // byte is 0x00 or 0x7F.
                const std::uint8_t mask = static_cast<std::uint8_t>(((0x7F >> (used - 1)) << (used - 1)) & 0x7F);
                const std::uint8_t s = b & mask;
                if (s != 0 && s != mask)
                    Throw("integer too large");
            }
            result |= static_cast<std::uint64_t>(b & 0x7F) << shift;
            shift += 7;
            if (!(b & 0x80)) {
                // Bit 0x40 of the final byte is the sign: the single byte 0x7F has it set, and
                // filling from bit 7 upward gives -1. After a tenth byte shift is 70; shifting a
                // 64-bit value that far is undefined, and the top bit is in place already.
                if (shift < 64 && (b & 0x40))
                    result |= ~std::uint64_t{0} << shift;
                return static_cast<std::int64_t>(result);
            }
        }
        Throw("integer representation too long");
    }

    std::uint32_t U32() { return static_cast<std::uint32_t>(Unsigned<32>()); }
    std::int32_t S32() { return static_cast<std::int32_t>(Signed<32>()); }
    std::int64_t S64() { return Signed<64>(); }
    // Block types use 33 bits so that each unsigned 32-bit type index fits as a non-negative
    // number, leaving the negative ones for the value type codes.
    std::int64_t S33() { return Signed<33>(); }

    std::uint32_t Fixed32() {
        if (Remaining() < 4)
            Throw("unexpected end of module");
        std::uint32_t v;
        // memcpy because p may have any alignment. The value stays an integer, so the bits of a
        // NaN constant are not changed by passing through a float.
        std::memcpy(&v, p, 4);
        p += 4;
        return v;
    }
    std::uint64_t Fixed64() {
        if (Remaining() < 8)
            Throw("unexpected end of module");
        std::uint64_t v;
        std::memcpy(&v, p, 8);
        p += 8;
        return v;
    }

    // A count of items each at least minBytes long: refused before anything is reserved
    // when the remaining bytes cannot hold them.
    std::uint32_t Count(std::uint32_t limit, std::size_t minBytes, const char* what) {
        const std::uint32_t n = U32();
        if (n > limit)
            Throw(std::string("too many ") + what);
        // The product is taken in 64 bits, so a large n cannot wrap. With 10 bytes left and
        // minBytes 3, a count of 3 passes (9) and 4 is refused (12).
        if (static_cast<std::uint64_t>(n) * minBytes > Remaining())
            Throw(std::string("count of ") + what + " exceeds the module size");
        return n;
    }

    std::string Name() {
        const std::uint32_t n = U32();
        // Tested before the string is built: the length is read from the module and could ask for
        // up to 4 GiB.
        if (n > Remaining())
            Throw("name length exceeds the module size");
        std::string s(reinterpret_cast<const char*>(p), n);
        p += n;
        if (!ValidUtf8(s))
            Throw("malformed UTF-8 name");
        return s;
    }

    // Decodes each sequence and rejects what merely looks well formed. C0 80 decodes to 0, below
    // the 0x80 that two-byte sequences start at; ED A0 80 decodes to 0xD800, a surrogate. An empty
    // string is valid.
    static bool ValidUtf8(const std::string& s) {
        std::size_t i = 0;
        while (i < s.size()) {
            const auto c = static_cast<unsigned char>(s[i]);
            int n = 0;
            std::uint32_t cp = 0;
            if (c < 0x80) {
                ++i;
                continue;
            } else if ((c & 0xE0) == 0xC0) {
                n = 1;
                cp = c & 0x1F;
            } else if ((c & 0xF0) == 0xE0) {
                n = 2;
                cp = c & 0x0F;
            } else if ((c & 0xF8) == 0xF0) {
                n = 3;
                cp = c & 0x07;
            } else {
                return false;
            }
            for (int k = 1; k <= n; ++k) {
                // A sequence cut off by the end of the string is refused before its missing byte
                // is read.
                if (i + k >= s.size())
                    return false;
                const auto d = static_cast<unsigned char>(s[i + k]);
                if ((d & 0xC0) != 0x80)
                    return false;
                cp = (cp << 6) | (d & 0x3F);
            }
            if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
                (cp >= 0xD800 && cp <= 0xDFFF))
                return false;
            i += n + 1;
        }
        return true;
    }
};

VT ReadValType(Reader& r) {
    const std::uint8_t b = r.U8();
    switch (b) {
    case 0x7F: return VT::I32;
    case 0x7E: return VT::I64;
    case 0x7D: return VT::F32;
    case 0x7C: return VT::F64;
    case 0x70: return VT::FuncRef;
    case 0x6F: return VT::ExternRef;
    case 0x7B: Throw("SIMD (v128) is not supported");
    case 0x64:
    case 0x63: Throw("typed function references are not supported");
    case 0x69:
    case 0x68: Throw("exception references are not supported");
    default:
        // Codes of known proposals get a message of their own; 0x68 and 0x69 inside this range are
        // taken by the cases above.
        if (b >= 0x65 && b <= 0x6E)
            Throw("garbage collection types are not supported");
        Throw("invalid value type");
    }
}

VT ReadRefType(Reader& r) {
    const VT t = ReadValType(r);
    if (!IsRef(t))
        Throw("malformed reference type");
    return t;
}

Limits ReadLimits(Reader& r, bool memory) {
    // Flag bits: 1 says a maximum follows, 2 shared, 4 64-bit, 8 custom page size. The unsupported
    // ones are tested singly first for the sake of their messages, then anything above 1 is
    // malformed, which is where a table with the shared flag ends.
    const std::uint8_t flags = r.U8();
    if (memory && (flags & 0x02))
        Throw("shared memories are not supported");
    if (flags & 0x04)
        Throw(memory ? "64-bit memories are not supported" : "64-bit tables are not supported");
    if (flags & 0x08)
        Throw("custom page sizes are not supported");
    if (flags > 1)
        Throw("malformed limits flags");
    Limits l;
    l.min = r.U32();
    if (flags & 1)
        l.max = r.U32();
    // A minimum equal to the maximum is accepted. With no maximum given, l.max is still kNoMax and
    // the comparison is skipped.
    if (l.max != kNoMax && l.min > l.max)
        Throw("size minimum must not be greater than maximum");
    if (memory && (l.min > kMaxPages || (l.max != kNoMax && l.max > kMaxPages)))
        Throw("memory size must be at most 65536 pages (4 GiB)");
    return l;
}

TableType ReadTableType(Reader& r) {
    // 0x40 is no reference type code, so the two bytes can be looked at without consuming them,
    // and an ordinary table is then read from its first byte.
    if (r.Remaining() >= 2 && r.p[0] == 0x40 && r.p[1] == 0x00)
        Throw("tables with initialisers are not supported");
    TableType t;
    t.elem = ReadRefType(r);
    t.limits = ReadLimits(r, false);
    return t;
}

// Parameter and result types of a block, borrowed. The pointers lead into kSingle, into a type's
// vectors in m_.types, or into funcResults_; none of these changes while a body is compiled, since
// the section order puts the whole type section before the code.
struct BlockSig {
    std::uint32_t nIn = 0, nOut = 0;
    const VT* in = nullptr;
    const VT* out = nullptr;
};

// ReadBlockType indexes this by the numeric value of a VT, so the order here has to follow that
// enum.
const VT kSingle[6] = {VT::I32, VT::I64, VT::F32, VT::F64, VT::FuncRef, VT::ExternRef};

// Fills one Module::Impl from its bytes in a single forward pass. Run walks the sections; the
// section methods store into m_, and later ones check their indexes against what earlier ones
// stored, so those checks depend on the enforced section order. CodeSection hands each body to
// CompileFunction, where vals_ and ctrls_ track the types and open blocks while Emit writes
// instructions. One object decodes one module: work_, declaredRefs_ and instructionsBefore_ add up
// over the whole run.
class Decoder {
public:
    Decoder(Module::Impl& m, const EngineConfig& config)
        : m_(m), config_(config), budget_(kMinWork + kWorkPerByte * m.bytes.size()) {}

    void Run() {
        Reader r{m_.bytes.data(), m_.bytes.data() + m_.bytes.size()};
        if (r.Remaining() < 4 || std::memcmp(r.p, "\0asm", 4) != 0)
            Throw("magic header not detected");
        r.p += 4;
        if (r.Remaining() < 4)
            Throw("unexpected end of module");
        if (std::memcmp(r.p, "\x01\0\0\0", 4) != 0)
            Throw("unknown binary version");
        r.p += 4;
        int lastRank = 0;
        std::uint32_t declaredFuncs = 0;
        bool sawFuncs = false, sawCode = false;
        while (!r.AtEnd()) {
            const std::uint8_t id = r.U8();
            const std::uint32_t size = r.U32();
            if (size > r.Remaining())
                Throw("section size exceeds the module size");
            // Each section reads through its own bounds, and r moves past it beforehand. A method
            // that stops early is caught by the AtEnd test after the switch.
            Reader s{r.p, r.p + size};
            r.p += size;
            if (id == 0) {
                s.Name(); // custom sections are skipped
                continue;
            }
            // Place of each section id in the required order, which is not the numeric one: data
            // count (id 12) has rank 11, between elements (rank 10) and code (rank 12). Ranks must
            // rise strictly, so a repeated section fails as well. Custom sections were skipped
            // above and may stand anywhere.
            static const int rank[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 10, 12, 13, 11, 6};
            if (id > 13)
                Throw("malformed section id");
            if (id == 13)
                Throw("exception handling (tag section) is not supported");
            if (rank[id] <= lastRank)
                Throw("unexpected section order or duplicate section");
            lastRank = rank[id];
            switch (id) {
            case 1: TypeSection(s); break;
            case 2: ImportSection(s); break;
            case 3:
                FunctionSection(s);
                // funcTypes starts with the imports, so the difference is the number of bodies the
                // code section must supply.
                declaredFuncs = static_cast<std::uint32_t>(m_.funcTypes.size()) - m_.importedFuncs;
                sawFuncs = true;
                break;
            case 4: TableSection(s); break;
            case 5: MemorySection(s); break;
            case 6: GlobalSection(s); break;
            case 7: ExportSection(s); break;
            case 8: StartSection(s); break;
            case 9: ElemSection(s); break;
            case 10: CodeSection(s, declaredFuncs); sawCode = true; break;
            case 11: DataSection(s); break;
            case 12:
                // Known before the code section, so that memory.init and data.drop can be checked
                // although the data section comes after the bodies.
                dataCount_ = s.U32();
                hasDataCount_ = true;
                break;
            }
            if (!s.AtEnd())
                Throw("section size mismatch");
        }
        (void)sawFuncs;
        // Imported and defined memories share this list, so the count is final once both sections
        // have been read.
        if (!config_.multiMemory && m_.memories.size() > 1)
            Throw("multiple memories");
        // CodeSection compares the two counts itself; this covers a module that has no code
        // section at all. With no functions declared, leaving it out is fine.
        if (!sawCode && declaredFuncs != 0)
            Throw("function and code section have inconsistent lengths");
        if (hasDataCount_ && dataCount_ != m_.datas.size())
            Throw("data count and data section have inconsistent lengths");
        for (auto& e : m_.exportDefs)
            m_.exports.push_back({e.name, e.kind});
        m_.validationWork = work_;
    }

private:
    Module::Impl& m_;
    const EngineConfig& config_;
    bool hasDataCount_ = false;
    std::uint32_t dataCount_ = 0;
    // Functions named by an export, an element segment or a constant expression. A ref.func in a
    // body may name these alone; the export, element and global sections that fill the set rank
    // before the code section.
    std::unordered_set<std::uint32_t> declaredRefs_;
    std::uint64_t work_ = 0;
    const std::uint64_t budget_;

    // Push, PushVals and the reading of locals call this before they grow anything, so the budget
    // ends a costly module before that work is done.
    void Charge(std::uint64_t n) {
        work_ += n;
        if (work_ > budget_)
            Throw("module too costly to validate: it needs more than " + std::to_string(budget_) +
                  " checking steps for a module of " + std::to_string(m_.bytes.size()) + " bytes");
    }

    std::uint32_t FuncCount() const { return static_cast<std::uint32_t>(m_.funcTypes.size()); }

    void TypeSection(Reader& r) {
        // Three bytes make the shortest type: the form and two zero counts. The reserves below are
        // thereby bounded by the section's size.
        const std::uint32_t n = r.Count(kMaxTypes, 3, "types");
        m_.types.reserve(n);
        // Structurally equal types share the first one's index (indirect calls compare those).
        std::unordered_map<std::string, std::uint32_t> firstOfShape;
        firstOfShape.reserve(n);
        for (std::uint32_t i = 0; i < n; ++i) {
            const std::uint8_t form = r.U8();
            if (form == 0x4E || form == 0x50 || form == 0x4F || form == 0x5E || form == 0x5F)
                Throw("garbage collection types are not supported");
            if (form != 0x60)
                Throw("malformed function type");
            FuncTypeI t;
            const std::uint32_t np = r.Count(kMaxParams, 1, "parameters");
            for (std::uint32_t k = 0; k < np; ++k)
                t.params.push_back(ReadValType(r));
            const std::uint32_t nr = r.Count(kMaxParams, 1, "results");
            for (std::uint32_t k = 0; k < nr; ++k)
                t.results.push_back(ReadValType(r));
            for (VT v : t.params)
                t.pub.params.push_back(ToPublic(v));
            for (VT v : t.results)
                t.pub.results.push_back(ToPublic(v));
            std::string shape;
            shape.reserve(t.params.size() + 1 + t.results.size());
            for (VT v : t.params)
                shape.push_back(static_cast<char>(v));
            shape.push_back('|'); // no value type has this code
            for (VT v : t.results)
                shape.push_back(static_cast<char>(v));
            Charge(shape.size());
            // emplace leaves an existing entry alone, so the index returned is that of the first
            // type of this shape. If types 0 and 2 are both (i32) -> (i32) and type 1 differs,
            // canonType becomes 0, 1, 0. m_.types itself keeps the duplicates, as indexes in the
            // module count them.
            m_.canonType.push_back(firstOfShape.emplace(std::move(shape), i).first->second);
            m_.types.push_back(std::move(t));
        }
    }

    void ImportSection(Reader& r) {
        // Imports go into the same lists that the later sections append to, which gives imported
        // items the lowest indexes. Other methods depend on this: body i of the code section is
        // function importedFuncs + i, and a global below importedGlobals is an import.
        const std::uint32_t n = r.Count(kMaxImports, 4, "imports");
        for (std::uint32_t i = 0; i < n; ++i) {
            ImportDef d;
            d.module = r.Name();
            d.name = r.Name();
            const std::uint8_t kind = r.U8();
            switch (kind) {
            case 0:
                d.kind = ExternKind::Function;
                d.typeIndex = r.U32();
                if (d.typeIndex >= m_.types.size())
                    Throw("unknown type");
                m_.funcTypes.push_back(d.typeIndex);
                ++m_.importedFuncs;
                break;
            case 1:
                d.kind = ExternKind::Table;
                m_.tables.push_back(ReadTableType(r));
                ++m_.importedTables;
                break;
            case 2:
                d.kind = ExternKind::Memory;
                m_.memories.push_back(ReadLimits(r, true));
                ++m_.importedMemories;
                break;
            case 3: {
                d.kind = ExternKind::Global;
                GlobalDef g;
                g.type = ReadValType(r);
                const std::uint8_t mut = r.U8();
                if (mut > 1)
                    Throw("malformed mutability");
                g.mut = mut == 1;
                m_.globals.push_back(g);
                ++m_.importedGlobals;
                break;
            }
            case 4: Throw("exception handling (tag import) is not supported");
            default: Throw("malformed import kind");
            }
            // Copied into the public list first, because the next line moves d away.
            m_.imports.push_back({d.module, d.name, d.kind});
            m_.importDefs.push_back(std::move(d));
        }
    }

    void FunctionSection(Reader& r) {
        const std::uint32_t n = r.Count(kMaxFunctions, 1, "functions");
        // The limit covers imported and defined functions together, which Count alone does not
        // see.
        if (static_cast<std::uint64_t>(n) + m_.funcTypes.size() > kMaxFunctions)
            Throw("too many functions");
        m_.funcTypes.reserve(m_.funcTypes.size() + n);
        for (std::uint32_t i = 0; i < n; ++i) {
            const std::uint32_t t = r.U32();
            if (t >= m_.types.size())
                Throw("unknown type");
            m_.funcTypes.push_back(t);
        }
    }

    void TableSection(Reader& r) {
        // A table takes at least three bytes: element type, flags and minimum.
        const std::uint32_t n = r.Count(kMaxTables, 3, "tables");
        for (std::uint32_t i = 0; i < n; ++i)
            m_.tables.push_back(ReadTableType(r));
    }

    void MemorySection(Reader& r) {
        const std::uint32_t n = r.Count(kMaxMemories, 2, "memories");
        for (std::uint32_t i = 0; i < n; ++i)
            m_.memories.push_back(ReadLimits(r, true));
    }

    // Reads exactly one constant instruction and the end opcode, leaving the result as raw bits or
    // as an index with its kind. Nothing is evaluated here, as imported globals have no value
    // until the module is instantiated.
    ConstExpr ReadConstExpr(Reader& r, VT expected) {
        ConstExpr e;
        VT got;
        const std::uint8_t op = r.U8();
        switch (op) {
        // The cast through uint32_t keeps the upper half of the bits zero: -1 is stored as
        // 0x00000000FFFFFFFF.
        case 0x41: e.bits = static_cast<std::uint32_t>(r.S32()); got = VT::I32; break;
        case 0x42: e.bits = static_cast<std::uint64_t>(r.S64()); got = VT::I64; break;
        case 0x43: e.bits = r.Fixed32(); got = VT::F32; break;
        case 0x44: e.bits = r.Fixed64(); got = VT::F64; break;
        case 0xD0: got = ReadRefType(r); e.kind = ConstExpr::Kind::RefNull; break;
        case 0xD2:
            e.index = r.U32();
            if (e.index >= FuncCount())
                Throw("unknown function");
            declaredRefs_.insert(e.index);
            e.kind = ConstExpr::Kind::RefFunc;
            got = VT::FuncRef;
            break;
        case 0x23:
            e.index = r.U32();
            // Only imported globals qualify, so an initialiser cannot depend on a global defined
            // in this module and no order of initialisation has to be worked out.
            if (e.index >= m_.importedGlobals)
                Throw("unknown global in constant expression");
            if (m_.globals[e.index].mut)
                Throw("constant expression required");
            e.kind = ConstExpr::Kind::GlobalGet;
            got = m_.globals[e.index].type;
            break;
        default: Throw("constant expression required");
        }
        // Anything between the instruction and the end opcode, such as an addition, is refused
        // here.
        if (r.U8() != 0x0B)
            Throw("constant expression required");
        if (got != expected)
            Throw("type mismatch in constant expression");
        return e;
    }

    void GlobalSection(Reader& r) {
        const std::uint32_t n = r.Count(kMaxGlobals, 4, "globals");
        for (std::uint32_t i = 0; i < n; ++i) {
            GlobalDef g;
            g.type = ReadValType(r);
            const std::uint8_t mut = r.U8();
            if (mut > 1)
                Throw("malformed mutability");
            g.mut = mut == 1;
            g.init = ReadConstExpr(r, g.type);
            m_.globals.push_back(g);
        }
    }

    void ExportSection(Reader& r) {
        const std::uint32_t n = r.Count(kMaxExports, 3, "exports");
        std::unordered_set<std::string> names;
        for (std::uint32_t i = 0; i < n; ++i) {
            ExportDef e;
            e.name = r.Name();
            const std::uint8_t kind = r.U8();
            e.index = r.U32();
            switch (kind) {
            case 0:
                e.kind = ExternKind::Function;
                if (e.index >= FuncCount())
                    Throw("unknown function");
                declaredRefs_.insert(e.index);
                break;
            case 1:
                e.kind = ExternKind::Table;
                if (e.index >= m_.tables.size())
                    Throw("unknown table");
                break;
            case 2:
                e.kind = ExternKind::Memory;
                if (e.index >= m_.memories.size())
                    Throw("unknown memory");
                break;
            case 3:
                e.kind = ExternKind::Global;
                if (e.index >= m_.globals.size())
                    Throw("unknown global");
                break;
            case 4: Throw("exception handling (tag export) is not supported");
            default: Throw("malformed export kind");
            }
            // Names must differ across functions, tables, memories and globals alike.
            if (!names.insert(e.name).second)
                Throw("duplicate export name");
            m_.exportDefs.push_back(std::move(e));
        }
    }

    void StartSection(Reader& r) {
        const std::uint32_t f = r.U32();
        if (f >= FuncCount())
            Throw("unknown function");
        // f was checked just above, and funcTypes holds type indexes that were checked when they
        // were stored, so both lookups are in range.
        const auto& t = m_.types[m_.funcTypes[f]];
        if (!t.params.empty() || !t.results.empty())
            Throw("start function must have type [] -> []");
        m_.start = f;
    }

    void ElemSection(Reader& r) {
        const std::uint32_t n = r.Count(kMaxSegments, 2, "element segments");
        for (std::uint32_t i = 0; i < n; ++i) {
            ElemSegment seg;
            // The three flag bits make eight layouts. 0 is active in the default table with
            // function indexes; 1 is passive and 3 declarative; 2 is active with a table index
            // written out; adding 4 replaces the function indexes with constant expressions.
            const std::uint32_t flags = r.U32();
            if (flags > 7)
                Throw("malformed element segment kind");
            const bool passiveOrDecl = flags & 1;
            const bool explicitTable = flags & 2;
            const bool exprs = flags & 4;
            if (!passiveOrDecl) {
                seg.mode = ElemSegment::Mode::Active;
                if (explicitTable)
                    seg.table = r.U32();
                if (seg.table >= m_.tables.size())
                    Throw("unknown table");
                seg.offset = ReadConstExpr(r, VT::I32);
            } else {
                seg.mode = explicitTable ? ElemSegment::Mode::Declarative : ElemSegment::Mode::Passive;
            }
            // Flags 0 and 4 carry neither a kind byte nor a type, so seg.type keeps its default.
            // Otherwise an expression list names its reference type, and an index list has a kind
            // byte that must be 0.
            if (passiveOrDecl || explicitTable) {
                if (exprs) {
                    seg.type = ReadRefType(r);
                } else if (r.U8() != 0x00) {
                    Throw("malformed element kind");
                }
            }
            const std::uint32_t count = r.Count(kMaxFunctions, 1, "elements");
            seg.items.reserve(count);
            // Each item becomes one word: a function index, kElemNull, or a global's index marked
            // with kElemGlobal.
            for (std::uint32_t k = 0; k < count; ++k) {
                if (exprs) {
                    const ConstExpr e = ReadConstExpr(r, seg.type);
                    switch (e.kind) {
                    case ConstExpr::Kind::RefFunc: seg.items.push_back(e.index); break;
                    case ConstExpr::Kind::RefNull: seg.items.push_back(kElemNull); break;
                    case ConstExpr::Kind::GlobalGet: seg.items.push_back(kElemGlobal | e.index); break;
                    case ConstExpr::Kind::Value: Throw("type mismatch in constant expression");
                    }
                } else {
                    const std::uint32_t f = r.U32();
                    if (f >= FuncCount())
                        Throw("unknown function");
                    declaredRefs_.insert(f);
                    seg.items.push_back(f);
                }
            }
            // This has to wait until here, since the segment's type is read after its table and
            // offset.
            if (seg.mode == ElemSegment::Mode::Active && m_.tables[seg.table].elem != seg.type)
                Throw("type mismatch between element segment and table");
            m_.elems.push_back(std::move(seg));
        }
    }

    void DataSection(Reader& r) {
        const std::uint32_t n = r.Count(kMaxSegments, 2, "data segments");
        for (std::uint32_t i = 0; i < n; ++i) {
            DataSegment d;
            const std::uint32_t flags = r.U32();
            // Flag 0 means the default memory, 2 a memory index written out, and 1 a passive
            // segment with no offset.
            if (flags == 0 || flags == 2) {
                d.active = true;
                if (flags == 2)
                    d.memory = r.U32();
                if (d.memory >= m_.memories.size())
                    Throw("unknown memory");
                d.offset = ReadConstExpr(r, VT::I32);
            } else if (flags != 1) {
                Throw("malformed data segment kind");
            }
            const std::uint32_t size = r.U32();
            if (size > r.Remaining())
                Throw("data segment length exceeds the module size");
            // The segment stores a position in the module's bytes, not a copy, so m_.bytes has to
            // be kept as long as the segments are used.
            d.begin = static_cast<std::uint32_t>(r.p - m_.bytes.data());
            d.size = size;
            r.p += size;
            m_.datas.push_back(d);
        }
    }

    void CodeSection(Reader& r, std::uint32_t declared) {
        const std::uint32_t n = r.Count(kMaxFunctions, 2, "function bodies");
        if (n != declared)
            Throw("function and code section have inconsistent lengths");
        // Sized once before the loop: CompileFunction keeps a pointer into m_.code[i], which
        // growth of the vector would leave dangling.
        m_.code.resize(n);
        for (std::uint32_t i = 0; i < n; ++i) {
            const std::uint32_t size = r.U32();
            if (size > r.Remaining())
                Throw("function body length exceeds the module size");
            Reader body{r.p, r.p + size};
            r.p += size;
            CompileFunction(body, m_.importedFuncs + i, m_.code[i]);
        }
    }

    // --- function bodies -----------------------------------------------------------------

    enum class Kind : std::uint8_t { Func, Block, Loop, If, Else };

    // An open block. The back of ctrls_ is the innermost and the front is the function itself.
    // height is the floor below which the block cannot pop. unreachable holds from a br, br_table,
    // return or unreachable up to the block's else or end; dead lasts for the whole block.
    struct Ctrl {
        Kind kind;
        BlockSig sig;
        std::size_t height; // operand stack size below the block's parameters
        bool unreachable = false;
        bool dead = false; // opened inside unreachable code: nothing in it is emitted
        // Index of the loop's OpEpoch. A branch to a loop goes backwards, so its target is known
        // and needs no fixup.
        std::uint32_t loopStart = 0;
        // Index of the OpBrUnless whose target is still open; UINT32_MAX when there is none,
        // either because the if was not emitted or because else has filled it in.
        std::uint32_t ifFixup = UINT32_MAX;
        // Indexes of emitted branches whose target is this block's end. The end opcode writes the
        // position into their a field.
        std::vector<std::uint32_t> fixups;
    };

    // Types of the operands of the open blocks, deepest first. Operand k lives in frame slot base_
    // + k, above the parameters and locals: with two parameters and three locals the first operand
    // is slot 5.
    std::vector<VT> vals_;
    std::vector<Ctrl> ctrls_;
    std::vector<VT> locals_;
    std::vector<Instr>* code_ = nullptr;
    std::uint32_t base_ = 0;
    // The greatest depth vals_ has reached in this function, unreachable code included; it sets
    // the frame size.
    std::size_t maxVals_ = 0;
    std::size_t instructionsBefore_ = 0; // in the functions compiled so far
    std::vector<VT> funcResults_;
    std::vector<VT> scratch_;

    bool Live() const { return !ctrls_.back().unreachable && !ctrls_.back().dead; }

    // Called after the opcode's pops and pushes, so h is the height it leaves, which the fusion
    // methods count operand slots from. Each of them either rewrites the end of code_ and returns
    // true, or changes nothing and returns false so that the plain instruction is written.
    // Unreachable code is type-checked but leaves no instruction.
    void Emit(std::uint16_t op, std::uint32_t a = 0, std::uint64_t b = 0) {
        if (!Live())
            return;
        const auto h = static_cast<std::uint32_t>(base_ + vals_.size());
        if (config_.optimizingCompiler) {
            if (IsFusedBinop(op) && FuseBinary(op, h))
                return;
            if (op == OpLocalSet && FuseLocalSet(a, h))
                return;
            if (op == OpLocalTee && FuseLocalTee(a, h))
                return;
            if (op >= 0x28 && op <= 0x35 && FuseLoad(op, a, h))
                return;
            if (op >= 0x36 && op <= 0x3E && FuseStore(op, a, h))
                return;
        }
        code_->push_back(Plain(op, a, b));
        code_->back().h = h; // read by the fusion only
    }

    // --- fusion: the hot sequences become one instruction over frame slots --------------
    // Only instructions emitted since the last label may merge: a branch never lands inside
    // a fused instruction.

    std::size_t barrier_ = 0;
    std::uint32_t opHeight_ = 0; // the stack height before the opcode being compiled

    Instr Plain(std::uint16_t op, std::uint32_t a = 0, std::uint64_t b = 0) const {
        Instr in{op, a, b};
        // hb is the height before the opcode's pops, so for a return the results lie just below
        // it.
        in.hb = opHeight_;
        return in;
    }
    // Needed wherever a branch can land: if the next opcode merged with one before the label, a
    // jump there would miss part of the merged work.
    void Barrier() { barrier_ = code_->size(); }

    Instr* Tail(std::size_t back = 0) {
        // Null when that instruction stands before the barrier. With barrier_ 5 and 7
        // instructions, Tail(1) is index 5 and Tail(2) is null. The pointer may go stale with the
        // next push, erase or Drop.
        return code_->size() >= barrier_ + back + 1 ? &(*code_)[code_->size() - 1 - back] : nullptr;
    }
    // Like IsLocalGet, IsProduct, LeavesTop and IsF32Load, this accepts null, so the result of
    // Tail can be passed directly. Writes and MayRead do not.
    static bool IsConst(const Instr* in) {
        return in && (in->op == OpI32Const || in->op == OpI64Const || in->op == OpF32Const || in->op == OpF64Const);
    }
    static bool IsLocalGet(const Instr* in) { return in && in->op == OpLocalGet; }
    // The forms that write one value into slot d and leave the stack at height h.
    static bool WritesSlot(std::uint16_t op) {
        return (op >= OpBinRR && op < OpBrCmpRR) || (op >= OpLoadR && op < OpStoreR) || op == OpMulLoadF32 ||
               op == OpMacF32 || op == OpMacLoadF32 || op == OpAddLoadF32 || op == OpSubLoadF32 || op == OpMsubF32 ||
               op == OpMsubLoadF32 || IsLoadF32Addr(op) || op == OpMulMsubLoadF32 || op == OpMulMacLoadF32;
    }
    static bool IsLoadF32Addr(std::uint16_t op) {
        return op == OpLoadF32Addr || op == OpAddLoadF32Addr || op == OpSubLoadF32Addr || op == OpMulLoadF32Addr;
    }
    // Whether in may write the local.
    static bool Writes(const Instr* in, std::uint32_t local) {
        // The address forms write twice: their result to d and the computed address to the local
        // in y.
        return in->d == local || (IsLoadF32Addr(in->op) && in->y == local);
    }
    // 0x94 is f32.mul, here either between two slots or with one factor loaded from memory.
    static bool IsProduct(const Instr* in) { return in && (in->op == OpBinRR + 0x94 || in->op == OpMulLoadF32); }

    // The local.get that pushed slot s, when only register forms that leave s and that local
    // alone come after it (from the second-last instruction on; the caller checks the last):
    // its distance from the end, or 0.
    std::size_t LocalGetBelow(std::uint32_t s) {
        // Moving the read of a local to a later point is valid only if nothing in between depends
        // on slot s or changes the local. The limit keeps the cost of the search constant for each
        // opcode.
        constexpr std::size_t kLookBack = 8;
        std::size_t back = 1;
        for (; back <= kLookBack; ++back) {
            const Instr* in = Tail(back);
            if (!in)
                return 0;
            if (in->op == OpLocalGet) {
                // A local.get that filled slot s left the height at s + 1. Another height means
                // another operand, so the search gives up.
                if (in->h != s + 1)
                    return 0;
                break;
            }
            if (!(WritesSlot(in->op) || in->op == OpCopy) || MayRead(in, s) || in->d == s)
                return 0;
        }
        if (back > kLookBack)
            return 0;
        // The local will be read at the end instead of here, so a write to it in between, the last
        // instruction included, rules the merge out. With local.get 0 followed by a load that also
        // writes local 0, merging would read the new value.
        const std::uint32_t local = Tail(back)->a;
        for (std::size_t i = 0; i < back; ++i)
            if (Writes(Tail(i), local))
                return 0;
        return back;
    }
    // Takes out the local.get found by LocalGetBelow and gives its local.
    std::uint32_t TakeLocalGet(std::size_t back) {
        // The distance is counted from the last instruction at the time of the call, so a caller
        // that has dropped one since the search must pass one less. Erasing shifts only register
        // forms and copies, so no index held in a fixups list is disturbed.
        const auto at = code_->end() - 1 - static_cast<std::ptrdiff_t>(back);
        const std::uint32_t local = at->a;
        code_->erase(at);
        return local;
    }
    // A fused instruction that left its result on top of the stack, in slot top.
    static bool LeavesTop(const Instr* in, std::uint32_t top) {
        // A result redirected to a local by FuseLocalSet or FuseLocalTee has d below base_ and so
        // does not match.
        return in && in->d == top && in->h == top + 1 && WritesSlot(in->op);
    }
    // Conservative: a field that happens to equal slot counts as a read.
    static bool MayRead(const Instr* in, std::uint32_t slot) { return in->x == slot || in->y == slot || in->a == slot; }
    static bool IsF32Load(const Instr* in) { return in && in->op == OpLoadR + 0x2A; }
    void Drop(std::size_t n) { code_->resize(code_->size() - n); }

    // h is the height after the operation: its operands are in slots h - 1 and h.
    bool FuseBinary(std::uint16_t op, std::uint32_t h) {
        // The more specific merges are tried first. With two locals in the frame, local.get 0,
        // local.get 1, i32.add has its operands in slots 2 and 3 and h = 3; both gets are dropped
        // and one instruction remains with x = 0, y = 1, d = 2.
        Instr* t0 = Tail();
        Instr* t1 = Tail(1);
        Instr in;
        in.d = h - 1;
        in.h = h;
        // A value loaded from an address a local keeps, as the right operand.
        if ((op == 0x92 || op == 0x93 || op == 0x94) && t0 && t0->op == OpLoadF32Addr && LeavesTop(t0, h) &&
            !MayRead(t0, h - 1)) {
            in.op = op == 0x92 ? OpAddLoadF32Addr : op == 0x93 ? OpSubLoadF32Addr : OpMulLoadF32Addr;
            in.x = t0->x;
            in.y = t0->y;
            in.b = t0->b;
            in.a = h - 1;
            // Searched while the load is still last; Drop(1) then brings the local.get one place
            // nearer, hence below - 1. Without a local.get to take in, the left operand stays in
            // slot h - 1, as set above.
            const std::size_t below = LocalGetBelow(h - 1);
            Drop(1);
            if (below)
                in.a = TakeLocalGet(below - 1);
            code_->push_back(in);
            return true;
        }
        // f32 arithmetic on a loaded value or a product: the load, the multiply and the add
        // or subtract become one instruction. The left operand is a local taken in, or slot
        // h - 1. Addition and multiplication commute (a NaN result may be any NaN).
        if (op == 0x92 || op == 0x93 || op == 0x94) {
            std::uint16_t fused = 0;
            const Instr* src = nullptr;
            std::uint32_t left = h - 1;
            std::size_t drop = 1;
            // The four cases differ in where the product or load stands. On the right, it fits
            // both add and subtract. On the left, with a local on the right, the operands have to
            // be swapped, so subtraction is left out of the last two cases.
            if (op != 0x94 && IsProduct(t0) && LeavesTop(t0, h) && !MayRead(t0, h - 1)) {
                fused = op == 0x92 ? (t0->op == OpMulLoadF32 ? OpMacLoadF32 : OpMacF32)
                                   : (t0->op == OpMulLoadF32 ? OpMsubLoadF32 : OpMsubF32);
                src = t0;
            } else if (IsF32Load(t0) && LeavesTop(t0, h) && !MayRead(t0, h - 1)) {
                fused = op == 0x92 ? OpAddLoadF32 : op == 0x93 ? OpSubLoadF32 : OpMulLoadF32;
                src = t0;
            } else if (op == 0x92 && IsLocalGet(t0) && IsProduct(t1) && LeavesTop(t1, h - 1)) {
                fused = t1->op == OpMulLoadF32 ? OpMacLoadF32 : OpMacF32;
                src = t1;
                left = t0->a;
                drop = 2;
            } else if (op != 0x93 && IsLocalGet(t0) && IsF32Load(t1) && LeavesTop(t1, h - 1)) {
                fused = op == 0x92 ? OpAddLoadF32 : OpMulLoadF32;
                src = t1;
                left = t0->a;
                drop = 2;
            }
            if (fused) {
                // Operand layout: a source that was a plain load puts its address in y and the
                // left operand goes in x. A source that was a product keeps x and y as its
                // factors, or as factor and address, and the left operand goes in a.
                if (src->op >= OpLoadR && src->op < OpStoreR) {
                    in.y = src->x;
                    in.b = src->b;
                    in.x = left;
                } else {
                    in.x = src->x;
                    in.y = src->y;
                    in.b = src->b;
                    in.a = left;
                }
                in.op = fused;
                // With the load or product last, the left operand may be a local.get under it.
                const std::size_t below = drop == 1 ? LocalGetBelow(h - 1) : 0;
                Drop(drop);
                if (below) {
                    {
                        const std::uint32_t local = TakeLocalGet(below - 1);
                        // The same split as above, told by the finished opcode: with a multiply
                        // inside, x is a factor and the left operand is in a.
                        if (in.op == OpMacF32 || in.op == OpMacLoadF32 || in.op == OpMsubF32 || in.op == OpMsubLoadF32)
                            in.a = local;
                        else
                            in.x = local;
                    }
                }
                // The left operand a product from the same base just before: one instruction.
                if (Instr* first = Tail(); (in.op == OpMsubLoadF32 || in.op == OpMacLoadF32) && in.a == h - 1 &&
                                           first && first->op == OpMulLoadF32 && LeavesTop(first, h - 1) &&
                                           first->y == in.y && (first->b >> 32) == 0) {
                    // Reached only while the left operand is still slot h - 1 and first is what
                    // filled it. c takes the lower half of first's b, so the upper half, the
                    // static offset, has to be zero. a now names first's factor instead of the
                    // slot, and first is overwritten in place because in has not been pushed yet.
                    in.op = in.op == OpMsubLoadF32 ? OpMulMsubLoadF32 : OpMulMacLoadF32;
                    in.a = first->x;
                    in.c = static_cast<std::uint32_t>(first->b);
                    *first = in;
                    return true;
                }
                code_->push_back(in);
                return true;
            }
        }
        // A local as the left operand under a value a fused instruction just made.
        if (LeavesTop(t0, h) && !MayRead(t0, h - 1)) {
            if (const std::size_t below = LocalGetBelow(h - 1)) {
                in.op = static_cast<std::uint16_t>(OpBinRR + op);
                // Nothing has been dropped since the search, so below is passed as it is. The
                // instruction that made the right operand stays, and y names its slot.
                in.x = TakeLocalGet(below);
                in.y = h;
                code_->push_back(in);
                return true;
            }
        }
        if (IsLocalGet(t0)) {
            in.op = static_cast<std::uint16_t>(OpBinRR + op);
            in.y = t0->a;
            // Two instructions go when both operands are locals, one when the left operand was
            // computed into slot h - 1.
            if (IsLocalGet(t1)) {
                in.x = t1->a;
                Drop(2);
            } else {
                in.x = h - 1;
                Drop(1);
            }
        } else if (IsConst(t0)) {
            // A constant on the right goes in b: local.get 3, i32.const 1, i32.add becomes x = 3,
            // b = 1. A constant on the left is not merged and stays in slot h - 1.
            in.op = static_cast<std::uint16_t>(OpBinRK + op);
            in.b = t0->b;
            if (IsLocalGet(t1)) {
                in.x = t1->a;
                Drop(2);
            } else {
                in.x = h - 1;
                Drop(1);
            }
        } else {
            return false;
        }
        code_->push_back(in);
        return true;
    }

    // A plain binary operation or load on top of the stack, in its register form.
    bool ToRegisterForm(Instr* in, std::uint32_t top) {
        // Changes the instruction in place, so that the callers can then point its result at a
        // local. Returns false, with nothing changed, for null and for other opcodes.
        if (!in)
            return false;
        if (IsFusedBinop(in->op)) {
            in->op = static_cast<std::uint16_t>(OpBinRR + in->op);
            in->x = top;
            in->y = top + 1;
        } else if (in->op >= 0x28 && in->op <= 0x35) {
            in->op = static_cast<std::uint16_t>(OpLoadR + in->op);
            in->x = top;
            // The static offset moves from a to the upper half of b, where the register forms keep
            // it; the lower half is for a constant added to the address. a is cleared because
            // MayRead would take an offset there for a slot.
            in->b = std::uint64_t{in->a} << 32;
            in->a = 0;
        } else {
            return false;
        }
        in->d = top;
        in->h = top + 1;
        return true;
    }

    // local.tee: the value goes to the local as for local.set, then a local.get that the
    // next instruction may take in.
    bool FuseLocalTee(std::uint32_t local, std::uint32_t h) {
        Instr* t0 = Tail();
        // The value is in slot h - 1, as local.tee leaves the height unchanged. ToRegisterForm
        // runs only if the result is not in a register form already.
        if (!LeavesTop(t0, h - 1) && !ToRegisterForm(t0, h - 1))
            return false;
        t0->d = local;
        // The value no longer goes through the stack, so the height after it is one less; the
        // added local.get brings it back to h.
        t0->h = h - 1;
        Instr get{OpLocalGet, local, 0};
        get.h = h;
        get.hb = h - 1;
        code_->push_back(get);
        return true;
    }

    // The value was in slot h; a fused instruction that put it there writes the local instead.
    bool FuseLocalSet(std::uint32_t local, std::uint32_t h) {
        Instr* t0 = Tail();
        if (LeavesTop(t0, h) || ToRegisterForm(t0, h)) {
            // With the addition merged earlier, local.get 0, i32.const 1, i32.add, local.set 0
            // ends as a single instruction with x = 0, b = 1, d = 0. EmitBranch looks for this
            // shape as a loop's step.
            t0->d = local;
            t0->h = h;
            return true;
        }
        // A constant or another local needs no stack slot either: the instruction that pushed it
        // is overwritten by one that writes the local directly.
        if (IsConst(t0)) {
            Instr in;
            in.op = OpSetK;
            in.b = t0->b;
            in.d = local;
            in.h = h;
            *t0 = in;
            return true;
        }
        if (IsLocalGet(t0)) {
            Instr in;
            in.op = OpCopy;
            in.x = t0->a;
            in.d = local;
            in.h = h;
            *t0 = in;
            return true;
        }
        return false;
    }

    // The address was in slot h - 1, where the value goes.
    bool FuseLoad(std::uint16_t op, std::uint32_t offset, std::uint32_t h) {
        Instr* t0 = Tail();
        Instr in;
        in.op = static_cast<std::uint16_t>(OpLoadR + op);
        in.d = h - 1;
        in.h = h;
        const Instr* t1 = Tail(1);
        // 0x6A is i32.add. local.get 1, i32.const 8, i32.add, f32.load offset=4 becomes x = 1, b =
        // (4 << 32) | 8. The two numbers stay apart because in WebAssembly the addition wraps at
        // 32 bits while the static offset is added without wrapping.
        if (t0 && t0->op == OpBinRK + 0x6A && LeavesTop(t0, h - 1)) {
            in.x = t0->x;
            in.b = (std::uint64_t{offset} << 32) | static_cast<std::uint32_t>(t0->b);
        } else if (op == 0x2A && IsLocalGet(t0) && t1 && t1->op == OpBinRK + 0x6A && t1->d == t0->a &&
                   t1->h + 1 == t0->h && t1->x != t1->d) {
            // An address computed into a local by local.tee, loaded from at once.
            in.op = OpLoadF32Addr;
            // x is the base and y the local that still has to receive base plus constant, since
            // later code may read it. Where the addition is in place (t1->x == t1->d) this form is
            // not used and the addition stays separate.
            in.x = t1->x;
            in.y = t1->d;
            in.b = (std::uint64_t{offset} << 32) | static_cast<std::uint32_t>(t1->b);
            Drop(2);
            code_->push_back(in);
            return true;
        } else if (IsLocalGet(t0)) {
            in.x = t0->a;
            in.b = std::uint64_t{offset} << 32;
        } else {
            return false;
        }
        *t0 = in;
        return true;
    }

    // The address was in slot h, the value in slot h + 1.
    bool FuseStore(std::uint16_t op, std::uint32_t offset, std::uint32_t h) {
        Instr in;
        in.op = static_cast<std::uint16_t>(OpStoreR + op);
        // x and y start as the two stack slots. Each is replaced by a local where one can be taken
        // in, and the address may also bring its added constant, which goes in the lower half of
        // b.
        in.h = h;
        in.x = h;
        in.y = h + 1;
        in.b = std::uint64_t{offset} << 32;
        bool fused = false;
        if (IsLocalGet(Tail())) {
            in.y = Tail()->a;
            Drop(1);
            fused = true;
            // Fetched again after Drop: the last instruction is now the one that produced the
            // address.
            Instr* t0 = Tail();
            if (t0 && t0->op == OpBinRK + 0x6A && LeavesTop(t0, h)) {
                in.x = t0->x;
                in.b |= static_cast<std::uint32_t>(t0->b);
                Drop(1);
            } else if (IsLocalGet(t0)) {
                in.x = t0->a;
                Drop(1);
            }
        }
        if (!fused) {
            // A value a fused instruction just made, stored at an address a local.get put
            // under it.
            const Instr* t0 = Tail();
            // This refusal and the one below come before any change, so Emit can still write the
            // plain store.
            if (!LeavesTop(t0, h + 1) || MayRead(t0, h))
                return false;
            const std::size_t below = LocalGetBelow(h);
            if (!below)
                return false;
            in.x = TakeLocalGet(below);
            // An f32 result stored with no constant added to the address: the arithmetic
            // stores it itself.
            Instr* value = Tail();
            // 0x38 is f32.store. In the store forms d names the slot of the address rather than of
            // a result, and c holds the static offset. When StoreForm has no match, the value
            // stays in slot h + 1 and a separate store is pushed below.
            if (const std::uint16_t form = op == 0x38 ? StoreForm(value->op) : 0) {
                value->op = form;
                value->d = in.x;
                value->c = offset;
                value->h = h;
                return true;
            }
        }
        code_->push_back(in);
        return true;
    }
    static std::uint16_t StoreForm(std::uint16_t op) {
        // 0 means there is no storing form. OpMulMsubLoadF32 and OpMulMacLoadF32 have none here:
        // their c already holds the first product's constant, and c is where the store's offset
        // would go.
        switch (op) {
        case OpMulLoadF32: return OpMulLoadF32Store;
        case OpMacF32: return OpMacF32Store;
        case OpMacLoadF32: return OpMacLoadF32Store;
        case OpAddLoadF32: return OpAddLoadF32Store;
        case OpSubLoadF32: return OpSubLoadF32Store;
        case OpMsubF32: return OpMsubF32Store;
        case OpMsubLoadF32: return OpMsubLoadF32Store;
        case OpBinRR + 0x92: return OpAddF32Store;
        case OpBinRR + 0x93: return OpSubF32Store;
        case OpBinRR + 0x94: return OpMulF32Store;
        default: return 0;
        }
    }

    void Push(VT t) {
        Charge(1);
        vals_.push_back(t);
        if (vals_.size() > maxVals_) {
            maxVals_ = vals_.size();
            if (maxVals_ > kMaxOperandHeight)
                Throw("operand stack too deep");
        }
    }

    VT Pop() {
        Charge(1);
        const Ctrl& c = ctrls_.back();
        // The floor is the block's own height, so a block cannot consume values of the block
        // around it. In unreachable code the stack yields as many unknown values as are asked for,
        // without shrinking below the floor.
        if (vals_.size() == c.height) {
            if (c.unreachable)
                return VT::Unknown;
            Throw("type mismatch: operand stack underflow");
        }
        const VT t = vals_.back();
        vals_.pop_back();
        return t;
    }

    VT Pop(VT expected) {
        const VT t = Pop();
        if (t != expected && t != VT::Unknown && expected != VT::Unknown)
            Throw("type mismatch");
        // An unknown value takes the type asked for, so the caller gets a usable type; it stays
        // unknown if no type was asked for.
        return t == VT::Unknown ? expected : t;
    }

    // Calls and branches move up to 1000 values each: checked in one pass where the stack
    // holds them all.
    void PopVals(const VT* types, std::uint32_t n) {
        // With too few values they are popped one at a time, last type first, so that Pop decides
        // between an unknown value and an underflow. Pop charges for each itself.
        if (vals_.size() < ctrls_.back().height + n) {
            for (std::uint32_t i = n; i-- > 0;)
                Pop(types[i]);
            return;
        }
        Charge(n);
        const VT* top = vals_.data() + vals_.size() - n;
        for (std::uint32_t i = 0; i < n; ++i)
            if (top[i] != types[i] && top[i] != VT::Unknown && types[i] != VT::Unknown)
                Throw("type mismatch");
        vals_.resize(vals_.size() - n);
    }

    // Checks the top n values against types and leaves them as they were. Values missing
    // from an unreachable block's stack come back unknown rather than as the types asked
    // for, so each label of a br_table checks them afresh.
    void CheckVals(const VT* types, std::uint32_t n) {
        if (vals_.size() >= ctrls_.back().height + n) {
            Charge(n);
            const VT* top = vals_.data() + vals_.size() - n;
            for (std::uint32_t i = 0; i < n; ++i)
                if (top[i] != types[i] && top[i] != VT::Unknown && types[i] != VT::Unknown)
                    Throw("type mismatch");
            return;
        }
        // Missing values are pushed back as unknown. In unreachable code a br_table with an i32
        // label and then an f32 label passes both; had the first label's type been kept, the
        // second would fail.
        scratch_.resize(n);
        for (std::uint32_t i = n; i-- > 0;) {
            const VT t = Pop();
            if (t != types[i] && t != VT::Unknown && types[i] != VT::Unknown)
                Throw("type mismatch");
            scratch_[i] = t;
        }
        PushVals(scratch_.data(), n);
    }

    void PushVals(const VT* types, std::uint32_t n) {
        Charge(n);
        vals_.insert(vals_.end(), types, types + n);
        if (vals_.size() > maxVals_) {
            maxVals_ = vals_.size();
            if (maxVals_ > kMaxOperandHeight)
                Throw("operand stack too deep");
        }
    }

    void PushCtrl(Kind kind, BlockSig sig) {
        if (ctrls_.size() >= kMaxNesting)
            Throw("blocks nested too deeply");
        Ctrl c;
        c.kind = kind;
        c.sig = sig;
        c.height = vals_.size();
        if (!ctrls_.empty()) {
            const Ctrl& parent = ctrls_.back();
            // Fixed when the block opens. An else clears unreachable in its own block, so without
            // dead a block nested in unreachable code would emit instructions.
            c.dead = parent.unreachable || parent.dead;
        }
        // This may move the whole vector, so a Ctrl reference obtained earlier must not be used
        // afterwards.
        ctrls_.push_back(std::move(c));
        PushVals(sig.in, sig.nIn);
        ctrls_.back().height = vals_.size() - sig.nIn;
    }

    void SetUnreachable() {
        Ctrl& c = ctrls_.back();
        // Values above the floor are discarded; from here Pop makes up unknown ones until the
        // block's else or end.
        vals_.resize(c.height);
        c.unreachable = true;
    }

    // A branch to a loop goes back to its start and carries the parameters; a branch to another
    // kind of block goes to its end and carries the results.
    static std::uint32_t LabelArity(const Ctrl& c) { return c.kind == Kind::Loop ? c.sig.nIn : c.sig.nOut; }
    static const VT* LabelTypes(const Ctrl& c) { return c.kind == Kind::Loop ? c.sig.in : c.sig.out; }

    Ctrl& Label(std::uint32_t depth) {
        // Depth 0 is the innermost block and ctrls_.size() - 1 the function body, where a branch
        // acts as a return.
        if (depth >= ctrls_.size())
            Throw("unknown label");
        return ctrls_[ctrls_.size() - 1 - depth];
    }

    // A branch instruction to the label at depth, emitted when the code is live.
    void EmitBranch(std::uint16_t op, std::uint32_t depth) {
        if (!Live())
            return;
        Ctrl& target = Label(depth);
        // The slot where the target's values begin. Plain branches pack it with the arity in b:
        // with base_ 5, target height 2 and one result, b = (7 << 32) | 1.
        const std::uint64_t h = base_ + target.height;
        // A compare and a br_if that carries no values: one instruction.
        Instr* t0 = Tail();
        const auto top = static_cast<std::uint32_t>(base_ + vals_.size());
        if (config_.optimizingCompiler && op == OpBrIf && LabelArity(target) == 0 && LeavesTop(t0, top) && t0->op >= OpBinRR &&
            t0->op < OpLoadR && IsFusedCompare(static_cast<std::uint16_t>(t0->op & 0xFF))) {
            // Moving between opcode families keeps the distance from the family's start, so the
            // compare's own opcode, and whether its right side is a slot or a constant, carry
            // over. d, no longer a result slot, now holds the target height.
            t0->op = static_cast<std::uint16_t>(t0->op - OpBinRR + OpBrCmpRR);
            t0->d = static_cast<std::uint32_t>(h);
            t0->h = top;
            if (target.kind == Kind::Loop) {
                t0->op = static_cast<std::uint16_t>(t0->op - OpBrCmpRR + OpBrCmpRRLoop);
                // One past the loop's OpEpoch, whereas the plain branch further down targets the
                // OpEpoch itself.
                t0->a = target.loopStart + 1;
                // The loop counter's step and its test: one instruction.
                Instr* step = Tail(1);
                const std::uint16_t cmp = t0->op & 0xFF;
                // Step and test merge when the step adds a constant in place to the same slot that
                // an i32 compare tests against a constant. For i += 1 followed by i < 64 the
                // result has x = i, y = 1 and b = 64, with a still the loop's target.
                if (t0->op >= OpBrCmpRKLoop && cmp >= 0x46 && cmp <= 0x4F && step && step->op == OpBinRK + 0x6A &&
                    step->x == step->d && step->d == t0->x && step->h == top) {
                    // A copy, as Drop removes the two instructions that t0 and step point at.
                    Instr in = *t0;
                    in.op = static_cast<std::uint16_t>(OpIncBrLoop + cmp);
                    in.y = static_cast<std::uint32_t>(step->b);
                    Drop(2);
                    // A copy between locals just before, as a loop's last step often has.
                    if (Instr* copy = Tail(); copy && copy->op == OpCopy) {
                        // This form reuses d and h for the copy's destination and source, so they
                        // hold no heights here.
                        in.op = static_cast<std::uint16_t>(OpCopyIncBrLoop + cmp);
                        in.d = copy->d;
                        in.h = copy->x;
                        Drop(1);
                    }
                    // Another local stepped by a constant before them: done first, so the
                    // order of the three stays as written.
                    if (Instr* other = Tail(); other && other->op == OpBinRK + 0x6A && other->x == other->d &&
                                               other->d < base_ && other->h == top) {
                        // in.op may be the form with or without the copy. Adding the same
                        // difference serves both only while the two families with the extra step
                        // lie as far apart as the two without it. b is shared: an extra step of 4
                        // and a limit of 64 give (4 << 32) | 64.
                        in.op = static_cast<std::uint16_t>(in.op - OpIncBrLoop + OpStepIncBrLoop);
                        in.c = other->d;
                        in.b = (other->b << 32) | static_cast<std::uint32_t>(in.b);
                        Drop(1);
                    }
                    code_->push_back(in);
                }
            } else {
                // The compare was rewritten in place, so the branch is the instruction already at
                // the end.
                target.fixups.push_back(static_cast<std::uint32_t>(code_->size() - 1));
            }
            return;
        }
        if (config_.optimizingCompiler && op == OpBr && target.kind == Kind::Loop && LabelArity(target) == 0) {
            code_->push_back(Instr{OpBrLoop, target.loopStart + 1, h << 32});
            return;
        }
        Instr in = Plain(op, 0, (h << 32) | LabelArity(target));
        // A loop's position is known. For other blocks the index of the instruction about to be
        // pushed is noted, and its a is filled in at the end opcode.
        if (target.kind == Kind::Loop)
            in.a = target.loopStart;
        else
            target.fixups.push_back(static_cast<std::uint32_t>(code_->size()));
        code_->push_back(in);
    }

    BlockSig ReadBlockType(Reader& r) {
        BlockSig sig;
        if (r.AtEnd())
            Throw("unexpected end of function body");
        // Looked at before it is consumed, because a type index has to be read by S33 from this
        // same byte. Read that way, the one-byte codes are negative numbers, so they cannot be
        // mistaken for an index.
        const std::uint8_t b = *r.p;
        if (b == 0x40) {
            ++r.p;
            return sig;
        }
        // The unsupported codes are listed too, so that ReadValType refuses them with its own
        // message rather than as a bad index.
        if (b == 0x7F || b == 0x7E || b == 0x7D || b == 0x7C || b == 0x70 || b == 0x6F || b == 0x7B || b == 0x64 ||
            b == 0x63) {
            const VT t = ReadValType(r);
            sig.nOut = 1;
            sig.out = &kSingle[static_cast<int>(t)];
            return sig;
        }
        const std::int64_t idx = r.S33();
        if (idx < 0 || static_cast<std::uint64_t>(idx) >= m_.types.size())
            Throw("unknown type in block type");
        const FuncTypeI& t = m_.types[static_cast<std::size_t>(idx)];
        sig.nIn = static_cast<std::uint32_t>(t.params.size());
        sig.nOut = static_cast<std::uint32_t>(t.results.size());
        sig.in = t.params.data();
        sig.out = t.results.data();
        return sig;
    }

    void MemArg(Reader& r, std::uint32_t naturalLog2, std::uint32_t* offset) {
        if (m_.memories.empty())
            Throw("unknown memory 0");
        // The alignment is given as the exponent of a power of two, 3 for an 8-byte access. It is
        // checked and then dropped, as only the offset goes into the instruction. Bit 0x40 would
        // announce a memory index, so loads and stores reach memory 0 alone, whatever
        // config_.multiMemory says.
        const std::uint32_t align = r.U32();
        if (align & 0x40)
            Throw("multiple memories are not supported");
        if (align > naturalLog2)
            Throw("alignment must not be larger than natural");
        *offset = r.U32();
    }

    void RequireMemory() {
        if (m_.memories.empty())
            Throw("unknown memory 0");
    }

    void ReservedZero(Reader& r) {
        // The byte is where a memory index would stand.
        if (r.U8() != 0x00)
            Throw("multiple memories are not supported");
    }

    const TableType& Table(std::uint32_t idx) {
        if (idx >= m_.tables.size())
            Throw("unknown table");
        return m_.tables[idx];
    }

    void CheckData(std::uint32_t idx) {
        // dataCount_ is the module's own claim, as the data section has not been read yet; Run
        // compares it with the real number at the end.
        if (!hasDataCount_)
            Throw("data count section required");
        if (idx >= dataCount_)
            Throw("unknown data segment");
    }

    void CompileFunction(Reader& r, std::uint32_t funcIndex, CompiledFunc& out) {
        const FuncTypeI& type = m_.types[m_.funcTypes[funcIndex]];
        out.typeIndex = m_.funcTypes[funcIndex];
        out.params = static_cast<std::uint32_t>(type.params.size());
        out.results = static_cast<std::uint32_t>(type.results.size());
        Charge(std::uint64_t{1} + out.params + out.results);
        // Parameters come first, so an index from local.get works on this list directly.
        locals_.assign(type.params.begin(), type.params.end());
        const std::uint32_t groups = r.Count(kMaxLocals, 2, "local groups");
        std::uint64_t total = 0;
        for (std::uint32_t g = 0; g < groups; ++g) {
            const std::uint32_t n = r.U32();
            total += n;
            // Summed in 64 bits and tested before the insert: a group of a few bytes can ask for
            // four billion locals.
            if (total > kMaxLocals)
                Throw("too many locals");
            Charge(n);
            const VT t = ReadValType(r);
            locals_.insert(locals_.end(), n, t);
        }
        out.locals = static_cast<std::uint32_t>(total);
        base_ = out.params + out.locals;
        code_ = &out.code;
        // An estimate of about one instruction per byte, capped at 1048576 instructions, or 16
        // MiB, so that a long body does not reserve far more than it needs.
        code_->reserve(std::min<std::size_t>(r.Remaining() + 2, 1u << 20));
        vals_.clear();
        ctrls_.clear();
        maxVals_ = 0;
        funcResults_ = type.results;
        BlockSig fsig;
        fsig.nOut = out.results;
        fsig.out = funcResults_.data();
        // The body is the outermost block. It has no inputs because the arguments are locals, and
        // its results are what a branch to it carries.
        PushCtrl(Kind::Func, fsig);
        // The old value is a position in the previous function's vector. The barrier set after
        // OpEpoch then keeps that first instruction out of the merging.
        barrier_ = 0;
        Emit(OpEpoch);
        Barrier();
        Body(r);
        if (!r.AtEnd())
            Throw("section size mismatch: bytes after the function's end");
        // The frame's size in slots: parameters, locals, the deepest operand stack and one more.
        out.maxHeight = base_ + static_cast<std::uint32_t>(maxVals_) + 1;
        instructionsBefore_ += out.code.size();
    }

    void Unary(VT in, VT outT, std::uint16_t op) {
        Pop(in);
        Push(outT);
        Emit(op);
    }
    // The result is pushed before Emit is called, as Emit takes the height after the operation
    // from vals_.
    void Binary(VT in, VT outT, std::uint16_t op) {
        Pop(in);
        Pop(in);
        Push(outT);
        Emit(op);
    }

    void Body(Reader& r) {
        for (;;) {
            // Adding instructionsBefore_ makes this a limit for the whole module, not for each
            // function.
            if (instructionsBefore_ + code_->size() > kMaxInstructions)
                Throw("module code too large");
            const std::uint8_t op = r.U8();
            // Saved before the switch pops anything; Plain puts it into hb.
            opHeight_ = static_cast<std::uint32_t>(base_ + vals_.size());
            switch (op) {
            case 0x00:
                // Emitted first: after SetUnreachable, Live is false and nothing would be written.
                // br, br_table and return keep the same order.
                Emit(OpUnreachable);
                SetUnreachable();
                break;
            case 0x01: break;
            case 0x02:
            case 0x03: {
                const BlockSig sig = ReadBlockType(r);
                // PushCtrl puts the inputs back and sets the floor beneath them, so from then on
                // they belong to the new block.
                PopVals(sig.in, sig.nIn);
                PushCtrl(op == 0x02 ? Kind::Block : Kind::Loop, sig);
                if (op == 0x03) {
                    // Taken before the OpEpoch goes in, so a plain branch back runs it on each
                    // round.
                    ctrls_.back().loopStart = static_cast<std::uint32_t>(code_->size());
                    Emit(OpEpoch);
                }
                Barrier();
                break;
            }
            case 0x04: {
                const BlockSig sig = ReadBlockType(r);
                Pop(VT::I32);
                PopVals(sig.in, sig.nIn);
                // Asked before PushCtrl, as it concerns the surrounding block. The jump is pushed
                // without a target; else or end fills it in through ifFixup.
                const bool live = Live();
                std::uint32_t fix = UINT32_MAX;
                if (live) {
                    fix = static_cast<std::uint32_t>(code_->size());
                    code_->push_back(Plain(OpBrUnless));
                }
                PushCtrl(Kind::If, sig);
                ctrls_.back().ifFixup = fix;
                Barrier();
                break;
            }
            case 0x05: {
                Ctrl& c = ctrls_.back();
                if (c.kind != Kind::If)
                    Throw("else without if");
                PopVals(c.sig.out, c.sig.nOut);
                // The first arm must leave exactly the results, which the end opcode pushes once
                // for both arms.
                if (vals_.size() != c.height)
                    Throw("type mismatch: values left on the stack at else");
                // The first arm jumps over the second. If its end cannot be reached, no jump is
                // needed.
                if (Live()) {
                    const std::uint64_t h = base_ + c.height;
                    c.fixups.push_back(static_cast<std::uint32_t>(code_->size()));
                    code_->push_back(Plain(OpBr, 0, (h << 32) | c.sig.nOut));
                }
                // The false case goes to the first instruction of the else arm, which comes after
                // the jump just added. Clearing ifFixup keeps the end opcode from patching it
                // again.
                if (c.ifFixup != UINT32_MAX) {
                    (*code_)[c.ifFixup].a = static_cast<std::uint32_t>(code_->size());
                    c.ifFixup = UINT32_MAX;
                }
                c.kind = Kind::Else;
                // The second arm starts out reachable and gets the parameters again; dead is left
                // as it was.
                c.unreachable = false;
                Barrier();
                PushVals(c.sig.in, c.sig.nIn);
                break;
            }
            case 0x0B: {
                Ctrl& c = ctrls_.back();
                PopVals(c.sig.out, c.sig.nOut);
                if (vals_.size() != c.height)
                    Throw("type mismatch: values left on the stack at end of block");
                if (c.kind == Kind::If) {
                    // The missing else arm passes its inputs through unchanged, so parameters and
                    // results have to be the same types.
                    if (c.sig.nIn != c.sig.nOut || !std::equal(c.sig.in, c.sig.in + c.sig.nIn, c.sig.out))
                        Throw("type mismatch: if without else must leave its parameters");
                }
                if (c.kind == Kind::Func) {
                    // The return is written even if the end cannot be reached from above, because
                    // a branch to the function's block lands on it.
                    const auto here = static_cast<std::uint32_t>(code_->size());
                    for (std::uint32_t f : c.fixups)
                        (*code_)[f].a = here;
                    // Branches reach it too, with the results on top of an empty stack.
                    Instr ret = Plain(OpReturn);
                    ret.hb = static_cast<std::uint32_t>(base_ + c.height + c.sig.nOut);
                    code_->push_back(ret);
                    ctrls_.pop_back();
                    return;
                }
                // The position of the next instruction, so branches to this block's end continue
                // right behind it. An if without else sends its false case there too.
                const auto here = static_cast<std::uint32_t>(code_->size());
                for (std::uint32_t f : c.fixups)
                    (*code_)[f].a = here;
                if (c.ifFixup != UINT32_MAX)
                    (*code_)[c.ifFixup].a = here;
                // Copied, since pop_back destroys what c refers to.
                const BlockSig sig = c.sig;
                ctrls_.pop_back();
                PushVals(sig.out, sig.nOut);
                Barrier();
                break;
            }
            case 0x0C: {
                const std::uint32_t depth = r.U32();
                Ctrl& t = Label(depth);
                PopVals(LabelTypes(t), LabelArity(t));
                // The values are back on the stack for the branch to carry.
                PushVals(LabelTypes(t), LabelArity(t));
                EmitBranch(OpBr, depth);
                SetUnreachable();
                break;
            }
            case 0x0D: {
                const std::uint32_t depth = r.U32();
                Pop(VT::I32);
                Ctrl& t = Label(depth);
                // Popping and pushing checks the values and turns unknown ones into the label's
                // types. They stay on the stack for the path where the branch is not taken.
                PopVals(LabelTypes(t), LabelArity(t));
                PushVals(LabelTypes(t), LabelArity(t));
                EmitBranch(OpBrIf, depth);
                break;
            }
            case 0x0E: {
                const std::uint32_t n = r.Count(kMaxBrTable, 1, "branch table entries");
                Pop(VT::I32);
                // In live code this is followed by n + 1 OpBrEntry instructions, the last being
                // the default, so n = 2 gives four instructions in a row.
                Emit(OpBrTable, n);
                std::uint32_t arity = UINT32_MAX;
                for (std::uint32_t i = 0; i <= n; ++i) {
                    const std::uint32_t depth = r.U32();
                    Ctrl& t = Label(depth);
                    if (arity == UINT32_MAX)
                        arity = LabelArity(t);
                    else if (arity != LabelArity(t))
                        Throw("type mismatch: branch table labels differ in arity");
                    CheckVals(LabelTypes(t), LabelArity(t));
                    EmitBranch(OpBrEntry, depth);
                }
                SetUnreachable();
                break;
            }
            case 0x0F:
                PopVals(funcResults_.data(), static_cast<std::uint32_t>(funcResults_.size()));
                Emit(OpReturn);
                SetUnreachable();
                break;
            case 0x10: {
                const std::uint32_t f = r.U32();
                if (f >= FuncCount())
                    Throw("unknown function");
                const FuncTypeI& t = m_.types[m_.funcTypes[f]];
                PopVals(t.params.data(), static_cast<std::uint32_t>(t.params.size()));
                PushVals(t.results.data(), static_cast<std::uint32_t>(t.results.size()));
                Emit(OpCall, f);
                break;
            }
            case 0x11: {
                const std::uint32_t ti = r.U32();
                const std::uint32_t table = r.U32();
                if (ti >= m_.types.size())
                    Throw("unknown type");
                if (Table(table).elem != VT::FuncRef)
                    Throw("type mismatch: indirect call through a table of non-function references");
                // The index into the table lies above the arguments, so it is popped first.
                Pop(VT::I32);
                const FuncTypeI& t = m_.types[ti];
                PopVals(t.params.data(), static_cast<std::uint32_t>(t.params.size()));
                PushVals(t.results.data(), static_cast<std::uint32_t>(t.results.size()));
                Emit(OpCallIndirect, ti, table);
                break;
            }
            case 0x12:
            case 0x13: Throw("tail calls are not supported");
            case 0x14:
            case 0x15: Throw("typed function references are not supported");
            case 0x06:
            case 0x07:
            case 0x08:
            case 0x09:
            case 0x0A:
            case 0x18:
            case 0x19:
            case 0x1F: Throw("exception handling is not supported");
            case 0x1A:
                Pop();
                Emit(OpDrop);
                break;
            case 0x1B:
            case 0x1C: {
                VT want = VT::Unknown;
                if (op == 0x1C) {
                    if (r.U32() != 1)
                        Throw("invalid result arity for select");
                    want = ReadValType(r);
                }
                Pop(VT::I32);
                // want is Unknown for the untyped form, which makes Pop accept anything, and the
                // two operands are then compared with each other. In the typed form these pops
                // have already checked both against want.
                VT t1 = Pop(want);
                VT t2 = Pop(want);
                if (op == 0x1B) {
                    if (IsRef(t1) || IsRef(t2))
                        Throw("type mismatch: select of references needs a type");
                    if (t1 != VT::Unknown && t2 != VT::Unknown && t1 != t2)
                        Throw("type mismatch in select");
                    // If one operand is unknown the other gives the type; if both are, the result
                    // is unknown as well.
                    Push(t1 == VT::Unknown ? t2 : t1);
                } else {
                    Push(want);
                }
                Emit(OpSelect);
                break;
            }
            case 0x20:
            case 0x21:
            case 0x22: {
                const std::uint32_t i = r.U32();
                if (i >= locals_.size())
                    Throw("unknown local");
                if (op == 0x20) {
                    Push(locals_[i]);
                } else {
                    // local.tee is this pop followed by a push of the local's type, so an unknown
                    // value becomes typed.
                    Pop(locals_[i]);
                    if (op == 0x22)
                        Push(locals_[i]);
                }
                Emit(op, i);
                break;
            }
            case 0x23:
            case 0x24: {
                const std::uint32_t i = r.U32();
                // A body may read imported and defined globals alike, unlike a constant
                // expression.
                if (i >= m_.globals.size())
                    Throw("unknown global");
                if (op == 0x23) {
                    Push(m_.globals[i].type);
                } else {
                    if (!m_.globals[i].mut)
                        Throw("global is immutable");
                    Pop(m_.globals[i].type);
                }
                Emit(op, i);
                break;
            }
            case 0x25:
            case 0x26: {
                const std::uint32_t t = r.U32();
                const VT elem = Table(t).elem;
                if (op == 0x25) {
                    Pop(VT::I32);
                    Push(elem);
                } else {
                    // For table.set the value lies on top of the index.
                    Pop(elem);
                    Pop(VT::I32);
                }
                Emit(op, t);
                break;
            }
            // The number is the exponent of the access width and thus the largest alignment
            // allowed: 0x30, i64.load8_s, has 0 although its result is 64 bits wide.
            case 0x28: Load(r, 2, VT::I32, op); break;
            case 0x29: Load(r, 3, VT::I64, op); break;
            case 0x2A: Load(r, 2, VT::F32, op); break;
            case 0x2B: Load(r, 3, VT::F64, op); break;
            case 0x2C:
            case 0x2D: Load(r, 0, VT::I32, op); break;
            case 0x2E:
            case 0x2F: Load(r, 1, VT::I32, op); break;
            case 0x30:
            case 0x31: Load(r, 0, VT::I64, op); break;
            case 0x32:
            case 0x33: Load(r, 1, VT::I64, op); break;
            case 0x34:
            case 0x35: Load(r, 2, VT::I64, op); break;
            case 0x36: Store(r, 2, VT::I32, op); break;
            case 0x37: Store(r, 3, VT::I64, op); break;
            case 0x38: Store(r, 2, VT::F32, op); break;
            case 0x39: Store(r, 3, VT::F64, op); break;
            case 0x3A: Store(r, 0, VT::I32, op); break;
            case 0x3B: Store(r, 1, VT::I32, op); break;
            case 0x3C: Store(r, 0, VT::I64, op); break;
            case 0x3D: Store(r, 1, VT::I64, op); break;
            case 0x3E: Store(r, 2, VT::I64, op); break;
            case 0x3F:
                RequireMemory();
                ReservedZero(r);
                Push(VT::I32);
                Emit(OpMemorySize);
                break;
            case 0x40:
                RequireMemory();
                ReservedZero(r);
                Pop(VT::I32);
                Push(VT::I32);
                Emit(OpMemoryGrow);
                break;
            case 0x41:
                Push(VT::I32);
                // Zero-extended into b, so -1 is 0xFFFFFFFF. FuseLoad and EmitBranch pack such
                // constants into half of b.
                Emit(OpI32Const, 0, static_cast<std::uint32_t>(r.S32()));
                break;
            case 0x42:
                Push(VT::I64);
                Emit(OpI64Const, 0, static_cast<std::uint64_t>(r.S64()));
                break;
            case 0x43:
                Push(VT::F32);
                Emit(OpF32Const, 0, r.Fixed32());
                break;
            case 0x44:
                Push(VT::F64);
                Emit(OpF64Const, 0, r.Fixed64());
                break;
            // i32.eqz and i64.eqz take one operand, so they stand apart from the two-operand
            // compares in the ranges below.
            case 0x45: Unary(VT::I32, VT::I32, op); break;
            case 0x50: Unary(VT::I64, VT::I32, op); break;
            case 0xD0: {
                const VT t = ReadRefType(r);
                Push(t);
                Emit(OpRefNull);
                break;
            }
            case 0xD1: {
                // Any reference type will do, so the value is popped without an expected type and
                // tested here.
                const VT t = Pop();
                if (t != VT::Unknown && !IsRef(t))
                    Throw("type mismatch: ref.is_null needs a reference");
                Push(VT::I32);
                Emit(OpRefIsNull);
                break;
            }
            case 0xD2: {
                const std::uint32_t f = r.U32();
                if (f >= FuncCount())
                    Throw("unknown function");
                if (!declaredRefs_.count(f))
                    Throw("undeclared function reference");
                Push(VT::FuncRef);
                Emit(OpRefFunc, f);
                break;
            }
            case 0xD3:
            case 0xD4:
            case 0xD5:
            case 0xD6: Throw("typed function references are not supported");
            case 0xFB: Throw("garbage collection instructions are not supported");
            case 0xFD: Throw("SIMD instructions are not supported");
            case 0xFE: Throw("threads (atomic instructions) are not supported");
            case 0xFC: PrefixFC(r); break;
            default:
                // Opcodes of equal signature lie next to each other. The compares leave an i32
                // whatever they compare, while the arithmetic ranges return their operand type.
                if (op >= 0x46 && op <= 0x4F)
                    Binary(VT::I32, VT::I32, op);
                else if (op >= 0x51 && op <= 0x5A)
                    Binary(VT::I64, VT::I32, op);
                else if (op >= 0x5B && op <= 0x60)
                    Binary(VT::F32, VT::I32, op);
                else if (op >= 0x61 && op <= 0x66)
                    Binary(VT::F64, VT::I32, op);
                else if (op >= 0x67 && op <= 0x69)
                    Unary(VT::I32, VT::I32, op);
                else if (op >= 0x6A && op <= 0x78)
                    Binary(VT::I32, VT::I32, op);
                else if (op >= 0x79 && op <= 0x7B)
                    Unary(VT::I64, VT::I64, op);
                else if (op >= 0x7C && op <= 0x8A)
                    Binary(VT::I64, VT::I64, op);
                else if (op >= 0x8B && op <= 0x91)
                    Unary(VT::F32, VT::F32, op);
                else if (op >= 0x92 && op <= 0x98)
                    Binary(VT::F32, VT::F32, op);
                else if (op >= 0x99 && op <= 0x9F)
                    Unary(VT::F64, VT::F64, op);
                else if (op >= 0xA0 && op <= 0xA6)
                    Binary(VT::F64, VT::F64, op);
                else if (op >= 0xA7 && op <= 0xC4)
                    Conversion(op);
                else
                    Throw("illegal opcode");
            }
        }
    }

    void Conversion(std::uint8_t op) {
        static const struct {
            VT in, out;
        } table[] = {
            {VT::I64, VT::I32}, // a7 i32.wrap_i64
            {VT::F32, VT::I32}, {VT::F32, VT::I32}, {VT::F64, VT::I32}, {VT::F64, VT::I32}, // a8-ab
            {VT::I32, VT::I64}, {VT::I32, VT::I64},                                         // ac-ad
            {VT::F32, VT::I64}, {VT::F32, VT::I64}, {VT::F64, VT::I64}, {VT::F64, VT::I64}, // ae-b1
            {VT::I32, VT::F32}, {VT::I32, VT::F32}, {VT::I64, VT::F32}, {VT::I64, VT::F32}, // b2-b5
            {VT::F64, VT::F32},                                                             // b6
            {VT::I32, VT::F64}, {VT::I32, VT::F64}, {VT::I64, VT::F64}, {VT::I64, VT::F64}, // b7-ba
            {VT::F32, VT::F64},                                                             // bb
            {VT::F32, VT::I32}, {VT::F64, VT::I64}, {VT::I32, VT::F32}, {VT::I64, VT::F64}, // bc-bf
            {VT::I32, VT::I32}, {VT::I32, VT::I32},                                         // c0-c1
            {VT::I64, VT::I64}, {VT::I64, VT::I64}, {VT::I64, VT::I64},                     // c2-c4
        };
        // Body passes 0xA7 to 0xC4, which matches the 30 rows. 0xB6 gives row 15, f64 to f32.
        const auto& e = table[op - 0xA7];
        Unary(e.in, e.out, op);
    }

    void Load(Reader& r, std::uint32_t align, VT t, std::uint8_t op) {
        std::uint32_t offset = 0;
        MemArg(r, align, &offset);
        Pop(VT::I32);
        Push(t);
        Emit(op, offset);
    }

    void Store(Reader& r, std::uint32_t align, VT t, std::uint8_t op) {
        std::uint32_t offset = 0;
        MemArg(r, align, &offset);
        // The value lies on top of the address, so it is popped first.
        Pop(t);
        Pop(VT::I32);
        Emit(op, offset);
    }

    void PrefixFC(Reader& r) {
        const std::uint32_t sub = r.U32();
        // sub can be any 32-bit number and the sum is cut to 16 bits, but the switch tests sub
        // itself, so a cut opcode does not reach Emit.
        const auto op = static_cast<std::uint16_t>(OpPrefixFC + sub);
        switch (sub) {
        // 0 to 7 are the truncations that saturate instead of trapping.
        case 0:
        case 1: Unary(VT::F32, VT::I32, op); break;
        case 2:
        case 3: Unary(VT::F64, VT::I32, op); break;
        case 4:
        case 5: Unary(VT::F32, VT::I64, op); break;
        case 6:
        case 7: Unary(VT::F64, VT::I64, op); break;
        case 8: { // memory.init
            const std::uint32_t d = r.U32();
            RequireMemory();
            ReservedZero(r);
            CheckData(d);
            // From the top down: length, source and destination. memory.copy, table.init and
            // table.copy take the same three.
            Pop(VT::I32);
            Pop(VT::I32);
            Pop(VT::I32);
            Emit(op, d);
            break;
        }
        case 9: { // data.drop
            const std::uint32_t d = r.U32();
            CheckData(d);
            Emit(op, d);
            break;
        }
        case 10: // memory.copy
            RequireMemory();
            // One index byte for each of the two memories, destination and source.
            ReservedZero(r);
            ReservedZero(r);
            Pop(VT::I32);
            Pop(VT::I32);
            Pop(VT::I32);
            Emit(op);
            break;
        case 11: // memory.fill
            RequireMemory();
            ReservedZero(r);
            Pop(VT::I32);
            Pop(VT::I32);
            Pop(VT::I32);
            Emit(op);
            break;
        case 12: { // table.init elem table
            // The segment comes first in the bytes and the table second; the instruction keeps
            // them in that order in a and b.
            const std::uint32_t e = r.U32();
            const std::uint32_t t = r.U32();
            if (e >= m_.elems.size())
                Throw("unknown element segment");
            if (Table(t).elem != m_.elems[e].type)
                Throw("type mismatch in table.init");
            Pop(VT::I32);
            Pop(VT::I32);
            Pop(VT::I32);
            Emit(op, e, t);
            break;
        }
        case 13: { // elem.drop
            const std::uint32_t e = r.U32();
            if (e >= m_.elems.size())
                Throw("unknown element segment");
            Emit(op, e);
            break;
        }
        case 14: { // table.copy dst src
            const std::uint32_t dst = r.U32();
            const std::uint32_t src = r.U32();
            // Table checks both indexes before the types are compared.
            if (Table(dst).elem != Table(src).elem)
                Throw("type mismatch in table.copy");
            Pop(VT::I32);
            Pop(VT::I32);
            Pop(VT::I32);
            Emit(op, dst, src);
            break;
        }
        case 15: { // table.grow
            const std::uint32_t t = r.U32();
            // The count lies on top of the value for the new entries. The i32 pushed below stands
            // for the old size, or -1 when the table could not grow.
            Pop(VT::I32);
            Pop(Table(t).elem);
            Push(VT::I32);
            Emit(op, t);
            break;
        }
        case 16: { // table.size
            const std::uint32_t t = r.U32();
            // Called just for its range check.
            Table(t);
            Push(VT::I32);
            Emit(op, t);
            break;
        }
        case 17: { // table.fill
            const std::uint32_t t = r.U32();
            // From the top down: count, value and start index.
            Pop(VT::I32);
            Pop(Table(t).elem);
            Pop(VT::I32);
            Emit(op, t);
            break;
        }
        default: Throw("illegal opcode 0xfc " + std::to_string(sub));
        }
    }
};

} // namespace

// Turns what the decoder throws into false and a text in *error, if error is not null. m is filled
// as decoding goes and is not rolled back, so after a failure its content is partial and must not
// be run.
bool DecodeModule(Module::Impl& m, const EngineConfig& config, std::string* error) {
    try {
        Decoder d(m, config);
        d.Run();
        // Done after the whole module has passed, when the branch targets are final and the
        // decoder will not move or merge an instruction again.
        for (CompiledFunc& f : m.code)
            ThreadCode(f.code);
        return true;
    } catch (const Fail& f) {
        if (error)
            *error = f.message;
    } catch (const std::bad_alloc&) {
        if (error)
            *error = "out of memory while decoding the module";
    } catch (const std::length_error&) {
        if (error)
            *error = "module too large";
    }
    return false;
}

} // namespace tonewell::wasm
