#include "effects/neural/models/FusedWaveNet.h"

#include "effects/neural/models/FusedContainer.h"
#include "effects/neural/models/FusedKernel.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace tonewell::fusedwavenet {

namespace {

constexpr int kMaxChunk = 128;

int RoundUp8(int n) { return (n + 7) & ~7; }

int NextPowerOfTwo(long n) {
    long r = 1;
    while (r < n)
        r <<= 1;
    return static_cast<int>(r);
}

void MirrorStretch(float* row, int size, int stride, int begin, int end) {
    if (begin >= stride)
        return;
    const int stop = std::min(end, stride);
    std::memcpy(row + size + begin, row + begin, sizeof(float) * (stop - begin));
}

} // namespace

void HistoryRing::Prepare(int rows, int span, int stride) {
    size = NextPowerOfTwo(static_cast<long>(span) + stride);
    mask = size - 1;
    row_length = size + stride;
    write_position = 0;
    data.assign(static_cast<size_t>(rows) * row_length, 0.0f);
}

void HistoryRing::Append(const float* rows_data, int rows, int stride, int n) {
    for (int r = 0; r < rows; ++r) {
        float* row = data.data() + static_cast<long>(r) * row_length;
        const float* src = rows_data + static_cast<long>(r) * stride;
        const int first = std::min(size - write_position, n);
        std::memcpy(row + write_position, src, sizeof(float) * first);
        // Mirror every written position below P, so the tail stays equal to the head.
        MirrorStretch(row, size, stride, write_position, write_position + first);
        if (first < n) {
            std::memcpy(row, src + first, sizeof(float) * (n - first));
            MirrorStretch(row, size, stride, 0, n - first);
        }
    }
}

void HistoryRing::CommitDirect(int rows, int n) {
    const int stride = row_length - size;
    const int end = write_position + n;
    for (int r = 0; r < rows; ++r) {
        float* row = data.data() + static_cast<long>(r) * row_length;
        // Frames past R belong at the head; they already sit in the head's mirror.
        if (end > size)
            std::memcpy(row, row + size, sizeof(float) * (end - size));
        MirrorStretch(row, size, stride, write_position, end);
    }
}

void HistoryRing::CopyOut(float* rows_data, int rows, int stride, int n) const {
    for (int r = 0; r < rows; ++r)
        std::memcpy(rows_data + static_cast<long>(r) * stride, Row(r) + write_position, sizeof(float) * n);
}

void HistoryRing::Fill(const float* rows_data, int rows, int stride) {
    for (int r = 0; r < rows; ++r)
        std::fill_n(data.data() + static_cast<long>(r) * row_length, row_length, rows_data[static_cast<long>(r) * stride]);
}

FusedWaveNet::FusedWaveNet(std::shared_ptr<Weights> weights, double expected_sample_rate)
    : nam::DSP(1, 1, expected_sample_rate), weights_(std::move(weights)) {
    if (!weights_ || weights_->arrays.empty())
        throw std::invalid_argument("FusedWaveNet: no weights");
    arrays_.resize(weights_->arrays.size());
    for (size_t a = 0; a < arrays_.size(); ++a)
        arrays_[a].layers.resize(weights_->arrays[a].layers.size());
    UpdateDilations();
}

void FusedWaveNet::UpdateDilations() {
    long field = 1;
    for (size_t a = 0; a < arrays_.size(); ++a) {
        const PackedLayerArray& pa = weights_->arrays[a];
        for (size_t l = 0; l < pa.layers.size(); ++l) {
            LayerState& s = arrays_[a].layers[l];
            s.effective_dilation = pa.layers[l].dilation * dilation_multiplier_;
            s.span = (pa.layers[l].kernel_size - 1) * s.effective_dilation;
            field += s.span;
        }
        field += static_cast<long>(pa.head_kernel_size - 1) * dilation_multiplier_;
    }
    receptive_field_ = static_cast<std::int32_t>(std::min<long>(field, 0x7fffffff));
}

void FusedWaveNet::set_max_buffer_size(int size) {
    nam::DSP::set_max_buffer_size(size);
    chunk_ = std::clamp(size, 1, kMaxChunk);
    stride_ = RoundUp8(chunk_);
    const int P = stride_;
    input_block_.assign(P, 0.0f);
    size_t rows_needed = 1;
    for (size_t a = 0; a < arrays_.size(); ++a) {
        const PackedLayerArray& pa = weights_->arrays[a];
        LayerArrayState& st = arrays_[a];
        const size_t C = pa.channels, H = pa.head_size;
        st.x.assign(C * P, 0.0f);
        st.head_input.assign(C * P, 0.0f);
        st.z.assign(C * P, 0.0f);
        st.head_output.assign(H * P, 0.0f);
        for (size_t l = 0; l < pa.layers.size(); ++l) {
            st.layers[l].ring.Prepare(pa.channels, st.layers[l].span, P);
            rows_needed = std::max(rows_needed, static_cast<size_t>(pa.layers[l].kernel_size) * C);
        }
        if (pa.head_kernel_size > 1)
            st.head_ring.Prepare(pa.channels, (pa.head_kernel_size - 1) * dilation_multiplier_, P);
        else
            st.head_ring = HistoryRing();
        rows_needed = std::max({rows_needed, static_cast<size_t>(pa.head_kernel_size) * C, C,
                                static_cast<size_t>(pa.input_size)});
    }
    row_table_.assign(rows_needed, nullptr);
}

void FusedWaveNet::prewarm() {
    if (chunk_ == 0)
        set_max_buffer_size(64);
    double silence[8] = {};
    double scratch[8];
    ProcessBlock(silence, scratch, std::min(chunk_, 8), true);
}

void FusedWaveNet::process(double** input, double** output, int num_frames) {
    double* out = output[0];
    if (chunk_ <= 0) {
        std::fill_n(out, std::max(num_frames, 0), 0.0);
        return;
    }
    const double* in = input[0];
    for (int done = 0; done < num_frames;) {
        const int n = std::min(chunk_, num_frames - done);
        ProcessBlock(in + done, out + done, n, false);
        done += n;
    }
}

void FusedWaveNet::ProcessBlock(const double* in, double* out, int n, bool prewarm) {
    const int P = stride_;
    const int Np = RoundUp8(n);
    for (int t = 0; t < n; ++t)
        input_block_[t] = static_cast<float>(in[t]);
    std::fill(input_block_.begin() + n, input_block_.begin() + Np, 0.0f);
    const float** rows = row_table_.data();

    for (size_t a = 0; a < arrays_.size(); ++a) {
        const PackedLayerArray& pa = weights_->arrays[a];
        LayerArrayState& st = arrays_[a];
        const int C = pa.channels, H = pa.head_size;

        if (a == 0) {
            rows[0] = input_block_.data();
        } else {
            const float* prev_x = arrays_[a - 1].x.data();
            for (int i = 0; i < pa.input_size; ++i)
                rows[i] = prev_x + static_cast<long>(i) * P;
        }
        FusedConv1x1Kernel(pa.rechannel.data(), C, nullptr, rows, pa.input_size, st.x.data(), P, Np, false);

        if (a == 0)
            std::fill(st.head_input.begin(), st.head_input.end(), 0.0f);
        else
            std::copy_n(arrays_[a - 1].head_output.data(), static_cast<size_t>(C) * P, st.head_input.data());

        const size_t L = pa.layers.size();
        for (size_t l = 0; l < L; ++l) {
            const PackedLayer& pl = pa.layers[l];
            LayerState& ls = st.layers[l];
            HistoryRing& ring = ls.ring;
            // The first layer takes the rechannelled input; every later one finds its input
            // already in its ring, written there by the layer before.
            if (l == 0 || prewarm) {
                if (l > 0)
                    ring.CopyOut(st.x.data(), C, P, n);
                if (prewarm)
                    ring.Fill(st.x.data(), C, P);
                ring.Append(st.x.data(), C, P, n);
            }
            const int K = pl.kernel_size, d = ls.effective_dilation;
            for (int k = 0; k < K; ++k) {
                const int offset = (ring.write_position - (K - 1 - k) * d) & ring.mask;
                for (int c = 0; c < C; ++c)
                    rows[k * C + c] = ring.Row(c) + offset;
            }
            FusedConvActivate(pl.conv_weights.data(), C, pl.conv_bias.data(), rows, K * C, st.z.data(), P, Np,
                              pl.mixin.data(), input_block_.data(), st.head_input.data(), pl.activation,
                              pl.negative_slope);
            for (int c = 0; c < C; ++c)
                rows[c] = st.z.data() + static_cast<long>(c) * P;
            // x + W z + b, the residual read from this layer's ring and the sum written
            // straight into the next layer's ring (the last layer's into x).
            const float* source = ring.WriteStart();
            if (l + 1 < L) {
                HistoryRing& next = st.layers[l + 1].ring;
                FusedConv1x1Residual(pl.conv1x1.data(), C, pl.conv1x1_bias.data(), rows, C, next.WriteStart(),
                                     next.row_length, source, ring.row_length, Np);
                next.CommitDirect(C, n);
            } else {
                FusedConv1x1Residual(pl.conv1x1.data(), C, pl.conv1x1_bias.data(), rows, C, st.x.data(), P, source,
                                     ring.row_length, Np);
            }
            ring.write_position = (ring.write_position + n) & ring.mask;
        }

        const int Kh = pa.head_kernel_size;
        if (Kh < 2) {
            for (int c = 0; c < C; ++c)
                rows[c] = st.head_input.data() + static_cast<long>(c) * P;
        } else {
            HistoryRing& ring = st.head_ring;
            if (prewarm)
                ring.Fill(st.head_input.data(), C, P);
            ring.Append(st.head_input.data(), C, P, n);
            for (int k = 0; k < Kh; ++k) {
                const int offset = (ring.write_position - (Kh - 1 - k) * dilation_multiplier_) & ring.mask;
                for (int c = 0; c < C; ++c)
                    rows[k * C + c] = ring.Row(c) + offset;
            }
        }
        FusedConv1x1Kernel(pa.head_weights.data(), H, pa.head_bias ? pa.head_bias_values.data() : nullptr, rows,
                           Kh * C, st.head_output.data(), P, Np, false);
        if (Kh > 1)
            st.head_ring.write_position = (st.head_ring.write_position + n) & st.head_ring.mask;
    }

    const float scale = weights_->head_scale;
    const float* head = arrays_.back().head_output.data();
    for (int t = 0; t < n; ++t)
        out[t] = static_cast<double>(scale * head[t]);
}

void FusedWaveNet::set_dilation_multiplier(int multiplier) {
    dilation_multiplier_ = std::max(multiplier, 1);
    UpdateDilations();
    if (chunk_ > 0)
        set_max_buffer_size(get_max_buffer_size());
}

std::unique_ptr<nam::DSP> FusedWaveNet::clone() const {
    auto copy = std::make_unique<FusedWaveNet>(weights_, get_expected_sample_rate());
    copy->dilation_multiplier_ = dilation_multiplier_;
    copy->UpdateDilations();
    return copy;
}

namespace {

template <typename Levels>
void ApplyLevels(nam::DSP& model, const Levels& levels) {
    if (levels.loudness)
        model.set_loudness(*levels.loudness);
    if (levels.input_level_dbu)
        model.set_input_level(*levels.input_level_dbu);
    if (levels.output_level_dbu)
        model.set_output_level(*levels.output_level_dbu);
}

} // namespace

std::unique_ptr<nam::DSP> CreateFusedModel(const PackedModel& packed) {
    std::unique_ptr<nam::DSP> model;
    if (packed.is_container) {
        std::vector<FusedContainer::Submodel> subs;
        for (const PackedSubmodel& s : packed.submodels) {
            auto net = std::make_unique<FusedWaveNet>(s.weights, s.sample_rate);
            ApplyLevels(*net, s);
            subs.push_back({s.max_value, std::move(net)});
        }
        model = std::make_unique<FusedContainer>(std::move(subs), packed.sample_rate);
    } else {
        if (packed.submodels.empty())
            throw std::invalid_argument("FusedWaveNet: no weights");
        model = std::make_unique<FusedWaveNet>(packed.submodels.front().weights, packed.sample_rate);
    }
    ApplyLevels(*model, packed);
    model->prewarm();
    return model;
}

} // namespace tonewell::fusedwavenet
