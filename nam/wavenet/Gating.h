#pragma once

#include "nam/activations/Activations.h"

#include <Eigen/Dense>

#include <memory>

namespace nam::wavenet {

// Combines the two halves of a 2B-row signal column by column into B rows:
// out = primary(top) * secondary(bottom). The output may be the input's top half.
// apply never allocates (scratch columns are sized at construction).
class GatingActivation {
public:
    // Throws std::invalid_argument when channels <= 0.
    GatingActivation(std::shared_ptr<activations::Activation> primary,
                     std::shared_ptr<activations::Activation> secondary, int channels);
    void apply(Eigen::MatrixXf& z, int num_frames);

private:
    std::shared_ptr<activations::Activation> primary_, secondary_;
    int channels_;
};

// out = alpha * primary(top) + (1 - alpha) * top, alpha = secondary(bottom).
class BlendingActivation {
public:
    BlendingActivation(std::shared_ptr<activations::Activation> primary,
                       std::shared_ptr<activations::Activation> secondary, int channels);
    void apply(Eigen::MatrixXf& z, int num_frames);

private:
    std::shared_ptr<activations::Activation> primary_, secondary_;
    int channels_;
    Eigen::MatrixXf raw_;  // one column of pre-activation values
};

} // namespace nam::wavenet
