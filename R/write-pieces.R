# The pieces of three forms of terraWriter() (strips, gdal, vrt): every
# batch of bands becomes a GeoTIFF of its own in the store, written by the
# worker that computes the batch, with the options of its form
# (formPieceOptions()); the form's finish makes the result from them.

formPieceOptions <- function(form, wopt, stripRows) UseMethod("formPieceOptions")

# The workers' `ref` of a form of pieces. Only the strips that are copied
# into the file need the pieces cut at the file's strips (`stripRows`).
piecesRef <- function(form, sink, run, stripRows = NULL) {
  state <- sink$state
  structure(list(dir = run$store$dir, place = state$place,
                 options = unthreadedInForks(formPieceOptions(form, state$wopt, state$stripRows), run$capability),
                 limitTo = sink$limitTo, scaling = sink$scaling, stripRows = stripRows),
            class = "quilvane_terra_pieces")
}

# GDAL's pool of threads does not survive a fork: once a session has
# compressed with NUM_THREADS, a forked worker that asks for threads waits
# for ever on a pool whose threads stayed in the parent. Pieces written by
# forked workers are compressed without them (the strips are the same).
unthreadedInForks <- function(wopt, capability) {
  if (!identical(capability, "forked") || length(wopt$gdal) == 0L) return(wopt)
  wopt$gdal <- replaceOptions(wopt$gdal, "NUM_THREADS")
  wopt
}

#' @export
openSink.quilvane_terra_pieces <- function(ref, batch) {
  first <- batch$rowOffset + 1
  # A piece whose strips are copied into the file starts at the file's
  # strip boundary at or above its first row; the rows above its own are
  # missing values, and the strip that holds them is written anew when the
  # pieces are joined (joinStrips()).
  above <- if (is.null(ref$stripRows)) 0 else batch$rowOffset %% ref$stripRows
  raster <- placedRaster(ref$place, first - above, batch$rowOffset + batch$nrow)
  # Named by their first band, so that the pieces of a resumed run, cut
  # into other batches, take names of their own.
  piece <- sprintf("piece-%06d.tif", batch$firstBand)
  path <- file.path(ref$dir, piece)
  what <- sprintf("cannot write the piece %s", path)
  holdGdalCache()
  open <- FALSE
  on.exit(if (!open) releaseGdalCache())
  failOnWarning(terra::writeStart(raster, path, overwrite = TRUE, wopt = ref$options), what, path, errors = TRUE)
  open <- TRUE
  if (above > 0) {
    failOnWarning(terra::writeValues(raster, rep(NA_real_, above * ref$place$ncol), 1, above), what, path,
                  errors = TRUE)
  }
  stop <- function() {
    if (open) {
      open <<- FALSE
      on.exit(releaseGdalCache())
      failOnWarning(terra::writeStop(raster), what, path, errors = TRUE)
    }
  }
  # Cells the file's cell type cannot hold are made missing here, as terra
  # would make them, also in pieces of doubles that GDAL writes the file
  # from.
  limits <- limitCounter(ref$limitTo, ref$scaling)
  list(
    write = function(block, rows, cols) {
      block <- limits$apply(block)
      failOnWarning(writeRasterRows(raster, block, rows[1] - first + 1 + above), what, path, errors = TRUE)
    },
    writeRows = function(cells, rows, cols) {
      cells <- limits$apply(cells)
      failOnWarning(terra::writeValues(raster, cells, rows[1] - first + 1 + above, length(rows)), what, path,
                    errors = TRUE)
    },
    close = function() {
      stop()
      c(pieceRecord(ref$dir, piece), list(rows = c(batch$rowOffset, batch$rowOffset + batch$nrow),
                                          outside = limits$count()))
    },
    # After a failure: the piece is left unfinished, for the store to
    # remove.
    abort = function() {
      try(stop(), silent = TRUE)
      invisible(NULL)
    }
  )
}
