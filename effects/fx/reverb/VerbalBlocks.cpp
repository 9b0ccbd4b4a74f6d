/*
 * Produces reverberation from three independent pieces: a table of early echoes, a chain of
 * all-pass delays that smears a stereo sample, and a sixteen-line feedback loop that carries the
 * tail. Setters turn times, room sizes and rates into sample counts, gains and rotation steps; the
 * per-sample calls then read, mix and write. The echo table owns no audio and reads rings its
 * caller passes in, while the diffuser and the tank own theirs and read each one before writing
 * it. Their Prepare has to come before configuration, because the delay limits are derived from
 * the ring lengths.
 */
#include "effects/fx/reverb/VerbalBlocks.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "effects/fx/reverb/ReverbCommon.h"
#include "effects/fx/reverb/ReverbLanes.h"
#include "engine/dsp/SaturationCurves.h"

namespace tonewell {
namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;
constexpr double kInv2Pow31 = 1.0 / 2147483648.0;

// Advances a sine and cosine pair by one fixed angle using the addition formulas, so a modulator
// costs no trigonometric call per sample.
void Rotate(float& s, float& c, float stepSin, float stepCos) noexcept {
    const float sn = s * stepCos + c * stepSin;
    const float cn = c * stepCos - s * stepSin;
    // Rounding would slowly grow or shrink the pair. This is one Newton step towards 1/sqrt(sn² +
    // cn²), accurate only near radius 1: a squared radius of 1.002 gives g = 0.999, which pulls it
    // back.
    const float g = 1.5f - 0.5f * (sn * sn + cn * cn);
    s = sn * g;
    c = cn * g;
}

int RingFor(double samples) {
    const double n = std::ceil(samples);
    return std::max(16, static_cast<int>(n));
}

} // namespace

double VerbalOnePole(double fs, double f) noexcept {
    // The inner max keeps the upper limit above the lower one at tiny rates, since clamp requires
    // ordered bounds. At 48 kHz the limit is 21600 Hz, and 250 Hz gives a coefficient of about
    // 0.032.
    const double limited = std::clamp(f, 10.0, std::max(20.0, 0.45 * fs));
    return 1.0 - std::exp(-kTwoPi * limited / std::max(fs, 1.0));
}

// ---- early reflections ---------------------------------------------------------------

void VerbalEarlyReflections::GenerateScattered(std::int64_t count, double startMs, double spanMs, double decayDb,
                                               std::uint32_t seed, double fs) noexcept {
    // Clamping in 64 bits before the cast keeps a huge count from wrapping, and a negative one
    // gives an empty table.
    const int n = static_cast<int>(std::clamp<std::int64_t>(count, 0, kMaxTaps));
    VerbalXorshift random(seed);
    const double s = spanMs - startMs;
    double power = 0.0;
    for (int i = 0; i < n; ++i) {
        const double u = random.NextSigned();
        // Stratified jitter: u / 2^32 lies within ±0.5, so tap i moves at most 0.4 of a cell from
        // the centre of its own cell. Taps therefore cannot swap order or bunch up, and times rise
        // with i.
        const double r = std::clamp((i + 0.5 + u * 0.8 / 4294967296.0) / n, 0.0, 1.0);
        const double v = std::sqrt(r);
        // The square root v is the tap's place between start and end, so level falls evenly in dB
        // along time. With a span of at least 1 ms and decayDb = 20, a tap half way (v = 0.5) gets
        // -10 dB. The max avoids dividing by zero when start and end coincide.
        const double level = std::pow(10.0, -0.05 * v * s * decayDb / std::max(s, 1.0));
        // Pan stays within ±0.45, so both square roots below take at least 0.05 and neither side
        // goes silent. The four random draws per tap happen in a fixed order; reordering them
        // changes the pattern that a given seed produces.
        const double pan = random.NextSigned() * 0.45 * kInv2Pow31;
        const double sign = random.NextSigned() < 0 ? -1.0 : 1.0;
        // The draw is uniform over -1 to 1, so about 65 % of taps keep the same polarity on both
        // sides and the rest are inverted on the right, which widens the image.
        const double rightSign = random.NextSigned() * kInv2Pow31 >= -0.3 ? sign : -sign;
        Tap& t = taps_[i];
        t.time = static_cast<float>((startMs + s * v) * 0.001 * fs);
        t.offset = 0.0f;
        t.left = static_cast<float>(sign * std::sqrt(0.5 - pan) * level);
        t.right = static_cast<float>(rightSign * std::sqrt(0.5 + pan) * level);
        t.late = false;
        power += static_cast<double>(t.left) * t.left + static_cast<double>(t.right) * t.right;
    }
    // Dividing by the root of half the summed power makes loudness independent of tap count and
    // decay. An empty table has no power and takes the zero branch instead of dividing by zero.
    const double scale = power > 0.0 ? 1.0 / std::sqrt(power / 2.0) : 0.0;
    for (int i = 0; i < n; ++i) {
        taps_[i].left = static_cast<float>(taps_[i].left * scale);
        taps_[i].right = static_cast<float>(taps_[i].right * scale);
    }
    count_ = n;
    LayLanes();
}

// Render takes times, offsets and gains from these lanes but the late flag from taps_, so both
// generators must end here or the two would disagree. Entries from count_ upwards are left stale
// and must not be read.
void VerbalEarlyReflections::LayLanes() noexcept {
    for (int i = 0; i < count_; ++i) {
        laneTime_[i] = taps_[i].time;
        laneOffset_[i] = taps_[i].offset;
        laneLeft_[i] = taps_[i].left;
        laneRight_[i] = taps_[i].right;
    }
}

void VerbalEarlyReflections::GenerateRoomImages(double area, double ratio, double listenerX, double listenerY,
                                                double wallLoss, double fs) noexcept {
    // Area is width times depth and depth is ratio times width, hence the square root. 400 square
    // feet at ratio 1 gives f = 20 and a width of 6.096 m.
    const double f = std::sqrt(area / ratio); // width, feet
    const double r = 0.3048 * f;              // width, m
    const double depth = r * ratio;
    const double h = 0.1524 * f; // source half way across
    // The listener moves between 10 % and 90 % of the width, since 0.03048 and 0.24384 are 0.1 and
    // 0.8 of the foot in metres. It never touches a side wall for listenerX within 0 to 1.
    const double lateral = f * (0.03048 + 0.24384 * listenerX);
    // The source stands 1 m from the front wall, or a quarter of the depth in rooms shallower than
    // 4 m.
    const double u = std::min(1.0, 0.0762 * f * ratio); // source distance from the front wall
    const double v = depth - u;
    const double o = 0.1425 + 0.76 * listenerY;
    const double along = o * v + u;
    // Direct path length, the zero point for delays and levels. The floor of 0.5 m keeps a
    // listener close to the source from making each reflection nearly inaudible by comparison.
    const double d0 = std::max(std::hypot(lateral - h, v * o), 0.5);
    constexpr double kCeiling = 2.7432;
    count_ = 0;
    for (int i = -4; i <= 4; ++i) {
        for (int j = -4; j <= 4; ++j) {
            for (int k = -1; k <= 1; ++k) {
                const int order = std::abs(i) + std::abs(j) + std::abs(k);
                // Order 0 is the direct sound, which is not a reflection. The upper limit prunes
                // the corners of the 9 by 9 by 3 grid.
                if (order < 1 || order > 5) continue;
                // Even indices shift the source by whole room depths and odd ones mirror it: j =
                // -1 gives -u, behind the front wall, and j = 1 gives 2·depth - u, behind the back
                // wall. The test is != 0 because the remainder of a negative odd index is -1.
                const double N = (j % 2 != 0 ? depth * (j + 1) - u : depth * j + u) - along;
                const double O = (i % 2 != 0 ? r * (i + 1) - h : r * i + h) - lateral;
                // Source and listener are both 1.2 m high, so k = 0 adds no height difference, the
                // floor image (k = -1) lies 2.4 m below and the ceiling image about 3.09 m above.
                const double P = (k % 2 != 0 ? kCeiling * (k + 1) - 1.2 : kCeiling * k + 1.2) - 1.2;
                const double Q = std::sqrt(N * N + O * O + P * P);
                const double delay = (Q - d0) * fs / 343.0;
                // Images that arrive less than a sample after the direct sound are dropped. What
                // remains has Q greater than d0, so the division below is defined and the distance
                // factor stays under 1.
                if (delay < 1.0) continue;
                // One wall loss per bounce times spherical spreading relative to the direct path:
                // loss 0.3, order 2 and twice the direct distance give 0.49 · 0.5 = 0.245.
                const double level = std::pow(1.0 - wallLoss, order) * d0 / Q;
                const double direction = std::clamp(O / std::max(std::hypot(O, N), 0.1), -1.0, 1.0);
                Tap t;
                t.time = static_cast<float>(delay);
                t.offset = static_cast<float>(direction * 0.000325 * fs);
                // The squares of the two gains add up to level², so panning does not change an
                // image's power. Fully to one side the split is 0.05 to 0.95.
                t.left = static_cast<float>(std::sqrt(0.5 - 0.45 * direction) * level);
                t.right = static_cast<float>(std::sqrt(0.5 + 0.45 * direction) * level);
                t.late = order > 2;
                if (count_ < kMaxTaps) {
                    taps_[count_++] = t;
                    continue;
                }
                // The table is full, so a newcomer has to displace the quietest tap. The scan is
                // linear, which is bounded by the grid size, and leaves the taps in no particular
                // time order.
                int weakest = 0;
                for (int m = 1; m < kMaxTaps; ++m)
                    if (std::fabs(taps_[m].left) + std::fabs(taps_[m].right) <
                        std::fabs(taps_[weakest].left) + std::fabs(taps_[weakest].right))
                        weakest = m;
                if (t.left + t.right > std::fabs(taps_[weakest].left) + std::fabs(taps_[weakest].right))
                    taps_[weakest] = t;
            }
        }
    }
    LayLanes();
}

void VerbalEarlyReflections::Render(const FractionalDelayLine& left, const FractionalDelayLine& right, double base,
                                    bool reflectionsMode, float& outLeft, float& outRight, float& lateLeft,
                                    float& lateRight) const noexcept {
    float l = 0.0f, rr = 0.0f, ll = 0.0f, lr = 0.0f;
    // Nothing to read: the outputs are zeroed but the late sums keep what the caller put in,
    // because this method only ever adds to them. The caller has to initialise them.
    if (left.Length() == 0 || right.Length() == 0 || count_ == 0) {
        outLeft = outRight = 0.0f;
        return;
    }
    // Every tap's two reads at once, then the sums in tap order.
    alignas(32) float a[kMaxTaps];
    alignas(32) float b[kMaxTaps];
    TapReads({left.Data(), left.Mask(), left.WriteIndex(), static_cast<double>(left.Length()) - 4.0, laneTime_,
              laneOffset_, laneLeft_, count_, base, true},
             a);
    TapReads({right.Data(), right.Mask(), right.WriteIndex(), static_cast<double>(right.Length()) - 4.0, laneTime_,
              laneOffset_, laneRight_, count_, base, false},
             b);
    for (int i = 0; i < count_; ++i) {
        if (reflectionsMode && taps_[i].late) {
            ll += a[i];
            lr += b[i];
        } else {
            l += a[i];
            rr += b[i];
        }
    }
    outLeft = l;
    outRight = rr;
    lateLeft += ll;
    lateRight += lr;
}

// ---- diffuser ------------------------------------------------------------------------

void VerbalDiffuser::Prepare(double fs, double maxMs) {
    const int length = RingFor((maxMs * 0.001 + 0.004) * fs) + 8;
    for (int i = 0; i < kMaxStages; ++i) {
        ringL_[i].Resize(length);
        ringR_[i].Resize(length);
    }
    Reset();
}

void VerbalDiffuser::Configure(std::int64_t stages, double firstMs, double lastMs, double fs, bool snap) noexcept {
    const int count = static_cast<int>(std::clamp<std::int64_t>(stages, 0, kMaxStages));
    // A changed stage count leaves no one-to-one match between old and new delays, so it cannot
    // glide and jumps instead.
    snap = snap || count != stages_ || lengthGlide_ == 0;
    stages_ = count;
    if (stages_ == 0) return;
    // Three stages from 10 to 40 ms give a ratio of 2, hence 10, 20 and 40 ms. firstMs must be
    // above zero when there are two or more stages.
    const double ratio = stages_ == 1 ? 1.0 : std::pow(lastMs / firstMs, 1.0 / (stages_ - 1));
    bool moved = false;
    for (int i = 0; i < stages_; ++i) {
        const double ms = firstMs * std::pow(ratio, i);
        const double cap = static_cast<double>(ringL_[i].Length()) - 8.0;
        const double l = std::min(ms * 0.001 * fs, cap), r = std::min(ms * 0.0010731 * fs, cap);
        // Exact comparison is intended: repeating the same settings leaves a running glide alone
        // instead of restarting it and stretching its end.
        moved = moved || l != targetLeft_[i] || r != targetRight_[i];
        targetLeft_[i] = l;
        targetRight_[i] = r;
    }
    if (snap) {
        for (int i = 0; i < stages_; ++i) {
            left_[i] = targetLeft_[i];
            right_[i] = targetRight_[i];
        }
        glideLeft_ = 0;
        return;
    }
    if (!moved) return;
    for (int i = 0; i < stages_; ++i) {
        // The glide starts from the current delay, not the old target, so a change in mid-glide
        // bends the path without a jump.
        stepLeft_[i] = (targetLeft_[i] - left_[i]) / lengthGlide_;
        stepRight_[i] = (targetRight_[i] - right_[i]) / lengthGlide_;
    }
    glideLeft_ = lengthGlide_;
}

void VerbalDiffuser::SetModulation(float depthSamples, double rateHz, double fs) noexcept {
    // Only depth and step change; the phase in sin_ and cos_ carries on, so a new rate does not
    // make the modulator jump.
    depth_ = depthSamples;
    const double w = kTwoPi * rateHz / std::max(fs, 1.0);
    stepSin_ = static_cast<float>(std::sin(w));
    stepCos_ = static_cast<float>(std::cos(w));
}

void VerbalDiffuser::Reset() noexcept {
    for (int i = 0; i < kMaxStages; ++i) {
        ringL_[i].Clear();
        ringR_[i].Clear();
    }
    // The glide is finished at once: with the rings cleared there is no sound left for it to
    // protect.
    if (glideLeft_ > 0)
        for (int i = 0; i < stages_; ++i) {
            left_[i] = targetLeft_[i];
            right_[i] = targetRight_[i];
        }
    glideLeft_ = 0;
    sin_ = 0.0f;
    cos_ = 1.0f;
}

void VerbalDiffuser::Seek(std::int64_t samples) noexcept { SeekRotation(sin_, cos_, stepSin_, stepCos_, samples); }

void VerbalDiffuser::Process(float& left, float& right) noexcept {
    if (glideLeft_ > 0) {
        // The final step assigns the target itself, so rounding gathered over many additions does
        // not leave the delay slightly off.
        const bool last = --glideLeft_ == 0;
        for (int i = 0; i < stages_; ++i) {
            left_[i] = last ? targetLeft_[i] : left_[i] + stepLeft_[i];
            right_[i] = last ? targetRight_[i] : right_[i] + stepRight_[i];
        }
    }
    Rotate(sin_, cos_, stepSin_, stepCos_);
    float l = left, r = right;
    for (int i = 0; i < stages_; ++i) {
        const float sign = (i & 1) == 0 ? 1.0f : -1.0f;
        const float readL = ringL_[i].ReadLinear(left_[i] + depth_ * sign * sin_);
        const float readR = ringR_[i].ReadLinear(right_[i] + depth_ * sign * cos_);
        // With the write below this forms (z^-D - g) / (1 - g·z^-D), which has a flat spectrum for
        // a steady delay and |g| < 1. At g = 0.6 an impulse comes out as -0.6, then 0.64 after D
        // samples, then 0.384 after 2D. Read, output and write must keep this order.
        const float yl = readL - gain_ * l;
        const float yr = readR - gain_ * r;
        ringL_[i].Write(FlushVoiceState(l + gain_ * yl));
        ringR_[i].Write(FlushVoiceState(r + gain_ * yr));
        l = yl;
        r = yr;
    }
    left = l;
    right = r;
}

// ---- tank ----------------------------------------------------------------------------

namespace {
// The left and right patterns agree in eight places and differ in eight, so they are orthogonal
// and the two outputs are different mixes of the same lines.
constexpr float kLeftSigns[16] = {+1, -1, +1, -1, -1, +1, -1, +1, +1, -1, +1, -1, -1, +1, -1, +1};
constexpr float kRightSigns[16] = {+1, +1, -1, -1, +1, +1, -1, -1, -1, -1, +1, +1, -1, -1, +1, +1};
constexpr float kInputSigns[16] = {+1, +1, -1, +1, +1, -1, -1, -1, +1, -1, +1, +1, -1, +1, -1, -1};
} // namespace

VerbalTank::VerbalTank() noexcept {
    for (int i = 0; i < kLines; ++i)
        for (int b = 0; b < 3; ++b) gain_[i][b] = targetGain_[i][b] = 1.0f;
}

void VerbalTank::Prepare(double fs) {
    fs_ = fs;
    const int length = static_cast<int>(std::ceil(0.188 * fs)) + 12;
    for (FractionalDelayLine& r : ring_) r.Resize(std::max(16, length));
    // The longest line leaves room for the deepest modulation SetModulation accepts, 0.006·fs or
    // 288 samples at 48 kHz, and for the last four samples that the read limit in Process
    // excludes.
    maxDelay_ = (static_cast<double>(ring_[0].Length()) - 4.0) - 0.006 * fs - 2.0;
    for (int i = 0; i < kLines; ++i) {
        // Each line gets its own fixed phase on both modulators, stored as sine and cosine, so the
        // lines do not stretch and shrink together.
        phaseA_[i][0] = static_cast<float>(std::sin(3.883222077451594 * i));
        phaseA_[i][1] = static_cast<float>(std::cos(3.883222077451594 * i));
        phaseB_[i][0] = static_cast<float>(std::sin(1.7366296932443488 * i));
        phaseB_[i][1] = static_cast<float>(std::cos(1.7366296932443488 * i));
        for (int b = 0; b < 3; ++b) gain_[i][b] = targetGain_[i][b] = 1.0f;
    }
    // Time constants of 0.12 s for delay lengths and 20 ms for band gains. SetDelays and SetDecay
    // must follow Prepare: the gains were just set to 1, and delay targets are held in samples of
    // whichever rate they were set for.
    delaySmoothing_ = 1.0 - std::exp(-8.3333 / fs);
    gainSmoothing_ = static_cast<float>(1.0 - std::exp(-50.0 / fs));
    SetBandSplit(250.0, 3500.0);
    SetModulation(0.0, 0.5);
    Reset();
}

void VerbalTank::SetDelays(const int* lengths, bool force) noexcept {
    for (int i = 0; i < kLines; ++i) {
        targetDelay_[i] = std::clamp(static_cast<double>(lengths[i]), 8.0, std::max(8.0, maxDelay_));
        if (force) delay_[i] = targetDelay_[i];
    }
    UpdateDecayGains(force);
}

void VerbalTank::SetBandSplit(double lowHz, double midHz) noexcept {
    cLow_ = static_cast<float>(VerbalOnePole(fs_, lowHz));
    cMid_ = static_cast<float>(VerbalOnePole(fs_, midHz));
}

void VerbalTank::SetDecay(double t60, double lowMultiplier, double highMultiplier, bool force) noexcept {
    t60_ = t60;
    lowMultiplier_ = lowMultiplier;
    highMultiplier_ = highMultiplier;
    UpdateDecayGains(force);
}

void VerbalTank::UpdateDecayGains(bool force) noexcept {
    const double times[3] = {std::max(lowMultiplier_ * t60_, 0.001), std::max(t60_, 0.001),
                             std::max(highMultiplier_ * t60_, 0.001)};
    for (int i = 0; i < kLines; ++i) {
        const double t = targetDelay_[i] / fs_;
        for (int b = 0; b < 3; ++b) {
            // A pass of t seconds loses 60·t/T60 dB. A 2400-sample line at 48 kHz takes 50 ms, so
            // a T60 of 2 s gives 10^-0.075, about 0.84, and 40 passes make 60 dB. This is why a
            // delay change has to recompute the gains.
            targetGain_[i][b] = static_cast<float>(std::pow(10.0, -3.0 * t / times[b]));
            if (force) gain_[i][b] = targetGain_[i][b];
        }
    }
}

void VerbalTank::SetModulation(double depthSamples, double rateHz) noexcept {
    depth_ = std::clamp(depthSamples, 0.0, 0.006 * fs_);
    rate_ = rateHz;
    const double a = kTwoPi * rateHz / fs_;
    // The second modulator turns at about 0.37 times the speed of the first, so their combined
    // motion takes long to repeat.
    const double b = 2.324778563656447 * rateHz / fs_;
    aStepSin_ = static_cast<float>(std::sin(a));
    aStepCos_ = static_cast<float>(std::cos(a));
    bStepSin_ = static_cast<float>(std::sin(b));
    bStepCos_ = static_cast<float>(std::cos(b));
}

void VerbalTank::Reset() noexcept {
    for (int i = 0; i < kLines; ++i) {
        ring_[i].Clear();
        low_[i] = mid_[i] = 0.0f;
        // Delays jump to their targets since the rings are empty, whereas band gains are left
        // where they are and keep gliding.
        delay_[i] = targetDelay_[i];
    }
    aSin_ = bSin_ = 0.0f;
    aCos_ = bCos_ = 1.0f;
    outputLevel_ = 0.0f;
}

void VerbalTank::Seek(std::int64_t samples) noexcept {
    SeekRotation(aSin_, aCos_, aStepSin_, aStepCos_, samples);
    SeekRotation(bSin_, bCos_, bStepSin_, bStepCos_, samples);
}

void VerbalTank::Process(float inLeft, float inRight, float hold, float& outLeft, float& outRight) noexcept {
    Rotate(aSin_, aCos_, aStepSin_, aStepCos_);
    Rotate(bSin_, bCos_, bStepSin_, bStepCos_);
    // The lines side by side around their reads (ReverbLanes.h): glides and read
    // positions, the reads one ring at a time, then the band split and gains.
    alignas(32) double position[kLines];
    TankPositions({delay_, targetDelay_, delaySmoothing_, &gain_[0][0], &targetGain_[0][0], gainSmoothing_, phaseA_,
                   phaseB_, aSin_, aCos_, bSin_, bCos_, depth_},
                  position);
    // Every ring has one length and one write index: they are resized and written together.
    alignas(32) float read[kLines];
    const float* rings[kLines];
    for (int i = 0; i < kLines; ++i) rings[i] = ring_[i].Data();
    // Rings that were never sized have no data to read, so the lines are treated as silent.
    if (ring_[0].Length() != 0)
        TankReads({rings, ring_[0].Mask(), ring_[0].WriteIndex(), static_cast<double>(ring_[0].Length()) - 4.0}, position,
                  read);
    else
        for (float& r : read) r = 0.0f;
    alignas(32) float out[kLines];
    TankBands(low_, mid_, &gain_[0][0], cLow_, cMid_, hold, read, out);
    float l = 0.0f, r = 0.0f;
    // The outputs must be summed before TankFeedback, which reworks the same array in place into
    // what the rings receive. The factor 0.25 is 1/sqrt(16), giving each sign pattern unit length.
    for (int i = 0; i < kLines; ++i) {
        l += kLeftSigns[i] * out[i];
        r += kRightSigns[i] * out[i];
    }
    outLeft = 0.25f * l;
    outRight = 0.25f * r;
    // Callers can use this level to tell when the tail has died away or stopped being finite.
    outputLevel_ = std::fabs(outLeft) + std::fabs(outRight);

    // Walsh-Hadamard butterflies in natural order, scaled to stay orthonormal, and the writes.
    TankFeedback(out, kInputSigns, inLeft, inRight, hold);
    for (int j = 0; j < kLines; ++j) ring_[j].Write(out[j]);
}

} // namespace tonewell
