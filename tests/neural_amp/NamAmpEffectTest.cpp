/*
 * Checks the NAM amp effect by comparing what it plays with references computed apart from it: the
 * same model file run straight through the nam library and a hand-written 5 Hz high-pass, or a
 * second effect node set up in a known way. A typical test writes a small model file, loads it,
 * prepares the node, runs a synthetic signal through it in blocks and compares sample by sample.
 * The block runners put an allocation guard around the processing calls, so they also test that
 * audio processing stays off the heap. Right-channel models that are asked for later go through a
 * create, run and commit sequence, which several tests interrupt on purpose. Model files are
 * addressed by name and the rebuild and level generations are global counters, so tests compare
 * counter values relative to an earlier reading.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "effects/neural/amp/OptimizedNAMAmpEffect.h"
#include "nam/Limits.h"
#include "nam/ModelLoader.h"
#include "platform/Log.h"
#include "engine/workers/SharedRealtimeWorkerPool.h"
#include "tests/neural_amp/NamTestModels.h"
#include "tests/support/ModelFiles.h"
#include "tests/support/AllocationGuard.h"

namespace tonewell {
namespace {
namespace TONEWELL_UNITY_ID {

using test::WriteLinearModel;

// TestSignal and RunModelDirectly are tied to this rate. A test that prepares a node at another
// rate, such as 44100, therefore checks lengths or counts and does not compare with their output.
constexpr double kRate = 48000.0;
constexpr int kBlock = 256;

// 5 Hz cookbook high-pass, written out from its equations.
struct ReferenceHighPass {
    // The coefficients are already divided by a0, so Run needs no division. s1 and s2 are the
    // filter memory and start at zero, which means a new instance matches a node that has just
    // been prepared with a model that gives zero for silence.
    double b0, b1, b2, a1, a2, s1 = 0, s2 = 0;
    explicit ReferenceHighPass(double fs) {
        // A q of sqrt(0.5), about 0.707, gives the Butterworth response: no peak above the corner
        // and 3 dB down at 5 Hz.
        const double w0 = 2 * std::numbers::pi * 5.0 / fs, q = std::sqrt(0.5);
        const double alpha = std::sin(w0) / (2 * q), a0 = 1 + alpha, c = std::cos(w0);
        b0 = (1 + c) / 2 / a0;
        b1 = -(1 + c) / a0;
        b2 = b0;
        a1 = -2 * c / a0;
        a2 = (1 - alpha) / a0;
    }
    // Transposed direct form II: two state values carry the whole history. The order of the three
    // statements matters, because y needs the old s1 and the new s1 needs the old s2. Samples must
    // be passed in sequence, one instance per channel, for the state to mean anything.
    double Run(double x) {
        const double y = b0 * x + s1;
        s1 = b1 * x - a1 * y + s2;
        s2 = b2 * x - a2 * y;
        return y;
    }
};

std::vector<float> TestSignal(int n, double freq, double amp = 0.5) {
    std::vector<float> v(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) v[i] = static_cast<float>(amp * std::sin(2 * std::numbers::pi * freq * i / kRate) +
                                                         0.1 * std::sin(0.37 * i));
    return v;
}

// Runs the model straight from the library at the host rate, block by block.
std::vector<double> RunModelDirectly(const std::filesystem::path& file, const std::vector<float>& in, int block) {
    // A new instance on every call, so the reference starts from the model's reset state and
    // shares no history with the node under test.
    auto model = nam::create_dsp_from_file(file);
    model->reset(kRate, block + 1);
    std::vector<double> out(in.size());
    std::vector<double> x(static_cast<std::size_t>(block)), y(static_cast<std::size_t>(block));
    for (std::size_t off = 0; off < in.size(); off += static_cast<std::size_t>(block)) {
        // The last block is shorter when the length is not a multiple of the block size: 3000
        // samples in blocks of 256 make 11 full blocks and one of 184.
        const int n = static_cast<int>(std::min<std::size_t>(block, in.size() - off));
        // The library is fed doubles while the effect's interface takes floats, so samples are
        // widened here. The result stays in double; callers narrow it to float themselves before
        // filtering.
        for (int i = 0; i < n; ++i) x[i] = in[off + i];
        double* xi[1] = {x.data()};
        double* yo[1] = {y.data()};
        model->process(xi, yo, n);
        for (int i = 0; i < n; ++i) out[off + i] = y[i];
    }
    return out;
}

// Processes the whole signal in blocks under the allocation guard; returns L and R.
std::pair<std::vector<float>, std::vector<float>> RunStereo(OptimizedNAMAmpEffect& fx, const std::vector<float>& l,
                                                            const std::vector<float>& r, int block) {
    // Both outputs take their size from the left input, so r must be at least as long as l. They
    // are allocated before the loop because the guard inside it covers the processing call.
    std::vector<float> ol(l.size()), orr(l.size());
    for (std::size_t off = 0; off < l.size(); off += static_cast<std::size_t>(block)) {
        const int n = static_cast<int>(std::min<std::size_t>(block, l.size() - off));
        const float* ins[2] = {l.data() + off, r.data() + off};
        float* outs[2] = {ol.data() + off, orr.data() + off};
        // This thread only: the shared pool's worker may still be starting up.
        test::AllocationGuard guard;
        fx.Process(ins, outs, n);
    }
    // The two named vectors are copied into the pair, which is harmless here as the last guard has
    // already gone out of scope.
    return {ol, orr};
}

// Mono counterpart of RunStereo. Calling it again on the same node continues from the state the
// previous call left, which the gain ramp test makes use of.
std::vector<float> RunMono(OptimizedNAMAmpEffect& fx, const std::vector<float>& in, int block) {
    std::vector<float> out(in.size());
    for (std::size_t off = 0; off < in.size(); off += static_cast<std::size_t>(block)) {
        const int n = static_cast<int>(std::min<std::size_t>(block, in.size() - off));
        test::AllocationGuard guard;
        fx.ProcessMono(in.data() + off, out.data() + off, n);
    }
    return out;
}

// Five unequal taps of mixed sign, so a wrong order, a missing tap or lost history between blocks
// changes the output. They sum to 0.6, so the model passes a steady level too.
const std::vector<float> kTaps = {0.6f, -0.3f, 0.25f, 0.1f, -0.05f};

TEST(NamAmpEffect, MonoOutputIsHighPassedModelOutput) {
    const auto file = WriteLinearModel("fir5", kTaps);
    OptimizedNAMAmpEffect fx;
    // Turning stereo input off before the load leaves the node with its left model alone. With the
    // default setting a load prepares both channels, as the parallel channel test relies on.
    fx.SetStereoInput(false);
    ASSERT_TRUE(fx.LoadModel(file)) << fx.GetLastError();
    fx.Prepare(kRate, kBlock);
    const auto in = TestSignal(3000, 220.0);
    const auto out = RunMono(fx, in, kBlock);
    const auto model = RunModelDirectly(file, in, kBlock);
    ReferenceHighPass hp(kRate);
    for (std::size_t i = 0; i < in.size(); ++i) {
        // The model output is narrowed to float before the high-pass and the filter result is
        // narrowed again, so the reference rounds at both points and stays within the 1e-6
        // tolerance.
        const float expected = static_cast<float>(hp.Run(static_cast<float>(model[i])));
        ASSERT_NEAR(out[i], expected, 1e-6) << "sample " << i;
    }
}

TEST(NamAmpEffect, StereoWithoutRightModelCopiesLeftModelToBothChannels) {
    const auto file = WriteLinearModel("fir5", kTaps);
    OptimizedNAMAmpEffect fx;
    fx.SetStereoInput(false);
    ASSERT_TRUE(fx.LoadModel(file));
    fx.Prepare(kRate, kBlock);
    const auto l = TestSignal(1000, 300.0);
    // The right input carries a different tone, 900 Hz against 300 Hz, so any of it leaking into
    // the output would show. The expected signal is built from the left input alone.
    const auto r = TestSignal(1000, 900.0);
    auto [ol, orr] = RunStereo(fx, l, r, 128);
    const auto model = RunModelDirectly(file, l, 128);
    ReferenceHighPass hp(kRate);
    for (std::size_t i = 0; i < l.size(); ++i) {
        const float expected = static_cast<float>(hp.Run(static_cast<float>(model[i])));
        ASSERT_NEAR(ol[i], expected, 1e-6);
        // Exact equality, not a tolerance: the right channel has to be a copy of the left result,
        // not a second computation that comes close.
        ASSERT_EQ(ol[i], orr[i]);
    }
}

TEST(NamAmpEffect, RightModelIsHeldThenFadedInSampleExactly) {
    const auto file = WriteLinearModel("fir5", kTaps);
    OptimizedNAMAmpEffect fx;
    fx.SetStereoInput(false);
    ASSERT_TRUE(fx.LoadModel(file));
    fx.Prepare(kRate, kBlock);
    // The counter is global and other tests raise it too, so the test keeps the value from before
    // the request and expects exactly one step more.
    const std::uint64_t before = DeferredRebuildGeneration.load();
    fx.SetStereoInput(true);
    EXPECT_TRUE(fx.IsRightModelPending());
    EXPECT_EQ(DeferredRebuildGeneration.load(), before + 1);
    // The three steps of a late right model: CreateDeferredRebuild gives a job, Run does the
    // building, and CommitDeferredRebuild hands the result to the node. HasRightModel turns true
    // only through the commit here; until then the request is reported as pending.
    auto job = fx.CreateDeferredRebuild();
    ASSERT_NE(job, nullptr);
    job->Run();
    fx.CommitDeferredRebuild(job.get());
    ASSERT_TRUE(fx.HasRightModel());
    // At 48 kHz the hold is 170 ms, 0.170 x 48000 = 8160 samples, and the fade is 30 ms, 0.030 x
    // 48000 = 1440 samples.
    EXPECT_EQ(fx.GetRightFadeHold(), 8160);
    EXPECT_EQ(fx.GetRightFadeLength(), 1440);

    // Hold, fade and 600 samples beyond, so all three phases in the loop below are reached.
    const int n = 8160 + 1440 + 600;
    const auto l = TestSignal(n, 200.0);
    const auto r = TestSignal(n, 1700.0, 0.3);
    // Right model state starts at the commit; the left one was reset by Prepare.
    auto [ol, orr] = RunStereo(fx, l, r, kBlock);
    const auto ml = RunModelDirectly(file, l, kBlock);
    // The right reference runs from sample 0, because the new right model already hears its input
    // during the hold although its output is not used yet. By the time the fade starts its history
    // is filled.
    const auto mr = RunModelDirectly(file, r, kBlock);
    // One high-pass per channel for the whole run. The hold and fade choose what enters the right
    // filter, so the filter state carries on across the switch.
    ReferenceHighPass hpl(kRate), hpr(kRate);
    for (int i = 0; i < n; ++i) {
        double right;
        // During the hold the right channel plays the left model. The fade weight is (i - 8160) /
        // 1440: 0 at sample 8160, 0.5 at 8880 and 1439/1440 at 9599, after which sample 9600 is
        // the right model alone. The blend comes before the high-pass.
        if (i < 8160) right = ml[i];
        else if (i - 8160 < 1440) right = ml[i] + (mr[i] - ml[i]) * (i - 8160) / 1440.0;
        else right = mr[i];
        ASSERT_NEAR(ol[i], static_cast<float>(hpl.Run(static_cast<float>(ml[i]))), 1e-6) << i;
        ASSERT_NEAR(orr[i], static_cast<float>(hpr.Run(static_cast<float>(right))), 1e-6) << i;
    }
}

TEST(NamAmpEffect, FadeLengthsAt44100) {
    const auto file = WriteLinearModel("fir5", kTaps);
    OptimizedNAMAmpEffect fx;
    fx.SetStereoInput(false);
    ASSERT_TRUE(fx.LoadModel(file));
    fx.Prepare(44100.0, kBlock);
    fx.SetStereoInput(true);
    auto job = fx.CreateDeferredRebuild();
    ASSERT_NE(job, nullptr);
    job->Run();
    fx.CommitDeferredRebuild(job.get());
    // The same times as at 48 kHz in samples of the new rate: 0.170 x 44100 = 7497 and 0.030 x
    // 44100 = 1323. Sample counts fixed at the 48 kHz values would fail here.
    EXPECT_EQ(fx.GetRightFadeHold(), 7497);
    EXPECT_EQ(fx.GetRightFadeLength(), 1323);
}

TEST(NamAmpEffect, StaleRightModelJobsAreNotCommitted) {
    const auto file = WriteLinearModel("fir5", kTaps);
    struct Case {
        const char* name;
        // A plain function pointer, so the lambdas below cannot capture; they get the node and the
        // model file as arguments. An ASSERT that fails inside one returns from that lambda only,
        // not from the test.
        void (*change)(OptimizedNAMAmpEffect&, const std::filesystem::path&);
    };
    const Case cases[] = {
        {"new model loaded", [](OptimizedNAMAmpEffect& fx, const std::filesystem::path& f) {
             // Stereo input goes off for the load and on again afterwards, so the new left model
             // is in place without a right one and a fresh request is open when the old job comes
             // to be committed.
             fx.SetStereoInput(false);
             ASSERT_TRUE(fx.LoadModel(f));
             fx.SetStereoInput(true);
         }},
        {"oversampling changed", [](OptimizedNAMAmpEffect& fx, const std::filesystem::path&) {
             fx.SetConfig("oversampling", "1");
         }},
        {"host re-prepared at 44.1 kHz", [](OptimizedNAMAmpEffect& fx, const std::filesystem::path&) {
             fx.Prepare(44100.0, kBlock);
         }},
        {"host block size changed", [](OptimizedNAMAmpEffect& fx, const std::filesystem::path&) {
             fx.Prepare(kRate, 2 * kBlock);
         }},
        {"anti-alias filter changed", [](OptimizedNAMAmpEffect& fx, const std::filesystem::path&) {
             fx.SetConfig("oversampling", "1");
             fx.SetConfig("antiAliasPhase", "1");
         }},
        {"NAM quality changed", [](OptimizedNAMAmpEffect& fx, const std::filesystem::path&) {
             // No oversampling or rate change is involved: a different model size alone is enough
             // to make a finished job stale.
             fx.SetConfig("slimmableSize", "0.5");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OptimizedNAMAmpEffect fx;
        fx.SetStereoInput(false);
        ASSERT_TRUE(fx.LoadModel(file));
        fx.Prepare(kRate, kBlock);
        fx.SetStereoInput(true);
        auto job = fx.CreateDeferredRebuild();
        ASSERT_NE(job, nullptr);
        // Read after the request made by SetStereoInput and before the change, so a higher value
        // later on can only come from the change or from the refused commit.
        const std::uint64_t asked = DeferredRebuildGeneration.load();
        // The job finishes before the change is made. It therefore holds a complete model for
        // settings that no longer apply, and the commit has to notice the mismatch rather than an
        // unfinished build.
        job->Run();
        c.change(fx, file);
        fx.CommitDeferredRebuild(job.get());
        EXPECT_FALSE(fx.HasRightModel());
        // The node still wants a right model: the next rebuild pass builds one for what it
        // plays now, and both channels then play alike.
        EXPECT_GT(DeferredRebuildGeneration.load(), asked) << "another rebuild pass is asked for";
        auto retry = fx.CreateDeferredRebuild();
        ASSERT_NE(retry, nullptr);
        retry->Run();
        fx.CommitDeferredRebuild(retry.get());
        ASSERT_TRUE(fx.HasRightModel()) << fx.GetLastError();
        fx.Reset();
        const auto in = TestSignal(4000, 220.0);
        // The same signal goes to both inputs, so models built alike must give equal channels; a
        // right model built for the old settings could differ in rate, filter or size.
        auto [ol, orr] = RunStereo(fx, in, in, 128);
        double peak = 0.0, loudest = 0.0;
        for (std::size_t i = 0; i < in.size(); ++i) {
            peak = std::max(peak, static_cast<double>(std::fabs(ol[i] - orr[i])));
            loudest = std::max(loudest, static_cast<double>(std::fabs(ol[i])));
        }
        // Two silent channels would agree as well, so the loudness check has to hold for the
        // comparison after it to mean anything.
        EXPECT_GT(loudest, 0.1) << "the node plays";
        EXPECT_LE(peak, 1e-6) << "both channels play alike";
    }
}

TEST(NamAmpEffect, FailedRightModelIsReportedAndNotRetriedUntilAskedAgain) {
    // This test deletes its model file, so it uses a name of its own and leaves the shared fir5
    // file alone.
    const auto file = WriteLinearModel("fir5-vanishing", kTaps);
    OptimizedNAMAmpEffect fx;
    fx.SetStereoInput(false);
    ASSERT_TRUE(fx.LoadModel(file));
    fx.Prepare(kRate, kBlock);
    fx.SetStereoInput(true);
    auto job = fx.CreateDeferredRebuild();
    ASSERT_NE(job, nullptr);
    // The file goes after the job is created and before it runs, so the load done by Run fails.
    // The failure is kept in the job and reaches the node's error text and the log at the commit.
    std::filesystem::remove(file);
    job->Run();
    {
        ScopedLogCapture log;
        fx.CommitDeferredRebuild(job.get());
        EXPECT_NE(log.Text().find("[OptimizedNAMAmpEffect] ERROR"), std::string::npos);
    }
    EXPECT_FALSE(fx.HasRightModel());
    EXPECT_NE(fx.GetLastError().find("right-channel"), std::string::npos);
    // After a failure no new job is offered, so repeated rebuild passes do not try the same broken
    // file over and over.
    EXPECT_EQ(fx.CreateDeferredRebuild(), nullptr);
    // A new request tries again.
    WriteLinearModel("fir5-vanishing", kTaps);
    // Stereo input is already on, yet setting it to true again counts as a new request and lifts
    // the block left by the failure.
    fx.SetStereoInput(true);
    auto retry = fx.CreateDeferredRebuild();
    ASSERT_NE(retry, nullptr);
    retry->Run();
    fx.CommitDeferredRebuild(retry.get());
    EXPECT_TRUE(fx.HasRightModel());
}

TEST(NamAmpEffect, BadModelFilesLeaveAnErrorAndKeepThePreviousModel) {
    // errorStart must be the very beginning of the reported error, while errorPart may stand
    // anywhere in it. The second is there for the channel count refusals, which share their
    // opening words with ordinary parse failures.
    struct Case {
        const char* name;
        std::filesystem::path file;
        const char* errorStart;
        const char* errorPart = "";
    };
    const nlohmann::json twoOutputLstm{
        {"version", "0.5.4"},
        {"architecture", "LSTM"},
        {"sample_rate", 48000},
        {"config", {{"num_layers", 1}, {"input_size", 1}, {"hidden_size", 2}, {"out_channels", 2}}},
        {"weights", test::RandomWeights(42, 5)}};
    const nlohmann::json twoInputLinear{{"version", "0.5.4"},
                                        {"architecture", "Linear"},
                                        {"sample_rate", 48000},
                                        {"config", {{"receptive_field", 3}, {"bias", false}, {"in_channels", 2}}},
                                        {"weights", {0.5, 0.25, 0.125}}};
    const Case cases[] = {
        {"missing", test::TestModelFolder() / "does-not-exist.nam", "Model file not found: "},
        {"not json", test::WriteModelText("garbage.nam", "{ this is not json"), "Failed to parse NAM model file: "},
        {"wrong weights", test::WriteModelText("short.nam",
                                          R"({"version":"0.5.0","architecture":"Linear","config":{"receptive_field":4,"bias":false},"weights":[1],"sample_rate":48000})"),
         "Failed to parse NAM model file: "},
        {"two outputs", test::WriteModelText("two-output-lstm.nam", twoOutputLstm.dump()),
         "Failed to parse NAM model file: ", "Model has 2 output channels; only mono models are supported"},
        {"two inputs", test::WriteModelText("two-input-linear.nam", twoInputLinear.dump()),
         "Failed to parse NAM model file: ", "Model has 2 input channels; only mono models are supported"},
    };
    const auto good = WriteLinearModel("fir5", kTaps);
    const auto l = TestSignal(512, 300.0);
    const auto r = TestSignal(512, 900.0);
    // Stereo input stays at its default here and in the loaded node below, so both channels run a
    // model of their own and the comparison covers the two of them.
    OptimizedNAMAmpEffect reference;
    ASSERT_TRUE(reference.LoadModel(good));
    reference.Prepare(kRate, kBlock);
    const auto expected = RunStereo(reference, l, r, kBlock);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OptimizedNAMAmpEffect fresh;
        fresh.Prepare(kRate, kBlock);
        {
            ScopedLogCapture log;
            // A model taken by mistake is never run: it could write past the channel pointers.
            ASSERT_FALSE(fresh.LoadModel(c.file));
            EXPECT_NE(log.Text().find(std::string("[OptimizedNAMAmpEffect] ERROR: ") + c.errorStart), std::string::npos);
        }
        // rfind with position 0 can match only at the start of the text, so this tests for a
        // prefix.
        EXPECT_EQ(fresh.GetLastError().rfind(c.errorStart, 0), 0u) << fresh.GetLastError();
        EXPECT_NE(fresh.GetLastError().find(c.errorPart), std::string::npos) << fresh.GetLastError();
        EXPECT_FALSE(fresh.IsReady());
        // Without a model the node passes the gained input.
        fresh.SetParameter("inputGain", 6.0);
        // Reset makes the new gain apply from the first sample. Without it the 10 ms ramp, 480
        // samples at 48 kHz, would be longer than the whole 64-sample signal and the exact
        // comparison would fail.
        fresh.Reset();
        const auto in = TestSignal(64, 440.0);
        const auto out = RunMono(fresh, in, 64);
        // 6 dB as an amplitude factor: 10^(6/20), about 1.995.
        const float g = static_cast<float>(std::pow(10.0, 6.0 / 20.0));
        for (int i = 0; i < 64; ++i) ASSERT_FLOAT_EQ(out[i], in[i] * g);

        OptimizedNAMAmpEffect loaded;
        ASSERT_TRUE(loaded.LoadModel(good));
        loaded.Prepare(kRate, kBlock);
        ASSERT_FALSE(loaded.LoadModel(c.file));
        EXPECT_TRUE(loaded.IsReady());
        EXPECT_EQ(loaded.GetResourcePath(), good);
        // Both channels still run the previous model as if nothing had been asked.
        const auto kept = RunStereo(loaded, l, r, kBlock);
        // Sample-exact equality with a node that never saw the bad file shows that the failed load
        // changed neither the models nor the filter state.
        EXPECT_EQ(kept.first, expected.first);
        EXPECT_EQ(kept.second, expected.second);
    }
    OptimizedNAMAmpEffect fx;
    // A load request without any resource is refused too.
    EXPECT_FALSE(fx.LoadResources({}, {}));
}

TEST(NamAmpEffect, CalibrationGains) {
    struct Case {
        const char* name;
        // The level in the model file for the input and for the output side. Leaving one out gives
        // unit gain on that side, as the cases below expect.
        std::optional<double> modelIn, modelOut;
        double level;
        double expectIn, expectOut;
    };
    // Input gain in dB is the set level minus the model's input level: 20 - 2 = 18, while 20 -
    // (-10) = 30 is held to 24. Output gain is the model's output level minus the set level: 4 -
    // 10 = -6, while -30 - 10 = -40 is held to -24. The expected values are these as amplitude
    // factors.
    const Case cases[] = {
        {"input 18 dB", 2.0, std::nullopt, 20.0, std::pow(10.0, 18.0 / 20), 1.0},
        {"input clamped to 24", -10.0, std::nullopt, 20.0, std::pow(10.0, 24.0 / 20), 1.0},
        {"output", std::nullopt, 4.0, 10.0, 1.0, std::pow(10.0, -6.0 / 20)},
        {"output clamped", std::nullopt, -30.0, 10.0, 1.0, std::pow(10.0, -24.0 / 20)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The case name is part of the file name, so each case loads a file with its own levels.
        const auto file = WriteLinearModel(std::string("cal-") + c.name, {1.0f}, kRate, c.modelIn, c.modelOut);
        OptimizedNAMAmpEffect fx;
        ASSERT_TRUE(fx.LoadModel(file));
        fx.SetParameter("calibrationInputLevel", c.level);
        EXPECT_NEAR(fx.GetCalibrationInputGain(), c.expectIn, 1e-6);
        EXPECT_NEAR(fx.GetCalibrationOutputGain(), c.expectOut, 1e-6);
    }
    // Each of the three ways of switching calibration off gives unit gains.
    const auto file = WriteLinearModel("cal-both", {1.0f}, kRate, 2.0, 4.0);
    // An infinite level acts as a third off switch and must not turn into an infinite or clamped
    // gain.
    const std::vector<std::pair<std::string, double>> offs = {
        {"useCalibration", 0.0}, {"calibrationInputLevelEnabled", 0.0}, {"calibrationInputLevel", INFINITY}};
    for (const auto& [id, v] : offs) {
        SCOPED_TRACE(id);
        OptimizedNAMAmpEffect fx;
        ASSERT_TRUE(fx.LoadModel(file));
        fx.SetParameter("calibrationInputLevel", 20.0);
        ASSERT_GT(fx.GetCalibrationInputGain(), 1.0);
        fx.SetParameter(id, v);
        EXPECT_EQ(fx.GetCalibrationInputGain(), 1.0);
        EXPECT_EQ(fx.GetCalibrationOutputGain(), 1.0);
    }
}

TEST(NamAmpEffect, LevelGenerationChangeRecomputesCalibrationInTheBlock) {
    const auto file = WriteLinearModel("cal-gen", {1.0f}, kRate, 2.0, std::nullopt);
    OptimizedNAMAmpEffect fx;
    fx.SetStereoInput(false);
    ASSERT_TRUE(fx.LoadModel(file));
    fx.Prepare(kRate, 64);
    fx.SetParameter("calibrationInputLevel", 8.0);
    // 8 - 2 = 6 dB, an amplitude factor of about 1.995.
    const double g = std::pow(10.0, 6.0 / 20.0);
    EXPECT_NEAR(fx.GetCalibrationInputGain(), g, 1e-9);
    // Raising the counter makes the node work out its calibration again on the next block. The
    // settings themselves have not changed, so the gain must come out the same, and the guard
    // checks that doing this on the processing path allocates nothing.
    OutputLevelSettingsGeneration.fetch_add(1);
    std::vector<float> in(64, 0.25f), out(64);
    test::AllocationGuard guard;
    fx.ProcessMono(in.data(), out.data(), 64);
    EXPECT_NEAR(fx.GetCalibrationInputGain(), g, 1e-9);
}

TEST(NamAmpEffect, InputGainRampsOverTenMilliseconds) {
    OptimizedNAMAmpEffect fx;  // no model: the gained input comes out
    fx.Prepare(kRate, 512);
    std::vector<float> in(1024, 1.0f);
    // Eight samples at unity first, so the ramp is known to start from a gain of 1.0 when the
    // parameter changes.
    auto first = RunMono(fx, std::vector<float>(in.begin(), in.begin() + 8), 8);
    EXPECT_FLOAT_EQ(first[7], 1.0f);
    fx.SetParameter("inputGain", 20.0 * std::log10(3.0));
    const auto out = RunMono(fx, in, 512);
    const float target = static_cast<float>(3.0 * std::pow(10.0, 0.0));
    // A gain of 3 reached from 1 in 480 samples, 10 ms at 48 kHz, is a step of 2/480, about
    // 0.00417. The step is added before each comparison, so out[0] is already 1.00417 rather than
    // 1.
    const float step = (static_cast<float>(std::pow(10.0, std::log10(3.0))) - 1.0f) / 480.0f;
    float current = 1.0f;
    // Stops one sample short of the end: out[478] is 1 + 479 x step, about 2.9958, still clearly
    // below the target, and out[479] is the first sample at 3. A ramp that ended early would fail
    // the second check.
    for (int i = 0; i < 479; ++i) {
        current += step;
        ASSERT_NEAR(out[i], current, 1e-5) << i;
        ASSERT_LT(out[i], target - 1e-4f) << i;
    }
    EXPECT_NEAR(out[479], target, 1e-6);
    EXPECT_NEAR(out[1000], target, 1e-6);
}

TEST(NamAmpEffect, MixBlendsDelayedDryAndWet) {
    const auto file = WriteLinearModel("fir5", kTaps);
    OptimizedNAMAmpEffect fx;
    fx.SetStereoInput(false);
    ASSERT_TRUE(fx.LoadModel(file));
    fx.Prepare(kRate, kBlock);
    fx.SetParameter("mix", 0.25);
    const auto in = TestSignal(1000, 500.0);
    const auto out = RunMono(fx, in, kBlock);
    const auto model = RunModelDirectly(file, in, kBlock);
    ReferenceHighPass hp(kRate);
    for (std::size_t i = 0; i < in.size(); ++i) {
        const float wet = static_cast<float>(hp.Run(static_cast<float>(model[i])));
        // Without oversampling the dry path has no delay, so it lines up with in[i] directly. The
        // mix applies from the first sample and the high-pass acts on the wet part only: wet 0.4
        // and dry 0.2 give 0.1 + 0.15 = 0.25.
        ASSERT_NEAR(out[i], wet * 0.25f + in[i] * 0.75f, 1e-6);
    }
}

TEST(NamAmpEffect, DisabledPassesGainedInputWithoutLatency) {
    const auto file = WriteLinearModel("fir5", kTaps);
    OptimizedNAMAmpEffect fx;
    fx.SetStereoInput(false);
    ASSERT_TRUE(fx.LoadModel(file));
    fx.Prepare(kRate, kBlock);
    fx.SetParameter("enabled", 0.0);
    const auto in = TestSignal(300, 500.0);
    const auto out = RunMono(fx, in, kBlock);
    // Exact equality from sample 0: a disabled node applies neither model, high-pass nor delay,
    // and the input gain is at its default of unity.
    for (std::size_t i = 0; i < in.size(); ++i) ASSERT_EQ(out[i], in[i]);
}

TEST(NamAmpEffect, ToneBandsBoostTheirFrequencies) {
    // A single tap of 1 passes the signal unchanged, so any gain measured below comes from the
    // tone bands.
    const auto file = WriteLinearModel("identity", {1.0f});
    struct Case {
        const char* id;
        double freq;
    };
    // Frequencies where the band is expected to give its full boost. Even at 30 Hz the 5 Hz
    // high-pass takes off less than 0.01 dB, so it does not disturb the measurement.
    const Case cases[] = {{"bass", 30.0}, {"mid", 500.0}, {"treble", 15000.0}, {"presence", 6300.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        OptimizedNAMAmpEffect fx;
        fx.SetStereoInput(false);
        ASSERT_TRUE(fx.LoadModel(file));
        fx.Prepare(kRate, 512);
        fx.SetParameter(c.id, 6.0);
        std::vector<float> in(48000);
        for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(0.1 * std::sin(2 * std::numbers::pi * c.freq * i / kRate));
        const auto out = RunMono(fx, in, 512);
        double ei = 0, eo = 0;
        // The first half second is skipped to let the filters settle. The remaining 24000 samples
        // hold whole cycles of every test tone, for example 15 at 30 Hz, so the energy ratio is
        // not skewed by a partial cycle.
        for (std::size_t i = 24000; i < in.size(); ++i) {
            ei += double(in[i]) * in[i];
            eo += double(out[i]) * out[i];
        }
        EXPECT_NEAR(10 * std::log10(eo / ei), 6.0, 0.35);
    }
}

TEST(NamAmpEffect, NonFiniteSampleAnywhereSilencesTheBlock) {
    const auto file = WriteLinearModel("fir5", kTaps);
    OptimizedNAMAmpEffect fx;
    fx.SetStereoInput(false);
    ASSERT_TRUE(fx.LoadModel(file));
    fx.Prepare(kRate, 128);
    auto in = TestSignal(128, 300.0);
    // Ten good samples come before the NaN, so a node that silenced only from the bad sample
    // onward would fail.
    in[10] = NAN;
    // Filled with ones, so the zeros checked below must have been written by the node.
    std::vector<float> out(128, 1.0f);
    {
        test::AllocationGuard guard;
        fx.ProcessMono(in.data(), out.data(), 128);
    }
    for (float v : out) ASSERT_EQ(v, 0.0f);
    // The model's history (the NaN with it) went back to its prepared state at once: no
    // rebuild pass is needed, and the next block plays as a fresh node's first one.
    EXPECT_FALSE(fx.IsModelResetRequested());
    const auto clean = TestSignal(128, 300.0);
    {
        test::AllocationGuard guard;
        fx.ProcessMono(clean.data(), out.data(), 128);
    }
    OptimizedNAMAmpEffect fresh;
    fresh.SetStereoInput(false);
    ASSERT_TRUE(fresh.LoadModel(file));
    fresh.Prepare(kRate, 128);
    std::vector<float> expected(128);
    fresh.ProcessMono(clean.data(), expected.data(), 128);
    double energy = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        ASSERT_TRUE(std::isfinite(out[i]));
        // Exact equality with a node that never saw the NaN. Any trace of the first block left in
        // the model, the high-pass or the gain would show here.
        ASSERT_EQ(out[i], expected[i]) << i;
        energy += out[i] * out[i];
    }
    // Rules out that both nodes agree merely because they are silent.
    EXPECT_GT(energy, 0.0);
}

TEST(NamAmpEffect, NullPointersAndLongBlocks) {
    const auto file = WriteLinearModel("fir5", kTaps);
    OptimizedNAMAmpEffect fx;
    fx.SetStereoInput(false);
    ASSERT_TRUE(fx.LoadModel(file));
    // Prepared for 64 samples, while the calls below ask for 128. The value 7.0 marks the output
    // samples that have not been touched.
    fx.Prepare(kRate, 64);
    std::vector<float> a(128, 7.0f), b(128, 7.0f);
    float* outs[2] = {a.data(), b.data()};
    const float* nulls[2] = {nullptr, nullptr};
    std::vector<float> in(128, 0.5f);
    test::AllocationGuard guard;
    // Null input pointers are taken as silence, so the prepared part of the output is written with
    // zeros.
    fx.Process(nulls, outs, 128);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(a[i], 0.0f);
    EXPECT_EQ(a[64], 7.0f);  // beyond the prepared block nothing is written
    // A missing right input does not stop the left one from playing to both outputs.
    const float* leftOnly[2] = {in.data(), nullptr};
    fx.Process(leftOnly, outs, 128);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(a[i], b[i]);
    EXPECT_EQ(a[100], 7.0f);
}

TEST(NamAmpEffect, OversamplingSettingsRoundAndClamp) {
    struct Step {
        const char* key;
        const char* text;
        int oversampling, antiAlias;
    };
    // One node runs all steps in order, so each result depends on the one before: "abc" has no
    // number and keeps the 3 from "2.5", and the antiAliasPhase steps leave oversampling at 2.
    // Finite numbers are rounded and held to 0 to 5, or 0 to 2 for the phase. Infinity and NaN
    // give 0, and " 2x" is read as its leading number.
    const Step steps[] = {
        {"oversampling", "7", 5, 0},    {"oversampling", "6", 5, 0},      {"oversampling", "-3", 0, 0},
        {"oversampling", "2.5", 3, 0},  {"oversampling", "abc", 3, 0},    {"oversampling", "inf", 0, 0},
        {"oversampling", " 2x", 2, 0},  {"antiAliasPhase", "3", 2, 2},    {"antiAliasPhase", "nan", 2, 0},
    };
    OptimizedNAMAmpEffect fx;
    for (const Step& s : steps) {
        SCOPED_TRACE(std::string(s.key) + "=" + s.text);
        fx.SetConfig(s.key, s.text);
        EXPECT_EQ(fx.GetOversampling(), s.oversampling);
        EXPECT_EQ(fx.GetAntiAliasPhase(), s.antiAlias);
    }
    // Size is held to at most 1, and text without a number keeps the last value.
    fx.SetConfig("slimmableSize", "2");
    EXPECT_EQ(fx.GetSlimmableSize(), 1.0);
    fx.SetConfig("slimmableSize", "0.25");
    EXPECT_EQ(fx.GetSlimmableSize(), 0.25);
    fx.SetConfig("slimmableSize", "x");
    EXPECT_EQ(fx.GetSlimmableSize(), 0.25);
}

TEST(NamAmpEffect, ASlimmableSizeTheModelCannotTakeLeavesItRunningAtFullSize) {
    // A slimmable WaveNet with grouped inputs cannot be cut down: asked for a smaller size,
    // it goes on at full size instead of failing the load or the setting.
    nlohmann::json layer = {{"input_size", 1},    {"condition_size", 1}, {"channels", 4},
                            {"head_size", 1},     {"head_bias", false},  {"kernel_size", 3},
                            {"dilations", {1, 2, 4}}, {"activation", "Tanh"}, {"groups_input", 2},
                            {"slimmable", {{"method", "slice_channels_uniform"}, {"kwargs", {{"allowed_channels", {2, 4}}}}}}};
    // Weights of the full-size model: 4 into the layers, then for each of three dilations a
    // grouped 3 x 4 x 4 / 2 = 24 convolution with 4 biases, 4 for the condition, and 16 with 4
    // biases for the 1x1; last 4 for the head and 1 head scale. That makes 4 + 3 x 52 + 5 = 165,
    // and another count would fail the load for the wrong reason.
    const std::size_t weights = 4 + 3 * (3 * 4 * 4 / 2 + 4 + 4 + 16 + 4) + 4 + 1;
    const nlohmann::json model{{"version", "0.5.4"},
                               {"architecture", "WaveNet"},
                               {"sample_rate", 48000},
                               {"config", {{"layers", {layer}}, {"head_scale", 1.0}}},
                               {"weights", std::vector<float>(weights, 0.05f)}};
    const auto file = test::WriteModelText("grouped-slimmable.nam", model.dump());
    OptimizedNAMAmpEffect fx;
    // The size is asked for both ways: here before any model exists, so the load has to cope with
    // it, and again below on a model that is already running.
    fx.SetConfig("slimmableSize", "0.25");
    fx.Prepare(kRate, kBlock);
    ASSERT_TRUE(fx.LoadModel(file)) << fx.GetLastError();
    EXPECT_NO_THROW(fx.SetConfig("slimmableSize", "0.5"));
    const auto l = TestSignal(512, 300.0);
    const auto [ol, orr] = RunStereo(fx, l, l, kBlock);
    double energy = 0.0;
    for (float v : ol) {
        ASSERT_TRUE(std::isfinite(v));
        energy += static_cast<double>(v) * v;
    }
    EXPECT_GT(energy, 0.0);
}

TEST(NamAmpEffect, ParametersClampAndReadBackInDecibels) {
    OptimizedNAMAmpEffect fx;
    fx.SetParameter("inputGain", 30.0);
    EXPECT_NEAR(fx.GetParameter("inputGain"), 24.0, 1e-9);
    // NaN must not be stored, since it would get into the filter coefficients; the parameter reads
    // back as -10.0 instead.
    fx.SetParameter("bass", NAN);
    EXPECT_EQ(fx.GetParameter("bass"), -10.0);
    fx.SetParameter("mix", 3.0);
    EXPECT_EQ(fx.GetParameter("mix"), 1.0);
    // An unknown name is ignored on writing and reads back as 0.0.
    fx.SetParameter("nonsense", 3.0);
    EXPECT_EQ(fx.GetParameter("nonsense"), 0.0);
}

TEST(NamAmpEffect, OversampledModelRunsWithLatencyCompensatedDry) {
    const auto file = WriteLinearModel("identity", {1.0f});
    OptimizedNAMAmpEffect fx;
    fx.SetStereoInput(false);
    ASSERT_TRUE(fx.LoadModel(file));
    fx.SetConfig("oversampling", "1");
    fx.Prepare(kRate, kBlock);
    // The setting is an exponent: 1 means 2^1 = 2 times the host rate, so the model runs at 96000
    // Hz.
    EXPECT_EQ(fx.GetTargetRate(), 96000.0);
    const int latency = fx.GetLatencySamples();
    EXPECT_GT(latency, 0);
    // With an identity model and mix 0 the output is the dry input delayed by the latency.
    fx.SetParameter("mix", 0.0);
    const auto in = TestSignal(2048, 400.0);
    const auto out = RunMono(fx, in, kBlock);
    // Starts at the latency because there is no input sample to compare with before it. The
    // equality is exact, as the dry path is only delayed and never goes through the resampling.
    for (int i = latency; i < 2048; ++i) ASSERT_EQ(out[i], in[i - latency]) << i;
    // With mix 1 the identity model's output lines up with the dry path within the
    // resampling filters' passband error.
    OptimizedNAMAmpEffect wet;
    wet.SetStereoInput(false);
    ASSERT_TRUE(wet.LoadModel(file));
    wet.SetConfig("oversampling", "1");
    wet.Prepare(kRate, kBlock);
    const auto sine = TestSignal(8192, 400.0, 0.5);
    const auto w = RunMono(wet, sine, kBlock);
    double err = 0, ref = 0;
    // The first half is left out so that the resampling and high-pass filters have settled. The
    // latency read from the first node holds for this one too, as both have the same model, rate
    // and setting.
    for (int i = 4096; i < 8192; ++i) {
        const double d = sine[i - latency];
        err += (w[i] - d) * (w[i] - d);
        ref += d * d;
    }
    // Error energy relative to signal energy, so 1e-2 is -20 dB. A latency that is off by several
    // samples would give far more.
    EXPECT_LT(err / ref, 1e-2);
    EXPECT_FALSE(wet.HadProcessFailure());
}

TEST(NamAmpEffect, OversamplingAModelCannotAffordIsRefusedAndThePreviousFactorPlays) {
    const auto file = test::WriteLongReachWaveNet();
    struct Case {
        const char* setting;
        int factor;
        bool refused;
    };
    // Settings are exponents: "0" is 1x, "1" is 2x and "5" is 32x. The first two must be accepted
    // and only the last is too much for this model.
    const Case cases[] = {{"0", 1, false}, {"1", 2, false}, {"5", 32, true}};
    const auto in = TestSignal(1024, 220.0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        OptimizedNAMAmpEffect fx, reference;
        // Both nodes are brought to 2x first, so a refusal has a working state other than the
        // default to fall back to. The reference stays there.
        for (OptimizedNAMAmpEffect* node : {&fx, &reference}) {
            node->SetStereoInput(false);
            ASSERT_TRUE(node->LoadModel(file)) << node->GetLastError();
            node->Prepare(kRate, kBlock);
            node->SetConfig("oversampling", "1");
            ASSERT_TRUE(node->GetLastError().empty()) << node->GetLastError();
        }
        {
            ScopedLogCapture log;
            EXPECT_NO_THROW(fx.SetConfig("oversampling", c.setting));
            EXPECT_EQ(log.Text().find("Oversampling " + std::to_string(c.factor) + "x needs ") != std::string::npos,
                      c.refused)
                << log.Text();
        }
        if (!c.refused) {
            EXPECT_TRUE(fx.GetLastError().empty()) << fx.GetLastError();
            EXPECT_EQ(fx.GetTargetRate(), kRate * c.factor);
            continue;
        }
        const std::string& error = fx.GetLastError();
        const std::string needs = "Oversampling 32x needs ";
        const std::size_t at = error.find(needs);
        ASSERT_NE(at, std::string::npos) << error;
        // stoll reads the digits after the fixed words and stops at the space that follows.
        // Shifting right by 20 turns bytes into whole MiB, the unit used in the message.
        EXPECT_GT(std::stoll(error.substr(at + needs.size())), nam::kMaxModelResetBytes >> 20) << error;
        EXPECT_NE(error.find(" MiB of model buffers, more than the " + std::to_string(nam::kMaxModelResetBytes >> 20) +
                             " MiB a model may take"),
                  std::string::npos)
            << error;
        // The node stays on 2x and plays exactly as one that was never asked for more.
        EXPECT_EQ(fx.GetOversampling(), 1);
        EXPECT_EQ(fx.GetTargetRate(), 2 * kRate);
        EXPECT_EQ(fx.GetLatencySamples(), reference.GetLatencySamples());
        const auto got = RunMono(fx, in, kBlock);
        const auto want = RunMono(reference, in, kBlock);
        for (std::size_t i = 0; i < in.size(); ++i) ASSERT_EQ(got[i], want[i]) << i;
        EXPECT_FALSE(fx.HadProcessFailure());
    }
}

TEST(NamAmpEffect, LoadingAModelTheOversamplingCannotAffordKeepsThePreviousModel) {
    const auto small = WriteLinearModel("fir5-os", kTaps);
    OptimizedNAMAmpEffect fx, reference;
    for (OptimizedNAMAmpEffect* node : {&fx, &reference}) {
        node->SetStereoInput(false);
        ASSERT_TRUE(node->LoadModel(small));
        node->Prepare(kRate, kBlock);
        // 32x is affordable for the five-tap model, so here the setting is in place first and it
        // is the later load that has to be refused.
        node->SetConfig("oversampling", "5");
    }
    ASSERT_EQ(fx.GetTargetRate(), 32 * kRate);
    EXPECT_NO_THROW(EXPECT_FALSE(fx.LoadModel(test::WriteLongReachWaveNet())));
    EXPECT_NE(fx.GetLastError().find("Oversampling 32x needs "), std::string::npos) << fx.GetLastError();
    EXPECT_EQ(fx.GetOversampling(), 5);
    const auto in = TestSignal(1024, 220.0);
    const auto got = RunMono(fx, in, kBlock);
    const auto want = RunMono(reference, in, kBlock);
    // Both the model and the 32x resampling state must have survived the refused load for the
    // samples to be equal.
    for (std::size_t i = 0; i < in.size(); ++i) ASSERT_EQ(got[i], want[i]) << i;
}

TEST(NamAmpEffect, ParallelChannelsMatchTheSerialRun) {
    const auto file = test::WriteTestModel("standard-wavenet", test::WaveNetDocument(test::StandardShape(), 3));
    // Two nodes with the same models and input, one free to use the shared worker for a channel
    // and one kept on the calling thread. Results must be bit-identical, since sharing out the
    // work may not change the arithmetic.
    OptimizedNAMAmpEffect parallel, serial;
    for (auto* fx : {&parallel, &serial}) {
        ASSERT_TRUE(fx->LoadModel(file)) << fx->GetLastError();  // stereo input: both models
        fx->Prepare(kRate, 512);
        ASSERT_TRUE(fx->HasRightModel());
    }
    const auto l = TestSignal(512 * 12, 150.0, 0.3);
    const auto r = TestSignal(512 * 12, 700.0, 0.2);
    std::vector<float> pl(512), pr(512), sl(512), sr(512);
    bool sawParallelCandidate = false;
    for (int b = 0; b < 12; ++b) {
        const float* ins[2] = {l.data() + b * 512, r.data() + b * 512};
        float* po[2] = {pl.data(), pr.data()};
        float* so[2] = {sl.data(), sr.data()};
        // Read before the block is processed, as the estimate may change with it. At least one
        // block has to reach this load, or the test would pass without the parallel path ever
        // having been a candidate.
        sawParallelCandidate |= parallel.GetLoadEstimate() * 512 >= 15.0f;
        {
            // The first blocks may meet the shared worker still starting up.
            test::AllocationGuard guard(b < 4 ? test::AllocationGuard::Scope::ThisThread
                                              : test::AllocationGuard::Scope::AllThreads);
            parallel.Process(ins, po, 512);
        }
        {
            // Limits the serial run to this block's scope, so the other node is free to use the
            // worker again in the next round.
            RealtimeWorkerPool::SerialOnlyScope serialOnly;
            test::AllocationGuard guard;
            serial.Process(ins, so, 512);
        }
        ASSERT_EQ(pl, sl) << "block " << b;
        ASSERT_EQ(pr, sr) << "block " << b;
    }
    EXPECT_TRUE(sawParallelCandidate);
}

// A Linear model with a bias: for silence it gives the bias, an offset such as many captures
// rest on.
std::filesystem::path WriteOffsetModel(const std::string& name, float tap, float bias) {
    const nlohmann::json j = {{"version", "0.5.0"},
                              {"architecture", "Linear"},
                              {"config", {{"receptive_field", 1}, {"bias", true}}},
                              {"weights", {tap, bias}},
                              {"sample_rate", 48000.0}};
    return test::WriteTestModel(name, j);
}

struct RestCase {
    const char* name;
    bool stereo;
    const char* oversampling;
    // Tone settings matter here because the band filters hold state as well and must also start at
    // rest on the offset.
    double bassDb, trebleDb;
    bool loadedWhilePlaying; // a second model replaces the first after a note has played
    const char* antiAliasPhase = "0";
};

class NamAmpRest : public ::testing::TestWithParam<RestCase> {};

// The filters after the model start at rest on the level the model gives for silence: a
// model's offset is not heard as a thump dying away through the 5 Hz high-pass, whether
// the model came before the first Prepare or replaced another on a running amp.
TEST_P(NamAmpRest, AModelRestingOnAnOffsetStartsSilent) {
    const RestCase& c = GetParam();
    OptimizedNAMAmpEffect fx;
    fx.SetStereoInput(c.stereo);
    fx.SetParameter("bass", c.bassDb);
    fx.SetParameter("treble", c.trebleDb);
    fx.SetConfig("oversampling", c.oversampling);
    fx.SetConfig("antiAliasPhase", c.antiAliasPhase);
    // The offset of 0.3 is far above the 1e-4 limit below. A high-pass starting from zero state
    // would let nearly all of it through on the first sample and then take tens of milliseconds to
    // die away.
    ASSERT_TRUE(fx.LoadModel(WriteOffsetModel("offset-first", 0.8f, 0.3f))) << fx.GetLastError();
    fx.Prepare(kRate, kBlock);
    ASSERT_EQ(fx.HasRightModel(), c.stereo);
    if (c.loadedWhilePlaying) {
        const auto note = TestSignal(4800, 110.0, 0.4);
        RunStereo(fx, note, note, kBlock);
        // The resting level jumps from 0.3 to -0.45 with no Prepare or Reset in between, so the
        // load itself has to settle the filters on the new level. Filters left on the old one
        // would play a step of 0.75.
        ASSERT_TRUE(fx.LoadModel(WriteOffsetModel("offset-second", 0.5f, -0.45f))) << fx.GetLastError();
    }
    // 9600 samples are 200 ms, long enough to catch a thump at its start as well as a slow tail
    // through the 5 Hz filter.
    const std::vector<float> silence(9600, 0.0f);
    const auto [left, right] = RunStereo(fx, silence, silence, kBlock);
    float loudest = 0.0f;
    for (std::size_t i = 0; i < left.size(); ++i) loudest = std::max({loudest, std::fabs(left[i]), std::fabs(right[i])});
    EXPECT_LT(loudest, 1e-4f) << c.name;
    EXPECT_FALSE(fx.HadProcessFailure());
}

INSTANTIATE_TEST_SUITE_P(Cases, NamAmpRest,
                         ::testing::Values(RestCase{"Mono", false, "0", 0.0, 0.0, false},
                                           RestCase{"StereoWithItsRightModel", true, "0", 0.0, 0.0, false},
                                           RestCase{"ToneStackSet", false, "0", 6.0, -4.0, false},
                                           RestCase{"Oversampled", false, "1", 0.0, 0.0, false},
                                           RestCase{"OversampledLinearPhase", false, "2", 0.0, 0.0, false, "1"},
                                           RestCase{"ReplacedWhilePlaying", true, "0", 3.0, 0.0, true},
                                           RestCase{"ReplacedWhilePlayingOversampled", false, "1", 0.0, 0.0, true}),
                         [](const auto& info) { return std::string(info.param.name); });

struct WarmUpCase {
    const char* name;
    // Called inside the loop, so a model file is written just before it is loaded.
    std::function<std::filesystem::path()> model; // null: no model
    double hostRate;
    int expected;
};

// A fresh amp must hear its model's reach of input (its prewarm length, held to 60 ms to
// 250 ms) before it plays as it settles, and at least the 170 ms a new right model is held
// for, at the host rate; a switch waits that long.
TEST(NamAmpEffect, WarmUpIsTheModelsReachOrTheSettleTimeWhicheverIsLonger) {
    auto writeWaveNet = [](const std::string& name, const std::vector<test::ArrayShape>& arrays) {
        return test::WriteTestModel(name, test::WaveNetDocument(arrays, 4));
    };
    auto standardWaveNet = [&] { return writeWaveNet("standard-wavenet", test::StandardShape()); };
    auto farWaveNet = [&] {
        test::ArrayShape a;
        a.channels = 2;
        a.kernel_size = 3;
        // Twelve doubling dilations add up to 4095, chosen so that the reach of 8191 samples lies
        // just above the 8160 of the settle time and the longer of the two wins by 31 samples.
        a.dilations = {1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048};
        return writeWaveNet("far-wavenet", {a});
    };
    auto lstm = [] { return test::WriteTestModel("warm-lstm", test::LstmDocument(1, 2, test::LstmWeights(1, 2, 8, 0.4f))); };
    // The standard WaveNet reaches 1 + 2 x 2 x (1 + 2 + ... + 512) = 4093 samples at 48 kHz
    // (85 ms), the far one 1 + 2 x (1 + ... + 2048) = 8191 (171 ms); the LSTM settles over
    // half a second; a 5-tap FIR over next to nothing. 170 ms are 8160 samples at 48 kHz
    // and 7497 at 44.1 kHz.
    const WarmUpCase cases[] = {
        {"NearWaveNetTakesTheSettleTime", standardWaveNet, 48000.0, 8160},
        {"SettleTimeAtAnotherHostRate", standardWaveNet, 44100.0, 7497},
        {"FarWaveNetTakesItsReach", farWaveNet, 48000.0, 8191},
        {"LstmHeldToTheLongest", lstm, 48000.0, 12000},
        {"FirTakesTheSettleTime", [] { return WriteLinearModel("warm-fir", kTaps); }, 48000.0, 8160},
        {"NoModel", nullptr, 48000.0, 0},
    };
    for (const WarmUpCase& c : cases) {
        OptimizedNAMAmpEffect fx;
        fx.SetStereoInput(false);
        if (c.model) {
            ASSERT_TRUE(fx.LoadModel(c.model())) << c.name << ": " << fx.GetLastError();
        }
        fx.Prepare(c.hostRate, kBlock);
        EXPECT_EQ(fx.GetWarmUpSamples(), c.expected) << c.name;
    }
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell
