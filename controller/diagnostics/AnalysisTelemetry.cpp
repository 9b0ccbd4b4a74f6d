#include "controller/diagnostics/AnalysisTelemetry.h"

#include <cmath>

#include "controller/ControllerHelpers.h"

namespace tonewell {

using nlohmann::json;

namespace {

double LevelDb(double linear) { return RoundDecimals(linear > 0.000001 ? 20.0 * std::log10(linear) : -120.0, 1); }

// [peak dB, RMS dB, clip count, clipped]
json LevelArray(const SignalStats& stats) {
    const bool clipped = stats.overCount >= 1 || stats.peak >= 1.0;
    return json::array({LevelDb(stats.peak), LevelDb(stats.rms), stats.overCount, clipped});
}

json Figure(const OptionalFigure& figure) {
    return figure.present ? json(RoundDecimals(figure.value, 1)) : json(nullptr);
}

json DbIntegers(const std::vector<float>& values) {
    json out = json::array();
    for (float v : values) out.push_back(std::isfinite(v) ? static_cast<long long>(std::round(v)) : -120LL);
    return out;
}

json Optional(const LoudnessWindow& window) { return window.valid ? json(RoundDecimals(window.value, 1)) : json(nullptr); }

} // namespace

AnalysisTelemetry::AnalysisTelemetry(Environment environment) : env_(std::move(environment)) {}

AnalysisTelemetry::Clock::time_point AnalysisTelemetry::Now() const { return env_.now ? env_.now() : Clock::now(); }

void AnalysisTelemetry::Send(const json& message) const {
    if (env_.sendToUi) env_.sendToUi(message.dump(-1, ' ', false, json::error_handler_t::replace));
}

bool AnalysisTelemetry::PeriodMet(int& counter, int period) {
    if (++counter > period - 1) {
        counter = 0;
        return true;
    }
    return false;
}

void AnalysisTelemetry::Tick() {
    const Clock::time_point now = Now();
    if (PeriodMet(performanceTicks_, kPerformancePeriod) && pageVisible_) performanceRequested_ = true;
    if (performanceRequested_ && (!lastPerformance_ || now - *lastPerformance_ >= kPerformanceSpacing)) {
        performanceRequested_ = false;
        SendPerformance(now);
    }
    if (PeriodMet(rosterTicks_, kRosterPeriod) && pageVisible_) rosterRequested_ = true;
    if (rosterRequested_ && (!lastRoster_ || now - *lastRoster_ >= kRosterSpacing)) {
        rosterRequested_ = false;
        RunRosterCycle(now);
    }
    if (PeriodMet(spatialTicks_, kSpatialPeriod)) {
        SendSpatialPositions();
        SendGuitarToMidiNotes();
    }
    if (PeriodMet(spectrumTicks_, kSpectrumPeriod)) {
        if (spectrumWatch_ && now >= spectrumWatch_->expiry) {
            spectrumWatch_.reset();
            env_.mixer->ClearSpectrumNodeTaps();
        }
        if (pageVisible_) SendSpectrum();
    }
    if (PeriodMet(loudnessTicks_, kLoudnessPeriod)) {
        if (loudnessWatch_ && now >= loudnessWatch_->expiry) {
            loudnessWatch_.reset();
            env_.mixer->ClearLoudnessNodeTaps();
        }
        if (outputWatchExpiry_ && now >= *outputWatchExpiry_) {
            outputWatchExpiry_.reset();
            env_.mixer->StopOutputAnalyzer();
        }
        if (loudnessWatch_) {
            // Read even while hidden: reading also advances the meter.
            LoudnessReading reading;
            const WatchTarget& t = loudnessWatch_->target;
            if (env_.mixer->ReadNodeTap(t.scope, t.presetId, t.nodeId, reading) && pageVisible_)
                SendLoudness(t.scope, t.presetId, t.nodeId, reading, false);
        }
        if (outputWatchExpiry_) {
            LoudnessReading reading;
            if (env_.mixer->ReadOutputAnalyzer(reading) && pageVisible_)
                SendLoudness("output", std::string(), std::string(), reading, true);
        }
    }
}

void AnalysisTelemetry::RequestSignalDiagnostics() {
    rosterRequested_ = true;
    const Clock::time_point now = Now();
    if (!lastRoster_ || now - *lastRoster_ >= kRosterSpacing) {
        rosterRequested_ = false;
        RunRosterCycle(now);
    }
}

void AnalysisTelemetry::RequestPerformanceStats() {
    performanceRequested_ = true;
    const Clock::time_point now = Now();
    if (!lastPerformance_ || now - *lastPerformance_ >= kPerformanceSpacing) {
        performanceRequested_ = false;
        SendPerformance(now);
    }
}

void AnalysisTelemetry::RunRosterCycle(Clock::time_point now) {
    lastRoster_ = now;
    const DiagnosticsSnapshot snapshot = env_.mixer->CollectSignalDiagnostics();
    std::vector<RosterEntry> roster;
    roster.reserve(snapshot.nodes.size());
    for (const NodeDiagnosticsEntry& node : snapshot.nodes)
        roster.push_back({node.scope, node.presetId, node.nodeId, node.nodeType, node.analysis.has_value()});
    if (rosterForced_ || roster != roster_) {
        roster_ = roster;
        rosterForced_ = false;
        ++rosterSequence_;
        json nodes = json::array();
        for (const RosterEntry& e : roster_)
            nodes.push_back(json::array({e.scope, e.presetId, e.nodeId, e.nodeType, e.analyzer}));
        Send({{"type", "sldRoster"},
              {"seq", rosterSequence_},
              {"nodes", std::move(nodes)},
              {"spectrogramRange", json::array({-120, 0, 20, 20000})},
              {"barkRange", json::array({-96, 0, 20, 15500})}});
    }
    json flat = json::array();
    for (const NodeDiagnosticsEntry& node : snapshot.nodes) {
        for (json& v : LevelArray(node.stats)) flat.push_back(std::move(v));
        flat.push_back(node.channels);
    }
    json levels = {{"type", "sld"},
                   {"seq", rosterSequence_},
                   {"r", LevelArray(snapshot.input)},
                   {"i", LevelArray(snapshot.conditionedInput)},
                   {"o", LevelArray(snapshot.output)},
                   {"d", std::move(flat)}};
    // The meters hold the last block only; a calibration wants every block's peak.
    if (env_.mixer->InputPeakHoldOn()) levels["h"] = LevelDb(env_.mixer->HeldInputPeak());
    Send(levels);
    for (const NodeDiagnosticsEntry& node : snapshot.nodes) {
        if (!node.analysis) continue;
        const NodeAnalysis& a = *node.analysis;
        Send({{"type", "sldA"},
              {"seq", rosterSequence_},
              {"id", node.nodeId},
              {"t", a.timestampMs},
              {"l", json::array({RoundDecimals(a.peakPercent, 6), RoundDecimals(a.rmsPercent, 6), RoundDecimals(a.levelDbu, 1),
                                 RoundDecimals(a.levelDbv, 1), RoundDecimals(a.levelVolts, 3), Figure(a.momentaryLufs),
                                 Figure(a.shortTermLufs), Figure(a.integratedLufs), a.activeChannels, a.stereo,
                                 a.loudnessValid})},
              {"s", DbIntegers(a.spectrum)},
              {"b", DbIntegers(a.bands)}});
    }
}

void AnalysisTelemetry::SendPerformance(Clock::time_point now) {
    lastPerformance_ = now;
    const PerformanceStats stats = env_.mixer->CollectPerformanceStats();
    const double peak = env_.mixer->peakDspLoadPercent.exchange(0.0);
    json times = json::object();
    for (const auto& [node, us] : stats.nodeProcessingTimesUs) times[node] = us;
    json latencies = json::object();
    for (const auto& [node, samples] : stats.nodeLatencySamples) latencies[node] = samples;
    const auto [rate, block] = env_.hostFormat ? env_.hostFormat() : std::pair<double, int>{0.0, 0};
    Send({{"type", "dspPerformance"},
          {"stats",
           {{"totalProcessingTimeUs", stats.totalProcessingTimeUs},
            {"realTimeUs", stats.realTimeUs},
            {"dspLoadPercent", stats.dspLoadPercent},
            {"peakDspLoadPercent", peak},
            {"totalLatencySamples", env_.mixer->GetLatencySamples()},
            {"nodeProcessingTimesUs", std::move(times)},
            {"nodeLatencySamples", std::move(latencies)},
            {"blocksGivenUp", env_.blocksGivenUp ? env_.blocksGivenUp() : std::uint64_t{0}}}},
          {"sampleRate", rate},
          {"blockSize", block}});
}

void AnalysisTelemetry::SendSpatialPositions() {
    static const std::vector<std::string> kKeys = {"currentAzimuth", "currentElevation", "currentDistance",
                                                   "currentItdUs",   "currentIldDb",     "effectiveRate",
                                                   "motionMode"};
    const std::vector<NodeParameterSnapshot> nodes = env_.mixer->CollectNodeParameterSnapshots(kSpatialType, kKeys);
    // One empty list tells the page the last such node went away; then nothing more.
    if (nodes.empty() && (!spatialActive_ || !*spatialActive_)) return;
    spatialActive_ = !nodes.empty();
    json list = json::array();
    for (const NodeParameterSnapshot& node : nodes) {
        if (node.values.size() < kKeys.size()) continue;
        json entry = {{"scope", node.scope},          {"nodeId", node.nodeId},       {"azimuth", node.values[0]},
                      {"elevation", node.values[1]},  {"distance", node.values[2]},  {"itdUs", node.values[3]},
                      {"ildDb", node.values[4]},      {"rateHz", node.values[5]},    {"moving", node.values[6] > 0.5}};
        if (!node.presetId.empty()) entry["presetId"] = node.presetId;
        list.push_back(std::move(entry));
    }
    Send({{"type", "spatialPosition"}, {"nodes", std::move(list)}});
}

// Sent when what a node plays changes (a note, its velocity, channel or bend), and once
// empty when the last such node went away.
void AnalysisTelemetry::SendGuitarToMidiNotes() {
    json list = json::array();
    for (const NodeParameterSnapshot& node : env_.mixer->CollectNodeMidiReadbacks(kGuitarToMidiType)) {
        if (node.values.size() < 4) continue;
        json entry = {{"scope", node.scope},
                      {"nodeId", node.nodeId},
                      {"note", static_cast<int>(node.values[0])},
                      {"velocity", static_cast<int>(node.values[1])},
                      {"channel", static_cast<int>(node.values[2]) + 1},
                      {"bend", static_cast<int>(node.values[3])}};
        if (!node.presetId.empty()) entry["presetId"] = node.presetId;
        list.push_back(std::move(entry));
    }
    if (list == lastGuitarNotes_ || (list.empty() && lastGuitarNotes_.is_null())) return;
    lastGuitarNotes_ = list;
    Send({{"type", "guitarToMidiNote"}, {"nodes", std::move(list)}});
}

void AnalysisTelemetry::SendSpectrum() {
    if (!spectrumWatch_) return;
    const WatchTarget& t = spectrumWatch_->target;
    std::array<float, SpectrumTap::kBandCount> bands{};
    if (!env_.mixer->ReadNodeTap(t.scope, t.presetId, t.nodeId, bands)) return;
    json values = json::array();
    for (float v : bands) values.push_back(std::isfinite(v) ? static_cast<long long>(std::round(v)) : -96LL);
    json message = {{"type", "sldS"},
                    {"scope", t.scope},
                    {"id", t.nodeId},
                    {"r", json::array({20, 20000, -96, 0})},
                    {"s", std::move(values)}};
    if (!t.presetId.empty()) message["presetId"] = t.presetId;
    Send(message);
}

void AnalysisTelemetry::SendLoudness(const std::string& scope, const std::string& presetId, const std::string& nodeId,
                                     const LoudnessReading& reading, bool outputSlot) {
    json message = {{"type", "sldL"},
                    {"scope", scope},
                    {"l", json::array({Optional(reading.momentary), Optional(reading.shortTerm),
                                       reading.integrated ? json(RoundDecimals(*reading.integrated, 1)) : json(nullptr),
                                       RoundDecimals(reading.seconds, 1)})}};
    if (outputSlot) message["slot"] = 1;
    if (!nodeId.empty()) message["id"] = nodeId;
    if (!presetId.empty()) message["presetId"] = presetId;
    Send(message);
}

namespace {

bool SameTarget(const WatchTarget& a, const WatchTarget& b) {
    return a.scope == b.scope && a.presetId == b.presetId && a.nodeId == b.nodeId;
}

} // namespace

void AnalysisTelemetry::SetSpectrumWatch(const std::string& scope, const std::string& presetId,
                                         const std::string& nodeId) {
    const WatchTarget target{scope, presetId, nodeId};
    if (!spectrumWatch_ || !SameTarget(spectrumWatch_->target, target)) {
        // A new target starts from a fresh tap; renewing the same one keeps it running.
        env_.mixer->ClearSpectrumNodeTaps();
        spectrumWatch_ = Watch{target, {}};
    }
    spectrumWatch_->expiry = Now() + kWatchLifetime;
}

void AnalysisTelemetry::ClearSpectrumWatch() {
    if (!spectrumWatch_) return;
    spectrumWatch_.reset();
    env_.mixer->ClearSpectrumNodeTaps();
}

void AnalysisTelemetry::SetLoudnessWatch(const std::string& scope, const std::string& presetId,
                                         const std::string& nodeId) {
    const WatchTarget target{scope, presetId, nodeId};
    if (!loudnessWatch_ || !SameTarget(loudnessWatch_->target, target)) {
        env_.mixer->ClearLoudnessNodeTaps();
        loudnessWatch_ = Watch{target, {}};
    }
    loudnessWatch_->expiry = Now() + kWatchLifetime;
}

void AnalysisTelemetry::ClearLoudnessWatch() {
    if (!loudnessWatch_) return;
    loudnessWatch_.reset();
    env_.mixer->ClearLoudnessNodeTaps();
}

void AnalysisTelemetry::WatchOutputLoudness() { outputWatchExpiry_ = Now() + kWatchLifetime; }

void AnalysisTelemetry::ClearOutputLoudnessWatch() {
    if (!outputWatchExpiry_) return;
    outputWatchExpiry_.reset();
    env_.mixer->StopOutputAnalyzer();
}

} // namespace tonewell
