#pragma once

// Reading a signal graph from JSON text (files given to tools, test fixtures, pasted
// documents) with a clear error instead of an exception. Message thread; allocates.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/graph/SignalGraph.h"

namespace tonewell {

// The graph in text, or nothing with *error (when given) set and the error logged
// under "[GraphExecutor]". Accepts a graph object or a document whose "graph" member
// holds one.
std::optional<SignalGraph> ParseSignalGraphText(std::string_view text, std::string* error = nullptr);

// Same for a file; a missing or unreadable file is an error too.
std::optional<SignalGraph> LoadSignalGraphFile(const std::filesystem::path& file, std::string* error = nullptr);

} // namespace tonewell
