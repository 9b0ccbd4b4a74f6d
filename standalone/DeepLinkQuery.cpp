#include "standalone/DeepLinkQuery.h"

namespace tonewell::standalone {

juce::String extractQueryParameter(const juce::String& text, const juce::String& key)
{
    const juce::String needle = key + "=";
    const int at = text.indexOfIgnoreCase(needle);
    if (at < 0)
        return {};
    juce::String value = text.substring(at + needle.length());
    for (const char* stop : {"&", " ", "\"", "#"}) {
        const int cut = value.indexOf(stop);
        if (cut >= 0)
            value = value.substring(0, cut);
    }
    return value.trim();
}

juce::String decodeForwardedCommandLine(const juce::String& commandLine)
{
    return juce::URL::removeEscapeChars(commandLine.unquoted().trim());
}

bool isSafeDeepLinkValue(const juce::String& value)
{
    if (value.isEmpty() || value.length() > 128)
        return false;
    return value.containsOnly("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-");
}

juce::String deepLinkQueryFromCommandLine(const juce::String& commandLine)
{
    const juce::String text = decodeForwardedCommandLine(commandLine);
    const juce::String itemId = extractQueryParameter(text, "itemId");
    const juce::String packId = extractQueryParameter(text, "packId");
    juce::String query;
    if (isSafeDeepLinkValue(itemId))
        query << "itemId=" << itemId;
    if (isSafeDeepLinkValue(packId)) {
        if (query.isNotEmpty())
            query << "&";
        query << "packId=" << packId;
    }
    return query;
}

} // namespace tonewell::standalone
