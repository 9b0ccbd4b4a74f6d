#pragma once

// The one class behind the three drive pedals ("distortion", "fuzz", "overdrive"). A
// trait set supplies the parameter table, the voicing (parameters -> coefficients) and
// the chain in three parts, each over a chunk of both channels: at the base rate before
// the oversampler, at the oversampled rate, and at the base rate after it. The template owns what the pedals
// share:
//   - targets and smoothed values of every parameter (25 ms glide, updated every 16
//     samples); "level" and "mix" ramp per sample and never redesign the voicing;
//   - stepped parameters ("model", "clipping") fade the wet path out over 8 ms, switch
//     with cleared trait state, and fade back in over 8 ms;
//   - input normalisation to the nominal operating level, so a signal at that level
//     reaches the clippers at about 0.25, and the inverse on the way out;
//   - 8x oversampling below 60 kHz, 4x below 120 kHz, else 2x; the dry path passes an
//     identical oversampler so dry and wet stay phase aligned;
//   - non-finite output silences the channel for the chunk and clears its state;
//   - a silent chunk into a pedal whose whole state came through the previous silent chunk
//     unchanged is not computed again: its resting values are reused;
//   - a trait with work to do once its voicing has settled (Settle: the distortion's and
//     the overdrive's op-amp matrices) gets it on the first chunk that is not re-voiced;
//   - a final soft limiter that never passes 1.0.
//
// Threads: Prepare, Reset, SetParameter and GetParameter run between blocks on the
// thread that drives the node. Process and ProcessMono never allocate, lock or do I/O,
// and flush denormals on whatever thread runs them. Everything is a fixed-size member.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <span>
#include <string>

#include "engine/dsp/DspLevels.h"
#include "effects/amp/drive/DriveBlocks.h"
#include "effects/catalogue/ParameterTable.h"
#include "engine/EffectProcessor.h"
#include "engine/dsp/ScopedFlushDenormals.h"

namespace tonewell::drive {

template <typename Traits>
class DrivePedal : public EffectProcessor {
public:
    static constexpr std::size_t kCount = Traits::kParameterCount;
    static constexpr std::size_t kLevel = kCount - 2;
    static constexpr std::size_t kMix = kCount - 1;
    static constexpr int kChunk = 16;

    using Coefficients = typename Traits::Coefficients;
    using ChannelState = typename Traits::ChannelState;

    DrivePedal() {
        const auto table = Traits::Table();
        for (std::size_t i = 0; i < kCount; ++i) target_[i] = applied_[i] = table[i].defaultValue;
        normalisation_ = NominalLevelGain(nominalLevel_);
    }

    static std::span<const ParameterTableRow> ParameterTable() noexcept { return Traits::Table(); }

    // ---- parameters -----------------------------------------------------------------
    // Exact id; an unknown id or a non-finite value is ignored. Clamped to the row and,
    // for stepped rows, moved to the nearest step.
    void SetParameter(const std::string& id, double value) override {
        const auto table = Traits::Table();
        const std::size_t row = FindParameterRow(table, id);
        double clean = 0.0;
        if (row == kNoParameterRow || !CleanParameterValue(table[row], value, clean)) return;
        target_[row] = clean;
    }
    // The target (not the smoothed value); 0 for an unknown id.
    double GetParameter(const std::string& id) const override {
        const std::size_t row = FindParameterRow(Traits::Table(), id);
        return row == kNoParameterRow ? 0.0 : target_[row];
    }
    void SetConfig(const std::string&, const std::string&) override {}

    // ---- lifecycle ------------------------------------------------------------------
    void Prepare(double rate, int maxBlock) override {
        if (!(rate > 0.0) || maxBlock <= 0) return;
        sampleRate = rate;
        maxBlockSize = maxBlock;
        factor_ = factorOverride_ > 0 ? factorOverride_ : rate < 60000.0 ? 8 : rate < 120000.0 ? 4 : 2;
        oversampledRate_ = factor_ * rate;
        for (HalfbandOversampler& o : wetOversampler_) o.Design(factor_);
        for (HalfbandOversampler& o : dryOversampler_) o.Design(factor_);
        smoothing_ = 1.0 - std::exp(-640.0 / rate);
        fadeStep_ = 1.0 / std::max(1.0, 0.008 * rate);
        nominalLevel_ = DspLevels::NominalOperatingLevelDbfs().load(std::memory_order_relaxed);
        normalisation_ = NominalLevelGain(nominalLevel_);
        voicingValid_ = false;
        Reset();
    }

    void Reset() override {
        for (ChannelState& s : state_) s.Clear();
        for (HalfbandOversampler& o : wetOversampler_) o.ClearState();
        for (HalfbandOversampler& o : dryOversampler_) o.ClearState();
        running_ = false;
        dryActive_ = false;
        atRest_[0] = atRest_[1] = false;
        fade_ = 1.0;
    }

    void Process(const float* const* inputs, float* const* outputs, int numSamples) override {
        if (outputs == nullptr || numSamples <= 0) return;
        const float* in[2] = {inputs ? inputs[0] : nullptr, inputs ? inputs[1] : nullptr};
        float* out[2] = {outputs[0], outputs[1]};
        Run(in, out, 2, numSamples);
    }

    bool SupportsMonoProcessing() const override { return true; }
    bool CanWidenToStereo() const override { return false; }
    bool SupportsDualMono() const override { return true; }

    void ProcessMono(const float* input, float* output, int numSamples) override {
        if (output == nullptr || numSamples < 1) return;
        const float* in[2] = {input, nullptr};
        float* out[2] = {output, nullptr};
        Run(in, out, 1, numSamples);
    }

    bool LoadResource(const std::filesystem::path&) override { return true; }
    std::string GetTypeId() const override { return Traits::kTypeId; }
    std::string GetGroup() const override { return "drive"; }

    // ---- inspection and measurement -------------------------------------------------
    // Forces the oversampling factor (1, 2, 4 or 8) from the next Prepare on; 0 chooses
    // it from the rate. For measurements against a finer reference and benchmarks.
    void SetOversamplingOverride(int factor) noexcept { factorOverride_ = factor; }
    int OversamplingFactor() const noexcept { return factor_; }
    double OversampledRate() const noexcept { return oversampledRate_; }
    double AppliedValue(std::size_t row) const noexcept { return applied_[row]; }
    double FadeValue() const noexcept { return fade_; }
    // True while silence into the channel is answered from its resting values.
    bool Resting(int channel) const noexcept { return atRest_[channel & 1]; }
    double InputNormalisation() const noexcept { return normalisation_; }
    const Coefficients& CurrentCoefficients() const noexcept { return coefficients_; }

private:
    void SmoothingStep() noexcept {
        const auto table = Traits::Table();
        bool stepped = false;
        bool voice = false;
        for (std::size_t i = 0; i < kCount; ++i) {
            if (target_[i] == applied_[i]) continue;
            if (table[i].step > 0.0) {
                stepped = true;
                continue;
            }
            double next = running_ ? applied_[i] + (target_[i] - applied_[i]) * smoothing_ : target_[i];
            if (std::fabs(target_[i] - next) <= (table[i].max - table[i].min) * 1e-6) next = target_[i];
            applied_[i] = next;
            if (i != kLevel && i != kMix) voice = true;
        }
        if (stepped && (!running_ || fade_ <= 0.0)) {
            for (std::size_t i = 0; i < kCount; ++i)
                if (table[i].step > 0.0) applied_[i] = target_[i];
            for (ChannelState& s : state_) s.Clear();
            fadingOut_ = false;
            Voice();
            return;
        }
        fadingOut_ = stepped;
        if (voice || !voicingValid_) Voice();
    }

    void Voice() noexcept {
        Traits::Voice(applied_, sampleRate, oversampledRate_, coefficients_);
        voicingValid_ = true;
        voicedNow_ = true;
        settled_ = false;
        atRest_[0] = atRest_[1] = false;
    }

    // While a control glides the voicing changes every chunk; what a trait works out once
    // for a voicing waits until it holds still.
    void SettleVoicing() noexcept {
        if (settled_ || voicedNow_) return;
        if constexpr (requires(Coefficients& c) { Traits::Settle(c); }) Traits::Settle(coefficients_);
        settled_ = true;
    }

    void Run(const float* const* in, float* const* out, int channels, int n) noexcept {
        ScopedFlushDenormals flush;
        const double level = DspLevels::NominalOperatingLevelDbfs().load(std::memory_order_relaxed);
        if (!(level == nominalLevel_)) {
            nominalLevel_ = level;
            normalisation_ = NominalLevelGain(level);
        }
        const double o = normalisation_;
        const double inverse = 1.0 / o;
        const int factor = 1 << wetOversampler_[0].StageCount();
        for (int start = 0; start < n; start += kChunk) {
            const int m = std::min(kChunk, n - start);
            const bool wasRunning = running_;
            const double levelOld = std::pow(10.0, applied_[kLevel] / 20.0);
            const double mixOld = applied_[kMix];
            voicedNow_ = false;
            SmoothingStep();
            SettleVoicing();
            running_ = true;
            const double levelNew = std::pow(10.0, applied_[kLevel] / 20.0);
            const double mixNew = applied_[kMix];
            // The first chunk after Reset starts at the targets, without a ramp.
            const double l0 = wasRunning ? levelOld : levelNew;
            const double m0 = wasRunning ? mixOld : mixNew;
            const bool dryNeeded = !(m0 >= 1.0 && mixNew >= 1.0);
            if (dryNeeded && !dryActive_)
                for (HalfbandOversampler& d : dryOversampler_) d.ClearState();
            if (dryNeeded != dryActive_) atRest_[0] = atRest_[1] = false;
            dryActive_ = dryNeeded;

            double wet[kChunk];
            double dry[kChunk];
            for (int k = 1; k <= m; ++k) {
                fade_ = fadingOut_ ? std::max(0.0, fade_ - fadeStep_) : std::min(1.0, fade_ + fadeStep_);
                const double lk = l0 + k * (levelNew - l0) / m;
                const double mk = m0 + k * (mixNew - m0) / m;
                wet[k - 1] = lk * mk * fade_ * inverse;
                dry[k - 1] = (1.0 - mk) * inverse;
            }

            // The channels that are written; the others keep their state untouched.
            int active[2];
            int count = 0;
            for (int c = 0; c < channels; ++c)
                if (out[c] != nullptr) active[count++] = c;
            if (count == 0) continue;

            double x[2][kChunk];
            bool silent[2] = {true, true};
            for (int a = 0; a < count; ++a) {
                const float* src = in[active[a]];
                for (int k = 0; k < m; ++k) {
                    const float v = src ? src[start + k] : 0.0f;
                    x[a][k] = (std::isfinite(v) ? v : 0.0f) * o;
                    silent[a] = silent[a] && x[a][k] == 0.0;
                }
            }
            // Silence into a pedal whose state no longer moves on silence: each sample would
            // compute the same resting values again.
            bool resting = true;
            for (int a = 0; a < count; ++a) resting = resting && silent[a] && atRest_[active[a]];
            if (resting) {
                for (int a = 0; a < count; ++a) {
                    const int c = active[a];
                    for (int k = 0; k < m; ++k) {
                        const double y = dryActive_ ? wet[k] * restWet_[c] + dry[k] * restDry_[c] : restWet_[c] * wet[k];
                        out[c][start + k] = DriveSoftLimit(y);
                    }
                }
                continue;
            }
            ChannelState* before = restProbe_;
            for (int a = 0; a < count; ++a)
                if (silent[a]) before[a] = state_[active[a]];

            double over[2][kChunk * HalfbandOversampler::kMaxFactor];
            double pre[2][kChunk];
            ChannelState* states[2];
            double* overs[2] = {over[0], over[1]};
            for (int a = 0; a < count; ++a) states[a] = &state_[active[a]];
            const double* xs[2] = {x[0], x[1]};
            double* pres[2] = {pre[0], pre[1]};
            Traits::PreBlock(states, count, coefficients_, xs, pres, m);
            // Both channels' filters side by side where both are written.
            if (count == 2) {
                HalfbandOversampler::UpsamplePair(wetOversampler_[0], wetOversampler_[1], pre[0], pre[1], m, over[0],
                                                  over[1]);
            } else {
                wetOversampler_[active[0]].Upsample(pre[0], m, over[0]);
            }
            Traits::OverBlock(states, count, coefficients_, overs, m * factor);
            double w[2][kChunk];
            double d[2][kChunk];
            if (count == 2) {
                HalfbandOversampler::DownsamplePair(wetOversampler_[0], wetOversampler_[1], over[0], over[1], m, w[0],
                                                    w[1]);
                if (dryActive_) {
                    HalfbandOversampler::UpsamplePair(dryOversampler_[0], dryOversampler_[1], x[0], x[1], m, over[0],
                                                      over[1]);
                    HalfbandOversampler::DownsamplePair(dryOversampler_[0], dryOversampler_[1], over[0], over[1], m,
                                                        d[0], d[1]);
                }
            } else {
                wetOversampler_[active[0]].Downsample(over[0], m, w[0]);
                if (dryActive_) {
                    dryOversampler_[active[0]].Upsample(x[0], m, over[0]);
                    dryOversampler_[active[0]].Downsample(over[0], m, d[0]);
                }
            }

            double* ws[2] = {w[0], w[1]};
            Traits::PostBlock(states, count, coefficients_, ws, m);
            for (int a = 0; a < count; ++a) {
                const int c = active[a];
                ChannelState& st = state_[c];
                float* dst = out[c];
                double* wa = w[a];
                double* da = d[a];
                const double lastWet = wa[m - 1];
                if (dryActive_) {
                    for (int k = 0; k < m; ++k) wa[k] = wet[k] * wa[k] + dry[k] * da[k];
                } else {
                    da[m - 1] = 0.0;
                    for (int k = 0; k < m; ++k) wa[k] *= wet[k];
                }
                bool blown = false;
                for (int k = 0; k < m; ++k) {
                    double y = wa[k];
                    if (!std::isfinite(y)) {
                        y = 0.0;
                        blown = true;
                    }
                    dst[start + k] = DriveSoftLimit(y);
                }
                if (blown) {
                    st.Clear();
                    wetOversampler_[c].ClearState();
                    dryOversampler_[c].ClearState();
                }
                // A change of voicing, of the dry path or of state (Reset, a switch) ends it.
                atRest_[c] = silent[a] && !blown && std::memcmp(&before[a], &st, sizeof(ChannelState)) == 0 &&
                             wetOversampler_[c].IsAtRest() && (!dryActive_ || dryOversampler_[c].IsAtRest());
                restWet_[c] = lastWet;
                restDry_[c] = da[m - 1];
            }
        }
    }

    double target_[kCount] = {};
    double applied_[kCount] = {};
    Coefficients coefficients_{};
    ChannelState state_[2]{};
    HalfbandOversampler wetOversampler_[2];
    HalfbandOversampler dryOversampler_[2];
    double oversampledRate_ = 192000.0;
    double smoothing_ = 1.0;
    double fadeStep_ = 1.0;
    double fade_ = 1.0;
    double nominalLevel_ = -18.0;
    double normalisation_ = 1.0;
    int factor_ = 8;
    int factorOverride_ = 0;
    bool fadingOut_ = false;
    bool running_ = false;
    bool voicingValid_ = false;
    bool voicedNow_ = false; // Voice ran in this chunk
    bool settled_ = false;   // Settle ran for the current voicing
    bool dryActive_ = false;
    bool atRest_[2] = {};      // the channel's state is where silence keeps it
    double restWet_[2] = {};   // the wet and dry values a resting channel gives
    double restDry_[2] = {};
    ChannelState restProbe_[2]{}; // a silent chunk's state before it, to see whether it moved
};

} // namespace tonewell::drive
