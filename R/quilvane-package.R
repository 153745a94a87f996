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
#' \tabular{lll}{
#'   \strong{what} \tab \strong{counted from} \tab \strong{details} \cr
#'   `rowOffset`, `colOffset` \tab 0 \tab the 0-based position of a
#'     matrix's first pixel in a larger image, as the kernels key pixels:
#'     the pixel in 0-based row `r` and column `c` is at `(rowOffset + r,
#'     colOffset + c)`; whole numbers for [breakTies()] and
#'     [samplePixels()], any finite number for [labelMoments()] (0.5 puts
#'     its coordinates at pixel centres) \cr
#'   coordinate sums of [labelMoments()] \tab 0 \tab sums of `row +
#'     rowOffset` and `col + colOffset` over 0-based rows and columns \cr
#'   indices returned by [samplePixels()] and [tiledSamplePixels()] \tab 1
#'     \tab column-major linear indices into the matrix (or the 3-d array's
#'     slice), as `which()` gives them \cr
#'   windows (`rowStart`, `rowEnd`, `colStart`, `colEnd`) \tab 1 \tab rows
#'     and columns of the matrix passed in, inclusive \cr
#'   centroids of [labelStats()] (`row`, `col`) \tab 1 \tab fractional rows
#'     and columns of the matrix: the mean 0-based coordinate plus 1 \cr
#'   labels \tab 1 \tab `1..nLabels` count; `0`, negative labels, `NA`
#'     and labels above `nLabels` are background; row `l` of a per-label
#'     result belongs to label `l` \cr
#'   `SpatRaster` cells \tab 1 \tab terra numbers its cells row by row,
#'     from the top left; matrix row `i`, column `j` of a layer is raster
#'     row `i`, column `j`. For a `SpatRaster` mask [samplePixels()] returns
#'     terra's cell numbers, sorted; for a matrix, column-major indices.
#'     [labelStats()] gives centroids of a `SpatRaster` also as map
#'     coordinates of cell centres, `x = xmin + (col - 0.5) * xres`,
#'     `y = ymax - (row - 0.5) * yres` \cr
#' }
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
#' @keywords internal
#' @useDynLib quilvane, .registration = TRUE
#' @importFrom Rcpp evalCpp
"_PACKAGE"
