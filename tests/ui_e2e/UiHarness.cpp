// Headless stand-in for the editor used by the browser test: the real controller, the page
// bridge server and a minimal host, with no window. The main thread plays the message
// thread: it runs posted work and the 16 ms editor tick. A second thread feeds audio blocks
// (silence, or the sine of $QUILLVANE_E2E_TONE_DB at $QUILLVANE_E2E_TONE_HZ, 1 kHz when
// unset, on the left) so the engine runs as under a host.
//
// stdout protocol (one line each, flushed):
//   START_URL <url>                the page's address, token included
//   ENGINE masterGain=<value>      whenever the mixer's output gain changes
//   ENGINE mixGainDb=<dB>          whenever the mix gain changes
//   ENGINE slot=<id> mix=<m> pan=<p> mute=<0|1> solo=<0|1>   whenever a slot changes
//   PAGE <type>                    each message the page sent, by type
//   LIBRARY <id>=<name>|...        the stored presets, whenever they change
//   ENGINE inputTrim=<dB>          whenever the global input trim changes
//   ENGINE setlistCursor=<n> presets=<id,...>   whenever the cursor or the playing presets change
//   GLOBAL io input=<dB> output=<dB> limiter=<0|1> mode=<input mode>   the global chain's
//                                  trims, the limiter and the input mode, whenever they change
//   GLOBAL limiter on=<0|1> ceiling=<dBFS>   the output limiter as the engine runs it,
//                                  whenever it changes
//   GLOBAL node=<id> on=<0|1> <key>=<value> ...   each global chain node, whenever it changes
//   HOST programs=<n> names=<name|...>   the host's program list (the active setlist's
//                                  slots), whenever it changes
//   ENGINE chain=<preset> scene=<scene> <type>[,off] ...   the running graph of the active
//                                  preset (input and output left out), whenever it changes
//   ENGINE order=<node>,...        the active preset's nodes in the order the signal meets
//                                  them (along first outputs), whenever it changes
//   ENGINE param <node>.<key>=<value>   each running node parameter, whenever it changes
//   ENGINE hosted <node> name=<plug-in name> error=<last error code>   each plug-in node
//                                  (hosted harness only), whenever it changes
//   ENGINE editor <node>=<0|1>     whether a plug-in node's own window is shown (hosted
//                                  harness only), whenever it changes
//   ENGINE modelSize <node>=<size> oversampling=<exponent> antiAlias=<mode>   each neural
//                                  amp's model settings, whenever they change
//   ENGINE resource <node>[<i>]=<type>:<file name or id>   each running node resource slot,
//                                  whenever it changes
//   ENGINE ready <node>=<0|1>      whether a running node that has resource slots, or is
//                                  not ready, is ready (has loaded them), whenever it changes
//   COMPOSITES <id>=<name>[,user]|...   the composite library (user: its file is in the
//                                  user folder), whenever it changes
//   COMPOSITE param <id>/<node>.<key>=<value>   each inner node parameter of a held
//                                  definition, whenever it changes
//   COMPOSITE_EDIT open|none      whether a composite is open in edit mode, on change
//   SAVE_DIALOG <title>|<name>     a save dialog, answered in $QUILLVANE_E2E_SAVE_DIR (when set)
//   OUTPUT peakDb=<dB>             the output's peak over the last half second, to 0.5 dB
//                                  (-120 for silence), whenever it changes; only when
//                                  $QUILLVANE_E2E_REPORT_OUTPUT is set
// stdin: "MIDI <status> <data1> <data2>" (hex) queues one incoming MIDI message for the
// audio thread, as a controller plugged into the host would.
//   RESOURCES count=<n>            whenever the resource library changes, then one line
//   RESOURCES record=<type>:<id> category=<c> file=<0|1>   per record (file: it exists)
//   RESOURCES text=<type>:<id> tags=<t,...> description=<d>|name=<n>   per record, after it
//   CHOOSER kind=<n> title=<title>  each file chooser the controller opened; it answers
//                                  the path of the oldest "CHOOSE <path>" stdin line not
//                                  yet used, or cancels when there is none
// Built as quillvane-hosted-ui-harness (QUILLVANE_E2E_HOSTED_PLUGINS), it also registers the
// hosted plug-in node and runs JUCE's message loop in its own loop, as the editor's host does.
// stdin: "PLUGINPARAM <node> <parameter name> <value 0..1>" moves one of the running
// plug-in's own parameters on the message thread, as a hand on the plug-in's window does;
// it answers "PLUGINPARAM <node> <parameter name>=<value>" or "PLUGINPARAM <node> none".
// Built as quillvane-audio-ui-harness (QUILLVANE_E2E_AUDIO_DEVICES), it also carries the
// standalone program's audio and MIDI device settings over a device type without hardware
// (two MIDI inputs, one MIDI output; a second device type, "Unplugged Audio", finds no
// devices) and reports:
//   DEVICE type=<t> in=<input>/<channels> out=<output>/<channels> rate=<r> buffer=<n>
//          muted=<0|1> midiIn=<id,...> midiOut=<id>   whenever any of it changes
// stdin: "DEEPLINK <query>" hands the page a tone-sharing link, as the editor does.
// stdin: "TONE <dB>" sets the input tone's peak (dBFS) from the next block on; answered
// "TONE <dB>" once the controller has processed a whole block of it.
// stdin: "PEAK <skip s> <span s>": answered "PEAK peakDb=<dB> blocks=<n>" (to 0.5 dB, -120
// for silence), the output's peak over <span> seconds of blocks the controller processed,
// after <skip> seconds of them; counted in audio, not in wall time, so a loaded machine
// measures the same span. A new request replaces one not yet answered.
// stdin: "SYNC <token>": answered "SYNC <token>" after every report owed for the messages
// handled so far (stdin is read after each round's reports).
//   METRONOME on=<0|1> bpm=<b> time=<n>/<d> grouping=<g> pattern=<p> sub=<s> kit=<id>
//          volume=<dB> pan=<p> heard=<0|1>   the metronome as the engine and its settings
//                                  hold it (heard: the output carried sound in the last
//                                  half second), whenever any of it changes
// The program ends on SIGTERM, SIGINT or when stdin closes.

#include <atomic>
#include <chrono>
#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <poll.h>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "controller/IPluginHost.h"
#include "controller/PluginController.h"
#include "controller/presets/PresetSources.h"
#include "engine/dsp/DspLevels.h"
#include "effects/neural/amp/OptimizedNAMAmpEffect.h"
#include "plugin/bridge/PageBridgeServer.h"

#ifdef QUILLVANE_E2E_AUDIO_DEVICES
#include "standalone/StandaloneAudioSettings.h"
#include "tests/standalone/FakeAudioDevices.h"
#endif
#ifdef QUILLVANE_E2E_HOSTED_PLUGINS
#include <X11/Xlib.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "hosted/HostedPluginEditorWindow.h"
#include "hosted/JuceHostedPluginEffect.h"
#endif
#if defined(QUILLVANE_E2E_AUDIO_DEVICES) || defined(QUILLVANE_E2E_HOSTED_PLUGINS)
#define QUILLVANE_E2E_JUCE_LOOP 1
#include "tests/support/HeadlessDisplay.h"

namespace juce {
// The message loop's one step (juce_events), run by the harness's own loop.
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages);
} // namespace juce
#endif

namespace {

std::atomic<bool> gStop{false};

void OnSignal(int) { gStop.store(true); }

void PrintLine(const std::string& line) {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

class HarnessHost final : public tonewell::IPluginHost {
public:
    HarnessHost(std::filesystem::path userData, std::filesystem::path resourceRoot)
        : userData_(std::move(userData)), resourceRoot_(std::move(resourceRoot)),
          messageThread_(std::this_thread::get_id()) {}

    void SetServer(tonewell::PageBridgeServer* server) { server_ = server; }

    void SendMessageToUI(const std::string& message) override {
        if (!IsMessageThread()) {
            PostToMessageThread([this, message] { SendMessageToUI(message); });
            return;
        }
        if (server_ != nullptr) server_->SendToPage(message);
    }
    void BrowseFileAsync(tonewell::BrowseFileType kind, const std::string& title, BrowseCallback callback) override {
        PrintLine("CHOOSER kind=" + std::to_string(static_cast<int>(kind)) + " title=" + title);
        tonewell::BrowseFileResult result;
        {
            std::lock_guard lock(mutex_);
            if (!chooserAnswers_.empty()) {
                result.success = true;
                result.path = chooserAnswers_.front();
                chooserAnswers_.pop_front();
            }
        }
        PostToMessageThread([callback, result] { if (callback) callback(result); });
    }
    // The path the next file chooser answers (the test plays the user).
    void QueueChooserAnswer(const std::filesystem::path& path) {
        std::lock_guard lock(mutex_);
        chooserAnswers_.push_back(path);
    }
    void SaveFileAsync(tonewell::BrowseFileType, const std::string& title, const std::string& name,
                       BrowseCallback callback) override {
        // A scenario that names a save folder gets every save placed there under the
        // suggested name; the others see the dialog cancelled.
        tonewell::BrowseFileResult result;
        if (const char* folder = std::getenv("QUILLVANE_E2E_SAVE_DIR")) {
            result = {true, std::filesystem::path(folder) / name};
            PrintLine("SAVE_DIALOG " + title + "|" + name);
        }
        PostToMessageThread([callback, result] { if (callback) callback(result); });
    }
    void PostToMessageThread(std::function<void()> work) override {
        std::lock_guard lock(mutex_);
        posted_.push_back(std::move(work));
    }
    bool IsMessageThread() const override { return std::this_thread::get_id() == messageThread_; }
    std::filesystem::path GetUserDataFolder() const override { return userData_; }
    std::filesystem::path GetResourceRoot() const override { return resourceRoot_; }
    // $QUILLVANE_E2E_NO_AUDIO: as a plug-in whose host has not started its audio.
    double GetSampleRate() const override { return std::getenv("QUILLVANE_E2E_NO_AUDIO") ? 0.0 : 48000.0; }
    int GetBlockSize() const override { return 256; }
    bool HasAudioDeviceBridge() const override { return static_cast<bool>(audioDevices_); }
    void HandleAudioDeviceRequest(const std::string& request) override {
        if (audioDevices_) audioDevices_(request);
    }
    void SetAudioDeviceHandler(std::function<void(const std::string&)> handler) { audioDevices_ = std::move(handler); }
    void NotifyHostStateChanged() override {}
    void NotifyHostProgramChanged() override {}
    void SetLatencySamples(int) override {}
    double GetHostBpm() const override { return 120.0; }
    bool IsHostPlaying() const override { return false; }
    bool IsStandalone() const override { return true; }
    std::pair<int, int> GetChannelCounts() const override { return {2, 2}; }

    void RunPosted() {
        for (;;) {
            std::function<void()> work;
            {
                std::lock_guard lock(mutex_);
                if (posted_.empty()) return;
                work = std::move(posted_.front());
                posted_.pop_front();
            }
            work();
        }
    }

private:
    std::filesystem::path userData_;
    std::filesystem::path resourceRoot_;
    std::thread::id messageThread_;
    tonewell::PageBridgeServer* server_ = nullptr;
    std::mutex mutex_;
    std::deque<std::function<void()>> posted_;
    std::deque<std::filesystem::path> chooserAnswers_;
    std::function<void(const std::string&)> audioDevices_;
};

std::string Number(double v) {
    std::ostringstream out;
    out.precision(6);
    out << v;
    return out.str();
}

#ifdef QUILLVANE_E2E_HOSTED_PLUGINS
// "<node> <parameter name> <value>": the name may hold spaces, the value is the last word.
void MovePluginParameter(tonewell::PluginController& controller, const std::string& request) {
    const std::size_t firstSpace = request.find(' ');
    const std::size_t lastSpace = request.rfind(' ');
    const std::string nodeId = request.substr(0, firstSpace);
    if (firstSpace == std::string::npos || lastSpace <= firstSpace) {
        PrintLine("PLUGINPARAM " + nodeId + " none");
        return;
    }
    const juce::String name(request.substr(firstSpace + 1, lastSpace - firstSpace - 1));
    const float value = static_cast<float>(std::atof(request.c_str() + lastSpace + 1));
    auto* node = dynamic_cast<tonewell::JuceHostedPluginEffect*>(
        controller.Mixer().FindInstanceNodeProcessor(controller.ActivePresetId(), nodeId));
    if (juce::AudioPluginInstance* plugin = node != nullptr ? node->GetInstance() : nullptr) {
        for (juce::AudioProcessorParameter* parameter : plugin->getParameters()) {
            if (parameter->getName(64) != name) continue;
            parameter->setValueNotifyingHost(value);
            PrintLine("PLUGINPARAM " + nodeId + " " + name.toStdString() + "=" + Number(parameter->getValue()));
            return;
        }
    }
    PrintLine("PLUGINPARAM " + nodeId + " none");
}
#endif

void ReportMetronome(tonewell::PluginController& controller, bool heard, std::string& last) {
    const nlohmann::json& s = controller.AppSettings();
    const auto text = [&](const char* key) {
        auto it = s.find(key);
        return it == s.end() ? std::string() : it->is_string() ? it->get<std::string>() : it->dump();
    };
    const auto number = [&](const char* key) {
        auto it = s.find(key);
        return it != s.end() && it->is_number() ? Number(it->get<double>()) : std::string();
    };
    const std::string line = "METRONOME on=" + std::string(controller.Metronome().Enabled() ? "1" : "0") +
                             " bpm=" + Number(controller.MetronomeBpm()) + " time=" + text("metronome.timeSigNum") +
                             "/" + text("metronome.timeSigDen") + " grouping=" + text("metronome.grouping") +
                             " pattern=" + text("metronome.beatPattern") + " sub=" + text("metronome.subdivision") +
                             " kit=" + text("metronome.clickType") + " volume=" + number("metronome.volumeDb") +
                             " pan=" + number("metronome.pan") + " heard=" + (heard ? "1" : "0");
    if (line != last) PrintLine(last = line);
}

// A preset with no effects between input and output, named with non-ASCII text so the
// page has to show UTF-8 that crossed the bridge.
nlohmann::json StartPreset() {
    using nlohmann::json;
    return json{{"id", "e2e-clean"},
                {"name", "Clean Caf\xC3\xA9"},
                {"graph",
                 {{"nodes", json::array({{{"id", "__input__"}, {"type", "input"}},
                                         {{"id", "__output__"}, {"type", "output"}}})},
                  {"edges", json::array({{{"from", "__input__"}, {"to", "__output__"}}})}}}};
}

// The global chain as the mixer holds it, read under the controller mutex.
void ReportGlobalChain(tonewell::PluginController& controller, std::map<std::string, std::string>& last) {
    std::lock_guard<std::mutex> lock(controller.ControllerMutex());
    const tonewell::MultiPresetMixer& mixer = controller.Mixer();
    const tonewell::GlobalSignalChain& chain = mixer.globalChain.chain;
    const char* mode = mixer.monoMode ? (mixer.inputChannel == 1 ? "mono2" : mixer.inputChannel == 2 ? "monoSum" : "mono1")
                       : mixer.dualMono ? "dualMono" : "stereo";
    std::vector<std::pair<std::string, std::string>> lines{
        {"io", "GLOBAL io input=" + Number(chain.inputGain) + " output=" + Number(chain.outputGain) +
                   " limiter=" + (mixer.outputProtection.load() ? "1" : "0") + " mode=" + mode},
        {"limiter", "GLOBAL limiter on=" + std::string(mixer.outputProtection.load() ? "1" : "0") +
                        " ceiling=" + Number(tonewell::DspLevels::OutputProtectionCeilingDbfs().load())}};
    for (const tonewell::SignalGraph* graph : {&chain.preChainGraph, &chain.postChainGraph}) {
        for (const tonewell::GraphNode& node : graph->nodes) {
            if (node.id == "__input__" || node.id == "__output__") continue;
            std::string line = "GLOBAL node=" + node.id + " on=" + (node.enabled ? "1" : "0");
            for (const auto& [key, value] : node.params) line += " " + key + "=" + Number(value);
            lines.emplace_back(node.id, line);
        }
    }
    for (const auto& [key, line] : lines) {
        std::string& seen = last[key];
        if (line != seen) PrintLine(seen = line);
    }
}

// The running graph of the active preset, read under the controller mutex.
void ReportEngineGraph(tonewell::PluginController& controller, std::string& lastChain,
                       std::map<std::string, std::string>& lastParams) {
    std::lock_guard<std::mutex> lock(controller.ControllerMutex());
    const tonewell::PresetInstance* live = controller.Mixer().instanceList.FindLive(controller.ActivePresetId());
    if (live == nullptr) return;
    std::string chain = "ENGINE chain=" + controller.ActivePresetId() + " scene=" + controller.GetActiveSceneId();
    for (const tonewell::GraphNode& node : live->executor.graph.nodes) {
        if (node.id == "__input__" || node.id == "__output__") continue;
        chain += " " + node.type + (node.enabled ? "" : ",off");
        for (std::size_t i = 0; i < node.resources.size(); ++i) {
            const tonewell::ResourceRef& r = node.resources[i];
            const std::string name = node.id + "[" + std::to_string(i) + "]";
            const std::string what = !r.filePath.empty() ? r.filePath.filename().string()
                                     : !r.resourceId.empty() ? r.resourceId : r.embeddedId;
            const std::string line = "ENGINE resource " + name + "=" + r.resourceType + ":" + what;
            std::string& last = lastParams["resource " + name];
            if (line != last) PrintLine(last = line);
        }
        const tonewell::EffectProcessor* processor = live->executor.GetNodeProcessor(node.id);
        const bool ready = processor != nullptr && processor->IsReady();
        if (!node.resources.empty() || !ready) {
            const std::string line = "ENGINE ready " + node.id + "=" + (ready ? "1" : "0");
            std::string& last = lastParams["ready " + node.id];
            if (line != last) PrintLine(last = line);
        }
        for (const auto& [key, value] : node.params) {
            const std::string name = node.id + "." + key;
            const std::string line = "ENGINE param " + name + "=" + Number(value);
            std::string& last = lastParams[name];
            if (line != last) PrintLine(last = line);
        }
#ifdef QUILLVANE_E2E_HOSTED_PLUGINS
        // What a plug-in node has loaded and its last error code, as the node itself holds them.
        if (const tonewell::EffectProcessor* p = live->executor.GetNodeProcessor(node.id); p != nullptr && p->GetTypeId() == "plugin_host") {
            const std::string line = "ENGINE hosted " + node.id + " name=" + p->GetConfig("pluginName") +
                                     " error=" + p->GetConfig("lastErrorCode");
            std::string& last = lastParams["hosted " + node.id];
            if (line != last) PrintLine(last = line);
            const auto* window = static_cast<const tonewell::JuceHostedPluginEffect*>(p)->GetEditorWindow();
            const std::string editor = "ENGINE editor " + node.id + "=" + (window != nullptr && window->isVisible() ? "1" : "0");
            std::string& lastEditor = lastParams["editor " + node.id];
            if (editor != lastEditor) PrintLine(lastEditor = editor);
        }
#endif
        // The size a neural amp runs its model at, as the amp itself holds it.
        if (const auto* amp = dynamic_cast<const tonewell::OptimizedNAMAmpEffect*>(live->executor.GetNodeProcessor(node.id))) {
            const std::string line = "ENGINE modelSize " + node.id + "=" + Number(amp->GetSlimmableSize()) +
                                     " oversampling=" + std::to_string(amp->GetOversampling()) +
                                     " antiAlias=" + std::to_string(amp->GetAntiAliasPhase());
            std::string& last = lastParams["modelSize " + node.id];
            if (line != last) PrintLine(last = line);
        }
    }
    if (chain != lastChain) PrintLine(lastChain = chain);
    // The order the signal meets the nodes, along each node's first output from the input.
    const auto& graph = live->executor.graph;
    std::string order = "ENGINE order=";
    std::string at = "__input__";
    for (std::size_t step = 0; step <= graph.nodes.size(); ++step) {
        const auto next = std::find_if(graph.edges.begin(), graph.edges.end(), [&](const tonewell::GraphEdge& e) { return e.from == at; });
        if (next == graph.edges.end() || next->to == "__output__") break;
        at = next->to;
        order += (order.size() > 13 ? "," : "") + at;
    }
    std::string& lastOrder = lastParams["order"];
    if (order != lastOrder) PrintLine(lastOrder = order);
}

// The composite library and the edit mode, as the requests leave them.
void ReportComposites(tonewell::PluginController& controller, std::string& lastLibrary, std::string& lastEdit,
                      std::map<std::string, std::string>& lastParams) {
    std::string library = "COMPOSITES ";
    for (const tonewell::CompositeEffectDefinition& d : controller.Composites().Definitions()) {
        std::error_code ec;
        const bool user = std::filesystem::exists(controller.CompositeUserFolder() / (d.id + ".json"), ec);
        library += (library.size() > 11 ? "|" : "") + d.id + "=" + d.name + (user ? ",user" : "");
        for (const tonewell::GraphNode& node : d.innerGraph.nodes)
            for (const auto& [key, value] : node.params) {
                const std::string name = d.id + "/" + node.id + "." + key;
                const std::string line = "COMPOSITE param " + name + "=" + Number(value);
                std::string& last = lastParams[name];
                if (line != last) PrintLine(last = line);
            }
    }
    if (library != lastLibrary) PrintLine(lastLibrary = library);
    const std::string edit = std::string("COMPOSITE_EDIT ") + (controller.IsCompositeEditMode() ? "open" : "none");
    if (edit != lastEdit) PrintLine(lastEdit = edit);
}

int Usage() {
    std::cerr << "usage: quillvane-ui-harness <user data folder> <resource root>\n";
    return 2;
}

#ifdef QUILLVANE_E2E_AUDIO_DEVICES
// The standalone program's device settings on a device type without hardware.
struct AudioDevices {
    explicit AudioDevices(HarnessHost& host, const std::filesystem::path& folder) {
        juce::PropertiesFile::Options options;
        options.applicationName = "Quillvane Guitar";
        options.filenameSuffix = ".settings";
        properties = std::make_unique<juce::PropertiesFile>(juce::File(folder.string()).getChildFile("devices.settings"),
                                                            options);
        holder = std::make_unique<juce::StandalonePluginHolder>(
            properties.get(), false, juce::String(), nullptr, juce::Array<juce::StandalonePluginHolder::PluginInOuts>(),
            false);
        holder->deviceManager.addAudioDeviceType(
            std::make_unique<tonewell::standalone::test::FakeAudioDeviceType>("Fake Audio", true));
        // A driver that finds no hardware, as on a machine whose interface is unplugged.
        holder->deviceManager.addAudioDeviceType(
            std::make_unique<tonewell::standalone::test::FakeAudioDeviceType>("Unplugged Audio", true, false));
        holder->deviceManager.setCurrentAudioDeviceType("Fake Audio", true);
        auto layer = std::make_unique<tonewell::standalone::test::FakeMidiDeviceLayer>();
        layer->inputs.add(juce::MidiDeviceInfo("Foot Controller", "midi-in-foot"));
        layer->inputs.add(juce::MidiDeviceInfo("Keyboard", "midi-in-keys"));
        layer->outputs.add(juce::MidiDeviceInfo("Rack Synth", "midi-out-rack"));
        midi = layer.get();
        settings = std::make_unique<tonewell::standalone::StandaloneAudioSettings>(
            *holder, [&host](const juce::String& text) { host.SendMessageToUI(text.toStdString()); }, std::move(layer));
        host.SetAudioDeviceHandler([this](const std::string& request) { settings->handleAudioDeviceRequest(request); });
    }

    std::string Report() const {
        const auto setup = holder->deviceManager.getAudioDeviceSetup();
        std::string line = "DEVICE type=" + holder->deviceManager.getCurrentAudioDeviceType().toStdString() +
                           " in=" + setup.inputDeviceName.toStdString() + "/" +
                           setup.inputChannels.toString(2).toStdString() + " out=" +
                           setup.outputDeviceName.toStdString() + "/" + setup.outputChannels.toString(2).toStdString() +
                           " rate=" + Number(setup.sampleRate) + " buffer=" + std::to_string(setup.bufferSize) +
                           " muted=" + (static_cast<bool>(holder->shouldMuteInput.getValue()) ? "1" : "0") + " midiIn=";
        line += midi->enabled.joinIntoString(",").toStdString();
        return line + " midiOut=" + midi->defaultOutput.toStdString();
    }

    std::unique_ptr<juce::PropertiesFile> properties;
    std::unique_ptr<juce::StandalonePluginHolder> holder;
    tonewell::standalone::test::FakeMidiDeviceLayer* midi = nullptr;
    std::unique_ptr<tonewell::standalone::StandaloneAudioSettings> settings;
};
#endif

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) return Usage();
    const std::filesystem::path userData = argv[1];
    const std::filesystem::path resourceRoot = argv[2];
    std::signal(SIGTERM, OnSignal);
    std::signal(SIGINT, OnSignal);
    std::signal(SIGPIPE, SIG_IGN);

    try {
        std::filesystem::create_directories(userData);
#ifdef QUILLVANE_E2E_AUDIO_DEVICES
        tonewell::test::UseNoDisplay();
        juce::ScopedJuceInitialiser_GUI juceRuntime;
#endif
#ifdef QUILLVANE_E2E_HOSTED_PLUGINS
        // A plug-in's editor needs the display the scenario runs under; without one JUCE
        // must not reach for another test's server.
        if (std::getenv("DISPLAY") == nullptr) tonewell::test::UseNoDisplay();
        // A desktop's window manager defines these atoms; the scenario's bare server has
        // none, JUCE only looks them up, and a window that sets or reads a property named by
        // a missing one ends the process on an X error. Atoms outlive the connection.
        if (std::getenv("DISPLAY") != nullptr) {
            if (::Display* display = XOpenDisplay(nullptr)) {
                for (const char* name : {"WM_PROTOCOLS", "WM_TAKE_FOCUS", "WM_DELETE_WINDOW", "_NET_WM_PING",
                                         "WM_CHANGE_STATE", "WM_STATE", "_NET_WM_WINDOW_TYPE", "_NET_WM_STATE",
                                         "_NET_WM_STATE_HIDDEN"})
                    XInternAtom(display, name, False);
                XCloseDisplay(display);
            }
        }
        juce::ScopedJuceInitialiser_GUI juceRuntime;
        // The window system first: a plug-in's own JUCE copy that starts its window system
        // earlier puts Xlib's exiting error handler back when its module goes.
        (void)juce::Desktop::getInstance().getDisplays();
        // As the adapter's constructor does.
        tonewell::RegisterJuceHostedPluginEffect();
#endif
        HarnessHost host(userData, resourceRoot);
        tonewell::PluginController controller(host);
        controller.Initialize();
        // Two stored presets for the setlist scenario (asked for by its environment), passing
        // the input straight through.
        if (std::getenv("QUILLVANE_E2E_SETLIST_PRESETS") != nullptr) {
            for (const auto& [id, name] :
                 {std::pair<const char*, const char*>{"e2e-verse", "Verse"}, {"e2e-chorus", "Chorus"}}) {
                tonewell::Preset stored;
                stored.id = id;
                stored.name = name;
                stored.graph.edges = {tonewell::GraphEdge{tonewell::kGraphInputNodeId, tonewell::kGraphOutputNodeId}};
                tonewell::StorePreset(controller.GetJsonStore(), stored);
            }
        }
        // A fresh install starts on the first factory preset; the scenarios are written for
        // the new preset the page's "New preset" gives, unless one asks for the start as it is.
        if (std::getenv("QUILLVANE_E2E_KEEP_START_PRESET") == nullptr)
            controller.HandleUIMessage(R"({"type":"newPreset","configuration":"basic"})");
#ifdef QUILLVANE_E2E_AUDIO_DEVICES
        AudioDevices devices(host, userData);
        std::string lastDevice;
#endif
        controller.PrepareToPlay(48000.0, 256);
        controller.HandleUIMessage(nlohmann::json{{"type", "addActivePreset"}, {"preset", StartPreset()}}.dump());

        tonewell::PageBridgeServer::Options options;
        options.resourceRoot = resourceRoot;
        options.log = [](std::string_view line) { std::cerr << line << '\n'; };
        tonewell::PageBridgeServer server(std::move(options), [&host, &controller](const std::string& text) {
            // Server worker thread: hand the text to the message thread, as the editor does.
            host.PostToMessageThread([&controller, text] {
                const auto message = nlohmann::json::parse(text, nullptr, false);
                if (message.is_object() && message.contains("type") && message["type"].is_string())
                    PrintLine("PAGE " + message["type"].get<std::string>());
                controller.HandleUIMessage(text);
            });
        });
        host.SetServer(&server);
        server.Start();
        PrintLine("START_URL " + server.StartUrl());

        // A sine at $QUILLVANE_E2E_TONE_DB peak (dBFS) in the left input (as a guitar in input 1
        // of an interface), else silence; a whole number of hertz, so each second of it joins
        // the next without a step.
        const auto amplitudeOf = [](double db) { return static_cast<float>(std::pow(10.0, db / 20.0)); };
        const char* toneDb = std::getenv("QUILLVANE_E2E_TONE_DB");
        const char* toneHz = std::getenv("QUILLVANE_E2E_TONE_HZ");
        std::atomic<float> toneAmplitude{toneDb != nullptr ? amplitudeOf(std::atof(toneDb)) : 0.0f};
        const double toneFrequency = toneHz != nullptr ? std::clamp(std::round(std::atof(toneHz)), 1.0, 20000.0) : 1000.0;
        // The loudest output sample since the main loop last looked (the metronome adds its
        // clicks after the mixer, so only the output shows them).
        std::atomic<float> outputPeak{0.0f};
        // The same for the half-second report; taken by its own reader.
        std::atomic<float> windowPeak{0.0f};
        const bool reportOutput = std::getenv("QUILLVANE_E2E_REPORT_OUTPUT") != nullptr;
        // Blocks the controller processed, and the peak over the asked span of them (block
        // numbers from peakFrom up to, not including, peakTo; none while peakTo is 0).
        std::atomic<std::uint64_t> processedBlocks{0}, peakFrom{0}, peakTo{0};
        std::atomic<float> askedPeak{0.0f};
        std::thread audio([&controller, &toneAmplitude, &outputPeak, &windowPeak, &processedBlocks, &peakFrom, &peakTo,
                           &askedPeak, toneFrequency] {
            std::vector<float> left(256), right(256);
            std::uint64_t sample = 0;
            while (!gStop.load()) {
                const float amplitude = toneAmplitude.load();
                for (std::size_t i = 0; i < left.size(); ++i, ++sample) {
                    const double phase =
                        2.0 * 3.14159265358979323846 * toneFrequency * static_cast<double>(sample % 48000) / 48000.0;
                    left[i] = amplitude * static_cast<float>(std::sin(phase));
                    right[i] = 0.0f;
                }
                const bool processed =
                    controller.ProcessBlock({left.data(), right.data()}, {left.data(), right.data()}, 256);
                // A block the controller gave up (this program's own reports take its lock many
                // times a second) is played again, so the engine hears the tone without a jump in
                // its phase: a pitch tracker reads such a jump as a new pitch.
                if (!processed) sample -= left.size();
                float peak = 0.0f;
                for (std::size_t i = 0; i < left.size(); ++i) peak = std::max({peak, std::fabs(left[i]), std::fabs(right[i])});
                if (peak > outputPeak.load()) outputPeak.store(peak);
                // A block the busy controller skipped still holds the input tone: a host
                // would play silence there, so it does not count.
                if (processed && peak > windowPeak.load()) windowPeak.store(peak);
                if (processed) {
                    const std::uint64_t block = processedBlocks.load() + 1;
                    const std::uint64_t to = peakTo.load();
                    if (block < to && block >= peakFrom.load() && peak > askedPeak.load()) askedPeak.store(peak);
                    processedBlocks.store(block);
                }
                std::this_thread::sleep_for(std::chrono::microseconds(5333));
            }
        });

        std::string lastGain;
        std::string lastMixGain;
        std::string lastTrim, lastSetlist, lastPrograms, pendingInput;
        std::string lastChain;
        std::map<std::string, std::string> lastSlots;
        std::string lastLibrary;
        int tick = 0;
        std::map<std::string, std::string> lastParams;
        std::map<std::string, std::string> lastGlobal;
        std::string lastComposites, lastCompositeEdit;
        std::map<std::string, std::string> lastCompositeParams;
        std::uint64_t lastResourceRevision = 0;
        std::string lastMetronome;
        auto lastSound = std::chrono::steady_clock::now() - std::chrono::seconds(10);
        auto lastWindow = std::chrono::steady_clock::now();
        std::string lastOutput;
        // A tone change not yet answered: its text and the block count when it was made.
        std::string toneAnswer;
        std::uint64_t toneAt = 0;
        const auto dbOf = [](float peak) { return peak > 1e-6f ? std::round(40.0 * std::log10(peak)) / 2.0 : -120.0; };
        while (!gStop.load()) {
#ifdef QUILLVANE_E2E_JUCE_LOOP
            while (juce::dispatchNextMessageOnSystemQueue(true)) {
            }
#endif
#ifdef QUILLVANE_E2E_AUDIO_DEVICES
            if (const std::string device = devices.Report(); device != lastDevice) PrintLine(lastDevice = device);
#endif
            host.RunPosted();
            controller.OnEditorTick();
            host.RunPosted();

            const std::string gain = "ENGINE masterGain=" + Number(controller.Mixer().outputGain.load());
            if (gain != lastGain) PrintLine(lastGain = gain);
            const std::string mixGain = "ENGINE mixGainDb=" + Number(controller.Mixer().mixGainDb);
            if (mixGain != lastMixGain) PrintLine(lastMixGain = mixGain);
            for (const auto& slot : controller.GetMixerSlotStates()) {
                const std::string line = "ENGINE slot=" + slot.presetId + " mix=" + Number(slot.mix) +
                                         " pan=" + Number(slot.pan) + " mute=" + (slot.muted ? "1" : "0") +
                                         " solo=" + (slot.solo ? "1" : "0");
                std::string& last = lastSlots[slot.presetId];
                if (line != last) PrintLine(last = line);
            }
            ReportEngineGraph(controller, lastChain, lastParams);
            ReportGlobalChain(controller, lastGlobal);
            ReportComposites(controller, lastComposites, lastCompositeEdit, lastCompositeParams);
            if (outputPeak.exchange(0.0f) > 1e-4f) lastSound = std::chrono::steady_clock::now();
            const bool heard = std::chrono::steady_clock::now() - lastSound < std::chrono::milliseconds(500);
            ReportMetronome(controller, heard, lastMetronome);
            if (reportOutput && std::chrono::steady_clock::now() - lastWindow >= std::chrono::milliseconds(500)) {
                lastWindow = std::chrono::steady_clock::now();
                const float peak = windowPeak.exchange(0.0f);
                const std::string line = "OUTPUT peakDb=" + Number(dbOf(peak));
                if (line != lastOutput) PrintLine(lastOutput = line);
            }

            if (++tick % 15 == 0) {
                std::string library = "LIBRARY ";
                for (const auto& preset : controller.ListPresetDocuments())
                    library += (library.size() > 8 ? "|" : "") + preset.id + "=" + preset.name;
                if (library != lastLibrary) PrintLine(lastLibrary = library);
            }
            const std::string trim = "ENGINE inputTrim=" + Number(controller.Mixer().globalChain.chain.inputGain);
            if (trim != lastTrim) PrintLine(lastTrim = trim);
            std::string playing;
            for (const std::string& id : controller.GetActivePresetIds()) playing += (playing.empty() ? "" : ",") + id;
            const std::string setlist =
                "ENGINE setlistCursor=" + std::to_string(controller.SetlistCursor()) + " presets=" + playing;
            if (setlist != lastSetlist) PrintLine(lastSetlist = setlist);
            std::string programs = "HOST programs=" + std::to_string(controller.ReadActiveSetlistPrograms()) + " names=";
            for (int i = 0; i < controller.ReadActiveSetlistPrograms(); ++i)
                programs += (i ? "|" : "") + controller.GetSetlistProgramName(i);
            if (programs != lastPrograms) PrintLine(lastPrograms = programs);
            const tonewell::ResourceLibrary& resources = controller.GetResourceLibrary();
            if (resources.Revision() != lastResourceRevision) {
                lastResourceRevision = resources.Revision();
                PrintLine("RESOURCES count=" + std::to_string(resources.Size()));
                for (const tonewell::ResourceRecord& r : resources.ListAll()) {
                    std::error_code ec;
                    const bool exists = !r.filePath.empty() && std::filesystem::exists(r.filePath, ec);
                    PrintLine("RESOURCES record=" + tonewell::ResourceKey(r.type, r.id) + " category=" + r.category +
                              " file=" + (exists ? "1" : "0"));
                    std::string tags;
                    for (const std::string& tag : r.tags) tags += (tags.empty() ? "" : ",") + tag;
                    PrintLine("RESOURCES text=" + tonewell::ResourceKey(r.type, r.id) + " tags=" + tags +
                              " description=" + r.description + "|name=" + r.name);
                }
            }

            // The block in flight when the tone changed may hold the old one; the next is new.
            if (!toneAnswer.empty() && processedBlocks.load() >= toneAt + 2) {
                PrintLine(toneAnswer);
                toneAnswer.clear();
            }
            if (const std::uint64_t to = peakTo.load(); to != 0 && processedBlocks.load() + 1 >= to) {
                PrintLine("PEAK peakDb=" + Number(dbOf(askedPeak.load())) + " blocks=" + std::to_string(to - peakFrom.load()));
                peakTo.store(0);
            }

            pollfd in{STDIN_FILENO, POLLIN, 0};
            if (poll(&in, 1, 16) > 0) {
                char buffer[256];
                const ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
                if (got <= 0) gStop.store(true);
                else pendingInput.append(buffer, static_cast<std::size_t>(got));
                for (std::size_t end; (end = pendingInput.find('\n')) != std::string::npos;) {
                    unsigned status = 0, data1 = 0, data2 = 0;
                    const std::string command = pendingInput.substr(0, end);
                    if (command.rfind("CHOOSE ", 0) == 0) host.QueueChooserAnswer(command.substr(7));
#ifdef QUILLVANE_E2E_HOSTED_PLUGINS
                    else if (command.rfind("PLUGINPARAM ", 0) == 0) MovePluginParameter(controller, command.substr(12));
#endif
                    else if (command.rfind("TONE ", 0) == 0) {
                        toneAmplitude.store(amplitudeOf(std::atof(command.c_str() + 5)));
                        toneAnswer = command;
                        toneAt = processedBlocks.load();
                    } else if (double skip = 0.0, span = 0.0; std::sscanf(command.c_str(), "PEAK %lf %lf", &skip, &span) == 2) {
                        const auto blocks = [](double seconds) {
                            return static_cast<std::uint64_t>(std::ceil(std::max(seconds, 0.0) * 48000.0 / 256.0));
                        };
                        peakTo.store(0);
                        askedPeak.store(0.0f);
                        peakFrom.store(processedBlocks.load() + 1 + blocks(skip));
                        peakTo.store(peakFrom.load() + std::max<std::uint64_t>(1, blocks(span)));
                    } else if (command.rfind("SYNC ", 0) == 0)
                        PrintLine(command);
                    // What the editor hands the page when a tone-sharing link opened the program.
                    else if (command.rfind("DEEPLINK ", 0) == 0)
                        host.SendMessageToUI(
                            nlohmann::json{{"type", "navigateToToneSharingDeepLink"}, {"deepLink", command.substr(9)}}.dump());
                    else if (std::sscanf(pendingInput.substr(0, end).c_str(), "MIDI %x %x %x", &status, &data1, &data2) == 3) {
                        tonewell::MidiEvent event;
                        event.status = static_cast<std::uint8_t>(status);
                        event.data1 = static_cast<std::uint8_t>(data1);
                        event.data2 = static_cast<std::uint8_t>(data2);
                        controller.QueueIncomingMidi(event);
                    }
                    pendingInput.erase(0, end + 1);
                }
            }
        }
        audio.join();
        host.SetServer(nullptr);
        server.Stop();
        controller.ReleaseResources();
    } catch (const std::exception& e) {
        std::cerr << "quillvane-ui-harness: " << e.what() << '\n';
        return 1;
    }
    return 0;
}
