#pragma once

// The native side of the page's audio and MIDI device settings in the standalone program:
// turns "audioDevice" requests into calls on the holder's juce::AudioDeviceManager, answers
// each with the whole device state ("audioDeviceState"), streams input levels
// ("audioDeviceLevels") while the page keeps asking, remembers the input mute per device
// combination ("quillvaneInputMute") and the chosen MIDI devices ("quillvaneMidiDevices").
//
// Message thread only (requests, timers, change callbacks). Allocates. Never touches the
// audio thread except through the device layer's own atomics (level meter, input mute).

#include "standalone/MidiDeviceLayer.h"
#include "standalone/StandaloneHolder.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tonewell::standalone {

class StandaloneAudioSettings : public juce::ChangeListener, public juce::Timer {
public:
    using SendFunction = std::function<void(const juce::String&)>;

    static constexpr int kLevelIntervalMs = 66;
    static constexpr std::uint32_t kLevelLeaseMs = 5000;
    static constexpr int kMidiPollIntervalMs = 1000;

    // midiLayer: null uses the holder's device manager.
    StandaloneAudioSettings(juce::StandalonePluginHolder& holder, SendFunction sendToUi,
                            std::unique_ptr<MidiDeviceLayer> midiLayer = nullptr);
    ~StandaloneAudioSettings() override;

    // One request text ({"type":"audioDevice","action":...}).
    void handleAudioDeviceRequest(const std::string& requestText);

    void changeListenerCallback(juce::ChangeBroadcaster* source) override;
    void timerCallback() override;

    juce::String setDeviceType(const juce::String& type);
    juce::String setDevice(const juce::String& kind, const juce::String& name);
    juce::String setChannelGroup(bool input, int group);
    juce::String setSampleRate(double rate);
    juce::String setBufferSize(int size);
    juce::String setInputMuted(bool muted);
    juce::String showControlPanel();
    juce::String reopenDevice();
    juce::String requestInputPermission();
    juce::String setMidiInputEnabled(const juce::String& identifier, bool enabled);
    juce::String setMidiOutput(const juce::String& identifier);
    void watchLevels(bool enabled);

    void sendAudioDeviceState(const juce::String& error, bool rescan);
    // The state object of "audioDeviceState".
    nlohmann::ordered_json buildAudioDeviceState(bool rescan);

    // Reconciles the open MIDI devices with the remembered ones (also on device-list change).
    void watchMidiDevices();

    const juce::Array<juce::MidiDeviceInfo>& getRememberedMidiInputs() const noexcept { return rememberedMidiInputs; }
    const juce::MidiDeviceInfo& getRememberedMidiOutput() const noexcept { return rememberedMidiOutput; }
    bool isWatchingLevels() const { return isTimerRunning(); }

    // Channel names of one group: "Input 1" + "Input 2" -> "Input 1 + 2".
    static juce::String pairChannelName(const juce::String& first, const juce::String& second);
    // The device-name rule: a microphone input into speakers.
    static bool isFeedbackRiskPair(const juce::String& inputDeviceName, const juce::String& outputDeviceName);

private:
    class MidiListPoller;

    juce::String inputMuteKey() const;
    bool hasFeedbackRisk() const;
    void applyInputMute();
    std::optional<bool> readRememberedInputMute(const juce::String& key) const;
    void storeRememberedInputMute(const juce::String& key, bool muted);
    void saveDeviceState();
    void openDefaultInputIfNeeded();
    int channelGroupSize(bool input) const;
    juce::PropertySet* settingsStore() const;

    void restoreMidiDeviceSelection();
    void saveMidiDeviceSelection();

    juce::StandalonePluginHolder& holder;
    juce::AudioDeviceManager& deviceManager;
    SendFunction sendToUi;
    juce::AudioDeviceManager::LevelMeter::Ptr inputLevelMeter;
    std::uint32_t levelWatchDeadlineMs = 0;
    juce::String lastInputMuteKey;
    bool managesMidiDevices = false;
    std::unique_ptr<MidiDeviceLayer> midi;
    juce::Array<juce::MidiDeviceInfo> rememberedMidiInputs;
    juce::MidiDeviceInfo rememberedMidiOutput;
    std::unique_ptr<MidiListPoller> midiDeviceListConnection;

    JUCE_DECLARE_WEAK_REFERENCEABLE(StandaloneAudioSettings)
};

} // namespace tonewell::standalone
