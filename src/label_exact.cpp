// Exact label statistics: per-label sums that do not depend on the order of
// the pixels, the one-pass table of a band of a label image, and the exact
// merge of such tables.
//
// Every sum is held exactly (exact_sum.h) and rounded once at the end, so
// any permutation of the pixels, and any cut of the image into bands merged
// in any order, gives the same bits. Minima and maxima compare doubles in
// a total order in which -0.0 is below +0.0, for the same reason.
#include "fp_strict.h"

#include "exact_sum.h"
#include "quilvane.h"
#include "r_api.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {

using exact::Big;
using exact::Digits;
using exact::SpillPool;
using exact::SquareWindow;
using exact::SumWindow;

const char* const negativeLabelsMessage = "nLabels must be a whole number >= 0 (not negative or NA)";

inline bool isCounted(int label, int nLabels) {
    return static_cast<uint32_t>(label) - 1u < static_cast<uint32_t>(nLabels);
}

void checkLabelCount(int nLabels) {
    if (nLabels < 0) Rcpp::stop(negativeLabelsMessage);
}

// Missing and infinite values met by a label.
enum SpecialFlag { flagNA = 1, flagNaN = 2, flagPosInf = 4, flagNegInf = 8 };

// The value of a sum with R's sum() rules for what it met: NA before NaN
// (unless they were removed), then both infinities NaN, one of them itself.
inline bool specialSum(unsigned flags, bool naRm, double& out) {
    if (!naRm && (flags & flagNA)) {
        out = NA_REAL;
    } else if (!naRm && (flags & flagNaN)) {
        out = R_NaN;
    } else if ((flags & flagPosInf) && (flags & flagNegInf)) {
        out = R_NaN;
    } else if (flags & flagPosInf) {
        out = R_PosInf;
    } else if (flags & flagNegInf) {
        out = R_NegInf;
    } else {
        return false;
    }
    return true;
}

// A key of a non-NaN double whose signed order is the order of the values,
// with -0.0 below +0.0. Its own inverse.
inline int64_t orderKey(uint64_t bits) {
    const int64_t b = static_cast<int64_t>(bits);
    return b ^ ((b >> 63) & INT64_MAX);
}

inline double keyValue(int64_t key) { return exact::doubleOf(static_cast<uint64_t>(orderKey(static_cast<uint64_t>(key)))); }

Rcpp::List newNamedList(const std::vector<const char*>& names) {
    return unwindProtected<Rcpp::List>([&] {
        SEXP list = PROTECT(Rf_allocVector(VECSXP, static_cast<R_xlen_t>(names.size())));
        SEXP nm = PROTECT(Rf_allocVector(STRSXP, static_cast<R_xlen_t>(names.size())));
        for (size_t i = 0; i < names.size(); ++i) SET_STRING_ELT(nm, static_cast<R_xlen_t>(i), Rf_mkChar(names[i]));
        Rf_setAttrib(list, R_NamesSymbol, nm);
        UNPROTECT(2);
        return list;
    });
}

Rcpp::NumericVector newDoubles(R_xlen_t n) { return allocVectorUnwinding<Rcpp::NumericVector>(REALSXP, n); }

template <typename T>
Rcpp::NumericVector doublesOf(const std::vector<T>& x) {
    Rcpp::NumericVector out = newDoubles(static_cast<R_xlen_t>(x.size()));
    for (size_t i = 0; i < x.size(); ++i) out[static_cast<R_xlen_t>(i)] = static_cast<double>(x[i]);
    return out;
}

Rcpp::IntegerVector integersOf(const std::vector<int>& x) {
    Rcpp::IntegerVector out = newIntegerVector(static_cast<R_xlen_t>(x.size()));
    std::copy(x.begin(), x.end(), out.begin());
    return out;
}

// Sparse digits of exact sums, label by label: entry t says that the sum of
// the label at position index[t] (1-based) has the digit digit[t] at chunk
// chunk[t].
struct SparseDigits {
    std::vector<int> index;
    std::vector<int> chunk;
    std::vector<double> digit;

    void append(int position, const Digits& v) {
        for (int i = 0; i < v.count; ++i) {
            if (v.digit[i] == 0) continue;
            index.push_back(position + 1);
            chunk.push_back(v.first + i);
            digit.push_back(static_cast<double>(v.digit[i]));
        }
    }

    Rcpp::List toList() const {
        Rcpp::List out = newNamedList({"index", "chunk", "digit"});
        SET_VECTOR_ELT(out, 0, integersOf(index));
        SET_VECTOR_ELT(out, 1, integersOf(chunk));
        SET_VECTOR_ELT(out, 2, doublesOf(digit));
        return out;
    }
};

}  // namespace

namespace {

// The per-label state of labelExactSums. Most values of a label share the
// digit position of its first value (k = s / 32, 32 binades): those are
// summed as one signed 128-bit number t = sum of m * 2^(s mod 32) in units of
// 2^(32 k - 1074), two words and a carry per value, in 24 bytes per label, so
// that the states of a thousand labels stay in the first-level cache. A
// value at another position goes to a window of the label's own
// (exact_sum.h), opened on the first such value, with its spill; the exact
// sum is the wide sum plus that window. Dense states are indexed by
// label - 1 (for label counts up to the number of elements, where the states
// cost no more than the elements); otherwise a table of four bytes per label
// points to the states of the labels present, in the order they first
// appear.
struct WideSum {
    uint64_t lo;
    int64_t hi;
    int32_t k;      // emptyBase until the first non-zero value
    int32_t other;  // the label's window among others, or -1
};

inline WideSum emptyWideSum() {
    WideSum w;
    w.lo = 0;
    w.hi = 0;
    w.k = exact::emptyBase;
    w.other = -1;
    return w;
}

struct SumStates {
    std::vector<WideSum> sums;
    std::vector<unsigned char> flags;
    std::vector<int32_t> stateOf;
    std::vector<SumWindow> others;
    SpillPool<exact::sumSlots> pool;

    // A value adds below 2^86 in magnitude, so 2^22 of them (normaliseEvery)
    // move a wide sum by less than 2^108: one below 2^120 cannot overflow
    // before the next normalisation. Larger ones go to their window's spill.
    void normalise();
};

// t = v * 2^r (|v| < 2^54, r < 32) added to the wide sum: the low word
// with its carry, then the high word t's floor division by 2^64 (see
// exact::signedDigits()).
QUILVANE_ALWAYS_INLINE void addWide(WideSum& w, int64_t v, int r) {
    const uint64_t low = static_cast<uint64_t>(v) << r;
    const int64_t high = static_cast<int64_t>(static_cast<uint64_t>(v >> 32) << r) >> 32;
    const uint64_t sum = w.lo + low;
    w.hi += high + static_cast<int64_t>(sum < low);
    w.lo = sum;
}

// The label's window for values at other positions, opened when needed.
SumWindow& otherWindow(SumStates& st, WideSum& w) {
    if (w.other < 0) {
        w.other = static_cast<int32_t>(st.others.size());
        st.others.push_back(exact::emptyWindow<7>());
    }
    return st.others[static_cast<size_t>(w.other)];
}

// A value at another position than the wide sum's, or the first one.
QUILVANE_NOINLINE void addElsewhere(SumStates& st, int32_t state, int k, int64_t v, int r) {
    WideSum& w = st.sums[static_cast<size_t>(state)];
    if (w.k == exact::emptyBase) {
        w.k = k;
        addWide(w, v, r);
        return;
    }
    int64_t d[3];
    exact::signedDigits(v, r, d);
    exact::addToWindow<7, 3, exact::sumSlots>(otherWindow(st, w), st.pool, k, d);
}

// The four digits of a wide sum (lowest first, the top one signed).
inline void wideDigits(const WideSum& w, int64_t* d) {
    d[0] = static_cast<int64_t>(w.lo & exact::digitMask);
    d[1] = static_cast<int64_t>(w.lo >> 32);
    d[2] = static_cast<int64_t>(static_cast<uint64_t>(w.hi) & exact::digitMask);
    d[3] = w.hi >> 32;
}

void SumStates::normalise() {
    exact::normaliseWindows(others);
    for (size_t i = 0; i < sums.size(); ++i) {
        WideSum& w = sums[i];
        if (w.hi < (int64_t(1) << 55) && w.hi >= -(int64_t(1) << 55)) continue;
        SumWindow& o = otherWindow(*this, w);
        if (o.spill < 0) o.spill = pool.open();
        int64_t d[4];
        wideDigits(w, d);
        int64_t* full = pool.at(o.spill) + w.k;
        for (int j = 0; j < 4; ++j) full[j] += d[j];
        w.lo = 0;
        w.hi = 0;
    }
    pool.normalise();
}

// Adds one value to a state: a normal number at the wide sum's position
// inline, the rest out of line.
QUILVANE_NOINLINE void addUnusualValue(SumStates& st, int32_t state, double x, bool naRm);

QUILVANE_ALWAYS_INLINE void addValue(SumStates& st, int32_t state, double x, bool naRm) {
    const uint64_t bits = exact::bitsOf(x);
    const uint64_t biased = (bits >> 52) & 0x7FF;
    // Zero, subnormals, infinities and NaN: biased exponent 0 or 0x7FF.
    if (biased - 1 >= 0x7FE) {
        addUnusualValue(st, state, x, naRm);
        return;
    }
    const int s = static_cast<int>(biased) - 1;
    const int64_t sign = static_cast<int64_t>(bits) >> 63;
    const int64_t m = static_cast<int64_t>((bits & 0xFFFFFFFFFFFFFull) | (uint64_t(1) << 52));
    const int64_t v = (m ^ sign) - sign;
    WideSum& w = st.sums[static_cast<size_t>(state)];
    if ((s >> 5) == w.k) {
        addWide(w, v, s & 31);
    } else {
        addElsewhere(st, state, s >> 5, v, s & 31);
    }
}

// Special values set the state's flags; zeros add nothing; subnormals add
// their significand at digit 0.
void addUnusualValue(SumStates& st, int32_t state, double x, bool naRm) {
    const uint64_t bits = exact::bitsOf(x);
    if (((bits >> 52) & 0x7FF) == 0x7FF) {
        if ((bits & 0xFFFFFFFFFFFFFull) != 0) {
            if (!naRm) st.flags[state] |= R_IsNA(x) ? flagNA : flagNaN;
        } else {
            st.flags[state] |= (bits >> 63) ? flagNegInf : flagPosInf;
        }
        return;
    }
    if ((bits << 1) == 0) return;
    const int64_t m = static_cast<int64_t>(bits & 0xFFFFFFFFFFFFFull);
    const int64_t v = (bits >> 63) ? -m : m;
    WideSum& w = st.sums[static_cast<size_t>(state)];
    if (w.k == 0) {
        addWide(w, v, 0);
    } else {
        addElsewhere(st, state, 0, v, 0);
    }
}

// The sum of a state rounded once. A wide sum alone, in the range of normal
// doubles, is rounded here from its 128 bits; anything else (a window, the
// subnormal or overflow range) goes through the general rounding.
double stateSum(const SumStates& st, const WideSum& w) {
    if (w.other < 0) {
        const bool negative = w.hi < 0;
        uint64_t lo = w.lo, hi = static_cast<uint64_t>(w.hi);
        if (negative) {
            lo = ~lo + 1;
            hi = ~hi + (lo == 0);
        }
        if ((lo | hi) == 0) return 0.0;
        int length = 0;
        if (hi != 0) {
            length = 128 - __builtin_clzll(hi);
        } else {
            length = 64 - __builtin_clzll(lo);
        }
        // The value is M * 2^(32 k - 1074), M below 2^length.
        const int top = 32 * w.k - 1074 + length - 1;
        if (top >= -1021 && top <= 1022) {
            uint64_t q;
            int scale;
            if (length <= 53) {
                q = lo;
                scale = 32 * w.k - 1074;
            } else {
                const int drop = length - 53;
                // q = M >> drop, with the dropped bits' half and rest.
                uint64_t half, rest;
                if (drop < 64) {
                    q = (lo >> drop) | (drop == 0 ? 0 : (hi << (64 - drop)));
                    half = (lo >> (drop - 1)) & 1u;
                    rest = drop - 1 == 0 ? 0 : (lo & ((uint64_t(1) << (drop - 1)) - 1));
                } else {
                    q = hi >> (drop - 64);
                    half = drop - 1 < 64 ? (lo >> 63) & 1u : (hi >> (drop - 65)) & 1u;
                    rest = drop - 1 < 64 ? (lo & ((uint64_t(1) << 63) - 1))
                                         : (lo | (drop - 65 == 0 ? 0 : (hi & ((uint64_t(1) << (drop - 65)) - 1))));
                }
                q += half & static_cast<uint64_t>(rest != 0 || (q & 1u));
                scale = 32 * w.k - 1074 + drop;
            }
            // q is below 2^54 and scale keeps q 2^scale a normal double:
            // both steps are exact.
            const double magnitude = std::ldexp(static_cast<double>(q), scale);
            return negative ? -magnitude : magnitude;
        }
    }
    Digits v;
    v.first = 0;
    v.count = exact::sumSlots;
    for (int i = 0; i < exact::sumSlots; ++i) v.digit[i] = 0;
    if (w.other >= 0) {
        const SumWindow& o = st.others[static_cast<size_t>(w.other)];
        if (o.spill >= 0) {
            const int64_t* full = st.pool.at(o.spill);
            for (int i = 0; i < exact::sumSlots; ++i) v.digit[i] += full[i];
        }
        if (o.base != exact::emptyBase) {
            for (int i = 0; i < 7; ++i) v.digit[o.base + i] += o.slot[i];
        }
    }
    if (w.k != exact::emptyBase) {
        int64_t d[4];
        wideDigits(w, d);
        for (int j = 0; j < 4; ++j) v.digit[w.k + j] += d[j];
    }
    exact::carryBalanced(v.digit, v.count);
    return exact::roundDigits(v);
}

// Dense states of many labels are first written here and then touched
// in no particular order: backed by 4 KiB pages, many windows would also
// miss the address translation, so the kernel is asked for huge pages
// before the states are written. Only a hint; it changes no value and its
// failure is ignored.
template <typename T>
void reserveOnHugePages(std::vector<T>& v, size_t count) {
    v.reserve(count);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    const uintptr_t huge = uintptr_t(1) << 21;
    const uintptr_t begin = reinterpret_cast<uintptr_t>(v.data());
    const uintptr_t end = begin + count * sizeof(T);
    const uintptr_t first = (begin + huge - 1) & ~(huge - 1);
    const uintptr_t last = end & ~(huge - 1);
    if (last > first && last - first >= 2 * huge) {
        madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
    }
#endif
}

// Dense states: a few cache lines stay in the caches; the states of many
// labels (Fetch) are fetched denseAhead elements ahead, so that their trips
// from the last-level cache or memory overlap.
const R_xlen_t denseAhead = 24;
template <bool Fetch>
void sumDense(const int* label, const double* value, R_xlen_t n, int nLabels, bool naRm, SumStates& st) {
    uint64_t sinceNormalised = 0;
    const uint32_t count = static_cast<uint32_t>(nLabels);
    const WideSum* states = st.sums.data();
    // Two elements a step, counted towards the normalisation whether they
    // count or not.
    R_xlen_t i = 0;
    for (; i + 1 < n; i += 2) {
#if defined(__GNUC__)
        if (Fetch && i + denseAhead + 1 < n) {
            const uint32_t ahead = static_cast<uint32_t>(label[i + denseAhead]) - 1u;
            if (ahead < count) __builtin_prefetch(states + ahead, 1);
            const uint32_t after = static_cast<uint32_t>(label[i + denseAhead + 1]) - 1u;
            if (after < count) __builtin_prefetch(states + after, 1);
        }
#endif
        const uint32_t first = static_cast<uint32_t>(label[i]) - 1u;
        if (first < count) addValue(st, static_cast<int32_t>(first), value[i], naRm);
        const uint32_t second = static_cast<uint32_t>(label[i + 1]) - 1u;
        if (second < count) addValue(st, static_cast<int32_t>(second), value[i + 1], naRm);
        sinceNormalised += 2;
        if (sinceNormalised >= exact::normaliseEvery) {
            st.normalise();
            sinceNormalised = 0;
        }
    }
    if (i < n) {
        const uint32_t last = static_cast<uint32_t>(label[i]) - 1u;
        if (last < count) addValue(st, static_cast<int32_t>(last), value[i], naRm);
    }
}

// Dense states of many labels do not fit the caches, and labels in no
// order would then wait for memory at nearly every element. The elements
// are taken a block at a time and sorted (stably) into groups of
// partitionLabels consecutive labels, whose windows fit the second-level
// cache; each group is then summed as in sumDense. The sums are exact, so
// the order changes no bit.
const int partitionBits = 12;
const R_xlen_t partitionBlock = R_xlen_t(1) << 22;
const size_t partitionAhead = 16;

// Whether labels come in runs, as in an image of cells, from how often the
// label changes over the first elements: runs of a few elements already
// share each state's trip from memory, and the states (24 bytes a label)
// of a million labels stay in the last-level cache, so runs go unsorted.
bool labelsInRuns(const int* label, R_xlen_t n) {
    const R_xlen_t m = std::min<R_xlen_t>(n, 65536);
    R_xlen_t changes = 0;
    for (R_xlen_t i = 1; i < m; ++i) changes += label[i] != label[i - 1];
    return changes * 3 < m;
}

void sumPartitioned(const int* label, const double* value, R_xlen_t n, int nLabels, bool naRm, SumStates& st) {
    const uint32_t count = static_cast<uint32_t>(nLabels);
    const size_t nGroups = (static_cast<size_t>(nLabels) >> partitionBits) + 1;
    const size_t block = static_cast<size_t>(std::min(n, partitionBlock));
    std::vector<uint32_t> groupLabel(block);
    std::vector<double> groupValue(block);
    std::vector<size_t> next(nGroups + 1);
    uint64_t sinceNormalised = 0;
    for (R_xlen_t from = 0; from < n; from += partitionBlock) {
        const R_xlen_t to = std::min(n, from + partitionBlock);
        std::fill(next.begin(), next.end(), 0);
        for (R_xlen_t i = from; i < to; ++i) {
            const uint32_t zeroBased = static_cast<uint32_t>(label[i]) - 1u;
            if (zeroBased < count) ++next[(zeroBased >> partitionBits) + 1];
        }
        for (size_t g = 0; g < nGroups; ++g) next[g + 1] += next[g];
        const size_t total = next[nGroups];
        for (R_xlen_t i = from; i < to; ++i) {
            const uint32_t zeroBased = static_cast<uint32_t>(label[i]) - 1u;
            if (zeroBased >= count) continue;
            const size_t at = next[zeroBased >> partitionBits]++;
            groupLabel[at] = zeroBased;
            groupValue[at] = value[i];
        }
        for (size_t j = 0; j < total; ++j) {
#if defined(__GNUC__)
            // A group's windows come from memory once per block: fetched a
            // few elements ahead, their loads overlap.
            if (j + partitionAhead < total) __builtin_prefetch(st.sums.data() + groupLabel[j + partitionAhead], 1);
#endif
            addValue(st, static_cast<int32_t>(groupLabel[j]), groupValue[j], naRm);
            if (++sinceNormalised == exact::normaliseEvery) {
                st.normalise();
                sinceNormalised = 0;
            }
        }
    }
}

void sumSparse(const int* label, const double* value, R_xlen_t n, int nLabels, bool naRm, SumStates& st) {
    // Neighbouring elements mostly share a label: the state of the current
    // run of one label is looked up once.
    int runLabel = 0;
    int32_t state = -1;
    uint64_t sinceNormalised = 0;
    for (R_xlen_t i = 0; i < n; ++i) {
        const int l = label[i];
        if (l != runLabel) {
            runLabel = l;
            if (isCounted(l, nLabels)) {
                state = st.stateOf[l - 1];
                if (state < 0) {
                    state = static_cast<int32_t>(st.sums.size());
                    st.stateOf[l - 1] = state;
                    st.sums.push_back(emptyWideSum());
                    st.flags.push_back(0);
                }
            } else {
                state = -1;
            }
        }
        if (state < 0) continue;
        addValue(st, state, value[i], naRm);
        if (++sinceNormalised == exact::normaliseEvery) {
            st.normalise();
            sinceNormalised = 0;
        }
    }
}

}  // namespace

Rcpp::NumericVector labelExactSums(Rcpp::IntegerVector labels, Rcpp::NumericVector values, int nLabels, bool naRm) {
    checkLabelCount(nLabels);
    const R_xlen_t nElements = labels.size();
    if (values.size() < nElements) {
        Rcpp::stop(tfm::format("values (length %s) is shorter than labels (length %s)", values.size(), nElements));
    }
    Rcpp::NumericVector sums = newZeroedNumericVector(nLabels);
    const int* label = labels.begin();
    const double* value = values.begin();

    SumStates st;
    const bool dense = static_cast<R_xlen_t>(nLabels) <= std::max<R_xlen_t>(nElements, 65536);
    if (dense) {
        reserveOnHugePages(st.sums, static_cast<size_t>(nLabels));
        st.sums.assign(static_cast<size_t>(nLabels), emptyWideSum());
        st.flags.assign(static_cast<size_t>(nLabels), 0);
        if (nLabels > (1 << (partitionBits + 2)) && !labelsInRuns(label, nElements)) {
            sumPartitioned(label, value, nElements, nLabels, naRm, st);
        } else if (nLabels > (1 << 16)) {
            sumDense<true>(label, value, nElements, nLabels, naRm, st);
        } else {
            sumDense<false>(label, value, nElements, nLabels, naRm, st);
        }
    } else {
        st.stateOf.assign(static_cast<size_t>(nLabels), -1);
        sumSparse(label, value, nElements, nLabels, naRm, st);
    }

    double* sum = sums.begin();
    for (int l = 0; l < nLabels; ++l) {
        const int32_t state = dense ? l : st.stateOf[l];
        if (state < 0) continue;
        double special;
        if (specialSum(st.flags[state], naRm, special)) {
            sum[l] = special;
            continue;
        }
        const WideSum& w = st.sums[static_cast<size_t>(state)];
        if (w.k == exact::emptyBase && w.other < 0) continue;
        sum[l] = stateSum(st, w);
    }
    return sums;
}

namespace {

const char* const bandMessageOffset = "%s must be a whole number from 0 to 2^31 - 1";

void checkOffset(double offset, const char* name) {
    if (!(offset >= 0 && offset < 2147483648.0 && offset == std::floor(offset))) {
        Rcpp::stop(tfm::format(bandMessageOffset, name));
    }
}

// The cells of a band whose label no row counts, by reason.
struct Uncounted {
    uint64_t zero, negative, missing, above;
};

// The labels present in a band, increasing, and the position of each
// counted pixel's label among them (-1 for the others); the cells left out
// are counted on the way, so that the caller need not pass over the labels
// again.
void presentLabels(const int* label, R_xlen_t nPixels, int nLabels, std::vector<int>& present,
                   std::vector<int32_t>& position, Uncounted& uncounted) {
    present.clear();
    position.assign(static_cast<size_t>(nPixels), -1);
    int lowest = INT_MAX, highest = 0;
    uint64_t zero = 0, negative = 0, missing = 0, above = 0;
    for (R_xlen_t i = 0; i < nPixels; ++i) {
        const int l = label[i];
        if (!isCounted(l, nLabels)) {
            zero += l == 0;
            missing += l == NA_INTEGER;
            negative += l < 0 && l != NA_INTEGER;
            above += l > nLabels;
            continue;
        }
        if (l < lowest) lowest = l;
        if (l > highest) highest = l;
    }
    uncounted = Uncounted{zero, negative, missing, above};
    if (highest == 0) return;
    const int64_t range = static_cast<int64_t>(highest) - lowest + 1;
    const int64_t denseLimit = std::max<int64_t>(65536, 2 * static_cast<int64_t>(nPixels));
    if (range <= denseLimit) {
        // A table over the labels' range: mark, number in increasing order,
        // look up.
        std::vector<int32_t> table(static_cast<size_t>(range), -1);
        for (R_xlen_t i = 0; i < nPixels; ++i) {
            const int l = label[i];
            if (isCounted(l, nLabels)) table[l - lowest] = 0;
        }
        for (int64_t j = 0; j < range; ++j) {
            if (table[j] < 0) continue;
            table[j] = static_cast<int32_t>(present.size());
            present.push_back(static_cast<int>(lowest + j));
        }
        for (R_xlen_t i = 0; i < nPixels; ++i) {
            const int l = label[i];
            if (isCounted(l, nLabels)) position[i] = table[l - lowest];
        }
        return;
    }
    // Few labels spread over a wide range: sort them instead.
    for (R_xlen_t i = 0; i < nPixels; ++i) {
        if (isCounted(label[i], nLabels)) present.push_back(label[i]);
    }
    std::sort(present.begin(), present.end());
    present.erase(std::unique(present.begin(), present.end()), present.end());
    for (R_xlen_t i = 0; i < nPixels; ++i) {
        const int l = label[i];
        if (!isCounted(l, nLabels)) continue;
        position[i] = static_cast<int32_t>(std::lower_bound(present.begin(), present.end(), l) - present.begin());
    }
}

// The cells a table leaves out, by reason (zero, negative, missing, above),
// as its attribute "uncounted": the table's elements stay those the merge
// reads, and the merge adds the attributes of its parts.
void setUncounted(Rcpp::List& table, const std::vector<uint64_t>& counts) {
    Rcpp::NumericVector values = doublesOf(counts);
    unwindProtected<Rcpp::RObject>([&] {
        Rf_setAttrib(table, Rf_install("uncounted"), values);
        return R_NilValue;
    });
}

// One layer's statistics over the labels present.
struct LayerTable {
    std::vector<uint64_t> naCount, nanCount, posInfCount, negInfCount;
    std::vector<int64_t> minKey, maxKey;
    std::vector<SumWindow> sums;
    std::vector<SquareWindow> squares;
    SpillPool<exact::sumSlots> sumPool;
    SpillPool<exact::squareSlots> squarePool;

    LayerTable(size_t nPresent, bool withSquares)
        : naCount(nPresent, 0),
          nanCount(nPresent, 0),
          posInfCount(nPresent, 0),
          negInfCount(nPresent, 0),
          minKey(nPresent, INT64_MAX),
          maxKey(nPresent, INT64_MIN),
          sums(nPresent, exact::emptyWindow<7>()),
          squares(withSquares ? nPresent : 0, exact::emptyWindow<15>()) {}

    void normalise() {
        exact::normaliseWindows(sums);
        exact::normaliseWindows(squares);
        sumPool.normalise();
        squarePool.normalise();
    }
};

// A run of pixels of one label down a column, at position c among the
// labels present (-1 for pixels no label counts): the runs follow one
// another in the band's storage order, so that each starts where the one
// before ends, and runs of uncounted pixels next to each other are one.
struct Run {
    int32_t length;
    int32_t c;
};

// Whole numbers of magnitude below 2^31 (the cells of every integer layer,
// and the doubles of a camera's counts) take a shorter way than the digits:
// their sum and the sum of their squares are kept as integers over a run,
// the squares (below 2^62 each) in two 64-bit halves, and handed to the
// windows as digits when the run ends. In units of 2^-1074 a whole number v
// is v * 2^1074 = v * 2^18 at digit 33; its square, in units of 2^-2148, is
// v^2 * 2^2148 = v^2 * 2^4 at digit 67.
const int wholeSumDigit = 33;
const int wholeSumShift = 18;
const int wholeSquareDigit = 67;
const int wholeSquareShift = 4;
const double wholeLimit = 2147483648.0;  // 2^31

// The run's state: the extremes, the integer sums of its whole numbers and,
// for the other values, the digits at one position each, summed in
// registers and handed to the label's window when the label or the position
// changes.
template <bool Squares>
struct RunSums {
    int64_t minKey, maxKey;
    int64_t wholeSum;
    uint64_t wholeSquareLo, wholeSquareHi;
    int sumK, squareK;
    int64_t a[3];
    int64_t q[5];
};

const int noDigit = INT_MIN;

template <bool Squares>
QUILVANE_ALWAYS_INLINE void flushDigitSums(RunSums<Squares>& r, int32_t c, LayerTable& t) {
    if ((r.a[0] | r.a[1] | r.a[2]) != 0) {
        exact::addToWindow<7, 3, exact::sumSlots>(t.sums[c], t.sumPool, r.sumK, r.a);
    }
    r.a[0] = r.a[1] = r.a[2] = 0;
    r.sumK = noDigit;
}

template <bool Squares>
QUILVANE_ALWAYS_INLINE void flushDigitSquares(RunSums<Squares>& r, int32_t c, LayerTable& t) {
    if ((r.q[0] | r.q[1] | r.q[2] | r.q[3] | r.q[4]) != 0) {
        exact::addToWindow<15, 5, exact::squareSlots>(t.squares[c], t.squarePool, r.squareK, r.q);
    }
    r.q[0] = r.q[1] = r.q[2] = r.q[3] = r.q[4] = 0;
    r.squareK = noDigit;
}

// Hands the run's sums to the windows of label c; the run's sums are zero
// again. Each slot takes at most one digit below 2^32 per call, so a call
// counts towards the normalisation as one value does.
template <bool Squares>
void flushRun(RunSums<Squares>& r, int32_t c, LayerTable& t) {
    flushDigitSums(r, c, t);
    if (Squares) flushDigitSquares(r, c, t);
    if (r.wholeSum != 0) {
        // |wholeSum| is below 2^31 times the values of a run, at most
        // normaliseEvery of them: below 2^53, as a significand.
        const bool negative = r.wholeSum < 0;
        const uint64_t magnitude = negative ? uint64_t(0) - static_cast<uint64_t>(r.wholeSum)
                                            : static_cast<uint64_t>(r.wholeSum);
        int64_t d[3];
        exact::valueDigits(magnitude, wholeSumShift, negative, d);
        exact::addToWindow<7, 3, exact::sumSlots>(t.sums[c], t.sumPool, wholeSumDigit, d);
        r.wholeSum = 0;
    }
    if (Squares && (r.wholeSquareLo | r.wholeSquareHi) != 0) {
        // Below 2^62 times normaliseEvery, 2^84: shifted by 4, three digits.
        const uint64_t lo = r.wholeSquareLo, hi = r.wholeSquareHi;
        const uint64_t low = lo << wholeSquareShift;
        const uint64_t high = (hi << wholeSquareShift) | (lo >> (64 - wholeSquareShift));
        const int64_t d[5] = {static_cast<int64_t>(low & exact::digitMask), static_cast<int64_t>(low >> 32),
                              static_cast<int64_t>(high & exact::digitMask), static_cast<int64_t>(high >> 32), 0};
        exact::addToWindow<15, 5, exact::squareSlots>(t.squares[c], t.squarePool, wholeSquareDigit, d);
        r.wholeSquareLo = r.wholeSquareHi = 0;
    }
}

// A value that is not a whole number below 2^31 in magnitude: counted when
// missing or infinite, else its digits added to the run's at their
// position (the extremes of all but the missing ones are the caller's).
template <bool Squares>
QUILVANE_ALWAYS_INLINE void addOtherValue(RunSums<Squares>& r, int32_t c, double x, uint64_t bits, LayerTable& t) {
    if (((bits >> 52) & 0x7FF) == 0x7FF) {
        if (bits >> 63) {
            ++t.negInfCount[c];
        } else {
            ++t.posInfCount[c];
        }
        return;
    }
    (void)x;
    if ((bits << 1) == 0) return;
    const int s = exact::shiftOf(bits);
    const uint64_t m = exact::significandOf(bits);
    int64_t d[5];
    exact::valueDigits(m, s & 31, (bits >> 63) != 0, d);
    if ((s >> 5) != r.sumK) {
        flushDigitSums(r, c, t);
        r.sumK = s >> 5;
    }
    r.a[0] += d[0];
    r.a[1] += d[1];
    r.a[2] += d[2];
    if (Squares) {
        const int s2 = 2 * s;
        exact::squareDigits(m, s2 & 31, d);
        if ((s2 >> 5) != r.squareK) {
            flushDigitSquares(r, c, t);
            r.squareK = s2 >> 5;
        }
        r.q[0] += d[0];
        r.q[1] += d[1];
        r.q[2] += d[2];
        r.q[3] += d[3];
        r.q[4] += d[4];
    }
}

template <bool Squares>
QUILVANE_ALWAYS_INLINE void addWhole(RunSums<Squares>& r, int64_t v) {
    r.wholeSum += v;
    if (Squares) {
        const uint64_t square = static_cast<uint64_t>(v * v);
        r.wholeSquareLo += square;
        r.wholeSquareHi += r.wholeSquareLo < square;
    }
}

QUILVANE_ALWAYS_INLINE void addKey(int64_t& minKey, int64_t& maxKey, int64_t key) {
    minKey = key < minKey ? key : minKey;
    maxKey = key > maxKey ? key : maxKey;
}

// The values of pixels from .. to - 1 of one run, doubles.
template <bool Squares>
QUILVANE_ALWAYS_INLINE void addRunValues(RunSums<Squares>& r, int32_t c, const double* v, R_xlen_t from, R_xlen_t to,
                                         LayerTable& t) {
    for (R_xlen_t i = from; i < to; ++i) {
        const double x = v[i];
        const uint64_t bits = exact::bitsOf(x);
        if (std::fabs(x) < wholeLimit) {
            const int32_t whole = static_cast<int32_t>(x);
            addKey(r.minKey, r.maxKey, orderKey(bits));
            if (static_cast<double>(whole) == x) {
                addWhole(r, whole);
            } else {
                addOtherValue(r, c, x, bits, t);
            }
            continue;
        }
        if (((bits >> 52) & 0x7FF) == 0x7FF && (bits & 0xFFFFFFFFFFFFFull) != 0) {
            if (R_IsNA(x)) {
                ++t.naCount[c];
            } else {
                ++t.nanCount[c];
            }
            continue;
        }
        addKey(r.minKey, r.maxKey, orderKey(bits));
        addOtherValue(r, c, x, bits, t);
    }
}

// The same for an integer layer: every value but NA is a whole number
// below 2^31 in magnitude; its key is that of the double it stands for.
template <bool Squares>
QUILVANE_ALWAYS_INLINE void addRunValues(RunSums<Squares>& r, int32_t c, const int* v, R_xlen_t from, R_xlen_t to,
                                         LayerTable& t) {
    for (R_xlen_t i = from; i < to; ++i) {
        const int x = v[i];
        if (x == NA_INTEGER) {
            ++t.naCount[c];
            continue;
        }
        addKey(r.minKey, r.maxKey, orderKey(exact::bitsOf(static_cast<double>(x))));
        addWhole(r, x);
    }
}

// One pass over a layer, run by run: the run's label is known for all its
// pixels, so the pixel loop tests only the values. The run's sums count
// towards the normalisation like single values and are handed over before
// it; a run is cut where the count of values reaches it.
template <bool Squares, typename T>
void scanLayer(const T* values, const std::vector<Run>& runs, LayerTable& t) {
    uint64_t sinceNormalised = 0;
    RunSums<Squares> r;
    r.wholeSum = 0;
    r.wholeSquareLo = r.wholeSquareHi = 0;
    r.sumK = r.squareK = noDigit;
    for (int j = 0; j < 3; ++j) r.a[j] = 0;
    for (int j = 0; j < 5; ++j) r.q[j] = 0;
    R_xlen_t next = 0;
    for (const Run& run : runs) {
        const int32_t c = run.c;
        R_xlen_t from = next;
        const R_xlen_t end = next + run.length;
        next = end;
        if (c < 0) continue;
        r.minKey = t.minKey[c];
        r.maxKey = t.maxKey[c];
        while (from < end) {
            const uint64_t room = exact::normaliseEvery - sinceNormalised;
            const R_xlen_t to = static_cast<uint64_t>(end - from) < room ? end : from + static_cast<R_xlen_t>(room);
            addRunValues(r, c, values, from, to, t);
            sinceNormalised += static_cast<uint64_t>(to - from);
            from = to;
            if (sinceNormalised == exact::normaliseEvery) {
                flushRun(r, c, t);
                t.normalise();
                sinceNormalised = 0;
            }
        }
        flushRun(r, c, t);
        t.minKey[c] = r.minKey;
        t.maxKey[c] = r.maxKey;
    }
}

Rcpp::NumericVector extremes(const std::vector<int64_t>& keys, const std::vector<double>& valid) {
    Rcpp::NumericVector out = newDoubles(static_cast<R_xlen_t>(keys.size()));
    for (size_t c = 0; c < keys.size(); ++c) out[static_cast<R_xlen_t>(c)] = valid[c] > 0 ? keyValue(keys[c]) : NA_REAL;
    return out;
}

const std::vector<const char*> layerNames = {"valid",  "naCount", "nanCount", "posInfCount", "negInfCount",
                                             "min",    "max",     "sum",      "squares"};
const std::vector<const char*> tableNames = {"label",  "n",      "rowSum", "colSum", "rowMin",
                                             "rowMax", "colMin", "colMax", "layers"};

// A layer's part of a band table: counts, extremes and the exact sums as
// sparse digits.
Rcpp::List layerResult(const LayerTable& t, const std::vector<uint64_t>& n, bool withSquares) {
    const size_t nPresent = n.size();
    std::vector<double> valid(nPresent);
    for (size_t c = 0; c < nPresent; ++c) valid[c] = static_cast<double>(n[c] - t.naCount[c] - t.nanCount[c]);
    SparseDigits sums, squares;
    Digits v;
    for (size_t c = 0; c < nPresent; ++c) {
        exact::windowValue(t.sums[c], t.sumPool, v);
        sums.append(static_cast<int>(c), v);
        if (withSquares) {
            exact::windowValue(t.squares[c], t.squarePool, v);
            squares.append(static_cast<int>(c), v);
        }
    }
    Rcpp::List out = newNamedList(layerNames);
    SET_VECTOR_ELT(out, 0, doublesOf(valid));
    SET_VECTOR_ELT(out, 1, doublesOf(t.naCount));
    SET_VECTOR_ELT(out, 2, doublesOf(t.nanCount));
    SET_VECTOR_ELT(out, 3, doublesOf(t.posInfCount));
    SET_VECTOR_ELT(out, 4, doublesOf(t.negInfCount));
    SET_VECTOR_ELT(out, 5, extremes(t.minKey, valid));
    SET_VECTOR_ELT(out, 6, extremes(t.maxKey, valid));
    SET_VECTOR_ELT(out, 7, sums.toList());
    if (withSquares) SET_VECTOR_ELT(out, 8, squares.toList());
    return out;
}

// A layer of the band: its values start at offset in vector.
struct LayerSource {
    SEXP vector;
    R_xlen_t offset;
};

}  // namespace

Rcpp::List labelBandStats(Rcpp::IntegerMatrix labels, Rcpp::List layers, int nLabels, double rowOffset,
                          double colOffset, bool naRm, bool squares) {
    // naRm changes nothing in a band: the table keeps the counts of missing
    // values, and the merge decides what they mean.
    (void)naRm;
    checkLabelCount(nLabels);
    checkOffset(rowOffset, "rowOffset");
    checkOffset(colOffset, "colOffset");
    const int nrow = labels.nrow();
    const int ncol = labels.ncol();
    const R_xlen_t nPixels = static_cast<R_xlen_t>(nrow) * ncol;
    // An element of layers is one layer, or, as a 3-d array, its slices:
    // consecutive layers read where they lie, so that an image of channels
    // is never cut into copies of its slices.
    std::vector<LayerSource> sources;
    const R_xlen_t nElements = layers.size();
    for (R_xlen_t k = 0; k < nElements; ++k) {
        SEXP layer = VECTOR_ELT(layers, k);
        if (TYPEOF(layer) != REALSXP && TYPEOF(layer) != INTSXP) {
            Rcpp::stop(tfm::format("layers[[%s]] must be a double or integer vector or matrix, not %s", k + 1,
                                   Rf_type2char(TYPEOF(layer))));
        }
        SEXP dim = Rf_getAttrib(layer, R_DimSymbol);
        R_xlen_t slices = 1;
        if (TYPEOF(dim) == INTSXP && Rf_xlength(dim) == 3) {
            const int* d = INTEGER(dim);
            const R_xlen_t slice = static_cast<R_xlen_t>(d[0]) * d[1];
            if (slice != nPixels) {
                Rcpp::stop(tfm::format("layers[[%s]] is an array of slices of %s values, labels %s", k + 1, slice,
                                       nPixels));
            }
            slices = d[2];
        } else if (Rf_xlength(layer) != nPixels) {
            Rcpp::stop(tfm::format("layers[[%s]] has %s values, labels %s", k + 1, Rf_xlength(layer), nPixels));
        }
        for (R_xlen_t j = 0; j < slices; ++j) sources.push_back(LayerSource{layer, j * nPixels});
    }
    const R_xlen_t nLayers = static_cast<R_xlen_t>(sources.size());

    std::vector<int> present;
    std::vector<int32_t> position;
    Uncounted uncounted;
    presentLabels(labels.begin(), nPixels, nLabels, present, position, uncounted);
    const size_t nPresent = present.size();

    // The geometry of each label, in 64-bit integers: coordinates are below
    // 2^32 and a band's label below 2^32 pixels.
    std::vector<uint64_t> count(nPresent, 0), rowSum(nPresent, 0), colSum(nPresent, 0);
    std::vector<uint64_t> rowMin(nPresent, UINT64_MAX), rowMax(nPresent, 0), colMin(nPresent, UINT64_MAX),
        colMax(nPresent, 0);
    std::vector<Run> runs;
    const uint64_t row0 = static_cast<uint64_t>(rowOffset);
    const uint64_t col0 = static_cast<uint64_t>(colOffset);
    // By runs of one label down a column: a run of L pixels from row r adds
    // L pixels, L r + L (L - 1) / 2 to the row sum and L times the column.
    for (int col = 0; col < ncol; ++col) {
        const int32_t* column = position.data() + static_cast<R_xlen_t>(col) * nrow;
        const uint64_t colCoord = col0 + static_cast<uint64_t>(col);
        int row = 0;
        while (row < nrow) {
            const int32_t c = column[row];
            int end = row + 1;
            while (end < nrow && column[end] == c) ++end;
            if (c < 0) {
                const int32_t length = end - row;
                if (!runs.empty() && runs.back().c < 0 && runs.back().length <= INT32_MAX - length) {
                    runs.back().length += length;
                } else {
                    runs.push_back(Run{length, -1});
                }
            } else {
                const uint64_t length = static_cast<uint64_t>(end - row);
                const uint64_t first = row0 + static_cast<uint64_t>(row);
                const uint64_t last = first + length - 1;
                count[c] += length;
                rowSum[c] += length * first + length * (length - 1) / 2;
                colSum[c] += length * colCoord;
                runs.push_back(Run{static_cast<int32_t>(length), c});
                if (first < rowMin[c]) rowMin[c] = first;
                if (last > rowMax[c]) rowMax[c] = last;
                if (colCoord < colMin[c]) colMin[c] = colCoord;
                if (colCoord > colMax[c]) colMax[c] = colCoord;
            }
            row = end;
        }
    }

    // The runs say all the layers need of the labels.
    std::vector<int32_t>().swap(position);

    Rcpp::List layerResults = allocVectorUnwinding<Rcpp::List>(VECSXP, nLayers);
    for (R_xlen_t k = 0; k < nLayers; ++k) {
        SEXP layer = sources[k].vector;
        const R_xlen_t from = sources[k].offset;
        LayerTable table(nPresent, squares);
        if (TYPEOF(layer) == REALSXP) {
            if (squares) {
                scanLayer<true>(REAL(layer) + from, runs, table);
            } else {
                scanLayer<false>(REAL(layer) + from, runs, table);
            }
        } else {
            if (squares) {
                scanLayer<true>(INTEGER(layer) + from, runs, table);
            } else {
                scanLayer<false>(INTEGER(layer) + from, runs, table);
            }
        }
        SET_VECTOR_ELT(layerResults, k, layerResult(table, count, squares));
    }

    Rcpp::List out = newNamedList(tableNames);
    SET_VECTOR_ELT(out, 0, integersOf(present));
    SET_VECTOR_ELT(out, 1, doublesOf(count));
    SET_VECTOR_ELT(out, 2, doublesOf(rowSum));
    SET_VECTOR_ELT(out, 3, doublesOf(colSum));
    SET_VECTOR_ELT(out, 4, doublesOf(rowMin));
    SET_VECTOR_ELT(out, 5, doublesOf(rowMax));
    SET_VECTOR_ELT(out, 6, doublesOf(colMin));
    SET_VECTOR_ELT(out, 7, doublesOf(colMax));
    SET_VECTOR_ELT(out, 8, layerResults);
    setUncounted(out, {uncounted.zero, uncounted.negative, uncounted.missing, uncounted.above});
    return out;
}

namespace {

// Reading band tables: every element is checked before it is used, and a
// table that is not one names the part and the element.
SEXP elementNamed(SEXP list, const char* name) {
    SEXP names = Rf_getAttrib(list, R_NamesSymbol);
    if (TYPEOF(names) != STRSXP) return R_NilValue;
    const R_xlen_t n = Rf_xlength(list);
    for (R_xlen_t i = 0; i < n && i < Rf_xlength(names); ++i) {
        if (std::strcmp(CHAR(STRING_ELT(names, i)), name) == 0) return VECTOR_ELT(list, i);
    }
    return R_NilValue;
}

[[noreturn]] void badPart(const std::string& where, const std::string& what) {
    Rcpp::stop(tfm::format("%s %s", where, what));
}

SEXP listElement(SEXP list, const char* name, const std::string& where) {
    SEXP x = elementNamed(list, name);
    if (TYPEOF(x) != VECSXP) badPart(where + "$" + name, "must be a list");
    return x;
}

const double* doubleElement(SEXP list, const char* name, R_xlen_t length, const std::string& where) {
    SEXP x = elementNamed(list, name);
    if (TYPEOF(x) != REALSXP || Rf_xlength(x) != length) {
        badPart(where + "$" + name, tfm::format("must be a double vector of length %s", length));
    }
    return REAL(x);
}

const int* integerElement(SEXP list, const char* name, R_xlen_t length, const std::string& where) {
    SEXP x = elementNamed(list, name);
    if (TYPEOF(x) != INTSXP || (length >= 0 && Rf_xlength(x) != length)) {
        badPart(where + "$" + name, length >= 0 ? tfm::format("must be an integer vector of length %s", length)
                                                : std::string("must be an integer vector"));
    }
    return INTEGER(x);
}

const double maxCount = 9007199254740992.0;  // 2^53

// Counts are whole numbers from 0 to 2^53 (a double holds them exactly).
const double* countElement(SEXP list, const char* name, R_xlen_t length, const std::string& where) {
    const double* x = doubleElement(list, name, length, where);
    for (R_xlen_t i = 0; i < length; ++i) {
        if (!(x[i] >= 0 && x[i] <= maxCount && x[i] == std::floor(x[i]))) {
            badPart(where + "$" + name, "must hold whole numbers from 0 to 2^53");
        }
    }
    return x;
}

inline uint64_t addCounts(uint64_t a, uint64_t b, const char* what) {
    const uint64_t sum = a + b;
    if (sum < a) Rcpp::stop(tfm::format("the merged %s exceed 2^64", what));
    return sum;
}

// Sparse digits of a part, checked: positions within the part's labels,
// chunks inside the accumulator (below its top slot, which takes carries
// only) and digits whole numbers below 2^53 in magnitude.
struct PartDigits {
    const int* index;
    const int* chunk;
    const double* digit;
    R_xlen_t length;
};

PartDigits digitsElement(SEXP layer, const char* name, R_xlen_t nPartLabels, int slots, const std::string& where) {
    const std::string here = where + "$" + name;
    SEXP x = elementNamed(layer, name);
    if (TYPEOF(x) != VECSXP) badPart(here, "must be a list of index, chunk and digit");
    PartDigits d;
    const int* index = integerElement(x, "index", -1, here);
    d.length = Rf_xlength(elementNamed(x, "index"));
    d.index = index;
    d.chunk = integerElement(x, "chunk", d.length, here);
    d.digit = doubleElement(x, "digit", d.length, here);
    for (R_xlen_t t = 0; t < d.length; ++t) {
        if (!(d.index[t] >= 1 && d.index[t] <= nPartLabels)) {
            badPart(here + "$index", tfm::format("must hold positions from 1 to %s", nPartLabels));
        }
        if (!(d.chunk[t] >= 0 && d.chunk[t] <= slots - 2)) {
            badPart(here + "$chunk", tfm::format("must hold whole numbers from 0 to %s", slots - 2));
        }
        const double g = d.digit[t];
        if (!(std::fabs(g) < maxCount && g == std::floor(g))) {
            badPart(here + "$digit", "must hold whole numbers of magnitude below 2^53");
        }
    }
    return d;
}

// A layer of a part, as a band table or a fold table (labelFoldStats())
// gives it. A band layer has dense counts and its sums as sparse digits; a
// fold layer has the counts of missing and infinite values only for the
// labels that met one (`special`), and each exact sum as a double (`sum`,
// `squares`) plus sparse digits (`sumDigits`, `squareDigits`), which hold
// the sums that are not doubles.
struct PartLayer {
    bool fold;
    const double* counts[5];  // band: valid, naCount, nanCount, posInfCount, negInfCount
    const int* specialIndex;  // fold: 1-based positions, increasing
    const double* specialCounts[4];  // fold: naCount, nanCount, posInfCount, negInfCount
    R_xlen_t specialLength;
    const double* min;
    const double* max;
    const double* sumValue;  // fold: the part of each sum held as a double
    const double* squareValue;
    PartDigits sum;
    PartDigits squares;
    bool hasSquares;
};

struct Part {
    const int* label;
    R_xlen_t nLabels;
    const double* n;
    const double* rowSum;
    const double* colSum;
    const double* box[4];  // rowMin, rowMax, colMin, colMax
    std::vector<PartLayer> layers;
    std::vector<int32_t> merged;  // each label's position among the merged labels
};

const char* const countNames[5] = {"valid", "naCount", "nanCount", "posInfCount", "negInfCount"};
const char* const boxNames[4] = {"rowMin", "rowMax", "colMin", "colMax"};

// Doubles that stand for exact sums: finite.
const double* finiteElement(SEXP list, const char* name, R_xlen_t length, const std::string& where) {
    const double* x = doubleElement(list, name, length, where);
    for (R_xlen_t i = 0; i < length; ++i) {
        if (!std::isfinite(x[i])) badPart(where + "$" + name, "must hold finite numbers");
    }
    return x;
}

// A fold layer's counts of missing and infinite values, checked: positions
// increasing within the part's labels, and no more missing values than the
// label has cells, so that the valid count n - naCount - nanCount is one.
void readSpecial(SEXP layer, const Part& part, const std::string& at, PartLayer& pl) {
    const std::string here = at + "$special";
    SEXP special = elementNamed(layer, "special");
    if (TYPEOF(special) != VECSXP) {
        badPart(here, "must be a list of index, naCount, nanCount, posInfCount and negInfCount");
    }
    pl.specialIndex = integerElement(special, "index", -1, here);
    pl.specialLength = Rf_xlength(elementNamed(special, "index"));
    for (int j = 0; j < 4; ++j) pl.specialCounts[j] = countElement(special, countNames[j + 1], pl.specialLength, here);
    for (R_xlen_t t = 0; t < pl.specialLength; ++t) {
        const int i = pl.specialIndex[t];
        if (!(i >= 1 && i <= part.nLabels && (t == 0 || i > pl.specialIndex[t - 1]))) {
            badPart(here + "$index", tfm::format("must hold increasing positions from 1 to %s", part.nLabels));
        }
        if (pl.specialCounts[0][t] + pl.specialCounts[1][t] > part.n[i - 1]) {
            badPart(here, "must hold no more missing values than a label has cells");
        }
    }
}

Part readPart(SEXP part, R_xlen_t p, int nLabels) {
    const std::string where = tfm::format("parts[[%s]]", p + 1);
    if (TYPEOF(part) != VECSXP) badPart(where, "must be a band table (a list)");
    Part out;
    out.label = integerElement(part, "label", -1, where);
    out.nLabels = Rf_xlength(elementNamed(part, "label"));
    for (R_xlen_t i = 0; i < out.nLabels; ++i) {
        const int l = out.label[i];
        if (!isCounted(l, nLabels) || (i > 0 && l <= out.label[i - 1])) {
            badPart(where + "$label", tfm::format("must hold increasing labels from 1 to nLabels (%s)", nLabels));
        }
    }
    out.n = countElement(part, "n", out.nLabels, where);
    // Coordinate sums are whole numbers below 2^64, added in 64 bits.
    const char* sumNames[2] = {"rowSum", "colSum"};
    for (int k = 0; k < 2; ++k) {
        const double* x = doubleElement(part, sumNames[k], out.nLabels, where);
        for (R_xlen_t i = 0; i < out.nLabels; ++i) {
            if (!(x[i] >= 0 && x[i] < 18446744073709551616.0 && x[i] == std::floor(x[i]))) {
                badPart(where + "$" + sumNames[k], "must hold whole numbers from 0 to 2^64");
            }
        }
        (k == 0 ? out.rowSum : out.colSum) = x;
    }
    for (int k = 0; k < 4; ++k) out.box[k] = doubleElement(part, boxNames[k], out.nLabels, where);
    SEXP layers = listElement(part, "layers", where);
    const R_xlen_t nLayers = Rf_xlength(layers);
    for (R_xlen_t k = 0; k < nLayers; ++k) {
        const std::string at = tfm::format("%s$layers[[%s]]", where, k + 1);
        SEXP layer = VECTOR_ELT(layers, k);
        if (TYPEOF(layer) != VECSXP) badPart(at, "must be a list");
        PartLayer pl;
        pl.fold = elementNamed(layer, "valid") == R_NilValue;
        pl.min = doubleElement(layer, "min", out.nLabels, at);
        pl.max = doubleElement(layer, "max", out.nLabels, at);
        pl.sumValue = pl.squareValue = nullptr;
        pl.specialIndex = nullptr;
        pl.specialLength = 0;
        if (pl.fold) {
            readSpecial(layer, out, at, pl);
            pl.sumValue = finiteElement(layer, "sum", out.nLabels, at);
            pl.sum = digitsElement(layer, "sumDigits", out.nLabels, exact::sumSlots, at);
            pl.hasSquares = elementNamed(layer, "squares") != R_NilValue;
            if (pl.hasSquares) {
                pl.squareValue = finiteElement(layer, "squares", out.nLabels, at);
                pl.squares = digitsElement(layer, "squareDigits", out.nLabels, exact::squareSlots, at);
            }
        } else {
            for (int j = 0; j < 5; ++j) pl.counts[j] = countElement(layer, countNames[j], out.nLabels, at);
            pl.sum = digitsElement(layer, "sum", out.nLabels, exact::sumSlots, at);
            pl.hasSquares = elementNamed(layer, "squares") != R_NilValue;
            if (pl.hasSquares) pl.squares = digitsElement(layer, "squares", out.nLabels, exact::squareSlots, at);
        }
        out.layers.push_back(pl);
    }
    return out;
}

// Accumulates the sparse digits of one label into a full accumulator of
// Slots slots kept zero between labels, and hands out the exact value.
template <int Slots>
struct Merger {
    int64_t slot[Slots];
    int lowest, highest;
    uint64_t added;

    Merger() : lowest(Slots), highest(-1), added(0) {
        for (int i = 0; i < Slots; ++i) slot[i] = 0;
    }

    void add(int chunk, double digit) {
        const bool negative = digit < 0;
        const uint64_t a = static_cast<uint64_t>(negative ? -digit : digit);
        const int64_t sign = negative ? -1 : 1;
        slot[chunk] += sign * static_cast<int64_t>(a & exact::digitMask);
        slot[chunk + 1] += sign * static_cast<int64_t>(a >> 32);
        if (chunk < lowest) lowest = chunk;
        if (chunk + 1 > highest) highest = chunk + 1;
        if (++added == exact::normaliseEvery) {
            exact::carryBalanced(slot + lowest, Slots - lowest);
            highest = Slots - 1;
            added = 0;
        }
    }

    // Three digits of valueDigits() at chunk .. chunk + 2.
    void addThree(int chunk, const int64_t* d) {
        slot[chunk] += d[0];
        slot[chunk + 1] += d[1];
        slot[chunk + 2] += d[2];
        if (chunk < lowest) lowest = chunk;
        if (chunk + 2 > highest) highest = chunk + 2;
        if (++added == exact::normaliseEvery) {
            exact::carryBalanced(slot + lowest, Slots - lowest);
            highest = Slots - 1;
            added = 0;
        }
    }

    // A finite double, exactly, in units of 2^-unitBits (1074 for sums, 2148
    // for squares): m 2^(s - 1074) is m 2^(s - 1074 + unitBits) units. The
    // top digit lands at most at chunk 65 of a sum and 99 of a square, below
    // the top slot.
    void addDouble(double x, int unitBits) {
        const uint64_t bits = exact::bitsOf(x);
        if ((bits << 1) == 0) return;
        const int shift = exact::shiftOf(bits) + unitBits - 1074;
        int64_t d[3];
        exact::valueDigits(exact::significandOf(bits), shift & 31, (bits >> 63) != 0, d);
        addThree(shift >> 5, d);
    }

    // The value as balanced digits; the accumulator is zero again.
    void take(Digits& out) {
        if (highest < 0) {
            out.first = 0;
            out.count = 0;
            return;
        }
        const int end = highest + 4 < Slots ? highest + 4 : Slots;
        out.first = lowest;
        out.count = end - lowest;
        for (int i = lowest; i < end; ++i) {
            out.digit[i - lowest] = slot[i];
            slot[i] = 0;
        }
        exact::carryBalanced(out.digit, out.count);
        lowest = Slots;
        highest = -1;
        added = 0;
    }
};

// Sparse digits of all parts, gathered label by label: entries
// start[m] .. start[m + 1] - 1 belong to merged label m.
struct GatheredDigits {
    std::vector<size_t> start;
    std::vector<int> chunk;
    std::vector<double> digit;
};

void gatherDigits(const std::vector<Part>& parts, size_t layer, bool squares, size_t nMerged, GatheredDigits& g) {
    g.start.assign(nMerged + 1, 0);
    size_t total = 0;
    for (const Part& p : parts) {
        const PartDigits& d = squares ? p.layers[layer].squares : p.layers[layer].sum;
        for (R_xlen_t t = 0; t < d.length; ++t) ++g.start[p.merged[d.index[t] - 1] + 1];
        total += static_cast<size_t>(d.length);
    }
    for (size_t m = 0; m < nMerged; ++m) g.start[m + 1] += g.start[m];
    g.chunk.resize(total);
    g.digit.resize(total);
    std::vector<size_t> next(g.start.begin(), g.start.end() - 1);
    for (const Part& p : parts) {
        const PartDigits& d = squares ? p.layers[layer].squares : p.layers[layer].sum;
        for (R_xlen_t t = 0; t < d.length; ++t) {
            const size_t at = next[p.merged[d.index[t] - 1]]++;
            g.chunk[at] = d.chunk[t];
            g.digit[at] = d.digit[t];
        }
    }
}

// The doubles of the fold tables' sums, gathered label by label as the
// digits are; zeros add nothing and are left out.
struct GatheredValues {
    std::vector<size_t> start;
    std::vector<double> value;
};

void gatherValues(const std::vector<Part>& parts, size_t layer, bool squares, size_t nMerged, GatheredValues& g) {
    g.start.assign(nMerged + 1, 0);
    size_t total = 0;
    for (const Part& p : parts) {
        const double* x = squares ? p.layers[layer].squareValue : p.layers[layer].sumValue;
        if (x == nullptr) continue;
        for (R_xlen_t i = 0; i < p.nLabels; ++i) {
            if (x[i] == 0) continue;
            ++g.start[p.merged[i] + 1];
            ++total;
        }
    }
    for (size_t m = 0; m < nMerged; ++m) g.start[m + 1] += g.start[m];
    g.value.resize(total);
    std::vector<size_t> next(g.start.begin(), g.start.end() - 1);
    for (const Part& p : parts) {
        const double* x = squares ? p.layers[layer].squareValue : p.layers[layer].sumValue;
        if (x == nullptr) continue;
        for (R_xlen_t i = 0; i < p.nLabels; ++i) {
            if (x[i] != 0) g.value[next[p.merged[i]]++] = x[i];
        }
    }
}

template <int Slots>
void mergedValue(const GatheredDigits& g, const GatheredValues& values, size_t m, int unitBits, Merger<Slots>& merger,
                 Digits& out) {
    for (size_t t = g.start[m]; t < g.start[m + 1]; ++t) merger.add(g.chunk[t], g.digit[t]);
    for (size_t t = values.start[m]; t < values.start[m + 1]; ++t) merger.addDouble(values.value[t], unitBits);
    merger.take(out);
}

// Whether the exact value of v, in units of 2^-unitBits, is a double, and
// that double: at most 53 bits from its lowest set bit to its highest, the
// lowest worth at least 2^-1074 and the highest less than 2^1024. Zero is
// +0.
bool asDouble(const Digits& v, int unitBits, double& out) {
    Big b;
    const bool negative = exact::magnitudeOf(v, b);
    if (b.isZero()) {
        out = 0.0;
        return true;
    }
    const int length = b.bitLength();
    int i = b.lo;
    while (b.d[i] == 0) ++i;
    const int lowest = 32 * i + __builtin_ctz(b.d[i]);
    if (length - lowest > 53 || lowest < unitBits - 1074 || length > unitBits + 1024) return false;
    // q < 2^53 and the result is a double: ldexp() is exact.
    const uint64_t q = exact::bitsAt(b, lowest, length - lowest);
    const double magnitude = std::ldexp(static_cast<double>(q), lowest - unitBits);
    out = negative ? -magnitude : magnitude;
    return true;
}

// The balanced digits of a merged sum as a band table's sparse digits; a
// sum that reaches the top slot (only from tables made up to exceed every
// sum of 2^40 doubles) cannot be handed on.
void appendMerged(SparseDigits& out, int position, const Digits& v, int slots) {
    for (int i = 0; i < v.count; ++i) {
        if (v.digit[i] != 0 && (v.first + i > slots - 2 || v.digit[i] < -2147483648LL || v.digit[i] >= 2147483648LL)) {
            Rcpp::stop("the merged exact sums exceed the accumulator's range");
        }
    }
    out.append(position, v);
}

// The finished statistics of one label of one layer.
struct Finished {
    double sum, mean, var;
};

// The sample variance (v S2 - S1^2) / (v (v - 1)), S1 in units of 2^-1074
// and S2 in units of 2^-2148, rounded once.
double exactVariance(const Digits& s1, const Digits& s2, uint64_t v) {
    Big a, b, s, vBig, numerator;
    const bool squaresNegative = exact::magnitudeOf(s2, s);
    exact::magnitudeOf(s1, a);
    if (squaresNegative) return R_NaN;
    exact::setSmall(vBig, v);
    exact::multiplyBig(s, vBig, numerator);
    exact::multiplyBig(a, a, b);
    const bool negative = exact::compareBig(numerator, b) < 0;
    if (negative) {
        exact::subtractBig(b, numerator, a);
    } else {
        exact::subtractBig(numerator, b, a);
    }
    return exact::roundQuotient(a, negative, -1074, v, v - 1);
}

// What a merge gives: a band table to merge again (handOn), the dense
// statistics of labels 1..nLabels (finished), those of the layers alone
// (finishedLayers), or a fold table (folded).
enum MergeOutput { handOn, finished, finishedLayers, folded };

const std::vector<const char*> foldLayerNames = {"min", "max", "sum", "sumDigits", "squares", "squareDigits",
                                                 "special"};

Rcpp::NumericVector extremesOf(const std::vector<int64_t>& keys, const std::vector<uint64_t>& valid) {
    Rcpp::NumericVector out = newDoubles(static_cast<R_xlen_t>(keys.size()));
    for (size_t c = 0; c < keys.size(); ++c) out[static_cast<R_xlen_t>(c)] = valid[c] > 0 ? keyValue(keys[c]) : NA_REAL;
    return out;
}

Rcpp::List mergeTables(Rcpp::List parts, int nLabels, bool naRm, MergeOutput output) {
    checkLabelCount(nLabels);
    const bool finish = output == finished || output == finishedLayers;
    const R_xlen_t nParts = parts.size();
    std::vector<Part> table;
    table.reserve(static_cast<size_t>(nParts));
    R_xlen_t nLayers = 0;
    bool withSquares = false;
    // The cells the parts leave out, added where a part tells them.
    std::vector<uint64_t> uncounted(4, 0);
    bool anyUncounted = false;
    for (R_xlen_t p = 0; p < nParts; ++p) {
        SEXP told = Rf_getAttrib(VECTOR_ELT(parts, p), Rf_install("uncounted"));
        if (told != R_NilValue) {
            if (TYPEOF(told) != REALSXP || Rf_xlength(told) != 4) {
                badPart(tfm::format("parts[[%s]]", p + 1), "attribute uncounted must be a double vector of length 4");
            }
            for (int j = 0; j < 4; ++j) {
                const double x = REAL(told)[j];
                if (!(x >= 0 && x <= maxCount && x == std::floor(x))) {
                    badPart(tfm::format("parts[[%s]]", p + 1), "attribute uncounted must hold whole numbers from 0 to 2^53");
                }
                uncounted[j] = addCounts(uncounted[j], static_cast<uint64_t>(x), "counts");
            }
            anyUncounted = true;
        }
        table.push_back(readPart(VECTOR_ELT(parts, p), p, nLabels));
        const Part& part = table.back();
        const R_xlen_t partLayers = static_cast<R_xlen_t>(part.layers.size());
        if (p == 0) {
            nLayers = partLayers;
            withSquares = nLayers > 0 && part.layers[0].hasSquares;
        }
        if (partLayers != nLayers) {
            Rcpp::stop(tfm::format("parts[[%s]] has %s layers, parts[[1]] %s", p + 1, partLayers, nLayers));
        }
        for (const PartLayer& pl : part.layers) {
            if (pl.hasSquares != withSquares) {
                Rcpp::stop(tfm::format("parts[[%s]] %s sums of squares, parts[[1]] %s", p + 1,
                                       pl.hasSquares ? "has" : "has no", withSquares ? "has" : "has none"));
            }
        }
    }

    // The labels of all parts, increasing, and each part label's place
    // among them.
    std::vector<int> merged;
    for (const Part& part : table) merged.insert(merged.end(), part.label, part.label + part.nLabels);
    std::sort(merged.begin(), merged.end());
    merged.erase(std::unique(merged.begin(), merged.end()), merged.end());
    const size_t nMerged = merged.size();
    for (Part& part : table) {
        part.merged.resize(static_cast<size_t>(part.nLabels));
        for (R_xlen_t i = 0; i < part.nLabels; ++i) {
            part.merged[i] =
                static_cast<int32_t>(std::lower_bound(merged.begin(), merged.end(), part.label[i]) - merged.begin());
        }
    }

    const R_xlen_t nOut = finish ? static_cast<R_xlen_t>(nLabels) : static_cast<R_xlen_t>(nMerged);
    // The place of merged label m in the result.
    auto place = [&](size_t m) -> R_xlen_t { return finish ? merged[m] - 1 : static_cast<R_xlen_t>(m); };

    // The labels' own columns first, so that their scratch is given back
    // before the layers'; the layers alone need none of it.
    Rcpp::List out;
    if (output == finishedLayers) {
        out = newNamedList({"layers"});
    } else {
        std::vector<uint64_t> count(nMerged, 0), rowSum(nMerged, 0), colSum(nMerged, 0);
        std::vector<double> box[4];
        for (int k = 0; k < 4; ++k) box[k].assign(nMerged, NA_REAL);
        for (const Part& part : table) {
            for (R_xlen_t i = 0; i < part.nLabels; ++i) {
                const int32_t m = part.merged[i];
                count[m] = addCounts(count[m], static_cast<uint64_t>(part.n[i]), "counts");
                rowSum[m] = addCounts(rowSum[m], static_cast<uint64_t>(part.rowSum[i]), "coordinate sums");
                colSum[m] = addCounts(colSum[m], static_cast<uint64_t>(part.colSum[i]), "coordinate sums");
                for (int k = 0; k < 4; ++k) {
                    const double x = part.box[k][i];
                    if (std::isnan(x)) continue;
                    double& b = box[k][m];
                    if (std::isnan(b) || (k % 2 == 0 ? x < b : x > b)) b = x;
                }
            }
        }
        if (finish) {
            out = newNamedList({"n", "rowSum", "colSum", "rowMin", "rowMax", "colMin", "colMax", "layers"});
            Rcpp::NumericVector nOutV = newZeroedNumericVector(nOut);
            Rcpp::NumericVector rowSumOut = newZeroedNumericVector(nOut);
            Rcpp::NumericVector colSumOut = newZeroedNumericVector(nOut);
            SET_VECTOR_ELT(out, 0, nOutV);
            SET_VECTOR_ELT(out, 1, rowSumOut);
            SET_VECTOR_ELT(out, 2, colSumOut);
            for (int k = 0; k < 4; ++k) {
                Rcpp::NumericVector b = newDoubles(nOut);
                std::fill(b.begin(), b.end(), NA_REAL);
                for (size_t m = 0; m < nMerged; ++m) {
                    if (count[m] > 0) b[place(m)] = box[k][m];
                }
                SET_VECTOR_ELT(out, 3 + k, b);
            }
            for (size_t m = 0; m < nMerged; ++m) {
                nOutV[place(m)] = static_cast<double>(count[m]);
                rowSumOut[place(m)] = static_cast<double>(rowSum[m]);
                colSumOut[place(m)] = static_cast<double>(colSum[m]);
            }
        } else {
            out = newNamedList(tableNames);
            SET_VECTOR_ELT(out, 0, integersOf(merged));
            SET_VECTOR_ELT(out, 1, doublesOf(count));
            SET_VECTOR_ELT(out, 2, doublesOf(rowSum));
            SET_VECTOR_ELT(out, 3, doublesOf(colSum));
            for (int k = 0; k < 4; ++k) SET_VECTOR_ELT(out, 4 + k, doublesOf(box[k]));
        }
    }

    // Layers: counts, extremes and the exact sums of the merged labels.
    std::vector<std::vector<uint64_t> > counts(5);
    std::vector<int64_t> minKey, maxKey;
    GatheredDigits sumDigits, squareDigits;
    GatheredValues sumValues, squareValues;
    std::unique_ptr<Merger<exact::sumSlots> > sumMerger(new Merger<exact::sumSlots>());
    std::unique_ptr<Merger<exact::squareSlots> > squareMerger(new Merger<exact::squareSlots>());
    Digits s1, s2;

    Rcpp::List layerResults = allocVectorUnwinding<Rcpp::List>(VECSXP, nLayers);
    for (R_xlen_t k = 0; k < nLayers; ++k) {
        for (int j = 0; j < 5; ++j) counts[j].assign(nMerged, 0);
        minKey.assign(nMerged, INT64_MAX);
        maxKey.assign(nMerged, INT64_MIN);
        for (const Part& part : table) {
            const PartLayer& pl = part.layers[k];
            for (R_xlen_t i = 0; i < part.nLabels; ++i) {
                const int32_t m = part.merged[i];
                if (pl.fold) {
                    counts[0][m] = addCounts(counts[0][m], static_cast<uint64_t>(part.n[i]), "counts");
                } else {
                    for (int j = 0; j < 5; ++j) {
                        counts[j][m] = addCounts(counts[j][m], static_cast<uint64_t>(pl.counts[j][i]), "counts");
                    }
                }
                if (!std::isnan(pl.min[i])) minKey[m] = std::min(minKey[m], orderKey(exact::bitsOf(pl.min[i])));
                if (!std::isnan(pl.max[i])) maxKey[m] = std::max(maxKey[m], orderKey(exact::bitsOf(pl.max[i])));
            }
            // A fold layer's labels without special values have all their
            // cells valid; the others have fewer (readSpecial() checked).
            for (R_xlen_t t = 0; t < pl.specialLength; ++t) {
                const int32_t m = part.merged[pl.specialIndex[t] - 1];
                for (int j = 1; j < 5; ++j) {
                    counts[j][m] = addCounts(counts[j][m], static_cast<uint64_t>(pl.specialCounts[j - 1][t]), "counts");
                }
                counts[0][m] -=
                    static_cast<uint64_t>(pl.specialCounts[0][t]) + static_cast<uint64_t>(pl.specialCounts[1][t]);
            }
        }
        gatherDigits(table, static_cast<size_t>(k), false, nMerged, sumDigits);
        gatherValues(table, static_cast<size_t>(k), false, nMerged, sumValues);
        if (withSquares) {
            gatherDigits(table, static_cast<size_t>(k), true, nMerged, squareDigits);
            gatherValues(table, static_cast<size_t>(k), true, nMerged, squareValues);
        }
        const std::vector<uint64_t>& valid = counts[0];

        if (output == handOn) {
            SparseDigits sums, squares;
            for (size_t m = 0; m < nMerged; ++m) {
                mergedValue(sumDigits, sumValues, m, 1074, *sumMerger, s1);
                appendMerged(sums, static_cast<int>(m), s1, exact::sumSlots);
                if (withSquares) {
                    mergedValue(squareDigits, squareValues, m, 2148, *squareMerger, s2);
                    appendMerged(squares, static_cast<int>(m), s2, exact::squareSlots);
                }
            }
            Rcpp::List layer = newNamedList(layerNames);
            for (int j = 0; j < 5; ++j) SET_VECTOR_ELT(layer, j, doublesOf(counts[j]));
            SET_VECTOR_ELT(layer, 5, extremesOf(minKey, valid));
            SET_VECTOR_ELT(layer, 6, extremesOf(maxKey, valid));
            SET_VECTOR_ELT(layer, 7, sums.toList());
            if (withSquares) SET_VECTOR_ELT(layer, 8, squares.toList());
            SET_VECTOR_ELT(layerResults, k, layer);
            continue;
        }

        if (output == folded) {
            // Each sum as a double where it is one (every sum of whole
            // numbers below 2^53, as of any integer image of fewer than
            // 2^21 cells a label), as digits otherwise.
            SparseDigits sums, squares;
            std::vector<int> specialIndex;
            std::vector<double> specialCounts[4];
            Rcpp::NumericVector sumOut = newDoubles(nOut);
            Rcpp::NumericVector squareOut = withSquares ? newDoubles(nOut) : Rcpp::NumericVector();
            double value;
            for (size_t m = 0; m < nMerged; ++m) {
                mergedValue(sumDigits, sumValues, m, 1074, *sumMerger, s1);
                if (asDouble(s1, 1074, value)) {
                    sumOut[m] = value;
                } else {
                    sumOut[m] = 0;
                    appendMerged(sums, static_cast<int>(m), s1, exact::sumSlots);
                }
                if (withSquares) {
                    mergedValue(squareDigits, squareValues, m, 2148, *squareMerger, s2);
                    if (asDouble(s2, 2148, value)) {
                        squareOut[m] = value;
                    } else {
                        squareOut[m] = 0;
                        appendMerged(squares, static_cast<int>(m), s2, exact::squareSlots);
                    }
                }
                if ((counts[1][m] | counts[2][m] | counts[3][m] | counts[4][m]) != 0) {
                    specialIndex.push_back(static_cast<int>(m) + 1);
                    for (int j = 0; j < 4; ++j) specialCounts[j].push_back(static_cast<double>(counts[j + 1][m]));
                }
            }
            Rcpp::List special = newNamedList({"index", "naCount", "nanCount", "posInfCount", "negInfCount"});
            SET_VECTOR_ELT(special, 0, integersOf(specialIndex));
            for (int j = 0; j < 4; ++j) SET_VECTOR_ELT(special, j + 1, doublesOf(specialCounts[j]));
            Rcpp::List layer = newNamedList(foldLayerNames);
            SET_VECTOR_ELT(layer, 0, extremesOf(minKey, valid));
            SET_VECTOR_ELT(layer, 1, extremesOf(maxKey, valid));
            SET_VECTOR_ELT(layer, 2, sumOut);
            SET_VECTOR_ELT(layer, 3, sums.toList());
            if (withSquares) {
                SET_VECTOR_ELT(layer, 4, squareOut);
                SET_VECTOR_ELT(layer, 5, squares.toList());
            }
            SET_VECTOR_ELT(layer, 6, special);
            SET_VECTOR_ELT(layerResults, k, layer);
            continue;
        }

        Rcpp::NumericVector validOut = newZeroedNumericVector(nOut);
        Rcpp::NumericVector sumOut = newZeroedNumericVector(nOut);
        Rcpp::NumericVector meanOut = newDoubles(nOut);
        Rcpp::NumericVector varOut = newDoubles(nOut);
        Rcpp::NumericVector minOut = newDoubles(nOut);
        Rcpp::NumericVector maxOut = newDoubles(nOut);
        std::fill(meanOut.begin(), meanOut.end(), NA_REAL);
        std::fill(varOut.begin(), varOut.end(), NA_REAL);
        std::fill(minOut.begin(), minOut.end(), NA_REAL);
        std::fill(maxOut.begin(), maxOut.end(), NA_REAL);
        for (size_t m = 0; m < nMerged; ++m) {
            const R_xlen_t at = place(m);
            const uint64_t v = valid[m];
            const unsigned flags = (counts[1][m] ? flagNA : 0) | (counts[2][m] ? flagNaN : 0) |
                                   (counts[3][m] ? flagPosInf : 0) | (counts[4][m] ? flagNegInf : 0);
            validOut[at] = static_cast<double>(v);
            mergedValue(sumDigits, sumValues, m, 1074, *sumMerger, s1);
            if (withSquares) mergedValue(squareDigits, squareValues, m, 2148, *squareMerger, s2);
            const bool missing = !naRm && (flags & (flagNA | flagNaN));
            const double missingValue = (flags & flagNA) ? NA_REAL : R_NaN;

            double special;
            if (specialSum(flags, naRm, special)) {
                sumOut[at] = special;
                meanOut[at] = v == 0 && !missing ? NA_REAL : special;
            } else {
                sumOut[at] = exact::roundDigits(s1);
                if (v > 0) {
                    Big magnitude;
                    const bool negative = exact::magnitudeOf(s1, magnitude);
                    meanOut[at] = exact::roundQuotient(magnitude, negative, 0, v, 1);
                }
            }

            if (withSquares) {
                if (missing) {
                    varOut[at] = missingValue;
                } else if (v < 2) {
                    varOut[at] = NA_REAL;
                } else if (flags & (flagPosInf | flagNegInf)) {
                    varOut[at] = R_NaN;
                } else {
                    varOut[at] = exactVariance(s1, s2, v);
                }
            }

            if (missing) {
                minOut[at] = missingValue;
                maxOut[at] = missingValue;
            } else if (v > 0) {
                minOut[at] = keyValue(minKey[m]);
                maxOut[at] = keyValue(maxKey[m]);
            }
        }
        Rcpp::List layer = newNamedList({"valid", "sum", "mean", "var", "min", "max"});
        SET_VECTOR_ELT(layer, 0, validOut);
        SET_VECTOR_ELT(layer, 1, sumOut);
        SET_VECTOR_ELT(layer, 2, meanOut);
        SET_VECTOR_ELT(layer, 3, varOut);
        SET_VECTOR_ELT(layer, 4, minOut);
        SET_VECTOR_ELT(layer, 5, maxOut);
        SET_VECTOR_ELT(layerResults, k, layer);
    }
    SET_VECTOR_ELT(out, output == finishedLayers ? 0 : finish ? 7 : 8, layerResults);
    if (anyUncounted) setUncounted(out, uncounted);
    return out;
}

}  // namespace

Rcpp::List labelMergeStats(Rcpp::List parts, int nLabels, bool naRm, bool finish) {
    return mergeTables(parts, nLabels, naRm, finish ? finished : handOn);
}

// Finishing a fold comes after the many small results of a tiled run (the
// workers' band tables, the blocks merged from them), which R frees at its
// collections while glibc's allocator keeps their chunks in its heap,
// resident: tens of MB after a run of 85,000 labels, more than the finished
// layers can reuse. malloc_trim() hands the free pages back to the system
// before a layer is finished; it changes no object and no setting, and
// where it is not there nothing is given back.
Rcpp::List labelFoldStats(Rcpp::List parts, int nLabels, bool naRm, bool finish) {
#if defined(__GLIBC__)
    if (finish) malloc_trim(0);
#endif
    return mergeTables(parts, nLabels, naRm, finish ? finishedLayers : folded);
}
