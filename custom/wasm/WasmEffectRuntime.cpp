// The WebAssembly effect's sandbox: building it from the module bytes, the host imports,
// every call into the guest with its time limit, reading the guest's descriptor, and
// tearing it all down again.

#include <cmath>
#include <cstring>

#include "custom/wasm/WasmEffect.h"
#include "custom/wasm/WasmEffectInternal.h"
#include "custom/wasm/WasmSharedRuntime.h"

namespace tonewell {

namespace {

using wasm_effect_detail::TrapText;
using Status = wasm::CallOutcome::Status;

// Upper bound on a tick count, far beyond any limit used, that keeps the conversion defined.
constexpr double kMaxTicks = 1.0e15;

// Prefers the detailed error string and falls back to the outcome's static message, which may be
// null.
std::string ErrorText(const wasm::CallOutcome& outcome, const std::string& error) {
    return error.empty() ? std::string(outcome.message != nullptr ? outcome.message : "") : error;
}

// Builds a std::string and so may allocate; the audio calls below hand the outcome to
// NoteAudioFailure instead.
std::string TrapString(const wasm::CallOutcome& outcome) { return TrapText(outcome.trap, outcome.message); }

} // namespace

// ---- host imports (guest thread; no allocation, never trap) --------------------------

bool WasmEffect::HostReadParam(void* env, const wasm::Value* args, std::size_t argCount, wasm::Value* results,
                               std::size_t resultCount, wasm::TrapCode* trap) {
    // env is the node pointer that DefineHostImport registered, so the node must stay at the same
    // address for as long as its linker and store exist.
    const auto* node = static_cast<const WasmEffect*>(env);
    // A missing argument becomes index -1, and the lookup in the node decides what that yields.
    const std::int32_t index = argCount > 0 ? args[0].i32 : -1;
    if (resultCount > 0) results[0] = wasm::Value::F32(node->ReadParam(index));
    return true;
}

bool WasmEffect::HostReadResourceSize(void* env, const wasm::Value* args, std::size_t argCount,
                                      wasm::Value* results, std::size_t resultCount, wasm::TrapCode* trap) {
    const auto* node = static_cast<const WasmEffect*>(env);
    const std::int32_t slot = argCount > 0 ? args[0].i32 : -1;
    if (resultCount > 0) results[0] = wasm::Value::I32(node->ReadResourceSize(slot));
    return true;
}

// Takes the slot first and the byte offset second. Returning true tells the runtime that the guest
// goes on; no argument makes this call trap.
bool WasmEffect::HostReadResourceByte(void* env, const wasm::Value* args, std::size_t argCount,
                                      wasm::Value* results, std::size_t resultCount, wasm::TrapCode* trap) {
    const auto* node = static_cast<const WasmEffect*>(env);
    const std::int32_t slot = argCount > 0 ? args[0].i32 : -1;
    const std::int32_t offset = argCount > 1 ? args[1].i32 : -1;
    if (resultCount > 0) results[0] = wasm::Value::I32(node->ReadResourceByte(slot, offset));
    return true;
}

// ---- building -----------------------------------------------------------------------

bool WasmEffect::BuildRuntime() {
    // Starts from nothing, so the function can be called again on a node that already has a
    // sandbox. Each later failure tears down what was built so far, and success leaves an instance
    // with its entry points looked up but prepare not yet called.
    Teardown();
    if (moduleBytes_.empty()) {
        SetLastError("WASM effect cannot build a runtime without module bytes.");
        return false;
    }
    // Asked again here because Activate can rebuild from the stored bytes without passing through
    // the loading functions.
    if (!AreCustomEffectsEnabled()) {
        SetLastError("Custom Effects are turned off in Settings, so this module was not loaded.");
        return false;
    }
    if (engine_ == nullptr) {
        SetLastError("Failed to create the WASM runtime engine: " + runtime_->EngineError());
        return false;
    }
    if (moduleBytes_.size() > kMaxModuleBytes) {
        SetLastError("WASM module is larger than the " + std::to_string(kMaxModuleBytes / 1048576) + " MB limit.");
        return false;
    }

    std::string error;
    module_ = wasm::Module::Compile(*engine_, moduleBytes_, &error);
    if (module_ == nullptr) {
        SetLastError("Failed to compile WASM module: " + error);
        Teardown();
        return false;
    }
    linker_ = std::make_unique<wasm::Linker>(*engine_);
    store_ = std::make_unique<wasm::Store>(*engine_, this);
    // Caps for this one guest: 256 MB of linear memory, 100000 table elements, and a single
    // instance with one memory. They are set before instantiation so that they also cover what the
    // module asks for at its start.
    wasm::StoreLimits limits;
    limits.memoryBytes = 268435456;
    limits.tableElements = 100000;
    limits.instances = 1;
    limits.tables = 4;
    limits.memories = 1;
    store_->SetLimits(limits);

    using wasm::ValueType;
    // Imports must be defined before instantiation, which resolves them by name and type. A module
    // that imports something else, or one of these with another signature, fails to instantiate.
    if (!DefineHostImport("read_param", {{ValueType::I32}, {ValueType::F32}}, &HostReadParam) ||
        !DefineHostImport("read_resource_size", {{ValueType::I32}, {ValueType::I32}}, &HostReadResourceSize) ||
        !DefineHostImport("read_resource_byte", {{ValueType::I32, ValueType::I32}, {ValueType::I32}},
                          &HostReadResourceByte)) {
        Teardown();
        return false;
    }

    // Instantiation can already run guest code through the module's start function, so the
    // deadline must be in place first.
    SetTimeLimit(5.0);
    error.clear();
    const wasm::CallOutcome outcome = store_->Instantiate(*linker_, *module_, &error);
    if (outcome.status == Status::Error) {
        SetLastError("Failed to instantiate WASM module: " + ErrorText(outcome, error));
        Teardown();
        return false;
    }
    if (outcome.status == Status::Trap) {
        SetLastError("Failed to instantiate WASM module: " + TrapString(outcome));
        Teardown();
        return false;
    }
    // Must be set before the lookups below, because LookupExport reports every name as absent
    // while it is false.
    instantiated_ = true;
    // Three entry points are required. The latency query is optional, and without it QueryLatency
    // gives 0.
    if (!LookupEntryPoint("audiofx_prepare", "tonewell_prepare", true, prepare_.function, prepare_.found) ||
        !LookupEntryPoint("audiofx_reset", "tonewell_reset", true, reset_.function, reset_.found) ||
        !LookupEntryPoint("audiofx_process", "tonewell_process", true, process_.function, process_.found) ||
        !LookupEntryPoint("audiofx_get_latency_samples", "tonewell_get_latency_samples", false,
                          latencyQuery_.function, latencyQuery_.found)) {
        Teardown();
        return false;
    }
    return true;
}

// Registers a callback under the import module "host", with this node as its env. BuildRuntime
// does the teardown when this returns false.
bool WasmEffect::DefineHostImport(const std::string& name, const wasm::FunctionType& type,
                                  wasm::HostCallback callback) {
    if (linker_ == nullptr) {
        SetLastError("Failed to link host import '" + name + "': the runtime linker is missing.");
        return false;
    }
    std::string error;
    if (!linker_->DefineFunction("host", name, type, callback, this, &error)) {
        SetLastError("Failed to link host import '" + name + "': " + error);
        return false;
    }
    return true;
}

// The return value and found answer different questions. An absent export returns true with found
// false, and only an export of the wrong kind returns false with an error set. Callers must test
// both.
bool WasmEffect::LookupExport(const std::string& name, wasm::Function& function, bool& found) {
    // The outputs are cleared first, so no handle from an earlier store survives a failed lookup.
    function = wasm::Function{};
    found = false;
    if (store_ == nullptr || !instantiated_) return true;
    wasm::ExternKind kind = wasm::ExternKind::Function;
    wasm::Function handle;
    if (!store_->LookupExport(name, &kind, &handle)) return true;
    if (kind != wasm::ExternKind::Function) {
        SetLastError("WASM export '" + name + "' is not a function.");
        return false;
    }
    function = handle;
    found = true;
    return true;
}

// Tries the current name and then the legacy one. A current name that exists but is not a function
// fails at once, without a try at the legacy name. An absent optional export is still a success.
bool WasmEffect::LookupEntryPoint(const std::string& current, const std::string& legacy, bool required,
                                  wasm::Function& function, bool& found) {
    if (!LookupExport(current, function, found)) return false;
    if (found) return true;
    if (!LookupExport(legacy, function, found)) return false;
    if (found) return true;
    if (required) {
        SetLastError("WASM module is missing required export '" + current + "' (legacy '" + legacy +
                     "' is also accepted).");
        return false;
    }
    return true;
}

// Brings the node to the playing state: build, descriptor, prepare, latency, then ready_. The
// latency is asked only after a successful prepare, when the guest knows the sample rate and block
// size.
bool WasmEffect::Activate() {
    ready_.store(false, std::memory_order_relaxed);
    latency_ = 0;
    if (!BuildRuntime()) return false;
    if (ReadDescriptor() && CallPrepare()) {
        latency_ = QueryLatency();
        // QueryLatency may have set an error although its failure only means latency 0, so the
        // text is cleared before the node counts as ready.
        ClearLastError();
        ready_.store(true, std::memory_order_relaxed);
        return true;
    }
    Teardown();
    return false;
}

// Releases the sandbox but keeps the module bytes, resources, descriptor and last error, so
// Activate can rebuild from them and callers can still read why something failed. Calling it twice
// does no harm.
void WasmEffect::Teardown() {
    instantiated_ = false;
    // The function handles refer to the store, so they are dropped before it is destroyed.
    prepare_ = reset_ = process_ = latencyQuery_ = EntryPoint{};
    ready_.store(false, std::memory_order_relaxed);
    linker_.reset();
    store_.reset(); // its instance goes with it
    module_.reset();
}

// Sets the deadline at 100 ticks per second, so 5.0 seconds becomes 500 ticks plus one. The extra
// tick allows for the current one being partly over, and keeps the deadline at least one tick
// ahead when seconds is zero or negative.
void WasmEffect::SetTimeLimit(double seconds) {
    if (store_ == nullptr) return;
    double ticks = std::ceil((seconds > 0.0 ? seconds : 0.0) * 100.0);
    // Written as a negated comparison so that infinity and NaN are both clamped; the conversion to
    // an integer below would be undefined for them.
    if (!(ticks <= kMaxTicks)) ticks = kMaxTicks;
    store_->SetEpochDeadline(static_cast<std::uint64_t>(ticks) + 1);
}

// ---- calls --------------------------------------------------------------------------

bool WasmEffect::CallPrepare() {
    if (!prepare_.found || store_ == nullptr) return false;
    SetTimeLimit(5.0);
    // The guest receives the sample rate as f32, the largest block size, and the length of the
    // slot table, which counts empty slots as well.
    const wasm::Value args[3] = {wasm::Value::F32(static_cast<float>(sampleRate)), wasm::Value::I32(maxBlockSize),
                                 wasm::Value::I32(static_cast<std::int32_t>(resourceBytes_.size()))};
    wasm::Value result;
    const wasm::CallOutcome outcome = store_->Call(prepare_.function, args, 3, &result, 1);
    if (outcome.status == Status::Error) {
        SetLastError("WASM prepare failed: " + ErrorText(outcome, {}));
        return false;
    }
    if (outcome.status == Status::Trap) {
        SetLastError("WASM prepare trapped: " + TrapString(outcome));
        return false;
    }
    // The type is checked before the value is read, since i32 means nothing in a result of another
    // type.
    if (result.type != wasm::ValueType::I32) {
        SetLastError("WASM prepare returned an unexpected result type.");
        return false;
    }
    // The guest reports success with 0; any other status keeps the node from becoming ready.
    if (result.i32 != 0) {
        SetLastError("WASM prepare returned non-zero status " + std::to_string(result.i32) + ".");
        return false;
    }
    return true;
}

// Every failure gives 0 and an error text, not a refusal, so a module with a broken latency query
// can still be activated.
int WasmEffect::QueryLatency() {
    if (!latencyQuery_.found || store_ == nullptr) return 0;
    SetTimeLimit(5.0);
    wasm::Value result;
    const wasm::CallOutcome outcome = store_->Call(latencyQuery_.function, nullptr, 0, &result, 1);
    if (outcome.status == Status::Error) {
        SetLastError("WASM latency query failed: " + ErrorText(outcome, {}));
        return 0;
    }
    if (outcome.status == Status::Trap) {
        SetLastError("WASM latency query trapped: " + TrapString(outcome));
        return 0;
    }
    if (result.type != wasm::ValueType::I32) {
        SetLastError("WASM latency query returned an unexpected result type.");
        return 0;
    }
    // A negative count is treated as no latency.
    return result.i32 < 0 ? 0 : result.i32;
}

// Runs one stereo frame. It sets no deadline, so whichever was last set on the store applies.
// Failures go to NoteAudioFailure without any text being built here, and the outputs are left
// unwritten when it returns false.
bool WasmEffect::CallProcess(float left, float right, float& outLeft, float& outRight) {
    if (!process_.found || store_ == nullptr) return false;
    const wasm::Value args[2] = {wasm::Value::F32(left), wasm::Value::F32(right)};
    wasm::Value results[2];
    const wasm::CallOutcome outcome = store_->Call(process_.function, args, 2, results, 2);
    if (outcome.status == Status::Error) {
        NoteAudioFailure(AudioCall::Process, AudioFailure::CallError, outcome);
        return false;
    }
    if (outcome.status == Status::Trap) {
        NoteAudioFailure(AudioCall::Process, AudioFailure::Trap, outcome);
        return false;
    }
    if (results[0].type != wasm::ValueType::F32 || results[1].type != wasm::ValueType::F32) {
        NoteAudioFailure(AudioCall::Process, AudioFailure::ResultTypes, outcome);
        return false;
    }
    // NaN or infinity from the guest is replaced by the input sample, for each channel on its own,
    // so a bad left value does not discard a good right one.
    outLeft = std::isfinite(results[0].f32) ? results[0].f32 : left;
    outRight = std::isfinite(results[1].f32) ? results[1].f32 : right;
    return true;
}

// Returns how many frames from the start hold valid output; a result below count means that the
// guest failed at that frame. The caller must deal with the rest of the block itself.
int WasmEffect::CallProcessFrames(const float* inLeft, const float* inRight, float* outLeft, float* outRight,
                                  int count) {
    if (!process_.found || store_ == nullptr || count < 1) return 0;
    const wasm::FunctionType* type = store_->TypeOf(process_.function);
    const auto stereo = [](const std::vector<wasm::ValueType>& v) {
        return v.size() == 2 && v[0] == wasm::ValueType::F32 && v[1] == wasm::ValueType::F32;
    };
    // The batch call passes raw floats, so it is used only for the exact signature of two f32 in
    // and two f32 out. Any other function goes frame by frame through CallProcess, which checks
    // and reports each outcome.
    if (type == nullptr || !stereo(type->params) || !stereo(type->results)) {
        // If frame 10 fails, frames 0 to 9 are done and 10 is returned.
        for (int i = 0; i < count; ++i)
            if (!CallProcess(inLeft[i], inRight[i], outLeft[i], outRight[i])) return i;
        return count;
    }
    std::size_t done = 0;
    const wasm::CallOutcome outcome = store_->CallFrames(process_.function, inLeft, inRight, outLeft, outRight,
                                                         static_cast<std::size_t>(count), &done);
    // Only finished frames are repaired. The inputs are read after the call, so they must not
    // share memory with the outputs, or the replacement would copy the bad value onto itself.
    for (std::size_t i = 0; i < done; ++i) {
        if (!std::isfinite(outLeft[i])) outLeft[i] = inLeft[i];
        if (!std::isfinite(outRight[i])) outRight[i] = inRight[i];
    }
    // Frames finished before the failure still count, so the failure is noted and done is returned
    // all the same.
    if (outcome.status == Status::Error) NoteAudioFailure(AudioCall::Process, AudioFailure::CallError, outcome);
    else if (outcome.status == Status::Trap) NoteAudioFailure(AudioCall::Process, AudioFailure::Trap, outcome);
    return static_cast<int>(done);
}

// Calls a descriptor export without arguments, under a fresh 5 second limit, and expects one i32.
// The name serves only the error texts. A negative result is passed on, for ReadDescriptor to
// refuse.
std::optional<std::int32_t> WasmEffect::CallDescriptorFunction(wasm::Function function, const std::string& name) {
    if (store_ == nullptr) return std::nullopt;
    SetTimeLimit(5.0);
    wasm::Value result;
    const wasm::CallOutcome outcome = store_->Call(function, nullptr, 0, &result, 1);
    if (outcome.status == Status::Error) {
        SetLastError("WASM descriptor call failed for '" + name + "': " + ErrorText(outcome, {}));
        return std::nullopt;
    }
    if (outcome.status == Status::Trap) {
        SetLastError("WASM descriptor call trapped for '" + name + "': " + TrapString(outcome));
        return std::nullopt;
    }
    if (result.type != wasm::ValueType::I32) {
        SetLastError("WASM descriptor function '" + name + "' returned a non-i32 result.");
        return std::nullopt;
    }
    return result.i32;
}

// ---- descriptor ---------------------------------------------------------------------

bool WasmEffect::ReadDescriptor() {
    // The old descriptor goes first, so a failure further down cannot leave the values of an
    // earlier module in place.
    ResetDescriptor();
    std::string ptrName = "audiofx_descriptor_ptr", lenName = "audiofx_descriptor_len";
    wasm::Function ptrFunction, lenFunction;
    bool hasPtr = false, hasLen = false;
    if (!LookupExport(ptrName, ptrFunction, hasPtr) || !LookupExport(lenName, lenFunction, hasLen)) return false;
    // One export without the other is an error, not a module without a descriptor, and the legacy
    // pair is not tried then.
    if (hasPtr != hasLen) {
        SetLastError("WASM descriptor exports must provide both 'audiofx_descriptor_ptr' and 'audiofx_descriptor_len'.");
        return false;
    }
    if (!hasPtr) {
        ptrName = "tonewell_descriptor_ptr";
        lenName = "tonewell_descriptor_len";
        if (!LookupExport(ptrName, ptrFunction, hasPtr) || !LookupExport(lenName, lenFunction, hasLen)) return false;
        if (hasPtr != hasLen) {
            SetLastError(
                "WASM descriptor exports must provide both 'tonewell_descriptor_ptr' and 'tonewell_descriptor_len'.");
            return false;
        }
        // A descriptor is optional. With neither pair exported, the stored parameter values are
        // applied and the read succeeds.
        if (!hasPtr) {
            ApplyStoredParameterValues();
            return true;
        }
    }
    const std::optional<std::int32_t> address = CallDescriptorFunction(ptrFunction, ptrName);
    if (!address) return false;
    const std::optional<std::int32_t> length = CallDescriptorFunction(lenFunction, lenName);
    if (!length) return false;
    if (*address < 0 || *length < 0) {
        SetLastError("WASM descriptor pointer and length must be non-negative.");
        return false;
    }
    // An empty descriptor counts as none. This is settled before the memory lookup, so such a
    // module need not export its memory.
    if (*length == 0) {
        ApplyStoredParameterValues();
        return true;
    }
    wasm::ExternKind kind = wasm::ExternKind::Function;
    wasm::Function unused;
    if (store_ == nullptr || !store_->LookupExport("memory", &kind, &unused)) {
        SetLastError("WASM descriptor exports require an exported linear memory named 'memory'.");
        return false;
    }
    if (kind != wasm::ExternKind::Memory) {
        SetLastError("WASM export 'memory' is not a memory object.");
        return false;
    }
    // Fetched only after both guest calls, because a call can grow the linear memory and so move
    // its data. No guest code may run between here and the copy below.
    const std::uint8_t* data = store_->MemoryData();
    // Added in 64 bits: an address and a length of 2147483647 each make 4294967294, which would
    // overflow a 32-bit signed sum and could slip past the bounds test.
    const std::uint64_t end = static_cast<std::uint64_t>(*address) + static_cast<std::uint64_t>(*length);
    if (data == nullptr || end > store_->MemorySize()) {
        SetLastError("WASM descriptor range falls outside exported guest memory.");
        return false;
    }
    // Checked before the copy, so an oversized length never leads to an allocation of that size.
    if (static_cast<std::size_t>(*length) > kMaxDescriptorBytes) {
        SetLastError("WASM descriptor is larger than the 2 MB limit.");
        return false;
    }
    // Copies the text out of guest memory, so parsing does not depend on the store. The length
    // comes from the guest, and no terminating zero is needed.
    const std::string text(reinterpret_cast<const char*>(data) + *address, static_cast<std::size_t>(*length));
    std::string error;
    std::optional<WasmGuestDescriptor> descriptor = ParseWasmDescriptorText(text, &error);
    if (!descriptor) {
        // The parser's own message is preferred, with a general one in case it left none. The node
        // keeps the reset descriptor.
        SetLastError(error.empty() ? "Failed to parse WASM descriptor." : error);
        return false;
    }
    ApplyDescriptor(*descriptor);
    return true;
}

} // namespace tonewell
