// Host binding: the entry wrappers, the routine table and R_init_quilvane.
//
// The wrappers are written by hand rather than generated, because the
// arguments must be converted from the last to the first: when several
// arguments are unusable, the caller is told about the last one. Each
// conversion is its own statement so the order is fixed by the language, and
// each wrapper converts eagerly (Rcpp's input_parameter would defer the
// conversion to the kernel call, whose argument order is unspecified). Use
// scalarArgument, vectorArgument and matrixArgument for every argument.
//
// BEGIN_RCPP is Rcpp's standard entry frame: it caches the "stop" symbol once
// per routine and opens the try block. QUILVANE_END_RCPP closes it like Rcpp's
// END_RCPP, turning any exception into an R error condition signalled through
// base::stop, with two differences:
//  - the condition's "call" is the call of the R function that made the
//    .Call. Rcpp looks that call up by evaluating sys.calls() at top level,
//    which under its unwind protection sees no frames and so always leaves
//    the call empty;
//  - the condition is built here (newCondition), protecting each object as
//    soon as it exists and looking the call up once. Rcpp's builder for
//    standard exceptions returns the condition unprotected, and adding the
//    call to it afterwards allocated while the collector could take it.

#include "quilvane.h"
#include "r_api.h"

#include <R_ext/Rdynload.h>

#include <cstdint>
#include <cstring>

namespace {

// Argument conversion. An argument of another coercible storage type is
// coerced by R into a new object; that coercion runs under unwind protection
// (see r_api.h), so that an R error there, after earlier arguments were
// converted into preserved copies, releases them. Everything else (the
// length test of scalars, refusing other types, the matrix test) is Rcpp's
// own conversion.

bool isCoercible(SEXP x) {
    switch (TYPEOF(x)) {
        case LGLSXP:
        case INTSXP:
        case REALSXP:
        case CPLXSXP:
        case RAWSXP:
            return true;
        default:
            return false;
    }
}

// x in a Holder: x itself when it has the storage type RTYPE or cannot be
// coerced (Rcpp's conversion, in the Holder or after it, then refuses it),
// otherwise R's coercion of x.
template <typename Holder, int RTYPE>
Holder coercedTo(SEXP x) {
    if (TYPEOF(x) == RTYPE || !isCoercible(x)) return Holder(x);
    return unwindProtected<Holder>([&] { return Rf_coerceVector(x, RTYPE); });
}

template <int RTYPE>
Rcpp::Vector<RTYPE> vectorArgument(SEXP x) {
    return coercedTo<Rcpp::Vector<RTYPE>, RTYPE>(x);
}

template <int RTYPE>
Rcpp::Matrix<RTYPE> matrixArgument(SEXP x) {
    return coercedTo<Rcpp::Matrix<RTYPE>, RTYPE>(x);
}

// A list argument is taken as it is: R has no coercion to a list that
// would keep what a routine needs, so any other type is refused.
Rcpp::List listArgument(SEXP x) {
    if (TYPEOF(x) != VECSXP) {
        throw Rcpp::not_compatible("Not compatible with requested type: [type=%s; target=list].",
                                   Rf_type2char(TYPEOF(x)));
    }
    return Rcpp::List(x);
}

// Scalars: the length test comes before any coercion, as in Rcpp::as.
template <typename T>
T scalarArgument(SEXP x) {
    if (Rf_length(x) != 1) return Rcpp::as<T>(x);
    return Rcpp::as<T>(coercedTo<Rcpp::RObject, Rcpp::traits::r_sexptype_traits<T>::rtype>(x));
}

// A double scalar as its bits, read from the vector's memory: a value that
// must keep every bit (a missing-value flag that is R's NA, whose NaN is
// signalling) is never handed over as a double. The checks and coercion
// are those of scalarArgument<double>.
uint64_t scalarBits(SEXP x) {
    if (Rf_length(x) != 1) return static_cast<uint64_t>(Rcpp::as<double>(x));
    Rcpp::RObject held = coercedTo<Rcpp::RObject, REALSXP>(x);
    if (TYPEOF(held) != REALSXP) return static_cast<uint64_t>(Rcpp::as<double>(held));
    uint64_t bits;
    std::memcpy(&bits, REAL(held), sizeof bits);
    return bits;
}

// A file name: one string, not NA. The length test comes first, as for the
// other scalars; nothing is coerced to a string, so that a number is never
// taken as the name of a file.
std::string stringArgument(SEXP x) {
    if (Rf_length(x) != 1) {
        throw Rcpp::not_compatible("Expecting a single value: [extent=%d].", Rf_length(x));
    }
    if (TYPEOF(x) != STRSXP) {
        throw Rcpp::not_compatible("Not compatible with requested type: [type=%s; target=character].",
                                   Rf_type2char(TYPEOF(x)));
    }
    if (STRING_ELT(x, 0) == NA_STRING) return std::string();
    return std::string(Rf_translateChar(STRING_ELT(x, 0)));
}

// The call of the R function from which .Call was made, or NULL when .Call
// was made at top level. sys.calls() is evaluated through evalq, whose frame
// lets it see the whole stack; the caller is the call listed just before that
// evalq. The call returned is a copy that nothing protects: store it before
// allocating again.
SEXP callerCall() {
    SEXP sysCalls = PROTECT(Rf_lang1(Rf_install("sys.calls")));
    SEXP lookup = PROTECT(Rf_lang3(Rf_install("evalq"), sysCalls, R_BaseEnv));
    // Not R_tryEval: it would start a new top level and hide the stack.
    SEXP calls = PROTECT(Rf_eval(lookup, R_BaseEnv));
    SEXP caller = R_NilValue;
    for (SEXP cell = calls; cell != R_NilValue && !R_compute_identical(CAR(cell), lookup, 16); cell = CDR(cell)) {
        caller = CAR(cell);
    }
    UNPROTECT(3);
    return caller;
}

// The R condition for an exception that reached the entry frame, with the
// elements and classes Rcpp gives it: a list of "message", "call" and
// "cppstack" of the classes className, "C++Error", "error" and "condition".
// The call is the caller's (see callerCall); cppstack is protected by the
// caller. Every object is protected from the moment it exists, for the
// garbage collector may run at any allocation that follows.
SEXP newCondition(const std::string& className, const char* message, bool includeCall, SEXP cppstack) {
    SEXP condition = PROTECT(Rf_allocVector(VECSXP, 3));
    SET_VECTOR_ELT(condition, 0, Rf_mkString(message));
    if (includeCall) SET_VECTOR_ELT(condition, 1, callerCall());
    SET_VECTOR_ELT(condition, 2, cppstack);
    SEXP names = PROTECT(Rf_allocVector(STRSXP, 3));
    SET_STRING_ELT(names, 0, Rf_mkChar("message"));
    SET_STRING_ELT(names, 1, Rf_mkChar("call"));
    SET_STRING_ELT(names, 2, Rf_mkChar("cppstack"));
    Rf_setAttrib(condition, R_NamesSymbol, names);
    SEXP classes = PROTECT(Rf_allocVector(STRSXP, 4));
    SET_STRING_ELT(classes, 0, Rf_mkChar(className.c_str()));
    SET_STRING_ELT(classes, 1, Rf_mkChar("C++Error"));
    SET_STRING_ELT(classes, 2, Rf_mkChar("error"));
    SET_STRING_ELT(classes, 3, Rf_mkChar("condition"));
    Rf_setAttrib(condition, R_ClassSymbol, classes);
    UNPROTECT(3);
    return condition;
}

// An Rcpp::exception carries the C++ stack trace recorded where it was
// thrown, which Rcpp hands over through its own slot; the slot is cleared
// once the condition holds the trace. Other exceptions (Rcpp's conversion
// errors, the standard library's) have none.
SEXP conditionOf(const std::exception& ex) {
    const std::string className = demangle(typeid(ex).name());
    const Rcpp::exception* rcppException = dynamic_cast<const Rcpp::exception*>(&ex);
    if (rcppException == nullptr) return newCondition(className, ex.what(), true, R_NilValue);
    const bool includeCall = rcppException->include_call();
    if (includeCall) rcppException->copy_stack_trace_to_r();
    SEXP cppstack = PROTECT(includeCall ? rcpp_get_stack_trace() : R_NilValue);
    SEXP condition = newCondition(className, ex.what(), includeCall, cppstack);
    rcpp_set_stack_trace(R_NilValue);
    UNPROTECT(1);
    return condition;
}

}  // namespace

#define QUILVANE_END_RCPP                                                                   \
    }                                                                                       \
    catch (Rcpp::internal::InterruptedException & __ex__) {                                 \
        rcpp_output_type = 1;                                                               \
    }                                                                                       \
    catch (Rcpp::LongjumpException & __ex__) {                                              \
        rcpp_output_type = 3;                                                               \
        rcpp_output_condition = __ex__.token;                                               \
    }                                                                                       \
    catch (std::exception & __ex__) {                                                       \
        rcpp_output_type = 2;                                                               \
        rcpp_output_condition = PROTECT(conditionOf(__ex__));                               \
        ++nprot;                                                                            \
    }                                                                                       \
    catch (...) {                                                                           \
        rcpp_output_type = 2;                                                               \
        rcpp_output_condition = PROTECT(string_to_try_error("c++ exception (unknown reason)"));\
        ++nprot;                                                                            \
    }                                                                                       \
    if (rcpp_output_type == 1) {                                                            \
        Rf_onintr();                                                                        \
    }                                                                                       \
    if (rcpp_output_type == 2) {                                                            \
        SEXP expr = PROTECT(Rf_lang2(stop_sym, rcpp_output_condition));                     \
        ++nprot;                                                                            \
        Rf_eval(expr, R_BaseEnv);                                                           \
    }                                                                                       \
    if (rcpp_output_type == 3) {                                                            \
        Rcpp::internal::resumeJump(rcpp_output_condition);                                  \
    }                                                                                       \
    UNPROTECT(nprot);                                                                       \
    return R_NilValue;

extern "C" SEXP _quilvane_gaussianBlur(SEXP imageSEXP, SEXP sigmaSEXP, SEXP wrapSEXP) {
    BEGIN_RCPP
    Rcpp::RObject result;
    Rcpp::RNGScope rngScope;
    const bool wrap = scalarArgument<bool>(wrapSEXP);
    const double sigma = scalarArgument<double>(sigmaSEXP);
    Rcpp::NumericMatrix image = matrixArgument<REALSXP>(imageSEXP);
    result = gaussianBlur(image, sigma, wrap);
    return result;
    QUILVANE_END_RCPP
}

extern "C" SEXP _quilvane_gaussianBlurAxes(SEXP imageSEXP, SEXP sigmaRowSEXP, SEXP sigmaColSEXP,
                                           SEXP radiusRowSEXP, SEXP radiusColSEXP, SEXP borderRowSEXP,
                                           SEXP borderColSEXP, SEXP valueSEXP, SEXP naRmSEXP, SEXP naPolicySEXP,
                                           SEXP byRowSEXP) {
    BEGIN_RCPP
    Rcpp::RObject result;
    Rcpp::RNGScope rngScope;
    const bool byRow = scalarArgument<bool>(byRowSEXP);
    const int naPolicy = scalarArgument<int>(naPolicySEXP);
    const bool naRm = scalarArgument<bool>(naRmSEXP);
    const double value = scalarArgument<double>(valueSEXP);
    const int borderCol = scalarArgument<int>(borderColSEXP);
    const int borderRow = scalarArgument<int>(borderRowSEXP);
    const int radiusCol = scalarArgument<int>(radiusColSEXP);
    const int radiusRow = scalarArgument<int>(radiusRowSEXP);
    const double sigmaCol = scalarArgument<double>(sigmaColSEXP);
    const double sigmaRow = scalarArgument<double>(sigmaRowSEXP);
    Rcpp::NumericMatrix image = matrixArgument<REALSXP>(imageSEXP);
    result = gaussianBlurAxes(image, sigmaRow, sigmaCol, radiusRow, radiusCol, borderRow, borderCol, value, naRm,
                              naPolicy, byRow);
    return result;
    QUILVANE_END_RCPP
}

extern "C" SEXP _quilvane_labelMoments(SEXP labelsSEXP, SEXP nLabelsSEXP, SEXP rowOffsetSEXP,
                                       SEXP colOffsetSEXP) {
    BEGIN_RCPP
    Rcpp::RObject result;
    Rcpp::RNGScope rngScope;
    const double colOffset = scalarArgument<double>(colOffsetSEXP);
    const double rowOffset = scalarArgument<double>(rowOffsetSEXP);
    const int nLabels = scalarArgument<int>(nLabelsSEXP);
    Rcpp::IntegerMatrix labels = matrixArgument<INTSXP>(labelsSEXP);
    result = labelMoments(labels, nLabels, rowOffset, colOffset);
    return result;
    QUILVANE_END_RCPP
}

extern "C" SEXP _quilvane_labelSums(SEXP labelsSEXP, SEXP valuesSEXP, SEXP nLabelsSEXP) {
    BEGIN_RCPP
    Rcpp::RObject result;
    Rcpp::RNGScope rngScope;
    const int nLabels = scalarArgument<int>(nLabelsSEXP);
    Rcpp::NumericVector values = vectorArgument<REALSXP>(valuesSEXP);
    Rcpp::IntegerVector labels = vectorArgument<INTSXP>(labelsSEXP);
    result = labelSums(labels, values, nLabels);
    return result;
    QUILVANE_END_RCPP
}

extern "C" SEXP _quilvane_labelExactSums(SEXP labelsSEXP, SEXP valuesSEXP, SEXP nLabelsSEXP, SEXP naRmSEXP) {
    BEGIN_RCPP
    Rcpp::RObject result;
    Rcpp::RNGScope rngScope;
    const bool naRm = scalarArgument<bool>(naRmSEXP);
    const int nLabels = scalarArgument<int>(nLabelsSEXP);
    Rcpp::NumericVector values = vectorArgument<REALSXP>(valuesSEXP);
    Rcpp::IntegerVector labels = vectorArgument<INTSXP>(labelsSEXP);
    result = labelExactSums(labels, values, nLabels, naRm);
    return result;
    QUILVANE_END_RCPP
}

extern "C" SEXP _quilvane_labelBandStats(SEXP labelsSEXP, SEXP layersSEXP, SEXP nLabelsSEXP, SEXP rowOffsetSEXP,
                                         SEXP colOffsetSEXP, SEXP naRmSEXP, SEXP squaresSEXP) {
    BEGIN_RCPP
    Rcpp::RObject result;
    Rcpp::RNGScope rngScope;
    const bool squares = scalarArgument<bool>(squaresSEXP);
    const bool naRm = scalarArgument<bool>(naRmSEXP);
    const double colOffset = scalarArgument<double>(colOffsetSEXP);
    const double rowOffset = scalarArgument<double>(rowOffsetSEXP);
    const int nLabels = scalarArgument<int>(nLabelsSEXP);
    Rcpp::List layers = listArgument(layersSEXP);
    Rcpp::IntegerMatrix labels = matrixArgument<INTSXP>(labelsSEXP);
    result = labelBandStats(labels, layers, nLabels, rowOffset, colOffset, naRm, squares);
    return result;
    QUILVANE_END_RCPP
}

extern "C" SEXP _quilvane_labelMergeStats(SEXP partsSEXP, SEXP nLabelsSEXP, SEXP naRmSEXP, SEXP finishSEXP) {
    BEGIN_RCPP
    Rcpp::RObject result;
    Rcpp::RNGScope rngScope;
    const bool finish = scalarArgument<bool>(finishSEXP);
    const bool naRm = scalarArgument<bool>(naRmSEXP);
    const int nLabels = scalarArgument<int>(nLabelsSEXP);
    Rcpp::List parts = listArgument(partsSEXP);
    result = labelMergeStats(parts, nLabels, naRm, finish);
    return result;
    QUILVANE_END_RCPP
}

extern "C" SEXP _quilvane_labelFoldStats(SEXP partsSEXP, SEXP nLabelsSEXP, SEXP naRmSEXP, SEXP finishSEXP) {
    BEGIN_RCPP
    Rcpp::RObject result;
    Rcpp::RNGScope rngScope;
    const bool finish = scalarArgument<bool>(finishSEXP);
    const bool naRm = scalarArgument<bool>(naRmSEXP);
    const int nLabels = scalarArgument<int>(nLabelsSEXP);
    Rcpp::List parts = listArgument(partsSEXP);
    result = labelFoldStats(parts, nLabels, naRm, finish);
    return result;
    QUILVANE_END_RCPP
}

// values are read as they are when they are integers, so that an integer
// image is never copied to doubles; any other storage type is converted to
// doubles like every double argument. A 3-d array of values is read in
// place, one slice of it.
extern "C" SEXP _quilvane_labelRankBins(SEXP labelsSEXP, SEXP valuesSEXP, SEXP sliceSEXP, SEXP nLabelsSEXP,
                                        SEXP targetsSEXP, SEXP modeSEXP) {
    BEGIN_RCPP
    Rcpp::RObject result;
    Rcpp::RNGScope rngScope;
    Rcpp::IntegerVector mode = vectorArgument<INTSXP>(modeSEXP);
    Rcpp::NumericMatrix targets = matrixArgument<REALSXP>(targetsSEXP);
    const int nLabels = scalarArgument<int>(nLabelsSEXP);
    const int slice = scalarArgument<int>(sliceSEXP);
    Rcpp::RObject values(valuesSEXP);
    if (TYPEOF(valuesSEXP) != INTSXP) values = static_cast<SEXP>(vectorArgument<REALSXP>(valuesSEXP));
    Rcpp::IntegerVector labels = vectorArgument<INTSXP>(labelsSEXP);
    result = labelRankBins(labels, values, slice, nLabels, targets, mode);
    return result;
    QUILVANE_END_RCPP
}

extern "C" SEXP _quilvane_breakTies(SEXP imageSEXP, SEXP rowOffsetSEXP, SEXP colOffsetSEXP, SEXP epsilonSEXP) {
    BEGIN_RCPP
    Rcpp::RObject result;
    Rcpp::RNGScope rngScope;
    const double epsilon = scalarArgument<double>(epsilonSEXP);
    const int colOffset = scalarArgument<int>(colOffsetSEXP);
    const int rowOffset = scalarArgument<int>(rowOffsetSEXP);
    Rcpp::NumericMatrix image = matrixArgument<REALSXP>(imageSEXP);
    result = breakTies(image, rowOffset, colOffset, epsilon);
    return result;
    QUILVANE_END_RCPP
}

extern "C" SEXP _quilvane_samplePixels(SEXP maskSEXP, SEXP rowOffsetSEXP, SEXP colOffsetSEXP, SEXP rowStartSEXP,
                                       SEXP rowEndSEXP, SEXP colStartSEXP, SEXP colEndSEXP, SEXP probSEXP,
                                       SEXP seedSEXP) {
    BEGIN_RCPP
    Rcpp::RObject result;
    Rcpp::RNGScope rngScope;
    const double seed = scalarArgument<double>(seedSEXP);
    const double prob = scalarArgument<double>(probSEXP);
    const int colEnd = scalarArgument<int>(colEndSEXP);
    const int colStart = scalarArgument<int>(colStartSEXP);
    const int rowEnd = scalarArgument<int>(rowEndSEXP);
    const int rowStart = scalarArgument<int>(rowStartSEXP);
    const int colOffset = scalarArgument<int>(colOffsetSEXP);
    const int rowOffset = scalarArgument<int>(rowOffsetSEXP);
    Rcpp::LogicalMatrix mask = matrixArgument<LGLSXP>(maskSEXP);
    result = samplePixels(mask, rowOffset, colOffset, rowStart, rowEnd, colStart, colEnd, prob, seed);
    return result;
    QUILVANE_END_RCPP
}

extern "C" SEXP _quilvane_writeCellsAt(SEXP cellsSEXP, SEXP nrowSEXP, SEXP byRowSEXP, SEXP naflagSEXP,
                                       SEXP pathSEXP, SEXP offsetSEXP) {
    BEGIN_RCPP
    Rcpp::RObject result;
    Rcpp::RNGScope rngScope;
    const double offset = scalarArgument<double>(offsetSEXP);
    const std::string path = stringArgument(pathSEXP);
    const uint64_t naflag = scalarBits(naflagSEXP);
    const bool byRow = scalarArgument<bool>(byRowSEXP);
    const int nrow = scalarArgument<int>(nrowSEXP);
    Rcpp::NumericVector cells = vectorArgument<REALSXP>(cellsSEXP);
    result = writeCellsAt(cells, nrow, byRow, naflag, path, offset);
    return result;
    QUILVANE_END_RCPP
}

extern "C" SEXP _quilvane_allocateExtents(SEXP rangeSEXP, SEXP pathSEXP) {
    BEGIN_RCPP
    Rcpp::RObject result;
    Rcpp::RNGScope rngScope;
    const std::string path = stringArgument(pathSEXP);
    Rcpp::NumericVector range = vectorArgument<REALSXP>(rangeSEXP);
    result = allocateExtents(range, path);
    return result;
    QUILVANE_END_RCPP
}

extern "C" SEXP _quilvane_packZarrChunk(SEXP cellsSEXP, SEXP ncolSEXP, SEXP nrowSEXP, SEXP firstSEXP,
                                        SEXP widthSEXP, SEXP heightSEXP, SEXP sizeSEXP) {
    BEGIN_RCPP
    Rcpp::RObject result;
    Rcpp::RNGScope rngScope;
    const int size = scalarArgument<int>(sizeSEXP);
    const int height = scalarArgument<int>(heightSEXP);
    const int width = scalarArgument<int>(widthSEXP);
    const int first = scalarArgument<int>(firstSEXP);
    const int nrow = scalarArgument<int>(nrowSEXP);
    const int ncol = scalarArgument<int>(ncolSEXP);
    Rcpp::NumericVector cells = vectorArgument<REALSXP>(cellsSEXP);
    result = packZarrChunk(cells, ncol, nrow, first, width, height, size);
    return result;
    QUILVANE_END_RCPP
}

extern "C" SEXP _quilvane_copyCheckedRanges(SEXP spanSEXP, SEXP rangesSEXP, SEXP chunkSEXP, SEXP sourceSEXP,
                                            SEXP targetSEXP) {
    BEGIN_RCPP
    Rcpp::RObject result;
    Rcpp::RNGScope rngScope;
    const std::string target = stringArgument(targetSEXP);
    const std::string source = stringArgument(sourceSEXP);
    const double chunk = scalarArgument<double>(chunkSEXP);
    Rcpp::NumericVector ranges = vectorArgument<REALSXP>(rangesSEXP);
    Rcpp::NumericVector span = vectorArgument<REALSXP>(spanSEXP);
    result = copyCheckedRanges(span, ranges, chunk, source, target);
    return result;
    QUILVANE_END_RCPP
}

extern "C" SEXP _quilvane_cellsByColumn(SEXP cellsSEXP, SEXP nrowSEXP, SEXP ncolSEXP) {
    BEGIN_RCPP
    Rcpp::RObject result;
    Rcpp::RNGScope rngScope;
    const int ncol = scalarArgument<int>(ncolSEXP);
    const int nrow = scalarArgument<int>(nrowSEXP);
    Rcpp::NumericVector cells = vectorArgument<REALSXP>(cellsSEXP);
    result = cellsByColumn(cells, nrow, ncol);
    return result;
    QUILVANE_END_RCPP
}

static const R_CallMethodDef callRoutines[] = {
    {"_quilvane_gaussianBlur", (DL_FUNC)&_quilvane_gaussianBlur, 3},
    {"_quilvane_labelMoments", (DL_FUNC)&_quilvane_labelMoments, 4},
    {"_quilvane_labelSums", (DL_FUNC)&_quilvane_labelSums, 3},
    {"_quilvane_breakTies", (DL_FUNC)&_quilvane_breakTies, 4},
    {"_quilvane_samplePixels", (DL_FUNC)&_quilvane_samplePixels, 9},
    {"_quilvane_gaussianBlurAxes", (DL_FUNC)&_quilvane_gaussianBlurAxes, 11},
    {"_quilvane_labelExactSums", (DL_FUNC)&_quilvane_labelExactSums, 4},
    {"_quilvane_labelBandStats", (DL_FUNC)&_quilvane_labelBandStats, 7},
    {"_quilvane_labelMergeStats", (DL_FUNC)&_quilvane_labelMergeStats, 4},
    {"_quilvane_labelFoldStats", (DL_FUNC)&_quilvane_labelFoldStats, 4},
    {"_quilvane_labelRankBins", (DL_FUNC)&_quilvane_labelRankBins, 6},
    {"_quilvane_writeCellsAt", (DL_FUNC)&_quilvane_writeCellsAt, 6},
    {"_quilvane_allocateExtents", (DL_FUNC)&_quilvane_allocateExtents, 2},
    {"_quilvane_packZarrChunk", (DL_FUNC)&_quilvane_packZarrChunk, 7},
    {"_quilvane_copyCheckedRanges", (DL_FUNC)&_quilvane_copyCheckedRanges, 5},
    {"_quilvane_cellsByColumn", (DL_FUNC)&_quilvane_cellsByColumn, 3},
    {NULL, NULL, 0}};

extern "C" void R_init_quilvane(DllInfo* dll) {
    R_registerRoutines(dll, NULL, callRoutines, NULL, NULL);
    R_useDynamicSymbols(dll, FALSE);
}
