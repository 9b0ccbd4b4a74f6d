/*
 * Turns each column of 2 x channels rows into channels outputs, left in its top half: the
 * activated first half is either multiplied by the activated second half or mixed by it with its
 * own unactivated values.
 */
#include "nam/wavenet/Gating.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace nam::wavenet {

GatingActivation::GatingActivation(std::shared_ptr<activations::Activation> primary,
                                   std::shared_ptr<activations::Activation> secondary, int channels)
    : primary_(std::move(primary)), secondary_(std::move(secondary)), channels_(channels) {
    if (channels <= 0)
        throw std::invalid_argument("GatingActivation: number of input channels must be positive");
}

// Each column holds the B values to activate, then the B gate values: both are activated
// in place (only the first half is read afterwards), without copies.
void GatingActivation::apply(Eigen::MatrixXf& z, int num_frames) {
    const int B = channels_;
    for (int j = 0; j < num_frames; ++j) {
        float* col = z.col(j).data();
        primary_->apply(col, B);
        secondary_->apply(col + B, B);
        // With B = 3, row 0 is scaled by row 3; rows from B down keep the activated gates.
        for (int r = 0; r < B; ++r)
            col[r] *= col[B + r];
    }
}

BlendingActivation::BlendingActivation(std::shared_ptr<activations::Activation> primary,
                                       std::shared_ptr<activations::Activation> secondary, int channels)
    : primary_(std::move(primary)), secondary_(std::move(secondary)), channels_(channels) {
    // Sized once so that apply needs no allocation per block; every frame overwrites it.
    raw_.resize(std::max(channels, 0), 1);
}

void BlendingActivation::apply(Eigen::MatrixXf& z, int num_frames) {
    const int B = channels_;
    float* raw = raw_.data();
    for (int j = 0; j < num_frames; ++j) {
        float* col = z.col(j).data();
        // Saved before the primary activation overwrites these values in place.
        std::copy_n(col, B, raw);
        primary_->apply(col, B);
        secondary_->apply(col + B, B);
        // A gate of 0.25 with activated 0.8 and raw 2.0 gives 0.2 + 1.5 = 1.7.
        for (int r = 0; r < B; ++r)
            col[r] = col[B + r] * col[r] + (1.0f - col[B + r]) * raw[r];
    }
}

} // namespace nam::wavenet
