// What the processor plays without any host around it: runs a WAV file through the plug-in
// adapter directly and writes what comes out, for the real-host render test
// (ardour_render_test.py) to hold a host's render to.
//
//   quillvane-adapter-render --input IN.wav --output OUT.wav [--state STATE.json]
//                            [--block N] [--preroll N[,N...]] [--transport POSITION]
//
// The input's channel count is the processor's input layout (one: mono in, two: stereo in);
// the output is stereo, 32-bit float, as long as the input. STATE is the plug-in's state
// text, loaded before activation as a host restores a saved project. --preroll runs that
// many samples of silence first (not written), as a host does before an export; with a
// list, each gets a render of its own by a fresh processor, written where OUT has "%d"
// replaced by the pre-roll. The adapter renders offline, as a host's export has it, in
// blocks of N samples (default 1024). With --transport the processor has a host play head,
// as in a host's export: stopped at POSITION (samples) through the pre-roll, rolling from
// POSITION at the input's first sample; without it, no play head.

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "plugin/adapter/HostStateLoadReport.h"
#include "plugin/adapter/PluginProcessorAdapter.h"
#include "tests/support/HeadlessDisplay.h"

namespace {

struct Options {
    std::string input, output, state;
    int block = 1024;
    std::vector<long long> prerolls;
    bool transport = false;
    long long position = 0;
};

// The host's transport as an export has it: stopped at the take's position, then rolling.
class ExportPlayHead final : public juce::AudioPlayHead {
public:
    juce::Optional<PositionInfo> getPosition() const override { return info; }
    void Set(bool playing, long long samples, double rate)
    {
        info.setIsPlaying(playing);
        info.setTimeInSamples(samples);
        info.setTimeInSeconds(static_cast<double>(samples) / rate);
    }
    PositionInfo info;
};

int Fail(const std::string& why)
{
    std::fprintf(stderr, "quillvane-adapter-render: %s\n", why.c_str());
    return 1;
}

int Render(const Options& options, long long preroll, const std::string& outputPath)
{
    juce::WavAudioFormat wav;
    auto* inputStream = new juce::FileInputStream(juce::File(options.input));
    std::unique_ptr<juce::AudioFormatReader> reader(wav.createReaderFor(inputStream, true));
    if (reader == nullptr)
        return Fail("cannot read " + options.input);
    const int inputs = static_cast<int>(reader->numChannels);
    if (inputs != 1 && inputs != 2)
        return Fail("the input must have one or two channels");
    const double rate = reader->sampleRate;
    const auto length = static_cast<long long>(reader->lengthInSamples);

    std::string stateText;
    if (!options.state.empty()) {
        const juce::File file(options.state);
        if (!file.existsAsFile())
            return Fail("cannot read " + options.state);
        stateText = file.loadFileAsString().toStdString();
    }

    // The processor as the VST3 deliverable makes it.
    juce::PluginHostType::jucePlugInClientCurrentWrapperType = juce::AudioProcessor::wrapperType_VST3;
    juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_VST3);
    auto adapter = std::make_unique<tonewell::PluginProcessorAdapter>();
    juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_Undefined);

    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add(inputs == 1 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo());
    layout.outputBuses.add(juce::AudioChannelSet::stereo());
    if (!adapter->setBusesLayout(layout))
        return Fail("the processor refused the layout");
    if (!stateText.empty()) {
        const auto verdict = tonewell::RunReportedStateLoad(
            [&] { adapter->setStateInformation(stateText.data(), static_cast<int>(stateText.size())); });
        if (verdict != tonewell::HostStateLoad::Accepted)
            return Fail("the processor refused the state in " + options.state);
    }
    adapter->setNonRealtime(true);
    adapter->setRateAndBufferSizeDetails(rate, options.block);
    adapter->prepareToPlay(rate, options.block);

    std::unique_ptr<juce::AudioFormatWriter> writer;
    {
        juce::File out(outputPath);
        out.deleteFile();
        auto* stream = new juce::FileOutputStream(out);
        writer.reset(wav.createWriterFor(stream, rate, 2, 32, {}, 0));
        if (writer == nullptr) {
            delete stream;
            return Fail("cannot write " + outputPath);
        }
    }

    juce::AudioBuffer<float> buffer(2, options.block);
    juce::MidiBuffer midi;
    ExportPlayHead head;
    if (options.transport)
        adapter->setPlayHead(&head);
    for (long long done = 0; done < preroll;) {
        const int n = static_cast<int>(std::min<long long>(options.block, preroll - done));
        juce::AudioBuffer<float> view(buffer.getArrayOfWritePointers(), 2, n);
        view.clear();
        midi.clear();
        head.Set(false, options.position, rate);
        adapter->processBlock(view, midi);
        done += n;
    }
    for (long long done = 0; done < length;) {
        const int n = static_cast<int>(std::min<long long>(options.block, length - done));
        juce::AudioBuffer<float> view(buffer.getArrayOfWritePointers(), 2, n);
        view.clear();
        if (!reader->read(&view, 0, n, done, true, inputs == 2))
            return Fail("cannot read " + options.input);
        if (inputs == 1)
            view.clear(1, 0, n); // what a host leaves in the output channel the input lacks
        midi.clear();
        head.Set(true, options.position + done, rate);
        adapter->processBlock(view, midi);
        if (!writer->writeFromAudioSampleBuffer(view, 0, n))
            return Fail("cannot write " + outputPath);
        done += n;
    }
    writer.reset();
    adapter->releaseResources();
    adapter->setPlayHead(nullptr);
    adapter.reset();
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
        if (a == "--input")
            options.input = next();
        else if (a == "--output")
            options.output = next();
        else if (a == "--state")
            options.state = next();
        else if (a == "--block")
            options.block = std::max(1, std::atoi(next().c_str()));
        else if (a == "--transport") {
            options.transport = true;
            options.position = std::atoll(next().c_str());
        }
        else if (a == "--preroll") {
            std::stringstream list(next());
            for (std::string item; std::getline(list, item, ',');)
                options.prerolls.push_back(std::max(0LL, std::atoll(item.c_str())));
        }
        else
            return Fail("unknown argument " + a);
    }
    if (options.input.empty() || options.output.empty())
        return Fail("--input and --output are needed");
    if (options.prerolls.empty())
        options.prerolls.push_back(0);
    const auto marker = options.output.find("%d");
    if (options.prerolls.size() > 1 && marker == std::string::npos)
        return Fail("several pre-rolls need \"%d\" in --output");
    tonewell::test::UseNoDisplay();
    const juce::ScopedJuceInitialiser_GUI juce;
    for (const long long preroll : options.prerolls) {
        std::string path = options.output;
        if (marker != std::string::npos)
            path.replace(marker, 2, std::to_string(preroll));
        if (const int failed = Render(options, preroll, path))
            return failed;
    }
    return 0;
}
