#' Gaussian blur
#'
#' Smooths an image with a normalised Gaussian kernel of standard deviation
#' `sigma`, truncated at a radius of `ceiling(3 * sigma)` pixels (r below) and applied
#' separably: first down every column (along the row index), then across the
#' columns.
#'
#' With `wrap = TRUE` the image is treated as periodic in both directions
#' (row and column indices are taken modulo the image size, as often as
#' needed when the kernel is wider than the image) and the result has the
#' size of the input. With `wrap = FALSE` only the pixels whose whole
#' `(2r + 1) x (2r + 1)` neighbourhood lies inside the image are computed: the
#' result has `2r` rows and `2r` columns fewer, and its pixel `[i, j]` is
#' centred on input pixel `[i + r, j + r]`.
#'
#' The weights are `exp(-d^2 / (2 * sigma^2))` for the offsets
#' `d = -r, ..., r`, each divided by their sum. Every sum is accumulated in
#' tap order from `+0` with each product and sum rounded by itself (no fused
#' multiply-add), so results are bit-for-bit reproducible across builds and
#' machines, and no pixel of the result is `-0`. Normalising makes the
#' weights sum to 1 only up to rounding: a constant image of ones becomes
#' `1 - 2^-52`.
#'
#' A pixel whose neighbourhood holds an `NA` or `NaN` is `NA` or `NaN` in the
#' result; where both kinds meet, the row pass keeps the one nearest the top
#' of the window and the column pass the one nearest its right. A `sigma` of
#' `NA` or `NaN` gives a result of the input's size that is entirely `NA` or
#' `NaN`; so does `sigma = 0`, whose only weight is `0 / 0`. A `sigma` in
#' `(-1/3, 0)` gives a single weight of 1, a copy of the image.
#'
#' @param image Numeric matrix; integer and logical matrices are converted to
#'   double. Dimnames are not carried over.
#' @param sigma Standard deviation of the Gaussian, in pixels.
#' @param wrap `TRUE` for periodic (wrap-around) borders, `FALSE` to keep
#'   only the fully covered region.
#' @return A double matrix: the size of `image` when `wrap` is `TRUE`,
#'   `2r` rows and columns smaller when it is `FALSE`. An image too small for
#'   the kernel (no rows or columns, or in valid mode `2r` rows or columns or
#'   fewer) is an error, "image is smaller than the blur kernel". A `sigma`
#'   of `-1/3` or less, or an infinite or huge one, gives the error "cannot
#'   create std::vector larger than max_size()".
#' @examples
#' # An impulse spreads into the product of the kernel weights
#' impulse <- matrix(0, 7, 7)
#' impulse[4, 4] <- 1
#' round(gaussianBlur(impulse, sigma = 1), 4)
#'
#' # The volcano before and after, and the valid region of the blur
#' smooth <- gaussianBlur(volcano, sigma = 4)
#' inner <- gaussianBlur(volcano, sigma = 4, wrap = FALSE)
#' dim(inner)
#' op <- par(mfrow = c(1, 2), mar = c(1, 1, 2, 1))
#' image(volcano, col = terrain.colors(64), axes = FALSE, main = "volcano")
#' image(smooth, col = terrain.colors(64), axes = FALSE, main = "sigma = 4")
#' par(op)
#' @export
gaussianBlur <- function(image, sigma, wrap = TRUE) {
  .Call(`_quilvane_gaussianBlur`, image, sigma, wrap)
}
