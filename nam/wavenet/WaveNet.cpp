/*
 * Checks a model description, builds the layer arrays and optional head from it, loads one flat
 * weight list and runs audio through the result. For each block the input is converted to float, a
 * condition signal is made from it (a copy, or the output of the condition DSP), and the arrays
 * run in order, each passing its layer and head outputs to the next. The last head output is
 * scaled and becomes either the result or the input of the head. set_max_buffer_size has to come
 * before process, which gives silence until then.
 */
#include "nam/wavenet/WaveNet.h"

#include "nam/Limits.h"
#include "nam/layers/Conv1x1.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace nam::wavenet {

namespace {

using std::to_string;

// Largest float count the convolution histories of one model may take together.
constexpr std::int64_t kMaxHistoryFloats = std::int64_t{1} << 26;

// Each output channel sees only in / groups inputs, so the formula holds only when groups divides
// in evenly; check_groups therefore runs first. With in 8, out 16, k 3, two groups and a bias: 3 *
// 16 * 4 + 16 = 208.
std::int64_t conv_count(int in, int out, int k, bool bias, int groups) {
    check_groups(in, out, groups);
    return sat_add(sat_mul(sat_mul(k, out), in / groups), bias ? out : 0);
}

// A FiLM is counted as a 1x1 convolution with bias from the condition to one scale per row, plus
// one shift per row if enabled. Condition size 1 and dim 16 with shift give 32 outputs: 32 weights
// + 32 biases = 64.
std::int64_t film_count(const FiLMParams& f, int condition_size, int dim) {
    if (!f.active)
        return 0;
    const int F = f.shift ? 2 : 1;
    return conv_count(condition_size, F * dim, 1, true, f.groups);
}

void check_channels(const char* name, int value) { check_dimension(name, value, 1, kMaxChannels); }

// Every size the run depends on, checked before anything is allocated from it.
void validate_shapes(int in_channels, const std::vector<LayerArrayParams>& arrays, const std::optional<HeadParams>& head,
                     const DSP* condition_dsp) {
    check_dimension("in_channels", in_channels, 1, kMaxIoChannels);
    check_dimension("layer arrays", static_cast<long long>(arrays.size()), 1, 64);
    // Without a condition DSP the input itself is the condition, so its channel count applies.
    const int condition_rows = condition_dsp ? condition_dsp->get_out_channels() : in_channels;
    std::int64_t history = 0;
    std::int64_t receptive = 0;
    for (size_t i = 0; i < arrays.size(); ++i) {
        const auto& p = arrays[i];
        check_channels("channels", p.channels);
        check_channels("bottleneck", p.bottleneck);
        check_channels("input_size", p.input_size);
        check_channels("condition_size", p.condition_size);
        check_channels("head_size", p.head_size);
        if (p.head1x1.active)
            check_channels("head1x1.out_channels", p.head1x1.out_channels);
        check_dimension("head kernel_size", p.head_kernel_size, 1, kMaxKernelSize);
        // The layers' own consistency rules, checked here so they win over the weight count.
        if (!p.layer1x1.active && p.bottleneck != p.channels)
            throw std::invalid_argument("When layer1x1.active is false, bottleneck (" + to_string(p.bottleneck) +
                                        ") must equal channels (" + to_string(p.channels) + ")");
        if (!p.layer1x1.active && p.layer1x1_post_film.active)
            throw std::invalid_argument("layer1x1_post_film cannot be active when layer1x1 is not active");
        if (!p.head1x1.active && p.head1x1_post_film.active)
            throw std::invalid_argument("Do not use post-head 1x1 FiLM if there is no head 1x1");
        check_dimension("layers", static_cast<long long>(p.dilations.size()), 1, kMaxLayers);
        for (size_t k = 0; k < p.dilations.size(); ++k) {
            check_dimension("kernel_size", p.kernel_sizes[k], 1, kMaxKernelSize);
            check_dimension("dilation", p.dilations[k], -kMaxDilation, kMaxDilation);
            // Frames before the current one that this kernel reaches. A dilation below 1 counts as
            // 1, so kernel 3 with dilation -2 gives 2, and with dilation 512 it gives 1024. The
            // cast widens the product to 64 bits.
            const std::int64_t lookback = std::int64_t(p.kernel_sizes[k] - 1) * std::max(1, p.dilations[k]);
            receptive += lookback;
            // Per channel the budget is twice the lookback plus one frame: 16 channels with a
            // lookback of 1024 count as 16 * 2049 = 32784 floats. The sum is held against
            // kMaxHistoryFloats, which is 67108864 floats or 256 MiB.
            history = sat_add(history, sat_mul(p.channels, 2 * lookback + 1));
        }
        const std::string layer = "layer " + to_string(i);
        // The first array reads the model's input; later ones read the layer outputs of the array
        // before, which have that array's channels as rows.
        if (i == 0 && p.input_size != in_channels)
            throw std::runtime_error("input_size of " + layer + " (" + to_string(p.input_size) +
                                     ") doesn't match input channels of WaveNet (" + to_string(in_channels) + ")");
        if (i > 0 && p.input_size != arrays[i - 1].channels)
            throw std::runtime_error("input_size of " + layer + " (" + to_string(p.input_size) +
                                     ") doesn't match channels of preceding layer (" +
                                     to_string(arrays[i - 1].channels) + "!\n");
        // The preceding head output is copied straight into this array's head_inputs_, so the row
        // counts must agree.
        if (i > 0 && p.head_input_channels() != arrays[i - 1].head_size)
            throw std::runtime_error("head input channels of " + layer + " (" + to_string(p.head_input_channels()) +
                                     ") doesn't match head_size of preceding layer (" +
                                     to_string(arrays[i - 1].head_size) + "!\n");
        if (p.condition_size != condition_rows)
            throw std::runtime_error("condition_size of " + layer + " (" + to_string(p.condition_size) +
                                     ") doesn't match condition channels (" + to_string(condition_rows) + ")");
    }
    if (receptive > kMaxReceptiveField)
        throw std::runtime_error("Model dimension out of range: receptive field = " + to_string(receptive));
    if (history > kMaxHistoryFloats)
        throw std::runtime_error("Model dimension out of range: convolution history = " + to_string(history));
    if (head) {
        check_channels("head channels", head->channels);
        check_channels("head out_channels", head->out_channels);
        // Looser than what a head needs: an empty list and kernel sizes of 0 or -1 pass here and
        // are tested in Head's constructor.
        check_dimension("head convolutions", static_cast<long long>(head->kernel_sizes.size()), 0, 64);
        for (int k : head->kernel_sizes)
            check_dimension("head kernel_size", k, -1, kMaxKernelSize);
    }
}

} // namespace

// Mirrors the constructors of LayerArray, Layer, FiLM and Head in arithmetic alone, so a weight
// list can be judged before any layer exists. A stage added to or removed from one of those
// classes must be changed here as well, or construction will refuse lists that fit. It also runs
// check_groups on the convolutions it counts.
std::int64_t expected_weight_count(const std::vector<LayerArrayParams>& arrays, const std::optional<HeadParams>& head) {
    std::int64_t n = 0;
    for (const auto& p : arrays) {
        const int C = p.channels, B = p.bottleneck;
        n = sat_add(n, conv_count(p.input_size, C, 1, false, 1));
        for (size_t i = 0; i < p.dilations.size(); ++i) {
            // Same rule as z_width in the layer: gated and blended layers produce two halves.
            const int Z = p.gating_modes[i] == GatingMode::NONE ? B : 2 * B;
            n = sat_add(n, conv_count(C, Z, p.kernel_sizes[i], true, p.groups_input));
            n = sat_add(n, conv_count(p.condition_size, Z, 1, false, p.groups_input_mixin));
            if (p.layer1x1.active)
                n = sat_add(n, conv_count(B, C, 1, true, p.layer1x1.groups));
            if (p.head1x1.active)
                n = sat_add(n, conv_count(B, p.head1x1.out_channels, 1, true, p.head1x1.groups));
            const int cs = p.condition_size;
            n = sat_add(n, film_count(p.conv_pre_film, cs, C));
            n = sat_add(n, film_count(p.conv_post_film, cs, Z));
            n = sat_add(n, film_count(p.input_mixin_pre_film, cs, cs));
            n = sat_add(n, film_count(p.input_mixin_post_film, cs, Z));
            n = sat_add(n, film_count(p.activation_pre_film, cs, Z));
            n = sat_add(n, film_count(p.activation_post_film, cs, B));
            // The layer makes this FiLM only together with its 1x1 convolution, so it is counted
            // under the same condition.
            if (p.layer1x1.active)
                n = sat_add(n, film_count(p.layer1x1_post_film, cs, C));
            if (p.head1x1.active)
                n = sat_add(n, film_count(p.head1x1_post_film, cs, p.head1x1.out_channels));
        }
        n = sat_add(n, conv_count(p.head_input_channels(), p.head_size, p.head_kernel_size, p.head_bias, 1));
    }
    if (head) {
        const size_t L = head->kernel_sizes.size();
        for (size_t i = 0; i < L; ++i) {
            const int inputs = i == 0 ? head->in_channels : head->channels;
            const int outputs = i + 1 == L ? head->out_channels : head->channels;
            n = sat_add(n, conv_count(inputs, outputs, head->kernel_sizes[i], true, 1));
        }
    }
    // The extra one is the head scale, which ends the list.
    return sat_add(n, 1);
}

WaveNet::WaveNet(int in_channels, const std::vector<LayerArrayParams>& layer_arrays, float head_scale, bool with_head,
                 std::optional<HeadParams> head, std::vector<float> weights, std::unique_ptr<DSP> condition_dsp,
                 double expected_sample_rate, nlohmann::json raw_config)
    : DSP(in_channels, output_channel_count(layer_arrays, with_head, head), expected_sample_rate),
      condition_dsp_(std::move(condition_dsp)), raw_config_(std::move(raw_config)), head_scale_(head_scale) {
    if (condition_dsp_ && condition_dsp_->get_in_channels() != in_channels)
        throw std::runtime_error("input channels of WaveNet (" + to_string(in_channels) +
                                 ") don't match input channels of condition DSP (" +
                                 to_string(condition_dsp_->get_in_channels()) + "!\n");
    // with_head and head have to agree: a flag without a configuration and a configuration without
    // the flag are both refused.
    if (with_head) {
        if (!head)
            throw std::runtime_error("WaveNet: with_head is true but head configuration is missing");
        if (layer_arrays.back().head_size != head->in_channels)
            throw std::runtime_error("WaveNet head in_channels (" + to_string(head->in_channels) +
                                     ") must match last layer array head_size (" +
                                     to_string(layer_arrays.back().head_size) + ")");
    } else if (head) {
        throw std::runtime_error("WaveNet: head configuration provided but with_head is false");
    }
    for (size_t i = 0; i < layer_arrays.size(); ++i) {
        if (condition_dsp_ && condition_dsp_->get_out_channels() != layer_arrays[i].condition_size)
            throw std::runtime_error("condition_size of layer " + to_string(i) + " (" +
                                     to_string(layer_arrays[i].condition_size) +
                                     ") doesn't match output channels of condition DSP (" +
                                     to_string(condition_dsp_->get_out_channels()) + "!\n");
        // A second condition on the preceding head_size, next to the one in validate_shapes: it
        // has to equal this array's channels as well as its head input channels.
        if (i > 0 && layer_arrays[i - 1].head_size != layer_arrays[i].channels)
            throw std::runtime_error("channels of layer " + to_string(i) + " (" +
                                     to_string(layer_arrays[i].channels) +
                                     ") doesn't match head_size of preceding layer (" +
                                     to_string(layer_arrays[i - 1].head_size) + "!\n");
    }
    validate_shapes(in_channels, layer_arrays, head, condition_dsp_.get());
    // The count is known from the records alone: refuse a wrong list before allocating.
    const std::int64_t N = expected_weight_count(layer_arrays, head);
    const auto M = static_cast<std::int64_t>(weights.size());
    if (N > M)
        throw std::runtime_error("Weight mismatch: provided " + to_string(M) + " weights, but the model expects more.");
    if (N < M)
        throw std::runtime_error("Weight mismatch: assigned " + to_string(N) + " weights, but " + to_string(M) +
                                 " were provided.");
    // assign_weights reads expected_weights_, so it must be set before the call below.
    expected_weights_ = N;
    // The list is kept after loading because clone builds its copy from it.
    weights_ = std::move(weights);
    if (head)
        head_ = std::make_unique<Head>(*head);
    layer_arrays_.reserve(layer_arrays.size());
    for (const auto& p : layer_arrays)
        layer_arrays_.emplace_back(p);
    assign_weights(*this, weights_);
    // Sized once here so that process can fill in the channel pointers without allocating.
    in_ptrs_.resize(in_channels);
    compute_prewarm_samples();
}

// Passes one iterator through the arrays in order and then through the head. The count is compared
// first because nothing on the way checks the iterator against the end of the list, and a short
// list would be read past its end.
void assign_weights(WaveNet& model, const std::vector<float>& weights) {
    const std::int64_t N = model.expected_weights_;
    const auto M = static_cast<std::int64_t>(weights.size());
    if (N > M)
        throw std::runtime_error("Weight mismatch: provided " + to_string(M) + " weights, but the model expects more.");
    WeightIterator it = weights.begin();
    for (auto& array : model.layer_arrays_)
        array.set_weights(it);
    if (model.head_)
        model.head_->set_weights(it);
    // Replaces the head_scale given to the constructor, so the last value of the weight list is
    // the one used.
    model.head_scale_ = *it++;
    const auto assigned = static_cast<std::int64_t>(it - weights.begin());
    if (assigned < M)
        throw std::runtime_error("Weight mismatch: assigned " + to_string(assigned) + " weights, but " + to_string(M) +
                                 " were provided.");
}

// Adds the past frames of each stage to a start value of 1 for the current frame, or to the
// condition DSP's own prewarm length. Arrays reaching back 14 frames give 1 + 14 = 15. A head with
// one kernel of 3 reports 3 including the current frame, hence the - 1, and raises the total to
// 17.
void WaveNet::compute_prewarm_samples() {
    int n = condition_dsp_ ? condition_dsp_->prewarm_samples() : 1;
    for (const auto& array : layer_arrays_)
        n += array.get_receptive_field();
    if (head_)
        n += head_->get_receptive_field() - 1;
    prewarm_samples_ = n;
}

// The size is clamped before anything uses it, so the base class, the condition DSP, the arrays
// and the head agree on one block length. process cuts its input by that same length, which keeps
// each block within these buffers.
void WaveNet::set_max_buffer_size(int size) {
    size = std::clamp(size, 1, kMaxBufferFrames);
    DSP::set_max_buffer_size(size);
    input_.resize(condition_channel_count(), size);
    if (condition_dsp_) {
        condition_dsp_->set_max_buffer_size(size);
        const int in = condition_dsp_->get_in_channels(), out = condition_dsp_->get_out_channels();
        condition_.resize(out, size);
        condition_input_.resize(in);
        condition_output_.resize(out);
        condition_input_ptrs_.resize(in);
        condition_output_ptrs_.resize(out);
        for (int c = 0; c < in; ++c) {
            condition_input_[c].resize(size, 0.0);
            // resize may move the samples, so the pointer is taken again after it and not kept
            // from an earlier size.
            condition_input_ptrs_[c] = condition_input_[c].data();
        }
        for (int c = 0; c < out; ++c) {
            condition_output_[c].resize(size, 0.0);
            condition_output_ptrs_[c] = condition_output_[c].data();
        }
    } else {
        condition_.resize(condition_channel_count(), size);
    }
    for (auto& array : layer_arrays_)
        array.set_max_buffer_size(size);
    if (head_) {
        head_->set_max_buffer_size(size);
        head_input_.resize(head_->get_in_channels(), size);
    }
}

// Values below 2, including 0 and negatives, mean no scaling and are stored as 1.
void WaveNet::set_dilation_multiplier(int m) {
    dilation_multiplier_ = m < 2 ? 1 : m;
    if (condition_dsp_)
        condition_dsp_->set_dilation_multiplier(dilation_multiplier_);
    for (auto& array : layer_arrays_)
        array.set_dilation_multiplier(dilation_multiplier_);
    if (head_)
        head_->set_dilation_multiplier(dilation_multiplier_);
    // Comes last because the receptive fields are read back from the convolutions, which must have
    // been given the new multiplier by then.
    compute_prewarm_samples();
}

// The visiting order is condition DSP, arrays, head. Code that saves and restores through a
// visitor depends on it staying the same.
void WaveNet::visit_state(StateVisitor& visitor) {
    if (condition_dsp_)
        condition_dsp_->visit_state(visitor);
    for (auto& array : layer_arrays_)
        array.visit_state(visitor);
    if (head_)
        head_->visit_state(visitor);
}

void WaveNet::load_input(double** input, int n) {
    for (int c = 0; c < get_in_channels(); ++c)
        for (int t = 0; t < n; ++t)
            input_(c, t) = static_cast<float>(input[c][t]);
}

// The condition DSP takes double channel pointers, so the float input is widened into scratch
// channels and its result narrowed back into condition_. Needs input_ to be loaded for this block.
void WaveNet::compute_condition(int n) {
    if (!condition_dsp_) {
        condition_.leftCols(n) = input_.leftCols(n);
        return;
    }
    for (int c = 0; c < get_in_channels(); ++c)
        for (int t = 0; t < n; ++t)
            condition_input_[c][t] = input_(c, t);
    condition_dsp_->process(condition_input_ptrs_.data(), condition_output_ptrs_.data(), n);
    for (size_t c = 0; c < condition_output_.size(); ++c)
        for (int t = 0; t < n; ++t)
            condition_(static_cast<Eigen::Index>(c), t) = static_cast<float>(condition_output_[c][t]);
}

void WaveNet::run_arrays(int n) {
    for (size_t i = 0; i < layer_arrays_.size(); ++i) {
        // The first array takes the overload that clears the head sum; the others continue from
        // the head output of the array before.
        if (i == 0)
            layer_arrays_[0].process(input_, condition_, n);
        else
            layer_arrays_[i].process(layer_arrays_[i - 1].get_layer_outputs(), condition_,
                                     layer_arrays_[i - 1].get_head_outputs(), n);
    }
    if (head_) {
        // With a head, the scale is applied to what goes into it. The copy into head_input_ also
        // matters because the head changes its input in place.
        head_input_.leftCols(n) = layer_arrays_.back().get_head_outputs().leftCols(n) * head_scale_;
        head_->process(head_input_, n);
    }
}

// At least 1, so the offset in the process loops keeps moving forward.
int WaveNet::chunk_size() const { return std::max(1, get_max_buffer_size()); }

// Splits the call into blocks no longer than the buffers. With a chunk of 64, 150 frames run as
// 64, 64 and 22 at offsets 0, 64 and 128. The convolutions keep their history between blocks. A
// block's input is read in full before its output is written, so input and output may be the same
// channel buffers.
void WaveNet::process(double** input, double** output, int num_frames) {
    if (num_frames <= 0)
        return;
    if (get_max_buffer_size() == 0) {  // not sized yet: nothing can run without allocating
        for (int c = 0; c < get_out_channels(); ++c)
            std::fill(output[c], output[c] + num_frames, 0.0);
        return;
    }
    const int chunk = chunk_size();
    for (int offset = 0; offset < num_frames; offset += chunk) {
        const int n = std::min(chunk, num_frames - offset);
        for (int c = 0; c < get_in_channels(); ++c)
            in_ptrs_[c] = input[c] + offset;
        load_input(in_ptrs_.data(), n);
        compute_condition(n);
        run_arrays(n);
        const Eigen::MatrixXf& h = head_ ? head_->get_output() : layer_arrays_.back().get_head_outputs();
        // A head has already received the scaled signal, so scaling its output again would apply
        // the factor twice.
        const float scale = head_ ? 1.0f : head_scale_;
        for (int c = 0; c < get_out_channels(); ++c)
            for (int t = 0; t < n; ++t)
                output[c][offset + t] = static_cast<double>(scale * h(c, t));
    }
}

// Works like process for a single channel whose samples lie a fixed step apart, as in interleaved
// audio: with a stride of 2, frame 3 is read from input[6].
void WaveNet::process_strided(const double* input, int input_stride, double* output, int output_stride,
                              int num_frames) {
    if (get_in_channels() != 1 || get_out_channels() != 1)
        throw std::runtime_error("WaveNet::process_strided supports mono models only.");
    if (get_max_buffer_size() == 0 || num_frames <= 0)
        return;
    const int chunk = chunk_size();
    for (int offset = 0; offset < num_frames; offset += chunk) {
        const int n = std::min(chunk, num_frames - offset);
        // The index is computed in long long because frame times stride can exceed int: frame
        // 1500000000 at stride 2 is 3000000000.
        for (int t = 0; t < n; ++t)
            input_(0, t) = static_cast<float>(input[static_cast<long long>(offset + t) * input_stride]);
        compute_condition(n);
        run_arrays(n);
        const Eigen::MatrixXf& h = head_ ? head_->get_output() : layer_arrays_.back().get_head_outputs();
        const float scale = head_ ? 1.0f : head_scale_;
        for (int t = 0; t < n; ++t)
            output[static_cast<long long>(offset + t) * output_stride] = static_cast<double>(scale * h(0, t));
    }
}

// Rebuilds the model from its stored configuration and weights instead of copying members, so the
// copy gets a condition DSP and buffers of its own. Returns null when there is no configuration to
// build from. Neither the buffer size nor the convolution history is carried over, so the caller
// has to size the copy before using it.
std::unique_ptr<DSP> WaveNet::clone() const {
    if (raw_config_.is_null() || (raw_config_.is_structured() && raw_config_.empty()))
        return nullptr;
    WaveNetConfig config;
    parse_wavenet_config(config, raw_config_, get_expected_sample_rate());
    auto copy = std::make_unique<WaveNet>(config.in_channels, config.layer_arrays, config.head_scale, config.with_head,
                                          config.head, weights_, std::move(config.condition_dsp),
                                          get_expected_sample_rate(), raw_config_);
    // The multiplier is not part of the constructor's arguments, so it is set afterwards, which
    // also recomputes the prewarm length.
    copy->set_dilation_multiplier(dilation_multiplier_);
    return copy;
}

// Estimates memory without allocating, using the same clamp as set_max_buffer_size so both speak
// of the same block length. Mono without a condition DSP at 64 frames: input_ and condition_ take
// 128 floats and the silence 128 doubles, so 512 + 1024 = 1536 bytes, plus arrays and head.
std::int64_t WaveNet::reset_bytes(int m, int max_buffer_size) const {
    const std::int64_t n = std::clamp(max_buffer_size, 1, kMaxBufferFrames);
    const int frames = static_cast<int>(n);
    std::int64_t floats = sat_mul(condition_channel_count(), n);  // input_
    std::int64_t doubles = sat_mul(get_in_channels() + get_out_channels(), n);  // prewarm's silence
    std::int64_t bytes = 0;
    if (condition_dsp_) {
        const int in = condition_dsp_->get_in_channels(), out = condition_dsp_->get_out_channels();
        // condition_ holds the DSP's output as float; the scratch channels on either side of the
        // DSP are counted as doubles below.
        floats = sat_add(floats, sat_mul(out, n));
        doubles = sat_add(doubles, sat_mul(in + out, n));
        bytes = condition_dsp_->reset_bytes(m, frames);
    } else {
        floats = sat_add(floats, sat_mul(condition_channel_count(), n));
    }
    for (const auto& array : layer_arrays_)
        bytes = sat_add(bytes, array.reset_bytes(m, frames));
    if (head_) {
        bytes = sat_add(bytes, head_->reset_bytes(m, frames));
        floats = sat_add(floats, sat_mul(head_->get_in_channels(), n));
    }
    return sat_add(bytes, sat_add(sat_mul(floats, sizeof(float)), sat_mul(doubles, sizeof(double))));
}

} // namespace nam::wavenet
