#pragma once

// Trying a resource or a preset before keeping it.
//
// "previewRemoteResource" writes the page's model or impulse response (or the first one of
// a zip) under "temp" in the data root and puts it into one slot of one node; a second
// preview of that slot replaces the file and keeps what the slot held first, and
// "cancelPreviewResource" gives the slot that resource back. A preview belongs to the
// preset it was started in: its restore only ever touches that preset (the edited one or
// its mixer slot), never a node that happens to share the id in another preset.
//
// "previewPreset" stages the preset's inline models and impulse responses under
// "temp/tone-preview", points the preset at them and loads it like any other preset,
// without adding anything to the library.
//
// Message thread only; allocates and does file I/O.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "controller/MessageHandlerRegistry.h"
#include "engine/graph/SignalGraph.h"
#include "storage/FileUtilities.h"

namespace tonewell {

struct ResourcePreviewState {
    bool active = false;
    std::string presetId; // the preset the preview was started in
    std::string nodeId;
    int resourceIndex = 0;
    std::string resourceType;
    std::filesystem::path tempFilePath;
    // What the slot held before the first preview in it; absent when there was no such slot.
    std::optional<ResourceRef> savedResource;
};

struct ResourcePreviewRequestContext {
    std::function<std::filesystem::path()> dataRoot;
    // The preset the page edits now; empty without one.
    std::function<std::string()> editedPresetId;
    // The slot as that preset holds it (the edited preset, else its mixer slot); nothing
    // when the preset, the node or the slot is not there.
    std::function<std::optional<ResourceRef>(const std::string& presetId, const std::string& nodeId, int index)>
        readSlot;
    // Puts the reference into the slot of that preset and lets the engine play it; false
    // when the preset or the node is not there any more.
    std::function<bool(const std::string& presetId, const std::string& nodeId, int index, const ResourceRef& ref)>
        writeSlot;
    // The atomic file write; false when it failed (it logs why).
    std::function<bool(const std::filesystem::path&, const ByteBuffer&)> writeFile;
    // The "loadPreset" road: {"preset": object, "presetId": id}.
    std::function<void(const nlohmann::json&)> loadPreset;
    std::function<void(const std::string&)> log;
    std::function<void(const std::string& message, const std::string& detail)> postError;
    // Monotonic clock count naming a preset preview's staging folder.
    std::function<std::int64_t()> monotonicTicks;

    ResourcePreviewState state;
    // Folder of the last preset preview that staged files; memory only.
    std::filesystem::path previewStagingFolder;
};

// "preview_" + the decimal FNV-1a hash of the id + ".wav" for "ir", ".nam" otherwise.
std::string ResourcePreviewFileName(const std::string& tempResourceId, const std::string& resourceType);

// The slot after the preview file is put into it: type and path replaced, library id
// dropped (a path and an id never both name the slot).
ResourceRef PreviewSlotReference(const std::optional<ResourceRef>& current, const std::string& resourceType,
                                 const std::filesystem::path& file);

// Slots a node may have; a page index beyond them never grows a node's list.
inline constexpr int kMaxNodeResourceSlots = 64;

// Puts ref into slot index of the node (the list grows with empty slots up to it; a
// negative index means the first slot). False when the graph has no such node or the
// index is not below kMaxNodeResourceSlots.
bool SetGraphNodeSlot(SignalGraph& graph, const std::string& nodeId, int index, const ResourceRef& ref);
std::optional<ResourceRef> GraphNodeSlot(const SignalGraph& graph, const std::string& nodeId, int index);

// File name of one staged preset-preview resource: the cleaned name (or id) + ".wav" /
// ".nam", at most 72 characters, "-2", "-3" … before the extension when already used.
std::string StagedPreviewFileName(const std::string& name, const std::string& resourceType,
                                  std::function<bool(const std::string&)> used);

bool RegisterResourcePreviewRequests(MessageHandlerRegistry& registry, ResourcePreviewRequestContext& context);

} // namespace tonewell
