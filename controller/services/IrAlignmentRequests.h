#pragma once

// "analyzeIrAlignment" {"requestId", "irA", "irB"}: for one or two library impulse responses,
// a short waveform of each and its normalising gain, and for a pair the offset and polarity
// at which B best matches A, the strength of that match, the onset of each and the whole
// correlation curve over the offsets searched ("irAlignment"). The page uses it to set the
// IR cabinet's "IR B Offset" and "IR B Invert". Everything is computed in the call at 48 kHz
// on a mono version of each impulse. Message thread; no engine lock.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "controller/MessageHandlerRegistry.h"
#include "engine/graph/SignalGraph.h"

namespace tonewell {

struct AlignmentImpulse {
    std::vector<float> signal; // mono, 48 kHz
    double normalizeGain = 1.0;
    bool loaded = false;
};

struct ImpulseAlignment {
    bool ok = false;
    double offsetMs = 0.0; // positive: A's content arrives later than B's
    bool inverted = false;
    double match = 0.0;
    double onsetAMs = 0.0, onsetBMs = 0.0;
    std::vector<double> curve; // index k + maxOffset for offset k
    int maxOffset = 0;
};

AlignmentImpulse LoadAlignmentImpulse(const std::filesystem::path& path);
// The first `length` samples of `signal` (zeros past its end) through a 100 Hz high-pass and
// a 6 kHz low-pass, second order each.
std::vector<double> BandLimitForAlignment(const std::vector<float>& signal, double sampleRate, std::size_t length);
ImpulseAlignment AlignImpulsePair(const std::vector<float>& a, const std::vector<float>& b, double sampleRate,
                                  double maxOffsetMs, double windowMs);
// Base64 of the first 60 ms as 32-bit little-endian floats.
std::string EncodeWaveformBase64(const std::vector<float>& signal);

struct IrAlignmentRequestContext {
    // The file a node's resource reference resolves to, if any.
    std::function<std::optional<std::filesystem::path>(const ResourceRef&)> resolvePath;
    std::function<void(const std::string&)> sendToUi;
};

bool RegisterIrAlignmentRequests(MessageHandlerRegistry& registry, IrAlignmentRequestContext& context);

} // namespace tonewell
