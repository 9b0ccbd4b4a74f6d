/*
 * Runs a neural model at a chosen multiple of its own rate inside a host running at another rate.
 * Prepare plans the rates and block sizes, refuses plans whose buffers are too large, builds the
 * resampling container, measures its delay and resets the model. Process then passes audio through
 * container and model, or straight to the model when the rates agree, and gives silence until a
 * Prepare has finished. KeepState, RestorePreparedState and ResetModel reuse the values Prepare
 * stored and do nothing before it.
 */
#include "effects/neural/NamOversamplingProcessor.h"

#include "nam/Limits.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace tonewell {

namespace {

int RoundTiesToEven(double r) noexcept {
    // NaN and infinities become 0, and the clamp comes before the cast because converting a double
    // outside int's range is undefined. Ties go to the even neighbour: 2.5 gives 2, 3.5 gives 4.
    if (!std::isfinite(r))
        return 0;
    const double clamped = std::clamp(r, -1e6, 1e6);
    // Default floating-point environment rounds to nearest, ties to even.
    return static_cast<int>(std::nearbyint(clamped));
}

// Copies its input to its output: the stand-in model for priming and measuring.
struct IdentityModel {
    void operator()(double** input, double** output, int frames) const {
        if (frames < 1)
            return;
        std::copy_n(input[0], frames, output[0]);
    }
};

// Target rate, dilation multiplier and model block of one prepare.
struct ModelPlan {
    int blockSize = 1;
    int factor = 1;
    double targetRate = 0.0;
    int dilation = 1;
    int modelBlock = 1;
};

// Above factor 1 the target is the whole multiple of the model rate nearest to factor times the
// host rate. Host 44100, model 48000, factor 4: 176400 / 48000 = 3.675 rounds to 4, so the target
// is 192000 and the dilation 4. A host block of 512 becomes 2229.1 frames, rounded up to 2230 plus
// one spare, 2231.
ModelPlan PlanModel(double hostRate, double modelRate, int maxBlockSize, int oversamplingFactor) {
    ModelPlan p;
    p.blockSize = std::max(1, maxBlockSize);
    p.factor = std::clamp(oversamplingFactor, 1, 32);
    if (hostRate > 0.0 && modelRate > 0.0) {
        if (p.factor == 1)
            p.targetRate = modelRate;
        else
            p.targetRate = std::max(1.0, std::round(p.factor * hostRate / modelRate)) * modelRate;
    } else {
        // With one rate unknown, the known one is used, the model's first.
        p.targetRate = modelRate > 0.0 ? modelRate : hostRate;
    }
    const double d = modelRate >= 1.0 ? modelRate : 1.0;
    p.dilation = std::max(1, static_cast<int>(std::round(p.targetRate / d)));
    p.modelBlock =
        std::max(1, static_cast<int>(std::ceil(p.blockSize * p.targetRate / std::max(hostRate, 1.0))) + 1);
    return p;
}

// Dilated histories grow with the factor: a model that fits at 1x can ask for gigabytes.
void CheckPlan(const nam::DSP& model, const ModelPlan& p) {
    const std::int64_t bytes = model.reset_bytes(p.dilation, p.modelBlock);
    if (bytes > nam::kMaxModelResetBytes) {
        constexpr std::int64_t kMiB = std::int64_t{1} << 20;
        // The need is rounded up and the limit down, so the message always shows a need above the
        // limit.
        throw std::runtime_error("Oversampling " + std::to_string(p.factor) + "x needs " +
                                 std::to_string((bytes + kMiB - 1) / kMiB) + " MiB of model buffers, more than the " +
                                 std::to_string(nam::kMaxModelResetBytes / kMiB) + " MiB a model may take");
    }
}

} // namespace

// Powers of two from 1 to 32: a setting of 2 gives 4, 9 is clamped to 5 and gives 32, and NaN
// gives 1.
int NamOversamplingFactor(double setting) noexcept { return 1 << std::clamp(RoundTiesToEven(setting), 0, 5); }

int NamAntiAliasPhaseMode(double setting) noexcept { return std::clamp(RoundTiesToEven(setting), 0, 2); }

// Uses the same plan and check as Prepare, so for equal arguments it throws exactly when Prepare
// would refuse, without touching a prepared state.
void NamOversamplingProcessor::CheckModelBuffers(const nam::DSP& model, double hostRate, double modelRate,
                                                 int maxBlockSize, int oversamplingFactor) {
    CheckPlan(model, PlanModel(hostRate, modelRate, maxBlockSize, oversamplingFactor));
}

void NamOversamplingProcessor::Prepare(nam::DSP& model, double hostRate, double modelRate, int maxBlockSize,
                                       int oversamplingFactor, int antiAliasMode) {
    const ModelPlan plan = PlanModel(hostRate, modelRate, maxBlockSize, oversamplingFactor);
    // Refused before anything changes, so the prepared factor keeps playing.
    CheckPlan(model, plan);
    const int blockSize = plan.blockSize;
    const double targetRate = plan.targetRate;
    const int dilation = plan.dilation;
    const int modelBlock = plan.modelBlock;

    // Stays false until the last line of this method, so if building the container or resetting
    // the model throws, Process gives silence instead of using a half-built setup.
    prepared_ = false;
    processFailed_ = false;
    hostRate_ = hostRate;
    modelRate_ = modelRate;
    maxBlockSize_ = blockSize;
    antiAliasMode_ = antiAliasMode;
    targetRate_ = targetRate;
    dilationMultiplier_ = dilation;
    modelMaxBlockSize_ = modelBlock;
    resampling_ = std::abs(targetRate_ - hostRate) > 1e-6;

    if (resampling_) {
        // The old container goes only once the new one exists.
        auto fresh = std::make_unique<ResamplingContainer>(targetRate_, antiAliasMode_, modelRate_);
        resampler_ = std::move(fresh);
        // The container must be reset for this host rate and block before priming and measuring,
        // since both push audio through it.
        resampler_->Reset(hostRate_, maxBlockSize_);
        PrimeResampler();
        latencySamples_ = MeasureRoundTripLatency();
    } else {
        resampler_.reset();
        latencySamples_ = 0;
    }
    // Handed over before the reset so that the reset already works with the new multiplier.
    model.set_dilation_multiplier(dilationMultiplier_);
    model.reset(targetRate_, modelMaxBlockSize_);
    prepared_ = true;
}

// Sends one block of silence through the container, then resets it so the measurement starts from
// a cleared state. Other modes and roads skip this.
void NamOversamplingProcessor::PrimeResampler() {
    if (antiAliasMode_ != ResamplingContainer::kMinimumPhase ||
        resampler_->GetRoad() != ResamplingContainer::Road::kMinimumPhaseCascade)
        return;
    std::vector<double> in(static_cast<std::size_t>(maxBlockSize_), 0.0);
    std::vector<double> out(static_cast<std::size_t>(maxBlockSize_), 0.0);
    double* inPtr[1] = {in.data()};
    double* outPtr[1] = {out.data()};
    resampler_->ProcessBlock(inPtr, outPtr, maxBlockSize_, IdentityModel{});
    resampler_->Reset(hostRate_, maxBlockSize_);
}

// Sends a Gaussian pulse through the container and takes the delay as the distance between the
// centres of mass of output and input. At 48000 Hz sigma is 24, the centre 144 and the length
// about 1728 samples, which leaves some 30 ms for the delay. Starting six sigmas before the peak
// makes the first sample about 8e-9, so the pulse begins without a step.
int NamOversamplingProcessor::MeasureRoundTripLatency() {
    const int fallback = resampler_->GetLatency();
    const double f = hostRate_;
    const double sigma = std::max(2.0, 0.0005 * f);
    const double centre = 6.0 * sigma;
    const int n = static_cast<int>(std::ceil(0.03 * f + 12.0 * sigma));
    std::vector<double> x(static_cast<std::size_t>(n));
    std::vector<double> y(static_cast<std::size_t>(n), 0.0);
    for (int i = 0; i < n; ++i) {
        const double z = (i - centre) / sigma;
        x[i] = 0.5 * std::exp(-0.5 * z * z);
    }
    for (int start = 0; start < n;) {
        // Never more than the block size the container was reset for; the last piece may be
        // shorter.
        const int frames = std::min(maxBlockSize_, n - start);
        double* inPtr[1] = {x.data() + start};
        double* outPtr[1] = {y.data() + start};
        resampler_->ProcessBlock(inPtr, outPtr, frames, IdentityModel{});
        start += frames;
    }
    // Clears the pulse's tail so that it can't sound in the first real block.
    resampler_->Reset(hostRate_, maxBlockSize_);
    double sx = 0.0, sy = 0.0, mx = 0.0, my = 0.0;
    for (int i = 0; i < n; ++i) {
        sx += x[i];
        sy += y[i];
        mx += i * x[i];
        my += i * y[i];
    }
    // One test covers all of y, because a NaN or infinity in any sample, even at i = 0, makes this
    // weighted sum non-finite.
    if (!std::isfinite(my))
        return fallback;
    // Demands at least half of the pulse's sum back, so the division can't run on a near-zero
    // value. An inverted output passes too, as the sign cancels in my / sy. Centres at 144 and
    // 203.6 give 60 samples.
    if (std::abs(sy) >= 0.5 * sx)
        return static_cast<int>(std::max(0L, std::lround(my / sy - mx / sx)));
    return fallback;
}

void NamOversamplingProcessor::Process(nam::DSP& model, double* input, double* output, int numFrames) noexcept {
    if (numFrames < 1)
        return;
    if (!prepared_) {
        std::fill(output, output + numFrames, 0.0);
        return;
    }
    double* in[1] = {input};
    double* out[1] = {output};
    // No exception may leave the audio thread: a failing block becomes silence plus a
    // flag the owner can poll off the audio thread.
    try {
        // No container means that target and host rate agree, so the model works directly on the
        // host's buffers.
        if (!resampler_) {
            model.process(in, out, numFrames);
        } else {
            auto run = [&model](double** modelIn, double** modelOut, int frames) {
                model.process(modelIn, modelOut, frames);
            };
            resampler_->ProcessBlock(in, out, numFrames, run);
        }
    } catch (...) {
        std::fill(output, output + numFrames, 0.0);
        // prepared_ stays true, so the next block is tried again; Prepare clears the flag.
        processFailed_ = true;
    }
}

// The model goes first: if it has nothing to restore, the result is false and the container is
// left alone. A container without a kept state is cleared instead, and the result is still true.
bool NamOversamplingProcessor::RestorePreparedState(nam::DSP& model) noexcept {
    if (!prepared_ || !model.restore_warm_state())
        return false;
    // With the rates, block and mode unchanged a container's reset only clears its state.
    if (resampler_ && !resampler_->RestoreKeptState())
        resampler_->ClearState();
    return true;
}

// Captures model and container at the same moment, so that a later restore brings back a matching
// pair.
void NamOversamplingProcessor::KeepState(nam::DSP& model) {
    if (!prepared_)
        return;
    model.capture_warm_state();
    if (resampler_)
        resampler_->KeepState();
}

// Repeats the resets of Prepare with the stored values. The container is kept and the latency not
// measured again, since rates, block and mode are the same.
void NamOversamplingProcessor::ResetModel(nam::DSP& model) {
    if (!prepared_)
        return;
    if (resampler_) {
        resampler_->SetMode(antiAliasMode_);
        resampler_->Reset(hostRate_, maxBlockSize_);
    }
    model.set_dilation_multiplier(dilationMultiplier_);
    model.reset(targetRate_, modelMaxBlockSize_);
}

} // namespace tonewell
