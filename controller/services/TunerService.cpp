#include "controller/services/TunerService.h"

#include "controller/ControllerHelpers.h"
#include "engine/mixer/MultiPresetMixer.h"

namespace tonewell {

using nlohmann::json;

TunerService::TunerService(std::function<void(const std::string&)> sendToPage, MultiPresetMixer& mixer,
                           std::mutex& engineLock)
    : sendToPage_(std::move(sendToPage)), mixer_(mixer), engineLock_(engineLock) {}

bool TunerService::RegisterMessageHandlers(MessageHandlerRegistry& registry) {
    return registry.Register("tuner", [this](const json& m) { HandleTunerMessage(m); });
}

void TunerService::HandleTunerMessage(const json& m) {
    const std::string action = StringMember(m, "action");
    json reply;
    // A thread is never created while the audio thread waits on the engine lock.
    const bool plainSwitch = action != "stop" && action != "setLiveMode" && action != "setReference";
    if (action == "start" || (plainSwitch && m.contains("enabled") && Member<bool>(m, "enabled", false)))
        mixer_.StartTunerWorker();
    {
        std::lock_guard<std::mutex> lock(engineLock_);
        const auto settings = [&](const char* type) {
            return json{{"type", type},
                        {"referenceFrequency", mixer_.TunerReference()},
                        {"liveMode", mixer_.TunerLiveMode()}};
        };
        if (action == "start") {
            if (m.contains("liveMode")) mixer_.SetTunerLiveMode(Member<bool>(m, "liveMode", true));
            if (m.contains("referenceFrequency")) mixer_.SetTunerReference(Member<double>(m, "referenceFrequency", 440.0));
            mixer_.SetTunerActive(true);
            reply = settings("tunerStarted");
        } else if (action == "stop") {
            mixer_.SetTunerActive(false);
            reply = {{"type", "tunerStopped"}};
        } else if (action == "setLiveMode") {
            mixer_.SetTunerLiveMode(Member<bool>(m, "liveMode", true));
            reply = {{"type", "tunerLiveModeChanged"}, {"liveMode", mixer_.TunerLiveMode()}};
        } else if (action == "setReference") {
            mixer_.SetTunerReference(Member<double>(m, "referenceFrequency", 440.0));
            reply = {{"type", "tunerReferenceChanged"}, {"referenceFrequency", mixer_.TunerReference()}};
        } else if (m.contains("enabled")) {
            const bool on = Member<bool>(m, "enabled", false);
            mixer_.SetTunerActive(on);
            reply = settings(on ? "tunerStarted" : "tunerStopped");
        } else {
            return;
        }
    }
    sendToPage_(reply.dump());
}

void TunerService::Publish(Mailbox& box, const TunerEngine::Result& result) {
    {
        std::lock_guard<std::mutex> lock(box.mutex);
        box.latest = result;
    }
    box.pending.store(true, std::memory_order_release);
}

TunerEngine::Callback TunerService::MakeCallback() const {
    return [box = mailbox_](const TunerEngine::Result& result) { Publish(*box, result); };
}

void TunerService::FlushUpdate() {
    // Cleared before the copy: a reading that lands during the flush goes out next tick.
    if (!mailbox_->pending.exchange(false, std::memory_order_acq_rel)) return;
    TunerEngine::Result r;
    {
        std::lock_guard<std::mutex> lock(mailbox_->mutex);
        r = mailbox_->latest;
    }
    sendToPage_(json{{"type", "tunerUpdate"},
                     {"noteName", r.noteName},
                     {"octave", r.octave},
                     {"frequency", r.frequencyHz},
                     {"centOffset", r.cents},
                     {"confidence", r.accuracy},
                     {"detected", r.hasPitch}}
                    .dump());
}

} // namespace tonewell
