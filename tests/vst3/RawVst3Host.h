#pragma once

// A VST3 host on the SDK's interfaces alone, without JUCE's hosting: loads a module, makes
// its processor component (and, when asked, its edit controller, connected to it as hosts
// connect them) and calls it as a host does, one call at a time, so a test can choose the
// order of the bus calls and the channel counts each block hands over. Without GoogleTest,
// for the small host programs as well. Single thread; Process allocates nothing.

#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include <pluginterfaces/base/ipluginbase.h>
#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivstcomponent.h>
#include <pluginterfaces/vst/ivsteditcontroller.h>
#include <pluginterfaces/vst/ivstmessage.h>
#include <pluginterfaces/vst/vstspeaker.h>
#include <public.sdk/source/common/memorystream.h>

namespace tonewell::test::vst3 {

// The module of a VST3 bundle, entered once for the object's life.
class RawVst3Module {
public:
    RawVst3Module() = default;
    RawVst3Module(const RawVst3Module&) = delete;
    RawVst3Module& operator=(const RawVst3Module&) = delete;
    ~RawVst3Module()
    {
        if (factory_ != nullptr)
            factory_->release();
        if (exit_ != nullptr)
            exit_();
        // The library stays mapped: its threads may finish after the exit, as in real hosts.
    }

    bool Load(const std::string& libraryPath, std::string* error)
    {
        library_ = ::dlopen(libraryPath.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (library_ == nullptr)
            return Fail(error, ::dlerror());
        using Entry = bool (*)(void*);
        using GetFactory = Steinberg::IPluginFactory* (*)();
        auto entry = reinterpret_cast<Entry>(::dlsym(library_, "ModuleEntry"));
        exit_ = reinterpret_cast<bool (*)()>(::dlsym(library_, "ModuleExit"));
        auto getFactory = reinterpret_cast<GetFactory>(::dlsym(library_, "GetPluginFactory"));
        if (entry == nullptr || exit_ == nullptr || getFactory == nullptr)
            return Fail(error, "the module lacks its entry points");
        if (!entry(library_)) {
            exit_ = nullptr;
            return Fail(error, "ModuleEntry failed");
        }
        factory_ = getFactory();
        return factory_ != nullptr || Fail(error, "no factory");
    }

    Steinberg::IPluginFactory* Factory() const { return factory_; }

private:
    static bool Fail(std::string* error, const char* why)
    {
        if (error != nullptr)
            *error = why != nullptr ? why : "unknown";
        return false;
    }

    void* library_ = nullptr;
    bool (*exit_)() = nullptr;
    Steinberg::IPluginFactory* factory_ = nullptr;
};

// The processor component of the module's first audio effect class.
class RawVst3Processor {
public:
    static constexpr int kMaxChannels = 2;

    RawVst3Processor() = default;
    RawVst3Processor(const RawVst3Processor&) = delete;
    RawVst3Processor& operator=(const RawVst3Processor&) = delete;
    ~RawVst3Processor()
    {
        if (processor_ != nullptr)
            processor_->release();
        if (component_ != nullptr) {
            component_->terminate();
            component_->release();
        }
    }

    bool Create(Steinberg::IPluginFactory& factory, std::string* error)
    {
        for (Steinberg::int32 i = 0; i < factory.countClasses(); ++i) {
            Steinberg::PClassInfo info{};
            if (factory.getClassInfo(i, &info) != Steinberg::kResultOk || std::strcmp(info.category, kVstAudioEffectClass) != 0)
                continue;
            void* made = nullptr;
            if (factory.createInstance(info.cid, Steinberg::Vst::IComponent::iid, &made) != Steinberg::kResultOk || made == nullptr)
                break;
            component_ = static_cast<Steinberg::Vst::IComponent*>(made);
            if (component_->initialize(nullptr) != Steinberg::kResultOk) {
                *error = "the component refused to initialise";
                return false;
            }
            if (component_->queryInterface(Steinberg::Vst::IAudioProcessor::iid, reinterpret_cast<void**>(&processor_))
                    != Steinberg::kResultOk
                || processor_ == nullptr) {
                *error = "the component is no audio processor";
                return false;
            }
            return true;
        }
        *error = "no audio effect class could be made";
        return false;
    }

    Steinberg::Vst::IComponent& Component() { return *component_; }
    Steinberg::Vst::IAudioProcessor& Processor() { return *processor_; }

    Steinberg::tresult Setup(double rate, int maxBlock, bool offline)
    {
        Steinberg::Vst::ProcessSetup setup{};
        setup.processMode = offline ? Steinberg::Vst::kOffline : Steinberg::Vst::kRealtime;
        setup.symbolicSampleSize = Steinberg::Vst::kSample32;
        setup.maxSamplesPerBlock = maxBlock;
        setup.sampleRate = rate;
        offline_ = offline;
        return processor_->setupProcessing(setup);
    }

    Steinberg::tresult ActivateAudioBus(Steinberg::Vst::BusDirection direction, bool state)
    {
        return component_->activateBus(Steinberg::Vst::kAudio, direction, 0, state);
    }

    // One main bus each way with this many channels (1: mono, 2: stereo).
    Steinberg::tresult Arrange(int inputs, int outputs)
    {
        Steinberg::Vst::SpeakerArrangement in = Arrangement(inputs);
        Steinberg::Vst::SpeakerArrangement out = Arrangement(outputs);
        return processor_->setBusArrangements(&in, 1, &out, 1);
    }

    void Start()
    {
        component_->setActive(true);
        processor_->setProcessing(true);
    }

    void Stop()
    {
        processor_->setProcessing(false);
        component_->setActive(false);
    }

    // One block with the host's buses as given: `inputs` channels in, `outputs` out. With
    // noInputArray the block says it has one input bus but hands over no bus array.
    Steinberg::tresult Process(float* const* in, int inputs, float* const* out, int outputs, int frames,
                               bool noInputArray = false)
    {
        for (int c = 0; c < kMaxChannels; ++c) {
            inPointers_[static_cast<std::size_t>(c)] = c < inputs ? in[c] : nullptr;
            outPointers_[static_cast<std::size_t>(c)] = c < outputs ? out[c] : nullptr;
        }
        Steinberg::Vst::AudioBusBuffers inBus{};
        inBus.numChannels = inputs;
        inBus.channelBuffers32 = inPointers_.data();
        Steinberg::Vst::AudioBusBuffers outBus{};
        outBus.numChannels = outputs;
        outBus.channelBuffers32 = outPointers_.data();
        Steinberg::Vst::ProcessData data{};
        data.processMode = offline_ ? Steinberg::Vst::kOffline : Steinberg::Vst::kRealtime;
        data.symbolicSampleSize = Steinberg::Vst::kSample32;
        data.numSamples = frames;
        data.numInputs = 1;
        data.numOutputs = 1;
        data.inputs = noInputArray ? nullptr : &inBus;
        data.outputs = &outBus;
        return processor_->process(data);
    }

    std::vector<char> SaveState()
    {
        Steinberg::MemoryStream stream;
        if (component_->getState(&stream) != Steinberg::kResultOk)
            return {};
        return std::vector<char>(stream.getData(), stream.getData() + stream.getSize());
    }

    Steinberg::tresult LoadState(std::vector<char> bytes)
    {
        Steinberg::MemoryStream stream(bytes.data(), static_cast<Steinberg::TSize>(bytes.size()));
        return component_->setState(&stream);
    }

    Steinberg::uint32 LatencySamples() { return processor_->getLatencySamples(); }

private:
    static Steinberg::Vst::SpeakerArrangement Arrangement(int channels)
    {
        return channels == 1 ? Steinberg::Vst::SpeakerArr::kMono : Steinberg::Vst::SpeakerArr::kStereo;
    }

    Steinberg::Vst::IComponent* component_ = nullptr;
    Steinberg::Vst::IAudioProcessor* processor_ = nullptr;
    bool offline_ = false;
    std::array<float*, kMaxChannels> inPointers_{};
    std::array<float*, kMaxChannels> outPointers_{};
};

// The edit controller of a processor, made from the class the component names and
// connected to it both ways, its component handler the host's.
class RawVst3Controller {
public:
    RawVst3Controller() = default;
    RawVst3Controller(const RawVst3Controller&) = delete;
    RawVst3Controller& operator=(const RawVst3Controller&) = delete;
    ~RawVst3Controller()
    {
        if (componentPoint_ != nullptr && controllerPoint_ != nullptr) {
            componentPoint_->disconnect(controllerPoint_);
            controllerPoint_->disconnect(componentPoint_);
        }
        if (componentPoint_ != nullptr)
            componentPoint_->release();
        if (controllerPoint_ != nullptr)
            controllerPoint_->release();
        if (controller_ != nullptr) {
            controller_->setComponentHandler(nullptr);
            controller_->terminate();
            controller_->release();
        }
    }

    bool Create(Steinberg::IPluginFactory& factory, Steinberg::Vst::IComponent& component,
                Steinberg::Vst::IComponentHandler* handler, std::string* error)
    {
        Steinberg::TUID cid{};
        if (component.getControllerClassId(cid) != Steinberg::kResultOk) {
            *error = "the component names no controller";
            return false;
        }
        void* made = nullptr;
        if (factory.createInstance(cid, Steinberg::Vst::IEditController::iid, &made) != Steinberg::kResultOk
            || made == nullptr) {
            *error = "the controller could not be made";
            return false;
        }
        controller_ = static_cast<Steinberg::Vst::IEditController*>(made);
        if (controller_->initialize(nullptr) != Steinberg::kResultOk) {
            *error = "the controller refused to initialise";
            return false;
        }
        if (component.queryInterface(Steinberg::Vst::IConnectionPoint::iid, reinterpret_cast<void**>(&componentPoint_))
                != Steinberg::kResultOk
            || controller_->queryInterface(Steinberg::Vst::IConnectionPoint::iid,
                                           reinterpret_cast<void**>(&controllerPoint_))
                   != Steinberg::kResultOk) {
            *error = "component and controller cannot be connected";
            return false;
        }
        componentPoint_->connect(controllerPoint_);
        controllerPoint_->connect(componentPoint_);
        if (controller_->setComponentHandler(handler) != Steinberg::kResultTrue) {
            *error = "the controller refused the component handler";
            return false;
        }
        return true;
    }

    Steinberg::Vst::IEditController& Controller() { return *controller_; }

    Steinberg::tresult SetComponentState(std::vector<char> bytes)
    {
        Steinberg::MemoryStream stream(bytes.data(), static_cast<Steinberg::TSize>(bytes.size()));
        return controller_->setComponentState(&stream);
    }

    // The id of the parameter with this title (ASCII), or kNoParamId.
    Steinberg::Vst::ParamID FindParameter(const char* title)
    {
        for (Steinberg::int32 i = 0; i < controller_->getParameterCount(); ++i) {
            Steinberg::Vst::ParameterInfo info{};
            if (controller_->getParameterInfo(i, info) != Steinberg::kResultOk)
                continue;
            std::size_t n = 0;
            while (title[n] != '\0' && info.title[n] == static_cast<Steinberg::Vst::TChar>(title[n]))
                ++n;
            if (title[n] == '\0' && info.title[n] == 0)
                return info.id;
        }
        return Steinberg::Vst::kNoParamId;
    }

private:
    Steinberg::Vst::IEditController* controller_ = nullptr;
    Steinberg::Vst::IConnectionPoint* componentPoint_ = nullptr;
    Steinberg::Vst::IConnectionPoint* controllerPoint_ = nullptr;
};

} // namespace tonewell::test::vst3
