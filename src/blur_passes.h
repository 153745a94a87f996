// The two inner loops of the Gaussian blur, over blocks of consecutive rows.
//
// A block keeps one accumulator per row in registers, adds all taps in tap
// order and stores once. Rows are independent sums, so computing four (a
// "lane" vector) or thirty-two at a time changes no bit: each lane performs
// exactly the scalar loop's operations on its own row.
//
// Each loop comes in two kinds. The fast kind lets the compiler pick the
// operand order of every addition; the exact kind picks, when an operand is
// NaN, the NaN that the written order keeps. Which operand is written first
// is a template argument, AccFirst: the accumulator (acc + w * x, as the
// pass along the row index sums) or the new product (x * w + acc, as the
// pass along the column index sums). By default each loop keeps the order
// of the pass it was first written for: a dot product along a column sums
// down the rows (accumulator first), a sum of whole columns sums across the
// columns (product first). Without a NaN operand the two kinds, and the two
// orders, give the same bits.
//
// Everything here is inlined into the blur driver, which is compiled once
// for the baseline instruction set and once for AVX2.
#ifndef QUILVANE_BLUR_PASSES_H
#define QUILVANE_BLUR_PASSES_H

#include "fp_strict.h"

#include <cstdint>
#include <cstring>

#if defined(__GNUC__)
#define QUILVANE_ALWAYS_INLINE __attribute__((always_inline))
#else
#define QUILVANE_ALWAYS_INLINE
#endif

#if defined(__clang__)
#define QUILVANE_UNROLL _Pragma("unroll")
#elif defined(__GNUC__)
#define QUILVANE_UNROLL _Pragma("GCC unroll 16")
#else
#define QUILVANE_UNROLL
#endif

// A build can be told to use the baseline loops only, so that the tests can
// exercise them on a machine that has AVX2.
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__)) && !defined(QUILVANE_BASELINE_ONLY)
#define QUILVANE_HAVE_AVX2_DISPATCH 1
#else
#define QUILVANE_HAVE_AVX2_DISPATCH 0
#endif

namespace {

const int kLaneCount = 4;
// Lane vectors per block: 32 rows, which keeps the accumulators, a weight
// and a loaded vector within the sixteen AVX2 registers.
const int kBlockVectors = 8;
const int kBlockRows = kLaneCount * kBlockVectors;

// The helpers take and give lane vectors by reference: by value, a 32-byte
// vector would be passed differently with and without AVX, which the
// compiler warns about even though every call is inlined.
#if defined(__GNUC__)

typedef double Lanes __attribute__((vector_size(32)));
typedef int64_t LaneBits __attribute__((vector_size(32)));

QUILVANE_ALWAYS_INLINE inline void lanesLoad(Lanes& v, const double* p) { std::memcpy(&v, p, sizeof v); }
QUILVANE_ALWAYS_INLINE inline void lanesStore(double* p, const Lanes& v) { std::memcpy(p, &v, sizeof v); }
QUILVANE_ALWAYS_INLINE inline void lanesSplat(Lanes& v, double x) {
    const Lanes splat = {x, x, x, x};
    v = splat;
}
// Sets the bits of the lanes of x that hold a NaN.
QUILVANE_ALWAYS_INLINE inline void lanesMarkNaN(LaneBits& bits, const Lanes& x) { bits |= (LaneBits)(x != x); }
QUILVANE_ALWAYS_INLINE inline void lanesClear(LaneBits& bits) { bits ^= bits; }
// acc = first where first is NaN, otherwise sum.
QUILVANE_ALWAYS_INLINE inline void firstNaNOr(Lanes& acc, const Lanes& first, const Lanes& sum) {
    const LaneBits nan = (LaneBits)(first != first);
    acc = (Lanes)(((LaneBits)first & nan) | ((LaneBits)sum & ~nan));
}
QUILVANE_ALWAYS_INLINE inline bool anyLane(const LaneBits& bits) { return (bits[0] | bits[1] | bits[2] | bits[3]) != 0; }

#else

// Plain four-element arrays for compilers without vector extensions.
struct Lanes {
    double v[4];
};
struct LaneBits {
    bool v[4];
};
inline void lanesLoad(Lanes& x, const double* p) { std::memcpy(x.v, p, sizeof x.v); }
inline void lanesStore(double* p, const Lanes& x) { std::memcpy(p, x.v, sizeof x.v); }
inline void lanesSplat(Lanes& x, double value) {
    for (int j = 0; j < 4; ++j) x.v[j] = value;
}
inline Lanes operator+(const Lanes& a, const Lanes& b) {
    Lanes c;
    for (int j = 0; j < 4; ++j) c.v[j] = a.v[j] + b.v[j];
    return c;
}
inline Lanes operator*(const Lanes& a, const Lanes& b) {
    Lanes c;
    for (int j = 0; j < 4; ++j) c.v[j] = a.v[j] * b.v[j];
    return c;
}
inline void lanesMarkNaN(LaneBits& bits, const Lanes& x) {
    for (int j = 0; j < 4; ++j) bits.v[j] = bits.v[j] || x.v[j] != x.v[j];
}
inline void lanesClear(LaneBits& bits) {
    for (int j = 0; j < 4; ++j) bits.v[j] = false;
}
inline void firstNaNOr(Lanes& acc, const Lanes& first, const Lanes& sum) {
    for (int j = 0; j < 4; ++j) acc.v[j] = first.v[j] != first.v[j] ? first.v[j] : sum.v[j];
}
inline bool anyLane(const LaneBits& bits) { return bits.v[0] || bits.v[1] || bits.v[2] || bits.v[3]; }

#endif

// One tap added into a lane vector of sums: acc + w * x with the
// accumulator first (AccFirst), x * w + acc with the product first.
template <bool Exact, bool AccFirst>
QUILVANE_ALWAYS_INLINE inline void addTap(Lanes& acc, const Lanes& wt, const Lanes& x) {
    if (AccFirst) {
        const Lanes sum = acc + wt * x;
        if (Exact) {
            firstNaNOr(acc, acc, sum);
        } else {
            acc = sum;
        }
    } else {
        const Lanes product = x * wt;
        const Lanes sum = product + acc;
        if (Exact) {
            firstNaNOr(acc, product, sum);
        } else {
            acc = sum;
        }
    }
}

// Row pass of rows i .. i + 4 * Blocks - 1: src points at padded[i], so row
// i + j sums w[t] * src[j + t] over t; ws holds each weight four times, a
// lane vector per tap. The accumulator is the first operand
// of each sum and the weight the first of each product.
template <bool Exact, int Blocks, bool AccFirst = true>
QUILVANE_ALWAYS_INLINE inline void rowPassBlock(const double* src, const double* ws, int32_t n, double* dst,
                                                LaneBits& nan) {
    Lanes acc[Blocks] = {};  // every lane +0.0
    for (int32_t t = 0; t < n; ++t) {
        Lanes wt;
        lanesLoad(wt, ws + kLaneCount * t);
        const double* p = src + t;
        QUILVANE_UNROLL
        for (int b = 0; b < Blocks; ++b) {
            Lanes x;
            lanesLoad(x, p + kLaneCount * b);
            addTap<Exact, AccFirst>(acc[b], wt, x);
        }
    }
    QUILVANE_UNROLL
    for (int b = 0; b < Blocks; ++b) {
        lanesStore(dst + kLaneCount * b, acc[b]);
        if (!Exact) lanesMarkNaN(nan, acc[b]);
    }
}

template <bool Exact, bool AccFirst = true>
QUILVANE_ALWAYS_INLINE inline double rowPassOne(const double* src, const double* w, int32_t n) {
    double acc = 0.0;
    for (int32_t t = 0; t < n; ++t) {
        if (AccFirst) {
            const double product = w[t] * src[t];
            acc = Exact ? addFirstNaNWins(acc, product) : acc + product;
        } else {
            const double product = src[t] * w[t];
            acc = Exact ? addFirstNaNWins(product, acc) : product + acc;
        }
    }
    return acc;
}

// One row-pass column: dst[i] = sum over t of w[t] * src[i + t], i < rows.
// The fast kind reports whether any result is NaN.
template <bool Exact, bool AccFirst = true>
QUILVANE_ALWAYS_INLINE inline bool rowPassColumn(const double* src, const double* w, const double* ws, int32_t n,
                                                 int32_t rows, double* dst) {
    LaneBits nan;
    lanesClear(nan);
    int32_t i = 0;
    for (; i + kBlockRows <= rows; i += kBlockRows) {
        rowPassBlock<Exact, kBlockVectors, AccFirst>(src + i, ws, n, dst + i, nan);
    }
    for (; i + kLaneCount <= rows; i += kLaneCount) {
        rowPassBlock<Exact, 1, AccFirst>(src + i, ws, n, dst + i, nan);
    }
    bool tailNaN = false;
    for (; i < rows; ++i) {
        dst[i] = rowPassOne<Exact, AccFirst>(src + i, w, n);
        tailNaN |= dst[i] != dst[i];
    }
    return tailNaN || anyLane(nan);
}

// Column pass of rows i .. i + 4 * Blocks - 1: taps[t] is the row-pass
// column of tap t. The product is the first operand of each sum and the
// row-pass value the first of each product.
template <bool Exact, int Blocks, bool AccFirst = false>
QUILVANE_ALWAYS_INLINE inline void columnPassBlock(const double* const* taps, int64_t i, const double* ws,
                                                   int32_t n, double* dst) {
    Lanes acc[Blocks] = {};  // every lane +0.0
    for (int32_t t = 0; t < n; ++t) {
        Lanes wt;
        lanesLoad(wt, ws + kLaneCount * t);
        const double* p = taps[t] + i;
        QUILVANE_UNROLL
        for (int b = 0; b < Blocks; ++b) {
            Lanes x;
            lanesLoad(x, p + kLaneCount * b);
            addTap<Exact, AccFirst>(acc[b], wt, x);
        }
    }
    QUILVANE_UNROLL
    for (int b = 0; b < Blocks; ++b) lanesStore(dst + kLaneCount * b, acc[b]);
}

template <bool Exact, bool AccFirst = false>
QUILVANE_ALWAYS_INLINE inline double columnPassOne(const double* const* taps, int64_t i, const double* w,
                                                   int32_t n) {
    double acc = 0.0;
    for (int32_t t = 0; t < n; ++t) {
        if (AccFirst) {
            const double product = w[t] * taps[t][i];
            acc = Exact ? addFirstNaNWins(acc, product) : acc + product;
        } else {
            const double product = taps[t][i] * w[t];
            acc = Exact ? addFirstNaNWins(product, acc) : product + acc;
        }
    }
    return acc;
}

// One output column: dst[i] = sum over t of taps[t][i] * w[t], i < rows.
template <bool Exact, bool AccFirst = false>
QUILVANE_ALWAYS_INLINE inline void columnPassColumn(const double* const* taps, const double* w, const double* ws,
                                                    int32_t n, int32_t rows, double* dst) {
    int32_t i = 0;
    for (; i + kBlockRows <= rows; i += kBlockRows) {
        columnPassBlock<Exact, kBlockVectors, AccFirst>(taps, i, ws, n, dst + i);
    }
    for (; i + kLaneCount <= rows; i += kLaneCount) {
        columnPassBlock<Exact, 1, AccFirst>(taps, i, ws, n, dst + i);
    }
    for (; i < rows; ++i) dst[i] = columnPassOne<Exact, AccFirst>(taps, i, w, n);
}

}  // namespace

#endif
