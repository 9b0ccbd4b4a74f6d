#pragma once

// The standalone program's framework logger. Every juce::Logger line goes to stderr, as
// JUCE's own default does, and into the startup log: a program started from a desktop
// launcher has no terminal, and its "[app]", "[curtain]" and "[window]" lines would be
// lost. Lines the startup log hands over itself (it forwards each of its lines to the
// framework's logger) are already in the file and go to stderr only.
//
// Any thread except the audio thread (juce::Logger's contract).

#include <juce_core/juce_core.h>

namespace tonewell::standalone {

class StandaloneLogger final : public juce::Logger {
public:
    void logMessage(const juce::String& message) override;
};

// Makes one process-wide StandaloneLogger JUCE's current logger; Uninstall puts none back.
// Message thread, at start and at shut-down.
void InstallStandaloneLogger();
void UninstallStandaloneLogger();

} // namespace tonewell::standalone
