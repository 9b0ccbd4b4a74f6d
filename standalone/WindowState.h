#pragma once

// The main window's remembered size, maximised flag and title-bar colours, kept in
// "window-state.json" under <per-user folder>/data/v1/settings/ui.
//
// Message thread (file access); the parsing helpers are pure and may run anywhere. All
// allocate.

#include <juce_core/juce_core.h>
#include <juce_graphics/juce_graphics.h>

#include <cstdint>
#include <optional>

namespace tonewell::standalone {

// Three opaque ARGB colours: title bar background, title text, border.
struct WindowChrome {
    std::uint32_t caption = 0;
    std::uint32_t text = 0;
    std::uint32_t border = 0;
    bool operator==(const WindowChrome&) const = default;
};

struct WindowState {
    static constexpr int kDefaultWidth = 1200;
    static constexpr int kDefaultHeight = 900;
    static constexpr int kMinWidth = 640;
    static constexpr int kMinHeight = 400;
    static constexpr int kMaxSize = 8192;

    int width = kDefaultWidth;
    int height = kDefaultHeight;
    bool maximized = false;
    std::optional<WindowChrome> chrome;
};

// "#rrggbb" (trimmed; either letter case) to 0xFFrrggbb; nothing for any other text.
std::optional<std::uint32_t> parseHexColour(const juce::var& value);
// "#rrggbb" in lower case; alpha is dropped.
juce::String colourToHex(std::uint32_t colour);
// All three of "caption", "text", "border" must be valid colours.
std::optional<WindowChrome> parseWindowChrome(const juce::var& value);
juce::var windowChromeToJson(const WindowChrome& chrome);

// <base>/data/v1/settings/ui/window-state.json
juce::File windowStateFileIn(const juce::File& userAppDataFolder);

// Reads the file: defaults for a missing, unreadable or non-object file; width clamped to
// [640, 8192] and height to [400, 8192]; then, when a user area is given, cut to it.
WindowState readWindowStateFile(const juce::File& file, std::optional<juce::Rectangle<int>> userArea);

// Multi-line JSON with CRLF breaks, keys width, height, maximized, [chrome]; replaces the
// file in one step. False when it could not be written.
bool writeWindowStateFile(const juce::File& file, int width, int height, bool maximized,
                          const std::optional<WindowChrome>& chrome);

// Perceived brightness of the caption colour below 0.5.
bool isDarkCaption(std::uint32_t caption);

} // namespace tonewell::standalone
