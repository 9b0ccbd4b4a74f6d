#pragma once

// What the graph executor needs of the resource library: metadata of a library record
// and the file a node's resource reference resolves to. The library implements it; the
// executor works without one (resources then resolve through their own file paths).

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "engine/graph/SignalGraph.h"

namespace tonewell {

// The parts of a library record the executor reads.
struct ResourceLookup {
    std::map<std::string, std::string> metadata;
    std::string contentHash; // may be empty
};

class NodeResourceResolver {
public:
    virtual ~NodeResourceResolver() = default;

    // Record for (type, id); when none exists and id has the form prefix + "__" + rest,
    // the record for rest. Message thread or loading tasks; may allocate.
    virtual std::optional<ResourceLookup> Find(const std::string& resourceType,
                                               const std::string& resourceId) const = 0;

    // An existing file for the reference, or nothing.
    virtual std::optional<std::filesystem::path> ResolveFilePath(const NodeResource& resource) const = 0;
};

// The resolver of the executor creating a processor on this thread, for factories whose
// processors resolve resources of their own (a composite's inner graph). Effect types are
// registered once per process while each controller has its own library, so a factory must
// not keep one library's pointer: that library may be gone when another instance builds.
inline const NodeResourceResolver*& CreatingResolverSlot() noexcept {
    thread_local const NodeResourceResolver* resolver = nullptr;
    return resolver;
}
inline const NodeResourceResolver* CreatingResolver() noexcept { return CreatingResolverSlot(); }

// Sets CreatingResolver for the lifetime of the scope.
class CreatingResolverScope {
public:
    explicit CreatingResolverScope(const NodeResourceResolver* resolver) noexcept
        : previous_(CreatingResolverSlot()) {
        CreatingResolverSlot() = resolver;
    }
    ~CreatingResolverScope() { CreatingResolverSlot() = previous_; }
    CreatingResolverScope(const CreatingResolverScope&) = delete;
    CreatingResolverScope& operator=(const CreatingResolverScope&) = delete;

private:
    const NodeResourceResolver* previous_;
};

} // namespace tonewell
