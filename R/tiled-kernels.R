#' Gaussian blur of a large image, tile by tile
#'
#' Blurs an image as the whole-image Gaussian blur does, reading it tile by
#' tile and running the tiles under the current `future` plan (see [tiles]).
#' The result is identical, bit for bit, to the blur of the whole image.
#'
#' Each output tile is computed in valid mode from its input tile extended by
#' a halo of r = `ceiling(3 * sigma)` pixels on every side: the valid-mode
#' blur of that haloed tile performs exactly the operations, in the same
#' order, that the whole-image blur performs for those output pixels. In wrap
#' mode the halo wraps around the image edges, as the whole-image blur does
#' (as often as needed when r exceeds the image size), and the result has the
#' size of the image. In valid mode the tiles cover the result, which is the
#' `(nrow - 2r) x (ncol - 2r)` interior of the image; a writer is told its
#' position `(r, r)` in the image.
#'
#' Each tile of `tileRows` x `tileCols` output pixels reads
#' `(tileRows + 2r) x (tileCols + 2r)` input pixels, so tiles should be large
#' compared with the radius; tiles smaller than the radius work too, only
#' more slowly.
#'
#' `sigma` must give a radius from 0 to \eqn{2^{30} - 1}, or be `NA` or
#' `NaN` (every pixel of the result is then `NA` or `NaN`, as in the
#' whole-image blur); a `sigma` that the blur refuses (one of `-1/3` or less,
#' or with a radius of \eqn{2^{30}} or more) gives its error, and an
#' infinite `sigma` or one whose `ceiling(3 * sigma)` lies outside
#' \eqn{-2^{30}} to \eqn{2^{31} - 1} is an error here too.
#'
#' @param image The image: a numeric matrix or an [imageReader()].
#' @param sigma Standard deviation of the Gaussian, in pixels.
#' @param wrap `TRUE` for periodic borders (the result has the size of the
#'   image), `FALSE` for valid mode (only pixels whose whole neighbourhood
#'   lies in the image).
#' @param tileRows,tileCols Size of an output tile in pixels.
#' @param output `NULL` to return the result as a matrix, or an
#'   [imageWriter()] (such as a [terraWriter()]) that receives it tile by
#'   tile.
#' @return The blurred image as a double matrix without dimnames, or, with a
#'   writer, the value of the writer's `finish()`.
#' @seealso [tileGrid()], [imageReader()], [imageWriter()].
#' @examples
#' tiled <- tiledGaussianBlur(volcano, sigma = 2, tileRows = 25, tileCols = 16)
#' dim(tiled)
#' inner <- tiledGaussianBlur(volcano, sigma = 2, wrap = FALSE, tileRows = 25)
#' dim(inner)
#' @export
tiledGaussianBlur <- function(image, sigma, wrap = TRUE, tileRows = 1024L, tileCols = tileRows,
                              output = NULL) {
  source <- asSource(image)
  checkNumber(sigma, "sigma")
  if (!is.logical(wrap) || length(wrap) != 1L || is.na(wrap)) stop("wrap must be TRUE or FALSE")
  radius <- blurRadius(sigma)
  outRows <- if (wrap) source$nrow else source$nrow - 2 * radius
  outCols <- if (wrap) source$ncol else source$ncol - 2 * radius
  if (outRows <= 0 || outCols <= 0) stop("image is smaller than the blur kernel")
  grid <- tileGrid(outRows, outCols, tileRows, tileCols)
  haloRows <- function(k) haloIndices(grid$rowOffset[k], grid$nrow[k], radius, source$nrow, wrap)
  haloCols <- function(k) haloIndices(grid$colOffset[k], grid$ncol[k], radius, source$ncol, wrap)
  runIntoSink(asSink(output), outRows, outCols,
              rowOffset = if (wrap) 0L else radius, colOffset = if (wrap) 0L else radius,
              grid = grid,
              prepare = function(k) list(image = readPixels(source, haloRows(k), haloCols(k)), sigma = sigma),
              compute = blurTile)
}

#' Tie breaking of a large image, tile by tile
#'
#' Adds to every strictly positive pixel the jitter of the whole-image tie
#' breaking, reading the image tile by tile and running the tiles under the
#' current `future` plan (see [tiles]). Each tile is jittered with its own
#' 0-based position as offsets, which gives every pixel the jitter of its
#' position in the whole image, so the result is identical to tie breaking
#' of the whole image with offsets 0.
#'
#' @inheritParams tiledGaussianBlur
#' @param epsilon Scale of the jitter.
#' @return The jittered image as a double matrix (with the dimnames of
#'   `image` when it is a matrix; other attributes are not carried over), or,
#'   with a writer, the value of the writer's `finish()`.
#' @seealso [tileGrid()], [imageReader()], [imageWriter()].
#' @examples
#' jittered <- tiledBreakTies(volcano, epsilon = 1e-6, tileRows = 32)
#' anyDuplicated(jittered)
#' @export
tiledBreakTies <- function(image, epsilon, tileRows = 1024L, tileCols = tileRows, output = NULL) {
  source <- asSource(image)
  checkNumber(epsilon, "epsilon")
  grid <- tileGrid(source$nrow, source$ncol, tileRows, tileCols)
  sink <- asSink(output, dimnames = if (is.matrix(image)) dimnames(image))
  runIntoSink(sink, source$nrow, source$ncol, 0L, 0L, grid,
              prepare = function(k) list(image = readTile(source, grid, k),
                                         rowOffset = grid$rowOffset[k], colOffset = grid$colOffset[k],
                                         epsilon = epsilon),
              compute = tiesTile)
}

#' Pixel sampling of a large mask, tile by tile
#'
#' Draws the same reproducible sample of the set pixels of a mask inside a
#' window as the whole-image pixel sampling with offsets 0, reading only the
#' window, tile by tile, and running the tiles under the current `future`
#' plan (see [tiles]). Each tile is sampled with its own position as offsets,
#' so every pixel meets the variate of its position in the whole image.
#'
#' The result holds 1-based linear (column-major) indices into the whole
#' mask, in increasing order, as the whole-image sampling returns them for a
#' window inside the mask. It is an integer vector when every index fits the
#' 32-bit range, as always for a mask that the whole-image sampling can take,
#' and a double vector otherwise (exact up to \eqn{2^{53}}).
#'
#' @param mask The mask: a logical matrix or an [imageReader()] returning
#'   logical windows.
#' @param prob Selection probability: a set pixel is selected when `prob`
#'   exceeds its variate.
#' @param seed Seed of the sample.
#' @param rowStart,rowEnd,colStart,colEnd The window, 1-based and inclusive,
#'   by default the whole mask; it must lie inside the mask, and is empty
#'   when a start exceeds its end.
#' @param tileRows,tileCols Size of a tile in pixels; the tiles are laid over
#'   the window.
#' @return The selected pixels' indices, an integer or double vector as
#'   described above.
#' @seealso [tileGrid()], [imageReader()].
#' @examples
#' mask <- volcano > 150
#' picked <- tiledSamplePixels(mask, prob = 0.01, seed = 42, tileRows = 30)
#' arrayInd(picked, dim(mask))
#' @export
tiledSamplePixels <- function(mask, prob, seed, rowStart = 1L, rowEnd = NULL, colStart = 1L,
                              colEnd = NULL, tileRows = 1024L, tileCols = tileRows) {
  source <- asSource(mask, "mask")
  checkNumber(prob, "prob")
  checkNumber(seed, "seed")
  if (is.null(rowEnd)) rowEnd <- source$nrow
  if (is.null(colEnd)) colEnd <- source$ncol
  window <- c(rowStart = rowStart, rowEnd = rowEnd, colStart = colStart, colEnd = colEnd)
  window <- vapply(names(window), function(name) checkCount(window[[name]], name), integer(1))
  empty <- window[["rowStart"]] > window[["rowEnd"]] || window[["colStart"]] > window[["colEnd"]]
  if (empty) return(integer(0))
  if (window[["rowStart"]] < 1L || window[["rowEnd"]] > source$nrow ||
      window[["colStart"]] < 1L || window[["colEnd"]] > source$ncol) {
    stop("the window must lie inside the mask")
  }
  grid <- tileGrid(window[["rowEnd"]] - window[["rowStart"]] + 1L,
                   window[["colEnd"]] - window[["colStart"]] + 1L, tileRows, tileCols)
  grid$rowOffset <- grid$rowOffset + window[["rowStart"]] - 1L
  grid$colOffset <- grid$colOffset + window[["colStart"]] - 1L
  picked <- vector("list", nrow(grid))
  runTiles(nrow(grid),
           prepare = function(k) list(mask = readTile(source, grid, k),
                                      rowOffset = grid$rowOffset[k], colOffset = grid$colOffset[k],
                                      prob = prob, seed = seed, imageRows = source$nrow),
           compute = sampleTile,
           collect = function(k, result) picked[[k]] <<- result)
  indices <- sort(unlist(picked, use.names = FALSE))
  if (length(indices) == 0L) return(integer(0))
  if (indices[length(indices)] <= .Machine$integer.max) as.integer(indices) else indices
}

#' Per-label pixel counts and coordinate sums of a large label image
#'
#' Computes what the whole-image label moments compute, reading the label
#' image tile by tile, running the tiles under the current `future` plan
#' (see [tiles]) and adding the tile results. Each tile is given its 0-based
#' position as offsets, so its coordinate sums are in the coordinates of the
#' whole image.
#'
#' Pixel counts and coordinate sums are integers, so the added tile results
#' equal the whole-image result exactly as long as every sum stays below
#' \eqn{2^{53}}, where doubles stop holding every integer; beyond it the
#' changed order of addition can change the rounding.
#'
#' @param labels The label image: an integer matrix or an [imageReader()]
#'   returning integer windows.
#' @param nLabels Number of labels. Defaults, for a matrix, to the largest
#'   label present as in the whole-image call; it must be given for a
#'   reader.
#' @param tileRows,tileCols Size of a tile in pixels.
#' @return A double matrix with `nLabels` rows and the columns pixel count,
#'   row sum and column sum, as [labelMoments()] returns it.
#' @seealso [labelMoments()], [tileGrid()], [imageReader()].
#' @examples
#' bands <- matrix(as.integer(volcano %/% 20) - 3L, nrow(volcano))
#' identical(tiledLabelMoments(bands, tileRows = 25, tileCols = 16), labelMoments(bands))
#' @export
tiledLabelMoments <- function(labels, nLabels = NULL, tileRows = 1024L, tileCols = tileRows) {
  source <- asSource(labels, "labels")
  nLabels <- labelCount(nLabels, labels)
  grid <- tileGrid(source$nrow, source$ncol, tileRows, tileCols)
  total <- matrix(0, nLabels, 3L)
  runTiles(nrow(grid),
           prepare = function(k) list(labels = readTile(source, grid, k), nLabels = nLabels,
                                      rowOffset = as.double(grid$rowOffset[k]),
                                      colOffset = as.double(grid$colOffset[k])),
           compute = momentsTile,
           collect = function(k, result) total <<- total + result)
  total
}

#' Per-label sums of a large image
#'
#' Computes what [labelSums()] computes for a label image and an image of
#' values of the same size, reading both tile by tile, running the tiles
#' under the current `future` plan (see [tiles]) and adding the tile sums in
#' tile order.
#'
#' Adding per-tile sums changes the order in which the values of a label are
#' added, so the result equals the whole-image result only up to the
#' rounding that the changed order brings: exactly for integer-valued data
#' whose sums stay below \eqn{2^{53}}, in the last bits otherwise. Where a
#' label meets both `NA` and `NaN`, which of the two it ends with may differ
#' as well.
#'
#' @param labels The label image: an integer matrix or an [imageReader()]
#'   returning integer windows.
#' @param values The values: a numeric matrix or an [imageReader()], of the
#'   size of `labels`.
#' @inheritParams tiledLabelMoments
#' @return A double vector of length `nLabels`, as [labelSums()] returns it.
#' @seealso [labelSums()], [tileGrid()], [imageReader()].
#' @examples
#' bands <- matrix(as.integer(volcano %/% 20) - 3L, nrow(volcano))
#' identical(tiledLabelSums(bands, volcano, tileRows = 25), labelSums(bands, volcano))
#' @export
tiledLabelSums <- function(labels, values, nLabels = NULL, tileRows = 1024L, tileCols = tileRows) {
  labelSource <- asSource(labels, "labels")
  valueSource <- asSource(values, "values")
  if (labelSource$nrow != valueSource$nrow || labelSource$ncol != valueSource$ncol) {
    stop("labels and values must have the same size")
  }
  nLabels <- labelCount(nLabels, labels)
  grid <- tileGrid(labelSource$nrow, labelSource$ncol, tileRows, tileCols)
  total <- double(nLabels)
  runTiles(nrow(grid),
           prepare = function(k) list(labels = readTile(labelSource, grid, k),
                                      values = readTile(valueSource, grid, k), nLabels = nLabels),
           compute = sumsTile,
           collect = function(k, result) total <<- total + result)
  total
}

# ---- the work of one tile, run wherever the plan sends it ------------------------

blurTile <- function(task) .Call(`_quilvane_gaussianBlur`, task$image, task$sigma, FALSE)

tiesTile <- function(task) {
  .Call(`_quilvane_breakTies`, task$image, task$rowOffset, task$colOffset, task$epsilon)
}

# Indices come back into the tile; they are turned into indices of the whole
# image in doubles, which hold them exactly beyond the 32-bit range.
sampleTile <- function(task) {
  tileRows <- nrow(task$mask)
  picked <- .Call(`_quilvane_samplePixels`, task$mask, task$rowOffset, task$colOffset,
                  1L, tileRows, 1L, ncol(task$mask), task$prob, task$seed)
  local <- picked - 1
  (task$rowOffset + local %% tileRows) + (task$colOffset + local %/% tileRows) * task$imageRows + 1
}

momentsTile <- function(task) {
  .Call(`_quilvane_labelMoments`, task$labels, task$nLabels, task$rowOffset, task$colOffset)
}

sumsTile <- function(task) .Call(`_quilvane_labelSums`, task$labels, task$values, task$nLabels)

# ---- helpers ------------------------------------------------------------------

readTile <- function(source, grid, k) {
  readPixels(source, grid$rowOffset[k] + seq_len(grid$nrow[k]), grid$colOffset[k] + seq_len(grid$ncol[k]))
}

# The 1-based input indices that an output tile starting at 0-based offset
# `start` with `size` pixels reads along one dimension: `radius` more on each
# side, wrapped around the image of `extent` pixels in wrap mode. In valid
# mode output pixel i sits on input pixel i + radius, so the haloed tile
# starts at the output offset itself.
haloIndices <- function(start, size, radius, extent, wrap) {
  if (!wrap) return(start + seq_len(size + 2L * radius))
  # Doubles, since start + size + radius may pass the 32-bit range.
  as.integer((start - radius + seq.int(0, length.out = size + 2 * radius)) %% extent + 1)
}

# The blur radius ceiling(3 * sigma), formed as the blur forms it: one
# rounded product, then the ceiling. A NaN sigma has no radius: the blur then
# makes every pixel NaN from that pixel alone, in both modes keeping the
# image size, so its tiles need no halo. A radius that makes the blur fail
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

labelCount <- function(nLabels, labels) {
  if (is.null(nLabels)) {
    if (!is.matrix(labels)) stop("nLabels must be given when labels is an imageReader()")
    nLabels <- max(0L, labels, na.rm = TRUE)
  }
  checkCount(nLabels, "nLabels")
}
