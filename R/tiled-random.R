#' Tie breaking of a large image, band by band
#'
#' Adds to every strictly positive pixel the jitter of the whole-image tie
#' breaking, reading the image band by band and running the bands under the
#' current `future` plan (see [tiles]). Each band is jittered with its own
#' 0-based position as offsets, which gives every pixel the jitter of its
#' position in the whole image, so the result is identical to tie breaking
#' of the whole image with the same `rowOffset` and `colOffset` (the
#' image's own position in a larger one, 0 by default).
#'
#' @inheritParams tiledGaussianBlur
#' @inheritParams breakTies
#' @param epsilon Scale of the jitter.
#' @param image The image: a numeric matrix, a terra `SpatRaster` or an
#'   [imageReader()] (such as a [terraReader()]), as for
#'   [tiledGaussianBlur()]; several layers are jittered layer by layer.
#' @return Without `output`, the jittered image in memory: a `SpatRaster`
#'   placed like the input when that is a `SpatRaster` or a [terraReader()],
#'   with its layer names; otherwise a double matrix (with the dimnames of
#'   `image` when it is a matrix; other attributes are not carried over).
#'   With a file name or a [terraWriter()], the `SpatRaster` of the written
#'   file; with another writer, the value of its `finish()`.
#' @seealso [breakTies()], the whole-image tie breaking; [tiles],
#'   [imageReader()], [imageWriter()].
#' @examples
#' jittered <- tiledBreakTies(volcano, epsilon = 1e-6, tileRows = 32)
#' anyDuplicated(jittered)
#' @export
tiledBreakTies <- function(image, epsilon, tileRows = 1024L, output = NULL,
                           rowOffset = 0L, colOffset = 0L) userFacing("tiledBreakTies", {
  layers <- layerSources(image)
  if (!is.null(layers)) {
    return(eachLayer(layers, output, function(source, output) {
      tiledBreakTies(source, epsilon, tileRows, output, rowOffset, colOffset)
    }))
  }
  source <- asSource(image)
  checkArg(epsilon, "number", "epsilon")
  rowOffset <- checkArg(rowOffset, "pixelOffset", "rowOffset")
  colOffset <- checkArg(colOffset, "pixelOffset", "colOffset")
  tileRows <- checkArg(tileRows, "positiveCount", "tileRows")
  sink <- asSink(output, dimnames = if (is.matrix(image)) dimnames(image))
  height <- bandHeight(source$nrow, tileRows, source$ncol, source$ncol)
  result <- runTiled(list(image = source), planBands(source$nrow, height, source$ncol), bandWindow, tiesBand,
                     args = list(epsilon = epsilon, rowOffset = rowOffset, colOffset = colOffset),
                     sink = sink, result = list(nrow = source$nrow, ncol = source$ncol, rowOffset = 0L,
                                                colOffset = 0L),
                     geometry = source$geometry, kernel = "breakTies")
  if (is.null(output)) placeResult(result, source$geometry) else result
})

tiesBand <- function(blocks, band, args) {
  .Call(`_quilvane_breakTies`, blocks$image, keyOffset(band$rowOffset, args$rowOffset),
        keyOffset(band$colOffset, args$colOffset), args$epsilon)
}

# The offset that keys a band's pixels: its position in the image plus the
# image's own offset, modulo 2^32 as the kernels add coordinates, so that
# every pixel meets the key it has in the whole image. -2^31 goes as
# NA_integer_, which carries that bit pattern.
keyOffset <- function(position, offset) {
  key <- (as.double(position) + offset) %% 2^32
  if (key >= 2^31) key <- key - 2^32
  if (key == -2^31) NA_integer_ else as.integer(key)
}

#' Pixel sampling of a large mask, band by band
#'
#' Draws the same reproducible sample of the set pixels of a mask inside a
#' window as the whole-image pixel sampling with the same offsets, reading only the
#' window, band by band, and running the bands under the current `future`
#' plan (see [tiles]). Each band is sampled with its own position as
#' offsets, so every pixel meets the variate of its position in the whole
#' image.
#'
#' The result holds 1-based linear (column-major) indices into the whole
#' mask, in increasing order, as the whole-image sampling returns them for a
#' window inside the mask. It is an integer vector when every index fits the
#' 32-bit range, as always for a mask that the whole-image sampling can take,
#' and a double vector otherwise (exact up to \eqn{2^{53}}).
#'
#' @param mask The mask: a logical matrix, a terra `SpatRaster` of one
#'   layer (read from its file by the workers when it is on disk) or an
#'   [imageReader()] returning logical windows, such as a [terraReader()] of
#'   one layer.
#' @param prob Selection probability: a set pixel is selected when `prob`
#'   exceeds its variate.
#' @param seed Seed of the sample.
#' @param rowStart,rowEnd,colStart,colEnd The window, 1-based and inclusive,
#'   by default the whole mask; it must lie inside the mask, and is empty
#'   when a start exceeds its end.
#' @param tileRows Largest number of window rows in a band.
#' @param rowOffset,colOffset The mask's 0-based position in a larger
#'   image, as for [samplePixels()]: every pixel draws the variate of its
#'   position plus these offsets.
#' @return The selected pixels' indices, an integer or double vector as
#'   described above.
#' @seealso [samplePixels()], the whole-image sampling; [tiles],
#'   [imageReader()].
#' @examples
#' mask <- volcano > 150
#' picked <- tiledSamplePixels(mask, prob = 0.01, seed = 42, tileRows = 30)
#' arrayInd(picked, dim(mask))
#' @export
tiledSamplePixels <- function(mask, prob, seed, rowStart = 1L, rowEnd = NULL, colStart = 1L,
                              colEnd = NULL, tileRows = 1024L, rowOffset = 0L,
                              colOffset = 0L) userFacing("tiledSamplePixels", {
  if (missing(seed)) {
    stop("seed is missing: give a single finite number, the key of the sample (the same seed draws the same pixels)",
         call. = FALSE)
  }
  source <- asSource(mask, "mask")
  checkArg(prob, "prob", "prob")
  checkArg(seed, "seed", "seed")
  rowOffset <- checkArg(rowOffset, "pixelOffset", "rowOffset")
  colOffset <- checkArg(colOffset, "pixelOffset", "colOffset")
  tileRows <- checkArg(tileRows, "positiveCount", "tileRows")
  if (is.null(rowEnd)) rowEnd <- source$nrow
  if (is.null(colEnd)) colEnd <- source$ncol
  window <- c(rowStart = rowStart, rowEnd = rowEnd, colStart = colStart, colEnd = colEnd)
  window <- vapply(names(window), function(name) checkArg(window[[name]], "count", name), integer(1))
  empty <- window[["rowStart"]] > window[["rowEnd"]] || window[["colStart"]] > window[["colEnd"]]
  if (empty) return(integer(0))
  if (window[["rowStart"]] < 1L || window[["rowEnd"]] > source$nrow ||
      window[["colStart"]] < 1L || window[["colEnd"]] > source$ncol) {
    stop("the window must lie inside the mask")
  }
  rows <- window[["rowEnd"]] - window[["rowStart"]] + 1L
  cols <- window[["colEnd"]] - window[["colStart"]] + 1L
  height <- bandHeight(rows, tileRows, cols, 0)
  bands <- planBands(rows, height, cols, offset = window[["rowStart"]] - 1L, colOffset = window[["colStart"]] - 1L)
  picked <- runTiled(list(mask = source), bands, bandWindow, sampleBand,
                     args = list(prob = prob, seed = seed, imageRows = source$nrow, rowOffset = rowOffset,
                                 colOffset = colOffset))
  indices <- sort(unlist(picked, use.names = FALSE))
  if (length(indices) == 0L) return(integer(0))
  if (indices[length(indices)] <= .Machine$integer.max) as.integer(indices) else indices
})

# Indices come back into the band; they are turned into indices of the
# whole image in doubles, which hold them exactly beyond the 32-bit range.
sampleBand <- function(blocks, band, args) {
  bandRows <- nrow(blocks$mask)
  picked <- .Call(`_quilvane_samplePixels`, blocks$mask, keyOffset(band$rowOffset, args$rowOffset),
                  keyOffset(band$colOffset, args$colOffset), 1L, bandRows, 1L, ncol(blocks$mask), args$prob,
                  args$seed)
  local <- picked - 1
  (band$rowOffset + local %% bandRows) + (band$colOffset + local %/% bandRows) * args$imageRows + 1
}

# The window of a band that reads its own pixels only.
bandWindow <- function(band, args) {
  list(rows = band$rowOffset + seq_len(band$nrow), cols = band$colOffset + seq_len(band$ncol))
}
