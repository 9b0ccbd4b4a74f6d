/*
 * Copies and adds strided float matrices column by column, first folding matrices with no gaps
 * between columns into one long column.
 */
#include "nam/kernels/Columns.h"

namespace nam::kernels {

void CopyColumns(int rows, int cols, const float* src, long lds, float* dst, long ldd) {
    if (rows <= 0 || cols <= 0)
        return;
    // With 3 rows, 64 columns and both strides 3, the loop below runs once over 192 floats.
    if (lds == rows && ldd == rows) {
        rows *= cols;
        cols = 1;
    }
    for (int t = 0; t < cols; ++t, src += lds, dst += ldd)
        for (int r = 0; r < rows; ++r)
            dst[r] = src[r];
}

void AddColumns(int rows, int cols, const float* a, long lda, const float* b, long ldb, float* dst, long ldd) {
    if (rows <= 0 || cols <= 0)
        return;
    if (lda == rows && ldb == rows && ldd == rows) {
        rows *= cols;
        cols = 1;
    }
    for (int t = 0; t < cols; ++t, a += lda, b += ldb, dst += ldd)
        for (int r = 0; r < rows; ++r)
            dst[r] = a[r] + b[r];
}

} // namespace nam::kernels
