// Exact sums of doubles and of their squares, and their rounding.
//
// A finite double is m * 2^(s - 1074) with a 53-bit integer m and a shift s
// from 0 to 2045, so every double, and every sum of doubles, is a whole
// number of units of 2^-1074 (the smallest subnormal). An accumulator holds
// that whole number as 32-bit digits in int64 slots: a value adds its
// digits, each below 2^32 in magnitude, into three neighbouring slots, and
// the slots keep the carries until they are normalised. A slot that starts
// normalised (below 2^32) can take 2^29 additions and stay below 2^62; the
// callers normalise every normaliseEvery values, fewer than that. The digits are signed
// and normalise to the balanced range [-2^31, 2^31): a value then has one
// representation, and a small negative sum has as few digits as a small
// positive one.
//
// A square x * x is m^2 * 2^(2s - 2148), a whole number of units of
// 2^-2148 below 2^4196; it adds five digits.
//
// Sums are kept per label in a window: one cache line of slots around the
// digit of the label's first value. A value outside the window goes to a
// full-range accumulator of that label, allocated only for the labels that
// need one (a spill). The exact sum is the window plus the spill.
//
// Everything here is integer arithmetic, apart from the one rounding that
// turns a whole number of units into the nearest double, which is done on
// the bits.
#ifndef QUILVANE_EXACT_SUM_H
#define QUILVANE_EXACT_SUM_H

#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__GNUC__)
#define QUILVANE_ALWAYS_INLINE inline __attribute__((always_inline))
#define QUILVANE_NOINLINE __attribute__((noinline))
#else
#define QUILVANE_ALWAYS_INLINE inline
#define QUILVANE_NOINLINE
#endif

namespace exact {

const uint64_t digitMask = 0xFFFFFFFFull;
const double digitBase = 4294967296.0;

// Slots of a full accumulator. Sums: a value's top digit is at most 65 and
// 2^40 values of magnitude up to DBL_MAX stay below 2^2143, inside 67
// balanced digits, so slot 67 only ever takes carries. Squares: top digit
// 131, 2^40 squares stay below 2^4236, inside 133 digits.
const int sumSlots = 68;
const int squareSlots = 136;
const int sumValueDigits = 3;
const int squareValueDigits = 5;

// Values between normalisations: every slot takes at most one digit below
// 2^32 per value, so 2^29 would do; more often costs nothing measurable and
// lets a test of a few million values go through the normalisation.
const uint64_t normaliseEvery = uint64_t(1) << 22;

inline uint64_t bitsOf(double x) {
    uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

inline double doubleOf(uint64_t b) {
    double x;
    std::memcpy(&x, &b, sizeof x);
    return x;
}

// The shift s of a finite double's bits (biased exponent E, s = E - 1 for
// normal numbers and 0 for subnormals), and its 53-bit integer m.
inline int shiftOf(uint64_t bits) {
    const int e = static_cast<int>((bits >> 52) & 0x7FF);
    return e - (e != 0);
}

inline uint64_t significandOf(uint64_t bits) {
    const uint64_t e = (bits >> 52) & 0x7FF;
    return (bits & 0xFFFFFFFFFFFFFull) | (static_cast<uint64_t>(e != 0) << 52);
}

// The digits of m * 2^r (m < 2^53, r < 32), lowest first, each below 2^32,
// negated when negative is set.
QUILVANE_ALWAYS_INLINE void valueDigits(uint64_t m, int r, bool negative, int64_t* d) {
    const uint64_t a = (m & digitMask) << r;
    const uint64_t b = ((m >> 32) << r) + (a >> 32);
    const int64_t sign = -static_cast<int64_t>(negative);
    d[0] = (static_cast<int64_t>(a & digitMask) ^ sign) - sign;
    d[1] = (static_cast<int64_t>(b & digitMask) ^ sign) - sign;
    d[2] = (static_cast<int64_t>(b >> 32) ^ sign) - sign;
}

// The digits of t = v * 2^r for a signed v (|v| < 2^54) and r < 32, lowest
// first: the two low digits in [0, 2^32), the top one t's floor division by
// 2^64, below 2^22 in magnitude. Fewer steps than valueDigits(), with the
// sign applied once to v. The top digit is formed from v's upper half
// alone: with v = A 2^32 + B (0 <= B < 2^32), the part B 2^r / 2^64 is
// below one unit of A 2^(r - 32) / 1 and never carries across a whole
// number, so floor(t / 2^64) = floor(A 2^r / 2^32).
QUILVANE_ALWAYS_INLINE void signedDigits(int64_t v, int r, int64_t* d) {
    const uint64_t low = static_cast<uint64_t>(v) << r;
    d[0] = static_cast<int64_t>(low & digitMask);
    d[1] = static_cast<int64_t>(low >> 32);
    d[2] = static_cast<int64_t>(static_cast<uint64_t>(v >> 32) << r) >> 32;
}

// m^2 as two 64-bit halves, from products of 32-bit halves of m. m is below
// 2^53, so its upper half is below 2^21 and no product overflows.
QUILVANE_ALWAYS_INLINE void squareOf(uint64_t m, uint64_t& hi, uint64_t& lo) {
    const uint64_t a = m >> 32;
    const uint64_t b = m & digitMask;
    const uint64_t bb = b * b;
    const uint64_t mid = (a * b) << 1;  // below 2^54
    const uint64_t midLow = mid << 32;
    lo = bb + midLow;
    hi = a * a + (mid >> 32) + (lo < bb);
}

// The five digits of m^2 * 2^r (r < 32), all non-negative.
QUILVANE_ALWAYS_INLINE void squareDigits(uint64_t m, int r, int64_t* d) {
    uint64_t hi, lo;
    squareOf(m, hi, lo);
    // Bits 0..63 shifted, the bits that leave lo, then hi in two pieces so
    // that no shift overflows (hi is below 2^42).
    const uint64_t low = lo << r;
    const uint64_t out = (lo >> 1) >> (63 - r);
    const uint64_t t = ((hi & digitMask) << r) | out;
    const uint64_t u = (t >> 32) + ((hi >> 32) << r);
    d[0] = static_cast<int64_t>(low & digitMask);
    d[1] = static_cast<int64_t>(low >> 32);
    d[2] = static_cast<int64_t>(t & digitMask);
    d[3] = static_cast<int64_t>(u & digitMask);
    d[4] = static_cast<int64_t>(u >> 32);
}

// Carries slots 0..n-2 into balanced digits, [-2^31, 2^31), the last slot
// keeping what is left. The slots are below 2^62 in magnitude, so nothing
// overflows; the carry is an arithmetic shift, a floor division.
inline void carryBalanced(int64_t* s, int n) {
    for (int i = 0; i + 1 < n; ++i) {
        const int64_t carry = (s[i] + (int64_t(1) << 31)) >> 32;
        s[i] -= carry * static_cast<int64_t>(4294967296LL);
        s[i + 1] += carry;
    }
}

// A label's window: slots of digits base .. base + Slots - 1, a header with
// the base (emptyBase until the first non-zero value) and the offset of the
// label's spill in the spill pool (or -1). Sums take a 64-byte line (7
// slots: a value's three digits fit at 5 positions, two digits either side
// of the first value's), squares two lines (15 slots, 11 positions).
const int32_t emptyBase = -(1 << 20);

template <int Slots>
struct Window {
    int64_t slot[Slots];
    int32_t base;
    int32_t spill;
};

typedef Window<7> SumWindow;
typedef Window<15> SquareWindow;

template <int Slots>
inline Window<Slots> emptyWindow() {
    Window<Slots> w;
    for (int i = 0; i < Slots; ++i) w.slot[i] = 0;
    w.base = emptyBase;
    w.spill = -1;
    return w;
}

// Full-range accumulators of the labels that spilled, FullSlots slots each,
// one after the other.
template <int FullSlots>
struct SpillPool {
    std::vector<int64_t> slots;

    int32_t open() {
        const size_t at = slots.size();
        slots.resize(at + FullSlots, 0);
        return static_cast<int32_t>(at / FullSlots);
    }
    int64_t* at(int32_t spill) { return slots.data() + static_cast<size_t>(spill) * FullSlots; }
    const int64_t* at(int32_t spill) const { return slots.data() + static_cast<size_t>(spill) * FullSlots; }

    void normalise() {
        for (size_t i = 0; i < slots.size(); i += FullSlots) carryBalanced(slots.data() + i, FullSlots);
    }
};

// s[j] += d[j] for the Digits digits of a value, written out so that the
// digits stay in registers.
template <int Digits>
QUILVANE_ALWAYS_INLINE void addDigits(int64_t* s, const int64_t* d);

template <>
QUILVANE_ALWAYS_INLINE void addDigits<3>(int64_t* s, const int64_t* d) {
    s[0] += d[0];
    s[1] += d[1];
    s[2] += d[2];
}

template <>
QUILVANE_ALWAYS_INLINE void addDigits<5>(int64_t* s, const int64_t* d) {
    s[0] += d[0];
    s[1] += d[1];
    s[2] += d[2];
    s[3] += d[3];
    s[4] += d[4];
}

// A value outside its label's window: the first value of a label places
// the window so that its digits sit in the middle; any later one goes to
// the label's spill, opened on the first such value.
template <int Slots, int Digits, int FullSlots>
QUILVANE_NOINLINE void addOutsideWindow(Window<Slots>& w, SpillPool<FullSlots>& pool, int k, const int64_t* d) {
    if (w.base == emptyBase) {
        int base = k - (Slots - Digits) / 2;
        if (base < 0) base = 0;
        if (base > FullSlots - Slots) base = FullSlots - Slots;
        w.base = base;
        int64_t* s = w.slot + (k - base);
        for (int j = 0; j < Digits; ++j) s[j] += d[j];
        return;
    }
    if (w.spill < 0) w.spill = pool.open();
    int64_t* s = pool.at(w.spill) + k;
    for (int j = 0; j < Digits; ++j) s[j] += d[j];
}

// Adds a value's Digits digits at digit k. The pixel loops inline the test
// of the window's range and the additions; the rest is out of line.
template <int Slots, int Digits, int FullSlots>
QUILVANE_ALWAYS_INLINE void addToWindow(Window<Slots>& w, SpillPool<FullSlots>& pool, int k, const int64_t* d) {
    const uint32_t offset = static_cast<uint32_t>(k - w.base);
    if (offset <= static_cast<uint32_t>(Slots - Digits)) {
        addDigits<Digits>(w.slot + offset, d);
        return;
    }
    addOutsideWindow<Slots, Digits, FullSlots>(w, pool, k, d);
}

template <int Slots>
inline void normaliseWindows(std::vector<Window<Slots> >& windows) {
    for (size_t i = 0; i < windows.size(); ++i) carryBalanced(windows[i].slot, Slots);
}

// The exact value of a window and its spill as balanced digits: digit[i]
// holds the digit at position first + i, for count positions. Digits is a
// scratch of at least FullSlots + 3 slots.
struct Digits {
    int64_t digit[exact::squareSlots + 4];
    int first;
    int count;
};

template <int Slots, int FullSlots>
inline void windowValue(const Window<Slots>& w, const SpillPool<FullSlots>& pool, Digits& out) {
    if (w.base == emptyBase) {
        out.first = 0;
        out.count = 0;
        return;
    }
    if (w.spill < 0) {
        // Three more slots take the window's top slot (below 2^62) apart.
        out.first = w.base;
        out.count = Slots + 3;
        for (int i = 0; i < Slots; ++i) out.digit[i] = w.slot[i];
        for (int i = Slots; i < Slots + 3; ++i) out.digit[i] = 0;
    } else {
        const int64_t* full = pool.at(w.spill);
        out.first = 0;
        out.count = FullSlots;
        for (int i = 0; i < FullSlots; ++i) out.digit[i] = full[i];
        for (int i = 0; i < Slots; ++i) out.digit[w.base + i] += w.slot[i];
    }
    carryBalanced(out.digit, out.count);
}

// A non-negative whole number as unsigned 32-bit digits: digit i weighs
// 2^(32 i); digits below lo are zero and not stored, digits from len on are
// zero. Large enough for a sum of squares times a count.
const int bigCapacity = squareSlots + 8;

struct Big {
    uint32_t d[bigCapacity];
    int lo;
    int len;

    uint32_t at(int i) const { return (i >= lo && i < len) ? d[i] : 0u; }

    void trim() {
        while (len > lo && d[len - 1] == 0) --len;
        if (len == lo) lo = len = 0;
    }

    bool isZero() const { return len == lo; }

    int bitLength() const {
        if (isZero()) return 0;
        uint32_t top = d[len - 1];
        int bits = 0;
        while (top) {
            ++bits;
            top >>= 1;
        }
        return 32 * (len - 1) + bits;
    }

    // Stores the zeros below lo from position from on.
    void extendDown(int from) {
        if (from >= lo) return;
        if (isZero()) {
            lo = len = from;
            return;
        }
        for (int i = from; i < lo; ++i) d[i] = 0;
        lo = from;
    }
};

inline void setSmall(Big& b, uint64_t v) {
    b.lo = 0;
    b.d[0] = static_cast<uint32_t>(v & digitMask);
    b.d[1] = static_cast<uint32_t>(v >> 32);
    b.len = 2;
    b.trim();
}

// The magnitude of balanced digits (sign from the highest non-zero digit,
// which outweighs all below it) as a Big. Returns whether the value is
// negative.
inline bool magnitudeOf(const Digits& v, Big& out) {
    int top = v.count - 1;
    while (top >= 0 && v.digit[top] == 0) --top;
    int bottom = 0;
    while (bottom <= top && v.digit[bottom] == 0) ++bottom;
    out.lo = out.len = 0;
    if (top < 0) return false;
    const bool negative = v.digit[top] < 0;
    const int64_t sign = negative ? -1 : 1;
    int64_t carry = 0;
    out.lo = v.first + bottom;
    int i = bottom;
    for (; i <= top || carry != 0; ++i) {
        const int64_t t = (i <= top ? sign * v.digit[i] : 0) + carry;
        const uint64_t low = static_cast<uint64_t>(t) & digitMask;
        out.d[v.first + i] = static_cast<uint32_t>(low);
        carry = (t - static_cast<int64_t>(low)) / static_cast<int64_t>(4294967296LL);
    }
    out.len = v.first + i;
    out.trim();
    return negative;
}

// Bits pos .. pos + count - 1 (count <= 64) of b, lowest first.
inline uint64_t bitsAt(const Big& b, int pos, int count) {
    uint64_t result = 0;
    for (int k = 0; k < count;) {
        const int p = pos + k;
        const int digit = p >> 5;
        const int shift = p & 31;
        const int take = 32 - shift < count - k ? 32 - shift : count - k;
        const uint64_t piece = (static_cast<uint64_t>(b.at(digit)) >> shift) & ((uint64_t(1) << take) - 1);
        result |= piece << k;
        k += take;
    }
    return result;
}

// Whether any bit below pos is set.
inline bool anyBitBelow(const Big& b, int pos) {
    if (pos <= 0 || b.isZero()) return false;
    const int digit = pos >> 5;
    for (int i = b.lo; i < digit && i < b.len; ++i) {
        if (b.d[i] != 0) return true;
    }
    const int shift = pos & 31;
    return shift != 0 && (b.at(digit) & ((1u << shift) - 1)) != 0;
}

// Where a value's fraction below the units of its Big lies, for the
// rounding: exactly zero, strictly between 0 and 1/2, exactly 1/2, above.
enum Fraction { fractionZero, fractionBelowHalf, fractionHalf, fractionAboveHalf };

// The double nearest to (b + fraction) * 2^scale units of 2^-1074, ties to
// even, +-Inf beyond the range; scale <= 0. One rounding: the result's last
// place is bit max(L - 53, -scale) of b, L its bit length, so that a result
// in the subnormal range keeps whole units of 2^-1074.
inline double roundToDouble(const Big& b, bool negative, int scale, Fraction fraction) {
    const uint64_t signBit = static_cast<uint64_t>(negative) << 63;
    const int length = b.bitLength();
    if (length == 0 && fraction == fractionZero) return 0.0;
    int place = length - 53;
    if (place < -scale) place = -scale;
    uint64_t q;
    bool roundUp;
    if (place <= 0) {
        // Only for scale 0: the value is below 2^53 units, its units are
        // the subnormal grid and the fraction alone decides.
        q = bitsAt(b, 0, 53);
        roundUp = fraction == fractionAboveHalf || (fraction == fractionHalf && (q & 1));
    } else {
        q = place < length ? bitsAt(b, place, length - place) : 0;
        const bool half = bitsAt(b, place - 1, 1) != 0;
        const bool below = fraction != fractionZero || anyBitBelow(b, place - 1);
        roundUp = half && (below || (q & 1));
    }
    q += roundUp;
    // The result is q * 2^exponentShift units; q is below 2^52 only where
    // exponentShift is 0, and then its bits are the subnormal's (or, at
    // 2^52 and above, the smallest normals'). q == 2^53 after rounding up
    // carries into the exponent field, which is what it means.
    const int exponentShift = place > 0 ? place + scale : 0;
    if (exponentShift >= 0x7FE) return doubleOf(signBit | 0x7FF0000000000000ull);
    const uint64_t bits = (static_cast<uint64_t>(exponentShift) << 52) + q;
    if (bits >= 0x7FF0000000000000ull) return doubleOf(signBit | 0x7FF0000000000000ull);
    return doubleOf(signBit | bits);
}

inline double roundDigits(const Digits& v) {
    Big b;
    const bool negative = magnitudeOf(v, b);
    return roundToDouble(b, negative, 0, fractionZero);
}

// b = b / divisor (divisor from 1 to 2^53), computed from the top digit
// down to digit stop; returns the remainder of that partial division. The
// quotient's digits below stop are left out (the caller knows they are
// below its last place); lowRest tells whether b had non-zero digits there.
inline uint64_t divideSmall(Big& b, uint64_t divisor, int stop, bool& lowRest) {
    lowRest = false;
    if (b.isZero()) return 0;
    if (stop < b.lo) b.extendDown(stop);
    for (int i = b.lo; i < stop; ++i) lowRest = lowRest || b.d[i] != 0;
    uint64_t rem = 0;
    for (int i = b.len - 1; i >= stop; --i) {
#if defined(__SIZEOF_INT128__)
        __extension__ typedef unsigned __int128 Wide;
        const Wide cur = (static_cast<Wide>(rem) << 32) | b.d[i];
        b.d[i] = static_cast<uint32_t>(cur / divisor);
        rem = static_cast<uint64_t>(cur % divisor);
#else
        // Bit by bit: rem stays below divisor <= 2^53, so 2 rem + 1 fits.
        uint32_t q = 0;
        for (int bit = 31; bit >= 0; --bit) {
            rem = (rem << 1) | ((b.d[i] >> bit) & 1u);
            q <<= 1;
            if (rem >= divisor) {
                rem -= divisor;
                q |= 1u;
            }
        }
        b.d[i] = q;
#endif
    }
    b.lo = stop;
    b.trim();
    return rem;
}

// A product of two numbers below 2^64 as two halves, by 32-bit pieces.
inline void multiplyWide(uint64_t x, uint64_t y, uint64_t& hi, uint64_t& lo) {
    const uint64_t x0 = x & digitMask, x1 = x >> 32;
    const uint64_t y0 = y & digitMask, y1 = y >> 32;
    const uint64_t p00 = x0 * y0, p01 = x0 * y1, p10 = x1 * y0, p11 = x1 * y1;
    const uint64_t middle = (p00 >> 32) + (p01 & digitMask) + (p10 & digitMask);
    lo = (middle << 32) | (p00 & digitMask);
    hi = p11 + (p01 >> 32) + (p10 >> 32) + (middle >> 32);
}

// Compares 2 (a1 * a2 + a3) with b1 * b2, all below 2^53: where the
// remainder of a division by b1 * b2 lies against one half.
inline Fraction fractionOf(uint64_t a1, uint64_t a2, uint64_t a3, uint64_t b1, uint64_t b2) {
    uint64_t ahi, alo, bhi, blo;
    multiplyWide(a1, a2, ahi, alo);
    const uint64_t sumLo = alo + a3;
    ahi += sumLo < alo;
    // Doubled: a1 a2 + a3 < 2^106, so the shift cannot overflow.
    ahi = (ahi << 1) | (sumLo >> 63);
    const uint64_t twiceLo = sumLo << 1;
    multiplyWide(b1, b2, bhi, blo);
    if (ahi == 0 && twiceLo == 0) return fractionZero;
    if (ahi < bhi || (ahi == bhi && twiceLo < blo)) return fractionBelowHalf;
    if (ahi == bhi && twiceLo == blo) return fractionHalf;
    return fractionAboveHalf;
}

// The double nearest to magnitude * 2^scale / (d1 * d2) units (d1, d2 from
// 1 to 2^53; d2 is 1 for a single division), negated when negative: one
// rounding of the exact quotient. The quotient is formed only down to the
// digit below its last place; what lies under it decides the rounding only
// through whether it is zero, except where the quotient is formed to its
// units.
inline double roundQuotient(Big& magnitude, bool negative, int scale, uint64_t d1, uint64_t d2) {
    if (magnitude.isZero()) return 0.0;
    int divisorBits = 0;
    for (uint64_t t = d1; t; t >>= 1) ++divisorBits;
    for (uint64_t t = d2; t; t >>= 1) ++divisorBits;
    // The quotient has at least L - divisorBits bits, so its last place is
    // at least that minus 53; the round bit is one below.
    int lowest = magnitude.bitLength() - divisorBits - 54;
    if (lowest < -scale - 1) lowest = -scale - 1;
    const int stop = lowest > 0 ? lowest / 32 : 0;
    bool lowRest1 = false, lowRest2 = false;
    const uint64_t r1 = divideSmall(magnitude, d1, stop, lowRest1);
    const uint64_t r2 = d2 == 1 ? 0 : divideSmall(magnitude, d2, stop, lowRest2);
    Fraction fraction;
    if (stop > 0) {
        fraction = (r1 != 0 || r2 != 0 || lowRest1) ? fractionBelowHalf : fractionZero;
    } else {
        // Whole quotient: q = magnitude / (d1 d2) with remainder d1 r2 + r1.
        fraction = fractionOf(d1, r2, r1, d1, d2);
    }
    return roundToDouble(magnitude, negative, scale, fraction);
}

// out = a * b.
inline void multiplyBig(const Big& a, const Big& b, Big& out) {
    out.lo = out.len = 0;
    if (a.isZero() || b.isZero()) return;
    out.lo = a.lo + b.lo;
    out.len = a.len + b.len;
    for (int i = out.lo; i < out.len; ++i) out.d[i] = 0;
    for (int i = a.lo; i < a.len; ++i) {
        uint64_t carry = 0;
        const uint64_t x = a.d[i];
        for (int j = b.lo; j < b.len; ++j) {
            const uint64_t t = x * b.d[j] + out.d[i + j] + carry;
            out.d[i + j] = static_cast<uint32_t>(t & digitMask);
            carry = t >> 32;
        }
        for (int k = i + b.len; carry != 0; ++k) {
            const uint64_t t = static_cast<uint64_t>(out.d[k]) + carry;
            out.d[k] = static_cast<uint32_t>(t & digitMask);
            carry = t >> 32;
        }
    }
    out.trim();
}

inline int compareBig(const Big& a, const Big& b) {
    const int top = a.len > b.len ? a.len : b.len;
    const int bottom = a.lo < b.lo ? a.lo : b.lo;
    for (int i = top - 1; i >= bottom; --i) {
        const uint32_t x = a.at(i), y = b.at(i);
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

// out = a - b, where a >= b.
inline void subtractBig(const Big& a, const Big& b, Big& out) {
    const int bottom = a.lo < b.lo ? a.lo : b.lo;
    int64_t borrow = 0;
    out.lo = bottom;
    out.len = a.len;
    for (int i = bottom; i < a.len; ++i) {
        const int64_t t = static_cast<int64_t>(a.at(i)) - b.at(i) - borrow;
        borrow = t < 0;
        out.d[i] = static_cast<uint32_t>(static_cast<uint64_t>(t) & digitMask);
    }
    out.trim();
}

}  // namespace exact

#endif
