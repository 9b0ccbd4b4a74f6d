#pragma once

// The one matrix kernel of the fused WaveNet: every convolution (1x1, dilated, head) is
// a weighted sum of input rows. Audio thread; never allocates, locks or throws.

namespace tonewell::fusedwavenet {

// out[o][t] = (bias ? bias[o] : 0) + (accumulate ? out[o][t] : 0)
//             + sum_j weights[j * out_rows + o] * rows[j][t]
// for o < out_rows and t < frames. weights is [in][out]; rows holds in_rows pointers,
// each to at least frames floats; out rows lie out_stride floats apart. frames must be
// a multiple of 8. Picks the AVX2/FMA form when the processor has it, else the scalar.
void FusedConv1x1Kernel(const float* weights, int out_rows, const float* bias, const float* const* rows,
                        int in_rows, float* out, int out_stride, int frames, bool accumulate);

// The two forms, for tests and benchmarks. The vector form must only be called when
// tonewell::platform::CpuHasAvx2Fma() is true.
void FusedConv1x1KernelScalar(const float* weights, int out_rows, const float* bias, const float* const* rows,
                              int in_rows, float* out, int out_stride, int frames, bool accumulate);
void FusedConv1x1KernelAvx2(const float* weights, int out_rows, const float* bias, const float* const* rows,
                            int in_rows, float* out, int out_stride, int frames, bool accumulate);

// One layer's mix-in, activation and skip sum, for c < channels and t < frames:
//   v = mixin[c] * input[t] + z[c][t];  y = activation(v);  z[c][t] = y;  skip[c][t] += y
// kind 0 is the rational tanh approximation, kind 1 LeakyReLU with the given slope.
// Rows lie stride floats apart; frames is a multiple of 8.
void FusedActivate(const float* mixin, const float* input, float* z, float* skip, int channels, int stride,
                   int frames, int kind, float slope);
void FusedActivateScalar(const float* mixin, const float* input, float* z, float* skip, int channels, int stride,
                         int frames, int kind, float slope);
void FusedActivateAvx2(const float* mixin, const float* input, float* z, float* skip, int channels, int stride,
                       int frames, int kind, float slope);

// A dilated convolution whose sums go straight through the layer's activation: the
// kernel above into z with bias, then FusedActivate on z, one frame tile at a time while
// that tile is still in the first-level cache.
void FusedConvActivate(const float* weights, int out_rows, const float* bias, const float* const* rows, int in_rows,
                       float* z, int stride, int frames, const float* mixin, const float* input, float* skip, int kind,
                       float slope);
void FusedConvActivateScalar(const float* weights, int out_rows, const float* bias, const float* const* rows,
                             int in_rows, float* z, int stride, int frames, const float* mixin, const float* input,
                             float* skip, int kind, float slope);
void FusedConvActivateAvx2(const float* weights, int out_rows, const float* bias, const float* const* rows,
                           int in_rows, float* z, int stride, int frames, const float* mixin, const float* input,
                           float* skip, int kind, float slope);

// The 1x1 with the residual from elsewhere: out[o][t] = source[o][t] + bias[o] + sum_j
// weights[j * out_rows + o] * rows[j][t], out and source rows out_stride and
// source_stride floats apart (a layer writes the next layer's history ring directly).
void FusedConv1x1Residual(const float* weights, int out_rows, const float* bias, const float* const* rows, int in_rows,
                          float* out, int out_stride, const float* source, int source_stride, int frames);
void FusedConv1x1ResidualScalar(const float* weights, int out_rows, const float* bias, const float* const* rows,
                                int in_rows, float* out, int out_stride, const float* source, int source_stride,
                                int frames);
void FusedConv1x1ResidualAvx2(const float* weights, int out_rows, const float* bias, const float* const* rows,
                              int in_rows, float* out, int out_stride, const float* source, int source_stride,
                              int frames);

// The tanh approximation on one value, with the same operation order as the vector form
// (plain multiplies and adds instead of fused ones).
float FusedTanh(float v);

} // namespace tonewell::fusedwavenet
