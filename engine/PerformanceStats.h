#pragma once

// Processing-time and latency figures of one graph (or of several merged by the mixer).

#include <map>
#include <string>

namespace tonewell {

struct PerformanceStats {
    double totalProcessingTimeUs = 0.0; // time spent in the last block(s), microseconds
    double realTimeUs = 0.0;            // duration of the block, microseconds
    double dspLoadPercent = 0.0;        // total / real time x 100
    std::map<std::string, double> nodeProcessingTimesUs; // node id -> microseconds
    std::map<std::string, int> nodeLatencySamples;       // node id -> samples
};

} // namespace tonewell
