#include "hosted/JuceHostedPluginEffect.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "effects/catalogue/EffectRegistry.h"
#include "effects/catalogue/ParameterTable.h"
#include "hosted/HostedPluginEditorWindow.h"
#include "hosted/HostedPluginMessageThread.h"
#include "hosted/HostedPluginScanning.h"
#include "hosted/HostedPluginState.h"
#include "hosted/PluginFormatTable.h"

namespace tonewell {

// Set and cleared around every processBlock call on the audio thread.
static_assert(std::atomic<std::thread::id>::is_always_lock_free);

namespace {

// Lower bound when the value is not above it (so NaN lands there), then the upper bound.
double Limit(double value, double lower, double upper) {
    const double raised = value > lower ? value : lower;
    return std::min(raised, upper);
}

const char* YesNo(bool value) { return value ? "true" : "false"; }

std::string SixDecimals(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%f", value);
    return text;
}

std::string PathText(const std::filesystem::path& path) {
    const auto text = std::filesystem::path(path).make_preferred().u8string();
    return std::string(text.begin(), text.end());
}

bool IsPluginResourceType(const std::string& type) {
    return type == "plugin" || type == "audio-plugin" || type == "midi-plugin";
}

} // namespace

// ---- registration ---------------------------------------------------------------

void RegisterJuceHostedPluginEffect() {
    EffectTypeDescriptor d;
    d.uuid = JuceHostedPluginEffect::kTypeUuid;
    d.typeIds = {"plugin_host", "juce_plugin_host"};
    d.name = "Plugin Host";
    d.category = "utility";
    d.description = "Host an external JUCE-supported audio plugin inside the signal path";
    d.requiresResource = true;
    d.resourceType = "plugin";

    EffectParameterDescriptor mix = MakeParameterDescriptor("mix", "Mix", 1.0, 0.0, 1.0, "", "", false);
    mix.step = 0.01;
    d.parameters = {mix, MakeParameterDescriptor("inputGain", "Input", 0.0, -24.0, 24.0, "dB", "", false),
                    MakeParameterDescriptor("outputGain", "Output", 0.0, -24.0, 24.0, "dB", "", false)};

    ExposedResource plugin;
    plugin.resourceId = "plugin";
    plugin.displayName = "Plugin";
    plugin.resourceType = "plugin";
    plugin.resourceIndex = 0;
    plugin.allowBrowseFile = true;
    d.exposedResources.push_back(std::move(plugin));

    EffectRegistry::Instance().Register(d.uuid, d, [] {
        return std::unique_ptr<EffectProcessor>(new JuceHostedPluginEffect());
    });
}

// ---- construction ---------------------------------------------------------------

std::shared_ptr<JuceHostedPluginEffect::SharedPluginFormats> JuceHostedPluginEffect::AcquireSharedFormats() {
    static juce::SpinLock guard;
    static std::weak_ptr<SharedPluginFormats> current;
    const juce::SpinLock::ScopedLockType hold(guard);
    if (auto live = current.lock()) return live;
    auto created = std::make_shared<SharedPluginFormats>();
    current = created;
    return created;
}

JuceHostedPluginEffect::JuceHostedPluginEffect() : sharedFormats(AcquireSharedFormats()) { midiState.Clear(); }

JuceHostedPluginEffect::~JuceHostedPluginEffect() {
    StopAudioCapturePoll();
    ClosePluginEditor();
    ReleasePluginInstance();
    // The asynchronous-update base cancels what is still pending when it goes.
}

// ---- parameters, config, resources, queries --------------------------------------

void JuceHostedPluginEffect::SetParameter(const std::string& id, double value) {
    if (id == "mix") {
        mix = Limit(value, 0.0, 1.0);
    } else if (id == "inputGain") {
        inputGainDb = Limit(value, -24.0, 24.0);
    } else if (id == "outputGain") {
        outputGainDb = Limit(value, -24.0, 24.0);
    }
}

double JuceHostedPluginEffect::GetParameter(const std::string& id) const {
    if (id == "mix") return mix;
    if (id == "inputGain") return inputGainDb;
    if (id == "outputGain") return outputGainDb;
    return 0.0;
}

void JuceHostedPluginEffect::SetConfig(const std::string& key, const std::string& value) {
    if (key == "pluginPath") {
        LogLine("SetConfig pluginPath=" + value);
        if (!value.empty()) {
            const std::u8string utf8(value.begin(), value.end());
            LoadPluginFromPath(std::filesystem::path(utf8));
        }
    } else if (key == "pluginFormat") {
        pluginFormat = value;
    } else if (key == "pluginIdentifier") {
        pluginIdentifier = value;
    } else if (key == "pluginStateBase64") {
        pluginStateBase64 = value;
        LogLine("SetConfig pluginStateBase64 length=" + std::to_string(value.size()) + ", prepared=" +
                YesNo(prepared) + ", pluginLoaded=" + YesNo(instance != nullptr));
        ApplyPendingPluginState();
    } else if (key == "showPluginEditor" || key == "openPluginEditor") {
        if (value == "0" || value == "false") {
            ClosePluginEditor();
        } else {
            OpenPluginEditor();
        }
    }
}

std::string JuceHostedPluginEffect::GetConfig(const std::string& key) const {
    if (key == "pluginPath") return PathText(pluginPath);
    if (key == "pluginFormat") return pluginFormat;
    if (key == "pluginIdentifier") return pluginIdentifier;
    if (key == "pluginName") return pluginDescription.name.toStdString();
    if (key == "pluginManufacturer") return pluginDescription.manufacturerName.toStdString();
    // The same text the load reports: empty without a loaded (or awaited) plug-in.
    if (key == "pluginStableId") return makePluginStableId(pluginDescription, pluginPath);
    if (key == "pluginStateBase64") return CapturePluginStateBase64();
    if (key == "lastError") return lastError;
    if (key == "lastErrorCode") return lastErrorCode;
    return {};
}

void JuceHostedPluginEffect::SetRuntimeConfigCallback(RuntimeConfigCallback callback) {
    runtimeConfigCallback = std::move(callback);
}

bool JuceHostedPluginEffect::LoadResource(const std::filesystem::path& file) {
    LogLine("LoadResource path=" + PathText(file));
    return LoadPluginFromPath(file);
}

bool JuceHostedPluginEffect::LoadResources(const std::vector<NodeResource>& resources,
                                           const std::vector<std::filesystem::path>& files) {
    for (std::size_t i = 0; i < resources.size(); ++i) {
        if (IsPluginResourceType(resources[i].resourceType) && i < files.size()) {
            return LoadPluginFromPath(files[i]);
        }
    }
    if (!files.empty()) return LoadPluginFromPath(files.front());
    SetError("No plugin file was provided. Use Browse to select a plugin. Supported formats: " +
                 std::string(PluginFormatLabel(kPluginFormatVst3)) + " and " +
                 std::string(PluginFormatLabel(kPluginFormatLv2)) + ".",
             "resource-missing");
    return false;
}

bool JuceHostedPluginEffect::IsReady() const { return instance != nullptr || awaitingHandOver; }

std::filesystem::path JuceHostedPluginEffect::GetResourcePath() const { return pluginPath; }

int JuceHostedPluginEffect::GetLatencySamples() const {
    if (instance != nullptr) return instance->getLatencySamples();
    if (awaitingHandOver) return handOverCandidate.latencySamples;
    return 0;
}

void JuceHostedPluginEffect::SetMidiInputs(const NodeMidiBuffer* const* inputs, int count) {
    midiInputs = inputs;
    midiInputCount = count;
}

// ---- audio path -----------------------------------------------------------------

void JuceHostedPluginEffect::Prepare(double newSampleRate, int newBlockSize) {
    if (!(newSampleRate > 0.0) || newBlockSize <= 0) return;
    sampleRate = newSampleRate;
    maxBlockSize = newBlockSize;
    prepared = true;
    // A fresh start: no fade is owed and the glides take their settings at the first block.
    fadeLength = GlideSamples(kFadeSeconds, sampleRate);
    for (LinearGlide* g : {&mixGlide, &inputGlide, &outputGlide}) g->SetLength(fadeLength);
    glidesPrimed = false;
    runShare = 1.0f;
    lastDifference[0] = lastDifference[1] = 0.0f;
    busyOffsetRemaining = 0;
    // Room for a whole block's MIDI queue, so Process never grows the buffer.
    pluginMidiBuffer.ensureSize(2048);
    EnsureWorkBuffer();
    LogLine("Prepare sampleRate=" + SixDecimals(sampleRate) + ", blockSize=" + std::to_string(maxBlockSize) +
            ", pluginLoaded=" + YesNo(instance != nullptr) +
            ", pendingStateLength=" + std::to_string(pluginStateBase64.size()));
    PrepareLoadedPlugin();
}

void JuceHostedPluginEffect::Reset() {
    pluginMidiBuffer.clear();
    glidesPrimed = false;
    busyOffsetRemaining = 0;
    if (instance == nullptr) return;
    ++captureSuppressionDepth;
    if (instanceLock.tryEnter()) {
        if (instance != nullptr) {
            // No log line here: Reset may run on the audio thread, where nothing allocates.
            instance->reset();
            midiState.resetPending = true;
        }
        instanceLock.exit();
    }
    --captureSuppressionDepth;
}

void JuceHostedPluginEffect::Process(const float* const* inputs, float* const* outputs, int numSamples) {
    const NodeMidiBuffer* const* blockMidiInputs = midiInputs;
    const int blockMidiInputCount = midiInputCount;
    midiInputs = nullptr;
    midiInputCount = 0;

    if (inputs == nullptr || outputs == nullptr || numSamples < 1) return;
    lastProcessNs.store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count(),
                        std::memory_order_relaxed);

    const float* inL = inputs[0];
    const float* inR = inputs[1];
    const bool quietWanted = quietRequests.load(std::memory_order_acquire) > 0;
    // Faded out for announced work: the plug-in is left alone until the work is done.
    const bool keepAway = quietWanted && runShare <= 0.0f;
    const bool locked = !keepAway && instanceLock.tryEnter();
    bool ran = false;

    if (locked && instance != nullptr && prepared && workBuffer.getNumSamples() >= numSamples) {
        auto& plugin = *instance;
        const int pluginIns = plugin.getTotalNumInputChannels();
        const int pluginOuts = plugin.getTotalNumOutputChannels();
        const int workChannels = workBuffer.getNumChannels();
        if (workChannels >= std::max(pluginIns, pluginOuts)) {
            ran = true;
            quiet.store(false, std::memory_order_release);
            float* const* work = workBuffer.getArrayOfWritePointers();

            const double mixTarget = mix;
            const double inTarget = std::pow(10.0, inputGainDb * 0.05);
            const double outTarget = std::pow(10.0, outputGainDb * 0.05);
            if (glidesPrimed) {
                mixGlide.Aim(mixTarget);
                inputGlide.Aim(inTarget);
                outputGlide.Aim(outTarget);
            } else {
                mixGlide.Jump(mixTarget);
                inputGlide.Jump(inTarget);
                outputGlide.Jump(outTarget);
                glidesPrimed = true;
            }
            const bool gliding = mixGlide.Gliding() || inputGlide.Gliding() || outputGlide.Gliding();

            if (pluginIns == 1 && inL != nullptr && inR != nullptr) {
                float* w = work[0];
                if (gliding) {
                    for (int i = 0; i < numSamples; ++i)
                        w[i] = (inL[i] + inR[i]) * (static_cast<float>(inputGlide.Peek(i + 1)) * 0.5f);
                } else {
                    const float half = static_cast<float>(inputGlide.value) * 0.5f;
                    for (int i = 0; i < numSamples; ++i) w[i] = (inL[i] + inR[i]) * half;
                }
                for (int c = 1; c < workChannels; ++c) std::memset(work[c], 0, sizeof(float) * numSamples);
            } else {
                for (int c = 0; c < workChannels; ++c) {
                    const float* side = c == 0 ? inL : (c == 1 ? inR : nullptr);
                    float* w = work[c];
                    if (pluginIns >= 1 && side != nullptr) {
                        if (gliding) {
                            for (int i = 0; i < numSamples; ++i)
                                w[i] = side[i] * static_cast<float>(inputGlide.Peek(i + 1));
                        } else {
                            const float g = static_cast<float>(inputGlide.value);
                            for (int i = 0; i < numSamples; ++i) w[i] = side[i] * g;
                        }
                    } else {
                        std::memset(w, 0, sizeof(float) * numSamples);
                    }
                }
            }

            pluginMidiBuffer.clear();
            midiState.BuildBlock(blockMidiInputs, blockMidiInputCount, numSamples, pluginMidiBuffer);

            // A view of the work buffer; up to 32 channels it refers without allocating.
            juce::AudioBuffer<float> view(work, workChannels, numSamples);
            processingThread.store(std::this_thread::get_id(), std::memory_order_relaxed);
            plugin.processBlock(view, pluginMidiBuffer);
            processingThread.store(std::thread::id(), std::memory_order_relaxed);

            midiState.Commit();

            const float* sources[2];
            if (pluginOuts == 1) {
                sources[0] = work[0];
                sources[1] = work[0];
            } else {
                sources[0] = work[0];
                sources[1] = workChannels > 1 ? work[1] : work[0];
            }
            for (int side = 0; side < 2; ++side) {
                float* out = outputs[side];
                if (out == nullptr) continue;
                const float* src = sources[side];
                const float* dryIn = inputs[side];
                for (int i = 0; i < numSamples; ++i) {
                    const float o = static_cast<float>(gliding ? outputGlide.Peek(i + 1) : outputGlide.value);
                    const double m = gliding ? mixGlide.Peek(i + 1) : mixGlide.value;
                    const double wet = static_cast<double>(o * src[i]);
                    if (dryIn != nullptr) {
                        const double dry = static_cast<double>(dryIn[i]);
                        out[i] = static_cast<float>(dry - dry * m + m * wet);
                    } else {
                        out[i] = static_cast<float>(wet * m);
                    }
                }
            }
            mixGlide.Advance(numSamples);
            inputGlide.Advance(numSamples);
            outputGlide.Advance(numSamples);

            // Into and out of the pass-through: the plug-in's share glides to 0 while work
            // is announced and back to 1 afterwards (smoothstep, no corner at either end).
            const float target = quietWanted ? 0.0f : 1.0f;
            if (runShare != target) {
                const float step = 1.0f / static_cast<float>(fadeLength);
                float share = runShare;
                for (int i = 0; i < numSamples; ++i) {
                    share = target > share ? std::min(share + step, target) : std::max(share - step, target);
                    const float w = share * share * (3.0f - 2.0f * share);
                    for (int side = 0; side < 2; ++side) {
                        float* out = outputs[side];
                        if (out == nullptr) continue;
                        const float dry = inputs[side] != nullptr ? inputs[side][i] : 0.0f;
                        out[i] = dry + w * (out[i] - dry);
                    }
                }
                runShare = share;
            }
            busyOffsetRemaining = 0;
        }
    }

    if (!ran) {
        if (workBuffer.getNumSamples() < numSamples && locked && instance != nullptr && prepared) {
            // A block longer than prepared never comes from the engine; it passes as it is
            // and leaves the fades where they are.
            for (int side = 0; side < 2; ++side) {
                float* out = outputs[side];
                if (out == nullptr) continue;
                if (inputs[side] != nullptr) std::memcpy(out, inputs[side], sizeof(float) * numSamples);
                else std::memset(out, 0, sizeof(float) * numSamples);
            }
        } else {
            if (runShare > 0.0f) {
                // Busy without notice: what the plug-in added fades away from its last
                // value, slowly enough that the fade's own slope stays below the signal's.
                busyOffset[0] = lastDifference[0];
                busyOffset[1] = lastDifference[1];
                busyOffsetRemaining = BusyOffsetLength();
                runShare = 0.0f;
            }
            // Not merely nothing to run: the lock was held by work that did not wait for us.
            if (!locked && !keepAway) unannouncedBusyBlocks.fetch_add(1, std::memory_order_relaxed);
            PassThroughFading(inputs, outputs, numSamples);
        }
    }
    for (int side = 0; side < 2; ++side) {
        const float* out = outputs[side];
        const float* in = inputs[side];
        const float last = in != nullptr ? in[numSamples - 1] : 0.0f;
        lastDifference[side] = out != nullptr ? out[numSamples - 1] - last : 0.0f;
    }
    if (locked) instanceLock.exit();
    quiet.store(quietWanted && runShare <= 0.0f, std::memory_order_release);
}

void JuceHostedPluginEffect::PassThroughFading(const float* const* inputs, float* const* outputs, int numSamples) {
    const int fading = std::min(busyOffsetRemaining, numSamples);
    for (int side = 0; side < 2; ++side) {
        float* out = outputs[side];
        if (out == nullptr) continue;
        const float* in = inputs[side];
        if (in != nullptr) {
            std::memcpy(out, in, sizeof(float) * numSamples);
        } else {
            std::memset(out, 0, sizeof(float) * numSamples);
        }
        const float length = static_cast<float>(BusyOffsetLength());
        for (int i = 0; i < fading; ++i) {
            const float left = static_cast<float>(busyOffsetRemaining - i - 1) / length;
            out[i] += busyOffset[side] * left * left * (3.0f - 2.0f * left);
        }
    }
    busyOffsetRemaining -= fading;
}

// ---- announced work ---------------------------------------------------------------

void JuceHostedPluginEffect::RequestQuiet() {
    quietRequests.fetch_add(1, std::memory_order_acq_rel);
    if (!prepared || instance == nullptr || !(sampleRate > 0.0)) return;
    using Clock = std::chrono::steady_clock;
    const auto nowNs = [] {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
    };
    // An audio thread that runs this node comes back within a block or two; one that has
    // not for longer is not running it (stopped, or kept out by its owner's lock) and
    // will not fade anything.
    const double blockNs = 1e9 * maxBlockSize / sampleRate;
    const auto patience = static_cast<std::int64_t>(2.0 * blockNs + 2e7);
    const auto limit = static_cast<std::int64_t>(1e9 * kFadeSeconds + 3.0 * blockNs + 4e7);
    const std::int64_t start = nowNs();
    while (!quiet.load(std::memory_order_acquire)) {
        const std::int64_t now = nowNs();
        const std::int64_t last = lastProcessNs.load(std::memory_order_relaxed);
        if (last == 0 || now - last > patience || now - start > limit) break;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
}

void JuceHostedPluginEffect::EndQuiet() { quietRequests.fetch_sub(1, std::memory_order_acq_rel); }

JuceHostedPluginEffect::BusyHold::BusyHold(JuceHostedPluginEffect& node) : node_(node) {
    node_.RequestQuiet();
    node_.instanceLock.enter();
}

JuceHostedPluginEffect::BusyHold::~BusyHold() {
    node_.instanceLock.exit();
    node_.EndQuiet();
}

// ---- state application and preparation -------------------------------------------

void JuceHostedPluginEffect::ApplyPendingPluginState() {
    if (instance != nullptr && prepared && !pluginStateBase64.empty()) {
        LogLine("ApplyPendingPluginState applying plugin=" + instance->getName().toStdString() +
                ", stateLength=" + std::to_string(pluginStateBase64.size()));
        ApplyPluginStateBase64(pluginStateBase64);
        return;
    }
    LogLine(std::string("ApplyPendingPluginState skipped pluginLoaded=") + YesNo(instance != nullptr) +
            ", prepared=" + YesNo(prepared) + ", stateLength=" + std::to_string(pluginStateBase64.size()));
}

std::string JuceHostedPluginEffect::ApplyStateOnMessageThread(const HostedPluginState& state) {
    if (instance == nullptr) return "plugin missing";
    ++captureSuppressionDepth;
    std::string fingerprint;
    {
        const BusyHold hold(*this);
        fingerprint = applyHostedPluginState(*instance, state);
    }
    return fingerprint;
}

void JuceHostedPluginEffect::ApplyPluginStateBase64(const std::string& text) {
    if (instance == nullptr || text.empty()) return;
    // A copy: the text may be pluginStateBase64 itself, which a publication can replace.
    const std::string encoded = text;
    const std::string name = instance->getName().toStdString();
    const std::string preApply = pluginStateFingerprint(*instance);
    LogLine("ApplyPluginStateBase64 begin plugin=" + name + ", encodedLength=" + std::to_string(encoded.size()) +
            ", encodedHash=" + hashTextHex(encoded) + ", preApply=" + preApply);

    HostedPluginState state;
    if (!decodeHostedPluginStateText(encoded, state)) {
        SetError("Invalid hosted plugin state encoding", "unknown");
        return;
    }
    LogLine("ApplyPluginStateBase64 decodedBytes=" + std::to_string(state.stateData.getSize()) +
            ", currentProgram=" + std::to_string(state.currentProgram) +
            ", parameterCount=" + std::to_string(state.parameters.size()));

    bool raised = false;
    const auto result = CallOnMessageThreadAndWait([this, &state, &raised] {
        raised = instance != nullptr;
        return ApplyStateOnMessageThread(state);
    });
    if (!result.has_value()) {
        captureSuppressionDepth = 0;
        SetError("Failed to restore hosted plugin state on the message thread", "unknown");
        return;
    }
    // Notifications sent while the state went in are over; captures may follow again.
    if (raised) --captureSuppressionDepth;

    LogLine("ApplyPluginStateBase64 complete plugin=" + name + ", postApply=" + *result);
    lastError.clear();
    appliedStateBase64 = encoded;
}

void JuceHostedPluginEffect::PrepareLoadedPlugin() {
    if (instance == nullptr || !prepared) return;
    const std::string name = instance->getName().toStdString();
    LogLine("PrepareLoadedPlugin plugin=" + name + ", sampleRate=" + SixDecimals(sampleRate) +
            ", blockSize=" + std::to_string(maxBlockSize) +
            ", pendingStateLength=" + std::to_string(pluginStateBase64.size()));
    ++captureSuppressionDepth;
    {
        const BusyHold hold(*this);
        instance->setRateAndBufferSizeDetails(sampleRate, maxBlockSize);
        instance->prepareToPlay(sampleRate, maxBlockSize);
        instance->suspendProcessing(false);
        EnsureWorkBuffer();
        midiState.resetPending = true;
    }
    --captureSuppressionDepth;

    if (!pluginStateBase64.empty() && pluginStateBase64 == appliedStateBase64) {
        LogLine("PrepareLoadedPlugin state already applied plugin=" + name +
                ", stateLength=" + std::to_string(pluginStateBase64.size()));
        return;
    }
    ApplyPendingPluginState();
}

void JuceHostedPluginEffect::EnsureWorkBuffer() {
    if (maxBlockSize <= 0) return;
    int channels = 0;
    if (instance != nullptr) {
        channels = std::max(instance->getTotalNumInputChannels(), instance->getTotalNumOutputChannels());
    }
    channels = std::max(channels, 2);
    if (workBuffer.getNumChannels() == channels && workBuffer.getNumSamples() >= maxBlockSize) return;
    workBuffer.setSize(channels, maxBlockSize, false, true, true);
    workBuffer.clear();
}

void JuceHostedPluginEffect::SetError(const std::string& message, const std::string& code) {
    lastError = message;
    lastErrorCode = code;
    LogLine("SetError code=" + code + ": " + message);
}

void JuceHostedPluginEffect::ReleasePluginInstance() {
    ClosePluginEditor();
    StopAudioCapturePoll();
    cancelPendingUpdate();
    forcePublishPending = false;
    captureSuppressionDepth = 0;
    openGestureCount = 0;

    RemoveParameterListeners();
    if (pluginListenersAttached && instance != nullptr) instance->removeListener(this);
    pluginListenersAttached = false;

    if (instance != nullptr) {
        std::unique_ptr<juce::AudioPluginInstance> gone;
        {
            const BusyHold hold(*this);
            instance->releaseResources();
            gone = std::move(instance);
            gone.reset();
        }
    }
    appliedStateBase64.clear();
    lastCapturedStateBase64.clear();
}

void JuceHostedPluginEffect::ClearPluginIdentity() {
    pluginDescription = juce::PluginDescription();
    pluginPath.clear();
    pluginFormat.clear();
    pluginIdentifier.clear();
}

void JuceHostedPluginEffect::InstallInstanceForTesting(std::unique_ptr<juce::AudioPluginInstance> newInstance,
                                                       const juce::PluginDescription& description) {
    ClosePluginEditor();
    ReleasePluginInstance();
    pluginDescription = description;
    pluginFormat = description.pluginFormatName.toStdString();
    pluginIdentifier = description.createIdentifierString().toStdString();
    {
        const juce::SpinLock::ScopedLockType hold(instanceLock);
        instance = std::move(newInstance);
        midiState.Forget();
    }
    AttachPluginListeners();
    lastError.clear();
    lastErrorCode.clear();
    if (!pluginStateBase64.empty()) ApplyPluginStateBase64(pluginStateBase64);
    PrepareLoadedPlugin();
}

} // namespace tonewell
