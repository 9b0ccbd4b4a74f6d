#pragma once

// The one matrix kernel of the fused WaveNet: every convolution (1x1, dilated, head) is
// a weighted sum of input rows. Audio thread; never allocates, locks or throws.

#include <cstdint>

namespace tonewell::fusedwavenet {

// out[o][t] = (bias ? bias[o] : 0) + (accumulate ? out[o][t] : 0)
//             + sum_j weights[j * out_rows + o] * rows[j][t]
// for o < out_rows and t < frames. weights is [in][out]; rows holds in_rows pointers,
// each to at least frames floats; out rows lie out_stride floats apart. frames must be
// a multiple of 8.
//
// Each kernel comes in a portable and a vector form; the fused WaveNet picks one set once
// per block. A vector form must only be called when tonewell::platform::CpuHasAvx2Fma() is true.
// The matrix kernels, the depthwise convolution, the store and the FiLM also have a 512-bit form, for tonewell::platform::CpuHasAvx512() only.
void FusedConv1x1KernelScalar(const float* weights, int out_rows, const float* bias, const float* const* rows,
                              int in_rows, float* out, int out_stride, int frames, bool accumulate);
void FusedConv1x1KernelAvx2(const float* weights, int out_rows, const float* bias, const float* const* rows,
                            int in_rows, float* out, int out_stride, int frames, bool accumulate);

// A convolution with one input row per group (depthwise), for g < groups, r < per_group
// (o = g * per_group + r) and t < frames:
//   out[o][t] = bias[o] + sum_k weights[(g * taps + k) * per_group + r] * rows[g * taps + k][t]
// which is the kernel above called once per group, each group's weights [tap][output].
void FusedDepthwiseScalar(const float* weights, int per_group, const float* bias, const float* const* rows,
                          int groups, int taps, float* out, int out_stride, int frames);
void FusedDepthwiseAvx2(const float* weights, int per_group, const float* bias, const float* const* rows,
                        int groups, int taps, float* out, int out_stride, int frames);
void FusedDepthwiseAvx512(const float* weights, int per_group, const float* bias, const float* const* rows,
                          int groups, int taps, float* out, int out_stride, int frames);

// The layer kernels below end in one layer's mix-in, activation and skip sum, for c < C and
// t < frames:  v = mixin[c] * input[t] + z[c][t];  y = activation(v);  z[c][t] = y;
// skip[c][t] += y. kind 0 is the rational tanh approximation, kind 1 LeakyReLU with the given
// slope. Rows lie stride floats apart; frames is a multiple of 8. A null skip leaves out the
// skip sum (a layer with a head 1x1 adds that instead).

// A dilated convolution whose sums go straight through the layer's activation: the
// kernel above into z with bias, then the activation step on z, one frame tile at a time
// while that tile is still in the first-level cache.
void FusedConvActivateScalar(const float* weights, int out_rows, const float* bias, const float* const* rows,
                             int in_rows, float* z, int stride, int frames, const float* mixin, const float* input,
                             float* skip, int kind, float slope);
void FusedConvActivateAvx2(const float* weights, int out_rows, const float* bias, const float* const* rows,
                           int in_rows, float* z, int stride, int frames, const float* mixin, const float* input,
                           float* skip, int kind, float slope);

// A gated layer's convolution: out_rows = 2C sums into z (the C values, then their C gates),
// each with its mix-in, then for every c < C, with g = sigmoid(gate): z[c] = act(value) * g,
// or blended z[c] = g * act(value) + (1 - g) * value; skip[c] += z[c]. Rows C and up of z are
// scratch afterwards.
void FusedConvGateScalar(const float* weights, int out_rows, const float* bias, const float* const* rows,
                         int in_rows, float* z, int stride, int frames, const float* mixin, const float* input,
                         float* skip, int kind, float slope, bool blend);
void FusedConvGateAvx2(const float* weights, int out_rows, const float* bias, const float* const* rows, int in_rows,
                       float* z, int stride, int frames, const float* mixin, const float* input, float* skip,
                       int kind, float slope, bool blend);

// A primary activation of a layer (or of the head after the arrays).
enum ActivationKind : std::uint8_t {
    kActivationTanh,          // the rational approximation
    kActivationLeakyReLU,     // slope in [0, 1); 0 is a ReLU
    kActivationHardtanh,
    kActivationLeakyHardtanh,
    kActivationSigmoid,
    kActivationSiLU,
    kActivationHardswish,
    kActivationSoftsign,
    kActivationPReLU,         // row r takes slopes[r % slope_count]
};

struct ActivationFunction {
    std::uint8_t kind = kActivationTanh;
    float slope = 0.01f;
    float min_val = -1.0f, max_val = 1.0f, min_slope = 0.01f, max_slope = 0.01f;
    const float* slopes = nullptr;
    int slope_count = 0;
};

// The activation of one value of row `row`, as the vector store computes it.
float ApplyActivation(const ActivationFunction& f, float v, int row);

// The store of the kernels above on its own, for any activation, over sums already in z:
//   v = mixin[c] * input[t] + z[c][t];  y = f(v)
//   gate 1: y *= g, g = sigmoid(mixin[c + C] * input[t] + z[c + C][t]);  gate 2: y = g y + (1 - g) v
//   gates 3 and 4: the same with g = z[c + C][t] itself (a gate function applied before)
//   z[c][t] = y;  skip[c][t] += y (unless skip is null)
// for c < channels (C); with a gate, rows [C, 2C) of z hold the gates.
void FusedStoreScalar(const ActivationFunction& f, int gate, const float* mixin, const float* input, float* z,
                      float* skip, int channels, int stride, int frames);
void FusedStoreAvx2(const ActivationFunction& f, int gate, const float* mixin, const float* input, float* z,
                    float* skip, int channels, int stride, int frames);
void FusedStoreAvx512(const ActivationFunction& f, int gate, const float* mixin, const float* input, float* z,
                      float* skip, int channels, int stride, int frames);

// A FiLM in place, for r < rows and t < frames, over `conditions` condition rows c[d]:
//   scale = scale_b[r] + sum_d scale_w[d * rows + r] c[d][t], shift likewise (0 without shift_w)
//   x[r][t] = scale x[r][t] + shift
// x's rows and c's rows stride floats apart; frames is a multiple of 8.
void FusedFilmScalar(float* x, int stride, int rows, int frames, const float* c, int conditions,
                     const float* scale_w, const float* scale_b, const float* shift_w, const float* shift_b);
void FusedFilmAvx2(float* x, int stride, int rows, int frames, const float* c, int conditions,
                   const float* scale_w, const float* scale_b, const float* shift_w, const float* shift_b);
void FusedFilmAvx512(float* x, int stride, int rows, int frames, const float* c, int conditions,
                     const float* scale_w, const float* scale_b, const float* shift_w, const float* shift_b);

// The 1x1 with the residual from elsewhere: out[o][t] = source[o][t] + bias[o] + sum_j
// weights[j * out_rows + o] * rows[j][t], out and source rows out_stride and
// source_stride floats apart (a layer writes the next layer's history ring directly).
void FusedConv1x1ResidualScalar(const float* weights, int out_rows, const float* bias, const float* const* rows,
                                int in_rows, float* out, int out_stride, const float* source, int source_stride,
                                int frames);
void FusedConv1x1ResidualAvx2(const float* weights, int out_rows, const float* bias, const float* const* rows,
                              int in_rows, float* out, int out_stride, const float* source, int source_stride,
                              int frames);

// The 512-bit forms of the matrix kernels above (same arguments and results).
void FusedConv1x1KernelAvx512(const float* weights, int out_rows, const float* bias, const float* const* rows,
                              int in_rows, float* out, int out_stride, int frames, bool accumulate);
void FusedConvActivateAvx512(const float* weights, int out_rows, const float* bias, const float* const* rows,
                             int in_rows, float* z, int stride, int frames, const float* mixin, const float* input,
                             float* skip, int kind, float slope);
void FusedConvGateAvx512(const float* weights, int out_rows, const float* bias, const float* const* rows, int in_rows,
                         float* z, int stride, int frames, const float* mixin, const float* input, float* skip,
                         int kind, float slope, bool blend);
void FusedConv1x1ResidualAvx512(const float* weights, int out_rows, const float* bias, const float* const* rows,
                                int in_rows, float* out, int out_stride, const float* source, int source_stride,
                                int frames);

// The tanh approximation on one value, with the same operation order as the vector form
// (plain multiplies and adds instead of fused ones).
float FusedTanh(float v);

// The gate's logistic function on one value, as the library computes it.
float FusedSigmoid(float v);

} // namespace tonewell::fusedwavenet
