#pragma once

// Custom effect nodes (type "wasm_host") take their parameters, label and category from
// the module in their first resource slot rather than from the effect registry. The
// refresh below brings one node record in line with its module: module paths on network
// shares are dropped, the module's descriptor is read and cached in config
// "wasmGuestDescriptor", the module's label and category are adopted unless the user gave
// the node their own, and the params follow the module's parameter list. The cache is
// what lets a later refresh tell the previous module's parameters, label and category
// from the user's. It changes only the node record; the caller commits, pushes and
// notifies. Failures are logged, never reported to the page.
//
// A module file that cannot be read (gone, empty, on a share) leaves the node as it is: it
// says nothing about the module, and the node's parameter values would be lost for good
// once the preset is saved.
//
// Message thread; allocates; reads the module file.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "engine/graph/SignalGraph.h"
#include "custom/wasm/WasmGuestDescriptor.h"
#include "engine/EffectTypeDescriptor.h"

namespace tonewell {

inline constexpr const char* kCustomEffectTypeKey = "b96693c3-b1f4-44f8-99b4-016620f89d95";
inline constexpr const char* kWasmDescriptorConfigKey = "wasmGuestDescriptor";

// True when the type resolves (through the registry's aliases) to the custom effect type.
bool IsCustomEffectNodeType(const std::string& type);

// One refresh's view of a node: the registry's record of the custom effect type and the
// descriptor the node's cache held before the refresh (each null when there is none).
struct CustomEffectRefresh {
    GraphNode& node;
    const EffectTypeDescriptor* base = nullptr;
    const WasmGuestDescriptor* cached = nullptr;
};

// The label is empty, the plain type's name or the previous module's label: a label the
// user typed is kept.
bool ShouldAdoptDescriptorLabel(const CustomEffectRefresh& refresh);
// The same test on the category.
bool ShouldAdoptDescriptorCategory(const CustomEffectRefresh& refresh);
// The node falls back to the plain custom effect: the previous module's params and the
// cache go, label and category return to the type's own unless the user set theirs.
void RevertCustomEffectNodeToBase(CustomEffectRefresh& refresh);

// Where a refresh takes the module's descriptor from.
enum class CustomEffectDescriptorSource {
    // The module file, always: an edit may have pointed the slot at another module, whose
    // descriptor the cache does not hold.
    ModuleFile,
    // The node's cache when it holds a readable one, else the module file: for a node whose
    // slot is as it was stored (a preset being loaded, the copy the engine is built from),
    // so that a module file out of reach for now costs the node nothing.
    CacheFirst,
};

struct CustomEffectNodeContext {
    // The file a resource reference names (library record or file path); none when it
    // names nothing that can be found.
    std::function<std::optional<std::filesystem::path>(const ResourceRef&)> resolvePath;
    std::function<void(const std::string&)> log;
    CustomEffectDescriptorSource source = CustomEffectDescriptorSource::ModuleFile;
};

// Brings the node in line with its module; nodes of other types are left alone.
void RefreshCustomEffectNode(const CustomEffectNodeContext& context, GraphNode& node);

} // namespace tonewell
