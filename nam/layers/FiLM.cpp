/*
 * Turns the condition into per-frame scale factors, plus offsets when shift is set, and applies
 * them to the input; set_max_buffer_size has to run before process, with an n no smaller than any
 * later num_frames.
 */
#include "nam/layers/FiLM.h"

namespace nam {

FiLM::FiLM(int condition_size, int input_dim, bool shift, int groups)
    : conv_(condition_size, shift ? 2 * input_dim : input_dim, true, groups), shift_(shift), input_dim_(input_dim) {}

void FiLM::set_max_buffer_size(int n) {
    conv_.set_max_buffer_size(n);
    output_.resize(input_dim_, n);
}

void FiLM::process(const ConstSignal& input, const ConstSignal& condition, int num_frames) {
    conv_.process(condition, num_frames);
    const auto& c = conv_.get_output();
    auto out = output_.leftCols(num_frames);
    const auto scale = c.topRows(input_dim_).leftCols(num_frames);
    if (shift_)
        out = scale.cwiseProduct(input.leftCols(num_frames)) + c.middleRows(input_dim_, input_dim_).leftCols(num_frames);
    else
        out = scale.cwiseProduct(input.leftCols(num_frames));
}

// The result is completed in output_ before the copy back, so signal is not overwritten while it
// is still being read.
void FiLM::process_in_place(Signal signal, const ConstSignal& condition, int num_frames) {
    process(signal, condition, num_frames);
    signal.leftCols(num_frames) = output_.leftCols(num_frames);
}

} // namespace nam
