#pragma once

// JUCE's message loop for editor tests (the test's main thread is the message thread),
// a pump that runs it for a while, temporary user folders, a UI resource root, and a
// reader of the startup log.

#include <juce_events/juce_events.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "storage/StartupLog.h"
#include "tests/storage/StorageTestSupport.h"

namespace juce {
// The Linux message queue's single-step dispatcher (no header declares it).
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages);
} // namespace juce

namespace tonewell::test {

// Runs the message loop until done() is true or the time is up; returns done().
inline bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done && done()) return true;
        if (!juce::dispatchNextMessageOnSystemQueue(true)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return done ? done() : true;
}

inline void Pump(std::chrono::milliseconds duration) { PumpUntil({}, duration); }

// One JUCE GUI initialisation for the whole test program.
inline void EnsureJuceGui() {
    static juce::ScopedJuceInitialiser_GUI* gui = new juce::ScopedJuceInitialiser_GUI();
    (void)gui;
}

// Lines of the startup log containing needle (time stamps stripped).
inline std::vector<std::string> StartupLogLines(const std::string& needle) {
    std::vector<std::string> out;
    std::ifstream in(StartupLog::Folder() / "quillvane-startup.log");
    std::string line;
    while (std::getline(in, line)) {
        const auto at = line.find(needle);
        if (at != std::string::npos) out.push_back(line.substr(at));
    }
    return out;
}

inline void WriteFile(const std::filesystem::path& file, const std::string& bytes) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    out << bytes;
}

// Distinct 24-bit colours of the virtual display's root window inside the rectangle, read
// with xwd (what is on the screen, whoever painted it). Empty when the capture failed.
inline std::set<std::uint32_t> ScreenColours(int left, int top, int width, int height) {
    std::set<std::uint32_t> colours;
    FILE* pipe = ::popen("xwd -root -silent | xwdtopnm 2>/dev/null", "r");
    if (pipe == nullptr) return colours;
    std::string pnm;
    char chunk[65536];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) pnm.append(chunk, n);
    ::pclose(pipe);
    // "P6", width, height, maximum, each after white space, then one white space and the pixels.
    std::size_t pos = 0;
    std::string fields[4];
    for (auto& field : fields) {
        while (pos < pnm.size() && std::isspace(static_cast<unsigned char>(pnm[pos]))) ++pos;
        while (pos < pnm.size() && !std::isspace(static_cast<unsigned char>(pnm[pos]))) field += pnm[pos++];
    }
    ++pos;
    if (fields[0] != "P6") return colours;
    // xwdtopnm writes 16-bit samples (maximum 65535) for some visuals: then take the high bytes.
    const int sampleBytes = std::atoi(fields[3].c_str()) > 255 ? 2 : 1;
    const int screenWidth = std::atoi(fields[1].c_str());
    const int screenHeight = std::atoi(fields[2].c_str());
    for (int y = std::max(0, top); y < std::min(screenHeight, top + height); y += 3)
        for (int x = std::max(0, left); x < std::min(screenWidth, left + width); x += 3) {
            const std::size_t i =
                pos + static_cast<std::size_t>(3 * sampleBytes) * (static_cast<std::size_t>(y) * screenWidth + x);
            if (i + static_cast<std::size_t>(3 * sampleBytes) > pnm.size()) return colours;
            auto sample = [&](int k) {
                return static_cast<std::uint32_t>(static_cast<unsigned char>(pnm[i + static_cast<std::size_t>(k * sampleBytes)]));
            };
            colours.insert((sample(0) << 16) | (sample(1) << 8) | sample(2));
        }
    return colours;
}

// Shared libraries of this process whose path contains the text.
inline std::vector<std::string> MappedLibraries(const std::string& needle) {
    std::vector<std::string> out;
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);)
        if (line.find(needle) != std::string::npos) out.push_back(line);
    return out;
}

} // namespace tonewell::test
