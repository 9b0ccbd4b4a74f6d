/*
 * Turns the simple cabinet's settings into biquad coefficients, fractional delays and gains for
 * two output channels, and measures how loud the result is. Prepare fixes the sample rate and the
 * analysis frequencies, then uses the same design and measuring steps that callers use to find the
 * reference level and one offset per cabinet, so it has to run again whenever the rate changes.
 * Compute designs the channels from the voicing tables, then sets the delays and gains that depend
 * on both microphones together. Levels come from the transfer function itself, with no audio
 * processed.
 */
#include "effects/amp/cab/SimpleCabDesign.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "engine/dsp/EqSectionAliases.h"

namespace tonewell {
namespace {

// The row number is the cabinet setting. Each slope is scaled by a control and added to the value
// before it, except the high-pass slope, which is subtracted. With bass at 0.5 the first row gives
// a high-pass at 90 − 0.5·50 = 65 Hz and a resonance gain of 6 + 0.5·8 = 10 dB.
constexpr SimpleCabCabinetVoicing kCabinets[5] = {
    {"4x12 Closed", 90, 50, 140, 0.6, 6, 8, 500, 0, 2000, 1500, -1, 9, 4200, 2100, 0.35},
    {"1x12 Open", 120, 60, 115, 1.0, 3, 6, 700, 1.5, 2400, 1600, -1, 8, 4800, 2400, 0.30},
    {"2x12 Open", 105, 55, 105, 0.9, 4, 7, 600, 1.0, 2200, 1500, -1, 9, 4500, 2200, 0.32},
    {"2x12 Closed", 95, 50, 125, 0.7, 5, 8, 500, 0, 2100, 1500, -1, 9, 4300, 2100, 0.30},
    {"4x10 Open", 100, 50, 160, 0.8, 3.5, 6, 450, -1.5, 2800, 1700, 0, 8, 5200, 2400, 0.35},
};

constexpr SimpleCabMicVoicing kMics[3] = {
    {"Dynamic", 0, 0, 0, 1.0},
    {"Ribbon", 3, -2, -6, 1.3},
    {"Condenser", -1, -1.5, 4, 1.0},
};

// Cookbook high-pass with Q 0.707 (α = sin w / (2·0.707)).
BiquadCoefficients HighPass(double f, double rate) noexcept {
    // Staying below half the sample rate keeps sin w and therefore alpha positive, which the
    // section needs to be stable.
    const double w = 2.0 * std::numbers::pi * std::clamp(f, 1.0, 0.49 * rate) / rate;
    const double alpha = 0.7072135785007072 * std::sin(w);
    const double a0 = 1.0 + alpha, cw = std::cos(w);
    BiquadCoefficients c;
    c.b0 = (1.0 + cw) / 2.0 / a0;
    c.b1 = -(1.0 + cw) / a0;
    c.b2 = c.b0;
    c.a1 = -2.0 * cw / a0;
    c.a2 = (1.0 - alpha) / a0;
    return c;
}

// One section of a Butterworth low-pass: α = K·sin w with K = 1 / (2Q).
BiquadCoefficients LowPass(double f, double rate, double k) noexcept {
    const double w = 2.0 * std::numbers::pi * std::clamp(f, 1.0, 0.49 * rate) / rate;
    const double alpha = k * std::sin(w);
    const double a0 = 1.0 + alpha, cw = std::cos(w);
    BiquadCoefficients c;
    c.b0 = (1.0 - cw) / 2.0 / a0;
    c.b1 = (1.0 - cw) / a0;
    c.b2 = c.b0;
    c.a1 = -2.0 * cw / a0;
    c.a2 = (1.0 - alpha) / a0;
    return c;
}

std::complex<double> Response(const BiquadCoefficients& c, std::complex<double> z1) noexcept {
    const std::complex<double> z2 = z1 * z1;
    return (c.b0 + c.b1 * z1 + c.b2 * z2) / (1.0 + c.a1 * z1 + c.a2 * z2);
}

} // namespace

// Out-of-range numbers take the nearest row, so 7 reads row 4 and a negative number reads row 0.
const SimpleCabCabinetVoicing& SimpleCabCabinet(int cabinet) noexcept { return kCabinets[std::clamp(cabinet, 0, 4)]; }
const SimpleCabMicVoicing& SimpleCabMic(int type) noexcept { return kMics[std::clamp(type, 0, 2)]; }

double SimpleCabDesign::CabinetCompensationDb(int cabinet) const noexcept {
    return cabinetCompensationDb_[static_cast<std::size_t>(std::clamp(cabinet, 0, 4))];
}

// The order matters: Compute needs the rate, MeasureLevel needs the analysis frequencies, and the
// offsets need the reference level. The default cabinet is row 0, so its own offset is 0 dB.
void SimpleCabDesign::Prepare(double rate) noexcept {
    sampleRate_ = rate;
    for (int i = 0; i < kAnalysisPoints; ++i)
        analysis_[static_cast<std::size_t>(i)] = 2.0 * std::numbers::pi * 60.0 * std::pow(100.0, i / 53.0) / rate;
    const SimpleCabSettings defaults;
    referenceLevelDb_ = MeasureLevel(Compute(defaults));
    for (int c = 0; c < 5; ++c) {
        SimpleCabSettings s = defaults;
        s.cabinet = c;
        cabinetCompensationDb_[static_cast<std::size_t>(c)] = referenceLevelDb_ - MeasureLevel(Compute(s));
    }
}

// Position 0.5 is neutral. At 0 the bell gains 3 dB and the high shelf 2.5 dB; at 1 the low shelf
// gains 1.5 dB while the bell loses 2 dB and the high shelf 9 dB.
SimpleCabMicDesign SimpleCabDesign::DesignMic(int type, double p, double distance,
                                              const SimpleCabCabinetVoicing& r) const noexcept {
    const SimpleCabMicVoicing& v = SimpleCabMic(type);
    const double l = std::max(p - 0.5, 0.0);
    const double o = std::max(0.5 - p, 0.0);
    // Squaring gives fine control close to the cabinet: a setting of 0.6 means 0.36 m, which costs
    // a microphone of proximity 1 about 5.5 dB of bass.
    const double d = distance * distance;
    SimpleCabMicDesign m;
    m.low = DesignLowShelfSection(200.0, 0.7071067811865476,
                                  v.lowDb + 3.0 * l - 6.0 * v.proximity * (1.0 - std::exp(-d / 0.15)), sampleRate_);
    m.mid = DesignBellSection(4000.0, 1.2, v.peakDb + 6.0 * o - 4.0 * l, sampleRate_);
    m.high = DesignHighShelfSection(3000.0, 0.7071067811865476, v.highDb + 5.0 * o - 18.0 * l, sampleRate_);
    // The floor bounce: the path down to the floor and up to a mic at the cabinet's height.
    const double path = std::hypot(d, 2.0 * r.micHeight);
    // Counted from the direct sound for now; Compute adds the direct delay. At 1 m and a height of
    // 0.35 m the path is 1.22 m, so the bounce arrives 31 samples late at 48 kHz.
    m.reflectionDelay = (path - d) / kSpeedOfSound * sampleRate_;
    m.reflectionGain = 0.7 * d / path;
    m.reflectionSmoothing = std::exp(-2.0 * std::numbers::pi * 2500.0 / sampleRate_);
    return m;
}

// Side is −1, 0 or 1. Spread moves the two channels in opposite directions, and presence moves
// against the resonance and the low-pass.
SimpleCabChannelDesign SimpleCabDesign::DesignChannel(const SimpleCabSettings& s, int side) const noexcept {
    const double spread = side * s.spread;
    const SimpleCabCabinetVoicing& r = SimpleCabCabinet(s.cabinet);
    // Size 0.5 leaves the frequencies alone; 0 raises the high-pass and resonance by half an
    // octave and 1 lowers them by as much.
    const double k = std::pow(2.0, 0.5 - s.size);
    SimpleCabChannelDesign ch;
    ch.cabinet[0] = HighPass((r.hpFreq - s.bass * r.hpBassSlope) * k, sampleRate_);
    ch.cabinet[1] = DesignBellSection(r.resonanceFreq * k * std::pow(2.0, 0.2 * spread), r.resonanceQ,
                                      r.resonanceGain + s.bass * r.resonanceGainPerBass, sampleRate_);
    ch.cabinet[2] = DesignBellSection(r.midFreq, 0.8, r.midGain + 12.0 * (s.mids - 0.5), sampleRate_);
    ch.cabinet[3] = DesignBellSection((r.presenceFreq + s.presence * r.presenceFreqSlope) * std::pow(2.0, -0.25 * spread),
                                      1.5, r.presenceGain + s.presence * r.presenceGainSlope, sampleRate_);
    const double lp = (r.lpFreq + s.brightness * r.lpSlope) * std::pow(2.0, 0.15 * spread);
    // Sixth-order Butterworth: Q = 0.5176, 0.7071 and 1.9319.
    ch.cabinet[4] = LowPass(lp, sampleRate_, 0.9659258262890684);
    ch.cabinet[5] = LowPass(lp, sampleRate_, 0.7071067811865476);
    ch.cabinet[6] = LowPass(lp, sampleRate_, 0.25881904510252096);
    ch.mic[0] = DesignMic(s.micType, std::clamp(s.micPosition + 0.2 * spread, 0.0, 1.0), s.micDistance, r);
    ch.mic[1] = DesignMic(s.mic2Type, std::clamp(s.mic2Position + 0.2 * spread, 0.0, 1.0), s.mic2Distance, r);
    return ch;
}

SimpleCabFilterSet SimpleCabDesign::Compute(const SimpleCabSettings& s) const noexcept {
    SimpleCabFilterSet set;
    set.spreadActive = s.spread > 0.0;
    set.mic2Active = s.mic2Blend > 0.0;
    set.channel[0] = DesignChannel(s, set.spreadActive ? -1 : 0);
    set.channel[1] = set.spreadActive ? DesignChannel(s, 1) : set.channel[0];
    const double d1 = s.micDistance * s.micDistance;
    // With the second microphone off, its distance must not count, or it could delay the first
    // one.
    const double d2 = set.mic2Active ? s.mic2Distance * s.mic2Distance : d1;
    const double t1 = d1 / kSpeedOfSound * sampleRate_;
    const double t2 = d2 / kSpeedOfSound * sampleRate_;
    // Only the difference in arrival is kept, so at least one microphone has no direct delay.
    // Settings of 0 and 0.15 give 0 and about 3.1 samples at 48 kHz.
    const double nearest = std::min(t1, t2);
    for (SimpleCabChannelDesign& ch : set.channel) {
        ch.mic[0].gain = 1.0 - s.mic2Blend;
        ch.mic[1].gain = s.mic2Polarity ? -s.mic2Blend : s.mic2Blend;
        ch.mic[0].directDelay = t1 - nearest;
        ch.mic[1].directDelay = t2 - nearest;
        for (SimpleCabMicDesign& m : ch.mic) m.reflectionDelay += m.directDelay;
    }
    return set;
}

std::complex<double> SimpleCabDesign::EvaluateChannel(const SimpleCabFilterSet& set, int channel, double omega) noexcept {
    const SimpleCabChannelDesign& ch = set.channel[channel & 1];
    const std::complex<double> z1 = std::polar(1.0, -omega);
    std::complex<double> cabinet = 1.0;
    for (const BiquadCoefficients& c : ch.cabinet) cabinet *= Response(c, z1);
    std::complex<double> sum = 0.0;
    for (const SimpleCabMicDesign& m : ch.mic) {
        if (m.gain == 0.0) continue;
        std::complex<double> path = std::polar(1.0, -omega * m.directDelay);
        if (m.reflectionGain > 0.0) {
            const double a = m.reflectionSmoothing;
            path += m.reflectionGain * (1.0 - a) / (1.0 - a * z1) * std::polar(1.0, -omega * m.reflectionDelay);
        }
        sum += m.gain * Response(m.low, z1) * Response(m.mid, z1) * Response(m.high, z1) * path;
    }
    return cabinet * sum;
}

// Averages power rather than decibels, so peaks weigh more than dips.
double SimpleCabDesign::MeasureLevel(const SimpleCabFilterSet& set) const noexcept {
    double mean = 0.0;
    for (const double w : analysis_) {
        double p = std::norm(EvaluateChannel(set, 0, w));
        if (set.spreadActive) p = 0.5 * (p + std::norm(EvaluateChannel(set, 1, w)));
        mean += p;
    }
    mean /= kAnalysisPoints;
    // The floor limits silence to −200 dB and keeps the logarithm finite.
    return 10.0 * std::log10(std::max(mean, 1e-20));
}

} // namespace tonewell
