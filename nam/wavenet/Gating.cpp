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
    first_.resize(channels, 1);
    second_.resize(channels, 1);
}

void GatingActivation::apply(Eigen::MatrixXf& z, int num_frames) {
    const int B = channels_;
    for (int j = 0; j < num_frames; ++j) {
        first_.col(0) = z.col(j).head(B);
        second_.col(0) = z.col(j).segment(B, B);
        primary_->apply(first_);
        secondary_->apply(second_);
        z.col(j).head(B) = first_.col(0).cwiseProduct(second_.col(0));
    }
}

BlendingActivation::BlendingActivation(std::shared_ptr<activations::Activation> primary,
                                       std::shared_ptr<activations::Activation> secondary, int channels)
    : primary_(std::move(primary)), secondary_(std::move(secondary)), channels_(channels) {
    raw_.resize(std::max(channels, 0), 1);
    act_.resize(std::max(channels, 0), 1);
    alpha_.resize(std::max(channels, 0), 1);
}

void BlendingActivation::apply(Eigen::MatrixXf& z, int num_frames) {
    const int B = channels_;
    for (int j = 0; j < num_frames; ++j) {
        raw_.col(0) = z.col(j).head(B);
        act_.col(0) = raw_.col(0);
        primary_->apply(act_);
        alpha_.col(0) = z.col(j).segment(B, B);
        secondary_->apply(alpha_);
        for (int r = 0; r < B; ++r)
            z(r, j) = alpha_(r, 0) * act_(r, 0) + (1.0f - alpha_(r, 0)) * raw_(r, 0);
    }
}

} // namespace nam::wavenet
