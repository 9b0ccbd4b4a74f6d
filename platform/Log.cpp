/*
 * Sends each line to one process-wide sink, or to stderr while the sink is empty, with a single
 * mutex guarding both use and replacement.
 */
#include "platform/Log.h"

#include <cstdio>
#include <memory>
#include <mutex>

namespace tonewell {
namespace {

std::mutex& SinkMutex() {
    static std::mutex m;
    return m;
}

LogSink& Sink() {
    static LogSink sink;
    return sink;
}

} // namespace

void LogLine(std::string_view line) {
    // The sink runs with the mutex held, so it must not call LogLine or SetLogSink itself.
    std::lock_guard<std::mutex> lock(SinkMutex());
    if (Sink()) {
        Sink()(line);
        return;
    }
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
}

LogSink SetLogSink(LogSink sink) {
    std::lock_guard<std::mutex> lock(SinkMutex());
    LogSink previous = std::move(Sink());
    Sink() = std::move(sink);
    return previous;
}

struct ScopedLogCapture::State {
    mutable std::mutex mutex;
    std::string text;
};

ScopedLogCapture::ScopedLogCapture() : state_(new State) {
    State* s = state_;
    previous_ = SetLogSink([s](std::string_view line) {
        std::lock_guard<std::mutex> lock(s->mutex);
        s->text.append(line);
        s->text.push_back('\n');
    });
}

ScopedLogCapture::~ScopedLogCapture() {
    // Puts the old sink back before freeing the state: SetLogSink waits for the mutex, so a line
    // being captured has finished and no later one reaches the freed text.
    SetLogSink(std::move(previous_));
    delete state_;
}

std::string ScopedLogCapture::Text() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->text;
}

bool ScopedLogCapture::Contains(std::string_view fragment) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->text.find(fragment) != std::string::npos;
}

} // namespace tonewell
