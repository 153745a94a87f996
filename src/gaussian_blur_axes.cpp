// Separable Gaussian blur with a sigma, a radius and a border for each axis,
// missing values left out on request, for images stored by columns (R's
// order) or by rows (terra's cell order).
//
// The result is the valid-mode blur of the image padded along each axis by
// that axis' radius, as numpy.pad pads it ("wrap" is the periodic padding,
// "valid" no padding at all). The pass along the row index comes first and
// sums acc + w[t] * x over the taps in order, from +0.0; the pass along the
// column index then sums p * w[t] + acc over its taps. Both layouts perform
// exactly these operations for every pixel; they differ only in which
// direction is contiguous in memory:
//  - by columns, the first pass is a dot product down each padded column,
//    kept in a ring of first-pass columns, and the second pass adds whole
//    columns of that ring (the loops of the wrap/valid blur);
//  - by rows, the first pass adds whole image rows into one row, and the
//    second pass is a dot product along that row, padded.
// Work is vectorised only across independent pixels, so every lane keeps
// the scalar loop's order (see blur_passes.h, and there for how the NaN that
// the written operand order keeps is recovered when NaNs meet).
//
// With na.rm, x0 is the padded image with its missing values (and a missing
// constant) set to 0 and ind the indicator of the other pixels. A pixel whose
// window holds a missing value gets B(x0) / B(ind), or NA where B(ind) is 0;
// any other pixel gets B(x0), which is its plain blur since its window holds
// none. Whether a window holds one is an exact count, kept per first-pass
// element as a flag and or-ed across the second pass's taps.
//
// A long blur stays interruptible: the work done is counted in multiply-adds
// and R is asked for a pending interrupt every few tens of milliseconds,
// through Rcpp's check, which unwinds these frames before R's interrupt runs.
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

// The byte and select loops of the missing values (flags or-ed across taps,
// x0 and ind, the quotients) vectorise only under a cost model that accepts
// a scalar epilogue; -O2's default model refuses them. Vectorising them
// changes no value: each element is computed by itself.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("vect-cost-model=dynamic")
#endif

namespace {

enum Border { kWrap = 0, kValid = 1, kReflect = 2, kMirror = 3, kNearest = 4, kConstant = 5 };
enum MissingPolicy { kPolicyAll = 0, kPolicyOnly = 1, kPolicyOmit = 2 };

const char* const kImageTooSmall = "image is smaller than the blur kernel";
const char* const kBadRadiusRow = "radiusRow must be a whole number from 0 to 2^30 - 1";
const char* const kBadRadiusCol = "radiusCol must be a whole number from 0 to 2^30 - 1";
const char* const kBadBorderRow =
    "borderRow must be 0 (wrap), 1 (valid), 2 (reflect), 3 (mirror), 4 (nearest) or 5 (constant)";
const char* const kBadBorderCol =
    "borderCol must be 0 (wrap), 1 (valid), 2 (reflect), 3 (mirror), 4 (nearest) or 5 (constant)";
const char* const kBadPolicy = "naPolicy must be 0 (all), 1 (only) or 2 (omit)";

const int32_t kRadiusLimit = int32_t(1) << 30;

// Multiply-adds between two looks for a user interrupt: a few tens of
// milliseconds on one core.
const int64_t kWorkPerCheck = int64_t(1) << 25;

struct WorkClock {
    int64_t sinceCheck = 0;
    void spent(int64_t work) {
        sinceCheck += work;
        if (sinceCheck >= kWorkPerCheck) {
            sinceCheck = 0;
            Rcpp::checkUserInterrupt();
        }
    }
};

// The image index that padded position j (0-based, relative to the image,
// so -radius .. size - 1 + radius) reads along an axis of `size` pixels, as
// numpy.pad maps it; -1 for the constant outside the image. Padding by more
// than the image repeats the reflections (and the period) as often as
// needed.
int32_t paddedSource(int64_t j, int32_t size, int border) {
    const int64_t n = size;
    switch (border) {
        case kWrap: {
            const int64_t m = j % n;
            return static_cast<int32_t>(m < 0 ? m + n : m);
        }
        case kReflect: {
            const int64_t period = 2 * n;
            int64_t m = j % period;
            if (m < 0) m += period;
            return static_cast<int32_t>(m < n ? m : period - 1 - m);
        }
        case kMirror: {
            if (n == 1) return 0;
            const int64_t period = 2 * n - 2;
            int64_t m = j % period;
            if (m < 0) m += period;
            return static_cast<int32_t>(m < n ? m : period - m);
        }
        case kNearest:
            return static_cast<int32_t>(j < 0 ? 0 : (j >= n ? n - 1 : j));
        default:  // kConstant
            return j < 0 || j >= n ? -1 : static_cast<int32_t>(j);
    }
}

// Normalised weights of one axis: raw[t] = exp(-(d * d) / den) for d = t - r
// and den = (sigma + sigma) * sigma, summed in order, then each divided by
// the sum (a true division, not a product with 1 / sum).
void axisWeights(double sigma, int32_t r, std::vector<double>& w) {
    const int64_t n = 2 * static_cast<int64_t>(r) + 1;
    w.assign(static_cast<size_t>(n), 0.0);
    const double den = (sigma + sigma) * sigma;
    double sum = 0.0;
    for (int64_t t = 0; t < n; ++t) {
        const double d = static_cast<double>(t - r);
        const double negSquare = -(d * d);
        w[t] = std::exp(negSquare / den);
        sum = sum + w[t];
    }
    for (int64_t t = 0; t < n; ++t) w[t] = w[t] / sum;
}

// Everything about one axis that the passes need.
struct Axis {
    int32_t size;    // image pixels along the axis
    int32_t radius;
    int32_t taps;    // 2 radius + 1
    int32_t out;     // result pixels along the axis
    int32_t centre;  // image index of the pixel result pixel 0 is centred on
    int border;
    int64_t padded;  // out + 2 radius padded positions
    std::vector<int32_t> source;  // per padded position: its image index, or -1
    bool hasConstant;             // some padded position lies in the constant
    std::vector<double> w;
    std::vector<double> ws;       // each weight kLaneCount times
};

void planAxis(Axis& axis, int32_t size, double sigma, int32_t radius, int border) {
    axis.size = size;
    axis.radius = radius;
    axis.taps = 2 * radius + 1;
    axis.border = border;
    const bool valid = border == kValid;
    axis.out = valid ? size - 2 * radius : size;
    axis.centre = valid ? radius : 0;
    axisWeights(sigma, radius, axis.w);
    axis.ws.resize(static_cast<size_t>(kLaneCount) * axis.w.size());
    for (size_t k = 0; k < axis.ws.size(); ++k) axis.ws[k] = axis.w[k / kLaneCount];
}

// The padded positions, once the image is known to be large enough.
void mapAxis(Axis& axis) {
    const bool valid = axis.border == kValid;
    axis.padded = static_cast<int64_t>(axis.out) + 2 * static_cast<int64_t>(axis.radius);
    if (axis.padded > INT32_MAX) throw std::bad_alloc();
    axis.source.resize(static_cast<size_t>(axis.padded));
    axis.hasConstant = false;
    for (int64_t k = 0; k < axis.padded; ++k) {
        const int32_t s = valid ? static_cast<int32_t>(k) : paddedSource(k - axis.radius, axis.size, axis.border);
        axis.source[k] = s;
        axis.hasConstant |= s < 0;
    }
}

// Slots of first-pass data spaced so that they start on cache lines and are
// never a multiple of 4 KiB apart (all the slots one output reads would
// compete for the same cache sets).
int64_t slotStride(int64_t length) {
    int64_t stride = (length + 7) / 8 * 8;
    if (stride % 512 == 0) stride += 8;
    return stride;
}

struct Blur {
    const double* image;
    Axis rows, cols;
    double value;       // the constant border
    bool valueMissing;  // a missing constant counts as a missing pixel
    bool naRm;          // and the image or the constant holds a missing value
    int policy;
    double* result;
    WorkClock* clock;
};

inline bool isMissing(double x) { return x != x; }

// Whether any of x[0 .. n - 1] is NaN, four at a time.
QUILVANE_ALWAYS_INLINE inline bool anyMissing(const double* x, int64_t n) {
    int64_t i = 0;
    LaneBits nan;
    lanesClear(nan);
    for (; i + kLaneCount <= n; i += kLaneCount) {
        Lanes v;
        lanesLoad(v, x + i);
        lanesMarkNaN(nan, v);
    }
    bool any = anyLane(nan);
    for (; i < n; ++i) any |= isMissing(x[i]);
    return any;
}

// The same, stopping at the first block that holds one.
bool anyMissingSoon(const double* x, int64_t n) {
    const int64_t block = 4096;
    for (int64_t i = 0; i < n; i += block) {
        if (anyMissing(x + i, n - i < block ? n - i : block)) return true;
    }
    return false;
}

// The result pixel's own input pixel: kept (policy "only") or left missing
// (policy "omit") instead of the blur.
inline double withPolicy(int policy, double blurred, double centre) {
    if (policy == kPolicyOnly) return isMissing(centre) ? blurred : centre;
    if (policy == kPolicyOmit) return isMissing(centre) ? centre : blurred;
    return blurred;
}

// flags[i] = whether any of marks[i .. i + taps - 1] is set.
bool windowFlags(const uint8_t* marks, int64_t outLength, int32_t taps, uint8_t* flags) {
    int64_t count = 0;
    for (int32_t t = 0; t < taps; ++t) count += marks[t];
    flags[0] = count > 0;
    bool any = count > 0;
    for (int64_t i = 1; i < outLength; ++i) {
        count += static_cast<int64_t>(marks[i + taps - 1]) - static_cast<int64_t>(marks[i - 1]);
        flags[i] = count > 0;
        any |= count > 0;
    }
    return any;
}

// x0 and ind of `count` pixels: the pixel, or 0 where it is missing, and 1,
// or 0 where it is missing.
QUILVANE_ALWAYS_INLINE inline void cleanPixels(const double* src, int64_t count, double* x0, double* ind) {
    for (int64_t i = 0; i < count; ++i) {
        const double v = src[i];
        const bool missing = isMissing(v);
        x0[i] = missing ? 0.0 : v;
        ind[i] = missing ? 0.0 : 1.0;
    }
}

QUILVANE_ALWAYS_INLINE inline void cleanConstant(double v, int64_t count, double* x0, double* ind) {
    const bool missing = isMissing(v);
    for (int64_t i = 0; i < count; ++i) {
        x0[i] = missing ? 0.0 : v;
        ind[i] = missing ? 0.0 : 1.0;
    }
}

// The na.rm result of `count` pixels from B(x0) (in out) and B(ind): B(x0)
// where the window holds no missing value, otherwise B(x0) / B(ind), NA
// where no weight met a value. Lanes of four pixels compute every quotient
// and select by masks, so that the loop has no branch; each lane's value is
// the scalar one.
inline double normalisedOne(double bx, double bw, uint8_t flag, double na) {
    const double quotient = bx / bw;
    const double normalisedValue = bw == 0.0 ? na : quotient;
    return flag ? normalisedValue : bx;
}

QUILVANE_ALWAYS_INLINE inline void normaliseFlagged(double* out, const double* bw, const uint8_t* flags,
                                                    int64_t count) {
    const double na = NA_REAL;
    int64_t i = 0;
#if defined(__GNUC__)
    Lanes zero, naLanes;
    lanesSplat(zero, 0.0);
    lanesSplat(naLanes, na);
    for (; i + kLaneCount <= count; i += kLaneCount) {
        Lanes bx, w;
        lanesLoad(bx, out + i);
        lanesLoad(w, bw + i);
        const Lanes quotient = bx / w;
        const LaneBits noWeight = (LaneBits)(w == zero);
        const LaneBits flagged = {-static_cast<int64_t>(flags[i]), -static_cast<int64_t>(flags[i + 1]),
                                  -static_cast<int64_t>(flags[i + 2]), -static_cast<int64_t>(flags[i + 3])};
        const LaneBits normalisedBits = ((LaneBits)naLanes & noWeight) | ((LaneBits)quotient & ~noWeight);
        const Lanes result = (Lanes)((normalisedBits & flagged) | ((LaneBits)bx & ~flagged));
        lanesStore(out + i, result);
    }
#endif
    for (; i < count; ++i) out[i] = normalisedOne(out[i], bw[i], flags[i], na);
}

// A stretch [lo, hi) of output positions.
struct Run {
    int64_t lo, hi;
};

// Runs closer than this are joined: computing a few positions more is
// cheaper than starting a vector loop again, and changes nothing (see the
// callers).
const int64_t kRunGap = 32;

inline void addRun(std::vector<Run>& runs, int64_t lo, int64_t hi) {
    if (!runs.empty() && lo <= runs.back().hi + kRunGap) {
        if (hi > runs.back().hi) runs.back().hi = hi;
    } else {
        runs.push_back({lo, hi});
    }
}

// The output positions whose window (taps consecutive padded positions)
// holds a marked position: flags[i] is set exactly for those, and `runs`
// lists them as sorted disjoint runs that may also cover a few positions
// whose window holds none. Marks are usually few, so the scan is cheap and
// what follows works on the runs alone. skipClean(k) gives the first
// position from k on that may be marked, marked(k) whether it is.
template <typename SkipClean, typename Marked>
QUILVANE_ALWAYS_INLINE inline void windowRuns(int64_t padded, int64_t out, int32_t taps, uint8_t* flags,
                                              std::vector<Run>& runs, SkipClean skipClean, Marked marked) {
    runs.clear();
    std::memset(flags, 0, static_cast<size_t>(out));
    int64_t flaggedTo = 0;  // flags are set up to here where they must be
    for (int64_t k = skipClean(0); k < padded; k = skipClean(k + 1)) {
        if (!marked(k)) continue;
        const int64_t lo = k - taps + 1 > 0 ? k - taps + 1 : 0;
        const int64_t hi = k + 1 < out ? k + 1 : out;
        if (lo >= hi) continue;
        const int64_t from = lo > flaggedTo ? lo : flaggedTo;
        if (from < hi) std::memset(flags + from, 1, static_cast<size_t>(hi - from));
        if (hi > flaggedTo) flaggedTo = hi;
        addRun(runs, lo, hi);
    }
}

// Marked where ind = 0 (a missing value), skipped four at a time.
void missingRuns(const double* ind, int64_t padded, int64_t out, int32_t taps, uint8_t* flags,
                 std::vector<Run>& runs) {
    windowRuns(
        padded, out, taps, flags, runs,
        [&](int64_t k) QUILVANE_ALWAYS_INLINE {
            while (k + 4 <= padded && (ind[k] != 0.0) & (ind[k + 1] != 0.0) & (ind[k + 2] != 0.0) &
                                          (ind[k + 3] != 0.0)) {
                k += 4;
            }
            return k;
        },
        [&](int64_t k) QUILVANE_ALWAYS_INLINE { return ind[k] == 0.0; });
}

// Marked where marks (0 or 1) is 1, skipped eight at a time.
void markedRuns(const uint8_t* marks, int64_t padded, int64_t out, int32_t taps, uint8_t* flags,
                std::vector<Run>& runs) {
    windowRuns(
        padded, out, taps, flags, runs,
        [&](int64_t k) QUILVANE_ALWAYS_INLINE {
            uint64_t word = 0;
            while (k + 8 <= padded && (std::memcpy(&word, marks + k, 8), word == 0)) k += 8;
            return k;
        },
        [&](int64_t k) QUILVANE_ALWAYS_INLINE { return marks[k] != 0; });
}

// The index of the first byte of w that is not 0 (flags as bytes of a
// little-endian word; w != 0).
inline int firstSetByte(uint64_t w) {
#if defined(__GNUC__)
    return __builtin_ctzll(w) / 8;
#else
    int k = 0;
    while ((w & 0xff) == 0) {
        w >>= 8;
        ++k;
    }
    return k;
#endif
}

// The runs of set flags, joined as above. Flags are 0 or 1, so they are
// read eight at a time.
void flagRuns(const uint8_t* flags, int64_t count, std::vector<Run>& runs) {
    const uint64_t allSet = 0x0101010101010101ull;
    const bool littleEndian = [] {
        const uint16_t one = 1;
        uint8_t first;
        std::memcpy(&first, &one, 1);
        return first == 1;
    }();
    runs.clear();
    int64_t i = 0;
    while (i < count) {
        if (i + 8 <= count) {
            uint64_t word;
            std::memcpy(&word, flags + i, 8);
            if (word == 0) {
                i += 8;
                continue;
            }
            if (littleEndian) i += firstSetByte(word);
        }
        if (!flags[i]) {
            ++i;
            continue;
        }
        int64_t j = i + 1;
        while (j + 8 <= count) {
            uint64_t word;
            std::memcpy(&word, flags + j, 8);
            if (word != allSet) {
                if (littleEndian) j += firstSetByte(word ^ allSet);
                break;
            }
            j += 8;
        }
        while (j < count && flags[j]) ++j;
        addRun(runs, i, j);
        i = j;
    }
}

// dst[i] |= src[i], eight flags at a time.
inline void orFlags(uint8_t* dst, const uint8_t* src, int64_t count) {
    int64_t i = 0;
    for (; i + 8 <= count; i += 8) {
        uint64_t a, b;
        std::memcpy(&a, dst + i, 8);
        std::memcpy(&b, src + i, 8);
        a |= b;
        std::memcpy(dst + i, &a, 8);
    }
    for (; i < count; ++i) dst[i] |= src[i];
}

inline bool anyFlag(const uint8_t* flags, int64_t count) {
    uint64_t any = 0;
    int64_t i = 0;
    for (; i + 8 <= count; i += 8) {
        uint64_t a;
        std::memcpy(&a, flags + i, 8);
        any |= a;
    }
    for (; i < count; ++i) any |= flags[i];
    return any != 0;
}

// The first pass over a constant column: the same sum down the rows, every
// element being the constant.
double firstPassOfConstant(const Axis& rows, double v) {
    double acc = 0.0;
    for (int32_t t = 0; t < rows.taps; ++t) acc = addFirstNaNWins(acc, rows.w[t] * v);
    return acc;
}

// ---------------------------------------------------------------------------
// Images stored by columns.

// First-pass columns, one slot per padded column position in a ring of
// `taps` slots, or one per image column (plus one for the constant) when the
// image is so narrow that a ring would compute columns several times over.
struct ColumnSlots {
    bool ring;
    int32_t count;
    int32_t blockRows;  // output rows per block
    int64_t stride;
    double* x;       // B(x) along the rows, or B(x0) with na.rm
    double* w;       // B(ind) along the rows (na.rm)
    uint8_t* flags;  // the row window holds a missing value (na.rm)
    std::vector<char> hasNaN;
    std::vector<double> xOwner, wOwner;
    std::vector<uint8_t> flagOwner;
};

struct ColumnScratch {
    double* padded;   // one input column extended along the rows
    double* padInd;   // its indicator (na.rm)
    std::vector<double> paddedOwner, indOwner;
    std::vector<const double*> taps;
    double* bw;       // one output column of B(ind) (na.rm)
    std::vector<double> bwOwner;
    std::vector<uint8_t> outFlags;
    std::vector<Run> runs;
    std::vector<const double*> runTaps;
    std::vector<int32_t> tapSlots;  // per tap: the slot the output column reads
    double ones;      // the first pass of a window without a missing value, of ind
};

inline int32_t columnSlot(const Blur& b, const ColumnSlots& slots, int64_t u) {
    if (slots.ring) return static_cast<int32_t>(u % slots.count);
    const int32_t c = b.cols.source[u];
    return c < 0 ? b.cols.size : c;
}

// A block of output rows [lo, hi): the passes run block by block, so that
// the ring of first-pass columns stays in the core's cache however tall the
// image is. Rows are independent sums, so blocks change no value.
struct RowBlock {
    int64_t lo, hi;
};

// Padded positions [from, to) of image column `column` (nullptr: the
// constant) along the rows: put(k, v) for each single one that goes through
// the map, span(k, p, n) for the n interior ones that start at pixel p.
template <typename Put, typename Span>
QUILVANE_ALWAYS_INLINE inline void forPadded(const Blur& b, const double* column, int64_t from, int64_t to, Put put,
                                             Span span) {
    const Axis& rows = b.rows;
    if (column == nullptr) {
        for (int64_t k = from; k < to; ++k) put(k - from, b.value);
        return;
    }
    const int64_t interiorFrom = rows.border == kValid ? 0 : rows.radius;
    const int64_t interiorTo = interiorFrom + rows.size;
    const int64_t a = from > interiorFrom ? from : interiorFrom;
    const int64_t e = to < interiorTo ? to : interiorTo;
    for (int64_t k = from; k < to && k < a; ++k) {
        const int32_t j = rows.source[k];
        put(k - from, j < 0 ? b.value : column[j]);
    }
    if (a < e) span(a - from, column + (a - interiorFrom), e - a);
    for (int64_t k = e > from ? e : from; k < to; ++k) {
        const int32_t j = rows.source[k];
        put(k - from, j < 0 ? b.value : column[j]);
    }
}

// The padded column itself.
QUILVANE_ALWAYS_INLINE inline void fillPadded(const Blur& b, const double* column, int64_t from, int64_t to,
                                              double* dst) {
    forPadded(b, column, from, to, [&](int64_t k, double v) QUILVANE_ALWAYS_INLINE { dst[k] = v; },
              [&](int64_t k, const double* p, int64_t n) QUILVANE_ALWAYS_INLINE {
                  std::memcpy(dst + k, p, static_cast<size_t>(n) * sizeof(double));
              });
}

// Its x0 and ind.
QUILVANE_ALWAYS_INLINE inline void fillPaddedClean(const Blur& b, const double* column, int64_t from, int64_t to,
                                                   double* x0, double* ind) {
    forPadded(
        b, column, from, to, [&](int64_t k, double v) QUILVANE_ALWAYS_INLINE { cleanConstant(v, 1, x0 + k, ind + k); },
        [&](int64_t k, const double* p, int64_t n) QUILVANE_ALWAYS_INLINE { cleanPixels(p, n, x0 + k, ind + k); });
}

// The first pass of n outputs from src: fast, then again with the NaN kind
// picked by position if a NaN came out.
QUILVANE_ALWAYS_INLINE inline bool firstPassRange(const Axis& rows, const double* src, int64_t n, double* out) {
    const int32_t m = static_cast<int32_t>(n);
    const bool nan = rowPassColumn<false>(src, rows.w.data(), rows.ws.data(), rows.taps, m, out);
    if (nan) rowPassColumn<true>(src, rows.w.data(), rows.ws.data(), rows.taps, m, out);
    return nan;
}

// The first pass of image column c (-1: the constant) for the rows of
// `block` into slot `slot`.
QUILVANE_ALWAYS_INLINE inline void firstPassColumn(const Blur& b, ColumnSlots& slots, ColumnScratch& s, int32_t c,
                                                   int32_t slot, const RowBlock& block) {
    const Axis& rows = b.rows;
    const int32_t count = static_cast<int32_t>(block.hi - block.lo);
    const int64_t length = count + static_cast<int64_t>(rows.taps) - 1;  // padded positions read
    const double* column = c < 0 ? nullptr : b.image + static_cast<int64_t>(c) * rows.size;
    double* dst = slots.x + slot * slots.stride;
    auto pass = [&](const double* src, int64_t n, double* out) QUILVANE_ALWAYS_INLINE {
        return firstPassRange(rows, src, n, out);
    };
    bool hasNaN = false;
    if (!b.naRm) {
        if (c >= 0 && rows.border == kValid) {
            hasNaN = pass(column + block.lo, count, dst);
        } else if (c >= 0) {
            // Outputs whose window lies inside the image read the column
            // itself; only those near its ends read a padded copy.
            const int64_t inFrom = block.lo > rows.radius ? block.lo : rows.radius;
            const int64_t inTo = block.hi < static_cast<int64_t>(rows.size) - rows.radius
                                     ? block.hi
                                     : static_cast<int64_t>(rows.size) - rows.radius;
            const int64_t topTo = inFrom < inTo ? inFrom : block.hi;
            if (topTo > block.lo) {
                fillPadded(b, column, block.lo, topTo + rows.taps - 1, s.padded);
                hasNaN |= pass(s.padded, topTo - block.lo, dst);
            }
            if (inFrom < inTo) {
                hasNaN |= pass(column + (inFrom - rows.radius), inTo - inFrom, dst + (inFrom - block.lo));
                if (inTo < block.hi) {
                    fillPadded(b, column, inTo, block.hi + rows.taps - 1, s.padded);
                    hasNaN |= pass(s.padded, block.hi - inTo, dst + (inTo - block.lo));
                }
            }
        } else {
            fillPadded(b, column, block.lo, block.lo + length, s.padded);
            hasNaN = pass(s.padded, count, dst);
        }
    } else {
        fillPaddedClean(b, column, block.lo, block.lo + length, s.padded, s.padInd);
        // B(ind) along the rows is the sum of the weights where the window
        // holds no missing value: computed only on the runs that hold one.
        uint8_t* flags = slots.flags + slot * slots.stride;
        double* bw = slots.w + slot * slots.stride;
        missingRuns(s.padInd, length, count, rows.taps, flags, s.runs);
        for (int32_t i = 0; i < count; ++i) bw[i] = s.ones;
        for (const Run& run : s.runs) {
            rowPassColumn<false>(s.padInd + run.lo, rows.w.data(), rows.ws.data(), rows.taps,
                                 static_cast<int32_t>(run.hi - run.lo), bw + run.lo);
        }
        hasNaN = pass(s.padded, count, dst);
    }
    slots.hasNaN[slot] = hasNaN;
    b.clock->spent(static_cast<int64_t>(rows.taps) * count * (b.naRm ? 2 : 1));
}

QUILVANE_ALWAYS_INLINE inline void runBlock(const Blur& b, ColumnSlots& slots, ColumnScratch& s,
                                            const RowBlock& block) {
    const Axis& rows = b.rows;
    const Axis& cols = b.cols;
    const int32_t count = static_cast<int32_t>(block.hi - block.lo);
    if (!slots.ring) {
        for (int32_t c = 0; c < cols.size; ++c) firstPassColumn(b, slots, s, c, c, block);
        if (cols.hasConstant) firstPassColumn(b, slots, s, -1, cols.size, block);
    }
    for (int32_t q = 0; q < cols.out; ++q) {
        if (slots.ring) {
            // The first output column needs all its taps' columns, every
            // later one a single new one.
            const int64_t first = q == 0 ? 0 : static_cast<int64_t>(q) + cols.taps - 1;
            for (int64_t u = first; u < static_cast<int64_t>(q) + cols.taps; ++u) {
                firstPassColumn(b, slots, s, cols.source[u], columnSlot(b, slots, u), block);
            }
        }
        bool exact = false;
        for (int32_t t = 0; t < cols.taps; ++t) {
            const int32_t slot = columnSlot(b, slots, static_cast<int64_t>(q) + t);
            s.tapSlots[t] = slot;
            s.taps[t] = slots.x + slot * slots.stride;
            exact |= slots.hasNaN[slot] != 0;
        }
        double* out = b.result + static_cast<int64_t>(q) * rows.out + block.lo;
        if (exact) {
            columnPassColumn<true>(s.taps.data(), cols.w.data(), cols.ws.data(), cols.taps, count, out);
        } else {
            columnPassColumn<false>(s.taps.data(), cols.w.data(), cols.ws.data(), cols.taps, count, out);
        }
        int64_t work = static_cast<int64_t>(cols.taps) * count;
        if (b.naRm) {
            uint8_t* flags = s.outFlags.data();
            std::memset(flags, 0, static_cast<size_t>(count));
            for (int32_t t = 0; t < cols.taps; ++t) {
                orFlags(flags, slots.flags + s.tapSlots[t] * slots.stride, count);
            }
            if (anyFlag(flags, count)) {
                // B(ind) and the quotient only where a window holds a
                // missing value.
                flagRuns(flags, count, s.runs);
                for (const Run& run : s.runs) {
                    for (int32_t t = 0; t < cols.taps; ++t) {
                        s.runTaps[t] = slots.w + s.tapSlots[t] * slots.stride + run.lo;
                    }
                    const int32_t length = static_cast<int32_t>(run.hi - run.lo);
                    columnPassColumn<false>(s.runTaps.data(), cols.w.data(), cols.ws.data(), cols.taps, length,
                                            s.bw + run.lo);
                    normaliseFlagged(out + run.lo, s.bw + run.lo, flags + run.lo, length);
                }
                work += static_cast<int64_t>(cols.taps) * count;
            }
        }
        if (b.policy != kPolicyAll) {
            const double* centre =
                b.image + static_cast<int64_t>(q + cols.centre) * rows.size + rows.centre + block.lo;
            for (int32_t i = 0; i < count; ++i) out[i] = withPolicy(b.policy, out[i], centre[i]);
        }
        b.clock->spent(work);
    }
}

QUILVANE_ALWAYS_INLINE inline void runByColumns(const Blur& b, ColumnSlots& slots, ColumnScratch& s) {
    for (int64_t lo = 0; lo < b.rows.out; lo += slots.blockRows) {
        const int64_t hi = lo + slots.blockRows < b.rows.out ? lo + slots.blockRows : b.rows.out;
        runBlock(b, slots, s, RowBlock{lo, hi});
    }
}

// The passes compiled once for the baseline instruction set (inline in the
// dispatchers below) and once for AVX2, chosen at run time.
#if QUILVANE_HAVE_AVX2_DISPATCH
__attribute__((target("avx2"))) void blurByColumnsAvx2(const Blur& b, ColumnSlots& slots, ColumnScratch& s) {
    runByColumns(b, slots, s);
}
#endif

void blurByColumns(const Blur& b) {
    const Axis& rows = b.rows;
    const Axis& cols = b.cols;
    ColumnSlots slots;
    // A ring always in valid mode along the columns (each column is still
    // computed once), otherwise when recomputing the 2r columns that the
    // padding repeats costs little.
    slots.ring = cols.border == kValid || static_cast<int64_t>(cols.size) >= 4 * static_cast<int64_t>(cols.taps);
    slots.count = slots.ring ? cols.taps : cols.size + 1;
    // The whole column height while the slots take at most 2 MiB (2^18
    // doubles, counting B(ind) and the flags with na.rm), which the core's
    // cache and its neighbours still serve well; otherwise blocks of rows
    // whose slots take 512 KiB, in whole register blocks, but never fewer
    // than 256 rows. Measured at 4096^2 and 16384^2: taller blocks than
    // needed cost little, blocks of a tall image's whole height cost up to
    // half again as much at sigma 4.
    const int64_t perRow = static_cast<int64_t>(slots.count) * (b.naRm ? 2 : 1);
    int64_t blockRows = rows.out;
    if (perRow * rows.out > (int64_t(1) << 18)) {
        blockRows = (int64_t(1) << 16) / perRow / kBlockRows * kBlockRows;
        if (blockRows < 256) blockRows = 256;
        if (blockRows > rows.out) blockRows = rows.out;
    }
    slots.blockRows = static_cast<int32_t>(blockRows);
    slots.stride = slotStride(blockRows);
    const int64_t slotDoubles = static_cast<int64_t>(slots.count) * slots.stride;
    slots.x = alignedDoubles(slots.xOwner, slotDoubles);
    slots.w = b.naRm ? alignedDoubles(slots.wOwner, slotDoubles) : nullptr;
    if (b.naRm) slots.flagOwner.resize(static_cast<size_t>(slotDoubles));
    slots.flags = b.naRm ? slots.flagOwner.data() : nullptr;
    slots.hasNaN.assign(static_cast<size_t>(slots.count), 0);

    ColumnScratch s;
    const int64_t paddedRows = blockRows + 2 * static_cast<int64_t>(rows.radius);
    const bool needPadded = b.naRm || rows.border != kValid || cols.hasConstant;
    s.padded = needPadded ? alignedDoubles(s.paddedOwner, paddedRows) : nullptr;
    s.padInd = b.naRm ? alignedDoubles(s.indOwner, paddedRows) : nullptr;
    s.taps.resize(static_cast<size_t>(cols.taps));
    s.runTaps.resize(static_cast<size_t>(cols.taps));
    s.tapSlots.resize(static_cast<size_t>(cols.taps));
    s.ones = firstPassOfConstant(rows, 1.0);
    s.bw = b.naRm ? alignedDoubles(s.bwOwner, blockRows) : nullptr;
    if (b.naRm) s.outFlags.resize(static_cast<size_t>(blockRows));

#if QUILVANE_HAVE_AVX2_DISPATCH
    if (__builtin_cpu_supports("avx2")) {
        blurByColumnsAvx2(b, slots, s);
        return;
    }
#endif
    runByColumns(b, slots, s);
}

// ---------------------------------------------------------------------------
// Images stored by rows.

struct RowScratch {
    std::vector<const double*> taps;
    double* constRow;   // a row of the constant (x, or x0 with na.rm)
    double* constInd;   // its indicator (na.rm)
    double* first;      // the first pass of one output row, image columns
    double* firstInd;   // the same of ind (na.rm)
    double* padded;     // that row along the padded column positions
    double* paddedInd;
    uint8_t* colFlags;  // per image column: its row window holds a missing value
    uint8_t* padFlags;  // the same along the padded column positions
    uint8_t* outFlags;  // per output pixel of the row
    double* bw;         // B(ind) of the output row
    // na.rm: a ring of the window's rows, as x0 and ind.
    double* ringX;
    double* ringInd;
    int64_t ringStride;
    std::vector<int32_t> counts;  // per image column: missing values in the window
    std::vector<Run> runs;
    double ones;                  // B(ind) down the rows of a window without a missing value
    // Wide images without na.rm: the first pass of `groupRows` output rows
    // at a time, `groupChunk` columns at a time (groupRows 1: row by row).
    int32_t groupRows;
    int32_t groupChunk;
    double* group;
    std::vector<double> owners[9];
    std::vector<uint8_t> flagOwners[4];
};

// The first-pass row laid out along the padded column positions.
QUILVANE_ALWAYS_INLINE inline const double* paddedRow(const Axis& cols, const double* first, double constant,
                                                      double* padded) {
    if (cols.border == kValid) return first;
    const int64_t interiorEnd = static_cast<int64_t>(cols.radius) + cols.size;
    for (int64_t u = 0; u < cols.radius; ++u) {
        const int32_t c = cols.source[u];
        padded[u] = c < 0 ? constant : first[c];
    }
    std::memcpy(padded + cols.radius, first, static_cast<size_t>(cols.size) * sizeof(double));
    for (int64_t u = interiorEnd; u < cols.padded; ++u) {
        const int32_t c = cols.source[u];
        padded[u] = c < 0 ? constant : first[c];
    }
    return padded;
}

// Sum of whole rows along the row index, fast, then again with the NaN kind
// picked by position if a NaN came out.
QUILVANE_ALWAYS_INLINE inline void firstPassRow(const Axis& rows, const double* const* taps, int32_t ncol,
                                                double* dst) {
    columnPassColumn<false, true>(taps, rows.w.data(), rows.ws.data(), rows.taps, ncol, dst);
    if (anyMissing(dst, ncol)) columnPassColumn<true, true>(taps, rows.w.data(), rows.ws.data(), rows.taps, ncol, dst);
}

QUILVANE_ALWAYS_INLINE inline void secondPassRow(const Axis& cols, const double* src, double* out) {
    const bool nan = rowPassColumn<false, false>(src, cols.w.data(), cols.ws.data(), cols.taps, cols.out, out);
    if (nan) rowPassColumn<true, false>(src, cols.w.data(), cols.ws.data(), cols.taps, cols.out, out);
}

// Fills ring slot `slot` with x0 and ind of image row j (-1: the constant).
void fillRingRow(const Blur& b, RowScratch& s, int32_t j, int64_t slot) {
    const int32_t ncol = b.cols.size;
    double* x = s.ringX + slot * s.ringStride;
    double* ind = s.ringInd + slot * s.ringStride;
    if (j < 0) {
        cleanConstant(b.value, ncol, x, ind);
    } else {
        cleanPixels(b.image + static_cast<int64_t>(j) * ncol, ncol, x, ind);
    }
}

// Adds (sign 1) or removes (sign -1) a ring row's missing values from the
// per-column counts of the window.
inline void countMissing(const double* ind, int32_t ncol, int32_t sign, int32_t* counts) {
    for (int32_t c = 0; c < ncol; ++c) counts[c] += sign * static_cast<int32_t>(ind[c] == 0.0);
}

// The first pass of output rows i0 .. i0 + count - 1 into `block` (row g at
// block + g * ncol), a chunk of columns at a time across those rows: the
// chunk's input rows (count + taps of them) stay in the core's cache while
// the group reuses them, where whole rows of a wide image would be read
// from memory once per tap. Every pixel gets the same sum as from
// firstPassRow(): the passes are per pixel, and a chunk that holds a NaN
// after the fast pass is summed again with the NaN kind picked by position.
QUILVANE_ALWAYS_INLINE inline void firstPassRowGroup(const Blur& b, RowScratch& s, int32_t i0, int32_t count,
                                                     int32_t chunk, double* block) {
    const Axis& rows = b.rows;
    const int32_t ncol = b.cols.size;
    for (int32_t c0 = 0; c0 < ncol; c0 += chunk) {
        const int32_t length = ncol - c0 < chunk ? ncol - c0 : chunk;
        for (int32_t g = 0; g < count; ++g) {
            const int64_t i = static_cast<int64_t>(i0) + g;
            for (int32_t t = 0; t < rows.taps; ++t) {
                const int32_t j = rows.source[i + t];
                s.taps[t] = (j < 0 ? s.constRow : b.image + static_cast<int64_t>(j) * ncol) + c0;
            }
            double* dst = block + static_cast<int64_t>(g) * ncol + c0;
            columnPassColumn<false, true>(s.taps.data(), rows.w.data(), rows.ws.data(), rows.taps, length, dst);
            if (anyMissing(dst, length)) {
                columnPassColumn<true, true>(s.taps.data(), rows.w.data(), rows.ws.data(), rows.taps, length, dst);
            }
        }
    }
}

QUILVANE_ALWAYS_INLINE inline void runByRows(const Blur& b, RowScratch& s) {
    const Axis& rows = b.rows;
    const Axis& cols = b.cols;
    const int32_t ncol = cols.size;
    const int32_t outCols = cols.out;
    if (!b.naRm && s.groupRows > 1) {
        const double constX = firstPassOfConstant(rows, b.value);
        for (int32_t i0 = 0; i0 < rows.out; i0 += s.groupRows) {
            const int32_t count = rows.out - i0 < s.groupRows ? rows.out - i0 : s.groupRows;
            firstPassRowGroup(b, s, i0, count, s.groupChunk, s.group);
            for (int32_t g = 0; g < count; ++g) {
                const int32_t i = i0 + g;
                double* out = b.result + static_cast<int64_t>(i) * outCols;
                secondPassRow(cols, paddedRow(cols, s.group + static_cast<int64_t>(g) * ncol, constX, s.padded), out);
                if (b.policy != kPolicyAll) {
                    const double* centre = b.image + static_cast<int64_t>(i + rows.centre) * ncol + cols.centre;
                    for (int32_t q = 0; q < outCols; ++q) out[q] = withPolicy(b.policy, out[q], centre[q]);
                }
                b.clock->spent(static_cast<int64_t>(rows.taps) * ncol + static_cast<int64_t>(cols.taps) * outCols);
            }
        }
        return;
    }
    // What a constant padded column holds after the first pass.
    const double constX = firstPassOfConstant(rows, b.naRm && b.valueMissing ? 0.0 : b.value);
    const double constInd = firstPassOfConstant(rows, b.naRm && b.valueMissing ? 0.0 : 1.0);
    const uint8_t constFlag = b.valueMissing ? 1 : 0;
    for (int32_t i = 0; i < rows.out; ++i) {
        double* out = b.result + static_cast<int64_t>(i) * outCols;
        int64_t work = static_cast<int64_t>(rows.taps) * ncol + static_cast<int64_t>(cols.taps) * outCols;
        if (!b.naRm) {
            for (int32_t t = 0; t < rows.taps; ++t) {
                const int32_t j = rows.source[static_cast<int64_t>(i) + t];
                s.taps[t] = j < 0 ? s.constRow : b.image + static_cast<int64_t>(j) * ncol;
            }
            firstPassRow(rows, s.taps.data(), ncol, s.first);
            secondPassRow(cols, paddedRow(cols, s.first, constX, s.padded), out);
        } else {
            // The window's rows live in a ring: the first output row fills
            // it, every later one replaces the row that left the window.
            const int64_t firstNew = i == 0 ? 0 : static_cast<int64_t>(i) + rows.taps - 1;
            for (int64_t k = firstNew; k < static_cast<int64_t>(i) + rows.taps; ++k) {
                const int64_t slot = k % rows.taps;
                if (i > 0) countMissing(s.ringInd + slot * s.ringStride, ncol, -1, s.counts.data());
                fillRingRow(b, s, rows.source[k], slot);
                countMissing(s.ringInd + slot * s.ringStride, ncol, 1, s.counts.data());
            }
            for (int32_t t = 0; t < rows.taps; ++t) {
                s.taps[t] = s.ringX + ((static_cast<int64_t>(i) + t) % rows.taps) * s.ringStride;
            }
            firstPassRow(rows, s.taps.data(), ncol, s.first);
            secondPassRow(cols, paddedRow(cols, s.first, constX, s.padded), out);
            // Which image columns hold a missing value in the window's rows,
            // and B(ind) down the rows there; elsewhere it is the sum of the
            // weights.
            const int32_t* counts = s.counts.data();
            uint8_t* colFlags = s.colFlags;
            double* firstInd = s.firstInd;
            bool anyColumn = false;
            for (int32_t c = 0; c < ncol; ++c) {
                colFlags[c] = counts[c] > 0;
                anyColumn |= counts[c] > 0;
                firstInd[c] = s.ones;
            }
            if (!anyColumn && !(cols.hasConstant && constFlag)) {
                // No missing value reaches this row.
            } else {
                flagRuns(colFlags, ncol, s.runs);
                for (const Run& run : s.runs) {
                    for (int32_t t = 0; t < rows.taps; ++t) {
                        s.taps[t] = s.ringInd + ((static_cast<int64_t>(i) + t) % rows.taps) * s.ringStride + run.lo;
                    }
                    columnPassColumn<false, true>(s.taps.data(), rows.w.data(), rows.ws.data(), rows.taps,
                                                  static_cast<int32_t>(run.hi - run.lo), firstInd + run.lo);
                }
                const uint8_t* marks = colFlags;
                if (cols.border != kValid) {
                    const int32_t* source = cols.source.data();
                    uint8_t* padFlags = s.padFlags;
                    for (int64_t u = 0; u < cols.padded; ++u) {
                        const int32_t c = source[u];
                        padFlags[u] = c < 0 ? constFlag : colFlags[c];
                    }
                    marks = padFlags;
                }
                markedRuns(marks, cols.padded, outCols, cols.taps, s.outFlags, s.runs);
                const double* paddedInd = paddedRow(cols, firstInd, constInd, s.paddedInd);
                for (const Run& run : s.runs) {
                    const int32_t length = static_cast<int32_t>(run.hi - run.lo);
                    rowPassColumn<false, false>(paddedInd + run.lo, cols.w.data(), cols.ws.data(), cols.taps, length,
                                                s.bw + run.lo);
                    normaliseFlagged(out + run.lo, s.bw + run.lo, s.outFlags + run.lo, length);
                }
                work *= 2;
            }
        }
        if (b.policy != kPolicyAll) {
            const double* centre = b.image + static_cast<int64_t>(i + rows.centre) * ncol + cols.centre;
            for (int32_t q = 0; q < outCols; ++q) out[q] = withPolicy(b.policy, out[q], centre[q]);
        }
        b.clock->spent(work);
    }
}

#if QUILVANE_HAVE_AVX2_DISPATCH
__attribute__((target("avx2"))) void blurByRowsAvx2(const Blur& b, RowScratch& s) { runByRows(b, s); }
#endif

void blurByRows(const Blur& b) {
    const Axis& rows = b.rows;
    const Axis& cols = b.cols;
    const int32_t ncol = cols.size;
    RowScratch s;
    s.taps.resize(static_cast<size_t>(rows.taps));
    s.constRow = alignedDoubles(s.owners[0], ncol);
    for (int32_t c = 0; c < ncol; ++c) s.constRow[c] = b.value;
    s.first = alignedDoubles(s.owners[1], ncol);
    s.padded = alignedDoubles(s.owners[2], cols.padded);
    s.outFlags = nullptr;
    // Row by row, the first pass reads its taps' rows once per output row;
    // once they no longer fit in half a core's cache (L2 of 512 KiB or more
    // here), groups of 16 output rows share chunks of columns whose rows
    // do, about 256 KiB.
    s.groupRows = 1;
    s.groupChunk = ncol;
    s.group = nullptr;
    const int32_t groupRows = 16;
    if (!b.naRm && static_cast<int64_t>(rows.taps) * ncol * 8 > (int64_t(1) << 19) && rows.out > 1) {
        const int64_t chunk = (int64_t(1) << 18) / (8 * (static_cast<int64_t>(groupRows) + rows.taps));
        s.groupChunk = static_cast<int32_t>(chunk < 64 ? 64 : (chunk / 8) * 8);
        s.groupRows = rows.out < groupRows ? rows.out : groupRows;
        s.group = alignedDoubles(s.owners[8], static_cast<int64_t>(s.groupRows) * ncol);
    }
    if (b.naRm) {
        s.firstInd = alignedDoubles(s.owners[3], ncol);
        s.paddedInd = alignedDoubles(s.owners[4], cols.padded);
        s.bw = alignedDoubles(s.owners[5], cols.out);
        s.ringStride = slotStride(ncol);
        const int64_t ringDoubles = static_cast<int64_t>(rows.taps) * s.ringStride;
        s.ringX = alignedDoubles(s.owners[6], ringDoubles);
        s.ringInd = alignedDoubles(s.owners[7], ringDoubles);
        s.flagOwners[1].resize(static_cast<size_t>(ncol));
        s.colFlags = s.flagOwners[1].data();
        s.flagOwners[2].resize(static_cast<size_t>(cols.padded));
        s.padFlags = s.flagOwners[2].data();
        s.flagOwners[3].resize(static_cast<size_t>(cols.out));
        s.outFlags = s.flagOwners[3].data();
        s.counts.assign(static_cast<size_t>(ncol), 0);
        s.ones = firstPassOfConstant(rows, 1.0);
    }
#if QUILVANE_HAVE_AVX2_DISPATCH
    if (__builtin_cpu_supports("avx2")) {
        blurByRowsAvx2(b, s);
        return;
    }
#endif
    runByRows(b, s);
}

}  // namespace

Rcpp::NumericMatrix gaussianBlurAxes(Rcpp::NumericMatrix image, double sigmaRow, double sigmaCol, int radiusRow,
                                     int radiusCol, int borderRow, int borderCol, double value, bool naRm,
                                     int naPolicy, bool byRow) {
    if (radiusRow < 0 || radiusRow >= kRadiusLimit) Rcpp::stop(kBadRadiusRow);
    if (radiusCol < 0 || radiusCol >= kRadiusLimit) Rcpp::stop(kBadRadiusCol);
    if (borderRow < kWrap || borderRow > kConstant) Rcpp::stop(kBadBorderRow);
    if (borderCol < kWrap || borderCol > kConstant) Rcpp::stop(kBadBorderCol);
    if (naPolicy < kPolicyAll || naPolicy > kPolicyOmit) Rcpp::stop(kBadPolicy);

    // Stored by rows, the matrix is the image's transpose: its rows are the
    // image's columns.
    const int32_t stored1 = image.nrow();
    const int32_t stored2 = image.ncol();
    const int32_t nrow = byRow ? stored2 : stored1;
    const int32_t ncol = byRow ? stored1 : stored2;

    Blur b;
    planAxis(b.rows, nrow, sigmaRow, radiusRow, borderRow);
    planAxis(b.cols, ncol, sigmaCol, radiusCol, borderCol);
    if (b.rows.out <= 0 || b.cols.out <= 0) Rcpp::stop(kImageTooSmall);
    mapAxis(b.rows);
    mapAxis(b.cols);

    b.image = image.begin();
    b.value = value;
    b.valueMissing = isMissing(value) && (b.rows.hasConstant || b.cols.hasConstant);
    b.policy = naPolicy;
    // Without a missing value anywhere the normalised blur is the plain one.
    // By columns the missing values are found column by column as the first
    // pass reads them, which costs less than a scan of the whole image.
    b.naRm = naRm && (!byRow || b.valueMissing || anyMissingSoon(b.image, static_cast<int64_t>(nrow) * ncol));
    WorkClock clock;
    b.clock = &clock;

    const int32_t outRows = b.rows.out;
    const int32_t outCols = b.cols.out;
    Rcpp::NumericMatrix result = byRow ? newUnsetNumericMatrix(outCols, outRows) : newUnsetNumericMatrix(outRows, outCols);
    b.result = result.begin();
    const int64_t nOut = static_cast<int64_t>(outRows) * outCols;
    adviseHugePages(b.result, nOut);

    // A NaN weight (a sigma that is NaN, or so close to 0 that 2 sigma^2 is
    // 0) is the first operand of the first pass's first product and then
    // survives every sum: each pixel is that NaN, whatever the image holds.
    const double nanWeight = isMissing(b.rows.w[0]) ? b.rows.w[0] : b.cols.w[0];
    if (isMissing(nanWeight)) {
        for (int64_t k = 0; k < nOut; ++k) b.result[k] = nanWeight;
        return result;
    }

    if (byRow) {
        blurByRows(b);
    } else {
        blurByColumns(b);
    }
    return result;
}
