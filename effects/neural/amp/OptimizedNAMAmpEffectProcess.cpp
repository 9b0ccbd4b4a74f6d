// Audio-thread side of the neural amp node: nothing here allocates, locks or throws.
#include <algorithm>
#include <chrono>
#include <cmath>

#include "effects/neural/amp/OptimizedNAMAmpEffect.h"
#include "engine/workers/SharedRealtimeWorkerPool.h"

namespace tonewell {

// The frame count is clamped to maxBlockSize here exactly as in ProcessStereo, so the finite check
// covers the samples that call could have written and nothing beyond them. Both methods have to
// keep the same clamp.
void OptimizedNAMAmpEffect::Process(const float* const* inputs, float* const* outputs, int numSamples) {
    ProcessStereo(inputs, outputs, numSamples);
    const int m = std::min(maxBlockSize, numSamples);
    ClearOutputIfNonFinite(outputs, 2, m);
}

// The null check comes first because ProcessMonoBlock writes to output without testing it. The
// one-element array lets the mono path share the stereo path's finite check.
void OptimizedNAMAmpEffect::ProcessMono(const float* input, float* output, int numSamples) {
    if (output == nullptr) return;
    ProcessMonoBlock(input, output, numSamples);
    float* outs[1] = {output};
    ClearOutputIfNonFinite(outs, 1, std::min(maxBlockSize, numSamples));
}

// In this method the flag is only ever raised, so one failed block stays visible after later
// blocks succeed.
void OptimizedNAMAmpEffect::RunChannelModel(nam::DSP& model, NamOversamplingProcessor& processor, double* in,
                                            double* out, int m) noexcept {
    // A failed block is silence; the flag tells the owner.
    if (!RunNamModelBlock(model, processor, in, out, m)) processFailure = true;
}

void OptimizedNAMAmpEffect::RunLeftModelJob(int m) noexcept {
    const auto start = std::chrono::steady_clock::now();
    RunChannelModel(*leftModel, leftOversampler, leftIn.data(), leftOut.data(), m);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const float c = static_cast<float>(std::chrono::duration<double, std::micro>(elapsed).count() /
                                       static_cast<double>(std::max(1, m)));
    // Cost in microseconds per sample, smoothed by one eighth per block; the first measurement is
    // taken whole. With an estimate of 2.0 and a new reading of 4.0 the result is 2.25, so a
    // single slow block moves it little.
    loadEstimate = loadEstimate <= 0.0f ? c : loadEstimate + 0.125f * (c - loadEstimate);
}

// Not timed: loadEstimate is written by the left job alone, so two jobs running in parallel never
// both write it.
void OptimizedNAMAmpEffect::RunRightModelJob(int m) noexcept {
    RunChannelModel(*rightModel, rightOversampler, rightIn.data(), rightOut.data(), m);
}

// Mono uses the left model and its state but leaves loadEstimate as it was, because no channel
// pair has to be divided here.
void OptimizedNAMAmpEffect::RunModelMono(int m) noexcept {
    RunChannelModel(*leftModel, leftOversampler, leftIn.data(), leftOut.data(), m);
}

void OptimizedNAMAmpEffect::RunModelJob(void* context, int jobIndex) noexcept {
    auto* ctx = static_cast<ModelJobContext*>(context);
    if (jobIndex == 0) ctx->effect->RunLeftModelJob(ctx->m);
    else ctx->effect->RunRightModelJob(ctx->m);
}

// The glides step once per chunk, before either channel is filtered, so left and right play the
// same band gains. The last chunk is shorter when m is no multiple of kChunk. The tone stack is
// bypassed only when all four glides stand at exactly 0.0, not merely when their targets do.
void OptimizedNAMAmpEffect::FinishChannels(int channels, const double* const* modelOut, float* const* dry,
                                           float* const* output, int m) noexcept {
    for (int start = 0; start < m; start += ChunkGlide::kChunk) {
        const int length = std::min(ChunkGlide::kChunk, m - start);
        StepToneGlides();
        bool flat = true;
        for (const ChunkGlide& g : toneGlides) flat = flat && g.value == 0.0;
        for (int ch = 0; ch < channels; ++ch)
            FinishChannel(ch, modelOut[ch] + start, dry[ch] + start, output[ch] ? output[ch] + start : nullptr, start,
                          length, flat);
    }
}

// The sample pointers arrive already advanced to the chunk, while the gain and mix buffers are
// shared by the channels and count from the start of the block; offset bridges the two. A null
// output still runs the filters, which keeps their state in step with the signal.
void OptimizedNAMAmpEffect::FinishChannel(int ch, const double* modelOut, const float* dry, float* output, int offset,
                                          int m, bool flat) noexcept {
    const bool plain = flat && mix >= 0.9999 && !mixRamp.IsMoving() && std::fabs(targetOutputGain - 1.0) <= 1e-6 &&
                       !outputRamp.IsMoving();
    Biquad& hp = outputHighPass[static_cast<std::size_t>(ch)];
    for (int i = 0; i < m; ++i) {
        double x = static_cast<float>(modelOut[i]);
        if (!flat) {
            for (int band = 0; band < 4; ++band) {
                // Filters lie in left/right pairs per band: treble (band 2) on the right channel
                // (1) is index 5.
                Biquad& f = toneFilters[static_cast<std::size_t>(band * 2 + ch)];
                x = static_cast<float>(f.Process(x));
            }
        }
        const float y = static_cast<float>(hp.Process(x));
        if (plain) {
            if (output) output[i] = y;
            continue;
        }
        const auto at = static_cast<std::size_t>(offset + i);
        const float wet = y * outputGainBuffer[at];
        const float c = mixBuffer[at];
        // The dry signal carries neither input nor output gain. With c = 0.25, wet = 0.8 and dry =
        // 0.4 the result is 0.2 + 0.3 = 0.5.
        const float v = c >= 0.9999f ? wet : wet * c + dry[i] * (1.0f - c);
        if (output) output[i] = v;
    }
}

void OptimizedNAMAmpEffect::ProcessStereo(const float* const* inputs, float* const* outputs, int numSamples) noexcept {
    // Arithmetic on stored values only: safe here.
    if (OutputLevelSettingsGeneration.load(std::memory_order_acquire) != calibrationGeneration) UpdateCalibrationGains();
    const int m = std::min(maxBlockSize, numSamples);
    // Empty work buffers end the call here, with the outputs left untouched.
    if (m <= 0 || leftIn.size() < static_cast<std::size_t>(m)) return;
    float* outL = outputs ? outputs[0] : nullptr;
    float* outR = outputs ? outputs[1] : nullptr;
    const float* inL = inputs ? inputs[0] : nullptr;
    const float* inR = inputs ? inputs[1] : nullptr;
    if (inL == nullptr && inR == nullptr) {
        if (outL) std::fill(outL, outL + m, 0.0f);
        if (outR) std::fill(outR, outR + m, 0.0f);
        return;
    }
    // A missing right input takes the left one; a missing left input is read as silence instead.
    if (inR == nullptr) inR = inL;
    inputRamp.Process(static_cast<float>(targetInputGain), rampLength, inputGainBuffer.data(), m);
    for (int i = 0; i < m; ++i) {
        const float l = inL ? inL[i] : 0.0f;
        const float r = inR ? inR[i] : 0.0f;
        const float g = inputGainBuffer[static_cast<std::size_t>(i)];
        // Both inputs are copied before any output is written, so the caller may pass the same
        // buffers for input and output.
        leftDry[i] = l;
        rightDry[i] = r;
        leftIn[i] = static_cast<double>(l * g);
        rightIn[i] = static_cast<double>(r * g);
    }
    // Without a model, or when disabled, the signal passes with the input gain still applied, but
    // without tone, output gain or mix.
    if (!leftModel || !enabled) {
        for (int i = 0; i < m; ++i) {
            if (outL) outL[i] = static_cast<float>(leftIn[i]);
            if (outR) outR[i] = static_cast<float>(rightIn[i]);
        }
        return;
    }
    if (rightModel) {
        ModelJobContext ctx{this, m};
        const bool ranParallel =
            TryRunChannelPairOnSharedPool(&OptimizedNAMAmpEffect::RunModelJob, &ctx, m, loadEstimate);
        // A false return is taken to mean that neither job ran; running a job twice would advance
        // its model's state twice.
        if (!ranParallel) {
            RunLeftModelJob(m);
            RunRightModelJob(m);
        }
        // A new right model is fed from its first block but stays unheard for rightFadeHold
        // samples, while the right channel plays the left model's output. It then fades in
        // linearly: with a hold of 100 and a length of 480, position 340 gives half of each. At
        // 580 the position becomes -1 and the rest of the block is the right model's own output.
        if (rightFadePosition >= 0) {
            for (int i = 0; i < m; ++i) {
                const int p = rightFadePosition;
                if (p < rightFadeHold) {
                    rightOut[i] = leftOut[i];
                } else if (p - rightFadeHold >= rightFadeLength) {
                    rightFadePosition = -1;
                    break;
                } else {
                    rightOut[i] = leftOut[i] + (rightOut[i] - leftOut[i]) * static_cast<double>(p - rightFadeHold) /
                                                   static_cast<double>(rightFadeLength);
                }
                rightFadePosition += 1;
            }
        }
    } else {
        RunLeftModelJob(m);
        std::copy(leftOut.begin(), leftOut.begin() + m, rightOut.begin());
    }
    // The delays run even at full wet, so their history is current when the mix is lowered.
    leftDryDelay.Process(leftDry.data(), m);
    rightDryDelay.Process(rightDry.data(), m);
    outputRamp.Process(static_cast<float>(targetOutputGain), rampLength, outputGainBuffer.data(), m);
    mixRamp.Process(static_cast<float>(mix), rampLength, mixBuffer.data(), m);
    const double* models[2] = {leftOut.data(), rightOut.data()};
    float* dries[2] = {leftDry.data(), rightDry.data()};
    float* outs[2] = {outL, outR};
    FinishChannels(2, models, dries, outs, m);
}

void OptimizedNAMAmpEffect::ProcessMonoBlock(const float* input, float* output, int numSamples) noexcept {
    if (OutputLevelSettingsGeneration.load(std::memory_order_acquire) != calibrationGeneration) UpdateCalibrationGains();
    const int m = std::min(maxBlockSize, numSamples);
    if (m <= 0 || leftIn.size() < static_cast<std::size_t>(m)) return;
    if (input == nullptr) {
        std::fill(output, output + m, 0.0f);
        return;
    }
    inputRamp.Process(static_cast<float>(targetInputGain), rampLength, inputGainBuffer.data(), m);
    for (int i = 0; i < m; ++i) {
        leftDry[i] = input[i];
        leftIn[i] = static_cast<double>(input[i] * inputGainBuffer[static_cast<std::size_t>(i)]);
    }
    if (!leftModel || !enabled) {
        for (int i = 0; i < m; ++i) output[i] = static_cast<float>(leftIn[i]);
        return;
    }
    // From here on only channel 0 state is used: the right model, dry delay and filters do not
    // advance.
    RunModelMono(m);
    leftDryDelay.Process(leftDry.data(), m);
    outputRamp.Process(static_cast<float>(targetOutputGain), rampLength, outputGainBuffer.data(), m);
    mixRamp.Process(static_cast<float>(mix), rampLength, mixBuffer.data(), m);
    const double* models[1] = {leftOut.data()};
    float* dries[1] = {leftDry.data()};
    float* outs[1] = {output};
    FinishChannels(1, models, dries, outs, m);
}

void OptimizedNAMAmpEffect::ClearOutputIfNonFinite(float* const* outputs, int channelCount, int m) noexcept {
    if (outputs == nullptr || m <= 0) return;
    bool bad = false;
    // The whole block is checked: a NaN early in the block would otherwise be heard.
    for (int ch = 0; ch < channelCount && !bad; ++ch) {
        const float* o = outputs[ch];
        if (o == nullptr) continue;
        for (int i = 0; i < m; ++i) {
            if (!std::isfinite(o[i])) {
                bad = true;
                break;
            }
        }
    }
    if (!bad) return;
    // The recursive filters would carry a NaN into every later block, so silencing the output
    // alone is not enough. One bad channel silences both.
    ResetRealtime();
    for (int ch = 0; ch < channelCount; ++ch) {
        if (outputs[ch]) std::fill(outputs[ch], outputs[ch] + m, 0.0f);
    }
}

} // namespace tonewell
