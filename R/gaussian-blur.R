#' Gaussian blur
#'
#' Smooths an image with a normalised Gaussian kernel of standard deviation
#' `sigma`, truncated at a radius of r = `ceiling(3 * sigma)` pixels and
#' applied separably: first down every column (along the row index), then
#' across the columns.
#'
#' @section Borders:
#' Near the edges the kernel reaches up to r pixels beyond the image.
#' `border` says what it finds there, shown for one row `a b c d` of the
#' image (the image between the bars):
#'
#' | border | padding | as numpy.pad |
#' |---|---|---|
#' | `"reflect"` (the default) | `d c b a | a b c d | d c b a` | `"symmetric"` |
#' | `"mirror"` | `d c b | a b c d | c b a` | `"reflect"` |
#' | `"nearest"` | `a a a | a b c d | d d d` | `"edge"` |
#' | `"constant"` | `v v v | a b c d | v v v`, v = `value` | `"constant"` |
#' | `"wrap"` | `b c d | a b c d | a b c` (periodic) | `"wrap"` |
#' | `"valid"` | none: the result is smaller | |
#'
#' With the four padding borders the result is, bit for bit, the valid-mode
#' blur of the image padded by r pixels on every side, the reflections
#' repeated as often as needed when r exceeds the image size (as numpy.pad
#' repeats them; a single row or column mirrors onto itself). `"wrap"`
#' takes row and column indices modulo the image size. These five keep the
#' size of the image. `"valid"` computes only the pixels whose whole
#' `(2r + 1) x (2r + 1)` neighbourhood lies inside the image: the result
#' has `2r` rows and `2r` columns fewer, and its pixel `[i, j]` is centred
#' on input pixel `[i + r, j + r]`.
#'
#' @section Exact results:
#' The weights are `exp(-d^2 / (2 * sigma^2))` for the offsets
#' `d = -r, ..., r`, each divided by their sum. Every sum is accumulated in
#' tap order from `+0` with each product and sum rounded by itself (no fused
#' multiply-add), so results are bit-for-bit reproducible across builds and
#' machines, and no pixel of the result is `-0`. Normalising makes the
#' weights sum to 1 only up to rounding: a constant image of ones becomes
#' `1 - 2^-52`.
#'
#' `sigma` must be a single finite number `>= 0` with `ceiling(3 * sigma)`
#' below \eqn{2^{30}}. `sigma = 0`, and any `sigma` so small that
#' `2 * sigma^2` is 0, returns the image unchanged (as doubles). With a
#' padding border, a `sigma` whose padded image would not fit in memory
#' (sides above \eqn{2^{31} - 1} pixels, or more cells than one R vector or
#' the machine's memory holds) is an error.
#'
#' @section Missing values:
#' With `na.rm = FALSE`, a pixel whose neighbourhood (in the padded image)
#' holds an `NA` or `NaN` is `NA` or `NaN` in the result; where both kinds
#' meet, the row pass keeps the one nearest the top of the window and the
#' column pass the one nearest its right. With `na.rm = TRUE`, a pixel whose
#' neighbourhood holds no missing value is exactly the `na.rm = FALSE`
#' result; every other pixel is the normalised convolution `B(x0) / B(w)`,
#' where `x0` is the padded image with its missing values set to 0, `w` is 1
#' at its other pixels and 0 at the missing ones, and `B` is the blur; it is
#' `NA` where `B(w)` is 0 (no weight met a value). `border = "constant"` with
#' `value = NA` pads with missing values, which `na.rm = TRUE` then leaves
#' out.
#'
#' @param image A numeric or logical matrix (integer and logical values are
#'   converted to double), a 3-d array, blurred slice by slice, or a terra
#'   `SpatRaster`, blurred layer by layer.
#' @param sigma Standard deviation of the Gaussian, in pixels.
#' @param border One of `"reflect"`, `"mirror"`, `"nearest"`, `"constant"`,
#'   `"wrap"` or `"valid"` (see Borders).
#' @param value The pixel value all round the image for `border =
#'   "constant"`: a single number, `NA` included.
#' @param na.rm `TRUE` to leave missing values out of every neighbourhood
#'   (see Missing values), `FALSE` to let them spread.
#' @param wrap Deprecated: `wrap = TRUE` is `border = "wrap"`, `wrap =
#'   FALSE` is `border = "valid"`. A logical given as the third argument is
#'   taken as `wrap` too. Either gives a deprecation warning.
#' @return The blurred image in the form of `image`: a double matrix
#'   without dimnames, a 3-d array, or a `SpatRaster` with the resolution,
#'   coordinate reference system and layer names of `image`. With
#'   `border = "valid"` it is `2r` rows and columns smaller (a raster's
#'   extent shrinks by r cells on every side); with any other border it has
#'   the size of `image`. An image too small for the kernel (no rows or
#'   columns, or with `"valid"` `2r` rows or columns or fewer) is an error,
#'   "image is smaller than the blur kernel".
#' @seealso [tiledGaussianBlur()] for images blurred band by band, with the
#'   same bits.
#' @examples
#' # An impulse spreads into the product of the kernel weights
#' impulse <- matrix(0, 7, 7)
#' impulse[4, 4] <- 1
#' round(gaussianBlur(impulse, sigma = 1), 4)
#'
#' # Borders: the first row of a blurred ramp 1, 2, ..., 8. "constant" pulls
#' # the ends towards its value 0 and "wrap" mixes the two ends; the others
#' # stay near the ramp.
#' ramp <- matrix(1:8, 8, 8, byrow = TRUE)
#' for (border in c("reflect", "mirror", "nearest", "constant", "wrap")) {
#'   cat(format(border, width = 9), round(gaussianBlur(ramp, 1, border)[1, ], 2), "\n")
#' }
#' dim(gaussianBlur(ramp, 1, "valid"))   # 2 x 2: r = 3 cut from every side
#'
#' # Missing values: left out of every neighbourhood with na.rm = TRUE
#' holes <- volcano
#' holes[30:40, 20:30] <- NA
#' sum(is.na(gaussianBlur(holes, 2)))                 # the hole grows
#' sum(is.na(gaussianBlur(holes, 2, na.rm = TRUE)))   # the hole is filled
#'
#' # The volcano before and after
#' smooth <- gaussianBlur(volcano, sigma = 4)
#' op <- par(mfrow = c(1, 2), mar = c(1, 1, 2, 1))
#' image(volcano, col = terrain.colors(64), axes = FALSE, main = "volcano")
#' image(smooth, col = terrain.colors(64), axes = FALSE, main = "sigma = 4")
#' par(op)
#' @export
gaussianBlur <- function(image, sigma, border = "reflect", value = 0, na.rm = FALSE, wrap) {
  border <- borderFromWrap(border, if (!missing(wrap)) wrap, !missing(wrap))
  dims <- dim(image)[1:2]
  settings <- blurSettings(sigma, border, value, na.rm, if (is.null(dims)) c(1, 1) else dims)
  layers <- imageLayers(image)
  if (settings$identity) {
    unchanged <- lapply(layers$layers, function(m) {
      storage.mode(m) <- "double"
      m
    })
    return(restoreLayers(unchanged, layers, keepDimnames = TRUE))
  }
  results <- lapply(layers$layers, function(m) blurLayer(m, settings))
  restoreLayers(results, layers, shift = if (settings$border == "valid") settings$radius else 0L)
}

# One matrix blurred as `settings` (from blurSettings()) say.
blurLayer <- function(m, settings) {
  if (settings$naRm) {
    blurOmittingMissing(m, settings$sigma, settings$radius, settings$border, settings$value, settings$detection)
  } else {
    blurWithBorder(m, settings$sigma, settings$radius, settings$border, settings$value)
  }
}
