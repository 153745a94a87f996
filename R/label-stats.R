#' Per-label sums
#'
#' Adds up, for every label `1..nLabels`, the values of the elements that carry
#' that label. `labels` and `values` are read in parallel in storage order, so a
#' label matrix and an image of the same size give the sum of the pixel values
#' of each labelled object.
#'
#' Labels outside `1..nLabels` are ignored: `0` (background), negative labels,
#' `NA` and labels above `nLabels`. Their values are never looked at.
#'
#' By default (`exact = TRUE`) each sum is the exact sum of the label's
#' values, rounded once to the nearest double (ties to even): it does not
#' depend on the order of the values, so whole and tiled images
#' ([tiledLabelSums()]), shuffled pixels and every `future` plan give the
#' same bits, and `1e16 + 1 - 1e16` sums to 1. A label whose values include
#' `NA` gives `NA` (even if they include `NaN` too), one with `NaN`, or
#' with both `Inf` and `-Inf`, `NaN`.
#'
#' `exact = FALSE` gives the plain left-to-right double-precision sum,
#' starting from `+0`, of the values of each label in increasing index
#' order: reproducible for the same input, but dependent on the order of
#' the values (another order, such as bands of a tiled run or pixels
#' shuffled, can change the last bits), and a label whose values include
#' `NA` or `NaN` gives the kind of the last one met. Only the whole-image
#' sums take it: a raster read band by band has exact sums.
#'
#' `labels` and `values` must describe the same pixels: the same dim when
#' both have one, the same length otherwise. With `na.rm = TRUE` missing
#' values (`NA` and `NaN`) are skipped; the sums are then bit for bit those
#' with the missing values set to 0.
#'
#' @section Layers:
#' `labels` may also be a single-layer `terra::SpatRaster` or a 3-d array
#' of one slice, and `values` a `SpatRaster` or 3-d array of several layers:
#' each layer is summed over the same labels, and the result is a matrix
#' with one row per label and one column per layer, named after the layers.
#'
#' @section Rasters:
#' When `labels` and `values` are both `SpatRaster`s they must have the same
#' geometry: the same number of rows and columns, extent, resolution and
#' coordinate reference system, as `terra::compareGeom()` compares them (a
#' raster without a coordinate reference system is taken to be in the
#' other's). A file-backed `SpatRaster` that terra would not hold in memory
#' (`terra::mem_info()`; `terra::terraOptions(todisk = TRUE)` says so for
#' every raster) is read band by band through [tiledLabelSums()], under the
#' current `future` plan, with the same exact sums.
#'
#' @param labels Integer vector or matrix of labels (or a single-layer
#'   `SpatRaster` or 3-d array); other numeric and logical types are
#'   converted to integer. Labels must be whole numbers (or `NA`): a
#'   fractional label is an error, so round or classify such values first.
#'   A matrix is read in storage order.
#' @param values Numeric vector or matrix of values, read in storage order,
#'   or a `SpatRaster` or 3-d array of one or more layers.
#' @param nLabels Number of labels, the length of the result: a single whole
#'   number >= 0. `NULL`, the default, takes the largest label present (0
#'   when there is none).
#' @param na.rm Whether to skip missing values.
#' @param exact Whether to give exact sums rounded once (the default), or,
#'   with `FALSE`, the sequential sums in index order.
#' @return A double vector of length `nLabels` whose element `l` is the sum of
#'   the values labelled `l` (0 for a label that does not occur); for
#'   `values` of several layers, an `nLabels` x layers matrix.
#' @seealso [tiledLabelSums()], the same sums read band by band;
#'   [labelStats()] for a table of counts, centroids, sums and means;
#'   [labelMoments()] for pixel counts and coordinate sums.
#' @examples
#' labels <- matrix(c(1L, 0L, 2L, 1L, 2L, 3L), nrow = 2)
#' values <- matrix(c(0.5, 100, 1, 2, 4, 8), nrow = 2)
#' labelSums(labels, values, nLabels = 2)
#'
#' # A missing value makes its label's sum NA, unless it is skipped
#' values[1] <- NA
#' labelSums(labels, values)
#' labelSums(labels, values, na.rm = TRUE)
#'
#' # Exact sums do not depend on the order of the values
#' labelSums(c(1L, 1L, 1L), c(1e16, 1, -1e16))
#' labelSums(c(1L, 1L, 1L), c(1e16, 1, -1e16), exact = FALSE)
#'
#' # Total elevation per 20 m band of the volcano
#' bands <- matrix(as.integer(volcano %/% 20) - 3L, nrow(volcano))
#' labelSums(bands, volcano)
#' @export
labelSums <- function(labels, values, nLabels = NULL, na.rm = FALSE, exact = TRUE) userFacing("labelSums", {
  na.rm <- checkArg(na.rm, "flag", "na.rm")
  exact <- checkArg(exact, "flag", "exact")
  checkLabelLayers(labels)
  if (goesBandByBand(list(labels, values))) return(tiledLabelSums(labels, values, nLabels, na.rm))
  checkSameGeometry(labels, values)
  labels <- labelLayer(pixelLayers(labels, "labels"))
  labels <- checkWholeLabels(labels)
  values <- pixelLayers(values, "values")
  checkSameShape(labels, values$layers[[1L]])
  nLabels <- labelCount(nLabels, labels)
  sums <- lapply(values$layers, function(layer) {
    if (exact) exactSumsOf(labels, layer, nLabels, na.rm) else sumsOf(labels, layer, nLabels, na.rm)
  })
  if (length(sums) == 1L) return(sums[[1L]])
  matrix(unlist(sums, use.names = FALSE), nLabels, length(sums), dimnames = list(NULL, values$names))
})

# The exact sums of one layer, rounded once.
exactSumsOf <- function(labels, values, nLabels, na.rm) {
  .Call(`_quilvane_labelExactSums`, labels, values, nLabels, na.rm)
}

# The sequential sums of one layer; missing values skipped by adding 0 in their place,
# which leaves every sum as it would be without them (sums start at +0).
sumsOf <- function(labels, values, nLabels, na.rm) {
  if (na.rm && anyNA(values)) values[is.na(values)] <- 0
  .Call(`_quilvane_labelSums`, labels, values, nLabels)
}

# nLabels as the routines take it; NULL stands for the largest label of a
# matrix, vector or SpatRaster (truncated, for a reader's matrix of
# doubles, as the routines convert labels).
labelCount <- function(nLabels, labels) {
  if (is.null(nLabels)) {
    if (inherits(labels, "SpatRaster")) {
      nLabels <- rasterLabelCount(labels[[1L]])
    } else {
      if (!is.atomic(labels)) stop("nLabels must be given when labels is an imageReader()", call. = FALSE)
      nLabels <- trunc(max(0L, labels, na.rm = TRUE))
    }
  }
  checkArg(nLabels, "count", "nLabels")
}

#' Per-label pixel counts and coordinate sums
#'
#' For every label `1..nLabels` of a label matrix, counts its pixels and sums
#' their row and their column coordinates: the zeroth and first raw moments of
#' each labelled object. Dividing the sums by the count gives the centroid.
#'
#' A pixel's coordinates are its 0-based row and column indices plus
#' `rowOffset` and `colOffset`. When the matrix is a tile of a larger image,
#' pass the tile's 0-based position as the offsets: the sums are then in the
#' coordinates of the whole image, and the results of disjoint tiles can be
#' added. With integer offsets and sums below \eqn{2^{53}} the added tile
#' results equal the whole-image result exactly.
#'
#' Labels outside `1..nLabels` are ignored: `0` (background), negative labels,
#' `NA` and labels above `nLabels`. Sums are accumulated pixel by pixel in
#' storage order (column by column), each coordinate formed as
#' `row + rowOffset` before it is added, so the result is exactly
#' reproducible.
#'
#' A file-backed `SpatRaster` that terra would not hold in memory is read
#' band by band, as [tiledLabelMoments()] reads it, with the same result.
#'
#' @param labels Integer matrix of labels, or a single-layer `SpatRaster`
#'   or 3-d array; numeric and logical matrices are converted to integer.
#'   Labels must be whole numbers (or `NA`). A vector without dimensions is
#'   an error.
#' @param nLabels Number of labels, the number of rows of the result: a
#'   single whole number >= 0. `NULL`, the default, takes the largest label
#'   present (0 when there is none).
#' @param rowOffset,colOffset Single finite numbers added to the 0-based row
#'   and column index of every pixel; fractional ones are used as they are,
#'   so 0.5 puts the coordinates at pixel centres.
#' @return A double matrix with `nLabels` rows and 3 columns, row `l` for
#'   label `l`:
#'   \describe{
#'     \item{column 1}{the number of pixels labelled `l`;}
#'     \item{column 2}{the sum of their row coordinates, `row + rowOffset`;}
#'     \item{column 3}{the sum of their column coordinates, `col + colOffset`.}
#'   }
#'   A label without pixels has zeros in all three columns.
#' @seealso [tiledLabelMoments()], the same moments read band by band;
#'   [labelStats()], which turns them into centroids; [labelSums()] for sums
#'   of pixel values.
#' @examples
#' labels <- matrix(c(1L, 0L, 2L, 1L, 2L, 3L), nrow = 2)
#' labelMoments(labels, nLabels = 2, rowOffset = 0.5, colOffset = 10)
#'
#' # Centroids (0-based row, column) of the volcano's 20 m elevation bands
#' bands <- matrix(as.integer(volcano %/% 20) - 3L, nrow(volcano))
#' m <- labelMoments(bands)
#' cbind(pixels = m[, 1], row = m[, 2] / m[, 1], col = m[, 3] / m[, 1])
#' @export
labelMoments <- function(labels, nLabels = NULL, rowOffset = 0, colOffset = 0) userFacing("labelMoments", {
  rowOffset <- checkArg(rowOffset, "coordOffset", "rowOffset")
  colOffset <- checkArg(colOffset, "coordOffset", "colOffset")
  checkLabelLayers(labels)
  if (goesBandByBand(list(labels))) return(bandMoments(labels, nLabels, 1024L, rowOffset, colOffset))
  labels <- labelLayer(imageLayers(labels, "labels"))
  labels <- checkWholeLabels(labels)
  nLabels <- labelCount(nLabels, labels)
  .Call(`_quilvane_labelMoments`, labels, nLabels, rowOffset, colOffset)
})

# Whether a label function reads its rasters band by band, through its tiled
# twin: when one of them is a SpatRaster that terra would not hold in memory
# (fitsInMemory()), twice over (its cells, and the routines' converted copy).
goesBandByBand <- function(inputs) {
  any(vapply(inputs, function(x) inherits(x, "SpatRaster") && !fitsInMemory(x, copies = 2L), logical(1)))
}

# The statistics of one band of labels for a list of layers of values
# (double or integer matrices, read as they are), sized by the labels the
# band holds: what a band sends back to the calling session. Offsets are
# the band's 0-based position, so that its coordinates are the image's.
bandStats <- function(labels, layers, nLabels, rowOffset, colOffset, na.rm, squares) {
  .Call(`_quilvane_labelBandStats`, labels, layers, nLabels, as.double(rowOffset), as.double(colOffset), na.rm,
        squares)
}

# Band tables and fold tables merged exactly into one fold table: the
# statistics of the labels present, as compact as the merge allows. Each
# exact sum is a double where it is one (every sum of the whole numbers of
# a camera's channels) and sparse digits otherwise, the counts of missing
# and infinite values are kept only where they are not zero, and the valid
# count is the cells less the missing values: about a third of the band
# table's size for 16-bit channels. mergeStats() reads fold tables as parts.
# With finish = TRUE, the finished statistics of the layers alone, as
# mergeStats() gives them, without the labels' own columns; the routine
# then first gives the memory that R has freed and the allocator still holds
# back to the system (glibc's malloc_trim()).
foldStats <- function(parts, nLabels, na.rm = FALSE, finish = FALSE) {
  .Call(`_quilvane_labelFoldStats`, parts, nLabels, na.rm, finish)
}

# Band results merged exactly: with finish = FALSE one band result, to fold
# the next into; with finish = TRUE the dense statistics of labels
# 1..nLabels, and per layer whether a label met a missing value that counts
# (`missing`, never with na.rm).
mergeStats <- function(parts, nLabels, na.rm, finish = FALSE) {
  merged <- .Call(`_quilvane_labelMergeStats`, parts, nLabels, na.rm, finish)
  if (!finish) return(merged)
  # Without na.rm, a label met a missing value where fewer values than
  # cells were valid.
  for (k in seq_along(merged$layers)) {
    merged$layers[[k]]$missing <- if (na.rm) logical(nLabels) else merged$layers[[k]]$valid < merged$n
  }
  merged
}
