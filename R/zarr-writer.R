# The Zarr form of terraWriter(): a Zarr v2 group of one 2-d array whose
# chunks the workers write themselves, as GDAL's Zarr driver lays one out
# (gdal_translate -of Zarr), so that terra, GDAL and Python's zarr read it.
#
# Inside the store `<target>.partial/` the group is laid out under the
# target's own name:
#   <name>.zarr/.zgroup, .zattrs     the group; .zattrs marks it as this
#                                    package's ("quilvane");
#   <name>.zarr/<layer>/.zarray      the array: shape, chunks, dtype "<f8"
#                                    or "<f4", fill value NaN, C order;
#   <name>.zarr/<layer>/.zattrs      its dimensions ["Y", "X"] and crs;
#   <name>.zarr/<layer>/i.j          the chunks, written by the workers;
#   <name>.zarr/X/, <name>.zarr/Y/   1-d arrays of the cell centres, from
#                                    which GDAL derives the geotransform.
# The calling session writes the metadata and the coordinates before any
# band, checks the chunks and the result in GDAL after the last, and
# renames the group to the target. There is no join: the chunks are the
# result. The form's methods (R/write-forms.R) are below; the workers'
# openSink() cuts a band into its chunks (zarrBandChunks(), R/zarr-chunks.R)
# and writes them.

zarrMarkerFormat <- "quilvane zarr 1"

# GDAL's Zarr creation options that this writer takes, and what it makes of
# them; anything else is refused before any work, by name.
zarrCodecs <- c(ZSTD = "zstd", ZLIB = "zlib", NONE = "none")
zarrOptionNames <- c("COMPRESS", "ZSTD_LEVEL", "ZLIB_LEVEL")
zarrDatatypes <- c(FLT8S = "<f8", FLT4S = "<f4")

# zstd level 1 compresses blurred doubles at 290-330 MB/s per core here
# (qs2::zstd_compress_raw() of a 256 x 4096 chunk); level 3 is about as
# fast and gives no smaller chunk; level 13, GDAL's own default, manages
# 14 MB/s, again for the same size.
zarrDefaultZstdLevel <- 1L

# R's memCompress() writes zlib's format at level 6, and only that level.
zarrZlibLevel <- 6L

isZarrName <- function(target) grepl("\\.zarr$", target, ignore.case = TRUE)

# The checked codec of a Zarr target from terraWriter()'s options: a list
# with `codec` ("zstd", "zlib" or "none") and `level`. zstd is the default
# when the qs2 package, which compresses it, is installed; without it the
# default is zlib, which a message says.
zarrCodec <- function(gdal, options, datatype) {
  if (!datatype %in% names(zarrDatatypes)) {
    stop(sprintf("a Zarr is written with cells of type \"FLT8S\" or \"FLT4S\", not \"%s\": give datatype = \"FLT8S\" (or \"FLT4S\"), or write a GeoTIFF for integer cells",
                 datatype), call. = FALSE)
  }
  rest <- setdiff(names(options), c(neutralWriteOptions, "filetype"))
  if (length(rest) > 0L) {
    stop(sprintf("the Zarr writer does not take the write option %s: it stores missing values as NaN, with the cell type of datatype; remove the option",
                 rest[1]), call. = FALSE)
  }
  if (!is.null(options$filetype) && !identical(toupper(options$filetype), "ZARR")) {
    stop(sprintf("filetype = \"%s\" does not fit the name of a Zarr (.zarr): give filetype = \"Zarr\" or another file name",
                 options$filetype), call. = FALSE)
  }
  values <- gdalOptionValues(gdal)
  given <- gsub("[[:space:]]", "", as.character(gdal))
  given <- given[nzchar(given)]
  unknown <- which(!names(values) %in% zarrOptionNames)
  if (length(unknown) > 0L) {
    stop(sprintf("the Zarr writer does not take the option \"%s\" (it takes %s): remove it",
                 given[unknown[1]], "COMPRESS=ZSTD, ZLIB or NONE, ZSTD_LEVEL=1..22 and ZLIB_LEVEL=6"), call. = FALSE)
  }
  if (anyDuplicated(names(values))) {
    stop(sprintf("the option %s is given twice: give it once", names(values)[anyDuplicated(names(values))]), call. = FALSE)
  }
  compress <- values["COMPRESS"][[1]]
  if (is.na(compress)) {
    # A level names its codec; without one, zstd where qs2 is installed.
    compress <- if (!is.na(values["ZSTD_LEVEL"][[1]])) "ZSTD" else if (!is.na(values["ZLIB_LEVEL"][[1]])) "ZLIB"
    if (is.null(compress)) compress <- if (haveZstd()) "ZSTD" else "ZLIB"
    if (compress == "ZLIB" && !haveZstd() && is.na(values["ZLIB_LEVEL"][[1]])) {
      message("the qs2 package, which compresses Zarr chunks with zstd, is not installed: the chunks are compressed with zlib (COMPRESS=ZLIB)")
    }
  }
  if (!compress %in% names(zarrCodecs)) {
    stop(sprintf("the Zarr writer does not take the option \"COMPRESS=%s\": it compresses with COMPRESS=ZSTD, ZLIB or NONE",
                 compress), call. = FALSE)
  }
  codec <- zarrCodecs[[compress]]
  level <- NA_integer_
  zstdLevel <- values["ZSTD_LEVEL"][[1]]
  zlibLevel <- values["ZLIB_LEVEL"][[1]]
  if (!is.na(zstdLevel) && codec != "zstd") {
    stop(sprintf("the option \"ZSTD_LEVEL=%s\" is for COMPRESS=ZSTD, not COMPRESS=%s: remove it", zstdLevel, compress),
         call. = FALSE)
  }
  if (!is.na(zlibLevel) && codec != "zlib") {
    stop(sprintf("the option \"ZLIB_LEVEL=%s\" is for COMPRESS=ZLIB, not COMPRESS=%s: remove it", zlibLevel, compress),
         call. = FALSE)
  }
  if (codec == "zstd") {
    if (!haveZstd()) {
      stop("COMPRESS=ZSTD for a Zarr needs the qs2 package, which compresses the chunks with zstd: install.packages(\"qs2\"), or give gdal = \"COMPRESS=ZLIB\"",
           call. = FALSE)
    }
    level <- zarrDefaultZstdLevel
    if (!is.na(zstdLevel)) {
      level <- suppressWarnings(as.integer(zstdLevel))
      if (is.na(level) || !grepl("^[0-9]+$", zstdLevel) || level < 1L || level > 22L) {
        stop(sprintf("the option \"ZSTD_LEVEL=%s\" is not a zstd level: give a whole number from 1 to 22", zstdLevel),
             call. = FALSE)
      }
    }
  } else if (codec == "zlib") {
    level <- zarrZlibLevel
    if (!is.na(zlibLevel) && !identical(zlibLevel, as.character(zarrZlibLevel))) {
      stop(sprintf("the option \"ZLIB_LEVEL=%s\" is not taken: the Zarr writer compresses with zlib at level 6 only (ZLIB_LEVEL=6)",
                   zlibLevel), call. = FALSE)
    }
  }
  list(codec = codec, level = level)
}

haveZstd <- function() requireNamespace("qs2", quietly = TRUE)

# ---- the target ------------------------------------------------------------

# A Zarr target may be replaced only when it is a group of this package's
# (overwrite = TRUE), or a file as the other forms replace one. Nothing of a
# folder that is not ours is removed.
checkZarrTarget <- function(target, overwrite) {
  checkTargetDirectory(target)
  if (isSymlink(target)) {
    stop(sprintf("the output %s is a symbolic link: remove it or choose another name", target), call. = FALSE)
  }
  if (dir.exists(target)) {
    if (!isOwnZarr(target)) {
      stop(sprintf("the folder %s exists and is not a Zarr written by this package: nothing of it is removed; remove it yourself or choose another name",
                   target), call. = FALSE)
    }
    if (!overwrite) stop(sprintf("the output %s exists; use overwrite = TRUE to replace it", target), call. = FALSE)
  } else if (file.exists(target) && !overwrite) {
    stop(sprintf("the output file %s exists; use overwrite = TRUE to replace it", target), call. = FALSE)
  }
  invisible(NULL)
}

# A reader takes a Zarr's extent from the centres of its cells (the
# coordinate arrays X and Y), and one centre along an axis gives no cell
# size: GDAL reads a Zarr of one row or one column, its own included
# (gdal_translate -of Zarr), without any extent. Such a result is refused
# before any work.
checkZarrShape <- function(nrow, ncol) {
  if (nrow < 2 || ncol < 2) {
    stop(sprintf(paste0("a result of %.0f row%s and %.0f column%s cannot be written as a Zarr: readers take a Zarr's ",
                        "extent from the centres of its cells, which needs two rows and two columns, and GDAL reads ",
                        "one of a single row or column without any; write a GeoTIFF (.tif) instead"),
                 nrow, if (nrow == 1) "" else "s", ncol, if (ncol == 1) "" else "s"), call. = FALSE)
  }
  invisible(NULL)
}

isOwnZarr <- function(path) {
  attrs <- file.path(path, ".zattrs")
  if (!file.exists(attrs)) return(FALSE)
  text <- tryCatch(paste(readLines(attrs, warn = FALSE), collapse = ""), error = function(e) "")
  grepl(sprintf("\"quilvane\":{\"format\":%s", jsonString(zarrMarkerFormat)), text, fixed = TRUE)
}

# The array's name: the file's stem, as GDAL names the array of a raster
# it writes to a Zarr (and terra names the layer after the file anyway),
# unless the stem cannot name an array beside the coordinates X and Y.
zarrArrayName <- function(target) {
  stem <- sub("\\.zarr$", "", basename(target), ignore.case = TRUE)
  usable <- nzchar(stem) && !grepl("[/\\\\[:cntrl:]]", stem) && !startsWith(stem, ".") && !stem %in% c("X", "Y")
  if (usable) stem else "values"
}

# Chunks are a band of rows high and at most 4096 columns wide: GDAL and
# zarr decode a whole chunk for any window of it. Measured on the blur of
# an 8192^2 raster (bands of 256 rows, zstd level 1, 4 workers on 4
# cores): eight windows of 512^2 cells took zarr 0.52 s from chunks 8192
# columns wide, 0.20 s at 4096 and 0.11 s at 2048, and gdal_translate
# -srcwin 1.6, 1.2 and 0.9 s; a whole read took 0.8-1.7 s for each; the
# write took 6.2, 4.6 and 5.0 s (8 MiB chunks compress in the cache
# better than 16 MiB ones). Wider results are cut into chunks of equal
# width, as narrow as that allows, so that the padding of the last column
# of chunks (Zarr stores every chunk whole) stays small.
zarrChunkWidth <- 4096L

zarrChunkCols <- function(ncol) as.integer(ceiling(ncol / ceiling(ncol / zarrChunkWidth)))

# The chunk height: the band height of the run, whose bands (all but the
# last of that height, across the full width) are then exactly rows of
# chunks.
zarrChunkRows <- function(bands, nrow, ncol) {
  height <- bands$nrow[1]
  k <- seq_len(nrow(bands)) - 1L
  fits <- nrow(bands) >= 1L && all(bands$rowOffset == k * height) && all(bands$nrow[-nrow(bands)] == height) &&
    all(bands$colOffset == 0L) && all(bands$ncol == ncol) && sum(bands$nrow) == nrow
  if (!fits) stop("the bands of this run are not rows of equal height across the result: it cannot be written as Zarr chunks")
  as.integer(height)
}

# ---- JSON, as much as the metadata needs -------------------------------------

jsonString <- function(x) {
  x <- enc2utf8(as.character(x))
  x <- gsub("\\", "\\\\", x, fixed = TRUE)
  x <- gsub("\"", "\\\"", x, fixed = TRUE)
  x <- gsub("\n", "\\n", x, fixed = TRUE)
  x <- gsub("\r", "\\r", x, fixed = TRUE)
  x <- gsub("\t", "\\t", x, fixed = TRUE)
  # Other control characters, and every character beyond ASCII, as \u
  # escapes (those beyond the first 65536 as their UTF-16 pairs): zarr 2
  # reads metadata as ASCII, and fails on the raw UTF-8 of the degree sign
  # in a WKT.
  escaped <- grepl("[\001-\037]", x) | !grepl("^[\001-\177]*$", x, useBytes = TRUE)
  x[escaped] <- vapply(x[escaped], function(text) {
    codes <- utf8ToInt(text)
    high <- codes > 0xFFFF
    units <- lapply(seq_along(codes), function(k) {
      if (!high[k]) return(codes[k])
      rest <- codes[k] - 0x10000
      c(0xD800 + rest %/% 1024, 0xDC00 + rest %% 1024)
    })
    units <- unlist(units)
    plain <- units >= 32 & units < 128
    paste0(ifelse(plain, vapply(units, function(u) if (u < 128) intToUtf8(u) else "", character(1)),
                  sprintf("\\u%04x", as.integer(units))), collapse = "")
  }, character(1))
  paste0("\"", x, "\"")
}

jsonObject <- function(fields) {
  paste0("{", paste0(jsonString(names(fields)), ":", unlist(fields), collapse = ","), "}")
}

jsonInts <- function(x) paste0("[", paste(sprintf("%.0f", x), collapse = ","), "]")

zarrArrayMeta <- function(shape, chunks, dtype, compressor, fill) {
  jsonObject(list(chunks = jsonInts(chunks), compressor = compressor, dtype = jsonString(dtype),
                  fill_value = fill, filters = "null", order = jsonString("C"), shape = jsonInts(shape),
                  zarr_format = "2"))
}

zarrCompressorMeta <- function(codec, level) {
  if (codec == "none") return("null")
  jsonObject(list(id = jsonString(codec), level = sprintf("%d", level)))
}

# ---- the form, in the calling session ------------------------------------------

#' @export
formTakes.quilvane_form_zarr <- function(form, target, datatype, gdal, options) targetExtension(target) == "zarr"

#' @export
formDescription.quilvane_form_zarr <- function(form) "a Zarr whose chunks the workers write"

# The codec, checked with the other options at terraWriter().
#' @export
formSettings.quilvane_form_zarr <- function(form, target, datatype, gdal, options) {
  list(codec = zarrCodec(gdal, options, datatype))
}

#' @export
formTarget.quilvane_form_zarr <- function(form, target, overwrite, run = NULL) {
  if (!is.null(run)) checkZarrShape(run$nrow, run$ncol)
  checkZarrTarget(target, overwrite)
}

# The group is the one file of the store besides the manifest; the write
# options are the codec's.
#' @export
formStore.quilvane_form_zarr <- function(form, sink) {
  list(options = list(form = form$name, datatype = sink$datatype, codec = sink$codec, like = sink$like),
       files = basename(sink$target))
}

# The chunk shape and the array's name, which the metadata follow from:
# nothing of an earlier group in the store is kept.
#' @export
formLayout.quilvane_form_zarr <- function(form, sink, run) {
  unlink(sink$state$inside, recursive = TRUE)
  c(list(form = form$name), zarrShape(sink, run))
}

zarrShape <- function(sink, run) {
  list(chunks = c(zarrChunkRows(run$bands, run$nrow, run$ncol), zarrChunkCols(run$ncol)),
       array = zarrArrayName(sink$target))
}

#' @export
formKept.quilvane_form_zarr <- function(form, layout, sink, run) {
  shape <- zarrShape(sink, run)
  if (!identical(layout$chunks, shape$chunks) || !identical(layout$array, shape$array)) {
    stop(sprintf("the Zarr kept in %s for the resume has chunks of another shape: use overwrite = TRUE without resume to start again",
                 run$store$dir), call. = FALSE)
  }
  invisible(NULL)
}

# The metadata follow from the fingerprint alone: a resume writes them
# again, the same.
#' @export
formRef.quilvane_form_zarr <- function(form, sink, run) {
  state <- sink$state
  state$array <- state$layout$array
  state$chunks <- state$layout$chunks
  writeZarrMetadata(state$inside, state$array, state$place, state$chunks, sink$datatype, sink$codec)
  structure(list(storeDir = run$store$dir, array = file.path(basename(sink$target), state$array), chunks = state$chunks,
                 ncol = state$place$ncol, size = if (sink$datatype == "FLT4S") 4L else 8L,
                 codec = sink$codec$codec, level = sink$codec$level),
            class = "quilvane_zarr_chunks")
}

# The group, the array's metadata and the coordinate arrays. GDAL takes the
# geotransform from X and Y, the cell centres, computed as GDAL computes
# them when it writes a Zarr (origin plus (i + 0.5) cells), and the crs from
# the array's _CRS.
writeZarrMetadata <- function(dir, array, place, chunks, datatype, codec) {
  for (folder in file.path(dir, c("", array, "X", "Y"))) {
    if (!dir.exists(folder) && !dir.create(folder, showWarnings = FALSE)) {
      stop(sprintf("cannot create the folder %s of the Zarr", folder), call. = FALSE)
    }
  }
  # Every metadata file by its name in the group; all of them ASCII.
  meta <- list()
  marker <- jsonObject(list(format = jsonString(zarrMarkerFormat),
                            version = jsonString(as.character(utils::packageVersion("quilvane")))))
  meta[[".zgroup"]] <- jsonObject(list(zarr_format = "2"))
  meta[[".zattrs"]] <- jsonObject(list(quilvane = marker))
  meta[[paste0(array, "/.zarray")]] <- zarrArrayMeta(c(place$nrow, place$ncol), chunks, zarrDatatypes[[datatype]],
                                                     zarrCompressorMeta(codec$codec, codec$level), jsonString("NaN"))
  attrs <- list(AREA_OR_POINT = jsonString("Area"), `_ARRAY_DIMENSIONS` = "[\"Y\",\"X\"]")
  if (nzchar(place$crs)) attrs$`_CRS` <- jsonObject(list(wkt = jsonString(place$crs)))
  meta[[paste0(array, "/.zattrs")]] <- jsonObject(attrs)
  centres <- list(X = place$xmin + (seq_len(place$ncol) - 0.5) * place$xres,
                  Y = place$ymax - (seq_len(place$nrow) - 0.5) * place$yres)
  for (axis in names(centres)) {
    n <- length(centres[[axis]])
    meta[[paste0(axis, "/.zarray")]] <- zarrArrayMeta(n, n, "<f8", "null", "null")
    meta[[paste0(axis, "/.zattrs")]] <- jsonObject(list(`_ARRAY_DIMENSIONS` = sprintf("[\"%s\"]", axis)))
    path <- file.path(dir, axis, "0")
    failOnWarning(writeBin(centres[[axis]], path, size = 8L, endian = "little"), sprintf("cannot write %s", path),
                  path)
  }
  # The same metadata consolidated into .zmetadata, zarr's format 1, which
  # xarray reads in one go (and warns of when it is missing).
  meta[[".zmetadata"]] <- jsonObject(list(metadata = jsonObject(meta), zarr_consolidated_format = "1"))
  for (name in names(meta)) {
    path <- file.path(dir, name)
    failOnWarning(writeLines(meta[[name]], path, useBytes = TRUE), sprintf("cannot write %s", path), path)
  }
  invisible(dir)
}

#' @export
formFinish.quilvane_form_zarr <- function(form, sink, pieces, run) {
  store <- run$store
  state <- sink$state
  target <- sink$target
  parts <- unlist(lapply(pieces, function(piece) piece$parts), recursive = FALSE)
  # The chunks were hashed as they were written, and again when a run
  # resumed; here their sizes are checked.
  checkPieces(store$dir, parts, checksums = FALSE, capability = run$capability)
  grid <- ceiling(c(state$place$nrow, state$place$ncol) / state$chunks)
  expected <- file.path(basename(target), state$array,
                        sprintf("%d.%d", rep(seq_len(grid[1]) - 1L, each = grid[2]), rep(seq_len(grid[2]) - 1L, grid[1])))
  missing <- setdiff(expected, vapply(parts, function(part) part$file, character(1)))
  if (length(missing) > 0L) {
    stop(sprintf("the chunk %s of %s was not written: nothing was put in place", missing[1], store$dir), call. = FALSE)
  }
  arrayDir <- file.path(state$inside, state$array)
  unlink(file.path(arrayDir, list.files(arrayDir, pattern = zarrScratchPattern, all.files = TRUE)))
  wopt <- list(datatype = sink$datatype)
  heldStep("check", {
    checkWrittenRaster(state$inside, state$place, wopt, tiff = FALSE)
    checkZarrPlace(state$inside, state$place)
  })
  checkZarrTarget(target, sink$overwrite)
  putInPlace(state, replaceTarget(state$inside, target, paste0(store$dir, ".replaced")))
  openWritten(target)
}

# GDAL gives back the extent and crs of the result.
checkZarrPlace <- function(path, place) {
  raster <- openWritten(path)
  expected <- c(place$xmin, place$xmin + place$ncol * place$xres, place$ymax - place$nrow * place$yres, place$ymax)
  tolerance <- 1e-9 * max(abs(expected), place$xres, place$yres)
  if (any(abs(as.vector(terra::ext(raster)) - expected) > tolerance)) {
    stop(sprintf("the written Zarr %s does not check out: GDAL reads its extent as %s, not %s", path,
                 paste(format(as.vector(terra::ext(raster)), digits = 15), collapse = ", "),
                 paste(format(expected, digits = 15), collapse = ", ")), call. = FALSE)
  }
  if (nzchar(place$crs) && !sameCrs(terra::crs(raster), place$crs)) {
    stop(sprintf("the written Zarr %s does not check out: GDAL reads another crs from it", path), call. = FALSE)
  }
  invisible(TRUE)
}

# Puts the finished folder in place. A replaced target (a Zarr of ours, or
# a file) moves aside first and goes only once the new one has its name.
replaceTarget <- function(from, target, aside) {
  old <- file.exists(target) || isSymlink(target)
  if (old) {
    unlink(aside, recursive = TRUE)
    if (!file.rename(target, aside)) stop(sprintf("cannot move %s out of the way", target), call. = FALSE)
  }
  if (!file.rename(from, target)) {
    if (old) file.rename(aside, target)
    stop(sprintf("cannot rename %s to %s", from, target), call. = FALSE)
  }
  if (old) unlink(aside, recursive = TRUE)
  invisible(target)
}

# ---- in the workers ----------------------------------------------------------

# A chunk is written under a scratch name and renamed, so that no name of a
# chunk ever holds half of one.
zarrScratchPattern <- "^\\.[0-9]+\\.[0-9]+\\.[0-9]+\\.part$"

#' @export
openSink.quilvane_zarr_chunks <- function(ref, batch) {
  written <- character(0)
  scratch <- character(0)
  # `cells`: the band's cells row by row, a matrix of one column per row of
  # the band (dim c(length(cols), length(rows))) or the same cells without
  # a dim.
  writeRows <- function(cells, rows, cols) {
    # Checks that the band is a row of chunks, and packs and compresses
    # them (R/zarr-chunks.R).
    chunks <- zarrBandChunks(cells, rows, cols, ref)
    i <- (rows[1] - 1) %/% ref$chunks[1]
    rm(cells)
    for (j in seq_along(chunks) - 1L) {
      name <- file.path(ref$array, sprintf("%d.%d", i, j))
      temporary <- file.path(ref$storeDir, ref$array, sprintf(".%d.%d.%d.part", i, j, Sys.getpid()))
      scratch <<- c(scratch, temporary)
      writeZarrChunk(chunks[[j + 1L]], temporary)
      chunks[j + 1L] <- list(NULL)
      if (!file.rename(temporary, file.path(ref$storeDir, name))) {
        stop(sprintf("cannot rename the chunk %s", temporary), call. = FALSE)
      }
      scratch <<- setdiff(scratch, temporary)
      written <<- c(written, name)
    }
    invisible(NULL)
  }
  list(
    # The chunks take the band's cells row by row: the block transposed,
    # its dim dropped in place (as.vector() would copy it).
    write = function(block, rows, cols) {
      cells <- t(block)
      dim(cells) <- NULL
      writeRows(cells, rows, cols)
    },
    writeRows = writeRows,
    close = function() list(parts = lapply(written, function(name) pieceRecord(ref$storeDir, name))),
    abort = function() {
      unlink(scratch)
      invisible(NULL)
    }
  )
}

# One chunk's file bytes (zarrChunkBytes(): packed and compressed) written
# to `path`.
writeZarrChunk <- function(bytes, path) {
  failOnWarning(writeBin(bytes, path), sprintf("cannot write the chunk %s", path), path)
  invisible(path)
}
