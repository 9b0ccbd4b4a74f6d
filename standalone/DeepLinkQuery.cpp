/*
 * Reduces a forwarded command line to a query that holds at most itemId and packId. Each value
 * must pass isSafeDeepLinkValue before it is appended, and since that alphabet has no "&", "=" or
 * "%", the query is built without escaping.
 */
#include "standalone/DeepLinkQuery.h"

#include "plugin/bridge/DeepLinkText.h"

namespace tonewell::standalone {

juce::String extractQueryParameter(const juce::String& text, const juce::String& key)
{
    const std::string value = ExtractQueryParameterBytes(text.toStdString(), key.toStdString());
    return juce::String::fromUTF8(value.data(), static_cast<int>(value.size()));
}

juce::String decodeForwardedCommandLine(const juce::String& commandLine)
{
    const std::string text = DecodeDeepLinkBytes(commandLine.toStdString());
    return juce::String::fromUTF8(text.data(), static_cast<int>(text.size()));
}

bool isSafeDeepLinkValue(const juce::String& value)
{
    if (value.isEmpty() || value.length() > 128)
        return false;
    return value.containsOnly("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-");
}

juce::String deepLinkQueryFromCommandLine(const juce::String& commandLine)
{
    // Decoding the whole line comes first, so an encoded separator cuts a value like a plain one:
    // "itemId=a%26b" becomes "itemId=a&b" and yields "a".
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
