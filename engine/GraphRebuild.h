#pragma once

// The deferred rebuild of a whole graph: the pending rebuild jobs of its processors,
// each remembered with the node and the processor that made it, so the commit can skip
// a processor that was replaced while the jobs ran.
//
// Threads: made and committed on the message thread under the controller's mutex; Run
// runs without the mutex and touches only the jobs (they may allocate).

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/DeferredRebuild.h"
#include "engine/EffectProcessor.h"

namespace tonewell {

class GraphRebuild : public DeferredRebuild {
public:
    struct Entry {
        std::string nodeId;
        EffectProcessor* target = nullptr; // the processor that made the job; not owned
        std::unique_ptr<DeferredRebuild> job;
    };

    std::vector<Entry> entries;
    // Build of the graph the targets belong to. A processor made by a later build may
    // reuse a freed target's address, so pointers alone cannot tell it is a new one.
    std::uint64_t graphBuild = 0;

    // Runs every entry's job in list order. Off the audio thread; may allocate.
    void Run() override {
        for (Entry& entry : entries) {
            if (entry.job) entry.job->Run();
        }
    }
};

} // namespace tonewell
