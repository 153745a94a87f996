// The seed word of a sampling seed.
#include "fp_strict.h"

#include "coord_hash.h"

uint64_t seedWord(double seed) {
    // Converting a double to an integer type whose range does not hold its
    // truncated value is undefined behaviour, so every cast below is guarded
    // by a range test on the double itself. The bounds are powers of two and
    // exact as doubles. NaN fails every comparison and falls through to the
    // last case, with the seeds below -2^63 and -Inf.
    const double twoTo63 = 9223372036854775808.0;
    const double twoTo64 = 18446744073709551616.0;
    if (seed >= twoTo64) return 0;  // includes +Inf
    if (seed >= 0) return static_cast<uint64_t>(seed);
    if (seed >= -twoTo63) {
        // Conversion of a negative int64_t to uint64_t is defined: modulo 2^64.
        return static_cast<uint64_t>(static_cast<int64_t>(seed));
    }
    return UINT64_C(1) << 63;
}
