// Model files that claim more than they carry: shapes whose product is enormous, absurd
// sample rates, and paths that are not regular files. Each must be refused with a clear
// error before the loader allocates from the claim or blocks on the path.

#include "NamTestModels.h"

#include "nam/Limits.h"
#include "nam/ModelFootprint.h"
#include "nam/ModelLoader.h"
#include "nam/ModelRegistry.h"
#include "nam/wavenet/WaveNet.h"
#include "nam/wavenet/WaveNetConfig.h"
#include "tests/support/SanitizedBuild.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <future>
#include <malloc.h>
#include <ostream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace namtest;
namespace fs = std::filesystem;
using tonewell::test::kSanitized;

namespace {
namespace TONEWELL_UNITY_ID {

// Builds the JSON of one layer array with one input, one condition channel and one head output.
// Keys in extra replace the defaults whole rather than merging: passing head_size 8 overwrites the
// 1, and a nested object such as layer1x1 goes in exactly as given.
json WaveNetArray(int channels, int kernel, std::vector<int> dilations, json extra = json::object()) {
    json l = {{"input_size", 1},     {"condition_size", 1},  {"channels", channels},
              {"head_size", 1},      {"head_bias", false},   {"kernel_size", kernel},
              {"dilations", dilations}, {"activation", "Tanh"}};
    for (auto it = extra.begin(); it != extra.end(); ++it)
        l[it.key()] = it.value();
    return l;
}

// A WaveNet file with exactly the weights its layers take, so only its size can refuse it.
json ExactWaveNet(json array, double rate = 48000.0) {
    const json config = {{"layers", {array}}, {"head_scale", 1.0}};
    auto parsed = nam::wavenet::create_wavenet_config(config, rate);
    auto* wn = dynamic_cast<nam::wavenet::WaveNetConfig*>(parsed.get());
    // The count comes from the same parsed config the loader would build, so the file stays
    // consistent when a caller changes the layer shape. A wrong count would be refused for its
    // weights, and the size check would go untested.
    const auto count = nam::wavenet::expected_weight_count(wn->layer_arrays, wn->head);
    return ModelFile("WaveNet", config, std::vector<float>(static_cast<size_t>(count), 0.01f), rate);
}

// A mono WaveNet of 64 channels whose long dilation gives it a history of about 100 MiB:
// under the cap alone, over it three times over.
json LongHistoryWaveNet(double rate = 48000.0) { return ExactWaveNet(WaveNetArray(64, 4, {65536}), rate); }

// Computes the size estimate from the parsed config and the number of weights, without building a
// model. That makes it usable on documents the loader would refuse.
std::int64_t Footprint(const json& model) {
    auto config = nam::find_config_parser(model.at("architecture").get<std::string>(), model.at("config"),
                                          nam::read_sample_rate(model));
    return nam::model_footprint_bytes(*config, static_cast<std::int64_t>(model.at("weights").size()));
}

// What the child reports. A clear refusal has both flags false and the exception text in message;
// bad_alloc is also set when the child died without answering, since being killed counts as having
// allocated from the claim.
struct Outcome {
    bool loaded = false;
    bool bad_alloc = false;
    std::string message;
};

// Loads in a child process whose address space is capped a little above the 256 MiB a
// model may take, so a loader that allocates from the claim first fails there (or is
// killed) instead of reporting a refusal.
Outcome LoadInBoundedChild(const json& model, const nam::DSPLoadOptions& options) {
    // Serialised before the fork, so this text is already part of the address space the child
    // measures. Only the parse and the load count against the extra allowance.
    const std::string text = model.dump();
    int fds[2];
    if (::pipe(fds) != 0)
        return {false, false, "pipe failed"};
    // The address-space limit stays with the child, so the test process keeps its own. The child
    // leaves through _exit, which keeps it from returning into the test runner or flushing stdio
    // buffers copied from the parent.
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        // The first number in statm is the total program size in pages. If it can't be read, pages
        // stays 0 and the limit is the bare 384 MiB.
        long pages = 0;
        if (FILE* f = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(f, "%ld", &pages) != 1)
                pages = 0;
            std::fclose(f);
        }
        // The allowance is added to what the process already maps, because RLIMIT_AS counts all of
        // it. With 50000 pages of 4096 bytes the limit is 204800000 + 402653184 = 607453184 bytes.
        // The 384 MiB leaves 128 MiB above the model cap for the parsed JSON and other overhead.
        const rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (384u << 20);
        const rlimit r{limit, limit};
        ::setrlimit(RLIMIT_AS, &r);
        // The reply is one letter followed by optional text: L for loaded, B for std::bad_alloc, E
        // for any other refusal with its message.
        std::string reply;
        try {
            // Parsing is inside the try as well, so running out of memory while reading the text
            // is reported as B rather than ending the child.
            auto dsp = nam::create_dsp_from_json(nlohmann::json::parse(text), options);
            reply = dsp ? "L" : "Enull";
        } catch (const std::bad_alloc&) {
            // Must come before the std::exception handler, which would also match std::bad_alloc
            // and turn a failed allocation into an ordinary refusal.
            reply = "B";
        } catch (const std::exception& e) {
            reply = std::string("E") + e.what();
        }
        (void)!::write(fds[1], reply.data(), reply.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string reply;
    char buffer[4096];
    ssize_t n;
    // Reads until end of file, which only arrives because the parent closed its own write end
    // first. Draining the pipe before waitpid also means a child with a long message can't stall
    // on a full pipe while the parent waits for it to exit.
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0)
        reply.append(buffer, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Every path through the child's handlers writes at least one letter, so an empty reply means
    // it ended before reaching the write.
    if (reply.empty())
        return {false, true, "child died (status " + std::to_string(status) + ")"};
    return {reply[0] == 'L', reply[0] == 'B', reply.substr(1)};
}

// The model is made in the test, not when the cases are registered: every process of this
// binary registers every case, and these documents are large.
struct HugeClaim {
    // The model is a plain function pointer, which the captureless lambdas in the case list
    // convert to. expected is a substring of the refusal text, not the whole of it.
    const char* name;
    json (*model)();
    int oversample;
    std::string expected;
    // GoogleTest prints a parameter through this operator; without it, failures would show the raw
    // bytes of the struct.
    friend std::ostream& operator<<(std::ostream& os, const HugeClaim& c) { return os << c.name; }
};

class HugeClaims : public ::testing::TestWithParam<HugeClaim> {};

TEST_P(HugeClaims, AreRefusedBeforeTheClaimIsAllocated) {
    if (kSanitized)
        GTEST_SKIP() << "address-space limits do not mix with sanitizer shadow memory";
    const auto& c = GetParam();
    nam::DSPLoadOptions options;
    options.oversampleFactor = c.oversample;
    // The document is built here in the parent, outside the limit, so only the work of loading it
    // is bounded.
    const Outcome out = LoadInBoundedChild(c.model(), options);
    EXPECT_FALSE(out.loaded);
    // Checked apart from loaded, because a loader that runs out of memory also fails to load.
    // Without this line that would look like a refusal until the text comparison.
    EXPECT_FALSE(out.bad_alloc) << "allocated from the claim: " << out.message;
    EXPECT_NE(out.message.find(c.expected), std::string::npos) << out.message;
}

// Starts at the unit, so the computed number in front of it is not pinned and the estimate may
// change without breaking these cases.
const std::string kOverCap = "MiB, more than the 256 MiB a model may take";

std::vector<HugeClaim> HugeClaimCases() {
    std::vector<HugeClaim> v;
    // A full kernel over 64 channels: every history is 32 x the field long.
    v.push_back({"LinearOverSixtyFourChannels",
                 [] {
                     // The weight list matches the field of 100000, so the histories are what
                     // break the cap: 64 x 32 x 100000 is 204.8 million floats, about 781 MiB.
                     return ModelFile("Linear", {{"receptive_field", 100000}, {"bias", false}, {"in_channels", 64}},
                                      std::vector<float>(100000, 0.0f));
                 },
                 1, kOverCap});
    // Three weights, but its input history alone (64 channels x 32 x 65536) is 512 MiB.
    v.push_back({"ConvNetThreeWeightsLongDilation",
                 [] {
                     // The expected text is about the weight count, not the cap: three values
                     // don't fit this shape, and that has to be noticed before the input history
                     // is allocated.
                     return ModelFile("ConvNet",
                                      {{"channels", 1}, {"dilations", {65536}}, {"batchnorm", false},
                                       {"activation", "Tanh"}, {"in_channels", 64}},
                                      {0.1f, 0.2f, 0.3f});
                 },
                 1, "Didn't touch all the weights when initializing ConvNet"});
    // Grouped taps are few in the file but stored dense: 5 x 8192 x 4096 floats.
    v.push_back({"WaveNetGroupedConvolutionStoredDense",
                 [] {
                     // With 4096 groups the file needs only 5 x 8192 x 4096 / 4096 = 40960 taps
                     // for this convolution, while the dense form takes 167772160 floats, or 640
                     // MiB. Gating doubles the 4096 channels to 8192 outputs.
                     return ExactWaveNet(WaveNetArray(
                         4096, 5, {1},
                         {{"gated", true}, {"groups_input", 4096}, {"layer1x1", {{"active", false}, {"groups", 1}}}}));
                 },
                 1, kOverCap});
    // Each submodel fits; together they do not.
    v.push_back({"ContainerOfThreeLargeSubmodels",
                 [] {
                     // The container has no weights of its own. One such submodel is shown to fit
                     // by the ModelFootprint test below, so this refusal has to come from the sum.
                     return ModelFile("SlimmableContainer",
                                      {{"submodels",
                                        {{{"max_value", 0.3}, {"model", LongHistoryWaveNet()}},
                                         {{"max_value", 0.6}, {"model", LongHistoryWaveNet()}},
                                         {{"max_value", 1.0}, {"model", LongHistoryWaveNet()}}}}},
                                      {});
                 },
                 1, kOverCap});
    // One copy fits; four polyphase copies do not.
    v.push_back({"OversampledFourTimes", [] { return LongHistoryWaveNet(); }, 4, kOverCap});
    // Each layer after the first would need 4 x 4096 x 8192 gate weights, 512 MiB as floats, and
    // there are 4096 layers. The single value present has to be compared with that claim before
    // any layer is sized.
    v.push_back({"LstmManyLayersFewWeights",
                 [] {
                     return ModelFile("LSTM", {{"num_layers", 4096}, {"input_size", 1}, {"hidden_size", 4096}},
                                      {1.0f});
                 },
                 1, "LSTM: weight list holds 1 values"});
    return v;
}

// The last argument names each test after its case instead of its index, so a filter can pick one
// out. GoogleTest requires these names to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, HugeClaims, ::testing::ValuesIn(HugeClaimCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Keeps the premise of the container and oversampling cases true. If the estimate of one model
// rose above the cap, those cases would still be refused, but no longer because of the sum or the
// copies.
TEST(ModelFootprint, OneLongHistorySubmodelIsUnderTheCapAndThreeAreOver) {
    const std::int64_t one = Footprint(LongHistoryWaveNet());
    EXPECT_LT(one, nam::kMaxModelBytes);
    EXPECT_GT(3 * one, nam::kMaxModelBytes);
}

// Holds the document itself rather than a function that makes it, since these models have only
// thousands of weights.
struct SlowPrewarm {
    const char* name;
    json model;
    friend std::ostream& operator<<(std::ostream& os, const SlowPrewarm& c) { return os << c.name; }
};

class SlowPrewarms : public ::testing::TestWithParam<SlowPrewarm> {};

const std::string kSlowPrewarm = "multiply-adds, more than the 2000000000 a model may take";

// Small files under the size cap whose prewarm would run for minutes: refused by the size
// check the cache makes before building, and by the loader before its prewarm starts.
TEST_P(SlowPrewarms, AreRefusedBeforeThePrewarm) {
    const json& model = GetParam().model;
    // Rules out the size cap as the reason, so the refusals below can only be put down to the
    // prewarm limit.
    ASSERT_LT(Footprint(model), nam::kMaxModelBytes);
    // check_model_footprint takes the parsed data rather than JSON, so the fields are filled by
    // hand and no loader code runs before the check.
    nam::ModelData data;
    data.version = model.at("version").get<std::string>();
    data.architecture = model.at("architecture").get<std::string>();
    data.config = model.at("config");
    data.weights = model.at("weights").get<std::vector<float>>();
    data.expected_sample_rate = 48000.0;
    // Stays in place when nothing is thrown, so the failure output says the model was accepted.
    std::string message = "accepted";
    try {
        nam::check_model_footprint(data);
    } catch (const std::exception& e) {
        message = e.what();
    }
    // A fatal assertion on purpose: if the check let the model through, the load below could spend
    // minutes in its prewarm, so the test stops here.
    ASSERT_NE(message.find(kSlowPrewarm), std::string::npos) << message;
    // rfind with position 0 can only match at the start, which makes this a prefix test.
    EXPECT_EQ(message.rfind("Model prewarm needs ", 0), 0u) << message;
    try {
        nam::create_dsp_from_json(model);
        ADD_FAILURE() << "loaded";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find(kSlowPrewarm), std::string::npos) << e.what();
    }
}

// Both shapes are cheap to store and dear to run. The ConvNet needs 2048 x 3800 = 7782400 frames
// through 2048 blocks of two taps, about 31.9 billion multiply-adds. The WaveNet needs 1023 x 1025
// = 1048575 frames through 1024 taps of 4 x 4 channels, about 17.2 billion. The limit is 2
// billion.
std::vector<SlowPrewarm> SlowPrewarmCases() {
    // 2048 one-channel blocks of dilation 3800: 6146 weights, 7.8M prewarm frames.
    json convnet = ModelFile("ConvNet",
                             {{"channels", 1},
                              {"dilations", std::vector<int>(2048, 3800)},
                              {"batchnorm", false},
                              {"activation", "Tanh"}},
                             std::vector<float>(2048 * 3 + 2, 0.01f));
    // One layer of kernel 1024 at dilation 1025: a field of a million frames.
    return {{"ConvNetManyLongBlocks", convnet}, {"WaveNetWideKernelLongDilation", ExactWaveNet(WaveNetArray(4, 1024, {1025}))}};
}

INSTANTIATE_TEST_SUITE_P(Table, SlowPrewarms, ::testing::ValuesIn(SlowPrewarmCases()),
                         [](const auto& info) { return std::string(info.param.name); });

struct RealModel {
    const char* name;
    json model;
    friend std::ostream& operator<<(std::ostream& os, const RealModel& c) { return os << c.name; }
};

class RealModels : public ::testing::TestWithParam<RealModel> {};

// Large blocks are mapped separately by the allocator and appear in hblkhd, not in uordblks. Both
// are needed, or the long histories of a model would go uncounted.
std::int64_t HeapInUse() {
    const struct mallinfo2 m = ::mallinfo2();
    return static_cast<std::int64_t>(m.uordblks + m.hblkhd);
}

// The count must cover what a built and prewarmed model really keeps, and real shapes
// must stay far below the cap.
TEST_P(RealModels, FootprintCoversWhatTheBuiltModelHoldsAndIsFarBelowTheCap) {
    const json& model = GetParam().model;
    const std::int64_t estimate = Footprint(model);
    // An eighth of the cap is 32 MiB. This runs before the skip, so sanitized builds still check
    // the estimate.
    EXPECT_LT(estimate, nam::kMaxModelBytes / 8);
    if (kSanitized)
        GTEST_SKIP() << "the sanitizer allocator does not report through mallinfo2";
    // Taken after the estimate, so the temporary config it parsed is already freed and doesn't
    // shift the baseline.
    const std::int64_t before = HeapInUse();
    auto dsp = nam::create_dsp_from_json(model);
    // Read while dsp is still alive, so the difference is what the model keeps after its prewarm,
    // not the peak during it.
    const std::int64_t held = HeapInUse() - before;
    ASSERT_TRUE(dsp);
    EXPECT_LE(held, estimate) << "the model holds more than was counted";
    // Small models mostly hold the prewarm blocks the count includes, freed again after.
    if (estimate > (std::int64_t{1} << 20)) {
        EXPECT_GT(held, estimate / 8) << "the count is far off what the model holds";
    }
}

// Two chained arrays whose sizes must agree: the second takes 16 inputs because the first has 16
// channels, and the first has a head of 8 to match the second's 8 channels. The dilations sum to
// 1023, so with kernel 3 each array looks back 2046 frames.
json StandardWaveNet() {
    const json a1 = WaveNetArray(16, 3, {1, 2, 4, 8, 16, 32, 64, 128, 256, 512},
                                 {{"head_size", 8}, {"gated", false}});
    json a2 = WaveNetArray(8, 3, {1, 2, 4, 8, 16, 32, 64, 128, 256, 512}, {{"input_size", 16}, {"head_bias", true}});
    a2["condition_size"] = 1;
    const json config = {{"layers", {a1, a2}}, {"head_scale", 0.02}};
    auto parsed = nam::wavenet::create_wavenet_config(config, 48000.0);
    auto* wn = dynamic_cast<nam::wavenet::WaveNetConfig*>(parsed.get());
    const auto count = nam::wavenet::expected_weight_count(wn->layer_arrays, wn->head);
    return ModelFile("WaveNet", config, RandomWeights(static_cast<size_t>(count), 7, 0.05f));
}

// The weight counts are written out by hand and must match the shape, or the loader refuses the
// file. Lstm1x16 takes 4 x 16 x 17 gate weights, 6 x 16 more for the layer and 17 for the output,
// 1201 in all. In Lstm3x32 the second and third layers take 32 inputs instead of 1, hence the
// factor 64 instead of 33.
INSTANTIATE_TEST_SUITE_P(
    Shapes, RealModels,
    ::testing::Values(
        RealModel{"StandardWaveNet", StandardWaveNet()},
        RealModel{"Lstm1x16", ModelFile("LSTM", {{"num_layers", 1}, {"input_size", 1}, {"hidden_size", 16}},
                                        RandomWeights(4 * 16 * 17 + 6 * 16 + 17, 3))},
        RealModel{"Lstm3x32", ModelFile("LSTM", {{"num_layers", 3}, {"input_size", 1}, {"hidden_size", 32}},
                                        RandomWeights(4 * 32 * 33 + 2 * 4 * 32 * 64 + 3 * 6 * 32 + 33, 4, 0.1f))},
        RealModel{"ConvNet", ModelFile("ConvNet",
                                       {{"channels", 16},
                                        {"dilations", {1, 2, 4, 8, 16, 32, 64, 128, 256, 512}},
                                        {"batchnorm", true},
                                        {"activation", "Tanh"}},
                                       RandomWeights(2 * 16 * 1 + 9 * 2 * 16 * 16 + 10 * (4 * 16 + 1) + 17, 5))},
        RealModel{"Linear1024", ModelFile("Linear", {{"receptive_field", 1024}, {"bias", true}},
                                          RandomWeights(1025, 6))}),
    [](const auto& info) { return std::string(info.param.name); });

// One rate claim and its outcome, with expected doubling as a marker: 0 asks for a refusal, and
// other values are compared with the rate the built model reports.
struct RateCase {
    const char* name;
    json rate;  // null: no "sample_rate" member
    double expected;  // 0: refused; -1: no rate known
    friend std::ostream& operator<<(std::ostream& os, const RateCase& c) { return os << c.name; }
};

class ClaimedRates : public ::testing::TestWithParam<RateCase> {};

TEST_P(ClaimedRates, PositiveRatesOutsideEightTo384kHzAreRefused) {
    const auto& c = GetParam();
    json model = ModelFile("LSTM", {{"num_layers", 1}, {"input_size", 1}, {"hidden_size", 2}},
                           RandomWeights(4 * 2 * 3 + 12 + 3, 1), -1.0);
    if (!c.rate.is_null())
        model["sample_rate"] = c.rate;
    if (c.expected == 0.0) {
        try {
            nam::create_dsp_from_json(model);
            FAIL() << "loaded";
        } catch (const std::runtime_error& e) {
            // Only std::runtime_error is caught, so an exception of another kind fails the test
            // even if its text matches.
            EXPECT_NE(std::string(e.what()).find("Model sample rate out of range"), std::string::npos) << e.what();
        }
        return;
    }
    auto dsp = nam::create_dsp_from_json(model);
    EXPECT_EQ(dsp->get_expected_sample_rate(), c.expected);
}

// Both ends of the range are inclusive: 8000 and 384000 load, 7999.5 and 384001 do not. Zero and
// negative values are not refused; they load with the rate reported as -1, the same as a file
// without the member.
INSTANTIATE_TEST_SUITE_P(Table, ClaimedRates,
                         ::testing::Values(RateCase{"Absent", nullptr, -1.0}, RateCase{"Lowest", 8000, 8000.0},
                                           RateCase{"Common", 48000.0, 48000.0},
                                           RateCase{"Highest", 384000, 384000.0},
                                           RateCase{"TeraHertz", 1e12, 0.0}, RateCase{"GigaHertz", 1e9, 0.0},
                                           RateCase{"JustAbove", 384001, 0.0}, RateCase{"JustBelow", 7999.5, 0.0},
                                           RateCase{"Five", 5, 0.0}, RateCase{"Zero", 0, -1.0},
                                           RateCase{"MinusOne", -1, -1.0}, RateCase{"Negative", -48000, -1.0}),
                         [](const auto& info) { return std::string(info.param.name); });

// The container's own rate of 48000 is valid, so only the rate inside the submodel can cause the
// refusal.
TEST(ClaimedRates, ASubmodelWithAnAbsurdRateIsRefusedToo) {
    json sub = ModelFile("Linear", {{"receptive_field", 1}, {"bias", false}}, {1.0f}, 1e12);
    const json model =
        ModelFile("SlimmableContainer", {{"submodels", {{{"max_value", 1.0}, {"model", sub}}}}}, {}, 48000.0);
    EXPECT_THROW(nam::create_dsp_from_json(model), std::runtime_error);
}

using TempDir = tonewell::test::TempFolder;

// Turns a load into a string, so tests can compare the exact error text. A successful load gives
// "loaded", which matches none of the expected messages.
std::string LoadError(const fs::path& path) {
    try {
        nam::create_dsp_from_file(path);
        return "loaded";
    } catch (const std::exception& e) {
        return e.what();
    }
}

TEST(ModelFilePaths, AFifoIsRefusedAtOnceInsteadOfWaitingForAWriter) {
    TempDir dir;
    const fs::path fifo = dir.path() / "model.nam";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The load runs on another thread because opening a FIFO for reading can block until a writer
    // appears. The test can then time out instead of hanging.
    auto pending = std::async(std::launch::async, [&] { return LoadError(fifo); });
    const bool finished = pending.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!finished) {
        // Let the stuck open return so the test can end.
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0)
            ::close(fd);
    }
    // Comes after the release above because a failed assertion returns at once, and the destructor
    // of a std::async future waits for its thread. With the loader still stuck in open, the test
    // would never end.
    ASSERT_TRUE(finished) << "the loader blocked on a FIFO";
    EXPECT_EQ(pending.get(), "Model file is not a regular file");
}

// make receives the test's own temporary folder and returns the path to load, creating whatever
// the case needs there.
struct PathCase {
    const char* name;
    std::function<fs::path(const fs::path& dir)> make;
    std::string expected;
    friend std::ostream& operator<<(std::ostream& os, const PathCase& c) { return os << c.name; }
};

class ModelPaths : public ::testing::TestWithParam<PathCase> {};

TEST_P(ModelPaths, GiveAClearError) {
    TempDir dir;
    EXPECT_EQ(LoadError(GetParam().make(dir.path())), GetParam().expected);
}

// The texts are compared in full, so the newline that ends the missing-file message is part of the
// expectation. A missing parent folder gives the same message as a missing file.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ModelPaths,
    ::testing::Values(
        PathCase{"Missing", [](const fs::path& d) { return d / "none.nam"; }, "Config file doesn't exist!\n"},
        PathCase{"MissingFolder", [](const fs::path& d) { return d / "none" / "a.nam"; },
                 "Config file doesn't exist!\n"},
        PathCase{"Folder", [](const fs::path& d) { return d; }, "Model file is not a regular file"},
        PathCase{"EndlessDevice", [](const fs::path&) { return fs::path("/dev/zero"); },
                 "Model file is not a regular file"},
        PathCase{"OverSizeLimit",
                 [](const fs::path& d) {
                     const fs::path p = d / "big.nam";
                     { std::ofstream(p) << "{}"; }
                     // One byte past the limit, the smallest size that must be refused. Growing
                     // the file this way pads it with zeros, so 64 MiB need not be written. The
                     // inner braces above close the stream first, so its text is on disk before
                     // the resize.
                     fs::resize_file(p, static_cast<std::uintmax_t>(nam::kMaxModelFileBytes) + 1);
                     return p;
                 },
                 "Model file is larger than 64 MiB"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ModelFileText, TooManyValuesAreRefusedWhileParsing) {
    std::string text = "{\"weights\":[";
    // One more than the limit in array elements alone, so the test holds whether or not the
    // enclosing array and object are counted too.
    const std::int64_t n = nam::kMaxModelJsonValues + 1;
    // Each value after the first adds two characters, so the text comes to 2n + 13, and the
    // reserve of 2n + 16 avoids regrowing it.
    text.reserve(static_cast<size_t>(n) * 2 + 16);
    for (std::int64_t i = 0; i < n; ++i)
        text += i == 0 ? "0" : ",0";
    text += "]}";
    try {
        nam::parse_model_text(text);
        FAIL() << "parsed";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("JSON values"), std::string::npos) << e.what();
    }
    // The same shape with three values parses, which shows that the count caused the refusal and
    // not the form of the text.
    EXPECT_NO_THROW(nam::parse_model_text("{\"weights\":[1,2,3]}"));
}

} // namespace TONEWELL_UNITY_ID
} // namespace
