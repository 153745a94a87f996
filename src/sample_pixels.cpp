// samplePixels: a reproducible random subset of the set pixels of a mask
// window, keyed by absolute coordinates and a seed.
#include "fp_strict.h"

#include "coord_hash.h"
#include "quilvane.h"
#include "r_api.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// A column is scanned in blocks of this many rows: first the rows of the set
// pixels are collected, then only those pixels are hashed. Collecting is
// branch-free (every row is written, the count advances by the test), so a
// random mask costs no branch mispredictions, and the hash loop runs
// straight through without a data-dependent branch either. The block is
// small enough for its row list to stay in L1.
const uint32_t kBlockRows = 1024;

const char* const kWindowOutsideMask =
    "window rows %d to %d, columns %d to %d is not inside the %d x %d mask";
const char* const kWindowBeyondIntegerIndex =
    "window reaches element %d of the mask, beyond the largest integer index 2147483647";

// A 1-based range start..end is empty when start - 1 >= end in 32-bit
// wrap-around arithmetic: a start of NA (INT_MIN, whose predecessor wraps to
// INT_MAX) or an end of NA empties it. Written without the subtraction for
// INT_MIN so that nothing overflows.
inline bool isEmptyRange(int start, int end) {
    return start == INT32_MIN || start - 1 >= end;
}

// Growable scratch list of selected indices. The capacity starts at one
// element and doubles whenever it cannot take the next block's candidates,
// so a block may append without testing each write. Grown with realloc
// rather than std::vector: a large block is then moved by remapping its
// pages instead of copying them, and no slot is zero-filled before use, so
// only the pages that receive indices are ever touched.
class IndexList {
  public:
    IndexList() : slots_(allocate(nullptr, 1)), capacity_(1), count_(0) {}
    ~IndexList() { std::free(slots_); }
    IndexList(const IndexList&) = delete;
    IndexList& operator=(const IndexList&) = delete;

    int* reserveFor(size_t extra) {
        if (capacity_ - count_ < extra) {
            size_t capacity = capacity_;
            while (capacity - count_ < extra) capacity *= 2;
            slots_ = allocate(slots_, capacity);
            capacity_ = capacity;
        }
        return slots_ + count_;
    }
    void advance(size_t appended) { count_ += appended; }
    size_t size() const { return count_; }
    const int* data() const { return slots_; }

  private:
    // On failure the old block stays valid and owned, and is freed by the
    // destructor while the exception unwinds.
    static int* allocate(int* old, size_t capacity) {
        if (capacity > SIZE_MAX / sizeof(int)) throw std::bad_alloc();
        void* grown = std::realloc(old, capacity * sizeof(int));
        if (grown == nullptr) throw std::bad_alloc();
        return static_cast<int*>(grown);
    }

    int* slots_;
    size_t capacity_;
    size_t count_;
};

}  // namespace

Rcpp::IntegerVector samplePixels(Rcpp::LogicalMatrix mask, int rowOffset, int colOffset, int rowStart,
                                 int rowEnd, int colStart, int colEnd, double prob, double seed) {
    const uint64_t delta = streamOffset(seedWord(seed));
    if (isEmptyRange(colStart, colEnd) || isEmptyRange(rowStart, rowEnd)) return newIntegerVector(0);

    // A window that is not inside the mask would address elements of other
    // columns or beyond the mask; refuse it rather than read there.
    const int nrow = mask.nrow();
    const int ncol = mask.ncol();
    if (rowStart < 1 || rowEnd > nrow || colStart < 1 || colEnd > ncol) {
        Rcpp::stop(kWindowOutsideMask, rowStart, rowEnd, colStart, colEnd, nrow, ncol);
    }
    // Results are R integers: the window's last 1-based index must fit one.
    // Only masks of more than 2^31 - 1 elements can fail this.
    const int64_t lastIndex = static_cast<int64_t>(colEnd - 1) * nrow + rowEnd;
    if (lastIndex > INT32_MAX) Rcpp::stop(kWindowBeyondIntegerIndex, lastIndex);

    const int* maskData = mask.begin();
    IndexList selected;
    int setRows[kBlockRows];
    const uint32_t firstRow = static_cast<uint32_t>(rowStart - 1);
    const uint32_t endRow = static_cast<uint32_t>(rowEnd);
    for (int c = colStart - 1; c < colEnd; ++c) {
        const int* column = maskData + static_cast<int64_t>(c) * nrow;
        // 1-based index of row 0 of this column; fits because lastIndex does.
        const uint32_t columnBase = static_cast<uint32_t>(static_cast<int64_t>(c) * nrow + 1);
        // Absolute coordinates wrap modulo 2^32, hence unsigned sums.
        const uint32_t absCol = static_cast<uint32_t>(colOffset) + static_cast<uint32_t>(c);
        const uint32_t rowBase = static_cast<uint32_t>(rowOffset);
        for (uint32_t blockStart = firstRow; blockStart < endRow; blockStart += kBlockRows) {
            const uint32_t blockEnd = endRow - blockStart < kBlockRows ? endRow : blockStart + kBlockRows;
            size_t nSet = 0;
            for (uint32_t r = blockStart; r < blockEnd; ++r) {
                setRows[nSet] = static_cast<int>(r);
                nSet += column[r] == 1;
            }
            int* out = selected.reserveFor(nSet);
            size_t nSelected = 0;
            for (size_t k = 0; k < nSet; ++k) {
                const uint32_t r = static_cast<uint32_t>(setRows[k]);
                const double u = coordUniform(coordKey(rowBase + r, absCol) + delta);
                out[nSelected] = static_cast<int>(columnBase + r);
                // Strict, and false for a NaN prob.
                nSelected += prob > u;
            }
            selected.advance(nSelected);
        }
    }

    Rcpp::IntegerVector result = newIntegerVector(static_cast<R_xlen_t>(selected.size()));
    if (selected.size() > 0) std::memcpy(result.begin(), selected.data(), selected.size() * sizeof(int));
    return result;
}
