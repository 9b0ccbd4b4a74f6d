#pragma once

// JSON forms of signal graphs, in two flavours:
// - runtime form: host state "globalSignalChain", the "globalChain" message, the
//   "globalFx.settings" setting, composite inner graphs, effect preset resources;
// - preset-file form: graphs and scenes inside preset documents and files.
//
// Readers take a missing key as its default and skip the members they test for their
// kind first. A present key of the wrong kind throws nlohmann::json::type_error, as do
// non-finite numbers and ports outside the 32-bit range (they cannot be stored); a boolean
// where a number is wanted reads as 0 or 1, except a preset file's edge gain. A single
// edge with a negative port throws too; inside a whole graph such an edge is dropped and
// logged ("[SignalGraph] dropped edge 'a' -> 'b': negative toPort -1") and the rest kept.
// Message thread; every function allocates.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "engine/graph/SignalGraph.h"

namespace tonewell {

// Runtime form.
nlohmann::json SignalGraphToJson(const SignalGraph& graph);
SignalGraph ReadSignalGraphJson(const nlohmann::json& json);
nlohmann::json GraphNodeToJson(const GraphNode& node);
GraphNode ReadSignalNodeJson(const nlohmann::json& json);
nlohmann::json GraphEdgeToJson(const GraphEdge& edge);
GraphEdge ReadSignalEdgeJson(const nlohmann::json& json);
nlohmann::json NodeResourceToJson(const ResourceRef& resource);
ResourceRef ReadNodeResourceJson(const nlohmann::json& json);

// Global chain: the full object, and the subset stored as "globalFx.settings".
nlohmann::json GlobalSignalChainToJson(const GlobalSignalChain& chain);
nlohmann::json GlobalChainSettingsToJson(const GlobalSignalChain& chain);
// Fills chain from json; graphs not given keep their value, empty graphs become the defaults.
void ReadGlobalChainJson(const nlohmann::json& json, GlobalSignalChain& chain);
// Starts from empty graphs, zero gains and false flags, then ReadGlobalChainJson.
GlobalSignalChain GlobalSignalChainFromJson(const nlohmann::json& json);

// The input mode keys of the application settings document. Values of the wrong kind,
// and a channel that is not a whole number, are ignored; the channel is clamped to 0..2.
struct InputChannelMode {
    bool monoMode = true;
    std::int32_t inputChannel = 0; // 0 first input, 1 second, 2 the sum of both
    bool dualMono = false;
};
InputChannelMode ReadInputChannelMode(const nlohmann::json& settings);

// Preset-file form. presetFolder is the folder of the preset file being written or read.
nlohmann::json GraphNodeToPresetJson(const GraphNode& node,
                                     const std::optional<std::filesystem::path>& presetFolder = std::nullopt);
GraphNode GraphNodeFromJson(const nlohmann::json& json,
                            const std::optional<std::filesystem::path>& presetFolder = std::nullopt);
nlohmann::json GraphEdgeToPresetJson(const GraphEdge& edge);
GraphEdge GraphEdgeFromJson(const nlohmann::json& json);
// One edge of a preset graph's edge list: empty (and logged) when a port is negative.
std::optional<GraphEdge> GraphEdgeFromDocumentJson(const nlohmann::json& json);
nlohmann::json NodeResourceToPresetJson(const ResourceRef& resource,
                                        const std::optional<std::filesystem::path>& presetFolder = std::nullopt);
ResourceRef NodeResourceFromPresetJson(const nlohmann::json& json,
                                       const std::optional<std::filesystem::path>& presetFolder = std::nullopt);

// Path written into a preset file: relative to presetFolder when the file lies inside
// it (no ".." element), else the path as stored.
std::filesystem::path MakePresetRelativePath(const std::filesystem::path& path,
                                             const std::filesystem::path& presetFolder);

// Whole documents (files given to tools, test fixtures, pasted text): the graph in text,
// or nothing with *error (when given) set and the error logged under "[GraphExecutor]",
// instead of an exception. Accepts a graph object or a document whose "graph" member
// holds one, in the runtime form.
std::optional<SignalGraph> ParseSignalGraphText(std::string_view text, std::string* error = nullptr);
// Same for a file; a missing or unreadable file is an error too.
std::optional<SignalGraph> LoadSignalGraphFile(const std::filesystem::path& file, std::string* error = nullptr);

} // namespace tonewell
