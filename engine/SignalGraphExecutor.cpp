// The executor's lifetime: destruction, preparation for a sample rate and block size,
// reset, queries over the nodes and the hand-over of instances from a predecessor.

#include "engine/SignalGraphExecutor.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <future>
#include <stdexcept>
#include <thread>
#include <utility>

#include "engine/SignalGraphExecutorInternal.h"
#include "platform/Log.h"

namespace tonewell {

using executor_internal::kLogTag;

// The pool stops before the schedule and node states are cleared, so no worker can still be
// running a node that is being freed.
SignalGraphExecutor::~SignalGraphExecutor() {
    pool.Stop();
    schedule.clear();
    nodeStates.clear();
}

// ---------------------------------------------------------------------------------------
// Preparation

void SignalGraphExecutor::Prepare(double newSampleRate, int newBlockSize) {
    // The negated comparison also rejects NaN, which fails every comparison; infinity needs the
    // separate test.
    if (!(newSampleRate > 0.0) || !std::isfinite(newSampleRate) || newBlockSize < 1) {
        LogLine(std::string(kLogTag) + "Prepare ignored: sample rate " + std::to_string(newSampleRate) +
                " and block size " + std::to_string(newBlockSize) + " must both be positive");
        return;
    }
    sampleRate = newSampleRate;
    blockSize = newBlockSize;
    prepared = true;
    // At 44100 Hz this gives 441 samples. The floor of 1 keeps the fade length above zero when a
    // very low rate rounds down to 0.
    bypassFadeSamples_ = std::max(static_cast<int>(std::lround(sampleRate * kBypassFadeSeconds)), 1);

    const std::size_t size = static_cast<std::size_t>(blockSize);
    for (auto& [id, state] : nodeStates) {
        state.left.assign(size, 0.0f);
        state.right.assign(size, 0.0f);
        state.scratchLeft.assign(size, 0.0f);
        state.scratchRight.assign(size, 0.0f);
        state.dryLeft.assign(size, 0.0f);
        state.dryRight.assign(size, 0.0f);
        state.bypassHeard = false;
        // The extra output pair is sized for a spare instance too, so putting the spare into use
        // later needs no allocation.
        if (state.rightProcessor || state.spareRightProcessor) {
            state.rightOutLeft.assign(size, 0.0f);
            state.rightOutRight.assign(size, 0.0f);
        }
    }

    // Points into nodeStates, whose entries stay put because nothing is inserted or erased during
    // Prepare.
    struct Item {
        EffectProcessor* processor;
        bool* preparedFlag;
        const std::string* nodeId;
    };
    std::vector<Item> serial;
    std::vector<Item> parallel;
    for (auto& [id, state] : nodeStates) {
        bool* mainFlag = &state.processorPrepared;
        bool* rightFlag = &state.rightProcessorPrepared;
        bool* spareFlag = &state.spareRightProcessorPrepared;
        for (auto [processor, flag] : {std::pair{state.processor.get(), mainFlag},
                                       std::pair{state.rightProcessor.get(), rightFlag},
                                       std::pair{state.spareRightProcessor.get(), spareFlag}}) {
            if (processor == nullptr) continue;
            // Cleared before any attempt, so a processor that throws stays marked unprepared even
            // if an earlier Prepare had succeeded.
            if (flag != nullptr) *flag = false;
            (processor->RequiresSerialPrepare() ? serial : parallel).push_back(Item{processor, flag, &state.id});
        }
    }

    std::string firstError;
    auto prepareOne = [&](const Item& item) {
        item.processor->Prepare(sampleRate, blockSize);
        if (item.preparedFlag != nullptr) *item.preparedFlag = true;
    };
    // Logs every failure but keeps only the first text. Serial items run first, so a serial
    // failure is the one reported even when a parallel node with a smaller id fails as well.
    auto noteFailure = [&](const Item& item, const std::string& what) {
        const std::string line = "node '" + *item.nodeId + "' failed to prepare: " + what;
        LogLine(std::string(kLogTag) + line);
        if (firstError.empty()) firstError = line;
    };
    // Rethrowing is the way to reach the text of a stored exception; the second handler covers
    // thrown types not derived from std::exception.
    auto describe = [](std::exception_ptr error) -> std::string {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            return e.what();
        } catch (...) {
            return "unknown error";
        }
    };

    for (const Item& item : serial) {
        try {
            prepareOne(item);
        } catch (...) {
            noteFailure(item, describe(std::current_exception()));
        }
    }
    // Threads are started only for two or more processors; a single one is prepared on the calling
    // thread.
    if (parallel.size() >= 2) {
        std::vector<std::future<void>> tasks;
        tasks.reserve(parallel.size());
        for (const Item& item : parallel) {
            EffectProcessor* processor = item.processor;
            const double rate = sampleRate;
            const int block = blockSize;
            tasks.push_back(std::async(std::launch::async, [processor, rate, block] { processor->Prepare(rate, block); }));
        }
        // get() waits for its task and rethrows what the task threw. The flags are therefore
        // written on this thread alone, and one failure does not keep the remaining tasks from
        // being collected.
        for (std::size_t i = 0; i < tasks.size(); ++i) {
            try {
                tasks[i].get();
                if (parallel[i].preparedFlag != nullptr) *parallel[i].preparedFlag = true;
            } catch (...) {
                noteFailure(parallel[i], describe(std::current_exception()));
            }
        }
    } else if (parallel.size() == 1) {
        try {
            prepareOne(parallel.front());
        } catch (...) {
            noteFailure(parallel.front(), describe(std::current_exception()));
        }
    }

    // A node's two channel instances give the same notice once.
    prepareNotices.clear();
    for (const std::vector<Item>* items : {&serial, &parallel}) {
        for (const Item& item : *items) {
            std::string notice = item.processor->PrepareNotice();
            if (notice.empty()) continue;
            if (std::find(prepareNotices.begin(), prepareNotices.end(), notice) == prepareNotices.end())
                prepareNotices.push_back(std::move(notice));
        }
    }

    // The two maxima are independent: with levels of 4 light nodes and 1 heavy node, widest comes
    // from the first and heaviest may come from the second.
    int widest = 0;
    int heaviest = 0;
    for (std::size_t i = 0; i < levels.size(); ++i) {
        widest = std::max(widest, static_cast<int>(levels[i].size()));
        if (i < levelWeights.size()) heaviest = std::max(heaviest, levelWeights[i]);
    }
    // Costs depend on the block size: measure afresh.
    costBlocks_ = 0;
    // Split history belongs to the old block size and must not hold back or judge the first blocks
    // at the new one.
    splitBackoff_.Reset();
    splitThisBlock_ = splitLastBlock_ = false;
    if (measureNodeCosts) {
        // -1 marks a cost as not yet measured. With measuring off, costs set by hand survive this
        // call.
        measuredCostUs = -1.0f;
        for (auto& [id, state] : nodeStates) state.costUs = -1.0f;
    }
    const MultiCoreDecision decision = DecideMultiCore(widest, heaviest, blockSize, std::thread::hardware_concurrency());
    multiCore = decision.multiCore;
    // Configuring joins and restarts the threads; skip it when nothing would change.
    if (pool.WorkerCount() != decision.workers) {
        pool.Configure(decision.workers, false);
    }
    readoutCountdown = 0;
    // Read after the processors are prepared, since a latency in samples can depend on the sample
    // rate.
    for (auto& [id, state] : nodeStates) RefreshNodeLatency(state);

    // Thrown last, so the buffers, the worker pool and every other processor are ready even when
    // the caller receives an error.
    if (!firstError.empty()) {
        throw std::runtime_error(firstError);
    }
}

// Instances whose Prepare failed are skipped, and spare right-channel instances are left alone
// because they are not in use.
void SignalGraphExecutor::Reset() {
    bool holdsEnded = false;
    for (auto& [id, state] : nodeStates) {
        if (state.processor && state.processorPrepared) state.processor->Reset();
        if (state.rightProcessor && state.rightProcessorPrepared) state.rightProcessor->Reset();
        // The next block takes each switch as it stands, without a fade (as after Prepare).
        state.bypassHeard = false;
        holdsEnded = holdsEnded || state.bypassHold > 0;
        state.bypassHold = 0;
        state.widenPosition = -1;
    }
    // A held node still counts as stereo after its bypass, so ending a hold can change the channel
    // modes. They are recomputed once, after all holds are zero; an empty schedule has no runs to
    // update.
    if (holdsEnded && !schedule.empty()) UpdateChannelModes(false);
}

// ---------------------------------------------------------------------------------------
// Queries and hand-over

bool SignalGraphExecutor::CanWidenToStereo() const {
    // Bypassed nodes count too: the answer tells what the graph could do, not what it does at the
    // moment.
    for (const auto& [id, state] : nodeStates) {
        if (state.processor && state.processor->CanWidenToStereo()) {
            return true;
        }
    }
    return false;
}

bool SignalGraphExecutor::HasSerialPrepareNode() const {
    for (const auto& [id, state] : nodeStates) {
        if (state.processor && state.processor->RequiresSerialPrepare()) {
            return true;
        }
    }
    return false;
}

// Linear search. The pointer leads into graph.nodes and is valid only until that vector is
// changed.
const GraphNode* SignalGraphExecutor::FindNodeDefinition(const std::string& nodeId) const {
    for (const GraphNode& node : graph.nodes) {
        if (node.id == nodeId) {
            return &node;
        }
    }
    return nullptr;
}

// Null for an unknown id. The lookup never inserts, and the pointer stays valid while the entry
// remains in the map.
NodeState* SignalGraphExecutor::FindNodeState(const std::string& nodeId) {
    auto it = nodeStates.find(nodeId);
    return it != nodeStates.end() ? &it->second : nullptr;
}

const NodeState* SignalGraphExecutor::FindNodeState(const std::string& nodeId) const {
    auto it = nodeStates.find(nodeId);
    return it != nodeStates.end() ? &it->second : nullptr;
}

void SignalGraphExecutor::CompleteHandOvers(const std::function<bool(EffectProcessor*)>& stillAlive) {
    std::vector<std::pair<std::string, EffectProcessor*>> entries;
    // Taking the list out first leaves the member empty, so a second call hands nothing over
    // twice.
    entries.swap(handOvers);
    for (const auto& [id, old] : entries) {
        NodeState* state = FindNodeState(id);
        if (state == nullptr || !state->processor) {
            continue;
        }
        // The old pointer may dangle, so it is only passed to stillAlive for checking. The new
        // processor is called in either case and receives null when its predecessor is gone.
        state->processor->TakeInstanceFrom(stillAlive(old) ? old : nullptr);
    }
}

// Compares addresses without dereferencing, so a pointer to a destroyed processor may be asked
// about. Right-channel instances are not matched.
bool SignalGraphExecutor::ContainsProcessor(const EffectProcessor* processor) const {
    // Without this test, null would match a node that has no processor.
    if (processor == nullptr) {
        return false;
    }
    for (const auto& [id, state] : nodeStates) {
        if (state.processor.get() == processor) {
            return true;
        }
    }
    return false;
}

} // namespace tonewell
