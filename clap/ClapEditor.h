#pragma once

// The processor's editor inside a CLAP host: the "clap.gui" calls for X11, embedded only.
// The editor's own size changes go to the host through its gui request_resize; sizes the
// host hands in are applied without echoing them back.
//
// Sizes towards the host are physical pixels: the editor's size times the scale the host
// set (1 until it sets one). Main thread only.

#include "clap/abi/ClapCore.h"
#include "clap/abi/ClapExtensions.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <cstdint>
#include <functional>
#include <memory>

namespace tonewell::clap {

class ClapEditor final : private juce::ComponentListener {
public:
    // drainPending runs work already queued for the message thread (may be empty).
    ClapEditor(const clap_host_t* host, juce::AudioProcessor& processor, std::function<void()> drainPending = {});
    ~ClapEditor() override;

    ClapEditor(const ClapEditor&) = delete;
    ClapEditor& operator=(const ClapEditor&) = delete;

    static bool IsApiSupported(const char* api, bool isFloating) noexcept;
    static bool GetPreferredApi(const char** api, bool* isFloating) noexcept;

    // Builds the editor; false for another API, a floating window, a second create or a
    // processor without an editor.
    bool Create(const char* api, bool isFloating);
    void Destroy();
    bool SetScale(double scale);
    bool GetSize(uint32_t* width, uint32_t* height) const;
    bool CanResize() const;
    bool GetResizeHints(clap_gui_resize_hints_t* hints) const;
    bool AdjustSize(uint32_t* width, uint32_t* height) const;
    bool SetSize(uint32_t width, uint32_t height);
    // Embeds the editor into the host's X11 window.
    bool SetParent(const clap_window_t* window);
    bool Show();
    bool Hide();

    juce::AudioProcessorEditor* Editor() const noexcept { return editor_.get(); }

private:
    void componentMovedOrResized(juce::Component& component, bool wasMoved, bool wasResized) override;
    // Logical size within the editor's limits, nearest to the wanted one.
    juce::Rectangle<int> Constrained(int width, int height) const;
    uint32_t ToHost(int logical) const;
    int FromHost(uint32_t physical) const;

    const clap_host_t* host_;
    const clap_host_gui_t* hostGui_ = nullptr;
    juce::AudioProcessor& processor_;
    std::function<void()> drainPending_;
    std::unique_ptr<juce::AudioProcessorEditor> editor_;
    double scale_ = 1.0;
    bool hostResizing_ = false;
    bool embedded_ = false;
};

} // namespace tonewell::clap
