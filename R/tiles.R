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

#' Read an image window by window
#'
#' Describes an image that the tiled functions read one window at a time
#' through a function, so that the image never has to be in memory as a
#' whole: it may live in a file, a database or be computed on demand.
#'
#' `read(rows, cols)` is called in the calling R session, with `rows` and
#' `cols` integer vectors of consecutive 1-based row and column indices
#' inside the image, and must return the matrix of those pixels, with
#' `length(rows)` rows and `length(cols)` columns, of the type the kernel
#' takes (double for images, integer for labels, logical for masks; other
#' types are converted as by the whole-image kernel). It must give the same
#' values every time it is asked for a pixel.
#'
#' @param read Function `(rows, cols)` returning a matrix, as described
#'   above.
#' @param nrow,ncol Size of the image in pixels.
#' @return An object of class `quilvane_reader`, to pass as the image to a
#'   tiled function.
#' @seealso [terraReader()] for rasters, [tiles] for the tiled functions.
#' @examples
#' # A reader that serves windows of a matrix, as a file reader would
#' reader <- imageReader(function(rows, cols) volcano[rows, cols, drop = FALSE],
#'                       nrow(volcano), ncol(volcano))
#' identical(tiledLabelMoments(reader, 1L, tileRows = 20),
#'           labelMoments(matrix(1L, nrow(volcano), ncol(volcano))))
#' @export
imageReader <- function(read, nrow, ncol) {
  if (!is.function(read)) stop("read must be a function (rows, cols)")
  structure(list(read = read, nrow = checkCount(nrow, "nrow"), ncol = checkCount(ncol, "ncol"),
                 anyIndices = FALSE),
            class = "quilvane_reader")
}

#' @export
print.quilvane_reader <- function(x, ...) {
  cat(sprintf("<quilvane image reader: %d x %d>\n", x$nrow, x$ncol))
  invisible(x)
}

#' Write an image result tile by tile
#'
#' Describes where a tiled function sends an image result instead of
#' returning it as a matrix: each finished tile is handed to `write`, in the
#' calling R session, so the result never has to be in memory as a whole.
#'
#' The calls are, in this order:
#' 1. `start(nrow, ncol, rowOffset, colOffset)`, once, with the size of the
#'    result and the 0-based position of its first pixel in the input image
#'    (not 0 only for a blur in valid mode, whose result is the interior of
#'    the input);
#' 2. `write(block, rows, cols)`, once per tile, with the tile's result
#'    matrix and its consecutive 1-based row and column indices in the
#'    result, tiles coming band by band as listed by [tileGrid()];
#' 3. `finish()`, once after the last tile; its value is the value of the
#'    tiled function;
#'
#' or, when the run fails after `start`, `abort()` instead of `finish()`,
#' before the error reaches the caller.
#'
#' @param write Function `(block, rows, cols)` storing one tile.
#' @param start Function `(nrow, ncol, rowOffset, colOffset)` or `NULL`.
#' @param finish Function `()` or `NULL` (the tiled function then returns
#'   `NULL` invisibly).
#' @param abort Function `()` or `NULL`.
#' @return An object of class `quilvane_writer`, to pass as `output` to a
#'   tiled function.
#' @seealso [terraWriter()] for raster files, [tiles] for the tiled
#'   functions.
#' @examples
#' # Collect the row sums of a result without keeping the result
#' sums <- numeric(nrow(volcano))
#' writer <- imageWriter(function(block, rows, cols) {
#'   sums[rows] <<- sums[rows] + rowSums(block)
#' }, finish = function() sums)
#' rowTotals <- tiledBreakTies(volcano, epsilon = 1e-6, tileRows = 32, output = writer)
#' @export
imageWriter <- function(write, start = NULL, finish = NULL, abort = NULL) {
  noop <- function(...) invisible(NULL)
  for (name in c("start", "finish", "abort")) {
    f <- get(name)
    if (!is.null(f) && !is.function(f)) stop(sprintf("%s must be a function or NULL", name))
  }
  if (!is.function(write)) stop("write must be a function (block, rows, cols)")
  structure(list(write = write,
                 start = if (is.null(start)) noop else start,
                 finish = if (is.null(finish)) noop else finish,
                 abort = if (is.null(abort)) noop else abort),
            class = "quilvane_writer")
}

#' @export
print.quilvane_writer <- function(x, ...) {
  cat("<quilvane image writer>\n")
  invisible(x)
}

# ---- sources ----------------------------------------------------------------

# The image argument of a tiled function as a reader. A matrix is served by
# indexing, which also takes the non-consecutive (wrapped) indices of a halo
# in one go.
asSource <- function(image, what = "image") {
  if (inherits(image, "quilvane_reader")) return(image)
  if (!is.matrix(image)) stop(sprintf("%s must be a matrix or an imageReader()", what))
  structure(list(read = function(rows, cols) image[rows, cols, drop = FALSE],
                 nrow = nrow(image), ncol = ncol(image), anyIndices = TRUE),
            class = "quilvane_reader")
}

# The pixels at the 1-based row and column indices given, which may repeat
# and wrap around; a reader is asked only for blocks of consecutive indices.
readPixels <- function(source, rows, cols) {
  if (source$anyIndices) return(checkedRead(source, rows, cols))
  consecutive <- function(i) length(i) < 2L || all(diff(i) == 1L)
  if (consecutive(rows) && consecutive(cols)) return(checkedRead(source, rows, cols))
  uniqueRows <- sort(unique(rows))
  uniqueCols <- sort(unique(cols))
  pieces <- lapply(splitRuns(uniqueRows), function(runRows) {
    do.call(cbind, lapply(splitRuns(uniqueCols), function(runCols) {
      checkedRead(source, runRows, runCols)
    }))
  })
  block <- do.call(rbind, pieces)
  block[match(rows, uniqueRows), match(cols, uniqueCols), drop = FALSE]
}

checkedRead <- function(source, rows, cols) {
  block <- source$read(rows, cols)
  if (!is.matrix(block) || nrow(block) != length(rows) || ncol(block) != length(cols)) {
    stop(sprintf("the reader must return a %d x %d matrix for rows %d..%d and columns %d..%d",
                 length(rows), length(cols), rows[1], rows[length(rows)], cols[1], cols[length(cols)]))
  }
  block
}

# Runs of consecutive numbers in a sorted vector without repeats.
splitRuns <- function(i) {
  unname(split(i, cumsum(c(TRUE, diff(i) != 1L))))
}

# ---- sinks ------------------------------------------------------------------

# The in-memory result used when no writer is given: a double matrix filled
# tile by tile. Each tile is assigned with `<<-` to a variable of this
# closure, which R does in place; an assignment through `store$result[...]`
# inside a function would copy the whole matrix for every tile.
matrixSink <- function(dimnames = NULL) {
  result <- NULL
  imageWriter(
    start = function(nrow, ncol, rowOffset, colOffset) {
      result <<- matrix(0, nrow, ncol, dimnames = dimnames)
    },
    write = function(block, rows, cols) {
      result[rows, cols] <<- block
      invisible(NULL)
    },
    finish = function() result
  )
}

asSink <- function(output, dimnames = NULL) {
  if (is.null(output)) return(matrixSink(dimnames))
  if (!inherits(output, "quilvane_writer")) stop("output must be NULL or an imageWriter()")
  output
}

# ---- engine -----------------------------------------------------------------

# Runs compute(task) for the task of every tile k = 1..nTiles, read by
# prepare(k) in this session, and hands each result to collect(k, result) in
# this session in tile order. Under a plan that evaluates futures in this
# session one at a time (sequential), the tiles are computed directly, which
# is what such a future does, without the few milliseconds of bookkeeping
# that each future costs. Otherwise every tile is a future of the current
# plan, and at most tilesInFlight() of them exist at once. Futures are
# created with seed = NULL: the kernels draw no random numbers, but the RNG
# scope of the routines seeds R's generator in a fresh worker, which the
# check of seed = FALSE would report as random number use.
#
# compute must be a function of the package namespace (not a closure made in
# a tiled function): a future then carries it as a reference to the
# namespace, which the worker loads, and carries nothing of the image beyond
# the task.
runTiles <- function(nTiles, prepare, compute, collect) {
  if (nTiles == 0L) return(invisible(NULL))
  progress <- progressr::progressor(steps = nTiles)
  release <- tileMemoryReleaser()
  if (inherits(future::plan(), c("sequential", "uniprocess"))) {
    for (k in seq_len(nTiles)) {
      task <- prepare(k)
      size <- sum(lengths(task))
      result <- compute(task)
      rm(task)
      collect(k, result)
      rm(result)
      release(size)
      progress()
    }
    return(invisible(NULL))
  }
  capacity <- min(tilesInFlight(), nTiles)
  pending <- vector("list", capacity)
  sizes <- numeric(capacity)
  harvest <- function(k) {
    slot <- (k - 1L) %% capacity + 1L
    result <- future::value(pending[[slot]])
    pending[slot] <<- list(NULL)
    collect(k, result)
    rm(result)
    release(sizes[slot])
    progress()
  }
  for (k in seq_len(nTiles)) {
    if (k > capacity) harvest(k - capacity)
    task <- prepare(k)
    sizes[(k - 1L) %% capacity + 1L] <- sum(lengths(task))
    pending[[(k - 1L) %% capacity + 1L]] <- future::future(
      quote(compute(task)), substitute = FALSE,
      globals = list(compute = compute, task = task),
      packages = "quilvane", seed = NULL, lazy = FALSE)
    rm(task)
  }
  for (k in seq.int(max(1L, nTiles - capacity + 1L), nTiles)) harvest(k)
  invisible(NULL)
}

# R collects garbage when its heap has grown by a fraction of its size, so
# with a large image in memory the tiles of many iterations would pile up
# before the next collection. The releaser is told the size of every task
# once the task and its result are no longer used, and collects the younger
# generations, where those tiles are, whenever the tasks finished since the
# last collection reach 2^22 elements (32 MiB of doubles): cheap, and the
# garbage stays a few tiles' worth.
tileMemoryReleaser <- function() {
  sinceCollection <- 0
  function(size) {
    sinceCollection <<- sinceCollection + size
    if (sinceCollection >= 2^22) {
      gc(verbose = FALSE, full = FALSE)
      sinceCollection <<- 0
    }
    invisible(NULL)
  }
}

tilesInFlight <- function() {
  workers <- future::nbrOfWorkers()
  if (is.finite(workers)) max(1L, 2L * as.integer(workers)) else 64L
}

# Runs an image-producing tiled computation into a sink: start, one write per
# tile, then finish (its value is returned) or, on failure, abort.
runIntoSink <- function(sink, nrow, ncol, rowOffset, colOffset, grid, prepare, compute) {
  sink$start(nrow, ncol, rowOffset, colOffset)
  finished <- FALSE
  on.exit(if (!finished) sink$abort())
  runTiles(nrow(grid), prepare, compute, function(k, result) {
    sink$write(result, grid$rowOffset[k] + seq_len(grid$nrow[k]),
               grid$colOffset[k] + seq_len(grid$ncol[k]))
  })
  value <- sink$finish()
  finished <- TRUE
  value
}

# ---- argument checks ----------------------------------------------------------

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
