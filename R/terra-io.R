#' Read a raster window by window
#'
#' An [imageReader()] for one layer of a `terra::SpatRaster`, typically a
#' GeoTIFF on disk, so that the tiled functions read the raster one window
#' at a time and never hold all of it. Raster row 1 (the northern edge) is
#' image row 1, raster column 1 (the western edge) image column 1.
#'
#' Each window is read with `terra::readValues()` between
#' `terra::readStart()` and `terra::readStop()`, in the calling R session;
#' cell values arrive as doubles (the kernels convert them to integer or
#' logical where they take labels or masks) and missing cells as `NA`.
#'
#' @param x A `terra::SpatRaster`, or the name of a raster file that
#'   `terra::rast()` opens.
#' @param layer The layer to read.
#' @return An object of class `quilvane_reader`; its element `raster` holds
#'   the layer, to pass as `like` to [terraWriter()].
#' @seealso [terraWriter()], [imageReader()], [tiles].
#' @examplesIf requireNamespace("terra", quietly = TRUE)
#' file <- tempfile(fileext = ".tif")
#' terra::writeRaster(terra::rast(volcano), file, datatype = "FLT8S")
#' reader <- terraReader(file)
#' reader
#' blurred <- tiledGaussianBlur(reader, sigma = 1.5, tileRows = 32)
#' unlink(file)
#' @export
terraReader <- function(x, layer = 1L) {
  requireTerra("terraReader")
  if (is.character(x) && length(x) == 1L) x <- terra::rast(x)
  if (!inherits(x, "SpatRaster")) stop("x must be a terra SpatRaster or the name of a raster file")
  layer <- checkCount(layer, "layer", positive = TRUE)
  if (layer > terra::nlyr(x)) stop(sprintf("the raster has no layer %d", layer))
  raster <- x[[layer]]
  reader <- imageReader(function(rows, cols) {
    terra::readStart(raster)
    on.exit(terra::readStop(raster))
    cells <- terra::readValues(raster, row = rows[1], nrows = length(rows),
                               col = cols[1], ncols = length(cols))
    # Cells come row by row.
    matrix(cells, length(rows), length(cols), byrow = TRUE)
  }, terra::nrow(raster), terra::ncol(raster))
  reader$raster <- raster
  reader
}

#' Write a result to a raster file tile by tile
#'
#' An [imageWriter()] that writes the result of a tiled function to a raster
#' file (GeoTIFF for a `.tif` name; any format `terra::writeRaster()` knows)
#' without holding the whole result.
#'
#' `terra` writes a file by blocks of whole rows (`terra::writeStart()`,
#' `terra::writeValues()`, `terra::writeStop()`), while the tiled functions
#' deliver tiles. The writer therefore buffers the rows of the current band
#' of tiles and writes every row as soon as all its tiles have arrived; since
#' tiles come band by band, it holds at most one band of tiles, `tileRows`
#' rows of the result's width.
#'
#' The file's cells are 8-byte doubles by default, which keep every result
#' bit; a narrower `datatype` rounds the values. The raster is placed like
#' `like` (its resolution, origin and coordinate reference system), shifted
#' by the offset of the result in the input, as for a blur in valid mode;
#' without `like` it has cells of size 1 and its top-left corner at
#' `(0, nrow)`.
#'
#' @param filename Name of the file to write.
#' @param like A `terra::SpatRaster`, or a [terraReader()], whose geometry
#'   the result takes, or `NULL`.
#' @param datatype Cell type of the file, as in `terra::writeRaster()`.
#' @param overwrite Whether an existing file may be replaced.
#' @param ... Further write options for `terra::writeStart()` (its `wopt`),
#'   such as `gdal = "COMPRESS=DEFLATE"`.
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
terraWriter <- function(filename, like = NULL, datatype = "FLT8S", overwrite = FALSE, ...) {
  requireTerra("terraWriter")
  if (!is.character(filename) || length(filename) != 1L) stop("filename must be a single file name")
  if (inherits(like, "quilvane_reader")) like <- like$raster
  if (!is.null(like) && !inherits(like, "SpatRaster")) {
    stop("like must be NULL, a terra SpatRaster or a terraReader()")
  }
  writeOptions <- c(list(datatype = datatype), list(...))
  # State of the open file, in variables of this closure that the functions
  # below update with `<<-`, which R does in place.
  raster <- NULL
  open <- FALSE
  width <- 0L
  nextRow <- 1L                      # first row not yet written
  band <- NULL                       # rows nextRow, nextRow + 1, ... not yet written
  filled <- integer(0)               # cells of each band row received

  start <- function(nrow, ncol, rowOffset, colOffset) {
    raster <<- resultRaster(like, nrow, ncol, rowOffset, colOffset)
    terra::writeStart(raster, filename, overwrite = overwrite, wopt = writeOptions)
    open <<- TRUE
    width <<- ncol
    nextRow <<- 1L
    band <<- matrix(NA_real_, 0L, ncol)
    filled <<- integer(0)
  }

  write <- function(block, rows, cols) {
    if (rows[1] < nextRow) stop("terraWriter() received rows that were already written")
    missingRows <- rows[length(rows)] - (nextRow + nrow(band) - 1L)
    if (missingRows > 0L) {
      band <<- rbind(band, matrix(NA_real_, missingRows, width))
      filled <<- c(filled, integer(missingRows))
    }
    at <- rows - nextRow + 1L
    band[at, cols] <<- block
    filled[at] <<- filled[at] + length(cols)
    incomplete <- which(filled < width)
    complete <- if (length(incomplete) == 0L) length(filled) else incomplete[1] - 1L
    if (complete > 0L) {
      done <- seq_len(complete)
      # terra takes the cells row by row.
      terra::writeValues(raster, as.vector(t(band[done, , drop = FALSE])), nextRow, complete)
      band <<- band[-done, , drop = FALSE]
      filled <<- filled[-done]
      nextRow <<- nextRow + complete
    }
    invisible(NULL)
  }

  finish <- function() {
    open <<- FALSE
    terra::writeStop(raster)
  }

  abort <- function() {
    if (open) {
      open <<- FALSE
      try(terra::writeStop(raster), silent = TRUE)
    }
  }

  imageWriter(write, start = start, finish = finish, abort = abort)
}

# An empty raster of the result's size, placed like `like` and shifted by the
# result's offset in the input.
resultRaster <- function(like, nrow, ncol, rowOffset, colOffset) {
  if (is.null(like)) {
    return(terra::rast(nrows = nrow, ncols = ncol, xmin = 0, xmax = ncol, ymin = 0, ymax = nrow,
                       crs = ""))
  }
  xres <- terra::xres(like)
  yres <- terra::yres(like)
  xmin <- terra::xmin(like) + colOffset * xres
  ymax <- terra::ymax(like) - rowOffset * yres
  terra::rast(nrows = nrow, ncols = ncol, xmin = xmin, xmax = xmin + ncol * xres,
              ymin = ymax - nrow * yres, ymax = ymax, crs = terra::crs(like))
}

requireTerra <- function(caller) {
  if (!requireNamespace("terra", quietly = TRUE)) {
    stop(sprintf("%s() needs the terra package", caller))
  }
}
