#pragma once

// Eight-lane AVX2 forms of the element-wise activations, used by the activation classes
// when tonewell::platform::UseAvx2Fma() is true, and four-lane SSE2 forms (every x86-64
// processor has SSE2) otherwise. Each gives exactly the scalar form's value (same
// operations in the same order, no fused multiply-adds). Never allocate.

namespace nam::kernels {

void FastTanhAvx2(float* data, int count);
void ReluAvx2(float* data, int count);
void LeakyReluAvx2(float* data, int count, float slope);
void HardTanhAvx2(float* data, int count);

// The forms without AVX2 (SSE2).
void FastTanhPortable(float* data, int count);
void ReluPortable(float* data, int count);
void LeakyReluPortable(float* data, int count, float slope);
void HardTanhPortable(float* data, int count);

// One LSTM step after the gate sums, with the rational tanh (and the sigmoid built on
// it): gates holds input, forget, cell and output sums, H each;
//   cell = sigmoid(f) * cell + sigmoid(i) * tanh(g);  hidden = sigmoid(o) * tanh(cell).
void LstmFastUpdateAvx2(const float* gates, float* cell, float* hidden, int H);
void LstmFastUpdatePortable(const float* gates, float* cell, float* hidden, int H);

} // namespace nam::kernels
