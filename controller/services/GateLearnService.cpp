/*
 * Runs one learning session at a time against a gate's probe. A start message stores the target
 * and posts a numbered request to the probe; each FlushStatus call then reads the probe back and
 * either reports progress or ends the run. The gate is looked up anew under the engine lock every
 * time, and statuses are sent after that lock is released. The run number ties a probe's results
 * to the current run, so leftovers of an earlier one are ignored.
 */
#include "controller/services/GateLearnService.h"

#include <algorithm>

#include "controller/ControllerHelpers.h"
#include "effects/amp/dynamics/NoiseGateEffect.h"
#include "engine/mixer/MultiPresetMixer.h"

namespace tonewell {

using nlohmann::json;

namespace {

// The probe's status word: generation x 4 + phase.
constexpr int kPhaseDone = 2;

// A room louder than this, or this uneven, is someone playing, not a noise floor.
constexpr double kMaxSpreadDb = 15.0;
constexpr double kMaxFloorDb = -12.0;

} // namespace

GateLearnService::GateLearnService(Environment environment) : env_(std::move(environment)) {}

bool GateLearnService::RegisterMessageHandlers(MessageHandlerRegistry& registry) {
    return registry.Register("gateLearn", [this](const json& m) { HandleGateLearnMessage(m); });
}

// A floor of -60 dB with 6 dB hysteresis gives -51. A floor of -90 with none gives -87, raised to
// -80. Negative hysteresis counts as 0.
double GateLearnService::ProposedThreshold(double floorDb, double hysteresisDb) {
    const double t = std::min(std::max(hysteresisDb, 0.0) + floorDb + 3.0, 0.0);
    return t < -80.0 ? -80.0 : t;
}

void GateLearnService::HandleGateLearnMessage(const json& m) {
    const std::string action = StringMember(m, "action", "start");
    if (action == "cancel") return Cancel();
    if (action != "start") return;
    Target target;
    target.scope = StringMember(m, "scope", "global");
    target.presetId = StringMember(m, "presetId");
    // Only the global scope has a default node; a preset request without a node id is answered
    // with "notFound".
    target.nodeId = StringMember(m, "nodeId", target.scope == "global" ? "global_gate" : "");
    if (target.scope == "preset" && target.presetId.empty() && env_.currentPresetId)
        target.presetId = env_.currentPresetId();
    const bool valid = (target.scope == "global" || target.scope == "preset") && !target.nodeId.empty() &&
                       (target.scope != "preset" || !target.presetId.empty());
    if (!valid) {
        // The old run is cancelled while target_ still names it; target_ is then replaced so that
        // the failure names the gate just asked for.
        if (learning_) Cancel();
        target_ = target;
        SendStatus("failed", {{"reason", "notFound"}});
        return;
    }
    Start(target);
}

// Call with the engine lock held, and do not keep the pointer beyond it, since a preset reload can
// replace the node. Null when the node is missing or is some other effect.
NoiseGateEffect* GateLearnService::FindGate() const {
    EffectProcessor* node = target_.scope == "global"
                                ? env_.mixer->FindGlobalChainNodeProcessor(target_.nodeId)
                                : env_.mixer->FindInstanceNodeProcessor(target_.presetId, target_.nodeId);
    return dynamic_cast<NoiseGateEffect*>(node);
}

void GateLearnService::Start(const Target& target) {
    // Must come before target_ changes, because Cancel uses it to find the old gate and to label
    // its status.
    if (learning_) Cancel();
    target_ = target;
    // Advances even if no gate is found, so a number is not reused by the next run.
    ++generation_;
    bool found = false;
    {
        std::lock_guard<std::mutex> lock(*env_.engineLock);
        if (NoiseGateEffect* gate = FindGate()) {
            gate->LearnProbe().Request(generation_);
            env_.mixer->gateLearning.store(true);
            found = true;
        }
    }
    if (!found) {
        SendStatus("failed", {{"reason", "notFound"}});
        return;
    }
    learning_ = true;
    startTime_ = lastProgress_ = Now();
    SendStatus("listening", {{"progress", 0}});
}

void GateLearnService::Cancel() {
    if (!learning_) return;
    {
        std::lock_guard<std::mutex> lock(*env_.engineLock);
        // Run numbers start at 1, so 0 withdraws the request. If the gate has gone, the run still
        // ends and is reported as cancelled.
        if (NoiseGateEffect* gate = FindGate()) gate->LearnProbe().Request(0);
    }
    End();
    SendStatus("cancelled", json::object());
}

void GateLearnService::End() {
    learning_ = false;
    env_.mixer->gateLearning.store(false);
}

void GateLearnService::FlushStatus() {
    if (!learning_) return;
    const Clock::time_point now = Now();
    const bool withinTime = now - startTime_ <= kTimeLimit;
    bool found = false;
    bool current = false;
    bool done = false;
    float progress = 0.0f, level = -140.0f, floor = -140.0f, spread = 0.0f;
    double threshold = 0.0;
    {
        std::lock_guard<std::mutex> lock(*env_.engineLock);
        if (NoiseGateEffect* gate = FindGate()) {
            found = true;
            GateLearnProbe& probe = gate->LearnProbe();
            const int status = probe.Status();
            progress = probe.Progress();
            level = probe.LevelDb();
            floor = probe.FloorDb();
            spread = probe.SpreadDb();
            // For run 3 a finished probe reads 3 x 4 + 2 = 14: 14 / 4 gives the run and 14 % 4 the
            // phase.
            current = status / 4 == generation_;
            done = current && status % 4 == kPhaseDone;
            // A finished result is taken even on a tick past the time limit. Otherwise an expired
            // run is withdrawn from the probe, and a gate holding another number is asked again
            // only while time remains.
            if (!current && withinTime) {
                // A gate built anew (a preset reloaded) starts without the request.
                probe.Request(generation_);
            } else if (done) {
                threshold = ProposedThreshold(floor, gate->GetParameter("hysteresis"));
            } else if (!withinTime) {
                probe.Request(0);
            }
        }
    }
    if (done) {
        End();
        // Either limit alone rejects the measurement: a steady floor of -10 dB fails just as a
        // spread of 20 dB does.
        if (spread > kMaxSpreadDb || floor > kMaxFloorDb) {
            SendStatus("failed", {{"noiseFloorDb", RoundDecimals(floor, 1)},
                                  {"spreadDb", RoundDecimals(spread, 1)},
                                  {"reason", "playing"}});
        } else {
            SendStatus("done", {{"noiseFloorDb", RoundDecimals(floor, 1)},
                                {"spreadDb", RoundDecimals(spread, 1)},
                                {"thresholdDb", RoundDecimals(threshold, 1)}});
        }
        return;
    }
    if (!withinTime) {
        End();
        // The reason reflects this last tick: the gate is there but did not finish, or it could
        // not be found. Before the limit a missing gate is simply waited for.
        SendStatus("failed", {{"reason", found ? "noSignal" : "notFound"}});
        return;
    }
    // Start also sets lastProgress_, so the first report follows the opening status by at least
    // 100 ms. A probe not yet on this run is not reported, as its values belong to something else.
    if (found && current && now - lastProgress_ >= kProgressSpacing) {
        lastProgress_ = now;
        SendStatus("listening", {{"progress", RoundDecimals(progress, 3)}, {"levelDb", RoundDecimals(level, 1)}});
    }
}

void GateLearnService::SendStatus(const char* state, json payload) const {
    json message = {{"type", "gateLearnStatus"}, {"state", state}, {"scope", target_.scope}, {"nodeId", target_.nodeId}};
    if (!target_.presetId.empty()) message["presetId"] = target_.presetId;
    // Merged last, so a payload member would replace a common one of the same name.
    for (auto& [key, value] : payload.items()) message[key] = value;
    env_.sendToPage(message.dump());
}

} // namespace tonewell
