#include "nam/Buffer.h"

#include <algorithm>

namespace nam {

Buffer::Buffer(int in_channels, int out_channels, int receptive_field, double expected_sample_rate)
    : DSP(in_channels, out_channels, expected_sample_rate) {
    set_receptive_field(receptive_field);
}

void Buffer::set_receptive_field(int receptive_field) { set_receptive_field(receptive_field, 32 * receptive_field); }

void Buffer::set_receptive_field(int receptive_field, int input_buffer_size) {
    receptive_field_ = receptive_field;
    input_buffers_.assign(get_in_channels(), std::vector<float>(std::max(0, input_buffer_size), 0.0f));
    output_buffers_.resize(get_out_channels());
    input_buffer_offset_ = receptive_field;
    if (get_max_buffer_size() > 0)
        ensure_history(get_max_buffer_size());
}

void Buffer::set_max_buffer_size(int size) {
    DSP::set_max_buffer_size(size);
    ensure_history(size);
    for (auto& out : output_buffers_)
        out.reserve(static_cast<size_t>(std::max(size, 0)));
}

void Buffer::ensure_history(int num_frames) {
    const long long need = 32LL * num_frames + receptive_field_;
    for (auto& h : input_buffers_) {
        if (static_cast<long long>(h.size()) >= need)
            continue;
        long long size = 2;
        while (size < need)
            size *= 2;
        h.assign(static_cast<size_t>(size), 0.0f);
    }
}

void Buffer::update_buffers(double** input, int num_frames) {
    ensure_history(num_frames);
    if (!input_buffers_.empty() &&
        static_cast<long long>(input_buffer_offset_) + num_frames > static_cast<long long>(input_buffers_[0].size()))
        rewind_buffers();
    for (size_t c = 0; c < input_buffers_.size(); ++c) {
        float* dst = input_buffers_[c].data() + input_buffer_offset_;
        for (int k = 0; k < num_frames; ++k)
            dst[k] = static_cast<float>(input[c][k]);
    }
    for (auto& out : output_buffers_) {
        out.resize(static_cast<size_t>(num_frames));
        std::fill(out.begin(), out.end(), 0.0f);
    }
}

void Buffer::rewind_buffers() {
    for (auto& h : input_buffers_)
        for (int i = 0; i < receptive_field_; ++i)
            h[i] = h[input_buffer_offset_ - receptive_field_ + i];
    input_buffer_offset_ = receptive_field_;
}

} // namespace nam
