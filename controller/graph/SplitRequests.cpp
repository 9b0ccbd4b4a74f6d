/*
 * Turns three page messages into edits of the signal graph that the edit frame hands out. A
 * handler calls foldHostedPluginState first, then asks for the editable graph, checks the message,
 * makes the edit and ends with FinishStructuralEdit. A refusal posts an error under the handler's
 * own title and returns before that last step. The handlers keep no state between messages; they
 * share the context bound to them at registration.
 */
#include "controller/graph/SplitRequests.h"

#include <limits>
#include <optional>

#include "controller/graph/GraphRequestFields.h"
#include "engine/graph/SplitEdits.h"

namespace tonewell {

using nlohmann::json;

namespace {

constexpr const char* kSplitNoGraph = "No active preset or composite";

void HandleSplitEdge(SplitRequestContext& c, const json& m) {
    const GraphEditFrame& frame = c.frame;
    frame.foldHostedPluginState();
    auto fail = [&](const std::string& reason) { frame.postError("Split failed", reason); };
    SignalGraph* graph = frame.editableGraph();
    if (graph == nullptr) return fail(kSplitNoGraph);
    std::string portError;
    const std::optional<RequestEdge> edge = ReadRequestEdge(m, portError);
    if (!edge) return fail("Missing edge payload");
    // A port error can come along with an edge, so it needs its own check. The missing payload is
    // tested first and wins when both apply.
    if (!portError.empty()) return fail(portError);
    if (edge->from.empty() || edge->to.empty()) return fail("Edge is missing from/to");
    const std::size_t target = FindRequestedEdge(*graph, *edge);
    // An index equal to the edge count stands for no match, so InsertSplitPair below gets only an
    // index that names an edge.
    if (target == graph->edges.size()) return fail("Target edge not found");
    InsertSplitPair(*graph, target);
    FinishStructuralEdit(frame);
}

// A JSON integer (signed or unsigned) as a 64-bit value, saturated; a floating number
// does not count.
std::optional<std::int64_t> IntegerMember(const json& m, const char* key) {
    // On a message that is not an object, find also gives end(), so that case counts as a missing
    // key.
    auto it = m.find(key);
    if (it == m.end() || !it->is_number_integer()) return std::nullopt;
    if (it->is_number_unsigned()) {
        const auto u = it->get<std::uint64_t>();
        // The parser stores non-negative literals as unsigned, so a plain 3 takes this path.
        // Without the clamp 18446744073709551615 would turn into -1 in the cast; here it becomes
        // 9223372036854775807 and stays a huge count.
        return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? std::numeric_limits<std::int64_t>::max()
                   : static_cast<std::int64_t>(u);
    }
    return it->get<std::int64_t>();
}

void HandleSetBranchCount(SplitRequestContext& c, const json& m) {
    const GraphEditFrame& frame = c.frame;
    frame.foldHostedPluginState();
    auto fail = [&](const std::string& reason) { frame.postError("Change branches failed", reason); };
    SignalGraph* graph = frame.editableGraph();
    if (graph == nullptr) return fail(kSplitNoGraph);
    auto splitter = m.find("splitterId");
    const std::optional<std::int64_t> count = IntegerMember(m, "count");
    if (splitter == m.end() || !splitter->is_string() || !count) return fail("Missing splitterId/count");
    // No range is checked here: the edit gets the count as sent and reports a refusal as text in
    // its result.
    const SplitEditResult result = ChangeSplitBranchCount(*graph, splitter->get<std::string>(), *count);
    if (!result.error.empty()) return fail(result.error);
    // A result can have neither an error nor a change; then the finishing step is skipped.
    if (result.changed) FinishStructuralEdit(frame);
}

void HandleCollapseSplit(SplitRequestContext& c, const json& m) {
    const GraphEditFrame& frame = c.frame;
    frame.foldHostedPluginState();
    auto fail = [&](const std::string& reason) { frame.postError("Collapse split failed", reason); };
    SignalGraph* graph = frame.editableGraph();
    if (graph == nullptr) return fail(kSplitNoGraph);
    const std::string splitterId = RequestText(m, "splitterId");
    std::string mixerId = RequestText(m, "mixerId");
    // The page may leave out the mixer; it is then looked up from the splitter. A lookup that
    // yields an empty id ends in the same message as a missing one.
    if (mixerId.empty() && !splitterId.empty()) mixerId = FindSplitBranches(*graph, splitterId);
    if (splitterId.empty() || mixerId.empty()) return fail("Missing splitterId/mixerId");
    const SplitEditResult result = CollapseSplit(*graph, splitterId, mixerId);
    if (!result.error.empty()) return fail(result.error);
    FinishStructuralEdit(frame);
}

} // namespace

bool RegisterSplitRequests(MessageHandlerRegistry& registry, SplitRequestContext& context) {
    // The lambdas bind to the caller's object through this reference, not to a local copy, so the
    // context must live as long as the registry can call them.
    SplitRequestContext& c = context;
    return registry.RegisterAll({
        {"splitSignalPathEdge", [&c](const json& m) { HandleSplitEdge(c, m); }},
        {"setSplitBranchCount", [&c](const json& m) { HandleSetBranchCount(c, m); }},
        {"collapseSignalPathSplit", [&c](const json& m) { HandleCollapseSplit(c, m); }},
    });
}

} // namespace tonewell
