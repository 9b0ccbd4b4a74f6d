/*
 * Runs one fixed WaveNet shape, a single layer array with 3 or 8 channels and mono input and
 * output, with its sizes known at compile time. matches_a2_shape decides whether a config
 * qualifies, and A2FastConfig builds the model for its channel count. Weights are unpacked once
 * into an immutable block that clones share, while each model owns its history rings and scratch
 * buffers. A call goes through process_strided, run_block, the layers in order and then the head.
 * set_max_buffer_size must run before processing and again after a change of dilation multiplier;
 * until then the output is silence.
 */
#include "nam/wavenet/a2_fast/A2Fast.h"

#include "platform/CpuFeatures.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <immintrin.h>
#include <stdexcept>
#include <string>
#include <vector>

namespace nam::wavenet::a2_fast {

namespace {

using nlohmann::json;

bool is_integer(const json& v) { return v.is_number_integer(); }

// Demands JSON integers: an entry 6.0 is stored as a float and does not match, even if the values
// are equal. The size test comes first so that the indexing stays in range.
bool table_matches(const json& layer, const char* key, const int* table) {
    const auto it = layer.find(key);
    if (it == layer.end() || !it->is_array() || it->size() != kLayerCount)
        return false;
    for (int i = 0; i < kLayerCount; ++i) {
        const json& e = (*it)[i];
        if (!is_integer(e) || e.get<long long>() != table[i])
            return false;
    }
    return true;
}

bool film_inactive(const json& layer, const char* key) {
    const auto it = layer.find(key);
    if (it == layer.end() || it->is_null() || (it->is_boolean() && !it->get<bool>()))
        return true;
    if (it->is_object())
        return !it->value("active", false);
    return false;
}

// All weights of one model, immutable after construction and shared by clones.
template <int N>
struct A2Weights {
    // Matrices are stored column by column, the N outputs of one input channel side by side, so a
    // tap is applied by adding scaled columns. With N = 3, tap 1, input 2, output 0 sits at 1*9 +
    // 2*3 + 0 = 15.
    struct Layer {
        std::vector<float> conv;  // K x N x N, element (o, c) of tap k at k*N*N + c*N + o
        std::array<float, N> conv_bias{};
        std::array<float, N> mixin{};
        std::array<float, N * N> layer1x1{};  // (o, c) at c*N + o
        std::array<float, N> layer1x1_bias{};
    };
    std::array<Layer, kLayerCount> layers;
    std::array<float, N> rechannel{};
    std::array<float, kHeadTaps * N> head{};  // tap t, channel c at t*N + c
    float head_bias = 0.0f;
    float head_scale = 1.0f;
};

// Reads the flat list strictly in order and demands that it is used up: next throws past the end
// and finish throws when anything is left. It keeps a reference, so the vector must outlive it.
class WeightStream {
public:
    explicit WeightStream(const std::vector<float>& w) : w_(w) {}
    float next() {
        if (pos_ >= w_.size())
            throw std::runtime_error("A2FastModel: weight stream exhausted");
        return w_[pos_++];
    }
    void finish() const {
        if (pos_ < w_.size())
            throw std::runtime_error("A2FastModel: weight stream has " + std::to_string(4 * (w_.size() - pos_)) +
                                     " trailing bytes");
    }

private:
    const std::vector<float>& w_;
    size_t pos_ = 0;
};

// The nesting of the loops defines the order of the list, which differs from the order in memory:
// for the convolutions the tap index runs fastest in the list, while memory groups by tap.
// Swapping loops would put weights in the wrong places without an error, because the count still
// fits.
template <int N>
std::shared_ptr<const A2Weights<N>> read_weight_stream(const std::vector<float>& weights) {
    auto w = std::make_shared<A2Weights<N>>();
    WeightStream s(weights);
    for (int o = 0; o < N; ++o)
        w->rechannel[o] = s.next();
    for (int i = 0; i < kLayerCount; ++i) {
        auto& L = w->layers[i];
        const int K = kKernelSizes[i];
        L.conv.assign(static_cast<size_t>(K) * N * N, 0.0f);
        for (int o = 0; o < N; ++o)
            for (int c = 0; c < N; ++c)
                for (int k = 0; k < K; ++k)
                    L.conv[k * N * N + c * N + o] = s.next();
        for (int o = 0; o < N; ++o)
            L.conv_bias[o] = s.next();
        for (int o = 0; o < N; ++o)
            L.mixin[o] = s.next();
        for (int o = 0; o < N; ++o)
            for (int c = 0; c < N; ++c)
                L.layer1x1[c * N + o] = s.next();
        for (int o = 0; o < N; ++o)
            L.layer1x1_bias[o] = s.next();
    }
    // The list holds all taps of channel 0, then those of channel 1; memory keeps the channels of
    // one tap together, like a frame in the ring.
    for (int c = 0; c < N; ++c)
        for (int t = 0; t < kHeadTaps; ++t)
            w->head[t * N + c] = s.next();
    w->head_bias = s.next();
    w->head_scale = s.next();
    s.finish();
    return w;
}

// Smallest power of two not below n, which lets Ring wrap with a mask instead of a division: 364
// gives 512, and 512 stays 512.
int pow2_at_least(long long n) {
    long long c = 1;
    while (c < n)
        c *= 2;
    return static_cast<int>(c);
}

// z += W_k x h for one frame: the vector twin of the scalar loop in run_layer.
__attribute__((target("avx2,fma"))) void accumulate_tap8_avx2(float* z, const float* W, const float* h) {
    __m256 acc = _mm256_loadu_ps(z);
    for (int c = 0; c < 8; ++c)
        acc = _mm256_fmadd_ps(_mm256_loadu_ps(W + c * 8), _mm256_set1_ps(h[c]), acc);
    _mm256_storeu_ps(z, acc);
}

template <int N>
void accumulate_tap_scalar(float* z, const float* W, const float* h) {
    for (int c = 0; c < N; ++c) {
        const float hc = h[c];
        for (int o = 0; o < N; ++o)
            z[o] += W[c * N + o] * hc;
    }
}

// Each layer adds its activated output to head_sum_ and its 1x1 output to residual_, which is the
// next layer's input. Buffers hold N floats per frame, so channel o of frame j is at j*N + o.
template <int N>
class A2FastModel : public DSP {
public:
    A2FastModel(std::shared_ptr<const std::vector<float>> weights, double expected_sample_rate)
        : DSP(1, 1, expected_sample_rate) {
        if (!weights)
            throw std::runtime_error("A2FastModel: null shared weight vector");
        weights_ = read_weight_stream<N>(*weights);
        apply_dilation_multiplier();
    }

    bool supports_process_strided() const override { return true; }
    int prewarm_samples() override { return prewarm_count_; }

    void process(double** input, double** output, int num_frames) override {
        process_strided(input[0], 1, output[0], 1, num_frames);
    }

    // Values below 1 become 1. Spans change at once but the rings do not, so after going from 1 to
    // 2 the test in process_strided gives silence until set_max_buffer_size runs again.
    void set_dilation_multiplier(int m) override {
        dilation_multiplier_ = m < 1 ? 1 : m;
        apply_dilation_multiplier();
    }

    // Sizes all buffers for blocks of up to n frames and zeroes the history, so it also resets the
    // model. The size is clamped to 1 to 65536. It allocates, so keep it off the audio thread.
    void set_max_buffer_size(int n) override {
        n = std::clamp(n, 1, 1 << 16);
        DSP::set_max_buffer_size(n);
        residual_.assign(static_cast<size_t>(n) * N, 0.0f);
        head_sum_.assign(static_cast<size_t>(n) * N, 0.0f);
        input_f32_.assign(n, 0.0f);
        output_f32_.assign(n, 0.0f);
        for (auto& r : rings_) {
            // A block needs its n new frames plus span older ones: n = 64 and span = 300 need 364,
            // so the capacity becomes 512.
            r.capacity = pow2_at_least(static_cast<long long>(n) + r.span);
            r.history.assign(static_cast<size_t>(n + r.capacity) * N, 0.0f);
            // With this start the oldest tap of the first block reads from frame 0, among the
            // zeros.
            r.write_pos = r.span;
        }
        head_.capacity = pow2_at_least(static_cast<long long>(n) + (kHeadTaps - 1) * head_dilation_);
        head_.history.assign(static_cast<size_t>(n + head_.capacity) * N, 0.0f);
        head_.write_pos = (kHeadTaps - 1) * head_dilation_;
        sized_multiplier_ = dilation_multiplier_;
    }

    // The copy shares the weights and takes the multiplier, but not the history or the buffers, so
    // it stays silent until its own set_max_buffer_size call.
    std::unique_ptr<DSP> clone() const override {
        auto copy = std::unique_ptr<A2FastModel>(new A2FastModel(weights_, get_expected_sample_rate()));
        copy->dilation_multiplier_ = dilation_multiplier_;
        copy->apply_dilation_multiplier();
        return copy;
    }

    // Blocks longer than the prepared maximum run in chunks of it; an unsized model is
    // silent rather than allocating here.
    void process_strided(const double* input, int input_stride, double* output, int output_stride,
                         int num_frames) override {
        if (num_frames <= 0)
            return;
        if (get_max_buffer_size() == 0 || sized_multiplier_ != dilation_multiplier_) {
            for (int j = 0; j < num_frames; ++j)
                output[static_cast<long long>(j) * output_stride] = 0.0;
            return;
        }
        const int chunk = get_max_buffer_size();
        // With a maximum of 512, 1200 frames run as 512, 512 and 176. The history carries over
        // between chunks, so the split does not change the result.
        for (int off = 0; off < num_frames; off += chunk) {
            const int n = std::min(chunk, num_frames - off);
            run_block(input + static_cast<long long>(off) * input_stride, input_stride,
                      output + static_cast<long long>(off) * output_stride, output_stride, n);
        }
    }

private:
    A2FastModel(std::shared_ptr<const A2Weights<N>> w, double rate) : DSP(1, 1, rate), weights_(std::move(w)) {
        apply_dilation_multiplier();
    }

    struct Ring {
        int kernel_size = 0, dilation = 1, span = 0;
        std::vector<float> history;
        int capacity = 0, write_pos = 0;
        int mask() const { return capacity - 1; }
        // Writes n frames and mirrors ring frames [0, B) behind the ring end.
        void write(const float* frames, int n, int max_block) {
            // With capacity 8, write_pos 6 and n 5, two frames go to 6 and 7, three go to 0, 1 and
            // 2, and write_pos becomes 11 & 7 = 3.
            const int first = std::min(capacity - write_pos, n);
            std::copy(frames, frames + static_cast<size_t>(first) * N, history.data() + static_cast<size_t>(write_pos) * N);
            if (n > first)
                std::copy(frames + static_cast<size_t>(first) * N, frames + static_cast<size_t>(n) * N, history.data());
            // Lets a reader run up to max_block - 1 frames past the end without wrapping. It must
            // follow both copies above, since new frames may lie in the mirrored part.
            std::copy(history.data(), history.data() + static_cast<size_t>(max_block) * N,
                      history.data() + static_cast<size_t>(capacity) * N);
            write_pos = (write_pos + n) & mask();
        }
    };

    void apply_dilation_multiplier() {
        const int m = dilation_multiplier_;
        for (int i = 0; i < kLayerCount; ++i) {
            rings_[i].kernel_size = kKernelSizes[i];
            rings_[i].dilation = kDilations[i] * m;
            rings_[i].span = (kKernelSizes[i] - 1) * kDilations[i] * m;
        }
        head_dilation_ = m;
        prewarm_count_ = 6346 * m;
    }

    void run_block(const double* input, int input_stride, double* output, int output_stride, int n) {
        const auto& W = *weights_;
        // The whole block is read before any output is written, so it can be processed in place
        // when both strides are equal.
        for (int j = 0; j < n; ++j) {
            const float v = static_cast<float>(input[static_cast<long long>(j) * input_stride]);
            input_f32_[j] = v;
            for (int o = 0; o < N; ++o)
                residual_[j * N + o] = v * W.rechannel[o];
        }
        std::fill(head_sum_.begin(), head_sum_.begin() + static_cast<size_t>(n) * N, 0.0f);
        // accumulate_tap8_avx2 is compiled for AVX2 and FMA whatever the build flags, so this
        // run-time check must guard it. Fused steps round once, so its results can differ from the
        // scalar version in the last bits.
        const bool vector = N == 8 && tonewell::platform::UseAvx2Fma();
        for (int i = 0; i < kLayerCount; ++i)
            process_layer(i, n, vector);
        process_head(n);
        for (int j = 0; j < n; ++j)
            output[static_cast<long long>(j) * output_stride] = static_cast<double>(output_f32_[j]);
    }

    void process_layer(int i, int n, bool vector) {
        Ring& r = rings_[i];
        const auto& L = weights_->layers[i];
        // Written before residual_ changes: the convolution reads the layer's input from the ring,
        // so the loop below can update residual_ in place.
        r.write(residual_.data(), n, get_max_buffer_size());
        const int K = r.kernel_size, d = r.dilation, P = r.write_pos, mask = r.mask();
        int start[15];
        // write_pos is already past the block, so P - n is its first frame, and tap K - 1 has no
        // delay. With capacity 16, P = 8, n = 8, K = 3 and d = 2, tap 0 starts at (0 - 4) & 15 =
        // 12 and runs to 19, where frames 16 to 19 come from the mirror.
        for (int k = 0; k < K; ++k)
            start[k] = (P - n - (K - 1 - k) * d) & mask;
        for (int j = 0; j < n; ++j) {
            alignas(32) float z[N];
            for (int o = 0; o < N; ++o)
                z[o] = L.conv_bias[o] + L.mixin[o] * input_f32_[j];
            for (int k = 0; k < K; ++k) {
                const float* h = r.history.data() + static_cast<size_t>(start[k] + j) * N;
                const float* Wk = L.conv.data() + static_cast<size_t>(k) * N * N;
                if constexpr (N == 8) {
                    if (vector) {
                        accumulate_tap8_avx2(z, Wk, h);
                        continue;
                    }
                }
                accumulate_tap_scalar<N>(z, Wk, h);
            }
            for (int o = 0; o < N; ++o)
                z[o] = z[o] >= 0.0f ? z[o] : z[o] * 0.01f;
            float* res = residual_.data() + static_cast<size_t>(j) * N;
            float* hs = head_sum_.data() + static_cast<size_t>(j) * N;
            for (int o = 0; o < N; ++o) {
                hs[o] += z[o];
                float acc = L.layer1x1_bias[o];
                for (int c = 0; c < N; ++c)
                    acc += L.layer1x1[c * N + o] * z[c];
                res[o] += acc;
            }
        }
    }

    void process_head(int n) {
        head_.write(head_sum_.data(), n, get_max_buffer_size());
        const auto& W = *weights_;
        const int Q = head_.write_pos, e = head_dilation_, mask = head_.mask();
        for (int j = 0; j < n; ++j) {
            float y = W.head_bias;
            for (int t = 0; t < kHeadTaps; ++t) {
                // The index is masked for every frame, so the mirror is not needed here. Tap 15
                // reads the current frame and tap 0 lies 15*e frames back, which is 30 with e = 2.
                const float* h = head_.history.data() + static_cast<size_t>((Q - n + j - (15 - t) * e) & mask) * N;
                for (int c = 0; c < N; ++c)
                    y += W.head[t * N + c] * h[c];
            }
            output_f32_[j] = y * W.head_scale;
        }
    }

    std::shared_ptr<const A2Weights<N>> weights_;
    std::array<Ring, kLayerCount> rings_;
    Ring head_;
    int dilation_multiplier_ = 1;
    int head_dilation_ = 1;
    int prewarm_count_ = 6346;
    int sized_multiplier_ = 0;  // multiplier the rings were sized for; 0: not sized
    std::vector<float> residual_, head_sum_, input_f32_, output_f32_;
};

class A2FastConfig : public ModelConfig {
public:
    explicit A2FastConfig(int channels) : channels_(channels) {}
    std::unique_ptr<DSP> create(std::vector<float> weights, double expected_sample_rate) override {
        auto shared = std::make_shared<const std::vector<float>>(std::move(weights));
        if (channels_ == 3)
            return std::make_unique<A2FastModel<3>>(shared, expected_sample_rate);
        if (channels_ == 8)
            return std::make_unique<A2FastModel<8>>(shared, expected_sample_rate);
        throw std::runtime_error("A2FastConfig: unsupported channel count " + std::to_string(channels_));
    }

private:
    int channels_;
};

} // namespace

// The tests guard what the fast model hard-codes, so a change to one side needs the other. Missing
// sizes default to values that fail, such as channels 0. The channels pointer may be null and is
// written only on success.
bool matches_a2_shape(const json& config, int* channels) {
    if (!config.is_object())
        return false;
    const auto layers = config.find("layers");
    if (layers == config.end() || !layers->is_array() || layers->size() != 1)
        return false;
    const json& layer = (*layers)[0];
    const auto head = config.find("head");
    if (head != config.end() && !head->is_null())
        return false;
    const auto scale = config.find("head_scale");
    if (scale == config.end() || !scale->is_number())
        return false;
    if (config.value("in_channels", 1) != 1)
        return false;
    if (layer.value("input_size", 0) != 1 || layer.value("condition_size", 0) != 1)
        return false;
    const int N = layer.value("channels", 0);
    if (N != layer.value("bottleneck", 0) || (N != 3 && N != 8))
        return false;
    if (!table_matches(layer, "kernel_sizes", kKernelSizes) || !table_matches(layer, "dilations", kDilations))
        return false;
    const auto act = layer.find("activation");
    if (act == layer.end() || !act->is_array() || act->size() != kLayerCount)
        return false;
    for (const auto& a : *act) {
        if (!a.is_object() || a.value("type", std::string()) != "LeakyReLU")
            return false;
        // The negated <= makes NaN fail too. A missing slope counts as 0 and does not match; the
        // tolerance leaves room for rounding to float.
        if (!(std::fabs(a.value("negative_slope", 0.0f) - 0.01f) <= 1e-7f))
            return false;
    }
    const auto gm = layer.find("gating_mode");
    if (gm != layer.end() && !gm->is_null()) {
        if (!gm->is_array())
            return false;
        for (const auto& g : *gm)
            if (!g.is_string() || g.get<std::string>() != "none")
                return false;
        if (gm->size() != kLayerCount)
            return false;
    }
    const auto sec = layer.find("secondary_activation");
    if (sec != layer.end() && !sec->is_null()) {
        if (!sec->is_array())
            return false;
        for (const auto& s : *sec)
            if (!s.is_null())
                return false;
        if (sec->size() != kLayerCount)
            return false;
    }
    const auto h1 = layer.find("head1x1");
    if (h1 != layer.end() && h1->is_object() && h1->value("active", false))
        return false;
    const auto l1 = layer.find("layer1x1");
    if (l1 == layer.end() || !l1->is_object() || !l1->value("active", false) || l1->value("groups", 1) != 1)
        return false;
    const auto lh = layer.find("head");
    if (lh == layer.end() || !lh->is_object() || lh->value("out_channels", 0) != 1 ||
        lh->value("kernel_size", 0) != kHeadTaps || !lh->value("bias", false))
        return false;
    for (const char* key : {"conv_pre_film", "conv_post_film", "input_mixin_pre_film", "input_mixin_post_film",
                            "activation_pre_film", "activation_post_film", "layer1x1_post_film", "head1x1_post_film"})
        if (!film_inactive(layer, key))
            return false;
    if (layer.value("groups_input", 1) != 1 || layer.value("groups_input_mixin", 1) != 1)
        return false;
    const auto slim = layer.find("slimmable");
    if (slim != layer.end() && !slim->is_null())
        return false;
    if (channels)
        *channels = N;
    return true;
}

std::unique_ptr<ModelConfig> create_a2_fast_config(const json& config, double) {
    int channels = 0;
    if (!matches_a2_shape(config, &channels))
        throw std::runtime_error("create_a2_fast_config: config does not match A2 shape");
    return std::make_unique<A2FastConfig>(channels);
}

} // namespace nam::wavenet::a2_fast
