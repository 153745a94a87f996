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
  form <- writerForm(target, datatype, gdal, options)
  partial <- paste0(target, ".partial")
  if (form == "zarr") {
    codec <- zarrCodec(gdal, options, datatype)
    checkZarrTarget(target, overwrite)
    like <- if (!is.null(like)) rasterGeometry(like)
    sink <- newSink("quilvane_zarr_sink", "portable", sprintf("terraWriter(\"%s\")", basename(target)), takesRows = TRUE,
                    store = storeSpec(partial, list(form = form, datatype = datatype, codec = codec, like = like),
                                      files = basename(target), resume = resume, overwrite = overwrite),
                    target = target, form = form, datatype = datatype, codec = codec, gdal = gdal, options = options,
                    like = like, overwrite = overwrite)
    return(structure(list(sink = sink, filename = target, form = form, resume = resume),
                     class = c("quilvane_terra_writer", "quilvane_writer")))
  }
  checkTarget(target, form, overwrite)
  files <- c(basename(target), sidecarNames(basename(target)), if (form == "vrt") vrtScratchName)
  sink <- newSink("quilvane_terra_sink", "portable", sprintf("terraWriter(\"%s\")", basename(target)), takesRows = TRUE,
                  store = storeSpec(partial, list(form = form, datatype = datatype, gdal = gdal, options = options,
                                                  like = if (!is.null(like)) rasterGeometry(like)),
                                    files = files, resume = resume, overwrite = overwrite),
                  target = target, form = form, datatype = datatype, gdal = gdal, options = options,
                  like = if (!is.null(like)) rasterGeometry(like), overwrite = overwrite, limitTo = datatype,
                  scaling = storedScaling(options))
  structure(list(sink = sink, filename = target, form = form, resume = resume),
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

#' @export
print.quilvane_terra_writer <- function(x, ...) {
  how <- c(offsets = "workers write rows at their place in the file",
           strips = "joined from compressed pieces by copying their strips",
           gdal = "written by GDAL from pieces, one per batch",
           vrt = "pieces joined by the VRT",
           zarr = "a Zarr whose chunks the workers write")
  cat(sprintf("<quilvane raster writer: %s, %s%s>\n", x$filename, how[[x$form]],
              if (isTRUE(x$resume)) ", resuming a kept run" else ""))
  invisible(x)
}

# ---- which way a file is written --------------------------------------------------

# The option sets that the two fast forms write exactly as GDAL would write
# the whole result, in one place. "offsets" writes rows of doubles at their
# place in an uncompressed striped GeoTIFF (the missing-value flag is stored
# in place of missing cells); "strips" joins pieces, each written by GDAL
# with the file's own options, by copying their strips. An option with a
# value of NA may take any value. Write options of terra (its wopt) other
# than those listed change what is stored, and go through GDAL's write.
fastForms <- list(
  offsets = list(datatypes = "FLT8S",
                 gdal = list(COMPRESS = "NONE", BIGTIFF = c("YES", "NO", "IF_NEEDED", "IF_SAFER"),
                             NUM_THREADS = NA, INTERLEAVE = c("BAND", "PIXEL")),
                 required = c(COMPRESS = "NONE"),
                 wopt = "NAflag"),
  strips = list(datatypes = c("INT1U", "INT1S", "INT2U", "INT2S", "INT4U", "INT4S", "FLT4S", "FLT8S"),
                gdal = list(COMPRESS = c("LZW", "DEFLATE", "ZSTD", "LZMA", "PACKBITS", "NONE"),
                            PREDICTOR = c("1", "2", "3"), ZLEVEL = NA, ZSTD_LEVEL = NA, LZMA_PRESET = NA,
                            NUM_THREADS = NA, BIGTIFF = c("YES", "NO", "IF_NEEDED", "IF_SAFER"),
                            INTERLEAVE = c("BAND", "PIXEL")),
                required = character(0),
                wopt = "NAflag")
)

# terra's write options that only say how terra goes about the write.
neutralWriteOptions <- c("progress", "verbose", "memfrac", "memmax", "memmin", "steps", "todisk", "tempdir")

# Which way a file is written: "vrt" for a virtual raster; "zarr" for a
# Zarr (zarr-writer.R); "offsets" or
# "strips" for a GeoTIFF whose options fastForms lists; "gdal" for
# everything else.
writerForm <- function(target, datatype, gdal, options) {
  extension <- tolower(sub("^.*\\.", "", basename(target)))
  if (extension == "vrt") return("vrt")
  if (extension == "zarr") return("zarr")
  if (!extension %in% c("tif", "tiff")) return("gdal")
  if (!is.null(options$filetype) && !identical(toupper(options$filetype), "GTIFF")) return("gdal")
  values <- gdalOptionValues(gdal)
  rest <- setdiff(names(options), c(neutralWriteOptions, "filetype"))
  for (form in names(fastForms)) {
    rule <- fastForms[[form]]
    fits <- datatype %in% rule$datatypes && all(rest %in% rule$wopt) &&
      all(names(values) %in% names(rule$gdal)) &&
      all(vapply(names(values), function(name) {
        allowed <- rule$gdal[[name]]
        anyNA(allowed) || values[[name]] %in% allowed
      }, logical(1))) &&
      all(vapply(names(rule$required), function(name) identical(values[name][[1]], rule$required[[name]]),
                 logical(1)))
    if (fits) return(form)
  }
  "gdal"
}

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

# Checks the target before any work: its directory, symbolic links, an
# existing file, a name that a VRT can hold, and the `<name>.pieces` a VRT's
# pieces go to.
checkTarget <- function(target, form, overwrite) {
  checkTargetDirectory(target)
  checkNoLinks(target)
  if (dir.exists(target)) stop(sprintf("the output file %s is a directory", target), call. = FALSE)
  if (file.exists(target) && !overwrite) {
    stop(sprintf("the output file %s exists; use overwrite = TRUE to replace it", target), call. = FALSE)
  }
  if (form == "vrt") {
    # GDAL reads a backslash in a VRT's source names as a directory
    # separator, and control characters cannot stand in its XML.
    if (grepl("[\\\\[:cntrl:]]", basename(target))) {
      stop(sprintf("the name %s cannot be held by a VRT (it has a backslash or a control character): choose another file name",
                   basename(target)), call. = FALSE)
    }
    # Pieces of an earlier result are refused only once the run starts
    # (sinkBegin()), after its store; a directory that is not this
    # package's, at once.
    checkPiecesDir(piecesDirOf(target), overwrite = TRUE)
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

# A `<name>.pieces` directory may be replaced only when it is this
# package's (its list of pieces says so, and it holds nothing else) and
# overwrite = TRUE.
checkPiecesDir <- function(dir, overwrite) {
  if (!file.exists(dir) && !isSymlink(dir)) return(invisible(NULL))
  listed <- piecesList(dir)
  if (is.null(listed)) {
    stop(sprintf("%s is in the way of the output's pieces, and is not a directory of pieces of this package: remove it or choose another file name",
                 dir), call. = FALSE)
  }
  extra <- setdiff(list.files(dir, all.files = TRUE, no.. = TRUE), c(piecesListName, listed))
  if (length(extra) > 0L) {
    stop(sprintf("%s holds files that are not pieces of this package (%s): move them out, or choose another file name",
                 dir, paste(utils::head(extra, 3), collapse = ", ")), call. = FALSE)
  }
  if (!overwrite) {
    stop(sprintf("the pieces %s of an earlier result exist; use overwrite = TRUE to replace them", dir), call. = FALSE)
  }
  invisible(NULL)
}

piecesDirOf <- function(target) paste0(sub("\\.vrt$", "", target, ignore.case = TRUE), ".pieces")
piecesListName <- "pieces.rds"
piecesListFormat <- "quilvane vrt pieces 1"
vrtScratchName <- "checked.vrt"

piecesList <- function(dir) {
  if (!dir.exists(dir) || isSymlink(dir)) return(NULL)
  listed <- tryCatch(readRDS(file.path(dir, piecesListName)), error = function(e) NULL, warning = function(w) NULL)
  if (is.list(listed) && identical(listed$format, piecesListFormat)) listed$files
}

# The files GDAL may write beside a raster: statistics, world files,
# overviews and masks.
sidecarNames <- function(base) {
  stem <- sub("\\.[^.]*$", "", base)
  c(paste0(base, c(".aux.xml", ".ovr", ".msk")), paste0(stem, c(".tfw", ".tifw", ".wld")))
}

# ---- the sink's generics ----------------------------------------------------

#' @export
sinkBegin.quilvane_terra_sink <- function(sink, run) {
  target <- sink$target
  checkTarget(target, sink$form, sink$overwrite)
  if (sink$form == "vrt") checkPiecesDir(piecesDirOf(target), sink$overwrite)
  store <- run$store
  place <- resultPlace(if (is.null(sink$like)) run$geometry else sink$like, run$nrow, run$ncol, run$rowOffset,
                       run$colOffset)
  # terra's `names` write option names the layer, as in writeRaster().
  if (length(sink$options$names) > 0L) place$name <- as.character(sink$options$names)[1]
  wopt <- c(sink$options, list(datatype = sink$datatype, gdal = sink$gdal))
  inside <- file.path(store$dir, basename(target))
  layout <- storeLayout(store)
  if (is.null(layout)) {
    form <- sink$form
    # The strip height of the file, GDAL's own for its cell type, so that
    # the file is cut as terra::writeRaster() would cut it.
    stripRows <- defaultStripRows(place$nrow, place$ncol, cellBytes(sink$datatype))
    probeOptions(store$dir, target, place, wopt, form, stripRows)
    layout <- list(form = form, stripRows = stripRows)
    if (form == "offsets") {
      bigtiff <- gdalOptionValues(sink$gdal)["BIGTIFF"][[1]]
      big <- needsBigTiff(if (is.na(bigtiff)) NULL else bigtiff, 8 * place$nrow * place$ncol,
                          ceiling(place$nrow / stripRows))
      laid <- tryCatch(layOutStrips(place, inside, wopt, big, stripRows), error = function(e) {
        if (inherits(e, "quilvane_write_error")) stop(e)
        message(sprintf("%s: %s; the file is written through GDAL instead", sink$label, conditionMessage(e)))
        NULL
      })
      # The header, up to the first row, is what a resume checks before it
      # trusts any kept row of the file (openStore()).
      layout <- if (is.null(laid)) list(form = "gdal") else {
        c(layout, laid, list(laidOut = list(file = basename(inside), offset = 0, size = laid$dataStart,
                                            hash = laid$headerHash)))
      }
    }
    setStoreLayout(store, layout)
  }
  sink$state$form <- layout$form
  sink$state$place <- place
  sink$state$wopt <- wopt
  sink$state$inside <- inside
  sink$state$stripRows <- layout$stripRows
  switch(layout$form,
    offsets = structure(list(path = inside, dataStart = layout$dataStart, rowBytes = 8 * place$ncol,
                             naflag = if (is.null(sink$options$NAflag)) NaN else as.double(sink$options$NAflag),
                             limitTo = sink$limitTo, scaling = sink$scaling),
                        class = "quilvane_terra_offsets"),
    structure(list(dir = store$dir, place = place,
                   options = unthreadedInForks(pieceOptions(layout$form, wopt, layout$stripRows), run$capability),
                   limitTo = sink$limitTo, scaling = sink$scaling,
                   stripRows = if (layout$form == "strips") layout$stripRows),
              class = "quilvane_terra_pieces")
  )
}

# The write options of the pieces: as the file's for a VRT; strips of the
# file's height, compressed as the file, for the strips to be copied;
# uncompressed doubles, which keep every bit of the result, for GDAL to
# write the file from.
pieceOptions <- function(form, wopt, stripRows = 1L) {
  switch(form,
    vrt = wopt,
    strips = c(wopt[setdiff(names(wopt), "gdal")],
               list(gdal = c(stripOptions(wopt$gdal, stripRows), "BIGTIFF=IF_SAFER"))),
    gdal = list(datatype = "FLT8S", gdal = c("COMPRESS=NONE", "BIGTIFF=IF_NEEDED"))
  )
}

# Tries the write options on a one-row file in the store, so that options
# GDAL refuses are an error before any band is computed, for the file and
# for its pieces. The row holds data: a row of missing values is not
# written at all by some drivers and options (SPARSE_OK=TRUE, HFA's .img),
# which is no fault of the options. When GDAL refuses, the message gives
# GDAL's own text and, where leaving out one creation option lets the row
# be written, that option.
probeOptions <- function(dir, target, place, wopt, form, stripRows = 1L) {
  extension <- sub("^.*\\.", "", basename(target))
  tries <- list(list(wopt = wopt, extension = if (form == "vrt") "tif" else extension, what = "the file"))
  if (form %in% c("strips", "vrt")) tries[[2]] <- list(wopt = pieceOptions(form, wopt, stripRows), extension = "tif",
                                                         what = "its pieces")
  row <- placedRaster(place, 1, 1)
  terra::values(row) <- rep(probeValue(wopt), place$ncol)
  for (try in tries) {
    outcome <- probeWrite(row, dir, try$extension, try$wopt)
    if (is.null(outcome)) next
    gdal <- as.character(try$wopt$gdal)
    culprits <- gdal[vapply(seq_along(gdal), function(k) {
      is.null(probeWrite(row, dir, try$extension, c(try$wopt[setdiff(names(try$wopt), "gdal")], list(gdal = gdal[-k]))))
    }, logical(1))]
    options <- c(if (length(gdal)) paste0("gdal = \"", gdal, "\""), sprintf("datatype = \"%s\"", try$wopt$datatype))
    advice <- if (length(culprits) > 0L) {
      sprintf("change or remove the option %s, then run the call again", paste0("\"", culprits, "\"", collapse = " or "))
    } else "change or remove the option that GDAL names, then run the call again"
    stop(sprintf("the write options of %s cannot write %s (%s): %s\n%s", basename(target), try$what,
                 paste(options, collapse = ", "), outcome, advice), call. = FALSE)
  }
  invisible(NULL)
}

# A value every cell type holds and that is not the missing-value flag,
# stored as 1 (or 2) under the options' scale and offset.
probeValue <- function(wopt) {
  scale <- if (is.null(wopt$scale)) 1 else wopt$scale
  offset <- if (is.null(wopt$offset)) 0 else wopt$offset
  stored <- if (isTRUE(wopt$NAflag == 1)) 2 else 1
  stored * scale + offset
}

# Writes the probe row with the options; NULL when GDAL takes them, else
# why not (GDAL's error or warning, or strips left empty).
probeWrite <- function(row, dir, extension, wopt) {
  probe <- file.path(dir, paste0("probe.", extension))
  on.exit(unlink(c(probe, file.path(dir, sidecarNames(basename(probe))))))
  tryCatch({
    failOnWarning(terra::writeRaster(row, probe, overwrite = TRUE, wopt = wopt), "GDAL refuses it", errors = TRUE)
    if (tolower(extension) %in% c("tif", "tiff")) {
      strips <- tryCatch(stripTable(probe), error = function(e) NULL)
      if (!is.null(strips) && any(strips$count == 0)) stop("GDAL writes its strips with 0 bytes")
    }
    NULL
  }, error = function(e) conditionMessage(e))
}

#' @export
sinkFinish.quilvane_terra_sink <- function(sink, pieces, run) {
  store <- run$store
  state <- sink$state
  target <- sink$target
  # The pieces that are copied into the result are checked before, by size
  # and checksum. The laid-out file and a VRT's pieces are the result
  # itself, which is checked in GDAL below: their sizes are checked here (a
  # second read of the whole result would cost these forms several percent
  # of the run).
  if (state$form == "offsets") {
    expected <- storeLayout(store)$dataStart + 8 * state$place$nrow * state$place$ncol
    if (!identical(file.size(state$inside), expected)) {
      stop(sprintf("the file %s changed size after its rows were written: nothing was put in place",
                   state$inside), call. = FALSE)
    }
  }
  checkPieces(store$dir, pieces, checksums = state$form %in% c("strips", "gdal"), capability = run$capability)
  files <- file.path(store$dir, unique(vapply(pieces, function(piece) piece$file, character(1))))
  tiff <- tolower(sub("^.*\\.", "", target)) %in% c("tif", "tiff")
  # Told once the file is in place: the cells were written as terra writes
  # them.
  on.exit(warnOutside(piecesOutside(pieces), sink$limitTo))
  if (state$form == "vrt") return(finishVrt(sink, files, store))
  # The file is written from the pieces in a future, so that no pixel passes
  # through the calling session.
  if (state$form == "strips") {
    joinOrWrite(pieces, state$inside, state$place, state$wopt, state$stripRows, run$capability)
  } else if (state$form == "gdal") {
    wopt <- threaded(state$wopt, target)
    if (identical(run$capability, "forked")) {
      # A forked worker that compresses with GDAL's threads can wait for
      # them for ever (see unthreadedInForks()); the calling session, on the
      # same machine, writes the file with them instead.
      heldStep("join", writeFromPieces(files, state$inside, state$place, wopt))
    } else {
      awaitValue(workerFuture(writeFromPieces, list(files, state$inside, state$place, wopt), step = "join"), store$dir)
    }
  }
  heldStep("check", checkWrittenRaster(state$inside, state$place, state$wopt, tiff))
  putInPlace(state, moveInto(state$inside, target))
  openWritten(target)
}

# The strips of the pieces copied into one file; a surprise in the byte
# layer falls back to GDAL's write of the same pieces, with a message. The
# header and the strip tables are written here (a few kilobytes); the
# pieces are copied by the workers, a share each, side by side, and GDAL's
# write runs in a future (in this session under forked workers, as for the
# "gdal" form), so that no pixel passes through the calling session.
joinOrWrite <- function(pieces, path, place, wopt, stripRows, capability = planCapability()) {
  bigtiff <- gdalOptionValues(wopt$gdal)["BIGTIFF"][[1]]
  copy <- function(files, target, starts, from, sizes) copyInWorkers(files, target, starts, from, sizes, capability)
  tryCatch(joinStrips(pieces, path, place, wopt, if (is.na(bigtiff)) NULL else bigtiff, stripRows, copy = copy),
           error = function(e) {
    # A lost or interrupted worker is no surprise of the byte layer.
    if (inherits(e, c("quilvane_write_error", "quilvane_worker_lost", "quilvane_worker_interrupted"))) stop(e)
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
  })
  invisible(path)
}

# copyPiecesAt() under the run's plan: a share of the ranges per worker.
# Every copy ends before a failure is told (finishCalls()), so that no
# worker still writes to the file afterwards.
copyInWorkers <- function(files, target, starts, from, sizes, capability = planCapability()) {
  calls <- lapply(workerShares(length(files), capability), function(share) {
    list(fun = copyPiecesAt, args = list(files[share], target, starts[share], from[share], sizes[share]))
  })
  finishCalls(calls, capability, "join", dirname(target))
  invisible(target)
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

# GDAL's pool of threads does not survive a fork: once a session has
# compressed with NUM_THREADS, a forked worker that asks for threads waits
# for ever on a pool whose threads stayed in the parent. Pieces written by
# forked workers are compressed without them (the strips are the same).
unthreadedInForks <- function(wopt, capability) {
  if (!identical(capability, "forked") || length(wopt$gdal) == 0L) return(wopt)
  wopt$gdal <- replaceOptions(wopt$gdal, "NUM_THREADS")
  wopt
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

# A VRT target: the pieces move from the store to `<name>.pieces`, with a
# list of them that marks the directory as this package's, and the VRT over
# them is checked in GDAL before it gets its name. The pieces of a replaced
# result go only once the new ones are in place.
finishVrt <- function(sink, files, store) {
  state <- sink$state
  target <- sink$target
  piecesDir <- piecesDirOf(target)
  names <- basename(files)
  scratch <- file.path(store$dir, vrtScratchName)
  rows <- pieceRows(files)
  writeVrt(scratch, names, state$place, state$wopt, rows = rows)
  heldStep("check", checkWrittenRaster(scratch, state$place, state$wopt, tiff = FALSE))
  unlink(scratch)
  checkPiecesDir(piecesDir, sink$overwrite)
  # The pieces and the VRT move together, or not at all.
  putInPlace(state, {
    old <- piecesList(piecesDir)
    stale <- paste0(store$dir, ".replaced")
    if (!is.null(old) && !file.rename(piecesDir, stale)) stop(sprintf("cannot move %s out of the way", piecesDir))
    if (!dir.create(piecesDir, showWarnings = FALSE)) {
      if (!is.null(old)) file.rename(stale, piecesDir)
      stop(sprintf("cannot create the directory %s for the pieces", piecesDir))
    }
    moved <- file.rename(file.path(store$dir, names), file.path(piecesDir, names))
    if (!all(moved)) stop(sprintf("cannot move the pieces from %s to %s", store$dir, piecesDir))
    failOnWarning(saveRDS(list(format = piecesListFormat, files = names), file.path(piecesDir, piecesListName)),
                  sprintf("cannot write %s", file.path(piecesDir, piecesListName)))
    temporary <- file.path(store$dir, vrtScratchName)
    writeVrt(temporary, file.path(basename(piecesDir), names), state$place, state$wopt, base = dirname(target),
             rows = rows)
    if (!file.rename(temporary, target)) stop(sprintf("cannot write %s", target))
    if (!is.null(old)) {
      unlink(file.path(stale, c(old, paste0(old, ".aux.xml"), piecesListName)))
      if (length(list.files(stale, all.files = TRUE, no.. = TRUE)) == 0L) file.remove(stale)
    }
  })
  openWritten(target)
}

# A VRT of the result over pieces of consecutive rows, in order (paths
# relative to the VRT's directory, so that the directory can move with it):
# the result's place, its crs as the input has it, its layer name, and the
# cell type, missing-value flag, scale and offset of the pieces. A piece's
# rows are `rows` of its rows after the first `skip`.
writeVrt <- function(path, files, place, wopt, base = dirname(path), rows = pieceRows(full),
                     skip = numeric(length(files))) {
  full <- ifelse(substr(files, 1, 1) == "/", files, file.path(base, files))
  relative <- ifelse(startsWith(full, paste0(base, "/")), substring(full, nchar(base) + 2), full)
  band <- describedBand(terra::describe(full[1]))
  # The band's description is the layer's name; without one, the name the
  # pieces have (terra's "lyr.1" for a result without a place), which the
  # other forms give the layer too.
  name <- if (!is.null(place$name)) place$name else names(openWritten(full[1]))[1]
  first <- c(0, cumsum(rows))[seq_along(rows)]
  sources <- sprintf(paste0('    <SimpleSource>\n      <SourceFilename relativeToVRT="%d">%s</SourceFilename>\n',
                            '      <SourceBand>1</SourceBand>\n',
                            '      <SrcRect xOff="0" yOff="%.0f" xSize="%d" ySize="%.0f" />\n',
                            '      <DstRect xOff="0" yOff="%.0f" xSize="%d" ySize="%.0f" />\n    </SimpleSource>'),
                     as.integer(relative != full), xmlEscape(relative), skip, place$ncol, rows, first, place$ncol,
                     rows)
  number <- function(x) format(x, digits = 17)
  lines <- c(sprintf('<VRTDataset rasterXSize="%d" rasterYSize="%d">', place$ncol, place$nrow),
             if (nzchar(place$crs)) sprintf("  <SRS>%s</SRS>", xmlEscape(place$crs)),
             sprintf("  <GeoTransform>%s, %s, 0, %s, 0, %s</GeoTransform>", number(place$xmin), number(place$xres),
                     number(place$ymax), number(-place$yres)),
             sprintf('  <VRTRasterBand dataType="%s" band="1">', band$type),
             if (length(name) == 1L && !is.na(name) && nzchar(name)) {
               sprintf("    <Description>%s</Description>", xmlEscape(name))
             },
             if (!is.null(band$noData)) sprintf("    <NoDataValue>%s</NoDataValue>", number(band$noData)),
             if (!is.null(band$offset)) sprintf("    <Offset>%s</Offset>", number(band$offset)),
             if (!is.null(band$scale)) sprintf("    <Scale>%s</Scale>", number(band$scale)),
             sources, "  </VRTRasterBand>", "</VRTDataset>")
  failOnWarning(writeLines(lines, path), sprintf("cannot write %s", path))
  invisible(path)
}

pieceRows <- function(files) vapply(files, function(file) as.numeric(terra::nrow(openWritten(file))), numeric(1))

xmlEscape <- function(x) {
  x <- gsub("&", "&amp;", x, fixed = TRUE)
  x <- gsub("<", "&lt;", x, fixed = TRUE)
  x <- gsub(">", "&gt;", x, fixed = TRUE)
  gsub('"', "&quot;", x, fixed = TRUE)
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

# ---- in the workers -------------------------------------------------------------

#' @export
openSink.quilvane_terra_offsets <- function(ref, batch) {
  first <- batch$rowOffset + 1
  what <- sprintf("cannot write rows to %s", ref$path)
  limits <- limitCounter(ref$limitTo, ref$scaling)
  list(
    # The file is opened per band, so that a failed batch leaves nothing
    # open behind.
    write = function(block, rows, cols) {
      block <- limits$apply(block)
      failOnWarning(writeRowsAt(ref, rows, function(con) {
        forRowChunks(block, function(cells, first, n) writeFlagged(cells, con, ref$naflag))
      }), what, ref$path)
    },
    # A band whose cells come row by row, as a vector: one write.
    writeRows = function(cells, rows, cols) {
      cells <- limits$apply(cells)
      failOnWarning(writeRowsAt(ref, rows, function(con) writeFlagged(cells, con, ref$naflag)), what, ref$path)
    },
    close = function() {
      c(pieceRecord(dirname(ref$path), basename(ref$path), ref$dataStart + (first - 1) * ref$rowBytes,
                    batch$nrow * ref$rowBytes), list(outside = limits$count()))
    },
    abort = function() NULL
  )
}

# Opens the laid-out file at the place of row rows[1] and hands the
# connection to write().
writeRowsAt <- function(ref, rows, write) {
  con <- file(ref$path, "r+b")
  on.exit(close(con))
  seek(con, ref$dataStart + (rows[1] - 1) * ref$rowBytes, rw = "write")
  write(con)
  invisible(NULL)
}

# Writes a vector of doubles as terra stores them: the missing-value flag
# for NA and NaN. Cells without a missing value, the common case, are
# written as they are, without a copy.
writeFlagged <- function(cells, con, naflag) {
  if (anyNA(cells)) cells[is.na(cells)] <- naflag
  writeBin(cells, con, size = 8L, endian = "little")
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
