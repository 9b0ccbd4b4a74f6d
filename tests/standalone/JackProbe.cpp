// A JACK client of the tests' own, beside the standalone program on a private server (the
// server named by JACK_DEFAULT_SERVER): it listens to ports it is connected to, plays a sine
// into ports it connects its output to, and watches clients come and go. It never starts a
// server.
//
//   quillvane-jack-probe wait <seconds>   exits 0 once the server answers, 1 when it has not
//                                         within that time ("SERVER up" / "SERVER none")
//   quillvane-jack-probe run <name>       the client <name>, with inputs hear_1, hear_2 and
//                                         the output tone, until stdin closes or "QUIT"
//
// stdin (run), one command a line:
//   CONNECT <source port>|<destination port>   jack_connect; "CONNECTED ok|failed <rc>"
//   TONE <hz> <peak dBFS> | TONE off           the sine on the tone port from the next cycle
//   PORTS <client>                             "PORTS <client> <count>": that client's ports
//   FRAME                                      "FRAME <f> xruns=<n> last=<x>": the frames
//                                              heard so far, the server's xruns since the
//                                              probe began and the frames heard at the last
//                                              xrun
//   XRUNS <from> <to>                          "XRUNS <n> <f1> <f2> ...": the frames heard at
//                                              each of the last 256 xruns within [from, to)
//   DUMP <from> <to> <path>                    hear_1's frames [from, to) of the last 30 s
//                                              into path, as 32-bit floats (native order),
//                                              and what the tone port played in the same
//                                              cycles into <path>.sent;
//                                              "DUMPED <count>" (0 when they are not held)
//   QUIT
// stdout (run), one line each, flushed:
//   READY <name> rate=<r> buffer=<n>
//   LEVEL frame=<f> peak=<dBFS>       the peak of the hear ports over each 12000 frames (-120
//                                     for silence); f counts frames from the first cycle
//   ONSET frame=<f> peak=<dBFS>       a sound after at least 50 ms of silence (below -60 dBFS
//                                     and then above -40 dBFS); peak over its first 10 ms
//   CLIENT registered|unregistered <name>
//   SERVER gone                       the server shut down; then the probe ends

#include <jack/jack.h>
#include <jack/ringbuffer.h>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace {

constexpr std::uint32_t kLevelWindow = 12000;
constexpr std::uint32_t kQuietFrames = 2400;
constexpr std::uint32_t kOnsetPeakFrames = 480;
const float kQuiet = std::pow(10.0f, -60.0f / 20.0f);
const float kLoud = std::pow(10.0f, -40.0f / 20.0f);
constexpr double kTwoPi = 6.283185307179586;
constexpr double kRecordSeconds = 30.0;
constexpr std::size_t kXrunsKept = 256;

// What the process callback hands the main thread, through a lock-free ring.
struct Event {
    enum Kind : std::uint32_t { Level, Onset } kind;
    std::uint64_t frame;
    float peak;
};

struct Probe {
    jack_client_t* client = nullptr;
    jack_port_t* hear[2] = {nullptr, nullptr};
    jack_port_t* tone = nullptr;
    jack_ringbuffer_t* events = nullptr;

    std::atomic<double> toneHz{0.0};
    std::atomic<float> toneAmplitude{0.0f};
    double phase = 0.0;
    double rate = 48000.0;

    // Process-callback state.
    std::uint64_t frame = 0;
    float windowPeak = 0.0f;
    std::uint32_t windowFill = 0;
    std::uint32_t quietRun = 0;
    bool armed = false;
    bool inOnset = false;
    std::uint64_t onsetFrame = 0;
    std::uint32_t onsetFill = 0;
    float onsetPeak = 0.0f;

    // The last kRecordSeconds of hear_1, for DUMP: written by the process callback, one
    // relaxed store a frame; `heard` counts the frames written.
    std::unique_ptr<std::atomic<float>[]> recording;
    // What the tone port played, at the same frames: a late cycle of a program that works in
    // place in its port's buffer comes out as its input, which this finds exactly.
    std::unique_ptr<std::atomic<float>[]> sent;
    std::uint64_t recordFrames = 0;
    std::atomic<std::uint64_t> heard{0};
    std::atomic<std::uint64_t> xruns{0};
    std::atomic<std::uint64_t> lastXrunFrame{0};
    // The frames heard at the last kXrunsKept xruns, so a recording's stretch around each
    // can be left unjudged: a late cycle comes out as whatever the port held.
    std::atomic<std::uint64_t> xrunFrames[kXrunsKept] = {};

    std::atomic<bool> serverGone{false};
    std::mutex noticesMutex;
    std::deque<std::string> notices; // from JACK's notification thread
};

float Db(float peak) { return peak > 1e-6f ? 20.0f * std::log10(peak) : -120.0f; }

void Push(Probe& p, const Event& e) {
    if (jack_ringbuffer_write_space(p.events) >= sizeof e)
        jack_ringbuffer_write(p.events, reinterpret_cast<const char*>(&e), sizeof e);
}

int Process(jack_nframes_t frames, void* arg) {
    Probe& p = *static_cast<Probe*>(arg);
    const auto* left = static_cast<const float*>(jack_port_get_buffer(p.hear[0], frames));
    const auto* right = static_cast<const float*>(jack_port_get_buffer(p.hear[1], frames));
    const std::uint64_t cycleStart = p.frame;
    if (p.recordFrames > 0) {
        for (jack_nframes_t i = 0; i < frames; ++i)
            p.recording[(p.frame + i) % p.recordFrames].store(left[i], std::memory_order_relaxed);
    }
    for (jack_nframes_t i = 0; i < frames; ++i, ++p.frame) {
        const float x = std::max(std::fabs(left[i]), std::fabs(right[i]));
        p.windowPeak = std::max(p.windowPeak, x);
        if (++p.windowFill == kLevelWindow) {
            Push(p, {Event::Level, p.frame + 1, p.windowPeak});
            p.windowPeak = 0.0f;
            p.windowFill = 0;
        }
        if (p.inOnset) {
            p.onsetPeak = std::max(p.onsetPeak, x);
            if (++p.onsetFill == kOnsetPeakFrames) {
                Push(p, {Event::Onset, p.onsetFrame, p.onsetPeak});
                p.inOnset = false;
            }
        }
        // Armed by 50 ms of silence; a rise through the band between the two levels keeps it
        // armed, so a click's attack does not hide its onset.
        if (x < kQuiet) {
            if (++p.quietRun >= kQuietFrames) p.armed = true;
            continue;
        }
        p.quietRun = 0;
        if (x > kLoud && p.armed && !p.inOnset) {
            p.armed = false;
            p.inOnset = true;
            p.onsetFrame = p.frame;
            p.onsetFill = 0;
            p.onsetPeak = x;
        }
    }
    auto* out = static_cast<float*>(jack_port_get_buffer(p.tone, frames));
    const double hz = p.toneHz.load(std::memory_order_relaxed);
    const float amplitude = p.toneAmplitude.load(std::memory_order_relaxed);
    if (hz <= 0.0 || amplitude <= 0.0f) {
        std::fill(out, out + frames, 0.0f);
    } else {
        const double step = kTwoPi * hz / p.rate;
        for (jack_nframes_t i = 0; i < frames; ++i) {
            out[i] = amplitude * static_cast<float>(std::sin(p.phase));
            p.phase += step;
            if (p.phase >= kTwoPi) p.phase -= kTwoPi;
        }
    }
    if (p.recordFrames > 0) {
        for (jack_nframes_t i = 0; i < frames; ++i)
            p.sent[(cycleStart + i) % p.recordFrames].store(out[i], std::memory_order_relaxed);
        // Both rings hold the cycle before it counts as heard.
        p.heard.store(cycleStart + frames, std::memory_order_release);
    }
    return 0;
}

void Notice(Probe& p, std::string line) {
    const std::lock_guard<std::mutex> lock(p.noticesMutex);
    p.notices.push_back(std::move(line));
}

void ClientRegistration(const char* name, int registered, void* arg) {
    Notice(*static_cast<Probe*>(arg), std::string("CLIENT ") + (registered ? "registered " : "unregistered ") + name);
}

void Shutdown(void* arg) { static_cast<Probe*>(arg)->serverGone.store(true); }

void Say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

jack_client_t* Open(const char* name) {
    jack_status_t status{};
    return jack_client_open(name, JackNoStartServer, &status);
}

void Quiet(const char*) {}

int Wait(double seconds) {
    jack_set_error_function(Quiet);
    jack_set_info_function(Quiet);
    // No event tells that a server has come up: ask it again until it answers.
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        if (jack_client_t* c = Open("quillvane-probe-wait")) {
            jack_client_close(c);
            Say("SERVER up");
            return 0;
        }
        if (std::chrono::steady_clock::now() >= end) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    Say("SERVER none");
    return 1;
}

std::string Trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

void Command(Probe& p, const std::string& line) {
    if (line.rfind("CONNECT ", 0) == 0) {
        const std::string rest = line.substr(8);
        const auto bar = rest.find('|');
        const int rc = bar == std::string::npos
                           ? -1
                           : jack_connect(p.client, rest.substr(0, bar).c_str(), rest.substr(bar + 1).c_str());
        Say(rc == 0 ? "CONNECTED ok" : "CONNECTED failed " + std::to_string(rc));
    } else if (line == "TONE off") {
        p.toneAmplitude.store(0.0f);
    } else if (line.rfind("TONE ", 0) == 0) {
        double hz = 0.0, db = -120.0;
        if (std::sscanf(line.c_str() + 5, "%lf %lf", &hz, &db) == 2) {
            p.toneHz.store(hz);
            p.toneAmplitude.store(static_cast<float>(std::pow(10.0, db / 20.0)));
        }
    } else if (line.rfind("PORTS ", 0) == 0) {
        const std::string client = line.substr(6);
        int count = 0;
        if (const char** ports = jack_get_ports(p.client, nullptr, nullptr, 0)) {
            for (const char** q = ports; *q != nullptr; ++q)
                if (std::strncmp(*q, client.c_str(), client.size()) == 0 && (*q)[client.size()] == ':') ++count;
            jack_free(ports);
        }
        Say("PORTS " + client + " " + std::to_string(count));
    } else if (line == "FRAME") {
        Say("FRAME " + std::to_string(p.heard.load(std::memory_order_acquire)) + " xruns=" +
            std::to_string(p.xruns.load()) + " last=" + std::to_string(p.lastXrunFrame.load()));
    } else if (line.rfind("XRUNS ", 0) == 0) {
        unsigned long long from = 0, to = 0;
        std::string said;
        int count = 0;
        if (std::sscanf(line.c_str() + 6, "%llu %llu", &from, &to) == 2) {
            const std::uint64_t total = p.xruns.load();
            for (std::uint64_t i = total > kXrunsKept ? total - kXrunsKept : 0; i < total; ++i) {
                const std::uint64_t at = p.xrunFrames[i % kXrunsKept].load();
                if (at >= from && at < to) {
                    said += " " + std::to_string(at);
                    ++count;
                }
            }
        }
        Say("XRUNS " + std::to_string(count) + said);
    } else if (line.rfind("DUMP ", 0) == 0) {
        unsigned long long from = 0, to = 0;
        int used = 0;
        std::uint64_t written = 0;
        if (std::sscanf(line.c_str() + 5, "%llu %llu %n", &from, &to, &used) >= 2 && used > 0 && from < to) {
            const std::uint64_t now = p.heard.load(std::memory_order_acquire);
            // Held: written already, and not yet overwritten (a cycle of margin).
            if (to <= now && from + p.recordFrames >= now + 8192) {
                const std::string path = line.substr(5 + static_cast<std::size_t>(used));
                std::ofstream out(path, std::ios::binary);
                std::ofstream tone(path + ".sent", std::ios::binary);
                for (std::uint64_t f = from; f < to && out && tone; ++f) {
                    const float x = p.recording[f % p.recordFrames].load(std::memory_order_relaxed);
                    const float y = p.sent[f % p.recordFrames].load(std::memory_order_relaxed);
                    out.write(reinterpret_cast<const char*>(&x), sizeof x);
                    tone.write(reinterpret_cast<const char*>(&y), sizeof y);
                    ++written;
                }
            }
        }
        Say("DUMPED " + std::to_string(written));
    }
}

int Run(const char* name) {
    Probe p;
    p.client = Open(name);
    if (p.client == nullptr) {
        Say("SERVER none");
        return 1;
    }
    p.rate = jack_get_sample_rate(p.client);
    p.recordFrames = static_cast<std::uint64_t>(kRecordSeconds * p.rate);
    p.recording = std::make_unique<std::atomic<float>[]>(p.recordFrames);
    p.sent = std::make_unique<std::atomic<float>[]>(p.recordFrames);
    p.events = jack_ringbuffer_create(sizeof(Event) * 4096);
    p.hear[0] = jack_port_register(p.client, "hear_1", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    p.hear[1] = jack_port_register(p.client, "hear_2", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    p.tone = jack_port_register(p.client, "tone", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    jack_set_process_callback(p.client, Process, &p);
    jack_set_xrun_callback(
        p.client,
        [](void* arg) {
            Probe& probe = *static_cast<Probe*>(arg);
            const std::uint64_t at = probe.heard.load();
            probe.lastXrunFrame.store(at);
            probe.xrunFrames[probe.xruns.load() % kXrunsKept].store(at);
            probe.xruns.fetch_add(1);
            return 0;
        },
        &p);
    jack_set_client_registration_callback(p.client, ClientRegistration, &p);
    jack_on_shutdown(p.client, Shutdown, &p);
    if (p.hear[0] == nullptr || p.hear[1] == nullptr || p.tone == nullptr || jack_activate(p.client) != 0) {
        Say("SERVER none");
        return 1;
    }
    Say(std::string("READY ") + jack_get_client_name(p.client) + " rate=" + std::to_string(static_cast<int>(p.rate)) +
        " buffer=" + std::to_string(jack_get_buffer_size(p.client)));

    std::string pending;
    bool reading = true;
    while (reading && !p.serverGone.load()) {
        // The ring and the notices are drained every 10 ms; stdin wakes the loop at once.
        pollfd in{STDIN_FILENO, POLLIN, 0};
        if (::poll(&in, 1, 10) > 0) {
            char buffer[512];
            const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (got <= 0) {
                reading = false;
            } else {
                pending.append(buffer, static_cast<std::size_t>(got));
                for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
                    const std::string line = Trim(pending.substr(0, nl));
                    pending.erase(0, nl + 1);
                    if (line == "QUIT") reading = false;
                    else Command(p, line);
                }
            }
        }
        Event e{};
        while (jack_ringbuffer_read_space(p.events) >= sizeof e) {
            jack_ringbuffer_read(p.events, reinterpret_cast<char*>(&e), sizeof e);
            char line[96];
            std::snprintf(line, sizeof line, "%s frame=%llu peak=%.1f", e.kind == Event::Level ? "LEVEL" : "ONSET",
                          static_cast<unsigned long long>(e.frame), Db(e.peak));
            Say(line);
        }
        std::deque<std::string> notices;
        {
            const std::lock_guard<std::mutex> lock(p.noticesMutex);
            notices.swap(p.notices);
        }
        for (const auto& n : notices) Say(n);
    }
    if (p.serverGone.load()) {
        Say("SERVER gone");
        // The client is dead with its server; closing it would only wait on a socket.
        return 0;
    }
    jack_client_close(p.client);
    jack_ringbuffer_free(p.events);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "wait") == 0) return Wait(std::atof(argv[2]));
    if (argc == 3 && std::strcmp(argv[1], "run") == 0) return Run(argv[2]);
    std::fprintf(stderr, "usage: %s wait <seconds> | run <client name>\n", argv[0]);
    return 2;
}
