#pragma once

// One thing a preset's build had to leave out, as the page is told it: the sentence, and
// the pedal and file it is about, so the page can take the sentence back once that pedal
// plays (or plays another file). Plain data; any thread.

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

namespace tonewell {

struct PresetProblem {
    std::string text;
    // The pedal it is about; empty when it is about the preset as a whole.
    std::string nodeId;
    // The slot and the file it names when the problem is about a file: the library record
    // ("type" and "id"), else the slot's own path.
    std::size_t resourceIndex = 0;
    std::string resourceType;
    std::string resourceId;
    std::string filePath;

    bool operator==(const PresetProblem&) const = default;
};

// {"text"} and, when about a pedal, "nodeId"; when about a file, "resourceIndex",
// "resourceType", "resourceId" and "filePath" too.
inline nlohmann::json PresetProblemJson(const PresetProblem& problem) {
    nlohmann::json part = {{"text", problem.text}};
    if (problem.nodeId.empty()) return part;
    part["nodeId"] = problem.nodeId;
    if (problem.resourceId.empty() && problem.filePath.empty()) return part;
    part["resourceIndex"] = problem.resourceIndex;
    part["resourceType"] = problem.resourceType;
    part["resourceId"] = problem.resourceId;
    part["filePath"] = problem.filePath;
    return part;
}

} // namespace tonewell
