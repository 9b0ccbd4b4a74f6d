// The practice tool's page requests. No handler replies: results reach the page as the
// service's own events. A member of the wrong JSON type throws, and the dispatcher drops
// and logs the message. Message thread.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "controller/ControllerHelpers.h"
#include "controller/IPluginHost.h"
#include "controller/MessageHandlerRegistry.h"
#include "controller/services/PracticeToolService.h"
#include "storage/FileUtilities.h"

namespace tonewell {

using nlohmann::json;

namespace {

// Dropped files arrive as base64 inside one page message: 64 MB of text is 48 MB of audio.
constexpr std::size_t kMaxDroppedBase64Bytes = 64u << 20;

// The named member, else "value", whichever first holds a number; anything else is ignored.
double FirstNumber(const json& message, const char* key, double fallback) {
    // Tests the type before reading, so a wrong type moves on to the next key instead of throwing.
    // With key "ratio", {"ratio": "fast", "value": 0.5} gives 0.5, and {"ratio": "fast"} gives the
    // fallback.
    for (const char* k : {key, "value"}) {
        auto it = message.find(k);
        if (it != message.end() && it->is_number()) return it->get<double>();
    }
    return fallback;
}

void HandleLoadFile(PracticeToolService& s, const json& m) {
    const std::string path = StringMember(m, "path");
    if (path.empty()) {
        s.PostLoadError("No file path provided");
        return;
    }
    s.LoadFile(path);
}

void HandleBrowse(PracticeToolService& s) {
    // The chooser may answer after the service is gone. The callback therefore carries this weak
    // pointer beside the plain reference and touches the service only once the pointer proves
    // unexpired. That test does not keep the service alive, so the callback must not run alongside
    // its destruction.
    std::weak_ptr<const bool> alive = s.Liveness();
    s.Host().BrowseFileAsync(BrowseFileType::Audio, "Select Backing Track",
                             [&s, alive](const BrowseFileResult& result) {
                                 if (!result.success || alive.expired()) return;
                                 // JSON text has to be UTF-8, so the path is converted explicitly
                                 // and not through the platform's narrow encoding. The char8_t
                                 // string is then copied unit by unit into a std::string, and the
                                 // choice takes the same way as a path sent by the page.
                                 const std::u8string chosen = result.path.generic_u8string();
                                 HandleLoadFile(s, json{{"path", std::string(chosen.begin(), chosen.end())}});
                             });
}

void HandleLoadFileData(PracticeToolService& s, const json& m) {
    const std::string fileName = StringMember(m, "fileName");
    const std::string data = StringMember(m, "data");
    if (data.empty()) {
        s.PostLoadError("Dropped file payload did not include data");
        return;
    }
    // Refused before decoding, so an oversized drop costs no second copy.
    if (data.size() > kMaxDroppedBase64Bytes) {
        s.PostLoadError("Dropped audio file is too large (at most 48 MB)");
        return;
    }
    const std::vector<std::uint8_t> bytes = Base64Decode(data);
    // An empty result is the only sign of failure looked at, so text that decodes to no bytes is
    // reported the same way as text that cannot be decoded.
    if (bytes.empty()) {
        s.PostLoadError("Unable to decode dropped file data");
        return;
    }
    s.LoadDroppedFile(bytes, fileName.empty() ? std::string("Dropped file") : fileName);
}

// An action other than these three does nothing and raises no error.
void HandleTransport(PracticeToolService& s, const json& m) {
    const std::string action = StringMember(m, "action");
    if (action == "play") s.Play();
    else if (action == "pause") s.Pause();
    else if (action == "stop") s.Stop();
}

// Sets the region only when both ends are present; {"startSec": 4} alone clears it, as does an
// empty message. The 0.0 defaults therefore never stand in for a missing end. All members are read
// before the service is called, so one that throws leaves the region as it was.
void HandleLoopRegion(PracticeToolService& s, const json& m) {
    const double start = NumberMember(m, "startSec", 0.0);
    const double end = NumberMember(m, "endSec", 0.0);
    const bool restart = Member<bool>(m, "restart", false);
    if (m.contains("startSec") && m.contains("endSec")) s.SetLoopRegion(start, end, restart);
    else s.ClearLoopRegion();
}

// Parameters go in before the switch, so an equaliser turned on by the same message already has
// its new values. Entries that are not numbers are skipped one by one and the rest still apply.
// Without a boolean "enabled" the switch stays as it is, which lets the page send parameters
// alone.
void HandleEq(PracticeToolService& s, const json& m) {
    auto params = m.find("params");
    if (params != m.end() && params->is_object()) {
        // The library keeps object members in ascending key order.
        for (auto it = params->begin(); it != params->end(); ++it)
            if (!it.key().empty() && it->is_number()) s.SetEqParameter(it.key(), it->get<double>());
    }
    auto enabled = m.find("enabled");
    if (enabled != m.end() && enabled->is_boolean()) s.SetEqEnabled(enabled->get<bool>());
}

} // namespace

bool PracticeToolService::RegisterMessageHandlers(MessageHandlerRegistry& registry) {
    // Capturing this reference by reference binds the handlers to the service itself and not to a
    // local, so they stay valid after the return, for as long as the service lives.
    PracticeToolService& s = *this;
    // A setter message without its number is not ignored but applies the neutral value given here:
    // speed 1.0, pitch 0, gain 1.0, balance 0. Likewise a seek without "seconds" goes to the start
    // and a looping message without "enabled" turns looping off. Ranges are not checked at this
    // level; the worker, for one, clamps speed to 0.25 to 2.0 when it gathers its settings.
    return registry.RegisterAll({
        {"browsePracticeToolFile", [&s](const json&) { HandleBrowse(s); }},
        {"loadPracticeToolFile", [&s](const json& m) { HandleLoadFile(s, m); }},
        {"loadPracticeToolFileData", [&s](const json& m) { HandleLoadFileData(s, m); }},
        {"setPracticeToolTransport", [&s](const json& m) { HandleTransport(s, m); }},
        {"seekPracticeToolFile", [&s](const json& m) { s.Seek(NumberMember(m, "seconds", 0.0)); }},
        {"setPracticeToolSpeed", [&s](const json& m) { s.SetSpeed(FirstNumber(m, "ratio", 1.0)); }},
        {"setPracticeToolPitch", [&s](const json& m) { s.SetPitch(FirstNumber(m, "semitones", 0.0)); }},
        {"setPracticeToolGain", [&s](const json& m) { s.SetGain(FirstNumber(m, "gain", 1.0)); }},
        {"setPracticeToolBalance", [&s](const json& m) { s.SetBalance(FirstNumber(m, "balance", 0.0)); }},
        {"setPracticeToolLoopRegion", [&s](const json& m) { HandleLoopRegion(s, m); }},
        {"setPracticeToolLooping", [&s](const json& m) { s.SetLooping(Member<bool>(m, "enabled", false)); }},
        {"setPracticeToolEq", [&s](const json& m) { HandleEq(s, m); }},
    });
}

} // namespace tonewell
