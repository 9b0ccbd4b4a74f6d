// The signal path of one channel for one chunk: resampling, filter cascades, preamp
// tubes, coupling filters and the power section. Audio thread; nothing here allocates.
//
// The tube kernels are compiled twice, for plain x86-64 and for AVX2 (chosen at run
// time). The library is built without multiply-add contraction, so both give the same
// bits, and every kernel evaluates S exactly as the shaping record's offsets were
// computed: silence in is exact silence out of every tube.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "effects/amp/BuiltinAmpEffect.h"
#include "platform/CpuFeatures.h"

namespace tonewell {
namespace {

// Inlining is forced so that each body is compiled inside its wrapper and takes on the wrapper's
// target attribute. As a separate function a body would be built for the baseline instruction set,
// and the AVX2 wrapper would merely call it.
#define TONEWELL_AMP_INLINE inline __attribute__((always_inline))

using FilterSlot = BuiltinAmpEffect::FilterSlot;
using CouplingFilter = BuiltinAmpEffect::CouplingFilter;

// True for fewer than two values or when none compares unequal to the first (a NaN
// compares equal here).
bool IsConstantBuffer(const float* values, int count) noexcept {
    if (count < 2) return true;
    const float first = values[0];
    for (int i = 1; i < count; ++i)
        if (values[i] < first || values[i] > first) return false;
    return true;
}

// Holds each base-sample value for `factor` oversampled samples.
void ExpandControl(const float* row, int length, int factor, float* out) noexcept {
    // With factor 4, the row {a, b} becomes a a a a b b b b, so out needs room for length * factor
    // values. There is no interpolation: a control steps at base-sample boundaries.
    for (int j = 0; j < length; ++j)
        for (int f = 0; f < factor; ++f) out[j * factor + f] = row[j];
}

// ---- tube kernels -------------------------------------------------------------------

struct PreampArgs {
    AmpCurveWeights weights;
    float bias;
    float offset;
    float scale;
    float gain;
};

struct PowerArgs {
    AmpCurveWeights weights;
    float driveFactor;
    float bias;
    float offset;
    float normaliser;
};

PowerArgs PowerArgsOf(const BuiltinAmpTubeShaping& r) noexcept {
    return {WeightsOf(r), r.powerDriveFactor, r.powerBias, r.powerOffset, r.powerNormaliser};
}

// Works in place with one drive value for the whole run. The grouping of the arithmetic matches
// the per-sample path in ProcessTube; regrouping the products in one of them would make the two
// differ by rounding.
template <AmpCurveKind K>
TONEWELL_AMP_INLINE void PreampConstantBody(const PreampArgs& a, float drive, float* __restrict x, int n) noexcept {
    const AmpCurveWeights w = a.weights;
    const float bias = a.bias, offset = a.offset, scale = a.scale, gain = a.gain;
    for (int i = 0; i < n; ++i) {
        const float v = drive * x[i] + bias;
        x[i] = (AmpCurve<K>(w, v) - offset) * scale * gain;
    }
}

// Here drive holds one value per oversampled sample, so a control row has to go through
// ExpandControl first. The restrict qualifiers promise that drive and x do not overlap.
template <AmpCurveKind K>
TONEWELL_AMP_INLINE void PreampRowBody(const PreampArgs& a, const float* __restrict drive, float* __restrict x,
                                       int n) noexcept {
    const AmpCurveWeights w = a.weights;
    const float bias = a.bias, offset = a.offset, scale = a.scale, gain = a.gain;
    for (int i = 0; i < n; ++i) {
        const float v = drive[i] * x[i] + bias;
        x[i] = (AmpCurve<K>(w, v) - offset) * scale * gain;
    }
}

// The tube's input is raised by the sag factor (x / q) and its output lowered by it
// (· q); the power drive both drives the tube and mixes it in.
template <AmpCurveKind K>
TONEWELL_AMP_INLINE void PowerConstantBody(const PowerArgs& a, float p, const float* __restrict q,
                                           float* __restrict x, int n) noexcept {
    const AmpCurveWeights w = a.weights;
    const float drive = a.driveFactor, bias = a.bias, offset = a.offset, norm = a.normaliser;
    for (int i = 0; i < n; ++i) {
        const float xi = x[i];
        // For pure T with p 1, no bias and a drive factor of 4: x 0.4 at q 0.8 becomes 0.5, then
        // 2.0 after the drive. S gives about 0.964, and with q and the normaliser of about 1.0007
        // the result is about 0.77.
        const float v = (xi / q[i] + bias) * drive;
        x[i] = xi + p * ((AmpCurve<K>(w, v) - offset) * q[i] * norm - xi);
    }
}

template <AmpCurveKind K>
TONEWELL_AMP_INLINE void PowerRowBody(const PowerArgs& a, const float* __restrict p, const float* __restrict q,
                                      float* __restrict x, int n) noexcept {
    const AmpCurveWeights w = a.weights;
    const float drive = a.driveFactor, bias = a.bias, offset = a.offset, norm = a.normaliser;
    for (int i = 0; i < n; ++i) {
        const float xi = x[i];
        const float v = (xi / q[i] + bias) * drive;
        const float y = xi + p[i] * ((AmpCurve<K>(w, v) - offset) * q[i] * norm - xi);
        // An expanded row can mix zero and nonzero drive, and where p is 0 the input has to come
        // through bit for bit, even if the tube term is not finite. PowerConstantBody has no such
        // select, since it is reached only when some drive value is nonzero, which in a constant
        // row means all of them.
        x[i] = p[i] == 0.0f ? xi : y;
    }
}

using PreampConstantFn = void (*)(const PreampArgs&, float, float*, int) noexcept;
using PreampRowFn = void (*)(const PreampArgs&, const float*, float*, int) noexcept;
using PowerConstantFn = void (*)(const PowerArgs&, float, const float*, float*, int) noexcept;
using PowerRowFn = void (*)(const PowerArgs&, const float*, const float*, float*, int) noexcept;

// One entry per AmpCurveKind, in its order.
struct TubeKernels {
    // Indexed by KindIndex, so the initialisers in the macro must keep the order of the enum:
    // swapping two entries would still compile and run the wrong curve. A new AmpCurveKind needs a
    // larger size and a new entry in all four arrays.
    PreampConstantFn preampConstant[5];
    PreampRowFn preampRow[5];
    PowerConstantFn powerConstant[5];
    PowerRowFn powerRow[5];
};

// Each expansion makes its own wrappers and its own kKernels inside namespace NS. The wrappers
// hold no arithmetic, so a change to a Body function reaches both instruction sets.
#define TONEWELL_AMP_KERNEL_SET(NS, ATTR)                                                                      \
    namespace NS {                                                                                         \
    template <AmpCurveKind K>                                                                              \
    ATTR void PreampConstant(const PreampArgs& a, float d, float* x, int n) noexcept {                     \
        PreampConstantBody<K>(a, d, x, n);                                                                 \
    }                                                                                                      \
    template <AmpCurveKind K>                                                                              \
    ATTR void PreampRow(const PreampArgs& a, const float* d, float* x, int n) noexcept {                   \
        PreampRowBody<K>(a, d, x, n);                                                                      \
    }                                                                                                      \
    template <AmpCurveKind K>                                                                              \
    ATTR void PowerConstant(const PowerArgs& a, float p, const float* q, float* x, int n) noexcept {        \
        PowerConstantBody<K>(a, p, q, x, n);                                                               \
    }                                                                                                      \
    template <AmpCurveKind K>                                                                              \
    ATTR void PowerRow(const PowerArgs& a, const float* p, const float* q, float* x, int n) noexcept {     \
        PowerRowBody<K>(a, p, q, x, n);                                                                    \
    }                                                                                                      \
    constexpr TubeKernels kKernels = {                                                                     \
        {&PreampConstant<AmpCurveKind::Tanh>, &PreampConstant<AmpCurveKind::TanhAsymmetric>,               \
         &PreampConstant<AmpCurveKind::TanhCubic>, &PreampConstant<AmpCurveKind::Asymmetric>,              \
         &PreampConstant<AmpCurveKind::Cubic>},                                                            \
        {&PreampRow<AmpCurveKind::Tanh>, &PreampRow<AmpCurveKind::TanhAsymmetric>,                         \
         &PreampRow<AmpCurveKind::TanhCubic>, &PreampRow<AmpCurveKind::Asymmetric>,                        \
         &PreampRow<AmpCurveKind::Cubic>},                                                                 \
        {&PowerConstant<AmpCurveKind::Tanh>, &PowerConstant<AmpCurveKind::TanhAsymmetric>,                 \
         &PowerConstant<AmpCurveKind::TanhCubic>, &PowerConstant<AmpCurveKind::Asymmetric>,                \
         &PowerConstant<AmpCurveKind::Cubic>},                                                             \
        {&PowerRow<AmpCurveKind::Tanh>, &PowerRow<AmpCurveKind::TanhAsymmetric>,                           \
         &PowerRow<AmpCurveKind::TanhCubic>, &PowerRow<AmpCurveKind::Asymmetric>,                          \
         &PowerRow<AmpCurveKind::Cubic>},                                                                  \
    };                                                                                                     \
    }

TONEWELL_AMP_KERNEL_SET(portable, )
#if defined(__x86_64__) || defined(__i386__)
TONEWELL_AMP_KERNEL_SET(avx2, __attribute__((target("avx2,fma"))))
#endif

const TubeKernels& Kernels() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    // The avx2 table may be handed out only after this test, because its code can contain
    // instructions that a processor without them cannot execute.
    if (platform::UseAvx2Fma()) return avx2::kKernels;
#endif
    return portable::kKernels;
}

std::size_t KindIndex(AmpCurveKind k) noexcept { return static_cast<std::size_t>(k); }

// ---- filter cascades ----------------------------------------------------------------

TONEWELL_AMP_INLINE double RunBiquad(const BiquadCoefficients& c, double& s1, double& s2, double x) noexcept {
    const double y = c.b0 * x + s1;
    // Transposed direct form II with a0 taken as 1. s1 has to be updated before s2, because it
    // needs the s2 left by the previous sample.
    s1 = c.b1 * x - c.a1 * y + s2;
    s2 = c.b2 * x - c.a2 * y;
    return y;
}

// One glide step of a slot's coefficients towards its targets; settled once no
// coefficient moves any more.
void StepCoefficients(FilterSlot& slot, double epsilon) noexcept {
    BiquadCoefficients& c = slot.current;
    const BiquadCoefficients& t = slot.target;
    // Each coefficient moves by the same fraction of its remaining distance: with epsilon 0.25, a
    // value of 1 heading for 2 goes to 1.25, then 1.4375.
    const BiquadCoefficients n{c.b0 + epsilon * (t.b0 - c.b0), c.b1 + epsilon * (t.b1 - c.b1),
                               c.b2 + epsilon * (t.b2 - c.b2), c.a1 + epsilon * (t.a1 - c.a1),
                               c.a2 + epsilon * (t.a2 - c.a2)};
    // The comparison is exact and is made before c is overwritten. It turns true when the steps
    // are too small to change the doubles, so current can come to rest a hair short of target and
    // is not snapped to it.
    slot.settled = n.b0 == c.b0 && n.b1 == c.b1 && n.b2 == c.b2 && n.a1 == c.a1 && n.a2 == c.a2;
    c = n;
}

// Runs the K slots in cascade over one chunk of one channel (double precision, one
// coefficient glide step per base sample while any slot is still moving). out(j, n, y)
// turns the cascade's output y of oversampled sample n (base sample j) into the
// buffer's new value.
template <int K, typename Out>
void RunCascade(FilterSlot* const (&slots)[K], int channel, float* buffer, int length, int factor, double epsilon,
                Out&& out) noexcept {
    // Filter memory is per channel and is worked on in local copies, while current and settled
    // belong to the slot and have no channel index. out is called once per sample in rising n,
    // which the envelope follower in ProcessPowerSection relies on.
    double s1[K], s2[K];
    bool allSettled = true;
    for (int k = 0; k < K; ++k) {
        s1[k] = slots[k]->s1[channel];
        s2[k] = slots[k]->s2[channel];
        allSettled = allSettled && slots[k]->settled;
    }
    int j = 0;
    for (; j < length && !allSettled; ++j) {
        allSettled = true;
        for (int k = 0; k < K; ++k) {
            if (!slots[k]->settled) StepCoefficients(*slots[k], epsilon);
            allSettled = allSettled && slots[k]->settled;
        }
        for (int f = 0; f < factor; ++f) {
            const int n = j * factor + f;
            double y = buffer[n];
            for (int k = 0; k < K; ++k) y = RunBiquad(slots[k]->current, s1[k], s2[k], y);
            buffer[n] = out(j, n, y);
        }
    }
    // Reached with samples left over once every slot has settled, perhaps already at j = 0. The
    // coefficients no longer change, so local copies serve the rest of the chunk and the settled
    // tests drop out.
    if (j < length) {
        BiquadCoefficients c[K];
        for (int k = 0; k < K; ++k) c[k] = slots[k]->current;
        for (; j < length; ++j)
            for (int f = 0; f < factor; ++f) {
                const int n = j * factor + f;
                double y = buffer[n];
                for (int k = 0; k < K; ++k) y = RunBiquad(c[k], s1[k], s2[k], y);
                buffer[n] = out(j, n, y);
            }
    }
    for (int k = 0; k < K; ++k) {
        slots[k]->s1[channel] = s1[k];
        slots[k]->s2[channel] = s2[k];
    }
}

TONEWELL_AMP_INLINE float Narrow(double y) noexcept { return static_cast<float>(y); }

} // namespace

// ---- coupling filters ---------------------------------------------------------------

void BuiltinAmpEffect::ApplyCouplingFilter(CouplingFilter& filter, int channel, int length, float* buffer) noexcept {
    // High-pass, then low-pass, both one-pole. A step from 0 to 1 with hp 0.99 and lp 0.5 gives h
    // 0.99 and l 0.495, then h 0.9801 and l about 0.738. A steady input adds nothing new to h,
    // which with hp below 1 decays towards 0, and so the offset a biased tube leaves under signal
    // is removed.
    const float epsilon = static_cast<float>(controls_.epsilon);
    const int factor = factor_;
    float previous = filter.previousInput[channel];
    float h = filter.highPass[channel];
    float l = filter.lowPass[channel];
    int j = 0;
    for (; j < length && !filter.settled; ++j) {
        const float hp = filter.hp + epsilon * (filter.hpTarget - filter.hp);
        const float lp = filter.lp + epsilon * (filter.lpTarget - filter.lp);
        filter.settled = hp == filter.hp && lp == filter.lp;
        filter.hp = hp;
        filter.lp = lp;
        for (int f = 0; f < factor; ++f) {
            float& x = buffer[j * factor + f];
            h = hp * (h + x - previous);
            // x refers to the buffer itself, so the input has to be saved here before the output
            // replaces it.
            previous = x;
            l = l + lp * (h - l);
            x = l;
        }
    }
    const float hp = filter.hp;
    const float lp = filter.lp;
    for (int n = j * factor; n < length * factor; ++n) {
        const float x = buffer[n];
        h = hp * (h + x - previous);
        previous = x;
        l = l + lp * (h - l);
        buffer[n] = l;
    }
    filter.previousInput[channel] = previous;
    filter.highPass[channel] = h;
    filter.lowPass[channel] = l;
}

// Moves the coefficients by up to count base samples with no audio, leaving previousInput,
// highPass and lowPass alone. RunGainStage uses it for the part of a chunk in which the filter was
// not run, so that the glide keeps time with the controls. The step must stay the same as the one
// in ApplyCouplingFilter.
void BuiltinAmpEffect::AdvanceCouplingGlide(CouplingFilter& filter, int count) noexcept {
    const float epsilon = static_cast<float>(controls_.epsilon);
    for (int j = 0; j < count && !filter.settled; ++j) {
        const float hp = filter.hp + epsilon * (filter.hpTarget - filter.hp);
        const float lp = filter.lp + epsilon * (filter.lpTarget - filter.lp);
        filter.settled = hp == filter.hp && lp == filter.lp;
        filter.hp = hp;
        filter.lp = lp;
    }
}

// ---- tubes --------------------------------------------------------------------------

void BuiltinAmpEffect::ProcessTube(int tube, float stageGain, float* buffer, int length) noexcept {
    const int factor = factor_;
    const int n = length * factor;
    const float* drive = controls_.drive[tube];
    if (controls_.shapingChanged) {
        // The record moves within this chunk: each sample takes its own base sample's.
        for (int j = 0; j < length; ++j) {
            // No kernel table here, because the set of active terms can change within the chunk:
            // as the character passes 0.5, the mix goes from T with A to T with C. AmpShape tests
            // the weights for each sample instead.
            const BuiltinAmpTubeShaping& r = controls_.records[j];
            const AmpCurveWeights w = WeightsOf(r);
            for (int f = 0; f < factor; ++f) {
                float& x = buffer[j * factor + f];
                const float v = drive[j] * x + r.bias[tube];
                x = (AmpShape(w, v) - r.offset[tube]) * r.scale[tube] * stageGain;
            }
        }
        return;
    }
    const BuiltinAmpTubeShaping& r = controls_.records[0];
    const PreampArgs args{WeightsOf(r), r.bias[tube], r.offset[tube], r.scale[tube], stageGain};
    const std::size_t kind = KindIndex(CurveKindOf(args.weights));
    const TubeKernels& kernels = Kernels();
    if (IsConstantBuffer(drive, length)) {
        kernels.preampConstant[kind](args, drive[0], buffer, n);
    } else {
        ExpandControl(drive, length, factor, expanded_);
        kernels.preampRow[kind](args, expanded_, buffer, n);
    }
}

// When the whole voice row is exactly 0 or exactly 1, one tube runs straight on main_ with the
// level of 0.9 as its stage gain. The filter coupling_[0] that belongs after this stage is not run
// here but handed to RunGainStage as pending.
void BuiltinAmpEffect::ProcessPreampStageOne(int length) noexcept {
    const float* voice = controls_.voice;
    const int n = length * factor_;
    const bool constant = IsConstantBuffer(voice, length);
    if (constant && voice[0] == 0.0f) {
        ProcessTube(0, 0.9f, main_, length);
        return;
    }
    if (constant && voice[0] == 1.0f) {
        ProcessTube(1, 0.9f, main_, length);
        return;
    }
    // Both voicings on copies, blended by the voice value.
    std::memcpy(voiceA_, main_, sizeof(float) * static_cast<std::size_t>(n));
    std::memcpy(stageCopy_, main_, sizeof(float) * static_cast<std::size_t>(n));
    ProcessTube(0, 1.0f, voiceA_, length);
    ProcessTube(1, 1.0f, stageCopy_, length);
    const float* a = voiceA_;
    const float* b = stageCopy_;
    if (constant) {
        const float w = voice[0];
        for (int i = 0; i < n; ++i) main_[i] = ((b[i] - a[i]) * w + a[i]) * 0.9f;
    } else {
        // Must come after both ProcessTube calls, which may fill expanded_ with their own drive
        // rows.
        ExpandControl(voice, length, factor_, expanded_);
        for (int i = 0; i < n; ++i) {
            const float w = expanded_[i];
            // At w = 1, (b - a) + a can round to something other than b, so b is taken directly. w
            // = 0 needs no such case, as the formula then returns a for finite values.
            main_[i] = (w == 1.0f ? b[i] : (b[i] - a[i]) * w + a[i]) * 0.9f;
        }
    }
}

// Returns the coupling filter that main_ is still owed, or null. Fully on: pending is applied, the
// tube runs, and the stage's own filter is returned for a later step to apply. Partly on: both
// filters have been run, so nothing is owed. Off: pending is passed on untouched. The caller must
// hand the result on exactly once; dropping it would leave out both the filtering and that
// filter's glide for this chunk.
BuiltinAmpEffect::CouplingFilter* BuiltinAmpEffect::RunGainStage(int channel, int stage, float stageGain,
                                                                 CouplingFilter* pending) noexcept {
    // Read from the control block, not passed in, so it must equal the length given to
    // ProcessBlockCore.
    const int length = controls_.length;
    const int factor = factor_;
    const float* enable = controls_.enable[stage - 1];
    CouplingFilter& own = coupling_[stage - 1];
    // Counts the leading base samples whose enable is above 0: {0.6, 0.3, 0, 0} gives 2.
    int active = 0;
    while (active < length && enable[active] > 0.0f) ++active;
    if (active > 0) {
        if (pending != nullptr) ApplyCouplingFilter(*pending, channel, length, main_);
        // Only the two ends are tested, so this relies on a row that does not dip between them.
        if (enable[0] == 1.0f && enable[length - 1] == 1.0f) {
            ProcessTube(stage, stageGain, main_, length);
            return &own;
        }
        // Fading in or out: the stage runs on a copy and is crossfaded with a smoothstep.
        const int n = active * factor;
        std::memcpy(stageCopy_, main_, sizeof(float) * static_cast<std::size_t>(n));
        ProcessTube(stage, stageGain, stageCopy_, active);
        ApplyCouplingFilter(own, channel, active, stageCopy_);
        for (int i = 0; i < n; ++i) {
            // Integer division finds the base sample: with factor 4, i = 7 reads enable[1]. An e
            // of 0.25 gives the stage a share of 2.5 * 0.0625, about 0.156, and e = 1 takes the
            // copy itself to avoid rounding.
            const float e = enable[i / factor];
            main_[i] = e == 1.0f ? stageCopy_[i] : main_[i] + (stageCopy_[i] - main_[i]) * (3.0f - 2.0f * e) * e * e;
        }
    }
    AdvanceCouplingGlide(own, length - active);
    return active == 0 ? pending : nullptr;
}

// ---- cascades of filter slots -------------------------------------------------------

void BuiltinAmpEffect::ProcessFilterStage(int channel, int length) noexcept {
    FilterSlot* const slots[2] = {&slots_[0], &slots_[1]};
    const float* gain = controls_.inputGain;
    RunCascade(slots, channel, main_, length, factor_, controls_.epsilon,
               [gain](int j, int, double y) { return Narrow(y) * gain[j]; });
}

void BuiltinAmpEffect::ProcessToneStack(int channel, CouplingFilter* pending, int length) noexcept {
    if (pending != nullptr) ApplyCouplingFilter(*pending, channel, length, main_);
    FilterSlot* const slots[4] = {&slots_[2], &slots_[3], &slots_[4], &slots_[5]};
    RunCascade(slots, channel, main_, length, factor_, controls_.epsilon, [](int, int, double y) { return Narrow(y); });
}

void BuiltinAmpEffect::ProcessPowerSection(int channel, CouplingFilter* pending, int length) noexcept {
    const int factor = factor_;
    const int n = length * factor;
    const ControlBlock& cb = controls_;
    float envelope = sagEnvelope_[channel];
    const float attack = sagAttack_;
    const float release = sagRelease_;
    bool powered = false;
    for (int j = 0; j < length; ++j) powered = powered || cb.powerDrive[j] != 0.0f;

    if (pending != nullptr) ApplyCouplingFilter(*pending, channel, length, main_);
    FilterSlot* const powerSlots[5] = {&slots_[6], &slots_[7], &slots_[8], &slots_[9], &slots_[10]};
    // attack and release are the share of the old envelope that is kept per oversampled sample:
    // with 0.9, a magnitude of 1 lifts the envelope from 0 to 0.1, then 0.19. Both branches below
    // call this, so the envelope is up to date when the power drive is turned on later.
    const auto follow = [&](double y) {
        const float magnitude = static_cast<float>(std::fabs(y));
        const float a = magnitude > envelope ? attack : release;
        envelope = envelope * a + magnitude * (1.0f - a);
    };
    if (powered) {
        float* divisor = sagDivisor_;
        const float* sag = cb.sag;
        RunCascade(powerSlots, channel, main_, length, factor, cb.epsilon, [&](int j, int i, double y) {
            follow(y);
            // Uses the envelope that follow has just updated. Envelope 0.5 with sag 1 gives 1 /
            // 1.3, about 0.77, so the tube sees its input raised by 1.3; sag 0 gives exactly 1.
            divisor[i] = 1.0f / (1.0f + 0.6f * sag[j] * envelope);
            return Narrow(y);
        });
        // Power tube.
        const float* p = cb.powerDrive;
        // powerChanged counts here but not in ProcessTube, which reads none of the record's power
        // values.
        if (cb.shapingChanged || cb.powerChanged) {
            for (int j = 0; j < length; ++j) {
                const BuiltinAmpTubeShaping& r = cb.records[j];
                if (p[j] == 0.0f) continue;
                const AmpCurveWeights w = WeightsOf(r);
                for (int f = 0; f < factor; ++f) {
                    const int i = j * factor + f;
                    const float x = main_[i];
                    const float q = divisor[i];
                    const float v = (x / q + r.powerBias) * r.powerDriveFactor;
                    main_[i] = x + p[j] * ((AmpShape(w, v) - r.powerOffset) * q * r.powerNormaliser - x);
                }
            }
        } else {
            const PowerArgs args = PowerArgsOf(cb.records[0]);
            const std::size_t kind = KindIndex(CurveKindOf(args.weights));
            const TubeKernels& kernels = Kernels();
            if (IsConstantBuffer(p, length)) {
                kernels.powerConstant[kind](args, p[0], divisor, main_, n);
            } else {
                ExpandControl(p, length, factor, expanded_);
                kernels.powerRow[kind](args, expanded_, divisor, main_, n);
            }
        }
    } else {
        RunCascade(powerSlots, channel, main_, length, factor, cb.epsilon, [&](int, int, double y) {
            follow(y);
            return Narrow(y);
        });
    }
    // DC blocker, then output gain and both compensations.
    FilterSlot* const dcSlot[1] = {&slots_[11]};
    const float* output = cb.outputGain;
    const float* level = cb.levelCompensation;
    const float* power = cb.powerCompensation;
    RunCascade(dcSlot, channel, main_, length, factor, cb.epsilon,
               [&](int j, int, double y) { return Narrow(y) * output[j] * (level[j] * power[j]); });
    sagEnvelope_[channel] = envelope;
}

// ---- one chunk of one channel -------------------------------------------------------

void BuiltinAmpEffect::ProcessBlockCore(int channel, const float* input, float* output, int length) noexcept {
    const int n = length * factor_;
    switch (factor_) {
    case 4:
        upFirst_[channel].Upsample(input, length, twoX_);
        upSecond_[channel].Upsample(twoX_, 2 * length, main_);
        break;
    case 2:
        upFirst_[channel].Upsample(input, length, main_);
        break;
    default:
        // With factor 1, n equals length. A null input means silence here; in the oversampled
        // cases it is handed to Upsample as it is.
        if (input != nullptr) std::memcpy(main_, input, sizeof(float) * static_cast<std::size_t>(n));
        else std::fill(main_, main_ + n, 0.0f);
        break;
    }

    ProcessFilterStage(channel, length);
    ProcessPreampStageOne(length);
    // coupling_[0] is still owed after stage 1, so the chain starts with it. The tone stack
    // applies whatever stage 2 returns, which is why stage 3 starts with null. With stage 3 fully
    // on and stage 4 off, p4 is stage 3's filter, and the power section applies it.
    CouplingFilter* const p2 = RunGainStage(channel, 2, 0.85f, &coupling_[0]);
    ProcessToneStack(channel, p2, length);
    CouplingFilter* const p3 = RunGainStage(channel, 3, 0.8f, nullptr);
    CouplingFilter* const p4 = RunGainStage(channel, 4, 0.8f, p3);
    ProcessPowerSection(channel, p4, length);

    // By now the filter states, the glides and the envelope have advanced, so a call without an
    // output still keeps them running; only the downsamplers are skipped.
    if (output == nullptr) return;
    switch (factor_) {
    case 4:
        // The count passed is that of the result: 2 * length values from main_, then length values
        // from twoX_.
        downFirst_[channel].Downsample(main_, 2 * length, twoX_);
        downFinal_[channel].Downsample(twoX_, length, output);
        break;
    case 2:
        downFinal_[channel].Downsample(main_, length, output);
        break;
    default:
        std::memcpy(output, main_, sizeof(float) * static_cast<std::size_t>(length));
        break;
    }
}

} // namespace tonewell
