/*
 * Turns termination signals into message-thread callbacks by way of a pipe: the signal handler
 * writes a byte, a watcher thread blocks reading it and posts the stored callback. Installing
 * again while the watcher runs does nothing.
 */
#include "standalone/TerminationSignals.h"

#include <juce_events/juce_events.h>

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <thread>
#include <unistd.h>

namespace tonewell::standalone {
namespace {

int wakePipe[2] = {-1, -1};
std::thread watcher;
std::function<void()> handler;

void onSignalReceived(int)
{
    // write may change errno, which the interrupted code could be about to read.
    const int saved = errno;
    const char byte = 's';
    [[maybe_unused]] const ssize_t ignored = write(wakePipe[1], &byte, 1);
    errno = saved;
}

} // namespace

void InstallTerminationSignals(std::function<void()> onSignal)
{
    if (watcher.joinable() || pipe2(wakePipe, O_CLOEXEC) != 0)
        return;
    handler = std::move(onSignal);
    watcher = std::thread([] {
        for (;;) {
            char byte = 0;
            const ssize_t got = read(wakePipe[0], &byte, 1);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0 || byte == 'q')
                return;
            juce::MessageManager::callAsync([] {
                // A callback posted before uninstalling can run after it and then finds handler
                // empty.
                if (handler)
                    handler();
            });
        }
    });
    // Installed last, when the pipe and the watcher already exist.
    struct sigaction action{};
    action.sa_handler = onSignalReceived;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGTERM, SIGINT, SIGHUP})
        sigaction(signal, &action, nullptr);
}

void UninstallTerminationSignals()
{
    if (!watcher.joinable())
        return;
    // Signals go back to their default first, since the pipe their handler writes to is closed
    // below.
    for (int signal : {SIGTERM, SIGINT, SIGHUP})
        std::signal(signal, SIG_DFL);
    const char quit = 'q';
    [[maybe_unused]] const ssize_t ignored = write(wakePipe[1], &quit, 1);
    watcher.join();
    close(wakePipe[0]);
    close(wakePipe[1]);
    wakePipe[0] = wakePipe[1] = -1;
    handler = nullptr;
}

} // namespace tonewell::standalone
