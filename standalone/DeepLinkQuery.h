#pragma once

// Deep links handed over by a second start of the program: "quillvane://...?itemId=..&packId=..".
//
// Pure functions; any thread; they allocate (the returned text).

#include <juce_core/juce_core.h>

namespace tonewell::standalone {

// The value after the first "key=" (letter case ignored), cut at the first "&", then space,
// then double quote, then "#", and trimmed; empty when the key is absent.
juce::String extractQueryParameter(const juce::String& text, const juce::String& key);

// One pair of surrounding quotes removed, trimmed, then "+" and "%XX" decoded.
juce::String decodeForwardedCommandLine(const juce::String& commandLine);

// True for a value the page may receive: 1 to 128 characters of A-Z a-z 0-9 "." "_" "-".
// Anything else could smuggle extra parameters or markup into the page's address.
bool isSafeDeepLinkValue(const juce::String& value);

// "itemId=<v>", then "packId=<v>" (joined by "&" when both are present) from a forwarded
// command line; a value that is not safe is dropped. Empty when nothing remains.
juce::String deepLinkQueryFromCommandLine(const juce::String& commandLine);

} // namespace tonewell::standalone
