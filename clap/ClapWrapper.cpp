/*
 * Adapts a juce::AudioProcessor to the CLAP plug-in interface. The host calls C function tables
 * whose lambdas recover the wrapper from plugin_data and forward to its methods. Init builds the
 * parameter list, main-thread loop and editor; Activate must succeed before Process, which cuts
 * the host block into pieces, turns events into parameter values and MIDI, runs the processor in
 * the host's output buffers and pushes its MIDI back. Processor notifications set atomic flags,
 * which RunMainThreadWork later turns into host calls on the main thread.
 */
#include "clap/ClapWrapper.h"

#include "plugin/adapter/HostStateLoadReport.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace tonewell::clap {

namespace {

// strncpy leaves a text that is too long unterminated, so the last byte is set by hand. With a
// capacity of 4, "Gain" is stored as "Gai".
void CopyName(char* dst, size_t capacity, const juce::String& text) {
    if (capacity == 0) return;
    std::strncpy(dst, text.toRawUTF8(), capacity - 1);
    dst[capacity - 1] = '\0';
}

double Beats(clap_beattime t) { return static_cast<double>(t) / static_cast<double>(CLAP_BEATTIME_FACTOR); }
double Seconds(clap_sectime t) { return static_cast<double>(t) / static_cast<double>(CLAP_SECTIME_FACTOR); }

} // namespace

// ---- play head --------------------------------------------------------------------------

juce::Optional<juce::AudioPlayHead::PositionInfo> ClapPlayHead::getPosition() const {
    // Null when the host sends no transport, and set back to null at the end of Process, so a call
    // outside a block gets no position instead of an old one.
    if (transport_ == nullptr) return {};
    const auto& t = *transport_;
    PositionInfo info;
    info.setIsPlaying((t.flags & CLAP_TRANSPORT_IS_PLAYING) != 0);
    info.setIsRecording((t.flags & CLAP_TRANSPORT_IS_RECORDING) != 0);
    info.setIsLooping((t.flags & CLAP_TRANSPORT_IS_LOOP_ACTIVE) != 0);
    // A field whose flag is missing stays unset, so the processor can tell "unknown" from a real
    // value.
    if ((t.flags & CLAP_TRANSPORT_HAS_TEMPO) != 0 && std::isfinite(t.tempo)) info.setBpm(t.tempo);
    if ((t.flags & CLAP_TRANSPORT_HAS_TIME_SIGNATURE) != 0 && t.tsig_num > 0 && t.tsig_denom > 0)
        info.setTimeSignature(juce::AudioPlayHead::TimeSignature{t.tsig_num, t.tsig_denom});
    if ((t.flags & CLAP_TRANSPORT_HAS_BEATS_TIMELINE) != 0) {
        info.setPpqPosition(Beats(t.song_pos_beats));
        info.setPpqPositionOfLastBarStart(Beats(t.bar_start));
        info.setBarCount(t.bar_number);
        // The loop points are taken in beats, so they are given only together with the beats
        // timeline.
        if ((t.flags & CLAP_TRANSPORT_IS_LOOP_ACTIVE) != 0)
            info.setLoopPoints(juce::AudioPlayHead::LoopPoints{Beats(t.loop_start_beats), Beats(t.loop_end_beats)});
    }
    if ((t.flags & CLAP_TRANSPORT_HAS_SECONDS_TIMELINE) != 0) {
        const double seconds = Seconds(t.song_pos_seconds);
        if (sampleRate_ > 0.0) {
            // The timeline in samples as well, so a piece's position is whole samples on
            // from the block's, never a rounding of seconds of its own.
            const double start = std::round(seconds * sampleRate_);
            // At 48000 Hz, with the block at 1.0 s, the piece at offset 512 reports sample 48512
            // and about 1.01067 s.
            info.setTimeInSamples(static_cast<std::int64_t>(start) + static_cast<std::int64_t>(offset_));
            info.setTimeInSeconds(seconds + static_cast<double>(offset_) / sampleRate_);
        } else {
            // Without a sample rate the offset cannot be turned into time, so the block's own
            // start is reported.
            info.setTimeInSeconds(seconds);
        }
    }
    return info;
}

// ---- extension tables -------------------------------------------------------------------

const clap_plugin_audio_ports_t ClapJuceWrapper::kAudioPorts{
    [](const clap_plugin_t* p, bool in) { return From(p)->AudioPortCount(in); },
    [](const clap_plugin_t* p, uint32_t i, bool in, clap_audio_port_info_t* info) {
        return From(p)->AudioPortInfo(i, in, info);
    }};

const clap_plugin_note_ports_t ClapJuceWrapper::kNotePorts{
    [](const clap_plugin_t* p, bool in) { return From(p)->NotePortCount(in); },
    [](const clap_plugin_t* p, uint32_t i, bool in, clap_note_port_info_t* info) {
        return From(p)->NotePortInfo(i, in, info);
    }};

// Parameter ids are indices into params_, which Init fills; the methods behind these entries
// refuse an id or index past its end.
const clap_plugin_params_t ClapJuceWrapper::kParams{
    [](const clap_plugin_t* p) { return static_cast<uint32_t>(From(p)->params_.size()); },
    [](const clap_plugin_t* p, uint32_t i, clap_param_info_t* info) { return From(p)->ParamInfo(i, info); },
    [](const clap_plugin_t* p, clap_id id, double* v) { return From(p)->ParamValue(id, v); },
    [](const clap_plugin_t* p, clap_id id, double v, char* out, uint32_t cap) {
        return From(p)->ParamValueToText(id, v, out, cap);
    },
    [](const clap_plugin_t* p, clap_id id, const char* text, double* v) {
        return From(p)->ParamTextToValue(id, text, v);
    },
    [](const clap_plugin_t* p, const clap_input_events_t* in, const clap_output_events_t* out) {
        From(p)->ParamFlush(in, out);
    }};

const clap_plugin_state_t ClapJuceWrapper::kState{
    [](const clap_plugin_t* p, const clap_ostream_t* s) { return From(p)->SaveState(s); },
    [](const clap_plugin_t* p, const clap_istream_t* s) { return From(p)->LoadState(s); }};

const clap_plugin_latency_t ClapJuceWrapper::kLatency{[](const clap_plugin_t* p) { return From(p)->Latency(); }};
const clap_plugin_tail_t ClapJuceWrapper::kTail{[](const clap_plugin_t* p) { return From(p)->Tail(); }};
// The first entry tells the host that there is no hard real-time requirement, so it may render
// offline.
const clap_plugin_render_t ClapJuceWrapper::kRender{
    [](const clap_plugin_t*) { return false; },
    [](const clap_plugin_t* p, clap_plugin_render_mode mode) { return From(p)->SetRenderMode(mode); }};

// The API queries need no instance and go straight to ClapEditor. The other forwarding entries
// answer false, or do nothing, while Gui gives null.
const clap_plugin_gui_t ClapJuceWrapper::kGui{
    [](const clap_plugin_t*, const char* api, bool floating) { return ClapEditor::IsApiSupported(api, floating); },
    [](const clap_plugin_t*, const char** api, bool* floating) { return ClapEditor::GetPreferredApi(api, floating); },
    [](const clap_plugin_t* p, const char* api, bool floating) {
        // Creating the editor makes JUCE components, which JUCE allows only on its message thread,
        // so the calling thread is adopted first.
        ClapMainThread::AdoptMessageThread();
        return Gui(p) != nullptr && Gui(p)->Create(api, floating);
    },
    [](const clap_plugin_t* p) {
        if (Gui(p) != nullptr) Gui(p)->Destroy();
    },
    [](const clap_plugin_t* p, double scale) { return Gui(p) != nullptr && Gui(p)->SetScale(scale); },
    [](const clap_plugin_t* p, uint32_t* w, uint32_t* h) { return Gui(p) != nullptr && Gui(p)->GetSize(w, h); },
    [](const clap_plugin_t* p) { return Gui(p) != nullptr && Gui(p)->CanResize(); },
    [](const clap_plugin_t* p, clap_gui_resize_hints_t* hints) {
        return Gui(p) != nullptr && Gui(p)->GetResizeHints(hints);
    },
    [](const clap_plugin_t* p, uint32_t* w, uint32_t* h) { return Gui(p) != nullptr && Gui(p)->AdjustSize(w, h); },
    [](const clap_plugin_t* p, uint32_t w, uint32_t h) { return Gui(p) != nullptr && Gui(p)->SetSize(w, h); },
    [](const clap_plugin_t* p, const clap_window_t* window) {
        ClapMainThread::AdoptMessageThread();
        return Gui(p) != nullptr && Gui(p)->SetParent(window);
    },
    // Floating windows are not offered, so there is nothing to be transient for or to title.
    [](const clap_plugin_t*, const clap_window_t*) { return false; },
    [](const clap_plugin_t*, const char*) {},
    [](const clap_plugin_t* p) { return Gui(p) != nullptr && Gui(p)->Show(); },
    [](const clap_plugin_t* p) { return Gui(p) != nullptr && Gui(p)->Hide(); }};

// The loop exists from Init on; an earlier timer call is dropped. OnTimer itself ignores an id it
// did not register.
const clap_plugin_timer_support_t ClapJuceWrapper::kTimerSupport{[](const clap_plugin_t* p, clap_id id) {
    if (auto& loop = From(p)->mainThread_) loop->OnTimer(id);
}};

// OnFd ignores descriptors this instance has not registered, and polls the descriptor itself
// instead of relying on the flags.
const clap_plugin_posix_fd_support_t ClapJuceWrapper::kPosixFdSupport{
    [](const clap_plugin_t* p, int fd, clap_posix_fd_flags_t flags) {
        if (auto& loop = From(p)->mainThread_) loop->OnFd(fd, flags);
    }};

// ---- lifetime ---------------------------------------------------------------------------

ClapJuceWrapper::ClapJuceWrapper(const clap_host_t* host, std::unique_ptr<juce::AudioProcessor> processor,
                                 const clap_plugin_descriptor_t* descriptor)
    : host_(host), processor_(std::move(processor)) {
    jassert(processor_ != nullptr);
    // A cast across to a second base class: null when the processor does not derive from it, and
    // then WriteOutputEvents converts the MIDI itself. The pointer aims into the processor, so it
    // must not be used once processor_ is gone.
    capabilities_ = dynamic_cast<ClapAudioProcessorCapabilities*>(processor_.get());
    plugin_.desc = descriptor;
    // From reads this back in the callbacks, so it has to be set before the host gets the struct.
    plugin_.plugin_data = this;
    plugin_.init = [](const clap_plugin_t* p) { return From(p)->Init(); };
    // The wrapper was made with new and handed to the host; this is where it is deleted, so no
    // other code may own it.
    plugin_.destroy = [](const clap_plugin_t* p) { delete From(p); };
    plugin_.activate = [](const clap_plugin_t* p, double sr, uint32_t mn, uint32_t mx) {
        return From(p)->Activate(sr, mn, mx);
    };
    plugin_.deactivate = [](const clap_plugin_t* p) { From(p)->Deactivate(); };
    plugin_.start_processing = [](const clap_plugin_t* p) { return From(p)->StartProcessing(); };
    plugin_.stop_processing = [](const clap_plugin_t* p) { From(p)->StopProcessing(); };
    plugin_.reset = [](const clap_plugin_t* p) { From(p)->Reset(); };
    plugin_.process = [](const clap_plugin_t* p, const clap_process_t* pr) { return From(p)->Process(pr); };
    plugin_.get_extension = [](const clap_plugin_t* p, const char* id) { return From(p)->GetExtension(id); };
    plugin_.on_main_thread = [](const clap_plugin_t* p) {
        auto* self = From(p);
        // Without a loop there is no JUCE queue to service, only the pending notifications for the
        // host.
        if (self->mainThread_ != nullptr)
            self->mainThread_->OnMainThread();
        else
            self->RunMainThreadWork();
    };
    // Sized once here, so that copying outgoing SysEx on the audio thread does not allocate.
    sysexOut_.resize(kSysexOutBytes);
}

// The order matters. The editor goes first, as it refers to the processor and its callback uses
// mainThread_. The listener and play head belong to this object, so both are detached before the
// processor is destroyed. The loop object outlives the processor because a notification sent
// during releaseResources still calls RequestCallback on it.
ClapJuceWrapper::~ClapJuceWrapper() {
    ClapMainThread::AdoptMessageThread();
    editor_.reset();
    // From here on no host timer, descriptor or watcher reaches this instance.
    if (mainThread_ != nullptr) mainThread_->Stop();
    // Covers a host that destroys without deactivating, so prepareToPlay still gets its
    // releaseResources.
    if (active_) Deactivate();
    processor_->removeListener(this);
    processor_->setPlayHead(nullptr);
    processor_.reset();
    mainThread_.reset();
}

ClapJuceWrapper* ClapJuceWrapper::From(const clap_plugin_t* plugin) noexcept {
    return static_cast<ClapJuceWrapper*>(plugin->plugin_data);
}

bool ClapJuceWrapper::Init() {
    ClapMainThread::AdoptMessageThread();
    processor_->setPlayHead(&playHead_);
    processor_->addListener(this);
    params_.clear();
    // The processor owns the parameters; params_ holds plain pointers, and their order here fixes
    // the CLAP ids.
    for (auto* p : processor_->getParameters()) params_.push_back(p);
    if (mainThread_ == nullptr) {
        // The callback runs after the JUCE work of a timer tick or an on_main_thread call, which
        // is how flags raised on other threads reach the host.
        mainThread_ = std::make_unique<ClapMainThread>(host_, [this] { RunMainThreadWork(); });
        mainThread_->Start();
    }
    // Made after the loop, because its drain callback uses mainThread_ without a null check.
    if (editor_ == nullptr)
        editor_ = std::make_unique<ClapEditor>(host_, *processor_, [this] { mainThread_->Drain(); });
    return true;
}

bool ClapJuceWrapper::Activate(double sampleRate, uint32_t minFrames, uint32_t maxFrames) {
    // A maxFrames of 0 would make blockSize_ 0, and the piece loop in Process would never advance.
    if (!(std::isfinite(sampleRate) && sampleRate > 0.0) || maxFrames == 0 || minFrames > maxFrames) return false;
    // A repeated activation first releases the earlier preparation, so prepareToPlay and
    // releaseResources stay paired.
    if (active_) Deactivate();
    sampleRate_ = sampleRate;
    // The processor is prepared for this size, not for the host's maximum; Process cuts longer
    // host blocks into pieces of it.
    blockSize_ = std::min(maxFrames, kMaxInternalBlock);
    const int channels = std::max(processor_->getTotalNumInputChannels(), processor_->getTotalNumOutputChannels());
    // Process and ParamFlush index channels_ up to this count without a check of their own, so a
    // processor with more channels is refused here.
    if (channels > static_cast<int>(channels_.size())) return false;
    // Scratch stands in for channels that have no host output buffer, so it needs every channel at
    // the full piece length.
    scratch_.setSize(std::max(channels, 1), static_cast<int>(blockSize_));
    // Reserved up front; AddMidi turns away what would go beyond it, so adding events on the audio
    // thread need not allocate.
    midi_.ensureSize(kMidiCapacityBytes);
    processor_->setProcessingPrecision(juce::AudioProcessor::singlePrecision);
    // Set before prepareToPlay, so the processor can already see the render mode while it
    // prepares. A later change is picked up by Process.
    processor_->setNonRealtime(renderOffline_.load(std::memory_order_relaxed));
    processor_->setRateAndBufferSizeDetails(sampleRate, static_cast<int>(blockSize_));
    processor_->prepareToPlay(sampleRate, static_cast<int>(blockSize_));
    // Raised only once the processor is prepared, since Process and Reset rely on it.
    active_ = true;
    return true;
}

void ClapJuceWrapper::Deactivate() {
    // Makes a second call harmless, so Activate, the destructor and the host can each call this.
    if (!active_) return;
    active_ = false;
    processing_ = false;
    processor_->releaseResources();
}

bool ClapJuceWrapper::StartProcessing() {
    if (!active_) return false;
    // Process goes by active_ alone; this flag tells ParamFlush that blocks are coming and will
    // carry the changes.
    processing_ = true;
    return true;
}

void ClapJuceWrapper::StopProcessing() { processing_ = false; }

// An offline render (a bounce) lets the processor wait for what a real-time block may not.
bool ClapJuceWrapper::SetRenderMode(clap_plugin_render_mode mode) {
    if (mode != CLAP_RENDER_REALTIME && mode != CLAP_RENDER_OFFLINE) return false;
    // Only stored here. Activate and Process pass it to the processor, so the mode does not change
    // in the middle of a block.
    renderOffline_.store(mode == CLAP_RENDER_OFFLINE, std::memory_order_relaxed);
    return true;
}

void ClapJuceWrapper::Reset() {
    if (active_) processor_->reset();
}

// The tables are static and shared by all instances, so the pointers stay valid for the host; null
// means that the extension is not supported.
const void* ClapJuceWrapper::GetExtension(const char* id) {
    if (id == nullptr) return nullptr;
    if (std::strcmp(id, CLAP_EXT_AUDIO_PORTS) == 0) return &kAudioPorts;
    if (std::strcmp(id, CLAP_EXT_NOTE_PORTS) == 0) return &kNotePorts;
    if (std::strcmp(id, CLAP_EXT_PARAMS) == 0) return &kParams;
    if (std::strcmp(id, CLAP_EXT_STATE) == 0) return &kState;
    if (std::strcmp(id, CLAP_EXT_LATENCY) == 0) return &kLatency;
    if (std::strcmp(id, CLAP_EXT_TAIL) == 0) return &kTail;
    if (std::strcmp(id, CLAP_EXT_RENDER) == 0) return &kRender;
    // Without an editor the host is told that there is no GUI at all, rather than being given a
    // table whose calls fail.
    if (std::strcmp(id, CLAP_EXT_GUI) == 0) return processor_->hasEditor() ? &kGui : nullptr;
    if (std::strcmp(id, CLAP_EXT_TIMER_SUPPORT) == 0) return &kTimerSupport;
    if (std::strcmp(id, CLAP_EXT_POSIX_FD_SUPPORT) == 0) return &kPosixFdSupport;
    return nullptr;
}

void ClapJuceWrapper::audioProcessorChanged(juce::AudioProcessor*, const ChangeDetails& details) {
    // May arrive on any thread; the host calls are main-thread only, so ask for a callback.
    bool ask = false;
    // exchange returns the old value, so only the change that raises the flag asks for a callback.
    // Ten changes before the main thread runs lead to one request.
    if (details.nonParameterStateChanged) ask = !stateDirty_.exchange(true) || ask;
    // The exchange stands to the left of ||, so it runs even when ask is already true; the other
    // way round, short-circuiting would leave the latency flag unset.
    if (details.latencyChanged) ask = !latencyChanged_.exchange(true) || ask;
    // A new program or restored state moves the values; changed parameter info moves more.
    uint32_t rescan = 0;
    if (details.programChanged) rescan |= CLAP_PARAM_RESCAN_VALUES | CLAP_PARAM_RESCAN_TEXT;
    if (details.parameterInfoChanged)
        rescan |= CLAP_PARAM_RESCAN_VALUES | CLAP_PARAM_RESCAN_TEXT | CLAP_PARAM_RESCAN_INFO;
    // Asks when at least one bit is new. With VALUES and TEXT already pending, a further INFO asks
    // again, while another VALUES and TEXT does not.
    if (rescan != 0) ask = (paramsRescan_.fetch_or(rescan) & rescan) != rescan || ask;
    if (!ask) return;
    // The loop merges requests until the host answers; without a loop the host is asked directly.
    if (mainThread_ != nullptr)
        mainThread_->RequestCallback();
    else if (host_ != nullptr && host_->request_callback != nullptr)
        host_->request_callback(host_);
}

void ClapJuceWrapper::audioProcessorParameterChanged(juce::AudioProcessor*, int, float) {
    constexpr uint32_t kValues = CLAP_PARAM_RESCAN_VALUES | CLAP_PARAM_RESCAN_TEXT;
    // A knob drag of many steps leads to one request until RunMainThreadWork clears the bits. The
    // host then rereads the values, so the new value itself is not passed on here.
    if ((paramsRescan_.fetch_or(kValues) & kValues) == kValues) return;
    if (mainThread_ != nullptr)
        mainThread_->RequestCallback();
    else if (host_ != nullptr && host_->request_callback != nullptr)
        host_->request_callback(host_);
}

void ClapJuceWrapper::RunMainThreadWork() {
    // Returns before any flag is taken, so nothing pending is discarded.
    if (host_ == nullptr || host_->get_extension == nullptr) return;
    // The flag is cleared before the host is called, so a change that arrives during the call
    // raises it again and gets its own request.
    if (stateDirty_.exchange(false)) {
        const auto* ext = static_cast<const clap_host_state_t*>(host_->get_extension(host_, CLAP_EXT_STATE));
        if (ext != nullptr && ext->mark_dirty != nullptr) ext->mark_dirty(host_);
    }
    if (latencyChanged_.exchange(false)) {
        // The host may take a new latency only while the plug-in is deactivated.
        if (active_) {
            if (host_->request_restart != nullptr) host_->request_restart(host_);
        } else {
            const auto* ext = static_cast<const clap_host_latency_t*>(host_->get_extension(host_, CLAP_EXT_LATENCY));
            if (ext != nullptr && ext->changed != nullptr) ext->changed(host_);
        }
    }
    if (const uint32_t rescan = paramsRescan_.exchange(0); rescan != 0) {
        const auto* ext = static_cast<const clap_host_params_t*>(host_->get_extension(host_, CLAP_EXT_PARAMS));
        if (ext != nullptr && ext->rescan != nullptr) ext->rescan(host_, rescan);
    }
}

// ---- processing -------------------------------------------------------------------------

clap_process_status ClapJuceWrapper::Process(const clap_process_t* process) {
    if (process == nullptr || !active_) return CLAP_PROCESS_ERROR;
    if ((process->audio_inputs_count > 0 && process->audio_inputs == nullptr)
        || (process->audio_outputs_count > 0 && process->audio_outputs == nullptr))
        return CLAP_PROCESS_ERROR;
    const uint32_t frames = process->frames_count;
    const bool offline = renderOffline_.load(std::memory_order_relaxed);
    // Takes up a render mode stored since the last block, before any piece of this one runs.
    if (offline != processor_->isNonRealtime()) processor_->setNonRealtime(offline);
    playHead_.Set(process->transport);
    // SysEx events pushed to the host point into sysexOut_, so its space is reused from the next
    // process call on, not between pieces.
    sysexOutUsed_ = 0;

    const int numIn = processor_->getTotalNumInputChannels();
    const int numOut = processor_->getTotalNumOutputChannels();
    const int numCh = std::max(numIn, numOut);
    // Only the first bus on each side is connected to the processor; further output buses are
    // filled with silence at the end.
    const clap_audio_buffer_t* inBus = process->audio_inputs_count > 0 ? &process->audio_inputs[0] : nullptr;
    const clap_audio_buffer_t* outBus = process->audio_outputs_count > 0 ? &process->audio_outputs[0] : nullptr;
    // Null means that the host offers no such channel: no bus, no 32-bit data or too few channels.
    // The callers then fall back to scratch or silence.
    auto hostChannel = [](const clap_audio_buffer_t* bus, int ch) -> float* {
        if (bus == nullptr || bus->data32 == nullptr || ch >= static_cast<int>(bus->channel_count)) return nullptr;
        return bus->data32[ch];
    };

    // With a blockSize_ of 512, a host block of 1200 frames runs as pieces of 512, 512 and 176
    // frames, starting at 0, 512 and 1024.
    for (uint32_t start = 0; start < frames; start += blockSize_) {
        const uint32_t length = std::min(frames - start, blockSize_);
        for (int ch = 0; ch < numCh; ++ch) {
            float* out = ch < numOut ? hostChannel(outBus, ch) : nullptr;
            // The processor works directly in the host's output buffer; a channel without one gets
            // scratch.
            float* dst = out != nullptr ? out + start : scratch_.getWritePointer(ch);
            // A channel the host's input lacks is its first again: a mono feed on the stereo
            // port plays as a stereo feed with identical channels, as in the VST3.
            const float* in = ch < numIn ? hostChannel(inBus, ch) : nullptr;
            if (in == nullptr && ch < numIn && ch > 0) in = hostChannel(inBus, 0);
            if (in != nullptr) {
                // A host that processes in place gives the same pointer for both, and the copy is
                // skipped. memmove also copes with buffers that overlap.
                if (in + start != dst) std::memmove(dst, in + start, length * sizeof(float));
            } else {
                // The processor reads its input from this buffer, so old contents would be heard
                // as a signal.
                std::fill_n(dst, length, 0.0f);
            }
            channels_[static_cast<size_t>(ch)] = dst;
        }
        juce::AudioBuffer<float> buffer(channels_.data(), numCh, static_cast<int>(length));
        // Must precede processBlock, in which the processor asks the play head for the position of
        // this piece.
        playHead_.SetOffset(start, sampleRate_);

        midi_.clear();
        midiBytes_ = 0;
        // Parameter values are set right away, before the piece's audio and whatever their offset
        // in it; MIDI keeps its sample position.
        ReadInputEvents(process->in_events, start, length, true);

        // A bounce has no deadline: its blocks wait for the processor's lock instead of
        // being given up as silence.
        const juce::CriticalSection& callbackLock = processor_->getCallbackLock();
        // enter() returns nothing, so the comma supplies the true. In real time tryEnter gives up
        // at once when another thread holds the lock.
        const bool locked = offline ? (callbackLock.enter(), true) : callbackLock.tryEnter();
        // Read under the lock, because JUCE changes the suspended state while holding the same
        // lock.
        if (locked && !processor_->isSuspended()) {
            processor_->processBlock(buffer, midi_);
            WriteOutputEvents(process->out_events, start, length);
        } else {
            buffer.clear();
        }
        if (locked) callbackLock.exit();
    }
    // Host channels the processor does not own stay silent; processor channels beyond its
    // outputs were written to scratch only.
    for (uint32_t b = 0; b < process->audio_outputs_count; ++b) {
        const auto& bus = process->audio_outputs[b];
        if (bus.data32 == nullptr) continue;
        // On the first bus the processor's own outputs are already written, so clearing starts
        // after them. With 2 outputs and a 6-channel bus, channels 2 to 5 are cleared.
        for (uint32_t c = b == 0 ? static_cast<uint32_t>(numOut) : 0u; c < bus.channel_count; ++c)
            if (bus.data32[c] != nullptr) std::fill_n(bus.data32[c], frames, 0.0f);
    }
    // The transport belongs to the host and is valid only during this call.
    playHead_.Set(nullptr);
    return CLAP_PROCESS_CONTINUE;
}

void ClapJuceWrapper::ReadInputEvents(const clap_input_events_t* in, uint32_t start, uint32_t length,
                                      bool withMidi) {
    if (in == nullptr || in->size == nullptr || in->get == nullptr) return;
    const uint32_t count = in->size(in);
    // Each piece walks the whole list and picks out its own events.
    for (uint32_t i = 0; i < count; ++i) {
        const clap_event_header_t* e = in->get(in, i);
        // Other event spaces may use the same type numbers with other layouts, so only core events
        // go on to ApplyEvent.
        if (e == nullptr || e->size < sizeof(clap_event_header_t) || e->space_id != CLAP_CORE_EVENT_SPACE_ID)
            continue;
        // The first test keeps the unsigned subtraction from wrapping, and no sum of start and
        // length is needed. For a piece at 512 of length 512, time 1023 is taken and 1024 is left
        // to the next piece.
        if (e->time < start || e->time - start >= length) continue;
        ApplyEvent(e, start, withMidi);
    }
}

void ClapJuceWrapper::AddMidi(const uint8_t* bytes, int size, int samplePosition) {
    // MidiBuffer stores a 4-byte position and a 2-byte size ahead of each message, so a 3-byte
    // note uses 9 bytes of the capacity.
    constexpr int kPerEventOverhead = static_cast<int>(sizeof(int32_t) + sizeof(uint16_t));
    if (midiBytes_ + kPerEventOverhead + size > kMidiCapacityBytes) return;  // full: drop, never grow
    midi_.addEvent(bytes, size, samplePosition);
    midiBytes_ += kPerEventOverhead + size;
}

void ClapJuceWrapper::ApplyEvent(const clap_event_header_t* e, uint32_t start, bool withMidi) {
    // Offset inside the piece. The callers pass a start no later than the event, so it does not go
    // negative.
    const int pos = static_cast<int>(e->time - start);
    switch (e->type) {
    case CLAP_EVENT_PARAM_VALUE: {
        if (e->size < sizeof(clap_event_param_value_t)) return;
        const auto* pv = reinterpret_cast<const clap_event_param_value_t*>(e);
        // The id is used as an index, so it is checked first. NaN has to be caught here because
        // clamp would let it through.
        if (pv->param_id >= params_.size() || !std::isfinite(pv->value)) return;
        // setValue rather than setValueNotifyingHost: the change comes from the host and need not
        // be announced back to it.
        params_[pv->param_id]->setValue(static_cast<float>(std::clamp(pv->value, 0.0, 1.0)));
        return;
    }
    case CLAP_EVENT_NOTE_ON:
    case CLAP_EVENT_NOTE_OFF: {
        if (!withMidi || e->size < sizeof(clap_event_note_t)) return;
        const auto* n = reinterpret_cast<const clap_event_note_t*>(e);
        // MIDI can name only a concrete channel and key, so CLAP's wildcard of -1 in any of these
        // fields is refused.
        if (n->port_index != 0 || n->channel < 0 || n->channel > 15 || n->key < 0 || n->key > 127
            || !std::isfinite(n->velocity))
            return;
        const double v = std::clamp(n->velocity, 0.0, 1.0);
        const bool on = e->type == CLAP_EVENT_NOTE_ON;
        // Scales 0..1 to 0..127 with rounding: 0.5 gives 63.5 and so 64. A note-on at 0.001 rounds
        // to 0 and is raised to 1 below.
        int vel = static_cast<int>(std::lround(v * 127.0));
        if (on) vel = std::max(vel, 1);  // velocity 0 would read as note-off
        // The low four bits of the status byte carry the channel: a note-on for channel 2 starts
        // with 0x92.
        const uint8_t bytes[3]{static_cast<uint8_t>((on ? 0x90 : 0x80) | n->channel), static_cast<uint8_t>(n->key),
                               static_cast<uint8_t>(vel)};
        AddMidi(bytes, 3, pos);
        return;
    }
    case CLAP_EVENT_MIDI: {
        if (!withMidi || e->size < sizeof(clap_event_midi_t)) return;
        const auto* m = reinterpret_cast<const clap_event_midi_t*>(e);
        const uint8_t status = m->data[0];
        // The first byte must be a status byte. SysEx start and end are refused, as SysEx has its
        // own event type.
        if (m->port_index != 0 || (status & 0x80) == 0 || status == 0xF0 || status == 0xF7) return;
        // The event has room for three bytes, but a program change, for example, uses two; only
        // the bytes that belong to the message are checked and passed on.
        const int len = juce::MidiMessage::getMessageLengthFromFirstByte(status);
        if (len < 1 || len > 3) return;
        for (int i = 1; i < len; ++i)
            if ((m->data[i] & 0x80) != 0) return;
        AddMidi(m->data, len, pos);
        return;
    }
    case CLAP_EVENT_MIDI_SYSEX: {
        if (!withMidi || e->size < sizeof(clap_event_midi_sysex_t)) return;
        const auto* s = reinterpret_cast<const clap_event_midi_sysex_t*>(e);
        // The minimum of 2 makes room for the opening and closing bytes tested next; the maximum
        // also bounds the size before it is cast to int.
        if (s->port_index != 0 || s->buffer == nullptr || s->size < 2 || s->size > kMidiCapacityBytes) return;
        if (s->buffer[0] != 0xF0 || s->buffer[s->size - 1] != 0xF7) return;
        // Stops before the closing 0xF7, the one later byte that may have its top bit set.
        for (uint32_t i = 1; i + 1 < s->size; ++i)
            if ((s->buffer[i] & 0x80) != 0) return;
        AddMidi(s->buffer, static_cast<int>(s->size), pos);
        return;
    }
    default:
        return;
    }
}

void ClapJuceWrapper::WriteOutputEvents(const clap_output_events_t* out, uint32_t start, uint32_t length) {
    if (out == nullptr || out->try_push == nullptr) return;
    // The processor pushes its own events here and must add the piece's start to their times; the
    // conversion below is skipped, so nothing is sent twice.
    if (capabilities_ != nullptr && capabilities_->supportsOutboundEvents()) {
        capabilities_->addOutboundEventsToQueue(out, midi_, static_cast<int>(start));
        return;
    }
    for (const auto meta : midi_) {
        const int size = meta.numBytes;
        const uint8_t* data = meta.data;
        // Positions count from the start of the piece: 100 in the piece at 512 goes out as time
        // 612. length must be at least 1, or the upper bound of the clamp would fall below 0.
        const uint32_t time = start + static_cast<uint32_t>(std::clamp(meta.samplePosition, 0, static_cast<int>(length) - 1));
        if (size >= 2 && data[0] == 0xF0) {
            // The event carries only a pointer, and midi_ is cleared for the next piece, so the
            // bytes are copied first. A message that does not fit is skipped, while a smaller one
            // after it may still go.
            if (sysexOutUsed_ + static_cast<size_t>(size) > sysexOut_.size()) continue;
            uint8_t* copy = sysexOut_.data() + sysexOutUsed_;
            std::memcpy(copy, data, static_cast<size_t>(size));
            sysexOutUsed_ += static_cast<size_t>(size);
            clap_event_midi_sysex_t ev{};
            ev.header = {sizeof(ev), time, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_MIDI_SYSEX, 0};
            ev.port_index = 0;
            ev.buffer = copy;
            ev.size = static_cast<uint32_t>(size);
            out->try_push(out, &ev.header);
        } else if (size >= 1 && size <= 3) {
            // Zero-initialised, so the unused bytes of a one- or two-byte message are 0.
            clap_event_midi_t ev{};
            ev.header = {sizeof(ev), time, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_MIDI, 0};
            std::memcpy(ev.data, data, static_cast<size_t>(size));
            out->try_push(out, &ev.header);
        }
    }
}

// ---- ports ------------------------------------------------------------------------------

uint32_t ClapJuceWrapper::AudioPortCount(bool isInput) const {
    // At most one port per direction, the first bus, and none when that bus has no channels.
    return processor_->getBusCount(isInput) > 0 && processor_->getChannelCountOfBus(isInput, 0) > 0 ? 1u : 0u;
}

bool ClapJuceWrapper::AudioPortInfo(uint32_t index, bool isInput, clap_audio_port_info_t* info) const {
    if (info == nullptr || index >= AudioPortCount(isInput)) return false;
    const int channels = processor_->getChannelCountOfBus(isInput, 0);
    *info = {};
    info->id = 0;
    CopyName(info->name, sizeof(info->name), processor_->getBus(isInput, 0)->getName());
    info->flags = CLAP_AUDIO_PORT_IS_MAIN;
    info->channel_count = static_cast<uint32_t>(channels);
    // Only mono and stereo have a named type here; for other layouts the host has just the channel
    // count.
    info->port_type = channels == 1 ? CLAP_PORT_MONO : channels == 2 ? CLAP_PORT_STEREO : nullptr;
    // Pairs this port with the port of id 0 on the other side, if there is one, so the host may
    // pass one buffer for both. Process then finds equal pointers and skips its copy.
    info->in_place_pair = AudioPortCount(!isInput) > 0 ? 0 : CLAP_INVALID_ID;
    return true;
}

uint32_t ClapJuceWrapper::NotePortCount(bool isInput) const {
    return (isInput ? processor_->acceptsMidi() : processor_->producesMidi()) ? 1u : 0u;
}

bool ClapJuceWrapper::NotePortInfo(uint32_t index, bool isInput, clap_note_port_info_t* info) const {
    if (info == nullptr || index >= NotePortCount(isInput)) return false;
    *info = {};
    info->id = 0;
    // ApplyEvent understands both kinds, and CLAP notes become MIDI messages there anyway.
    info->supported_dialects = CLAP_NOTE_DIALECT_CLAP | CLAP_NOTE_DIALECT_MIDI;
    info->preferred_dialect = CLAP_NOTE_DIALECT_MIDI;
    CopyName(info->name, sizeof(info->name), isInput ? "MIDI Input" : "MIDI Output");
    return true;
}

// ---- parameters (CLAP values are JUCE's normalised 0..1 values) -------------------------

bool ClapJuceWrapper::ParamInfo(uint32_t index, clap_param_info_t* info) const {
    if (info == nullptr || index >= params_.size()) return false;
    const auto* p = params_[index];
    *info = {};
    // The id is the position in the processor's parameter list, so inserting or reordering
    // parameters changes which one a host's stored automation refers to.
    info->id = index;
    info->flags = (p->isAutomatable() ? uint32_t{CLAP_PARAM_IS_AUTOMATABLE} : 0u) | (p->isDiscrete() ? uint32_t{CLAP_PARAM_IS_STEPPED} : 0u);
    CopyName(info->name, sizeof(info->name), p->getName(CLAP_NAME_SIZE - 1));
    info->min_value = 0.0;
    info->max_value = 1.0;
    info->default_value = p->getDefaultValue();
    return true;
}

bool ClapJuceWrapper::ParamValue(clap_id id, double* value) const {
    if (value == nullptr || id >= params_.size()) return false;
    *value = params_[id]->getValue();
    return true;
}

bool ClapJuceWrapper::ParamValueToText(clap_id id, double value, char* out, uint32_t capacity) const {
    if (out == nullptr || capacity == 0 || id >= params_.size() || !std::isfinite(value)) return false;
    const auto* p = params_[id];
    // A label follows after a space: "3.0" with the label "dB" gives "3.0 dB". CopyName cuts the
    // joined text to the capacity.
    CopyName(out, capacity, p->getText(static_cast<float>(std::clamp(value, 0.0, 1.0)), static_cast<int>(capacity) - 1)
                                + (p->getLabel().isEmpty() ? juce::String() : " " + p->getLabel()));
    return true;
}

bool ClapJuceWrapper::ParamTextToValue(clap_id id, const char* text, double* value) const {
    if (text == nullptr || value == nullptr || id >= params_.size()) return false;
    const float v = params_[id]->getValueForText(juce::String::fromUTF8(text));
    // Tested before the clamp, which would pass NaN on to the host.
    if (!std::isfinite(v)) return false;
    *value = std::clamp(static_cast<double>(v), 0.0, 1.0);
    return true;
}

void ClapJuceWrapper::ParamFlush(const clap_input_events_t* in, const clap_output_events_t* out) {
    // Parameter changes only: incoming MIDI outside a process call has no block to land in.
    if (in == nullptr || in->size == nullptr || in->get == nullptr) return;
    const uint32_t count = in->size(in);
    for (uint32_t i = 0; i < count; ++i) {
        const clap_event_header_t* e = in->get(in, i);
        if (e == nullptr || e->size < sizeof(clap_event_header_t) || e->space_id != CLAP_CORE_EVENT_SPACE_ID)
            continue;
        // The event's own time serves as start, so its position is 0 and no time window applies;
        // false leaves notes and MIDI out.
        ApplyEvent(e, e->time, false);
    }
    // Activated but not processing, no block will come to carry the changes to their
    // targets: an empty block does (the host runs no process call meanwhile).
    if (active_ && !processing_ && count > 0) {
        // Only tries the lock: CLAP calls flush on the audio thread while the plug-in is active,
        // and that thread must not wait. The parameter values are already set by then.
        const juce::ScopedTryLock lock(processor_->getCallbackLock());
        if (lock.isLocked() && !processor_->isSuspended()) {
            const int numCh = std::max(processor_->getTotalNumInputChannels(), processor_->getTotalNumOutputChannels());
            // Scratch has all these channels because active_ implies that Activate has sized it.
            for (int ch = 0; ch < numCh; ++ch) channels_[static_cast<size_t>(ch)] = scratch_.getWritePointer(ch);
            juce::AudioBuffer<float> empty(channels_.data(), numCh, 0);
            midi_.clear();
            midiBytes_ = 0;
            processor_->processBlock(empty, midi_);
            // What the block sent (the controller's waiting messages) goes out now, not lost.
            sysexOutUsed_ = 0;
            // A length of 1 clamps the position of every converted message to 0, the only time a
            // flush has.
            WriteOutputEvents(out, 0, 1);
            midi_.clear();
        }
    }
}

// ---- state ------------------------------------------------------------------------------

bool ClapJuceWrapper::SaveState(const clap_ostream_t* stream) {
    if (stream == nullptr || stream->write == nullptr) return false;
    juce::MemoryBlock block;
    processor_->getStateInformation(block);
    const auto* data = static_cast<const uint8_t*>(block.getData());
    uint64_t remaining = block.getSize();
    // The host may take less than it is offered: 10000 bytes accepted 4096 at a time go out as
    // 4096, 4096 and 1808. An empty state writes nothing and succeeds.
    while (remaining > 0) {
        const int64_t n = stream->write(stream, data, remaining);
        // A stream that takes nothing would spin forever; treat it as failed.
        if (n <= 0 || static_cast<uint64_t>(n) > remaining) return false;
        data += n;
        remaining -= static_cast<uint64_t>(n);
    }
    return true;
}

bool ClapJuceWrapper::LoadState(const clap_istream_t* stream) {
    if (stream == nullptr || stream->read == nullptr) return false;
    juce::MemoryBlock block;
    uint8_t chunk[4096];
    for (;;) {
        const int64_t n = stream->read(stream, chunk, sizeof(chunk));
        // Zero marks the end of the stream and a negative count an error. The processor sees
        // nothing until the whole state has been read, so a failed read leaves its settings as
        // they were.
        if (n == 0) break;
        if (n < 0 || static_cast<uint64_t>(n) > sizeof(chunk)) return false;
        // Checked before the append, so an endless stream stops at the limit instead of filling
        // memory.
        if (block.getSize() + static_cast<uint64_t>(n) > kMaxStateBytes) return false;
        block.append(chunk, static_cast<size_t>(n));
    }
    // A processor that reports no verdict counts as having taken the state.
    const HostStateLoad verdict = RunReportedStateLoad(
        [&] { processor_->setStateInformation(block.getData(), static_cast<int>(block.getSize())); });
    return verdict != HostStateLoad::Refused;
}

// ---- latency and tail -------------------------------------------------------------------

uint32_t ClapJuceWrapper::Latency() const { return static_cast<uint32_t>(std::max(0, processor_->getLatencySamples())); }

uint32_t ClapJuceWrapper::Tail() const {
    const double seconds = processor_->getTailLengthSeconds();
    // The largest value stands for a tail that never ends; converting infinity to an integer would
    // be undefined.
    if (std::isinf(seconds) && seconds > 0) return std::numeric_limits<uint32_t>::max();
    // NaN, a negative length or a sample rate not yet known from Activate all count as no tail.
    if (!std::isfinite(seconds) || seconds <= 0.0 || sampleRate_ <= 0.0) return 0;
    // Rounded up so that the end is not cut: 0.00001 s at 48000 Hz is 0.48 samples and gives 1.
    const double samples = std::ceil(seconds * sampleRate_);
    // A very long but finite tail stops one below the maximum, so it stays distinct from the
    // endless one and the cast stays in range.
    return samples >= static_cast<double>(std::numeric_limits<uint32_t>::max() - 1)
               ? std::numeric_limits<uint32_t>::max() - 1
               : static_cast<uint32_t>(samples);
}

} // namespace tonewell::clap
