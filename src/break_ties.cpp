// breakTies: a copy of an image in which every strictly positive value gets
// a jitter keyed by its absolute coordinates.
#include "fp_strict.h"

#include "coord_hash.h"
#include "quilvane.h"
#include "r_api.h"

#include <cstdint>

namespace {

// As in samplePixels, a column is handled in blocks: the rows of positive
// values are collected branch-free, then only those are hashed and updated,
// so an image with scattered background costs no branch mispredictions.
const uint32_t kBlockRows = 1024;

}  // namespace

Rcpp::NumericMatrix breakTies(Rcpp::NumericMatrix image, int rowOffset, int colOffset, double epsilon) {
    // R's duplicate, as Rcpp::clone makes it: the data and every attribute
    // (dim, dimnames, ...). The caller's object is never written.
    Rcpp::NumericMatrix jittered = duplicateUnwinding<Rcpp::NumericMatrix>(image);
    const int nrow = image.nrow();
    const int ncol = image.ncol();
    if (ncol <= 0 || nrow <= 0) return jittered;

    double* data = jittered.begin();
    int positiveRows[kBlockRows];
    const uint32_t rowBase = static_cast<uint32_t>(rowOffset);
    const uint32_t endRow = static_cast<uint32_t>(nrow);
    for (int c = 0; c < ncol; ++c) {
        double* column = data + static_cast<int64_t>(c) * nrow;
        // Absolute coordinates wrap modulo 2^32, hence unsigned sums.
        const uint32_t absCol = static_cast<uint32_t>(colOffset) + static_cast<uint32_t>(c);
        for (uint32_t blockStart = 0; blockStart < endRow; blockStart += kBlockRows) {
            const uint32_t blockEnd = endRow - blockStart < kBlockRows ? endRow : blockStart + kBlockRows;
            int nPositive = 0;
            for (uint32_t r = blockStart; r < blockEnd; ++r) {
                positiveRows[nPositive] = static_cast<int>(r);
                // False for +0, -0, negatives, NaN and NA: those keep their bits.
                nPositive += column[r] > 0;
            }
            for (int k = 0; k < nPositive; ++k) {
                const uint32_t r = static_cast<uint32_t>(positiveRows[k]);
                const double u = coordUniform(coordKey(rowBase + r, absCol));
                // Two roundings: the product, then the sum.
                const double jitter = u * epsilon;
                column[r] = jitter + column[r];
            }
        }
    }
    return jittered;
}
