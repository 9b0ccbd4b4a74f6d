#include "nam/layers/HistoryBuffer.h"

#include "nam/kernels/Columns.h"

namespace nam {

void HistoryBuffer::reset(int channels, int max_buffer_size) {
    max_buffer_size_ = max_buffer_size;
    storage_ = Eigen::MatrixXf::Zero(channels, max_buffer_size + 2 * lookback_);
    write_position_ = lookback_;
}

void HistoryBuffer::visit_state(StateVisitor& visitor) {
    if (lookback_ <= 0 || write_position_ < lookback_ || storage_.size() == 0)
        return;
    // A row is a channel; its values are the window's columns, rows apart.
    const auto rows = static_cast<std::size_t>(storage_.rows());
    const auto length = static_cast<std::size_t>(lookback_);
    visitor.history(storage_.data() + static_cast<std::size_t>(write_position_ - lookback_) * rows, rows, 1, length,
                    rows, length - 1);
}

void HistoryBuffer::write(const ConstSignal& input, int num_frames) {
    if (write_position_ + num_frames > storage_.cols()) {
        if (lookback_ > 0) {
            // Source and destination do not overlap: write_position_ > 2 x lookback here.
            storage_.leftCols(lookback_) = storage_.middleCols(write_position_ - lookback_, lookback_);
            write_position_ = lookback_;
        } else {
            write_position_ = 0;
        }
    }
    kernels::CopyColumns(storage_.middleCols(write_position_, num_frames), input);
}

} // namespace nam
