/*
 * Widens a signal by mixing one short delayed copy into the two outputs with opposite signs.
 * Prepare sizes two ring buffers that share one write index; Process stores the input there first
 * and then reads it back at a fractional distance. SetParameter leaves targets, and Process moves
 * towards them sample by sample. Two pieces of state choose the route through Process: primed_,
 * cleared by Reset, lets the next block jump to its settings, and copyGain_ at zero selects a
 * plain copy of the input.
 */
#include "effects/fx/delay/DoublerEffect.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "effects/catalogue/EffectRegistry.h"
#include "effects/fx/modulation/TimeEffectSupport.h"
#include "engine/dsp/ScopedFlushDenormals.h"

namespace tonewell {
namespace {

const ParameterTableRow kRows[] = {
    {"time", "Delay Time", 6, 0, 100, "ms", "", false, 0},
    {"mix", "Mix", 0.3, 0, 1, "amount", "", false, 0},
};
constexpr ParameterAlias kAliases[] = {{"timeMs", "time"}};

} // namespace

DoublerEffect::DoublerEffect() noexcept = default;

std::span<const ParameterTableRow> DoublerEffect::ParameterTable() noexcept { return kRows; }

void DoublerEffect::Prepare(double fs, int maxBlock) {
    // The negated comparison also refuses a NaN rate. After a refusal the previous lines and rate
    // stay in force.
    if (!(fs > 0.0) || maxBlock <= 0) return;
    sampleRate = fs;
    maxBlockSize = maxBlock;
    // At 48 kHz this is 4802 samples. Process limits the delay to length - 2 = 4800, and
    // interpolation reads one sample further back, 4801, which is the oldest one the ring still
    // holds.
    const auto length = static_cast<std::size_t>(std::ceil(fs * 0.1)) + 2;
    left_.assign(length, 0.0f);
    right_.assign(length, 0.0f);
    smoother_.coefficient = 1.0 - std::exp(-33.333333333333336 / fs);
    smoother_.maxStep = 0.5;
    mixGlide_ = static_cast<float>(1.0 - std::exp(-100.0 / fs));
    copyStep_ = static_cast<float>(1.0 / std::max(fs * 0.01, 1.0));
    // Converted again here because a time set earlier used the previous rate. The cast truncates:
    // 6 ms at 48 kHz gives 288 samples, while 0.02 ms (0.96 samples) gives 0 and so turns the copy
    // off.
    delaySamples_ = static_cast<int>(time_ * fs / 1000.0);
    Reset();
}

void DoublerEffect::Reset() {
    std::fill(left_.begin(), left_.end(), 0.0f);
    std::fill(right_.begin(), right_.end(), 0.0f);
    position_ = 0;
    primed_ = false;
}

void DoublerEffect::SetParameter(const std::string& id, double value) {
    const std::size_t row = FindParameterRow(kRows, kAliases, id);
    double clean = 0.0;
    if (row == kNoParameterRow || !CleanParameterValue(kRows[row], value, clean)) return;
    if (row == 0) {
        time_ = clean;
        delaySamples_ = static_cast<int>(time_ * sampleRate / 1000.0);
    } else {
        mix_ = clean;
    }
}

double DoublerEffect::GetParameter(const std::string& id) const {
    const std::size_t row = FindParameterRow(kRows, kAliases, id);
    if (row == kNoParameterRow) return 0.0;
    return row == 0 ? time_ : mix_;
}

void DoublerEffect::Process(const float* const* inputs, float* const* outputs, int n) {
    if (n <= 0) return;
    const float* inL = timefx::Input(inputs, 0);
    const float* inR = timefx::Input(inputs, 1);
    float* outL = timefx::Output(outputs, 0);
    float* outR = timefx::Output(outputs, 1);
    const int length = static_cast<int>(left_.size());
    const bool copyWanted = delaySamples_ > 0;
    const auto passThrough = [&] {
        if (inL != nullptr && outL != nullptr) std::copy(inL, inL + n, outL);
        if (inR != nullptr && outR != nullptr) std::copy(inR, inR + n, outR);
    };
    if (length == 0) {
        passThrough();
        return;
    }
    const float mixTarget = static_cast<float>(mix_);
    if (!primed_) {
        // After Reset the first block takes the settings as they are, without a glide.
        smoother_.value = std::max(std::min(delaySamples_, length - 2), 0);
        mixInUse_ = mixTarget;
        copyGain_ = copyWanted ? 1.0f : 0.0f;
        primed_ = true;
    }
    if (!copyWanted && copyGain_ <= 0.0f) {
        // The copy has faded out: the input as it is. The lines keep being written, so the
        // copy can come back with its history.
        for (int i = 0; i < n; ++i) {
            left_[static_cast<std::size_t>(position_)] = timefx::Read(inL, i);
            right_[static_cast<std::size_t>(position_)] = inR != nullptr ? timefx::Read(inR, i) : timefx::Read(inL, i);
            position_ = position_ + 1 == length ? 0 : position_ + 1;
        }
        // The copy is silent on this route, so the mix may jump without being heard.
        mixInUse_ = mixTarget;
        passThrough();
        return;
    }
    const ScopedFlushDenormals noDenormals;
    smoother_.target = std::max(std::min(delaySamples_, length - 2), 0);
    // A copy coming back from silence starts at its delay instead of sliding up to it.
    if (copyGain_ <= 0.0f) smoother_.value = smoother_.target;
    const float copyTarget = copyWanted ? 1.0f : 0.0f;
    for (int i = 0; i < n; ++i) {
        // Both inputs are read before either output is written, so an output may share its buffer
        // with an input.
        const float xL = timefx::Read(inL, i);
        const float xR = inR != nullptr ? timefx::Read(inR, i) : xL;
        left_[static_cast<std::size_t>(position_)] = xL;
        right_[static_cast<std::size_t>(position_)] = xR;
        const double d = std::max(smoother_.Step(), 0.0);
        const int k = static_cast<int>(d);
        // Adding length keeps the left side of the modulo from going negative. With position_ 100,
        // length 4802 and d 288.25, k is 288, j is 4614 and older is 4613; the result is 0.75 of
        // the sample at 4614 plus 0.25 of the one at 4613.
        const int j = (position_ + length - k) % length;
        const int older = j == 0 ? length - 1 : j - 1;
        const float frac = static_cast<float>(d - k);
        const float rL = left_[static_cast<std::size_t>(j)] + frac * (left_[static_cast<std::size_t>(older)] - left_[static_cast<std::size_t>(j)]);
        const float rR = right_[static_cast<std::size_t>(j)] + frac * (right_[static_cast<std::size_t>(older)] - right_[static_cast<std::size_t>(j)]);
        mixInUse_ += mixGlide_ * (mixTarget - mixInUse_);
        // The min and max make the ramp land exactly on 1 or 0. The plain-copy route above depends
        // on reaching that exact 0.
        copyGain_ = copyTarget > copyGain_ ? std::min(copyGain_ + copyStep_, copyTarget)
                                           : std::max(copyGain_ - copyStep_, copyTarget);
        const float share = mixInUse_ * copyGain_;
        // The opposite signs matter for a mono sum: with equal inputs the two copies cancel when
        // left and right are added, leaving the dry signal.
        if (outL != nullptr) outL[i] = xL + share * rL;
        if (outR != nullptr) outR[i] = xR - share * rR;
        position_ = position_ + 1 == length ? 0 : position_ + 1;
    }
}

EffectTypeDescriptor MakeDoublerTypeDescriptor() {
    EffectTypeDescriptor d;
    d.uuid = DoublerEffect::kUuid;
    d.typeIds = {DoublerEffect::kTypeId};
    d.name = "Doubler";
    d.category = "delay";
    d.description = "Creates stereo width by mixing a delayed copy of the signal";
    d.workWeight = 3;
    d.parameters = CollectParameterDescriptors(kRows);
    return d;
}

void RegisterDoublerEffect() {
    const EffectTypeDescriptor d = MakeDoublerTypeDescriptor();
    EffectRegistry::Instance().Register(d.uuid, d, [] { return std::unique_ptr<EffectProcessor>(new DoublerEffect()); });
}

} // namespace tonewell
