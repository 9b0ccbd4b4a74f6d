/*
 * Runs a model callback at an encapsulated rate inside mono host-rate blocks: samples are raised
 * to that rate, handed to the model and brought back down. Reset reads the environment switches,
 * picks a road from the mode and the rate ratio, designs its filters, sizes the buffers and works
 * out the latency. Two half-band cascades serve power-of-two ratios; the interpolating road serves
 * the rest, with a filter after the model where the rates call for one. ProcessBlock cuts long
 * blocks into pieces, and histories, phases and resampler rings carry the signal from one piece to
 * the next. KeepState and RestoreKeptState save that state and put it back without resizing.
 */
#include "effects/neural/ResamplingContainer.h"

#include "effects/neural/ResamplerProfile.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>

namespace tonewell {

namespace {

// Only the first character decides: "0", "false" and "No" read as off, "1" and "yes" as on. Unset
// and empty variables are off.
bool EnvFlag(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v)
        return false;
    return std::strchr("0FNfn", v[0]) == nullptr;
}

// Text that does not start with a number parses as 0, the same as an unset variable. The clamp
// matters where long is wider than int, since a plain cast could change the sign of a large value.
int EnvInt(const char* name) {
    const char* v = std::getenv(name);
    if (!v)
        return 0;
    const long parsed = std::strtol(v, nullptr, 10);
    return static_cast<int>(std::clamp<long>(parsed, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

// The fallback covers an unset variable only; a set one that holds no number gives 0.0.
double EnvDouble(const char* name, double fallback) {
    const char* v = std::getenv(name);
    if (!v)
        return fallback;
    return std::strtod(v, nullptr);
}

// Cutoffs are in cycles per sample, where 0.5 is the Nyquist limit. The negated comparison also
// catches NaN, which would pass through a plain fc <= 0.001 test.
double ClampCutoff(double fc) {
    if (!(fc > 0.001))
        fc = 0.001;
    return std::min(fc, 0.49);
}

// v & (v - 1) clears the lowest set bit, so a power of two leaves zero: 8 & 7 is 0, while 6 & 5 is
// 4.
bool IsPowerOfTwo(int v) { return v > 0 && (v & (v - 1)) == 0; }

// The steady clock does not jump back when the system time is changed, so the differences between
// marks stay non-negative.
std::uint64_t NowNs() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// Clock reads only when profiling; no shared state is touched otherwise.
struct Stopwatch {
    // When off, each mark is 0 and so are the differences taken from them.
    bool on;
    std::uint64_t Mark() const { return on ? NowNs() : 0; }
};

} // namespace

// Assigning may move the storage, so the channel pointer has to be taken again after each resize;
// an empty block gets a null channel.
void ResamplingContainer::SampleBlock::Resize(std::size_t n) {
    data.assign(n, 0.0);
    channel[0] = n ? data.data() : nullptr;
}

// Every signal state ClearState zeroes, as KeepState found it.
struct ResamplingContainer::KeptState {
    std::vector<double> hostInput, encapsulatedInput, encapsulatedOutput, filteredOutput;
    std::vector<double> antiAliasFirHistory, decimationHistory;
    std::vector<BiquadState> inputIir, downIirStages, outputIir, antiAliasIir;
    std::vector<std::int32_t> downIirStageParity, downStagePhase;
    std::vector<float> downHistory, upHistory;
    std::vector<std::vector<float>> stageScratchFloat;
    std::vector<AllpassState> upAllpass[2], downAllpass[2];
    // Each is set just when the container has that resampler, which RestoreKeptState checks before
    // it reads them.
    std::optional<InterpolatingResampler::KeptState> up, down;
    std::uint64_t outputCount = 0;
    int decimationPhase = 0;

    // Calls visit(kept, live) for each buffer of the copy and the container's one it
    // copies: the one list that keeping, checking and putting back go through.
    template <typename Kept, typename Live, typename Visit>
    static void ForEachBuffer(Kept& k, Live& c, Visit&& visit) {
        // A new buffer that carries signal from block to block needs a line here as well as in
        // ClearState, or a restore would mix old and new state. upStageOutput_, downStageOutput_
        // and stageScratch_ are left out because a block writes them before it reads them.
        visit(k.hostInput, c.hostInput_.data);
        visit(k.encapsulatedInput, c.encapsulatedInput_.data);
        visit(k.encapsulatedOutput, c.encapsulatedOutput_.data);
        visit(k.filteredOutput, c.filteredOutput_.data);
        visit(k.antiAliasFirHistory, c.antiAliasFirHistory_);
        visit(k.decimationHistory, c.decimationHistory_);
        visit(k.inputIir, c.inputIirState_);
        visit(k.downIirStages, c.downIirStageStates_);
        visit(k.outputIir, c.outputIirState_);
        visit(k.antiAliasIir, c.antiAliasIirState_);
        visit(k.downIirStageParity, c.downIirStageParity_);
        visit(k.downStagePhase, c.downStagePhase_);
        visit(k.downHistory, c.downHistory_);
        visit(k.upHistory, c.upHistory_);
        visit(k.stageScratchFloat, c.stageScratchFloat_);
        for (int p = 0; p < 2; ++p) {
            visit(k.upAllpass[p], c.upAllpassStates_[p]);
            visit(k.downAllpass[p], c.downAllpassStates_[p]);
        }
    }
};

// Only stores the values; Reset checks the encapsulated rate and does the sizing. A zero, negative
// or NaN model rate is replaced by the encapsulated rate.
ResamplingContainer::ResamplingContainer(double encapsulatedRate, int mode, double modelRate)
    : mode_(mode), encapsulatedRate_(encapsulatedRate), modelRate_(modelRate > 0 ? modelRate : encapsulatedRate) {}

// KeptState is a complete type at this point, which deleting one through a unique_ptr requires.
ResamplingContainer::~ResamplingContainer() = default;

// The minimum-phase flag is tested first because Reset sets it only together with the half-band
// flag; the other order would report the linear-phase road for both.
ResamplingContainer::Road ResamplingContainer::GetRoad() const noexcept {
    if (!configured_)
        return Road::kNone;
    if (useMinimumPhaseCascade_)
        return Road::kMinimumPhaseCascade;
    if (useHalfBandCascade_)
        return Road::kLinearPhaseCascade;
    return Road::kInterpolating;
}

// Reset calls this on entry, so a changed variable is not seen by the blocks that run before the
// next Reset.
void ResamplingContainer::ReadEnvironment() {
    profileEnabled_ = EnvFlag("NAM_RESAMPLER_PROFILE");
    cleanFusedFallback_ = EnvFlag("NAM_MINPHASE_IIR_CLEAN_FUSED");
    downIirOrderOverride_ = EnvInt("NAM_MINPHASE_DOWN_IIR_ORDER");
    outputIirOrderOverride_ = EnvInt("NAM_MINPHASE_OUTPUT_IIR_ORDER");
    // The fallback of -1.0 lies outside the range OutputIirCutoff accepts and so stands for "not
    // set".
    outputIirCutoffBias_ = EnvDouble("NAM_MINPHASE_OUTPUT_IIR_CUTOFF_BIAS", -1.0);
    profileDirectory_.clear();
    if (profileEnabled_) {
        // TEMP wins when it is set and not empty, then TMP; with neither, the directory stays
        // empty.
        const char* temp = std::getenv("TEMP");
        const char* tmp = std::getenv("TMP");
        if (temp && *temp)
            profileDirectory_ = temp;
        else if (tmp)
            profileDirectory_ = tmp;
    }
}

// Gives the cutoff for the outer cascade stage, which runs at twice the host rate; that is where
// the 0.5 comes from. The fraction places it between the pass edge and the Nyquist frequency of
// the lower rate: with both rates at 48000 the edge is 20000 and the gap 4000, so 0.95 gives 23800
// Hz, or about 0.248.
double ResamplingContainer::AntiAliasCutoff(double fraction) const noexcept {
    const double base = std::min(modelRate_, hostRate_);
    // The edge is 20 kHz or 5/12 of the base, whichever is higher, but at most 0.475 of the base.
    // A base of 96000 gives 40000, and one of 32000 is held to 15200 so that a gap to Nyquist
    // remains.
    const double passEdge = std::min(0.475 * base, std::max(20000.0, base * 5.0 / 12.0));
    const double gap = std::max(0.0, base / 2.0 - passEdge);
    return ClampCutoff((passEdge + fraction * gap) * 0.5 / hostRate_);
}

// The same pass edge and gap as AntiAliasCutoff, but relative to the host rate itself, since these
// filters run on host-rate samples. For a 96000 host and a 48000 model the default bias gives
// 20000 + 0.4224 * 4000 = 21689.6 Hz, or about 0.226.
double ResamplingContainer::OutputIirCutoff() const noexcept {
    const double base = std::min(modelRate_, hostRate_);
    const double passEdge = std::min(0.475 * base, std::max(20000.0, base * 5.0 / 12.0));
    const double gap = std::max(0.0, base / 2.0 - passEdge);
    // Any bias outside 0 to 1, NaN included, selects the default.
    const double bias =
        (outputIirCutoffBias_ >= 0.0 && outputIirCutoffBias_ <= 1.0) ? outputIirCutoffBias_ : 0.4224;
    return ClampCutoff((passEdge + bias * gap) / hostRate_);
}

// An override below 2, which covers unset and unreadable variables, selects the default; a larger
// one is capped at 64. Odd orders go up by one because the filter is built from second-order
// sections: 7 becomes 8, and 63 becomes 64, still within the cap.
int ResamplingContainer::ButterworthOrder(int overrideOrder, int defaultOrder) const noexcept {
    int n = overrideOrder < 2 ? defaultOrder : std::min(overrideOrder, 64);
    if (n % 2 != 0)
        ++n;
    return n;
}

// With unchanged rate, block size, mode and fallback switch the buffers and filters are kept and
// only the signal state starts afresh. Anything else goes through the full rebuild, which
// allocates and may throw.
void ResamplingContainer::Reset(double hostRate, int blockSize) {
    // The kept copy belongs to the start that is about to be replaced, so it goes on both paths.
    kept_.reset();
    ReadEnvironment();
    // A changed fused-fallback switch needs other stage state, so it rebuilds as well.
    if (configured_ && hostRate == hostRate_ && blockSize == blockSize_ && mode_ == appliedMode_ &&
        cleanFusedFallback_ == builtCleanFused_) {
        // The clean start the first Reset left: the resamplers' clocks start again too, or
        // their phase would carry what played before into the start (a model run to rest
        // from it rests a little elsewhere than a freshly prepared one).
        ClearState();
        if (upResampler_) upResampler_->Restart();
        if (downResampler_) downResampler_->Restart();
        // Has to follow the clearing: on the interpolating road it pushes the priming samples into
        // the rings just emptied.
        ComputeLatencyAndPrepopulate();
        return;
    }
    // Stays false until the last step of the rebuild. If something below throws, ProcessBlock
    // writes silence instead of running on half-built buffers, and the next Reset cannot take the
    // short path.
    configured_ = false;
    // A non-positive host rate has no meaningful ratio (and would divide by zero below).
    if (!(hostRate > 0.0) || !std::isfinite(hostRate) || !(encapsulatedRate_ > 0.0) || !std::isfinite(encapsulatedRate_))
        throw std::runtime_error("ResamplingContainer::Reset() needs positive sample rates.");
    hostRate_ = hostRate;
    hostToEncapsulatedRatio_ = hostRate / encapsulatedRate_;
    encapsulatedToHostRatio_ = encapsulatedRate_ / hostRate;
    // Clamped before the cast, because converting a ratio beyond the range of int is undefined.
    integerFactor_ = static_cast<int>(std::clamp(std::round(encapsulatedToHostRatio_), 0.0, 1048576.0));
    // 192000 over 48000 is a whole ratio of 4. 192000 over 44100 is about 4.354, which rounds to 4
    // but misses the tolerance. A ratio of 1 does not count as whole and so goes through two
    // resamplers.
    integerRatio_ = integerFactor_ >= 2 && std::abs(encapsulatedToHostRatio_ - integerFactor_) < 1e-9;
    // Each cascade stage doubles the rate, so only powers of two fit: a factor of 4 takes a
    // cascade, while 6 goes to the interpolating road and is decimated by the whole factor.
    useHalfBandCascade_ = mode_ >= 0 && mode_ <= 2 && integerRatio_ && IsPowerOfTwo(integerFactor_);
    useMinimumPhaseCascade_ = useHalfBandCascade_ && mode_ == kMinimumPhase;
    decimationPhase_ = 0;
    blockSize_ = blockSize;
    // A negative block size would turn into a huge one when cast to size_t below.
    const int b = std::max(0, blockSize);
    // For 512 host frames a factor of 4 gives 2048 model samples. From 44100 to 192000 the product
    // is about 2229.1, rounded up to 2230 so that the last partial sample has room.
    if (useHalfBandCascade_)
        maxEncapsulatedBlock_ = b * std::max(1, integerFactor_);
    else
        maxEncapsulatedBlock_ = static_cast<int>(std::ceil(b / hostToEncapsulatedRatio_));

    hostInput_.Resize(static_cast<std::size_t>(b));
    encapsulatedInput_.Resize(static_cast<std::size_t>(maxEncapsulatedBlock_));
    encapsulatedOutput_.Resize(static_cast<std::size_t>(maxEncapsulatedBlock_));
    filteredOutput_.Resize(static_cast<std::size_t>(maxEncapsulatedBlock_));
    // A rebuild drops the decimation taps, since their work buffer was sized for the previous
    // model block. SetDecimationTaps has to be called after it to have an effect.
    decimationTaps_.clear();
    decimationHistory_.clear();
    decimationWork_.clear();

    if (useHalfBandCascade_) {
        BuildHalfBandStages();
        appliedMode_ = mode_;
        upResampler_.reset();
        downResampler_.reset();
    } else {
        ResetStages();
        upResampler_ = std::make_unique<InterpolatingResampler>(static_cast<float>(hostRate_),
                                                                static_cast<float>(encapsulatedRate_));
        // Whole ratios need no second resampler: DecimateWholeFactor thins out the filtered model
        // output instead.
        if (!integerRatio_)
            downResampler_ = std::make_unique<InterpolatingResampler>(static_cast<float>(encapsulatedRate_),
                                                                      static_cast<float>(hostRate_));
        else
            downResampler_.reset();
    }
    // Clearing comes before priming, which relies on a zeroed host buffer and adds state of its
    // own.
    ClearState();
    ComputeLatencyAndPrepopulate();
    builtCleanFused_ = cleanFusedFallback_;
    configured_ = true;
}

// Prepares one stage per doubling, so a factor of 8 gives three. It uses integerFactor_,
// blockSize_ and maxEncapsulatedBlock_, which Reset must have set by then.
void ResamplingContainer::BuildHalfBandStages() {
    int n = 0;
    for (int f = integerFactor_; f > 1; f >>= 1)
        ++n;
    numHalfBandStages_ = n;
    // Comes before the sizing loop, which indexes the per-stage tap and work arrays this call
    // creates.
    BuildCascadedFirTaps();
    downStagePhase_.assign(n, 0);
    upStageOutput_.assign(n, {});
    downStageOutput_.assign(n, {});
    stageScratch_.assign(n, {});
    stageScratchFloat_.assign(n, {});
    const std::size_t b = static_cast<std::size_t>(std::max(0, blockSize_));
    std::size_t m = static_cast<std::size_t>(maxEncapsulatedBlock_);
    // Going up, stage s writes b << (s + 1) samples; going down, each stage halves its input and
    // gets two samples of slack. With b = 512 and a factor of 4 the up lengths are 1024 and 2048,
    // and the down lengths 2048 / 2 + 2 = 1026 and 1026 / 2 + 2 = 515.
    for (int s = 0; s < n; ++s) {
        const std::size_t upLength = b << (s + 1);
        const std::size_t mNext = m / 2 + 2;
        upStageOutput_[s].assign(upLength, 0.0f);
        downStageOutput_[s].assign(mNext, 0.0f);
        stageScratch_[s].assign(std::max(upLength, mNext), 0.0);
        // Sized for the larger of the two directions, because the minimum-phase road uses the same
        // float buffers on the way up and again on the way down.
        stageScratchFloat_[s].assign(std::max(upLength, mNext), 0.0f);
        // A reversed tap list exists only for a stage without zero taps, so the other stages need
        // no work buffer.
        if (!upTapsReversed_[s].empty())
            upWork_[s].assign(upLength + upTaps_[s].size(), 0.0f);
        if (!downTapsReversed_[s].empty())
            downWork_[s].assign(m + downTaps_[s].size(), 0.0f);
        m = mNext;
    }
    EnsureAllpassUpStates();
    DesignInputIir();
    // Everything the minimum-phase road would otherwise create on its first block is
    // made here, so no block ever allocates.
    downAllpassStates_[0].clear();
    downAllpassStates_[1].clear();
    downIir_.clear();
    downIirStageStates_.clear();
    downIirStageParity_.clear();
    outputIir_.clear();
    outputIirState_.clear();
    // Both branches end up with an output filter, because DesignDownIir calls DesignOutputIir
    // itself.
    if (mode_ == kMinimumPhase) {
        EnsureAllpassDownStates();
        if (cleanFusedFallback_)
            DesignDownIir();
        else
            DesignOutputIir();
    }
}

// With zero stages, as ResetStages calls it, this just empties the tap, history and work arrays.
void ResamplingContainer::BuildCascadedFirTaps() {
    const int n = numHalfBandStages_;
    upTaps_.assign(n, {});
    downTaps_.assign(n, {});
    for (int p = 0; p < 2; ++p) {
        upPhasePositions_[p].assign(n, {});
        upPhaseValues_[p].assign(n, {});
    }
    downSparsePositions_.assign(n, {});
    downSparseValues_.assign(n, {});
    upTapsReversed_.assign(n, {});
    downTapsReversed_.assign(n, {});
    upWork_.assign(n, {});
    downWork_.assign(n, {});
    upHistoryOffset_.assign(n, 0);
    downHistoryOffset_.assign(n, 0);
    upHistory_.clear();
    downHistory_.clear();
    // The minimum-phase cascade uses allpass stages, so its tap lists stay empty, one empty entry
    // per stage.
    if ((mode_ != kLinearPhase && mode_ != kLinearPhaseSteep) || n < 1)
        return;

    const bool steep = mode_ == kLinearPhaseSteep;
    // Odd lengths put the centre of the symmetric filter on a sample: 1025 taps delay by 512 and
    // 129 by 64, both counted at twice the host rate.
    const int outerTaps = steep ? 1025 : 129;
    std::vector<double> upOuter = DesignKaiserLowpass(outerTaps, AntiAliasCutoff(steep ? 0.9938 : 0.95), 6.0);
    std::vector<double> downOuter = DesignKaiserLowpass(outerTaps, AntiAliasCutoff(steep ? 0.9913 : 0.93), 6.0);
    std::vector<double> halfBand = DesignKaiserHalfBand(33, 6.0);
    // A unit sum gives each filter a gain of one at DC, so the level does not drift as stages are
    // added.
    NormalizeToUnitSum(upOuter);
    NormalizeToUnitSum(downOuter);
    NormalizeToUnitSum(halfBand);
    const std::vector<float> upOuterF = ToFloatTaps(upOuter);
    const std::vector<float> downOuterF = ToFloatTaps(downOuter);
    const std::vector<float> halfBandF = ToFloatTaps(halfBand);
    for (int s = 0; s < n; ++s) {
        // The long filter sits in the stage next to the host rate: first on the way up, last on
        // the way down. The stages further in run at higher rates with more room between band and
        // images, so the 33-tap half-band is used there.
        upTaps_[s] = s == 0 ? upOuterF : halfBandF;
        downTaps_[s] = s == n - 1 ? downOuterF : halfBandF;
    }
    std::int64_t upSum = 0;
    std::int64_t downSum = 0;
    for (int s = 0; s < n; ++s) {
        // All stages share one history array, each holding its tap count minus one. With 129 and
        // 33 taps at a factor of 4, the up offsets are 0 and 128 and the down offsets 0 and 32,
        // with a total of 160 either way.
        upHistoryOffset_[s] = upSum;
        downHistoryOffset_[s] = downSum;
        upSum += static_cast<std::int64_t>(upTaps_[s].size()) - 1;
        downSum += static_cast<std::int64_t>(downTaps_[s].size()) - 1;
        std::size_t upNonZero = 0;
        for (std::size_t j = 0; j < upTaps_[s].size(); ++j) {
            const float v = upTaps_[s][j];
            // Half-band filters hold many exact zeros, and listing just the other taps spares
            // their multiplications. The up taps are split by odd and even position because, with
            // a zero between input samples, each output meets taps of one parity.
            if (v < 0.0f || v > 0.0f) {
                upPhasePositions_[j & 1][s].push_back(static_cast<std::int64_t>(j));
                upPhaseValues_[j & 1][s].push_back(v);
                ++upNonZero;
            }
        }
        for (std::size_t j = 0; j < downTaps_[s].size(); ++j) {
            const float v = downTaps_[s][j];
            if (v < 0.0f || v > 0.0f) {
                downSparsePositions_[s].push_back(static_cast<std::int64_t>(j));
                downSparseValues_[s].push_back(v);
            }
        }
        // The reversed copy is made only for a stage whose taps are all non-zero; an empty one
        // marks the stage as sparse.
        if (upNonZero == upTaps_[s].size())
            upTapsReversed_[s].assign(upTaps_[s].rbegin(), upTaps_[s].rend());
        if (downSparsePositions_[s].size() == downTaps_[s].size())
            downTapsReversed_[s].assign(downTaps_[s].rbegin(), downTaps_[s].rend());
    }
    upHistory_.assign(static_cast<std::size_t>(upSum), 0.0f);
    downHistory_.assign(static_cast<std::size_t>(downSum), 0.0f);
}

// Prepares the interpolating road by emptying the cascade's per-stage data and designing the
// filter that follows the model.
void ResamplingContainer::ResetStages() {
    // A filter is needed when the model runs above the host rate, as its extra band would fold
    // back, or when the host runs above the model rate. The small margin keeps rounding in nearly
    // equal rates from switching it on.
    filterNeeded_ = !(encapsulatedRate_ <= 1.000001 * hostRate_) || hostRate_ > 1.000001 * modelRate_;
    numHalfBandStages_ = 0;
    BuildCascadedFirTaps();
    downStagePhase_.clear();
    upStageOutput_.clear();
    downStageOutput_.clear();
    stageScratch_.clear();
    stageScratchFloat_.clear();
    for (int p = 0; p < 2; ++p) {
        upAllpassStates_[p].clear();
        downAllpassStates_[p].clear();
    }
    downIir_.clear();
    downIirStageStates_.clear();
    downIirStageParity_.clear();
    outputIir_.clear();
    outputIirState_.clear();
    antiAliasFir_.clear();
    antiAliasFirHistory_.clear();
    antiAliasFirWork_.clear();
    antiAliasIir_.clear();
    antiAliasIirState_.clear();
    inputIir_.clear();
    inputIirState_.clear();
    if (filterNeeded_) {
        if (mode_ != kMinimumPhase)
            DesignBlackmanAntiAliasFir();
        else
            DesignChebyshevAntiAliasIir();
        // Adds something in minimum-phase mode only; in the others it returns with an empty
        // filter.
        DesignInputIir();
    }
    appliedMode_ = mode_;
}

// The cutoff is relative to the encapsulated rate, where the filter runs: a base of 48000 at
// 144000 gives 0.475 / 3, about 0.158. The work buffer holds the history followed by a full model
// block, so it depends on maxEncapsulatedBlock_ being set first.
void ResamplingContainer::DesignBlackmanAntiAliasFir() {
    const double base = std::min(modelRate_, hostRate_);
    antiAliasFir_ = DesignBlackmanLowpass(std::min(0.49, 0.475 * base / encapsulatedRate_));
    antiAliasFirHistory_.assign(antiAliasFir_.size() - 1, 0.0);
    antiAliasFirWork_.assign(antiAliasFir_.size() - 1 + static_cast<std::size_t>(maxEncapsulatedBlock_), 0.0);
}

// The max keeps the cutoff at 0.445 when the encapsulated rate is below the base; at three times
// the base it is about 0.148.
void ResamplingContainer::DesignChebyshevAntiAliasIir() {
    const double base = std::min(modelRate_, hostRate_);
    antiAliasIir_ = DesignChebyshevLowpass(std::min(0.49, 0.445 / std::max(1.0, encapsulatedRate_ / base)));
    antiAliasIirState_.assign(antiAliasIir_.size(), BiquadState{});
}

// Filters the host signal ahead of the upsampling when the host rate exceeds the model rate by
// more than 0.1 percent. A 96000 host with a 48000 model gets a filter, and a 48000 host does not.
// On an early return the sections stay empty, which the profile reports as 0.
void ResamplingContainer::DesignInputIir() {
    inputIir_.clear();
    inputIirState_.clear();
    const double base = std::min(modelRate_, hostRate_);
    if (mode_ != kMinimumPhase || !(hostRate_ > 0.0) || !(base > 0.0) || !(hostRate_ > 1.001 * base))
        return;
    inputIir_ = DesignButterworthLowpass(OutputIirCutoff(), ButterworthOrder(outputIirOrderOverride_, 40));
    inputIirState_.assign(inputIir_.size(), BiquadState{});
}

// Uses the input filter's cutoff and order but does not test the mode, so the caller has to be on
// the minimum-phase road.
void ResamplingContainer::DesignOutputIir() {
    outputIir_.clear();
    outputIirState_.clear();
    const double base = std::min(modelRate_, hostRate_);
    if (!(hostRate_ > 0.0) || !(base > 0.0) || !(hostRate_ > 1.001 * base))
        return;
    outputIir_ = DesignButterworthLowpass(OutputIirCutoff(), ButterworthOrder(outputIirOrderOverride_, 40));
    outputIirState_.assign(outputIir_.size(), BiquadState{});
}

// Designs one set of sections for all decimation stages but gives each stage its own states and
// parity, since each carries a different signal: three stages with eight sections make 24 states.
void ResamplingContainer::DesignDownIir() {
    downIir_.clear();
    downIirStageStates_.clear();
    downIirStageParity_.clear();
    if (!(hostRate_ > 0.0) || !(encapsulatedRate_ > 0.0))
        return;
    const int order = ButterworthOrder(downIirOrderOverride_, 16);
    downIir_ = DesignButterworthLowpass(DefaultAntiAliasCutoff(), order);
    downIirStageStates_.assign(static_cast<std::size_t>(numHalfBandStages_) * downIir_.size(), BiquadState{});
    downIirStageParity_.assign(static_cast<std::size_t>(numHalfBandStages_), 0);
    DesignOutputIir();
}

// An empty list also frees the history and the work buffer. Otherwise the history keeps the tap
// count minus one and the work buffer adds room for a full model block. This allocates, so it does
// not belong on the audio thread.
void ResamplingContainer::SetDecimationTaps(std::vector<double> taps) {
    decimationTaps_ = std::move(taps);
    if (decimationTaps_.empty()) {
        decimationHistory_.clear();
        decimationWork_.clear();
        return;
    }
    decimationHistory_.assign(decimationTaps_.size() - 1, 0.0);
    decimationWork_.assign(decimationTaps_.size() - 1 + static_cast<std::size_t>(maxEncapsulatedBlock_), 0.0);
}

// Sets latency_ in host samples and, on the interpolating road, fills the resamplers so that the
// first block can already give output. Expects the state to be cleared.
void ResamplingContainer::ComputeLatencyAndPrepopulate() {
    if (useHalfBandCascade_) {
        if (mode_ == kMinimumPhase) {
            latency_ = 0;
            return;
        }
        const int n = numHalfBandStages_;
        double up = 0.0;
        double down = 0.0;
        if (n >= 1 && static_cast<int>(upTaps_.size()) == n && static_cast<int>(downTaps_.size()) == n) {
            // A symmetric filter delays by half its length less one, divided here by its rate
            // relative to the host. With a factor of 4 and 129 and 33 taps, the way up gives 64 /
            // 2 + 16 / 4 = 36 and the way down 16 / 4 + 64 / 2 = 36, together 72.
            for (int s = 0; s < n; ++s) {
                up += (static_cast<double>(upTaps_[s].size()) - 1.0) * 0.5 / std::ldexp(1.0, s + 1);
                down += (static_cast<double>(downTaps_[s].size()) - 1.0) * 0.5 / std::ldexp(1.0, n - s);
            }
        }
        latency_ = static_cast<int>(std::llrint(up + down));
        // Missing taps would leave both sums at zero, and the host would be told of no delay
        // although the road has one.
        if (latency_ < 1)
            throw std::runtime_error("Linear cascaded FIR selected but reported latency is zero.");
        return;
    }

    // w is the number of model-rate samples that one host sample takes on the way down; the
    // latency is then the host input needed to produce w of them.
    const int w = integerRatio_ ? integerFactor_ : downResampler_->InputSamplesNeededFor(1);
    latency_ = upResampler_->InputSamplesNeededFor(w);
    if (filterNeeded_ && mode_ != kMinimumPhase)
        latency_ += 64;
    // Besides being meaningless, a block size of 0 would make the push loop below run for ever, as
    // its chunks would be empty.
    if (blockSize_ < 1)
        throw std::runtime_error("ResamplingContainer::Reset() needs a positive block size.");

    // The model-rate blocks must hold the W samples popped here, even for tiny blocks.
    if (encapsulatedInput_.data.size() < static_cast<std::size_t>(w)) {
        maxEncapsulatedBlock_ = w;
        encapsulatedInput_.Resize(static_cast<std::size_t>(w));
        encapsulatedOutput_.Resize(static_cast<std::size_t>(w));
        filteredOutput_.Resize(static_cast<std::size_t>(w));
        // This buffer was sized for the smaller block and has to grow with it.
        if (!antiAliasFir_.empty())
            antiAliasFirWork_.assign(antiAliasFir_.size() - 1 + static_cast<std::size_t>(w), 0.0);
    }
    // Pushes silence, since hostInput_ was just zeroed, in chunks that do not reach past that
    // buffer.
    for (int pushed = 0; pushed < latency_;) {
        const int chunk = std::min(blockSize_, latency_ - pushed);
        upResampler_->PushBlock(hostInput_.Channels(), chunk);
        pushed += chunk;
    }
    const int popped = upResampler_->PopBlock(encapsulatedInput_.Channels(), w);
    if (popped < w)
        throw std::runtime_error("Didn't get enough samples required for pre-population!");
    // The silence is copied straight across in place of a model call, so the model is not touched
    // here. It still passes through the filter, as real output would.
    std::copy_n(encapsulatedInput_.data.data(), popped, encapsulatedOutput_.data.data());
    double** y = GetOutputBuffers(popped);
    // Exactly one full factor is popped, so the phase returns to where it began: for a factor of 3
    // it steps 1, 2, 0.
    if (integerRatio_) {
        for (int i = 0; i < popped; ++i)
            if (++decimationPhase_ >= integerFactor_)
                decimationPhase_ = 0;
    } else {
        downResampler_->PushBlock(y, popped);
    }
}

// Overwrites in place and keeps all sizes, so nothing is allocated. ClearRing does not set the
// resamplers' clocks back, which is why Reset calls Restart in addition.
void ResamplingContainer::ClearState() noexcept {
    std::fill(hostInput_.data.begin(), hostInput_.data.end(), 0.0);
    std::fill(encapsulatedInput_.data.begin(), encapsulatedInput_.data.end(), 0.0);
    std::fill(encapsulatedOutput_.data.begin(), encapsulatedOutput_.data.end(), 0.0);
    std::fill(filteredOutput_.data.begin(), filteredOutput_.data.end(), 0.0);
    std::fill(antiAliasFirHistory_.begin(), antiAliasFirHistory_.end(), 0.0);
    std::fill(inputIirState_.begin(), inputIirState_.end(), BiquadState{});
    std::fill(downIirStageStates_.begin(), downIirStageStates_.end(), BiquadState{});
    std::fill(outputIirState_.begin(), outputIirState_.end(), BiquadState{});
    std::fill(antiAliasIirState_.begin(), antiAliasIirState_.end(), BiquadState{});
    std::fill(downIirStageParity_.begin(), downIirStageParity_.end(), 0);
    std::fill(downHistory_.begin(), downHistory_.end(), 0.0f);
    std::fill(downStagePhase_.begin(), downStagePhase_.end(), 0);
    std::fill(upHistory_.begin(), upHistory_.end(), 0.0f);
    std::fill(decimationHistory_.begin(), decimationHistory_.end(), 0.0);
    for (auto& v : stageScratchFloat_)
        std::fill(v.begin(), v.end(), 0.0f);
    for (int p = 0; p < 2; ++p) {
        std::fill(upAllpassStates_[p].begin(), upAllpassStates_[p].end(), AllpassState{});
        std::fill(downAllpassStates_[p].begin(), downAllpassStates_[p].end(), AllpassState{});
    }
    if (upResampler_)
        upResampler_->ClearRing();
    if (downResampler_)
        downResampler_->ClearRing();
    outputCount_ = 0;
    decimationPhase_ = 0;
}

// The copy is finished before it replaces the old one, so a failed allocation leaves the earlier
// copy in place.
void ResamplingContainer::KeepState() {
    auto kept = std::make_unique<KeptState>();
    KeptState::ForEachBuffer(*kept, *this, [](auto& k, const auto& live) { k = live; });
    if (upResampler_)
        kept->up = upResampler_->Keep();
    if (downResampler_)
        kept->down = downResampler_->Keep();
    kept->outputCount = outputCount_;
    kept->decimationPhase = decimationPhase_;
    kept_ = std::move(kept);
}

namespace {

template <typename T>
bool SameSize(const std::vector<T>& kept, const std::vector<T>& live) noexcept {
    return kept.size() == live.size();
}

// For nested vectors both templates match and overload resolution picks this more specialised one.
// The rows must be compared too, as an equal row count says nothing about their lengths.
template <typename T>
bool SameSize(const std::vector<std::vector<T>>& kept, const std::vector<std::vector<T>>& live) noexcept {
    if (kept.size() != live.size())
        return false;
    for (std::size_t i = 0; i < live.size(); ++i)
        if (!SameSize(kept[i], live[i]))
            return false;
    return true;
}

// Writes into the existing storage and does not check its length, so the sizes must have been
// compared first.
template <typename T>
void CopyBack(const std::vector<T>& kept, std::vector<T>& live) noexcept {
    std::copy(kept.begin(), kept.end(), live.begin());
}

// Row by row, into the rows already there (assigning a row could allocate).
template <typename T>
void CopyBack(const std::vector<std::vector<T>>& kept, std::vector<std::vector<T>>& live) noexcept {
    for (std::size_t i = 0; i < live.size(); ++i)
        CopyBack(kept[i], live[i]);
}

} // namespace

// Checks everything first and writes afterwards, so a result of false means that no part of the
// state has changed.
bool ResamplingContainer::RestoreKeptState() noexcept {
    if (!kept_)
        return false;
    const KeptState& k = *kept_;
    // Only a Reset re-sizes, and it drops the copy; the sizes are checked all the same so
    // that a copy never writes past a buffer.
    bool fits = k.up.has_value() == (upResampler_ != nullptr) && k.down.has_value() == (downResampler_ != nullptr);
    KeptState::ForEachBuffer(k, *this, [&fits](const auto& kept, const auto& live) {
        fits = fits && SameSize(kept, live);
    });
    if (!fits)
        return false;
    KeptState::ForEachBuffer(k, *this, [](const auto& kept, auto& live) { CopyBack(kept, live); });
    // The dereference is covered by the has_value comparison above, which ties the copy to the
    // presence of the resampler.
    if (upResampler_)
        upResampler_->Restore(*k.up);
    if (downResampler_)
        downResampler_->Restore(*k.down);
    outputCount_ = k.outputCount;
    decimationPhase_ = k.decimationPhase;
    return true;
}

// Returns the buffer that holds the finished model output: the raw one when no filter applies, the
// filtered one otherwise. Filtering advances the filter state, so this must be called once per
// model block, after encapsulatedOutput_ has been written.
double** ResamplingContainer::GetOutputBuffers(int frames) noexcept {
    // Whole ratios (3, 5, 6, ...) are filtered too: keeping every n-th sample of an
    // unfiltered model output would fold the model's harmonics into the host band.
    if (!filterNeeded_)
        return encapsulatedOutput_.Channels();
    if (mode_ == kMinimumPhase) {
        if (antiAliasIir_.empty())
            return encapsulatedOutput_.Channels();
        FilterModelOutputIir(encapsulatedOutput_.Channels(), filteredOutput_.Channels(), frames,
                             antiAliasIirState_.data());
    } else {
        if (antiAliasFir_.empty())
            return encapsulatedOutput_.Channels();
        FilterModelOutputFir(frames);
    }
    return filteredOutput_.Channels();
}

// Holds the last sample to the end of the block, where dropping to zero would make a jump. With
// 510 of 512 samples produced, the last two repeat sample 509; with none produced the block is
// silent.
void ResamplingContainer::FillStep(double* output, std::uint64_t produced, int numFrames) noexcept {
    const std::uint64_t n = static_cast<std::uint64_t>(std::max(0, numFrames));
    if (produced >= n)
        return;
    const double v = produced > 0 ? output[produced - 1] : 0.0;
    std::fill(output + produced, output + n, v);
}

void ResamplingContainer::ProcessBlock(double** input, double** output, int numFrames, ProcessFunction process) {
    if (numFrames <= 0)
        return;
    // The block size test also protects the loop below, whose offset would not advance with a size
    // of 0.
    if (!configured_ || blockSize_ < 1) {
        std::fill(output[0], output[0] + numFrames, 0.0);
        return;
    }
    // Longer host blocks run in pieces of the prepared size, so no buffer is overrun.
    for (int offset = 0; offset < numFrames; offset += blockSize_) {
        // With a prepared size of 512, a block of 1200 frames runs as 512, 512 and 176. The state
        // carries over between the pieces, so the cuts do not restart the signal.
        const int n = std::min(blockSize_, numFrames - offset);
        double* in[1] = {input[0] + offset};
        double* out[1] = {output[0] + offset};
        ProcessOneBlock(in, out, n, process);
    }
}

void ResamplingContainer::ProcessOneBlock(double** input, double** output, int numFrames,
                                          const ProcessFunction& process) {
    if (useMinimumPhaseCascade_)
        ProcessMinimumPhaseIir(input, output, numFrames, process);
    else if (useHalfBandCascade_)
        ProcessCascadedFir(input, output, numFrames, process);
    else
        ProcessInterpolating(input, output, numFrames, process);
}

namespace {

// The stage cascades of the half-band roads: the first stage reads the double input, the
// stages between write the float buffers, the last one writes the double target. A single
// stage goes straight from input to target. Audio thread; the buffers are sized in
// Prepare, and one that is too small raises the given error.
template <typename StageFn>
int RunInterpolationCascade(int stages, StageFn stage, double** input, int count, double** target,
                            int targetCapacity, std::vector<std::vector<float>>& buffers, const char* tooSmall) {
    if (stages == 1) return stage(0, input, count, target, targetCapacity);
    for (int s = 0; s < stages; ++s) {
        float* previous[1] = {s > 0 ? buffers[s - 1].data() : nullptr};
        // Room in the target is not tested here; the stage is given the capacity for that.
        if (s == stages - 1) return stage(s, previous, count, target, targetCapacity);
        std::vector<float>& buffer = buffers[s];
        // Each stage doubles its input, so the buffer must hold twice the current count.
        if (buffer.size() < static_cast<std::size_t>(2 * count)) throw std::runtime_error(tooSmall);
        float* between[1] = {buffer.data()};
        const int capacity = static_cast<int>(buffer.size());
        // The two calls look alike but differ in type: the first stage reads double samples and
        // later ones float, so each picks its own instance of the generic stage.
        count = s == 0 ? stage(s, input, count, between, capacity) : stage(s, previous, count, between, capacity);
    }
    // Reached only with no stages at all.
    return count;
}

// needed(count): the samples a float buffer must hold for a stage fed count samples.
template <typename StageFn, typename NeededFn>
void RunDecimationCascade(int stages, StageFn stage, NeededFn needed, double** input, int count, double** target,
                          int targetCapacity, std::vector<std::vector<float>>& buffers, const char* tooSmall) {
    // The final flag tells a stage that it writes the host output. What the last stage returns is
    // dropped, as the callers take the number of samples from outputCount_.
    if (stages == 1) {
        stage(0, input, count, target, targetCapacity, true);
        return;
    }
    for (int s = 0; s < stages; ++s) {
        float* previous[1] = {s > 0 ? buffers[s - 1].data() : nullptr};
        if (s == stages - 1) {
            stage(s, previous, count, target, targetCapacity, true);
            return;
        }
        std::vector<float>& buffer = buffers[s];
        if (buffer.size() < needed(count)) throw std::runtime_error(tooSmall);
        float* between[1] = {buffer.data()};
        const int capacity = static_cast<int>(buffer.size());
        count = s == 0 ? stage(s, input, count, between, capacity, false)
                       : stage(s, previous, count, between, capacity, false);
    }
}

} // namespace

void ResamplingContainer::ProcessCascadedFir(double** input, double** output, int numFrames,
                                             const ProcessFunction& process) {
    const Stopwatch clock{profileEnabled_};
    const std::uint64_t t0 = clock.Mark();
    // Counts the host samples of this block alone; FillStep uses it at the end to find where the
    // output stops.
    outputCount_ = 0;
    const std::uint64_t t1 = clock.Mark();
    double** x = FilterInput(input, numFrames);
    const int n = numHalfBandStages_;
    double** encIn = encapsulatedInput_.Channels();
    // The lambda takes auto** because the cascade passes it both double and float buffers.
    const int m = RunInterpolationCascade(
        n, [this](int s, auto** in, int c, auto** out, int cap) { return FirHalfBandInterpolateStage(s, in, c, out, cap); },
        x, numFrames, encIn, maxEncapsulatedBlock_, upStageOutput_,
        "Preallocated cascaded FIR interpolation buffer is too small.");
    const std::uint64_t t2 = clock.Mark();
    // Tested before the model runs, because the model writes as many samples as it reads and its
    // output buffer has the same size.
    if (m > maxEncapsulatedBlock_)
        throw std::runtime_error("Cascaded half-band upsampler produced more samples than the model buffer can hold.");
    const std::uint64_t t3 = clock.Mark();
    process(encIn, encapsulatedOutput_.Channels(), m);
    const std::uint64_t t4 = clock.Mark();
    const std::uint64_t t5 = clock.Mark();
    DecimateCascadedFir(encapsulatedOutput_.Channels(), m, output, numFrames);
    const std::uint64_t t6 = clock.Mark();
    FillStep(output[0], outputCount_, numFrames);
    const std::uint64_t t7 = clock.Mark();
    if (profileEnabled_) {
        // The values are matched to the fields by position, so their order must follow
        // BlockTiming. The up time includes the input filter, and the total also covers the final
        // fill.
        ResamplerProfile::BlockTiming timing{t2 - t1, t4 - t3, t6 - t5, t7 - t0, numFrames, m, n,
                                             static_cast<int>(inputIir_.size())};
        ResamplerProfile::Instance().Record(ResamplerProfile::Road::kLinearPhaseCascade, timing);
    }
}

// The size demand rounds an odd count up and adds two: 2048 samples need 1026, exactly what
// BuildHalfBandStages provides for that count.
void ResamplingContainer::DecimateCascadedFir(double** input, int count, double** output, int capacity) {
    RunDecimationCascade(
        numHalfBandStages_,
        [this](int s, auto** in, int c, auto** out, int cap, bool last) {
            return FirHalfBandDecimateStage(s, in, c, out, cap, last);
        },
        [](int c) { return static_cast<std::size_t>(((c + 1) >> 1) + 2); }, input, count, output, capacity,
        downStageOutput_, "Preallocated cascaded FIR decimation buffer is too small.");
}

void ResamplingContainer::ProcessMinimumPhaseIir(double** input, double** output, int numFrames,
                                                 const ProcessFunction& process) {
    const Stopwatch clock{profileEnabled_};
    const std::uint64_t t0 = clock.Mark();
    outputCount_ = 0;
    const std::uint64_t t1 = clock.Mark();
    double** x = FilterInput(input, numFrames);
    const int n = numHalfBandStages_;
    double** encIn = encapsulatedInput_.Channels();
    // The float buffers are free again once this returns, because the last stage has written its
    // result to encapsulatedInput_. The decimation below can therefore reuse them.
    const int m = RunInterpolationCascade(
        n,
        [this](int s, auto** in, int c, auto** out, int cap) { return AllpassHalfBandInterpolateStage(s, in, c, out, cap); },
        x, numFrames, encIn, maxEncapsulatedBlock_, stageScratchFloat_,
        "Preallocated float IIR interpolation buffer is too small.");
    const std::uint64_t t2 = clock.Mark();
    if (m > maxEncapsulatedBlock_)
        throw std::runtime_error("Realtime IIR upsampler produced more samples than the model buffer can hold.");
    const std::uint64_t t3 = clock.Mark();
    process(encIn, encapsulatedOutput_.Channels(), m);
    const std::uint64_t t4 = clock.Mark();
    const std::uint64_t t5 = clock.Mark();
    if (cleanFusedFallback_) {
        if (static_cast<int>(stageScratch_.size()) < n)
            throw std::runtime_error("Fused IIR decimation buffers were not preallocated.");
        double** source = encapsulatedOutput_.Channels();
        double* chained[1] = {nullptr};
        int count = m;
        // The fused stages pass double samples between them, so they are chained here through
        // stageScratch_ instead of the shared helper with its float buffers.
        for (int s = 0; s < n; ++s) {
            if (s == n - 1) {
                DecimateFusedIirStage(s, source, count, output, numFrames, true);
            } else {
                std::vector<double>& buffer = stageScratch_[s];
                if (buffer.size() < static_cast<std::size_t>(((count + 1) >> 1) + 2))
                    throw std::runtime_error("Preallocated fused IIR decimation buffer is too small.");
                double* target[1] = {buffer.data()};
                count = DecimateFusedIirStage(s, source, count, target, static_cast<int>(buffer.size()), false);
                // The buffer just written becomes the input of the next stage.
                chained[0] = buffer.data();
                source = chained;
            }
        }
    } else {
        DecimateAllpassHalfBand(encapsulatedOutput_.Channels(), m, output, numFrames);
    }
    const std::uint64_t t6 = clock.Mark();
    FillStep(output[0], outputCount_, numFrames);
    const std::uint64_t t7 = clock.Mark();
    if (profileEnabled_) {
        ResamplerProfile::BlockTiming timing{t2 - t1, t4 - t3, t6 - t5, t7 - t0, numFrames, m, n,
                                             static_cast<int>(inputIir_.size())};
        ResamplerProfile::Instance().Record(cleanFusedFallback_ ? ResamplerProfile::Road::kMinimumPhaseCleanFused
                                                                : ResamplerProfile::Road::kMinimumPhaseTruePolyphase,
                                            timing);
    }
}

// The buffer array is checked for one entry per stage before the helper indexes it.
void ResamplingContainer::DecimateAllpassHalfBand(double** input, int count, double** output, int capacity) {
    const int n = numHalfBandStages_;
    if (static_cast<int>(stageScratchFloat_.size()) < n)
        throw std::runtime_error("Float IIR decimation buffers were not preallocated.");
    RunDecimationCascade(
        n,
        [this](int s, auto** in, int c, auto** out, int cap, bool last) {
            return AllpassHalfBandDecimateStage(s, in, c, out, cap, last);
        },
        [](int c) { return static_cast<std::size_t>((c >> 1) + 2); }, input, count, output, capacity,
        stageScratchFloat_, "Preallocated float IIR decimation buffer is too small.");
}

// Pushes host input in chunks, lets the model work through all that becomes available and collects
// the host output as it goes. Used for ratios that are not a power of two and for modes without a
// cascade.
void ResamplingContainer::ProcessInterpolating(double** input, double** output, int numFrames,
                                               const ProcessFunction& process) {
    double** x = FilterInput(input, numFrames);
    outputCount_ = 0;
    std::uint64_t popped = 0;
    // One pass never takes more than the model block or a fixed share of the ring, and
    // the host input is pushed in chunks of the same bound: the up ring lags by at most
    // one chunk and the down ring is drained after every pass, so neither can be
    // overrun whatever the block size and ratio.
    constexpr int kMaxPassSamples = 16384;
    const int dFull = static_cast<int>(std::ceil(numFrames / hostToEncapsulatedRatio_));
    const int d = std::max(1, std::min({dFull, maxEncapsulatedBlock_, kMaxPassSamples}));
    // The resampler clocks are 32-bit and advance by L per input sample: a chunk also
    // stays well below 2^30 clock units, and the clocks are rebased after every pass.
    const int clockChunk = std::max(1, (1 << 30) / std::max(1, upResampler_->L()) - 32);
    // The number of host samples that yield about one full pass of model samples: from 44100 to
    // 192000 that is 16384 * 0.2296875, rounded down to 3763.
    const int hostChunk = std::min(
        clockChunk, std::max(1, static_cast<int>(std::floor(kMaxPassSamples * hostToEncapsulatedRatio_))));
    double** encIn = encapsulatedInput_.Channels();
    double** encOut = encapsulatedOutput_.Channels();
    for (int pos = 0; pos < numFrames;) {
        const int chunk = std::min({numFrames - pos, hostChunk, kMaxPassSamples});
        double* chunkIn[1] = {x[0] + pos};
        upResampler_->PushBlock(chunkIn, chunk);
        pos += chunk;
        // Zero samples needed means that at least one output is ready. The loop drains the up ring
        // before the next chunk goes in, and the break below ends it if a pop still yields
        // nothing.
        while (upResampler_->InputSamplesNeededFor(1) == 0) {
            const int m = upResampler_->PopBlock(encIn, d);
            if (m < 1)
                break;
            process(encIn, encOut, m);
            double** y = GetOutputBuffers(m);
            // A whole ratio keeps its place in the output through outputCount_; the other branch
            // counts in popped.
            if (integerRatio_) {
                DecimateWholeFactor(y, m, output, numFrames);
            } else {
                downResampler_->PushBlock(y, m);
                // The pop is limited to the space left in the host block; samples beyond that wait
                // in the down ring for the next one.
                double* target[1] = {output[0] + popped};
                popped += static_cast<std::uint64_t>(
                    downResampler_->PopBlock(target, numFrames - static_cast<int>(popped)));
                downResampler_->RebaseClocks();
            }
            upResampler_->RebaseClocks();
        }
    }
    if (!integerRatio_ && popped < static_cast<std::uint64_t>(numFrames)) {
        // Blocks in which the up path yielded nothing still take what the down path holds.
        double* target[1] = {output[0] + popped};
        popped += static_cast<std::uint64_t>(downResampler_->PopBlock(target, numFrames - static_cast<int>(popped)));
    }
    const std::uint64_t produced = integerRatio_ ? outputCount_ : popped;
    FillStep(output[0], produced, numFrames);
    // Needed even after the loop, because a chunk that produced no model sample has still moved
    // the up clock.
    upResampler_->RebaseClocks();
    if (downResampler_)
        downResampler_->RebaseClocks();
}

} // namespace tonewell
