// The coordinate hash shared by samplePixels and breakTies.
//
// A pixel's variate is a pure function of its absolute position (and, when
// sampling, of a seed), never of a generator state: that is what lets a huge
// image be processed tile by tile, in any order, with every pixel drawing the
// same number it would draw in the whole-image run.
//
// All arithmetic is on unsigned types, so every wrap-around (coordinates
// modulo 2^32, the hash modulo 2^64) is defined behaviour.
#ifndef QUILVANE_COORD_HASH_H
#define QUILVANE_COORD_HASH_H

#include <cstdint>

// Absolute row in the high half, absolute column in the low half, neither
// sign-extended: column -1 is 0x00000000FFFFFFFF, not all ones. Callers form
// the absolute coordinates as uint32_t sums (offset + index), which wrap
// modulo 2^32 instead of overflowing.
inline uint64_t coordKey(uint32_t absRow, uint32_t absCol) {
    return (static_cast<uint64_t>(absRow) << 32) | absCol;
}

// One SplitMix64 step with the key as its state: the increment, then the
// output mix. The top 53 bits make a double in [0, 1) that is a multiple of
// 2^-53; the conversion and the power-of-two scaling are both exact, so u is
// never 1 and never depends on the rounding mode. The 53-bit value goes
// through int64_t because the signed conversion is one instruction on x86-64
// while the unsigned one is a branchy sequence; below 2^53 both are exact.
inline double coordUniform(uint64_t key) {
    uint64_t z = key + UINT64_C(0x9E3779B97F4A7C15);
    z = (z ^ (z >> 30)) * UINT64_C(0xBF58476D1CE4E5B9);
    z = (z ^ (z >> 27)) * UINT64_C(0x94D049BB133111EB);
    z = z ^ (z >> 31);
    return static_cast<double>(static_cast<int64_t>(z >> 11)) * (1.0 / 9007199254740992.0);  // 2^-53
}

// Sampling adds this to every key, so that different seeds walk different
// stretches of the SplitMix64 sequence. The seed word 2^64 - 1 gives 0: its
// variates are the tie-breaking ones.
inline uint64_t streamOffset(uint64_t seedWord) {
    return (seedWord + 1) * UINT64_C(0xD1B54A32D192ED03);
}

// The 64-bit seed word of a sampling seed given as an R double: the seed
// truncated toward zero, negative seeds read as two's complement, and every
// value no 64-bit integer can hold (NaN and NA included) sent to a fixed word.
uint64_t seedWord(double seed);

#endif
