// packZarrChunk: the bytes of one Zarr chunk cut from a band of cells, as
// the Zarr form stores them before compression: the chunk's cells in C
// order (row by row), little-endian doubles or floats, every missing value
// as R's NaN (the array's fill value), and a chunk at the result's edge
// filled to its full size with that NaN.
#include "fp_strict.h"

#include "quilvane.h"
#include "r_api.h"
#include "little_endian.h"

#include <cstdint>
#include <cstring>

namespace {

const char* const kBadSize = "size must be 4 or 8";
const char* const kBadNcol = "ncol must be a whole number from 1 to 2^31 - 1";
const char* const kBadWidth = "width must be a whole number from 1 to 2^31 - 1";
const char* const kBadHeight = "height must be a whole number from 1 to 2^31 - 1";
const char* const kBadNrow = "nrow must be a whole number from 0 to height";
const char* const kBadFirst = "first must be a column from 1 to ncol";

// The bits of a cell as stored: any NaN (R's NA among them, and the
// negative NaN that 0 / 0 gives on x86) becomes R's own NaN, which is what
// `cells[is.na(cells)] <- NaN` leaves.
inline uint64_t storedBits(double x, uint64_t nanBits) {
    uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    return x != x ? nanBits : bits;
}

// A float's bits as writeBin(size = 4) makes them: the C conversion, round
// to nearest; a NaN first becomes R's NaN, whose float is 0x7fc00000.
inline uint32_t storedFloatBits(double x, double nan) {
    const float f = static_cast<float>(x != x ? nan : x);
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    return bits;
}

}  // namespace

Rcpp::RawVector packZarrChunk(Rcpp::NumericVector cells, int ncol, int nrow, int first, int width, int height,
                              int size) {
    if (size != 4 && size != 8) Rcpp::stop(kBadSize);
    if (ncol < 1) Rcpp::stop(kBadNcol);
    if (width < 1) Rcpp::stop(kBadWidth);
    if (height < 1) Rcpp::stop(kBadHeight);
    if (nrow < 0 || nrow > height) Rcpp::stop(kBadNrow);
    if (first < 1 || first > ncol) Rcpp::stop(kBadFirst);
    const int64_t n = static_cast<int64_t>(nrow) * ncol;
    if (static_cast<int64_t>(cells.size()) != n) {
        Rcpp::stop("cells (length %d) are not %d rows of %d columns", static_cast<int64_t>(cells.size()), nrow,
                   ncol);
    }
    const int64_t chunkCells = static_cast<int64_t>(width) * height;
    Rcpp::RawVector out = allocVectorUnwinding<Rcpp::RawVector>(RAWSXP, static_cast<R_xlen_t>(chunkCells * size));
    unsigned char* bytes = RAW(out);
    const double* in = cells.begin();
    // The chunk's columns first .. first + taken - 1 of the band; the rest of
    // each row, and the rows below the band's, are fill.
    const int64_t taken = std::min<int64_t>(width, static_cast<int64_t>(ncol) - (first - 1));
    const double nan = R_NaN;
    uint64_t nanBits;
    std::memcpy(&nanBits, &nan, sizeof nanBits);
    const uint32_t nanFloatBits = storedFloatBits(nan, nan);
    for (int64_t r = 0; r < height; ++r) {
        unsigned char* row = bytes + r * width * size;
        const int64_t fromBand = r < nrow ? taken : 0;
        const double* source = in + r * ncol + (first - 1);
        if (size == 8) {
            for (int64_t c = 0; c < fromBand; ++c) putLittle64(row + 8 * c, storedBits(source[c], nanBits));
            for (int64_t c = fromBand; c < width; ++c) putLittle64(row + 8 * c, nanBits);
        } else {
            for (int64_t c = 0; c < fromBand; ++c) putLittle32(row + 4 * c, storedFloatBits(source[c], nan));
            for (int64_t c = fromBand; c < width; ++c) putLittle32(row + 4 * c, nanFloatBits);
        }
    }
    return out;
}
