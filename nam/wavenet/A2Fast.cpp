#include "nam/wavenet/A2Fast.h"

#include "nam/Limits.h"
#include "nam/kernels/ActivationKernels.h"
#include "nam/kernels/Gemm.h"
#include "platform/CpuFeatures.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace nam::wavenet::a2_fast {

namespace {

using nlohmann::json;

constexpr int kA2Layers = 23;
constexpr int kA2KernelSizes[kA2Layers] = {6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 15, 15, 6, 6, 6, 6, 6, 6, 6};
constexpr int kA2Dilations[kA2Layers] = {1, 3, 7, 17, 41, 101, 239, 1, 3, 7, 17, 41, 101, 239,
                                         1, 13, 1, 3, 7, 17, 41, 101, 239};
constexpr int kA2HeadTaps = 16;
// Sum over the layers of (kernel size - 1) x dilation, plus the head's 15 taps back.
constexpr int kA2LookBack = 6331 + kA2HeadTaps - 1;
constexpr float kA2Slope = 0.01f;

// The A2 table `want` as a JSON array of exactly 23 integers (a float such as 6.0 fails).
bool is_a2_int_table(const json& layer, const char* key, const int (&want)[kA2Layers]) {
    const auto it = layer.find(key);
    if (it == layer.end() || !it->is_array() || it->size() != kA2Layers)
        return false;
    for (int i = 0; i < kA2Layers; ++i) {
        const json& e = (*it)[static_cast<size_t>(i)];
        if (!e.is_number_integer() || e.get<long long>() != want[i])
            return false;
    }
    return true;
}

bool is_absent_or_null(const json& object, const char* key) {
    const auto it = object.find(key);
    return it == object.end() || it->is_null();
}

// A FiLM key that leaves the feature off: absent, null, false or {"active": false}.
bool film_is_off(const json& layer, const char* key) {
    const auto it = layer.find(key);
    if (it == layer.end() || it->is_null())
        return true;
    if (it->is_boolean())
        return !it->get<bool>();
    if (it->is_object())
        return !it->value("active", false);
    return false;
}

} // namespace

bool matches_a2_shape(const json& config, int* channels) {
    // 1. One layer array.
    if (!config.is_object())
        return false;
    const auto layers = config.find("layers");
    if (layers == config.end() || !layers->is_array() || layers->size() != 1)
        return false;
    const json& layer = (*layers)[0];
    // 2-4. No post-stack head, a numeric head scale (its value comes from the weights), mono in.
    if (!is_absent_or_null(config, "head"))
        return false;
    const auto scale = config.find("head_scale");
    if (scale == config.end() || !scale->is_number())
        return false;
    if (config.value("in_channels", 1) != 1)
        return false;
    // 5-6. The model input is the condition; N channels, no bottleneck.
    if (layer.value("input_size", 0) != 1 || layer.value("condition_size", 0) != 1)
        return false;
    const int n = layer.value("channels", 0);
    if (n != layer.value("bottleneck", 0) || (n != 3 && n != 8))
        return false;
    // 7-9. The A2 tables and LeakyReLU(0.01) on every layer.
    if (!is_a2_int_table(layer, "kernel_sizes", kA2KernelSizes) || !is_a2_int_table(layer, "dilations", kA2Dilations))
        return false;
    const auto act = layer.find("activation");
    if (act == layer.end() || !act->is_array() || act->size() != kA2Layers)
        return false;
    for (const json& a : *act) {
        if (!a.is_object() || a.value("type", std::string()) != "LeakyReLU")
            return false;
        const float slope = a.value("negative_slope", 0.0f);
        if (!(std::fabs(slope - 0.01f) <= 1e-7f))
            return false;
    }
    // 10-11. No gating.
    const auto gating = layer.find("gating_mode");
    if (gating != layer.end() && !gating->is_null()) {
        if (!gating->is_array())
            return false;
        for (const json& g : *gating)
            if (!g.is_string() || g.get<std::string>() != "none")
                return false;
        if (gating->size() != kA2Layers)
            return false;
    }
    const auto secondary = layer.find("secondary_activation");
    if (secondary != layer.end() && !secondary->is_null()) {
        if (!secondary->is_array())
            return false;
        for (const json& s : *secondary)
            if (!s.is_null())
                return false;
        if (secondary->size() != kA2Layers)
            return false;
    }
    // 12-14. No head 1x1; an ungrouped layer 1x1; a 16-tap head with one output and a bias.
    const auto head1x1 = layer.find("head1x1");
    if (head1x1 != layer.end() && head1x1->is_object() && head1x1->value("active", false))
        return false;
    const auto layer1x1 = layer.find("layer1x1");
    if (layer1x1 == layer.end() || !layer1x1->is_object() || !layer1x1->value("active", false) ||
        layer1x1->value("groups", 1) != 1)
        return false;
    const auto head = layer.find("head");
    if (head == layer.end() || !head->is_object() || head->value("out_channels", 0) != 1 ||
        head->value("kernel_size", 0) != kA2HeadTaps || !head->value("bias", false))
        return false;
    // 15-17. No FiLM, no grouping, no slimming.
    for (const char* key : {"conv_pre_film", "conv_post_film", "input_mixin_pre_film", "input_mixin_post_film",
                            "activation_pre_film", "activation_post_film", "layer1x1_post_film", "head1x1_post_film"})
        if (!film_is_off(layer, key))
            return false;
    if (layer.value("groups_input", 1) != 1 || layer.value("groups_input_mixin", 1) != 1)
        return false;
    if (!is_absent_or_null(layer, "slimmable"))
        return false;
    if (channels != nullptr)
        *channels = n;
    return true;
}

namespace {

// One layer: the dilated convolution's taps and bias, the input mixin and the layer 1x1
// (all shared between clones and never changed after construction), and the ring of the
// layer's recent inputs. Frames are N floats; matrices column-major.
template <int N>
struct A2FastLayer {
    int kernel_size = 0;
    int dilation = 0;
    int span = 0;
    std::shared_ptr<const std::vector<float>> conv_weight;  // tap-major N x N matrices
    std::shared_ptr<const std::array<float, N>> conv_bias;
    std::shared_ptr<const std::array<float, N>> mixin_weight;
    std::shared_ptr<const std::array<float, N * N>> layer1x1_weight;
    std::shared_ptr<const std::array<float, N>> layer1x1_bias;
    std::vector<float> history;  // (capacity + max block) frames: the ring and its mirror tail
    int capacity = 0;
    int mask = 0;
    int write_pos = 0;
};

int a2_ring_capacity(int frames) {
    int c = 1;
    while (c < frames)
        c *= 2;
    return c;
}

// Writes n frames at `pos` of a ring of `capacity` frames whose first `mirror` frames are
// repeated after its end, so a run of up to `mirror` frames starting anywhere in the ring
// reads without wrapping. Only the mirrored frames this write touched are copied again.
template <int N>
int a2_ring_write(float* ring, int capacity, int mirror, int pos, const float* src, int n) {
    const int first = std::min(capacity - pos, n);
    std::memcpy(ring + static_cast<size_t>(pos) * N, src, sizeof(float) * N * static_cast<size_t>(first));
    const int rest = n - first;
    if (rest > 0)
        std::memcpy(ring, src + static_cast<size_t>(first) * N, sizeof(float) * N * static_cast<size_t>(rest));
    const int hi = std::min(pos + first, mirror);
    if (pos < hi)
        std::memcpy(ring + static_cast<size_t>(capacity + pos) * N, ring + static_cast<size_t>(pos) * N,
                    sizeof(float) * N * static_cast<size_t>(hi - pos));
    const int wrapped = std::min(rest, mirror);
    if (wrapped > 0)
        std::memcpy(ring + static_cast<size_t>(capacity) * N, ring, sizeof(float) * N * static_cast<size_t>(wrapped));
    return (pos + n) & (capacity - 1);
}

template <int N>
class A2FastModel final : public DSP {
public:
    A2FastModel(std::shared_ptr<const std::vector<float>> weights, double expected_sample_rate)
        : DSP(1, 1, expected_sample_rate) {
        if (!weights)
            throw std::runtime_error("A2FastModel: null shared weight vector");
        std::vector<float> copy(*weights);
        weights.reset();
        for (int i = 0; i < kA2Layers; ++i) {
            layers_[i].kernel_size = kA2KernelSizes[i];
            layers_[i].dilation = kA2Dilations[i];
            layers_[i].span = (kA2KernelSizes[i] - 1) * kA2Dilations[i];
        }
        read_weight_stream(copy);
        apply_dilation_multiplier();
    }

    bool supports_process_strided() const override { return true; }

    void process(double** input, double** output, int num_frames) override {
        process_strided(input[0], 1, output[0], 1, num_frames);
    }

    void process_strided(const double* input, int input_stride, double* output, int output_stride,
                         int num_frames) override {
        if (num_frames <= 0)
            return;
        // A model never sized takes the first block's size (it starts from silence then);
        // a prepared one runs a longer block in pieces of its maximum, never allocating.
        if (get_max_buffer_size() <= 0)
            set_max_buffer_size(num_frames);
        const int most = get_max_buffer_size();
        for (int done = 0; done < num_frames; done += most) {
            const int n = std::min(most, num_frames - done);
            run_block(input + static_cast<long>(done) * input_stride, input_stride,
                      output + static_cast<long>(done) * output_stride, output_stride, n);
        }
    }

    void set_dilation_multiplier(int m) override {
        dilation_multiplier_ = m < 1 ? 1 : m;
        apply_dilation_multiplier();
        // The rings are sized for the spans: longer spans on the old rings would read past
        // them, so a sized model is sized again (and cleared, as the reset that follows does).
        if (get_max_buffer_size() > 0)
            set_max_buffer_size(get_max_buffer_size());
    }

    std::int64_t reset_bytes(int m, int n) const override {
        const std::int64_t mult = m < 1 ? 1 : m;
        const std::int64_t frames = std::max(n, 0);
        std::int64_t floats = sat_add(sat_mul(3 * N, frames), sat_mul(2, frames));
        auto ring = [&](std::int64_t span) {
            const std::int64_t want = sat_add(frames, sat_mul(span, mult));
            std::int64_t c = 1;
            while (c < want && c < (std::int64_t{1} << 40))
                c *= 2;
            // The ring, and the frame the pre-warmed copy keeps of it.
            floats = sat_add(floats, sat_add(sat_mul(N, sat_add(frames, c)), N));
        };
        for (int i = 0; i < kA2Layers; ++i)
            ring(std::int64_t{kA2KernelSizes[i] - 1} * kA2Dilations[i]);
        ring(kA2HeadTaps - 1);
        return sat_mul(floats, sizeof(float));
    }

    std::unique_ptr<DSP> clone() const override {
        return std::unique_ptr<DSP>(new A2FastModel(*this, CloneTag{}));
    }

    int prewarm_samples() override { return prewarm_count_; }

    // Every ring whole (its mirrored tail too), frame by frame, with its write position.
    void visit_state(StateVisitor& visitor) override {
        for (A2FastLayer<N>& layer : layers_)
            visit_ring(visitor, layer.history, layer.mask, layer.write_pos);
        visit_ring(visitor, head_history_, head_mask_, head_write_pos_);
    }

    void set_max_buffer_size(int n) override {
        DSP::set_max_buffer_size(n);
        const size_t frames = static_cast<size_t>(std::max(n, 0));
        residual_.assign(frames * N, 0.0f);
        head_sum_.assign(frames * N, 0.0f);
        layer_out_.assign(frames * N, 0.0f);
        input_f32_.assign(frames, 0.0f);
        output_f32_.assign(frames, 0.0f);
        for (A2FastLayer<N>& layer : layers_) {
            layer.capacity = a2_ring_capacity(std::max(n, 0) + layer.span);
            layer.mask = layer.capacity - 1;
            layer.history.assign((frames + static_cast<size_t>(layer.capacity)) * N, 0.0f);
            layer.write_pos = layer.span & layer.mask;
        }
        head_capacity_ = a2_ring_capacity(std::max(n, 0) + (kA2HeadTaps - 1) * head_dilation_);
        head_mask_ = head_capacity_ - 1;
        head_history_.assign((frames + static_cast<size_t>(head_capacity_)) * N, 0.0f);
        head_write_pos_ = ((kA2HeadTaps - 1) * head_dilation_) & head_mask_;
    }

private:
    struct CloneTag {};

    static void visit_ring(StateVisitor& visitor, std::vector<float>& ring, int mask, int& write_pos) {
        if (!ring.empty())
            visitor.history(ring.data(), N, 1, ring.size() / N, N, static_cast<std::size_t>((write_pos - 1) & mask));
        visitor.ints(&write_pos, 1);
    }

    // Shares the weights; buffers start empty, so the clone's first reset (or first block)
    // sizes and clears them: a clone always starts from silence.
    A2FastModel(const A2FastModel& other, CloneTag)
        : DSP(1, 1, other.get_expected_sample_rate()), rechannel_weight_(other.rechannel_weight_),
          head_weight_(other.head_weight_), head_bias_(other.head_bias_), head_scale_(other.head_scale_),
          dilation_multiplier_(other.dilation_multiplier_), head_dilation_(other.head_dilation_),
          prewarm_count_(other.prewarm_count_) {
        for (int i = 0; i < kA2Layers; ++i) {
            const A2FastLayer<N>& from = other.layers_[i];
            A2FastLayer<N>& to = layers_[i];
            to.kernel_size = from.kernel_size;
            to.dilation = from.dilation;
            to.span = from.span;
            to.conv_weight = from.conv_weight;
            to.conv_bias = from.conv_bias;
            to.mixin_weight = from.mixin_weight;
            to.layer1x1_weight = from.layer1x1_weight;
            to.layer1x1_bias = from.layer1x1_bias;
        }
    }

    float next_weight() {
        if (cursor_ >= stream_end_)
            throw std::runtime_error("A2FastModel: weight stream exhausted");
        return *cursor_++;
    }

    // The general WaveNet's order: rechannel, per layer the dilated convolution (output,
    // input, tap), its bias, the mixin, the layer 1x1 (output, input) and its bias, then the
    // head (input, tap), its bias and the head scale.
    void read_weight_stream(const std::vector<float>& weights) {
        cursor_ = weights.data();
        stream_end_ = weights.data() + weights.size();
        auto rechannel = std::make_shared<std::array<float, N>>();
        for (int o = 0; o < N; ++o)
            (*rechannel)[o] = next_weight();
        rechannel_weight_ = rechannel;
        for (A2FastLayer<N>& layer : layers_) {
            const int K = layer.kernel_size;
            auto conv = std::make_shared<std::vector<float>>(static_cast<size_t>(K) * N * N, 0.0f);
            for (int o = 0; o < N; ++o)
                for (int c = 0; c < N; ++c)
                    for (int k = 0; k < K; ++k)
                        (*conv)[static_cast<size_t>(k) * N * N + c * N + o] = next_weight();
            auto bias = std::make_shared<std::array<float, N>>();
            for (int o = 0; o < N; ++o)
                (*bias)[o] = next_weight();
            auto mixin = std::make_shared<std::array<float, N>>();
            for (int o = 0; o < N; ++o)
                (*mixin)[o] = next_weight();
            auto l1 = std::make_shared<std::array<float, N * N>>();
            for (int o = 0; o < N; ++o)
                for (int c = 0; c < N; ++c)
                    (*l1)[c * N + o] = next_weight();
            auto l1_bias = std::make_shared<std::array<float, N>>();
            for (int o = 0; o < N; ++o)
                (*l1_bias)[o] = next_weight();
            layer.conv_weight = conv;
            layer.conv_bias = bias;
            layer.mixin_weight = mixin;
            layer.layer1x1_weight = l1;
            layer.layer1x1_bias = l1_bias;
        }
        auto head = std::make_shared<std::array<float, kA2HeadTaps * N>>();
        for (int c = 0; c < N; ++c)
            for (int t = 0; t < kA2HeadTaps; ++t)
                (*head)[t * N + c] = next_weight();
        head_weight_ = head;
        head_bias_ = std::make_shared<const float>(next_weight());
        head_scale_ = std::make_shared<const float>(next_weight());
        const std::ptrdiff_t left = stream_end_ - cursor_;
        cursor_ = stream_end_ = nullptr;
        if (left > 0)
            throw std::runtime_error("A2FastModel: weight stream has " + std::to_string(left * 4) + " trailing bytes");
    }

    void apply_dilation_multiplier() {
        const int m = dilation_multiplier_;
        for (int i = 0; i < kA2Layers; ++i) {
            layers_[i].dilation = kA2Dilations[i] * m;
            layers_[i].span = (kA2KernelSizes[i] - 1) * kA2Dilations[i] * m;
        }
        head_dilation_ = m;
        prewarm_count_ = kA2LookBack * m;
    }

    void run_block(const double* input, int input_stride, double* output, int output_stride, int n) {
        const std::array<float, N>& rechannel = *rechannel_weight_;
        for (int j = 0; j < n; ++j) {
            const float v = static_cast<float>(input[static_cast<long>(j) * input_stride]);
            input_f32_[j] = v;
            for (int o = 0; o < N; ++o)
                residual_[static_cast<size_t>(j) * N + o] = v * rechannel[o];
        }
        std::fill(head_sum_.begin(), head_sum_.begin() + static_cast<long>(n) * N, 0.0f);
        for (A2FastLayer<N>& layer : layers_)
            process_layer(layer, n);
        process_head(n);
        for (int j = 0; j < n; ++j)
            output[static_cast<long>(j) * output_stride] = static_cast<double>(output_f32_[j]);
    }

    void process_layer(A2FastLayer<N>& layer, int n) {
        layer.write_pos = a2_ring_write<N>(layer.history.data(), layer.capacity, get_max_buffer_size(),
                                           layer.write_pos, residual_.data(), n);
        if (layer.kernel_size == 6)
            run_layer<6>(layer, n);
        else if (layer.kernel_size == 15)
            run_layer<15>(layer, n);
        else
            throw std::runtime_error("A2FastModel: unexpected kernel_size " + std::to_string(layer.kernel_size));
    }

    // z = bias + sum of the taps + mixin x input; activated; added to the head sum and,
    // through the layer 1x1, to the residual. The taps are one pass of the matrix kernel,
    // each reading its n frames as one run of the ring.
    template <int K>
    void run_layer(A2FastLayer<N>& layer, int n) {
        kernels::GemmTerm terms[K];
        const float* w = layer.conv_weight->data();
        for (int k = 0; k < K; ++k) {
            const int start = (layer.write_pos - n - (K - 1 - k) * layer.dilation) & layer.mask;
            terms[k] = kernels::GemmTerm{w + static_cast<size_t>(k) * N * N, N,
                                         layer.history.data() + static_cast<size_t>(start) * N, N};
        }
        float* z = layer_out_.data();
        kernels::GemmSum(N, N, terms, K, layer.conv_bias->data(), z, N, n, false);
        const std::array<float, N>& mixin = *layer.mixin_weight;
        for (int j = 0; j < n; ++j) {
            const float v = input_f32_[j];
            for (int o = 0; o < N; ++o)
                z[j * N + o] += mixin[o] * v;
        }
        if (tonewell::platform::UseAvx2Fma())
            kernels::LeakyReluAvx2(z, n * N, kA2Slope);
        else
            kernels::LeakyReluPortable(z, n * N, kA2Slope);
        float* sum = head_sum_.data();
        for (int i = 0; i < n * N; ++i)
            sum[i] += z[i];
        const kernels::GemmTerm out{layer.layer1x1_weight->data(), N, z, N};
        kernels::GemmSum(N, N, &out, 1, layer.layer1x1_bias->data(), residual_.data(), N, n, true);
    }

    void process_head(int n) {
        head_write_pos_ = a2_ring_write<N>(head_history_.data(), head_capacity_, get_max_buffer_size(),
                                           head_write_pos_, head_sum_.data(), n);
        kernels::GemmTerm terms[kA2HeadTaps];
        for (int t = 0; t < kA2HeadTaps; ++t) {
            const int start = (head_write_pos_ - n - (kA2HeadTaps - 1 - t) * head_dilation_) & head_mask_;
            terms[t] = kernels::GemmTerm{head_weight_->data() + t * N, 1,
                                         head_history_.data() + static_cast<size_t>(start) * N, N};
        }
        kernels::GemmSum(1, N, terms, kA2HeadTaps, head_bias_.get(), output_f32_.data(), 1, n, false);
        const float scale = *head_scale_;
        for (int j = 0; j < n; ++j)
            output_f32_[j] *= scale;
    }

    std::array<A2FastLayer<N>, kA2Layers> layers_;
    std::shared_ptr<const std::array<float, N>> rechannel_weight_;
    std::shared_ptr<const std::array<float, kA2HeadTaps * N>> head_weight_;
    std::shared_ptr<const float> head_bias_ = std::make_shared<const float>(0.0f);
    std::shared_ptr<const float> head_scale_ = std::make_shared<const float>(1.0f);
    int dilation_multiplier_ = 1;
    int head_dilation_ = 1;
    std::vector<float> head_history_;
    int head_capacity_ = 0;
    int head_mask_ = 0;
    int head_write_pos_ = 0;
    std::vector<float> residual_;
    std::vector<float> head_sum_;
    std::vector<float> layer_out_;
    std::vector<float> input_f32_;
    std::vector<float> output_f32_;
    int prewarm_count_ = kA2LookBack;
    // The weight stream, during construction only.
    const float* cursor_ = nullptr;
    const float* stream_end_ = nullptr;
};

class A2FastConfig final : public ModelConfig {
public:
    explicit A2FastConfig(int channels) : channels_(channels) {}

    std::unique_ptr<DSP> create(std::vector<float> weights, double sample_rate) override {
        auto shared = std::make_shared<const std::vector<float>>(std::move(weights));
        weights = std::vector<float>();
        std::unique_ptr<DSP> model;
        if (channels_ == 3)
            model = std::make_unique<A2FastModel<3>>(std::move(shared), sample_rate);
        else if (channels_ == 8)
            model = std::make_unique<A2FastModel<8>>(std::move(shared), sample_rate);
        else
            throw std::runtime_error("A2FastConfig: unsupported channel count " + std::to_string(channels_));
        return model;
    }

private:
    int channels_;
};

} // namespace

std::unique_ptr<ModelConfig> create_a2_fast_config(const json& config, double) {
    int channels = 0;
    if (!matches_a2_shape(config, &channels))
        throw std::runtime_error("create_a2_fast_config: config does not match A2 shape");
    return std::make_unique<A2FastConfig>(channels);
}

} // namespace nam::wavenet::a2_fast
