#pragma once

// Per-user folders of the standalone program and its command-line switches.
//
// Any thread unless noted; all allocate.

#include <juce_core/juce_core.h>

#include <cstdint>

namespace tonewell::standalone {

// The per-user folder "<XDG data home>/Quillvane Guitar" (the storage layer's product
// folder). An invalid (default) file when no per-user folder exists, so nothing is written
// relative to the working folder.
juce::File getUserAppDataFolder();

// h = h * 31 + code point over the text, wrapping at 32 bits.
std::uint32_t profileArgumentsHash(const juce::String& text);
// "WebView2", or "WebView2-<hash in lower-case hex>" for non-blank browser arguments.
juce::String webViewProfileFolderName(const juce::String& browserArguments);
// "<XDG cache home>/Quillvane Guitar/<profile folder name>" for the browser arguments in
// WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS; created when missing (a failure is ignored).
juce::File webViewUserDataFolder();

// True when one argument after the program path equals argument exactly.
bool hasArgumentIn(const juce::StringArray& argumentsWithoutProgram, const juce::String& argument);
// The same over the running program's command line. Message thread (JUCE application).
bool hasCommandLineArgument(const juce::String& argument);

} // namespace tonewell::standalone
