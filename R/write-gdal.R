# The GDAL form of terraWriter() ("gdal"), for every option or format the
# other forms do not take (another format, `scale` and `offset`, a tiled
# GeoTIFF, BLOCKYSIZE, TFW, PROFILE, JPEG, ...), and the fallback of the
# laid-out form: the pieces are uncompressed doubles, which keep every bit
# of the result, and the last step writes the file from them through GDAL,
# as terra::writeRaster() writes a whole result, letting GDAL compress a
# GeoTIFF with threads of its own.

# Every target the forms before it in the table do not take.
#' @export
formTakes.quilvane_form_gdal <- function(form, target, datatype, gdal, options) TRUE

#' @export
formDescription.quilvane_form_gdal <- function(form) "written by GDAL from pieces, one per batch"

#' @export
formPieceOptions.quilvane_form_gdal <- function(form, wopt, stripRows) {
  list(datatype = "FLT8S", gdal = c("COMPRESS=NONE", "BIGTIFF=IF_NEEDED"))
}

# The pieces are checked (sizes and checksums), and the file is written from
# them in a future, so that no pixel passes through the calling session,
# then checked in GDAL and renamed to the target.
#' @export
formFinish.quilvane_form_gdal <- function(form, sink, pieces, run) {
  state <- sink$state
  store <- run$store
  checkPieces(store$dir, pieces, checksums = TRUE, capability = run$capability)
  on.exit(warnOutside(piecesOutside(pieces), sink$limitTo))
  files <- file.path(store$dir, unique(vapply(pieces, function(piece) piece$file, character(1))))
  wopt <- threaded(state$wopt, sink$target)
  if (identical(run$capability, "forked")) {
    # A forked worker that compresses with GDAL's threads can wait for them
    # for ever (see unthreadedInForks()); the calling session, on the same
    # machine, writes the file with them instead.
    heldStep("join", writeFromPieces(files, state$inside, state$place, wopt))
  } else {
    awaitValue(workerFuture(writeFromPieces, list(files, state$inside, state$place, wopt), step = "join"), store$dir)
  }
  placeFile(sink)
}

# Writes one file from the pieces of a result through GDAL, as
# terra::writeRaster() writes a whole result, in whichever session runs it.
writeFromPieces <- function(files, path, place, wopt, skip = numeric(length(files))) {
  holdGdalCache()
  on.exit(releaseGdalCache())
  joined <- paste0(path, ".join.vrt")
  on.exit(unlink(joined), add = TRUE)
  writeVrt(joined, files, place, wopt, rows = pieceRows(files) - skip, skip = skip)
  raster <- openWritten(joined)
  # terra names the layer of a VRT after the file ("<path>.join"): without a
  # name of its own the layer takes the one terra gives the raster of a
  # matrix, as the other forms write it.
  names(raster) <- if (!is.null(place$name)) place$name else names(terra::rast(matrix(0, 1L, 1L)))[1]
  unlink(c(path, file.path(dirname(path), sidecarNames(basename(path)))))
  if (is.null(wopt$progress)) wopt$progress <- 0
  failOnWarning(terra::writeRaster(raster, path, overwrite = TRUE, wopt = wopt),
                sprintf("cannot write %s", path), path, errors = TRUE)
  invisible(path)
}

# GDAL compresses a GeoTIFF with threads of its own when asked to.
threaded <- function(wopt, target) {
  if (!tolower(sub("^.*\\.", "", target)) %in% c("tif", "tiff") ||
      "NUM_THREADS" %in% names(gdalOptionValues(wopt$gdal))) {
    return(wopt)
  }
  wopt$gdal <- c(wopt$gdal, "NUM_THREADS=ALL_CPUS")
  wopt
}
