#pragma once

// Column-wise copies and sums of the layers' signals. Eigen cannot tell that a signal
// passed by reference with an outer stride is one contiguous run, so it walks it a column
// at a time, in scalar steps when the columns are short (a three-channel layer); these
// walk it in one run whenever the strides allow. Audio thread: never allocates.

namespace nam::kernels {

// dst(:, t) = src(:, t) for t < cols; each matrix's columns lie ld* floats apart.
void CopyColumns(int rows, int cols, const float* src, long lds, float* dst, long ldd);

// dst(:, t) = a(:, t) + b(:, t); dst may be a.
void AddColumns(int rows, int cols, const float* a, long lda, const float* b, long ldb, float* dst, long ldd);

// The same on Eigen blocks and maps of column-major float matrices.
template <class Dst, class Src>
void CopyColumns(Dst&& dst, const Src& src) {
    CopyColumns(static_cast<int>(dst.rows()), static_cast<int>(dst.cols()), src.data(), src.outerStride(), dst.data(),
                dst.outerStride());
}

template <class Dst, class A, class B>
void AddColumns(Dst&& dst, const A& a, const B& b) {
    AddColumns(static_cast<int>(dst.rows()), static_cast<int>(dst.cols()), a.data(), a.outerStride(), b.data(),
               b.outerStride(), dst.data(), dst.outerStride());
}

} // namespace nam::kernels
