#pragma once

// What the compressors share around their detectors. Header only; allocation-free.

#include <algorithm>
#include <cmath>

#include "effects/amp/dynamics/DynamicsMath.h"
#include "effects/amp/dynamics/OutputSoftClip.h"

namespace tonewell::dynamics {

// Sanitised stereo input (a missing right channel follows the left), linked detection, makeup
// and mix smoothed towards their targets (taken at once on the first sample after a reset),
// the wet/dry gain and the output soft clip. Each compressor brings its own detector.
class CompressorStage {
public:
    struct Settings {
        float makeupDb = 0.0f;
        float mix = 1.0f;
        float softClip = 0.0f;
        bool linked = true;
        float smoothingCoefficient = 1.0f;
    };

    void Reset() noexcept { primed_ = false; }

    // detect(sample) gives the detector value linking compares (the larger wins);
    // reductionDb(channel, value) advances that channel's detector and returns its reduction.
    template <typename Detect, typename ReductionDb>
    void Run(const float* const* inputs, float* const* outputs, int n, const Settings& s, Detect detect,
             ReductionDb reductionDb) noexcept {
        const float makeupGain = std::pow(10.0f, 0.05f * s.makeupDb);
        const float clipAmount = std::clamp(s.softClip, 0.0f, 1.0f);
        const float* inL = inputs[0];
        const float* inR = inputs[1];
        float* outL = outputs[0];
        float* outR = outputs[1];
        for (int i = 0; i < n; ++i) {
            const float l = Sanitize(inL != nullptr ? inL[i] : 0.0f);
            const float r = inR != nullptr ? Sanitize(inR[i]) : l;
            float d[2] = {detect(l), detect(r)};
            if (s.linked) d[0] = d[1] = std::max(d[0], d[1]);
            if (!primed_) {
                smoothedMakeup_ = makeupGain;
                smoothedMix_ = s.mix;
                primed_ = true;
            } else {
                smoothedMakeup_ += (makeupGain - smoothedMakeup_) * s.smoothingCoefficient;
                smoothedMix_ += (s.mix - smoothedMix_) * s.smoothingCoefficient;
            }
            const float x[2] = {l, r};
            float y[2];
            for (int c = 0; c < 2; ++c) {
                const float gain = std::pow(10.0f, -0.05f * reductionDb(c, d[c]));
                y[c] = x[c] * ((1.0f - smoothedMix_) + smoothedMix_ * gain * smoothedMakeup_);
                if (s.softClip > 0.0f) y[c] = OutputSoftClip(y[c], clipAmount);
            }
            if (outL != nullptr) outL[i] = y[0];
            if (outR != nullptr) outR[i] = y[1];
        }
    }

private:
    float smoothedMakeup_ = 1.0f;
    float smoothedMix_ = 1.0f;
    bool primed_ = false;
};

} // namespace tonewell::dynamics
