#' quilvane: fast, bit-reproducible image kernels for tiled analysis
#'
#' quilvane provides image-analysis kernels implemented in C++ whose results
#' depend only on the input values and on each pixel's absolute position:
#' a separable Gaussian blur ([gaussianBlur()]), per-label sums and moments of
#' segmentation images ([labelSums()], [labelMoments()]), reproducible pixel
#' sampling ([samplePixels()]) and tie-breaking jitter ([breakTies()]). The
#' two random kernels never use R's random number generator: a pixel's
#' variate is a hash of its absolute row and column (and a seed). Because
#' nothing depends on the order in which tiles are visited, an image too
#' large for memory can be cut into tiles, processed anywhere and
#' reassembled.
#'
#' All kernels are deterministic: repeated calls give identical results, and
#' the floating-point operations follow a fixed order, so results are
#' identical across optimisation levels and CPUs with IEEE double arithmetic.
#'
#' @keywords internal
#' @useDynLib quilvane, .registration = TRUE
#' @importFrom Rcpp evalCpp
"_PACKAGE"
