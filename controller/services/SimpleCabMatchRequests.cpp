/*
 * Finds cabinet settings whose frequency response has the shape of a recorded impulse response.
 * HandleMatch checks the request, reads the file, averages it to mono and gives it to the worker,
 * which calls FitSimpleCabToImpulse and then SimpleCabMatchReplyText. The fit measures the target
 * levels once and then scores candidate settings against them with SimpleCabFitError. A negative
 * errorDb carries "no result" from the search to the reply.
 */
#include "controller/services/SimpleCabMatchRequests.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

#include "controller/ControllerHelpers.h"
#include "controller/services/SimpleCabFitWorker.h"
#include "effects/amp/cab/ImpulseResponseReader.h"
#include "effects/amp/cab/SimpleCabEffect.h"

namespace tonewell {

using nlohmann::json;

namespace {

// The parameters descended, by table index: size, bass, mids, presence, brightness, micPosition.
constexpr int kDescended[] = {1, 2, 3, 4, 5, 7};
// Tried in every combination by the outer loops of the search and held fixed during each descent.
constexpr int kCabinet = 0, kMicType = 6;
// Not reported: speakerDrive, outputGain, autoLevel.
constexpr int kUnreported[] = {9, 10, 11};

// The table's defaults; entries beyond the table's end stay 0.
std::array<double, 19> StartVector() {
    std::array<double, 19> x{};
    const auto table = SimpleCabEffect::ParameterTable();
    for (std::size_t i = 0; i < x.size() && i < table.size(); ++i) x[i] = table[i].defaultValue;
    return x;
}


void HandleMatch(SimpleCabMatchRequestContext& c, const json& m) {
    json reply = {{"type", "simpleCabIrMatch"}, {"requestId", RequestTextIfString(m, "requestId")}};
    // Every refusal uses the normal reply type with the request id already in it, so the page can
    // match it to its request.
    const auto fail = [&](const char* error) {
        reply["error"] = error;
        c.sendToUi(reply.dump());
    };
    const std::string id = RequestTextIfString(m, "resourceId");
    if (id.empty()) return fail("No IR chosen");
    reply["resourceId"] = id;
    ResourceRef ref;
    ref.resourceType = "ir";
    ref.resourceId = id;
    const std::optional<std::filesystem::path> path = c.resolvePath(ref);
    std::error_code ec;
    // The error_code overload reports a failed lookup as false instead of throwing, so it too is
    // answered as a missing file.
    if (!path || path->empty() || !std::filesystem::exists(*path, ec)) return fail("The IR's file is missing");
    ImpulseResponseData data;
    if (!ReadImpulseResponseFile(*path, data)) return fail("The IR could not be read");
    std::vector<float> mono;
    if (data.channels > 1) {
        // Samples are interleaved by frame: in stereo, frame 5 of the second channel is at index
        // 11. The division drops an incomplete last frame.
        const std::size_t frames = data.samples.size() / data.channels;
        mono.resize(frames);
        for (std::size_t t = 0; t < frames; ++t) {
            double sum = 0.0;
            for (std::size_t ch = 0; ch < data.channels; ++ch) sum += data.samples[t * data.channels + ch];
            mono[t] = static_cast<float>(sum / data.channels);
        }
    } else {
        mono = std::move(data.samples);
    }
    // Nothing is sent here on success; the reply comes later from the worker.
    c.worker->Start(SimpleCabFitJob{reply["requestId"].get<std::string>(), id, std::move(mono), data.sampleRate});
}

void HandleCancel(SimpleCabMatchRequestContext& c, const json& m) {
    // An empty id stops whichever fit is current. The result is ignored, so a cancel that matches
    // no fit gets no answer.
    c.worker->Cancel(RequestTextIfString(m, "requestId"));
}

} // namespace

std::vector<double> MakeCabFitFrequencies() {
    std::vector<double> f(42);
    // Six per octave; the last, i = 41, is about 7,982 Hz.
    for (int i = 0; i < 42; ++i) f[static_cast<std::size_t>(i)] = 70.0 * std::exp2(i / 6.0);
    return f;
}

std::vector<double> MeasureImpulseResponseDb(const std::vector<float>& samples, double rate,
                                             const std::vector<double>& frequencies, double bandOctaves,
                                             double windowSeconds) {
    // The empty result differs in size from the frequency grid, which makes
    // SearchSimpleCabParameters return with errorDb at -1.
    if (samples.empty() || !(rate > 0.0)) return {};
    // At 48000 Hz and 0.05 s this is 2400 samples, the last 480 of them faded. At least one sample
    // is kept, and fewer than five get no fade.
    const std::size_t n =
        std::min(samples.size(), static_cast<std::size_t>(std::floor(std::max(1.0, rate * windowSeconds))));
    std::vector<double> h(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(n));
    const std::size_t fade = n / 5;
    // A half cosine falling from 1 towards 0; a hard cut would spread its own ripple over the
    // measured levels.
    for (std::size_t j = n - fade; j < n && fade > 0; ++j)
        h[j] *= 0.5 + 0.5 * std::cos(std::numbers::pi * static_cast<double>(j - (n - fade)) / static_cast<double>(fade));
    std::vector<double> levels;
    levels.reserve(frequencies.size());
    for (double f : frequencies) {
        double power = 0.0;
        for (int k = 0; k <= 6; ++k) {
            // The points run from half a band below to half a band above: for 1000 Hz and a sixth
            // of an octave, about 944 to 1059 Hz. Those above half the sample rate are read at
            // that limit.
            const double fk = std::min(f * std::exp2((k / 6.0 - 0.5) * bandOctaves), rate / 2.0);
            // The phasor is turned by one multiplication per sample, which saves a sine and cosine
            // for each.
            const std::complex<double> step = std::polar(1.0, -2.0 * std::numbers::pi * fk / rate);
            std::complex<double> phasor(1.0, 0.0), sum;
            for (double v : h) {
                sum += v * phasor;
                phasor *= step;
            }
            power += std::norm(sum);
        }
        // The floor turns silence into -200 dB instead of the logarithm of 0.
        levels.push_back(10.0 * std::log10(std::max(power / 7.0, 1e-20)));
    }
    return levels;
}

double SimpleCabFitError(const std::array<double, 19>& x, const std::vector<double>& frequencies,
                         const std::vector<double>& target, SimpleCabEffect& model) {
    const auto table = SimpleCabEffect::ParameterTable();
    // Sets the whole vector each time, so no parameter of the previous candidate remains in the
    // shared model.
    for (std::size_t i = 0; i < x.size() && i < table.size(); ++i) model.SetParameter(table[i].key, x[i]);
    std::vector<double> levels(frequencies.size(), 0.0);
    model.GetFrequencyResponseDb(frequencies, levels);
    double sum = 0.0, squares = 0.0;
    for (std::size_t i = 0; i < levels.size(); ++i) {
        const double e = levels[i] - target[i];
        sum += e;
        squares += e * e;
    }
    const double count = static_cast<double>(levels.size());
    const double mean = sum / count;
    // Subtracting the squared mean removes a constant level offset: differences of 3 and 5 dB give
    // 17 - 16 = 1, and so do 13 and 15 with 197 - 196. Rounding can push the value just below 0,
    // hence the limit. The grid must not be empty, which the search checks first.
    return std::sqrt(std::max(0.0, squares / count - mean * mean));
}

SimpleCabFitResult SearchSimpleCabParameters(const std::vector<double>& target, const std::vector<double>& frequencies,
                                             SimpleCabEffect& model, const SimpleCabSearchControl* control) {
    SimpleCabFitResult best;
    best.parameters = StartVector();
    if (target.size() != frequencies.size() || frequencies.empty()) return best;
    const auto table = SimpleCabEffect::ParameterTable();
    constexpr int kStarts = 15;
    const auto progress = [control](int done) {
        if (control != nullptr && control->progress) control->progress(done, kStarts);
    };
    const auto stop = [control, &best] {
        if (control == nullptr || !control->cancelled || !control->cancelled()) return false;
        // Discards the best error so far, so a stopped search cannot pass for a finished one.
        best.errorDb = -1.0;
        best.cancelled = true;
        return true;
    };
    // Every model evaluation of the search passes here, so a cancel is noticed within one.
    const auto error = [&](const std::array<double, 19>& x, double& out) {
        if (stop()) return false;
        out = SimpleCabFitError(x, frequencies, target, model);
        return true;
    };
    // The defaults are scored first and a start must beat them, so the result is never worse than
    // the defaults.
    if (!error(best.parameters, best.errorDb)) return best;
    for (int cabinet = 0; cabinet <= 4; ++cabinet) {
        for (int mic = 0; mic <= 2; ++mic) {
            // Numbers the starts 0 to 14; cabinet 2 with microphone 1 is 7.
            progress(cabinet * 3 + mic);
            std::array<double, 19> x = StartVector();
            x[kCabinet] = cabinet;
            x[kMicType] = mic;
            double e = 0.0;
            if (!error(x, e)) return best;
            // From coarse to fine, in the parameters' own units. A start costs at most 5 steps x 8
            // sweeps x 12 trials = 480 evaluations after its first.
            for (double step : {0.25, 0.125, 0.0625, 0.03125, 0.015625}) {
                for (int sweep = 0; sweep < 8; ++sweep) {
                    bool taken = false;
                    for (int p : kDescended) {
                        const ParameterTableRow& row = table[static_cast<std::size_t>(p)];
                        for (double direction : {-1.0, 1.0}) {
                            double v = std::clamp(x[static_cast<std::size_t>(p)] + direction * step, row.min, row.max);
                            // Snaps to the parameter's grid, counted from its minimum: with
                            // minimum 0 and grid 0.01, a move from 0.5 to 0.515625 becomes 0.52.
                            if (row.step > 0.0) v = row.min + std::round((v - row.min) / row.step) * row.step;
                            // At a limit, or when snapped back to the old value, the trial would
                            // only repeat a known score.
                            if (v == x[static_cast<std::size_t>(p)]) continue;
                            std::array<double, 19> candidate = x;
                            candidate[static_cast<std::size_t>(p)] = v;
                            double ce = 0.0;
                            if (!error(candidate, ce)) return best;
                            // A gain is kept at once, and the following trials continue from it.
                            // Equal scores are refused, so the descent cannot wander across a flat
                            // region.
                            if (ce < e) {
                                x = candidate;
                                e = ce;
                                taken = true;
                            }
                        }
                    }
                    // No neighbour at this distance is better, so the next finer step takes over.
                    if (!taken) break;
                }
            }
            // On a tie the earlier start stays.
            if (e < best.errorDb) {
                best.parameters = x;
                best.errorDb = e;
            }
        }
    }
    progress(kStarts);
    return best;
}

SimpleCabFitResult FitSimpleCabToImpulse(const std::vector<float>& mono, double sampleRate, double modelRate,
                                         const SimpleCabSearchControl* control) {
    const std::vector<double> frequencies = MakeCabFitFrequencies();
    // The response is measured at its own rate and the model runs at modelRate; both are compared
    // at the same frequencies in Hz, so nothing is resampled.
    const std::vector<double> target = MeasureImpulseResponseDb(mono, sampleRate, frequencies, 1.0 / 6.0, 0.05);
    SimpleCabEffect model;
    model.Prepare(modelRate, 512);
    return SearchSimpleCabParameters(target, frequencies, model, control);
}

std::string SimpleCabMatchReplyText(const std::string& requestId, const std::string& resourceId,
                                    const SimpleCabFitResult& fit) {
    json reply = {{"type", "simpleCabIrMatch"}, {"requestId", requestId}, {"resourceId", resourceId}};
    // A standard deviation cannot be negative, so this value is free to mean that no fit exists.
    if (fit.errorDb < 0.0) {
        reply["error"] = "The IR is empty";
        return reply.dump();
    }
    json params = json::object();
    const auto table = SimpleCabEffect::ParameterTable();
    for (std::size_t i = 0; i < fit.parameters.size() && i < table.size(); ++i) {
        if (std::find(std::begin(kUnreported), std::end(kUnreported), static_cast<int>(i)) != std::end(kUnreported)) continue;
        params[table[i].key] = fit.parameters[i];
    }
    reply["params"] = std::move(params);
    reply["rmsErrorDb"] = std::round(fit.errorDb * 100.0) / 100.0;
    return reply.dump();
}

bool RegisterSimpleCabMatchRequests(MessageHandlerRegistry& registry, SimpleCabMatchRequestContext& c) {
    // The handlers keep a reference to c, so it must outlive them, and its worker must be set
    // before a request arrives.
    return registry.RegisterAll({
        {"matchSimpleCabToIr", [&c](const json& m) { HandleMatch(c, m); }},
        {"cancelSimpleCabIrMatch", [&c](const json& m) { HandleCancel(c, m); }},
    });
}

} // namespace tonewell
