#pragma once

// JUCE's message loop for editor tests (the test's main thread is the message thread),
// a pump that runs it for a while, temporary user folders, a UI resource root, and a
// reader of the startup log.

#include <juce_events/juce_events.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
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

} // namespace tonewell::test
