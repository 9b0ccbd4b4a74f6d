/*
 * Stands in for the audio and MIDI hardware, so that device handling can be tested on any machine.
 * The device type hands out names and creates devices, and a device looks up its channels by those
 * names in one shared table. Opening a device stores the setup it was asked for, and start and
 * stop only tell the callback about the change, with no audio thread behind them. The MIDI layer
 * reads the port lists afresh on each call, so a test plugs or unplugs a port by editing them.
 */
#pragma once

// A device layer without hardware: one JUCE device type whose devices open instantly and
// never call back with audio, and a MIDI layer whose ports the test plugs and unplugs.

#include "standalone/MidiDeviceLayer.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <map>
#include <memory>
#include <optional>
#include <utility>

namespace tonewell::standalone::test {

// Built on the first call and shared by all devices afterwards. A name offered by the device type
// needs an entry here, or its device will have no channels.
inline const std::map<juce::String, juce::StringArray>& FakeChannelNames()
{
    static const std::map<juce::String, juce::StringArray> names{
        {"Microphone Array (Realtek)", {"Input 1", "Input 2", "Input 3"}},
        {"USB Interface", {"In1", "In2"}},
        {"Speakers (Realtek)", {"Left", "Right"}},
        {"Headphones", {"Left", "Right"}},
    };
    return names;
}

class FakeAudioDevice final : public juce::AudioIODevice {
public:
    // A device is named after its output and takes the input's name only when it has no output.
    FakeAudioDevice(const juce::String& output, const juce::String& input)
        : juce::AudioIODevice(output.isNotEmpty() ? output : input, "Fake Audio"), output_(output), input_(input)
    {
    }
    // Closing here makes sure a callback that is still attached hears that the device stopped.
    ~FakeAudioDevice() override { close(); }

    juce::StringArray getOutputChannelNames() override { return namesOf(output_); }
    juce::StringArray getInputChannelNames() override { return namesOf(input_); }
    juce::Array<double> getAvailableSampleRates() override { return {44100.0, 48000.0}; }
    juce::Array<int> getAvailableBufferSizes() override { return {64, 128, 256, 512}; }
    int getDefaultBufferSize() override { return 256; }
    juce::String open(const juce::BigInteger& inputs, const juce::BigInteger& outputs, double rate, int size) override
    {
        activeInputs_ = inputs;
        // Clears the 64 bits from the first channel that does not exist, so a mask asking for too
        // much is cut to the device: with two inputs, bits 2 to 65 go.
        activeInputs_.setRange(getInputChannelNames().size(), 64, false);
        activeOutputs_ = outputs;
        activeOutputs_.setRange(getOutputChannelNames().size(), 64, false);
        // A rate or size of zero or less means no preference and takes the default.
        rate_ = rate > 0 ? rate : 44100.0;
        size_ = size > 0 ? size : 256;
        open_ = true;
        // An empty string is JUCE's sign that opening worked.
        return {};
    }
    void close() override
    {
        stop();
        open_ = false;
    }
    bool isOpen() override { return open_; }
    void start(juce::AudioIODeviceCallback* callback) override
    {
        // A null callback, or a second start while one is attached, is ignored. The callback is
        // stored before it is told, so isPlaying() is already true inside audioDeviceAboutToStart.
        if (callback != nullptr && callback_ == nullptr) {
            callback_ = callback;
            callback_->audioDeviceAboutToStart(this);
        }
    }
    void stop() override
    {
        // The member is cleared before the call, so a callback that stops the device again from
        // within, or a later close(), does not cause a second notice.
        if (auto* callback = std::exchange(callback_, nullptr))
            callback->audioDeviceStopped();
    }
    bool isPlaying() override { return callback_ != nullptr; }
    juce::String getLastError() override { return {}; }
    int getCurrentBufferSizeSamples() override { return size_; }
    double getCurrentSampleRate() override { return rate_; }
    int getCurrentBitDepth() override { return 24; }
    juce::BigInteger getActiveOutputChannels() const override { return activeOutputs_; }
    juce::BigInteger getActiveInputChannels() const override { return activeInputs_; }
    // Fixed, nonzero and different from the input latency, so a test can tell which of the two it
    // was shown.
    int getOutputLatencyInSamples() override { return 20; }
    int getInputLatencyInSamples() override { return 10; }
    int getXRunCount() const noexcept override { return 3; }

private:
    static juce::StringArray namesOf(const juce::String& device)
    {
        const auto it = FakeChannelNames().find(device);
        // An empty name, as for a device without an input, also ends here and gives no channels.
        return it != FakeChannelNames().end() ? it->second : juce::StringArray();
    }

    juce::String output_;
    juce::String input_;
    juce::BigInteger activeInputs_;
    juce::BigInteger activeOutputs_;
    double rate_ = 44100.0;
    int size_ = 256;
    bool open_ = false;
    juce::AudioIODeviceCallback* callback_ = nullptr;
};

// Models three kinds of driver: one with separate input and output lists, one with a single device
// for both directions, and one that finds nothing.
class FakeAudioDeviceType final : public juce::AudioIODeviceType {
public:
    // Without devices, it is a driver that finds no hardware.
    explicit FakeAudioDeviceType(juce::String name = "Fake Audio", bool separate = true, bool devices = true)
        : juce::AudioIODeviceType(std::move(name)), separate_(separate), devices_(devices)
    {
    }
    void scanForDevices() override { ++scans; }
    juce::StringArray getDeviceNames(bool wantInputNames) const override
    {
        if (!devices_)
            return {};
        if (!separate_)
            return {"USB Interface"};
        return wantInputNames ? juce::StringArray{"Microphone Array (Realtek)", "USB Interface"}
                              : juce::StringArray{"Speakers (Realtek)", "Headphones", "USB Interface"};
    }
    // −1 tells the caller that there is no default device.
    int getDefaultDeviceIndex(bool) const override { return devices_ ? 0 : -1; }
    int getIndexOfDevice(juce::AudioIODevice* device, bool asInput) const override
    {
        return device != nullptr ? getDeviceNames(asInput).indexOf(device->getName()) : -1;
    }
    bool hasSeparateInputsAndOutputs() const override { return separate_; }
    juce::AudioIODevice* createDevice(const juce::String& output, const juce::String& input) override
    {
        // Ownership passes to the caller, as JUCE expects of createDevice. The names are not
        // checked against the lists.
        return new FakeAudioDevice(output, input);
    }

    // Counts the scans, so a test can see whether a rescan took place.
    int scans = 0;

private:
    bool separate_;
    bool devices_;
};

// MIDI ports the test controls; "enabled" and the default output act like the device
// manager's.
class FakeMidiDeviceLayer final : public MidiDeviceLayer {
public:
    juce::Array<juce::MidiDeviceInfo> inputs;
    juce::Array<juce::MidiDeviceInfo> outputs;
    // Identifiers stay in here when their port disappears from inputs, so a port that is plugged
    // in again is still enabled.
    juce::StringArray enabled;
    juce::String defaultOutput;

    juce::Array<juce::MidiDeviceInfo> availableInputs() override { return inputs; }
    juce::Array<juce::MidiDeviceInfo> availableOutputs() override { return outputs; }
    bool isInputEnabled(const juce::String& identifier) override { return enabled.contains(identifier); }
    void setInputEnabled(const juce::String& identifier, bool on) override
    {
        const bool present = std::any_of(inputs.begin(), inputs.end(),
                                         [&](const auto& input) { return input.identifier == identifier; });
        // Enabling a port that is not plugged in does nothing, while disabling below also works
        // for one that has gone.
        if (on && present)
            enabled.addIfNotAlreadyThere(identifier);
        if (!on)
            enabled.removeString(identifier);
    }
    void setDefaultOutput(const juce::String& identifier) override
    {
        const bool present = std::any_of(outputs.begin(), outputs.end(),
                                         [&](const auto& output) { return output.identifier == identifier; });
        // An unknown identifier clears the default and does not keep the previous one.
        defaultOutput = present ? identifier : juce::String();
    }
    juce::String defaultOutputIdentifier() override { return defaultOutput; }
    std::optional<juce::MidiDeviceInfo> openDefaultOutput() override
    {
        // Looked up at the time of the call, so a default that was unplugged since gives nothing,
        // although its identifier is kept. The test for an empty identifier stops "no default"
        // from matching a port without one.
        for (const auto& output : outputs)
            if (output.identifier == defaultOutput && defaultOutput.isNotEmpty())
                return output;
        return std::nullopt;
    }
};

} // namespace tonewell::standalone::test
