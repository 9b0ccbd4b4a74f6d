// An audio-only plug-in host for the display tests (headless_host_test.py), as a scanner or
// a validator running audio cases is: it never asks for an editor. It loads the VST3 module
// through the SDK's interfaces alone (RawVst3Host.h) or the CLAP library through the CLAP
// test host, creates the plug-in, prepares it (48 kHz, 512-sample blocks, offline), plays
// the guitar clip through it, saves its state, plays on, loads the saved state, plays on
// again and destroys it. Nothing of it opens a display. The VST3 is loaded as Ardour loads
// a preset, the component's state and then the controller's, with a component handler that
// takes the host's lock: the load fails when the plug-in calls the host from inside it or
// never tells it of the new parameter values.
//
//   quillvane-headless-host --format vst3|clap --plugin PATH --clip CLIP.wav --output OUT.raw [--pause]
//
// --pause: after the state is saved, prints "HALFWAY" and waits for a line on its input
// (the test ends the X server meanwhile), then lets the plug-in's own threads and, for the
// CLAP, the host's main loop run for half a second before it goes on.
// OUT gets every output sample, 32-bit float, the two channels interleaved. Prints "DONE"
// and exits 0 when every call went through.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/clap/ClapTestHost.h"
#include "tests/support/DemoClip.h"
#include "tests/vst3/RawVst3Host.h"

namespace {

constexpr double kRate = 48000.0;
constexpr int kBlock = 512;
constexpr int kBlocksPerPart = 40;
constexpr const char* kClapId = "com.quillvane.guitar";

struct Options {
    std::string format, plugin, clip, output;
    bool pause = false;
};

int Fail(const std::string& why)
{
    std::fprintf(stderr, "quillvane-headless-host: %s\n", why.c_str());
    return 1;
}

void Say(const char* line)
{
    std::printf("%s\n", line);
    std::fflush(stdout);
}

// The guitar on both inputs, block after block, and what comes out.
class Stream {
public:
    explicit Stream(const std::string& clip) : clip_(tonewell::test::ReadPcm16WavFirstChannel(clip)) {}
    bool Loaded() const { return clip_.size() > kBlock; }
    void Fill(float* left, float* right)
    {
        for (int i = 0; i < kBlock; ++i, ++position_)
            left[i] = right[i] = clip_[position_ % clip_.size()];
    }
    void Keep(const float* left, const float* right)
    {
        for (int i = 0; i < kBlock; ++i) {
            played_.push_back(left[i]);
            played_.push_back(right[i]);
        }
    }
    bool Write(const std::string& path) const
    {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(played_.data()), static_cast<std::streamsize>(played_.size() * sizeof(float)));
        return static_cast<bool>(out);
    }

private:
    std::vector<float> clip_;
    std::size_t position_ = 0;
    std::vector<float> played_;
};

void Halfway(const Options& options, const std::function<void()>& runFor500ms)
{
    if (!options.pause)
        return;
    Say("HALFWAY");
    std::string line;
    std::getline(std::cin, line);
    runFor500ms();
}

int RunVst3(const Options& options, Stream& stream)
{
    using namespace tonewell::test::vst3;
    RawVst3Module module;
    std::string error;
    if (!module.Load(options.plugin, &error))
        return Fail(error);
    int result = 0;
    {
        RawVst3Processor plugin;
        if (!plugin.Create(*module.Factory(), &error))
            return Fail(error);
        LockingComponentHandler handler;
        RawVst3Controller controller;
        if (!controller.Create(*module.Factory(), plugin.Component(), &handler, &error))
            return Fail(error);
        if (plugin.Setup(kRate, kBlock, true) != Steinberg::kResultOk)
            return Fail("setupProcessing was refused");
        plugin.ActivateAudioBus(Steinberg::Vst::kInput, true);
        plugin.ActivateAudioBus(Steinberg::Vst::kOutput, true);
        if (plugin.Arrange(2, 2) != Steinberg::kResultTrue)
            return Fail("the stereo layout was refused");
        plugin.Start();
        std::vector<float> in[2] = {std::vector<float>(kBlock), std::vector<float>(kBlock)};
        std::vector<float> out[2] = {std::vector<float>(kBlock), std::vector<float>(kBlock)};
        float* const inputs[2] = {in[0].data(), in[1].data()};
        float* const outputs[2] = {out[0].data(), out[1].data()};
        const auto play = [&] {
            for (int b = 0; b < kBlocksPerPart; ++b) {
                stream.Fill(inputs[0], inputs[1]);
                if (plugin.Process(inputs, 2, outputs, 2, kBlock) != Steinberg::kResultOk)
                    result = Fail("a block was refused");
                stream.Keep(outputs[0], outputs[1]);
            }
        };
        play();
        const std::vector<char> saved = plugin.SaveState();
        if (saved.empty())
            return Fail("the state was not saved");
        Halfway(options, [] { std::this_thread::sleep_for(std::chrono::milliseconds(500)); });
        play();
        if (handler.HostCall([&] { return plugin.LoadState(saved); }) != Steinberg::kResultOk)
            return Fail("the saved state was refused");
        handler.HostCall([&] { return controller.SetComponentState(saved); });
        Steinberg::int32 told = 0;
        for (const auto& r : handler.WaitForFlags(Steinberg::Vst::kParamValuesChanged, std::chrono::seconds(20))) {
            if (r.insideTheCall || r.waitedOut)
                return Fail("restartComponent came while the host was loading the state");
            told |= r.flags;
        }
        if ((told & Steinberg::Vst::kParamValuesChanged) == 0)
            return Fail("the host never heard of the loaded parameter values");
        if (handler.DirtyMarkedInside() || handler.EditedInside())
            return Fail("the plug-in called the host while it was loading the state");
        play();
        plugin.Stop();
    }
    return result;
}

int RunClap(const Options& options, Stream& stream)
{
    using namespace tonewell::test;
    ClapTestHost host;
    std::string error;
    if (!host.Load(options.plugin, &error))
        return Fail(error);
    const clap_plugin_t* plugin = host.CreatePlugin(kClapId);
    if (plugin == nullptr)
        return Fail("the plug-in was not created");
    const auto* render = ClapTestHost::Extension<clap_plugin_render_t>(plugin, CLAP_EXT_RENDER);
    if (render == nullptr || !render->set(plugin, CLAP_RENDER_OFFLINE))
        return Fail("the plug-in does not render offline");
    if (!plugin->activate(plugin, kRate, 1, kBlock) || !plugin->start_processing(plugin))
        return Fail("the plug-in did not start");
    int result = 0;
    ClapStereoBlock block(kBlock);
    ClapInputEvents events;
    ClapOutputEvents outEvents(256);
    const auto play = [&] {
        for (int b = 0; b < kBlocksPerPart; ++b) {
            stream.Fill(block.inPtrs[0], block.inPtrs[1]);
            outEvents.Clear();
            const clap_process_t process = block.Make(events.List(), outEvents.List());
            if (plugin->process(plugin, &process) == CLAP_PROCESS_ERROR)
                result = Fail("a block was refused");
            stream.Keep(block.outPtrs[0], block.outPtrs[1]);
        }
    };
    play();
    const auto saved = ClapTestHost::SaveState(plugin, 1 << 20);
    if (!saved || saved->empty())
        return Fail("the state was not saved");
    host.RunMainLoop(std::chrono::milliseconds(20));
    Halfway(options, [&] { host.RunMainLoop(std::chrono::milliseconds(500)); });
    play();
    if (!ClapTestHost::LoadState(plugin, *saved, 4096))
        return Fail("the saved state was refused");
    host.RunMainLoop(std::chrono::milliseconds(20));
    play();
    plugin->stop_processing(plugin);
    plugin->deactivate(plugin);
    host.DestroyPlugin(plugin);
    host.RunMainLoop(std::chrono::milliseconds(20));
    return result;
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
        if (a == "--format")
            options.format = next();
        else if (a == "--plugin")
            options.plugin = next();
        else if (a == "--clip")
            options.clip = next();
        else if (a == "--output")
            options.output = next();
        else if (a == "--pause")
            options.pause = true;
        else
            return Fail("unknown argument " + a);
    }
    Stream stream(options.clip);
    if (!stream.Loaded())
        return Fail("cannot read the clip " + options.clip);
    if (options.format != "vst3" && options.format != "clap")
        return Fail("--format vst3 or clap");
    const int result = options.format == "vst3" ? RunVst3(options, stream) : RunClap(options, stream);
    if (result != 0)
        return result;
    if (!options.output.empty() && !stream.Write(options.output))
        return Fail("cannot write " + options.output);
    Say("DONE");
    return 0;
}
