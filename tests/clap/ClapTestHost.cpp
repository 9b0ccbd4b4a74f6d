/*
 * Plays the host's side of CLAP for tests: it loads a module, gives each plug-in instance its own
 * clap_host_t, and records what the plug-in asks for. Host callbacks find their instance through
 * host_data and write to its record, which tests read back through Record. Load has to succeed
 * before CreatePlugin, and a plug-in gets timer, descriptor and main-thread calls only while the
 * test runs the main loop. Destroyed instances stay in the list, so a call that arrives after
 * destruction still lands on a live object and is counted. The event lists, audio block and state
 * streams supply the remaining data a plug-in exchanges with its host.
 */
#include "tests/clap/ClapTestHost.h"

#include <dlfcn.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace tonewell::test {

// ---- event lists ------------------------------------------------------------------------

ClapInputEvents::ClapInputEvents() {
    // The callbacks get only the C list, so ctx carries this object's address. The list is usable
    // only while the object stays alive at that address.
    list_.ctx = this;
    list_.size = [](const clap_input_events_t* l) {
        return static_cast<uint32_t>(static_cast<const ClapInputEvents*>(l->ctx)->events_.size());
    };
    list_.get = [](const clap_input_events_t* l, uint32_t i) -> const clap_event_header_t* {
        // An index past the end gives null rather than reading outside the vector. The pointer for
        // a valid index refers to the stored words of that event, not to a copy.
        const auto& ev = static_cast<const ClapInputEvents*>(l->ctx)->events_;
        return i < ev.size() ? reinterpret_cast<const clap_event_header_t*>(ev[i].data()) : nullptr;
    };
}

// The value applies to the parameter as a whole: in CLAP, -1 for note, port, channel and key is
// the wildcard. The cookie stays null from the zero initialisation, so the plug-in has to look the
// parameter up by its id.
clap_event_param_value_t ClapParamValueEvent(clap_id id, double value, uint32_t time) {
    clap_event_param_value_t e{};
    e.header = {sizeof(e), time, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_PARAM_VALUE, 0};
    e.param_id = id;
    e.note_id = -1;
    e.port_index = -1;
    e.channel = -1;
    e.key = -1;
    e.value = value;
    return e;
}

// Events are kept as 64-bit words so that the bytes are aligned for a cast back to an event
// header. The size is rounded up to whole words: 20 bytes give (20 + 7) / 8 = 3 words, or 24
// bytes. Input shorter than a header is padded with zeros to at least header size, so reading the
// header stays inside the storage.
void ClapInputEvents::AddBytes(const void* data, size_t size) {
    std::vector<uint64_t> storage((std::max(size, sizeof(clap_event_header_t)) + 7) / 8, 0);
    std::memcpy(storage.data(), data, size);
    events_.push_back(std::move(storage));
}

ClapOutputEvents::ClapOutputEvents() : ClapOutputEvents(256) {}

ClapOutputEvents::ClapOutputEvents(size_t capacity) {
    // The reserved capacity is also the limit at which TryPush starts to refuse, so the vector
    // never reallocates while a plug-in is pushing.
    events_.reserve(capacity);
    list_.ctx = this;
    list_.try_push = &TryPush;
}

// Copies the event out at once, because the plug-in's memory need not outlive the call. Types
// other than MIDI and SysEx are accepted too, but only their time and type are kept. A full list
// returns false, which lets a test see how a plug-in copes with a refused event.
bool ClapOutputEvents::TryPush(const clap_output_events_t* list, const clap_event_header_t* e) {
    auto* self = static_cast<ClapOutputEvents*>(list->ctx);
    if (e == nullptr || self->events_.size() == self->events_.capacity()) return false;
    ClapOutputEvent& out = self->events_.emplace_back();
    out.time = e->time;
    out.type = e->type;
    if (e->type == CLAP_EVENT_MIDI && e->size >= sizeof(clap_event_midi_t)) {
        const auto* m = reinterpret_cast<const clap_event_midi_t*>(e);
        // Only as many bytes as the status byte says (the rest of data[3] is padding).
        const uint8_t s = m->data[0];
        // Real-time bytes and 0xF6 stand alone, program change, channel pressure, 0xF1 and 0xF3
        // carry one data byte, and the rest count as three. For example 0xC5 & 0xE0 is 0xC0, so
        // two bytes are copied, while 0x90 & 0xE0 is 0x80, so three are.
        const size_t n = (s >= 0xF8 || s == 0xF6) ? 1 : ((s & 0xE0) == 0xC0 || s == 0xF1 || s == 0xF3) ? 2 : 3;
        std::memcpy(out.data, m->data, n);
        out.size = static_cast<uint32_t>(n);
    } else if (e->type == CLAP_EVENT_MIDI_SYSEX && e->size >= sizeof(clap_event_midi_sysex_t)) {
        const auto* s = reinterpret_cast<const clap_event_midi_sysex_t*>(e);
        if (s->buffer == nullptr || s->size > ClapOutputEvent::kMaxBytes) {
            // The entry was appended before its payload was checked, so it is taken off again and
            // a refused event leaves no trace in the list.
            self->events_.pop_back();
            return false;
        }
        std::memcpy(out.data, s->buffer, s->size);
        out.size = s->size;
    }
    return true;
}

// ---- block ------------------------------------------------------------------------------

ClapStereoBlock::ClapStereoBlock(uint32_t n) : frames(n) {
    for (int c = 0; c < 2; ++c) {
        in[c].assign(n, 0.0f);
        out[c].assign(n, -7.0f);  // garbage the plug-in must overwrite
        // These pointers refer to the vectors' storage, so resizing a channel afterwards would
        // leave the plug-in with stale addresses.
        inPtrs[c] = in[c].data();
        outPtrs[c] = out[c].data();
    }
    inBuffer.data32 = inPtrs;
    inBuffer.channel_count = 2;
    outBuffer.data32 = outPtrs;
    outBuffer.channel_count = 2;
}

// Describes one block with a single stereo input and output port. The result points at this
// object's buffers and at the caller's event lists, so all of them must outlive the process call.
// The transport pointer stays null, which in CLAP means a free-running host.
clap_process_t ClapStereoBlock::Make(const clap_input_events_t* ev, const clap_output_events_t* outEv) {
    clap_process_t p{};
    // In CLAP, -1 says that no steady sample clock is available.
    p.steady_time = -1;
    p.frames_count = frames;
    p.audio_inputs = &inBuffer;
    p.audio_outputs = &outBuffer;
    p.audio_inputs_count = 1;
    p.audio_outputs_count = 1;
    p.in_events = ev;
    p.out_events = outEv;
    return p;
}

// ---- host ----------------------------------------------------------------------------

struct ClapTestHost::Instance {
    // Used to reach the features and the wake-up descriptor, which the instances of one host
    // share.
    ClapTestHost* owner = nullptr;
    clap_host_t host{};
    const clap_plugin_t* plugin = nullptr;
    std::atomic<bool> destroyed{false};  // read by the plug-in's own threads
    std::atomic<bool> callbackPending{false};
    // When each timer is next to run. It holds the same ids as record.timers, so registering and
    // unregistering have to change both.
    std::map<clap_id, std::chrono::steady_clock::time_point> due;
    clap_id nextTimerId = 1;
    ClapHostRecord record;

    static Instance& Of(const clap_host_t* h) { return *static_cast<Instance*>(h->host_data); }
    // Counts a call the plug-in made after it was destroyed; true when it did.
    static bool Late(const clap_host_t* h, int line = __builtin_LINE()) {
        // The default argument __builtin_LINE() is evaluated at the call site, so the line stored
        // is that of the host callback that was called late. Callbacks test this first, which
        // keeps late calls out of the ordinary counters.
        Instance& self = Of(h);
        if (!self.destroyed) return false;
        ++self.record.callsAfterDestroy;
        self.record.lastLateCallLine = line;
        return true;
    }
    template <typename Ext>
    const Ext* PluginExtension(const char* id) const {
        return plugin != nullptr ? static_cast<const Ext*>(plugin->get_extension(plugin, id)) : nullptr;
    }
};

namespace {

using Instance = ClapTestHost::Instance;

const clap_host_state_t kHostState{[](const clap_host_t* h) {
    if (!Instance::Late(h)) ++Instance::Of(h).record.markDirty;
}};
const clap_host_latency_t kHostLatency{[](const clap_host_t* h) {
    if (!Instance::Late(h)) ++Instance::Of(h).record.latencyChanged;
}};
const clap_host_tail_t kHostTail{[](const clap_host_t* h) {
    if (!Instance::Late(h)) ++Instance::Of(h).record.tailChanged;
}};
// Clearing a parameter is not recorded, and counts only if it comes late.
const clap_host_params_t kHostParams{
    [](const clap_host_t* h, clap_param_rescan_flags flags) {
        if (!Instance::Late(h)) Instance::Of(h).record.rescans.push_back(flags);
    },
    [](const clap_host_t* h, clap_id, uint32_t) { Instance::Late(h); },
    [](const clap_host_t* h) {
        if (!Instance::Late(h)) ++Instance::Of(h).record.paramFlushRequests;
    }};
const clap_host_gui_t kHostGui{
    [](const clap_host_t* h) { Instance::Late(h); },
    [](const clap_host_t* h, uint32_t width, uint32_t height) {
        if (Instance::Late(h)) return false;
        Instance::Of(h).record.resizeRequests.emplace_back(width, height);
        return true;
    },
    [](const clap_host_t* h) { return !Instance::Late(h); },
    [](const clap_host_t* h) { return !Instance::Late(h); },
    [](const clap_host_t* h, bool) { Instance::Late(h); }};
const clap_host_timer_support_t kHostTimers{
    [](const clap_host_t* h, uint32_t period, clap_id* id) {
        if (Instance::Late(h) || id == nullptr) return false;
        Instance& self = Instance::Of(h);
        // A host can offer the extension and still refuse each registration. This is tested before
        // an id is handed out, so a refusal leaves no timer behind.
        if (!self.owner->Features().timersRegister) return false;
        *id = self.nextTimerId++;
        self.record.timers[*id] = period;
        self.due[*id] = std::chrono::steady_clock::now() + std::chrono::milliseconds(period);
        return true;
    },
    [](const clap_host_t* h, clap_id id) {
        if (Instance::Late(h)) return false;
        Instance& self = Instance::Of(h);
        self.due.erase(id);
        // False for an id that is unknown or already unregistered.
        return self.record.timers.erase(id) == 1;
    }};
const clap_host_posix_fd_support_t kHostFds{
    [](const clap_host_t* h, int fd, clap_posix_fd_flags_t flags) {
        if (Instance::Late(h) || fd < 0) return false;
        // emplace leaves an existing entry alone, so a refused second registration does not change
        // the flags of the first.
        return Instance::Of(h).record.fds.emplace(fd, flags).second;  // twice is an error
    },
    [](const clap_host_t* h, int fd, clap_posix_fd_flags_t flags) {
        if (Instance::Late(h)) return false;
        auto& fds = Instance::Of(h).record.fds;
        auto it = fds.find(fd);
        if (it == fds.end()) return false;
        it->second = flags;
        return true;
    },
    [](const clap_host_t* h, int fd) {
        if (Instance::Late(h)) return false;
        return Instance::Of(h).record.fds.erase(fd) == 1;
    }};

} // namespace

ClapTestHost::ClapTestHost() : ClapTestHost(ClapHostFeatures{}) {}

ClapTestHost::ClapTestHost(ClapHostFeatures features) : features_(features) {
    // Opened before the first instance exists, because request_callback writes to it. Being
    // non-blocking, a read with nothing pending returns instead of stalling the loop.
    wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // An instance that never gets a plug-in. It backs Host() and CallbackRequests(), and Record
    // falls back to it for a plug-in it does not know.
    spare_ = &NewInstance();
}

// Each instance is allocated on its own, so the address in host_data stays valid when the list
// grows.
ClapTestHost::Instance& ClapTestHost::NewInstance() {
    auto instance = std::make_unique<Instance>();
    Instance& in = *instance;
    in.owner = this;
    clap_host_t& h = in.host;
    h.clap_version = {1, 2, 0};
    h.host_data = &in;
    h.name = "Tonewell test host";
    h.vendor = "Tonewell";
    h.url = "";
    h.version = "1.0";
    h.get_extension = [](const clap_host_t* host, const char* id) -> const void* {
        if (id == nullptr) return nullptr;
        // Timer and descriptor support are the two extensions that depend on the features. Without
        // them the lookup returns null, as on a host that lacks them.
        const ClapHostFeatures& f = Instance::Of(host).owner->features_;
        if (std::strcmp(id, CLAP_EXT_STATE) == 0) return &kHostState;
        if (std::strcmp(id, CLAP_EXT_LATENCY) == 0) return &kHostLatency;
        if (std::strcmp(id, CLAP_EXT_TAIL) == 0) return &kHostTail;
        if (std::strcmp(id, CLAP_EXT_PARAMS) == 0) return &kHostParams;
        if (std::strcmp(id, CLAP_EXT_GUI) == 0) return &kHostGui;
        if (f.timerSupport && std::strcmp(id, CLAP_EXT_TIMER_SUPPORT) == 0) return &kHostTimers;
        if (f.posixFdSupport && std::strcmp(id, CLAP_EXT_POSIX_FD_SUPPORT) == 0) return &kHostFds;
        return nullptr;
    };
    h.request_restart = [](const clap_host_t* host) {
        if (!Instance::Late(host)) ++Instance::Of(host).record.restartRequests;
    };
    h.request_process = [](const clap_host_t* host) { Instance::Late(host); };
    // Thread-safe, as the interface requires: a flag and a wake-up for the main loop.
    h.request_callback = [](const clap_host_t* host) {
        Instance& self = Instance::Of(host);
        if (Instance::Late(host)) return;
        ++self.record.callbackRequests;
        // The flag is set before the write, so a loop woken by the descriptor finds it. If the
        // loop has already looked at the flags but is not yet in poll, the readable descriptor
        // makes poll return at once.
        self.callbackPending.store(true);
        const uint64_t one = 1;
        [[maybe_unused]] const auto n = ::write(self.owner->wakeFd_, &one, sizeof(one));
    };
    instances_.push_back(std::move(instance));
    return in;
}

ClapTestHost::Instance* ClapTestHost::Find(const clap_plugin_t* plugin) const {
    // A new instance may be created at a destroyed one's address: the live one wins, then
    // the newest destroyed one.
    if (plugin == nullptr) return nullptr;
    Instance* destroyed = nullptr;
    for (auto it = instances_.rbegin(); it != instances_.rend(); ++it) {
        if ((*it)->plugin != plugin) continue;
        // Destroyed instances can still be found, which is how a test reads the record of a
        // plug-in that is gone.
        if (!(*it)->destroyed) return it->get();
        if (destroyed == nullptr) destroyed = it->get();
    }
    return destroyed;
}

const ClapHostRecord& ClapTestHost::Record(const clap_plugin_t* plugin) const {
    const Instance* in = Find(plugin);
    return in != nullptr ? in->record : spare_->record;
}

const clap_host_t* ClapTestHost::Host() const { return &spare_->host; }

int ClapTestHost::CallbackRequests() const { return spare_->record.callbackRequests.load(); }

// The module's deinit runs before the library is closed, and only if init succeeded. Plug-ins are
// not destroyed here, so callers do that first with DestroyPlugin.
ClapTestHost::~ClapTestHost() {
    if (initialised_ && entry_ != nullptr) entry_->deinit();
    if (library_ != nullptr) dlclose(library_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

// On failure it returns false and describes the step that failed if error is not null. The library
// handle is kept even then, and the destructor closes it.
bool ClapTestHost::Load(const std::string& path, std::string* error) {
    // Kept mapped after dlclose, as hosts usually do: process-wide singletons of a module
    // stay reachable for the leak checker instead of vanishing with the unmapped image.
    library_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (library_ == nullptr) {
        if (error) *error = std::string("dlopen failed: ") + dlerror();
        return false;
    }
    entry_ = static_cast<const clap_plugin_entry_t*>(dlsym(library_, "clap_entry"));
    if (entry_ == nullptr) {
        if (error) *error = "no clap_entry symbol";
        return false;
    }
    if (!clap_version_is_compatible(entry_->clap_version)) {
        if (error) *error = "incompatible CLAP version";
        return false;
    }
    if (!entry_->init(path.c_str())) {
        if (error) *error = "entry init refused";
        return false;
    }
    // Set only once init has accepted, since deinit must not follow a refused init.
    initialised_ = true;
    return true;
}

// Needs a successful Load, as entry_ is used without a check.
const clap_plugin_factory_t* ClapTestHost::Factory() const {
    return static_cast<const clap_plugin_factory_t*>(entry_->get_factory(CLAP_PLUGIN_FACTORY_ID));
}

const clap_plugin_t* ClapTestHost::CreatePlugin(const char* id) {
    const auto* factory = Factory();
    if (factory == nullptr) return nullptr;
    Instance& in = NewInstance();
    const clap_plugin_t* plugin = factory->create_plugin(factory, &in.host, id);
    if (plugin == nullptr) {
        // With no plug-in set, the loop and Find pass over this entry. Marking it destroyed makes
        // any further call through its host count as late.
        in.destroyed = true;
        return nullptr;
    }
    in.plugin = plugin;  // before init: init may register timers and descriptors
    if (!plugin->init(plugin)) {
        // Works because in.plugin is already set, which lets Find locate the instance. CLAP
        // requires destroy even after a failed init.
        DestroyPlugin(plugin);
        return nullptr;
    }
    return plugin;
}

void ClapTestHost::DestroyPlugin(const clap_plugin_t* plugin) {
    Instance* in = Find(plugin);
    if (in == nullptr || in->destroyed) return;
    // The mark comes after destroy returns, so timers and descriptors unregistered from inside
    // destroy are still accepted. Set earlier, those calls would be counted as late and their
    // entries would stay in the record.
    plugin->destroy(plugin);
    in->destroyed = true;
    in->callbackPending.store(false);
}

// Without a condition it runs for the whole limit and returns true. A condition that already holds
// returns before any pass is made, and one that fails is tested once more at the deadline.
bool ClapTestHost::RunMainLoopUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (done && done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return done ? done() : true;
        RunOnce(deadline);
    }
}

// One pass waits for something to do, then serves descriptors, timers and callback requests in
// that order. Callbacks come last, so a request made from on_fd or on_timer is answered in the
// same pass.
void ClapTestHost::RunOnce(std::chrono::steady_clock::time_point deadline) {
    using Clock = std::chrono::steady_clock;
    auto now = Clock::now();
    // No wait is planned for more than 10 ms, so the caller's condition is tested regularly even
    // when nothing happens.
    auto wakeAt = std::min(deadline, now + std::chrono::milliseconds(10));
    std::vector<pollfd> pfds{{wakeFd_, POLLIN, 0}};
    // Runs parallel to pfds; entry 0 is the host's own wake-up descriptor and has no instance.
    std::vector<Instance*> owners{nullptr};
    for (const auto& in : instances_) {
        if (in->destroyed || in->plugin == nullptr) continue;
        if (in->callbackPending.load()) wakeAt = now;
        for (const auto& [id, at] : in->due) wakeAt = std::min(wakeAt, at);
        for (const auto& [fd, flags] : in->record.fds) {
            short events = 0;
            if (flags & CLAP_POSIX_FD_READ) events |= POLLIN;
            if (flags & CLAP_POSIX_FD_WRITE) events |= POLLOUT;
            pfds.push_back({fd, events, 0});
            owners.push_back(in.get());
        }
    }
    // A time already past is raised to zero, since poll takes a negative timeout as wait forever.
    // Rounding up turns 0.3 ms into 1 ms; rounding down would give 0 and spin until the timer is
    // due.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(std::max(Clock::duration::zero(), wakeAt - now));
    ::poll(pfds.data(), static_cast<nfds_t>(pfds.size()), static_cast<int>(wait.count()));
    if (pfds[0].revents & POLLIN) {
        uint64_t count = 0;
        // Reading resets the eventfd counter to zero. Left unread, it would make each later poll
        // return immediately.
        [[maybe_unused]] const auto n = ::read(wakeFd_, &count, sizeof(count));
    }
    // Descriptors: only those still registered with a live instance.
    for (size_t i = 1; i < pfds.size(); ++i) {
        Instance* in = owners[i];
        // An earlier callback in this loop may have unregistered the descriptor or destroyed the
        // instance, so both are checked again here.
        if (pfds[i].revents == 0 || in->destroyed || in->record.fds.count(pfds[i].fd) == 0) continue;
        clap_posix_fd_flags_t flags = 0;
        if (pfds[i].revents & POLLIN) flags |= CLAP_POSIX_FD_READ;
        if (pfds[i].revents & POLLOUT) flags |= CLAP_POSIX_FD_WRITE;
        if (pfds[i].revents & (POLLERR | POLLHUP | POLLNVAL)) flags |= CLAP_POSIX_FD_ERROR;
        if (const auto* ext = in->PluginExtension<clap_plugin_posix_fd_support_t>(CLAP_EXT_POSIX_FD_SUPPORT)) {
            ++in->record.onFdCalls;
            ext->on_fd(in->plugin, pfds[i].fd, flags);
        }
    }
    // Timers due by now; a callback may register or unregister others meanwhile.
    for (size_t k = 0; k < instances_.size(); ++k) {
        Instance* in = instances_[k].get();
        if (in->destroyed || in->plugin == nullptr || in->due.empty()) continue;
        now = Clock::now();
        // The ids are copied first, since on_timer may change the map that is being walked. Each
        // is then looked up again, which skips a timer removed by an earlier callback.
        std::vector<clap_id> ready;
        for (const auto& [id, at] : in->due)
            if (at <= now) ready.push_back(id);
        const auto* ext = in->PluginExtension<clap_plugin_timer_support_t>(CLAP_EXT_TIMER_SUPPORT);
        for (const clap_id id : ready) {
            auto it = in->due.find(id);
            if (in->destroyed || it == in->due.end()) continue;
            // Set before the call, because on_timer may unregister this timer and invalidate the
            // iterator. The next run counts from now, so missed ticks are not made up: a 10 ms
            // timer served 3 ms late is next due 13 ms after its old time. A period of 0 is
            // treated as 1 ms, or the timer would always be due.
            it->second = now + std::chrono::milliseconds(std::max<uint32_t>(1, in->record.timers[id]));
            if (ext != nullptr) {
                ++in->record.onTimerCalls;
                ext->on_timer(in->plugin, id);
            }
        }
    }
    // on_main_thread only for instances that asked.
    for (size_t k = 0; k < instances_.size(); ++k) {
        Instance* in = instances_[k].get();
        // Clearing the flag before the call keeps a request made inside on_main_thread for the
        // next pass. Several requests made before a pass share one call: three raise
        // callbackRequests by 3 and onMainThreadCalls by 1.
        if (in->destroyed || in->plugin == nullptr || !in->callbackPending.exchange(false)) continue;
        ++in->record.onMainThreadCalls;
        in->plugin->on_main_thread(in->plugin);
    }
}

namespace {
// Shared by the save and load streams. A negative failAfter means that the stream never fails, and
// pos is advanced only when loading.
struct StreamCtx {
    std::vector<uint8_t>* bytes;
    size_t pos = 0;
    size_t maxChunk;
    int64_t failAfter;
};
} // namespace

// Collects what the plug-in writes, taking at most maxChunk bytes per call so that it has to
// handle short writes. Returns nothing if the plug-in has no state extension or its save reports
// failure.
std::optional<std::vector<uint8_t>> ClapTestHost::SaveState(const clap_plugin_t* plugin, size_t maxChunk,
                                                            int64_t failAfter) {
    const auto* state = Extension<clap_plugin_state_t>(plugin, CLAP_EXT_STATE);
    if (state == nullptr) return std::nullopt;
    std::vector<uint8_t> bytes;
    StreamCtx ctx{&bytes, 0, maxChunk, failAfter};
    clap_ostream_t stream{&ctx, [](const clap_ostream_t* s, const void* buf, uint64_t size) -> int64_t {
                              auto* c = static_cast<StreamCtx*>(s->ctx);
                              // Tested before a write, so the total can pass failAfter: with a
                              // limit of 10 and chunks of 8, two writes store 16 bytes and the
                              // third gets -1.
                              if (c->failAfter >= 0 && static_cast<int64_t>(c->bytes->size()) >= c->failAfter) return -1;
                              const size_t n = std::min<uint64_t>(size, c->maxChunk);
                              const auto* p = static_cast<const uint8_t*>(buf);
                              c->bytes->insert(c->bytes->end(), p, p + n);
                              return static_cast<int64_t>(n);
                          }};
    if (!state->save(plugin, &stream)) return std::nullopt;
    return bytes;
}

// Feeds the bytes back in pieces and returns the plug-in's own verdict, or false if it has no
// state extension.
bool ClapTestHost::LoadState(const clap_plugin_t* plugin, const std::vector<uint8_t>& bytes, size_t maxChunk,
                             int64_t failAfter) {
    const auto* state = Extension<clap_plugin_state_t>(plugin, CLAP_EXT_STATE);
    if (state == nullptr) return false;
    std::vector<uint8_t> copy = bytes;
    StreamCtx ctx{&copy, 0, maxChunk, failAfter};
    clap_istream_t stream{&ctx, [](const clap_istream_t* s, void* buf, uint64_t size) -> int64_t {
                              auto* c = static_cast<StreamCtx*>(s->ctx);
                              if (c->failAfter >= 0 && static_cast<int64_t>(c->pos) >= c->failAfter) return -1;
                              // The remaining length also bounds the read, so 10 bytes in chunks
                              // of 4 arrive as 4, 4 and 2. After that the result is 0, which marks
                              // the end of the stream.
                              const size_t n = std::min<uint64_t>({size, c->maxChunk, c->bytes->size() - c->pos});
                              std::memcpy(buf, c->bytes->data() + c->pos, n);
                              c->pos += n;
                              return static_cast<int64_t>(n);
                          }};
    return state->load(plugin, &stream);
}

} // namespace tonewell::test
