#' Gaussian blur of a large image, band by band
#'
#' Blurs an image as [gaussianBlur()] does, with the same arguments and the
#' same checks, reading it band by band and running the bands under the
#' current `future` plan (see [tiles]). The result is identical, bit for
#' bit, to the whole-image blur, for every border and for `na.rm`.
#'
#' Each band of output rows is computed in valid mode from its input rows
#' extended by a halo of r = `ceiling(3 * sigma)` pixels on every side, read
#' through the border's padding: `"reflect"`, `"mirror"` and `"nearest"` map
#' the halo's rows and columns into the image as [gaussianBlur()] pads them,
#' `"wrap"` wraps them around the image (as often as needed when r exceeds
#' the image size), `"constant"` reads the part inside the image and fills
#' the rest with `value`. The valid-mode blur of that padded band performs
#' exactly the operations, in the same order, that the whole-image blur
#' performs for those output pixels; with `na.rm = TRUE` each band computes
#' the same normalised convolution from its padded window. With `border =
#' "valid"` the bands cover the result, which is the `(nrow - 2r) x (ncol -
#' 2r)` interior of the image; a writer is told its position `(r, r)` in the
#' image.
#'
#' A band of `h` output rows reads `h + 2r` full input rows, so bands should
#' be tall compared with the radius; bands thinner than the radius work too,
#' only more slowly. The band height is at most `tileRows`, and smaller when
#' a band (input with halo and output) would not fit the memory budget set
#' by `options(quilvane.bandBytes =)` (128 MB by default). A matrix image
#' without `output`, under the sequential plan, is blurred whole, which
#' gives the same bits faster.
#'
#' @inheritParams gaussianBlur
#' @param image The image: a numeric matrix or an [imageReader()] (such as
#'   a [terraReader()]).
#' @param tileRows Largest number of result rows in a band: a positive whole
#'   number.
#' @param tileCols A positive whole number, checked and otherwise ignored:
#'   bands span the full width of the image, which is how raster files are
#'   stored and read fastest. Kept so that existing calls keep working.
#' @param output `NULL` to return the result as a matrix, or an
#'   [imageWriter()] (such as a [terraWriter()]) that receives it band by
#'   band.
#' @return The blurred image as a double matrix without dimnames, or, with a
#'   writer, the value of the writer's `finish()`. A `sigma` so small that
#'   the blur is the identity gives the image as doubles.
#' @seealso [gaussianBlur()] for the whole-image blur and the borders;
#'   [tiles], [imageReader()], [imageWriter()].
#' @examples
#' tiled <- tiledGaussianBlur(volcano, sigma = 2, tileRows = 25)
#' identical(tiled, gaussianBlur(volcano, sigma = 2))   # TRUE
#'
#' # Read through a reader, band by band, with the valid border
#' reader <- imageReader(function(rows, cols) volcano[rows, cols], nrow(volcano), ncol(volcano))
#' inner <- tiledGaussianBlur(reader, sigma = 2, border = "valid", tileRows = 25)
#' dim(inner)                                              # 75 x 49
#' identical(inner, gaussianBlur(volcano, sigma = 2, border = "valid"))   # TRUE
#'
#' # Missing values left out, from a reader
#' holes <- volcano
#' holes[30:40, 20:30] <- NA
#' filled <- tiledGaussianBlur(imageReader(function(rows, cols) holes[rows, cols], 87, 61),
#'                             sigma = 2, na.rm = TRUE, tileRows = 10)
#' identical(filled, gaussianBlur(holes, sigma = 2, na.rm = TRUE))   # TRUE
#' @export
tiledGaussianBlur <- function(image, sigma, border = "reflect", value = 0, na.rm = FALSE, tileRows = 1024L,
                              tileCols = tileRows, output = NULL, wrap) {
  border <- borderFromWrap(border, if (!missing(wrap)) wrap, !missing(wrap))
  source <- asSource(image)
  settings <- blurSettings(sigma, border, value, na.rm, c(source$nrow, source$ncol))
  tileRows <- checkArg(tileRows, "positiveCount", "tileRows")
  checkArg(tileCols, "positiveCount", "tileCols")
  sink <- asSink(output)
  if (is.null(output) && source$access == "memory" && planCapability() == "session") {
    return(gaussianBlur(source$matrix, settings$sigma, settings$border, settings$value, settings$naRm))
  }
  radius <- settings$radius
  valid <- settings$border == "valid"
  outRows <- if (valid) source$nrow - 2 * radius else source$nrow
  outCols <- if (valid) source$ncol - 2 * radius else source$ncol
  inputCols <- source$ncol + if (valid) 0 else 2 * radius
  height <- bandHeight(outRows, tileRows, inputCols, outCols, halo = 2 * radius)
  offset <- if (valid) radius else 0L
  args <- c(settings[c("sigma", "border", "value", "naRm", "identity", "radius", "detection")],
            list(nrow = source$nrow, ncol = source$ncol, halo = 2 * radius))
  runTiled(list(image = source), planBands(outRows, height, outCols), blurWindow, blurBand, args = args,
           sink = sink, result = list(nrow = outRows, ncol = outCols, rowOffset = offset, colOffset = offset),
           geometry = source$geometry, kernel = "gaussianBlur")
}

# A band reads its rows and columns plus the halo on every side, as
# 1-based indices into the image: mapped through the border's padding, or,
# for "constant", only the part inside the image (blurBand() fills the
# rest). In valid mode output pixel i sits on input pixel i + radius, so the
# haloed band starts at the output offset itself.
blurWindow <- function(band, args) {
  list(rows = haloIndices(band$rowOffset, band$nrow, args$radius, args$nrow, args$border),
       cols = haloIndices(band$colOffset, band$ncol, args$radius, args$ncol, args$border))
}

blurBand <- function(blocks, band, args) {
  window <- blocks$image
  if (args$identity) {
    storage.mode(window) <- "double"
    return(window)
  }
  if (args$border == "constant") {
    window <- fillConstant(window, haloPositions(band$rowOffset, band$nrow, args$radius),
                           haloPositions(band$colOffset, band$ncol, args$radius), args$nrow, args$ncol,
                           args$value)
  }
  if (args$naRm) return(validBlurOmittingMissing(window, args$sigma, args$detection))
  .Call(`_quilvane_gaussianBlur`, window, args$sigma, FALSE)
}

# The 0-based positions, relative to the image, of a band starting at
# 0-based output offset `start` with `size` pixels, `radius` more on each
# side; some lie outside the image, by up to `radius`. Doubles, since they
# may pass the 32-bit range.
haloPositions <- function(start, size, radius) {
  positions(start - radius, start + size + radius - 1)
}

# The 1-based indices that such a band reads along one dimension of
# `extent` pixels.
haloIndices <- function(start, size, radius, extent, border) {
  if (border == "valid") return(start + seq_len(size + 2L * radius))
  j <- haloPositions(start, size, radius)
  # "constant" reads the part inside the image; blurBand() places it.
  if (border == "constant") return(as.integer(j[j >= 0 & j < extent] + 1))
  padIndex(j, extent, border)
}
