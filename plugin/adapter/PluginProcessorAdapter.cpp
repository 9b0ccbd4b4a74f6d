#include "plugin/adapter/PluginProcessorAdapter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "engine/dsp/FiniteSamples.h"
#include "engine/mixer/MultiPresetMixer.h"
#include "hosted/JuceHostedPluginEffect.h"
#include "platform/UrlLauncher.h"
#include "plugin/adapter/AutomationSlotParameter.h"
#include "plugin/adapter/ControllerHostAutomation.h"
#include "plugin/adapter/HostStateLoadReport.h"
#include "plugin/adapter/HostParameterLayout.h"
#include "plugin/adapter/PluginEditorFactory.h"
#include "plugin/adapter/StartupLogForwarding.h"
#include "plugin/adapter/UrlProtocolRegistration.h"
#include "plugin/bridge/ResourceRoot.h"
#include "plugin/editor/Prefetcher.h"
#include "storage/AppDataPaths.h"

namespace tonewell {
namespace {

std::filesystem::path ResolveAdapterResourceRoot()
{
    // The shipped folder beside the module comes first; the locator itself tries the
    // environment override before it and the working folder only after it.
    std::vector<std::filesystem::path> candidates;
    const std::filesystem::path module = currentModuleFile();
    if (!module.empty() && !module.parent_path().empty())
        candidates.push_back(module.parent_path());
    return locateResourceRoot(candidates);
}

bool IsMonoOrStereo(const juce::AudioChannelSet& set)
{
    return set == juce::AudioChannelSet::mono() || set == juce::AudioChannelSet::stereo();
}

// "Program 1" ... for every program a snapshot can hold, built once, so the names hosts
// read without a setlist cost no allocation either.
const std::array<juce::String, HostProgramSnapshot::kMaxPrograms>& DefaultProgramNames()
{
    static const auto names = [] {
        std::array<juce::String, HostProgramSnapshot::kMaxPrograms> n;
        for (std::size_t i = 0; i < n.size(); ++i)
            n[i] = "Program " + juce::String(static_cast<int>(i) + 1);
        return n;
    }();
    return names;
}

// The last step of every block the host gets back: whatever made a sample that is not
// finite (the host's own input passed through while bypassed included), it leaves as 0.
void ReplaceNonFiniteOutput(juce::AudioBuffer<float>& buffer, int numSamples) noexcept
{
    for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
        ReplaceNonFinite(buffer.getWritePointer(ch), std::min(numSamples, buffer.getNumSamples()));
}

} // namespace

PluginProcessorAdapter::PluginProcessorAdapter()
    : juce::AudioProcessor(BusesProperties()
                               .withInput("Input", juce::AudioChannelSet::stereo(), true)
                               .withOutput("Output", juce::AudioChannelSet::stereo(), true)),
      controller_(*this)
{
    // Every adapter registers the hosted plug-in type again; the registry keeps one entry.
    tonewell::RegisterJuceHostedPluginEffect();
    // Creating the shared weak pointer here keeps later WeakReferences taken on other
    // threads from racing to create it.
    juce::WeakReference<PluginProcessorAdapter> primeWeakReference(this);
    hostTickTimer_ = std::make_unique<CallbackTimer>([this] {
        controller_.OnHostTick();
        refreshProgramNames();
        refreshHostParameterValues(true);
    });
    DefaultProgramNames();

    InstallStartupLogForwarding();
    resourceRoot_ = ResolveAdapterResourceRoot();
    // The standalone program reads its page files ahead so the first page load is quick.
    if (IsStandalone() && !resourceRoot_.empty())
        Prefetcher::startPrefetch(juce::File(juce::String(resourceRoot_.string())).getChildFile("ui"));

    registerUiRequests();
    controller_.Initialize();
    automationTarget_ = std::make_unique<ControllerHostAutomation>(controller_);
    createAutomationSlotParameters();
    refreshHostParameterValues(false);
    controller_.RefreshHostStateCache();
    refreshProgramNames();
    dispatchUiEvent("uiVisibility", nlohmann::json{{"visible", false}});

    if (juce::MessageManager::getInstanceWithoutCreating() != nullptr)
        hostTickTimer_->startTimer(kHostTickIntervalMs);
}

PluginProcessorAdapter::~PluginProcessorAdapter()
{
    masterReference.clear();
    hostTickTimer_.reset();
}

const juce::String PluginProcessorAdapter::getName() const
{
    return kProductName;
}

// ---------------------------------------------------------------------------------------
// Audio road

void PluginProcessorAdapter::prepareToPlay(double sampleRate, int maximumExpectedSamplesPerBlock)
{
    controller_.PrepareToPlay(sampleRate, maximumExpectedSamplesPerBlock);
    const int ringLength = std::max(1, static_cast<int>(sampleRate));
    if (bypassRing_.getNumChannels() != 2 || bypassRing_.getNumSamples() != ringLength)
        bypassRing_.setSize(2, ringLength);
    bypassRing_.clear();
    bypassWritePosition_ = 0;
    bypassRingPrimed_ = false;
    bypassDry_.setSize(2, std::max(1, maximumExpectedSamplesPerBlock));
    // The bypass switches like a restored state: over the same 20 ms.
    bypassStep_ = 1.0f / static_cast<float>(std::max(
        1L, std::lround(MultiPresetMixer::kStateCrossfadeSeconds * (sampleRate > 0.0 ? sampleRate : 48000.0))));
    bypassPlayed_ = false;
    lastPlayed_.fill(0.0f);
    fadeInPending_ = false;
    resetPending_.store(false, std::memory_order_relaxed);
    preparedBlockSize_ = std::max(1, maximumExpectedSamplesPerBlock);
    prepared_ = true;
}

void PluginProcessorAdapter::releaseResources()
{
    prepared_ = false;
    applyPendingAutomation(true);
    controller_.ReleaseResources();
}

void PluginProcessorAdapter::reset()
{
    // The graphs are the controller's and are reset under its mutex by the next block it
    // processes; this side's own state goes at the start of the next block.
    controller_.RequestReset();
    resetPending_.store(true, std::memory_order_release);
}

void PluginProcessorAdapter::takePendingReset() noexcept
{
    if (!resetPending_.load(std::memory_order_acquire) || !resetPending_.exchange(false, std::memory_order_acq_rel))
        return;
    lastPlayed_.fill(0.0f);
    fadeInPending_ = false;
    bypassRingPrimed_ = false;
    bypassPlayed_ = false;
}

void PluginProcessorAdapter::processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    runBlock(buffer, midi, false);
}

void PluginProcessorAdapter::processBlockBypassed(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    runBlock(buffer, midi, true);
}

void PluginProcessorAdapter::runBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi, bool bypassed)
{
    const juce::ScopedNoDenormals noDenormals;
    takePendingReset();
    // A bypassed plug-in hears no MIDI and sends none; what it would send waits.
    if (bypassed)
        midi.clear();
    const float bypassTarget = bypassed ? 1.0f : 0.0f;
    if (!bypassPlayed_) {
        bypassMix_ = bypassTarget;
        bypassPlayed_ = true;
    }

    hostTransport_.hasPosition = false;
    if (auto* playHead = getPlayHead()) {
        if (const auto position = playHead->getPosition()) {
            const auto bpm = position->getBpm();
            hostTempo_.store(bpm ? *bpm : 0.0, std::memory_order_relaxed);
            hostPlaying_.store(position->getIsPlaying(), std::memory_order_relaxed);
            readTransportPosition(*position);
        }
    }
    hostTransport_.playing = hostPlaying_.load(std::memory_order_relaxed);

    const int numSamples = buffer.getNumSamples();
    const int inputs = getTotalNumInputChannels();
    const int outputs = std::min(getTotalNumOutputChannels(), buffer.getNumChannels());
    if (!buffer.hasBeenCleared())
        for (int ch = inputs; ch < outputs; ++ch)
            buffer.clear(ch, 0, numSamples);

    for (const auto event : midi) {
        if (event.numBytes <= 0 || event.data[0] == 0xF0)
            continue;
        MidiEvent m;
        m.status = event.data[0];
        m.data1 = event.numBytes > 1 ? event.data[1] : 0;
        m.data2 = event.numBytes > 2 ? event.data[2] : 0;
        m.sampleOffset = event.samplePosition;
        controller_.QueueIncomingMidi(m);
    }
    midi.clear();

    // An offline render has no deadline: it waits for a change the message thread is
    // handing over rather than leave it to a later block.
    applyPendingAutomation(isNonRealtime());

    // The engine's buffers hold the prepared block size; a host that hands over more runs
    // in pieces of that size (a zero-length block only carries parameter changes).
    const int chunk = preparedBlockSize_ > 0 ? preparedBlockSize_ : numSamples;
    for (int start = 0; start < numSamples; start += chunk) {
        const int length = std::min(chunk, numSamples - start);
        const bool dry = takeBypassInput(buffer, start, length, inputs);
        if (processChunk(buffer, start, length, inputs, outputs)) {
            finishProcessedChunk(buffer, start, length);
            if (!bypassed)
                addGraphMidi(midi, start, length);
        } else {
            fadeOutGivenUpChunk(buffer, start, length);
        }
        if (dry)
            mixBypass(buffer, start, length, bypassTarget);
    }
    ReplaceNonFiniteOutput(buffer, numSamples);
    if (bypassed)
        return;

    std::uint8_t sysex[kSysExTakeBytes];
    const std::size_t sysexLength = controller_.TakePendingSysEx(sysex, sizeof(sysex));
    if (sysexLength > 0)
        midi.addEvent(sysex, static_cast<int>(sysexLength), 0);

    ShortMidiMessage shortMessages[kShortMidiTakeCount];
    const std::size_t shortCount = controller_.TakePendingMidiOut(shortMessages, kShortMidiTakeCount);
    for (std::size_t i = 0; i < shortCount && i < kShortMidiTakeCount; ++i) {
        const auto& bytes = shortMessages[i].bytes;
        const int length = std::min<int>(bytes[3], 3);
        if (length > 0)
            midi.addEvent(bytes.data(), length, 0);
    }
}

bool PluginProcessorAdapter::processChunk(juce::AudioBuffer<float>& buffer, int start, int length, int inputs,
                                          int outputs)
{
    const int channels = buffer.getNumChannels();
    StereoBlock in;
    StereoBlock out;
    if (channels > 0) {
        in.left = buffer.getWritePointer(0) + start;
        out.left = in.left;
    }
    if (inputs > 1 && channels > 1)
        in.right = buffer.getWritePointer(1) + start;
    if (outputs > 1 && channels > 1)
        out.right = buffer.getWritePointer(1) + start;
    // One try: a block that meets the lock is given up (the controller counts it), never
    // waited for.
    return controller_.ProcessBlock(in, out, length, hostTransport_.Advanced(start));
}

void PluginProcessorAdapter::readTransportPosition(const juce::AudioPlayHead::PositionInfo& position) noexcept
{
    // The timeline in samples where the host gives it, else its seconds at the block's
    // rate; a host that gives only beats leaves the modulators running free (a beat
    // position says nothing about time once the tempo has changed). A position beyond
    // 2^53 samples (some 6000 years) is junk and counts as none.
    constexpr std::int64_t kFurthest = std::int64_t{1} << 53;
    if (const auto samples = position.getTimeInSamples()) {
        if (*samples >= -kFurthest && *samples <= kFurthest) {
            hostTransport_.samplePosition = *samples;
            hostTransport_.hasPosition = true;
        }
        return;
    }
    const auto seconds = position.getTimeInSeconds();
    const double rate = getSampleRate();
    if (!seconds || !(rate > 0.0))
        return;
    const double at = std::round(*seconds * rate);
    if (!std::isfinite(at) || std::abs(at) > static_cast<double>(kFurthest))
        return;
    hostTransport_.samplePosition = static_cast<std::int64_t>(at);
    hostTransport_.hasPosition = true;
}

void PluginProcessorAdapter::fadeOutGivenUpChunk(juce::AudioBuffer<float>& buffer, int start, int length) noexcept
{
    const int fade = std::min(length, kGivenUpFadeSamples);
    for (int ch = 0; ch < buffer.getNumChannels(); ++ch) {
        float* data = buffer.getWritePointer(ch) + start;
        const float from = ch < static_cast<int>(lastPlayed_.size()) ? lastPlayed_[static_cast<std::size_t>(ch)] : 0.0f;
        for (int i = 0; i < fade; ++i)
            data[i] = from * (static_cast<float>(fade - 1 - i) / static_cast<float>(fade));
        std::fill(data + fade, data + length, 0.0f);
    }
    if (length > 0) {
        lastPlayed_.fill(0.0f);
        fadeInPending_ = true;
    }
}

void PluginProcessorAdapter::finishProcessedChunk(juce::AudioBuffer<float>& buffer, int start, int length) noexcept
{
    if (length <= 0)
        return;
    const int channels = std::min(buffer.getNumChannels(), static_cast<int>(lastPlayed_.size()));
    if (fadeInPending_) {
        const int fade = std::min(length, kGivenUpFadeSamples);
        for (int ch = 0; ch < buffer.getNumChannels(); ++ch) {
            float* data = buffer.getWritePointer(ch) + start;
            for (int i = 0; i < fade; ++i)
                data[i] *= static_cast<float>(i + 1) / static_cast<float>(fade);
        }
        fadeInPending_ = false;
    }
    for (int ch = 0; ch < channels; ++ch) {
        const float last = buffer.getSample(ch, start + length - 1);
        lastPlayed_[static_cast<std::size_t>(ch)] = std::isfinite(last) ? last : 0.0f;
    }
}

void PluginProcessorAdapter::addGraphMidi(juce::MidiBuffer& midi, int start, int length)
{
    // The mixer wrote these during the chunk that just ran, on this thread.
    const EngineMidiOutput& graphMidi = controller_.Mixer().midiOutput;
    for (std::int32_t i = 0; i < graphMidi.count; ++i) {
        const NodeMidiEvent& event = graphMidi.events[static_cast<std::size_t>(i)];
        std::uint8_t bytes[3];
        const int size = EncodeMidiBytes(event, bytes);
        if (size > 0)
            midi.addEvent(bytes, size, start + std::clamp<int>(event.sampleOffset, 0, std::max(length - 1, 0)));
    }
}

bool PluginProcessorAdapter::takeBypassInput(const juce::AudioBuffer<float>& buffer, int start, int length,
                                             int inputs) noexcept
{
    const int channels = std::min(buffer.getNumChannels(), bypassDry_.getNumChannels());
    if (length <= 0 || length > bypassDry_.getNumSamples() || channels <= 0 || inputs <= 0)
        return false;
    const int ringLength = bypassRing_.getNumSamples();
    const int delay = std::min(getLatencySamples(), ringLength);
    if (delay > 0 && !bypassRingPrimed_) {
        bypassRing_.clear();
        bypassWritePosition_ = 0;
        bypassRingPrimed_ = true;
    }
    for (int ch = 0; ch < channels; ++ch) {
        // A mono input is heard on both outputs, as the processed road plays it.
        const float* in = buffer.getReadPointer(ch < inputs ? ch : 0) + start;
        float* dry = bypassDry_.getWritePointer(ch);
        if (delay <= 0) {
            std::copy_n(in, length, dry);
            continue;
        }
        float* ring = bypassRing_.getWritePointer(ch);
        int read = (bypassWritePosition_ + ringLength - delay) % ringLength;
        int write = bypassWritePosition_;
        for (int i = 0; i < length; ++i) {
            dry[i] = ring[read];
            ring[write] = in[i];
            if (++read == ringLength)
                read = 0;
            if (++write == ringLength)
                write = 0;
        }
    }
    if (delay > 0)
        bypassWritePosition_ = static_cast<int>((static_cast<long long>(bypassWritePosition_) + length) % ringLength);
    else
        bypassRingPrimed_ = false;
    return true;
}

void PluginProcessorAdapter::mixBypass(juce::AudioBuffer<float>& buffer, int start, int length, float target) noexcept
{
    if (bypassMix_ == target && target == 0.0f)
        return;
    const int channels = std::min(buffer.getNumChannels(), bypassDry_.getNumChannels());
    float* out[2] = {buffer.getWritePointer(0) + start, channels > 1 ? buffer.getWritePointer(1) + start : nullptr};
    const float* dry[2] = {bypassDry_.getReadPointer(0), channels > 1 ? bypassDry_.getReadPointer(1) : nullptr};
    for (int i = 0; i < length; ++i) {
        if (bypassMix_ < target)
            bypassMix_ = std::min(target, bypassMix_ + bypassStep_);
        else if (bypassMix_ > target)
            bypassMix_ = std::max(target, bypassMix_ - bypassStep_);
        const float g = bypassMix_;
        for (int ch = 0; ch < channels; ++ch) {
            // Wholly bypassed, the input alone: whatever the engine made is not heard.
            if (g >= 1.0f)
                out[ch][i] = dry[ch][i];
            else if (g > 0.0f)
                out[ch][i] = out[ch][i] * (1.0f - g) + dry[ch][i] * g;
        }
    }
}

void PluginProcessorAdapter::setNonRealtime(bool isNonRealtime) noexcept
{
    juce::AudioProcessor::setNonRealtime(isNonRealtime);
    controller_.SetNonRealtime(isNonRealtime);
}

bool PluginProcessorAdapter::isBusesLayoutSupported(const BusesLayout& layouts) const
{
    return IsMonoOrStereo(layouts.getMainOutputChannelSet()) && IsMonoOrStereo(layouts.getMainInputChannelSet());
}

void PluginProcessorAdapter::addOutboundEventsToQueue(const clap_output_events_t* queue, const juce::MidiBuffer& midi,
                                                      int sampleOffset)
{
    if (sampleOffset == 0)
        outboundSysExUsed_ = 0;
    if (queue == nullptr || queue->try_push == nullptr)
        return;
    for (const auto event : midi) {
        const int size = event.numBytes;
        if (size <= 0)
            continue;
        const auto time = static_cast<std::uint32_t>(event.samplePosition + sampleOffset);
        if (event.data[0] == 0xF0) {
            const auto bytes = static_cast<std::size_t>(size);
            if (bytes > outboundSysEx_.size() - outboundSysExUsed_)
                continue;
            std::uint8_t* stored = outboundSysEx_.data() + outboundSysExUsed_;
            std::memcpy(stored, event.data, bytes);
            outboundSysExUsed_ += bytes;
            clap_event_midi_sysex_t sysex{};
            sysex.header.size = sizeof(clap_event_midi_sysex_t);
            sysex.header.time = time;
            sysex.header.space_id = CLAP_CORE_EVENT_SPACE_ID;
            sysex.header.type = CLAP_EVENT_MIDI_SYSEX;
            sysex.header.flags = 0;
            sysex.port_index = 0;
            sysex.buffer = stored;
            sysex.size = static_cast<std::uint32_t>(bytes);
            (void)queue->try_push(queue, &sysex.header);
        } else if (size <= 3) {
            clap_event_midi_t m{};
            m.header.size = sizeof(clap_event_midi_t);
            m.header.time = time;
            m.header.space_id = CLAP_CORE_EVENT_SPACE_ID;
            m.header.type = CLAP_EVENT_MIDI;
            m.header.flags = 0;
            m.port_index = 0;
            for (int i = 0; i < size; ++i)
                m.data[i] = event.data[i];
            (void)queue->try_push(queue, &m.header);
        }
    }
}

// ---------------------------------------------------------------------------------------
// Programs and state

int PluginProcessorAdapter::getNumPrograms()
{
    return std::max(1, controller_.ReadActiveSetlistPrograms());
}

int PluginProcessorAdapter::getCurrentProgram()
{
    return std::clamp(controller_.SetlistCursor(), 0, getNumPrograms() - 1);
}

void PluginProcessorAdapter::setCurrentProgram(int index)
{
    // The programs are the active setlist's slots: picking one loads its preset, always on
    // the message thread (the controller hands the work over when the host calls elsewhere).
    controller_.ApplySetlistPresetByIndex(index);
}

const juce::String PluginProcessorAdapter::getProgramName(int index)
{
    // Hosts ask from any thread, the audio thread included: only copies of interned names.
    char name[HostProgramSnapshot::kMaxNameBytes + 1];
    if (controller_.CopySetlistProgramName(index, name, sizeof(name)) > 0) {
        juce::String interned;
        if (programNames_.find(name, interned))
            return interned;
        if (IsMessageThread() && programNames_.intern(name) && programNames_.find(name, interned))
            return interned;
    }
    const auto& defaults = DefaultProgramNames();
    if (index >= 0 && static_cast<std::size_t>(index) < defaults.size())
        return defaults[static_cast<std::size_t>(index)];
    return {};
}

void PluginProcessorAdapter::refreshProgramNames()
{
    const int count = controller_.ReadActiveSetlistPrograms();
    char name[HostProgramSnapshot::kMaxNameBytes + 1];
    juce::String found;
    for (int i = 0; i < count; ++i)
        if (controller_.CopySetlistProgramName(i, name, sizeof(name)) > 0 && !programNames_.find(name, found))
            programNames_.intern(name);
}

bool PluginProcessorAdapter::ProgramNamePool::find(const char* utf8, juce::String& out) const noexcept
{
    const std::size_t count = count_.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < count; ++i) {
        if (std::strcmp(names_[i].toRawUTF8(), utf8) == 0) {
            out = names_[i];
            return true;
        }
    }
    return false;
}

bool PluginProcessorAdapter::ProgramNamePool::intern(const char* utf8)
{
    const std::size_t count = count_.load(std::memory_order_relaxed);
    if (count >= kCapacity)
        return false;
    names_[count] = juce::String::fromUTF8(utf8);
    count_.store(count + 1, std::memory_order_release);
    return true;
}

void PluginProcessorAdapter::getStateInformation(juce::MemoryBlock& destData)
{
    // Changes the host made since the last block belong to the state it asks for now.
    applyPendingAutomation(true);
    const std::string text = controller_.SerializeState();
    destData.setSize(0);
    if (!text.empty())
        destData.replaceAll(text.data(), text.size());
}

void PluginProcessorAdapter::setStateInformation(const void* data, int sizeInBytes)
{
    if (data == nullptr || sizeInBytes <= 0) {
        lastHostStateLoad = HostStateLoad::Refused;
        return;
    }
    const std::string text(static_cast<const char*>(data), static_cast<std::size_t>(sizeInBytes));
    if (text.empty())
        return;
    // A state the controller refuses leaves the instance as it was; the wrapper tells the
    // host that the load failed.
    const bool applied = controller_.DeserializeState(text);
    lastHostStateLoad = applied ? HostStateLoad::Accepted : HostStateLoad::Refused;
    // The host reads the restored values as it finishes the load (a VST3 controller's
    // setComponentState, a CLAP rescan); off the message thread the next tick has them.
    if (applied && IsMessageThread())
        refreshHostParameterValues(false);
    if (applied)
        NotifyHostProgramChanged();
}

// ---------------------------------------------------------------------------------------
// Host interface

void PluginProcessorAdapter::SendMessageToUI(const std::string& message)
{
    juce::String text = juce::String::fromUTF8(message.data(), static_cast<int>(message.size()));
    if (juce::MessageManager::getInstance()->isThisTheMessageThread()) {
        deliverToEditor(text);
        return;
    }
    juce::WeakReference<PluginProcessorAdapter> weak(this);
    juce::MessageManager::callAsync([weak, text = std::move(text)]() mutable {
        if (auto* adapter = weak.get())
            adapter->deliverToEditor(text);
    });
}

void PluginProcessorAdapter::PostToMessageThread(std::function<void()> work)
{
    juce::MessageManager::callAsync(std::move(work));
}

bool PluginProcessorAdapter::IsMessageThread() const
{
    auto* mm = juce::MessageManager::getInstanceWithoutCreating();
    return mm == nullptr || mm->isThisTheMessageThread();
}

std::filesystem::path PluginProcessorAdapter::GetUserDataFolder() const
{
    return GetAppBaseDirectory();
}

void PluginProcessorAdapter::HandleAudioDeviceRequest(const std::string& request)
{
    if (audioDeviceRequestHandler_) {
        audioDeviceRequestHandler_(request);
        return;
    }
    SendMessageToUI(kNoAudioDeviceReply);
}

void PluginProcessorAdapter::updateHostDisplayWith(const juce::AudioProcessorListener::ChangeDetails& details)
{
    updateHostDisplay(details);
}

void PluginProcessorAdapter::NotifyHostStateChanged()
{
    updateHostDisplayWith(juce::AudioProcessorListener::ChangeDetails{}.withNonParameterStateChanged(true));
}

void PluginProcessorAdapter::NotifyHostProgramChanged()
{
    if (isVst3())
        return;
    updateHostDisplayWith(juce::AudioProcessorListener::ChangeDetails{}.withProgramChanged(true));
}

void PluginProcessorAdapter::SetLatencySamples(int samples)
{
    setLatencySamples(samples);
    updateHostDisplayWith(juce::AudioProcessorListener::ChangeDetails{}.withLatencyChanged(true));
}

bool PluginProcessorAdapter::IsStandalone() const
{
    return wrapperType == juce::AudioProcessor::wrapperType_Standalone;
}

bool PluginProcessorAdapter::isVst3() const
{
    return wrapperType == juce::AudioProcessor::wrapperType_VST3;
}

std::pair<int, int> PluginProcessorAdapter::GetChannelCounts() const
{
    int inputs = getMainBusNumInputChannels();
    int outputs = getMainBusNumOutputChannels();
    if (IsStandalone() && deviceChannelQuery_) {
        if (const auto active = deviceChannelQuery_()) {
            inputs = std::min(inputs, active->first);
            outputs = std::min(outputs, active->second);
        }
    }
    return {inputs, outputs};
}

// ---------------------------------------------------------------------------------------
// Outbound UI path and the UI filter

void PluginProcessorAdapter::setUiMessageSink(UiMessageSink sink)
{
    std::lock_guard lock(uiSinkMutex_);
    uiSink_ = std::move(sink);
}

void PluginProcessorAdapter::deliverToEditor(const juce::String& message)
{
    UiMessageSink sink;
    {
        std::lock_guard lock(uiSinkMutex_);
        sink = uiSink_;
    }
    if (sink)
        sink(message);
}

void PluginProcessorAdapter::registerUiRequests()
{
    // The two page types the shell answers itself, in the controller's one registry.
    const bool ok = controller_.Registry().RegisterAll({
        {"openUrl",
         [this](const nlohmann::json& message) {
             auto it = message.find("url");
             const std::string url = it != message.end() ? it->get<std::string>() : std::string();
             // Only web addresses leave the editor; the launcher checks them further.
             if (url.rfind("https://", 0) != 0 && url.rfind("http://", 0) != 0)
                 return;
             if (urlOpener_)
                 urlOpener_(url);
             else
                 platform::OpenUrlInBrowser(url);
         }},
        {"setWindowChrome",
         [this](const nlohmann::json& message) {
             if (!windowChromeHandler_)
                 return;
             // The nesting of page messages is bounded when they are parsed, so JUCE's
             // recursive reader is safe here.
             windowChromeHandler_(juce::JSON::parse(juce::String::fromUTF8(message.dump().c_str())));
         }},
    });
    if (!ok)
        juce::Logger::writeToLog("[PluginProcessorAdapter] openUrl or setWindowChrome was already registered");
}

void PluginProcessorAdapter::filterUiMessage(const juce::String& messageText)
{
    controller_.HandleUIMessage(messageText.toStdString());
}

void PluginProcessorAdapter::dispatchUiEvent(const char* type, nlohmann::json payload)
{
    if (!payload.is_object())
        payload = nlohmann::json::object();
    payload["type"] = type != nullptr ? type : "";
    controller_.DispatchUiMessage(payload);
}

void PluginProcessorAdapter::registerUrlProtocol()
{
    if (urlProtocolRegistered_)
        return;
    urlProtocolRegistered_ = true;
    if (!IsStandalone())
        return;
    const std::filesystem::path program = currentModuleFile();
    if (program.empty())
        return;
    const auto folders = DefaultUrlSchemeFolders();
    std::string error;
    if (!folders || !RegisterUrlSchemeHandler(program, *folders, &error))
        juce::Logger::writeToLog(kUrlProtocolFailureLine);
}

juce::AudioProcessorEditor* PluginProcessorAdapter::createEditor()
{
    registerUrlProtocol();
    return CreatePluginEditor(*this);
}

// ---------------------------------------------------------------------------------------
// Host automation parameters

void PluginProcessorAdapter::createAutomationSlotParameters()
{
    HostAutomationTarget& target = *automationTarget_;
    const auto layout = BuildHostParameterLayout(
        target.ListSlotIds(), [&target](const std::string& id) { return target.FindSlotLabel(id); });
    std::vector<std::string> ids;
    ids.reserve(layout.size());
    int index = 0;
    for (const auto& entry : layout) {
        addParameter(new AutomationSlotParameter(*this, index,
                                                 juce::String::fromUTF8(entry.slotId.c_str()),
                                                 juce::String::fromUTF8(entry.name.c_str()),
                                                 target.FindSlotValueScale(entry.slotId)));
        ids.push_back(entry.slotId);
        ++index;
    }
    target.BindAutomationHostParameters(ids);
    hostParameterIds_ = std::move(ids);
    hostTargetValues_.assign(hostParameterIds_.size(), std::numeric_limits<float>::quiet_NaN());
    hostWrittenValues_ = std::make_unique<std::atomic<float>[]>(hostParameterIds_.size());
    for (std::size_t i = 0; i < hostParameterIds_.size(); ++i)
        hostWrittenValues_[i].store(std::numeric_limits<float>::quiet_NaN(), std::memory_order_relaxed);
    automationQueue_ = std::make_unique<HostAutomationQueue>(hostParameterIds_.size());
    // Filled only up to this capacity (a ring's worth, then every parameter's folded
    // change), so taking changes never allocates.
    automationBatch_.reserve(HostAutomationQueue::kCapacity + hostParameterIds_.size());
}

void PluginProcessorAdapter::refreshHostParameterValues(bool tellHost)
{
    // A host loading a state hears of the values from that load once it has returned.
    if (tellHost && hostStateCallsInProgress.load(std::memory_order_acquire) > 0)
        return;
    const auto& parameters = getParameters();
    for (std::size_t i = 0; i < hostParameterIds_.size() && i < static_cast<std::size_t>(parameters.size()); ++i) {
        const int index = static_cast<int>(i);
        std::optional<float> target = controller_.ReadAutomationTargetValue(hostParameterIds_[i]);
        // A slot whose target keeps no value of its own stands where its value is: MIDI moves
        // that too. Triggers rest at 0 after firing, which no host needs to hear.
        if (!target && controller_.AutomationSlotKeepsItsValue(hostParameterIds_[i]))
            target = automationTarget_->GetHostValue(index);
        if (!target || hostTargetValues_[i] == *target)
            continue;
        hostTargetValues_[i] = *target;
        constexpr float kSame = 1e-6f;
        // The host's own change has arrived: it knows the value (MIDI writes the cell too,
        // so the cell alone does not tell).
        const bool hostMadeIt = std::abs(hostWrittenValues_[i].load(std::memory_order_relaxed) - *target) <= kSame;
        const bool cellDiffers = std::abs(automationTarget_->GetHostValue(index) - *target) > kSame;
        if (cellDiffers)
            controller_.SyncAutomationSlotValue(hostParameterIds_[i], *target);
        if (tellHost && (cellDiffers || !hostMadeIt))
            parameters[index]->sendValueChangedMessageToListeners(*target);
    }
}

void PluginProcessorAdapter::applyPendingAutomation(bool wait)
{
    std::unique_lock lock(automationMutex_, std::try_to_lock);
    if (!lock.owns_lock()) {
        if (!wait)
            return;
        lock.lock();
    }
    // Changes apply in arrival order: first those a busy controller left in the batch,
    // then the ring's, and the folded ones only once the ring is empty (each is newer
    // than every ring entry of its parameter).
    for (;;) {
        PendingHostAutomation change;
        bool ringEmpty = false;
        while (automationBatch_.size() < HostAutomationQueue::kCapacity) {
            if (!automationQueue_->Pop(change)) {
                ringEmpty = true;
                break;
            }
            automationBatch_.push_back(change);
        }
        if (ringEmpty)
            automationQueue_->TakeCoalesced(automationBatch_);
        if (automationBatch_.empty())
            return;
        if (!automationTarget_->ApplyHostAutomationValues(automationBatch_, hostParameterIds_, wait))
            return;
        automationBatch_.clear();
        if (ringEmpty)
            return;
    }
}

// ---------------------------------------------------------------------------------------
// Setters

void PluginProcessorAdapter::setAudioDeviceRequestHandler(AudioDeviceRequestHandler handler)
{
    audioDeviceRequestHandler_ = std::move(handler);
}

void PluginProcessorAdapter::setWindowChromeHandler(WindowChromeHandler handler)
{
    windowChromeHandler_ = std::move(handler);
}

void PluginProcessorAdapter::setDeviceChannelQuery(DeviceChannelQuery query)
{
    deviceChannelQuery_ = std::move(query);
}

void PluginProcessorAdapter::setUrlOpener(UrlOpener opener)
{
    urlOpener_ = std::move(opener);
}

} // namespace tonewell
