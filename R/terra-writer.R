#' Write a result to a raster file
#'
#' Sends the image result of a tiled function to a raster file (GeoTIFF for
#' a `.tif` name, a GDAL virtual raster for `.vrt`, a Zarr for `.zarr`, any
#' other format `terra::writeRaster()` knows by its extension), so that the
#' result is never held as a whole. Under a parallel `future` plan the workers write
#' their own bands: no pixel of the result passes through the calling
#' session.
#'
#' @section How the file is written:
#' The form depends on the file the name and the options ask for:
#' * An uncompressed GeoTIFF of doubles (`gdal = "COMPRESS=NONE"`,
#'   `datatype = "FLT8S"`): the file is laid out before any work, in strips
#'   as GDAL cuts them (see below), and every worker writes its rows
#'   straight to their place in it.
#' * A compressed GeoTIFF, as terra writes by default (LZW, or DEFLATE,
#'   ZSTD, LZMA, PACKBITS, with their levels and predictors), or an
#'   uncompressed one of another cell type than doubles: every batch of
#'   bands becomes a piece compressed alike, in the file's strips, and a
#'   last step joins the pieces into the file without decoding them: the
#'   calling session writes one header, and the workers copy the pieces'
#'   compressed strips behind it, each a share of them, side by side. A
#'   strip that holds the rows of two pieces is read back from them and
#'   compressed again on its own (a few kilobytes per piece).
#' * A `.vrt` name: every batch of bands becomes a GeoTIFF of its own
#'   (compressed as the options say, LZW by default), kept in the directory
#'   `<name>.pieces` beside the `.vrt`, which joins them.
#' * A `.zarr` name: a Zarr whose chunks the workers write (see the section
#'   on Zarr).
#' * Any other file or option (another format, `scale` and `offset`, a tiled GeoTIFF, `BLOCKYSIZE`,
#'   `TFW`, `PROFILE`, JPEG, ...): the pieces are uncompressed doubles, and
#'   the last future writes the file from them through GDAL, as
#'   `terra::writeRaster()` writes a whole result, letting GDAL compress a
#'   GeoTIFF with threads of its own (creation option `NUM_THREADS=ALL_CPUS`
#'   unless the options name another).
#'
#' The first two forms are taken only for the options they write exactly as
#' GDAL would; if the file GDAL lays out for them holds a surprise, the
#' writer says so in a message and writes through GDAL instead. Both cut the
#' file into strips as `terra::writeRaster()` does (GDAL's default: strips
#' of about 8 KiB, so several rows each for a row of less than 4 KiB), so
#' that the file holds the same strips as `terra::writeRaster()`'s. A
#' GeoTIFF is a BigTIFF when the options ask for one (`BIGTIFF=YES`) or when
#' the whole file could pass 4 GB, its strip tables included.
#'
#' Before any work, the options are tried on a one-row file of data in
#' `<filename>.partial`: options that GDAL refuses are an error then, with
#' GDAL's own words, naming the option without which GDAL takes the rest. Before the result is renamed to its name it is
#' opened in GDAL and checked: its size, cell type, missing-value flag,
#' scale and offset, and, for a GeoTIFF, that no strip of data is empty.
#' Every warning of a write (a full disk, say) is an error of the band or
#' of the last step, and the target keeps its name only for a complete,
#' checked file. A symbolic link at `filename`, or at a file GDAL writes
#' beside it (`<filename>.aux.xml`, a world file, ...), is an error before
#' any work, also with `overwrite = TRUE`, naming the link and the file it
#' points to: a link is never written through, and the file stays as it
#' is (a link in the directory part of the name is followed, as any
#' directory). One run at a time writes a target: a second run on the same
#' file fails at once, naming the process and host of the first (the lock
#' `<filename>.partial.lock`; a lock whose process has died on this host is
#' taken over). The error gives the lock's path and says when it is safe to
#' remove: a run on another host cannot be seen from here, so once no run
#' of that output is alive there; a live process on this host that is not
#' R (or started after the lock was taken) cannot be the run, so at once.
#'
#' @section Zarr:
#' A name ending in `.zarr` gets a Zarr v2 group (a folder) holding one
#' 2-d array named after the file, laid out as GDAL's Zarr driver writes a
#' raster, so that `terra::rast()`, GDAL and Python's zarr read it: the
#' array's `.zarray` and `.zattrs` (its crs as WKT in `_CRS`), and the 1-d
#' coordinate arrays `X` and `Y` of the cell centres, from which GDAL gives
#' back the extent. The workers write the chunks themselves, one row of
#' chunks per band (a chunk is a band high and at most 4096 columns wide;
#' the chunks at the bottom and right edges are filled to full size with
#' `NaN`, as Zarr stores them), each under a temporary name that is then
#' renamed, and the calling session writes the metadata once, before any
#' band: nothing is joined. The cells are 8-byte (`datatype = "FLT8S"`,
#' `"<f8"`) or 4-byte floats (`"FLT4S"`, `"<f4"`, rounded as
#' `terra::writeRaster()` rounds them); other cell types are refused.
#' Missing values are stored as `NaN`, the array's fill value, which terra
#' reads as `NA`. The metadata are ASCII (any other character of the crs's
#' WKT as a `\u` escape, as Python's zarr reads them), and are also
#' consolidated in the group's `.zmetadata`, which `xarray.open_zarr()` and
#' `zarr.open_consolidated()` read. A result of a single row or column is
#' refused before any work: readers take a Zarr's extent from the centres
#' of its cells, and GDAL gives none for one row or column, its own Zarr
#' of one included.
#'
#' The chunks are compressed as GDAL's Zarr creation options in `gdal`
#' say: `"COMPRESS=ZSTD"` (the default, at `"ZSTD_LEVEL=1"` unless another
#' level from 1 to 22 is given; GDAL's own default level, 13, takes several
#' times as long), which needs the qs2 package, `"COMPRESS=ZLIB"` (level 6,
#' the only one taken, `"ZLIB_LEVEL=6"`; the default when qs2 is not
#' installed, which a message says) or `"COMPRESS=NONE"`. Any other option,
#' or another terra write option than those that only say how terra goes
#' about the write, is refused by `terraWriter()`, naming it.
#'
#' A folder at the target's name that is not a Zarr written by this package
#' (marked in its group's `.zattrs`) is an error before any work, and
#' nothing of it is removed, also with `overwrite = TRUE`; one of this
#' package's is replaced only with `overwrite = TRUE`, and only once the new
#' one is complete. A run fails, keeps its work in `<filename>.partial` and
#' resumes as for the other forms: each finished batch is recorded with the
#' size and checksum of every chunk it wrote, and a resume writes again the
#' batches whose chunks are missing or damaged. Before the group gets its
#' name, GDAL opens it and its size, cell type, extent and crs are checked.
#' A result of several layers is not written as a Zarr (one layer per
#' Zarr).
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
#' absolute path, layer, size, time of change and time of its last status
#' change, which `touch` cannot set back; a matrix by its type, size and a
#' checksum of its cells; an [imageReader()] by its size and its
#' function's code, trusted to read the same image), the kernel and all its
#' arguments, the bands of the run, the result's size and place, these
#' write options (coordinate reference systems compared by meaning), and the
#' package version. Every finished batch is recorded with the size and a
#' checksum of its piece (or of its rows in the laid-out file); a resume
#' computes again the batches whose pieces are missing or damaged, and
#' says so; when the laid-out file itself is missing or its header changed,
#' none of its rows is trusted, and the run starts again in the same
#' directory, with a message. Checksums cover files of any size. A resume
#' whose fingerprint does
#' not match is an error before any work, and so is a `<filename>.partial`
#' that holds no manifest of this package. A run without `resume` stops
#' with an error if an unfinished run is kept, unless `overwrite = TRUE`,
#' which removes its files and starts again. A finished run removes the
#' files it made in `<filename>.partial`, and the directory when nothing
#' else is left in it; a `<filename>.partial` or `<name>.pieces` that is
#' not this package's, or is a symbolic link, is an error before any work,
#' and is left as it is.
#'
#' @section The file's cells and place:
#' The file's cells are of the type `terra::writeRaster()` would give the
#' same result: `terraOptions()`'s `datatype`, 4-byte floats (`"FLT4S"`)
#' unless set otherwise, rounded from the result's doubles as GDAL rounds
#' them in `terra::writeRaster()`, so that the file reads back as the one
#' `terra::writeRaster()` writes. `datatype = "FLT8S"` (8-byte doubles)
#' keeps every bit of the result; a narrower type rounds the values. An
#' integer type (`"INT1U"`, `"INT2S"`, ...) truncates them, and writes a
#' cell it cannot hold (beyond its range, or infinite) as a missing value,
#' as `terra::writeRaster()` does; the call then warns once, counting those
#' cells and naming the type. terra stores R's `NA` and
#' `NaN` alike, as the missing-value flag (`NaN` for doubles); so do all
#' forms. The raster is placed like `like` (its resolution, origin and
#' coordinate reference system), shifted by the offset of the result in the
#' input, as for a blur in valid mode, and its layer takes the name given
#' as terra's write option `names`, or else that of `like`'s first layer
#' (a `.vrt` holds it as its band's description). Without `like`, the result is placed like the
#' tiled function's input when that is a [terraReader()], and otherwise has
#' cells of size 1 with its top-left corner at `(0, nrow)`.
#'
#' @param filename Name of the file to write.
#' @param like A `terra::SpatRaster`, or a [terraReader()], whose geometry
#'   the result takes, or `NULL`.
#' @param datatype Cell type of the file, as in `terra::writeRaster()`;
#'   `NULL`, the default, for the one `terra::writeRaster()` gives a result
#'   when it is not told one: `terraOptions()`'s `datatype`, `"FLT4S"`
#'   unless set otherwise, which rounds each double to single precision.
#'   `"FLT8S"` keeps every bit of the result.
#' @param overwrite Whether an existing file may be replaced; without
#'   `resume`, also whether an unfinished run kept in `<filename>.partial`
#'   may be thrown away.
#' @param resume Whether to finish the run kept in `<filename>.partial` by
#'   an earlier call that failed: only its missing bands are computed. The
#'   call must be the same (see the section on failures); without a kept
#'   run, the run starts from the beginning.
#' @param ... Further write options for terra (its `wopt`), such as
#'   `gdal = "COMPRESS=NONE"` or `gdal = "COMPRESS=DEFLATE"`; for a Zarr,
#'   `gdal = "COMPRESS=ZSTD"`, `"ZSTD_LEVEL=3"`, `"COMPRESS=ZLIB"` or
#'   `"COMPRESS=NONE"` (see the section on Zarr).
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
#' # A Zarr, whose chunks the workers write (zlib, which needs no other package)
#' zarr <- tempfile(fileext = ".zarr")
#' tiledGaussianBlur(reader, sigma = 2, tileRows = 32,
#'                   output = terraWriter(zarr, datatype = "FLT8S", gdal = "COMPRESS=ZLIB"))
#' unlink(zarr, recursive = TRUE)
#' unlink(c(input, output))
#' @export
terraWriter <- function(filename, like = NULL, datatype = NULL, overwrite = FALSE, resume = FALSE, ...) userFacing("terraWriter", {
  requireTerra("terraWriter")
  # The cell type terra::writeRaster() gives a result when it is not told one.
  if (is.null(datatype)) datatype <- terra::terraOptions(print = FALSE)$datatype
  if (!is.character(filename) || length(filename) != 1L || is.na(filename) || !nzchar(filename)) {
    stop("filename must be a single file name")
  }
  if (inherits(like, "quilvane_reader")) like <- like$raster
  if (!is.null(like) && !inherits(like, "SpatRaster")) {
    stop("like must be NULL, a terra SpatRaster or a terraReader()")
  }
  checkDatatype(datatype, "datatype")
  checkArg(overwrite, "flag", "overwrite")
  checkArg(resume, "flag", "resume")
  options <- list(...)
  if (length(options) > 0L && (is.null(names(options)) || any(!nzchar(names(options))))) {
    stop("the write options in ... must be named, as terra's wopt")
  }
  gdal <- as.character(options$gdal)
  options$gdal <- NULL
  target <- outputPath(filename)
  # The form the name and the options take (R/write-forms.R); a run may
  # still write through its fallback, which sinkBegin() chooses.
  form <- writeForm(writerForm(target, datatype, gdal, options))
  settings <- formSettings(form, target, datatype, gdal, options)
  formTarget(form, target, overwrite)
  sink <- do.call(newSink, c(list("quilvane_terra_sink", "portable", sprintf("terraWriter(\"%s\")", basename(target)),
                                  takesRows = TRUE, target = target, form = form$name, asked = form, datatype = datatype,
                                  gdal = gdal, options = options, like = if (!is.null(like)) rasterGeometry(like),
                                  overwrite = overwrite, limitTo = datatype, scaling = storedScaling(options)),
                             settings))
  stored <- formStore(form, sink)
  sink$store <- storeSpec(paste0(target, ".partial"), stored$options, files = stored$files, resume = resume,
                          overwrite = overwrite)
  structure(list(sink = sink, filename = target, form = form$name, resume = resume),
            class = c("quilvane_terra_writer", "quilvane_writer"))
})

# terra's cell types; terra itself only warns about another name, and
# writes its default type instead.
terraDatatypes <- c("INT1U", "INT1S", "INT2U", "INT2S", "INT4U", "INT4S", "INT8U", "INT8S", "FLT4S", "FLT8S")

# Not every version of terra takes every one of them (terra 1.7.3 warns
# that INT1S "is not a valid datatype" and writes FLT4S): the installed
# terra is asked once per session, by a 2 x 2 write in each type to a
# temporary file, whether the file gets that type without a warning.
takenDatatypes <- new.env(parent = emptyenv())

terraTakes <- function() {
  if (!is.null(takenDatatypes$types)) return(takenDatatypes$types)
  if (!requireNamespace("terra", quietly = TRUE)) return(terraDatatypes)
  probe <- terra::rast(matrix(1, 2, 2))
  taken <- vapply(terraDatatypes, function(datatype) {
    file <- tempfile(fileext = ".tif")
    on.exit(unlink(file))
    tryCatch({
      terra::writeRaster(probe, file, datatype = datatype)
      identical(terra::datatype(openWritten(file)), datatype)
    }, warning = function(w) FALSE, error = function(e) FALSE)
  }, logical(1))
  takenDatatypes$types <- terraDatatypes[taken]
}

checkDatatype <- function(datatype, name) {
  if (!is.character(datatype) || length(datatype) != 1L || !datatype %in% terraDatatypes) {
    stop(sprintf("%s must be one of terra's cell types, %s (it is %s)", name, paste0("\"", terraDatatypes, "\"", collapse = ", "),
                 if (is.character(datatype) && length(datatype) == 1L) sprintf("\"%s\"", datatype) else describeObject(datatype)),
         call. = FALSE)
  }
  taken <- terraTakes()
  if (!datatype %in% taken) {
    stop(sprintf("%s is \"%s\", which terra %s does not write; it writes %s", name, datatype,
                 as.character(utils::packageVersion("terra")), paste0("\"", taken, "\"", collapse = ", ")),
         call. = FALSE)
  }
  invisible(datatype)
}

# The values each integer cell type holds. terra writes a value outside
# them as a missing value, with a warning per write; the writers do the
# same before terra sees the cells (so that terra has nothing to warn
# about, and a band's write stays free of warnings), count the cells, and
# warn once per call (warnOutside()). Floating-point types have no limits
# here: GDAL rounds a double beyond FLT4S's range to infinity, as terra
# writes it.
integerLimits <- list(INT1U = c(0, 255), INT1S = c(-128, 127), INT2U = c(0, 65535), INT2S = c(-32768, 32767),
                      INT4U = c(0, 4294967295), INT4S = c(-2147483648, 2147483647),
                      INT8U = c(0, 2^64), INT8S = c(-2^63, 2^63))

# The positions of the cells that `datatype` cannot hold (infinities
# included; missing values are not counted), as stored under a scale and
# offset (`scaling`, storedScaling()): terra checks the stored values.
outsideLimits <- function(cells, datatype, scaling = c(1, 0)) {
  if (is.null(datatype) || is.null(integerLimits[[datatype]])) return(integer(0))
  limits <- integerLimits[[datatype]]
  stored <- if (identical(scaling, c(1, 0))) cells else (cells - scaling[2]) / scaling[1]
  which(stored < limits[1] | stored > limits[2])
}

# The scale and offset of terra's write options, c(1, 0) without them.
storedScaling <- function(wopt) {
  c(if (is.null(wopt$scale)) 1 else as.double(wopt$scale), if (is.null(wopt$offset)) 0 else as.double(wopt$offset))
}

# Makes missing the cells that `datatype` cannot hold (apply(cells)), and
# counts them over the bands of a batch (count()). Cells within the
# limits, the common case, are given back as they are, without a copy.
limitCounter <- function(datatype, scaling = c(1, 0)) {
  outside <- 0
  list(apply = function(cells) {
    positions <- outsideLimits(cells, datatype, scaling)
    if (length(positions) > 0L) {
      cells[positions] <- NA
      outside <<- outside + length(positions)
    }
    cells
  }, count = function() outside)
}

# The one warning of a call whose cells went outside the cell type's limits
# (class "quilvane_outside_warning", with the count and the type).
warnOutside <- function(count, datatype) {
  if (is.null(count) || count == 0) return(invisible(NULL))
  limits <- format(integerLimits[[datatype]], scientific = FALSE, trim = TRUE)
  warning(structure(class = c("quilvane_outside_warning", "warning", "condition"),
                    list(message = sprintf(paste0("%.0f cells lie outside the range of %s (%s to %s) and are written as missing values, ",
                                                  "as terra::writeRaster() writes them; a wider datatype, such as \"FLT8S\", keeps them"),
                                           count, datatype, limits[1], limits[2]),
                         call = NULL, count = count, datatype = datatype)))
  invisible(NULL)
}

piecesOutside <- function(pieces) {
  sum(vapply(pieces, function(piece) if (is.null(piece$outside)) 0 else as.numeric(piece$outside), numeric(1)))
}

# `form`: the form the options take. Once a run has begun, the sink holds
# the form it chose (its fallback, after a surprise of the byte layer), and
# that is the one shown.
#' @export
print.quilvane_terra_writer <- function(x, ...) {
  form <- x$sink$state$form %||% writeForm(x$form)
  note <- if (!is.null(x$sink$state$joinedBy)) ", which GDAL wrote after a surprise of the byte layer" else ""
  cat(sprintf("<quilvane raster writer: %s, %s%s%s>\n", x$filename, formDescription(form), note,
              if (isTRUE(x$resume)) ", resuming a kept run" else ""))
  invisible(x)
}

# ---- the target -----------------------------------------------------------------

# The absolute name of an output: its directory resolved, the name itself
# kept as given, so that a symbolic link at the name stays a link (and is
# refused) instead of being followed to the file it points to.
outputPath <- function(filename) {
  file.path(normalizePath(dirname(filename), mustWork = FALSE), basename(filename))
}

# A symbolic link at the output's name, or at a name GDAL writes beside it,
# would be written through (GDAL opens the name) or replaced: the file the
# link points to belongs to someone else, so the run is refused.
checkNoLinks <- function(target) {
  if (isSymlink(target)) {
    stop(sprintf("the output file %s is a symbolic link to %s: it is not written through; remove the link, or name the file itself",
                 target, Sys.readlink(target)), call. = FALSE)
  }
  beside <- file.path(dirname(target), sidecarNames(basename(target)))
  linked <- beside[vapply(beside, isSymlink, logical(1))]
  if (length(linked) > 0L) {
    stop(sprintf("the file %s beside the output is a symbolic link to %s: it is not written through; remove the link, or choose another file name",
                 linked[1], Sys.readlink(linked[1])), call. = FALSE)
  }
  invisible(NULL)
}

# Checks the target of a form (by its name) before any work: its own
# checks (formTarget()), those of a file for most.
checkTarget <- function(target, form, overwrite) formTarget(writeForm(form), target, overwrite)

# A file's target: its directory, symbolic links, a directory or an
# existing file in the way.
checkFileTarget <- function(target, overwrite) {
  checkTargetDirectory(target)
  checkNoLinks(target)
  if (dir.exists(target)) stop(sprintf("the output file %s is a directory", target), call. = FALSE)
  if (file.exists(target) && !overwrite) {
    stop(sprintf("the output file %s exists; use overwrite = TRUE to replace it", target), call. = FALSE)
  }
  invisible(NULL)
}

# The directory an output goes to exists and may be written.
checkTargetDirectory <- function(target) {
  directory <- dirname(target)
  if (!dir.exists(directory)) stop(sprintf("the directory %s of the output file does not exist", directory), call. = FALSE)
  if (file.access(directory, 2L) != 0L) stop(sprintf("the directory %s is not writable", directory), call. = FALSE)
  invisible(NULL)
}

# The files GDAL may write beside a raster: statistics, world files,
# overviews and masks.
sidecarNames <- function(base) {
  stem <- sub("\\.[^.]*$", "", base)
  c(paste0(base, c(".aux.xml", ".ovr", ".msk")), paste0(stem, c(".tfw", ".tifw", ".wld")))
}

# Writes a raster (every layer) to `target` as terra::writeRaster() writes
# it, and puts the file in place as the tiled writer does: written under a
# temporary name beside the target, checked in GDAL (size, layers, cell
# type, missing-value flag, scale and offset, no empty strip), read back
# whole (and, for doubles, compared with the raster), then renamed to the
# target. Any warning or error of terra and GDAL is an error that names its
# cause (a full disk, the file size limit); the temporary files go, and no
# file appears under the target's name. `limit`: cells the cell type cannot
# hold are made missing here, as terra makes them, with one warning (a
# raster in memory; the layers of eachLayer() are limited by its workers).
writeChecked <- function(raster, target, wopt, overwrite, limit = TRUE) {
  if (is.null(wopt$datatype)) wopt$datatype <- terra::terraOptions(print = FALSE)$datatype
  if (is.null(wopt$progress)) wopt$progress <- 0
  base <- basename(target)
  extension <- if (grepl(".", base, fixed = TRUE)) sub("^.*(\\.[^.]*)$", "\\1", base) else ""
  # A name without an extension gets a scratch name without a dot after
  # its first character, so that its stem is its own (fileStem()).
  scratch <- tempfile(paste0(".", base, if (nzchar(extension)) ".writing-" else "-writing-"), tmpdir = dirname(target),
                      fileext = extension)
  # Every file GDAL writes for the scratch name starts with its stem, which
  # is the scratch's own (a format's second file, .gri, .hdr, .rdc, its
  # statistics, a world file): moveInto() renames them with it, and what is
  # left of them goes when the write fails.
  stem <- substr(basename(scratch), 1L, nchar(basename(scratch)) - nchar(extension))
  made <- function() {
    names <- list.files(dirname(scratch), all.files = TRUE, no.. = TRUE)
    names[startsWith(names, stem)]
  }
  on.exit(unlink(file.path(dirname(scratch), made())))
  outside <- 0
  if (limit && !is.null(integerLimits[[wopt$datatype]])) {
    cells <- terra::values(raster)
    positions <- outsideLimits(cells, wopt$datatype, storedScaling(wopt))
    if (length(positions) > 0L) {
      cells[positions] <- NA
      limited <- terra::rast(raster)
      terra::values(limited) <- cells
      names(limited) <- names(raster)
      raster <- limited
      outside <- length(positions)
    }
  }
  what <- sprintf("cannot write %s", target)
  withCallingHandlers({
    failOnWarning(terra::writeRaster(raster, scratch, overwrite = TRUE, wopt = wopt), what, scratch, errors = TRUE)
    checkWrittenRaster(scratch, list(nrow = terra::nrow(raster), ncol = terra::ncol(raster)), wopt,
                       tiff = tolower(extension) %in% c(".tif", ".tiff"), layers = terra::nlyr(raster))
    readBack(scratch, if (identical(wopt$datatype, "FLT8S") && is.null(wopt$scale) && is.null(wopt$offset)) raster,
             what)
  }, error = function(e) {
    # The same call again is all it takes once the fault is mended.
    e$message <- paste0(conditionMessage(e), redoAdvice())
    stop(e)
  })
  checkTarget(target, "gdal", overwrite)
  moveInto(scratch, target)
  warnOutside(outside, wopt$datatype)
  openWritten(target)
}

# Reads a written file back whole, a few rows at a time, so that cells GDAL
# cannot decode are an error before the file gets its name; with `expected`,
# a raster of the same cells, each block must hold its cells bit for bit.
readBack <- function(path, expected, what) {
  written <- openWritten(path)
  rows <- max(1, floor(2^20 / (terra::ncol(written) * terra::nlyr(written))))
  failOnWarning({
    terra::readStart(written)
    on.exit(terra::readStop(written))
    for (first in seq(1, terra::nrow(written), by = rows)) {
      n <- min(rows, terra::nrow(written) - first + 1)
      cells <- terra::readValues(written, first, n)
      if (!is.null(expected) && !sameCells(cells, terra::values(expected, row = first, nrows = n, mat = FALSE))) {
        stop(sprintf("the written file %s does not read back as the result (rows %.0f..%.0f differ)", path, first,
                     first + n - 1), call. = FALSE)
      }
    }
  }, what, path, errors = TRUE)
  invisible(TRUE)
}

sameCells <- function(a, b) {
  a <- as.double(a)
  b <- as.double(b)
  missing <- is.na(a)
  identical(missing, is.na(b)) && identical(a[!missing], b[!missing])
}

# Renames a finished file, and the files GDAL wrote beside it, to the
# target's name; a stale statistics file of a replaced target goes.
# A format's second file (RRASTER's .gri, ENVI's .hdr, RST's .rdc) shares
# the stem of the file, without its extension: those beside `from` move
# with it.
moveInto <- function(from, target) {
  companions <- companionFiles(from)
  if (!file.rename(from, target)) stop(sprintf("cannot rename %s to %s", from, target))
  beside <- sidecarNames(basename(from))
  for (k in seq_along(beside)) {
    new <- file.path(dirname(from), beside[k])
    old <- file.path(dirname(target), sidecarNames(basename(target))[k])
    if (file.exists(new)) file.rename(new, old) else if (k == 1L) unlink(old)
  }
  targetStem <- fileStem(basename(target))
  for (name in companions) {
    file.rename(file.path(dirname(from), name),
                file.path(dirname(target), paste0(targetStem, substring(name, nchar(fileStem(basename(from))) + 1L))))
  }
  invisible(target)
}

# A file name without its extension; a name without one is its own stem.
fileStem <- function(base) {
  if (!grepl(".", substring(base, 2L), fixed = TRUE)) return(base)
  sub("\\.[^.]*$", "", base)
}

# The files beside `path` named by its stem and another extension: not its
# sidecars, nor a store's own names (pieces, probes, the manifest).
companionFiles <- function(path) {
  base <- basename(path)
  stem <- fileStem(base)
  if (identical(stem, base)) return(character(0))
  names <- list.files(dirname(path), all.files = TRUE, no.. = TRUE)
  names[startsWith(names, paste0(stem, ".")) & !names %in% c(base, sidecarNames(base)) & !grepl(ownNamePattern, names)]
}

