#include "tests/clap/ClapTestHost.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>

namespace tonewell::test {

// ---- event lists ------------------------------------------------------------------------

ClapInputEvents::ClapInputEvents() {
    list_.ctx = this;
    list_.size = [](const clap_input_events_t* l) {
        return static_cast<uint32_t>(static_cast<const ClapInputEvents*>(l->ctx)->events_.size());
    };
    list_.get = [](const clap_input_events_t* l, uint32_t i) -> const clap_event_header_t* {
        const auto& ev = static_cast<const ClapInputEvents*>(l->ctx)->events_;
        return i < ev.size() ? reinterpret_cast<const clap_event_header_t*>(ev[i].data()) : nullptr;
    };
}

void ClapInputEvents::AddBytes(const void* data, size_t size) {
    std::vector<uint64_t> storage((std::max(size, sizeof(clap_event_header_t)) + 7) / 8, 0);
    std::memcpy(storage.data(), data, size);
    events_.push_back(std::move(storage));
}

ClapOutputEvents::ClapOutputEvents() : ClapOutputEvents(256) {}

ClapOutputEvents::ClapOutputEvents(size_t capacity) {
    events_.reserve(capacity);
    list_.ctx = this;
    list_.try_push = &TryPush;
}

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
        const size_t n = (s >= 0xF8 || s == 0xF6) ? 1 : ((s & 0xE0) == 0xC0 || s == 0xF1 || s == 0xF3) ? 2 : 3;
        std::memcpy(out.data, m->data, n);
        out.size = static_cast<uint32_t>(n);
    } else if (e->type == CLAP_EVENT_MIDI_SYSEX && e->size >= sizeof(clap_event_midi_sysex_t)) {
        const auto* s = reinterpret_cast<const clap_event_midi_sysex_t*>(e);
        if (s->buffer == nullptr || s->size > ClapOutputEvent::kMaxBytes) {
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
        inPtrs[c] = in[c].data();
        outPtrs[c] = out[c].data();
    }
    inBuffer.data32 = inPtrs;
    inBuffer.channel_count = 2;
    outBuffer.data32 = outPtrs;
    outBuffer.channel_count = 2;
}

clap_process_t ClapStereoBlock::Make(const clap_input_events_t* ev, const clap_output_events_t* outEv) {
    clap_process_t p{};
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

// ---- host -------------------------------------------------------------------------------

ClapTestHost::ClapTestHost() {
    host_.clap_version = {1, 2, 0};
    host_.host_data = this;
    host_.name = "Tonewell test host";
    host_.vendor = "Tonewell";
    host_.url = "";
    host_.version = "1.0";
    host_.get_extension = [](const clap_host_t*, const char*) -> const void* { return nullptr; };
    host_.request_restart = [](const clap_host_t*) {};
    host_.request_process = [](const clap_host_t*) {};
    host_.request_callback = [](const clap_host_t* h) { ++static_cast<ClapTestHost*>(h->host_data)->callbackRequests_; };
}

ClapTestHost::~ClapTestHost() {
    if (initialised_ && entry_ != nullptr) entry_->deinit();
    if (library_ != nullptr) dlclose(library_);
}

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
    initialised_ = true;
    return true;
}

const clap_plugin_factory_t* ClapTestHost::Factory() const {
    return static_cast<const clap_plugin_factory_t*>(entry_->get_factory(CLAP_PLUGIN_FACTORY_ID));
}

const clap_plugin_t* ClapTestHost::CreatePlugin(const char* id) {
    const auto* factory = Factory();
    if (factory == nullptr) return nullptr;
    const clap_plugin_t* plugin = factory->create_plugin(factory, &host_, id);
    if (plugin == nullptr) return nullptr;
    if (!plugin->init(plugin)) {
        plugin->destroy(plugin);
        return nullptr;
    }
    return plugin;
}

namespace {
struct StreamCtx {
    std::vector<uint8_t>* bytes;
    size_t pos = 0;
    size_t maxChunk;
    int64_t failAfter;
};
} // namespace

std::optional<std::vector<uint8_t>> ClapTestHost::SaveState(const clap_plugin_t* plugin, size_t maxChunk,
                                                            int64_t failAfter) {
    const auto* state = Extension<clap_plugin_state_t>(plugin, CLAP_EXT_STATE);
    if (state == nullptr) return std::nullopt;
    std::vector<uint8_t> bytes;
    StreamCtx ctx{&bytes, 0, maxChunk, failAfter};
    clap_ostream_t stream{&ctx, [](const clap_ostream_t* s, const void* buf, uint64_t size) -> int64_t {
                              auto* c = static_cast<StreamCtx*>(s->ctx);
                              if (c->failAfter >= 0 && static_cast<int64_t>(c->bytes->size()) >= c->failAfter) return -1;
                              const size_t n = std::min<uint64_t>(size, c->maxChunk);
                              const auto* p = static_cast<const uint8_t*>(buf);
                              c->bytes->insert(c->bytes->end(), p, p + n);
                              return static_cast<int64_t>(n);
                          }};
    if (!state->save(plugin, &stream)) return std::nullopt;
    return bytes;
}

bool ClapTestHost::LoadState(const clap_plugin_t* plugin, const std::vector<uint8_t>& bytes, size_t maxChunk,
                             int64_t failAfter) {
    const auto* state = Extension<clap_plugin_state_t>(plugin, CLAP_EXT_STATE);
    if (state == nullptr) return false;
    std::vector<uint8_t> copy = bytes;
    StreamCtx ctx{&copy, 0, maxChunk, failAfter};
    clap_istream_t stream{&ctx, [](const clap_istream_t* s, void* buf, uint64_t size) -> int64_t {
                              auto* c = static_cast<StreamCtx*>(s->ctx);
                              if (c->failAfter >= 0 && static_cast<int64_t>(c->pos) >= c->failAfter) return -1;
                              const size_t n = std::min<uint64_t>({size, c->maxChunk, c->bytes->size() - c->pos});
                              std::memcpy(buf, c->bytes->data() + c->pos, n);
                              c->pos += n;
                              return static_cast<int64_t>(n);
                          }};
    return state->load(plugin, &stream);
}

} // namespace tonewell::test
