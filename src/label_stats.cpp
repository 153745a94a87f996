// Label statistics: dense per-label sums and moments over label images.
//
// Both kernels size their result by nLabels before scanning, skip every label
// outside 1..nLabels (background 0, negatives, NA, labels above nLabels), and
// accumulate strictly in storage order, one rounded addition at a time, so
// that the result bits are fixed by the input alone.
#include "fp_strict.h"

#include "quilvane.h"
#include "r_api.h"

#include <cstdint>

namespace {

// A label counts when 1 <= label <= nLabels. Done in unsigned arithmetic so
// that 0, negative labels and NA (INT_MIN) all wrap to values >= nLabels
// without a signed overflow; nLabels is never negative here because the
// result allocation has already refused it.
inline bool isCounted(int label, int nLabels) {
    return static_cast<uint32_t>(label) - 1u < static_cast<uint32_t>(nLabels);
}

}  // namespace

Rcpp::NumericVector labelSums(Rcpp::IntegerVector labels, Rcpp::NumericVector values, int nLabels) {
    Rcpp::NumericVector sums = newZeroedNumericVector(nLabels);
    const R_xlen_t nElements = labels.size();
    const R_xlen_t nValues = values.size();
    const int* label = labels.begin();
    const double* value = values.begin();
    double* sum = sums.begin();

    // Elements that are not counted are added into one of a few local sinks
    // instead of branching around them: on images with scattered background
    // a branch on the label test would mispredict about half the time. The
    // slot is therefore picked with masks and a two-entry table, which the
    // compiler cannot turn back into a branch. Rotating through eight sinks
    // keeps a long background stretch from forming one serial chain of
    // dependent additions.
    double sink[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    double* const base[2] = {sink, sum};
    const R_xlen_t nPaired = nElements < nValues ? nElements : nValues;
    for (R_xlen_t i = 0; i < nPaired; ++i) {
        const uint32_t zeroBased = static_cast<uint32_t>(label[i]) - 1u;
        const bool counted = zeroBased < static_cast<uint32_t>(nLabels);
        const uint64_t keep = -static_cast<uint64_t>(counted);
        const uint64_t offset = (zeroBased & keep) | (static_cast<uint64_t>(i & 7) & ~keep);
        double* slot = base[counted] + offset;
        *slot = addFirstNaNWins(value[i], *slot);
    }

    // Labels beyond the end of values: warn as R's own checked access does,
    // never read past the vector, and let the element contribute NA so that
    // a short values vector cannot pass for a clean sum.
    for (R_xlen_t i = nPaired; i < nElements; ++i) {
        const int l = label[i];
        if (!isCounted(l, nLabels)) continue;
        warningUnwinding(tfm::format("subscript out of bounds (index %s >= vector size %s)", i, nValues));
        sum[l - 1] = addFirstNaNWins(NA_REAL, sum[l - 1]);
    }
    return sums;
}

Rcpp::NumericMatrix labelMoments(Rcpp::IntegerMatrix labels, int nLabels, double rowOffset,
                                 double colOffset) {
    Rcpp::NumericMatrix moments = newZeroedNumericMatrix(nLabels, 3);
    const int ncol = labels.ncol();
    const int nrow = labels.nrow();
    if (ncol <= 0 || nrow <= 0) return moments;

    double* count = moments.begin();
    double* rowSum = count + static_cast<R_xlen_t>(nLabels);
    double* colSum = rowSum + static_cast<R_xlen_t>(nLabels);
    const int* label = labels.begin();

    // In a label image neighbouring pixels mostly share a label, so the
    // running count and sums of the current run stay in registers and are
    // stored back only when the label changes. The additions are the same,
    // in the same order, as updating the result pixel by pixel. Uncounted
    // runs accumulate into a local sink, which keeps the pixel loop free of
    // any test other than the label change itself.
    double sink[3] = {0, 0, 0};
    int runLabel = 0;
    double* runCount = sink;
    double* runRowSum = sink + 1;
    double* runColSum = sink + 2;
    double c = 0, rs = 0, cs = 0;
    for (int col = 0; col < ncol; ++col) {
        const int* column = label + static_cast<R_xlen_t>(col) * nrow;
        const double colCoord = static_cast<double>(col) + colOffset;
        for (int row = 0; row < nrow; ++row) {
            const int l = column[row];
            if (l != runLabel) {
                *runCount = c;
                *runRowSum = rs;
                *runColSum = cs;
                runLabel = l;
                if (isCounted(l, nLabels)) {
                    runCount = count + (l - 1);
                    runRowSum = rowSum + (l - 1);
                    runColSum = colSum + (l - 1);
                } else {
                    runCount = sink;
                    runRowSum = sink + 1;
                    runColSum = sink + 2;
                }
                c = *runCount;
                rs = *runRowSum;
                cs = *runColSum;
            }
            c = c + 1.0;
            // The coordinate is formed first, then added: one rounding each.
            rs = (static_cast<double>(row) + rowOffset) + rs;
            cs = colCoord + cs;
        }
    }
    *runCount = c;
    *runRowSum = rs;
    *runColSum = cs;
    return moments;
}
