// The adapter's audio road: preset output, MIDI in and out, busy controller, bypass delay,
// play head, layouts, programs, state and the CLAP outbound events.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "controller/PluginController.h"
#include "tests/plugin_adapter/AdapterTestSupport.h"
#include "tests/support/AllocationGuard.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

// At 48 kHz a block of 512 samples lasts about 10.7 ms, so the eight settling blocks used below
// cover 4096 samples, or some 85 ms.
constexpr double kRate = 48000.0;
constexpr int kBlock = 512;

// Stands in for the controller's MIDI consumer and keeps copies in a fixed array, so that
// recording inside an audio block needs no heap.
class RecordingMidiSink final : public ControllerMidiSink {
public:
    void HandleMidiMessage(const MidiEvent& event) noexcept override
    {
        // Events beyond the sixteenth are dropped: the method is noexcept and must not write past
        // the array. A count of 16 therefore means sixteen or more arrived.
        if (count < events.size())
            events[count++] = event;
    }
    std::array<MidiEvent, 16> events{};
    std::size_t count = 0;
};

class AdapterProcess : public AdapterFixture {
protected:
    // Runs blocks of the test signal until fades have settled; the last one under the guard.
    juce::AudioBuffer<float> RunSettled(PluginProcessorAdapter& adapter)
    {
        juce::AudioBuffer<float> buffer(2, kBlock);
        juce::MidiBuffer midi;
        // Room is reserved up front so that MIDI the adapter writes during the guarded block does
        // not make this buffer grow.
        midi.ensureSize(4096);
        for (int i = 0; i < 8; ++i) {
            // The adapter works in place, so the input has to be written again before each block;
            // otherwise the next one would process the previous output.
            FillTestSignal(buffer);
            adapter.processBlock(buffer, midi);
        }
        FillTestSignal(buffer);
        {
            // Only the ninth block is guarded. The guard's scope ends before the buffer is
            // returned, which keeps the check on processBlock alone.
            AllocationGuard guard;
            adapter.processBlock(buffer, midi);
        }
        return buffer;
    }
};

TEST_F(AdapterProcess, FreshInstancePlaysTheNewPresetWithoutTouchingTheHeap)
{
    // A fresh instance starts a new preset: the model-less amp passes its input at 0 dB,
    // then the slot's centre pan.
    auto adapter = MakeAdapter();
    Prepare(*adapter, kRate, kBlock);
    const auto out = RunSettled(*adapter);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < kBlock; ++i)
            ASSERT_NEAR(out.getSample(c, i), TestSignal(c, i) * kCentrePan, 1e-5)
                << "channel " << c << " sample " << i;
}

TEST_F(AdapterProcess, RestoredGainPresetScalesTheInputByGainAndCentrePanWithoutTouchingTheHeap)
{
    // A cut, unity and a boost, each on a new instance, so that no fade from an earlier gain can
    // reach the measured block.
    for (const double gainDb : {-6.0, 0.0, 3.5}) {
        auto adapter = MakeAdapter();
        Prepare(*adapter, kRate, kBlock);
        const std::string state = GainPresetState(adapter->getController().SerializeState(), gainDb);
        // The length is passed explicitly, so the bytes need no terminator. The state goes in
        // after Prepare, which makes this a restore on a running instance; RunSettled then plays
        // past the switch.
        adapter->setStateInformation(state.data(), static_cast<int>(state.size()));
        const auto out = RunSettled(*adapter);
        const double factor = GainPresetFactor(gainDb);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < kBlock; ++i)
                ASSERT_NEAR(out.getSample(c, i), TestSignal(c, i) * factor, 1e-5)
                    << gainDb << " dB, channel " << c << " sample " << i;
    }
}

TEST_F(AdapterProcess, IncomingMidiIsQueuedWithoutSysExAndNeverPassesThrough)
{
    auto adapter = MakeAdapter();
    RecordingMidiSink sink;
    // The sink is in place before the first block, so nothing queued by that block can miss it.
    adapter->getController().SetMidiSink(&sink);
    Prepare(*adapter, kRate, kBlock);

    juce::AudioBuffer<float> buffer(2, kBlock);
    buffer.clear();
    juce::MidiBuffer midi;
    // JUCE counts channels from 1 while the status byte counts from 0: channel 3 gives 0xC0 + 2 =
    // 0xC2. A program change has one data byte, so data2 is expected to be 0.
    midi.addEvent(juce::MidiMessage::programChange(3, 7), 10);
    const std::uint8_t sysex[] = {0xF0, 0x7D, 0x01, 0xF7};
    midi.addEvent(sysex, sizeof(sysex), 20);
    // The cast picks the overload that takes a velocity of 0 to 127; a float would be read as a
    // fraction of full velocity.
    midi.addEvent(juce::MidiMessage::noteOn(1, 60, static_cast<std::uint8_t>(100)), 30);
    adapter->processBlock(buffer, midi);

    // Three events went in and two arrive, in their order and with their own offsets: the SysEx
    // between them leaves no gap in the list.
    ASSERT_EQ(sink.count, 2u);
    EXPECT_EQ(sink.events[0].status, 0xC2);
    EXPECT_EQ(sink.events[0].data1, 7);
    EXPECT_EQ(sink.events[0].data2, 0);
    EXPECT_EQ(sink.events[0].sampleOffset, 10);
    EXPECT_EQ(sink.events[1].status, 0x90);
    EXPECT_EQ(sink.events[1].data1, 60);
    EXPECT_EQ(sink.events[1].data2, 100);
    EXPECT_EQ(sink.events[1].sampleOffset, 30);
    // The same buffer carries MIDI out to the host, so it must be emptied even though the
    // controller has taken the events.
    EXPECT_TRUE(midi.isEmpty());
    adapter->releaseResources();
    // The sink was declared after the adapter and is destroyed before it, so the controller must
    // let go of the pointer here.
    adapter->getController().SetMidiSink(nullptr);
}

TEST_F(AdapterProcess, BusyControllerGivesSilenceAndStillHandsOutItsPendingMidi)
{
    auto adapter = MakeAdapter();
    Prepare(*adapter, kRate, kBlock);
    ShortMidiMessage cc;
    cc.bytes = {0xB0, 7, 99, 3};
    // The message is queued before the lock is taken elsewhere, so it is already pending when the
    // block finds the controller busy.
    ASSERT_TRUE(adapter->getController().MidiOutbox().Push(cc));

    std::mutex m;
    std::condition_variable cv;
    bool locked = false;
    bool release = false;
    // The lock needs a second thread: taken on this one, a recursive mutex would let processBlock
    // in, and trying a plain mutex its own thread holds is undefined. No ASSERT may stand between
    // here and the join, because a fatal failure returns and destroying a joinable std::thread
    // terminates the program.
    std::thread holder([&] {
        std::lock_guard controllerLock(adapter->getController().ControllerMutex());
        std::unique_lock lock(m);
        locked = true;
        cv.notify_all();
        // Waiting gives up m only; controllerLock stays held for the whole wait, which is what
        // keeps the controller busy.
        cv.wait(lock, [&] { return release; });
    });
    {
        std::unique_lock lock(m);
        // Without this wait the block could run before the holder has the mutex and be processed
        // normally.
        cv.wait(lock, [&] { return locked; });
    }

    juce::AudioBuffer<float> buffer(2, kBlock);
    FillTestSignal(buffer);
    juce::MidiBuffer midi;
    midi.ensureSize(1024);
    {
        AllocationGuard guard;
        // The holder lets go only after this call returns, so an adapter that waited for the mutex
        // would hang here instead of failing an assertion.
        adapter->processBlock(buffer, midi);
    }
    {
        // The flag changes under m so that the holder cannot check it, miss the notification and
        // then sleep on.
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    holder.join();

    // No block has been played before, so there is no output to fade from and every sample is
    // exactly zero.
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < kBlock; ++i)
            ASSERT_EQ(buffer.getSample(c, i), 0.0f);
    ASSERT_EQ(midi.getNumEvents(), 1);
    const auto event = *midi.begin();
    ASSERT_EQ(event.numBytes, 3);
    // The message had no sample position of its own in the outbox; it comes out at the start of
    // the block, with its first three bytes only.
    EXPECT_EQ(event.samplePosition, 0);
    EXPECT_EQ(std::vector<std::uint8_t>(event.data, event.data + 3), (std::vector<std::uint8_t>{0xB0, 7, 99}));
}

// Holds the controller's lock on a thread of its own from construction to destruction.
class HeldControllerLock {
public:
    // The thread takes the controller's mutex first and reports through locked_ afterwards, so a
    // set flag proves that the mutex is held. The controller must outlive this object.
    explicit HeldControllerLock(PluginController& controller)
        : holder_([this, &controller] {
              std::lock_guard controllerLock(controller.ControllerMutex());
              std::unique_lock lock(m_);
              locked_ = true;
              cv_.notify_all();
              cv_.wait(lock, [this] { return release_; });
          })
    {
        // The constructor returns only once the lock is held, so the statement after the
        // declaration already meets a busy controller.
        std::unique_lock lock(m_);
        cv_.wait(lock, [this] { return locked_; });
    }
    // Ends the hold: the flag is set under m_, the thread wakes, and its locks are released as its
    // function ends. The join makes sure the controller is free again before the caller goes on.
    ~HeldControllerLock()
    {
        {
            std::lock_guard lock(m_);
            release_ = true;
        }
        cv_.notify_all();
        holder_.join();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool locked_ = false;
    bool release_ = false;
    // Declared last on purpose: members are initialised in declaration order, and the thread uses
    // the mutex, the condition variable and both flags as soon as it starts.
    std::thread holder_;
};

// Three stages on one instance: settle, one block with the controller held, one block with it
// free. The first must end in silence without a jump and the last must return to the settled level
// the same way.
TEST_F(AdapterProcess, AGivenUpBlockIsCountedAndFadesOutAndTheNextFadesBackIn)
{
    auto adapter = MakeAdapter();
    Prepare(*adapter, kRate, kBlock);
    PluginController& controller = adapter->getController();
    juce::AudioBuffer<float> buffer(2, kBlock);
    juce::MidiBuffer midi;
    midi.ensureSize(1024);
    // A constant input makes the settled output constant too, so each difference between
    // neighbouring samples comes from the fade alone.
    const auto runBlock = [&] {
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < kBlock; ++i)
                buffer.setSample(c, i, 0.5f);
        // Declared after the buffer is filled, the guard covers just the processBlock call and
        // ends with the lambda.
        AllocationGuard guard;
        adapter->processBlock(buffer, midi);
    };
    for (int i = 0; i < 8; ++i)
        runBlock();
    const float settled = static_cast<float>(0.5 * kCentrePan);
    ASSERT_NEAR(buffer.getSample(0, kBlock - 1), settled, 1e-5);
    // The counter is compared with its value at this point, so the check does not depend on what
    // the settling blocks did to it.
    const std::uint64_t before = controller.BlocksGivenUp();

    {
        // The inner scope frees the controller before the next runBlock; the held block must
        // finish without it.
        const HeldControllerLock held(controller);
        runBlock();
    }
    EXPECT_EQ(controller.BlocksGivenUp(), before + 1);
    constexpr int fade = PluginProcessorAdapter::kGivenUpFadeSamples;
    for (int c = 0; c < 2; ++c) {
        // The output before this block stood at the settled level, so a first sample far below it
        // would be a click.
        EXPECT_GT(buffer.getSample(c, 0), 0.9f * settled) << "channel " << c << ": no step down at the start";
        for (int i = 1; i < fade; ++i) {
            const float step = buffer.getSample(c, i - 1) - buffer.getSample(c, i);
            ASSERT_GE(step, 0.0f) << "channel " << c << " sample " << i;
            // A straight fade moves settled / fade per sample. Twice that leaves room for a curved
            // one, such as a raised cosine with a peak slope of about 1.57 times the straight one,
            // but not for a jump.
            ASSERT_LT(step, 2.0f * settled / fade) << "channel " << c << " sample " << i;
        }
        // The range starts at fade - 1 because the last sample of the fade has itself arrived at
        // zero.
        for (int i = fade - 1; i < kBlock; ++i)
            ASSERT_EQ(buffer.getSample(c, i), 0.0f) << "channel " << c << " sample " << i;
    }

    runBlock();
    // The count must stay at one more than before: the fade back in belongs to a block that was
    // processed.
    EXPECT_EQ(controller.BlocksGivenUp(), before + 1) << "a block that got the controller is not counted";
    for (int c = 0; c < 2; ++c) {
        // The previous block ended in silence, so the first sample may be at most one allowed fade
        // step above zero.
        EXPECT_LT(buffer.getSample(c, 0), 2.0f * settled / fade) << "channel " << c << ": no step up at the start";
        for (int i = 1; i < fade; ++i) {
            const float step = buffer.getSample(c, i) - buffer.getSample(c, i - 1);
            ASSERT_GE(step, 0.0f) << "channel " << c << " sample " << i;
            ASSERT_LT(step, 2.0f * settled / fade) << "channel " << c << " sample " << i;
        }
        // The fade in ends on the same index as the fade out, and the rest of the block is at the
        // level measured before the interruption.
        for (int i = fade - 1; i < kBlock; ++i)
            ASSERT_NEAR(buffer.getSample(c, i), settled, 1e-5) << "channel " << c << " sample " << i;
    }
}

TEST_F(AdapterProcess, BypassDelaysByTheReportedLatencyCappedAtOneSecond)
{
    struct Case {
        const char* name;
        // Set as the instance's latency. At 48 kHz one second is 48000 samples, so 100 passes
        // unchanged and 96000 is held to 48000.
        int latency;
        int expectedDelay; // -1: the input passes untouched
    } const cases[] = {{"NoLatency", 0, -1}, {"HundredSamples", 100, 100}, {"TwoSecondsCapped", 96000, 48000}};
    for (const auto& c : cases) {
        auto adapter = MakeAdapter();
        Prepare(*adapter, kRate, kBlock);
        adapter->SetLatencySamples(c.latency);
        // 96 blocks hold 49152 samples, enough for the longest case, where the impulse comes out
        // at 3 + 48000 = 48003.
        const int blocks = 96;
        std::vector<float> out;
        juce::AudioBuffer<float> buffer(2, kBlock);
        juce::MidiBuffer midi;
        for (int b = 0; b < blocks; ++b) {
            buffer.clear();
            if (b == 0) {
                // A single impulse on a silent input shows the delay as one index, and anything
                // else in the output shows up as a non-zero sample. The first block is already
                // bypassed, so it must not be faded in.
                buffer.setSample(0, 3, 1.0f);
                buffer.setSample(1, 3, -0.5f);
            }
            AllocationGuard guard;
            adapter->processBlockBypassed(buffer, midi);
            // Collecting the output may grow the vector, so the guard is switched off before the
            // samples are copied.
            guard.Disarm();
            for (int i = 0; i < kBlock; ++i)
                out.push_back(buffer.getSample(0, i));
        }
        // The marker -1 becomes a delay of 0 here, which puts the impulse back at sample 3.
        const int at = 3 + std::max(0, c.expectedDelay);
        for (int i = 0; i < static_cast<int>(out.size()); ++i)
            ASSERT_EQ(out[i], i == at ? 1.0f : 0.0f) << c.name << " sample " << i;
    }
}

// A mono input bypassed plays on both outputs, as the processed road plays it.
TEST_F(AdapterProcess, BypassWithMonoInputPlaysTheInputOnBothOutputs)
{
    auto adapter = MakeAdapter();
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add(juce::AudioChannelSet::mono());
    layout.outputBuses.add(juce::AudioChannelSet::stereo());
    // The layout is chosen before Prepare, so that the instance is prepared for one input and two
    // outputs.
    ASSERT_TRUE(adapter->setBusesLayout(layout));
    Prepare(*adapter, kRate, kBlock);
    EXPECT_EQ(adapter->GetChannelCounts(), (std::pair<int, int>{1, 2}));

    // The host's buffer has as many channels as the wider side, here two. The second starts with a
    // signal of its own, which the bypass has to overwrite with the first.
    juce::AudioBuffer<float> buffer(2, kBlock);
    FillTestSignal(buffer);
    juce::MidiBuffer midi;
    midi.addEvent(juce::MidiMessage::noteOn(1, 60, 0.5f), 0);
    adapter->processBlockBypassed(buffer, midi);
    // The bypassed road also consumes incoming MIDI instead of handing it back to the host.
    EXPECT_TRUE(midi.isEmpty());
    for (int i = 0; i < kBlock; ++i) {
        // The comparison is exact: the bypassed signal gets no gain and no centre pan.
        ASSERT_EQ(buffer.getSample(0, i), TestSignal(0, i)) << "sample " << i;
        ASSERT_EQ(buffer.getSample(1, i), TestSignal(0, i)) << "sample " << i;
    }
}

// The host's bypass switched on and off while a tone plays, as an automated lane does: the
// output crossfades each way (no step beyond the signals' own), plays the input alone while
// bypassed, and comes back exactly where an instance that was never bypassed plays (the
// engine played on), so nothing dips or swells. A gain preset, and the factory preset a
// fresh instance plays (compressor, chorus, reverb: it keeps state); every block under the
// allocation guard.
TEST_F(AdapterProcess, BypassCrossfadesBothWaysAndComesBackAsIfItHadBeenPlaying)
{
    struct Case {
        const char* name;
        bool factoryPreset;
    } const cases[] = {{"GainPreset", false}, {"FactoryPreset", true}};
    // The run has 30720 samples, with the bypass starting at 10240 and ending at 20480. Each
    // 960-sample fade is shorter than two blocks, so both finish long before the next switch or
    // the end.
    constexpr int kBlocks = 60;
    constexpr int kOff = 20;                          // bypass on from this block
    constexpr int kOn = 40;                           // and off again from this one
    constexpr int kFade = static_cast<int>(kRate * 0.02); // 20 ms
    // The phase comes from the absolute sample number, so the same function writes the input and
    // later gives the expected bypassed sample, bit for bit. The channels differ in level, so a
    // swap would be noticed.
    const auto tone = [](int c, long long t) {
        return static_cast<float>((c == 0 ? 0.3 : 0.2) * std::sin(2.0 * 3.14159265358979 * 220.0 * t / kRate));
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Plays the whole timeline on a new instance. The two runs differ only in which method
        // blocks 20 to 39 go through, so the first can serve as the exact reference for the
        // second.
        const auto run = [&](bool bypassing) {
            auto adapter = MakeAdapter();
            Prepare(*adapter, kRate, kBlock);
            if (!c.factoryPreset) {
                // 9 dB is a factor of about 2.8 before the pan, which sets the processed level
                // well apart from the input, so a hard switch would show.
                const std::string state = GainPresetState(adapter->getController().SerializeState(), 9.0);
                adapter->setStateInformation(state.data(), static_cast<int>(state.size()));
            }
            std::vector<std::vector<float>> out(2);
            juce::AudioBuffer<float> buffer(2, kBlock);
            juce::MidiBuffer midi;
            for (int b = 0; b < kBlocks; ++b) {
                for (int ch = 0; ch < 2; ++ch)
                    for (int i = 0; i < kBlock; ++i)
                        buffer.setSample(ch, i, tone(ch, static_cast<long long>(b) * kBlock + i));
                {
                    AllocationGuard guard;
                    if (bypassing && b >= kOff && b < kOn)
                        adapter->processBlockBypassed(buffer, midi);
                    else
                        adapter->processBlock(buffer, midi);
                }
                for (int ch = 0; ch < 2; ++ch)
                    out[static_cast<std::size_t>(ch)].insert(out[static_cast<std::size_t>(ch)].end(),
                                                             buffer.getReadPointer(ch), buffer.getReadPointer(ch) + kBlock);
            }
            adapter->releaseResources();
            return out;
        };
        const auto reference = run(false);
        const auto got = run(true);
        const long long off = static_cast<long long>(kOff) * kBlock;
        const long long on = static_cast<long long>(kOn) * kBlock;
        double steadyStep = 0.0;
        double switchStep = 0.0;
        double rms[2] = {0.0, 0.0};
        for (std::size_t ch = 0; ch < 2; ++ch) {
            for (long long i = 1; i < static_cast<long long>(got[ch].size()); ++i) {
                const auto at = static_cast<std::size_t>(i);
                const double input = std::abs(tone(static_cast<int>(ch), i) - tone(static_cast<int>(ch), i - 1));
                // The yardstick is the steepest step found in either signal the crossfade mixes:
                // the uninterrupted output and the input.
                steadyStep = std::max({steadyStep, std::abs(static_cast<double>(reference[ch][at]) - reference[ch][at - 1]), input});
                // Each window is one sample longer than the fade, because the step at index i
                // looks back to i - 1; this takes in the step from the last faded sample to the
                // first unfaded one.
                const bool switching = (i >= off && i < off + kFade + 1) || (i >= on && i < on + kFade + 1);
                if (switching)
                    switchStep = std::max(switchStep, std::abs(static_cast<double>(got[ch][at]) - got[ch][at - 1]));
                // Once faded out the output must equal the input exactly, with no trace of the
                // engine left in it.
                if (i >= off + kFade && i < on) {
                    ASSERT_EQ(got[ch][at], tone(static_cast<int>(ch), i)) << "bypassed, channel " << ch << " sample " << i;
                }
                // Equality with the reference shows that the engine kept its state moving during
                // the bypass. Had it paused, the chorus and reverb would return 10240 samples
                // behind.
                if (i >= on + kFade) {
                    ASSERT_EQ(got[ch][at], reference[ch][at]) << "back, channel " << ch << " sample " << i;
                }
                // The last 100 ms before the switch: 4800 samples on each of two channels, hence
                // the division by 9600 for the mean.
                if (i >= off - 4800 && i < off)
                    rms[ch] += static_cast<double>(got[ch][at]) * got[ch][at];
            }
        }
        std::printf("%s: largest step while switching %.4f, of the signals themselves %.4f; level before %.2f dB\n",
                    c.name, switchStep, steadyStep, 10.0 * std::log10((rms[0] + rms[1]) / 9600.0));
        // A crossfade adds only a small share of the difference between the two signals to each
        // step, about 1/960 of it when the fade is straight; the factor of 1.5 covers that. The
        // check waits until the loops have finished, since steadyStep grows up to the last sample.
        EXPECT_LE(switchStep, 1.5 * steadyStep) << "the bypass switched with a step";
    }
}

TEST_F(AdapterProcess, PlayHeadTempoAndTransportFollowTheLastBlock)
{
    auto adapter = MakeAdapter();
    Prepare(*adapter, kRate, kBlock);
    FakePlayHead head;
    juce::AudioBuffer<float> buffer(2, kBlock);
    juce::MidiBuffer midi;
    auto run = [&] {
        buffer.clear();
        adapter->processBlock(buffer, midi);
    };

    // The values before any block has run: 120 BPM and stopped.
    EXPECT_EQ(adapter->GetHostBpm(), 120.0);
    EXPECT_FALSE(adapter->IsHostPlaying());

    run(); // no play head: nothing changes
    EXPECT_EQ(adapter->GetHostBpm(), 120.0);

    // The adapter keeps only a pointer to the play head, and head is destroyed before the adapter,
    // so the pointer is cleared at the end.
    adapter->setPlayHead(&head);
    juce::AudioPlayHead::PositionInfo info;
    info.setBpm(90.0);
    info.setIsPlaying(true);
    head.position = info;
    run();
    EXPECT_EQ(adapter->GetHostBpm(), 90.0);
    EXPECT_TRUE(adapter->IsHostPlaying());

    head.position = juce::nullopt; // a play head without a position keeps the last values
    run();
    EXPECT_EQ(adapter->GetHostBpm(), 90.0);
    EXPECT_TRUE(adapter->IsHostPlaying());

    // Unlike a missing position, an empty one is an answer from the host: the tempo falls back to
    // 120 and the transport reads as stopped.
    head.position = juce::AudioPlayHead::PositionInfo{}; // a position without tempo
    run();
    EXPECT_EQ(adapter->GetHostBpm(), 120.0);
    EXPECT_FALSE(adapter->IsHostPlaying());

    // The info still says playing; only its tempo is zero, which counts as no tempo and gives 120
    // as well.
    info.setBpm(0.0);
    head.position = info;
    run();
    EXPECT_EQ(adapter->GetHostBpm(), 120.0);
    adapter->setPlayHead(nullptr);
}

TEST_F(AdapterProcess, OnlyMonoOrStereoMainBusesAreSupported)
{
    using Set = juce::AudioChannelSet;
    struct Case {
        const char* name;
        Set input;
        Set output;
        bool supported;
    } const cases[] = {
        {"StereoStereo", Set::stereo(), Set::stereo(), true},
        {"MonoMono", Set::mono(), Set::mono(), true},
        {"MonoInStereoOut", Set::mono(), Set::stereo(), true},
        {"StereoInMonoOut", Set::stereo(), Set::mono(), true},
        {"DisabledInput", Set::disabled(), Set::stereo(), false},
        {"DisabledOutput", Set::stereo(), Set::disabled(), false},
        {"SurroundOutput", Set::stereo(), Set::create5point1(), false},
        {"QuadInput", Set::quadraphonic(), Set::stereo(), false},
    };
    auto adapter = MakeAdapter();
    for (const auto& c : cases) {
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add(c.input);
        layout.outputBuses.add(c.output);
        // This only asks about a layout and does not apply it, so one instance can serve all the
        // cases.
        EXPECT_EQ(adapter->checkBusesLayoutSupported(layout), c.supported) << c.name;
    }
    juce::AudioProcessor::BusesLayout noBuses;
    EXPECT_FALSE(adapter->checkBusesLayoutSupported(noBuses));
}

TEST_F(AdapterProcess, WithoutASetlistTheHostSeesOneNumberedProgram)
{
    auto adapter = MakeAdapter();
    EXPECT_EQ(adapter->getNumPrograms(), 1);
    EXPECT_EQ(adapter->getCurrentProgram(), 0);
    EXPECT_EQ(adapter->getProgramName(0), "Program 1");
    // The name is the index plus one, and an index beyond the single program still gets a numbered
    // name.
    EXPECT_EQ(adapter->getProgramName(4), "Program 5");
}

TEST_F(AdapterProcess, ProcessorCharacteristics)
{
    auto adapter = MakeAdapter();
    EXPECT_EQ(adapter->getName(), "Quillvane Guitar");
    EXPECT_TRUE(adapter->acceptsMidi());
    EXPECT_TRUE(adapter->producesMidi());
    EXPECT_FALSE(adapter->isMidiEffect());
    // The tail tells a host how long to go on calling after the input ends, so that echoes and
    // reverb can ring out.
    EXPECT_EQ(adapter->getTailLengthSeconds(), 10.0);
    EXPECT_TRUE(adapter->hasEditor());
    // Stereo in and out is the layout of a new instance, before a host has asked for another or
    // prepared it.
    EXPECT_EQ(adapter->getTotalNumInputChannels(), 2);
    EXPECT_EQ(adapter->getTotalNumOutputChannels(), 2);
    EXPECT_EQ(adapter->getBus(true, 0)->getName(), "Input");
    EXPECT_EQ(adapter->getBus(false, 0)->getName(), "Output");
}

TEST_F(AdapterProcess, StateBytesAreTheControllerTextAndReproduceAcrossInstances)
{
    auto first = MakeAdapter();
    juce::MemoryBlock fresh;
    first->getStateInformation(fresh);
    // The host's bytes are the controller's text itself, with no header or wrapping around it.
    EXPECT_EQ(fresh.toString().toStdString(), first->getController().SerializeState());

    const std::string gain = GainPresetState(fresh.toString().toStdString(), -3.0);
    first->setStateInformation(gain.data(), static_cast<int>(gain.size()));
    juce::MemoryBlock saved;
    first->getStateInformation(saved);
    juce::MemoryBlock savedAgain;
    first->getStateInformation(savedAgain);
    // Saving twice without a change must give the same bytes, so that a host comparing states does
    // not take the project for modified.
    EXPECT_EQ(saved, savedAgain);

    auto second = MakeAdapter();
    second->setStateInformation(saved.getData(), static_cast<int>(saved.getSize()));
    juce::MemoryBlock restored;
    second->getStateInformation(restored);
    // A restored instance saves the same text it was given, so repeated saving and loading does
    // not drift.
    EXPECT_EQ(restored.toString(), saved.toString());
    EXPECT_EQ(second->getController().ActivePresetId(), "gain-preset");
}

TEST_F(AdapterProcess, EmptyOrNullStateIsIgnored)
{
    auto adapter = MakeAdapter();
    const std::string gain = GainPresetState(adapter->getController().SerializeState(), -3.0);
    adapter->setStateInformation(gain.data(), static_cast<int>(gain.size()));
    juce::MemoryBlock before;
    adapter->getStateInformation(before);
    HostDisplayCounter counter;
    // The listener joins after the valid restore, so the count covers only the three calls that
    // should do nothing.
    adapter->addListener(&counter);
    adapter->setStateInformation(nullptr, 10);
    adapter->setStateInformation(gain.data(), 0);
    // The size must be tested while it is still signed: turned into an unsigned size, -5 would
    // become an enormous length.
    adapter->setStateInformation(gain.data(), -5);
    juce::MemoryBlock after;
    adapter->getStateInformation(after);
    EXPECT_EQ(before, after);
    EXPECT_EQ(counter.program, 0);
    adapter->removeListener(&counter);
}

TEST_F(AdapterProcess, RestoredStateNotifiesProgramChangeExceptUnderVst3)
{
    struct Case {
        const char* name;
        juce::AudioProcessor::WrapperType type;
        int programNotifications;
    } const cases[] = {{"Standalone", juce::AudioProcessor::wrapperType_Standalone, 1},
                       {"Clap", juce::AudioProcessor::wrapperType_Undefined, 1},
                       {"Vst3", juce::AudioProcessor::wrapperType_VST3, 0}};
    for (const auto& c : cases) {
        auto adapter = MakeAdapter(c.type);
        const std::string gain = GainPresetState(adapter->getController().SerializeState(), -3.0);
        HostDisplayCounter counter;
        adapter->addListener(&counter);
        adapter->setStateInformation(gain.data(), static_cast<int>(gain.size()));
        // Notices posted to the message thread are delivered here, before the count is read.
        PumpMessages();
        EXPECT_EQ(counter.program, c.programNotifications) << c.name;
        // The count starts over so that the direct notification is judged apart from the one
        // caused by the restore.
        counter.program = 0;
        adapter->NotifyHostProgramChanged();
        EXPECT_EQ(counter.program, c.programNotifications) << c.name;
        adapter->removeListener(&counter);
    }
}

// Output event list of fixed storage, like a host's.
struct CollectedEvents {
    struct Event {
        std::uint32_t headerSize = 0;
        std::uint32_t time = 0;
        std::uint16_t type = 0;
        std::vector<std::uint8_t> bytes;
    };
    // CLAP calls a plain function pointer, so this is static and finds its object through the
    // list's ctx. Each CLAP event begins with its header, and the header's type tells which struct
    // the pointer may be cast to.
    static bool Push(const clap_output_events_t* list, const clap_event_header_t* header)
    {
        auto* self = static_cast<CollectedEvents*>(list->ctx);
        Event e;
        e.headerSize = header->size;
        e.time = header->time;
        e.type = header->type;
        if (header->type == CLAP_EVENT_MIDI) {
            const auto* m = reinterpret_cast<const clap_event_midi_t*>(header);
            e.bytes.assign(m->data, m->data + 3);
        } else if (header->type == CLAP_EVENT_MIDI_SYSEX) {
            const auto* s = reinterpret_cast<const clap_event_midi_sysex_t*>(header);
            // The SysEx event only points at the sender's storage, which may be reused after the
            // call, so the bytes are copied.
            e.bytes.assign(s->buffer, s->buffer + s->size);
        }
        self->events.push_back(std::move(e));
        return true;
    }
    // The list points back at this object, so an instance must stay where it was built and not be
    // copied or moved.
    CollectedEvents() { list.ctx = this; list.try_push = &Push; }
    clap_output_events_t list{};
    std::vector<Event> events;
};

TEST_F(AdapterProcess, ClapOutboundEventsKeepSysExWithinTheBlockBufferAndShortMessagesWithOffsets)
{
    auto adapter = MakeAdapter();
    EXPECT_TRUE(adapter->supportsOutboundEvents());
    std::vector<std::uint8_t> sysex(300, 0x11);
    sysex.front() = 0xF0;
    sysex.back() = 0xF7;
    juce::MidiBuffer midi;
    midi.addEvent(sysex.data(), 300, 0);
    // One 300-byte message fits the block buffer and a second does not, so this one is dropped
    // while the shorter events after it still go out.
    midi.addEvent(sysex.data(), 300, 1);
    midi.addEvent(juce::MidiMessage::noteOn(1, 64, static_cast<std::uint8_t>(90)), 5);
    // (A non-SysEx event longer than 3 bytes cannot be stored in a juce::MidiBuffer: it
    // trims events to their status byte's length.)
    const std::uint8_t oneByte[] = {0xF8};
    midi.addEvent(oneByte, 1, 7);

    CollectedEvents out;
    adapter->addOutboundEventsToQueue(&out.list, midi, 0);
    ASSERT_EQ(out.events.size(), 3u);
    EXPECT_EQ(out.events[0].type, CLAP_EVENT_MIDI_SYSEX);
    // On a 64-bit build the SysEx event is a 16-byte header, a 2-byte port padded to 8, an 8-byte
    // pointer and a 4-byte size padded to 8: 40 in all. The short event is 16 + 2 + 3 = 21, padded
    // to 24.
    EXPECT_EQ(out.events[0].headerSize, 40u);
    EXPECT_EQ(out.events[0].time, 0u);
    EXPECT_EQ(out.events[0].bytes, sysex);
    EXPECT_EQ(out.events[1].type, CLAP_EVENT_MIDI);
    EXPECT_EQ(out.events[1].headerSize, 24u);
    EXPECT_EQ(out.events[1].time, 5u);
    EXPECT_EQ(out.events[1].bytes, (std::vector<std::uint8_t>{0x90, 64, 90}));
    // A short event has three data bytes, so a one-byte message is filled up with zeros.
    EXPECT_EQ(out.events[2].bytes, (std::vector<std::uint8_t>{0xF8, 0, 0}));

    // A later sub-block of the same process call keeps filling the buffer: no room.
    juce::MidiBuffer later;
    later.addEvent(sysex.data(), 300, 2);
    later.addEvent(juce::MidiMessage::noteOff(1, 64), 5);
    out.events.clear();
    // The offset of 64 marks a later part of the same process call and is added to each event's
    // own time: 64 + 5 = 69 for the note-off.
    adapter->addOutboundEventsToQueue(&out.list, later, 64);
    ASSERT_EQ(out.events.size(), 1u);
    EXPECT_EQ(out.events[0].time, 69u);

    // The next process call starts with an empty buffer again.
    out.events.clear();
    juce::MidiBuffer next;
    next.addEvent(sysex.data(), 300, 0);
    {
        out.events.reserve(8);
        AllocationGuard guard(AllocationGuard::Scope::ThisThread, AllocationGuard::Report::Silent);
        adapter->addOutboundEventsToQueue(&out.list, next, 0);
    }
    ASSERT_EQ(out.events.size(), 1u);
    EXPECT_EQ(out.events[0].bytes, sysex);
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

TEST_F(AdapterProcess, MonoInputFeedsBothOutputsFromChannelZeroOnly)
{
    auto adapter = MakeAdapter();
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add(juce::AudioChannelSet::mono());
    layout.outputBuses.add(juce::AudioChannelSet::stereo());
    ASSERT_TRUE(adapter->setBusesLayout(layout));
    Prepare(*adapter, kRate, kBlock);
    const std::string state = GainPresetState(adapter->getController().SerializeState(), -6.0);
    adapter->setStateInformation(state.data(), static_cast<int>(state.size()));
    juce::AudioBuffer<float> buffer(2, kBlock);
    juce::MidiBuffer midi;
    // Eight blocks let the preset change settle and the ninth, left in the buffer, is the one
    // compared.
    for (int b = 0; b < 9; ++b) {
        for (int i = 0; i < kBlock; ++i) {
            buffer.setSample(0, i, TestSignal(0, i));
            buffer.setSample(1, i, 9.0f); // whatever a host leaves in the surplus output channel
        }
        AllocationGuard guard;
        adapter->processBlock(buffer, midi);
    }
    const double factor = GainPresetFactor(-6.0);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < kBlock; ++i)
            ASSERT_NEAR(buffer.getSample(c, i), TestSignal(0, i) * factor, 1e-5) << "channel " << c << " sample " << i;
}

// Whatever a loaded preset, a host parameter or the host's own input holds, the block the
// host gets back is finite: as the standalone, VST3 and CLAP deliverables call the adapter,
// processed and bypassed, the last block of each run under the allocation guard.
TEST_F(AdapterProcess, NoSampleThatIsNotFiniteReachesTheHostWhateverThePresetParametersOrInput)
{
    // NaN serves both as a bad sample and as the mark for "no host value". It does not even equal
    // itself, so the mark is tested with isnan.
    constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
    constexpr float kInf = std::numeric_limits<float>::infinity();
    struct Wrapper {
        const char* name;
        juce::AudioProcessor::WrapperType type;
    } const wrappers[] = {{"Standalone", juce::AudioProcessor::wrapperType_Standalone},
                          {"Vst3", juce::AudioProcessor::wrapperType_VST3},
                          {"Clap", juce::AudioProcessor::wrapperType_Undefined}};
    // Silence is for gains too large to represent, Finite asks only for finite samples, and the
    // last compares with a block whose input was good.
    enum class Expect { Silence, Finite, AsWithoutTheBadSamples };
    struct Case {
        const char* name;
        // The linear factor is 10 to the power of dB / 20. At 800 dB that is 1e40, which a double
        // holds but a float, ending near 3.4e38, does not; at 1e308 dB even a double overflows.
        double gainDb;   // of the loaded preset's gain node
        float hostValue; // given to every host parameter; NaN: none
        bool badInput;   // NaN and infinities among the input samples of every block but the 11th
        bool bypassed;
        Expect expect;   // of the last block
    } const cases[] = {
        {"GainDb1e308", 1e308, kNaN, false, false, Expect::Silence},
        {"GainDbLargestDouble", std::numeric_limits<double>::max(), kNaN, false, false, Expect::Silence},
        {"GainDb800", 800.0, kNaN, false, false, Expect::Silence},
        {"HostParametersInfinite", 0.0, kInf, false, false, Expect::Finite},
        {"HostParametersHuge", 0.0, 1e30f, false, false, Expect::Finite},
        {"HostParametersNegative", 0.0, -5.0f, false, false, Expect::Finite},
        {"InputNotFinite", 0.0, kNaN, true, false, Expect::AsWithoutTheBadSamples},
        {"InputNotFiniteBypassed", 0.0, kNaN, true, true, Expect::AsWithoutTheBadSamples},
    };
    // One bad sample stands alone and two are neighbours: plus and minus infinity side by side,
    // whose sum would be NaN.
    const int badAt[] = {7, 100, 101};
    const auto isBad = [&](int i) { return i == badAt[0] || i == badAt[1] || i == badAt[2]; };
    for (const Wrapper& w : wrappers) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(w.name) + " " + c.name);
            auto adapter = MakeAdapter(w.type);
            Prepare(*adapter, kRate, kBlock);
            // As the page loads it (the standalone keeps its own session instead of a host state).
            const nlohmann::json preset =
                nlohmann::json::parse(GainPresetState(adapter->getController().SerializeState(), c.gainDb))["preset"];
            // This loads only the preset part of the state, through the same message handler the
            // page uses.
            adapter->getController().HandleUIMessage(nlohmann::json{{"type", "loadPreset"}, {"preset", preset}}.dump());
            // The host values are set after the preset is loaded, so that loading cannot replace
            // them. JUCE parameters expect 0 to 1, and each value used here lies outside that
            // range.
            if (!std::isnan(c.hostValue))
                for (auto* parameter : adapter->getParameters())
                    parameter->setValue(c.hostValue);
            juce::AudioBuffer<float> buffer(2, kBlock);
            juce::AudioBuffer<float> clean(2, kBlock); // the 11th block: the same signal, all finite
            juce::MidiBuffer midi;
            midi.ensureSize(4096);
            long long notFinite = 0;
            // Blocks 0 to 9 let the preset change settle, block 10 gives the clean comparison and
            // block 11 is the one judged.
            for (int b = 0; b < 12; ++b) {
                FillTestSignal(buffer);
                if (c.badInput && b != 10)
                    for (int ch = 0; ch < 2; ++ch)
                        for (int i : badAt)
                            buffer.setSample(ch, i, i == badAt[0] ? kNaN : (i == badAt[1] ? kInf : -kInf));
                {
                    AllocationGuard guard;
                    // The guard stays armed for the last block only; the earlier ones still
                    // contain the preset change.
                    if (b < 11)
                        guard.Disarm();
                    if (c.bypassed)
                        adapter->processBlockBypassed(buffer, midi);
                    else
                        adapter->processBlock(buffer, midi);
                }
                // Samples are counted over all twelve blocks, so a bad value during the settling
                // fails too.
                for (int ch = 0; ch < 2; ++ch)
                    for (int i = 0; i < kBlock; ++i)
                        notFinite += std::isfinite(buffer.getSample(ch, i)) ? 0 : 1;
                if (b == 10)
                    clean.makeCopyOf(buffer);
                // The host tick runs between blocks and outside the guard, as work that does not
                // belong to the audio call.
                adapter->getController().OnHostTick();
            }
            EXPECT_EQ(notFinite, 0);
            if (c.expect == Expect::Silence) {
                EXPECT_EQ(buffer.getMagnitude(0, kBlock), 0.0f);
            } else if (c.expect == Expect::AsWithoutTheBadSamples) {
                // Without this check two silent blocks would compare equal and prove nothing.
                ASSERT_GT(clean.getMagnitude(0, 0, kBlock), 0.01f) << "the clean block plays";
                for (int ch = 0; ch < 2; ++ch)
                    for (int i = 0; i < kBlock; ++i)
                        ASSERT_EQ(buffer.getSample(ch, i), isBad(i) ? 0.0f : clean.getSample(ch, i))
                            << "channel " << ch << " sample " << i;
            }
        }
    }
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
