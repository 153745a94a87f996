#' Tiled processing of large images
#'
#' Every kernel of quilvane computes for a part of an image, given the
#' part's position, exactly what it computes at the same place of the whole
#' image. The tiled functions ([tiledGaussianBlur()], [tiledBreakTies()],
#' [tiledSamplePixels()], [tiledLabelMoments()], [tiledLabelSums()]) use
#' that to process an image that need not fit in memory: they cut it into
#' bands of whole rows, group consecutive bands into batches, run each batch
#' wherever the current `future` plan sends it, and write image results band
#' by band to a sink. The results are identical to the whole-image calls
#' under every plan (label sums and statistics too: they are exact, or
#' rounded once from exact sums).
#'
#' @section Bands and batches:
#' A band spans the full width of the image, which is how raster files are
#' stored: a striped file is then decoded once, apart from the halo rows of
#' the blur. Its height is at most `tileRows`, small enough that one band
#' (its input, with the blur's halo, and its output, as doubles) fits a
#' budget of `getOption("quilvane.bandBytes", 128e6)` bytes, and no taller
#' than needed to cut the image into about 32 bands. The band height depends
#' on the image only, never on the plan.
#'
#' One future carries one batch, a run of consecutive bands; there are
#' `getOption("quilvane.batchesPerWorker", 4)` batches per worker of the
#' plan, so that a slow or lost worker holds up a small share of the work.
#' A future is created only when a worker is free.
#'
#' @section Sources:
#' Where an image is read depends on what it is:
#' * a file that the workers can open again by its path is read by the
#'   workers themselves, each opening it once per batch: a [terraReader()]
#'   on a file name, a `SpatRaster` (given directly or to [terraReader()])
#'   whose layer is one of a file as it is on disk, and an [imageReader()]
#'   with `portable = TRUE`, whose function travels to the workers;
#' * a matrix, and a `SpatRaster` held in memory given directly (taken as
#'   a matrix with the raster's geometry), is indexed directly under the
#'   sequential plan and by forked
#'   workers (`future::multicore`), which reach it through a registry of the
#'   package for the duration of the call rather than as a `future` global,
#'   so `future.globals.maxSize` does not limit it;
#' * everything else (a matrix under other parallel plans, a plain
#'   [imageReader()], a [terraReader()] of an in-memory or changed
#'   `SpatRaster`) is read in the
#'   calling session, band by band, and sent to the workers, one band per
#'   future and a few in flight at a time; the tiled function says so once
#'   per call in a message.
#'
#' @section Sinks:
#' Image results (blur, tie breaking) go to one of:
#' * an in-memory matrix, returned by the tiled function when no `output` is
#'   given. Under the sequential plan it is filled band by band; forked
#'   workers write their parts into a temporary file of the result's cells
#'   (in shared memory where the system has it), read back at the end; other
#'   workers send their bands back to the calling session;
#' * an [imageWriter()]: its `write` runs in the calling session, band by
#'   band and in order, or with `portable = TRUE` in the workers;
#' * a [terraWriter()], whose workers write their own rows or pieces of the
#'   raster file; see its help page for the forms it takes. A file name as
#'   `output` is a [terraWriter()] with its defaults.
#'
#' A `SpatRaster` or [terraReader()] of several layers goes through the
#' blur and the tie breaking layer by layer, each layer a run of its own,
#' into one result: a `SpatRaster` in memory, or one file of as many layers
#' (each layer first to an uncompressed file of doubles beside the target,
#' then all of them written by GDAL into the target with its options). A
#' result of an input with a geometry (a `SpatRaster` or [terraReader()])
#' comes back as a `SpatRaster` placed like it.
#'
#' @section Failures:
#' When a batch fails, because a band raised an error or because its worker
#' was lost (killed, out of memory, its node gone), the calling session
#' asks the other batches to stop (a stop file that workers look for
#' between bands), waits until every batch already started has ended, runs
#' the sink's clean-up and fails with an error of class
#' `"quilvane_run_error"`: its message gives the cause (the band where it
#' happened, or "a worker was lost") and lists the bands that did not
#' finish, also kept as the data frame `unfinished` (`firstBand`,
#' `lastBand`) in the condition. A [terraWriter()] keeps the finished bands
#' in `<filename>.partial`, and the same call with `resume = TRUE` computes
#' only the others. A failed batch is not retried. A `multisession` or
#' `cluster` worker that was lost stays lost for future: set the plan again
#' before the next call.
#'
#' @section Interrupts:
#' Ctrl-C during a run returns to the prompt within a few seconds under
#' every plan. The run ends with a condition of class
#' `"quilvane_run_interrupted"` (an `"interrupt"`, not an `"error"`, so that
#' `try()` does not catch it), whose message lists the bands that did not
#' finish and, for a [terraWriter()], how many are kept in
#' `<filename>.partial` for the same call with `resume = TRUE`; its fields
#' are `unfinished`, `partial` and `restarted`. Every worker stops after
#' the band it is computing: it finds the run's stop file, or Ctrl-C
#' reached it too (a terminal's Ctrl-C reaches the workers on this
#' machine). Workers that have not stopped within
#' `getOption("quilvane.interruptGrace", 3)` seconds, or that no longer
#' answer, are ended, and the plan is set again so that the next call gets
#' new workers; the message then says so.
#'
#' @section Where batches run:
#' The package never sets a plan. Under the default `future::plan(sequential)`
#' the batches run one after the other in the calling session, without
#' futures; after `future::plan(multisession, workers = 4)` they run in four
#' background R sessions, after `future::plan(multicore, workers = 4)` in
#' forks of the calling session, after `future::plan(cluster, workers =
#' hosts)` in R sessions on other machines, and so on for every `future`
#' backend. Workers need quilvane installed, and access to the files they
#' read or write. The calling session only plans the work, starts the
#' batches, collects small results (label sums and moments, sampled
#' indices) and reports progress.
#'
#' Each future costs the calling session some milliseconds, and a
#' `multisession` worker seconds to start, so parallel plans pay off for
#' large images whose batches take much longer than that.
#'
#' Which plan to pick:
#' * `sequential`, the default, for an image that fits in memory (the
#'   whole-image functions are faster still) and for a first try;
#' * `multicore` for the cores of one Linux or macOS machine, outside
#'   RStudio: forks start in a fraction of a second and read a matrix in
#'   shared memory, but pay a fork for every future;
#' * `future.mirai::mirai_multisession` or `multisession` for the cores of
#'   one machine on any system, file to file: background R sessions that
#'   start once per plan, each loading quilvane and terra;
#' * `cluster` for machines reached over ssh;
#' * on a cluster with a job scheduler, `future.mirai::mirai_cluster` on
#'   daemons submitted as jobs by `mirai::daemons(n, remote =
#'   mirai::cluster_config(...))` for long runs: a queue wait once per
#'   daemon, then milliseconds per batch (wait until the daemons have
#'   connected, since the bands are cut for the workers counted when the
#'   call starts); `future.batchtools` plans run every batch as a job of
#'   its own, so take one batch per worker there
#'   (`options(quilvane.batchesPerWorker = 1)`).
#'
#' `vignette("tiles", package = "quilvane")` has a Slurm template for both
#' and what each plan costs per future and to start.
#'
#' Workers on sockets (`multisession`, `cluster`) receive each future as a
#' message of tens of kilobytes, which R writes in small pieces: on a
#' connection without TCP_NODELAY every piece waits for the worker's
#' delayed acknowledgement, and a future took 0.1-0.15 s to send. Loading
#' quilvane sets R's option `socketOptions` to `"no-delay"` when it is
#' unset (the workers that `parallelly` starts already use it), which the
#' connections of a plan set up afterwards take: set the plan after loading
#' quilvane, or set `options(socketOptions = "no-delay")` yourself before
#' the plan. A run whose plan's workers were connected before quilvane was
#' loaded (a plan set up first, and `library(quilvane)` after it) says so
#' once, in a message, for those workers: set the plan again
#' (`future::plan()`), which connects new workers with the option, and the
#' runs after it send their futures at full speed.
#'
#' @section Progress:
#' Progress is reported through `progressr`, one step per band, signalled
#' by the worker that computed the band: future relays it while the batch
#' runs under `multisession`, `multicore` and `cluster`, and when the batch
#' ends under other backends. Nothing is shown unless progress reporting is
#' enabled: in an interactive session by `progressr::handlers(global =
#' TRUE)` or by wrapping the call in `progressr::with_progress()`; under
#' `Rscript` also with `options(progressr.enable = TRUE)` (or
#' `with_progress(..., enable = TRUE)`), since progressr reports nothing in
#' non-interactive sessions by default.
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
#' on. (The tiled functions themselves work on full-width bands of rows; see
#' [tiles].)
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
tileGrid <- function(nrow, ncol, tileRows, tileCols = tileRows) userFacing("tileGrid", {
  nrow <- checkArg(nrow, "count", "nrow")
  ncol <- checkArg(ncol, "count", "ncol")
  tileRows <- checkArg(tileRows, "positiveCount", "tileRows")
  tileCols <- checkArg(tileCols, "positiveCount", "tileCols")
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
})
