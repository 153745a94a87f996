#' Write a result to a raster file
#'
#' Sends the image result of a tiled function to a raster file (GeoTIFF for
#' a `.tif` name, a GDAL virtual raster for `.vrt`, any other format
#' `terra::writeRaster()` knows by its extension), so that the result is
#' never held as a whole. Under a parallel `future` plan the workers write
#' their own bands: no pixel of the result passes through the calling
#' session.
#'
#' @section How the file is written:
#' The form depends on the file the name and the options ask for:
#' * An uncompressed GeoTIFF of doubles (`gdal = "COMPRESS=NONE"`, the
#'   default `datatype`): the file is laid out before any work, one strip
#'   per row, and every worker writes its rows straight to their place in
#'   it.
#' * A `.vrt` name: every batch of bands becomes a GeoTIFF of its own
#'   (compressed as the options say, LZW by default), kept in the directory
#'   `<name>.pieces` beside the `.vrt`, which joins them.
#' * A compressed GeoTIFF, as terra writes by default (LZW): every batch of
#'   bands becomes a piece compressed alike, one strip per row, and a last
#'   step, run as a future, joins the pieces into the file by copying their
#'   compressed strips behind one header, without decoding them.
#' * Any other file (another format, a tiled GeoTIFF, or any GeoTIFF with
#'   `options(quilvane.joinStrips = FALSE)`): the pieces are uncompressed,
#'   and the last future writes the file from them, letting GDAL compress a
#'   GeoTIFF with several threads (creation option `NUM_THREADS`,
#'   `getOption("quilvane.gdalThreads", "ALL_CPUS")`).
#'
#' @section A run that fails, and its resume:
#' Work in progress lives in the directory `<filename>.partial` beside the
#' target, on the target's file system: the pieces (or the laid-out file)
#' and a manifest, which records the fingerprint of the call and every
#' batch of bands as it is finished. The file appears under its own name
#' only once it is complete; an existing file (with `overwrite = TRUE`) is
#' replaced only then.
#'
#' When a band fails, or a worker is lost (killed, or out of memory), the
#' calling session writes a stop file into `<filename>.partial`, which the
#' workers look for between bands, waits for every other batch to end, and
#' fails with an error that lists the bands that did not finish. A lost
#' batch is not retried: a worker that ran out of memory on it would likely
#' do so again, and a resume redoes only what is missing.
#' `<filename>.partial` stays; the same call with `resume = TRUE` then
#' computes only the bands that did not finish and gives the file a clean
#' run would have given, with the same cells, geometry and layer name.
#' The fingerprint that must match is: each source (a raster file by its
#' absolute path, layer, size and time of change; a matrix by its type,
#' size and a checksum of its cells; an [imageReader()] by its size and its
#' function's code, trusted to read the same image), the kernel and all its
#' arguments, the bands of the run, the result's size and place, these
#' write options, and the package version. A resume whose fingerprint does
#' not match is an error before any work, and so is a `<filename>.partial`
#' that holds no manifest of this package. A run without `resume` stops
#' with an error if an unfinished run is kept, unless `overwrite = TRUE`,
#' which removes it and starts again. A finished run removes
#' `<filename>.partial`.
#'
#' @section The file's cells and place:
#' The file's cells are 8-byte doubles by default, which keep every result
#' bit; a narrower `datatype` rounds the values. terra stores R's `NA` and
#' `NaN` alike, as the missing-value flag (`NaN` for doubles); so do all
#' forms. The raster is placed like `like` (its resolution, origin and
#' coordinate reference system), shifted by the offset of the result in the
#' input, as for a blur in valid mode, and its layer takes the name of
#' `like`'s first layer. Without `like`, the result is placed like the
#' tiled function's input when that is a [terraReader()], and otherwise has
#' cells of size 1 with its top-left corner at `(0, nrow)`.
#'
#' @param filename Name of the file to write.
#' @param like A `terra::SpatRaster`, or a [terraReader()], whose geometry
#'   the result takes, or `NULL`.
#' @param datatype Cell type of the file, as in `terra::writeRaster()`.
#' @param overwrite Whether an existing file may be replaced; without
#'   `resume`, also whether an unfinished run kept in `<filename>.partial`
#'   may be thrown away.
#' @param resume Whether to finish the run kept in `<filename>.partial` by
#'   an earlier call that failed: only its missing bands are computed. The
#'   call must be the same (see the section on failures); without a kept
#'   run, the run starts from the beginning.
#' @param ... Further write options for terra (its `wopt`), such as
#'   `gdal = "COMPRESS=NONE"` or `gdal = "COMPRESS=DEFLATE"`.
#' @return An object of class `quilvane_writer`, to pass as `output`; the
#'   tiled function then returns the written raster as a `SpatRaster`.
#' @seealso [terraReader()], [imageWriter()], [tiles].
#' @examplesIf requireNamespace("terra", quietly = TRUE)
#' input <- tempfile(fileext = ".tif")
#' output <- tempfile(fileext = ".tif")
#' terra::writeRaster(terra::rast(volcano), input, datatype = "FLT8S")
#' reader <- terraReader(input)
#' smoothed <- tiledGaussianBlur(reader, sigma = 2, tileRows = 32,
#'                               output = terraWriter(output, like = reader))
#' smoothed
#' unlink(c(input, output))
#' @export
terraWriter <- function(filename, like = NULL, datatype = "FLT8S", overwrite = FALSE, resume = FALSE, ...) {
  requireTerra("terraWriter")
  if (!is.character(filename) || length(filename) != 1L || is.na(filename) || !nzchar(filename)) {
    stop("filename must be a single file name")
  }
  if (inherits(like, "quilvane_reader")) like <- like$raster
  if (!is.null(like) && !inherits(like, "SpatRaster")) {
    stop("like must be NULL, a terra SpatRaster or a terraReader()")
  }
  if (!is.character(datatype) || length(datatype) != 1L || is.na(datatype)) {
    stop("datatype must be a terra cell type such as \"FLT8S\"")
  }
  checkArg(overwrite, "flag", "overwrite")
  checkArg(resume, "flag", "resume")
  options <- list(...)
  if (length(options) > 0L && (is.null(names(options)) || any(!nzchar(names(options))))) {
    stop("the write options in ... must be named, as terra's wopt")
  }
  gdal <- as.character(options$gdal)
  options$gdal <- NULL
  target <- normalizePath(filename, mustWork = FALSE)
  checkTarget(target, overwrite)
  form <- writerForm(target, datatype, gdal)
  # A striped GeoTIFF can be joined from compressed pieces by copying their
  # strips; other files are written again from uncompressed pieces.
  copyStrips <- form == "pieces" && isStripedTiff(target, gdal) && getOption("quilvane.joinStrips", TRUE)
  likeGeometry <- if (!is.null(like)) rasterGeometry(like)
  partial <- paste0(target, ".partial")
  state <- new.env(parent = emptyenv())

  begin <- function(nrow, ncol, rowOffset, colOffset, layout, geometry = NULL, ...) {
    checkTarget(target, overwrite)
    place <- resultPlace(if (is.null(likeGeometry)) geometry else likeGeometry,
                         nrow, ncol, rowOffset, colOffset)
    fingerprint <- c(layout$call, list(
      write = list(form = form, datatype = datatype, gdal = gdal, options = options, copyStrips = copyStrips,
                   place = place),
      package = as.character(utils::packageVersion("quilvane"))))
    inside <- file.path(partial, basename(target))
    state$written <- inside
    state$place <- place
    manifest <- if (file.exists(partial)) readManifest(partial)
    if (!is.null(manifest) && resume) {
      differing <- fingerprintDifferences(manifest$fingerprint, fingerprint)
      if (length(differing) > 0L) {
        stop(sprintf(paste0("cannot resume the run kept in %s: it was made by another call (its %s differ); ",
                            "use overwrite = TRUE without resume to start again"),
                     partial, paste(differing, collapse = ", ")), call. = FALSE)
      }
      keepOnly(partial, c(manifestName, basename(inside), unlist(manifest$finished$piece)))
    } else {
      if (!is.null(manifest)) {
        if (!overwrite) {
          stop(sprintf(paste0("%s holds an unfinished run: use resume = TRUE to finish it, ",
                              "or overwrite = TRUE to start again"), partial), call. = FALSE)
        }
        unlink(partial, recursive = TRUE)
      }
      if (!dir.create(partial, showWarnings = FALSE)) {
        stop(sprintf("cannot create the directory %s for the output", partial))
      }
      made <- FALSE
      on.exit(if (!made) unlink(partial, recursive = TRUE))
      manifest <- list(format = manifestFormat, fingerprint = fingerprint, layout = list(),
                       finished = list(firstBand = integer(0), lastBand = integer(0), piece = list()))
      if (form == "offsets") manifest$layout$dataStart <- layOutStrips(place, inside, datatype, gdal, options)
      writeManifest(partial, manifest)
      made <- TRUE
    }
    state$manifest <- manifest
    switch(form,
      offsets = structure(list(path = inside, dataStart = manifest$layout$dataStart, rowBytes = 8 * ncol),
                          class = c("quilvane_terra_offsets", "quilvane_terra_sink")),
      pieces = {
        pieceGdal <- if (copyStrips) stripOptions(gdal, "BIGTIFF=IF_SAFER") else uncompressed(gdal)
        structure(list(dir = partial, place = place,
                       options = c(options, list(datatype = datatype, gdal = pieceGdal))),
                  class = c("quilvane_terra_pieces", "quilvane_terra_sink"))
      },
      vrt = structure(list(dir = partial, place = place,
                           options = c(options, list(datatype = datatype, gdal = gdal))),
                      class = c("quilvane_terra_pieces", "quilvane_terra_sink"))
    )
  }

  # The bands a resumed run holds already, and the record of every batch
  # that ends, kept in the manifest as they end.
  finished <- function() state$manifest$finished
  record <- function(firstBand, lastBand, piece) {
    held <- state$manifest$finished
    held$firstBand <- c(held$firstBand, as.integer(firstBand))
    held$lastBand <- c(held$lastBand, as.integer(lastBand))
    held$piece <- c(held$piece, list(piece))
    state$manifest$finished <- held
    writeManifest(partial, state$manifest)
  }

  finish <- function(pieces) {
    unlink(file.path(partial, stopName))
    if (form == "vrt") {
      piecesDir <- paste0(sub("\\.vrt$", "", target, ignore.case = TRUE), ".pieces")
      # The pieces of a replaced result go only once the new ones are in place.
      stale <- paste0(partial, ".replaced")
      if (dir.exists(piecesDir) && !file.rename(piecesDir, stale)) {
        stop(sprintf("cannot move %s out of the way", piecesDir))
      }
      unlink(file.path(partial, manifestName))
      if (!file.rename(partial, piecesDir)) stop(sprintf("cannot rename %s to %s", partial, piecesDir))
      joinPieces(file.path(basename(piecesDir), unlist(pieces)), target, state$place$name, state$place$crs)
      unlink(stale, recursive = TRUE)
      return(terra::rast(target))
    }
    if (form == "pieces") {
      # The file is joined from the pieces in a future, so that no pixel
      # passes through the calling session: by copying the pieces'
      # compressed strips behind one header, or else by writing every pixel
      # again, letting GDAL compress with threads of its own.
      assembled <- state$written
      files <- file.path(partial, unlist(pieces))
      job <- if (copyStrips) {
        workerFuture(joinStrips, list(files, assembled, state$place,
                                      c(options, list(datatype = datatype, gdal = gdal))))
      } else {
        workerFuture(assembleRaster, list(files, assembled, state$place$name,
                                          c(options, list(datatype = datatype, gdal = threaded(gdal, target)))))
      }
      future::value(job)
    }
    moveInto(state$written, target)
    unlink(partial, recursive = TRUE)
    terra::rast(target)
  }

  # A failed run keeps what it finished, with its manifest and the stop
  # file, for a resume; the pieces of batches that did not finish go. The
  # target's name is left as it was.
  abort <- function() {
    if (!is.null(state$manifest) && dir.exists(partial)) {
      keepOnly(partial, c(manifestName, stopName, basename(state$written), unlist(state$manifest$finished$piece)))
    }
    invisible(NULL)
  }

  sink <- structure(list(access = "portable", begin = begin, finish = finish, abort = abort,
                         resumable = TRUE, finished = finished, record = record,
                         stopFile = function() file.path(partial, stopName), partial = function() partial,
                         label = sprintf("terraWriter(\"%s\")", basename(target))),
                    class = "quilvane_sink")
  structure(list(sink = sink, filename = target, form = form, resume = resume),
            class = c("quilvane_terra_writer", "quilvane_writer"))
}

# ---- the manifest of a run in progress ------------------------------------------

# `<target>.partial/` holds a run's work until it is complete: the pieces
# (or the laid-out file), the manifest, and the stop file that the calling
# session writes when a batch has failed. The manifest is one R object: a
# format tag, the fingerprint of the call, what begin laid out, and the
# finished batches with their pieces; only the calling session writes it,
# each time as a new file renamed over the old, so that it is always whole.
manifestName <- "manifest.rds"
stopName <- "stop"
manifestFormat <- "quilvane tiled-run manifest 1"

writeManifest <- function(partial, manifest) {
  file <- file.path(partial, manifestName)
  temporary <- paste0(file, ".new")
  saveRDS(manifest, temporary, compress = FALSE)
  if (!file.rename(temporary, file)) stop(sprintf("cannot write the manifest %s", file))
  invisible(file)
}

readManifest <- function(partial) {
  manifest <- if (dir.exists(partial)) {
    tryCatch(readRDS(file.path(partial, manifestName)), error = function(e) NULL, warning = function(w) NULL)
  }
  if (!is.list(manifest) || !identical(manifest$format, manifestFormat)) {
    stop(sprintf(paste0("%s is in the way of the output, and is not the work of an unfinished run of this ",
                        "package (it holds no manifest of one): remove it or choose another file name"),
                 partial), call. = FALSE)
  }
  manifest
}

# The parts of two fingerprints that differ, named for an error message.
fingerprintDifferences <- function(kept, now) {
  parts <- c(sources = "sources", kernel = "kernel", args = "kernel arguments", result = "result size",
             bands = "tile grid", write = "write options", package = "package version")
  differ <- !vapply(names(parts), function(part) identical(kept[[part]], now[[part]]), logical(1))
  unname(parts[differ])
}

# Removes everything in a directory but the files named.
keepOnly <- function(directory, keep) {
  present <- list.files(directory, all.files = TRUE, no.. = TRUE)
  unlink(file.path(directory, setdiff(present, keep)), recursive = TRUE)
  invisible(NULL)
}

#' @export
print.quilvane_terra_writer <- function(x, ...) {
  how <- c(offsets = "workers write rows at their place in the file",
           pieces = "written from pieces, one per batch",
           vrt = "pieces joined by the VRT")
  cat(sprintf("<quilvane raster writer: %s, %s%s>\n", x$filename, how[[x$form]],
              if (isTRUE(x$resume)) ", resuming a kept run" else ""))
  invisible(x)
}

# Which way a file is written: "offsets" for an uncompressed striped GeoTIFF
# of doubles, whose rows have fixed places; "vrt" for a virtual raster;
# "pieces" for everything else.
writerForm <- function(target, datatype, gdal) {
  extension <- tolower(sub("^.*\\.", "", basename(target)))
  if (extension == "vrt") return("vrt")
  options <- toupper(gsub("[[:space:]]", "", gdal))
  if (extension %in% c("tif", "tiff") && datatype == "FLT8S" && "COMPRESS=NONE" %in% options &&
      !"TILED=YES" %in% options) {
    return("offsets")
  }
  "pieces"
}

checkTarget <- function(target, overwrite) {
  directory <- dirname(target)
  if (!dir.exists(directory)) stop(sprintf("the directory %s of the output file does not exist", directory))
  if (file.access(directory, 2L) != 0L) stop(sprintf("the directory %s is not writable", directory))
  if (dir.exists(target)) stop(sprintf("the output file %s is a directory", target))
  if (file.exists(target) && !overwrite) {
    stop(sprintf("the output file %s exists; use overwrite = TRUE to replace it", target))
  }
  invisible(NULL)
}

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

uncompressed <- function(gdal) {
  c(grep("^(COMPRESS|PREDICTOR|[A-Z]+_LEVEL|ZLEVEL)=", gdal, value = TRUE, invert = TRUE, ignore.case = TRUE),
    "COMPRESS=NONE")
}

threaded <- function(gdal, target) {
  if (!tolower(sub("^.*\\.", "", target)) %in% c("tif", "tiff") ||
      any(grepl("^NUM_THREADS=", gdal, ignore.case = TRUE))) {
    return(gdal)
  }
  c(gdal, paste0("NUM_THREADS=", getOption("quilvane.gdalThreads", "ALL_CPUS")))
}

# Renames a finished file (and the statistics GDAL may keep beside it) to
# the target's name; a stale statistics file of a replaced target goes.
moveInto <- function(from, target) {
  if (!file.rename(from, target)) stop(sprintf("cannot rename %s to %s", from, target))
  aux <- paste0(from, ".aux.xml")
  if (file.exists(aux)) file.rename(aux, paste0(target, ".aux.xml")) else unlink(paste0(target, ".aux.xml"))
  invisible(target)
}

# ---- rows at their place in an uncompressed GeoTIFF ------------------------------

# Creates the GeoTIFF without any cells (GDAL's SPARSE_OK), one row per
# strip, and gives every strip its place in one run of rows after the
# header: new StripOffsets and StripByteCounts arrays are appended and their
# directory entries pointed at them, since GDAL writes the empty arrays with
# the narrowest type that holds zeros. Returns the byte offset of row 1.
# A file that may pass 4 GB is a BigTIFF, with 8-byte offsets.
layOutStrips <- function(place, path, datatype, gdal, options,
                         big = place$nrow * place$ncol * 8 > 2^32 - 2^24) {
  raster <- placedRaster(place, 1, place$nrow)
  cellBytes <- 8
  gdal <- c(grep("^(COMPRESS|BLOCKYSIZE|SPARSE_OK|BIGTIFF|TILED)=", gdal, value = TRUE, invert = TRUE,
                 ignore.case = TRUE),
            "COMPRESS=NONE", "BLOCKYSIZE=1", "SPARSE_OK=TRUE", if (big) "BIGTIFF=YES" else "BIGTIFF=NO")
  terra::writeStart(raster, path, overwrite = TRUE, wopt = c(options, list(datatype = datatype, gdal = gdal)))
  terra::writeStop(raster)
  layout <- tiffLayout(path)
  value <- function(tag) layout$entries$value[layout$entries$tag == tag]
  if (any(c(322, 323) %in% layout$entries$tag) || value(259) != 1 || value(258) != 64 || value(278) != 1 ||
      layout$entries$count[layout$entries$tag == 273] != place$nrow) {
    stop(sprintf("GDAL did not lay out %s as uncompressed rows of doubles", path))
  }
  dropStatistics(path, layout)
  rowBytes <- place$ncol * cellBytes
  dataStart <- pointStrips(path, layout, rep(rowBytes, place$nrow))
  # The file ends at the last row, whose bytes the workers fill in.
  con <- file(path, "r+b")
  on.exit(close(con))
  seek(con, dataStart + place$nrow * rowBytes - 1, rw = "write")
  writeBin(as.raw(0), con)
  dataStart
}

# Appends StripOffsets and StripByteCounts arrays for strips of the given
# sizes and points the directory entries at them. Without `offsets` the
# strips are to be laid one after the other from a 4096-byte boundary after
# the arrays; returns where the first strip starts.
pointStrips <- function(path, layout, counts, offsets = NULL) {
  n <- length(counts)
  wordBytes <- if (layout$big) 8 else 4
  arrays <- ceiling(file.size(path) / 16) * 16
  dataStart <- ceiling((arrays + 2 * n * wordBytes) / 4096) * 4096
  if (is.null(offsets)) offsets <- dataStart + c(0, cumsum(counts[-n]))
  con <- file(path, "r+b")
  on.exit(close(con))
  seek(con, arrays, rw = "write")
  writeBin(littleEndian(offsets, wordBytes), con)
  writeBin(littleEndian(counts, wordBytes), con)
  for (k in 1:2) {
    entry <- layout$entries[layout$entries$tag == c(273, 279)[k], ]
    if (nrow(entry) != 1L || entry$count != n) stop(sprintf("%s does not have %d strips", path, n))
    seek(con, entry$typeAt, rw = "write")
    writeBin(littleEndian(if (layout$big) 16 else 4, 2), con)
    seek(con, entry$valueAt, rw = "write")
    at <- arrays + (k - 1) * n * wordBytes
    writeBin(littleEndian(if (n == 1) c(offsets, counts)[k] else at, wordBytes), con)
  }
  dataStart
}

# GDAL stores the statistics of a raster in the header's metadata (tag
# 42112, an XML text). A header written before any row holds NaN for them,
# which readers would show as the file's range. The statistics items are
# blanked with spaces, which keeps the text's length and place, so that
# readers compute the statistics of the finished file instead.
dropStatistics <- function(path, layout) {
  entry <- layout$entries[layout$entries$tag == 42112 & layout$entries$type == 2, ]
  if (nrow(entry) != 1L) return(invisible(path))
  at <- if (entry$count <= (if (layout$big) 8 else 4)) entry$valueAt else entry$value
  con <- file(path, "r+b")
  on.exit(close(con))
  seek(con, at, rw = "read")
  bytes <- readBin(con, "raw", entry$count)
  text <- rawToChar(bytes[bytes != as.raw(0)])
  items <- gregexpr('<Item name="STATISTICS_[A-Z_]+"[^>]*>[^<]*</Item>', text)
  regmatches(text, items) <- list(strrep(" ", attr(items[[1]], "match.length")[items[[1]] > 0]))
  seek(con, at, rw = "write")
  writeBin(charToRaw(text), con)
  invisible(path)
}

# The offsets and sizes of a TIFF's strips.
stripTable <- function(path, layout = tiffLayout(path)) {
  con <- file(path, "rb")
  on.exit(close(con))
  values <- function(tag) {
    entry <- layout$entries[layout$entries$tag == tag, ]
    if (entry$count == 1) return(entry$value)
    size <- c(`3` = 2, `4` = 4, `16` = 8)[[as.character(entry$type)]]
    seek(con, entry$value)
    bytes <- matrix(as.numeric(readBin(con, "raw", entry$count * size)), size)
    colSums(bytes * 256^(seq_len(size) - 1))
  }
  data.frame(offset = values(273), count = values(279))
}

# The directory entries of the first image of a little-endian TIFF or
# BigTIFF: tag, type, count, the value (or offset of the values) and where
# the type and value fields lie in the file.
tiffLayout <- function(path) {
  con <- file(path, "rb")
  on.exit(close(con))
  unsigned <- function(bytes) {
    b <- readBin(con, "raw", bytes)
    sum(as.numeric(b) * 256^(seq_len(bytes) - 1))
  }
  if (!identical(readBin(con, "raw", 2L), charToRaw("II"))) stop(sprintf("%s is not a little-endian TIFF", path))
  big <- unsigned(2) == 43
  first <- if (big) {
    unsigned(4)
    unsigned(8)
  } else {
    unsigned(4)
  }
  wordBytes <- if (big) 8 else 4
  seek(con, first)
  n <- unsigned(if (big) 8 else 2)
  entries <- data.frame(tag = numeric(n), type = numeric(n), count = numeric(n), typeAt = numeric(n),
                        valueAt = numeric(n), value = numeric(n))
  for (i in seq_len(n)) {
    entries$tag[i] <- unsigned(2)
    entries$typeAt[i] <- seek(con)
    entries$type[i] <- unsigned(2)
    entries$count[i] <- unsigned(wordBytes)
    entries$valueAt[i] <- seek(con)
    # A short inline value sits in the low bytes of the field.
    field <- as.numeric(readBin(con, "raw", wordBytes))
    # A single SHORT or LONG sits in the low bytes of the field; anything
    # longer than the field is stored elsewhere, at the offset it holds.
    used <- if (entries$count[i] == 1 && entries$type[i] %in% c(3, 4)) 2 * (entries$type[i] - 2) else wordBytes
    entries$value[i] <- sum(field[seq_len(used)] * 256^(seq_len(used) - 1))
  }
  list(big = big, entries = entries)
}

# Whole numbers below 2^53 as unsigned little-endian integers of `bytes`.
littleEndian <- function(x, bytes) {
  digits <- vapply(seq_len(bytes) - 1, function(k) (x %/% 256^k) %% 256, numeric(length(x)))
  as.raw(t(matrix(digits, length(x), bytes)))
}

#' @export
openSink.quilvane_terra_offsets <- function(ref, batch) {
  list(
    # The file is opened per band, so that a failed batch leaves nothing
    # open behind.
    write = function(block, rows, cols) {
      con <- file(ref$path, "r+b")
      on.exit(close(con))
      seek(con, ref$dataStart + (rows[1] - 1) * ref$rowBytes, rw = "write")
      forRowChunks(block, function(cells, first, n) {
        # As terra stores them: one missing-value flag for NA and NaN.
        cells[is.na(cells)] <- NaN
        writeBin(cells, con, size = 8L, endian = "little")
      })
      invisible(NULL)
    },
    close = function() NULL
  )
}

#' @export
openSink.quilvane_terra_pieces <- function(ref, batch) {
  first <- batch$rowOffset + 1
  raster <- placedRaster(ref$place, first, batch$rowOffset + batch$nrow)
  # Named by their first band, so that the pieces of a resumed run, cut
  # into other batches, take names of their own.
  piece <- sprintf("piece-%06d.tif", batch$firstBand)
  holdGdalCache()
  open <- FALSE
  on.exit(if (!open) releaseGdalCache())
  terra::writeStart(raster, file.path(ref$dir, piece), overwrite = TRUE, wopt = ref$options)
  open <- TRUE
  stop <- function() {
    if (open) {
      open <<- FALSE
      on.exit(releaseGdalCache())
      terra::writeStop(raster)
    }
  }
  list(
    write = function(block, rows, cols) writeRasterRows(raster, block, rows[1] - first + 1),
    close = function() {
      stop()
      piece
    },
    # After a failure: the piece is left unfinished, for the sink's abort()
    # to remove.
    abort = function() {
      try(stop(), silent = TRUE)
      invisible(NULL)
    }
  )
}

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

# ---- joining pieces -------------------------------------------------------------

isStripedTiff <- function(target, gdal) {
  tolower(sub("^.*\\.", "", basename(target))) %in% c("tif", "tiff") &&
    !"TILED=YES" %in% toupper(gsub("[[:space:]]", "", gdal))
}

# Creation options for one row per strip, so that pieces and the joined file
# cut their strips at the same rows.
stripOptions <- function(gdal, ...) {
  c(grep("^(BLOCKYSIZE|SPARSE_OK|BIGTIFF|TILED|NUM_THREADS)=", gdal, value = TRUE, invert = TRUE,
         ignore.case = TRUE),
    "BLOCKYSIZE=1", ...)
}

# Writes one GeoTIFF from pieces compressed alike, without decoding them:
# GDAL writes the header with no strips (SPARSE_OK), the pieces are appended
# to it whole, and the header's strips point at the pieces' strips, each
# compressed on its own. The pieces' own headers stay in the file unread;
# they are a small part of it.
joinStrips <- function(files, target, place, wopt) {
  tables <- lapply(files, stripTable)
  counts <- unlist(lapply(tables, function(table) table$count))
  if (length(counts) != place$nrow) stop("the pieces do not hold one strip per row of the result")
  big <- sum(file.size(files)) + 2^24 > 2^32 - 2^24
  raster <- placedRaster(place, 1, place$nrow)
  wopt$gdal <- stripOptions(wopt$gdal, "SPARSE_OK=TRUE", if (big) "BIGTIFF=YES" else "BIGTIFF=NO")
  terra::writeStart(raster, target, overwrite = TRUE, wopt = wopt)
  terra::writeStop(raster)
  layout <- tiffLayout(target)
  # Compression, predictor, bits and sample format must be the pieces'.
  tags <- c(258, 259, 277, 317, 339)
  described <- function(entries) entries$value[match(tags, entries$tag)]
  if (!identical(described(layout$entries), described(tiffLayout(files[1])$entries))) {
    stop("the pieces are not encoded as the joined file would be")
  }
  dropStatistics(target, layout)
  offsets <- numeric(0)
  for (k in seq_along(files)) {
    base <- file.size(target)
    if (!file.append(target, files[k])) stop(sprintf("cannot append %s to %s", files[k], target))
    offsets <- c(offsets, base + tables[[k]]$offset)
  }
  pointStrips(target, layout, counts, offsets)
  invisible(target)
}

# A VRT over the pieces (paths relative to the VRT's directory, so that the
# directory can move with it), with the layer name the result carries and
# its crs as the input has it: GDAL would write the pieces' crs in its older
# WKT, which reads back as a different crs text.
joinPieces <- function(pieces, vrtFile, name, crs = "") {
  old <- setwd(dirname(vrtFile))
  on.exit(setwd(old))
  temporary <- paste0(basename(vrtFile), ".partial.vrt")
  terra::vrt(pieces, temporary, overwrite = TRUE)
  lines <- readLines(temporary)
  if (!is.null(name)) {
    band <- grep("<VRTRasterBand", lines)[1]
    lines <- append(lines, sprintf("    <Description>%s</Description>", xmlEscape(name)), after = band)
  }
  srs <- grep("<SRS[ >]", lines)[1]
  if (nzchar(crs) && !is.na(srs) && grepl("</SRS>", lines[srs], fixed = TRUE)) {
    lines[srs] <- sub(">.*</SRS>", paste0(">", xmlEscape(crs), "</SRS>"), lines[srs])
  }
  writeLines(lines, temporary)
  if (!file.rename(temporary, basename(vrtFile))) stop(sprintf("cannot write %s", vrtFile))
  invisible(vrtFile)
}

xmlEscape <- function(x) {
  x <- gsub("&", "&amp;", x, fixed = TRUE)
  x <- gsub("<", "&lt;", x, fixed = TRUE)
  gsub(">", "&gt;", x, fixed = TRUE)
}

# Writes one file from the pieces of a result, in whichever session runs it.
assembleRaster <- function(files, target, name, wopt) {
  holdGdalCache()
  on.exit(releaseGdalCache())
  joined <- paste0(target, ".join.vrt")
  on.exit(unlink(joined), add = TRUE)
  joinPieces(files, joined, NULL)
  raster <- terra::rast(joined)
  if (!is.null(name)) names(raster) <- name
  terra::writeRaster(raster, target, overwrite = TRUE, wopt = wopt)
  invisible(target)
}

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
