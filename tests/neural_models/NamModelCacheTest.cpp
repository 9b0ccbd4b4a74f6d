/*
 * Checks a process-wide model cache that parses a file once and then builds a separate model
 * instance for each request, on either the fused engine or the library's own. The tests write
 * model files into a scratch folder, load them through the cache, and judge the result by the
 * cache's counters, the log, the dynamic type of the model and the audio it plays. Since the
 * cache's state is static, the fixture puts setting, budget, entries and counters back around each
 * of its tests. The engine variable is read once per process, so its cases start this binary again
 * and learn the outcome from the exit status and a marker file.
 */
#include "effects/neural/models/FusedContainer.h"
#include "effects/neural/models/FusedWaveNet.h"
#include "platform/CpuFeatures.h"
#include "effects/neural/models/NamModelCache.h"

#include "tests/support/ModelFiles.h"

#include "platform/Log.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

using nlohmann::json;
namespace fs = std::filesystem;

// One array with two layers of three channels, a shape the fused engine accepts. Tests that expect
// a fused model depend on that.
const std::vector<ArrayShape> kSmall{{1, 3, 1, 3, {1, 2}, true, 1, "Tanh"}};
// A PReLU with two slopes over three channels: the library picks a slope by a value's place in
// its block, which the fused engine does not follow, so it refuses the shape.
json PReLUDocument() {
    json doc = WaveNetDocument(kSmall, 5);
    doc["config"]["layers"][0]["activation"] = {{"type", "PReLU"}, {"negative_slopes", {0.1, 0.2}}};
    return doc;
}

// Resets the model and feeds it a fixed sine in blocks of at most 128 frames; n = 300 would give
// 128, 128 and 44. The reset and the fixed block pattern let two runs be compared bit for bit.
std::vector<double> Play(nam::DSP& model, int n = 256) {
    model.reset(48000.0, 128);
    std::vector<double> in(n), out(n);
    for (int i = 0; i < n; ++i)
        in[i] = 0.5 * std::sin(0.05 * i);
    for (int done = 0; done < n; done += 128) {
        // process takes an array of channel pointers, so the address of one pointer stands for a
        // mono signal.
        double* ip = in.data() + done;
        double* op = out.data() + done;
        model.process(&ip, &op, std::min(128, n - done));
    }
    return out;
}

class NamModelCacheTest : public ::testing::Test {
protected:
    // The counters are cleared last, so that a test starts from zero whatever the calls before it
    // did to them.
    void SetUp() override {
        NamModelCache::SetFusedEngineSetting(true);
        NamModelCache::SetBudgetBytes(NamModelCache::kDefaultBudgetBytes);
        NamModelCache::Clear();
        NamModelCache::ResetStats();
    }
    // Undoes what a test changed, because tests outside this fixture may run later in the same
    // process and would inherit a tiny budget or a switched-off engine.
    void TearDown() override {
        NamModelCache::SetFusedEngineSetting(true);
        NamModelCache::SetBudgetBytes(NamModelCache::kDefaultBudgetBytes);
        NamModelCache::Clear();
    }
    fs::path Write(const std::string& name, const json& doc) {
        const fs::path p = folder_ / name;
        WriteText(p, doc.dump());
        return p;
    }
    // A fixture object is made per test, so each test has its own folder and a repeated name such
    // as "a.nam" is a different path to the cache.
    ScratchFolder folder_{"cache"};
};

TEST_F(NamModelCacheTest, MissingFileGivesNullAndTouchesNothing) {
    ScopedLogCapture log;
    EXPECT_EQ(NamModelCache::CreateDSP(folder_ / "absent.nam"), nullptr);
    const auto s = NamModelCache::GetStats();
    EXPECT_EQ(s.entries, 0u);
    EXPECT_EQ(s.hits + s.misses, 0u);
    // An absent file is told apart from a broken one: the caller gets null, but no error line is
    // written.
    EXPECT_FALSE(log.Contains("ERROR"));
}

TEST_F(NamModelCacheTest, ParsesOncePerFileVersionAndGivesIndependentInstances) {
    const fs::path p = Write("a.nam", WaveNetDocument(kSmall, 1));
    auto first = NamModelCache::CreateDSP(p);
    auto second = NamModelCache::CreateDSP(p);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first.get(), second.get());
    auto s = NamModelCache::GetStats();
    EXPECT_EQ(s.misses, 1u);
    EXPECT_EQ(s.hits, 1u);
    EXPECT_EQ(s.entries, 1u);
    // Creations count instances while misses count parses, hence two here against one miss.
    EXPECT_EQ(s.fused_creations, 2u);
    // Independent state: running one does not move the other.
    const std::vector<double> a = Play(*first);
    const std::vector<double> b = Play(*second);
    EXPECT_EQ(a, b);

    // Another spelling of the same file shares the entry through canonicalisation.
    fs::create_directories(folder_ / "sub");
    // The folder "sub" has to exist, or the file system could not resolve the path that goes
    // through it and back.
    auto third = NamModelCache::CreateDSP(folder_ / "sub" / ".." / "a.nam");
    ASSERT_NE(third, nullptr);
    s = NamModelCache::GetStats();
    EXPECT_EQ(s.hits, 2u);
    EXPECT_EQ(s.entries, 1u);
}

TEST_F(NamModelCacheTest, ChangedFileIsParsedAgainAndSameSizeAndTimeIsServedFromTheEntry) {
    const fs::path p = Write("m.nam", WaveNetDocument(kSmall, 1));
    // The temporary pointer lives to the end of the full expression, so the model outlasts the
    // Play call.
    const std::vector<double> v1 = Play(*NamModelCache::CreateDSP(p));

    // New content of a different size.
    json other = WaveNetDocument(kSmall, 2);
    // The added metadata makes the size differ, so the change is noticed even if both writes fall
    // within one step of the file clock.
    other["metadata"] = {{"name", "second take"}};
    WriteText(p, other.dump());
    const std::vector<double> v2 = Play(*NamModelCache::CreateDSP(p));
    auto s = NamModelCache::GetStats();
    EXPECT_EQ(s.misses, 2u);
    EXPECT_EQ(s.hits, 0u);
    // The new parse replaces the entry of that path; the old version does not stay beside it.
    EXPECT_EQ(s.entries, 1u);
    EXPECT_NE(v1, v2);

    // Same size and same time cannot be told apart, so the entry is used.
    const auto made_time = fs::last_write_time(p);
    std::string altered = other.dump();
    // Both names have 11 characters, which keeps the size as it was while the content changes.
    altered.replace(altered.find("second take"), 11, "second tale");
    WriteText(p, altered);
    // The time is put back after the write, since writing sets it anew.
    fs::last_write_time(p, made_time);
    NamModelCache::ResetStats();
    ASSERT_NE(NamModelCache::CreateDSP(p), nullptr);
    s = NamModelCache::GetStats();
    EXPECT_EQ(s.hits, 1u);
    EXPECT_EQ(s.misses, 0u);

    // A newer time alone is a change.
    fs::last_write_time(p, made_time + std::chrono::seconds(5));
    // Five seconds is well above the coarse time steps some file systems store, so the new time is
    // sure to read as different.
    ASSERT_NE(NamModelCache::CreateDSP(p), nullptr);
    EXPECT_EQ(NamModelCache::GetStats().misses, 1u);
}

TEST_F(NamModelCacheTest, BudgetEvictsLeastRecentlyUsedFirst) {
    NamModelCache::SetFusedEngineSetting(false);  // no packed bytes: entries are parse estimates only
    const fs::path a = Write("a.nam", WaveNetDocument(kSmall, 1));
    const fs::path b = Write("b.nam", WaveNetDocument(kSmall, 2));
    const fs::path c = Write("c.nam", WaveNetDocument(kSmall, 3));
    ASSERT_NE(NamModelCache::CreateDSP(a), nullptr);
    const std::uint64_t one = NamModelCache::GetStats().total_bytes;
    ASSERT_GT(one, 0u);
    // If one entry takes 1000 bytes, the budget is 2500: two entries fit, and a third brings the
    // total to about 3000 and pushes one out. The spare half absorbs small differences in size
    // between the files.
    NamModelCache::SetBudgetBytes(2 * one + one / 2);  // room for two (all three are about the same size)
    ASSERT_NE(NamModelCache::CreateDSP(b), nullptr);
    // Without this second load a would be the oldest entry and would go in place of b.
    ASSERT_NE(NamModelCache::CreateDSP(a), nullptr);  // a is now the most recent
    ASSERT_NE(NamModelCache::CreateDSP(c), nullptr);  // b goes
    auto s = NamModelCache::GetStats();
    EXPECT_EQ(s.evictions, 1u);
    EXPECT_EQ(s.entries, 2u);
    EXPECT_LE(s.total_bytes, NamModelCache::GetBudgetBytes());
    NamModelCache::ResetStats();
    // The two kept files are asked for first. Loading b earlier would evict one of them and spoil
    // the hit count.
    NamModelCache::CreateDSP(a);
    NamModelCache::CreateDSP(c);
    EXPECT_EQ(NamModelCache::GetStats().hits, 2u);
    NamModelCache::CreateDSP(b);
    EXPECT_EQ(NamModelCache::GetStats().misses, 1u);

    // Lowering the budget evicts at once.
    NamModelCache::SetBudgetBytes(one + one / 2);
    EXPECT_EQ(NamModelCache::GetStats().entries, 1u);
}

TEST_F(NamModelCacheTest, FileLargerThanTheBudgetStillLoadsButIsNotKept) {
    const fs::path p = Write("big.nam", WaveNetDocument(kSmall, 1));
    // Sixteen bytes is less than the parsed file takes, so the entry cannot stay once it is made;
    // the model handed out must live without it.
    NamModelCache::SetBudgetBytes(16);
    auto model = NamModelCache::CreateDSP(p);
    ASSERT_NE(model, nullptr);
    EXPECT_FALSE(Play(*model).empty());
    auto s = NamModelCache::GetStats();
    EXPECT_EQ(s.entries, 0u);
    EXPECT_EQ(s.total_bytes, 0u);
    // Dropping the oversized entry counts as an eviction, although nothing else was in the cache.
    EXPECT_EQ(s.evictions, 1u);
    NamModelCache::CreateDSP(p);
    // The counters run on from the first load, so two misses mean that the file was parsed again.
    EXPECT_EQ(NamModelCache::GetStats().misses, 2u);
}

TEST_F(NamModelCacheTest, EngineChoiceFollowsShapeAndSetting) {
    const fs::path fusedFile = Write("f.nam", WaveNetDocument(kSmall, 1));
    const fs::path refusedFile = Write("g.nam", PReLUDocument());

    NamModelCache::SetFusedEngineSetting(false);
    auto core = NamModelCache::CreateDSP(fusedFile);
    ASSERT_NE(core, nullptr);
    EXPECT_EQ(dynamic_cast<fusedwavenet::FusedWaveNet*>(core.get()), nullptr);
    // Taken while the entry holds just the parsed file, as the base for seeing the packed form
    // added to it later.
    const std::uint64_t unpacked = NamModelCache::GetStats().total_bytes;

    NamModelCache::SetFusedEngineSetting(true);
    // The entry made with the engine off is used again: the setting picks the engine for each
    // creation and is not part of what identifies an entry.
    auto fused = NamModelCache::CreateDSP(fusedFile);  // hit, packed on first fused use
    ASSERT_NE(dynamic_cast<fusedwavenet::FusedWaveNet*>(fused.get()), nullptr);
    auto s = NamModelCache::GetStats();
    EXPECT_EQ(s.hits, 1u);
    EXPECT_GT(s.total_bytes, unpacked);
    EXPECT_EQ(s.core_creations, 1u);
    EXPECT_EQ(s.fused_creations, 1u);

    // Both engines compute the same function.
    const std::vector<double> a = Play(*core), b = Play(*fused);
    for (size_t i = 0; i < a.size(); ++i)
        ASSERT_NEAR(a[i], b[i], 1e-5) << i;

    // A refused shape comes from the library every time, and packing adds nothing.
    for (int i = 0; i < 2; ++i) {
        auto g = NamModelCache::CreateDSP(refusedFile);
        ASSERT_NE(g, nullptr);
        EXPECT_EQ(dynamic_cast<fusedwavenet::FusedWaveNet*>(g.get()), nullptr);
    }
    s = NamModelCache::GetStats();
    // One library model from the start of the test and two from the loop make three.
    EXPECT_EQ(s.core_creations, 3u);
    EXPECT_EQ(s.fused_creations, 1u);
}

// A model with a condition model is served on the fused road, each instance with its own
// condition model: one row, and two rows that FiLMs in groups read too.
TEST_F(NamModelCacheTest, ConditionModelsTakeTheFusedRoad) {
    // Both are needed: a fused vector kernel in the build and a processor setting that allows it.
    if (!fusedwavenet::HasFusedKernel() || !platform::UseAvx2Fma())
        GTEST_SKIP() << "the cache takes the fused road only with AVX2/FMA";
    json oneRow = WaveNetDocument(kSmall, 2);
    oneRow["config"]["condition_dsp"] = ConditionModel(true);
    std::vector<ArrayShape> filmed = kSmall;
    filmed[0].films = 0x27;
    filmed[0].film_groups = 2;
    json twoRows = WithConditionRows(WaveNetDocument(filmed, 2), filmed, 2, 4);
    twoRows["config"]["condition_dsp"] = ConditionModel(true, 48000.0, 41, 2);
    // Gives each document its own file name, so the second is not taken for a new version of the
    // first.
    int index = 0;
    for (const json& doc : {oneRow, twoRows}) {
        SCOPED_TRACE(index);
        NamModelCache::SetFusedEngineSetting(true);
        const fs::path file = Write("conditioned" + std::to_string(index++) + ".nam", doc);
        // The counters are not reset between the two documents, so the check below uses the
        // difference.
        const auto createdBefore = NamModelCache::GetStats().fused_creations;
        auto first = NamModelCache::CreateDSP(file);
        auto second = NamModelCache::CreateDSP(file);
        ASSERT_NE(dynamic_cast<fusedwavenet::FusedWaveNet*>(first.get()), nullptr);
        ASSERT_NE(dynamic_cast<fusedwavenet::FusedWaveNet*>(second.get()), nullptr);
        EXPECT_EQ(NamModelCache::GetStats().fused_creations - createdBefore, 2u);
        // Instances share no state: blocks of the two taken in turns, the second fed silence,
        // leave the first's output what it is alone.
        const std::vector<double> a = Play(*first);
        // The first model has just played, so it is reset to start from the same state as in the
        // run it is compared with.
        first->reset(48000.0, 128);
        second->reset(48000.0, 128);
        std::vector<double> in(256), turns(256), silence(128, 0.0), scratch(128);
        for (int i = 0; i < 256; ++i)
            in[i] = 0.5 * std::sin(0.05 * i);
        for (int done = 0; done < 256; done += 128) {
            double* ip = in.data() + done;
            double* op = turns.data() + done;
            double* sp = silence.data();
            double* xp = scratch.data();
            first->process(&ip, &op, 128);
            second->process(&sp, &xp, 128);
        }
        // Exact equality is fair here: same engine, same input, same blocks. If the instances
        // shared a history or a condition model, the silence fed to the second would show up in
        // the first.
        EXPECT_EQ(turns, a);
        // The next document needs the fused road again, which the top of the loop switches back
        // on.
        NamModelCache::SetFusedEngineSetting(false);
        const std::vector<double> general = Play(*NamModelCache::CreateDSP(file));
        for (size_t i = 0; i < a.size(); ++i)
            ASSERT_NEAR(a[i], general[i], 1e-4) << i;
    }
}

// Without the vector kernel the fused engine would run its portable loops, slower than
// the library on the same file: the cache then serves the library's model.
TEST_F(NamModelCacheTest, WithoutTheVectorKernelTheLibraryServesEveryShape) {
    const fs::path fusedFile = Write("f.nam", WaveNetDocument(kSmall, 1));
    platform::ForceScalarKernels(true);
    auto model = NamModelCache::CreateDSP(fusedFile);
    // The override is lifted before the first assertion. A failing ASSERT returns from the test at
    // once and would leave the whole process on scalar kernels.
    platform::ForceScalarKernels(false);
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(dynamic_cast<fusedwavenet::FusedWaveNet*>(model.get()), nullptr);
    EXPECT_EQ(NamModelCache::GetStats().fused_creations, 0u);
    if (platform::CpuHasAvx2Fma()) {
        // The same file, already cached from the scalar load, now gives a fused model: the
        // processor check is made at creation and not frozen into the entry.
        auto fused = NamModelCache::CreateDSP(fusedFile);
        EXPECT_NE(dynamic_cast<fusedwavenet::FusedWaveNet*>(fused.get()), nullptr);
    }
}

TEST_F(NamModelCacheTest, SettingChangesAreLoggedOnce) {
    ScopedLogCapture log;
    // SetUp has already switched the setting on, so this call changes nothing.
    NamModelCache::SetFusedEngineSetting(true);  // unchanged: nothing
    EXPECT_EQ(log.Text(), "");
    NamModelCache::SetFusedEngineSetting(false);
    NamModelCache::SetFusedEngineSetting(false);
    NamModelCache::SetFusedEngineSetting(true);
    // Four calls give two lines, one for each real change.
    EXPECT_EQ(log.Text(), "[NamModelCache] Fast NAM Engine setting off\n[NamModelCache] Fast NAM Engine setting on\n");
}

// One faulty file: its raw text, written as it stands, and a fragment that the log must contain.
struct BrokenCase {
    std::string name;
    std::string text;
    std::string message;  // part of the logged error
};

// GoogleTest finds this by argument lookup and prints the short name in place of the whole case
// with its long file text.
void PrintTo(const BrokenCase& c, std::ostream* os) { *os << c.name; }

json RatedDocument(double rate) {
    json doc = WaveNetDocument(kSmall, 1);
    doc["sample_rate"] = rate;
    return doc;
}

// Builds the faulty files, for the larger part by changing one thing in a document that loads, so
// that the expected message can be traced to that change.
std::vector<BrokenCase> BrokenCases() {
    json noWeights = WaveNetDocument(kSmall, 1);
    noWeights.erase("weights");
    json badVersion = WaveNetDocument(kSmall, 1);
    badVersion["version"] = "9.1.0";
    json textWeights = WaveNetDocument(kSmall, 1);
    // A single string among the numbers is enough for the weight list to fail to convert.
    textWeights["weights"][3] = "x";
    // Two weights fewer than the shape takes.
    json shortWeights = WaveNetDocument(kSmall, 1, 48000.0, -2);
    json noConfig = WaveNetDocument(kSmall, 1);
    noConfig.erase("config");
    json conditionRate = WaveNetDocument(kSmall, 1);
    // The outer model keeps its 48 kHz, so the two rates disagree.
    conditionRate["config"]["condition_dsp"] = ConditionModel(false, 44100.0);
    json conditionBroken = WaveNetDocument(kSmall, 1);
    conditionBroken["config"]["condition_dsp"] = {{"version", "0.5.4"}, {"architecture", "Linear"}};
    // The second array's bottleneck matches the first head; its channels do not.
    const std::vector<ArrayShape> wideSecond{{1, 3, 2, 3, {1, 2}, false, 1, "Tanh"},
                                             {3, 3, 1, 3, {1}, true, 1, "Tanh", false, 2}};
    std::vector<ArrayShape> twoHeads = kSmall;
    // The weights are generated for the changed shape, so their count fits and the refusal comes
    // from the second output.
    twoHeads.back().head_size = 2;
    // One layer of hidden size 2: 4*2*(1+2) + 6*2 weights, then a head of 2 rows and 2 biases.
    const json stereoLstm{{"version", "0.5.4"},
                          {"architecture", "LSTM"},
                          {"sample_rate", 48000},
                          {"config", {{"num_layers", 1}, {"input_size", 1}, {"hidden_size", 2}, {"out_channels", 2}}},
                          {"weights", RandomWeights(42, 7)}};
    // Three taps without a bias take three weights, so again the channel count is what the cache
    // objects to.
    const json stereoLinear{{"version", "0.5.4"},
                            {"architecture", "Linear"},
                            {"sample_rate", 48000},
                            {"config", {{"receptive_field", 3}, {"bias", false}, {"in_channels", 2}}},
                            {"weights", {0.5, 0.25, 0.125}}};
    // The third field is searched for as a substring of the log, so it may quote the cache's own
    // wording or that of the JSON and model libraries. The text cut at 120 characters ends inside
    // an open object.
    return {
        {"MissingWeights", noWeights.dump(), "Corrupted model file is missing weights."},
        {"UnsupportedVersion", badVersion.dump(), "unsupported version"},
        {"WeightNotANumber", textWeights.dump(), "type must be number"},
        {"WeightCountWrong", shortWeights.dump(), "Weight mismatch"},
        {"MissingConfig", noConfig.dump(), "config"},
        {"TruncatedJson", WaveNetDocument(kSmall, 1).dump().substr(0, 120), "parse error"},
        {"EmptyFile", "", "parse error"},
        {"TeraHertzRate", RatedDocument(1e12).dump(), "Model sample rate out of range: 1e+12 Hz"},
        {"GigaHertzRate", RatedDocument(1e9).dump(), "Model sample rate out of range: 1e+09 Hz"},
        {"ConditionModelOfAnotherRate", conditionRate.dump(), "Condition DSP expected sample rate"},
        {"ConditionModelWithoutConfig", conditionBroken.dump(), "config"},
        // Three weights, yet its input history alone would be 512 MiB.
        {"ConvNetClaimingAHugeHistory",
         json{{"version", "0.5.4"},
              {"architecture", "ConvNet"},
              {"sample_rate", 48000},
              {"config",
               {{"channels", 1}, {"dilations", {65536}}, {"batchnorm", false}, {"activation", "Tanh"},
                {"in_channels", 64}}},
              {"weights", {0.1, 0.2, 0.3}}}
             .dump(),
         "Didn't touch all the weights when initializing ConvNet"},
        {"LinearOverSixtyFourChannels",
         json{{"version", "0.5.4"},
              {"architecture", "Linear"},
              {"sample_rate", 48000},
              {"config", {{"receptive_field", 100000}, {"bias", false}, {"in_channels", 64}}},
              {"weights", std::vector<float>(100000, 0.0f)}}
             .dump(),
         "MiB, more than the 256 MiB a model may take"},
        {"LstmWithTwoOutputs", stereoLstm.dump(), "Model has 2 output channels; only mono models are supported"},
        {"LinearWithTwoInputs", stereoLinear.dump(), "Model has 2 input channels; only mono models are supported"},
        {"SecondArrayWiderThanTheFirstHead", WaveNetDocument(wideSecond, 1).dump(),
         "channels of layer 1 (3) doesn't match head_size of preceding layer (2!"},
        {"WaveNetWithTwoHeadOutputs", WaveNetDocument(twoHeads, 1).dump(),
         "Model has 2 output channels; only mono models are supported"},
    };
}

// The cache fixture already derives from Test, so the parameter comes in through the interface
// class; TestWithParam would bring in a second Test base.
class NamModelCacheBroken : public NamModelCacheTest, public ::testing::WithParamInterface<BrokenCase> {};

TEST_P(NamModelCacheBroken, GivesNullAClearErrorAndNoEntry) {
    const fs::path good = Write("good.nam", WaveNetDocument(kSmall, 1));
    // Loaded first so that the entry count of one further down proves two things: the broken file
    // added nothing, and its failure did not push out the good one.
    ASSERT_NE(NamModelCache::CreateDSP(good), nullptr);
    // The space in the name checks that the path reaches the messages whole.
    const fs::path bad = folder_ / "broken model.nam";
    WriteText(bad, GetParam().text);
    ScopedLogCapture log;
    std::string error;
    EXPECT_EQ(NamModelCache::CreateDSP(bad, &error), nullptr);
    EXPECT_TRUE(log.Contains("[NamModelCache] ERROR: failed to load model: ")) << log.Text();
    EXPECT_TRUE(log.Contains(GetParam().message)) << log.Text();
    EXPECT_TRUE(log.Contains("broken model.nam")) << log.Text();
    EXPECT_NE(error.find("broken model.nam"), std::string::npos);
    EXPECT_EQ(NamModelCache::GetStats().entries, 1u);
    // The good file is unaffected, and a mended file loads.
    EXPECT_NE(NamModelCache::CreateDSP(good), nullptr);
    WriteText(bad, WaveNetDocument(kSmall, 4).dump());
    EXPECT_NE(NamModelCache::CreateDSP(bad, &error), nullptr);
    // The string still held the earlier failure, so an empty one shows that a successful load
    // clears it.
    EXPECT_TRUE(error.empty());
}

// The case name becomes part of the test name, so it must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Files, NamModelCacheBroken, ::testing::ValuesIn(BrokenCases()),
                         [](const auto& info) { return info.param.name; });

TEST_F(NamModelCacheTest, AFifoGivenAsModelPathIsRefusedAtOnce) {
    const fs::path fifo = folder_ / "pipe.nam";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ScopedLogCapture log;
    std::string error;
    // Opening a FIFO for reading waits until a writer appears. The load runs on another thread so
    // that a cache which tried it would fail this test and not hang the suite.
    auto pending = std::async(std::launch::async, [&] { return NamModelCache::CreateDSP(fifo, &error); });
    const bool finished = pending.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!finished) {
        // Opening the write end releases a reader stuck in open, and closing it gives that reader
        // end of file. O_NONBLOCK makes this open fail, not wait, when there is no reader.
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0)
            ::close(fd);
    }
    // This comes after the release above because a failing ASSERT returns and destroys the future,
    // whose destructor waits for the thread to finish.
    ASSERT_TRUE(finished) << "the cache blocked on a FIFO";
    EXPECT_EQ(pending.get(), nullptr);
    EXPECT_EQ(error, "Model file is not a regular file (" + fifo.generic_string() + ")");
    EXPECT_TRUE(log.Contains("[NamModelCache] ERROR: failed to load model: Model file is not a regular file"));
    EXPECT_EQ(NamModelCache::GetStats().entries, 0u);
}

TEST_F(NamModelCacheTest, ConcurrentLoadersShareEntriesSafely) {
    std::vector<fs::path> good;
    for (int i = 0; i < 3; ++i)
        good.push_back(Write("c" + std::to_string(i) + ".nam", WaveNetDocument(kSmall, 10 + i)));
    const fs::path bad = folder_ / "bad.nam";
    WriteText(bad, "{\"version\": \"0.5.4\", \"architecture\": ");
    // Reference output for each good file, played on one thread before the others start.
    std::vector<std::vector<double>> expected;
    for (const fs::path& p : good)
        expected.push_back(Play(*NamModelCache::CreateDSP(p)));
    // Emptied again so that the threads also compete for the first parse of each file.
    NamModelCache::Clear();
    NamModelCache::ResetStats();

    constexpr int kThreads = 8, kRounds = 12;
    // The threads only count their failures; the assertion is made once, after they have joined.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int r = 0; r < kRounds; ++r) {
                // Steps through the three good files and the bad one, with each thread starting
                // one further on. Thread 3 begins with the bad file, and over 12 rounds a thread
                // meets it 3 times and good files 9 times.
                const int which = (t + r) % 4;
                if (which == 3) {
                    if (NamModelCache::CreateDSP(bad) != nullptr)
                        ++failures;
                    continue;
                }
                auto m = NamModelCache::CreateDSP(good[which]);
                if (!m || Play(*m) != expected[which])
                    ++failures;
            }
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(failures.load(), 0);
    const auto s = NamModelCache::GetStats();
    // All 96 requests are counted, the 24 for the bad file among them, though these leave no
    // entry.
    EXPECT_EQ(s.hits + s.misses, static_cast<std::uint64_t>(kThreads * kRounds));
    EXPECT_EQ(s.entries, 3u);
    // Three in four requests name a good file, so 72 models are made. The sum of both engines is
    // used, so the check holds whichever one serves them.
    EXPECT_EQ(s.fused_creations + s.core_creations, static_cast<std::uint64_t>(kThreads * kRounds * 3 / 4));
}

// ---- Engine variable: read once per process, so each case runs in a child process. ----

constexpr const char* kChildCase = "TW_NEURAL_MODELS_CHILD_CASE";
// Names the path of a marker file that the child writes at its end. The exit status is not enough,
// since a skipped test also ends with zero.
constexpr const char* kChildDone = "TW_NEURAL_MODELS_CHILD_DONE";

// Runs this test binary again with a filter and an environment; true when the child
// test ran to its end and passed.
bool RunChild(const std::string& filter, const std::string& childCase, const char* engine) {
    ScratchFolder scratch("child");
    const fs::path done = scratch / "done";
    const pid_t pid = fork();
    if (pid == 0) {
        // Changes made after the fork touch the child's environment alone. Unsetting the variable
        // matters as well: a value from the calling shell would otherwise reach the child.
        if (engine)
            setenv("TONEWELL_NAM_ENGINE", engine, 1);
        else
            unsetenv("TONEWELL_NAM_ENGINE");
        setenv(kChildCase, childCase.c_str(), 1);
        setenv(kChildDone, done.c_str(), 1);
        // The child runs its one test whole, whichever shard of the suite its parent was.
        unsetenv("GTEST_TOTAL_SHARDS");
        unsetenv("GTEST_SHARD_INDEX");
        const std::string f = "--gtest_filter=" + filter;
        // Replaces the process image with this same binary, so static state starts afresh and the
        // variable is read anew. A fork by itself would carry over whatever the parent had already
        // read.
        execl("/proc/self/exe", "neural_models_tests", f.c_str(), static_cast<char*>(nullptr));
        // Reached only when execl fails. _exit skips the exit handlers and buffered output copied
        // from the parent, and 127 makes RunChild return false.
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // The child must have ended by itself and not by a signal, returned zero, and left the marker.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 && fs::exists(done);
}

// The value given to the variable and whether the fused engine should then be on. The child
// receives just the name and looks the case up in the same table.
struct EngineCase {
    std::string name;
    const char* variable;  // null: unset
    bool fused;
};

void PrintTo(const EngineCase& c, std::ostream* os) { *os << c.name; }

// The match is exact: another capital or a leading space is not "core", and the fused engine stays
// on.
const std::vector<EngineCase> kEngineCases{
    {"Core", "core", false},       {"CapitalCore", "Core", true}, {"SpacedCore", " core", true},
    {"Fused", "fused", true},      {"Unset", nullptr, true},
};

class NamEngineVariable : public ::testing::TestWithParam<EngineCase> {};

TEST_P(NamEngineVariable, ForcesTheLibraryOnlyWhenExactlyCore) {
    EXPECT_TRUE(RunChild("NamEngineChild.ChoiceAndLogLines", GetParam().name, GetParam().variable));
}

INSTANTIATE_TEST_SUITE_P(Values, NamEngineVariable, ::testing::ValuesIn(kEngineCases),
                         [](const auto& info) { return info.param.name; });

TEST(NamEngineVariable, ForcedEngineOutranksTheVariable) {
    // Each call forces the engine that the variable would not have chosen: "core" alone gives the
    // library, and an unset variable gives the fused engine.
    EXPECT_TRUE(RunChild("NamEngineChild.ForcedEngine", "ForceFused", "core"));
    EXPECT_TRUE(RunChild("NamEngineChild.ForcedEngine", "ForceCore", nullptr));
}

// The child halves: skipped unless started by RunChild.
const char* ChildCase() { return std::getenv(kChildCase); }

// Called as the last step of a child test. A failed ASSERT returns before this point, and a failed
// EXPECT is caught by the check here, so the marker stands for a full and clean run.
void MarkChildDone() {
    if (!::testing::Test::HasFailure())
        WriteText(std::getenv(kChildDone), "ok");
}

TEST(NamEngineChild, ChoiceAndLogLines) {
    if (!ChildCase())
        GTEST_SKIP() << "runs only as a child process";
    const std::string name = ChildCase();
    bool fused = true;
    // Turns the name passed by the parent back into the expected engine.
    for (const EngineCase& c : kEngineCases)
        if (c.name == name)
            fused = c.fused;
    ScratchFolder folder("engine");
    const fs::path p = folder / "m.nam";
    WriteText(p, WaveNetDocument(kSmall, 1).dump());
    // Capture begins before the first use of the cache, because the engine line is written once
    // per process.
    ScopedLogCapture log;
    EXPECT_EQ(NamModelCache::IsFusedEngineEnabled(), fused);
    auto m = NamModelCache::CreateDSP(p);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(dynamic_cast<fusedwavenet::FusedWaveNet*>(m.get()) != nullptr, fused);
    const std::string first = fused ? "[NamModelCache] NAM engine: fused WaveNet (" : 
                                      "[NamModelCache] NAM engine: NAM core (fused WaveNet switched off)\n";
    // Searching backwards from position 0 can match just at the start of the text, so this tests
    // for a prefix.
    EXPECT_EQ(log.Text().rfind(first, 0), 0u) << log.Text();
    // A second load gives the cache the chance to log its engine again, which the count at the end
    // would reveal.
    NamModelCache::CreateDSP(p);
    NamModelCache::SetFusedEngineSetting(false);
    NamModelCache::SetFusedEngineSetting(true);
    // With the variable at "core" the setting can still be switched and is logged, but the line
    // for "on" adds that the forced engine outranks it.
    const std::string expectTail = fused ? "[NamModelCache] Fast NAM Engine setting off\n"
                                           "[NamModelCache] Fast NAM Engine setting on\n"
                                         : "[NamModelCache] Fast NAM Engine setting off\n"
                                           "[NamModelCache] Fast NAM Engine setting on, outranked by a forced engine\n";
    const std::string text = log.Text();
    // Stops the test on a log that is too short; the subtraction below would wrap around and
    // substr would throw.
    ASSERT_GE(text.size(), expectTail.size());
    EXPECT_EQ(text.substr(text.size() - expectTail.size()), expectTail);
    // Exactly one engine line per process.
    EXPECT_EQ(text.find("NAM engine:"), text.rfind("NAM engine:"));
    MarkChildDone();
}

TEST(NamEngineChild, ForcedEngine) {
    if (!ChildCase())
        GTEST_SKIP() << "runs only as a child process";
    const bool fused = std::string(ChildCase()) == "ForceFused";
    NamModelCache::ForceFusedEngine(fused);
    // The setting is put to the opposite of the forced engine, so together with the variable set
    // by the parent both lower-ranking choices argue against it.
    NamModelCache::SetFusedEngineSetting(!fused);
    EXPECT_EQ(NamModelCache::IsFusedEngineEnabled(), fused);
    ScratchFolder folder("forced");
    const fs::path p = folder / "m.nam";
    WriteText(p, WaveNetDocument(kSmall, 1).dump());
    auto m = NamModelCache::CreateDSP(p);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(dynamic_cast<fusedwavenet::FusedWaveNet*>(m.get()) != nullptr, fused);
    MarkChildDone();
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
