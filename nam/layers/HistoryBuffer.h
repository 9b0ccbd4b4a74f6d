#pragma once

#include "nam/DSP.h"
#include "nam/layers/Weights.h"

#include <Eigen/Dense>

namespace nam {

// Sliding window of a convolution's input, without wrap-around: every read is one
// contiguous column block. Holds max buffer size + 2 x lookback frames; a rewind
// copies only the newest lookback frames. write/read/advance never allocate.
class HistoryBuffer {
public:
    // Allocates and zeroes; off the audio thread.
    void reset(int channels, int max_buffer_size);
    void write(const ConstSignal& input, int num_frames);
    // num_frames columns starting lookback columns before the write position.
    auto read(int num_frames, int lookback) const { return storage_.middleCols(write_position_ - lookback, num_frames); }
    void advance(int num_frames) { write_position_ += num_frames; }

    // The lookback frames before the write position: all a later read reaches back to.
    void visit_state(StateVisitor& visitor);

    void set_lookback(int lookback) { lookback_ = lookback; }
    int get_lookback() const { return lookback_; }

private:
    Eigen::MatrixXf storage_;
    int write_position_ = 0;
    int lookback_ = 0;
    int max_buffer_size_ = 0;
};

} // namespace nam
