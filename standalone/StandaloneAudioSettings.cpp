/*
 * Carries JSON requests to the audio device manager and the MIDI layer, and sends JSON messages
 * back through one callback. A request is parsed, dispatched by its action to a setter that
 * returns an empty string on success or an error text, and answered with a freshly built state.
 * Changes reported by the device manager take a second path: the input mute is settled for the
 * devices now in use, then the state goes out. MIDI runs beside this: the remembered devices are
 * restored first, then reconciled with the connected ones, at construction and again whenever the
 * polled lists differ.
 */
#include "standalone/StandaloneAudioSettings.h"

#include <cmath>
#include <limits>

namespace tonewell::standalone {
namespace {

using Json = nlohmann::ordered_json;

void logLine(const juce::String& line)
{
    juce::Logger::writeToLog(line);
}

std::string utf8(const juce::String& text)
{
    return text.toStdString();
}

Json stringArray(const juce::StringArray& items)
{
    Json array = Json::array();
    for (const auto& item : items)
        array.push_back(utf8(item));
    return array;
}

// Groups of one or two channels, each shown with one name and active when any of its
// channels is on.
Json channelGroupsToJson(const juce::StringArray& names, const juce::BigInteger& mask, int groupSize)
{
    Json groups = Json::array();
    for (int first = 0; first < names.size(); first += groupSize) {
        // The last group can be short: three names with a group size of 2 give a pair from
        // channels 0 and 1, then channel 2 alone, so names[first + 1] is read only when it exists.
        const int count = std::min(groupSize, names.size() - first);
        const juce::String name = count == 2
                                      ? StandaloneAudioSettings::pairChannelName(names[first], names[first + 1])
                                      : names[first].trim();
        bool active = false;
        // The mask is indexed by channel, not by group, and bits above its highest set one read as
        // false.
        for (int i = first; i < first + count; ++i)
            active = active || mask[i];
        groups.push_back(Json{{"name", utf8(name)}, {"active", active}});
    }
    return groups;
}

// Whole numbers from the page: truncated toward zero, kept inside int.
int truncateToInt(double value)
{
    // NaN passes through trunc and clamp unchanged, and casting it to int is undefined, so it has
    // to be caught first.
    if (std::isnan(value))
        return 0;
    // The clamp comes before the cast because casting an out-of-range double is undefined too. So
    // 2.9 gives 2, -2.9 gives -2 and 1e12 gives 2147483647.
    const double clamped = std::clamp(std::trunc(value), static_cast<double>(std::numeric_limits<int>::min()),
                                      static_cast<double>(std::numeric_limits<int>::max()));
    return static_cast<int>(clamped);
}

// A hit counts only when neither neighbour is a letter or digit; the start and end of the text
// count as boundaries. The comparison is case-sensitive, so callers lower the case first.
bool containsWholeWord(const juce::String& text, const juce::String& word)
{
    // A rejected hit moves the search on by one character instead of ending it. In "dynamic mic"
    // the hit at 4 fails because of the "a" before it, and the one at 8 succeeds.
    for (int at = text.indexOf(word); at >= 0; at = text.indexOf(at + 1, word)) {
        const bool before = at > 0 && juce::CharacterFunctions::isLetterOrDigit(text[at - 1]);
        const int end = at + word.length();
        const bool after = end < text.length() && juce::CharacterFunctions::isLetterOrDigit(text[end]);
        if (!before && !after)
            return true;
    }
    return false;
}

} // namespace

// Polls the MIDI device lists (this JUCE has no device-list notification) and reconciles
// when they change. Message thread.
class StandaloneAudioSettings::MidiListPoller final : public juce::Timer {
public:
    // The owner must already have its MIDI layer, because the first lists are read here. Taking
    // them now makes the first tick compare with what the owner has just reconciled.
    explicit MidiListPoller(StandaloneAudioSettings& owner) : owner_(&owner)
    {
        lastInputs_ = owner.midi->availableInputs();
        lastOutputs_ = owner.midi->availableOutputs();
        startTimer(kMidiPollIntervalMs);
    }
    ~MidiListPoller() override { stopTimer(); }

    void timerCallback() override
    {
        // The weak reference turns null once the owner clears its master reference, so a tick
        // after that point does nothing.
        auto* owner = owner_.get();
        if (owner == nullptr)
            return;
        auto inputs = owner->midi->availableInputs();
        auto outputs = owner->midi->availableOutputs();
        if (inputs == lastInputs_ && outputs == lastOutputs_)
            return;
        // The lists are stored before the reconcile and whatever its outcome, so a device that
        // fails to open is tried again at the next list change, not on each tick.
        lastInputs_ = std::move(inputs);
        lastOutputs_ = std::move(outputs);
        owner->watchMidiDevices();
    }

private:
    juce::WeakReference<StandaloneAudioSettings> owner_;
    juce::Array<juce::MidiDeviceInfo> lastInputs_;
    juce::Array<juce::MidiDeviceInfo> lastOutputs_;
};

// The whole list is searched by identifier before names are tried, so an exact match wins over an
// earlier device with the same name. Looking for "Keys" with identifier a1 among "Keys"/b2 and
// "Pads"/a1 returns the second. The name pass finds a device whose identifier has changed; among
// equal names the first one wins.
std::optional<juce::MidiDeviceInfo> findMidiDevice(const juce::Array<juce::MidiDeviceInfo>& devices,
                                                   const juce::MidiDeviceInfo& wanted)
{
    for (const auto& device : devices)
        if (device.identifier == wanted.identifier)
            return device;
    if (wanted.name.isNotEmpty())
        for (const auto& device : devices)
            if (device.name == wanted.name)
                return device;
    return std::nullopt;
}

juce::MidiDeviceInfo midiDeviceFromJson(const juce::var& value)
{
    // Anything but an object gives an empty device, and a field that is missing or not a string
    // becomes an empty string, so damaged settings can't put other types into the device info.
    if (!value.isObject())
        return {};
    const juce::var name = value["name"];
    const juce::var identifier = value["identifier"];
    return juce::MidiDeviceInfo(name.isString() ? name.toString() : juce::String(),
                                identifier.isString() ? identifier.toString() : juce::String());
}

// The holder must outlive this object, which keeps references to it and to its device manager. The
// order in the body matters: the MIDI selection is restored before the first reconcile, which
// would otherwise close inputs that are open but not yet remembered, and the poller starts last so
// that its first lists match the reconciled state.
StandaloneAudioSettings::StandaloneAudioSettings(juce::StandalonePluginHolder& holderToUse, SendFunction send,
                                                 std::unique_ptr<MidiDeviceLayer> midiLayer)
    : holder(holderToUse), deviceManager(holderToUse.deviceManager), sendToUi(std::move(send)),
      midi(midiLayer ? std::move(midiLayer) : std::make_unique<JuceMidiDeviceLayer>(holderToUse.deviceManager))
{
    deviceManager.addChangeListener(this);
    // When the holder opens MIDI devices by itself, this class neither remembers nor reconciles
    // them; otherwise the two would work against each other.
    managesMidiDevices = !holder.autoOpenMidiDevices;
    if (managesMidiDevices) {
        restoreMidiDeviceSelection();
        watchMidiDevices();
        midiDeviceListConnection = std::make_unique<MidiListPoller>(*this);
    }
    // A device opened before the listener was added may bring no further change callback, so the
    // mute is settled once here.
    applyInputMute();
}

StandaloneAudioSettings::~StandaloneAudioSettings()
{
    // The timer goes first because its callback uses the meter and the device manager.
    stopTimer();
    inputLevelMeter = nullptr;
    deviceManager.removeChangeListener(this);
    // Clearing the master reference before the members go away makes the poller's weak reference
    // null while this object is still whole.
    masterReference.clear();
    midiDeviceListConnection.reset();
}

juce::PropertySet* StandaloneAudioSettings::settingsStore() const
{
    // May be null when the holder has no settings, so callers check it before use.
    return holder.settings.get();
}

void StandaloneAudioSettings::handleAudioDeviceRequest(const std::string& requestText)
{
    // With exceptions turned off, a parse failure gives a discarded value, which is not an object
    // and so ends in the same branch as valid JSON of another kind. Such a request gets no answer,
    // only a log line.
    const Json request = Json::parse(requestText, nullptr, false);
    if (!request.is_object()) {
        logLine("[audio] ignoring a malformed audioDevice request");
        return;
    }
    // The three readers treat a value of the wrong type like a missing one, so a bad field leads
    // to a default or to the setter's own error and never to a JSON type exception.
    const auto text = [&](const char* key) {
        const auto it = request.find(key);
        return it != request.end() && it->is_string() ? juce::String(it->get<std::string>()) : juce::String();
    };
    const auto number = [&](const char* key) -> std::optional<double> {
        const auto it = request.find(key);
        if (it == request.end() || !it->is_number())
            return std::nullopt;
        return it->get<double>();
    };
    const auto flag = [&](const char* key, bool fallback) {
        const auto it = request.find(key);
        return it != request.end() && it->is_boolean() ? it->get<bool>() : fallback;
    };

    const juce::String action = text("action");
    if (action == "getState") {
        // This is the one request that can ask for a rescan of the hardware; the answers to the
        // setters use the device lists as they are.
        sendAudioDeviceState({}, flag("rescan", false));
        return;
    }
    if (action == "watchLevels") {
        // Watching levels has no state answer; the level messages themselves are the reply.
        watchLevels(flag("enabled", true));
        return;
    }

    juce::String error;
    // In this chain a missing number becomes a value with a defined result: a group of -1 clears
    // the channels of that direction, while a rate or buffer size of 0 is refused by its setter. A
    // missing "muted" means muted.
    if (action == "setDeviceType")
        error = setDeviceType(text("deviceType"));
    else if (action == "setDevice")
        error = setDevice(text("kind"), text("name"));
    else if (action == "setInputChannels" || action == "setOutputChannels")
        error = setChannelGroup(action == "setInputChannels", number("group") ? truncateToInt(*number("group")) : -1);
    else if (action == "setSampleRate")
        error = setSampleRate(number("sampleRate").value_or(0.0));
    else if (action == "setBufferSize")
        error = setBufferSize(truncateToInt(number("bufferSize").value_or(0.0)));
    else if (action == "setInputMuted")
        error = setInputMuted(flag("muted", true));
    else if (action == "playTestTone") {
        // The device is checked here because playTestSound returns nothing that could be reported
        // as an error.
        if (deviceManager.getCurrentAudioDevice() == nullptr)
            error = "No output device is open.";
        else
            deviceManager.playTestSound();
    } else if (action == "showControlPanel")
        error = showControlPanel();
    else if (action == "resetDevice")
        error = reopenDevice();
    else if (action == "requestInputPermission")
        error = requestInputPermission();
    else if (action == "setMidiInputEnabled")
        error = setMidiInputEnabled(text("identifier"), flag("enabled", true));
    else if (action == "setMidiOutput")
        error = setMidiOutput(text("identifier"));
    else
        error = "Unknown audio device action: " + action;

    if (error.isNotEmpty())
        logLine("[audio] " + action + " failed: " + error);
    // The state is sent after failures as well, so the page can drop a choice that didn't take
    // effect and show what is really in use.
    sendAudioDeviceState(error, false);
}

void StandaloneAudioSettings::changeListenerCallback(juce::ChangeBroadcaster*)
{
    // The mute is settled before the state is built, so the message already carries the value that
    // belongs to the new device.
    applyInputMute();
    sendAudioDeviceState({}, false);
}

void StandaloneAudioSettings::sendAudioDeviceState(const juce::String& error, bool rescan)
{
    // Calling an empty std::function throws, so without a receiver nothing is built or sent. In
    // the message an empty error text means success.
    if (!sendToUi)
        return;
    Json message;
    message["type"] = "audioDeviceState";
    message["available"] = true;
    message["error"] = utf8(error);
    message["state"] = buildAudioDeviceState(rescan);
    sendToUi(juce::String(message.dump()));
}

nlohmann::ordered_json StandaloneAudioSettings::buildAudioDeviceState(bool rescan)
{
    Json state;
    Json types = Json::array();
    for (auto* type : deviceManager.getAvailableDeviceTypes())
        types.push_back(utf8(type->getTypeName()));
    auto* type = deviceManager.getCurrentDeviceTypeObject();
    // The rescan has to come before the device names are read below, or the answer would still
    // show the old lists.
    if (type != nullptr && rescan)
        type->scanForDevices();
    const auto setup = deviceManager.getAudioDeviceSetup();
    auto* device = deviceManager.getCurrentAudioDevice();
    // A device can exist without being open. Its names, rates and sizes are still listed then, but
    // the current rate, buffer size and latencies are reported as 0.
    const bool open = device != nullptr && device->isOpen();

    state["deviceTypes"] = types;
    state["deviceType"] = utf8(deviceManager.getCurrentAudioDeviceType());
    state["separateIO"] = type == nullptr || type->hasSeparateInputsAndOutputs();
    state["inputDevices"] = type != nullptr ? stringArray(type->getDeviceNames(true)) : Json::array();
    state["outputDevices"] = type != nullptr ? stringArray(type->getDeviceNames(false)) : Json::array();
    state["inputDevice"] = utf8(setup.inputDeviceName);
    state["outputDevice"] = utf8(setup.outputDeviceName);
    state["deviceOpen"] = open;
    // The names come from the device and the active flags from the setup's mask. The group size
    // must be the one setChannelGroup uses, because the page sends back the index of a group in
    // this list.
    state["inputChannels"] = device != nullptr
                                 ? channelGroupsToJson(device->getInputChannelNames(), setup.inputChannels,
                                                       channelGroupSize(true))
                                 : Json::array();
    state["outputChannels"] = device != nullptr
                                  ? channelGroupsToJson(device->getOutputChannelNames(), setup.outputChannels,
                                                        channelGroupSize(false))
                                  : Json::array();
    Json rates = Json::array();
    Json sizes = Json::array();
    if (device != nullptr) {
        for (double rate : device->getAvailableSampleRates())
            rates.push_back(rate);
        for (int size : device->getAvailableBufferSizes())
            sizes.push_back(size);
    }
    state["sampleRates"] = rates;
    state["bufferSizes"] = sizes;
    state["sampleRate"] = open ? device->getCurrentSampleRate() : 0.0;
    state["bufferSize"] = open ? device->getCurrentBufferSizeSamples() : 0;
    state["inputLatency"] = open ? device->getInputLatencyInSamples() : 0;
    state["outputLatency"] = open ? device->getOutputLatencyInSamples() : 0;
    state["hasControlPanel"] = device != nullptr && device->hasControlPanel();
    state["canMuteInput"] = holder.getProcessorHasPotentialFeedbackLoop();
    state["inputMuted"] = static_cast<bool>(holder.shouldMuteInput.getValue());
    state["feedbackRisk"] = hasFeedbackRisk();
    state["inputPermission"] = "granted";
    Json midiInputs = Json::array();
    for (const auto& input : midi->availableInputs())
        midiInputs.push_back(Json{{"identifier", utf8(input.identifier)},
                                  {"name", utf8(input.name)},
                                  {"enabled", midi->isInputEnabled(input.identifier)}});
    Json midiOutputs = Json::array();
    for (const auto& output : midi->availableOutputs())
        midiOutputs.push_back(Json{{"identifier", utf8(output.identifier)}, {"name", utf8(output.name)}});
    state["midiInputs"] = midiInputs;
    state["midiOutputs"] = midiOutputs;
    state["midiOutput"] = utf8(midi->defaultOutputIdentifier());
    state["showMidiOutput"] = holder.processor != nullptr && holder.processor->producesMidi();
    return state;
}

// The size follows the processor's first bus in that direction: 1 for a bus of at most one
// channel, otherwise 2. Without a processor or such a bus it falls back to pairs.
int StandaloneAudioSettings::channelGroupSize(bool input) const
{
    if (holder.processor == nullptr)
        return 2;
    auto* bus = holder.processor->getBus(input, 0);
    if (bus == nullptr)
        return 2;
    return bus->getNumberOfChannels() <= 1 ? 1 : 2;
}

juce::String StandaloneAudioSettings::pairChannelName(const juce::String& first, const juce::String& second)
{
    // Counts the shared leading characters, stopping before the last character of the first name
    // so that its own number is not swallowed.
    int common = 0;
    while (common < first.length() - 1 && common < second.length() && first[common] == second[common])
        ++common;
    // The shared part is cut back to a whitespace boundary, which keeps numbers whole. "Analog 11"
    // and "Analog 12" share "Analog 1", cut back to "Analog ", so the result is "Analog 11 + 12"
    // and not "Analog 11 + 2". With nothing in common, "Left" and "Right" give "Left + Right".
    juce::String part = first.substring(0, common);
    while (part.isNotEmpty() && !juce::CharacterFunctions::isWhitespace(part.getLastCharacter()))
        part = part.dropLastCharacters(1);
    return first.trim() + " + " + second.substring(part.length()).trim();
}

bool StandaloneAudioSettings::isFeedbackRiskPair(const juce::String& inputDeviceName,
                                                 const juce::String& outputDeviceName)
{
    // The short form "mic" must stand as a whole word, since it also occurs inside words such as
    // "dynamic"; the longer phrases may appear anywhere in the name.
    const juce::String input = inputDeviceName.toLowerCase();
    const bool microphone = input.contains("microphone") || input.contains("mic array")
                            || containsWholeWord(input, "mic");
    if (!microphone)
        return false;
    const juce::String output = outputDeviceName.toLowerCase();
    return output.contains("speaker") || output.contains("built-in output");
}

bool StandaloneAudioSettings::hasFeedbackRisk() const
{
    auto* device = deviceManager.getCurrentAudioDevice();
    // Feedback needs sound going both ways, so a device without an active input or without an
    // active output carries no risk, whatever its name.
    if (device == nullptr || device->getActiveInputChannels().isZero() || device->getActiveOutputChannels().isZero())
        return false;
    const auto setup = deviceManager.getAudioDeviceSetup();
    return isFeedbackRiskPair(setup.inputDeviceName, setup.outputDeviceName);
}

// The key joins device type, input and output, as in "Type|In|Out", so the same microphone has
// separate mute settings for speakers and headphones. It is empty while no device is open.
juce::String StandaloneAudioSettings::inputMuteKey() const
{
    if (deviceManager.getCurrentAudioDevice() == nullptr)
        return {};
    const auto setup = deviceManager.getAudioDeviceSetup();
    return deviceManager.getCurrentAudioDeviceType() + "|" + setup.inputDeviceName + "|" + setup.outputDeviceName;
}

// Picks the mute once for each new device combination: a remembered choice comes first, then the
// carried-over single setting, then the feedback rule. Processors without a potential feedback
// loop are left alone.
void StandaloneAudioSettings::applyInputMute()
{
    if (!holder.getProcessorHasPotentialFeedbackLoop())
        return;
    const juce::String key = inputMuteKey();
    // Change callbacks also come for things like a new sample rate. Skipping an unchanged key
    // keeps them from deciding again, and a short spell with no device leaves the last key in
    // place.
    if (key.isEmpty() || key == lastInputMuteKey)
        return;
    lastInputMuteKey = key;
    const bool current = static_cast<bool>(holder.shouldMuteInput.getValue());
    bool target = false;
    if (const auto remembered = readRememberedInputMute(key)) {
        target = *remembered;
    } else if (auto* store = settingsStore();
               store != nullptr && !store->containsKey("quillvaneInputMute") && store->containsKey("shouldMuteInput")) {
        // Settings from before the per-device memory: keep what the user had.
        storeRememberedInputMute(key, current);
        // The mute already has the right value, so there is nothing to apply. Storing it has
        // created the per-device entry, so this branch is not taken again and later combinations
        // reach the feedback rule.
        return;
    } else {
        target = hasFeedbackRisk();
    }
    if (target != current) {
        logLine("[audio] input " + juce::String(target ? "muted" : "unmuted") + " for " + key);
        holder.shouldMuteInput.setValue(target);
    }
}

std::optional<bool> StandaloneAudioSettings::readRememberedInputMute(const juce::String& key) const
{
    auto* store = settingsStore();
    if (store == nullptr || key.isEmpty())
        return std::nullopt;
    // A missing entry, unreadable JSON or a value that isn't a bool all end as "nothing
    // remembered", which the caller keeps apart from a remembered false.
    const juce::var parsed = juce::JSON::parse(store->getValue("quillvaneInputMute"));
    if (auto* object = parsed.getDynamicObject()) {
        const juce::var value = object->getProperty(juce::Identifier(key));
        if (value.isBool())
            return static_cast<bool>(value);
    }
    return std::nullopt;
}

void StandaloneAudioSettings::storeRememberedInputMute(const juce::String& key, bool muted)
{
    auto* store = settingsStore();
    if (store == nullptr || key.isEmpty())
        return;
    // The stored object is read, changed and written back whole so that the entries of other
    // device combinations survive. If it can't be read as an object, a new one is started.
    juce::var parsed = juce::JSON::parse(store->getValue("quillvaneInputMute"));
    if (!parsed.isObject())
        parsed = juce::var(new juce::DynamicObject());
    parsed.getDynamicObject()->setProperty(juce::Identifier(key), muted);
    store->setValue("quillvaneInputMute", juce::JSON::toString(parsed, true));
}

void StandaloneAudioSettings::saveDeviceState()
{
    // The holder first puts the device state into the settings; only then is the file written, at
    // once and not at some later save. A settings store that isn't file-backed, or is null, fails
    // the cast and skips the write.
    holder.saveAudioDeviceState();
    if (auto* file = dynamic_cast<juce::PropertiesFile*>(settingsStore()))
        file->saveIfNeeded();
}

juce::String StandaloneAudioSettings::setDeviceType(const juce::String& type)
{
    // This call returns no error, so success is judged by reading the type back. Passing true
    // marks the change as the user's own choice, which the device manager includes in its saved
    // state.
    deviceManager.setCurrentAudioDeviceType(type, true);
    if (deviceManager.getCurrentAudioDeviceType() != type)
        return "Couldn't switch to " + type + ".";
    saveDeviceState();
    return {};
}

// Changes one side of the setup and leaves the other as it is, unless the kind is "linked" or the
// driver type has no separate inputs and outputs; then both sides get the same name, whatever the
// kind. Default channels are requested along with the new name because the old mask belonged to
// another device. The state is saved only if the device opened.
juce::String StandaloneAudioSettings::setDevice(const juce::String& kind, const juce::String& name)
{
    auto setup = deviceManager.getAudioDeviceSetup();
    auto* type = deviceManager.getCurrentDeviceTypeObject();
    if (kind == "linked" || (type != nullptr && !type->hasSeparateInputsAndOutputs())) {
        setup.inputDeviceName = name;
        setup.outputDeviceName = name;
        setup.useDefaultInputChannels = true;
        setup.useDefaultOutputChannels = true;
    } else if (kind == "input") {
        setup.inputDeviceName = name;
        setup.useDefaultInputChannels = true;
    } else if (kind == "output") {
        setup.outputDeviceName = name;
        setup.useDefaultOutputChannels = true;
    } else {
        return "Unknown device kind: " + kind;
    }
    const juce::String error = deviceManager.setAudioDeviceSetup(setup, true);
    if (error.isEmpty())
        saveDeviceState();
    return error;
}

juce::String StandaloneAudioSettings::setChannelGroup(bool input, int group)
{
    auto* device = deviceManager.getCurrentAudioDevice();
    if (device == nullptr)
        return "No audio device is open.";
    const juce::StringArray names = input ? device->getInputChannelNames() : device->getOutputChannelNames();
    const int size = channelGroupSize(input);
    juce::BigInteger mask;
    // A negative group leaves the mask empty, which turns off the channels of that direction.
    if (group >= 0) {
        // The product is formed in 64 bits because a group index near the int limit would overflow
        // when doubled. With three channels and a size of 2, group 1 starts at 2 and sets just
        // that one bit, while group 2 starts at 4 and is refused.
        const juce::int64 first = static_cast<juce::int64>(group) * size;
        if (first >= names.size())
            return "Those channels no longer exist.";
        const int start = static_cast<int>(first);
        mask.setRange(start, std::min(size, names.size() - start), true);
    }
    auto setup = deviceManager.getAudioDeviceSetup();
    if (input) {
        setup.inputChannels = mask;
        // The mask is ignored while the default-channels flag is on, so the flag has to be cleared
        // with it.
        setup.useDefaultInputChannels = false;
    } else {
        setup.outputChannels = mask;
        setup.useDefaultOutputChannels = false;
    }
    const juce::String error = deviceManager.setAudioDeviceSetup(setup, true);
    if (error.isNotEmpty())
        return error;
    saveDeviceState();
    return {};
}

juce::String StandaloneAudioSettings::setSampleRate(double rate)
{
    // Written as a negated comparison so that NaN is refused as well as zero and negative rates.
    if (!(rate > 0.0))
        return "Invalid sample rate.";
    auto setup = deviceManager.getAudioDeviceSetup();
    setup.sampleRate = rate;
    const juce::String error = deviceManager.setAudioDeviceSetup(setup, true);
    if (error.isEmpty())
        saveDeviceState();
    return error;
}

juce::String StandaloneAudioSettings::setBufferSize(int size)
{
    if (size < 1)
        return "Invalid buffer size.";
    auto setup = deviceManager.getAudioDeviceSetup();
    setup.bufferSize = size;
    const juce::String error = deviceManager.setAudioDeviceSetup(setup, true);
    if (error.isEmpty())
        saveDeviceState();
    return error;
}

juce::String StandaloneAudioSettings::setInputMuted(bool muted)
{
    holder.shouldMuteInput.setValue(muted);
    // Recording the key marks this combination as settled, so the next change callback doesn't
    // override the user's choice. Without an open device the key is empty: the mute applies but is
    // not remembered, and the next device to open is judged afresh.
    lastInputMuteKey = inputMuteKey();
    if (lastInputMuteKey.isNotEmpty())
        storeRememberedInputMute(lastInputMuteKey, muted);
    saveDeviceState();
    return {};
}

juce::String StandaloneAudioSettings::showControlPanel()
{
    auto* device = deviceManager.getCurrentAudioDevice();
    if (device == nullptr || !device->hasControlPanel())
        return "This driver has no control panel.";
    bool changed = false;
    {
        // Keeps the main window from taking input while the driver's panel is up.
        juce::Component blocker;
        blocker.setOpaque(true);
        blocker.addToDesktop(0);
        blocker.enterModalState(false);
        // The call returns once the panel is closed, with true if the device must be reopened for
        // the new settings to take effect.
        changed = device->showControlPanel();
        blocker.exitModalState(0);
        blocker.removeFromDesktop();
    }
    // The reopening waits until the blocker is gone. It also destroys the device, so the pointer
    // above must not be used after it.
    return changed ? reopenDevice() : juce::String();
}

juce::String StandaloneAudioSettings::reopenDevice()
{
    // Closing first is required: restartLastAudioDevice does nothing while a device is still open.
    // It then opens the last setup again.
    deviceManager.closeAudioDevice();
    deviceManager.restartLastAudioDevice();
    if (deviceManager.getCurrentAudioDevice() == nullptr)
        return "Couldn't reopen the audio device.";
    return {};
}

juce::String StandaloneAudioSettings::requestInputPermission()
{
    openDefaultInputIfNeeded();
    return {};
}

void StandaloneAudioSettings::openDefaultInputIfNeeded()
{
    // The current state is saved first because the reload reads it back from the settings, this
    // time with input channels enabled.
    holder.saveAudioDeviceState();
    holder.reloadAudioDeviceState(true, {}, nullptr);
    auto setup = deviceManager.getAudioDeviceSetup();
    auto* type = deviceManager.getCurrentDeviceTypeObject();
    // The reload may already have brought an input back. A default is chosen only if none is named
    // and the driver type handles inputs separately.
    if (setup.inputDeviceName.isEmpty() && type != nullptr && type->hasSeparateInputsAndOutputs()) {
        const auto inputs = type->getDeviceNames(true);
        if (!inputs.isEmpty()) {
            // The default index is forced into the list's range: a negative one becomes 0 and one
            // past the end becomes the last entry. The list is known not to be empty here.
            const int index = std::max(0, type->getDefaultDeviceIndex(true));
            setup.inputDeviceName = inputs[std::min(index, inputs.size() - 1)];
            setup.useDefaultInputChannels = true;
            const juce::String error = deviceManager.setAudioDeviceSetup(setup, true);
            if (error.isNotEmpty())
                logLine("[audio] opening the default input failed: " + error);
        }
    }
    saveDeviceState();
}

void StandaloneAudioSettings::watchLevels(bool enabled)
{
    if (!enabled) {
        stopTimer();
        inputLevelMeter = nullptr;
        return;
    }
    // Each call moves the deadline 5000 ms ahead, so the page has to repeat its request within
    // that time, and a page that goes away stops the stream without saying so.
    levelWatchDeadlineMs = juce::Time::getMillisecondCounter() + kLevelLeaseMs;
    // The device manager measures levels only while someone holds this reference, which is why it
    // is taken here and dropped when watching ends.
    if (inputLevelMeter == nullptr)
        inputLevelMeter = deviceManager.getInputLevelGetter();
    if (!isTimerRunning())
        startTimer(kLevelIntervalMs);
}

void StandaloneAudioSettings::timerCallback()
{
    // Signed difference: the millisecond counter wraps after about 49 days.
    const std::uint32_t now = juce::Time::getMillisecondCounter();
    // For example, at 4294967000 a lease of 5000 ms wraps to a deadline of 4704. The unsigned
    // difference read as signed is -5000, so the lease is still running, where a plain comparison
    // would end it at once.
    if (static_cast<std::int32_t>(now - levelWatchDeadlineMs) > 0) {
        stopTimer();
        inputLevelMeter = nullptr;
        return;
    }
    if (!sendToUi || inputLevelMeter == nullptr)
        return;
    const float level = static_cast<float>(inputLevelMeter->getCurrentLevel());
    // Converts the linear level to decibels with a floor of -100, so 1.0 gives 0 and 0.5 about -6.
    // Zero is handled apart because its logarithm is minus infinity, which JSON can't hold as a
    // number.
    const float input = level <= 0.0f ? -100.0f : std::max(-100.0f, 20.0f * std::log10(level));
    auto* device = deviceManager.getCurrentAudioDevice();
    Json message;
    message["type"] = "audioDeviceLevels";
    message["input"] = input;
    // -1 tells the page that no device is there to count, as distinct from a count of 0.
    message["xruns"] = device != nullptr ? device->getXRunCount() : -1;
    sendToUi(juce::String(message.dump()));
}

// --- MIDI devices ---

void StandaloneAudioSettings::restoreMidiDeviceSelection()
{
    // Sources are tried in order: this class's own entry, which is final when it parses as an
    // object, then the device manager's saved XML together with whatever is open now. The second
    // way ends with a save, so later starts take the first.
    auto* store = settingsStore();
    if (store != nullptr) {
        if (store->containsKey("quillvaneMidiDevices")) {
            const juce::var stored = juce::JSON::parse(store->getValue("quillvaneMidiDevices"));
            if (auto* object = stored.getDynamicObject()) {
                if (const juce::var inputs = object->getProperty("inputs"); inputs.isArray())
                    for (const auto& element : *inputs.getArray())
                        if (const auto info = midiDeviceFromJson(element); !isEmptyMidiDevice(info))
                            rememberedMidiInputs.add(info);
                if (object->hasProperty("output"))
                    rememberedMidiOutput = midiDeviceFromJson(object->getProperty("output"));
                // Returning here also respects an empty selection: a user who switched everything
                // off doesn't get the currently open devices added back.
                return;
            }
        }
        if (const auto setup = store->getXmlValue("audioSetup")) {
            for (auto* element : setup->getChildWithTagNameIterator("MIDIINPUT")) {
                const juce::MidiDeviceInfo info(element->getStringAttribute("name"),
                                                element->getStringAttribute("identifier"));
                if (!rememberedMidiInputs.contains(info))
                    rememberedMidiInputs.add(info);
            }
            rememberedMidiOutput = juce::MidiDeviceInfo(setup->getStringAttribute("defaultMidiOutput"),
                                                        setup->getStringAttribute("defaultMidiOutputDevice"));
        }
    }
    for (const auto& input : midi->availableInputs())
        if (midi->isInputEnabled(input.identifier) && !rememberedMidiInputs.contains(input))
            rememberedMidiInputs.add(input);
    // An output that is open now takes precedence over the one named in the XML.
    if (const auto output = midi->openDefaultOutput())
        rememberedMidiOutput = *output;
    saveMidiDeviceSelection();
}

void StandaloneAudioSettings::saveMidiDeviceSelection()
{
    auto* store = settingsStore();
    if (store == nullptr)
        return;
    Json inputs = Json::array();
    for (const auto& input : rememberedMidiInputs)
        inputs.push_back(Json{{"identifier", utf8(input.identifier)}, {"name", utf8(input.name)}});
    const Json value{{"inputs", inputs},
                     {"output",
                      Json{{"identifier", utf8(rememberedMidiOutput.identifier)}, {"name", utf8(rememberedMidiOutput.name)}}}};
    store->setValue("quillvaneMidiDevices", juce::String(value.dump()));
}

// Compares the remembered selection with the connected devices and acts only on differences, so
// repeated calls leave settled devices alone. A device that is absent stays remembered, which is
// how it is reopened when it comes back.
void StandaloneAudioSettings::watchMidiDevices()
{
    bool changed = false;
    juce::StringArray wanted;
    const auto available = midi->availableInputs();
    for (auto& remembered : rememberedMidiInputs) {
        if (const auto match = findMidiDevice(available, remembered)) {
            // The match was by name alone, so the device has a new identifier. The remembered
            // entry takes it over, through the reference, and the selection is saved at the end.
            if (match->identifier != remembered.identifier) {
                remembered = *match;
                changed = true;
            }
            // Two remembered entries can match the same device by name, so duplicates are dropped.
            wanted.addIfNotAlreadyThere(match->identifier);
        } else if (midi->isInputEnabled(remembered.identifier)) {
            logLine("[audio] MIDI input went away: " + remembered.name);
            midi->setInputEnabled(remembered.identifier, false);
        }
    }
    // This pass covers connected inputs: wanted ones that are closed are opened, and open ones
    // that aren't wanted are closed. Absent ones were dealt with above.
    for (const auto& input : available) {
        const bool enabled = midi->isInputEnabled(input.identifier);
        if (wanted.contains(input.identifier)) {
            if (!enabled) {
                logLine("[audio] reopening MIDI input " + input.name);
                midi->setInputEnabled(input.identifier, true);
            }
        } else if (enabled) {
            midi->setInputEnabled(input.identifier, false);
        }
    }
    // Stays empty when no output is remembered or the remembered one is absent, and an empty
    // identifier stands for no output.
    juce::String target;
    if (!isEmptyMidiDevice(rememberedMidiOutput)) {
        if (const auto match = findMidiDevice(midi->availableOutputs(), rememberedMidiOutput)) {
            if (match->identifier != rememberedMidiOutput.identifier) {
                rememberedMidiOutput = *match;
                changed = true;
            }
            target = match->identifier;
        }
    }
    if (target != midi->defaultOutputIdentifier()) {
        logLine(target.isNotEmpty() ? "[audio] reopening MIDI output " + rememberedMidiOutput.name
                                    : "[audio] MIDI output went away: " + rememberedMidiOutput.name);
        midi->setDefaultOutput(target);
    }
    if (changed)
        saveMidiDeviceSelection();
}

juce::String StandaloneAudioSettings::setMidiInputEnabled(const juce::String& identifier, bool enabled)
{
    if (identifier.isEmpty())
        return "No MIDI input given.";
    midi->setInputEnabled(identifier, enabled);
    if (managesMidiDevices) {
        // The entry is removed first in both cases, so enabling an input twice doesn't store it
        // twice. Counting down keeps the remaining indexes valid while entries are removed.
        for (int i = rememberedMidiInputs.size(); --i >= 0;)
            if (rememberedMidiInputs.getReference(i).identifier == identifier)
                rememberedMidiInputs.remove(i);
        // The layer is asked whether the input really opened before it is remembered. The search
        // device has no name, so only the identifier can match, and the full entry with its name
        // is what gets stored.
        if (enabled && midi->isInputEnabled(identifier))
            if (const auto found = findMidiDevice(midi->availableInputs(), juce::MidiDeviceInfo({}, identifier)))
                rememberedMidiInputs.add(*found);
        saveMidiDeviceSelection();
    }
    saveDeviceState();
    return {};
}

juce::String StandaloneAudioSettings::setMidiOutput(const juce::String& identifier)
{
    midi->setDefaultOutput(identifier);
    if (managesMidiDevices) {
        // What is remembered is the output that actually opened, not the one requested; if none
        // did, the entry becomes empty and the reconcile will not look for one.
        rememberedMidiOutput = midi->openDefaultOutput().value_or(juce::MidiDeviceInfo());
        saveMidiDeviceSelection();
    }
    saveDeviceState();
    return {};
}

} // namespace tonewell::standalone
