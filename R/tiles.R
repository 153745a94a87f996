#' Tiled processing of large images
#'
#' Every kernel of quilvane computes for a tile, given the tile's position,
#' exactly what it computes at the same place of the whole image. The tiled
#' functions ([tiledGaussianBlur()], [tiledBreakTies()], [tiledSamplePixels()],
#' [tiledLabelMoments()], [tiledLabelSums()]) use that to process an image
#' that need not fit in memory: they lay a [tileGrid()] over it, read one
#' tile at a time from a source, run the kernel on each tile wherever the
#' current `future` plan sends it, and write image results tile by tile to a
#' sink.
#'
#' @section Sources:
#' An image is given either as an ordinary matrix or as an [imageReader()],
#' which reads any rectangular window on demand (for instance from a file);
#' [terraReader()] is the reader for a `terra::SpatRaster`. Readers run in
#' the calling R session only.
#'
#' @section Sinks:
#' Image results (blur, tie breaking) go to an in-memory matrix, which the
#' tiled function returns, or to an [imageWriter()] given as `output`, which
#' receives the result tile by tile; [terraWriter()] writes a raster file.
#' Writers run in the calling R session only.
#'
#' @section Where tiles run:
#' The package never sets a plan. Under the default `future::plan(sequential)`
#' the tiles are processed one after the other in the calling session
#' (directly, as a sequential future would, without creating one); after
#' `future::plan(multisession, workers = 4)` they are processed by four
#' background R sessions, after `future::plan(cluster, workers = hosts)` by R
#' sessions on other machines, and so on for every `future` backend. The
#' calling session reads each tile (with its halo, for the blur), sends it to
#' a worker and collects the result, so only tile data travel, the workers
#' need quilvane installed but no access to the image, and the results are
#' identical whatever the plan.
#'
#' At most twice as many tiles as the plan has workers are in flight at any
#' time (64 when the plan does not limit its workers), and finished tiles are
#' garbage-collected as the run goes, so memory use is proportional to the
#' tile size, not to the image size, apart from the in-memory result when no
#' writer is given.
#'
#' Sending a tile to a worker costs a round trip and two copies of its data
#' in the calling session, which does all reading and writing. Parallel
#' plans pay off when a tile carries much more work than that: large tiles,
#' and kernels that are slow per pixel compared with moving the pixel, or
#' several machines whose workers would otherwise wait. The blur with a small
#' `sigma` is so fast that one session tiling sequentially beats two
#' `multisession` workers on the same machine.
#'
#' @section Progress:
#' Progress is reported through `progressr`, one step per tile. Nothing is
#' shown unless progress reporting is enabled, e.g. by wrapping the call in
#' `progressr::with_progress()` or with `progressr::handlers(global = TRUE)`.
#'
#' @name tiles
NULL

#' Lay a grid of tiles over an image
#'
#' Cuts an image of `nrow` x `ncol` pixels into tiles of `tileRows` x
#' `tileCols` pixels; the tiles of the last band of rows and of the last
#' column are smaller when the tile size does not divide the image size.
#'
#' The tiles are listed band by band: first every tile of the first
#' `tileRows` rows, from left to right, then those of the next band, and so
#' on. The tiled functions process and write tiles in this order, so a
#' writer that can only write whole rows, such as [terraWriter()], needs to
#' hold at most one band of tiles.
#'
#' @param nrow,ncol Size of the image in pixels: whole numbers between 0 and
#'   `.Machine$integer.max`.
#' @param tileRows,tileCols Size of a full tile in pixels: positive whole
#'   numbers.
#' @return A data frame with one row per tile and the integer columns
#'   `rowOffset` and `colOffset` (0-based position of the tile's first pixel
#'   in the image) and `nrow` and `ncol` (the tile's size). An image without
#'   pixels has no tiles.
#' @seealso [tiles] for the tiled functions that use the grid.
#' @examples
#' tileGrid(5, 7, tileRows = 2, tileCols = 3)
#' @export
tileGrid <- function(nrow, ncol, tileRows, tileCols = tileRows) {
  nrow <- checkCount(nrow, "nrow")
  ncol <- checkCount(ncol, "ncol")
  tileRows <- checkCount(tileRows, "tileRows", positive = TRUE)
  tileCols <- checkCount(tileCols, "tileCols", positive = TRUE)
  # Offsets in doubles: a last offset plus a full tile may pass the 32-bit
  # range even though every offset and size is within it.
  rowStarts <- seq(0, by = tileRows, length.out = ceiling(nrow / tileRows))
  colStarts <- seq(0, by = tileCols, length.out = ceiling(ncol / tileCols))
  rowSizes <- pmin(tileRows, nrow - rowStarts)
  colSizes <- pmin(tileCols, ncol - colStarts)
  band <- rep(seq_along(rowStarts), each = length(colStarts))
  across <- rep(seq_along(colStarts), times = length(rowStarts))
  data.frame(rowOffset = as.integer(rowStarts[band]),
             colOffset = as.integer(colStarts[across]),
             nrow = as.integer(rowSizes[band]),
             ncol = as.integer(colSizes[across]))
}

# ---- argument checks shared by the tiled functions ----------------------------

checkCount <- function(x, name, positive = FALSE) {
  if (!is.numeric(x) || length(x) != 1L || is.na(x) || x != floor(x) ||
      x < (if (positive) 1 else 0) || x > .Machine$integer.max) {
    stop(sprintf("%s must be a %s whole number of at most %d", name,
                 if (positive) "positive" else "non-negative", .Machine$integer.max))
  }
  as.integer(x)
}

checkNumber <- function(x, name) {
  if (!is.numeric(x) || length(x) != 1L) stop(sprintf("%s must be a single number", name))
  x
}

checkFlag <- function(x, name) {
  if (!is.logical(x) || length(x) != 1L || is.na(x)) stop(sprintf("%s must be TRUE or FALSE", name))
  x
}
