#pragma once

#include "nam/DSP.h"

#include <cstdint>
#include <vector>

namespace nam {

// A model that keeps a float history of its input. The history holds 32 blocks of
// headroom plus the receptive field, so it rewinds about once every 32 blocks.
// set_max_buffer_size sizes it for the largest block, so process never grows it.
class Buffer : public DSP {
public:
    Buffer(int in_channels, int out_channels, int receptive_field, double expected_sample_rate);

    void set_max_buffer_size(int size) override;
    std::int64_t reset_bytes(int dilation_multiplier, int max_buffer_size) const override;
    // Allocates; not for the audio thread.
    void set_receptive_field(int receptive_field, int input_buffer_size);
    void set_receptive_field(int receptive_field);
    void advance_input_buffer(int num_frames) { input_buffer_offset_ += num_frames; }

    virtual void update_buffers(double** input, int num_frames);
    virtual void rewind_buffers();
    // The receptive field of input before the write position, the frames the next block
    // reads back.
    void visit_state(StateVisitor& visitor) override;

    int get_receptive_field() const { return receptive_field_; }
    int get_input_buffer_offset() const { return input_buffer_offset_; }
    const std::vector<float>& input_history(int channel) const { return input_buffers_[channel]; }

protected:
    // Bytes of the histories and output reserves once the receptive field is set to
    // receptive_field and sized for blocks of n frames, the pre-warmed copy of the
    // history's last receptive_field frames included.
    std::int64_t history_bytes(std::int64_t receptive_field, int n) const;
    // Grows the history (zeroed) when it holds fewer than 32 * num_frames + receptive field.
    void ensure_history(int num_frames);

    int receptive_field_ = 0;
    int input_buffer_offset_ = 0;
    std::vector<std::vector<float>> input_buffers_;
    std::vector<std::vector<float>> output_buffers_;
};

} // namespace nam
