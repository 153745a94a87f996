// Every kernel source includes this first, before any other header, so that
// the compiler never fuses a multiply and an add into one rounding: results
// must be bit-identical whatever -O level or -march the package is built with.
// The flag is set per file because -ffp-contract=off in Makevars is not
// portable across compilers.
#ifndef QUILVANE_FP_STRICT_H
#define QUILVANE_FP_STRICT_H

#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

#include <climits>
#include <limits>

// The number formats the kernels are written for, checked when compiling so
// that loading the package costs nothing. Doubles are IEEE 754 binary64:
// the fixed operation order only fixes the bits on that format, and R's NA
// is a NaN payload in it. int is R's 32-bit two's-complement integer, whose
// NA is the most negative value, INT_MIN: the kernels' unsigned label and
// window tests and the coordinate wrap-around depend on that width.
static_assert(std::numeric_limits<double>::is_iec559 && sizeof(double) == 8 &&
                  std::numeric_limits<double>::digits == 53,
              "quilvane needs IEEE 754 binary64 doubles");
static_assert(sizeof(int) == 4 && std::numeric_limits<int>::digits == 31 && INT_MIN == -INT_MAX - 1,
              "quilvane needs 32-bit two's-complement ints");

// a + b where, when both are NaN, the result is a's NaN (quieted), as x86
// hardware gives for the first operand. Compilers treat addition as
// commutative and may swap the operands, which would hand R a NaN where an NA
// came first (or the other way round). When a is NaN, a + a is a's NaN
// whatever the compiler does; otherwise the operand order cannot matter.
inline double addFirstNaNWins(double a, double b) {
    const double sum = a + b;
    return a == a ? sum : a + a;
}

#endif
