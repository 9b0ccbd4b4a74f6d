#pragma once

// Helpers for the WebAssembly effect tests: the compiled text fixtures, the custom
// effects switch for one scope, loading a node from files and running blocks.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "custom/wasm/WasmEffect.h"
#include "tests/support/AllocationGuard.h"
#include "tests/support/TempFolder.h"

namespace tonewell::test {

// A fixture module built from tests/custom/wat/<name>.wat.
inline std::filesystem::path WasmFixture(const std::string& name) {
    return std::filesystem::path(TONEWELL_CUSTOM_WASM_DIR) / (name + ".wasm");
}

inline std::vector<std::uint8_t> FileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Sets the process-wide switch for one scope, then puts the old value back.
class ScopedCustomEffects {
public:
    explicit ScopedCustomEffects(bool on) : previous_(AreCustomEffectsEnabled()) { SetCustomEffectsEnabled(on); }
    ~ScopedCustomEffects() { SetCustomEffectsEnabled(previous_); }
    ScopedCustomEffects(const ScopedCustomEffects&) = delete;
    ScopedCustomEffects& operator=(const ScopedCustomEffects&) = delete;

private:
    bool previous_;
};

// A fresh folder of its own, removed with the object.
class ScratchDir {
public:
    const std::filesystem::path& path() const { return folder_.path(); }
    std::filesystem::path Write(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
        const std::filesystem::path file = folder_ / name;
        std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));
        return file;
    }

private:
    test::TempFolder folder_{"tonewell-wasm"};
};

inline NodeResource FileResource(const std::filesystem::path& file, std::optional<double> slotIndex = std::nullopt) {
    NodeResource r;
    r.resourceType = "wasm";
    r.filePath = file;
    if (slotIndex) r.parameters["resourceSlotIndex"] = *slotIndex;
    return r;
}

// Loads the node with one module file in slot 0.
inline bool LoadModule(WasmEffect& node, const std::filesystem::path& file) {
    return node.LoadResources({FileResource(file)}, {file});
}

// Calls an export of the node's live instance that takes nothing and gives an i32.
inline std::optional<std::int32_t> CallGuest(WasmEffect& node, const std::string& name) {
    wasm::Function function;
    bool found = false;
    if (!node.LookupExport(name, function, found) || !found) return std::nullopt;
    return node.CallDescriptorFunction(function, name);
}

struct StereoOut {
    std::vector<float> left, right;
};

// One block through the node under the allocation guard. Null channels stay null.
inline StereoOut ProcessBlock(EffectProcessor& fx, const std::vector<float>* left, const std::vector<float>* right,
                              int n) {
    StereoOut out;
    out.left.assign(static_cast<std::size_t>(n), 99.0f);
    out.right.assign(static_cast<std::size_t>(n), 99.0f);
    const float* inputs[2] = {left != nullptr ? left->data() : nullptr, right != nullptr ? right->data() : nullptr};
    float* outputs[2] = {out.left.data(), out.right.data()};
    {
        AllocationGuard guard;
        fx.Process(inputs, outputs, n);
    }
    return out;
}

} // namespace tonewell::test
