#pragma once

// The complete state of a hosted plug-in as one line of text: standard Base64 of a small
// little-endian container ("TWLHPST1", version, program, parameter count, state block
// size, the plug-in's own state block, then one entry per automatable parameter).
//
// Free functions with no state of their own. The ones taking a processor call into the
// plug-in, so threading and locking are the caller's business (message thread, under the
// node's instance lock where it applies).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <juce_audio_processors/juce_audio_processors.h>

namespace tonewell {

struct HostedPluginParameterValue {
    std::int32_t parameterIndex = -1; // the parameter's index in the plug-in
    std::string parameterId;          // stable ID of a hosted parameter, else empty
    float value = 0.0f;               // normalised 0..1
};

struct HostedPluginState {
    juce::MemoryBlock stateData;     // verbatim getStateInformation output; may be empty
    std::int32_t currentProgram = -1; // -1: no program recorded
    std::vector<HostedPluginParameterValue> parameters; // automatable ones, plug-in order
};

enum class HostedStateDecodeResult {
    NotAContainer = 0, // no magic: the bytes are a bare state block
    Decoded = 1,
    Malformed = 2, // magic present but unusable; apply none of it
};

// The container accepts at most this many parameter entries.
inline constexpr std::int32_t kMaxHostedParameterEntries = 32768;

// No state bytes, negative program and no parameters.
bool isEmptyHostedPluginState(const HostedPluginState& state);

// Base64 of the container; the empty text for an empty state.
std::string encodeHostedPluginState(const HostedPluginState& state);

// Reads a container; out is reset first in every case and must not be used on Malformed.
HostedStateDecodeResult decodeHostedPluginState(const juce::MemoryBlock& bytes, HostedPluginState& out);

// Strict standard Base64, then JUCE's memory-block text form ("<size>.<data>") as a
// fallback. False when neither reads the text.
bool decodeBase64Text(std::string_view text, juce::MemoryBlock& out);

// True when text is a usable state: a container, or the plug-in's bare state block.
bool decodeHostedPluginStateText(std::string_view text, HostedPluginState& out);

// State block, current program (only with two or more programs) and every automatable
// parameter's value of a live instance.
HostedPluginState buildHostedPluginState(juce::AudioProcessor& instance);

// Writes state block, then program, then the parameters that differ by more than 1e-6;
// returns pluginStateFingerprint of the instance afterwards.
std::string applyHostedPluginState(juce::AudioProcessor& instance, const HostedPluginState& state);

// The automatable parameter an entry refers to, by ID first, then by index; null if none.
juce::AudioProcessorParameter* findHostedParameter(juce::AudioProcessor& instance,
                                                   const HostedPluginParameterValue& entry);

// The parameter ID of a juce::HostedAudioProcessorParameter as UTF-8; empty otherwise.
std::string hostedParameterId(const juce::AudioProcessorParameter& parameter);
std::string hostedParameterId(const juce::AudioProcessorParameter* parameter);

// One line for logs: "program=<n|<none>>, paramCount=<n>, paramHash=0x<16 hex>,
// preview=[<first six values>]".
std::string pluginStateFingerprint(juce::AudioProcessor& instance);

// "0x" + 16 lowercase hex digits of the 64-bit FNV-1a hash of the bytes.
std::string hashTextHex(std::string_view bytes);

} // namespace tonewell
