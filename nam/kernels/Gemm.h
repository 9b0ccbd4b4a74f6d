#pragma once

// The matrix products of the model library's layers, with an AVX2/FMA form chosen at
// run time (tonewell::platform::UseAvx2Fma) and the portable form (x86-64's baseline SSE2)
// otherwise.
// Audio thread: never allocates, locks or throws.

namespace nam::kernels {

// One product term: W (rows x depth, column-major, columns ldw floats apart) times
// X (depth x frames, column-major, columns ldx floats apart).
struct GemmTerm {
    const float* w;
    int ldw;
    const float* x;
    int ldx;
};

// y(:, t) = (accumulate ? y(:, t) : 0) + (bias ? bias : 0) + sum over terms of W X(:, t)
// for t < frames; y's columns lie ldy floats apart. Every term has the same rows and
// depth. The sums of all terms stay in registers, so a K-tap convolution is one pass.
void GemmSum(int rows, int depth, const GemmTerm* terms, int term_count, const float* bias, float* y, int ldy,
             int frames, bool accumulate);

// y(:, t) = sum over terms of diag(w) X(:, t), then + bias: a depthwise convolution's
// taps, each term's w holding one weight per row (its ldw unused).
void DiagonalSum(int rows, const GemmTerm* terms, int term_count, const float* bias, float* y, int ldy, int frames);

// The two forms, for tests and benchmarks; the vector form only when AVX2/FMA is there.
void GemmSumPortable(int rows, int depth, const GemmTerm* terms, int term_count, const float* bias, float* y,
                     int ldy, int frames, bool accumulate);
void GemmSumAvx2(int rows, int depth, const GemmTerm* terms, int term_count, const float* bias, float* y, int ldy,
                 int frames, bool accumulate);

} // namespace nam::kernels
