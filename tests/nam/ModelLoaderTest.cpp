/*
 * Loads small models from JSON, parsed model data and files, and checks what comes out: the DSP
 * object, its rate and levels, or the exact error. Many cases start from a valid one-kernel Linear
 * document and change one thing, so a failure points at a single rule. Loading runs from the
 * document through version checks and the parser registry to a built model, which may then be
 * wrapped for oversampling. Models that process audio here are reset with a block size first and
 * are then fed blocks no larger than that. Error texts are compared literally, so rewording a
 * message in the loader means changing these tests too.
 */
#include "NamTestModels.h"

#include "nam/Linear.h"
#include "nam/ModelLoader.h"
#include "nam/ModelRegistry.h"
#include "nam/PolyphaseOversampledDSP.h"
#include "tests/support/AllocationGuard.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <ostream>

using namespace namtest;

namespace {
namespace TONEWELL_UNITY_ID {

// The weights are the kernel taps in order, followed by the bias when there is one: {2.0, 0.5}
// with a field of 1 gives y = 2x + 0.5. The count is not checked against rf here, which lets a
// test build a mismatched file deliberately.
json LinearFile(int rf, bool bias, std::vector<float> w, const std::string& version = "0.5.0") {
    json j = ModelFile("Linear", {{"receptive_field", rf}, {"bias", bias}}, std::move(w));
    j["version"] = version;
    return j;
}

// The answer is a support level: 2 for full support, 1 for versions that load with a warning, 0
// for refused ones.
struct VersionCase {
    const char* version;
    int answer;
    friend std::ostream& operator<<(std::ostream& os, const VersionCase& c) { return os << c.version; }
};

class CoreVersionCheck : public ::testing::TestWithParam<VersionCase> {};

TEST_P(CoreVersionCheck, AnswersSupportLevel) {
    nam::CoreVersionSupportChecker checker;
    EXPECT_EQ(checker.check(GetParam().version), GetParam().answer);
}

// Components compare as numbers, not text: 0.05.0 equals 0.5.0, and 0.7.12 is a later patch than
// 0.7.0, so it gets 1. Text that isn't exactly three dot-separated numbers answers 0 instead of
// throwing, including stray spaces, a leading v, empty components and suffixes.
INSTANTIATE_TEST_SUITE_P(Versions, CoreVersionCheck,
                         ::testing::Values(VersionCase{"0.5.0", 2}, VersionCase{"0.6.3", 2}, VersionCase{"0.7.0", 2},
                                           VersionCase{"0.05.0", 2}, VersionCase{"0.7.1", 1},
                                           VersionCase{"0.7.12", 1}, VersionCase{"0.4.9", 0},
                                           VersionCase{"0.8.0", 0}, VersionCase{"1.0.0", 0}, VersionCase{"0.5", 0},
                                           VersionCase{"v0.5.0", 0}, VersionCase{"0.5.0-beta", 0},
                                           VersionCase{" 0.5.0", 0}, VersionCase{"0.5.0 ", 0}, VersionCase{"", 0},
                                           VersionCase{"0..5.0", 0}, VersionCase{".5.0", 0}, VersionCase{"0.5.", 0},
                                           VersionCase{"0.5.0.1", 0}, VersionCase{"0.5.x", 0}));

// Unlike the checker, parse_version throws on malformed text, with separate messages for a
// component that isn't a number and for a negative one.
TEST(ModelVersion, ParseVersionErrorsCarryTheirTexts) {
    EXPECT_EQ(nam::parse_version("0.7.3"), (std::array<int, 3>{0, 7, 3}));
    try {
        nam::parse_version("0.x.1");
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Invalid version string: 0.x.1");
    }
    try {
        nam::parse_version("0.-1.1");
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Negative version component: 0.-1.1");
    }
    try {
        // 99999999999 is well formed but larger than an int can hold, so the error is
        // std::out_of_range, which the std::invalid_argument handlers used above would not catch.
        nam::verify_config_version("0.7.99999999999");
        FAIL();
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "Version string out of range: 0.7.99999999999");
    }
}

TEST(ModelVersion, NullCheckerIsRefused) {
    try {
        nam::set_version_support_checker(nullptr);
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "version support checker cannot be null");
    }
}

// options defaults to an empty initialiser in most rows, so they load without special settings;
// only the oversampling row changes it.
struct LoadErrorCase {
    const char* name;
    json model;
    nam::DSPLoadOptions options;
    std::string expected;  // substring of what()
    friend std::ostream& operator<<(std::ostream& os, const LoadErrorCase& c) { return os << c.name; }
};

class ModelLoadErrors : public ::testing::TestWithParam<LoadErrorCase> {};

// Catches std::exception because the refusals come as different types, from JSON type errors to
// std::invalid_argument. Only the text is compared.
TEST_P(ModelLoadErrors, RefusedWithClearMessage) {
    const auto& c = GetParam();
    try {
        nam::create_dsp_from_json(c.model, c.options);
        FAIL() << "loaded";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
    }
}

std::vector<LoadErrorCase> LoadErrors() {
    std::vector<LoadErrorCase> v;
    // The valid starting point: a field of 2, no bias and two weights. The with and without
    // helpers copy it, so no case sees another's change.
    json ok = LinearFile(2, false, {1, 2});
    auto with = [&](const char* key, json value) {
        json j = ok;
        j[key] = std::move(value);
        return j;
    };
    auto without = [&](const char* key) {
        json j = ok;
        j.erase(key);
        return j;
    };
    v.push_back({"Unsupported", with("version", "0.8.0"), {}, "Model config is an unsupported version 0.8.0."});
    // Text that doesn't parse as a version gets the same unsupported message as a version that is
    // too new, not a parse error.
    v.push_back({"PatternMismatch", with("version", "0.5"), {}, "Model config is an unsupported version 0.5."});
    v.push_back({"VersionNotString", with("version", 5), {}, "type must be string, but is number"});
    v.push_back({"ArchitectureNotString", with("architecture", 1), {}, "type must be string, but is number"});
    v.push_back({"LowerCaseArchitecture", with("architecture", "wavenet"), {},
                 "No config parser registered for architecture: wavenet"});
    v.push_back({"MissingWeights", without("weights"), {}, "Corrupted model file is missing weights."});
    v.push_back({"WeightsNotArray", with("weights", "none"), {}, "type must be array, but is string"});
    v.push_back({"WeightNotNumber", with("weights", json::array({1, "x"})), {}, "type must be number"});
    // A null rate is an error, although leaving the member out is allowed. Level fields in the
    // metadata differ: there null counts as absent, as the metadata test below shows.
    v.push_back({"SampleRateNotNumber", with("sample_rate", nullptr), {}, "type must be number, but is null"});
    v.push_back({"LevelNotNumber", with("metadata", {{"loudness", "loud"}}), {}, "type must be number, but is string"});
    // The first option is the oversampling factor. The model itself is valid, so the factor alone
    // causes the refusal.
    v.push_back({"OversampleZero", ok, {0, 0, 1}, "DSPLoadOptions::oversampleFactor must be >= 1."});
    // A field of 2 with a bias needs three weights, and the file has two.
    v.push_back({"LinearWeightCount", LinearFile(2, true, {1, 2}), {},
                 "Params vector does not match expected size based on architecture parameters"});
    // The number 1 is not accepted for a boolean, so a file can't switch the bias on that way.
    v.push_back({"BiasNotBoolean", ModelFile("Linear", {{"receptive_field", 1}, {"bias", 1}}, {1}), {},
                 "type must be boolean, but is number"});
    v.push_back({"LinearZeroChannels",
                 ModelFile("Linear", {{"receptive_field", 1}, {"bias", false}, {"in_channels", 0}}, {1}), {},
                 "Channel counts must be positive"});
    // Only the name of the missing key has to appear, which leaves the rest of the wording free.
    v.push_back({"MissingConfig", without("config"), {}, "config"});
    return v;
}

INSTANTIATE_TEST_SUITE_P(Table, ModelLoadErrors, ::testing::ValuesIn(LoadErrors()),
                         [](const auto& info) { return std::string(info.param.name); });

// Both the factor and the version are bad here, so the message shows which check runs first. If
// the order were swapped, the version error would be thrown instead.
TEST(ModelLoader, BuilderChecksOversampleFactorBeforeTheVersion) {
    nam::ModelData data;
    data.version = "9.9.9";
    data.architecture = "Linear";
    try {
        nam::create_dsp(data, nam::DSPLoadOptions{0, 0, 1});
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "DSPLoadOptions::oversampleFactor must be >= 1.");
    }
}

// Partial support still gives a working model. The captured output is compared whole, so losing
// one of the two checks, or adding a third, fails the test.
TEST(ModelLoader, PartialVersionLoadsAndWarnsTwice) {
    testing::internal::CaptureStderr();
    auto m = nam::create_dsp_from_json(LinearFile(1, false, {1}, "0.7.4"));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(m, nullptr);
    const std::string line = "Model config is a partially-supported version 0.7.4. Continuing with partial support.\n";
    // parse_model_json verifies, then create_dsp verifies the same data again.
    EXPECT_EQ(err, line + line);
}

TEST(ModelLoader, MetadataLevelsAndLoudnessAreApplied) {
    json j = LinearFile(1, false, {1});
    // Covers a fractional number, an integer and a null. The null leaves the output level unset
    // rather than failing the load.
    j["metadata"] = {{"loudness", -18.5}, {"input_level_dbu", 12}, {"output_level_dbu", nullptr}};
    auto m = nam::create_dsp_from_json(j);
    EXPECT_DOUBLE_EQ(m->get_loudness(), -18.5);
    EXPECT_DOUBLE_EQ(m->get_input_level(), 12.0);
    EXPECT_FALSE(m->has_output_level());

    // Metadata that isn't an object is ignored, so the model loads without levels. Asking for the
    // loudness then throws, so callers need has_loudness first.
    j["metadata"] = "none";
    auto plain = nam::create_dsp_from_json(j);
    EXPECT_FALSE(plain->has_loudness());
    EXPECT_THROW(plain->get_loudness(), std::runtime_error);
    plain->set_input_level(-3.7);
    // The level passes through a float: -3.7 comes back as about -3.70000005, so comparing with
    // the double -3.7 would fail.
    EXPECT_EQ(plain->get_input_level(), static_cast<double>(-3.7f));
}

// The overload with a ModelData argument fills it while building the model. With the rate member
// erased, both the data and the model report -1, the marker for an unknown rate. The weights are
// exact in binary, so they can be compared for equality.
TEST(ModelLoader, ModelDataReceivesTheParsedFile) {
    nam::ModelData data;
    json j = LinearFile(2, false, {0.5f, 0.25f});
    j.erase("sample_rate");
    auto m = nam::create_dsp_from_json(j, data);
    EXPECT_EQ(data.version, "0.5.0");
    EXPECT_EQ(data.architecture, "Linear");
    EXPECT_EQ(data.weights, (std::vector<float>{0.5f, 0.25f}));
    EXPECT_DOUBLE_EQ(data.expected_sample_rate, -1.0);
    EXPECT_TRUE(data.metadata.is_null());
    EXPECT_DOUBLE_EQ(m->get_expected_sample_rate(), -1.0);
    // The data alone rebuilds the same model.
    auto again = nam::create_dsp_default(data);
    EXPECT_EQ(again->get_in_channels(), 1);
}

// A rate of zero or below names no rate: the file loads exactly as one without the member,
// so it is not oversampled either.
TEST(ModelLoader, RateOfZeroOrBelowLoadsAsUnknown) {
    json wn = ModelFile("WaveNet",
                        {{"layers",
                          {{{"input_size", 1}, {"condition_size", 1}, {"channels", 1}, {"head_size", 1},
                            {"head_bias", false}, {"kernel_size", 2}, {"dilations", {1}}, {"activation", "Tanh"}}}},
                         {"head_scale", 1.0}},
                        std::vector<float>(9, 0.1f));
    // Integer and floating forms are both tried, and negative zero too, since a test on the sign
    // alone could treat it differently from 0.
    for (const json& rate : {json(-1), json(0), json(-0.0), json(-48000.0)}) {
        wn["sample_rate"] = rate;
        nam::ModelData data;
        std::unique_ptr<nam::DSP> m;
        // A factor of 2 is requested, so a rate taken as known would show up as a polyphase
        // wrapper. The last test in the file loads the same shape with a valid rate and does get
        // one.
        ASSERT_NO_THROW(m = nam::parse_model_json(wn, data, nam::DSPLoadOptions{2, 0, 1})) << rate;
        EXPECT_DOUBLE_EQ(data.expected_sample_rate, -1.0) << rate;
        EXPECT_DOUBLE_EQ(m->get_expected_sample_rate(), -1.0) << rate;
        EXPECT_EQ(dynamic_cast<nam::PolyphaseOversampledDSP*>(m.get()), nullptr) << rate;
    }
}

TEST(ModelLoader, FileLoadingIgnoresTrailingTextAndRejectsTruncatedJson) {
    const tonewell::test::TempFolder dir("nam-loader");
    const auto good = dir / "good.nam";
    const auto cut = dir / "cut.nam";
    const std::string text = LinearFile(1, true, {2.0f, 0.5f}).dump();
    // Each stream is a temporary that closes at the end of its statement, so both files are
    // complete before they are loaded. In the first, parsing has to stop after the closing brace
    // of the model and leave the rest unread.
    std::ofstream(good) << text << " trailing garbage {";
    // Half the text ends inside the object, so the parser reaches the end of the file with braces
    // still open.
    std::ofstream(cut) << text.substr(0, text.size() / 2);
    auto m = nam::create_dsp_from_file(good);
    m->reset(48000, 4);
    std::vector<double> x = {1, 2}, y(2);
    double* xp = x.data();
    double* yp = y.data();
    m->process(&xp, &yp, 2);
    // With a tap of 2 and a bias of 0.5, the inputs 1 and 2 give 2.5 and 4.5, which shows that the
    // weights were read from the file in the right order.
    EXPECT_DOUBLE_EQ(y[0], 2.5);
    EXPECT_DOUBLE_EQ(y[1], 4.5);
    // The JSON library's own exception type reaches the caller; it is not turned into a general
    // loader error.
    EXPECT_THROW(nam::create_dsp_from_file(cut), nlohmann::json::parse_error);
    try {
        nam::create_dsp_from_file(dir / "missing.nam");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Config file doesn't exist!\n");
    }
}

// Linear is already registered when the test runs, so adding it again is refused and the registry
// is left as it was.
TEST(ModelRegistry, DuplicateAndUnknownNamesAreRefused) {
    try {
        nam::register_config_parser("Linear", &nam::linear::create_linear_config);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Config parser already registered for: Linear");
    }
    EXPECT_THROW(nam::find_config_parser("Nope", json::object(), 48000), std::runtime_error);
}

// A single 1 followed by zeros makes the output spell out the taps. The blocks of 2, 1 and 2 split
// the response, so 0.25 at the third sample only appears if the history is carried from one block
// to the next.
TEST(LinearModel, ImpulseResponseIsTheKernelAndBlocksDoNotMatter) {
    auto m = nam::create_dsp_from_json(LinearFile(3, false, {1.0f, 0.5f, 0.25f}));
    m->reset(48000, 4);
    std::vector<double> x = {1, 0, 0, 0, 0};
    auto y = RunBlocks(*m, x, {2, 1, 2});
    EXPECT_EQ(y, (std::vector<double>{1, 0.5, 0.25, 0, 0}));
}

TEST(LinearModel, LongRunAcrossRewindsMatchesDirectConvolution) {
    const std::vector<float> k = {0.3f, -0.2f, 0.1f, 0.05f};
    auto m = nam::create_dsp_from_json(LinearFile(4, true, {0.3f, -0.2f, 0.1f, 0.05f, 0.01f}));
    m->reset(48000, 16);
    // 3000 samples is far more than the 4-tap field and the 16-frame block, so the history buffer
    // is used well past its first filling. The uneven blocks make its positions vary.
    const auto x = RandomSignal(3000, 8);
    auto y = RunBlocks(*m, x, {16, 5, 1, 13});
    for (size_t s = 0; s < x.size(); ++s) {
        // The reference starts from the bias and adds one product per tap. The i <= s bound treats
        // input before the first sample as silence: at s = 1 it is 0.01 + 0.3 x[1] - 0.2 x[0].
        // Inputs are narrowed to float, and the tolerance absorbs the remaining rounding.
        double ref = 0.01;
        for (size_t i = 0; i < k.size() && i <= s; ++i)
            ref += k[i] * static_cast<float>(x[s - i]);
        ASSERT_NEAR(y[s], ref, 1e-5) << s;
    }
}

// A field of 0 with no weights is a valid file. The input is nonzero, so the zeros in the output
// come from the model and not from the signal.
TEST(LinearModel, EmptyKernelLoadsAndIsSilent) {
    auto m = nam::create_dsp_from_json(LinearFile(0, false, {}));
    m->reset(48000, 4);
    auto y = RunBlocks(*m, {1, 2, 3}, {3});
    EXPECT_EQ(y, (std::vector<double>{0, 0, 0}));
}

TEST(ModelBase, BaseProcessCopiesSharedChannelsAndZeroesTheRest) {
    nam::DSP two_in(2, 1, 48000), two_out(1, 2, 48000);
    // The second output starts at 9, so it can only become zero if process writes to it; a channel
    // that was skipped would keep the 9.
    std::vector<double> a = {1, 2}, b = {3, 4}, o1(2), o2(2, 9);
    double* in2[] = {a.data(), b.data()};
    double* out1[] = {o1.data()};
    two_in.process(in2, out1, 2);
    // With two inputs and one output, the first input is copied and the second is dropped, not
    // mixed in.
    EXPECT_EQ(o1, a);
    double* in1[] = {a.data()};
    double* out2[] = {o1.data(), o2.data()};
    two_out.process(in1, out2, 2);
    EXPECT_EQ(o2, (std::vector<double>{0, 0}));
    EXPECT_THROW(nam::DSP(0, 1, 48000), std::runtime_error);
}

// The override only records block lengths, so the test sees how prewarm splits its work. 5000
// samples in blocks of 4096 take two full blocks, 8192 frames; the last is not shortened to 904.
// No reset is called first, so the block size is the one prewarm uses by itself.
TEST(ModelBase, PrewarmRunsWholeBlocksOfSilence) {
    struct Counting : nam::DSP {
        Counting() : DSP(1, 1, 48000) {}
        int prewarm_samples() override { return 5000; }
        void process(double**, double**, int n) override { frames.push_back(n); }
        std::vector<int> frames;
    } m;
    m.prewarm();
    EXPECT_EQ(m.get_max_buffer_size(), 4096);
    EXPECT_EQ(m.frames, (std::vector<int>{4096, 4096}));
}

TEST(ModelLoader, OversamplingWrapsOnlyWaveNetAndContainerFilesWithARate) {
    json wn = ModelFile("WaveNet",
                        {{"layers",
                          {{{"input_size", 1}, {"condition_size", 1}, {"channels", 1}, {"head_size", 1},
                            {"head_bias", false}, {"kernel_size", 2}, {"dilations", {1}}, {"activation", "Tanh"}}}},
                         {"head_scale", 1.0}},
                        std::vector<float>(9, 0.1f));
    // The document's rate of 48000 times the factor 2 gives the 96000 the wrapper reports. The
    // phase count follows the first option and the thread groups the third.
    auto wrapped = nam::create_dsp_from_json(wn, nam::DSPLoadOptions{2, 0, 2});
    auto* poly = dynamic_cast<nam::PolyphaseOversampledDSP*>(wrapped.get());
    ASSERT_NE(poly, nullptr);
    EXPECT_EQ(poly->get_phase_count(), 2);
    EXPECT_EQ(poly->get_thread_groups(), 2);
    EXPECT_DOUBLE_EQ(wrapped->get_expected_sample_rate(), 96000.0);
    // The same file and factor, but with the second option set to 1 the model comes back without a
    // wrapper.
    auto unwrapped = nam::create_dsp_from_json(wn, nam::DSPLoadOptions{2, 1, 1});
    EXPECT_EQ(dynamic_cast<nam::PolyphaseOversampledDSP*>(unwrapped.get()), nullptr);
    json no_rate = wn;
    // Without a known rate the factor is silently ignored, and the model loads as if no
    // oversampling had been asked for. The Linear file below is treated the same way although its
    // rate is left in place.
    no_rate.erase("sample_rate");
    EXPECT_EQ(dynamic_cast<nam::PolyphaseOversampledDSP*>(
                  nam::create_dsp_from_json(no_rate, nam::DSPLoadOptions{2, 0, 1}).get()),
              nullptr);
    EXPECT_EQ(dynamic_cast<nam::PolyphaseOversampledDSP*>(
                  nam::create_dsp_from_json(LinearFile(1, false, {1}), nam::DSPLoadOptions{2, 0, 1}).get()),
              nullptr);
}

} // namespace TONEWELL_UNITY_ID
} // namespace
