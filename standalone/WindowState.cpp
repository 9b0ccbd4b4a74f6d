/*
 * Loads and saves the main window's size, maximised flag and title-bar colours as JSON, and
 * converts colours between "#rrggbb" text and opaque ARGB. Reading starts from the defaults and
 * overwrites just the properties present, then limits the size; the colours are taken as a
 * complete set or not at all. Writing emits the same property names that reading looks up, so the
 * two must change together.
 */
#include "standalone/WindowState.h"

#include <algorithm>
#include <cmath>

namespace tonewell::standalone {

std::optional<std::uint32_t> parseHexColour(const juce::var& value)
{
    const juce::String text = value.toString().trim();
    if (text.length() != 7 || text[0] != '#')
        return std::nullopt;
    const juce::String digits = text.substring(1);
    // getHexValue32 skips characters that are not hex digits, so without this check "#12x456"
    // would pass as a colour.
    if (!digits.containsOnly("0123456789abcdefABCDEF"))
        return std::nullopt;
    return 0xFF000000u | static_cast<std::uint32_t>(digits.getHexValue32());
}

juce::String colourToHex(std::uint32_t colour)
{
    // Padding restores leading zeros: 0xFF00000A is masked to 0x0A, printed as "a" and returned as
    // "#00000a".
    return "#" + juce::String::toHexString(static_cast<int>(colour & 0x00FFFFFFu)).paddedLeft('0', 6).toLowerCase();
}

std::optional<WindowChrome> parseWindowChrome(const juce::var& value)
{
    if (!value.isObject())
        return std::nullopt;
    const auto caption = parseHexColour(value["caption"]);
    const auto text = parseHexColour(value["text"]);
    const auto border = parseHexColour(value["border"]);
    if (!caption || !text || !border)
        return std::nullopt;
    return WindowChrome{*caption, *text, *border};
}

juce::var windowChromeToJson(const WindowChrome& chrome)
{
    auto* object = new juce::DynamicObject();
    object->setProperty("caption", colourToHex(chrome.caption));
    object->setProperty("text", colourToHex(chrome.text));
    object->setProperty("border", colourToHex(chrome.border));
    return juce::var(object);
}

juce::File windowStateFileIn(const juce::File& userAppDataFolder)
{
    return userAppDataFolder.getChildFile("data").getChildFile("v1").getChildFile("settings").getChildFile("ui")
        .getChildFile("window-state.json");
}

WindowState readWindowStateFile(const juce::File& file, std::optional<juce::Rectangle<int>> userArea)
{
    WindowState state;
    if (file.existsAsFile()) {
        const juce::var parsed = juce::JSON::parse(file.loadFileAsString());
        if (auto* object = parsed.getDynamicObject()) {
            if (object->hasProperty("width"))
                state.width = static_cast<int>(object->getProperty("width"));
            if (object->hasProperty("height"))
                state.height = static_cast<int>(object->getProperty("height"));
            if (object->hasProperty("maximized"))
                state.maximized = static_cast<bool>(object->getProperty("maximized"));
            // A present but invalid chrome leaves the field empty; it does not fail the read.
            if (object->hasProperty("chrome"))
                state.chrome = parseWindowChrome(object->getProperty("chrome"));
            state.width = std::clamp(state.width, WindowState::kMinWidth, WindowState::kMaxSize);
            state.height = std::clamp(state.height, WindowState::kMinHeight, WindowState::kMaxSize);
        }
    }
    // This runs after the clamp and for default sizes too, so a small screen wins over the
    // minimum: a stored width of 10000 becomes 8192, then 1920 in an area 1920 wide, or 600 in one
    // 600 wide.
    if (userArea) {
        state.width = std::min(state.width, userArea->getWidth());
        state.height = std::min(state.height, userArea->getHeight());
    }
    return state;
}

bool writeWindowStateFile(const juce::File& file, int width, int height, bool maximized,
                          const std::optional<WindowChrome>& chrome)
{
    if (!file.getParentDirectory().createDirectory())
        return false;
    auto* object = new juce::DynamicObject();
    // root takes shared ownership at once, so object stays valid while properties are added and is
    // freed with root.
    juce::var root(object);
    object->setProperty("width", width);
    object->setProperty("height", height);
    object->setProperty("maximized", maximized);
    if (chrome)
        object->setProperty("chrome", windowChromeToJson(*chrome));
    return file.replaceWithText(juce::JSON::toString(root, false), false, false, "\r\n");
}

bool isDarkCaption(std::uint32_t caption)
{
    const float r = static_cast<float>((caption >> 16) & 0xFF);
    const float g = static_cast<float>((caption >> 8) & 0xFF);
    const float b = static_cast<float>(caption & 0xFF);
    // White gives about 1.0. Grey 127 gives about 0.498 and counts as dark, grey 128 about 0.502
    // and does not; pure blue, about 0.26, is dark.
    const float brightness = std::sqrt(r * r * 3.7062673e-6f + g * g * 1.0626683e-5f + b * b * 1.0457518e-6f);
    return brightness < 0.5f;
}

} // namespace tonewell::standalone
