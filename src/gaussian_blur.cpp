// Separable Gaussian blur with wrap-around or valid borders.
//
// The one-dimensional kernel runs first down every column (the row pass) and
// then across the columns of the row-pass output (the column pass). Every
// output pixel is a plain sequential sum over the taps in order, starting
// from +0.0 (so no result is ever -0.0), each product and sum rounded by
// itself. The code is vectorised only across rows: each lane of a vector is
// one row's own sum, so the bits are those of the scalar loop.
//
// Two things keep the blur close to the cost of reading the image once and
// writing the result once:
//  - The column pass needs the 2r + 1 row-pass columns around the output
//    column, so for wide images only those are kept, in a ring of 2r + 1
//    slots that the row pass refills one column ahead of the column pass.
//  - The hot loops are register-tiled: a block of rows is summed over all
//    taps in registers and stored once.
//
// NaN kinds. When both operands of an addition are NaN, the first operand's
// NaN must survive (that is what tells R's NA from NaN), but compilers treat
// addition as commutative and may swap the operands. The fast loops ignore
// that; every row-pass column is checked for NaN as it is stored, and where
// one is found that column, and every output column that reads it, is
// computed again by loops that pick the surviving NaN explicitly. Without a
// NaN operand the operand order cannot change a single bit; infinities alone
// only ever make the one default NaN, whichever way round.
#include "fp_strict.h"

#include "quilvane.h"
#include "r_api.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
#include <vector>

#include "blur_memory.h"
#include "blur_passes.h"

namespace {

const char* const kImageTooSmall = "image is smaller than the blur kernel";
// The standard library's own text for a vector length it cannot represent,
// which is what a negative kernel length turns into.
const char* const kTooLong = "cannot create std::vector larger than max_size()";

// Two's-complement reinterpretation of a 32-bit pattern, written so that it
// is defined behaviour in every C++ standard.
inline int32_t asInt32(uint32_t bits) {
    return bits <= 0x7fffffffu ? static_cast<int32_t>(bits) : -static_cast<int32_t>(~bits) - 1;
}

// The radius r = ceil(3 sigma) as a 32-bit int. A NaN sigma has no radius;
// it is given the radius -2^31, whose kernel length 2r + 1 wraps to one tap,
// so that missing in is missing out. A ceiling outside -2^30 .. 2^31 - 1
// (an infinite sigma included) fails like the neighbouring radii whose
// kernel length 2r + 1 is negative, rather than shifting the image by 2^31
// pixels or allocating billions of weights.
int32_t blurRadius(double sigma) {
    const double p = 3.0 * sigma;
    if (p != p) return INT32_MIN;
    const double c = std::ceil(p);
    if (!(c >= -1073741824.0 && c <= 2147483647.0)) throw std::length_error(kTooLong);
    return static_cast<int32_t>(static_cast<int64_t>(c));
}

// The row (or column) of the periodic image that index j stands for: the
// remainder truncated toward zero, moved into 0 .. n - 1. n is positive.
inline int32_t wrapIndex(int32_t j, int32_t n) {
    const int32_t m = j % n;
    return m < 0 ? m + n : m;
}

// The image row (or column) that position k of the extended index range
// -r .. n - 1 + r, counted from 0, stands for: k - r taken modulo n, in
// 32-bit arithmetic.
inline int32_t wrappedIndex(int64_t k, int32_t r, int32_t n) {
    return wrapIndex(asInt32(static_cast<uint32_t>(k) - static_cast<uint32_t>(r)), n);
}

// Normalised weights: raw[t] = exp(-(d * d) / den) for d = t - r, summed in
// order, then each divided by the sum (a true division, not a product with
// 1 / sum, which would round differently).
std::vector<double> blurWeights(double sigma, int32_t r, uint32_t n) {
    std::vector<double> w(n);
    const double den = (sigma + sigma) * sigma;
    double sum = 0.0;
    for (uint32_t t = 0; t < n; ++t) {
        const double d = static_cast<double>(asInt32(t - static_cast<uint32_t>(r)));
        const double negSquare = -(d * d);
        w[t] = std::exp(negSquare / den);
        sum = sum + w[t];
    }
    for (uint32_t t = 0; t < n; ++t) w[t] = w[t] / sum;
    return w;
}

// Everything the two passes need, fixed before the first column.
struct BlurPlan {
    const double* image;
    int32_t nrow, ncol, outRows, outCols;
    int32_t r;   // radius, >= 0 here
    int32_t n;   // 2r + 1 taps
    bool wrap;
    const double* w;
    const double* ws;     // each weight four times, a lane vector per tap
    double* result;
    double* padded;       // wrap mode: one input column extended by r rows at each end
    double* store;        // row-pass columns, slotStride doubles apart
    int64_t slotStride;
    bool ring;            // store holds n slots (a ring) rather than all ncol columns
    int32_t nSlots;
    char* slotHasNaN;     // per slot: the stored row-pass column holds a NaN
    const double** taps;  // per tap: the row-pass column it reads
};

// Column c of the image as the row pass reads it: itself in valid mode, the
// padded copy in wrap mode. Only the 2r padding rows need a remainder; the
// interior of the padded column is the column itself.
const double* paddedColumn(const BlurPlan& plan, int32_t c) {
    const double* column = plan.image + static_cast<int64_t>(c) * plan.nrow;
    if (!plan.wrap) return column;
    const int64_t length = static_cast<int64_t>(plan.nrow) + 2 * static_cast<int64_t>(plan.r);
    const int64_t interiorEnd = static_cast<int64_t>(plan.r) + plan.nrow;
    for (int64_t k = 0; k < plan.r; ++k) {
        plan.padded[k] = column[wrappedIndex(k, plan.r, plan.nrow)];
    }
    std::memcpy(plan.padded + plan.r, column, static_cast<size_t>(plan.nrow) * sizeof(double));
    for (int64_t k = interiorEnd; k < length; ++k) {
        plan.padded[k] = column[wrappedIndex(k, plan.r, plan.nrow)];
    }
    return plan.padded;
}

// Row pass of input column c into a slot: fast, then again with the NaN
// kind picked by position if the column came out with a NaN.
QUILVANE_ALWAYS_INLINE inline void rowPassInto(const BlurPlan& plan, int32_t c, int32_t slot) {
    const double* src = paddedColumn(plan, c);
    double* dst = plan.store + slot * plan.slotStride;
    const bool hasNaN = rowPassColumn<false>(src, plan.w, plan.ws, plan.n, plan.outRows, dst);
    if (hasNaN) rowPassColumn<true>(src, plan.w, plan.ws, plan.n, plan.outRows, dst);
    plan.slotHasNaN[slot] = hasNaN;
}

// Both passes over the whole image, written once and compiled once for each
// instruction set the dispatch can choose (see blurBaseline, blurAvx2).
QUILVANE_ALWAYS_INLINE inline void runBlur(const BlurPlan& plan) {
    const int32_t rows = plan.outRows;
    if (!plan.ring) {
        for (int32_t c = 0; c < plan.ncol; ++c) rowPassInto(plan, c, c);
    }
    for (int32_t q = 0; q < plan.outCols; ++q) {
        bool exact = false;
        if (plan.ring) {
            // Virtual column u = q + t covers input column u - r (wrap) or u
            // (valid); slot u mod n. The first output column needs 2r + 1 of
            // them, every later one a single new one.
            const int64_t first = q == 0 ? 0 : static_cast<int64_t>(q) + plan.n - 1;
            for (int64_t u = first; u < static_cast<int64_t>(q) + plan.n; ++u) {
                const int32_t c = plan.wrap ? wrappedIndex(u, plan.r, plan.ncol) : static_cast<int32_t>(u);
                rowPassInto(plan, c, static_cast<int32_t>(u % plan.n));
            }
            int32_t slot = q % plan.n;
            for (int32_t t = 0; t < plan.n; ++t) {
                plan.taps[t] = plan.store + slot * plan.slotStride;
                exact |= plan.slotHasNaN[slot] != 0;
                if (++slot == plan.n) slot = 0;
            }
        } else {
            for (int32_t t = 0; t < plan.n; ++t) {
                const int32_t o = plan.wrap ? wrappedIndex(static_cast<int64_t>(q) + t, plan.r, plan.ncol) : q + t;
                plan.taps[t] = plan.store + o * plan.slotStride;
                exact |= plan.slotHasNaN[o] != 0;
            }
        }
        double* out = plan.result + static_cast<int64_t>(q) * rows;
        if (exact) {
            columnPassColumn<true>(plan.taps, plan.w, plan.ws, plan.n, rows, out);
        } else {
            columnPassColumn<false>(plan.taps, plan.w, plan.ws, plan.n, rows, out);
        }
    }
}

void blurBaseline(const BlurPlan& plan) { runBlur(plan); }

#if QUILVANE_HAVE_AVX2_DISPATCH
__attribute__((target("avx2"))) void blurAvx2(const BlurPlan& plan) { runBlur(plan); }
#endif

void blur(const BlurPlan& plan) {
#if QUILVANE_HAVE_AVX2_DISPATCH
    if (__builtin_cpu_supports("avx2")) {
        blurAvx2(plan);
        return;
    }
#endif
    blurBaseline(plan);
}

}  // namespace

Rcpp::NumericMatrix gaussianBlur(Rcpp::NumericMatrix image, double sigma, bool wrap) {
    const int32_t r = blurRadius(sigma);
    // Kernel length 2r + 1, wrapping modulo 2^32 as the radius arithmetic is
    // defined to; a negative length is the length error.
    const uint32_t nBits = 2u * static_cast<uint32_t>(r) + 1u;
    if (asInt32(nBits) < 0) throw std::length_error(kTooLong);
    const std::vector<double> w = blurWeights(sigma, r, nBits);

    const int32_t ncol = image.ncol();
    const int32_t nrow = image.nrow();
    const uint32_t twoR = 2u * static_cast<uint32_t>(r);
    const int32_t outRows = wrap ? nrow : asInt32(static_cast<uint32_t>(nrow) - twoR);
    const int32_t outCols = wrap ? ncol : asInt32(static_cast<uint32_t>(ncol) - twoR);
    if (outRows <= 0 || outCols <= 0) Rcpp::stop(kImageTooSmall);
    if (static_cast<uint64_t>(outRows) * static_cast<uint64_t>(ncol) > (uint64_t(1) << 60) - 1u) {
        throw std::length_error(kTooLong);
    }

    const int64_t nOut = static_cast<int64_t>(outRows) * outCols;

    // A NaN weight (sigma NaN, or so close to 0 that (sigma + sigma) * sigma
    // is 0) makes every weight the same NaN, and being the first operand of
    // the row pass's first product it survives every later sum: each pixel
    // is that NaN, whatever the image holds.
    if (w[0] != w[0]) {
        Rcpp::NumericMatrix result = newUnsetNumericMatrix(outRows, outCols);
        double* out = result.begin();
        for (int64_t i = 0; i < nOut; ++i) out[i] = w[0];
        return result;
    }

    const int32_t n = asInt32(nBits);
    // The wrap-mode padded column must have a representable length.
    const int64_t paddedLength = wrap ? static_cast<int64_t>(nrow) + twoR : 0;
    if (paddedLength > INT32_MAX) throw std::bad_alloc();

    BlurPlan plan;
    plan.image = image.begin();
    plan.nrow = nrow;
    plan.ncol = ncol;
    plan.outRows = outRows;
    plan.outCols = outCols;
    plan.r = r;
    plan.n = n;
    plan.wrap = wrap;
    plan.w = w.data();
    // A ring of n row-pass columns replaces the full buffer when the image
    // is wide enough: always in valid mode (each column is still computed
    // once), in wrap mode when recomputing the 2r columns that the ends
    // share costs little.
    plan.ring = !wrap || static_cast<int64_t>(ncol) >= 4 * static_cast<int64_t>(n);
    plan.nSlots = plan.ring ? n : ncol;
    // Slots start on cache lines, and never a multiple of 4 KiB apart: with
    // a power-of-two stride all the columns that one output column reads
    // would compete for the same few cache sets.
    plan.slotStride = (static_cast<int64_t>(outRows) + 7) / 8 * 8;
    if (plan.slotStride % 512 == 0) plan.slotStride += 8;

    // Scratch first, then the result, so that running out of memory for the
    // scratch fails before the result exists.
    std::vector<double> storeOwner, paddedOwner;
    plan.store = alignedDoubles(storeOwner, static_cast<int64_t>(plan.nSlots) * plan.slotStride);
    plan.padded = wrap ? alignedDoubles(paddedOwner, paddedLength) : nullptr;
    std::vector<double> ws(static_cast<size_t>(kLaneCount) * static_cast<size_t>(n));
    for (size_t k = 0; k < ws.size(); ++k) ws[k] = w[k / kLaneCount];
    plan.ws = ws.data();
    std::vector<char> slotHasNaN(static_cast<size_t>(plan.nSlots));
    plan.slotHasNaN = slotHasNaN.data();
    std::vector<const double*> taps(static_cast<size_t>(n));
    plan.taps = taps.data();

    // Every result pixel is written by the column pass, so the result is not
    // zero-filled first.
    Rcpp::NumericMatrix result = newUnsetNumericMatrix(outRows, outCols);
    plan.result = result.begin();
    adviseHugePages(plan.result, nOut);

    blur(plan);
    return result;
}
