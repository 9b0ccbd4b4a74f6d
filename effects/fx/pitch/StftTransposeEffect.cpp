/*
 * Two stereo pitch effects built on the per-channel STFT transposer: a plain one with a delayed
 * dry path, and a downshift-only one whose sides transpose two bands and let dry signal back in on
 * attacks. Control reaches the audio in two steps: SetParameter stores a clamped target and,
 * except for the mix, raises a dirty flag; the next Process takes the flag, copies the targets
 * into the applied fields and configures both sides alike. Process then renders wet and
 * latency-aligned dry into work buffers and blends them with a gliding mix. Until Prepare has run,
 * and whenever the applied shift is 0, input is copied straight through.
 */
#include "effects/fx/pitch/StftTransposeEffect.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>

#include "effects/catalogue/EffectRegistry.h"
#include "effects/fx/pitch/OctaveEffect.h"
#include "engine/dsp/ScopedFlushDenormals.h"

namespace tonewell {

namespace {

// Indexed by the stored value 0 or 1; the count of 2 in the table row must follow this array's
// length.
const char* const kStftTransposeModeLabels[] = {"Low Latency", "Polyphonic"};
const char* const kOffOnLabels[] = {"Off", "On"};

// The ids are the strings SetParameter and GetParameter compare against, and the ranges repeat the
// clamps there and in Prepare, so a change here has to be made in those places too.
const ParameterTableRow kStftRows[] = {
    {"semitones", "Semitones", 0, -12, 12, "st", "", false, 1},
    {"mix", "Mix", 1, 0, 1, "amount", "", false, 0},
    {"mode", "Mode", 0, 0, 1, "enum", "", false, 1, kStftTransposeModeLabels, 2},
    {"quefrencyMs", "Quefrency", 0, 0, 5, "ms", "", false, 0.1},
    {"timbre", "Timbre", 1, 0.5, 2, "ratio", "", false, 0.01},
    {"normalize", "Normalize", 1, 0, 1, "enum", "", false, 1, kOffOnLabels, 2},
};

// Downshift only: the shift runs from -15 to 0, and the sides clamp to the same range.
const ParameterTableRow kHybridRows[] = {
    {"semitones", "Semitones", HybridTransposeEffect::kDefaultSemitones, -15, 0, "st", "", false, 1},
    {"mix", "Mix", 1, 0, 1, "amount", "", false, 0},
    {"transientAssist", "Transient Assist", 0.65, 0, 1, "amount", "", true, 0.01},
    {"transientHoldMs", "Transient Hold", 12, 2, 40, "ms", "", true, 0.5},
    {"brightness", "Brightness", 0.35, 0, 1, "amount", "", true, 0.01},
};

// Written so that NaN fails both comparisons and comes out as lo, where std::clamp would hand the
// NaN on.
double StftTransposeClamp(double v, double lo, double hi) noexcept { return v > hi ? hi : (v >= lo ? v : lo); }
// Halves go away from zero: -2.5 becomes -3 and 2.5 becomes 3. Callers clamp first, so the result
// stays inside the parameter's range.
int StftTransposeRoundHalfAway(double v) noexcept { return static_cast<int>(std::lround(v)); }

// A missing left input reads silence, a missing right input the left channel.
void CopyInput(const float* const* inputs, float* const* outputs, int n, const float* zeros) noexcept {
    // zeros must hold at least n samples; callers cut n to maxBlock_ before they get here.
    const float* l = inputs[0] ? inputs[0] : zeros;
    const float* r = inputs[1] ? inputs[1] : l;
    for (int i = 0; i < n; ++i) {
        if (outputs[0]) outputs[0][i] = l[i];
        if (outputs[1]) outputs[1][i] = r[i];
    }
}

// Before Prepare there is no silence buffer and no limit on n, so a missing input is tested for at
// each sample instead.
void CopyInputUnprepared(const float* const* inputs, float* const* outputs, int n) noexcept {
    const float* l = inputs[0];
    const float* r = inputs[1] ? inputs[1] : l;
    for (int i = 0; i < n; ++i) {
        if (outputs[0]) outputs[0][i] = l ? l[i] : 0.0f;
        if (outputs[1]) outputs[1][i] = r ? r[i] : 0.0f;
    }
}

void StftTransposeRegister(const EffectTypeDescriptor& d, EffectFactory factory) {
    EffectRegistry::Instance().Register(d.uuid, d, std::move(factory));
}

// A moved mix glides to its new value; the first block after a preparation starts on it.
void AimMix(LinearGlide& glide, bool& primed, double mix) noexcept {
    // Prepare and Reset clear primed, so the first block after either jumps to the current mix
    // rather than gliding in from an older one.
    glide.Aim(mix);
    if (!primed) {
        glide.Jump(mix);
        primed = true;
    }
}

} // namespace

// ---- STFT transpose ---------------------------------------------------------------------

std::span<const ParameterTableRow> StftTransposeEffect::ParameterTable() noexcept { return kStftRows; }

// Reads the applied fields, not the live targets, so left and right get identical settings even if
// a knob moves between the two calls. The applied fields must therefore be up to date before this
// is called. Milliseconds become seconds: 5 ms gives 0.005, the channel's upper limit.
detail::StftChannelSettings StftTransposeEffect::Settings() const noexcept {
    detail::StftChannelSettings s;
    s.mode = appliedMode_;
    s.quefrency = appliedQuefrencyMs_ * 0.001;
    s.timbre = appliedTimbre_;
    s.normalize = appliedNormalize_;
    return s;
}

void StftTransposeEffect::Prepare(double rate, int maxBlock) {
    // The negated test also turns away a NaN rate. A refused call leaves an earlier preparation as
    // it was.
    if (!(rate > 0.0) || maxBlock < 1) return;
    sampleRate = rate;
    maxBlockSize = maxBlock;
    maxBlock_ = maxBlock;
    wetLeft_.assign(static_cast<std::size_t>(maxBlock), 0.0f);
    wetRight_.assign(static_cast<std::size_t>(maxBlock), 0.0f);
    zeros_.assign(static_cast<std::size_t>(maxBlock), 0.0f);
    // The flags drop before the targets are loaded. A value set in between is then either picked
    // up below or raises its flag again for the next block; clearing afterwards could lose it.
    semitonesDirty_.store(false);
    settingsDirty_.store(false);
    appliedSemitones_ = semitones_.load();
    appliedMode_ = std::clamp(mode_.load(), 0, 1);
    appliedMix_ = StftTransposeClamp(mix_.load(), 0.0, 1.0);
    appliedQuefrencyMs_ = StftTransposeClamp(quefrencyMs_.load(), 0.0, 5.0);
    appliedTimbre_ = StftTransposeClamp(timbre_.load(), 0.5, 2.0);
    appliedNormalize_ = normalize_.load() > 0.5;
    left_.Prepare(rate, maxBlock, appliedSemitones_, Settings());
    right_.Prepare(rate, maxBlock, appliedSemitones_, Settings());
    // Equals the chosen layout's N − S, for example 1536 for 7 semitones in Polyphonic, but 0 for
    // no shift, because Process then bypasses the channels.
    latency_.store(StftTransposeFrameSize(appliedSemitones_, appliedMode_));
    // Sized for the longest layout, so a later change never allocates.
    dry_.Setup(StftTransposeFrameSize(12, 1), 0, maxBlock);
    mixGlide_.SetLength(GlideSamples(0.01, rate));
    mixPrimed_ = false;
    // Has to be set before Reset, which returns early on an unprepared effect.
    prepared_ = true;
    Reset();
}

void StftTransposeEffect::Reset() {
    if (!prepared_) return;
    left_.Reset();
    right_.Reset();
    dry_.Clear();
    mixPrimed_ = false;
}

void StftTransposeEffect::SetParameter(const std::string& id, double value) {
    if (!std::isfinite(value)) return;
    if (id == "semitones") {
        // Clamping comes first so lround gets a bounded value: 40 becomes 12, and 1.5 becomes 2.
        const int s = StftTransposeRoundHalfAway(StftTransposeClamp(value, -12.0, 12.0));
        if (s == semitones_.load()) return;
        semitones_.store(s);
        // Published here as well as in ApplyChanges, so a latency query made before the next block
        // already sees the new figure.
        latency_.store(StftTransposeFrameSize(s, mode_.load()));
        // Raised after the value is stored, so whoever takes the flag finds the new value in
        // place.
        semitonesDirty_.store(true);
    } else if (id == "mix") {
        // Needs no flag, since Process loads the mix at the start of each block.
        mix_.store(StftTransposeClamp(value, 0.0, 1.0));
    } else if (id == "mode") {
        const int m = value >= 0.5 ? 1 : 0;
        if (m == mode_.load()) return;
        mode_.store(m);
        latency_.store(StftTransposeFrameSize(semitones_.load(), m));
        settingsDirty_.store(true);
    } else if (id == "quefrencyMs") {
        quefrencyMs_.store(StftTransposeClamp(value, 0.0, 5.0));
        settingsDirty_.store(true);
    } else if (id == "timbre") {
        timbre_.store(StftTransposeClamp(value, 0.5, 2.0));
        settingsDirty_.store(true);
    } else if (id == "normalize") {
        // Exactly 0.5 counts as off here, while the mode switch above takes 0.5 as Polyphonic.
        normalize_.store(value > 0.5 ? 1.0 : 0.0);
        settingsDirty_.store(true);
    }
}

// Returns the stored targets, which may be ahead of what the audio uses until the next block. An
// unknown id gives 0.
double StftTransposeEffect::GetParameter(const std::string& id) const {
    if (id == "semitones") return semitones_.load();
    if (id == "mix") return mix_.load();
    if (id == "mode") return mode_.load();
    if (id == "quefrencyMs") return quefrencyMs_.load();
    if (id == "timbre") return timbre_.load();
    if (id == "normalize") return normalize_.load();
    return 0.0;
}

int StftTransposeEffect::GetLatencySamples() const { return prepared_ ? latency_.load() : 0; }
std::string StftTransposeEffect::GetGroup() const { return PitchEffectGroup(); }

void StftTransposeEffect::ApplyChanges() noexcept {
    // Both flags are taken into locals before the test; exchanging them inside a short-circuiting
    // condition could leave the second one raised for another block.
    const bool semitonesChanged = semitonesDirty_.exchange(false);
    const bool settingsChanged = settingsDirty_.exchange(false);
    if (!semitonesChanged && !settingsChanged) return;
    const int semitones = semitones_.load();
    const int mode = std::clamp(mode_.load(), 0, 1);
    const double quefrency = StftTransposeClamp(quefrencyMs_.load(), 0.0, 5.0);
    const double timbre = StftTransposeClamp(timbre_.load(), 0.5, 2.0);
    const bool normalize = normalize_.load() > 0.5;
    // A knob moved and returned between two blocks ends here, and the channels are left untouched.
    if (semitones == appliedSemitones_ && mode == appliedMode_ && std::fabs(quefrency - appliedQuefrencyMs_) < 1e-9 &&
        std::fabs(timbre - appliedTimbre_) < 1e-9 && normalize == appliedNormalize_)
        return;
    // Must be worked out before appliedSemitones_ is overwritten on the next line.
    const bool resume = appliedSemitones_ == 0 && semitones != 0;
    appliedSemitones_ = semitones;
    appliedMode_ = mode;
    appliedQuefrencyMs_ = quefrency;
    appliedTimbre_ = timbre;
    appliedNormalize_ = normalize;
    // Settings() reads the fields assigned just above. Going from 2 to 3 semitones in Low Latency
    // switches the channel from the 512 to the 1024 frame and resets it, while a timbre change
    // alone keeps the layout and its phases.
    left_.Configure(semitones, Settings());
    right_.Configure(semitones, Settings());
    // Channels that stood still while the shift was 0 hold stale history.
    if (resume) {
        left_.Reset();
        right_.Reset();
        dry_.Clear();
    }
    latency_.store(StftTransposeFrameSize(semitones, mode));
}

void StftTransposeEffect::Process(const float* const* inputs, float* const* outputs, int n) {
    if (!inputs || !outputs || n < 1) return;
    if (!prepared_) {
        CopyInputUnprepared(inputs, outputs, n);
        return;
    }
    ScopedFlushDenormals flush;
    // The work buffers hold maxBlock_ samples, so a longer request is cut to that.
    n = std::min(n, maxBlock_);
    appliedMix_ = StftTransposeClamp(mix_.load(), 0.0, 1.0);
    ApplyChanges();
    // With no shift the input goes out undelayed whatever the mix, matching the reported latency
    // of 0. The channels and the dry delay get no samples meanwhile, which is why ApplyChanges
    // clears them on resuming.
    if (appliedSemitones_ == 0) {
        CopyInput(inputs, outputs, n, zeros_.data());
        return;
    }
    const float* inL = inputs[0] ? inputs[0] : zeros_.data();
    const float* inR = inputs[1] ? inputs[1] : inL;
    left_.Process(inL, wetLeft_.data(), n);
    right_.Process(inR, wetRight_.data(), n);
    AimMix(mixGlide_, mixPrimed_, appliedMix_);
    // The dry path waits as long as the wet one, for example 384 samples at 2 semitones in Low
    // Latency; otherwise a partial mix would comb-filter. The left channel's figure serves both,
    // as they are configured alike.
    dry_.SetLatency(left_.Latency());
    for (int i = 0; i < n; ++i) {
        const std::size_t k = static_cast<std::size_t>(i);
        const auto m = static_cast<float>(mixGlide_.Next());
        float dl = 0.0f, dr = 0.0f;
        // Both inputs at i are read before either output at i is written, so a host may pass the
        // same buffers for input and output.
        dry_.WriteAndRead(inL[i], inR[i], dl, dr);
        const float l = m * wetLeft_[k] + (1.0f - m) * dl;
        const float r = m * wetRight_[k] + (1.0f - m) * dr;
        if (outputs[0]) outputs[0][i] = l;
        if (outputs[1]) outputs[1][i] = r;
    }
}

// ---- hybrid side ------------------------------------------------------------------------

HybridTransposeSide::HybridTransposeSide() = default;

void HybridTransposeSide::Prepare(double rate, int maxBlock, int semitones, double holdMs, double assist,
                                  double brightness) {
    sampleRate_ = rate > 0.0 ? rate : 44100.0;
    maxBlock_ = std::max(maxBlock, 1);
    const double r = std::max(sampleRate_, 1.0);
    // Per-sample envelope factors with time constants of 0.5 ms for the rise and 20 ms for the
    // fall. At 48 kHz they are about 0.959 and 0.999; the smaller factor moves faster.
    attack_ = static_cast<float>(std::exp(-2000.0 / r));
    release_ = static_cast<float>(std::exp(-50.0 / r));
    // One-pole low-pass step for a 900 Hz band split, about 0.111 at 48 kHz. The cap at 0.45 of
    // the rate only matters below 2 kHz.
    splitCoefficient_ = static_cast<float>(1.0 - std::exp(-2.0 * std::numbers::pi * std::min(0.45 * r, 900.0) / r));
    brightnessCoefficient_ = static_cast<float>(1.0 - std::exp(-2.0 * std::numbers::pi * std::min(0.45 * r, 2200.0) / r));
    const int n = std::clamp(semitones, -15, 0);
    const bool large = std::abs(n) >= 4;
    // The low band keeps a spectral envelope with timbre 0.96; the high band goes without one at
    // 1.08. Configure repeats these numbers, so edit both places, or its first call will change
    // what was prepared here.
    detail::StftChannelSettings lowSettings{large ? 1 : 0, 0.0005, 0.96, true};
    detail::StftChannelSettings highSettings{large ? 1 : 0, 0.0, 1.08, true};
    low_.Prepare(sampleRate_, maxBlock_, n, lowSettings);
    high_.Prepare(sampleRate_, maxBlock_, n, highSettings);
    enginesPrepared_ = true;
    // Sized for the longest layout, so a later change of shift never allocates.
    dryRing_.assign(static_cast<std::size_t>(std::max(4096, 1536 + maxBlock_ + 8)), 0.0f);
    const std::size_t work = static_cast<std::size_t>(maxBlock_);
    lowBand_.assign(work, 0.0f);
    highBand_.assign(work, 0.0f);
    shiftedLow_.assign(work, 0.0f);
    shiftedHigh_.assign(work, 0.0f);
    semitones_ = 1; // forces the settings pass below
    Configure(n, holdMs, assist, brightness);
    // Comes last because Configure, seeing a change from 1, has just armed the dry hold and fade;
    // clearing them lets the first block start on the wet path.
    Reset();
}

// Takes over new settings without allocating. It has no early exit: the channels themselves ignore
// unchanged values, and the fade is armed only when the shift, latency or size class differs from
// the values saved on entry.
void HybridTransposeSide::Configure(int semitones, double holdMs, double assist, double brightness) noexcept {
    const int previous = semitones_;
    const int previousLatency = frameLatency_;
    const bool previousLarge = largeShift_;
    assist_ = std::isfinite(assist) ? std::clamp(assist, 0.0, 1.0) : 0.65;
    brightness_ = std::isfinite(brightness) ? std::clamp(brightness, 0.0, 1.0) : 0.35;
    const int n = std::clamp(semitones, -15, 0);
    if (n != 0) {
        // Share of the full 15-semitone drop: -7 gives about 0.467. It scales the brightness lift
        // and the low band's dry share in Process.
        depth_ = std::clamp(-n / 15.0, 0.0, 1.0);
        largeShift_ = std::abs(n) >= 4;
        // Must follow the layout the channels pick, since it sets the dry delay: -3 gives 768
        // samples, -4 switches to mode 1 and gives 1536.
        frameLatency_ = StftTransposeFrameSize(n, largeShift_ ? 1 : 0);
        // 12 ms at 48 kHz makes 576 samples; at least one is kept so that an onset always opens
        // the gate.
        holdSamples_ = std::max(1, static_cast<int>(std::lround(sampleRate_ * std::clamp(holdMs, 2.0, 40.0) * 0.001)));
    } else {
        depth_ = 0.0;
        largeShift_ = false;
        frameLatency_ = 0;
        holdSamples_ = 0;
    }
    semitones_ = n;
    ++configures_;
    const int mode = largeShift_ ? 1 : 0;
    low_.Configure(n, {mode, 0.0005, 0.96, true});
    high_.Configure(n, {mode, 0.0, 1.08, true});
    if (n != 0 && previous == 0) {
        // Resuming after standing still: the history is stale.
        low_.Reset();
        high_.Reset();
        std::fill(dryRing_.begin(), dryRing_.end(), 0.0f);
    }
    if (n != previous || frameLatency_ != previousLatency || largeShift_ != previousLarge) {
        // Aligned dry until the engines deliver the new setting, then a 6 ms fade to wet.
        fadeLength_ = fadeCountdown_ = std::max(1, static_cast<int>(std::lround(0.006 * sampleRate_)));
        // For a move to -5 at 48 kHz, 1536 samples of aligned dry play first, then 288 samples of
        // fade.
        fadeHold_ = frameLatency_;
    }
}

void HybridTransposeSide::Reset() noexcept {
    low_.Reset();
    high_.Reset();
    std::fill(dryRing_.begin(), dryRing_.end(), 0.0f);
    dryWrite_ = 0;
    envelope_ = gate_ = 0.0f;
    holdCounter_ = 0;
    brightnessState_ = splitState_ = drySplitState_ = 0.0f;
    // Drops a pending hold or fade too, so after a reset the wet path is heard from the first
    // sample.
    fadeCountdown_ = 0;
    fadeHold_ = 0;
}

// Fills wet with the processed signal and dry with the input delayed by frameLatency_, so the
// caller can blend them directly. An empty ring means Prepare has not run, and both outputs are
// then left alone.
void HybridTransposeSide::Process(const float* in, float* wet, float* dry, int n) noexcept {
    if (dryRing_.empty() || !in || n <= 0) return;
    n = std::min(n, maxBlock_);
    const bool enabled = semitones_ != 0;
    if (enabled) {
        for (int i = 0; i < n; ++i) {
            const float x = std::isfinite(in[i]) ? in[i] : 0.0f;
            splitState_ += splitCoefficient_ * (x - splitState_);
            lowBand_[static_cast<std::size_t>(i)] = splitState_;
            // The high band is the remainder, so the two bands add up to the input: for a first
            // sample of 1 at 48 kHz, low is 0.111 and high 0.889.
            highBand_[static_cast<std::size_t>(i)] = x - splitState_;
        }
        // Clears a non-finite state, which would otherwise feed back for good, and tiny leftovers
        // that would decay into denormals.
        if (!std::isfinite(splitState_) || std::fabs(splitState_) < 1e-25f) splitState_ = 0.0f;
        low_.Process(lowBand_.data(), shiftedLow_.data(), n);
        high_.Process(highBand_.data(), shiftedHigh_.data(), n);
    }
    const std::size_t length = dryRing_.size();
    const std::size_t delay = static_cast<std::size_t>(std::clamp(frameLatency_, 0, static_cast<int>(length) - 1));
    const float a = static_cast<float>(assist_), b = static_cast<float>(brightness_), d = static_cast<float>(depth_);
    const float c = 0.18f + 0.1f * d;
    for (int i = 0; i < n; ++i) {
        const float x = std::isfinite(in[i]) ? in[i] : 0.0f;
        dryRing_[dryWrite_] = x;
        // Adding the length first keeps the unsigned subtraction from wrapping: write position 10,
        // delay 768 and length 4096 read index 3338. A delay of 0 returns the sample just written.
        const float xd = dryRing_[(dryWrite_ + length - delay) % length];
        dryWrite_ = (dryWrite_ + 1) % length;
        dry[i] = xd;
        if (!enabled) {
            wet[i] = xd;
            continue;
        }
        // The delayed dry signal is split again with its own state, because the first split ran on
        // undelayed input. Its bands then line up in time with the shifted ones.
        drySplitState_ += splitCoefficient_ * (xd - drySplitState_);
        const float ld = drySplitState_, hd = xd - drySplitState_;
        // The high band is weighted up so a bright attack counts even when the full signal is
        // small: hd 0.4 with xd 0.3 gives 0.6.
        const float target = std::max(1.5f * std::fabs(hd), std::fabs(xd));
        const float previous = envelope_;
        envelope_ = target + (envelope_ - target) * (envelope_ < target ? attack_ : release_);
        // An onset is a jump of the envelope by more than 1.6 times within one sample, above a
        // floor that keeps near-silence from triggering. From 0.02 it must pass 0.032. A new onset
        // during a hold restarts the full hold.
        if (envelope_ > 0.01f && envelope_ > 1.6f * previous) holdCounter_ = holdSamples_;
        if (holdCounter_ > 0) {
            // Opens fast and closes slowly: from 0 the gate goes 0.3, 0.51, 0.657, then after the
            // hold loses 5 percent per sample.
            gate_ += 0.3f * (1.0f - gate_);
            --holdCounter_;
        } else {
            gate_ += 0.05f * (0.0f - gate_);
        }
        const float u = gate_ * a;
        const float sh = shiftedHigh_[static_cast<std::size_t>(i)], sl = shiftedLow_[static_cast<std::size_t>(i)];
        brightnessState_ += brightnessCoefficient_ * (sh - brightnessState_);
        // Adds back part of what lies above the 2200 Hz low-pass of the shifted high band.
        // Brightness 0.35 at -7 semitones adds about 6 percent of it.
        const float bright = sh + (sh - brightnessState_) * b * 0.38f * d;
        // During an attack the high band crosses over to dry by u, the low band only by c·u. With
        // u 0.65 at -7 semitones, c is about 0.227, so the highs are 65 percent dry and the lows
        // about 15 percent.
        float w = sl * (1.0f - c * u) + c * u * ld + u * hd + (1.0f - u) * bright;
        // The dry hold covers the time the engines need to deliver the new shift. The envelope and
        // gate above keep running, so they are settled when wet returns.
        if (fadeHold_ > 0) {
            --fadeHold_;
            w = xd;
        } else if (fadeCountdown_ > 0) {
            // The dry weight falls from 1 at a countdown of 288 through one half at 144 to 1/288
            // on the last step.
            w += (xd - w) * static_cast<float>(fadeCountdown_) / static_cast<float>(std::max(fadeLength_, 1));
            --fadeCountdown_;
        }
        wet[i] = std::isfinite(w) ? w : 0.0f;
    }
    // Same clean-up as for splitState_ above, for the states that run in this loop.
    for (float* s : {&envelope_, &gate_, &brightnessState_, &drySplitState_})
        if (!std::isfinite(*s) || std::fabs(*s) < 1e-25f) *s = 0.0f;
}

// ---- hybrid transpose -------------------------------------------------------------------

std::span<const ParameterTableRow> HybridTransposeEffect::ParameterTable() noexcept { return kHybridRows; }

void HybridTransposeEffect::Prepare(double rate, int maxBlock) {
    if (!(rate > 0.0) || maxBlock < 1) return;
    sampleRate = rate;
    maxBlockSize = maxBlock;
    maxBlock_ = maxBlock;
    for (auto* v : {&wetLeft_, &wetRight_, &dryLeft_, &dryRight_, &zeros_}) v->assign(static_cast<std::size_t>(maxBlock), 0.0f);
    // Cleared ahead of the loads, so a value set during preparation is not lost.
    settingsDirty_.store(false);
    appliedSemitones_ = StftTransposeRoundHalfAway(StftTransposeClamp(semitones_.load(), -15.0, 0.0));
    appliedMix_ = StftTransposeClamp(mix_.load(), 0.0, 1.0);
    appliedAssist_ = StftTransposeClamp(assist_.load(), 0.0, 1.0);
    appliedHold_ = StftTransposeClamp(holdMs_.load(), 2.0, 40.0);
    appliedBrightness_ = StftTransposeClamp(brightness_.load(), 0.0, 1.0);
    left_.Prepare(rate, maxBlock, appliedSemitones_, appliedHold_, appliedAssist_, appliedBrightness_);
    right_.Prepare(rate, maxBlock, appliedSemitones_, appliedHold_, appliedAssist_, appliedBrightness_);
    latency_.store(left_.Semitones() != 0 ? left_.FrameLatency() : 0);
    mixGlide_.SetLength(GlideSamples(0.01, rate));
    mixPrimed_ = false;
    prepared_ = true;
    Reset();
}

void HybridTransposeEffect::Reset() {
    if (!prepared_) return;
    left_.Reset();
    right_.Reset();
    mixPrimed_ = false;
}

void HybridTransposeEffect::SetParameter(const std::string& id, double value) {
    if (!std::isfinite(value)) return;
    if (id == "semitones") {
        const double v = StftTransposeClamp(value, -15.0, 0.0);
        // Kept unrounded, so GetParameter returns -2.4 while the sides shift by -2.
        semitones_.store(v);
        const int n = StftTransposeRoundHalfAway(v);
        // Repeats the size rule of HybridTransposeSide::Configure, mode 1 from 4 semitones down,
        // and must change along with it. A value of -3.5 rounds to -4 and reports 1536.
        latency_.store(StftTransposeFrameSize(n, n <= -4 ? 1 : 0));
    } else if (id == "mix") {
        mix_.store(StftTransposeClamp(value, 0.0, 1.0));
        // Leaves without raising the flag, because ApplySettings loads the mix on each call.
        return;
    } else if (id == "transientAssist") {
        assist_.store(StftTransposeClamp(value, 0.0, 1.0));
    } else if (id == "transientHoldMs") {
        holdMs_.store(StftTransposeClamp(value, 2.0, 40.0));
    } else if (id == "brightness") {
        brightness_.store(StftTransposeClamp(value, 0.0, 1.0));
    } else {
        return;
    }
    settingsDirty_.store(true);
}

double HybridTransposeEffect::GetParameter(const std::string& id) const {
    if (id == "semitones") return semitones_.load();
    if (id == "mix") return mix_.load();
    if (id == "transientAssist") return assist_.load();
    if (id == "transientHoldMs") return holdMs_.load();
    if (id == "brightness") return brightness_.load();
    return 0.0;
}

int HybridTransposeEffect::GetLatencySamples() const { return prepared_ ? latency_.load() : 0; }
std::string HybridTransposeEffect::GetGroup() const { return PitchEffectGroup(); }

void HybridTransposeEffect::ApplySettings() noexcept {
    // Stays ahead of the early return, as a mix change raises no flag.
    appliedMix_ = StftTransposeClamp(mix_.load(), 0.0, 1.0);
    if (!settingsDirty_.exchange(false)) return;
    const int n = StftTransposeRoundHalfAway(StftTransposeClamp(semitones_.load(), -15.0, 0.0));
    const double assist = StftTransposeClamp(assist_.load(), 0.0, 1.0);
    const double hold = StftTransposeClamp(holdMs_.load(), 2.0, 40.0);
    const double brightness = StftTransposeClamp(brightness_.load(), 0.0, 1.0);
    if (n == appliedSemitones_ && std::fabs(assist - appliedAssist_) < 1e-9 && std::fabs(hold - appliedHold_) < 1e-9 &&
        std::fabs(brightness - appliedBrightness_) < 1e-9)
        return;
    appliedSemitones_ = n;
    appliedAssist_ = assist;
    appliedHold_ = hold;
    appliedBrightness_ = brightness;
    // No reset is needed here on leaving a shift of 0: each side notices that itself and clears
    // its channels and dry ring.
    left_.Configure(n, hold, assist, brightness);
    right_.Configure(n, hold, assist, brightness);
    latency_.store(left_.Semitones() != 0 ? left_.FrameLatency() : 0);
}

void HybridTransposeEffect::Process(const float* const* inputs, float* const* outputs, int n) {
    if (!inputs || !outputs || n < 1) return;
    if (!prepared_) {
        CopyInputUnprepared(inputs, outputs, n);
        return;
    }
    ScopedFlushDenormals flush;
    n = std::min(n, maxBlock_);
    ApplySettings();
    if (appliedSemitones_ == 0) {
        CopyInput(inputs, outputs, n, zeros_.data());
        return;
    }
    const float* inL = inputs[0] ? inputs[0] : zeros_.data();
    const float* inR = inputs[1] ? inputs[1] : inL;
    // Each side also returns its aligned dry signal, so no separate delay line is needed. Both
    // inputs are fully read before the loop writes any output, so shared buffers work here too.
    left_.Process(inL, wetLeft_.data(), dryLeft_.data(), n);
    right_.Process(inR, wetRight_.data(), dryRight_.data(), n);
    AimMix(mixGlide_, mixPrimed_, appliedMix_);
    for (int i = 0; i < n; ++i) {
        const std::size_t k = static_cast<std::size_t>(i);
        const auto m = static_cast<float>(mixGlide_.Next());
        if (outputs[0]) outputs[0][i] = m * wetLeft_[k] + (1.0f - m) * dryLeft_[k];
        if (outputs[1]) outputs[1][i] = m * wetRight_[k] + (1.0f - m) * dryRight_[k];
    }
}

// ---- registration -----------------------------------------------------------------------

void RegisterStftTransposeEffect() {
    EffectTypeDescriptor d;
    d.uuid = StftTransposeEffect::kUuid;
    d.typeIds = {StftTransposeEffect::kTypeId};
    d.name = "Transpose (STFT)";
    d.category = "pitch";
    d.description = "STFT phase-vocoder transpose for A/B comparison with the default transpose";
    d.parameters = CollectParameterDescriptors(StftTransposeEffect::ParameterTable());
    // The factory's return type is spelled as the base pointer. Each call makes a fresh,
    // unprepared effect, which passes input through until Prepare.
    StftTransposeRegister(d, [] { return std::unique_ptr<EffectProcessor>(std::make_unique<StftTransposeEffect>()); });
}

void RegisterHybridTransposeEffect() {
    EffectTypeDescriptor d;
    d.uuid = HybridTransposeEffect::kUuid;
    d.typeIds = {HybridTransposeEffect::kTypeId};
    d.name = "Transpose (Hybrid)";
    d.category = "pitch";
    d.description = "Dual-band downshift transpose with adaptive polyphonic sustain shifting and transient-stable attack assist";
    // Descriptors come from the same table the effect exposes, so ranges and defaults are kept in
    // one place.
    d.parameters = CollectParameterDescriptors(HybridTransposeEffect::ParameterTable());
    StftTransposeRegister(d, [] { return std::unique_ptr<EffectProcessor>(std::make_unique<HybridTransposeEffect>()); });
}

} // namespace tonewell
