/*
 * Tests two models built out of other models: a container that plays one of several submodels
 * according to a size, and a polyphase model that deals consecutive samples to its phases in turn.
 * Submodels are mostly plain gains or short FIR filters, so the output tells which one ran and
 * what history it held. The tests cover choosing and switching while another thread is inside
 * process, restoring the state a reset left, and worker groups against a single thread. Wherever a
 * model is run, reset comes first, and the audio path must do no heap operation.
 */
#include "NamTestModels.h"

#include "nam/Linear.h"
#include "nam/ModelLoader.h"
#include "nam/PolyphaseOversampledDSP.h"
#include "nam/container/Container.h"
#include "tests/support/AllocationGuard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <stdexcept>
#include <thread>

using namespace namtest;

namespace {
namespace TONEWELL_UNITY_ID {

// A one-tap Linear model: output = gain * input, so the active submodel is visible.
json GainModel(float gain, double rate = 48000) {
    return ModelFile("Linear", {{"receptive_field", 1}, {"bias", false}}, {gain}, rate);
}

// Takes pairs of limit and gain and keeps their order, duplicates included, so that bad lists can
// be built too. The rate goes to the container alone; the submodels stay at 48000.
json ContainerFile(const std::vector<std::pair<double, float>>& subs, double rate = 48000) {
    json list = json::array();
    for (auto [max_value, gain] : subs)
        list.push_back({{"max_value", max_value}, {"model", GainModel(gain)}});
    return ModelFile("SlimmableContainer", {{"submodels", list}}, {}, rate);
}

// Feeds a single sample of 1.0, so the output is the gain of the submodel that played. This is a
// real block: it moves the model's state on, and an exception from process reaches the caller.
double Gain(nam::DSP& m) {
    std::vector<double> x = {1.0}, y = {0.0};
    double* xp = x.data();
    double* yp = y.data();
    m.process(&xp, &yp, 1);
    return y[0];
}

TEST(ContainerModel, SizeChoosesFirstSubmodelWhoseLimitExceedsIt) {
    auto m = nam::create_dsp_from_json(ContainerFile({{0.3, 1.0f}, {0.6, 2.0f}, {1.0, 3.0f}}));
    m->reset(48000, 8);
    auto& slim = dynamic_cast<nam::SlimmableModel&>(*m);
    // A limit belongs to the next submodel: 0.3 is not below 0.3, so the second one plays. From
    // 1.0 up no limit exceeds the size and the last one plays. NAN comes after 5.0 on purpose of
    // the check: the gain has to go from 3 back to 1, which a size that was merely ignored would
    // not do.
    const std::vector<std::pair<double, double>> table = {{0.0, 1}, {0.29, 1}, {0.3, 2}, {0.6, 3},
                                                          {0.99, 3}, {1.0, 3}, {5.0, 3}, {NAN, 1}};
    for (auto [size, gain] : table) {
        slim.set_slimmable_size(size);
        EXPECT_DOUBLE_EQ(Gain(*m), gain) << size;
    }
}

TEST(ContainerModel, BadSubmodelListsAreRefusedWithTheirTexts) {
    // The texts are compared whole. Two equal limits count as unsorted, since the second of such a
    // pair could never be chosen, and a missing list gives the same text as an empty one.
    const std::vector<std::pair<json, std::string>> cases = {
        {ContainerFile({{0.5, 1.0f}, {0.5, 1.0f}, {1.0, 1.0f}}),
         "ContainerModel: submodels must be sorted by ascending max_value"},
        {ContainerFile({{0.99, 1.0f}}), "ContainerModel: last submodel max_value must be >= 1.0"},
        {ModelFile("SlimmableContainer", {{"submodels", json::array()}}, {}),
         "SlimmableContainer: 'submodels' must be a non-empty array"},
        {ModelFile("SlimmableContainer", json::object(), {}),
         "SlimmableContainer: 'submodels' must be a non-empty array"},
        {ModelFile("SlimmableContainer", {{"submodels", {{{"max_value", 1.0}, {"model", GainModel(1, 44100)}}}}}, {}),
         "ContainerModel: submodel sample rate mismatch (expected 48000, got 44100)"},
        {ModelFile("SlimmableContainer",
                   {{"submodels",
                     {{{"max_value", 1.0},
                       {"model", ModelFile("Linear", {{"receptive_field", 1}, {"bias", false}, {"out_channels", 2}},
                                           {1.0f})}}}}},
                   {}),
         "ContainerModel: submodels must have one input and one output channel"},
    };
    for (const auto& [file, text] : cases) {
        try {
            nam::create_dsp_from_json(file);
            // Unlike FAIL, this does not leave the test, so the remaining cases still run.
            ADD_FAILURE() << "accepted: " << text;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), text);
        }
    }
    // A submodel without a rate, or one that writes a rate of zero or below, is fine anywhere.
    EXPECT_NO_THROW(nam::create_dsp_from_json(
        ModelFile("SlimmableContainer", {{"submodels", {{{"max_value", 1.0}, {"model", GainModel(1, -1)}}}}}, {})));
    for (const double rate : {-1.0, 0.0}) {
        // Built without a rate first, then the key is written by hand, so the file really holds
        // the -1 or 0.
        json sub = GainModel(1, -1);
        sub["sample_rate"] = rate;
        std::unique_ptr<nam::DSP> m;
        EXPECT_NO_THROW(m = nam::create_dsp_from_json(
                            ModelFile("SlimmableContainer", {{"submodels", {{{"max_value", 1.0}, {"model", sub}}}}}, {})))
            << rate;
        // m stays null if the load threw; that failure is already recorded, and the check avoids
        // using a null pointer.
        if (m) {
            // The container keeps its own rate instead of taking over the submodel's unusable one.
            EXPECT_DOUBLE_EQ(m->get_expected_sample_rate(), 48000.0);
        }
    }
}

TEST(ContainerModel, SwitchingWhileTheAudioThreadRunsNeverAllocatesOnItOrGlitches) {
    auto m = nam::create_dsp_from_json(ContainerFile({{0.3, 1.0f}, {0.6, 2.0f}, {1.0, 3.0f}}));
    m->reset(48000, 64);
    auto& slim = dynamic_cast<nam::SlimmableModel&>(*m);
    // These outlive the audio thread, which holds references to them, since it is joined before
    // the test ends. The counts are read after the join, when they can't change any more.
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::atomic<long> heap{0};
    std::thread audio([&] {
        // Allocated once before the loop, outside the part whose heap operations are counted.
        std::vector<double> x(64, 1.0), y(64);
        double* xp = x.data();
        double* yp = y.data();
        while (!stop.load()) {
            heap += tonewell::test::CountHeapOperations([&] { m->process(&xp, &yp, 64); });
            // Every block comes whole from one submodel: all samples equal one gain.
            for (double v : y)
                if (v != y[0] || (v != 1.0 && v != 2.0 && v != 3.0))
                    ++bad;
        }
    });
    // The sizes run through 0, 0.35 and 0.7, which choose gains 1, 2 and 3, so each step asks for
    // another submodel.
    for (int i = 0; i < 300; ++i)
        slim.set_slimmable_size((i % 3) * 0.35);
    stop = true;
    audio.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(heap.load(), 0);
}

// Output = gain x input. While *hold is set a block waits inside (the audio thread kept on
// this submodel); *inside tells the test it is there. With throws set, process throws.
class HeldGain : public nam::DSP {
public:
    // The two flags belong to the test and are not copied; they must live longer than this object.
    HeldGain(double gain, std::atomic<bool>* hold = nullptr, std::atomic<bool>* inside = nullptr, bool throws = false)
        : nam::DSP(1, 1, 48000), gain_(gain), hold_(hold), inside_(inside), throws_(throws) {}
    void process(double** input, double** output, int num_frames) override {
        // Set before the wait, so a test that raised hold first and then sees inside knows that
        // the block is stuck here.
        if (inside_ != nullptr)
            inside_->store(true);
        while (hold_ != nullptr && hold_->load())
            std::this_thread::yield();
        // Cleared before the throw below, so the flag doesn't stay up after a block that failed.
        if (inside_ != nullptr)
            inside_->store(false);
        if (throws_)
            throw std::runtime_error("submodel failed");
        for (int k = 0; k < num_frames; ++k)
            output[0][k] = gain_ * input[0][k];
    }

private:
    double gain_;
    std::atomic<bool>* hold_;
    std::atomic<bool>* inside_;
    bool throws_;
};

// The ways in which a waiting size can be settled. The first three take it; the last asks again
// for the size that is playing and so drops it.
enum class NextChance { ApplyPending, Reset, SameSizeAgain, SizeInForceAgain };

struct WaitingSizeCase {
    const char* name;
    NextChance chance;
    double gainAfter;  // the submodel that plays once the chance came
};

void PrintTo(const WaitingSizeCase& c, std::ostream* os) { *os << c.name; }

class ContainerWaitingSize : public ::testing::TestWithParam<WaitingSizeCase> {};

// The audio thread is still inside a block of the submodel a size needs (chosen before,
// left since): the switch does not reset it under the audio thread, and the size is not
// lost either. It waits, and the next chance takes it; a size asked for since wins.
TEST_P(ContainerWaitingSize, IsKeptAndTakenAtTheNextChance) {
    const WaitingSizeCase& c = GetParam();
    // Declared before the model, so they are destroyed after the submodels that point to them.
    std::atomic<bool> hold{false}, inside{false};
    std::vector<nam::container::Submodel> subs;
    subs.push_back({0.5, std::make_unique<HeldGain>(1.0, &hold, &inside)});
    subs.push_back({1.0, std::make_unique<HeldGain>(2.0)});
    nam::container::ContainerModel m(std::move(subs), 48000);
    // hold is still false here, so a block run by the reset itself would not get stuck.
    m.reset(48000, 8);
    m.set_slimmable_size(0.2);
    // A fatal check is fine while no thread runs. Once audio has started, returning early would
    // destroy a joinable std::thread and end the process, so the checks up to the join are EXPECT.
    ASSERT_EQ(m.active_index(), 0u);

    // Raised before the thread starts, or the block could run through before the test looks.
    hold = true;
    std::thread audio([&] {
        std::vector<double> x(8, 1.0), y(8);
        double* xp = x.data();
        double* yp = y.data();
        m.process(&xp, &yp, 8);
    });
    // Without this wait the sizes below might be set before the block began, and nothing would be
    // in use yet.
    while (!inside.load())
        std::this_thread::yield();
    m.set_slimmable_size(0.9);  // the other submodel is free: switched at once
    EXPECT_EQ(m.active_index(), 1u);
    m.set_slimmable_size(0.2);  // the held one is not
    EXPECT_EQ(m.active_index(), 1u);
    EXPECT_TRUE(m.slimmable_size_pending()) << "the size is kept";
    // Release first, then join: the other order would wait forever. After the join the first
    // submodel is free, so the chance below is not a race.
    hold = false;
    audio.join();

    switch (c.chance) {
    case NextChance::ApplyPending: EXPECT_TRUE(m.apply_pending_size()); break;
    case NextChance::Reset: m.reset(48000, 8); break;
    case NextChance::SameSizeAgain: m.set_slimmable_size(0.2); break;
    // 0.9 is newer than the waiting 0.2, so the second submodel goes on playing with gain 2.
    case NextChance::SizeInForceAgain: m.set_slimmable_size(0.9); break;
    }
    EXPECT_FALSE(m.slimmable_size_pending());
    // True means that no size is left waiting, not that a switch took place.
    EXPECT_TRUE(m.apply_pending_size()) << "nothing waits";
    EXPECT_DOUBLE_EQ(Gain(m), c.gainAfter);
}

INSTANTIATE_TEST_SUITE_P(Chances, ContainerWaitingSize,
                         ::testing::Values(WaitingSizeCase{"ApplyPending", NextChance::ApplyPending, 1.0},
                                           WaitingSizeCase{"Reset", NextChance::Reset, 1.0},
                                           WaitingSizeCase{"SameSizeAgain", NextChance::SameSizeAgain, 1.0},
                                           WaitingSizeCase{"SizeInForceAgain", NextChance::SizeInForceAgain, 2.0}),
                         [](const auto& info) { return std::string(info.param.name); });

// A submodel that throws leaves the block; a later switch back to it does not wait for a
// block that ended long ago.
TEST(ContainerModel, ASubmodelThatThrewIsNotHeldInUse) {
    std::vector<nam::container::Submodel> subs;
    subs.push_back({0.5, std::make_unique<HeldGain>(1.0, nullptr, nullptr, true)});
    subs.push_back({1.0, std::make_unique<HeldGain>(2.0)});
    nam::container::ContainerModel m(std::move(subs), 48000);
    m.reset(48000, 8);
    m.set_slimmable_size(0.2);
    // Size 0.2 chose the submodel that throws; the container passes the exception on to its
    // caller.
    EXPECT_THROW(Gain(m), std::runtime_error);
    // Leaving and coming back is the point of the test: a use mark left behind by the throw would
    // make the second call wait instead of switching.
    m.set_slimmable_size(0.9);
    m.set_slimmable_size(0.2);
    EXPECT_EQ(m.active_index(), 0u) << "switched back, not kept waiting for the block that threw";
    EXPECT_FALSE(m.slimmable_size_pending());
}

class PolyphaseRestore : public ::testing::TestWithParam<int> {};

// A reset's kept state comes back for every phase (their FIR histories) and the cursor
// returns to the first phase, on the audio thread without a heap operation on any thread.
TEST_P(PolyphaseRestore, GivesWhatAFreshResetGives) {
    const int groups = GetParam();
    // Builds the same model each time, as the weights depend on fixed seeds. Each phase has 16
    // taps and a bias, hence 17 weights, and seeds of its own, so histories swapped between phases
    // would show.
    auto make = [&] {
        std::vector<std::unique_ptr<nam::DSP>> phases;
        for (int p = 0; p < 3; ++p)
            phases.push_back(std::make_unique<nam::Linear>(1, 1, 16, true, RandomWeights(17, 40 + p, 0.3f), 48000));
        auto poly = std::make_unique<nam::PolyphaseOversampledDSP>(std::move(phases), 144000, groups);
        poly->reset(144000, 32);
        return poly;
    };
    const auto noise = RandomSignal(301, 8), tone = RandomSignal(400, 9, 0.2);
    auto fresh = make();
    const auto expected = RunBlocks(*fresh, tone, {32});
    auto used = make();
    // 301 samples over 3 phases leave a remainder of 1, so the cursor stops at phase 1 whatever
    // the block sizes are. The check below depends on that length.
    RunBlocks(*used, noise, {7, 32, 19});
    ASSERT_NE(used->get_phase_cursor(), 0) << "the noise leaves the cursor mid-frame";
    bool restored = false;
    // Counts all threads, because with several groups workers might take part in the restore.
    EXPECT_EQ(tonewell::test::CountHeapOperations([&] { restored = used->restore_warm_state(); },
                                                  tonewell::test::AllocationGuard::Scope::AllThreads),
              0u);
    EXPECT_TRUE(restored);
    EXPECT_EQ(used->get_phase_cursor(), 0);
    // Exact equality: leftover history in any phase would already change the first outputs of
    // tone.
    EXPECT_EQ(RunBlocks(*used, tone, {32}), expected);
}

INSTANTIATE_TEST_SUITE_P(Groups, PolyphaseRestore, ::testing::Values(1, 3));

// A container returns the submodel it runs to that submodel's own kept state, the one its
// last preparation (a reset, or the switch to it) left.
TEST(ContainerModel, RestoreReturnsTheRunningSubmodelToItsPreparedState) {
    auto fir = [](unsigned seed) {
        return ModelFile("Linear", {{"receptive_field", 12}, {"bias", false}}, RandomWeights(12, seed));
    };
    const json file = ModelFile("SlimmableContainer",
                                {{"submodels", {{{"max_value", 0.5}, {"model", fir(51)}}, {{"max_value", 1.0}, {"model", fir(52)}}}}},
                                {});
    auto make = [&] {
        auto m = nam::create_dsp_from_json(file);
        m->reset(48000, 16);
        // Switches after the reset, so the first submodel (0.1 is below 0.5) plays and its kept
        // state comes from the switch if that prepares it anew.
        dynamic_cast<nam::SlimmableModel&>(*m).set_slimmable_size(0.1);
        return m;
    };
    const auto noise = RandomSignal(200, 12), tone = RandomSignal(96, 13, 0.2);
    auto fresh = make();
    const auto expected = RunBlocks(*fresh, tone, {16});
    auto remembering = make();
    RunBlocks(*remembering, noise, {16});
    // The control run: without a restore the noise must show in the output, or the equality at the
    // end would prove nothing.
    EXPECT_NE(RunBlocks(*remembering, tone, {16}), expected) << "the noise leaves a history to forget";
    auto used = make();
    RunBlocks(*used, noise, {16});
    bool restored = false;
    EXPECT_EQ(tonewell::test::CountHeapOperations([&] { restored = used->restore_warm_state(); }), 0u);
    EXPECT_TRUE(restored);
    EXPECT_EQ(RunBlocks(*used, tone, {16}), expected);
}

TEST(PolyphaseModel, PhasesTakeInterleavedSamplesAndCursorCarriesOver) {
    std::vector<std::unique_ptr<nam::DSP>> phases;
    phases.push_back(std::make_unique<nam::Linear>(1, 1, 2, false, std::vector<float>{1.0f, 0.0f}, 48000));
    phases.push_back(std::make_unique<nam::Linear>(1, 1, 2, false, std::vector<float>{0.0f, 1.0f}, 48000));
    nam::PolyphaseOversampledDSP poly(std::move(phases), 96000, 1);
    poly.reset(96000, 8);
    // Phase 0 passes its own stream, phase 1 delays its stream by one of its samples.
    std::vector<double> x = {1, 2, 3, 4, 5, 6, 7}, y(7);
    double* xp = x.data();
    double* yp = y.data();
    // Samples 1 to 5 go to phases 0, 1, 0, 1, 0, so phase 1 is next.
    poly.process(&xp, &yp, 5);
    EXPECT_EQ(poly.get_phase_cursor(), 1);
    // The second block starts with sample 6, which belongs to phase 1. Had the cursor gone back to
    // 0, the output would be 6 instead of the delayed 4.
    double* xp2 = x.data() + 5;
    double* yp2 = y.data() + 5;
    poly.process(&xp2, &yp2, 2);
    // Phase 1 gets samples 2, 4, 6 (values 2, 4, 6): output 0, 2, 4 at stream positions 1, 3, 5.
    EXPECT_EQ(y, (std::vector<double>{1, 0, 3, 2, 5, 4, 7}));
}

class PolyphaseThreads : public ::testing::TestWithParam<int> {};

TEST_P(PolyphaseThreads, WorkerGroupsGiveTheSameOutputAsOneThreadWithoutAllocating) {
    const int groups = GetParam();
    auto make = [](int g) {
        std::vector<std::unique_ptr<nam::DSP>> phases;
        // Three taps and a bias, with a first tap and a bias that differ from phase to phase, so a
        // sample dealt to the wrong phase changes the output.
        for (int p = 0; p < 4; ++p)
            phases.push_back(std::make_unique<nam::Linear>(1, 1, 3, true,
                                                           std::vector<float>{0.5f + p, -0.25f, 0.125f, 0.01f * p},
                                                           48000));
        return std::make_unique<nam::PolyphaseOversampledDSP>(std::move(phases), 192000, g);
    };
    auto ref = make(1);
    auto poly = make(groups);
    // The number of groups is held between 1 and the number of phases: 0 becomes 1, and 5 becomes
    // 4.
    EXPECT_EQ(poly->get_thread_groups(), std::min(std::max(groups, 1), 4));
    ref->reset(192000, 32);
    poly->reset(192000, 32);
    const auto x = RandomSignal(500, 6);
    std::vector<double> y(x.size());
    size_t pos = 0;
    int b = 0;
    long heap = 0;
    while (pos < x.size()) {
        // The lengths go 1, 8, 15, 22, 29, 36, 43, 5 and so on. Those above 32 exceed what reset
        // announced and still must not allocate; those not divisible by 4 start the next block at
        // another phase.
        const int n = std::min<int>(1 + (b++ * 7) % 45, static_cast<int>(x.size() - pos));  // up to 45 > max 32
        // process takes non-const pointers. x is used again for the reference run, so the model
        // must leave its input unchanged.
        double* xp = const_cast<double*>(x.data()) + pos;
        double* yp = y.data() + pos;
        heap += tonewell::test::CountHeapOperations([&] { poly->process(&xp, &yp, n); },
                                                    tonewell::test::AllocationGuard::Scope::AllThreads);
        pos += n;
    }
    EXPECT_EQ(heap, 0);
    // The reference runs in blocks of 13, so the exact match also shows that the division into
    // blocks has no effect.
    EXPECT_EQ(RunBlocks(*ref, x, {13}), y);
}

INSTANTIATE_TEST_SUITE_P(Groups, PolyphaseThreads, ::testing::Values(0, 1, 2, 3, 5));

TEST(PolyphaseModel, RefusesTooFewOrNonMonoPhases) {
    std::vector<std::unique_ptr<nam::DSP>> one;
    one.push_back(std::make_unique<nam::DSP>(1, 1, 48000));
    try {
        nam::PolyphaseOversampledDSP p(std::move(one), 96000, 1);
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "PolyphaseOversampledDSP requires at least two phases.");
    }
    std::vector<std::unique_ptr<nam::DSP>> stereo;
    stereo.push_back(std::make_unique<nam::DSP>(1, 1, 48000));
    // The first phase is mono and this one has two outputs, so a check of the first phase alone
    // would not catch it.
    stereo.push_back(std::make_unique<nam::DSP>(1, 2, 48000));
    try {
        nam::PolyphaseOversampledDSP p(std::move(stereo), 96000, 1);
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "PolyphaseOversampledDSP phases must be non-null mono DSPs.");
    }
    // Called on the class, so no model is needed; the larger argument gives the smaller budget.
    EXPECT_EQ(nam::PolyphaseOversampledDSP::spin_budget(3), 8192);
    EXPECT_EQ(nam::PolyphaseOversampledDSP::spin_budget(201), 512);
}

} // namespace TONEWELL_UNITY_ID
} // namespace
