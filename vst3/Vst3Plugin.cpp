// The VST3 deliverable's wrapper: JUCE's VST3 client with three corrections a host can see.
// JUCE answers a component state load with success whenever it could read bytes, so a
// host would believe a state the processor refused had been restored; JUCE copies each
// host block into scratch buffers sized for the block size the host announced, so a host
// that then sends a longer block overruns them; and JUCE processes silence whenever a bus
// the host hands over has another channel count than the one arranged, which Ardour does
// on every mono track (it arranges a mono input, then passes its input bus with the two
// channels the bus first reported). The processor component here is JUCE's own with the
// state answer corrected, longer blocks handed on in pieces of the announced size and
// buses handed on with their arranged channel counts; the factory the host gets is
// JUCE's behind a thin front that builds that component.

// JUCE's plug-in message thread opens the X display as it starts, which is as soon as a
// host creates the plug-in (a scanner that never shows an editor included). Without DISPLAY
// JUCE tries ":0", and when the X server it reached goes away, Xlib ends the whole host
// process. Here the thread starts without it: the display is opened by the editor, the
// first time one is asked for. JUCE's module header, included here first, comes without
// its X11 part, so this file declares no X window system of JUCE's: the thread's start is
// the one place the wrapper names it.
#include <juce_gui_basics/juce_gui_basics.h>

// The rename below and the corrections in this file lean on the framework's wrapper as it
// is in JUCE 7.0.5: before raising the version, re-read juce_LinuxMessageThread.h (the one
// use of XWindowSystem::getInstance, in MessageThread::run), and in juce_VST3_Wrapper.cpp
// JuceVST3Component's setState, setupProcessing, setBusArrangements, activateBus,
// setActive and process, JuceVST3EditController's setComponentState,
// setComponentHandler and restartComponentOnMessageThread, and the factory's
// createInstance.
#if JUCE_MAJOR_VERSION != 7 || JUCE_MINOR_VERSION != 0 || JUCE_BUILDNUMBER != 5
#error "vst3/Vst3Plugin.cpp was written against JUCE 7.0.5's VST3 wrapper; re-read what its head names first"
#endif

namespace juce {
struct DisplayOpenedByTheEditor {
    static void getInstance() noexcept {}
};
} // namespace juce

// JUCE's entry point is renamed so the front below can be the module's export.
#define GetPluginFactory JuceClientGetPluginFactory
#define XWindowSystem DisplayOpenedByTheEditor
#include <juce_audio_plugin_client/juce_audio_plugin_client_VST3.cpp>
#undef XWindowSystem
#undef GetPluginFactory

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <vector>

#include "plugin/adapter/HostStateLoadReport.h"

namespace juce {
namespace {

// An event list seen from one piece of a host block: the events inside the piece, with
// offsets counted from its start; events added are moved back to block offsets. Lives on
// the audio thread's stack; no allocation.
class PieceEvents final : public Vst::IEventList {
public:
    PieceEvents(Vst::IEventList* block, int32 start, int32 length) : block_(block), start_(start), length_(length) {}

    tresult PLUGIN_API queryInterface(const TUID iid, void** obj) override
    {
        if (FUnknownPrivate::iidEqual(iid, Vst::IEventList::iid) || FUnknownPrivate::iidEqual(iid, FUnknown::iid)) {
            *obj = this;
            return kResultOk;
        }
        *obj = nullptr;
        return kNoInterface;
    }
    uint32 PLUGIN_API addRef() override { return 1; }
    uint32 PLUGIN_API release() override { return 1; }

    int32 PLUGIN_API getEventCount() override
    {
        int32 count = 0;
        Vst::Event e{};
        for (int32 i = 0, n = block_->getEventCount(); i < n; ++i)
            if (block_->getEvent(i, e) == kResultOk && Inside(e))
                ++count;
        return count;
    }
    tresult PLUGIN_API getEvent(int32 index, Vst::Event& e) override
    {
        for (int32 i = 0, n = block_->getEventCount(), seen = 0; i < n; ++i) {
            if (block_->getEvent(i, e) != kResultOk || !Inside(e))
                continue;
            if (seen++ == index) {
                e.sampleOffset -= start_;
                return kResultOk;
            }
        }
        return kInvalidArgument;
    }
    tresult PLUGIN_API addEvent(Vst::Event& e) override
    {
        Vst::Event moved = e;
        moved.sampleOffset += start_;
        return block_->addEvent(moved);
    }

private:
    // Events before the block's start belong to the first piece, those past its end to the last.
    bool Inside(const Vst::Event& e) const noexcept
    {
        const bool first = start_ == 0;
        return (e.sampleOffset >= start_ || first) && e.sampleOffset < start_ + length_;
    }

    Vst::IEventList* block_;
    int32 start_;
    int32 length_;
};

// A host may hold its own lock while it loads a state into the component or the controller
// and take the same lock in restartComponent (Ardour 7 does, loading a preset); and while
// a state load waits for the plug-in's message thread, a restart that thread sends meets
// the host inside its load. So whatever the wrapper would tell the host (a restart, the
// dirty mark) while a host is in a state call is kept by the handler in between and told
// from the message thread once every such call has returned.
using tonewell::hostStateCallsInProgress;

class DeferringHandler;
std::mutex deferringHandlersMutex;
std::vector<DeferringHandler*> deferringHandlers;

void PostDeferredNotices();

// Message thread (the host's state calls): one host call that loads a state.
class HostStateCall {
public:
    HostStateCall() noexcept { hostStateCallsInProgress.fetch_add(1, std::memory_order_acq_rel); }
    ~HostStateCall()
    {
        if (hostStateCallsInProgress.fetch_sub(1, std::memory_order_acq_rel) == 1)
            PostDeferredNotices();
    }
    HostStateCall(const HostStateCall&) = delete;
    HostStateCall& operator=(const HostStateCall&) = delete;
};

// Between JUCE's edit controller and the host's component handler; everything else goes
// straight through.
class DeferringHandler final : public Vst::IComponentHandler, public Vst::IComponentHandler2 {
public:
    explicit DeferringHandler(Vst::IComponentHandler* host) : host_(host)
    {
        host_->addRef();
        if (host_->queryInterface(Vst::IComponentHandler2::iid, reinterpret_cast<void**>(&host2_)) != kResultOk)
            host2_ = nullptr;
        const std::lock_guard<std::mutex> lock(deferringHandlersMutex);
        deferringHandlers.push_back(this);
    }

    Vst::IComponentHandler* Host() const noexcept { return host_; }

    tresult PLUGIN_API queryInterface(const TUID iid, void** obj) override
    {
        if (obj == nullptr)
            return kInvalidArgument;
        if (FUnknownPrivate::iidEqual(iid, Vst::IComponentHandler::iid) || FUnknownPrivate::iidEqual(iid, FUnknown::iid)) {
            addRef();
            *obj = static_cast<Vst::IComponentHandler*>(this);
            return kResultOk;
        }
        if (FUnknownPrivate::iidEqual(iid, Vst::IComponentHandler2::iid)) {
            if (host2_ == nullptr) {
                *obj = nullptr;
                return kNoInterface;
            }
            addRef();
            *obj = static_cast<Vst::IComponentHandler2*>(this);
            return kResultOk;
        }
        // The host's other interfaces (context menus, bus activation, ...) are its own.
        return host_->queryInterface(iid, obj);
    }
    uint32 PLUGIN_API addRef() override { return static_cast<uint32>(++refCount_); }
    uint32 PLUGIN_API release() override
    {
        const int left = --refCount_;
        if (left == 0)
            delete this;
        return static_cast<uint32>(left);
    }

    tresult PLUGIN_API beginEdit(Vst::ParamID id) override { return host_->beginEdit(id); }
    tresult PLUGIN_API performEdit(Vst::ParamID id, Vst::ParamValue value) override { return host_->performEdit(id, value); }
    tresult PLUGIN_API endEdit(Vst::ParamID id) override { return host_->endEdit(id); }
    tresult PLUGIN_API restartComponent(int32 flags) override
    {
        if (hostStateCallsInProgress.load(std::memory_order_acquire) > 0) {
            pendingFlags_.fetch_or(flags, std::memory_order_acq_rel);
            if (hostStateCallsInProgress.load(std::memory_order_acquire) == 0)
                PostDeferredNotices();
            return kResultOk;
        }
        return host_->restartComponent(flags);
    }

    tresult PLUGIN_API setDirty(TBool state) override
    {
        if (hostStateCallsInProgress.load(std::memory_order_acquire) > 0) {
            pendingDirty_.store(state ? kDirty : kClean, std::memory_order_release);
            if (hostStateCallsInProgress.load(std::memory_order_acquire) == 0)
                PostDeferredNotices();
            return kResultOk;
        }
        return host2_->setDirty(state);
    }
    tresult PLUGIN_API requestOpenEditor(FIDString name) override { return host2_->requestOpenEditor(name); }
    tresult PLUGIN_API startGroupEdit() override { return host2_->startGroupEdit(); }
    tresult PLUGIN_API finishGroupEdit() override { return host2_->finishGroupEdit(); }

    // Message thread, with no state call in progress: what was kept goes to the host.
    void TellKept()
    {
        const int32 flags = pendingFlags_.exchange(0, std::memory_order_acq_rel);
        if (flags != 0)
            host_->restartComponent(flags);
        const int dirty = pendingDirty_.exchange(kNone, std::memory_order_acq_rel);
        if (dirty != kNone && host2_ != nullptr)
            host2_->setDirty(dirty == kDirty);
    }

private:
    static constexpr int kNone = 0;
    static constexpr int kClean = 1;
    static constexpr int kDirty = 2;

    ~DeferringHandler()
    {
        {
            const std::lock_guard<std::mutex> lock(deferringHandlersMutex);
            deferringHandlers.erase(std::remove(deferringHandlers.begin(), deferringHandlers.end(), this),
                                    deferringHandlers.end());
        }
        if (host2_ != nullptr)
            host2_->release();
        host_->release();
    }

    std::atomic<int> refCount_{1};
    Vst::IComponentHandler* host_;
    Vst::IComponentHandler2* host2_ = nullptr;
    std::atomic<int32> pendingFlags_{0};
    std::atomic<int> pendingDirty_{kNone};
};

void PostDeferredNotices()
{
    MessageManager::callAsync([] {
        if (hostStateCallsInProgress.load(std::memory_order_acquire) > 0)
            return; // the call still in progress posts again when it returns
        std::vector<DeferringHandler*> handlers;
        {
            const std::lock_guard<std::mutex> lock(deferringHandlersMutex);
            for (auto* handler : deferringHandlers) {
                handler->addRef();
                handlers.push_back(handler);
            }
        }
        for (auto* handler : handlers) {
            handler->TellKept();
            handler->release();
        }
    });
}

// JUCE's edit controller, talking to the host's handler through a DeferringHandler, and
// loading a component state as a host state call.
class CheckedController final : public JuceVST3EditController {
public:
    using JuceVST3EditController::JuceVST3EditController;

    tresult PLUGIN_API setComponentHandler(Vst::IComponentHandler* handler) override
    {
        if (handler != nullptr && deferring_ != nullptr && deferring_->Host() == handler)
            return kResultTrue;
        deferring_ = handler != nullptr ? new DeferringHandler(handler) : nullptr;
        // The base holds its own reference now (and lets go of the one before).
        const tresult result = JuceVST3EditController::setComponentHandler(deferring_);
        if (deferring_ != nullptr)
            deferring_->release();
        return result;
    }

    tresult PLUGIN_API setComponentState(IBStream* stream) override
    {
        const HostStateCall call;
        return JuceVST3EditController::setComponentState(stream);
    }

    tresult PLUGIN_API setState(IBStream* stream) override
    {
        const HostStateCall call;
        return JuceVST3EditController::setState(stream);
    }

private:
    // Owned by JUCE's controller (its component handler); null before the host sets one.
    DeferringHandler* deferring_ = nullptr;
};

class CheckedComponent final : public JuceVST3Component {
public:
    using JuceVST3Component::JuceVST3Component;

    tresult PLUGIN_API setState(IBStream* state) override
    {
        tresult result = kResultFalse;
        const HostStateCall call;
        const auto verdict = tonewell::RunReportedStateLoad([&] { result = JuceVST3Component::setState(state); });
        if (result == kResultTrue && verdict == tonewell::HostStateLoad::Refused)
            return kResultFalse;
        return result;
    }

    tresult PLUGIN_API setupProcessing(Vst::ProcessSetup& setup) override
    {
        const tresult result = JuceVST3Component::setupProcessing(setup);
        if (result == kResultTrue || result == kResultOk) {
            maxBlock_.store(setup.maxSamplesPerBlock, std::memory_order_relaxed);
            spareFrames_ = std::max<int32>(0, setup.maxSamplesPerBlock);
            spare_.assign(static_cast<std::size_t>(spareFrames_) * (kSpareChannels + 1), 0.0f);
        }
        RememberArrangement();
        return result;
    }

    // The arranged channel counts change only in these calls.
    tresult PLUGIN_API setBusArrangements(Vst::SpeakerArrangement* inputs, int32 numIns, Vst::SpeakerArrangement* outputs,
                                          int32 numOuts) override
    {
        const tresult result = JuceVST3Component::setBusArrangements(inputs, numIns, outputs, numOuts);
        RememberArrangement();
        return result;
    }

    tresult PLUGIN_API activateBus(Vst::MediaType type, Vst::BusDirection dir, int32 index, TBool state) override
    {
        const tresult result = JuceVST3Component::activateBus(type, dir, index, state);
        RememberArrangement();
        return result;
    }

    tresult PLUGIN_API setActive(TBool state) override
    {
        const tresult result = JuceVST3Component::setActive(state);
        RememberArrangement();
        return result;
    }

    tresult PLUGIN_API process(Vst::ProcessData& data) override
    {
        // A bus count without its array is taken as no buses that way: no input plays as
        // silence, no output is written. JUCE (and the arranging below) would read it.
        if ((data.numInputs > 0 && data.inputs == nullptr) || (data.numOutputs > 0 && data.outputs == nullptr)) {
            Vst::ProcessData present = data;
            if (present.inputs == nullptr)
                present.numInputs = 0;
            if (present.outputs == nullptr)
                present.numOutputs = 0;
            return process(present);
        }
        const int32 maxBlock = maxBlock_.load(std::memory_order_relaxed);
        if (maxBlock <= 0 || data.numSamples <= maxBlock || !Fits(data))
            return ProcessArranged(data);
        const std::size_t sampleBytes = data.symbolicSampleSize == Vst::kSample64 ? sizeof(double) : sizeof(float);
        Vst::ProcessContext context{};
        tresult result = kResultOk;
        for (int32 start = 0; start < data.numSamples; start += maxBlock) {
            const int32 length = std::min(maxBlock, data.numSamples - start);
            Vst::ProcessData piece = data;
            piece.numSamples = length;
            std::size_t next = 0;
            piece.inputs = Offset(data.inputs, data.numInputs, inputBuses_, start, sampleBytes, next);
            piece.outputs = Offset(data.outputs, data.numOutputs, outputBuses_, start, sampleBytes, next);
            // Parameter changes take effect once per block: they travel with the first piece.
            if (start > 0)
                piece.inputParameterChanges = nullptr;
            PieceEvents in(data.inputEvents, start, length);
            PieceEvents out(data.outputEvents, start, length);
            piece.inputEvents = data.inputEvents != nullptr ? &in : nullptr;
            piece.outputEvents = data.outputEvents != nullptr ? &out : nullptr;
            if (data.processContext != nullptr) {
                context = *data.processContext;
                context.projectTimeSamples += start;
                context.continousTimeSamples += start;
                piece.processContext = &context;
            }
            const tresult r = ProcessArranged(piece);
            if (r != kResultOk && r != kResultTrue)
                result = r;
        }
        return result;
    }

private:
    static constexpr int32 kMaxBuses = 8;
    static constexpr std::size_t kMaxChannels = 64;
    // Output channels the host left out that the processor may still write, per block.
    static constexpr int32 kSpareChannels = 2;

    // The host's setup calls, never while processing: the channel count each bus was
    // arranged with, as JUCE checks the host's buses against it.
    void RememberArrangement() noexcept
    {
        auto& processor = getPluginInstance();
        for (int32 b = 0; b < kMaxBuses; ++b) {
            const auto* in = processor.getBus(true, b);
            const auto* out = processor.getBus(false, b);
            arrangedIn_[static_cast<std::size_t>(b)].store(in != nullptr ? in->getLastEnabledLayout().size() : 0,
                                                           std::memory_order_relaxed);
            arrangedOut_[static_cast<std::size_t>(b)].store(out != nullptr ? out->getLastEnabledLayout().size() : 0,
                                                            std::memory_order_relaxed);
        }
    }

    // Audio thread; no allocation. A block whose buses all have their arranged channel
    // counts goes to JUCE as it came. Otherwise JUCE gets the buses with those counts: an
    // input's surplus channels are left out, a channel it lacks is its first channel again (a
    // mono feed is a stereo feed with identical channels) or silence when it has none; an
    // output's missing channels are written to spare memory and its surplus channels get a
    // copy of its first, so a mono output plays on every channel the host gave.
    tresult ProcessArranged(Vst::ProcessData& data)
    {
        if (data.symbolicSampleSize != Vst::kSample32 || !Mismatched(data) || !Fits(data)
            || data.numSamples > spareFrames_)
            return JuceVST3Component::process(data);
        float* const silence = spare_.data() + static_cast<std::size_t>(kSpareChannels) * static_cast<std::size_t>(spareFrames_);
        std::fill_n(silence, data.numSamples, 0.0f);
        Vst::ProcessData arranged = data;
        std::size_t next = 0;
        int32 spareUsed = 0;
        // An input's channel it lacks is its first again, or silence when it has none.
        const auto input = [&](int32 c, int32 have, float* const* from, float*& to) {
            to = have == 0 ? silence : from[c < have ? c : 0];
            return true;
        };
        // An output's channel it lacks is spare memory, while that lasts.
        const auto output = [&](int32 c, int32 have, float* const* from, float*& to) {
            if (c < have)
                to = from[c];
            else if (spareUsed < kSpareChannels)
                to = spare_.data() + static_cast<std::size_t>(spareUsed++) * static_cast<std::size_t>(spareFrames_);
            else
                return false;
            return true;
        };
        for (int32 b = 0; b < data.numInputs; ++b)
            if (!Arrange(arrangedInputs_[static_cast<std::size_t>(b)], data.inputs[b], Arranged(arrangedIn_, b), next, input))
                return JuceVST3Component::process(data);
        for (int32 b = 0; b < data.numOutputs; ++b)
            if (!Arrange(arrangedOutputs_[static_cast<std::size_t>(b)], data.outputs[b], Arranged(arrangedOut_, b), next,
                         output))
                return JuceVST3Component::process(data);
        arranged.inputs = data.inputs != nullptr ? arrangedInputs_.data() : nullptr;
        arranged.outputs = data.outputs != nullptr ? arrangedOutputs_.data() : nullptr;
        const tresult result = JuceVST3Component::process(arranged);
        for (int32 b = 0; b < data.numOutputs; ++b) {
            const auto& bus = data.outputs[b];
            const int32 want = Arranged(arrangedOut_, b);
            if (want <= 0 || bus.channelBuffers32 == nullptr || bus.channelBuffers32[0] == nullptr)
                continue;
            for (int32 c = want; c < bus.numChannels; ++c)
                if (bus.channelBuffers32[c] != nullptr && bus.channelBuffers32[c] != bus.channelBuffers32[0])
                    std::copy_n(bus.channelBuffers32[0], data.numSamples, bus.channelBuffers32[c]);
        }
        return result;
    }

    // Audio thread. The host's bus as bus, and where its channel count is not the arranged
    // one (want), bus with want channels from the pointer table instead, channel c set by
    // pick(c, have, host's channels, pointer). False when the table or pick runs out.
    template <class Pick>
    bool Arrange(Vst::AudioBusBuffers& bus, const Vst::AudioBusBuffers& host, int32 want, std::size_t& next,
                 const Pick& pick) noexcept
    {
        bus = host;
        const int32 have = std::max(0, bus.numChannels);
        if (want <= 0 || want == have || bus.channelBuffers32 == nullptr)
            return true;
        if (next + static_cast<std::size_t>(want) > kMaxChannels)
            return false;
        float** pointers = reinterpret_cast<float**>(&arrangedPointers_[next]);
        for (int32 c = 0; c < want; ++c)
            if (!pick(c, have, bus.channelBuffers32, pointers[c]))
                return false;
        next += static_cast<std::size_t>(want);
        bus.numChannels = want;
        bus.channelBuffers32 = pointers;
        return true;
    }

    static int32 Arranged(const std::array<std::atomic<int32>, kMaxBuses>& counts, int32 bus) noexcept
    {
        return bus < kMaxBuses ? counts[static_cast<std::size_t>(bus)].load(std::memory_order_relaxed) : 0;
    }

    bool Mismatched(const Vst::ProcessData& data) const noexcept
    {
        const auto differs = [](const Vst::AudioBusBuffers* buses, int32 count,
                                const std::array<std::atomic<int32>, kMaxBuses>& arranged) {
            for (int32 b = 0; b < count && buses != nullptr; ++b) {
                const int32 want = Arranged(arranged, b);
                if (want > 0 && buses[b].channelBuffers32 != nullptr && buses[b].numChannels != want)
                    return true;
            }
            return false;
        };
        return differs(data.inputs, data.numInputs, arrangedIn_) || differs(data.outputs, data.numOutputs, arrangedOut_);
    }

    bool Fits(const Vst::ProcessData& data) const noexcept
    {
        if (data.numInputs > kMaxBuses || data.numOutputs > kMaxBuses || data.numInputs < 0 || data.numOutputs < 0)
            return false;
        std::size_t channels = 0;
        for (int32 b = 0; b < data.numInputs; ++b)
            channels += static_cast<std::size_t>(std::max(0, data.inputs[b].numChannels));
        for (int32 b = 0; b < data.numOutputs; ++b)
            channels += static_cast<std::size_t>(std::max(0, data.outputs[b].numChannels));
        return channels <= kMaxChannels;
    }

    // The buses of one piece: the host's channel pointers moved on by start samples.
    Vst::AudioBusBuffers* Offset(Vst::AudioBusBuffers* buses, int32 count, std::array<Vst::AudioBusBuffers, kMaxBuses>& into,
                                 int32 start, std::size_t sampleBytes, std::size_t& next) noexcept
    {
        if (buses == nullptr)
            return nullptr;
        for (int32 b = 0; b < count; ++b) {
            into[static_cast<std::size_t>(b)] = buses[b];
            void** source = reinterpret_cast<void**>(buses[b].channelBuffers32);
            if (source == nullptr)
                continue;
            void** pointers = &channelPointers_[next];
            for (int32 c = 0; c < buses[b].numChannels; ++c)
                pointers[c] = source[c] == nullptr ? nullptr : static_cast<char*>(source[c]) + static_cast<std::size_t>(start) * sampleBytes;
            next += static_cast<std::size_t>(buses[b].numChannels);
            into[static_cast<std::size_t>(b)].channelBuffers32 = reinterpret_cast<Vst::Sample32**>(pointers);
        }
        return into.data();
    }

    std::atomic<int32> maxBlock_{0};
    std::array<std::atomic<int32>, kMaxBuses> arrangedIn_{};
    std::array<std::atomic<int32>, kMaxBuses> arrangedOut_{};
    // kSpareChannels output channels, then one of silence, spareFrames_ samples each.
    std::vector<float> spare_;
    int32 spareFrames_ = 0;
    std::array<Vst::AudioBusBuffers, kMaxBuses> arrangedInputs_{};
    std::array<Vst::AudioBusBuffers, kMaxBuses> arrangedOutputs_{};
    std::array<void*, kMaxChannels> arrangedPointers_{};
    std::array<Vst::AudioBusBuffers, kMaxBuses> inputBuses_{};
    std::array<Vst::AudioBusBuffers, kMaxBuses> outputBuses_{};
    std::array<void*, kMaxChannels> channelPointers_{};
};

class FactoryFront;
FactoryFront* liveFront = nullptr;

// Everything but creating the processor component goes to JUCE's factory.
class FactoryFront final : public IPluginFactory3 {
public:
    explicit FactoryFront(IPluginFactory* juceFactory) : inner_(juceFactory)
    {
        inner_->queryInterface(IPluginFactory3::iid, reinterpret_cast<void**>(&inner3_));
    }

    tresult PLUGIN_API queryInterface(const TUID iid, void** obj) override
    {
        if (obj == nullptr)
            return kInvalidArgument;
        if (FUnknownPrivate::iidEqual(iid, IPluginFactory3::iid) || FUnknownPrivate::iidEqual(iid, IPluginFactory2::iid)
            || FUnknownPrivate::iidEqual(iid, IPluginFactory::iid) || FUnknownPrivate::iidEqual(iid, FUnknown::iid)) {
            addRef();
            *obj = static_cast<IPluginFactory3*>(this);
            return kResultOk;
        }
        *obj = nullptr;
        return kNoInterface;
    }
    uint32 PLUGIN_API addRef() override { return static_cast<uint32>(++refCount_); }
    uint32 PLUGIN_API release() override
    {
        const int left = --refCount_;
        if (left == 0)
            delete this;
        return static_cast<uint32>(left);
    }

    tresult PLUGIN_API getFactoryInfo(PFactoryInfo* info) override { return inner_->getFactoryInfo(info); }
    int32 PLUGIN_API countClasses() override { return inner_->countClasses(); }
    tresult PLUGIN_API getClassInfo(int32 index, PClassInfo* info) override { return inner_->getClassInfo(index, info); }
    tresult PLUGIN_API getClassInfo2(int32 index, PClassInfo2* info) override
    {
        return inner3_ != nullptr ? inner3_->getClassInfo2(index, info) : kNotImplemented;
    }
    tresult PLUGIN_API getClassInfoUnicode(int32 index, PClassInfoW* info) override
    {
        return inner3_ != nullptr ? inner3_->getClassInfoUnicode(index, info) : kNotImplemented;
    }
    tresult PLUGIN_API setHostContext(FUnknown* context) override
    {
        host_.loadFrom(context);
        return inner3_ != nullptr ? inner3_->setHostContext(context) : kNotImplemented;
    }

    tresult PLUGIN_API createInstance(FIDString cid, FIDString iid, void** obj) override
    {
        if (obj == nullptr)
            return kInvalidArgument;
        if (cid == nullptr || iid == nullptr)
            return inner_->createInstance(cid, iid, obj);
        const bool component = FUnknownPrivate::iidEqual(cid, JuceVST3Component::iid.toTUID());
        const bool controller = FUnknownPrivate::iidEqual(cid, JuceVST3EditController::iid.toTUID());
        if (!component && !controller)
            return inner_->createInstance(cid, iid, obj);
        // As JUCE's factory does: the library and, on Linux, its message thread stay up
        // while the component is built.
        ScopedJuceInitialiser_GUI libraryInitialiser;
       #if JUCE_LINUX || JUCE_BSD
        SharedResourcePointer<MessageThread> messageThread;
       #endif
        *obj = nullptr;
        FUnknown* instance = component ? static_cast<FUnknown*>(static_cast<Vst::IAudioProcessor*>(new CheckedComponent(host_)))
                                       : static_cast<FUnknown*>(static_cast<Vst::IEditController*>(new CheckedController(host_)));
        const FReleaser releaser(instance);
        return instance->queryInterface(iid, obj) == kResultOk ? kResultOk : kNoInterface;
    }

private:
    ~FactoryFront()
    {
        if (inner3_ != nullptr)
            inner3_->release();
        inner_->release();
        if (liveFront == this)
            liveFront = nullptr;
    }

    std::atomic<int> refCount_{1};
    IPluginFactory* inner_;
    IPluginFactory3* inner3_ = nullptr;
    VSTComSmartPtr<Vst::IHostApplication> host_;
};

} // namespace
} // namespace juce

extern "C" SMTG_EXPORT_SYMBOL Steinberg::IPluginFactory* PLUGIN_API GetPluginFactory()
{
    if (juce::liveFront != nullptr) {
        juce::liveFront->addRef();
        return juce::liveFront;
    }
    Steinberg::IPluginFactory* inner = JuceClientGetPluginFactory();
    if (inner == nullptr)
        return nullptr;
    juce::liveFront = new juce::FactoryFront(inner);
    return juce::liveFront;
}
