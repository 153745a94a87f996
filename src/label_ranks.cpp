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
const char* const kSliceLengthMessage = "values' slices must have the length of labels";
const char* const kSliceMessage = "slice must be 1, or for a 3-d array of values from 1 to its number of slices";
const char* const kTooLongMessage = "labels must have fewer than 2^31 elements: pass the image in bands";
const char* const kTargetShapeMessage = "targets must have 3 columns: label, lo and hi";
const char* const kModeLengthMessage = "mode must have one element per row of targets";
const char* const kTargetLabelMessage = "targets' labels must be whole numbers from 1 to nLabels";
const char* const kTargetBoundsMessage = "targets' lo and hi must be numbers, not NA or NaN, with lo <= hi";
const char* const kModeMessage = "mode must be 0 (gather) or a number of bins from 1 to 2^16";

const int kMaxBins = 1 << 16;

// The order key of a double: its bits as an unsigned integer, with the sign
// bit flipped for positive numbers and every bit flipped for negative ones,
// so that keys compare as the numbers do, -Inf lowest, -0 just below +0,
// +Inf highest. (NaN is never keyed: the callers skip missing values.)
// Written without a branch: the arithmetic shift spreads the sign bit over
// the word.
inline uint64_t orderKey(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    const uint64_t sign = uint64_t(1) << 63;
    const uint64_t negative = static_cast<uint64_t>(static_cast<int64_t>(bits) >> 63);
    return bits ^ (negative | sign);
}

inline bool isCounted(int label, int nLabels) {
    return static_cast<uint32_t>(label) - 1u < static_cast<uint32_t>(nLabels);
}

inline bool isMissing(double v) { return v != v; }
inline bool isMissing(int v) { return v == NA_INTEGER; }

// A target as the pass reads it. A value's bin is floor(bins * t), where
// t in [0, 1] is the mean of two fractions of the interval: its key's
// distance from lo over the keys in the range, and, where hi - lo is a
// finite number above 0, its value's distance from lo over hi - lo. Each
// fraction is monotone in the value, and so is their rounded mean, so each
// bin holds a run of keys; the bits of t are the same on every IEEE
// machine, so the bins are too. A run of values gets at least half the
// bins that either fraction alone would give it: the key fraction spreads
// the bins over the binades (values over many decades), the value fraction
// over the numbers (values in a few binades, or spanning zero), and the
// key fraction alone bounds a bin to 2 / bins of the key range, so that a
// pass narrows the range bins / 2 times at least.
struct Target {
    uint64_t keyLo;
    uint64_t span;
    double lo;
    double keyScale;    // per 2^shift keys: see binOf()
    int shift;
    double valueScale;  // 0: key fraction only
    int bins;           // 0: gather
    int index;          // the target's row
    int block;          // its bins in the band, -1 until the band holds a value of it
};

Target targetOf(double lo, double hi, int bins) {
    Target t;
    t.keyLo = orderKey(lo);
    t.span = orderKey(hi) - t.keyLo;
    t.lo = lo;
    t.bins = bins;
    const double keys = static_cast<double>(t.span) + 1.0;
    const double width = hi - lo;
    const bool byValue = width > 0 && width <= std::numeric_limits<double>::max();
    t.shift = t.span >> 63;
    t.keyScale = (byValue ? 0.5 * bins : static_cast<double>(bins)) * (t.shift ? 2.0 : 1.0) / keys;
    t.valueScale = byValue ? (0.5 * bins) / width : 0.0;
    return t;
}

// The distance converts from a signed integer, which x86 does in one
// instruction: a range of 2^63 keys or more has its distances halved, which
// keeps them monotone (neighbouring keys, such as -0 and +0, then differ
// only in ranges of fewer keys).
inline int binOf(uint64_t distance, double x, const Target& target) {
    double t = static_cast<double>(static_cast<int64_t>(distance >> target.shift)) * target.keyScale;
    if (target.valueScale > 0) t = t + (x - target.lo) * target.valueScale;
    // Rounding may carry the last values to bins itself; t is never below 0
    // (x >= lo), and the test below keeps the index inside the bins anyway.
    const int bin = static_cast<int>(t);
    if (static_cast<unsigned>(bin) < static_cast<unsigned>(target.bins)) return bin;
    return bin < 0 ? 0 : target.bins - 1;
}

// One bin of a target in the band: the count and the keys of the smallest
// and largest value, side by side so that a value touches one cache line.
struct Bin {
    uint64_t minKey;
    uint64_t maxKey;
    int count;
};

inline double keyValue(uint64_t key) {
    const uint64_t sign = uint64_t(1) << 63;
    const uint64_t bits = (key & sign) ? (key ^ sign) : ~key;
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

// targets: sorted by label, those of label l at first[l - 1] up to
// first[l]. The bins of a target are allocated when the band first holds
// one of its values, so the band's result and scratch are sized by the
// targets whose labels it holds, not by all targets.
template <typename Value>
Rcpp::List rankBins(const int* label, const Value* value, R_xlen_t n, int maxLabel, std::vector<Target>& targets,
                    const std::vector<int>& first) {
    const R_xlen_t nTargets = static_cast<R_xlen_t>(targets.size());
    std::vector<std::vector<Bin>> blocks;
    std::vector<int> gatherTarget;
    std::vector<double> gatherValue;
    R_xlen_t nRows = 0;  // bins that hold a value

    // Neighbouring pixels mostly share a label: the image is taken in runs
    // of one label, and each target of the label reads the whole run, with
    // its bounds and bins at hand.
    for (R_xlen_t i = 0; i < n;) {
        const int l = label[i];
        R_xlen_t runEnd = i + 1;
        while (runEnd < n && label[runEnd] == l) ++runEnd;
        const R_xlen_t runStart = i;
        i = runEnd;
        if (!isCounted(l, maxLabel)) continue;
        for (int j = first[l - 1]; j < first[l]; ++j) {
            Target& target = targets[j];
            const uint64_t keyLo = target.keyLo;
            const uint64_t span = target.span;
            if (target.bins == 0) {
                for (R_xlen_t k = runStart; k < runEnd; ++k) {
                    const Value v = value[k];
                    if (isMissing(v)) continue;
                    const double x = static_cast<double>(v);
                    // Unsigned: a key below lo wraps to a distance beyond
                    // the span.
                    if (orderKey(x) - keyLo > span) continue;
                    gatherTarget.push_back(j);
                    gatherValue.push_back(x);
                }
                continue;
            }
            Bin* bins = nullptr;
            for (R_xlen_t k = runStart; k < runEnd; ++k) {
                const Value v = value[k];
                if (isMissing(v)) continue;
                const double x = static_cast<double>(v);
                const uint64_t key = orderKey(x);
                const uint64_t distance = key - keyLo;
                if (distance > span) continue;
                if (bins == nullptr) {
                    if (target.block < 0) {
                        target.block = static_cast<int>(blocks.size());
                        blocks.emplace_back(target.bins, Bin{~uint64_t(0), 0, 0});
                    }
                    bins = blocks[target.block].data();
                }
                Bin& bin = bins[binOf(distance, x, target)];
                nRows += (bin.count == 0);
                ++bin.count;
                // Selects rather than branches: whether a value is a bin's
                // new extreme is a coin toss while the bin fills.
                const uint64_t low = bin.minKey;
                const uint64_t high = bin.maxKey;
                bin.minKey = key < low ? key : low;
                bin.maxKey = key > high ? key : high;
            }
        }
    }

    // Results in the order of the targets' rows.
    std::vector<int> sortedAt(targets.size());
    for (R_xlen_t j = 0; j < nTargets; ++j) sortedAt[targets[j].index] = static_cast<int>(j);

    Rcpp::IntegerVector rowTarget = newIntegerVector(nRows);
    Rcpp::IntegerVector rowBin = newIntegerVector(nRows);
    Rcpp::IntegerVector rowCount = newIntegerVector(nRows);
    Rcpp::NumericVector rowMin = allocVectorUnwinding<Rcpp::NumericVector>(REALSXP, nRows);
    Rcpp::NumericVector rowMax = allocVectorUnwinding<Rcpp::NumericVector>(REALSXP, nRows);
    // Rows in the order of the targets, and of the bins within a target.
    R_xlen_t row = 0;
    for (R_xlen_t t = 0; t < nTargets; ++t) {
        const Target& target = targets[sortedAt[t]];
        if (target.block < 0) continue;
        const std::vector<Bin>& block = blocks[target.block];
        for (int b = 0; b < target.bins; ++b) {
            if (block[b].count == 0) continue;
            rowTarget[row] = static_cast<int>(t) + 1;
            rowBin[row] = b + 1;
            rowCount[row] = block[b].count;
            rowMin[row] = keyValue(block[b].minKey);
            rowMax[row] = keyValue(block[b].maxKey);
            ++row;
        }
    }

    // Gathered values grouped by target, each target's in the band's order.
    const R_xlen_t nGathered = static_cast<R_xlen_t>(gatherValue.size());
    std::vector<R_xlen_t> start(targets.size() + 1, 0);
    for (int j : gatherTarget) ++start[targets[j].index + 1];
    for (R_xlen_t t = 0; t < nTargets; ++t) start[t + 1] += start[t];
    Rcpp::IntegerVector gathered = newIntegerVector(nGathered);
    Rcpp::NumericVector gatheredValue = allocVectorUnwinding<Rcpp::NumericVector>(REALSXP, nGathered);
    for (R_xlen_t k = 0; k < nGathered; ++k) {
        const int t = targets[gatherTarget[k]].index;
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

Rcpp::List labelRankBins(Rcpp::IntegerVector labels, Rcpp::RObject values, int slice, int nLabels,
                         Rcpp::NumericMatrix targets, Rcpp::IntegerVector mode) {
    if (nLabels < 0) Rcpp::stop(kNLabelsMessage);
    const R_xlen_t n = labels.size();
    // A slice of a 3-d array is read where it lies, so that the layers of
    // an image of channels are never copied out for the passes.
    SEXP dim = Rf_getAttrib(values, R_DimSymbol);
    R_xlen_t from = 0;
    if (TYPEOF(dim) == INTSXP && Rf_xlength(dim) == 3) {
        const int* d = INTEGER(dim);
        if (!(slice >= 1 && slice <= d[2])) Rcpp::stop(kSliceMessage);
        if (static_cast<R_xlen_t>(d[0]) * d[1] != n) Rcpp::stop(kSliceLengthMessage);
        from = static_cast<R_xlen_t>(slice - 1) * n;
    } else {
        if (slice != 1) Rcpp::stop(kSliceMessage);
        if (Rf_xlength(values) != n) Rcpp::stop(kLengthMessage);
    }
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
        parsed[t].index = t;
        parsed[t].block = -1;
        targetLabel[t] = static_cast<int>(l);
        if (targetLabel[t] > maxLabel) maxLabel = targetLabel[t];
    }
    // The targets sorted by label: those of label l are byLabel[first[l - 1]]
    // up to byLabel[first[l]], in their own order. The table reaches only the
    // largest label of a target, whatever nLabels, and the pixels of larger
    // labels are skipped with those outside 1..nLabels.
    std::vector<int> first(static_cast<size_t>(maxLabel) + 1, 0);
    for (int t = 0; t < nTargets; ++t) ++first[targetLabel[t]];
    for (int l = 1; l <= maxLabel; ++l) first[l] += first[l - 1];
    std::vector<Target> byLabel(nTargets);
    {
        std::vector<int> next(first.begin(), first.end() - 1);
        for (int t = 0; t < nTargets; ++t) byLabel[next[targetLabel[t] - 1]++] = parsed[t];
    }

    const int* label = labels.begin();
    if (TYPEOF(values) == INTSXP) {
        return rankBins(label, INTEGER(values) + from, n, maxLabel, byLabel, first);
    }
    return rankBins(label, REAL(values) + from, n, maxLabel, byLabel, first);
}
