#' Gaussian blur
#'
#' Smooths an image with a normalised Gaussian kernel, separably: first
#' along the row index (down every column), then along the column index
#' (across the columns). Each axis has its own standard deviation (`sigma`
#' may give one for both, or one per axis in scipy's axis order: rows, then
#' columns) and its own radius, `ceiling(truncate * sigma)` pixels.
#'
#' @section Borders:
#' Near the edges the kernel reaches up to r pixels beyond the image, r
#' being the radius of the axis. `border` says what it finds there, shown
#' for one row `a b c d` of the image:
#'
#' | border | before the image | image | after the image | numpy.pad mode |
#' |---|---|---|---|---|
#' | `"reflect"` (the default) | `d c b a` | `a b c d` | `d c b a` | `"symmetric"` |
#' | `"mirror"` | `d c b` | `a b c d` | `c b a` | `"reflect"` |
#' | `"nearest"` | `a a a` | `a b c d` | `d d d` | `"edge"` |
#' | `"constant"` | `v v v`, v = `value` | `a b c d` | `v v v` | `"constant"` |
#' | `"wrap"` | `b c d` | `a b c d` | `a b c` | `"wrap"` |
#' | `"valid"` | none | `a b c d` | none | none: the result is smaller |
#'
#' The padding repeats as often as needed when r exceeds the image size (as
#' numpy.pad repeats it; a single row or column mirrors onto itself). The
#' first five borders keep the size of the image. `"valid"` computes only
#' the pixels whose whole `(2 r_row + 1) x (2 r_col + 1)` neighbourhood lies
#' inside the image: the result has `2 r_row` rows and `2 r_col` columns
#' fewer, and its pixel `[i, j]` is centred on input pixel
#' `[i + r_row, j + r_col]`.
#'
#' @section Definition:
#' For an axis of standard deviation `s` (in cells) and radius r, which is
#' `ceiling(truncate * s)` computed in doubles, the weights are formed
#' one rounded operation at a time: `den = (s + s) * s`, the raw weights
#' `raw[t] = exp(-(d * d) / den)` for `t = 0, ..., 2r` and `d = t - r`, their
#' sum `S` accumulated in the order of `t` from `+0`, and the weights
#' `w[t] = raw[t] / S`. An axis whose `den` is 0 (`s = 0`, or so small
#' that `2 s^2` underflows) is not blurred: its single weight is 1. When
#' neither axis is blurred, the image comes back unchanged (as doubles).
#'
#' The image is padded along the row index by `r_row` and along the column
#' index by `r_col` as the border says (above), and the padded image `P` is
#' blurred in valid mode in two passes, each summing its taps from `+0` in
#' the order of `t`, each product and sum rounded by itself (no fused
#' multiply-add):
#'
#' * along the row index, with the row axis' weights:
#'   `acc = acc + w_row[t] * P[i + t, j]`, giving `Q[i, j]`;
#' * then along the column index, with the column axis' weights:
#'   `acc = Q[i, j + t] * w_col[t] + acc`.
#'
#' So results are bit-for-bit reproducible across builds and machines, and,
#' since every sum starts at `+0`, no blurred pixel is `-0`. Normalising makes
#' the weights sum to 1 only up to rounding: at sigma 1 a constant image of
#' ones becomes `1 - 2^-52`. With equal sigmas and `truncate = 3` the result
#' is that of earlier versions of this function.
#'
#' `sigma` must be one or two finite numbers `>= 0` and `truncate` a finite
#' number `>= 0`, giving radii below \eqn{2^{30}}.
#'
#' @section Missing values:
#' With `na.rm = FALSE`, a pixel whose neighbourhood (in the padded image)
#' holds an `NA` or `NaN` is `NA` or `NaN` in the result; where both kinds
#' meet, the row pass keeps the one nearest the top of the window and the
#' column pass the one nearest its right. With `na.rm = TRUE`, a pixel whose
#' neighbourhood holds no missing value is exactly the `na.rm = FALSE`
#' result; every other pixel, a missing one included, is the normalised
#' convolution `B(x0) / B(w)` of the values in its neighbourhood, where `x0`
#' is the padded image with its missing values set to 0, `w` is 1 at its
#' other pixels and 0 at the missing ones, and `B` is the blur; it is `NA`
#' where `B(w)` is 0 (no weight met a value: no value within the radius).
#' So with `na.rm = TRUE` a missing pixel that has values in its
#' neighbourhood gets a value: holes are filled, and a raster's missing
#' cells outside its data are filled out to the radius from it.
#' `border = "constant"` with `value = NA` pads with missing values, which
#' `na.rm = TRUE` then leaves out.
#'
#' `na.policy` then says which pixels take the blurred value, as in terra's
#' `focal()`: `"all"` (the default) every pixel, so missing pixels are
#' filled as above; `"only"` only the pixels whose input pixel (the centre
#' of the neighbourhood) is missing, the others keeping their input value;
#' `"omit"` every pixel except those whose input pixel is missing, which
#' stay missing. `na.rm = TRUE, na.policy = "only"` fills the holes of an
#' image and leaves the rest of it untouched; `na.rm = TRUE, na.policy =
#' "omit"` blurs the values and keeps every missing pixel missing (a
#' raster's outline stays where it is). With `na.rm = FALSE` a missing
#' pixel stays missing under every policy, and `"only"` changes no pixel
#' that is not missing.
#'
#' @param image A numeric or logical matrix (integer and logical values are
#'   converted to double), a 3-d array, blurred slice by slice, or a terra
#'   `SpatRaster`, blurred layer by layer.
#' @param sigma Standard deviation of the Gaussian: one number for both
#'   axes, or two, along the rows (the row index, y) and then along the
#'   columns (the column index, x); in cells, or in map units or metres
#'   with `units = "map"` or `"m"`.
#' @param border One of `"reflect"`, `"mirror"`, `"nearest"`, `"constant"`,
#'   `"wrap"` or `"valid"` (see Borders).
#' @param value The pixel value all round the image for `border =
#'   "constant"`: a single number, `NA` included.
#' @param na.rm `TRUE` to leave missing values out of every neighbourhood:
#'   every pixel whose neighbourhood holds values, a missing one included,
#'   gets the normalised convolution of those values, and `na.policy` says
#'   which pixels keep it (see Missing values). `FALSE` to let missing
#'   values spread.
#' @param truncate The radius of each axis in standard deviations: a finite
#'   number `>= 0`; the radius is `ceiling(truncate * sigma)` cells. The
#'   default 3 gives 2 * 3 + 1 = 7 taps at sigma 1; scipy's
#'   `gaussian_filter()` takes 4 by default (its radius is
#'   `floor(truncate * sigma + 0.5)`, which equals ours where
#'   `truncate * sigma` is a whole number).
#' @param na.policy `"all"` (the default), `"only"` or `"omit"`: which
#'   pixels take the blurred value (see Missing values).
#' @param units `"cells"` (the default): `sigma` is in cells. `"map"` and
#'   `"m"`, for a `SpatRaster` only: `sigma` is in the raster's map units,
#'   or in metres, and becomes `sigma_y / dy` cells along the rows and
#'   `sigma_x / dx` along the columns, `dy` and `dx` being the cell's height
#'   and width in those units (one number is both `sigma_y` and `sigma_x`;
#'   of two, the first is `sigma_y`). With `"map"` they are `yres` and
#'   `xres`, as in terra's `focalMat()`: degrees on a lon/lat raster, which
#'   a message says. `"m"` takes a raster whose map units are metres (as
#'   `terra::linearUnits()` tells; any other is an error), where it is
#'   `"map"`, or a lon/lat raster, whose cells it measures at the middle
#'   latitude `phi` of its extent on the WGS84 ellipsoid: `dy = yres * pi /
#'   180 * a (1 - e^2) / w^(3/2)` and `dx = xres * pi / 180 * a cos(phi) /
#'   sqrt(w)`, the lengths of `yres` degrees of latitude and `xres` degrees
#'   of longitude there, with `w = 1 - e^2 sin^2(phi)`, `a = 6378137` m and
#'   `e^2 = f (2 - f)`, `f = 1 / 298.257223563`. One sigma for the whole
#'   raster: cells far from the middle latitude are narrower or wider in
#'   metres than the ones it is measured on.
#' @param filename,overwrite,wopt As in terra, for a `SpatRaster`: the file
#'   to write the result to (`""`, the default, for none), whether it may
#'   replace an existing file, and terra's write options (a list such as
#'   `list(datatype = "FLT8S", gdal = "COMPRESS=DEFLATE")`; see
#'   `terra::writeRaster()`). A result written to a file gets the cell type
#'   `terra::writeRaster()` gives, `terraOptions()`'s `datatype` (`"FLT4S"`
#'   unless set otherwise), which rounds the doubles of the result to
#'   single precision: `wopt = list(datatype = "FLT8S")` keeps every bit. A
#'   non-empty `filename` for a matrix or an array is an error. See Rasters
#'   in memory and on disk.
#' @param wrap Deprecated: `wrap = TRUE` is `border = "wrap"`, `wrap =
#'   FALSE` is `border = "valid"`. A logical given as the third argument is
#'   taken as `wrap` too. Either gives a deprecation warning.
#' @return The blurred image in the form of `image`: a double matrix
#'   without dimnames, a 3-d array, or a `SpatRaster` with the resolution,
#'   coordinate reference system and layer names of `image` (on the file
#'   written when there is one). With
#'   `border = "valid"` it is `2 r_row` rows and `2 r_col` columns smaller (a
#'   raster's extent shrinks by `r_row` cells at the top and bottom and
#'   `r_col` cells at the left and right); with any other border it has the
#'   size of `image`. An image too small for the kernel (no rows or
#'   columns, or with `"valid"` `2r` rows or columns or fewer along an axis
#'   of radius r) is an error, "image is smaller than the blur kernel".
#' @details
#' **Rasters in memory and on disk.** A `SpatRaster` is blurred in memory
#' when terra would process it in memory: `terra::mem_info(image, 4)` says
#' so, under `terra::terraOptions()` (`memfrac`, `memmax`, `todisk = TRUE`,
#' ...) and the same options given in `wopt`. The result is then written
#' as `terra::writeRaster(result, filename, overwrite, wopt = wopt)` writes
#' it when `filename` is given. Otherwise the raster is blurred layer by layer
#' through [tiledGaussianBlur()], band by band under the current `future`
#' plan, and written to `filename`, or to a temporary file in terra's
#' temporary directory when `filename` is `""`, as terra does; the result is
#' the `SpatRaster` on that file, with the same cells as the in-memory blur.
#'
#' **How a file is written.** Either way the file is written under a
#' temporary name beside `filename`, opened and checked in GDAL (its size,
#' layers, cell type, missing-value flag, scale and offset; a result in
#' memory is also read back whole), and only then renamed to `filename`,
#' replacing an existing file (with `overwrite = TRUE`) at that moment. A
#' write that fails (a full disk, the file size limit of the process, an
#' error or warning of GDAL) is an error that names its cause, and no file
#' appears under the name. A symbolic link at `filename`, or at a file GDAL
#' writes beside it (such as `<filename>.aux.xml`), is refused before any
#' work, also with `overwrite = TRUE`: the file it points to is never
#' written. An integer cell type writes the cells it cannot hold as missing
#' values, as `terra::writeRaster()` does, with one warning that counts
#' them. A run band by band that fails keeps its finished bands in
#' `<filename>.partial`: [tiledGaussianBlur()] with the same arguments and
#' `output = terraWriter(filename, datatype = , resume = TRUE)` (the cell
#' type and options the error names) computes only the others, and the same
#' `gaussianBlur()` call with `overwrite = TRUE` starts again.
#' @seealso [tiledGaussianBlur()] for images blurred band by band, with the
#'   same bits.
#' @examples
#' # An impulse spreads into the product of the kernel weights
#' impulse <- matrix(0, 7, 7)
#' impulse[4, 4] <- 1
#' round(gaussianBlur(impulse, sigma = 1), 4)
#'
#' # One sigma per axis: 0.5 along the rows, 1.5 along the columns
#' round(gaussianBlur(impulse, sigma = c(0.5, 1.5)), 3)
#'
#' # scipy's default radius: truncate = 4
#' dim(gaussianBlur(matrix(0, 20, 20), 1, "valid", truncate = 4))   # 12 x 12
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
#' # ... and only the hole changes with na.policy = "only"
#' filled <- gaussianBlur(holes, 2, na.rm = TRUE, na.policy = "only")
#' identical(filled[!is.na(holes)], as.double(holes[!is.na(holes)]))   # TRUE
#'
#' # The volcano before and after, drawn as terra draws a raster (row 1 at the top)
#' smooth <- gaussianBlur(volcano, sigma = 4)
#' op <- par(mfrow = c(1, 2), mar = c(1, 1, 2, 1))
#' image(t(volcano[nrow(volcano):1, ]), col = terrain.colors(64), axes = FALSE, main = "volcano")
#' image(t(smooth[nrow(smooth):1, ]), col = terrain.colors(64), axes = FALSE, main = "sigma = 4")
#' par(op)
#' @export
gaussianBlur <- function(image, sigma, border = "reflect", value = 0, na.rm = FALSE, truncate = 3,
                         na.policy = "all", units = "cells", filename = "", overwrite = FALSE, wopt = list(),
                         wrap) userFacing("gaussianBlur", sayOnce({
  border <- borderFromWrap(border, if (!missing(wrap)) wrap, !missing(wrap))
  dims <- dim(image)[1:2]
  geometry <- if (inherits(image, "SpatRaster")) rasterGeometry(image)
  settings <- blurSettings(sigma, border, value, na.rm, truncate, na.policy, units,
                           if (is.null(dims)) c(1, 1) else dims, geometry,
                           noMapUnits = 'units must be "cells" unless image is a terra SpatRaster (a matrix or array has no map units)')
  out <- rasterOutput(image, filename, overwrite, wopt)
  if (!is.null(out) && !out$inMemory) {
    writer <- rasterWriter(out)
    tiledAdvice("tiledGaussianBlur", writer)
    return(tiledGaussianBlur(image, sigma, settings$border, value, na.rm, truncate, na.policy, units,
                             output = writer))
  }
  writeResult(blurLayers(image, settings), out)
}))

blurLayers <- function(image, settings) {
  # A raster's cells go to the routine as terra stores them, row by row,
  # which spares a transpose each way.
  layers <- imageLayers(image, byRow = TRUE)
  results <- lapply(layers$layers, blurMatrix, settings = settings, byRow = isTRUE(layers$byRow))
  if (settings$identity) return(restoreLayers(results, layers, keepDimnames = TRUE))
  restoreLayers(results, layers, shift = if (settings$border == "valid") settings$radius else 0L)
}
