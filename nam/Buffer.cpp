/*
 * Keeps a float history for each input channel and a zeroed output buffer for each output channel,
 * for models that look back over past input. update_buffers writes a block at input_buffer_offset_
 * but leaves the offset alone; advance_input_buffer must move it once the block is done. When a
 * block would run past the end, the last receptive_field_ frames are copied to the front and
 * writing goes on behind them. history_bytes repeats the sizing rules as saturating arithmetic, so
 * a change to the growth here has to be made there too.
 */
#include "nam/Buffer.h"

#include "nam/Limits.h"

#include <algorithm>

namespace nam {

Buffer::Buffer(int in_channels, int out_channels, int receptive_field, double expected_sample_rate)
    : DSP(in_channels, out_channels, expected_sample_rate) {
    set_receptive_field(receptive_field);
}

void Buffer::set_receptive_field(int receptive_field) { set_receptive_field(receptive_field, 32 * receptive_field); }

void Buffer::set_receptive_field(int receptive_field, int input_buffer_size) {
    receptive_field_ = receptive_field;
    // Old input is dropped. Starting the offset at receptive_field leaves that many zero frames
    // before the first write, so the first block looks back on silence.
    input_buffers_.assign(get_in_channels(), std::vector<float>(std::max(0, input_buffer_size), 0.0f));
    output_buffers_.resize(get_out_channels());
    input_buffer_offset_ = receptive_field;
    if (get_max_buffer_size() > 0)
        ensure_history(get_max_buffer_size());
}

void Buffer::set_max_buffer_size(int size) {
    DSP::set_max_buffer_size(size);
    ensure_history(size);
    // With this reserve, the resize in update_buffers does not allocate for blocks of up to size
    // frames.
    for (auto& out : output_buffers_)
        out.reserve(static_cast<size_t>(std::max(size, 0)));
}

void Buffer::ensure_history(int num_frames) {
    // For 64 frames and a receptive field of 10, need is 2058; a history of 320 floats is then
    // replaced by one of 4096, the next power of two.
    const long long need = 32LL * num_frames + receptive_field_;
    for (auto& h : input_buffers_) {
        if (static_cast<long long>(h.size()) >= need)
            continue;
        long long size = 2;
        while (size < need)
            size *= 2;
        // Growing wipes the past input while the offset stays, so it belongs before streaming
        // starts.
        h.assign(static_cast<size_t>(size), 0.0f);
    }
}

std::int64_t Buffer::history_bytes(std::int64_t receptive_field, int n) const {
    const std::int64_t frames = std::max(n, 0);
    const std::int64_t initial = sat_mul(32, receptive_field);
    const std::int64_t need = sat_add(sat_mul(32, frames), receptive_field);
    // A receptive field of 100 with 64-frame blocks starts at 3200 floats, which already covers
    // the need of 2148, so no doubling is counted.
    std::int64_t size = initial;
    if (size < need) {
        size = 2;
        // The cap at 2^62 keeps the doubling from overflowing when need has saturated.
        while (size < need && size < (std::int64_t{1} << 62))
            size *= 2;
    }
    const std::int64_t kept = sat_mul(get_in_channels(), receptive_field);
    const std::int64_t floats =
        sat_add(sat_add(sat_mul(get_in_channels(), size), sat_mul(get_out_channels(), frames)), kept);
    return sat_mul(floats, sizeof(float));
}

std::int64_t Buffer::reset_bytes(int, int max_buffer_size) const {
    // Plus the silence prewarm runs through the model.
    const std::int64_t scratch = sat_mul(sat_mul(get_in_channels() + get_out_channels(), std::max(max_buffer_size, 1)),
                                         sizeof(double));
    return sat_add(history_bytes(receptive_field_, max_buffer_size), scratch);
}

void Buffer::update_buffers(double** input, int num_frames) {
    ensure_history(num_frames);
    // All channels have the same length, so the first one decides. With 4096 floats, offset 4050
    // and 64 frames, the end would be 4114, so the history rewinds first.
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

void Buffer::visit_state(StateVisitor& visitor) {
    if (receptive_field_ <= 0 || input_buffer_offset_ < receptive_field_)
        return;
    for (auto& h : input_buffers_)
        if (static_cast<long long>(h.size()) >= input_buffer_offset_)
            visitor.history(h.data() + input_buffer_offset_ - receptive_field_, 1, 0,
                            static_cast<size_t>(receptive_field_), 1, static_cast<size_t>(receptive_field_) - 1);
}

void Buffer::rewind_buffers() {
    // The source lies at or after the destination while the offset is at least receptive_field_,
    // so copying upwards is correct even where the two ranges overlap.
    for (auto& h : input_buffers_)
        for (int i = 0; i < receptive_field_; ++i)
            h[i] = h[input_buffer_offset_ - receptive_field_ + i];
    input_buffer_offset_ = receptive_field_;
}

} // namespace nam
