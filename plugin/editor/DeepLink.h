#pragma once

// Deep links: a second launch (or the first one) may carry the product's protocol address
// with "itemId" and "packId"; the editor passes them to the page in its start address.
//
// Pure functions, any thread; they allocate (the returned text).

#include <juce_core/juce_core.h>

namespace tonewell {

// Removes one leading quote (and a trailing one), trims, then decodes "+" and "%XX".
juce::String DecodeDeepLinkText(const juce::String& commandLine);

// The value after the first "key=" (case ignored), cut before "&", space, double quote or
// "#", trimmed; empty when the key is absent.
juce::String extractQueryParameter(const juce::String& text, const juce::String& key);

// "itemId=<v>&packId=<v>" (either part only when present), each value percent-encoded so
// nothing but the two parameters can reach the start address; empty without values.
juce::String buildDeepLinkQuery(const juce::String& commandLine);

// buildDeepLinkQuery of the process's command-line parameters (empty inside a plug-in host
// that gives none).
juce::String deepLinkQueryFromCommandLine();

// Every byte outside A-Z a-z 0-9 "-" "." "_" "~" written as %XX (upper-case hex).
juce::String PercentEncodeQueryValue(const juce::String& value);

} // namespace tonewell
