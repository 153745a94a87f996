# The joined form of terraWriter() ("strips"): a compressed GeoTIFF, as
# terra writes by default, or an uncompressed one of another cell type than
# doubles. Every batch of bands becomes a piece compressed as the file is,
# in the file's strips (R/write-pieces.R), and the finish joins the pieces
# into the file without decoding them (joinStrips()): the calling session
# writes one header, and the workers copy the pieces' strips behind it, a
# share each. A surprise of the byte layer at the join falls back to GDAL's
# write of the same pieces, with a message.

# The option sets whose pieces, each written by GDAL with the file's own
# options, join into the file GDAL would write (rule of optionsFit()).
joinedOptions <- list(datatypes = c("INT1U", "INT1S", "INT2U", "INT2S", "INT4U", "INT4S", "FLT4S", "FLT8S"),
                      gdal = list(COMPRESS = c("LZW", "DEFLATE", "ZSTD", "LZMA", "PACKBITS", "NONE"),
                                  PREDICTOR = c("1", "2", "3"), ZLEVEL = NA, ZSTD_LEVEL = NA, LZMA_PRESET = NA,
                                  NUM_THREADS = NA, BIGTIFF = c("YES", "NO", "IF_NEEDED", "IF_SAFER"),
                                  INTERLEAVE = c("BAND", "PIXEL")),
                      required = character(0),
                      wopt = "NAflag")

#' @export
formTakes.quilvane_form_strips <- function(form, target, datatype, gdal, options) {
  isTiffTarget(target, options) && optionsFit(joinedOptions, datatype, gdal, options)
}

#' @export
formDescription.quilvane_form_strips <- function(form) "joined from compressed pieces by copying their strips"

# Strips of the file's height, compressed as the file.
#' @export
formPieceOptions.quilvane_form_strips <- function(form, wopt, stripRows) {
  c(wopt[setdiff(names(wopt), "gdal")], list(gdal = c(stripOptions(wopt$gdal, stripRows), "BIGTIFF=IF_SAFER")))
}

#' @export
formProbes.quilvane_form_strips <- function(form, target, wopt, stripRows) {
  c(NextMethod(), list(list(wopt = formPieceOptions(form, wopt, stripRows), extension = "tif", what = "its pieces")))
}

#' @export
formRef.quilvane_form_strips <- function(form, sink, run) piecesRef(form, sink, run, stripRows = sink$state$stripRows)

# The pieces are checked (their sizes here, their checksums as the join
# copies them; those placed ahead by their stamps since), joined in the
# store, the file checked in GDAL and renamed to the target.
#' @export
formFinish.quilvane_form_strips <- function(form, sink, pieces, run) {
  state <- sink$state
  checkPieces(run$store$dir, pieces, checksums = TRUE, capability = run$capability, whileRead = TRUE)
  checkPlacedAhead(state$ahead)
  on.exit(warnOutside(piecesOutside(pieces), sink$limitTo))
  joined <- joinOrWrite(pieces, state$inside, state$place, state$wopt, state$stripRows, run$capability,
                        ahead = state$ahead)
  if (!joined) state$joinedBy <- "GDAL"
  placeFile(sink)
}

# A batch that ended while others still run: the pieces that now follow
# those placed, from the top of the file down, are copied into the file in
# the store (placeAhead()), in this session, which otherwise only waits for
# the workers, so that the finish copies only the pieces that ended last.
# The copy holds interrupts back until the piece is copied. A failure or a
# surprise only stops the placing: the finish then joins the file whole,
# as it would have without it, and a failed write or a changed piece is
# told there.
#' @export
formBatchDone.quilvane_form_strips <- function(form, sink, k, pieces, run) {
  state <- sink$state
  if (!isTRUE(getOption("quilvane.joinAhead", TRUE))) return(invisible(NULL))
  bigtiff <- gdalOptionValues(state$wopt$gdal)["BIGTIFF"][[1]]
  state$ahead <- suspendInterrupts(tryCatch(
    placeAhead(state$ahead, pieces, state$inside, state$place, state$wopt, if (is.na(bigtiff)) NULL else bigtiff,
               state$stripRows),
    error = function(e) list(off = conditionMessage(e))))
  invisible(NULL)
}

# The strips of the pieces copied into one file; a surprise in the byte
# layer falls back to GDAL's write of the same pieces, with a message. The
# header and the strip tables are written here (a few kilobytes); the
# pieces not placed ahead (`ahead`, by formBatchDone(), which copies them
# in this session from file to file while the workers compute) are copied
# by the workers, a share each, side by side, and GDAL's write runs in a
# future (in this session under forked workers, as for the "gdal" form),
# so that no pixel passes through the calling session's R objects. TRUE
# when the strips were joined, FALSE when GDAL wrote the file.
joinOrWrite <- function(pieces, path, place, wopt, stripRows, capability = planCapability(), ahead = NULL) {
  bigtiff <- gdalOptionValues(wopt$gdal)["BIGTIFF"][[1]]
  # The pieces' checksums are compared as their strips are copied; those
  # placed ahead were compared then.
  checked <- stats::setNames(pieces, file.path(dirname(path), vapply(pieces, function(piece) piece$file, character(1))))
  copy <- function(files, target, starts, from, sizes, placed) {
    copyInWorkers(files, target, starts, from, sizes, capability, checked[!names(checked) %in% placed])
  }
  # GDAL's words on a piece it reads for the strips shared by two pieces
  # wait for the copy's checks: a changed piece is told by its error alone.
  held <- list()
  joined <- withCallingHandlers(tryCatch({
    joinStrips(pieces, path, place, wopt, if (is.na(bigtiff)) NULL else bigtiff, stripRows, copy = copy, ahead = ahead)
    TRUE
  }, error = function(e) {
    # A lost or interrupted worker, or a piece that changed, is no surprise
    # of the byte layer.
    if (inherits(e, c("quilvane_write_error", "quilvane_worker_lost", "quilvane_worker_interrupted",
                      "quilvane_piece_changed"))) {
      stop(e)
    }
    # What the byte layer tripped over may be a piece that changed (the
    # copy, which compares the checksums, comes last): that is told, not
    # written around.
    checkPieces(dirname(path), pieces, checksums = TRUE, capability = capability)
    message(sprintf("the pieces could not be joined by copying their strips (%s): GDAL writes the file from them instead",
                    conditionMessage(e)))
    unlink(file.path(dirname(path), list.files(dirname(path), pattern = "^strip-[0-9]+\\.tif")))
    files <- file.path(dirname(path), vapply(pieces, function(piece) piece$file, character(1)))
    # Each piece starts at the strip boundary above its first row.
    skip <- vapply(pieces, function(piece) piece$rows[1] %% stripRows, numeric(1))
    if (identical(capability, "forked") || identical(capability, "sequential")) {
      heldStep("join", writeFromPieces(files, path, place, wopt, skip))
    } else {
      awaitValue(workerFuture(writeFromPieces, list(files, path, place, wopt, skip), step = "join"), dirname(path))
    }
    FALSE
  }), warning = function(w) {
    held[[length(held) + 1L]] <<- w
    invokeRestart("muffleWarning")
  })
  for (w in held) warning(w)
  joined
}

# copyPiecesAt() under the run's plan: a share of the files per worker,
# each file's ranges with it, so that a piece whose record is in `checked`
# is read once, by one worker, for its copy and its check. Every copy ends
# before a failure is told (finishCalls()), so that no worker still writes
# to the file afterwards.
copyInWorkers <- function(files, target, starts, from, sizes, capability = planCapability(), checked = list()) {
  names <- union(unique(files), names(checked))
  calls <- lapply(workerShares(length(names), capability), function(share) {
    k <- which(files %in% names[share])
    list(fun = copyPiecesAt, args = list(files[k], target, starts[k], from[k], sizes[k],
                                         checked[names(checked) %in% names[share]]))
  })
  finishCalls(calls, capability, "join", dirname(target))
  invisible(target)
}
