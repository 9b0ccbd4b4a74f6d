#pragma once

// "matchSimpleCabToIr" {"requestId", "resourceId"}: the simple cabinet settings that come
// closest to an impulse response of the library ("simpleCabIrMatch" with "params" and the
// remaining error "rmsErrorDb"). The shape of the IR's first 50 ms, in sixth-octave bands
// from 70 Hz to 8 kHz, is fitted by a coarse-to-fine coordinate descent from every cabinet
// and microphone; a level offset costs nothing. The page applies the result to a simple
// cabinet node. The request is checked and the file read on the message thread; the fit
// runs on SimpleCabFitWorker, and "cancelSimpleCabIrMatch" {"requestId"} stops it. No
// engine lock; the cabinet model is a private instance of each fit.

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "controller/MessageHandlerRegistry.h"
#include "engine/graph/SignalGraph.h"

namespace tonewell {

class SimpleCabEffect;

struct SimpleCabFitResult {
    std::array<double, 19> parameters{}; // in the cabinet's parameter table order
    double errorDb = -1.0;               // -1: no fit was possible
    bool cancelled = false;              // the search was stopped before its end
};

// Hooks of a long search: progress(done, 15) before each start of the search and once at
// its end; a true cancelled(), asked before every model evaluation, stops the search.
struct SimpleCabSearchControl {
    std::function<void(int done, int total)> progress;
    std::function<bool()> cancelled;
};

// 42 frequencies 70 x 2^(i/6) Hz.
std::vector<double> MakeCabFitFrequencies();
// Band levels in dB of the first `windowSeconds` of `samples` (faded over its last fifth),
// each the mean power of seven DFT points over `bandOctaves` around the frequency.
std::vector<double> MeasureImpulseResponseDb(const std::vector<float>& samples, double sampleRate,
                                             const std::vector<double>& frequencies, double bandOctaves,
                                             double windowSeconds);
// The standard deviation of model minus target over the grid.
double SimpleCabFitError(const std::array<double, 19>& parameters, const std::vector<double>& frequencies,
                         const std::vector<double>& target, SimpleCabEffect& model);
SimpleCabFitResult SearchSimpleCabParameters(const std::vector<double>& target, const std::vector<double>& frequencies,
                                             SimpleCabEffect& model, const SimpleCabSearchControl* control = nullptr);
SimpleCabFitResult FitSimpleCabToImpulse(const std::vector<float>& mono, double sampleRate, double modelRate,
                                         const SimpleCabSearchControl* control = nullptr);
// The "simpleCabIrMatch" reply of a finished fit: "params" and "rmsErrorDb", or "error".
std::string SimpleCabMatchReplyText(const std::string& requestId, const std::string& resourceId,
                                    const SimpleCabFitResult& fit);

class SimpleCabFitWorker;

struct SimpleCabMatchRequestContext {
    std::function<std::optional<std::filesystem::path>(const ResourceRef&)> resolvePath;
    std::function<void(const std::string&)> sendToUi;
    SimpleCabFitWorker* worker = nullptr;
};

bool RegisterSimpleCabMatchRequests(MessageHandlerRegistry& registry, SimpleCabMatchRequestContext& context);

} // namespace tonewell
