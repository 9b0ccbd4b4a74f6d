/*
 * Adapts the byte-level deep-link helpers to juce::String, passing text through std::string as
 * UTF-8. The query builder decodes the command line once, extracts both values from the decoded
 * text and encodes each again, so nothing else on the command line reaches the result.
 */
#include "plugin/editor/DeepLink.h"

#include "plugin/bridge/DeepLinkText.h"

#include <juce_events/juce_events.h>

#include <string>

namespace tonewell {

namespace {

juce::String FromUtf8(const std::string& s) { return juce::String::fromUTF8(s.data(), static_cast<int>(s.size())); }

} // namespace

juce::String DecodeDeepLinkText(const juce::String& commandLine) {
    return FromUtf8(DecodeDeepLinkBytes(commandLine.toStdString()));
}

juce::String extractQueryParameter(const juce::String& text, const juce::String& key) {
    return FromUtf8(ExtractQueryParameterBytes(text.toStdString(), key.toStdString()));
}

juce::String PercentEncodeQueryValue(const juce::String& value) { return juce::String(PercentEncodeQueryBytes(value.toStdString())); }

// For example, "itemId=12&packId=a/b#top" becomes "itemId=12&packId=a%2Fb". The joining "&" is
// added only when both values are non-empty, so a lone packId starts the query without one.
juce::String buildDeepLinkQuery(const juce::String& commandLine) {
    const std::string text = DecodeDeepLinkBytes(commandLine.toStdString());
    const std::string item = ExtractQueryParameterBytes(text, "itemId");
    const std::string pack = ExtractQueryParameterBytes(text, "packId");
    std::string query;
    if (!item.empty()) query += "itemId=" + PercentEncodeQueryBytes(item);
    if (!item.empty() && !pack.empty()) query += "&";
    if (!pack.empty()) query += "packId=" + PercentEncodeQueryBytes(pack);
    return juce::String(query);
}

juce::String deepLinkQueryFromCommandLine() {
    return buildDeepLinkQuery(juce::JUCEApplicationBase::getCommandLineParameters());
}

} // namespace tonewell
