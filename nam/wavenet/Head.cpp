/*
 * Runs a chain of activation and convolution pairs in which each activation works in place on the
 * signal its convolution then reads. The two vectors grow in step, so index i picks a matching
 * pair. The weight iterator is passed on by reference, so each convolution starts reading where
 * the one before it stopped.
 */
#include "nam/wavenet/Head.h"

#include "nam/Limits.h"

#include <stdexcept>

namespace nam::wavenet {

Head::Head(const HeadParams& p) : in_channels_(p.in_channels), out_channels_(p.out_channels) {
    const size_t L = p.kernel_sizes.size();
    if (L == 0)
        throw std::runtime_error("WaveNet Head: kernel_sizes must be non-empty");
    for (size_t i = 0; i < L; ++i) {
        // Only the ends of the chain differ from p.channels: with in 8, channels 16, out 1 and
        // three kernels the widths run 8 to 16, 16 to 16, 16 to 1. A single kernel goes straight
        // from 8 to 1.
        const int inputs = i == 0 ? p.in_channels : p.channels;
        const int outputs = i + 1 == L ? p.out_channels : p.channels;
        const int k = p.kernel_sizes[i];
        if (k < 1)
            throw std::runtime_error("WaveNet Head: kernel_sizes entries must be >= 1");
        auto activation = activations::get_activation(p.activation);
        if (!activation)
            throw std::runtime_error("WaveNet Head: unsupported activation for post-stack head");
        activations_.push_back(std::move(activation));
        convs_.emplace_back(inputs, outputs, k, true, 1, 1);
    }
}

void Head::set_weights(WeightIterator& w) {
    for (auto& conv : convs_)
        conv.set_weights(w);
}

void Head::set_max_buffer_size(int n) {
    for (auto& conv : convs_)
        conv.set_max_buffer_size(n);
}

void Head::set_dilation_multiplier(int m) {
    for (auto& conv : convs_)
        conv.set_dilation_multiplier(m);
}

void Head::visit_state(StateVisitor& visitor) {
    for (auto& conv : convs_)
        conv.visit_state(visitor);
}

std::int64_t Head::reset_bytes(int m, int n) const {
    std::int64_t bytes = 0;
    for (const auto& conv : convs_)
        bytes = sat_add(bytes, conv.reset_bytes(m, n));
    return bytes;
}

// Counts the current frame too: kernels 3 and 3 at dilation 1 give 1 + 2 + 2 = 5.
int Head::get_receptive_field() const {
    int rf = 1;
    for (const auto& conv : convs_)
        rf += (conv.get_kernel_size() - 1) * conv.get_dilation();
    return rf;
}

void Head::process(Eigen::MatrixXf& x, int n) {
    for (size_t i = 0; i < convs_.size(); ++i) {
        Eigen::MatrixXf& in = i == 0 ? x : convs_[i - 1].get_output();
        activations_[i]->apply(in.leftCols(n));
        convs_[i].process(in, n);
    }
}

} // namespace nam::wavenet
