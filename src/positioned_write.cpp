// writeCellsAt: a block of cells written as little-endian doubles into an
// existing file at a byte offset, row by row, with a flag value in place of
// every missing value: the bytes the uncompressed GeoTIFF form's workers
// write at their strips' place in the laid-out file, with pwrite().
//
// allocateExtents: allocates the extents of a byte range of a file with
// fallocate(), for the laid-out file before any worker writes into it.
//
// Why: ext4 holds a file's inode lock for the whole of each buffered
// write(), so workers writing their bands into one file take turns, and
// into a sparse file (the layout leaves one) each write also reserves its
// blocks page by page while it holds the lock. Into extents allocated
// beforehand, a band of 8 MiB is copied at memory speed: eight processes
// write 512 MiB in 0.11-0.15 s where they took 0.3-0.8 s, and xfs gains as
// much (bench/write-probe.R, bench/README.md). Allocating the whole file
// takes under a millisecond on ext4 and xfs (tmpfs zeroes its pages, 0.2 s
// for 512 MiB, what the writes then save), and turns a disk too small for
// the file into an error before any work. A file system without
// fallocate() keeps its sparse file and ordinary writes; the result says
// why.
//
// Each call opens the file, writes (or allocates) and closes it: no
// descriptor outlives a call, whatever fails. A worker killed in the middle
// of a write leaves a range that is partly written, which the piece
// checksums of the store find, as with the connection writes before.
#include "fp_strict.h"

#include "quilvane.h"
#include "r_api.h"
#include "little_endian.h"
#include "file_descriptor.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

using file_descriptor::OpenFile;
using file_descriptor::errnoText;
using file_descriptor::openNoFollow;
using file_descriptor::regularFileSize;
using file_descriptor::writeAll;

const char* const kBadNrow = "nrow must be a whole number from 0 to 2^31 - 1";
const char* const kBadOffset = "offset must be a whole number of bytes from 0 to 2^53";
const char* const kBadBytes = "bytes must be a whole number from 0 to 2^53";
const char* const kBadRange = "range must be two numbers: the offset and the number of bytes";
const char* const kEmptyPath = "path must be a file name, not NA or empty";

// The largest offset taken: doubles hold every whole number up to 2^53.
const double kOffsetLimit = 9007199254740992.0;

// Cells are encoded into a buffer of about 1 MiB and written from there, so
// that the transpose of a column-major block stays in the cache and no
// buffer of a band's size is allocated per call.
const int64_t kBufferBytes = 1 << 20;

// The flag is carried as its bits, never as a double: a double passed
// around may lose the signalling bit of R's NA (seen in the sanitizer
// build), and NA is a flag that terra writes.
inline uint64_t flaggedBits(double x, uint64_t naflag) {
    uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    return std::isnan(x) ? naflag : bits;
}

// Cells first .. last - 1 of cells that lie row by row, into out.
void encodeRun(const double* cells, uint64_t naflag, int64_t first, int64_t last, unsigned char* out) {
    const double* from = cells + first;
    const int64_t n = last - first;
    for (int64_t k = 0; k < n; ++k) putLittle64(out + 8 * k, flaggedBits(from[k], naflag));
}

// Rows first .. last - 1 of a column-major block, row by row, into out,
// read eight rows at a time, so that each cache line of a column is read
// once.
void encodeRows(const double* cells, int64_t nrow, int64_t ncol, uint64_t naflag, int64_t first, int64_t last,
                unsigned char* out) {
    for (int64_t r0 = first; r0 < last; r0 += 8) {
        const int64_t r1 = std::min(last, r0 + 8);
        for (int64_t c = 0; c < ncol; ++c) {
            const double* column = cells + c * nrow;
            for (int64_t r = r0; r < r1; ++r) {
                putLittle64(out + 8 * ((r - first) * ncol + c), flaggedBits(column[r], naflag));
            }
        }
    }
}

// Allocates the range's extents, as far as the file system can. Returns ""
// when they are allocated, or why the file stays as it is.
std::string allocateRange(const OpenFile& file, const std::string& path, int64_t offset, int64_t n) {
#if defined(__linux__)
    int result;
    do {
        result = ::fallocate(file.fd(), 0, static_cast<off_t>(offset), static_cast<off_t>(n));
    } while (result != 0 && errno == EINTR);
    if (result == 0) return "";
    const int code = errno;
    // The file system has no fallocate() (or not for this file): the
    // writes give their own errors, a full disk among them.
    if (code == EOPNOTSUPP || code == ENOSYS || code == EINVAL) return "fallocate(): " + errnoText(code);
    Rcpp::stop("cannot allocate %s bytes at byte %s of %s: %s", std::to_string(n), std::to_string(offset), path,
               errnoText(code));
#else
    (void)file;
    (void)path;
    (void)offset;
    (void)n;
    return "fallocate() is not available on this system";
#endif
}


// The file `path`, opened for writing. Without O_CREAT: the file is the laid-out one, or the
// call fails. No link is followed at the last step of the name.
int openFile(const std::string& path) {
    if (path.empty()) Rcpp::stop(kEmptyPath);
    return openNoFollow(path, O_RDWR);
}

// Refuses anything but a regular file whose size holds `bytes` bytes from
// byte `start` on.
void checkInside(const OpenFile& file, const std::string& path, int64_t start, int64_t bytes) {
    const int64_t size = regularFileSize(file, path);
    // Only inside the laid-out file: a range past its end would be a layout
    // that went wrong.
    if (start > size || bytes > size - start) {
        Rcpp::stop("%s bytes at byte %s do not fit in %s, of %s bytes", std::to_string(bytes),
                   std::to_string(start), path, std::to_string(size));
    }
}

int64_t checkedOffset(double offset, const char* message) {
    if (!(offset >= 0 && offset <= kOffsetLimit) || offset != std::floor(offset)) Rcpp::stop(message);
    return static_cast<int64_t>(offset);
}

SEXP newString(const std::string& text) {
    return unwindProtected<Rcpp::CharacterVector>([&] { return Rf_mkString(text.c_str()); });
}

}  // namespace

Rcpp::NumericVector writeCellsAt(Rcpp::NumericVector cells, int nrow, bool byRow, uint64_t naflag,
                                 const std::string& path, double offset) {
    if (nrow < 0) Rcpp::stop(kBadNrow);
    const int64_t start = checkedOffset(offset, kBadOffset);
    const int64_t length = cells.size();
    if (nrow == 0 ? length != 0 : length % nrow != 0) {
        Rcpp::stop("cells (length %s) are not %s rows of equal length", std::to_string(length),
                   std::to_string(nrow));
    }
    const int64_t ncol = nrow == 0 ? 0 : length / nrow;
    const int64_t bytes = 8 * length;
    OpenFile file(path, openFile(path));
    checkInside(file, path, start, bytes);

    // The output in pieces of about 1 MiB: runs of cells where they lie row
    // by row, whole rows of a column-major block (at least one).
    const double* data = cells.begin();
    const bool run = byRow || nrow <= 1;
    const int64_t step =
        run ? kBufferBytes / 8 : std::max<int64_t>(1, kBufferBytes / (8 * std::max<int64_t>(1, ncol)));
    const int64_t units = run ? length : nrow;
    const int64_t unitCells = run ? 1 : ncol;
    std::unique_ptr<unsigned char[]> buffer(
        new unsigned char[static_cast<size_t>(8 * std::min(step, units) * unitCells + 8)]);
    for (int64_t first = 0; first < units && length > 0; first += step) {
        const int64_t last = std::min(units, first + step);
        if (run) {
            encodeRun(data, naflag, first, last, buffer.get());
        } else {
            encodeRows(data, nrow, ncol, naflag, first, last, buffer.get());
        }
        writeAll(file, path, buffer.get(), 8 * (last - first) * unitCells, start + 8 * first * unitCells);
    }
    file.close();
    Rcpp::NumericVector written = allocVectorUnwinding<Rcpp::NumericVector>(REALSXP, 1);
    written[0] = static_cast<double>(bytes);
    return written;
}

Rcpp::CharacterVector allocateExtents(Rcpp::NumericVector range, const std::string& path) {
    if (range.size() != 2) Rcpp::stop(kBadRange);
    const int64_t start = checkedOffset(range[0], kBadOffset);
    const int64_t n = checkedOffset(range[1], kBadBytes);
    OpenFile file(path, openFile(path));
    checkInside(file, path, start, n);
    const std::string reason = n > 0 ? allocateRange(file, path, start, n) : std::string();
    file.close();
    return newString(reason);
}
