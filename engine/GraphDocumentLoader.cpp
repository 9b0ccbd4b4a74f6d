/*
 * Turns JSON text into a signal graph; the file loader reads the bytes and passes them to the text
 * parser. Syntax, shape and value errors leave through Fail, which logs, fills the caller's error
 * and yields nothing.
 */
#include "engine/GraphDocumentLoader.h"

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "engine/graph/SignalGraphJson.h"
#include "platform/Log.h"

namespace tonewell {

namespace {

std::optional<SignalGraph> Fail(const std::string& message, std::string* error) {
    LogLine("[GraphExecutor] " + message);
    if (error != nullptr) {
        *error = message;
    }
    return std::nullopt;
}

} // namespace

std::optional<SignalGraph> ParseSignalGraphText(std::string_view text, std::string* error) {
    nlohmann::json document;
    try {
        document = nlohmann::json::parse(text.begin(), text.end());
    } catch (const nlohmann::json::exception& e) {
        return Fail(std::string("graph JSON is malformed: ") + e.what(), error);
    }
    const nlohmann::json* graphJson = &document;
    // A top-level "nodes" wins: {"graph": {...}} is unwrapped, but {"nodes": [], "graph": {...}}
    // is read as the graph itself.
    if (document.is_object() && document.contains("graph") && !document.contains("nodes")) {
        graphJson = &document["graph"];
    }
    if (!graphJson->is_object()) {
        return Fail("graph JSON must be an object with \"nodes\" and \"edges\"", error);
    }
    // A missing member passes this check; {"nodes": 5} fails here, while {} goes on to the reader.
    for (const char* member : {"nodes", "edges"}) {
        if (graphJson->contains(member) && !(*graphJson)[member].is_array()) {
            return Fail(std::string("graph JSON member \"") + member + "\" must be an array", error);
        }
    }
    // Catching std::exception covers the JSON library's type errors and other standard exceptions
    // from the reader.
    try {
        return ReadSignalGraphJson(*graphJson);
    } catch (const std::exception& e) {
        return Fail(std::string("graph JSON has a wrong value: ") + e.what(), error);
    }
}

std::optional<SignalGraph> LoadSignalGraphFile(const std::filesystem::path& file, std::string* error) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return Fail("cannot read graph file '" + file.string() + "'", error);
    }
    // An empty file leaves the text empty, which the parser reports as malformed JSON.
    std::ostringstream text;
    text << in.rdbuf();
    return ParseSignalGraphText(text.str(), error);
}

} // namespace tonewell
