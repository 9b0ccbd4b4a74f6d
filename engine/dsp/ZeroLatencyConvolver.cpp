/*
 * Convolves a stream with a long impulse response without added delay, by splitting the response
 * into parts. RunHead applies the first taps directly in the time domain; later taps go to
 * segments, each a nested convolver that works with block FFTs and whose delay equals its offset
 * in the response. Configure plans and allocates all of this, and Process then chooses the direct,
 * segmented or uniform path from the flags it left. A uniform convolver either does its transforms
 * at the block boundary or, in spread mode, cuts them into small steps run during the following
 * block. Reset clears the signal history but keeps the response.
 */
#include "engine/dsp/ZeroLatencyConvolver.h"

#include "engine/dsp/ConvolverKernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

namespace tonewell {
namespace {

// Estimated cost of one unit of work in each spread phase, indexed by phase number. They steer how
// evenly the work is spread, not the result: FinishSpreadBlock completes whatever is left in any
// case.
constexpr std::uint64_t kSpreadWeights[8] = {12, 10, 15, 6, 19, 10, 3, 1};

// Non-finite values are tested first because std::clamp would let a NaN through.
inline float SanitiseOutput(float x) noexcept {
    if (!std::isfinite(x)) {
        return 0.0f;
    }
    return std::clamp(x, -100.0f, 100.0f);
}

inline float SanitiseInput(float x) noexcept { return std::isfinite(x) ? x : 0.0f; }

bool IsPowerOfTwo(std::uint64_t v) noexcept { return v != 0 && (v & (v - 1)) == 0; }

template <typename Buffer>
void Zero(Buffer& b) noexcept {
    std::fill(b.begin(), b.end(), typename Buffer::value_type{});
}

} // namespace

// Chooses the head length and the segments for a response. The largest block m is taps / 64
// rounded up to a power of two and held within 256 to 4096. For 20000 taps, 312 becomes m = 512: a
// 512-tap head and one segment with blocks of 512. For 100000 taps, 1562 becomes m = 2048: a
// 512-tap head, then 3584 taps in blocks of 256 and the remaining 95904 in blocks of 2048.
ZeroLatencyConvolver::Plan ZeroLatencyConvolver::PlanFor(std::uint64_t taps) {
    Plan plan;
    if (taps == 0) {
        return plan;
    }
    const std::uint64_t sixtyFourths = taps / 64;
    std::uint64_t p = 1;
    while (p < sixtyFourths) {
        p <<= 1;
    }
    const std::uint64_t m = std::clamp<std::uint64_t>(p, 256, 4096);
    const std::uint64_t head = std::min<std::uint64_t>(m, 512);
    if (taps <= head) {
        plan.headLength = taps;
        return plan;
    }
    plan.headLength = head;
    if (m < 1024) {
        // Here head equals m, so the segment's offset matches the one-block delay of a convolver
        // that is not spread.
        plan.segments.push_back({head, taps - head, m, false});
        return plan;
    }
    // Each segment starts at twice its block size, which is exactly the delay of a
    // spread segment, so the sum stays free of latency.
    std::uint64_t e = 512;
    std::uint64_t b = 256;
    while (e < taps) {
        if (b >= m) {
            plan.segments.push_back({e, taps - e, m, true});
            break;
        }
        // m is at most 4096, which is 16 * 256, so s equals m on the first pass and the plan ends
        // with two segments at most. The segment stops at 2 * s because that is where a spread
        // segment with blocks of s can first deliver.
        const std::uint64_t s = std::min(m, 16 * b);
        const std::uint64_t end = std::min(2 * s, taps);
        plan.segments.push_back({e, end - e, b, true});
        e = 2 * s;
        b = s;
    }
    return plan;
}

ZeroLatencyConvolver::~ZeroLatencyConvolver() = default;

ZeroLatencyConvolver::ZeroLatencyConvolver(ZeroLatencyConvolver&& other) noexcept { *this = std::move(other); }

ZeroLatencyConvolver& ZeroLatencyConvolver::operator=(ZeroLatencyConvolver&& other) noexcept {
    if (this == &other) {
        return *this;
    }
    // Drops the plan and segments held so far before the fields are taken over one by one.
    plan_.reset();
    segments_.clear();
    ready_ = std::exchange(other.ready_, false);
    directOnly_ = std::exchange(other.directOnly_, false);
    segmented_ = std::exchange(other.segmented_, false);
    headLength_ = std::exchange(other.headLength_, 0);
    headTaps_ = std::move(other.headTaps_);
    headHistory_ = std::move(other.headHistory_);
    blockSize_ = std::exchange(other.blockSize_, 0);
    partitionCount_ = std::exchange(other.partitionCount_, 0);
    partitionSpectra_ = std::move(other.partitionSpectra_);
    inputSpectra_ = std::move(other.inputSpectra_);
    ringIndex_ = std::exchange(other.ringIndex_, 0);
    inputBlock_ = std::move(other.inputBlock_);
    outputBlock_ = std::move(other.outputBlock_);
    previousBlock_ = std::move(other.previousBlock_);
    fillPosition_ = std::exchange(other.fillPosition_, 0);
    accumulator_ = std::move(other.accumulator_);
    newestIndex_ = std::exchange(other.newestIndex_, 0);
    nextPartition_ = std::exchange(other.nextPartition_, 0);
    spread_ = std::exchange(other.spread_, false);
    spreadInput_ = std::move(other.spreadInput_);
    spreadOutput_ = std::move(other.spreadOutput_);
    spreadSlot_ = std::exchange(other.spreadSlot_, 0);
    // The source gets the idle phase number rather than zero, since phase 0 would mean that a
    // block is waiting to be computed.
    spreadPhase_ = std::exchange(other.spreadPhase_, kSpreadPhaseCount);
    spreadPosition_ = std::exchange(other.spreadPosition_, 0);
    spreadProgress_ = std::exchange(other.spreadProgress_, 0);
    totalCost_ = std::exchange(other.totalCost_, 0);
    plan_ = std::move(other.plan_);
    segments_ = std::move(other.segments_);
    segmentSum_ = std::move(other.segmentSum_);
    segmentScratch_ = std::move(other.segmentScratch_);
    cleanInput_ = std::move(other.cleanInput_);
    // Leave the source empty rather than in an unspecified moved-from state.
    other.Clear();
    return *this;
}

void ZeroLatencyConvolver::Clear() noexcept {
    ready_ = directOnly_ = segmented_ = spread_ = false;
    headLength_ = blockSize_ = partitionCount_ = 0;
    ringIndex_ = fillPosition_ = newestIndex_ = nextPartition_ = 0;
    spreadSlot_ = spreadPosition_ = spreadProgress_ = totalCost_ = 0;
    spreadPhase_ = kSpreadPhaseCount;
    headTaps_ = {};
    headHistory_ = {};
    partitionSpectra_ = {};
    inputSpectra_ = {};
    inputBlock_ = {};
    outputBlock_ = {};
    previousBlock_ = {};
    accumulator_ = {};
    spreadInput_ = {};
    spreadOutput_ = {};
    plan_.reset();
    segments_.clear();
    segments_.shrink_to_fit();
    segmentSum_ = {};
    segmentScratch_ = {};
    cleanInput_ = {};
}

// Stores the taps reversed, so that they line up with a history running from oldest to newest
// sample. The length is rounded up to a multiple of 16: 100 taps take 112 slots, with taps[99] in
// slot 0, taps[0] in slot 99 and zeros in the last 12.
void ZeroLatencyConvolver::ConfigureHead(const float* taps, std::uint64_t length) {
    headLength_ = length;
    const std::uint64_t padded = (length + 15) / 16 * 16;
    headTaps_.assign(padded, 0.0f);
    for (std::uint64_t k = 0; k < length; ++k) {
        headTaps_[k] = taps[length - 1 - k];
    }
    // Padded taps are zero, so the extra history they read only has to be finite.
    headHistory_.assign(padded + kChunk, 0.0f);
}

// Clears the old response before any check, so after a false return the object is not ready and
// Process writes silence.
bool ZeroLatencyConvolver::Configure(const std::vector<float>& impulse) {
    Clear();
    if (impulse.empty()) {
        return false;
    }
    // A non-finite tap would make every output non-finite (then silenced by the
    // output clamp): report it instead of pretending the load worked.
    if (!std::all_of(impulse.begin(), impulse.end(), [](float t) { return std::isfinite(t); })) {
        return false;
    }
    const Plan plan = PlanFor(impulse.size());
    ConfigureHead(impulse.data(), plan.headLength);
    if (plan.segments.empty()) {
        directOnly_ = true;
        ready_ = true;
        return true;
    }
    segments_.reserve(plan.segments.size());
    for (const SegmentPlan& s : plan.segments) {
        // Segments get their taps through BuildUniform and so have no head of their own;
        // ProcessSegmented calls their ProcessUniform directly.
        auto segment = std::make_unique<ZeroLatencyConvolver>();
        if (!segment->BuildUniform(impulse.data() + s.offset, s.length, s.blockSize, s.spread)) {
            Clear();
            return false;
        }
        segments_.push_back(std::move(segment));
    }
    segmentSum_.assign(kChunk, 0.0f);
    segmentScratch_.assign(kChunk, 0.0f);
    cleanInput_.assign(kChunk, 0.0f);
    segmented_ = true;
    ready_ = true;
    return true;
}

// Sets this object up as one block convolver without a head, so its output is late by one block,
// or by two in spread mode. Empty taps pass the finite check and are rejected by BuildUniform.
bool ZeroLatencyConvolver::ConfigureSegment(const std::vector<float>& taps, std::uint64_t blockSize, bool spread) {
    Clear();
    if (!std::all_of(taps.begin(), taps.end(), [](float t) { return std::isfinite(t); })) {
        return false;
    }
    if (!BuildUniform(taps.data(), taps.size(), blockSize, spread)) {
        Clear();
        return false;
    }
    return true;
}

// Cuts the taps into partitions of one block and stores the spectrum of each. It may return false
// with fields already set, so callers clear or discard the object on failure.
bool ZeroLatencyConvolver::BuildUniform(const float* taps, std::uint64_t length, std::uint64_t blockSize,
                                        bool spread) {
    // The real transform needs a power-of-two block.
    if (length == 0 || blockSize <= 1 || !IsPowerOfTwo(blockSize)) {
        return false;
    }
    const std::uint64_t b = blockSize;
    // Rounds up: 600 taps in blocks of 256 give 3 partitions, the last holding 88 taps and zeros.
    const std::uint64_t p = (length + b - 1) / b;
    blockSize_ = b;
    partitionCount_ = p;
    plan_ = std::make_unique<RealFftPlan>(2 * b);

    FloatBuffer frame(2 * b, 0.0f);
    partitionSpectra_.assign(p, ComplexBuffer(b));
    for (std::uint64_t i = 0; i < p; ++i) {
        std::fill(frame.begin(), frame.end(), 0.0f);
        const std::uint64_t end = std::min(length, (i + 1) * b);
        std::copy(taps + i * b, taps + end, frame.begin());
        // The taps fill the first half of a frame of two blocks and the second half stays zero, so
        // the circular convolution yields b samples free of wrap-around.
        plan_->Forward(partitionSpectra_[i].data(), frame.data(), frame.data() + b);
    }
    inputSpectra_.assign(p, ComplexBuffer(b));
    accumulator_.assign(b, Complex{});
    inputBlock_.assign(b, 0.0f);
    outputBlock_.assign(b, 0.0f);
    previousBlock_.assign(b, 0.0f);
    ringIndex_ = 0;
    // A full block position makes the first ProcessUniform call turn over a silent block before
    // taking input, which is where the block delay comes from. nextPartition_ = p likewise marks
    // that no products are pending.
    fillPosition_ = b;
    newestIndex_ = 0;
    nextPartition_ = p;
    if (spread && !EnableSpreadMode()) {
        return false;
    }
    ready_ = true;
    return true;
}

void ZeroLatencyConvolver::Process(const float* in, float* out, int n) noexcept {
    if (out == nullptr || n <= 0) {
        return;
    }
    const auto count = static_cast<std::uint64_t>(n);
    if (!ready_ || in == nullptr) {
        std::fill(out, out + count, 0.0f);
        return;
    }
    if (directOnly_) {
        RunHead(in, out, count);
        for (std::uint64_t i = 0; i < count; ++i) {
            out[i] = SanitiseOutput(out[i]);
        }
    } else if (segmented_) {
        ProcessSegmented(in, out, count);
    } else {
        ProcessUniform(in, out, count);
    }
}

void ZeroLatencyConvolver::RunHead(const float* in, float* out, std::uint64_t n) noexcept {
    // Each output needs the current input and the headLength_ - 1 before it; those earlier samples
    // sit at the start of the history and new ones are appended behind them.
    const std::uint64_t keep = headLength_ - 1;
    float* history = headHistory_.data();
    std::uint64_t pos = 0;
    while (pos < n) {
        const std::uint64_t c = std::min(kChunk, n - pos);
        for (std::uint64_t j = 0; j < c; ++j) {
            history[keep + j] = SanitiseInput(in[pos + j]);
        }
        detail::ConvolveHead(headTaps_.data(), headTaps_.size(), history, out + pos, c);
        // Slides the newest samples to the front for the next chunk. The ranges overlap whenever c
        // is smaller than keep, hence memmove.
        std::memmove(history, history + c, keep * sizeof(float));
        pos += c;
    }
}

// Works in chunks of at most kChunk, the size of the scratch buffers. The input is copied to
// cleanInput_ before anything is written to out, so in and out may be the same array.
void ZeroLatencyConvolver::ProcessSegmented(const float* in, float* out, std::uint64_t n) noexcept {
    std::uint64_t pos = 0;
    while (pos < n) {
        const std::uint64_t c = std::min(kChunk, n - pos);
        // One non-finite input would otherwise sit in every segment's spectra ring
        // and silence the tail for as long as the response lasts.
        for (std::uint64_t i = 0; i < c; ++i) {
            cleanInput_[i] = SanitiseInput(in[pos + i]);
        }
        std::fill(segmentSum_.begin(), segmentSum_.begin() + static_cast<std::ptrdiff_t>(c), 0.0f);
        for (auto& segment : segments_) {
            segment->ProcessUniform(cleanInput_.data(), segmentScratch_.data(), c);
            for (std::uint64_t i = 0; i < c; ++i) {
                segmentSum_[i] += segmentScratch_[i];
            }
        }
        RunHead(cleanInput_.data(), out + pos, c);
        for (std::uint64_t i = 0; i < c; ++i) {
            out[pos + i] = SanitiseOutput(segmentSum_[i] + out[pos + i]);
        }
        pos += c;
    }
}

void ZeroLatencyConvolver::ProcessUniform(const float* in, float* out, std::uint64_t n) noexcept {
    const std::uint64_t b = blockSize_;
    std::uint64_t i = 0;
    while (i < n) {
        // The turnover waits for the next sample instead of running when the block fills, so a
        // call that ends exactly on a boundary leaves it to the following call.
        if (fillPosition_ >= b) {
            if (spread_) {
                FinishSpreadBlock();
            } else {
                ProcessBlock();
            }
        }
        std::uint64_t f = fillPosition_;
        const std::uint64_t take = std::min(b - f, n - i);
        for (std::uint64_t q = 0; q < take; ++q) {
            // One position serves both buffers: a slot gives out a result from an earlier block
            // while the new input is stored at the same index.
            out[i + q] = outputBlock_[f + q];
            inputBlock_[f + q] = in[i + q];
        }
        f += take;
        i += take;
        fillPosition_ = f;
        if (spread_) {
            // Asks for the share of the block's cost that matches the share of input received; at
            // f = b the target is the whole cost.
            AdvanceSpread(f * totalCost_ / b);
        } else if (partitionCount_ > 1) {
            // Spreads the products of the older partitions over the block. With 39 partitions and
            // half a block received, the limit is 38 / 2 + 1 = 20, so partitions 1 to 19 are done.
            // Partition 0 has to wait for the complete block.
            AccumulateUpTo((partitionCount_ - 1) * f / b + 1);
        }
    }
}

void ZeroLatencyConvolver::AccumulateUpTo(std::uint64_t limit) noexcept {
    const std::uint64_t p = partitionCount_;
    const std::uint64_t end = std::min(p, limit);
    while (nextPartition_ < end) {
        const std::uint64_t c = nextPartition_;
        // Partition c needs the input c blocks before the one now being filled, and newestIndex_
        // is one block back. With p = 4 and newestIndex_ = 2, partitions 1, 2 and 3 read slots 2,
        // 1 and 0.
        const std::uint64_t slot = (p + newestIndex_ - c + 1) % p;
        detail::MultiplyAccumulateSpectra(accumulator_.data(), inputSpectra_[slot].data(),
                                          partitionSpectra_[c].data(), 0, blockSize_);
        ++nextPartition_;
    }
}

// Completes the pending products, transforms the block just filled, adds partition 0 and returns
// to the time domain. The new spectrum replaces one that is p blocks old, which no partition needs
// any more.
void ZeroLatencyConvolver::ProcessBlock() noexcept {
    const std::uint64_t b = blockSize_;
    // Must come before newestIndex_ and nextPartition_ move on, because the pending products are
    // still counted from the old values.
    AccumulateUpTo(partitionCount_);
    const std::uint64_t r = ringIndex_;
    plan_->Forward(inputSpectra_[r].data(), previousBlock_.data(), inputBlock_.data());
    std::copy(inputBlock_.begin(), inputBlock_.end(), previousBlock_.begin());
    detail::MultiplyAccumulateSpectra(accumulator_.data(), inputSpectra_[r].data(), partitionSpectra_[0].data(), 0,
                                      b);
    plan_->Inverse(accumulator_.data());
    const float* x = reinterpret_cast<const float*>(plan_->Work());
    const float scale = 1.0f / static_cast<float>(2 * b);
    for (std::uint64_t i = 0; i < b; ++i) {
        // The first half of the frame holds wrap-around from the circular convolution, so the
        // second half is the block to play.
        outputBlock_[i] = SanitiseOutput(x[b + i] * scale);
    }
    Zero(accumulator_);
    newestIndex_ = r;
    // Partition 0 is left for the next turnover, since its input has not arrived yet.
    nextPartition_ = 1;
    ringIndex_ = (r + 1) % partitionCount_;
    fillPosition_ = 0;
}

// Returns to the state right after configuration: taps, partition spectra and plans stay, and the
// buffers are zeroed in place.
void ZeroLatencyConvolver::Reset() noexcept {
    if (!ready_) {
        return;
    }
    if (directOnly_) {
        Zero(headHistory_);
        return;
    }
    if (segmented_) {
        for (auto& segment : segments_) {
            segment->Reset();
        }
        Zero(headHistory_);
        Zero(segmentSum_);
        Zero(segmentScratch_);
        Zero(cleanInput_);
        return;
    }
    for (auto& spectrum : inputSpectra_) {
        Zero(spectrum);
    }
    // A spread block stopped midway leaves partial sums here, because the phase that clears them
    // has not run.
    Zero(accumulator_);
    ringIndex_ = 0;
    nextPartition_ = partitionCount_;
    newestIndex_ = 0;
    Zero(inputBlock_);
    Zero(outputBlock_);
    Zero(previousBlock_);
    fillPosition_ = blockSize_;
    if (spread_) {
        ResetSpread();
    }
}

// Amount of work in each phase, in the units that RunSpreadPhase takes as its range. Phase 1 has
// one stage fewer than the inverse in phase 5 because phase 0 already does the first stage while
// loading.
std::uint64_t ZeroLatencyConvolver::SpreadPhaseUnits(std::uint64_t phase) const noexcept {
    const std::uint64_t b = blockSize_;
    const std::uint64_t h = b / 2;
    const std::uint64_t stages = plan_->ComplexPlan().Log2Size();
    switch (phase) {
    case 0: return h;
    case 1: return h * (stages - 1);
    case 2: return h;
    case 3: return b * partitionCount_;
    case 4: return h;
    case 5: return h * stages;
    case 6: return b;
    case 7: return b;
    default: return 0;
    }
}

bool ZeroLatencyConvolver::EnableSpreadMode() {
    // Work is handed out in steps of 64 units, and the shortest phases and each transform stage
    // have half a block of units, so that half must be a multiple of 64.
    if (blockSize_ % 128 != 0) {
        return false;
    }
    spreadInput_.assign(blockSize_, 0.0f);
    spreadOutput_.assign(blockSize_, 0.0f);
    totalCost_ = 0;
    for (std::uint64_t phase = 0; phase < kSpreadPhaseCount; ++phase) {
        // With b = 256, 14 partitions and 8 stages the sum is 47616, of which the spectrum
        // products (phase 3) make up 21504.
        totalCost_ += kSpreadWeights[phase] * SpreadPhaseUnits(phase);
    }
    spreadPhase_ = kSpreadPhaseCount;
    spreadPosition_ = 0;
    // Progress equal to the total, together with the idle phase, means there is no block to work
    // on until the first FinishSpreadBlock.
    spreadProgress_ = totalCost_;
    spreadSlot_ = 0;
    spread_ = true;
    return true;
}

void ZeroLatencyConvolver::ResetSpread() noexcept {
    Zero(spreadInput_);
    Zero(spreadOutput_);
    spreadPhase_ = kSpreadPhaseCount;
    spreadSlot_ = 0;
    spreadPosition_ = 0;
    spreadProgress_ = totalCost_;
}

// Starts a new spread block. An input block is filled during one period, transformed during the
// next and played in the third, which gives the delay of two blocks.
void ZeroLatencyConvolver::FinishSpreadBlock() noexcept {
    AdvanceSpread(totalCost_);
    // Rotation by exchange only: the block just computed is read next, the block
    // just filled is transformed next, the oldest buffer is filled next.
    outputBlock_.swap(spreadOutput_);
    // Has to precede the next swap: spreadInput_ must hand over the older block before it receives
    // the one just filled, or the two halves of the next frame would be wrong.
    previousBlock_.swap(spreadInput_);
    spreadInput_.swap(inputBlock_);
    // Remembered separately because ringIndex_ moves on now, while the spectrum is written to this
    // slot later, in phase 2.
    spreadSlot_ = ringIndex_;
    ringIndex_ = (ringIndex_ + 1) % partitionCount_;
    spreadPhase_ = 0;
    spreadPosition_ = 0;
    spreadProgress_ = 0;
    fillPosition_ = 0;
}

// Runs phases in order until the progress reaches the target. Steps are rounded up, so progress
// may overshoot, and later calls then do nothing until their target passes it.
void ZeroLatencyConvolver::AdvanceSpread(std::uint64_t target) noexcept {
    while (spreadProgress_ < target && spreadPhase_ < kSpreadPhaseCount) {
        const std::uint64_t w = kSpreadWeights[spreadPhase_];
        const std::uint64_t units = SpreadPhaseUnits(spreadPhase_);
        // Converts the missing cost to units, rounding up, and then to a multiple of 64. A gap of
        // 1000 at weight 12 needs 84 units, which becomes 128.
        const std::uint64_t r = (((target - spreadProgress_) + w - 1) / w + 63) & ~std::uint64_t{63};
        const std::uint64_t end = std::min(units, spreadPosition_ + r);
        RunSpreadPhase(spreadPhase_, spreadPosition_, end);
        // Counts the units really done after the cut at the phase end, so the finished phases add
        // up to exactly totalCost_.
        spreadProgress_ += w * (end - spreadPosition_);
        spreadPosition_ = end;
        if (end >= units) {
            ++spreadPhase_;
            spreadPosition_ = 0;
        }
    }
}

// Does units first to end of one phase. The phases pass their results on through the plan's work
// buffer, the spectra and the accumulator, so they must run in order and none may be skipped.
void ZeroLatencyConvolver::RunSpreadPhase(std::uint64_t phase, std::uint64_t first, std::uint64_t end) noexcept {
    const std::uint64_t b = blockSize_;
    const std::uint64_t h = b / 2;
    const std::uint64_t p = partitionCount_;
    Fft& fft = plan_->ComplexPlan();
    switch (phase) {
    case 0:
        plan_->LoadFirstStage(previousBlock_.data(), spreadInput_.data(), first, end);
        break;
    case 1:
    case 5: {
        const std::uint64_t firstStage = phase == 1 ? 2 : 1;
        // Units count through the stages one after another, h per stage. With h = 128, the range
        // 64 to 192 in phase 1 runs stage 2 from 64 to 128, then stage 3 from 0 to 64.
        for (std::uint64_t t = first; t < end;) {
            const std::uint64_t stageIndex = t / h;
            const std::uint64_t runEnd = std::min(end, (stageIndex + 1) * h);
            fft.RunStages(fft.Work(), stageIndex + firstStage, t % h, t % h + (runEnd - t), phase == 5);
            t = runEnd;
        }
        break;
    }
    case 2:
        plan_->FinishForward(inputSpectra_[spreadSlot_].data(), first, end);
        break;
    case 3:
        for (std::uint64_t t = first; t < end;) {
            const std::uint64_t partition = t / b;
            const std::uint64_t runEnd = std::min(end, (partition + 1) * b);
            // Unlike AccumulateUpTo, this starts at partition 0 with the spectrum just computed,
            // so partition k reads the slot k blocks before spreadSlot_.
            const std::uint64_t slot = (spreadSlot_ + p - partition) % p;
            detail::MultiplyAccumulateSpectra(accumulator_.data(), inputSpectra_[slot].data(),
                                              partitionSpectra_[partition].data(), t % b, t % b + (runEnd - t));
            t = runEnd;
        }
        break;
    case 4:
        plan_->PrepareInverse(accumulator_.data(), first, end);
        break;
    case 6: {
        const float* x = reinterpret_cast<const float*>(plan_->Work());
        const float scale = 1.0f / static_cast<float>(2 * b);
        for (std::uint64_t i = first; i < end; ++i) {
            // Goes to spreadOutput_ because outputBlock_ is still being played; FinishSpreadBlock
            // swaps the two.
            spreadOutput_[i] = SanitiseOutput(x[b + i] * scale);
        }
        break;
    }
    case 7:
        // Clears the sums in steps as well, so that the next block's products start from zero
        // without a burst of work at the boundary.
        std::fill(accumulator_.begin() + static_cast<std::ptrdiff_t>(first),
                  accumulator_.begin() + static_cast<std::ptrdiff_t>(end), Complex{});
        break;
    default:
        break;
    }
}

} // namespace tonewell
