/*
 * Finds the resources a signal graph refers to but the library cannot supply, and keeps the last
 * list until the graph key or library revision changes.
 */
#include "controller/resources/MissingResourceTracker.h"

#include <utility>

namespace tonewell {

// Both callbacks capture this tracker, so a lookup must not be used after it is gone.
MissingResourceLookup MissingResourceTracker::Lookup() const {
    MissingResourceLookup lookup;
    lookup.resolvePath = [this](const ResourceRef& slot) { return library_.ResolveExistingFilePath(slot); };
    lookup.findRecord = [this](const std::string& type, const std::string& id) { return library_.Find(type, id); };
    return lookup;
}

std::vector<MissingResource> MissingResourceTracker::Find(const SignalGraph& graph) const {
    return FindMissingResources(graph, Lookup());
}

// Stamps the list with the current revision, so it must have been found for this graph and the
// library as it stands now.
void MissingResourceTracker::Keep(const SignalGraph& graph, std::vector<MissingResource> missing) {
    kept_ = Kept{MissingResourcesGraphKey(graph), library_.Revision(), std::move(missing)};
}

// The returned reference holds until the kept list is next replaced, here or by Keep.
const std::vector<MissingResource>& MissingResourceTracker::Of(const SignalGraph& graph) {
    // Knob moves and most states change neither: the file system is not asked again.
    std::string key = MissingResourcesGraphKey(graph);
    if (!kept_ || kept_->libraryRevision != library_.Revision() || kept_->graphKey != key)
        kept_ = Kept{std::move(key), library_.Revision(), Find(graph)};
    return kept_->list;
}

std::vector<MissingResource> MissingResourceTracker::UnplayableOf(
    const SignalGraph& graph, const std::function<bool(const GraphNode&)>& loadedNothing) {
    return FindUnplayableResources(graph, Of(graph), loadedNothing, Lookup());
}

} // namespace tonewell
