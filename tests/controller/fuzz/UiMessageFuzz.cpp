// libFuzzer target: whatever the page sends, the controller answers or drops it, and the
// engine keeps playing finite audio without touching the heap. One controller lives across inputs, as it does for a
// whole session, so state built by one input meets the messages of the next.
//
// An input is up to 16 messages, one per line. "@0".."@9" in a line stand for the ids the
// controller itself sent most recently (node, preset, scene, blend... ids), so messages can
// reach the handlers' work and not only their "not found" answers. A line "zip:<text>" sends
// nothing: it makes <text> the document of an archive (with a small WAV as
// "resources/ir.wav"), and "@Z" in later lines stands for that archive in base64. A line
// "state:<text>" hands <text> to the controller as a host's saved state; a line "save"
// saves the state as a host does and restores it, which must be accepted. A line "midi:"
// then hex bytes, three to an event (at most 32 events), plays one audio block with those
// events arriving from the host, then lets the message thread act on them (MIDI learn,
// automation, setlist picks).

#include "controller/PluginController.h"
#include "controller/presets/ZipArchiveWriter.h"
#include "storage/FileUtilities.h"
#include "tests/controller/FakePluginHost.h"
#include "tests/controller/fuzz/FuzzAudioBlock.h"
#include "tests/support/TempFolder.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

using tonewell::PluginController;
using tonewell::test::FakePluginHost;

constexpr std::size_t kMessagesPerInput = 16;
constexpr std::size_t kIdsKept = 10;
// A fresh controller and data folder now and then bounds what saved presets and logs take.
constexpr int kInputsPerController = 500;

struct Session {
    std::unique_ptr<tonewell::test::TempFolder> folder;
    std::unique_ptr<FakePluginHost> host;
    std::unique_ptr<PluginController> controller;
    std::deque<std::string> ids;
    std::string archive; // base64
    int inputs = 0;
};

Session& TheSession() {
    static Session session;
    return session;
}

bool LooksLikeIdKey(const std::string& key) {
    return key == "id" || (key.size() > 2 && key.compare(key.size() - 2, 2, "Id") == 0);
}

void HarvestIds(const nlohmann::json& value, std::deque<std::string>& ids, int depth = 0) {
    if (depth > 12) return;
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (it.value().is_string() && LooksLikeIdKey(it.key())) {
                const std::string& id = it.value().get_ref<const std::string&>();
                if (id.empty() || id.size() > 128) continue;
                ids.push_front(id);
                if (ids.size() > kIdsKept) ids.pop_back();
            } else {
                HarvestIds(it.value(), ids, depth + 1);
            }
        }
    } else if (value.is_array()) {
        for (const auto& item : value) HarvestIds(item, ids, depth + 1);
    }
}

// QV_UI_FUZZ_ECHO shows every reply and saved state, for checking what a seed reaches.
bool Echo() {
    static const bool echo = std::getenv("QV_UI_FUZZ_ECHO") != nullptr;
    return echo;
}

void TakeReplies(Session& s) {
    for (const std::string& text : s.host->TakeSent()) {
        if (Echo()) std::fprintf(stderr, "reply: %.300s\n", text.c_str());
        const nlohmann::json reply = nlohmann::json::parse(text, nullptr, false);
        if (reply.is_discarded()) {
            std::fprintf(stderr, "controller sent text that is not JSON: %.200s\n", text.c_str());
            std::abort();
        }
        HarvestIds(reply, s.ids);
    }
}

void EndSession() {
    Session& s = TheSession();
    s.controller.reset();
    s.host.reset();
    s.folder.reset();
}

void StartSession(Session& s) {
    static const bool cleanupAtExit = std::atexit(&EndSession) == 0;
    (void)cleanupAtExit;
    EndSession();
    s.folder = std::make_unique<tonewell::test::TempFolder>("qv-ui-fuzz");
    const std::filesystem::path& root = s.folder->path();
    // The per-user folders of the product live under the temporary root.
    ::setenv("XDG_DATA_HOME", (root / "xdg").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("HOME", (root / "home").c_str(), 1);
    s.host = std::make_unique<FakePluginHost>();
    s.host->userDataFolder = root / "user";
    s.host->blockSize = tonewell::test::kFuzzBlock;
    s.controller = std::make_unique<PluginController>(*s.host);
    s.controller->Initialize();
    s.controller->Mixer().SetMultiCoreEnabled(false);
    s.controller->PrepareToPlay(48000.0, tonewell::test::kFuzzBlock);
    s.controller->HandleUIMessage(R"({"type":"uiReady"})");
    s.controller->OnEditorTick();
    s.ids.clear();
    s.archive.clear();
    TakeReplies(s);
    s.inputs = 0;
}

// A 16-bit mono WAV at 48 kHz holding a short decaying impulse.
tonewell::ByteBuffer SmallWav() {
    const std::int16_t samples[] = {32000, 16000, 8000, 4000, 2000, 1000, 500, 250};
    const std::uint32_t dataBytes = sizeof samples;
    tonewell::ByteBuffer out;
    auto text = [&](const char* t) { out.insert(out.end(), t, t + 4); };
    auto u32 = [&](std::uint32_t v) { for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i))); };
    auto u16 = [&](std::uint16_t v) { for (int i = 0; i < 2; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i))); };
    text("RIFF"); u32(36 + dataBytes); text("WAVE");
    text("fmt "); u32(16); u16(1); u16(1); u32(48000); u32(96000); u16(2); u16(16);
    text("data"); u32(dataBytes);
    for (std::int16_t v : samples) u16(static_cast<std::uint16_t>(v));
    return out;
}

std::string ArchiveOf(std::string_view document) {
    static const tonewell::ByteBuffer wav = SmallWav();
    const tonewell::ByteBuffer text(document.begin(), document.end());
    const bool single = document.find("\"preset\"") != std::string_view::npos;
    std::string error;
    const auto zip = tonewell::WriteZipArchive(
        {{single ? "preset.json" : "presets.json", text}, {"resources/ir.wav", wav}}, error);
    return zip ? tonewell::Base64Encode(*zip) : std::string();
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Hex bytes (anything else between them is skipped), three to an event, spread over the block.
std::vector<tonewell::MidiEvent> MidiEventsOf(std::string_view hex) {
    constexpr std::size_t kMaxEvents = 32;
    std::vector<std::uint8_t> bytes;
    int high = -1;
    for (const char c : hex) {
        const int v = HexValue(c);
        if (v < 0) continue;
        if (high < 0) {
            high = v;
        } else {
            bytes.push_back(static_cast<std::uint8_t>(high * 16 + v));
            high = -1;
        }
    }
    std::vector<tonewell::MidiEvent> events;
    for (std::size_t i = 0; i + 2 < bytes.size() && events.size() < kMaxEvents; i += 3) {
        tonewell::MidiEvent event;
        event.status = bytes[i];
        event.data1 = bytes[i + 1];
        event.data2 = bytes[i + 2];
        event.sampleOffset = static_cast<std::int32_t>((events.size() * 7) % tonewell::test::kFuzzBlock);
        events.push_back(event);
    }
    return events;
}

std::string Substitute(std::string_view line, const Session& s) {
    std::string out;
    out.reserve(line.size());
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '@' && i + 1 < line.size() && line[i + 1] == 'Z') {
            out += s.archive;
            ++i;
        } else if (line[i] == '@' && i + 1 < line.size() && line[i + 1] >= '0' && line[i + 1] <= '9') {
            const std::size_t n = static_cast<std::size_t>(line[i + 1] - '0');
            if (n < s.ids.size()) out += s.ids[n];
            ++i;
        } else {
            out += line[i];
        }
    }
    return out;
}

} // namespace

// With QV_UI_FUZZ_LIST_TYPES set, prints the registered message types (one per line, for the
// seed corpus) and exits.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (std::getenv("QV_UI_FUZZ_LIST_TYPES") == nullptr) return 0;
    Session& s = TheSession();
    StartSession(s);
    for (const std::string& type : s.controller->Registry().Types()) std::printf("%s\n", type.c_str());
    std::exit(0);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Session& s = TheSession();
    static const int restartEvery = std::getenv("QV_UI_FUZZ_RESTART_EVERY") != nullptr
                                        ? std::max(1, std::atoi(std::getenv("QV_UI_FUZZ_RESTART_EVERY")))
                                        : kInputsPerController;
    if (!s.controller || s.inputs >= restartEvery) StartSession(s);
    ++s.inputs;

    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::size_t start = 0;
    for (std::size_t sent = 0; sent < kMessagesPerInput && start <= input.size(); ++sent) {
        std::size_t end = input.find('\n', start);
        if (end == std::string_view::npos) end = input.size();
        const std::string_view line = input.substr(start, end - start);
        start = end + 1;
        if (line.substr(0, 4) == "zip:") {
            s.archive = ArchiveOf(line.substr(4));
            continue;
        }
        if (line.substr(0, 5) == "midi:") {
            const std::vector<tonewell::MidiEvent> events = MidiEventsOf(line.substr(5));
            tonewell::test::PlayFuzzBlock(*s.controller, events);
            s.controller->OnEditorTick();
            s.controller->OnHostTick();
        } else if (line.substr(0, 6) == "state:") {
            s.controller->DeserializeState(Substitute(line.substr(6), s));
        } else if (line == "save") {
            const std::string saved = s.controller->SerializeState();
            if (Echo()) std::fprintf(stderr, "saved: %s\n", saved.c_str());
            if (!s.controller->DeserializeState(saved)) {
                std::fprintf(stderr, "the controller refused its own saved state: %.300s\n", saved.c_str());
                std::abort();
            }
        } else {
            s.controller->HandleUIMessage(Substitute(line, s));
        }
        s.host->RunPosted();
        TakeReplies(s);
    }
    s.controller->OnEditorTick();
    s.controller->OnHostTick();
    s.host->RunPosted();
    TakeReplies(s);
    tonewell::test::PlayFuzzBlock(*s.controller);
    tonewell::test::PlayFuzzBlock(*s.controller);
    return 0;
}
