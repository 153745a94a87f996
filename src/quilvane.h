// Kernels of the quilvane library, as the entry wrappers in init.cpp call them.
// Views are passed by value: they are handles that share the caller's R object.
#ifndef QUILVANE_H
#define QUILVANE_H

#include <Rcpp.h>

Rcpp::NumericMatrix gaussianBlur(Rcpp::NumericMatrix image, double sigma, bool wrap);
Rcpp::NumericMatrix gaussianBlurAxes(Rcpp::NumericMatrix image, double sigmaRow, double sigmaCol, int radiusRow,
                                     int radiusCol, int borderRow, int borderCol, double value, bool naRm,
                                     int naPolicy, bool byRow);
Rcpp::NumericVector labelSums(Rcpp::IntegerVector labels, Rcpp::NumericVector values, int nLabels);
Rcpp::NumericMatrix labelMoments(Rcpp::IntegerMatrix labels, int nLabels, double rowOffset, double colOffset);
Rcpp::NumericVector labelExactSums(Rcpp::IntegerVector labels, Rcpp::NumericVector values, int nLabels, bool naRm);
Rcpp::List labelBandStats(Rcpp::IntegerMatrix labels, Rcpp::List layers, int nLabels, double rowOffset,
                          double colOffset, bool naRm, bool squares);
Rcpp::List labelMergeStats(Rcpp::List parts, int nLabels, bool naRm, bool finish);
// Band and fold tables merged into one fold table, the compact form that a
// tiled run keeps in the calling session, or with finish = TRUE into the
// finished statistics of their layers alone, after the memory the
// allocator holds free is given back to the system (label_exact.cpp).
Rcpp::List labelFoldStats(Rcpp::List parts, int nLabels, bool naRm, bool finish);
// values: an integer or a double vector, or a 3-d array of them, of which
// slice (1-based) is read.
Rcpp::List labelRankBins(Rcpp::IntegerVector labels, Rcpp::RObject values, int slice, int nLabels,
                         Rcpp::NumericMatrix targets, Rcpp::IntegerVector mode);
Rcpp::NumericMatrix breakTies(Rcpp::NumericMatrix image, int rowOffset, int colOffset, double epsilon);
Rcpp::IntegerVector samplePixels(Rcpp::LogicalMatrix mask, int rowOffset, int colOffset, int rowStart,
                                 int rowEnd, int colStart, int colEnd, double prob, double seed);
// Positioned writes of the uncompressed GeoTIFF form (positioned_write.cpp):
// writeCellsAt (naflag: the bits of the flag's double) gives the bytes
// written; allocateExtents gives "" when the
// range is allocated, or why the file system did not allocate it.
Rcpp::NumericVector writeCellsAt(Rcpp::NumericVector cells, int nrow, bool byRow, uint64_t naflag,
                                 const std::string& path, double offset);
// range: c(offset, bytes).
Rcpp::CharacterVector allocateExtents(Rcpp::NumericVector range, const std::string& path);
// The bytes of one Zarr chunk before compression (zarr_chunks.cpp).
Rcpp::RawVector packZarrChunk(Rcpp::NumericVector cells, int ncol, int nrow, int first, int width, int height,
                              int size);
// The joined form's copy of a piece's strips (piece_copy.cpp): span
// c(offset, size) of the source is read in chunks of `chunk` bytes, ranges
// (from, size, to) of it written into the target; gives each chunk's
// xxhash64 as hexadecimal text.
Rcpp::CharacterVector copyCheckedRanges(Rcpp::NumericVector span, Rcpp::NumericVector ranges, double chunk,
                                        const std::string& source, const std::string& target);
// A window given row by row as the matrix stored by columns, bits unchanged
// (cell_layout.cpp).
Rcpp::NumericMatrix cellsByColumn(Rcpp::NumericVector cells, int nrow, int ncol);

#endif
