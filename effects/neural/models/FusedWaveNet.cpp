/*
 * Runs a packed WaveNet on one channel, block by block, and builds such models from packed
 * weights. UpdateDilations derives each layer's history span, set_max_buffer_size sizes rings and
 * scratch rows from those spans, prewarm settles the histories on silence, and process cuts the
 * caller's block into chunks for ProcessBlock. Within a chunk an array hands its x rows and head
 * output to the next array, while a layer writes its residual straight into the following layer's
 * ring. Clones share the weights; rings, buffers and the row pointer table belong to one instance
 * and are reused from step to step, so the order in ProcessBlock matters.
 */
#include "effects/neural/models/FusedWaveNet.h"

#include "effects/neural/models/FusedContainer.h"
#include "effects/neural/models/FusedKernel.h"

#include "nam/Limits.h"
#include "platform/CpuFeatures.h"

#include <xmmintrin.h>

#include <algorithm>
#include <stdexcept>

namespace tonewell::fusedwavenet {

namespace {

// Longer blocks are processed in pieces of at most this many frames. It is a multiple of 8, so
// rounding a chunk up to the stride cannot exceed it.
constexpr int kMaxChunk = 128;

// Adding 7 and clearing the low three bits gives the next multiple of 8: 13 becomes 20, then 16,
// while 16 stays 16. The kernels accept frame counts only in that form.
int RoundUp8(int n) { return (n + 7) & ~7; }

// Smallest power of two not below n, and 1 for an n of 1 or less; 72 gives 128. Ring sizes need
// this form because positions wrap with a bit mask.
int NextPowerOfTwo(long n) {
    long r = 1;
    while (r < n)
        r <<= 1;
    return static_cast<int>(r);
}

// Bytes of a HistoryRing of rows rows prepared for span frames at stride P.
std::int64_t RingBytes(std::int64_t rows, std::int64_t span, int P) {
    std::int64_t size = 1;
    while (size < span + P && size < (std::int64_t{1} << 40))
        size <<= 1;
    // The ring, and the position the pre-warmed copy keeps of each row.
    return nam::sat_mul(nam::sat_mul(rows, size + P + 1), sizeof(float));
}

// The ring's copies are short (a block at most) and many, a few per row and layer: an
// inline loop, where the library's copy spent more on its call and size dispatch than
// on the copying.
void CopyFloats(float* dst, const float* src, int n) {
    // Eight floats go per round in two unaligned loads and stores, the rest one by one: n = 13
    // copies 8, then 5. A count of zero or less copies nothing.
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        _mm_storeu_ps(dst + i, _mm_loadu_ps(src + i));
        _mm_storeu_ps(dst + i + 4, _mm_loadu_ps(src + i + 4));
    }
    for (; i < n; ++i)
        dst[i] = src[i];
}

// A layer without its 1x1: the residual adds the activation itself,
// out[r][t] = a[r][t] + b[r][t].
void AddRows(float* out, int out_stride, const float* a, int a_stride, const float* b, int b_stride, int rows,
             int frames) {
    // out may be the same rows as a or b, since an element is read before the same index is
    // written; the skip and mix-in sums rely on that.
    for (int r = 0; r < rows; ++r) {
        float* o = out + static_cast<long>(r) * out_stride;
        const float* x = a + static_cast<long>(r) * a_stride;
        const float* y = b + static_cast<long>(r) * b_stride;
        for (int t = 0; t < frames; ++t)
            o[t] = x[t] + y[t];
    }
}

// Keeps the first stride floats of a row repeated right after its size ring floats, so a read of
// up to stride frames from any ring position is contiguous. Takes a freshly written stretch from
// begin up to end and copies only its part below stride; a stretch starting at or beyond stride
// has no mirror. With stride 64, a write to positions 60 to 69 copies 60 to 63.
void MirrorStretch(float* row, int size, int stride, int begin, int end) {
    if (begin >= stride)
        return;
    const int stop = std::min(end, stride);
    CopyFloats(row + size + begin, row + begin, stop - begin);
}

} // namespace

// The ring must hold the span frames before the write position plus a whole stride of new ones, or
// a new block would overwrite taps still to be read. Kernel size 3 and dilation 4 give a span of
// 8; with stride 64 that makes 72, so size is 128, mask 127 and row_length 192. Clears the history
// and restarts at position 0.
void HistoryRing::Prepare(int rows, int span, int stride) {
    size = NextPowerOfTwo(static_cast<long>(span) + stride);
    mask = size - 1;
    row_length = size + stride;
    write_position = 0;
    data.assign(static_cast<size_t>(rows) * row_length, 0.0f);
}

// Writes n frames per row at the write position without advancing it, so taps and residual can
// still be addressed relative to this block; the caller advances it when the layer is done. n must
// not exceed the ring's stride.
void HistoryRing::Append(const float* rows_data, int rows, int stride, int n) {
    for (int r = 0; r < rows; ++r) {
        float* row = data.data() + static_cast<long>(r) * row_length;
        const float* src = rows_data + static_cast<long>(r) * stride;
        // Frames up to the ring's end go first and the rest wraps to the head: with size 128 and
        // write position 124, 10 frames split into 4 and 6.
        const int first = std::min(size - write_position, n);
        CopyFloats(row + write_position, src, first);
        // Mirror every written position below P, so the tail stays equal to the head.
        MirrorStretch(row, size, stride, write_position, write_position + first);
        if (first < n) {
            CopyFloats(row, src + first, n - first);
            MirrorStretch(row, size, stride, 0, n - first);
        }
    }
}

// Completes a ring whose n new frames a kernel has already written at the write position, running
// past size into the mirror where needed. Kernels write multiples of 8 and may touch frames after
// n as well; those land on positions older than any tap still needs, because size is at least span
// plus stride. Leaves the write position alone, as Append does.
void HistoryRing::CommitDirect(int rows, int n) {
    const int stride = row_length - size;
    const int end = write_position + n;
    for (int r = 0; r < rows; ++r) {
        float* row = data.data() + static_cast<long>(r) * row_length;
        // Frames past R belong at the head; they already sit in the head's mirror.
        if (end > size)
            CopyFloats(row, row + size, end - size);
        // end may lie past size here, but the stretch is cut at stride, so only frames written at
        // the head are repeated.
        MirrorStretch(row, size, stride, write_position, end);
    }
}

// The mirror makes the n frames from the write position contiguous even when they wrap, as long as
// n is at most the ring's stride.
void HistoryRing::CopyOut(float* rows_data, int rows, int stride, int n) const {
    for (int r = 0; r < rows; ++r)
        CopyFloats(rows_data + static_cast<long>(r) * stride, Row(r) + write_position, n);
}

// Sets a whole row, mirror included, to the first frame of the matching input row, as if that
// value had been the input forever. The write position can stay where it is, since all positions
// then hold the same value.
void HistoryRing::Fill(const float* rows_data, int rows, int stride) {
    for (int r = 0; r < rows; ++r)
        std::fill_n(data.data() + static_cast<long>(r) * row_length, row_length, rows_data[static_cast<long>(r) * stride]);
}

// Sizes no audio buffers; that waits for set_max_buffer_size, which needs the spans computed at
// the end here. Throws std::invalid_argument on missing weights, and on a condition model whose
// output count differs from the first array's condition_size.
FusedWaveNet::FusedWaveNet(std::shared_ptr<Weights> weights, double expected_sample_rate)
    : nam::DSP(1, 1, expected_sample_rate), weights_(std::move(weights)) {
    if (!weights_ || weights_->arrays.empty())
        throw std::invalid_argument("FusedWaveNet: no weights");
    arrays_.resize(weights_->arrays.size());
    for (size_t a = 0; a < arrays_.size(); ++a)
        arrays_[a].layers.resize(weights_->arrays[a].layers.size());
    if (weights_->condition_dsp) {
        condition_dsp_ = nam::create_dsp_from_json(*weights_->condition_dsp);
        condition_rows_ = weights_->arrays.front().condition_size;
        if (condition_dsp_->get_out_channels() != condition_rows_)
            throw std::invalid_argument("FusedWaveNet: condition model rows do not match the layers");
    }
    UpdateDilations();
}

// Recomputes everything that follows from the multiplier, but does not resize the rings. If
// buffers already exist, set_max_buffer_size has to run before the next block, or the taps would
// reach further back than the rings hold.
void FusedWaveNet::UpdateDilations() {
    if (condition_dsp_)
        condition_dsp_->set_dilation_multiplier(dilation_multiplier_);
    // Starts at one frame, or at the condition model's own prewarm length, and grows by the
    // history of each convolution in the chain. Two layers of kernel size 3 with dilations 1 and 2
    // add 2 and 4 frames; a multiplier of 2 makes that 4 and 8.
    long field = condition_dsp_ ? condition_dsp_->prewarm_samples() : 1;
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
    for (const PackedHeadConvolution& c : weights_->post_head.convolutions)
        field += static_cast<long>(c.kernel_size - 1) * dilation_multiplier_;
    receptive_field_ = static_cast<std::int32_t>(std::min<long>(field, 0x7fffffff));
}

// Allocates and zeroes the working state, so the histories are lost and prewarm is needed to
// settle them. A size of 100 gives chunk_ 100 and stride_ 104; a size of 1024 gives 128 for both,
// and process then splits the block.
void FusedWaveNet::set_max_buffer_size(int size) {
    nam::DSP::set_max_buffer_size(size);
    chunk_ = std::clamp(size, 1, kMaxChunk);
    stride_ = RoundUp8(chunk_);
    const int P = stride_;
    input_block_.assign(P, 0.0f);
    if (condition_dsp_) {
        condition_dsp_->set_max_buffer_size(chunk_);
        condition_in_.assign(chunk_, 0.0);
        condition_out_.assign(static_cast<size_t>(condition_rows_) * chunk_, 0.0);
        condition_out_rows_.resize(condition_rows_);
        for (int r = 0; r < condition_rows_; ++r)
            condition_out_rows_[r] = condition_out_.data() + static_cast<long>(r) * chunk_;
        condition_block_.assign(static_cast<size_t>(condition_rows_) * P, 0.0f);
    }
    // One pointer table serves all the convolutions, so it must be as long as the largest row list
    // any of them sets up: taps times channels plus condition rows for a layer, taps times inputs
    // for a head.
    size_t rows_needed = 1;
    for (size_t a = 0; a < arrays_.size(); ++a) {
        const PackedLayerArray& pa = weights_->arrays[a];
        LayerArrayState& st = arrays_[a];
        const size_t C = pa.channels, B = pa.bottleneck, H = pa.head_size, HI = pa.HeadInputSize();
        st.x.assign(C * P, 0.0f);
        st.head_input.assign(HI * P, 0.0f);
        const bool anyGated =
            std::any_of(pa.layers.begin(), pa.layers.end(), [](const PackedLayer& l) { return l.gated; });
        // A gated layer needs B value rows and B gate rows. The layers of an array share this
        // buffer, so a single gated one sets its size.
        st.z.assign((anyGated ? 2 * B : B) * P, 0.0f);
        st.head_output.assign(H * P, 0.0f);
        bool anyFilm = false, mixinApart = false;
        for (size_t l = 0; l < pa.layers.size(); ++l) {
            const PackedLayer& pl = pa.layers[l];
            // The mirror must span the full stride P and not just the chunk: kernels read and
            // write rounded frame counts at the write position, 104 of them for a chunk of 100.
            st.layers[l].ring.Prepare(pa.channels, st.layers[l].span, P);
            // Layers without this FiLM get an empty ring, which VisitState skips.
            if (pl.films[kFilmConvPre].active)
                st.layers[l].filmed_ring.Prepare(pa.channels, st.layers[l].span, P);
            else
                st.layers[l].filmed_ring = HistoryRing();
            anyFilm = anyFilm || pl.AnyFilm();
            mixinApart = mixinApart || (pa.condition_size > 1 && !ConditionRowsInConvolution(pa, pl));
            rows_needed = std::max(rows_needed, static_cast<size_t>(pl.kernel_size) * C + pa.condition_size);
        }
        const size_t Zmax = anyGated ? 2 * B : B;
        if (anyFilm) {
            st.film_scratch.assign(std::max({C, Zmax, HI}) * P, 0.0f);
            st.condition.assign(static_cast<size_t>(pa.condition_size) * P, 0.0f);
            st.zeros.assign(Zmax, 0.0f);
        } else {
            st.film_scratch.clear();
            st.condition.clear();
            st.zeros.clear();
        }
        // Has to follow the branch above, which clears zeros when the array has no FiLM: condition
        // rows mixed in apart from the sums need the zero weights as well.
        if (mixinApart)
            st.zeros.assign(Zmax, 0.0f);
        if (pa.head_kernel_size > 1)
            st.head_ring.Prepare(static_cast<int>(HI), (pa.head_kernel_size - 1) * dilation_multiplier_, P);
        else
            st.head_ring = HistoryRing();
        rows_needed = std::max({rows_needed, static_cast<size_t>(pa.head_kernel_size) * HI, C, B,
                                static_cast<size_t>(pa.input_size)});
    }
    const std::vector<PackedHeadConvolution>& post = weights_->post_head.convolutions;
    post_head_rings_.assign(post.size(), HistoryRing());
    size_t post_rows = 0;
    for (size_t i = 0; i < post.size(); ++i) {
        const PackedHeadConvolution& c = post[i];
        post_rows = std::max<size_t>({post_rows, static_cast<size_t>(c.in), static_cast<size_t>(c.out)});
        rows_needed = std::max(rows_needed, static_cast<size_t>(c.kernel_size) * c.in);
        if (c.kernel_size > 1)
            post_head_rings_[i].Prepare(c.in, (c.kernel_size - 1) * dilation_multiplier_, P);
    }
    // Both buffers take the widest row count, because the convolutions alternate between them as
    // input and output.
    for (AlignedFloats& buffer : post_head_buffers_)
        buffer.assign(post_rows * P, 0.0f);
    post_head_zeros_.assign(post_rows, 0.0f);
    row_table_.assign(rows_needed, nullptr);
}

// Gives the bytes these arguments would take without allocating or changing this object. Row
// counts, spans and stride are derived the same way, so a buffer added to one function needs
// adding to the other.
std::int64_t FusedWaveNet::reset_bytes(int dilation_multiplier, int max_buffer_size) const {
    // Mirrors set_max_buffer_size with the dilations the multiplier gives.
    using nam::sat_add;
    using nam::sat_mul;
    const std::int64_t m = std::max(dilation_multiplier, 1);
    const int chunk = std::clamp(max_buffer_size, 1, kMaxChunk);
    const int P = RoundUp8(chunk);
    std::int64_t floats = P;  // input_block_
    // Rings and the condition model report bytes, the plain buffers are counted in floats; the two
    // are joined once at the end.
    std::int64_t bytes = 0;
    if (condition_dsp_) {
        bytes = condition_dsp_->reset_bytes(dilation_multiplier, chunk);
        // One chunk of doubles for the condition model's input and one for each of its output
        // rows.
        bytes = sat_add(bytes, sat_mul(sat_mul(condition_rows_ + 1, chunk), sizeof(double)));
        floats = sat_add(floats, sat_mul(condition_rows_, P));
    }
    std::int64_t rows_needed = 1;
    for (const PackedLayerArray& pa : weights_->arrays) {
        const std::int64_t C = pa.channels, B = pa.bottleneck, H = pa.head_size, HI = pa.HeadInputSize();
        const bool anyGated =
            std::any_of(pa.layers.begin(), pa.layers.end(), [](const PackedLayer& l) { return l.gated; });
        const std::int64_t Zmax = anyGated ? 2 * B : B;
        floats = sat_add(floats, sat_mul(C + HI + Zmax + H, P));
        bool anyFilm = false;
        for (const PackedLayer& pl : pa.layers) {
            const std::int64_t span = sat_mul(std::int64_t{pl.kernel_size - 1} * pl.dilation, m);
            const std::int64_t ring = RingBytes(C, span, P);
            bytes = sat_add(bytes, pl.films[kFilmConvPre].active ? sat_mul(ring, 2) : ring);
            anyFilm = anyFilm || pl.AnyFilm();
            rows_needed = std::max(rows_needed, std::int64_t{pl.kernel_size} * C + pa.condition_size);
        }
        if (anyFilm)
            floats = sat_add(floats, sat_mul(std::max({C, Zmax, HI}) + pa.condition_size, P));
        // Counted for every array, even where set_max_buffer_size leaves the zero weights empty,
        // so the figure errs on the high side here.
        floats = sat_add(floats, Zmax);
        if (pa.head_kernel_size > 1)
            bytes = sat_add(bytes, RingBytes(HI, sat_mul(pa.head_kernel_size - 1, m), P));
        rows_needed = std::max({rows_needed, std::int64_t{pa.head_kernel_size} * HI, C, B, std::int64_t{pa.input_size}});
    }
    std::int64_t post_rows = 0;
    for (const PackedHeadConvolution& c : weights_->post_head.convolutions) {
        post_rows = std::max<std::int64_t>({post_rows, c.in, c.out});
        rows_needed = std::max(rows_needed, std::int64_t{c.kernel_size} * c.in);
        if (c.kernel_size > 1)
            bytes = sat_add(bytes, RingBytes(c.in, sat_mul(c.kernel_size - 1, m), P));
    }
    // Two buffers of P floats and one zero weight per row: 4 rows with P = 64 make 516 floats.
    floats = sat_add(floats, sat_mul(post_rows, 2 * P + 1));
    bytes = sat_add(bytes, sat_mul(rows_needed, sizeof(const float*)));
    return sat_add(bytes, sat_mul(floats, sizeof(float)));
}

// Hands over the rows with their mirrors, then the write position. The last history argument is
// the index of the newest frame; at write position 0 the mask turns -1 into the ring's last
// position. An unprepared ring is skipped, which also avoids dividing by a zero length.
void HistoryRing::VisitState(nam::StateVisitor& visitor) {
    if (data.empty() || row_length <= 0)
        return;
    const auto length = static_cast<std::size_t>(row_length);
    visitor.history(data.data(), data.size() / length, length, length, 1,
                    static_cast<std::size_t>((write_position - 1) & mask));
    visitor.ints(&write_position, 1);
}

// The order of calls depends only on the structure of the model: condition model first, then array
// by array with the layer rings before the head ring, then the head after the arrays. Two
// instances with the same weights therefore present their state in the same order.
void FusedWaveNet::visit_state(nam::StateVisitor& visitor) {
    if (condition_dsp_)
        condition_dsp_->visit_state(visitor);
    for (LayerArrayState& st : arrays_) {
        for (LayerState& ls : st.layers) {
            ls.ring.VisitState(visitor);
            ls.filmed_ring.VisitState(visitor);
        }
        st.head_ring.VisitState(visitor);
    }
    for (HistoryRing& ring : post_head_rings_)
        ring.VisitState(visitor);
}

// Settles the histories in one short pass instead of running a whole receptive field of silence.
// Under a constant input a layer's settled history is its input value repeated, so ProcessBlock
// fills each ring from its first frame before that layer reads it, and the next layer then sees a
// settled input in turn. Without a buffer size so far, 64 frames are assumed.
void FusedWaveNet::prewarm() {
    if (chunk_ == 0)
        set_max_buffer_size(64);
    // The condition model settles on silence its own way; the pass below then settles the
    // layers on the condition it gives.
    if (condition_dsp_)
        condition_dsp_->prewarm();
    double silence[8] = {};
    double scratch[8];
    // At most 8 frames, the length of the local arrays, and no more than chunk_, for which the
    // buffers are sized. The output is discarded.
    ProcessBlock(silence, scratch, std::min(chunk_, 8), true);
}

// Touches only input[0] and output[0], and writes silence while no buffers exist. With chunk_ 128,
// a call of 300 frames runs as 128, 128 and 44.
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

// n must lie between 1 and chunk_. The kernels run on Np frames, n rounded up to 8, but only the
// first n enter a history or the output: 44 frames are computed as 48. A sum reads its own frame
// or earlier ones, so the padding at the end cannot reach the real frames. With prewarm set, each
// ring is filled with its layer's settled input before use.
void FusedWaveNet::ProcessBlock(const double* in, double* out, int n, bool prewarm) {
    const int P = stride_;
    const int Np = RoundUp8(n);
    for (int t = 0; t < n; ++t)
        input_block_[t] = static_cast<float>(in[t]);
    std::fill(input_block_.begin() + n, input_block_.begin() + Np, 0.0f);
    // The layers' condition: the input itself, or what the condition model makes of it (fed
    // the input as the layers see it, in single precision).
    const float* condition_row = input_block_.data();
    if (condition_dsp_) {
        for (int t = 0; t < n; ++t)
            condition_in_[t] = static_cast<double>(input_block_[t]);
        double* cin = condition_in_.data();
        condition_dsp_->process(&cin, condition_out_rows_.data(), n);
        for (int r = 0; r < condition_rows_; ++r) {
            float* row = condition_block_.data() + static_cast<long>(r) * P;
            for (int t = 0; t < n; ++t)
                row[t] = static_cast<float>(condition_out_rows_[r][t]);
            std::fill(row + n, row + Np, 0.0f);
        }
        condition_row = condition_block_.data();
    }
    // Shared by the steps below, each of which overwrites the entries from the front, so a list is
    // good only until the next one is set up.
    const float** rows = row_table_.data();
    // The kernels' form is chosen once a block, not once a call.
    const bool simd = platform::UseAvx2Fma();
    const bool wide = platform::UseAvx512();
    const auto conv1x1 = wide ? &FusedConv1x1KernelAvx512 : simd ? &FusedConv1x1KernelAvx2 : &FusedConv1x1KernelScalar;
    const auto conv_activate = wide   ? &FusedConvActivateAvx512
                               : simd ? &FusedConvActivateAvx2
                                      : &FusedConvActivateScalar;
    const auto conv_gate = wide ? &FusedConvGateAvx512 : simd ? &FusedConvGateAvx2 : &FusedConvGateScalar;
    const auto store = wide ? &FusedStoreAvx512 : simd ? &FusedStoreAvx2 : &FusedStoreScalar;
    const auto film_pass = wide ? &FusedFilmAvx512 : simd ? &FusedFilmAvx2 : &FusedFilmScalar;
    const auto conv1x1_residual = wide   ? &FusedConv1x1ResidualAvx512
                                  : simd ? &FusedConv1x1ResidualAvx2
                                         : &FusedConv1x1ResidualScalar;
    const auto depthwise = wide ? &FusedDepthwiseAvx512 : simd ? &FusedDepthwiseAvx2 : &FusedDepthwiseScalar;

    for (size_t a = 0; a < arrays_.size(); ++a) {
        const PackedLayerArray& pa = weights_->arrays[a];
        LayerArrayState& st = arrays_[a];
        const int C = pa.channels, B = pa.bottleneck, H = pa.head_size, HI = pa.HeadInputSize();
        // With a head 1x1 the layers add its output into the head's input, not their activation.
        float* skip = pa.head1x1_size > 0 ? nullptr : st.head_input.data();

        if (a == 0) {
            rows[0] = input_block_.data();
        } else {
            const float* prev_x = arrays_[a - 1].x.data();
            for (int i = 0; i < pa.input_size; ++i)
                rows[i] = prev_x + static_cast<long>(i) * P;
        }
        conv1x1(pa.rechannel.data(), C, nullptr, rows, pa.input_size, st.x.data(), P, Np, false);

        // The head sum runs on through the arrays. Layers add into head_input, so the first array
        // must start from zeros and a later one from the previous head output. The copy takes HI
        // rows, which the previous array's head_size has to cover.
        if (a == 0)
            std::fill(st.head_input.begin(), st.head_input.end(), 0.0f);
        else
            std::copy_n(arrays_[a - 1].head_output.data(), static_cast<size_t>(HI) * P, st.head_input.data());

        const size_t L = pa.layers.size();
        for (size_t l = 0; l < L; ++l) {
            const PackedLayer& pl = pa.layers[l];
            LayerState& ls = st.layers[l];
            HistoryRing& ring = ls.ring;
            // The first layer takes the rechannelled input; every later one finds its input
            // already in its ring, written there by the layer before.
            if (l == 0 || prewarm) {
                // Only a prewarm pass gets here with a later layer. Its input, written by the
                // layer before, is taken back out into x, spread over the whole ring and appended
                // again at the unchanged write position.
                if (l > 0)
                    ring.CopyOut(st.x.data(), C, P, n);
                if (prewarm)
                    ring.Fill(st.x.data(), C, P);
                ring.Append(st.x.data(), C, P, n);
            }
            const int K = pl.kernel_size, d = ls.effective_dilation, Zr = pl.gated ? 2 * B : B;
            // Condition rows the sums read as more inputs (the mix-in then is zero).
            const int D = pa.condition_size;
            const int extra_rows = ConditionRowsInConvolution(pa, pl) ? D : 0;
            const bool film = pl.AnyFilm();
            // FiLM in place on rows of the array's buffers, conditioned on the layers' condition.
            auto apply_film = [&](int slot, float* x, int rows_count) {
                const PackedFilm& f = pl.films[slot];
                film_pass(x, P, rows_count, Np, condition_row, D, f.scale_w.data(), f.scale_b.data(),
                          f.shift ? f.shift_w.data() : nullptr, f.shift_b.data());
            };
            auto has = [&](int slot) { return pl.films[slot].active; };
            // An ungated layer counts as true, since it has no gate function that could rule out
            // the fused kernels.
            const bool sigmoid_gate = !pl.gated || pl.gate_activation.kind == kActivationSigmoid;
            // The fused kernels know only kinds 0 and 1, so this comparison depends on tanh and
            // LeakyReLU staying the first two enumerators.
            if (pa.conv_groups == 1 && !film && pl.activation.kind <= kActivationLeakyReLU && sigmoid_gate) {
                for (int k = 0; k < K; ++k) {
                    // Tap k = 0 is the oldest and k = K - 1 the current frame; the mask wraps
                    // negative positions. With write position 2, K = 3, d = 4 and mask 127 the
                    // offsets are 122, 126 and 2, and a read starting at 122 runs on into the
                    // mirror.
                    const int offset = (ring.write_position - (K - 1 - k) * d) & ring.mask;
                    // Inputs go tap by tap with the channels inside a tap, and the condition rows
                    // last. The weights are indexed by input in this order, so the two must change
                    // together.
                    for (int c = 0; c < C; ++c)
                        rows[k * C + c] = ring.Row(c) + offset;
                }
                const int inputs = K * C + extra_rows;
                for (int r = 0; r < extra_rows; ++r)
                    rows[K * C + r] = condition_row + static_cast<long>(r) * P;
                // A gated layer's sums are 2B rows: the values, then their gates.
                if (pl.gated)
                    conv_gate(pl.conv_weights.data(), Zr, pl.conv_bias.data(), rows, inputs, st.z.data(), P, Np,
                              pl.mixin.data(), condition_row, skip, pl.activation.kind,
                              pl.activation.slope, pl.blended);
                else
                    conv_activate(pl.conv_weights.data(), B, pl.conv_bias.data(), rows, inputs, st.z.data(), P, Np,
                                  pl.mixin.data(), condition_row, skip, pl.activation.kind,
                                  pl.activation.slope);
            } else {
                // Step by step (groups, FiLMs, functions the tiles do not fuse): each group's sums,
                // the FiLMs in between, then the activation over all of them (a gate may come from
                // another group than its value).
                HistoryRing* taps = &ring;
                // The taps need the values after the FiLM, and each past frame was scaled by the
                // condition of its own time, which the plain ring cannot give back later. So a
                // block is filmed once and kept in a second ring; the plain one still supplies the
                // residual.
                if (has(kFilmConvPre)) {
                    float* filmed = st.film_scratch.data();
                    ring.CopyOut(filmed, C, P, n);
                    apply_film(kFilmConvPre, filmed, C);
                    if (prewarm)
                        ls.filmed_ring.Fill(filmed, C, P);
                    ls.filmed_ring.Append(filmed, C, P, n);
                    taps = &ls.filmed_ring;
                }
                // Each of the G groups reads ip channels, writes op rows and owns block
                // consecutive weights. C = 8, Zr = 16, G = 4 and K = 3 give ip = 2, op = 4 and
                // block = 24.
                const int G = pa.conv_groups, ip = C / G, op = Zr / G;
                const long block = static_cast<long>(K) * ip * op;
                // With one channel per group a single call covers the layer. Its rows go group by
                // group with the taps inside, unlike the tap by tap order of the other path.
                if (ip == 1 && extra_rows == 0) {
                    for (int g = 0; g < G; ++g)
                        for (int k = 0; k < K; ++k)
                            rows[g * K + k] = taps->Row(g) + ((taps->write_position - (K - 1 - k) * d) & taps->mask);
                    depthwise(pl.conv_weights.data(), op, pl.conv_bias.data(), rows, G, K, st.z.data(), P, Np);
                } else {
                    for (int g = 0; g < G; ++g) {
                        for (int k = 0; k < K; ++k) {
                            const int offset = (taps->write_position - (K - 1 - k) * d) & taps->mask;
                            for (int c = 0; c < ip; ++c)
                                rows[k * ip + c] = taps->Row(g * ip + c) + offset;
                        }
                        // One group only with more condition rows: they follow its taps.
                        for (int r = 0; r < extra_rows; ++r)
                            rows[K * ip + r] = condition_row + static_cast<long>(r) * P;
                        conv1x1(pl.conv_weights.data() + g * block, op, pl.conv_bias.data() + g * op, rows,
                                K * ip + extra_rows, st.z.data() + static_cast<long>(g) * op * P, P, Np, false);
                    }
                }
                if (has(kFilmConvPost))
                    apply_film(kFilmConvPost, st.z.data(), Zr);
                const float* condition = condition_row;
                if (has(kFilmMixinPre)) {
                    // The FiLM works in place and the other layers still read condition_row, so it
                    // gets a copy. The count covers D rows P floats apart and stops after Np
                    // frames of the last.
                    std::copy_n(condition_row, static_cast<long>(D - 1) * P + Np, st.condition.data());
                    apply_film(kFilmMixinPre, st.condition.data(), D);
                    condition = st.condition.data();
                }
                const float* mixin = pl.mixin.data();
                // Several condition rows outside the sums: their mix-in is a 1x1 of its own.
                const bool mixin_apart = D > 1 && extra_rows == 0;
                if (mixin_apart || has(kFilmMixinPost) || has(kFilmActivationPre)) {
                    // The mix-in joins the sums here, so a FiLM can reach it or their total. The
                    // tap rows are spent: the condition's rows take their place.
                    for (int r = 0; r < D; ++r)
                        rows[r] = condition + static_cast<long>(r) * P;
                    if (has(kFilmMixinPost)) {
                        // Goes to scratch rather than onto z, so the FiLM scales the mix-in alone
                        // before it joins the sums.
                        conv1x1(pl.mixin.data(), Zr, nullptr, rows, D, st.film_scratch.data(), P, Np, false);
                        apply_film(kFilmMixinPost, st.film_scratch.data(), Zr);
                        AddRows(st.z.data(), P, st.z.data(), P, st.film_scratch.data(), P, Zr, Np);
                    } else {
                        conv1x1(pl.mixin.data(), Zr, nullptr, rows, D, st.z.data(), P, Np, true);
                    }
                    if (has(kFilmActivationPre))
                        apply_film(kFilmActivationPre, st.z.data(), Zr);
                    // The mix-in is already part of z; zero weights keep the store below from
                    // adding it a second time.
                    mixin = st.zeros.data();
                }
                // With a FiLM after the activation the skip sum must receive the filmed values, so
                // the store leaves it out and it is added once the FiLM has run.
                float* activation_skip = has(kFilmActivationPost) ? nullptr : skip;
                // Modes 1 and 2 make the store take the sigmoid of the gate rows, 3 and 4 make it
                // use them as they are. A blended layer with another gate function starts at 2 and
                // ends at 4.
                int gate_mode = pl.gated ? (pl.blended ? 2 : 1) : 0;
                if (!sigmoid_gate) {
                    // Any other gate function first, over the gate rows with their mix-in.
                    store(pl.gate_activation.Function(), 0, mixin + B, condition, st.z.data() + static_cast<long>(B) * P,
                          nullptr, B, P, Np);
                    gate_mode += 2;
                }
                store(pl.activation.Function(), gate_mode, mixin, condition, st.z.data(), activation_skip, B, P, Np);
                if (has(kFilmActivationPost)) {
                    apply_film(kFilmActivationPost, st.z.data(), B);
                    if (skip != nullptr)
                        AddRows(skip, P, skip, P, st.z.data(), P, B, Np);
                }
            }
            // From here on the 1x1s read the B activation rows of z, which take the place of the
            // tap pointers.
            for (int c = 0; c < B; ++c)
                rows[c] = st.z.data() + static_cast<long>(c) * P;
            // A 1x1 over the activation in groups, into rows P floats apart.
            auto grouped_1x1 = [&](const float* weights, const float* bias, int outputs, int groups, float* out,
                                   bool accumulate) {
                // Weights lie group after group, bp * op for each, so both B and outputs must be
                // divisible by groups.
                const int bp = B / groups, op = outputs / groups;
                for (int g = 0; g < groups; ++g)
                    conv1x1(weights + static_cast<long>(g) * bp * op, op, bias + g * op, rows + g * bp, bp,
                            out + static_cast<long>(g) * op * P, P, Np, accumulate);
            };
            if (skip == nullptr) {
                // With its FiLM the head 1x1 goes through the scratch rows first.
                const bool filmed = has(kFilmHead1x1Post);
                // Unfilmed output is accumulated straight into head_input. Filmed output cannot
                // be, because the FiLM would then also scale what earlier layers have added there.
                float* out = filmed ? st.film_scratch.data() : st.head_input.data();
                grouped_1x1(pl.head1x1.data(), pl.head1x1_bias.data(), HI, pa.head1x1_groups, out, !filmed);
                if (filmed) {
                    apply_film(kFilmHead1x1Post, out, HI);
                    AddRows(st.head_input.data(), P, st.head_input.data(), P, out, P, HI, Np);
                }
            }
            // x + W z + b, the residual read from this layer's ring and the sum written
            // straight into the next layer's ring (the last layer's into x).
            const float* source = ring.WriteStart();
            const bool last = l + 1 == L;
            float* target = last ? st.x.data() : st.layers[l + 1].ring.WriteStart();
            const int target_stride = last ? P : st.layers[l + 1].ring.row_length;
            if (pa.layer1x1 && !has(kFilmLayer1x1Post)) {
                const int G = pa.layer1x1_groups, bp = B / G, cp = C / G;
                for (int g = 0; g < G; ++g)
                    conv1x1_residual(pl.conv1x1.data() + static_cast<long>(g) * bp * cp, cp,
                                     pl.conv1x1_bias.data() + g * cp, rows + g * bp, bp,
                                     target + static_cast<long>(g) * cp * target_stride, target_stride,
                                     source + static_cast<long>(g) * cp * ring.row_length, ring.row_length, Np);
            } else if (pa.layer1x1) {
                float* out = st.film_scratch.data();
                grouped_1x1(pl.conv1x1.data(), pl.conv1x1_bias.data(), C, pa.layer1x1_groups, out, false);
                apply_film(kFilmLayer1x1Post, out, C);
                AddRows(target, target_stride, source, ring.row_length, out, P, C, Np);
            } else {
                // Adds C rows of z, of which B hold activations, so a layer without its 1x1 needs
                // B to be at least C.
                AddRows(target, target_stride, source, ring.row_length, st.z.data(), P, C, Np);
            }
            // Wraps and mirrors the frames just written but does not advance the ring; the next
            // layer does that after it has read its taps and residual.
            if (!last)
                st.layers[l + 1].ring.CommitDirect(C, n);
            if (has(kFilmConvPre))
                ls.filmed_ring.write_position = (ls.filmed_ring.write_position + n) & ls.filmed_ring.mask;
            ring.write_position = (ring.write_position + n) & ring.mask;
        }

        const int Kh = pa.head_kernel_size;
        if (Kh < 2) {
            for (int c = 0; c < HI; ++c)
                rows[c] = st.head_input.data() + static_cast<long>(c) * P;
        } else {
            // A head with several taps keeps its own history, holding the finished head sum of the
            // array. Its taps lie dilation_multiplier_ frames apart, as the head has no dilation
            // of its own.
            HistoryRing& ring = st.head_ring;
            if (prewarm)
                ring.Fill(st.head_input.data(), HI, P);
            ring.Append(st.head_input.data(), HI, P, n);
            for (int k = 0; k < Kh; ++k) {
                const int offset = (ring.write_position - (Kh - 1 - k) * dilation_multiplier_) & ring.mask;
                for (int c = 0; c < HI; ++c)
                    rows[k * HI + c] = ring.Row(c) + offset;
            }
        }
        conv1x1(pa.head_weights.data(), H, pa.head_bias ? pa.head_bias_values.data() : nullptr, rows, Kh * HI,
                st.head_output.data(), P, Np, false);
        if (Kh > 1)
            st.head_ring.write_position = (st.head_ring.write_position + n) & st.head_ring.mask;
    }

    const float scale = weights_->head_scale;
    const float* head = arrays_.back().head_output.data();
    const PackedPostHead& post = weights_->post_head;
    if (post.convolutions.empty()) {
        // Only the first head row reaches the single output channel, and only the n real frames of
        // it.
        for (int t = 0; t < n; ++t)
            out[t] = static_cast<double>(scale * head[t]);
        return;
    }
    // The head after the arrays reads the scaled head output; each convolution activates its
    // input first (its history holds the activated values) and writes the other buffer.
    float* current = post_head_buffers_[0].data();
    const int H = weights_->arrays.back().head_size;
    // Copies whole rows including the padding, since the store below works on Np frames. The
    // buffers are sized by the widest convolution, so H must not exceed its row count.
    for (long i = 0; i < static_cast<long>(H) * P; ++i)
        current[i] = scale * head[i];
    for (size_t i = 0; i < post.convolutions.size(); ++i) {
        const PackedHeadConvolution& c = post.convolutions[i];
        // The zero weights cancel the input argument that the store mixes in, leaving the plain
        // activation of current in place. Gate 0 and a null skip switch off the rest.
        store(post.activation.Function(), 0, post_head_zeros_.data(), input_block_.data(), current, nullptr, c.in, P,
              Np);
        if (c.kernel_size < 2) {
            for (int r = 0; r < c.in; ++r)
                rows[r] = current + static_cast<long>(r) * P;
        } else {
            HistoryRing& ring = post_head_rings_[i];
            if (prewarm)
                ring.Fill(current, c.in, P);
            ring.Append(current, c.in, P, n);
            for (int k = 0; k < c.kernel_size; ++k) {
                const int offset = (ring.write_position - (c.kernel_size - 1 - k) * dilation_multiplier_) & ring.mask;
                for (int r = 0; r < c.in; ++r)
                    rows[k * c.in + r] = ring.Row(r) + offset;
            }
            // The position can move before the convolution runs, because rows already holds the
            // addresses of the taps.
            ring.write_position = (ring.write_position + n) & ring.mask;
        }
        // With a single tap the rows point into current itself, so the result has to go to the
        // other buffer.
        float* next = current == post_head_buffers_[0].data() ? post_head_buffers_[1].data()
                                                                : post_head_buffers_[0].data();
        conv1x1(c.weights.data(), c.out, c.bias.data(), rows, c.kernel_size * c.in, next, P, Np, false);
        current = next;
    }
    for (int t = 0; t < n; ++t)
        out[t] = static_cast<double>(current[t]);
}

// Values below 1 count as 1. If buffers exist, the rings are resized for the new spans; that
// allocates and clears the history, so prewarm has to run again to settle it. Otherwise only the
// spans change until a buffer size is set.
void FusedWaveNet::set_dilation_multiplier(int multiplier) {
    dilation_multiplier_ = std::max(multiplier, 1);
    UpdateDilations();
    if (chunk_ > 0)
        set_max_buffer_size(get_max_buffer_size());
}

// Shares the read-only weights but takes over no history: the copy has no buffers until
// set_max_buffer_size or prewarm runs on it. The multiplier must be set before UpdateDilations,
// because the constructor has computed the spans without it.
std::unique_ptr<nam::DSP> FusedWaveNet::clone() const {
    auto copy = std::make_unique<FusedWaveNet>(weights_, get_expected_sample_rate());
    copy->dilation_multiplier_ = dilation_multiplier_;
    copy->UpdateDilations();
    return copy;
}

namespace {

// A template because a packed model and a packed submodel carry the same three optional levels.
// One that is absent leaves the model's own setting untouched.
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

// Builds either a container of networks, each with its own sample rate and levels, or a single
// network from the first submodel. The levels of the packed model go on the outer object in both
// cases, and the result is returned prewarmed.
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
        // front() on an empty list is undefined, so this has to be ruled out first; the error is
        // the one the constructor gives for missing weights.
        if (packed.submodels.empty())
            throw std::invalid_argument("FusedWaveNet: no weights");
        model = std::make_unique<FusedWaveNet>(packed.submodels.front().weights, packed.sample_rate);
    }
    ApplyLevels(*model, packed);
    model->prewarm();
    return model;
}

} // namespace tonewell::fusedwavenet
