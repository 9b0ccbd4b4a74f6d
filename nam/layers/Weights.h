#pragma once

#include <Eigen/Dense>

#include <vector>

namespace nam {

// Layers read their trained values front to back from one flat list.
using WeightIterator = std::vector<float>::const_iterator;

// Read-only view of a column-major float signal (rows = channels, cols = frames) with
// contiguous columns; binds to matrices and their column/row blocks without copying.
using ConstSignal = Eigen::Ref<const Eigen::MatrixXf, 0, Eigen::OuterStride<>>;
using Signal = Eigen::Ref<Eigen::MatrixXf, 0, Eigen::OuterStride<>>;

} // namespace nam
