# terra's convention for the functions that return an image: `filename`,
# `overwrite` and `wopt` for a SpatRaster. The result is computed in memory
# when terra would process the raster in memory (terra::mem_info(), under
# terraOptions() and the memory options of `wopt`), and written by
# writeChecked() when a file is named, as terra::writeRaster() writes it but
# under a temporary name that becomes the file's only once it is checked;
# otherwise the function's tiled twin runs over the raster's layers under
# the current future plan and writes the file (a temporary one in terra's
# temporary directory when none is named), and the raster on it is
# returned.

# terra's memory options, which a function's wopt may set for one call.
memoryOptions <- c("todisk", "memfrac", "memmin", "memmax")

# Copies of the raster's cells that the whole-image path holds at once: the
# input's layers read into R, their results, and the result raster's cells
# in R and in terra (terra's own default, terraOptions()$ncopies, is 4 too).
wholeImageCopies <- 4

# The checked output arguments of a call: NULL for an image that is not a
# SpatRaster (a matrix or array, whose result is returned and never
# written), else a list with `filename` (normalised; "" for none), `wopt`,
# `overwrite` and `inMemory`, whether terra would process the raster in
# memory.
rasterOutput <- function(image, filename, overwrite, wopt) {
  if (!is.character(filename) || length(filename) != 1L || is.na(filename)) {
    stop(sprintf("filename must be a single file name, or \"\" for none (it is %s)", describeObject(filename)),
         call. = FALSE)
  }
  checkArg(overwrite, "flag", "overwrite")
  if (!is.list(wopt) || (length(wopt) > 0L && (is.null(names(wopt)) || any(!nzchar(names(wopt)))))) {
    stop(sprintf("wopt must be a list of named write options, as terra's wopt, such as list(datatype = \"FLT8S\") (it is %s)",
                 describeObject(wopt)), call. = FALSE)
  }
  if (!is.null(wopt$datatype)) checkDatatype(wopt$datatype, "wopt$datatype")
  if (!inherits(image, "SpatRaster")) {
    if (nzchar(filename)) {
      stop(sprintf("filename is only for a terra SpatRaster image (image is %s, whose result is returned, not written): leave filename = \"\", or give terra::rast(image)",
                   describeObject(image)), call. = FALSE)
    }
    return(NULL)
  }
  target <- if (nzchar(filename)) outputPath(filename) else ""
  # terra::writeRaster() does not write a Zarr: a .zarr name goes through
  # the tiled twin and terraWriter()'s Zarr form, in memory or not.
  zarr <- nzchar(target) && isZarrName(target)
  if (zarr) checkZarrTarget(target, overwrite) else if (nzchar(target)) checkTarget(target, "gdal", overwrite)
  list(filename = target, overwrite = overwrite, wopt = wopt,
       inMemory = !zarr && processInMemory(image, wopt))
}

# Whether terra would process the raster in memory (fitsInMemory()), with
# the memory options of wopt in force for the question.
processInMemory <- function(image, wopt) {
  given <- wopt[intersect(names(wopt), memoryOptions)]
  if (length(given) > 0L) {
    previous <- terra::terraOptions(print = FALSE)[names(given)]
    do.call(terra::terraOptions, given)
    on.exit(do.call(terra::terraOptions, previous))
  }
  fitsInMemory(image, wholeImageCopies)
}

# The terraWriter() of a result that is not computed in memory: the file
# named, or a temporary file in terra's temporary directory as terra makes
# one, with wopt's cell type and options.
rasterWriter <- function(out) {
  target <- out$filename
  if (!nzchar(target)) {
    target <- tempfile("spat_", tmpdir = terra::terraOptions(print = FALSE)$tempdir, fileext = ".tif")
  }
  options <- out$wopt[setdiff(names(out$wopt), c("datatype", memoryOptions))]
  do.call(terraWriter, c(list(target, datatype = out$wopt$datatype, overwrite = out$overwrite), options))
}

# The in-memory result, written to the file named as terra writes it, and
# the raster on the file returned; a write that fails leaves no file under
# the name (writeChecked()).
writeResult <- function(result, out) {
  if (is.null(out) || !nzchar(out$filename)) return(result)
  writeChecked(result, out$filename, out$wopt[setdiff(names(out$wopt), memoryOptions)], out$overwrite)
}
