// Lifecycle, block loop and control computation of the built-in amplifier. The
// parameters and designs are in BuiltinAmpParameters.cpp, the per-channel signal path
// in BuiltinAmpStages.cpp.

#include "effects/amp/BuiltinAmpEffect.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>

#include "engine/dsp/DspLevels.h"
#include "engine/dsp/ScopedFlushDenormals.h"

namespace tonewell {
namespace {

// Runs the amplifier block by block. Prepare picks the oversampling factor, has the filters
// designed for the resulting rate and ends in Reset, which copies the targets into the running
// state. Process and ProcessMono cut a block into chunks; for each chunk UpdateControls writes the
// gliding parameters as per-sample rows into controls_, then ProcessBlockCore runs for a channel.
// Filter coefficients are shared by both channels while signal memories are kept per channel, so
// Process rewinds the coefficient glide between the two. GuardOutput ends the block by muting and
// resetting on a non-finite sample.
bool AllFinite(const float* samples, int count) noexcept {
    for (int i = 0; i < count; ++i)
        if (!std::isfinite(samples[i])) return false;
    return true;
}

} // namespace

BuiltinAmpEffect::BuiltinAmpEffect() = default;

// ---- lifecycle ----------------------------------------------------------------------

void BuiltinAmpEffect::SetOversamplingOverride(int factor) noexcept {
    // Other factors are ignored and leave the earlier override in force. factor_ itself waits for
    // Prepare, because the current filters are designed for the old rate.
    if (factor == 0 || factor == 1 || factor == 2 || factor == 4) factorOverride_ = factor;
}

void BuiltinAmpEffect::Prepare(double fs, int maxBlockSize) {
    rate_ = fs;
    maxBlock_ = maxBlockSize;
    sampleRate = fs;
    this->maxBlockSize = maxBlockSize;

    // Examples: 48 kHz runs at 4x and 192 kHz, 96 kHz at 2x and 192 kHz, and 192 kHz stays at 1x.
    if (factorOverride_ != 0) factor_ = factorOverride_;
    else if (!(fs >= 88200.0)) factor_ = 4; // NaN too
    else if (fs < 176400.0) factor_ = 2;
    else factor_ = 1;
    // Set before the designs below, which read it to place their corner frequencies.
    oversampledRate_ = factor_ * fs;
    controls_.oversamplingIndex = factor_ == 4 ? 2 : factor_ == 2 ? 1 : 0;

    DesignHalfBandStages();
    DesignCouplingFilters();
    if (fs > 0.0) {
        // A full fade takes fs / 50 samples, 960 at 48 kHz. The sag factors are per oversampled
        // sample, hence the other rate: 10 ms attack, 180 ms release.
        voicing_.fadeStep = static_cast<float>(50.0 / fs);
        paramSmoothing_ = static_cast<float>(std::exp(-100.0 / fs));
        coefficientBase_ = std::exp(-200.0 / fs);
        sagAttack_ = static_cast<float>(std::exp(-100.0 / oversampledRate_));
        sagRelease_ = static_cast<float>(std::exp(-5.5555556 / oversampledRate_));
    } else {
        // Zero, negative and NaN rates end here instead of dividing. Fades and smoothing then
        // finish in one sample, and the rate-dependent designs return early with their targets
        // unchanged.
        voicing_.fadeStep = 1.0f;
        paramSmoothing_ = 0.0f;
        coefficientBase_ = 0.0;
        sagAttack_ = 0.0f;
        sagRelease_ = 0.0f;
    }
    DesignInputHighPass();
    DesignInputShelf();
    DesignToneStack();
    DesignCharacterPeak();
    DesignPowerFilters();
    DesignDcBlocker();
    // Last, because it copies the freshly designed targets into the current coefficients.
    Reset();
}

void BuiltinAmpEffect::DesignHalfBandStages() noexcept {
    const HalfBandFirTaps taps = DesignBlackmanHalfBand65();
    for (int ch = 0; ch < 2; ++ch) {
        upFirst_[ch].SetTaps(taps);
        downFinal_[ch].SetTaps(taps);
        upSecond_[ch].SetTaps(taps);
        downFirst_[ch].SetTaps(taps);
    }
    std::fill(std::begin(sagDivisor_), std::end(sagDivisor_), 1.0f);
}

void BuiltinAmpEffect::ResetDspCore() noexcept {
    for (int ch = 0; ch < 2; ++ch) {
        upFirst_[ch].Clear();
        downFinal_[ch].Clear();
        upSecond_[ch].Clear();
        downFirst_[ch].Clear();
        sagEnvelope_[ch] = 0.0f;
    }
    for (CouplingFilter& f : coupling_) {
        for (int ch = 0; ch < 2; ++ch) f.previousInput[ch] = f.highPass[ch] = f.lowPass[ch] = 0.0f;
        // Compared before the two copies below: a filter caught in mid-glide stays marked
        // unsettled although its coefficients now equal the targets.
        f.settled = f.hp == f.hpTarget && f.lp == f.lpTarget;
        f.hp = f.hpTarget;
        f.lp = f.lpTarget;
    }
    for (FilterSlot& s : slots_) {
        for (int ch = 0; ch < 2; ++ch) s.s1[ch] = s.s2[ch] = 0.0;
        const BiquadCoefficients& c = s.current;
        const BiquadCoefficients& t = s.target;
        s.settled = c.b0 == t.b0 && c.b1 == t.b1 && c.b2 == t.b2 && c.a1 == t.a1 && c.a2 == t.a2;
        s.current = s.target;
    }
}

void BuiltinAmpEffect::RefreshCalibration() noexcept {
    const double level = DspLevels::NominalOperatingLevelDbfs().load(std::memory_order_relaxed);
    // A non-finite level keeps the previous calibration, and an unchanged one skips the pow.
    // Example: a level of -12 dBFS gives 10^(-6/20), about 0.501, on the input, and the callers
    // divide the output gain by the same factor.
    if (!std::isfinite(level) || level == nominalLevelDbfs_) return;
    nominalLevelDbfs_ = level;
    calibration_ = static_cast<float>(std::pow(10.0, (-18.0 - level) / 20.0));
}

void BuiltinAmpEffect::Reset() {
    ResetDspCore();

    smoothVoice_ = voice_;
    smoothGain_ = gain_;
    smoothPowerDrive_ = powerDrive_;
    smoothSag_ = sag_;
    smoothBias_ = bias_;
    smoothCharacter_ = character_;
    // Must precede the two gains below, which are derived from calibration_.
    RefreshCalibration();
    smoothInputGain_ = calibration_ * trimGain_;
    smoothOutputGain_ = outputGain_ / calibration_;
    smoothPowerCompensation_ = powerCompensationTarget_;

    const int stages = std::clamp(stageCount_, 1, 4);
    // Two stages give enables 1, 1, 0, 0 with no crossfade. They are set before Evaluate runs
    // below, just as UpdateControls evaluates again while an enable moves.
    for (int k = 1; k <= 4; ++k) voicing_.enable[k - 1] = k <= stages ? 1.0f : 0.0f;

    UpdateTubeShaping(tube_, smoothCharacter_);
    UpdatePowerShaping(tube_, smoothPowerDrive_, smoothBias_);
    lastCharacter_ = smoothCharacter_;
    lastPowerDrive_ = smoothPowerDrive_;
    lastBias_ = smoothBias_;

    lastGain_ = smoothGain_;
    lastVoice_ = smoothVoice_;
    levelCompensation_ = voicing_.Evaluate(smoothGain_, smoothVoice_, smoothCharacter_);

    refresh_ = false;
    monoSync_ = false;
}

// At 4x the inner pair works between 2x and 4x, so its 16 samples count as 8 at the base rate: 2 *
// (16 + 8) = 48.
int BuiltinAmpEffect::GetLatencySamples() const {
    // One halfband pass delays by 16 samples of its lower rate, there and back.
    if (factor_ == 4) return 2 * (HalfBandFirStage::kDelayLowRateSamples + HalfBandFirStage::kDelayLowRateSamples / 2);
    if (factor_ == 2) return 2 * HalfBandFirStage::kDelayLowRateSamples;
    return 0;
}

// ---- blocks -------------------------------------------------------------------------

void BuiltinAmpEffect::Process(const float* const* inputs, float* const* outputs, int numSamples) {
    if (outputs == nullptr || numSamples <= 0) return;
    const ScopedFlushDenormals noDenormals;

    if (monoSync_) {
        CopyChannelZeroState();
        monoSync_ = false;
    }
    const float* in0 = inputs != nullptr ? inputs[0] : nullptr;
    const float* in1 = inputs != nullptr ? inputs[1] : nullptr;
    // Checked before anything is written, so the verdict still describes the input if the caller
    // passes the same buffers for input and output.
    bool inputFinite = true;
    if (in0 != nullptr) inputFinite = AllFinite(in0, numSamples);
    if (inputFinite && in1 != nullptr) inputFinite = AllFinite(in1, numSamples);

    const int stages = std::clamp(stageCount_, 1, 4);
    RefreshCalibration();
    const float inputTarget = calibration_ * trimGain_;
    const float outputTarget = outputGain_ / calibration_;

    for (int k = 0; k < numSamples; k += kChunk) {
        const int length = std::min(kChunk, numSamples - k);
        UpdateControls(length, stages, inputTarget, outputTarget);
        // UpdateControls has advanced the parameters once for both channels, but ProcessBlockCore
        // also moves the shared filter coefficients. Saving them before channel 0 and restoring
        // them before channel 1 makes the glide advance by one chunk, not two.
        SnapshotSharedSmoothing();
        ProcessBlockCore(0, in0 != nullptr ? in0 + k : nullptr, outputs[0] != nullptr ? outputs[0] + k : nullptr,
                         length);
        RestoreSharedSmoothing();
        ProcessBlockCore(1, in1 != nullptr ? in1 + k : nullptr, outputs[1] != nullptr ? outputs[1] + k : nullptr,
                         length);
    }
    GuardOutput(inputFinite, outputs, 2, numSamples);
}

// Only channel 0 runs, so the coefficient glide needs no snapshot. Channel 1's memories go stale
// meanwhile, which the flag set at the end tells the next Process call.
void BuiltinAmpEffect::ProcessMono(const float* input, float* output, int numSamples) {
    if (output == nullptr || numSamples <= 0) return;
    const ScopedFlushDenormals noDenormals;

    const bool inputFinite = input == nullptr || AllFinite(input, numSamples);
    const int stages = std::clamp(stageCount_, 1, 4);
    RefreshCalibration();
    const float inputTarget = calibration_ * trimGain_;
    const float outputTarget = outputGain_ / calibration_;
    for (int k = 0; k < numSamples; k += kChunk) {
        const int length = std::min(kChunk, numSamples - k);
        UpdateControls(length, stages, inputTarget, outputTarget);
        ProcessBlockCore(0, input != nullptr ? input + k : nullptr, output + k, length);
    }
    float* const outputs[1] = {output};
    GuardOutput(inputFinite, outputs, 1, numSamples);
    // The next stereo block starts channel 1 from channel 0's state.
    monoSync_ = true;
}

bool BuiltinAmpEffect::IsBlockFinite(const float* const* channels, int channelCount, int numSamples) noexcept {
    // Every sample, not only the last: a bad value early in a block must not slip
    // through because the block happens to end on a finite one.
    for (int c = 0; c < channelCount; ++c)
        if (channels[c] != nullptr && !AllFinite(channels[c], numSamples)) return false;
    return true;
}

// A NaN that entered a recursive filter would circulate in its state for good, so muting alone is
// not enough. Reset clears the memories and jumps to the parameter targets; the parameters
// survive. The whole block is zeroed, including chunks that were still finite.
bool BuiltinAmpEffect::GuardOutput(bool inputFinite, float* const* outputs, int count, int numSamples) noexcept {
    if (inputFinite && IsBlockFinite(outputs, count, numSamples)) return true;
    Reset();
    for (int c = 0; c < count; ++c)
        if (outputs[c] != nullptr) std::fill(outputs[c], outputs[c] + numSamples, 0.0f);
    return false;
}

void BuiltinAmpEffect::SnapshotSharedSmoothing() noexcept {
    std::copy(std::begin(slots_), std::end(slots_), std::begin(slotSnapshot_));
    std::copy(std::begin(coupling_), std::end(coupling_), std::begin(couplingSnapshot_));
}

// Channel 1 must see the coefficient glide channel 0 just saw, not continue it.
void BuiltinAmpEffect::RestoreSharedSmoothing() noexcept {
    // Only coefficients and settled flags go back. Assigning whole slots would also return s1, s2
    // and the coupling memories to their values before the chunk, undoing what channel 0 just
    // computed.
    for (int i = 0; i < 12; ++i) {
        slots_[i].current = slotSnapshot_[i].current;
        slots_[i].settled = slotSnapshot_[i].settled;
    }
    for (int i = 0; i < 4; ++i) {
        coupling_[i].hp = couplingSnapshot_[i].hp;
        coupling_[i].lp = couplingSnapshot_[i].lp;
        coupling_[i].settled = couplingSnapshot_[i].settled;
    }
}

// Coefficients are shared and need no copy; only the memories indexed by channel do.
void BuiltinAmpEffect::CopyChannelZeroState() noexcept {
    upFirst_[1] = upFirst_[0];
    downFinal_[1] = downFinal_[0];
    upSecond_[1] = upSecond_[0];
    downFirst_[1] = downFirst_[0];
    for (CouplingFilter& f : coupling_) {
        f.previousInput[1] = f.previousInput[0];
        f.highPass[1] = f.highPass[0];
        f.lowPass[1] = f.lowPass[0];
    }
    for (FilterSlot& s : slots_) {
        s.s1[1] = s.s1[0];
        s.s2[1] = s.s2[0];
    }
    sagEnvelope_[1] = sagEnvelope_[0];
}

// ---- controls -----------------------------------------------------------------------

void BuiltinAmpEffect::UpdateControls(int length, int stageCount, float inputGainTarget,
                                      float outputGainTarget) noexcept {
    ControlBlock& cb = controls_;
    cb.length = length;
    // The share of the remaining distance a coefficient covers per base sample, about 0.00416 at
    // 48 kHz.
    cb.epsilon = 1.0 - coefficientBase_;
    const float step = 1.0f - paramSmoothing_;
    // One 10 ms one-pole step; lands on the target once it stops moving or is within 1e-6.
    const auto glide = [step](float& y, float target) {
        const float before = y;
        float next = y + step * (target - y);
        if (next == before || std::fabs(target - next) < 1e-6f) next = target;
        y = next;
        return next != before;
    };

    for (int i = 0; i < length; ++i) {
        bool moved = glide(smoothVoice_, voice_);
        // The glide call stands left of || on purpose: with moved first, short-circuiting would
        // skip the call and freeze this parameter while an earlier one moves.
        moved = glide(smoothGain_, gain_) || moved;
        moved = glide(smoothInputGain_, inputGainTarget) || moved;
        moved = glide(smoothPowerDrive_, powerDrive_) || moved;
        moved = glide(smoothSag_, sag_) || moved;
        moved = glide(smoothBias_, bias_) || moved;
        moved = glide(smoothCharacter_, character_) || moved;
        moved = glide(smoothOutputGain_, outputGainTarget) || moved;
        moved = glide(smoothPowerCompensation_, powerCompensationTarget_) || moved;

        bool fading = false;
        // Stage 1 is left out because Reset sets its enable to 1 and nothing here fades it.
        for (int stage = 2; stage <= 4; ++stage) {
            float& e = voicing_.enable[stage - 1];
            const float target = stageCount >= stage ? 1.0f : 0.0f;
            if (e == target) continue;
            if (e == 0.0f) {
                // A stage coming up from fully off starts its coupling filter from rest.
                CouplingFilter& f = coupling_[stage - 1];
                for (int ch = 0; ch < 2; ++ch) f.previousInput[ch] = f.highPass[ch] = f.lowPass[ch] = 0.0f;
            }
            // The clamp makes the fade land exactly on 0 or 1, which the equality test above
            // relies on to end it. A reversal in mid-fade continues from the present value.
            e = std::clamp(e + (target > e ? voicing_.fadeStep : -voicing_.fadeStep), 0.0f, 1.0f);
            fading = true;
        }

        bool shapingChanged = false;
        bool powerChanged = false;
        // refresh_ starts true, so a block processed before any Reset still builds the shaping,
        // and through shapingChanged also the power shaping and the level compensation.
        if (refresh_ || smoothCharacter_ != lastCharacter_) {
            lastCharacter_ = smoothCharacter_;
            UpdateTubeShaping(tube_, smoothCharacter_);
            shapingChanged = true;
        }
        if (shapingChanged || smoothPowerDrive_ != lastPowerDrive_ || smoothBias_ != lastBias_) {
            lastPowerDrive_ = smoothPowerDrive_;
            lastBias_ = smoothBias_;
            UpdatePowerShaping(tube_, smoothPowerDrive_, smoothBias_);
            powerChanged = true;
        }
        // Power drive and bias are absent because Evaluate does not take them.
        if (shapingChanged || fading || smoothGain_ != lastGain_ || smoothVoice_ != lastVoice_) {
            lastGain_ = smoothGain_;
            lastVoice_ = smoothVoice_;
            levelCompensation_ = voicing_.Evaluate(smoothGain_, smoothVoice_, smoothCharacter_);
        }
        refresh_ = false;

        const float g = smoothGain_;
        const float v = smoothVoice_;
        const float g2 = g * g;
        cb.inputGain[i] = smoothInputGain_;
        cb.voice[i] = v;
        cb.drive[0][i] = 2.0f + 2.5f * g;
        // Written as nested products, the last term is 55 * g^4, so most of the rise comes late:
        // gain 0.5 gives 5 + 4.5 + 3.4375 = 12.9375, gain 1 gives 69. In rows 2 to 4 the voice
        // scales only that fourth-power term.
        cb.drive[1][i] = 5.0f + 9.0f * g + g2 * (55.0f * g2);
        cb.drive[2][i] = 1.1f + 1.5f * g + g2 * ((7.0f * v) * g2);
        cb.drive[3][i] = 1.6f + 1.2f * g + g2 * ((8.0f * v) * g2);
        cb.drive[4][i] = 1.35f + 0.8f * g + g2 * ((6.0f * v) * g2);
        for (int k = 0; k < 4; ++k) cb.enable[k][i] = voicing_.enable[k];
        cb.powerDrive[i] = smoothPowerDrive_;
        cb.sag[i] = smoothSag_;
        cb.outputGain[i] = smoothOutputGain_;
        cb.levelCompensation[i] = levelCompensation_;
        cb.powerCompensation[i] = smoothPowerCompensation_;

        if (i == 0) {
            cb.records[0] = tube_;
            cb.shapingChanged = false;
            cb.powerChanged = false;
        } else {
            // Records are copied lazily. At the first change after sample 0 the skipped entries
            // are filled in: a change at sample 5 gives 1 to 4 the value of records[0], and 5
            // onwards store their own.
            if ((shapingChanged || powerChanged) && !cb.shapingChanged && !cb.powerChanged)
                std::fill(cb.records + 1, cb.records + i, cb.records[0]);
            cb.shapingChanged = cb.shapingChanged || shapingChanged;
            cb.powerChanged = cb.powerChanged || powerChanged;
            if (cb.shapingChanged || cb.powerChanged) cb.records[i] = tube_;
        }

        // No movement means that every glide sits on its target, and the targets are fixed for the
        // chunk, so further iterations would repeat this sample.
        if (!fading && !moved) {
            // Nothing moves any more: the rest of the chunk holds this sample's values.
            const int from = i + 1;
            const auto hold = [&](float* row) { std::fill(row + from, row + length, row[i]); };
            hold(cb.inputGain);
            hold(cb.voice);
            for (float* row : cb.drive) hold(row);
            for (float* row : cb.enable) hold(row);
            hold(cb.powerDrive);
            hold(cb.sag);
            hold(cb.outputGain);
            hold(cb.levelCompensation);
            hold(cb.powerCompensation);
            // With both flags false only records[0] belongs to this chunk; the others may hold
            // older values.
            if (cb.shapingChanged || cb.powerChanged) std::fill(cb.records + from, cb.records + length, cb.records[i]);
            break;
        }
    }
}

} // namespace tonewell
