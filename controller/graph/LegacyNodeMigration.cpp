#include "controller/graph/LegacyNodeMigration.h"

namespace tonewell {

void MigrateLegacyNodeParameters(GraphNode& node) {
    // No built-in type with an older parameter layout is in the build yet.
    (void)node;
}

} // namespace tonewell
