# The laid-out form of terraWriter() ("offsets"): an uncompressed GeoTIFF of
# doubles, laid out in the store before any band (layOutStrips(), in
# strips as GDAL cuts them), whose rows the workers write straight to their
# place in it. The result is the laid-out file itself: nothing is joined.
# A surprise in the header GDAL lays out falls back, before any band, to the
# form of the table's fallback (GDAL's write from pieces).

# The option sets written exactly as GDAL would write the whole result: the
# missing-value flag is stored in place of missing cells (rule of
# optionsFit()).
laidOutOptions <- list(datatypes = "FLT8S",
                       gdal = list(COMPRESS = "NONE", BIGTIFF = c("YES", "NO", "IF_NEEDED", "IF_SAFER"),
                                   NUM_THREADS = NA, INTERLEAVE = c("BAND", "PIXEL")),
                       required = c(COMPRESS = "NONE"),
                       wopt = "NAflag")

#' @export
formTakes.quilvane_form_offsets <- function(form, target, datatype, gdal, options) {
  isTiffTarget(target, options) && optionsFit(laidOutOptions, datatype, gdal, options)
}

#' @export
formDescription.quilvane_form_offsets <- function(form) "workers write rows at their place in the file"

# The probe, then the header up to the first row, which is what a resume
# checks before it trusts any kept row of the file (openStore()); NULL,
# with a message, when GDAL lays the file out otherwise than this form
# expects.
#' @export
formLayout.quilvane_form_offsets <- function(form, sink, run) {
  layout <- NextMethod()
  state <- sink$state
  place <- state$place
  bigtiff <- gdalOptionValues(sink$gdal)["BIGTIFF"][[1]]
  big <- needsBigTiff(if (is.na(bigtiff)) NULL else bigtiff, 8 * place$nrow * place$ncol,
                      ceiling(place$nrow / layout$stripRows))
  laid <- tryCatch(layOutStrips(place, state$inside, state$wopt, big, layout$stripRows), error = function(e) {
    if (inherits(e, "quilvane_write_error")) stop(e)
    message(sprintf("%s: %s; the file is written through GDAL instead", sink$label, conditionMessage(e)))
    NULL
  })
  if (is.null(laid)) return(NULL)
  allocateRows(state$inside, laid$dataStart, 8 * place$nrow * place$ncol)
  c(layout, laid, list(laidOut = list(file = basename(state$inside), offset = 0, size = laid$dataStart,
                                      hash = laid$headerHash)))
}

# A resumed run keeps the rows written so far; a file cut short (by a full
# disk, say) is extended to its rows' end again, as the workers write only
# inside it.
#' @export
formKept.quilvane_form_offsets <- function(form, layout, sink, run) {
  NextMethod()
  state <- sink$state
  allocateRows(state$inside, layout$dataStart, 8 * state$place$nrow * state$place$ncol)
}

# The rows' extents are allocated once per run, in the calling session,
# before any band: a full disk fails the run there, and the workers' writes
# do not wait for each other on the file's allocation (R/positioned-write.R).
# Allocated bytes are left as they are.
allocateRows <- function(path, dataStart, bytes) {
  what <- sprintf("cannot lay out %s", path)
  size <- file.size(path)
  if (!is.na(size) && size < dataStart + bytes) {
    withFile(path, "r+b", function(con) failOnWarning({
      seek(con, dataStart + bytes - 1, rw = "write")
      writeBin(as.raw(0), con)
      close(con)
    }, what, path))
  }
  reason <- failOnWarning(allocateExtents(path, dataStart, bytes), what, path, errors = TRUE)
  if (nzchar(reason)) message(allocationMessage(path, reason))
  invisible(reason)
}

#' @export
formRef.quilvane_form_offsets <- function(form, sink, run) {
  state <- sink$state
  structure(list(path = state$inside, dataStart = state$layout$dataStart, rowBytes = 8 * state$place$ncol,
                 naflag = if (is.null(sink$options$NAflag)) NaN else as.double(sink$options$NAflag),
                 limitTo = sink$limitTo, scaling = sink$scaling),
            class = "quilvane_terra_offsets")
}

# The laid-out file is the result itself, which is checked in GDAL before
# its rename: here its size and the sizes of the batches' rows are checked
# (a second read of the whole result would cost this form several percent
# of the run; the workers' checksums of their rows serve a resume).
#' @export
formFinish.quilvane_form_offsets <- function(form, sink, pieces, run) {
  state <- sink$state
  expected <- state$layout$dataStart + 8 * state$place$nrow * state$place$ncol
  if (!identical(file.size(state$inside), expected)) {
    stop(sprintf("the file %s changed size after its rows were written: nothing was put in place",
                 state$inside), call. = FALSE)
  }
  checkPieces(run$store$dir, pieces, checksums = FALSE, capability = run$capability)
  # Told once the file is in place: the cells were written as terra writes
  # them.
  on.exit(warnOutside(piecesOutside(pieces), sink$limitTo))
  placeFile(sink)
}

# ---- in the workers: a band's rows at their place -------------------------------

#' @export
openSink.quilvane_terra_offsets <- function(ref, batch) {
  first <- batch$rowOffset + 1
  what <- sprintf("cannot write rows to %s", ref$path)
  limits <- limitCounter(ref$limitTo, ref$scaling)
  list(
    # Each write opens the file and closes it again (writeCellsAt()), so
    # that a failed batch leaves nothing open behind.
    write = function(block, rows, cols) {
      block <- limits$apply(block)
      failOnWarning(writeCellsAt(ref$path, block, rowPlace(ref, rows), ref$naflag), what, ref$path, errors = TRUE)
    },
    # A band whose cells come row by row, as a vector.
    writeRows = function(cells, rows, cols) {
      cells <- limits$apply(cells)
      failOnWarning(writeCellsAt(ref$path, cells, rowPlace(ref, rows), ref$naflag), what, ref$path, errors = TRUE)
    },
    close = function() {
      c(pieceRecord(dirname(ref$path), basename(ref$path), ref$dataStart + (first - 1) * ref$rowBytes,
                    batch$nrow * ref$rowBytes), list(outside = limits$count()))
    },
    abort = function() NULL
  )
}

# The byte offset in the laid-out file of the first of the band's rows.
rowPlace <- function(ref, rows) ref$dataStart + (rows[1] - 1) * ref$rowBytes

# Writes a band to an open raster from row `start` on; terra takes cells row
# by row.
writeRasterRows <- function(raster, block, start) {
  forRowChunks(block, function(cells, first, n) {
    terra::writeValues(raster, cells, start + first - 1, n)
  })
  invisible(NULL)
}

# Calls f(cells, first, n) for runs of n rows of a column-major block, from
# row `first` on, with their cells row by row: the one transpose per cell
# that a row-major file needs, a few rows (about 1 MB) at a time so that it
# stays in the cache.
forRowChunks <- function(block, f) {
  nr <- nrow(block)
  chunkRows <- max(1L, 131072L %/% max(1L, ncol(block)))
  for (first in seq.int(1L, by = chunkRows, length.out = ceiling(nr / chunkRows))) {
    n <- min(chunkRows, nr - first + 1L)
    cells <- t(block[first:(first + n - 1L), , drop = FALSE])
    dim(cells) <- NULL
    f(cells, first, n)
  }
}
