// IR cabinet: loading the two impulses, retiring the playing convolvers for the
// crossfade, and the deferred rebuild when an option changes while it plays.

#include <algorithm>
#include <cmath>
#include <system_error>
#include <utility>

#include "effects/amp/cab/IRCabEffect.h"
#include "effects/amp/cab/ImpulseResponseReader.h"
#include "platform/Log.h"

namespace tonewell {
namespace {

constexpr const char* kTag = "[IRCabEffect] ";

// The error_code overload reports trouble through ec instead of throwing, so a path that cannot be
// examined counts as not there and the function can be noexcept.
bool FileExists(const std::filesystem::path& path) noexcept {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

// previous receives current, current the rebuilt one, and the job keeps the old
// previous convolver, which is freed with the job off the audio thread.
void RotateConvolver(PartitionedConvolver& current, PartitionedConvolver& previous, PartitionedConvolver& rebuilt) {
    // Each object is moved out before something is moved into it, so the order of these four lines
    // matters. With current = X, previous = W and rebuilt = Y, the result is current = Y, previous
    // = X and rebuilt = W.
    PartitionedConvolver oldest = std::move(previous);
    previous = std::move(current);
    current = std::move(rebuilt);
    rebuilt = std::move(oldest);
}

// The slot a "resourceSlotIndex" value selects: 0 or 1, or -1 for anything else
// (another number, a fraction, a value that is not finite).
int SlotIndexOf(double value) noexcept {
    // The comparison is exact: 0.5 or 2.0 gives -1, and NaN equals neither constant, so it falls
    // through as well.
    if (value == 0.0) return 0;
    if (value == 1.0) return 1;
    return -1;
}

} // namespace

// The severity goes to the log but not into lastError_. Callers that know a reason append it to
// lastError_ afterwards, so that addition is not in the logged line.
void IRCabEffect::NoteFailure(const std::string& severity, const std::string& sentence,
                              const std::filesystem::path& path) {
    lastError_ = sentence + path.string();
    LogLine(std::string(kTag) + severity + ": " + lastError_);
}

// A mono slot needs just its left convolver, a stereo slot needs both. The answer depends on the
// stereo flag of the stored impulse, so ask about a playing convolver before its slot's samples
// are replaced.
bool IRCabEffect::SlotReady(Slot slot) const noexcept {
    if (slot == Slot::A) return convolvers_[kALeft].IsReady() && (!slotA_.stereo || convolvers_[kARight].IsReady());
    return convolvers_[kBLeft].IsReady() && (!slotB_.stereo || convolvers_[kBRight].IsReady());
}

// Reads a file into local buffers and writes to slot once the samples are known to be there. On
// false, slot keeps its former content, so a caller that passes a live slot has to empty it
// itself.
bool IRCabEffect::LoadImpulse(const std::filesystem::path& path, CabSlotImpulse& slot, std::string& why) {
    ImpulseResponseData data;
    if (!ReadImpulseResponseFile(path, data, &why)) return false;
    const std::size_t channels = data.channels;
    std::vector<float> left, right;
    // Taking 0 channels as mono also keeps the division in the other branch from dividing by zero.
    if (channels <= 1) {
        left = std::move(data.samples);
    } else {
        // Integer division drops an incomplete last frame: 7 interleaved samples in 2 channels
        // make 3 frames. Channels after the second are ignored.
        const std::size_t frames = data.samples.size() / channels;
        left.resize(frames);
        right.resize(frames);
        for (std::size_t f = 0; f < frames; ++f) {
            left[f] = data.samples[f * channels];
            right[f] = data.samples[f * channels + 1];
        }
    }
    if (left.empty()) {
        why = "the file holds no samples";
        return false;
    }
    slot.rate = data.sampleRate;
    if (channels >= 2 && !right.empty()) {
        const std::size_t n = std::min(left.size(), right.size());
        left.resize(n);
        right.resize(n);
        slot.left = std::move(left);
        slot.right = std::move(right);
        slot.stereo = true;
    } else {
        slot.left = std::move(left);
        // Without this, a mono file loaded over a stereo one would leave the old right side to be
        // passed on to CommonLeadingSilence and PrepareCabSlot.
        slot.right.clear();
        slot.stereo = false;
    }
    return true;
}

// Moves the playing convolvers into the previous places so that ProcessChunk can fade them out.
// Readiness is read first because SlotReady looks at the very convolvers moved below. The index
// arithmetic needs the four current and the four previous indices to be consecutive and in the
// same order.
void IRCabEffect::RetireConvolvers() {
    previousAReady_ = SlotReady(Slot::A);
    previousBReady_ = SlotReady(Slot::B);
    for (int i = 0; i < 4; ++i) convolvers_[kPreviousALeft + i] = std::move(convolvers_[kALeft + i]);
    previousCorrelation_ = std::move(correlation_);
    correlation_ = BlendCorrelation{};
}

// Takes over option changes that were still waiting, with -1 meaning no request; the exchange
// reads and clears a request in one step. Raising the generation makes CommitDeferredRebuild
// refuse jobs created earlier: a job from generation 4 is dropped once a load has made it 5.
void IRCabEffect::ApplyPendingOptions() {
    ++impulseGeneration_;
    if (const std::int32_t q = pendingQuality_.exchange(-1); q != -1) quality_ = q;
    if (const std::int32_t n = pendingNormalize_.exchange(-1); n != -1) normalize_ = n != 0;
    if (const std::int32_t t = pendingTrim_.exchange(-1); t != -1) trimLeadingSilence_ = t != 0;
}

void IRCabEffect::StartCrossfade() {
    if (!loadedBefore_) {
        // The first impulses ever loaded start without a fade.
        loadedBefore_ = true;
        return;
    }
    // The length is worked out once and then kept; the lower bound of 1 keeps a fade from having
    // no samples at all.
    if (crossfadeLength_ <= 0) crossfadeLength_ = std::max(1, static_cast<int>(std::lround(sampleRate * kCrossfadeSeconds)));
    crossfadeRemaining_ = crossfadeLength_;
}

// Call this after the last BuildSlot of a load. The processed impulses serve just this calculation
// and are released here, whether or not both slots are ready.
void IRCabEffect::UpdateBlendCorrelation() {
    if (SlotReady(Slot::A) && SlotReady(Slot::B)) correlation_ = ComputeBlendCorrelation(processedA_, processedB_, sampleRate);
    else correlation_ = BlendCorrelation{};
    processedA_ = ProcessedImpulse{};
    processedB_ = ProcessedImpulse{};
}

IRCabEffect::ImpulseOptions IRCabEffect::CurrentOptions() const {
    ImpulseOptions options;
    options.sampleRate = sampleRate;
    options.maxBlockSize = prepared_ ? maxBlockSize : 0;
    options.quality = quality_;
    options.normalize = normalize_;
    options.trimLeadingSilence = trimLeadingSilence_;
    // One trim is derived from the samples of both slots, using the fields set above, and
    // BuildSlot gets it for A and B alike. Both slots must therefore hold their final content
    // before either one is built.
    options.trimSeconds = CommonLeadingSilence(options, slotA_.left, slotA_.right, slotA_.rate, slotB_.left,
                                               slotB_.right, slotB_.rate);
    return options;
}

// Besides the convolvers, this fills processedA_ or processedB_, which UpdateBlendCorrelation
// needs later.
bool IRCabEffect::BuildSlot(Slot slot) {
    const CabSlotImpulse& impulse = slot == Slot::A ? slotA_ : slotB_;
    PartitionedConvolver& left = convolvers_[slot == Slot::A ? kALeft : kBLeft];
    PartitionedConvolver& right = convolvers_[slot == Slot::A ? kARight : kBRight];
    return PrepareCabSlot(CurrentOptions(), impulse.left, impulse.right, impulse.stereo, impulse.rate, left, right,
                          slot == Slot::A ? &processedA_ : &processedB_);
}

void IRCabEffect::EmptySlot(Slot slot) {
    CabSlotImpulse& impulse = slot == Slot::A ? slotA_ : slotB_;
    impulse = CabSlotImpulse{};
    (slot == Slot::A ? pathA_ : pathB_).clear();
    if (slot == Slot::A) ResetConvolverPair(convolvers_[kALeft], convolvers_[kARight]);
    else ResetConvolverPair(convolvers_[kBLeft], convolvers_[kBRight]);
}

// Loads one file into slot A and leaves slot B empty. A missing or unreadable file returns before
// anything is retired, so the current sound plays on.
bool IRCabEffect::LoadResource(const std::filesystem::path& file) {
    if (!FileExists(file)) {
        NoteFailure("ERROR", "IR file not found: ", file);
        return false;
    }
    CabSlotImpulse loaded;
    std::string why;
    if (!LoadImpulse(file, loaded, why)) {
        // The effect keeps what it had.
        NoteFailure("ERROR", "Failed to load/parse IR WAV file: ", file);
        lastError_ += " (" + why + ")";
        return false;
    }
    // Retiring comes first because SlotReady still needs the old stereo flag. B is emptied and the
    // options are applied before BuildSlot, since the build reads both through CurrentOptions.
    RetireConvolvers();
    slotA_ = std::move(loaded);
    pathA_ = file;
    EmptySlot(Slot::B);
    ApplyPendingOptions();
    // Unprepared, the file has been read and checked; Prepare builds the convolvers and
    // logs a refusal there.
    const bool built = !prepared_ || BuildSlot(Slot::A);
    UpdateBlendCorrelation();
    if (!built) {
        NoteFailure("ERROR", "Failed to initialize convolver for: ", file);
        return false;
    }
    lastError_.clear();
    StartCrossfade();
    return true;
}

// Assigns files to slots by their "resourceSlotIndex" tag, or by position when no resource has
// one, and returns true if at least one slot was loaded. When two resources name the same slot,
// the later one wins.
bool IRCabEffect::LoadResources(const std::vector<NodeResource>& resources,
                                const std::vector<std::filesystem::path>& files) {
    int indexA = -1, indexB = -1;
    bool tagged = false;
    const std::size_t count = std::min(resources.size(), files.size());
    for (std::size_t d = 0; d < count; ++d) {
        const auto tag = resources[d].parameters.find("resourceSlotIndex");
        if (tag == resources[d].parameters.end()) continue;
        // Set even when the tag's value selects no slot, so a list whose tags are all unusable
        // does not fall back to positions.
        tagged = true;
        const int slot = SlotIndexOf(tag->second);
        if (slot == 0) indexA = static_cast<int>(d);
        else if (slot == 1) indexB = static_cast<int>(d);
    }
    if (!tagged) {
        if (!files.empty()) indexA = 0;
        if (files.size() >= 2) indexB = 1;
    }

    // Unlike LoadResource, this retires the old convolvers before a file is read, so a failed load
    // does not keep them as the current ones.
    RetireConvolvers();
    ApplyPendingOptions();
    std::string firstError;
    // NoteFailure overwrites lastError_ on each call; the first message is kept aside here and
    // restored at the end, so a later failure of B does not hide one of A.
    const auto fail = [&](const char* severity, const char* sentence, const std::filesystem::path& path,
                          const std::string& why = {}) {
        NoteFailure(severity, sentence, path);
        if (!why.empty()) lastError_ += " (" + why + ")";
        if (firstError.empty()) firstError = lastError_;
    };

    bool loadedA = false, loadedB = false;
    if (indexA >= 0) {
        const std::filesystem::path& path = files[static_cast<std::size_t>(indexA)];
        std::string why;
        if (!FileExists(path)) fail("ERROR", "IR A file not found: ", path);
        else if (!LoadImpulse(path, slotA_, why)) fail("ERROR", "Failed to load IR A: ", path, why);
        else {
            pathA_ = path;
            loadedA = true;
        }
    }
    // Done even when no file was chosen for B, so an impulse from an earlier load does not stay.
    EmptySlot(Slot::B);
    if (indexB >= 0) {
        const std::filesystem::path& path = files[static_cast<std::size_t>(indexB)];
        std::string why;
        if (!FileExists(path)) fail("WARNING", "IR B file not found: ", path);
        else if (!LoadImpulse(path, slotB_, why)) fail("WARNING", "Failed to load IR B: ", path, why);
        else {
            pathB_ = path;
            const std::optional<double>& blend = resources[static_cast<std::size_t>(indexB)].parameterValue;
            // A missing or non-finite value leaves blend_ as it was; 1.4 becomes 1.0.
            if (blend && std::isfinite(*blend)) blend_ = std::clamp(*blend, 0.0, 1.0);
            loadedB = true;
        }
    }
    if (loadedA && prepared_ && !BuildSlot(Slot::A)) {
        fail("ERROR", "Failed to initialize convolver A for: ", pathA_);
        loadedA = false;
    }
    // Must come before B is built: after a failed read slotA_ still holds the earlier impulse, and
    // CurrentOptions would let it influence B's trim.
    if (!loadedA) EmptySlot(Slot::A);
    if (loadedB && prepared_ && !BuildSlot(Slot::B)) {
        // The samples stay; the slot is silent until a build succeeds.
        fail("WARNING", "Failed to initialize convolver B for: ", pathB_);
        loadedB = false;
    }
    UpdateBlendCorrelation();
    StartCrossfade();
    if (firstError.empty()) lastError_.clear();
    else lastError_ = firstError;
    return loadedA || loadedB;
}

// ---- deferred rebuild ---------------------------------------------------------------

std::unique_ptr<DeferredRebuild> IRCabEffect::CreateDeferredRebuild() {
    const std::int32_t q = pendingQuality_.load();
    const std::int32_t n = pendingNormalize_.load();
    const std::int32_t t = pendingTrim_.load();
    // Returns null when nothing is pending or no convolvers have been prepared. The requests are
    // only read here; they stay pending until a commit or a load takes them.
    if ((q == -1 && n == -1 && t == -1) || !prepared_) return nullptr;
    auto job = std::make_unique<ConvolverRebuild>();
    job->generation = impulseGeneration_;
    job->options.sampleRate = sampleRate;
    job->options.maxBlockSize = maxBlockSize;
    job->options.quality = q != -1 ? q : quality_;
    job->options.normalize = n != -1 ? n != 0 : normalize_;
    job->options.trimLeadingSilence = t != -1 ? t != 0 : trimLeadingSilence_;
    // The job gets its own copies of the samples, so Run does not read the effect's slots while a
    // load replaces them.
    job->slotA = slotA_;
    job->slotB = slotB_;
    job->pathA = pathA_;
    job->pathB = pathB_;
    return job;
}

void IRCabEffect::ConvolverRebuild::Run() {
    // Needs the options set at creation and must precede both PrepareCabSlot calls, which use the
    // trim.
    options.trimSeconds = CommonLeadingSilence(options, slotA.left, slotA.right, slotA.rate, slotB.left, slotB.right,
                                               slotB.rate);
    ProcessedImpulse processedA, processedB;
    // An empty slot is skipped, and CommitDeferredRebuild makes the same test so that it leaves
    // that slot's convolvers alone.
    if (!slotA.left.empty()) {
        failedA = !PrepareCabSlot(options, slotA.left, slotA.right, slotA.stereo, slotA.rate, convolvers[0],
                                  convolvers[1], &processedA);
        if (failedA) LogLine(std::string(kTag) + "ERROR: Failed to initialize convolver A for: " + pathA.string());
    }
    if (!slotB.left.empty()) {
        failedB = !PrepareCabSlot(options, slotB.left, slotB.right, slotB.stereo, slotB.rate, convolvers[2],
                                  convolvers[3], &processedB);
        if (failedB) LogLine(std::string(kTag) + "WARNING: Failed to initialize convolver B for: " + pathB.string());
    }
    if (!processedA.first.empty() && !processedB.first.empty())
        correlation = ComputeBlendCorrelation(processedA, processedB, options.sampleRate);
}

// Puts a finished job into play, provided no load has happened since its creation and its options
// are still the wanted ones. The replaced objects go back into the job by moves and swaps.
void IRCabEffect::CommitDeferredRebuild(DeferredRebuild* job) {
    auto* rebuild = dynamic_cast<ConvolverRebuild*>(job);
    if (rebuild == nullptr || rebuild->generation != impulseGeneration_) return;
    const auto wanted = [](const std::atomic<std::int32_t>& pending, std::int32_t current) {
        const std::int32_t p = pending.load();
        return p != -1 ? p : current;
    };
    const ImpulseOptions& built = rebuild->options;
    // If quality 2 was built and 1 was requested meanwhile, the job is dropped and the request
    // stays pending for the next CreateDeferredRebuild.
    if (wanted(pendingQuality_, quality_) != built.quality ||
        wanted(pendingNormalize_, normalize_ ? 1 : 0) != (built.normalize ? 1 : 0) ||
        wanted(pendingTrim_, trimLeadingSilence_ ? 1 : 0) != (built.trimLeadingSilence ? 1 : 0))
        return; // a later change asked for another rebuild

    previousAReady_ = previousBReady_ = false;
    if (!rebuild->slotA.left.empty()) {
        // Read before the rotation, while the playing convolver is still in the current place.
        previousAReady_ = SlotReady(Slot::A);
        RotateConvolver(convolvers_[kALeft], convolvers_[kPreviousALeft], rebuild->convolvers[0]);
        RotateConvolver(convolvers_[kARight], convolvers_[kPreviousARight], rebuild->convolvers[1]);
    }
    if (!rebuild->slotB.left.empty()) {
        previousBReady_ = SlotReady(Slot::B);
        RotateConvolver(convolvers_[kBLeft], convolvers_[kPreviousBLeft], rebuild->convolvers[2]);
        RotateConvolver(convolvers_[kBRight], convolvers_[kPreviousBRight], rebuild->convolvers[3]);
    }
    quality_ = built.quality;
    normalize_ = built.normalize;
    trimLeadingSilence_ = built.trimLeadingSilence;
    // Each request is cleared only if it still equals what was built, so a change arriving after
    // the check above survives. expected is set anew each time because a failed exchange
    // overwrites it.
    std::int32_t expected = built.quality;
    pendingQuality_.compare_exchange_strong(expected, -1);
    expected = built.normalize ? 1 : 0;
    pendingNormalize_.compare_exchange_strong(expected, -1);
    expected = built.trimLeadingSilence ? 1 : 0;
    pendingTrim_.compare_exchange_strong(expected, -1);
    // The order matters: the playing correlation moves to previous first, then the rebuilt one
    // takes its place and the oldest goes to the job.
    std::swap(previousCorrelation_, correlation_);
    std::swap(correlation_, rebuild->correlation);
    if (rebuild->failedA) lastError_ = "Failed to initialize convolver A for: " + rebuild->pathA.string();
    else if (rebuild->failedB) lastError_ = "Failed to initialize convolver B for: " + rebuild->pathB.string();
    StartCrossfade();
}

} // namespace tonewell
