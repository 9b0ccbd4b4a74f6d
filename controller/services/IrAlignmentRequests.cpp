/*
 * Finds how far one impulse response must be shifted, and whether it must be inverted, to line up
 * best with another. Each reference is resolved to a file, read, brought to 48 kHz and mixed to
 * mono. The pair is then band-limited and cross-correlated, and the best shift is searched near
 * the difference of their onsets. A request with a single impulse gets just its waveform and gain.
 */
#include "controller/services/IrAlignmentRequests.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "controller/ControllerHelpers.h"
#include "effects/amp/cab/ImpulseResponseReader.h"
#include "effects/amp/cab/ImpulseResponseResampler.h"
#include "engine/dsp/BiquadCoefficients.h"
#include "storage/FileUtilities.h"

namespace tonewell {

using nlohmann::json;

namespace {

constexpr double kAlignmentRate = 48000.0;
constexpr std::size_t kWaveformSamples = 2880; // 60 ms


// Cookbook second-order high- or low-pass, the corner kept inside 1 Hz ... 0.49 x rate.
BiquadCoefficients Pass(bool high, double corner, double rate) {
    // At a rate of 8000 Hz a 6000 Hz corner would lie above half the rate, where the formulas
    // fail; it becomes 3920 Hz.
    const double f = std::clamp(corner, 1.0, 0.49 * rate);
    const double w = 2.0 * std::numbers::pi * f / rate;
    // A Q of 1 / sqrt(2) gives the Butterworth shape, flat up to the corner and 3 dB down at it.
    const double alpha = std::sin(w) / (2.0 * 0.7071067811865475);
    const double cw = std::cos(w);
    const double a0 = 1.0 + alpha;
    BiquadCoefficients c;
    const double b1 = high ? -(1.0 + cw) : 1.0 - cw;
    c.b0 = c.b2 = (high ? (1.0 + cw) : (1.0 - cw)) / 2.0 / a0;
    c.b1 = b1 / a0;
    c.a1 = -2.0 * cw / a0;
    c.a2 = (1.0 - alpha) / a0;
    return c;
}

// Index of the first sample at a tenth of the peak or more; 0 for silence.
std::size_t Onset(const std::vector<float>& x) {
    float peak = 0.0f;
    for (float v : x) peak = std::max(peak, std::fabs(v));
    if (peak == 0.0f) return 0;
    for (std::size_t i = 0; i < x.size(); ++i)
        if (std::fabs(x[i]) >= 0.1f * peak) return i;
    return 0;
}

// The long key names win over the short ones, and a reference without a type is taken as "ir". The
// path text is read as UTF-8 on every platform.
ResourceRef ReadReference(const json& r) {
    ResourceRef ref;
    ref.resourceType = RequestTextIfString(r, "resourceType");
    if (ref.resourceType.empty()) ref.resourceType = RequestTextIfString(r, "type");
    if (ref.resourceType.empty()) ref.resourceType = "ir";
    ref.resourceId = RequestTextIfString(r, "resourceId");
    if (ref.resourceId.empty()) ref.resourceId = RequestTextIfString(r, "id");
    ref.filePath = std::filesystem::u8path(RequestTextIfString(r, "filePath"));
    return ref;
}

AlignmentImpulse LoadByReference(IrAlignmentRequestContext& c, const json& reference) {
    const std::optional<std::filesystem::path> path = c.resolvePath(ReadReference(reference));
    // The error_code form keeps exists from throwing; a path that cannot be checked is treated as
    // missing.
    std::error_code ec;
    if (!path || path->empty() || !std::filesystem::exists(*path, ec)) return {};
    return LoadAlignmentImpulse(*path);
}

void HandleAnalyzeIrAlignment(IrAlignmentRequestContext& c, const json& m) {
    json reply = {{"type", "irAlignment"}, {"requestId", RequestTextIfString(m, "requestId")}};
    const auto given = [&](const char* key) { return m.contains(key) && m[key].is_object(); };
    const bool hasA = given("irA"), hasB = given("irB");
    // Captures the reply by reference, so it sends whatever has been filled in by the time it is
    // called.
    const auto send = [&] { c.sendToUi(reply.dump()); };
    if (!hasA && !hasB) {
        reply["error"] = "No IR to analyse";
        return send();
    }
    const AlignmentImpulse a = hasA ? LoadByReference(c, m["irA"]) : AlignmentImpulse{};
    // An impulse that was not given is also not loaded, so the error applies only when the request
    // named one.
    if (hasA && !a.loaded) {
        reply["error"] = "IR A could not be read";
        return send();
    }
    const AlignmentImpulse b = hasB ? LoadByReference(c, m["irB"]) : AlignmentImpulse{};
    if (hasB && !b.loaded) {
        reply["error"] = "IR B could not be read";
        return send();
    }
    reply["sampleRate"] = 48000;
    // The samples go out unscaled, with the gain beside them for the receiver to apply.
    const auto addWaveform = [&](const AlignmentImpulse& ir, const char* wave, const char* gain) {
        reply[wave] = EncodeWaveformBase64(ir.signal);
        reply[gain] = ir.normalizeGain;
    };
    if (!(hasA && hasB)) {
        if (hasA) addWaveform(a, "waveformA", "normalizeGainA");
        else addWaveform(b, "waveformB", "normalizeGainB");
        return send();
    }
    // At 48 kHz this searches 480 samples either way, giving a curve of 961 values, over at most
    // the first 4800 samples.
    const ImpulseAlignment result = AlignImpulsePair(a.signal, b.signal, kAlignmentRate, 10.0, 100.0);
    if (!result.ok) {
        reply["error"] = "One of the IRs is silent";
        return send();
    }
    json curve = json::array();
    for (double v : result.curve) curve.push_back(std::round(v * 1000.0) / 1000.0);
    reply["matchByOffset"] = std::move(curve);
    addWaveform(a, "waveformA", "normalizeGainA");
    addWaveform(b, "waveformB", "normalizeGainB");
    reply["alignedOffsetMs"] = result.offsetMs;
    reply["invertB"] = result.inverted;
    reply["match"] = result.match;
    reply["onsetAMs"] = result.onsetAMs;
    reply["onsetBMs"] = result.onsetBMs;
    reply["maxOffsetSamples"] = result.maxOffset;
    send();
}

} // namespace

AlignmentImpulse LoadAlignmentImpulse(const std::filesystem::path& path) {
    AlignmentImpulse out;
    ImpulseResponseData data;
    if (!ReadImpulseResponseFile(path, data) || data.samples.empty() || data.channels == 0) return out;
    // Samples are interleaved. The division drops an incomplete last frame, and channels after the
    // second are ignored.
    const std::size_t frames = data.samples.size() / data.channels;
    const int used = data.channels >= 2 ? 2 : 1;
    std::vector<std::vector<float>> channels(static_cast<std::size_t>(used), std::vector<float>(frames));
    for (int ch = 0; ch < used; ++ch)
        for (std::size_t i = 0; i < frames; ++i)
            channels[static_cast<std::size_t>(ch)][i] = data.samples[i * data.channels + static_cast<std::size_t>(ch)];
    // A rate within 1 Hz of the target is used as it is. If resampling fails, the result stays
    // marked as not loaded.
    if (std::fabs(data.sampleRate - kAlignmentRate) > 1.0)
        for (std::vector<float>& ch : channels)
            if (!ResampleImpulseResponse(ch, data.sampleRate, kAlignmentRate)) return out;
    double energy = 0.0;
    for (const std::vector<float>& ch : channels)
        for (float v : ch) energy += static_cast<double>(v) * v;
    if (used == 2) {
        // Energy is the mean of the two channels, taken before the mix, so sides that cancel each
        // other do not inflate the gain. Energies of 5 and 3 average to 4 and give a gain of 0.5.
        energy *= 0.5;
        // The channels were resampled separately, so the mix stops at the shorter one.
        const std::size_t n = std::min(channels[0].size(), channels[1].size());
        out.signal.resize(n);
        for (std::size_t i = 0; i < n; ++i) out.signal[i] = 0.5f * channels[0][i] + 0.5f * channels[1][i];
    } else {
        out.signal = std::move(channels[0]);
    }
    // Near silence keeps a gain of 1, which avoids dividing by zero.
    out.normalizeGain = energy > 1e-12 ? 1.0 / std::sqrt(energy) : 1.0;
    out.loaded = true;
    return out;
}

// Keeps roughly 100 Hz to 6 kHz. Both impulses pass through the same filters, so the delay these
// add cancels out in the comparison. Past the end of the signal zeros are fed in, which lets the
// filters ring out up to the requested length.
std::vector<double> BandLimitForAlignment(const std::vector<float>& signal, double rate, std::size_t length) {
    const BiquadCoefficients high = Pass(true, 100.0, rate), low = Pass(false, 6000.0, rate);
    BiquadState hs, ls;
    std::vector<double> out(length);
    for (std::size_t i = 0; i < length; ++i) {
        const double x = i < signal.size() ? static_cast<double>(signal[i]) : 0.0;
        out[i] = ls.Process(low, hs.Process(high, x));
    }
    return out;
}

ImpulseAlignment AlignImpulsePair(const std::vector<float>& a, const std::vector<float>& b, double rate,
                                  double maxOffsetMs, double windowMs) {
    ImpulseAlignment r;
    if (a.empty() || b.empty() || !(rate > 0.0)) return r;
    const std::size_t n = std::min(std::max(a.size(), b.size()),
                                   static_cast<std::size_t>(std::floor(std::max(1.0, rate * windowMs / 1000.0))));
    const std::vector<double> fa = BandLimitForAlignment(a, rate, n), fb = BandLimitForAlignment(b, rate, n);
    double ea = 0.0, eb = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        ea += fa[i] * fa[i];
        eb += fb[i] * fb[i];
    }
    // A silent side would make the normalisation divide by zero; the result goes back with ok
    // false.
    if (ea <= 1e-20 || eb <= 1e-20) return r;
    const int maxOffset = std::max(1, static_cast<int>(std::lround(rate * maxOffsetMs / 1000.0)));
    // Dividing by this keeps the curve within -1 to 1, whatever the levels; identical signals give
    // 1 at offset 0.
    const double norm = std::sqrt(ea * eb);
    r.curve.assign(static_cast<std::size_t>(2 * maxOffset + 1), 0.0);
    const auto count = static_cast<long long>(n);
    // A positive k moves b later. If a peaks at sample 100 and b at 88, the sum is largest at k =
    // 12, which is 0.25 ms at 48 kHz. The inner loop's bounds keep both indexes inside the window.
    for (int k = -maxOffset; k <= maxOffset; ++k) {
        double sum = 0.0;
        for (long long j = std::max<long long>(0, k); j < count && j - k < count; ++j)
            sum += fa[static_cast<std::size_t>(j)] * fb[static_cast<std::size_t>(j - k)];
        r.curve[static_cast<std::size_t>(k + maxOffset)] = sum / norm;
    }
    const std::size_t onsetA = Onset(a), onsetB = Onset(b);
    // Onsets come from the unfiltered signals and may lie further apart than the curve reaches,
    // hence the clamp.
    const long long expected = std::clamp<long long>(static_cast<long long>(onsetA) - static_cast<long long>(onsetB),
                                                     -maxOffset, maxOffset);
    // Only 2 ms either side of the expected offset is searched, 96 samples at 48 kHz, so a
    // stronger match further away is not chosen. With onsets at 100 and 88 that is -84 to 108.
    const long long radius = std::lround(rate * 0.002);
    const auto at = [&](long long k) { return r.curve[static_cast<std::size_t>(k + maxOffset)]; };
    long long best = std::max<long long>(-maxOffset, expected - radius);
    // Magnitudes are compared so that an inverted match can win; on a tie the lowest offset stays.
    for (long long k = best; k <= std::min<long long>(expected + radius, maxOffset); ++k)
        if (std::fabs(at(k)) > std::fabs(at(best))) best = k;
    double delta = 0.0, peak = std::fabs(at(best));
    // Fits a parabola through the best point and its neighbours for a fraction of a sample, so
    // both neighbours must exist. Values of 0.80, 0.90 and 0.85 give a delta of about 0.17 and a
    // peak of about 0.902. The fit is used only where the three points curve downwards.
    if (best > -maxOffset && best < maxOffset) {
        const double y0 = std::fabs(at(best - 1)), y1 = std::fabs(at(best)), y2 = std::fabs(at(best + 1));
        const double d = y0 - 2.0 * y1 + y2;
        if (d < 0.0) {
            delta = std::clamp((y0 - y2) * 0.5 / d, -0.5, 0.5);
            peak = y1 - 0.25 * (y0 - y2) * delta;
        }
    }
    r.ok = true;
    r.offsetMs = (static_cast<double>(best) + delta) * 1000.0 / rate;
    // The sign is read from the curve itself, as the fit worked on magnitudes.
    r.inverted = at(best) < 0.0;
    // The fitted peak can rise slightly above 1.
    r.match = std::clamp(peak, 0.0, 1.0);
    r.onsetAMs = static_cast<double>(onsetA) * 1000.0 / rate;
    r.onsetBMs = static_cast<double>(onsetB) * 1000.0 / rate;
    r.maxOffset = maxOffset;
    return r;
}

std::string EncodeWaveformBase64(const std::vector<float>& signal) {
    const std::size_t n = std::min(signal.size(), kWaveformSamples);
    std::vector<std::uint8_t> bytes(n * 4);
    for (std::size_t i = 0; i < n; ++i) {
        std::uint32_t bits = 0;
        std::memcpy(&bits, &signal[i], 4);
        // Shifting writes the lowest byte first whatever the host's byte order: 1.0f becomes 00 00
        // 80 3F. A full 2880 samples make 11520 bytes, or 15360 characters of base64.
        for (int k = 0; k < 4; ++k) bytes[i * 4 + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(bits >> (8 * k));
    }
    return Base64Encode(ByteView(bytes.data(), bytes.size()));
}

// The handler keeps a reference to the context, which must live as long as the registration.
bool RegisterIrAlignmentRequests(MessageHandlerRegistry& registry, IrAlignmentRequestContext& c) {
    return registry.Register("analyzeIrAlignment", [&c](const json& m) { HandleAnalyzeIrAlignment(c, m); });
}

} // namespace tonewell
