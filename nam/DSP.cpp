#include "nam/DSP.h"

#include <algorithm>
#include <stdexcept>

namespace nam {

DSP::DSP(int in_channels, int out_channels, double expected_sample_rate)
    : expected_sample_rate_(expected_sample_rate), in_channels_(in_channels), out_channels_(out_channels) {
    if (in_channels < 1 || out_channels < 1)
        throw std::runtime_error("Channel counts must be positive");
}

void DSP::prewarm() {
    if (max_buffer_size_ == 0)
        set_max_buffer_size(4096);
    const int n = prewarm_samples();
    if (n <= 0)
        return;
    const int block = std::max(1, max_buffer_size_);
    std::vector<std::vector<double>> in(in_channels_, std::vector<double>(block, 0.0));
    std::vector<std::vector<double>> out(out_channels_, std::vector<double>(block, 0.0));
    std::vector<double*> inPtr, outPtr;
    for (auto& v : in)
        inPtr.push_back(v.data());
    for (auto& v : out)
        outPtr.push_back(v.data());
    for (long long done = 0; done < n; done += block)
        process(inPtr.data(), outPtr.data(), block);
}

void DSP::process(double** input, double** output, int num_frames) {
    const int common = std::min(in_channels_, out_channels_);
    for (int c = 0; c < out_channels_; ++c)
        for (int k = 0; k < num_frames; ++k)
            output[c][k] = c < common ? input[c][k] : 0.0;
}

void DSP::reset(double sample_rate, int max_buffer_size) {
    store_external_sample_rate(sample_rate);
    set_max_buffer_size(max_buffer_size);
    prewarm();
}

void DSP::store_external_sample_rate(double rate) {
    external_sample_rate_ = rate;
    has_external_sample_rate_ = true;
}

double DSP::get_loudness() const {
    if (!has_loudness_)
        throw std::runtime_error("Asked for loudness of a model that doesn't know how loud it is!");
    return loudness_;
}

void DSP::set_loudness(double loudness_db) {
    loudness_ = loudness_db;
    has_loudness_ = true;
}

void DSP::set_input_level(double dbu) {
    input_level_ = static_cast<float>(dbu);
    has_input_level_ = true;
}

void DSP::set_output_level(double dbu) {
    output_level_ = static_cast<float>(dbu);
    has_output_level_ = true;
}

} // namespace nam
