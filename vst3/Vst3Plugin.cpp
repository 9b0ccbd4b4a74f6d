// The VST3 deliverable's wrapper: JUCE's VST3 client with two corrections a host can see.
// JUCE answers a component state load with success whenever it could read bytes, so a
// host would believe a state the processor refused had been restored; and JUCE copies each
// host block into scratch buffers sized for the block size the host announced, so a host
// that then sends a longer block overruns them. The processor component here is JUCE's
// own with the state answer corrected and longer blocks handed on in pieces of the
// announced size; the factory the host gets is JUCE's behind a thin front that builds
// that component.

// JUCE's entry point is renamed so the front below can be the module's export.
#define GetPluginFactory JuceClientGetPluginFactory
#include <juce_audio_plugin_client/juce_audio_plugin_client_VST3.cpp>
#undef GetPluginFactory

#include <algorithm>
#include <array>
#include <atomic>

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

class CheckedComponent final : public JuceVST3Component {
public:
    using JuceVST3Component::JuceVST3Component;

    tresult PLUGIN_API setState(IBStream* state) override
    {
        tresult result = kResultFalse;
        const auto verdict = tonewell::RunReportedStateLoad([&] { result = JuceVST3Component::setState(state); });
        if (result == kResultTrue && verdict == tonewell::HostStateLoad::Refused)
            return kResultFalse;
        return result;
    }

    tresult PLUGIN_API setupProcessing(Vst::ProcessSetup& setup) override
    {
        const tresult result = JuceVST3Component::setupProcessing(setup);
        if (result == kResultTrue || result == kResultOk)
            maxBlock_.store(setup.maxSamplesPerBlock, std::memory_order_relaxed);
        return result;
    }

    tresult PLUGIN_API process(Vst::ProcessData& data) override
    {
        const int32 maxBlock = maxBlock_.load(std::memory_order_relaxed);
        if (maxBlock <= 0 || data.numSamples <= maxBlock || !Fits(data))
            return JuceVST3Component::process(data);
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
            const tresult r = JuceVST3Component::process(piece);
            if (r != kResultOk && r != kResultTrue)
                result = r;
        }
        return result;
    }

private:
    static constexpr int32 kMaxBuses = 8;
    static constexpr std::size_t kMaxChannels = 64;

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
        if (cid == nullptr || iid == nullptr || !FUnknownPrivate::iidEqual(cid, JuceVST3Component::iid.toTUID()))
            return inner_->createInstance(cid, iid, obj);
        // As JUCE's factory does: the library and, on Linux, its message thread stay up
        // while the component is built.
        ScopedJuceInitialiser_GUI libraryInitialiser;
       #if JUCE_LINUX || JUCE_BSD
        SharedResourcePointer<MessageThread> messageThread;
       #endif
        *obj = nullptr;
        FUnknown* instance = static_cast<Vst::IAudioProcessor*>(new CheckedComponent(host_));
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
