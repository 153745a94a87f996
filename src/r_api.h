// Allocation, copying and warnings through R's API, made safe for C++ frames.
//
// An R error (an allocation R refuses, a warning that options(warn = 2)
// turns into an error) leaves by a long jump that skips C++ destructors: the
// views of the call would stay preserved for the rest of the session and the
// RNG scope would never be left. Each call below runs under unwind
// protection instead, so the C++ frames unwind first and the entry frame then
// resumes the very same R error.
#ifndef QUILVANE_R_API_H
#define QUILVANE_R_API_H

#include <Rcpp.h>

#include <algorithm>
#include <csetjmp>
#include <string>

namespace quilvane_detail {

struct UnwindJump {
    std::jmp_buf buffer;
};

// Called by R_UnwindProtect when the protected call ends; on an R error it
// jumps back into unwindProtected, from where a C++ exception can unwind.
inline void jumpBackOnUnwind(void* data, Rboolean jump) {
    if (jump) std::longjmp(static_cast<UnwindJump*>(data)->buffer, 1);
}

template <typename Call>
SEXP runCall(void* call) {
    return (*static_cast<Call*>(call))();
}

}  // namespace quilvane_detail

// Runs call() under R's unwind protection and returns its value in a Holder
// (an Rcpp vector, matrix or RObject). An R error inside call() becomes an
// Rcpp::LongjumpException, which the entry frame resumes once the C++ frames
// are gone, as with Rcpp::unwindProtect.
//
// Unlike Rcpp::unwindProtect, the value comes back unshared. R_UnwindProtect
// keeps the value in the continuation token (its CAR), which counts as a
// reference: a result handed to R that way is marked shared and copied in
// full on its first modification. Here the Holder takes the value over while
// the token still protects it, and the token then lets go of it.
template <typename Holder, typename Call>
Holder unwindProtected(Call call) {
    quilvane_detail::UnwindJump jump;
    Rcpp::Shield<SEXP> token(R_MakeUnwindCont());
    if (setjmp(jump.buffer)) {
        // PROTECT cannot hold the token while the exception travels: a
        // destructor on the way may UNPROTECT. The entry frame releases it.
        R_PreserveObject(token);
        throw Rcpp::LongjumpException(token);
    }
    SEXP value = R_UnwindProtect(&quilvane_detail::runCall<Call>, &call, &quilvane_detail::jumpBackOnUnwind,
                                 &jump, token);
    Holder held(value);
    SETCAR(token, R_NilValue);
    return held;
}

template <typename Holder>
Holder allocVectorUnwinding(SEXPTYPE type, R_xlen_t length) {
    return unwindProtected<Holder>([&] { return Rf_allocVector(type, length); });
}

// A double vector of the given length, every element +0.0. A negative length
// is R's own error, as for Rcpp::NumericVector(length).
inline Rcpp::NumericVector newZeroedNumericVector(R_xlen_t length) {
    Rcpp::NumericVector result = allocVectorUnwinding<Rcpp::NumericVector>(REALSXP, length);
    std::fill(result.begin(), result.end(), 0.0);
    return result;
}

// A double matrix of nrow x ncol whose only attribute is "dim" and whose
// elements are left unset, for a kernel that writes every one of them. The
// length is formed in 64 bits from the sign-extended dimensions, so a
// negative dimension makes R refuse the allocation.
inline Rcpp::NumericMatrix newUnsetNumericMatrix(int nrow, int ncol) {
    Rcpp::NumericVector data = allocVectorUnwinding<Rcpp::NumericVector>(
        REALSXP, static_cast<R_xlen_t>(nrow) * static_cast<R_xlen_t>(ncol));
    Rcpp::IntegerVector dim = allocVectorUnwinding<Rcpp::IntegerVector>(INTSXP, 2);
    dim[0] = nrow;
    dim[1] = ncol;
    unwindProtected<Rcpp::RObject>([&] {
        Rf_setAttrib(data, R_DimSymbol, dim);
        return R_NilValue;
    });
    return Rcpp::NumericMatrix(data);
}

// The same with every element +0.0.
inline Rcpp::NumericMatrix newZeroedNumericMatrix(int nrow, int ncol) {
    Rcpp::NumericMatrix result = newUnsetNumericMatrix(nrow, ncol);
    std::fill(result.begin(), result.end(), 0.0);
    return result;
}

inline Rcpp::IntegerVector newIntegerVector(R_xlen_t length) {
    return allocVectorUnwinding<Rcpp::IntegerVector>(INTSXP, length);
}

// A deep copy with all attributes, as Rcpp::clone makes it.
template <typename Holder>
Holder duplicateUnwinding(SEXP x) {
    return unwindProtected<Holder>([&] { return Rf_duplicate(x); });
}

// An R warning; the text is passed through "%s", so nothing in it is taken
// as a format directive.
inline void warningUnwinding(const std::string& message) {
    unwindProtected<Rcpp::RObject>([&] {
        Rf_warning("%s", message.c_str());
        return R_NilValue;
    });
}

#endif
