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
#' @section Conventions:
#' What counts from 0 and what from 1, and how results map to raster cells:
#'
#' | what | from | meaning |
#' |---|---|---|
#' | `rowOffset`, `colOffset` | 0 | the 0-based position of a matrix's first pixel in a larger image, as the kernels key pixels: the pixel in 0-based row `r` and column `c` sits at `(rowOffset + r, colOffset + c)`; whole numbers for [breakTies()] and [samplePixels()], any finite number for [labelMoments()] (0.5 puts its coordinates at pixel centres) |
#' | coordinate sums of [labelMoments()] | 0 | sums of `row + rowOffset` and `col + colOffset` over 0-based rows and columns |
#' | indices returned by [samplePixels()] and [tiledSamplePixels()] for a matrix or array | 1 | column-major linear indices into the matrix (or the array's slice), as `which()` gives them |
#' | cell numbers returned by [samplePixels()] for a `SpatRaster` | 1 | terra's cell numbers, which count the cells row by row from the top left, sorted |
#' | windows (`rowStart`, `rowEnd`, `colStart`, `colEnd`) | 1 | rows and columns of the matrix passed in, inclusive |
#' | centroids of [labelStats()] (`row`, `col`) | 1 | fractional rows and columns of the matrix: the mean 0-based coordinate plus 1 |
#' | centroids of [labelStats()] for a `SpatRaster` (`x`, `y`) | map units | cell centres as terra places them: `x = xmin + (col - 0.5) * xres`, `y = ymax - (row - 0.5) * yres` |
#' | boxes of [labelStats()] (`rowMin` ... `colMax`; for a `SpatRaster` `xmin` ... `ymax`) | 1 | the first and last row and column of a label; in map units the outer edges of those cells |
#' | labels | 1 | `1..nLabels` count, and row `l` of a per-label result of [labelSums()] and [labelMoments()] belongs to label `l` ([labelStats()] names its labels in the column `label`); `0`, negative labels, `NA` and labels above `nLabels` are background |
#' | `SpatRaster` layers | 1 | row `i`, column `j` of a layer's matrix is raster row `i` (from the top), column `j` (from the left) |
#'
#' @section R's random number generator:
#' The kernels draw nothing from R's random number generator. Every call of
#' a kernel routine does pass through Rcpp's RNG scope, as any Rcpp routine
#' does: on entry it reads `.Random.seed` (`GetRNGstate()`) and on exit,
#' also when the call fails, it writes the state back (`PutRNGstate()`).
#' What a caller can rely on follows from that:
#' * when `.Random.seed` exists, it is `identical()` before and after every
#'   call, so the kernels never change the random numbers R draws next;
#' * in a session without `.Random.seed` (a fresh R process, where no random
#'   number has been drawn yet), the first call creates it, seeding the
#'   generator as R does on its first draw.
#'
#' The second point is why the tiled functions create their futures with
#' `seed = NULL`: with `seed = FALSE`, the future framework would report the
#' `.Random.seed` that a call creates in a fresh worker as random number use.
#' Nothing is drawn there, so no parallel random number streams are set up
#' either.
#'
#' @useDynLib quilvane, .registration = TRUE
#' @importFrom Rcpp evalCpp
"_PACKAGE"
