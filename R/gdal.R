# Shared GDAL helpers of the raster reader and writer, all through terra:
# GDAL's block cache, rasters placed like a result, GDAL creation options,
# writes whose warnings are failures, and the check of a written file.

# ---- GDAL's block cache ---------------------------------------------------------

# Sources and sinks open and close in any order within one session; the
# cache is made small when the first opens and given back its size when the
# last closes.
gdalCacheState <- new.env(parent = emptyenv())
gdalCacheState$holders <- 0L

holdGdalCache <- function() {
  if (gdalCacheState$holders == 0L) {
    gdalCacheState$before <- terra::gdalCache()
    terra::gdalCache(getOption("quilvane.gdalCache", 64))
  }
  gdalCacheState$holders <- gdalCacheState$holders + 1L
  invisible(NULL)
}

releaseGdalCache <- function() {
  if (gdalCacheState$holders > 0L) {
    gdalCacheState$holders <- gdalCacheState$holders - 1L
    if (gdalCacheState$holders == 0L) terra::gdalCache(gdalCacheState$before)
  }
  invisible(NULL)
}

# ---- writes that fail ------------------------------------------------------------

# Evaluates expr; any warning it raises (a full disk reaches R as warnings
# of writeBin(), close(), terra and GDAL) is an error naming `what`, and
# with `errors = TRUE` so is any error. The error has class
# "quilvane_write_error", which tells a failed write from a surprise of the
# byte layer. R's own warnings do not say why a write failed: for a write
# to `path`, the cause is looked up (writeFailureCause()). A warning of a
# connection that is being opened (writeLines(x, path) that cannot create
# `path`) is held back until the open's own error follows it: leaving the
# open by an error from inside its warning would leave R's half-made
# connection in the session's table (see readSaved()).
failOnWarning <- function(expr, what, path = NULL, errors = FALSE) {
  fail <- function(condition) {
    text <- conditionMessage(condition)
    cause <- if (!grepl("space|too large|quota", text, ignore.case = TRUE)) writeFailureCause(path)
    stop(structure(class = c("quilvane_write_error", "error", "condition"),
                   list(message = sprintf("%s: %s%s", what, text, if (!is.null(cause)) sprintf(" (%s)", cause) else ""),
                        call = NULL)))
  }
  opening <- NULL
  withCallingHandlers(expr, warning = function(w) {
    if (opensConnection(w)) {
      opening <<- w
      invokeRestart("muffleWarning")
    }
    fail(w)
  }, error = function(e) {
    if (inherits(e, "quilvane_write_error")) return()
    if (!is.null(opening)) fail(opening)
    if (errors) fail(e)
  })
}

# Whether a warning comes from a function that opens a connection, as R's
# warnings of a file that cannot be opened do (their call is the open).
connectionOpeners <- c("file", "gzfile", "bzfile", "xzfile", "url", "unz", "pipe", "fifo", "socketConnection")
opensConnection <- function(w) {
  call <- conditionCall(w)
  is.call(call) && is.name(call[[1L]]) && as.character(call[[1L]]) %in% connectionOpeners
}

# f(con) on a file connection to `path` that is closed however f() ends. A
# write that fails under failOnWarning() leaves by an error, possibly from
# inside close() itself, and a connection left open would be closed by the
# garbage collector, with a warning, at any later moment of the session (in
# the middle of a future's own bookkeeping of connections, say). A second
# close() of a closed connection is refused by R, and ignored here.
withFile <- function(path, open, f) {
  con <- file(path, open)
  on.exit(suppressWarnings(try(close(con), silent = TRUE)))
  f(con)
}

# saveRDS() through withFile(), uncompressed, every warning an error naming
# `what`: the callers read the file back before they rely on it.
saveFile <- function(object, path, what) {
  bytes <- serialize(object, NULL)
  withFile(path, "wb", function(con) failOnWarning({
    writeBin(bytes, con)
    close(con)
  }, what, path))
  invisible(path)
}

# The object that saveFile() (or saveRDS()) left in `path`, or NULL when
# the file is missing or does not read back whole (any warning or error of
# the read). A warning handler must never unwind out of gzfile() while it
# opens the file, as tryCatch(warning = ) would for a missing one: R (4.2
# at least) then leaves the half-made connection in its table, closed, with
# an external pointer that nothing protects, and every later look at the
# session's connections (future 1.80 takes one before and after each future
# it evaluates) reads that freed cell, and can crash R. The open's warnings
# are muffled instead, so that gzfile() removes its connection and fails
# with an error.
readSaved <- function(path) {
  failed <- FALSE
  value <- withCallingHandlers(tryCatch(readRDS(path), error = function(e) {
    failed <<- TRUE
    NULL
  }), warning = function(w) {
    failed <<- TRUE
    invokeRestart("muffleWarning")
  })
  if (failed) NULL else value
}

# Why a write to `path` may have failed: the process's file size limit
# reached (ulimit -f), or no space left on the file system. NULL when
# neither shows.
writeFailureCause <- function(path) {
  if (is.null(path)) return(NULL)
  limit <- fileSizeLimit()
  size <- file.size(path)
  if (is.finite(limit) && !is.na(size) && size + 2^20 >= limit) {
    return(sprintf("File too large: the file size limit of this process (ulimit -f) is %.0f bytes", limit))
  }
  if (nzchar(Sys.which("df"))) {
    out <- suppressWarnings(system2("df", c("-P", "-k", shQuote(dirname(path))), stdout = TRUE, stderr = FALSE))
    free <- if (length(out) >= 2L) suppressWarnings(as.numeric(strsplit(out[2], "[[:space:]]+")[[1]][4])) else NA
    if (!is.na(free) && free * 1024 < 2^20) {
      return(sprintf("No space left on device: %.0f KiB are free on the file system of %s", free, dirname(path)))
    }
  }
  NULL
}

# ---- places and options ---------------------------------------------------------

# The corner, cell size, crs and layer name of a result of nrow x ncol cells
# whose first cell sits at 0-based (rowOffset, colOffset) of the input.
resultPlace <- function(geometry, nrow, ncol, rowOffset, colOffset) {
  if (is.null(geometry)) {
    return(list(nrow = nrow, ncol = ncol, xmin = 0, ymax = nrow, xres = 1, yres = 1, crs = "",
                name = NULL))
  }
  list(nrow = nrow, ncol = ncol, xmin = geometry$xmin + colOffset * geometry$xres,
       ymax = geometry$ymax - rowOffset * geometry$yres, xres = geometry$xres, yres = geometry$yres,
       crs = geometry$crs, name = geometry$name)
}

# An empty raster of rows first..last of the result.
placedRaster <- function(place, first, last) {
  ymax <- place$ymax - (first - 1) * place$yres
  raster <- terra::rast(nrows = last - first + 1, ncols = place$ncol, xmin = place$xmin,
                        xmax = place$xmin + place$ncol * place$xres,
                        ymin = ymax - (last - first + 1) * place$yres, ymax = ymax, crs = place$crs)
  if (!is.null(place$name)) names(raster) <- place$name
  raster
}

# GDAL creation options as a named character vector of values, names in
# upper case ("COMPRESS=lzw" gives c(COMPRESS = "LZW")).
gdalOptionValues <- function(gdal) {
  gdal <- gsub("[[:space:]]", "", as.character(gdal))
  gdal <- gdal[nzchar(gdal)]
  names <- toupper(sub("=.*$", "", gdal))
  values <- toupper(ifelse(grepl("=", gdal, fixed = TRUE), sub("^[^=]*=", "", gdal), ""))
  stats::setNames(values, names)
}

# The options without those named, with `...` added.
replaceOptions <- function(gdal, drop, ...) {
  named <- toupper(sub("=.*$", "", gsub("[[:space:]]", "", gdal)))
  c(gdal[!named %in% drop], ...)
}

# ---- the check of a written file --------------------------------------------

# What terra says when it opens a file this package wrote that is about the
# file as it was meant to be, not about a failed write: terra 1.9 guesses a
# lon/lat crs for a raster without one whose extent fits lon/lat bounds
# ("[rast] guessed crs"), which a result placed like a matrix (cells of 1
# from (0, 0)) always does; terra 1.7.3 gives that crs without a word. Only
# these are let through when our own files are opened for the check, the
# read-back and the result; any other warning there is still a failure.
ownFileNotes <- c("guessed crs")

isOwnFileNote <- function(condition) {
  any(vapply(ownFileNotes, grepl, logical(1), conditionMessage(condition), fixed = TRUE))
}

# terra::rast() of a file this package wrote (a piece, a joined file, the
# result), without the notes above.
openWritten <- function(path) {
  withCallingHandlers(terra::rast(path), warning = function(w) if (isOwnFileNote(w)) invokeRestart("muffleWarning"))
}

# Before a written file gets its name: it opens in GDAL with the expected
# size, cell type, missing-value flag, scale and offset, and, for a TIFF,
# no strip of data has 0 bytes (which GDAL leaves after a failed encode
# with only a warning). Fails naming what differs.
checkWrittenRaster <- function(path, place, wopt, tiff, layers = 1) {
  what <- sprintf("the written file %s does not check out", path)
  raster <- tryCatch(openWritten(path), error = function(e) stop(sprintf("%s: GDAL cannot open it (%s)", what, conditionMessage(e)), call. = FALSE),
                     warning = function(w) stop(sprintf("%s: %s", what, conditionMessage(w)), call. = FALSE))
  if (!identical(as.numeric(dim(raster)[1:2]), as.numeric(c(place$nrow, place$ncol)))) {
    stop(sprintf("%s: it has %s cells, not %d x %d", what, paste(dim(raster)[1:2], collapse = " x "),
                 place$nrow, place$ncol), call. = FALSE)
  }
  if (dim(raster)[3] != layers) stop(sprintf("%s: it has %d layers, not %d", what, dim(raster)[3], layers), call. = FALSE)
  band <- describedBand(terra::describe(path))
  expectedType <- gdalDataType(wopt$datatype)
  if (!is.null(band) && !is.null(expectedType) && !identical(band$type, expectedType)) {
    stop(sprintf("%s: its cells are %s, not %s", what, band$type, expectedType), call. = FALSE)
  }
  if (!is.null(band)) {
    scale <- if (is.null(wopt$scale)) 1 else wopt$scale
    offset <- if (is.null(wopt$offset)) 0 else wopt$offset
    if (!isTRUE(all.equal(band$scale %||% 1, scale)) || !isTRUE(all.equal(band$offset %||% 0, offset))) {
      stop(sprintf("%s: its scale and offset are %g and %g, not %g and %g", what, band$scale %||% 1,
                   band$offset %||% 0, scale, offset), call. = FALSE)
    }
    if (!is.null(wopt$NAflag) && !is.na(wopt$NAflag) && !identical(band$noData, as.numeric(wopt$NAflag))) {
      stop(sprintf("%s: its missing-value flag is %s, not %s", what, format(band$noData %||% "none"),
                   format(wopt$NAflag)), call. = FALSE)
    }
  }
  if (tiff) {
    strips <- tryCatch(stripTable(path), error = function(e) NULL)
    if (!is.null(strips) && any(strips$count == 0)) {
      stop(sprintf("%s: %d of its %d strips hold 0 bytes (GDAL could not encode them)", what,
                   sum(strips$count == 0), nrow(strips)), call. = FALSE)
    }
  }
  invisible(TRUE)
}

# The cell type, scale, offset and missing-value flag of band 1, from
# gdalinfo's text (its JSON form takes seconds on a large file).
describedBand <- function(lines) {
  pick <- function(pattern) {
    hit <- regmatches(lines, regexec(pattern, lines))
    hit <- Filter(length, hit)
    if (length(hit) == 0L) NULL else hit[[1]][-1]
  }
  number <- function(x) if (is.null(x)) NULL else if (tolower(trimws(x)) == "nan") NaN else suppressWarnings(as.numeric(x))
  type <- pick("^Band 1 .*Type=([A-Za-z0-9]+)")
  if (is.null(type)) return(NULL)
  scaling <- pick("^[[:space:]]*Offset: ([^,]+),[[:space:]]*Scale:(.*)$")
  list(type = type, noData = number(pick("^[[:space:]]*NoData Value=(.*)$")),
       offset = number(scaling[1]), scale = number(scaling[2]))
}

# GDAL's name of a terra cell type.
gdalDataType <- function(datatype) {
  types <- c(INT1U = "Byte", INT1S = "Int8", INT2U = "UInt16", INT2S = "Int16", INT4U = "UInt32",
             INT4S = "Int32", INT8U = "UInt64", INT8S = "Int64", FLT4S = "Float32", FLT8S = "Float64")
  if (is.null(datatype) || !datatype %in% names(types)) return(NULL)
  types[[datatype]]
}
