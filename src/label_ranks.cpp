// Label ranks: one pass of per-label histograms or gathers over a band, the
// native half of the exact per-label medians and quantiles.
//
// Each target is a label and an interval [lo, hi] of values that is known to
// hold some wanted order statistics of that label. A pass either counts the
// band's values of the label that fall in the interval, in bins over the
// interval's range of order keys, with the smallest and largest value of
// each bin, or hands back those values themselves (a gather, for an interval
// that holds few). The R side adds the bands' bins, finds the bin that holds
// each wanted rank and narrows the interval to it, until the value of every
// rank is known. Nothing here rounds: the keys are the doubles' bits and the
// values come back as they were read, so a result is exact and the same
// whatever the bands.
#include "fp_strict.h"

#include "quilvane.h"
#include "r_api.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

const char* const kNLabelsMessage = "nLabels must be >= 0";
const char* const kLengthMessage = "values must have the length of labels";
const char* const kTooLongMessage = "labels must have fewer than 2^31 elements: pass the image in bands";
const char* const kTargetShapeMessage = "targets must have 3 columns: label, lo and hi";
const char* const kModeLengthMessage = "mode must have one element per row of targets";
const char* const kTargetLabelMessage = "targets' labels must be whole numbers from 1 to nLabels";
const char* const kTargetBoundsMessage = "targets' lo and hi must be numbers, not NA or NaN, with lo <= hi";
const char* const kModeMessage = "mode must be 0 (gather) or a number of bins from 1 to 2^20";

const int kMaxBins = 1 << 20;

// The order key of a double: its bits as an unsigned integer, with the sign
// bit flipped for positive numbers and every bit flipped for negative ones,
// so that keys compare as the numbers do, -Inf lowest, -0 just below +0,
// +Inf highest. (NaN is never keyed: the callers skip missing values.)
inline uint64_t orderKey(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    const uint64_t sign = uint64_t(1) << 63;
    return (bits & sign) ? ~bits : (bits | sign);
}

inline bool isCounted(int label, int nLabels) {
    return static_cast<uint32_t>(label) - 1u < static_cast<uint32_t>(nLabels);
}

inline bool isMissing(double v) { return v != v; }
inline bool isMissing(int v) { return v == NA_INTEGER; }

// A target as the pass reads it: the key of lo, the key range hi - lo and
// the shift that maps a key's distance from lo to its bin. The shift is the
// smallest for which the whole range fits in the bins, so each bin covers
// 2^shift keys and the bins in use are at least half the bins asked for.
// It is applied in two halves because a shift by 64 is undefined.
struct Target {
    uint64_t keyLo;
    uint64_t span;
    int shiftHigh;
    int shiftLow;
    int bins;  // 0: gather
};

Target targetOf(double lo, double hi, int bins) {
    Target t;
    t.keyLo = orderKey(lo);
    t.span = orderKey(hi) - t.keyLo;
    t.bins = bins;
    int shift = 0;
    if (bins > 0) {
        while (shift < 64 && (t.span >> shift) >= static_cast<uint64_t>(bins)) ++shift;
    }
    t.shiftHigh = shift / 2;
    t.shiftLow = shift - shift / 2;
    return t;
}

// The bins of one target in the band, allocated when the band first holds
// one of its values: the band's result is sized by the targets whose labels
// it holds, not by all targets.
struct BinBlock {
    std::vector<int> count;
    std::vector<uint64_t> minKey;
    std::vector<uint64_t> maxKey;
};

inline double keyValue(uint64_t key) {
    const uint64_t sign = uint64_t(1) << 63;
    const uint64_t bits = (key & sign) ? (key ^ sign) : ~key;
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

template <typename Value>
Rcpp::List rankBins(const int* label, const Value* value, R_xlen_t n, int maxLabel, const std::vector<Target>& targets,
                    const std::vector<int>& first, const std::vector<int>& byLabel) {
    const R_xlen_t nTargets = static_cast<R_xlen_t>(targets.size());
    std::vector<int> blockOf(targets.size(), -1);
    std::vector<BinBlock> blocks;
    std::vector<int> gatherTarget;
    std::vector<double> gatherValue;

    for (R_xlen_t i = 0; i < n; ++i) {
        const int l = label[i];
        if (!isCounted(l, maxLabel)) continue;
        const int begin = first[l - 1];
        const int end = first[l];
        if (begin == end) continue;
        const Value v = value[i];
        if (isMissing(v)) continue;
        const double x = static_cast<double>(v);
        const uint64_t key = orderKey(x);
        for (int j = begin; j < end; ++j) {
            const int t = byLabel[j];
            const Target& target = targets[t];
            const uint64_t distance = key - target.keyLo;
            // Unsigned: a key below lo wraps to a distance beyond the span.
            if (distance > target.span) continue;
            if (target.bins == 0) {
                gatherTarget.push_back(t);
                gatherValue.push_back(x);
                continue;
            }
            const int bin = static_cast<int>((distance >> target.shiftHigh) >> target.shiftLow);
            int b = blockOf[t];
            if (b < 0) {
                b = static_cast<int>(blocks.size());
                blockOf[t] = b;
                blocks.emplace_back();
                blocks.back().count.assign(target.bins, 0);
                blocks.back().minKey.assign(target.bins, ~uint64_t(0));
                blocks.back().maxKey.assign(target.bins, 0);
            }
            BinBlock& block = blocks[b];
            ++block.count[bin];
            if (key < block.minKey[bin]) block.minKey[bin] = key;
            if (key > block.maxKey[bin]) block.maxKey[bin] = key;
        }
    }

    R_xlen_t nRows = 0;
    for (const BinBlock& block : blocks) {
        for (int c : block.count) nRows += (c > 0);
    }
    Rcpp::IntegerVector rowTarget = newIntegerVector(nRows);
    Rcpp::IntegerVector rowBin = newIntegerVector(nRows);
    Rcpp::IntegerVector rowCount = newIntegerVector(nRows);
    Rcpp::NumericVector rowMin = allocVectorUnwinding<Rcpp::NumericVector>(REALSXP, nRows);
    Rcpp::NumericVector rowMax = allocVectorUnwinding<Rcpp::NumericVector>(REALSXP, nRows);
    // Rows in the order of the targets, and of the bins within a target.
    R_xlen_t row = 0;
    for (R_xlen_t t = 0; t < nTargets; ++t) {
        if (blockOf[t] < 0) continue;
        const BinBlock& block = blocks[blockOf[t]];
        for (int bin = 0; bin < targets[t].bins; ++bin) {
            if (block.count[bin] == 0) continue;
            rowTarget[row] = static_cast<int>(t) + 1;
            rowBin[row] = bin + 1;
            rowCount[row] = block.count[bin];
            rowMin[row] = keyValue(block.minKey[bin]);
            rowMax[row] = keyValue(block.maxKey[bin]);
            ++row;
        }
    }

    // Gathered values grouped by target, each target's in the band's order.
    const R_xlen_t nGathered = static_cast<R_xlen_t>(gatherValue.size());
    std::vector<R_xlen_t> start(targets.size() + 1, 0);
    for (int t : gatherTarget) ++start[t + 1];
    for (R_xlen_t t = 0; t < nTargets; ++t) start[t + 1] += start[t];
    Rcpp::IntegerVector gathered = newIntegerVector(nGathered);
    Rcpp::NumericVector gatheredValue = allocVectorUnwinding<Rcpp::NumericVector>(REALSXP, nGathered);
    for (R_xlen_t k = 0; k < nGathered; ++k) {
        const int t = gatherTarget[k];
        const R_xlen_t at = start[t]++;
        gathered[at] = t + 1;
        gatheredValue[at] = gatherValue[k];
    }

    Rcpp::List result = allocVectorUnwinding<Rcpp::List>(VECSXP, 7);
    result[0] = rowTarget;
    result[1] = rowBin;
    result[2] = rowCount;
    result[3] = rowMin;
    result[4] = rowMax;
    result[5] = gathered;
    result[6] = gatheredValue;
    Rcpp::CharacterVector names = allocVectorUnwinding<Rcpp::CharacterVector>(STRSXP, 7);
    const char* const fieldNames[] = {"target", "bin", "count", "min", "max", "gathered", "value"};
    for (int k = 0; k < 7; ++k) names[k] = fieldNames[k];
    unwindProtected<Rcpp::RObject>([&] {
        Rf_setAttrib(result, R_NamesSymbol, names);
        return R_NilValue;
    });
    return result;
}

}  // namespace

Rcpp::List labelRankBins(Rcpp::IntegerVector labels, Rcpp::RObject values, int nLabels, Rcpp::NumericMatrix targets,
                         Rcpp::IntegerVector mode) {
    if (nLabels < 0) Rcpp::stop(kNLabelsMessage);
    const R_xlen_t n = labels.size();
    if (Rf_xlength(values) != n) Rcpp::stop(kLengthMessage);
    if (n > static_cast<R_xlen_t>(INT_MAX)) Rcpp::stop(kTooLongMessage);
    if (targets.ncol() != 3) Rcpp::stop(kTargetShapeMessage);
    const int nTargets = targets.nrow();
    if (mode.size() != nTargets) Rcpp::stop(kModeLengthMessage);

    std::vector<Target> parsed(nTargets);
    std::vector<int> targetLabel(nTargets);
    int maxLabel = 0;
    const double* targetColumn = targets.begin();
    for (int t = 0; t < nTargets; ++t) {
        const double l = targetColumn[t];
        const double lo = targetColumn[t + static_cast<R_xlen_t>(nTargets)];
        const double hi = targetColumn[t + 2 * static_cast<R_xlen_t>(nTargets)];
        // Written so that NaN fails the test.
        if (!(l >= 1 && l <= nLabels && l == static_cast<double>(static_cast<int>(l)))) {
            Rcpp::stop(kTargetLabelMessage);
        }
        if (isMissing(lo) || isMissing(hi) || orderKey(lo) > orderKey(hi)) Rcpp::stop(kTargetBoundsMessage);
        const int bins = mode[t];
        if (bins < 0 || bins > kMaxBins) Rcpp::stop(kModeMessage);  // NA is the most negative int
        parsed[t] = targetOf(lo, hi, bins);
        targetLabel[t] = static_cast<int>(l);
        if (targetLabel[t] > maxLabel) maxLabel = targetLabel[t];
    }
    // The targets by label: those of label l are byLabel[first[l - 1]] up to
    // byLabel[first[l]], in their own order. The table reaches only the
    // largest label of a target, whatever nLabels, and the pixels of larger
    // labels are skipped with those outside 1..nLabels.
    std::vector<int> first(static_cast<size_t>(maxLabel) + 1, 0);
    for (int t = 0; t < nTargets; ++t) ++first[targetLabel[t]];
    for (int l = 1; l <= maxLabel; ++l) first[l] += first[l - 1];
    std::vector<int> byLabel(nTargets);
    {
        std::vector<int> next(first.begin(), first.end() - 1);
        for (int t = 0; t < nTargets; ++t) byLabel[next[targetLabel[t] - 1]++] = t;
    }

    const int* label = labels.begin();
    if (TYPEOF(values) == INTSXP) {
        return rankBins(label, INTEGER(values), n, maxLabel, parsed, first, byLabel);
    }
    return rankBins(label, REAL(values), n, maxLabel, parsed, first, byLabel);
}
