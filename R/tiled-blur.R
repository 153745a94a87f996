#' Gaussian blur of a large image, band by band
#'
#' Blurs an image as the whole-image Gaussian blur does, reading it band by
#' band and running the bands under the current `future` plan (see
#' [tiles]). The result is identical, bit for bit, to the blur of the whole
#' image.
#'
#' Each band of output rows is computed in valid mode from its input rows
#' extended by a halo of r = `ceiling(3 * sigma)` pixels on every side: the
#' valid-mode blur of that haloed band performs exactly the operations, in
#' the same order, that the whole-image blur performs for those output
#' pixels. In wrap mode the halo wraps around the image edges, as the
#' whole-image blur does (as often as needed when r exceeds the image size),
#' and the result has the size of the image. In valid mode the bands cover
#' the result, which is the `(nrow - 2r) x (ncol - 2r)` interior of the
#' image; a writer is told its position `(r, r)` in the image.
#'
#' A band of `h` output rows reads `h + 2r` full input rows, so bands should
#' be tall compared with the radius; bands thinner than the radius work too,
#' only more slowly. The band height is at most `tileRows`, and smaller when
#' a band (input with halo and output) would not fit the memory budget set
#' by `options(quilvane.bandBytes =)` (128 MB by default). A matrix image
#' without `output`, under the sequential plan, is blurred whole, which
#' gives the same bits faster.
#'
#' `sigma` must give a radius from 0 to \eqn{2^{30} - 1}, or be `NA` or
#' `NaN` (every pixel of the result is then `NA` or `NaN`, as in the
#' whole-image blur); a `sigma` that the blur refuses (one of `-1/3` or less,
#' or with a radius of \eqn{2^{30}} or more) gives its error, and an
#' infinite `sigma` or one whose `ceiling(3 * sigma)` lies outside
#' \eqn{-2^{30}} to \eqn{2^{31} - 1} is an error here too.
#'
#' @param image The image: a numeric matrix or an [imageReader()] (such as
#'   a [terraReader()]).
#' @param sigma Standard deviation of the Gaussian, in pixels.
#' @param wrap `TRUE` for periodic borders (the result has the size of the
#'   image), `FALSE` for valid mode (only pixels whose whole neighbourhood
#'   lies in the image).
#' @param tileRows Largest number of result rows in a band: a positive whole
#'   number.
#' @param tileCols A positive whole number, checked and otherwise ignored:
#'   bands span the full width of the image, which is how raster files are
#'   stored and read fastest. Kept so that existing calls keep working.
#' @param output `NULL` to return the result as a matrix, or an
#'   [imageWriter()] (such as a [terraWriter()]) that receives it band by
#'   band.
#' @return The blurred image as a double matrix without dimnames, or, with a
#'   writer, the value of the writer's `finish()`.
#' @seealso [tiles], [imageReader()], [imageWriter()].
#' @examples
#' tiled <- tiledGaussianBlur(volcano, sigma = 2, tileRows = 25)
#' dim(tiled)
#' inner <- tiledGaussianBlur(imageReader(function(rows, cols) volcano[rows, cols],
#'                                        nrow(volcano), ncol(volcano)),
#'                            sigma = 2, wrap = FALSE, tileRows = 25)
#' identical(inner, gaussianBlur(volcano, sigma = 2, wrap = FALSE))
#' @export
tiledGaussianBlur <- function(image, sigma, wrap = TRUE, tileRows = 1024L, tileCols = tileRows,
                              output = NULL) {
  source <- asSource(image)
  checkArg(sigma, "number", "sigma")
  checkArg(wrap, "flag", "wrap")
  tileRows <- checkArg(tileRows, "positiveCount", "tileRows")
  checkArg(tileCols, "positiveCount", "tileCols")
  radius <- blurRadius(sigma)
  outRows <- if (wrap) source$nrow else source$nrow - 2 * radius
  outCols <- if (wrap) source$ncol else source$ncol - 2 * radius
  if (outRows <= 0 || outCols <= 0) stop("image is smaller than the blur kernel")
  sink <- asSink(output)
  if (is.null(output) && source$access == "memory" && planCapability() == "session") {
    return(gaussianBlur(source$matrix, sigma, wrap))
  }
  inputCols <- source$ncol + if (wrap) 2 * radius else 0
  height <- bandHeight(outRows, tileRows, inputCols, outCols, halo = 2 * radius)
  offset <- if (wrap) 0L else radius
  runTiled(list(image = source), planBands(outRows, height, outCols), blurWindow, blurBand,
           args = list(sigma = sigma, wrap = wrap, radius = radius, nrow = source$nrow,
                       ncol = source$ncol, halo = 2 * radius),
           sink = sink, result = list(nrow = outRows, ncol = outCols, rowOffset = offset, colOffset = offset),
           geometry = source$geometry, kernel = "gaussianBlur")
}

# A band reads its rows and columns plus the halo on every side; a
# full-width band reads the full width of the image (plus the wrapped halo
# columns in wrap mode).
blurWindow <- function(band, args) {
  list(rows = haloIndices(band$rowOffset, band$nrow, args$radius, args$nrow, args$wrap),
       cols = haloIndices(band$colOffset, band$ncol, args$radius, args$ncol, args$wrap))
}

blurBand <- function(blocks, band, args) .Call(`_quilvane_gaussianBlur`, blocks$image, args$sigma, FALSE)

# The 1-based input indices that an output band starting at 0-based offset
# `start` with `size` pixels reads along one dimension: `radius` more on each
# side, wrapped around the image of `extent` pixels in wrap mode. In valid
# mode output pixel i sits on input pixel i + radius, so the haloed band
# starts at the output offset itself.
haloIndices <- function(start, size, radius, extent, wrap) {
  if (!wrap) return(start + seq_len(size + 2L * radius))
  # Doubles, since start + size + radius may pass the 32-bit range.
  as.integer((start - radius + seq.int(0, length.out = size + 2 * radius)) %% extent + 1)
}

# The blur radius ceiling(3 * sigma), formed as the blur forms it: one
# rounded product, then the ceiling. A NaN sigma has no radius: the blur then
# makes every pixel NaN from that pixel alone, in both modes keeping the
# image size, so its bands need no halo. A radius that makes the blur fail
# before it looks at the image is handed to the blur itself, so that its
# error is the one reported; other sigmas without a radius have no tiled
# blur.
blurRadius <- function(sigma) {
  radius <- ceiling(3 * sigma)
  if (is.na(radius)) return(0L)
  if (radius >= 0 && radius < 2^30) return(as.integer(radius))
  if (radius >= -2^30 && radius <= .Machine$integer.max) {
    .Call(`_quilvane_gaussianBlur`, matrix(0, 1L, 1L), sigma, FALSE)
  }
  stop("sigma must be finite, with ceiling(3 * sigma) between -2^30 and 2^31 - 1")
}
