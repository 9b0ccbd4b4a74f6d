/*
 * Edits splits by rewriting the edge and node lists of the graph passed in; nothing is kept
 * between calls. FindSplitBranches walks from a splitter to the mixer where its branches meet, and
 * ChangeSplitBranchCount relies on it to learn which mixer to wire to, while CollapseSplit is
 * given the mixer and checks the wiring itself. Both finish their checks before the first write,
 * so a refusal leaves the graph as it was.
 */
#include "engine/graph/SplitEdits.h"

#include <algorithm>
#include <optional>
#include <set>
#include <vector>

#include "engine/graph/GraphEdits.h"
#include "engine/BuiltinTypeKeys.h"

namespace tonewell {

namespace {

constexpr int kMaxSplitNesting = 16;
constexpr int kMaxBranchSteps = 500;
constexpr std::size_t kMaxCollectedBranchNodes = 500;

GraphNode MakeRoutingNode(const std::string& id, const char* type, const char* label) {
    GraphNode node;
    node.id = id;
    node.type = type;
    node.category = "utility";
    node.label = label;
    return node;
}

// The target of the node's output with the lowest port (the first in list order among
// equals); empty when it has none.
std::string NextAlongLowestOutput(const SignalGraph& graph, const std::string& id) {
    const GraphEdge* best = nullptr;
    for (const GraphEdge& edge : graph.edges)
        if (edge.from == id && (best == nullptr || edge.fromPort < best->fromPort)) best = &edge;
    return best != nullptr ? best->to : std::string();
}

// The keys end in the input number, so input 2 loses level_2, pan_2, delay_2 and mute_2. A branch
// added on that input later then starts without the values of an earlier one.
void EraseMixerInputParams(GraphNode& mixer, std::int32_t input) {
    const std::string index = std::to_string(input);
    for (const char* prefix : {"level_", "pan_", "delay_", "mute_"}) mixer.params.erase(prefix + index);
}

bool SameEnds(const GraphEdge& a, const GraphEdge& b) {
    return a.from == b.from && a.to == b.to && a.fromPort == b.fromPort && a.toPort == b.toPort;
}

} // namespace

void InsertSplitPair(SignalGraph& graph, std::size_t edgeIndex) {
    const std::string splitId = MakePrefixedNodeId(graph, "split");
    const std::string mixId = MakePrefixedNodeId(graph, "mix");
    // A bad index throws std::out_of_range here, before an edge or node is written. The push_back
    // calls below may move the edges, so all use of this reference has to come before them.
    GraphEdge& target = graph.edges.at(edgeIndex);
    // The old gain moves behind the mixer and the edge into the splitter gets 1.0, so it is
    // applied once: a -> b with gain 0.5 becomes a -> split (1.0) and mix -> b (0.5).
    GraphEdge tail{mixId, target.to, 0, target.toPort, target.gain};
    target.to = splitId;
    target.toPort = 0;
    target.gain = 1.0;
    graph.edges.push_back(GraphEdge{splitId, mixId, 0, 0, 1.0});
    graph.edges.push_back(GraphEdge{splitId, mixId, 1, 1, 1.0});
    graph.edges.push_back(std::move(tail));
    graph.nodes.push_back(MakeRoutingNode(splitId, kSplitterTypeKey, "Splitter"));
    graph.nodes.push_back(MakeRoutingNode(mixId, kMixerTypeKey, "Mixer"));
}

std::string FindSplitBranches(const SignalGraph& graph, const std::string& splitterId, int depth) {
    const GraphNode* splitter = FindGraphNode(graph, splitterId);
    if (splitter == nullptr || !IsSplitterNode(*splitter) || depth > kMaxSplitNesting) return {};
    std::optional<std::string> common;
    for (const GraphEdge& branch : graph.edges) {
        if (branch.from != splitterId) continue;
        std::string current = branch.to;
        std::string end;
        // A loop that contains no mixer would never end by itself, hence the step limit.
        for (int steps = 0;; ++steps) {
            if (steps >= kMaxBranchSteps) return {};
            const GraphNode* node = current.empty() ? nullptr : FindGraphNode(graph, current);
            if (node == nullptr) return {};
            if (IsMixerNode(*node)) {
                end = current;
                break;
            }
            // A nested splitter is passed in one step: the recursive call finds its mixer and the
            // walk goes on from that mixer's output. Otherwise the inner mixer would be taken for
            // the end of the outer branch.
            std::string from = current;
            if (IsSplitterNode(*node)) {
                from = FindSplitBranches(graph, current, depth + 1);
                if (from.empty()) return {};
            }
            current = NextAlongLowestOutput(graph, from);
            if (current.empty()) return {};
        }
        if (common && *common != end) return {};
        common = end;
    }
    return common.value_or(std::string());
}

SplitEditResult ChangeSplitBranchCount(SignalGraph& graph, const std::string& splitterId, std::int64_t count) {
    const GraphNode* splitter = FindGraphNode(graph, splitterId);
    if (splitter == nullptr || !IsSplitterNode(*splitter)) return {false, "That node is not a splitter"};
    if (count < kMinSplitBranches || count > kMaxSplitBranches)
        return {false, "A split has " + std::to_string(kMinSplitBranches) + " to " +
                           std::to_string(kMaxSplitBranches) + " branches"};
    const std::string mixerId = FindSplitBranches(graph, splitterId);
    GraphNode* mixer = mixerId.empty() ? nullptr : FindGraphNode(graph, mixerId);
    if (mixer == nullptr) return {false, "The split's branches do not meet at one mixer"};

    const auto current = static_cast<std::int64_t>(
        std::count_if(graph.edges.begin(), graph.edges.end(), [&](const GraphEdge& e) { return e.from == splitterId; }));
    // Nothing to do: changed stays false and error stays empty, which tells this case from a
    // refusal.
    if (count == current) return {};

    if (count > current) {
        std::set<std::int32_t> inUse;
        for (const GraphEdge& e : graph.edges)
            if (e.to == mixerId) inUse.insert(e.toPort);
        std::vector<std::int32_t> free;
        for (std::int32_t port = 0; port <= kMaxGraphPort; ++port)
            if (inUse.count(port) == 0) free.push_back(port);
        const auto needed = static_cast<std::size_t>(count - current);
        if (free.size() < needed) return {false, "The mixer has no free input for another branch"};
        for (std::size_t i = 0; i < needed; ++i) {
            // Worked out again in each round, since the edge just added counts too. The new output
            // is one above the highest in use, so outputs 0 and 2 are followed by 3, then 4; on
            // the mixer side gaps are filled, lowest input first.
            std::int32_t fromPort = 0;
            bool any = false;
            for (const GraphEdge& e : graph.edges) {
                if (e.from != splitterId) continue;
                fromPort = any ? std::max(fromPort, e.fromPort + 1) : e.fromPort + 1;
                any = true;
            }
            graph.edges.push_back(GraphEdge{splitterId, mixerId, fromPort, free[i], 1.0});
            EraseMixerInputParams(*FindGraphNode(graph, mixerId), free[i]);
        }
        return {true, {}};
    }

    // Only an edge straight from splitter to mixer is an empty branch. With outputs 0 to 3,
    // effects on output 2 and a count of 2, outputs 3 and 1 go; 0 and 2 stay and keep their
    // numbers.
    std::vector<GraphEdge> removable;
    for (const GraphEdge& e : graph.edges)
        if (e.from == splitterId && e.to == mixerId) removable.push_back(e);
    const auto needed = static_cast<std::size_t>(current - count);
    if (removable.size() < needed)
        return {false, "Only an empty branch can be removed: take the effects off a branch first"};
    std::stable_sort(removable.begin(), removable.end(),
                     [](const GraphEdge& a, const GraphEdge& b) { return a.fromPort > b.fromPort; });
    removable.resize(needed);
    std::erase_if(graph.edges, [&](const GraphEdge& e) {
        return std::any_of(removable.begin(), removable.end(), [&](const GraphEdge& t) { return SameEnds(e, t); });
    });
    GraphNode* m = FindGraphNode(graph, mixerId);
    for (const GraphEdge& taken : removable) EraseMixerInputParams(*m, taken.toPort);
    return {true, {}};
}

SplitEditResult CollapseSplit(SignalGraph& graph, const std::string& splitterId, const std::string& mixerId) {
    const GraphNode* splitter = FindGraphNode(graph, splitterId);
    const GraphNode* mixer = FindGraphNode(graph, mixerId);
    if (splitter == nullptr || !IsSplitterNode(*splitter) || mixer == nullptr || !IsMixerNode(*mixer))
        return {false, "That is not a split"};
    const std::string kBroken = "The split is not connected correctly";

    std::optional<std::size_t> input, output;
    std::vector<std::size_t> branches, used;
    for (std::size_t i = 0; i < graph.edges.size(); ++i) {
        const GraphEdge& e = graph.edges[i];
        if (e.to == splitterId) input = i;
        if (e.from == mixerId) output = i;
        if (e.from == splitterId) {
            branches.push_back(i);
            if (e.to != mixerId) used.push_back(i);
        }
    }
    if (!input || !output || branches.empty()) return {false, kBroken};
    if (used.size() >= 2)
        return {false, "More than one branch has effects: remove or move them so only one branch is in use"};

    const GraphEdge out = graph.edges[*output];
    // With no effects to keep, the input edge is led to the mixer's target: gains of 0.5 in and
    // 0.8 out give 0.4.
    if (used.empty()) {
        GraphEdge& in = graph.edges[*input];
        in.to = out.to;
        in.toPort = out.toPort;
        in.gain *= out.gain;
    } else {
        const GraphEdge branch = graph.edges[used.front()];
        std::vector<std::string> collected{branch.to};
        std::set<std::string> seen{branch.to};
        // Collects the nodes reachable from the branch's first node without following edges into
        // the mixer. The list grows while it is walked, so it is indexed and the id copied; seen
        // keeps a loop from being walked again.
        for (std::size_t visit = 0; visit < collected.size() && collected.size() < kMaxCollectedBranchNodes; ++visit) {
            const std::string node = collected[visit];
            for (const GraphEdge& e : graph.edges)
                if (e.from == node && e.to != mixerId && seen.insert(e.to).second) collected.push_back(e.to);
        }
        if (seen.count(splitterId) != 0 || seen.count(mixerId) != 0) return {false, kBroken};
        // Just one edge may lead from the branch into the mixer, because one edge has to take over
        // the mixer's output.
        std::optional<std::size_t> last;
        for (std::size_t i = 0; i < graph.edges.size(); ++i) {
            const GraphEdge& e = graph.edges[i];
            if (e.to != mixerId || seen.count(e.from) == 0) continue;
            if (last) return {false, kBroken};
            last = i;
        }
        if (!last) return {false, kBroken};
        // Writing starts here, after the last check. For a -> split -> fx -> mix -> b, the input
        // edge becomes a -> fx and the last edge fx -> b, each multiplied by the gain of the edge
        // it replaces.
        GraphEdge& in = graph.edges[*input];
        in.to = branch.to;
        in.toPort = branch.toPort;
        in.gain *= branch.gain;
        GraphEdge& tail = graph.edges[*last];
        tail.to = out.to;
        tail.toPort = out.toPort;
        tail.gain *= out.gain;
    }
    // Has to follow the rewiring: the kept edges no longer touch either node and so survive.
    // Erasing shifts the list, so input, output and last are not valid indices afterwards.
    std::erase_if(graph.edges,
                  [&](const GraphEdge& e) { return e.from == splitterId || e.from == mixerId || e.to == mixerId; });
    std::erase_if(graph.nodes, [&](const GraphNode& n) { return n.id == splitterId || n.id == mixerId; });
    return {true, {}};
}

} // namespace tonewell
