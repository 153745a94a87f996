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
#' Each sum is the plain left-to-right double-precision sum, starting from
#' `+0`, of the values of that label in increasing index order. No
#' compensated or pairwise summation is used, so the result is exactly
#' reproducible, and a label whose values include `NA` or `NaN` gives `NA` or
#' `NaN` (the kind of the last one met wins).
#'
#' `values` should be at least as long as `labels`. A counted element that has
#' no value gets the warning "subscript out of bounds (index i >= vector size
#' n)" (`i` 0-based) and contributes `NA` to its label.
#'
#' @param labels Integer vector or matrix of labels; other numeric and logical
#'   types are converted to integer. A matrix is read in storage order.
#' @param values Numeric vector or matrix of values, read in storage order.
#' @param nLabels Number of labels, the length of the result. Defaults to the
#'   largest label present (0 when there is none). A negative `nLabels` is an
#'   error.
#' @return A double vector of length `nLabels` whose element `l` is the sum of
#'   the values labelled `l` (0 for a label that does not occur).
#' @seealso [labelMoments()] for pixel counts and centroids.
#' @examples
#' labels <- matrix(c(1L, 0L, 2L, 1L, 2L, 3L), nrow = 2)
#' values <- matrix(c(0.5, 100, 1, 2, 4, 8), nrow = 2)
#' labelSums(labels, values, nLabels = 2)
#'
#' # Total elevation per 20 m band of the volcano
#' bands <- matrix(as.integer(volcano %/% 20) - 3L, nrow(volcano))
#' labelSums(bands, volcano)
#' @export
labelSums <- function(labels, values, nLabels = max(0L, labels, na.rm = TRUE)) {
  .Call(`_quilvane_labelSums`, labels, values, nLabels)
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
#' @param labels Integer matrix of labels; numeric and logical matrices are
#'   converted to integer. A vector without dimensions is an error.
#' @param nLabels Number of labels, the number of rows of the result. Defaults
#'   to the largest label present (0 when there is none). A negative `nLabels`
#'   is an error.
#' @param rowOffset,colOffset Numbers added to the 0-based row and column
#'   index of every pixel.
#' @return A double matrix with `nLabels` rows and 3 columns, row `l` for
#'   label `l`:
#'   \describe{
#'     \item{column 1}{the number of pixels labelled `l`;}
#'     \item{column 2}{the sum of their row coordinates, `row + rowOffset`;}
#'     \item{column 3}{the sum of their column coordinates, `col + colOffset`.}
#'   }
#'   A label without pixels has zeros in all three columns.
#' @seealso [labelSums()] for sums of pixel values.
#' @examples
#' labels <- matrix(c(1L, 0L, 2L, 1L, 2L, 3L), nrow = 2)
#' labelMoments(labels, nLabels = 2, rowOffset = 0.5, colOffset = 10)
#'
#' # Centroids (0-based row, column) of the volcano's 20 m elevation bands
#' bands <- matrix(as.integer(volcano %/% 20) - 3L, nrow(volcano))
#' m <- labelMoments(bands)
#' cbind(pixels = m[, 1], row = m[, 2] / m[, 1], col = m[, 3] / m[, 1])
#' @export
labelMoments <- function(labels, nLabels = max(0L, labels, na.rm = TRUE),
                         rowOffset = 0, colOffset = 0) {
  .Call(`_quilvane_labelMoments`, labels, nLabels, rowOffset, colOffset)
}
