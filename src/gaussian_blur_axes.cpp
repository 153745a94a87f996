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

#include "blur_passes.h"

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

// Aligned scratch of doubles, freed with the owning vector.
double* alignedDoubles(std::vector<double>& owner, int64_t count) {
    owner.resize(static_cast<size_t>(count) + 8);
    const uintptr_t address = reinterpret_cast<uintptr_t>(owner.data());
    const uintptr_t aligned = (address + 63u) & ~static_cast<uintptr_t>(63u);
    return reinterpret_cast<double*>(aligned);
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

// The result pixel's own input pixel: kept (policy "only") or left missing
// (policy "omit") instead of the blur.
inline double withPolicy(int policy, double blurred, double centre) {
    if (policy == kPolicyOnly) return isMissing(centre) ? blurred : centre;
    if (policy == kPolicyOmit) return isMissing(centre) ? centre : blurred;
    return blurred;
}

// B(x0) / B(ind) where the window holds a missing value, NA where no weight
// met a value.
inline double normalised(double bx, double bw) { return bw == 0.0 ? NA_REAL : bx / bw; }

// Sliding counts of the flagged positions among `taps` consecutive ones:
// flagsOut[i] = any of marks[i .. i + taps - 1]; returns whether any is set.
bool windowFlags(const uint8_t* marks, int64_t outLength, int32_t taps, uint8_t* flagsOut) {
    int64_t count = 0;
    for (int32_t t = 0; t < taps; ++t) count += marks[t];
    bool any = false;
    for (int64_t i = 0; i < outLength; ++i) {
        if (i > 0) count += static_cast<int64_t>(marks[i + taps - 1]) - marks[i - 1];
        flagsOut[i] = count > 0;
        any |= count > 0;
    }
    return any;
}

// ---------------------------------------------------------------------------
// Images stored by columns.

// First-pass columns, one slot per padded column position in a ring of
// `taps` slots, or one per image column (plus one for the constant) when the
// image is so narrow that a ring would compute columns several times over.
struct ColumnSlots {
    bool ring;
    int32_t count;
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
    uint8_t* marks;   // its missing positions (na.rm)
    std::vector<double> paddedOwner, indOwner;
    std::vector<uint8_t> markOwner;
    std::vector<const double*> taps;
    double* bw;       // one output column of B(ind) (na.rm)
    std::vector<double> bwOwner;
    std::vector<uint8_t> outFlags;
    std::vector<uint8_t> tapFlags;
};

inline int32_t columnSlot(const Blur& b, const ColumnSlots& slots, int64_t u) {
    if (slots.ring) return static_cast<int32_t>(u % slots.count);
    const int32_t c = b.cols.source[u];
    return c < 0 ? b.cols.size : c;
}

// The first pass of image column c (-1: the constant) into slot `slot`.
QUILVANE_ALWAYS_INLINE inline void firstPassColumn(const Blur& b, ColumnSlots& slots, ColumnScratch& s, int32_t c,
                                                   int32_t slot) {
    const Axis& rows = b.rows;
    const int64_t length = rows.padded;
    const double* column = c < 0 ? nullptr : b.image + static_cast<int64_t>(c) * rows.size;
    double* dst = slots.x + slot * slots.stride;
    const double* src;
    if (!b.naRm) {
        if (c >= 0 && rows.border == kValid) {
            src = column;
        } else if (c < 0) {
            for (int64_t k = 0; k < length; ++k) s.padded[k] = b.value;
            src = s.padded;
        } else {
            // Only the 2r padding positions need the map; the interior is
            // the column itself.
            const int64_t interiorEnd = static_cast<int64_t>(rows.radius) + rows.size;
            for (int64_t k = 0; k < rows.radius; ++k) {
                const int32_t j = rows.source[k];
                s.padded[k] = j < 0 ? b.value : column[j];
            }
            std::memcpy(s.padded + rows.radius, column, static_cast<size_t>(rows.size) * sizeof(double));
            for (int64_t k = interiorEnd; k < length; ++k) {
                const int32_t j = rows.source[k];
                s.padded[k] = j < 0 ? b.value : column[j];
            }
            src = s.padded;
        }
    } else {
        for (int64_t k = 0; k < length; ++k) {
            const int32_t j = c < 0 ? -1 : rows.source[k];
            const double v = j < 0 ? b.value : column[j];
            const bool missing = isMissing(v);
            s.padded[k] = missing ? 0.0 : v;
            s.padInd[k] = missing ? 0.0 : 1.0;
            s.marks[k] = missing;
        }
        src = s.padded;
        windowFlags(s.marks, rows.out, rows.taps, slots.flags + slot * slots.stride);
        rowPassColumn<false>(s.padInd, rows.w.data(), rows.ws.data(), rows.taps, rows.out, slots.w + slot * slots.stride);
    }
    const bool hasNaN = rowPassColumn<false>(src, rows.w.data(), rows.ws.data(), rows.taps, rows.out, dst);
    if (hasNaN) rowPassColumn<true>(src, rows.w.data(), rows.ws.data(), rows.taps, rows.out, dst);
    slots.hasNaN[slot] = hasNaN;
    b.clock->spent(static_cast<int64_t>(rows.taps) * rows.out * (b.naRm ? 2 : 1));
}

QUILVANE_ALWAYS_INLINE inline void runByColumns(const Blur& b, ColumnSlots& slots, ColumnScratch& s) {
    const Axis& rows = b.rows;
    const Axis& cols = b.cols;
    const int32_t outRows = rows.out;
    if (!slots.ring) {
        for (int32_t c = 0; c < cols.size; ++c) firstPassColumn(b, slots, s, c, c);
        if (cols.hasConstant) firstPassColumn(b, slots, s, -1, cols.size);
    }
    for (int32_t q = 0; q < cols.out; ++q) {
        if (slots.ring) {
            // The first output column needs all its taps' columns, every
            // later one a single new one.
            const int64_t first = q == 0 ? 0 : static_cast<int64_t>(q) + cols.taps - 1;
            for (int64_t u = first; u < static_cast<int64_t>(q) + cols.taps; ++u) {
                firstPassColumn(b, slots, s, cols.source[u], columnSlot(b, slots, u));
            }
        }
        bool exact = false;
        for (int32_t t = 0; t < cols.taps; ++t) {
            const int32_t slot = columnSlot(b, slots, static_cast<int64_t>(q) + t);
            s.taps[t] = slots.x + slot * slots.stride;
            exact |= slots.hasNaN[slot] != 0;
        }
        double* out = b.result + static_cast<int64_t>(q) * outRows;
        if (exact) {
            columnPassColumn<true>(s.taps.data(), cols.w.data(), cols.ws.data(), cols.taps, outRows, out);
        } else {
            columnPassColumn<false>(s.taps.data(), cols.w.data(), cols.ws.data(), cols.taps, outRows, out);
        }
        int64_t work = static_cast<int64_t>(cols.taps) * outRows;
        if (b.naRm) {
            uint8_t* flags = s.outFlags.data();
            std::memset(flags, 0, static_cast<size_t>(outRows));
            for (int32_t t = 0; t < cols.taps; ++t) {
                const uint8_t* f = slots.flags + columnSlot(b, slots, static_cast<int64_t>(q) + t) * slots.stride;
                for (int32_t i = 0; i < outRows; ++i) flags[i] |= f[i];
            }
            bool any = false;
            for (int32_t i = 0; i < outRows; ++i) any |= flags[i] != 0;
            if (any) {
                for (int32_t t = 0; t < cols.taps; ++t) {
                    s.taps[t] = slots.w + columnSlot(b, slots, static_cast<int64_t>(q) + t) * slots.stride;
                }
                columnPassColumn<false>(s.taps.data(), cols.w.data(), cols.ws.data(), cols.taps, outRows, s.bw);
                for (int32_t i = 0; i < outRows; ++i) {
                    if (flags[i]) out[i] = normalised(out[i], s.bw[i]);
                }
                work += static_cast<int64_t>(cols.taps) * outRows;
            }
        }
        if (b.policy != kPolicyAll) {
            const double* centre =
                b.image + static_cast<int64_t>(q + cols.centre) * rows.size + rows.centre;
            for (int32_t i = 0; i < outRows; ++i) out[i] = withPolicy(b.policy, out[i], centre[i]);
        }
        b.clock->spent(work);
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
    slots.stride = slotStride(rows.out);
    const int64_t slotDoubles = static_cast<int64_t>(slots.count) * slots.stride;
    slots.x = alignedDoubles(slots.xOwner, slotDoubles);
    slots.w = b.naRm ? alignedDoubles(slots.wOwner, slotDoubles) : nullptr;
    if (b.naRm) slots.flagOwner.resize(static_cast<size_t>(slotDoubles));
    slots.flags = b.naRm ? slots.flagOwner.data() : nullptr;
    slots.hasNaN.assign(static_cast<size_t>(slots.count), 0);

    ColumnScratch s;
    const bool needPadded = b.naRm || rows.border != kValid || cols.hasConstant;
    s.padded = needPadded ? alignedDoubles(s.paddedOwner, rows.padded) : nullptr;
    s.padInd = b.naRm ? alignedDoubles(s.indOwner, rows.padded) : nullptr;
    if (b.naRm) s.markOwner.resize(static_cast<size_t>(rows.padded));
    s.marks = s.markOwner.data();
    s.taps.resize(static_cast<size_t>(cols.taps));
    s.bw = b.naRm ? alignedDoubles(s.bwOwner, rows.out) : nullptr;
    if (b.naRm) s.outFlags.resize(static_cast<size_t>(rows.out));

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
    // na.rm: a ring of the window's rows, cleaned, and their missing marks.
    double* ringX;
    double* ringInd;
    uint8_t* ringMarks;
    int64_t ringStride;
    std::vector<int32_t> counts;  // per image column: missing values in the window
    std::vector<double> owners[9];
    std::vector<uint8_t> flagOwners[4];
};

// The first pass over a constant column: the same sum down the rows, every
// element being the constant.
double firstPassOfConstant(const Axis& rows, double v) {
    double acc = 0.0;
    for (int32_t t = 0; t < rows.taps; ++t) acc = addFirstNaNWins(acc, rows.w[t] * v);
    return acc;
}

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
    bool nan = false;
    for (int32_t c = 0; c < ncol; ++c) nan |= isMissing(dst[c]);
    if (nan) columnPassColumn<true, true>(taps, rows.w.data(), rows.ws.data(), rows.taps, ncol, dst);
}

QUILVANE_ALWAYS_INLINE inline void secondPassRow(const Axis& cols, const double* src, double* out) {
    const bool nan = rowPassColumn<false, false>(src, cols.w.data(), cols.ws.data(), cols.taps, cols.out, out);
    if (nan) rowPassColumn<true, false>(src, cols.w.data(), cols.ws.data(), cols.taps, cols.out, out);
}

// Fills ring slot `slot` with image row j (-1: the constant) cleaned of its
// missing values, and its marks.
void fillRingRow(const Blur& b, RowScratch& s, int32_t j, int64_t slot) {
    const int32_t ncol = b.cols.size;
    double* x = s.ringX + slot * s.ringStride;
    double* ind = s.ringInd + slot * s.ringStride;
    uint8_t* marks = s.ringMarks + slot * s.ringStride;
    const double* row = j < 0 ? nullptr : b.image + static_cast<int64_t>(j) * ncol;
    for (int32_t c = 0; c < ncol; ++c) {
        const double v = j < 0 ? b.value : row[c];
        const bool missing = isMissing(v);
        x[c] = missing ? 0.0 : v;
        ind[c] = missing ? 0.0 : 1.0;
        marks[c] = missing;
    }
}

QUILVANE_ALWAYS_INLINE inline void runByRows(const Blur& b, RowScratch& s) {
    const Axis& rows = b.rows;
    const Axis& cols = b.cols;
    const int32_t ncol = cols.size;
    const int32_t outCols = cols.out;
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
                if (i > 0) {
                    const uint8_t* gone = s.ringMarks + slot * s.ringStride;
                    for (int32_t c = 0; c < ncol; ++c) s.counts[c] -= gone[c];
                }
                fillRingRow(b, s, rows.source[k], slot);
                const uint8_t* marks = s.ringMarks + slot * s.ringStride;
                for (int32_t c = 0; c < ncol; ++c) s.counts[c] += marks[c];
            }
            for (int32_t t = 0; t < rows.taps; ++t) {
                s.taps[t] = s.ringX + ((static_cast<int64_t>(i) + t) % rows.taps) * s.ringStride;
            }
            firstPassRow(rows, s.taps.data(), ncol, s.first);
            for (int32_t c = 0; c < ncol; ++c) s.colFlags[c] = s.counts[c] > 0;
            secondPassRow(cols, paddedRow(cols, s.first, constX, s.padded), out);
            const uint8_t* marks = s.colFlags;
            if (cols.border != kValid) {
                for (int64_t u = 0; u < cols.padded; ++u) {
                    const int32_t c = cols.source[u];
                    s.padFlags[u] = c < 0 ? constFlag : s.colFlags[c];
                }
                marks = s.padFlags;
            }
            if (windowFlags(marks, outCols, cols.taps, s.outFlags)) {
                for (int32_t t = 0; t < rows.taps; ++t) {
                    s.taps[t] = s.ringInd + ((static_cast<int64_t>(i) + t) % rows.taps) * s.ringStride;
                }
                columnPassColumn<false, true>(s.taps.data(), rows.w.data(), rows.ws.data(), rows.taps, ncol,
                                              s.firstInd);
                rowPassColumn<false, false>(paddedRow(cols, s.firstInd, constInd, s.paddedInd), cols.w.data(),
                                            cols.ws.data(), cols.taps, outCols, s.bw);
                for (int32_t q = 0; q < outCols; ++q) {
                    if (s.outFlags[q]) out[q] = normalised(out[q], s.bw[q]);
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
    if (b.naRm) {
        s.firstInd = alignedDoubles(s.owners[3], ncol);
        s.paddedInd = alignedDoubles(s.owners[4], cols.padded);
        s.bw = alignedDoubles(s.owners[5], cols.out);
        s.ringStride = slotStride(ncol);
        const int64_t ringDoubles = static_cast<int64_t>(rows.taps) * s.ringStride;
        s.ringX = alignedDoubles(s.owners[6], ringDoubles);
        s.ringInd = alignedDoubles(s.owners[7], ringDoubles);
        s.flagOwners[0].resize(static_cast<size_t>(ringDoubles));
        s.ringMarks = s.flagOwners[0].data();
        s.flagOwners[1].resize(static_cast<size_t>(ncol));
        s.colFlags = s.flagOwners[1].data();
        s.flagOwners[2].resize(static_cast<size_t>(cols.padded));
        s.padFlags = s.flagOwners[2].data();
        s.flagOwners[3].resize(static_cast<size_t>(cols.out));
        s.outFlags = s.flagOwners[3].data();
        s.counts.assign(static_cast<size_t>(ncol), 0);
    }
#if QUILVANE_HAVE_AVX2_DISPATCH
    if (__builtin_cpu_supports("avx2")) {
        blurByRowsAvx2(b, s);
        return;
    }
#endif
    runByRows(b, s);
}

bool anyMissing(const double* x, int64_t n) {
    bool any = false;
    for (int64_t i = 0; i < n; ++i) any |= isMissing(x[i]);
    return any;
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
    b.naRm = naRm && (b.valueMissing || anyMissing(b.image, static_cast<int64_t>(nrow) * ncol));
    WorkClock clock;
    b.clock = &clock;

    const int32_t outRows = b.rows.out;
    const int32_t outCols = b.cols.out;
    Rcpp::NumericMatrix result = byRow ? newUnsetNumericMatrix(outCols, outRows) : newUnsetNumericMatrix(outRows, outCols);
    b.result = result.begin();
    const int64_t nOut = static_cast<int64_t>(outRows) * outCols;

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
