// How a WebAssembly effect node gets its module and resource files, and how a module
// file is inspected without running it as a node.

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <system_error>

#include "custom/wasm/WasmEffect.h"
#include "custom/wasm/WasmEffectInternal.h"
#include "platform/BoundedFileRead.h"

namespace tonewell {

namespace {

using wasm_effect_detail::PathText;

constexpr const char* kModuleTooLarge = "WASM module is larger than the 32 MB limit.";

// All resource files of one node together; each file is bounded on its own as well.
constexpr std::uint64_t kMaxTotalResourceBytes = 536870912;

// ASCII only and free of any locale; it serves both char and wchar_t, since the native path
// character differs between platforms.
template <typename Char>
Char Upper(Char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<Char>(c - 'a' + 'A') : c;
}

bool IsSeparator(std::filesystem::path::value_type c) { return c == '\\' || c == '/'; }

// Compares one character at a time and checks the length at each step, so a text shorter than the
// prefix gives false. The prefix is plain ASCII and is widened to the text's own character type.
template <typename Text>
bool BeginsWith(const Text& text, const char* prefix) {
    std::size_t i = 0;
    for (; prefix[i] != '\0'; ++i)
        if (i >= text.size() || text[i] != static_cast<typename Text::value_type>(prefix[i])) return false;
    return true;
}

// "exists" as the inspection needs it: a missing file, a missing folder on the way or an
// unusable name is "not there"; any other failure of the test is thrown.
bool PathExists(const std::filesystem::path& path) {
    if (path.empty()) return false;
    std::error_code ec;
    const bool there = std::filesystem::exists(path, ec);
    if (!ec) return there;
    // These four codes mean that nothing usable lies at the path. Others, such as denied access,
    // do not prove the file absent, so they are thrown instead of being reported as "not found".
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory ||
        ec == std::errc::filename_too_long || ec == std::errc::invalid_argument)
        return false;
    throw std::filesystem::filesystem_error("exists", path, ec);
}

} // namespace

// Judges the spelling alone and never touches the disk. Two leading separators of either kind mean
// a share, so \\server\a.wasm and //server/a.wasm both count. Device prefixes are the exception:
// \\?\C:\a.wasm is local, while \\?\UNC\server\a.wasm is a share again.
bool IsNetworkPath(const std::filesystem::path& path) {
    const auto& text = path.native();
    if (text.size() < 2 || !IsSeparator(text[0]) || !IsSeparator(text[1])) return false;
    std::filesystem::path::string_type upper(text);
    for (auto& c : upper) c = Upper(c);
    if (BeginsWith(upper, "\\\\?\\") || BeginsWith(upper, "\\\\.\\"))
        return BeginsWith(upper, "\\\\?\\UNC\\") || BeginsWith(upper, "\\\\.\\UNC\\");
    return true;
}

std::optional<std::uint32_t> ReadResourceSlotIndex(const NodeResource& resource) {
    // The executor stores the slot as a number among the record's parameters.
    const auto it = resource.parameters.find("resourceSlotIndex");
    if (it == resource.parameters.end()) return std::nullopt;
    const double value = it->second;
    // The bounds keep the conversion to 32 bits defined, as converting NaN or a value out of range
    // is undefined behaviour. Fractions are cut off, so 3.7 gives 3 and -0.5 gives 0, while -1 and
    // 4294967296 give no slot.
    if (!std::isfinite(value) || value <= -1.0 || value >= 4294967296.0) return std::nullopt;
    return static_cast<std::uint32_t>(value < 0.0 ? 0.0 : value);
}

// Replaces everything the node held, then builds the module once to prove that it compiles and to
// read its descriptor, and builds it again through Activate when the audio format is known. False
// leaves the reason in the last error.
bool WasmEffect::LoadResources(const std::vector<NodeResource>& resources,
                               const std::vector<std::filesystem::path>& files) {
    moduleBytes_.clear();
    resourceBytes_.clear();
    modulePath_.clear();
    latency_ = 0;
    ready_.store(false, std::memory_order_relaxed);
    ClearLastError();
    ResetDescriptor();
    Teardown();

    // The two lists run in parallel, so entries beyond the shorter one are not loaded.
    const std::size_t count = std::min(resources.size(), files.size());
    if (count == 0) {
        SetLastError("WASM effect requires a module resource in slot 0.");
        return false;
    }
    if (!AreCustomEffectsEnabled()) {
        SetLastError("Custom Effects are turned off in Settings, so this module was not loaded.");
        return false;
    }
    // All paths are checked before the first read, including those past the shared count, so one
    // share in the list refuses the whole set.
    for (const std::filesystem::path& file : files) {
        if (IsNetworkPath(file)) {
            SetLastError("WASM effect resources are not loaded from network shares: " + PathText(file));
            return false;
        }
    }
    if (!ReadResourceFiles(resources, files, count)) return false;
    if (moduleBytes_.empty()) {
        SetLastError("WASM effect could not load a module from resource slot 0.");
        return false;
    }
    if (!BuildRuntime()) return false;
    if (!ReadDescriptor()) {
        Teardown();
        return false;
    }
    // The trial instance is dropped because Activate starts from a fresh one. The descriptor just
    // read stays in the node.
    Teardown();
    // Without a sample rate and block size, prepare cannot be called yet. The load still succeeds,
    // but ready_ stays false until Activate has run. The negated comparison also catches a NaN
    // rate.
    if (!(sampleRate > 0.0) || maxBlockSize < 1) return true;
    return Activate();
}

// Fills resourceBytes_ by slot number and keeps slot 0 as the module too. A refusal for size or
// slot number empties all three members, so no half-loaded set remains.
bool WasmEffect::ReadResourceFiles(const std::vector<NodeResource>& resources,
                                   const std::vector<std::filesystem::path>& files, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const std::optional<std::uint32_t> tagged = ReadResourceSlotIndex(resources[i]);
        // An entry without a slot number takes its position in the list.
        const std::uint64_t slot = tagged ? *tagged : i;
        // Checked before the resize below, which would otherwise allocate a table as long as any
        // number the record holds.
        if (slot > kMaxResourceSlot) {
            SetLastError("WASM effect resource slot " + std::to_string(slot) + " is beyond the highest supported slot " +
                         std::to_string(kMaxResourceSlot) + ": " + PathText(files[i]));
            moduleBytes_.clear();
            resourceBytes_.clear();
            modulePath_.clear();
            return false;
        }
        // What the other slots hold already bounds this file too, so that the total is
        // refused before it is read.
        std::uint64_t others = 0;
        // The slot's present content is left out of the sum because this file replaces it.
        for (std::size_t k = 0; k < resourceBytes_.size(); ++k)
            if (k != slot) others += resourceBytes_[k].size();
        const std::uint64_t ownLimit = slot == 0 ? kMaxModuleBytes : kMaxResourceFileBytes;
        const std::uint64_t budget = others < kMaxTotalResourceBytes ? kMaxTotalResourceBytes - others : 0;
        // With 400 MB held by other slots the budget is 112 MB, so a 200 MB file is refused
        // although it is below its own 256 MB limit. Comparing limit with ownLimit afterwards
        // tells which of the two bounds was hit, and so which text applies.
        const std::uint64_t limit = std::min(ownLimit, budget);
        platform::BoundedFileRead read = platform::ReadBoundedFile(files[i], limit, platform::EmptyFile::Accepted);
        if (read.refusal == platform::FileReadRefusal::TooLarge) {
            if (limit < ownLimit)
                SetLastError("WASM effect resources are larger than the 512 MB limit together: " + PathText(files[i]));
            else if (slot == 0)
                SetLastError(kModuleTooLarge);
            else
                SetLastError("WASM effect resource is larger than the 256 MB limit: " + PathText(files[i]));
            moduleBytes_.clear();
            resourceBytes_.clear();
            modulePath_.clear();
            return false;
        }
        // Any other refusal (missing, unreadable, a folder) leaves the slot empty.
        if (resourceBytes_.size() < slot + 1) resourceBytes_.resize(static_cast<std::size_t>(slot + 1));
        // When two entries name one slot, the later one wins. Skipped slots stay empty: files in
        // slots 0 and 3 give a table of four, and that size is what prepare receives.
        resourceBytes_[static_cast<std::size_t>(slot)] = std::move(read.bytes);
        if (slot == 0) {
            // Copied rather than moved, so slot 0 keeps its bytes and still counts towards the
            // total for later files.
            moduleBytes_ = resourceBytes_[0];
            modulePath_ = files[i];
        }
    }
    return true;
}

// Builds a temporary node, reads the descriptor and discards the sandbox. Prepare and process are
// not called, but a start function in the module and its descriptor functions do run, under the
// time limit. Both output pointers may be null, and neither is written on success.
std::optional<WasmGuestDescriptor> WasmEffect::LoadModuleFile(const std::filesystem::path& path, std::string* error,
                                                              ModuleFileFailure* failure) {
    auto fail = [error, failure](ModuleFileFailure kind, std::string text) -> std::optional<WasmGuestDescriptor> {
        if (error != nullptr) *error = std::move(text);
        if (failure != nullptr) *failure = kind;
        return std::nullopt;
    };
    // Off, a share or a missing file: the file is not read at all.
    constexpr ModuleFileFailure unread = ModuleFileFailure::Unreadable;
    if (!AreCustomEffectsEnabled())
        return fail(unread, "Custom Effects are turned off in Settings, so this module was not inspected.");
    if (IsNetworkPath(path)) return fail(unread, "WASM modules are not loaded from network shares: " + PathText(path));
    if (!PathExists(path)) return fail(unread, "WASM module file not found: " + PathText(path));

    WasmEffect node;
    platform::BoundedFileRead read = platform::ReadBoundedFile(path, kMaxModuleBytes, platform::EmptyFile::Accepted);
    if (read.refusal == platform::FileReadRefusal::TooLarge) return fail(ModuleFileFailure::Refused, kModuleTooLarge);
    node.moduleBytes_ = std::move(read.bytes);
    node.modulePath_ = path;
    // Any other refusal (a folder, no permission) leaves no bytes, as an empty file does.
    if (node.moduleBytes_.empty()) return fail(unread, "WASM module file is empty: " + PathText(path));
    if (!node.BuildRuntime()) return fail(ModuleFileFailure::Refused, node.LastError());
    if (!node.ReadDescriptor()) {
        std::string why = node.LastError();
        node.Teardown();
        return fail(ModuleFileFailure::Refused, std::move(why));
    }
    node.Teardown();
    // Teardown leaves descriptor_ alone, so it can still be returned here.
    return node.descriptor_;
}

} // namespace tonewell
