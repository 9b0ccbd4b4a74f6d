// Graph executor overhead per block: routing, summing and bookkeeping around
// pass-through nodes. One iteration is one block, so the reported time is ns per block.

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "engine/SignalGraphExecutor.h"

namespace {

using tonewell::GraphEdge;
using tonewell::GraphNode;
using tonewell::SignalGraph;

// Unknown type strings give pass-through nodes, which the executor processes like effects.
GraphNode PassNode(const std::string& id) {
    GraphNode node;
    node.id = id;
    node.type = "bench_passthrough";
    return node;
}

GraphEdge Edge(const std::string& from, const std::string& to) {
    GraphEdge edge;
    edge.from = from;
    edge.to = to;
    return edge;
}

// With length 10 this gives ten nodes and eleven edges, since the last edge is added after the
// loop. With length 0 the loop is skipped and the input is joined straight to the output. The two
// end points appear only as names in the edges, never as entries in graph.nodes.
SignalGraph Chain(int length) {
    SignalGraph graph;
    std::string previous = "__input__";
    for (int i = 0; i < length; ++i) {
        const std::string id = "n" + std::to_string(i);
        graph.nodes.push_back(PassNode(id));
        graph.edges.push_back(Edge(previous, id));
        previous = id;
    }
    graph.edges.push_back(Edge(previous, "__output__"));
    return graph;
}

// The branch number is part of the id so that nodes of different branches stay distinct: the first
// node of branch 1 is b1n0, not n0. Four branches of five nodes make 20 nodes and 24 edges, four
// of which meet at the output, where a chain has a single edge.
SignalGraph Branches(int branches, int length) {
    SignalGraph graph;
    for (int b = 0; b < branches; ++b) {
        std::string previous = "__input__";
        for (int i = 0; i < length; ++i) {
            const std::string id = "b" + std::to_string(b) + "n" + std::to_string(i);
            graph.nodes.push_back(PassNode(id));
            graph.edges.push_back(Edge(previous, id));
            previous = id;
        }
        graph.edges.push_back(Edge(previous, "__output__"));
    }
    return graph;
}

// Building and preparing happen before the timed loop, so only Process is measured. The executor
// is prepared for the same block size that it is then asked to process.
void RunGraph(benchmark::State& state, const SignalGraph& graph) {
    const int block = static_cast<int>(state.range(0));
    tonewell::SignalGraphExecutor executor;
    executor.BuildFromGraph(graph);
    executor.Prepare(48000.0, block);
    std::vector<float> inL(block, 0.25f), inR(block, -0.25f), outL(block), outR(block);
    const float* inputs[2] = {inL.data(), inR.data()};
    float* outputs[2] = {outL.data(), outR.data()};
    for (auto _ : state) {
        executor.Process(inputs, outputs, block);
        // The result is never read, so these two calls keep the compiler from treating the block's
        // writes as dead and dropping them.
        benchmark::DoNotOptimize(outL.data());
        benchmark::ClobberMemory();
    }
}

void BM_ChainOfTenPassThroughNodes(benchmark::State& state) { RunGraph(state, Chain(10)); }
void BM_FourBranchesOfFiveNodes(benchmark::State& state) { RunGraph(state, Branches(4, 5)); }

BENCHMARK(BM_ChainOfTenPassThroughNodes)->Arg(64)->Arg(128)->Arg(512)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_FourBranchesOfFiveNodes)->Arg(64)->Arg(128)->Arg(512)->Unit(benchmark::kNanosecond);

} // namespace
