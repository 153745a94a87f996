// Kernels of the quilvane library, as the entry wrappers in init.cpp call them.
// Views are passed by value: they are handles that share the caller's R object.
#ifndef QUILVANE_H
#define QUILVANE_H

#include <Rcpp.h>

Rcpp::NumericMatrix gaussianBlur(Rcpp::NumericMatrix image, double sigma, bool wrap);
Rcpp::NumericVector labelSums(Rcpp::IntegerVector labels, Rcpp::NumericVector values, int nLabels);
Rcpp::NumericMatrix labelMoments(Rcpp::IntegerMatrix labels, int nLabels, double rowOffset, double colOffset);

#endif
