// copyCheckedRanges: the joined form's copy of a piece's strips into the
// joined file, with the piece's checksum taken from the same read.
//
// The piece's recorded range is read in chunks (the store's checksum
// chunks, 4 MiB) with pread() into one buffer of the call; each chunk's
// xxhash64 is taken, and the bytes of the chunk that fall in a range to
// copy are written at their place in the target with pwrite(). The value is
// the chunks' hashes as hexadecimal text, which the R side combines into
// the piece's checksum as the store does (hashChunks()) and compares with
// the record. One read of each piece does the copy and the check, without
// an R vector per chunk: the connection copy it replaces allocated, copied
// and wrote every chunk through R (bench/join-finish.R).
//
// xxhash64 is the 64-bit hash of Yann Collet's xxHash family, seed 0,
// written out here from its published algorithm; its text is the hash's
// 16 hexadecimal digits, most significant first, as digest's "xxhash64"
// gives it (tests/testthat/test-piece-copy.R compares the two).
//
// Each call opens both files, copies and closes them: no descriptor
// outlives a call, whatever fails. A source shorter than its range ends the
// read there: the hashes then cover the bytes it has, which the record does
// not match.
#include "fp_strict.h"

#include "quilvane.h"
#include "r_api.h"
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
using file_descriptor::readUpTo;
using file_descriptor::regularFileSize;
using file_descriptor::writeAll;

const char* const kBadSpan = "span must be two whole numbers of bytes from 0 to 2^53: the offset and the size";
const char* const kBadRanges =
    "ranges must be whole numbers of bytes from 0 to 2^53, three per range: its first byte, its size and its "
    "place in the target";
const char* const kBadChunk = "chunk must be a whole number of bytes from 1 to 2^30";
const char* const kEmptySource = "source must be a file name, not NA or empty";
const char* const kEmptyTarget = "target must be a file name, not NA or empty";

const double kOffsetLimit = 9007199254740992.0;  // 2^53
const double kChunkLimit = 1073741824.0;         // 2^30

// ---- xxhash64 ----------------------------------------------------------------

const uint64_t kPrime1 = 0x9E3779B185EBCA87ULL;
const uint64_t kPrime2 = 0xC2B2AE3D27D4EB4FULL;
const uint64_t kPrime3 = 0x165667B19E3779F9ULL;
const uint64_t kPrime4 = 0x85EBCA77C2B2AE63ULL;
const uint64_t kPrime5 = 0x27D4EB2F165667C5ULL;

inline uint64_t rotateLeft(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

// Little-endian words, whatever the machine's byte order.
inline uint64_t little64(const unsigned char* p) {
    uint64_t v = 0;
    for (int k = 7; k >= 0; --k) v = (v << 8) | p[k];
    return v;
}

inline uint64_t little32(const unsigned char* p) {
    return static_cast<uint64_t>(p[0]) | (static_cast<uint64_t>(p[1]) << 8) | (static_cast<uint64_t>(p[2]) << 16) |
           (static_cast<uint64_t>(p[3]) << 24);
}

inline uint64_t hashRound(uint64_t acc, uint64_t input) {
    acc += input * kPrime2;
    acc = rotateLeft(acc, 31);
    return acc * kPrime1;
}

inline uint64_t mergeRound(uint64_t acc, uint64_t value) {
    acc ^= hashRound(0, value);
    return acc * kPrime1 + kPrime4;
}

uint64_t xxhash64(const unsigned char* p, int64_t n) {
    const unsigned char* end = p + n;
    uint64_t h;
    if (n >= 32) {
        uint64_t v1 = kPrime1 + kPrime2;
        uint64_t v2 = kPrime2;
        uint64_t v3 = 0;
        uint64_t v4 = 0 - kPrime1;
        const unsigned char* limit = end - 32;
        do {
            v1 = hashRound(v1, little64(p));
            v2 = hashRound(v2, little64(p + 8));
            v3 = hashRound(v3, little64(p + 16));
            v4 = hashRound(v4, little64(p + 24));
            p += 32;
        } while (p <= limit);
        h = rotateLeft(v1, 1) + rotateLeft(v2, 7) + rotateLeft(v3, 12) + rotateLeft(v4, 18);
        h = mergeRound(h, v1);
        h = mergeRound(h, v2);
        h = mergeRound(h, v3);
        h = mergeRound(h, v4);
    } else {
        h = kPrime5;
    }
    h += static_cast<uint64_t>(n);
    while (end - p >= 8) {
        h ^= hashRound(0, little64(p));
        h = rotateLeft(h, 27) * kPrime1 + kPrime4;
        p += 8;
    }
    if (end - p >= 4) {
        h ^= little32(p) * kPrime1;
        h = rotateLeft(h, 23) * kPrime2 + kPrime3;
        p += 4;
    }
    while (p < end) {
        h ^= static_cast<uint64_t>(*p) * kPrime5;
        h = rotateLeft(h, 11) * kPrime1;
        ++p;
    }
    h ^= h >> 33;
    h *= kPrime2;
    h ^= h >> 29;
    h *= kPrime3;
    h ^= h >> 32;
    return h;
}

std::string hexDigits(uint64_t h) {
    static const char digits[] = "0123456789abcdef";
    std::string text(16, '0');
    for (int k = 15; k >= 0; --k) {
        text[static_cast<size_t>(k)] = digits[h & 15];
        h >>= 4;
    }
    return text;
}

// ---- files -------------------------------------------------------------------

int64_t wholeBytes(double x, double limit, const char* message) {
    if (!(x >= 0 && x <= limit) || x != std::floor(x)) Rcpp::stop(message);
    return static_cast<int64_t>(x);
}

struct Range {
    int64_t from;
    int64_t size;
    int64_t to;
};

}  // namespace

Rcpp::CharacterVector copyCheckedRanges(Rcpp::NumericVector span, Rcpp::NumericVector ranges, double chunk,
                                        const std::string& source, const std::string& target) {
    if (source.empty()) Rcpp::stop(kEmptySource);
    if (target.empty()) Rcpp::stop(kEmptyTarget);
    if (span.size() != 2) Rcpp::stop(kBadSpan);
    const int64_t offset = wholeBytes(span[0], kOffsetLimit, kBadSpan);
    const int64_t size = wholeBytes(span[1], kOffsetLimit, kBadSpan);
    if (size > kOffsetLimit - offset) Rcpp::stop(kBadSpan);
    const int64_t chunkBytes = wholeBytes(chunk, kChunkLimit, kBadChunk);
    if (chunkBytes == 0) Rcpp::stop(kBadChunk);
    if (ranges.size() % 3 != 0) Rcpp::stop(kBadRanges);
    // Every range lies inside the span, and its place in the target below
    // 2^53, so that no offset wraps.
    std::vector<Range> copies;
    for (R_xlen_t k = 0; k < ranges.size(); k += 3) {
        Range r{wholeBytes(ranges[k], kOffsetLimit, kBadRanges), wholeBytes(ranges[k + 1], kOffsetLimit, kBadRanges),
                wholeBytes(ranges[k + 2], kOffsetLimit, kBadRanges)};
        if (r.from < offset || r.size > offset + size - r.from || r.size > kOffsetLimit - r.to) {
            Rcpp::stop("the range of %s bytes from byte %s is not inside bytes %s to %s of %s", std::to_string(r.size),
                       std::to_string(r.from), std::to_string(offset), std::to_string(offset + size), source);
        }
        copies.push_back(r);
    }

    OpenFile in(source, openNoFollow(source, O_RDONLY));
    regularFileSize(in, source);
    OpenFile out(target, openNoFollow(target, O_WRONLY));
    regularFileSize(out, target);
    const int64_t nChunks = size == 0 ? 1 : (size + chunkBytes - 1) / chunkBytes;
    std::vector<std::string> hashes;
    hashes.reserve(static_cast<size_t>(nChunks));
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[static_cast<size_t>(std::min(size, chunkBytes)) + 1]);
    for (int64_t k = 0; k < nChunks; ++k) {
        const int64_t at = offset + k * chunkBytes;
        const int64_t want = std::min(chunkBytes, offset + size - at);
        const int64_t got = readUpTo(in, source, buffer.get(), want, at);
        hashes.push_back(hexDigits(xxhash64(buffer.get(), got)));
        for (const Range& r : copies) {
            const int64_t first = std::max(r.from, at);
            const int64_t end = std::min(r.from + r.size, at + got);
            if (first < end) writeAll(out, target, buffer.get() + (first - at), end - first, r.to + (first - r.from));
        }
        if (got < want) break;
    }
    out.close();
    in.close();
    return unwindProtected<Rcpp::CharacterVector>([&] {
        SEXP text = PROTECT(Rf_allocVector(STRSXP, static_cast<R_xlen_t>(hashes.size())));
        for (size_t k = 0; k < hashes.size(); ++k) SET_STRING_ELT(text, static_cast<R_xlen_t>(k), Rf_mkChar(hashes[k].c_str()));
        UNPROTECT(1);
        return text;
    });
}
