#pragma once

// What the MIDI device selection needs of the device layer, so the selection logic can be
// exercised without an ALSA sequencer. The real layer is the standalone holder's
// juce::AudioDeviceManager plus JUCE's MIDI device lists.
//
// Message thread. Implementations may allocate.

#include <juce_audio_devices/juce_audio_devices.h>

#include <optional>

namespace tonewell::standalone {

class MidiDeviceLayer {
public:
    virtual ~MidiDeviceLayer() = default;
    virtual juce::Array<juce::MidiDeviceInfo> availableInputs() = 0;
    virtual juce::Array<juce::MidiDeviceInfo> availableOutputs() = 0;
    virtual bool isInputEnabled(const juce::String& identifier) = 0;
    // Opens or closes the input; the device manager broadcasts a change.
    virtual void setInputEnabled(const juce::String& identifier, bool enabled) = 0;
    // Empty closes the output.
    virtual void setDefaultOutput(const juce::String& identifier) = 0;
    virtual juce::String defaultOutputIdentifier() = 0;
    // The device info of the default output when one is open.
    virtual std::optional<juce::MidiDeviceInfo> openDefaultOutput() = 0;
};

// The device manager's MIDI side.
class JuceMidiDeviceLayer final : public MidiDeviceLayer {
public:
    explicit JuceMidiDeviceLayer(juce::AudioDeviceManager& manager) : manager_(manager) {}

    juce::Array<juce::MidiDeviceInfo> availableInputs() override { return juce::MidiInput::getAvailableDevices(); }
    juce::Array<juce::MidiDeviceInfo> availableOutputs() override { return juce::MidiOutput::getAvailableDevices(); }
    bool isInputEnabled(const juce::String& identifier) override { return manager_.isMidiInputDeviceEnabled(identifier); }
    void setInputEnabled(const juce::String& identifier, bool enabled) override
    {
        manager_.setMidiInputDeviceEnabled(identifier, enabled);
    }
    void setDefaultOutput(const juce::String& identifier) override { manager_.setDefaultMidiOutputDevice(identifier); }
    juce::String defaultOutputIdentifier() override { return manager_.getDefaultMidiOutputIdentifier(); }
    std::optional<juce::MidiDeviceInfo> openDefaultOutput() override
    {
        if (auto* output = manager_.getDefaultMidiOutput())
            return output->getDeviceInfo();
        return std::nullopt;
    }

private:
    juce::AudioDeviceManager& manager_;
};

// The first entry with the wanted identifier, else (for a non-empty wanted name) the first
// with the wanted name; compared exactly.
std::optional<juce::MidiDeviceInfo> findMidiDevice(const juce::Array<juce::MidiDeviceInfo>& devices,
                                                   const juce::MidiDeviceInfo& wanted);
// {"name", "identifier"} of an object (missing or non-string members read empty); an empty
// info for anything else.
juce::MidiDeviceInfo midiDeviceFromJson(const juce::var& value);
inline bool isEmptyMidiDevice(const juce::MidiDeviceInfo& info)
{
    return info.name.isEmpty() && info.identifier.isEmpty();
}

} // namespace tonewell::standalone
