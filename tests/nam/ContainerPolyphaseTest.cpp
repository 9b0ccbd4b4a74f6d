#include "NamTestModels.h"

#include "nam/Linear.h"
#include "nam/ModelLoader.h"
#include "nam/PolyphaseOversampledDSP.h"
#include "nam/container/Container.h"
#include "tests/support/AllocationGuard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

using namespace namtest;

namespace {
namespace TONEWELL_UNITY_ID {

// A one-tap Linear model: output = gain * input, so the active submodel is visible.
json GainModel(float gain, double rate = 48000) {
    return ModelFile("Linear", {{"receptive_field", 1}, {"bias", false}}, {gain}, rate);
}

json ContainerFile(const std::vector<std::pair<double, float>>& subs, double rate = 48000) {
    json list = json::array();
    for (auto [max_value, gain] : subs)
        list.push_back({{"max_value", max_value}, {"model", GainModel(gain)}});
    return ModelFile("SlimmableContainer", {{"submodels", list}}, {}, rate);
}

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
    const std::vector<std::pair<double, double>> table = {{0.0, 1}, {0.29, 1}, {0.3, 2}, {0.6, 3},
                                                          {0.99, 3}, {1.0, 3}, {5.0, 3}, {NAN, 1}};
    for (auto [size, gain] : table) {
        slim.set_slimmable_size(size);
        EXPECT_DOUBLE_EQ(Gain(*m), gain) << size;
    }
}

TEST(ContainerModel, BadSubmodelListsAreRefusedWithTheirTexts) {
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
            ADD_FAILURE() << "accepted: " << text;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), text);
        }
    }
    // A submodel without a rate, or one that writes a rate of zero or below, is fine anywhere.
    EXPECT_NO_THROW(nam::create_dsp_from_json(
        ModelFile("SlimmableContainer", {{"submodels", {{{"max_value", 1.0}, {"model", GainModel(1, -1)}}}}}, {})));
    for (const double rate : {-1.0, 0.0}) {
        json sub = GainModel(1, -1);
        sub["sample_rate"] = rate;
        std::unique_ptr<nam::DSP> m;
        EXPECT_NO_THROW(m = nam::create_dsp_from_json(
                            ModelFile("SlimmableContainer", {{"submodels", {{{"max_value", 1.0}, {"model", sub}}}}}, {})))
            << rate;
        if (m) {
            EXPECT_DOUBLE_EQ(m->get_expected_sample_rate(), 48000.0);
        }
    }
}

TEST(ContainerModel, SwitchingWhileTheAudioThreadRunsNeverAllocatesOnItOrGlitches) {
    auto m = nam::create_dsp_from_json(ContainerFile({{0.3, 1.0f}, {0.6, 2.0f}, {1.0, 3.0f}}));
    m->reset(48000, 64);
    auto& slim = dynamic_cast<nam::SlimmableModel&>(*m);
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::atomic<long> heap{0};
    std::thread audio([&] {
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
    for (int i = 0; i < 300; ++i)
        slim.set_slimmable_size((i % 3) * 0.35);
    stop = true;
    audio.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(heap.load(), 0);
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
    poly.process(&xp, &yp, 5);
    EXPECT_EQ(poly.get_phase_cursor(), 1);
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
        for (int p = 0; p < 4; ++p)
            phases.push_back(std::make_unique<nam::Linear>(1, 1, 3, true,
                                                           std::vector<float>{0.5f + p, -0.25f, 0.125f, 0.01f * p},
                                                           48000));
        return std::make_unique<nam::PolyphaseOversampledDSP>(std::move(phases), 192000, g);
    };
    auto ref = make(1);
    auto poly = make(groups);
    EXPECT_EQ(poly->get_thread_groups(), std::min(std::max(groups, 1), 4));
    ref->reset(192000, 32);
    poly->reset(192000, 32);
    const auto x = RandomSignal(500, 6);
    std::vector<double> y(x.size());
    size_t pos = 0;
    int b = 0;
    long heap = 0;
    while (pos < x.size()) {
        const int n = std::min<int>(1 + (b++ * 7) % 45, static_cast<int>(x.size() - pos));  // up to 45 > max 32
        double* xp = const_cast<double*>(x.data()) + pos;
        double* yp = y.data() + pos;
        heap += tonewell::test::CountHeapOperations([&] { poly->process(&xp, &yp, n); },
                                                    tonewell::test::AllocationGuard::Scope::AllThreads);
        pos += n;
    }
    EXPECT_EQ(heap, 0);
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
    stereo.push_back(std::make_unique<nam::DSP>(1, 2, 48000));
    try {
        nam::PolyphaseOversampledDSP p(std::move(stereo), 96000, 1);
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "PolyphaseOversampledDSP phases must be non-null mono DSPs.");
    }
    EXPECT_EQ(nam::PolyphaseOversampledDSP::spin_budget(3), 8192);
    EXPECT_EQ(nam::PolyphaseOversampledDSP::spin_budget(201), 512);
}

} // namespace TONEWELL_UNITY_ID
} // namespace
