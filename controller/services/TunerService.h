#pragma once

// The page's door to the mixer's tuner: "tuner" requests switch it on and off and set its
// reference pitch and live mode; each reading the tuner's worker thread hands over is kept,
// and the latest one goes to the page at most once per editor tick as "tunerUpdate".
//
// Threads: the handler and FlushUpdate run on the message thread and call into the mixer
// only under the engine lock. PublishResult runs on the tuner's worker thread; the reading
// sits in a mailbox shared with the callback the mixer holds, so a reading handed over while
// the controller is being torn down never meets a destroyed service.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "controller/MessageHandlerRegistry.h"
#include "engine/mixer/TunerEngine.h"

namespace tonewell {

class MultiPresetMixer;

class TunerService {
public:
    TunerService(std::function<void(const std::string&)> sendToPage, MultiPresetMixer& mixer, std::mutex& engineLock);

    // "tuner" -> HandleTunerMessage.
    bool RegisterMessageHandlers(MessageHandlerRegistry& registry);
    void HandleTunerMessage(const nlohmann::json& message);

    // Keeps `result` as the latest reading. Tuner worker thread; takes only the mailbox's
    // own mutex.
    void PublishResult(const TunerEngine::Result& result) { Publish(*mailbox_, result); }

    // The callback for the mixer's tuner: hands each reading to this service's mailbox.
    TunerEngine::Callback MakeCallback() const;

    // Sends the latest reading when one arrived since the last flush. Message thread.
    void FlushUpdate();

private:
    struct Mailbox {
        std::mutex mutex;
        TunerEngine::Result latest;
        std::atomic<bool> pending{false};
    };
    static void Publish(Mailbox& box, const TunerEngine::Result& result);

    std::function<void(const std::string&)> sendToPage_;
    MultiPresetMixer& mixer_;
    std::mutex& engineLock_;
    std::shared_ptr<Mailbox> mailbox_ = std::make_shared<Mailbox>();
};

} // namespace tonewell
