// Loading the cabinet's two impulses and rebuilding them: slot choice from the node's
// resource list, the log lines and last error of every failure, what stays playing,
// the refused Prepare, and the generation and option rules of the deferred rebuild.

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "platform/Log.h"
#include "tests/cab/IRTestSupport.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

// Gives each test its own scratch folder with two readable impulses, a truncated file and a path
// where nothing was written. The tests hand these to LoadResource or LoadResources, then look at
// readiness, stored samples, last error and captured log. Loading reads the samples and Prepare
// supplies the rate the convolvers are built for, so several tests stop between the two steps. The
// rebuild tests follow a sequence on a playing cabinet: SetParameter, CreateDeferredRebuild, Run,
// CommitDeferredRebuild. Another load or setting in between must make the commit drop the job.
class IRCabLoading : public ::testing::Test {
protected:
    // Must stay the first member: members are initialised in declaration order, and the paths
    // below are made by writing into this folder. hA and hB must likewise precede fileA and fileB.
    ScratchFolder folder;
    const std::vector<float> hA = DecayingImpulse(600, 1, 0, 0.01);
    const std::vector<float> hB = DecayingImpulse(500, 2, 0, 0.01);
    std::filesystem::path fileA = WriteImpulse(folder, "a.wav", hA);
    std::filesystem::path fileB = WriteImpulse(folder, "b.wav", hB);
    std::filesystem::path missing = folder.path() / "missing.wav";
    // Six bytes hold the RIFF tag and half of its four-byte size field. The file exists but ends
    // before a RIFF header's twelve bytes, which separates a parse failure from a not-found
    // failure.
    std::filesystem::path broken = folder.Write("broken.wav", Bytes{'R', 'I', 'F', 'F', 1, 2});
    const std::vector<float> x = Noise(2048, 7);

    static NodeResource Untagged(const std::filesystem::path& file) {
        NodeResource r;
        r.filePath = file;
        return r;
    }
    static StereoOut Play(IRCabEffect& cab, const std::vector<float>& in) { return RunBlocks(cab, in, in, 256); }
};

TEST_F(IRCabLoading, UntaggedListGivesAThefirstFileAndBTheSecond) {
    IRCabEffect cab;
    ASSERT_TRUE(cab.LoadResources({Untagged(fileA), Untagged(fileB)}, {fileA, fileB}));
    // Exact equality holds although normalizeIR is on by default, so Impulse returns the samples
    // as read from the file, before conditioning. It needs no Prepare.
    EXPECT_EQ(cab.Impulse(IRCabEffect::Slot::A).left, hA);
    EXPECT_EQ(cab.Impulse(IRCabEffect::Slot::B).left, hB);
    EXPECT_EQ(cab.GetResourcePath(), fileA);
    EXPECT_TRUE(cab.GetLastError().empty());
}

struct TagCase {
    const char* name;
    std::vector<double> tags; // one per file (fileA, fileB)
    bool loadsA;
    bool loadsB;
};

class IRCabTags : public IRCabLoading, public ::testing::WithParamInterface<TagCase> {};

TEST_P(IRCabTags, SlotIndexChoosesTheSlotAndOddValuesChooseNothing) {
    const TagCase& c = GetParam();
    std::vector<NodeResource> resources;
    const std::vector<std::filesystem::path> files{fileA, fileB};
    for (std::size_t i = 0; i < c.tags.size(); ++i) resources.push_back(SlotResource(files[i], c.tags[i]));
    IRCabEffect cab;
    // The call succeeds as soon as one slot is filled. With tags {0.5, 1} the first file is passed
    // over, the second goes to B and the result is true; with {1e300, -1e300} nothing is chosen
    // and it is false.
    EXPECT_EQ(cab.LoadResources(resources, files), c.loadsA || c.loadsB);
    // SlotReady reports built convolvers, not samples read, so the cabinet must be prepared before
    // the slots are checked.
    cab.Prepare(kRate, 256);
    EXPECT_EQ(cab.SlotReady(IRCabEffect::Slot::A), c.loadsA);
    EXPECT_EQ(cab.SlotReady(IRCabEffect::Slot::B), c.loadsB);
    EXPECT_EQ(cab.IsReady(), c.loadsA || c.loadsB);
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// The odd values cover conversions that go wrong quietly: a plain cast would turn 0.5 into 0 and
// pick slot A, and casting NaN or 1e300 to an integer is undefined behaviour. A tag therefore has
// to be checked before it is converted.
INSTANTIATE_TEST_SUITE_P(Cases, IRCabTags,
                         ::testing::Values(TagCase{"ZeroAndOne", {0, 1}, true, true},
                                           TagCase{"SwappedTags", {1, 0}, true, true},
                                           TagCase{"OnlyB", {2, 1}, false, true},
                                           TagCase{"FractionSelectsNothing", {0.5, 1}, false, true},
                                           TagCase{"NotANumberSelectsNothing", {kNaN, 0}, true, false},
                                           TagCase{"HugeSelectsNothing", {1e300, -1e300}, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(IRCabLoading, ResourceValueOfSlotBSetsTheBlendClamped) {
    IRCabEffect cab;
    NodeResource b = SlotResource(fileB, 1);
    b.parameterValue = 1.7;
    ASSERT_TRUE(cab.LoadResources({SlotResource(fileA, 0), b}, {fileA, fileB}));
    EXPECT_EQ(cab.GetParameter("irBlend"), 1.0);
    b.parameterValue = kNaN;
    // Moves the blend off the 1.0 left by the first load, so that an ignored NaN (0.25 stays)
    // differs from one that resets or clamps the value.
    cab.SetParameter("irBlend", 0.25);
    ASSERT_TRUE(cab.LoadResources({SlotResource(fileA, 0), b}, {fileA, fileB}));
    EXPECT_EQ(cab.GetParameter("irBlend"), 0.25);
}

struct FailureCase {
    const char* name;
    bool slotB;   // the failing file is B's (A loads fine)
    bool missingFile;
    const char* line;
};

class IRCabListFailures : public IRCabLoading, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(IRCabListFailures, FailureIsLoggedKeptAsLastErrorAndTheSlotEmptied) {
    const FailureCase& c = GetParam();
    const std::filesystem::path bad = c.missingFile ? missing : broken;
    IRCabEffect cab;
    ScopedLogCapture log;
    const std::vector<std::filesystem::path> files = c.slotB ? std::vector{fileA, bad} : std::vector{bad, fileB};
    // The list call still returns true, because the other file of the pair loads.
    EXPECT_EQ(cab.LoadResources({SlotResource(files[0], 0), SlotResource(files[1], 1)}, files), true);
    EXPECT_TRUE(log.Contains(std::string(c.line) + bad.string())) << log.Text();
    // Cuts the log prefix off after the first colon and space: "[IRCabEffect] ERROR: IR A file not
    // found: " becomes "IR A file not found: ". The last error carries the sentence without tag or
    // severity.
    const std::string sentence = std::string(c.line).substr(std::string(c.line).find(": ") + 2);
    // rfind with position 0 can match at the start alone, so this is a starts-with test; text
    // after the path is allowed.
    EXPECT_EQ(cab.GetLastError().rfind(sentence + bad.string(), 0), 0u) << cab.GetLastError();
    cab.Prepare(kRate, 256);
    EXPECT_EQ(cab.SlotReady(IRCabEffect::Slot::A), c.slotB);
    EXPECT_EQ(cab.SlotReady(IRCabEffect::Slot::B), !c.slotB);
    EXPECT_TRUE(cab.Impulse(c.slotB ? IRCabEffect::Slot::B : IRCabEffect::Slot::A).left.empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, IRCabListFailures,
                         ::testing::Values(FailureCase{"MissingA", false, true, "[IRCabEffect] ERROR: IR A file not found: "},
                                           FailureCase{"BrokenA", false, false, "[IRCabEffect] ERROR: Failed to load IR A: "},
                                           FailureCase{"MissingB", true, true, "[IRCabEffect] WARNING: IR B file not found: "},
                                           FailureCase{"BrokenB", true, false, "[IRCabEffect] WARNING: Failed to load IR B: "}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(IRCabLoading, SingleFileFailureKeepsThePlayingImpulse) {
    auto cab = MakeCab({fileA});
    const StereoOut before = Play(*cab, x);
    for (const auto& [file, line] : {std::pair{missing, "[IRCabEffect] ERROR: IR file not found: "},
                                     std::pair{broken, "[IRCabEffect] ERROR: Failed to load/parse IR WAV file: "}}) {
        ScopedLogCapture log;
        EXPECT_FALSE(cab->LoadResource(file));
        EXPECT_TRUE(log.Contains(line + file.string())) << log.Text();
        EXPECT_NE(cab->GetLastError().find(file.string()), std::string::npos);
        EXPECT_TRUE(cab->IsReady());
        EXPECT_EQ(cab->GetResourcePath(), fileA);
        // Clears the history left by the previous Play. Without it the tail of the earlier input
        // would run into the new output, and the exact comparison would fail.
        cab->Reset();
        EXPECT_EQ(Play(*cab, x).left, before.left) << "the old impulse still plays";
    }
    ASSERT_TRUE(cab->LoadResource(fileB));
    EXPECT_TRUE(cab->GetLastError().empty());
}

TEST_F(IRCabLoading, LoadBeforePrepareReadsTheFileAndPrepareBuildsTheConvolvers) {
    IRCabEffect cab;
    ASSERT_TRUE(cab.LoadResource(fileA));
    EXPECT_FALSE(cab.IsReady());
    EXPECT_EQ(cab.Impulse(IRCabEffect::Slot::A).left, hA);
    cab.Prepare(kRate, 256);
    EXPECT_TRUE(cab.IsReady());
}

TEST_F(IRCabLoading, BuildRefusedAtPrepareIsLoggedInsteadOfAssumedToSucceed) {
    IRCabEffect cab;
    ASSERT_TRUE(cab.LoadResources({SlotResource(fileA, 0), SlotResource(fileB, 1)}, {fileA, fileB}));
    ScopedLogCapture log;
    // 100 Hz is a legal engine rate, but no impulse file converts that far.
    cab.Prepare(100.0, 64);
    EXPECT_TRUE(log.Contains("[IRCabEffect] ERROR: Failed to initialize convolver A for: " + fileA.string())) << log.Text();
    EXPECT_TRUE(log.Contains("[IRCabEffect] WARNING: Failed to initialize convolver B for: " + fileB.string()));
    EXPECT_FALSE(cab.IsReady());
    EXPECT_FALSE(cab.GetLastError().empty());
    // Passes audio through.
    std::vector<float> in = Noise(64, 3), outL(64), outR(64);
    const float* ins[2] = {in.data(), in.data()};
    float* outs[2] = {outL.data(), outR.data()};
    cab.Process(ins, outs, 64);
    // With no slot ready the input is passed on unchanged, hence exact equality instead of a
    // tolerance.
    EXPECT_EQ(outL, in);
}

TEST_F(IRCabLoading, PrepareRefusesRatesThatAreNotPositiveAndFinite) {
    auto cab = MakeCab({fileA});
    // NaN needs its own check in Prepare: a comparison such as rate <= 0 is false for it. The same
    // cabinet meets each bad rate, so a refusal must leave its old rate and convolvers in place
    // for the next round.
    for (double rate : {0.0, -48000.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        ScopedLogCapture log;
        cab->Prepare(rate, 256);
        EXPECT_TRUE(log.Contains("[IRCabEffect] ERROR: Prepare refused")) << rate;
        EXPECT_EQ(cab->sampleRate, kRate);
        EXPECT_TRUE(cab->IsReady());
    }
    IRCabEffect fresh;
    fresh.Prepare(0.0, 256);
    EXPECT_FALSE(fresh.IsPrepared());
}

TEST_F(IRCabLoading, FourChannelFileLoadsAsStereoFromItsFirstTwoChannels) {
    const std::vector<float> c0 = Noise(200, 1), c1 = Noise(200, 2), c2 = Noise(200, 3), c3 = Noise(200, 4);
    const auto file = folder.Write("quad.wav", WavFloat(Interleave({c0, c1, c2, c3}), 4, 48000));
    IRCabEffect cab;
    ASSERT_TRUE(cab.LoadResource(file));
    EXPECT_TRUE(cab.Impulse(IRCabEffect::Slot::A).stereo);
    EXPECT_EQ(cab.Impulse(IRCabEffect::Slot::A).left, c0);
    EXPECT_EQ(cab.Impulse(IRCabEffect::Slot::A).right, c1);
}

TEST_F(IRCabLoading, FirstImpulsesStartWithoutAFadeAndEveryLaterLoadFades) {
    IRCabEffect cab;
    cab.Prepare(kRate, 256);
    ASSERT_TRUE(cab.LoadResource(fileA));
    EXPECT_EQ(cab.CrossfadeRemaining(), 0);
    ASSERT_TRUE(cab.LoadResources({SlotResource(fileA, 0), SlotResource(fileB, 1)}, {fileA, fileB}));
    // 30 ms at 48 kHz: 0.03 · 48000 = 1440. The whole length remains because no block has been
    // processed since the load.
    EXPECT_EQ(cab.CrossfadeLength(), 1440);
    EXPECT_EQ(cab.CrossfadeRemaining(), 1440);
}

// ---- deferred rebuild -------------------------------------------------------------------

struct OptionCase {
    const char* name;
    const char* id;
    // Has to differ from the value MakeCab leaves in force, otherwise no rebuild would be pending.
    double value;
};

class IRCabRebuild : public IRCabLoading, public ::testing::WithParamInterface<OptionCase> {};

TEST_P(IRCabRebuild, OldConvolversPlayUntilTheCommitThenFadeToTheRebuiltOnes) {
    const OptionCase& c = GetParam();
    // Lead-in and a long tail, so trim, quality and normalisation all change the sound.
    const auto file = WriteImpulse(folder, "long.wav", DecayingImpulse(12000, 9, 200, 0.0004));
    // Three cabinets share one file: the one under test, one that keeps the old option, and one
    // built with the new option from the start. The last two supply the outputs the first has to
    // fade between.
    auto cab = MakeCab({file});
    auto unchanged = MakeCab({file});
    auto target = MakeCab({file}, {{c.id, c.value}});
    const std::vector<float> input = Noise(4096, 8);
    Play(*cab, input);
    Play(*unchanged, input);
    Play(*target, input);

    cab->SetParameter(c.id, c.value);
    auto job = cab->CreateDeferredRebuild();
    ASSERT_NE(job, nullptr);
    job->Run();
    // Until the commit the cabinet plays what it played.
    const std::vector<float> more = Noise(512, 9);
    EXPECT_EQ(Play(*cab, more).left, Play(*unchanged, more).left);
    Play(*target, more);

    cab->CommitDeferredRebuild(job.get());
    EXPECT_EQ(cab->GetParameter(c.id), c.value);
    EXPECT_EQ(cab->CreateDeferredRebuild(), nullptr) << "nothing is pending any more";
    ASSERT_EQ(cab->CrossfadeRemaining(), 1440);
    const std::vector<float> after = Noise(4096, 10);
    const StereoOut out = Play(*cab, after);
    // Reference: the unchanged cabinet fading out, a freshly built target fading in.
    target->Reset();
    // unchanged is not reset, since the outgoing convolvers keep their history through the fade.
    // target is, since the rebuilt ones start from silence.
    const StereoOut oldOut = Play(*unchanged, after);
    const StereoOut newOut = Play(*target, after);
    double worst = 0.0, moved = 0.0;
    for (std::size_t i = 0; i < after.size(); ++i) {
        // Weight of the new sound: 0 at the first sample after the commit, 0.5 at i = 720, and 1
        // from i = 1440 on.
        const double w = i < 1440 ? static_cast<double>(i) / 1440.0 : 1.0;
        const double expected = w * newOut.left[i] + (1.0 - w) * oldOut.left[i];
        worst = std::max(worst, std::fabs(out.left[i] - expected));
        // Guards the comparison itself: had the option no effect, both references would be equal
        // and the check on worst would pass without a swap.
        moved = std::max(moved, static_cast<double>(std::fabs(newOut.left[i] - oldOut.left[i])));
    }
    EXPECT_LT(worst, 2e-5);
    EXPECT_GT(moved, 1e-3) << "the option changes the sound";
}

INSTANTIATE_TEST_SUITE_P(Options, IRCabRebuild,
                         ::testing::Values(OptionCase{"Quality", "quality", 0}, OptionCase{"Normalize", "normalizeIR", 1},
                                           OptionCase{"Trim", "trimLeadingSilence", 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(IRCabLoading, JobIsDroppedWhenImpulsesWereLoadedSinceItWasMade) {
    auto cab = MakeCab({fileA});
    cab->SetParameter("quality", 1);
    auto job = cab->CreateDeferredRebuild();
    ASSERT_NE(job, nullptr);
    job->Run();
    ASSERT_TRUE(cab->LoadResource(fileB)); // applies the pending quality itself
    // The load has already moved the generation past the one the job was made for. An unchanged
    // number after the commit shows that the job was dropped.
    const std::uint64_t generation = cab->ImpulseGeneration();
    cab->CommitDeferredRebuild(job.get());
    EXPECT_EQ(cab->ImpulseGeneration(), generation);
    EXPECT_EQ(cab->Impulse(IRCabEffect::Slot::A).left, hB);
    EXPECT_EQ(cab->GetParameter("quality"), 1.0);
    // The convolvers still hold B: a unit impulse reads it back.
    cab->Reset();
    // The Reset above also ends the fade from A to B, which would otherwise mix A into the first
    // 1440 samples. Quality 1 plays the first 43 ms, about 2060 samples, so hB comes back uncut.
    const StereoOut out = Play(*cab, UnitImpulse(512));
    for (std::size_t i = 0; i < hB.size(); ++i) ASSERT_NEAR(out.left[i], hB[i], 1e-5) << i;
}

TEST_F(IRCabLoading, TwoChangesBeforeAPassBuildTheLatestAndAChangeAfterCreationDropsTheJob) {
    auto cab = MakeCab({fileA});
    cab->SetParameter("quality", 0);
    cab->SetParameter("quality", 2);
    auto job = cab->CreateDeferredRebuild();
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(static_cast<IRCabEffect::ConvolverRebuild*>(job.get())->options.quality, 2);
    job->Run();
    cab->SetParameter("quality", 1); // asked again before the commit
    cab->CommitDeferredRebuild(job.get());
    EXPECT_EQ(cab->CrossfadeRemaining(), 0) << "dropped";
    EXPECT_EQ(cab->GetParameter("quality"), 1.0);
    // The dropped job does not use up the request: quality 1 is still pending, so a further job
    // can be made for it.
    auto next = cab->CreateDeferredRebuild();
    ASSERT_NE(next, nullptr);
    next->Run();
    cab->CommitDeferredRebuild(next.get());
    EXPECT_EQ(cab->GetParameter("quality"), 1.0);
    EXPECT_EQ(cab->CrossfadeRemaining(), 1440);
}

TEST_F(IRCabLoading, JobOfAnotherKindIsIgnored) {
    // A job type the cabinet does not know. The commit gets a base pointer and must check the real
    // type before it reads job fields.
    struct OtherJob final : DeferredRebuild {
        void Run() override {}
    } other;
    auto cab = MakeCab({fileA});
    cab->CommitDeferredRebuild(&other);
    cab->CommitDeferredRebuild(nullptr);
    EXPECT_TRUE(cab->IsReady());
}

TEST_F(IRCabLoading, RefusedRebuildIsLoggedAndReportedInsteadOfSilentlyInstalled) {
    auto cab = MakeCab({fileA});
    cab->SetParameter("quality", 2);
    auto job = cab->CreateDeferredRebuild();
    ASSERT_NE(job, nullptr);
    auto* rebuild = static_cast<IRCabEffect::ConvolverRebuild*>(job.get());
    // Spoils the job's samples after loading has succeeded, so the refusal comes from the
    // convolver build in Run.
    rebuild->slotA.left[5] = std::nanf(""); // samples the convolver refuses
    ScopedLogCapture log;
    job->Run();
    EXPECT_TRUE(log.Contains("[IRCabEffect] ERROR: Failed to initialize convolver A for: " + fileA.string())) << log.Text();
    cab->CommitDeferredRebuild(job.get());
    EXPECT_NE(cab->GetLastError().find("Failed to initialize convolver A"), std::string::npos);
}

TEST_F(IRCabLoading, NoJobWithoutAPendingOptionOrBeforePrepare) {
    IRCabEffect cab;
    ASSERT_TRUE(cab.LoadResource(fileA));
    cab.SetParameter("quality", 0); // not ready: applied at once
    EXPECT_EQ(cab.CreateDeferredRebuild(), nullptr);
    cab.Prepare(kRate, 256);
    EXPECT_EQ(cab.CreateDeferredRebuild(), nullptr);
    EXPECT_EQ(cab.GetParameter("quality"), 0.0);
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
