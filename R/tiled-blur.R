#' Gaussian blur of a large image, band by band
#'
#' Blurs an image as [gaussianBlur()] does, with the same arguments and the
#' same checks, reading it band by band and running the bands under the
#' current `future` plan (see [tiles]). The result is identical, bit for
#' bit, to the whole-image blur, for every border and for `na.rm`.
#'
#' Each band of output rows is computed from its input rows extended by a
#' halo of `r_row` = `ceiling(truncate * sigma_row)` rows above and below,
#' across the full width of the image. The halo rows are read through the
#' border's padding: `"reflect"`, `"mirror"` and `"nearest"` map them into
#' the image as [gaussianBlur()] pads them, `"wrap"` reads them modulo the
#' image size (as often as needed when the radius exceeds the image size),
#' `"constant"` reads the part inside the image and fills the rest with
#' `value`. The band is then blurred with the valid border along its rows
#' and the call's border along its columns, which performs exactly the
#' operations, in the same order, that the whole-image blur performs for
#' those output pixels, `na.rm` and `na.policy` included. No halo columns
#' are read, so a radius larger than the image costs what the whole-image
#' blur costs. With `border = "valid"` the bands cover the result, which is
#' the `(nrow - 2 r_row) x (ncol - 2 r_col)` interior of the image; a
#' writer is told its position `(r_row, r_col)` in the image.
#'
#' A band of `h` output rows reads `h + 2 r_row` full input rows, so bands
#' should be tall compared with the radius; bands thinner than the radius
#' work too, only more slowly. The band height is at most `tileRows`, and
#' smaller when a band (input with halo and output) would not fit the
#' memory budget set by `options(quilvane.bandBytes =)` (128 MB by
#' default). A matrix image without `output`, under the sequential plan, is
#' blurred whole, which gives the same bits faster.
#'
#' @inheritParams gaussianBlur
#' @param image The image: a numeric matrix, a terra `SpatRaster` (a file
#'   on disk is read band by band by the workers, as a [terraReader()] reads
#'   it; one in memory is taken as a matrix) or an [imageReader()] (such as a
#'   [terraReader()]). A raster or reader of several layers is blurred layer
#'   by layer.
#' @param units `"cells"` (the default): `sigma` is in cells. `"map"` or
#'   `"m"`, for a `SpatRaster` or a [terraReader()] only: `sigma` is in the
#'   raster's map units or in metres, as for a `SpatRaster` in
#'   [gaussianBlur()], with the same cells, so the same bits.
#' @param tileRows Largest number of result rows in a band: a positive whole
#'   number. Bands span the full width of the image, which is how raster
#'   files are stored and read fastest.
#' @param output `NULL` to return the result in memory; the name of a
#'   raster file, written by a [terraWriter()] with its defaults; or an
#'   [imageWriter()] (such as a [terraWriter()]) that receives the result
#'   band by band. A result of several layers goes to one file of as many
#'   layers (`NULL`, a file name or a [terraWriter()]).
#' @return Without `output`, the blurred image in memory: a `SpatRaster`
#'   placed like the input when that is a `SpatRaster` or a [terraReader()]
#'   (as [gaussianBlur()] places it, the valid border included), with its
#'   layer names; a double matrix without dimnames otherwise. With a file
#'   name or a [terraWriter()], the `SpatRaster` of the written file; with
#'   another writer, the value of its `finish()`. A `sigma` so small that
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
tiledGaussianBlur <- function(image, sigma, border = "reflect", value = 0, na.rm = FALSE, truncate = 3,
                              na.policy = "all", units = "cells", tileRows = 1024L, output = NULL, wrap) userFacing("tiledGaussianBlur", sayOnce({
  border <- borderFromWrap(border, if (!missing(wrap)) wrap, !missing(wrap))
  layers <- layerSources(image)
  if (!is.null(layers)) {
    return(eachLayer(layers, output, function(source, output) {
      tiledGaussianBlur(source, sigma, border, value, na.rm, truncate, na.policy, units, tileRows, output)
    }))
  }
  source <- asSource(image)
  geometry <- source$geometry
  settings <- blurSettings(sigma, border, value, na.rm, truncate, na.policy, units, c(source$nrow, source$ncol),
                           geometry, noMapUnits = 'units must be "cells" unless image is a terraReader() (a matrix or reader has no map units)')
  tileRows <- checkArg(tileRows, "positiveCount", "tileRows")
  sink <- asSink(output)
  radius <- settings$radius
  valid <- settings$border == "valid"
  offset <- if (valid) radius else c(0L, 0L)
  if (is.null(output) && source$access == "memory" && planCapability() == "sequential") {
    return(placeResult(blurMatrix(source$matrix, settings), geometry, offset[1], offset[2]))
  }
  outRows <- if (valid) source$nrow - 2 * radius[1] else source$nrow
  outCols <- if (valid) source$ncol - 2 * radius[2] else source$ncol
  height <- bandHeight(outRows, tileRows, source$ncol, outCols, halo = 2 * radius[1])
  if (height < outRows && !valid) {
    checkBandSize(height + 2 * radius[1], source$ncol, settings$border, c(source$nrow, source$ncol), radius[1])
  }
  # halo: the columns a stripe of the forked in-memory plan reads beyond its
  # own on each side, twice.
  args <- c(settings, list(nrow = source$nrow, ncol = source$ncol, outRows = outRows, outCols = outCols,
                           halo = 2 * radius[2]))
  result <- runTiled(list(image = source), planBands(outRows, height, outCols), blurWindow, blurBand, args = args,
                     sink = sink, result = list(nrow = outRows, ncol = outCols, rowOffset = offset[1],
                                                colOffset = offset[2]),
                     geometry = geometry, kernel = "gaussianBlur", byRow = TRUE)
  if (is.null(output)) placeResult(result, geometry, offset[1], offset[2]) else result
}))

# What a band reads along one axis of `extent` input and `outExtent` output
# pixels, as 0-based positions relative to the image (some outside it, by up
# to `radius`; doubles, since they may pass the 32-bit range), the border
# the routine then applies along that axis, and which of the routine's
# output pixels along it the band keeps (NULL: all). A band that spans the
# axis reads the image along it and lets the routine pad it with the call's
# border; one that does not reads its halo as well, padded here, and the
# routine blurs it in valid mode. In valid mode output pixel i sits on input
# pixel i + radius, so the band's window starts at the output offset
# itself.
#
# The routine's first pass, along the rows, runs over every column it is
# given, so a halo of columns costs a whole first pass per column. A band
# (a stripe of whole columns) whose padded columns would outnumber the
# image's reads the image's columns instead, lets the routine pad them and
# keeps its own output columns (`wholeIfWider`): at most a whole-image blur
# per band, where the halo would cost far more at a radius larger than the
# image.
bandAxis <- function(start, size, radius, extent, outExtent, border, wholeIfWider = FALSE) {
  if (border == "valid") {
    return(list(positions = positions(start, start + size + 2 * radius - 1), border = "valid", keep = NULL))
  }
  if (start == 0 && size == outExtent) return(list(positions = positions(0, extent - 1), border = border, keep = NULL))
  if (wholeIfWider && size + 2 * radius >= extent) {
    return(list(positions = positions(0, extent - 1), border = border, keep = start + seq_len(size)))
  }
  list(positions = positions(start - radius, start + size + radius - 1), border = "valid", keep = NULL)
}

bandAxes <- function(band, args) {
  list(rows = bandAxis(band$rowOffset, band$nrow, args$radius[1], args$nrow, args$outRows, args$border),
       cols = bandAxis(band$colOffset, band$ncol, args$radius[2], args$ncol, args$outCols, args$border,
                       wholeIfWider = TRUE))
}

# The 1-based indices into the image that a band reads: positions mapped
# through the border's padding, or, for "constant", only those inside the
# image (blurBand() fills the rest).
blurWindow <- function(band, args) {
  axes <- bandAxes(band, args)
  list(rows = windowIndices(axes$rows$positions, args$nrow, args$border),
       cols = windowIndices(axes$cols$positions, args$ncol, args$border))
}

windowIndices <- function(j, extent, border) {
  if (border == "valid") return(as.integer(j + 1))
  if (border == "constant") return(as.integer(j[j >= 0 & j < extent] + 1))
  padIndex(j, extent, border)
}

# A band's blur. With args$byRow the window and the result are row by row
# (their dim is columns x rows), as the file is stored; the routine blurs
# that layout with the same operations, so the bits are the same.
blurBand <- function(blocks, band, args) {
  window <- blocks$image
  axes <- bandAxes(band, args)
  byRow <- isTRUE(args$byRow)
  if (args$border == "constant") {
    window <- if (byRow) {
      fillConstant(window, axes$cols$positions, axes$rows$positions, args$ncol, args$nrow, args$value)
    } else {
      fillConstant(window, axes$rows$positions, axes$cols$positions, args$nrow, args$ncol, args$value)
    }
  }
  result <- blurMatrix(window, args, axes$rows$border, axes$cols$border, byRow = byRow)
  if (is.null(axes$cols$keep)) return(result)
  if (byRow) result[axes$cols$keep, , drop = FALSE] else result[, axes$cols$keep, drop = FALSE]
}
