#pragma once

// Process-wide log line hook. Library code reports errors here with its bracketed
// component tag ("[GraphExecutor] dropped edge ..."); the controller points the sink at
// the session log, tests capture it. Never called from the audio thread.

#include <functional>
#include <string>
#include <string_view>

namespace tonewell {

using LogSink = std::function<void(std::string_view line)>;

// Writes one line (no trailing newline needed) to the current sink; default: stderr.
// Thread-safe. Allocates.
void LogLine(std::string_view line);

// Replaces the sink; an empty function restores stderr. Returns the previous sink.
LogSink SetLogSink(LogSink sink);

// Test helper: collects every line logged while alive, then restores the previous sink.
class ScopedLogCapture {
public:
    ScopedLogCapture();
    ~ScopedLogCapture();
    ScopedLogCapture(const ScopedLogCapture&) = delete;
    ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

    std::string Text() const;                       // all lines, each followed by '\n'
    bool Contains(std::string_view fragment) const; // some line contains fragment

private:
    struct State;
    State* state_;
    LogSink previous_;
};

} // namespace tonewell
