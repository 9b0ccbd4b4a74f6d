#pragma once

// A VST3 host on the SDK's interfaces alone, without JUCE's hosting: loads a module, makes
// its processor component (and, when asked, its edit controller, connected to it as hosts
// connect them) and calls it as a host does, one call at a time, so a test can choose the
// order of the bus calls and the channel counts each block hands over. Without GoogleTest,
// for the small host programs as well. Single thread (but the component handler, which the
// plug-in's message thread calls too); Process allocates nothing.

#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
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

// How long a restart that meets the host's lock waits for it before the test gives up on
// the call (the host itself would wait for ever).
constexpr auto kLockWait = std::chrono::seconds(5);

// A component handler as Ardour's is: restartComponent, setDirty and performEdit take the
// lock the host holds across each of its state calls, so one that comes from inside such a
// call would never return (here it is recorded instead), and one from another thread waits
// until the call has returned (here at most kLockWait, then recorded).
class LockingComponentHandler final : public Steinberg::Vst::IComponentHandler, public Steinberg::Vst::IComponentHandler2 {
public:
    struct Restart {
        Steinberg::int32 flags;
        bool insideTheCall; // came on the calling thread, from inside the call
        bool waitedOut;     // came from elsewhere and met the lock until kLockWait ran out
    };

    Steinberg::tresult PLUGIN_API queryInterface(const Steinberg::TUID iid, void** obj) override
    {
        if (Steinberg::FUnknownPrivate::iidEqual(iid, Steinberg::Vst::IComponentHandler::iid)
            || Steinberg::FUnknownPrivate::iidEqual(iid, Steinberg::FUnknown::iid)) {
            *obj = static_cast<Steinberg::Vst::IComponentHandler*>(this);
            return Steinberg::kResultOk;
        }
        if (Steinberg::FUnknownPrivate::iidEqual(iid, Steinberg::Vst::IComponentHandler2::iid)) {
            *obj = static_cast<Steinberg::Vst::IComponentHandler2*>(this);
            return Steinberg::kResultOk;
        }
        *obj = nullptr;
        return Steinberg::kNoInterface;
    }
    Steinberg::uint32 PLUGIN_API addRef() override { return 1; }
    Steinberg::uint32 PLUGIN_API release() override { return 1; }

    Steinberg::tresult PLUGIN_API beginEdit(Steinberg::Vst::ParamID) override { return Steinberg::kResultOk; }
    Steinberg::tresult PLUGIN_API performEdit(Steinberg::Vst::ParamID, Steinberg::Vst::ParamValue) override
    {
        std::unique_lock lock(mutex_);
        if ((inCall_ && std::this_thread::get_id() == caller_)
            || !changed_.wait_for(lock, kLockWait, [&] { return !inCall_; }))
            editInside_ = true;
        return Steinberg::kResultOk;
    }
    Steinberg::tresult PLUGIN_API endEdit(Steinberg::Vst::ParamID) override { return Steinberg::kResultOk; }
    Steinberg::tresult PLUGIN_API restartComponent(Steinberg::int32 flags) override
    {
        std::unique_lock lock(mutex_);
        Restart r{flags, false, false};
        if (inCall_ && std::this_thread::get_id() == caller_)
            r.insideTheCall = true;
        else
            r.waitedOut = !changed_.wait_for(lock, kLockWait, [&] { return !inCall_; });
        restarts_.push_back(r);
        changed_.notify_all();
        return Steinberg::kResultOk;
    }
    Steinberg::tresult PLUGIN_API setDirty(Steinberg::TBool) override
    {
        std::unique_lock lock(mutex_);
        if ((inCall_ && std::this_thread::get_id() == caller_)
            || !changed_.wait_for(lock, kLockWait, [&] { return !inCall_; }))
            dirtyInside_ = true;
        return Steinberg::kResultOk;
    }
    Steinberg::tresult PLUGIN_API requestOpenEditor(Steinberg::FIDString) override { return Steinberg::kResultFalse; }
    Steinberg::tresult PLUGIN_API startGroupEdit() override { return Steinberg::kResultOk; }
    Steinberg::tresult PLUGIN_API finishGroupEdit() override { return Steinberg::kResultOk; }

    // One state call of the host's, with its lock held.
    template <typename Call>
    Steinberg::tresult HostCall(Call&& call)
    {
        {
            std::lock_guard lock(mutex_);
            inCall_ = true;
            caller_ = std::this_thread::get_id();
        }
        const Steinberg::tresult result = call();
        {
            std::lock_guard lock(mutex_);
            inCall_ = false;
        }
        changed_.notify_all();
        return result;
    }

    // Waits until restarts carrying every bit of `flags` have come; the restarts so far.
    std::vector<Restart> WaitForFlags(Steinberg::int32 flags, std::chrono::seconds within)
    {
        std::unique_lock lock(mutex_);
        changed_.wait_until(lock, std::chrono::steady_clock::now() + within, [&] {
            Steinberg::int32 seen = 0;
            for (const Restart& r : restarts_)
                seen |= r.flags;
            return (seen & flags) == flags;
        });
        return restarts_;
    }

    // A dirty mark or a parameter edit that met the host inside its state call.
    bool DirtyMarkedInside()
    {
        std::lock_guard lock(mutex_);
        return dirtyInside_;
    }
    bool EditedInside()
    {
        std::lock_guard lock(mutex_);
        return editInside_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool inCall_ = false;
    std::thread::id caller_;
    std::vector<Restart> restarts_;
    bool dirtyInside_ = false;
    bool editInside_ = false;
};

} // namespace tonewell::test::vst3
