#pragma once

// The files a graph's pedals name that are not there, and those there that play nothing,
// as the library knows them. The edited preset's missing list is kept with the graph and
// the library revision it was found for, so it is looked for again only when its pedals'
// files or the library change, not at every state.
//
// Message thread only; allocates and asks the file system. Owned by the controller beside
// the library it reads.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "controller/resources/MissingResources.h"
#include "controller/resources/ResourceLibrary.h"

namespace tonewell {

class MissingResourceTracker {
public:
    explicit MissingResourceTracker(const ResourceLibrary& library) : library_(library) {}

    // The enabled nodes' model, impulse and module files of the graph that are not there.
    std::vector<MissingResource> Find(const SignalGraph& graph) const;
    // What a build found for its graph: the edited preset's next ask takes it when its
    // graph is that one.
    void Keep(const SignalGraph& graph, std::vector<MissingResource> missing);
    // The edited graph's missing files as last found, found again when its files or the
    // library changed.
    const std::vector<MissingResource>& Of(const SignalGraph& graph);
    // The graph's pedals whose file is there and plays nothing: loadedNothing says it of
    // the running node. Pedals listed missing are left out.
    std::vector<MissingResource> UnplayableOf(const SignalGraph& graph,
                                              const std::function<bool(const GraphNode&)>& loadedNothing);

private:
    MissingResourceLookup Lookup() const;

    struct Kept {
        std::string graphKey;
        std::uint64_t libraryRevision = 0;
        std::vector<MissingResource> list;
    };
    const ResourceLibrary& library_;
    std::optional<Kept> kept_;
};

} // namespace tonewell
