// Allocation, copying and warnings through R's API, made safe for C++ frames.
//
// An R error (an allocation R refuses, a warning that options(warn = 2)
// turns into an error) leaves by a long jump that skips C++ destructors: the
// views of the call would stay preserved for the rest of the session and the
// RNG scope would never be left. Each call below runs under Rcpp's unwind
// protection instead, so the C++ frames unwind first and the entry frame then
// resumes the very same R error.
#ifndef QUILVANE_R_API_H
#define QUILVANE_R_API_H

#include <Rcpp.h>

#include <algorithm>
#include <string>

inline SEXP allocVectorUnwinding(SEXPTYPE type, R_xlen_t length) {
    return Rcpp::unwindProtect([&] { return Rf_allocVector(type, length); });
}

// A double vector of the given length, every element +0.0. A negative length
// is R's own error, as for Rcpp::NumericVector(length).
inline Rcpp::NumericVector newZeroedNumericVector(R_xlen_t length) {
    Rcpp::NumericVector result(allocVectorUnwinding(REALSXP, length));
    std::fill(result.begin(), result.end(), 0.0);
    return result;
}

// A double matrix of nrow x ncol whose only attribute is "dim" and whose
// elements are left unset, for a kernel that writes every one of them. The
// length is formed in 64 bits from the sign-extended dimensions, so a
// negative dimension makes R refuse the allocation.
inline Rcpp::NumericMatrix newUnsetNumericMatrix(int nrow, int ncol) {
    Rcpp::NumericVector data(
        allocVectorUnwinding(REALSXP, static_cast<R_xlen_t>(nrow) * static_cast<R_xlen_t>(ncol)));
    Rcpp::Shield<SEXP> dim(allocVectorUnwinding(INTSXP, 2));
    INTEGER(dim)[0] = nrow;
    INTEGER(dim)[1] = ncol;
    Rcpp::unwindProtect([&] {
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
    return Rcpp::IntegerVector(allocVectorUnwinding(INTSXP, length));
}

// A deep copy with all attributes, as Rcpp::clone makes it.
inline SEXP duplicateUnwinding(SEXP x) {
    return Rcpp::unwindProtect([&] { return Rf_duplicate(x); });
}

// An R warning; the text is passed through "%s", so nothing in it is taken
// as a format directive.
inline void warningUnwinding(const std::string& message) {
    Rcpp::unwindProtect([&] {
        Rf_warning("%s", message.c_str());
        return R_NilValue;
    });
}

#endif
