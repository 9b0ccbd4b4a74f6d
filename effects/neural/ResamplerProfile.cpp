/*
 * Gathers block timings for three resampling roads in one shared set of atomic counters and turns
 * them into report text on demand. Record adds a block's numbers and marks a report as due on
 * certain blocks; TakeDueReports collects those marks and formats one line for a road that has
 * any, and WriteDueReports passes the text on to stderr and a log file. The sums keep growing
 * until Clear, so a report shows averages over the whole session, not over the blocks since the
 * last report.
 */
#include "effects/neural/ResamplerProfile.h"

#include <algorithm>
#include <fstream>
#include <iostream>
#include <sstream>

namespace tonewell {

// C++ guards the initialisation of a function-local static, so threads that race on the first call
// still get one finished object.
ResamplerProfile& ResamplerProfile::Instance() noexcept {
    static ResamplerProfile profile;
    return profile;
}

// The switch has no default, so a value outside the enum falls through to the empty name.
const char* ResamplerProfile::RoadName(Road road) noexcept {
    switch (road) {
    case Road::kLinearPhaseCascade: return "LinearPhaseFIR";
    case Road::kMinimumPhaseTruePolyphase: return "MinimumPhaseIIR_TRUE_POLYPHASE";
    case Road::kMinimumPhaseCleanFused: return "MinimumPhaseIIR_CLEAN_FUSED_FALLBACK";
    }
    return "";
}

// The road is used as an array index without a check, so it must be one of the enum's values.
void ResamplerProfile::Record(Road road, const BlockTiming& t) noexcept {
    Counters& c = counters_[static_cast<int>(road)];
    c.upNs.fetch_add(t.upNs, std::memory_order_relaxed);
    c.modelNs.fetch_add(t.modelNs, std::memory_order_relaxed);
    c.downNs.fetch_add(t.downNs, std::memory_order_relaxed);
    c.totalNs.fetch_add(t.totalNs, std::memory_order_relaxed);
    // A negative count would turn into a huge number when cast to unsigned, so it is added as 0.
    c.frames.fetch_add(static_cast<std::uint64_t>(std::max(t.frames, 0)), std::memory_order_relaxed);
    c.upsampledFrames.fetch_add(static_cast<std::uint64_t>(std::max(t.upsampledFrames, 0)), std::memory_order_relaxed);
    // These four are overwritten, not summed: a report shows them as the latest block left them.
    c.lastFrames.store(t.frames, std::memory_order_relaxed);
    c.lastUpsampledFrames.store(t.upsampledFrames, std::memory_order_relaxed);
    c.stages.store(t.stages, std::memory_order_relaxed);
    c.preIirSections.store(t.preIirSections, std::memory_order_relaxed);
    // The count goes up after the sums, with release order, so a reader that acquires it sees at
    // least the sums of the blocks it counts. fetch_add returns the old value, hence the + 1.
    const std::uint64_t blocks = c.blocks.fetch_add(1, std::memory_order_acq_rel) + 1;
    if (blocks == 1 || blocks % 128 == 0)
        c.reportsDue.fetch_add(1, std::memory_order_release);
}

std::uint64_t ResamplerProfile::Blocks(Road road) const noexcept {
    return counters_[static_cast<int>(road)].blocks.load(std::memory_order_acquire);
}

void ResamplerProfile::Clear() noexcept {
    for (Counters& c : counters_) {
        c.blocks = 0;
        c.upNs = 0;
        c.modelNs = 0;
        c.downNs = 0;
        c.totalNs = 0;
        c.frames = 0;
        c.upsampledFrames = 0;
        c.reportsDue = 0;
    }
}

std::string ResamplerProfile::TakeDueReports() {
    std::ostringstream out;
    for (int r = 0; r < kRoadCount; ++r) {
        Counters& c = counters_[r];
        // The exchange takes all pending marks at once, so several due reports merge into a single
        // line.
        if (c.reportsDue.exchange(0, std::memory_order_acq_rel) == 0)
            continue;
        // At least 1, so that a Clear running between the exchange and this load cannot cause a
        // division by zero.
        const double blocks = static_cast<double>(std::max<std::uint64_t>(1, c.blocks.load()));
        // Nanoseconds to milliseconds: 2,500,000 ns becomes 2.5.
        const double up = c.upNs.load() * 1e-6;
        const double model = c.modelNs.load() * 1e-6;
        const double down = c.downNs.load() * 1e-6;
        const double total = c.totalNs.load() * 1e-6;
        if (static_cast<Road>(r) == Road::kLinearPhaseCascade) {
            const double totalMs = std::max(1e-6, total);
            const double frames = static_cast<double>(c.frames.load());
            const double avgOs = frames > 0 ? static_cast<double>(c.upsampledFrames.load()) / frames : 0.0;
            out << "[NAM Resampler Profile] blocks=" << c.blocks.load() << " avgOS=" << avgOs
                << " total_ms/block=" << totalMs / blocks << " up=" << 100.0 * up / totalMs << "%"
                << " model=" << 100.0 * model / totalMs << "%" << " down=" << 100.0 * down / totalMs << "%"
                << " other=" << 100.0 * std::max(0.0, totalMs - (up + model + down)) / totalMs << "%" << '\n';
        } else {
            // The shares are taken of at least 1 ms, which also keeps the division defined when
            // the total is zero.
            const double denominator = std::max(1.0, total);
            out << "[NAM Resampler Profile]" << " mode=" << RoadName(static_cast<Road>(r))
                << " blocks=" << c.blocks.load() << " nFrames=" << c.lastFrames.load()
                << " upsampledFrames=" << c.lastUpsampledFrames.load() << " stages=" << c.stages.load()
                << " preIIRSections=" << c.preIirSections.load() << " total_ms/block=" << total / blocks
                << " up_ms/block=" << up / blocks << " model_ms/block=" << model / blocks
                << " down_ms/block=" << down / blocks << " up=" << 100.0 * up / denominator << "%"
                << " model=" << 100.0 * model / denominator << "%" << " down=" << 100.0 * down / denominator
                << "%" << "\n";
        }
    }
    return out.str();
}

std::string ResamplerProfile::WriteDueReports(const std::string& directory) {
    std::string text = TakeDueReports();
    if (text.empty())
        return text;
    std::cerr << text;
    if (!directory.empty()) {
        // Opened for appending, so earlier sessions stay in the log. A file that cannot be opened
        // is passed over; the text still goes to stderr and to the caller.
        std::ofstream file(directory + "/NAM-Oversampler-resampler-profile.log", std::ios::app);
        if (file)
            file << text;
    }
    return text;
}

} // namespace tonewell
