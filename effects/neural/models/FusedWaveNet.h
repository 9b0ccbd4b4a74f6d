#pragma once

// One packed WaveNet run in single precision: per block the double input becomes float,
// each layer array is a few calls of the fused kernel over row pointers into mirrored
// power-of-two history rings, and the scaled head output goes back to double.
//
// Threads: constructor, reset, set_max_buffer_size, set_dilation_multiplier, prewarm and
// clone run off the audio thread and allocate; process runs on one audio thread at a
// time and never allocates, locks or throws. Instances sharing one Weights may run on
// different threads at once.

#include "effects/neural/models/PackedModel.h"

#include "nam/DSP.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

namespace tonewell::fusedwavenet {

// Storage on 64-byte boundaries: every row of P floats (P a multiple of 8) then starts a
// cache line, and the kernel's 32-byte loads of rows and aligned taps never straddle two
// lines (with malloc's 16-byte alignment one load in four did).
template <typename T>
struct CacheLineAllocator {
    using value_type = T;
    static constexpr std::align_val_t kAlignment{64};
    CacheLineAllocator() noexcept = default;
    template <typename U>
    CacheLineAllocator(const CacheLineAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), kAlignment)); }
    void deallocate(T* p, std::size_t) noexcept { ::operator delete(p, kAlignment); }
    template <typename U>
    bool operator==(const CacheLineAllocator<U>&) const noexcept { return true; }
};
using AlignedFloats = std::vector<float, CacheLineAllocator<float>>;

// History of rows * R float positions; positions R .. R + P - 1 of each row mirror 0 .. P - 1
// so any P consecutive positions from an offset below R read as one stretch.
struct HistoryRing {
    AlignedFloats data;           // rows x L, row-major
    std::int32_t size = 0;        // R, a power of two
    std::int32_t mask = 0;        // R - 1
    std::int32_t row_length = 0;  // L = R + P
    std::int32_t write_position = 0;

    // Sizes for span + stride frames of history and clears it. Allocates.
    void Prepare(int rows, int span, int stride);
    // Copies n frames of each row (rows stride floats apart) in at the write position.
    void Append(const float* rows_data, int rows, int stride, int n);
    // Every position of every row takes the first frame of that row.
    void Fill(const float* rows_data, int rows, int stride);
    // After n frames of every row were written straight at the write position (up to the
    // row's end, so past R into the mirrored tail), restores the wrap and the mirror.
    void CommitDirect(int rows, int n);
    // The n frames at the write position, copied out to rows stride floats apart.
    void CopyOut(float* rows_data, int rows, int stride, int n) const;
    // The whole ring (mirrored tail included) and its write position; nothing when unsized.
    void VisitState(nam::StateVisitor& visitor);
    const float* Row(int row) const { return data.data() + static_cast<long>(row) * row_length; }
    float* WriteStart() { return data.data() + write_position; }
};

struct LayerState {
    std::int32_t effective_dilation = 1;
    std::int32_t span = 0;
    HistoryRing ring;
    HistoryRing filmed_ring;         // the input after its FiLM, for a FiLM before the convolution
};

struct LayerArrayState {
    std::vector<LayerState> layers;
    HistoryRing head_ring;
    AlignedFloats x;                 // C x P residual stream
    AlignedFloats head_input;        // C x P skip sum
    AlignedFloats z;                 // C x P convolution, then activation output
    AlignedFloats head_output;       // H x P
    AlignedFloats film_scratch;      // rows x P for the FiLMs of the layers (empty without FiLM)
    AlignedFloats condition;         // P: the condition after its own FiLM
    AlignedFloats zeros;             // Z: the mix-in once it has been added
};

class FusedWaveNet : public nam::DSP {
public:
    // Throws std::invalid_argument "FusedWaveNet: no weights" for null or empty weights.
    FusedWaveNet(std::shared_ptr<Weights> weights, double expected_sample_rate);

    void prewarm() override;
    void process(double** input, double** output, int num_frames) override;
    void set_dilation_multiplier(int multiplier) override;
    std::int64_t reset_bytes(int dilation_multiplier, int max_buffer_size) const override;
    std::unique_ptr<nam::DSP> clone() const override;
    int prewarm_samples() override { return receptive_field_; }
    void set_max_buffer_size(int size) override;
    // The condition model's state and every history ring; the rest is rewritten per chunk.
    void visit_state(nam::StateVisitor& visitor) override;

    // Internal pass size (frames, 1..128; 0 before preparation) and row stride P.
    int Chunk() const { return chunk_; }
    int Stride() const { return stride_; }
    int DilationMultiplier() const { return dilation_multiplier_; }
    const std::vector<LayerArrayState>& Arrays() const { return arrays_; }
    const std::shared_ptr<Weights>& SharedWeights() const { return weights_; }
    void UpdateDilations();

private:
    void ProcessBlock(const double* in, double* out, int n, bool prewarm);

    std::shared_ptr<Weights> weights_;
    std::vector<LayerArrayState> arrays_;
    AlignedFloats input_block_;
    // A model with a condition model: its own instance, its double rows and the float rows
    // (P apart) the layers read.
    std::unique_ptr<nam::DSP> condition_dsp_;
    std::vector<double> condition_in_, condition_out_;
    std::vector<double*> condition_out_rows_;
    AlignedFloats condition_block_;
    std::int32_t condition_rows_ = 1;
    std::vector<const float*> row_table_;
    // The head after the arrays: a history per convolution wider than one tap, and two
    // buffers its convolutions write in turn.
    std::vector<HistoryRing> post_head_rings_;
    AlignedFloats post_head_buffers_[2];
    AlignedFloats post_head_zeros_;
    std::int32_t chunk_ = 0;
    std::int32_t stride_ = 0;
    std::int32_t receptive_field_ = 1;
    std::int32_t dilation_multiplier_ = 1;
};

// A container (or plain) model instance made from a packed model, prepared for 64-frame
// chunks and prewarmed. Allocates; off the audio thread.
std::unique_ptr<nam::DSP> CreateFusedModel(const PackedModel& packed);

} // namespace tonewell::fusedwavenet
