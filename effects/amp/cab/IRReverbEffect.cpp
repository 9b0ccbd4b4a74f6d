// Convolution reverb: parameters, lifecycle, block processing and registration.

#include "effects/amp/cab/IRReverbEffect.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "effects/amp/cab/ConvolutionPair.h"
#include "effects/catalogue/EffectRegistry.h"
#include "engine/dsp/ScopedFlushDenormals.h"
#include "platform/Log.h"

namespace tonewell {
namespace {

// Turns parameter values into the settings the audio loop reads, sizes the working buffers for a
// rate and block size, and mixes the convolved sound with the dry signal. Until Prepare has
// succeeded, and while the effect is disabled, Process copies input to output. Otherwise each
// chunk goes from a copy of the input through the direct and, for a true-stereo set, the cross
// convolvers, then through the fade from the old set, the tone filter and the wet/dry mix. A
// quality change during play is only noted as pending here; Prepare, LoadResource or
// CommitDeferredRebuild puts it in force.
constexpr const char* kQualityLabels[] = {"Economy", "Standard", "High", "Full"};

// The ranges repeat the clamps in SetParameter, so a limit changed in one place must be changed in
// the other.
const ParameterTableRow kRows[] = {
    {"mix", "Mix", 0.3, 0, 1, "amount", "", false, 0},
    {"outputGain", "Output", 0, -24, 24, "dB", "", false, 0},
    {"tone", "Tone", 1, 0, 1, "amount", "", false, 0},
    // The descriptor offers "Full" while a new instance holds "Standard" until a value
    // is set: presets written before the descriptor existed kept the instance default.
    {"quality", "Quality", 3, 0, 3, "enum", "", false, 1, kQualityLabels, 4},
};

// Indexes into scratch_: two inputs, four current outputs from 2, four previous outputs from 6. A
// ConvolverIndex is added to kOut or kPreviousOut, so the old right-to-left output is buffer 6 + 2
// = 8.
enum Scratch { kInLeft, kInRight, kOut, kPreviousOut = kOut + IRReverbEffect::kPathCount };

// The record holds bare pointers, so the convolver and both buffers must outlive the run, and n
// may not exceed the prepared block size that output was sized for.
ConvolutionJobRecord Job(PartitionedConvolver& convolver, const float* input, std::vector<float>& output, int n) noexcept {
    return ConvolutionJobRecord{&convolver, input, output.data(), n};
}

} // namespace

std::span<const ParameterTableRow> IRReverbEffect::ParameterTable() noexcept { return kRows; }

IRReverbEffect::IRReverbEffect() = default;
IRReverbEffect::~IRReverbEffect() = default;

// ---- parameters ---------------------------------------------------------------------

void IRReverbEffect::UpdateTone() noexcept {
    // Fully open, the coefficient is exactly 1, which ProcessChunk takes as the sign to skip the
    // filter.
    if (tone_ >= 1.0f) {
        toneCoefficient_ = 1.0f;
        return;
    }
    // The cutoff runs linearly from 1500 Hz at tone 0 towards 20 kHz at 1. At tone 0 and 48 kHz
    // the coefficient is 1 - exp(-2π · 1500 / 48000), about 0.18. It depends on the rate, which is
    // why Prepare calls this again.
    const double fc = 1500.0 + 18500.0 * static_cast<double>(tone_);
    toneCoefficient_ = static_cast<float>(1.0 - std::exp(-2.0 * std::numbers::pi * fc / std::max(sampleRate, 1.0)));
}

void IRReverbEffect::SetParameter(const std::string& id, double value) {
    if (!std::isfinite(value)) return;
    if (id == "mix") {
        mix_ = std::clamp(value, 0.0, 1.0);
    } else if (id == "outputGain") {
        // Stored as a linear factor: 6 dB becomes 10^0.3, about 2.0. The lower clamp keeps it
        // above zero, so GetParameter can take its logarithm.
        outputGain_ = std::pow(10.0, std::clamp(value, -24.0, 24.0) * 0.05);
    } else if (id == "enabled") {
        enabled = value > 0.5;
    } else if (id == "tone") {
        tone_ = static_cast<float>(std::clamp(value, 0.0, 1.0));
        UpdateTone();
    } else if (id == "quality") {
        const auto q = static_cast<std::int32_t>(std::clamp(value, 0.0, 3.0));
        // -1 stands for "nothing pending", so choosing the quality already in force withdraws an
        // earlier request. With quality 1 in force, setting 2 stores 2, and setting 1 again stores
        // -1.
        const std::int32_t next = q == quality_ ? -1 : q;
        // The exchange tells whether the request really changed, so repeating a value asks for no
        // second rebuild. Without ready convolvers there is nothing to rebuild; the value waits
        // for Prepare or LoadResource.
        if (pendingQuality_.exchange(next) != next && IsReady()) NoteDeferredRebuildPending();
    }
}

double IRReverbEffect::GetParameter(const std::string& id) const {
    if (id == "mix") return mix_;
    if (id == "outputGain") return 20.0 * std::log10(outputGain_);
    if (id == "enabled") return enabled ? 1.0 : 0.0;
    if (id == "tone") return tone_;
    if (id == "quality") {
        // A pending quality is reported at once, so a caller reads back what it set even while the
        // old convolvers still play.
        const std::int32_t p = pendingQuality_.load();
        return p >= 0 ? p : quality_;
    }
    return 0.0;
}

// ---- lifecycle ----------------------------------------------------------------------

void IRReverbEffect::NoteFailure(const std::string& severity, const std::string& sentence,
                                 const std::filesystem::path& path) {
    // The severity goes to the log only; the stored error is the sentence and the path.
    lastError_ = sentence + path.string();
    LogLine("[IRReverbEffect] " + (severity.empty() ? std::string() : severity + ": ") + lastError_);
}

void IRReverbEffect::Prepare(double newSampleRate, int newMaxBlockSize) {
    if (!std::isfinite(newSampleRate) || !(newSampleRate > 0.0) || newMaxBlockSize < 1) {
        LogLine("[IRReverbEffect] ERROR: Prepare refused: sample rate " + std::to_string(newSampleRate) +
                " and block size " + std::to_string(newMaxBlockSize) + " must both be positive");
        return;
    }
    // The pool use is taken on the first successful Prepare and kept across later ones.
    if (!poolUser_.HoldsUse()) poolUser_ = RealtimeWorkerPool::AddUser();
    sampleRate = newSampleRate;
    maxBlockSize = newMaxBlockSize;
    prepared_ = true;
    // ProcessChunk writes up to maxBlockSize samples into each of these, so sizing them here
    // spares the audio thread an allocation.
    for (std::vector<float>& s : scratch_) s.assign(static_cast<std::size_t>(maxBlockSize), 0.0f);
    // A rebuild job made for the earlier rate now carries an old number, and CommitDeferredRebuild
    // drops it.
    ++impulseGeneration_;
    // Must come before BuildConvolvers, which reads quality_: the wanted quality is then built
    // directly and needs no deferred job.
    if (const std::int32_t q = pendingQuality_.exchange(-1); q != -1) quality_ = q;
    UpdateTone();
    // 30 ms is 1440 samples at 48 kHz and 1323 at 44.1 kHz. The floor of 1 keeps the length usable
    // as a divisor at very low rates.
    crossfadeLength_ = std::max(1, static_cast<int>(std::lround(sampleRate * kCrossfadeSeconds)));
    const int glide = GlideSamples(0.01, sampleRate);
    mixGlide_.SetLength(glide);
    outputGlide_.SetLength(glide);
    if (loadedSet_ && !loadedSet_->channels[0].empty() && !loadedSet_->channels[3].empty() && !BuildConvolvers())
        NoteFailure("ERROR", "Failed to initialize convolvers for: ", path_);
    Reset();
}

void IRReverbEffect::Reset() {
    for (PartitionedConvolver& c : convolvers_) c.Reset();
    for (PartitionedConvolver& c : previous_) c.Reset();
    toneState_[0] = toneState_[1] = 0.0f;
    // Ends a running fade at once; previousReady_ has to fall with it, since ProcessChunk runs the
    // old convolvers only when both say so.
    crossfadeRemaining_ = 0;
    previousReady_ = false;
    glidesPrimed_ = false;
}

// ---- block --------------------------------------------------------------------------

void IRReverbEffect::Process(const float* const* inputs, float* const* outputs, int numSamples) {
    if (outputs == nullptr || numSamples <= 0) return;
    const float* inLeft = inputs != nullptr ? inputs[0] : nullptr;
    const float* inRight = inputs != nullptr ? inputs[1] : nullptr;
    float* outLeft = outputs[0];
    float* outRight = outputs[1];
    ScopedFlushDenormals flush;
    // Chunks keep n within the scratch buffers: with a prepared size of 512, a block of 1200 runs
    // as 512, 512 and 176.
    const int chunk = maxBlockSize > 0 ? maxBlockSize : numSamples;
    // Keeps an absent channel null instead of offsetting a null pointer; ProcessChunk tests each
    // pointer again.
    const auto at = [](auto* p, int start) { return p != nullptr ? p + start : nullptr; };
    for (int start = 0; start < numSamples; start += chunk) {
        const int n = std::min(chunk, numSamples - start);
        ProcessChunk(at(inLeft, start), at(inRight, start), at(outLeft, start), at(outRight, start), n);
    }
}

void IRReverbEffect::ProcessChunk(const float* inLeft, const float* inRight, float* outLeft, float* outRight,
                                  int n) noexcept {
    // With no right input the left one feeds both sides.
    const float* right = inRight != nullptr ? inRight : inLeft;
    if (!enabled || !prepared_) {
        for (int i = 0; i < n; ++i) {
            if (outLeft != nullptr) outLeft[i] = inLeft != nullptr ? inLeft[i] : 0.0f;
            if (outRight != nullptr) outRight[i] = right != nullptr ? right[i] : 0.0f;
        }
        return;
    }
    float* dryLeft = scratch_[kInLeft].data();
    float* dryRight = scratch_[kInRight].data();
    // A NaN or infinity let into a convolver would spread through its later output, so such
    // samples enter as 0. The copy also lets outputs share memory with the inputs, as nothing is
    // written to them until the input has been read.
    const auto clean = [](float v) { return std::isfinite(v) ? v : 0.0f; };
    for (int i = 0; i < n; ++i) {
        dryLeft[i] = inLeft != nullptr ? clean(inLeft[i]) : 0.0f;
        dryRight[i] = right != nullptr ? clean(right[i]) : 0.0f;
    }
    mixGlide_.Aim(mix_);
    outputGlide_.Aim(outputGain_);
    if (!glidesPrimed_ || !IsReady()) {
        // Nothing wet sounds yet: the settings hold at once.
        mixGlide_.Jump(mix_);
        outputGlide_.Jump(outputGain_);
        glidesPrimed_ = true;
    }
    if (!IsReady()) {
        for (int i = 0; i < n; ++i) {
            if (outLeft != nullptr) outLeft[i] = dryLeft[i];
            if (outRight != nullptr) outRight[i] = dryRight[i];
        }
        return;
    }

    std::vector<float>* out = &scratch_[kOut];
    std::vector<float>* old = &scratch_[kPreviousOut];
    const bool cross = trueStereo_ && !dualMono_;
    {
        // The two jobs of a pair use different convolvers and output buffers, so neither depends
        // on the other's result.
        ConvolutionPair direct{{Job(convolvers_[kLeftToLeft], dryLeft, out[kLeftToLeft], n),
                                Job(convolvers_[kRightToRight], dryRight, out[kRightToRight], n)}};
        RunConvolutionPair(direct);
    }
    if (cross) {
        ConvolutionPair pair{{Job(convolvers_[kRightToLeft], dryRight, out[kRightToLeft], n),
                              Job(convolvers_[kLeftToRight], dryLeft, out[kLeftToRight], n)}};
        RunConvolutionPair(pair);
    }
    // Taken once per chunk: the counter may reach 0 inside the sample loop, yet the old outputs
    // are computed for the whole chunk beforehand.
    const bool crossfading = crossfadeRemaining_ >= 1 && previousReady_;
    const bool oldCross = crossfading && previousTrueStereo_ && !dualMono_;
    if (crossfading) {
        ConvolutionPair direct{{Job(previous_[kLeftToLeft], dryLeft, old[kLeftToLeft], n),
                                Job(previous_[kRightToRight], dryRight, old[kRightToRight], n)}};
        RunConvolutionPair(direct);
        if (oldCross) {
            ConvolutionPair pair{{Job(previous_[kRightToLeft], dryRight, old[kRightToLeft], n),
                                  Job(previous_[kLeftToRight], dryLeft, old[kLeftToRight], n)}};
            RunConvolutionPair(pair);
        }
    }

    const bool gliding = mixGlide_.Gliding() || outputGlide_.Gliding();
    // Constant gains for a chunk without a glide. The output level scales the wet part only: mix
    // 0.3 at 0 dB gives 0.3 wet and 0.7 dry.
    float wetGain = static_cast<float>(outputGlide_.value * mixGlide_.value);
    float dryGain = static_cast<float>(1.0 - mixGlide_.value);
    const float k = toneCoefficient_;
    for (int i = 0; i < n; ++i) {
        if (gliding) {
            const double m = mixGlide_.Next();
            wetGain = static_cast<float>(outputGlide_.Next() * m);
            dryGain = static_cast<float>(1.0 - m);
        }
        float wetLeft = out[kLeftToLeft][i];
        float wetRight = out[kRightToRight][i];
        if (cross) {
            wetLeft += out[kRightToLeft][i];
            wetRight += out[kLeftToRight][i];
        }
        if (crossfading) {
            float oldLeft = old[kLeftToLeft][i];
            float oldRight = old[kRightToRight][i];
            if (oldCross) {
                oldLeft += old[kRightToLeft][i];
                oldRight += old[kLeftToRight][i];
            }
            // Linear fade from the old set to the new one.
            const float w = std::clamp(static_cast<float>(crossfadeLength_ - crossfadeRemaining_) /
                                           static_cast<float>(std::max(crossfadeLength_, 1)),
                                       0.0f, 1.0f);
            // At a length of 1440 the first sample has weight 0, the 721st 0.5. Once the counter
            // is 0 the weight stays 1, so the rest of the chunk takes the new set alone.
            wetLeft = w * wetLeft + (1.0f - w) * oldLeft;
            wetRight = w * wetRight + (1.0f - w) * oldRight;
            // The old convolvers can be reset in mid-chunk because their output for this chunk
            // already lies in scratch.
            if (crossfadeRemaining_ > 0 && --crossfadeRemaining_ == 0) {
                previousReady_ = false;
                for (PartitionedConvolver& c : previous_) c.Reset();
            }
        }
        if (k < 1.0f) {
            toneState_[0] += (wetLeft - toneState_[0]) * k;
            toneState_[1] += (wetRight - toneState_[1]) * k;
            // The filter feeds on its own state, so one non-finite value would otherwise stay in
            // it for good.
            if (!std::isfinite(toneState_[0]) || !std::isfinite(toneState_[1])) toneState_[0] = toneState_[1] = 0.0f;
            wetLeft = toneState_[0];
            wetRight = toneState_[1];
        }
        if (outLeft != nullptr) outLeft[i] = wetGain * wetLeft + dryGain * dryLeft[i];
        if (outRight != nullptr) outRight[i] = wetGain * wetRight + dryGain * dryRight[i];
    }
}

// ---- registration -------------------------------------------------------------------

EffectTypeDescriptor MakeIRReverbTypeDescriptor() {
    EffectTypeDescriptor d;
    d.uuid = IRReverbEffect::kUuid;
    d.typeIds = {"reverb_ir"};
    d.name = "Convolution Reverb";
    d.category = "reverb";
    d.description = "Impulse response reverb";
    d.requiresResource = true;
    d.resourceType = "ir";
    d.workWeight = 12;
    // Uses the same rows as ParameterTable, so descriptor and table cannot drift apart.
    d.parameters = CollectParameterDescriptors(kRows);
    return d;
}

void RegisterIRReverbEffect() {
    const EffectTypeDescriptor d = MakeIRReverbTypeDescriptor();
    // The lambda names the base pointer type because the effect is handed out as an
    // EffectProcessor; each call makes a new instance.
    EffectRegistry::Instance().Register(d.uuid, d, [] { return std::unique_ptr<EffectProcessor>(new IRReverbEffect()); });
}

} // namespace tonewell
