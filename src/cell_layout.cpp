// cellsByColumn: a window of cells given row by row, as GDAL and terra hand
// it over (the ncol cells of the first row, then those of the second, ...),
// as the nrow x ncol matrix stored by columns that the kernels take. Only
// bits move: every cell, NA and NaN payloads included, comes out as it went
// in.
#include "fp_strict.h"

#include "blur_memory.h"
#include "quilvane.h"
#include "r_api.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {

const char* const kBadNrow = "nrow must be a whole number from 0 to 2^31 - 1";
const char* const kBadNcol = "ncol must be a whole number from 0 to 2^31 - 1";

// The transpose goes in tiles of 16 rows by 64 columns: a tile's rows are
// read along cache lines and its columns written along cache lines, so
// that neither side strides through memory a cell at a time. Rows of a
// band lie a power of two apart (8192 doubles, say), which maps them to the
// same sets of the first-level cache: 16 of them stay within its ways,
// where 32 (square tiles) evict each other, 30% slower.
constexpr int64_t kTileRows = 16;
constexpr int64_t kTileCols = 64;

inline void copyCell(double* to, const double* from) { std::memcpy(to, from, sizeof(double)); }

}  // namespace

Rcpp::NumericMatrix cellsByColumn(Rcpp::NumericVector cells, int nrow, int ncol) {
    if (nrow < 0) Rcpp::stop(kBadNrow);
    if (ncol < 0) Rcpp::stop(kBadNcol);
    const int64_t rows = nrow;
    const int64_t cols = ncol;
    if (static_cast<int64_t>(cells.size()) != rows * cols) {
        Rcpp::stop("cells (length %d) are not %d rows of %d columns", static_cast<int64_t>(cells.size()), nrow, ncol);
    }
    Rcpp::NumericMatrix out = newUnsetNumericMatrix(nrow, ncol);
    const double* in = cells.begin();
    double* to = out.begin();
    // A band's matrix is fresh memory, faulted in 4 KiB at a time: as long
    // as the transpose itself where the kernel does not back it with huge
    // pages.
    adviseHugePages(to, rows * cols);
    for (int64_t r0 = 0; r0 < rows; r0 += kTileRows) {
        const int64_t r1 = std::min(rows, r0 + kTileRows);
        for (int64_t c0 = 0; c0 < cols; c0 += kTileCols) {
            const int64_t c1 = std::min(cols, c0 + kTileCols);
            for (int64_t c = c0; c < c1; ++c) {
                double* column = to + c * rows;
                for (int64_t r = r0; r < r1; ++r) copyCell(column + r, in + r * cols + c);
            }
        }
    }
    return out;
}
